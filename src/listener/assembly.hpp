#pragma once
// Assembly of a page's Network events into packets. The listener's task feeds the events to
// these functions one at a time, in the order the page's session received them, each under the
// state lock; they send nothing and wait for nothing, so they are testable on their own.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/object.hpp>

#include "listener/filter.hpp"
#include "listener/packet.hpp"
#include "platform/runtime/runtime.hpp"

namespace quorvale {

namespace listener {

// A body the page never reads never finishes loading: Chromium reads it on into its buffer, then
// stops (at about 55 MiB), or has it all and still reports nothing. To the listener that looks
// like a server that pauses, whose transfer goes on later; what tells the two apart is how much
// came. A response that has been quiet this long with all its announced length, or with this
// much of its body, is delivered as it is; any other stays until its loading ends, its page
// navigates away or closes, or the capture ends.
inline constexpr std::chrono::seconds kUnfinishedGrace{3};
inline constexpr std::uint64_t kUnreadBodyBuffer = std::uint64_t{50} << 20;
inline constexpr std::size_t kLateSweepFloor = 64;
// How many ended requests are remembered, so that an extra info coming after its request's end
// (the browser's own favicon fetch) is dropped instead of waiting for a request that has been.
inline constexpr std::size_t kEndedKept = 1024;
// How long a finished request waits for the extra infos its response announced: the browser
// sends them on their own path, at times after the loading finished, and now and then not at
// all. Past this the packet goes out without what has not come.
inline constexpr std::chrono::seconds kExtraInfoGrace{2};

}  // namespace listener

struct ListenerState {
    std::deque<ListenerPacket> queue;  // emitted packets, oldest first
    std::unordered_map<std::string, PendingPacket> pending;
    // Extra infos that came before the hop they belong to, oldest first: the network stack may
    // run several hops of a redirect chain ahead of the page's own events.
    std::unordered_map<std::string, std::deque<ListenerRequestExtraInfo>> parked_request_extra_infos;
    std::unordered_map<std::string, std::deque<ListenerResponseExtraInfo>> parked_response_extra_infos;
    // Held by the failed packets (and their copies) only: once none is left, nothing can read the
    // cell, and its entry goes at the next sweep, so that a page whose requests keep failing does
    // not grow the state of a listener that is read.
    std::unordered_map<std::string, std::weak_ptr<ListenerPacketLateExtraInfo>> late_extra_infos;
    std::size_t late_sweep_at = listener::kLateSweepFloor;  // late_extra_infos is swept at this size
    std::unordered_set<std::string> seen_request_ids;
    // Requests left out (by the filters or the scope) that have not ended, with their frame and
    // document: the browser ends such a request without a word when its document is replaced,
    // and what was parked for it would otherwise stay for the capture's life.
    struct LeftOut {
        std::optional<std::string> frame_id;
        std::optional<std::string> loader_id;
    };
    std::unordered_map<std::string, LeftOut> left_out;
    std::unordered_set<std::string> ended_request_ids;  // the last kEndedKept, oldest first below
    std::deque<std::string> ended_order;
    // Redirect hops whose response extra info was announced but has not come yet, oldest first.
    // The extra infos of one request id arrive in order, so the next one belongs to the front hop.
    std::unordered_map<std::string, std::deque<PendingPacket>> redirect_hops;

    ListenerFilterConfig filter_config = ListenerFilterConfig::defaults();
    ListenerFilters filters = default_filters();
    std::string target_id;
    std::optional<std::string> scope_frame_id;

    platform::runtime::TaskHandle task;
    std::optional<std::string> last_error;
    bool running = false;
    bool paused = false;
    // Stamp of the current task; a task whose stamp is gone (stopped, restarted) records nothing.
    std::uint64_t epoch = 0;
    // The crash count of the page's own events the task has handled (tracker::note_handled): a
    // wait ends on the end of the page's renderer once this has reached it, with what was
    // captured before.
    std::uint64_t crashes_handled = 0;
    std::chrono::steady_clock::duration unfinished_grace = listener::kUnfinishedGrace;
    std::uint64_t unread_body_buffer = listener::kUnreadBodyBuffer;
    std::chrono::steady_clock::duration extra_info_grace = listener::kExtraInfoGrace;

    // Drops everything captured or half-built; filters, flags and the task stay.
    void reset_capture();
    bool capturing() const { return running && !paused; }

