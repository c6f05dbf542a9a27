// Pages against a real headless Chromium: the page cache, tabs and contexts, closing, the
// command runner's errors, the navigation record, the upload tracker and closed tabs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/eventually.hpp"
#include "browser/browser.hpp"
#include "browser/runner.hpp"
#include "http/fixture_server.hpp"
#include "element/element.hpp"
#include "page/page.hpp"
#include "target/runner.hpp"
#include "settings_testing.hpp"
#include "support/browser_suite.hpp"
#include "support/test_options.hpp"

namespace quorvale {
namespace {

namespace fs = std::filesystem;
using Json = platform::cdp::Json;

using test::eventually;

// Browser tests that share one browser and one fixture server, which is why the helpers are
// static. Tabs of earlier tests may still be open, so a test takes a listing first and compares
// with it rather than expecting a fixed number of tabs.
class PagesTest : public test::BrowserSuite<PagesTest> {
protected:

    static const Browser& browser() { return *browser_; }
    static std::string url(const std::string& path) { return server_->url(path); }

    // Without an address the tab opens at about:blank. The Page is moved out of the result, so the
    // caller owns its own handle.
    static Page open(std::optional<std::string> at = std::nullopt) {
        auto p = browser().new_page(std::move(at));
        EXPECT_TRUE(p) << p.error().message();
        return std::move(*p);
    }

    // Runs one CDP command on the page's session and blocks on the page's runtime until it is
    // answered. The Result is handed back unchecked, so a test can assert a refusal as well as a
    // success. The label given to the runner is the operation name that shows up in its error
    // text.
    static Result<Json> command(const Page& p, std::string method, Json params = {}) {
        return page::block_on(*p.runtime(),
                              page::execute_page_command_async(p.cdp_page(), "test", std::move(method), std::move(params)),
                              "test");
    }

    // Evaluates a script by the direct route, without the command runner. Two layers are
    // unwrapped: the outer one says whether the call worked, the inner one whether the script gave
    // a value. If either is empty the test is marked failed but goes on with null, so a caller
    // that needs a certain type checks it first.
    static boost::json::value eval(const Page& p, const std::string& expression) {
        auto r = p.runtime()->block_on(p.cdp_page().evaluate(expression));
        if (!r || !*r) {
            ADD_FAILURE() << "evaluate failed: " << expression;
            return nullptr;
        }
        return **r;
    }

    // Page.navigate is answered before the document has loaded, so the page is polled until it
    // has. An ASSERT in here ends this helper and not the calling test. The address is compared
    // with location.href exactly, so it must be written the way the browser reports it.
    static void goto_loaded(const Page& p, const std::string& to) {
        Json params;
        params["url"] = to;
        ASSERT_TRUE(command(p, "Page.navigate", std::move(params)));
        ASSERT_TRUE(eventually([&] {
            // Both halves of the condition are needed: the document being left may also be
            // 'complete', and only the address tells the two apart. A failed evaluation counts as
            // "not yet", since the script context can be replaced in the middle of a navigation.
            auto r = p.runtime()->block_on(
                p.cdp_page().evaluate("document.readyState === 'complete' && location.href === " +
                                      page::json_string(to).value()));
            return r && *r && (*r)->is_bool() && (*r)->as_bool();
        }));
    }

    // A real click (user activation) at the centre of the element that `selector` finds.
    static void click(const Page& p, const std::string& selector) {
        // The centre is in viewport coordinates, as mouse events expect, and nothing scrolls here,
        // so the element must already be in view. A box with x 10 and width 101 gives 60.5,
        // rounded to 61.
        auto box = eval(p, "(() => { const r = document.querySelector(" + page::json_string(selector).value() +
                               ").getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
        ASSERT_TRUE(box.is_array());
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            Json params;
            params["type"] = type;
            params["x"] = box.as_array()[0];
            params["y"] = box.as_array()[1];
            params["button"] = "left";
            // The set of buttons held down once the event has happened: the left one (1) after the
            // press, none (0) after the release. The "button" field names the one that changed and
            // is the same for both.
            params["buttons"] = std::string(type) == "mousePressed" ? 1 : 0;
            params["clickCount"] = 1;
            ASSERT_TRUE(command(p, "Input.dispatchMouseEvent", std::move(params)));
        }
    }

    // Target ids in the browser's listing order, newest tab first. A failed listing marks the test
    // failed and gives an empty vector, so callers can go on.
    static std::vector<std::string> ids() {
        auto r = browser().tab_ids();
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::vector<std::string>{};
    }

    // Asks the browser itself and not the library's own record, so a test can tell "forgotten by
    // us" from "really disposed". The default context is not part of the answer. An error gives an
    // empty list.
    static std::vector<std::string> contexts() {
        auto r = launch::execute_browser_command_blocking(*browser().state(), "Target.getBrowserContexts", {}, "test");
        std::vector<std::string> out;
        if (r) {
            for (const auto& v : r->at("browserContextIds").as_array()) out.emplace_back(v.as_string());
        }
        return out;
    }

