/*
 * Finds elements in a page over the DevTools protocol and reads their text, markup, attributes and
 * properties. A look-up runs a script, takes the remote object's id from the reply and wraps it in
 * an ElementHandle, whose shared RemoteObject gives the object back when the last copy goes; the
 * results of a find-all share a RemoteGroup and are released in one call. XPath and marked
 * look-ups fall back to the browser's DOM search, where a script checks each candidate. Reads call
 * a function on the element's object. Node ids hold only for one document epoch and are asked for
 * again after it.
 */
#include "platform/cdp/dom.hpp"
#include "platform/cdp/fields.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace quorvale::platform::cdp {

namespace json = boost::json;

// The object group of one find-all: released once, with the last element that came from it.
struct RemoteGroup {
    Session session;
    std::string name;
    // A destructor cannot await, so the release is sent detached and its outcome is not looked at.
    ~RemoteGroup() {
        Json p;
        p["objectGroup"] = name;
        session.send_detached("Runtime.releaseObjectGroup", std::move(p));
    }
};

// State shared by all copies of one handle. What one copy learns, such as the backend node id,
// spares the others a round trip.
struct RemoteObject {
    Session session;
    std::string object_id;
    std::shared_ptr<RemoteGroup> group;  // set: the group is released instead of the object
    // 0 until known. It carries no epoch, unlike the node id, so a plain atomic is enough.
    std::atomic<std::int64_t> backend{0};
    std::mutex mutex;  // node and node_epoch
    // Valid only while node_epoch equals the session's document epoch; the two are read and
    // written together under the mutex.
    std::int64_t node = 0;
    std::uint64_t node_epoch = 0;

    ~RemoteObject() {
        if (!group) session.release_object(std::move(object_id));
    }
};

