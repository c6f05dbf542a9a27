// Frames, frame resolution, re-location and look-up below an element, against a real headless
// Chromium and same-origin pages of the fixture server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>

#include "support/eventually.hpp"
#include "browser/browser.hpp"
#include "browser/browser_support.hpp"
#include "element/element.hpp"
#include "http/fixture_server.hpp"
#include "page/frame.hpp"
#include "page/lookup.hpp"
#include "settings_testing.hpp"
#include "target/runner.hpp"
#include "shadow_root/shadow_root.hpp"
#include "support/browser_suite.hpp"
#include "support/test_options.hpp"

namespace quorvale {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace cdp = platform::cdp;
using Clock = std::chrono::steady_clock;

using test::eventually;

std::string text_of(const Element& e) {
    auto t = e.text();
    EXPECT_TRUE(t) << t.error().message();
    return t && *t ? **t : std::string("<none>");
}

std::string id_of(const Element& e) {
    auto a = e.attr("id");
    return a && *a ? **a : std::string("<none>");
}

// Fixture for the tests that need a live browser. The helpers below turn a locator or a script
// expression into a Frame or an Element and count leftover marks, so that the tests can state just
// what they compare.
class FramesTest : public test::BrowserSuite<FramesTest> {
protected:
    static std::string url(const std::string& path) { return server_->url(path); }
    static const testing::FixtureServer& server() { return *server_; }
    // The page with a frame from another site (127.0.0.2), which runs in a renderer of its own.
    static std::string cross_page_path() {
        return "/frames/cross.html?other=http://127.0.0.2:" + std::to_string(server_->other_port);
    }

    // The locator must match a frame's owner element. Tests that expect a miss call p.frame()
    // themselves and look at the error.
    static Frame frame(const Page& p, const std::string& locator) {
        auto f = p.frame(locator);
        EXPECT_TRUE(f) << locator << ": " << f.error().message();
        return std::move(*f);
    }

    // An element for what `expression` gives in the frame's document (or the page's).
    static Element element_of(const Page& p, const std::optional<std::string>& frame_id, const std::string& expression) {
        cdp::Json params;
        params["expression"] = expression;
        // Without a contextId, Runtime.evaluate runs in the main document. With one it runs in
        // that frame's context, so `document` in the expression means the frame's document.
        if (frame_id) {
            auto ctx = p.runtime()->block_on(p.frame_context_id(*frame_id));
            EXPECT_TRUE(ctx && *ctx);
            params["contextId"] = **ctx;
        }
        auto reply = p.runtime()->block_on(p.cdp_page().call("Runtime.evaluate", std::move(params)));
        EXPECT_TRUE(reply && *reply);
        // The expression has to give an object such as a DOM node: a null or a plain value comes
        // back without an objectId, and at() would throw.
        std::string object_id(reply->value().at("result").as_object().at("objectId").as_string());
        // Going through the object id reaches nodes that the tests do not ask a locator for: one
        // inside a shadow tree, or the body of a document that has no window.
        auto handle = p.runtime()->block_on(cdp::element_from_object(p.cdp_page(), object_id));
        EXPECT_TRUE(handle && *handle);
        return page::page_element(p, std::move(**handle), 30000);
    }

    // querySelectorAll stops at a frame's border, so the page and the frame are asked separately
    // and the counts added: a mark left on the iframe element and none inside it gives 1 + 0 = 1.
    // Frames nested deeper are not counted.
    static std::size_t page_markers_left(const Page& p, const Frame& f) {
        const std::string q = "document.querySelectorAll('[data-quorvale-page-marker]').length";
        return static_cast<std::size_t>(eval(p, q).to_number<double>() + eval_in(f, q).to_number<double>());
    }

};

// ------------------------------------------------------------------------ pure pieces

TEST(FramePieces, StringListsAndFrameTrees) {
    // A set `list` means the conversion must succeed with those entries. With nullopt it must
    // fail, and `error` is the exact detail text expected.
    struct Case {
        const char* json;
        std::optional<std::vector<std::string>> list;
        const char* error;
    };
    // An empty array is a valid empty list, while one entry of another type rejects the whole
    // array: ["a",3] gives an error naming 3, not a list with "a" alone. The leading "r" in the
    // messages is the label passed to value_as_string_vec.
    const Case cases[] = {
        {R"(["a","b"])", std::vector<std::string>{"a", "b"}, ""},
        {"[]", std::vector<std::string>{}, ""},
        {R"(["a",3])", std::nullopt, "r returned a non-string entry: 3"},
        {"{}", std::nullopt, "r did not return an array: {}"},
        {"null", std::nullopt, "r did not return an array: null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto got = page::value_as_string_vec(json::parse(c.json), "r");
        if (c.list) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *c.list);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), QuorvaleError::Kind::JavaScript);
            EXPECT_EQ(got.error().detail(), c.error);
        }
    }
    // The ids come out depth first, a parent before its children: main, A, A1, B. Going level by
    // level would give main, A, B, A1. FrameTreeParentsAndCachePruning expects the same order from
    // a live page.
    auto tree = json::parse(R"({"frame":{"id":"main"},"childFrames":[{"frame":{"id":"A"},
        "childFrames":[{"frame":{"id":"A1"}}]},{"frame":{"id":"B"}}]})");
    std::vector<std::string> ids;
    page::collect_frame_ids(tree.as_object(), ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"main", "A", "A1", "B"}));
    // The mark's value goes into the XPath in double quotes, and the star lets it match an element
    // of whatever tag.
    EXPECT_EQ(page::marker_xpath("quorvale-page-7"), "xpath://*[@data-quorvale-page-marker=\"quorvale-page-7\"]");
}

// ------------------------------------------------------------------------ frames

TEST_F(FramesTest, FrameLooksUpInItsOwnDocumentOnly) {
    // The page and its frame both hold p.x elements, so the same locator matches in either
    // document. The texts tell them apart: "in one" and "in two" lie in the frame, "out" on the
    // page.
    Page p = open("/frames/main.html");
    Frame f = frame(p, "#f");

    auto first = f.find("css:p.x");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(text_of(*first), "in one");
    // An element found through a frame shares the frame's element configuration, which is a
    // different one from the page's.
    EXPECT_EQ(first->element_config, f.element_config());
    EXPECT_NE(first->element_config, p.element_config());
    // The path has one step, and that step is a marker XPath instead of the css:p.x that was asked
    // for. Just its beginning is compared, so the number behind the prefix may change. The count
    // at the end of the test shows that no element still carries such a mark.
    ASSERT_TRUE(first->query_path);
    ASSERT_EQ(first->query_path->size(), 1u);
    EXPECT_TRUE(first->query_path->front().original.starts_with("xpath://*[@data-quorvale-page-marker=\"quorvale-page-"));

    // Text nodes of the union are skipped.
    auto all = f.find_all("xpath://p[@class='x'] | //body/text()");
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(text_of((*all)[0]), "in one");
    EXPECT_EQ(text_of((*all)[1]), "in two");

    // The page's own search must not descend into the iframe: one match, not the three that both
    // documents hold together.
    auto outside = p.find_all("css:p.x");
    ASSERT_TRUE(outside);
    ASSERT_EQ(outside->size(), 1u);
    EXPECT_EQ(text_of((*outside)[0]), "out");

    EXPECT_EQ(page_markers_left(p, f), 0u);
}

