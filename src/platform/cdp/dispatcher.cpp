#include "platform/cdp/dispatcher.hpp"

#include <algorithm>

namespace quorvale::platform::cdp::detail {

std::shared_ptr<Call> Dispatcher::open(std::string session, std::string method, std::chrono::milliseconds at_least) {
    auto call = std::make_shared<Call>();
    call->session = std::move(session);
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

std::shared_ptr<Call> Dispatcher::take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return nullptr;
    auto call = std::move(it->second);
    calls_.erase(it);
    return call;
}

void Dispatcher::settle(const std::shared_ptr<Call>& call, Result<Json> result) {
    std::function<void(Result<Json>)> late;
    {
        std::lock_guard lock(call->mutex);
        if (call->result) return;
        if (call->late) {
            late = std::move(call->late);
            call->result = Result<Json>(Json{});  // settled
        } else {
            call->result = std::move(result);
        }
    }
    if (late) {
        late(std::move(result));
        return;
    }
    call->waiter.wake();
}

void Dispatcher::abandon(const std::shared_ptr<Call>& call, std::function<void(Result<Json>)> late) {
    if (!late) {
        std::lock_guard lock(mutex_);
        calls_.erase(call->id);
        return;
    }
    std::optional<Result<Json>> came;
    {
        std::lock_guard lock(call->mutex);
        if (call->result)
            came = std::move(*call->result);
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
            if (it->second->session == session) {
                failed.push_back(std::move(it->second));
                it = calls_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : failed) settle(c, std::unexpected(error));
}

void Dispatcher::fail_matching(const std::string& session, const std::function<bool(const std::string&)>& matches,
                              const std::function<Error(const std::string&)>& error_for) {
    std::vector<std::shared_ptr<Call>> failed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = calls_.begin(); it != calls_.end();) {
            if (it->second->session == session && matches(it->second->method)) {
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
    std::unordered_map<std::uint64_t, std::shared_ptr<Call>> failed;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        failed.swap(calls_);
        limits_.clear();
    }
    for (auto& [id, c] : failed) settle(c, std::unexpected(error));
}

std::optional<Dispatcher::Clock::time_point> Dispatcher::arm(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return std::nullopt;
    const auto at = runtime::Deadline::after(it->second->limit).time_point().value_or(Clock::time_point::max());
    limits_.emplace(at, id);
    return at;
}

std::optional<Dispatcher::Clock::time_point> Dispatcher::expire_due() {
    std::vector<std::shared_ptr<Call>> expired;
    std::optional<Clock::time_point> next;
    const auto now = Clock::now();
    {
        std::lock_guard lock(mutex_);
        while (!limits_.empty()) {
            const auto first = limits_.begin();
            auto it = calls_.find(first->second);
            if (it == calls_.end()) {
                limits_.erase(first);
                continue;
            }
            if (first->first > now) {
                next = first->first;
                break;
            }
            expired.push_back(std::move(it->second));
            calls_.erase(it);
            limits_.erase(first);
        }
    }
    for (auto& c : expired)
        settle(c, fail(Error::Kind::Timeout,
                       "request " + c->method + " timed out after " + std::to_string(c->limit.count()) + " ms"));
    return next;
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