namespace {

std::atomic<std::uint64_t> lookup_groups{0};

// Takes ownership of the remote object, so it may be called only once for each object id: two
// separate owners would each release it. A backend or node id of 0 means not known yet.
ElementHandle owned_handle(const PageHandle& page, std::string object_id, std::shared_ptr<RemoteGroup> group,
                           std::int64_t backend = 0, std::int64_t node = 0) {
    auto remote = std::make_shared<RemoteObject>();
    remote->session = page.session();
    // Copied, because the handle takes the string itself further down.
    remote->object_id = object_id;
    remote->group = std::move(group);
    remote->backend = backend;
    if (node != 0) {
        remote->node = node;
        // Stamps the node id with the epoch of this moment, so the id has to come from the
        // document that is current now.
        remote->node_epoch = page.session().document_epoch();
    }
    ElementHandle h;
    h.object_id = std::move(object_id);
    h.backend_node_id = backend;
    h.node_id = node;
    h.page = page;
    h.remote = std::move(remote);
    return h;
}

// A JSON string is also a JavaScript string literal: quotes, backslashes and line breaks come out
// escaped and cannot end it early. The selector a[title="x"] becomes "a[title=\"x\"]", ready to be
// pasted into an expression.
std::string js_quoted(std::string_view text) { return json::serialize(json::value(json::string(text))); }

// Tells a query the page cannot parse from other script failures. find_searched relies on this
// difference to decide which error to report in the end.
Error script_error(const Json& reply) {
    if (auto* ex = object_at(reply, "exceptionDetails")) {
        auto text = exception_text(*ex);
        // Judged before the text is moved into the error.
        const auto kind = is_invalid_query_text(text) ? Error::Kind::InvalidQuery : Error::Kind::Script;
        return Error::make(kind, std::move(text));
    }
    return Error::make(Error::Kind::Script, "script failed");
}

// Runtime.evaluate that yields a remote object (no return by value), in the given execution
// context (else the main world) and object group when there are.
Task<Result<Json>> evaluate_object(const PageHandle& page, std::string expression, std::string group = {},
                                   std::optional<std::int64_t> context_id = std::nullopt,
                                   std::chrono::milliseconds limit = {}) {
    Json params;
    params["expression"] = std::move(expression);
    if (context_id) params["contextId"] = *context_id;
    // Asks for a reference to the result instead of a copy. A null result then comes without an
    // objectId, which the callers take as no match.
    params["returnByValue"] = false;
    params["awaitPromise"] = false;
    if (!group.empty()) params["objectGroup"] = std::move(group);
    auto r = co_await page.call_with_limit("Runtime.evaluate", std::move(params), limit);
    if (!r) co_return std::unexpected(r.error());
    // A script that throws still gets a successful protocol reply, so the exception is turned into
    // an error here.
    if (object_at(*r, "exceptionDetails")) co_return fail(script_error(*r));
    const Json* result = object_at(*r, "result");
    // An empty object lets callers look for an objectId without a case of their own.
    if (!result) co_return Json{};
    co_return *result;
}

// The elements of a remote array, in index order (one Runtime.getProperties; its values join
// the array's object group).
Task<Result<std::vector<std::string>>> array_object_ids(const PageHandle& page, std::string array_id) {
    Json params;
    params["objectId"] = array_id;
    // Leaves out what the array inherits; its elements are its own properties.
    params["ownProperties"] = true;
    auto r = co_await page.call("Runtime.getProperties", std::move(params));
    if (!r) co_return std::unexpected(r.error());
    std::vector<std::pair<std::uint64_t, std::string>> items;
    if (auto* list = r->if_contains("result"); list && list->is_array()) {
        for (const auto& p : list->as_array()) {
            if (!p.is_object()) continue;
            const auto name = text_of(p.as_object(), "name");
            std::uint64_t index = 0;
            auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
            // Only names that are a number from first to last character are indices. This drops
            // "length", which is an own property of an array too.
            if (ec != std::errc() || end != name.data() + name.size() || name.empty()) continue;
            const Json* value = object_at(p.as_object(), "value");
            if (!value) continue;
            auto id = text_of(*value, "objectId");
            if (!id.empty()) items.emplace_back(index, std::move(id));
        }
    }
    // Sorted by number, so that index 2 comes before index 10; as text, "10" would come before
    // "2".
    std::sort(items.begin(), items.end());
    std::vector<std::string> out;
    out.reserve(items.size());
    for (auto& [i, id] : items) out.push_back(std::move(id));
    co_return out;
}

// A new object group for the elements of one look-up, released with the last of them.
std::shared_ptr<RemoteGroup> lookup_group(const PageHandle& page) {
    auto group = std::make_shared<RemoteGroup>();
    group->session = page.session();
    // fetch_add gives the value before the addition, so the first group is numbered 1. The counter
    // is shared by all pages, which keeps names distinct across sessions as well.
    group->name = "quorvale-lookup-" + std::to_string(lookup_groups.fetch_add(1) + 1);
    return group;
}

// The elements of a remote array in `group`, in index order.
Task<Result<std::vector<ElementHandle>>> array_elements(const PageHandle& page, std::string array_id,
                                                        std::shared_ptr<RemoteGroup> group) {
    // The array's own object is not released singly: it is in the group, and goes with it. Should
    // this call fail, the caller's last share of the group lets go of everything.
    auto ids = co_await array_object_ids(page, std::move(array_id));
    if (!ids) co_return std::unexpected(ids.error());
    std::vector<ElementHandle> out;
    out.reserve(ids->size());
    // Each handle holds a share of the group, so keeping one element keeps the remote objects of
    // its whole look-up.
    for (auto& oid : *ids) out.push_back(owned_handle(page, std::move(oid), group));
    co_return out;
}

// The elements of the array `expression` evaluates to; none when it gives no object. Two round
// trips whatever the count; the elements share one object group, released with the last.
Task<Result<std::vector<ElementHandle>>> elements_of_array(const PageHandle& page, std::string expression) {
    // Made before the evaluation, so that every early return below drops the last share and
    // releases whatever the page had already put in the group.
    auto group = lookup_group(page);
    auto r = co_await evaluate_object(page, std::move(expression), group->name);
    if (!r) co_return std::unexpected(r.error());
    auto id = text_of(*r, "objectId");
    if (id.empty()) co_return std::vector<ElementHandle>{};
    co_return co_await array_elements(page, std::move(id), std::move(group));
}

// `declaration` called on the element, with one string argument if any; what it gives joins
// `object_group` when one is named (an empty name: none, not the element's own).
Task<Result<Json>> call_on(const ElementHandle& element, std::string declaration, std::optional<std::string> argument,
                           bool return_by_value, std::optional<std::string> object_group = std::nullopt) {
    Json params;
    params["functionDeclaration"] = std::move(declaration);
    params["objectId"] = element.object_id;
    if (object_group) params["objectGroup"] = std::move(*object_group);
    // The argument travels as a value beside the function's source, so unlike text pasted into an
    // expression it needs no quoting.
    if (argument) {
        json::array args;
        json::object arg;
        arg["value"] = *argument;
        args.push_back(std::move(arg));
        params["arguments"] = std::move(args);
    }
    if (return_by_value) params["returnByValue"] = true;
    auto r = co_await element.page.call("Runtime.callFunctionOn", std::move(params));
    if (!r) co_return std::unexpected(r.error());
    // As in evaluate_object, an exception inside the function arrives in a successful reply.
    if (object_at(*r, "exceptionDetails")) co_return fail(script_error(*r));
    co_return std::move(*r);
}

// Keeps three outcomes apart: an error when the call or the script failed, an empty optional when
// the function gave something other than a string, and the string itself, which may be empty.
Task<Result<std::optional<std::string>>> read_text(ElementHandle element, std::string declaration,
                                                   std::optional<std::string> argument = std::nullopt) {
    auto r = co_await call_on(element, std::move(declaration), std::move(argument), true);
    if (!r) co_return std::unexpected(r.error());
    if (const Json* result = object_at(*r, "result"))
        if (auto* v = result->if_contains("value"); v && v->is_string())
            co_return std::optional<std::string>(std::string(v->as_string()));
    co_return std::optional<std::string>{};
}

// Is this element one that the XPath gives in its own document?
constexpr const char* kVerifyXPath =
    "function(q) { if (this.nodeType !== 1) return false; "
    "try { const d = this.ownerDocument; "
    "const r = d.evaluate(q, d, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); "
    "for (let i = 0; i < r.snapshotLength; i++) { if (r.snapshotItem(i) === this) return true; } } catch (e) {} "
    "return false; }";

// Does this element match the selector?
constexpr const char* kVerifySelector =
    "function(q) { if (this.nodeType !== 1) return false; "
    "try { return this.matches(q); } catch (e) { return false; } }";

// The node ids of DOM.performSearch; all of them 0 until the document was requested.
Task<Result<std::vector<std::int64_t>>> search_node_ids(const PageHandle& page, const std::string& query) {
    Json params;
    params["query"] = query;
    params["includeUserAgentShadowDOM"] = false;
    auto search = co_await page.call("DOM.performSearch", std::move(params));
    if (!search) co_return std::unexpected(search.error());
    const auto search_id = text_of(*search, "searchId");
    const auto count = integer_of(*search, "resultCount").value_or(0);
    std::vector<std::int64_t> ids;
    if (count > 0) {
        // Discarded on every path, abandonment included.
        struct Discard {
            // Copies of the page and the id, since the task started by the destructor goes on
            // after this coroutine's frame has gone.
            PageHandle page;
            std::string id;
            ~Discard() {
                auto rt = page.connection().runtime();
                // Without a runtime there is nowhere to run the discard.
                if (!rt || id.empty()) return;
                Json p;
                p["searchId"] = id;
                // The page and the parameters are passed as arguments, not captured: a coroutine
                // keeps its arguments in its own frame, while captures would go with this
                // temporary lambda.
                rt->spawn([](PageHandle pg, Json pr) -> Task<void> {
                    (void)co_await pg.call("DOM.discardSearchResults", std::move(pr));
                }(page, std::move(p)));
            }
        } discard{page, search_id};
        Json range;
        range["searchId"] = search_id;
        range["fromIndex"] = 0;
        // The end of the range is exclusive, so with 3 results the range 0 to 3 covers indices 0,
        // 1 and 2.
        range["toIndex"] = count;
        auto results = co_await page.call("DOM.getSearchResults", std::move(range));
        if (!results) co_return std::unexpected(results.error());
        if (auto* list = results->if_contains("nodeIds"); list && list->is_array())
            for (const auto& v : list->as_array())
                if (v.is_int64()) ids.push_back(v.as_int64());
    } else if (!search_id.empty()) {
        // Even a search without results has an id to give back. Nothing more follows here, so it
        // can simply be awaited.
        Json p;
        p["searchId"] = search_id;
        (void)co_await page.call("DOM.discardSearchResults", std::move(p));
    }
    co_return ids;
}

// Whether the answer of a count asked beside a look-up says that more than one element matched.
bool several(const Result<json::value>& count) { return count && count->is_number() && count->to_number<double>() > 1; }

// A find-one look-up and its count, asked at once: both replies come back after one round trip.
// Cancelled, both throw; the caller's time-out knows the cancellation itself, not the pair.
Task<Result<FirstMatch>> first_with_count(Task<Result<ElementHandle>> lookup, Task<Result<json::value>> count) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Held outside the try block so that the pair can be used after it.
    std::optional<std::tuple<Result<ElementHandle>, Result<json::value>>> answered;
    try {
        // The operator cancels the other side only when one throws. Errors that come back as
        // values do not throw, so a failed look-up still waits for its count.
        answered.emplace(co_await (std::move(lookup) && std::move(count)));
    } catch (const boost::asio::multiple_exceptions& e) {
        std::rethrow_exception(e.first_exception());
    }
    auto& both = *answered;
    auto& found = std::get<0>(both);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // A count that failed does not fail the look-up: `several` reads it as not more than one.
    co_return FirstMatch{std::move(*found), several(std::get<1>(both))};
}

