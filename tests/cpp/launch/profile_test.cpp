#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "browser/launch_options.hpp"
#include "browser/profile.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

using quorvale::LaunchOptions;
using quorvale::QuorvaleError;
using Kind = QuorvaleError::Kind;
namespace fs = std::filesystem;
namespace launch = quorvale::launch;

namespace {

using quorvale::test::TempDir;

void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

using quorvale::test::read_file;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

boost::json::object object(const char* text) { return boost::json::parse(text).as_object(); }

}  // namespace

TEST(Profile, PreferencesWrittenSortedAndCompact) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        const char* prefs;
        std::vector<std::string> remove;
        std::string after;
    };
    const Case cases[] = {
        {"new file with dotted keys", std::nullopt, R"({"b.c": 1, "a": "x"})", {}, R"({"a":"x","b":{"c":1}})"},
        {"number on the way becomes an object", R"({"a": 5, "z": [1, 2]})", R"({"a.b": 1})", {}, R"({"a":{"b":1},"z":[1,2]})"},
        {"array on the way becomes an object", R"({"a": [1]})", R"({"a.b.c": true})", {}, R"({"a":{"b":{"c":true}}})"},
        {"object replaced by a value", R"({"a": {"x": 1}})", R"({"a": 1})", {}, R"({"a":1})"},
        {"value copied whole", "{}", R"({"a": {"n": [1, {"y": null, "x": 2}]}})", {}, R"({"a":{"n":[1,{"x":2,"y":null}]}})"},
        {"two dots name an empty member", "{}", R"({"a..b": 1})", {}, R"({"a":{"":{"b":1}}})"},
        {"removal through a number removes nothing", R"({"z": 1, "a": {"b": 3}})", "{}", {"a.b.c"}, R"({"a":{"b":3},"z":1})"},
        {"removal keeps siblings", R"({"a": {"b": {"c": 1, "d": 2}}})", "{}", {"a.b.c"}, R"({"a":{"b":{"d":2}}})"},
        {"emptied parent stays", R"({"a": {"b": 1}})", "{}", {"a.b", "missing.x", "a.q"}, R"({"a":{}})"},
        {"removal after setting", "{}", R"({"a.b": 1, "a.c": 2})", {"a.b"}, R"({"a":{"c":2}})"},
        {"array root kept for removals only", "[3, 1]", "{}", {"a"}, "[3,1]"},
        {"array root replaced when setting", "[3, 1]", R"({"k": 1})", {}, R"({"k":1})"},
        {"unparsable file counts as empty", "{oops", R"({"x": 1})", {}, R"({"x":1})"},
        {"empty file counts as empty", "", "{}", {"x"}, "{}"},
        {"numbers and texts survive",
         R"({"i": -3, "u": 18446744073709551615, "d": 1.5, "q": 0.25, "w": 2.0, "s": "\u00e9\u0001\"\\/", "t": "\ud83d\ude00"})",
         "{}", {}, "{\"d\":1.5,\"i\":-3,\"q\":0.25,\"s\":\"\xc3\xa9\\u0001\\\"\\\\/\",\"t\":\"\xf0\x9f\x98\x80\",\"u\":18446744073709551615,\"w\":2.0}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir.path() / "Default");
        fs::path file = dir.path() / "Default" / "Preferences";
        if (c.before) write(file, *c.before);
        auto result = launch::write_chrome_prefs(dir.path(), {}, object(c.prefs), c.remove);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(read_file(file), c.after);
        // Written through a temporary file beside it; nothing is left behind.
        EXPECT_EQ(names_in(dir.path() / "Default"), std::set<std::string>{"Preferences"});
    }
}

TEST(Profile, RewriteKeepsFilePermissions) {
    TempDir dir;
    fs::create_directories(dir.path() / "Default");
    fs::path prefs = dir.path() / "Default" / "Preferences";
    fs::path state = dir.path() / "Local State";
    write(prefs, "{}");
    write(state, "{}");
    ::chmod(prefs.c_str(), 0600);
    ::chmod(state.c_str(), 0640);
    ASSERT_TRUE(launch::write_chrome_prefs(dir.path(), {}, object(R"({"a": 1})"), {}));
    ASSERT_TRUE(launch::write_chrome_flags(dir.path(), {"f"}, false));
    EXPECT_EQ(mode_of(prefs), 0600u);
    EXPECT_EQ(mode_of(state), 0640u);
    EXPECT_EQ(read_file(prefs), R"({"a":1})");
}

