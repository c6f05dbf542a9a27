// Element.click on a small local page next to its floor in the same run: a minimal raw DevTools
// client (one blocking WebSocket, one command in flight) sending what a click needs at least:
// one Runtime.evaluate for the button's centre, then a mouse move, press and release. Our click
// also waits for readiness, and its stability check compares two samples 100 ms apart, so a
// second row shows the click without that check (wait_stable off). The last two rows are one
// look of a click's readiness polls at an element that draws nothing at its point, next to one
// script call. Prints; never fails.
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

// Below the button: one not shown yet and one that takes no pointer events, each in a box of its
// own among a few hundred others; what is hit at their points is that box.
constexpr const char* kPage =
    "<!doctype html><title>click</title><button id=b style='margin:40px;width:90px;height:30px'>press</button>"
    "<div style='width:300px;height:60px'><button id=h style='visibility:hidden;width:90px;height:30px'>later</button></div>"
    "<div style='width:300px;height:60px'><button id=n style='pointer-events:none;width:90px;height:30px'>inert</button></div>"
    "<div id=rest></div>"
    "<script>window.clicks = 0; document.getElementById('b').onclick = () => { window.clicks++; };"
    "for (let i = 0; i < 300; i++) document.getElementById('rest').insertAdjacentHTML('beforeend', '<p>row ' + i + '</p>');</script>";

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

            // One look of a click at an element where an ancestor is hit: what each poll pays while
            // the click waits for the element to be shown (1 ms apart) or uncovered (50 ms).
            auto raw_box = [&](const char* id) {
                raw.call("Runtime.evaluate",
                         {{"expression", std::string("JSON.stringify(document.getElementById('") + id + "').getBoundingClientRect())"},
                          {"returnByValue", true}});
            };
            auto hidden = page->find("#h");
            auto inert = page->find("#n");
            int looks_failed = 0;
            const element::LookRequest click_look{false, true, true, std::nullopt};
            auto look_hidden = bench::paired(
                n(8), calls, [&] { for (int i = 0; i < calls; ++i) raw_box("h"); },
                [&] { for (int i = 0; i < calls; ++i) looks_failed += !hidden || !element::read_readiness(*hidden, click_look); });
            auto look_inert = bench::paired(
                n(8), calls, [&] { for (int i = 0; i < calls; ++i) raw_box("n"); },
                [&] { for (int i = 0; i < calls; ++i) looks_failed += !inert || !element::read_readiness(*inert, click_look); });

            auto clicks = page->evaluate("window.clicks");
            const int expected = 2 * 2 * n(8) * calls;
            std::printf("%-44s %12s %12s %8s\n", "operation", "floor", "ours", "ratio");
            std::printf("%-44s %9.2f ms %9.2f ms %7.1fx\n", "Element.click (readiness + stability)", full.floor_us / 1000,
                        full.ours_us / 1000, full.ratio());
            std::printf("%-44s %9.2f ms %9.2f ms %7.1fx\n", "click without the stability check", unstable.floor_us / 1000,
                        unstable.ours_us / 1000, unstable.ratio());
            std::printf("%-44s %9.2f ms %9.2f ms %7.1fx\n", "click look, not shown yet (ancestor hit)",
                        look_hidden.floor_us / 1000, look_hidden.ours_us / 1000, look_hidden.ratio());
            std::printf("%-44s %9.2f ms %9.2f ms %7.1fx\n", "click look, no pointer events (ancestor hit)",
                        look_inert.floor_us / 1000, look_inert.ours_us / 1000, look_inert.ratio());
            std::printf("clicks the page saw: %s of %d; failed clicks of ours: %d; failed looks: %d\n",
                        clicks ? json::serialize(*clicks).c_str() : "?", expected, ours_failed, looks_failed);
        }
    }
    (void)browser->close();
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}
