#include "platform/cdp/process_impl.hpp"

#include "platform/runtime/exit_join.hpp"
#include "platform/runtime/fork.hpp"
#include "platform/runtime/waiter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <sstream>

namespace quorvale::platform::cdp {

namespace {

constexpr std::string_view kAnnouncement = "DevTools listening on ";
// What the browser writes instead when its DevTools port is taken (on IPv4 and IPv6 loopback):
// it runs on without an endpoint.
constexpr std::string_view kCannotListen = "Cannot start http server for devtools.";

// $1 the browser's process group, $2 its user data directory (may be empty), then the
// directories to remove once every process of the group has gone: its helpers outlive the
// browser for a moment and may still write into the profile.
constexpr const char* kWatchdogScript =
    "read -r _\n"
    "g=$1\n"
    "s=; [ -n \"$2\" ] && s=$(readlink \"$2/SingletonSocket\")\n"
    // Alive: a process of the group that is not a zombie (whoever inherits one may be slow to
    // reap it).
    "alive() { kill -0 -\"$g\" || return 1; for f in /proc/[0-9]*/stat; do read -r st < \"$f\" || continue;"
    " st=${st##*) }; set -- $st; [ \"$3\" = \"$g\" ] && [ \"$1\" != Z ] && return 0; done; return 1; }\n"
    "gone() { i=0; while alive 2>/dev/null && [ $i -lt \"$1\" ]; do sleep 0.1; i=$((i+1)); done; }\n"
    "kill -TERM -\"$g\"; gone 20\n"
    "kill -KILL -\"$g\"; gone 50\n"
    "d=${s%/*}\n"
    "case $d in /?*) [ \"$d\" != \"$2\" ] && rm -f \"$d/SingletonSocket\" \"$d/SingletonCookie\" && rmdir \"$d\";; esac\n"
    "shift 2\n"
    "rm -rf -- \"$@\"\n";
constexpr std::size_t kStderrKeep = 64 * 1024;

}  // namespace

// ---------------------------------------------------------------- command line

namespace {

// The items of a comma-separated list, empty ones left out.
void add_list(std::vector<std::string>& to, std::string_view list) {
    for (std::size_t at = 0; at <= list.size();) {
        auto end = list.find(',', at);
        if (end == std::string_view::npos) end = list.size();
        if (end > at) to.emplace_back(list.substr(at, end - at));
        at = end + 1;
    }
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& f : list) out += (out.empty() ? "" : ",") + f;
    return out;
}

}  // namespace

