#include "platform/runtime/runtime.hpp"

#include "platform/runtime/exit_join.hpp"
#include "platform/runtime/interrupt.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <list>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvale::platform::runtime {

namespace asio = boost::asio;
using boost::system::error_code;
using IoStrand = asio::strand<asio::io_context::executor_type>;

// ---------------------------------------------------------------- runtime

struct TaskHandle::State {
    std::mutex mutex;
    std::optional<IoStrand> strand;  // dropped when the task ends or the runtime stops
    bool finished = false;
    asio::cancellation_signal signal;  // used on the strand only
};

// The loops, in a block of their own: a runtime whose work is over lets go of them (and of the
// descriptors they hold) before its last handle goes.
struct Loops {
    explicit Loops(unsigned n)
        : ioc(static_cast<int>(n)), work(asio::make_work_guard(ioc)), io(1), io_work(asio::make_work_guard(io)) {}
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    // The I/O thread's own loop. One thread runs it, so a completion runs on the thread that
    // saw it, without first waking another worker.
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work;
};

struct Runtime::Impl {
    explicit Impl(unsigned n)
        : owner(::getpid()), generation(fork_generation()), loops(std::make_unique<Loops>(n)), workers(n) {}
    // The workers are joined by now. A task handle may outlive the loop, so it must not keep
    // anything of the loop: its strand and the cancellation handler in its signal (which
    // holds the strand too) go while the loop still exists.
    ~Impl() { detach_tasks(); }

    void detach_tasks() {
        std::vector<std::weak_ptr<TaskHandle::State>> all;
        {
            std::lock_guard lock(tasks_mutex);
            all.swap(tasks);
        }
        for (auto& w : all)
            if (auto s = w.lock()) {
                std::lock_guard lock(s->mutex);
                s->strand.reset();
                s->signal.slot().clear();
            }
    }

    // Once only: after the first, the loops are another thread's to let go of (see
    // let_go_of_loops), and nothing restarts them.
    void stop() {
        if (stopping.exchange(true)) return;
        loops->work.reset();
        loops->io_work.reset();
        loops->ioc.stop();
        loops->io.stop();
    }

    const pid_t owner;
    const std::uint32_t generation;
    // None once let go of: read by others only through the gate (see let_go_of_loops).
    std::unique_ptr<Loops> loops;
    unsigned workers;
    std::vector<std::thread> threads;  // the workers, then the I/O thread
    std::atomic<bool> stopping{false};
    std::mutex stop_mutex;
    std::string stop_reason;  // under stop_mutex
    std::mutex join_mutex;    // one joiner at a time
    std::mutex tasks_mutex;
    std::vector<std::weak_ptr<TaskHandle::State>> tasks;

    // Blocking calls under way, and whether the loops go once the last of them ends.
    std::mutex blocking_mutex;
    unsigned blocking = 0;
    bool let_go_wanted = false;
    // Taken shared by whoever hands work to the loops from outside, whole when they go.
    std::shared_ptr<LoopGate> gate = std::make_shared<LoopGate>();
    std::mutex users_mutex;
    std::vector<LoopUser> users;
    std::mutex let_go_mutex;

    void let_go_of_loops();
};

namespace {
thread_local const Runtime::Impl* current_worker = nullptr;

// What on_io_loop leaves with a loop: the jobs posted there and not yet run, which the loop's
// thread runs as it leaves the loop for good, and whether it has.
class LoopEnd final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit LoopEnd(asio::execution_context& context) : service(context) {}

    struct Job {
        std::atomic<bool> taken{false};
        std::function<void()> run;
        void take() {
            if (taken.exchange(true)) return;
            auto fn = std::move(run);
            fn();
        }
    };

    // False when the loop has ended: the caller runs the job itself.
    bool add(const std::shared_ptr<Job>& job) {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        pending_.push_back(job);
        return true;
    }
    void remove(const std::shared_ptr<Job>& job) {
        std::lock_guard lock(mutex_);
        pending_.remove(job);
    }
    // On the loop's thread, once it has left the loop.
    void end() {
        std::list<std::shared_ptr<Job>> left;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            left.swap(pending_);
        }
        for (auto& job : left) job->take();
    }

private:
    void shutdown() override {}
    std::mutex mutex_;
    bool ended_ = false;
    std::list<std::shared_ptr<Job>> pending_;
};

asio::execution_context::id LoopEnd::id;

