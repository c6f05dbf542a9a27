/*
 * Keeps the process-wide records that the table templates fill, and makes the texts they show.
 * When a table is turned into CPython definitions, each method leaves its docstring and lock flag
 * in one registry, and each member leaves a function pointer for the type stub in another. Both
 * are function-local statics, so they exist by their first use.
 */
#include "binding/table.hpp"

#include <charconv>

namespace quorvale::binding {

namespace {
std::deque<MethodInfo>& registry() {
    static std::deque<MethodInfo> methods;  // a deque: entries never move, their docstrings stay put
    return methods;
}
}  // namespace

const std::deque<MethodInfo>& method_registry() { return registry(); }

const char* record_method(const char* owner, const char* name, std::string doc, bool releases_lock) {
    // The returned pointer goes into a PyMethodDef, which does not copy it: a recorded docstring
    // must not be changed afterwards.
    return registry().emplace_back(MethodInfo{owner, name, std::move(doc), releases_lock}).doc.c_str();
}

namespace {
std::vector<Declare>& declarations() {
    static std::vector<Declare> all;
    return all;
}

// "Page" of "quorvale_rs.Page".
std::string_view unqualified(const char* type_name) {
    std::string_view type(type_name);
    // Cuts after the last dot; a name without one is kept whole.
    if (auto dot = type.rfind('.'); dot != std::string_view::npos) type.remove_prefix(dot + 1);
    return type;
}
}  // namespace

const std::vector<Declare>& declaration_registry() { return declarations(); }

void record_declaration(Declare declare) { declarations().push_back(declare); }

std::string class_name(const PyTypeObject* type) { return type ? std::string(unqualified(type->tp_name)) : ""; }

std::string function_label(const char* owner, const char* name) {
    std::string label = owner != nullptr ? std::string(owner) + "." : std::string();
    return label + name + "()";
}

std::string getter_label(const char* type_name, const char* name) {
    return std::string(unqualified(type_name)) + "." + name;
}

std::string default_text(bool v) { return v ? "True" : "False"; }

std::string default_text(std::uint64_t v) { return std::to_string(v); }

std::string default_text(std::int64_t v) { return std::to_string(v); }

// As Python's repr shows a float: the shortest round trip, and "1.0" rather than "1".
std::string default_text(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, ec == std::errc() ? end : buf);
    // "1" becomes "1.0"; "0.5", "1e+30", "inf" and "nan" each hold one of these characters and
    // stay as they are.
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

}  // namespace quorvale::binding
