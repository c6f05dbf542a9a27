// The pure pieces of the page operations: the fixed scripts, cookie parameters, the
// structured seeding of a download session's jar and the screenshot parameters.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <cmath>
#include <limits>

#include "page/markers.hpp"
#include "page/operations.hpp"
#include "platform/url/url.hpp"
#include "protocol.hpp"
#include "session/session.hpp"

namespace quorvale {
namespace {

namespace cdp = platform::cdp;

// The expected text is built through the same scroll_holding_script wrapper that the tested
// functions use, so these checks pin the number text and the flag, not the wrapper's own wording.
TEST(OperationScripts, NumbersAreShortestPlainDecimals) {
    struct Case {
        double v;
        // Whole numbers carry no ".0", negative zero keeps its sign, and 1e21 is written out in
        // digits although an exponent form would be shorter.
        const char* want;
    } cases[] = {{2, "2"}, {1.5, "1.5"}, {-0.0, "-0"}, {1e21, "1000000000000000000000"}};
    for (const auto& c : cases) {
        EXPECT_EQ(*page::scroll_vertical_script(c.v),
                  page::scroll_holding_script(std::string("se.scrollBy({top: ") + c.want + ", behavior: 'instant'})", false));
    }
    EXPECT_EQ(*page::scroll_horizontal_script(-100),
              page::scroll_holding_script("se.scrollBy({left: -100, behavior: 'instant'})", false));
    // Scrolling to a position passes true to the wrapper, where the two relative scrolls above
    // pass false; swapping the flag would fail here even with the right numbers.
    EXPECT_EQ(*page::scroll_to_script(40, 1000.5),
              page::scroll_holding_script("se.scrollTo({left: 40, top: 1000.5, behavior: 'instant'})", true));
    // This builder returns plain text, not a Result, so it has no way to refuse a bad factor. That
    // is the job of check_zoom_factor, tested below.
    EXPECT_NE(page::set_zoom_factor_script(1.5).find("root.style.setProperty('zoom', String(1.5), 'important');"), std::string::npos);
}

// NaN and the infinities have no plain decimal form, so the builders return an error that names
// the offending argument. In both scroll_to cases the other coordinate is valid, which shows that
// x and y are checked separately.
TEST(OperationScripts, NumbersThatAreNotFiniteAreNeverWritten) {
    struct Case {
        Result<std::string> script;
        const char* detail;
    } cases[] = {
        {page::scroll_vertical_script(std::nan("")), "pixels must be a finite number: NaN"},
        {page::scroll_horizontal_script(INFINITY), "pixels must be a finite number: inf"},
        {page::scroll_to_script(1, -INFINITY), "y must be a finite number: -inf"},
        {page::scroll_to_script(std::nan(""), 1), "x must be a finite number: NaN"},
    };
    for (const auto& c : cases) {
        // The assertion leaves the test before error() is read on a success; the streamed script
        // is evaluated just in that failing case, when there is one to print.
        ASSERT_FALSE(c.script) << *c.script;
        EXPECT_EQ(c.script.error().detail(), c.detail);
        EXPECT_EQ(protocol::quorvale_error_kind(c.script.error()), "invalid_input");
    }
    // Both ends of the range are inclusive.
    for (double zoom : {0.25, 1.0, 5.0}) EXPECT_TRUE(page::check_zoom_factor(zoom)) << zoom;
    // 0.2499 and 5.0001 sit just outside the limits, and 1e308 is finite yet far too large.
    // INFINITY is a float, so it needs the cast: the braced list must have a single element type.
    for (double zoom : {0.0, -1.0, std::nan(""), double(INFINITY), 0.2499, 5.0001, 1e308}) {
        auto refused = page::check_zoom_factor(zoom);
        ASSERT_FALSE(refused) << zoom;
        EXPECT_EQ(protocol::quorvale_error_kind(refused.error()), "invalid_input");
    }
    // Two messages exist. 6 is positive and finite, so it gets the range message; 0 is out of
    // range too, but the test for a positive finite number answers first.
    EXPECT_EQ(page::check_zoom_factor(6).error().detail(), "zoom factor must be from 0.25 to 5: 6");
    EXPECT_EQ(page::check_zoom_factor(0).error().detail(), "zoom factor must be a positive finite number: 0");
}

TEST(OperationScripts, TextsArriveAsStringLiterals) {
    // The key and value hold a real quote, backslash and newline. Unescaped, the quote would end
    // the literal early and the newline would be a syntax error in the script; the angle brackets
    // pass unchanged.
    EXPECT_EQ(*page::storage_script(true, "k\"", std::string_view("a\\b\n<>")),
              R"((() => { localStorage.setItem("k\"", "a\\b\n<>"); return true; })())");
    // The first argument picks the store, true for localStorage and false for sessionStorage, and
    // a missing value turns the write into a removal.
    EXPECT_EQ(*page::storage_script(false, "k", std::nullopt),
              R"((() => { sessionStorage.removeItem("k"); return true; })())");
    EXPECT_EQ(*page::clipboard_write_script("x\"y"), R"(navigator.clipboard.writeText("x\"y").then(() => true))");
    // An element may already carry a marker, so the new one is appended after a space instead of
    // replacing it. The script yields null when nothing is active.
    EXPECT_EQ(*page::active_element_script("quorvale-page-3"),
              R"((() => { const active = document.activeElement; if (!active) return null; const had = active.getAttribute("data-quorvale-page-marker"); active.setAttribute("data-quorvale-page-marker", had ? had + ' ' + "quorvale-page-3" : "quorvale-page-3"); return true; })())");
    EXPECT_NE(page::clear_page_markers_script({"quorvale-page-3", "quorvale-page-4"})
                  ->find(R"(const markers = ["quorvale-page-3","quorvale-page-4"];)"),
              std::string::npos);
}

