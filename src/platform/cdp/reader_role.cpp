#include "platform/cdp/connection_impl.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace quorvale::platform::cdp {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::Call;
using detail::Turn;

namespace detail {

Turn::~Turn() { self->leave_role(call); }
void Turn::pause() { self->pause_turn(*this); }
void Turn::resume() { self->resume_turn(*this); }

void wake(Call& call) {
    runtime::detail::Waiter w;
    {
        std::lock_guard lock(call.mutex);
        w = call.waiter;
    }
    w.wake();
}

runtime::detail::Waiter rearm(Call& call) {
    std::lock_guard lock(call.mutex);
    if (!call.result) call.waiter = runtime::detail::Waiter();
    return call.waiter;
}

void Seat::settled() {
    if (this == &seat()) return;  // its own thread sees it
    asio::post(ex, [this, t = turn] {
        if (turn == t && watch) watch->cancel();
    });
}

Seat& Seat::seat() {
    thread_local Seat one;
    return one;
}

Parked::~Parked() {
    taken();
    let_go();
}

void Parked::taken() {
    std::lock_guard lock(mutex);
    busy = true;
}

void Parked::returned() {
    {
        std::lock_guard lock(mutex);
        if (!socket || !socket->ended()) {
            busy = false;
            return;
        }
    }
    let_go();
    std::lock_guard lock(mutex);
    busy = false;
}

std::shared_ptr<const SocketHandle> Parked::take_if_idle() {
    std::lock_guard lock(mutex);
    if (busy) return nullptr;
    release_watch();
    return std::move(socket);
}

void Parked::let_go() {
    release_watch();
    if (socket) {
        socket->remove_hold(this);
        socket.reset();
    }
}

void Parked::release_watch() {
    if (watch.is_open()) {
        try {
            (void)watch.release();  // the socket is the transport's
        } catch (...) {
        }
    }
}

bool Parked::watches(const DirectReader& direct, error_code& ec) {
    if (watch.is_open() && reader == direct.serial) return true;
    let_go();
    auto held = direct.socket();
    watch.assign(held->fd(), ec);
    if (ec) return false;
    held->add_hold(this);
    socket = std::move(held);
    reader = direct.serial;
    return true;
}

Parked* Parked::of_this_thread(const runtime::Executor& ex) {
    auto* keeper = runtime::detail::loop_keeper();
    if (!keeper) return nullptr;
    if (!*keeper) *keeper = std::make_unique<Parked>(ex);
    auto* parked = dynamic_cast<Parked*>(keeper->get());
    return parked && parked->watch.get_executor() == ex ? parked : nullptr;
}

Seated::Seated(Seat& s, Call& c, runtime::Executor ex, asio::posix::stream_descriptor& w, Parked* p,
               std::optional<asio::posix::stream_descriptor>& o)
    : seat(s), call(c), parked(p), own(o) {
    seat.ex = std::move(ex);
    seat.watch = &w;
    turn = ++seat.turn;
    if (parked) parked->reading = true;
    std::lock_guard lock(call.mutex);
    call.reading = &seat;
}

Seated::~Seated() {
    {
        std::lock_guard lock(call.mutex);
        call.reading = nullptr;
    }
    // A turn revoked for a pause may end after the next caller of this thread took the seat
    // and the kept watch: they are its now.
    if (seat.turn == turn) {
        seat.watch = nullptr;
        if (parked) parked->reading = false;
    }
    if (own && own->is_open()) {
        try {
            (void)own->release();  // the socket is the transport's
        } catch (...) {
        }
    }
}

}  // namespace detail


// The role, when the loop holds it and is idle; else the caller queues for it. A loop error
// a caller met keeps the role with the loop until the loop has reported it: nothing is read
// past it before, as when the receive loop meets one. `again`: the caller's waiter may have
// been used, and it gets a fresh one before it queues (under the role's lock, so that no
// hand-over comes between).
bool Connection::Impl::take_role(const std::shared_ptr<Call>& call, bool again) {
    std::lock_guard lock(role.mutex);
    if (role.caller == call.get()) return true;  // handed over
    if (!role.caller && !role.loop_busy && role.loop_errors.empty()) {
        role.caller = call.get();
        direct->loop_watches(false);
        return true;
    }
    if (again) (void)rearm(*call);
    if (std::find(role.waiting.begin(), role.waiting.end(), call) == role.waiting.end()) role.waiting.push_back(call);
    role.wanted = true;
    return false;
}

