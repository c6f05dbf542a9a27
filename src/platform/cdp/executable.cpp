/*
 * Turns a name, a path or nothing at all into the path of a program, using only the environment
 * and the file system. The first source that names something decides: if it leads nowhere, the
 * error is returned and the later sources are not tried. Every successful result has passed
 * is_executable_file.
 */
#include "platform/cdp/executable.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace quorvale::platform::cdp {
namespace {

namespace fs = std::filesystem;

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    // With the error_code overload a missing path answers false instead of throwing. Directories
    // fail here, since X_OK alone would accept one that can be searched.
    if (!fs::is_regular_file(path, ec)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> search_path(std::string_view name) {
    const char* env = std::getenv("PATH");
    std::string_view dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        // Without a further colon this takes the whole rest, so the last entry is still tried
        // before the loop ends. "/a::/b" tries /a, the current directory, then /b.
        std::string_view dir = dirs.substr(0, colon);
        // An empty entry means the current directory, as for execvp.
        fs::path candidate = dir.empty() ? fs::path(".") / name : fs::path(dir) / name;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::expected<fs::path, ExecutableError> resolve_given(const fs::path& given) {
    const std::string& text = given.native();
    if (text.empty()) return std::unexpected(ExecutableError{"browser executable path is empty"});
    if (text.find('/') == std::string::npos) {
        if (auto found = search_path(text)) return *found;
        return std::unexpected(ExecutableError{"browser executable " + text + " not found on PATH"});
    }
    if (!is_executable_file(given)) {
        return std::unexpected(ExecutableError{"browser executable " + text + " is not an executable file"});
    }
    return given;
}

}  // namespace

std::expected<fs::path, ExecutableError> find_executable(const std::optional<fs::path>& given,
                                                        const char* override_env) {
    if (override_env != nullptr) {
        const char* value = std::getenv(override_env);
        if (value != nullptr && *value != '\0') return resolve_given(fs::path(value));
    }
    if (given) return resolve_given(*given);
    // The order of names outweighs the order of PATH: chromium in the last directory is preferred
    // to google-chrome in the first.
    for (std::string_view name : {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome"}) {
        if (auto found = search_path(name)) return *found;
    }
    return std::unexpected(ExecutableError{
        "no browser executable found: none of chromium, chromium-browser, google-chrome-stable, "
        "google-chrome is on PATH"});
}

}  // namespace quorvale::platform::cdp
