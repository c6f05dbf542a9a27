// A viewport screenshot through the library (bring to front, capture, base64 decode) next to
// the floor of one raw Page.captureScreenshot on a minimal DevTools client, on the same page
// in the same run, measured in alternating blocks. Also a full-page capture of a page with
// nothing lazy next to the least a raw client does for one (the layout read and one capture
// beyond the viewport clipped to the content). Prints; never fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "browser/browser.hpp"
#include "support.hpp"
#include "page/page.hpp"
#include "raw_client.hpp"

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(8, std::atoi(argv[1])) : 60;
    namespace fs = std::filesystem;
    const fs::path tmp = fs::temp_directory_path() / ("qv-bench-screenshot-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    const auto file = tmp / "page.html";
    std::ofstream(file) << "<!doctype html><title>shot</title><body style=\"margin:0\">"
                           "<div style=\"height:2400px;background:linear-gradient(#f00,#00f)\">bench</div></body>";

    auto o = bench::bench_options(tmp);
    auto browser = quorvale::Browser::launch(std::move(o));
    if (!browser) {
        std::printf("launch failed: %s\n", browser.error().message().c_str());
        fs::remove_all(tmp);
        return 0;
    }
    auto page = browser->new_page("file://" + file.string());
    if (!page || !page->wait_for_doc_loaded(10000).value_or(false)) {
        std::printf("page failed to load\n");
        (void)browser->close();
        fs::remove_all(tmp);
        return 0;
    }
    bench::RawClient raw(browser->state()->cdp_browser->handle.connection().ws_url());
    auto attached = raw.call("Target.attachToTarget", {{"targetId", page->target_id()}, {"flatten", true}});
    raw.use_session(std::string(attached.at("sessionId").as_string()));

    // A browser just started is still busy with its own start-up for a moment.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::size_t bytes = 0;
    for (int i = 0; i < 5; ++i) {  // warm both paths
        raw.call("Page.captureScreenshot", {{"format", "png"}});
        if (auto s = page->screenshot_bytes(false, std::nullopt, std::nullopt)) bytes = s->size();
    }

    constexpr int calls = 4;
    const int blocks = std::max(2, rounds / calls);
    auto floor_block = [&] {
        for (int i = 0; i < calls; ++i) raw.call("Page.captureScreenshot", {{"format", "png"}});
    };
    const auto viewport = bench::paired(blocks, calls, floor_block, [&] {
        for (int i = 0; i < calls; ++i) (void)page->screenshot_bytes(false, std::nullopt, std::nullopt);
    });
    auto full_floor_block = [&] {
        for (int i = 0; i < calls; ++i) {
            auto metrics = raw.call("Page.getLayoutMetrics");
            const auto& size = metrics.at("cssContentSize").as_object();
            boost::json::object clip{{"x", 0}, {"y", 0}, {"width", size.at("width")}, {"height", size.at("height")}, {"scale", 1}};
            raw.call("Page.captureScreenshot", {{"format", "png"}, {"clip", std::move(clip)}, {"captureBeyondViewport", true}});
        }
    };
    const auto full = bench::paired(std::max(2, blocks / 2), calls, full_floor_block, [&] {
        for (int i = 0; i < calls; ++i) (void)page->screenshot_bytes(true, std::nullopt, std::nullopt);
    });

    std::printf("screenshots vs one raw Page.captureScreenshot (%d blocks of %d calls, alternating; median block)\n",
                blocks, calls);
    std::printf("  %-34s %9.1f us  floor %9.1f us  ratio %.2fx  (%zu bytes)\n", "viewport screenshot_bytes",
                viewport.ours_us, viewport.floor_us, viewport.ratio(), bytes);
    std::printf("  %-34s %9.1f us  floor %9.1f us  ratio %.2fx  (floor: layout read + capture beyond the viewport)\n",
                "full-page screenshot_bytes", full.ours_us, full.floor_us, full.ratio());
    (void)browser->close();
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}
