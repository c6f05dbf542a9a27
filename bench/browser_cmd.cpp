// Browser-level commands through the browser command runner next to the floor of a minimal
// raw DevTools client (one WebSocket, one command at a time), measured in the same run on the
// same browser. Also launch-to-ready and close times. Prints; never fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "browser/browser.hpp"
#include "support.hpp"
#include "raw_client.hpp"
#include "browser/runner.hpp"

using Clock = std::chrono::steady_clock;

namespace {

using bench::RawClient;

// Times each call of f on its own and returns the median in microseconds, so a few slow outliers
// don't shift the result as they would a mean. The clock reads around f are part of each sample.
// rounds must be at least 1, because the last step indexes into the samples; main passes no fewer
// than 10.
template <class F>
double median_us(int rounds, F&& f) {
    std::vector<double> us;
    us.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    // With an even count this is the upper of the two middle samples: 300 rounds give index 150,
    // the 151st smallest.
    return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so such an argument ends up as 10 rounds, as
    // does any value below 10.
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    namespace fs = std::filesystem;
    // The process id in the name keeps runs going on at the same time out of each other's
    // directory.
    const fs::path tmp = fs::temp_directory_path() / ("qv-bench-browser-" + std::to_string(::getpid()));
    fs::create_directories(tmp);

    auto o = bench::bench_options(tmp);

    // The options are already built, so the launch time covers the launch call alone.
    auto t0 = Clock::now();
    auto browser = quorvale::Browser::launch(std::move(o));
    const double launch_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!browser) {
        std::printf("launch failed: %s\n", browser.error().message().c_str());
        fs::remove_all(tmp);
        return 0;
    }
    const auto& state = *browser->state();
    RawClient raw(state.cdp_browser->handle.connection().ws_url());

    // A page session for Runtime.evaluate on the raw side.
    auto targets = raw.call("Target.getTargets");
    // Stays empty when the browser lists no page; then no session is attached and the
    // Runtime.evaluate row is left out.
    std::string page_target;
    for (auto& t : targets["targetInfos"].as_array()) {
        if (t.as_object().at("type").as_string() == "page") {
            page_target = std::string(t.as_object().at("targetId").as_string());
            break;
        }
    }
    std::string session;
    if (!page_target.empty()) {
        // A flattened session shares the client's one WebSocket: later commands only add the
        // session id.
        auto attached = raw.call("Target.attachToTarget", {{"targetId", page_target}, {"flatten", true}});
        session = std::string(attached["sessionId"].as_string());
    }

    // A browser just started is still busy with its own start-up for a moment.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (int i = 0; i < 20; ++i) {  // warm both paths
        raw.call("Target.getTargets");
        (void)quorvale::launch::execute_browser_command_blocking(state, "Target.getTargets", {}, "bench");
    }

    constexpr int calls = 20;
    // 300 rounds make 15 blocks of 20 calls; 10 rounds would make 0, so the minimum of 4 applies.
    const int blocks = std::max(4, rounds / calls);
    // Wraps a single call into a block of 20. The returned closure holds its own copy of the
    // callable, since the parameter is gone once this returns.
    auto blocked = [](auto&& one) {
        return [one] {
            for (int i = 0; i < calls; ++i) one();
        };
    };
    auto raw_targets = blocked([&] { raw.call("Target.getTargets"); });
    auto raw_version = blocked([&] { raw.call("Browser.getVersion"); });
    // The floor is a single Target.getTargets, so whatever else tab_infos does counts towards its
    // ratio.
    const auto tab_infos = bench::paired(blocks, calls, raw_targets, blocked([&] { (void)browser->tab_infos(); }));
    const auto runner_targets = bench::paired(blocks, calls, raw_targets, blocked([&] {
        (void)quorvale::launch::execute_browser_command_blocking(state, "Target.getTargets", {}, "bench");
    }));
    const auto runner_version = bench::paired(blocks, calls, raw_version, blocked([&] {
        (void)quorvale::launch::execute_browser_command_blocking(state, "Browser.getVersion", {}, "bench");
    }));
    // Where the time goes: our client without the runner, and the runtime hand-off alone.
    const auto client_version = bench::paired(blocks, calls, raw_version, blocked([&] {
        (void)state.runtime->block_on(state.cdp_browser->handle.call("Browser.getVersion"));
    }));
    // The body finishes without awaiting anything, so the time measured is what block_on itself
    // costs.
    auto nothing = []() -> quorvale::platform::runtime::Task<int> { co_return 1; };
    const double handoff = median_us(rounds, [&] { (void)state.runtime->block_on(nothing()); });
    // Zero means not measured; the printing below tests for it.
    double raw_eval = 0;
    if (!session.empty()) {
        raw_eval = median_us(rounds, [&] { raw.call("Runtime.evaluate", {{"expression", "1"}}, session); });
    }

    std::printf("browser command runner vs raw floor (%d blocks of %d calls, alternating; median block, microseconds per call)\n",
                blocks, calls);
    auto row = [](const char* what, const bench::Paired& p) {
        std::printf("  %-44s %9.1f us  floor %9.1f us  ratio %.2fx\n", what, p.ours_us, p.floor_us, p.ratio());
    };
    row("Target.getTargets via runner", runner_targets);
    row("Browser::tab_infos (listing + newest)", tab_infos);
    row("Browser.getVersion via runner", runner_version);
    row("Browser.getVersion via client (no runner)", client_version);
    std::printf("  %-44s %9.1f us\n", "block_on of an empty task (hand-off)", handoff);
    if (raw_eval > 0) std::printf("  %-44s %9.1f us  (raw floor, page session)\n", "Runtime.evaluate \"1\"", raw_eval);

    t0 = Clock::now();
    auto closed = browser->close();
    const double close_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("  launch to ready %.0f ms, close %.0f ms%s\n", launch_ms, close_ms, closed ? "" : " (close failed)");
    std::error_code ec;
    // With the error code passed in, a directory that can't be removed doesn't throw after the
    // results are printed.
    fs::remove_all(tmp, ec);
    return 0;
}