std::vector<std::string> command_line(const LaunchConfig& c) {
    std::vector<std::string> argv;
    argv.push_back(c.executable.string());
    argv.push_back("--remote-debugging-port=" + std::to_string(c.port.value_or(0)));
    if (c.user_data_dir) argv.push_back("--user-data-dir=" + c.user_data_dir->string());
    argv.push_back("--window-size=" + std::to_string(c.window_width) + "," + std::to_string(c.window_height));
    if (c.headless) argv.push_back("--headless=new");
    if (!c.sandbox) argv.push_back("--no-sandbox");
    if (c.incognito) argv.push_back("--incognito");
    // A headless start gets no window of its own: nobody sees it, and the endpoint answers
    // nothing until the browser has built it. The first page opens the first window.
    if (c.headless) argv.push_back("--no-startup-window");
    // Background work an automated browser has no use for, which competes with the pages for
    // the machine: update, safe-browsing and variations fetches, component downloads, sync,
    // default apps and first-run work on each fresh profile, the default-browser check, the
    // translation offer. Only when the launcher's defaults are asked for.
    if (c.default_switches)
        for (const char* s : {"--disable-background-networking", "--disable-component-update", "--disable-sync",
                              "--disable-default-apps", "--no-first-run", "--no-default-browser-check"})
            argv.push_back(s);
    // The browser reads one list of each kind (a later switch replaces an earlier one), so ours
    // and the caller's lists are merged (the extensions too); a feature the caller names in the
    // other list is left to the caller. (CDPScreenshotNewSurface, which makes captures cheaper,
    // is not ours: with it, a renderer that dies while its page is being captured takes the
    // browser process down, every tab with it.)
    std::vector<std::string> enable, disable;
    if (c.default_switches) disable.emplace_back("Translate");
    std::vector<std::string> rest;
    std::vector<std::string> caller_enable, caller_disable, blink;
    std::vector<std::string> extensions = c.extensions;
    for (auto& s : c.switches) {
        if (s.value && s.name == "load-extension") {
            add_list(extensions, *s.value);
        } else if (s.value && s.name == "enable-features") {
            add_list(caller_enable, *s.value);
        } else if (s.value && s.name == "disable-features") {
            add_list(caller_disable, *s.value);
        } else if (s.value && s.name == "blink-settings") {
            add_list(blink, *s.value);
        } else {
            rest.push_back(s.text());
        }
    }
    // Blink applies its settings in order: scripts off comes last, so nothing turns them on.
    if (c.scripts_disabled) blink.emplace_back("scriptEnabled=false");
    auto named = [](const std::vector<std::string>& list, const std::string& feature) {
        for (const auto& f : list)
            if (f == feature || f.starts_with(feature + "<") || f.starts_with(feature + ":")) return true;
        return false;
    };
    std::erase_if(enable, [&](const std::string& f) { return named(caller_disable, f); });
    std::erase_if(disable, [&](const std::string& f) { return named(caller_enable, f); });
    enable.insert(enable.end(), caller_enable.begin(), caller_enable.end());
    disable.insert(disable.end(), caller_disable.begin(), caller_disable.end());
    if (!enable.empty()) argv.push_back("--enable-features=" + joined(enable));
    if (!disable.empty()) argv.push_back("--disable-features=" + joined(disable));
    if (!blink.empty()) argv.push_back("--blink-settings=" + joined(blink));
    if (!extensions.empty()) argv.push_back("--load-extension=" + joined(extensions));
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

// ---------------------------------------------------------------- launch

namespace {

struct Spawned {
    std::unique_ptr<Process::Impl> impl;
    int out_fd = -1;
    int err_fd = -1;
};

Result<Spawned> spawn_browser(const LaunchConfig& config) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(Error::Kind::Launch, detail::os_error("pipe", errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return fail(Error::Kind::Launch, detail::os_error("pipe", e));
    }
    detail::SpawnAttr sa;
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&sa.actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&sa.actions, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
    detail::CStrings argv(command_line(config));
    detail::CStrings envp(detail::child_environment(config.env));
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, config.executable.c_str(), &sa.actions, &sa.attr, argv.get(), envp.get());
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return fail(Error::Kind::Launch, "cannot start " + config.executable.string() + ": " + std::strerror(rc));
    }
    Spawned s;
    s.impl = std::make_unique<Process::Impl>();
    s.impl->pid = pid;
    s.impl->pidfd = detail::open_pidfd(pid);
    s.impl->user_data_dir = config.user_data_dir;
    s.impl->remove_after_exit = config.remove_after_exit;
    s.out_fd = out[0];
    s.err_fd = err[0];

    // The watchdog outlives us: when our end of its stdin closes without its being ended
    // first (we died), it ends the browser's process group and, once the browser has gone,
    // removes what the reaper would have (paths reach it as arguments, never as script text).
    int wd[2];
    if (::pipe2(wd, O_CLOEXEC) == 0) {
        detail::SpawnAttr wa;
        posix_spawn_file_actions_adddup2(&wa.actions, wd[0], 0);
        posix_spawn_file_actions_addopen(&wa.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&wa.actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&wa.actions, 3);
        std::vector<std::string> wargs{"/bin/sh", "-c", kWatchdogScript, "quorvale-watchdog", std::to_string(pid),
                                       config.user_data_dir ? config.user_data_dir->string() : std::string()};
        for (const auto& dir : config.remove_after_exit) wargs.push_back(dir.string());
        detail::CStrings wargv(std::move(wargs));
        pid_t wpid = -1;
        if (::posix_spawn(&wpid, "/bin/sh", &wa.actions, &wa.attr, wargv.get(), environ) == 0) {
            s.impl->watchdog = wpid;
            s.impl->watchdog_fd = wd[1];
            // A forked child holding it would keep the browser alive past our death.
            runtime::release_in_forked_child(wd[1]);
        } else {
            ::close(wd[1]);
        }
        ::close(wd[0]);
    }
    if (::pipe2(s.impl->stop_pipe, O_CLOEXEC) != 0) {
        s.impl->stop_pipe[0] = s.impl->stop_pipe[1] = -1;
    }
    return s;
}

