#pragma once
// Unicode-aware helpers over UTF-8 text. White space means the White_Space property.

#include <string>
#include <string_view>

namespace quorvale::platform::text {

// True for code points with the White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space code points from both ends. Invalid UTF-8 is never white space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when nothing is left after trimming.
bool is_blank(std::string_view s);

// The text as valid UTF-8: each ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view s);

// Lower-cases A-Z only; every other byte is kept.
std::string ascii_lower(std::string_view s);

}  // namespace quorvale::platform::text
