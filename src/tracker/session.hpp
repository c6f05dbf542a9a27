#pragma once
// The session an event of a page's tree came on. A frame that runs in another process reports
// its requests, file choosers and loads on a session of its own, and is answered there.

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

}  // namespace quorvale::tracker
