#pragma once
// The asynchronous runtime: a pool of worker threads around one event loop, coroutine tasks
// with terminal cancellation, deadlines, time-outs, a FIFO async lock and event queues.
//
// Coroutines are boost::asio::awaitable<T> (only the light awaitable header is pulled in).
// Cancellation reaches a coroutine as an operation_aborted exception at its next await; every
// other failure in this layer is a value. The entry points (Runtime::spawn, Runtime::block_on,
// with_timeout) catch what escapes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvale::platform::runtime {

template <class T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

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

// A count of milliseconds as a duration, saturating: a count past its range is the longest one
// it holds, not a negative one.
inline std::chrono::milliseconds milliseconds_saturating(std::uint64_t ms) {
    constexpr auto top = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, top)));
}

// A point on the monotonic clock, or none. Building one never overflows: a duration too large
// for the clock means no deadline; a negative or NaN one means "now".
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    Deadline() = default;  // no deadline
    static Deadline never() { return {}; }
    static Deadline at(Clock::time_point t) {
        Deadline d;
        d.at_ = t;
        return d;
    }
    template <class Rep, class Period>
    static Deadline after(std::chrono::duration<Rep, Period> d) {
        const auto now = Clock::now();
        if constexpr (std::is_floating_point_v<Rep>) {
            if (!(d.count() == d.count())) return at(now);  // NaN
        }
        if (d <= std::chrono::duration<Rep, Period>::zero()) return at(now);
        using Wide = std::chrono::duration<long double, std::nano>;
        const Wide room = std::chrono::duration_cast<Wide>(Clock::time_point::max() - now);
        if (std::chrono::duration_cast<Wide>(d) >= room) return never();
        return at(now + std::chrono::duration_cast<Clock::duration>(d));
    }
    static Deadline after_ms(std::uint64_t ms) {
        constexpr std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX / 1000000);
        if (ms >= limit) return never();
        return after(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
    }

    bool is_never() const { return !at_.has_value(); }
    bool expired() const { return at_ && Clock::now() >= *at_; }
    const std::optional<Clock::time_point>& time_point() const { return at_; }
    // Time left: zero once expired, Clock::duration::max() without deadline.
    Clock::duration remaining() const {
        if (!at_) return Clock::duration::max();
        const auto now = Clock::now();
        return now >= *at_ ? Clock::duration::zero() : *at_ - now;
    }
    // The earlier of two deadlines.
    Deadline min(const Deadline& other) const {
        if (is_never()) return other;
        if (other.is_never()) return *this;
        return *at_ <= *other.at_ ? *this : other;
    }

private:
    std::optional<Clock::time_point> at_;
};

class Runtime;

// Guards what hands work to a runtime's loops from outside them (a post, a spawn) against their
// end: once they have gone, open() says no and the work is not handed over.
class LoopGate {
public:
    // Held while the work is handed over; empty (false) once the loops are going or gone, but
    // on the thread that lets go of them while it runs what they hold.
    std::shared_lock<std::shared_mutex> open() const {
        std::shared_lock lock(mutex_);
        if (gone_ && drainer_ != std::this_thread::get_id()) lock.unlock();
        return lock;
    }

    // The runtime's own: from now on only `drainer` passes (it waits for who is passing now).
    void close_for_all_but(std::thread::id drainer) {
        std::unique_lock lock(mutex_);
        gone_ = true;
        drainer_ = drainer;
    }
    // ... and from then on nobody.
    void close_for_all() {
        std::unique_lock lock(mutex_);
        drainer_ = {};
    }

private:
    mutable std::shared_mutex mutex_;
    bool gone_ = false;
    std::thread::id drainer_;
};

// What keeps I/O objects of a runtime's loops (a timer, a watched descriptor) beyond their use:
// asked, once the runtime's work is over, whether it could let go of them, and then told to,
// before the loops go.
struct LoopUser {
    std::function<bool()> can_let_go;
    std::function<void()> let_go;
};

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

