#pragma once
// Interrupting a blocked thread. A caller that wants the waits of its thread to end early (the
// Python module, so that Ctrl-C ends a call) installs a check for the thread; every blocking
// wait of that thread (block_on, pause_until, wait_on) runs it at least every kInterruptPoll
// and gives up once it answers true, as after a time-out. From then on the thread counts as
// interrupted until the scope ends: waits begun later give up at once. A check runs outside the
// operation it interrupts: the thread's operation deadline is not its (context.hpp), and
// block_on pauses its task around it (caller_loop.hpp), so a check may make blocking calls of
// its own.
//
// Scopes nest: the thread is interrupted once any of its checks said stop. A thread without a
// check waits exactly as before: no extra wake-ups, one thread-local read.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/runtime/context.hpp"
#include "platform/runtime/deadline.hpp"

namespace quorvale::platform::runtime {

// The longest an interruptible wait sleeps between two runs of the check.
inline constexpr std::chrono::milliseconds kInterruptPoll{50};

class InterruptScope {
public:
    // `check` runs on this thread only, never under a lock of the waits; true means stop.
    using Check = bool (*)(void* context);
    InterruptScope(Check check, void* context) noexcept;
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    // Whether this scope's check said stop while it lived.
    bool tripped() const { return tripped_; }

private:
    friend bool interruptible();
    friend bool interrupted();
    friend bool check_interrupt();
    friend bool check_due();
    friend Deadline slice_end(const Deadline& until);
    InterruptScope* outer_;
    Check check_;
    void* context_;
    Deadline::Clock::time_point next_check_;
    bool tripped_ = false;
    bool running_ = false;  // its check runs now
};

// A stretch that runs to its end whatever the check says (the release of a key or button that
// was pressed, the clean-up of what a failed operation made): inside it the thread's waits are
// plain ones and interrupted() is false. Shields nest.
class InterruptShield {
public:
    InterruptShield() noexcept;
    ~InterruptShield();
    InterruptShield(const InterruptShield&) = delete;
    InterruptShield& operator=(const InterruptShield&) = delete;
};

// True when this thread has a check that is not running now and no shield is up.
bool interruptible();
// True once one of the thread's checks said stop (never under a shield).
bool interrupted();
// Runs the checks that are due (each at most every kInterruptPoll): true when interrupted.
// While a check runs, the waits it makes itself (a signal handler's own calls) leave that scope
// alone.
bool check_interrupt();
// Whether check_interrupt() would run a check now, or the thread is interrupted already.
bool check_due();
// How many checks of this thread run now (each inside the one before).
int running_checks();
// When a wait until `until` next has to run the check: `until` itself on a thread that is
// not interruptible.
Deadline slice_end(const Deadline& until);

// Sleeps until the deadline; false, at once or on the way, when interrupted.
bool pause_until(const Deadline& until);
template <class Rep, class Period>
bool pause_for(std::chrono::duration<Rep, Period> d) {
    return pause_until(Deadline::after(d));
}

enum class WaitEnd { Ready, TimedOut, Interrupted };

// Waits on `cv` (with `lock` held) until `ready()` holds, the deadline passes or the thread is
// interrupted; `lock` is held again on return. The check runs with the lock let go, since it
// may take locks of its own.
template <class Ready>
WaitEnd wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const Deadline& until,
                Ready&& ready) {
    for (;;) {
        if (ready()) return WaitEnd::Ready;
        if (until.expired()) return WaitEnd::TimedOut;
        if (!interruptible()) {
            if (until.is_never()) cv.wait(lock);
            else cv.wait_until(lock, *until.time_point());
            continue;
        }
        if (interrupted()) return WaitEnd::Interrupted;
        cv.wait_until(lock, *slice_end(until).time_point());
        if (ready()) return WaitEnd::Ready;
        lock.unlock();
        const bool stop = check_interrupt();
        lock.lock();
        if (stop) return WaitEnd::Interrupted;
    }
}

}  // namespace quorvale::platform::runtime
