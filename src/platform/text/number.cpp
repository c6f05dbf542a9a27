#include "platform/text/number.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace quorvale::platform::text {

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation of the largest double needs 309 digits; the smallest subnormal about 330.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc{}) return "NaN";  // cannot happen with this buffer size
    return std::string(buf, end);
}

}  // namespace quorvale::platform::text
