#pragma once
// The page command runner: one DevTools command (or one higher-level client operation) on a
// page under the command time-out, with its two failures mapped to QuorvaleError.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "platform/cdp/browser.hpp"
#include "platform/runtime/context.hpp"
#include "platform/runtime/runtime.hpp"
#include "settings.hpp"

namespace quorvale::page {

using platform::runtime::Task;
using Json = platform::cdp::Json;

// PageOperation "page operation {label} failed: {failure}".
QuorvaleError page_operation_error(std::string_view operation, const platform::cdp::Error& failure);
QuorvaleError page_operation_error(std::string_view operation, std::string_view failure);

// Milliseconds from now until the deadline, 0 once it has passed; never wraps.
std::uint64_t remaining_timeout_ms(std::chrono::steady_clock::time_point deadline);
// The same for a deadline; the largest value when there is none.
std::uint64_t remaining_ms(const platform::runtime::Deadline& deadline);

// The text as a JSON string literal, quotes included.
Result<std::string> json_string(std::string_view text);

// The time a command gets inside an operation: the command time-out (or `cap_ms` when that is
// less), or what is left of the operation's one deadline when that is less still. `ms` is that
// time in whole milliseconds, for the time-out message.
struct CommandBudget {
    platform::runtime::Deadline deadline;
    std::uint64_t ms = 0;
};
inline constexpr std::uint64_t kNoCap = ~std::uint64_t{0};
CommandBudget command_budget(const platform::runtime::Deadline& operation_deadline = {}, std::uint64_t cap_ms = kNoCap);

// Runs a client operation under the command time-out, or under the smaller of it and what is
// left of `operation_deadline` when one is given (and no more than `cap_ms`): Timeout "{label} timed out after {ms} ms" when
// the timer wins (ms: the time it was given), PageOperation through `map_failure` for a client
// failure.
template <class T, class MapFailure>
Task<Result<T>> run_with_cdp_timeout(Task<platform::cdp::Result<T>> op, std::string operation, MapFailure map_failure,
                                     platform::runtime::Deadline operation_deadline = {}, std::uint64_t cap_ms = kNoCap) {
    namespace rt = platform::runtime;
    const auto budget = command_budget(operation_deadline, cap_ms);
    std::optional<platform::cdp::Result<T>> outcome;  // none: the budget ran out first
    if (auto* task = rt::detail::current_blocking_task()) {
        // As with_timeout does it on a blocking task's thread, here rather than in a coroutine
        // of its own: one frame less per command.
        std::exception_ptr error;
        {
            rt::detail::TimeoutScope scope(task, budget.deadline);
            try {
                outcome.emplace(co_await std::move(op));
            } catch (...) {
                error = std::current_exception();
            }
            if (error) rt::detail::rethrow_unless_timed_out(scope, error);
        }
        if (error) co_await boost::asio::this_coro::reset_cancellation_state();
    } else {
        auto raced = co_await rt::with_timeout(std::move(op), budget.deadline);
        if (raced) outcome.emplace(std::move(*raced));
    }
    if (!outcome) co_return fail(settings::timeout_error(operation, budget.ms));
    if (!*outcome) {
        // The client's own limit starts later than ours: when it speaks first, ours ran out too.
        if (outcome->error().kind == platform::cdp::Error::Kind::Timeout && budget.deadline.expired())
            co_return fail(settings::timeout_error(operation, budget.ms));
        co_return fail(map_failure(operation, outcome->error()));
    }
    if constexpr (std::is_void_v<T>) {
        co_return Result<void>{};
    } else {
        co_return std::move(**outcome);
    }
}

// The twin for the client's higher-level page operations (navigate, bring to front, ...).
template <class T>
Task<Result<T>> run_page_future_with_cdp_timeout(Task<platform::cdp::Result<T>> op, std::string operation,
                                                 platform::runtime::Deadline operation_deadline = {}) {
    return run_with_cdp_timeout<T>(
        std::move(op), std::move(operation),
        [](std::string_view label, const platform::cdp::Error& e) { return page_operation_error(label, e); },
        operation_deadline);
}

// One command on the page's session; completes with its result object.
// With an operation deadline, the command runs under the smaller of the command time-out and
// what is left of it.
Task<Result<Json>> execute_page_command_async(platform::cdp::PageHandle page, std::string operation,
                                              std::string method, Json params = {},
                                              platform::runtime::Deadline operation_deadline = {});

// How far a step begun before its operation's deadline may run past it. Loops stop at the
// deadline themselves, so only a step the page is slow to answer, or the last step that the
// deadline itself starts, uses it.
inline constexpr std::chrono::milliseconds kStepSlack{1000};

// The one deadline of a blocking operation, for every step its thread takes while the scope
// lives: block_on runs each under the smaller of the step's own time-out and the deadline plus
// kStepSlack, so a stalled page costs the operation no more than that. A step cut there fails
// with Timeout "{label} timed out after {ms} ms" (ms: the operation's time-out). Scopes nest;
// an inner one can only bring the bound forward. No deadline: no bound. The thread's operation
// context carries the innermost, so what an interrupt check calls inside the operation's wait
// (a signal handler) has no scope: it is bounded by its own time-outs, not by that operation's.
class DeadlineScope : public platform::runtime::OperationDeadline {
public:
    DeadlineScope(const platform::runtime::Deadline& deadline, std::string label, std::uint64_t ms);
    ~DeadlineScope();

