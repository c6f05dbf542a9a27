#pragma once
// Element scripts: the function declaration sent with Runtime.callFunctionOn, the readers that
// turn a script's JSON result into what callers need, and the script-file rule.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>

#include "error.hpp"

namespace quorvale::element {

// "function() { const __args = [..]; return ..." around a body (expression == false) or an
// expression (expression == true); `this` is the element, `args` the argument list.
Result<std::string> build_js_invocation(std::string_view script, const boost::json::array& args, bool expression);

// The text as a JSON string literal, quotes included.
Result<std::string> json_string(std::string_view text);

// Compact JSON text of a value, as failure texts show it.
std::string json_text(const boost::json::value& value);

Result<bool> value_as_bool(const boost::json::value& value, std::string_view label);
// A string; null is ElementNotFound "{label} is unavailable", anything else JavaScript.
Result<std::string> value_as_string(const boost::json::value& value, std::string_view label);
// Absent or null: none; booleans and numbers as their JSON text; arrays and objects fail.
Result<std::optional<std::string>> value_as_optional_string(const boost::json::value* value, std::string_view label);
// A two-number array, or a string holding one.
Result<std::pair<double, double>> value_as_f64_pair(const boost::json::value& value, std::string_view label);

// When the whole text names a readable regular file (links followed, relative to the working
// directory) whose content is valid UTF-8: that content. Otherwise none; never an error.
std::optional<std::string> script_file_text(std::string_view text);

}  // namespace quorvale::element
