// Element, shadow-root and page script wrappers, value readers, target normalisation and
// history arithmetic.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

#include "element/script.hpp"
#include "page/scripts.hpp"
#include "protocol.hpp"
#include "shadow_root/script.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace json = boost::json;
using namespace quorvale;

namespace {

// Checks, without a browser, the text and number work around scripts and navigation. One group
// compares generated JavaScript with its exact expected text, another turns returned JSON values
// into C++ types or errors, and a third decides whether a string is a file, a function or an
// address. The last works out history positions. The file tests build their own directory and
// change the working directory only within a block, so the tests share no state.
json::value parse(std::string_view text) { return json::parse(text); }

// Adds a way to create files to the shared temporary directory helper.
struct TempDir : quorvale::test::TempDir {
    TempDir() : quorvale::test::TempDir("qv-nav") {}
    std::filesystem::path write(const std::string& name, std::string_view content) const {
        auto p = path() / name;
        // Binary mode keeps the bytes as given, which the malformed UTF-8 case needs. The stream
        // is a temporary, so the file is closed before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

using quorvale::test::ScopedCwd;

}  // namespace

TEST(ElementScript, BuildsBothTemplates) {
    // Statements go into an ordinary function, which has its own this, so apply has to hand the
    // element on.
    EXPECT_EQ(*element::build_js_invocation("return !this.disabled;", json::array{}, false),
              "function() { const __args = []; return (function(...args) { return !this.disabled; }).apply(this, __args); }");
    // An expression goes into an arrow function, which takes this from the function around it, so
    // the arguments are simply spread. They are embedded as JSON, which escapes the quote in a"b.
    EXPECT_EQ(*element::build_js_invocation("args[0] + 1", json::array{1, "a\"b"}, true),
              "function() { const __args = [1,\"a\\\"b\"]; return ((...args) => (args[0] + 1))(...__args); }");
    // Shadow roots must get exactly the same text as elements.
    EXPECT_EQ(*shadow_root::build_js_invocation("return 1;", json::array{}, false),
              *element::build_js_invocation("return 1;", json::array{}, false));
}

TEST(PageScript, BuildsBothTemplates) {
    // The page form calls itself at once, as there is no object to call it on. The line break
    // after the script keeps a trailing // comment from swallowing the closing brackets.
    EXPECT_EQ(*page::build_page_js_expression("args[0] + args[1]", json::array{1, 2}, true),
              "(() => { const __args = [1,2]; return ((...args) => (args[0] + args[1]\n))(...__args); })()");
    // Statements get globalThis as this, where the element form passes the element.
    EXPECT_EQ(*page::build_page_js_expression("return document.title;", json::array{}, false),
              "(() => { const __args = []; return (function(...args) { return document.title;\n }).apply(globalThis, __args); })()");
    // The address is embedded as a JSON string, so a quote in it cannot end the literal early.
    EXPECT_EQ(*page::navigation_script("http://x/\"a\""),
              "(() => { window.location.href = \"http://x/\\\"a\\\"\"; return true; })()");
}

TEST(ElementScript, JsonStringEscapesOnlyWhatJsonRequires) {
    EXPECT_EQ(*element::json_string(""), "\"\"");
    EXPECT_EQ(*element::json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    // Letters outside ASCII and the slash need no escape in JSON and stay as they are.
    EXPECT_EQ(*element::json_string("é中/</script>"), "\"é中/</script>\"");
}

TEST(ElementScript, ValueAsBool) {
    EXPECT_TRUE(*element::value_as_bool(json::value(true), "displayed"));
    // Null is not taken as false: anything but a bool would hide a script that failed to answer.
    // The message carries the name of the state and the value.
    auto bad = element::value_as_bool(json::value(nullptr), "displayed");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), QuorvaleError::Kind::JavaScript);
    EXPECT_EQ(bad.error().detail(), "displayed state script did not return a bool: null");
}

TEST(ElementScript, ValueAsString) {
    EXPECT_EQ(*element::value_as_string(json::value("x"), "tagName"), "x");
    // Null means that the element has no such text, which is reported as not found; a value of the
    // wrong type, such as 3 below, is a script error instead.
    auto null = element::value_as_string(json::value(nullptr), "textContent");
    ASSERT_FALSE(null);
    EXPECT_EQ(null.error().kind(), QuorvaleError::Kind::ElementNotFound);
    EXPECT_EQ(null.error().detail(), "textContent is unavailable");
    auto num = element::value_as_string(json::value(3), "tagName");
    ASSERT_FALSE(num);
    EXPECT_EQ(num.error().kind(), QuorvaleError::Kind::JavaScript);
    EXPECT_EQ(num.error().detail(), "tagName did not return a string: 3");
}

TEST(ElementScript, ValueAsOptionalString) {
    // Scalars are turned into text, so 2.5 gives "2.5" and false gives "false". Null gives no
    // value, which stays distinct from the empty string.
    struct Case {
        const char* json;
        std::optional<std::string> want;
    } cases[] = {
        {"false", "false"}, {"true", "true"}, {"3", "3"}, {"-2", "-2"}, {"2.5", "2.5"},
        {"null", std::nullopt}, {"\"\"", ""}, {"\"t\"", "t"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.json);
        auto got = element::value_as_optional_string(&v, "href");
        ASSERT_TRUE(got) << c.json;
        EXPECT_EQ(*got, c.want) << c.json;
        // The shadow-root reader takes a reference where the element reader takes a pointer; for
        // the same value both must agree.
        auto twin = shadow_root::value_as_optional_string(v, "href");
        ASSERT_TRUE(twin);
        EXPECT_EQ(*twin, c.want);
    }
    // A null pointer, meaning no value at all, reads the same as JSON null.
    EXPECT_EQ(*element::value_as_optional_string(nullptr, "href"), std::nullopt);
    // Arrays and objects have no plain text form and are refused, with their JSON in the message.
    for (const char* bad : {"[]", "{\"a\":1}"}) {
        auto v = parse(bad);
        auto got = element::value_as_optional_string(&v, "href");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), QuorvaleError::Kind::JavaScript);
        EXPECT_EQ(got.error().detail(), std::string("href did not return a string-compatible value: ") + bad);
    }
}

