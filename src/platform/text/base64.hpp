#pragma once
// Base64 of RFC 4648 (standard alphabet, "=" padding), as the DevTools protocol carries bytes.

#include <optional>
#include <string>
#include <string_view>

namespace quorvale::platform::text {

std::string base64_encode(std::string_view bytes);

// Strict: the length is a multiple of four, padding only at the end, no other characters
// (white space included) and no stray bits in the last symbol. None otherwise.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quorvale::platform::text