// Counts descendants of the element only. A selector the page refuses comes back as an error,
// which first_with_count passes over because the look-up beside it reports its own.
Task<Result<json::value>> count_in(ElementHandle element, std::string selector) {
    auto r = co_await call_on(element, "function(q) { return this.querySelectorAll(q).length; }", std::move(selector), true);
    if (!r) co_return std::unexpected(r.error());
    if (const Json* result = object_at(*r, "result"))
        if (auto* v = result->if_contains("value")) co_return *v;
    co_return json::value(nullptr);
}

}  // namespace

// Owns the object only from the moment describeNode has succeeded; on an error the id is still the
// caller's. A reply without a backend id gives a handle with 0, and backend_node_id asks again
// when it is needed.
Task<Result<ElementHandle>> element_from_object(PageHandle page, std::string object_id) {
    Json params;
    params["objectId"] = object_id;
    auto r = co_await page.call("DOM.describeNode", std::move(params));
    if (!r) co_return std::unexpected(r.error());
    std::int64_t backend = 0;
    if (const Json* node = object_at(*r, "node")) backend = integer_of(*node, "backendNodeId").value_or(0);
    co_return owned_handle(page, std::move(object_id), nullptr, backend);
}

// Wraps ids the caller already has, without a round trip. The handle takes over the object's
// release, and a node id other than 0 is taken to belong to the current document.
ElementHandle make_element_handle(PageHandle page, std::string object_id, std::int64_t backend_node_id,
                                  std::int64_t node_id) {
    return owned_handle(page, std::move(object_id), nullptr, backend_node_id, node_id);
}

