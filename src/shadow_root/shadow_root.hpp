#pragma once
// The handle to an element's shadow root (open, closed or user-agent) and the look-ups inside it.
//
// A root keeps the remote object it runs its scripts on and the backend node id its queries
// start from; everything else is shared with its host element. CSS queries run in the browser on
// the root's node; XPath queries run offline on the root's markup, and each element found there
// is carried back into the live root by its chain of element-child positions.
//
// Look-ups run on the root's remote object and come back as the elements themselves (the host
// too): nothing is written into the page and nothing is searched page-wide. The root's commands
// go to the session of the root's node (a frame's that runs in another process has its own);
// its elements act through the page.
//
// Shadow markers remain for the node-id entry (resolve_node_ids): "quorvale-shadow-{n}-{i}" is
// added as one word to the nodes' `data-quorvale-marker` list (other threads' resolutions and
// look-ups below an element may mark the same node meanwhile), found with the session's search
// and taken away again on every path. The batch numbers come from a process-wide counter of their
// own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "element/element.hpp"
#include "error.hpp"
#include "target/runner.hpp"
#include "platform/cdp/dom.hpp"
#include "platform/runtime/runtime.hpp"
#include "document/document.hpp"
#include "settings.hpp"

namespace quorvale {

class ShadowRoot {
public:
    std::shared_ptr<platform::runtime::Runtime> runtime;
    platform::cdp::PageHandle cdp_page;  // the page's (input, elements); the root's own is root_object.page
    std::string object_id;  // the root's remote object, `this` of its scripts
    std::shared_ptr<ConfigCell> element_config;
    std::shared_ptr<FrameCache> frame_cache;
    std::shared_ptr<FrameConfigCache> frame_config_cache;
    std::int64_t backend_node_id = 0;
    std::uint64_t js_timeout_ms = 30000;
    // Owns the remote object of object_id: released when the last copy of the root goes.
    platform::cdp::ElementHandle root_object;

    // The root of `host` whose remote object and backend node id were just resolved.
    static ShadowRoot of_host(const Element& host, platform::cdp::ElementHandle root_object,
                              std::int64_t backend_node_id);

    // Scripts: `this` is the root; results come back by value and a thrown exception is a
    // JavaScript failure. No script-file rule.
    Result<boost::json::value> run_js_with_options(std::string_view script, const boost::json::array& args,
                                                   bool expression, std::optional<std::uint64_t> timeout_ms) const;
    // No time-out: no limit.
    platform::runtime::Task<Result<boost::json::value>> call_js_fn_with_timeout(
        std::string function_declaration, std::optional<std::uint64_t> timeout_ms) const;

    // The root's innerHTML, and that text between "<shadow_root>" and "</shadow_root>".
    Result<std::string> inner_html() const;
    Result<std::string> html() const;
    // The markup as an offline fragment whose base URL is the root's base URI (the page's).
    Result<session::DocumentElement> snapshot_root() const;
    // The host element (no query path: it cannot be found again once detached).
    Result<Element> host() const;

    // Look-ups inside the root; the elements carry no query path.
    Result<Element> find(std::string_view locator) const;
    Result<std::vector<Element>> find_all(std::string_view locator) const;
    // The root's node id in the session's current document, asked for anew.
    Result<std::int64_t> current_node_id() const;
    // The first match's node id; no match is ElementNotFound with the selector as detail.
    Result<std::int64_t> query_selector(std::string_view selector) const;
    Result<std::vector<Element>> query_selector_all(std::string_view selector) const;
    // One element per node id, in order, through one batch of shadow markers.
    Result<std::vector<Element>> resolve_node_ids(const std::vector<std::int64_t>& node_ids) const;
    // Elements only, in the order of the results; "//a" runs as ".//a" below the root.
    Result<std::vector<Element>> find_all_by_xpath(std::string_view xpath) const;

private:
    Element element_of(platform::cdp::ElementHandle handle) const;
    Result<std::optional<std::string>> base_uri() const;
    // The live element at the chain of element-child positions below the root; none when the
    // live root has no element of that name there.
    Result<std::optional<platform::cdp::ElementHandle>> element_at_child_path(
        const std::vector<std::pair<std::size_t, std::string>>& chain, const std::vector<std::size_t>& counts) const;
};

namespace shadow_root {

// Batch numbers of the shadow markers; process-wide, first value 1.
extern std::atomic<std::uint64_t> NEXT_MARKER_BATCH;
std::uint64_t next_marker_batch();
// The attribute-equals selector of a marker: [data-quorvale-marker="{marker}"].
std::string marker_selector(std::string_view marker);

// As element::nth_element_from_start.
Result<Element> nth_element_from_start(std::vector<Element> elements, std::size_t index, std::string_view not_found);

// A failed selector command: a time-out unchanged, anything else ElementNotFound
// "ShadowRoot operation selector lookup failed: {error}".
QuorvaleError shadow_root_selector_error(QuorvaleError error);

// The positions among element children, and the tag names, from the fragment's wrapper down to
// the element (outermost first); empty for the wrapper itself.
Result<std::vector<std::pair<std::size_t, std::string>>> fragment_child_path(const session::DocumentElement& element);
// Along the same way, how many element children each parent has. The live root must have as
// many at every step for the positions to name the elements the query matched: markup a script
// built (a <div> inside a <p>) can parse back to another tree.
Result<std::vector<std::size_t>> fragment_child_counts(const session::DocumentElement& element);

// One page-wide search for a marked node under the command time-out; a failed search is
// ElementNotFound "ShadowRoot operation {label} failed: {error}", unless the connection or the
// session ended.
template <class T>
platform::runtime::Task<Result<T>> run_shadow_root_lookup_future_with_cdp_timeout(
    platform::runtime::Task<platform::cdp::Result<T>> op, std::string operation) {
    return page::run_with_cdp_timeout<T>(std::move(op), std::move(operation),
                                         [](std::string_view label, const platform::cdp::Error& e) {
                                             if (e.ended()) return page::page_operation_error(label, e);
                                             return QuorvaleError::ElementNotFound(
                                                 settings::shadow_root_operation_failed_message(label, e.display()));
                                         });
}

}  // namespace shadow_root
}  // namespace quorvale
