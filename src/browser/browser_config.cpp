/*
 * Turns a launch's options into the configuration the DevTools client starts a browser from. Plain
 * settings are copied into fields first. The switches are then gathered in one list, the caller's
 * own arguments ahead of those derived from single options. The executable is looked up last, and
 * its failure is the one error build_browser_config returns.
 */
#include "browser/browser_config.hpp"

#include "browser/launch_options.hpp"
#include "platform/cdp/executable.hpp"
#include "platform/text/unicode.hpp"
#include "settings.hpp"

namespace quorvale::launch {
namespace {

namespace cdp = platform::cdp;

// One leading "--" goes; the first "=" separates name and value.
cdp::Switch argument_switch(std::string_view argument) {
    if (argument.starts_with("--")) argument.remove_prefix(2);
    // A later '=' stays in the value: "--lang=en=x" gives name "lang" and value "en=x", while
    // "--lang=" has an empty value and "--lang" has none.
    auto eq = argument.find('=');
    if (eq == std::string_view::npos) return {std::string(argument), std::nullopt};
    return {std::string(argument.substr(0, eq)), std::string(argument.substr(eq + 1))};
}

std::string lossy(const std::filesystem::path& path) { return platform::text::utf8_lossy(path.native()); }

}  // namespace

Result<cdp::LaunchConfig> build_browser_config(const LaunchOptions& options,
                                               const std::optional<std::filesystem::path>& user_data_dir) {
    cdp::LaunchConfig config;
    config.window_width = options.width;
    config.window_height = options.height;
    config.headless = options.headless;
    config.sandbox = !options.no_sandbox;
    config.user_data_dir = user_data_dir;
    config.port = options.local_port;
    config.incognito = options.incognito;
    config.ignore_certificate_errors = options.ignore_certificate_errors;
    config.disable_cache = true;
    config.scripts_disabled = options.no_js;
    for (const auto& extension : options.extensions) config.extensions.push_back(lossy(extension));
    config.default_switches = !options.disable_default_args;

    // Nothing is deduplicated here: with "--user-agent=A" among the arguments and a user_agent
    // option of B, the list holds both, A first.
    for (const auto& argument : options.arguments) config.switches.push_back(argument_switch(argument));
    if (options.mute) config.switches.push_back({"mute-audio", std::nullopt});
    if (options.no_js) config.switches.push_back({"disable-javascript", std::nullopt});
    if (options.no_imgs) config.switches.push_back({"blink-settings", "imagesEnabled=false"});
    if (options.proxy) config.switches.push_back({"proxy-server", *options.proxy});
    if (options.user_agent) config.switches.push_back({"user-agent", *options.user_agent});
    if (options.cache_path) config.switches.push_back({"disk-cache-dir", lossy(*options.cache_path)});

    auto executable = cdp::find_executable(options.browser_path, kBrowserPathEnv);
    // The lookup's own message is wrapped in the launch error, so the caller sees why no
    // executable was found.
    if (!executable) {
        return fail(QuorvaleError::BrowserLaunch(
            settings::browser_launch_operation_failed_message("build browser config", executable.error().message)));
    }
    config.executable = std::move(*executable);
    return config;
}

}  // namespace quorvale::launch
