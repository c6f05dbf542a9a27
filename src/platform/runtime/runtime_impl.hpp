#pragma once
// What a runtime is inside (runtime.cpp), and what its blocking calls (blocking.cpp) share with
// it.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/loop_gate.hpp"
#include "platform/runtime/runtime.hpp"

namespace quorvale::platform::runtime {

// The loops, in a block of their own: a runtime whose work is over lets go of them (and of the
// descriptors they hold) before its last handle goes.
struct Loops {
    explicit Loops(unsigned n);
    boost::asio::io_context ioc;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    // The I/O thread's own loop. One thread runs it, so a completion runs on the thread that
    // saw it, without first waking another worker.
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> io_work;
};

struct Runtime::Impl {
    explicit Impl(unsigned n);
    // The workers are joined by now. A task handle may outlive the loop, so it must not keep
    // anything of the loop: its strand and the cancellation handler in its signal (which
    // holds the strand too) go while the loop still exists.
    ~Impl() { detach_tasks(); }

    void detach_tasks();
    // Once only: after the first, the loops are another thread's to let go of (see
    // let_go_of_loops), and nothing restarts them.
    void stop();
    // Whether the calling thread counts as one of this runtime's own: one of its workers, or a
    // thread whose current step is one of its blocking tasks.
    bool runs_here() const;
    // No worker runs and no blocking call: the loops go, if nothing holds them.
    void let_go_of_loops();

    const pid_t owner;
    const std::uint32_t generation;
    // None once let go of: read by others only through the gate (see let_go_of_loops).
    std::unique_ptr<Loops> loops;
    unsigned workers;
    std::vector<std::thread> threads;  // the workers, then the I/O thread
    std::atomic<bool> stopping{false};
    std::mutex stop_mutex;
    std::string stop_reason;  // under stop_mutex
    std::mutex join_mutex;    // one joiner at a time
    std::mutex tasks_mutex;
    std::vector<std::weak_ptr<TaskHandle::State>> tasks;

    // Blocking calls under way, and whether the loops go once the last of them ends.
    std::mutex blocking_mutex;
    unsigned blocking = 0;
    bool let_go_wanted = false;
    // Taken shared by whoever hands work to the loops from outside, whole when they go.
    std::shared_ptr<LoopGate> gate = std::make_shared<LoopGate>();
    std::mutex users_mutex;
    std::vector<LoopUser> users;
    std::mutex let_go_mutex;
};

// On the I/O thread, once it has left its loop for good: runs what on_io_loop left there.
void end_io_loop(boost::asio::io_context& io);

}  // namespace quorvale::platform::runtime
