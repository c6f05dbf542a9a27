/*
 * Matches replies to commands in flight and fails those that stay unanswered past their limit. An
 * entry is made by open, armed once its command is on the wire, and taken out of the map under the
 * dispatcher's lock; whoever took it out settles it after that lock is released. Where both locks
 * are held, the dispatcher's comes first and the entry's second. RequestLimits keeps one coroutine
 * on the I/O executor that expires what is due and sleeps until the next limit; its own mutex is
 * taken before the dispatcher's.
 */
#include "platform/cdp/dispatcher.hpp"

#include "platform/runtime/allocator.hpp"
#include "platform/runtime/loop_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quorvale::platform::cdp::detail {

std::shared_ptr<Call> Dispatcher::open(std::shared_ptr<const std::string> session, Method method,
                                       std::chrono::milliseconds at_least) {
    // Freed entries are kept by the thread that lets them go, for its next commands.
    auto call = std::allocate_shared<Call>(runtime::detail::CachingAllocator<Call>());
    call->session_id = std::move(session);
    call->method = std::move(method);
    // With a dispatcher limit of 30000 ms, an at_least of 5000 still gives 30000, while 60000
    // gives 60000.
    call->limit = std::max(limit_, at_least);
    std::lock_guard lock(mutex_);
    // Checked under the lock that also covers the insertion, so no entry can slip in after close
    // has emptied the map.
    if (closed_) return nullptr;
    call->id = next_id_++;
    calls_.emplace(call->id, call);
    return call;
}

// Draws from the same counter as open, so the id never equals an entry's, and take gives null for
// its reply.
std::optional<std::uint64_t> Dispatcher::untracked_id() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    return next_id_++;
}

// A null prev means the entry is the queue's head and a null next its tail, so the queue's own
// pointers are then moved instead of a neighbour's.
void Dispatcher::unlink(Call& call) {
    auto& a = call.armed;
    if (!a.on) return;
    auto& q = queues_[a.queue];
    (a.prev ? a.prev->armed.next : q.head) = a.next;
    (a.next ? a.next->armed.prev : q.tail) = a.prev;
    // Clears `on` too, which makes a second unlink do nothing.
    a = Call::Armed{};
}

std::shared_ptr<Call> Dispatcher::remove(Calls::iterator it) {
    // Moved out before the erase: the queues hold raw pointers, so the entry must stay alive until
    // unlink has run.
    auto call = std::move(it->second);
    calls_.erase(it);
    unlink(*call);
    return call;
}

std::shared_ptr<Call> Dispatcher::take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return nullptr;
    return remove(it);
}

// The first to settle wins, and later calls return without effect. The waiter is copied under the
// lock because a waiting caller may replace it, and is woken only after the lock is released.
void Dispatcher::settle(const std::shared_ptr<Call>& call, Result<Json>&& result) {
    std::function<void(Result<Json>)> late;
    runtime::detail::Waiter waiter;
    {
        std::lock_guard lock(call->mutex);
        waiter = call->waiter;
        if (call->result) return;
        if (call->late) {
            late = std::move(call->late);
            // The late handler receives the real result below; this placeholder only makes a
            // second settle return early.
            call->result = Result<Json>(Json{});  // settled
        } else {
            call->result = std::move(result);
            result.emplace();
        }
        if (call->reading) call->reading->settled();
    }
    if (late) {
        late(std::move(result));
        return;
    }
    waiter.wake();
}

void Dispatcher::abandon(const std::shared_ptr<Call>& call, std::function<void(Result<Json>)> late) {
    if (!late) {
        std::lock_guard lock(mutex_);
        if (auto it = calls_.find(call->id); it != calls_.end()) remove(it);
        return;
    }
    std::optional<Result<Json>> came;
    {
        // The entry's lock decides the race with settle: either the result is there and `late`
        // runs here, or `late` is stored and settle finds it. It runs once either way.
        std::lock_guard lock(call->mutex);
        if (call->result)
            came = call->take_result();
        else
            call->late = std::move(late);
    }
    if (came) late(std::move(*came));
}

// Entries are collected under the lock and settled after it, since settling may run a late handler
// that calls the dispatcher again, and the mutex is not recursive.
void Dispatcher::fail_session(const std::string& session, const Error& error) {
    std::vector<std::shared_ptr<Call>> failed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = calls_.begin(); it != calls_.end();) {
            if (it->second->session() == session) {
                unlink(*it->second);
                failed.push_back(std::move(it->second));
                it = calls_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : failed) settle(c, std::unexpected(error));
}

// `matches` runs under the dispatcher's lock and so must not call back into it; `error_for` runs
// once the lock is released.
void Dispatcher::fail_matching(const std::string& session, const std::function<bool(std::string_view)>& matches,
                              const std::function<Error(std::string_view)>& error_for) {
    std::vector<std::shared_ptr<Call>> failed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = calls_.begin(); it != calls_.end();) {
            if (it->second->session() == session && matches(it->second->method)) {
                unlink(*it->second);
                failed.push_back(std::move(it->second));
                it = calls_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : failed) settle(c, std::unexpected(error_for(c->method)));
}

void Dispatcher::close(const Error& error) {
    std::vector<std::shared_ptr<Call>> failed;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        failed.reserve(calls_.size());
        for (auto& [id, c] : calls_) {
            // The queues are dropped whole below, so each entry only forgets its place instead of
            // being unlinked.
            c->armed = Call::Armed{};
            failed.push_back(std::move(c));
        }
        calls_.clear();
        queues_.clear();
    }
    for (auto& c : failed) settle(c, std::unexpected(error));
}

