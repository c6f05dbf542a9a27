// Scripts in a frame's execution context.
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "element/script.hpp"
#include "page/frame.hpp"
#include "page/runner.hpp"
#include "page/scripts.hpp"
#include "settings.hpp"

namespace quorvale {

namespace json = boost::json;
namespace cdp = platform::cdp;
namespace rt = platform::runtime;

namespace {

constexpr const char* kContextLabel = "read frame execution context";
// How long a context that the browser no longer knows is given to be replaced before the
// script is sent again.
constexpr auto kContextRetryInterval = std::chrono::milliseconds(50);

rt::Task<cdp::Result<std::optional<std::int64_t>>> read_context(cdp::PageHandle page, std::string frame_id,
                                                                rt::Deadline deadline,
                                                                std::optional<std::int64_t> stale) {
    auto frames = page.session().frames();
    if (!frames || page.session().ended()) co_return cdp::fail(cdp::Error::Kind::SessionEnded, "session detached");
    co_return co_await frames->wait_context_id(std::move(frame_id), deadline, stale);
}

rt::Task<Result<std::int64_t>> context_of(cdp::PageHandle page, std::string frame_id, rt::Deadline deadline,
                                          std::optional<std::int64_t> stale) {
    auto found = co_await page::run_page_future_with_cdp_timeout<std::optional<std::int64_t>>(
        read_context(std::move(page), frame_id, deadline, stale), kContextLabel);
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return fail(QuorvaleError::PageOperation(settings::frame_execution_context_unavailable_message(frame_id)));
    co_return **found;
}

bool context_vanished(const QuorvaleError& e) {
    return e.kind() == QuorvaleError::Kind::JavaScript &&
           e.detail().find("Cannot find context with specified id") != std::string::npos;
}

}  // namespace

rt::Task<Result<std::int64_t>> Page::frame_context_id(std::string frame_id, rt::Deadline deadline) const {
    return context_of(cdp_page_, std::move(frame_id), deadline, std::nullopt);
}

Result<json::value> Page::evaluate_in_frame_with_options(const std::string& frame_id, const std::string& expression,
                                                         std::optional<std::uint64_t> timeout_ms,
                                                         bool await_promise) const {
    std::uint64_t ms = 0;
    if (timeout_ms) {
        ms = *timeout_ms;
    } else {
        auto d = javascript_timeout_ms();
        if (!d) return fail(std::move(d.error()));
        ms = *d;
    }
    const rt::Deadline deadline = rt::Deadline::after_ms(std::max<std::uint64_t>(ms, 1));
    std::optional<std::int64_t> stale;
    for (;;) {
        // After a vanished context, wait (briefly) for its successor instead of resending the
        // same id; otherwise wait for a context while the frame is between two documents.
        const rt::Deadline wait_until =
            stale ? deadline.min(rt::Deadline::after(kContextRetryInterval)) : deadline;
        auto context = page::block_on(*runtime_, context_of(cdp_page_, frame_id, wait_until, stale), kContextLabel);
        // No successor yet within the interval: the frame is between documents, wait for one.
        if (!context && stale && !deadline.expired())
            context = page::block_on(*runtime_, context_of(cdp_page_, frame_id, deadline, std::nullopt), kContextLabel);
        if (!context) return fail(std::move(context.error()));
        page::Json params;
        params["expression"] = expression;
        params["contextId"] = *context;
        params["awaitPromise"] = await_promise;
        auto value = evaluate_params_with_timeout(std::move(params), page::remaining_ms(deadline));
        if (value) return value;
        if (!context_vanished(value.error()) || deadline.expired()) return fail(std::move(value.error()));
        stale = *context;
    }
}

// ---------------------------------------------------------------- caller-facing frame scripts

Result<json::value> Frame::run_js(const std::string& script) const {
    if (auto file = element::script_file_text(script)) return run_js_with_options(*file, json::array{}, false, std::nullopt);
    return page_.evaluate_in_frame_with_options(frame_id_, script, std::nullopt, false);
}

Result<json::value> Frame::run_js_with_options(const std::string& script, const json::array& args, bool expression,
                                               std::optional<std::uint64_t> timeout_ms) const {
    const std::string text = element::script_file_text(script).value_or(script);
    auto wrapped = page::build_page_js_expression(text, args, expression);
    if (!wrapped) return fail(std::move(wrapped.error()));
    return page_.evaluate_in_frame_with_options(frame_id_, *wrapped, timeout_ms, true);
}

}  // namespace quorvale
