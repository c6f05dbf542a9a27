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
// Reading: over TLS on the I/O thread only. A plain socket is read by whoever holds the
// connection's reader role, one at a time (DirectReader): the I/O thread or a caller.

#include "platform/cdp/endpoint.hpp"
#include "platform/cdp/error.hpp"
#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvale::platform::cdp::detail {

using runtime::Task;

class DirectReader;

// A connected socket's descriptor, closed when the last holder lets go of it: the transport, and
// every loop that keeps the socket registered with its poller past a read. So the number is not
// reused while a loop on another thread still has it registered, and that loop takes it out of
// its poller without racing the close. Released in a forked child while it is held.
//
// A loop that keeps it from one call to the next on a thread that may not call again registers
// as a Hold: once the connection has ended, a hold whose loop lies idle is let go of by the
// transport, and one whose loop is in a call lets go when that call ends (it asks ended()).
class SocketHandle {
public:
    class Hold {
    public:
        // Under the handle's lock: the hold's own share of the handle when its loop lies idle
        // (it is out of that loop's poller by then), else none.
        virtual std::shared_ptr<const SocketHandle> take_if_idle() = 0;

    protected:
        ~Hold() = default;
    };

    explicit SocketHandle(int fd);
    ~SocketHandle();
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    int fd() const { return fd_; }

    void add_hold(Hold* hold) const;
    void remove_hold(Hold* hold) const;
    bool ended() const { return ended_.load(); }
    // The connection is over: idle holds let go now, the others when their call ends.
    void end() const;

private:
    const int fd_;
    mutable std::mutex mutex_;
    mutable std::vector<Hold*> holds_;
    mutable std::atomic<bool> ended_{false};
};

class Transport {
public:
    virtual ~Transport() = default;

    // Queues one text message. A non-zero `token` is handed to the written sink once the whole
    // frame is on the wire, on whichever thread finished it. False once the transport is closed.
    virtual bool send(std::string_view payload, std::uint64_t token = 0) = 0;
    // Where the tokens of written frames go; set once, before the first send. It must be quick.
    virtual void on_written(std::function<void(std::uint64_t)> sink) = 0;
    // The next complete message, valid until the next read; nullopt once the connection has
    // ended (closed by either side, or a protocol error). I/O thread only, one at a time.
    virtual Task<std::optional<std::string_view>> read() = 0;
    // Ends the connection: pending and later reads end, later sends fail. Any thread.
    virtual void close() = 0;
    // Reading in turns, by the I/O thread or by a caller; null when only the I/O thread reads.
    virtual DirectReader* direct() { return nullptr; }
    // Once closed, with its loops stopped for good and no caller left: lets go of its
    // descriptors and of what it has of the I/O thread's loop now. False when it cannot (its
    // I/O belongs to that loop); it then keeps them until it goes.
    virtual bool let_go_of_loop() { return false; }
};

// A socket read by whoever holds the reader role: everything but nudge, descriptor and the
// loop's wait is for that holder only, one at a time, with a hand-over between holders that
// orders their memory (a lock).
class DirectReader {
public:
    enum class Fill { Data, Empty, Ended };

    virtual ~DirectReader() = default;
    // The next complete message in the buffer, valid until the next call of buffered, fill or
    // Transport::read; none when the buffer holds no more (or the connection ended).
    virtual std::optional<std::string_view> buffered() = 0;
    // What the socket has now, without waiting.
    virtual Fill fill() = 0;
    virtual bool ended() const = 0;
    // Bytes read and not handed out yet (a message, or part of one).
    virtual bool has_buffered() const = 0;
    // The socket, for a caller's loop to watch (never to read from or close): held for as long
    // as the loop has it registered.
    virtual std::shared_ptr<const SocketHandle> socket() const = 0;
    // Whether the I/O thread's wait watches the socket: not while a caller reads.
    virtual void loop_watches(bool on) = 0;
    // Wakes the I/O thread's wait. Any thread.
    virtual void nudge() = 0;
    // I/O thread: until the socket (when watched) has data or a nudge came; false once closed.
    virtual Task<bool> loop_wait() = 0;

    // Told apart from every other reader of the process, also from one made later at the same
    // address or on the same descriptor.
    const std::uint64_t serial = next_serial();

private:
    static std::uint64_t next_serial();
};

// Connects to a ws:// or wss:// URL and does the WebSocket handshake (no Origin header). The
// transport's work runs on `io` (one thread).
Task<Result<std::shared_ptr<Transport>>> connect_transport(runtime::Executor io, const EndpointUrl& url);

// GET `target` on the endpoint's host (https for a TLS endpoint): the body of a 200 reply,
// at most 1 MiB.
Task<Result<std::string>> http_get(const EndpointUrl& url, std::string target);

// Appends a client-to-server frame (FIN set) masked with `key`.
void append_masked_frame(std::string& out, unsigned opcode, std::string_view payload, std::uint32_t key);

// Mask keys for one connection's frames: a fast generator seeded once from the system's random
// source, and again in a forked child (runtime::fork_generation), so that no two processes
// repeat a sequence. Any thread.
class MaskKeys {
public:
    MaskKeys();
    std::uint32_t next();

private:
    void reseed(std::uint64_t epoch);
    std::atomic<std::uint64_t> seed_{0};
    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<std::uint64_t> count_{0};
};

}  // namespace quorvale::platform::cdp::detail
