/*
 * Turns Set-Cookie text into stored cookies and picks the ones that go with a request. Text passes
 * through parse_set_cookie into a ParsedCookie, which store then scopes to the response URL by
 * checking its domain and filling in a default path. Cookies live in a vector, and index_ maps
 * each live (name, domain, path) key to its slot, so the two must change together. A removed
 * cookie is only marked by an expiry in the distant past until purge compacts the vector and
 * rebuilds the index. Time is passed in as Unix seconds, and a cookie whose expiry equals now
 * already counts as expired.
 */
#include "platform/http/cookie_store.hpp"

#include "platform/text/ascii.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/url/url.hpp"

namespace quorvale::platform::http {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Doubles as the expiry of a cookie that must go at once: it is at or before every possible now.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_wsp(std::string_view s) {
    while (!s.empty() && is_wsp(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_wsp(s.back())) s.remove_suffix(1);
    return s;
}

constexpr char lower(char c) { return text::ascii_lower(c); }

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The colon (0x3A) is left out of these ranges, so a time such as 08:49:37 stays one token.
bool is_date_delimiter(unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// 1*2DIGIT or 2*4DIGIT prefix, then only a non-digit may follow.
std::optional<int> leading_number(std::string_view token, std::size_t min, std::size_t max, std::size_t* used = nullptr) {
    // The whole digit run is counted before the limits apply, so "1994" read with limits 1 and 2
    // fails instead of giving 19. That keeps a year from being taken for a day.
    std::size_t n = 0;
    while (n < token.size() && is_digit(token[n])) ++n;
    if (n < min || n > max) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value * 10 + (token[i] - '0');
    if (used) *used = n;
    return value;
}

// Needs three fields of one or two digits with colons between them; text after the seconds is
// ignored unless it starts with a digit. The outputs are written only on success, and ranges are
// left to parse_cookie_date.
bool parse_time(std::string_view token, int& h, int& m, int& s) {
    int fields[3];
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t used = 0;
        auto v = leading_number(token.substr(pos), 1, 2, &used);
        if (!v) return false;
        fields[i] = *v;
        pos += used;
        if (i < 2) {
            if (pos >= token.size() || token[pos] != ':') return false;
            ++pos;
        }
    }
    h = fields[0];
    m = fields[1];
    s = fields[2];
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the end. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 first to round down and
    // keep yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The limit is compared before adding, because signed overflow is undefined behaviour.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > kMax - b) return kMax;
    if (b < 0 && a < kMin - b) return kMin;
    return a + b;
}

}  // namespace

// Splits the text at delimiters and offers each token to the time, day, month and year tests in
// that order; each field takes its first match, and unmatched tokens such as "Sun" or "GMT" are
// skipped. "Sun, 06 Nov 1994 08:49:37 GMT" gives 784111777.
std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
    bool found_time = false, found_day = false, found_month = false, found_year = false;
    int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
    static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
        std::string_view token = text.substr(start, i - start);
        // Trailing delimiters leave an empty last token.
        if (token.empty()) continue;
        int h, m, s;
        if (!found_time && parse_time(token, h, m, s)) {
            found_time = true;
            hour = h, minute = m, second = s;
            continue;
        }
        // Day is tried before year, so in "06 Nov 94" the 06 becomes the day and 94, arriving once
        // the day is taken, the year.
        if (!found_day) {
            if (auto v = leading_number(token, 1, 2)) {
                found_day = true;
                day = *v;
                continue;
            }
        }
        if (!found_month && token.size() >= 3) {
            // Only the first three letters count, so "November" matches as well as "Nov".
            auto it = std::find_if(std::begin(months), std::end(months),
                                   [&](std::string_view mon) { return iequals(token.substr(0, 3), mon); });
            if (it != std::end(months)) {
                found_month = true;
                month = static_cast<int>(it - std::begin(months)) + 1;
                continue;
            }
        }
        if (!found_year) {
            if (auto v = leading_number(token, 2, 4)) {
                found_year = true;
                year = *v;
                continue;
            }
        }
    }
    if (!(found_time && found_day && found_month && found_year)) return std::nullopt;
    // Two-digit years are windowed: 94 becomes 1994 and 25 becomes 2025. A value from 100 to 1600
    // passes unchanged and is refused by the 1601 limit below.
    if (year >= 70 && year <= 99) year += 1900;
    else if (year >= 0 && year <= 69) year += 2000;
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The index is in range because month is set only from a match in the table, giving 1 to 12.
    int max_day = month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    if (day < 1 || day > max_day || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second;
}

