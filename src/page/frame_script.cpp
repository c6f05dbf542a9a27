// Scripts in a frame's execution context.
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "element/script.hpp"
#include "element/element.hpp"
#include "element/script_call.hpp"
#include "page/frame.hpp"
#include "target/runner.hpp"
#include "page/scripts.hpp"
#include "platform/cdp/dom.hpp"
#include "platform/cdp/fields.hpp"
#include "platform/runtime/interrupt.hpp"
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

rt::Task<cdp::Result<std::optional<std::int64_t>>> read_context(cdp::PageHandle frame_page, std::string frame_id,
                                                                rt::Deadline deadline,
                                                                std::optional<std::int64_t> stale) {
    auto frames = frame_page.session().frames();
    if (!frames || frame_page.session().ended()) co_return cdp::fail(cdp::Error::Kind::SessionEnded, "session detached");
    if (frame_page.session().crashed())
        co_return cdp::fail(cdp::renderer_gone_error(frame_page.session().is_frame_session()));
    co_return co_await frames->wait_context_id(std::move(frame_id), deadline, stale, true);
}

rt::Task<Result<std::int64_t>> context_of(cdp::PageHandle frame_page, std::string frame_id, rt::Deadline deadline,
                                          std::optional<std::int64_t> stale) {
    auto found = co_await page::run_page_future_with_cdp_timeout<std::optional<std::int64_t>>(
        read_context(std::move(frame_page), frame_id, deadline, stale), kContextLabel);
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return fail(QuorvaleError::PageOperation(settings::frame_execution_context_unavailable_message(frame_id)));
    co_return **found;
}

// Reaches into the frame's window from its owner's document, which makes the browser create the
// frame's main-world context. Nothing of it shows to the page's scripts; what fails here shows
// as the context still missing.
rt::Task<Result<void>> touch_frame(cdp::PageHandle owner_page, std::string frame_id, rt::Deadline deadline) {
    page::Json params;
    params["frameId"] = std::move(frame_id);
    auto owner = co_await page::execute_page_command_async(owner_page, kContextLabel, "DOM.getFrameOwner",
                                                           std::move(params), deadline);
    if (!owner) co_return fail(std::move(owner.error()));
    const auto backend = cdp::integer_of(*owner, "backendNodeId");
    if (!backend) co_return Result<void>{};
    page::Json resolve;
    resolve["backendNodeId"] = *backend;
    auto resolved = co_await page::execute_page_command_async(owner_page, kContextLabel, "DOM.resolveNode",
                                                              std::move(resolve), deadline);
    if (!resolved) co_return fail(std::move(resolved.error()));
    const auto* object = cdp::object_at(*resolved, "object");
    const auto object_id = object ? cdp::text_of(*object, "objectId") : std::string();
    if (object_id.empty()) co_return Result<void>{};
    // The handle releases the owner's remote object when the call is done.
    auto touched = co_await page::run_page_future_with_cdp_timeout<cdp::CallResult>(
        cdp::call_function_on(cdp::make_element_handle(owner_page, object_id, *backend),
                              "function() { try { void this.contentWindow.document; } catch (e) {} }"),
        kContextLabel, deadline);
    if (!touched) co_return fail(std::move(touched.error()));
    co_return Result<void>{};
}

bool context_vanished(const QuorvaleError& e) {
    return e.kind() == QuorvaleError::Kind::JavaScript &&
           e.detail().find("Cannot find context with specified id") != std::string::npos;
}

bool session_ended(const QuorvaleError& e) { return e.detail().find(cdp::kSessionDetached) != std::string::npos; }

// The frame left one renderer for another and is between the two: its session there has ended
// and the session that runs it next knows it not yet. The browser says so only by the swap that
// took it from its parent's renderer.
bool between_renderers(const Page& page, const std::string& frame_id) {
    const auto& root = page.cdp_page().session();
    if (root.ended()) return false;
    if (auto runs = page.frame_page_handle(frame_id).session().frames(); runs && runs->has_frame(frame_id)) return false;
    const auto elsewhere = [&](const cdp::Session& s) {
        auto frames = s.frames();
        return frames && frames->runs_elsewhere(frame_id);
    };
    if (elsewhere(root)) return true;
    for (const auto& s : root.frame_sessions())
        if (elsewhere(s)) return true;
    return false;
}

