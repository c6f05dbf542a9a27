#include "platform/cdp/connection_impl.hpp"

#include "platform/cdp/fields.hpp"
#include "platform/cdp/frame_tree.hpp"

namespace quorvale::platform::cdp {

namespace json = boost::json;
using boost::system::error_code;
using detail::Call;

std::optional<Error> Connection::Impl::handle(std::string_view text) {
    error_code jec;
    json::value v = parser.parse(text, jec);
    if (jec) {
        if (auto fixed = detail::without_lone_surrogates(text)) {
            error_code again;
            v = parser.parse(*fixed, again);
            if (!again) jec = {};
        }
    }
    if (jec) {
        auto error = Error::make(Error::Kind::Decode,
                                 "undecodable message of " + std::to_string(text.size()) + " bytes: " + jec.message());
        if (auto id = detail::top_level_id(text)) {
            if (auto call = dispatcher.take(*id)) {
                // Its caller learns at once; the loop goes on.
                detail::Dispatcher::settle(call, std::unexpected(error));
                return std::nullopt;
            }
        }
        return error;
    }
    const std::size_t size = text.size();
    if (!v.is_object()) return Error::make(Error::Kind::Decode, "message of " + std::to_string(size) + " bytes is not a JSON object");
    auto& msg = v.as_object();
    if (auto* idv = msg.if_contains("id")) return handle_reply(msg, *idv, size);
    auto* mv = msg.if_contains("method");
    if (!mv || !mv->is_string())
        return Error::make(Error::Kind::Decode, "message of " + std::to_string(size) + " bytes has neither id nor method");
    handle_event(msg, mv->as_string());
    return std::nullopt;
}

std::optional<Error> Connection::Impl::handle_reply(Json& msg, const json::value& idv, std::size_t size) {
    std::uint64_t id = 0;
    if (idv.is_uint64()) id = idv.as_uint64();
    else if (idv.is_int64() && idv.as_int64() >= 0) id = static_cast<std::uint64_t>(idv.as_int64());
    else return Error::make(Error::Kind::Decode, "reply of " + std::to_string(size) + " bytes has no valid id");
    auto call = dispatcher.take(id);
    if (!call) return std::nullopt;  // abandoned or detached: dropped
    if (auto* e = msg.if_contains("error")) {
        detail::Dispatcher::settle(call, std::unexpected(detail::reply_error(*e)));
    } else {
        auto* r = msg.if_contains("result");
        // Constructed, not assigned: assigning would copy it into the heap again.
        Result<Json> result(r && r->is_object() ? parser.kept_reply(r->as_object()) : Json());
        on_reply(*call, *result);
        detail::Dispatcher::settle(call, std::move(result));
    }
    return std::nullopt;
}

void Connection::Impl::handle_event(Json& msg, std::string_view method) {
    std::string session = text_of(msg, "sessionId");
    Json none;
    auto* pv = msg.if_contains("params");
    Json& params = pv && pv->is_object() ? pv->as_object() : none;
    const auto core = session.empty() ? nullptr : registry.session(session);
    on_event(core, session, method, params);
    // A session the event ended (removed, so marked ended) feeds nobody above it any more.
    std::vector<std::shared_ptr<SessionObserver>> above;
    if (core && !core->ended && !core->parent.expired()) above = detail::observers_above(*core);
    const bool wanted = router.wanted(session, method);
    if (!wanted && above.empty()) return;
    Event event{std::move(session), std::string(method), std::make_shared<const Json>(parser.kept(params)),
                core && core->part ? core->part->crashes.load() : 0};
    if (wanted) router.deliver(event);
    for (auto& o : above) o->on_event(event);
}

void Connection::Impl::on_reply(const Call& call, const Json& result) {
    if (!call.session().empty()) {
        if (auto core = registry.session(call.session())) core->state->on_reply(core->part, call.method, result);
        return;
    }
    if (call.method == "Target.getTargets") {
        registry.apply_listing(result.if_contains("targetInfos"));
    } else if (call.method == "Target.createTarget") {
        if (auto id = text_of(result, "targetId"); !id.empty()) registry.add_created(id);
    }
}

void Connection::Impl::on_root_event(std::string_view method, const Json& params) {
    if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
        if (auto* ti = params.if_contains("targetInfo"); ti && ti->is_object())
            if (auto t = TargetInfo::from_json(ti->as_object())) registry.upsert(std::move(*t));
    } else if (method == "Target.targetDestroyed") {
        if (auto sid = registry.erase_target(text_of(params, "targetId"))) end_session(*sid);
    } else if (method == "Target.detachedFromTarget") {
        if (auto sid = text_of(params, "sessionId"); !sid.empty()) end_session(sid);
    } else if (method == "Target.targetCrashed") {
        // A session attached after the renderer went never hears of it on its own, and its
        // set-up would wait for that renderer for good.
        for (const auto& c : registry.note_crash(text_of(params, "targetId")))
            if (c->setting_up) end_setup(*c);
    }
}