std::optional<ParsedCookie> parse_set_cookie(std::string_view text, std::int64_t now) {
    // Without a ";" find gives npos, so substr takes the whole text as the pair and the attribute
    // loop never runs.
    auto semi = text.find(';');
    std::string_view pair = text.substr(0, semi);
    // Splitting at the first "=" lets the value hold more of them: "a=b=c" is name a, value b=c.
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    ParsedCookie cookie;
    cookie.name = trim_wsp(pair.substr(0, eq));
    cookie.value = trim_wsp(pair.substr(eq + 1));
    if (cookie.name.empty()) return std::nullopt;

    std::optional<std::int64_t> max_age_expiry, expires;
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    // semi says whether another attribute follows; each pass replaces it with the next separator
    // in rest, so the piece after the last ";" is still handled.
    while (semi != std::string_view::npos) {
        semi = rest.find(';');
        std::string_view av = rest.substr(0, semi);
        if (semi != std::string_view::npos) rest = rest.substr(semi + 1);
        auto aeq = av.find('=');
        std::string_view name = trim_wsp(av.substr(0, aeq));
        std::string_view value = aeq == std::string_view::npos ? std::string_view{} : trim_wsp(av.substr(aeq + 1));
        if (iequals(name, "expires")) {
            // An unreadable date leaves an earlier valid Expires in force.
            if (auto t = parse_cookie_date(value)) expires = t;
        } else if (iequals(name, "max-age")) {
            // Accepts digits with an optional leading minus; anything else, a lone "-" included,
            // leaves the attribute ignored.
            bool ok = !value.empty() && (is_digit(value[0]) || value[0] == '-') &&
                      std::all_of(value.begin() + 1, value.end(), is_digit) && !(value == "-");
            if (ok) {
                bool negative = value[0] == '-';
                std::int64_t delta = 0;
                for (char c : value.substr(negative ? 1 : 0)) {
                    // Stops before delta * 10 + 9 could overflow and pins the lifetime at the
                    // maximum, which saturating_add then keeps from wrapping.
                    if (delta > (kMax - 9) / 10) { delta = kMax; break; }
                    delta = delta * 10 + (c - '0');
                }
                // Zero or negative means delete now. With now at 1000, "60" gives 1060, while "0"
                // and "-5" give kMin.
                max_age_expiry = (negative || delta == 0) ? kMin : saturating_add(now, delta);
            }
        } else if (iequals(name, "domain")) {
            if (!value.empty()) {
                if (value.front() == '.') value.remove_prefix(1);
                cookie.domain = to_lower(value);
            }
        } else if (iequals(name, "path")) {
            // A later Path that does not start with "/" cancels an earlier one, so store falls
            // back to the default path.
            if (!value.empty() && value.front() == '/') cookie.path = std::string(value);
            else cookie.path.reset();
        } else if (iequals(name, "secure")) {
            cookie.secure = true;
        } else if (iequals(name, "httponly")) {
            cookie.http_only = true;
        }
    }
    cookie.expires = max_age_expiry ? max_age_expiry : expires;
    // A Domain of just "." is empty once its dot is dropped; clearing it makes the cookie
    // host-only.
    if (cookie.domain && cookie.domain->empty()) cookie.domain.reset();
    return cookie;
}

// "/docs/page" and "/docs/" both give "/docs", while "/page" gives "/".
std::string default_cookie_path(std::string_view url_path) {
    if (url_path.empty() || url_path.front() != '/') return "/";
    auto last = url_path.rfind('/');
    if (last == 0) return "/";
    return std::string(url_path.substr(0, last));
}

