#pragma once
// Handing work to a runtime's loops from outside them, against their end.

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/runtime/task.hpp"

namespace quorvale::platform::runtime {

// Guards what hands work to a runtime's loops from outside them (a post, a spawn) against their
// end: once they have gone, open() says no and the work is not handed over.
class LoopGate {
public:
    // Held while the work is handed over; empty (false) once the loops are going or gone, but
    // on the thread that lets go of them while it runs what they hold.
    std::shared_lock<std::shared_mutex> open() const {
        std::shared_lock lock(mutex_);
        if (gone_ && drainer_ != std::this_thread::get_id()) lock.unlock();
        return lock;
    }

    // The runtime's own: from now on only `drainer` passes (it waits for who is passing now).
    void close_for_all_but(std::thread::id drainer) {
        std::unique_lock lock(mutex_);
        gone_ = true;
        drainer_ = drainer;
    }
    // ... and from then on nobody.
    void close_for_all() {
        std::unique_lock lock(mutex_);
        drainer_ = {};
    }

private:
    mutable std::shared_mutex mutex_;
    bool gone_ = false;
    std::thread::id drainer_;
};

// What keeps I/O objects of a runtime's loops (a timer, a watched descriptor) beyond their use:
// asked, once the runtime's work is over, whether it could let go of them, and then told to,
// before the loops go.
struct LoopUser {
    std::function<bool()> can_let_go;
    std::function<void()> let_go;
};

// Runs `job` once on the loop of `io` (a runtime's io_executor) while that loop runs. Once the
// loop has stopped for good it runs anyway: on the I/O thread as it leaves the loop, or on the
// calling thread when that thread has left it already. Either way never beside the loop's own
// handlers, so that a socket of that loop can be closed whether or not the loop still runs.
void on_io_loop(const Executor& io, std::function<void()> job);

}  // namespace quorvale::platform::runtime
