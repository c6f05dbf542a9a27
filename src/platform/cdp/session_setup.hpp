#pragma once
// What a session is set up with before it is handed out, or before its frame runs for a frame
// session: the domains whose events and node ids the layers above depend on, then the frame
// tree.

#include "platform/cdp/session.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quorvale::platform::cdp::detail {

// A session's set-up, in order. A frame session goes without lifecycle events: its frames'
// loads are its page's concern.
std::vector<std::pair<std::string, Json>> setup_steps(const SessionSetup& setup, bool lifecycle_events);

}  // namespace quorvale::platform::cdp::detail
