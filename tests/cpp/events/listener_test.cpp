// The network listener against a real headless Chromium and the fixture server: what the
// Python classes do not show (failure texts, extra infos per redirect hop, restarts).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "browser/browser.hpp"
#include "http/fixture_server.hpp"
#include "listener/listener.hpp"
#include "page/page.hpp"
#include "protocol.hpp"
#include "target/runner.hpp"
#include "support/temp_dir.hpp"
#include "support/test_options.hpp"

namespace quorvale {
namespace {

using List = std::vector<std::string>;

int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Kills every renderer of the browser whose processes name `profile` (its tabs', and spares) but
// that of the browser's own UI.
void kill_renderers(const std::filesystem::path& profile) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.find(profile.string()) != std::string::npos && line.find("--type=renderer") != std::string::npos &&
            line.find("--top-chrome-webui") == std::string::npos)
            ::kill(std::stoi(name), SIGKILL);
    }
}

class ListenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new test::TempDir("qv-listener-test");
        server_ = new testing::FixtureServer();
        auto b = Browser::launch(test::test_options(tmp_->path()));
        ASSERT_TRUE(b) << b.error().message();
        browser_ = new Browser(std::move(*b));
    }
    static void TearDownTestSuite() {
        if (browser_) (void)browser_->close();
        delete browser_;
        delete server_;
        delete tmp_;
    }
    void SetUp() override {
        auto p = browser_->new_page(std::nullopt);
        ASSERT_TRUE(p) << p.error().message();
        page_.emplace(std::move(*p));
        ASSERT_TRUE(page_->goto_(url("/hello.html")));
    }
    void TearDown() override {
        if (page_) (void)std::move(*page_).close();
    }

    static std::string url(const std::string& path) { return server_->url(path); }

    // Starts a fetch without waiting for it; with abort_ms, aborts it after that long.
    void start_fetch(const std::string& target, int abort_ms = 0) const {
        const auto t = page::json_string(target).value();
        const std::string script =
            abort_ms > 0 ? "(() => { const c = new AbortController(); setTimeout(() => c.abort(), " +
                               std::to_string(abort_ms) + "); fetch(" + t + ", {signal: c.signal}).catch(() => 0); return true; })()"
                         : "(fetch(" + t + ").catch(() => 0), true)";
        auto r = page_->evaluate(script);
        ASSERT_TRUE(r) << r.error().message();
    }
    static ListenerPacket take(const Listener& l) {
        auto p = l.wait_one(10000);
        EXPECT_TRUE(p) << p.error().message();
        if (!p) throw std::runtime_error("no packet");
        return std::move(*p);
    }

    static inline test::TempDir* tmp_ = nullptr;
    static inline testing::FixtureServer* server_ = nullptr;
    static inline Browser* browser_ = nullptr;
    std::optional<Page> page_;
};

TEST_F(ListenerTest, RefusedAndAbortedRequestsCarryTheBrowsersFailure) {
    auto listener = page_->listener();
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
    ASSERT_TRUE(listener.start(List{refused, "/delay/"}));
    start_fetch(refused);
    auto p = take(listener);
    EXPECT_EQ(p.url, refused);
    EXPECT_TRUE(p.is_failed);
    EXPECT_FALSE(p.response);
    ASSERT_TRUE(p.fail_info);
    EXPECT_EQ(p.fail_info->error_text, "net::ERR_CONNECTION_REFUSED");
    EXPECT_NE(p.fail_info->canceled, true);
    EXPECT_TRUE(p.fail_info->raw.is_object());

    start_fetch(url("/delay/3000"), 200);
    p = take(listener);
    EXPECT_TRUE(p.is_failed);
    ASSERT_TRUE(p.fail_info);
    EXPECT_EQ(p.fail_info->canceled, true);
    EXPECT_EQ(p.fail_info->error_text, "net::ERR_ABORTED");
    EXPECT_EQ(p.resource_type, "Fetch");
}

// Each hop carries its own wire-level extra infos; the final response keeps its real status.
TEST_F(ListenerTest, RedirectHopsKeepTheirOwnExtraInfos) {
    auto listener = page_->listener();
    ASSERT_TRUE(listener.start(List{"/redirect/", "/api/"}));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string final_path = "/api/final" + std::to_string(round);
        start_fetch(url("/redirect/302?to=" + std::string("%2Fredirect%2F307%3Fto%3D") + "%252F" +
                        final_path.substr(1)));
        const int statuses[] = {302, 307, 200};
        for (int status : statuses) {
            auto p = take(listener);
            ASSERT_TRUE(p.response);
            EXPECT_EQ(p.response->status, status) << p.url;
            ASSERT_TRUE(p.response->extra_info) << p.url;
            EXPECT_EQ(p.response->extra_info->status_code, status) << p.url;
            ASSERT_TRUE(p.request.extra_info) << p.url;
            if (status == 200) {
                EXPECT_EQ(p.url, url(final_path));
                EXPECT_EQ(p.response->body, R"({"items": [1, 2, 3], "name": "data"})");
            } else {
                EXPECT_FALSE(p.response->body);
            }
        }
    }
    auto none = listener.wait_one(0);
    EXPECT_FALSE(none);
}

TEST_F(ListenerTest, RestartDropsTheCaptureAndTwoListenersAreApart) {
    auto first = page_->listener();
    auto second = page_->listener();
    ASSERT_TRUE(first.start(List{"/api/"}));
    start_fetch(url("/api/one"));
    (void)take(first);
    EXPECT_FALSE(second.is_listening().value());

    // Quick stop and start: the old task records nothing into the new capture.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(first.stop());
        ASSERT_TRUE(first.start());
    }
    start_fetch(url("/api/two"));
    auto p = take(first);
    EXPECT_EQ(p.url, url("/api/two"));
    auto none = first.wait_one(200);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), QuorvaleError::Kind::Timeout);
    ASSERT_TRUE(first.stop());
}

