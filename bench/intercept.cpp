// What interception adds to one request: a page fetch answered by a local HTTP server, plain,
// then with the interceptor running (held, taken with wait() and continued; and not matched,
// so released by the interceptor's task), in alternating blocks in the same run. The floor is a
// minimal raw DevTools client on its own session of the same page doing the same: fetch, and
// fetch paused and continued. Prints microseconds per request and the differences; never fails.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser.hpp"
#include "support.hpp"
#include "intercept/intercept.hpp"
#include "page/page.hpp"
#include "raw_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvale;
    const int rounds = argc > 1 ? std::max(20, std::atoi(argv[1])) : 400;
    bench::LocalPage local;
    if (!local.start("intercept")) return 0;
    auto& browser = local.browser;
    auto& page = local.page;
    const Interceptor interceptor = page->interceptor();

    // One request: the fetch is started, then awaited; `between` runs in the middle.
    int counter = 0;
    auto one = [&](auto&& between) {
        const std::string path = "/r" + std::to_string(++counter);
        (void)page->evaluate("window.p = fetch('" + path + "').then(r => r.text()); true");
        between();
        (void)page->evaluate("window.p");
    };
    auto nothing = [] {};
    auto take_and_continue = [&] {
        auto r = interceptor.wait(5000);
        if (r && *r) (void)(*r)->continue_request();
    };

    bench::RawClient raw(browser->state()->cdp_browser->handle.connection().ws_url());
    auto attached = raw.call("Target.attachToTarget", {{"targetId", page->target_id()}, {"flatten", true}});
    raw.use_session(std::string(attached.at("sessionId").as_string()));
    raw.keep_events("Fetch.requestPaused");
    auto raw_one = [&](bool paused) {
        const std::string path = "/r" + std::to_string(++counter);
        raw.call("Runtime.evaluate", {{"expression", "window.p = fetch('" + path + "').then(r => r.text()); true"},
                                      {"returnByValue", true}});
        if (paused) {
            auto event = raw.next_event("Fetch.requestPaused");
            raw.call("Fetch.continueRequest", {{"requestId", event.at("requestId")}});
        }
        raw.call("Runtime.evaluate", {{"expression", "window.p"}, {"awaitPromise", true}, {"returnByValue", true}});
    };

    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the browser finish its start-up
    for (int i = 0; i < 20; ++i) {
        one(nothing);
        raw_one(false);
    }

    constexpr int calls = 20;
    const int blocks = std::max(3, rounds / calls);
    std::vector<double> raw_plain, raw_paused, plain, held, released;
    auto timed = [&](auto&& request) {
        const auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) request();
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
    };
    auto block = [&](auto&& between) { return timed([&] { one(between); }); };
    for (int b = 0; b < blocks; ++b) {
        raw_plain.push_back(timed([&] { raw_one(false); }));
        raw.call("Fetch.enable", {{"patterns", boost::json::array{boost::json::object{{"urlPattern", "*"}}}}});
        raw_paused.push_back(timed([&] { raw_one(true); }));
        raw.call("Fetch.disable");
        plain.push_back(block(nothing));
        (void)interceptor.start(std::vector<std::string>{"/r"});
        held.push_back(block(take_and_continue));
        (void)interceptor.start(std::vector<std::string>{"/never"});
        released.push_back(block(nothing));
        (void)interceptor.stop();
    }
    const double p = bench::median(plain), h = bench::median(held), r = bench::median(released);
    const double fp = bench::median(raw_plain), fh = bench::median(raw_paused);
    std::printf("one page fetch, %d blocks of %d requests, alternating; median block, microseconds per request\n",
                blocks, calls);
    std::printf("  %-46s %9.1f us\n", "raw floor: not intercepted", fp);
    std::printf("  %-46s %9.1f us  added %8.1f us\n", "raw floor: paused, continued at once", fh, fh - fp);
    std::printf("  %-46s %9.1f us\n", "not intercepted", p);
    std::printf("  %-46s %9.1f us  added %8.1f us  ratio %.2fx  (added vs floor's %.2fx)\n",
                "intercepted, wait() + continue_request()", h, h - p, h / p, (h - p) / (fh - fp));
    std::printf("  %-46s %9.1f us  added %8.1f us  ratio %.2fx\n", "interceptor on, not matched (task releases)", r,
                r - p, r / p);
    return 0;
}