TEST(Profile, PreferencesGoToTheNamedProfile) {
    struct Case {
        std::vector<std::string> arguments;
        const char* profile;
    };
    const Case cases[] = {
        {{}, "Default"},
        {{"--profile-directory=Work"}, "Work"},
        {{"--profile-directory=   "}, "Default"},
        {{"--profile-directory="}, "Default"},
        {{"--x", "--profile-directory= Two Words ", "--profile-directory=Later"}, " Two Words "},
        {{"--profile-directory"}, "Default"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::path user_data = dir.path() / "new" / "profile";  // created with its parents
        ASSERT_TRUE(launch::write_chrome_prefs(user_data, c.arguments, object(R"({"a": 1})"), {}));
        EXPECT_EQ(read_file(user_data / c.profile / "Preferences"), R"({"a":1})") << c.profile;
    }
}

TEST(Profile, PreferencesReadFailures) {
    TempDir dir;
    fs::create_directories(dir.path() / "Default");
    fs::path file = dir.path() / "Default" / "Preferences";
    write(file, "{\"a\": \"caf\xe9\"}");
    auto latin1 = launch::write_chrome_prefs(dir.path(), {}, object(R"({"x": 1})"), {});
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error().kind(), Kind::BrowserLaunch);
    EXPECT_EQ(latin1.error().detail(), "failed to read Chrome Preferences at browser config path " + file.string() +
                                           ": stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(file), "{\"a\": \"caf\xe9\"}");  // left as it was

    fs::remove(file);
    fs::create_directory(file);
    auto directory = launch::write_chrome_prefs(dir.path(), {}, object(R"({"x": 1})"), {});
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().detail(),
              "failed to read Chrome Preferences at browser config path " + file.string() + ": Is a directory");

    write(dir.path() / "plain", "");
    auto not_dir = launch::write_chrome_prefs(dir.path() / "plain", {}, object(R"({"x": 1})"), {});
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().detail(), "failed to create Chrome profile directory at browser config path " +
                                            (dir.path() / "plain" / "Default").string() + ": Not a directory");
}

TEST(Profile, LocalStateFlags) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::vector<std::string> flags;
        bool clear;
        std::string after;
    };
    const std::string with_number = R"({"other": true, "browser": {"x": 1, "enabled_labs_experiments": ["x", 7, "y", "x"]}})";
    const Case cases[] = {
        {"merged, deduplicated, texts only", with_number, {"y", "z", "z"}, false,
         R"({"browser":{"enabled_labs_experiments":["x","y","x","z"],"x":1},"other":true})"},
        {"clear keeps only the new flags", with_number, {"y", "z", "z"}, true,
         R"({"browser":{"enabled_labs_experiments":["y","z"],"x":1},"other":true})"},
        {"clear without flags empties the list", with_number, {}, true,
         R"({"browser":{"enabled_labs_experiments":[],"x":1},"other":true})"},
        {"missing file", std::nullopt, {"a@1"}, false, R"({"browser":{"enabled_labs_experiments":["a@1"]}})"},
        {"unparsable file", "not json", {"a"}, false, R"({"browser":{"enabled_labs_experiments":["a"]}})"},
        {"array root", "[1]", {"a"}, false, R"({"browser":{"enabled_labs_experiments":["a"]}})"},
        {"browser not an object", R"({"browser": 3})", {"a"}, false, R"({"browser":{"enabled_labs_experiments":["a"]}})"},
        {"experiments not an array", R"({"browser": {"enabled_labs_experiments": "a"}})", {"b"}, false,
         R"({"browser":{"enabled_labs_experiments":["b"]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path file = dir.path() / "Local State";
        if (c.before) write(file, *c.before);
        auto result = launch::write_chrome_flags(dir.path(), c.flags, c.clear);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(read_file(file), c.after);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Local State"});
    }
}

TEST(Profile, LocalStateNeedsAnExistingDirectory) {
    TempDir dir;
    fs::path missing = dir.path() / "missing";
    auto result = launch::write_chrome_flags(missing, {"a"}, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::BrowserLaunch);
    EXPECT_EQ(result.error().detail(), "failed to write Chrome Local State at browser config path " +
                                           (missing / "Local State").string() + ": No such file or directory");
    EXPECT_FALSE(fs::exists(missing));
}