    static ListenerFilters default_filters();
};

// What Network.loadingFinished fetched for its request.
struct FetchedBody {
    std::string body;
    bool base64_encoded = false;
};

namespace listener {

inline constexpr std::string_view kRequestWillBeSent = "Network.requestWillBeSent";
inline constexpr std::string_view kResponseReceived = "Network.responseReceived";
inline constexpr std::string_view kRequestExtraInfo = "Network.requestWillBeSentExtraInfo";
inline constexpr std::string_view kResponseExtraInfo = "Network.responseReceivedExtraInfo";
inline constexpr std::string_view kLoadingFinished = "Network.loadingFinished";
inline constexpr std::string_view kLoadingFailed = "Network.loadingFailed";
// Read only to tell a transfer that goes on from one the page stopped reading.
inline constexpr std::string_view kDataReceived = "Network.dataReceived";
inline constexpr std::string_view kFrameNavigated = "Page.frameNavigated";
inline constexpr std::string_view kFrameDetached = "Page.frameDetached";
// A dedicated worker's script request has the worker's target id; once the worker is attached
// (to be let go), its loading goes on in the worker's session, which the listener does not see.
inline constexpr std::string_view kAttachedToTarget = "Target.attachedToTarget";
// The page's renderer (or a frame's, on its own session) crashed or was killed.
inline constexpr std::string_view kRendererGone = "Inspector.targetCrashed";

// Each takes the event's params; the caller has checked that capture is on.
void on_request_will_be_sent(ListenerState& state, const boost::json::object& event);
void on_response_received(ListenerState& state, const boost::json::object& event);
void on_request_will_be_sent_extra_info(ListenerState& state, const boost::json::object& event);
void on_response_received_extra_info(ListenerState& state, const boost::json::object& event);
void on_loading_finished(ListenerState& state, const std::string& request_id, std::optional<FetchedBody> body,
                         std::optional<std::string> post_data);
void on_loading_failed(ListenerState& state, const boost::json::object& event);
void on_data_received(ListenerState& state, const boost::json::object& event);
void on_attached_to_target(ListenerState& state, const boost::json::object& event);

// What loadingFinished of this id should fetch: nothing for a request nobody records.
struct FetchPlan {
    bool body = false;
    bool post_data = false;
};
FetchPlan fetch_plan(const ListenerState& state, const std::string& request_id);

// Any event of the six, or Network.dataReceived, by its method; false for another method.
bool apply_event(ListenerState& state, std::string_view method, const boost::json::object& event);

// Responses whose loading has not finished (or whose announced extra info has not come):
// recorded requests with a response that are not emitted yet.
using Clock = std::chrono::steady_clock;
// Notes an event of the request at `now` (on `session_id` when given), when it is pending.
void note_seen(ListenerState& state, const std::string& request_id, Clock::time_point now,
               std::optional<std::string_view> session_id = std::nullopt);
// Unfinished requests whose bodies the page stopped reading (see kUnreadBodyBuffer) and
// without any event for the grace period by `now`.
std::vector<std::string> quiet_unfinished(const ListenerState& state, Clock::time_point now);
// When the next of those goes quiet, or the next finished request stops waiting for its extra
// infos (emit_overdue); none without one.
std::optional<Clock::time_point> next_quiet_at(const ListenerState& state);
// Finished requests that have waited the grace (extra_info_grace) by `now` for an announced
// extra info go out without it.
void emit_overdue(ListenerState& state, Clock::time_point now);
// Unfinished requests that a Page.frameNavigated (its params) leaves behind: those of the frame
// but the new document's own; of every frame when the page's main frame navigated (a frame
// without parent on the page's own session).
std::vector<std::string> left_by_navigation(const ListenerState& state, const boost::json::object& event,
                                            bool page_session = true);
// Requests that navigation leaves without any response go out as failed, cancelled: the
// browser drops them without a loadingFailed. Those left out that it leaves end.
void cancel_left_by_navigation(ListenerState& state, const boost::json::object& event, bool page_session = true);
// Requests of a frame that a Page.frameDetached (its params) removed go out as failed,
// cancelled: the browser sends nothing more for those of a frame that ran in another process.
// Those left out end.
void cancel_removed_frame(ListenerState& state, const boost::json::object& event);
// Emits an unfinished request as it is, with what could be fetched for it, marked unfinished.
void on_loading_unfinished(ListenerState& state, const std::string& request_id, std::optional<FetchedBody> body,
                           std::optional<std::string> post_data);
// Emits every unfinished request: the page's events have ended.
void emit_all_unfinished(ListenerState& state);

// Removes and returns the pending packet of the id when it is ready.
std::optional<PendingPacket> take_ready_packet(ListenerState& state, const std::string& request_id);
// Appends a packet to the queue, after any redirect hop of its request still waiting there.
void emit(ListenerState& state, const std::string& request_id, ListenerPacket packet);

}  // namespace listener
}  // namespace quorvale
