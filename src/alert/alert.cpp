#include "alert/alert.hpp"

#include <variant>

#include "target/runner.hpp"
#include "settings.hpp"

namespace quorvale {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;

namespace {

constexpr const char* kOpening = "Page.javascriptDialogOpening";
constexpr const char* kClosed = "Page.javascriptDialogClosed";

rt::Task<void> run_dialogs(cdp::PageHandle page, std::shared_ptr<AlertShared> shared, cdp::EventStream events) {
    for (;;) {
        auto event = co_await events.next();
        if (!event) co_return;
        if (event->method == kClosed) {
            shared->update([](AlertState& s) {
                s.has_alert = false;
                s.text.reset();
            });
            continue;
        }
        if (event->method != kOpening) continue;
        std::string message;
        if (const auto* m = event->params().if_contains("message"); m && m->is_string()) message = m->as_string();
        auto answer = shared->update([&](AlertState& s) {
            s.has_alert = true;
            s.opened += 1;
            s.text = message;
            s.last_error.reset();
            return s.default_answer;
        });
        if (!answer) continue;
        auto sent = co_await alert::handle_dialog(page, answer->accept, answer->prompt_text);
        if (!sent) alert::set_last_error(*shared, sent.error().message());
    }
}

}  // namespace

AlertTracker AlertTracker::create(std::shared_ptr<rt::Runtime> runtime, cdp::PageHandle page) {
    auto shared = std::make_shared<AlertShared>();
    if (auto answer = settings::snapshot().auto_dialog_answer) {
        shared->update([&](AlertState& s) { s.default_answer = DialogAnswer{*answer, std::nullopt}; });
        // Dialogs are answered at once here: what they hold back only waits a moment.
        page.session().set_dialog_gate(false);
    }
    // The client registers synchronously and atomically; nothing can fail here. The dialogs of
    // the page's frames are the page's, whichever session reports them.
    cdp::EventStream events = page.session().subscribe_tree({kOpening, kClosed});
    rt::TaskHandle task = runtime->spawn(run_dialogs(page, shared, std::move(events)));
    shared->update([&](AlertState& s) { s.task = std::move(task); });
    return AlertTracker(std::move(runtime), std::move(page), std::move(shared));
}

// The session learns of a dialog opening or closing on the connection's receive loop, before
// this tracker's task does: what it knows is what calls on the page meet now.
Result<bool> AlertTracker::has_alert() const { return page_.session().dialog().has_value(); }

Result<std::optional<std::string>> AlertTracker::alert_text() const {
    if (auto open = page_.session().dialog()) return std::optional<std::string>(std::move(open->message));
    return std::optional<std::string>{};
}

Result<std::optional<std::string>> AlertTracker::handle_alert(bool accept, std::optional<std::string> prompt_text,
                                                             std::uint64_t timeout_ms) const {
    struct Open {
        std::string text;
        std::uint64_t seq;
    };
    using Found = std::variant<Open, QuorvaleError>;  // the open dialog, or the recorded error
    const auto deadline = tracker::deadline_after_ms(std::max<std::uint64_t>(timeout_ms, 1));
    std::optional<Found> found = shared_->wait(deadline, [](AlertState& s) -> std::optional<Found> {
        if (s.last_error) return Found(QuorvaleError::PageOperation(*s.last_error));
        if (s.has_alert && s.opened > s.answered) return Found(Open{s.text.value_or(std::string()), s.opened});
        return std::nullopt;
    });
    if (!found) return std::optional<std::string>{};
    if (auto* err = std::get_if<QuorvaleError>(&*found)) return fail(std::move(*err));
    auto& open = std::get<Open>(*found);
    auto sent = page::block_on(*runtime_, alert::handle_dialog(page_, accept, std::move(prompt_text)),
                               "AlertTracker::handle_dialog()");
    if (!sent) return fail(alert::alert_operation_error("handle dialog", sent.error().message()));
    shared_->update([&](AlertState& s) { s.answered = std::max(s.answered, open.seq); });
    return std::optional<std::string>(std::move(open.text));
}

bool AlertTracker::task_finished() const {
    return shared_->read([](const AlertState& s) { return !s.task || s.task.finished(); });
}

namespace alert {

rt::Task<Result<void>> handle_dialog(cdp::PageHandle page, bool accept, std::optional<std::string> prompt_text) {
    page::Json params;
    params["accept"] = accept;
    if (prompt_text) params["promptText"] = *prompt_text;
    auto done = co_await page::execute_page_command_async(std::move(page), "AlertTracker::handle_dialog()",
                                                          "Page.handleJavaScriptDialog", std::move(params));
    if (!done) co_return fail(std::move(done.error()));
    co_return Result<void>{};
}

void dismiss_frame_dialog_before_close(rt::Runtime& runtime, const cdp::PageHandle& page) {
    auto open = page.session().dialog();
    if (!open || !open->in_frame_session) return;
    (void)page::block_on(runtime, handle_dialog(page, false, std::nullopt), "AlertTracker::handle_dialog()");
}

QuorvaleError alert_operation_error(std::string_view operation, std::string_view error) {
    return QuorvaleError::PageOperation(settings::alert_operation_failed_message(operation, error));
}

void set_last_error(AlertShared& shared, std::string text) {
    shared.update([&](AlertState& s) { s.last_error = std::move(text); });
}

}  // namespace alert
}  // namespace quorvale
