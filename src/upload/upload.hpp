#pragma once
// The file-chooser tracker of a page: files handed in by the caller go into the next file
// chooser that the page opens.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/cdp/browser.hpp"
#include "platform/runtime/runtime.hpp"
#include "tracker/shared.hpp"

namespace quorvale {

// A list of path texts, order kept.
struct UploadFilesInput {
    std::vector<std::string> paths;

    UploadFilesInput(std::vector<std::string> owned) : paths(std::move(owned)) {}
    UploadFilesInput(const std::vector<std::string>* borrowed) : paths(*borrowed) {}
    UploadFilesInput(std::initializer_list<std::string> list) : paths(list) {}
};

struct UploadState {
    std::optional<std::uint64_t> pending_request;
    std::optional<std::vector<std::string>> files;
    std::optional<std::string> last_error;
    std::uint64_t request_counter = 0;
    std::uint64_t completed_request = 0;
    platform::runtime::TaskHandle task;
};

using UploadShared = tracker::Shared<UploadState>;

class UploadTracker {
public:
    // Subscribes on the calling thread, then starts the task. Never fails.
    static UploadTracker create(std::shared_ptr<platform::runtime::Runtime> runtime, platform::cdp::PageHandle page);

    // A failure to switch interception on withdraws the request again.
    Result<void> set_files(UploadFilesInput files) const;
    // set_files in its two steps, for a caller that may have to withdraw its request: the
    // request is registered (its id returned), then interception is switched on.
    Result<std::uint64_t> register_files(UploadFilesInput files) const;
    Result<void> intercept_file_chooser() const;
    // Withdraws the request while it is still pending, so that no later file chooser receives
    // its files, and switches interception off unless a newer request is pending. Waits for the
    // withdrawn request then give false. Waits for nothing itself: it runs where a call is
    // failing, also after Ctrl-C or on a page that has stopped answering.
    void cancel(std::uint64_t request_id) const;
    // Fails at once while its request is pending on a page whose session has ended.
    Result<bool> wait_until_inputted(std::uint64_t timeout_ms) const;

    bool task_finished() const;
    const std::shared_ptr<UploadShared>& shared() const { return shared_; }

private:
    UploadTracker(std::shared_ptr<platform::runtime::Runtime> r, platform::cdp::PageHandle p,
                  std::shared_ptr<UploadShared> s)
        : runtime_(std::move(r)), page_(std::move(p)), shared_(std::move(s)) {}

    std::shared_ptr<platform::runtime::Runtime> runtime_;
    platform::cdp::PageHandle page_;
    std::shared_ptr<UploadShared> shared_;
};

namespace upload {

Result<std::vector<std::string>> prepare_upload_file_paths(const UploadFilesInput& files);
Result<std::string> normalize_upload_path(const std::string& path);
// Refuses as the caller's input, naming it, a path that holds a NUL or a line feed (the file
// system or the browser would read another path), or that names nothing, a directory, no regular
// file or one the process cannot read: a page must never get a file the caller does not have,
// nor a name without its content.
Result<void> check_upload_file(const std::string& path);
Result<void> check_upload_files(const std::vector<std::string>& paths);
// DOM.setFileInputFiles for the chooser's input, on the session the chooser opened in (the
// backend node id is that session's); the first file only for a single chooser.
// Fails with the display text of what went wrong.
platform::runtime::Task<std::expected<void, std::string>> apply_upload_files(platform::cdp::PageHandle page,
                                                                             platform::cdp::Json event,
                                                                             std::vector<std::string> files);
// Whether a DOM.describeNode answer shows an input that chooses folders (webkitdirectory).
bool describes_folder_input(const platform::cdp::Json& described);
void finish_request(UploadShared& shared, std::uint64_t request_id, std::optional<std::string> error);
void set_last_error(UploadShared& shared, std::string text);
QuorvaleError upload_tracker_not_running_error();

}  // namespace upload
}  // namespace quorvale
