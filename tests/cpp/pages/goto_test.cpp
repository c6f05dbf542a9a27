// goto against a fake DevTools endpoint: late events of the previous load never release the next
// one, and one attempt stays within its page-load time-out whatever part of it hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "browser/browser.hpp"
#include "page/page.hpp"
#include "support/fake_devtools.hpp"

namespace quorvale {
namespace {

using test::FakeDevTools;
using Json = FakeDevTools::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A browser of one tab (target T1, session S1, main frame M) whose navigations a test scripts.
// Its document model answers the reads: the ready state, the markup and the frame tree of the
// document committed last. Everything but the test's own reads runs on the endpoint's thread.
struct FakeTab {
    std::mutex mutex;
    std::string url = "about:blank";
    std::string ready = "complete";
    bool withhold_ready_state = false;
    int navigations = 0;
    // Called for each Page.navigate with its number (1, 2, ...) and url.
    std::function<void(FakeDevTools&, const Json& command, int number, const std::string& url)> on_navigate;

    std::string current_url() {
        std::lock_guard lock(mutex);
        return url;
    }

    static Json event(const std::string& method, Json params) { return FakeDevTools::event("S1", method, std::move(params)); }

    // A load's start, as the browser reports it: the navigation, then the frame's loading.
    static void started(FakeDevTools& f, const std::string& loader, const std::string& url) {
        navigating(f, loader, url);
        loading(f);
    }
    static void navigating(FakeDevTools& f, const std::string& loader, const std::string& url) {
        f.send(event("Page.frameStartedNavigating",
                     {{"frameId", "M"}, {"url", url}, {"loaderId", loader}, {"navigationType", "differentDocument"}}));
    }
    static void loading(FakeDevTools& f) { f.send(event("Page.frameStartedLoading", {{"frameId", "M"}})); }
    // The commit of `loader` (the document model moves to `url` as the event goes out), then,
    // unless still loading, its load.
    void commit(FakeDevTools& f, const std::string& loader, const std::string& to, bool loaded = true) {
        {
            std::lock_guard lock(mutex);
            url = to;
            ready = loaded ? "complete" : "loading";
        }
        f.send(event("Page.frameNavigated", {{"frame", {{"id", "M"}, {"loaderId", loader}, {"url", to}}}}));
        if (!loaded) return;
        f.send(event("Page.lifecycleEvent", {{"frameId", "M"}, {"loaderId", loader}, {"name", "load"}}));
        f.send(event("Page.frameStoppedLoading", {{"frameId", "M"}}));
    }

