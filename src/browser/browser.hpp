#pragma once
// A browser this system launched or attached to: the shared BrowserState and the cheap
// Browser handle over it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/launch_options.hpp"
#include "browser/tabs.hpp"
#include "page/browser_link.hpp"
#include "download/download.hpp"
#include "error.hpp"
#include "platform/cdp/browser.hpp"
#include "platform/guarded.hpp"
#include "platform/runtime/runtime.hpp"

namespace quorvale {

class Page;

struct BrowserDownloadNaming {
    std::optional<std::string> first;
    std::optional<std::string> second;
};

struct PageDownloadSettings {
    std::optional<std::filesystem::path> download_dir;
};

struct ResolvedDownloadSettings {};

// A page cache entry; defined by the page code. Entries never refer back to the state.
struct CachedPage;

// The DevTools browser handle behind the FIFO lock every browser-level command takes. A signal
// handler's browser-level call (a close on SIGTERM) shares it with the call it interrupted, which
// sends nothing until the handler is done.
struct CdpBrowser {
    platform::runtime::AsyncMutex mutex{platform::runtime::AsyncMutex::InCheck::Share};
    platform::cdp::BrowserHandle handle;
};

using NewestTabCell = platform::Guarded<std::optional<std::string>>;

struct BrowserState final : BrowserLink, std::enable_shared_from_this<BrowserState> {
    std::shared_ptr<platform::runtime::Runtime> runtime;
    std::unique_ptr<CdpBrowser> cdp_browser;
    std::string address;
    std::shared_ptr<DownloadShared> downloads;
    std::shared_ptr<download::DownloadMoves> download_moves;
    platform::cdp::EventStream::Sender download_events;
    std::shared_ptr<NewestTabCell> newest_tab;
    platform::Guarded<std::optional<std::filesystem::path>> download_path;
    platform::Guarded<DownloadFileExistsMode> download_file_exists;
    platform::Guarded<BrowserDownloadNaming> download_naming;
    platform::Guarded<LoadMode> load_mode;
    platform::Guarded<std::map<std::string, std::shared_ptr<CachedPage>>> pages;
    platform::Guarded<std::map<std::string, std::string>> isolated_contexts;
    platform::Guarded<std::map<std::string, PageDownloadSettings>> page_download_settings;
    platform::Guarded<std::map<std::string, ResolvedDownloadSettings>> resolved_download_settings;
    std::filesystem::path download_dir;
    std::optional<std::filesystem::path> temp_user_data_dir;
    std::optional<std::filesystem::path> temp_download_dir;
    // An attached browser's: removes temp_download_dir should this process be killed.
    std::unique_ptr<platform::cdp::RemoveIfWeDie> temp_dirs_if_killed;
    platform::runtime::TaskHandle download_task;
    platform::runtime::TaskHandle handler_task;
    platform::runtime::TaskHandle tab_created_task;
    platform::runtime::TaskHandle tab_destroyed_task;
    std::optional<std::uint32_t> browser_pid;
    // Incognito: the off-the-record browser context every page opens in (the browser's own
    // --incognito window is not where DevTools opens targets).
    std::optional<std::string> default_context;
    bool launched = false;
    bool headless = false;

    BrowserState() = default;
    BrowserState(const BrowserState&) = delete;
    BrowserState& operator=(const BrowserState&) = delete;
    // Lets the moves of completed downloads end, aborts the four tasks, then releases the
    // runtime and the DevTools handle (which ends a launched process still running).
    ~BrowserState();

    // A page's tab operations, through the browser over this state.
    Result<std::vector<std::string>> tab_ids(const platform::runtime::Deadline& deadline = {}) override;
    Result<std::size_t> tabs_count() override;
    Result<Page> new_tab(std::optional<std::string> url, bool new_window, bool background, bool new_context) override;
    Result<void> activate_tab(std::string_view selector, const platform::runtime::Deadline& deadline) override;
    Result<std::optional<std::string>> wait_for_new_tab_from(const std::vector<std::string>& before,
                                                             const std::optional<std::string>& origin,
                                                             std::uint64_t timeout_ms,
                                                             const std::function<bool()>& origin_gone = {}) override;
    Result<Page> wait_for_page(const std::string& target_id, std::uint64_t timeout_ms) override;
    Result<void> close_target(const std::string& target_id) override;
    Result<std::size_t> close_tabs(std::string_view target, bool others) override;
    Result<std::optional<std::string>> page_download_path(const std::string& target_id) override;
};

class Browser {
public:
    static Result<Browser> launch(LaunchOptions options);
    // The temporary download directory goes below `tmp_path` when given (as a launch's does).
    static Result<Browser> connect(std::string_view address, std::optional<std::filesystem::path> tmp_path = std::nullopt);

    // Closes a launched browser and waits for its process; empties the caches and removes the
    // temporary directories (an attached browser keeps running).
    Result<void> close() const;

    // With a deadline, each command runs under the smaller of its time-out and what is left.
    Result<std::vector<TabInfo>> tab_infos(const platform::runtime::Deadline& deadline = {}) const;
    Result<std::vector<std::string>> tab_ids(const platform::runtime::Deadline& deadline = {}) const;
    Result<std::size_t> tabs_count() const;

