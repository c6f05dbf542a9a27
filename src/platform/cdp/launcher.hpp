#pragma once
// Starting a browser process and ending it.

#include "platform/cdp/error.hpp"
#include "platform/cdp/launch_config.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvale::platform::cdp {

using runtime::Task;

// A started browser. Destroying it ends the process (SIGTERM, a short grace, SIGKILL) and
// reaps it; on a runtime worker thread that work goes to a thread of its own, which an exit of
// this process waits for. A watchdog ends the browser should this process die without doing so.
// Once the process is reaped, what it left in the temporary directory (its singleton socket's
// directory) and the configuration's remove_after_exit directories are removed.
class Process {
public:
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    std::uint32_t pid() const;
    // Not yet exited (does not reap).
    bool running() const;
    // Waits until the process has exited and is reaped (true), or the deadline passes (false).
    // Woken by the process's own exit notification (a pidfd; without one, a thread blocked in
    // waitid), never by polling.
    Task<bool> wait_exit(runtime::Deadline deadline);
    // Ends and reaps the process now, blocking for at most a few seconds.
    void terminate();
    // Once reaped: lets go of what only the running process needed (the thread that drains its
    // output, its exit descriptor) rather than keep them until this object goes.
    void let_go();

    struct Impl;
    explicit Process(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Ends a process that is still held when it goes out of scope, on the thread it goes on: a
// launch given up half-way (cancelled, interrupted) leaves no browser behind once it returns,
// where the process's own destructor would hand the ending to another thread.
struct EndIfHeld {
    std::unique_ptr<Process>& process;
    ~EndIfHeld() {
        if (process) process->terminate();
    }
};

// Removes directories should this process die while it is held (a browser we attached to has
// no watchdog of its own): a helper process waits for its end of a pipe to close. Dropping it
// ends the helper and leaves the directories as they are.
class RemoveIfWeDie {
public:
    // None when no helper could be started.
    static std::unique_ptr<RemoveIfWeDie> start(const std::vector<std::filesystem::path>& dirs);
    ~RemoveIfWeDie();
    RemoveIfWeDie(const RemoveIfWeDie&) = delete;
    RemoveIfWeDie& operator=(const RemoveIfWeDie&) = delete;

private:
    RemoveIfWeDie(int pid, int fd) : pid_(pid), fd_(fd) {}
    int pid_;
    int fd_;
};

struct Launched {
    std::unique_ptr<Process> process;
    std::string ws_url;  // from "DevTools listening on ws://..." or DevToolsActivePort
};

// Why a browser cannot be started on the profile directory: a running one holds it (that one
// would get the new one's command line); none when it is free.
std::optional<std::string> profile_in_use(const std::filesystem::path& dir);

// The full command line (argv[0] is the executable).
std::vector<std::string> command_line(const LaunchConfig& config);

// Spawns the browser with stdin from /dev/null and waits for its DevTools announcement on
// stderr (config.announce_timeout; fallback: DevToolsActivePort in the profile). Both pipes
// are drained for the process's life. Exit or time-out first is a Launch failure and the
// process is ended.
Task<Result<Launched>> launch_process(LaunchConfig config);

}  // namespace quorvale::platform::cdp