// Frame and shadow-root look-ups go to the frame's context and the root's object: no mark is
// written and nothing is searched page-wide, however large the page around them is.
TEST_F(FramesTest, LookUpsInAFrameOrARootOfALargePageSendNoSearch) {
    Page p = open("/frames/main.html");
    // One copy of the markup is 11 + 80 + 13 = 104 characters, so 10000 copies add 1,040,000 to
    // the document. The shadow root is closed, so host.shadowRoot is null for page scripts and the
    // root cannot be reached through that property.
    eval(p,
         "(() => { document.body.insertAdjacentHTML('beforeend', ('<div><span>' + 'x'.repeat(80) + "
         "'</span></div>').repeat(10000)); const h = document.createElement('div'); h.id = 'host'; "
         "document.body.appendChild(h); h.attachShadow({mode: 'closed'}).innerHTML = '<p>a</p><p class=\"x\">b</p>'; "
         "return document.documentElement.outerHTML.length > 1000000; })()");
    Frame f = frame(p, "#f");
    auto host = p.find("css:#host");
    ASSERT_TRUE(host);
    auto root = host->shadow_root();
    ASSERT_TRUE(root && *root);
    const auto conn = p.cdp_page().connection();
    const char* page_wide[] = {"DOM.performSearch", "DOM.getSearchResults", "DOM.setAttributeValue", "DOM.getDocument"};
    // The counts are taken after the frame and the root are resolved, so whatever resolving them
    // sends is left out. before[i] belongs to page_wide[i], and the loop at the end relies on the
    // two having the same order.
    std::vector<std::uint64_t> before;
    for (auto m : page_wide) before.push_back(conn.sent_count(m));

    auto in_frame = f.find("css:p.x");
    ASSERT_TRUE(in_frame) << in_frame.error().message();
    EXPECT_EQ(text_of(*in_frame), "in one");
    // Two matches are the frame's own paragraphs. The page around it has a p as well, which would
    // raise the count if the search went page-wide.
    auto all = f.find_all("xpath://p");
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->size(), 2u);
    auto in_root = (*root)->find("css:p.x");
    ASSERT_TRUE(in_root) << in_root.error().message();
    EXPECT_EQ(text_of(*in_root), "b");
    auto by_xpath = (*root)->find_all("xpath://p");
    ASSERT_TRUE(by_xpath) << by_xpath.error().message();
    EXPECT_EQ(by_xpath->size(), 2u);
    // The way back from the root to its host lies within the counted stretch too, so it must also
    // do without a page-wide call.
    auto back = (*root)->host();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(id_of(*back), "host");

    // Equal counts mean that not one such call was sent for the look-ups in the frame, those in
    // the root, or host(). The method name is added to the message to tell which one was.
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(conn.sent_count(page_wide[i]), before[i]) << page_wide[i];
    EXPECT_EQ(page_markers_left(p, f), 0u);
}

TEST_F(FramesTest, FrameMissesAndBadLocators) {
    Page p = open("/frames/main.html");
    Frame f = frame(p, "#f");

    // The blanks around the locator are trimmed before it is quoted in the error. A miss is an
    // error for find(), whereas find_all() below succeeds with an empty list.
    auto miss = f.find(" css:#nope ");
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().kind(), QuorvaleError::Kind::ElementNotFound);
    EXPECT_EQ(miss.error().detail(), "frame element not found: css:#nope");
    auto none = f.find_all("css:#nope");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(page_markers_left(p, f), 0u);

    // An empty locator is refused outright instead of being retried: the limit of one second lies
    // well below the 5000 ms timeout that a retry would use up.
    const auto start = Clock::now();
    auto empty = p.frame_with_timeout("", 5000);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), QuorvaleError::Kind::UnsupportedLocator);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

    auto absent = p.frame("#missing");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind(), QuorvaleError::Kind::ElementNotFound);
}

TEST_F(FramesTest, FrameIdUrlTitleAndSharedCacheEntries) {
    Page p = open("/frames/main.html");
    Frame f = frame(p, "#f");
    // The list starts with the main frame, so the page's single iframe is at index 1.
    auto ids = p.download_scope_frame_ids();
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 2u);
    EXPECT_EQ(f.frame_id(), (*ids)[1]);

    auto title = f.title();
    ASSERT_TRUE(title) << title.error().message();
    // The result has three layers: the call succeeded, a title is present, and that title is the
    // empty string. A frame without a title is thus told apart from a failed read.
    ASSERT_TRUE(title->has_value());
    EXPECT_EQ(**title, "");
    auto u = f.url();
    ASSERT_TRUE(u && *u);
    EXPECT_EQ(**u, url("/frames/child.html"));

    // Resolving the same owner a second time gives back the same cached handle and the same
    // configuration, so two Frame objects for one iframe share their settings.
    Frame again = frame(p, "#f");
    EXPECT_EQ(again.owner_handle(), f.owner_handle());
    EXPECT_EQ(again.element_config(), f.element_config());
    EXPECT_EQ(id_of(again.owner()), "f");
    // The cached owner keeps nothing that leads back to the page or the browser.
    EXPECT_FALSE(f.owner_handle()->browser);
    EXPECT_FALSE(f.owner_handle()->frame_cache);
    // The link to the browser is on the Element that owner() hands out, not on the cached handle.
    // FramesRelease at the end of the file checks the effect: a browser whose page made frames
    // still ends with its last handle.
    EXPECT_TRUE(again.owner().browser);
}

