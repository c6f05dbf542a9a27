#pragma once
// The calling thread's own loop for block_on, and what a layer above keeps on it or hooks into
// the task that runs there. The task's handlers run on the caller, so starting the task and
// resuming it after a reply cost no hand-off to a worker and back; only the I/O itself stays on
// the runtime. A loop left clean by one call serves the thread's next.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>

namespace quorvale::platform::runtime::detail {

struct BlockingTask;

// What a layer above keeps on a blocking call's thread from one call to the next, bound to the
// loop the calls run on (a socket watched there, say): it goes before that loop does, and is
// told each time the loop is about to sleep again within a call, so that it can let go of what
// would wake the thread for nothing while it waits for something else. Between calls the loop
// lies idle, and another thread may then take from the keeper what it holds (taken and
// returned say when a call begins and ends on it; a keeper made within a call starts taken).
class LoopKeeper {
public:
    virtual ~LoopKeeper() = default;
    virtual void before_sleep() = 0;
    // Whether before_sleep would let go of something now. When it would, the loop first runs
    // what is ready: the sleep may not come, and what was let go of would be taken again.
    virtual bool holds_for_sleep() const { return true; }
    virtual void taken() {}
    virtual void returned() {}
};

// The keeper of the loop the current blocking task runs on (empty at first); null on a thread
// that runs no blocking task.
std::unique_ptr<LoopKeeper>* loop_keeper();

// What a step of the current blocking task holds that other threads may wait for (a
// connection's reader role). Between two steps the task's thread may pause the task to run code
// of its own: the interrupt check, which may run the caller's code, and that code may make
// blocking calls of its own on the same thread. Before that the hook is told to let go of what
// others would wait for, and after it that the task goes on. Made and ended on the task's
// thread, inside the task.
class PauseHook {
public:
    PauseHook(const PauseHook&) = delete;
    PauseHook& operator=(const PauseHook&) = delete;
    virtual void pause() = 0;
    virtual void resume() = 0;

protected:
    PauseHook() noexcept;
    ~PauseHook();

private:
    friend void pause_hooks(BlockingTask*, bool);
    BlockingTask* task_;
    PauseHook* prev_ = nullptr;
    PauseHook* next_;
};

// Tells the hooks of `task` on this thread that it pauses (true) or goes on (false).
void pause_hooks(BlockingTask* task, bool pause);

// The loop with what a layer above keeps on it (destroyed first: it may hold I/O objects of
// the loop).
struct CallerLoop {
    boost::asio::io_context context{1};
    // The slot of the task that runs on the loop, kept from one task to the next: each task's
    // cancellation handler then takes the memory of the one before instead of the heap's.
    boost::asio::cancellation_signal cancel;
    std::unique_ptr<LoopKeeper> keeper;
};

// The calling thread's spare loop, or a new one, for a call.
std::unique_ptr<CallerLoop> take_caller_loop();
// A loop that a call left clean (restarted, nothing outstanding): it serves the thread's next.
void keep_caller_loop(std::unique_ptr<CallerLoop> loop);
// In a forked child, on the forking thread: its copy of the thread's spare loop shares its
// descriptors with the parent's; it is left as it is. Async-signal-safe.
void forget_caller_loop_in_child();

}  // namespace quorvale::platform::runtime::detail
