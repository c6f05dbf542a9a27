#pragma once
// The browser command runner: the FIFO lock on the browser's DevTools handle and one
// browser-level operation, each step under its own command time-out.

#include <string>
#include <utility>

#include "browser/browser.hpp"
#include "settings.hpp"

namespace quorvale::launch {

using platform::runtime::Task;

// The time one step gets: the command time-out, or what is left of the operation's deadline
// when that is less; `ms` is that time in whole milliseconds, for the time-out message.
struct StepBudget {
    platform::runtime::Deadline deadline;
    std::uint64_t ms = 0;
};
StepBudget step_budget(const platform::runtime::Deadline& operation_deadline);

// The guard of the handle lock, or Timeout "{label} timed out after {ms} ms". With an
// operation deadline, each step runs under the smaller of the command time-out and what is
// left of it (here and below).
Task<Result<platform::runtime::AsyncMutex::Guard>> lock_with_cdp_timeout(platform::runtime::AsyncMutex& mutex,
                                                                           std::string label,
                                                                           platform::runtime::Deadline operation_deadline = {});

// Maps a time-out and a runtime failure of one step to their errors.
QuorvaleError browser_command_error(std::string_view label, std::string_view text);

// One DevTools client operation under the command time-out: Timeout, or BrowserOperation
// "browser command {label} failed: {client text}".
template <class T>
Task<Result<T>> run_browser_future_with_cdp_timeout(Task<platform::cdp::Result<T>> op, std::string label,
                                                    platform::runtime::Deadline operation_deadline = {}) {
    const auto budget = step_budget(operation_deadline);
    auto outcome = co_await platform::runtime::with_timeout(std::move(op), budget.deadline);
    if (!outcome) co_return fail(settings::timeout_error(label, budget.ms));
    if (!*outcome) co_return fail(browser_command_error(label, outcome->error().display()));
    if constexpr (std::is_void_v<T>) {
        co_return Result<void>{};
    } else {
        co_return std::move(**outcome);
    }
}

// One command on a handle the caller already holds (or that is not shared yet).
Task<Result<platform::cdp::Json>> execute_browser_handle_command_async(const platform::cdp::BrowserHandle& handle,
                                                                       std::string method,
                                                                       platform::cdp::Json params,
                                                                       std::string label,
                                                                       platform::runtime::Deadline operation_deadline = {});

// Lock (label + ".lock()"), then the command, driven from the calling thread. Not for the
// runtime's own threads.
Result<platform::cdp::Json> execute_browser_command_blocking(const BrowserState& state, std::string method,
                                                             platform::cdp::Json params, std::string label,
                                                             platform::runtime::Deadline operation_deadline = {});

// Drives a task on the browser's runtime from the calling thread; a refusal of the runtime
// (called from one of its workers, or stopped) is reported under the label.
template <class T>
Result<T> block_on_runtime(platform::runtime::Runtime& runtime, Task<Result<T>> task, std::string_view label) {
    auto ran = runtime.block_on(std::move(task));
    if (!ran) return fail(browser_command_error(label, ran.error().message));
    return std::move(*ran);
}

}  // namespace quorvale::launch
