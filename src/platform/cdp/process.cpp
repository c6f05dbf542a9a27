#include "platform/cdp/process_impl.hpp"

#include "platform/runtime/exit_join.hpp"
#include "platform/runtime/fork.hpp"
#include "platform/runtime/waiter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>

namespace quorvale::platform::cdp {

namespace detail {

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        const std::string_view name = kv.substr(0, eq);
        bool replaced = false;
        for (auto& [n, v] : extra)
            if (n == name) replaced = true;
        if (!replaced) out.emplace_back(kv);
    }
    for (auto& [n, v] : extra) out.push_back(n + "=" + v);
    return out;
}

// A descriptor that becomes readable when the process exits; -1 where the kernel has none.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
    errno = ENOSYS;
#endif
    return -1;
}

// Waits for readability of `fd` for at most `ms`; true when readable. A signal ends the wait
// early: the caller works out what is left, where starting over with `ms` would let signals
// that come more often than that (a profiler's timer) hold it for ever.
bool poll_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Whether the process is in the group and has not exited (a zombie has: it holds no file any
// more).
namespace {

bool runs_in_group(long id, pid_t group) {
    const std::string path = "/proc/" + std::to_string(id) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // After the name, which may hold anything: state, parent, group.
    const char* after_name = std::strrchr(buf, ')');
    char state = 0;
    long parent = 0, pgrp = 0;
    if (!after_name || std::sscanf(after_name + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) return false;
    return pgrp == group && state != 'Z' && state != 'X';
}

}  // namespace

// The group's processes other than its leader that have not exited.
std::vector<pid_t> running_in_group(pid_t group) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long id = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || id <= 0 || id == group) continue;
        if (runs_in_group(id, group)) out.push_back(static_cast<pid_t>(id));
    }
    ::closedir(proc);
    return out;
}

// Waits, up to `limit`, until the group's other processes have exited after a SIGKILL: the
// browser's helpers (renderers, GPU, network and storage services) outlive it for a moment, and
// one may still be writing into the profile, which must not go before them. Woken by each
// one's exit (a pidfd); without pidfds, checked every few milliseconds.
void wait_group_ended(pid_t group, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto running = running_in_group(group);
        if (running.empty()) return;
        bool watched = true;
        for (const pid_t member : running) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            const int fd = open_pidfd(member);
            if (fd < 0) {
                watched = watched && errno == ESRCH;  // gone already
                continue;
            }
            // Still ours once held (the id may have been reaped and reused before the open).
            if (runs_in_group(member, group)) (void)poll_readable(fd, static_cast<int>(left.count()) + 1);
            ::close(fd);
        }
        if (std::chrono::steady_clock::now() >= until) return;
        if (!watched) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

Task<int> readable(int fd) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) co_return errno;
    asio::posix::stream_descriptor sd(ex, own);
    auto [ec] = co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return 0;
}

}  // namespace detail

// ---------------------------------------------------------------- process

Process::Impl::~Impl() {
    terminate();
    stop_drain();
    detail::close_fd(stop_pipe[0]);
    detail::close_fd(stop_pipe[1]);
    detail::close_fd(pidfd);
}

void Process::Impl::stop_drain() {
    if (stop_pipe[1] >= 0) {
        const char c = 'x';
        [[maybe_unused]] auto n = ::write(stop_pipe[1], &c, 1);
    }
    if (drain.joinable()) drain.join();
}

void Process::Impl::end_watchdog() {
    if (watchdog > 0) {
        ::kill(watchdog, SIGKILL);
        int st;
        while (::waitpid(watchdog, &st, 0) < 0 && errno == EINTR) {}
        watchdog = -1;
    }
    runtime::keep_in_forked_child(watchdog_fd);
    detail::close_fd(watchdog_fd);
}

