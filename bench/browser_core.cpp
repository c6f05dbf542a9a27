// The browser core's table in one run: launch + first page + close, goto of a tiny local page,
// find + text, find_all of 100 + text of each, process CPU per find + text, and the throughput of
// 8 threads against 1 on one browser. Each row next to its floor, a minimal raw DevTools client
// (one blocking WebSocket, one command in flight) doing the least the same semantics need,
// measured in alternating blocks in the same run. Prints; never fails.
//
// Usage: bench_browser_core [rounds-scale]   (1 = default; 0.2 for a quick look)
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "browser/browser.hpp"
#include "support.hpp"
#include "element/element.hpp"
#include "page/page.hpp"
#include "raw_client.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using bench::RawClient;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The raw floor of a launch: the same command line spawned directly, its announcement read from
// stderr, one WebSocket, one new page attached; then Browser.close and the exit. What a page of
// ours has on top of that (its renderer has answered: Page.enable and Runtime.enable sent at once,
// both answered) and what a close of ours does on top (the temporary profile removed) are timed
// after each, for the floor of the same semantics.
struct RawLaunch {
    double launch_ms = 0, ready_ms = 0, close_ms = 0, removed_ms = 0;
};

RawLaunch raw_launch_once(const fs::path& tmp) {
    RawLaunch out;
    bench::RawBrowser browser(tmp);
    const auto t0 = Clock::now();
    const std::string ws = browser.start();
    if (ws.empty()) return out;
    RawClient raw(ws);
    auto created = raw.call("Target.createTarget", {{"url", "about:blank"}});
    auto attached = raw.call("Target.attachToTarget", {{"targetId", created.at("targetId")}, {"flatten", true}});
    out.launch_ms = ms_since(t0);
    const auto t_ready = Clock::now();
    const std::string session(attached.at("sessionId").as_string());
    raw.send("Page.enable", {}, session);
    raw.call("Runtime.enable", {}, session);
    out.ready_ms = ms_since(t_ready);
    const auto t1 = Clock::now();
    try {
        raw.call("Browser.close");
    } catch (...) {
    }
    browser.wait();
    out.close_ms = ms_since(t1);
    const auto t2 = Clock::now();
    browser.remove_profile();
    out.removed_ms = ms_since(t2);
    return out;
}

struct OursLaunch {
    double launch_ms = 0, page_ms = 0, close_ms = 0;
};

OursLaunch ours_launch_once(const fs::path& tmp) {
    OursLaunch out;
    const auto t0 = Clock::now();
    auto browser = quorvale::Browser::launch(bench::bench_options(tmp));
    if (!browser) {
        std::printf("launch failed: %s\n", browser.error().message().c_str());
        return out;
    }
    out.launch_ms = ms_since(t0);
    const auto t1 = Clock::now();
    {
        auto page = browser->new_page(std::nullopt);
        if (!page) std::printf("new_page failed: %s\n", page.error().message().c_str());
    }
    out.page_ms = ms_since(t1);
    const auto t2 = Clock::now();
    if (auto closed = browser->close(); !closed) std::printf("close failed: %s\n", closed.error().message().c_str());
    out.close_ms = ms_since(t2);
    return out;
}

struct Row {
    std::string name;
    double floor = 0, ours = 0;  // per call, in the unit of `unit`
    const char* unit = "us";
    std::string note;
};