// How many of the browser's first error lines a failed start reports, and of each how much.
constexpr std::size_t kErrorLinesKept = 3;
constexpr std::size_t kErrorLineKeep = 1024;

// A line of the browser's log at error level or above ("[pid:tid:time:ERROR:file:line] text").
// Those of its message-bus client do not count: a browser that starts writes them too where
// there is no bus (a container).
bool is_error_line(std::string_view line) {
    if (!line.starts_with('[')) return false;
    const auto head = line.substr(0, line.find(']'));
    for (std::string_view level : {":ERROR:", ":FATAL:"})
        if (const auto at = head.find(level); at != std::string_view::npos)
            return !head.substr(at + level.size()).starts_with("dbus/");
    return false;
}

// Reads both pipes until they end (or we are told to stop); finds the announcement on stderr.
// Told to stop, it first takes what the pipes hold by then (a bounded amount), so that the tail
// has all that an exited process wrote, even while something else keeps the pipes open.
void drain_pipes(Process::Impl* impl, int out_fd, int err_fd,
                 runtime::EventQueue<Result<std::string>>::Sender announce) {
    std::string err_text;
    std::size_t scanned = 0;  // err_text before this has been looked at for error lines
    std::size_t errors_found = 0;
    bool announced = false;
    char buf[16384];
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {impl->stop_pipe[0], POLLIN, 0}};
    int open_pipes = 2;
    // Reads one chunk of pipe `i`; false once it has ended (or cannot be read).
    auto take = [&](int i) {
        const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) return true;
        if (r <= 0) {
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open_pipes;
            return false;
        }
        if (i != 1) return true;
        err_text.append(buf, static_cast<std::size_t>(r));
        if (!announced) {
            const auto at = err_text.find(kAnnouncement);
            if (at != std::string::npos) {
                const auto eol = err_text.find('\n', at);
                if (eol != std::string::npos) {
                    std::string url = err_text.substr(at + kAnnouncement.size(), eol - at - kAnnouncement.size());
                    while (!url.empty() && (url.back() == '\r' || url.back() == ' ')) url.pop_back();
                    announced = true;
                    announce.push(std::move(url));
                }
            } else if (err_text.find(kCannotListen) != std::string::npos) {
                announced = true;
                announce.push(fail(Error::Kind::Launch, std::string(kCannotListen)));
            }
        }
        std::vector<std::string> errors;
        for (std::size_t eol; (eol = err_text.find('\n', scanned)) != std::string::npos; scanned = eol + 1) {
            std::string_view line = std::string_view(err_text).substr(scanned, eol - scanned);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (errors_found < kErrorLinesKept && is_error_line(line)) {
                if (line.size() > kErrorLineKeep) {
                    std::size_t cut = kErrorLineKeep;
                    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // whole characters
                    line = line.substr(0, cut);
                }
                errors.emplace_back(line);
                ++errors_found;
            }
        }
        if (err_text.size() > 2 * kStderrKeep) {
            const std::size_t dropped = err_text.size() - kStderrKeep;
            err_text.erase(0, dropped);
            scanned = scanned > dropped ? scanned - dropped : 0;
        }
        std::lock_guard lock(impl->out_mutex);
        for (auto& e : errors) impl->first_errors.push_back(std::move(e));
        impl->stderr_tail = err_text.substr(err_text.size() > 2048 ? err_text.size() - 2048 : 0);
        return true;
    };
    while (open_pipes > 0) {
        const int n = ::poll(fds, impl->stop_pipe[0] >= 0 ? 3 : 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
            // Bounded: a writer that never stops must not hold the stop.
            for (std::size_t taken = 0; open_pipes > 0 && taken < 4 * kStderrKeep; taken += sizeof buf) {
                if (::poll(fds, 2, 0) <= 0) break;
                bool any = false;
                for (int i = 0; i < 2; ++i)
                    if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                        any = true;
                        (void)take(i);
                    }
                if (!any) break;
            }
            break;
        }
        for (int i = 0; i < 2; ++i)
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) (void)take(i);
    }
    for (auto& f : fds)
        if (&f != &fds[2] && f.fd >= 0) ::close(f.fd);
    announce.close();
}