    // Whether a step taken inside this scope was cut at the bound.
    bool ran_out() const { return ran_out_; }

    // The innermost scope of the calling thread, or null.
    static DeadlineScope* current();
    // The error of a step cut at the bound, which every scope up to the one that set it notes.
    QuorvaleError cut();

private:
    DeadlineScope* outer_;
    const DeadlineScope* owner_;  // the scope whose deadline the bound is: this or an outer one
    std::string label_;
    std::uint64_t ms_;
    bool ran_out_ = false;
};

// The one deadline of an operation that has no time-out of its own but takes several steps (a
// re-location, a check, the command itself): together they get one command time-out, where a
// page that stopped answering would otherwise cost each step a whole one.
class CommandTimeScope : public DeadlineScope {
public:
    explicit CommandTimeScope(std::string label, settings::Duration limit = settings::cdp_timeout_duration())
        : DeadlineScope(platform::runtime::Deadline::after(limit), std::move(label),
                        settings::timeout_duration_millis(limit)) {}
};

// Blocks the calling thread on the runtime until the task completes, with no bound. A refusal of
// the runtime (called from one of its own workers, or while it stops) becomes the error that
// `refused` makes of the runtime's text.
template <class T, class Refused>
Result<T> block_on_unbounded(platform::runtime::Runtime& runtime, Task<Result<T>> task, Refused refused) {
    auto ran = runtime.block_on(std::move(task));
    if (!ran) return fail(refused(ran.error().message));
    return std::move(*ran);
}

// Blocks the calling thread on the runtime until the task completes, within the bound of the
// thread's DeadlineScope if it has one. A refusal of the runtime (called from one of its own
// workers, or while it stops) becomes the error that `refused` makes of the runtime's text.
template <class T, class Refused>
Result<T> block_on_in_scope(platform::runtime::Runtime& runtime, Task<Result<T>> task, Refused refused) {
    if (auto* scope = DeadlineScope::current(); scope && !scope->bound().is_never()) {
        if (scope->bound().expired()) return fail(scope->cut());  // not begun: nothing half-sent
        auto ran = runtime.block_on(platform::runtime::with_timeout(std::move(task), scope->bound()));
        if (!ran) return fail(refused(ran.error().message));
        // A step cut short may still answer, with its own time-out's error.
        if (!*ran || (!**ran && scope->bound().expired())) return fail(scope->cut());
        return std::move(**ran);
    }
    return block_on_unbounded(runtime, std::move(task), std::move(refused));
}

// The same; a refusal of the runtime becomes a PageOperation error.
template <class T>
Result<T> block_on(platform::runtime::Runtime& runtime, Task<Result<T>> task, std::string_view operation) {
    return block_on_in_scope(runtime, std::move(task),
                             [&](std::string_view text) { return page_operation_error(operation, text); });
}

}  // namespace quorvale::page