// Sends nothing: it answers from the handle, then from what another copy has learned, and gives 0
// when neither knows.
std::int64_t known_backend_node_id(const ElementHandle& element) {
    if (element.backend_node_id != 0) return element.backend_node_id;
    return element.remote ? element.remote->backend.load() : 0;
}

// Takes the element by reference, so the element must outlive the awaited task.
Task<Result<std::int64_t>> backend_node_id(const ElementHandle& element) {
    if (element.backend_node_id != 0) co_return element.backend_node_id;
    auto remote = element.remote;
    if (remote)
        if (auto known = remote->backend.load()) co_return known;
    Json params;
    params["objectId"] = element.object_id;
    auto r = co_await element.page.call("DOM.describeNode", std::move(params));
    if (!r) co_return std::unexpected(r.error());
    std::int64_t backend = 0;
    if (const Json* node = object_at(*r, "node")) backend = integer_of(*node, "backendNodeId").value_or(0);
    if (backend == 0) co_return fail(Error::Kind::Decode, "DOM.describeNode gave no backendNodeId");
    // Kept for every copy of the handle. Two callers asking at once may both send the request;
    // each then stores what it was told.
    if (remote) remote->backend = backend;
    co_return backend;
}

// Gives the node's id in the session's current document and asks the browser only when the
// remembered one is missing or from an earlier epoch. The element is held by reference and has to
// stay alive until the task ends.
Task<Result<std::int64_t>> node_id(const ElementHandle& element) {
    auto remote = element.remote;
    const auto& session = element.page.session();
    if (!remote) {
        // A handle without shared state has nowhere to keep an epoch, so its own node id is taken
        // as it stands.
        if (element.node_id != 0) co_return element.node_id;
    } else {
        std::lock_guard lock(remote->mutex);
        if (remote->node != 0 && remote->node_epoch == session.document_epoch()) co_return remote->node;
    }
    // DOM.requestNode needs the document to have been requested in this session first.
    auto root = co_await session.ensure_document();
    if (!root) co_return std::unexpected(root.error());
    // Read before the request, so that a document change in flight cannot make an old id look
    // current. If it is 4 here and becomes 5 before the reply, the id is stored under 4 and the
    // next call asks again.
    const auto epoch = session.document_epoch();
    Json params;
    params["objectId"] = element.object_id;
    auto r = co_await element.page.call("DOM.requestNode", std::move(params));
    if (!r) co_return std::unexpected(r.error());
    const auto id = integer_of(*r, "nodeId").value_or(0);
    if (id == 0) co_return fail(Error::Kind::Decode, "DOM.requestNode gave no node id");
    if (remote) {
        // Taken only now, after the reply, so that the lock is not held across a co_await.
        std::lock_guard lock(remote->mutex);
        remote->node = id;
        remote->node_epoch = epoch;
    }
    co_return id;
}