    Result<std::optional<std::string>> tracked_newest_tab_id() const;
    Result<void> set_tracked_newest_tab_id(std::optional<std::string> id) const;
    Result<void> seed_newest_tab_id_from_tab_infos() const;
    // Ends early with none, without the time-out error, once `origin_gone` says so after a
    // listing that showed no new tab.
    Result<std::optional<std::string>> wait_for_new_tab_from(const std::vector<std::string>& before,
                                                             const std::optional<std::string>& origin,
                                                             std::uint64_t timeout_ms,
                                                             const std::function<bool()>& origin_gone = {}) const;

    Result<LoadMode> load_mode_value() const;
    Result<TimeoutConfig> timeouts() const;
    Result<std::uint64_t> retry_times() const;
    Result<std::uint64_t> retry_interval_millis() const;
    Result<std::optional<std::string>> download_path() const;
    Result<void> set_download_path(std::filesystem::path path) const;

    const std::shared_ptr<BrowserState>& state() const { return state_; }
    // A handle over a state that a page carries as its back-reference.
    static Browser from_state(std::shared_ptr<BrowserState> state) { return Browser(std::move(state)); }

    // Pages: every page handed out passes through realize_page, which keeps one Page per
    // target id in the page cache while caching is on.
    Result<Page> new_page(std::optional<std::string> url) const;
    Result<Page> realize_page(platform::cdp::PageHandle handle, LoadMode load_mode) const;
    Result<Page> get_page(const std::string& target_id, const platform::runtime::Deadline& deadline = {}) const;
    Result<Page> wait_for_page(const std::string& target_id, std::uint64_t timeout_ms) const;
    Result<void> remove_cached_page(const std::string& target_id) const;
    Result<Page> new_tab(std::optional<std::string> url, bool new_window, bool background, bool new_context) const;
    Result<std::optional<std::string>> isolated_context_id(const std::string& target_id) const;
    Result<void> record_isolated_context(const std::string& target_id, const std::string& context_id) const;
    Result<void> dispose_browser_context(const std::string& context_id) const;
    Result<void> activate_tab(std::string_view selector, const platform::runtime::Deadline& deadline = {}) const;
    Result<std::size_t> close_tabs(std::string_view target, bool others) const;
    Result<void> close_target(const std::string& target_id) const;
    Result<std::optional<std::string>> page_download_path(const std::string& target_id) const;

private:
    explicit Browser(std::shared_ptr<BrowserState> state) : state_(std::move(state)) {}
    std::shared_ptr<BrowserState> state_;
};

namespace browser {

// Starts the target-created and target-destroyed tasks that keep the newest-tab cell current.
Result<std::pair<platform::runtime::TaskHandle, platform::runtime::TaskHandle>> attach_newest_tab_tracker(
    const std::shared_ptr<platform::runtime::Runtime>& runtime, const platform::cdp::BrowserHandle& handle,
    std::shared_ptr<NewestTabCell> cell);

// The root events that change the tab listing, for the browser's polling waits: subscribed
// before a check, so that a change after it wakes the wait.
platform::cdp::EventStream subscribe_tab_changes(const BrowserState& state);
// Blocks the calling thread until an event comes (every queued one is taken) or `until`.
void wait_for_tab_change(const BrowserState& state, platform::cdp::EventStream& changes,
                         platform::runtime::Deadline until);

// Applies one Target.targetCreated / Target.targetDestroyed event to the cell.
void record_target_created(NewestTabCell& cell, const boost::json::object& params);
void record_target_destroyed(NewestTabCell& cell, const boost::json::object& params);

}  // namespace browser

namespace launch {

using PortRangeArg = std::optional<std::pair<std::uint16_t, std::uint16_t>>;

// The first port of [start, end) (default 9600-59600) that 127.0.0.1 can bind.
Result<std::uint16_t> find_free_port(PortRangeArg range = std::nullopt);

// True only for "127.0.0.1:{port}" with something accepting on that port within 200 ms.
bool local_debugger_address_is_open(std::string_view address);

std::string resolved_launch_options_address(const LaunchOptions& options);

Result<void> configure_download_behavior(const std::shared_ptr<platform::runtime::Runtime>& runtime,
                                         const platform::cdp::BrowserHandle& handle,
                                         const std::filesystem::path& directory);

// The same command sent at once and answered by finish(), so that what a launch or attach does
// meanwhile need not wait for the browser's reply. finish() gives the errors of the blocking form.
struct PendingDownloadBehavior {
    std::shared_ptr<platform::runtime::Runtime> runtime;
    std::shared_ptr<platform::runtime::EventQueue<Result<platform::cdp::Json>>> answer;
    Result<void> finish();
};
PendingDownloadBehavior start_download_behavior(const std::shared_ptr<platform::runtime::Runtime>& runtime,
                                                const platform::cdp::BrowserHandle& handle,
                                                const std::filesystem::path& directory);

QuorvaleError browser_launch_error(std::string_view label, std::string_view failure);
QuorvaleError browser_operation_error(std::string_view label, std::string_view detail);

}  // namespace launch
}  // namespace quorvale
