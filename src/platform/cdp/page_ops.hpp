#pragma once
// Page operations of the client that take more than one command: screenshots (viewport, clip,
// full page) and the page's cookies.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/cdp/browser.hpp"

namespace quorvale::platform::cdp {

// Page.Viewport: a rectangle in CSS pixels and its scale.
struct Viewport {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double scale = 1;
};

// Page.captureScreenshot's fields (unset ones are not sent) plus the full-page switch.
struct ScreenshotParams {
    std::optional<std::string> format;
    std::optional<std::int64_t> quality;
    std::optional<Viewport> clip;
    std::optional<bool> from_surface;
    std::optional<bool> capture_beyond_viewport;
    std::optional<bool> optimize_for_speed;
    bool full_page = false;
};

// Brings the target to the front and captures it; the image bytes. A full-page capture draws
// the whole document as the page's own viewport lays it out, scrolled to its top, in CSS
// pixels; it and a clip beyond the viewport put the page back as it was (scroll position,
// scroll bars) on every way out (an abandoned capture fires that without waiting for it).
Task<Result<std::string>> capture_screenshot(PageHandle page, ScreenshotParams params);
// The same capture, then the bytes written to `path` (created or truncated; directories are
// not created). The bytes are returned as well.
Task<Result<std::string>> save_screenshot(PageHandle page, ScreenshotParams params, std::filesystem::path path);
// The page's captures take this one at a time, a capture beyond the viewport until the page is
// back as it was; a scroll takes it too, so that no capture's scrolling undoes it.
std::shared_ptr<runtime::AsyncMutex> capture_turns(const PageHandle& page);

// Network.CookieParam fields the system sets.
struct CookieParam {
    std::string name;
    std::string value;
    std::optional<std::string> url;
    std::optional<std::string> domain;
    std::optional<std::string> path;
};

// Network.deleteCookies fields.
struct DeleteCookiesParam {
    std::string name;
    std::optional<std::string> url;
    std::optional<std::string> domain;
    std::optional<std::string> path;
    // Without it the browser deletes unpartitioned cookies only.
    std::optional<boost::json::value> partition_key;
};

// One cookie as the browser reports it.
struct BrowserCookie {
    std::string name;
    std::string value;
    std::string domain;  // a leading "." marks a domain cookie; otherwise host-only
    std::string path;
    bool secure = false;
    bool http_only = false;
    std::optional<std::string> same_site;
    bool partitioned = false;  // kept for one top-level site only (it has a partitionKey)
    boost::json::value partition_key = nullptr;  // as the browser reports it; null when not partitioned
};

// Network.setCookies with this one cookie.
Task<Result<void>> set_cookie(PageHandle page, CookieParam cookie);
Task<Result<void>> delete_cookies(PageHandle page, DeleteCookiesParam params);
// Network.getCookies, for `urls` when given (what the browser would send to them), else for
// the page's frames; in the browser's order.
Task<Result<std::vector<BrowserCookie>>> get_cookies(PageHandle page, std::vector<std::string> urls);
// Network.getAllCookies: every cookie of the page's browser context, whatever its scope.
Task<Result<std::vector<BrowserCookie>>> get_all_cookies(PageHandle page);

}  // namespace quorvale::platform::cdp
