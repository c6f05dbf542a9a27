#pragma once
// The shared record of an event tracker: one state behind one mutex, one condition variable.
// A background task applies events in short critical sections and notifies every waiter;
// callers on their own threads query, command and wait. No lock is held across an await.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/interrupt.hpp"
#include "platform/runtime/runtime.hpp"

namespace quorvale::tracker {

using Clock = platform::runtime::Deadline::Clock;
// An absent deadline waits without limit.
using WaitDeadline = std::optional<Clock::time_point>;

// now + ms, saturating: a time-out that the clock cannot represent means no deadline.
inline WaitDeadline deadline_after_ms(std::uint64_t ms) { return platform::runtime::Deadline::after_ms(ms).time_point(); }

template <class State>
class Shared {
public:
    Shared() = default;
    explicit Shared(State initial) : state_(std::move(initial)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // Reads under the lock; f(const State&) copies out what it needs.
    template <class F>
    decltype(auto) read(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(static_cast<const State&>(state_));
    }

    // Changes under the lock, then wakes every waiter (each re-checks its own condition).
    template <class F>
    decltype(auto) update(F&& f) {
        struct Notify {
            std::condition_variable& cv;
            ~Notify() { cv.notify_all(); }
        } notify{condvar_};
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(state_);
    }

    // Blocks until step(State&) yields a value or the deadline passes (nullopt then; also when
    // the thread is interrupted). The step runs under the lock after every wake; it never sleeps
    // itself.
    template <class Step>
    auto wait(const WaitDeadline& deadline, Step&& step) -> decltype(step(std::declval<State&>())) {
        namespace rt = platform::runtime;
        std::unique_lock lock(mutex_);
        struct Count {
            std::size_t& n;
            explicit Count(std::size_t& c) : n(c) { ++n; }
            ~Count() { --n; }
        } count{waiting_};
        decltype(step(std::declval<State&>())) out{};
        rt::wait_on(condvar_, lock, deadline ? rt::Deadline::at(*deadline) : rt::Deadline::never(), [&] {
            out = step(state_);
            return static_cast<bool>(out);
        });
        return out;
    }

    void notify_all() { condvar_.notify_all(); }

    // How many callers are inside wait(): lets a test act only once a waiter has blocked.
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable condvar_;
    State state_;
    std::size_t waiting_ = 0;
};

// The last-error rule: a task's failure is stored as text, replacing any earlier one.
template <class State>
void set_last_error(Shared<State>& shared, std::optional<std::string> text) {
    shared.update([&](State& s) { s.last_error = std::move(text); });
}

}  // namespace quorvale::tracker