TEST_F(FramesTest, FrameTreeParentsAndCachePruning) {
    Page p = open("/frames/tree.html");
    auto ids = p.download_scope_frame_ids();
    ASSERT_TRUE(ids);
    // The four are the main frame, #a with #a1 inside it, and #b.
    ASSERT_EQ(ids->size(), 4u);
    auto main = p.main_frame_id();
    ASSERT_TRUE(main);
    EXPECT_EQ((*ids)[0], *main);

    Frame a = frame(p, "#a");
    Frame b = frame(p, "#b");
    // #a1 lies in the document of #a, where a look-up from the page does not reach. Its owner
    // element is therefore found through frame `a` and then turned into a Frame, which takes the
    // element over.
    auto a1_owner = a.find("css:#a1");
    ASSERT_TRUE(a1_owner) << a1_owner.error().message();
    auto a1 = p.frame_from_element(std::move(*a1_owner));
    ASSERT_TRUE(a1) << a1.error().message();
    // Parents come before their children and a subtree is finished before the next sibling, so a1
    // stands between a and b.
    EXPECT_EQ((*ids)[1], a.frame_id());
    EXPECT_EQ((*ids)[2], a1->frame_id());
    EXPECT_EQ((*ids)[3], b.frame_id());

    // A failed call gives "<failed>" and not nullopt. Otherwise an error would look like the
    // answer for the main frame, which has no parent.
    auto parent = [&](const std::string& id) {
        auto r = page::block_on(*p.runtime(), p.frame_parent_id(id), "test");
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::optional<std::string>("<failed>");
    };
    EXPECT_EQ(parent(a1->frame_id()), a.frame_id());
    EXPECT_EQ(parent(a.frame_id()), *main);
    EXPECT_EQ(parent(*main), std::nullopt);
    auto leaf = a1->find("css:#leaf");
    ASSERT_TRUE(leaf) << leaf.error().message();
    EXPECT_EQ(text_of(*leaf), "leaf");

    // True when both the owner cache and the configuration cache have an entry under this frame
    // id.
    auto cached = [&](const std::string& id) {
        return p.frame_cache()->with([&](auto& m) { return m.contains(id); }) &&
               p.frame_config_cache()->with([&](auto& m) { return m.contains(id); });
    };
    EXPECT_TRUE(cached(b.frame_id()));
    eval(p, "document.getElementById('b').remove(), true");
    // The removal takes a moment to show in the frame tree, so the test waits for the count to go
    // from 4 to 3. A failed read counts as an empty list, size 0, and is simply tried again.
    ASSERT_TRUE(eventually([&] { return p.download_scope_frame_ids().value_or(std::vector<std::string>{}).size() == 3; }));
    (void)frame(p, "#a");
    // Resolving #a above is what drops the entries of the frame that went away. The entry of a1
    // stays although that call did not ask for it, because its frame still exists.
    EXPECT_FALSE(cached(b.frame_id()));
    EXPECT_TRUE(cached(a.frame_id()));
    EXPECT_TRUE(cached(a1->frame_id()));
    // Asking for the parent of a vanished frame is no error: it succeeds with nullopt, the same
    // answer as for the main frame.
    auto gone_parent = page::block_on(*p.runtime(), p.frame_parent_id(b.frame_id()), "test");
    ASSERT_TRUE(gone_parent);
    EXPECT_EQ(*gone_parent, std::nullopt);
}

TEST_F(FramesTest, NonFrameOwnerHasNoFrameIdAndKeepsNoMarker) {
    // #plain exists but is no frame, so the error is PageOperation. ElementNotFound is for a
    // locator that matches nothing, as in FrameMissesAndBadLocators.
    Page p = open("/frames/tree.html");
    auto f = p.frame("#plain");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), QuorvaleError::Kind::PageOperation);
    EXPECT_EQ(f.error().detail(), "frame element has no frame id");
    // The failed resolution has to clean up as well: a mark written while looking for the frame id
    // must be gone by the time the error is returned.
    EXPECT_EQ(eval(p, "document.querySelectorAll('[data-quorvale-page-marker]').length"), json::value(0));
}

TEST_F(FramesTest, MarkerSearchesForOneOwnerFromSeveralThreadsEachFindTheFrame) {
    // An owner whose description fails (here: a backend node id the browser does not know) is
    // found by the marker search, which threads resolving the same owner at once run together.
    Page p = open("/frames/tree.html");
    // This is resolved with a sound owner first, so the threads below have an id to compare with
    // that did not come from the marker search.
    const std::string expected = frame(p, "#a").frame_id();
    // The object id is real and the backend node id is made up, so the element can still be
    // reached through its object while a lookup by node id fails. Each call evaluates the
    // expression again and builds a new handle. When that fails, the thread turns the nullopt into
    // an error and counts it with the others.
    auto stale_owner = [&]() -> std::optional<Element> {
        cdp::Json params;
        params["expression"] = "document.getElementById('a')";
        auto reply = p.runtime()->block_on(p.cdp_page().call("Runtime.evaluate", std::move(params)));
        if (!reply || !*reply) return std::nullopt;
        std::string object_id(reply->value().at("result").as_object().at("objectId").as_string());
        return page::page_element(p, cdp::make_element_handle(p.cdp_page(), std::move(object_id), 987654321), 30000);
    };
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    std::vector<std::thread> threads;
    // Four threads with ten rounds each make 40 resolutions of one owner. The lambdas capture
    // locals by reference, so the join below has to come before the test reads the failures or
    // returns.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto owner = stale_owner();
                auto f = owner ? p.frame_from_element(std::move(*owner)) : Result<Frame>(fail(QuorvaleError::Io("no owner")));
                // The lock is taken after the resolution and covers just the vector. Taken
                // earlier, it would run the resolutions one at a time, and the overlap this test
                // is about would not happen.
                std::lock_guard lock(failures_mutex);
                if (!f) failures.push_back(f.error().message());
                else if (f->frame_id() != expected) failures.push_back("another frame: " + f->frame_id());
            }
        });
    for (auto& t : threads) t.join();
    // The streamed part is evaluated just when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
    EXPECT_EQ(eval(p, "document.querySelectorAll('[data-quorvale-page-marker]').length"), json::value(0));
}

