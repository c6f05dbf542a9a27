/*
 * Serialises a Boost.JSON value by walking it recursively and appending each piece to one output
 * string. Two equal objects whose members were inserted in different orders thus give the same
 * text. Object names and string values share write_string, so both are escaped alike. Both
 * write_sorted overloads run the same walk and differ only in who owns the string.
 */
#include "platform/json/sorted.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace quorvale::platform::json {
namespace {

void write_double(double d, std::string& out) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    // to_chars writes no terminating zero, so the text's length comes from the end pointer.
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    // Keeps a double from reading back as an integer: 3.0 yields "3" and becomes "3.0", while
    // "1.5" and "1e+30" already show their kind and stay as they are.
    if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

template <class T>
void write_integer(T n, std::string& out) {
    // The longest 64-bit integer takes 20 characters, sign included, so the buffer cannot run out.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, end);
}

// Each nested array or object adds a level of recursion, so stack use grows with the depth of the
// value.
void write_value(const boost::json::value& v, std::string& out) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: write_integer(v.get_int64(), out); break;
        case boost::json::kind::uint64: write_integer(v.get_uint64(), out); break;
        case boost::json::kind::double_: write_double(v.get_double(), out); break;
        case boost::json::kind::string: write_string(v.get_string(), out); break;
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_value(item, out);
            }
            out.push_back(']');
            break;
        }
        case boost::json::kind::object: {
            const auto& object = v.get_object();
            // Sorting pointers leaves the const object untouched and copies no members; they stay
            // valid because nothing changes the object during the walk.
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(object.size());
            for (const auto& member : object) members.push_back(&member);
            // Plain byte comparison, not numeric or locale order: "10" sorts before "9", and "Z"
            // before "a". Names are unique within an object, so ties cannot arise.
            std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
            out.push_back('{');
            bool first = true;
            for (const auto* member : members) {
                if (!first) out.push_back(',');
                first = false;
                write_string(member->key(), out);
                out.push_back(':');
                write_value(member->value(), out);
            }
            out.push_back('}');
            break;
        }
    }
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // character in the test below.
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[u >> 4]);
                    out.push_back(hex[u & 0xf]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

void write_sorted(const boost::json::value& value, std::string& out) { write_value(value, out); }

std::string write_sorted(const boost::json::value& value) {
    std::string out;
    write_value(value, out);
    return out;
}

}  // namespace quorvale::platform::json
