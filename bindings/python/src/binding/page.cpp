// The Page class: navigation, dialogs, tabs, activation, window, content, look-ups and close.
#include <algorithm>
#include <cstdint>

#include "binding/table.hpp"
#include "browser/browser.hpp"
#include "element/element.hpp"
#include "intercept/intercept.hpp"
#include "page/page.hpp"
#include "session/document.hpp"

namespace quorvale::binding {

namespace {

// No history is that long: anything past the signed range is simply out of reach.
std::int64_t history_steps(std::uint64_t steps) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(steps, INT64_MAX));
}

constexpr auto page_table = methods<Page>(
    "Page",
    method("goto", params(arg<Text>("url")), unlocked,
           [](const Page& p, const std::string& url) { return p.goto_(url); }),
    method("refresh", params(arg<Switch>("ignore_cache", false)),
           [](const Page& p, bool ignore_cache) { return p.refresh(ignore_cache); }),
    method("back", params(arg<U64>("steps", 1)),
           [](const Page& p, std::uint64_t steps) { return p.back(history_steps(steps)); }),
    method("forward", params(arg<U64>("steps", 1)),
           [](const Page& p, std::uint64_t steps) { return p.forward(history_steps(steps)); }),
    method("ready_state", [](const Page& p) { return p.ready_state(); }),
    method("is_loading", [](const Page& p) { return p.is_loading(); }),
    method("wait_for_doc_loaded", params(arg<U64>("timeout_ms", 10000)),
           [](const Page& p, std::uint64_t timeout_ms) { return p.wait_for_doc_loaded(timeout_ms); }),
    method("has_alert", [](const Page& p) { return p.has_alert(); }),
    method("alert_text", [](const Page& p) { return p.alert_text(); }),
    method("handle_alert",
           params(arg<Switch>("accept"), arg<Text>("prompt_text", None), arg<U64>("timeout_ms", 10000)),
           [](const Page& p, bool accept, std::optional<std::string> prompt, std::uint64_t timeout_ms) {
               return p.handle_alert(accept, std::move(prompt), timeout_ms);
           }),
    method("tabs_count", [](const Page& p) { return p.tabs_count(); }),
    method("tab_ids", [](const Page& p) { return p.tab_ids(); }),
    method("new_page",
           params(arg<Text>("url", None), arg<Switch>("new_window", false), arg<Switch>("background", false),
                  arg<Switch>("new_context", false)),
           [](const Page& p, std::optional<std::string> url, bool new_window, bool background, bool new_context) {
               return p.new_tab(std::move(url), new_window, background, new_context);
           }),
    method("activate_tab", params(arg<Text>("target")),
           [](const Page& p, const std::string& target) -> Result<void> {
               auto browser = p.browser_backed_ref("activate_tab");
               if (!browser) return fail(std::move(browser.error()));
               return Browser::from_state(*browser).activate_tab(target);
           }),
    method("close_tab", params(arg<Text>("target"), arg<Switch>("others", false)),
           [](const Page& p, const std::string& target, bool others) -> Result<std::size_t> {
               auto browser = p.browser_backed_ref("close_tabs");
               if (!browser) return fail(std::move(browser.error()));
               return Browser::from_state(*browser).close_tabs(target, others);
           }),
    method("activate", [](const Page& p) { return p.activate(); }),
    method("window_id", [](const Page& p) { return p.window_id(); }),
    method("url", [](const Page& p) { return p.url(); }),
    method("title", [](const Page& p) { return p.title(); }),
    method("html", [](const Page& p) { return p.html(); }),
    method("wait_for", params(arg<Text>("locator"), arg<U64>("timeout_ms", 10000)),
           [](const Page& p, const std::string& locator, std::uint64_t timeout_ms) {
               return p.wait_for(locator, timeout_ms);
           }),
    // Every object shares the page's one interceptor.
    method("intercept", [](const Page& p) { return p.interceptor(); }),
    // The core consumes a handle; a copy keeps this object a valid handle.
    method("close", [](const Page& p) { return Page(p).close(); }),
    method("find", params(arg<Text>("locator")), [](const Page& p, const std::string& locator) { return p.find(locator); }),
    method("find_all", params(arg<Text>("locator")),
           [](const Page& p, const std::string& locator) { return p.find_all(locator); }),
    method("snapshot", [](const Page& p) { return p.snapshot(); }));

}  // namespace

int register_page(PyObject* module) { return register_class<Page>(module, "Page", method_defs<page_table>(), nullptr); }

}  // namespace quorvale::binding
