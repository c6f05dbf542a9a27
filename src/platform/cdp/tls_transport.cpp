#include "platform/cdp/net.hpp"
#include "platform/cdp/transport_kinds.hpp"
#include "platform/runtime/fork.hpp"
#include "platform/runtime/loop_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <mutex>

namespace quorvale::platform::cdp::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

class TlsTransport final : public Transport, public std::enable_shared_from_this<TlsTransport> {
public:
    TlsTransport(std::shared_ptr<asio::ssl::context> ctx, std::unique_ptr<TlsWs> ws)
        : ctx_(std::move(ctx)), ws_(std::move(ws)), io_(ws_->get_executor()) {
        ws_->text(true);
        // Once the peer has sent its close frame no reply can come: the connection ends now, as
        // it does without TLS, not once the peer lets go of the socket. (The callback lives in
        // ws_, which this object owns.)
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) close();
        });
        const int fd = beast::get_lowest_layer(*ws_).socket().native_handle();
        runtime::release_in_forked_child(fd);
        released_fd_.store(fd);
    }
    ~TlsTransport() override { unrelease(); }

    bool send(std::string_view payload, std::uint64_t token) override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            queue_.push_back({std::string(payload), 0, token});
        }
        asio::post(io_, [self = shared_from_this()] { self->next_write(); });
        return true;
    }

    void on_written(std::function<void(std::uint64_t)> sink) override { written_ = std::move(sink); }

    Task<std::optional<std::string_view>> read() override {
        rbuf_.clear();
        auto [ec, n] = co_await ws_->async_read(rbuf_, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            close();
            co_return std::nullopt;
        }
        const auto data = rbuf_.cdata();
        co_return std::string_view(static_cast<const char*>(data.data()), data.size());
    }

    void close() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            queue_.clear();
        }
        // On the loop while it runs; once it has stopped no handler of it comes again and the
        // socket goes at once.
        runtime::on_io_loop(io_, [self = shared_from_this()] {
            error_code ec;
            auto& socket = beast::get_lowest_layer(*self->ws_).socket();
            socket.shutdown(tcp::socket::shutdown_both, ec);
            self->unrelease();
            socket.close(ec);
        });
    }

private:
    // Once, before the socket is closed.
    void unrelease() { runtime::keep_in_forked_child(released_fd_.exchange(-1)); }

    // I/O thread: one WebSocket write at a time; Beast slots its own control frames between them.
    void next_write() {
        if (writing_) return;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || queue_.empty()) return;
            current_ = std::move(queue_.front());
            queue_.pop_front();
        }
        writing_ = true;
        ws_->async_write(asio::buffer(current_.frame), [self = shared_from_this()](error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec) {
                self->close();
                return;
            }
            if (self->current_.token != 0 && self->written_) self->written_(self->current_.token);
            self->current_ = Out{};
            self->next_write();
        });
    }

    std::shared_ptr<asio::ssl::context> ctx_;
    std::unique_ptr<TlsWs> ws_;
    runtime::Executor io_;
    std::function<void(std::uint64_t)> written_;  // set before the first send
    std::mutex mutex_;
    bool closed_ = false;
    std::deque<Out> queue_;  // payloads here: Beast frames them
    Out current_;            // I/O thread only
    bool writing_ = false;   // I/O thread only
    beast::flat_buffer rbuf_;
    std::atomic<int> released_fd_{-1};
};

}  // namespace

Task<Result<std::shared_ptr<Transport>>> connect_tls(runtime::Executor io, const EndpointUrl& u) {
    auto results = co_await resolve(u);
    if (!results) co_return std::unexpected(results.error());
    auto ctx = client_tls_context();
    auto ws = std::make_unique<TlsWs>(io, *ctx);
    const error_code ec = co_await connect_any(beast::get_lowest_layer(*ws).socket(), *results);
    if (ec) co_return fail(Error::Kind::Connect, "cannot connect to " + u.host_header + ": " + ec.message());
    if (auto h = co_await tls_handshake(ws->next_layer(), u); !h) co_return std::unexpected(h.error());
    beast::get_lowest_layer(*ws).expires_never();
    ws->read_message_max(kMessageMax);
    ws->auto_fragment(false);
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    auto [wec] = co_await ws->async_handshake(u.host_header, u.target, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return fail(Error::Kind::Connect, "WebSocket handshake with " + u.host_header + " failed: " + wec.message());
    co_return std::shared_ptr<Transport>(std::make_shared<TlsTransport>(std::move(ctx), std::move(ws)));
}

}  // namespace quorvale::platform::cdp::detail
