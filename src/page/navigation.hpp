#pragma once
// The navigation record of a page, kept current by the page's one ordered event consumer
// (page/events.hpp) from Page.lifecycleEvent, Page.frameNavigated and
// Page.navigatedWithinDocument, applied in arrival order. Waits on the page block on its
// condition variable, which every applied event and the end of the page's session notify.

#include <cstdint>
#include <chrono>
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

struct NavigationState {
    std::optional<std::string> main_frame_id;
    std::optional<std::string> loader_id;
    std::optional<std::string> url;
    std::uint64_t navigation_seq = 0;
    std::uint64_t loaded_seq = 0;
    std::map<std::string, std::uint64_t> loader_seqs;
    std::optional<std::string> last_error;
    // Bumped by every event applied; waits compare it with what they saw last.
    std::uint64_t generation = 0;
    // The page's session has ended: no event will come.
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
    // Blocks until an event moved the record past `generation`, the session ended, or `until`
    // passed; returns the generation then.
    std::uint64_t wait_change(std::uint64_t generation, std::chrono::steady_clock::time_point until) const;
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

// Applies one event of the page (others than the three are ignored) and wakes the waits.
void apply_navigation_event(NavigationShared& shared, std::string_view method, const Json& params);
// The page's session ended: wakes every wait for good.
void mark_navigation_ended(NavigationShared& shared);

}  // namespace page
}  // namespace quorvale
