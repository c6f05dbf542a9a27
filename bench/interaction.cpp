// The interaction layer's table in one run: each row's time per call next to its raw floor, a
// minimal DevTools client on one blocking WebSocket doing the least the same result needs,
// measured in alternating blocks, with the DevTools commands each call sends (ours counted on
// the library's connection, the floor's by the raw client). Pages come from a local HTTP server.
// Prints; never fails.
//
// Usage: bench_interaction [rounds-scale]   (1 = default; 0.2 for a quick look)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "browser/browser.hpp"
#include "element/element.hpp"
#include "intercept/intercept.hpp"
#include "page/page.hpp"
#include "raw_client.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTyped = "abcdefghijklmnopqrst";  // 20 characters
constexpr int kSubresources = 8;

bench::Reply route(const std::string& path) {
    if (path == "/tiny") return {"text/html", "<!doctype html><title>tiny</title><p id=x>hello bench</p>"};
    if (path == "/click")
        return {"text/html",
                "<!doctype html><title>click</title>"
                "<button id=b style='margin:40px;width:90px;height:30px'>press</button>"
                "<script>window.clicks = 0; document.getElementById('b').onclick = () => { window.clicks++; };</script>"};
    if (path == "/input") return {"text/html", "<!doctype html><title>input</title><input id=t style='margin:40px'>"};
    if (path == "/shot")
        return {"text/html",
                "<!doctype html><title>shot</title><body style='margin:0'>"
                "<div style='height:2400px;background:linear-gradient(#f00,#00f)'>bench</div></body>"};
    if (path == "/res") {
        std::string body = "<!doctype html><title>resources</title>";
        for (int i = 0; i < kSubresources; ++i) body += "<script src='/s" + std::to_string(i) + ".js'></script>";
        return {"text/html", body};
    }
    if (path.ends_with(".js")) return {"text/javascript", "void 0;"};
    return bench::default_reply(path);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Row {
    std::string name;
    double floor = 0, ours = 0;  // per call, in `unit`
    const char* unit = "ms";
    double floor_cmds = 0, ours_cmds = 0;
    std::string note;
};

void print(const std::vector<Row>& rows) {
    std::printf("%-38s %11s %11s %6s %9s  %s\n", "operation", "raw floor", "ours", "ratio", "commands", "");
    for (const auto& r : rows) {
        std::printf("%-38s %8.2f %-2s %8.2f %-2s %6.2f %4.1f/%-4.1f  %s\n", r.name.c_str(), r.floor, r.unit, r.ours,
                    r.unit, r.floor > 0 ? r.ours / r.floor : 0.0, r.floor_cmds, r.ours_cmds, r.note.c_str());
    }
    std::printf("commands: raw floor / ours, per call\n");
}

// Alternating blocks of `calls` calls; the median block of each, per call, and the commands
// per call of each side.
struct Measured {
    double floor_ms = 0, ours_ms = 0, floor_cmds = 0, ours_cmds = 0;
};

Measured measure(int blocks, int calls, const std::function<void()>& floor_call, const std::function<void()>& ours_call,
                 const std::function<std::uint64_t()>& floor_sent, const std::function<std::uint64_t()>& ours_sent) {
    std::uint64_t fc = 0, oc = 0;
    auto counted = [calls](const std::function<void()>& call, const std::function<std::uint64_t()>& sent,
                           std::uint64_t& count) {
        return [&, calls] {
            const auto c0 = sent();
            for (int i = 0; i < calls; ++i) call();
            count += sent() - c0;
        };
    };
    const auto p = bench::paired(blocks, calls, counted(floor_call, floor_sent, fc), counted(ours_call, ours_sent, oc));
    const double n = static_cast<double>(blocks) * calls;
    return {p.floor_us / 1000, p.ours_us / 1000, fc / n, oc / n};
}

Row row(std::string name, const Measured& m, std::string note) {
    return {std::move(name), m.floor_ms, m.ours_ms, "ms", m.floor_cmds, m.ours_cmds, std::move(note)};
}

// The raw floor of a launch: the same command line spawned directly, its announcement read from
// stderr, one WebSocket and one Target.getTargets answered. The browser is closed afterwards,
// untimed.
double raw_launch_once(const fs::path& tmp) {
    bench::RawBrowser browser(tmp);
    const auto t0 = Clock::now();
    const std::string ws = browser.start();
    if (ws.empty()) return 0;
    double took = 0;
    {
        bench::RawClient raw(ws);
        raw.call("Target.getTargets");
        took = ms_since(t0);
        try {
            raw.call("Browser.close");
        } catch (...) {
        }
    }
    browser.wait();
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvale;
    const bench::Rounds n(argc, argv);

    const int port = bench::serve_local(route);
    if (port == 0) {
        std::printf("cannot start the local server\n");
        return 0;
    }
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const fs::path tmp = fs::temp_directory_path() / ("qv-bench-interaction-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    std::vector<Row> rows;

    // Launch alone, alternating with the raw floor; closing is not timed.
    {
        (void)raw_launch_once(tmp);  // warm the disk cache for both
        std::vector<double> raw_ms, ours_ms;
        double cmds = 0;
        const int rounds = n(7);
        for (int i = 0; i < rounds; ++i) {
            raw_ms.push_back(raw_launch_once(tmp));
            const auto t0 = Clock::now();
            auto b = Browser::launch(bench::bench_options(tmp));
            ours_ms.push_back(ms_since(t0));
            if (!b) {
                std::printf("launch failed: %s\n", b.error().message().c_str());
                continue;
            }
            cmds += static_cast<double>(b->state()->cdp_browser->handle.connection().commands_sent());
            (void)b->close();
        }
        rows.push_back({"launch (alone)", bench::median(raw_ms), bench::median(ours_ms), "ms", 2, cmds / rounds,
                        "raw: spawn, announcement, WebSocket, Target.getTargets"});
    }

    auto browser = Browser::launch(bench::bench_options(tmp));
    if (!browser) {
        std::printf("launch failed: %s\n", browser.error().message().c_str());
        return 0;
    }
    auto page = browser->new_page(origin + "/tiny");
    if (!page) {
        std::printf("new_page failed: %s\n", page.error().message().c_str());
        return 0;
    }
    const auto connection = browser->state()->cdp_browser->handle.connection();
    const auto ours_sent = [&] { return connection.commands_sent(); };

    // A second session on our own page: input goes to the page in front, so both act on this one.
    bench::RawClient raw(connection.ws_url());
    auto attached = raw.call("Target.attachToTarget", {{"targetId", page->target_id()}, {"flatten", true}});
    const std::string own_session(attached.at("sessionId").as_string());
    raw.use_session(own_session);
    raw.call("Runtime.enable");
    const auto raw_sent = [&] { return static_cast<std::uint64_t>(raw.sent()); };
    // A browser just started is still busy with its own start-up for a moment.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // Click on a ready button.
    {
        (void)page->goto_(origin + "/click");
        auto button = page->find("#b");
        if (!button) {
            std::printf("no button: %s\n", button.error().message().c_str());
            return 0;
        }
        int failed = 0;
        auto m = measure(n(8), 5, [&] { bench::raw_click(raw); }, [&] { failed += !button->click(); }, raw_sent, ours_sent);
        rows.push_back(row("click a ready button", m,
                           "raw: evaluate centre, mouse move, press, release" +
                               (failed ? "; ours failed " + std::to_string(failed) : std::string())));
    }

    // Typing 20 characters into a field.
    {
        (void)page->goto_(origin + "/input");
        auto field = page->find("#t");
        if (!field) {
            std::printf("no field: %s\n", field.error().message().c_str());
            return 0;
        }
        auto raw_type = [&] {
            raw.call("Runtime.evaluate", {{"expression", "document.getElementById('t').focus()"}});
            raw.call("Input.insertText", {{"text", kTyped}});
        };
        int failed = 0;
        auto ours_type = [&] {
            failed += !field->input_with_options_and_timeout(ActionsInput(std::string(kTyped)), false, false,
                                                             element::kActionTimeoutMs);
        };
        auto m = measure(n(8), 5, raw_type, ours_type, raw_sent, ours_sent);
        rows.push_back(row("type 20 characters (input)", m,
                           "raw: focus, Input.insertText" +
                               (failed ? "; ours failed " + std::to_string(failed) : std::string())));
    }

    // The same click and typing on our page while another tab is in front of it; the floor does
    // the same on that tab, and the note gives ours on the front tab, from the rows above.
    {
        const double front_click = rows[rows.size() - 2].ours, front_type = rows.back().ours;
        auto front = browser->new_page(std::nullopt);
        if (!front) {
            std::printf("new_page failed: %s\n", front.error().message().c_str());
            return 0;
        }
        (void)page->goto_(origin + "/click");
        auto button = page->find("#b");
        if (!button) {
            std::printf("no button: %s\n", button.error().message().c_str());
            return 0;
        }
        int failed = !button->click();  // the first action on a tab behind keeps it drawing
        auto m = measure(n(8), 5, [&] { bench::raw_click(raw); }, [&] { failed += !button->click(); }, raw_sent, ours_sent);
        char note[160];
        std::snprintf(note, sizeof note, "raw: the same on that tab; ours in front: %.2f ms%s", front_click,
                      failed ? "; ours failed" : "");
        rows.push_back(row("click, tab behind another", m, note));

        (void)page->goto_(origin + "/input");
        auto field = page->find("#t");
        if (!field) {
            std::printf("no field: %s\n", field.error().message().c_str());
            return 0;
        }
        failed = 0;
        auto raw_type = [&] {
            raw.call("Runtime.evaluate", {{"expression", "document.getElementById('t').focus()"}});
            raw.call("Input.insertText", {{"text", kTyped}});
        };
        auto ours_type = [&] {
            failed += !field->input_with_options_and_timeout(ActionsInput(std::string(kTyped)), false, false,
                                                             element::kActionTimeoutMs);
        };
        m = measure(n(8), 5, raw_type, ours_type, raw_sent, ours_sent);
        std::snprintf(note, sizeof note, "raw: the same on that tab; ours in front: %.2f ms%s", front_type,
                      failed ? "; ours failed" : "");
        rows.push_back(row("type 20 characters, tab behind another", m, note));
        (void)std::move(*front).close();
    }

    // Viewport screenshot.
    {
        (void)page->goto_(origin + "/shot");
        for (int i = 0; i < 3; ++i) {  // warm both paths
            raw.call("Page.captureScreenshot", {{"format", "png"}});
            (void)page->screenshot_bytes(false, std::nullopt, std::nullopt);
        }
        auto m = measure(
            n(10), 4, [&] { raw.call("Page.captureScreenshot", {{"format", "png"}}); },
            [&] { (void)page->screenshot_bytes(false, std::nullopt, std::nullopt); }, raw_sent, ours_sent);
        rows.push_back(row("viewport screenshot", m, "raw: Page.captureScreenshot"));
    }

    // goto of a tiny page: the floor on a tab of its own.
    raw.use_session("");
    auto created = raw.call("Target.createTarget", {{"url", "about:blank"}});
    auto own = raw.call("Target.attachToTarget", {{"targetId", created.at("targetId")}, {"flatten", true}});
    raw.use_session(std::string(own.at("sessionId").as_string()));
    raw.call("Page.enable");
    (void)page->activate();
    {
        auto raw_goto = [&] {
            raw.call("Page.navigate", {{"url", origin + "/tiny"}});
            raw.wait_event("Page.loadEventFired");
        };
        auto m = measure(n(8), 5, raw_goto, [&] { (void)page->goto_(origin + "/tiny"); }, raw_sent, ours_sent);
        rows.push_back(row("goto (tiny page)", m, "raw: Page.navigate, loadEventFired"));
    }

    // A page load with 8 scripts, without an interceptor and with one running that matches none
    // of them; the floor loads the same page on its own tab without Fetch, and with Fetch on
    // under a pattern that matches nothing (every request paused would cost it one round trip
    // each on top).
    {
        const std::string res = origin + "/res";
        const std::string never = "/never-requested";
        const Interceptor interceptor = page->interceptor();
        auto raw_load = [&] {
            raw.call("Page.navigate", {{"url", res}});
            raw.wait_event("Page.loadEventFired");
        };
        auto ours_load = [&] { (void)page->goto_(res); };
        const int blocks = n(8), calls = 5;
        Measured off, on;
        for (int b = 0; b < blocks; ++b) {
            auto m = measure(1, calls, raw_load, ours_load, raw_sent, ours_sent);
            off.floor_ms += m.floor_ms / blocks, off.ours_ms += m.ours_ms / blocks;
            off.floor_cmds += m.floor_cmds / blocks, off.ours_cmds += m.ours_cmds / blocks;
            raw.call("Fetch.enable", {{"patterns", json::array{json::object{{"urlPattern", "*" + never + "*"}}}}});
            (void)interceptor.start(std::vector<std::string>{never}, false, std::nullopt, std::nullopt);
            m = measure(1, calls, raw_load, ours_load, raw_sent, ours_sent);
            on.floor_ms += m.floor_ms / blocks, on.ours_ms += m.ours_ms / blocks;
            on.floor_cmds += m.floor_cmds / blocks, on.ours_cmds += m.ours_cmds / blocks;
            (void)interceptor.stop();
            raw.call("Fetch.disable");
        }
        rows.push_back(row("page load, no interceptor", off, "raw: Page.navigate, loadEventFired; mean of blocks"));
        char note[160];
        std::snprintf(note, sizeof note, "raw: the same with Fetch on; on/off: ours %.2f, raw %.2f",
                      on.ours_ms / off.ours_ms, on.floor_ms / off.floor_ms);
        rows.push_back(row("page load, interceptor matching none", on, note));
    }

    print(rows);
    (void)browser->close();
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}
