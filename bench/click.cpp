// Element.click on a small local page next to its floor in the same run: a minimal raw DevTools
// client (one blocking WebSocket, one command in flight) sending what a click needs at least:
// one Runtime.evaluate for the button's centre, then a mouse move, press and release. Our click
// also waits for readiness, and its stability check compares two samples 100 ms apart, so a
// second row shows the click without that check (wait_stable off). Prints; never fails.
//
// Usage: bench_click [rounds-scale]   (1 = default; 0.3 for a quick look)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "browser/browser.hpp"
#include "element/element.hpp"
#include "page/page.hpp"
#include "raw_client.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* kPage =
    "<!doctype html><title>click</title><button id=b style='margin:40px;width:90px;height:30px'>press</button>"
    "<script>window.clicks = 0; document.getElementById('b').onclick = () => { window.clicks++; };</script>";

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvale;
    const bench::Rounds n(argc, argv);

    const fs::path tmp = fs::temp_directory_path() / ("qv-bench-click-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    const fs::path file = tmp / "click.html";
    std::ofstream(file) << kPage;
    const std::string url = "file://" + file.string();

    auto browser = Browser::launch(bench::bench_options(tmp));
    if (!browser) {
        std::printf("launch failed: %s\n", browser.error().message().c_str());
        fs::remove_all(tmp);
        return 0;
    }
    {
        auto page = browser->new_page(url);
        if (!page || !page->goto_(url)) {
            std::printf("page failed\n");
        } else {
            auto button = page->find("#b");
            bench::RawClient raw(browser->state()->cdp_browser->handle.connection().ws_url());
            // A second session on our own page: a page that is not in front answers mouse moves
            // only after the browser's 5 s input time-out, so both click the one page in front.
            auto attached = raw.call("Target.attachToTarget", {{"targetId", page->target_id()}, {"flatten", true}});
            raw.use_session(std::string(attached.at("sessionId").as_string()));
            raw.call("Runtime.enable");
            // A browser just started is still busy with its own start-up for a moment.
            std::this_thread::sleep_for(std::chrono::seconds(2));

            const int calls = 5;
            int ours_failed = 0;
            auto full = bench::paired(
                n(8), calls, [&] { for (int i = 0; i < calls; ++i) bench::raw_click(raw); },
                [&] { for (int i = 0; i < calls; ++i) ours_failed += !button->click(); });
            auto unstable = bench::paired(
                n(8), calls, [&] { for (int i = 0; i < calls; ++i) bench::raw_click(raw); },
                [&] { for (int i = 0; i < calls; ++i) ours_failed += !button->click_with_options(false, 1500, false); });

            auto clicks = page->evaluate("window.clicks");
            const int expected = 2 * 2 * n(8) * calls;
            std::printf("%-44s %12s %12s %8s\n", "operation", "floor", "ours", "ratio");
            std::printf("%-44s %9.2f ms %9.2f ms %7.1fx\n", "Element.click (readiness + stability)", full.floor_us / 1000,
                        full.ours_us / 1000, full.ratio());
            std::printf("%-44s %9.2f ms %9.2f ms %7.1fx\n", "click without the stability check", unstable.floor_us / 1000,
                        unstable.ours_us / 1000, unstable.ratio());
            std::printf("clicks the page saw: %s of %d; failed clicks of ours: %d\n",
                        clicks ? json::serialize(*clicks).c_str() : "?", expected, ours_failed);
        }
    }
    (void)browser->close();
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}
