// Zoom, storage, clipboard, scrolling and the focused element: each one fixed script in the
// page. The scripts go straight to the evaluation path: a fixed text is never taken as the
// name of a script file.
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "element/element.hpp"
#include "element/script_call.hpp"
#include "page/markers.hpp"
#include "page/operations.hpp"
#include "page/page.hpp"
#include "target/runner.hpp"
#include "page/scripts.hpp"
#include "platform/cdp/turn.hpp"
#include "platform/cdp/fields.hpp"
#include "settings.hpp"

namespace quorvale {

namespace json = boost::json;
namespace cdp = platform::cdp;
namespace rt = platform::runtime;

namespace {

// In the expression wrapper, under the default script time-out; a promise is awaited and a
// result without a value reads as null.
Result<json::value> run_managed(const Page& page, std::string_view script) {
    auto wrapped = page::build_page_js_expression(script, json::array{}, true);
    if (!wrapped) return fail(std::move(wrapped.error()));
    return page.evaluate_with_options(*wrapped, std::nullopt, true);
}

// The same within what is left of `deadline`: the later scripts of one call share its one
// script time-out instead of each taking a whole one.
Result<json::value> run_managed_until(const Page& page, std::string_view script, const rt::Deadline& deadline) {
    auto wrapped = page::build_page_js_expression(script, json::array{}, true);
    if (!wrapped) return fail(std::move(wrapped.error()));
    return page.evaluate_with_options(*wrapped, page::remaining_ms(deadline), true);
}

// A call's one script deadline, fixed when it starts.
Result<rt::Deadline> script_deadline(const Page& page) {
    auto ms = page.javascript_timeout_ms();
    if (!ms) return fail(std::move(ms.error()));
    return rt::Deadline::after_ms(*ms);
}

// The tab's pointer, waited for until `deadline`.
Result<void> take_pointer_turn(cdp::SessionTurn& turn, const rt::Deadline& deadline, std::string_view operation,
                               std::uint64_t ms) {
    if (turn.take(deadline)) return {};
    return fail(settings::timeout_error(operation, ms));
}

// A managed script that moves the layout, with the tab's pointer; the wait for it counts in the
// script time-out.
Result<json::value> run_managed_moving_layout(const Page& page, std::string_view script, std::string_view operation) {
    auto deadline = script_deadline(page);
    if (!deadline) return fail(std::move(deadline.error()));
    cdp::SessionTurn pointer(page.cdp_page().session(), cdp::kPointerTurn);
    if (auto taken = take_pointer_turn(pointer, *deadline, operation, page::remaining_ms(*deadline)); !taken)
        return fail(std::move(taken.error()));
    return pointer.waited() ? run_managed_until(page, script, *deadline) : run_managed(page, script);
}

// Evaluated unwrapped; a result without a value is an error, so each such script returns true.
Result<void> run_plain(const Page& page, const std::string& script) {
    auto v = page.evaluate(script);
    if (!v) return fail(std::move(v.error()));
    return {};
}

// A scroll's script (the move, then its watch over frames) under the script time-out. The move
// is made before the script first waits: a dialog that the scroll's handlers open while it
// waits, or a document the page leaves for meanwhile, ends the watch with the scroll made, as
// the page's reaction to it. A dialog open before the call still holds the script back.
Result<void> run_scroll(const Page& page, const Result<std::string>& script) {
    if (!script) return fail(script.error());
    auto ms = page.javascript_timeout_ms();
    if (!ms) return fail(std::move(ms.error()));
    std::uint64_t limit_ms = std::max<std::uint64_t>(*ms, 1);
    const auto deadline = rt::Deadline::after_ms(limit_ms);
    cdp::SessionTurn pointer(page.cdp_page().session(), cdp::kPointerTurn);
    if (auto taken = take_pointer_turn(pointer, deadline, "Page::scroll()", limit_ms); !taken) return taken;
    if (pointer.waited()) limit_ms = std::max<std::uint64_t>(page::remaining_ms(deadline), 1);
    // Where no page script runs, no frame callback or timer runs either: the watch would wait
    // until the time-out. Hidden from it, requestAnimationFrame is missing and the script
    // answers once moved.
    std::string expression = page.cdp_page().session().scripts_disabled()
                                 ? "((requestAnimationFrame) => " + *script + ")()"
                                 : *script;
    auto task = [](cdp::PageHandle p, std::string expression,
                   std::chrono::milliseconds limit) -> rt::Task<cdp::Result<bool>> {
        // A whole-page capture scrolls the page and then back where it found it: a scroll
        // made meanwhile would be undone after it returned.
        auto turn = co_await cdp::capture_turns(p)->lock(rt::Deadline::after(limit));
        if (!turn) co_return cdp::fail(cdp::Error::Kind::Timeout, "a screenshot kept the page");
        cdp::Json params;
        params["expression"] = std::move(expression);
        params["returnByValue"] = true;
        params["awaitPromise"] = true;
        auto reply = co_await p.call_with_limit("Runtime.evaluate", std::move(params), limit);
        if (!reply) {
            if (reply.error().kind == cdp::Error::Kind::DialogOpened ||
                reply.error().message.find("Execution context was destroyed") != std::string::npos)
                co_return true;
            co_return std::unexpected(reply.error());
        }
        if (const auto* details = cdp::object_at(*reply, "exceptionDetails"))
            co_return cdp::fail(cdp::Error::Kind::Script, cdp::exception_text(*details));
        co_return true;
    };
    auto done = page::block_on_in_scope(
        *page.runtime(), element::await_script_call(task(page.cdp_page(), std::move(expression), rt::milliseconds_saturating(limit_ms)), limit_ms),
        [](std::string_view text) { return QuorvaleError::JavaScript(std::string(text)); });
    if (!done) return fail(std::move(done.error()));
    return {};
}

std::optional<double> as_number(const json::value& v) {
    if (v.is_double()) return v.as_double();
    if (v.is_int64()) return static_cast<double>(v.as_int64());
    if (v.is_uint64()) return static_cast<double>(v.as_uint64());
    return std::nullopt;
}

}  // namespace

Result<double> Page::zoom_factor() const {
    auto v = run_managed(*this, page::zoom_factor_script());
    if (!v) return fail(std::move(v.error()));
    if (auto n = as_number(*v)) return *n;
    if (!v->is_null())
        return fail(QuorvaleError::JavaScript(settings::value_did_not_return_message(
            "managed page zoom", settings::expected_shape::a_number_or_null, json::serialize(*v))));
    // not managed here: what the browser reports for the layout
    auto metrics = page::block_on(
        *runtime_, page::execute_page_command_async(cdp_page_, "Page::execute_cdp()", "Page.getLayoutMetrics"),
        "Page::execute_cdp()");
    if (!metrics) return fail(std::move(metrics.error()));
    if (const auto* vv = metrics->if_contains("cssVisualViewport"); vv && vv->is_object()) {
        const auto& o = vv->as_object();
        if (const auto* z = o.if_contains("zoom"))
            if (auto n = as_number(*z)) return *n;
        if (const auto* s = o.if_contains("scale"))
            if (auto n = as_number(*s)) return *n;
    }
    return fail(page::page_operation_error("Page::execute_cdp()", "layout metrics carry no visual viewport zoom"));
}

Result<void> Page::set_zoom_factor(double factor) const {
    if (auto usable = page::check_zoom_factor(factor); !usable) return usable;
    auto v = run_managed_moving_layout(*this, page::set_zoom_factor_script(factor), "Page::set_zoom_factor()");
    if (!v) return fail(std::move(v.error()));
    // The document's zoom reads back rounded to six digits; null means it has no root element.
    auto now = as_number(*v);
    if (!now || std::abs(*now - factor) > 1e-4 * factor)
        return fail(QuorvaleError::PageOperation(settings::zoom_factor_not_applied_message(factor, json::serialize(*v))));
    return {};
}

Result<void> Page::reset_zoom_factor() const {
    auto v = run_managed_moving_layout(*this, page::reset_zoom_factor_script(), "Page::reset_zoom_factor()");
    if (!v) return fail(std::move(v.error()));
    return {};
}

Result<void> Page::set_local_storage(std::string_view key, std::optional<std::string_view> value) const {
    auto script = page::storage_script(true, key, value);
    if (!script) return fail(std::move(script.error()));
    return run_plain(*this, *script);
}

Result<void> Page::set_session_storage(std::string_view key, std::optional<std::string_view> value) const {
    auto script = page::storage_script(false, key, value);
    if (!script) return fail(std::move(script.error()));
    return run_plain(*this, *script);
}

Result<void> Page::ensure_clipboard_api_available(std::string_view operation,
                                                  const platform::runtime::Deadline& deadline) const {
    auto v = run_managed_until(*this, page::kClipboardCheckScript, deadline);
    if (!v) return fail(std::move(v.error()));
    if (v->is_bool() && v->as_bool()) return {};
    return fail(QuorvaleError::UnsupportedOperation(settings::clipboard_secure_context_required_message(operation)));
}

Result<std::string> Page::clipboard_read_text() const {
    auto deadline = script_deadline(*this);
    if (!deadline) return fail(std::move(deadline.error()));
    if (auto ok = ensure_clipboard_api_available("clipboard_read_text", *deadline); !ok)
        return fail(std::move(ok.error()));
    auto v = run_managed_until(*this, page::kClipboardReadScript, *deadline);
    if (!v) return fail(std::move(v.error()));
    if (v->is_string()) return std::string(v->as_string());
    return fail(QuorvaleError::JavaScript(
        settings::value_did_not_return_message("clipboard read", settings::expected_shape::text, json::serialize(*v))));
}

Result<void> Page::clipboard_write_text(std::string_view text) const {
    auto deadline = script_deadline(*this);
    if (!deadline) return fail(std::move(deadline.error()));
    if (auto ok = ensure_clipboard_api_available("clipboard_write_text", *deadline); !ok)
        return fail(std::move(ok.error()));
    auto script = page::clipboard_write_script(text);
    if (!script) return fail(std::move(script.error()));
    auto v = run_managed_until(*this, *script, *deadline);
    if (!v) return fail(std::move(v.error()));
    return {};
}

Result<void> Page::scroll_down(double pixels) const { return run_scroll(*this, page::scroll_vertical_script(pixels)); }
// The refusal names the caller's number, not its negation.
Result<void> Page::scroll_up(double pixels) const {
    if (auto ok = page::check_finite("pixels", pixels); !ok) return ok;
    return run_scroll(*this, page::scroll_vertical_script(-pixels));
}
Result<void> Page::scroll_right(double pixels) const { return run_scroll(*this, page::scroll_horizontal_script(pixels)); }
Result<void> Page::scroll_left(double pixels) const {
    if (auto ok = page::check_finite("pixels", pixels); !ok) return ok;
    return run_scroll(*this, page::scroll_horizontal_script(-pixels));
}
Result<void> Page::scroll_to_top() const { return run_scroll(*this, page::scroll_to_top_script()); }
Result<void> Page::scroll_to_bottom() const { return run_scroll(*this, page::scroll_to_bottom_script()); }
Result<void> Page::scroll_to_location(double x, double y) const {
    return run_scroll(*this, page::scroll_to_script(x, y));
}

Result<std::optional<Element>> Page::active_element() const {
    const std::string marker = page::next_page_marker();
    auto script = page::active_element_script(marker);
    if (!script) return fail(std::move(script.error()));
    auto marked = evaluate(*script);
    if (!marked) {
        // Given up on (a time-out, Ctrl-C), the mark may still be made: its removal follows it.
        clear_page_markers_later({marker});
        return fail(std::move(marked.error()));
    }
    if (marked->is_null()) return std::optional<Element>{};
    // Other threads' calls may mark the same element at once: each mark is one word of the value.
    auto found = find("css:[" + std::string(page::kPageMarkerAttribute) + "~=\"" + marker + "\"]");
    // the mark goes whether or not the look-up found it
    auto cleared = clear_page_markers({marker});
    if (!cleared) clear_page_markers_later({marker});
    if (!found) return fail(std::move(found.error()));
    if (!cleared) return fail(std::move(cleared.error()));
    return std::optional<Element>(std::move(*found));
}

Result<void> Page::clear_page_markers(const std::vector<std::string>& markers) const {
    if (markers.empty()) return {};
    auto script = page::clear_page_markers_script(markers);
    if (!script) return fail(std::move(script.error()));
    return run_plain(*this, *script);
}

void Page::clear_page_markers_later(const std::vector<std::string>& markers) const {
    if (markers.empty()) return;
    auto script = page::clear_page_markers_script(markers);
    if (!script) return;
    // Sent without waiting for it: the page runs it after what it was sent before.
    cdp::Json params;
    params["expression"] = std::move(*script);
    params["returnByValue"] = true;
    cdp_page_.session().send_detached("Runtime.evaluate", std::move(params));
}

}  // namespace quorvale
