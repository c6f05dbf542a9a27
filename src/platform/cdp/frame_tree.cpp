/*
 * Links a page's session with the sessions of its frames and walks that tree both ways: up for
 * inherited commands and observers, down to find the session that runs a frame. Links in both
 * directions are weak, so a session that is gone shortens a walk instead of being kept alive by
 * it. The upward walks lock one session's tree_mutex at a time, so their result is gathered step
 * by step and is no snapshot of the whole tree.
 */
#include "platform/cdp/frame_tree.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace quorvale::platform::cdp {

namespace detail {

void add_frame_session(Session::Core& parent, std::shared_ptr<Session::Core> child) {
    std::lock_guard lock(parent.tree_mutex);
    // Sweeping on each add keeps the list from growing with frames that came and went.
    std::erase_if(parent.children, [](const auto& w) { return w.expired(); });
    parent.children.push_back(std::move(child));
}

std::vector<FrameCommand> inherited_frame_setup(const std::shared_ptr<Session::Core>& parent) {
    std::vector<FrameCommand> extra;
    for (auto a = parent; a; a = a->parent.lock()) {
        // The lock ends with the loop body, before `a` moves on and perhaps releases the last
        // reference to the core that owns this mutex.
        std::lock_guard lock(a->tree_mutex);
        for (const auto& [key, commands] : a->frame_setup) extra.insert(extra.end(), commands.begin(), commands.end());
    }
    return extra;
}

std::vector<std::shared_ptr<SessionObserver>> observers_above(const Session::Core& core) {
    std::vector<std::shared_ptr<SessionObserver>> out;
    for (auto a = core.parent.lock(); a; a = a->parent.lock()) {
        std::lock_guard lock(a->tree_mutex);
        std::erase_if(a->frame_observers, [](const auto& o) { return o->expired(); });
        out.insert(out.end(), a->frame_observers.begin(), a->frame_observers.end());
    }
    return out;
}

CutTree cut_tree(Session::Core& core) {
    CutTree cut;
    std::lock_guard lock(core.tree_mutex);
    // Swapping under the lock hands each observer and child to one caller alone; a second call
    // gets empty lists. The caller can then notify them without holding tree_mutex.
    cut.observers.swap(core.frame_observers);
    cut.children.swap(core.children);
    core.frame_setup.clear();
    return cut;
}

}  // namespace detail

// Follows the parent's lifetime: once the parent core is destroyed, a former frame session answers
// false.
bool Session::is_frame_session() const { return core_ && !core_->parent.expired(); }

Session Session::parent_session() const {
    if (!core_) return Session();
    return Session(core_->parent.lock());
}

std::vector<Session> Session::frame_sessions() const {
    std::vector<Session> out;
    if (!core_) return out;
    // Goes level by level, so sessions nearer to this one come first in the result.
    std::vector<std::shared_ptr<Core>> level{core_};
    while (!level.empty()) {
        std::vector<std::shared_ptr<Core>> next;
        for (const auto& c : level)
            for (auto& child : c->live_children()) {
                out.push_back(Session(child));
                next.push_back(std::move(child));
            }
        level = std::move(next);
    }
    return out;
}

Session Session::session_of_frame(const std::string& frame_id) const {
    if (!core_) return Session();
    // The search is skipped only for a frame session asked for its own target. Otherwise a session
    // below whose target is the frame wins, even if this session's registry lists the frame too.
    if (core_->target_id != frame_id || core_->parent.expired()) {
        // Its own frames, unless the frame runs in a frame session of its own below.
        auto below = frame_sessions();
        for (const auto& s : below)
            if (s.target_id() == frame_id) return s;
        if (core_->frames->has_frame(frame_id)) return *this;
        for (const auto& s : below)
            if (s.core_->frames->has_frame(frame_id)) return s;
    }
    // An id found nowhere also ends here, so the result does not prove that the frame exists.
    return *this;
}

Session Session::frame_session(const std::string& session_id) const {
    for (auto& s : frame_sessions())
        if (s.id() == session_id) return s;
    return Session();
}

void Session::observe_frames(std::shared_ptr<SessionObserver> observer) const {
    if (!observer) return;
    if (core_ && !core_->ended) {
        std::lock_guard lock(core_->tree_mutex);
        // Asked again under the lock, because the session may have ended since the first test.
        if (!core_->ended) {
            // Those gone are otherwise dropped only when a frame session has an event.
            std::erase_if(core_->frame_observers, [](const auto& o) { return o->expired(); });
            core_->frame_observers.push_back(std::move(observer));
            return;
        }
    }
    // Called after the lock is released, so the observer may use the tree from on_end.
    observer->on_end();
}

namespace {

// Feeds the events of frame sessions into the queue of a tree subscription.
class TreeFeed : public SessionObserver {
public:
    TreeFeed(EventStream::Sender sender, std::vector<std::string> methods)
        : sender_(std::move(sender)), methods_(std::move(methods)) {}
    void on_event(const Event& event) override {
        if (std::find(methods_.begin(), methods_.end(), event.method) != methods_.end()) sender_.push(event);
    }
    void on_end() override {}
    // Lets the sweeps of frame_observers drop this feed once its sender has expired.
    bool expired() const override { return sender_.expired(); }

private:
    EventStream::Sender sender_;
    std::vector<std::string> methods_;
};

}  // namespace

EventStream Session::subscribe_tree(std::vector<std::string> methods, std::uint64_t* crashes) const {
    // subscribe gets a copy of `methods`, because the feed below takes the list itself.
    EventStream queue = subscribe(methods, crashes);
    if (!queue.closed()) observe_frames(std::make_shared<TreeFeed>(queue.sender(), std::move(methods)));
    return queue;
}

void Session::set_frame_setup(std::string key, std::optional<std::vector<FrameCommand>> commands) const {
    if (!core_) return;
    std::lock_guard lock(core_->tree_mutex);
    auto& list = core_->frame_setup;
    // A key set again moves to the end, so its commands come last among this session's. Without
    // commands the key is just removed.
    std::erase_if(list, [&](const auto& kv) { return kv.first == key; });
    if (commands) list.emplace_back(std::move(key), std::move(*commands));
}

}  // namespace quorvale::platform::cdp
