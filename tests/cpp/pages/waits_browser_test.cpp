// Waits and navigations against a real headless Chromium: navigations that commit no new
// document, an open JavaScript dialog, a browser killed during a wait and a tab that crashed.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "browser/browser.hpp"
#include "element/element.hpp"
#include "http/fixture_server.hpp"
#include "listener/listener.hpp"
#include "page/page.hpp"
#include "protocol.hpp"
#include "settings_testing.hpp"
#include "shadow_root/shadow_root.hpp"
#include "support/browser_suite.hpp"
#include "support/test_options.hpp"

namespace quorvale {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

class WaitsTest : public test::BrowserSuite<WaitsTest> {
public:
    static void adjust(LaunchOptions& o) {
        o.retry_times = 0;
        o.page_load_timeout_millis = kPageLoad;
    }

protected:

    static std::string url(const std::string& path) { return server_->url(path); }
    static Page open() {
        auto p = browser_->new_page(std::nullopt);
        EXPECT_TRUE(p) << p.error().message();
        return std::move(*p);
    }

    // Long enough that a wait running into it shows as a hang.
    static constexpr std::uint64_t kPageLoad = 20000;
};

// Fragments, 204 answers and downloads commit no new document; a script navigation commits one
// some time after its script returned. None waits for the page-load time-out, and none reports
// the document it left as the one it went to.
TEST_F(WaitsTest, NavigationsThatCommitNoNewDocumentEndAtOnce) {
    const std::string first = url("/pages/first.html"), second = url("/pages/second.html");
    const std::string download = url("/download?cd=attachment%3B%20filename%3Dgot.bin");
    struct Case {
        const char* name;
        LoadMode mode;
        std::string to;
        bool ok;
        std::string url_after;  // of the page, when the goto succeeds; else what the error says
    } cases[] = {
        {"fragment", LoadMode::Normal, first + "#part", true, first + "#part"},
        {"204", LoadMode::Normal, url("/status/204"), false, url("/status/204") + " was answered with status 204 and no document"},
        {"205", LoadMode::Normal, url("/status/205"), false, url("/status/205") + " was answered with status 205 and no document"},
        {"download", LoadMode::Normal, download, false, download + " was downloaded instead of shown"},
        {"script, a new document", LoadMode::Eager, second, true, second},
        {"script, a fragment", LoadMode::Eager, first + "#part", true, first + "#part"},
        {"script, 204", LoadMode::Eager, url("/status/204"), false, url("/status/204") + " was answered with status 204 and no document"},
        {"script, download", LoadMode::Eager, download, true, first},
    };
    Page p = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.set_load_mode(LoadMode::Normal);
        auto back = p.goto_(first);
        ASSERT_TRUE(back) << back.error().message();
        p.set_load_mode(c.mode);
        const auto t0 = Clock::now();
        auto went = p.goto_(c.to);
        EXPECT_LT(ms_since(t0), 5000.0);
        if (!c.ok) {
            ASSERT_FALSE(went);
            EXPECT_NE(went.error().message().find(c.url_after), std::string::npos) << went.error().message();
            continue;
        }
        ASSERT_TRUE(went) << went.error().message();
        EXPECT_EQ(p.url().value(), c.url_after);
    }
}

// While a dialog is open every read fails at once, naming it, and so does a goto whose page
// opens one while it loads; answering it lets the page go on.
TEST_F(WaitsTest, OpenDialogFailsReadsAtOnceAndHandleAlertEndsIt) {
    Page p = open();
    auto t0 = Clock::now();
    auto went = p.goto_(url("/pages/inline_alert.html"));
    EXPECT_LT(ms_since(t0), 5000.0);
    ASSERT_FALSE(went);
    EXPECT_NE(went.error().message().find("alert dialog is open (\"hi\")"), std::string::npos)
        << went.error().message();
    // Known at once, as the reads meet it.
    ASSERT_TRUE(p.has_alert().value());
    EXPECT_EQ(p.alert_text().value(), "hi");

    struct Read {
        const char* name;
        std::function<std::optional<QuorvaleError>()> run;
    } reads[] = {
        {"title", [&] { auto r = p.title(); return r ? std::nullopt : std::optional(r.error()); }},
        {"url", [&] { auto r = p.url(); return r ? std::nullopt : std::optional(r.error()); }},
        {"html", [&] { auto r = p.html(); return r ? std::nullopt : std::optional(r.error()); }},
        {"find", [&] { auto r = p.find("#after"); return r ? std::nullopt : std::optional(r.error()); }},
        {"wait_for", [&] { auto r = p.wait_for("#nothing", 10000); return r ? std::nullopt : std::optional(r.error()); }},
        {"wait_for_doc_loaded", [&] { auto r = p.wait_for_doc_loaded(10000); return r ? std::nullopt : std::optional(r.error()); }},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.name);
        t0 = Clock::now();
        auto error = read.run();
        EXPECT_LT(ms_since(t0), 1000.0);
        ASSERT_TRUE(error);
        EXPECT_NE(error->message().find("alert dialog is open (\"hi\")"), std::string::npos) << error->message();
    }

    EXPECT_EQ(p.handle_alert(true, std::nullopt, 5000).value(), "hi");
    EXPECT_TRUE(p.wait_for_doc_loaded(10000).value());
    EXPECT_EQ(p.title().value(), "inline alert");
    EXPECT_TRUE(p.find("#after"));
}

