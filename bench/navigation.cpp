// Navigation and look-ups through the library next to the floor of a minimal raw DevTools client
// (one WebSocket, one command at a time) on the same browser in the same run: goto of a small
// local page, find + text, and url(). Prints medians and ratios; never fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "browser/browser.hpp"
#include "raw_client.hpp"
#include "element/element.hpp"
#include "page/page.hpp"

using Clock = std::chrono::steady_clock;

namespace {

using bench::RawClient;

// Times each call of op on its own and returns the middle of the sorted times, so a few slow
// outliers don't move the result. For an even count this is the upper of the two middle values: 30
// rounds give t[15], the 16th smallest. rounds must be at least 1, since an empty vector has no
// middle element.
double median_us(int rounds, const std::function<void()>& op) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        auto a = Clock::now();
        op();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The ratio is ours over floor, so 300 us against 200 us prints 1.50x; above 1 means the library
// is slower.
void report(const char* name, double ours, double floor) {
    std::printf("%-22s ours %9.1f us   raw %9.1f us   ratio %.2fx\n", name, ours, floor, ours / floor);
}

}  // namespace

int main() {
    using namespace quorvale;
    const auto dir = std::filesystem::temp_directory_path() / "quorvale-bench-navigation";
    std::filesystem::create_directories(dir);
    const auto file = dir / "small.html";
    // The stream is a temporary, destroyed at the end of this statement, so the page is flushed
    // and closed before the browser opens it.
    std::ofstream(file) << "<!doctype html><title>small</title><p id=\"x\">hello bench</p>";
    const std::string url = "file://" + file.string();

    LaunchOptions options;
    options.headless = true;
    options.no_sandbox = true;
    options.set_argument("--disable-background-networking");
    options.set_argument("--disable-component-update");
    auto browser = Browser::launch(options);
    if (!browser) {
        std::printf("launch failed: %s\n", browser.error().message().c_str());
        return 0;
    }
    auto page = browser->new_page(url);
    if (!page) {
        std::printf("new page failed: %s\n", page.error().message().c_str());
        (void)browser->close();
        return 0;
    }

    RawClient raw(browser->state()->cdp_browser->handle.connection().ws_url());
    // Attaches a second session to the library's own tab, so both sides act on the same page. With
    // flatten, commands for that session travel over this same WebSocket, marked with the returned
    // sessionId.
    auto attached = raw.call("Target.attachToTarget", {{"targetId", page->target_id()}, {"flatten", true}});
    raw.use_session(std::string(attached.at("sessionId").as_string()));
    // Page events are enabled per session; without this the loadEventFired wait below would get no
    // event.
    raw.call("Page.enable");

    constexpr int rounds = 30;
    const double goto_ours = median_us(rounds, [&] { (void)page->goto_(url); });
    // Page.navigate replies before the page has loaded, so the timing has to run on to the load
    // event.
    const double goto_raw = median_us(rounds, [&] {
        raw.call("Page.navigate", {{"url", url}});
        raw.wait_event("Page.loadEventFired");
    });
    report("goto (small file)", goto_ours, goto_raw);

    // Relies on the navigations above having left the small page, with its #x element, in the tab.
    const double find_ours = median_us(200, [&] {
        auto e = page->find("#x");
        if (e) (void)e->text();
    });
    // Look-up and read share one expression, so the floor is a single round trip.
    const double find_raw = median_us(200, [&] {
        raw.call("Runtime.evaluate", {{"expression", "document.querySelector('#x').innerText"}, {"returnByValue", true}});
    });
    report("find + text", find_ours, find_raw);

    const double url_ours = median_us(500, [&] { (void)page->url(); });
    const double url_raw = median_us(500, [&] { raw.call("Page.getFrameTree"); });
    report("url()", url_ours, url_raw);

    (void)browser->close();
    // The error_code overload keeps a failed removal from throwing and ending the run with an
    // error.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