void run_worker(Runtime::Impl* impl, asio::io_context* loop) {
    current_worker = impl;
    for (;;) {
        try {
            loop->run();
            break;
        } catch (...) {
            // A handler threw; the loop keeps serving the others.
        }
    }
    current_worker = nullptr;
    // Only stop() ends a loop (a work guard holds it until then), and nothing restarts it.
    if (loop == &impl->loops->io) asio::use_service<LoopEnd>(*loop).end();
}
}  // namespace

void on_io_loop(const Executor& io, std::function<void()> job) {
    auto& end = asio::use_service<LoopEnd>(asio::query(io, asio::execution::context));
    auto shared = std::make_shared<LoopEnd::Job>();
    shared->run = std::move(job);
    if (!end.add(shared)) {
        shared->take();
        return;
    }
    asio::post(io, [&end, shared] {
        end.remove(shared);
        shared->take();
    });
}

namespace {
void join_workers(Runtime::Impl& impl) {
    std::lock_guard lock(impl.join_mutex);
    for (auto& t : impl.threads)
        if (t.joinable()) t.join();
}

// Work let go of on a worker that must not stall it (a runtime's join, a browser's end). The
// process waits for it on its way out: a reaper still joining threads and freeing a loop while
// the exit tears down what they use (the libraries' statics and exit handlers) may crash it,
// and one cut off while it ends a browser leaves the browser's directories behind.
struct Reapers {
    struct Reaper {
        std::thread thread;
        bool finished = false;  // only its thread's exit is left
    };
    explicit Reapers(std::uint32_t g) : generation(g) {}
    const std::uint32_t generation;
    std::mutex mutex;
    std::condition_variable changed;
    std::list<Reaper> all;

    // Under the lock.
    void join_finished() {
        for (auto it = all.begin(); it != all.end();) {
            if (!it->finished) {
                ++it;
                continue;
            }
            it->thread.join();
            it = all.erase(it);
        }
    }
};

// Never destroyed: the exit comes late. A forked child has no thread of its parent's reapers: it
// leaves their list as it is and keeps its own.
std::atomic<Reapers*> current_reapers{nullptr};

Reapers& reapers() {
    const std::uint32_t generation = fork_generation();
    Reapers* r = current_reapers.load(std::memory_order_acquire);
    while (!r || r->generation != generation) {
        auto* fresh = new Reapers(generation);
        if (current_reapers.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
    }
    return *r;
}

std::atomic<bool> reapers_awaited_at_exit{false};

void await_reapers() {
    Reapers* r = current_reapers.load(std::memory_order_acquire);
    // On a worker the reaper of its own runtime would wait for this thread in turn.
    if (!r || r->generation != fork_generation() || current_worker) return;
    std::unique_lock lock(r->mutex);
    // Bounded: a worker stuck in a handler must not hold the exit for ever.
    r->changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::all_of(r->all.begin(), r->all.end(), [](const auto& x) { return x.finished; });
    });
    r->join_finished();
}
}  // namespace

bool run_joined_at_exit(std::function<void()> job) {
    auto& r = reapers();
    if (!reapers_awaited_at_exit.exchange(true)) {
        // Registered now, after what the runtime's users set up before: it runs before their
        // exit handlers and static destructors.
        std::atexit(await_reapers);
    }
    std::lock_guard lock(r.mutex);
    r.join_finished();
    auto& reaper = r.all.emplace_back();
    try {
        reaper.thread = std::thread([&r, &reaper, job = std::move(job)]() mutable {
            job();
            job = nullptr;  // what it holds goes before the exit stops waiting
            {
                std::lock_guard lock(r.mutex);
                reaper.finished = true;
            }
            r.changed.notify_all();
        });
    } catch (const std::system_error&) {
        r.all.pop_back();
        return false;
    }
    return true;
}

namespace {
// Joins the workers of `impl` on a thread of its own, and then lets the loop go. False when no
// thread could be started.
bool reap(std::shared_ptr<Runtime::Impl>& impl) {
    // A copy: should the thread not start, the loop must not go here, inside its own handler.
    if (!run_joined_at_exit([impl]() mutable {
            join_workers(*impl);
            impl.reset();
        }))
        return false;
    impl.reset();
    return true;
}
}  // namespace

