#include "platform/cdp/connection_impl.hpp"

#include "platform/cdp/fields.hpp"
#include "platform/cdp/frame_tree.hpp"
#include "platform/cdp/session_setup.hpp"

#include <algorithm>

namespace quorvale::platform::cdp {

using detail::Call;

void Connection::Impl::end_session(const std::string& session_id) {
    auto core = registry.remove(session_id);  // marks it ended first
    dispatcher.fail_session(session_id, Error::make(Error::Kind::SessionEnded, kSessionDetached));
    router.end_session(session_id);
    if (!core) return;
    core->state->leave(session_id);
    if (core->state->take_orphaned_dialog()) release_orphaned_dialog(core);
    core->let_go();
    // Its frame sessions cannot outlive it; those who follow them hear of its end.
    auto [observers, children] = detail::cut_tree(*core);
    for (auto& w : children)
        if (auto c = w.lock(); c && !c->ended) end_session(c->id);
    for (auto& o : observers) o->on_end();
}

// A frame of `parent` that runs in another process, attached by the browser on its own and
// held until its set-up is in: the set-up goes out at once, in order, and the frame runs
// after it, so none of its events is missed.
void Connection::Impl::attach_frame(const std::shared_ptr<Session::Core>& parent, const Json& params) {
    const auto sid = text_of(params, "sessionId");
    const auto* info = params.if_contains("targetInfo");
    if (sid.empty() || !info || !info->is_object()) return;
    const auto& target = info->as_object();
    if (text_of(target, "type") != "iframe") {
        // Not a frame: let it run and let it go.
        send_detached(sid, "Runtime.runIfWaitingForDebugger", Json{});
        Json p;
        p["sessionId"] = sid;
        send_detached(parent->id, "Target.detachFromTarget", std::move(p));
        return;
    }
    if (registry.session(sid)) return;
    auto core = std::make_shared<Session::Core>();
    core->conn = weak_from_this();
    core->id = sid;
    core->target_id = text_of(target, "targetId");
    core->main_frame_id = core->target_id;
    core->parent = parent;
    core->setup = parent->setup;
    core->state = parent->state;
    core->part = core->state->join(sid, core->target_id, core->frames, true, text_of(target, "parentFrameId"));
    registry.add(core);
    detail::add_frame_session(*parent, core);
    const auto extra = detail::inherited_frame_setup(parent);
    for (auto& [m, p] : detail::setup_steps(core->setup, false)) (void)send(core, sid, m, std::move(p));
    for (auto& c : extra) (void)send(core, sid, c.method, c.params);
    (void)send(core, sid, "Runtime.runIfWaitingForDebugger", Json{});
}

// The renderer of a session being set up is gone: the browser keeps what the set-up asked
// of it for a renderer that may never come, so the set-up's calls fail now.
void Connection::Impl::end_setup(const Session::Core& core) {
    dispatcher.fail_session(core.id, renderer_gone_error(false));
}

// Ends a session this client gave up on, at the browser too.
void Connection::Impl::discard_session(const std::string& session_id) {
    end_session(session_id);
    Json params;
    params["sessionId"] = session_id;
    send_detached("", "Target.detachFromTarget", std::move(params));
}

void Connection::Impl::on_frame_detached(const std::shared_ptr<Session::Core>& core, const std::string& sid) {
    auto frame = registry.session(sid);
    end_session(sid);
    if (!frame || !core || core->ended) return;
    {
        std::lock_guard lock(core->tree_mutex);
        // Frames removed for good never come back: only the latest few are kept.
        if (core->left_frames.size() >= 64) core->left_frames.erase(core->left_frames.begin());
        core->left_frames.push_back(frame->target_id);
    }
    // Its document here may have come first.
    if (!core->ended) enable_fetch_again(core);
}

// A frame that left its own process has a document in `parent`'s again, its own session's
// end and that document in either order. The browser does not put it under the
// interception `parent` already has: its requests would go by unpaused. Fetch enabled there
// again, with the same patterns, takes it in; what is paused stays paused.
void Connection::Impl::refetch_returned_frame(const std::shared_ptr<Session::Core>& parent, const Json& params, bool loaded) {
    const auto* frame = params.if_contains("frame");
    const auto id = frame && frame->is_object() ? text_of(frame->as_object(), "id") : text_of(params, "frameId");
    {
        std::lock_guard lock(parent->tree_mutex);
        auto& left = parent->left_frames;
        const auto it = std::find(left.begin(), left.end(), id);
        if (it == left.end()) return;
        if (loaded) left.erase(it);
    }
    enable_fetch_again(parent);
}

// Read and sent under the page's lock on its frame set-up: a stop or start that changes it
// meanwhile sends its own Fetch command after this one, never before it.
void Connection::Impl::enable_fetch_again(const std::shared_ptr<Session::Core>& parent) {
    auto page = parent;
    while (auto up = page->parent.lock()) page = std::move(up);
    std::lock_guard lock(page->tree_mutex);
    for (const auto& [key, commands] : page->frame_setup)
        for (const auto& c : commands)
            if (c.method == "Fetch.enable") (void)send(parent, parent->id, c.method, c.params);
}

namespace {

// Target.attachToTarget (flatten): the new session's id. Given up before the reply, the session
// the browser makes after all is detached again.
Task<Result<std::string>> attach_to_target(std::shared_ptr<Connection::Impl> impl, std::string target_id) {
    Json params;
    params["targetId"] = target_id;
    params["flatten"] = true;
    auto attached = co_await Connection::Impl::reply_or_undo(std::move(impl), "Target.attachToTarget", std::move(params),
                                           [](Connection::Impl& self, const Json& r) {
                                               if (auto sid = text_of(r, "sessionId"); !sid.empty()) self.discard_session(sid);
                                           });
    if (!attached) {
        if (attached.error().kind == Error::Kind::Protocol &&
            attached.error().message.find("No target with given id found") != std::string::npos)
            co_return fail(Error::Kind::NotFound, kTargetNotFound);
        co_return std::unexpected(attached.error());
    }
    auto sid = text_of(*attached, "sessionId");
    if (sid.empty()) co_return fail(Error::Kind::Decode, "Target.attachToTarget gave no sessionId");
    co_return sid;
}

// The session's set-up: every step goes out at once, then the replies are awaited together.
// Notes on the session what the replies tell (lifecycle events, the frame tree, the main frame).
Task<Result<void>> set_up(std::shared_ptr<Connection::Impl> impl, std::shared_ptr<Session::Core> core) {
    std::vector<std::shared_ptr<Call>> calls;
    std::optional<Error> failure;
    for (auto& [m, p] : detail::setup_steps(core->setup, true)) {
        auto s = impl->send(core, core->id, m, std::move(p));
        if (!s) {
            failure = s.error();
            break;
        }
        calls.push_back(std::move(*s));
    }
    // The renderer went before the session could hear of it, or while the steps went out.
    const auto gone = [&] {
        return core->part->crashes > 0 || impl->registry.crashes(core->target_id) > core->crashes_before;
    };
    if (gone()) impl->end_setup(*core);
    for (auto& c : calls) {
        auto r = co_await Connection::Impl::await_reply(impl, c);
        if (c->method == "Page.setLifecycleEventsEnabled") core->lifecycle_events = r.has_value();
        if (c->method == "Page.getFrameTree" && r) core->frame_tree = *r;
        // Without frame sessions the page still works; its cross-process frames do not.
        if (!r && !failure && c->method != "Target.setAutoAttach") failure = r.error();
    }
    if (gone()) co_return fail(renderer_gone_error(false));
    if (failure) co_return std::unexpected(*failure);
    core->main_frame_id = core->part->main_frame_id;
    co_return Result<void>{};
}

}  // namespace

Task<Result<Session>> Connection::attach(std::string target_id, SessionSetup setup, bool created) const {
    auto impl = impl_;
    if (!impl || impl->closed) co_return fail(Error::Kind::Closed, kConnectionClosed);
    if (!impl->registry.has_target(target_id)) co_return fail(Error::Kind::NotFound, kTargetNotFound);
    if (auto core = impl->registry.published(target_id)) co_return Session(core);
    // One attach per target at a time; other targets go on meanwhile.
    auto lock = impl->registry.attach_lock(target_id);
    auto guard = co_await lock->lock();
    if (impl->closed) co_return fail(Error::Kind::Closed, kConnectionClosed);
    if (auto core = impl->registry.published(target_id)) co_return Session(core);

    const std::uint64_t crashes_before = created ? 0 : impl->registry.crashes(target_id);
    auto sid = co_await attach_to_target(impl, target_id);
    if (!sid) co_return std::unexpected(sid.error());
    auto core = std::make_shared<Session::Core>();
    core->conn = impl;
    core->id = *sid;
    core->target_id = target_id;
    core->setup = setup;
    core->setting_up = true;
    core->crashes_before = crashes_before;
    core->state = std::make_shared<detail::SessionState>();
    core->part = core->state->join(core->id, target_id, core->frames, false);
    impl->registry.add(core);  // routable: the set-up's replays are seen
    // Failed or given up before the set-up finished: nothing stays, here or at the browser.
    struct Undo {
        std::shared_ptr<Impl> impl;
        std::string sid;
        bool armed = true;
        ~Undo() {
            if (armed) impl->discard_session(sid);
        }
    } undo{impl, *sid};
    if (impl->closed) co_return fail(Error::Kind::Closed, kConnectionClosed);
    if (auto ready = co_await set_up(impl, core); !ready) co_return std::unexpected(ready.error());
    core->setting_up = false;
    impl->registry.publish(core);
    if (core->ended) co_return fail(Error::Kind::SessionEnded, kSessionDetached);
    undo.armed = false;
    co_return Session(core);
}

Session Connection::attached(const std::string& target_id) const {
    if (!impl_) return {};
    return Session(impl_->registry.published(target_id));
}

}  // namespace quorvale::platform::cdp