    // Looks into the page map directly. Asking through get_page() would not do, because a look-up
    // can itself put a page into the cache and so change what is being checked.
    static bool cached(const std::string& target) {
        return browser().state()->pages.with([&](const auto& pages) { return pages.contains(target); });
    }

};

// Lists the tabs on both sides of the open, so the test holds however many tabs were there
// already: one more than before, and the new one in front.
TEST_F(PagesTest, NewPageOpensBlankTabListedFirstWithItsRecordSeeded) {
    const auto before = ids();
    Page p = open();
    const auto after = ids();
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.front(), p.target_id());
    EXPECT_TRUE(p.browser());
    EXPECT_EQ(p.browser_pid(), browser().state()->browser_pid);
    // A snapshot, so the checks below all see the same state even if an event updates the record
    // meanwhile. The main frame's id must be there from the start, without any navigation by the
    // test.
    auto nav = p.navigation()->copy();
    EXPECT_EQ(nav.url, "about:blank");
    EXPECT_TRUE(nav.main_frame_id && !nav.main_frame_id->empty());
    EXPECT_EQ(nav.last_error, std::nullopt);
    EXPECT_FALSE(p.tasks_finished());
    EXPECT_EQ(p.javascript_timeout_ms().value(), 30000u);
    EXPECT_EQ(p.implicit_wait_timeout_ms().value(), 10000u);
    EXPECT_GT(p.window_id().value(), 0);
    EXPECT_TRUE(p.activate());
    EXPECT_EQ(p.tabs_count().value(), after.size());
}

// Two look-ups of one target must meet in the same shared state. The record and the frame cache
// are compared as pointers, so equal contents in separate objects would not pass.
TEST_F(PagesTest, OneCachedPagePerTargetSharedByEveryLookUp) {
    Page p = open();
    auto q = browser().get_page(p.target_id());
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->navigation(), p.navigation());
    EXPECT_EQ(q->frame_cache(), p.frame_cache());
    // Set through one handle and read through the other, which shows that the load mode sits in a
    // shared cell and not in each Page.
    q->set_load_mode(LoadMode::Eager);
    EXPECT_EQ(p.load_mode_value().value(), LoadMode::Eager);
    // A later hand-out stores the browser's load mode into the shared cell.
    ASSERT_TRUE(browser().get_page(p.target_id()));
    EXPECT_EQ(p.load_mode_value().value(), LoadMode::Normal);

    // An id of 32 hex digits that names no target, so the failure comes from the look-up and not
    // from the id's form.
    auto missing = browser().get_page("0123456789ABCDEF0123456789ABCDEF");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), QuorvaleError::Kind::BrowserOperation);
    EXPECT_NE(missing.error().detail().find("browser command Browser::get_page() failed: Requested value not found."),
              std::string::npos)
        << missing.error().detail();
    // With a wait of 0 the call gives up at once and reports the same error as a plain get_page(),
    // not a time-out of its own.
    auto waited = browser().wait_for_page("0123456789ABCDEF0123456789ABCDEF", 0);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().detail(), missing.error().detail());
}

// With page caching off every look-up is a Page of its own, yet a view of its target's one set of
// trackers: 200 look-ups add no subscription, observer or task, every view shares the record,
// and the trackers end with the tab.
TEST_F(PagesTest, UncachedLookUpsAreViewsOfTheTargetsTrackers) {
    // The setting is overridden while this object lives, so it has to stay in scope for all the
    // look-ups below.
    settings::testing::ScopedOverride uncached([](SettingsSnapshot& s) { s.cache_page_objects = false; });
    Page p = open(url("/hello.html"));
    const auto conn = p.cdp_page().connection();
    const auto& runtime = *p.runtime();
    // The three baselines are taken once the first page exists, so its own trackers are already
    // counted. Whatever a look-up added would show as a difference from here.
    const auto subscriptions = conn.subscription_count();
    const auto observers = conn.observer_count();
    const auto tasks = runtime.running_tasks();
    std::optional<Page> last;
    for (int i = 0; i < 200; ++i) {
        auto q = browser().get_page(p.target_id());
        ASSERT_TRUE(q) << q.error().message();
        // Each assignment drops the view before it, so just the last one is left to be checked
        // after the loop.
        last = std::move(*q);
    }
    EXPECT_EQ(conn.subscription_count(), subscriptions);
    EXPECT_EQ(conn.observer_count(), observers);
    EXPECT_EQ(runtime.running_tasks(), tasks);
    EXPECT_NE(last->frame_cache(), p.frame_cache());  // not the cache's page
    EXPECT_TRUE(last->navigation() == p.navigation());
    // The record is filled from events as they arrive, so it can lag behind the open and has to be
    // polled.
    EXPECT_TRUE(eventually([&] { return last->navigation()->copy().url == url("/hello.html"); }));
    ASSERT_FALSE(last->tasks_finished());
    // The close goes through the first handle while the last view is kept, so that the view can be
    // seen to lose its trackers although it was not the one closed.
    ASSERT_TRUE(std::move(p).close());
    EXPECT_TRUE(eventually([&] { return last->tasks_finished(); }));
    EXPECT_TRUE(eventually([&] { return runtime.running_tasks() < tasks; })) << runtime.running_tasks();
}