std::expected<std::shared_ptr<Runtime>, RuntimeError> Runtime::create(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    auto impl = std::make_shared<Impl>(threads);
    try {
        for (unsigned i = 0; i < threads; ++i) impl->threads.emplace_back(run_worker, impl.get(), &impl->loops->ioc);
        impl->threads.emplace_back(run_worker, impl.get(), &impl->loops->io);
    } catch (const std::system_error& e) {
        impl->stop();
        for (auto& t : impl->threads) t.join();
        return std::unexpected(RuntimeError{RuntimeError::Code::Create, e.what()});
    }
    return std::shared_ptr<Runtime>(new Runtime(std::move(impl)));
}

Runtime::~Runtime() {
    if (impl_->generation != fork_generation()) {
        // A forked child: the workers are not there to join, and stopping the loop or closing
        // its descriptors would reach into the parent's (they share them). Left as it is.
        new std::shared_ptr<Impl>(std::move(impl_));
        return;
    }
    impl_->stop();
    if (current_worker == impl_.get()) {
        // A worker cannot join itself: a reaper joins them all and then lets the loop go.
        // Without one the loop is left as it is (its workers end by themselves).
        if (!reap(impl_)) new std::shared_ptr<Impl>(std::move(impl_));
        return;
    }
    join_workers(*impl_);
}

void Runtime::shutdown(std::string why) {
    if (impl_->generation != fork_generation() || current_worker == impl_.get()) return;
    {
        std::lock_guard lock(impl_->stop_mutex);
        if (impl_->stop_reason.empty()) impl_->stop_reason = std::move(why);
    }
    impl_->stop();
    join_workers(*impl_);
    {
        std::lock_guard lock(impl_->blocking_mutex);
        impl_->let_go_wanted = true;
        if (impl_->blocking > 0) return;  // the last of those calls lets go of the loops
    }
    impl_->let_go_of_loops();
}

const std::shared_ptr<LoopGate>& Runtime::loop_gate() const { return impl_->gate; }

void Runtime::add_loop_user(LoopUser user) {
    std::lock_guard lock(impl_->users_mutex);
    impl_->users.push_back(std::move(user));
}

// Once the loops have gone these give an empty executor: work handed to it throws
// (bad_executor) instead of reaching a freed loop.
Executor Runtime::executor() const {
    auto open = impl_->gate->open();
    if (!open) return {};
    return impl_->loops->ioc.get_executor();
}
Executor Runtime::make_strand() const {
    auto open = impl_->gate->open();
    if (!open) return {};
    return asio::make_strand(impl_->loops->ioc);
}
Executor Runtime::io_executor() const {
    auto open = impl_->gate->open();
    if (!open) return {};
    return impl_->loops->io.get_executor();
}
unsigned Runtime::thread_count() const { return impl_->workers; }
bool Runtime::on_worker() const { return current_worker == impl_.get(); }

std::optional<std::string> Runtime::foreign_use() const {
    if (impl_->generation == fork_generation()) return std::nullopt;
    const pid_t self = ::getpid();
    return "inherited from process " + std::to_string(impl_->owner) + ": only that process can use it (this is process " +
           std::to_string(self) + ")";
}
bool on_runtime_worker() { return current_worker != nullptr; }

TaskHandle Runtime::spawn(Task<void> task) {
    auto state = std::make_shared<TaskHandle::State>();
    auto open = impl_->gate->open();
    if (!open) {
        state->finished = true;  // the loops have gone: it never runs
        return TaskHandle(std::move(state));
    }
    IoStrand strand = asio::make_strand(impl_->loops->ioc);
    state->strand = strand;
    {
        std::lock_guard lock(impl_->tasks_mutex);
        if (impl_->tasks.size() >= 64 && impl_->tasks.size() % 64 == 0)
            std::erase_if(impl_->tasks, [](auto& w) { return w.expired(); });
        impl_->tasks.push_back(state);
    }
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                       std::lock_guard lock(state->mutex);
                       state->finished = true;
                       state->strand.reset();
                   }));
    return TaskHandle(std::move(state));
}

std::size_t Runtime::running_tasks() const {
    std::lock_guard lock(impl_->tasks_mutex);
    std::size_t n = 0;
    for (const auto& weak : impl_->tasks) {
        if (auto state = weak.lock()) {
            std::lock_guard task_lock(state->mutex);
            n += !state->finished;
        }
    }
    return n;
}

