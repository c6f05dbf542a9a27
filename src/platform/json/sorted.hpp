#pragma once
// Compact JSON with the members of every object in ascending byte order of their names.

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace quorvale::platform::json {

// No white space between tokens. Strings escape '"', '\\' and control characters (\n \r \t \b \f
// short, others \u00xx lower-case); everything else, non-ASCII included, is written as it is.
// Integers in decimal; a double as the shortest text that reads back to it, with ".0" added when
// that text is integral (1.0 -> "1.0"); a non-finite double as null.
std::string write_sorted(const boost::json::value& value);

// Appends the same form to `out`.
void write_sorted(const boost::json::value& value, std::string& out);

// A string in that form, quotes included, appended to `out`.
void write_string(std::string_view text, std::string& out);

}  // namespace quorvale::platform::json
