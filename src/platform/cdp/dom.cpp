#include "platform/cdp/dom.hpp"

#include <algorithm>
#include <charconv>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace quorvale::platform::cdp {

namespace json = boost::json;

namespace {

std::string js_quoted(std::string_view text) { return json::serialize(json::value(json::string(text))); }

std::string text_of(const Json& o, std::string_view key) {
    if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
    return {};
}

std::int64_t int_of(const Json& o, std::string_view key) {
    if (auto* v = o.if_contains(key)) {
        if (v->is_int64()) return v->as_int64();
        if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
        if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
    }
    return 0;
}

const Json* object_at(const Json& o, std::string_view key) {
    if (auto* v = o.if_contains(key); v && v->is_object()) return &v->as_object();
    return nullptr;
}

Error script_error(const Json& reply) {
    if (auto* ex = object_at(reply, "exceptionDetails")) return Error::make(Error::Kind::Script, exception_text(*ex));
    return Error::make(Error::Kind::Script, "script failed");
}

// Runtime.evaluate in the main world that yields a remote object (no return by value).
Task<Result<Json>> evaluate_object(const PageHandle& page, std::string expression) {
    Json params;
    params["expression"] = std::move(expression);
    params["returnByValue"] = false;
    params["awaitPromise"] = false;
    auto r = co_await page.call("Runtime.evaluate", std::move(params));
    if (!r) co_return std::unexpected(r.error());
    if (object_at(*r, "exceptionDetails")) co_return fail(script_error(*r));
    const Json* result = object_at(*r, "result");
    if (!result) co_return Json{};
    co_return *result;
}

// The elements of a remote array, in index order.
Task<Result<std::vector<std::string>>> array_object_ids(const PageHandle& page, std::string array_id) {
    Json params;
    params["objectId"] = array_id;
    params["ownProperties"] = true;
    auto r = co_await page.call("Runtime.getProperties", std::move(params));
    std::vector<std::pair<std::uint64_t, std::string>> items;
    if (r) {
        if (auto* list = r->if_contains("result"); list && list->is_array()) {
            for (const auto& p : list->as_array()) {
                if (!p.is_object()) continue;
                const auto name = text_of(p.as_object(), "name");
                std::uint64_t index = 0;
                auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
                if (ec != std::errc() || end != name.data() + name.size() || name.empty()) continue;
                const Json* value = object_at(p.as_object(), "value");
                if (!value) continue;
                auto id = text_of(*value, "objectId");
                if (!id.empty()) items.emplace_back(index, std::move(id));
            }
        }
    }
    Json release;
    release["objectId"] = std::move(array_id);
    (void)co_await page.call("Runtime.releaseObject", std::move(release));
    if (!r) co_return std::unexpected(r.error());
    std::sort(items.begin(), items.end());
    std::vector<std::string> out;
    out.reserve(items.size());
    for (auto& [i, id] : items) out.push_back(std::move(id));
    co_return out;
}

Task<Result<std::vector<ElementHandle>>> handles_of(const PageHandle& page, std::vector<std::string> ids) {
    std::vector<ElementHandle> out;
    out.reserve(ids.size());
    for (auto& id : ids) {
        auto h = co_await element_from_object(page, std::move(id));
        if (!h) co_return std::unexpected(h.error());
        out.push_back(std::move(*h));
    }
    co_return out;
}

// The elements of the array `expression` evaluates to; none when it gives no object.
Task<Result<std::vector<ElementHandle>>> elements_of_array(const PageHandle& page, std::string expression) {
    auto r = co_await evaluate_object(page, std::move(expression));
    if (!r) co_return std::unexpected(r.error());
    auto id = text_of(*r, "objectId");
    if (id.empty()) co_return std::vector<ElementHandle>{};
    auto ids = co_await array_object_ids(page, std::move(id));
    if (!ids) co_return std::unexpected(ids.error());
    co_return co_await handles_of(page, std::move(*ids));
}

Task<Result<Json>> call_on(const ElementHandle& element, std::string declaration, std::optional<std::string> argument,
                           bool return_by_value) {
    Json params;
    params["functionDeclaration"] = std::move(declaration);
    params["objectId"] = element.object_id;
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
    if (object_at(*r, "exceptionDetails")) co_return fail(script_error(*r));
    co_return std::move(*r);
}

Task<Result<std::optional<std::string>>> read_text(ElementHandle element, std::string declaration,
                                                   std::optional<std::string> argument = std::nullopt) {
    auto r = co_await call_on(element, std::move(declaration), std::move(argument), true);
    if (!r) co_return std::unexpected(r.error());
    if (const Json* result = object_at(*r, "result"))
        if (auto* v = result->if_contains("value"); v && v->is_string())
            co_return std::optional<std::string>(std::string(v->as_string()));
    co_return std::optional<std::string>{};
}

constexpr const char* kVerifyMatch =
    "function(q) { if (this.nodeType !== 1) return false; "
    "try { const d = this.ownerDocument; "
    "const r = d.evaluate(q, d, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); "
    "for (let i = 0; i < r.snapshotLength; i++) { if (r.snapshotItem(i) === this) return true; } } catch (e) {} "
    "try { return this.matches(q); } catch (e) { return false; } }";

// The node ids of DOM.performSearch; all of them 0 until the document was requested.
Task<Result<std::vector<std::int64_t>>> search_node_ids(const PageHandle& page, const std::string& query) {
    Json params;
    params["query"] = query;
    params["includeUserAgentShadowDOM"] = false;
    auto search = co_await page.call("DOM.performSearch", std::move(params));
    if (!search) co_return std::unexpected(search.error());
    const auto search_id = text_of(*search, "searchId");
    const auto count = int_of(*search, "resultCount");
    std::vector<std::int64_t> ids;
    if (count > 0) {
        // Discarded on every path, abandonment included.
        struct Discard {
            PageHandle page;
            std::string id;
            ~Discard() {
                auto rt = page.connection().runtime();
                if (!rt || id.empty()) return;
                Json p;
                p["searchId"] = id;
                rt->spawn([](PageHandle pg, Json pr) -> Task<void> {
                    (void)co_await pg.call("DOM.discardSearchResults", std::move(pr));
                }(page, std::move(p)));
            }
        } discard{page, search_id};
        Json range;
        range["searchId"] = search_id;
        range["fromIndex"] = 0;
        range["toIndex"] = count;
        auto results = co_await page.call("DOM.getSearchResults", std::move(range));
        if (!results) co_return std::unexpected(results.error());
        if (auto* list = results->if_contains("nodeIds"); list && list->is_array())
            for (const auto& v : list->as_array())
                if (v.is_int64()) ids.push_back(v.as_int64());
    } else if (!search_id.empty()) {
        Json p;
        p["searchId"] = search_id;
        (void)co_await page.call("DOM.discardSearchResults", std::move(p));
    }
    co_return ids;
}

}  // namespace

