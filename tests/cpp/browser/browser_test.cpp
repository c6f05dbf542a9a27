// Launch, attach, tabs, newest tab, downloads and close against a real headless Chromium.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <boost/json/parse.hpp>

#include "browser/browser.hpp"
#include "browser/runner.hpp"
#include "protocol.hpp"
#include "settings_testing.hpp"
#include "element/element.hpp"
#include "page/page.hpp"
#include "platform/runtime/interrupt.hpp"
#include "browser_support.hpp"
#include "support/eventually.hpp"
#include "http/fixture_server.hpp"

namespace quorvale {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::uint16_t port_of_ws(const std::string& ws) {
    // ws://127.0.0.1:PORT/devtools/browser/...
    auto host = ws.find("//") + 2;
    auto colon = ws.find(':', host);
    return static_cast<std::uint16_t>(std::stoi(ws.substr(colon + 1)));
}

// A plain HTTP request on loopback; the body of the answer.
std::string http(std::uint16_t port, const std::string& method, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    // The DevTools HTTP server may keep the connection open: read up to Content-Length.
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        answer.append(buf, static_cast<std::size_t>(n));
        auto end = answer.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto cl = answer.find("Content-Length:");
        if (cl == std::string::npos) cl = answer.find("content-length:");
        if (cl != std::string::npos && cl < end) {
            auto want = std::stoul(answer.substr(cl + 15));
            if (answer.size() >= end + 4 + want) break;
        }
    }
    ::close(fd);
    auto body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

TEST(BrowserLaunch, CreatesPrivateDirsAndCloseRemovesThemAndTheProcess) {
    TempDir tmp;
    auto browser = Browser::launch(test::test_options(tmp.path()));
    ASSERT_TRUE(browser.has_value()) << browser.error().message();
    const auto& state = *browser->state();
    ASSERT_TRUE(state.browser_pid.has_value());
    const pid_t pid = static_cast<pid_t>(*state.browser_pid);
    EXPECT_TRUE(test::process_alive(pid));
    EXPECT_TRUE(state.launched);
    EXPECT_TRUE(state.headless);
    EXPECT_EQ(state.address, "127.0.0.1:9222");  // the browser chose its own port

    ASSERT_EQ(test::count_entries_with_prefix(tmp.path(), "quorvale-browser-"), 1);
    ASSERT_EQ(test::count_entries_with_prefix(tmp.path(), "quorvale-downloads-"), 1);
    auto profile = *test::only_entry_with_prefix(tmp.path(), "quorvale-browser-");
    auto downloads = *test::only_entry_with_prefix(tmp.path(), "quorvale-downloads-");
    EXPECT_EQ(mode_of(profile), 0700u);
    EXPECT_EQ(mode_of(downloads), 0700u);
    EXPECT_EQ(state.temp_user_data_dir, profile);
    EXPECT_EQ(state.temp_download_dir, downloads);
    EXPECT_EQ(state.download_dir, downloads);

    // A headless start opens no tab; the first page is listed, browser_ui targets never are.
    auto none = browser->tab_infos();
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_TRUE(none->empty());
    ASSERT_TRUE(browser->new_page(std::nullopt));
    auto tabs = browser->tab_infos();
    ASSERT_TRUE(tabs.has_value()) << tabs.error().message();
    ASSERT_EQ(tabs->size(), 1u);
    for (const auto& t : *tabs) EXPECT_TRUE(t.type == "page" || t.type == "tab") << t.type;
    EXPECT_EQ(browser->tracked_newest_tab_id().value(), tabs->front().id);
    EXPECT_EQ(browser->tabs_count().value(), tabs->size());

    auto closed = browser->close();
    ASSERT_TRUE(closed.has_value()) << closed.error().message();
    EXPECT_TRUE(test::wait_gone(pid));
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_FALSE(fs::exists(downloads));

    // The handle stays usable as far as the browser answers: a second close fails.
    auto again = browser->close();
    EXPECT_FALSE(again.has_value());
}

TEST(BrowserLaunch, GivenProfileSurvivesCloseAndCellsFollowOptions) {
    TempDir tmp;
    auto o = test::test_options(tmp.path());
    o.set_user_data_path(tmp.path() / "profile");
    o.page_load_timeout_millis = 1234;
    o.script_timeout_millis = 2345;
    o.base_timeout_millis = 345;
    o.retry_times = 7;
    o.retry_interval_millis = 50;
    ASSERT_TRUE(o.set_load_mode("eager"));
    o.download_path = tmp.path() / "dl" / "nested";
    auto browser = Browser::launch(std::move(o));
    ASSERT_TRUE(browser.has_value()) << browser.error().message();
    EXPECT_EQ(browser->timeouts().value(), (TimeoutConfig{1234, 2345, 345}));
    EXPECT_EQ(browser->retry_times().value(), 7u);
    EXPECT_EQ(browser->retry_interval_millis().value(), 50u);
    EXPECT_EQ(browser->load_mode_value().value(), LoadMode::Eager);
    EXPECT_EQ(browser->download_path().value(), (tmp.path() / "dl" / "nested").string());
    EXPECT_TRUE(fs::is_directory(tmp.path() / "dl" / "nested"));
    EXPECT_FALSE(browser->state()->temp_user_data_dir.has_value());

    ASSERT_TRUE(browser->close().has_value());
    EXPECT_TRUE(fs::is_directory(tmp.path() / "profile"));
    EXPECT_EQ(test::count_entries_with_prefix(tmp.path(), "quorvale-browser-"), 0);
    EXPECT_EQ(test::count_entries_with_prefix(tmp.path(), "quorvale-downloads-"), 0);
}

// A browser that stopped answering (SIGSTOP) fails the close at its time-out, and is ended and
// its directories removed all the same: nothing of it is left to close again. The end takes the
// SIGTERM grace (a stopped process cannot act on it), not another time-out for what it reported.
TEST(BrowserLaunch, CloseOfABrowserThatStoppedAnsweringEndsItAtTheTimeOut) {
    TempDir tmp;
    auto browser = Browser::launch(test::test_options(tmp.path()));
    ASSERT_TRUE(browser.has_value()) << browser.error().message();
    const pid_t pid = static_cast<pid_t>(*browser->state()->browser_pid);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    settings::testing::ScopedOverride quick([](SettingsSnapshot& s) { s.cdp_timeout_secs = 3; });
    const auto began = std::chrono::steady_clock::now();
    auto closed = browser->close();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind(), QuorvaleError::Kind::Timeout) << closed.error().message();
    EXPECT_EQ(closed.error().detail(), "Browser::close() timed out after 3000 ms");
    // 3 s, the 2 s grace and slack for a loaded machine; a second time-out made it 8 s
    EXPECT_LT(took, std::chrono::milliseconds(6500));
    const bool gone = test::wait_gone(pid);
    if (!gone) ::kill(pid, SIGKILL);
    EXPECT_TRUE(gone);
    EXPECT_EQ(test::count_entries_with_prefix(tmp.path(), "quorvale-browser-"), 0);
    EXPECT_EQ(test::count_entries_with_prefix(tmp.path(), "quorvale-downloads-"), 0);
}

