// One thread at a time for something a tab has once (its pointer, its next file chooser).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/cdp/session.hpp"
#include "platform/runtime/interrupt.hpp"

namespace quorvale::platform::cdp {

// The tab's one pointer. A click holds it from a look through its press and release; what moves
// the layout under it (a scroll, a zoom, a capture of the whole page) takes it too, so that the
// release meets the element the press did.
inline constexpr const char* kPointerTurn = "pointer turn";

class SessionTurn {
public:
    SessionTurn(const Session& session, const std::string& what)
        : lock_(std::static_pointer_cast<std::timed_mutex>(
              session.keep(what, [] { return std::make_shared<std::timed_mutex>(); }))) {}
    ~SessionTurn() { give(); }
    SessionTurn(const SessionTurn&) = delete;
    SessionTurn& operator=(const SessionTurn&) = delete;
    // False when the thread was interrupted, or the deadline passed, while it waited.
    bool take(const runtime::Deadline& until = runtime::Deadline::never()) {
        if (!held_) held_ = lock_->try_lock();
        while (!held_) {
            waited_ = true;
            held_ = lock_->try_lock_until(*until.min(runtime::Deadline::after(runtime::kInterruptPoll)).time_point());
            if (held_) break;
            if (runtime::check_interrupt() || until.expired()) return false;
        }
        return true;
    }
    // Whether a take had to wait for another thread to give the turn.
    bool waited() const { return waited_; }
    void give() {
        if (held_) lock_->unlock();
        held_ = false;
    }

private:
    std::shared_ptr<std::timed_mutex> lock_;
    bool held_ = false;
    bool waited_ = false;
};

}  // namespace quorvale::platform::cdp
