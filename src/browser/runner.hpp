#pragma once
// The browser command runner: the FIFO lock on the browser's DevTools handle and one
// browser-level operation, each step under its own command time-out.

#include <string>
#include <utility>

#include "browser/browser.hpp"
#include "target/runner.hpp"
#include "settings.hpp"

namespace quorvale::launch {

using platform::runtime::Task;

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
    return page::run_with_cdp_timeout<T>(
        std::move(op), std::move(label),
        [](std::string_view step, const platform::cdp::Error& e) { return browser_command_error(step, e.display()); },
        operation_deadline);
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
    return page::block_on_unbounded(runtime, std::move(task),
                                    [&](std::string_view text) { return browser_command_error(label, text); });
}

}  // namespace quorvale::launch
