#include "platform/cdp/connection_impl.hpp"

#include "platform/cdp/fields.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvale::platform::cdp {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::Call;
using detail::Read;

namespace {

// What a command's caller releases itself of the remote objects its reply holds.
struct Releases {
    // What a script threw comes back as remote objects, twice (the result and the exception,
    // each with an id of its own); outside an object group nothing would release them before
    // their document goes, and nothing here reads more than the text.
    bool thrown = false;
    // Answered after its caller gave up (a time-out, Ctrl-C), a remote object outside a group,
    // or a search, would have nobody to release it.
    bool late = false;
};

Releases releases_of(const Method& method, const Json& params) {
    const auto* group = params.if_contains("objectGroup");
    const bool grouped = group && group->is_string() && !group->as_string().empty();
    Releases r;
    r.thrown = !grouped && (method == "Runtime.evaluate" || method == "Runtime.callFunctionOn");
    r.late = (!grouped && (r.thrown || method == "DOM.resolveNode")) || method == "DOM.performSearch";
    return r;
}

// Releases the remote objects (or the search results) of a reply that came after its caller
// gave up.
std::function<void(Result<Json>)> release_late_objects(Session session) {
    return [session = std::move(session)](Result<Json> r) {
        if (!r) return;
        if (auto search = text_of(*r, "searchId"); !search.empty()) {
            Json discard;
            discard["searchId"] = std::move(search);
            session.send_detached("DOM.discardSearchResults", std::move(discard));
        }
        for (const Json* object : {object_at(*r, "result"), object_at(*r, "object")})
            if (object) session.release_object(text_of(*object, "objectId"));
        if (const Json* details = object_at(*r, "exceptionDetails"))
            if (const Json* thrown = object_at(*details, "exception")) session.release_object(text_of(*thrown, "objectId"));
    };
}

// A script's reply that holds what it threw: the exception and the result go at once.
void release_thrown_objects(const Session& session, const Json& reply) {
    const Json* details = object_at(reply, "exceptionDetails");
    if (!details) return;
    for (const Json* object : {object_at(*details, "exception"), object_at(reply, "result")})
        if (object) session.release_object(text_of(*object, "objectId"));
}

// The call's entry goes however its wait ends; a reply still to come after its caller gave up
// has its remote objects released, when it holds any.
struct Abandon {
    Connection::Impl* self;
    const std::shared_ptr<Call>& call;
    const std::shared_ptr<Session::Core>* late;  // whose objects a late reply holds, if any
    bool answered = false;
    ~Abandon() {
        try {
            if (late && !answered) self->dispatcher.abandon(call, release_late_objects(Connection::Impl::session(*late)));
            else self->dispatcher.abandon(call);
        } catch (...) {
            // Out of memory for the late handler: the entry goes at its reply or its limit.
        }
    }
};

}  // namespace

