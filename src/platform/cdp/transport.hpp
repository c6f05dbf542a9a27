#pragma once
// The connection's transport: one WebSocket to the DevTools endpoint, its framing, and the one
// path every frame takes out; and the plain HTTP request of endpoint discovery.
//
// Writing: every frame, ours and the control frames the protocol answers with (pong, close),
// goes through one writer, one frame at a time, in the order they were handed in. On a plain
// socket the framing is ours: a thread that finds the writer idle writes its frame itself (no
// hand-off before the command is on the wire); frames handed in meanwhile are written by whoever
// holds the writer, and what the socket does not take at once is finished on the I/O thread.
// Over TLS the frames go through Beast's WebSocket stream on the I/O thread, one write at a time.
//
// Reading happens on the I/O thread only (one reader).

#include "platform/cdp/endpoint.hpp"
#include "platform/cdp/error.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvale::platform::cdp::detail {

using runtime::Task;

class Transport {
public:
    virtual ~Transport() = default;

    // Queues one text message. `written` (when given) runs once the whole frame is on the wire,
    // on whichever thread finished it; it must be quick. False once the transport is closed.
    virtual bool send(std::string payload, std::function<void()> written = {}) = 0;
    // The next complete message, valid until the next read; nullopt once the connection has
    // ended (closed by either side, or a protocol error). I/O thread only, one at a time.
    virtual Task<std::optional<std::string_view>> read() = 0;
    // Ends the connection: pending and later reads end, later sends fail. Any thread.
    virtual void close() = 0;
};

// Connects to a ws:// or wss:// URL and does the WebSocket handshake (no Origin header). The
// transport's work runs on `io` (one thread).
Task<Result<std::shared_ptr<Transport>>> connect_transport(runtime::Executor io, const EndpointUrl& url);

// GET `target` on the endpoint's host (https for a TLS endpoint): the body of a 200 reply,
// at most 1 MiB.
Task<Result<std::string>> http_get(const EndpointUrl& url, std::string target);

// Client-to-server frame with a fresh random mask (FIN set).
std::string masked_frame(unsigned opcode, std::string_view payload);

}  // namespace quorvale::platform::cdp::detail