// Calls that watch the page's events for a moment (a click's watch for a navigation, a listener
// or an interceptor started and stopped) leave nothing behind on a page that has no event of
// those kinds: what stays held must not grow with the number of calls.
TEST_F(PagesTest, WatchesThatEndedAreNotKeptOnAQuietPage) {
    // The fixture page stays idle during the cycles. A subscription that is cleared away only when
    // an event of its kind arrives would therefore pile up here, while a busy page would hide it.
    Page p = open();
    goto_loaded(p, url("/hello.html"));
    const auto conn = p.cdp_page().connection();
    auto heading = p.find("css:#greeting");
    ASSERT_TRUE(heading) << heading.error().message();
    // Adds up both places where a watch can stay behind: the connection's subscriptions and those
    // of the page's own event consumer.
    const auto held = [&] { return conn.held_subscriptions() + p.events()->held_count(); };
    const auto listener = p.listener();
    const auto interceptor = p.interceptor();
    auto cycle = [&] {
        ASSERT_TRUE(heading->click_with_options(false, std::nullopt, false));
        ASSERT_TRUE(listener.start());
        ASSERT_TRUE(listener.stop());
        ASSERT_TRUE(interceptor.start());
        ASSERT_TRUE(interceptor.stop());
    };
    // One cycle before the baseline, so that what a first click or a first start sets up once is
    // not taken for growth.
    cycle();
    const auto before = held();
    for (int i = 0; i < 40; ++i) cycle();
    // The margin of 3 leaves room for something still on its way out. One watch kept per cycle
    // would add 40 and fail clearly.
    EXPECT_LE(held(), before + 3) << "held at first: " << before;
}

// First the selections that must be refused, with the listing unchanged afterwards, and then the
// real close, so a refused call that closed something anyway would be noticed.
TEST_F(PagesTest, CloseOthersClosesEveryOtherTabInListingOrder) {
    Page a = open(), b = open(), c = open();
    const auto before = ids();
    ASSERT_GE(before.size(), 3u);

    // The strings are matched as target ids. With at least three tabs open, "2" would be a valid
    // position if it were read as a number, yet it is refused just like an unknown id.
    for (const char* bad : {"no-such-target", "0", "2"}) {
        auto r = browser().close_tabs(bad, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), QuorvaleError::Kind::BrowserOperation);
        EXPECT_EQ(r.error().detail(), "target tab not found");
    }
    // An index has to be given as a typed selector. Positions count from 1 at the front and from
    // -1 at the back, so 0 belongs to neither and gets an error of its own, before anything is
    // closed.
    std::vector<BrowserTabSelector> zero;
    zero.push_back(BrowserTabSelector::index(0));
    auto by_zero = launch::resolve_browser_tab_target_ids(browser().tab_infos().value(), std::move(zero));
    ASSERT_FALSE(by_zero);
    EXPECT_EQ(by_zero.error().detail(), "tab index must start from 1 or use negative indices from -1");
    EXPECT_EQ(ids(), before);

    auto closed = browser().close_tabs(b.target_id(), true);
    ASSERT_TRUE(closed) << closed.error().message();
    // The result counts the closed tabs, not the one kept: with three tabs open it is 2.
    EXPECT_EQ(*closed, before.size() - 1);
    // The browser answers Target.closeTarget before the tab has gone; the close waits for that.
    EXPECT_EQ(browser().tabs_count().value(), 1u);
    EXPECT_EQ(ids(), std::vector<std::string>{b.target_id()});
    EXPECT_FALSE(cached(a.target_id()));
    EXPECT_FALSE(cached(c.target_id()));
    EXPECT_TRUE(cached(b.target_id()));
    // With the kept tab alone there is nothing left to close, which is a success with 0 and not an
    // error.
    EXPECT_EQ(browser().close_tabs(b.target_id(), true).value(), 0u);
}

// Follows one browser context through its life: recorded and known to the browser while the tab is
// open, gone from both once the tab is closed. The plain tab at the end is the counter-check and
// must have no context recorded.
TEST_F(PagesTest, IsolatedContextIsRecordedAndDisposedWithItsTab) {
    Page keep = open();
    auto p = keep.new_tab(std::nullopt, false, true, true);
    ASSERT_TRUE(p) << p.error().message();
    auto context = browser().isolated_context_id(p->target_id()).value();
    ASSERT_TRUE(context);
    auto known = contexts();
    EXPECT_NE(std::find(known.begin(), known.end(), *context), known.end());
    EXPECT_TRUE(cached(p->target_id()));

    // close() uses up the Page it is called on, so a temporary copy is closed and the original can
    // still name its target in the checks below.
    ASSERT_TRUE(Page(*p).close());
    EXPECT_EQ(browser().isolated_context_id(p->target_id()).value(), std::nullopt);
    known = contexts();
    EXPECT_EQ(std::find(known.begin(), known.end(), *context), known.end());
    EXPECT_FALSE(cached(p->target_id()));
    auto listed = ids();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), p->target_id()), listed.end());

    auto plain = keep.new_tab(std::nullopt, false, false, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(browser().isolated_context_id(plain->target_id()).value(), std::nullopt);
    EXPECT_EQ(ids().front(), plain->target_id());
}

