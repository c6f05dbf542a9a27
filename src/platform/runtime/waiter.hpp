#pragma once
// A one-shot wake-up for one coroutine.

#include <memory>

#include "platform/runtime/deadline.hpp"
#include "platform/runtime/task.hpp"

namespace quorvale::platform::runtime::detail {

enum class WaitStatus { Woken, TimedOut };

// Safe to wake from any thread. Waking before the wait begins is remembered. A cancelled wait
// throws operation_aborted unless the wake came first.
class Waiter {
public:
    Waiter();
    // True when this call woke it (it had not been woken, timed out or cancelled before).
    bool wake() const;
    // At most once per waiter.
    Task<WaitStatus> wait(Deadline deadline = {}) const;
    bool operator==(const Waiter& o) const { return state_ == o.state_; }

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvale::platform::runtime::detail
