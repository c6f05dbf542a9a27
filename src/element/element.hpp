#pragma once
// The handle to one DOM element: the DevTools element together with every shared handle of its
// page that an element operation needs, the default script time-out and the query path.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "error.hpp"
#include "locator/locator.hpp"
#include "page/page.hpp"
#include "page/runner.hpp"
#include "platform/cdp/dom.hpp"
#include "platform/runtime/runtime.hpp"

namespace quorvale {

class Element {
public:
    std::shared_ptr<platform::runtime::Runtime> runtime;
    platform::cdp::PageHandle cdp_page;
    std::shared_ptr<BrowserState> browser;
    std::optional<UploadTracker> upload_tracker;
    platform::cdp::ElementHandle cdp_element;
    std::uint64_t js_timeout_ms = 30000;
    std::shared_ptr<ConfigCell> element_config;
    std::shared_ptr<FrameCache> frame_cache;
    std::shared_ptr<FrameConfigCache> frame_config_cache;
    std::optional<std::vector<Locator>> query_path;

    // Derivations; none sends anything to the browser except page_wrapper.
    static Element from_resolved_inner(const Element& source, platform::cdp::ElementHandle handle);
    Element with_query_path(std::optional<std::vector<Locator>> path) &&;
    std::optional<std::vector<Locator>> query_path_with(const Locator& locator) const;
    Element with_config_handles(std::shared_ptr<ConfigCell> config, std::shared_ptr<FrameCache> cache,
                                std::shared_ptr<FrameConfigCache> config_cache) &&;
    // A new page over the element's runtime and connection (Normal load mode).
    Page page_wrapper() const;

    // Scripts: `this` is the element; a text naming a readable file runs that file.
    Result<boost::json::value> run_js_with_options(std::string_view script, const boost::json::array& args,
                                                   bool expression, std::optional<std::uint64_t> timeout_ms) const;
    Result<boost::json::value> run_js(std::string_view script) const;
    platform::runtime::Task<Result<platform::cdp::CallResult>> call_js_fn_with_timeout(
        std::string function_declaration, std::optional<std::uint64_t> timeout_ms) const;

    // Reading.
    Result<std::optional<std::string>> text() const;
    Result<std::optional<std::string>> html() const;
    Result<std::optional<std::string>> inner_html() const;
    Result<std::optional<boost::json::value>> property(std::string_view name) const;
    Result<std::optional<std::string>> attr(std::string_view name) const;
    Result<std::string> tag() const;

    // States.
    Result<bool> is_covered() const;
    Result<bool> is_enabled() const;
    Result<bool> is_displayed() const;
    Result<bool> is_in_viewport() const;
    Result<bool> is_alive() const;

private:
    Result<bool> state_script(std::string_view script, std::string_view label) const;
};

namespace element {

// PageOperation "element operation {label} failed: {error}".
QuorvaleError element_operation_error(std::string_view operation, const platform::cdp::Error& error);
QuorvaleError element_operation_error(std::string_view operation, std::string_view error);

// One element-level request under the command time-out.
template <class T>
platform::runtime::Task<Result<T>> run_element_future_with_cdp_timeout(platform::runtime::Task<platform::cdp::Result<T>> op,
                                                                        std::string operation) {
    return page::run_with_cdp_timeout<T>(std::move(op), std::move(operation),
                                         [](std::string_view label, const platform::cdp::Error& e) {
                                             return element_operation_error(label, e);
                                         });
}

// The same for a page-level request an element operation makes (the mouse move).
template <class T>
platform::runtime::Task<Result<T>> run_element_page_future_with_cdp_timeout(
    platform::runtime::Task<platform::cdp::Result<T>> op, std::string operation) {
    return run_element_future_with_cdp_timeout<T>(std::move(op), std::move(operation));
}

// The state scripts, in body form.
inline constexpr std::string_view kCoveredScript =
    "const rect = this.getBoundingClientRect(); if (!rect.width || !rect.height) { return false; } "
    "const x = Math.min(Math.max(rect.left + rect.width / 2, 0), window.innerWidth - 1); "
    "const y = Math.min(Math.max(rect.top + rect.height / 2, 0), window.innerHeight - 1); "
    "const root = this.getRootNode(); "
    "const top = root.elementFromPoint ? root.elementFromPoint(x, y) : document.elementFromPoint(x, y); "
    "return !!top && top !== this && !this.contains(top);";
inline constexpr std::string_view kEnabledScript = "return !this.disabled;";
inline constexpr std::string_view kDisplayedScript =
    "const style = window.getComputedStyle(this); "
    "return !(style.visibility === 'hidden' || style.display === 'none' || this.hidden);";
inline constexpr std::string_view kInViewportScript =
    "const rect = this.getBoundingClientRect(); if (!rect.width || !rect.height) { return false; } "
    "const x = rect.left + rect.width / 2; const y = rect.top + rect.height / 2; "
    "return x >= 0 && y >= 0 && x <= window.innerWidth && y <= window.innerHeight;";
inline constexpr std::string_view kAliveScript = "return !!this.isConnected;";

}  // namespace element
}  // namespace quorvale