TEST(PageMarkers, ComeFromOneCounter) {
    const auto a = page::next_page_marker();
    const auto b = page::next_page_marker();
    ASSERT_TRUE(a.starts_with("quorvale-page-"));
    // The prefix is 14 characters long, so substr(14) leaves the number. The exact step of one
    // holds as long as nothing else in the process takes a marker between the two calls.
    EXPECT_EQ(std::stoull(b.substr(14)), std::stoull(a.substr(14)) + 1);
}

TEST(CookieParams, TrimAndDropBlankOptionals) {
    auto p = page::cookie_param("  name ", " v ", std::string_view("   "), std::string_view(" example.test "),
                                std::nullopt);
    EXPECT_EQ(p.name, "name");
    EXPECT_EQ(p.value, "v");
    // A url of nothing but spaces counts as not given, while the padded domain is merely trimmed.
    EXPECT_EQ(p.url, std::nullopt);
    EXPECT_EQ(p.domain, "example.test");
    EXPECT_EQ(p.path, std::nullopt);
    // Unlike the optional fields, a blank name is kept as an empty string and not refused at this
    // stage.
    auto blank = page::cookie_param(" ", "", std::nullopt, std::nullopt, std::string_view(" /p "));
    EXPECT_EQ(blank.name, "");
    EXPECT_EQ(blank.path, "/p");
    auto d = page::delete_cookie_param(" sid ", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(d.name, "sid");
    EXPECT_FALSE(d.url || d.domain || d.path);
}

TEST(CookieParams, HeaderAsTheBrowserSendsIt) {
    // No cookies means no header at all, which differs from a header with an empty value.
    EXPECT_EQ(page::cookie_header_of({}), std::nullopt);
    std::vector<cdp::BrowserCookie> cookies{{"b", "2", "h", "/", false, false, {}}, {"a", "1", "h", "/", false, false, {}}};
    EXPECT_EQ(page::cookie_header_of(cookies), "b=2; a=1");
    // longest path first, same-length paths in the browser's order; no "=" for a nameless one
    std::vector<cdp::BrowserCookie> mixed{{"a", "1", "h", "/", false, false, {}},
                                          {"", "bare", "h", "/", false, false, {}},
                                          {"a", "deep", "h", "/app/x", false, false, {}},
                                          {"c", "x=y", "h", "/app", false, false, {}},
                                          {"d", "4", "h", "/abc", false, false, {}}};
    // The path /app/x is longest and goes first. /app and /abc are both four characters, so c
    // stays ahead of d, and the two "/" cookies follow. Both cookies named a are sent, and the "="
    // inside the value of c is left alone.
    EXPECT_EQ(page::cookie_header_of(mixed), "a=deep; c=x=y; d=4; a=1; bare");
}

// The browser deletes by exact domain text, and without a partition key no partitioned cookie:
// the domain cookies that cover the url's host, or that carry the given domain with its dot,
// and the partitioned cookies of that host or domain need deletions of their own.
TEST(CookieParams, DeletionReachesDomainAndPartitionedCookies) {
    const boost::json::value site = boost::json::object{{"topLevelSite", "https://example.test"},
                                                        {"hasCrossSiteAncestor", false}};
    // Several rows are decoys. ".ample.test" is a textual suffix of "example.test" but does not
    // begin at a label boundary, ".other.test" is unrelated, and the rows named "other" fail on
    // the name. Cookie 3 is host-only and unpartitioned, so no extra deletion is expected for it.
    std::vector<cdp::BrowserCookie> cookies{
        {"sid", "1", ".example.test", "/", false, false, {}},
        {"sid", "2", ".app.example.test", "/deep", false, false, {}},
        {"sid", "3", "app.example.test", "/", false, false, {}},
        {"sid", "4", ".other.test", "/", false, false, {}},
        {"sid", "5", ".ample.test", "/", false, false, {}},
        {"other", "6", ".example.test", "/", false, false, {}},
        {"sid", "7", ".example.test", "/", true, false, std::string("None"), true, site},
        {"sid", "8", "app.example.test", "/p", true, false, std::string("None"), true, site},
        {"other", "9", "app.example.test", "/", true, false, std::string("None"), true, site},
    };
    auto param = [](std::optional<std::string> url, std::optional<std::string> domain,
                    std::optional<std::string> path) {
        cdp::DeleteCookiesParam p;
        p.name = "sid";
        p.url = std::move(url);
        p.domain = std::move(domain);
        p.path = std::move(path);
        return p;
    };
    // Flattens each deletion to domain, path and a partition mark so that a whole result compares
    // as one list, order included. A missing domain or path shows as "?" and so fails the
    // comparison.
    auto scopes = [&](const cdp::DeleteCookiesParam& p) {
        std::vector<std::string> out;
        for (const auto& d : page::domain_cookie_deletions(cookies, p)) {
            EXPECT_EQ(d.name, "sid");
            EXPECT_FALSE(d.url);
            // The key must be the cookie's own. EXPECT is used because the ASSERT macros return
            // void and cannot stand in a lambda that returns a value.
            if (d.partition_key) {
                EXPECT_EQ(*d.partition_key, site);
            }
            out.push_back(d.domain.value_or("?") + d.path.value_or("?") + (d.partition_key ? " partitioned" : ""));
        }
        return out;
    };
    using V = std::vector<std::string>;
    // The host is compared without regard to case, and the port and the url's path play no part:
    // the cookie at /deep is listed although the url asks for /x.
    EXPECT_EQ(scopes(param("http://APP.example.test:8080/x", {}, {})),
              (V{".example.test/", ".app.example.test/deep", ".example.test/ partitioned", "app.example.test/p partitioned"}));
    // Coverage runs from parent to sub-domain, so a cookie of .app.example.test is not touched for
    // its parent host.
    EXPECT_EQ(scopes(param("http://example.test/", {}, {})), (V{".example.test/", ".example.test/ partitioned"}));
    // An explicit path does filter, and by equality: cookies at "/" drop out although "/" would
    // cover /deep.
    EXPECT_EQ(scopes(param("http://app.example.test/", {}, std::string("/deep"))), (V{".app.example.test/deep"}));
    EXPECT_EQ(scopes(param("http://app.example.test/", {}, std::string("/p"))), (V{"app.example.test/p partitioned"}));
    EXPECT_EQ(scopes(param({}, std::string("example.test"), {})), (V{".example.test/", ".example.test/ partitioned"}));
    EXPECT_EQ(scopes(param({}, std::string(".Example.test"), {})), (V{".example.test/", ".example.test/ partitioned"}));
    // A given domain names just itself. The .example.test cookies, which the url form above
    // reaches from this same host, are absent.
    EXPECT_EQ(scopes(param({}, std::string("app.example.test"), {})),
              (V{".app.example.test/deep", "app.example.test/p partitioned"}));
    // A deeper host is covered by both parent domains, but the partitioned cookie of
    // app.example.test is host-only and stays out.
    EXPECT_EQ(scopes(param("http://www.app.example.test/", {}, {})), (V{".example.test/", ".app.example.test/deep",
                                                                         ".example.test/ partitioned"}));
    EXPECT_EQ(scopes(param("http://unrelated.test/", {}, {})), V{});
    // A url that cannot be parsed gives an empty list, the same as no url and no domain.
    EXPECT_EQ(scopes(param("not a url", {}, {})), V{});
    EXPECT_EQ(scopes(param({}, {}, {})), V{});
}

// What a seeded session would send: each cookie keeps its own scope.
std::optional<std::string> sent(const session::Session& s, std::string_view to) {
    // The handle stays in scope until the header has been built from the jar. The parse result is
    // dereferenced unchecked, so callers must pass a valid url.
    auto state = s.lock_state();
    return (*state)->cookie_jar->cookie_header(*platform::url::parse(to));
}

// A partitioned cookie stays out: the jar has no partitions to keep it to its site.
TEST(DownloadSeeding, EachCookieKeepsDomainPathAndSecure) {
    std::vector<cdp::BrowserCookie> cookies{
        {"host", "1", "app.example.test", "/", false, false, {}},
        {"dom", "2", ".example.test", "/", false, false, std::string("Lax")},
        {"sec", "3", "app.example.test", "/", true, true, {}},
        {"deep", "4", "app.example.test", "/files", false, false, {}},
        {"v6", "5", "::1", "/", false, false, {}},
        {"bad", "6", "", "/", false, false, {}},
        {"part", "7", "app.example.test", "/", true, false, std::string("None"), true},
    };
    session::SessionOptions options;
    options.cookies = page::download_cookie_params(cookies);
    // Seven cookies go in and five come out: the one with an empty domain and the partitioned one
    // are dropped. The count is taken here because the options are moved into the session next.
    ASSERT_EQ(options.cookies.size(), 5u);
    auto s = session::Session::create(std::move(options));
    ASSERT_TRUE(s) << s.error().message();
    // Plain http holds back the secure cookie, and /x is not under /files, so "deep" stays out as
    // well.
    EXPECT_EQ(sent(*s, "http://app.example.test/x"), "host=1; dom=2");
    // Over https beneath /files both join in; "deep" leads because its path is longest, and the
    // others keep their seeding order.
    EXPECT_EQ(sent(*s, "https://app.example.test/files/a"), "deep=4; host=1; dom=2; sec=3");
    // host-only stays on its host, a domain cookie reaches the sub-domains
    EXPECT_EQ(sent(*s, "http://other.example.test/"), "dom=2");
    // The cookie's domain is a bare IPv6 address while the url writes it in brackets with a port;
    // the two must still match.
    EXPECT_EQ(sent(*s, "http://[::1]:8080/"), "v6=5");
}

TEST(ScreenshotParams, ViewportFullPageAndClip) {
    auto viewport = page::screenshot_params(false, std::nullopt, std::nullopt);
    ASSERT_TRUE(viewport);
    EXPECT_EQ(viewport->format, "png");
    EXPECT_FALSE(viewport->clip || viewport->full_page || viewport->capture_beyond_viewport);

    // the corners are not looked at for a whole page
    auto full = page::screenshot_params(true, std::pair{1.0, 1.0}, std::nullopt);
    // A lone left_top succeeds here, although the same input is refused when no full page is asked
    // for.
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->full_page);
    EXPECT_FALSE(full->clip);

    auto clip = page::screenshot_params(false, std::pair{10.0, 20.0}, std::pair{110.0, 70.0});
    ASSERT_TRUE(clip);
    ASSERT_TRUE(clip->clip);
    EXPECT_EQ(clip->clip->x, 10);
    EXPECT_EQ(clip->clip->y, 20);
    // Size is the difference of the corners: 110 - 10 gives 100 wide, 70 - 20 gives 50 high.
    EXPECT_EQ(clip->clip->width, 100);
    EXPECT_EQ(clip->clip->height, 50);
    EXPECT_EQ(clip->clip->scale, 1);
    // Page areas outside the visible viewport can be clipped too, which needs this flag.
    EXPECT_EQ(clip->capture_beyond_viewport, true);
}

