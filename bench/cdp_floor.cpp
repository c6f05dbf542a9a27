// Per-command latency of the DevTools client next to a minimal raw client (one WebSocket, one
// command at a time) on the same browser, plus launch-to-ready and close times.

#include "platform/cdp/browser.hpp"
#include "platform/runtime/runtime.hpp"
#include "raw_client.hpp"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

namespace rt = quorvale::platform::runtime;
namespace cdp = quorvale::platform::cdp;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

double us_since(Clock::time_point t0, int n = 1) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

cdp::LaunchConfig config(const std::filesystem::path& profile) {
    cdp::LaunchConfig c;
    c.executable = "/usr/bin/chromium";
    c.user_data_dir = profile;
    c.headless = true;
    c.sandbox = false;
    c.default_switches = false;
    for (const char* s : {"disable-gpu", "disable-background-networking", "disable-component-update"})
        c.switches.push_back({s, std::nullopt});
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    char tmpl[] = "/tmp/quorvale-bench-XXXXXX";
    const std::filesystem::path profile = ::mkdtemp(tmpl);
    auto runtime = rt::Runtime::create().value();

    auto t0 = Clock::now();
    auto launched = runtime->block_on(cdp::BrowserHandle::launch(runtime, config(profile))).value();
    if (!launched) {
        std::fprintf(stderr, "launch failed: %s\n", launched.error().display().c_str());
        return 1;
    }
    cdp::BrowserHandle browser = std::move(*launched);
    auto pump = runtime->spawn([](cdp::Connection c) -> rt::Task<void> {
        while (co_await c.pump()) {}
    }(browser.connection()));
    std::string target;
    for (auto& t : browser.connection().targets())
        if (t.type == "page") target = t.target_id;
    auto page = runtime->block_on(browser.page(target)).value().value();
    const double launch_us = us_since(t0);

    // Raw floor on its own socket and its own session of the same tab.
    bench::RawClient raw(browser.connection().ws_url());
    auto attached = raw.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
    const std::string raw_session(attached.at("sessionId").as_string());
    auto evaluate_params = [] {
        json::object p;
        p["expression"] = "1";
        return p;
    };
    constexpr int calls = 25;
    const int blocks = std::max(4, n / calls);
    auto raw_evals = [&] {
        for (int i = 0; i < calls; ++i) raw.call("Runtime.evaluate", evaluate_params(), raw_session);
    };
    auto raw_targets = [&] {
        for (int i = 0; i < calls; ++i) raw.call("Target.getTargets", {});
    };
    // A browser just started is still busy with its own start-up for a moment.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    bench::paired(2, calls, raw_evals, [&] {  // warm both paths
        for (int i = 0; i < calls; ++i) runtime->block_on(page.call("Runtime.evaluate", evaluate_params()));
    });

    // Through the client, one blocking call per command from a caller thread (the system's path).
    const auto eval = bench::paired(blocks, calls, raw_evals, [&] {
        for (int i = 0; i < calls; ++i) runtime->block_on(page.call("Runtime.evaluate", evaluate_params()));
    });
    // The same under the caller's own time-out, as the command runners send them.
    const auto eval_timed = bench::paired(blocks, calls, raw_evals, [&] {
        for (int i = 0; i < calls; ++i)
            runtime->block_on(rt::with_timeout(page.call("Runtime.evaluate", evaluate_params()), std::chrono::seconds(30)));
    });
    // Inside the runtime: one coroutine issuing the commands back to back.
    const auto eval_async = bench::paired(blocks, calls, raw_evals, [&] {
        runtime->block_on([](cdp::PageHandle p, int k, json::object params) -> rt::Task<void> {
            for (int i = 0; i < k; ++i) co_await p.call("Runtime.evaluate", params);
        }(page, calls, evaluate_params()));
    });
    const auto targets = bench::paired(blocks, calls, raw_targets, [&] {
        for (int i = 0; i < calls; ++i) runtime->block_on(browser.call("Target.getTargets"));
    });

    t0 = Clock::now();
    runtime->block_on(browser.call("Browser.close"));
    const bool exited = runtime->block_on(browser.wait_exit(rt::Deadline::after(std::chrono::seconds(10)))).value();
    const double close_us = us_since(t0);
    pump.abort();

    std::printf("commands: %d blocks of %d, alternating with the floor; median block\n", blocks, calls);
    std::printf("%-44s %10s %10s %7s\n", "operation", "raw us", "ours us", "ratio");
    auto row = [](const char* what, const bench::Paired& p) {
        std::printf("%-44s %10.1f %10.1f %7.2f\n", what, p.floor_us, p.ours_us, p.ratio());
    };
    row("Runtime.evaluate \"1\" (page, block_on)", eval);
    row("Runtime.evaluate \"1\" (page, with_timeout)", eval_timed);
    row("Runtime.evaluate \"1\" (page, in a coroutine)", eval_async);
    row("Target.getTargets (browser, block_on)", targets);
    std::printf("launch to ready page: %.1f ms\n", launch_us / 1000);
    std::printf("close (Browser.close + exit): %.1f ms%s\n", close_us / 1000, exited ? "" : " (did not exit)");
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    return 0;
}