    FakeDevTools::Handler handler() {
        return [this](FakeDevTools& f, const Json& cmd) {
            const std::string method(cmd.at("method").as_string());
            std::unique_lock lock(mutex);
            if (method == "Target.getTargets") {
                Json t{{"targetId", "T1"}, {"type", "page"}, {"title", ""}, {"url", url}, {"attached", false}};
                return f.reply(cmd, {{"targetInfos", boost::json::array{t}}});
            }
            if (method == "Target.attachToTarget") return f.reply(cmd, {{"sessionId", "S1"}});
            if (method == "Page.getFrameTree")
                return f.reply(cmd, {{"frameTree", {{"frame", {{"id", "M"}, {"loaderId", "L0"}, {"url", url}}}}}});
            if (method == "Runtime.evaluate") {
                const auto& expression = cmd.at("params").at("expression").as_string();
                if (expression == "document.readyState") {
                    if (withhold_ready_state) return;
                    return f.reply(cmd, {{"result", {{"type", "string"}, {"value", ready}}}});
                }
                return f.reply(cmd, {{"result", {{"type", "string"}, {"value", "<html>" + url + "</html>"}}}});
            }
            if (method == "Page.navigate") {
                const int number = ++navigations;
                lock.unlock();
                return on_navigate(f, cmd, number, std::string(cmd.at("params").at("url").as_string()));
            }
            f.reply(cmd);
        };
    }
};

// A browser attached to the fake, with the given page-load time-out and no retries, and its tab.
struct Attached {
    Browser browser;
    Page page;
};

std::optional<Attached> attach(FakeDevTools& fake, std::uint64_t page_load_ms) {
    auto b = Browser::connect(fake.url());
    if (!b) {
        ADD_FAILURE() << b.error().message();
        return std::nullopt;
    }
    b->state()->timeouts.set(TimeoutConfig{page_load_ms, 30000, 10000});
    b->state()->retry_times.set(0);
    auto p = b->get_page("T1");
    if (!p) {
        ADD_FAILURE() << p.error().message();
        return std::nullopt;
    }
    return Attached{std::move(*b), std::move(*p)};
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The first load's events come late, after the second navigation was answered: its commit, load
// and stop again, before the second load started or between its start and its loading. The
// second goto waits for its own loader's commit and reads the new document.
TEST(GotoFake, LateEventsOfThePreviousLoadNeverReleaseTheNext) {
    const std::string first = "http://fake/first", second = "http://fake/second";
    const struct Case {
        const char* name;
        bool after_next_start;
    } cases[] = {{"before the next load's start", false}, {"after the next load's start", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTab tab;
        tab.on_navigate = [&](FakeDevTools& f, const Json& cmd, int number, const std::string& to) {
            const std::string loader = "L" + std::to_string(number);
            f.reply(cmd, {{"frameId", "M"}, {"loaderId", loader}});
            auto late = [&] {
                f.send(FakeTab::event("Page.frameNavigated", {{"frame", {{"id", "M"}, {"loaderId", "L1"}, {"url", first}}}}));
                f.send(FakeTab::event("Page.lifecycleEvent", {{"frameId", "M"}, {"loaderId", "L1"}, {"name", "load"}}));
                f.send(FakeTab::event("Page.frameStoppedLoading", {{"frameId", "M"}}));
            };
            if (number == 2 && !c.after_next_start) late();
            FakeTab::navigating(f, loader, to);
            if (number == 2 && c.after_next_start) late();
            FakeTab::loading(f);
            f.after(number == 2 ? 400ms : 0ms, [&tab, &f, loader, to] { tab.commit(f, loader, to); });
        };
        FakeDevTools fake(tab.handler());
        auto attached = attach(fake, 20000);
        ASSERT_TRUE(attached);
        const Page& page = attached->page;

        ASSERT_TRUE(page.goto_(first)) << "first";
        ASSERT_EQ(tab.current_url(), first);
        const auto t0 = Clock::now();
        auto went = page.goto_(second);
        const std::string at_return = tab.current_url();
        ASSERT_TRUE(went) << went.error().message();
        EXPECT_EQ(at_return, second) << "goto returned on the old document";
        EXPECT_GE(ms_since(t0), 350.0);
        EXPECT_EQ(page.html().value(), "<html>" + second + "</html>");
    }
}

// Whichever part of an attempt hangs, the attempt ends within its page-load time-out and a
// command's slack: the commit that never comes, a commit so late that the document cannot
// complete in time, a ready-state read that is never answered, a navigation never answered.
TEST(GotoFake, OneAttemptStaysWithinThePageLoadTimeOut) {
    constexpr std::uint64_t kPageLoad = 1500;
    struct Case {
        const char* name;
        bool withhold_ready_state;
        std::function<void(FakeTab&, FakeDevTools&, const Json&, const std::string&)> navigate;
    } cases[] = {
        {"no commit", false,
         [](FakeTab&, FakeDevTools& f, const Json& cmd, const std::string& to) {
             f.reply(cmd, {{"frameId", "M"}, {"loaderId", "L1"}});
             FakeTab::started(f, "L1", to);
         }},
        {"late commit, then loading", false,
         [](FakeTab& tab, FakeDevTools& f, const Json& cmd, const std::string& to) {
             f.reply(cmd, {{"frameId", "M"}, {"loaderId", "L1"}});
             FakeTab::started(f, "L1", to);
             f.after(1000ms, [&tab, &f, to] { tab.commit(f, "L1", to, false); });
         }},
        {"ready state never answered", true,
         [](FakeTab& tab, FakeDevTools& f, const Json& cmd, const std::string& to) {
             f.reply(cmd, {{"frameId", "M"}, {"loaderId", "L1"}});
             FakeTab::started(f, "L1", to);
             tab.commit(f, "L1", to, false);
         }},
        {"navigate never answered", false, [](FakeTab&, FakeDevTools&, const Json&, const std::string&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTab tab;
        tab.withhold_ready_state = c.withhold_ready_state;
        tab.on_navigate = [&](FakeDevTools& f, const Json& cmd, int, const std::string& to) { c.navigate(tab, f, cmd, to); };
        FakeDevTools fake(tab.handler());
        auto attached = attach(fake, kPageLoad);
        ASSERT_TRUE(attached);
        const Page& page = attached->page;
        const auto t0 = Clock::now();
        auto went = page.goto_("http://fake/slow");
        const double took = ms_since(t0);
        ASSERT_FALSE(went);
        EXPECT_NE(went.error().message().find("timed out"), std::string::npos) << went.error().message();
        EXPECT_LT(took, kPageLoad + 750.0);
    }
}

}  // namespace
}  // namespace quorvale
