#pragma once
// What the benches share: the median of a block's figures, the launch options of a quiet
// headless browser, a local HTTP server, a browser with a page on that server, and the raw
// floor's browser spawned from the same command line.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser.hpp"
#include "browser/browser_config.hpp"
#include "browser/launch_options.hpp"
#include "page/page.hpp"
#include "platform/cdp/launcher.hpp"

namespace bench {

// The rounds-scale argument of a benchmark (1 when absent, at least 0.05), and the counts it
// scales, never below 3.
struct Rounds {
    double scale;
    Rounds(int argc, char** argv) : scale(argc > 1 ? std::max(0.05, std::atof(argv[1])) : 1.0) {}
    int operator()(int base) const { return std::max(3, static_cast<int>(base * scale)); }
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Headless, no sandbox, quiet background services, temporary directories under `tmp`.
inline quorvale::LaunchOptions bench_options(const std::filesystem::path& tmp) {
    quorvale::LaunchOptions o;
    o.headless = true;
    o.no_sandbox = true;
    o.set_argument("--disable-background-networking");
    o.set_argument("--disable-component-update");
    o.tmp_path = tmp;
    return o;
}

// What a local server answers for a path: the content type and the body.
struct Reply {
    std::string type;
    std::string body;
};
using Routes = std::function<Reply(const std::string& path)>;

// "/" gives an empty page, "/size/<n>..." n bytes of "x", anything else "ok".
inline Reply default_reply(const std::string& path) {
    if (path == "/") return {"text/html", "<!doctype html><title>bench</title>"};
    if (path.starts_with("/size/")) return {"text/plain", std::string(std::strtoul(path.c_str() + 6, nullptr, 10), 'x')};
    return {"text/plain", "ok"};
}

// A keep-alive HTTP/1.1 server on 127.0.0.1 answering GET requests by `routes`. Its threads
// live until the process ends.

// The port, 0 when it cannot listen.
inline int serve_local(Routes routes = default_reply) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 256) != 0) return 0;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread([fd, routes = std::move(routes)] {
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([c, routes] {
                std::string in;
                char buf[4096];
                for (;;) {
                    const auto end = in.find("\r\n\r\n");
                    if (end == std::string::npos) {
                        const auto n = ::read(c, buf, sizeof buf);
                        if (n <= 0) break;
                        in.append(buf, static_cast<std::size_t>(n));
                        continue;
                    }
                    const auto sp = in.find(' ');
                    const auto sp2 = sp == std::string::npos ? sp : in.find(' ', sp + 1);
                    const std::string path = sp2 == std::string::npos ? "/" : in.substr(sp + 1, sp2 - sp - 1);
                    in.erase(0, end + 4);
                    const Reply reply = routes(path);
                    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + reply.type +
                                            "\r\nCache-Control: no-store\r\nContent-Length: " +
                                            std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
                    if (::write(c, out.data(), out.size()) < 0) break;
                }
                ::close(c);
            }).detach();
        }
    }).detach();
    return ntohs(addr.sin_port);
}

// A quiet headless browser whose page shows the local server's "/"; closed, and its temporary
// directory removed, when it goes.
struct LocalPage {
    std::filesystem::path tmp;
    std::optional<quorvale::Browser> browser;
    std::optional<quorvale::Page> page;
    std::string origin;

    // False, with the reason printed, when the server, the browser or the page cannot start.
    bool start(const std::string& name) {
        const int port = serve_local();
        if (port == 0) {
            std::printf("cannot start the local server\n");
            return false;
        }
        origin = "http://127.0.0.1:" + std::to_string(port);
        tmp = std::filesystem::temp_directory_path() / ("qv-bench-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(tmp);
        auto b = quorvale::Browser::launch(bench_options(tmp));
        if (!b) {
            std::printf("launch failed: %s\n", b.error().message().c_str());
            return false;
        }
        browser.emplace(std::move(*b));
        auto p = browser->new_page(std::nullopt);
        if (!p || !p->goto_(origin + "/")) {
            std::printf("page failed\n");
            return false;
        }
        page.emplace(std::move(*p));
        return true;
    }
    ~LocalPage() {
        if (browser) (void)browser->close();
        std::error_code ec;
        if (!tmp.empty()) std::filesystem::remove_all(tmp, ec);
    }
};

// The raw floor of a launch: the command line ours runs for bench_options(tmp), on a profile of
// its own under `tmp`, spawned directly with stderr on a pipe. When it goes it is killed unless
// wait() saw it exit, and its profile is removed.
class RawBrowser {
public:
    explicit RawBrowser(const std::filesystem::path& tmp)
        : profile_(tmp / ("raw-profile-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
        std::filesystem::create_directories(profile_);
        if (auto config = quorvale::launch::build_browser_config(bench_options(tmp), profile_))
            argv_ = quorvale::platform::cdp::command_line(*config);
    }
    RawBrowser(const RawBrowser&) = delete;
    RawBrowser& operator=(const RawBrowser&) = delete;

    // Spawns it and reads stderr up to its "DevTools listening on " line; a thread then drains
    // stderr so the browser never blocks on it. The WebSocket URL; empty when it did not start
    // or ended without announcing one.
    std::string start() {
        if (argv_.empty()) return {};
        std::vector<char*> argv;
        for (auto& s : argv_) argv.push_back(s.data());
        argv.push_back(nullptr);
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) return {};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(err[1]);
        if (rc != 0) {
            ::close(err[0]);
            return {};
        }
        pid_ = pid;
        std::string text, ws;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(err[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            const auto at = text.find("DevTools listening on ");
            const auto eol = at == std::string::npos ? at : text.find('\n', at);
            if (eol != std::string::npos) {
                ws = text.substr(at + 22, eol - at - 22);
                break;
            }
        }
        drain_ = std::thread([fd = err[0]] {
            char b[4096];
            while (::read(fd, b, sizeof b) > 0) {}
            ::close(fd);
        });
        return ws;
    }

    // Removes its profile now (as a close of ours removes a temporary one), rather than when it goes.
    void remove_profile() {
        std::error_code ec;
        std::filesystem::remove_all(profile_, ec);
    }

    // Waits for it to exit.
    void wait() {
        if (pid_ < 0) return;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

    ~RawBrowser() {
        if (pid_ >= 0) ::kill(pid_, SIGKILL);
        wait();
        if (drain_.joinable()) drain_.join();
        std::error_code ec;
        std::filesystem::remove_all(profile_, ec);
    }

private:
    std::filesystem::path profile_;
    std::vector<std::string> argv_;
    pid_t pid_ = -1;
    std::thread drain_;
};

}  // namespace bench
