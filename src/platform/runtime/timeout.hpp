#pragma once
// What with_timeout needs beside its template. On the thread of a blocking task (blocking.hpp)
// block_on keeps the deadlines itself, as the limit of its own wait, instead of a timer per
// scope: that thread runs nothing else meanwhile, so the task's scopes nest strictly. Elsewhere
// a timer races the operation.

#include <exception>

#include "platform/runtime/context.hpp"
#include "platform/runtime/deadline.hpp"
#include "platform/runtime/task.hpp"

namespace quorvale::platform::runtime::detail {

// One with_timeout scope of a blocking task, innermost on top while it lives.
class TimeoutScope {
public:
    TimeoutScope(BlockingTask* task, const Deadline& deadline);
    ~TimeoutScope();
    TimeoutScope(const TimeoutScope&) = delete;
    TimeoutScope& operator=(const TimeoutScope&) = delete;
    // The deadline of this scope or of one around it has passed.
    bool passed() const { return at_.expired(); }
    const Deadline& deadline() const { return at_; }

private:
    friend struct BlockingTask;
    BlockingTask* task_;
    TimeoutScope* outer_;
    Deadline at_;         // this scope's or an outer one's, whichever comes first
    bool fired_ = false;  // block_on has cancelled the task's wait for it
};

// What ended an operation awaited in `scope` on a blocking task's thread, when it threw: the
// scope's own deadline cancelling it returns; anything else goes on (an interrupted thread's
// task unwinds to its end). Then, before its next await, the task resets its cancellation
// state: its further awaits would fail at once.
void rethrow_unless_timed_out(const TimeoutScope& scope, const std::exception_ptr& error);

// Runs `op` until it finishes or `deadline` passes; in the latter case `op` is cancelled and
// awaited. True when `op` finished before the deadline.
Task<bool> race_deadline(Task<void> op, Deadline deadline);

}  // namespace quorvale::platform::runtime::detail
