#pragma once
// The network listener of a page. Idle until started; a started listener runs one task that
// takes the page's Network events in arrival order from one subscription and assembles them
// into packets, which callers take with wait(). Captured headers, cookies and bodies stay in
// memory and go only to the caller.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "listener/assembly.hpp"
#include "platform/cdp/browser.hpp"
#include "platform/runtime/runtime.hpp"
#include "tracker/shared.hpp"

namespace quorvale {

class PageEvents;

struct ListenerShared : tracker::Shared<ListenerState> {
    using tracker::Shared<ListenerState>::Shared;
    // Serialises start and stop (never held by the task, never taken under the state lock).
    std::mutex control;
};

class Listener {
public:
    // A new, idle listener of the page whose ordered events `events` hands out; with a scope,
    // only requests of that frame are recorded.
    static Listener new_with_scope(std::shared_ptr<platform::runtime::Runtime> runtime,
                                   platform::cdp::PageHandle page, std::shared_ptr<PageEvents> events,
                                   std::optional<std::string> scope_frame_id);

    // Drops what was captured, updates the filters (an omitted list keeps its filter, an empty
    // one removes it) and starts capturing. Returns once the page's events are subscribed.
    // A refused filter changes nothing but the dropped capture; a running task goes on.
    Result<void> start(std::optional<std::vector<std::string>> targets = std::nullopt, bool is_regex = false,
                       std::optional<std::vector<std::string>> methods = std::nullopt,
                       std::optional<std::vector<std::string>> resource_types = std::nullopt) const;
    // Drops what was captured and ends the task. Stopping an idle listener does nothing.
    Result<void> stop() const;
    // Drops what was captured; capture goes on.
    Result<void> clear() const;
    Result<bool> is_listening() const;
    // The `count` oldest packets (0 counts as 1). Absent time-out: no limit; 0: no wait.
    // Without `exact`, the packets there at the deadline, if any.
    Result<std::vector<ListenerPacket>> wait(std::uint64_t count, std::optional<std::uint64_t> timeout_ms,
                                             bool exact) const;
    Result<ListenerPacket> wait_one(std::optional<std::uint64_t> timeout_ms) const;

    const std::shared_ptr<ListenerShared>& shared() const { return shared_; }
    const std::shared_ptr<platform::runtime::Runtime>& runtime() const { return runtime_; }

private:
    Listener(std::shared_ptr<platform::runtime::Runtime> runtime, platform::cdp::PageHandle page,
             std::shared_ptr<PageEvents> events, std::shared_ptr<ListenerShared> shared)
        : runtime_(std::move(runtime)), page_(std::move(page)), events_(std::move(events)), shared_(std::move(shared)) {}

    std::shared_ptr<platform::runtime::Runtime> runtime_;
    platform::cdp::PageHandle page_;
    std::shared_ptr<PageEvents> events_;
    std::shared_ptr<ListenerShared> shared_;
};

namespace listener {

// "listener is not running", with ": {last_error}" when the task recorded one.
QuorvaleError listener_not_running_error(const ListenerState& state);
// The end of the task stamped `epoch` (nothing when that task is no longer current).
void set_listener_stopped(ListenerShared& shared, std::uint64_t epoch, std::optional<std::string> error);
// The capture task: reads the subscribed events until their stream ends.
platform::runtime::Task<void> run_listener(platform::cdp::PageHandle page, std::shared_ptr<ListenerShared> shared,
                                           std::uint64_t epoch, platform::cdp::EventStream events);
// Network.getResponseBody; none when the browser has no body for the request.
platform::runtime::Task<std::optional<FetchedBody>> fetch_response_body(platform::cdp::PageHandle page,
                                                                        std::string request_id);
// Network.getRequestPostData; none when the request has none.
platform::runtime::Task<std::optional<std::string>> fetch_request_post_data(platform::cdp::PageHandle page,
                                                                            std::string request_id);

}  // namespace listener
}  // namespace quorvale
