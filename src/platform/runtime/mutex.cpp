#include "platform/runtime/interrupt.hpp"
#include "platform/runtime/runtime.hpp"

#include <deque>
#include <mutex>
#include <vector>

namespace quorvale::platform::runtime {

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
