#pragma once
// The page: a cheap handle to one tab whose parts are all shared between copies.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "alert/alert.hpp"
#include "page/browser_link.hpp"
#include "console/console.hpp"
#include "locator/lookup_config.hpp"
#include "error.hpp"
#include "intercept/intercept.hpp"
#include "listener/listener.hpp"
#include "target/events.hpp"
#include "target/navigation.hpp"
#include "platform/cdp/browser.hpp"
#include "platform/cdp/dom.hpp"
#include "platform/guarded.hpp"
#include "platform/runtime/runtime.hpp"
#include "document/document.hpp"
#include "upload/upload.hpp"

namespace quorvale {

class BrowserLink;
class Page;
class Element;
class Frame;
namespace session {
class Session;
}
struct PageElementTarget;  // page/shortcuts.hpp

// What a page target's session keeps for every Page object of it: the navigation record and
// its consumer, and the trackers with their subscriptions and tasks. Made once, when the first
// page is built on the session; they end with it.
struct PageTrackers {
    std::shared_ptr<NavigationShared> navigation;
    std::shared_ptr<PageEvents> events;
    Interceptor interceptor;
    Console console;
    AlertTracker alert;
    UploadTracker upload;

    // Reads the frame tree, switches lifecycle events on and builds the rest; never fails (a
    // set-up failure is kept as the navigation's last error).
    static std::shared_ptr<PageTrackers> of_session(const std::shared_ptr<platform::runtime::Runtime>& runtime,
                                                    const platform::cdp::PageHandle& cdp_page);
};

class Page {
public:
    // A view of the target's trackers (PageTrackers), made with its session's first page.
    // Returns only once every tracker's subscription is in place. Never fails: a set-up failure
    // is kept as the navigation's last error.
    static Page new_with_load_mode(std::shared_ptr<platform::runtime::Runtime> runtime,
                                   platform::cdp::PageHandle cdp_page, LoadMode load_mode);

    Page with_browser(std::shared_ptr<BrowserLink> browser) &&;
    Page with_frame_caches(std::shared_ptr<FrameCache> frame_cache, std::shared_ptr<FrameConfigCache> config_cache) &&;

    Interceptor interceptor() const { return trackers_->interceptor; }
    // A new, idle network listener of this page; every call makes a separate one.
    Listener listener() const { return Listener::new_with_scope(runtime_, cdp_page_, trackers_->events, std::nullopt); }
    static Result<LoadMode> load_mode_value(const platform::Guarded<LoadMode>& cell);
    Result<LoadMode> load_mode_value() const { return load_mode_value(*load_mode_); }
    void set_load_mode(LoadMode mode) const { load_mode_->set(mode); }
    Result<std::shared_ptr<BrowserLink>> browser_backed_ref(std::string_view operation) const;
    Result<std::uint64_t> javascript_timeout_ms() const;
    Result<std::uint64_t> implicit_wait_timeout_ms() const;
    std::string target_id() const { return cdp_page_.target_id(); }

    // Dialogs.
    Result<std::optional<std::string>> alert_text() const { return trackers_->alert.alert_text(); }
    Result<bool> has_alert() const { return trackers_->alert.has_alert(); }
    // Leaving a page that asked first returns once the navigation the dialog held back has
    // its new document (or ended without one), within the time-out: what is read next is
    // read there.
    Result<std::optional<std::string>> handle_alert(bool accept, std::optional<std::string> prompt_text,
                                                    std::uint64_t timeout_ms) const;

    // Tabs.
    Result<std::size_t> tabs_count() const;
    Result<std::vector<std::string>> tab_ids() const;
    Result<Page> new_tab(std::optional<std::string> url, bool new_window, bool background, bool new_context) const;
    Result<void> activate() const;
    Result<std::int64_t> window_id() const;
    // The main frame's id from Page.getFrameTree.
    Result<std::string> main_frame_id() const;

    // Navigation (load modes, retries, history).
    Result<void> goto_(const std::string& target) const;
    Result<bool> wait_for_doc_loaded(std::uint64_t timeout_ms) const;
    // The same until `deadline`, each read under the smaller of its time-out and what is left.
    Result<bool> wait_for_doc_loaded_until(const platform::runtime::Deadline& deadline) const;
    Result<void> stop_loading() const;
    Result<std::string> ready_state() const;
    Result<bool> is_loading() const;
    // History steps and reloads return once the main frame shows the document they went to
    // (or moved within its own), not once it has loaded; Timeout after the page-load time-out.
    Result<bool> back(std::int64_t steps) const;
    Result<bool> forward(std::int64_t steps) const;
    Result<bool> navigate_history(std::int64_t delta) const;
    Result<void> refresh(bool ignore_cache) const;

