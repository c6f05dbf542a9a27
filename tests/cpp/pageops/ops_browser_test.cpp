// Page operations against a real headless Chromium and the fixture server: scrolling, zoom,
// storage, clipboard, the focused element, cookies, downloads and screenshots.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "browser/browser.hpp"
#include "element/element.hpp"
#include "http/fixture_server.hpp"
#include "page/page.hpp"
#include "platform/image/image.hpp"
#include "protocol.hpp"
#include "settings_testing.hpp"
#include "support/eventually.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
#include "support/test_options.hpp"

namespace quorvale {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace image = platform::image;
using test::read_file;

// Exercises page operations through one browser and one fixture server shared by the whole suite,
// and checks both what a call returns and what it leaves behind in the page, the cookies or the
// file system. The suite set-up builds the temporary directory, then the server, then the browser;
// a test opens its own page, acts through it, and reads the state back with eval. Cookies and
// downloaded files outlive a page, so the tests that set cookies clear them before they end.
constexpr const char* kInsecureHost = "qv-insecure.test";

class OpsTest : public ::testing::Test {
protected:
    // The order matters: the server's certificates and the download directory both live under the
    // temporary directory. If the launch fails, browser_ stays null, which the teardown allows
    // for.
    static void SetUpTestSuite() {
        tmp_ = new test::TempDir("qv-ops");
        server_ = new testing::FixtureServer(tmp_->path() / "certs");
        fs::create_directories(downloads());
        auto options = test::test_options(tmp_->path());
        options.ignore_certificate_errors = true;
        options.download_path = downloads();
        options.set_argument(std::string("--host-resolver-rules=MAP ") + kInsecureHost + " 127.0.0.1");
        auto b = Browser::launch(std::move(options));
        ASSERT_TRUE(b) << b.error().message();
        browser_ = new Browser(std::move(*b));
    }
    // Takes things down in reverse: the browser is closed before the server it loads from, and the
    // temporary directory goes last because both were given paths inside it.
    static void TearDownTestSuite() {
        if (browser_) (void)browser_->close();
        delete browser_;
        browser_ = nullptr;
        delete server_;
        delete tmp_;
    }

    static fs::path downloads() { return tmp_->path() / "downloads"; }

    static Page open(const std::string& at) {
        auto p = browser_->new_page(std::nullopt);
        EXPECT_TRUE(p) << p.error().message();
        auto went = p->goto_(at);
        EXPECT_TRUE(went) << went.error().message();
        return std::move(*p);
    }

