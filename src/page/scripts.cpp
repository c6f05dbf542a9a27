/*
 * Turns callers' scripts and navigation targets into the exact text sent to the browser, and works
 * out history positions. The functions keep no state between calls. A target passes through
 * normalize_navigation_target, which makes a file URL of a local path and refuses overlong
 * addresses; the navigation_script pair quotes an address into a script that assigns it to
 * window.location. Apart from file URLs and paths, the outcome depends on the arguments alone.
 */
#include "page/scripts.hpp"

#include <filesystem>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "element/script.hpp"
#include "platform/json/sorted.hpp"
#include "platform/url/url.hpp"
#include "settings.hpp"

namespace quorvale::page {

namespace json = boost::json;
namespace url = platform::url;

// The script is spliced in as source, not quoted, while the arguments travel as a JSON literal. As
// an expression it becomes an arrow function's body and its value is returned: "args[0] + 1" with
// [2] gives 3. Otherwise it is a function body that needs its own return, with globalThis as this.
Result<std::string> build_page_js_expression(std::string_view script, const json::array& args, bool expression) {
    std::string out;
    out.reserve(96 + script.size());
    out += "(() => { const __args = ";
    platform::json::write_sorted(json::value(args), out);
    if (expression) {
        out += "; return ((...args) => (";
        out += script;
        // a newline ends a trailing line comment of the script
        out += "\n))(...__args); })()";
    } else {
        out += "; return (function(...args) { ";
        out += script;
        out += "\n }).apply(globalThis, __args); })()";
    }
    return out;
}

namespace {

bool js_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view skip_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && js_space(s[i])) ++i;
    return s.substr(i);
}

Result<std::string> file_url_of(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    // canonical fails for a path that does not exist; the path is then used as given.
    const auto& chosen = ec ? path : canonical;
    auto u = url::file_url_from_path(chosen.native());
    if (!u) return fail(QuorvaleError::PageOperation(settings::build_file_url_failed_message(chosen)));
    return u->href();
}

}  // namespace

// Judges by the text alone, without parsing it. For a leading bracket it finds the partner and
// asks whether "=>" follows: "(a, (b)) => a" passes, while "(1 + 2) * 3" does not.
bool looks_like_function(std::string_view text) {
    auto s = skip_space(text);
    auto after_async = s;
    if (after_async.starts_with("async ")) after_async = skip_space(after_async.substr(6));
    if (after_async.starts_with("function ")) return true;
    if (!s.starts_with("(")) return false;
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '(') {
            ++depth;
        } else if (s[i] == ')') {
            if (--depth == 0) return skip_space(s.substr(i + 1)).starts_with("=>");
        }
    }
    return false;
}

bool is_web_target(std::string_view target) { return target.starts_with("http://") || target.starts_with("https://"); }

namespace {

Result<std::string> normalized_target(std::string_view target) {
    if (target.size() >= 7 && target.starts_with("file://")) {
        auto parsed = url::parse_with_error(target);
        if (!parsed) {
            return fail(QuorvaleError::PageOperation(
                settings::invalid_file_url_message(target, std::string_view(parsed.error().text))));
        }
        const bool host_ok = parsed->host_kind() == url::HostKind::None ||
                             parsed->host_kind() == url::HostKind::Empty || parsed->hostname() == "localhost";
        // Stays empty for a foreign host, an opaque path or no path segments, so all of these end
        // in the same error below.
        std::optional<std::string> path;
        if (host_ok && !parsed->has_opaque_path() && !parsed->path_segments().empty())
            path = url::path_from_file_url(*parsed);
        if (!path || path->empty()) return fail(QuorvaleError::PageOperation(settings::invalid_file_url_message(target)));
        auto url = file_url_of(std::filesystem::path(*path));
        // The path is made canonical; the query and the fragment are kept as they were.
        if (url) {
            if (parsed->query()) *url += "?" + *parsed->query();
            if (parsed->fragment()) *url += "#" + *parsed->fragment();
        }
        return url;
    }
    // A NUL would cut the name short in the file system call, which would then test a different
    // path.
    if (target.empty() || target.find('\0') != std::string_view::npos) return std::string(target);
    std::error_code ec;
    const std::filesystem::path path{std::string(target)};
    auto st = std::filesystem::status(path, ec);
    // An existing file or directory wins over any other reading of the target; what does not exist
    // goes back unchanged.
    if (ec || !std::filesystem::exists(st)) return std::string(target);
    // A relative name counts from the working directory.
    auto absolute = std::filesystem::absolute(path, ec);
    return file_url_of(ec ? path : absolute);
}

// The browser refuses to open an address longer than this, as it writes it: at once, each time.
constexpr std::size_t kLongestAddress = 2 * 1024 * 1024;

}  // namespace

Result<std::string> normalize_navigation_target(std::string_view target) {
    auto normalized = normalized_target(target);
    // An escaped byte takes three characters (%XX), so up to 699050 bytes grow to at most 2097150,
    // within the limit of 2097152, and need no parsing.
    if (!normalized || normalized->size() <= kLongestAddress / 3) return normalized;
    // Written out, what is not ASCII (or not allowed where it stands) grows to escapes.
    const auto parsed = url::parse(*normalized);
    // A target that does not parse counts as length 0 and is passed on unchanged.
    const std::size_t length = parsed ? parsed->href().size() : 0;
    if (length <= kLongestAddress) return normalized;
    return fail(QuorvaleError::PageOperation(settings::address_too_long_message(length, kLongestAddress))
                    .with_code(QuorvaleError::Code::InvalidInput));
}

std::optional<std::size_t> history_target_index(std::int64_t current, bool forward, std::uint64_t steps,
                                                std::size_t count) {
    if (current < 0) return std::nullopt;
    const auto cur = static_cast<std::uint64_t>(current);
    if (!forward) {
        if (steps > cur) return std::nullopt;
        return static_cast<std::size_t>(cur - steps);
    }
    // Testing steps against count first keeps count - steps from wrapping, and cur + steps is
    // formed only once it is known to fit. With current 2 of 5 entries, 2 steps give index 4 and 3
    // steps give none.
    if (steps >= count || cur >= count - steps) return std::nullopt;
    return static_cast<std::size_t>(cur + steps);
}

Result<std::string> navigation_script(std::string_view target) {
    auto quoted = element::json_string(target);
    if (!quoted) return fail(std::move(quoted.error()));
    return "(() => { window.location.href = " + *quoted + "; return true; })()";
}

// Gives false without navigating when the script runs after until_ms, measured by the page's own
// clock in epoch milliseconds, so a script delivered late does not move the page.
Result<std::string> navigation_script_until(std::string_view target, std::int64_t until_ms) {
    auto quoted = element::json_string(target);
    if (!quoted) return fail(std::move(quoted.error()));
    // A page may have replaced Date.now with something that throws: that page navigates.
    return "(() => { try { if (Date.now() > " + std::to_string(until_ms) +
           ") return false; } catch (e) {} window.location.href = " + *quoted + "; return true; })()";
}

}  // namespace quorvale::page
