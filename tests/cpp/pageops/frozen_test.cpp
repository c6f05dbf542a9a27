// Page operations on a tab whose renderer, or whose browser, stopped answering (SIGSTOP): each
// ends within about its own time-out with a time-out, not after a command time-out for each of
// its steps, and works again once the process runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser.hpp"
#include "element/element.hpp"
#include "page/frame.hpp"
#include "page/page.hpp"
#include "page/shortcuts.hpp"
#include "settings_testing.hpp"
#include "shadow_root/shadow_root.hpp"
#include "support/browser_suite.hpp"
#include "support/eventually.hpp"
#include "support/stopped_processes.hpp"

namespace quorvale {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Which = test::StoppedProcesses::Which;

// Stops the browser's processes, or keeps a page's thread busy, and checks how long operations
// then take and how they fail. Each test collects its page and element handles while everything
// still answers, stalls the process within a block and measures the calls inside it. The cases are
// tables of closures whose outcomes are matched to them by position. After the block the first two
// tests also require the same operations to succeed. The command time-out here must agree with the
// setting those two tests override.
constexpr auto kCommand = 4s;
// Two steps each given a whole command time-out come to 8 s: past this bound.
constexpr auto kBound = kCommand + page::kStepSlack + 2s;

// The parameter says which processes are stopped, as a browser that still runs can answer some
// operations without its renderers.
class FrozenPageTest : public test::BrowserSuite<FrozenPageTest>, public ::testing::WithParamInterface<Which> {
public:
    // Both time-outs are 1 s, well below the 4 s for a command, so the command time-out is the
    // largest share of the bound.
    static void adjust(LaunchOptions& o) {
        o.script_timeout_millis = 1000;
        o.base_timeout_millis = 1000;
    }
};

class FrozenBrowserTest : public test::BrowserSuite<FrozenBrowserTest> {
public:
    static void adjust(LaunchOptions& o) { FrozenPageTest::adjust(o); }
};

// Drops the value and keeps the error, so that operations with different result types fit the one
// closure type of the case tables.
template <class T>
Result<void> done(Result<T> r) {
    if (!r) return fail(std::move(r.error()));
    return {};
}

TEST_P(FrozenPageTest, OperationsEndWithinTheirOwnTimeOutAndWorkOnceThawed) {
    // This has to equal kCommand, since kBound is worked out from it. The override is declared
    // first and so outlasts the page.
    settings::testing::ScopedOverride quick([&](SettingsSnapshot& s) { s.cdp_timeout_secs = 4.0; });
    Page p = open("/shadow/components.html");
    // The host, root, field and frame are looked up before anything is stopped; afterwards these
    // look-ups would themselves time out.
    auto host = p.find("#open");
    ASSERT_TRUE(host) << host.error().message();
    auto root = host->shadow_root();
    // The call can fail, or succeed without a root, so both layers are checked before the root is
    // used.
    ASSERT_TRUE(root && *root) << (root ? "no root" : root.error().message());
    auto field = p.find("#field");
    ASSERT_TRUE(field) << field.error().message();
    auto frame = p.frame("#frame");
    ASSERT_TRUE(frame) << frame.error().message();
    const auto downloads = tmp_ / "frozen-downloads";
    std::filesystem::create_directories(downloads);
    enum class Frozen {
        Fails,    // needs the process that stopped: a time-out
        Either,   // may be answered without it (by the browser, or from what is known already)
    };
    struct Case {
        const char* name;
        Frozen frozen;
        std::function<Result<void>()> act;
        bool may_be_refused = false;  // once thawed: the clipboard needs a permission not granted
    };
    // These operations need the browser process but not a renderer. With only the renderers
    // stopped they may succeed; with the browser stopped they must time out.
    const Frozen browser_side = GetParam() == Which::Browser ? Frozen::Fails : Frozen::Either;
    // Each closure runs twice, once stalled and once thawed, so an operation added here must be
    // repeatable. The closures hold references to the handles above, which therefore have to
    // outlive the table.
    const Case cases[] = {
        {"screenshot", Frozen::Fails, [&] { return done(p.screenshot_bytes(false, std::nullopt, std::nullopt)); }},
        {"full-page screenshot", Frozen::Fails, [&] { return done(p.screenshot_bytes(true, std::nullopt, std::nullopt)); }},
        {"cookie_header", Frozen::Fails, [&] { return done(p.cookie_header()); }},
        {"set_cookie", Frozen::Fails, [&] { return p.set_cookie("a", "1", std::nullopt, std::nullopt, std::nullopt); }},
        {"remove_cookie", Frozen::Fails, [&] { return p.remove_cookie("a", std::nullopt, std::nullopt, std::nullopt); }},
        {"clear_cookies", browser_side, [&] { return p.clear_cookies(); }},
        {"set_local_storage", Frozen::Fails, [&] { return p.set_local_storage("k", "v"); }},
        {"set_session_storage", Frozen::Fails, [&] { return p.set_session_storage("k", std::nullopt); }},
        {"clipboard_read_text", Frozen::Fails, [&] { return done(p.clipboard_read_text()); }, true},
        {"clipboard_write_text", Frozen::Fails, [&] { return p.clipboard_write_text("x"); }, true},
        {"zoom_factor", Frozen::Fails, [&] { return done(p.zoom_factor()); }},
        {"set_zoom_factor", Frozen::Fails, [&] { return p.set_zoom_factor(1.5); }},
        {"reset_zoom_factor", Frozen::Fails, [&] { return p.reset_zoom_factor(); }},
        {"scroll_down", Frozen::Fails, [&] { return p.scroll_down(10); }},
        {"scroll_to_bottom", Frozen::Fails, [&] { return p.scroll_to_bottom(); }},
        {"scroll_to_location", Frozen::Fails, [&] { return p.scroll_to_location(0, 5); }},
        {"frame", Frozen::Fails, [&] { return done(p.frame("#frame")); }},
        {"find in a frame", Frozen::Fails, [&] { return done(frame->find("css:p")); }},
        {"shadow_root", Frozen::Fails, [&] { return done(host->shadow_root()); }},
        {"find in a shadow root", Frozen::Fails, [&] { return done((*root)->find("css:span")); }},
        {"shadow root html", Frozen::Fails, [&] { return done((*root)->html()); }},
        {"activate", browser_side, [&] { return p.activate(); }},
        {"window_id", browser_side, [&] { return done(p.window_id()); }},
        {"html", Frozen::Fails, [&] { return done(p.html()); }},
        {"title", Frozen::Fails, [&] { return done(p.title()); }},
        {"snapshot", Frozen::Fails, [&] { return done(p.snapshot()); }},
        {"active_element", Frozen::Fails, [&] { return done(p.active_element()); }},
        {"listener start", Frozen::Either, [&] { return p.listener().start(); }},
        {"interceptor start", browser_side, [&] { return p.interceptor().start(); }},
        {"download", Frozen::Fails, [&] { return done(p.download_to(server_->url("/hello.txt"), downloads / "hello.txt")); }},
        {"element text", Frozen::Fails, [&] { return done(field->text()); }},
        {"element is_displayed", Frozen::Fails, [&] { return done(field->is_displayed()); }},
        {"element wait_until_displayed", Frozen::Fails, [&] { return done(field->wait_until_displayed(500)); }},
        {"element hover", Frozen::Fails, [&] { return field->hover_with_timeout(2000); }},
        {"page fill", Frozen::Fails, [&] { return p.fill_with_timeout("#field", "x", 2000); }},
        {"page remove_element", Frozen::Fails, [&] { return done(p.remove_element(PageElementTarget{LocatorInput("#gone-for-good")})); }},
    };
    // Declared outside the block so that the results can be checked after the processes run again.
    std::vector<test::TimedOutcome> outcomes;
    {
        // The processes stay stopped for as long as this object lives. Without the check on any(),
        // a run that stopped nothing would measure a healthy page.
        test::StoppedProcesses frozen(tmp_, GetParam());
        ASSERT_TRUE(frozen.any());
        // Running the cases together keeps the test to about the time of the slowest one; one
        // after another, each could add several seconds.
        outcomes = test::run_at_once(cases);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& got = outcomes[i].done;
        if (cases[i].frozen == Frozen::Fails) {
            ASSERT_FALSE(got) << "a stopped process answered";
        }
        // A case marked Either may have succeeded. If it failed, the failure still has to be a
        // time-out and not some other error.
        if (!got) {
            EXPECT_EQ(got.error().root().kind(), QuorvaleError::Kind::Timeout) << got.error().message();
        }
        EXPECT_LT(outcomes[i].took, kBound);
    }
    // Thawed, each works again.
    ASSERT_TRUE(test::eventually([&] { return p.find("#plain").has_value(); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto again = c.act();
        // A refused clipboard must show as a script error: a time-out here would mean that the
        // page had not recovered.
        if (!again && c.may_be_refused) {
            EXPECT_EQ(again.error().root().kind(), QuorvaleError::Kind::JavaScript) << again.error().message();
        } else {
            EXPECT_TRUE(again) << again.error().message();
        }
    }
    // The interceptor case has just started it again, so it is stopped before the page closes.
    EXPECT_TRUE(p.interceptor().stop());
    EXPECT_TRUE(std::move(p).close());
}

// A start right after one that failed waits for that one's clean-up, which cannot end while the
// browser is stopped: the wait and the enable share the start's one time-out.
TEST_F(FrozenBrowserTest, AnInterceptorStartAfterAFailedOneEndsWithinOneTimeOut) {
    settings::testing::ScopedOverride quick([&](SettingsSnapshot& s) { s.cdp_timeout_secs = 4.0; });
    Page p = open("/pages/first.html");
    {
        // One stop spans both attempts, so the second start meets the unfinished clean-up of the
        // first.
        test::StoppedProcesses frozen(tmp_, Which::Browser);
        ASSERT_TRUE(frozen.any());
        for (const char* which : {"first", "second"}) {
            SCOPED_TRACE(which);
            // The clock starts afresh for each attempt. If the second start waited for the
            // clean-up and then gave the enable a full time-out of its own, the two would come to
            // 8 s and break the bound.
            const auto start = Clock::now();
            auto started = p.interceptor().start();
            const auto took = Clock::now() - start;
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().root().kind(), QuorvaleError::Kind::Timeout) << started.error().message();
            EXPECT_LT(took, kBound);
        }
    }
    // The first starts after the thaw may still fail while the old clean-up ends, so the start is
    // repeated until one succeeds.
    ASSERT_TRUE(test::eventually([&] { return p.interceptor().start().has_value(); }));
    EXPECT_TRUE(p.interceptor().stop());
    EXPECT_TRUE(std::move(p).close());
}

// How a page stops answering its element reads: its renderer is stopped, or its thread spins
// in a script of its own.
enum class Stall { StoppedRenderer, Spinning };

class StalledReadsTest : public test::BrowserSuite<StalledReadsTest>, public ::testing::WithParamInterface<Stall> {
public:
    // Only the script time-out is shortened. The command time-out keeps its much larger value, so
    // a read that used the wrong one would clearly miss the bound.
    static void adjust(LaunchOptions& o) { o.script_timeout_millis = 1000; }
};

// Every read of an element runs under the element's script time-out (1 s here), not the
// command time-out (30 s): a stalled page costs a read no more than that plus the slack.
TEST_P(StalledReadsTest, ElementReadsEndWithinTheScriptTimeOut) {
    Page p = browser_->new_page(std::nullopt).value();
    ASSERT_TRUE(p.goto_("data:text/html,<button id=b>b</button><a id=a href=x>a</a><img id=i src=y>"));
    // The elements are found while the page still answers, so that only the reads themselves are
    // measured.
    auto button = p.find("#b");
    auto link = p.find("#a");
    auto image = p.find("#i");
    ASSERT_TRUE(button && link && image);
    struct Case {
        const char* name;
        std::function<Result<void>()> act;
        bool answers_false = false;  // is_alive: a check that cannot be made says not alive
    };
    const Case cases[] = {
        {"text", [&] { return done(button->text()); }},
        {"html", [&] { return done(button->html()); }},
        {"inner_html", [&] { return done(button->inner_html()); }},
        {"property", [&] { return done(button->property("id")); }},
        {"tag", [&] { return done(button->tag()); }},
        {"attr", [&] { return done(button->attr("id")); }},
        {"attr href", [&] { return done(link->attr("href")); }},
        {"attr src", [&] { return done(image->attr("src")); }},
        {"attr innerText", [&] { return done(button->attr("innerText")); }},
        {"attr text", [&] { return done(button->attr("text")); }},
        {"attr html", [&] { return done(button->attr("html")); }},
        {"attr innerHTML", [&] { return done(button->attr("innerHTML")); }},
        {"is_displayed", [&] { return done(button->is_displayed()); }},
        {"is_enabled", [&] { return done(button->is_enabled()); }},
        {"is_covered", [&] { return done(button->is_covered()); }},
        {"is_in_viewport", [&] { return done(button->is_in_viewport()); }},
        {"rect_corners", [&] { return done(button->rect_corners()); }},
        {"rect_size", [&] { return done(button->rect_size()); }},
        {"is_alive",
         [&]() -> Result<void> {
             // Not alive is the expected answer and counts as success. An answer of alive is
             // turned into an error, because a stalled page cannot have given it.
             auto alive = button->is_alive();
             if (!alive) return fail(std::move(alive.error()));
             if (*alive) return fail(QuorvaleError::PageOperation("a stalled page answered"));
             return {};
         },
         true},
    };
    // That is 5 s plus the slack, which leaves room for a busy machine and still tells a 1 s
    // time-out from one of 30 s.
    constexpr auto kReadBound = 1s + page::kStepSlack + 4s;  // far below the command time-out
    std::vector<test::TimedOutcome> outcomes;
    {
        // Held in an optional outside the branches so that the stop lasts until the reads are
        // done. It stays empty when the page spins.
        std::optional<test::StoppedProcesses> frozen;
        if (GetParam() == Stall::StoppedRenderer) {
            frozen.emplace(tmp_);
            ASSERT_TRUE(frozen->any());
        } else {
            // The page's thread is busy from the time this script's own time-out ends: every
            // command sent after it waits behind it.
            auto spun = p.evaluate_with_options("(() => { const end = performance.now() + 40000; "
                                                "while (performance.now() < end) {} })()",
                                                200, false);
            ASSERT_FALSE(spun);
        }
        outcomes = test::run_at_once(cases);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& got = outcomes[i].done;
        if (cases[i].answers_false) {
            // Success here means that is_alive reported false, not that the page answered.
            EXPECT_TRUE(got) << got.error().message();
        } else {
            ASSERT_FALSE(got) << "a stalled page answered";
            EXPECT_EQ(got.error().root().kind(), QuorvaleError::Kind::Timeout) << got.error().message();
        }
        // The bound holds for is_alive as well: it may not answer false only after a long wait.
        EXPECT_LT(outcomes[i].took, kReadBound);
    }
    // When the page spins, its script can still be running at this point, and closing has to
    // succeed all the same.
    EXPECT_TRUE(std::move(p).close());
}

// The names replace the numeric suffixes in the test names, so a failure shows which kind of stall
// it came from.
INSTANTIATE_TEST_SUITE_P(Stalled, StalledReadsTest, ::testing::Values(Stall::StoppedRenderer, Stall::Spinning),
                         [](const auto& info) { return info.param == Stall::Spinning ? "Spinning" : "StoppedRenderer"; });

// The same table runs once for each kind of stopped process; the parameter changes only what is
// stopped and what the browser-side cases must do.
INSTANTIATE_TEST_SUITE_P(Stopped, FrozenPageTest, ::testing::Values(Which::Renderers, Which::Browser),
                         [](const auto& info) { return info.param == Which::Browser ? "Browser" : "Renderers"; });

}  // namespace
}  // namespace quorvale