bool domain_match(std::string_view host, std::string_view domain, bool host_is_ip) {
    if (host == domain) return true;
    if (host_is_ip || domain.empty() || host.size() <= domain.size()) return false;
    return host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool path_match(std::string_view request_path, std::string_view cookie_path) {
    if (request_path == cookie_path) return true;
    if (!request_path.starts_with(cookie_path)) return false;
    // The request path is longer than the cookie path here, so the index is in range. It lets
    // "/docs" cover "/docs/a" but not "/docsets".
    return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

std::int64_t CookieStore::now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

bool host_is_ip(const url::Url& u) {
    return u.host_kind() == url::HostKind::IPv4 || u.host_kind() == url::HostKind::IPv6;
}

std::string request_path(const url::Url& u) {
    std::string p = u.pathname();
    return p.empty() ? "/" : p;
}

}  // namespace

CookieStore::Outcome CookieStore::store(std::string_view set_cookie, const url::Url& url, std::int64_t now) {
    auto parsed = parse_set_cookie(set_cookie, now);
    if (!parsed) return Outcome::Refused;
    return store(*parsed, url, now);
}

CookieStore::Outcome CookieStore::store(const ParsedCookie& parsed, const url::Url& url, std::int64_t now) {
    if (!url.has_host()) return Outcome::Refused;
    std::string host = to_lower(url.hostname());
    if (host.empty()) return Outcome::Refused;
    Cookie cookie;
    cookie.name = parsed.name;
    cookie.value = parsed.value;
    if (parsed.domain) {
        // A host may set a cookie for itself or a parent domain, not for a sibling or a subdomain.
        if (!domain_match(host, *parsed.domain, host_is_ip(url))) return Outcome::Refused;
        cookie.domain = *parsed.domain;
        cookie.host_only = false;
    } else {
        cookie.domain = host;
    }
    cookie.path = parsed.path ? *parsed.path : default_cookie_path(request_path(url));
    cookie.secure = parsed.secure;
    cookie.http_only = parsed.http_only;
    cookie.expires = parsed.expires;
    cookie.creation = now;
    cookie.sequence = next_sequence_++;

    // expired ones go on every write
    if (soonest_ && *soonest_ <= now) purge(now);
    // Computed after the purge and before the cookie is moved from; the purge moves slots, so a
    // position looked up earlier would be stale.
    const std::string key = key_of(cookie);
    const bool expired = cookie.expires && *cookie.expires <= now;
    if (!expired && cookie.expires && (!soonest_ || *cookie.expires < *soonest_)) soonest_ = cookie.expires;
    auto same = index_.find(key);
    if (same != index_.end()) {
        if (expired) {
            // The slot is copied out first because erasing invalidates the iterator, and kill may
            // purge and rebuild the index.
            const std::size_t at = same->second;
            index_.erase(same);
            kill(at, now);
            return Outcome::Deleted;
        }
        Cookie& old = cookies_[same->second];
        // A replacement keeps the old creation time and sequence, so updating a value does not
        // change its place in the order select sends.
        cookie.creation = old.creation;
        cookie.sequence = old.sequence;
        old = std::move(cookie);
        return Outcome::Stored;
    }
    if (expired) return Outcome::Deleted;
    // The size before push_back is the slot the new cookie will take.
    index_.emplace(key, cookies_.size());
    cookies_.push_back(std::move(cookie));
    return Outcome::Stored;
}

std::string CookieStore::key_of(const Cookie& c) {
    std::string key;
    key.reserve(c.name.size() + c.domain.size() + c.path.size() + 2);
    // The NUL separators keep field boundaries apart, so name "a" with domain "bc" differs from
    // name "ab" with domain "c".
    key.append(c.name).append(1, '\0').append(c.domain).append(1, '\0').append(c.path);
    return key;
}

void CookieStore::kill(std::size_t at, std::int64_t now) {
    cookies_[at].expires = std::numeric_limits<std::int64_t>::min();
    // Compacting waits until dead slots outnumber live ones by more than 64, which spreads its
    // cost over many removals. With 100 slots it happens at the 83rd dead one; with 64 or fewer,
    // never from here.
    if (++dead_ * 2 > cookies_.size() + 64) purge(now);
}

void CookieStore::purge(std::int64_t now) {
    // the live ones keep their order
    std::erase_if(cookies_, [&](const Cookie& c) { return c.expires && *c.expires <= now; });
    dead_ = 0;
    soonest_.reset();
    // Erasing shifts later cookies down, so every stored position is rebuilt, along with the
    // earliest expiry.
    index_.clear();
    for (std::size_t i = 0; i < cookies_.size(); ++i) {
        index_.emplace(key_of(cookies_[i]), i);
        if (cookies_[i].expires && (!soonest_ || *cookies_[i].expires < *soonest_)) soonest_ = cookies_[i].expires;
    }
}

std::vector<std::pair<std::string, std::string>> CookieStore::select(const url::Url& url, std::int64_t now) const {
    std::vector<const Cookie*> chosen;
    if (!url.has_host()) return {};
    std::string host = to_lower(url.hostname());
    std::string path = request_path(url);
    bool secure = url.scheme() == "https";
    bool ip = host_is_ip(url);
    for (const Cookie& c : cookies_) {
        if (c.expires && *c.expires <= now) continue;
        // A host-only cookie needs the exact host; one set with a Domain also goes to subdomains.
        if (c.host_only ? host != c.domain : !domain_match(host, c.domain, ip)) continue;
        if (!path_match(path, c.path)) continue;
        if (c.secure && !secure) continue;
        chosen.push_back(&c);
    }
    // Sequence numbers are unique among stored cookies, so ties in path length and creation time
    // still sort the same way each time.
    std::sort(chosen.begin(), chosen.end(), [](const Cookie* a, const Cookie* b) {
        if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
        if (a->creation != b->creation) return a->creation < b->creation;
        return a->sequence < b->sequence;
    });
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(chosen.size());
    for (const Cookie* c : chosen) out.emplace_back(c->name, c->value);
    return out;
}

std::vector<Cookie> CookieStore::all(std::int64_t now) const {
    std::vector<Cookie> out;
    for (const Cookie& c : cookies_)
        if (!c.expires || *c.expires > now) out.push_back(c);
    return out;
}

}  // namespace quorvale::platform::http