// When the profile's DevToolsActivePort was last written; none when it is absent.
std::optional<std::filesystem::file_time_type> active_port_written(const std::filesystem::path& dir) {
    std::error_code ec;
    const auto mtime = std::filesystem::last_write_time(dir / "DevToolsActivePort", ec);
    if (ec) return std::nullopt;
    return mtime;
}

// The endpoint in the profile's DevToolsActivePort, once written since `before` (the file as
// it was before the spawn): one left by an earlier run, or by another browser, is not ours.
// A file that is there but cannot be read (no descriptor left) is an error: it stays unread.
Result<std::optional<std::string>> read_active_port(const std::filesystem::path& dir,
                                                    const std::optional<std::filesystem::file_time_type>& before) {
    const auto mtime = active_port_written(dir);
    if (!mtime || mtime == before) return std::nullopt;
    const auto file = dir / "DevToolsActivePort";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;  // replaced meanwhile
        return fail(Error::Kind::Launch, detail::os_error(("cannot read " + file.string()).c_str(), errno));
    }
    std::string text;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return fail(Error::Kind::Launch, detail::os_error(("cannot read " + file.string()).c_str(), e));
        }
        if (n == 0 || text.size() > 4096) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::istringstream in(text);
    std::string port, path;
    if (!std::getline(in, port) || !std::getline(in, path)) return std::nullopt;
    if (port.empty() || path.empty() || path.front() != '/') return std::nullopt;
    for (char ch : port)
        if (ch < '0' || ch > '9') return std::nullopt;
    return "ws://127.0.0.1:" + port + path;
}

// The process of a running browser that holds the profile, if any: its SingletonLock names
// this host and a live process, and its singleton socket takes a connection. A browser started
// on that profile would only hand its command line to that one and exit.
std::optional<long> profile_holder(const std::filesystem::path& dir) {
    std::error_code ec;
    const std::string lock = std::filesystem::read_symlink(dir / "SingletonLock", ec).string();
    const auto dash = lock.rfind('-');
    if (ec || dash == std::string::npos || dash + 1 == lock.size()) return std::nullopt;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || lock.compare(0, dash, host) != 0) return std::nullopt;
    long pid = 0;
    for (char ch : std::string_view(lock).substr(dash + 1)) {
        if (ch < '0' || ch > '9' || pid > 100000000) return std::nullopt;
        pid = pid * 10 + (ch - '0');
    }
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) return std::nullopt;
    // The socket's own path where the link in the profile would be too long for an address.
    auto socket_path = dir / "SingletonSocket";
    if (auto target = std::filesystem::read_symlink(socket_path, ec); !ec && target.is_absolute()) socket_path = target;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = socket_path.string();
    if (text.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
    ::close(fd);
    if (!taken) return std::nullopt;
    return pid;
}

}  // namespace

std::optional<std::string> profile_in_use(const std::filesystem::path& dir) {
    auto holder = profile_holder(dir);
    if (!holder) return std::nullopt;
    return "the profile directory " + dir.string() + " is in use by another browser (process " +
           std::to_string(*holder) + ")";
}

