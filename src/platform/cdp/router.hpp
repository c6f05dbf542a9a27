#pragma once
// The connection's event router: events by (session, method) to every current subscriber, and
// every event of a session to its observers first. Each session's events go out in arrival
// order; delivery never waits for a consumer.

#include "platform/cdp/event.hpp"
#include "platform/cdp/session.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvale::platform::cdp::detail {

class EventRouter {
public:
    // A queue for these methods of the session; closed at once when the session or the router
    // has ended. `ended` (the session's flag, null for the root) is read under the router's lock,
    // and a session's flag is set before end_session runs, so no queue is left open. `crash_count`
    // (the session's) is read into `crashes` under the same lock: a crash is counted before its
    // event is delivered, so no event the queue gets came before a crash counted then.
    EventStream subscribe(const std::string& session, const std::vector<std::string>& methods,
                          const std::atomic<bool>* ended, const std::atomic<std::uint64_t>* crash_count = nullptr,
                          std::uint64_t* crashes = nullptr);
    // False when the session or the router has ended (the observer is then not kept).
    bool observe(const std::string& session, std::shared_ptr<SessionObserver> observer,
                          const std::atomic<bool>* ended);
    // True when anyone follows the session's events of this method (the event is then built).
    bool wanted(const std::string& session, std::string_view method) const;
    // Observers, then the queues of the event's method.
    void deliver(const Event& event);
    // The session's queues end and its observers hear of it.
    void end_session(const std::string& session);
    void end_all();
    // Live queues, counted once per method (for tests).
    std::size_t subscription_count() const;
    std::size_t observer_count() const;
    // Queues and observers kept, those already gone included (for tests).
    std::size_t held_count() const;

private:
    mutable std::mutex mutex_;
    bool ended_ = false;
    std::unordered_map<std::string, std::unordered_map<std::string, std::vector<EventStream::Sender>>> queues_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<SessionObserver>>> observers_;
};

}  // namespace quorvale::platform::cdp::detail
