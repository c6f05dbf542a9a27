/*
 * Works out how long a page command may run and carries the bound of a blocking operation through
 * the thread's operation context. A command takes its time from command_budget, which weighs the
 * command time-out, a cap and the operation's deadline. Separately, each DeadlineScope links
 * itself into the context on construction and unlinks on destruction, and block_on_in_scope reads
 * the innermost one to bound a step and calls cut() when the bound is hit.
 */
#include "target/runner.hpp"

#include <limits>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "platform/json/sorted.hpp"

namespace quorvale::page {

QuorvaleError page_operation_error(std::string_view operation, const platform::cdp::Error& failure) {
    return page_operation_error(operation, failure.display());
}

QuorvaleError page_operation_error(std::string_view operation, std::string_view failure) {
    return QuorvaleError::PageOperation(settings::page_operation_failed_message(operation, failure));
}

std::uint64_t remaining_timeout_ms(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    // Returning early keeps the subtraction below from going negative and turning into a huge
    // unsigned count.
    if (deadline <= now) return 0;
    return settings::timeout_duration_millis(std::chrono::duration_cast<settings::Duration>(deadline - now));
}

std::uint64_t remaining_ms(const platform::runtime::Deadline& deadline) {
    if (deadline.is_never()) return std::numeric_limits<std::uint64_t>::max();
    return remaining_timeout_ms(*deadline.time_point());
}

Result<std::string> json_string(std::string_view text) {
    std::string out;
    // Two extra for the quotes; escapes may still make the string grow.
    out.reserve(text.size() + 2);
    platform::json::write_string(text, out);
    return out;
}

CommandBudget command_budget(const platform::runtime::Deadline& operation_deadline, std::uint64_t cap_ms) {
    const auto d = settings::cdp_timeout_duration();
    CommandBudget b{platform::runtime::Deadline::after(d), settings::timeout_duration_millis(d)};
    if (cap_ms < b.ms) b = {platform::runtime::Deadline::after_ms(cap_ms), cap_ms};
    if (operation_deadline.is_never()) return b;
    if (b.deadline.is_never() || *operation_deadline.time_point() < *b.deadline.time_point()) {
        b.deadline = operation_deadline;
        // With a 30000 ms time-out, a cap of 10000 and 4000 ms left of the operation, the result
        // is about 4000; a deadline already past gives 0.
        b.ms = remaining_timeout_ms(*operation_deadline.time_point());
    }
    return b;
}

DeadlineScope::DeadlineScope(const platform::runtime::Deadline& deadline, std::string label, std::uint64_t ms)
    : outer_(current()), owner_(this), label_(std::move(label)), ms_(ms) {
    if (!deadline.is_never()) {
        // Adding the slack to a deadline near the clock's maximum would overflow, so such a
        // deadline counts as no bound.
        const auto room = platform::runtime::Deadline::Clock::time_point::max() - *deadline.time_point();
        bound_ = room > kStepSlack ? platform::runtime::Deadline::at(*deadline.time_point() + kStepSlack)
                                   : platform::runtime::Deadline::never();
    }
    // A deadline made from the time an outer scope had left, in whole milliseconds, is that one.
    if (outer_ && !outer_->bound_.is_never() &&
        (bound_.is_never() || *outer_->bound_.time_point() <= *bound_.time_point() + std::chrono::milliseconds(1))) {
        // With the outer bound at 6000 ms, an inner one at 5999.5 takes the outer's bound and
        // owner, while one at 5000 keeps its own.
        bound_ = outer_->bound_;
        owner_ = outer_->owner_;
    }
    platform::runtime::operation_context().deadline = this;
}

// Scopes must end in reverse order of construction, on the thread that made them, or the context
// would point at a destroyed scope.
DeadlineScope::~DeadlineScope() { platform::runtime::operation_context().deadline = outer_; }

// Only a DeadlineScope is ever the context's deadline.
DeadlineScope* DeadlineScope::current() {
    return static_cast<DeadlineScope*>(platform::runtime::operation_context().deadline);
}

QuorvaleError DeadlineScope::cut() {
    for (DeadlineScope* s = this; s; s = s->outer_) {
        s->ran_out_ = true;
        // Scopes outside the owner have later bounds that did not run out, so they stay unmarked.
        if (s == owner_) break;
    }
    return settings::timeout_error(owner_->label_, owner_->ms_);
}

Task<Result<Json>> execute_page_command_async(platform::cdp::PageHandle page, std::string operation,
                                              std::string method, Json params,
                                              platform::runtime::Deadline operation_deadline) {
    co_return co_await run_page_future_with_cdp_timeout<Json>(page.call(std::move(method), std::move(params)),
                                                              std::move(operation), operation_deadline);
}

}  // namespace quorvale::page
