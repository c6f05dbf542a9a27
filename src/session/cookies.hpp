#pragma once
// The session's cookie jar, the cookie parameters given at construction, and the file-name and
// download-path helpers of the session.

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/http/client.hpp"
#include "platform/http/cookie_store.hpp"
#include "platform/url/url.hpp"
#include "session/types.hpp"

namespace quorvale::session {

// An RFC 6265 store (no public-suffix list) behind a reader-writer lock; the session state and
// its HTTP client share it.
class SessionCookieJar final : public platform::http::CookieProvider {
public:
    // Stores one Set-Cookie text as if a response from url had set it; refusals are dropped.
    void add_cookie_str(std::string_view text, const platform::url::Url& url);
    // The Cookie header value for url, or none.
    std::optional<std::string> cookie_header(const platform::url::Url& url) const;

    void set_cookies(const std::vector<std::string>& values, const platform::url::Url& url) override;
    std::optional<std::string> cookies(const platform::url::Url& url) override { return cookie_header(url); }

    // Every unexpired cookie, for tests and inspection.
    std::vector<platform::http::Cookie> all() const;

private:
    mutable std::shared_mutex mutex_;
    platform::http::CookieStore store_;
};

namespace cookies {

Result<platform::url::Url> cookie_scope_url_from_param(const SessionCookieParam& param);
std::string cookie_param_to_set_cookie(const SessionCookieParam& param);
Result<void> initialize_session_cookies(SessionCookieJar& jar, const std::vector<SessionCookieParam>& params);

// Name for a downloaded file: Content-Disposition, else the final URL, else the sent URL,
// else "download". Never empty, never "." or "..", never begins with ".", holds no "/" or "\",
// never longer than 255 bytes.
std::string suggested_session_download_filename(const std::optional<std::string>& content_disposition,
                                                std::string_view request_url, std::string_view final_url);
std::optional<std::string> filename_from_url(std::string_view url_text);

// Absolute (against the current directory) and lexically cleaned; ".." stays.
Result<std::filesystem::path> normalize_session_download_path(const std::filesystem::path& path);

}  // namespace cookies
}  // namespace quorvale::session
