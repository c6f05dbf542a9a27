/*
 * Ties a socket descriptor's life to shared handles, numbers readers, and picks the TLS or plain
 * connector by the URL.
 */
#include "platform/cdp/transport.hpp"

#include "platform/cdp/transport_kinds.hpp"
#include "platform/runtime/fork.hpp"

#include <unistd.h>

#include <vector>

namespace quorvale::platform::cdp::detail {

SocketHandle::SocketHandle(int fd) : fd_(fd) { runtime::release_in_forked_child(fd_); }

SocketHandle::~SocketHandle() {
    // Before the close: afterwards another thread may be given the same number, and this would
    // withdraw that descriptor's registration.
    runtime::keep_in_forked_child(fd_);
    ::close(fd_);
}

void SocketHandle::add_hold(Hold* hold) const {
    std::lock_guard lock(mutex_);
    holds_.push_back(hold);
}

void SocketHandle::remove_hold(Hold* hold) const {
    std::lock_guard lock(mutex_);
    std::erase(holds_, hold);
}

void SocketHandle::end() const {
    // The shares taken go once the lock is let go: the last closes the descriptor.
    std::vector<std::shared_ptr<const SocketHandle>> taken;
    std::lock_guard lock(mutex_);
    // Set before the holds are asked, so that one kept because its loop is busy finds it when its
    // call ends.
    ended_ = true;
    std::erase_if(holds_, [&](Hold* hold) {
        auto share = hold->take_if_idle();
        if (!share) return false;
        taken.push_back(std::move(share));
        return true;
    });
}

std::uint64_t DirectReader::next_serial() {
    static std::atomic<std::uint64_t> serials{0};
    // The first serial is 1; relaxed order suffices, as only uniqueness matters.
    return serials.fetch_add(1, std::memory_order_relaxed) + 1;
}

Task<Result<std::shared_ptr<Transport>>> connect_transport(runtime::Executor io, const EndpointUrl& url) {
    if (url.tls) co_return co_await connect_tls(std::move(io), url);
    co_return co_await connect_plain(std::move(io), url);
}

}  // namespace quorvale::platform::cdp::detail
