// The Page class: navigation, dialogs, tabs, activation, window, content, look-ups and close.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "binding/table.hpp"
#include "browser/browser.hpp"
#include "element/element.hpp"
#include "intercept/intercept.hpp"
#include "page/frame.hpp"
#include "page/page.hpp"
#include "page/shortcuts.hpp"
#include "session/document.hpp"

namespace quorvale::binding {

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// No history is that long: anything past the signed range is simply out of reach.
std::int64_t history_steps(std::uint64_t steps) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(steps, INT64_MAX));
}

constexpr auto page_table = blocking_methods<Page>(
    "Page",
    method("goto", params(arg<Text>("url")),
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
    method("scroll_to_top", [](const Page& p) { return p.scroll_to_top(); }),
    method("scroll_to_bottom", [](const Page& p) { return p.scroll_to_bottom(); }),
    method("scroll_to_location", params(arg<Float>("x"), arg<Float>("y")),
           [](const Page& p, double x, double y) { return p.scroll_to_location(x, y); }),
    method("scroll_up", params(arg<Float>("pixels")), [](const Page& p, double pixels) { return p.scroll_up(pixels); }),
    method("scroll_down", params(arg<Float>("pixels")),
           [](const Page& p, double pixels) { return p.scroll_down(pixels); }),
    method("scroll_left", params(arg<Float>("pixels")),
           [](const Page& p, double pixels) { return p.scroll_left(pixels); }),
    method("scroll_right", params(arg<Float>("pixels")),
           [](const Page& p, double pixels) { return p.scroll_right(pixels); }),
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
    method("cookie_header", [](const Page& p) { return p.cookie_header(); }),
    method("set_cookie",
           params(arg<Text>("name"), arg<Text>("value"), arg<Text>("url", None), arg<Text>("domain", None),
                  arg<Text>("path", None)),
           [](const Page& p, const std::string& name, const std::string& value, const std::optional<std::string>& url,
              const std::optional<std::string>& domain, const std::optional<std::string>& path) {
               return p.set_cookie(name, value, view(url), view(domain), view(path));
           }),
    method("remove_cookie",
           params(arg<Text>("name"), arg<Text>("url", None), arg<Text>("domain", None), arg<Text>("path", None)),
           [](const Page& p, const std::string& name, const std::optional<std::string>& url,
              const std::optional<std::string>& domain, const std::optional<std::string>& path) {
               return p.remove_cookie(name, view(url), view(domain), view(path));
           }),
    method("clear_cookies", [](const Page& p) { return p.clear_cookies(); }),
    method("set_session_storage", params(arg<Text>("item"), arg<Opt<Text>>("value")),
           [](const Page& p, const std::string& item, const std::optional<std::string>& value) {
               return p.set_session_storage(item, view(value));
           }),
    method("set_local_storage", params(arg<Text>("item"), arg<Opt<Text>>("value")),
           [](const Page& p, const std::string& item, const std::optional<std::string>& value) {
               return p.set_local_storage(item, view(value));
           }),
    method("download", params(arg<Text>("url")), [](const Page& p, const std::string& url) { return p.download(url); })
        .doc("Downloads url without the browser, with the page's user agent and the browser's cookies for url, "
             "into the page's download directory; returns the saved file's path."),
    method("download_to", params(arg<Text>("url"), arg<Path>("path")),
           [](const Page& p, const std::string& url, const std::string& path) {
               return p.download_to(url, std::filesystem::path(path));
           })
        .doc("Downloads url like download(), into the file path (not a directory), replacing it; "
             "returns the saved file's path."),
    method("active_element", [](const Page& p) { return p.active_element(); }),
    method("remove_element", params(arg<Text>("locator")),
           [](const Page& p, const std::string& locator) { return p.remove_element(PageElementTarget(locator)); }),
    method("set_upload_files", params(arg<TextList>("files")),
           [](const Page& p, std::vector<std::string> files) {
               return p.upload_tracker().set_files(UploadFilesInput(std::move(files)));
           }),
    method("click_to_upload",
           params(arg<Text>("locator"), arg<TextList>("files"), arg<U64>("timeout_ms", None), arg<Switch>("by_js", false)),
           [](const Page& p, const std::string& locator, const std::vector<std::string>& files,
              std::optional<std::uint64_t> timeout_ms, bool by_js) {
               return p.click_to_upload(locator, files, timeout_ms, by_js);
           }),
    method("click_for_new_page",
           params(arg<Text>("locator"), arg<U64>("timeout_ms", None), arg<Switch>("by_js", false)),
           [](const Page& p, const std::string& locator, std::optional<std::uint64_t> timeout_ms, bool by_js) {
               return p.click_for_new_tab(locator, timeout_ms, by_js);
           }),
    method("zoom_factor", [](const Page& p) { return p.zoom_factor(); }),
    method("set_zoom_factor", params(arg<Float>("factor")),
           [](const Page& p, double factor) { return p.set_zoom_factor(factor); }),
    method("reset_zoom_factor", [](const Page& p) { return p.reset_zoom_factor(); }),
    method("clipboard_read_text", [](const Page& p) { return p.clipboard_read_text(); }),
    method("clipboard_write_text", params(arg<Text>("text")),
           [](const Page& p, const std::string& text) { return p.clipboard_write_text(text); }),
    method("url", [](const Page& p) { return p.url(); }),
    method("title", [](const Page& p) { return p.title(); }),
    method("html", [](const Page& p) { return p.html(); }),
    method("wait_for", params(arg<Text>("locator"), arg<U64>("timeout_ms", 10000)),
           [](const Page& p, const std::string& locator, std::uint64_t timeout_ms) {
               return p.wait_for(locator, timeout_ms);
           }),
    method("screenshot", params(arg<Switch>("full_page", false)),
           [](const Page& p, bool full_page) -> Result<ByteString> {
               auto png = p.screenshot_bytes(full_page, std::nullopt, std::nullopt);
               if (!png) return fail(std::move(png.error()));
               return ByteString{std::move(*png)};
           }),
    method("save_screenshot", params(arg<Path>("path"), arg<Switch>("full_page", false)),
           [](const Page& p, const std::string& path, bool full_page) {
               return p.save_screenshot(std::filesystem::path(path), full_page);
           }),
    // A new listener on every call, each with its own packets.
    method("listen", [](const Page& p) { return p.listener(); }),
    // Every object shares the page's one interceptor.
    method("intercept", [](const Page& p) { return p.interceptor(); }),
    // The core consumes a handle; a copy keeps this object a valid handle.
    method("close", [](const Page& p) { return Page(p).close(); }),
    method("frame", params(arg<Text>("locator"), arg<U64>("timeout_ms", None)),
           [](const Page& p, const std::string& locator, std::optional<std::uint64_t> timeout_ms) {
               return timeout_ms ? p.frame_with_timeout(locator, *timeout_ms) : p.frame(locator);
           }),
    method("find", params(arg<Text>("locator")), [](const Page& p, const std::string& locator) { return p.find(locator); }),
    method("find_all", params(arg<Text>("locator")),
           [](const Page& p, const std::string& locator) { return p.find_all(locator); }),
    method("snapshot", [](const Page& p) { return p.snapshot(); }),
    method("click", params(arg<Text>("locator"), arg<U64>("timeout_ms", None)),
           [](const Page& p, const std::string& locator, std::optional<std::uint64_t> timeout_ms) -> Result<void> {
               if (!timeout_ms) {
                   auto implicit = p.implicit_wait_timeout_ms();
                   if (!implicit) return fail(std::move(implicit.error()));
                   timeout_ms = *implicit;
               }
               return p.click_with_timeout(locator, *timeout_ms);
           }),
    method("input", params(arg<Text>("locator"), arg<Text>("text"), arg<U64>("timeout_ms", None)),
           [](const Page& p, const std::string& locator, const std::string& text,
              std::optional<std::uint64_t> timeout_ms) {
               return timeout_ms ? p.fill_with_timeout(locator, text, *timeout_ms) : p.fill(locator, text);
           }),
    method("text", params(arg<Text>("locator")), [](const Page& p, const std::string& locator) { return p.text(locator); }),
    method("attr", params(arg<Text>("locator"), arg<Text>("name")),
           [](const Page& p, const std::string& locator, const std::string& name) { return p.attr(locator, name); }));

}  // namespace

int register_page(PyObject* module) { return register_class<Page>(module, "Page", method_defs<page_table>(), nullptr); }

}  // namespace quorvale::binding