void TaskHandle::abort() const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->finished || !state_->strand) return;
    asio::post(*state_->strand, [s = state_] {
        {
            std::lock_guard lock(s->mutex);
            if (s->finished) return;
        }
        s->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

namespace detail {

// The calling thread's own loop for block_on, with what a layer above keeps on it (destroyed
// first: it may hold I/O objects of the loop).
struct CallerLoop {
    asio::io_context context{1};
    // The slot of the task that runs on the loop, kept from one task to the next: each task's
    // cancellation handler then takes the memory of the one before instead of the heap's.
    asio::cancellation_signal cancel;
    std::unique_ptr<LoopKeeper> keeper;
};

struct BlockingTask {
    CallerLoop* loop = nullptr;
    asio::cancellation_signal* cancel = nullptr;  // the task's cancellation slot (its loop's)
    TimeoutScope* top = nullptr;       // the innermost with_timeout scope
    BlockingTask* outer = nullptr;     // another runtime's block_on this one runs inside

    // The scope whose deadline the loop must keep now: the innermost, unless already acted on.
    TimeoutScope* due() const {
        return top && !top->at_.is_never() && !top->fired_ ? top : nullptr;
    }
    // The deadline of the innermost scope passed while the task waits: its wait is cancelled,
    // as the timer of a with_timeout would have done.
    void fire(TimeoutScope* scope) {
        scope->fired_ = true;
        cancel->emit(asio::cancellation_type::terminal);
    }
};

namespace {
thread_local BlockingTask* current_task = nullptr;
}

BlockingTask* current_blocking_task() { return current_task; }

std::unique_ptr<LoopKeeper>* loop_keeper() { return current_task ? &current_task->loop->keeper : nullptr; }

namespace {
// Every hook of the thread, of whichever of its blocking tasks (they nest while one is paused).
thread_local PauseHook* thread_hooks = nullptr;
}  // namespace

PauseHook::PauseHook() noexcept : task_(current_task), next_(thread_hooks) {
    if (next_) next_->prev_ = this;
    thread_hooks = this;
}

PauseHook::~PauseHook() {
    if (prev_) prev_->next_ = next_;
    else thread_hooks = next_;
    if (next_) next_->prev_ = prev_;
}

void pause_hooks(BlockingTask* task, bool pause) {
    for (auto* hook = thread_hooks; hook; hook = hook->next_) {
        if (hook->task_ != task) continue;
        if (pause) hook->pause();
        else hook->resume();
    }
}

TimeoutScope::TimeoutScope(BlockingTask* task, const Deadline& deadline)
    : task_(task), outer_(task->top), at_(task->top ? deadline.min(task->top->at_) : deadline) {
    task_->top = this;
}

TimeoutScope::~TimeoutScope() {
    // Scopes of one task end in the reverse order of their start: the task runs on one thread.
    task_->top = outer_;
}

}  // namespace detail

namespace {
// The calling thread's own loop for block_on. The task's handlers run on the caller, so
// starting the task and resuming it after a reply cost no hand-off to a worker and back; only
// the I/O itself stays on the runtime. A loop left clean by one call serves the next.
thread_local std::unique_ptr<detail::CallerLoop> spare_caller_loop;

std::atomic<std::uint32_t> forks{0};

// Held across a fork, so that the child's copy is whole and unlocked.
std::mutex released_mutex;
std::vector<int>& released_fds() {
    static auto* fds = new std::vector<int>();  // never destroyed: a fork may come late
    return *fds;
}

void before_fork() { released_mutex.lock(); }
void after_fork_in_parent() { released_mutex.unlock(); }

// In a forked child (on the forking thread, the only one there): its copy of that thread's
// spare loop shares its timer and wake-up descriptors with the parent's, so the child makes its
// own. Only async-signal-safe calls from here on.
void after_fork_in_child() {
    forks.fetch_add(1, std::memory_order_relaxed);
    (void)spare_caller_loop.release();
    auto& fds = released_fds();
    if (!fds.empty()) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (const int fd : fds)
            if (null >= 0) (void)::dup3(null, fd, O_CLOEXEC);
        if (null >= 0) ::close(null);
        fds.clear();  // keeps its storage: nothing is freed here
    }
    released_mutex.unlock();
}
[[maybe_unused]] const int fork_handler = ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

}  // namespace

std::uint32_t fork_generation() { return forks.load(std::memory_order_relaxed); }

void release_in_forked_child(int fd) {
    if (fd < 0) return;
    std::lock_guard lock(released_mutex);
    released_fds().push_back(fd);
}

void keep_in_forked_child(int fd) {
    if (fd < 0) return;
    std::lock_guard lock(released_mutex);
    std::erase(released_fds(), fd);
}

std::expected<void, RuntimeError> Runtime::run_blocking(detail::BlockingEntry entry) {
    if (on_worker())
        return std::unexpected(RuntimeError{RuntimeError::Code::OnWorker,
                                            "block_on called from a worker thread of its own runtime"});
    if (auto why = foreign_use()) return std::unexpected(RuntimeError{RuntimeError::Code::Foreign, std::move(*why)});
    bool stopped = false;
    {
        std::lock_guard lock(impl_->blocking_mutex);
        if (impl_->stopping) stopped = true;
        else ++impl_->blocking;
    }
    if (stopped) {
        std::lock_guard lock(impl_->stop_mutex);
        return std::unexpected(RuntimeError{RuntimeError::Code::Stopped,
                                            impl_->stop_reason.empty() ? "runtime stopped" : impl_->stop_reason});
    }
    // The last call to end after a shutdown lets go of the loops.
    struct Leave {
        Impl& impl;
        ~Leave() {
            bool last = false;
            {
                std::lock_guard lock(impl.blocking_mutex);
                last = --impl.blocking == 0 && impl.let_go_wanted;
            }
            if (last) impl.let_go_of_loops();
        }
    } leave{*impl_};
    if (interrupted()) return std::unexpected(RuntimeError{RuntimeError::Code::Interrupted, "interrupted"});
    std::unique_ptr<detail::CallerLoop> caller = std::move(spare_caller_loop);
    if (!caller) caller = std::make_unique<detail::CallerLoop>();
    else if (caller->keeper) caller->keeper->taken();
    asio::io_context* loop = &caller->context;
    bool done = false;
    detail::BlockingTask blocking;
    blocking.loop = caller.get();
    blocking.cancel = &caller->cancel;
    // The task's cancellation state sits in the loop's own slot, whose memory the task before
    // used: cancelling it there reaches the task's current wait.
    Executor ex = loop->get_executor();
    asio::detail::awaitable_thread<Executor> thread(
        entry.make(entry.context, asio::prefer(ex, asio::execution::outstanding_work.tracked), &done), ex,
        blocking.cancel->slot(), asio::cancellation_state(blocking.cancel->slot()));
    // While the task runs here, this thread counts as one of the runtime's own: a nested
    // block_on is refused and nothing stalls it on a process's grace period. Not while the
    // task is paused for the interrupt check.
    const Impl* outer = current_worker;
    current_worker = impl_.get();
    blocking.outer = detail::current_task;
    detail::current_task = &blocking;
    // No spinning for replies: the thread sleeps in the loop until its task has work, so a
    // blocking call costs the CPU it uses, not its wall time. The innermost time-out of the
    // task is the limit of that sleep; an interruptible thread wakes for its check as well. Once
    // the check trips, the task is cancelled as a time-out cancels it and unwinds here.
    bool watch = interruptible();
    bool cancelled = false;
    bool ended = false;  // out of work before the task finished: cannot happen while it lives
    bool started = false;
    while (!done && !ended) {
        try {
            // The task starts here, on the calling thread, up to its first wait; before each
            // later step the loop may sleep.
            if (!started) {
                started = true;
                thread.launch();
                continue;
            }
            std::size_t ran = 0;
            if (caller->keeper && caller->keeper->holds_for_sleep()) ran = loop->poll_one();
            auto* due = blocking.due();
            if (ran == 0) {
                if (caller->keeper) caller->keeper->before_sleep();
                Deadline until = due ? due->deadline() : Deadline::never();
                if (watch) until = slice_end(until);
                if (until.is_never()) {
                    if (loop->run_one() == 0) ended = true;
                    continue;
                }
                // Whatever is ready runs first: an answer already there wins over the deadline.
                const auto at = *until.time_point();
                ran = Deadline::Clock::now() < at ? loop->run_one_until(at) : loop->poll_one();
            }
            if (done) continue;
            if (ran == 0 && loop->stopped()) {
                ended = true;
                continue;
            }
            if (watch && check_due()) {
                // The check may run the caller's code, and that may call in again from here: the
                // task is paused in between, and the thread is meanwhile as it was before.
                detail::pause_hooks(&blocking, true);
                detail::current_task = blocking.outer;
                current_worker = outer;
                const bool stop = check_interrupt();
                current_worker = impl_.get();
                detail::current_task = &blocking;
                detail::pause_hooks(&blocking, false);
                if (stop) {
                    watch = false;
                    cancelled = true;
                    blocking.cancel->emit(asio::cancellation_type::terminal);
                    continue;
                }
            }
            if (ran == 0 && due && blocking.due() == due && due->passed()) blocking.fire(due);
        } catch (...) {
            // A handler threw; the loop keeps serving the task.
        }
    }
    detail::current_task = blocking.outer;
    current_worker = outer;
    if (!done) return std::unexpected(RuntimeError{RuntimeError::Code::Failed, "task never finished"});
    try {
        loop->poll();
    } catch (...) {
    }
    // Work still outstanding (a handler or timer of the finished task) makes the loop unfit
    // for reuse; destroying it discards that work.
    if (loop->stopped()) {
        loop->restart();
        if (caller->keeper) caller->keeper->returned();
        spare_caller_loop = std::move(caller);
    }
    if (cancelled) return std::unexpected(RuntimeError{RuntimeError::Code::Interrupted, "interrupted"});
    return {};
}

// No worker runs and no blocking call: nothing else touches the loops but this thread, and the
// gate keeps it so. What the loops still hold runs here: the tasks end as their event streams
// did (nothing is cancelled). When something then still waits (a task on something of its own,
// a loop user that cannot let go), the loops stay as they are until the runtime goes.
void Runtime::Impl::let_go_of_loops() {
    std::lock_guard once(let_go_mutex);  // a second close may come from another thread meanwhile
    if (!loops) return;
    // Waits for whoever is handing work over right now; the rest is refused from here on.
    gate->close_for_all_but(std::this_thread::get_id());
    const Impl* outer = current_worker;
    detail::BlockingTask* outer_task = detail::current_task;
    current_worker = this;  // what runs here counts as the runtime's own, as on a worker
    detail::current_task = nullptr;
    for (int round = 0; round < 1000; ++round) {
        std::size_t ran = 0;
        for (auto* loop : {&loops->ioc, &loops->io}) {
            loop->restart();
            for (;;) {
                try {
                    ran += loop->poll();
                    break;
                } catch (...) {
                    ++ran;  // a handler threw; the others still run
                }
            }
        }
        if (ran == 0) break;
    }
    current_worker = outer;
    detail::current_task = outer_task;
    const auto stay = [&] { gate->close_for_all(); };
    // Work left: a timer, a wait, a handler (a coroutine that waits counts as work).
    if (!loops->ioc.stopped() || !loops->io.stopped()) return stay();
    {
        std::lock_guard lock(tasks_mutex);
        for (auto& w : tasks)
            if (auto t = w.lock()) {
                std::lock_guard task_lock(t->mutex);
                if (!t->finished) return stay();
            }
    }
    std::vector<LoopUser> all;
    {
        std::lock_guard lock(users_mutex);
        all = users;
    }
    for (auto& u : all)
        if (u.can_let_go && !u.can_let_go()) return stay();
    for (auto& u : all)
        if (u.let_go) u.let_go();
    detach_tasks();
    loops.reset();
    gate->close_for_all();
}

// ---------------------------------------------------------------- helpers

namespace detail {

bool is_cancellation(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string describe(const std::exception_ptr& e) {
    if (!e) return "task ended without a result";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

Task<bool> race_deadline(Task<void> op, Deadline deadline) {
    if (deadline.is_never()) {
        co_await std::move(op);
        co_return true;
    }
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, *deadline.time_point());
    // The timer's cancellation, when the operation wins, is a value: nothing is thrown.
    auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0;
}

// ---------------------------------------------------------------- waiter

struct Waiter::State {
    enum class Phase { Idle, Armed, Woken, TimedOut, Cancelled };
    std::mutex mutex;
    Phase phase = Phase::Idle;
    std::function<void(error_code)> complete;

    Phase current() {
        std::lock_guard lock(mutex);
        return phase;
    }

    // Ends a pending wait with `p`; a wait not yet armed sees it when it arms. The completion is
    // posted under the lock, which the waiter takes once it resumes: the loop it was posted into
    // (a caller's own, which goes when the caller's task ends) outlives the post itself.
    bool finish(Phase p, error_code ec) {
        std::lock_guard lock(mutex);
        if (phase == Phase::Idle) {
            phase = p;
            return true;
        }
        if (phase != Phase::Armed) return false;
        phase = p;
        auto fn = std::move(complete);
        fn(ec);
        return true;
    }
};

namespace {

struct BlockCache {
    struct Block {
        void* at;
        std::size_t size;
    };
    static constexpr std::size_t kBlocks = 16;
    Block blocks[kBlocks];
    std::size_t count = 0;
    std::size_t evict = 0;  // the next to go when full
    ~BlockCache();
};

// Set once the thread's cache is gone (a thread-local freed after it): blocks go to the heap.
thread_local bool block_cache_gone = false;
thread_local BlockCache block_cache;

BlockCache::~BlockCache() {
    block_cache_gone = true;
    for (std::size_t i = 0; i < count; ++i) ::operator delete(blocks[i].at);
    count = 0;
}

}  // namespace

void* cached_allocate(std::size_t size) {
    if (!block_cache_gone) {
        auto& c = block_cache;
        for (std::size_t i = c.count; i-- > 0;) {
            if (c.blocks[i].size != size) continue;
            void* at = c.blocks[i].at;
            c.blocks[i] = c.blocks[--c.count];
            return at;
        }
    }
    return ::operator new(size);
}

void cached_deallocate(void* block, std::size_t size) noexcept {
    if (block_cache_gone) {
        ::operator delete(block);
        return;
    }
    auto& c = block_cache;
    if (c.count < BlockCache::kBlocks) {
        c.blocks[c.count++] = {block, size};
        return;
    }
    // Full (of blocks made elsewhere and freed here, say): the newest is kept, an older one goes.
    auto& old = c.blocks[c.evict];
    ::operator delete(old.at);
    old = {block, size};
    c.evict = (c.evict + 1) % BlockCache::kBlocks;
}

// Freed states are kept by the thread that lets them go, for its next waits.
Waiter::Waiter() : state_(std::allocate_shared<State>(CachingAllocator<State>())) {}

bool Waiter::wake() const { return state_->finish(State::Phase::Woken, {}); }

namespace {
Task<WaitStatus> wait_on(std::shared_ptr<Waiter::State> st, Deadline deadline);
}

Task<WaitStatus> Waiter::wait(Deadline deadline) const { return wait_on(state_, deadline); }

namespace {
Task<WaitStatus> wait_on(std::shared_ptr<Waiter::State> st, Deadline deadline) {
    using Phase = Waiter::State::Phase;
    if (deadline.expired()) st->finish(Phase::TimedOut, asio::error::timed_out);
    const Phase early = st->current();
    if (early == Phase::Woken) co_return WaitStatus::Woken;
    if (early == Phase::TimedOut) co_return WaitStatus::TimedOut;
    std::optional<asio::steady_timer> timer;
    if (!deadline.is_never()) {
        auto ex = co_await asio::this_coro::executor;
        timer.emplace(ex, *deadline.time_point());
        timer->async_wait([st](error_code ec) {
            if (!ec) st->finish(Phase::TimedOut, asio::error::timed_out);
        });
    }
    auto token = asio::as_tuple(asio::use_awaitable);
    // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
    auto initiation = [st](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto ex = asio::get_associated_executor(handler);
            auto hp = std::make_shared<decltype(handler)>(std::move(handler));
            auto deliver = [hp, ex](error_code e) {
                asio::post(ex, [hp, e]() { std::move(*hp)(e); });
            };
            error_code now;
            {
                std::lock_guard lock(st->mutex);
                switch (st->phase) {
                case Phase::Idle:
                    st->phase = Phase::Armed;
                    st->complete = std::move(deliver);
                    break;
                case Phase::Woken: break;
                case Phase::TimedOut: now = asio::error::timed_out; break;
                default: now = asio::error::operation_aborted; break;
                }
                if (st->phase != Phase::Armed) {
                    // Decided before arming: complete at once, through the executor.
                    deliver(now);
                    return;
                }
            }
            if (slot.is_connected())
                slot.assign([st](asio::cancellation_type) {
                    st->finish(Phase::Cancelled, asio::error::operation_aborted);
                });
        };
    std::tuple<error_code> outcome =
        co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiation), token);
    { std::lock_guard waker_done(st->mutex); }
    const error_code ec = std::get<0>(outcome);
    if (timer) timer->cancel();
    if (!ec) co_return WaitStatus::Woken;
    if (ec == asio::error::timed_out) co_return WaitStatus::TimedOut;
    throw boost::system::system_error(asio::error::operation_aborted);
}
}  // namespace

}  // namespace detail