namespace detail {

// Blocks kept per thread for that thread's next allocations of the same size: for what is made
// and let go once per command. Asio's own recycling keeps blocks only while a thread runs one
// loop step, so it keeps nothing from one blocking call to the next.
void* cached_allocate(std::size_t size);
void cached_deallocate(void* block, std::size_t size) noexcept;

template <class T>
struct CachingAllocator {
    using value_type = T;
    CachingAllocator() = default;
    template <class U>
    CachingAllocator(const CachingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        return static_cast<T*>(cached_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { cached_deallocate(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const CachingAllocator<U>&) const noexcept {
        return true;
    }
};

// Runs `task` to completion on the runtime and blocks the calling thread until then.
// Errors: OnWorker, Stopped, Interrupted, Foreign, Cancelled, Failed.
struct RuntimeAccess;

template <class T>
struct Slot {
    std::optional<T> value;
    std::exception_ptr error;
    bool has_value() const { return value.has_value(); }
    T take() { return std::move(*value); }
};
template <>
struct Slot<void> {
    bool value = false;
    std::exception_ptr error;
    bool has_value() const { return value; }
    void take() {}
};

template <class T>
Task<void> fill_slot(Task<T> op, std::shared_ptr<Slot<T>> slot) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            slot->value = true;
        } else {
            slot->value.emplace(co_await std::move(op));
        }
    } catch (...) {
        slot->error = std::current_exception();
    }
}

// The bottom frame of a blocking task, which block_on starts on the caller's loop itself:
// Asio's own launch would add a hop onto the loop, a completion handler and a cancellation
// proxy around it, each a heap block on every call. `work` keeps the loop from running out of
// work while the task lives; `done` is set once it has ended, however it ended.
using EntryPoint = boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point, Executor>;

template <class T>
EntryPoint enter_blocking(Task<T> op, Slot<T>* slot, bool* done, Executor work) {
    (void)work;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            slot->value = true;
        } else {
            slot->value.emplace(co_await std::move(op));
        }
    } catch (...) {
        slot->error = std::current_exception();
    }
    *done = true;
}

// What run_blocking starts: `make` builds the entry frame of the task behind `context`.
struct BlockingEntry {
    void* context;
    EntryPoint (*make)(void* context, Executor work, bool* done);
};

bool is_cancellation(const std::exception_ptr& e);
std::string describe(const std::exception_ptr& e);

// Runs `op` until it finishes or `deadline` passes; in the latter case `op` is cancelled and
// awaited. True when `op` finished before the deadline.
Task<bool> race_deadline(Task<void> op, Deadline deadline);

// The task block_on runs on the calling thread, which runs nothing else meanwhile: its
// with_timeout scopes nest strictly, so block_on keeps their deadlines itself, as the time-out
// of its own wait, instead of a timer per scope. Null on any other thread.
struct BlockingTask;
BlockingTask* current_blocking_task();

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

}  // namespace detail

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
        struct Start {
            Task<T>* task;
            detail::Slot<T>* slot;
        } start{&task, &slot};
        auto ran = run_blocking({&start, [](void* context, Executor work, bool* done) {
                                     auto& s = *static_cast<Start*>(context);
                                     return detail::enter_blocking(std::move(*s.task), s.slot, done, std::move(work));
                                 }});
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
    std::expected<void, RuntimeError> run_blocking(detail::BlockingEntry entry);
    std::shared_ptr<Impl> impl_;
};

// True on a worker thread of any runtime (blocking there stalls that runtime).
bool on_runtime_worker();

// Runs `job` once on the loop of `io` (a runtime's io_executor) while that loop runs. Once the
// loop has stopped for good it runs anyway: on the I/O thread as it leaves the loop, or on the
// calling thread when that thread has left it already. Either way never beside the loop's own
// handlers, so that a socket of that loop can be closed whether or not the loop still runs.
void on_io_loop(const Executor& io, std::function<void()> job);

// How many forks this process is from the one that loaded the library (0 there): what was made
// under another number was inherited over fork. Cheaper than asking for the process id.
std::uint32_t fork_generation();

// Descriptors that a forked child must not hold: there /dev/null takes their place, so the
// numbers stay taken and nothing of the child's is closed in their stead. A child that outlives
// this process would otherwise keep its browser connection and its watchdog's pipe open.
void release_in_forked_child(int fd);
// To be called before `fd` is closed: a number reused after that is someone else's.
void keep_in_forked_child(int fd);

// The result of with_timeout when the deadline passed first.
struct TimedOut {};

// True once this thread's interrupt check said stop (platform/runtime/interrupt.hpp).
bool interrupted();

namespace detail {
// What ended an operation awaited in `scope` on a blocking task's thread, when it threw: the
// scope's own deadline cancelling it returns; anything else goes on (an interrupted thread's
// task unwinds to its end). Then, before its next await, the task resets its cancellation
// state: its further awaits would fail at once.
inline void rethrow_unless_timed_out(const TimeoutScope& scope, const std::exception_ptr& error) {
    if (!scope.passed() || interrupted() || !is_cancellation(error)) std::rethrow_exception(error);
}
}  // namespace detail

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

namespace detail {

enum class WaitStatus { Woken, TimedOut };

// A one-shot wake-up for one coroutine, safe to wake from any thread. Waking before the wait
// begins is remembered. A cancelled wait throws operation_aborted unless the wake came first.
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

}  // namespace detail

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
