#pragma once
// Launch options: everything a launch or an attach decides before a browser process starts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "error.hpp"
#include "page/browser_link.hpp"

namespace quorvale {

// What a download does when its file exists.
class DownloadFileExistsMode {
public:
    enum Value : std::uint8_t {
        Rename = 0,
        Overwrite = 1,
        Skip = 2,
    };

    constexpr DownloadFileExistsMode(Value value = Rename) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // "rename"/"r", "overwrite"/"o", "skip"/"s"; trimmed, ASCII case-insensitive.
    static Result<DownloadFileExistsMode> parse(std::string_view text);

private:
    Value value_;
};

using PortRange = std::pair<std::uint16_t, std::uint16_t>;  // half-open [start, end)

inline constexpr PortRange kDefaultAutoPortScope{9600, 59600};

// The setters keep debugger_address, ws_address, local_port, auto_port_enabled and
// auto_port_scope consistent; write those fields directly only with care.
//
// Two fields carry a suffix because a setter owns the plain name:
//   debugger_address  (the stored, normalised address; `address()` resolves the default)
//   auto_port_enabled (the switch; `auto_port(bool)` is its setter)
struct LaunchOptions {
    std::optional<std::filesystem::path> browser_path;
    std::optional<std::filesystem::path> download_path;
    std::optional<std::filesystem::path> user_data_path;
    std::optional<std::string> debugger_address;
    std::optional<std::string> ws_address;  // only from an address beginning "ws://" or "wss://"
    std::vector<std::string> arguments = default_arguments();
    std::vector<std::filesystem::path> extensions;
    std::optional<std::string> proxy;
    std::optional<std::string> user_agent;
    std::optional<std::filesystem::path> tmp_path;
    std::optional<std::filesystem::path> cache_path;
    boost::json::object prefs;  // dotted names, split when the profile is written
    std::vector<std::string> prefs_to_remove;
    std::vector<std::string> flags;
    std::optional<std::filesystem::path> source_ini_path;
    std::size_t retry_times = 3;
    std::uint64_t retry_interval_millis = 2000;
    std::uint64_t page_load_timeout_millis = 30000;
    std::uint64_t script_timeout_millis = 30000;
    std::uint64_t base_timeout_millis = 10000;
    std::optional<std::uint16_t> local_port;
    std::uint32_t width = 1280;
    std::uint32_t height = 900;
    std::optional<PortRange> auto_port_scope;  // set exactly when auto_port_enabled
    bool headless = false;
    bool no_sandbox = false;
    bool incognito = false;
    bool ignore_certificate_errors = false;
    bool disable_default_args = true;
    bool mute = false;
    bool no_js = false;
    bool no_imgs = false;
    bool auto_port_enabled = false;
    bool existing_only = false;
    bool system_user_path = false;
    bool new_env = false;
    bool clear_file_flags = false;
    DownloadFileExistsMode download_file_exists = DownloadFileExistsMode::Rename;
    LoadMode load_mode = LoadMode::Normal;

    static std::vector<std::string> default_arguments();

    // Appends unless an argument with the same bytes is already there.
    LaunchOptions& set_argument(std::string argument);
    // Removes every argument equal to `name` or beginning with `name` followed by "=".
    LaunchOptions& remove_argument(std::string_view name);
    LaunchOptions& set_user_agent(std::string user_agent);
    LaunchOptions& set_proxy(std::string proxy);
    // Normalised address, its WebSocket URL and local port; automatic port off.
    LaunchOptions& set_address(std::string_view address);
    // "127.0.0.1:{port}", no WebSocket URL; automatic port off. Port 0 is accepted.
    LaunchOptions& set_local_port(std::uint16_t port);
    // On: range (9600, 59600); clears the address fields, the profile path and system_user_path.
    LaunchOptions& auto_port(bool on);
    // On: the range (default (9600, 59600)) must satisfy 0 < start < end, else nothing changes.
    // Off: automatic port off and no range, whatever range was given.
    Result<void> auto_port_with_scope(bool on, std::optional<PortRange> scope = std::nullopt);
    LaunchOptions& use_system_user_path(bool on);
    // The profile directory; also system_user_path off and automatic port off.
    LaunchOptions& set_user_data_path(std::filesystem::path path);
    Result<void> set_load_mode(std::string_view text);
    Result<void> when_download_file_exists(std::string_view text);

    // The stored address, else "127.0.0.1:{local_port}", else "127.0.0.1:9222".
    std::string address() const;

    // Reads options from a launch-options INI file over the defaults (ini.cpp).
    static Result<LaunchOptions> from_ini(const std::optional<std::filesystem::path>& path = std::nullopt);
};

namespace launch {

struct NormalizedDebuggerAddress {
    std::string address;
    std::optional<std::string> ws_url;
    std::optional<std::uint16_t> local_port;

    bool operator==(const NormalizedDebuggerAddress&) const = default;
};

// Never fails: what is not a URL stays a text. A host of exactly "localhost" becomes 127.0.0.1.
NormalizedDebuggerAddress normalize_debugger_address(std::string_view text);

// The port after the first ":" up to the next "/" (decimal, one optional leading "+").
std::optional<std::uint16_t> debugger_address_port(std::string_view address);

// The port of "127.0.0.1:{port}[/...]" (first ":" at byte offset 9), else none.
std::optional<std::uint16_t> local_debugger_port(std::string_view address);

// BrowserOperation "auto_port scope must satisfy 0 < start < end, got ({}, {})" unless 0 < start < end.
Result<void> validate_auto_port_scope(std::uint16_t start, std::uint16_t end);

// A proxy text safe for error texts: credentials before "@" become "user:***@".
std::string redact_proxy(std::string_view proxy);

}  // namespace launch
}  // namespace quorvale