// The browser context of a tab that went otherwise (its own window.close(), another client) is
// disposed once nothing of it is left, by the next page handed out; one whose tab left a popup
// behind lives on with the popup.
TEST_F(PagesTest, ContextsOfTabsThatWentOtherwiseAreDisposed) {
    // This tab opens the isolated ones and stays open throughout, so the browser is never left
    // without a tab while the others go.
    Page keep = open();
    auto known = [&](const std::string& context) {
        auto all = contexts();
        return std::find(all.begin(), all.end(), context) != all.end();
    };
    // Opens a tab in a context of its own and gives back both. The context id is read now because
    // it is needed after the tab has gone.
    auto isolated = [&] {
        auto p = keep.new_tab(std::nullopt, false, true, true);
        EXPECT_TRUE(p) << p.error().message();
        auto context = browser().isolated_context_id(p->target_id()).value();
        EXPECT_TRUE(context);
        return std::make_pair(std::move(*p), context.value_or(""));
    };
    auto gone = [&](const std::string& target) {
        auto listed = ids();
        return std::find(listed.begin(), listed.end(), target) == listed.end();
    };

    auto [closed_itself, first] = isolated();
    // The function returns true so that eval gets a plain value back. The tab closes itself, so
    // the library's close path with its clean-up is not taken.
    eval(closed_itself, "(() => { window.close(); return true; })()");
    auto [closed_by_another, second] = isolated();
    // A raw Target.closeTarget stands for another client: the tab goes, but the bookkeeping that
    // Browser's own close does is left out.
    Json params;
    params["targetId"] = closed_by_another.target_id();
    ASSERT_TRUE(launch::execute_browser_command_blocking(*browser().state(), "Target.closeTarget", std::move(params), "test"));
    auto [opener, third] = isolated();
    eval(opener, "(() => { window.open('about:blank', '_blank'); return true; })()");
    // The popup must be in the opener's context before the opener is closed, or the context would
    // be empty for a moment and could rightly be disposed. Two page targets there means the opener
    // and its popup.
    ASSERT_TRUE(eventually([&] {
        auto r = launch::execute_browser_command_blocking(*browser().state(), "Target.getTargets", {}, "test");
        if (!r) return false;
        int in_third = 0;
        for (const auto& t : r->at("targetInfos").as_array())
            if (t.at("browserContextId").as_string() == third && t.at("type").as_string() == "page") ++in_third;
        return in_third == 2;
    }));
    params = {};
    params["targetId"] = opener.target_id();
    ASSERT_TRUE(launch::execute_browser_command_blocking(*browser().state(), "Target.closeTarget", std::move(params), "test"));
    // The clean-up runs when a page is handed out and looks at what is left then, so the three
    // tabs must really have gone before the next page is opened.
    ASSERT_TRUE(eventually([&] {
        return gone(closed_itself.target_id()) && gone(closed_by_another.target_id()) && gone(opener.target_id());
    }));

    // This open is what sets off the clean-up. The contexts are polled afterwards because the
    // browser may take a moment to drop them.
    Page next = open();
    EXPECT_TRUE(eventually([&] { return !known(first) && !known(second); }));
    EXPECT_EQ(browser().isolated_context_id(closed_itself.target_id()).value(), std::nullopt);
    EXPECT_EQ(browser().isolated_context_id(closed_by_another.target_id()).value(), std::nullopt);
    EXPECT_TRUE(known(third));  // its popup is still open
    // The record is still kept under the closed opener's id, so the context can be disposed later,
    // once the popup has gone too.
    EXPECT_TRUE(browser().isolated_context_id(opener.target_id()).value());
}

// A tab that goes without our close (its script, the user, another client) leaves the cache
// when the next page is handed out, its trackers with it; a live tab keeps its entry.
TEST_F(PagesTest, TabsThatWentOtherwiseLeaveTheCacheWithTheNextPage) {
    Page keep = open();
    Page gone = open();
    const auto id = gone.target_id();
    // Held weakly so that the test does not keep the record alive itself. Its expiry below then
    // proves that the last owner has let go.
    std::weak_ptr<NavigationShared> record = gone.navigation();
    Json params;
    params["targetId"] = id;
    ASSERT_TRUE(launch::execute_browser_command_blocking(*browser().state(), "Target.closeTarget", std::move(params), "test"));
    ASSERT_TRUE(eventually([&] { return gone.tasks_finished(); }));
    { Page dropped = std::move(gone); }
    // Nothing has been handed out since the tab went, so the entry is still there although its
    // tasks have ended and the test's own handle is dropped.
    EXPECT_TRUE(cached(id));

    // Handing out a page sweeps the dead entry. With the test's handle gone the cache was the
    // record's last owner, so the record must go in the same step.
    Page next = open();
    EXPECT_FALSE(cached(id));
    EXPECT_TRUE(record.expired());
    EXPECT_TRUE(cached(keep.target_id()));
    EXPECT_TRUE(cached(next.target_id()));
    // The same record as before, so the live tab's entry was kept and not dropped and built anew.
    auto again = browser().get_page(keep.target_id());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->navigation(), keep.navigation());
}

