#pragma once
// A DevTools endpoint on 127.0.0.1 for conditions a real browser cannot be made to produce on
// demand (events that lag, replies that never come). One client at a time; everything runs on
// the endpoint's own thread, where a handler sees each command in arrival order and answers it,
// sends events, or schedules them for later. send() may also be called from any other thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quorvale::test {

class FakeDevTools {
public:
    using Json = boost::json::object;
    using Handler = std::function<void(FakeDevTools&, const Json&)>;

    explicit FakeDevTools(Handler handler)
        : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}), handler_(std::move(handler)) {
        accept();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~FakeDevTools() {
        boost::asio::post(ioc_, [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            if (ws_) boost::beast::get_lowest_layer(*ws_).close(ec);
            ioc_.stop();
        });
        thread_.join();
    }
    FakeDevTools(const FakeDevTools&) = delete;
    FakeDevTools& operator=(const FakeDevTools&) = delete;

    // The client's connection has ended (closed, or its socket shut down).
    bool peer_gone() const { return peer_gone_; }

    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/devtools/browser/fake";
    }

    // Messages go out in the order they are sent.
    void send(Json message) {
        boost::asio::post(ioc_, [this, text = boost::json::serialize(message)]() mutable { enqueue(std::move(text)); });
    }
    // Runs `fn` on the endpoint's thread after `delay` (from the handler or any thread).
    void after(std::chrono::milliseconds delay, std::function<void()> fn) {
        boost::asio::post(ioc_, [this, delay, fn = std::move(fn)]() mutable {
            auto timer = std::make_shared<boost::asio::steady_timer>(ioc_, delay);
            timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code ec) {
                if (!ec) fn();
            });
        });
    }
    void reply(const Json& command, Json result = {}) {
        Json r{{"id", command.at("id")}, {"result", std::move(result)}};
        if (const auto* s = command.if_contains("sessionId")) r["sessionId"] = *s;
        send(std::move(r));
    }
    static Json event(const std::string& session, const std::string& method, Json params) {
        Json e{{"method", method}, {"params", std::move(params)}};
        if (!session.empty()) e["sessionId"] = session;
        return e;
    }

private:
    using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket sock) {
            if (ec) return;
            ws_ = std::make_unique<Ws>(std::move(sock));
            ws_->async_accept([this](boost::system::error_code ec) {
                if (!ec) read();
            });
        });
    }
    void read() {
        ws_->async_read(in_, [this](boost::system::error_code ec, std::size_t) {
            if (ec) {
                peer_gone_ = true;
                return;
            }
            auto msg = boost::json::parse(boost::beast::buffers_to_string(in_.data())).as_object();
            in_.consume(in_.size());
            handler_(*this, msg);
            read();
        });
    }
    void enqueue(std::string text) {
        if (!ws_) return;
        out_.push_back(std::move(text));
        if (out_.size() == 1) write();
    }
    void write() {
        ws_->text(true);
        ws_->async_write(boost::asio::buffer(out_.front()), [this](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            out_.pop_front();
            if (!out_.empty()) write();
        });
    }

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    Handler handler_;
    std::unique_ptr<Ws> ws_;
    boost::beast::flat_buffer in_;
    std::deque<std::string> out_;
    std::atomic<bool> peer_gone_{false};
    std::thread thread_;
};

}  // namespace quorvale::test