std::string exception_text(const Json& details) {
    std::string text;
    if (const Json* e = object_at(details, "exception")) text = text_of(*e, "description");
    if (text.empty()) text = text_of(details, "text");
    return text;
}

Task<Result<std::int64_t>> ensure_document(PageHandle page) {
    auto frames = page.session().frames();
    if (!frames) co_return fail(Error::Kind::SessionEnded, "session detached");
    if (auto root = frames->document_root()) co_return *root;
    auto guard = co_await frames->document_lock().lock();
    if (auto root = frames->document_root()) co_return *root;
    Json params;
    params["depth"] = 0;
    auto reply = co_await page.call("DOM.getDocument", std::move(params));
    if (!reply) co_return std::unexpected(reply.error());
    // The receive loop has recorded the root; a documentUpdated right after it may have reset it.
    if (const Json* root = object_at(*reply, "root"))
        if (auto id = int_of(*root, "nodeId"); id != 0) co_return id;
    co_return fail(Error::Kind::Decode, "DOM.getDocument gave no root node");
}

Task<Result<std::int64_t>> request_node_id(const ElementHandle& element) {
    auto root = co_await ensure_document(element.page);
    if (!root) co_return std::unexpected(root.error());
    Json params;
    params["objectId"] = element.object_id;
    auto reply = co_await element.page.call("DOM.requestNode", std::move(params));
    if (!reply) co_return std::unexpected(reply.error());
    const auto id = int_of(*reply, "nodeId");
    if (id == 0) co_return fail(Error::Kind::Decode, "DOM.requestNode gave no node id");
    co_return id;
}