Task<void> sleep_until(Deadline deadline) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    if (deadline.is_never())
        timer.expires_at(asio::steady_timer::time_point::max());
    else
        timer.expires_at(*deadline.time_point());
    co_await timer.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------- async mutex

namespace {
thread_local const char thread_tag = 0;

// Who asks for a lock: the thread, and how many interrupt checks run there now.
struct Requester {
    const void* thread;
    int depth;
    static Requester here() { return {&thread_tag, running_checks()}; }
    bool operator==(const Requester&) const = default;
};
}  // namespace

struct AsyncMutex::State {
    explicit State(InCheck c) : in_check(c) {}
    struct Request {
        detail::Waiter waiter;
        Requester by;
    };
    std::mutex mutex;
    const InCheck in_check;
    bool locked = false;
    Requester holder{};  // while locked
    std::deque<Request> queue;

    // Under the lock: whether `r` comes from a check that runs on the holder's thread while
    // the holder waits for it.
    bool shares(const Requester& r) const {
        return in_check == InCheck::Share && locked && r.thread == holder.thread && r.depth > holder.depth;
    }
};

AsyncMutex::AsyncMutex(InCheck in_check) : state_(std::make_shared<State>(in_check)) {}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    state_->holder = Requester::here();
    return Guard(state_);
}

