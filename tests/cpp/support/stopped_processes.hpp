#pragma once
// Stops the page renderers, or the browser process itself, of the browser whose directories
// lie under a path until it goes (SIGSTOP: they answer nothing), then lets them run again.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"

namespace quorvale::test {

class StoppedProcesses {
public:
    enum class Which { Renderers, Browser };

    explicit StoppedProcesses(const std::filesystem::path& browser_dir, Which which = Which::Renderers) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (line.find(browser_dir.string()) == std::string::npos) continue;
            // the browser is the one chromium process without a --type; the launcher's watchdog
            // shell mentions the directory too
            const bool wanted = which == Which::Browser
                                    ? line.find("--type=") == std::string::npos && line.substr(0, line.find('\0')).find("chrom") != std::string::npos
                                    : line.find("--type=renderer") != std::string::npos &&
                                          line.find("--top-chrome-webui") == std::string::npos;
            if (!wanted) continue;
            const pid_t pid = std::stoi(name);
            if (::kill(pid, SIGSTOP) == 0) pids_.push_back(pid);
        }
    }
    ~StoppedProcesses() {
        for (const pid_t pid : pids_) ::kill(pid, SIGCONT);
    }
    StoppedProcesses(const StoppedProcesses&) = delete;
    StoppedProcesses& operator=(const StoppedProcesses&) = delete;
    bool any() const { return !pids_.empty(); }

private:
    std::vector<pid_t> pids_;
};

struct TimedOutcome {
    Result<void> done;
    std::chrono::steady_clock::duration took{};
};

// Runs every case's `act` at once, each on a thread of its own, and times each: calls that
// waited one after the other would show as a multiple of one time-out.
template <class Case, std::size_t N>
std::vector<TimedOutcome> run_at_once(const Case (&cases)[N]) {
    std::vector<TimedOutcome> outcomes(N);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < N; ++i)
        threads.emplace_back([&, i] {
            const auto start = std::chrono::steady_clock::now();
            outcomes[i].done = cases[i].act();
            outcomes[i].took = std::chrono::steady_clock::now() - start;
        });
    for (auto& t : threads) t.join();
    return outcomes;
}

}  // namespace quorvale::test
