#pragma once
// The fixed scripts and parameter builders of the page operations (zoom, storage, clipboard,
// scrolling, focused element, cookies, download seeding, screenshots). Pure: nothing here
// talks to the browser.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "platform/cdp/page_ops.hpp"
#include "session/types.hpp"

namespace quorvale::page {

inline constexpr std::string_view kZoomManagedAttribute = "data-quorvale-zoom-managed";
inline constexpr std::string_view kZoomOriginalAttribute = "data-quorvale-zoom-original";

// A factor that is not a positive finite number is refused as the caller's input.
Result<void> check_zoom_factor(double factor);
// A number written into a script must be finite: invalid input naming it otherwise.
Result<void> check_finite(std::string_view name, double value);

// Expressions, run in the expression wrapper.
std::string zoom_factor_script();
std::string set_zoom_factor_script(double factor);
std::string reset_zoom_factor_script();
inline constexpr std::string_view kClipboardCheckScript = "Boolean(window.isSecureContext && navigator.clipboard)";
inline constexpr std::string_view kClipboardReadScript = "navigator.clipboard.readText()";
Result<std::string> clipboard_write_script(std::string_view text);

// Plain scripts, each ending in true.
Result<std::string> storage_script(bool local, std::string_view key, std::optional<std::string_view> value);
// Numbers go into the text only when finite; otherwise invalid input naming them.
// Every scroll is instant, whatever the page's scroll-behavior, and the script answers once the
// position holds (see scroll_holding_script).
Result<std::string> scroll_vertical_script(double pixels);
Result<std::string> scroll_horizontal_script(double pixels);
Result<std::string> scroll_to_script(double x, double y);
std::string scroll_to_top_script();
std::string scroll_to_bottom_script();
// The move (an expression on `se`, the document's scrolling element), then a watch over frames:
// a scroll still under way (a key's, a link's smooth one) goes on from where the move put the
// document. It is let end; a move to a place (`absolute`) is then made again, unless the page
// changed its height meanwhile (content loaded for the scroll is loaded once). A hidden page,
// or one without requestAnimationFrame, gets no watch: the script answers once moved.
std::string scroll_holding_script(std::string_view move, bool absolute);
Result<std::string> active_element_script(std::string_view marker);
Result<std::string> clear_page_markers_script(const std::vector<std::string>& markers);

// Cookie parameters: every text trimmed; an optional one that is blank is left unset.
platform::cdp::CookieParam cookie_param(std::string_view name, std::string_view value,
                                        std::optional<std::string_view> url, std::optional<std::string_view> domain,
                                        std::optional<std::string_view> path);
platform::cdp::DeleteCookiesParam delete_cookie_param(std::string_view name, std::optional<std::string_view> url,
                                                      std::optional<std::string_view> domain,
                                                      std::optional<std::string_view> path);
// The cookies of that name which a deletion by url or domain must also reach: the browser's
// deletion matches a cookie's domain text exactly, so it keeps the domain cookie ".example.com"
// for the url http://www.example.com/ and for the domain "example.com"; and without a partition
// key it keeps every partitioned cookie. Each comes back as an exact deletion (its own domain,
// path and partition key).
std::vector<platform::cdp::DeleteCookiesParam> domain_cookie_deletions(
    const std::vector<platform::cdp::BrowserCookie>& cookies, const platform::cdp::DeleteCookiesParam& param);
// "n=v" pairs joined by "; " as the browser sends them: longest path first, a nameless
// cookie as its value alone; none for no cookie.
std::optional<std::string> cookie_header_of(const std::vector<platform::cdp::BrowserCookie>& cookies);

// The browser's cookies as session cookie parameters that keep each cookie's scope: a domain
// cookie (".host") under its Domain, a host-only one under its host's URL, both with their path
// and Secure flag. A cookie whose scope does not make a URL is left out.
std::vector<session::SessionCookieParam> download_cookie_params(
    const std::vector<platform::cdp::BrowserCookie>& cookies);

// PNG capture of the viewport, the whole page (corners ignored) or the rectangle between two
// corners; one corner alone, or corners not in order, are refused.
Result<platform::cdp::ScreenshotParams> screenshot_params(bool full_page,
                                                          std::optional<std::pair<double, double>> left_top,
                                                          std::optional<std::pair<double, double>> right_bottom);

}  // namespace quorvale::page
