/*
 * Passes both shadow-root script helpers on to their element versions; the value is handed over by
 * address, so the element helper receives a non-null pointer.
 */
#include "shadow_root/script.hpp"

#include <boost/json/value.hpp>

#include "element/script.hpp"

namespace quorvale::shadow_root {

Result<std::string> build_js_invocation(std::string_view script, const boost::json::array& args, bool expression) {
    return element::build_js_invocation(script, args, expression);
}

Result<std::optional<std::string>> value_as_optional_string(const boost::json::value& value, std::string_view label) {
    return element::value_as_optional_string(&value, label);
}

}  // namespace quorvale::shadow_root
