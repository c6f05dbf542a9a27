/*
 * Checks the two steps that lead from user options to a browser's command line. First,
 * build_browser_config takes LaunchOptions and an optional profile path, picks the executable and
 * gathers flags, sizes and a list of switches. Then command_line turns a LaunchConfig into
 * argument strings and joins the lists that may appear just once. The config tests steer the
 * choice of executable with temporary directories and environment variables, which are shared by
 * the whole process and so are set per scope. The command line tests fill the config by hand and
 * only compare strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "browser/browser_config.hpp"
#include "browser/launch_options.hpp"
#include "platform/cdp/launcher.hpp"
#include "support/scoped_env.hpp"

using quorvale::LaunchOptions;
using quorvale::QuorvaleError;
using quorvale::platform::cdp::Switch;
namespace fs = std::filesystem;
namespace launch = quorvale::launch;

namespace {

using quorvale::test::ScopedEnv;

// A directory with executables named as asked, standing in for browsers on PATH.
class FakeBin {
public:
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a string literal. dir_ keeps its own copy because the array ends with the
    // constructor.
    FakeBin() {
        char pattern[] = "/tmp/qv-config-test-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    // Takes the error_code form of remove_all so that a failed cleanup does not throw out of the
    // destructor.
    ~FakeBin() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The temporary stream closes at the end of its statement, so the script is complete before
    // the mode is set. chmod is needed because a newly created file is not executable, and it sets
    // the exact mode whatever the umask is.
    fs::path add(const std::string& name, unsigned mode = 0755) {
        fs::path path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        ::chmod(path.c_str(), mode);
        return path;
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

// A switch without a value and one with an empty value are different: sw("flag") holds nullopt,
// while sw("flag", "") is written out as "--flag=".
Switch sw(std::string name, std::optional<std::string> value = std::nullopt) { return {std::move(name), std::move(value)}; }

}  // namespace

TEST(BrowserConfig, DefaultOptions) {
    FakeBin bin;
    // PATH holds just the temporary directory, so a browser installed on the machine cannot change
    // the result.
    ScopedEnv path("PATH", bin.dir().c_str());
    // This variable is preferred to the options, so a value left in the tester's environment would
    // decide the executable.
    ScopedEnv env(launch::kBrowserPathEnv, nullptr);
    fs::path chromium = bin.add("chromium");
    auto config = launch::build_browser_config(LaunchOptions(), fs::path("/profile"));
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->executable, chromium);
    EXPECT_EQ(config->user_data_dir, fs::path("/profile"));
    // The port stays empty until the options name one.
    EXPECT_FALSE(config->port);
    EXPECT_EQ(config->window_width, 1280u);
    EXPECT_EQ(config->window_height, 900u);
    EXPECT_FALSE(config->headless);
    EXPECT_TRUE(config->sandbox);
    EXPECT_FALSE(config->incognito);
    EXPECT_FALSE(config->ignore_certificate_errors);
    EXPECT_TRUE(config->disable_cache);
    EXPECT_FALSE(config->default_switches);
    EXPECT_FALSE(config->scripts_disabled);
    EXPECT_TRUE(config->extensions.empty());
    // Vectors compare in order, so this fixes the sequence of the default arguments as well as
    // their content. Names are stored without the leading dashes, which text() puts back.
    EXPECT_EQ(config->switches, (std::vector<Switch>{
                                    sw("no-default-browser-check"), sw("disable-suggestions-ui"), sw("no-first-run"),
                                    sw("disable-infobars"), sw("disable-popup-blocking"), sw("hide-crash-restore-bubble"),
                                    sw("disable-features", "PrivacySandboxSettings4")}));
    EXPECT_EQ(config->switches.back().text(), "--disable-features=PrivacySandboxSettings4");
}

TEST(BrowserConfig, EverySettingAndTheSwitchOrder) {
    FakeBin bin;
    ScopedEnv env(launch::kBrowserPathEnv, nullptr);
    LaunchOptions o;
    // The full path settles the executable, so this test can leave PATH as it is.
    o.browser_path = bin.add("my-browser");
    // These replace the default arguments and probe the split into name and value. One leading
    // "--" is removed if present, then the text is cut at the first equals sign: "--a=b=c" becomes
    // a with "b=c", and "----double" becomes "--double". A single dash is not a prefix, so "-x"
    // stays whole and is later written as "---x".
    o.arguments = {"no-first-run", "--a=b=c", "-x", "--flag=", "----double"};
    // The byte e9 on its own is not valid UTF-8. The config holds extensions as text, where that
    // byte turns into U+FFFD, the three bytes ef bf bd expected below.
    o.extensions = {"/ext/one", fs::path("/ext/caf\xe9")};
    o.width = 800;
    o.height = 600;
    o.headless = true;
    o.no_sandbox = true;
    o.incognito = true;
    o.ignore_certificate_errors = true;
    // The sense flips on the way: disable_default_args false must give default_switches true.
    o.disable_default_args = false;
    o.set_local_port(9333);
    o.mute = o.no_js = o.no_imgs = true;
    o.set_proxy("http://user:pw@proxy:3128");
    o.set_user_agent("UA/1.0 (x=y)");
    o.cache_path = "/cache dir";
    // Without a profile path the config has no user_data_dir.
    auto config = launch::build_browser_config(o, std::nullopt);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->executable, *o.browser_path);
    EXPECT_FALSE(config->user_data_dir);
    EXPECT_EQ(config->port, 9333);
    EXPECT_EQ(config->window_width, 800u);
    EXPECT_EQ(config->window_height, 600u);
    EXPECT_TRUE(config->headless);
    EXPECT_FALSE(config->sandbox);
    EXPECT_TRUE(config->incognito);
    EXPECT_TRUE(config->ignore_certificate_errors);
    EXPECT_TRUE(config->default_switches);
    EXPECT_TRUE(config->scripts_disabled);
    EXPECT_EQ(config->extensions, (std::vector<std::string>{"/ext/one", "/ext/caf\xef\xbf\xbd"}));
    // The caller's arguments come first, then the switches made from single options. Headless,
    // sandbox, incognito and certificate handling add nothing here, because they travel as fields
    // of their own.
    EXPECT_EQ(config->switches, (std::vector<Switch>{
                                    sw("no-first-run"), sw("a", "b=c"), sw("-x"), sw("flag", ""), sw("--double"),
                                    sw("mute-audio"), sw("disable-javascript"), sw("blink-settings", "imagesEnabled=false"),
                                    sw("proxy-server", "http://user:pw@proxy:3128"), sw("user-agent", "UA/1.0 (x=y)"),
                                    sw("disk-cache-dir", "/cache dir")}));
    std::vector<std::string> texts;
    for (const auto& s : config->switches) texts.push_back(s.text());
    EXPECT_EQ(texts, (std::vector<std::string>{"--no-first-run", "--a=b=c", "---x", "--flag=", "----double",
                                               "--mute-audio", "--disable-javascript",
                                               "--blink-settings=imagesEnabled=false",
                                               "--proxy-server=http://user:pw@proxy:3128", "--user-agent=UA/1.0 (x=y)",
                                               "--disk-cache-dir=/cache dir"}));
}

TEST(BrowserConfig, ExecutableChoice) {
    FakeBin bin;
    ScopedEnv path("PATH", bin.dir().c_str());
    LaunchOptions o;
    {
        // Nothing on PATH and nothing given: refused before anything is started.
        ScopedEnv env(launch::kBrowserPathEnv, nullptr);
        // The block limits this setting of the variable to the first check, before the next one
        // sets it to an empty string.
        auto none = launch::build_browser_config(o, std::nullopt);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind(), QuorvaleError::Kind::BrowserLaunch);
        EXPECT_TRUE(none.error().detail().starts_with("browser launch operation build browser config failed: "))
            << none.error().detail();
    }
    bin.add("chromium-browser", 0644);  // not executable: skipped
    fs::path stable = bin.add("google-chrome-stable");
    bin.add("google-chrome");
    // An empty variable counts as not set, so the search on PATH goes on. Of the two executable
    // files left, google-chrome-stable is preferred to google-chrome.
    ScopedEnv env(launch::kBrowserPathEnv, "");
    auto found = launch::build_browser_config(o, std::nullopt);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->executable, stable);

    // A bare name is looked up on PATH; a path is checked.
    o.browser_path = "google-chrome";
    // The search alone would give google-chrome-stable, so this result shows that the given name
    // is used instead.
    EXPECT_EQ(launch::build_browser_config(o, std::nullopt)->executable, bin.dir() / "google-chrome");
    o.browser_path = bin.dir() / "missing";
    auto missing = launch::build_browser_config(o, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().detail().starts_with("browser launch operation build browser config failed: "));

    // The environment variable wins over the options when it is not empty.
    fs::path from_env = bin.add("from-env");
    // browser_path still names the missing file, which was refused a moment ago. Success here
    // shows that the variable is taken before that option can fail.
    ScopedEnv set(launch::kBrowserPathEnv, from_env.c_str());
    EXPECT_EQ(launch::build_browser_config(o, std::nullopt)->executable, from_env);
}

TEST(BrowserCommandLine, DefaultSwitchesOnlyWhenAskedAndOneListOfEachKind) {
    using quorvale::platform::cdp::command_line;
    using quorvale::platform::cdp::LaunchConfig;
    // Counts by prefix, so two switches of one name are noticed even when their values differ.
    auto count = [](const std::vector<std::string>& argv, const std::string& prefix) {
        return std::count_if(argv.begin(), argv.end(), [&](const std::string& a) { return a.starts_with(prefix); });
    };
    auto has = [](const std::vector<std::string>& argv, const std::string& arg) {
        return std::find(argv.begin(), argv.end(), arg) != argv.end();
    };
    // The switches that default_switches adds. None of them is in c.switches, so finding one can
    // only be due to that flag.
    const std::vector<std::string> quiet{"--disable-background-networking", "--disable-component-update",
                                         "--disable-sync", "--disable-default-apps", "--no-first-run",
                                         "--no-default-browser-check"};
    LaunchConfig c;
    c.executable = "/bin/chromium";
    c.headless = true;
    // Two disable-features entries with another switch between them check that lists are joined
    // even when they are not neighbours. The value "A,B:x/1" has to pass through unchanged.
    c.switches = {sw("disable-features", "PrivacySandboxSettings4"), sw("mute-audio"),
                  sw("enable-features", "A,B:x/1"), sw("disable-features", "C")};

    // Left out (what disable_default_args asks for): the command lines differ by exactly them.
    c.default_switches = false;
    const auto without = command_line(c);
    c.default_switches = true;
    const auto with = command_line(c);
    for (const auto& q : quiet) {
        EXPECT_TRUE(has(with, q)) << q;
        EXPECT_FALSE(has(without, q)) << q;
    }
    // The built-in entry leads and the caller's follow in their own order: Translate, then
    // PrivacySandboxSettings4, then C. Without the default switches just Translate drops out.
    EXPECT_TRUE(has(with, "--disable-features=Translate,PrivacySandboxSettings4,C"));
    EXPECT_TRUE(has(without, "--disable-features=PrivacySandboxSettings4,C"));
    std::vector<std::string> rest;
    // The disable-features argument is left out on both sides because its value differs by
    // Translate. What remains must match in content and order.
    std::copy_if(with.begin(), with.end(), std::back_inserter(rest), [&](const std::string& a) {
        return std::find(quiet.begin(), quiet.end(), a) == quiet.end() && !a.starts_with("--disable-features=");
    });
    std::vector<std::string> rest_without;
    std::copy_if(without.begin(), without.end(), std::back_inserter(rest_without),
                 [](const std::string& a) { return !a.starts_with("--disable-features="); });
    EXPECT_EQ(rest, rest_without);
    // What headless starts need stays either way.
    for (const auto* argv : {&with, &without}) {
        EXPECT_TRUE(has(*argv, "--no-startup-window"));
        // The browser keeps only the last switch of a name: ours and the caller's lists in one.
        EXPECT_EQ(count(*argv, "--enable-features"), 1);
        EXPECT_EQ(count(*argv, "--disable-features"), 1);
        EXPECT_TRUE(has(*argv, "--enable-features=A,B:x/1"));
        EXPECT_TRUE(has(*argv, "--mute-audio"));
    }

    // A feature the caller turns the other way is the caller's; a window is opened with a window.
    c.headless = false;
    // default_switches is still true, so Translate would normally be on the disabled list.
    // Enabling it takes it off that list, and each feature ends up on one side only.
    c.switches = {sw("enable-features", "Translate"), sw("disable-features", "CDPScreenshotNewSurface")};
    auto argv = command_line(c);
    EXPECT_FALSE(has(argv, "--no-startup-window"));
    EXPECT_TRUE(has(argv, "--enable-features=Translate"));
    EXPECT_TRUE(has(argv, "--disable-features=CDPScreenshotNewSurface"));
    EXPECT_EQ(count(argv, "--enable-features"), 1);
    EXPECT_EQ(count(argv, "--disable-features"), 1);
}

TEST(BrowserCommandLine, TheCallersExtensionsJoinTheOptionsOnes) {
    using quorvale::platform::cdp::command_line;
    using quorvale::platform::cdp::LaunchConfig;
    // Returns the whole arguments, so a second switch would show up as a second element and fail
    // the comparison.
    auto loads = [](const std::vector<std::string>& argv) {
        std::vector<std::string> out;
        for (const auto& a : argv)
            if (a.starts_with("--load-extension")) out.push_back(a);
        return out;
    };
    LaunchConfig c;
    c.executable = "/bin/chromium";
    // No extensions means no switch at all, not one with an empty list.
    EXPECT_TRUE(loads(command_line(c)).empty());
    // The browser loads only the last list: a caller's one replaced the extensions option.
    c.extensions = {"/e/a"};
    c.switches = {sw("load-extension", "/e/b,/e/c"), sw("mute-audio")};
    // The option's path comes first and the caller's list is added after a comma: "/e/a" and
    // "/e/b,/e/c" give "/e/a,/e/b,/e/c".
    EXPECT_EQ(loads(command_line(c)), (std::vector<std::string>{"--load-extension=/e/a,/e/b,/e/c"}));
    c.extensions.clear();
    // With the option empty, the caller's list stands alone without a leading comma.
    EXPECT_EQ(loads(command_line(c)), (std::vector<std::string>{"--load-extension=/e/b,/e/c"}));
}

TEST(BrowserCommandLine, ScriptsOffIsOneBlinkSettingThatComesLast) {
    using quorvale::platform::cdp::command_line;
    using quorvale::platform::cdp::LaunchConfig;
    auto blink = [](const std::vector<std::string>& argv) {
        std::vector<std::string> out;
        for (const auto& a : argv)
            if (a.starts_with("--blink-settings")) out.push_back(a);
        return out;
    };
    LaunchConfig c;
    c.executable = "/bin/chromium";
    EXPECT_TRUE(blink(command_line(c)).empty());
    // The caller's settings and the images switch are kept; scripts off wins over a caller's on.
    c.switches = {sw("blink-settings", "scriptEnabled=true,a=b"), sw("disable-javascript"),
                  sw("blink-settings", "imagesEnabled=false")};
    // The two values join in the order given. The disable-javascript switch does not add
    // scriptEnabled=false by itself; the scripts_disabled field does.
    EXPECT_EQ(blink(command_line(c)), (std::vector<std::string>{"--blink-settings=scriptEnabled=true,a=b,imagesEnabled=false"}));
    c.scripts_disabled = true;
    const auto argv = command_line(c);
    // The caller's scriptEnabled=true stays in the text, so the added scriptEnabled=false has to
    // come after it to take effect.
    EXPECT_EQ(blink(argv),
              (std::vector<std::string>{"--blink-settings=scriptEnabled=true,a=b,imagesEnabled=false,scriptEnabled=false"}));
    // The blink setting is an addition: the caller's disable-javascript switch is still passed on.
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--disable-javascript"), argv.end());
}
