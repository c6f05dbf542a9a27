/*
 * Builds Page objects over a browser session and answers their tab-level calls: time-outs, tabs,
 * activation, window and frame ids, closing. The state that follows a page (navigation, events,
 * console, alerts, uploads) sits in one PageTrackers set, which is requested through the session's
 * keep call and held by shared pointer. Setting that set up runs in a fixed order: seed from the
 * frame tree, lifecycle events on, event listeners attached, then a catch-up. A Page starts
 * without a browser link; with_browser adds it, and the calls on tabs fail with an
 * unsupported-operation error until then. Commands are built as tasks and run to their end on the
 * page's runtime by block_on.
 */
#include "page/page.hpp"

#include <boost/json/serialize.hpp>

#include "target/runner.hpp"
#include "settings.hpp"

namespace quorvale {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;

// Every Page starts with its own empty frame caches and its own load mode cell; only the trackers
// come from outside. The none-element flag is read from the settings here, at construction.
Page::Page(std::shared_ptr<rt::Runtime> runtime, cdp::PageHandle cdp_page, std::shared_ptr<const PageTrackers> trackers,
           LoadMode load_mode)
    : runtime_(std::move(runtime)),
      cdp_page_(std::move(cdp_page)),
      trackers_(std::move(trackers)),
      load_mode_(std::make_shared<platform::Guarded<LoadMode>>(load_mode)) {
    element::ElementsOneConfig config;
    config.none_element_config_flag = settings::snapshot().none_element_config_flag;
    element_config_ = std::make_shared<ConfigCell>(std::move(config));
    frame_cache_ = std::make_shared<FrameCache>();
    frame_config_cache_ = std::make_shared<FrameConfigCache>();
}

Page Page::new_with_load_mode(std::shared_ptr<rt::Runtime> runtime, cdp::PageHandle cdp_page, LoadMode load_mode) {
    // The lambda borrows runtime and cdp_page by reference, so both may be moved from only after
    // keep has returned. The cast below relies on the key "page trackers" being used for nothing
    // but a PageTrackers.
    auto kept = cdp_page.session().keep("page trackers", [&] { return PageTrackers::of_session(runtime, cdp_page); });
    auto trackers = std::static_pointer_cast<const PageTrackers>(std::move(kept));
    return Page(std::move(runtime), std::move(cdp_page), std::move(trackers), load_mode);
}

// A failed frame tree or lifecycle command does not stop the set-up: the error is stored as the
// navigation's last error and the trackers are returned all the same.
std::shared_ptr<PageTrackers> PageTrackers::of_session(const std::shared_ptr<rt::Runtime>& runtime,
                                                       const cdp::PageHandle& cdp_page) {
    PageNavigationSnapshot seed;
    std::optional<std::string> setup_error;
    // The session's own set-up read the frame tree and switched lifecycle events on just now;
    // the first page on it takes those answers instead of asking again.
    auto tree = [&]() -> Result<page::Json> {
        if (auto fresh = cdp_page.session().take_setup_frame_tree()) return std::move(*fresh);
        return page::block_on(*runtime,
                              page::execute_page_command_async(cdp_page, "Page::initial_navigation_snapshot()",
                                                               "Page.getFrameTree"),
                              "Page::initial_navigation_snapshot()");
    }();
    if (tree) {
        const auto* ft = tree->if_contains("frameTree");
        const auto* frame = ft && ft->is_object() ? ft->as_object().if_contains("frame") : nullptr;
        if (frame && frame->is_object()) {
            const auto& f = frame->as_object();
            // A field that is missing or not a string becomes an empty string, so a partial frame
            // still seeds what it has.
            auto text = [&](const char* name) {
                const auto* v = f.if_contains(name);
                return v && v->is_string() ? std::string(v->as_string()) : std::string();
            };
            seed.main_frame_id = text("id");
            seed.loader_id = text("loaderId");
            seed.url = page::frame_url_with_fragment(f);
        }
    } else {
        // Only kept for now: the navigation state that will hold it is created from the seed
        // below.
        setup_error = tree.error().message();
    }
    auto navigation = std::make_shared<NavigationShared>(seed);

    // Starts as a success, so a session that already has lifecycle events on skips the command and
    // still gets the flag set below.
    Result<page::Json> lifecycle = page::Json{};
    if (!cdp_page.session().setup_lifecycle_events()) {
        page::Json params;
        params["enabled"] = true;
        lifecycle = page::block_on(*runtime,
                                   page::execute_page_command_async(cdp_page, "Page::set_lifecycle_events_enabled()",
                                                                    "Page.setLifecycleEventsEnabled", std::move(params)),
                                   "Page::set_lifecycle_events_enabled()");
    }
    if (lifecycle) {
        std::lock_guard lock(navigation->mutex);
        navigation->state.lifecycle_events = true;
    }
    // One error is recorded at most, and the lifecycle one wins: with both failed, the frame
    // tree's message is dropped.
    if (!lifecycle) {
        page::set_navigation_last_error(*navigation, lifecycle.error().message());
    } else if (setup_error) {
        page::set_navigation_last_error(*navigation, std::move(*setup_error));
    }

    auto events = PageEvents::attach(cdp_page, navigation);
    // Runs after the listeners are attached. The other way round, a main frame change falling
    // between the two steps would be seen by neither.
    if (auto frames = cdp_page.session().frames()) page::catch_up_main_frame(*navigation, *frames);
    // navigation and events are moved into the set, so this has to stay their last use.
    return std::make_shared<PageTrackers>(PageTrackers{
        std::move(navigation), std::move(events), Interceptor(runtime, cdp_page), Console::create(runtime, cdp_page),
        AlertTracker::create(runtime, cdp_page), UploadTracker::create(runtime, cdp_page)});
}

// Consumes the Page it is called on and hands it back by value, so it chains on a temporary or a
// moved Page.
Page Page::with_browser(std::shared_ptr<BrowserLink> browser) && {
    browser_ = std::move(browser);
    return std::move(*this);
}

// Replaces the empty caches from the constructor, which lets several pages work on the same ones.
Page Page::with_frame_caches(std::shared_ptr<FrameCache> frame_cache, std::shared_ptr<FrameConfigCache> config_cache) && {
    frame_cache_ = std::move(frame_cache);
    frame_config_cache_ = std::move(config_cache);
    return std::move(*this);
}

Result<LoadMode> Page::load_mode_value(const platform::Guarded<LoadMode>& cell) { return cell.get(); }

// The operation is passed as a bare name; "tab_ids" appears in the message as "tab_ids()".
Result<std::shared_ptr<BrowserLink>> Page::browser_backed_ref(std::string_view operation) const {
    if (browser_) return browser_;
    return fail(QuorvaleError::UnsupportedOperation(
        settings::browser_backed_page_only_message(std::string(operation) + "()")));
}

// Without a browser link the limit is a fixed 30000 ms. With one it is read on each call, so a
// changed time-out counts from the next call on.
Result<std::uint64_t> Page::javascript_timeout_ms() const {
    if (!browser_) return 30000;
    return browser_->timeouts.get().script_ms;
}

Result<std::uint64_t> Page::implicit_wait_timeout_ms() const {
    if (!browser_) return 10000;
    return browser_->timeouts.get().base_ms;
}

Result<std::size_t> Page::tabs_count() const {
    auto b = browser_backed_ref("tabs_count");
    if (!b) return fail(std::move(b.error()));
    return (*b)->tabs_count();
}

Result<std::vector<std::string>> Page::tab_ids() const {
    auto b = browser_backed_ref("tab_ids");
    if (!b) return fail(std::move(b.error()));
    return (*b)->tab_ids();
}

Result<Page> Page::new_tab(std::optional<std::string> url, bool new_window, bool background, bool new_context) const {
    auto b = browser_backed_ref("new_tab");
    if (!b) return fail(std::move(b.error()));
    return (*b)->new_tab(std::move(url), new_window, background, new_context);
}

// Fails only when the bring-to-front command does. The focus wait after it returns nothing, so a
// page that never gains focus still counts as activated.
Result<void> Page::activate() const {
    auto task = page::run_page_future_with_cdp_timeout<page::Json>(cdp_page_.call("Page.bringToFront"), "bring to front");
    auto done = page::block_on(*runtime_, std::move(task), "bring to front");
    if (!done) return fail(std::move(done.error()));
    page::await_document_focus(*runtime_, cdp_page_);
    return {};
}

Result<std::int64_t> Page::window_id() const {
    page::Json params;
    params["targetId"] = cdp_page_.target_id();
    auto reply = page::block_on(*runtime_,
                                page::execute_page_command_async(cdp_page_, "Page::window_info()",
                                                                 "Browser.getWindowForTarget", std::move(params)),
                                "Page::window_info()");
    if (!reply) return fail(std::move(reply.error()));
    const auto* id = reply->if_contains("windowId");
    // Boost.JSON holds a whole number as either a signed or an unsigned kind, so both are tried;
    // any other kind ends in the error below.
    if (id && id->is_int64()) return id->as_int64();
    if (id && id->is_uint64()) return static_cast<std::int64_t>(id->as_uint64());
    return fail(page::page_operation_error("Page::window_info()", "windowId missing from the reply"));
}

// Asks the browser each time instead of using the id seeded in the trackers.
Result<std::string> Page::main_frame_id() const {
    auto tree = page::block_on(*runtime_,
                               page::execute_page_command_async(cdp_page_, "Page::main_frame_id()", "Page.getFrameTree"),
                               "Page::main_frame_id()");
    if (!tree) return fail(std::move(tree.error()));
    const auto* ft = tree->if_contains("frameTree");
    const auto* frame = ft && ft->is_object() ? ft->as_object().if_contains("frame") : nullptr;
    const auto* id = frame && frame->is_object() ? frame->as_object().if_contains("id") : nullptr;
    if (!id || !id->is_string()) return fail(page::page_operation_error("Page::main_frame_id()", "frame tree without a main frame id"));
    return std::string(id->as_string());
}

// Uses the Page up: its members move into a local that keeps the runtime and session handle alive
// until the closing is done.
Result<void> Page::close() && {
    Page self = std::move(*this);
    const std::string target = self.target_id();
    alert::dismiss_frame_dialog_before_close(*self.runtime_, self.cdp_page_);
    // With a browser link the link closes the target; Page.close is sent only for a page without
    // one.
    if (self.browser_) return self.browser_->close_target(target);
    auto task = page::run_page_future_with_cdp_timeout<page::Json>(self.cdp_page_.call("Page.close"), "close page");
    auto done = page::block_on(*self.runtime_, std::move(task), "close page");
    if (!done) return fail(std::move(done.error()));
    return {};
}

// False as long as one of the four still runs. The trackers are shared, so the answer concerns the
// whole set and not this Page alone.
bool Page::tasks_finished() const {
    return trackers_->navigation->tasks_finished() && trackers_->console.task_finished() && trackers_->alert.task_finished() &&
           trackers_->upload.task_finished();
}

namespace page {

namespace {

// The browser answers a bring-to-front before the page's document has the focus: a call right
// after (the clipboard's, which needs the focus) could still find it elsewhere. Looked at every
// frame, up to half a second; a page that takes no script now (a dialog, a busy renderer) is not
// waited for beyond a second.
constexpr const char* kFocusArrived =
    "new Promise(r => { if (document.hasFocus()) return r(true); "
    "const end = performance.now() + 500; "
    "const look = () => document.hasFocus() ? r(true) : performance.now() > end ? r(false) : requestAnimationFrame(look); "
    "setTimeout(() => r(document.hasFocus()), 500); requestAnimationFrame(look); })";
// Twice the script's own 500 ms, so a page able to run it normally answers first. The script's
// timer covers a hidden page, where animation frames do not come.
constexpr std::uint64_t kFocusWaitMs = 1000;

rt::Task<Result<void>> look_for_focus(cdp::PageHandle page, rt::Deadline until) {
    page::Json params;
    params["expression"] = kFocusArrived;
    params["returnByValue"] = true;
    // Without this the reply would come at once with the unsettled promise, and nothing would be
    // waited for.
    params["awaitPromise"] = true;
    (void)co_await rt::with_timeout(page.call("Runtime.evaluate", std::move(params)), until);
    // A success whatever happened: the reply, an error and a time-out are all discarded above.
    co_return Result<void>{};
}

}  // namespace

// The earlier limit wins: with 300 ms left to the caller the wait ends after 300 ms, with 5000 ms
// left after 1000 ms.
void await_document_focus(rt::Runtime& runtime, const cdp::PageHandle& page, const rt::Deadline& deadline) {
    // Within the calling operation's deadline too, when it has one.
    (void)block_on(runtime, look_for_focus(page, rt::Deadline::after_ms(kFocusWaitMs).min(deadline)),
                   "Page::activate()");
}

// Null gives a success holding no string, while an empty string stays a string. Any other kind is
// a script error that quotes the value, so 42 is reported as 42 under the given label.
Result<std::optional<std::string>> value_as_optional_string(boost::json::value value, std::string_view label) {
    if (value.is_null()) return std::optional<std::string>{};
    if (value.is_string()) return std::optional<std::string>(std::string(value.as_string()));
    return fail(QuorvaleError::JavaScript(settings::value_did_not_return_message(
        label, settings::expected_shape::a_string_or_null, boost::json::serialize(value))));
}

}  // namespace page
}  // namespace quorvale