TEST(BrowserLaunch, DroppingEveryHandleEndsTheProcessAndRemovesTheDirectories) {
    TempDir tmp;
    pid_t pid = 0;
    {
        auto browser = Browser::launch(test::test_options(tmp.path()));
        ASSERT_TRUE(browser.has_value()) << browser.error().message();
        pid = static_cast<pid_t>(*browser->state()->browser_pid);
        Browser copy = *browser;
        EXPECT_EQ(copy.state(), browser->state());
    }
    EXPECT_TRUE(test::wait_gone(pid));
    // Removed by the reaper once the process has gone (here: on this thread, at once).
    EXPECT_EQ(test::count_entries_with_prefix(tmp.path(), "quorvale-browser-"), 0);
    EXPECT_EQ(test::count_entries_with_prefix(tmp.path(), "quorvale-downloads-"), 0);
}

TEST(BrowserLaunch, FailureBeforeStartLeavesNoProcess) {
    TempDir tmp;
    auto o = test::test_options(tmp.path());
    o.browser_path = tmp.path() / "no-such-browser";
    auto browser = Browser::launch(std::move(o));
    ASSERT_FALSE(browser.has_value());
    EXPECT_EQ(browser.error().kind(), QuorvaleError::Kind::BrowserLaunch);
    EXPECT_TRUE(browser.error().detail().starts_with("browser launch operation build browser config failed: "))
        << browser.error().detail();
}

