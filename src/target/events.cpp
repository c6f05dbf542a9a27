/*
 * Fans a page's DevTools events out to subscriber queues, applying the page's own events to the
 * navigation record first. attach() registers one object on the page's session and a small adapter
 * for its frame sessions; both routes meet in hand_out(), which picks the queues under the mutex
 * and pushes to them outside it. The end of the page's session closes the queues and marks the
 * navigation record as ended, and subscribe() then returns a queue that is already closed.
 */
#include "target/events.hpp"

#include <algorithm>

namespace quorvale {

namespace cdp = platform::cdp;

namespace {

// Hands the events of the page's frame sessions to the page's consumer while it lives.
class FrameFeed final : public cdp::SessionObserver {
public:
    explicit FrameFeed(std::weak_ptr<PageEvents> events) : events_(std::move(events)) {}
    void on_event(const cdp::Event& event) override {
        if (auto e = events_.lock()) e->on_frame_event(event);
    }
    // The end of one frame session closes nothing: the queues last as long as the page's own
    // session.
    void on_end() override {}
    bool expired() const override { return events_.expired(); }

private:
    std::weak_ptr<PageEvents> events_;
};

}  // namespace

std::shared_ptr<PageEvents> PageEvents::attach(const cdp::PageHandle& page, std::shared_ptr<NavigationShared> navigation) {
    auto events = std::make_shared<PageEvents>(std::move(navigation));
    page.session().observe(events);
    page.session().observe_frames(std::make_shared<FrameFeed>(events));
    // Read once observed and before anyone can subscribe: no event a subscriber gets came
    // before a crash counted now.
    {
        std::lock_guard lock(events->mutex_);
        // The maximum, because an event handed out since observe() may already have raised the
        // count.
        events->crashes_ = std::max(events->crashes_, page.session().crash_count());
    }
    return events;
}

cdp::EventStream PageEvents::subscribe(std::vector<std::string> methods, bool with_frames, std::uint64_t* crashes) {
    cdp::EventStream queue;
    std::lock_guard lock(mutex_);
    if (crashes) *crashes = crashes_;
    if (ended_) {
        queue.close();
        return queue;
    }
    // hand_out() finds methods by binary search, so the stored list must be sorted.
    std::sort(methods.begin(), methods.end());
    methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
    // Those gone are otherwise dropped only when the page has an event.
    std::erase_if(subscribers_, [](const Subscriber& s) { return s.sender.expired(); });
    subscribers_.push_back({std::move(methods), queue.sender(), with_frames});
    return queue;
}

std::size_t PageEvents::held_count() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
}

bool PageEvents::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void PageEvents::on_event(const cdp::Event& event) {
    page::apply_navigation_event(*navigation_, event.method, event.params());
    hand_out(event, false);
}

void PageEvents::on_frame_event(const cdp::Event& event) { hand_out(event, true); }

void PageEvents::hand_out(const cdp::Event& event, bool from_frame) {
    // Senders are copied out so that the pushes run without the mutex held.
    std::vector<cdp::EventStream::Sender> to;
    {
        std::lock_guard lock(mutex_);
        if (!from_frame) crashes_ = std::max(crashes_, event.crashes);
        std::erase_if(subscribers_, [](const Subscriber& s) { return s.sender.expired(); });
        for (const auto& s : subscribers_)
            if ((!from_frame || s.with_frames) && std::binary_search(s.methods.begin(), s.methods.end(), event.method))
                to.push_back(s.sender);
    }
    for (auto& s : to) s.push(event);
}

void PageEvents::on_end() {
    std::vector<Subscriber> ending;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        // Taken in the same locked step that sets ended_: a concurrent subscribe() either lands in
        // this list and is closed below, or sees ended_ and closes its own queue.
        ending.swap(subscribers_);
    }
    page::mark_navigation_ended(*navigation_);
    for (auto& s : ending) s.sender.close();
}

}  // namespace quorvale