namespace {

// One start. `port_taken` is set when the browser could not listen on its port and `may_retry`:
// the directories to remove after its exit are kept then, for the next start.
Task<Result<Launched>> launch_once(const LaunchConfig& config, bool may_retry, bool& port_taken) {
    std::optional<std::filesystem::file_time_type> port_file_before;
    if (config.user_data_dir) {
        if (auto in_use = profile_in_use(*config.user_data_dir)) co_return fail(Error::Kind::Launch, std::move(*in_use));
        port_file_before = active_port_written(*config.user_data_dir);
    }
    auto spawned = spawn_browser(config);
    if (!spawned) co_return std::unexpected(spawned.error());
    runtime::EventQueue<Result<std::string>> announce;
    Process::Impl* raw = spawned->impl.get();
    raw->drain = std::thread(drain_pipes, raw, spawned->out_fd, spawned->err_fd, announce.sender());
    auto process = std::make_unique<Process>(std::move(spawned->impl));
    EndIfHeld end_if_given_up{process};

    const auto deadline = runtime::Deadline::after(config.announce_timeout);
    // Why it ended, as it wrote: its first error lines (the cause comes before what fails after
    // it: a missing display, then a broken pipe), then its last line.
    auto tail = [&] {
        std::lock_guard lock(raw->out_mutex);
        std::string t = raw->stderr_tail;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        const auto cut = t.rfind('\n');
        std::string last = cut == std::string::npos ? t : t.substr(cut + 1);
        std::string why;
        for (const auto& e : raw->first_errors)
            if (e != last) why += e + "; ";
        return last.empty() && !why.empty() ? why.substr(0, why.size() - 2) : why + last;
    };
    std::optional<Result<std::string>> url;
    bool pipes_closed = false;
    while (!url) {
        const auto tick = runtime::Deadline::after(std::chrono::milliseconds(100)).min(deadline);
        if (!pipes_closed) {
            auto next = co_await announce.next(tick);
            if (next) {
                url = std::move(*next);
                // Taken on the IPv4 loopback only, the port is the browser's on the IPv6 one: as
                // good as taken where the port was chosen, since 127.0.0.1 and it name another.
                const bool elsewhere = *url && may_retry && (*url)->starts_with("ws://[::1]:");
                if (!*url || elsewhere) {
                    url = fail(Error::Kind::Launch, "browser could not listen on DevTools port " +
                                                        std::to_string(config.port.value_or(0)) + ": " +
                                                        (elsewhere ? "taken on 127.0.0.1" : url->error().message));
                    if (may_retry) {
                        port_taken = true;
                        std::lock_guard lock(raw->mutex);
                        raw->remove_after_exit.clear();
                    }
                }
                break;
            }
            pipes_closed = next.error() == runtime::QueueEnd::Closed;
        } else if (raw->pidfd >= 0) {
            // Its output goes elsewhere (a wrapper's log): the port file tells, or the exit.
            if (auto woke = co_await runtime::with_timeout(detail::readable(raw->pidfd), tick); woke && *woke != 0) {
                url = fail(Error::Kind::Launch, detail::os_error("cannot wait for the browser process", *woke));
                break;
            }
        } else {
            co_await runtime::sleep_until(tick);
        }
        // Only while our process runs: one that exited at once may have handed its command line
        // to a browser of the same profile, whose file that is.
        if (config.user_data_dir)
            if (auto file = read_active_port(*config.user_data_dir, port_file_before);
                (!file || *file) && process->running()) {
                url = file ? Result<std::string>(std::move(**file)) : std::unexpected(file.error());
                break;
            }
        // Exited for good: the process has, and its pipes closed or nothing of its group runs any
        // more (what still holds the pipes then has left the group, as a daemon does, and
        // announces nothing; a group member may still be the browser a wrapper started).
        if (!process->running() &&
            (pipes_closed || detail::running_in_group(static_cast<pid_t>(process->pid())).empty())) {
            // What it wrote before it exited may still be in the pipes, unread.
            raw->stop_drain();
            auto last = tail();
            url = fail(Error::Kind::Exited, "browser process exited before announcing its DevTools endpoint" +
                                                (last.empty() ? std::string() : ": " + last));
        } else if (deadline.expired()) {
            url = fail(Error::Kind::Launch, "browser did not announce its DevTools endpoint within " +
                                                std::to_string(config.announce_timeout.count()) + " ms");
        }
    }
    if (!*url) co_return std::unexpected(url->error());  // ended on return, by end_if_given_up
    co_return Launched{std::move(process), std::move(**url)};
}

// A port chosen for the browser can be taken by another process before the browser binds it.
constexpr int kPortAttempts = 3;

}  // namespace

Task<Result<Launched>> launch_process(LaunchConfig config) {
    if (config.executable.empty()) co_return fail(Error::Kind::Launch, "no browser executable given");
    std::optional<Result<Launched>> launched;
    for (int attempt = 1; !launched; ++attempt) {
        bool port_taken = false;
        auto once = co_await launch_once(config, config.another_port && attempt < kPortAttempts, port_taken);
        std::optional<std::uint16_t> port;
        if (!once && port_taken) port = config.another_port();
        if (port)
            config.port = *port;
        else
            launched = std::move(once);
    }
    co_return std::move(*launched);
}

}  // namespace quorvale::platform::cdp
