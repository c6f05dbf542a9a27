#pragma once
// The navigation record of a page, kept current by three background tasks from
// Page.lifecycleEvent, Page.frameNavigated and Page.navigatedWithinDocument.

#include <cstdint>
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
    platform::runtime::TaskHandle lifecycle_task;
    platform::runtime::TaskHandle frame_navigated_task;
    platform::runtime::TaskHandle same_document_task;
};

struct NavigationShared {
    mutable std::mutex mutex;
    NavigationState state;

    NavigationShared() = default;
    explicit NavigationShared(const PageNavigationSnapshot& seed) {
        state.main_frame_id = seed.main_frame_id;
        state.loader_id = seed.loader_id;
        state.url = seed.url;
    }

    // A copy of the record without its task handles.
    NavigationState copy() const;
    // True once all three tasks have ended (or never started).
    bool tasks_finished() const;
};

class NavigationTracker {
public:
    // Subscribes to the three events on the calling thread (so nothing that follows is missed),
    // then spawns one task per stream and stores their handles in the record.
    static void start(const std::shared_ptr<platform::runtime::Runtime>& runtime,
                      const platform::cdp::PageHandle& page, const std::shared_ptr<NavigationShared>& shared);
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

// The event stream of one page event. The client registers synchronously and cannot fail, so
// this never returns an error today; the mapping stays for a client that could.
Result<platform::cdp::EventStream> register_navigation_listener_with_cdp_timeout(
    const platform::cdp::PageHandle& page, std::string method, std::string_view operation);

}  // namespace page
}  // namespace quorvale