// With dialogs answered by the settings, a dialog holds a call back only until it is answered:
// nothing fails for it.
TEST_F(WaitsTest, AutoAnsweredDialogsHoldNothingBack) {
    settings::testing::ScopedOverride accept([](SettingsSnapshot& s) { s.auto_dialog_answer = true; });
    Page p = open();  // its dialog tracker takes the answer from the settings
    EXPECT_EQ(p.evaluate("(() => { alert('x'); return 42; })()").value(), boost::json::value(42));
    auto went = p.goto_(url("/pages/inline_alert.html"));
    ASSERT_TRUE(went) << went.error().message();
    EXPECT_EQ(p.title().value(), "inline alert");
}

// A browser killed while waits run: each ends at once with the connection's error instead of
// running to its time-out, and a goto after it makes no retries. Look-ups, element checks and
// a listener's start report the closed connection as a failed page operation, not as a missing
// element, a script error, a hidden element or a capture begun.
TEST(KilledBrowser, WaitsEndAtOnceWithTheConnectionError) {
    const auto tmp = fs::temp_directory_path() / ("qv-killed-test-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    auto b = Browser::launch(test::test_options(tmp));  // three retries, 2 s apart
    ASSERT_TRUE(b) << b.error().message();
    auto p = b->new_page(std::nullopt);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(p->goto_("data:text/html,<p id=hidden style='display:none'>x</p><div id=host></div>"
                         "<script>host.attachShadow({mode:'open'}).innerHTML='<b>in</b>'</script>"));
    auto hidden = p->find("#hidden");
    ASSERT_TRUE(hidden) << hidden.error().message();
    auto host = p->find("#host");
    ASSERT_TRUE(host) << host.error().message();
    auto root = host->shadow_root();
    ASSERT_TRUE(root && *root);
    const ShadowRoot& shadow = **root;
    const auto upload = tmp / "upload.txt";
    std::ofstream(upload) << "x";
    ASSERT_TRUE(p->upload_tracker().set_files(std::vector<std::string>{upload.string()}));
    const auto pid = b->state()->browser_pid;
    ASSERT_TRUE(pid);

    struct Wait {
        const char* name;
        std::function<std::optional<QuorvaleError>()> run;
        std::optional<QuorvaleError> error;
        Clock::time_point returned;
    } waits[] = {
        {"wait_for", [&] { auto r = p->wait_for("#missing", 10000); return r ? std::nullopt : std::optional(r.error()); },
         {}, {}},
        {"wait_until_displayed",
         [&] { auto r = hidden->wait_until_displayed(10000); return r ? std::nullopt : std::optional(r.error()); }, {}, {}},
        {"handle_alert",
         [&] { auto r = p->handle_alert(true, std::nullopt, 10000); return r ? std::nullopt : std::optional(r.error()); },
         {}, {}},
        {"wait_until_inputted",
         [&] {
             auto r = p->upload_tracker().wait_until_inputted(10000);
             return r ? std::nullopt : std::optional(r.error());
         },
         {}, {}},
    };
    std::vector<std::thread> threads;
    for (auto& w : waits)
        threads.emplace_back([&w] {
            w.error = w.run();
            w.returned = Clock::now();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto killed = Clock::now();
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    for (auto& t : threads) t.join();
    for (const auto& w : waits) {
        SCOPED_TRACE(w.name);
        const double after_kill = std::chrono::duration<double, std::milli>(w.returned - killed).count();
        EXPECT_LT(after_kill, 1000.0);
        ASSERT_TRUE(w.error);
        EXPECT_NE(w.error->message().find("connection closed"), std::string::npos) << w.error->message();
    }
    EXPECT_EQ(protocol::quorvale_error_kind(*waits[0].error), "page_operation");
    const Listener listener = p->listener();
    const struct Lookup {
        const char* name;
        std::function<std::optional<QuorvaleError>()> run;
    } lookups[] = {
        {"find", [&] { auto r = p->find("#hidden"); return r ? std::nullopt : std::optional(r.error()); }},
        {"find_all", [&] { auto r = p->find_all("p"); return r ? std::nullopt : std::optional(r.error()); }},
        {"find by xpath", [&] { auto r = p->find("xpath://p"); return r ? std::nullopt : std::optional(r.error()); }},
        {"wait_for", [&] { auto r = p->wait_for("#hidden", 10000); return r ? std::nullopt : std::optional(r.error()); }},
        {"element find", [&] { auto r = hidden->find("b"); return r ? std::nullopt : std::optional(r.error()); }},
        {"shadow root find", [&] { auto r = shadow.find("b"); return r ? std::nullopt : std::optional(r.error()); }},
        {"shadow root find_all", [&] { auto r = shadow.find_all("b"); return r ? std::nullopt : std::optional(r.error()); }},
        {"is_displayed", [&] { auto r = hidden->is_displayed(); return r ? std::nullopt : std::optional(r.error()); }},
        {"wait_until_hidden",
         [&] { auto r = hidden->wait_until_hidden(3000); return r ? std::nullopt : std::optional(r.error()); }},
        {"listener start", [&] { auto r = listener.start(); return r ? std::nullopt : std::optional(r.error()); }},
    };
    for (const auto& l : lookups) {
        SCOPED_TRACE(l.name);
        const auto t1 = Clock::now();
        auto error = l.run();
        EXPECT_LT(ms_since(t1), 1000.0);
        ASSERT_TRUE(error);
        EXPECT_EQ(protocol::quorvale_error_kind(*error), "page_operation") << error->message();
        EXPECT_NE(error->message().find("connection closed"), std::string::npos) << error->message();
    }
    EXPECT_FALSE(listener.is_listening().value());

    const auto t0 = Clock::now();
    auto went = p->goto_("about:blank");
    EXPECT_LT(ms_since(t0), 1000.0);
    ASSERT_FALSE(went);
    EXPECT_NE(went.error().message().find("connection closed"), std::string::npos) << went.error().message();

    (void)b->close();
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

// A selector nested this deep, run by the page's own script (a locator is refused long before),
// crashes the tab's renderer: the call, and every look-up after it on that tab, reports the
// renderer's end, not a missing element; a wait for a dialog reports it too, instead of waiting
// out its time-out. A goto then brings the tab back.
TEST_F(WaitsTest, LookUpsThatCrashTheTabReportTheRenderersEndUntilAGoto) {
    for (const char* nesting : {":not(", ":is("}) {
        SCOPED_TRACE(nesting);
        Page p = open();
        ASSERT_TRUE(p.goto_(url("/pages/first.html")));
        auto crashed = p.goto_(std::string("javascript:document.querySelector('") + nesting +
                               "'.repeat(10000) + 'p' + ')'.repeat(10000))");
        ASSERT_FALSE(crashed);
        EXPECT_EQ(protocol::quorvale_error_kind(crashed.error()), "page_operation") << crashed.error().message();
        EXPECT_NE(crashed.error().message().find("renderer process is gone"), std::string::npos)
            << crashed.error().message();

        const auto t0 = Clock::now();
        auto waited = p.wait_for("p", 10000);
        EXPECT_LT(ms_since(t0), 1000.0);
        ASSERT_FALSE(waited);
        EXPECT_EQ(protocol::quorvale_error_kind(waited.error()), "page_operation") << waited.error().message();
        EXPECT_NE(waited.error().message().find("renderer process is gone"), std::string::npos)
            << waited.error().message();

        // No dialog can come from that renderer any more.
        const auto t1 = Clock::now();
        auto answered = p.handle_alert(true, std::nullopt, 10000);
        EXPECT_LT(ms_since(t1), 1000.0);
        ASSERT_FALSE(answered);
        EXPECT_EQ(protocol::quorvale_error_kind(answered.error()), "page_operation") << answered.error().message();
        EXPECT_NE(answered.error().message().find("renderer process is gone"), std::string::npos)
            << answered.error().message();

        ASSERT_TRUE(p.goto_(url("/pages/second.html")));
        auto found = p.find("p");
        ASSERT_TRUE(found) << found.error().message();
        auto title = p.title();
        ASSERT_TRUE(title) << title.error().message();
        EXPECT_EQ(*title, "second");
    }
}

}  // namespace
}  // namespace quorvale
