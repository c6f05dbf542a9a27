#pragma once
// The asynchronous runtime: a pool of worker threads around one event loop, coroutine tasks
// with terminal cancellation, deadlines, time-outs, a FIFO async lock and event queues.
//
// Coroutines are Task<T> (task.hpp). Cancellation reaches a coroutine as an operation_aborted
// exception at its next await; every other failure in this layer is a value. The entry points
// (Runtime::spawn, Runtime::block_on, with_timeout) catch what escapes.

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/runtime/deadline.hpp"
#include "platform/runtime/slot.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/runtime/waiter.hpp"

namespace quorvale::platform::runtime {

struct RuntimeError {
    enum class Code {
        Create,    // worker threads could not be started
        OnWorker,  // block_on called from one of the runtime's own workers
        Stopped,   // the runtime is shutting down
        Cancelled, // the task was cancelled before it finished
        Failed,    // the task ended with an unexpected exception
        Interrupted,  // the thread's interrupt check said stop (platform/runtime/interrupt.hpp)
        Foreign,      // used in a process forked from the one that made it
    };
    Code code;
    std::string message;
};

class LoopGate;
struct LoopUser;

// Handle of a spawned task. Dropping it detaches the task; abort() requests terminal
// cancellation (the task stops at its next await) and does not wait.
class TaskHandle {
public:
    TaskHandle() = default;
    void abort() const;
    bool finished() const;
    explicit operator bool() const { return state_ != nullptr; }

