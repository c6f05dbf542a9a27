#pragma once
// RFC 6265 cookie store without a public-suffix list. Not thread-safe: the owner locks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

namespace quorvale::platform::url {
class Url;
}

namespace quorvale::platform::http {

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // lower case, no leading dot
    std::string path;
    bool host_only = true;
    bool secure = false;
    bool http_only = false;
    std::optional<std::int64_t> expires;  // Unix seconds; none: session cookie
    std::int64_t creation = 0;
    std::uint64_t sequence = 0;  // breaks creation-time ties
};

// One Set-Cookie value as parsed, before it is scoped to a request URL.
struct ParsedCookie {
    std::string name;
    std::string value;
    std::optional<std::string> domain;  // attribute, lower case, leading dot dropped
    std::optional<std::string> path;    // attribute, only when it begins with "/"
    bool secure = false;
    bool http_only = false;
    std::optional<std::int64_t> expires;  // from Max-Age (wins) or Expires, Unix seconds
};

// None when there is no "=" before the first ";" or the name is empty.
std::optional<ParsedCookie> parse_set_cookie(std::string_view text, std::int64_t now);
// Expires date of RFC 6265 section 5.1.1, Unix seconds; none when the date is void.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);
// The URL's default cookie path: its path up to the last "/", or "/".
std::string default_cookie_path(std::string_view url_path);
bool domain_match(std::string_view host, std::string_view domain, bool host_is_ip);
bool path_match(std::string_view request_path, std::string_view cookie_path);

class CookieStore {
public:
    enum class Outcome : std::uint8_t { Stored, Deleted, Refused };

    static std::int64_t now_seconds();

    // Stores one Set-Cookie value as if the response to url had carried it.
    Outcome store(std::string_view set_cookie, const url::Url& url, std::int64_t now);
    Outcome store(const ParsedCookie& cookie, const url::Url& url, std::int64_t now);
    // (name, value) of the cookies to send to url: longer paths first, then older.
    std::vector<std::pair<std::string, std::string>> select(const url::Url& url, std::int64_t now) const;
    // Every unexpired cookie, for inspection.
    std::vector<Cookie> all(std::int64_t now) const;
    bool empty() const { return cookies_.size() == dead_; }

private:
    // A response may set tens of thousands of cookies: each (name, domain, path) is found
    // through the index, and a removed cookie stays as a dead slot, expired, until dead slots
    // are the larger part.
    static std::string key_of(const Cookie& c);
    void kill(std::size_t at, std::int64_t now);
    void purge(std::int64_t now);  // drops dead and expired cookies
    std::vector<Cookie> cookies_;
    std::unordered_map<std::string, std::size_t> index_;
    std::size_t dead_ = 0;
    std::optional<std::int64_t> soonest_;  // the earliest expiry among the stored cookies
    std::uint64_t next_sequence_ = 0;
};

}  // namespace quorvale::platform::http
