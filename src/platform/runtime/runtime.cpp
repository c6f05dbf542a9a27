#include "platform/runtime/runtime.hpp"

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/context.hpp"
#include "platform/runtime/exit_join.hpp"
#include "platform/runtime/fork.hpp"
#include "platform/runtime/runtime_impl.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace quorvale::platform::runtime {

namespace asio = boost::asio;
using IoStrand = asio::strand<asio::io_context::executor_type>;

struct TaskHandle::State {
    std::mutex mutex;
    std::optional<IoStrand> strand;  // dropped when the task ends or the runtime stops
    bool finished = false;
    asio::cancellation_signal signal;  // used on the strand only
};

namespace {
thread_local const Runtime::Impl* current_worker = nullptr;
}  // namespace

Loops::Loops(unsigned n)
    : ioc(static_cast<int>(n)), work(asio::make_work_guard(ioc)), io(1), io_work(asio::make_work_guard(io)) {}

Runtime::Impl::Impl(unsigned n)
    : owner(::getpid()), generation(fork_generation()), loops(std::make_unique<Loops>(n)), workers(n) {}

void Runtime::Impl::detach_tasks() {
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

void Runtime::Impl::stop() {
    if (stopping.exchange(true)) return;
    loops->work.reset();
    loops->io_work.reset();
    loops->ioc.stop();
    loops->io.stop();
}

// A blocking task counts as its runtime's own while its steps run (a nested block_on of it is
// refused and nothing stalls it on a process's grace period), not while it is paused.
bool Runtime::Impl::runs_here() const {
    const auto* task = operation_context().task;
    return task ? task->runtime == this : current_worker == this;
}

namespace {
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
    if (loop == &impl->loops->io) end_io_loop(*loop);
}

void join_workers(Runtime::Impl& impl) {
    std::lock_guard lock(impl.join_mutex);
    for (auto& t : impl.threads)
        if (t.joinable()) t.join();
}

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
    if (impl_->runs_here()) {
        // A worker cannot join itself: a reaper joins them all and then lets the loop go.
        // Without one the loop is left as it is (its workers end by themselves).
        if (!reap(impl_)) new std::shared_ptr<Impl>(std::move(impl_));
        return;
    }
    join_workers(*impl_);
}

void Runtime::shutdown(std::string why) {
    if (impl_->generation != fork_generation() || impl_->runs_here()) return;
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
bool Runtime::on_worker() const { return impl_->runs_here(); }

std::optional<std::string> Runtime::foreign_use() const {
    if (impl_->generation == fork_generation()) return std::nullopt;
    const pid_t self = ::getpid();
    return "inherited from process " + std::to_string(impl_->owner) + ": only that process can use it (this is process " +
           std::to_string(self) + ")";
}
bool on_runtime_worker() { return current_worker != nullptr || operation_context().task != nullptr; }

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

namespace {
// Runs what the loops hold until they run nothing more (at most 1000 rounds).
void poll_until_idle(Loops& loops) {
    for (int round = 0; round < 1000; ++round) {
        std::size_t ran = 0;
        for (auto* loop : {&loops.ioc, &loops.io}) {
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
}
}  // namespace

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
    current_worker = this;  // what runs here counts as the runtime's own, as on a worker
    {
        OperationContext outside = operation_context();
        outside.task = nullptr;
        ContextSwitch no_task(outside);
        poll_until_idle(*loops);
    }
    current_worker = outer;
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

}  // namespace quorvale::platform::runtime
