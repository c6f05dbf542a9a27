#pragma once
// The US-keyboard key definitions: what Input.dispatchKeyEvent needs to press a key named by its
// DOM `key` value. The table itself is data (keys.cpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorvale::platform::cdp {

struct KeyDef {
    std::string_view key;   // DOM `key`, the name a key is looked up by
    std::string_view code;  // DOM `code`
    std::int64_t key_code;  // Windows virtual key code
    std::optional<std::string_view> text = std::nullopt;
};

// Every row in table order. Several rows may share a `key`; only the first of them is ever found.
std::span<const KeyDef> us_keyboard_layout();

// Where the key sits, as KeyboardEvent.location reports it: 1 and 2 for the left and right
// Shift, Control, Alt and Meta, 3 for the numpad keys, 0 for the rest.
int key_location(const KeyDef& def);

// The modifier bit (Alt 1, Control 2, Meta 4, Shift 8) that a modifier key itself sets while it
// is down; 0 for every other key.
std::uint64_t own_modifier(const KeyDef& def);

// The first row whose `key` equals `key` exactly (case-sensitive); null when there is none, and
// for any key holding a NUL (the table's NUL row is never found).
const KeyDef* find_key_definition(std::string_view key);

}  // namespace quorvale::platform::cdp
