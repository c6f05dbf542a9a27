// The pages of a browser: the page cache, new pages and tabs, browser contexts, tab
// activation and closing, and the per-page download path.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "browser/browser.hpp"
#include "browser/runner.hpp"
#include "page/page.hpp"
#include "platform/runtime/interrupt.hpp"
#include "platform/url/url.hpp"
#include "settings.hpp"

namespace quorvale {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;

namespace {

// Target.createTarget with the given parameters, then the new target's set-up page handle. The
// handle lock goes once the target exists: the attach has a lock of its own for each target,
// so other browser commands (the next new page among them) need not wait for this set-up.
// A tab that is not handed out (the set-up failed, ran out of time or was interrupted) is
// closed again, as is one the browser makes after its creation was given up.
rt::Task<cdp::Result<cdp::PageHandle>> create_and_attach_once(const cdp::BrowserHandle& handle, cdp::Json params,
                                                              rt::AsyncMutex::Guard& guard) {
    auto created = co_await handle.connection().create_target(std::move(params));
    guard.unlock();
    if (!created) co_return std::unexpected(created.error());
    std::string id;
    if (const auto* v = created->if_contains("targetId"); v && v->is_string()) id = v->as_string();
    if (id.empty()) co_return cdp::fail(cdp::Error::Kind::Decode, "Target.createTarget gave no targetId");
    struct Unwanted {
        const cdp::Connection& connection;
        const std::string& id;
        bool armed = true;
        ~Unwanted() {
            if (!armed) return;
            cdp::Json close;
            close["targetId"] = id;
            connection.send_detached("", "Target.closeTarget", std::move(close));
        }
    } unwanted{handle.connection(), id};
    auto page = co_await handle.page(id, true);
    unwanted.armed = !page;
    co_return page;
}

// A new tab may be given a renderer that is gone already (the browser's spare, killed with the
// others): its set-up fails and it is closed. The next tab gets a fresh renderer, so the tab is
// made once more, within the same deadline. When that one goes too, the likely cause is the
// address itself (a javascript: one whose script crashes the renderer), and the text says so.
// An address the browser cannot navigate to ("http://", a port past 65535) gets a tab without
// a renderer, which it reports crashed: that is the address, as a navigation to it says.
rt::Task<cdp::Result<cdp::PageHandle>> create_and_attach(const cdp::BrowserHandle& handle, cdp::Json params,
                                                         rt::AsyncMutex::Guard guard) {
    auto page = co_await create_and_attach_once(handle, params, guard);
    if (page || page.error().kind != cdp::Error::Kind::Crashed) co_return page;
    if (const auto* url = params.if_contains("url"); url && url->is_string() && !platform::url::parse(url->as_string()))
        co_return cdp::fail(cdp::Error::Kind::Invalid, "Cannot navigate to invalid URL");
    page = co_await create_and_attach_once(handle, std::move(params), guard);
    if (page || page.error().kind != cdp::Error::Kind::Crashed) co_return page;
    co_return cdp::fail(cdp::Error::Kind::Crashed,
                        "the renderer process of the new tab went away before the tab was set up, on a fresh "
                        "renderer too (what the address runs may crash it); the tabs were closed");
}

// One page-handle operation as a browser command: the handle lock (label + ".lock()"), then
// the operation, each under its own command time-out, or what is left of `deadline` when less.
// Only the creation of a target holds the lock; a page handle of a target that exists is an
// attach, which needs none.
rt::Task<Result<cdp::PageHandle>> locked_page_command(const BrowserState& state, std::string label,
                                                      std::optional<cdp::Json> create_params, std::string target_id,
                                                      rt::Deadline deadline) {
    auto guard = co_await launch::lock_with_cdp_timeout(state.cdp_browser->mutex, label + ".lock()", deadline);
    if (!guard) co_return fail(std::move(guard.error()));
    const auto& handle = state.cdp_browser->handle;
    if (create_params) {
        co_return co_await launch::run_browser_future_with_cdp_timeout(
            create_and_attach(handle, std::move(*create_params), std::move(*guard)), std::move(label), deadline);
    }
    guard->unlock();
    co_return co_await launch::run_browser_future_with_cdp_timeout(handle.page(std::move(target_id)), std::move(label),
                                                                   deadline);
}

// How long a closed tab is given to leave before the close is asked again (then twice as long).
constexpr std::chrono::milliseconds kCloseAgainAfter{1000};

rt::Task<Result<bool>> gone_within(cdp::TargetExit exit, rt::Deadline deadline) {
    co_return co_await exit.wait(deadline);
}

rt::Task<Result<cdp::Json>> locked_context_creation(const BrowserState& state, std::string label) {
    auto guard = co_await launch::lock_with_cdp_timeout(state.cdp_browser->mutex, label + ".lock()", {});
    if (!guard) co_return fail(std::move(guard.error()));
    co_return co_await launch::run_browser_future_with_cdp_timeout(state.cdp_browser->handle.connection().create_browser_context(),
                                                                   std::move(label), {});
}

// Target.createBrowserContext under the browser's lock; a context made after the call gave up
// is disposed again.
Result<cdp::Json> create_browser_context(const BrowserState& state, std::string label) {
    std::string shown = label;
    return launch::block_on_runtime(*state.runtime, locked_context_creation(state, std::move(label)), shown);
}

Result<cdp::PageHandle> page_command(const BrowserState& state, std::string label, std::optional<cdp::Json> create,
                                     std::string target_id = {}, rt::Deadline deadline = {}) {
    std::string shown = label;
    return launch::block_on_runtime(
        *state.runtime, locked_page_command(state, std::move(label), std::move(create), std::move(target_id), deadline),
        shown);
}

}  // namespace

Result<Page> Browser::new_page(std::optional<std::string> url) const {
    cdp::Json params;
    params["url"] = url.value_or("about:blank");
    if (state_->default_context) params["browserContextId"] = *state_->default_context;
    auto mode = load_mode_value();
    if (!mode) return fail(std::move(mode.error()));
    auto handle = page_command(*state_, "Browser::new_page()", std::move(params));
    if (!handle) return fail(std::move(handle.error()));
    auto page = realize_page(std::move(*handle), *mode);
    if (!page) return page;
    if (auto ok = set_tracked_newest_tab_id(page->target_id()); !ok) return fail(std::move(ok.error()));
    return page;
}

namespace {

// The browser contexts made for tabs that went otherwise (closed by their own script, by the
// user, by another client): disposed once nothing of theirs is left, else each would live on in
// the browser with the browser. One that still has a tab (a popup of its own) waits for it.
void dispose_contexts_of_gone_tabs(BrowserState& state) {
    const auto& connection = state.cdp_browser->handle.connection();
    if (connection.closed() || state.isolated_contexts.with([](const auto& contexts) { return contexts.empty(); })) return;
    // Every page handed out comes here: the targets are looked at in place, not copied.
    std::vector<std::string> unused;
    state.isolated_contexts.with([&](auto& contexts) {
        for (auto it = contexts.begin(); it != contexts.end();) {
            const bool held = connection.any_target([&](const cdp::TargetInfo& t) {
                return t.target_id == it->first || t.browser_context_id == it->second;
            });
            if (held) {
                ++it;
            } else {
                unused.push_back(it->second);
                it = contexts.erase(it);
            }
        }
    });
    for (auto& context : unused) {
        cdp::Json params;
        params["browserContextId"] = std::move(context);
        connection.send_detached(std::string(), "Target.disposeBrowserContext", std::move(params));
    }
}

}  // namespace

Result<Page> Browser::realize_page(cdp::PageHandle handle, LoadMode load_mode) const {
    dispose_contexts_of_gone_tabs(*state_);
    auto runtime = state_->runtime;
    const std::string target_id = handle.target_id();
    const auto pid = state_->browser_pid;
    auto hand_out = [&](const Page& stored) {
        Page copy = Page(stored).with_browser(state_);
        copy.set_browser_pid(pid);
        return copy;
    };
    if (!settings::snapshot().cache_page_objects) {
        Page page = Page::new_with_load_mode(std::move(runtime), std::move(handle), load_mode);
        page.set_browser_pid(pid);
        return hand_out(page);
    }
    // The cache's lock only finds or makes the target's entry; the entry's own lock is held
    // while its page is built, so one target never gets two pages and others need not wait.
    // Entries of tabs whose session has ended (closed by a script, by the user, crashed away)
    // go here too: nothing else removes them, and each holds its page's trackers and records.
    // One being built is left to its builder; the pages go after the cache's lock.
    std::vector<std::shared_ptr<CachedPage>> ended;
    auto entry = state_->pages.with([&](auto& pages) {
        for (auto it = pages.begin(); it != pages.end();) {
            std::unique_lock built(it->second->building, std::try_to_lock);
            const bool gone = built && it->second->page && it->second->page->cdp_page().session().ended();
            if (built) built.unlock();
            if (gone) {
                ended.push_back(std::move(it->second));
                it = pages.erase(it);
            } else {
                ++it;
            }
        }
        auto& slot = pages[target_id];
        if (!slot) slot = std::make_shared<CachedPage>();
        return slot;
    });
    ended.clear();
    std::lock_guard building(entry->building);
    if (entry->page) {
        entry->page->set_load_mode(load_mode);
        return hand_out(*entry->page);
    }
    Page page = Page::new_with_load_mode(std::move(runtime), std::move(handle), load_mode);
    page.set_browser_pid(pid);
    entry->page = page;
    return hand_out(page);
}

Result<Page> Browser::get_page(const std::string& target_id, const rt::Deadline& deadline) const {
    auto mode = load_mode_value();
    if (!mode) return fail(std::move(mode.error()));
    auto handle = page_command(*state_, "Browser::get_page()", std::nullopt, target_id, deadline);
    if (!handle) {
        (void)remove_cached_page(target_id);
        return fail(std::move(handle.error()));
    }
    return realize_page(std::move(*handle), *mode);
}

Result<Page> Browser::wait_for_page(const std::string& target_id, std::uint64_t timeout_ms) const {
    const auto deadline = rt::Deadline::after_ms(std::max<std::uint64_t>(timeout_ms, 1));
    // The target's arrival wakes the wait; 50 ms is only its longest pause. One stream for the
    // whole wait: what comes during a check stays queued and wakes the next pause at once.
    auto changes = browser::subscribe_tab_changes(*state_);
    for (;;) {
        // A tab whose document is still on its way may take long to answer its session's
        // set-up: the attempt gets what is left of the wait, not a command time-out more.
        auto page = get_page(target_id, deadline);
        if (page) return page;
        const auto& e = page.error();
        if (e.kind() != QuorvaleError::Kind::BrowserOperation ||
            e.detail().find(cdp::kTargetNotFound) == std::string::npos) {
            return page;
        }
        if (deadline.expired() || rt::interrupted()) return page;
        // The id comes from the listing: gone from it, the tab has closed again (a popup that
        // closes itself, or one the browser took for a download) and will not come back.
        auto listed = tab_infos(deadline);
        if (listed && std::none_of(listed->begin(), listed->end(), [&](const TabInfo& t) { return t.id == target_id; }))
            return page;
        browser::wait_for_tab_change(*state_, changes, rt::Deadline::after(std::chrono::milliseconds(50)).min(deadline));
    }
}

Result<void> Browser::remove_cached_page(const std::string& target_id) const {
    state_->pages.with([&](auto& pages) { pages.erase(target_id); });
    return {};
}

Result<Page> Browser::new_tab(std::optional<std::string> url, bool new_window, bool background,
                              bool new_context) const {
    std::optional<std::string> context_id;
    if (new_context) {
        auto created = create_browser_context(*state_, "Browser::new_tab().create_browser_context()");
        if (!created) return fail(std::move(created.error()));
        const auto* id = created->if_contains("browserContextId");
        if (!id || !id->is_string()) {
            return fail(launch::browser_command_error("Browser::new_tab().create_browser_context()",
                                                      "Target.createBrowserContext gave no browserContextId"));
        }
        context_id = std::string(id->as_string());
    }
    auto undo_context = [&] {
        if (!context_id || dispose_browser_context(*context_id)) return;
        // Not waited for (Ctrl-C, say): sent all the same, or the context would stay for nobody.
        cdp::Json dispose;
        dispose["browserContextId"] = *context_id;
        state_->cdp_browser->handle.connection().send_detached("", "Target.disposeBrowserContext", std::move(dispose));
    };
    cdp::Json params;
    params["url"] = url.value_or("about:blank");
    // Sent only when set: a headless browser with no window left refuses an explicit false
    // ("no browser is open") where it opens one for a request without them.
    if (new_window || new_context) params["newWindow"] = true;
    if (background) params["background"] = true;
    if (context_id) {
        params["browserContextId"] = *context_id;
    } else if (state_->default_context) {
        params["browserContextId"] = *state_->default_context;
    }

    auto mode = load_mode_value();
    if (!mode) {
        undo_context();
        return fail(std::move(mode.error()));
    }
    auto handle = page_command(*state_, "Browser::new_tab().new_page()", std::move(params));
    if (!handle) {
        undo_context();
        return fail(std::move(handle.error()));
    }
    const std::string target_id = handle->target_id();
    auto page = realize_page(std::move(*handle), *mode);
    if (!page) {
        undo_context();
        return page;
    }
    if (context_id) {
        if (auto ok = record_isolated_context(target_id, *context_id); !ok) {
            undo_context();
            (void)remove_cached_page(target_id);
            return fail(std::move(ok.error()));
        }
    }
    if (auto ok = set_tracked_newest_tab_id(target_id); !ok) return fail(std::move(ok.error()));
    return page;
}

Result<std::optional<std::string>> Browser::isolated_context_id(const std::string& target_id) const {
    return state_->isolated_contexts.with([&](const auto& contexts) -> std::optional<std::string> {
        if (contexts.empty()) return std::nullopt;
        auto it = contexts.find(target_id);
        if (it == contexts.end()) return std::nullopt;
        return it->second;
    });
}

Result<void> Browser::record_isolated_context(const std::string& target_id, const std::string& context_id) const {
    state_->isolated_contexts.with([&](auto& contexts) { contexts[target_id] = context_id; });
    return {};
}

Result<void> Browser::dispose_browser_context(const std::string& context_id) const {
    cdp::Json params;
    params["browserContextId"] = context_id;
    auto done = launch::execute_browser_command_blocking(*state_, "Target.disposeBrowserContext", std::move(params),
                                                         "Browser::dispose_browser_context()");
    if (!done) return fail(std::move(done.error()));
    return {};
}

Result<void> Browser::activate_tab(std::string_view selector, const rt::Deadline& deadline) const {
    std::string target_id;
    {
        auto tabs = tab_infos(deadline);
        if (!tabs) return fail(std::move(tabs.error()));
        auto id = launch::resolve_browser_tab_target_id(*tabs, BrowserTabSelector::id(std::string(selector)));
        if (!id) return fail(std::move(id.error()));
        target_id = std::move(*id);
    }
    cdp::Json params;
    params["targetId"] = target_id;
    auto done = launch::execute_browser_command_blocking(*state_, "Target.activateTarget", std::move(params),
                                                         "Browser::activate_tab()", deadline);
    if (!done) return fail(std::move(done.error()));
    // As with a page's own activate: done once its document has the focus. A tab no page was
    // made of runs nothing of ours before one is, which its set-up gives time for.
    if (auto session = state_->cdp_browser->handle.connection().attached(target_id))
        page::await_document_focus(*state_->runtime, cdp::PageHandle(std::move(session)), deadline);
    return {};
}

Result<std::size_t> Browser::close_tabs(std::string_view target, bool others) const {
    std::vector<std::string> chosen;
    {
        auto tabs = tab_infos();
        if (!tabs) return fail(std::move(tabs.error()));
        std::vector<BrowserTabSelector> selectors;
        selectors.push_back(BrowserTabSelector::id(std::string(target)));
        auto ids = launch::resolve_browser_tab_target_ids(*tabs, std::move(selectors));
        if (!ids) return fail(std::move(ids.error()));
        chosen = std::move(*ids);
    }
    std::vector<std::string> to_close;
    if (!others) {
        to_close = std::move(chosen);
    } else {
        const std::set<std::string> keep(chosen.begin(), chosen.end());
        auto tabs = tab_infos();
        if (!tabs) return fail(std::move(tabs.error()));
        for (auto& tab : *tabs) {
            if (!keep.contains(tab.id)) to_close.push_back(std::move(tab.id));
        }
    }
    const auto& connection = state_->cdp_browser->handle.connection();
    for (const auto& id : to_close) {
        // A tab the browser refuses to close because it has gone already went with the isolated
        // context of a tab closed before it.
        if (auto ok = close_target(id); !ok && connection.target(id)) return fail(std::move(ok.error()));
    }
    return to_close.size();
}

Result<void> Browser::close_target(const std::string& target_id) const {
    const std::string label = "Browser::close_target()";
    const auto d = settings::cdp_timeout_duration();
    const auto deadline = rt::Deadline::after(d);
    auto context = isolated_context_id(target_id);
    if (!context) return fail(std::move(context.error()));
    // Whether or not a Page of it is cached: its session knows the dialogs of its frames.
    if (auto session = state_->cdp_browser->handle.connection().attached(target_id))
        alert::dismiss_frame_dialog_before_close(*state_->runtime, cdp::PageHandle(std::move(session)));
    // The browser answers before the tab has gone; the close is done once it has left the
    // browser, so that a listing right after no longer shows it.
    auto gone = state_->cdp_browser->handle.watch_exit(target_id);
    if (!*context) {
        // The browser answers a close that meets a navigation just begun (a reload the caller did
        // not wait for) and then drops it: the tab stays. Asking again is harmless, so a tab that
        // has not gone is asked again, at growing intervals, until the deadline.
        auto ask = [&] {
            cdp::Json params;
            params["targetId"] = target_id;
            return launch::execute_browser_command_blocking(*state_, "Target.closeTarget", std::move(params), label,
                                                            deadline);
        };
        if (auto done = ask(); !done) return fail(std::move(done.error()));
        for (auto interval = kCloseAgainAfter;; interval *= 2) {
            auto left = launch::block_on_runtime(*state_->runtime, gone_within(gone, deadline.min(rt::Deadline::after(interval))),
                                                 label);
            if (!left) return fail(std::move(left.error()));
            if (*left) break;
            if (deadline.expired()) return fail(settings::timeout_error(label, settings::timeout_duration_millis(d)));
            // Refused, it has gone meanwhile (or cannot be closed): the wait tells which.
            (void)ask();
        }
    } else {
        // The context takes every tab in it along (one the tab opened, say): the close is done
        // once they all have left too.
        std::vector<cdp::TargetExit> exits;
        exits.push_back(std::move(gone));
        for (const auto& t : state_->cdp_browser->handle.connection().targets()) {
            if (t.target_id != target_id && t.browser_context_id == **context && browser::is_tab_target(t.type, t.url))
                exits.push_back(state_->cdp_browser->handle.watch_exit(t.target_id));
        }
        if (auto ok = dispose_browser_context(**context); !ok) return ok;
        state_->isolated_contexts.with([&](auto& contexts) { contexts.erase(target_id); });
        for (auto& exit : exits) {
            auto left = launch::block_on_runtime(*state_->runtime, gone_within(std::move(exit), deadline), label);
            if (!left) return fail(std::move(left.error()));
            if (!*left) return fail(settings::timeout_error(label, settings::timeout_duration_millis(d)));
        }
    }
    (void)remove_cached_page(target_id);
    return {};
}

Result<std::optional<std::string>> Browser::page_download_path(const std::string& target_id) const {
    auto page = get_page(target_id);
    if (!page) return fail(std::move(page.error()));
    auto frame_id = page->main_frame_id();
    if (!frame_id) return fail(std::move(frame_id.error()));
    auto own = state_->page_download_settings.with([&](const auto& map) -> std::optional<std::string> {
        auto it = map.find(*frame_id);
        if (it == map.end() || !it->second.download_dir) return std::nullopt;
        return settings::path_text(*it->second.download_dir);
    });
    if (own) return own;
    return download_path();
}

}  // namespace quorvale