// Runs `attempt(session, context id, ms left)` in the frame's main world until it succeeds, fails
// otherwise, or the deadline passes. A context that vanished (the frame navigated) is replaced
// by its successor: waited for briefly instead of resending the same id, then, when the frame is
// between two documents, until the deadline. A frame that loads nothing and has no context is
// touched once to get one. A frame whose renderer changed is followed to the session that runs
// it now.
template <class T, class Attempt>
Result<T> in_frame_context(const Page& page, const std::string& frame_id, rt::Deadline deadline, Attempt attempt) {
    std::optional<std::int64_t> stale;
    bool touched = false;
    for (;;) {
        // Looked up per attempt: a frame that moved to another process has another session.
        const cdp::PageHandle frame_page = page.frame_page_handle(frame_id);
        const rt::Deadline wait_until = stale ? deadline.min(rt::Deadline::after(kContextRetryInterval)) : deadline;
        auto context = page::block_on(*page.runtime(), context_of(frame_page, frame_id, wait_until, stale), kContextLabel);
        if (!context && stale && !deadline.expired())
            context = page::block_on(*page.runtime(), context_of(page.frame_page_handle(frame_id), frame_id, deadline, std::nullopt),
                                     kContextLabel);
        if (!context && !touched && !deadline.expired()) {
            const cdp::PageHandle now = page.frame_page_handle(frame_id);
            if (auto frames = now.session().frames(); frames && frames->idle_without_context(frame_id)) {
                touched = true;
                const cdp::PageHandle owner(element::frame_owner_session(page.cdp_page().session(), frame_id));
                (void)page::block_on(*page.runtime(), touch_frame(owner, frame_id, deadline), kContextLabel);
                stale.reset();
                continue;
            }
        }
        if (!context) {
            if (!deadline.expired()) {
                // The frame left for another process while its next document was waited for (its
                // first one, from another site, came): the session that runs it now has its context.
                if (page.frame_page_handle(frame_id).session().id() != frame_page.session().id()) {
                    stale.reset();
                    continue;
                }
                // Coming back from another process: its parent's session takes it in a moment.
                if (between_renderers(page, frame_id)) {
                    if (!rt::pause_until(deadline.min(rt::Deadline::after(kContextRetryInterval))))
                        return fail(std::move(context.error()));
                    stale.reset();
                    continue;
                }
            }
            return fail(std::move(context.error()));
        }
        Result<T> value = attempt(frame_page, *context, page::remaining_ms(deadline));
        if (value) return value;
        if (deadline.expired()) return fail(std::move(value.error()));
        if (context_vanished(value.error())) {
            stale = *context;
        } else if (session_ended(value.error()) && frame_page.session().ended() && !page.cdp_page().session().ended()) {
            // The frame's process let it go (it moved to another one, or it is gone): asked again
            // wherever it runs now.
            stale.reset();
        } else {
            return fail(std::move(value.error()));
        }
    }
}

// The given time-out, else the page's script time-out; at least 1 ms.
Result<rt::Deadline> script_deadline(const Page& page, std::optional<std::uint64_t> timeout_ms) {
    std::uint64_t ms = 0;
    if (timeout_ms) {
        ms = *timeout_ms;
    } else {
        auto d = page.javascript_timeout_ms();
        if (!d) return fail(std::move(d.error()));
        ms = *d;
    }
    return rt::Deadline::after_ms(std::max<std::uint64_t>(ms, 1));
}

}  // namespace

cdp::PageHandle Page::frame_page_handle(const std::string& frame_id) const {
    if (cdp_page_.session().frame_sessions().empty()) return cdp_page_;
    return cdp::PageHandle(cdp_page_.session().session_of_frame(frame_id));
}

rt::Task<Result<std::int64_t>> Page::frame_context_id(std::string frame_id, rt::Deadline deadline) const {
    auto frame_page = frame_page_handle(frame_id);
    return context_of(std::move(frame_page), std::move(frame_id), deadline, std::nullopt);
}

Result<json::value> Page::evaluate_in_frame_with_options(const std::string& frame_id, const std::string& expression,
                                                         std::optional<std::uint64_t> timeout_ms,
                                                         bool await_promise) const {
    auto deadline = script_deadline(*this, timeout_ms);
    if (!deadline) return fail(std::move(deadline.error()));
    return in_frame_context<json::value>(
        *this, frame_id, *deadline, [&](const cdp::PageHandle& frame_page, std::int64_t context, std::uint64_t ms) {
            page::Json params;
            params["expression"] = expression;
            params["contextId"] = context;
            params["awaitPromise"] = await_promise;
            return evaluate_params_on(frame_page, std::move(params), ms);
        });
}

Result<std::vector<cdp::ElementHandle>> Page::frame_elements(const std::string& frame_id,
                                                             const std::string& expression) const {
    auto deadline = script_deadline(*this, std::nullopt);
    if (!deadline) return fail(std::move(deadline.error()));
    using Handles = std::vector<cdp::ElementHandle>;
    return in_frame_context<Handles>(
        *this, frame_id, *deadline,
        [&](const cdp::PageHandle& frame_page, std::int64_t context, std::uint64_t ms) -> Result<Handles> {
            ms = std::max<std::uint64_t>(ms, 1);
            return page::block_on_in_scope(
                *runtime_,
                element::await_script_call(
                    cdp::elements_in_context(frame_page, context, expression, rt::milliseconds_saturating(ms)), ms),
                [](std::string_view text) { return QuorvaleError::JavaScript(std::string(text)); });
        });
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
