/*
 * Prepares what a browser launch needs on disk: a user data or download directory, and two JSON
 * documents inside the user data directory. Temporary directories go through one routine that
 * makes a numbered name with a single mkdir, so the caller gets a directory that did not exist
 * before. Both JSON writers work alike: read the present document, change it in memory, write the
 * whole of it back, so settings they do not touch survive. Failures come back as error results
 * that carry the path and the system's message.
 */
#include "browser/profile.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "browser/file_io.hpp"
#include "platform/fs/files.hpp"
#include "browser/launch_options.hpp"
#include "platform/json/sorted.hpp"
#include "platform/text/unicode.hpp"
#include "settings.hpp"

namespace quorvale::launch {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Reads errno, so it has to run straight after the failing call, before another one can overwrite
// the value.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Like the platform's temporary directory: $TMPDIR when set and not empty, else /tmp.
fs::path platform_temp_dir() {
    const char* env = std::getenv("TMPDIR");
    if (env != nullptr && *env != '\0') return fs::path(env);
    return fs::path("/tmp");
}

// What differs between the two sorts of temporary directory: `name` goes into the message of a
// failed creation, and `prefix` starts the directory's own name, with the number following it.
struct DirKind {
    settings::TextPair name;
    std::string_view suffix_label;  // operation label of the clock failure
    std::string_view prefix;
};

constexpr DirKind kUserDataKind{settings::directory_kind::user_data, "create user data temp suffix", "quorvale-browser-"};
constexpr DirKind kDownloadKind{settings::directory_kind::download, "create download temp suffix", "quorvale-downloads-"};

// The cast to unsigned is meaningful only for a clock at or past its epoch; make_temp_dir checks
// that before its first use.
std::uint64_t nanos_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Result<fs::path> make_temp_dir(const fs::path& parent, const DirKind& kind) {
    // A clock before the epoch gives a negative count, which nanos_now would turn into a huge
    // number: -5 ns would become 18446744073709551611. Such a clock is reported as a launch error
    // instead.
    if (std::chrono::system_clock::now().time_since_epoch().count() < 0) {
        return fail(QuorvaleError::BrowserLaunch(settings::browser_launch_operation_failed_message(
            kind.suffix_label, "second time provided was later than self")));
    }
    auto made = detail::make_private_numbered_dir(parent, kind.prefix, nanos_now());
    if (!made) {
        return fail(QuorvaleError::BrowserLaunch(
            settings::browser_temp_dir_create_failed_message(kind.name, made.error().first, made.error().second.message())));
    }
    return std::move(*made);
}

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// A JSON document of a profile file; anything unparsable counts as {}.
json::value parse_profile_json(const std::string& text) {
    json::parse_options options;
    // The library's default limit is 32 levels. Nesting beyond 512 is a parse error too, and so
    // ends as {}.
    options.max_depth = 512;
    std::error_code ec;
    json::value value = json::parse(text, ec, {}, options);
    if (ec) return json::object();
    return value;
}

// Gives at least one part, so callers may use back() unchecked: "a.b" gives "a" and "b", "a."
// gives "a" and "", and an empty key gives one empty part. The parts are views into the key's text
// and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view key) {
    std::vector<std::string_view> parts;
    while (true) {
        auto dot = key.find('.');
        parts.push_back(key.substr(0, dot));
        if (dot == std::string_view::npos) break;
        key.remove_prefix(dot + 1);
    }
    return parts;
}

// Whatever is not an object, the null of a key just made by operator[] included, is replaced by {}
// and its old value is lost.
json::object& ensure_object(json::value& value) {
    if (!value.is_object()) value = json::object();
    return value.as_object();
}

// Walks down to the last part's parent, making missing levels and replacing those that are not
// objects: setting "a.b" to 1 in {"a":5} gives {"a":{"b":1}}.
void set_dotted(json::value& root, std::string_view key, const json::value& value) {
    auto parts = split_dots(key);
    json::value* current = &root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        json::value& child = ensure_object(*current)[parts[i]];
        if (!child.is_object()) child = json::object();
        current = &child;
    }
    ensure_object(*current)[parts.back()] = value;
}

// Unlike set_dotted, this creates nothing: a missing or non-object level ends it with the document
// unchanged. Parents left empty stay, so removing "a.b" from {"a":{"b":1}} leaves {"a":{}}.
void remove_dotted(json::value& root, std::string_view key) {
    if (!root.is_object()) return;
    auto parts = split_dots(key);
    json::object* current = &root.as_object();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = current->find(parts[i]);
        if (it == current->end() || !it->value().is_object()) return;
        current = &it->value().as_object();
    }
    current->erase(parts.back());
}

