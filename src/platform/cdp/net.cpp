/*
 * Builds the network side of a DevTools connection on coroutines: look-up, connect, TLS and one
 * small HTTP GET, plus random bytes and base64. In http_get they run in a fixed order: resolve
 * gives the endpoints, connect_any opens the stream's lowest-layer socket to one of them,
 * tls_handshake follows for a TLS endpoint, and get_on makes the exchange. Network failures come
 * back as values, an Error or an error code, and a failing step ends the request. Nothing is
 * shared between calls: each GET has its own stream and, for TLS, its own context.
 */
#include "platform/cdp/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quorvale::platform::cdp::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

void random_bytes(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
    auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(t >> ((i % 8) * 8));
}

std::string base64(const unsigned char* data, std::size_t n) {
    // Four characters for each started group of three bytes: 16 bytes give 4 * (18 / 3) = 24.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator, and
    // returns the length without it.
    std::string out(4 * ((n + 2) / 3), '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

Task<Result<tcp::resolver::results_type>> resolve(const EndpointUrl& u) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    // An address as such needs no look-up: asked here it takes no time, where an asynchronous
    // resolve starts a thread of the loop's that stays until the loop goes.
    error_code numeric;
    auto known = resolver.resolve(u.host, u.port, tcp::resolver::numeric_host | tcp::resolver::numeric_service, numeric);
    if (!numeric) co_return known;
    auto [ec, results] = co_await resolver.async_resolve(u.host, u.port, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::Kind::Connect, "cannot resolve " + u.host + ": " + ec.message());
    co_return results;
}

std::shared_ptr<asio::ssl::context> client_tls_context() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();
    // With verify_peer a client handshake fails when the server's certificate does not check out
    // against the roots loaded above.
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

Task<Result<void>> tls_handshake(TlsStream& s, const EndpointUrl& u) {
    // The server name travels in the first handshake message, so it has to be set before the
    // handshake starts.
    if (!SSL_set_tlsext_host_name(s.native_handle(), u.host.c_str()))
        co_return fail(Error::Kind::Connect, "TLS: cannot set server name");
    // Checking the chain alone would accept a valid certificate issued for another host; this also
    // ties it to u.host.
    s.set_verify_callback(asio::ssl::host_name_verification(u.host));
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error::Kind::Connect, "TLS handshake with " + u.host_header + " failed: " + ec.message());
    co_return Result<void>{};
}

Task<error_code> connect_any(tcp::socket& socket, const tcp::resolver::results_type& endpoints) {
    // What the caller gets when the endpoint list is empty.
    error_code last = asio::error::not_found;
    for (const auto& entry : endpoints) {
        const tcp::endpoint ep = entry.endpoint();
        error_code ignored;
        // An attempt that failed leaves the socket open, and assign refuses an open socket, so it
        // is closed before each new one.
        socket.close(ignored);
        const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, ep.protocol().protocol());
        if (fd < 0) {
            last = error_code(errno, asio::error::get_system_category());
            continue;
        }
        socket.assign(ep.protocol(), fd, last);
        // The socket owns the descriptor only once assign succeeds; until then it has to be closed
        // by hand. Success also clears `last`.
        if (last) {
            ::close(fd);
            continue;
        }
        auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        last = ec;
        if (!ec) break;
    }
    // After a failure on the last endpoint the socket is closed, so an error never comes with an
    // open socket.
    if (last) {
        error_code ignored;
        socket.close(ignored);
    }
    co_return last;
}

namespace {

template <class Stream>
Task<Result<std::string>> get_on(Stream& s, const EndpointUrl& u, const std::string& target) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, u.host_header);
    req.set(http::field::accept, "application/json");
    auto [wec, wn] = co_await http::async_write(s, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return fail(Error::Kind::Connect, "GET " + target + " failed: " + wec.message());
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // At most 1,048,576 bytes of body; a longer reply makes the read fail.
    parser.body_limit(1 << 20);
    auto [rec, rn] = co_await http::async_read(s, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail(Error::Kind::Connect, "GET " + target + " failed: " + rec.message());
    auto& res = parser.get();
    // Only 200 counts as an answer: a redirect is not followed but reported as an error.
    if (res.result() != http::status::ok)
        co_return fail(Error::Kind::Connect, "GET " + target + " answered HTTP " + std::to_string(res.result_int()));
    co_return std::move(res.body());
}

}  // namespace

// `u` is held by reference across every suspension, so the caller keeps it alive until the task
// ends; `target` is owned by the coroutine.
Task<Result<std::string>> http_get(const EndpointUrl& u, std::string target) {
    auto results = co_await resolve(u);
    if (!results) co_return std::unexpected(results.error());
    auto ex = co_await asio::this_coro::executor;
    if (u.tls) {
        auto ctx = client_tls_context();
        asio::ssl::stream<beast::tcp_stream> s(ex, *ctx);
        const error_code ec = co_await connect_any(beast::get_lowest_layer(s).socket(), *results);
        if (ec) co_return fail(Error::Kind::Connect, "cannot connect to " + u.host_header + ": " + ec.message());
        if (auto h = co_await tls_handshake(s, u); !h) co_return std::unexpected(h.error());
        // Awaited here rather than handed on, since get_on refers to the stream and target in this
        // frame.
        co_return co_await get_on(s, u, target);
    }
    beast::tcp_stream s(ex);
    const error_code ec = co_await connect_any(s.socket(), *results);
    if (ec) co_return fail(Error::Kind::Connect, "cannot connect to " + u.host_header + ": " + ec.message());
    co_return co_await get_on(s, u, target);
}

}  // namespace quorvale::platform::cdp::detail
