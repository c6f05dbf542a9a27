// The element handle: derivations, the element script runner and the state scripts, against
// headless Chromium.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "cdp/support.hpp"
#include "element/element.hpp"

namespace json = boost::json;
namespace cdp = quorvale::platform::cdp;
using quorvale::Element;
using quorvale::Locator;
using quorvale::QuorvaleError;

namespace {

// Writes one fixed page into headless Chromium when the suite starts and checks element handles
// against it. Each test gets its elements from a helper that looks up a CSS selector and joins the
// found handle to the shared page and runtime. The page is not written again between tests, so a
// change to the document carries over. The last test removes #child, which the first one reads, so
// the order of declaration matters.
constexpr const char* kPage = R"HTML(
<div id="box" style="width:100px;height:50px">box <i id="child">child</i></div>
<div id="zero" style="width:0;height:10px"></div>
<div id="under" style="position:absolute;left:0;top:200px;width:50px;height:50px"></div>
<div id="over" style="position:absolute;left:0;top:200px;width:50px;height:50px;background:red"></div>
<div id="far" style="position:absolute;left:0;top:5000px;width:10px;height:10px"></div>
<svg id="svg"><circle r="1"></circle></svg>
<button id="btn" disabled>b</button>
)HTML";

class ElementTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        browser_ = new qtest::Chromium;
        if (!browser_->start()) return;
        page_ = new cdp::PageHandle(browser_->first_page());
        // Serializing the HTML as JSON makes it a quoted JavaScript string literal, so its quotes
        // and line breaks survive inside document.write. The closing true gives the evaluation a
        // plain value to return.
        std::string script = "document.open(); document.write(" + json::serialize(json::value(kPage)) +
                             "); document.close(); true";
        auto r = browser_->runtime->block_on(page_->evaluate(script)).value();
        ASSERT_TRUE(r) << r.error().display();
    }
    static void TearDownTestSuite() {
        // The page handle came from this browser, so it goes first.
        delete page_;
        delete browser_;
    }

    // A failed look-up is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value. The element then comes back with an empty handle. No query path is set
    // here; tests that need one add it.
    static Element element(const std::string& selector) {
        auto h = browser_->runtime->block_on(cdp::find_css(*page_, selector)).value();
        EXPECT_TRUE(h) << h.error().display();
        Element e;
        e.runtime = browser_->runtime;
        e.cdp_page = *page_;
        if (h) e.cdp_element = *h;
        return e;
    }

    static qtest::Chromium* browser_;
    static cdp::PageHandle* page_;
};

qtest::Chromium* ElementTest::browser_ = nullptr;
cdp::PageHandle* ElementTest::page_ = nullptr;

TEST_F(ElementTest, QueryPathDerivations) {
    Element bare = element("#box");
    auto a = *Locator::parse("#box");
    auto b = *Locator::parse("xpath:./i");
    // An element without a query path has nothing to extend, so the result is empty rather than a
    // path holding only a.
    EXPECT_EQ(bare.query_path_with(a), std::nullopt);
    Element found = element("#box").with_query_path(std::vector<Locator>{a});
    // Extending gives a new list, {a, b}; the next check shows that found still holds {a}.
    EXPECT_EQ(found.query_path_with(b), (std::vector<Locator>{a, b}));
    EXPECT_EQ(found.query_path, std::vector<Locator>{a});
    // The path is replaced, not appended to, and the copy leaves found as it was for the checks
    // below.
    Element replaced = Element(found).with_query_path(std::vector<Locator>{b});
    EXPECT_EQ(replaced.query_path, std::vector<Locator>{b});
    found.js_timeout_ms = 1234;
    // Path and time-out come from found, the node from the second argument: the text read at the
    // end is that of #child, not of #box.
    Element moved = Element::from_resolved_inner(found, element("#child").cdp_element);
    EXPECT_EQ(moved.query_path, found.query_path);
    EXPECT_EQ(moved.js_timeout_ms, 1234u);
    EXPECT_FALSE(moved.browser);
    EXPECT_FALSE(moved.upload_tracker);
    EXPECT_EQ(*moved.text(), "child");
}