namespace action = settings::profile_action;

QuorvaleError config_path_error(settings::TextPair what, const fs::path& path, std::string_view error) {
    return QuorvaleError::BrowserLaunch(settings::browser_config_path_failed_message(what, path, error));
}

// Reads a profile JSON file: missing or unparsable gives {}; unreadable or not UTF-8 fails.
Result<json::value> read_profile_json(const fs::path& file, settings::TextPair what) {
    std::error_code ec;
    (void)fs::status(file, ec);
    // A status that fails for another reason than a missing file gives {} as well; only the steps
    // after this one can make the read fail.
    if (ec) return json::value(json::object());
    auto text = detail::read_file(file);
    if (!text) return fail(config_path_error(what, file, text.error().message()));
    // The lossy conversion replaces invalid sequences, so text that comes out changed was not
    // valid UTF-8.
    if (platform::text::utf8_lossy(*text) != *text) return fail(config_path_error(what, file, kInvalidUtf8));
    return parse_profile_json(*text);
}

}  // namespace

namespace detail {

// On failure the pair holds the path concerned and the cause. The number is only a starting point:
// the directory returned may bear a later one.
std::expected<fs::path, std::pair<fs::path, std::error_code>> make_private_numbered_dir(const fs::path& parent,
                                                                                       std::string_view prefix,
                                                                                       std::uint64_t number) {
    auto name = [&](std::uint64_t n) { return parent / (std::string(prefix) + std::to_string(n)); };
    fs::path dir = name(number);
    std::error_code ec;
    // Missing parents get the default permissions; only the numbered directory itself is made with
    // mode 0700.
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(std::pair{dir, ec});
    // One exclusive mkdir: a name that exists already (planted by another user, or made in the
    // same nanosecond) is never taken over; a later number is tried instead.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (::mkdir(dir.c_str(), 0700) == 0) return dir;
        if (errno != EEXIST) return std::unexpected(std::pair{dir, last_error()});
        std::uint64_t now = nanos_now();
        // The number must grow on each try, even when the clock stands still or steps back: after
        // 100 is taken, a clock at 250 gives 250, and one at 90 gives 101.
        number = now > number ? now : number + 1;
        dir = name(number);
    }
    return std::unexpected(std::pair{dir, std::make_error_code(std::errc::file_exists)});
}

}  // namespace detail

// Automatic port choice takes precedence over a given path, so such a launch gets a directory of
// its own. The flag in the result is true for a directory made here and false for the caller's
// path, which is passed on without being created or checked.
Result<LaunchUserDataDir> resolve_launch_user_data_dir(const LaunchOptions& options) {
    if (options.auto_port_enabled || !options.user_data_path) {
        fs::path parent = options.tmp_path ? *options.tmp_path : platform_temp_dir();
        auto dir = make_temp_dir(parent, kUserDataKind);
        if (!dir) return fail(std::move(dir.error()));
        return LaunchUserDataDir{std::move(*dir), true};
    }
    return LaunchUserDataDir{*options.user_data_path, false};
}

namespace {

Result<void> ensure_directory(const fs::path& dir, settings::TextPair what) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The second test of `ec` keeps an error from is_directory itself from being overwritten with
    // not_a_directory.
    if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (!ec) return {};
    return fail(config_path_error(what, dir, ec.message()));
}

}  // namespace

Result<void> ensure_user_data_dir(const fs::path& dir) { return ensure_directory(dir, action::create_user_data_directory); }

Result<void> ensure_cache_dir(const fs::path& dir) { return ensure_directory(dir, action::create_cache_directory); }

Result<void> reset_browser_user_data_dir(const fs::path& dir) {
    std::error_code ec;
    (void)fs::status(dir, ec);
    // Nothing found at the path counts as already reset, so a first launch succeeds here.
    if (ec) return {};
    // Looks at the entry itself, where the status call above follows links. Without this a link to
    // a directory would be taken for the directory.
    auto link = fs::symlink_status(dir, ec);
    if (!ec) {
        if (fs::is_symlink(link)) {
            // Only the link goes; what it points to is not ours to delete.
            fs::remove(dir, ec);
        } else if (fs::is_directory(link)) {
            fs::remove_all(dir, ec);
        } else {
            // A plain file at this path is left alone and reported.
            ec = std::make_error_code(std::errc::not_a_directory);
        }
    }
    if (!ec) return {};
    return fail(QuorvaleError::BrowserLaunch(
        settings::localized_fill(settings::template_text::user_data_dir_reset_failed, {dir, ec.message()})));
}