void Connection::Impl::on_event(const std::shared_ptr<Session::Core>& core, const std::string& session,
                                std::string_view method, const Json& params) {
    if (session.empty()) return on_root_event(method, params);
    // A crash ends the renderer, not the session: the browser keeps it, and a navigation
    // of the page or frame starts a new renderer behind it (Inspector.targetReloadedAfterCrash).
    if (method == "Inspector.detached") {
        end_session(session);
    } else if (method == "Target.attachedToTarget") {
        if (core) attach_frame(core, params);
    } else if (method == "Target.detachedFromTarget") {
        if (auto sid = text_of(params, "sessionId"); !sid.empty() && sid != session) on_frame_detached(core, sid);
    } else if (core) {
        if (method == "Page.frameNavigated" || method == "Page.frameStoppedLoading")
            refetch_returned_frame(core, params, method == "Page.frameStoppedLoading");
        for (const auto& h : core->state->on_event(core->part, method, params))
            dispatcher.fail_matching(h.session_id, h.matches, h.error_for);
        if (method == "Inspector.targetCrashed" && core->setting_up) end_setup(*core);
        if (core->state->take_orphaned_dialog()) release_orphaned_dialog(core);
    }
}

Task<std::optional<Error>> Connection::Impl::read_loop(std::shared_ptr<Impl> self) {
    struct Closer {
        Impl* self;
        bool done = false;
        ~Closer() {
            if (done) return;
            try {
                self->shutdown();  // cancelled
            } catch (...) {
                // Out of memory while it ends: the socket is closed first, so the rest ends with it.
            }
        }
    } closer{self.get()};
    std::optional<Error> result;
    if (self->direct) {
        result = co_await direct_loop(self);
    } else {
        for (;;) {
            auto message = co_await self->transport->read();
            if (!message) {
                self->shutdown();
                break;
            }
            result = self->handle(*message);
            if (result) break;
        }
    }
    closer.done = true;
    co_return result;
}

// The receive loop of a plain socket: the messages there are while it holds the role, a loop
// error a caller met, else a wait for more.
Task<std::optional<Error>> Connection::Impl::direct_loop(std::shared_ptr<Impl> self) {
    auto* direct = self->direct;
    std::optional<Error> result;
    for (;;) {
        bool over = false, yielded = false, handed = false;
        // A loop error a caller met is reported before anything after it is read.
        result = self->take_loop_error();
        if (result) break;
        if (self->loop_begin()) {
            for (;;) {
                // A caller that waits for the role gets it between two messages.
                if (self->role.wanted.load()) {
                    yielded = true;
                    break;
                }
                auto message = direct->buffered();
                if (!message) {
                    const auto got = direct->ended() ? detail::DirectReader::Fill::Ended : direct->fill();
                    if (got == detail::DirectReader::Fill::Data) continue;
                    over = got == detail::DirectReader::Fill::Ended;
                    break;
                }
                result = self->handle(*message);
                if (result) break;
            }
            handed = self->loop_end();
        }
        if (!result) result = self->take_loop_error();
        if (result) break;
        // Given up for callers that no longer wanted it: the socket may hold what was not
        // read yet, and its readiness was taken already, so no wait would see it.
        if (yielded && !handed && !over && !self->closed) continue;
        if (over || self->closed || !co_await direct->loop_wait()) {
            self->shutdown();
            break;
        }
    }
    co_return result;
}

}  // namespace quorvale::platform::cdp
