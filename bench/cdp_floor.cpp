// Per-command latency of the DevTools client next to a minimal raw client (one WebSocket, one
// command at a time) on the same browser, plus launch-to-ready and close times.

#include "platform/cdp/browser.hpp"
#include "platform/cdp/endpoint.hpp"
#include "platform/runtime/runtime.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace rt = quorvale::platform::runtime;
namespace cdp = quorvale::platform::cdp;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

double us_since(Clock::time_point t0, int n = 1) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

// The floor: blocking Beast WebSocket, one command, wait for its reply, next.
class RawClient {
public:
    explicit RawClient(const std::string& ws_url) : ws_(ioc_) {
        auto u = cdp::parse_endpoint(ws_url).value();
        boost::asio::ip::tcp::resolver resolver(ioc_);
        boost::asio::connect(ws_.next_layer(), resolver.resolve(u.host, u.port));
        ws_.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
        ws_.read_message_max(std::uint64_t(1) << 30);
        ws_.handshake(u.host_header, u.target);
        ws_.text(true);
    }
    json::object call(const std::string& method, json::object params, const std::string& session = {}) {
        const auto id = ++id_;
        json::object msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty()) msg["sessionId"] = session;
        ws_.write(boost::asio::buffer(json::serialize(msg)));
        for (;;) {
            buf_.clear();
            ws_.read(buf_);
            auto v = json::parse(boost::beast::buffers_to_string(buf_.data()));
            auto& o = v.as_object();
            if (auto* i = o.if_contains("id"); i && i->to_number<std::uint64_t>() == id) return o;
        }
    }

private:
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buf_;
    std::uint64_t id_ = 0;
};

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
    RawClient raw(browser.connection().ws_url());
    auto attached = raw.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
    const std::string raw_session(attached.at("result").at("sessionId").as_string());
    for (int i = 0; i < 50; ++i) raw.call("Runtime.evaluate", {{"expression", "1"}}, raw_session);

    t0 = Clock::now();
    for (int i = 0; i < n; ++i) raw.call("Runtime.evaluate", {{"expression", "1"}}, raw_session);
    const double raw_eval = us_since(t0, n);
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) raw.call("Target.getTargets", {});
    const double raw_targets = us_since(t0, n);

    // Through the client, one blocking call per command from a caller thread (the system's path).
    auto eval_once = [&] {
        json::object p;
        p["expression"] = "1";
        return runtime->block_on(page.call("Runtime.evaluate", std::move(p)));
    };
    for (int i = 0; i < 50; ++i) eval_once();
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) eval_once();
    const double ours_eval = us_since(t0, n);
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) runtime->block_on(browser.call("Target.getTargets"));
    const double ours_targets = us_since(t0, n);

    // The same under the caller's own time-out, as the command runners send them.
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        json::object p;
        p["expression"] = "1";
        runtime->block_on(rt::with_timeout(page.call("Runtime.evaluate", std::move(p)), std::chrono::seconds(30)));
    }
    const double ours_eval_timed = us_since(t0, n);

    // Inside the runtime: a coroutine issuing the commands back to back.
    t0 = Clock::now();
    runtime->block_on([](cdp::PageHandle p, int n) -> rt::Task<void> {
        for (int i = 0; i < n; ++i) {
            json::object params;
            params["expression"] = "1";
            co_await p.call("Runtime.evaluate", std::move(params));
        }
    }(page, n));
    const double ours_eval_async = us_since(t0, n);

    t0 = Clock::now();
    runtime->block_on(browser.call("Browser.close"));
    const bool exited = runtime->block_on(browser.wait_exit(rt::Deadline::after(std::chrono::seconds(10)))).value();
    const double close_us = us_since(t0);
    pump.abort();

    std::printf("commands: %d each\n", n);
    std::printf("%-44s %10s %10s %7s\n", "operation", "raw us", "ours us", "ratio");
    std::printf("%-44s %10.1f %10.1f %7.2f\n", "Runtime.evaluate \"1\" (page, block_on)", raw_eval, ours_eval, ours_eval / raw_eval);
    std::printf("%-44s %10.1f %10.1f %7.2f\n", "Runtime.evaluate \"1\" (page, with_timeout)", raw_eval, ours_eval_timed,
                ours_eval_timed / raw_eval);
    std::printf("%-44s %10.1f %10.1f %7.2f\n", "Runtime.evaluate \"1\" (page, in a coroutine)", raw_eval, ours_eval_async,
                ours_eval_async / raw_eval);
    std::printf("%-44s %10.1f %10.1f %7.2f\n", "Target.getTargets (browser, block_on)", raw_targets, ours_targets,
                ours_targets / raw_targets);
    std::printf("launch to ready page: %.1f ms\n", launch_us / 1000);
    std::printf("close (Browser.close + exit): %.1f ms%s\n", close_us / 1000, exited ? "" : " (did not exit)");
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    return 0;
}