TEST(ElementScript, ValueAsF64Pair) {
    // The pair may also arrive as JSON text inside a string, here with blanks around it.
    auto from_text = element::value_as_f64_pair(json::value(" [1, 2.5] "), "point");
    ASSERT_TRUE(from_text);
    EXPECT_EQ(*from_text, std::make_pair(1.0, 2.5));
    EXPECT_EQ(*element::value_as_f64_pair(parse("[1, 2.5]"), "point"), std::make_pair(1.0, 2.5));
    // The first number is the largest unsigned 64-bit value, too big for a signed one, and the
    // second is negative, so both integer forms must convert. As a double the first rounds to 2 to
    // the power 64, and so does the expected literal.
    EXPECT_EQ(*element::value_as_f64_pair(parse("[18446744073709551615, -3]"), "point"),
              std::make_pair(18446744073709551615.0, -3.0));

    // Only the start of the message is compared, because the parse failure ends in the JSON
    // parser's own words. Text that is not JSON is a serialization error; JSON of the wrong shape
    // is a script error.
    struct Case {
        json::value value;
        QuorvaleError::Kind kind;
        std::string detail_prefix;
    } cases[] = {
        {parse("[1]"), QuorvaleError::Kind::JavaScript, "point did not return exactly two coordinates"},
        {json::value("[\"a\", 1]"), QuorvaleError::Kind::JavaScript, "point x coordinate was not numeric: \"a\""},
        {parse("[1, null]"), QuorvaleError::Kind::JavaScript, "point y coordinate was not numeric: null"},
        {json::value("{"), QuorvaleError::Kind::Serialization, "failed to parse point coordinate pair: "},
        {parse("7"), QuorvaleError::Kind::JavaScript, "point did not return a coordinate pair"},
    };
    for (const auto& c : cases) {
        auto got = element::value_as_f64_pair(c.value, "point");
        ASSERT_FALSE(got) << json::serialize(c.value);
        EXPECT_EQ(got.error().kind(), c.kind);
        EXPECT_TRUE(got.error().detail().starts_with(c.detail_prefix)) << got.error().detail();
    }
}