TEST(ScreenshotParams, BadCornersAreRefused) {
    const std::string both = "screenshot clip requires both left_top and right_bottom";
    const std::string order = "screenshot clip requires right_bottom to be greater than left_top";
    const std::string outside = "screenshot clip requires left_top not to be left of or above the page";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    using P = std::optional<std::pair<double, double>>;
    // The want member is a reference to one of the strings above, so these must outlive the table.
    struct Case {
        P lt, rb;
        const std::string& want;
    } cases[] = {
        {std::pair{1.0, 1.0}, std::nullopt, both},
        {std::nullopt, std::pair{1.0, 1.0}, both},
        {std::pair{5.0, 0.0}, std::pair{5.0, 10.0}, order},
        {std::pair{0.0, 5.0}, std::pair{10.0, 5.0}, order},
        {std::pair{10.0, 10.0}, std::pair{0.0, 0.0}, order},
        {std::pair{nan, 0.0}, std::pair{10.0, 10.0}, order},
        {std::pair{0.0, 0.0}, std::pair{INFINITY, 10.0}, order},
        {std::pair{-10.0, -10.0}, std::pair{50.0, 50.0}, outside},
        {std::pair{0.0, -0.5}, std::pair{10.0, 10.0}, outside},
    };
    // Equal coordinates on either axis make an empty area and are refused. NaN and an infinite
    // corner get the order message too, although infinity does compare greater. The last two rows
    // are well ordered and fail on position alone, where -0.5 is enough.
    for (const auto& c : cases) {
        auto r = page::screenshot_params(false, c.lt, c.rb);
        ASSERT_FALSE(r);
        // The kind is the same for the three faults, so the detail text is what tells them apart.
        EXPECT_EQ(r.error().kind(), QuorvaleError::Kind::PageOperation);
        EXPECT_EQ(r.error().detail(), c.want);
    }
}

}  // namespace
}  // namespace quorvale
