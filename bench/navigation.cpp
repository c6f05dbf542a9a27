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

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "browser/browser.hpp"
#include "element/element.hpp"
#include "page/page.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

class RawClient {
public:
    explicit RawClient(const std::string& ws_url) : ws_(io_) {
        auto rest = ws_url.substr(ws_url.find("//") + 2);
        auto slash = rest.find('/');
        auto hostport = rest.substr(0, slash);
        auto colon = hostport.find(':');
        asio::ip::tcp::resolver resolver(io_);
        asio::connect(beast::get_lowest_layer(ws_), resolver.resolve(hostport.substr(0, colon), hostport.substr(colon + 1)));
        ws_.read_message_max(256u << 20);
        ws_.handshake(hostport, rest.substr(slash));
    }

    json::object call(const std::string& method, json::object params = {}) {
        json::object msg{{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
        if (!session_.empty()) msg["sessionId"] = session_;
        ws_.write(asio::buffer(json::serialize(msg)));
        for (;;) {
            auto o = read();
            if (auto* id = o.if_contains("id"); id && id->to_number<std::int64_t>() == id_) {
                if (auto* r = o.if_contains("result")) return r->as_object();
                return {};
            }
        }
    }
    // Reads until an event of that method arrives on our session.
    void wait_event(const std::string& method) {
        for (;;) {
            auto o = read();
            if (auto* m = o.if_contains("method"); m && m->as_string() == method) return;
        }
    }
    void use_session(std::string s) { session_ = std::move(s); }

private:
    json::object read() {
        beast::flat_buffer buf;
        ws_.read(buf);
        return json::parse(beast::buffers_to_string(buf.data())).as_object();
    }
    asio::io_context io_;
    beast::websocket::stream<asio::ip::tcp::socket> ws_;
    std::int64_t id_ = 0;
    std::string session_;
};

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

void report(const char* name, double ours, double floor) {
    std::printf("%-22s ours %9.1f us   raw %9.1f us   ratio %.2fx\n", name, ours, floor, ours / floor);
}

}  // namespace

int main() {
    using namespace quorvale;
    const auto dir = std::filesystem::temp_directory_path() / "quorvale-bench-navigation";
    std::filesystem::create_directories(dir);
    const auto file = dir / "small.html";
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
    auto attached = raw.call("Target.attachToTarget", {{"targetId", page->target_id()}, {"flatten", true}});
    raw.use_session(std::string(attached.at("sessionId").as_string()));
    raw.call("Page.enable");

    constexpr int rounds = 30;
    const double goto_ours = median_us(rounds, [&] { (void)page->goto_(url); });
    const double goto_raw = median_us(rounds, [&] {
        raw.call("Page.navigate", {{"url", url}});
        raw.wait_event("Page.loadEventFired");
    });
    report("goto (small file)", goto_ours, goto_raw);

    const double find_ours = median_us(200, [&] {
        auto e = page->find("#x");
        if (e) (void)e->text();
    });
    const double find_raw = median_us(200, [&] {
        raw.call("Runtime.evaluate", {{"expression", "document.querySelector('#x').innerText"}, {"returnByValue", true}});
    });
    report("find + text", find_ours, find_raw);

    const double url_ours = median_us(500, [&] { (void)page->url(); });
    const double url_raw = median_us(500, [&] { raw.call("Page.getFrameTree"); });
    report("url()", url_ours, url_raw);

    (void)browser->close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
