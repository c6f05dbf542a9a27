#pragma once
// The connection's registries: the browser's targets, and the flattened sessions on them.
//
// A session is routable from the moment its id is known (so the replays its set-up triggers
// are seen) but published, that is found by the next attach of its target, only once its
// set-up has finished.

#include "platform/cdp/connection.hpp"
#include "platform/cdp/session_state.hpp"

#include <boost/json/array.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvale::platform::cdp {

struct Session::Core {
    using SessionState = detail::SessionState;
    std::weak_ptr<Connection::Impl> conn;
    std::string id;
    std::string target_id;
    std::atomic<bool> ended{false};
    // Frames, execution contexts and node-id validity, kept by the receive loop.
    std::shared_ptr<FrameRegistry> frames = std::make_shared<FrameRegistry>();

    // What the set-up learnt, written before the session is published.
    std::string main_frame_id;
    std::mutex setup_mutex;          // frame_tree once published
    std::optional<Json> frame_tree;  // the Page.getFrameTree reply
    bool lifecycle_events = false;   // Page.setLifecycleEventsEnabled succeeded

    // What the page's sessions' events tell (frames, documents, the dialog): the page session's
    // own, shared by its frame sessions; and this session's part of it.
    std::shared_ptr<SessionState> state;
    std::shared_ptr<SessionState::Part> part;

    // What layers above keep with the session (Session::keep), by key; let go at its end.
    std::mutex keep_making;  // one make at a time
    std::mutex kept_mutex;
    std::vector<std::pair<std::string, std::shared_ptr<void>>> kept;

    void let_go() {
        std::vector<std::pair<std::string, std::shared_ptr<void>>> gone;
        std::lock_guard lock(kept_mutex);
        gone.swap(kept);
    }

    // Frame sessions: the session that attached this one (none for a page's), and those this
    // one attached, with what they are set up with.
    std::weak_ptr<Session::Core> parent;
    SessionSetup setup;
    std::mutex tree_mutex;
    std::vector<std::weak_ptr<Session::Core>> children;
    std::vector<std::shared_ptr<SessionObserver>> frame_observers;
    std::vector<std::pair<std::string, std::vector<FrameCommand>>> frame_setup;  // by key
    // Frames whose own session ended while this one runs on: they may come to run here next.
    std::vector<std::string> left_frames;

    // Until the set-up has finished: the target's renderer crashes counted before the attach
    // began (none for a target made for this attach). One more ends the set-up: a session
    // attached after its renderer went hears nothing of it on its own.
    std::atomic<bool> setting_up{false};
    std::uint64_t crashes_before = 0;

    std::vector<std::shared_ptr<Session::Core>> live_children() {
        std::lock_guard lock(tree_mutex);
        std::vector<std::shared_ptr<Session::Core>> out;
        std::erase_if(children, [](const auto& w) { return w.expired(); });
        for (const auto& w : children)
            if (auto c = w.lock(); c && !c->ended) out.push_back(std::move(c));
        return out;
    }
};

namespace detail {

class Registry {
public:
    // Targets.
    void apply_listing(const boost::json::value* infos);
    void upsert(TargetInfo info);
    // A target that the createTarget reply names, unless an event has told of it already.
    void add_created(const std::string& target_id);
    // Removes the target; the id of its published session, if any.
    std::optional<std::string> erase_target(const std::string& target_id);
    bool has_target(const std::string& target_id) const;
    std::vector<TargetInfo> targets() const;
    std::optional<TargetInfo> target(const std::string& target_id) const;
    bool any_target(const std::function<bool(const TargetInfo&)>& match) const;
    // Target.targetCrashed: counts the crash of the target's renderer and gives the sessions
    // on the target, as they are after the count.
    std::vector<std::shared_ptr<Session::Core>> note_crash(const std::string& target_id);
    // The target's renderer crashes so far (Target.targetCrashed), kept while the target lives.
    std::uint64_t crashes(const std::string& target_id) const;

    // Sessions.
    std::shared_ptr<Session::Core> session(const std::string& session_id) const;
    std::shared_ptr<Session::Core> published(const std::string& target_id) const;
    // Routable from now on; not yet found by attach.
    void add(std::shared_ptr<Session::Core> core);
    void publish(const std::shared_ptr<Session::Core>& core);
    // Removes the session and marks it ended (under the lock); null when unknown.
    std::shared_ptr<Session::Core> remove(const std::string& session_id);
    std::vector<std::shared_ptr<Session::Core>> remove_all();
    std::vector<std::shared_ptr<Session::Core>> sessions() const;

    // One attach at a time per target.
    std::shared_ptr<runtime::AsyncMutex> attach_lock(const std::string& target_id);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, TargetInfo> targets_;
    std::unordered_map<std::string, std::uint64_t> crashes_;  // by target id
    std::unordered_map<std::string, std::shared_ptr<Session::Core>> sessions_;  // by session id
    std::unordered_map<std::string, std::string> published_;                    // target id -> session id
    std::unordered_map<std::string, std::weak_ptr<runtime::AsyncMutex>> attach_locks_;
};

}  // namespace detail
}  // namespace quorvale::platform::cdp
