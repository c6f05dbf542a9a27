#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "browser/launch_options.hpp"
#include "settings_testing.hpp"
#include "support/scoped_env.hpp"

using quorvale::DownloadFileExistsMode;
using quorvale::LaunchOptions;
using quorvale::LoadMode;
using quorvale::PortRange;
using quorvale::QuorvaleError;

namespace {

using quorvale::test::ScopedEnv;

// A constructor rather than an aggregate: the cases name only their leading fields.
struct Expected {
    Expected(std::string resolved, std::optional<std::string> stored = {}, std::optional<std::string> ws = {},
             std::optional<std::uint16_t> port = {}, bool auto_port = false, std::optional<PortRange> scope = {},
             std::optional<std::string> user_data_path = {}, bool system_user_path = false)
        : resolved(std::move(resolved)), stored(std::move(stored)), ws(std::move(ws)), port(port),
          auto_port(auto_port), scope(scope), user_data_path(std::move(user_data_path)),
          system_user_path(system_user_path) {}

    std::string resolved;
    std::optional<std::string> stored;
    std::optional<std::string> ws;
    std::optional<std::uint16_t> port;
    bool auto_port;
    std::optional<PortRange> scope;
    std::optional<std::string> user_data_path;
    bool system_user_path;
};

struct SetterCase {
    const char* name;
    std::function<void(LaunchOptions&)> apply;
    Expected expected;
};

}  // namespace

