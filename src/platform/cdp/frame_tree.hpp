#pragma once
// The frame-session tree: a page's session, the sessions it attached to its frames that run in
// other renderer processes, theirs in turn, and what a session hands down to those below it
// (the commands of their set-up, and the observers of their events).

#include "platform/cdp/session_core.hpp"

#include <memory>
#include <vector>

namespace quorvale::platform::cdp::detail {

// `child` is a frame session of `parent` from now on.
void add_frame_session(Session::Core& parent, std::shared_ptr<Session::Core> child);

// The frame commands of `parent` and of every session above it, nearest first: what a new frame
// session of `parent` gets during its set-up.
std::vector<FrameCommand> inherited_frame_setup(const std::shared_ptr<Session::Core>& parent);

// The frame observers of every session above this one, nearest first.
std::vector<std::shared_ptr<SessionObserver>> observers_above(const Session::Core& core);

// What an ending session lets go of: its frame observers and its frame sessions, for the caller
// to tell and to end; its frame commands are dropped.
struct CutTree {
    std::vector<std::shared_ptr<SessionObserver>> observers;
    std::vector<std::weak_ptr<Session::Core>> children;
};
CutTree cut_tree(Session::Core& core);

}  // namespace quorvale::platform::cdp::detail