    // Content and scripts.
    Result<std::string> url() const;
    Result<std::string> html() const;
    // The same reads under the smaller of their own time-out and what is left of `deadline`.
    Result<std::string> url_until(const platform::runtime::Deadline& deadline) const;
    Result<std::string> html_until(const platform::runtime::Deadline& deadline) const;
    Result<std::string> ready_state_until(const platform::runtime::Deadline& deadline) const;
    Result<std::string> title() const;
    Result<std::string> user_agent() const;
    // The markup as an offline document whose base URL is the page URL (none when unreadable).
    Result<session::Document> snapshot() const;
    Result<boost::json::value> evaluate(const std::string& script) const;
    // The same under the smaller of the script time-out and what is left of `deadline`.
    Result<boost::json::value> evaluate_until(const std::string& script,
                                              const platform::runtime::Deadline& deadline) const;
    Result<boost::json::value> evaluate_with_options(const std::string& script, std::optional<std::uint64_t> timeout_ms,
                                                     bool await_promise) const;
    Result<boost::json::value> evaluate_params_with_timeout(platform::cdp::Json params, std::uint64_t timeout_ms) const;
    // The same on one of the page's sessions (a frame's that runs in another process).
    Result<boost::json::value> evaluate_params_on(const platform::cdp::PageHandle& target, platform::cdp::Json params,
                                                  std::uint64_t timeout_ms) const;
    Result<boost::json::value> run_js(const std::string& script) const;
    Result<boost::json::value> run_js_with_options(const std::string& script, const boost::json::array& args,
                                                   bool as_expression, std::optional<std::uint64_t> timeout_ms) const;

    // Look-ups (page/lookup.cpp).
    Result<Element> find(std::string_view locator) const;
    Result<std::vector<Element>> find_all(std::string_view locator) const;
    Result<Element> wait_for(std::string_view locator, std::uint64_t timeout_ms) const;
    Result<Element> wait_for_raw(std::string_view locator, std::uint64_t timeout_ms) const;

    // Shortcuts (page/shortcuts.cpp): wait for the locator, then act on the element found.
    // Click, fill, attr and text wrap every failure after the locator parsed in a Diagnosed
    // error (operation, locator, URL, time-out, matched count, element state, reason).
    Result<void> click_with_timeout(std::string_view locator, std::uint64_t timeout_ms) const;
    // Types without clearing first.
    Result<void> fill(std::string_view locator, std::string_view text) const;
    Result<void> fill_with_timeout(std::string_view locator, std::string_view text, std::uint64_t timeout_ms) const;
    Result<std::optional<std::string>> attr(std::string_view locator, std::string_view name) const;
    Result<std::optional<std::string>> text(std::string_view locator) const;
    // One look-up, no wait: false when nothing matches (a selector the browser refuses included).
    Result<bool> remove_element(const PageElementTarget& target) const;
    // Arms the upload tracker, clicks the element and waits until the chooser it opened got the
    // files. On every failure, and when they were not applied in time, the request is
    // withdrawn again so that no later file chooser of the page receives these files.
    Result<bool> click_to_upload(std::string_view locator, const std::vector<std::string>& files,
                                 std::optional<std::uint64_t> timeout_ms, bool by_js) const;
    // Clicks the element and returns the page of the tab the click opened, once its address has
    // left about:blank and its document loaded (or the time-out passed).
    Result<Page> click_for_new_tab(std::string_view locator, std::optional<std::uint64_t> timeout_ms, bool by_js) const;
    Result<bool> wait_for_upload_paths_inputted(std::uint64_t timeout_ms) const {
        return trackers_->upload.wait_until_inputted(timeout_ms);
    }

