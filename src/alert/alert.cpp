#include "alert/alert.hpp"

#include <string_view>
#include <variant>

#include "target/runner.hpp"
#include "tracker/session.hpp"
#include "settings.hpp"

namespace quorvale {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;

namespace {

constexpr const char* kOpening = "Page.javascriptDialogOpening";
constexpr const char* kClosed = "Page.javascriptDialogClosed";
constexpr const char* kRendererGone = "Inspector.targetCrashed";
// The browser's answer to a dialog command sent while the page's session is on a frame host
// that is not the page's yet.
constexpr std::string_view kInactivePage = "Not attached to an active page";

// Wakes the waits of the tracker as the session's dialog state changes, on the receive loop
// right after the change; a new dialog clears the error of an answer to the last one.
class DialogWake final : public cdp::SessionObserver {
public:
    explicit DialogWake(std::weak_ptr<AlertShared> shared) : shared_(std::move(shared)) {}
    void on_event(const cdp::Event& event) override {
        // The renderer's end is no dialog, but a wait for one ends on it.
        if (event.method == kRendererGone) {
            if (auto shared = shared_.lock()) shared->notify_all();
            return;
        }
        if (event.method != kOpening && event.method != kClosed) return;
        if (auto shared = shared_.lock()) shared->update([&](AlertState& s) {
                if (event.method == kOpening) s.last_error.reset();
            });
    }
    void on_end() override {
        if (auto shared = shared_.lock()) shared->notify_all();
    }
    bool expired() const override { return shared_.expired(); }

private:
    std::weak_ptr<AlertShared> shared_;
};

// Answers each dialog with the default answer, in arrival order.
rt::Task<void> run_dialogs(cdp::PageHandle page, std::shared_ptr<AlertShared> shared, cdp::EventStream events) {
    for (;;) {
        auto event = co_await events.next();
        if (!event) break;
        if (event->method != kOpening) continue;
        auto answer = shared->read([](const AlertState& s) { return s.default_answer; });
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
    auto wake = std::make_shared<DialogWake>(shared);
    page.session().observe(wake);
    page.session().observe_frames(wake);
    cdp::EventStream events = page.session().subscribe_tree({kOpening});
    rt::TaskHandle task = runtime->spawn(run_dialogs(page, shared, std::move(events)));
    shared->update([&](AlertState& s) { s.task = std::move(task); });
    return AlertTracker(std::move(runtime), std::move(page), std::move(shared));
}

// The session learns of a dialog opening or closing on the connection's receive loop: what it
// knows is what calls on the page meet now, and what every call here reads.
Result<bool> AlertTracker::has_alert() const { return page_.session().dialog().has_value(); }

Result<std::optional<std::string>> AlertTracker::alert_text() const {
    if (auto open = page_.session().dialog()) return std::optional<std::string>(std::move(open->message));
    return std::optional<std::string>{};
}

// An answer that the browser took closes the dialog in the session's state at once, before its
// "closed" event comes: the next call waits for the next dialog.
Result<std::optional<std::string>> AlertTracker::handle_alert(
    bool accept, std::optional<std::string> prompt_text, std::uint64_t timeout_ms,
    const std::function<void(const cdp::OpenDialog&)>& before_answer) const {
    using Found = std::variant<cdp::OpenDialog, QuorvaleError>;  // the open dialog, or the recorded error
    const auto deadline = tracker::deadline_after_ms(std::max<std::uint64_t>(timeout_ms, 1));
    const auto& session = page_.session();
    std::optional<Found> found = shared_->wait(deadline, [&](AlertState& s) -> std::optional<Found> {
        if (s.last_error) return Found(QuorvaleError::PageOperation(*s.last_error));
        if (auto open = session.dialog()) return Found(std::move(*open));
        // No dialog can open on a page that is gone, or whose renderer is: that is the answer,
        // not the time-out.
        if (tracker::session_gone(session))
            return Found(alert::alert_operation_error("handle dialog", tracker::session_end_text(session)));
        return std::nullopt;
    });
    if (!found) return std::optional<std::string>{};
    if (auto* err = std::get_if<QuorvaleError>(&*found)) return fail(std::move(*err));
    auto& dialog = std::get<cdp::OpenDialog>(*found);
    if (before_answer) before_answer(dialog);
    auto sent = page::block_on(*runtime_, alert::handle_dialog(page_, accept, std::move(prompt_text)),
                               "AlertTracker::handle_dialog()");
    if (!sent) {
        // An answer the browser did not take in time says so by its kind.
        if (sent.error().root().kind() == QuorvaleError::Kind::Timeout) return fail(std::move(sent.error()));
        // A browser that hands the page's session to the frame host of a navigation before that
        // commits (one this library did not launch) refuses an answer for the dialog of the
        // document being left, which holds the commit back.
        if (sent.error().message().find(kInactivePage) != std::string::npos)
            return fail(alert::alert_operation_error(
                "handle dialog", settings::dialog_of_left_document_message(dialog.type, dialog.message)));
        return fail(alert::alert_operation_error("handle dialog", sent.error().message()));
    }
    return std::optional<std::string>(std::move(dialog.message));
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