Task<Result<ElementHandle>> element_from_object(PageHandle page, std::string object_id) {
    Json params;
    params["objectId"] = object_id;
    auto r = co_await page.call("DOM.describeNode", std::move(params));
    if (!r) co_return std::unexpected(r.error());
    ElementHandle h;
    h.object_id = std::move(object_id);
    if (const Json* node = object_at(*r, "node")) {
        h.backend_node_id = int_of(*node, "backendNodeId");
        h.node_id = int_of(*node, "nodeId");
    }
    h.page = std::move(page);
    co_return h;
}

Task<Result<ElementHandle>> find_css(PageHandle page, std::string selector) {
    auto r = co_await evaluate_object(page, "document.querySelector(" + js_quoted(selector) + ")");
    if (!r) co_return std::unexpected(r.error());
    auto id = text_of(*r, "objectId");
    if (id.empty()) co_return fail(Error::Kind::NotFound, "no element matches selector " + selector);
    co_return co_await element_from_object(std::move(page), std::move(id));
}

Task<Result<std::vector<ElementHandle>>> find_all_css(PageHandle page, std::string selector) {
    co_return co_await elements_of_array(page, "Array.from(document.querySelectorAll(" + js_quoted(selector) + "))");
}

Task<Result<ElementHandle>> find_xpath(PageHandle page, std::string expression) {
    const auto q = js_quoted(expression);
    auto first = co_await evaluate_object(
        page, "(() => { const r = document.evaluate(" + q +
                  ", document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); "
                  "for (let i = 0; i < r.snapshotLength; i++) { const n = r.snapshotItem(i); "
                  "if (n.nodeType === 1) return n; } return null; })()");
    if (first) {
        if (auto id = text_of(*first, "objectId"); !id.empty())
            co_return co_await element_from_object(std::move(page), std::move(id));
    } else if (first.error().kind != Error::Kind::Script) {
        co_return std::unexpected(first.error());
    }

    // Frame documents and shadow trees: the browser's DOM search, whose fuzzy results are checked.
    auto ids = co_await search_node_ids(page, expression);
    if (!ids) co_return std::unexpected(ids.error());
    if (!ids->empty() && std::all_of(ids->begin(), ids->end(), [](std::int64_t v) { return v == 0; })) {
        auto d = co_await ensure_document(page);
        if (!d) co_return std::unexpected(d.error());
        ids = co_await search_node_ids(page, expression);
        if (!ids) co_return std::unexpected(ids.error());
    }
    for (const auto node_id : *ids) {
        if (node_id == 0) continue;
        Json params;
        params["nodeId"] = node_id;
        auto resolved = co_await page.call("DOM.resolveNode", std::move(params));
        if (!resolved) continue;
        const Json* object = object_at(*resolved, "object");
        if (!object) continue;
        auto object_id = text_of(*object, "objectId");
        if (object_id.empty()) continue;
        ElementHandle candidate;
        candidate.object_id = object_id;
        candidate.node_id = node_id;
        candidate.page = page;
        auto verdict = co_await call_on(candidate, kVerifyMatch, expression, true);
        bool match = false;
        if (verdict)
            if (const Json* result = object_at(*verdict, "result"))
                if (auto* v = result->if_contains("value"); v && v->is_bool()) match = v->as_bool();
        if (!match) {
            Json rel;
            rel["objectId"] = object_id;
            (void)co_await page.call("Runtime.releaseObject", std::move(rel));
            continue;
        }
        auto h = co_await element_from_object(page, object_id);
        if (!h) co_return std::unexpected(h.error());
        if (h->node_id == 0) h->node_id = node_id;
        co_return std::move(*h);
    }
    co_return fail(Error::Kind::NotFound, "no element matches xpath " + expression);
}

Task<Result<std::vector<ElementHandle>>> find_all_xpath(PageHandle page, std::string expression) {
    co_return co_await elements_of_array(
        page, "(() => { const r = document.evaluate(" + js_quoted(expression) +
                  ", document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); const out = []; "
                  "for (let i = 0; i < r.snapshotLength; i++) { const n = r.snapshotItem(i); "
                  "if (n.nodeType === 1) out.push(n); } return out; })()");
}

