// Sequential keep-alive GETs of a 1 KB body from a loopback server: the session, the platform
// client beneath it, and plain libcurl with one reused handle as the floor. The three run in
// alternating blocks; the figures are the medians of the blocks. CPU time is the requesting
// thread's own (the server runs on other threads). Client and server are pinned to one CPU, so
// that waking the other side costs no cross-CPU signal, which on an idle virtual machine can
// cost more than the request itself.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <arpa/inet.h>
#include <sched.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.hpp"
#include "session/session.hpp"

namespace {

// Requests in one timed block. measure() divides by it, so changing it alters how long a block
// runs, not the unit of the figures.
constexpr int kRequests = 2000;
// An odd count gives median() a true middle value: with 3 blocks it takes index 1 of the sorted
// figures.
constexpr int kBlocks = 3;

// A minimal keep-alive HTTP/1.1 server: every request gets the same 1 KB answer.
class Server {
public:
    // The socket listens before the constructor returns, so a client can connect at once, even
    // before the accept thread has run.
    Server() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed address leaves sin_port at 0, which asks the kernel for a free port;
        // getsockname reads back the one it chose.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        std::string body(1024, 'x');
        reply_ = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n" + body;
        // Started last, because run() uses fd_ and the threads it starts read reply_.
        thread_ = std::thread([this] { run(); });
    }
    ~Server() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void run() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // Counted per accepted connection, not per request, so the total shows whether the
            // clients really reused theirs.
            ++connections_;
            std::thread([this, c] { serve(c); }).detach();
        }
    }
    void serve(int c) {
        std::string in;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            std::size_t end;
            // One read may hold several requests or part of one. Each blank line ends a request
            // and earns one reply; an unfinished header stays in `in` for the next read. Request
            // bodies are not parsed, which suits GETs.
            while ((end = in.find("\r\n\r\n")) != std::string::npos) {
                in.erase(0, end + 4);
                if (::write(c, reply_.data(), reply_.size()) < 0) break;
            }
        }
        ::close(c);
    }
    int fd_ = -1;
    int port_ = 0;
    std::string reply_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Timing {
    double wall_us;
    double cpu_us;
};

// Runs one block and returns microseconds per request: 0.1 s of wall time over 2000 requests is 50
// us.
Timing measure(const std::function<bool()>& once) {
    auto w0 = std::chrono::steady_clock::now();
    double c0 = thread_cpu_seconds();
    for (int i = 0; i < kRequests; ++i) {
        if (!once()) {
            std::fprintf(stderr, "request failed\n");
            return {0, 0};
        }
    }
    double cpu = thread_cpu_seconds() - c0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    return {wall / kRequests * 1e6, cpu / kRequests * 1e6};
}

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Appends zero bytes, not the received data, since only the length is checked afterwards. libcurl
// aborts a transfer when the callback returns another count than it was given.
size_t sink(char*, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(static_cast<std::size_t>(size * n), '\0');
    return size * n;
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    // Must come before the server is made: new threads inherit the affinity mask, which is how the
    // server's threads land on the same CPU.
    if (sched_setaffinity(0, sizeof one, &one) != 0) std::fprintf(stderr, "could not pin to one CPU\n");
    Server server;
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/data";

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* h = curl_easy_init();
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // sink() appends, so without the clear a second request would leave 2048 bytes and fail the
    // size check.
    auto floor_once = [&] {
        body.clear();
        return curl_easy_perform(h) == CURLE_OK && body.size() == 1024;
    };

    quorvale::platform::http::ClientOptions options;
    options.system_proxies = false;
    options.timeout = std::chrono::seconds(10);
    auto client = quorvale::platform::http::Client::build(options);
    auto platform_once = [&] {
        auto r = client->send({.url = url});
        return r && r->read_body()->size() == 1024;
    };

    auto session = quorvale::session::Session::create({.system_proxies = false});
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().message().c_str());
        return 1;
    }
    auto session_once = [&] {
        auto r = session->get(url);
        return r && r->content->size() == 1024;
    };

    // The order matters: timing(0), timing(1) and timing(2) below read the floor, the platform
    // client and the session by these positions.
    const std::function<bool()> runs[] = {floor_once, platform_once, session_once};
    for (const auto& once : runs)
        for (int i = 0; i < 50; ++i) once();  // warm up: connection, caches
    std::vector<double> wall[3], cpu[3];
    // Blocks are the outer loop, so a slow spell of the machine tends to touch all three paths
    // rather than one.
    for (int b = 0; b < kBlocks; ++b) {
        for (int k = 0; k < 3; ++k) {
            Timing t = measure(runs[k]);
            wall[k].push_back(t.wall_us);
            cpu[k].push_back(t.cpu_us);
        }
    }
    curl_easy_cleanup(h);
    auto timing = [&](int k) { return Timing{median(wall[k]), median(cpu[k])}; };
    const Timing floor = timing(0);
    const Timing platform = timing(1);
    const Timing ours = timing(2);

    std::printf("%d x %d sequential keep-alive GETs of 1 KB from a loopback server (per request, medians)\n", kBlocks, kRequests);
    std::printf("%-22s %10s %10s %10s %10s\n", "", "wall us", "cpu us", "wall x", "cpu x");
    auto row = [&](const char* name, Timing t) {
        std::printf("%-22s %10.1f %10.1f %10.2f %10.2f\n", name, t.wall_us, t.cpu_us, t.wall_us / floor.wall_us,
                    t.cpu_us / floor.cpu_us);
    };
    row("plain libcurl (floor)", floor);
    row("platform http client", platform);
    row("Session.get", ours);
    // The request count is 3 * (3 * 2000 + 50) = 18150, warm-up included. If each path keeps a
    // single connection, the server reports 3.
    std::printf("connections opened for %d requests: %d\n", 3 * (kBlocks * kRequests + 50), server.connections());
    return 0;
}