// An endpoint that takes the connection and never answers, in each address form: the
// browser-connect time-out, whichever step it cut.
TEST(BrowserAttach, SilentEndpointEndsInTheConnectTimeout) {
    settings::testing::ScopedOverride quick([](SettingsSnapshot& s) { s.browser_connect_timeout_secs = 0.3; });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);  // the kernel completes the handshakes; nobody reads
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    for (const std::string& address : {"127.0.0.1:" + port, "http://127.0.0.1:" + port,
                                      "ws://127.0.0.1:" + port + "/devtools/browser/x"}) {
        TempDir tmp;
        auto browser = Browser::connect(address, tmp.path());
        ASSERT_FALSE(browser.has_value()) << address;
        EXPECT_EQ(browser.error().kind(), QuorvaleError::Kind::Timeout) << address << ": " << browser.error().message();
        EXPECT_EQ(browser.error().detail(), "Browser::connect() timed out after 300 ms") << address;
        EXPECT_TRUE(fs::is_empty(tmp.path())) << address;
    }
    ::close(fd);
}

TEST(BrowserAttach, FixedCellValuesTabsAndCloseLeavesTheBrowserRunning) {
    TempDir tmp;
    auto o = test::test_options(tmp.path());
    ASSERT_TRUE(o.auto_port_with_scope(true, std::nullopt));
    auto owner = Browser::launch(std::move(o));
    ASSERT_TRUE(owner.has_value()) << owner.error().message();
    const std::string address = owner->state()->address;
    const pid_t pid = static_cast<pid_t>(*owner->state()->browser_pid);
    ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
    const int port = std::stoi(address.substr(10));
    EXPECT_GE(port, 9600);
    EXPECT_LT(port, 59600);

    // An attach keeps the fixed cell values.
    {
        auto plain = Browser::connect(address, tmp.path());
        ASSERT_TRUE(plain.has_value()) << plain.error().message();
        EXPECT_EQ(plain->timeouts().value(), (TimeoutConfig{30000, 30000, 10000}));
        EXPECT_EQ(plain->retry_times().value(), 3u);
        EXPECT_EQ(plain->retry_interval_millis().value(), 2000u);
        EXPECT_EQ(plain->load_mode_value().value(), LoadMode::Normal);
        EXPECT_EQ(plain->download_path().value(), std::nullopt);
        ASSERT_TRUE(plain->close().has_value());
    }
    // A launch routed to an attach (the address is open) takes the options' own settings;
    // they were dropped, so that goto() ran with other time-outs than the caller gave.
    auto routed = test::test_options(tmp.path());
    routed.set_address(address);
    routed.page_load_timeout_millis = 1;
    routed.script_timeout_millis = 2;
    routed.base_timeout_millis = 3;
    routed.retry_times = 9;
    routed.retry_interval_millis = 4;
    ASSERT_TRUE(routed.set_load_mode("eager"));
    routed.download_path = tmp.path() / "attached-downloads";
    auto attached = Browser::launch(std::move(routed));
    ASSERT_TRUE(attached.has_value()) << attached.error().message();
    const auto& s = *attached->state();
    EXPECT_FALSE(s.launched);
    EXPECT_FALSE(s.browser_pid.has_value());
    EXPECT_FALSE(s.temp_user_data_dir.has_value());
    EXPECT_EQ(s.address, address);
    EXPECT_EQ(attached->timeouts().value(), (TimeoutConfig{1, 2, 3}));
    EXPECT_EQ(attached->retry_times().value(), 9u);
    EXPECT_EQ(attached->retry_interval_millis().value(), 4u);
    EXPECT_EQ(attached->load_mode_value().value(), LoadMode::Eager);
    EXPECT_EQ(attached->download_path().value(), (tmp.path() / "attached-downloads").string());
    EXPECT_TRUE(fs::is_directory(tmp.path() / "attached-downloads"));
    ASSERT_TRUE(s.temp_download_dir.has_value());
    const fs::path attach_downloads = *s.temp_download_dir;
    EXPECT_TRUE(fs::is_directory(attach_downloads));

    auto owner_tabs = owner->tab_ids();
    auto attached_tabs = attached->tab_ids();
    ASSERT_TRUE(owner_tabs && attached_tabs);
    EXPECT_EQ(std::set<std::string>(owner_tabs->begin(), owner_tabs->end()),
              std::set<std::string>(attached_tabs->begin(), attached_tabs->end()));

    ASSERT_TRUE(attached->close().has_value());
    EXPECT_FALSE(fs::exists(attach_downloads));
    EXPECT_TRUE(test::process_alive(pid));
    EXPECT_TRUE(owner->tab_ids().has_value());
    ASSERT_TRUE(owner->close().has_value());
    EXPECT_TRUE(test::wait_gone(pid));
}