Task<Result<std::optional<std::string>>> call_function_for_object(ElementHandle element, std::string declaration) {
    auto r = co_await call_on(element, std::move(declaration), std::nullopt, false);
    if (!r) co_return std::unexpected(r.error());
    if (const Json* result = object_at(*r, "result"))
        if (auto id = text_of(*result, "objectId"); !id.empty()) co_return std::optional<std::string>(std::move(id));
    co_return std::optional<std::string>{};
}

void release_object(const PageHandle& page, std::string object_id) {
    auto rt = page.connection().runtime();
    if (!rt || object_id.empty()) return;
    Json p;
    p["objectId"] = std::move(object_id);
    rt->spawn([](PageHandle pg, Json pr) -> Task<void> { (void)co_await pg.call("Runtime.releaseObject", std::move(pr)); }(
        page, std::move(p)));
}

namespace {

Task<Result<ElementHandle>> first_by_call(ElementHandle element, std::string declaration, std::string selector) {
    auto r = co_await call_on(element, std::move(declaration), selector, false);
    if (!r) co_return std::unexpected(r.error());
    std::string id;
    if (const Json* result = object_at(*r, "result")) id = text_of(*result, "objectId");
    if (id.empty()) co_return fail(Error::Kind::NotFound, "no element matches selector " + selector);
    co_return co_await element_from_object(element.page, std::move(id));
}

}  // namespace

Task<Result<ElementHandle>> find_css_in(ElementHandle element, std::string selector) {
    return first_by_call(std::move(element), "function(q) { return this.querySelector(q); }", std::move(selector));
}

Task<Result<ElementHandle>> find_css_near(ElementHandle element, std::string selector) {
    return first_by_call(std::move(element),
                         "function(q) { const root = this.getRootNode(); "
                         "const near = root && root.querySelector ? root.querySelector(q) : null; "
                         "return near || (this.ownerDocument ? this.ownerDocument.querySelector(q) : null); }",
                         std::move(selector));
}

Task<Result<std::vector<ElementHandle>>> find_all_css_in(ElementHandle element, std::string selector) {
    auto r = co_await call_on(element, "function(q) { return Array.from(this.querySelectorAll(q)); }", std::move(selector),
                              false);
    if (!r) co_return std::unexpected(r.error());
    std::string id;
    if (const Json* result = object_at(*r, "result")) id = text_of(*result, "objectId");
    if (id.empty()) co_return std::vector<ElementHandle>{};
    auto ids = co_await array_object_ids(element.page, std::move(id));
    if (!ids) co_return std::unexpected(ids.error());
    co_return co_await handles_of(element.page, std::move(*ids));
}

Task<Result<CallResult>> call_function_on(ElementHandle element, std::string function_declaration) {
    Json params;
    params["functionDeclaration"] = std::move(function_declaration);
    params["objectId"] = element.object_id;
    params["awaitPromise"] = true;
    params["generatePreview"] = true;
    auto r = co_await element.page.call("Runtime.callFunctionOn", std::move(params));
    if (!r) co_return std::unexpected(r.error());
    CallResult out;
    if (const Json* result = object_at(*r, "result")) {
        out.result = *result;
        if (auto* v = result->if_contains("value")) out.value = *v;
    }
    if (const Json* ex = object_at(*r, "exceptionDetails")) out.exception_details = *ex;
    co_return out;
}

Task<Result<std::optional<std::string>>> read_inner_text(ElementHandle element) {
    return read_text(std::move(element), "function() { return this.innerText; }");
}

Task<Result<std::optional<std::string>>> read_outer_html(ElementHandle element) {
    return read_text(std::move(element), "function() { return this.outerHTML; }");
}

Task<Result<std::optional<std::string>>> read_inner_html(ElementHandle element) {
    return read_text(std::move(element), "function() { return this.innerHTML; }");
}

Task<Result<std::optional<std::string>>> read_attribute(ElementHandle element, std::string name) {
    return read_text(std::move(element), "function(n) { return this.getAttribute(n); }", std::move(name));
}

Task<Result<std::optional<json::value>>> read_property(ElementHandle element, std::string name) {
    auto r = co_await call_on(element, "function(n) { return this[n]; }", std::move(name), false);
    if (!r) co_return std::unexpected(r.error());
    if (const Json* result = object_at(*r, "result"))
        if (auto* v = result->if_contains("value")) co_return std::optional<json::value>(*v);
    co_return std::optional<json::value>{};
}

}  // namespace quorvale::platform::cdp
