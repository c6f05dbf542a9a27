#include "page/navigation.hpp"

#include <vector>

namespace quorvale {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;

namespace {

std::optional<std::string> text_member(const page::Json& o, const char* name) {
    if (const auto* v = o.if_contains(name); v && v->is_string()) return std::string(v->as_string());
    return std::nullopt;
}

// Adopts the event's frame as the main frame when none is known; false for other frames.
bool accept_main_frame(NavigationState& s, const std::optional<std::string>& frame_id) {
    if (!s.main_frame_id) {
        s.main_frame_id = frame_id.value_or(std::string());
        return true;
    }
    return frame_id && *s.main_frame_id == *frame_id;
}

void drop_loaded(NavigationState& s, std::uint64_t seq) {
    std::erase_if(s.loader_seqs, [&](const auto& kv) { return kv.second <= seq; });
}

using Update = void (*)(NavigationShared&, const page::Json&);

rt::Task<void> follow(std::shared_ptr<NavigationShared> shared, cdp::EventStream events, Update update) {
    for (;;) {
        auto event = co_await events.next();
        if (!event) co_return;
        update(*shared, event->params());
    }
}

}  // namespace

NavigationState NavigationShared::copy() const {
    std::lock_guard lock(mutex);
    NavigationState out;
    out.main_frame_id = state.main_frame_id;
    out.loader_id = state.loader_id;
    out.url = state.url;
    out.navigation_seq = state.navigation_seq;
    out.loaded_seq = state.loaded_seq;
    out.loader_seqs = state.loader_seqs;
    out.last_error = state.last_error;
    return out;
}

bool NavigationShared::tasks_finished() const {
    std::lock_guard lock(mutex);
    for (const auto* t : {&state.lifecycle_task, &state.frame_navigated_task, &state.same_document_task}) {
        if (*t && !t->finished()) return false;
    }
    return true;
}

void NavigationTracker::start(const std::shared_ptr<rt::Runtime>& runtime, const cdp::PageHandle& page,
                              const std::shared_ptr<NavigationShared>& shared) {
    struct Stream {
        const char* method;
        const char* label;
        Update update;
    };
    const Stream streams[] = {
        {"Page.lifecycleEvent", "register navigation lifecycle listener", &page::update_navigation_from_lifecycle},
        {"Page.frameNavigated", "register navigation frame listener", &page::update_navigation_from_frame_navigated},
        {"Page.navigatedWithinDocument", "register navigation same-document listener",
         &page::update_navigation_from_same_document},
    };
    rt::TaskHandle handles[3];
    for (int i = 0; i < 3; ++i) {
        auto events = page::register_navigation_listener_with_cdp_timeout(page, streams[i].method, streams[i].label);
        if (!events) {
            page::set_navigation_last_error(*shared, events.error().message());
            continue;
        }
        handles[i] = runtime->spawn(follow(shared, std::move(*events), streams[i].update));
    }
    std::lock_guard lock(shared->mutex);
    shared->state.lifecycle_task = std::move(handles[0]);
    shared->state.frame_navigated_task = std::move(handles[1]);
    shared->state.same_document_task = std::move(handles[2]);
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

void mark_navigation_started(NavigationState& s, const std::string& loader_id, const std::optional<std::string>& url) {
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
        s.loaded_seq = std::max(s.loaded_seq, seq);
        drop_loaded(s, seq);
    }
}

void update_navigation_from_frame_navigated(NavigationShared& shared, const Json& event) {
    const auto* frame_value = event.if_contains("frame");
    if (!frame_value || !frame_value->is_object()) return;
    const auto& frame = frame_value->as_object();
    if (frame.contains("parentId")) return;
    const auto id = text_member(frame, "id").value_or(std::string());
    const auto loader_id = text_member(frame, "loaderId").value_or(std::string());
    const auto url = frame_url_with_fragment(frame);
    std::lock_guard lock(shared.mutex);
    shared.state.main_frame_id = id;
    mark_navigation_started(shared.state, loader_id, url);
}

void update_navigation_from_same_document(NavigationShared& shared, const Json& event) {
    const auto frame_id = text_member(event, "frameId");
    const auto url = text_member(event, "url").value_or(std::string());
    std::lock_guard lock(shared.mutex);
    auto& s = shared.state;
    if (!accept_main_frame(s, frame_id)) return;
    s.navigation_seq += 1;
    const auto seq = s.navigation_seq;
    s.url = url;
    s.loaded_seq = std::max(s.loaded_seq, seq);
    drop_loaded(s, seq);
}

Result<cdp::EventStream> register_navigation_listener_with_cdp_timeout(const cdp::PageHandle& page, std::string method,
                                                                       std::string_view) {
    return page.subscribe({std::move(method)});
}

}  // namespace page
}  // namespace quorvale