TEST_F(FramesTest, FramesOfAlternatingSitesAreReachedLevelByLevel) {
    // Each level runs in another renderer than the one around it: the owner of the next level
    // is found in the frame of this one, whose session runs it.
    Page p = open("/frames/alternate.html?d=4&other=http://127.0.0.2:" + std::to_string(server().other_port));
    // With d=4 the page itself is level 4, and the frame in its #next shows level 3.
    std::optional<Frame> f = frame(p, "#next");
    // Four rounds, for levels 3, 2, 1 and 0. The loop leaves in the middle because the innermost
    // level is checked like the others but has no further frame to go into.
    for (int level = 3;; --level) {
        SCOPED_TRACE(level);
        // A frame can be resolved before its document has loaded, so the wait covers both the
        // element's appearance and its text.
        ASSERT_TRUE(eventually([&] {
            auto shown = f->find("css:#level");
            return shown && text_of(*shown) == "level " + std::to_string(level);
        }));
        auto u = f->url();
        ASSERT_TRUE(u && *u);
        EXPECT_TRUE(u->value().starts_with(level % 2 ? "http://127.0.0.2:" : "http://127.0.0.1:")) << **u;
        if (level == 0) break;
        auto owner = f->find("css:#next");
        ASSERT_TRUE(owner) << owner.error().message();
        auto next = p.frame_from_element(std::move(*owner));
        ASSERT_TRUE(next) << next.error().message();
        // The parent link is checked before `f` moves on to the next frame, since it is compared
        // with the frame the owner was found in.
        auto parent = page::block_on(*p.runtime(), p.frame_parent_id(next->frame_id()), "test");
        ASSERT_TRUE(parent && *parent);
        EXPECT_EQ(**parent, f->frame_id());
        f = std::move(*next);
    }
    auto press = f->find("css:#press");
    ASSERT_TRUE(press) << press.error().message();
    ASSERT_TRUE(press->click()) << "click at the innermost level";
    // The button notes its clicks in data-clicks, so "1" means that the click landed on it, and
    // once.
    EXPECT_EQ(press->attr("data-clicks").value().value_or("?"), "1");
    auto ids = p.download_scope_frame_ids();
    ASSERT_TRUE(ids);
    // The page and the four frames of levels 3 to 0.
    EXPECT_EQ(ids->size(), 5u);
}

TEST_F(FramesTest, ScriptsInFrames) {
    Page p = open("/frames/main.html");
    Frame f = frame(p, "#f");

    const auto start = Clock::now();
    // The promise does not settle, so the call can end by its own limit alone. The bound of three
    // seconds shows that the 300 given here was applied and not some longer default.
    auto never = f.run_js_with_options("new Promise(() => {})", json::array{}, true, 300);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().kind(), QuorvaleError::Kind::Timeout);
    EXPECT_EQ(never.error().detail(), "javascript execution timed out");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

    // The array's entries reach the script as `args`: args[0] is 4, and 4 + 1 gives 5. Getting the
    // number and not a promise shows that the third argument makes the call await the result.
    auto awaited = f.run_js_with_options("Promise.resolve(args[0] + 1)", json::array{4}, true, std::nullopt);
    ASSERT_TRUE(awaited) << awaited.error().message();
    EXPECT_EQ(*awaited, json::value(5));
    auto thrown = f.run_js("(() => { throw new Error('boom'); })()");
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().kind(), QuorvaleError::Kind::JavaScript);

    // A frame whose document keeps being replaced still answers.
    eval(p, "window.reloader = setInterval(() => document.getElementById('f').contentWindow.location.reload(), 2), true");
    // A reload replaces the frame's execution context, so a context id may be out of date by the
    // time the script is sent. With a reload asked for about every 2 ms and a pause of 3 ms
    // between rounds, the 25 calls meet the frame in different states, and each must still give
    // 42.
    for (int i = 0; i < 25; ++i) {
        auto v = f.run_js("6 * 7");
        ASSERT_TRUE(v) << i << ": " << v.error().message();
        EXPECT_EQ(*v, json::value(42));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // The reloads are stopped first, so that the error checked next comes from the unknown id and
    // not from a document being replaced.
    eval(p, "clearInterval(window.reloader), true");

    // Frame::create takes the id as given, and the mistake shows when a script needs the frame's
    // context. Owner and configuration are those of a working frame, which leaves the id as the
    // one thing wrong.
    Frame unknown = Frame::create(p, "no-such-frame", f.owner(), f.element_config());
    auto unavailable = unknown.run_js("1");
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().detail(), "frame execution context is unavailable: no-such-frame");
}

TEST_F(FramesTest, EveryLocatorKindInsideAFrameAndBelowAnElement) {
    Page p = open("/frames/kinds.html");
    Frame f = frame(p, "#k");
    // This element lies inside the frame, so the loop below runs each locator twice: from the
    // frame's document and from an element in it.
    auto a = f.find("css:#a");
    ASSERT_TRUE(a) << a.error().message();
    struct Case {
        const char* locator;
        const char* id;  // of the first match inside #a
    };
    // An empty id asks just that the look-up succeeds in both places. The first four cases also
    // name the element that must come first.
    const Case cases[] = {
        {"css:a", "l1"},         {"xpath://a", "l1"},   {"text=two", "l2"},
        {"role=link", "l1"},     {"placeholder=ph", ""}, {"testid=tid", ""},
        {"@name=n", ""},         {"tag:p", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locator);
        auto in_frame = f.find(c.locator);
        ASSERT_TRUE(in_frame) << in_frame.error().message();
        auto below = a->find(c.locator);
        ASSERT_TRUE(below) << below.error().message();
        // The first character is tested, so an empty string skips the comparison of ids.
        if (*c.id) {
            EXPECT_EQ(id_of(*in_frame), c.id);
            EXPECT_EQ(id_of(*below), c.id);
        }
    }
    // Marks are counted in two ways: by the frame document's own script, and by the page marker
    // attribute in both documents.
    EXPECT_EQ(eval_in(f, "window.markersLeft()"), json::value(0));
    EXPECT_EQ(page_markers_left(p, f), 0u);
}

// ------------------------------------------------------------------------ look-up below an element