Task<Result<ElementHandle>> find_css(PageHandle page, std::string selector) {
    // A selector the page cannot parse makes the script throw and comes back as an error from
    // evaluate_object, distinct from the NotFound for one that matches nothing.
    auto r = co_await evaluate_object(page, "document.querySelector(" + js_quoted(selector) + ")");
    if (!r) co_return std::unexpected(r.error());
    auto id = text_of(*r, "objectId");
    if (id.empty()) co_return fail(Error::Kind::NotFound, "no element matches selector " + selector);
    // No group here: the handle owns this one object and releases it alone.
    co_return owned_handle(page, std::move(id), nullptr);
}

Task<Result<std::vector<ElementHandle>>> find_all_css(PageHandle page, std::string selector) {
    // Array.from gives a real array, whose elements array_object_ids can read as indexed
    // properties. No match gives an empty array, and so an empty list instead of NotFound.
    co_return co_await elements_of_array(page, "Array.from(document.querySelectorAll(" + js_quoted(selector) + "))");
}

namespace {

// The first element of the page's document for an XPath; else the browser's DOM search, which
// also reaches frame documents and shadow trees, each candidate checked by `verify`.
Task<Result<ElementHandle>> find_searched(PageHandle page, std::string expression, const char* verify) {
    // Quoted for the script only; the DOM search further down gets the expression as it was
    // passed.
    const auto q = js_quoted(expression);
    auto first = co_await evaluate_object(
        page, "(() => { const r = document.evaluate(" + q +
                  ", document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); "
                  "for (let i = 0; i < r.snapshotLength; i++) { const n = r.snapshotItem(i); "
                  "if (n.nodeType === 1) return n; } return null; })()");
    if (first) {
        // A match in the page's own document ends the look-up after one round trip.
        if (auto id = text_of(*first, "objectId"); !id.empty()) co_return owned_handle(page, std::move(id), nullptr);
    } else if (first.error().kind != Error::Kind::Script && first.error().kind != Error::Kind::InvalidQuery) {
        // Only a failure of the script itself lets the search go on. Others, such as a time-out,
        // are returned at once.
        co_return std::unexpected(first.error());
    }
    // An expression the page refuses may still be a selector the search below understands
    // (markers in shadow trees); when it finds nothing either, the refusal is the answer.
    const bool refused = !first && first.error().kind == Error::Kind::InvalidQuery;

    // Frame documents and shadow trees: the browser's DOM search, whose fuzzy results are checked.
    auto ids = co_await search_node_ids(page, expression);
    if (!ids) co_return std::unexpected(ids.error());
    // Ids that are all 0 mean the document was not requested yet, so it is requested and the
    // search made again. The check for an empty list is needed because all_of is true of one, and
    // no results call for no second search.
    if (!ids->empty() && std::all_of(ids->begin(), ids->end(), [](std::int64_t v) { return v == 0; })) {
        auto d = co_await page.session().ensure_document();
        if (!d) co_return std::unexpected(d.error());
        ids = co_await search_node_ids(page, expression);
        if (!ids) co_return std::unexpected(ids.error());
    }
    // Loops leave by break, never by co_return (g++ 12 mis-destroys loop locals on such exits).
    std::optional<ElementHandle> found;
    for (const auto node_id : *ids) {
        // A single 0 among usable ids is skipped; it names no node to resolve.
        if (node_id == 0) continue;
        Json params;
        params["nodeId"] = node_id;
        auto resolved = co_await page.call("DOM.resolveNode", std::move(params));
        // A node may have gone since the search. Such a candidate is passed over and does not fail
        // the whole look-up.
        if (!resolved) continue;
        const Json* object = object_at(*resolved, "object");
        if (!object) continue;
        auto object_id = text_of(*object, "objectId");
        if (object_id.empty()) continue;
        // Released with the candidate unless it is the one handed out.
        ElementHandle candidate = owned_handle(page, object_id, nullptr, 0, node_id);
        // The browser's search also matches plain text, so a hit proves little. The element itself
        // is asked whether the expression gives it, and a check that fails counts as no match.
        auto verdict = co_await call_on(candidate, verify, expression, true);
        bool match = false;
        if (verdict)
            if (const Json* result = object_at(*verdict, "result"))
                if (auto* v = result->if_contains("value"); v && v->is_bool()) match = v->as_bool();
        if (match) {
            // Moving the handle out keeps its remote object. The candidates that were refused have
            // released theirs at the end of their own turn.
            found = std::move(candidate);
            break;
        }
    }
    if (found) co_return std::move(*found);
    if (refused) co_return std::unexpected(first.error());
    co_return fail(Error::Kind::NotFound, "no element matches xpath " + expression);
}

}  // namespace