TEST(Profile, TemporaryDirectoriesArePrivateAndFresh) {
    TempDir dir;
    LaunchOptions options;
    options.tmp_path = dir.path() / "nested" / "tmp";
    auto user_data = launch::resolve_launch_user_data_dir(options);
    ASSERT_TRUE(user_data) << user_data.error().message();
    EXPECT_TRUE(user_data->temporary);
    EXPECT_EQ(user_data->path.parent_path(), *options.tmp_path);
    EXPECT_TRUE(std::regex_match(user_data->path.filename().string(), std::regex("quorvale-browser-[1-9][0-9]*")));
    EXPECT_TRUE(fs::is_directory(user_data->path));
    EXPECT_EQ(mode_of(user_data->path), 0700u);

    auto first = launch::make_temp_download_dir(options.tmp_path);
    auto second = launch::make_temp_download_dir(options.tmp_path);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(std::regex_match(first->filename().string(), std::regex("quorvale-downloads-[1-9][0-9]*")));
    EXPECT_EQ(mode_of(*first), 0700u);
    EXPECT_EQ(mode_of(*second), 0700u);

    // A given profile is used as it is and not created; with auto_port it is ignored.
    options.user_data_path = dir.path() / "mine";
    auto given = launch::resolve_launch_user_data_dir(options);
    ASSERT_TRUE(given);
    EXPECT_FALSE(given->temporary);
    EXPECT_EQ(given->path, dir.path() / "mine");
    EXPECT_FALSE(fs::exists(dir.path() / "mine"));
    options.auto_port_enabled = true;
    auto ignored = launch::resolve_launch_user_data_dir(options);
    ASSERT_TRUE(ignored);
    EXPECT_TRUE(ignored->temporary);
    EXPECT_NE(ignored->path, dir.path() / "mine");
}

TEST(Profile, ExistingNamesAreNeverTakenOver) {
    TempDir dir;
    // Someone else planted the next names: a directory and a symbolic link to theirs.
    fs::create_directory(dir.path() / "p-100");
    fs::create_directory(dir.path() / "theirs");
    fs::create_directory_symlink(dir.path() / "theirs", dir.path() / "p-101");
    auto made = launch::detail::make_private_numbered_dir(dir.path(), "p-", 100);
    ASSERT_TRUE(made);
    EXPECT_NE(*made, dir.path() / "p-100");
    EXPECT_NE(*made, dir.path() / "p-101");
    EXPECT_EQ(made->parent_path(), dir.path());
    EXPECT_EQ(mode_of(*made), 0700u);
    EXPECT_TRUE(fs::is_empty(dir.path() / "theirs"));
}

TEST(Profile, TemporaryDirectoryFailure) {
    TempDir dir;
    write(dir.path() / "file", "");
    auto result = launch::make_temp_download_dir(dir.path() / "file");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::BrowserLaunch);
    std::string prefix = "failed to create browser download temp dir " + (dir.path() / "file").string() + "/quorvale-downloads-";
    EXPECT_EQ(result.error().detail().substr(0, prefix.size()), prefix);
    EXPECT_TRUE(result.error().detail().ends_with(": Not a directory")) << result.error().detail();

    LaunchOptions options;
    options.tmp_path = dir.path() / "file";
    auto profile = launch::resolve_launch_user_data_dir(options);
    ASSERT_FALSE(profile);
    EXPECT_TRUE(profile.error().detail().starts_with("failed to create browser user data temp dir ")) << profile.error().detail();
}

TEST(Profile, ResetUserDataDir) {
    TempDir dir;
    fs::path profile = dir.path() / "profile";
    fs::create_directories(profile / "Default");
    write(profile / "Default" / "Preferences", "{}");
    ASSERT_TRUE(launch::reset_browser_user_data_dir(profile));
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_TRUE(launch::reset_browser_user_data_dir(profile));  // missing: nothing to do

    fs::create_directories(dir.path() / "target");
    write(dir.path() / "target" / "keep", "x");
    fs::create_directory_symlink(dir.path() / "target", dir.path() / "link");
    ASSERT_TRUE(launch::reset_browser_user_data_dir(dir.path() / "link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
    EXPECT_TRUE(fs::exists(dir.path() / "target" / "keep"));

    write(dir.path() / "plain", "x");
    auto file = launch::reset_browser_user_data_dir(dir.path() / "plain");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), Kind::BrowserLaunch);
    EXPECT_EQ(file.error().detail(),
              "failed to reset browser user data dir " + (dir.path() / "plain").string() + ": Not a directory");
    EXPECT_TRUE(fs::exists(dir.path() / "plain"));
}

TEST(Profile, DownloadDirectory) {
    TempDir dir;
    ASSERT_TRUE(launch::create_download_directory(dir.path() / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
    EXPECT_TRUE(launch::create_download_directory(dir.path() / "a" / "b"));
    write(dir.path() / "f", "");
    auto failed = launch::create_download_directory(dir.path() / "f" / "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::BrowserOperation);
    EXPECT_EQ(failed.error().detail(),
              "failed to create download directory " + (dir.path() / "f" / "x").string() + ": Not a directory");
}

TEST(Profile, SystemUserDataDir) {
    const char* old = std::getenv("HOME");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(launch::system_user_data_dir(), fs::path("/home/u/.config/google-chrome"));
    ::setenv("HOME", "/home/\xff", 1);
    EXPECT_FALSE(launch::system_user_data_dir());
    ::unsetenv("HOME");
    EXPECT_FALSE(launch::system_user_data_dir());
    if (saved) ::setenv("HOME", saved->c_str(), 1);
}
