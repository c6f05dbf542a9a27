#pragma once
// Decimal unsigned integers with one optional leading "+", and the fixed reasons of a failure.

#include <expected>
#include <limits>
#include <string_view>

namespace quorvale::launch::detail {

inline constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntTooLarge = "number too large to fit in target type";

// Digits are checked one by one before each step's overflow test, so "70000x" is too large
// for 16 bits while "7x" has an invalid digit.
template <class T>
std::expected<T, std::string_view> parse_unsigned(std::string_view text) {
    if (text.empty()) return std::unexpected(kIntEmpty);
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return std::unexpected(kIntInvalidDigit);
    }
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(kIntInvalidDigit);
        T digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::unexpected(kIntTooLarge);
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

}  // namespace quorvale::launch::detail