namespace {
enum class Granted { No, Whole, Shared };
// Takes a free lock or shares it, else queues the waiter.
Granted take_or_queue(AsyncMutex::State& s, const detail::Waiter& w, const Requester& by);
}  // namespace

Task<std::optional<AsyncMutex::Guard>> AsyncMutex::lock(Deadline deadline) {
    auto s = state_;
    detail::Waiter waiter;
    const Requester by = Requester::here();
    if (const Granted now = take_or_queue(*s, waiter, by); now != Granted::No) co_return Guard(s, now == Granted::Shared);
    detail::WaitStatus status = detail::WaitStatus::TimedOut;
    const auto leave = [&] {
        std::lock_guard lock(s->mutex);
        std::erase_if(s->queue, [&](const State::Request& r) { return r.waiter == waiter; });
    };
    try {
        status = co_await waiter.wait(deadline);
    } catch (...) {
        leave();
        throw;
    }
    if (status == detail::WaitStatus::Woken) {
        // Handed over, or shared with a holder of this thread that it was handed to.
        bool shared = false;
        {
            std::lock_guard lock(s->mutex);
            shared = !(s->holder == by);
        }
        co_return Guard(s, shared);
    }
    leave();
    co_return std::nullopt;
}

namespace {
Granted take_or_queue(AsyncMutex::State& s, const detail::Waiter& w, const Requester& by) {
    std::lock_guard lock(s.mutex);
    if (!s.locked) {
        s.locked = true;
        s.holder = by;
        return Granted::Whole;
    }
    if (s.shares(by)) return Granted::Shared;
    s.queue.push_back({w, by});
    return Granted::No;
}
}  // namespace

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

void AsyncMutex::Guard::unlock() {
    auto s = std::move(state_);
    if (!s) return;
    if (shared_) {
        shared_ = false;
        return;
    }
    for (;;) {
        detail::Waiter next;
        {
            std::lock_guard lock(s->mutex);
            if (s->queue.empty()) {
                s->locked = false;
                return;
            }
            next = s->queue.front().waiter;
            s->holder = s->queue.front().by;
            s->queue.pop_front();
        }
        // The lock passes straight to the woken waiter; one that gave up is skipped.
        if (next.wake()) break;
    }
    // Requests of checks that run on the holder's thread, behind it: they can only be served
    // beside it. Picked once the lock is taken: beside a request that gave up they would share
    // nothing, and it may have been handed on meanwhile, which shares() sees.
    std::vector<detail::Waiter> beside;
    {
        std::lock_guard lock(s->mutex);
        for (auto it = s->queue.begin(); it != s->queue.end();) {
            if (!s->shares(it->by)) {
                ++it;
                continue;
            }
            beside.push_back(it->waiter);
            it = s->queue.erase(it);
        }
    }
    for (auto& w : beside) w.wake();
}

}  // namespace quorvale::platform::runtime
