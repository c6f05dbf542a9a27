// New pages against a fake DevTools endpoint whose set-up replies a test can hold back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "browser/browser.hpp"
#include "page/page.hpp"
#include "support/fake_devtools.hpp"

namespace quorvale {
namespace {

using test::FakeDevTools;
using Json = FakeDevTools::Json;
using namespace std::chrono_literals;

// Makes targets T1, T2, ... with sessions S1, S2, ...; the frame tree of S1's set-up is held
// until the next target is asked for, or for five seconds at most.
struct HoldingBrowser {
    std::mutex mutex;
    std::condition_variable changed;
    int created = 0;
    bool first_held = false;
    bool released_by_next = false;
    std::optional<std::pair<Json, Json>> held;  // the command and its answer

    FakeDevTools::Handler handler() {
        return [this](FakeDevTools& f, const Json& cmd) {
            const std::string method(cmd.at("method").as_string());
            std::string session;
            if (const auto* s = cmd.if_contains("sessionId")) session = s->as_string();
            std::lock_guard lock(mutex);
            if (method == "Target.getTargets") return f.reply(cmd, {{"targetInfos", boost::json::array{}}});
            if (method == "Target.createTarget") {
                const int n = ++created;
                f.reply(cmd, {{"targetId", "T" + std::to_string(n)}});
                if (n >= 2 && held) {
                    released_by_next = true;
                    release(f);
                }
                return;
            }
            if (method == "Target.attachToTarget") {
                const std::string target(cmd.at("params").at("targetId").as_string());
                return f.reply(cmd, {{"sessionId", "S" + target.substr(1)}});
            }
            if (method == "Page.getFrameTree") {
                Json tree{{"frameTree", {{"frame", {{"id", "F" + session}, {"loaderId", "L"}, {"url", "about:blank"}}}}}};
                if (session != "S1") return f.reply(cmd, std::move(tree));
                held.emplace(cmd, std::move(tree));
                first_held = true;
                changed.notify_all();
                f.after(5s, [this, &f] {
                    std::lock_guard l(mutex);
                    release(f);
                });
                return;
            }
            f.reply(cmd);
        };
    }

    void release(FakeDevTools& f) {
        if (!held) return;
        f.reply(held->first, std::move(held->second));
        held.reset();
    }
};

// Two new pages on one browser overlap: the second target is created while the first page's
// set-up is still under way.
TEST(NewPageFake, TwoNewPagesOnOneBrowserOverlap) {
    HoldingBrowser fake_browser;
    FakeDevTools fake(fake_browser.handler());
    auto browser = Browser::connect(fake.url());
    ASSERT_TRUE(browser) << browser.error().message();

    std::optional<Result<Page>> first;
    std::thread opener([&] { first = browser->new_page(std::nullopt); });
    {
        std::unique_lock lock(fake_browser.mutex);
        ASSERT_TRUE(fake_browser.changed.wait_for(lock, 10s, [&] { return fake_browser.first_held; }));
    }
    auto second = browser->new_page(std::nullopt);
    opener.join();
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_TRUE(first && *first) << (first ? first->error().message() : "no result");
    EXPECT_EQ((*first)->target_id(), "T1");
    EXPECT_EQ(second->target_id(), "T2");
    std::lock_guard lock(fake_browser.mutex);
    EXPECT_TRUE(fake_browser.released_by_next) << "the second new page waited for the first one's set-up";
}

}  // namespace
}  // namespace quorvale
