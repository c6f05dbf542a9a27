/*
 * Keeps one spare event loop per thread between blocking calls, and a per-thread list of the hooks
 * that tasks register. A call moves the spare out and hands it back at its end, so a call nested
 * inside it finds none and builds its own.
 */
#include "platform/runtime/caller_loop.hpp"

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/context.hpp"

namespace quorvale::platform::runtime::detail {

namespace {
thread_local std::unique_ptr<CallerLoop> spare_caller_loop;
// Every hook of the thread, of whichever of its blocking tasks (they nest while one is paused).
thread_local PauseHook* thread_hooks = nullptr;
}  // namespace

std::unique_ptr<CallerLoop> take_caller_loop() {
    std::unique_ptr<CallerLoop> loop = std::move(spare_caller_loop);
    if (!loop) return std::make_unique<CallerLoop>();
    if (loop->keeper) loop->keeper->taken();
    return loop;
}

void keep_caller_loop(std::unique_ptr<CallerLoop> loop) {
    if (loop->keeper) loop->keeper->returned();
    // After nested calls a spare may already be here: the assignment destroys it, so a thread
    // keeps one at most.
    spare_caller_loop = std::move(loop);
}

// Released rather than reset, since the loop's destructor must not run in the child.
void forget_caller_loop_in_child() { (void)spare_caller_loop.release(); }

std::unique_ptr<LoopKeeper>* loop_keeper() {
    auto* task = current_blocking_task();
    return task ? &task->loop->keeper : nullptr;
}

PauseHook::PauseHook() noexcept : task_(current_blocking_task()), next_(thread_hooks) {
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
        // Tasks nested on this thread share the list, so hooks of the others are passed over.
        if (hook->task_ != task) continue;
        if (pause) hook->pause();
        else hook->resume();
    }
}

}  // namespace quorvale::platform::runtime::detail
