#pragma once
// What a Session shares among its copies: its ids, its end, what its set-up learnt, what the
// layers above keep with it, and its place in the frame-session tree. Private to the client.

#include "platform/cdp/connection.hpp"
#include "platform/cdp/session_state.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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

}  // namespace quorvale::platform::cdp