// Exited (not reaped).
bool Process::Impl::exited_locked() {
    if (reaped) return true;
    siginfo_t info{};
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

void Process::Impl::reap_locked() {
    if (reaped) return;
    // Strays of the group go while the leader's id is still held by its zombie, which keeps
    // the group's id from being reused meanwhile; the directories only after them.
    ::kill(-pid, SIGKILL);
    detail::wait_group_ended(pid, detail::kGroupEndWait);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    reaped = true;
    remove_leftovers_locked();
}

// A browser that did not shut down cleanly (killed, crashed) leaves its singleton socket's
// directory in the temporary directory; the profile's SingletonSocket link names it.
void Process::Impl::remove_leftovers_locked() {
    std::error_code ec;
    if (user_data_dir) {
        const auto link = std::filesystem::read_symlink(*user_data_dir / "SingletonSocket", ec);
        if (!ec && link.is_absolute() && link.has_parent_path() && link.parent_path() != *user_data_dir) {
            const auto dir = link.parent_path();
            // Only what the browser put there; a directory holding anything else stays.
            std::filesystem::remove(dir / "SingletonSocket", ec);
            std::filesystem::remove(dir / "SingletonCookie", ec);
            std::filesystem::remove(dir, ec);
        }
    }
    for (const auto& dir : remove_after_exit) std::filesystem::remove_all(dir, ec);
    remove_after_exit.clear();
}

// Blocks until exited or `limit` passed; true when exited.
bool Process::Impl::wait_exited_locked(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!exited_locked()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pidfd >= 0) {
            (void)detail::poll_readable(pidfd, static_cast<int>(left.count()) + 1);
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    return true;
}

void Process::Impl::terminate() {
    std::lock_guard lock(mutex);
    if (pid <= 0) return;
    if (reaped) {
        end_watchdog();
        return;
    }
    // The watchdog stays until the browser has exited: should we die during the grace, it
    // still ends the browser (whose unreaped id cannot be reused meanwhile).
    if (!exited_locked()) {
        ::kill(pid, SIGTERM);
        (void)wait_exited_locked(std::chrono::seconds(2));
    }
    ::kill(-pid, SIGKILL);
    end_watchdog();
    reap_locked();
}

// Reaps when exited; true once reaped.
bool Process::Impl::try_reap() {
    std::lock_guard lock(mutex);
    if (reaped) return true;
    if (!exited_locked()) return false;
    end_watchdog();
    reap_locked();
    return true;
}

namespace {

// Without a pidfd, or with no descriptor left to watch it with: a thread blocked in waitid
// (which leaves the child to be reaped by us) wakes the waiter when the process exits. It ends
// with the process, which ends at the latest when its Process goes.
struct ExitWatch {
    runtime::detail::Waiter exited;
};

std::shared_ptr<ExitWatch> watch_exit_in_thread(pid_t pid) {
    auto watch = std::make_shared<ExitWatch>();
    try {
        std::thread([pid, watch] {
            siginfo_t info{};
            while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
            watch->exited.wake();
        }).detach();
    } catch (const std::system_error&) {
        watch->exited.wake();  // no thread: the caller checks again at once
    }
    return watch;
}

}  // namespace

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
    if (!impl_) return;
    if (runtime::on_runtime_worker()) {
        // Never stall a worker on the grace period: a thread of its own ends the process, and
        // an exit meanwhile waits for it, so that the browser and its directories are gone
        // once we are. Without a thread the worker does it.
        std::shared_ptr<Impl> impl(std::move(impl_));
        if (runtime::run_joined_at_exit([impl]() mutable { impl.reset(); })) return;
    }
    impl_.reset();
}

std::uint32_t Process::pid() const { return static_cast<std::uint32_t>(impl_->pid); }

bool Process::running() const {
    std::lock_guard lock(impl_->mutex);
    return !impl_->exited_locked();
}

Task<bool> Process::wait_exit(runtime::Deadline deadline) {
    if (impl_->try_reap()) co_return true;
    bool watched = false;
    if (impl_->pidfd >= 0) {
        auto woke = co_await runtime::with_timeout(detail::readable(impl_->pidfd), deadline);
        // The pidfd may turn readable while the process is still on its way out, a moment before
        // waitid reports it: then the thread below waits for that.
        watched = !woke || (*woke == 0 && impl_->try_reap());
    }
    if (!watched) {
        auto watch = watch_exit_in_thread(impl_->pid);
        (void)co_await watch->exited.wait(deadline);
    }
    co_return impl_->try_reap();
}

void Process::terminate() { impl_->terminate(); }

void Process::let_go() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->reaped) return;
    impl_->stop_drain();
    detail::close_fd(impl_->stop_pipe[0]);
    detail::close_fd(impl_->stop_pipe[1]);
    detail::close_fd(impl_->pidfd);
}

// ---------------------------------------------------------------- removal on our death

std::unique_ptr<RemoveIfWeDie> RemoveIfWeDie::start(const std::vector<std::filesystem::path>& dirs) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
    detail::SpawnAttr a;
    posix_spawn_file_actions_adddup2(&a.actions, p[0], 0);
    posix_spawn_file_actions_addopen(&a.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&a.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);
    // The paths reach it as arguments, never as script text.
    std::vector<std::string> args{"/bin/sh", "-c", "read -r _\nrm -rf -- \"$@\"\n", "quorvale-cleanup"};
    for (const auto& dir : dirs) args.push_back(dir.string());
    detail::CStrings argv(std::move(args));
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &a.actions, &a.attr, argv.get(), environ);
    ::close(p[0]);
    if (rc != 0) {
        ::close(p[1]);
        return nullptr;
    }
    runtime::release_in_forked_child(p[1]);
    return std::unique_ptr<RemoveIfWeDie>(new RemoveIfWeDie(pid, p[1]));
}

RemoveIfWeDie::~RemoveIfWeDie() {
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
    runtime::keep_in_forked_child(fd_);
    ::close(fd_);
}

}  // namespace quorvale::platform::cdp
