/*
 * Runs a thread's interrupt checks, innermost scope first, and cuts its sleeps into slices that
 * end when a check is next due. The scopes form a stack linked through outer_, with its top in the
 * thread's context, and a raised shield hides the whole stack. A check that answers true leaves
 * its scope tripped, which makes later waits give up until that scope ends.
 */
#include "platform/runtime/interrupt.hpp"

#include <thread>

namespace quorvale::platform::runtime {

namespace {
InterruptScope* active_scope() {
    const auto& context = operation_context();
    return context.shields == 0 ? context.interrupt : nullptr;
}
}  // namespace

InterruptScope::InterruptScope(Check check, void* context) noexcept
    : outer_(operation_context().interrupt), check_(check), context_(context),
      next_check_(Deadline::Clock::now() + kInterruptPoll) {
    operation_context().interrupt = this;
}

// Scopes must end in reverse order of their making, as this puts back the outer one whatever is on
// top.
InterruptScope::~InterruptScope() { operation_context().interrupt = outer_; }

InterruptShield::InterruptShield() noexcept { ++operation_context().shields; }
InterruptShield::~InterruptShield() { --operation_context().shields; }

bool interruptible() {
    for (auto* scope = active_scope(); scope; scope = scope->outer_)
        if (!scope->running_) return true;
    return false;
}

bool interrupted() {
    for (auto* scope = active_scope(); scope; scope = scope->outer_)
        if (scope->tripped_) return true;
    return false;
}

bool check_interrupt() {
    if (interrupted()) return true;
    bool stop = false;
    for (auto* scope = active_scope(); scope && !stop; scope = scope->outer_) {
        // Passing over a running scope keeps a check that waits from re-entering itself, while
        // outer checks still get their turn.
        if (scope->running_ || Deadline::Clock::now() < scope->next_check_) continue;
        scope->running_ = true;
        {
            // Outside the operation it interrupts: what the check calls (a signal handler's own
            // calls) is bound by its own time-outs, not by that operation's deadline.
            OperationContext inside = operation_context();
            inside.deadline = nullptr;
            ++inside.checks;
            ContextSwitch running(inside);
            scope->tripped_ = stop = scope->check_(scope->context_);
        }
        scope->running_ = false;
        // From the end of the check: one that itself waits (for the interpreter lock) does not
        // make the next one due at once.
        scope->next_check_ = Deadline::Clock::now() + kInterruptPoll;
    }
    return stop;
}

int running_checks() { return operation_context().checks; }

bool check_due() {
    if (interrupted()) return true;
    const auto now = Deadline::Clock::now();
    for (auto* scope = active_scope(); scope; scope = scope->outer_)
        if (!scope->running_ && now >= scope->next_check_) return true;
    return false;
}

// With `until` 200 ms away and a check due in 30 ms, the slice ends in 30 ms.
Deadline slice_end(const Deadline& until) {
    Deadline end = until;
    for (auto* scope = active_scope(); scope; scope = scope->outer_)
        if (!scope->running_) end = end.min(Deadline::at(scope->next_check_));
    return end;
}

bool pause_until(const Deadline& until) {
    if (!interruptible()) {
        if (until.is_never()) {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
        }
        std::this_thread::sleep_until(*until.time_point());
        return true;
    }
    // The check comes before the deadline test, so an interruption wins over a deadline that has
    // passed. A 120 ms pause begun with a fresh scope sleeps about 50, 50 and 20 ms.
    while (!check_interrupt()) {
        if (until.expired()) return true;
        // A scope that is not running bounds the slice, so it has a time point even when `until`
        // is never.
        std::this_thread::sleep_until(*slice_end(until).time_point());
    }
    return false;
}

}  // namespace quorvale::platform::runtime
