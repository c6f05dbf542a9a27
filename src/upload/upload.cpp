#include "upload/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <variant>

#include <boost/json/array.hpp>

#include "target/runner.hpp"
#include "tracker/session.hpp"
#include "settings.hpp"

namespace quorvale {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;

namespace {

constexpr const char* kIntercept = "Page.setInterceptFileChooserDialog";
constexpr const char* kRendererGone = "Inspector.targetCrashed";
constexpr const char* kRendererBack = "Inspector.targetReloadedAfterCrash";

// A file chooser opens in the session that runs its input's frame: interception goes on or off
// in the page's session, in each of its frame sessions, and in those that come later. A frame
// that cannot switch it on fails the call, named; one that went away meanwhile does not count.
rt::Task<Result<void>> set_intercept(cdp::PageHandle page, bool enabled, std::string label) {
    page::Json params;
    params["enabled"] = enabled;
    if (enabled) page.session().set_frame_setup(kIntercept, std::vector<cdp::FrameCommand>{{kIntercept, params}});
    else page.session().set_frame_setup(kIntercept, std::nullopt);
    auto done = co_await page::execute_page_command_async(page, label, kIntercept, params);
    if (!done) co_return fail(std::move(done.error()));
    Result<void> set;
    for (auto& frame : page.session().frame_sessions()) {
        auto in_frame = co_await page::execute_page_command_async(
            cdp::PageHandle(frame), label + " in frame " + frame.target_id(), kIntercept, params);
        if (!in_frame && enabled && !frame.ended()) {
            set = fail(std::move(in_frame.error()));
            break;
        }
    }
    co_return set;
}

rt::Task<void> run_file_chooser(cdp::PageHandle page, std::shared_ptr<UploadShared> shared, cdp::EventStream events) {
    for (;;) {
        auto event = co_await events.next();
        if (!event) break;
        if (event->method == kRendererGone) {
            // No chooser comes from a renderer that is gone: a wait for one ends now.
            shared->notify_all();
            continue;
        }
        if (event->method == kRendererBack) {
            // The next renderer intercepts as the last one did when it went, and a switch-off
            // sent to the session meanwhile reached none: sent again unless a request wants it.
            const bool wanted = shared->read([](const UploadState& s) { return s.pending_request.has_value(); });
            if (!wanted) {
                page::Json off;
                off["enabled"] = false;
                tracker::reporting_session(page, event->session_id).session().send_detached(kIntercept, std::move(off));
            }
            continue;
        }
        std::optional<std::vector<std::string>> files;
        std::optional<std::uint64_t> request;
        shared->update([&](UploadState& s) {
            files = std::exchange(s.files, std::nullopt);
            request = s.pending_request;
        });
        if (!files || !request) continue;
        std::optional<std::string> failure;
        auto applied = co_await upload::apply_upload_files(tracker::reporting_session(page, event->session_id), event->params(),
                                                           std::move(*files));
        if (!applied) failure = std::move(applied.error());
        // Served or failed, the request is over: interception goes off, or the page's next file
        // chooser (a user's click) would be held with no one to answer it. A newer request may
        // have switched it on meanwhile; it stays on for that one.
        const bool newer = shared->read([&](const UploadState& s) {
            return s.pending_request && *s.pending_request != *request;
        });
        if (!newer) {
            auto off = co_await set_intercept(page, false, "UploadTracker::new()");
            if (!off && !failure) failure = off.error().message();
        }
        upload::finish_request(*shared, *request, std::move(failure));
    }
    // The page has gone: a wait for a chooser ends now.
    shared->notify_all();
}

}  // namespace

UploadTracker UploadTracker::create(std::shared_ptr<rt::Runtime> runtime, cdp::PageHandle page) {
    auto shared = std::make_shared<UploadShared>();
    cdp::EventStream events = page.session().subscribe_tree({"Page.fileChooserOpened", kRendererGone, kRendererBack});
    rt::TaskHandle task = runtime->spawn(run_file_chooser(page, shared, std::move(events)));
    shared->update([&](UploadState& s) { s.task = std::move(task); });
    return UploadTracker(std::move(runtime), std::move(page), std::move(shared));
}

Result<void> UploadTracker::set_files(UploadFilesInput input) const {
    auto registered = register_files(std::move(input));
    if (!registered) return fail(std::move(registered.error()));
    // A caller told of the failure counts on nothing being armed: neither the request nor the
    // interception a frame would get when it attaches later stays behind.
    auto on = intercept_file_chooser();
    if (!on) cancel(*registered);
    return on;
}

Result<std::uint64_t> UploadTracker::register_files(UploadFilesInput input) const {
    auto prepared = upload::prepare_upload_file_paths(input);
    if (!prepared) return fail(std::move(prepared.error()));
    if (prepared->empty()) return fail(QuorvaleError::PageOperation(settings::upload_requires_at_least_one_file_message()));
    if (auto usable = upload::check_upload_files(*prepared); !usable) return fail(std::move(usable.error()));
    std::uint64_t request = 0;
    auto refused = shared_->update([&](UploadState& s) -> std::optional<QuorvaleError> {
        if (!s.task) return upload::upload_tracker_not_running_error();
        if (s.request_counter != UINT64_MAX) s.request_counter += 1;
        s.files = std::move(*prepared);
        s.pending_request = s.request_counter;
        s.last_error.reset();
        request = s.request_counter;
        return std::nullopt;
    });
    if (refused) return fail(std::move(*refused));
    return request;
}

Result<void> UploadTracker::intercept_file_chooser() const {
    return page::block_on(*runtime_, set_intercept(page_, true, "UploadTracker::set_files()"),
                          "UploadTracker::set_files()");
}

void UploadTracker::cancel(std::uint64_t request_id) const {
    const bool other_pending = shared_->update([&](UploadState& s) {
        if (s.pending_request == request_id) {
            s.pending_request.reset();
            s.files.reset();
        }
        return s.pending_request.has_value();
    });
    if (other_pending) return;
    // Sent without waiting for the answers: they go out behind the commands that switched it
    // on, and the browser takes them in that order.
    page::Json params;
    params["enabled"] = false;
    page_.session().set_frame_setup(kIntercept, std::nullopt);
    page_.session().send_detached(kIntercept, params);
    for (auto& frame : page_.session().frame_sessions()) frame.send_detached(kIntercept, params);
}

Result<bool> UploadTracker::wait_until_inputted(std::uint64_t timeout_ms) const {
    auto failed = [](const std::string& text) -> Result<bool> { return fail(QuorvaleError::PageOperation(text)); };
    std::uint64_t target = 0;
    auto early = shared_->read([&](const UploadState& s) -> std::optional<Result<bool>> {
        target = s.pending_request.value_or(s.request_counter);
        if (s.pending_request) return std::nullopt;
        if (target == 0) return Result<bool>(false);
        if (s.completed_request >= target) return s.last_error ? failed(*s.last_error) : Result<bool>(true);
        return std::nullopt;
    });
    if (early) return std::move(*early);
    const auto deadline = tracker::deadline_after_ms(std::max<std::uint64_t>(timeout_ms, 1));
    const auto& session = page_.session();
    auto woken = shared_->wait(deadline, [&](UploadState& s) -> std::optional<Result<bool>> {
        if (s.last_error) return failed(*s.last_error);
        const bool still_waiting = s.pending_request == target && s.completed_request < target;
        if (!still_waiting) return Result<bool>(s.completed_request >= target);
        // No file chooser can open on a page that is gone, or whose renderer is.
        if (tracker::session_gone(session))
            return fail(page::page_operation_error("UploadTracker::wait_until_inputted()", tracker::session_end_text(session)));
        return std::nullopt;
    });
    if (woken) return std::move(*woken);
    // Time is up: one final look.
    return shared_->read([&](const UploadState& s) -> Result<bool> {
        if (s.last_error) return failed(*s.last_error);
        return s.completed_request >= target;
    });
}

bool UploadTracker::task_finished() const {
    return shared_->read([](const UploadState& s) { return !s.task || s.task.finished(); });
}

namespace {

// The browser reads a file for as long as its size says. Most of those in /proc say 0 whatever
// they hold: the page would get them empty.
bool holds_more_than_its_size(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return true;
    struct stat st {};
    char byte = 0;
    const bool more = ::fstat(fd, &st) != 0 || ::pread(fd, &byte, 1, st.st_size) != 0;
    ::close(fd);
    return more;
}

}  // namespace

namespace upload {

Result<std::string> normalize_upload_path(const std::string& path) {
    std::filesystem::path p(path);
    if (p.is_absolute()) return settings::path_text(p);
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(QuorvaleError::from_io(ec));
    // Joined without resolving "." or "..": an empty text gives the directory and one separator.
    std::string joined = cwd.native();
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined += path;
    return settings::path_text(std::filesystem::path(joined));
}

Result<std::vector<std::string>> prepare_upload_file_paths(const UploadFilesInput& files) {
    std::vector<std::string> out;
    out.reserve(files.paths.size());
    for (const auto& p : files.paths) {
        auto n = normalize_upload_path(p);
        if (!n) return fail(std::move(n.error()));
        out.push_back(std::move(*n));
    }
    return out;
}

Result<void> check_upload_file(const std::string& path) {
    const auto refused = [&](settings::Message (*message)(std::string_view)) -> Result<void> {
        auto quoted = page::json_string(path);
        return fail(QuorvaleError::BrowserOperation(message(quoted ? *quoted : path))
                        .with_code(QuorvaleError::Code::InvalidInput));
    };
    if (path.find('\0') != std::string::npos) return refused(settings::upload_path_contains_nul_message);
    if (path.find('\n') != std::string::npos) return refused(settings::upload_path_contains_line_feed_message);
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return refused(settings::upload_file_missing_message);
    if (status.type() == std::filesystem::file_type::directory) return refused(settings::upload_file_is_directory_message);
    // The page would get the name and no content: a FIFO or a device reads as empty, a file
    // the browser may not read (or cannot reach) as an error.
    if (ec || ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0)
        return refused(settings::upload_file_unreadable_message);
    if (status.type() != std::filesystem::file_type::regular) return refused(settings::upload_file_not_regular_message);
    if (holds_more_than_its_size(path)) return refused(settings::upload_file_unreadable_message);
    return {};
}

Result<void> check_upload_files(const std::vector<std::string>& paths) {
    for (const auto& p : paths)
        if (auto usable = check_upload_file(p); !usable) return usable;
    return {};
}

rt::Task<std::expected<void, std::string>> apply_upload_files(cdp::PageHandle page, cdp::Json event,
                                                              std::vector<std::string> files) {
    const auto* node = event.if_contains("backendNodeId");
    if (!node || !(node->is_int64() || node->is_uint64())) {
        co_return std::unexpected(settings::localized(settings::fixed_text::file_chooser_without_backend_node_id));
    }
    // A folder input reports a single chooser; given files it would choose nothing.
    {
        page::Json describe;
        describe["backendNodeId"] = *node;
        auto described = co_await page::execute_page_command_async(page, "apply_upload_files()", "DOM.describeNode",
                                                                   std::move(describe));
        if (!described) co_return std::unexpected(described.error().message());
        if (upload::describes_folder_input(*described))
            co_return std::unexpected(settings::localized(settings::fixed_text::file_input_takes_folders));
    }
    const auto* mode = event.if_contains("mode");
    const bool multiple = mode && mode->is_string() && mode->as_string() == "selectMultiple";
    if (!multiple && files.size() > 1) files.resize(1);
    // Checked when handed over, but the chooser may open much later: a file gone since would
    // reach the page as one it cannot read.
    if (auto usable = upload::check_upload_files(files); !usable) co_return std::unexpected(usable.error().detail());
    boost::json::array list;
    for (auto& f : files) list.emplace_back(f);
    page::Json params;
    params["files"] = std::move(list);
    params["backendNodeId"] = *node;
    auto done = co_await page::execute_page_command_async(std::move(page), "apply_upload_files()",
                                                          "DOM.setFileInputFiles", std::move(params));
    if (!done) co_return std::unexpected(done.error().message());
    co_return std::expected<void, std::string>{};
}

bool describes_folder_input(const page::Json& described) {
    const auto* node = described.if_contains("node");
    if (!node || !node->is_object()) return false;
    const auto* attributes = node->as_object().if_contains("attributes");
    if (!attributes || !attributes->is_array()) return false;
    // Name, value, name, value, ...
    const auto& list = attributes->as_array();
    for (std::size_t i = 0; i < list.size(); i += 2) {
        if (list[i].is_string() && list[i].as_string() == "webkitdirectory") return true;
    }
    return false;
}

void finish_request(UploadShared& shared, std::uint64_t request_id, std::optional<std::string> error) {
    shared.update([&](UploadState& s) {
        if (s.pending_request == request_id) s.pending_request.reset();
        if (request_id > s.completed_request) s.completed_request = request_id;
        s.last_error = std::move(error);
    });
}

void set_last_error(UploadShared& shared, std::string text) {
    shared.update([&](UploadState& s) {
        s.files.reset();
        if (s.pending_request) {
            s.completed_request = std::max(s.completed_request, *s.pending_request);
            s.pending_request.reset();
        }
        s.last_error = std::move(text);
    });
}

QuorvaleError upload_tracker_not_running_error() {
    return QuorvaleError::PageOperation(settings::component_not_running_message(settings::component::upload_tracker));
}

}  // namespace upload
}  // namespace quorvale
