#pragma once
// The session an event of a page's tree came on. A frame that runs in another process reports
// its requests, file choosers and loads on a session of its own, and is answered there. And
// what a tracker's wait makes of the end of the page's renderer.

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/cdp/browser.hpp"

namespace quorvale::tracker {

// The page's own session for its own id or none; else the live frame session below it with that
// id, and the page's again once that has gone.
inline platform::cdp::PageHandle reporting_session(const platform::cdp::PageHandle& page, const std::string& session_id) {
    if (session_id.empty() || session_id == page.session_id()) return page;
    if (auto frame = page.session().frame_session(session_id)) return platform::cdp::PageHandle(std::move(frame));
    return page;
}

// Why an ended session's page can send no more events: the connection's end or the session's;
// or, for one that lives on, why its page can send none for now: its renderer is gone.
inline const char* session_end_text(const platform::cdp::Session& session) {
    if (session.connection().closed()) return platform::cdp::kConnectionClosed;
    if (session.crashed())
        return session.is_frame_session() ? platform::cdp::kFrameRendererGone : platform::cdp::kPageRendererGone;
    return platform::cdp::kSessionDetached;
}

// The session's page can open no dialog, file chooser or tab: the session ended, or its renderer
// is gone (until a navigation starts another).
inline bool session_gone(const platform::cdp::Session& session) { return session.ended() || session.crashed(); }

// A tracker's task keeps the crash count of the page's own events it has handled (Event::crashes;
// at first the count its subscription took effect at), in arrival order with what they gave.
inline void note_handled(std::uint64_t& handled, const platform::cdp::Event& event,
                         const platform::cdp::PageHandle& page) {
    if (event.session_id.empty() || event.session_id == page.session_id())
        handled = std::max(handled, event.crashes);
}

// A wait that the end of its page's renderer ends, once the task has handled every event that
// came before that end: so what was captured before it is handed out first, and the end is
// seen however late the wait looks.
class CrashWatch {
public:
    explicit CrashWatch(const platform::cdp::Session& session) : session_(session), at_start_(session.crash_count()) {}

    // The renderer went during the wait, or had gone when it began and no navigation brought it
    // back since; `handled` is what the task has handled up to.
    bool ended(std::uint64_t handled) const {
        if (handled > at_start_) return true;
        return handled == at_start_ && session_.crashed() && session_.crash_count() == at_start_;
    }

private:
    const platform::cdp::Session& session_;
    std::uint64_t at_start_;
};

}  // namespace quorvale::tracker
