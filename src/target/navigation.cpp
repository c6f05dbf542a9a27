/*
 * Keeps the record of where a page's main frame is and how far its loads have come, built from
 * DevTools events. apply_navigation_event() updates the state under the shared mutex, then raises
 * the generation and notifies for the methods that can matter to a wait; wait_change() sleeps
 * until the generation moves or the session ends. Progress is tracked in two ways: sequence
 * numbers, where loaded_seq catches up with navigation_seq, and a short list of loads with their
 * own start numbers. The functions that take a NavigationState lock nothing, so their caller holds
 * the mutex or passes a copy.
 */
#include "target/navigation.hpp"

#include "platform/runtime/interrupt.hpp"

#include <algorithm>

namespace quorvale {


namespace {

std::optional<std::string> text_member(const page::Json& o, const char* name) {
    if (const auto* v = o.if_contains(name); v && v->is_string()) return std::string(v->as_string());
    return std::nullopt;
}

// Adopts the event's frame as the main frame when none is known; false for other frames.
bool accept_main_frame(NavigationState& s, const std::optional<std::string>& frame_id) {
    if (!s.main_frame_id) {
        // An event without a frame id is adopted too, as an empty string that then counts as
        // known; the next main-frame frameNavigated overwrites it.
        s.main_frame_id = frame_id.value_or(std::string());
        return true;
    }
    return frame_id && *s.main_frame_id == *frame_id;
}

// The latest loads kept: enough for a navigation to find its own among those just before and
// after it.
constexpr std::size_t kRecentLoads = 16;

// The record of a loader's load; a new one is numbered as the latest start when `started`, and
// 0 (of no known order) for a commit whose start was not seen (a load begun before the page
// was set up).
DocumentLoad& load_of(NavigationState& s, const std::string& loader_id, bool started) {
    for (auto& l : s.loads)
        if (l.loader_id == loader_id) return l;
    DocumentLoad load;
    load.loader_id = loader_id;
    // With two starts counted, the next start becomes number 3, while a commit without a seen
    // start gets 0 and leaves the counter alone.
    load.number = started ? ++s.loads_started : 0;
    s.loads.push_back(std::move(load));
    if (s.loads.size() > kRecentLoads) s.loads.pop_front();
    return s.loads.back();
}

// Unlike accept_main_frame(), this adopts nothing: an unknown main frame or an event without a
// frame id gives false.
bool is_main_frame(const NavigationState& s, const std::optional<std::string>& frame_id) {
    return s.main_frame_id && frame_id && *s.main_frame_id == *frame_id;
}

// The load whose document request this is: a document's request id is its loader id.
DocumentLoad* load_requested_as(NavigationState& s, const std::optional<std::string>& request_id) {
    if (!request_id) return nullptr;
    for (auto& l : s.loads)
        if (l.loader_id == *request_id) return &l;
    return nullptr;
}

// Events that can change what a wait on the page checks (a document, its ready state, its
// execution context, a dialog that holds scripts back); others wake nobody.
bool wakes_waits(std::string_view method) {
    static constexpr std::string_view kMethods[] = {
        "Page.lifecycleEvent",         "Page.frameNavigated",         "Page.navigatedWithinDocument",
        "Page.frameStartedNavigating", "Page.frameStartedLoading",    "Page.frameStoppedLoading",
        "Page.domContentEventFired",   "Page.loadEventFired",         "Page.frameRequestedNavigation",
        "Page.javascriptDialogOpening",
        "Page.javascriptDialogClosed", "Runtime.executionContextCreated", "Runtime.executionContextDestroyed",
        "Runtime.executionContextsCleared", "Inspector.targetCrashed"};
    for (auto m : kMethods)
        if (m == method) return true;
    return false;
}

void drop_loaded(NavigationState& s, std::uint64_t seq) {
    // Loaders at or below a loaded sequence can no longer move loaded_seq forward. With A at 3, B
    // at 4 and C at 5, the load of B forgets A and B and keeps C.
    std::erase_if(s.loader_seqs, [&](const auto& kv) { return kv.second <= seq; });
}

}  // namespace

NavigationState NavigationShared::copy() const {
    std::lock_guard lock(mutex);
    return state;
}

bool NavigationShared::tasks_finished() const {
    std::lock_guard lock(mutex);
    return state.ended;
}

// The caller passes the generation it read before checking the state. If an event came in between,
// the numbers already differ and this returns at once, so no change is missed. Getting the same
// number back means no change was counted.
std::uint64_t NavigationShared::wait_change(std::uint64_t generation, const platform::runtime::Deadline& until) const {
    std::unique_lock lock(mutex);
    platform::runtime::wait_on(changed, lock, until, [&] { return state.generation != generation || state.ended; });
    return state.generation;
}

bool NavigationShared::wait_ended(const platform::runtime::Deadline& until) const {
    std::unique_lock lock(mutex);
    platform::runtime::wait_on(changed, lock, until, [&] { return state.ended; });
    return state.ended;
}

namespace page {

// True once nothing more is to be expected of this loader: it committed, it stopped, or a later
// load got that far. A loader that is not in the list, perhaps pushed out by newer ones, is never
// settled.
bool load_settled(const NavigationState& s, const std::string& loader_id) {
    const auto own = std::find_if(s.loads.begin(), s.loads.end(), [&](const auto& l) { return l.loader_id == loader_id; });
    if (own == s.loads.end()) return false;
    if (own->committed || own->stopped) return true;
    // Replaced: a load that started after it is over.
    return own->number != 0 && std::any_of(s.loads.begin(), s.loads.end(), [&](const auto& l) {
               return l.number > own->number && (l.committed || l.stopped);
           });
}

std::optional<std::string> first_load_after(const NavigationState& s, std::uint64_t after) {
    // Loads are appended as they start, so the first match is the earliest one after the given
    // number. With loads 4, 0, 5, 6 and after = 4, the result is load 5.
    for (const auto& l : s.loads)
        if (l.number > after) return l.loader_id;
    return std::nullopt;
}

std::string frame_url_with_fragment(const Json& frame) {
    std::string url = text_member(frame, "url").value_or(std::string());
    if (auto fragment = text_member(frame, "urlFragment"); fragment && !fragment->empty()) url += *fragment;
    return url;
}

void set_navigation_last_error(NavigationShared& shared, std::string text) {
    std::lock_guard lock(shared.mutex);
    shared.state.last_error = std::move(text);
}

void mark_navigation_started(NavigationState& s, const std::string& loader_id, const std::optional<std::string>& url) {
    // The init event and the commit of one document both come through here, and the second finds
    // the loader already numbered. A loader dropped by drop_loaded() and marked again would count
    // as a new navigation.
    if (!s.loader_seqs.contains(loader_id)) {
        s.navigation_seq += 1;
        s.loader_seqs.emplace(loader_id, s.navigation_seq);
    }
    s.loader_id = loader_id;
    if (url) s.url = *url;
}

void update_navigation_from_lifecycle(NavigationShared& shared, const Json& event) {
    const auto frame_id = text_member(event, "frameId");
    const auto loader_id = text_member(event, "loaderId").value_or(std::string());
    const auto name = text_member(event, "name").value_or(std::string());
    std::lock_guard lock(shared.mutex);
    auto& s = shared.state;
    if (!accept_main_frame(s, frame_id)) return;
    if (name == "init") {
        mark_navigation_started(s, loader_id, std::nullopt);
    } else if (name == "load") {
        // Kept apart from the sequence numbers, so the committed document is noted as loaded even
        // when its loader is no longer in loader_seqs.
        if (s.committed_loader == loader_id) s.committed_loaded = true;
        auto it = s.loader_seqs.find(loader_id);
        if (it == s.loader_seqs.end()) return;
        const auto seq = it->second;
        s.loaded_seq = std::max(s.loaded_seq, seq);
        drop_loaded(s, seq);
    }
}

void update_navigation_from_frame_navigated(NavigationShared& shared, const Json& event) {
    const auto* frame_value = event.if_contains("frame");
    if (!frame_value || !frame_value->is_object()) return;
    const auto& frame = frame_value->as_object();
    // A frame with a parent is a subframe, which the record does not follow.
    if (frame.contains("parentId")) return;
    const auto id = text_member(frame, "id").value_or(std::string());
    const auto loader_id = text_member(frame, "loaderId").value_or(std::string());
    const auto url = frame_url_with_fragment(frame);
    auto unreachable = text_member(frame, "unreachableUrl");
    if (unreachable && unreachable->empty()) unreachable.reset();
    std::lock_guard lock(shared.mutex);
    shared.state.main_frame_id = id;
    shared.state.main_frame_seen = true;
    mark_navigation_started(shared.state, loader_id, url);
    auto& load = load_of(shared.state, loader_id, false);
    load.committed = true;
    // Carries over the error that Network.loadingFailed stored on this load before the commit, or
    // clears the previous document's when there was none.
    shared.state.committed_failure = load.failure;
    shared.state.commits += 1;
    shared.state.committed_loader = loader_id;
    // Load and stop are tracked per committed document, so both start again with the new one.
    shared.state.committed_loaded = false;
    shared.state.committed_stopped = false;
    shared.state.committed_unreachable = std::move(unreachable);
    shared.state.navigation_requested = false;
}

void update_navigation_from_same_document(NavigationShared& shared, const Json& event) {
    const auto frame_id = text_member(event, "frameId");
    const auto url = text_member(event, "url").value_or(std::string());
    std::lock_guard lock(shared.mutex);
    auto& s = shared.state;
    if (!accept_main_frame(s, frame_id)) return;
    // A move within the document has no load to wait for, so it takes the next number and counts
    // as loaded at once: from 7, both navigation_seq and loaded_seq become 8. As that is the
    // highest number, every loader still awaited is dropped with it.
    s.navigation_seq += 1;
    const auto seq = s.navigation_seq;
    s.url = url;
    s.main_frame_seen = true;
    s.loaded_seq = std::max(s.loaded_seq, seq);
    drop_loaded(s, seq);
    s.same_document += 1;
    s.navigation_requested = false;
}

void catch_up_main_frame(NavigationShared& shared, const platform::cdp::FrameRegistry& frames) {
    const std::string id = frames.main_frame_id();
    auto info = id.empty() ? std::nullopt : frames.frame(id);
    if (!info) return;
    std::lock_guard lock(shared.mutex);
    auto& s = shared.state;
    // Once an event has described the main frame, the record is left alone, so that the registry's
    // entry cannot replace it.
    if (s.main_frame_seen) return;
    s.main_frame_id = id;
    if (!info->loader_id.empty()) s.loader_id = info->loader_id;
    s.url = info->url;
}

// Each branch takes the mutex and lets it go before the generation is raised below, so a wait that
// sees the new generation also sees the update behind it.
void apply_navigation_event(NavigationShared& shared, std::string_view method, const Json& params) {
    if (method == "Page.lifecycleEvent") {
        update_navigation_from_lifecycle(shared, params);
    } else if (method == "Page.frameNavigated") {
        update_navigation_from_frame_navigated(shared, params);
    } else if (method == "Page.navigatedWithinDocument") {
        update_navigation_from_same_document(shared, params);
    } else if (method == "Page.frameStartedNavigating") {
        // A new document's load began; one within the document (a fragment, a history step
        // between entries of one document) ends in navigatedWithinDocument.
        const auto loader = text_member(params, "loaderId");
        std::lock_guard lock(shared.mutex);
        auto& s = shared.state;
        const auto type = text_member(params, "navigationType");
        const bool main = is_main_frame(s, text_member(params, "frameId"));
        // The requested navigation has begun, whatever its type, so it is no longer pending.
        if (main) s.navigation_requested = false;
        // An event without a navigationType passes as a new document, since an empty optional
        // differs from both names.
        if (loader && main && type != "sameDocument" && type != "historySameDocument") {
            auto& load = load_of(s, *loader, true);
            if (auto url = text_member(params, "url")) load.url = std::move(url);
            // Snapshots of the counters at the start: if s.commits is later above this value, some
            // document has committed since this load began.
            load.commits_before = s.commits;
            load.same_document_before = s.same_document;
        }
    } else if (method == "Page.frameRequestedNavigation") {
        std::lock_guard lock(shared.mutex);
        auto& s = shared.state;
        // Requests with another disposition do not navigate this page, so they leave the flag
        // alone.
        if (is_main_frame(s, text_member(params, "frameId")) && text_member(params, "disposition") == "currentTab")
            s.navigation_requested = true;
    } else if (method == "Page.frameStartedLoading") {
        std::lock_guard lock(shared.mutex);
        auto& s = shared.state;
        // The event names no loader, so every load kept so far is marked. One recorded later stays
        // unmarked until the next frameStartedLoading.
        if (is_main_frame(s, text_member(params, "frameId")))
            for (auto& l : s.loads) l.loading = true;
    } else if (method == "Network.responseReceived" || method == "Network.loadingFailed") {
        if (text_member(params, "type") != "Document") return;
        std::lock_guard lock(shared.mutex);
        auto* load = load_requested_as(shared.state, text_member(params, "requestId"));
        // Records are made for the main frame alone, so a subframe's document request normally
        // finds none and is ignored.
        if (!load) return;
        if (method == "Network.responseReceived") {
            const auto* response = params.if_contains("response");
            const auto* status = response && response->is_object() ? response->as_object().if_contains("status") : nullptr;
            // 0 stands for a response without an integer status.
            load->status = status && status->is_int64() ? status->as_int64() : 0;
        } else
            load->failure = text_member(params, "errorText");
        return;
    } else if (method == "Page.frameStoppedLoading") {
        // The stop names no loader. It ends the loads whose loading had begun: a late stop of
        // the previous document can arrive after the next load started, before its own
        // frameStartedLoading, and must leave that load waiting.
        std::lock_guard lock(shared.mutex);
        auto& s = shared.state;
        if (is_main_frame(s, text_member(params, "frameId"))) {
            for (auto& l : s.loads)
                if (l.loading) l.stopped = true;
            // Before the first commit there is no document that the stop could belong to.
            if (s.committed_loader) s.committed_stopped = true;
            s.navigation_requested = false;
            s.stops += 1;
        }
    }
    // The test is on the method alone: an event of a subframe wakes the waits too, and they check
    // the state again.
    if (!wakes_waits(method)) return;
    {
        std::lock_guard lock(shared.mutex);
        shared.state.generation += 1;
    }
    shared.changed.notify_all();
}

void mark_navigation_ended(NavigationShared& shared) {
    {
        std::lock_guard lock(shared.mutex);
        // Both waits test this flag, so those in progress return and later ones do not block.
        shared.state.ended = true;
        shared.state.generation += 1;
    }
    shared.changed.notify_all();
}

}  // namespace page
}  // namespace quorvale
