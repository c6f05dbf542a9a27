/*
 * Opens an element's first shadow root and runs scripts, CSS and XPath queries on it over the
 * DevTools protocol. open_root turns the root's backend node id into a remote object, which
 * ShadowRoot keeps and calls functions on; element_of gives found elements the host's runtime,
 * caches and time-out. CSS queries run in the live page. XPath runs on a parsed copy of the root's
 * innerHTML, and its results are carried back to live elements by child position, checked by tag
 * name and child count. Node ids become elements through temporary marker attributes, which are
 * searched for and then removed.
 */
#include "shadow_root/shadow_root.hpp"

#include <algorithm>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "document/parsed_document.hpp"
#include "document/snapshot.hpp"
#include "platform/html/tree.hpp"
#include "element/script.hpp"
#include "element/script_call.hpp"
#include "locator/locator.hpp"
#include "page/frame.hpp"
#include "platform/cdp/fields.hpp"
#include "platform/text/unicode.hpp"
#include "shadow_root/script.hpp"

namespace quorvale {

namespace json = boost::json;
namespace cdp = platform::cdp;
namespace rt = platform::runtime;
using cdp::Json;
using cdp::integer_of;
using cdp::object_at;
using cdp::text_of;

namespace shadow_root {

std::atomic<std::uint64_t> NEXT_MARKER_BATCH{1};

// Hands out a number that no other batch in this process gets, so that marks set by several
// threads at once stay distinct. Relaxed order is enough, because no other data is published
// through the counter.
std::uint64_t next_marker_batch() { return NEXT_MARKER_BATCH.fetch_add(1, std::memory_order_relaxed); }

// Matches the attribute's whole value, so a node that carries a second mark as well is not found
// by it; resolve_batch builds its own word-matching selector for that reason. The marker is
// inserted unescaped and must not contain a quote or a backslash.
std::string marker_selector(std::string_view marker) {
    std::string s = "[";
    s += element::kMarkerAttribute;
    s += "=\"";
    s += marker;
    s += "\"]";
    return s;
}

Result<Element> nth_element_from_start(std::vector<Element> elements, std::size_t index, std::string_view not_found) {
    return element::nth_element_from_start(std::move(elements), index, not_found);
}

// Everything but a time-out becomes ElementNotFound, with the old message kept as text. The kind
// is read from the root error, so a time-out wrapped in another error is still passed on
// unchanged.
QuorvaleError shadow_root_selector_error(QuorvaleError error) {
    if (error.root().kind() == QuorvaleError::Kind::Timeout) return error;
    return QuorvaleError::ElementNotFound(settings::shadow_root_operation_failed_message("selector lookup", error.message()));
}

// Climbs from the element to the fragment's wrapper, noting the position and tag at each level,
// then reverses the list so that it reads from the root down. For the <b> in
// "<div><p></p><span><b></b></span></div>" it gives (0, div), (1, span), (0, b). The wrapper
// itself gives an empty chain.
Result<std::vector<std::pair<std::size_t, std::string>>> fragment_child_path(const session::DocumentElement& element) {
    auto parsed = element.tree();
    if (!parsed) return fail(QuorvaleError::ElementNotFound(settings::localized(settings::fixed_text::snapshot_node_no_longer_exists)));
    const auto& tree = parsed->tree();
    auto node = session::snapshot::checked_element(tree, element.node_id);
    if (!node) return fail(std::move(node.error()));
    std::vector<std::pair<std::size_t, std::string>> chain;
    platform::html::NodeId cur = *node;
    while (tree.is_element(cur) && !session::snapshot::is_fragment_root(tree, cur)) {
        // The position is zero-based and counts element siblings alone, as the page's `children`
        // list does; text and comments between elements do not shift it.
        std::size_t index = 0;
        for (auto p = tree.previous_element_sibling(cur); p != platform::html::no_node; p = tree.previous_element_sibling(p))
            ++index;
        // Lower-cased because the page script compares it with a lower-cased localName.
        chain.emplace_back(index, platform::text::ascii_lower(tree.node(cur).name));
        cur = tree.parent_element(cur);
    }
    // Only elements inside the wrapper can be carried into the live root.
    if (!tree.is_element(cur))
        return fail(QuorvaleError::ElementNotFound(settings::localized(settings::fixed_text::snapshot_node_no_longer_exists)));
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// Gives, for each level of fragment_child_path, how many element children the parent has in the
// parsed copy. For the <b> in "<div><p></p><span><b></b></span></div>" that is 1, 2, 1.
// element_at_chain compares these numbers with the live tree before it trusts a position.
Result<std::vector<std::size_t>> fragment_child_counts(const session::DocumentElement& element) {
    auto chain = fragment_child_path(element);
    if (!chain) return fail(std::move(chain.error()));
    auto parsed = element.tree();
    if (!parsed) return fail(QuorvaleError::ElementNotFound(settings::localized(settings::fixed_text::snapshot_node_no_longer_exists)));
    const auto& tree = parsed->tree();
    auto node = session::snapshot::checked_element(tree, element.node_id);
    if (!node) return fail(std::move(node.error()));
    std::vector<std::size_t> counts(chain->size(), 0);
    platform::html::NodeId cur = *node;
    // Fills from the deepest level upwards, so counts[i] belongs to the same level as entry i of
    // the chain. The chain has one entry for each step up to the wrapper, so each parent asked for
    // here exists.
    for (std::size_t level = chain->size(); level-- > 0;) {
        const auto parent = tree.parent_element(cur);
        for (auto c = tree.first_element_child(parent); c != platform::html::no_node; c = tree.next_element_sibling(c)) ++counts[level];
        cur = parent;
    }
    return counts;
}

}  // namespace shadow_root

namespace {

constexpr const char* kOpenLabel = "Element::shadow_root()";
constexpr const char* kNodeIdLabel = "ShadowRoot::current_node_id()";
constexpr const char* kQuerySelectorLabel = "ShadowRoot::query_selector()";
constexpr const char* kQuerySelectorAllLabel = "ShadowRoot::query_selector_all()";
constexpr const char* kResolveLabel = "ShadowRoot::resolve_node_ids()";
constexpr const char* kXPathLabel = "ShadowRoot::find_all_by_xpath()";
constexpr std::string_view kInnerHtmlLabel = "shadow root innerHTML";
// Falls back from the root's own base URI to the host's and then the document's. The || operator
// also passes over an empty string, not just a missing value.
constexpr std::string_view kBaseUriScript =
    "return this.baseURI || (this.host && this.host.baseURI) || document.baseURI || null;";

QuorvaleError object_id_unavailable() {
    return QuorvaleError::PageOperation(settings::localized(settings::fixed_text::shadow_root_object_id_unavailable));
}

// The remote object of a node given by backend node id, as an owned handle (released with it).
rt::Task<Result<cdp::ElementHandle>> resolve_backend_node(cdp::PageHandle page, std::int64_t backend, std::string label) {
    Json params;
    params["backendNodeId"] = backend;
    auto resolved = co_await page::execute_page_command_async(page, label, "DOM.resolveNode", std::move(params));
    if (!resolved) co_return fail(std::move(resolved.error()));
    std::string object_id;
    if (const Json* object = object_at(*resolved, "object")) object_id = text_of(*object, "objectId");
    // The command can succeed and still name no object; without an id there is nothing to call
    // functions on, so this counts as a failure.
    if (object_id.empty()) co_return fail(object_id_unavailable());
    co_return cdp::make_element_handle(page, std::move(object_id), backend);
}

// The first shadow root of the host, whatever its kind; none when it has none.
rt::Task<Result<std::optional<cdp::ElementHandle>>> open_root(cdp::ElementHandle host) {
    Json params;
    // A host found by a look-up is known by its remote object only: the same node described by
    // that saves asking for its backend node id first.
    if (const auto backend = cdp::known_backend_node_id(host)) params["backendNodeId"] = backend;
    else params["objectId"] = host.object_id;
    params["pierce"] = true;
    auto described = co_await page::execute_page_command_async(host.page, kOpenLabel, "DOM.describeNode", std::move(params));
    if (!described) co_return fail(std::move(described.error()));
    std::int64_t root_backend = 0;
    // Kept apart from the id: a root listed without a backend node id goes on to the resolve step
    // with 0 instead of being reported as no shadow root at all.
    bool has_root = false;
    if (const Json* node = object_at(*described, "node"))
        if (auto* roots = node->if_contains("shadowRoots"); roots && roots->is_array() && !roots->as_array().empty())
            if (const auto& first = roots->as_array().front(); first.is_object()) {
                has_root = true;
                root_backend = integer_of(first.as_object(), "backendNodeId").value_or(0);
            }
    // Having no shadow root is a normal answer, so it is an empty optional and not an error.
    if (!has_root) co_return std::optional<cdp::ElementHandle>{};
    auto root = co_await resolve_backend_node(host.page, root_backend, kOpenLabel);
    if (!root) co_return fail(std::move(root.error()));
    co_return std::optional<cdp::ElementHandle>(std::move(*root));
}

// The root's node id: a fresh remote object of the root node, then its node id in the current
// document (the document is requested first when the session has none).
rt::Task<Result<std::int64_t>> request_root_node(cdp::PageHandle page, std::int64_t backend) {
    auto root = co_await resolve_backend_node(page, backend, kNodeIdLabel);
    if (!root) co_return fail(std::move(root.error()));
    // A named local keeps the remote object alive in the coroutine's frame until the node id
    // look-up has finished.
    cdp::ElementHandle handle = std::move(*root);
    co_return co_await page::run_page_future_with_cdp_timeout<std::int64_t>(cdp::node_id(handle), kNodeIdLabel);
}

// A script that adds `marker` to the node's marker list, or takes it away again: a node can
// carry the marks of several resolutions at once (other threads'), and of look-ups below its
// elements, each one word of the value.
std::string marker_word_script(const std::string& marker, bool add) {
    // Serialising as JSON gives quoted and escaped literals that can be pasted straight into the
    // script source.
    const std::string attr = json::serialize(json::string(element::kMarkerAttribute));
    const std::string mark = json::serialize(json::string(marker));
    if (add)
        return "function() { const had = this.getAttribute(" + attr + "); this.setAttribute(" + attr +
               ", had ? had + ' ' + " + mark + " : " + mark + "); return true; }";
    // The filter also drops empty words, and the attribute is removed once no mark is left, so the
    // page does not keep an empty one. Taking "x-0" out of "x-0 x-1" leaves "x-1". A node without
    // the attribute is left alone, so running the removal twice does no harm.
    return "function() { const had = this.getAttribute(" + attr + "); if (had === null) return true; "
           "const rest = had.split(' ').filter(m => m && m !== " + mark + "); "
           "if (rest.length) this.setAttribute(" + attr + ", rest.join(' ')); else this.removeAttribute(" + attr +
           "); return true; }";
}

rt::Task<Result<void>> call_marker_script(cdp::PageHandle page, std::string object_id, std::string declaration) {
    Json params;
    params["functionDeclaration"] = std::move(declaration);
    params["objectId"] = std::move(object_id);
    auto reply = co_await page::execute_page_command_async(page, kResolveLabel, "Runtime.callFunctionOn", std::move(params));
    if (!reply) co_return fail(std::move(reply.error()));
    // An exception thrown by the script arrives inside a successful reply, so checking the reply
    // alone would miss it.
    if (const Json* details = object_at(*reply, "exceptionDetails"))
        co_return fail(QuorvaleError::JavaScript(cdp::exception_text(*details)));
    co_return Result<void>{};
}

// Marks every node of the batch, finds each mark with the page-wide search and removes the marks
// from the marked nodes again, whatever happened before (a removal that fails is ignored).
rt::Task<Result<std::vector<cdp::ElementHandle>>> resolve_batch(cdp::PageHandle page, std::string prefix,
                                                                 std::vector<std::int64_t> node_ids) {
    // Node i gets the mark prefix-i: with the prefix "quorvale-shadow-7" the first two are
    // "quorvale-shadow-7-0" and "quorvale-shadow-7-1". The same index links node_ids, markers and
    // the handles in `unmark`.
    std::vector<std::string> markers;
    markers.reserve(node_ids.size());
    for (std::size_t i = 0; i < node_ids.size(); ++i) markers.push_back(prefix + "-" + std::to_string(i));

    // The first failure is stored and returned at the end, so that the removal loop runs before
    // the error goes out.
    std::optional<QuorvaleError> failure;
    // The nodes whose marking was sent, as remote objects released with the batch. A batch that
    // ends before it has waited for every removal (cut at its deadline) sends the rest without
    // waiting: the page runs them after the markings it was sent before them.
    struct Unmark {
        cdp::PageHandle page;
        // A reference to the vector above, which must stay declared before `unmark`: locals are
        // destroyed in reverse order, and the destructor still reads the marks.
        const std::vector<std::string>& markers;
        std::vector<cdp::ElementHandle> nodes;
        // Counts the removals already waited for. It goes up after the wait, so a removal cut
        // short is sent once more by the destructor, which the removal script tolerates.
        std::size_t removed = 0;
        // A destructor cannot await, so what is left goes out detached. After a normal run
        // `removed` equals the number of nodes and nothing is sent.
        ~Unmark() {
            for (std::size_t i = removed; i < nodes.size(); ++i) {
                Json params;
                params["functionDeclaration"] = marker_word_script(markers[i], false);
                params["objectId"] = nodes[i].object_id;
                page.session().send_detached("Runtime.callFunctionOn", std::move(params));
            }
        }
    } unmark{page, markers, {}};
    auto& marked = unmark.nodes;
    // Loops leave by break, never by co_return (g++ 12 mis-destroys loop locals on such exits).
    for (std::size_t i = 0; i < node_ids.size(); ++i) {
        Json params;
        params["nodeId"] = node_ids[i];
        auto resolved = co_await page::execute_page_command_async(page, kResolveLabel, "DOM.resolveNode", std::move(params));
        if (!resolved) {
            failure = std::move(resolved.error());
            break;
        }
        std::string object_id;
        if (const Json* object = object_at(*resolved, "object")) object_id = text_of(*object, "objectId");
        if (object_id.empty()) {
            failure = object_id_unavailable();
            break;
        }
        // Before its marking: one that fails (a time-out) may still be made.
        marked.push_back(cdp::make_element_handle(page, object_id));
        // Each round adds one handle before this call and the loop stops at the first failure, so
        // marked[i] and markers[i] belong to the same node.
        auto set = co_await call_marker_script(page, object_id, marker_word_script(markers[i], true));
        if (!set) {
            failure = std::move(set.error());
            break;
        }
    }
    std::vector<cdp::ElementHandle> found;
    // The search starts once all nodes are marked; after a failed marking it is skipped and the
    // removal follows at once. One look-up per marker keeps the results in the order of node_ids,
    // whatever the order in the document.
    if (!failure) {
        found.reserve(markers.size());
        for (const auto& marker : markers) {
            // One word of the marker list.
            std::string selector = "[";
            selector += element::kMarkerAttribute;
            // The ~= operator compares whole words, so the mark ending in "-1" does not match one
            // ending in "-10", and marks from other batches on the same node do not get in the
            // way.
            selector += "~=\"" + marker + "\"]";
            auto handle = co_await shadow_root::run_shadow_root_lookup_future_with_cdp_timeout<cdp::ElementHandle>(
                cdp::find_marked(page, std::move(selector)), "resolve shadow root element");
            if (!handle) {
                failure = std::move(handle.error());
                break;
            }
            found.push_back(std::move(*handle));
        }
    }
    // Runs after success and failure alike, and uses the member as its counter so that the
    // destructor knows where to go on if the coroutine is destroyed during a wait.
    for (; unmark.removed < marked.size(); ++unmark.removed) {
        const auto i = unmark.removed;
        (void)co_await call_marker_script(page, marked[i].object_id, marker_word_script(markers[i], false));
    }
    if (failure) co_return fail(std::move(*failure));
    co_return found;
}

// The live element at the chain of element-child positions below the root (one function call
// on the root), as a handle of the root's session; none when the live root has no element there
// or one of another name; a failure when a parent on the way has another number of element
// children than the markup parsed back to (the positions would name other elements).
rt::Task<Result<std::optional<cdp::ElementHandle>>> element_at_chain(cdp::PageHandle page, std::string root_object_id,
                                                                      std::string steps_json) {
    // The steps are pasted in as a JSON array, which is also a valid script literal, such as
    // [[0,"div",1],[1,"span",2],[0,"b",1]]. The whole walk is one synchronous function, so the
    // page cannot change the tree between two steps. The child count is compared before the
    // position is used: an extra or missing sibling would make the position point at another
    // element.
    Json params;
    params["functionDeclaration"] =
        "function() { const steps = " + steps_json +
        "; let node = this; for (const [index, tag, count] of steps) { "
        "const kids = node ? node.children : null; if (!kids) return null; "
        "if (kids.length !== count) return 'reshaped'; node = kids[index]; "
        "if (!node || String(node.localName).toLowerCase() !== tag) return null; } return node; }";
    params["objectId"] = std::move(root_object_id);
    // Not in the root's object group: the element outlives the root handle it came from.
    params["objectGroup"] = "";
    auto reply = co_await page::execute_page_command_async(page, kXPathLabel, "Runtime.callFunctionOn", std::move(params));
    if (!reply) co_return fail(std::move(reply.error()));
    if (const Json* details = object_at(*reply, "exceptionDetails"))
        co_return fail(QuorvaleError::JavaScript(cdp::exception_text(*details)));
    // The script has three answers: the text "reshaped" arrives as a value, a live element as an
    // object id, and null as neither. The call does not ask for return by value, since an element
    // sent that way would lose its object id.
    std::string object_id;
    if (const Json* result = object_at(*reply, "result")) {
        if (text_of(*result, "value") == "reshaped")
            co_return fail(QuorvaleError::ElementNotFound(
                "the root's markup parses back to another tree than the page's, which its positions cannot name"));
        object_id = text_of(*result, "objectId");
    }
    if (object_id.empty()) co_return std::optional<cdp::ElementHandle>{};
    co_return std::optional<cdp::ElementHandle>(cdp::make_element_handle(page, std::move(object_id)));
}

// A CSS query on the root's own node: a miss is ElementNotFound with the selector, a refusal the
// selector error, a time-out stays one, and so does the end of the connection or session.
template <class T>
Result<T> root_query(const ShadowRoot& root, rt::Task<cdp::Result<T>> op, const char* label, std::string selector) {
    // Blocks until the query ends. The label names the operation for the time-out, and the
    // selector is copied into the error callback so that a miss can report it.
    return page::block_on(*root.runtime,
                          page::run_with_cdp_timeout<T>(std::move(op), label,
                                                        [selector](std::string_view l, const cdp::Error& e) {
                                                            if (e.kind == cdp::Error::Kind::NotFound)
                                                                return QuorvaleError::ElementNotFound(selector);
                                                            // Must come before the selector error, which turns
                                                            // everything but a time-out into ElementNotFound: a
                                                            // closed connection would otherwise look like a
                                                            // missing element.
                                                            if (e.ended()) return page::page_operation_error(l, e);
                                                            return shadow_root::shadow_root_selector_error(
                                                                page::page_operation_error(l, e));
                                                        }),
                          label);
}

}  // namespace

// ---- opening

Result<std::optional<ShadowRoot>> Element::shadow_root() const {
    auto root = page::block_on(*runtime, open_root(cdp_element), kOpenLabel);
    if (!root) return fail(std::move(root.error()));
    if (!*root) return std::optional<ShadowRoot>{};
    // Copied out first, because the handle is moved in the next call and the order in which
    // arguments are evaluated is not fixed.
    const auto backend = (*root)->backend_node_id;
    return std::optional<ShadowRoot>(ShadowRoot::of_host(*this, std::move(**root), backend));
}

// Takes over the host's runtime, configuration, caches and script time-out, so that elements found
// in the root behave as the host does.
ShadowRoot ShadowRoot::of_host(const Element& host, cdp::ElementHandle root_object, std::int64_t backend_node_id) {
    ShadowRoot r;
    r.runtime = host.runtime;
    r.cdp_page = host.cdp_page;
    // Copied before root_object is moved below. Both ids name the same remote object, which is
    // released with the handle, so the handle has to stay in the ShadowRoot for object_id to
    // remain usable.
    r.object_id = root_object.object_id;
    r.element_config = host.element_config;
    r.frame_cache = host.frame_cache;
    r.frame_config_cache = host.frame_config_cache;
    r.backend_node_id = backend_node_id;
    r.js_timeout_ms = host.js_timeout_ms;
    r.root_object = std::move(root_object);
    return r;
}

Element ShadowRoot::element_of(cdp::ElementHandle handle) const {
    Element e;
    e.runtime = runtime;
    e.cdp_page = cdp_page;
    e.cdp_element = std::move(handle);
    e.js_timeout_ms = js_timeout_ms;
    e.element_config = element_config;
    e.frame_cache = frame_cache;
    e.frame_config_cache = frame_config_cache;
    return e;
}

// ---- scripts

rt::Task<Result<json::value>> ShadowRoot::call_js_fn_with_timeout(std::string declaration,
                                                                  std::optional<std::uint64_t> timeout_ms) const {
    // Asks for the result by value and waits for a promise to settle, so the caller gets plain
    // JSON and not a reference to an object in the page.
    Json params;
    params["functionDeclaration"] = std::move(declaration);
    params["objectId"] = object_id;
    params["returnByValue"] = true;
    params["awaitPromise"] = true;
    const auto limit = rt::milliseconds_saturating(timeout_ms.value_or(0));
    auto reply = co_await element::await_script_call(
        root_object.page.call_with_limit("Runtime.callFunctionOn", std::move(params), limit), timeout_ms);
    if (!reply) co_return fail(std::move(reply.error()));
    // Here the whole exception record goes into the error as JSON, while the marker and position
    // scripts report its text alone.
    if (const Json* details = object_at(*reply, "exceptionDetails"))
        co_return fail(QuorvaleError::JavaScript(json::serialize(*details)));
    if (const Json* result = object_at(*reply, "result"))
        if (auto* v = result->if_contains("value")) co_return *v;
    // A script that returns undefined yields a result without a value, which callers see as null.
    co_return json::value(nullptr);
}

Result<json::value> ShadowRoot::run_js_with_options(std::string_view script, const json::array& args, bool expression,
                                                    std::optional<std::uint64_t> timeout_ms) const {
    // Built before anything is sent, so arguments that cannot be put into a call fail without
    // touching the page.
    auto declaration = shadow_root::build_js_invocation(script, args, expression);
    if (!declaration) return fail(std::move(declaration.error()));
    // Without a time-out of its own the call uses the host's js_timeout_ms. The limit is at least
    // 1 ms: an explicit 0 becomes 1.
    const std::uint64_t ms = std::max<std::uint64_t>(timeout_ms.value_or(js_timeout_ms), 1);
    return page::block_on(*runtime, call_js_fn_with_timeout(std::move(*declaration), ms), "ShadowRoot::run_js()");
}

Result<std::string> ShadowRoot::inner_html() const {
    auto value = run_js_with_options("return this.innerHTML;", json::array{}, false, std::nullopt);
    if (!value) return fail(std::move(value.error()));
    // A string is the normal case, the empty one of an empty root included. Null means the markup
    // is not available and counts as not found; a value of another type is a script error that
    // quotes it.
    if (value->is_string()) return std::string(value->get_string());
    if (value->is_null()) return fail(QuorvaleError::ElementNotFound(settings::value_unavailable_message(kInnerHtmlLabel)));
    return fail(QuorvaleError::JavaScript(settings::value_string_required_message(kInnerHtmlLabel, element::json_text(*value))));
}

Result<std::string> ShadowRoot::html() const {
    auto inner = inner_html();
    if (!inner) return fail(std::move(inner.error()));
    return "<shadow_root>" + *inner + "</shadow_root>";
}

Result<std::optional<std::string>> ShadowRoot::base_uri() const {
    auto value = run_js_with_options(kBaseUriScript, json::array{}, false, std::nullopt);
    if (!value) return fail(std::move(value.error()));
    // The script ends in null when no base URI is known; callers then parse the markup without
    // one.
    return shadow_root::value_as_optional_string(*value, "baseURI");
}

// Markup and base URI come from two separate script calls, and a failure of either gives no
// snapshot.
Result<session::DocumentElement> ShadowRoot::snapshot_root() const {
    auto inner = inner_html();
    if (!inner) return fail(std::move(inner.error()));
    auto base = base_uri();
    if (!base) return fail(std::move(base.error()));
    // As a page snapshot: the line feed that begins a <pre>, and carriage returns, would be
    // lost to the parse.
    auto kept = platform::html::keep_line_breaks(std::move(*inner));
    return session::snapshot::snapshot_fragment_root_with_base_url(
        kept.markup, *base ? std::optional<std::string_view>(**base) : std::nullopt, kept.budget);
}

// ---- host

Result<Element> ShadowRoot::host() const {
    constexpr const char* label = "resolve shadow root host";
    Json params;
    // A host that left its document is not handed out: it could not be acted on.
    params["functionDeclaration"] = "function() { const h = this.host; return h && h.isConnected ? h : null; }";
    params["objectId"] = object_id;
    params["objectGroup"] = "";
    auto reply = page::block_on(*runtime,
                                page::execute_page_command_async(root_object.page, label, "Runtime.callFunctionOn", std::move(params)),
                                label);
    // Three kinds of failure (the command, an exception in the script, no usable host) are
    // gathered in `why` and leave host_id empty, so that the block below can report them in one
    // form.
    std::string host_id;
    std::string why;
    if (!reply) {
        why = reply.error().message();
    } else if (const Json* details = object_at(*reply, "exceptionDetails")) {
        why = cdp::exception_text(*details);
    } else if (const Json* result = object_at(*reply, "result")) {
        // The script's null has no object id, so a detached host ends up here with an empty
        // host_id.
        host_id = text_of(*result, "objectId");
        if (host_id.empty()) why = "the host is not in a document";
    }
    // Two messages are nested: the inner one names the operation and the reason, the outer one
    // says that the host was not found. The caller sees ElementNotFound even when the command
    // itself failed.
    if (host_id.empty()) {
        const QuorvaleError inner = QuorvaleError::ElementNotFound(settings::shadow_root_operation_failed_message(label, why));
        return fail(QuorvaleError::ElementNotFound(
            settings::localized_fill("{}: {}", "{}: {}", {settings::fixed_text::shadow_root_host_not_found, inner.message()})));
    }
    return element_of(cdp::make_element_handle(root_object.page, std::move(host_id)));
}

// ---- queries

Result<Element> ShadowRoot::find(std::string_view text) const {
    // Parsed first, so a malformed locator fails without a call to the page. XPath resolves all
    // matches and then picks one, which costs more than the CSS branch, where the page is asked
    // for a single element.
    auto locator = Locator::parse(text);
    if (!locator) return fail(std::move(locator.error()));
    constexpr std::string_view not_found = "shadow root element not found";
    if (locator->kind == LocatorKind::XPath) {
        auto all = find_all_by_xpath(locator->query);
        if (!all) return fail(std::move(all.error()));
        return shadow_root::nth_element_from_start(std::move(*all), 1, not_found);
    }
    auto handle = root_query<cdp::ElementHandle>(*this, cdp::find_css_in(root_object, locator->query), kQuerySelectorLabel,
                                                 locator->query);
    if (!handle) return fail(std::move(handle.error()));
    return element_of(std::move(*handle));
}

Result<std::vector<Element>> ShadowRoot::find_all(std::string_view text) const {
    auto locator = Locator::parse(text);
    if (!locator) return fail(std::move(locator.error()));
    if (locator->kind == LocatorKind::XPath) return find_all_by_xpath(locator->query);
    return query_selector_all(locator->query);
}

Result<std::int64_t> ShadowRoot::current_node_id() const {
    // The id is requested anew on each call, from the backend node id: a node id belongs to the
    // document the session currently knows and may be stale after that changes.
    return page::block_on(*runtime, request_root_node(root_object.page, backend_node_id), kNodeIdLabel);
}

Result<std::int64_t> ShadowRoot::query_selector(std::string_view selector) const {
    auto root = current_node_id();
    if (!root) return fail(std::move(root.error()));
    Json params;
    params["nodeId"] = *root;
    params["selector"] = selector;
    auto reply = page::block_on(
        *runtime, page::execute_page_command_async(root_object.page, kQuerySelectorLabel, "DOM.querySelector", std::move(params)),
        kQuerySelectorLabel);
    if (!reply) return fail(shadow_root::shadow_root_selector_error(std::move(reply.error())));
    // The protocol answers 0 when nothing matches, and a reply without the field is treated alike;
    // both become ElementNotFound with the selector.
    const auto id = integer_of(*reply, "nodeId").value_or(0);
    if (id == 0) return fail(QuorvaleError::ElementNotFound(std::string(selector)));
    return id;
}

// Searches from the root's remote object and so needs no node id. The elements keep the order in
// which the handles came back.
Result<std::vector<Element>> ShadowRoot::query_selector_all(std::string_view selector) const {
    auto handles = root_query<std::vector<cdp::ElementHandle>>(
        *this, cdp::find_all_css_in(root_object, std::string(selector)), kQuerySelectorAllLabel, std::string(selector));
    if (!handles) return fail(std::move(handles.error()));
    std::vector<Element> out;
    out.reserve(handles->size());
    for (auto& h : *handles) out.push_back(element_of(std::move(h)));
    return out;
}

Result<std::vector<Element>> ShadowRoot::resolve_node_ids(const std::vector<std::int64_t>& node_ids) const {
    // Returns before a batch number is used and before any call to the page.
    if (node_ids.empty()) return std::vector<Element>{};
    // The batch number keeps this call's marks apart from others'. An id listed twice is fine: the
    // node then carries both words, as in "quorvale-shadow-7-0 quorvale-shadow-7-1", and is
    // returned once for each.
    std::string prefix = "quorvale-shadow-" + std::to_string(shadow_root::next_marker_batch());
    auto handles = page::block_on(*runtime, resolve_batch(root_object.page, std::move(prefix), node_ids), kResolveLabel);
    if (!handles) return fail(std::move(handles.error()));
    std::vector<Element> out;
    out.reserve(handles->size());
    for (auto& h : *handles) out.push_back(element_of(std::move(h)));
    return out;
}

Result<std::optional<cdp::ElementHandle>> ShadowRoot::element_at_child_path(
    const std::vector<std::pair<std::size_t, std::string>>& chain, const std::vector<std::size_t>& counts) const {
    // Joins both lists into [position, tag, count] steps for the page script. A level without a
    // count is sent as 0, which matches no parent that has children, so a short counts list cannot
    // lead to a wrong element.
    json::array steps;
    for (std::size_t i = 0; i < chain.size(); ++i)
        steps.push_back(json::array{static_cast<std::uint64_t>(chain[i].first), json::string(chain[i].second),
                                    static_cast<std::uint64_t>(i < counts.size() ? counts[i] : 0)});
    return page::block_on(*runtime, element_at_chain(root_object.page, object_id, json::serialize(steps)), kXPathLabel);
}

// Evaluates the expression on a parsed copy of the markup and then looks up each matching element
// in the live root. The copy is taken once; if the page changes meanwhile, the tag and child count
// checks may refuse a position.
Result<std::vector<Element>> ShadowRoot::find_all_by_xpath(std::string_view xpath) const {
    std::string expression(platform::text::trim(xpath));
    // An absolute path is made relative to the fragment: "//p" becomes ".//p" and "/div" becomes
    // "./div". Trimming comes first, since a leading space would hide the slash.
    if (expression.starts_with('/')) expression = "." + expression;
    auto inner = inner_html();
    if (!inner) return fail(std::move(inner.error()));
    auto base = base_uri();
    if (!base) return fail(std::move(base.error()));
    auto results = session::snapshot::snapshot_fragment_query_xpath_with_base_url(
        *inner, expression, *base ? std::optional<std::string_view>(**base) : std::nullopt);
    if (!results) return fail(std::move(results.error()));
    std::vector<Element> out;
    for (const auto& result : *results) {
        const auto* found = std::get_if<session::SessionXPathResult::Element>(&result.value);
        // An expression can also yield results that are not elements; those are skipped without an
        // error, so the list may be shorter than the result set.
        if (found == nullptr) continue;
        // Needed for the error text alone; the element itself is found through the chain and
        // counts below.
        auto path = found->element.css_path();
        if (!path) return fail(std::move(path.error()));
        auto chain = shadow_root::fragment_child_path(found->element);
        if (!chain) return fail(std::move(chain.error()));
        if (chain->empty()) continue;  // the fragment's wrapper: no element of the root
        auto counts = shadow_root::fragment_child_counts(found->element);
        if (!counts) return fail(std::move(counts.error()));
        // Resolved by position from the root, not by the CSS path, which neither anchors at the
        // root's children nor survives ids with CSS-special characters.
        auto node = element_at_child_path(*chain, *counts);
        // An empty optional means that no element of that name is at the position, an error that
        // the call failed or the tree has another shape. Either one ends the whole search, so
        // callers do not get a partial list.
        if (!node || !*node) {
            const std::string reason =
                node ? QuorvaleError::ElementNotFound(*path).message() : node.error().message();
            return fail(QuorvaleError::ElementNotFound(settings::shadow_root_xpath_css_path_unresolved_message(*path, reason)));
        }
        out.push_back(element_of(std::move(**node)));
    }
    return out;
}

// ---- frames

Result<std::optional<ShadowRoot>> Frame::shadow_root() const { return owner().shadow_root(); }

}  // namespace quorvale
