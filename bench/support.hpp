#pragma once
// What the benches share: the median of a block's figures, the launch options of a quiet
// headless browser, and a local HTTP server.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "browser/launch_options.hpp"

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

// A keep-alive HTTP/1.1 server on 127.0.0.1: "/" gives an empty page, anything else "ok". Its
// threads live until the process ends.

// The port, 0 when it cannot listen.
inline int serve_local() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 256) != 0) return 0;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread([fd] {
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([c] {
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
                    const bool root = in.starts_with("GET / ");
                    in.erase(0, end + 4);
                    const std::string body = root ? "<!doctype html><title>bench</title>" : "ok";
                    const std::string out = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                                            (root ? "text/html" : "text/plain") +
                                            "\r\nCache-Control: no-store\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body;
                    if (::write(c, out.data(), out.size()) < 0) break;
                }
                ::close(c);
            }).detach();
        }
    }).detach();
    return ntohs(addr.sin_port);
}

}  // namespace bench
