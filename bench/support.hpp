#pragma once
// What the benches share: the median of a block's figures, the launch options of a quiet
// headless browser, a local HTTP server, and a browser with a page on that server.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser.hpp"
#include "browser/launch_options.hpp"
#include "page/page.hpp"

namespace bench {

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

}  // namespace bench
