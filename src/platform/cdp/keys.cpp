// The US-keyboard key definitions, in table order. A key name is found at its first row: the
// digits and letters as the main keys, "*", "+", "-" and "/" as the numpad keys, "PageUp" and
// friends as their numpad twins; the later rows of a key are never found. Only "Enter" carries
// a text (a carriage return); "\r" and "\n" are no key names.
#include "platform/cdp/keys.hpp"

namespace quorvale::platform::cdp {

namespace {

// The order of the rows is behaviour, not layout: moving one above another with the same key
// changes what a lookup by name presses. "A" and "!" have rows of their own, with the code and key
// code of "a" and "1" (KeyA 65, Digit1 49), and nothing in a row says that Shift is held. "*" and
// "+" have no such row on the main keys, so they exist only as numpad keys. The code "undefined"
// is a plain string and is sent as it stands. The NUL key is built with an explicit length, since
// from the bare literal it would be empty.
constexpr KeyDef kRows[] = {
    {"0", "Digit0", 48}, {"1", "Digit1", 49}, {"2", "Digit2", 50}, {"3", "Digit3", 51}, {"4", "Digit4", 52},
    {"5", "Digit5", 53}, {"6", "Digit6", 54}, {"7", "Digit7", 55}, {"8", "Digit8", 56}, {"9", "Digit9", 57},
    {"Power", "Power", 0}, {"Eject", "Eject", 0}, {"Cancel", "Abort", 3}, {"Help", "Help", 6},
    {"Backspace", "Backspace", 8}, {"Tab", "Tab", 9}, {"Clear", "Numpad5", 12}, {"Enter", "Enter", 13, "\r"},
    {"Shift", "ShiftLeft", 16}, {"Shift", "ShiftRight", 16}, {"Control", "ControlLeft", 17},
    {"Control", "ControlRight", 17}, {"Alt", "AltLeft", 18}, {"Alt", "AltRight", 18}, {"Pause", "Pause", 19},
    {"CapsLock", "CapsLock", 20}, {"Escape", "Escape", 27}, {"Convert", "Convert", 28},
    {"NonConvert", "NonConvert", 29}, {" ", "Space", 32}, {"PageUp", "Numpad9", 33}, {"PageUp", "PageUp", 33},
    {"PageDown", "Numpad3", 34}, {"PageDown", "PageDown", 34}, {"End", "End", 35}, {"End", "Numpad1", 35},
    {"Home", "Home", 36}, {"Home", "Numpad7", 36}, {"ArrowLeft", "ArrowLeft", 37}, {"ArrowLeft", "Numpad4", 37},
    {"ArrowUp", "Numpad8", 38}, {"ArrowUp", "ArrowUp", 38}, {"ArrowRight", "ArrowRight", 39},
    {"ArrowRight", "Numpad6", 39}, {"ArrowDown", "Numpad2", 40}, {"ArrowDown", "ArrowDown", 40},
    {"Select", "Select", 41}, {"Execute", "Open", 43}, {"PrintScreen", "PrintScreen", 44}, {"Insert", "Insert", 45},
    {"Insert", "Numpad0", 45}, {"Delete", "Delete", 46}, {std::string_view("\0", 1), "NumpadDecimal", 46},
    {"0", "Digit0", 48}, {"1", "Digit1", 49}, {"2", "Digit2", 50}, {"3", "Digit3", 51}, {"4", "Digit4", 52},
    {"5", "Digit5", 53}, {"6", "Digit6", 54}, {"7", "Digit7", 55}, {"8", "Digit8", 56}, {"9", "Digit9", 57},
    {"a", "KeyA", 65}, {"b", "KeyB", 66}, {"c", "KeyC", 67}, {"d", "KeyD", 68}, {"e", "KeyE", 69}, {"f", "KeyF", 70},
    {"g", "KeyG", 71}, {"h", "KeyH", 72}, {"i", "KeyI", 73}, {"j", "KeyJ", 74}, {"k", "KeyK", 75}, {"l", "KeyL", 76},
    {"m", "KeyM", 77}, {"n", "KeyN", 78}, {"o", "KeyO", 79}, {"p", "KeyP", 80}, {"q", "KeyQ", 81}, {"r", "KeyR", 82},
    {"s", "KeyS", 83}, {"t", "KeyT", 84}, {"u", "KeyU", 85}, {"v", "KeyV", 86}, {"w", "KeyW", 87}, {"x", "KeyX", 88},
    {"y", "KeyY", 89}, {"z", "KeyZ", 90}, {"Meta", "MetaLeft", 91}, {"Meta", "MetaRight", 92},
    {"ContextMenu", "ContextMenu", 93}, {"*", "NumpadMultiply", 106}, {"+", "NumpadAdd", 107},
    {"-", "NumpadSubtract", 109}, {"/", "NumpadDivide", 111}, {"F1", "F1", 112}, {"F2", "F2", 113},
    {"F3", "F3", 114}, {"F4", "F4", 115}, {"F5", "F5", 116}, {"F6", "F6", 117}, {"F7", "F7", 118}, {"F8", "F8", 119},
    {"F9", "F9", 120}, {"F10", "F10", 121}, {"F11", "F11", 122}, {"F12", "F12", 123}, {"F13", "F13", 124},
    {"F14", "F14", 125}, {"F15", "F15", 126}, {"F16", "F16", 127}, {"F17", "F17", 128}, {"F18", "F18", 129},
    {"F19", "F19", 130}, {"F20", "F20", 131}, {"F21", "F21", 132}, {"F22", "F22", 133}, {"F23", "F23", 134},
    {"F24", "F24", 135}, {"NumLock", "NumLock", 144}, {"ScrollLock", "ScrollLock", 145},
    {"AudioVolumeMute", "AudioVolumeMute", 173}, {"AudioVolumeDown", "AudioVolumeDown", 174},
    {"AudioVolumeUp", "AudioVolumeUp", 175}, {"MediaTrackNext", "MediaTrackNext", 176},
    {"MediaTrackPrevious", "MediaTrackPrevious", 177}, {"MediaStop", "MediaStop", 178},
    {"MediaPlayPause", "MediaPlayPause", 179}, {";", "Semicolon", 186}, {"=", "Equal", 187}, {",", "Comma", 188},
    {"-", "Minus", 189}, {".", "Period", 190}, {"/", "Slash", 191}, {"`", "Backquote", 192},
    {"[", "BracketLeft", 219}, {"\\", "Backslash", 220}, {"]", "BracketRight", 221}, {"'", "Quote", 222},
    {"AltGraph", "AltGraph", 225}, {"CrSel", "Props", 247}, {"Cancel", "Abort", 3}, {"Clear", "Numpad5", 12},
    {"Shift", "ShiftLeft", 16}, {"Control", "ControlLeft", 17}, {"Alt", "AltLeft", 18}, {"Accept", "undefined", 30},
    {"ModeChange", "undefined", 31}, {" ", "Space", 32}, {"Print", "undefined", 42}, {"Execute", "Open", 43},
    {std::string_view("\0", 1), "NumpadDecimal", 46}, {"a", "KeyA", 65}, {"b", "KeyB", 66}, {"c", "KeyC", 67},
    {"d", "KeyD", 68}, {"e", "KeyE", 69}, {"f", "KeyF", 70}, {"g", "KeyG", 71}, {"h", "KeyH", 72}, {"i", "KeyI", 73},
    {"j", "KeyJ", 74}, {"k", "KeyK", 75}, {"l", "KeyL", 76}, {"m", "KeyM", 77}, {"n", "KeyN", 78}, {"o", "KeyO", 79},
    {"p", "KeyP", 80}, {"q", "KeyQ", 81}, {"r", "KeyR", 82}, {"s", "KeyS", 83}, {"t", "KeyT", 84}, {"u", "KeyU", 85},
    {"v", "KeyV", 86}, {"w", "KeyW", 87}, {"x", "KeyX", 88}, {"y", "KeyY", 89}, {"z", "KeyZ", 90},
    {"Meta", "MetaLeft", 91}, {"*", "NumpadMultiply", 106}, {"+", "NumpadAdd", 107}, {"-", "NumpadSubtract", 109},
    {"/", "NumpadDivide", 111}, {";", "Semicolon", 186}, {"=", "Equal", 187}, {",", "Comma", 188},
    {".", "Period", 190}, {"`", "Backquote", 192}, {"[", "BracketLeft", 219}, {"\\", "Backslash", 220},
    {"]", "BracketRight", 221}, {"'", "Quote", 222}, {"Attn", "undefined", 246}, {"CrSel", "Props", 247},
    {"ExSel", "undefined", 248}, {"EraseEof", "undefined", 249}, {"Play", "undefined", 250},
    {"ZoomOut", "undefined", 251}, {")", "Digit0", 48}, {"!", "Digit1", 49}, {"@", "Digit2", 50},
    {"#", "Digit3", 51}, {"$", "Digit4", 52}, {"%", "Digit5", 53}, {"^", "Digit6", 54}, {"&", "Digit7", 55},
    {"(", "Digit9", 57}, {"A", "KeyA", 65}, {"B", "KeyB", 66}, {"C", "KeyC", 67}, {"D", "KeyD", 68},
    {"E", "KeyE", 69}, {"F", "KeyF", 70}, {"G", "KeyG", 71}, {"H", "KeyH", 72}, {"I", "KeyI", 73}, {"J", "KeyJ", 74},
    {"K", "KeyK", 75}, {"L", "KeyL", 76}, {"M", "KeyM", 77}, {"N", "KeyN", 78}, {"O", "KeyO", 79}, {"P", "KeyP", 80},
    {"Q", "KeyQ", 81}, {"R", "KeyR", 82}, {"S", "KeyS", 83}, {"T", "KeyT", 84}, {"U", "KeyU", 85}, {"V", "KeyV", 86},
    {"W", "KeyW", 87}, {"X", "KeyX", 88}, {"Y", "KeyY", 89}, {"Z", "KeyZ", 90}, {":", "Semicolon", 186},
    {"<", "Comma", 188}, {"_", "Minus", 189}, {">", "Period", 190}, {"?", "Slash", 191}, {"~", "Backquote", 192},
    {"{", "BracketLeft", 219}, {"|", "Backslash", 220}, {"}", "BracketRight", 221}, {"\"", "Quote", 222},
};

// Pins the number of rows, so that one lost or added by accident stops the build; a deliberate
// change has to adjust the number too. It does not notice rows that were swapped or altered.
static_assert(std::size(kRows) == 244);

}  // namespace

// The span views the constant table itself, so it and pointers to its rows stay valid for the
// whole run. This is also the way to reach rows that no lookup by name returns, such as
// ShiftRight.
std::span<const KeyDef> us_keyboard_layout() { return kRows; }

// Decided from the row's code, not from its key alone, so two rows of one key can differ: "Home"
// gives 0 in its main row and 3 in its Numpad7 row. As a lookup takes the first row, "Home"
// pressed by name reports 0, but "PageUp", whose first row is Numpad9, reports 3.
int key_location(const KeyDef& def) {
    // Comes before the modifier test, which would turn every numpad key into 0. "NumLock" does not
    // start with "Numpad" and falls through to 0.
    if (def.code.starts_with("Numpad")) return 3;
    // Keeps the suffix tests below to the modifier keys: without it "ArrowLeft" and "BracketLeft"
    // would report 1, and "ArrowRight" 2.
    if (own_modifier(def) == 0) return 0;
    if (def.code.ends_with("Left")) return 1;
    if (def.code.ends_with("Right")) return 2;
    // A modifier whose code names no side; no row of the table gets here.
    return 0;
}

// Compares the whole key, so "AltGraph" does not count as Alt and gives 0, and the left and right
// rows of a modifier give the same bit. The zero has two readers: key_location takes it as "not a
// modifier", and the key-down built from the row then carries no "modifiers" field.
std::uint64_t own_modifier(const KeyDef& def) {
    if (def.key == "Alt") return 1;
    if (def.key == "Control") return 2;
    if (def.key == "Meta") return 4;
    if (def.key == "Shift") return 8;
    return 0;
}

// The pointer leads into the constant table, so callers may keep it across awaits, as type_text
// does for a whole text, and must not free it.
const KeyDef* find_key_definition(std::string_view key) {
    // The NUL row's key is no key anyone types: pressing it would send a NUL as text.
    if (key.find('\0') != std::string_view::npos) return nullptr;
    // Scans from the top and stops at the first match: "-" ends at NumpadSubtract (109) and never
    // gets to Minus (189). "shift" in lower case matches nothing, while "a" and "A" each find
    // their own row.
    for (const auto& row : kRows)
        if (row.key == key) return &row;
    return nullptr;
}

}  // namespace quorvale::platform::cdp