// An XPath that is a selector too ("div") is judged as the XPath alone, as find_all_xpath does.
Task<Result<ElementHandle>> find_xpath(PageHandle page, std::string expression) {
    return find_searched(std::move(page), std::move(expression), kVerifyXPath);
}

// Takes the same route as find_xpath, so the selector is first tried as an XPath, but what the
// search finds must satisfy matches() on the element.
Task<Result<ElementHandle>> find_marked(PageHandle page, std::string selector) {
    return find_searched(std::move(page), std::move(selector), kVerifySelector);
}

Task<Result<FirstMatch>> find_first_css(PageHandle page, std::string selector) {
    // This only makes the task; it starts when first_with_count awaits it together with the
    // look-up.
    auto count = page.evaluate("document.querySelectorAll(" + js_quoted(selector) + ").length");
    co_return co_await first_with_count(find_css(page, selector), std::move(count));
}

Task<Result<FirstMatch>> find_first_xpath(PageHandle page, std::string expression) {
    // Elements of the page's own document; one found only in a frame or a shadow tree counts alone.
    auto count = page.evaluate("(() => { const r = document.evaluate(" + js_quoted(expression) +
                               ", document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); let n = 0; "
                               "for (let i = 0; i < r.snapshotLength && n < 2; i++) { if (r.snapshotItem(i).nodeType === 1) n++; } "
                               "return n; })()");
    // The count stops at 2 because only "more than one" matters: 500 matches give 2, a single one
    // gives 1. An element found only in a frame has a count of 0 and is not reported as one of
    // several.
    co_return co_await first_with_count(find_xpath(page, expression), std::move(count));
}

// Covers the page's own document and has no DOM search behind it, unlike find_xpath. No match is
// an empty list, not an error, and nodes that are not elements, such as text, are left out.
Task<Result<std::vector<ElementHandle>>> find_all_xpath(PageHandle page, std::string expression) {
    co_return co_await elements_of_array(
        page, "(() => { const r = document.evaluate(" + js_quoted(expression) +
                  ", document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); const out = []; "
                  "for (let i = 0; i < r.snapshotLength; i++) { const n = r.snapshotItem(i); "
                  "if (n.nodeType === 1) out.push(n); } return out; })()");
}

// Runs a caller's expression in the given execution context and accepts either an array or a
// single node as its result. `limit` applies to the evaluation, not to the reading of the array
// that may follow.
Task<Result<std::vector<ElementHandle>>> elements_in_context(PageHandle page, std::int64_t context_id,
                                                             std::string expression, std::chrono::milliseconds limit) {
    auto group = lookup_group(page);
    auto r = co_await evaluate_object(page, std::move(expression), group->name, context_id, limit);
    if (!r) co_return std::unexpected(r.error());
    std::vector<ElementHandle> out;
    auto id = text_of(*r, "objectId");
    // A primitive, null or undefined has no object id and counts as no elements.
    if (id.empty()) co_return out;
    const auto subtype = text_of(*r, "subtype");
    if (subtype != "array") {
        // One node becomes a list of one. Any other object gives an empty list, and the group
        // releases it as the last share goes.
        if (subtype == "node") out.push_back(owned_handle(page, std::move(id), group));
        co_return out;
    }
    co_return co_await array_elements(page, std::move(id), std::move(group));
}

