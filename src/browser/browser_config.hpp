#pragma once
// The launcher configuration a launch hands to the DevTools client.

#include <filesystem>
#include <optional>

#include "error.hpp"
#include "platform/cdp/launch_config.hpp"

namespace quorvale {
struct LaunchOptions;

namespace launch {

// Environment variable naming the browser executable; wins over browser_path when not empty.
inline constexpr const char* kBrowserPathEnv = "QUORVALE_BROWSER_PATH";

// Reads the options only; the executable is resolved here, so a missing browser fails before
// anything is spawned: BrowserLaunch "browser launch operation build browser config failed: {}".
Result<platform::cdp::LaunchConfig> build_browser_config(const LaunchOptions& options,
                                                         const std::optional<std::filesystem::path>& user_data_dir);

}  // namespace launch
}  // namespace quorvale