    // Frames (page/frame.cpp): the frame of an iframe element, found by locator or given.
    Result<Frame> frame(std::string_view locator) const;
    Result<Frame> frame_with_timeout(std::string_view locator, std::uint64_t timeout_ms) const;
    Result<Frame> frame_from_element(Element owner) const;
    // The owner is consumed: it goes into the new frame, or is dropped on a cache hit or failure.
    Result<Frame> frame_from_element_with_config_source(Element owner, const std::shared_ptr<ConfigCell>& source) const;
    // Removes every entry of either cache whose frame id is not live.
    static Result<void> prune_frame_caches_for_live_ids(FrameCache& frame_cache, FrameConfigCache& config_cache,
                                                        const std::unordered_set<std::string>& live_ids);
    // Every frame id of the page (Page.getFrameTree), pre-order, main frame first.
    Result<std::vector<std::string>> download_scope_frame_ids() const;
    // The frame's parent and URL as the client's frame registry knows them; none for the main
    // frame (parent) and for frames the client does not know.
    platform::runtime::Task<Result<std::optional<std::string>>> frame_parent_id(std::string frame_id) const;
    platform::runtime::Task<Result<std::optional<std::string>>> frame_url_by_id(std::string frame_id) const;

    // Frame owners and DOM nodes as elements (page/frame_owner.cpp). Nodes are resolved to
    // remote objects directly (DOM.resolveNode), so nothing is written into the page.
    Result<Element> frame_owner_element_by_id(const std::string& frame_id) const;
    // The element of a DOM node given by backend node id, in whichever of the page's documents
    // (frames, shadow trees) it lives; no query path.
    Result<Element> resolve_dom_backend_node_id(std::int64_t backend_node_id) const;

    // Scripts in a frame's main world (page/frame_script.cpp). The context is the one the
    // client tracks for the frame; a frame between two documents is waited for until `deadline`.
    platform::runtime::Task<Result<std::int64_t>> frame_context_id(std::string frame_id,
                                                                   platform::runtime::Deadline deadline = {}) const;
    // One deadline (the given time-out or the page's script time-out, at least 1 ms) bounds the
    // whole call; a context that vanished meanwhile is looked up again and the script resent.
    Result<boost::json::value> evaluate_in_frame_with_options(const std::string& frame_id, const std::string& expression,
                                                              std::optional<std::uint64_t> timeout_ms,
                                                              bool await_promise) const;
    // The elements `expression` gives in the frame's main world (an element, an array of them,
    // or null for none), as remote objects of the frame's session: no marker is written and
    // nothing is searched page-wide. Bounded and retried like evaluate_in_frame_with_options,
    // under the page's script time-out.
    Result<std::vector<platform::cdp::ElementHandle>> frame_elements(const std::string& frame_id,
                                                                     const std::string& expression) const;
    // The session that runs the frame: the page's own, or the frame session of a frame that
    // runs in another process (or inside one).
    platform::cdp::PageHandle frame_page_handle(const std::string& frame_id) const;
    // Zoom, storage, clipboard, scrolling and the focused element (page/operations.cpp).
    Result<double> zoom_factor() const;
    Result<void> set_zoom_factor(double factor) const;
    Result<void> reset_zoom_factor() const;
    // No value removes the key.
    Result<void> set_local_storage(std::string_view key, std::optional<std::string_view> value) const;
    Result<void> set_session_storage(std::string_view key, std::optional<std::string_view> value) const;
    // Within what is left of the calling operation's one deadline.
    Result<void> ensure_clipboard_api_available(std::string_view operation,
                                                const platform::runtime::Deadline& deadline) const;
    Result<std::string> clipboard_read_text() const;
    Result<void> clipboard_write_text(std::string_view text) const;
    Result<void> scroll_down(double pixels) const;
    Result<void> scroll_up(double pixels) const;
    Result<void> scroll_right(double pixels) const;
    Result<void> scroll_left(double pixels) const;
    Result<void> scroll_to_top() const;
    Result<void> scroll_to_bottom() const;
    Result<void> scroll_to_location(double x, double y) const;
    // The focused element; none when nothing has the focus.
    Result<std::optional<Element>> active_element() const;
    // Removes these page markers from the main document (one script; none for an empty list).
    Result<void> clear_page_markers(const std::vector<std::string>& markers) const;
    // The same, sent without waiting (after a marking or a clearing that was given up on).
    void clear_page_markers_later(const std::vector<std::string>& markers) const;

