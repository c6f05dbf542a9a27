#pragma once
// Element handles and the DOM requests made with them: page-wide look-ups by CSS selector and
// XPath, element reads and function calls on an element.
//
// Look-ups run in the page's main world and come back as remote objects, so they never ask for
// the DOM tree and never invalidate node ids held elsewhere. Only the fallback XPath search
// (frames, CSS attribute selectors into shadow trees) needs node ids; it asks for the document
// once per document (re-asked after DOM.documentUpdated).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/cdp/browser.hpp"

namespace quorvale::platform::cdp {

// One DOM node: remote object id, backend node id and node id (0 when not known).
struct ElementHandle {
    std::string object_id;
    std::int64_t backend_node_id = 0;
    std::int64_t node_id = 0;
    PageHandle page;
};

// Runtime.callFunctionOn on an element: the reply's result object and exception details.
struct CallResult {
    std::optional<boost::json::value> value;  // result.value when present
    Json result;
    std::optional<Json> exception_details;
};

// A handle for a remote object (describeNode gives its backend node id).
Task<Result<ElementHandle>> element_from_object(PageHandle page, std::string object_id);

// Page-wide look-ups. A miss is a failure for find-one ("no element matches selector {q}",
// "no element matches xpath {q}") and an empty list for find-all.
Task<Result<ElementHandle>> find_css(PageHandle page, std::string selector);
Task<Result<std::vector<ElementHandle>>> find_all_css(PageHandle page, std::string selector);
// Reaches same-process frame documents, and accepts an attribute CSS selector, which also
// reaches shadow trees; every candidate is verified against the query.
Task<Result<ElementHandle>> find_xpath(PageHandle page, std::string expression);
Task<Result<std::vector<ElementHandle>>> find_all_xpath(PageHandle page, std::string expression);

// The session's document root node id, asking for the document (DOM.getDocument{depth:0}) only
// when the node ids handed out so far are no longer valid. Every request that needs node ids
// goes through it: each DOM.getDocument invalidates every node id given out before.
Task<Result<std::int64_t>> ensure_document(PageHandle page);
// The node id of an element handle's node (DOM.requestNode after ensure_document).
Task<Result<std::int64_t>> request_node_id(const ElementHandle& element);

// Below an element: the first descendant that matches a CSS selector (a miss is a failure,
// "no element matches selector {q}") and every one, in document order.
Task<Result<ElementHandle>> find_css_in(ElementHandle element, std::string selector);
Task<Result<std::vector<ElementHandle>>> find_all_css_in(ElementHandle element, std::string selector);
// The first element matching a CSS selector in the element's own tree (its shadow root or its
// document), else in its document; a miss is a failure.
Task<Result<ElementHandle>> find_css_near(ElementHandle element, std::string selector);

// Runtime.callFunctionOn on an element whose result is kept as a remote object: its object id,
// none for a primitive result (null, undefined). A thrown exception is a Script failure.
Task<Result<std::optional<std::string>>> call_function_for_object(ElementHandle element, std::string function_declaration);
// Runtime.releaseObject, sent without waiting for the answer.
void release_object(const PageHandle& page, std::string object_id);

// Runtime.callFunctionOn{functionDeclaration, objectId, awaitPromise:true, generatePreview:true}.
Task<Result<CallResult>> call_function_on(ElementHandle element, std::string function_declaration);

// Reads; none when the browser gives no value.
Task<Result<std::optional<std::string>>> read_inner_text(ElementHandle element);
Task<Result<std::optional<std::string>>> read_outer_html(ElementHandle element);
Task<Result<std::optional<std::string>>> read_inner_html(ElementHandle element);
Task<Result<std::optional<std::string>>> read_attribute(ElementHandle element, std::string name);
// Without return by value: present for primitive values only.
Task<Result<std::optional<boost::json::value>>> read_property(ElementHandle element, std::string name);

// The text of a script failure: the exception's description, else the details' text.
std::string exception_text(const Json& exception_details);

}  // namespace quorvale::platform::cdp
