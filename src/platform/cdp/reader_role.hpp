#pragma once
// The reader role of a plain socket: the receive loop reads while no caller waits; a caller
// blocked on a command takes the role when the loop is not in the middle of its messages and
// nobody else holds it, reads until its own reply is handled and hands the role on, to the next
// caller that waits for it or back to the loop. Whoever holds it handles every message in
// arrival order, as the receive loop does.

#include "platform/cdp/connection.hpp"
#include "platform/cdp/dispatcher.hpp"
#include "platform/cdp/transport.hpp"
#include "platform/runtime/allocator.hpp"
#include "platform/runtime/caller_loop.hpp"
#include "platform/runtime/runtime.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvale::platform::cdp::detail {

struct Role {
    std::mutex mutex;
    Call* caller = nullptr;   // the caller that holds the role; none: the loop's
    bool loop_busy = false;   // the loop is handling messages
    std::deque<std::shared_ptr<Call>> waiting;  // callers that would take the role, in order
    std::atomic<bool> wanted{false};            // waiting is not empty
    std::deque<Error> loop_errors;              // met by a caller: the loop reports them
};

// How a caller's turn at the role ends (await_reply): it holds the role on its thread and
// reads and handles messages until the call is settled, its own reply or otherwise
// (Settled), until it has to wait for it otherwise (Behind: a loop error for the loop to
// report, no watch of the socket here, or an end that another thread's close has not settled
// the entry for yet), or until its task paused and the role went on (Revoked). A cancelled
// wait (its deadline, an interrupt) leaves as a cancellation.
enum class Read { Settled, Behind, Revoked };

// A caller's turn at the role: taken, or waited for; given on when it ends, however it ends.
// While its thread pauses the caller's task (to run signal handlers, which may call in
// again), the role goes on to others and the caller leaves the queue for it.
struct Turn final : runtime::detail::PauseHook {
    Connection::Impl* self;
    const std::shared_ptr<Call>& call;
    boost::asio::posix::stream_descriptor* watch = nullptr;  // while the caller reads
    bool revoked = false;  // the role was taken from it while it read
    bool requeue = false;  // left the queue for the pause
    Turn(Connection::Impl* s, const std::shared_ptr<Call>& c) : self(s), call(c) {}
    ~Turn();
    void pause() override;
    void resume() override;
};

// What tells a caller reading on its own loop that its entry was settled elsewhere: its
// thread's watch of the socket is cancelled.
struct Seat final : SettleHook {
    runtime::Executor ex;
    boost::asio::posix::stream_descriptor* watch = nullptr;
    std::uint64_t turn = 0;
    void settled() override;
    static Seat& seat();
};

// The socket as a caller's loop watches it, kept there from one command to the next while
// that thread reads the same socket, so that a command does not register it with the
// loop's poller and take it out again. Let go when the loop is about to sleep for anything
// else (behind another reader, for an event), so that the socket's traffic does not wake
// the thread meanwhile, and before the loop goes.
//
// Between calls the thread may never call again: once the connection ends, the transport
// takes the socket from a loop that lies idle, and a loop in a call lets go as the call ends.
// Its own thread touches the watch only while the loop is in a call (busy), the transport
// only while it is not.
struct Parked final : runtime::detail::LoopKeeper, SocketHandle::Hold {
    explicit Parked(runtime::Executor ex) : watch(std::move(ex)) {}
    ~Parked() override;
    void before_sleep() override {
        if (!reading) let_go();
    }
    bool holds_for_sleep() const override { return !reading && (watch.is_open() || socket); }
    void taken() override;
    void returned() override;
    std::shared_ptr<const SocketHandle> take_if_idle() override;
    // Out of the poller first, then the socket let go: it may be the last hold, which
    // closes it.
    void let_go();
    void release_watch();
    // Watching `direct`'s socket; false when this loop cannot.
    bool watches(const DirectReader& direct, boost::system::error_code& ec);

    // The watch the loop of the calling thread's blocking task keeps; null when none can be
    // kept here.
    static Parked* of_this_thread(const runtime::Executor& ex);

    boost::asio::posix::stream_descriptor watch;
    // Held while the watch has it: the connection may go, on another thread, meanwhile.
    std::shared_ptr<const SocketHandle> socket;
    std::uint64_t reader = 0;  // whose socket
    bool reading = false;
    std::mutex mutex;
    bool busy = true;  // a call runs on the loop (made within one)
};

// A caller's seat at the socket for one turn: on its thread's seat, with its entry told.
struct Seated {
    Seat& seat;
    Call& call;
    Parked* parked;
    std::optional<boost::asio::posix::stream_descriptor>& own;
    std::uint64_t turn = 0;
    Seated(Seat& s, Call& c, runtime::Executor ex, boost::asio::posix::stream_descriptor& w, Parked* p,
           std::optional<boost::asio::posix::stream_descriptor>& o);
    ~Seated();
};

// The turn's watch while the caller reads.
struct Watching {
    Turn& turn;
    Watching(Turn& t, boost::asio::posix::stream_descriptor& w) : turn(t) {
        turn.watch = &w;
        turn.revoked = false;
    }
    ~Watching() { turn.watch = nullptr; }
};

// Wakes the caller of `call`, for a settled entry or the role handed over.
void wake(Call& call);
// A fresh waiter for a caller that waits again (its first may have been woken by the role's
// hand-over); the one that is there when it has been settled already.
runtime::detail::Waiter rearm(Call& call);

}  // namespace quorvale::platform::cdp::detail
