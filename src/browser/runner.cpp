#include "browser/runner.hpp"

namespace quorvale::launch {

namespace rt = platform::runtime;

QuorvaleError browser_command_error(std::string_view label, std::string_view text) {
    return QuorvaleError::BrowserOperation(settings::browser_command_failed_message(label, text));
}

StepBudget step_budget(const rt::Deadline& operation_deadline) {
    const auto d = settings::cdp_timeout_duration();
    StepBudget b{rt::Deadline::after(d), settings::timeout_duration_millis(d)};
    if (operation_deadline.is_never()) return b;
    if (b.deadline.is_never() || *operation_deadline.time_point() < *b.deadline.time_point()) {
        b.deadline = operation_deadline;
        b.ms = settings::timeout_duration_millis(operation_deadline.remaining());
    }
    return b;
}

Task<Result<rt::AsyncMutex::Guard>> lock_with_cdp_timeout(rt::AsyncMutex& mutex, std::string label,
                                                          rt::Deadline operation_deadline) {
    const auto budget = step_budget(operation_deadline);
    // A free lock is granted before the deadline is looked at, so a zero time-out still gets it.
    auto guard = co_await mutex.lock(budget.deadline);
    if (!guard) co_return fail(settings::timeout_error(label, budget.ms));
    co_return std::move(*guard);
}

Task<Result<platform::cdp::Json>> execute_browser_handle_command_async(const platform::cdp::BrowserHandle& handle,
                                                                       std::string method,
                                                                       platform::cdp::Json params,
                                                                       std::string label,
                                                                       rt::Deadline operation_deadline) {
    co_return co_await run_browser_future_with_cdp_timeout(handle.call(std::move(method), std::move(params)),
                                                           std::move(label), operation_deadline);
}

namespace {

Task<Result<platform::cdp::Json>> locked_command(const BrowserState& state, std::string method,
                                                 platform::cdp::Json params, std::string label,
                                                 rt::Deadline operation_deadline) {
    auto guard = co_await lock_with_cdp_timeout(state.cdp_browser->mutex, label + ".lock()", operation_deadline);
    if (!guard) co_return fail(std::move(guard.error()));
    // The guard goes with this frame on every path, a time-out included.
    co_return co_await execute_browser_handle_command_async(state.cdp_browser->handle, std::move(method),
                                                            std::move(params), std::move(label), operation_deadline);
}

}  // namespace

Result<platform::cdp::Json> execute_browser_command_blocking(const BrowserState& state, std::string method,
                                                             platform::cdp::Json params, std::string label,
                                                             rt::Deadline operation_deadline) {
    std::string shown = label;
    return block_on_runtime(*state.runtime,
                            locked_command(state, std::move(method), std::move(params), std::move(label),
                                           operation_deadline),
                            shown);
}

}  // namespace quorvale::launch