TEST_F(FramesTest, FindBelowAnElement) {
    Page p = open("/frames/below.html");
    auto a = p.find("css:#a");
    ASSERT_TRUE(a);

    // Although the expression starts with //, it is searched below #a: l1 and l2 are found, and
    // l3, which lies elsewhere in the document, is not.
    auto links = a->find_all("xpath://a");
    ASSERT_TRUE(links) << links.error().message();
    ASSERT_EQ(links->size(), 2u);
    EXPECT_EQ(id_of((*links)[0]), "l1");
    EXPECT_EQ(id_of((*links)[1]), "l2");
    // Elements from a list get no query path, so they cannot be found again once their node is
    // detached. RelocationFailures shows the error that follows from this.
    EXPECT_FALSE((*links)[0].query_path);
    auto numbers = eval(p, "window.markerNumbers");
    // The page's script noted two entries for this one search, both with the same number. Their
    // equality is what counts here, not the value.
    ASSERT_TRUE(numbers.is_array());
    ASSERT_EQ(numbers.as_array().size(), 2u);
    EXPECT_EQ(numbers.as_array()[0], numbers.as_array()[1]);
    EXPECT_EQ(eval(p, "window.markersLeft()"), json::value(0));

    // The first of two has no path to be found again by; one found alone has its parent's and its own.
    auto first = a->find(" xpath: //a ");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(id_of(*first), "l1");
    EXPECT_FALSE(first->query_path);
    auto alone = a->find(" xpath: //p/a ");
    ASSERT_TRUE(alone) << alone.error().message();
    EXPECT_EQ(id_of(*alone), "l2");
    ASSERT_TRUE(alone->query_path);
    ASSERT_EQ(alone->query_path->size(), 2u);
    // The path goes from the parent's locator to the child's own. Blanks around the whole locator
    // are trimmed, while the one after "xpath:" stays: " xpath: //p/a " is kept as "xpath: //p/a".
    EXPECT_EQ((*alone->query_path)[0].original, "css:#a");
    EXPECT_EQ((*alone->query_path)[1].original, "xpath: //p/a");
    auto css_all = a->find_all("css:a");
    ASSERT_TRUE(css_all);
    EXPECT_EQ(css_all->size(), 2u);
    // An absolute expression in parentheses is not rewritten.
    auto anywhere = a->find_all("xpath:(//a)[3]");
    ASSERT_TRUE(anywhere);
    // In document order the links are l1, l2, l3, so the third one lies outside #a. Had the search
    // been limited to #a, it would have found nothing.
    ASSERT_EQ(anywhere->size(), 1u);
    EXPECT_EQ(id_of((*anywhere)[0]), "l3");

    // A missing child has the same error kind for XPath and CSS, but the detail text differs
    // between them, so both are pinned here.
    auto no_xpath = a->find("xpath://nope");
    ASSERT_FALSE(no_xpath);
    EXPECT_EQ(no_xpath.error().kind(), QuorvaleError::Kind::ElementNotFound);
    EXPECT_EQ(no_xpath.error().detail(), "child element not found");
    auto no_css = a->find("css:.nope");
    ASSERT_FALSE(no_css);
    EXPECT_EQ(no_css.error().kind(), QuorvaleError::Kind::ElementNotFound);
    EXPECT_TRUE(no_css.error().detail().starts_with("element operation find element failed: ")) << no_css.error().detail();
    auto empty_list = a->find_all("xpath://nope");
    ASSERT_TRUE(empty_list);
    EXPECT_TRUE(empty_list->empty());
    // "xpath:" is taken as a locator and its empty expression then fails as a JavaScript error.
    // The empty string below names no locator at all and is refused as unsupported.
    auto rejected = a->find("xpath:");
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().kind(), QuorvaleError::Kind::JavaScript);
    auto bad = a->find("");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), QuorvaleError::Kind::UnsupportedLocator);
    // Misses and rejected expressions must clean up their marks too, not just the searches that
    // found something.
    EXPECT_EQ(eval(p, "window.markersLeft()"), json::value(0));

    // A child outlives the look-up batch of the element it was found below.
    Element kept = [&] {
        // The batch is a local of this lambda and is destroyed on return, so the child has to hold
        // by itself what it needs to stay usable.
        auto batch = p.find_all("css:#a");
        EXPECT_TRUE(batch && batch->size() == 1);
        auto child = batch->front().find("css:a");
        EXPECT_TRUE(child) << child.error().message();
        return std::move(*child);
    }();
    EXPECT_EQ(id_of(kept), "l1");
    // A failed check counts as not alive here. Where an element should be dead, the tests use
    // value_or(true) instead, so that an error does not pass as the expected answer in either
    // case.
    EXPECT_TRUE(kept.is_alive().value_or(false));
}

TEST_F(FramesTest, XPathBelowAnElementInAShadowRootLeavesNoMarker) {
    Page p = open("/frames/below.html");
    // A search that starts at the document does not enter a shadow tree, so an XPath below this
    // element has to be run from within the tree that holds it.
    Element sd = element_of(p, std::nullopt, "document.getElementById('host').shadowRoot.getElementById('sd')");
    // The list is emptied first, so the two entries counted below come from this one search.
    eval(p, "window.markerNumbers = [], true");
    auto links = sd.find_all("xpath:.//a");
    ASSERT_TRUE(links) << links.error().message();
    ASSERT_EQ(links->size(), 2u);
    EXPECT_EQ(text_of((*links)[1]), "s2");
    auto numbers = eval(p, "window.markerNumbers");
    ASSERT_EQ(numbers.as_array().size(), 2u);
    EXPECT_EQ(numbers.as_array()[0], numbers.as_array()[1]);
    EXPECT_EQ(eval(p, "window.markersLeft()"), json::value(0));
}

// ------------------------------------------------------------------------ re-location

TEST_F(FramesTest, RelocationReachesTheReplacementOnce) {
    Page p = open("/frames/relocate.html");
    auto item = p.find("css:.item");
    ASSERT_TRUE(item);
    // The node behind `item` is replaced by a copy kept in window.clone, which leaves the handle
    // on a detached node.
    eval(p, "window.replaceItem(), true");
    EXPECT_FALSE(item->is_alive().value_or(true));

    // The call finds that its node is detached, looks up css:.item again and acts on the copy. A
    // count of 1 shows that the action was not carried out twice on the way.
    ASSERT_TRUE(item->set_attr("data-hit", "1"));
    EXPECT_EQ(eval(p, "window.hitsOf(window.clone)"), json::value(1));
    // The new node is used for that one call and not stored: the handle still refers to the old
    // node, and the next set_attr finds the copy afresh, which brings the count to 2.
    EXPECT_FALSE(item->is_alive().value_or(true));
    ASSERT_TRUE(item->set_attr("data-hit", "2"));
    EXPECT_EQ(eval(p, "window.hitsOf(window.clone)"), json::value(2));

    // A two-step path is replayed step by step, CSS and XPath.
    auto wrap = p.find("xpath://div[@id='wrap']");
    ASSERT_TRUE(wrap);
    auto link = wrap->find("xpath:.//a");
    ASSERT_TRUE(link) << link.error().message();
    auto section = wrap->find("css:section");
    ASSERT_TRUE(section);
    // This swap detaches link and section together. Both keep the path over #wrap, which is
    // replayed from the page: first the wrapper, then the child below it.
    eval(p, "window.replaceItem(), true");
    auto xpath_child = link->set_attr("data-hit", "3");
    ASSERT_TRUE(xpath_child) << xpath_child.error().message();
    ASSERT_TRUE(section->set_attr("data-hit", "3")) << "css child";
    // window.clone is now the copy from the second swap, so the two hits from before do not count.
    // The link and the section around it have one hit each, one from each call.
    EXPECT_EQ(eval(p, "window.hitsOf(window.clone.querySelector('a'))"), json::value(1));
    EXPECT_EQ(eval(p, "window.hitsOf(window.clone)"), json::value(1));
    // Looking up below a detached element searches below its replacement.
    auto inner = section->find("css:a.link");
    ASSERT_TRUE(inner) << inner.error().message();
    EXPECT_TRUE(inner->is_alive().value_or(false));
}

