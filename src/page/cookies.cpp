// The browser's cookies seen from a page, and downloads through an HTTP session that carries
// the page's user agent and the browser's cookies for the download URL.
#include "page/operations.hpp"
#include "page/page.hpp"
#include "target/runner.hpp"
#include "page/scripts.hpp"
#include "platform/url/url.hpp"
#include "session/session.hpp"

namespace quorvale {

namespace cdp = platform::cdp;

namespace {

// A call's steps share one command time-out, fixed when it starts: a browser slow to answer
// would otherwise cost each step a whole one.
platform::runtime::Deadline call_deadline() { return platform::runtime::Deadline::after(settings::cdp_timeout_duration()); }

template <class T>
Result<T> run_cookie_step(const Page& page, platform::runtime::Task<cdp::Result<T>> op, const char* label,
                          const platform::runtime::Deadline& deadline) {
    return page::block_on(*page.runtime(), page::run_page_future_with_cdp_timeout<T>(std::move(op), label, deadline),
                          label);
}

// The browser refuses a cookie set or delete without url and domain; the page's own URL is
// the natural scope then, when it is a web address.
Result<std::optional<std::string>> fill_url(const Page& page, const std::optional<std::string>& url,
                                            const std::optional<std::string>& domain,
                                            const platform::runtime::Deadline& deadline) {
    if (url || domain) return url;
    auto current = page.url_until(deadline);
    if (!current) return fail(std::move(current.error()));
    if (page::is_web_target(*current)) return std::optional<std::string>(std::move(*current));
    return std::optional<std::string>{};
}

}  // namespace

Result<void> Page::set_cookie(std::string_view name, std::string_view value, std::optional<std::string_view> url,
                              std::optional<std::string_view> domain, std::optional<std::string_view> path) const {
    const auto deadline = call_deadline();
    auto param = page::cookie_param(name, value, url, domain, path);
    auto filled = fill_url(*this, param.url, param.domain, deadline);
    if (!filled) return fail(std::move(filled.error()));
    param.url = std::move(*filled);
    return run_cookie_step<void>(*this, cdp::set_cookie(cdp_page_, std::move(param)), "set cookie", deadline);
}

Result<void> Page::remove_cookie(std::string_view name, std::optional<std::string_view> url,
                                 std::optional<std::string_view> domain, std::optional<std::string_view> path) const {
    const auto deadline = call_deadline();
    auto param = page::delete_cookie_param(name, url, domain, path);
    auto filled = fill_url(*this, param.url, param.domain, deadline);
    if (!filled) return fail(std::move(filled.error()));
    param.url = std::move(*filled);
    auto done = run_cookie_step<void>(*this, cdp::delete_cookies(cdp_page_, param), "delete cookie", deadline);
    if (!done) return done;
    auto cookies = run_cookie_step<std::vector<cdp::BrowserCookie>>(*this, cdp::get_all_cookies(cdp_page_),
                                                                   "delete cookie", deadline);
    if (!cookies) return fail(std::move(cookies.error()));
    for (auto& extra : page::domain_cookie_deletions(*cookies, param)) {
        done = run_cookie_step<void>(*this, cdp::delete_cookies(cdp_page_, std::move(extra)), "delete cookie",
                                     deadline);
        if (!done) return done;
    }
    return {};
}

Result<void> Page::clear_cookies() const {
    auto done = page::block_on(
        *runtime_, page::execute_page_command_async(cdp_page_, "Page::clear_cookies()", "Network.clearBrowserCookies"),
        "Page::clear_cookies()");
    if (!done) return fail(std::move(done.error()));
    return {};
}

Result<std::optional<std::string>> Page::cookie_header() const {
    const auto deadline = call_deadline();
    auto current = url_until(deadline);
    if (!current) return fail(std::move(current.error()));
    // only the page's own URL: cookies of sub-frame origins are not the page's
    std::vector<std::string> urls;
    if (page::is_web_target(*current)) urls.push_back(std::move(*current));
    auto cookies = run_cookie_step<std::vector<cdp::BrowserCookie>>(
        *this, cdp::get_cookies(cdp_page_, std::move(urls)), "read cookies", deadline);
    if (!cookies) return fail(std::move(cookies.error()));
    return page::cookie_header_of(*cookies);
}

Result<std::optional<std::string>> Page::download_path() const {
    if (!browser_) return std::optional<std::string>{};
    return browser_->page_download_path(target_id());
}

Result<session::Session> Page::build_download_session(std::optional<std::string_view> scope,
                                                      std::string_view download_url) const {
    auto agent = user_agent();
    if (!agent) return fail(std::move(agent.error()));
    session::SessionOptions options;
    options.user_agent = std::move(*agent);
    auto dir = download_path();
    if (!dir) return fail(std::move(dir.error()));
    if (*dir) options.download_path = **dir;
    if (scope && page::is_web_target(*scope)) {
        // Every cookie of the page's browser context, each under its own domain, path and
        // Secure flag, so that the session's jar decides for every hop as the browser would:
        // a redirect to another path or host takes that one's cookies along. Never one fixed
        // Cookie header.
        auto target = platform::url::parse(download_url);
        if (target && (target->scheme() == "http" || target->scheme() == "https")) {
            auto cookies = run_cookie_step<std::vector<cdp::BrowserCookie>>(*this, cdp::get_all_cookies(cdp_page_),
                                                                           "read cookies", call_deadline());
            if (!cookies) return fail(std::move(cookies.error()));
            options.cookies = page::download_cookie_params(*cookies);
        }
    }
    return session::Session::create(std::move(options));
}

Result<std::string> Page::download_with_cookie_scope(std::string_view address,
                                                     std::optional<std::string_view> scope) const {
    auto s = build_download_session(scope, address);
    if (!s) return fail(std::move(s.error()));
    return s->download_request(address, {}, std::nullopt);
}

Result<std::string> Page::download(std::string_view address) const {
    auto current = url();
    if (!current) return fail(std::move(current.error()));
    return download_with_cookie_scope(address, *current);
}

Result<std::string> Page::download_to(std::string_view address, const std::filesystem::path& path) const {
    auto current = url();
    if (!current) return fail(std::move(current.error()));
    auto s = build_download_session(*current, address);
    if (!s) return fail(std::move(s.error()));
    return s->download_to(address, path);
}

}  // namespace quorvale
