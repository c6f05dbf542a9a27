#include "platform/runtime/timeout.hpp"

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/interrupt.hpp"
#include "platform/runtime/slot.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvale::platform::runtime {

namespace asio = boost::asio;

namespace detail {

TimeoutScope::TimeoutScope(BlockingTask* task, const Deadline& deadline)
    : task_(task), outer_(task->top), at_(task->top ? deadline.min(task->top->at_) : deadline) {
    task_->top = this;
}

TimeoutScope::~TimeoutScope() {
    // Scopes of one task end in the reverse order of their start: the task runs on one thread.
    task_->top = outer_;
}

void rethrow_unless_timed_out(const TimeoutScope& scope, const std::exception_ptr& error) {
    if (!scope.passed() || interrupted() || !is_cancellation(error)) std::rethrow_exception(error);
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

}  // namespace quorvale::platform::runtime
