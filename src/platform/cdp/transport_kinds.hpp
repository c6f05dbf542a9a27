#pragma once
// The two transports behind connect_transport (plain_transport.cpp: our own framing on a plain
// socket; tls_transport.cpp: Beast's WebSocket over TLS), and what their writers share.

#include "platform/cdp/endpoint.hpp"
#include "platform/cdp/error.hpp"
#include "platform/cdp/transport.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvale::platform::cdp::detail {

// The largest message either transport takes.
inline constexpr std::uint64_t kMessageMax = std::uint64_t(1) << 30;

// A frame (a payload, over TLS) on its way out.
struct Out {
    std::string frame;
    std::size_t offset = 0;
    std::uint64_t token = 0;  // for the written sink; 0: none
    bool pong = false;
};


Task<Result<std::shared_ptr<Transport>>> connect_plain(runtime::Executor io, const EndpointUrl& u);
Task<Result<std::shared_ptr<Transport>>> connect_tls(runtime::Executor io, const EndpointUrl& u);

}  // namespace quorvale::platform::cdp::detail
