/*
 * Keeps a session's cookies behind a reader-writer lock, turns cookie parameters into Set-Cookie
 * texts for that store, and works out names and directories for downloads. A parameter passes
 * through two steps, a URL that gives its scope and a text that gives its attributes, before both
 * go to the jar. The jar locks itself, so callers need no lock of their own. The name and path
 * helpers hold no state and can be called in any order.
 */
#include "session/cookies.hpp"

#include <mutex>
#include <system_error>

#include "platform/fs/files.hpp"
#include "platform/text/unicode.hpp"
#include "session/transport.hpp"
#include "settings.hpp"

namespace quorvale::session {

namespace http = platform::http;
namespace url = platform::url;
using platform::text::trim;

namespace {

// An empty text passes, and one byte of a non-ASCII character is enough to refuse the whole text.
bool visible_or_tab(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

}  // namespace

void SessionCookieJar::add_cookie_str(std::string_view text, const url::Url& address) {
    // Storing changes the store, so the lock is exclusive; readers wait until the cookie is in.
    std::unique_lock lock(mutex_);
    store_.store(text, address, http::CookieStore::now_seconds());
}

std::optional<std::string> SessionCookieJar::cookie_header(const url::Url& address) const {
    // The pairs own their strings, so the header can be put together after the lock is released.
    std::vector<std::pair<std::string, std::string>> pairs;
    {
        std::shared_lock lock(mutex_);
        if (store_.empty()) return std::nullopt;  // most sessions: nothing to look up
        pairs = store_.select(address, http::CookieStore::now_seconds());
    }
    // The pairs (a, 1) and (b, 2) become "a=1; b=2"; the separator goes in only once something has
    // been written.
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    if (out.empty()) return std::nullopt;
    // One control byte in any name or value drops the whole header. Bytes above 127 pass here,
    // though visible_or_tab refuses them on the way in from a response.
    for (unsigned char c : out)
        if ((c < 32 && c != '\t') || c == 127) return std::nullopt;
    return out;
}

void SessionCookieJar::set_cookies(const std::vector<std::string>& values, const url::Url& address) {
    auto now = http::CookieStore::now_seconds();
    // One lock and one time cover the whole batch, so no reader sees half of a response's cookies.
    std::unique_lock lock(mutex_);
    for (const auto& value : values) {
        if (!visible_or_tab(value)) continue;
        store_.store(value, address, now);
    }
}

std::vector<http::Cookie> SessionCookieJar::all() const {
    std::shared_lock lock(mutex_);
    return store_.all(http::CookieStore::now_seconds());
}

namespace cookies {

Result<url::Url> cookie_scope_url_from_param(const SessionCookieParam& param) {
    // A given url decides alone: if it does not parse, the call fails and does not fall back to
    // the domain.
    if (param.url) {
        auto parsed = url::parse_with_error(*param.url);
        if (!parsed) return fail(QuorvaleError::Http(settings::invalid_url_message(transport::shown_url(*param.url), parsed.error().text)));
        return *parsed;
    }
    if (param.domain) {
        std::string_view domain = trim(*param.domain);
        while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
        if (!trim(*param.domain).empty()) {
            std::string text = std::string(param.secure ? "https" : "http") + "://" + std::string(domain) +
                               (param.path && !param.path->empty() ? *param.path : std::string("/"));
            auto parsed = url::parse_with_error(text);
            if (!parsed) return fail(QuorvaleError::Http(settings::invalid_url_message(transport::shown_url(text), parsed.error().text)));
            return *parsed;
        }
    }
    // Reached with no url and a domain that is absent or blank.
    return fail(QuorvaleError::Http(settings::session_cookie_requires_url_or_domain_message(param.name)));
}

std::string cookie_param_to_set_cookie(const SessionCookieParam& param) {
    std::string text = transport::cookie_assignment(param.name, param.value, param.domain, param.path);
    if (param.secure) text += "; Secure";
    if (param.http_only) text += "; HttpOnly";
    if (param.same_site && !param.same_site->empty()) text += "; SameSite=" + *param.same_site;
    return text;
}

// Stops at the first parameter without a usable scope; the cookies before it stay in the jar.
// Session::create then gives up its jar as a whole.
Result<void> initialize_session_cookies(SessionCookieJar& jar, const std::vector<SessionCookieParam>& params) {
    for (const auto& param : params) {
        auto scope = cookie_scope_url_from_param(param);
        if (!scope) return fail(std::move(scope.error()));
        jar.add_cookie_str(cookie_param_to_set_cookie(param), *scope);
    }
    return {};
}

std::optional<std::string> filename_from_url(std::string_view url_text) {
    auto parsed = url::parse(url_text);
    if (!parsed || parsed->has_opaque_path()) return std::nullopt;
    const auto& segments = parsed->path_segments();
    // Goes from the end, since a trailing slash leaves an empty last segment: "/a/b/" gives "b".
    // If the sanitizer refuses that segment, the result is none and no earlier segment is tried.
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (!it->empty()) return platform::fs::sanitize_download_filename(*it);
    }
    return std::nullopt;
}

namespace {

// Double quotes go before single ones, so "'a'" in double quotes becomes a, while double quotes
// inside single ones stay.
std::string strip_quotes(std::string_view v) {
    v = trim(v);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
    return std::string(v);
}

}  // namespace

std::string suggested_session_download_filename(const std::optional<std::string>& content_disposition,
                                                std::string_view request_url, std::string_view final_url) {
    if (content_disposition) {
        std::string_view rest = *content_disposition;
        auto semi = rest.find(';');
        // The text before the first semicolon is the disposition type and is skipped. The parts
        // after it are tried in the order written, and the first usable name wins.
        while (semi != std::string_view::npos) {
            rest = rest.substr(semi + 1);
            semi = rest.find(';');
            std::string_view piece = trim(rest.substr(0, semi));
            std::optional<std::string> candidate;
            if (piece.size() > 9 && piece.starts_with("filename*=")) {
                std::string value = strip_quotes(piece.substr(10));
                // Cuts off the charset and language: in UTF-8''a.txt the pair is at 5, so the name
                // begins at 7 and is a.txt.
                auto pair = value.find("''");
                if (pair != std::string::npos) value = value.substr(pair + 2);
                candidate = value;
            } else if (piece.size() >= 9 && piece.starts_with("filename=")) {
                candidate = strip_quotes(piece.substr(9));
            }
            if (candidate) {
                // A refused candidate does not end the search; later parts and then the URLs still
                // get their turn.
                if (auto name = platform::fs::sanitize_download_filename(*candidate)) return *name;
            }
        }
    }
    if (auto name = filename_from_url(final_url)) return *name;
    if (auto name = filename_from_url(request_url)) return *name;
    return "download";
}

Result<std::filesystem::path> normalize_session_download_path(const std::filesystem::path& path) {
    std::filesystem::path absolute = path;
    if (!path.is_absolute()) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (ec) return fail(QuorvaleError::Io(settings::session_download_path_resolve_failed_message(path, ec.message())));
        absolute = cwd / path;
    }
    // Built again part by part, which drops "." and a trailing slash: "/a/./b/" becomes "/a/b". A
    // ".." must stay, because behind a symbolic link it may lead elsewhere than the text suggests.
    std::filesystem::path out = absolute.root_path();
    for (const auto& part : absolute.relative_path()) {
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    return out;
}

}  // namespace cookies
}  // namespace quorvale::session
