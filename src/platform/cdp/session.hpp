#pragma once
// A flattened session on one target, and what its users give and get with it: its set-up, the
// observers of its events, the dialog its page shows, the commands of its frame sessions.

#include "platform/cdp/error.hpp"
#include "platform/cdp/event.hpp"
#include "platform/cdp/frames.hpp"
#include "platform/cdp/method.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvale::platform::cdp {

using runtime::Task;

class Connection;

// Domain set-up of a page session before it is handed out.
struct SessionSetup {
    bool disable_cache = false;              // Network.setCacheDisabled (launched browsers)
    bool ignore_certificate_errors = false;  // Security.setIgnoreCertificateErrors
    // Nothing is sent for it: the browser was started with page scripts off.
    bool scripts_disabled = false;
};

// A JavaScript dialog open in a page (Page.javascriptDialogOpening): "alert", "confirm",
// "prompt" or "beforeunload", its message, and whether the frame that opened it runs in another
// process than the page (in a frame session).
struct OpenDialog {
    std::string type;
    std::string message;
    bool in_frame_session = false;
};

// Sees every event of one session in arrival order, where the connection reads (its receive
// loop or a caller that reads in turn), before the event reaches any queue subscriber and before
// any later message (reply or event) is handled; on_end comes once when the session ends. Both
// must be quick and must not block: they run where the connection reads. The session keeps its
// observers until it ends.
class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    virtual void on_event(const Event& event) = 0;
    virtual void on_end() = 0;
    // True once nobody is served any more: the observer is then dropped.
    virtual bool expired() const { return false; }
};

// A command a frame session gets during its set-up.
struct FrameCommand {
    std::string method;
    Json params;
};

// A flattened session on one target. Copies share it; it ends when its target goes, when the
// browser detaches it, or with the connection. Then its calls fail with "session detached" and
// its streams end. A renderer crash does not end it (see crashed()).
//
// While the page shows a JavaScript dialog, the renderer that runs the dialog's frame answers
// nothing of its own (scripts, DOM, frame tree, layout, screenshots, ...) until the dialog is
// answered, in any session it serves: the page's own or frame sessions of the same site. Such
// calls then fail at once with a Dialog error that names the dialog (and the frame, on a frame
// session), also those already waiting when it opens; what the browser itself answers
// (Page.handleJavaScriptDialog, navigation, history, targets, network) and the sessions of other
// renderers go through, but for a frame session whose frame is on its way to another document:
// the browser shows none while the page has a dialog, and holds such a session alike.
// Input events meet any dialog of the page alike. An input event, a
// script (Runtime.callFunctionOn, Runtime.evaluate) or a DOM.focus waiting when the dialog opens
// has reached the page (its handler may be what opened the dialog): it ends with DialogOpened,
// a script or a focus with the held call's text.
class Session {
public:
    Session() = default;
    const std::string& id() const;
    const std::string& target_id() const;
    bool ended() const;
    // The renderer that runs the session's page or frame is gone (crashed or killed). The session
    // stays: a navigation starts a new renderer, and the session answers again from then on.
    // Meanwhile what that renderer would answer (scripts, DOM, input, layout, screenshots, ...)
    // fails at once with a Crashed error, also calls that were waiting for it when it went.
    bool crashed() const;
    // Times that renderer went: it never goes down, also not once a navigation brings one back.
    std::uint64_t crash_count() const;
    explicit operator bool() const { return core_ != nullptr; }

    Task<Result<Json>> call(Method method, Json params = {}) const;
    // The same with a request limit of at least `limit`, for a command its caller bounds itself
    // and that may rightly take longer than the connection's limit (a navigation waiting for a
    // slow server's answer).
    Task<Result<Json>> call_with_limit(Method method, Json params, std::chrono::milliseconds limit) const;
    // Sends without waiting for the reply, which is dropped (releases, clean-ups). Never blocks.
    void send_detached(std::string method, Json params = {}) const;
    // Lets a remote object go (Runtime.releaseObject, detached); nothing for an empty id.
    void release_object(std::string object_id) const;
    // With `crashes`, also the crash count as the queue took effect: no event it gets came
    // before those crashes (see Event::crashes).
    EventStream subscribe(std::vector<std::string> methods, std::uint64_t* crashes = nullptr) const;
    // Registers an observer of every event of the session (see SessionObserver). On a session
    // that has ended, on_end runs at once.
    void observe(std::shared_ptr<SessionObserver> observer) const;
    Connection connection() const;

