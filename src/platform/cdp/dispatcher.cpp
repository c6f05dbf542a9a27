#include "platform/cdp/dispatcher.hpp"

#include "platform/runtime/allocator.hpp"

#include <algorithm>

namespace quorvale::platform::cdp::detail {

std::shared_ptr<Call> Dispatcher::open(std::shared_ptr<const std::string> session, Method method,
                                       std::chrono::milliseconds at_least) {
    // Freed entries are kept by the thread that lets them go, for its next commands.
    auto call = std::allocate_shared<Call>(runtime::detail::CachingAllocator<Call>());
    call->session_id = std::move(session);
    call->method = std::move(method);
    call->limit = std::max(limit_, at_least);
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    call->id = next_id_++;
    calls_.emplace(call->id, call);
    return call;
}

std::optional<std::uint64_t> Dispatcher::untracked_id() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    return next_id_++;
}

void Dispatcher::unlink(Call& call) {
    auto& a = call.armed;
    if (!a.on) return;
    auto& q = queues_[a.queue];
    (a.prev ? a.prev->armed.next : q.head) = a.next;
    (a.next ? a.next->armed.prev : q.tail) = a.prev;
    a = Call::Armed{};
}

std::shared_ptr<Call> Dispatcher::remove(Calls::iterator it) {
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

void Dispatcher::settle(const std::shared_ptr<Call>& call, Result<Json>&& result) {
    std::function<void(Result<Json>)> late;
    runtime::detail::Waiter waiter;
    {
        std::lock_guard lock(call->mutex);
        waiter = call->waiter;
        if (call->result) return;
        if (call->late) {
            late = std::move(call->late);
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
        std::lock_guard lock(call->mutex);
        if (call->result)
            came = call->take_result();
        else
            call->late = std::move(late);
    }
    if (came) late(std::move(*came));
}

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
    if (call.armed.on) return call.armed.at;
    std::size_t q = 0;
    while (q < queues_.size() && queues_[q].limit != call.limit) ++q;
    if (q == queues_.size()) queues_.push_back(LimitQueue{call.limit});
    auto& queue = queues_[q];
    auto& a = call.armed;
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
        if (!c->late) ++n;
    }
    return n;
}

}  // namespace quorvale::platform::cdp::detail