std::optional<Dispatcher::Clock::time_point> Dispatcher::arm(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return std::nullopt;
    Call& call = *it->second;
    // Arming twice keeps the first expiry.
    if (call.armed.on) return call.armed.at;
    std::size_t q = 0;
    while (q < queues_.size() && queues_[q].limit != call.limit) ++q;
    // Queues are only removed by close, so an index kept in an entry stays valid while it is
    // armed.
    if (q == queues_.size()) queues_.push_back(LimitQueue{call.limit});
    auto& queue = queues_[q];
    auto& a = call.armed;
    // A deadline without a time point counts as one that never comes.
    a.at = runtime::Deadline::after(call.limit).time_point().value_or(Clock::time_point::max());
    a.queue = q;
    a.on = true;
    // Armed later than the one before it, with the same limit: it cannot expire earlier.
    if (queue.tail && queue.tail->armed.at > a.at) a.at = queue.tail->armed.at;
    a.prev = queue.tail;
    (queue.tail ? queue.tail->armed.next : queue.head) = &call;
    queue.tail = &call;
    return a.at;
}

// Only the heads are looked at, as each queue is in order of expiry. With heads due at 9 s and 12
// s and the clock at 10 s, the first expires; if its successor is due at 20 s, 12 s is returned.
std::optional<Dispatcher::Clock::time_point> Dispatcher::expire_due() {
    std::vector<std::shared_ptr<Call>> expired;
    std::optional<Clock::time_point> next;
    const auto now = Clock::now();
    {
        std::lock_guard lock(mutex_);
        for (auto& queue : queues_) {
            while (queue.head && queue.head->armed.at <= now) {
                auto it = calls_.find(queue.head->id);
                expired.push_back(remove(it));
            }
            if (queue.head && (!next || queue.head->armed.at < *next)) next = queue.head->armed.at;
        }
    }
    for (auto& c : expired)
        settle(c, fail(Error::Kind::Timeout,
                       "request " + c->method.str() + " timed out after " + std::to_string(c->limit.count()) + " ms"));
    return next;
}

std::size_t Dispatcher::armed() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& q : queues_)
        for (const Call* c = q.head; c; c = c->armed.next) ++n;
    return n;
}

std::size_t Dispatcher::pending() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& [id, c] : calls_) {
        std::lock_guard call_lock(c->mutex);
        // An entry with a late handler has no caller waiting any more, so it is not counted.
        if (!c->late) ++n;
    }
    return n;
}

// ---------------------------------------------------------------- request limits

namespace asio = boost::asio;

struct RequestLimits::Sweeper {
    Sweeper(Dispatcher& d, runtime::Executor e, std::shared_ptr<runtime::LoopGate> g)
        : dispatcher(d), io(std::move(e)), gate(std::move(g)), timer(std::in_place, io) {}
    Dispatcher& dispatcher;
    // Declared before the timer, which is constructed from it.
    runtime::Executor io;
    std::shared_ptr<runtime::LoopGate> gate;  // what goes to io passes it
    std::mutex mutex;
    bool sweeping = false;
    bool stopped = false;
    std::optional<Dispatcher::Clock::time_point> at;  // what the sweeper waits for
    std::optional<asio::steady_timer> timer;          // I/O thread only; gone with the loop

    // The next limit to wait for; none (and the sweeper idle) when nothing is pending.
    std::optional<Dispatcher::Clock::time_point> sweep() {
        // Held across the expiry and the update of `sweeping`: a limit armed before counts in
        // `next`, and one armed after finds the sweeper idle and starts it again.
        std::lock_guard lock(mutex);
        auto next = dispatcher.expire_due();
        if (!next || stopped) sweeping = false;
        at = stopped ? std::nullopt : next;
        return at;
    }
};

RequestLimits::RequestLimits(Dispatcher& dispatcher, runtime::Executor io, std::shared_ptr<runtime::LoopGate> gate)
    : sweeper_(std::make_unique<Sweeper>(dispatcher, std::move(io), std::move(gate))) {}

RequestLimits::~RequestLimits() = default;

void RequestLimits::arm(std::uint64_t id, const std::shared_ptr<void>& owner) {
    auto& s = *sweeper_;
    bool start = false, sooner = false;
    {
        std::lock_guard lock(s.mutex);
        const auto at = s.dispatcher.arm(id);
        // The first sweep of a new task sees this limit by itself, so only a running sweeper may
        // need waking.
        if (!s.sweeping)
            start = s.sweeping = true;
        else
            sooner = at && s.at && *at < *s.at;  // limits differ: this one may come first
    }
    auto open = s.gate->open();
    if (!open) return;
    if (start) {
        asio::co_spawn(s.io, sweep_loop(owner, &s), asio::detached);
    } else if (sooner) {
        // Posted because the timer belongs to the I/O thread. Cancelling ends the wait, and the
        // next sweep picks the earlier limit.
        asio::post(s.io, [owner, &s] { s.timer->cancel(); });
    }
}

void RequestLimits::stop(const std::shared_ptr<void>& owner) {
    auto& s = *sweeper_;
    {
        std::lock_guard lock(s.mutex);
        // Set before the cancel is posted, so that the sweep it causes sees it and ends the loop.
        s.stopped = true;
    }
    if (auto open = s.gate->open()) asio::post(s.io, [owner, &s] { s.timer->cancel(); });
}

void RequestLimits::let_go_of_loop() { sweeper_->timer.reset(); }

// Loops in these coroutines leave by break, never by co_return (g++ 12 mis-destroys loop
// locals on such exits).
Task<void> RequestLimits::sweep_loop(std::shared_ptr<void> owner, Sweeper* s) {
    for (;;) {
        auto at = s->sweep();
        if (!at) break;
        s->timer->expires_at(*at);
        // The outcome is ignored: expired or cancelled, the loop sweeps again, and as_tuple keeps
        // a cancelled timer from throwing.
        co_await s->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace quorvale::platform::cdp::detail
