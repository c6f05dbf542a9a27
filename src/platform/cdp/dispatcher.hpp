#pragma once
// The connection's dispatcher: commands in flight by id, their replies, and the client's own
// limit for an unanswered command with the sweeper that keeps it.
//
// An entry is made before its command is written and removed by whoever settles it first: its
// reply, its limit, the end of its session or of the connection, or the caller giving up. A
// caller that gives up may leave a handler for the late reply (attach uses it to detach a
// session the browser made after all).

#include "platform/cdp/error.hpp"
#include "platform/cdp/method.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/waiter.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvale::platform::cdp::detail {

using Json = boost::json::object;
using runtime::Task;

// Told when its entry is settled while its caller reads the connection itself, so that a caller
// settled from another thread (its limit, its session's end) stops waiting on the socket.
class SettleHook {
public:
    // Under the entry's lock, on the thread that settled it.
    virtual void settled() = 0;

protected:
    ~SettleHook() = default;
};

struct Call {
    std::uint64_t id = 0;
    // Shared with whoever holds the id already (the session itself): no copy per command.
    std::shared_ptr<const std::string> session_id;
    Method method;
    const std::string& session() const {
        static const std::string root;
        return session_id ? *session_id : root;
    }
    std::chrono::milliseconds limit{0};  // the request limit of this command
    // Woken when the entry is settled (and by the reader role's hand-over). Replaced, under
    // mutex, only by a caller that waits again and has not been settled.
    runtime::detail::Waiter waiter;
    std::mutex mutex;                    // result, late, reading and the waiter
    std::optional<Result<Json>> result;  // written once, by whoever settled the entry

    bool settled() {
        std::lock_guard lock(mutex);
        return result.has_value();
    }
    // Under mutex, once settled: the result, moved out. What stays is empty but settled, so that
    // an entry kept for its thread's next command does not hold the reply's memory, nor let it go
    // on whichever thread drops the entry last.
    Result<Json> take_result() {
        Result<Json> out = std::move(*result);
        result.emplace(Json{});
        return out;
    }
    // Set when the caller gave up: runs with the late reply instead.
    std::function<void(Result<Json>)> late;
    SettleHook* reading = nullptr;  // under mutex: set while its caller reads the connection

    // Its place among the armed limits (the dispatcher's, under its lock).
    struct Armed {
        runtime::Deadline::Clock::time_point at;
        Call* prev = nullptr;
        Call* next = nullptr;
        std::size_t queue = 0;  // which one
        bool on = false;
    } armed;
};

class Dispatcher {
public:
    using Clock = runtime::Deadline::Clock;

    explicit Dispatcher(std::chrono::milliseconds request_limit) : limit_(request_limit) {}

    // A new entry (ids increase); none when the dispatcher has been closed. Its request limit
    // is the dispatcher's, or `at_least` when that is longer.
    std::shared_ptr<Call> open(std::shared_ptr<const std::string> session, Method method,
                               std::chrono::milliseconds at_least = {});
    std::shared_ptr<Call> open(std::string session, Method method, std::chrono::milliseconds at_least = {}) {
        return open(session.empty() ? nullptr : std::make_shared<const std::string>(std::move(session)), std::move(method),
                    at_least);
    }
    // An id for a command sent without an entry (its reply is dropped); none once closed.
    std::optional<std::uint64_t> untracked_id();
    // Removes the entry a reply's id names: it, or null for an unknown or abandoned id.
    std::shared_ptr<Call> take(std::uint64_t id);
    // Settles a removed entry: wakes its caller, or runs its late handler. What `result` keeps once
    // moved from (a reply's memory) is let go before the caller can see the entry settled, so
    // that the caller's thread is the last to hold that memory.
    static void settle(const std::shared_ptr<Call>& call, Result<Json>&& result);
    // The caller gave up. Without `late` the entry goes; with it, the entry stays until its
    // reply or limit, which `late` then receives (at once when the reply came already).
    void abandon(const std::shared_ptr<Call>& call, std::function<void(Result<Json>)> late = {});
    // Every entry of the session (or all, and no new ones) fails with `error`.
    void fail_session(const std::string& session, const Error& error);
    // The session's entries whose method `matches` fail with `error_for(method)`.
    void fail_matching(const std::string& session, const std::function<bool(std::string_view)>& matches,
                       const std::function<Error(std::string_view)>& error_for);
    void close(const Error& error);

    // The request limit starts once the command is on the wire: when it will expire (none for
    // an entry already settled). The earliest limit that is still pending after expiring what
    // is due, or none.
    std::optional<Clock::time_point> arm(std::uint64_t id);
    std::optional<Clock::time_point> expire_due();
    std::size_t pending() const;
    std::size_t armed() const;  // limits still armed (for tests)
    std::chrono::milliseconds limit() const { return limit_; }

private:
    // The armed entries of one limit, in arming order, which is the order they expire in.
    struct LimitQueue {
        std::chrono::milliseconds limit{0};
        Call* head = nullptr;
        Call* tail = nullptr;
    };
    using Calls = std::pmr::unordered_map<std::uint64_t, std::shared_ptr<Call>>;

    // Every entry leaves its queue with its place in the map, so an answered command leaves
    // nothing behind. Under the lock.
    void unlink(Call& call);
    std::shared_ptr<Call> remove(Calls::iterator it);

    const std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::uint64_t next_id_ = 1;
    // The map's nodes are kept for the next commands instead of going back to the heap.
    std::pmr::unsynchronized_pool_resource nodes_;
    Calls calls_{&nodes_};
    std::vector<LimitQueue> queues_;  // one per distinct limit: few
};

// The sweeper of request limits: one task on the I/O thread while limits are pending, woken
// early when a shorter limit comes first.
class RequestLimits {
public:
    RequestLimits(Dispatcher& dispatcher, runtime::Executor io, std::shared_ptr<runtime::LoopGate> gate);
    ~RequestLimits();
    RequestLimits(const RequestLimits&) = delete;
    RequestLimits& operator=(const RequestLimits&) = delete;

    // The limit of the command with this id starts now (it is on the wire). `owner` holds this
    // object, and so the sweeper task, alive.
    void arm(std::uint64_t id, const std::shared_ptr<void>& owner);
    // Sweeps no more (the connection closed): the sweeper ends.
    void stop(const std::shared_ptr<void>& owner);
    // What it has of the I/O thread's loop goes (its timer), before that loop does.
    void let_go_of_loop();

private:
    struct Sweeper;
    static Task<void> sweep_loop(std::shared_ptr<void> owner, Sweeper* sweeper);
    std::unique_ptr<Sweeper> sweeper_;
};

}  // namespace quorvale::platform::cdp::detail