TEST(LaunchOptions, SetterSequencesKeepAddressFieldsConsistent) {
    ScopedEnv home("HOME", "/home/u");
    const std::string system_dir = "/home/u/.config/google-chrome";
    const SetterCase cases[] = {
        {"defaults", [](LaunchOptions&) {}, {"127.0.0.1:9222"}},
        {"local port", [](LaunchOptions& o) { o.set_local_port(9333); },
         {"127.0.0.1:9333", "127.0.0.1:9333", std::nullopt, 9333}},
        {"local port 0", [](LaunchOptions& o) { o.set_local_port(0); }, {"127.0.0.1:0", "127.0.0.1:0", std::nullopt, 0}},
        {"trimmed localhost", [](LaunchOptions& o) { o.set_address("  localhost:9222 "); },
         {"127.0.0.1:9222", "127.0.0.1:9222", std::nullopt, 9222}},
        {"http url with path", [](LaunchOptions& o) { o.set_address("http://localhost:9222/json/version"); },
         {"127.0.0.1:9222", "127.0.0.1:9222", std::nullopt, 9222}},
        {"http default port", [](LaunchOptions& o) { o.set_address("http://127.0.0.1"); },
         {"127.0.0.1:80", "127.0.0.1:80", std::nullopt, 80}},
        {"https other host", [](LaunchOptions& o) { o.set_address("https://10.0.0.5/x"); },
         {"10.0.0.5:443", "10.0.0.5:443"}},
        {"ws url", [](LaunchOptions& o) { o.set_address("ws://127.0.0.1:9222/devtools/browser/abc"); },
         {"127.0.0.1:9222", "127.0.0.1:9222", "ws://127.0.0.1:9222/devtools/browser/abc", 9222}},
        {"ws localhost host replaced in both", [](LaunchOptions& o) { o.set_address("ws://localhost:9222/devtools/browser/x"); },
         {"127.0.0.1:9222", "127.0.0.1:9222", "ws://127.0.0.1:9222/devtools/browser/x", 9222}},
        {"wss default port", [](LaunchOptions& o) { o.set_address("wss://example.com/devtools"); },
         {"example.com:443", "example.com:443", "wss://example.com/devtools"}},
        {"ws without host", [](LaunchOptions& o) { o.set_address("ws://"); }, {"ws://", "ws://", "ws://"}},
        {"ipv6 ws", [](LaunchOptions& o) { o.set_address("ws://[::1]:9222/devtools/browser/x"); },
         {"[::1]:9222", "[::1]:9222", "ws://[::1]:9222/devtools/browser/x"}},
        {"ipv6 http default port", [](LaunchOptions& o) { o.set_address("http://[::1]/"); }, {"[::1]:80", "[::1]:80"}},
        // Only a host of exactly "localhost" is replaced.
        {"localhost inside a longer host", [](LaunchOptions& o) { o.set_address("ws://mylocalhost.lan:9222/x"); },
         {"mylocalhost.lan:9222", "mylocalhost.lan:9222", "ws://mylocalhost.lan:9222/x"}},
        {"localhost prefix of a host", [](LaunchOptions& o) { o.set_address("localhost.example:80"); },
         {"localhost.example:80", "localhost.example:80"}},
        {"localhost in a path", [](LaunchOptions& o) { o.set_address("10.0.0.1:9222/localhost"); },
         {"10.0.0.1:9222/localhost", "10.0.0.1:9222/localhost"}},
        {"http without host", [](LaunchOptions& o) { o.set_address("http://"); }, {"", ""}},
        {"unparsable http keeps the rest", [](LaunchOptions& o) { o.set_address("http://127.0.0.1:99999//"); },
         {"127.0.0.1:99999", "127.0.0.1:99999"}},
        {"bare port", [](LaunchOptions& o) { o.set_address("9222"); }, {"9222", "9222"}},
        {"colon not at offset 9", [](LaunchOptions& o) { o.set_address("127.0.0.10:9222"); },
         {"127.0.0.10:9222", "127.0.0.10:9222"}},
        {"port too large", [](LaunchOptions& o) { o.set_address("127.0.0.1:70000"); },
         {"127.0.0.1:70000", "127.0.0.1:70000"}},
        {"plus sign and path", [](LaunchOptions& o) { o.set_address("127.0.0.1:+9333/json"); },
         {"127.0.0.1:+9333/json", "127.0.0.1:+9333/json", std::nullopt, 9333}},
        {"upper-case scheme is no url", [](LaunchOptions& o) { o.set_address("HTTP://127.0.0.1:9222"); },
         {"HTTP://127.0.0.1:9222", "HTTP://127.0.0.1:9222"}},
        {"upper-case ws scheme is no ws url", [](LaunchOptions& o) { o.set_address("WS://127.0.0.1:9222"); },
         {"WS://127.0.0.1:9222", "WS://127.0.0.1:9222"}},
        {"later setter wins", [](LaunchOptions& o) { o.set_local_port(9333).set_address("localhost:9444"); },
         {"127.0.0.1:9444", "127.0.0.1:9444", std::nullopt, 9444}},
        {"address clears ws", [](LaunchOptions& o) { o.set_address("ws://127.0.0.1:1/x").set_local_port(2); },
         {"127.0.0.1:2", "127.0.0.1:2", std::nullopt, 2}},
        {"auto port clears address and profile",
         [](LaunchOptions& o) { o.set_address("ws://127.0.0.1:9222/x").use_system_user_path(true).auto_port(true); },
         {"127.0.0.1:9222", std::nullopt, std::nullopt, std::nullopt, true, PortRange{9600, 59600}}},
        {"address after auto port turns it off", [](LaunchOptions& o) { o.auto_port(true).set_address("127.0.0.1:9300"); },
         {"127.0.0.1:9300", "127.0.0.1:9300", std::nullopt, 9300}},
        {"local port after auto port turns it off", [](LaunchOptions& o) { o.auto_port(true).set_local_port(9301); },
         {"127.0.0.1:9301", "127.0.0.1:9301", std::nullopt, 9301}},
        {"auto port off keeps the address", [](LaunchOptions& o) { o.set_address("localhost:9333").auto_port(false); },
         {"127.0.0.1:9333", "127.0.0.1:9333", std::nullopt, 9333}},
        {"auto port with scope", [](LaunchOptions& o) { ASSERT_TRUE(o.auto_port_with_scope(true, PortRange{1, 2})); },
         {"127.0.0.1:9222", std::nullopt, std::nullopt, std::nullopt, true, PortRange{1, 2}}},
        {"auto port with default scope", [](LaunchOptions& o) { ASSERT_TRUE(o.auto_port_with_scope(true)); },
         {"127.0.0.1:9222", std::nullopt, std::nullopt, std::nullopt, true, PortRange{9600, 59600}}},
        {"scope only tested when switching on",
         [](LaunchOptions& o) {
             o.auto_port(true);
             ASSERT_TRUE(o.auto_port_with_scope(false, PortRange{0, 0}));
         },
         {"127.0.0.1:9222"}},
        {"system profile on", [](LaunchOptions& o) { o.use_system_user_path(true); },
         {"127.0.0.1:9222", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, system_dir, true}},
        {"system profile off drops it, trailing separators ignored",
         [](LaunchOptions& o) {
             o.user_data_path = "/home/u//.config/google-chrome/";
             o.use_system_user_path(false);
         },
         {"127.0.0.1:9222"}},
        {"system profile off keeps another path",
         [](LaunchOptions& o) {
             o.user_data_path = "/data/profile";
             o.use_system_user_path(false);
         },
         {"127.0.0.1:9222", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, "/data/profile"}},
        {"profile path after auto port",
         [](LaunchOptions& o) { o.auto_port(true).use_system_user_path(true).set_user_data_path("/p"); },
         {"127.0.0.1:9222", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, "/p", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchOptions o;
        c.apply(o);
        EXPECT_EQ(o.address(), c.expected.resolved);
        EXPECT_EQ(o.debugger_address, c.expected.stored);
        EXPECT_EQ(o.ws_address, c.expected.ws);
        EXPECT_EQ(o.local_port, c.expected.port);
        EXPECT_EQ(o.auto_port_enabled, c.expected.auto_port);
        EXPECT_EQ(o.auto_port_scope, c.expected.scope);
        std::optional<std::string> profile;
        if (o.user_data_path) profile = o.user_data_path->string();
        EXPECT_EQ(profile, c.expected.user_data_path);
        EXPECT_EQ(o.system_user_path, c.expected.system_user_path);
    }
}

TEST(LaunchOptions, SystemProfileWithoutHome) {
    ScopedEnv home("HOME", nullptr);
    LaunchOptions o;
    o.user_data_path = "/kept/before";
    o.use_system_user_path(true);
    EXPECT_FALSE(o.user_data_path);
    EXPECT_TRUE(o.system_user_path);
    o.user_data_path = "/x";
    o.use_system_user_path(false);
    EXPECT_EQ(o.user_data_path, std::filesystem::path("/x"));
}

TEST(LaunchOptions, RefusedScopeChangesNothing) {
    for (PortRange bad : {PortRange{0, 100}, PortRange{200, 200}, PortRange{300, 200}}) {
        LaunchOptions o;
        o.set_address("localhost:9333");
        o.user_data_path = "/p";
        auto result = o.auto_port_with_scope(true, bad);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), QuorvaleError::Kind::BrowserOperation);
        EXPECT_EQ(result.error().detail(), "auto_port scope must satisfy 0 < start < end, got (" +
                                               std::to_string(bad.first) + ", " + std::to_string(bad.second) + ")");
        EXPECT_EQ(o.debugger_address, "127.0.0.1:9333");
        EXPECT_EQ(o.local_port, 9333);
        EXPECT_FALSE(o.auto_port_enabled);
        EXPECT_FALSE(o.auto_port_scope);
        EXPECT_EQ(o.user_data_path, std::filesystem::path("/p"));
    }
}

