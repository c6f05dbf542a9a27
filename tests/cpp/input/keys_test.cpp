// The key table, key lists, key events, the typing rules and file-input paths: logic that needs
// no browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <boost/json/serialize.hpp>

#include "element/element.hpp"
#include "platform/cdp/keys.hpp"

namespace quorvale {
namespace {

namespace cdp = platform::cdp;
namespace fs = std::filesystem;

// The code and key code expected when a key is looked up by name alone.
struct Row {
    std::string key, code;
    std::int64_t key_code;
};

// The layout lists some keys more than once: 244 rows hold 170 distinct keys. A lookup by key has
// to settle on one row, and these cases pin which one: "*" gives the NumpadMultiply row with 106,
// and "PageUp" gives Numpad9 rather than a code of its own name. Reordering the rows can therefore
// change the events sent for a key.
TEST(KeyTable, FirstRowOfEachKeyFollowsTheUsLayout) {
    EXPECT_EQ(cdp::us_keyboard_layout().size(), 244u);
    const Row cases[] = {
        {"a", "KeyA", 65},           {"Z", "KeyZ", 90},           {"7", "Digit7", 55},
        {")", "Digit0", 48},         {"@", "Digit2", 50},         {"(", "Digit9", 57},
        {"*", "NumpadMultiply", 106}, {"+", "NumpadAdd", 107},    {"-", "NumpadSubtract", 109},
        {"/", "NumpadDivide", 111},  {"_", "Minus", 189},         {"=", "Equal", 187},
        {":", "Semicolon", 186},     {"\"", "Quote", 222},        {"\\", "Backslash", 220},
        {"|", "Backslash", 220},     {"~", "Backquote", 192},     {" ", "Space", 32},
        {"Backspace", "Backspace", 8}, {"Tab", "Tab", 9},         {"Enter", "Enter", 13},
        {"Shift", "ShiftLeft", 16},  {"Control", "ControlLeft", 17}, {"Escape", "Escape", 27},
        {"PageUp", "Numpad9", 33},   {"PageDown", "Numpad3", 34}, {"End", "End", 35},
        {"ArrowLeft", "ArrowLeft", 37}, {"ArrowUp", "Numpad8", 38}, {"ArrowDown", "Numpad2", 40},
        {"Delete", "Delete", 46},    {"Meta", "MetaLeft", 91},    {"F1", "F1", 112},
        {"F24", "F24", 135},         {"Cancel", "Abort", 3},      {"Clear", "Numpad5", 12},
        {"Execute", "Open", 43},     {"CrSel", "Props", 247},     {"ZoomOut", "undefined", 251},
    };
    for (const auto& c : cases) {
        // Stops the test on a missing key, since the pointer is read right after.
        const auto* def = cdp::find_key_definition(c.key);
        ASSERT_NE(def, nullptr) << c.key;
        EXPECT_EQ(def->code, c.code) << c.key;
        EXPECT_EQ(def->key_code, c.key_code) << c.key;
    }
    // Every printable ASCII character is a key; only Enter carries a text.
    for (char ch = ' '; ch <= '~'; ++ch) EXPECT_NE(cdp::find_key_definition(std::string(1, ch)), nullptr) << ch;
    // A set, so that rows repeating a key count once.
    std::set<std::string_view> keys;
    for (const auto& row : cdp::us_keyboard_layout()) {
        keys.insert(row.key);
        EXPECT_EQ(row.text.has_value(), row.key == "Enter") << row.key;
    }
    // The 95 characters from space to "~" and the NUL row make 96; the other 74 are the remaining
    // distinct keys, such as "Enter" or "F24".
    EXPECT_EQ(keys.size(), 96u + 74u);
    // The NUL row stays in the layout, but no key holding a NUL is found.
    using namespace std::string_view_literals;
    // The lookup is exact and minds case. The sv suffix keeps the full length of each literal:
    // without it "a\0" would end at its NUL and look up "a", which is found.
    for (std::string_view missing : {"\n"sv, "\r"sv, "é"sv, "enter"sv, "shift"sv, "F25"sv, ""sv, "\0"sv, "a\0"sv})
        EXPECT_EQ(cdp::find_key_definition(missing), nullptr) << missing;
}

// From the sums below, alt is 1, ctrl 2, meta 4 and shift 8. The words match in either case and at
// any place in the list, and leave the keys. Bits are or-ed, so "cmd", "command" and "meta" set 4
// once and give 5 with alt. What is left stays whole when it names a key ("Enter") and is
// otherwise split into characters, not bytes, so "é" is one key. " ctrl" with its blank is no
// modifier word, and an empty string adds nothing.
TEST(KeyLists, ModifierWordsBecomeTheMask) {
    struct Case {
        std::vector<std::string> list;
        std::uint64_t mask;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {{"ctrl", "Tab"}, 2, {"Tab"}},
        {{"shift"}, 8, {}},
        {{"ab"}, 0, {"a", "b"}},
        {{"CTRL", "Shift", "x"}, 10, {"x"}},
        {{"a", "Control", "Meta"}, 6, {"a"}},
        {{"alt", "cmd", "command", "meta"}, 5, {}},
        {{" ctrl", "Enter", "héllo", ""}, 0, {" ", "c", "t", "r", "l", "Enter", "h", "é", "l", "l", "o"}},
    };
    for (const auto& c : cases) {
        const auto [mask, keys] = element::split_text_or_keys_with_modifiers(c.list);
        // The first entry labels the failure, so a case needs at least one.
        EXPECT_EQ(mask, c.mask) << c.list.front();
        EXPECT_EQ(keys, c.keys) << c.list.front();
    }
}

// Rows other than Enter's carry no text, so the text of a printable key comes from the key itself.
// With ctrl held the text is empty while unmodifiedText keeps "a", and an event with empty or
// absent text is a rawKeyDown instead of a keyDown.
TEST(KeyEvents, TextFollowsTheRowAndTheModifiers) {
    struct Case {
        std::string key;
        std::uint64_t modifiers;
        const char* down;  // the key-down as JSON
    };
    const Case cases[] = {
        {"a", 2,
         R"({"type":"rawKeyDown","modifiers":2,"key":"a","code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65,"text":"","unmodifiedText":"a"})"},
        {"A", 8,
         R"({"type":"keyDown","modifiers":8,"key":"A","code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65,"text":"A","unmodifiedText":"A"})"},
        {"Enter", 0,
         R"({"type":"keyDown","modifiers":0,"key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13,"text":"\r","unmodifiedText":"\r"})"},
        {"Tab", 8,
         R"({"type":"rawKeyDown","modifiers":8,"key":"Tab","code":"Tab","windowsVirtualKeyCode":9,"nativeVirtualKeyCode":9})"},
        // Where the key sits, and a modifier key's own modifier while it is down.
        {"Shift", 0,
         R"({"type":"rawKeyDown","modifiers":8,"key":"Shift","code":"ShiftLeft","windowsVirtualKeyCode":16,"nativeVirtualKeyCode":16,"location":1})"},
        {"Control", 8,
         R"({"type":"rawKeyDown","modifiers":10,"key":"Control","code":"ControlLeft","windowsVirtualKeyCode":17,"nativeVirtualKeyCode":17,"location":1})"},
        {"*", 0,
         R"({"type":"keyDown","modifiers":0,"key":"*","code":"NumpadMultiply","windowsVirtualKeyCode":106,"nativeVirtualKeyCode":106,"isKeypad":true,"text":"*","unmodifiedText":"*"})"},
        {"PageUp", 0,
         R"({"type":"rawKeyDown","modifiers":0,"key":"PageUp","code":"Numpad9","windowsVirtualKeyCode":33,"nativeVirtualKeyCode":33,"isKeypad":true})"},
        {"ArrowLeft", 0,
         R"({"type":"rawKeyDown","modifiers":0,"key":"ArrowLeft","code":"ArrowLeft","windowsVirtualKeyCode":37,"nativeVirtualKeyCode":37})"},
    };
    for (const auto& c : cases) {
        const auto* def = cdp::find_key_definition(c.key);
        ASSERT_NE(def, nullptr);
        // The comparison is of serialized text, so the order of the fields counts as well as their
        // values.
        EXPECT_EQ(boost::json::serialize(element::build_key_event(*def, c.modifiers, false)), c.down) << c.key;
        auto up = element::build_key_event(*def, c.modifiers, true);
        auto down = element::build_key_event(*def, c.modifiers, false);
        EXPECT_EQ(up.at("type"), "keyUp");
        // With shift (8) already held, Control's key-down reports 8 + 2 = 10, and its key-up 8.
        EXPECT_EQ(up.at("modifiers"), c.modifiers) << c.key << ": a modifier key is up again";
        // The type and, for a modifier key, the mask differ between the two events; they are
        // removed so that the rest can be compared as a whole.
        for (auto* event : {&up, &down}) {
            event->erase("type");
            event->erase("modifiers");
        }
        EXPECT_EQ(up, down) << c.key << ": the key-up carries the key-down's values";
    }
}

