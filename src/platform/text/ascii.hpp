#pragma once
// Byte-wise ASCII helpers for protocol texts (header names, schemes, selectors).

#include <algorithm>
#include <string_view>

namespace quorvale::platform::text {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// HTML's white space: space, tab, line feed, form feed, carriage return.
constexpr bool ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Equal when A-Z and a-z are taken as the same; every other byte must match exactly.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace quorvale::platform::text
