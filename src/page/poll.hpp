#pragma once
// The loop of a page's waits: check, then wait for a page event or the poll interval.

#include <chrono>
#include <mutex>
#include <utility>

#include "error.hpp"
#include "target/navigation.hpp"
#include "page/page.hpp"
#include "platform/runtime/interrupt.hpp"
#include "platform/runtime/runtime.hpp"

namespace quorvale::page {

// The page answers nothing any more (its session ended), or nothing of the renderer's until a
// dialog is answered or, its renderer gone, until a navigation starts another.
inline bool page_cannot_answer(const Page& page) {
    const auto& session = page.cdp_page().session();
    return page.navigation()->tasks_finished() || session.holding_dialog().has_value() || session.crashed();
}

inline std::uint64_t navigation_generation(const NavigationShared& nav) {
    std::lock_guard lock(nav.mutex);
    return nav.state.generation;
}

// Asks `check` until it gives true (true) or the deadline passes (false); its errors are
// dropped, except once the page cannot answer any more: then the wait ends at once with the
// error of one more check. Asks again as soon as the page reports an event, and at the latest
// after `interval`; it always asks once, whatever the deadline. An interrupted thread stops
// asking as at the deadline.
template <class Check>
Result<bool> poll_until(const Page& page, const platform::runtime::Deadline& deadline, std::chrono::milliseconds interval,
                        Check&& check) {
    namespace rt = platform::runtime;
    const auto& nav = *page.navigation();
    for (;;) {
        const auto seen = navigation_generation(nav);  // before the check: an event during it wakes the wait
        Result<bool> r = check();
        if (r && *r) return true;
        if (!r && page_cannot_answer(page)) {
            // The failure may predate the dialog or the end; the next check meets its cause.
            r = check();
            if (r && *r) return true;
            if (!r) return fail(std::move(r.error()));
        }
        if (deadline.expired() || rt::interrupted()) return false;
        nav.wait_change(seen, rt::Deadline::after(interval).min(deadline));
    }
}

}  // namespace quorvale::page
