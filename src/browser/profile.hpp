#pragma once
// The profile and download directories a launch prepares, and the two profile JSON files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "error.hpp"

namespace quorvale {
struct LaunchOptions;

namespace launch {

struct LaunchUserDataDir {
    std::filesystem::path path;
    bool temporary = false;  // made here; Browser::close removes it
};

// A fresh temporary profile when auto_port is on or no user_data_path is set; else user_data_path.
Result<LaunchUserDataDir> resolve_launch_user_data_dir(const LaunchOptions& options);

// A profile directory the caller named: made when missing. The browser, given a path it cannot
// use as its profile (a file, a directory it cannot make), runs on the default profile in the
// home directory instead.
Result<void> ensure_user_data_dir(const std::filesystem::path& dir);
// The same for the disk cache directory, which the browser, given one it cannot use, does
// without.
Result<void> ensure_cache_dir(const std::filesystem::path& dir);

// Deletes the directory with its content; a directory that cannot be examined is left alone.
Result<void> reset_browser_user_data_dir(const std::filesystem::path& dir);

// $HOME/.config/google-chrome; none when HOME is unset or not valid UTF-8.
std::optional<std::filesystem::path> system_user_data_dir();

// {parent or the temporary directory}/quorvale-downloads-{n}, created private (0700).
Result<std::filesystem::path> make_temp_download_dir(const std::optional<std::filesystem::path>& parent = std::nullopt);

// Creates the directory with its parents; an existing one is fine (BrowserOperation on failure).
Result<void> create_download_directory(const std::filesystem::path& dir);

// The profile named by the first "--profile-directory=" argument, else "Default".
std::string profile_directory_name(const std::vector<std::string>& arguments);

// Sets and removes dotted preference keys in {dir}/{profile}/Preferences.
Result<void> write_chrome_prefs(const std::filesystem::path& user_data_dir, const std::vector<std::string>& arguments,
                                const boost::json::object& prefs, const std::vector<std::string>& prefs_to_remove);

// Merges `flags` into browser.enabled_labs_experiments of {dir}/Local State.
Result<void> write_chrome_flags(const std::filesystem::path& user_data_dir, const std::vector<std::string>& flags,
                                bool clear_file_flags);

namespace detail {

// Creates {parent}/{prefix}{number} with one exclusive mkdir, mode 0700, making missing parents;
// when the name exists, a later number is taken. On failure: the directory tried and the error.
std::expected<std::filesystem::path, std::pair<std::filesystem::path, std::error_code>> make_private_numbered_dir(
    const std::filesystem::path& parent, std::string_view prefix, std::uint64_t number);

}  // namespace detail
}  // namespace launch
}  // namespace quorvale
