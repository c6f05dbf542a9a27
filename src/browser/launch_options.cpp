/*
 * Turns caller input into consistent launch settings: mode words are parsed, browser arguments
 * edited, and debugger addresses normalised into an address, an optional WebSocket URL and an
 * optional loopback port. The chaining setters write straight into the options object, while the
 * setters that can reject input return a Result and leave the object unchanged on failure. Fixed
 * address, automatic port and profile directory share state, so choosing one may clear another and
 * the last call wins. The free functions in the launch namespace hold the text rules and touch no
 * options.
 */
#include "browser/launch_options.hpp"

#include <algorithm>

#include "browser/int_reader.hpp"
#include "browser/profile.hpp"
#include "platform/text/unicode.hpp"
#include "platform/url/url.hpp"
#include "settings.hpp"

namespace quorvale {

namespace {

namespace text = platform::text;

// Input is trimmed and lowercased but the table is compared as written, so table words must be
// lowercase. " Eager " becomes "eager" and matches; an unknown or empty word gives nullopt, which
// the callers turn into an error.
template <class Mode, std::size_t N>
std::optional<Mode> lookup_word(std::string_view input, const std::pair<std::string_view, typename Mode::Value> (&words)[N]) {
    std::string word = text::ascii_lower(text::trim(input));
    for (const auto& [name, value] : words) {
        if (word == name) return Mode(value);
    }
    return std::nullopt;
}

// Path components with repeated and trailing separators (and inner ".") ignored.
std::vector<std::string> path_components(const std::filesystem::path& path) {
    // Lets two spellings of one directory compare equal: "/a/./b/" and "/a/b" both give "/", "a",
    // "b". This works on the text alone, so ".." and symbolic links are not resolved.
    std::vector<std::string> parts;
    for (const auto& part : path) {
        const std::string& s = part.native();
        if (s.empty()) continue;
        // A leading "." is kept, so "./a" and "a" stay different.
        if (s == "." && !parts.empty()) continue;
        parts.push_back(s);
    }
    return parts;
}

}  // namespace

// "n" belongs to normal, so "none" has to be written in full. The error message receives the input
// as given, not the lowercased word.
Result<LoadMode> LoadMode::parse(std::string_view input) {
    static constexpr std::pair<std::string_view, Value> words[] = {
        {"normal", Normal}, {"n", Normal}, {"eager", Eager}, {"e", Eager}, {"none", None},
    };
    if (auto mode = lookup_word<LoadMode>(input, words)) return *mode;
    return fail(QuorvaleError::BrowserOperation(settings::invalid_load_mode_message(input)));
}

Result<DownloadFileExistsMode> DownloadFileExistsMode::parse(std::string_view input) {
    static constexpr std::pair<std::string_view, Value> words[] = {
        {"rename", Rename}, {"r", Rename}, {"overwrite", Overwrite}, {"o", Overwrite}, {"skip", Skip}, {"s", Skip},
    };
    if (auto mode = lookup_word<DownloadFileExistsMode>(input, words)) return *mode;
    return fail(QuorvaleError::BrowserOperation(settings::invalid_download_file_exists_mode_message(input)));
}

std::vector<std::string> LaunchOptions::default_arguments() {
    return {
        "--no-default-browser-check",
        "--disable-suggestions-ui",
        "--no-first-run",
        "--disable-infobars",
        "--disable-popup-blocking",
        "--hide-crash-restore-bubble",
        "--disable-features=PrivacySandboxSettings4",
    };
}

LaunchOptions& LaunchOptions::set_argument(std::string argument) {
    // The whole text is compared, so "--x=1" and "--x=2" can both be present. To replace a value,
    // call remove_argument("--x") first.
    if (std::find(arguments.begin(), arguments.end(), argument) == arguments.end()) {
        arguments.push_back(std::move(argument));
    }
    return *this;
}

LaunchOptions& LaunchOptions::remove_argument(std::string_view name) {
    // Removing "--proxy" drops "--proxy" and "--proxy=a" but keeps "--proxy-server=a". The size
    // test guards the index after the prefix. The name must not be a view into an element of
    // arguments, because erase_if moves elements while the predicate still reads it.
    std::erase_if(arguments, [name](const std::string& argument) {
        std::string_view a = argument;
        return a == name || (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=');
    });
    return *this;
}

LaunchOptions& LaunchOptions::set_user_agent(std::string value) {
    user_agent = std::move(value);
    return *this;
}

LaunchOptions& LaunchOptions::set_proxy(std::string value) {
    proxy = std::move(value);
    return *this;
}

LaunchOptions& LaunchOptions::set_address(std::string_view text) {
    auto normalized = launch::normalize_debugger_address(text);
    debugger_address = std::move(normalized.address);
    // Assigned even when empty, so a plain host and port clears the WebSocket URL left by an
    // earlier call.
    ws_address = std::move(normalized.ws_url);
    local_port = normalized.local_port;
    auto_port_enabled = false;
    auto_port_scope.reset();
    return *this;
}

LaunchOptions& LaunchOptions::set_local_port(std::uint16_t port) {
    local_port = port;
    debugger_address = "127.0.0.1:" + std::to_string(port);
    ws_address.reset();
    auto_port_enabled = false;
    auto_port_scope.reset();
    return *this;
}

LaunchOptions& LaunchOptions::auto_port(bool on) {
    if (on) {
        auto_port_enabled = true;
        // Always returns to the default range, so a custom range must be stored after this call.
        auto_port_scope = kDefaultAutoPortScope;
        local_port.reset();
        // With both address and port cleared, address() answers with its 9222 fallback until one
        // of them is set again.
        debugger_address.reset();
        ws_address.reset();
        user_data_path.reset();
        system_user_path = false;
    } else {
        auto_port_enabled = false;
        auto_port_scope.reset();
    }
    return *this;
}

Result<void> LaunchOptions::auto_port_with_scope(bool on, std::optional<PortRange> scope) {
    if (!on) {
        auto_port(false);
        return {};
    }
    PortRange range = scope.value_or(kDefaultAutoPortScope);
    // Checked before any field is written, so a rejected range leaves the previous address and
    // profile settings intact.
    if (auto checked = launch::validate_auto_port_scope(range.first, range.second); !checked) return checked;
    auto_port(true);
    // Must follow auto_port(true), which has just written the default range.
    auto_port_scope = range;
    return {};
}

LaunchOptions& LaunchOptions::use_system_user_path(bool on) {
    auto system_dir = launch::system_user_data_dir();
    system_user_path = on;
    if (on) {
        user_data_path = system_dir;
    } else if (user_data_path && system_dir && path_components(*user_data_path) == path_components(*system_dir)) {
        // Switching off drops the path only when it is the system directory; a custom profile path
        // survives.
        user_data_path.reset();
    }
    return *this;
}

LaunchOptions& LaunchOptions::set_user_data_path(std::filesystem::path path) {
    user_data_path = std::move(path);
    system_user_path = false;
    // Ends automatic port mode without restoring the address that auto_port(true) cleared.
    auto_port_enabled = false;
    auto_port_scope.reset();
    return *this;
}

Result<void> LaunchOptions::set_load_mode(std::string_view text) {
    auto mode = LoadMode::parse(text);
    if (!mode) return fail(std::move(mode.error()));
    // Reached only after a successful parse, so a bad word keeps the earlier mode.
    load_mode = *mode;
    return {};
}

Result<void> LaunchOptions::when_download_file_exists(std::string_view text) {
    auto mode = DownloadFileExistsMode::parse(text);
    if (!mode) return fail(std::move(mode.error()));
    download_file_exists = *mode;
    return {};
}

std::string LaunchOptions::address() const {
    if (debugger_address) return *debugger_address;
    if (local_port) return "127.0.0.1:" + std::to_string(*local_port);
    return "127.0.0.1:9222";
}

namespace launch {
namespace {

constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kLoopback = "127.0.0.1";

// Replaces the host by 127.0.0.1 only when it is exactly "localhost"; "mylocalhost.lan" and
// "localhost.example" are other hosts and stay as written.
std::string replace_localhost_host(std::string_view text) {
    std::size_t start = 0;
    for (std::string_view scheme : {"ws://", "wss://", "http://", "https://"}) {
        if (text.starts_with(scheme)) {
            start = scheme.size();
            break;
        }
    }
    std::size_t authority_end = text.find_first_of("/?#", start);
    if (authority_end == std::string_view::npos) authority_end = text.size();
    std::string_view authority = text.substr(start, authority_end - start);
    // Skips credentials, so "user@localhost" is still recognised and the part before the host is
    // copied unchanged.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) start += at + 1;
    std::string_view rest = text.substr(start, authority_end - start);
    std::string_view host = rest.substr(0, rest.find(':'));
    if (host != kLocalhost) return std::string(text);
    std::string out(text.substr(0, start));
    out += kLoopback;
    out += text.substr(start + host.size());
    return out;
}

struct UrlEndpoint {
    std::string address;
    std::string host;
    std::uint16_t port;
};

// Gives nullopt when the text does not parse or lacks a host or port, and callers then fall back
// to treating it as plain text.
std::optional<UrlEndpoint> url_endpoint(std::string_view text) {
    auto url = platform::url::parse(text);
    if (!url || !url->has_host()) return std::nullopt;
    std::string host = url->hostname();
    if (host.empty()) return std::nullopt;
    auto port = url->port_or_default();
    if (!port) return std::nullopt;
    return UrlEndpoint{host + ":" + std::to_string(*port), host, *port};
}

std::optional<std::uint16_t> port_of_endpoint(const UrlEndpoint& endpoint) {
    // Only the loopback host yields a local port; a remote endpoint keeps its port in the address
    // text alone.
    if (endpoint.host == kLoopback) return endpoint.port;
    return std::nullopt;
}

std::optional<std::uint16_t> port_text_value(std::string_view after_colon) {
    // "9222/devtools" is cut to "9222"; without a slash the whole text is parsed.
    auto port = detail::parse_unsigned<std::uint16_t>(after_colon.substr(0, after_colon.find('/')));
    if (!port) return std::nullopt;
    return *port;
}

}  // namespace

std::optional<std::uint16_t> debugger_address_port(std::string_view address) {
    auto colon = address.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return port_text_value(address.substr(colon + 1));
}

std::optional<std::uint16_t> local_debugger_port(std::string_view address) {
    if (!address.starts_with(kLoopback) || address.find(':') != kLoopback.size()) return std::nullopt;
    return port_text_value(address.substr(kLoopback.size() + 1));
}

NormalizedDebuggerAddress normalize_debugger_address(std::string_view input) {
    std::string t = replace_localhost_host(platform::text::trim(input));
    NormalizedDebuggerAddress result;
    if (t.starts_with("ws://") || t.starts_with("wss://")) {
        if (auto endpoint = url_endpoint(t)) {
            result.local_port = port_of_endpoint(*endpoint);
            result.address = std::move(endpoint->address);
        } else {
            result.address = t;
            result.local_port = local_debugger_port(result.address);
        }
        // Moved last because the fallback branch copies the same text into the address. The stored
        // URL already has localhost replaced.
        result.ws_url = std::move(t);
        return result;
    }
    if (t.starts_with("http://") || t.starts_with("https://")) {
        if (auto endpoint = url_endpoint(t)) {
            result.local_port = port_of_endpoint(*endpoint);
            result.address = std::move(endpoint->address);
            return result;
        }
        // Reached when the URL gave no endpoint: leading schemes and trailing slashes are stripped
        // and the remainder is kept as the address.
        std::string_view rest = t;
        while (rest.starts_with("http://")) rest.remove_prefix(7);
        while (rest.starts_with("https://")) rest.remove_prefix(8);
        while (rest.ends_with('/')) rest.remove_suffix(1);
        result.address = std::string(rest);
    } else {
        result.address = std::move(t);
    }
    result.local_port = local_debugger_port(result.address);
    return result;
}

Result<void> validate_auto_port_scope(std::uint16_t start, std::uint16_t end) {
    // The range is half-open, so equal bounds such as 9600 and 9600 would hold no port and are
    // rejected.
    if (start != 0 && start < end) return {};
    return fail(QuorvaleError::BrowserOperation(
        settings::localized_fill(settings::template_text::auto_port_scope_invalid, {start, end})));
}

std::string redact_proxy(std::string_view proxy) {
    std::size_t host_start = 0;
    if (auto scheme = proxy.find("://"); scheme != std::string_view::npos) host_start = scheme + 3;
    std::size_t authority_end = proxy.find_first_of("/?#", host_start);
    if (authority_end == std::string_view::npos) authority_end = proxy.size();
    std::size_t at = proxy.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < host_start) return std::string(proxy);
    std::string_view userinfo = proxy.substr(host_start, at - host_start);
    std::string out(proxy.substr(0, host_start));
    // Without a colon the whole userinfo is kept as the user name, and ":***" is still appended.
    out += userinfo.substr(0, userinfo.find(':'));
    out += ":***";
    out += proxy.substr(at);
    return out;
}

}  // namespace launch
}  // namespace quorvale