    // Uses EXPECT because the ASSERT macros return void and cannot stand in a function with a
    // result. A failed script gives null, so the caller's comparison still has a value to work on.
    static json::value eval(const Page& p, const std::string& script) {
        auto v = p.evaluate(script);
        EXPECT_TRUE(v) << script << ": " << v.error().message();
        return v ? *v : json::value(nullptr);
    }
    // A whole number comes back from JSON as an integer, so it is converted rather than read as a
    // double. Null, as eval gives after a failure, makes to_number throw.
    static double number(const Page& p, const std::string& script) { return eval(p, script).to_number<double>(); }
    // The viewport's size and the width inside its scroll bar.
    static constexpr const char* kViewport =
        "[window.innerWidth, window.innerHeight, document.documentElement.clientWidth]";
    // Polls, for up to `tries` × 20 ms, until the page shows `viewport` (as `measure` gives it)
    // scrolled down to `y`.
    static void expect_viewport_back(const Page& p, const json::value& viewport, int y, int tries,
                                     const char* measure = kViewport) {
        // Becomes true at the first poll where size and scroll position match together; a match of
        // one alone does not end the loop.
        bool back = false;
        for (int i = 0; i < tries && !back; ++i) {
            // The expected position is an integer value, so a fractional scrollY does not compare
            // equal to it.
            back = eval(p, measure) == viewport && eval(p, "window.scrollY") == json::value(y);
            if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The message reads the page afresh, so on failure it shows the state after the last poll,
        // which may differ from what that poll saw.
        EXPECT_TRUE(back) << json::serialize(eval(p, measure)) << " " << json::serialize(eval(p, "window.scrollY"));
    }

    static std::string kind(const QuorvaleError& e) { return std::string(protocol::quorvale_error_kind(e)); }

    // An undecodable capture records a failure and yields a default image, so the caller goes on
    // to its own size check instead of stopping here.
    static image::Image decode(const std::string& bytes) {
        auto img = image::decode_png({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        EXPECT_TRUE(img) << (img ? "" : img.error().text);
        return img ? std::move(*img) : image::Image{};
    }

    // Raw static pointers: the suite's set-up and teardown fix when each object is made and
    // destroyed, which static objects with destructors would leave to program exit.
    static inline test::TempDir* tmp_ = nullptr;
    static inline testing::FixtureServer* server_ = nullptr;
    static inline Browser* browser_ = nullptr;
};

// Read at once after each call: a page that scrolls smoothly must be where the call put it.
TEST_F(OpsTest, ScrollsInEveryDirection) {
    for (const char* fixture : {"/ops/scroll.html", "/ops/scroll_smooth.html"}) {
        SCOPED_TRACE(fixture);
        Page p = open(server_->url(fixture));
        // Both axes are read together, so a vertical scroll that also shifts the page sideways is
        // caught.
        auto at = [&] { return std::pair{number(p, "window.scrollX"), number(p, "window.scrollY")}; };
        ASSERT_TRUE(p.scroll_down(500));
        EXPECT_EQ(at(), std::pair(0.0, 500.0));
        ASSERT_TRUE(p.scroll_up(200));
        EXPECT_EQ(at(), std::pair(0.0, 300.0));
        // 70 to the right and 20 back leaves x at 50, while y keeps the 300 left by 500 down and
        // 200 up.
        ASSERT_TRUE(p.scroll_right(70));
        ASSERT_TRUE(p.scroll_left(20));
        EXPECT_EQ(at(), std::pair(50.0, 300.0));
        ASSERT_TRUE(p.scroll_to_location(40, 1000));
        EXPECT_EQ(at(), std::pair(40.0, 1000.0));
        // Going to the top or the bottom moves y alone: x must keep the 40 set just before.
        ASSERT_TRUE(p.scroll_to_top());
        EXPECT_EQ(at(), std::pair(40.0, 0.0));
        ASSERT_TRUE(p.scroll_to_bottom());
        // The furthest scroll is the content's height less the visible height. It is taken from
        // the page, so the check does not depend on the window's size.
        EXPECT_EQ(at().second,
                  number(p, "document.scrollingElement.scrollHeight - document.scrollingElement.clientHeight"));
        EXPECT_EQ(at().first, 40.0);

        // Refused before any script is written: the page stays where it is.
        auto inf = p.scroll_down(std::numeric_limits<double>::infinity());
        ASSERT_FALSE(inf);
        EXPECT_EQ(inf.error().code(), QuorvaleError::Code::InvalidInput);
        EXPECT_EQ(at().first, 40.0);
        (void)std::move(p).close();
    }
}

// A key's scroll runs on in the browser after the key has returned, and does not stop for a
// scroll the page makes: the call's position must still hold once it has run out.
TEST_F(OpsTest, AScrollMadeWhileAKeysScrollRunsHolds) {
    Page p = open(server_->url("/ops/scroll_keys.html"));
    auto y = [&] { return number(p, "window.scrollY"); };
    // The position once it has not changed for 10 frames.
    auto settled = [&] {
        // The script gives a promise, and evaluate hands back the number it resolves to. Each
        // frame that finds scrollY unchanged adds one to the count and any movement sets it back
        // to 0, so a short pause within a scroll is not taken for its end.
        return number(p, "new Promise(done => { let last = scrollY, still = 0; const tick = () => { "
                         "still = scrollY === last ? still + 1 : 0; last = scrollY; "
                         "if (still >= 10) done(scrollY); else requestAnimationFrame(tick); }; "
                         "requestAnimationFrame(tick); })");
    };
    struct Case {
        const char* name;
        std::function<Result<void>()> scroll;
        std::optional<double> at;  // none: wherever the key's scroll and the call's add up to
    } cases[] = {
        {"to top", [&] { return p.scroll_to_top(); }, 0.0},
        {"to location", [&] { return p.scroll_to_location(0, 300); }, 300.0},
        {"down", [&] { return p.scroll_down(300); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one page, so each starts from the top again. The 'instant' behaviour
        // keeps a smooth style from animating the reset, and the trailing true gives the script a
        // plain value to return.
        eval(p, "scrollTo({top: 0, behavior: 'instant'}), true");
        auto field = p.find("css:#field");
        ASSERT_TRUE(field) << field.error().message();
        ASSERT_TRUE(field->focus());
        // Starts the browser's own scroll, which must still be under way when the case's call is
        // made; nothing may wait between the two.
        ASSERT_TRUE(field->press_key("PageDown"));
        ASSERT_TRUE(c.scroll());
        // Read before settled(), which waits for the page to come to rest. The two figures agree
        // only if the key's scroll moved nothing after the call returned.
        const double at_return = y();
        if (c.at) {
            EXPECT_EQ(at_return, *c.at);
        }
        EXPECT_EQ(settled(), at_return);
    }

    // A handler that alerts on the scroll: the scroll is made, and the dialog waits for an answer.
    ASSERT_TRUE(p.goto_(server_->url("/ops/scroll_keys.html?alert")));
    auto scrolled = p.scroll_down(100);
    EXPECT_TRUE(scrolled) << scrolled.error().message();
    // The dialog may open after scroll_down has returned, so it is polled for; a failed query
    // counts as not open yet.
    EXPECT_TRUE(test::eventually([&] { return p.has_alert().value_or(false); }));
    // Must come before the position is read: an open alert blocks the page's scripts.
    ASSERT_TRUE(p.handle_alert(true, std::nullopt, 5000));
    EXPECT_EQ(y(), 100.0);
    (void)std::move(p).close();
}

TEST_F(OpsTest, ZoomRestoresThePagesOwnInlineZoom) {
    Page p = open(server_->url("/ops/zoom.html"));
    // Reads the inline style and the two bookkeeping attributes as one array; getAttribute gives
    // null for an attribute that is absent.
    const std::string attrs =
        "[document.documentElement.getAttribute('style'), "
        "document.documentElement.getAttribute('data-quorvale-zoom-managed'), "
        "document.documentElement.getAttribute('data-quorvale-zoom-original')]";
    ASSERT_TRUE(p.set_zoom_factor(1.5));
    EXPECT_EQ(*p.zoom_factor(), 1.5);
    // A second zoom on top of the first: the saved original must stay the page's 0.8 and not
    // become the 1.5 set by the first call.
    ASSERT_TRUE(p.set_zoom_factor(2));
    EXPECT_EQ(*p.zoom_factor(), 2.0);
    EXPECT_EQ(eval(p, attrs), json::parse(R"(["zoom: 2 !important;", "1", "0.8"])"));
    ASSERT_TRUE(p.reset_zoom_factor());
    // The style is back without the important mark, and both bookkeeping attributes are gone
    // rather than empty.
    EXPECT_EQ(eval(p, attrs), json::parse(R"(["zoom: 0.8;", null, null])"));
    // unmanaged again: the browser's own figure
    auto browser_zoom = p.zoom_factor();
    ASSERT_TRUE(browser_zoom) << browser_zoom.error().message();
    // The figure depends on the browser, so only its sign is checked.
    EXPECT_GT(*browser_zoom, 0);
    ASSERT_TRUE(p.reset_zoom_factor());  // nothing to undo
    EXPECT_EQ(eval(p, attrs), json::parse(R"(["zoom: 0.8;", null, null])"));

    ASSERT_TRUE(p.goto_(server_->url("/ops/plain.html")));
    ASSERT_TRUE(p.set_zoom_factor(1.25));
    ASSERT_TRUE(p.reset_zoom_factor());
    // This page had no style attribute, so the reset has to remove the attribute itself; an empty
    // one would read as "" and not as null.
    EXPECT_EQ(eval(p, attrs), json::parse("[null, null, null]"));

    // An inline zoom of the page's own marked important comes back marked so.
    eval(p, "document.documentElement.setAttribute('style', 'zoom: 0.8 !important'), true");
    ASSERT_TRUE(p.set_zoom_factor(2));
    EXPECT_EQ(*p.zoom_factor(), 2.0);
    ASSERT_TRUE(p.reset_zoom_factor());
    EXPECT_EQ(eval(p, attrs), json::parse(R"(["zoom: 0.8 !important;", null, null])"));
    // Clears the page for the last check below, which expects three nulls after the refused
    // factors.
    eval(p, "document.documentElement.removeAttribute('style'), true");

    // NaN needs its own case: it compares false with everything, so a plain test for "zero or
    // less" would let it through.
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        auto r = p.set_zoom_factor(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(kind(r.error()), "invalid_input");
        EXPECT_TRUE(r.error().detail().starts_with("zoom factor must be a positive finite number: ")) << r.error().detail();
    }
    EXPECT_EQ(p.set_zoom_factor(std::nan("")).error().detail(), "zoom factor must be a positive finite number: NaN");
    EXPECT_EQ(eval(p, attrs), json::parse("[null, null, null]"));
    (void)std::move(p).close();
}

TEST_F(OpsTest, StorageKeepsAwkwardTextsExactly) {
    Page p = open(server_->url("/ops/plain.html"));
    // Both kinds of quote, a backslash, line breaks, a closing script tag and U+2028 are texts
    // that can end or alter a script literal if they are pasted in unescaped.
    const std::string key = "k'\"\\\n<key>";
    const std::string value = "v'\"\\\r\n</script><b>\u2028";
    ASSERT_TRUE(p.set_local_storage(key, value));
    ASSERT_TRUE(p.set_session_storage(key, value));
    ASSERT_TRUE(p.set_local_storage("gone", std::string_view("x")));
    // Setting nullopt removes the entry, so getItem gives null for it further down.
    ASSERT_TRUE(p.set_local_storage("gone", std::nullopt));
    ASSERT_TRUE(p.refresh(false));
    // The reads below must run in the reloaded document, which shows that the texts were stored
    // and not merely held by the old page.
    ASSERT_TRUE(p.wait_for_doc_loaded(10000));
    // A JSON string is also a valid script literal, so the awkward key can be put straight into
    // the expression.
    const std::string k = page::json_string(key).value();
    EXPECT_EQ(eval(p, "localStorage.getItem(" + k + ")"), json::value(value));
    EXPECT_EQ(eval(p, "sessionStorage.getItem(" + k + ")"), json::value(value));
    EXPECT_EQ(eval(p, "localStorage.getItem('gone')"), json::value(nullptr));
    (void)std::move(p).close();
}

TEST_F(OpsTest, ClipboardNeedsASecureContext) {
    // The address is put together by hand to join the mapped host name with the server's port.
    Page insecure = open("http://" + std::string(kInsecureHost) + ":" + std::to_string(server_->port) + "/ops/plain.html");
    // Checks the premise: on a secure page the refusals below would not be about the context.
    ASSERT_EQ(eval(insecure, "window.isSecureContext"), json::value(false));
    auto read = insecure.clipboard_read_text();
    ASSERT_FALSE(read);
    EXPECT_EQ(kind(read.error()), "unsupported_operation");
    EXPECT_EQ(read.error().detail(), "clipboard_read_text() requires a secure-context page with navigator.clipboard");
    auto write = insecure.clipboard_write_text("x");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().detail(), "clipboard_write_text() requires a secure-context page with navigator.clipboard");
    (void)std::move(insecure).close();

    // 127.0.0.1 is secure: the clipboard may still refuse (no permission granted), never as unsupported
    Page local = open(server_->url("/ops/plain.html"));
    auto w = local.clipboard_write_text("copied");
    if (!w) {
        EXPECT_EQ(kind(w.error()), "javascript") << w.error().message();
    }
    auto r = local.clipboard_read_text();
    if (!r) {
        EXPECT_EQ(kind(r.error()), "javascript") << r.error().message();
    }
    (void)std::move(local).close();
}

TEST_F(OpsTest, ActiveElementLeavesNoMarker) {
    Page p = open(server_->url("/ops/focus.html"));
    // The browser runs autofocus in a rendering step after the load event.
    ASSERT_TRUE(test::eventually([&] { return eval(p, "document.activeElement.id") == json::value("focused"); }));
    auto active = p.active_element();
    ASSERT_TRUE(active) << active.error().message();
    // Two layers: the Result says whether the call worked, and the optional inside it whether any
    // element was active.
    ASSERT_TRUE(*active);
    EXPECT_EQ(*(*active)->attr("id"), "focused");
    EXPECT_EQ(eval(p, "document.querySelectorAll('[data-quorvale-page-marker]').length"), json::value(0));

    // Without a root element document.activeElement is null, which must come back as a success
    // holding nothing, not as an error.
    eval(p, "document.documentElement.remove(), true");
    auto none = p.active_element();
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(*none);
    (void)std::move(p).close();
}

TEST_F(OpsTest, CookiesSetRemoveAndClear) {
    Page p = open(server_->url("/app/page.html"));
    // The cookies belong to the shared browser, so the test starts by emptying them.
    ASSERT_TRUE(p.clear_cookies());
    // No cookies is nullopt rather than an empty string.
    EXPECT_EQ(*p.cookie_header(), std::nullopt);
    // neither url nor domain: the page's URL is the scope
    ASSERT_TRUE(p.set_cookie("  padded  ", " v1 ", std::nullopt, std::nullopt, std::nullopt));
    // A url of blanks counts as not given, so the domain and path set the scope.
    ASSERT_TRUE(p.set_cookie("bydomain", "v2", std::string_view("   "), std::string_view("127.0.0.1"),
                             std::string_view("/")));
    auto header = p.cookie_header();
    ASSERT_TRUE(header) << header.error().message();
    ASSERT_TRUE(*header);
    // A set, because the order of the cookies in the header is not part of the check.
    std::set<std::string> pairs;
    // Cuts the header at each "; ". For "a=1; b=2" the first pass takes "a=1" and leaves "b=2";
    // the second finds no separator, takes the rest and empties the view, which ends the loop.
    for (std::string_view rest = **header; !rest.empty();) {
        auto cut = rest.find("; ");
        pairs.emplace(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
    }
    EXPECT_EQ(pairs, (std::set<std::string>{"padded=v1", "bydomain=v2"}));
    // A script sees the cookie, so it was not set as HttpOnly.
    EXPECT_EQ(eval(p, "document.cookie.includes('padded=v1')"), json::value(true));

    // The name is trimmed here as it was when set, and the other cookie must survive the removal.
    ASSERT_TRUE(p.remove_cookie(" padded ", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(*p.cookie_header(), "bydomain=v2");
    ASSERT_TRUE(p.clear_cookies());
    EXPECT_EQ(*p.cookie_header(), std::nullopt);

    // on a page that is not a web address the browser's refusal comes through
    ASSERT_TRUE(p.goto_("about:blank"));
    auto refused = p.set_cookie("x", "1", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), QuorvaleError::Kind::PageOperation);
    EXPECT_TRUE(refused.error().detail().starts_with("page operation set cookie failed: ")) << refused.error().detail();
    (void)std::move(p).close();
}

// After a failed download the object is empty, and looking up a key in it inserts null. The
// callers that expect a null cookie would then still match, so the failure shows through the
// EXPECT here.
json::object echo_of(const Result<std::string>& saved) {
    EXPECT_TRUE(saved) << saved.error().message();
    if (!saved) return {};
    return json::parse(read_file(*saved)).as_object();
}

TEST_F(OpsTest, DownloadCarriesTheBrowsersCookiesForTheDownloadUrl) {
    // Decoded, the query asks for two cookies: "sid=1; Path=/" and "app=2; Path=/app".
    Page p = open(server_->url("/set-cookie?c=sid%3D1%3B%20Path%3D%2F&c=app%3D2%3B%20Path%3D%2Fapp"));
    // Both cookies apply to this page. Choosing them by the page's address instead of the
    // download's would therefore send app=2 as well.
    ASSERT_TRUE(p.goto_(server_->url("/app/page.html")));
    const std::string agent = *p.user_agent();

    auto saved = p.download(server_->url("/files/echo"));
    auto echo = echo_of(saved);
    // the Path=/app cookie stays out of /files, the Path=/ one goes along
    EXPECT_EQ(echo["cookie"], json::value("sid=1"));
    EXPECT_EQ(echo["user_agent"], json::value(agent));
    EXPECT_EQ(fs::path(*saved).parent_path(), downloads());
    EXPECT_EQ(fs::path(*saved).filename(), "echo.json");

    // The test does not create the "named" directory, so download_to has to.
    const fs::path target = tmp_->path() / "named" / "echo-copy.bin";
    auto to = p.download_to(server_->url("/files/echo"), target);
    ASSERT_TRUE(to) << to.error().message();
    EXPECT_EQ(fs::path(*to), target);
    EXPECT_EQ(echo_of(to)["cookie"], json::value("sid=1"));

    // the page on about:blank: the same download without cookies
    ASSERT_TRUE(p.goto_("about:blank"));
    EXPECT_EQ(echo_of(p.download(server_->url("/files/echo")))["cookie"], json::value(nullptr));
    ASSERT_TRUE(p.clear_cookies());
    (void)std::move(p).close();
}

TEST_F(OpsTest, SecureCookieOfAnHttpsPageStaysOffHttp) {
    Page p = open(server_->https_url("/set-cookie?c=sec%3D1%3B%20Secure%3B%20Path%3D%2F"));
    ASSERT_TRUE(p.goto_(server_->https_url("/app/page.html")));
    // Makes sure the cookie exists first; otherwise its absence from the http download would prove
    // nothing.
    ASSERT_EQ(*p.cookie_header(), "sec=1");
    auto echo = echo_of(p.download(server_->url("/files/echo")));
    EXPECT_EQ(echo["cookie"], json::value(nullptr));
    ASSERT_TRUE(p.clear_cookies());
    (void)std::move(p).close();
}

TEST_F(OpsTest, HostileSuggestedNamesStayInsideAndReplaceNothing) {
    Page p = open(server_->url("/app/page.html"));
    const fs::path dotfile = downloads() / ".bashrc";
    // The stream is a temporary, so the file is written and closed by the end of the statement.
    std::ofstream(dotfile) << "mine";
    // Takes the name that ".bashrc" would get if its dot were replaced by an underscore, so that a
    // download renamed that way meets an existing file.
    std::ofstream(downloads() / "_bashrc") << "also mine";
    // Counts the entries beside the downloads directory without going into it, so the files saved
    // there do not change the figure.
    const auto outside_before = std::distance(fs::directory_iterator(tmp_->path()), fs::directory_iterator());
    for (const char* name : {"../../x.txt", ".bashrc", "..", "."}) {
        std::string encoded;
        // Only the slash is encoded: "../../x.txt" becomes "..%2F..%2Fx.txt", which the query
        // carries as part of the suggested file name.
        for (char c : std::string(name)) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
        auto saved = p.download(server_->url("/download?text=evil&cd=attachment%3B%20filename%3D%22" + encoded + "%22"));
        ASSERT_TRUE(saved) << name << ": " << saved.error().message();
        const fs::path at(*saved);
        EXPECT_EQ(at.parent_path(), downloads()) << name;
        // Ruling out a leading dot covers hidden files as well as the names "." and "..".
        EXPECT_NE(at.filename().string().front(), '.') << name;
        EXPECT_EQ(read_file(at), "evil");
    }
    EXPECT_EQ(read_file(dotfile), "mine");
    EXPECT_EQ(read_file(downloads() / "_bashrc"), "also mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_->path()), fs::directory_iterator()), outside_before);
    (void)std::move(p).close();
}

TEST_F(OpsTest, Screenshots) {
    Page p = open(server_->url("/ops/shots.html"));
    const auto viewport = eval(p, "[window.innerWidth, window.innerHeight]").as_array();
    // The full page is as wide as the area inside the scroll bar and as high as the whole
    // document, whereas the viewport's size includes the scroll bar.
    const auto content = eval(p, "[document.documentElement.clientWidth, document.documentElement.scrollHeight]").as_array();
    const auto unscrolled = eval(p, kViewport);
    auto size = [](const image::Image& i) { return json::array{i.width, i.height}; };

    auto shot = p.screenshot_bytes(false, std::nullopt, std::nullopt);
    ASSERT_TRUE(shot) << shot.error().message();
    // Image pixels are compared with CSS pixels, which holds at a device scale factor of 1.
    EXPECT_EQ(size(decode(*shot)), viewport);

    // Scrolls away from the top, so that a capture that failed to restore the position would show.
    eval(p, "window.scrollTo(0, 700), true");
    auto full = p.screenshot_bytes(true, std::nullopt, std::nullopt);
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(size(decode(*full)), content);

    // the page is as it was: its viewport and scroll bar, scrolled where it was
    EXPECT_EQ(eval(p, "window.scrollY"), json::value(700));
    EXPECT_EQ(size(decode(*p.screenshot_bytes(false, std::nullopt, std::nullopt))), viewport);
    EXPECT_EQ(eval(p, kViewport), unscrolled);

    auto missing = p.save_screenshot(tmp_->path() / "no-such-dir" / "s.png", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(kind(missing.error()), "io");
    EXPECT_EQ(missing.error().detail(), "failed to write screenshot file " + (tmp_->path() / "no-such-dir" / "s.png").string() +
                                            ": No such file or directory");
    // a FIFO without a reader fails at once instead of holding the call
    const fs::path fifo = tmp_->path() / "shot.fifo";
    // Opening a FIFO for writing normally blocks until a reader comes; a non-blocking open fails
    // instead with "No such device or address", the text expected below.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto unread = p.save_screenshot(fifo, false);
    ASSERT_FALSE(unread);
    EXPECT_EQ(kind(unread.error()), "io");
    EXPECT_EQ(unread.error().detail(), "failed to write screenshot file " + fifo.string() + ": No such device or address");
    const fs::path existing = tmp_->path() / "shot.jpg";
    std::ofstream(existing) << "old content that is longer than nothing";
    ASSERT_TRUE(p.save_screenshot(existing, true));
    EXPECT_EQ(size(decode(read_file(existing))), content);  // PNG whatever the extension

    // a capture beyond the viewport, which the browser leaves without its scroll bar until
    // the viewport's size changes: it is back, and the page where it was scrolled
    eval(p, "window.scrollTo(0, 40), true");
    const auto scrolled = eval(p, kViewport);
    // The pairs are corners, not an origin and a size: 110 - 10 gives 100 pixels across and 70 -
    // 20 gives 50 down.
    auto clip = p.screenshot_bytes(false, std::pair{10.0, 20.0}, std::pair{110.0, 70.0});
    ASSERT_TRUE(clip) << clip.error().message();
    auto red = decode(*clip);
    ASSERT_EQ(size(red), (json::array{100, 50}));
    std::size_t not_red = 0;
    // Four bytes per pixel, in the order red, green, blue, alpha. Counting the mismatches gives
    // one failure with a total instead of up to 5000 separate ones.
    for (std::size_t i = 0; i < red.rgba.size(); i += 4)
        not_red += !(red.rgba[i] == 255 && red.rgba[i + 1] == 0 && red.rgba[i + 2] == 0 && red.rgba[i + 3] == 255);
    EXPECT_EQ(not_red, 0u);
    EXPECT_EQ(eval(p, kViewport), scrolled);
    EXPECT_EQ(eval(p, "window.scrollY"), json::value(40));

    auto one = p.screenshot_bytes(false, std::pair{1.0, 1.0}, std::nullopt);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().detail(), "screenshot clip requires both left_top and right_bottom");
    auto swapped = p.screenshot_bytes(false, std::pair{110.0, 70.0}, std::pair{10.0, 20.0});
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().detail(), "screenshot clip requires right_bottom to be greater than left_top");
    // a bitmap of some 2 GiB takes the whole browser down as it is drawn
    auto huge = p.screenshot_bytes(false, std::pair{0.0, 0.0}, std::pair{100000.0, 100000.0});
    ASSERT_FALSE(huge);
    EXPECT_EQ(kind(huge.error()), "page_operation");
    EXPECT_NE(huge.error().detail().find("a capture of 100000 x 100000 pixels is more than the browser can draw"),
              std::string::npos)
        << huge.error().detail();
    // An ordinary capture still works, so the refused one did not cost the browser its life.
    EXPECT_EQ(size(decode(*p.screenshot_bytes(false, std::nullopt, std::nullopt))), viewport);

    (void)std::move(p).close();
}

TEST_F(OpsTest, WrappedScriptMayEndInALineComment) {
    Page p = open(server_->url("/ops/plain.html"));
    // The script is an expression here and a function body with its own return further down. In
    // both forms a trailing line comment would swallow any wrapper text that followed on the same
    // line.
    auto expr = p.run_js_with_options("1 + 1 // two", json::array{}, true, std::nullopt);
    ASSERT_TRUE(expr) << expr.error().message();
    EXPECT_EQ(*expr, json::value(2));
    auto body = p.run_js_with_options("return 3; // three", json::array{}, false, std::nullopt);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, json::value(3));
    (void)std::move(p).close();
}

TEST_F(OpsTest, AbandonedFullPageCaptureLeavesNoOverride) {
    Page p = open(server_->url("/ops/shots.html"));
    const auto viewport = eval(p, kViewport);
    // A 30000 px document with a fine repeating gradient gives the capture far more to draw, and
    // the scroll to 900 gives it a position to restore.
    eval(p, "document.body.style.height = '30000px', document.body.style.background = "
            "'repeating-linear-gradient(red, blue 7px, green 13px)', window.scrollTo(0, 900), true");
    Result<std::string> shot = std::string();
    {
        // Cuts the command limit to 40 ms for the capture alone. The override ends with the block,
        // so the evaluations that follow run under the usual limit.
        settings::testing::ScopedOverride quick([](SettingsSnapshot& s) { s.cdp_timeout_secs = 0.04; });
        shot = p.screenshot_bytes(true, std::nullopt, std::nullopt);
    }
    // Either ending is accepted: a fast capture may finish in time, but a failed one must have
    // failed by time-out.
    if (!shot) {
        EXPECT_EQ(shot.error().kind(), QuorvaleError::Kind::Timeout) << shot.error().message();
    }
    // the capture the caller gave up on still ends with the clear, which the browser would
    // undo if it came while the capture ran; and the document is scrolled back where it was
    expect_viewport_back(p, viewport, 900, 750);
    (void)std::move(p).close();
}

// The page's resize handler alerts during the capture: the viewport's size and the scroll
// position come back once the dialog is answered (the scroll bar may stay hidden then).
TEST_F(OpsTest, FullPageCaptureThatADialogHoldsLeavesNoOverride) {
    constexpr const char* kSize = "[window.innerWidth, window.innerHeight]";
    Page p = open(server_->url("/ops/resize_alert.html"));
    const auto viewport = eval(p, kSize);
    eval(p, "window.scrollTo(0, 700), true");
    (void)p.screenshot_bytes(true, std::nullopt, std::nullopt);  // the dialog may stop it
    // Waits up to 5 s for the dialog and returns its text, which shows that it was the page's
    // resize handler that spoke.
    auto answered = p.handle_alert(true, std::nullopt, 5000);
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(*answered, std::optional<std::string>("resized"));
    // 250 polls with 20 ms between them allow at least 5 s for the size and the position to return
    // after the answer.
    expect_viewport_back(p, viewport, 700, 250, kSize);
    (void)std::move(p).close();
}

}  // namespace
}  // namespace quorvale