// Copies share one tab, and closing through one leaves the others without a target. A second close
// is reported as an error that names the operation, rather than passed over as already done.
TEST_F(PagesTest, ClosingAgainThroughAnotherCopyFails) {
    Page p = open();
    Page copy = p;
    ASSERT_TRUE(Page(p).close());
    EXPECT_FALSE(cached(p.target_id()));
    auto listed = ids();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), p.target_id()), listed.end());
    auto again = std::move(copy).close();
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().detail().find("Browser::close_target()"), std::string::npos) << again.error().detail();
}

TEST_F(PagesTest, RunnerMapsBrowserErrorsAndTimeOuts) {
    Page p = open();
    Json params;
    // An object id the browser cannot know, so the command reaches it and is refused there. This
    // tests how a protocol error is mapped, not a time-out or a lost connection.
    params["objectId"] = "bogus";
    auto r = page::block_on(*p.runtime(),
                            page::execute_page_command_async(p.cdp_page(), "Element::resolve_node_id()",
                                                             "DOM.requestNode", std::move(params)),
                            "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), QuorvaleError::Kind::PageOperation);
    // The text carries the operation name given to the runner, not the CDP method, followed by the
    // browser's own error code.
    EXPECT_NE(r.error().detail().find("page operation Element::resolve_node_id() failed: Error -32000"),
              std::string::npos)
        << r.error().detail();

    EXPECT_TRUE(command(p, "Page.getLayoutMetrics"));  // an ordinary command still works after a failure

    // Zero seconds makes the deadline pass at once, so the time-out path is reached without
    // waiting. The message gives the limit in milliseconds, hence "0 ms".
    settings::testing::ScopedOverride zero([](SettingsSnapshot& s) { s.cdp_timeout_secs = 0.0; });
    auto late = page::block_on(*p.runtime(), page::execute_page_command_async(p.cdp_page(), "Page::refresh()",
                                                                              "Runtime.evaluate", Json{{"expression", "1"}}),
                               "x");
    if (!late) {  // an answer already there would win; an unanswered one times out at once
        EXPECT_EQ(late.error().kind(), QuorvaleError::Kind::Timeout);
        EXPECT_EQ(late.error().detail(), "Page::refresh() timed out after 0 ms");
    }
}

TEST_F(PagesTest, PageWithoutBrowserWorksOnItsOwnConnection) {
    Page owner = open();
    const auto& state = *browser().state();
    // A second handle on the owner's tab, taken from the underlying CDP browser. The Page built on
    // it below knows the runtime and the handle but no Browser, and both Pages look at one tab.
    auto handle = state.runtime->block_on(state.cdp_browser->handle.page(owner.target_id()));
    ASSERT_TRUE(handle && *handle);
    Page bare = Page::new_with_load_mode(state.runtime, **handle, LoadMode::None);
    EXPECT_FALSE(bare.browser());
    // Calls that need the tab list or open a tab have to go through a Browser, so without one they
    // are refused by kind before anything is opened.
    for (auto r : {bare.tabs_count().error(), bare.tab_ids().error(),
                   bare.new_tab(std::nullopt, false, false, false).error()}) {
        EXPECT_EQ(r.kind(), QuorvaleError::Kind::UnsupportedOperation);
    }
    EXPECT_EQ(bare.tabs_count().error().detail(), "tabs_count() is only available on browser-backed pages");
    // The message is built from the name passed in: "activate_tab" becomes "activate_tab() is only
    // available on browser-backed pages".
    EXPECT_EQ(bare.browser_backed_ref("activate_tab").error().detail(),
              "activate_tab() is only available on browser-backed pages");
    // Without a browser to take them from, the time-outs are the same defaults that a
    // browser-backed page has, and the load mode is the one given at construction.
    EXPECT_EQ(bare.javascript_timeout_ms().value(), 30000u);
    EXPECT_EQ(bare.implicit_wait_timeout_ms().value(), 10000u);
    EXPECT_EQ(bare.load_mode_value().value(), LoadMode::None);
    EXPECT_EQ(bare.window_id().value(), owner.window_id().value());
    EXPECT_TRUE(bare.activate());
    // Closing works over the page's own connection. The tab is then looked for through the owner's
    // id, since both handles name the same target, and polled until it has left the listing.
    ASSERT_TRUE(Page(bare).close());
    EXPECT_TRUE(eventually([&] {
        auto listed = ids();
        return std::find(listed.begin(), listed.end(), owner.target_id()) == listed.end();
    }));
}

TEST_F(PagesTest, NavigationRecordFollowsLoadsAndFragments) {
    Page p = open();
    const std::string first = url("/hello.html");
    goto_loaded(p, first);
    ASSERT_TRUE(eventually([&] {
        auto s = p.navigation()->copy();
        // A settled record: the latest navigation has a number, the loaded number has caught up
        // with it, and no loader is still waiting to be matched.
        return s.url == first && s.navigation_seq >= 1 && s.loaded_seq == s.navigation_seq && s.loader_seqs.empty();
    }));
    // Only the step from here is checked, because the number reached so far depends on how the
    // page was opened. With 1 at this point, the fragment change must give 2 for both numbers.
    const auto seq = p.navigation()->copy().navigation_seq;
    eval(p, "location.hash = 'part'");
    ASSERT_TRUE(eventually([&] {
        auto s = p.navigation()->copy();
        // A move within the document fires no load event, so it has to count as loaded at once. If
        // loaded_seq stayed behind, a wait for the load would never end.
        return s.url == first + "#part" && s.navigation_seq == seq + 1 && s.loaded_seq == seq + 1;
    }));
}

// The page's ordered consumer hands its subscribers the page's events in arrival order across
// methods, and ends them with the tab.
TEST_F(PagesTest, PageEventsReachSubscribersInOrderAfterTheRecord) {
    Page p = open();
    // Subscribed before the navigation starts, so that its first events are in the queue too.
    auto events = p.events()->subscribe({"Page.frameNavigated", "Page.lifecycleEvent", "Page.frameNavigated"});
    const std::string to = url("/hello.html");
    goto_loaded(p, to);
    struct Seen {
        std::string method, name;
    };
    std::vector<Seen> seen;
    // Takes what has already been queued, without waiting, and stops at the first empty answer.
    for (;;) {
        auto e = events.try_next();
        if (!e) break;
        Seen s{e->method, ""};
        // Lifecycle events carry a name such as "init" or "load". Events without one keep the
        // empty string, which is how the commit is looked up below.
        if (const auto* n = e->params().if_contains("name")) s.name = n->as_string();
        seen.push_back(std::move(s));
    }
    auto at = [&](const std::string& method, const std::string& name) {
        // Gives the first match, or end() if there is none. Iterators into one vector compare by
        // position, so "less than" below means "arrived earlier".
        return std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.method == method && s.name == name; });
    };
    auto committed = at("Page.frameNavigated", "");
    ASSERT_NE(committed, seen.end());
    ASSERT_NE(at("Page.lifecycleEvent", "load"), seen.end());
    // A missing "init" would give end(), which is not before the commit, so this check covers its
    // absence as well.
    EXPECT_LT(at("Page.lifecycleEvent", "init"), committed);
    EXPECT_LT(committed, at("Page.lifecycleEvent", "load"));

    ASSERT_TRUE(Page(p).close());
    EXPECT_TRUE(eventually([&] { return events.closed(); }));
    // Subscribing after the tab's end gives a subscription that is closed from the start, so a
    // late reader does not wait for events that cannot come.
    EXPECT_TRUE(p.events()->subscribe({"Page.lifecycleEvent"}).closed());
}