TEST(ScriptFile, OnlyReadableUtf8RegularFilesReplaceTheText) {
    TempDir dir;
    auto good = dir.write("s.js", "return document.title;");
    // The byte 0xFF cannot occur in UTF-8, so this file exists and can be read but must not count
    // as a script.
    dir.write("bad.js", "\xff\xfe");
    std::filesystem::create_symlink(good, dir.path() / "link.js");
    EXPECT_EQ(element::script_file_text(good.string()), "return document.title;");
    // A link is judged by the file it leads to.
    EXPECT_EQ(element::script_file_text((dir.path() / "link.js").string()), "return document.title;");
    EXPECT_EQ(element::script_file_text((dir.path() / "bad.js").string()), std::nullopt);
    // Neither a directory nor a missing path is an error: the caller gets no text and can treat
    // the string as the script itself.
    EXPECT_EQ(element::script_file_text(dir.path().string()), std::nullopt);
    EXPECT_EQ(element::script_file_text((dir.path() / "missing.js").string()), std::nullopt);
    EXPECT_EQ(element::script_file_text("1 + 1"), std::nullopt);
    {
        // Bare names are resolved against the working directory, which is dir for this block.
        ScopedCwd cwd(dir.path());
        EXPECT_EQ(element::script_file_text("s.js"), "return document.title;");
        // the whole text is the path: no trimming
        EXPECT_EQ(element::script_file_text(" s.js"), std::nullopt);
    }
}

// Only the opening of the text is examined. The arrow must follow the bracket that closes the
// first one, so "(a, (b)) \n => a" counts although it nests, while "(1) + (() => 2)" does not.
// Unclosed brackets never match, and neither does a longer word such as "functional".
TEST(PageEvaluate, FunctionLookingTexts) {
    struct Case {
        const char* text;
        bool function;
    } cases[] = {
        {"function () { return 1; }", true},
        {"  async   function f() {}", true},
        {"async function(){}", false},  // needs the blank after "function"
        {"() => 7", true},
        {" (a, (b)) \n => a", true},
        {"(1 + 2)", false},
        {"(1) + (() => 2)", false},
        {"((", false},
        {"1 + 1", false},
        {"functional()", false},
        {"async () => 1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(page::looks_like_function(c.text), c.function) << c.text;
}

TEST(Navigation, WebTargetsAreByteExact) {
    EXPECT_TRUE(page::is_web_target("http://a"));
    EXPECT_TRUE(page::is_web_target("https://a"));
    // The scheme is compared with its case, so capitals do not match.
    EXPECT_FALSE(page::is_web_target("HTTP://a"));
    EXPECT_FALSE(page::is_web_target("about:blank"));
}

TEST(Navigation, TargetNormalisation) {
    TempDir dir;
    dir.write("page one.html", "<p>x</p>");
    std::filesystem::create_directory(dir.path() / "sub");
    // The temporary directory may itself be reached through a link, and normalising resolves
    // links, so the expected addresses are built from the resolved path.
    auto canon = std::filesystem::canonical(dir.path()).string();
    {
        ScopedCwd cwd(dir.path());
        // A name that exists becomes an absolute file address, with the blank escaped as %20.
        EXPECT_EQ(*page::normalize_navigation_target("page one.html"), "file://" + canon + "/page%20one.html");
        EXPECT_EQ(*page::normalize_navigation_target("sub/../page one.html"), "file://" + canon + "/page%20one.html");
        // A directory counts as an existing target too.
        EXPECT_EQ(*page::normalize_navigation_target("sub"), "file://" + canon + "/sub");
        // A name that matches nothing on disk passes through unchanged and without an error.
        EXPECT_EQ(*page::normalize_navigation_target("missing.html"), "missing.html");
    }
    EXPECT_EQ(*page::normalize_navigation_target("http://127.0.0.1/x"), "http://127.0.0.1/x");
    EXPECT_EQ(*page::normalize_navigation_target("about:blank"), "about:blank");
    EXPECT_EQ(*page::normalize_navigation_target(""), "");
    // The host localhost means this machine and is dropped. The path is cleaned of its ".." and
    // keeps one %20, not a doubly escaped one.
    EXPECT_EQ(*page::normalize_navigation_target("file://localhost" + canon + "/sub/../page%20one.html"),
              "file://" + canon + "/page%20one.html");
    EXPECT_EQ(*page::normalize_navigation_target("file:///no/such/file.html"), "file:///no/such/file.html");
    // A query and a fragment stay, as the parser writes them; an empty one too.
    EXPECT_EQ(*page::normalize_navigation_target("file://" + canon + "/sub/../page%20one.html?a=1 2#s\"c"),
              "file://" + canon + "/page%20one.html?a=1%202#s%22c");
    EXPECT_EQ(*page::normalize_navigation_target("file://" + canon + "/sub#"), "file://" + canon + "/sub#");
    EXPECT_EQ(*page::normalize_navigation_target("file://" + canon + "/sub?#x"), "file://" + canon + "/sub?#x");

    // A file address that names another host has no local path, so it is refused rather than
    // passed on.
    auto other = page::normalize_navigation_target("file://otherhost/x");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), QuorvaleError::Kind::PageOperation);
    EXPECT_EQ(other.error().detail(), "invalid file url: file://otherhost/x");
    // The bracket of the IPv6 host is never closed, so parsing fails and the parser's reason
    // follows the address in the message.
    auto bad = page::normalize_navigation_target("file://[::1");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().detail().starts_with("invalid file url: file://[::1: ")) << bad.error().detail();
}

