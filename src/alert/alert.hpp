#pragma once
// The JavaScript dialog tracker of a page: whether a dialog is open, its message, and answers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/cdp/browser.hpp"
#include "platform/runtime/runtime.hpp"
#include "tracker/shared.hpp"

namespace quorvale {

struct DialogAnswer {
    bool accept = false;
    std::optional<std::string> prompt_text;
};

// What the tracker keeps for waiting and answering. Whether a dialog is open, and its message,
// is the session's (see platform::cdp::Session::dialog): one state, which calls on the page
// meet too. Its changes wake the waits here.
struct AlertState {
    std::optional<std::string> last_error;
    std::optional<DialogAnswer> default_answer;
    platform::runtime::TaskHandle task;  // answers dialogs with default_answer
};

using AlertShared = tracker::Shared<AlertState>;

class AlertTracker {
public:
    // Subscribes on the calling thread, so a dialog opened right after construction is seen,
    // then starts the task. Never fails.
    static AlertTracker create(std::shared_ptr<platform::runtime::Runtime> runtime, platform::cdp::PageHandle page);

    Result<bool> has_alert() const;
    Result<std::optional<std::string>> alert_text() const;
    // Waits up to timeout_ms (0 counts as 1) for an open dialog, answers it, returns its message.
    // Once the page's session has ended (tab closed, browser gone) it fails at once.
    // `before_answer` sees the dialog just before the answer goes out.
    Result<std::optional<std::string>> handle_alert(
        bool accept, std::optional<std::string> prompt_text, std::uint64_t timeout_ms,
        const std::function<void(const platform::cdp::OpenDialog&)>& before_answer = {}) const;

    // True once the tracker's task has ended (its event stream ended).
    bool task_finished() const;
    const std::shared_ptr<AlertShared>& shared() const { return shared_; }

private:
    AlertTracker(std::shared_ptr<platform::runtime::Runtime> r, platform::cdp::PageHandle p,
                 std::shared_ptr<AlertShared> s)
        : runtime_(std::move(r)), page_(std::move(p)), shared_(std::move(s)) {}

    std::shared_ptr<platform::runtime::Runtime> runtime_;
    platform::cdp::PageHandle page_;
    std::shared_ptr<AlertShared> shared_;
};

namespace alert {

// Page.handleJavaScriptDialog{accept, promptText?} through the page command runner.
platform::runtime::Task<Result<void>> handle_dialog(platform::cdp::PageHandle page, bool accept,
                                                    std::optional<std::string> prompt_text);
// Chromium's browser process dies when a tab closes while a frame of it that runs in another
// process shows a JavaScript dialog: such a dialog is dismissed first, as closing would dismiss
// it. A failure is no reason not to close (the dialog may have gone meanwhile).
void dismiss_frame_dialog_before_close(platform::runtime::Runtime& runtime, const platform::cdp::PageHandle& page);
// PageOperation "alert operation {operation} failed: {error}".
QuorvaleError alert_operation_error(std::string_view operation, std::string_view error);
void set_last_error(AlertShared& shared, std::string text);

}  // namespace alert
}  // namespace quorvale