// A response that pauses longer than the grace period arrives whole once it ends. One whose body
// never ends is delivered as it is, marked unfinished: once it has been quiet for the grace
// period with as much as the page buffers of a body nobody reads, at once when the page
// navigates away, and when the tab closes under a waiter.
TEST_F(ListenerTest, ResponsesWhoseLoadingNeverFinishesAreDelivered) {
    using namespace std::chrono_literals;
    auto listener = page_->listener();
    ASSERT_TRUE(listener.start(List{"/stall/", "/pause/"}));
    auto set_grace = [&](std::chrono::steady_clock::duration d, std::uint64_t unread_buffer) {
        listener.shared()->update([&](ListenerState& s) {
            s.unfinished_grace = d;
            s.unread_body_buffer = unread_buffer;
        });
    };
    auto responded = [&] {
        for (int i = 0; i < 1000; ++i) {
            if (listener.shared()->read([](const ListenerState& s) {
                    // The response itself, not only its extra info, which may come first.
                    return std::any_of(s.pending.begin(), s.pending.end(), [](const auto& e) {
                        return e.second.response.has_value() && e.second.response->is_real();
                    });
                }))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };

    set_grace(200ms, listener::kUnreadBodyBuffer);
    start_fetch(url("/pause/2000?at=1000&ms=1500"));
    auto paused = take(listener);
    EXPECT_EQ(paused.url, url("/pause/2000?at=1000&ms=1500"));
    EXPECT_FALSE(paused.unfinished);
    ASSERT_TRUE(paused.response && paused.response->body);
    EXPECT_EQ(paused.response->body_bytes().value()->size(), 2000u);

    set_grace(200ms, 5);
    start_fetch(url("/stall/10?n=quiet"));
    auto quiet = take(listener);
    EXPECT_EQ(quiet.url, url("/stall/10?n=quiet"));
    ASSERT_TRUE(quiet.response);
    EXPECT_EQ(quiet.response->status, 200);
    EXPECT_FALSE(quiet.is_failed);
    EXPECT_TRUE(quiet.unfinished);

    set_grace(std::chrono::hours(1), 5);
    start_fetch(url("/stall/10?n=navigated"));
    ASSERT_TRUE(responded());
    ASSERT_TRUE(page_->goto_(url("/hello.html")));
    auto navigated = take(listener);
    EXPECT_EQ(navigated.url, url("/stall/10?n=navigated"));
    EXPECT_TRUE(navigated.unfinished);

    start_fetch(url("/stall/10?n=closed"));
    ASSERT_TRUE(responded());
    std::thread closer([&] {
        while (listener.shared()->waiting() == 0) std::this_thread::sleep_for(1ms);
        (void)std::move(*page_).close();
    });
    auto at_close = listener.wait(1, 10000, false);
    closer.join();
    page_.reset();
    ASSERT_TRUE(at_close) << at_close.error().message();
    ASSERT_EQ(at_close->size(), 1u);
    EXPECT_EQ(at_close->front().url, url("/stall/10?n=closed"));
    EXPECT_EQ(at_close->front().response->status, 200);
    EXPECT_TRUE(at_close->front().unfinished);
}

// Packets the listener captured before the tab's renderer went are handed out, all of them and
// at once (the bodies it had not fetched yet are not waited for), before the wait ends with the
// renderer, whether it went before the wait or while it waited.
TEST_F(ListenerTest, PacketsFromBeforeARendererCrashComeBeforeItsEnd) {
    // Three fetches answered, then the renderer spins: it answers nothing more until killed.
    const std::string busy =
        "(async () => { await Promise.all([1, 2, 3].map(i => fetch('/api/crash-' + i).then(r => r.text())));"
        " setTimeout(() => { const end = performance.now() + 20000; while (performance.now() < end) {} }, 0);"
        " return true; })()";
    const struct Case {
        const char* name;
        bool during;
        std::uint64_t count;
        bool exact;
    } cases[] = {
        {"before the wait, fewer than asked", false, 5, false},
        {"before the wait, as many as asked", false, 3, true},
        {"during the wait, fewer than asked", true, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = browser_->new_page(std::nullopt);
        ASSERT_TRUE(p) << p.error().message();
        ASSERT_TRUE(p->goto_(url("/hello.html")));
        auto listener = p->listener();
        ASSERT_TRUE(listener.start(List{"/api/crash-"}));
        ASSERT_TRUE(p->evaluate(busy));
        std::thread killer;
        if (c.during) {
            killer = std::thread([&] {
                while (listener.shared()->waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                kill_renderers(tmp_->path());
            });
        } else {
            kill_renderers(tmp_->path());
            auto gone = p->title();  // the session has seen the end once this fails so
            ASSERT_FALSE(gone);
            EXPECT_NE(gone.error().message().find("renderer process is gone"), std::string::npos);
        }
        auto got = listener.wait(c.count, 60000, c.exact);
        if (killer.joinable()) killer.join();
        ASSERT_TRUE(got) << got.error().message();
        std::vector<std::string> urls;
        for (const auto& packet : *got) urls.push_back(packet.url);
        std::sort(urls.begin(), urls.end());
        EXPECT_EQ(urls, (List{url("/api/crash-1"), url("/api/crash-2"), url("/api/crash-3")}));

        auto after = listener.wait(1, 60000, true);
        ASSERT_FALSE(after);
        EXPECT_EQ(protocol::quorvale_error_kind(after.error()), "page_operation");
        EXPECT_NE(after.error().message().find("renderer process is gone"), std::string::npos);
        (void)std::move(*p).close();
    }
}

}  // namespace
}  // namespace quorvale
