#pragma once
// What the events and replies of one page's sessions tell: each session's frames and DOM
// document, and the JavaScript dialog the page shows with the calls it holds back.
//
// One per page session, shared by the frame sessions below it (the browser reports the dialogs
// of frames in other processes on the page's own session, and a dialog holds back the calls of
// every session its renderer serves). The connection feeds it from its receive loop, in arrival
// order, before any later message is handled, and asks it at send time whether a call is held
// back; it keeps nothing of its own about these domains.

#include "platform/cdp/session.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvale::platform::cdp::detail {

class SessionState {
public:
    // One session of the page's tree: its frames, and its DOM document (the root node id of
    // DOM.getDocument while valid; DOM.documentUpdated invalidates it and counts a new one).
    struct Part {
        std::string session_id;
        std::string target_id;
        bool frame_session = false;
        std::shared_ptr<FrameRegistry> frames;
        std::string main_frame_id;  // from Page.getFrameTree replies
        // The renderer that runs this session's page or frame is gone (Inspector.targetCrashed)
        // and no navigation has started another one yet (Inspector.targetReloadedAfterCrash).
        std::atomic<bool> crashed{false};
        // Inspector.targetCrashed events seen; counted before `crashed` is set.
        std::atomic<std::uint64_t> crashes{0};

        std::mutex doc_mutex;
        bool doc_valid = false;
        std::int64_t doc_root = 0;
        std::uint64_t doc_epoch = 0;
        runtime::AsyncMutex doc_flight;  // one getDocument at a time
    };

    // Calls in flight that a dialog opening fails: those of one session whose method matches.
    struct Held {
        std::string session_id;
        std::function<bool(std::string_view)> matches;
        std::function<Error(std::string_view)> error_for;
    };

    // A session of the tree from now on (the page's first, then frame sessions, parents before
    // their children). A frame session's own frame is known at once, so that waits for its
    // context wait.
    std::shared_ptr<Part> join(std::string session_id, std::string target_id, std::shared_ptr<FrameRegistry> frames,
                               bool frame_session, std::string_view parent_frame_id = {});
    void leave(const std::string& session_id);

    // The receive loop: an event of one of the tree's sessions; the calls it fails.
    std::vector<Held> on_event(const std::shared_ptr<Part>& part, std::string_view method, const Json& params);
    // The receive loop: a successful reply to a call of one of the tree's sessions.
    void on_reply(const std::shared_ptr<Part>& part, std::string_view method, const Json& result);

    // Send time: the error of a call the open dialog holds back, or that the session's renderer
    // would answer while it is gone, if so.
    std::optional<Error> held_back(const Part& part, std::string_view method) const;

    std::optional<OpenDialog> dialog() const;
    std::optional<OpenDialog> holding_dialog(const std::string& session_id) const;
    std::optional<OpenDialog> unload_dialog() const;
    void set_dialog_gate(bool on);

    // The receive loop: true once after the dialog of a frame in another renderer lost its frame
    // (removed, or its session ended) while open. The browser sends no word of its end, yet
    // still counts it; the connection then makes it let go (see Connection).
    bool take_orphaned_dialog();
    // Held while that goes on, when the page's Page domain is off for a moment: the tree's
    // calls wait for it.
    runtime::AsyncMutex release_lock;
    std::atomic<bool> releasing{false};

private:
    std::vector<Held> crash(const std::shared_ptr<Part>& part);
    std::vector<Held> open_dialog(const std::shared_ptr<Part>& reporter, const Json& params);
    std::vector<Held> follow_navigation(const std::shared_ptr<Part>& part, std::string_view method, const Json& params);
    std::vector<std::shared_ptr<Part>> parts() const;
    // Forgets the open dialog when it is that of `frame_id`, or (no frame id) was reported for
    // the frame session `session_id`.
    void drop_dialog_of(std::string_view frame_id, std::string_view session_id);

    mutable std::mutex parts_mutex_;
    std::vector<std::shared_ptr<Part>> parts_;  // the page's first

    mutable std::mutex dialog_mutex_;
    std::optional<OpenDialog> dialog_;
    std::vector<std::string> dialog_holds_;  // session ids
    // Frame sessions whose frame is on its way to another document (the browser holds their calls).
    std::vector<std::string> navigating_;
    std::string dialog_frame_;               // the frame that opened it
    std::string dialog_runner_;              // the session of that frame's renderer
    bool dialog_orphaned_ = false;
    bool dialog_gate_ = true;
};

}  // namespace quorvale::platform::cdp::detail
