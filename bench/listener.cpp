// What the network listener adds to a page's requests: small fetches answered by a local HTTP
// server, on the same page without a listener and with one capturing every request, in
// alternating blocks in the same run. One at a time (each fetch awaited, the block ends when
// every packet is captured) and as a burst (a block's fetches all at once). Prints microseconds
// per request and the listener's added cost; never fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser.hpp"
#include "listener/listener.hpp"
#include "support.hpp"
#include "page/page.hpp"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvale;
    const int total = argc > 1 ? std::max(100, std::atoi(argv[1])) : 1000;
    bench::LocalPage local;
    if (!local.start("listener")) return 0;
    auto& page = local.page;
    const Listener listener = page->listener();

    constexpr int calls = 50;
    int counter = 0;
    // One at a time: each fetch started and awaited.
    auto sequential = [&] {
        for (int i = 0; i < calls; ++i) {
            (void)page->evaluate("fetch('/r" + std::to_string(++counter) + "').then(r => r.text())");
        }
    };
    // A burst: the block's fetches at once, awaited together.
    auto burst = [&] {
        const int first = counter + 1;
        counter += calls;
        (void)page->evaluate("Promise.all(Array.from({length: " + std::to_string(calls) + "}, (_, i) => fetch('/r' + (" +
                             std::to_string(first) + " + i)).then(r => r.text())))");
    };
    bool lost = false;
    // Until every packet of the block is captured (and taken).
    auto captured = [&] {
        auto packets = listener.wait(calls, 10000, true);
        if (!packets || packets->size() != static_cast<std::size_t>(calls)) lost = true;
    };
    auto timed = [&](auto&& body) {
        const auto t0 = Clock::now();
        body();
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
    };

    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the browser finish its start-up
    sequential();
    burst();

    const int blocks = std::max(2, total / calls / 2);  // half the fetches of each kind per mode
    std::vector<double> seq_plain, seq_listened, burst_plain, burst_listened;
    for (int b = 0; b < blocks; ++b) {
        seq_plain.push_back(timed(sequential));
        burst_plain.push_back(timed(burst));
        (void)listener.start(std::vector<std::string>{"/r"});
        seq_listened.push_back(timed([&] {
            sequential();
            captured();
        }));
        burst_listened.push_back(timed([&] {
            burst();
            captured();
        }));
        (void)listener.stop();
    }
    const double sp = bench::median(seq_plain), sl = bench::median(seq_listened);
    const double bp = bench::median(burst_plain), bl = bench::median(burst_listened);
    std::printf("small fetches, %d blocks of %d per mode (%d fetches with the listener), alternating;\n",
                blocks * 2, calls, blocks * 2 * calls);
    std::printf("median block, microseconds per request, until every packet is captured\n");
    std::printf("  %-34s %9.1f us\n", "one at a time, no listener", sp);
    std::printf("  %-34s %9.1f us  added %8.1f us  ratio %.2fx\n", "one at a time, listener", sl, sl - sp, sl / sp);
    std::printf("  %-34s %9.1f us\n", "burst, no listener", bp);
    std::printf("  %-34s %9.1f us  added %8.1f us  ratio %.2fx\n", "burst, listener", bl, bl - bp, bl / bp);
    if (lost) std::printf("  (some packets did not arrive in time)\n");
    return 0;
}