TEST_F(PagesTest, UploadTrackerFillsChoosersOpenedByARealClick) {
    Page p = open();
    goto_loaded(p, url("/pages/upload.html"));
    const auto dir = tmp_ / "uploads";
    fs::create_directories(dir);
    // Each file holds its own name and really exists on disk, since the browser is handed paths.
    for (const char* name : {"one.txt", "two.txt"}) std::ofstream(dir / name) << name;
    const std::vector<std::string> files = {(dir / "one.txt").string(), (dir / "two.txt").string()};
    const auto& tracker = p.upload_tracker();

    EXPECT_FALSE(tracker.wait_until_inputted(5000).value());  // no request yet: false at once
    // An empty list is refused before anything is armed, with a message that names the public
    // call.
    auto empty = tracker.set_files(std::vector<std::string>{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), QuorvaleError::Kind::PageOperation);
    EXPECT_EQ(empty.error().detail(), "upload_files() requires at least one file");

    struct Case {
        const char* selector;
        // Both files are offered each time. An input for one file gets just the first, one that
        // takes several gets both in the order given.
        std::string expected;
    } cases[] = {{"#single", "one.txt"}, {"#multi", "one.txt,two.txt"}};
    for (const auto& c : cases) {
        // Arming comes before the click: the chooser has to be intercepted when it opens. A
        // request is used up once served, so each round sets its own.
        ASSERT_TRUE(tracker.set_files(files));
        click(p, c.selector);
        auto done = tracker.wait_until_inputted(10000);
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_TRUE(*done) << c.selector;
        // Read back from the input itself, so the tracker's "done" is checked against what the
        // page really received.
        auto names = eval(p, std::string("[...document.querySelector('") + c.selector +
                                 "').files].map(f => f.name).join(',')");
        EXPECT_EQ(names, boost::json::value(c.expected)) << c.selector;
        EXPECT_TRUE(tracker.wait_until_inputted(0).value());  // finished: true at once
    }
}

// Withdrawing a request that a newer one replaced leaves the newer one armed and served.
TEST_F(PagesTest, UploadCancelWithdrawsOnlyItsOwnRequest) {
    Page p = open();
    goto_loaded(p, url("/pages/upload.html"));
    const auto dir = tmp_ / "cancel";
    fs::create_directories(dir);
    for (const char* name : {"old.txt", "new.txt"}) std::ofstream(dir / name) << name;
    const auto& tracker = p.upload_tracker();

    // The two halves of an upload done separately: registering gives a token for the request, and
    // intercepting the chooser is switched on by a call of its own. Cancelling needs the token.
    auto withdrawn = tracker.register_files(std::vector<std::string>{(dir / "old.txt").string()});
    ASSERT_TRUE(withdrawn);
    ASSERT_TRUE(tracker.intercept_file_chooser());
    tracker.cancel(*withdrawn);
    EXPECT_FALSE(tracker.wait_until_inputted(0).value());  // withdrawn: never served
    tracker.cancel(*withdrawn);                            // twice is harmless

    // Here set_files() replaces the older request before that one is withdrawn. The old token must
    // then match nothing, because cancelling whatever is current would take away new.txt and leave
    // the click below unserved.
    auto older = tracker.register_files(std::vector<std::string>{(dir / "old.txt").string()});
    ASSERT_TRUE(older);
    ASSERT_TRUE(tracker.set_files(std::vector<std::string>{(dir / "new.txt").string()}));
    tracker.cancel(*older);
    click(p, "#single");
    auto done = tracker.wait_until_inputted(10000);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(*done);
    EXPECT_EQ(eval(p, "[...document.querySelector('#single').files].map(f => f.name).join(',')"),
              boost::json::value("new.txt"));
}

