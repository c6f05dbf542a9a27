#pragma once
// Helpers for the tests that drive a real headless Chromium: launch options, a private temp
// directory, process checks and the fixture HTTP server in its own process.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "browser/launch_options.hpp"
#include "support/temp_dir.hpp"
#include "support/test_options.hpp"

namespace quorvale::test {

namespace fs = std::filesystem;

inline bool process_alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    // A zombie is gone for our purposes.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Polls until the process is gone or the limit passes; true when gone.
inline bool wait_gone(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!process_alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !process_alive(pid);
}

// A directory on another file system than `than` (a move there is a copy), when there is one.
class OtherFileSystemDir {
public:
    explicit OtherFileSystemDir(const fs::path& than) {
        struct stat a {}, b {};
        std::string tmpl = "/dev/shm/qv-test-XXXXXX";
        if (::stat(than.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return;
        if (char* made = ::mkdtemp(tmpl.data())) path_ = made;
    }
    ~OtherFileSystemDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::optional<fs::path> only_entry_with_prefix(const fs::path& dir, const std::string& prefix) {
    std::optional<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(prefix)) {
            if (found) return std::nullopt;
            found = e.path();
        }
    }
    return found;
}

inline int count_entries_with_prefix(const fs::path& dir, const std::string& prefix) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(prefix);
    return n;
}

// The fixture server of the Python tests, as a child process; its HTTP port.
class FixtureServer {
public:
    FixtureServer() {
        int out[2], in[2];
        if (::pipe(out) != 0 || ::pipe(in) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::string script = std::string(QUORVALE_SOURCE_DIR) + "/tests/python/fixture_server.py";
            ::execlp("python3", "python3", script.c_str(), "--no-other", nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        FILE* f = ::fdopen(out[0], "r");
        char line[4096];
        if (f && std::fgets(line, sizeof line, f)) {
            std::string s(line);
            auto at = s.find("\"http\":");
            if (at != std::string::npos) port_ = std::stoi(s.substr(at + 7));
        }
        if (f) std::fclose(f);
    }
    ~FixtureServer() {
        if (stdin_ >= 0) ::close(stdin_);  // the server stops when its stdin closes
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace quorvale::test
