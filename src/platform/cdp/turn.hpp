// One thread at a time for something a tab has once (its pointer, its next file chooser).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
        : turn_(std::static_pointer_cast<Shared>(session.keep(what, [] { return std::make_shared<Shared>(); }))) {}
    ~SessionTurn() { give(); }
    SessionTurn(const SessionTurn&) = delete;
    SessionTurn& operator=(const SessionTurn&) = delete;
    // False when the thread was interrupted, or the deadline passed, while it waited; at once
    // when the thread holds the turn already (a signal handler run while its holder waits):
    // the holder goes on only once the handler is done.
    bool take(const runtime::Deadline& until = runtime::Deadline::never()) {
        if (held_) return true;
        if (turn_->owner.load() == std::this_thread::get_id()) return false;
        held_ = turn_->mutex.try_lock();
        while (!held_) {
            waited_ = true;
            held_ = turn_->mutex.try_lock_until(
                *until.min(runtime::Deadline::after(runtime::kInterruptPoll)).time_point());
            if (held_) break;
            if (runtime::check_interrupt() || until.expired()) return false;
        }
        turn_->owner = std::this_thread::get_id();
        return true;
    }
    // Whether a take had to wait for another thread to give the turn.
    bool waited() const { return waited_; }
    void give() {
        if (!held_) return;
        turn_->owner = std::thread::id();
        turn_->mutex.unlock();
        held_ = false;
    }

private:
    struct Shared {
        std::timed_mutex mutex;
        std::atomic<std::thread::id> owner;  // while held
    };
    std::shared_ptr<Shared> turn_;
    bool held_ = false;
    bool waited_ = false;
};

}  // namespace quorvale::platform::cdp
