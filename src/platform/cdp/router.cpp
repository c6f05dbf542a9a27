/*
 * Hands a session's events to its observers and to the queues subscribed by method name. Delivery
 * and ending gather the receivers under the mutex and call them after releasing it, so a receiver
 * may use the router again without deadlock. Ending a session takes its receivers out of the maps,
 * then closes the queues and tells the observers; ending the router also makes later subscriptions
 * come back closed.
 */
#include "platform/cdp/router.hpp"

#include <algorithm>

namespace quorvale::platform::cdp::detail {

EventStream EventRouter::subscribe(const std::string& session, const std::vector<std::string>& methods,
                                   const std::atomic<bool>* ended, const std::atomic<std::uint64_t>* crash_count,
                                   std::uint64_t* crashes) {
    EventStream q;
    std::lock_guard lock(mutex_);
    // Read under the lock deliver() takes, so no event can pick its receivers between this reading
    // and the subscription below.
    if (crashes) *crashes = crash_count ? crash_count->load() : 0;
    // Whoever ends a session must set its flag before calling end_session(). A subscriber then
    // either sees the flag here, or is already listed and gets closed there.
    if ((ended && *ended) || ended_) {
        q.close();
        return q;
    }
    auto& by_method = queues_[session];
    // A subscription that went is otherwise dropped only when an event of its method comes: on a
    // page that never navigates, each click's watch for a navigation would stay for good.
    for (auto it = by_method.begin(); it != by_method.end();) {
        std::erase_if(it->second, [](const EventStream::Sender& x) { return x.expired(); });
        it = it->second.empty() ? by_method.erase(it) : std::next(it);
    }
    const auto snd = q.sender();
    for (const auto& m : methods) {
        auto& list = by_method[m];
        // A method named twice in the list still gets one entry, so an event is pushed to this
        // queue once.
        if (std::none_of(list.begin(), list.end(), [&](const auto& x) { return x.same_queue(snd); })) list.push_back(snd);
    }
    return q;
}

bool EventRouter::observe(const std::string& session, std::shared_ptr<SessionObserver> observer,
                          const std::atomic<bool>* ended) {
    std::lock_guard lock(mutex_);
    // On false the observer is not kept and its on_end() is not called; the caller has to deal
    // with the end itself.
    if ((ended && *ended) || ended_) return false;
    auto& list = observers_[session];
    std::erase_if(list, [](const auto& o) { return o->expired(); });
    list.push_back(std::move(observer));
    return true;
}

// May say yes too often, as expired entries count until they are swept. An observer makes any
// method wanted, because observers are not filtered by method.
bool EventRouter::wanted(const std::string& session, std::string_view method) const {
    std::lock_guard lock(mutex_);
    if (observers_.contains(session)) return true;
    auto s = queues_.find(session);
    return s != queues_.end() && s->second.contains(std::string(method));
}

void EventRouter::deliver(const Event& event) {
    std::vector<std::shared_ptr<SessionObserver>> watching;
    std::vector<EventStream::Sender> to;
    {
        std::lock_guard lock(mutex_);
        if (auto o = observers_.find(event.session_id); o != observers_.end()) watching = o->second;
        if (auto s = queues_.find(event.session_id); s != queues_.end()) {
            if (auto m = s->second.find(event.method); m != s->second.end()) {
                auto& list = m->second;
                std::erase_if(list, [](const EventStream::Sender& x) { return x.expired(); });
                to = list;
                // Drops emptied entries so that wanted() stops answering yes for this method.
                if (list.empty()) {
                    s->second.erase(m);
                    if (s->second.empty()) queues_.erase(s);
                }
            }
        }
    }
    // Observers come before queues, so they have handled the event by the time a subscriber can
    // read it.
    for (auto& o : watching) o->on_event(event);
    for (auto& q : to) q.push(event);
}

void EventRouter::end_session(const std::string& session) {
    std::vector<std::shared_ptr<SessionObserver>> watching;
    std::vector<EventStream::Sender> to;
    {
        std::lock_guard lock(mutex_);
        if (auto o = observers_.find(session); o != observers_.end()) {
            watching = std::move(o->second);
            observers_.erase(o);
        }
        if (auto s = queues_.find(session); s != queues_.end()) {
            // A queue subscribed to three methods is listed three times here, so close() must bear
            // repeated calls.
            for (auto& [m, list] : s->second) to.insert(to.end(), list.begin(), list.end());
            queues_.erase(s);
        }
    }
    for (auto& q : to) q.close();
    for (auto& o : watching) o->on_end();
}

std::size_t EventRouter::subscription_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [sid, methods] : queues_)
        for (const auto& [m, list] : methods)
            for (const auto& q : list) n += !q.expired();
    return n;
}

// Counts expired entries too, which shows what still awaits a sweep. With one expired stream on
// two methods and one observer, this gives 3 while subscription_count() gives 0.
std::size_t EventRouter::held_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [sid, methods] : queues_)
        for (const auto& [m, list] : methods) n += list.size();
    for (const auto& [sid, list] : observers_) n += list.size();
    return n;
}

std::size_t EventRouter::observer_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [sid, list] : observers_) n += list.size();
    return n;
}

void EventRouter::end_all() {
    decltype(observers_) watching;
    decltype(queues_) queues;
    {
        std::lock_guard lock(mutex_);
        // Set in the same locked step as the swaps, so nothing can join the emptied maps
        // afterwards and miss its end.
        ended_ = true;
        watching.swap(observers_);
        queues.swap(queues_);
    }
    for (auto& [sid, methods] : queues)
        for (auto& [m, list] : methods)
            for (auto& q : list) q.close();
    for (auto& [sid, list] : watching)
        for (auto& o : list) o->on_end();
}

}  // namespace quorvale::platform::cdp::detail
