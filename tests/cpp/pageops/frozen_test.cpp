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

constexpr auto kCommand = 4s;
// Two steps each given a whole command time-out come to 8 s: past this bound.
constexpr auto kBound = kCommand + page::kStepSlack + 2s;

class FrozenPageTest : public test::BrowserSuite<FrozenPageTest>, public ::testing::WithParamInterface<Which> {
public:
    static void adjust(LaunchOptions& o) {
        o.script_timeout_millis = 1000;
        o.base_timeout_millis = 1000;
    }
};

class FrozenBrowserTest : public test::BrowserSuite<FrozenBrowserTest> {
public:
    static void adjust(LaunchOptions& o) { FrozenPageTest::adjust(o); }
};

template <class T>
Result<void> done(Result<T> r) {
    if (!r) return fail(std::move(r.error()));
    return {};
}

TEST_P(FrozenPageTest, OperationsEndWithinTheirOwnTimeOutAndWorkOnceThawed) {
    settings::testing::ScopedOverride quick([&](SettingsSnapshot& s) { s.cdp_timeout_secs = 4.0; });
    Page p = open("/shadow/components.html");
    auto host = p.find("#open");
    ASSERT_TRUE(host) << host.error().message();
    auto root = host->shadow_root();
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
    const Frozen browser_side = GetParam() == Which::Browser ? Frozen::Fails : Frozen::Either;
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
    std::vector<test::TimedOutcome> outcomes;
    {
        test::StoppedProcesses frozen(tmp_, GetParam());
        ASSERT_TRUE(frozen.any());
        outcomes = test::run_at_once(cases);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& got = outcomes[i].done;
        if (cases[i].frozen == Frozen::Fails) {
            ASSERT_FALSE(got) << "a stopped process answered";
        }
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
        if (!again && c.may_be_refused) {
            EXPECT_EQ(again.error().root().kind(), QuorvaleError::Kind::JavaScript) << again.error().message();
        } else {
            EXPECT_TRUE(again) << again.error().message();
        }
    }
    EXPECT_TRUE(p.interceptor().stop());
    EXPECT_TRUE(std::move(p).close());
}

// A start right after one that failed waits for that one's clean-up, which cannot end while the
// browser is stopped: the wait and the enable share the start's one time-out.
TEST_F(FrozenBrowserTest, AnInterceptorStartAfterAFailedOneEndsWithinOneTimeOut) {
    settings::testing::ScopedOverride quick([&](SettingsSnapshot& s) { s.cdp_timeout_secs = 4.0; });
    Page p = open("/pages/first.html");
    {
        test::StoppedProcesses frozen(tmp_, Which::Browser);
        ASSERT_TRUE(frozen.any());
        for (const char* which : {"first", "second"}) {
            SCOPED_TRACE(which);
            const auto start = Clock::now();
            auto started = p.interceptor().start();
            const auto took = Clock::now() - start;
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().root().kind(), QuorvaleError::Kind::Timeout) << started.error().message();
            EXPECT_LT(took, kBound);
        }
    }
    ASSERT_TRUE(test::eventually([&] { return p.interceptor().start().has_value(); }));
    EXPECT_TRUE(p.interceptor().stop());
    EXPECT_TRUE(std::move(p).close());
}

INSTANTIATE_TEST_SUITE_P(Stopped, FrozenPageTest, ::testing::Values(Which::Renderers, Which::Browser),
                         [](const auto& info) { return info.param == Which::Browser ? "Browser" : "Renderers"; });

}  // namespace
}  // namespace quorvale