    struct State;

private:
    friend class Runtime;
    explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// One event loop and its worker threads. Always held through std::shared_ptr; destroying the
// last reference stops the loop and joins the workers (from a worker: on a detached reaper).
//
// A runtime belongs to the process that made it. A forked child inherits its memory but none of
// its threads, and shares its descriptors with the parent: there it runs nothing (block_on
// refuses with Foreign) and its destruction touches nothing (it is left as it is).
class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    // threads == 0: std::thread::hardware_concurrency() (at least 1).
    static std::expected<std::shared_ptr<Runtime>, RuntimeError> create(unsigned threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The loop's plain executor.
    Executor executor() const;
    // A new strand on the loop: handlers on it never run concurrently.
    Executor make_strand() const;
    // The I/O thread's loop, for sockets: one thread runs it, so its handlers never run
    // concurrently and a completion runs without a hand-off. Nothing here may block.
    Executor io_executor() const;
    // Worker threads (the I/O thread not counted).
    unsigned thread_count() const;
    // True on one of this runtime's own worker threads.
    bool on_worker() const;
    // In another process (a forked child): why it cannot be used there, naming its owner.
    std::optional<std::string> foreign_use() const;

    // Spawned tasks that have not finished yet (for tests and diagnostics).
    std::size_t running_tasks() const;

    // Stops the loop now and joins the workers, for a runtime that has nothing left to serve (its
    // browser has gone) while handles of it live on: from then on block_on refuses (Stopped,
    // with `why` as its text) and spawned tasks never run. Not from one of its own workers, nor
    // in a forked child: there it does nothing.
    //
    // Then, once no block_on runs any more, the loops themselves go with their descriptors: what
    // they still hold runs on the calling thread (a task whose events have ended ends; nothing
    // is cancelled); when no work remains, no task is left and every loop user can let go, it
    // does, and the loops go. Otherwise they stay until the runtime does. Either way work is
    // handed to them no more: spawn() starts nothing, and executor(), make_strand() and
    // io_executor() give an empty executor.
    void shutdown(std::string why);

    // Work handed to the loops from outside passes through this gate.
    const std::shared_ptr<LoopGate>& loop_gate() const;
    // `user` is asked and told before the loops go (see shutdown).
    void add_loop_user(LoopUser user);

    // Starts the task on its own strand. Never blocks and never fails; on a stopped runtime
    // the task simply never runs.
    TaskHandle spawn(Task<void> task);

    // Runs the task to completion from a thread outside the runtime; the task's own handlers
    // run on the calling thread, its I/O on the workers. Work the task leaves on its own
    // executor is dropped when it returns (spawn what must outlive it). From a worker of this
    // runtime, or from inside another block_on of it, it refuses (OnWorker) instead of
    // deadlocking. On an interrupted thread it gives up (Interrupted): the task is cancelled and
    // unwound first, or not started.
    template <class T>
    std::expected<T, RuntimeError> block_on(Task<T> task) {
        // The task's frames never outlive run_blocking: the slot can live here.
        detail::Slot<T> slot;
        auto ran = run_blocking(detail::fill_slot(std::move(task), &slot));
        if (!ran) return std::unexpected(std::move(ran.error()));
        if (slot.has_value()) {
            if constexpr (std::is_void_v<T>) {
                return {};
            } else {
                return slot.take();
            }
        }
        if (slot.error && detail::is_cancellation(slot.error))
            return std::unexpected(RuntimeError{RuntimeError::Code::Cancelled, "task cancelled"});
        return std::unexpected(RuntimeError{RuntimeError::Code::Failed, detail::describe(slot.error)});
    }

    struct Impl;

private:
    explicit Runtime(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    // Runs `task` on the calling thread's own loop until it has ended (blocking.cpp).
    std::expected<void, RuntimeError> run_blocking(Task<void> task);
    std::shared_ptr<Impl> impl_;
};

// True on a worker thread of any runtime (blocking there stalls that runtime).
bool on_runtime_worker();

// The result of with_timeout when the deadline passed first.
struct TimedOut {};

// Awaits `op` under a deadline. An answer already there wins over an expired deadline; the
// loser is cancelled (the operation is awaited until it has unwound).
template <class T>
Task<std::expected<T, TimedOut>> with_timeout(Task<T> op, Deadline deadline) {
    if (auto* task = detail::current_blocking_task()) {
        // The caller's own thread keeps the deadline: no timer, and nothing is thrown unless it
        // passes, when the operation's wait is cancelled as a timer would have done.
        std::exception_ptr error;
        {
            detail::TimeoutScope scope(task, deadline);
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(op);
                    co_return std::expected<void, TimedOut>{};
                } else {
                    co_return co_await std::move(op);
                }
            } catch (...) {
                error = std::current_exception();
            }
            detail::rethrow_unless_timed_out(scope, error);
        }
        // After the cancellation the task's further awaits would fail at once: they run again.
        co_await boost::asio::this_coro::reset_cancellation_state();
        co_return std::unexpected(TimedOut{});
    }
    auto slot = std::make_shared<detail::Slot<T>>();
    co_await detail::race_deadline(detail::fill_slot(std::move(op), slot), deadline);
    if (slot->has_value()) {
        if constexpr (std::is_void_v<T>) {
            co_return std::expected<void, TimedOut>{};
        } else {
            co_return slot->take();
        }
    }
    if (slot->error && !detail::is_cancellation(slot->error)) std::rethrow_exception(slot->error);
    co_return std::unexpected(TimedOut{});
}

template <class T, class Rep, class Period>
Task<std::expected<T, TimedOut>> with_timeout(Task<T> op, std::chrono::duration<Rep, Period> d) {
    return with_timeout(std::move(op), Deadline::after(d));
}

// Suspends the coroutine until the deadline (or cancellation).
Task<void> sleep_until(Deadline deadline);
template <class Rep, class Period>
Task<void> sleep_for(std::chrono::duration<Rep, Period> d) {
    return sleep_until(Deadline::after(d));
}

// FIFO asynchronous lock. The guard may be held across awaits and released on any thread.
class AsyncMutex {
public:
    struct State;

    // A request made while the lock is held by code of the same thread that waits for an
    // interrupt check to end, from inside that check (a call of a signal handler): the holder
    // goes on only once the check is over. Wait: the request waits as for any holder, which can
    // only end at its deadline. Share: it gets the lock beside the holder.
    enum class InCheck { Wait, Share };

    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : state_(std::move(o.state_)), shared_(o.shared_) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                state_ = std::move(o.state_);
                shared_ = o.shared_;
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        // Hands the lock to the first live waiter, if any; a shared guard leaves it to its holder.
        void unlock();
        bool owns_lock() const { return state_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> s, bool shared = false) : state_(std::move(s)), shared_(shared) {}
        std::shared_ptr<State> state_;
        bool shared_ = false;
    };