// The caller's task pauses on its thread: the role, if the caller holds it, goes to the next
// waiting caller or the loop, and the caller leaves the queue until it goes on. One that
// reads stops reading: its wait on the socket ends, and it reads no more before it has taken
// the role again.
void Connection::Impl::pause_turn(Turn& turn) {
    std::shared_ptr<Call> next;
    {
        std::lock_guard lock(role.mutex);
        if (auto it = std::find(role.waiting.begin(), role.waiting.end(), turn.call); it != role.waiting.end()) {
            role.waiting.erase(it);
            turn.requeue = true;
        }
        if (role.caller != turn.call.get()) {
            role.wanted = !role.waiting.empty();
            return;
        }
        if (turn.watch) {
            turn.revoked = true;
            {
                // Settled meanwhile, it is not told through the thread's seat, which the calls
                // made during the pause use.
                std::lock_guard call_lock(turn.call->mutex);
                turn.call->reading = nullptr;
            }
            error_code ignored;
            turn.watch->cancel(ignored);
        }
        next = pass_role_locked();
    }
    if (next) wake(*next);
}

// The task goes on: a caller that left the queue joins it again, and takes the role from
// the loop if the loop idles (as take_role would).
void Connection::Impl::resume_turn(Turn& turn) {
    if (!turn.requeue) return;
    turn.requeue = false;
    std::shared_ptr<Call> next;
    {
        std::lock_guard lock(role.mutex);
        if (turn.call->settled()) return;
        role.waiting.push_back(turn.call);
        role.wanted = true;
        if (!role.caller && !role.loop_busy && role.loop_errors.empty()) next = pass_role_locked();
    }
    if (next) wake(*next);
}

// Under the role's lock: the role to the first waiting caller whose reply has not come yet,
// else back to the loop. The caller to wake, if any.
std::shared_ptr<Call> Connection::Impl::pass_role_locked() {
    std::shared_ptr<Call> next;
    while (!role.waiting.empty() && !next && role.loop_errors.empty()) {
        auto c = std::move(role.waiting.front());
        role.waiting.pop_front();
        if (!c->settled()) next = std::move(c);
    }
    role.wanted = !role.waiting.empty();
    role.caller = next.get();
    direct->loop_watches(!next);
    // What the last reader left in the buffer, or an error it met, is the loop's now, and
    // its socket may be quiet.
    if (!next && (direct->has_buffered() || !role.loop_errors.empty())) direct->nudge();
    return next;
}

void Connection::Impl::leave_role(const std::shared_ptr<Call>& call) {
    std::shared_ptr<Call> next;
    {
        std::lock_guard lock(role.mutex);
        std::erase(role.waiting, call);
        role.wanted = !role.waiting.empty();
        if (role.caller != call.get()) return;
        next = pass_role_locked();
    }
    if (next) wake(*next);
}

void Connection::Impl::stash_loop_error(Error error) {
    std::lock_guard lock(role.mutex);
    role.loop_errors.push_back(std::move(error));
}

bool Connection::Impl::loop_begin() {
    std::lock_guard lock(role.mutex);
    if (role.caller || role.loop_busy) return false;
    role.loop_busy = true;
    return true;
}

// True when a caller took the role.
bool Connection::Impl::loop_end() {
    std::shared_ptr<Call> next;
    {
        std::lock_guard lock(role.mutex);
        role.loop_busy = false;
        if (!role.waiting.empty()) next = pass_role_locked();
    }
    if (!next) return false;
    wake(*next);
    return true;
}

std::optional<Error> Connection::Impl::take_loop_error() {
    std::lock_guard lock(role.mutex);
    if (role.loop_errors.empty()) return std::nullopt;
    auto e = std::move(role.loop_errors.front());
    role.loop_errors.pop_front();
    return e;
}

}  // namespace quorvale::platform::cdp