TEST(LaunchOptions, Defaults) {
    LaunchOptions o;
    EXPECT_EQ(o.arguments, (std::vector<std::string>{
                               "--no-default-browser-check", "--disable-suggestions-ui", "--no-first-run",
                               "--disable-infobars", "--disable-popup-blocking", "--hide-crash-restore-bubble",
                               "--disable-features=PrivacySandboxSettings4"}));
    EXPECT_EQ(o.retry_times, 3u);
    EXPECT_EQ(o.retry_interval_millis, 2000u);
    EXPECT_EQ(o.page_load_timeout_millis, 30000u);
    EXPECT_EQ(o.script_timeout_millis, 30000u);
    EXPECT_EQ(o.base_timeout_millis, 10000u);
    EXPECT_EQ(o.width, 1280u);
    EXPECT_EQ(o.height, 900u);
    EXPECT_TRUE(o.disable_default_args);
    EXPECT_FALSE(o.headless || o.no_sandbox || o.incognito || o.ignore_certificate_errors || o.mute || o.no_js ||
                 o.no_imgs || o.auto_port_enabled || o.existing_only || o.system_user_path || o.new_env ||
                 o.clear_file_flags);
    EXPECT_EQ(o.load_mode, LoadMode::Normal);
    EXPECT_EQ(o.download_file_exists, DownloadFileExistsMode::Rename);
    EXPECT_TRUE(o.prefs.empty());
}

TEST(LaunchOptions, ArgumentsAddedOnceAndRemovedByName) {
    LaunchOptions o;
    auto before = o.arguments;
    o.set_argument("--no-first-run");
    EXPECT_EQ(o.arguments, before);

    o.arguments = {"--lang", "--lang=de", "--language=x", "--langx", "-lang"};
    o.remove_argument("--lang");
    EXPECT_EQ(o.arguments, (std::vector<std::string>{"--language=x", "--langx", "-lang"}));
    o.set_argument("--a").set_argument("--a=1").set_argument("--a");
    EXPECT_EQ(o.arguments, (std::vector<std::string>{"--language=x", "--langx", "-lang", "--a", "--a=1"}));
}