    // Cookies and downloads through an HTTP session that looks like the page (page/cookies.cpp).
    Result<void> set_cookie(std::string_view name, std::string_view value, std::optional<std::string_view> url,
                            std::optional<std::string_view> domain, std::optional<std::string_view> path) const;
    Result<void> remove_cookie(std::string_view name, std::optional<std::string_view> url,
                               std::optional<std::string_view> domain, std::optional<std::string_view> path) const;
    Result<void> clear_cookies() const;
    // "n=v; n2=v2" of the browser's cookies for the page; none without cookies.
    Result<std::optional<std::string>> cookie_header() const;
    Result<std::optional<std::string>> download_path() const;
    // A fresh session with the page's user agent and download directory; with an http(s)
    // scope, seeded with the browser's cookies for `download_url`, each under its own domain,
    // path and Secure flag.
    Result<session::Session> build_download_session(std::optional<std::string_view> scope,
                                                    std::string_view download_url) const;
    Result<std::string> download_with_cookie_scope(std::string_view url, std::optional<std::string_view> scope) const;
    // Into the page's download directory under the server's (safe, never clobbering) name.
    Result<std::string> download(std::string_view url) const;
    // Into the file `path`, replacing it.
    Result<std::string> download_to(std::string_view url, const std::filesystem::path& path) const;

    // Screenshots as PNG (page/screenshot.cpp). Corners are (x, y) in CSS pixels of the document;
    // a left_top left of or above it is refused.
    using Point = std::pair<double, double>;
    Result<std::string> screenshot_bytes(bool full_page, std::optional<Point> left_top,
                                         std::optional<Point> right_bottom) const;
    Result<void> save_screenshot(const std::filesystem::path& path, bool full_page) const;

    // Closes the tab: through the browser when browser-backed, else with Page.close.
    Result<void> close() &&;

    // Parts.
    const std::shared_ptr<platform::runtime::Runtime>& runtime() const { return runtime_; }
    const platform::cdp::PageHandle& cdp_page() const { return cdp_page_; }
    const std::shared_ptr<BrowserLink>& browser() const { return browser_; }
    const std::shared_ptr<NavigationShared>& navigation() const { return trackers_->navigation; }
    // The page's one ordered event consumer: subscribe here for the page's events in arrival
    // order (see target/events.hpp).
    const std::shared_ptr<PageEvents>& events() const { return trackers_->events; }
    const Console& console() const { return trackers_->console; }
    const AlertTracker& alert_tracker() const { return trackers_->alert; }
    const UploadTracker& upload_tracker() const { return trackers_->upload; }
    const std::shared_ptr<ConfigCell>& element_config() const { return element_config_; }
    const std::shared_ptr<FrameCache>& frame_cache() const { return frame_cache_; }
    const std::shared_ptr<FrameConfigCache>& frame_config_cache() const { return frame_config_cache_; }
    std::optional<std::uint32_t> browser_pid() const { return browser_pid_; }
    void set_browser_pid(std::optional<std::uint32_t> pid) { browser_pid_ = pid; }
    // True once every background task of the page has ended.
    bool tasks_finished() const;

private:
    Page(std::shared_ptr<platform::runtime::Runtime> runtime, platform::cdp::PageHandle cdp_page,
         std::shared_ptr<const PageTrackers> trackers, LoadMode load_mode);

    std::shared_ptr<platform::runtime::Runtime> runtime_;
    platform::cdp::PageHandle cdp_page_;
    std::shared_ptr<BrowserLink> browser_;
    std::shared_ptr<const PageTrackers> trackers_;  // the session's, shared by every view of it
    std::shared_ptr<platform::Guarded<LoadMode>> load_mode_;
    std::optional<std::uint32_t> browser_pid_;
    std::shared_ptr<ConfigCell> element_config_;
    std::shared_ptr<FrameCache> frame_cache_;
    std::shared_ptr<FrameConfigCache> frame_config_cache_;
};

// A page cache entry: the page without its browser back-reference. The entry exists from the
// start of the page's construction, which its own lock guards, so building one target's page
// never holds up the cache's other targets.
struct CachedPage {
    std::mutex building;
    std::optional<Page> page;
};

namespace page {

// JSON null: none; a string: its text; anything else: JavaScript "{label} did not return a string or null: {json}".
Result<std::optional<std::string>> value_as_optional_string(boost::json::value value, std::string_view label);

// After a tab was brought to the front: returns once its document has the focus, up to half a
// second, and after at most a second (or at the deadline) when the page runs no script now.
// The tab is in front either way, so nothing here fails.
void await_document_focus(platform::runtime::Runtime& runtime, const platform::cdp::PageHandle& page,
                          const platform::runtime::Deadline& deadline = {});

}  // namespace page
}  // namespace quorvale