// Only builds the path, without looking whether it exists; no HOME, or one that is not valid
// UTF-8, gives nullopt.
std::optional<fs::path> system_user_data_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    std::string_view text = home;
    if (platform::text::utf8_lossy(text) != text) return std::nullopt;
    return fs::path(text) / ".config" / "google-chrome";
}

Result<fs::path> make_temp_download_dir(const std::optional<fs::path>& parent) {
    return make_temp_dir(parent ? *parent : platform_temp_dir(), kDownloadKind);
}

Result<void> create_download_directory(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) return {};
    return fail(QuorvaleError::BrowserOperation(
        settings::localized_fill(settings::template_text::download_directory_create_failed, {dir, ec.message()})));
}

// The first matching argument decides, even a blank one: "--profile-directory=Profile 1" gives
// "Profile 1", while a blank value gives "Default" without looking at later arguments.
std::string profile_directory_name(const std::vector<std::string>& arguments) {
    constexpr std::string_view prefix = "--profile-directory=";
    for (const auto& argument : arguments) {
        std::string_view a = argument;
        if (!a.starts_with(prefix)) continue;
        a.remove_prefix(prefix.size());
        if (platform::text::is_blank(a)) return "Default";
        return std::string(a);
    }
    return "Default";
}

Result<void> write_chrome_prefs(const fs::path& user_data_dir, const std::vector<std::string>& arguments,
                                const json::object& prefs, const std::vector<std::string>& prefs_to_remove) {
    fs::path profile_dir = user_data_dir / profile_directory_name(arguments);
    std::error_code ec;
    fs::create_directories(profile_dir, ec);
    if (ec) return fail(config_path_error(action::create_chrome_profile_directory, profile_dir, ec.message()));

    fs::path file = profile_dir / "Preferences";
    auto document = read_profile_json(file, action::read_chrome_preferences);
    if (!document) return fail(std::move(document.error()));
    // Entries apply in the order of `prefs`, so a later one may replace what an earlier one set:
    // "a" as 1, then "a.b" as 2, ends as {"a":{"b":2}}. Removals come after, so a key both set and
    // removed ends up absent.
    for (const auto& entry : prefs) set_dotted(*document, entry.key(), entry.value());
    for (const auto& key : prefs_to_remove) remove_dotted(*document, key);

    if (auto error = platform::fs::write_file_atomically(file, platform::json::write_sorted(*document))) {
        return fail(config_path_error(action::write_chrome_preferences, file, error.message()));
    }
    return {};
}

Result<void> write_chrome_flags(const fs::path& user_data_dir, const std::vector<std::string>& flags,
                                bool clear_file_flags) {
    fs::path file = user_data_dir / "Local State";
    auto document = read_profile_json(file, action::read_chrome_local_state);
    if (!document) return fail(std::move(document.error()));
    json::object& root = ensure_object(*document);
    // Both references point into `document`, so changes through them are what gets written below.
    // Adding another key to `root` while `browser` is in use could move its values and leave the
    // reference dangling.
    json::object& browser = ensure_object(root["browser"]);

    std::vector<std::string> list;
    if (!clear_file_flags) {
        if (auto it = browser.find("enabled_labs_experiments"); it != browser.end() && it->value().is_array()) {
            for (const auto& item : it->value().get_array()) {
                // Entries that are not strings are dropped from the rewritten list.
                if (item.is_string()) list.emplace_back(item.get_string());
            }
        }
    }
    for (const auto& flag : flags) {
        // Whole strings are compared, and the order is kept: a stored ["x"] with flags "x" and "y"
        // gives ["x","y"]. With clear_file_flags the stored list is ignored and the result is just
        // the given flags without repeats, an empty array if there are none.
        if (std::find(list.begin(), list.end(), flag) == list.end()) list.push_back(flag);
    }
    json::array experiments;
    for (auto& flag : list) experiments.emplace_back(json::string(flag));
    browser["enabled_labs_experiments"] = std::move(experiments);

    if (auto error = platform::fs::write_file_atomically(file, platform::json::write_sorted(*document))) {
        return fail(config_path_error(action::write_chrome_local_state, file, error.message()));
    }
    return {};
}

}  // namespace quorvale::launch