TEST_F(ElementTest, Scripts) {
    Element box = element("#box");
    EXPECT_EQ(*box.run_js("return 1 + 1;"), json::value(2));
    // With the third argument true the text is an expression, whose value comes back without a
    // return.
    EXPECT_EQ(*box.run_js_with_options("1 + 1", json::array{}, true, std::nullopt), json::value(2));
    // The first argument is "#" and this is the element, so "#" + "box" gives "#box".
    EXPECT_EQ(*box.run_js_with_options("args[0] + this.id", json::array{"#"}, true, std::nullopt), json::value("#box"));
    EXPECT_EQ(*box.run_js("return {a: 1};"), json::value(nullptr));      // structures do not come back
    EXPECT_EQ(*box.run_js("return JSON.stringify([1, 2]);"), json::value("[1,2]"));
    EXPECT_EQ(*box.run_js("throw new Error('boom');"), json::value(nullptr));
    // A thrown string is a plain value and comes back, while the Error object above comes back as
    // null.
    EXPECT_EQ(*box.run_js("throw 'boom';"), json::value("boom"));

    // The promise never settles, so only the time-out of 0 can end this call.
    auto hang = box.run_js_with_options("return new Promise(() => {});", json::array{}, false, 0);
    ASSERT_FALSE(hang);
    EXPECT_EQ(hang.error().kind(), QuorvaleError::Kind::Timeout);
    EXPECT_EQ(hang.error().message(), "timeout waiting for locator: javascript execution timed out");

    qtest::TempDir dir;
    auto file = dir.path() / "script.js";
    std::ofstream(file) << "return this.id + '!';";
    EXPECT_EQ(*box.run_js(file.string()), json::value("box!"));
    // A directory runs as script text, which throws: null, as every element script that throws.
    EXPECT_EQ(*box.run_js(dir.path().string()), json::value(nullptr));
}

TEST_F(ElementTest, TagAndStates) {
    EXPECT_EQ(*element("#box").tag(), "div");
    EXPECT_EQ(*element("#svg").tag(), "svg");
    EXPECT_FALSE(*element("#zero").is_covered());          // no box
    EXPECT_FALSE(*element("#box").is_covered());           // its own child at the centre is fine
    // Both boxes fill the same 50 by 50 square at top 200, and #over comes later in the document,
    // so it is painted on top at their common centre.
    EXPECT_TRUE(*element("#under").is_covered());
    EXPECT_FALSE(*element("#over").is_covered());
    EXPECT_TRUE(*element("#box").is_in_viewport());
    EXPECT_FALSE(*element("#far").is_in_viewport());
    EXPECT_FALSE(*element("#zero").is_in_viewport());
    EXPECT_FALSE(*element("#btn").is_enabled());
    EXPECT_TRUE(*element("#box").is_enabled());
    EXPECT_TRUE(*element("#box").is_displayed());

    // The handle must be taken before the removal, since the selector finds nothing afterwards.
    Element gone = element("#child");
    ASSERT_TRUE(*gone.is_alive());
    ASSERT_TRUE(element("#box").run_js("this.querySelector('i').remove(); return true;"));
    EXPECT_FALSE(*gone.is_alive());
    Element stale = gone;
    // An unknown object id makes the call itself fail, unlike the removed node above, for which
    // the script still runs and answers false.
    stale.cdp_element.object_id = "no-such-object";
    EXPECT_FALSE(*stale.is_alive());        // a failing script counts as not alive
    auto failed = stale.is_displayed();     // other states pass the failure on
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), QuorvaleError::Kind::JavaScript);
    // Text is not read through a state script, so its failure has another kind and names the
    // operation.
    auto read = stale.text();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), QuorvaleError::Kind::PageOperation);
    EXPECT_TRUE(read.error().detail().starts_with("element operation read inner text failed: ")) << read.error().detail();
}

}  // namespace
