#pragma once
// Shadow-root scripts: the same wrappers as element scripts, sent with return by value.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "error.hpp"

namespace quorvale::shadow_root {

Result<std::string> build_js_invocation(std::string_view script, const boost::json::array& args, bool expression);

// As element::value_as_optional_string for a value that is always present.
Result<std::optional<std::string>> value_as_optional_string(const boost::json::value& value, std::string_view label);

}  // namespace quorvale::shadow_root
