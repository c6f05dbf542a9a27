/*
 * Turns three page events into one numbered record of the main frame's navigations and lets
 * threads sleep until that record moves. Each new loader takes the next navigation_seq, and
 * loaded_seq rises to a loader's number when its load event arrives, so comparing the two shows
 * whether the latest navigation has loaded. The mutex guards the whole record, while the condition
 * variable reports changes of generation or the end of the session.
 */
#include "page/navigation.hpp"

#include <vector>

namespace quorvale {


namespace {

std::optional<std::string> text_member(const page::Json& o, const char* name) {
    if (const auto* v = o.if_contains(name); v && v->is_string()) return std::string(v->as_string());
    return std::nullopt;
}

// Adopts the event's frame as the main frame when none is known; false for other frames.
bool accept_main_frame(NavigationState& s, const std::optional<std::string>& frame_id) {
    // The first event wins, and one without a frame id stores an empty string. Once an id is
    // stored, events without one are refused.
    if (!s.main_frame_id) {
        s.main_frame_id = frame_id.value_or(std::string());
        return true;
    }
    return frame_id && *s.main_frame_id == *frame_id;
}

// Forgets the loaders numbered up to seq, so a late load event from a superseded loader finds no
// entry.
void drop_loaded(NavigationState& s, std::uint64_t seq) {
    std::erase_if(s.loader_seqs, [&](const auto& kv) { return kv.second <= seq; });
}

}  // namespace

NavigationState NavigationShared::copy() const {
    std::lock_guard lock(mutex);
    NavigationState out;
    // Copied field by field: a field added to NavigationState must be added here too, or callers
    // see its default.
    out.main_frame_id = state.main_frame_id;
    out.loader_id = state.loader_id;
    out.url = state.url;
    out.navigation_seq = state.navigation_seq;
    out.loaded_seq = state.loaded_seq;
    out.loader_seqs = state.loader_seqs;
    out.last_error = state.last_error;
    out.generation = state.generation;
    out.ended = state.ended;
    return out;
}

bool NavigationShared::tasks_finished() const {
    std::lock_guard lock(mutex);
    return state.ended;
}

std::uint64_t NavigationShared::wait_change(std::uint64_t generation, std::chrono::steady_clock::time_point until) const {
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping, so a change made between the caller's copy and this
    // call returns at once.
    changed.wait_until(lock, until, [&] { return state.generation != generation || state.ended; });
    return state.generation;
}

namespace page {

std::string frame_url_with_fragment(const Json& frame) {
    std::string url = text_member(frame, "url").value_or(std::string());
    if (auto fragment = text_member(frame, "urlFragment"); fragment && !fragment->empty()) url += *fragment;
    return url;
}

void set_navigation_last_error(NavigationShared& shared, std::string text) {
    std::lock_guard lock(shared.mutex);
    shared.state.last_error = std::move(text);
}

// Takes the bare state and does no locking: the caller must hold the mutex.
void mark_navigation_started(NavigationState& s, const std::string& loader_id, const std::optional<std::string>& url) {
    // init and frameNavigated may both report one loader; the second finds the entry and takes no
    // new number.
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
        auto it = s.loader_seqs.find(loader_id);
        if (it == s.loader_seqs.end()) return;
        const auto seq = it->second;
        // With A at 1 and B at 2, B's load sets loaded_seq to 2 and drops both; A's later load
        // then changes nothing.
        s.loaded_seq = std::max(s.loaded_seq, seq);
        drop_loaded(s, seq);
    }
}

void update_navigation_from_frame_navigated(NavigationShared& shared, const Json& event) {
    const auto* frame_value = event.if_contains("frame");
    if (!frame_value || !frame_value->is_object()) return;
    const auto& frame = frame_value->as_object();
    // Only the top frame lacks a parentId.
    if (frame.contains("parentId")) return;
    const auto id = text_member(frame, "id").value_or(std::string());
    const auto loader_id = text_member(frame, "loaderId").value_or(std::string());
    const auto url = frame_url_with_fragment(frame);
    std::lock_guard lock(shared.mutex);
    // Replaces the id unconditionally, so the record follows a main frame whose id changes.
    shared.state.main_frame_id = id;
    mark_navigation_started(shared.state, loader_id, url);
}

void update_navigation_from_same_document(NavigationShared& shared, const Json& event) {
    const auto frame_id = text_member(event, "frameId");
    const auto url = text_member(event, "url").value_or(std::string());
    std::lock_guard lock(shared.mutex);
    auto& s = shared.state;
    if (!accept_main_frame(s, frame_id)) return;
    // No new document loads here, so the step is numbered and counted as loaded together.
    s.navigation_seq += 1;
    const auto seq = s.navigation_seq;
    s.url = url;
    s.loaded_seq = std::max(s.loaded_seq, seq);
    drop_loaded(s, seq);
}

void apply_navigation_event(NavigationShared& shared, std::string_view method, const Json& params) {
    if (method == "Page.lifecycleEvent") {
        update_navigation_from_lifecycle(shared, params);
    } else if (method == "Page.frameNavigated") {
        update_navigation_from_frame_navigated(shared, params);
    } else if (method == "Page.navigatedWithinDocument") {
        update_navigation_from_same_document(shared, params);
    } else {
        return;
    }
    {
        // The handlers lock this non-recursive mutex themselves, so it can be taken only after
        // they return. Events they refuse still raise the generation.
        std::lock_guard lock(shared.mutex);
        shared.state.generation += 1;
    }
    shared.changed.notify_all();
}

void mark_navigation_ended(NavigationShared& shared) {
    {
        std::lock_guard lock(shared.mutex);
        shared.state.ended = true;
        shared.state.generation += 1;
    }
    shared.changed.notify_all();
}

}  // namespace page
}  // namespace quorvale