// A lone "\n", or either of two three-byte strings, leaves the field's content in place. Two
// newlines clear it, whether they come in one string or as two entries, and so does empty input.
TEST(Typing, ClearingRuleAndInputLists) {
    EXPECT_TRUE(element::should_clear_before_typing(""));
    EXPECT_TRUE(element::should_clear_before_typing("abc"));
    EXPECT_TRUE(element::should_clear_before_typing("\n\n"));
    EXPECT_FALSE(element::should_clear_before_typing("\n"));
    EXPECT_FALSE(element::should_clear_before_typing("\xEE\x80\x86"));
    EXPECT_FALSE(element::should_clear_before_typing("\xEE\x80\x87"));
    EXPECT_TRUE(element::should_clear_before_typing_sequence({}));
    EXPECT_TRUE(element::should_clear_before_typing_sequence({"\n", "\n"}));
    EXPECT_FALSE(element::should_clear_before_typing_sequence({"\n"}));

    // A single string becomes a list of one entry and is not split into characters.
    EXPECT_EQ(element::select_input_values(ActionsInput(std::string("one"))), std::vector<std::string>{"one"});
    EXPECT_EQ(element::select_input_values(ActionsInput(std::vector<std::string>{})), std::vector<std::string>{});
    // The parentheses around the expected list keep the macro from taking its comma as an argument
    // separator.
    EXPECT_EQ(element::select_input_values(ActionsInput(std::vector<std::string>{"a", "b"})),
              (std::vector<std::string>{"a", "b"}));
}

