#pragma once
// Reaching a DevTools endpoint: the name look-up, the TCP connection, TLS, and what the
// handshakes draw on (random bytes, base64).

#include "platform/cdp/endpoint.hpp"
#include "platform/cdp/error.hpp"
#include "platform/runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace quorvale::platform::cdp::detail {

using runtime::Task;
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// From the system's random source; a clock-derived fill should that fail.
void random_bytes(unsigned char* out, std::size_t n);
std::string base64(const unsigned char* data, std::size_t n);

Task<Result<boost::asio::ip::tcp::resolver::results_type>> resolve(const EndpointUrl& u);

// Connects `socket` to the first endpoint that takes it. The socket is opened close-on-exec (asio
// opens it inheritable): a program this process starts must not hold the browser's connection.
Task<boost::system::error_code> connect_any(boost::asio::ip::tcp::socket& socket,
                                            const boost::asio::ip::tcp::resolver::results_type& endpoints);

// A client context that verifies the peer against the system's roots.
std::shared_ptr<boost::asio::ssl::context> client_tls_context();
// The TLS handshake, with the endpoint's host as server name and the name the certificate must hold.
Task<Result<void>> tls_handshake(TlsStream& s, const EndpointUrl& u);

}  // namespace quorvale::platform::cdp::detail
