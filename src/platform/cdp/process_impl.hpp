#pragma once
// What a launched browser's Process holds (its ids, its watchdog, the thread that drains its
// output, what goes once it is reaped), and the process and spawning helpers the launcher and
// the process share. Private to the client.

#include "platform/cdp/launcher.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quorvale::platform::cdp {

namespace detail {

// A killed process ends within milliseconds unless the kernel holds it in a system call (a
// stalled file system): a bound on waiting for the browser's helpers.
constexpr std::chrono::milliseconds kGroupEndWait{5000};

inline std::string os_error(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// argv/envp storage for posix_spawn.
struct CStrings {
    std::vector<std::string> owned;
    std::vector<char*> ptrs;
    explicit CStrings(std::vector<std::string> v) : owned(std::move(v)) {
        for (auto& s : owned) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    char** get() { return ptrs.data(); }
};

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra);

struct SpawnAttr {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttr() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        // Own process group (so the whole browser can be signalled and a terminal's ^C reaches
        // us, not it), default signal dispositions and an empty mask: the host (e.g. Python)
        // ignores SIGPIPE, which the child would inherit.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttr() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

inline void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A descriptor that becomes readable when the process exits; -1 where the kernel has none.
int open_pidfd(pid_t pid);

// Waits for readability of `fd` for at most `ms`; true when readable. A signal ends the wait
// early: the caller works out what is left, where starting over with `ms` would let signals
// that come more often than that (a profiler's timer) hold it for ever.
bool poll_readable(int fd, int ms);

// The group's processes other than its leader that have not exited.
std::vector<pid_t> running_in_group(pid_t group);

// Waits, up to `limit`, until the group's other processes have exited after a SIGKILL: the
// browser's helpers (renderers, GPU, network and storage services) outlive it for a moment, and
// one may still be writing into the profile, which must not go before them. Woken by each
// one's exit (a pidfd); without pidfds, checked every few milliseconds.
void wait_group_ended(pid_t group, std::chrono::milliseconds limit);

// Suspends until `fd` is readable: 0 then, or at once the errno of a descriptor that cannot be
// watched (none left to watch it with: EMFILE), which a caller that waits in a loop must not
// take for an answer. Cancelled, it throws as every wait does: under with_timeout, a
// cancellation taken as an answer would leave the caller's later awaits failing at once.
Task<int> readable(int fd);

}  // namespace detail

struct Process::Impl {
    pid_t pid = -1;
    int pidfd = -1;
    pid_t watchdog = -1;
    int watchdog_fd = -1;  // its stdin; closing it (our death) makes it end the browser
    int stop_pipe[2] = {-1, -1};
    std::thread drain;
    std::mutex mutex;
    bool reaped = false;
    // Cleaned up once reaped.
    std::optional<std::filesystem::path> user_data_dir;
    std::vector<std::filesystem::path> remove_after_exit;

    // Output handed from the drain thread.
    std::mutex out_mutex;
    std::string stderr_tail;
    std::vector<std::string> first_errors;  // the first lines the browser wrote at error level

    ~Impl();
    void stop_drain();
    void end_watchdog();
    // Exited (not reaped).
    bool exited_locked();
    void reap_locked();
    // A browser that did not shut down cleanly (killed, crashed) leaves its singleton socket's
    // directory in the temporary directory; the profile's SingletonSocket link names it.
    void remove_leftovers_locked();
    // Blocks until exited or `limit` passed; true when exited.
    bool wait_exited_locked(std::chrono::milliseconds limit);
    void terminate();
    // Reaps when exited; true once reaped.
    bool try_reap();
};

}  // namespace quorvale::platform::cdp
