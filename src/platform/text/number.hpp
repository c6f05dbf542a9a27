#pragma once
// Number formatting shared by messages and generated scripts.

#include <string>

namespace quorvale::platform::text {

// Shortest decimal that reads back as the same double, never with an exponent:
// 1.0 -> "1", 0.5 -> "0.5", 1e21 -> "1000000000000000000000", NaN -> "NaN", +-inf -> "inf"/"-inf".
std::string format_float(double value);

}  // namespace quorvale::platform::text