// Relative entries are joined to the working directory as text: ".." is not resolved and "~" is
// not expanded. The test creates none of these files. An entry of several lines gives one path per
// line, trimmed and without the blank ones, in order; an entry of blanks alone gives none.
TEST(FileInputPaths, LinesAreSplitAndMadeAbsolute) {
    const std::string cwd = fs::current_path().string();
    struct Case {
        std::vector<std::string> entries;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {{"a.txt"}, {cwd + "/a.txt"}},
        {{"/tmp/a.txt"}, {"/tmp/a.txt"}},
        {{"../x"}, {cwd + "/../x"}},
        {{"~/a.txt"}, {cwd + "/~/a.txt"}},
        {{" a.txt "}, {cwd + "/ a.txt "}},  // a single line keeps its blanks
        {{"a.txt\n  b.txt \r\n\n"}, {cwd + "/a.txt", cwd + "/b.txt"}},
        {{"a", "b\nc"}, {cwd + "/a", cwd + "/b", cwd + "/c"}},
        {{}, {}},
        {{"   "}, {}},
    };
    for (const auto& c : cases) {
        auto paths = element::normalize_file_input_paths(UploadFilesInput(c.entries));
        ASSERT_TRUE(paths) << paths.error().message();
        // The label checks for an empty list first, because front() on one is undefined.
        EXPECT_EQ(*paths, c.paths) << (c.entries.empty() ? "(none)" : c.entries.front());
    }
}

// A time-out of 0 has expired as soon as it is made, and UINT64_MAX never expires.
TEST(Deadlines, SaturateAndZeroMeansOneCheck) {
    EXPECT_TRUE(element::action_deadline(0).expired());
    EXPECT_EQ(element::remaining_ms(element::action_deadline(0)), 0u);
    EXPECT_TRUE(element::action_deadline(UINT64_MAX).is_never());
    // An endless deadline reports the maximum itself, not a countdown.
    EXPECT_EQ(element::remaining_ms(element::action_deadline(UINT64_MAX)), UINT64_MAX);
    const auto left = element::remaining_ms(element::action_deadline(5000));
    EXPECT_LE(left, 5000u);
    // Leaves up to a second for a slow machine between making the deadline and reading it.
    EXPECT_GT(left, 4000u);
    // Halves round away from zero, in both directions.
    EXPECT_EQ(element::round_to_i64(10.5), 11);
    EXPECT_EQ(element::round_to_i64(-2.5), -3);
    // Converting NaN or an out-of-range double to an integer is undefined in C++, so these inputs
    // need results of their own: 0 for NaN, and the nearest limit for values too large or too
    // small.
    EXPECT_EQ(element::round_to_i64(std::nan("")), 0);
    EXPECT_EQ(element::round_to_i64(1e300), INT64_MAX);
    EXPECT_EQ(element::round_to_i64(-1e300), INT64_MIN);
}

}  // namespace
}  // namespace quorvale
