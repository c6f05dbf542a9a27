#pragma once
// Reading the fields of protocol messages, where a missing or mistyped field reads as empty.

#include <boost/json/object.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quorvale::platform::cdp {

inline std::string text_of(const boost::json::object& o, std::string_view key) {
    if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
    return {};
}

// A text field, told apart from an empty one.
inline std::optional<std::string> optional_text_of(const boost::json::object& o, std::string_view key) {
    if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
    return std::nullopt;
}

inline const boost::json::object* object_at(const boost::json::object& o, std::string_view key) {
    if (auto* v = o.if_contains(key); v && v->is_object()) return &v->as_object();
    return nullptr;
}

// True only for a boolean true.
inline bool flag_of(const boost::json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_bool() && v->as_bool();
}

// A number in whatever form it came.
inline std::optional<double> number_of(const boost::json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_double()) return v->as_double();
    if (v->is_int64()) return static_cast<double>(v->as_int64());
    if (v->is_uint64()) return static_cast<double>(v->as_uint64());
    return std::nullopt;
}

// An integer, also from a number written with a fraction (truncated). Out of range it is held
// at the nearest end: a plain cast of such a value, or of NaN, is undefined.
inline std::optional<std::int64_t> integer_of(const boost::json::object& o, std::string_view key) {
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    auto* v = o.if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return v->as_uint64() > static_cast<std::uint64_t>(top) ? top : static_cast<std::int64_t>(v->as_uint64());
    if (!v->is_double()) return std::nullopt;
    const double d = v->as_double();
    if (!(d == d)) return std::nullopt;
    if (d >= 9.2e18) return top;
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// The browser refused a selector or an XPath expression as invalid (the first line of the
// exception's description, as querySelector and evaluate throw it): no later try can match.
// An XPath whose value is a number, text or boolean ("count(//a)") is refused the same way.
inline bool is_invalid_query_text(std::string_view text) {
    const auto line = text.substr(0, text.find('\n'));
    if (line.starts_with("TypeError: Failed to execute 'evaluate' on '"))
        return line.ends_with(" The result is not a node set, and therefore cannot be converted to the desired type.");
    return line.starts_with("SyntaxError: Failed to execute '") &&
           (line.ends_with(" is not a valid selector.") || line.ends_with(" is not a valid XPath expression.") ||
            line.ends_with(" The provided selector is empty."));
}

// The text of a script failure (a Runtime exceptionDetails object): the exception's
// description, else the details' text. An invalid query is told in its first line alone: the
// stack lines below it point into our own script.
inline std::string exception_text(const boost::json::object& details) {
    std::string text;
    if (auto* e = object_at(details, "exception")) text = text_of(*e, "description");
    if (text.empty()) text = text_of(details, "text");
    if (is_invalid_query_text(text)) text.resize(text.find('\n') == std::string::npos ? text.size() : text.find('\n'));
    return text;
}

}  // namespace quorvale::platform::cdp
