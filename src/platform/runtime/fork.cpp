#include "platform/runtime/fork.hpp"

#include "platform/runtime/caller_loop.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace quorvale::platform::runtime {

namespace {

std::atomic<std::uint32_t> forks{0};

// Held across a fork, so that the child's copy is whole and unlocked.
std::mutex released_mutex;
std::vector<int>& released_fds() {
    static auto* fds = new std::vector<int>();  // never destroyed: a fork may come late
    return *fds;
}

void before_fork() { released_mutex.lock(); }
void after_fork_in_parent() { released_mutex.unlock(); }

// In a forked child (on the forking thread, the only one there): its copy of that thread's
// spare caller loop shares its timer and wake-up descriptors with the parent's, so the child
// makes its own. Only async-signal-safe calls from here on.
void after_fork_in_child() {
    forks.fetch_add(1, std::memory_order_relaxed);
    detail::forget_caller_loop_in_child();
    auto& fds = released_fds();
    if (!fds.empty()) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (const int fd : fds)
            if (null >= 0) (void)::dup3(null, fd, O_CLOEXEC);
        if (null >= 0) ::close(null);
        fds.clear();  // keeps its storage: nothing is freed here
    }
    released_mutex.unlock();
}
[[maybe_unused]] const int fork_handler = ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

}  // namespace

std::uint32_t fork_generation() { return forks.load(std::memory_order_relaxed); }

void release_in_forked_child(int fd) {
    if (fd < 0) return;
    std::lock_guard lock(released_mutex);
    released_fds().push_back(fd);
}

void keep_in_forked_child(int fd) {
    if (fd < 0) return;
    std::lock_guard lock(released_mutex);
    std::erase(released_fds(), fd);
}

}  // namespace quorvale::platform::runtime
