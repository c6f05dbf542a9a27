#pragma once
// Reading the fields of protocol messages, where a missing or mistyped field reads as empty.

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace quorvale::platform::cdp {

inline std::string text_of(const boost::json::object& o, std::string_view key) {
    if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
    return {};
}

}  // namespace quorvale::platform::cdp