Task<Result<Json>> Connection::Impl::await_reply(std::shared_ptr<Impl> self, std::shared_ptr<Call> call,
                                                 std::optional<Request> request) {
    Releases releases;
    if (request) {
        const auto& core = request->core;
        if (!core) co_return fail(Error::Kind::SessionEnded, kSessionDetached);
        self = core->conn.lock();
        if (!self) co_return fail(Error::Kind::Closed, kConnectionClosed);
        // A dialog whose frame has gone is being let go, with the page's Page domain off meanwhile.
        if (core->state->releasing) (void)co_await core->state->release_lock.lock();
        releases = releases_of(request->method, request->params);
        auto sent = self->send(core, core->id, std::move(request->method), std::move(request->params), request->limit);
        if (!sent) co_return std::unexpected(sent.error());
        call = std::move(*sent);
    }
    Abandon abandon{self.get(), call, releases.late ? &request->core : nullptr};
    // A caller blocked on its command reads the reply itself when nobody else reads: one
    // wake-up for the round trip, not the I/O thread's and then its own.
    if (self->direct && runtime::detail::current_blocking_task()) {
        // As a reader or behind one: the call's waiter wakes for the reply or for the role
        // handed over. (Here, not in a coroutine of its own: one frame less per command.)
        detail::Turn turn{self.get(), call};
        bool behind = false;  // the loop reads on for this caller
        bool again = false;   // the waiter may have been used
        while (!call->settled()) {
            if (self->take_role(call, again)) {
                // One turn at the role (see Read), in a block of its own: what it holds on
                // the thread is let go before the role is.
                Read read = Read::Behind;
                {
                    auto ex = co_await asio::this_coro::executor;
                    error_code unwatched;
                    detail::Parked* parked = detail::Parked::of_this_thread(ex);
                    std::optional<asio::posix::stream_descriptor> own;  // when no watch is kept
                    if (parked) {
                        (void)parked->watches(*self->direct, unwatched);
                    } else {
                        own.emplace(ex);
                        own->assign(self->direct->socket()->fd(), unwatched);
                    }
                    asio::posix::stream_descriptor& watch = parked ? parked->watch : *own;
                    detail::Seated seated(detail::Seat::seat(), *call, ex, watch, parked, own);
                    detail::Watching watching(turn, watch);
                    bool cancelled = false;
                    // The socket could not be watched here (its loop has no room for it): the loop reads.
                    bool done = !unwatched;
                    // The command has just gone out: its answer is not there yet, and a wait sees what the
                    // socket already has (arming the watch looks), so the first read waits for the socket.
                    bool wait_first = true;
                    while (done) {
                        if (auto message = self->direct->buffered()) {
                            auto error = self->handle(*message);
                            if (error) self->stash_loop_error(std::move(*error));
                            if (call->settled()) break;
                            if (error) {
                                done = false;
                                break;
                            }
                            continue;
                        }
                        if (call->settled()) break;
                        if (!wait_first || self->direct->ended()) {
                            const auto got = self->direct->ended() ? detail::DirectReader::Fill::Ended : self->direct->fill();
                            if (got == detail::DirectReader::Fill::Data) continue;
                            if (got == detail::DirectReader::Fill::Ended) {
                                self->shutdown();
                                // A close on another thread may not have failed the entry yet: it is waited for.
                                done = call->settled();
                                break;
                            }
                        }
                        wait_first = false;
                        // The wait's operation comes from the thread's own kept blocks, not the heap.
                        auto kept = asio::bind_allocator(runtime::detail::CachingAllocator<char>(),
                                                         asio::as_tuple(asio::use_awaitable));
                        auto [ec] = co_await watch.async_wait(asio::posix::descriptor_base::wait_read, std::move(kept));
                        if (turn.revoked) break;
                        if (ec == asio::error::operation_aborted && !call->settled()) {
                            cancelled = true;
                            break;
                        }
                    }
                    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
                    read = turn.revoked ? Read::Revoked : done ? Read::Settled : Read::Behind;
                }
                again = true;
                if (read == Read::Revoked) continue;
                behind = read == Read::Behind;
                break;
            }
            co_await call->waiter.wait();
            again = true;
        }
        if (behind) {
            self->leave_role(call);
            co_await detail::rearm(*call).wait();
        }
    } else {
        co_await call->waiter.wait();
    }
    abandon.answered = true;
    // Made in place: a JSON value assigned would be copied into the target's memory.
    auto reply = [&] {
        std::lock_guard lock(call->mutex);
        return call->take_result();
    }();
    if (releases.thrown && reply) release_thrown_objects(session(request->core), *reply);
    co_return reply;
}

Task<Result<Json>> Connection::Impl::reply_or_undo(std::shared_ptr<Impl> impl, std::string method, Json params,
                                                   Undo undo) {
    auto sent = impl->send(nullptr, "", method, std::move(params));
    if (!sent) co_return std::unexpected(sent.error());
    struct Orphan {
        std::shared_ptr<Impl> impl;
        std::shared_ptr<Call> call;
        Undo undo;
        bool armed = true;
        ~Orphan() {
            if (!armed) return;
            std::weak_ptr<Impl> weak = impl;
            impl->dispatcher.abandon(call, [weak, undo = undo](Result<Json> r) {
                auto self = weak.lock();
                if (self && r) undo(*self, *r);
            });
        }
    } orphan{impl, *sent, undo};
    co_await orphan.call->waiter.wait();
    orphan.armed = false;
    std::lock_guard l(orphan.call->mutex);
    co_return orphan.call->take_result();
}

}  // namespace quorvale::platform::cdp