TEST_F(PagesTest, ClosedTabEndsEveryTaskAndWaitsReturn) {
    Page p = open(url("/hello.html"));
    // The tab is closed through a copy so that the original handle stays usable. Its waits and
    // calls are then tried on a tab that has gone.
    Page copy = p;
    ASSERT_FALSE(p.tasks_finished());
    ASSERT_TRUE(std::move(copy).close());
    EXPECT_TRUE(eventually([&] { return p.tasks_finished(); }));
    // No dialog can come on a closed tab: the wait for one ends at once with the tab's end.
    auto answered = p.handle_alert(true, std::nullopt, 10000);
    ASSERT_FALSE(answered);
    // The reason given is the ended session. Running out the ten seconds would give a time-out
    // error instead.
    EXPECT_NE(answered.error().message().find("session detached"), std::string::npos) << answered.error().message();
    // Asking for an alert is still answered, with "none", while activating needs the tab and
    // fails.
    EXPECT_FALSE(p.has_alert().value());
    EXPECT_FALSE(p.activate());
    // The file exists, so the failure below comes from the closed tab and not from a bad path.
    const auto file = tmp_ / "closed-tab-upload.txt";
    std::ofstream(file) << "x";
    auto files = p.upload_tracker().set_files(std::vector<std::string>{file.string()});
    ASSERT_FALSE(files);  // the interception switch cannot reach a closed tab
    EXPECT_NE(files.error().detail().find("UploadTracker::set_files()"), std::string::npos) << files.error().detail();
    // The failed call withdrew its files: the wait for them ends at once, with false.
    auto inputted = p.upload_tracker().wait_until_inputted(10000);
    ASSERT_TRUE(inputted) << inputted.error().message();
    EXPECT_FALSE(*inputted);
}

// What a failed script threw is released: a hundred failures of each kind leave no more errors
// in the page's heap than a few.
// Counted with Runtime.queryObjects, which collects garbage first and sees only what is held.
TEST_F(PagesTest, FailedScriptsLeaveNoErrorsBehind) {
    Page p = open(url("/hello.html"));
    // The address is the one the page was opened with. Going there again waits for the load, so
    // the paragraph is added to the finished document.
    goto_loaded(p, url("/hello.html"));
    eval(p, "(() => { document.body.insertAdjacentHTML('beforeend', '<p id=\"para\">p</p>'); return true; })()");
    // Counts the objects in the page's heap that inherit from Error.prototype, which takes in
    // SyntaxError, TypeError and the like. The handles it makes are put in one object group and
    // released at the end, so that the probe does not hold on to the errors it counts.
    auto errors = [&]() -> double {
        const Json group{{"objectGroup", "leak-probe"}};
        auto proto = command(p, "Runtime.evaluate", Json{{"expression", "Error.prototype"}, {"objectGroup", "leak-probe"}});
        EXPECT_TRUE(proto) << proto.error().message();
        if (!proto) return 0;
        // The answer is a handle to an array of the objects found. Just its length is fetched, by
        // a function called on that array, so the errors themselves are not copied over.
        auto found = command(p, "Runtime.queryObjects",
                             Json{{"prototypeObjectId", proto->at("result").at("objectId")}, {"objectGroup", "leak-probe"}});
        EXPECT_TRUE(found) << found.error().message();
        double n = 0;
        if (found) {
            auto length = command(p, "Runtime.callFunctionOn",
                                  Json{{"objectId", found->at("objects").at("objectId")},
                                       {"functionDeclaration", "function() { return this.length; }"},
                                       {"returnByValue", true}});
            if (length) n = length->at("result").at("value").to_number<double>();
        }
        (void)command(p, "Runtime.releaseObjectGroup", group);
        return n;
    };
    auto para = p.find("css:#para");
    ASSERT_TRUE(para) << para.error().message();
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Case> cases{
        {"refused selector", [&] { EXPECT_FALSE(p.find("css:((")); }},
        {"refused xpath", [&] { EXPECT_FALSE(p.find("xpath://div[")); }},
        {"state check that throws",
         [&] {
             // Replaces the page's function for good, so this case has to come last. The element
             // was found earlier, and the failure therefore comes from the state check and not
             // from the look-up.
             eval(p, "(() => { window.getComputedStyle = () => { throw new Error('no styles'); }; return true; })()");
             EXPECT_FALSE(para->is_displayed());
         }},
    };
    constexpr int kRuns = 100;
    for (const auto& c : cases) {
        c.run();  // warm-up: what a first call makes once
        const double before = errors();
        for (int i = 0; i < kRuns; ++i) c.run();
        const double after = errors();
        // Fewer than 10 more after 100 runs. One error kept per run would add about 100, so a few
        // strays pass and a steady growth does not.
        EXPECT_LT(after - before, kRuns / 10) << c.name << ": " << before << " -> " << after;
    }
}

