#pragma once
// Element handles and the DOM requests made with them: page-wide look-ups by CSS selector and
// XPath, element reads and function calls on an element.
//
// A look-up is one round trip: it runs in the page's main world and comes back as a remote
// object, so it never asks for the DOM tree and never invalidates node ids held elsewhere. The
// node's ids are asked for only when an operation needs them (backend_node_id, node_id below).
// The remote object is released when the last copy of its handle goes. Only the fallback XPath
// search (frames, CSS attribute selectors into shadow trees) needs node ids for itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/cdp/browser.hpp"
#include "platform/cdp/fields.hpp"  // exception_text for the replies' exception details

namespace quorvale::platform::cdp {

// The browser-side remote object behind element handles. Its destructor releases the object
// (Runtime.releaseObject), or, for the elements of one find-all, the look-up's object group once
// the last of them has gone (Runtime.releaseObjectGroup); fire and forget. It also keeps the
// node ids asked for lazily, so every copy of a handle asks at most once.
struct RemoteObject;

// One DOM node: remote object id, backend node id and node id. The two ids are 0 unless known
// when the handle was made; backend_node_id() and node_id() below give them, asking the browser
// only the first time. Copies share `remote`; the last copy releases the object. A handle made
// by aggregate initialisation without `remote` releases nothing.
struct ElementHandle {
    std::string object_id;
    std::int64_t backend_node_id = 0;
    std::int64_t node_id = 0;
    PageHandle page;
    std::shared_ptr<RemoteObject> remote;
};

// A handle that owns its remote object (released with its last copy).
ElementHandle make_element_handle(PageHandle page, std::string object_id, std::int64_t backend_node_id = 0,
                                  std::int64_t node_id = 0);

// The node's backend node id: the known one, else DOM.describeNode{objectId} (asked once per
// remote object).
Task<Result<std::int64_t>> backend_node_id(const ElementHandle& element);
// The backend node id if the handle or another copy of it knows it already; 0 otherwise.
std::int64_t known_backend_node_id(const ElementHandle& element);
// The node's id in the session's current document: DOM.requestNode{objectId} after the session
// has a document (Session::ensure_document); asked again only after the document changed.
Task<Result<std::int64_t>> node_id(const ElementHandle& element);

// Runtime.callFunctionOn on an element: the reply's result object and exception details.
struct CallResult {
    std::optional<boost::json::value> value;  // result.value when present
    Json result;
    std::optional<Json> exception_details;
};

// A handle for a remote object with its backend node id known (one DOM.describeNode).
Task<Result<ElementHandle>> element_from_object(PageHandle page, std::string object_id);

// Page-wide look-ups. A miss is a failure for find-one ("no element matches selector {q}",
// "no element matches xpath {q}") and an empty list for find-all.
Task<Result<ElementHandle>> find_css(PageHandle page, std::string selector);
Task<Result<std::vector<ElementHandle>>> find_all_css(PageHandle page, std::string selector);
// Reaches same-process frame documents when the page's own document has no match; every
// candidate is verified against the XPath in its own document.
Task<Result<ElementHandle>> find_xpath(PageHandle page, std::string expression);
// The first element anywhere in the page, shadow trees and frame documents included, that
// matches an attribute selector (the markers of shadow-root look-ups).
Task<Result<ElementHandle>> find_marked(PageHandle page, std::string selector);
Task<Result<std::vector<ElementHandle>>> find_all_xpath(PageHandle page, std::string expression);

// The first match of a find-one look-up above, and whether another element matched too. The
// count is asked beside the look-up, so the answer costs no further round trip; a count that
// fails says none other matched.
struct FirstMatch {
    ElementHandle element;
    bool more = false;
};
Task<Result<FirstMatch>> find_first_css(PageHandle page, std::string selector);
Task<Result<FirstMatch>> find_first_xpath(PageHandle page, std::string expression);

// What `expression` gives in one execution context (a frame's main world): an element, an
// array of elements (in index order; other entries are skipped) or nothing (null, undefined,
// any other value). One round trip, two for an array. A thrown exception is a Script failure.
// `limit` lets the evaluation wait longer than the connection's request limit.
Task<Result<std::vector<ElementHandle>>> elements_in_context(PageHandle page, std::int64_t context_id,
                                                             std::string expression,
                                                             std::chrono::milliseconds limit = {});

// Below an element: the first descendant that matches a CSS selector (a miss is a failure,
// "no element matches selector {q}") and every one, in document order.
Task<Result<ElementHandle>> find_css_in(ElementHandle element, std::string selector);
Task<Result<std::vector<ElementHandle>>> find_all_css_in(ElementHandle element, std::string selector);
// find_css_in with whether another descendant matched too, as find_first_css tells it.
Task<Result<FirstMatch>> find_first_css_in(ElementHandle element, std::string selector);
// The first element matching a CSS selector in the element's own tree (its shadow root or its
// document), else in its document; a miss is a failure.
Task<Result<ElementHandle>> find_css_near(ElementHandle element, std::string selector);

// Runtime.callFunctionOn{functionDeclaration, objectId, awaitPromise:true, generatePreview:true},
// with userGesture:true when `user_gesture` (the page then treats the call as its user's action).
// `limit` lets a script its caller bounds itself run longer than the connection's request limit.
Task<Result<CallResult>> call_function_on(ElementHandle element, std::string function_declaration,
                                          bool user_gesture = false, std::chrono::milliseconds limit = {});

// Reads; none when the browser gives no value. A form's controls stand in for its members of
// their names: the reads go past them.
Task<Result<std::optional<std::string>>> read_inner_text(ElementHandle element);
Task<Result<std::optional<std::string>>> read_outer_html(ElementHandle element);
Task<Result<std::optional<std::string>>> read_inner_html(ElementHandle element);
Task<Result<std::optional<std::string>>> read_attribute(ElementHandle element, std::string name);
// Without return by value: present for primitive values only.
Task<Result<std::optional<boost::json::value>>> read_property(ElementHandle element, std::string name);
// For a property that is no text: the address an SVG element's animated-string property holds
// (href of <a>, <image>, <use>), else the attribute of that name (an element without such a
// property, or one a form control of that name shadows), resolved against the element's base
// address; none when there is neither.
Task<Result<std::optional<std::string>>> read_address_fallback(ElementHandle element, std::string name);

}  // namespace quorvale::platform::cdp
