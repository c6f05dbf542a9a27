#pragma once
// Finding a Chromium-family executable before anything is spawned.

#include <filesystem>
#include <optional>
#include <string>
#include <expected>

namespace quorvale::platform::cdp {

struct ExecutableError {
    std::string message;
};

// The environment variable `override_env` when given, set and not empty (it wins over the given
// path); else the given path when set; else the first of chromium, chromium-browser,
// google-chrome-stable, google-chrome found on PATH. A path without "/" is looked up on PATH.
// The result is an executable regular file.
std::expected<std::filesystem::path, ExecutableError> find_executable(
    const std::optional<std::filesystem::path>& given, const char* override_env = nullptr);

}  // namespace quorvale::platform::cdp