// A tab whose renderer had gone before the attach: the attached client heard of no crash, yet
// taking that tab fails at once with the renderer's end, as it does for a client that saw the
// crash, instead of waiting out the time-out for a renderer that never answers. A tab that
// works is taken as before.
TEST(BrowserAttach, ATabWhoseRendererWentBeforeTheAttachFailsAtOnce) {
    test::FixtureServer server;
    TempDir tmp;
    auto o = test::test_options(tmp.path());
    // A range of its own: a free port is picked before the browser binds it, so two tests that
    // start at the same port at once could end up with the same browser.
    ASSERT_TRUE(o.auto_port_with_scope(true, PortRange{19600, 29600}));
    auto owner = Browser::launch(std::move(o));
    ASSERT_TRUE(owner.has_value()) << owner.error().message();
    auto crashed = owner->new_page(std::nullopt);
    auto fine = owner->new_page(std::nullopt);
    ASSERT_TRUE(crashed && fine);
    ASSERT_TRUE(crashed->goto_(server.url("/pages/first.html")));
    ASSERT_TRUE(fine->goto_(server.url("/pages/second.html")));
    // Its renderer crashes, the other tab's lives on.
    ASSERT_FALSE(crashed->goto_("javascript:document.querySelector(':not('.repeat(10000) + 'p' + ')'.repeat(10000))"));

    auto attached = Browser::connect(owner->state()->address, tmp.path());
    ASSERT_TRUE(attached.has_value()) << attached.error().message();
    const auto t0 = std::chrono::steady_clock::now();
    auto page = attached->get_page(crashed->target_id());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    ASSERT_FALSE(page);
    EXPECT_EQ(protocol::quorvale_error_kind(page.error()), "browser_operation") << page.error().message();
    EXPECT_NE(page.error().message().find("renderer process is gone"), std::string::npos) << page.error().message();

    auto other = attached->get_page(fine->target_id());
    ASSERT_TRUE(other) << other.error().message();
    auto title = other->title();
    ASSERT_TRUE(title) << title.error().message();
    EXPECT_FALSE(title->empty());
    ASSERT_TRUE(attached->close().has_value());
    ASSERT_TRUE(owner->close().has_value());
}

TEST(BrowserTabs, TabOpenedOutOfBandComesFirst) {
    TempDir tmp;
    auto browser = Browser::launch(test::test_options(tmp.path()));
    ASSERT_TRUE(browser.has_value()) << browser.error().message();
    const auto port = port_of_ws(browser->state()->cdp_browser->handle.connection().ws_url());
    auto own = browser->new_page(std::nullopt);
    ASSERT_TRUE(own.has_value()) << own.error().message();
    const std::string own_id = own->target_id();

    auto made = boost::json::parse(http(port, "PUT", "/json/new?about:blank"));
    ASSERT_TRUE(made.is_object());
    const std::string id(made.as_object().at("id").as_string());

    // The tracker takes Target.targetCreated on a worker of its own, which may come to it after
    // a listing has already shown the tab: wait for the tracker, then the listing puts that tab
    // ahead of the one opened before it.
    EXPECT_TRUE(test::eventually([&] { return browser->tracked_newest_tab_id().value() == id; }));
    auto tabs = browser->tab_ids();
    ASSERT_TRUE(tabs.has_value()) << tabs.error().message();
    EXPECT_EQ(*tabs, (std::vector<std::string>{id, own_id}));

    // Closing the newest tab unsets the cell; the listing falls back to the browser's order.
    http(port, "GET", "/json/close/" + id);
    EXPECT_TRUE(test::eventually([&] { return browser->tracked_newest_tab_id().value() == std::nullopt; }));

    // A new tab between "before" and now is found by the wait.
    auto before = browser->tab_ids().value();
    auto second = boost::json::parse(http(port, "PUT", "/json/new?about:blank"));
    const std::string id2(second.as_object().at("id").as_string());
    EXPECT_EQ(browser->wait_for_new_tab_from(before, std::nullopt, 10000).value(), id2);
    // Nothing new: time-out 0 answers none.
    EXPECT_EQ(browser->wait_for_new_tab_from(browser->tab_ids().value(), std::string("  "), 0).value(),
              std::nullopt);
    ASSERT_TRUE(browser->close().has_value());
}