TEST_F(FramesTest, RelocationFailures) {
    Page p = open("/frames/relocate.html");
    // Both handles stand for the same node. The one from find() has a query path and the one from
    // find_all() has none, which decides the errors further down.
    auto item = p.find("css:.item");
    auto listed = p.find_all("css:.item");
    ASSERT_TRUE(item && listed && listed->size() == 1);

    // Two matches: nothing is acted on.
    eval(p, "(() => { const old = document.getElementById('it'); old.replaceWith(old.cloneNode(true), old.cloneNode(true)); return true; })()");
    auto two = item->set_attr("data-hit", "x");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().kind(), QuorvaleError::Kind::ElementAmbiguous);
    EXPECT_EQ(two.error().message(), "element relocation is ambiguous: relocation query matched 2 elements: css:.item");
    // An ambiguous match must leave both copies untouched; the error alone would not show that.
    EXPECT_EQ(eval(p, "document.querySelectorAll('[data-hit]').length"), json::value(0));

    // With no match left, the element that has a path reports ElementNotFound together with its
    // locator.
    eval(p, "document.querySelectorAll('.item').forEach(e => e.remove()), true");
    auto none = item->set_attr("data-hit", "x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), QuorvaleError::Kind::ElementNotFound);
    EXPECT_EQ(none.error().detail(), "relocation query matched no element: css:.item");

    // Without a path there is nothing to search for again, so the answer is ElementDetached,
    // whatever the page holds by now.
    auto pathless = (*listed)[0].set_attr("data-hit", "x");
    ASSERT_FALSE(pathless);
    EXPECT_EQ(pathless.error().kind(), QuorvaleError::Kind::ElementDetached);
    EXPECT_EQ(pathless.error().detail(), "the original node is detached and has no unique query source");

    // A path that is present but has no steps is a case apart from having no path, and its error
    // text differs.
    Element empty_path = Element(*item).with_query_path(std::vector<Locator>{});
    auto no_source = empty_path.set_attr("data-hit", "x");
    ASSERT_FALSE(no_source);
    EXPECT_EQ(no_source.error().detail(), "element has no query source");
}

TEST_F(FramesTest, TheFirstOfSeveralMatchesIsNotRelocatedToAnother) {
    Page p = open("/frames/relocate.html");
    auto rows = p.find("css:#rows");
    ASSERT_TRUE(rows);
    // The Result is stored unchecked, so that a failed look-up is reported in the loop together
    // with the way it was made.
    struct Found {
        const char* how;
        Result<Element> element;
    };
    std::vector<Found> found;
    // These are the four routes to a first match: from the page and from an element, by CSS and by
    // XPath. Several rows match at this point, so none of the four may be tied to its locator.
    found.push_back({"page css", p.find("css:.row")});
    found.push_back({"page xpath", p.find("xpath://li[@class='row']")});
    found.push_back({"child css", rows->find("css:li")});
    found.push_back({"child xpath", rows->find("xpath:./li")});
    // Now a single row is left and the locators have become unambiguous. Searching again would
    // find that row although it may not be the one first returned, so the calls have to fail as
    // detached.
    eval(p, "window.keepOneRow(), true");
    for (auto& [how, element] : found) {
        ASSERT_TRUE(element) << how << ": " << element.error().message();
        auto hit = element->set_attr("data-hit", "x");
        ASSERT_FALSE(hit) << how;
        EXPECT_EQ(hit.error().kind(), QuorvaleError::Kind::ElementDetached) << how;
    }
    // None of the failed calls may have marked the row that stayed.
    EXPECT_EQ(eval(p, "document.querySelectorAll('[data-hit]').length"), json::value(0));
}

// ------------------------------------------------------------------------ frame resolution

TEST_F(FramesTest, ViewportOffsetOfNestedBorderedFrames) {
    Page p = open("/frames/nested.html");
    Frame outer = frame(p, "#outer");
    auto inner_owner = outer.find("css:#inner");
    ASSERT_TRUE(inner_owner) << inner_owner.error().message();
    // frame_from_element takes its element over, so a copy is kept for the checks on the iframe
    // element itself.
    Element inner_iframe = Element(*inner_owner);
    auto inner = p.frame_from_element(std::move(*inner_owner));
    ASSERT_TRUE(inner) << inner.error().message();
    auto target = inner->find("css:#target");
    ASSERT_TRUE(target) << target.error().message();

    // Where the content box of an iframe starts, in its own document's viewport.
    const std::string content_box =
        "(id => { const f = document.getElementById(id); const r = f.getBoundingClientRect(); "
        "const s = getComputedStyle(f); return [r.left + f.clientLeft + parseFloat(s.paddingLeft), "
        "r.top + f.clientTop + parseFloat(s.paddingTop)]; })";
    // The corner of the rectangle is moved in by border and padding: a left edge at 10 with a
    // border of 2 and a padding of 3 would start the content at 15. The inner box is measured in
    // the outer frame's document, so its values are relative to that frame's viewport.
    auto outer_box = eval(p, content_box + "('outer')").as_array();
    auto inner_box = eval_in(outer, content_box + "('inner')").as_array();
    const double ox = outer_box[0].to_number<double>(), oy = outer_box[1].to_number<double>();
    const double ix = inner_box[0].to_number<double>(), iy = inner_box[1].to_number<double>();

    auto offset = target->frame_viewport_offset();
    ASSERT_TRUE(offset) << offset.error().message();
    ASSERT_TRUE(*offset);
    // The offsets of the two levels add up, since each is measured within the viewport around it.
    // The tolerance leaves room for fractions of a pixel.
    EXPECT_NEAR((*offset)->first, ox + ix, 0.01);
    EXPECT_NEAR((*offset)->second, oy + iy, 0.01);
    auto target_frame = target->element_frame_id();
    ASSERT_TRUE(target_frame) << target_frame.error().message();
    EXPECT_EQ(*target_frame, inner->frame_id());

    // An iframe element lies in its parent frame: its own corner is not added.
    auto own = inner_iframe.frame_viewport_offset();
    ASSERT_TRUE(own && *own) << (own ? "none" : own.error().message());
    EXPECT_NEAR((*own)->first, ox, 0.01);
    EXPECT_NEAR((*own)->second, oy, 0.01);
    // The iframe element belongs to the document that contains it, not to the one it shows.
    EXPECT_EQ(inner_iframe.element_frame_id().value_or(""), outer.frame_id());

    // The top document.
    auto top = p.find("css:#outer");
    ASSERT_TRUE(top);
    auto zero = top->frame_viewport_offset();
    ASSERT_TRUE(zero && *zero);
    // Nothing is added for the top document, so the zeros can be compared exactly.
    EXPECT_EQ(**zero, std::make_pair(0.0, 0.0));
    // The two fallbacks differ on purpose: with the same one, two failed reads would compare as
    // equal.
    EXPECT_EQ(top->element_frame_id().value_or(""), p.main_frame_id().value_or("?"));

    // An element in a shadow tree inside a frame is placed in that frame.
    Element shadowed = element_of(p, outer.frame_id(), "document.getElementById('mid-host').shadowRoot.getElementById('in-shadow')");
    EXPECT_EQ(shadowed.element_frame_id().value_or(""), outer.frame_id());
    auto shadow_offset = shadowed.frame_viewport_offset();
    ASSERT_TRUE(shadow_offset && *shadow_offset);
    EXPECT_NEAR((*shadow_offset)->first, ox, 0.01);

    // An element whose frame cannot be told fails clearly instead of acting at (0, 0).
    Element windowless = element_of(p, std::nullopt, "document.implementation.createHTMLDocument('x').body");
    auto lost = windowless.frame_viewport_offset();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind(), QuorvaleError::Kind::PageOperation);
    EXPECT_EQ(lost.error().detail(),
              "resolve element frame id failed: page operation failed: element is not in the top frame and its frame "
              "owner cannot be reached");
}

