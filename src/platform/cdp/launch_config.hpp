#pragma once
// What the launcher needs to start one browser process. Filled by the system before any
// spawn; the launcher turns it into a command line and an environment.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvale::platform::cdp {

// One command-line switch: "--" name, then "=" value when there is one.
struct Switch {
    std::string name;
    std::optional<std::string> value;

    std::string text() const { return value ? "--" + name + "=" + *value : "--" + name; }
    bool operator==(const Switch&) const = default;
};

struct LaunchConfig {
    // Resolved executable (find_executable has already run).
    std::filesystem::path executable;
    // --user-data-dir; unset leaves the browser's own default.
    std::optional<std::filesystem::path> user_data_dir;
    // --remote-debugging-port; unset means 0 (the browser picks a free port and announces it).
    std::optional<std::uint16_t> port;
    // For a port chosen as free: another to start the browser on once more when that one was
    // taken before the browser could bind it (none gives up). Unset: the port was asked for.
    std::function<std::optional<std::uint16_t>()> another_port;
    std::uint32_t window_width = 1280;
    std::uint32_t window_height = 900;
    bool headless = false;  // new headless mode (--headless=new)
    bool sandbox = true;    // false adds --no-sandbox
    bool incognito = false;
    // Applied per page at session set-up (Security.setIgnoreCertificateErrors), not as a switch.
    bool ignore_certificate_errors = false;
    // Applied per page at session set-up (Network.setCacheDisabled), not as a switch.
    bool disable_cache = true;
    // Page scripts off in every renderer (a blink setting: the browser ignores
    // --disable-javascript). Scripts the client evaluates still run.
    bool scripts_disabled = false;
    // The launcher's own default switches, which quieten the browser's background work (see
    // command_line). What headless starts and screenshots need is passed either way.
    bool default_switches = true;
    // Unpacked extension directories, already as text; joined into one --load-extension.
    std::vector<std::string> extensions;
    // The caller's switches, in order, after the launcher's own ones. Repeated names pass through.
    std::vector<Switch> switches;
    // Extra environment for the child (name, value), on top of the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    // How long the browser may take to announce its DevTools endpoint.
    std::chrono::milliseconds announce_timeout{20000};
    // Per-command limit of the client.
    std::chrono::milliseconds request_timeout{30000};
    // Directories removed (with everything in them) once the process has exited and been
    // reaped, however it ended: a crash, a kill, a failed start or the handle's release.
    std::vector<std::filesystem::path> remove_after_exit;
};

}  // namespace quorvale::platform::cdp