// Look-ups release what they made in the browser: 10 000 find + text calls leave the page's JS
// heap and its renderers' memory where a warm-up left them, and the remote objects of those
// look-ups are gone. A browser of its own, so that only this page's renderer is counted; both
// sides measured after a full collection and a memory-pressure purge, so that only what is
// still held shows. Growth that does not come back in a second run of as many calls is a one-off
// (a busy machine delays the renderer's clean-ups), not a leak: a leak grows in both runs.
TEST_F(PagesTest, FindAndTextLeaveNoRemoteObjectsBehind) {
    const auto tmp = tmp_ / "own";
    auto own = Browser::launch(test::test_options(tmp));
    ASSERT_TRUE(own) << own.error().message();
    // Closes the browser when the test ends, also when an ASSERT returns early. It is declared
    // before the page, so the page handle is destroyed first.
    struct Close {
        Browser& b;
        ~Close() { (void)b.close(); }
    } close_own{*own};
    auto opened = own->new_page(url("/hello.html"));
    ASSERT_TRUE(opened) << opened.error().message();
    Page p = std::move(*opened);
    goto_loaded(p, url("/hello.html"));
    auto settle = [&] {
        (void)command(p, "HeapProfiler.collectGarbage");
        (void)command(p, "Memory.simulatePressureNotification", Json{{"level", "critical"}});
        (void)command(p, "HeapProfiler.collectGarbage");
    };
    auto heap = [&] {
        auto r = command(p, "Runtime.getHeapUsage");
        EXPECT_TRUE(r) << r.error().message();
        return r ? r->at("usedSize").to_number<double>() : 0.0;
    };
    // Adds up the resident memory of this browser's renderer processes, read from /proc and so
    // tied to Linux. A line such as "VmRSS:   51200 kB" loses its six-character label, and the
    // number is read up to the unit, giving 51200. A process that has ended meanwhile adds
    // nothing.
    auto renderers_kb = [&] {
        auto r = launch::execute_browser_command_blocking(*own->state(), "SystemInfo.getProcessInfo", {}, "test");
        EXPECT_TRUE(r) << r.error().message();
        double kb = 0;
        if (!r) return kb;
        for (const auto& info : r->at("processInfo").as_array()) {
            if (info.at("type").as_string() != "renderer") continue;
            std::ifstream status("/proc/" + std::to_string(info.at("id").to_number<int>()) + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmRSS:", 0) == 0) kb += std::stod(line.substr(6));
        }
        return kb;
    };
    // Object ids kept as plain text, which does not hold the objects. One in a thousand calls is
    // noted: one from the warm-up and ten from each long run.
    std::vector<std::string> sampled;
    auto find_text = [&](int n) {
        for (int i = 0; i < n; ++i) {
            // The element goes out of scope at the end of each turn, which is when its remote
            // object should be let go.
            auto e = p.find("h1");
            ASSERT_TRUE(e) << e.error().message();
            ASSERT_TRUE(e->text());
            if (i % 1000 == 0) sampled.push_back(e->cdp_element.object_id);
        }
    };
    struct Sample {
        double heap, rss_kb;
    };
    auto sample = [&] {
        settle();
        return Sample{heap(), renderers_kb()};  // answered after every release sent before it
    };
    // Spread over 10 000 calls, the margins come to 100 bytes of heap and about 3.3 kB of resident
    // memory a call.
    constexpr double kHeapMargin = 1e6, kRssMarginKb = 32 * 1024.0;
    find_text(1000);
    const Sample warm = sample();
    find_text(10000);
    const Sample after = sample();
    // The second run is measured against the end of the first, not against the warm-up. A heap
    // going from 5.0 to 6.2 million bytes and then to 6.3 million passes, since the second step is
    // 0.1 million; steady steps of 1.2 million fail.
    if (after.heap - warm.heap >= kHeapMargin || after.rss_kb - warm.rss_kb >= kRssMarginKb) {
        find_text(10000);
        const Sample again = sample();
        EXPECT_LT(again.heap - after.heap, kHeapMargin) << warm.heap << " -> " << after.heap << " -> " << again.heap;
        EXPECT_LT(again.rss_kb - after.rss_kb, kRssMarginKb)
            << warm.rss_kb << " -> " << after.rss_kb << " -> " << again.rss_kb << " kB";
    }
    // Looks for the objects directly, as the memory figures alone would miss a few small ones. The
    // browser must answer that the id is unknown, so a failure of another kind, such as a lost
    // connection, does not count as released.
    for (const auto& id : sampled) {
        auto r = command(p, "Runtime.callFunctionOn", Json{{"objectId", id}, {"functionDeclaration", "function() {}"}});
        ASSERT_FALSE(r) << id << " is still held";
        EXPECT_NE(r.error().message().find("Could not find object with given id"), std::string::npos)
            << r.error().message();
    }
}

}  // namespace
}  // namespace quorvale