TEST(LaunchOptions, TextSettersStoreAsGiven) {
    LaunchOptions o;
    o.set_user_agent("").set_proxy(" http://u:p@h:1 ");
    EXPECT_EQ(o.user_agent, "");
    EXPECT_EQ(o.proxy, " http://u:p@h:1 ");
}

TEST(LaunchOptions, ModeParsers) {
    struct Case {
        const char* text;
        std::optional<LoadMode> load;
        std::optional<DownloadFileExistsMode> exists;
    };
    const Case cases[] = {
        {" EAGER ", LoadMode::Eager, std::nullopt},
        {"e", LoadMode::Eager, std::nullopt},
        {"Normal", LoadMode::Normal, std::nullopt},
        {"n", LoadMode::Normal, std::nullopt},
        {"none", LoadMode::None, std::nullopt},
        {"\u3000none\u00a0", LoadMode::None, std::nullopt},  // Unicode white space is trimmed
        {"no", std::nullopt, std::nullopt},
        {"O", std::nullopt, DownloadFileExistsMode::Overwrite},
        {"overwrite", std::nullopt, DownloadFileExistsMode::Overwrite},
        {" Rename\t", std::nullopt, DownloadFileExistsMode::Rename},
        {"r", std::nullopt, DownloadFileExistsMode::Rename},
        {"SKIP", std::nullopt, DownloadFileExistsMode::Skip},
        {"s", std::nullopt, DownloadFileExistsMode::Skip},
        {"", std::nullopt, std::nullopt},
        {"\xc3\x89" "AGER", std::nullopt, std::nullopt},  // only A-Z are folded
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto load = LoadMode::parse(c.text);
        ASSERT_EQ(load.has_value(), c.load.has_value());
        if (load) {
            EXPECT_EQ(*load, *c.load);
        } else {
            EXPECT_EQ(load.error().kind(), QuorvaleError::Kind::BrowserOperation);
            EXPECT_EQ(load.error().detail(), std::string("load mode must be one of normal/eager/none, got ") + c.text);
        }
        auto exists = DownloadFileExistsMode::parse(c.text);
        ASSERT_EQ(exists.has_value(), c.exists.has_value());
        if (exists) {
            EXPECT_EQ(*exists, *c.exists);
        } else {
            EXPECT_EQ(exists.error().detail(),
                      std::string("download file-exists mode must be one of rename/overwrite/skip, got ") + c.text);
        }
    }
}

TEST(LaunchOptions, FailedModeSetterLeavesOptionsUnchanged) {
    LaunchOptions o;
    ASSERT_TRUE(o.set_load_mode("eager"));
    auto bad = o.set_load_mode(" bogus ");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "browser operation failed: load mode must be one of normal/eager/none, got  bogus ");
    EXPECT_EQ(o.load_mode, LoadMode::Eager);
    ASSERT_TRUE(o.when_download_file_exists("skip"));
    EXPECT_FALSE(o.when_download_file_exists("x"));
    EXPECT_EQ(o.download_file_exists, DownloadFileExistsMode::Skip);
}

TEST(LaunchOptions, ProxyRedaction) {
    using quorvale::launch::redact_proxy;
    EXPECT_EQ(redact_proxy("http://user:secret@proxy:3128"), "http://user:***@proxy:3128");
    EXPECT_EQ(redact_proxy("user:secret@proxy:3128"), "user:***@proxy:3128");
    EXPECT_EQ(redact_proxy("socks5://user@proxy:1080"), "socks5://user:***@proxy:1080");
    EXPECT_EQ(redact_proxy("http://a:b@c@proxy:1/p@x"), "http://a:***@proxy:1/p@x");
    EXPECT_EQ(redact_proxy("10.0.0.1:3128"), "10.0.0.1:3128");
    EXPECT_EQ(redact_proxy("http://proxy/path@x"), "http://proxy/path@x");
}

TEST(LaunchOptions, ScopeTextFollowsTheLanguage) {
    quorvale::settings::testing::ScopedOverride chinese([](quorvale::SettingsSnapshot& s) { s.language = " ZH_CN "; });
    auto result = quorvale::launch::validate_auto_port_scope(7, 7);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), "auto_port 范围必须满足 0 < start < end，当前为 (7, 7)");
}