namespace {

// Common to the look-ups that start from an element: the function returns a node or null, and null
// becomes NotFound. The selector is passed on as a copy because the error message still needs it.
Task<Result<ElementHandle>> first_by_call(ElementHandle element, std::string declaration, std::string selector) {
    // A result would otherwise join the object group of `element` (a find-all's), and go with it.
    auto r = co_await call_on(element, std::move(declaration), selector, false, std::string());
    if (!r) co_return std::unexpected(r.error());
    std::string id;
    if (const Json* result = object_at(*r, "result")) id = text_of(*result, "objectId");
    if (id.empty()) co_return fail(Error::Kind::NotFound, "no element matches selector " + selector);
    // Without a group the handle releases this object by itself, which is why it was kept out of
    // the element's group above.
    co_return owned_handle(element.page, std::move(id), nullptr);
}

}  // namespace

// Only descendants are found, but querySelector matches the selector against the whole tree: "div
// p" also finds a p inside the element when the div is an ancestor outside it.
Task<Result<ElementHandle>> find_css_in(ElementHandle element, std::string selector) {
    return first_by_call(std::move(element), "function(q) { return this.querySelector(q); }", std::move(selector));
}

Task<Result<FirstMatch>> find_first_css_in(ElementHandle element, std::string selector) {
    // Both tasks take the element and the selector by value, so neither depends on the other or on
    // this frame's copies.
    auto count = count_in(element, selector);
    co_return co_await first_with_count(find_css_in(element, selector), std::move(count));
}

// Looks first in the tree the element is in, then in its document. For an element in a shadow
// tree, a match in that shadow tree is preferred to one in the page around it; for one directly in
// the document, both steps search the same tree.
Task<Result<ElementHandle>> find_css_near(ElementHandle element, std::string selector) {
    return first_by_call(std::move(element),
                         "function(q) { const root = this.getRootNode(); "
                         "const near = root && root.querySelector ? root.querySelector(q) : null; "
                         "return near || (this.ownerDocument ? this.ownerDocument.querySelector(q) : null); }",
                         std::move(selector));
}

Task<Result<std::vector<ElementHandle>>> find_all_css_in(ElementHandle element, std::string selector) {
    // A group of its own for the results: in the element's group they would be released with it,
    // even while handles to them were still in use.
    auto group = lookup_group(element.page);
    auto r = co_await call_on(element, "function(q) { return Array.from(this.querySelectorAll(q)); }", std::move(selector),
                              false, group->name);
    if (!r) co_return std::unexpected(r.error());
    std::string id;
    if (const Json* result = object_at(*r, "result")) id = text_of(*result, "objectId");
    // The function returns an array even when nothing matches, so this covers only a reply without
    // an object. Either way the caller gets an empty list.
    if (id.empty()) co_return std::vector<ElementHandle>{};
    co_return co_await array_elements(element.page, std::move(id), std::move(group));
}

// Runs a caller's function on the element and waits for the promise it may return, hence the limit
// of its own. Unlike call_on, an exception is no error here: it is handed back in
// exception_details, and only a failed protocol call gives an error.
Task<Result<CallResult>> call_function_on(ElementHandle element, std::string function_declaration,
                                          bool user_gesture, std::chrono::milliseconds limit) {
    Json params;
    params["functionDeclaration"] = std::move(function_declaration);
    params["objectId"] = element.object_id;
    params["awaitPromise"] = true;
    params["generatePreview"] = true;
    if (user_gesture) params["userGesture"] = true;
    auto r = co_await element.page.call_with_limit("Runtime.callFunctionOn", std::move(params), limit);
    if (!r) co_return std::unexpected(r.error());
    CallResult out;
    if (const Json* result = object_at(*r, "result")) {
        // The whole remote object is kept, as an object or function result has no value, only an
        // id and a preview. Such an object is handed on unreleased.
        out.result = *result;
        if (auto* v = result->if_contains("value")) out.value = *v;
    }
    if (const Json* ex = object_at(*r, "exceptionDetails")) out.exception_details = *ex;
    co_return out;
}

