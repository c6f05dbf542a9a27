#pragma once
// The navigation record of a page, kept current by the page's one ordered event consumer
// (target/events.hpp) from Page.lifecycleEvent, Page.frameNavigated and
// Page.navigatedWithinDocument (and, for the waits of a navigation, the main frame's loading
// events), applied in arrival order. Waits on the page block on its condition variable, which
// every event that can change a document's state and the end of the page's session notify.

#include <chrono>
#include <cstdint>
#include <deque>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/cdp/browser.hpp"
#include "platform/runtime/runtime.hpp"

namespace quorvale {

struct PageNavigationSnapshot {
    std::optional<std::string> main_frame_id;
    std::optional<std::string> loader_id;
    std::optional<std::string> url;
};

// One document load of the main frame.
struct DocumentLoad {
    std::string loader_id;
    std::uint64_t number = 0;  // 1, 2, ... in the order the loads started; 0 when its start was not seen
    std::optional<std::string> url;  // the address it set out for, when its start was seen
    std::uint64_t commits_before = 0;  // the main frame's commits when it started
    std::uint64_t same_document_before = 0;  // its moves within the document when it started
    bool committed = false;  // Page.frameNavigated with this loader
    // The frame began loading after this load started (Page.frameStartedLoading follows each
    // start): only a stop after that can be this load's own.
    bool loading = false;
    bool stopped = false;  // the frame stopped loading after it began (committed or not: a 204, a download)
    // The status of the server's answer for its document, once it came (a 204 and a download
    // have one too); a load stopped without one was cancelled before it was answered.
    std::optional<std::int64_t> status;
    // The network error its document request failed with ("net::ERR_UNSAFE_PORT").
    std::optional<std::string> failure;
};

struct NavigationState {
    std::optional<std::string> main_frame_id;
    std::optional<std::string> loader_id;
    std::optional<std::string> url;
    std::uint64_t navigation_seq = 0;
    std::uint64_t loaded_seq = 0;
    std::map<std::string, std::uint64_t> loader_seqs;
    std::optional<std::string> last_error;
    // What the waits of a navigation read, from the main frame's events in arrival order: its
    // latest document loads, numbered in the order they started (Page.frameStartedNavigating),
    // and the count of navigations within the document.
    std::uint64_t loads_started = 0;
    std::deque<DocumentLoad> loads;
    std::uint64_t same_document = 0;
    // Documents the main frame committed (Page.frameNavigated), whatever their loader: a page
    // restored from the back-forward cache commits under the loader it had, not the one its
    // history step started.
    std::uint64_t commits = 0;
    // The loader of the document the main frame committed last, and whether that document's
    // load event has come (Page.lifecycleEvent "load" of its loader); these come only while
    // lifecycle events are on.
    std::optional<std::string> committed_loader;
    bool committed_loaded = false;
    // The main frame stopped loading after that commit (Page.frameStoppedLoading): with no load
    // event, the document's load ended before it was complete (its body cut off, say).
    bool committed_stopped = false;
    // Times the main frame stopped loading (Page.frameStoppedLoading): a load that ends without
    // a document of its own (a 204, a download, one cancelled) ends so.
    std::uint64_t stops = 0;
    // That document is the browser's error page standing for this address, which it could not
    // load (the frame's unreachableUrl).
    std::optional<std::string> committed_unreachable;
    // The network error of the load that committed it, when one came.
    std::optional<std::string> committed_failure;
    // The main frame's document asked for a navigation in its own tab that the browser has not
    // begun yet (Page.frameRequestedNavigation; a form it submits, a refresh it scheduled).
    bool navigation_requested = false;
    // Navigations of the main frame that this system sent (a goto's Page.navigate or script, a
    // reload, a history step), counted before each goes out: a load none of them began was the
    // page's own.
    std::uint64_t sent = 0;
    bool lifecycle_events = false;
    // A commit or a navigation within the document of the main frame was applied: the url and
    // loader above come from an event, not from the seed.
    bool main_frame_seen = false;
    // Bumped by every event applied; waits compare it with what they saw last.
    std::uint64_t generation = 0;
    // The page's session has ended: no event will come. (The page's renderer going takes what a
    // navigation waited for with it: the session counts that, Session::crash_count, and the
    // event wakes the waits.)
    bool ended = false;
};

struct NavigationShared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    NavigationState state;

    NavigationShared() = default;
    explicit NavigationShared(const PageNavigationSnapshot& seed) {
        state.main_frame_id = seed.main_frame_id;
        state.loader_id = seed.loader_id;
        state.url = seed.url;
    }

    // A copy of the record.
    NavigationState copy() const;
    // True once the page's session has ended.
    bool tasks_finished() const;
    // Blocks until an event moved the record past `generation`, the session ended, `until`
    // passed or the thread was interrupted; returns the generation then.
    std::uint64_t wait_change(std::uint64_t generation, const platform::runtime::Deadline& until) const;
    // Blocks until the session ended, `until` passed or the thread was interrupted; true when
    // the session ended.
    bool wait_ended(const platform::runtime::Deadline& until) const;
};

namespace page {

using platform::cdp::Json;

void set_navigation_last_error(NavigationShared& shared, std::string text);
void mark_navigation_started(NavigationState& state, const std::string& loader_id, const std::optional<std::string>& url);
void update_navigation_from_lifecycle(NavigationShared& shared, const Json& event);
void update_navigation_from_frame_navigated(NavigationShared& shared, const Json& event);
void update_navigation_from_same_document(NavigationShared& shared, const Json& event);

// The url of a frame record: `url` followed by a non-empty `urlFragment`.
std::string frame_url_with_fragment(const Json& frame);

// The load of `loader_id` is over as far as a navigation waiting for its document cares: it
// committed, or the frame stopped loading without a commit, or a load that started after it
// did either (it replaced this one).
bool load_settled(const NavigationState& state, const std::string& loader_id);
// The loader of the first load numbered above `after`, if one started.
std::optional<std::string> first_load_after(const NavigationState& state, std::uint64_t after);

// The record's seed came from a frame tree read before its consumer began; a commit between the
// two reached only the session's frame registry, which the receive loop keeps current. Called
// once the consumer runs: the main frame's id, loader and url come from the registry unless an
// event has set them since.
void catch_up_main_frame(NavigationShared& shared, const platform::cdp::FrameRegistry& frames);

// Applies one event of the page (others than the three are ignored) and wakes the waits.
void apply_navigation_event(NavigationShared& shared, std::string_view method, const Json& params);
// The page's session ended: wakes every wait for good.
void mark_navigation_ended(NavigationShared& shared);

}  // namespace page
}  // namespace quorvale
