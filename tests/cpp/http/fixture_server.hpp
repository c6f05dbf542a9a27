/*
 * Runs a child process over two pipes, one governing its lifetime and one carrying its startup
 * report. The constructor blocks until the child prints one JSON line with its ports, then keeps
 * the process id and the writing end of its stdin. The URL helpers join those ports to loopback
 * addresses, and the destructor ends and reaps the child.
 */
#pragma once
// Starts tests/python/fixture_server.py in its own process for a C++ test and stops it at the end.
// The server lives as long as the pipe to its stdin stays open.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

extern char** environ;

namespace quorvale::testing {

class FixtureServer {
public:
    // certs: directory for generated TLS material (empty: no TLS listeners).
    explicit FixtureServer(const std::filesystem::path& certs = {}) {
        ::signal(SIGPIPE, SIG_IGN);  // the client runs with CURLOPT_NOSIGNAL
        int in[2], out[2];
        // Close-on-exec keeps the child from inheriting in[1]; holding that end itself, it would
        // never see its stdin close. The copies made on descriptors 0 and 1 stay open across exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string script = std::string(QUORVALE_SOURCE_DIR) + "/tests/python/fixture_server.py";
        std::string certs_text = certs.string();
        // argv only points into these strings, so they must outlive the spawn call.
        std::vector<char*> argv = {const_cast<char*>("python3"), script.data()};
        std::string flag = "--certs";
        if (!certs.empty()) {
            argv.push_back(flag.data());
            argv.push_back(certs_text.data());
        }
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start the fixture server");
        }
        // The parent's copy of out[1] is closed by now, so a child that dies early ends the read
        // instead of blocking it; an empty line then fails to parse.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (ec || !v.is_object()) throw std::runtime_error("fixture server said: " + line);
        auto& o = v.as_object();
        // The http port is required, and at throws without it; the others stay 0 when not
        // reported.
        port = static_cast<int>(o.at("http").as_int64());
        if (auto* p = o.if_contains("other")) other_port = static_cast<int>(p->as_int64());
        if (auto* p = o.if_contains("https")) https_port = static_cast<int>(p->as_int64());
        if (auto* p = o.if_contains("mtls")) mtls_port = static_cast<int>(p->as_int64());
    }
    // The pipe must be closed before waitpid, or the wait would be for a server that still has its
    // reason to run.
    ~FixtureServer() {
        ::close(stdin_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // Uses a second loopback address, so the host differs from that of url().
    std::string other_url(const std::string& path = "/") const {
        return "http://127.0.0.2:" + std::to_string(other_port) + path;
    }
    std::string https_url(const std::string& path = "/") const {
        return "https://127.0.0.1:" + std::to_string(https_port) + path;
    }
    std::string mtls_url(const std::string& path = "/") const {
        return "https://127.0.0.1:" + std::to_string(mtls_port) + path;
    }

    int port = 0;
    int other_port = 0;
    int https_port = 0;
    int mtls_port = 0;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

}  // namespace quorvale::testing
