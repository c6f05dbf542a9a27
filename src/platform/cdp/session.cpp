/*
 * Backs the copyable session handle: accessors, detached sends, subscriptions and kept values go
 * through one core that copies share. Accessors on an empty handle give neutral values such as an
 * empty id, zero or nullopt. The core refers to its connection weakly, so code that needs the
 * connection locks it first and has a fallback for when it is gone. Document and crash state is
 * only read here; SessionState changes it as events and replies arrive.
 */
#include "platform/cdp/connection_impl.hpp"

namespace quorvale::platform::cdp {

// The static empty string keeps the returned reference valid for an empty handle; otherwise it
// lives as long as the core does.
const std::string& Session::id() const {
    static const std::string none;
    return core_ ? core_->id : none;
}
const std::string& Session::target_id() const {
    static const std::string none;
    return core_ ? core_->target_id : none;
}
bool Session::ended() const { return !core_ || core_->ended; }
// An ended session reports false even if its renderer had crashed, while crash_count keeps its
// value after the end.
bool Session::crashed() const { return core_ && !core_->ended && core_->part && core_->part->crashed; }
std::uint64_t Session::crash_count() const { return core_ && core_->part ? core_->part->crashes.load() : 0; }
std::string Session::main_frame_id() const { return core_ ? core_->main_frame_id : std::string(); }
std::optional<Json> Session::take_setup_frame_tree() const {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->setup_mutex);
    auto tree = std::move(core_->frame_tree);
    // Moving from an optional leaves it engaged, so without the reset a second caller would get a
    // moved-from tree instead of nullopt.
    core_->frame_tree.reset();
    return tree;
}
std::shared_ptr<FrameRegistry> Session::frames() const { return core_ ? core_->frames : nullptr; }
bool Session::setup_lifecycle_events() const { return core_ && core_->lifecycle_events; }

bool Session::scripts_disabled() const { return core_ && core_->setup.scripts_disabled; }

std::shared_ptr<void> Session::keep(const std::string& key, const std::function<std::shared_ptr<void>()>& make) const {
    if (!core_) return make();
    auto find = [&]() -> std::shared_ptr<void> {
        std::lock_guard lock(core_->kept_mutex);
        for (const auto& [k, v] : core_->kept)
            if (k == key) return v;
        return nullptr;
    };
    if (auto v = find()) return v;
    // Made outside the map's lock: the receive loop lets go of the map, and making may wait
    // for the receive loop.
    std::lock_guard making(core_->keep_making);
    // Another caller may have made the value while this one waited for keep_making.
    if (auto v = find()) return v;
    auto made = make();
    std::lock_guard lock(core_->kept_mutex);
    // Checked under the lock let_go takes: once ended is set and let_go has run, nothing more
    // enters the map.
    if (!core_->ended) core_->kept.emplace_back(key, made);
    return made;
}

std::optional<OpenDialog> Session::dialog() const { return core_ ? core_->state->dialog() : std::nullopt; }

std::optional<OpenDialog> Session::holding_dialog() const {
    return core_ ? core_->state->holding_dialog(core_->id) : std::nullopt;
}

std::optional<OpenDialog> Session::unload_dialog() const { return core_ ? core_->state->unload_dialog() : std::nullopt; }

void Session::set_dialog_gate(bool on) const {
    if (core_) core_->state->set_dialog_gate(on);
}

Connection Session::connection() const { return core_ ? Connection(core_->conn.lock()) : Connection(); }

Task<Result<Json>> Session::call(Method method, Json params) const {
    // The empty limit is 0 ms, a lower bound that leaves the connection's own limit in force.
    return call_with_limit(std::move(method), std::move(params), {});
}

Task<Result<Json>> Session::call_with_limit(Method method, Json params, std::chrono::milliseconds limit) const {
    return Connection::Impl::await_reply(nullptr, nullptr,
                                         Connection::Impl::Request{core_, std::move(method), std::move(params), limit});
}

void Session::send_detached(std::string method, Json params) const {
    if (!core_ || core_->ended) return;
    if (auto impl = core_->conn.lock()) impl->send_detached(core_->id, std::move(method), std::move(params));
}

void Session::release_object(std::string object_id) const {
    if (object_id.empty()) return;
    Json params;
    params["objectId"] = std::move(object_id);
    send_detached("Runtime.releaseObject", std::move(params));
}

EventStream Session::subscribe(std::vector<std::string> methods, std::uint64_t* crashes) const {
    auto impl = core_ ? core_->conn.lock() : nullptr;
    if (!impl) {
        if (crashes) *crashes = crash_count();
        EventStream q;
        q.close();
        return q;
    }
    // The flag and counter go as pointers so that the router reads them under its own lock, not
    // earlier here.
    return impl->router.subscribe(core_->id, methods, &core_->ended, core_->part ? &core_->part->crashes : nullptr,
                                  crashes);
}

void Session::observe(std::shared_ptr<SessionObserver> observer) const {
    auto impl = core_ ? core_->conn.lock() : nullptr;
    // The observer is passed as a copy because a refusal by the router still needs it below for
    // on_end.
    if (impl && impl->router.observe(core_->id, observer, &core_->ended)) return;
    if (observer) observer->on_end();
}

// A renderer crash raises the epoch too. Node ids obtained at epoch 3 are stale once this returns
// 4.
std::uint64_t Session::document_epoch() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->part->doc_mutex);
    return core_->part->doc_epoch;
}

// Zero means no known root throughout. The reply is not stored here: SessionState::on_reply
// records the root that later callers find. The handle must outlive the task, which uses it again
// after waiting for the lock.
Task<Result<std::int64_t>> Session::ensure_document() const {
    if (!core_) co_return fail(Error::Kind::SessionEnded, kSessionDetached);
    auto part = core_->part;
    auto known = [&]() -> std::int64_t {
        std::lock_guard lock(part->doc_mutex);
        return part->doc_valid ? part->doc_root : 0;
    };
    if (auto root = known()) co_return root;
    auto guard = co_await part->doc_flight.lock();
    // Whoever held the lock before may have fetched the root, so waiters look again instead of
    // sending a second request.
    if (auto root = known()) co_return root;
    Json params;
    params["depth"] = 0;
    auto r = co_await call("DOM.getDocument", std::move(params));
    if (!r) co_return std::unexpected(r.error());
    std::int64_t root = 0;
    if (auto* v = r->if_contains("root"); v && v->is_object())
        if (auto* id = v->as_object().if_contains("nodeId"); id && id->is_int64()) root = id->as_int64();
    if (root == 0) co_return fail(Error::Kind::Decode, "DOM.getDocument gave no root node id");
    co_return root;
}

}  // namespace quorvale::platform::cdp
