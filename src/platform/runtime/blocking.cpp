// block_on's side of the runtime: the task runs on the calling thread's own loop, which sleeps
// until the task has work, so a blocking call costs the CPU it uses, not its wall time.
#include "platform/runtime/blocking.hpp"

#include "platform/runtime/allocator.hpp"
#include "platform/runtime/caller_loop.hpp"
#include "platform/runtime/context.hpp"
#include "platform/runtime/interrupt.hpp"
#include "platform/runtime/runtime_impl.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace quorvale::platform::runtime {

namespace asio = boost::asio;

namespace {

// A blocking call, counted among those under way while it lives: the last to end after a
// shutdown lets go of the loops. Not counted (false) on a runtime that stops.
class Counted {
public:
    explicit Counted(Runtime::Impl& impl) : impl_(impl) {
        std::lock_guard lock(impl.blocking_mutex);
        if (impl.stopping) return;
        ++impl.blocking;
        counted_ = true;
    }
    ~Counted() {
        if (!counted_) return;
        bool last = false;
        {
            std::lock_guard lock(impl_.blocking_mutex);
            last = --impl_.blocking == 0 && impl_.let_go_wanted;
        }
        if (last) impl_.let_go_of_loops();
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    explicit operator bool() const { return counted_; }

private:
    Runtime::Impl& impl_;
    bool counted_ = false;
};

// One task on the calling thread's loop, from its start to its end. While its steps run, the
// thread's context names it (a nested block_on of the same runtime is refused, with_timeout
// keeps its deadlines here). The innermost of those deadlines is the limit of the loop's sleep;
// an interruptible thread wakes for its check as well. Once the check trips, the task is
// cancelled as a time-out cancels it and unwinds here.
class BlockingRun {
public:
    explicit BlockingRun(const Runtime::Impl& impl)
        : caller_(detail::take_caller_loop()), loop_(caller_->context), before_(operation_context()),
          watch_(interruptible()) {
        task_.runtime = &impl;
        task_.loop = caller_.get();
        task_.cancel = &caller_->cancel;
        OperationContext running = before_;
        running.task = &task_;
        running_.emplace(running);
    }

    // Starts `task` on the loop and runs it here up to its first wait. Started from within the
    // loop, it takes no hop onto the loop first; its cancellation state sits in the loop's own
    // slot, whose memory the task before used, and cancelling it there reaches its current wait.
    void start(Task<void>& task) {
        auto ended = asio::bind_allocator(detail::CachingAllocator<void>(), [this](std::exception_ptr) { done_ = true; });
        auto launch = [this, &task, ended] {
            asio::co_spawn(loop_.get_executor(), std::move(task),
                           asio::bind_cancellation_slot(task_.cancel->slot(), std::move(ended)));
        };
        try {
            asio::post(loop_, asio::bind_allocator(detail::CachingAllocator<void>(), std::move(launch)));
            loop_.poll_one();
        } catch (...) {
            // A handler threw; the loop keeps serving the task.
        }
    }

    // Steps until the task has ended, or the loop ran out of work (which cannot happen while
    // the task lives).
    void run() {
        bool out_of_work = false;
        while (!done_ && !out_of_work) {
            try {
                out_of_work = !step();
            } catch (...) {
                // A handler threw; the loop keeps serving the task.
            }
        }
    }

    // The thread as it was before; a loop left clean serves its next call.
    std::expected<void, RuntimeError> finish() {
        running_.reset();
        if (!done_) return std::unexpected(RuntimeError{RuntimeError::Code::Failed, "task never finished"});
        try {
            loop_.poll();
        } catch (...) {
        }
        // Work still outstanding (a handler or timer of the finished task) makes the loop unfit
        // for reuse; destroying it discards that work.
        if (loop_.stopped()) {
            loop_.restart();
            detail::keep_caller_loop(std::move(caller_));
        }
        if (cancelled_) return std::unexpected(RuntimeError{RuntimeError::Code::Interrupted, "interrupted"});
        return {};
    }

private:
    // Runs what is ready, else sleeps until something is, the innermost deadline passes or the
    // check is due; then keeps that deadline and the check. False when the loop is out of work.
    bool step() {
        std::size_t ran = 0;
        auto& keeper = caller_->keeper;
        if (keeper && keeper->holds_for_sleep()) ran = loop_.poll_one();
        auto* due = task_.due();
        if (ran == 0) {
            if (keeper) keeper->before_sleep();
            Deadline until = due ? due->deadline() : Deadline::never();
            if (watch_) until = slice_end(until);
            if (until.is_never()) return loop_.run_one() != 0;
            // Whatever is ready runs first: an answer already there wins over the deadline.
            const auto at = *until.time_point();
            ran = Deadline::Clock::now() < at ? loop_.run_one_until(at) : loop_.poll_one();
        }
        if (done_) return true;
        if (ran == 0 && loop_.stopped()) return false;
        if (watch_ && check_due() && paused_check()) {
            watch_ = false;
            cancelled_ = true;
            task_.cancel->emit(asio::cancellation_type::terminal);
            return true;
        }
        if (ran == 0 && due && task_.due() == due && due->passed()) task_.fire(due);
        return true;
    }

    // The check may run the caller's code, and that may call in again from here: the task is
    // paused in between, and the thread is meanwhile as it was before the call. True: stop.
    bool paused_check() {
        detail::pause_hooks(&task_, true);
        bool stop = false;
        {
            ContextSwitch paused(before_);
            stop = check_interrupt();
        }
        detail::pause_hooks(&task_, false);
        return stop;
    }

    std::unique_ptr<detail::CallerLoop> caller_;
    asio::io_context& loop_;
    detail::BlockingTask task_;
    const OperationContext before_;
    std::optional<ContextSwitch> running_;
    bool watch_;
    bool done_ = false;
    bool cancelled_ = false;
};

}  // namespace

std::expected<void, RuntimeError> Runtime::run_blocking(Task<void> task) {
    if (on_worker())
        return std::unexpected(RuntimeError{RuntimeError::Code::OnWorker,
                                            "block_on called from a worker thread of its own runtime"});
    if (auto why = foreign_use()) return std::unexpected(RuntimeError{RuntimeError::Code::Foreign, std::move(*why)});
    Counted counted(*impl_);
    if (!counted) {
        std::lock_guard lock(impl_->stop_mutex);
        return std::unexpected(RuntimeError{RuntimeError::Code::Stopped,
                                            impl_->stop_reason.empty() ? "runtime stopped" : impl_->stop_reason});
    }
    if (interrupted()) return std::unexpected(RuntimeError{RuntimeError::Code::Interrupted, "interrupted"});
    BlockingRun run(*impl_);
    run.start(task);
    run.run();
    return run.finish();
}

}  // namespace quorvale::platform::runtime
