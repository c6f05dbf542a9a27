#pragma once
// The one ordered consumer of a page's DevTools events.
//
// Every page has one PageEvents. It sees each event of the page's session in the order the
// browser sent it, on the connection's receive loop, before any later reply or event is handled:
// it applies the navigation record's updates (Page.lifecycleEvent, Page.frameNavigated,
// Page.navigatedWithinDocument, Page.frameStartedLoading / frameStoppedLoading) in that one
// place, wakes the page's waits, and then hands the event to its subscribers.
//
// Subscribing (for trackers and listeners that need a page's events in arrival order, e.g. the
// network listener's Network.* events):
//
//     auto events = page.events()->subscribe({"Network.requestWillBeSent", "Network.loadingFinished"});
//     for (;;) {
//         auto e = co_await events.next();      // arrival order across all the methods given
//         if (!e) break;                         // the page's session ended (tab closed, ...)
//         ... e->method, e->params() ...
//     }
//
// - The subscription takes effect when subscribe() returns: every later event of those methods
//   is delivered, none from before. It covers all its methods or none.
// - One queue per call, unbounded; the receive loop never waits for a consumer.
// - Each event reaches a subscriber only after the navigation record has applied it, so a
//   subscriber that reads the record sees it at least as new as the event.
// - Dropping the queue unsubscribes. The queue ends when the page's session ends (or at once
//   when it has ended already).
// - With `with_frames`, the queue also gets those events of the page's frame sessions (frames
//   that run in another process), in arrival order with the page's own; Event::session_id
//   tells whose each one is. The navigation record never sees them.
// - With `crashes`, subscribe() also gives the crash count of the page's renderer as the queue
//   took effect: no event it gets came before those crashes (see Event::crashes).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "target/navigation.hpp"
#include "platform/cdp/connection.hpp"

namespace quorvale {

class PageEvents final : public platform::cdp::SessionObserver {
public:
    // Registers a new consumer on the page's session; it lives until the session ends.
    static std::shared_ptr<PageEvents> attach(const platform::cdp::PageHandle& page,
                                              std::shared_ptr<NavigationShared> navigation);

    platform::cdp::EventStream subscribe(std::vector<std::string> methods, bool with_frames = false,
                                         std::uint64_t* crashes = nullptr);
    // True once the page's session has ended.
    bool ended() const;
    // Subscribers kept, those already gone included (for tests).
    std::size_t held_count() const;
    const std::shared_ptr<NavigationShared>& navigation() const { return navigation_; }

    void on_event(const platform::cdp::Event& event) override;
    void on_end() override;
    // An event of one of the page's frame sessions.
    void on_frame_event(const platform::cdp::Event& event);

    explicit PageEvents(std::shared_ptr<NavigationShared> navigation) : navigation_(std::move(navigation)) {}

private:
    struct Subscriber {
        std::vector<std::string> methods;
        platform::cdp::EventStream::Sender sender;
        bool with_frames = false;
    };
    void hand_out(const platform::cdp::Event& event, bool from_frame);

    std::shared_ptr<NavigationShared> navigation_;
    mutable std::mutex mutex_;
    bool ended_ = false;
    // The crash count of the page's session as of the last of its events handed out.
    std::uint64_t crashes_ = 0;
    std::vector<Subscriber> subscribers_;
};

}  // namespace quorvale
