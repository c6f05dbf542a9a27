/*
 * Builds the JavaScript function text for a caller's script and converts the JSON that comes back
 * into C++ values. The readers report an unsuitable value through Result, with the caller's label
 * in a localized message, so the label should name what was asked for. The script-file reader
 * stands apart: it answers with an empty optional instead of an error. No state is shared, and the
 * functions can be called in any order.
 */
#include "element/script.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <filesystem>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "platform/json/sorted.hpp"
#include "platform/text/encoding.hpp"
#include "settings.hpp"

namespace quorvale::element {

namespace json = boost::json;


// The script is pasted in verbatim, while the arguments pass through the JSON writer and arrive as
// literals. With script `args[0] + 1`, args [2] and expression true, the result is `function() {
// const __args = [2]; return ((...args) => (args[0] + 1))(...__args); }`, which evaluates to 3.
Result<std::string> build_js_invocation(std::string_view script, const json::array& args, bool expression) {
    std::string out;
    out.reserve(128 + script.size());
    out += "function() { const __args = ";
    platform::json::write_sorted(json::value(args), out);
    if (expression) {
        // An arrow function takes `this` from the function around it, so the element stays
        // visible. The inner parentheses force an expression: `{a: 1}` is an object there, not a
        // block.
        out += "; return ((...args) => (";
        out += script;
        out += "))(...__args); }";
    } else {
        // An ordinary function has its own `this`, hence the apply below. The body must contain
        // its own `return`, or the call yields undefined.
        out += "; return (function(...args) { ";
        out += script;
        out += " }).apply(this, __args); }";
    }
    return out;
}

Result<std::string> json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    platform::json::write_string(text, out);
    return out;
}

std::string json_text(const json::value& value) { return platform::json::write_sorted(value); }

// No JavaScript truthiness is applied: 1, "true" and null are all errors.
Result<bool> value_as_bool(const json::value& value, std::string_view label) {
    if (value.is_bool()) return value.get_bool();
    return fail(QuorvaleError::JavaScript(
        settings::localized_fill(settings::template_text::state_script_not_bool, {label, json_text(value)})));
}

Result<std::string> value_as_string(const json::value& value, std::string_view label) {
    if (value.is_string()) return std::string(value.get_string());
    if (value.is_null()) return fail(QuorvaleError::ElementNotFound(settings::value_unavailable_message(label)));
    return fail(QuorvaleError::JavaScript(settings::value_string_required_message(label, json_text(value))));
}

Result<std::optional<std::string>> value_as_optional_string(const json::value* value, std::string_view label) {
    if (value == nullptr || value->is_null()) return std::optional<std::string>{};
    if (value->is_string()) return std::optional<std::string>(std::string(value->get_string()));
    if (value->is_bool()) return std::optional<std::string>(value->get_bool() ? "true" : "false");
    if (value->is_number()) return std::optional<std::string>(json_text(*value));
    return fail(QuorvaleError::JavaScript(settings::value_string_compatible_required_message(label, json_text(*value))));
}

Result<std::pair<double, double>> value_as_f64_pair(const json::value& value, std::string_view label) {
    // Declared outside the branch because `arr` may point into it until the end of the function.
    json::value parsed;
    const json::array* arr = nullptr;
    if (value.is_string()) {
        std::error_code ec;
        parsed = json::parse(std::string_view(value.get_string()), ec);
        if (ec || !parsed.is_array()) {
            const std::string why = ec ? ec.message() : std::string("expected a JSON array");
            return fail(QuorvaleError::Serialization(
                settings::localized_fill(settings::template_text::coordinate_pair_parse_failed, {label, why})));
        }
        arr = &parsed.get_array();
    } else if (value.is_array()) {
        arr = &value.get_array();
    } else {
        return fail(QuorvaleError::JavaScript(
            settings::localized_fill(settings::template_text::coordinate_pair_missing, {label})));
    }
    if (arr->size() != 2)
        return fail(QuorvaleError::JavaScript(
            settings::localized_fill(settings::template_text::coordinate_pair_not_two, {label})));
    double xy[2];
    const char* axes[2] = {"x", "y"};
    for (int i = 0; i < 2; ++i) {
        const auto& v = (*arr)[i];
        // Boost.JSON stores a number as one of three kinds and these getters do not convert, so
        // each kind needs its own test. [10, 20.5] takes the first and third branches.
        if (v.is_int64()) {
            xy[i] = static_cast<double>(v.get_int64());
        } else if (v.is_uint64()) {
            xy[i] = static_cast<double>(v.get_uint64());
        } else if (v.is_double()) {
            xy[i] = v.get_double();
        } else {
            return fail(QuorvaleError::JavaScript(
                settings::value_coordinate_not_numeric_message(label, axes[i], json_text(v))));
        }
    }
    return std::pair<double, double>{xy[0], xy[1]};
}

std::optional<std::string> script_file_text(std::string_view text) {
    // A path given to the system ends at the first NUL, so text holding one could name a different
    // file than it spells.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path path{std::string(text)};
    // The error_code overload keeps a failed lookup, such as a long inline script used as a file
    // name, from throwing.
    if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    if (!platform::text::is_valid_utf8(content)) return std::nullopt;
    return content;
}

}  // namespace quorvale::element