// An isolated tab given up on (Ctrl-C) while the browser makes its context: the context it
// makes after all is disposed, not left in the browser for nobody.
TEST(BrowserTabs, AnIsolatedTabGivenUpOnLeavesNoBrowserContext) {
    TempDir tmp;
    auto browser = Browser::launch(test::test_options(tmp.path()));
    ASSERT_TRUE(browser.has_value()) << browser.error().message();
    const auto& state = *browser->state();
    auto contexts = [&] {
        auto r = launch::execute_browser_command_blocking(state, "Target.getBrowserContexts", {}, "contexts");
        return r ? r->at("browserContextIds").as_array().size() : 1000;
    };
    const auto before = contexts();
    const auto pid = static_cast<pid_t>(*state.browser_pid);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::thread resume([pid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ::kill(pid, SIGCONT);
    });
    {
        const auto start = std::chrono::steady_clock::now();
        platform::runtime::InterruptScope interrupt(
            [](void* since) {
                return std::chrono::steady_clock::now() - *static_cast<std::chrono::steady_clock::time_point*>(since) >
                       std::chrono::milliseconds(300);
            },
            const_cast<std::chrono::steady_clock::time_point*>(&start));
        auto tab = browser->new_tab(std::nullopt, false, false, true);
        EXPECT_FALSE(tab.has_value());
    }
    resume.join();
    EXPECT_TRUE(test::eventually([&] { return contexts() == before; })) << contexts() << " contexts, " << before << " before";
    ASSERT_TRUE(browser->close().has_value());
}

TEST(BrowserDownloads, AttachmentIsRecordedAndSaved) {
    test::FixtureServer server;
    ASSERT_GT(server.port(), 0);
    TempDir tmp;
    auto browser = Browser::launch(test::test_options(tmp.path()));
    ASSERT_TRUE(browser.has_value()) << browser.error().message();
    const auto& state = *browser->state();
    const std::string url = server.url("/download?cd=attachment%3B%20filename%3Dhello.txt&text=hello%20world");

    platform::cdp::Json params;
    params["url"] = url;
    auto made = launch::execute_browser_command_blocking(state, "Target.createTarget", std::move(params), "test");
    ASSERT_TRUE(made.has_value()) << made.error().message();

    auto record = state.downloads->wait(tracker::deadline_after_ms(30000),
                                        [](download::DownloadManagerState& s) -> std::optional<DownloadInfo> {
                                            if (s.completion_order.empty()) return std::nullopt;
                                            return s.downloads.at(s.completion_order.front());
                                        });
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->guid.empty());
    EXPECT_EQ(record->url, url);
    EXPECT_EQ(record->suggested_filename, "hello.txt");
    EXPECT_EQ(record->state, "completed");
    EXPECT_EQ(record->received_bytes, 11u);
    EXPECT_EQ(record->total_bytes, 11u);
    EXPECT_FALSE(record->frame_id.empty());
    auto begun = state.downloads->read([](const auto& s) { return s.begin_order; });
    EXPECT_EQ(begun, std::vector<std::string>{record->guid});

    // allowAndName saves under the guid in the browser's download directory.
    const fs::path saved = state.download_dir / record->guid;
    ASSERT_TRUE(fs::exists(saved));
    std::ifstream in(saved);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "hello world");
    ASSERT_TRUE(browser->close().has_value());
}