// The browser opens an address of up to 2 MiB characters as it writes it, and refuses a longer
// one each time it is asked.
TEST(Navigation, AddressesLongerThanTheBrowserOpensAreRefused) {
    constexpr std::size_t most = 2 * 1024 * 1024;
    const std::string data = "data:text/html,";
    // The filler makes up the difference to the wanted total. The prefix has 15 characters, so
    // padded(most) adds 2097137 letters and lands exactly on the limit. The length must be at
    // least that of the prefix.
    const auto padded = [&](std::size_t length) { return data + std::string(length - data.size(), 'a'); };
    struct Case {
        const char* what;
        std::string target;
        std::size_t written;  // 0: taken
    } cases[] = {
        {"at the limit", padded(most), 0},
        {"one past it", padded(most + 1), most + 1},
        {"far past it", padded(3 * most), 3 * most},
        // each é is written as %C3%A9
        {"short, but past it once escaped", data + [] {
             // Each é is two bytes here and six characters once escaped: 800015 bytes grow to
             // 2400015 characters, past the limit of 2097152.
             std::string s;
             for (int i = 0; i < 400'000; ++i) s += "\xc3\xa9";
             return s;
         }(), data.size() + 400'000 * 6},
        {"escaped, still within it", data + std::string(1'000'000, 'a') + [] {
             // 15 + 1000000 + 150000 * 6 gives 1900015 characters, still within the limit.
             std::string s;
             for (int i = 0; i < 150'000; ++i) s += "\xc3\xa9";
             return s;
         }(), 0},
    };
    for (const auto& c : cases) {
        auto normalized = page::normalize_navigation_target(c.target);
        if (c.written == 0) {
            // An accepted address comes back byte for byte: the escaped form is only measured, not
            // returned.
            EXPECT_TRUE(normalized && *normalized == c.target) << c.what;
            continue;
        }
        ASSERT_FALSE(normalized) << c.what;
        // Callers of the protocol see this kind, so the check goes through its mapping of errors.
        EXPECT_EQ(protocol::quorvale_error_kind(normalized.error()), "invalid_input") << c.what;
        EXPECT_EQ(normalized.error().detail(), "address of " + std::to_string(c.written) +
                                                   " characters is longer than the browser opens (2097152 at most)")
            << c.what;
    }
}

// Steps are unsigned and can exceed any index, so plain arithmetic could wrap round to a valid
// one. With 5 entries, 3 forward by the largest value would wrap to 2, and 3 back by it would wrap
// to 4; both must give nothing.
TEST(Navigation, HistoryStepsNeverOverflow) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        // The current index is signed and may be -1. One step forward from there would reach 0,
        // yet no target is given, because the starting point is not a real entry.
        std::int64_t current;
        bool forward;
        std::uint64_t steps;
        std::size_t count;
        std::optional<std::size_t> want;
    } cases[] = {
        {1, false, 1, 2, 0},
        {0, false, 1, 2, std::nullopt},
        {0, true, 1, 2, 1},
        {1, true, 1, 2, std::nullopt},
        {0, true, 0, 1, 0},
        {3, false, 9223372036854775808ull, 5, std::nullopt},  // back(i64::MIN) style
        {3, true, max, 5, std::nullopt},
        {3, false, max, 5, std::nullopt},
        {-1, true, 1, 5, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page::history_target_index(c.current, c.forward, c.steps, c.count), c.want)
            << c.current << (c.forward ? " +" : " -") << c.steps;
}
