// Tab listing, the newest-tab tracker, the settings cells and closing.
#include <algorithm>
#include <chrono>
#include <system_error>

#include "browser/browser.hpp"
#include "browser/profile.hpp"
#include "browser/runner.hpp"
#include "download/store.hpp"
#include "platform/cdp/fields.hpp"
#include "platform/runtime/interrupt.hpp"
#include "platform/text/unicode.hpp"
#include "settings.hpp"

namespace quorvale {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;

namespace browser {
namespace {

rt::Task<void> track_created(std::shared_ptr<NewestTabCell> cell, cdp::EventStream events) {
    for (;;) {
        auto event = co_await events.next();
        if (!event) break;
        record_target_created(*cell, event->params());
    }
}

rt::Task<void> track_destroyed(std::shared_ptr<NewestTabCell> cell, cdp::EventStream events) {
    for (;;) {
        auto event = co_await events.next();
        if (!event) break;
        record_target_destroyed(*cell, event->params());
    }
}

}  // namespace

cdp::EventStream subscribe_tab_changes(const BrowserState& state) {
    return state.cdp_browser->handle.subscribe(
        {"Target.targetCreated", "Target.targetInfoChanged", "Target.targetDestroyed"});
}

namespace {
rt::Task<void> next_change(cdp::EventStream& changes, rt::Deadline until) {
    (void)co_await changes.next(until);
    while (changes.try_next()) {}
}
}  // namespace

void wait_for_tab_change(const BrowserState& state, cdp::EventStream& changes, rt::Deadline until) {
    // An ended stream (connection gone) would wake at once: the interval is slept instead.
    if (changes.closed() || !state.runtime->block_on(next_change(changes, until))) {
        (void)rt::pause_until(until);
    }
}

void record_target_created(NewestTabCell& cell, const boost::json::object& params) {
    const auto* info = params.if_contains("targetInfo");
    if (!info || !info->is_object()) return;
    const auto& o = info->as_object();
    if (!is_tab_target(cdp::text_of(o, "type"), cdp::text_of(o, "url"))) return;
    cell.set(cdp::text_of(o, "targetId"));
}

void record_target_destroyed(NewestTabCell& cell, const boost::json::object& params) {
    const std::string id = cdp::text_of(params, "targetId");
    cell.with([&](std::optional<std::string>& newest) {
        if (newest && *newest == id) newest.reset();
    });
}

Result<std::pair<rt::TaskHandle, rt::TaskHandle>> attach_newest_tab_tracker(const std::shared_ptr<rt::Runtime>& runtime,
                                                                           const cdp::BrowserHandle& handle,
                                                                           std::shared_ptr<NewestTabCell> cell) {
    // Registration takes effect when subscribe returns; it neither waits nor fails, so the
    // registration labels ("...register_target_created_listener()" and the destroyed twin)
    // never reach an error.
    cdp::EventStream created = handle.subscribe({"Target.targetCreated"});
    cdp::EventStream destroyed = handle.subscribe({"Target.targetDestroyed"});
    rt::TaskHandle created_task = runtime->spawn(track_created(cell, std::move(created)));
    rt::TaskHandle destroyed_task = runtime->spawn(track_destroyed(std::move(cell), std::move(destroyed)));
    return std::make_pair(std::move(created_task), std::move(destroyed_task));
}

}  // namespace browser

// Tabs.

Result<std::vector<TabInfo>> Browser::tab_infos(const rt::Deadline& deadline) const {
    auto reply =
        launch::execute_browser_command_blocking(*state_, "Target.getTargets", {}, "Browser::tab_infos()", deadline);
    if (!reply) return fail(std::move(reply.error()));
    std::vector<TabInfo> tabs;
    if (const auto* infos = reply->if_contains("targetInfos"); infos && infos->is_array()) {
        tabs = browser::tab_infos_from_targets(infos->as_array());
    }
    auto newest = tracked_newest_tab_id();
    if (!newest) return fail(std::move(newest.error()));
    browser::move_newest_tab_info_to_front(tabs, *newest);
    return tabs;
}

Result<std::vector<std::string>> Browser::tab_ids(const rt::Deadline& deadline) const {
    auto tabs = tab_infos(deadline);
    if (!tabs) return fail(std::move(tabs.error()));
    std::vector<std::string> ids;
    ids.reserve(tabs->size());
    for (auto& tab : *tabs) ids.push_back(std::move(tab.id));
    return ids;
}

Result<std::size_t> Browser::tabs_count() const {
    auto tabs = tab_infos();
    if (!tabs) return fail(std::move(tabs.error()));
    return tabs->size();
}

// Newest tab.

Result<std::optional<std::string>> Browser::tracked_newest_tab_id() const { return state_->newest_tab->get(); }

Result<void> Browser::set_tracked_newest_tab_id(std::optional<std::string> id) const {
    state_->newest_tab->set(std::move(id));
    return {};
}

Result<void> Browser::seed_newest_tab_id_from_tab_infos() const {
    auto tabs = tab_infos();
    if (!tabs) return fail(std::move(tabs.error()));
    return set_tracked_newest_tab_id(tabs->empty() ? std::nullopt : std::optional<std::string>(tabs->front().id));
}

Result<std::optional<std::string>> Browser::wait_for_new_tab_from(const std::vector<std::string>& before,
                                                                  const std::optional<std::string>& origin_given,
                                                                  std::uint64_t timeout_ms,
                                                                  const std::function<bool()>& origin_gone) const {
    auto tracked = tracked_newest_tab_id();
    if (!tracked) return fail(std::move(tracked.error()));
    std::optional<std::string> origin;
    if (origin_given) {
        std::string trimmed(platform::text::trim(*origin_given));
        if (!trimmed.empty()) origin = std::move(trimmed);
    }
    // Only a tab that the caller names opens the tabs to wait for; a guessed one need not.
    const std::optional<std::string> opener = origin;
    if (!origin) {
        if (*tracked && std::find(before.begin(), before.end(), **tracked) != before.end()) {
            origin = *tracked;
        } else if (!before.empty()) {
            origin = before.front();
        }
    }
    const auto deadline = rt::Deadline::after_ms(std::max<std::uint64_t>(timeout_ms, 1));
    // A new tab wakes the wait; 50 ms is only its longest pause. One stream for the whole wait:
    // what comes during a check stays queued and wakes the next pause at once.
    auto changes = browser::subscribe_tab_changes(*state_);
    for (;;) {
        // Read before the listing: a tab the origin opened before it went is in that listing.
        const bool gone = origin_gone && origin_gone();
        // Each listing gets what is left of the wait; one cut short by its end ends the wait.
        auto listed = tab_infos(deadline);
        if (!listed && deadline.expired() && listed.error().kind() == QuorvaleError::Kind::Timeout) break;
        if (!listed) return fail(std::move(listed.error()));
        // What another tab opened meanwhile (another thread's click) is not this click's tab.
        const auto current = browser::tab_ids_openable_by(*listed, before, opener);
        auto newest = tracked_newest_tab_id();
        if (!newest) return fail(std::move(newest.error()));
        std::optional<std::string> candidate;
        if (*newest && std::find(current.begin(), current.end(), **newest) != current.end()) {
            candidate = *newest;
        } else if (!current.empty()) {
            candidate = current.front();
        }
        if (auto id = launch::find_new_tab_id(before, current, origin, candidate)) return id;
        if (gone) return std::optional<std::string>{};
        if (deadline.expired() || rt::interrupted()) break;
        browser::wait_for_tab_change(*state_, changes, rt::Deadline::after(std::chrono::milliseconds(50)).min(deadline));
    }
    if (settings::snapshot().raise_on_wait_timeout) {
        return fail(settings::timeout_error("Browser::wait_for_new_tab()", timeout_ms));
    }
    return std::optional<std::string>{};
}

// Settings cells.

Result<LoadMode> Browser::load_mode_value() const { return state_->load_mode.get(); }
Result<TimeoutConfig> Browser::timeouts() const { return state_->timeouts.get(); }
Result<std::uint64_t> Browser::retry_times() const { return state_->retry_times.get(); }
Result<std::uint64_t> Browser::retry_interval_millis() const { return state_->retry_interval_millis.get(); }

Result<std::optional<std::string>> Browser::download_path() const {
    auto path = state_->download_path.get();
    if (!path) return std::optional<std::string>{};
    return std::optional<std::string>(settings::path_text(*path));
}

Result<void> Browser::set_download_path(std::filesystem::path path) const {
    if (auto ok = launch::create_download_directory(path); !ok) return fail(std::move(ok.error()));
    // What the browser itself downloads (a link, a navigation) is moved there once complete.
    if (state_->downloads) {
        const auto clash = [&] {
            switch (state_->download_file_exists.get()) {
                case DownloadFileExistsMode::Overwrite: return platform::fs::Clash::Overwrite;
                case DownloadFileExistsMode::Skip: return platform::fs::Clash::Skip;
                default: return platform::fs::Clash::Rename;
            }
        }();
        download::set_destination(*state_->downloads, download::Destination{state_->download_dir, path, clash});
    }
    state_->download_path.set(std::move(path));
    return {};
}

// Close.

namespace {

// Asks the browser to close; it has gone once its process exits. The handle's lock comes back
// held, for the rest of the close.
rt::Task<Result<rt::AsyncMutex::Guard>> request_close(const BrowserState& state) {
    auto guard = co_await launch::lock_with_cdp_timeout(state.cdp_browser->mutex, "Browser::close().lock()");
    if (!guard) co_return fail(std::move(guard.error()));
    auto closed = co_await launch::run_browser_future_with_cdp_timeout(state.cdp_browser->handle.call("Browser.close"),
                                                                       "Browser::close()");
    if (!closed) co_return fail(std::move(closed.error()));
    co_return std::move(*guard);
}

// Reaping the process removes its temporary directories.
rt::Task<Result<void>> wait_exited(const BrowserState& state, rt::Deadline deadline, std::uint64_t ms) {
    bool exited = co_await state.cdp_browser->handle.wait_exit(deadline);
    if (!exited) co_return fail(settings::timeout_error("Browser::close().wait()", ms));
    co_return Result<void>{};
}

// How long the close of an attached browser waits for it to take the reset below: one that
// has stopped answering (a frozen process) is not waited for a whole command time-out, as the
// close itself asks nothing else of it.
constexpr auto kAttachedResetLimit = std::chrono::seconds(3);

// An attached browser keeps running and would go on saving into the directory removed below.
rt::Task<Result<void>> reset_download_behavior(const BrowserState& state, rt::Deadline deadline) {
    auto guard = co_await launch::lock_with_cdp_timeout(state.cdp_browser->mutex, "Browser::close().lock()", deadline);
    if (!guard) co_return fail(std::move(guard.error()));
    cdp::Json params;
    params["behavior"] = "default";
    auto sent = co_await launch::execute_browser_handle_command_async(
        state.cdp_browser->handle, "Browser.setDownloadBehavior", std::move(params), "Browser::close()", deadline);
    if (!sent) co_return fail(std::move(sent.error()));
    co_return Result<void>{};
}

void remove_tree(const std::optional<std::filesystem::path>& dir) {
    if (!dir) return;
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);  // a directory already gone is fine
}

// The error for downloads whose move out of the temporary directory did not end in time.
Result<void> unsaved_downloads(const BrowserState& state, const std::vector<DownloadInfo>& unsaved) {
    if (unsaved.empty()) return {};
    const auto dir = state.download_path.get();
    std::string detail;
    for (const auto& info : unsaved) {
        if (!detail.empty()) detail += "; ";
        detail += std::string(settings::localized_fill(settings::template_text::browser_download_not_saved,
                                                       {download::saved_file_name(info), dir.value_or(""),
                                                        info.save_error.value_or("")}));
    }
    return fail(QuorvaleError::Io(std::move(detail)));
}

// A launched browser that has gone leaves nothing for its connection, the drain of its output
// or the runtime's threads to serve: they go now, not with the last handle of the browser (a
// page kept after the close). Later calls fail as they would on the closed connection.
void let_go_of_ended_browser(const BrowserState& state) {
    const auto& handle = state.cdp_browser->handle;
    handle.connection().close();
    if (auto* process = handle.process()) process->let_go();
    state.runtime->shutdown(cdp::kConnectionClosed);
}

}  // namespace