    explicit AsyncMutex(InCheck in_check = InCheck::Wait);
    std::optional<Guard> try_lock();
    // Waits in request order. A free lock is granted before the deadline is looked at, so an
    // expired deadline still gets a free lock. nullopt when the deadline passed first (the
    // request leaves the queue).
    Task<std::optional<Guard>> lock(Deadline deadline = {});
    // Requests waiting in the queue.
    std::size_t waiting() const;

private:
    std::shared_ptr<State> state_;
};

namespace detail {
// Non-template part of EventQueue: the lock and the parked consumers.
struct QueueCore {
    std::mutex mutex;
    bool closed = false;
    std::vector<Waiter> waiters;
    void wake_all_locked(std::vector<Waiter>& out) { out.swap(waiters); }
};
}  // namespace detail

enum class QueueEnd { Closed, TimedOut };

// Unbounded multi-producer queue with asynchronous waits. The producer side (Sender) holds
// only a weak reference: dropping the EventQueue ends delivery to it. Closed when its source
// ends; items already queued are still handed out before the end is reported.
template <class T>
class EventQueue {
    struct State : detail::QueueCore {
        std::deque<T> items;
    };

public:
    class Sender {
    public:
        Sender() = default;
        // False when the queue is gone or closed (the item is dropped).
        bool push(T item) const {
            auto s = state_.lock();
            if (!s) return false;
            std::vector<detail::Waiter> wake;
            {
                std::lock_guard lock(s->mutex);
                if (s->closed) return false;
                s->items.push_back(std::move(item));
                s->wake_all_locked(wake);
            }
            for (auto& w : wake) w.wake();
            return true;
        }
        void close() const {
            if (auto s = state_.lock()) close_state(*s);
        }
        bool expired() const { return state_.expired(); }
        bool same_queue(const Sender& o) const {
            return !state_.owner_before(o.state_) && !o.state_.owner_before(state_);
        }

    private:
        friend class EventQueue;
        explicit Sender(std::weak_ptr<State> s) : state_(std::move(s)) {}
        std::weak_ptr<State> state_;
    };

    EventQueue() : state_(std::make_shared<State>()) {}
    EventQueue(EventQueue&&) noexcept = default;
    EventQueue& operator=(EventQueue&&) noexcept = default;
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    Sender sender() const { return Sender(state_); }
    void close() { close_state(*state_); }
    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    // Consumers parked in next().
    std::size_t waiting() const {
        std::lock_guard lock(state_->mutex);
        return state_->waiters.size();
    }
    std::optional<T> try_next() {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

    // The next item; Closed once the queue is closed and drained; TimedOut at the deadline.
    Task<std::expected<T, QueueEnd>> next(Deadline deadline = {}) {
        // No co_return inside the loop: g++ 12 mis-destroys loop locals on such exits.
        auto s = state_;
        std::optional<std::expected<T, QueueEnd>> out;
        detail::Waiter waiter;
        while (!out) {
            waiter = detail::Waiter();
            out = take_or_park(*s, &waiter);
            if (out) break;
            auto wait = waiter.wait(deadline);
            const auto status = co_await std::move(wait);
            if (status == detail::WaitStatus::TimedOut) out = take_or_park(*s, nullptr, &waiter);
        }
        co_return std::move(*out);
    }

private:
    // An item or the end; else parks `park` (when given) and answers nothing. After a time-out
    // (`park` null) it unparks `gone` and answers TimedOut when nothing came.
    static std::optional<std::expected<T, QueueEnd>> take_or_park(State& s, detail::Waiter* park,
                                                                  detail::Waiter* gone = nullptr) {
        std::lock_guard lock(s.mutex);
        if (gone) std::erase(s.waiters, *gone);
        if (!s.items.empty()) {
            std::optional<std::expected<T, QueueEnd>> r(std::in_place, std::move(s.items.front()));
            s.items.pop_front();
            return r;
        }
        if (s.closed) return std::expected<T, QueueEnd>(std::unexpect, QueueEnd::Closed);
        if (!park) return std::expected<T, QueueEnd>(std::unexpect, QueueEnd::TimedOut);
        s.waiters.push_back(*park);
        return std::nullopt;
    }

    static void close_state(State& s) {
        std::vector<detail::Waiter> wake;
        {
            std::lock_guard lock(s.mutex);
            s.closed = true;
            s.wake_all_locked(wake);
        }
        for (auto& w : wake) w.wake();
    }
    std::shared_ptr<State> state_;
};

}  // namespace quorvale::platform::runtime
