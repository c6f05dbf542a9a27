/*
 * Opens, exposes and ends one shared DevTools connection. open() turns the endpoint into a
 * WebSocket URL through discover(), builds the Impl and runs start_up() on the I/O thread, which
 * reads inline until target discovery and the target list are answered; from then on pump() runs
 * the receive loop there. The public methods forward to the Impl, which copies of a Connection
 * share, and give an empty or closed answer when there is none. The closed flag and the transport
 * mutex together settle a race between opening and shutdown().
 */
#include "platform/cdp/connection_impl.hpp"

#include "platform/cdp/endpoint.hpp"
#include "platform/cdp/fields.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>

namespace quorvale::platform::cdp {

namespace asio = boost::asio;
namespace json = boost::json;
using boost::system::error_code;
using detail::Call;

// The initialisers read rt after r has been moved into it, which relies on rt being declared ahead
// of io and gate in the struct.
Connection::Impl::Impl(std::shared_ptr<runtime::Runtime> r, ConnectOptions o)
    : rt(std::move(r)), io(rt->io_executor()), gate(rt->loop_gate()), options(o), dispatcher(o.request_timeout) {}

void Connection::Impl::shutdown() {
    // The exchange lets one caller through, so the teardown runs once however many threads close.
    // The flag is set before the transport is fetched, which adopt() depends on.
    if (closed.exchange(true)) return;
    std::shared_ptr<detail::Transport> t;
    {
        std::lock_guard lock(transport_mutex);
        // Copied out so that close() runs without the mutex, while the local share keeps the
        // transport alive.
        t = transport;
    }
    if (t) t->close();
    dispatcher.close(Error::make(Error::Kind::Closed, kConnectionClosed));
    // The cores leave the registry first, then the event streams end, and the cores are let go
    // last. The returned list keeps them alive until then.
    auto cores = registry.remove_all();
    router.end_all();
    for (const auto& core : cores) core->let_go();
    limits.stop(shared_from_this());
}

bool Connection::Impl::can_let_go_of_loop() {
    if (!closed) return false;
    std::lock_guard lock(transport_mutex);
    // With no transport there is nothing to release; otherwise it must be one that callers can
    // read directly.
    return !transport || transport->direct() != nullptr;
}
void Connection::Impl::let_go_of_loop() {
    limits.let_go_of_loop();
    std::shared_ptr<detail::Transport> t;
    {
        std::lock_guard lock(transport_mutex);
        t = transport;
    }
    if (t) (void)t->let_go_of_loop();
}

bool Connection::Impl::adopt(std::shared_ptr<detail::Transport> t) {
    std::lock_guard lock(transport_mutex);
    // shutdown() sets closed before it takes this mutex. So either the flag is seen here and the
    // transport is closed at once, or shutdown() gets the mutex later and finds the transport
    // stored; in neither order does an open socket stay behind.
    if (closed) {
        t->close();
        return false;
    }
    // The request limit starts once the command is on the wire.
    t->on_written([weak = weak_from_this()](std::uint64_t id) {
        if (auto self = weak.lock()) self->limits.arm(id, self);
    });
    // Must be taken before the move on the next line, which empties t.
    direct = t->direct();
    transport = std::move(t);
    return true;
}

// ---------------------------------------------------------------- discovery and open

namespace {

template <class T>
Task<void> fill_and_wake(Task<T> task, std::shared_ptr<runtime::detail::Slot<T>> slot, runtime::detail::Waiter done) {
    // The slot is filled before the wake, so the awaiting side finds a value or an error in it.
    co_await runtime::detail::fill_slot(std::move(task), slot);
    done.wake();
}

// Runs `task` on the connection's I/O thread and awaits it. Not linked to the caller's
// cancellation (Asio's cross-executor forwarding can outlive its target); cancelling the
// caller closes the connection instead, which ends the task.
template <class T>
Task<T> on_io(std::shared_ptr<Connection::Impl> impl, Task<T> task) {
    // Shared, since the spawned task may still be running when the caller has given up and its
    // frame is gone; the task then writes into a slot that it co-owns.
    auto slot = std::make_shared<runtime::detail::Slot<T>>();
    runtime::detail::Waiter done;
    {
        // Held just for this block, so the gate is open while the work is posted but not during
        // the wait below.
        auto open = impl->gate->open();
        if (!open) throw boost::system::system_error(asio::error::operation_aborted);  // the loop has gone
        asio::co_spawn(impl->io, fill_and_wake(std::move(task), slot, done), asio::detached);
    }
    try {
        co_await done.wait();
    } catch (...) {
        // A cancelled wait ends up here. Closing the connection is what makes the task on the I/O
        // thread finish, as nothing else links the two.
        impl->shutdown();
        throw;
    }
    if (slot->error) std::rethrow_exception(slot->error);
    co_return slot->take();
}

// Connects, then reads inline (nobody pumps yet) until the start-up replies are in.
Task<Result<void>> start_up(std::shared_ptr<Connection::Impl> impl, EndpointUrl u) {
    auto transport = co_await detail::connect_transport(impl->io, u);
    if (!transport) co_return std::unexpected(transport.error());
    if (!impl->adopt(std::move(*transport))) co_return fail(Error::Kind::Closed, kConnectionClosed);
    // Discovery is asked for before the list, so a target that appears after the list was taken is
    // still announced by an event. Both commands go out before the first read, which saves a round
    // trip.
    auto discover_targets = impl->send(nullptr, "", "Target.setDiscoverTargets", Json{{"discover", true}});
    if (!discover_targets) co_return std::unexpected(discover_targets.error());
    auto list = impl->send(nullptr, "", "Target.getTargets", Json{});
    if (!list) co_return std::unexpected(list.error());
    bool lost = false;
    // Replies may settle in either order and events may come in between; handle() applies them as
    // they arrive, and the loop ends once both calls are settled.
    while (!(*discover_targets)->settled() || !(*list)->settled()) {
        auto message = co_await impl->transport->read();
        if (!message) {
            lost = true;
            break;
        }
        (void)impl->handle(*message);  // a loop error is not ours to report yet
    }
    if (lost) {
        impl->shutdown();
        co_return fail(Error::Kind::Connect, "connection closed during start-up");
    }
    std::optional<Error> refused;
    // Both calls are settled here, so their results are set. Discovery is looked at first: if both
    // were refused, its error is the one returned. Closing the connection is then left to open().
    for (auto* c : {&*discover_targets, &*list}) {
        std::lock_guard lock((*c)->mutex);
        if (!*(*c)->result) {
            refused = (*c)->result->error();
            break;
        }
    }
    if (refused) co_return std::unexpected(std::move(*refused));
    co_return Result<void>{};
}

}  // namespace

Task<Result<std::string>> Connection::discover(std::string endpoint) {
    auto u = parse_endpoint(endpoint);
    if (!u) co_return fail(Error::Kind::Invalid, "invalid DevTools endpoint address: " + endpoint);
    if (u->websocket) co_return endpoint;
    auto body = co_await detail::http_get(*u, "/json/version");
    if (!body) co_return std::unexpected(body.error());
    error_code jec;
    // With an error code passed in, malformed JSON is reported through jec and does not throw.
    auto v = json::parse(*body, jec);
    if (jec || !v.is_object()) co_return fail(Error::Kind::Connect, "invalid /json/version reply from " + u->host_header);
    auto ws = text_of(v.as_object(), "webSocketDebuggerUrl");
    if (ws.empty()) co_return fail(Error::Kind::Connect, "no webSocketDebuggerUrl in /json/version of " + u->host_header);
    auto named = parse_endpoint(ws);
    if (!named || !named->websocket) co_return fail(Error::Kind::Connect, "invalid WebSocket URL: " + ws);
    // Only the path is the reply's: the WebSocket opens where the address was reached, with TLS
    // when it was. The browser builds the URL from the Host it was asked under and always names
    // ws://, so behind a forwarder or a TLS proxy its host, port and scheme lead elsewhere; and a
    // reply must not move the connection to another peer or out of TLS.
    co_return std::string(u->tls ? "wss://" : "ws://") + u->host_header + named->target;
}

Task<Result<Connection>> Connection::open(std::shared_ptr<runtime::Runtime> rt, std::string endpoint,
                                          ConnectOptions options) {
    if (!rt) co_return fail(Error::Kind::Invalid, "no runtime");
    auto ws_url = co_await discover(endpoint);
    if (!ws_url) co_return std::unexpected(ws_url.error());
    auto u = parse_endpoint(*ws_url);
    if (!u || !u->websocket) co_return fail(Error::Kind::Connect, "invalid WebSocket URL: " + *ws_url);
    auto impl = std::make_shared<Impl>(rt, options);
    impl->url = *ws_url;
    // Both callbacks hold the Impl weakly, so the runtime does not keep a dropped connection
    // alive. One that has gone answers true and does not hold up the loop's end.
    rt->add_loop_user({[weak = std::weak_ptr<Impl>(impl)] {
                           auto self = weak.lock();
                           return !self || self->can_let_go_of_loop();
                       },
                       [weak = std::weak_ptr<Impl>(impl)] {
                           if (auto self = weak.lock()) self->let_go_of_loop();
                       }});
    auto r = co_await on_io(impl, start_up(impl, *u));
    if (!r) {
        // Needed for refused start-up commands, where start_up() returns with the socket still
        // open. After a lost connection it is a second call and does nothing.
        impl->shutdown();
        co_return std::unexpected(r.error());
    }
    co_return Connection(std::move(impl));
}

// ---------------------------------------------------------------- connection API

Task<Result<Json>> Connection::call(std::string session_id, std::string method, Json params) const {
    if (!impl_) co_return fail(Error::Kind::Closed, kConnectionClosed);
    std::shared_ptr<Session::Core> core;
    // core stays null for the root. An id the registry does not know may give null too, which is
    // why the id itself is passed along.
    if (!session_id.empty()) core = impl_->registry.session(session_id);
    co_return co_await impl_->call_on(std::move(core), std::move(session_id), std::move(method), std::move(params));
}

EventStream Connection::subscribe(std::string session_id, std::vector<std::string> methods) const {
    if (!impl_) {
        EventStream q;
        // A closed queue tells the reader that the stream has ended; an open one with no source
        // would leave it waiting. The same holds for an unknown session below.
        q.close();
        return q;
    }
    if (session_id.empty()) return impl_->router.subscribe(session_id, methods, nullptr);
    auto core = impl_->registry.session(session_id);
    if (!core) {
        EventStream q;
        q.close();
        return q;
    }
    // The session can end between the lookup and this call, so the router is handed its ended flag
    // as well.
    return impl_->router.subscribe(session_id, methods, &core->ended);
}

Task<std::optional<Error>> Connection::pump() const {
    if (!impl_ || impl_->closed) co_return std::nullopt;
    // Runs on the I/O thread through on_io(), so cancelling the pump shuts the whole connection
    // down.
    co_return co_await on_io(impl_, Impl::read_loop(impl_));
}

void Connection::close() const {
    if (impl_) impl_->shutdown();
}

bool Connection::closed() const { return !impl_ || impl_->closed; }

const std::string& Connection::ws_url() const {
    // The method returns a reference, so the empty case needs a string that outlives the call.
    static const std::string none;
    return impl_ ? impl_->url : none;
}

std::shared_ptr<runtime::Runtime> Connection::runtime() const { return impl_ ? impl_->rt : nullptr; }

std::vector<TargetInfo> Connection::targets() const { return impl_ ? impl_->registry.targets() : std::vector<TargetInfo>{}; }

bool Connection::any_target(const std::function<bool(const TargetInfo&)>& match) const {
    return impl_ && impl_->registry.any_target(match);
}

std::optional<TargetInfo> Connection::target(const std::string& target_id) const {
    if (!impl_) return std::nullopt;
    return impl_->registry.target(target_id);
}

std::uint64_t Connection::sent_count(std::string_view method) const {
    if (!impl_) return 0;
    std::lock_guard lock(impl_->sent_mutex);
    // The total is kept apart from the per-method counts, so an empty name needs no summing. A
    // method that was never sent gives 0 and adds no entry.
    if (method.empty()) return impl_->sent_total;
    auto it = impl_->sent_by_method.find(method);
    return it == impl_->sent_by_method.end() ? 0 : it->second;
}

std::size_t Connection::pending_count() const { return impl_ ? impl_->dispatcher.pending() : 0; }

std::size_t Connection::subscription_count() const { return impl_ ? impl_->router.subscription_count() : 0; }

std::size_t Connection::observer_count() const {
    if (!impl_) return 0;
    std::size_t n = impl_->router.observer_count();
    for (const auto& core : impl_->registry.sessions()) {
        std::lock_guard lock(core->tree_mutex);
        // Adds 1 for a live observer and 0 for an expired one. With three entries of which one has
        // expired, this adds 2, while held_subscriptions() adds 3.
        for (const auto& o : core->frame_observers) n += !o->expired();
    }
    return n;
}

std::size_t Connection::held_subscriptions() const {
    if (!impl_) return 0;
    std::size_t n = impl_->router.held_count();
    for (const auto& core : impl_->registry.sessions()) {
        std::lock_guard lock(core->tree_mutex);
        n += core->frame_observers.size();
    }
    return n;
}

std::uint64_t Connection::commands_sent() const { return sent_count(); }

void Connection::send_detached(const std::string& session_id, std::string method, Json params) const {
    if (impl_) impl_->send_detached(session_id, std::move(method), std::move(params));
}

Task<Result<Json>> Connection::create_target(Json params) const {
    if (!impl_) co_return fail(Error::Kind::Closed, kConnectionClosed);
    // The undo step captures nothing, because reply_or_undo() takes a plain function pointer; it
    // works on the Impl it is given. It sends detached, as nobody is left to await the reply, and
    // a reply without an id leaves nothing to close.
    co_return co_await Impl::reply_or_undo(impl_, "Target.createTarget", std::move(params), [](Connection::Impl& self, const Json& r) {
        if (auto id = text_of(r, "targetId"); !id.empty()) {
            Json close;
            close["targetId"] = std::move(id);
            self.send_detached("", "Target.closeTarget", std::move(close));
        }
    });
}

Task<Result<Json>> Connection::create_browser_context() const {
    if (!impl_) co_return fail(Error::Kind::Closed, kConnectionClosed);
    // Works as in create_target(), but the undo disposes of the context under the id from the late
    // reply.
    co_return co_await Impl::reply_or_undo(impl_, "Target.createBrowserContext", Json{}, [](Connection::Impl& self, const Json& r) {
        if (auto id = text_of(r, "browserContextId"); !id.empty()) {
            Json dispose;
            dispose["browserContextId"] = std::move(id);
            self.send_detached("", "Target.disposeBrowserContext", std::move(dispose));
        }
    });
}

}  // namespace quorvale::platform::cdp