TEST_F(FramesTest, OffsetResolutionLeavesNothingBehind) {
    Page p = open("/frames/nested.html");
    Frame outer = frame(p, "#outer");
    auto inner_owner = outer.find("css:#inner");
    ASSERT_TRUE(inner_owner);
    auto inner = p.frame_from_element(std::move(*inner_owner));
    ASSERT_TRUE(inner);
    auto target = inner->find("css:#target");
    ASSERT_TRUE(target);
    // One resolution comes before the counting, so that whatever is set up on first use is already
    // part of the starting counts.
    ASSERT_TRUE(target->frame_viewport_offset());

    // A look-up's search results are discarded by a task of their own that runs on for a moment
    // after the call returned: the counts are compared once those have ended, and may be lower
    // than at the start when one of them was still running then.
    const auto conn = p.cdp_page().connection();
    const auto subscriptions = conn.subscription_count();
    const auto tasks = p.runtime()->running_tasks();
    // A subscription or task left behind by each call would add up to 200 here, far too many to be
    // taken for one that is just ending.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(target->frame_viewport_offset());
    EXPECT_TRUE(eventually([&] { return conn.subscription_count() <= subscriptions; })) << conn.subscription_count();
    EXPECT_TRUE(eventually([&] { return p.runtime()->running_tasks() <= tasks; })) << p.runtime()->running_tasks();
    EXPECT_EQ(eval_in(*inner, "document.querySelectorAll('[data-quorvale-marker],[data-quorvale-page-marker]').length"),
              json::value(0));
}

// ------------------------------------------------------------------------ frames from another site

// A dialog the cross-site frame opens holds back what its renderer answers: in that frame, and in
// another frame of the same site (the same renderer), a script already waiting ends at once and a
// new one fails at once, naming the frame. The page's renderer and its same-site frame answer.
TEST_F(FramesTest, DialogOfACrossSiteFrameHoldsBackItsRendererOnly) {
    if (server().other_port == 0) GTEST_SKIP() << "127.0.0.2 not available";
    Page p = open(cross_page_path());
    Frame xo = frame(p, "#xo");
    // json_string turns the URL into a quoted literal, so it can be put into the script as it is.
    // The new frame comes from the same site as #xo and so shares its renderer.
    eval(p, "(() => { const f = document.createElement('iframe'); f.id = 'twin'; f.src = " +
                page::json_string(server().other_url("/frames/child.html")).value() +
                "; document.body.append(f); return true; })()");
    // The frame has to exist and its document to have loaded. A missing frame or a failed script
    // counts as not ready and is tried again.
    ASSERT_TRUE(eventually([&] {
        auto f = p.frame("#twin");
        return f && f->run_js("document.readyState === 'complete'").value_or(json::value(false)) == json::value(true);
    }));
    Frame twin = frame(p, "#twin");

    const auto start = Clock::now();
    // The dialog opens after 50 ms. The promise would resolve after 20 s and the call would time
    // out at 15 s, so an end within five seconds can come from neither of them.
    auto waiting = xo.run_js_with_options(
        "new Promise((resolve) => { setTimeout(() => confirm('from the frame'), 50); setTimeout(resolve, 20000); })",
        json::array{}, true, 15000);
    ASSERT_FALSE(waiting);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // From here to the end of the test this string hides the fixture's open().
    const std::string open = "a JavaScript confirm dialog is open (\"from the frame\")";
    EXPECT_NE(waiting.error().detail().find(open), std::string::npos) << waiting.error().detail();
    EXPECT_NE(waiting.error().detail().find(xo.frame_id()), std::string::npos) << waiting.error().detail();
    EXPECT_TRUE(p.has_alert().value());
    EXPECT_EQ(p.alert_text().value(), std::optional<std::string>("from the frame"));

    // The twin opened no dialog itself but is held back by the shared renderer. Its error has to
    // name its own frame id, not the id of the frame that asked.
    for (const Frame* held : {&xo, &twin}) {
        const auto asked = Clock::now();
        auto later = held->run_js("1");
        ASSERT_FALSE(later);
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
        EXPECT_NE(later.error().detail().find(open), std::string::npos) << later.error().detail();
        EXPECT_NE(later.error().detail().find(held->frame_id()), std::string::npos) << later.error().detail();
    }
    // These run while the dialog is still open, which shows that the page's renderer is not held
    // back.
    EXPECT_EQ(eval(p, "6 * 7"), json::value(42));
    EXPECT_EQ(eval_in(frame(p, "#so"), "6 * 7"), json::value(42));

    EXPECT_EQ(p.handle_alert(true, std::nullopt, 5000).value(), std::optional<std::string>("from the frame"));
    // The dialog's end reaches the tab's state a little later, so the frames are asked again after
    // it shows as closed.
    ASSERT_TRUE(eventually([&] { return !p.has_alert().value(); }));
    EXPECT_EQ(eval_in(xo, "6 * 7"), json::value(42));
    EXPECT_EQ(eval_in(twin, "6 * 7"), json::value(42));
}

