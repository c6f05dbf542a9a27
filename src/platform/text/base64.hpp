#pragma once
// Base64 with the standard alphabet ("+" and "/") and "=" padding.

#include <expected>
#include <string>
#include <string_view>

namespace quorvale::platform::text {

std::string base64_encode(std::string_view bytes);

// Strict: padding required, no white space, unused trailing bits must be zero. The failure is
// a short description of the first fault and where it is.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace quorvale::platform::text
