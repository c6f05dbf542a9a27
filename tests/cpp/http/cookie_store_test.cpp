/*
 * Checks cookie handling from Set-Cookie text to the Cookie header sent back. The first tests call
 * the date and header parsers directly; the later ones feed raw header text and a URL into a store
 * and read it back through select or all. The time is passed in as seconds, so expiry is tested
 * without waiting. Each store test, and each row of the scoping table, builds its own store, so no
 * cookies carry over.
 */
#include "platform/http/cookie_store.hpp"

#include <gtest/gtest.h>

#include "platform/url/url.hpp"

namespace http = quorvale::platform::http;
namespace url = quorvale::platform::url;

namespace {

// A fixed present in Unix seconds, later than the 2015 dates used below, so an Expires of that
// year is already past.
constexpr std::int64_t kNow = 1'700'000'000;

// The text must be a valid URL, because the parse result is dereferenced without a check.
url::Url U(const char* text) { return *url::parse(text); }

// Joins the pairs in the order select returns them, as in "a=1; b=2", so comparing the string also
// checks the sending order. No match gives an empty string.
std::string header(const http::CookieStore& store, const char* address, std::int64_t now = kNow) {
    std::string out;
    for (const auto& [n, v] : store.select(U(address), now)) out += (out.empty() ? "" : "; ") + n + "=" + v;
    return out;
}

TEST(CookieDate, Table) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
        {"Sun, 06 Nov 94 08:49:37 GMT", 784111777},       // two-digit year 70-99 is 19xx
        {"Thu, 01-Jan-69 00:00:01 GMT", 3124224001},      // 0-69 is 20xx
        {"06 nov 1994 8:49:37", 784111777},               // any order of tokens, one-digit hour
        {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},  // hour > 23
        {"Wed, 32 Oct 2015 07:28:00 GMT", std::nullopt},
        {"Wed, 30 Feb 2016 07:28:00 GMT", std::nullopt},  // no such day
        {"Wed, 21 Oct 1600 07:28:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 07:60:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 GMT", std::nullopt},           // no time
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(http::parse_cookie_date(c.text), c.expected) << c.text;
}

TEST(CookieParse, NameValueAndAttributes) {
    // Spaces around the name and value go, but the one inside "a b" stays. The domain loses its
    // leading dot and is lowercased.
    auto c = http::parse_set_cookie(" sid = a b ; Path=/x; Domain=.Example.COM; Secure; HttpOnly", kNow);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "sid");
    EXPECT_EQ(c->value, "a b");
    EXPECT_EQ(c->path, "/x");
    EXPECT_EQ(c->domain, "example.com");
    EXPECT_TRUE(c->secure && c->http_only);
    EXPECT_FALSE(c->expires);

    // A missing "=" or an empty name refuses the cookie, while an empty value is accepted.
    EXPECT_FALSE(http::parse_set_cookie("novalue", kNow));
    EXPECT_FALSE(http::parse_set_cookie("=v", kNow));
    EXPECT_FALSE(http::parse_set_cookie("  =v; Path=/", kNow));
    EXPECT_TRUE(http::parse_set_cookie("a=", kNow));

    // Max-Age wins over Expires in either order; a malformed Max-Age is ignored
    EXPECT_EQ(http::parse_set_cookie("a=1; Max-Age=60; Expires=Wed, 21 Oct 2015 07:28:00 GMT", kNow)->expires, kNow + 60);
    EXPECT_EQ(http::parse_set_cookie("a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT; max-age=60", kNow)->expires, kNow + 60);
    // "1x" is not read as 1, so the expiry is the 2015 date and not kNow + 1.
    EXPECT_EQ(http::parse_set_cookie("a=1; Max-Age=1x; Expires=Wed, 21 Oct 2015 07:28:00 GMT", kNow)->expires, 1445412480);
    EXPECT_LE(*http::parse_set_cookie("a=1; Max-Age=-5", kNow)->expires, kNow);
    // a path that does not begin with "/" means the default path
    EXPECT_FALSE(http::parse_set_cookie("a=1; Path=x", kNow)->path);
}

