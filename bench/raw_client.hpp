#pragma once
// The floor the benches measure against: a minimal raw DevTools client on one blocking
// WebSocket, one command in flight, events skipped unless waited for.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace bench {

class RawClient {
public:
    explicit RawClient(const std::string& ws_url) : ws_(io_) {
        namespace asio = boost::asio;
        auto rest = ws_url.substr(ws_url.find("//") + 2);
        auto slash = rest.find('/');
        auto hostport = rest.substr(0, slash);
        auto colon = hostport.find(':');
        asio::ip::tcp::resolver resolver(io_);
        asio::connect(boost::beast::get_lowest_layer(ws_), resolver.resolve(hostport.substr(0, colon), hostport.substr(colon + 1)));
        boost::beast::get_lowest_layer(ws_).set_option(asio::ip::tcp::no_delay(true));
        ws_.read_message_max(256u << 20);
        ws_.handshake(hostport, rest.substr(slash));
    }

    // Sends on `session`, or on the one set by use_session when empty; returns the result.
    boost::json::object call(const std::string& method, boost::json::object params = {}, const std::string& session = {}) {
        send(method, std::move(params), session);
        for (;;) {
            auto o = read();
            if (auto* id = o.if_contains("id"); id && id->to_number<std::int64_t>() == id_) {
                if (auto* r = o.if_contains("result")) return r->as_object();
                return {};
            }
        }
    }

    // Reads until an event of that method arrives.
    void wait_event(const std::string& method) {
        for (;;) {
            auto o = read();
            if (auto* m = o.if_contains("method"); m && m->as_string() == method) return;
        }
    }

    // Events of this method are kept while call() reads, for next_event.
    void keep_events(std::string method) { kept_methods_.insert(std::move(method)); }
    // The params of the next event of a kept method, the oldest kept one first.
    boost::json::object next_event(const std::string& method) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->at("method").as_string() == method) {
                auto params = it->at("params").as_object();
                kept_.erase(it);
                return params;
            }
        }
        for (;;) {
            auto o = read_raw();
            if (auto* m = o.if_contains("method"); m && m->as_string() == method) return o.at("params").as_object();
        }
    }

    void use_session(std::string s) { session_ = std::move(s); }

    // Sends without waiting: the reply is skipped by whatever reads next.
    void send(const std::string& method, boost::json::object params = {}, const std::string& session = {}) {
        boost::json::object msg{{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
        const std::string& on = session.empty() ? session_ : session;
        if (!on.empty()) msg["sessionId"] = on;
        ws_.write(boost::asio::buffer(boost::json::serialize(msg)));
    }
    // The next message, reply or event.
    boost::json::object next_message() { return read(); }
    // Commands sent so far.
    std::int64_t sent() const { return id_; }

private:
    boost::json::object read() {
        auto o = read_raw();
        if (!kept_methods_.empty()) {
            if (auto* m = o.if_contains("method"); m && kept_methods_.contains(std::string(m->as_string())))
                kept_.push_back(o);
        }
        return o;
    }
    boost::json::object read_raw() {
        boost::beast::flat_buffer buf;
        ws_.read(buf);
        return boost::json::parse(boost::beast::buffers_to_string(buf.data())).as_object();
    }

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    std::int64_t id_ = 0;
    std::string session_;
    std::set<std::string> kept_methods_;
    std::deque<boost::json::object> kept_;
};

// The least a click needs: one Runtime.evaluate for the centre of the element whose id is "b",
// then a mouse move, press and release there.
inline void raw_click(RawClient& raw) {
    auto r = raw.call("Runtime.evaluate",
                      {{"expression", "(r => [r.left + r.width / 2, r.top + r.height / 2])"
                                      "(document.getElementById('b').getBoundingClientRect())"},
                       {"returnByValue", true}});
    const auto& xy = r.at("result").at("value").as_array();
    const double x = xy[0].to_number<double>(), y = xy[1].to_number<double>();
    raw.call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
    for (const char* type : {"mousePressed", "mouseReleased"})
        raw.call("Input.dispatchMouseEvent", {{"type", type}, {"x", x}, {"y", y}, {"button", "left"},
                                              {"buttons", std::string(type) == "mousePressed" ? 1 : 0}, {"clickCount", 1}});
}

// Time per call of the floor and of ours, measured in alternating blocks so that both see
// the same state of the browser and of the machine; the median block of each. Each function
// runs one block of `calls` calls.
struct Paired {
    double floor_us = 0;
    double ours_us = 0;
    double ratio() const { return ours_us / floor_us; }
};

template <class Floor, class Ours>
Paired paired(int blocks, int calls, Floor&& floor_block, Ours&& ours_block) {
    using Clock = std::chrono::steady_clock;
    auto per_call = [calls](auto&& block) {
        const auto t0 = Clock::now();
        block();
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
    };
    std::vector<double> f, o;
    for (int b = 0; b < blocks; ++b) {
        f.push_back(per_call(floor_block));
        o.push_back(per_call(ours_block));
    }
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return {median(f), median(o)};
}

}  // namespace bench
