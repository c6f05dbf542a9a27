#pragma once
// Argument parsing and conversions shared by every class of the module.
// A failed conversion returns an empty optional with the Python exception set; TypeErrors,
// OverflowErrors and ValueErrors carry the "argument '{}': " prefix, other exception types
// (a str's encoding error) pass unchanged.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorvale::binding {

// Positional-or-keyword parameters. `out` receives borrowed references, null where absent.
// `function` names the callable as "Class.method()". `required` leading parameters must be given.
bool parse_args(const char* function, PyObject* args, PyObject* kwargs, std::span<const char* const> names,
                std::size_t required, PyObject** out);
inline bool parse_args(const char* function, PyObject* args, PyObject* kwargs,
                       std::initializer_list<const char*> names, std::size_t required, PyObject** out) {
    return parse_args(function, args, kwargs, std::span<const char* const>(names.begin(), names.size()), required,
                      out);
}

// True when the argument is absent or None (for parameters whose default is None).
inline bool is_none(PyObject* o) { return o == nullptr || o == Py_None; }

std::optional<std::string> to_text(PyObject* o, const char* name);
std::optional<std::vector<std::string>> to_text_list(PyObject* o, const char* name);
// The same for texts that become a path, a command-line switch or a header, where a NUL would
// silently cut the text: ValueError "argument '{}': embedded null character".
std::optional<std::string> to_nul_free_text(PyObject* o, const char* name);
std::optional<std::string> to_directory(PyObject* o, const char* name);  // not empty either
std::optional<std::vector<std::string>> to_nul_free_text_list(PyObject* o, const char* name);
std::optional<bool> to_switch(PyObject* o, const char* name);
std::optional<std::uint64_t> to_u64(PyObject* o, const char* name);
std::optional<std::uint32_t> to_u32(PyObject* o, const char* name);
std::optional<std::uint16_t> to_u16(PyObject* o, const char* name);
std::optional<std::uint8_t> to_u8(PyObject* o, const char* name);
std::optional<std::pair<std::uint16_t, std::uint16_t>> to_u16_pair(PyObject* o, const char* name);
std::optional<double> to_float(PyObject* o, const char* name);
// Numbers with a range of their own: a value outside it gives ValueError
// "argument '{}': {range} (got {value})".
std::optional<double> to_seconds(PyObject* o, const char* name);   // finite, 0 or more
std::optional<double> to_fraction(PyObject* o, const char* name);  // 0 to 1
std::optional<std::uint32_t> to_window_size(PyObject* o, const char* name);  // 1 to INT32_MAX
std::optional<std::int64_t> to_http_status(PyObject* o, const char* name);  // 100 to 599
// A text list of resource-type names the browser knows (any case): ValueError for another.
std::optional<std::vector<std::string>> to_resource_type_list(PyObject* o, const char* name);
// A text list of HTTP method names (tokens): ValueError for an empty one or one with a blank.
std::optional<std::vector<std::string>> to_method_list(PyObject* o, const char* name);
// One such name: the browser sends another as it is, in the request line (a blank splits it).
std::optional<std::string> to_method(PyObject* o, const char* name);
std::optional<std::int64_t> to_i64(PyObject* o, const char* name);
std::optional<std::string> to_bytes(PyObject* o, const char* name);
std::optional<std::map<std::string, std::string>> to_text_map(PyObject* o, const char* name);

// Results.
PyObject* from_text(const std::string& s);
PyObject* from_optional_text(const std::optional<std::string>& s);
PyObject* from_bytes(const std::string& s);
PyObject* from_bool(bool b);
PyObject* from_text_list(const std::vector<std::string>& v);
PyObject* from_text_map(const std::map<std::string, std::string>& m);
PyObject* from_text_pairs(const std::vector<std::pair<std::string, std::string>>& v);

// Wraps the current TypeError as "argument '{name}': {message}"; leaves other exceptions alone.
void prefix_type_error(const char* name);

}  // namespace quorvale::binding
