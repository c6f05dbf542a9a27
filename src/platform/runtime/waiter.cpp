#include "platform/runtime/waiter.hpp"

#include "platform/runtime/allocator.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <tuple>

namespace quorvale::platform::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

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

}  // namespace quorvale::platform::runtime::detail