// A download that completes while close() runs is in the download path afterwards, whole: the
// runtime's workers are kept busy meanwhile, so the store records the completion only after
// close() has begun. The temporary directory lies on another file system where there is one,
// so the move is a copy.
TEST(BrowserDownloads, ADownloadCompletingWhileCloseRunsIsSavedWhole) {
    using namespace std::chrono_literals;
    test::FixtureServer server;
    ASSERT_GT(server.port(), 0);
    TempDir tmp;
    test::OtherFileSystemDir other(tmp.path());
    const fs::path temp_root = other.path().empty() ? tmp.path() : other.path();
    auto o = test::test_options(temp_root);
    o.download_path = tmp.path() / "dl";
    auto browser = Browser::launch(std::move(o));
    ASSERT_TRUE(browser.has_value()) << browser.error().message();
    const auto& state = *browser->state();
    constexpr std::uint64_t size = 100u << 20, at = size - (1u << 20);
    platform::cdp::Json params;
    params["url"] = server.url("/pause/" + std::to_string(size) + "?at=" + std::to_string(at) +
                               "&ms=1000&cd=attachment%3B%20filename%3Dbig.bin");
    ASSERT_TRUE(launch::execute_browser_command_blocking(state, "Target.createTarget", std::move(params), "test"));
    ASSERT_TRUE(state.downloads->wait(tracker::deadline_after_ms(30000),
                                      [&](download::DownloadManagerState& s) -> std::optional<bool> {
                                          for (const auto& [guid, info] : s.downloads)
                                              if (info.received_bytes >= at) return true;
                                          return std::nullopt;
                                      }));

    std::atomic<unsigned> busy{0};
    for (unsigned i = 0; i < state.runtime->thread_count(); ++i)
        state.runtime->spawn([](std::atomic<unsigned>& n) -> platform::runtime::Task<void> {
            ++n;
            std::this_thread::sleep_for(3s);
            co_return;
        }(busy));
    while (busy < state.runtime->thread_count()) std::this_thread::sleep_for(1ms);
    // The browser has renamed the complete file to its guid; the store has not heard of it yet.
    auto whole = [&] {
        for (const auto& e : fs::directory_iterator(state.download_dir))
            if (e.path().extension() != ".crdownload" && e.file_size() == size) return true;
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!whole() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(whole());
    auto closed = browser->close();
    ASSERT_TRUE(closed) << closed.error().message();
    std::error_code ec;
    EXPECT_EQ(fs::file_size(tmp.path() / "dl" / "big.bin", ec), size) << ec.message();
    EXPECT_EQ(test::count_entries_with_prefix(tmp.path() / "dl", ""), 1);
    EXPECT_EQ(test::count_entries_with_prefix(temp_root, "quorvale-"), 0);
}

// With a download path, a completed download moves there under its suggested name, and the
// file-exists mode decides what a second one of that name does.
TEST(BrowserDownloads, WithADownloadPathTheFileMovesThereAsTheFileExistsModeSays) {
    test::FixtureServer server;
    ASSERT_GT(server.port(), 0);
    TempDir tmp;
    auto o = test::test_options(tmp.path());
    o.download_path = tmp.path() / "dl";
    o.download_file_exists = DownloadFileExistsMode::Skip;
    auto browser = Browser::launch(std::move(o));
    ASSERT_TRUE(browser.has_value()) << browser.error().message();
    const auto& state = *browser->state();
    std::size_t count = 0;
    auto download = [&](const std::string& text) -> std::optional<DownloadInfo> {
        platform::cdp::Json params;
        params["url"] = server.url("/download?cd=attachment%3B%20filename%3Dsame.txt&text=" + text);
        if (!launch::execute_browser_command_blocking(state, "Target.createTarget", std::move(params), "test")) return {};
        const std::size_t n = ++count;
        return state.downloads->wait(tracker::deadline_after_ms(30000),
                                     [n](download::DownloadManagerState& s) -> std::optional<DownloadInfo> {
                                         if (s.completion_order.size() < n) return std::nullopt;
                                         const auto& info = s.downloads.at(s.completion_order[n - 1]);
                                         if (!info.final_path && !info.save_error) return std::nullopt;
                                         return info;
                                     });
    };
    auto content = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const auto target = tmp.path() / "dl" / "same.txt";
    auto first = download("first");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->final_path, target);
    EXPECT_FALSE(fs::exists(state.download_dir / first->guid));
    auto skipped = download("second");
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->final_path, state.download_dir / skipped->guid);  // left where the browser put it
    EXPECT_EQ(content(target), "first");

    browser->state()->download_file_exists.set(DownloadFileExistsMode::Overwrite);
    ASSERT_TRUE(browser->set_download_path(tmp.path() / "dl"));
    auto replacing = download("third");
    ASSERT_TRUE(replacing);
    EXPECT_EQ(replacing->final_path, target);
    EXPECT_EQ(content(target), "third");
    ASSERT_TRUE(browser->close().has_value());
    EXPECT_EQ(test::count_entries_with_prefix(tmp.path() / "dl", ""), 1);
}

}  // namespace
}  // namespace quorvale
