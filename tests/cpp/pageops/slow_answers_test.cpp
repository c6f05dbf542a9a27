// Calls of several commands against a browser that answers each of them late, yet within one
// command time-out (a fake DevTools endpoint: a real browser cannot be made to do that on
// demand). Together the commands get one time-out: the call fails with a time-out instead of
// returning after a multiple of it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "browser/browser.hpp"
#include "page/page.hpp"
#include "settings_testing.hpp"
#include "support/fake_devtools.hpp"

namespace quorvale {
namespace {

using test::FakeDevTools;
using Json = FakeDevTools::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kCommand = 1000ms;
// Each answer alone is in time; two of them are not.
constexpr auto kLate = 700ms;

// One tab (target T1, session S1) at a web address; the tab's reads and cookie commands are
// answered `kLate` after they came, everything else at once.
FakeDevTools::Handler slow_tab() {
    return [](FakeDevTools& f, const Json& cmd) {
        static const std::set<std::string> late = {"Page.getFrameTree", "Network.getCookies", "Network.getAllCookies",
                                                   "Network.setCookies", "Network.deleteCookies"};
        const std::string method(cmd.at("method").as_string());
        if (method == "Target.getTargets") {
            Json t{{"targetId", "T1"}, {"type", "page"}, {"title", ""}, {"url", "http://127.0.0.1:9/"}, {"attached", false}};
            return f.reply(cmd, {{"targetInfos", boost::json::array{t}}});
        }
        if (method == "Target.attachToTarget") return f.reply(cmd, {{"sessionId", "S1"}});
        if (!late.contains(method)) return f.reply(cmd);
        Json result;
        if (method == "Page.getFrameTree")
            result = {{"frameTree", {{"frame", {{"id", "M"}, {"loaderId", "L0"}, {"url", "http://127.0.0.1:9/"}}}}}};
        if (method == "Network.getCookies" || method == "Network.getAllCookies")
            result = {{"cookies", boost::json::array{}}};
        f.after(std::chrono::duration_cast<std::chrono::milliseconds>(kLate),
                [&f, cmd, result = std::move(result)] { f.reply(cmd, result); });
    };
}

TEST(SlowAnswers, CookieCallsShareOneCommandTimeOut) {
    settings::testing::ScopedOverride quick([](SettingsSnapshot& s) {
        s.cdp_timeout_secs = std::chrono::duration<double>(kCommand).count();
    });
    FakeDevTools fake(slow_tab());
    auto b = Browser::connect(fake.url());
    ASSERT_TRUE(b) << b.error().message();
    auto p = b->get_page("T1");
    ASSERT_TRUE(p) << p.error().message();
    const struct {
        const char* name;
        std::function<Result<void>()> call;
    } cases[] = {
        {"remove_cookie", [&] { return p->remove_cookie("a", std::nullopt, std::nullopt, std::nullopt); }},
        {"set_cookie", [&] { return p->set_cookie("a", "1", std::nullopt, std::nullopt, std::nullopt); }},
        {"cookie_header",
         [&]() -> Result<void> {
             auto header = p->cookie_header();
             if (!header) return fail(std::move(header.error()));
             return {};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        auto done = c.call();
        const auto took = Clock::now() - start;
        EXPECT_LT(took, 2 * kCommand);
        if (done) {
            ADD_FAILURE() << "answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms";
        } else {
            EXPECT_EQ(done.error().root().kind(), QuorvaleError::Kind::Timeout) << done.error().message();
        }
        // the answer still on its way must not reach the next case
        std::this_thread::sleep_for(kLate);
    }
}

}  // namespace
}  // namespace quorvale