Result<void> Browser::close() const {
    BrowserState& state = *state_;
    // Only the process that launched or attached the browser closes it.
    if (auto why = state.runtime->foreign_use()) return fail(launch::browser_command_error("Browser::close()", *why));
    const auto d = settings::cdp_timeout_duration();
    const auto ms = settings::timeout_duration_millis(d);
    // What the browser reported before it went is recorded, and the downloads it completed are
    // moved out of the temporary directory before that goes: within one command time-out,
    // together with the wait for the process.
    std::vector<DownloadInfo> unsaved;
    auto settle = [&](bool until_end, const rt::Deadline& deadline) {
        if (!state.downloads || !state.download_moves) return;
        auto cut = download::settle_downloads(*state.downloads, *state.download_moves, state.download_events,
                                              until_end, deadline.time_point());
        unsaved.insert(unsaved.end(), cut.begin(), cut.end());
    };
    if (state.launched) {
        Result<void> done;
        if (auto held = launch::block_on_runtime(*state.runtime, request_close(state), "Browser::close()")) {
            const auto deadline = rt::Deadline::after(d);
            settle(true, deadline);
            done = launch::block_on_runtime(*state.runtime, wait_exited(state, deadline, ms), "Browser::close()");
        } else {
            done = fail(std::move(held.error()));
        }
        if (!done) {
            // A browser that died, or whose connection is gone for good, can never be closed
            // over DevTools; one that did not close in time (it stopped answering, or did not
            // exit when told to) is not waited for again, nor one whose close was interrupted
            // (Ctrl-C): each is reaped (ended first if it still runs) and its temporary
            // directories go, and the failure is still reported. One that refused the close is
            // left as it is.
            const auto& handle = state.cdp_browser->handle;
            const bool ran_out = done.error().root().kind() == QuorvaleError::Kind::Timeout;
            const bool cut = rt::interrupted();
            if (auto* process = handle.process();
                process && (ran_out || cut || handle.connection().closed() || !process->running())) {
                rt::InterruptShield shield;  // what the close began is finished
                // Interrupted or out of time, it is ended first: the wait for what it reported
                // then ends with its connection instead of a second time-out for a browser that
                // may not answer.
                if (cut || ran_out) process->terminate();
                settle(true, rt::Deadline::after(d));
                process->terminate();
                remove_tree(state.temp_user_data_dir);
                remove_tree(state.temp_download_dir);
                let_go_of_ended_browser(state);
            }
            return done;
        }
    } else {
        const auto reset_deadline = rt::Deadline::after(std::min<settings::Duration>(d, kAttachedResetLimit));
        (void)launch::block_on_runtime(*state.runtime, reset_download_behavior(state, reset_deadline),
                                       "Browser::close()");
        rt::InterruptShield shield;  // completed downloads are moved out before their directory goes
        settle(false, rt::Deadline::after(d));
    }
    // Entries are released after the cell's lock is let go.
    (void)state.pages.exchange({});
    (void)state.isolated_contexts.exchange({});
    remove_tree(state.temp_user_data_dir);
    remove_tree(state.temp_download_dir);
    if (state.launched) let_go_of_ended_browser(state);
    return unsaved_downloads(state, unsaved);
}

}  // namespace quorvale
