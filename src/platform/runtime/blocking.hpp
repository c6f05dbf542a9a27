#pragma once
// The task block_on runs on the calling thread (blocking.cpp), as the thread's context names it
// while its steps run there.

#include <boost/asio/cancellation_signal.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/timeout.hpp"

namespace quorvale::platform::runtime::detail {

struct CallerLoop;

struct BlockingTask {
    const Runtime::Impl* runtime = nullptr;  // whose block_on runs it
    CallerLoop* loop = nullptr;
    boost::asio::cancellation_signal* cancel = nullptr;  // the task's cancellation slot (its loop's)
    TimeoutScope* top = nullptr;                         // the innermost with_timeout scope

    // The scope whose deadline the loop must keep now: the innermost, unless already acted on.
    TimeoutScope* due() const { return top && !top->at_.is_never() && !top->fired_ ? top : nullptr; }
    // The deadline of the innermost scope passed while the task waits: its wait is cancelled,
    // as the timer of a with_timeout would have done.
    void fire(TimeoutScope* scope) {
        scope->fired_ = true;
        cancel->emit(boost::asio::cancellation_type::terminal);
    }
};

}  // namespace quorvale::platform::runtime::detail