TEST(CookieStore, ScopingTable) {
    struct Case {
        const char* set_cookie;
        // Supplies the host and default path when the cookie names none, and decides whether its
        // Domain is acceptable.
        const char* set_from;
        const char* request;
        const char* expected;  // Cookie header, "" = nothing sent
    } cases[] = {
        {"a=1", "http://example.com/", "http://example.com/x", "a=1"},
        {"a=1", "http://example.com/", "http://sub.example.com/", ""},               // host-only
        {"a=1; Domain=example.com", "http://www.example.com/", "http://sub.example.com/", "a=1"},
        {"a=1; Domain=.EXAMPLE.com", "http://example.com/", "http://x.example.com/", "a=1"},
        {"a=1; Domain=other.com", "http://example.com/", "http://other.com/", ""},   // refused
        {"a=1; Domain=ample.com", "http://example.com/", "http://example.com/", ""}, // not a label boundary
        {"a=1; Domain=0.1", "http://127.0.0.1/", "http://127.0.0.1/", ""},           // IP hosts match exactly only
        {"a=1; Domain=127.0.0.1", "http://127.0.0.1/", "http://127.0.0.1/", "a=1"},
        {"a=1", "http://example.com/a/b", "http://example.com/a", "a=1"},           // default path /a
        {"a=1", "http://example.com/a/b", "http://example.com/a/c/d", "a=1"},
        {"a=1", "http://example.com/a/b", "http://example.com/ab", ""},
        {"a=1", "http://example.com/a/b", "http://example.com/", ""},
        {"a=1; Path=/p/", "http://example.com/", "http://example.com/p/q", "a=1"},
        {"a=1; Path=/p", "http://example.com/", "http://example.com/p2", ""},
        {"a=1; Secure", "https://example.com/", "http://example.com/", ""},
        {"a=1; Secure", "http://example.com/", "https://example.com/", "a=1"},
        {"a=1; Max-Age=0", "http://example.com/", "http://example.com/", ""},
        {"a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "http://example.com/", "http://example.com/", ""},
        {"bad", "http://example.com/", "http://example.com/", ""},
    };
    for (const auto& c : cases) {
        http::CookieStore store;
        store.store(c.set_cookie, U(c.set_from), kNow);
        // A refused cookie and a stored one that does not match both give "", so this table does
        // not tell them apart.
        EXPECT_EQ(header(store, c.request), c.expected) << c.set_cookie << " from " << c.set_from << " to " << c.request;
    }
}

TEST(CookieStore, ReplaceDeleteExpireAndOrder) {
    http::CookieStore store;
    auto base = U("http://example.com/a/b/c");
    store.store("short=1; Path=/", base, kNow);
    store.store("long=2; Path=/a/b", base, kNow);
    store.store("older=3; Path=/", base, kNow + 1);
    store.store("later=4; Path=/", base, kNow + 1);
    // Longer paths come first, then earlier creation, so short goes before older. older and later
    // share kNow + 1, and their insertion order decides.
    EXPECT_EQ(header(store, "http://example.com/a/b/c", kNow + 2), "long=2; short=1; older=3; later=4");

    // same name, domain and path replaces in place and keeps its creation time
    EXPECT_EQ(store.store("short=9; Path=/", base, kNow + 3), http::CookieStore::Outcome::Stored);
    // long is absent because /a/b does not match this request. short stays first because it still
    // counts as created at kNow, not kNow + 3.
    EXPECT_EQ(header(store, "http://example.com/", kNow + 3), "short=9; older=3; later=4");
    // Max-Age=0 deletes; a cookie of another path is untouched
    EXPECT_EQ(store.store("short=x; Path=/; Max-Age=0", base, kNow + 3), http::CookieStore::Outcome::Deleted);
    EXPECT_EQ(header(store, "http://example.com/", kNow + 3), "older=3; later=4");
    // expiry by time
    store.store("soon=1; Max-Age=10; Path=/", base, kNow + 3);
    // Expiry falls at kNow + 3 + 10 = kNow + 13. The cookie is still sent one second earlier and
    // is gone in that very second.
    EXPECT_EQ(header(store, "http://example.com/", kNow + 12), "older=3; later=4; soon=1");
    EXPECT_EQ(header(store, "http://example.com/", kNow + 13), "older=3; later=4");
}

// One response may set tens of thousands: stores, replacements and deletions stay exact
// (and linear) at that size, and the survivors keep their order.
TEST(CookieStore, ManyCookies) {
    http::CookieStore store;
    auto base = U("http://example.com/");
    constexpr int n = 40'000;
    // All share one creation time, so only insertion order can keep them sorted by number.
    for (int i = 0; i < n; ++i) store.store("c" + std::to_string(i) + "=" + std::to_string(i), base, kNow);
    // Even numbers go, which leaves the 20,000 odd ones from c1 to c39999.
    for (int i = 0; i < n; i += 2) {
        EXPECT_EQ(store.store("c" + std::to_string(i) + "=x; Max-Age=0", base, kNow), http::CookieStore::Outcome::Deleted);
    }
    // Replaces c1, c5, c9 and so on, every second survivor, at a later time that must change
    // neither their place nor their creation.
    for (int i = 1; i < n; i += 4) store.store("c" + std::to_string(i) + "=new", base, kNow + 1);
    auto all = store.all(kNow + 1);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(n / 2));
    for (std::size_t k = 0; k < all.size(); ++k) {
        // Maps position to surviving number: k = 0 is c1, k = 1 is c3, k = 19,999 is c39999.
        const int i = static_cast<int>(2 * k + 1);
        EXPECT_EQ(all[k].name, "c" + std::to_string(i));
        EXPECT_EQ(all[k].value, i % 4 == 1 ? "new" : std::to_string(i));
        EXPECT_EQ(all[k].creation, kNow);
    }
    // a deleted name set again is a new cookie, sent after the older ones
    store.store("c0=back", base, kNow + 2);
    auto sent = store.select(base, kNow + 2);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(n / 2 + 1));
    EXPECT_EQ(sent.front().first, "c1");
    EXPECT_EQ(sent.back(), std::make_pair(std::string("c0"), std::string("back")));
    // expiry by time still clears them on the next write
    store.store("short=1; Max-Age=5", base, kNow + 2);
    // short runs out at kNow + 7, so this write comes three seconds after its expiry.
    store.store("other=1", base, kNow + 10);
    for (const auto& c : store.all(kNow + 10)) EXPECT_NE(c.name, "short");
}

}  // namespace
