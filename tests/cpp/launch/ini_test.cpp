/*
 * Checks how launch options are read from ini text and how the ini file is found. Most tests are
 * tables: each row gives a text with either the fields that should differ from the defaults or the
 * exact error, and run_cases parses it and compares. The rows go from line syntax through
 * booleans, paths, port ranges and numbers to list and object literals. The last two tests use
 * real files in a temporary directory to check path lookup, the recorded source path and the kinds
 * of error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "browser/ini.hpp"
#include "options_dump.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using launch_test::Fields;
using quorvale::LaunchOptions;
using quorvale::QuorvaleError;
using Kind = QuorvaleError::Kind;
namespace fs = std::filesystem;

namespace {

// The default arguments in their dumped form, a bracketed list. Rows that add an argument cut off
// the closing bracket and append to it, so they need no change when the defaults do.
const std::string kDefaultArgs = launch_test::dump(LaunchOptions())["arguments"];

// One row of a table. When error is set the parse must fail and changed is not looked at;
// otherwise the parse must succeed. The default values of the last two members let a successful
// row stop after changed.
struct IniCase {
    const char* name;
    std::string text;
    Fields changed;                         // fields that differ from the defaults
    std::optional<std::string> error = {};  // or the exact detail of the failure
    // Compared only when error is set. The tables leave it at the default, since bad ini content
    // is reported as a browser operation error.
    Kind kind = Kind::BrowserOperation;
};

// Puts the lines under the chromium_options header. The lines may hold further headers of their
// own, which then end that section.
std::string chromium(const std::string& lines) { return "[chromium_options]\n" + lines; }

// An ASSERT returns from this function, so a parse that wrongly succeeds or fails skips the rest
// of the table. A differing error text or field is only recorded, and the next row still runs. The
// trace adds the row's name to the failure message.
void run_cases(const std::vector<IniCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = quorvale::launch::parse_launch_options_ini(c.text);
        if (c.error) {
            ASSERT_FALSE(result) << "expected failure " << *c.error;
            EXPECT_EQ(result.error().kind(), c.kind);
            EXPECT_EQ(result.error().detail(), *c.error);
        } else {
            ASSERT_TRUE(result) << result.error().message();
            // Compares the complete set of changes, so a field altered by accident fails the row
            // too.
            EXPECT_EQ(launch_test::changed_fields(*result), c.changed);
        }
    }
}

using quorvale::test::ScopedEnv;

}  // namespace

// A row with an empty list of changes means that the text parses but leaves the defaults alone, as
// with an unknown section or a key in the wrong case. The same holds for a value equal to the
// default: in the merging row the later headless = false wins and therefore does not show up in
// the result.
TEST(LaunchOptionsIni, LineGrammar) {
    // A line is cut at its first equals sign, so "user_agent = a=b==c" keeps "a=b==c". Comment
    // signs count only at the start of a line: in "headless = true # x" the value is "true # x",
    // which is not a boolean. A line in brackets is a header even with an equals sign inside, so
    // the headless entry after "[a=b]" belongs to an unknown section.
    run_cases({
        {"comments, blanks and unknown sections", "# c\n; c\n\n   \n[unknown]\nheadless = true\n", {}},
        {"keys are case-sensitive", chromium("Headless = true\n"), {}},
        {"empty value keeps the default", chromium("headless =\n"), {}},
        {"entries before the first section", "headless = true\n[chromium_options]\nmute = 1\n", {{"mute", "true"}}},
        {"line without equals", chromium("headless\nmute = on\n"), {{"mute", "true"}}},
        {"sections merge, later key wins",
         "[chromium_options]\nheadless = true\n[paths]\ntmp_path = /t\n[chromium_options]\nheadless = false\nmute = yes",
         {{"tmp_path", "/t"}, {"mute", "true"}}},
        {"section name trimmed", "[  chromium_options\t]\n  headless   =   TRUE  \n", {{"headless", "true"}}},
        {"section with equals sign is a header", chromium("[a=b]\nheadless = true\n"), {}},
        {"CRLF lines", "[chromium_options]\r\nheadless = true\r\nuser_agent = a=b\r\n\r\n", {{"headless", "true"}, {"user_agent", "a=b"}}},
        {"a byte-order mark is not part of the first header",
         "\xEF\xBB\xBF[chromium_options]\nheadless = true\n[paths]\ntmp_path = /t",
         {{"headless", "true"}, {"tmp_path", "/t"}}},
        {"only a leading byte-order mark goes", chromium("user_agent = \xEF\xBB\xBFx\n"), {{"user_agent", "\xEF\xBB\xBFx"}}},
        {"no trailing comments", chromium("headless = true # x\n"), {}, "invalid boolean in launch options ini: true # x"},
        {"semicolon is part of the value", chromium("headless = true ; note\n"), {}, "invalid boolean in launch options ini: true ; note"},
        {"value keeps later equals signs", chromium("user_agent = a=b==c\n"), {{"user_agent", "a=b==c"}}},
    });
}

TEST(LaunchOptionsIni, BooleansTextsAndPaths) {
    // The system profile path is built from HOME, so a fixed value makes the expected
    // /home/u/.config/google-chrome the same on each machine. It also shows that "~/dl" is kept as
    // written and not expanded.
    ScopedEnv home("HOME", "/home/u");
    run_cases({
        {"boolean words",
         chromium("headless = Yes\nincognito = ON\nmute = 1\nno_js = true\nno_imgs = 0\nexisting_only = off\nnew_env = No\n"
                  "ignore_certificate_errors = FALSE\n"),
         {{"headless", "true"}, {"incognito", "true"}, {"mute", "true"}, {"no_js", "true"}}},
        {"bad boolean", chromium("headless = y\n"), {}, "invalid boolean in launch options ini: y"},
        {"paths as written",
         "[paths]\ndownload_path = ~/dl\ntmp_path = rel/tmp\ncache_path = /c\n[chromium_options]\nbrowser_path = /usr/bin/x y\n",
         {{"download_path", "~/dl"}, {"tmp_path", "rel/tmp"}, {"cache_path", "/c"}, {"browser_path", "/usr/bin/x y"}}},
        {"load mode", chromium("load_mode = Eager\n"), {{"load_mode", "1"}}},
        {"bad load mode", chromium("load_mode = bogus\n"), {}, "load mode must be one of normal/eager/none, got bogus"},
        {"https proxy when http is empty", "[proxies]\nhttp =\nhttps = 10.0.0.1:3128\n", {{"proxy", "10.0.0.1:3128"}}},
        {"http proxy wins", "[proxies]\nhttps = 10.0.0.1:3128\nhttp = 10.0.0.2:8080\n", {{"proxy", "10.0.0.2:8080"}}},
        {"profile directory after arguments",
         chromium("arguments = ['--a', '--profile-directory=Default']\nuser = Profile 2\n"),
         {{"arguments", "[--a, --profile-directory=Profile 2]"}}},
        {"profile directory added to the defaults", chromium("user = Work\n"),
         {{"arguments", kDefaultArgs.substr(0, kDefaultArgs.size() - 1) + ", --profile-directory=Work]"}}},
        {"system profile wins over user_data_path", "[paths]\nuser_data_path = /p\n[chromium_options]\nsystem_user_path = true\n",
         {{"user_data_path", "/home/u/.config/google-chrome"}, {"system_user_path", "true"}}},
        {"user_data_path alone", "[paths]\nuser_data_path = /p\n", {{"user_data_path", "/p"}}},
        {"address normalised", chromium("address = localhost:9333\n"),
         {{"address", "127.0.0.1:9333"}, {"local_port", "9333"}}},
        {"ws address", chromium("address = ws://127.0.0.1:9222/devtools/browser/x\n"),
         {{"address", "127.0.0.1:9222"}, {"ws_address", "ws://127.0.0.1:9222/devtools/browser/x"}, {"local_port", "9222"}}},
    });
}

// The value is either a boolean or a range. A boolean that means true selects the default range,
// so "1" gives (9600, 59600) and is not read as a port. Other text needs a comma, which is why "5"
// is refused as a scope and not as a number.
TEST(LaunchOptionsIni, AutoPort) {
    // Parentheses and blanks around the numbers are dropped, even when doubled, but square
    // brackets stay and make the start "[1" an invalid number. The end must fit in 16 bits, so
    // 65536 is too large. Both numbers are read before their order is checked. Turning auto port
    // on drops an address and profile path set earlier, so neither is among the changes; turning
    // it off leaves them.
    run_cases({
        {"parenthesised range", chromium("auto_port = (9600, 9700)\n"), {{"auto_port", "true"}, {"auto_port_scope", "(9600, 9700)"}}},
        {"bare range", chromium("auto_port = 9600,9700\n"), {{"auto_port", "true"}, {"auto_port_scope", "(9600, 9700)"}}},
        {"doubled parentheses", chromium("auto_port = ((9600 , 9700))\n"), {{"auto_port", "true"}, {"auto_port_scope", "(9600, 9700)"}}},
        {"plus signs", chromium("auto_port = +1,+2\n"), {{"auto_port", "true"}, {"auto_port_scope", "(1, 2)"}}},
        {"1 is a boolean", chromium("auto_port = 1\n"), {{"auto_port", "true"}, {"auto_port_scope", "(9600, 59600)"}}},
        {"reversed range", chromium("auto_port = (9700, 9600)\n"), {}, "auto_port scope must satisfy 0 < start < end, got (9700, 9600)"},
        {"zero start", chromium("auto_port = 0,5\n"), {}, "auto_port scope must satisfy 0 < start < end, got (0, 5)"},
        {"list brackets", chromium("auto_port = [1, 2]\n"), {}, "invalid auto_port scope start in launch options ini: invalid digit found in string"},
        {"empty start", chromium("auto_port = (, 2)\n"), {}, "invalid auto_port scope start in launch options ini: cannot parse integer from empty string"},
        {"end too large", chromium("auto_port = (1, 65536)\n"), {}, "invalid auto_port scope end in launch options ini: number too large to fit in target type"},
        {"negative end", chromium("auto_port = (1, -2)\n"), {}, "invalid auto_port scope end in launch options ini: invalid digit found in string"},
        {"no comma", chromium("auto_port = 5\n"), {}, "invalid auto_port scope in launch options ini: 5"},
        {"no comma keeps parentheses in the text", chromium("auto_port = (5)\n"), {}, "invalid auto_port scope in launch options ini: (5)"},
        {"auto port clears an earlier address and profile",
         "[paths]\nuser_data_path = /p\n[chromium_options]\naddress = localhost:9333\nauto_port = true\n",
         {{"auto_port", "true"}, {"auto_port_scope", "(9600, 59600)"}}},
        {"auto port off keeps the address", chromium("address = localhost:9333\nauto_port = false\n"),
         {{"address", "127.0.0.1:9333"}, {"local_port", "9333"}}},
    });
}

// Seconds in the file become whole milliseconds, and the fraction is cut off, not rounded. The
// double nearest to 1.001 lies slightly below it, so the base timeout is 1000 and not 1001; in the
// same way 0.0004 seconds gives 0.
TEST(LaunchOptionsIni, NumbersAndSeconds) {
    // Very large values split into two cases. 1e300 is still a finite double and is held at the
    // largest 64-bit number, while 1e400 or 400 nines exceed a double, count as infinite and give
    // 0. Hex numbers and nan(1) are refused although strtod accepts them. The retry_times value
    // 18446744073709551616 is 2 to the power 64, one more than fits. In the last row the boolean
    // error is reported although retry_times stands first in the text, because the order of checks
    // does not follow the file.
    run_cases({
        {"seconds", "[others]\nretry_interval = 1.5\n[timeouts]\nbase = 1.001\npage_load = 2\nscript = .25\n",
         {{"retry_interval_millis", "1500"}, {"base_timeout_millis", "1000"}, {"page_load_timeout_millis", "2000"},
          {"script_timeout_millis", "250"}}},
        // The keywords refuse these; stored in a file, they read as 0 ms.
        {"non-positive and non-finite give 0",
         "[others]\nretry_interval = -1\n[timeouts]\nbase = nan\npage_load = INF\nscript = 1e400\n",
         {{"retry_interval_millis", "0"}, {"base_timeout_millis", "0"}, {"page_load_timeout_millis", "0"},
          {"script_timeout_millis", "0"}}},
        {"more infinities", "[timeouts]\nbase = -inf\npage_load = +Infinity\nscript = " + std::string(400, '9') + "\n",
         {{"base_timeout_millis", "0"}, {"page_load_timeout_millis", "0"}, {"script_timeout_millis", "0"}}},
        {"zero, tiny and huge",
         "[others]\nretry_interval = 0.0004\n[timeouts]\nbase = 1e300\npage_load = -0\nscript = 5.\n",
         {{"retry_interval_millis", "0"}, {"base_timeout_millis", "18446744073709551615"}, {"page_load_timeout_millis", "0"},
          {"script_timeout_millis", "5000"}}},
        {"below a double's range", "[timeouts]\nbase = 1e-400\npage_load = 0." + std::string(400, '0') + "1\n",
         {{"base_timeout_millis", "0"}, {"page_load_timeout_millis", "0"}}},
        {"exponent", "[timeouts]\nbase = 2.5E-1\n", {{"base_timeout_millis", "250"}}},
        {"comma decimal", "[others]\nretry_interval = 1,5\n", {}, "invalid retry_interval in launch options ini: invalid float literal"},
        {"hex is no float", "[timeouts]\nbase = 0x10\n", {}, "invalid base timeout in launch options ini: invalid float literal"},
        {"bare exponent", "[timeouts]\npage_load = e5\n", {}, "invalid page_load timeout in launch options ini: invalid float literal"},
        {"nan with payload", "[timeouts]\nscript = nan(1)\n", {}, "invalid script timeout in launch options ini: invalid float literal"},
        {"retry times with plus", "[others]\nretry_times = +4\n", {{"retry_times", "4"}}},
        {"negative retry times", "[others]\nretry_times = -1\n", {}, "invalid retry_times in launch options ini: invalid digit found in string"},
        {"retry times too large", "[others]\nretry_times = 18446744073709551616\n", {},
         "invalid retry_times in launch options ini: number too large to fit in target type"},
        {"first failing key in table order wins", "[others]\nretry_times = x\n[chromium_options]\nheadless = maybe\n", {},
         "invalid boolean in launch options ini: maybe"},
    });
}

// Values may be JSON or use Python's quotes and the words True, False and None. The error text
// tells which stage refused a value: the quoted strings, the syntax, or the shape of the result.
// So "--a" is a syntax error, while '--a' is a good string but not a list.
TEST(LaunchOptionsIni, JsonAndPythonLiterals) {
    // Single-quoted strings are rewritten with double quotes: \' becomes a plain apostrophe, a
    // double quote inside gains a backslash, and an unknown escape such as \q keeps just its
    // letter. Python's tuples and trailing commas are not accepted. A flags object is put in name
    // order, with None giving the bare name, so {'b': None, 'a': 1} becomes "a@1" and "b"; a flags
    // list keeps its order. A text that ends in a backslash has its own error, apart from a
    // missing closing quote.
    run_cases({
        {"python list", chromium("arguments = ['--a', \"--b\"]\n"), {{"arguments", "[--a, --b]"}}},
        {"json list", chromium("arguments = [\"--a=1\", \"--a=1\"]\n"), {{"arguments", "[--a=1, --a=1]"}}},
        {"empty list", chromium("arguments = []\n"), {{"arguments", "[]"}}},
        {"not a literal", chromium("arguments = --a\n"), {}, "invalid arguments value in launch options ini: syntax error"},
        {"single text is not a list", chromium("arguments = '--a'\n"), {}, "invalid arguments list in launch options ini: expected list"},
        {"number item", chromium("arguments = [1]\n"), {}, "invalid arguments list in launch options ini: expected string items"},
        {"tuples are not understood", chromium("extensions = ('/e1',)\n"), {}, "invalid extensions value in launch options ini: syntax error"},
        {"trailing comma", chromium("extensions = ['/e1',]\n"), {}, "invalid extensions value in launch options ini: syntax error"},
        {"extensions", chromium("extensions = ['/e 1', 'rel']\n"), {{"extensions", "[/e 1, rel]"}}},
        {"python dict", chromium("prefs = {'download': {'prompt_for_download': False}, 'x': None, 'y': True}\n"),
         {{"prefs", R"({"download":{"prompt_for_download":false},"x":null,"y":true})"}}},
        {"escaped apostrophe", chromium(R"(prefs = {'a': 'it\'s', 'b': "say \"hi\"", 'c': 'x\ny\tz\\w\q'})" "\n"),
         {{"prefs", R"({"a":"it's","b":"say \"hi\"","c":"x\ny\tz\\wq"})"}}},
        {"other quote inside", chromium(R"(prefs = {"a": "it's", 'b': 'a"b'})" "\n"), {{"prefs", R"({"a":"it's","b":"a\"b"})"}}},
        {"json words pass through", chromium("prefs = {'a': true, 'b': null, 'c': [1.5, -2]}\n"),
         {{"prefs", R"({"a":true,"b":null,"c":[1.5,-2]})"}}},
        {"non-ascii text", chromium("prefs = {'名': '值'}\n"), {{"prefs", R"({"名":"值"})"}}},
        {"dotted names kept whole", chromium("prefs = {\"a.b\": 1}\n"), {{"prefs", R"({"a.b":1})"}}},
        {"prefs must be an object", chromium("prefs = [1]\n"), {}, "invalid prefs object in launch options ini: expected object"},
        {"unknown word", chromium("prefs = {'a': Nothing}\n"), {}, "invalid prefs value in launch options ini: syntax error"},
        {"truncated", chromium("prefs = {'a': 1\n"), {}, "invalid prefs value in launch options ini: incomplete JSON"},
        {"unterminated text", chromium("prefs = {'a': 'x}\n"), {}, "unterminated Python-style string in launch options ini"},
        {"lone quote at the end", chromium("prefs = '\n"), {}, "unterminated Python-style string in launch options ini"},
        {"backslash at the end", chromium("prefs = {'a': 'x\\\n"), {}, "invalid Python-style string in launch options ini"},
        {"flag object in name order", chromium("flags = {'b': None, 'a': 1, 'c': 'on', 'd': True, 'e': 1.5}\n"),
         {{"flags", "[a@1, b, c@on, d@true, e@1.5]"}}},
        {"flag list", chromium("flags = ['x@2', 'y']\n"), {{"flags", "[x@2, y]"}}},
        {"flag object with array", chromium("flags = {'a': [1]}\n"), {}, "invalid flags object in launch options ini: expected scalar values"},
        {"flag list with number", chromium("flags = ['x', 2]\n"), {}, "invalid flags list in launch options ini: expected string items"},
        {"flag text", chromium("flags = 'x'\n"), {}, "invalid flags in launch options ini: expected list or object"},
    });
}

namespace {

using quorvale::test::TempDir;
using quorvale::test::ScopedCwd;

// Binary mode keeps the bytes exactly as given. The stream is a temporary that closes at the end
// of the statement, so the file is complete when the caller goes on to read it.
void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

// The steps build on each other: files made early are used later, and the working directory stays
// changed from the relative lookup on.
TEST(LaunchOptionsIni, FileLookup) {
    TempDir dir;
    write(dir.path() / "a.ini", "[chromium_options]\nheadless = true\n");
    fs::create_directory(dir.path() / "conf");
    write(dir.path() / "conf" / "config.ini", "[chromium_options]\nmute = true\n");

    // An absolute file, then a relative one, then a directory meaning its config.ini.
    auto absolute = LaunchOptions::from_ini(dir.path() / "a.ini");
    ASSERT_TRUE(absolute) << absolute.error().message();
    EXPECT_TRUE(absolute->headless);
    // The options remember which file they came from. The checks below expect an absolute path
    // here even when a relative one was given.
    EXPECT_EQ(absolute->source_ini_path, dir.path() / "a.ini");

    // Declared after dir, so it is destroyed first, while the directory still exists. It also
    // makes the lookups without a path run in a place that holds no xq_configs.ini yet.
    ScopedCwd cwd(dir.path());
    auto relative = LaunchOptions::from_ini(fs::path("a.ini"));
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->source_ini_path, dir.path() / "a.ini");
    auto directory = LaunchOptions::from_ini(fs::path("conf"));
    ASSERT_TRUE(directory);
    EXPECT_TRUE(directory->mute);
    // For a directory the recorded source is the config.ini inside it, not the directory that was
    // passed.
    EXPECT_EQ(directory->source_ini_path, dir.path() / "conf" / "config.ini");

    // Without a path: no xq_configs.ini means the build-time configs.ini.
    const fs::path fallback = fs::path(QUORVALE_DATA_DIR) / "configs.ini";
    // Only the path is resolved here, so the check does not depend on what the installed file
    // contains.
    auto resolved = quorvale::launch::resolve_launch_options_ini_path(std::nullopt);
    ASSERT_TRUE(resolved);
    // The fallback itself may be a directory, and then the same rule applies as for a given path:
    // its config.ini is meant.
    EXPECT_EQ(*resolved, fs::is_directory(fallback) ? fallback / "config.ini" : fallback);

    // A directory named xq_configs.ini is not a regular file and is not used.
    fs::create_directory(dir.path() / "xq_configs.ini");
    write(dir.path() / "xq_configs.ini" / "config.ini", "[chromium_options]\nmute = true\n");
    EXPECT_EQ(*quorvale::launch::resolve_launch_options_ini_path(std::nullopt), *resolved);
    // The symbolic link below needs this name, so the directory has to go first.
    fs::remove_all(dir.path() / "xq_configs.ini");

    // A regular xq_configs.ini, also through a symbolic link.
    write(dir.path() / "real.ini", "[chromium_options]\nno_js = true\n");
    fs::create_symlink(dir.path() / "real.ini", dir.path() / "xq_configs.ini");
    auto found = LaunchOptions::from_ini();
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->no_js);
    // The recorded source is the link's own path and not real.ini, which it points to.
    EXPECT_EQ(found->source_ini_path, dir.path() / "xq_configs.ini");
}

// Problems with the file itself are of kind Io, whether it cannot be opened or cannot be decoded,
// while bad content is a browser operation error as in the tables above.
TEST(LaunchOptionsIni, FileErrors) {
    TempDir dir;
    // A path that was given explicitly has to exist; the lookup does not move on to the fallback
    // file.
    auto missing = LaunchOptions::from_ini(dir.path() / "missing.ini");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::Io);
    EXPECT_EQ(missing.error().detail(), "No such file or directory");

    // In UTF-8 the byte e9 starts a sequence of three bytes, but a newline follows, so the text is
    // invalid. The load fails as a whole instead of replacing the byte.
    write(dir.path() / "latin1.ini", "[chromium_options]\nuser_agent = caf\xe9\n");
    auto latin1 = LaunchOptions::from_ini(dir.path() / "latin1.ini");
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error().kind(), Kind::Io);
    EXPECT_EQ(latin1.error().detail(), "stream did not contain valid UTF-8");

    write(dir.path() / "bad.ini", "[chromium_options]\nheadless = maybe\n");
    auto bad = LaunchOptions::from_ini(dir.path() / "bad.ini");
    ASSERT_FALSE(bad);
    // message() puts a prefix for the kind of error in front of the detail. The tables compare
    // only the detail, so this check covers the full text a user would see.
    EXPECT_EQ(bad.error().message(), "browser operation failed: invalid boolean in launch options ini: maybe");
}