namespace quorvale {

Result<std::vector<std::string>> BrowserState::tab_ids(const rt::Deadline& deadline) {
    return Browser::from_state(shared_from_this()).tab_ids(deadline);
}
Result<std::size_t> BrowserState::tabs_count() { return Browser::from_state(shared_from_this()).tabs_count(); }
Result<Page> BrowserState::new_tab(std::optional<std::string> url, bool new_window, bool background, bool new_context) {
    return Browser::from_state(shared_from_this()).new_tab(std::move(url), new_window, background, new_context);
}
Result<void> BrowserState::activate_tab(std::string_view selector, const rt::Deadline& deadline) {
    return Browser::from_state(shared_from_this()).activate_tab(selector, deadline);
}
Result<std::optional<std::string>> BrowserState::wait_for_new_tab_from(const std::vector<std::string>& before,
                                                                       const std::optional<std::string>& origin,
                                                                       std::uint64_t timeout_ms,
                                                                       const std::function<bool()>& origin_gone) {
    return Browser::from_state(shared_from_this()).wait_for_new_tab_from(before, origin, timeout_ms, origin_gone);
}
Result<Page> BrowserState::wait_for_page(const std::string& target_id, std::uint64_t timeout_ms) {
    return Browser::from_state(shared_from_this()).wait_for_page(target_id, timeout_ms);
}
Result<void> BrowserState::close_target(const std::string& target_id) {
    return Browser::from_state(shared_from_this()).close_target(target_id);
}
Result<std::size_t> BrowserState::close_tabs(std::string_view target, bool others) {
    return Browser::from_state(shared_from_this()).close_tabs(target, others);
}
Result<std::optional<std::string>> BrowserState::page_download_path(const std::string& target_id) {
    return Browser::from_state(shared_from_this()).page_download_path(target_id);
}

}  // namespace quorvale