// What content-visibility:auto skips while it is off-screen has no rendered text; it is read as
// it shows once scrolled to. Animations hold it visible for the read: the markup stays as it was,
// and no frame is drawn before they are cancelled. Styles are all read before the first animation,
// which would make each later read compute them anew; what display:none leaves out has no text
// to give and is not looked into (its styles are the dearest to compute).
constexpr const char* kReadInnerText =
    "function() { const skipping = []; "
    "const up = n => n.assignedSlot || n.parentElement || (n.parentNode && n.parentNode.host) || null; "
    "for (let n = up(this); n; n = up(n)) { if (getComputedStyle(n).contentVisibility === 'auto') skipping.push(n); } "
    "const below = [this]; while (below.length) { const n = below.pop(); const s = getComputedStyle(n); "
    "if (s.display === 'none') continue; if (s.contentVisibility === 'auto') skipping.push(n); "
    "for (let c = n.lastElementChild; c; c = c.previousElementSibling) below.push(c); } "
    "const held = []; "
    "try { for (const n of skipping) held.push(n.animate([{contentVisibility: 'visible'}, {contentVisibility: 'visible'}], "
    "{duration: 1e9, fill: 'both'})); "
    "return this instanceof HTMLFormElement ? Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'innerText').get.call(this) "
    ": this.innerText; } "
    "finally { for (const a of held) a.cancel(); } }";

// The script climbs through slots, parents and shadow hosts, then walks down with a stack of its
// own, so deep trees need no recursion. Forms use the prototype's getter, since a control named
// innerText would hide the property. An element without innerText, such as an SVG one, gives an
// empty optional.
Task<Result<std::optional<std::string>>> read_inner_text(ElementHandle element) {
    return read_text(std::move(element), kReadInnerText);
}

// Reads through the prototype's getter because a form exposes its controls by name: with an input
// named outerHTML, the plain property would give that input instead of the markup.
Task<Result<std::optional<std::string>>> read_outer_html(ElementHandle element) {
    return read_text(std::move(element),
                     "function() { return Object.getOwnPropertyDescriptor(Element.prototype, 'outerHTML').get.call(this); }");
}

// Goes through the prototype for the reason given for read_outer_html, and gives the markup of the
// contents without the element's own tag.
Task<Result<std::optional<std::string>>> read_inner_html(ElementHandle element) {
    return read_text(std::move(element),
                     "function() { return Object.getOwnPropertyDescriptor(Element.prototype, 'innerHTML').get.call(this); }");
}

// A missing attribute is null in the page and becomes an empty optional, while one that is present
// without a value gives an empty string. Calling the prototype's method keeps a form control named
// getAttribute from getting in the way.
Task<Result<std::optional<std::string>>> read_attribute(ElementHandle element, std::string name) {
    return read_text(std::move(element), "function(n) { return Element.prototype.getAttribute.call(this, n); }",
                     std::move(name));
}

// Takes the baseVal of an SVG address, else the attribute as written, and resolves it against the
// element's base: "../x.png" under /a/b/c.html ends in /a/x.png. Text that does not parse as an
// address is returned unchanged, and a missing attribute gives an empty optional.
Task<Result<std::optional<std::string>>> read_address_fallback(ElementHandle element, std::string name) {
    return read_text(std::move(element),
                     "function(n) { const v = this[n]; "
                     "const raw = v && typeof v.baseVal === 'string' ? v.baseVal : Element.prototype.getAttribute.call(this, n); "
                     "if (typeof raw !== 'string') return null; "
                     "try { return new URL(raw, this.baseURI).href; } catch (e) { return raw; } }",
                     std::move(name));
}

Task<Result<std::optional<json::value>>> read_property(ElementHandle element, std::string name) {
    // For a form, the prototypes are searched first, so that a control named like the property
    // does not hide it; other elements are read directly. The result is asked for by reference, so
    // an object is not copied out as JSON.
    auto r = co_await call_on(element,
                              "function(n) { if (this instanceof HTMLFormElement) { "
                              "for (let p = Object.getPrototypeOf(this); p; p = Object.getPrototypeOf(p)) { "
                              "const d = Object.getOwnPropertyDescriptor(p, n); if (d) return d.get ? d.get.call(this) : d.value; } } "
                              "return this[n]; }",
                              std::move(name), false);
    if (!r) co_return std::unexpected(r.error());
    if (const Json* result = object_at(*r, "result")) {
        // A property that is null has a value, null, and is returned as such. One that is
        // undefined, or a number JSON cannot carry such as NaN, has none and ends as an empty
        // optional.
        if (auto* v = result->if_contains("value")) co_return std::optional<json::value>(*v);
        // An object (an SVG element's address) is not read here: its remote object would stay
        // bound until the document goes, one more with every read.
        element.page.session().release_object(text_of(*result, "objectId"));
    }
    co_return std::optional<json::value>{};
}

}  // namespace quorvale::platform::cdp