    // The session's DOM document: the root node id of DOM.getDocument{depth:0}, asked only
    // while no valid document is known (DOM.documentUpdated invalidates it), one request at a
    // time. Each new document changes every node id, so nothing else asks for it.
    Task<Result<std::int64_t>> ensure_document() const;
    // Counts the documents seen: changes with every DOM.documentUpdated.
    std::uint64_t document_epoch() const;

    // Main frame id as of set-up (Page.getFrameTree), empty when unknown.
    std::string main_frame_id() const;
    // What the set-up got: the Page.getFrameTree reply, handed out once (to the first page
    // built on the session; none when it failed or was taken), and whether
    // Page.setLifecycleEventsEnabled succeeded (it holds for the session's life).
    std::optional<Json> take_setup_frame_tree() const;
    bool setup_lifecycle_events() const;
    // The page runs no scripts of its own: what waits for its event loop (timers, animation
    // frames) never comes. Scripts evaluated through the session still run.
    bool scripts_disabled() const;

    // What a layer above keeps for the session's life: made by `make` on the first call with
    // `key` (later callers wait for it), the same value after; let go when the session ends.
    // On a session that has ended, what `make` gives is handed out and not kept.
    std::shared_ptr<void> keep(const std::string& key, const std::function<std::shared_ptr<void>()>& make) const;

    // The dialog the page shows now, if any, whichever of its frames opened it (also asked of a
    // frame session). It is answered on the page's own session.
    std::optional<OpenDialog> dialog() const;
    // That dialog while it holds this session's calls back (the gate is on).
    std::optional<OpenDialog> holding_dialog() const;
    // A beforeunload dialog of any of the page's frames while the gate is on: the page's own
    // navigation waits for its answer, though other renderers may run that frame.
    std::optional<OpenDialog> unload_dialog() const;
    // Off: calls wait out a dialog instead of failing (for pages that answer dialogs at once);
    // for the page's whole tree.
    void set_dialog_gate(bool on) const;
    // The session's frames, execution contexts and node-id validity, kept current by the
    // receive loop; null for an empty session.
    std::shared_ptr<FrameRegistry> frames() const;

    // Frame sessions. A page's frame that runs in another renderer process is a target of its
    // own: the page's session attaches to it by itself (and that session to its own such
    // frames), sets it up like the page's and lets it run only then. Its target id is the
    // frame's id; its events and node ids are its own.
    bool is_frame_session() const;
    // The session that attached this one; empty for a page's own session.
    Session parent_session() const;
    // Every live frame session below this one, parents before their children.
    std::vector<Session> frame_sessions() const;
    // The session whose frames hold the frame: this one or a frame session below it (a frame
    // session's own frame first); this one when none does.
    Session session_of_frame(const std::string& frame_id) const;
    // The live frame session below this one with that id; empty when none.
    Session frame_session(const std::string& session_id) const;
    // Sees the events of every frame session below this one, current and later (with their
    // session ids), as SessionObserver describes; on_end comes when this session ends.
    void observe_frames(std::shared_ptr<SessionObserver> observer) const;
    // One queue for these methods on this session and on every frame session below it, in
    // arrival order; it ends with this session.
    EventStream subscribe_tree(std::vector<std::string> methods, std::uint64_t* crashes = nullptr) const;
    // Commands that every frame session below this one gets from now on during its set-up,
    // before its frame runs, kept under `key` (none removes them). Sessions that exist already
    // are not sent them here.
    void set_frame_setup(std::string key, std::optional<std::vector<FrameCommand>> commands) const;

    struct Core;

private:
    friend class Connection;
    explicit Session(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace quorvale::platform::cdp
