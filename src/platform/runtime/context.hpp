#pragma once
// What the operation that runs on a thread runs under, in one value of the thread's own: the
// deadline a layer above gives the whole operation, the interrupt checks and the shields over
// them, and the blocking task whose steps run here. A scope changes its own part while it lives,
// innermost on top. Code that runs outside the operation it finds itself in (an interrupt check,
// which may run the caller's code; a blocking task paused for one) sets the whole value for that
// long and puts the one before back whole after, so that nothing has to be hidden by hand.

#include "platform/runtime/deadline.hpp"

namespace quorvale::platform::runtime {

class InterruptScope;
namespace detail {
struct BlockingTask;
}

// The one deadline of an operation, kept by a layer above together with what passing it means
// there; the runtime only carries it.
class OperationDeadline {
public:
    OperationDeadline(const OperationDeadline&) = delete;
    OperationDeadline& operator=(const OperationDeadline&) = delete;
    const Deadline& bound() const { return bound_; }

protected:
    OperationDeadline() = default;
    ~OperationDeadline() = default;
    Deadline bound_;
};

struct OperationContext {
    OperationDeadline* deadline = nullptr;  // the innermost, or none
    InterruptScope* interrupt = nullptr;    // the innermost check, or none
    int shields = 0;                        // up now: no check applies
    int checks = 0;                         // checks running now, each inside the one before
    detail::BlockingTask* task = nullptr;   // the blocking task whose steps run here, or none
};

// The calling thread's.
OperationContext& operation_context();

// Sets the calling thread's context while it lives.
class ContextSwitch {
public:
    explicit ContextSwitch(const OperationContext& next) : saved_(operation_context()) { operation_context() = next; }
    ~ContextSwitch() { operation_context() = saved_; }
    ContextSwitch(const ContextSwitch&) = delete;
    ContextSwitch& operator=(const ContextSwitch&) = delete;

private:
    OperationContext saved_;
};

namespace detail {
inline BlockingTask* current_blocking_task() { return operation_context().task; }
}  // namespace detail

}  // namespace quorvale::platform::runtime