void print(const std::vector<Row>& rows) {
    std::printf("%-40s %12s %12s %7s  %s\n", "operation", "raw floor", "ours", "ratio", "");
    for (const auto& r : rows) {
        std::printf("%-40s %9.1f %-2s %9.1f %-2s %7.2f  %s\n", r.name.c_str(), r.floor, r.unit, r.ours, r.unit,
                    r.floor > 0 ? r.ours / r.floor : 0.0, r.note.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvale;
    const bench::Rounds n(argc, argv);

    const fs::path tmp = fs::temp_directory_path() / ("qv-bench-core-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    const auto tiny = tmp / "tiny.html";
    std::ofstream(tiny) << "<!doctype html><title>tiny</title><p id=\"x\">hello bench</p>";
    const auto list = tmp / "list.html";
    {
        std::ofstream f(list);
        f << "<!doctype html><title>list</title><ul>";
        for (int i = 0; i < 100; ++i) f << "<li>item " << i << "</li>";
        f << "</ul>";
    }
    const std::string tiny_url = "file://" + tiny.string();
    const std::string list_url = "file://" + list.string();
    std::vector<Row> rows;

    // Launch + first page + close, alternating with the raw floor.
    {
        std::vector<double> raw_total, raw_same, raw_launch, raw_close, ours_total, ours_launch, ours_page, ours_close;
        (void)raw_launch_once(tmp);  // warm the disk cache for both
        (void)ours_launch_once(tmp);
        for (int i = 0; i < n(5); ++i) {
            auto r = raw_launch_once(tmp);
            raw_total.push_back(r.launch_ms + r.close_ms);
            raw_same.push_back(r.launch_ms + r.ready_ms + r.close_ms + r.removed_ms);
            raw_launch.push_back(r.launch_ms);
            raw_close.push_back(r.close_ms);
            auto o = ours_launch_once(tmp);
            ours_total.push_back(o.launch_ms + o.page_ms + o.close_ms);
            ours_launch.push_back(o.launch_ms);
            ours_page.push_back(o.page_ms);
            ours_close.push_back(o.close_ms);
        }
        rows.push_back({"launch + first page + close", bench::median(raw_total), bench::median(ours_total), "ms", ""});
        rows.push_back({"  the same, floor as ours", bench::median(raw_same), bench::median(ours_total), "ms",
                        "raw: + its page's renderer answered, + its profile removed"});
        rows.push_back({"  launch (raw: to its first page)", bench::median(raw_launch), bench::median(ours_launch), "ms",
                        "ours: + new_page " + std::to_string(static_cast<int>(bench::median(ours_page))) + " ms"});
        rows.push_back({"  close", bench::median(raw_close), bench::median(ours_close), "ms", ""});
    }

    auto browser = Browser::launch(bench::bench_options(tmp));
    if (!browser) {
        std::printf("launch failed: %s\n", browser.error().message().c_str());
        return 0;
    }
    auto page = browser->new_page(tiny_url);
    if (!page) {
        std::printf("new_page failed: %s\n", page.error().message().c_str());
        return 0;
    }
    (void)page->goto_(tiny_url);
    RawClient raw(browser->state()->cdp_browser->handle.connection().ws_url());
    // In a window of its own, visible as ours is: a tab opened in our window would be hidden
    // behind ours, and a hidden tab is neither drawn nor scheduled as a visible one, so its
    // navigations cost something else.
    auto created = raw.call("Target.createTarget", {{"url", tiny_url}, {"newWindow", true}});
    auto attached = raw.call("Target.attachToTarget", {{"targetId", created.at("targetId")}, {"flatten", true}});
    raw.use_session(std::string(attached.at("sessionId").as_string()));
    raw.call("Page.enable");
    raw.call("Runtime.enable");
    // A browser just started is still busy with its own start-up for a moment.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // goto of a tiny local page.
    {
        const int calls = 5;
        auto p = bench::paired(
            n(8), calls,
            [&] {
                for (int i = 0; i < calls; ++i) {
                    raw.call("Page.navigate", {{"url", tiny_url}});
                    raw.wait_event("Page.loadEventFired");
                }
            },
            [&] {
                for (int i = 0; i < calls; ++i) (void)page->goto_(tiny_url);
            });
        rows.push_back({"goto (tiny local page)", p.floor_us / 1000, p.ours_us / 1000, "ms",
                        "raw: Page.navigate + loadEventFired, visible as ours"});
    }

    // find + text, with the process CPU it costs.
    {
        const int calls = 50;
        double cpu_ours = 0, cpu_raw = 0;
        int ours_blocks = 0, raw_blocks = 0;
        auto p = bench::paired(
            n(20), calls,
            [&] {
                const double c0 = cpu_ms();
                for (int i = 0; i < calls; ++i)
                    raw.call("Runtime.evaluate",
                             {{"expression", "document.querySelector('#x').innerText"}, {"returnByValue", true}});
                cpu_raw += cpu_ms() - c0;
                ++raw_blocks;
            },
            [&] {
                const double c0 = cpu_ms();
                for (int i = 0; i < calls; ++i) {
                    auto e = page->find("#x");
                    if (e) (void)e->text();
                }
                cpu_ours += cpu_ms() - c0;
                ++ours_blocks;
            });
        rows.push_back({"find + text", p.floor_us, p.ours_us, "us", "raw: one Runtime.evaluate"});
        const double cpu_ours_us = cpu_ours * 1000 / (ours_blocks * calls);
        const double cpu_raw_us = cpu_raw * 1000 / (raw_blocks * calls);
        rows.push_back({"process CPU per find + text", cpu_raw_us, cpu_ours_us, "us",
                        "ours CPU / ours wall = " + std::to_string(cpu_ours_us / p.ours_us).substr(0, 4)});
    }

    // find_all of 100 + text of each.
    {
        (void)page->goto_(list_url);
        raw.call("Page.navigate", {{"url", list_url}});
        raw.wait_event("Page.loadEventFired");
        const int calls = 2;
        auto p = bench::paired(
            n(10), calls,
            [&] {
                for (int i = 0; i < calls; ++i) {
                    auto arr = raw.call("Runtime.evaluate", {{"expression", "Array.from(document.querySelectorAll('li'))"}});
                    const std::string array_id(arr.at("result").at("objectId").as_string());
                    auto props = raw.call("Runtime.getProperties", {{"objectId", array_id}, {"ownProperties", true}});
                    for (auto& prop : props.at("result").as_array()) {
                        const auto& o = prop.as_object();
                        const auto* v = o.if_contains("value");
                        if (!v || !v->as_object().contains("objectId")) continue;
                        const std::string name(o.at("name").as_string());
                        if (name.empty() || name[0] < '0' || name[0] > '9') continue;
                        raw.call("Runtime.callFunctionOn",
                                 {{"objectId", v->as_object().at("objectId")},
                                  {"functionDeclaration", "function() { return this.innerText; }"},
                                  {"returnByValue", true}});
                    }
                    raw.call("Runtime.releaseObjectGroup", {{"objectGroup", ""}});
                }
            },
            [&] {
                for (int i = 0; i < calls; ++i) {
                    auto all = page->find_all("li");
                    if (!all) continue;
                    for (auto& e : *all) (void)e.text();
                }
            });
        rows.push_back({"find_all of 100 + text of each", p.floor_us / 1000, p.ours_us / 1000, "ms",
                        "raw: evaluate + getProperties + 100 callFunctionOn"});
        (void)page->goto_(tiny_url);
    }

    // 8 threads x 500 mixed calls on one browser, each thread on its own page, against 1 thread.
    {
        const int per_thread = n(500);
        std::vector<Page> pages;
        for (int i = 0; i < 8; ++i) {
            auto p = browser->new_page(tiny_url);
            if (!p) break;
            (void)p->goto_(tiny_url);
            pages.push_back(std::move(*p));
        }
        auto mixed = [&](const Page& pg, int count) {
            for (int i = 0; i < count; ++i) {
                switch (i % 4) {
                    case 0: {
                        auto e = pg.find("#x");
                        if (e) (void)e->text();
                        break;
                    }
                    case 1: (void)pg.title(); break;
                    case 2: (void)pg.url(); break;
                    default: (void)pg.evaluate("1 + 1"); break;
                }
            }
        };
        if (pages.size() == 8) {
            std::vector<double> one, eight;
            for (int round = 0; round < 3; ++round) {
                auto t0 = Clock::now();
                mixed(pages[0], per_thread);
                one.push_back(per_thread / (ms_since(t0) / 1000));
                t0 = Clock::now();
                std::vector<std::thread> threads;
                for (auto& pg : pages) threads.emplace_back([&, &pg = pg] { mixed(pg, per_thread); });
                for (auto& t : threads) t.join();
                eight.push_back(8 * per_thread / (ms_since(t0) / 1000));
            }
            rows.push_back({"8 threads x mixed calls, calls/s", bench::median(one), bench::median(eight), "/s",
                            "floor column: 1 thread; ratio = throughput 8 threads / 1 thread"});
        }
    }

    print(rows);
    (void)browser->close();
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}
