#pragma once
// Awaiting a script call of an element or shadow root under its script time-out.

#include <cstdint>
#include <optional>
#include <utility>

#include "error.hpp"
#include "platform/cdp/error.hpp"
#include "platform/runtime/runtime.hpp"
#include "settings.hpp"
#include "target/runner.hpp"

namespace quorvale::element {

// Bounded by `timeout_ms` when given: running out is the fixed "javascript execution timed out"
// error, also when the client's own limit for an unanswered command ends it first; a call the
// browser refused is a JavaScript error with its text. A connection or session that has gone
// is no script's fault: that is the failed page operation it is.
template <class T>
platform::runtime::Task<Result<T>> await_script_call(platform::runtime::Task<platform::cdp::Result<T>> call,
                                                      std::optional<std::uint64_t> timeout_ms) {
    namespace rt = platform::runtime;
    platform::cdp::Result<T> reply;
    if (timeout_ms) {
        auto raced = co_await rt::with_timeout(std::move(call), rt::Deadline::after_ms(*timeout_ms));
        if (!raced)
            co_return fail(QuorvaleError::Timeout(settings::localized(settings::fixed_text::javascript_execution_timed_out)));
        reply = std::move(*raced);
    } else {
        reply = co_await std::move(call);
    }
    if (!reply) {
        if (reply.error().ended()) co_return fail(page::page_operation_error("run script", reply.error()));
        if (reply.error().kind == platform::cdp::Error::Kind::Timeout)
            co_return fail(QuorvaleError::Timeout(settings::localized(settings::fixed_text::javascript_execution_timed_out)));
        co_return fail(QuorvaleError::JavaScript(reply.error().display()));
    }
    co_return std::move(*reply);
}

}  // namespace quorvale::element