// Closing a tab while its cross-site frame shows a dialog takes Chromium's browser process down
// unless the dialog is dismissed first; the browser finds it through the tab's session, whether
// or not a Page of the tab is cached.
TEST_F(FramesTest, ClosingATabByIdWhileItsCrossSiteFrameAsksLeavesTheBrowserUp) {
    if (server().other_port == 0) GTEST_SKIP() << "127.0.0.2 not available";
    for (bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "page cache on" : "page cache off");
        // The override lives for one round of the loop and is set before the page is opened, so
        // that opening and closing the tab both happen under it.
        settings::testing::ScopedOverride cache([&](SettingsSnapshot& s) { s.cache_page_objects = cached; });
        Page p = open(cross_page_path());
        // The timer lets this script return before confirm() blocks the renderer. Called directly,
        // the dialog would hold back the script's own answer.
        eval_in(frame(p, "#xo"), "setTimeout(() => confirm('leaving?'), 0), true");
        ASSERT_TRUE(eventually([&] { return p.has_alert().value_or(false); }));
        const std::string tab = p.target_id();
        ASSERT_TRUE(browser_->close_target(tab)) << "close";
        auto tabs = browser_->tab_ids();
        ASSERT_TRUE(tabs) << tabs.error().message();
        EXPECT_EQ(std::ranges::count(*tabs, tab), 0);
        // A new tab that loads and gives its title shows that the browser process is still
        // running, which the tab list alone would not prove as well.
        Page after = open("/hello.html");
        EXPECT_EQ(after.title().value_or(""), "Hello");
        ASSERT_TRUE(std::move(after).close());
    }
}

// Chromium keeps counting the dialog of a cross-site frame that is removed while it asks, and
// its browser process died at the tab's next answer, navigation or close. The tab drops that
// dialog at once and then does each of those, shows and answers its own dialogs, and the
// browser and its other tabs go on.
TEST_F(FramesTest, ACrossSiteFrameRemovedWhileItsDialogIsOpenTakesNothingDown) {
    if (server().other_port == 0) GTEST_SKIP() << "127.0.0.2 not available";
    // This tab stays open through all steps and is asked after each of them, to see that the
    // browser's other tabs go on.
    Page other = open("/hello.html");
    // `closes` marks a step that moves the Page away. The loop must not use the page after that,
    // so its own dialog is tried for the other steps only.
    const struct Step {
        const char* name;
        std::function<void(Page&)> run;
        bool closes;
    } steps[] = {
        {"handle_alert", [](Page& p) { EXPECT_EQ(p.handle_alert(true, std::nullopt, 300).value(), std::nullopt); }, false},
        {"goto", [](Page& p) {
             ASSERT_TRUE(p.goto_(url("/hello.html")));
             EXPECT_EQ(p.title().value_or(""), "Hello");
         }, false},
        {"close", [](Page& p) { ASSERT_TRUE(std::move(p).close()); }, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        Page p = open(cross_page_path());
        eval_in(frame(p, "#xo"), "setTimeout(() => confirm('leaving?'), 0), true");
        ASSERT_TRUE(eventually([&] { return p.has_alert().value_or(false); }));
        eval(p, "document.getElementById('xo').remove(), true");
        // A failed read counts as a dialog still open, so an error cannot end this wait early.
        ASSERT_TRUE(eventually([&] { return !p.has_alert().value_or(true); }));
        step.run(p);
        if (!step.closes) {
            // The tab must still be able to show and answer a dialog of its own after the dropped
            // one.
            eval(p, "setTimeout(() => alert('mine'), 0), true");
            EXPECT_EQ(p.handle_alert(true, std::nullopt, 5000).value(), std::optional<std::string>("mine"));
            ASSERT_TRUE(std::move(p).close());
        }
        EXPECT_EQ(other.title().value_or(""), "Hello");
    }
    Page after = open("/hello.html");
    EXPECT_EQ(after.title().value_or(""), "Hello");
}

// The console tracker hears the page and its frames in other processes alike.
TEST_F(FramesTest, ConsoleTrackerHearsACrossSiteFrame) {
    if (server().other_port == 0) GTEST_SKIP() << "127.0.0.2 not available";
    Page p = open(cross_page_path());
    const auto& shared = p.console().shared();
    // Listening is switched on directly in the shared state, before either script runs, so that
    // neither message is missed.
    shared->update([](ConsoleState& s) { s.listening = true; });
    eval_in(frame(p, "#xo"), "console.log('far', 1), true");
    eval(p, "console.warn('near'), true");
    auto texts = [&] {
        return shared->read([](const ConsoleState& s) {
            std::vector<std::string> out;
            // The level comes first and then the text, in which the arguments are joined by a
            // blank: console.log('far', 1) gives "log far 1". console.warn has the level
            // "warning".
            for (const auto& m : s.messages) out.push_back(m.level + " " + m.text);
            return out;
        });
    };
    // The messages arrive as events after the scripts have returned, so the comparison waits until
    // both are there.
    ASSERT_TRUE(eventually([&] { return texts().size() >= 2; }));
    EXPECT_EQ(texts(), (std::vector<std::string>{"log far 1", "warning near"}));
}

TEST(FramesRelease, BrowserWhosePageMadeFramesEndsWithItsLastHandle) {
    // The test has a server and a browser of its own, since it is about the browser's end and the
    // suite's browser has to go on for the other tests.
    testing::FixtureServer server;
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    const fs::path tmp = fs::temp_directory_path() / ("qv-frames-release-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    // Declared outside the block because it is needed after the handles have been destroyed at its
    // closing brace.
    std::optional<std::uint32_t> pid;
    {
        // There is no close() in this block. Dropping the browser, page, frames and element has to
        // be enough to end the process, so a cached frame that kept the browser alive would show
        // here.
        auto b = Browser::launch(test::test_options(tmp));
        ASSERT_TRUE(b) << b.error().message();
        pid = b->state()->browser_pid;
        ASSERT_TRUE(pid);
        auto p = b->new_page(std::nullopt);
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->goto_(server.url("/frames/main.html")));
        auto f = p->frame("#f");
        ASSERT_TRUE(f) << f.error().message();
        auto inside = f->find("css:p.x");
        ASSERT_TRUE(inside);
        // Resolving the frame a second time brings the cached owner into use before everything is
        // let go.
        auto again = p->frame("#f");
        ASSERT_TRUE(again);
    }
    EXPECT_TRUE(test::wait_gone(static_cast<pid_t>(*pid)));
    // With an error code remove_all does not throw, so a directory that cannot be removed does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

}  // namespace
}  // namespace quorvale
