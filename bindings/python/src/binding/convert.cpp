/*
 * Turns Python call arguments into C++ values and C++ results into new Python objects. A call
 * first goes through parse_args, which sorts positional and keyword arguments into slots; a to_
 * converter then checks and copies a slot's object. Narrow converters are built on wider ones and
 * add a range or content check. Failure is an empty optional, a false or a null with a Python
 * exception already set, so the caller has just to return at once. The code works through the
 * CPython API throughout, so the caller must hold the GIL.
 */
#include "binding/convert.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "tracker/filter.hpp"

namespace quorvale::binding {

namespace {

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

void type_error(const char* name, const std::string& message) {
    PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, message.c_str());
}

void overflow_small(const char* name) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': out of range integral type conversion attempted", name);
}

// The type is recognised by its name, which needs no link to numpy. Both spellings are in use,
// depending on the numpy release.
bool is_numpy_bool(PyObject* o) {
    const char* n = Py_TYPE(o)->tp_name;
    return std::strcmp(n, "numpy.bool_") == 0 || std::strcmp(n, "numpy.bool") == 0;
}

// An int or an object with __index__; float refused like CPython does.
PyObject* as_index(PyObject* o, const char* name) {
    // The result is a new reference that the caller must release. True passes as 1, since bool is
    // an int; 1.0 raises TypeError.
    PyObject* index = PyNumber_Index(o);
    if (index == nullptr) prefix_type_error(name);
    return index;
}

}  // namespace

namespace {
// Sets the current exception of type `kind` again as "argument '{name}': {message}".
void prefix_error(PyObject* kind, const char* name) {
    // An exception must be pending here. One of another kind stays as it is, so an error raised
    // inside a user's __index__ reaches the caller unchanged. A subclass of `kind` does match and
    // comes out as plain `kind`.
    if (!PyErr_ExceptionMatches(kind)) return;
    PyObject *type, *value, *tb;
    // Fetching clears the pending exception and passes ownership of the three objects to this
    // function. That has to come before PyObject_Str, which must not run with an exception set.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    const char* msg = text ? PyUnicode_AsUTF8(text) : nullptr;
    // Copied now because msg points into the buffer of `text`, which is released next.
    std::string message = msg ? msg : "";
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    // Drops an error from str() itself; the message after the prefix is then empty.
    PyErr_Clear();
    PyErr_Format(kind, "argument '%s': %s", name, message.c_str());
}

void prefix_overflow_error(const char* name) { prefix_error(PyExc_OverflowError, name); }
}  // namespace

void prefix_type_error(const char* name) { prefix_error(PyExc_TypeError, name); }

// `names` is in positional order and its first `required` entries are mandatory; `out` needs room
// for names.size() pointers. They are borrowed, so they hold while args and kwargs live. With
// names a, b, c and required 1, the call f(1, c=3) gives 1, null, 3. After a false return the
// slots may be partly filled.
bool parse_args(const char* function, PyObject* args, PyObject* kwargs, std::span<const char* const> names,
                std::size_t required, PyObject** out) {
    const std::size_t n = names.size();
    // Null means "not given". The duplicate and missing checks below rely on it, and so does a
    // caller with optional arguments.
    for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
    const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
    if (static_cast<std::size_t>(given) > n) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd were given", function, n,
                     given);
        return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
            if (k == nullptr) {
                // A str key with no UTF-8 form leaves an encoding error behind, which the
                // TypeError replaces.
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "%s keywords must be strings", function);
                return false;
            }
            std::size_t i = 0;
            for (const char* name : names) {
                if (std::strcmp(name, k) == 0) break;
                ++i;
            }
            // The search ran off the end, so no name matched.
            if (i == n) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'", function, k);
                return false;
            }
            // A dict holds a key once, so a filled slot was taken by a positional argument, as in
            // f(1, a=2).
            if (out[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", function, k);
                return false;
            }
            out[i] = value;
        }
    }
    std::size_t i = 0;
    for (const char* name : names) {
        if (i < required && out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s missing required argument '%s' (pos %zu)", function, name, i + 1);
            return false;
        }
        ++i;
    }
    return true;
}

// The text is copied by its size, not up to a terminator, so embedded NULs survive. Callers that
// can't accept them use to_nul_free_text.
std::optional<std::string> to_text(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o)) {
        type_error(name, "'" + type_name(o) + "' object cannot be converted to 'PyString'");
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data == nullptr) return std::nullopt;  // lone surrogates: the encoding error itself
    return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::vector<std::string>> to_text_list(PyObject* o, const char* name) {
    // A str is a sequence too: without this test "abc" would become the list "a", "b", "c".
    if (PyUnicode_Check(o)) {
        type_error(name, "Can't extract `str` to `Vec`");
        return std::nullopt;
    }
    if (!PySequence_Check(o)) {
        type_error(name, "'" + type_name(o) + "' object cannot be converted to 'Sequence'");
        return std::nullopt;
    }
    // Passing the sequence check doesn't promise a length: a class with __getitem__ but no __len__
    // fails here.
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
        prefix_type_error(name);
        return std::nullopt;
    }
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A new reference, unlike the borrowed tuple items elsewhere. It is released before the
        // result is tested, so a failed conversion doesn't leak it.
        PyObject* item = PySequence_GetItem(o, i);
        if (item == nullptr) {
            prefix_type_error(name);
            return std::nullopt;
        }
        auto text = to_text(item, name);
        Py_DECREF(item);
        if (!text) return std::nullopt;
        out.push_back(std::move(*text));
    }
    return out;
}

namespace {
// A NUL would cut the text short wherever it is later read as a C string.
bool refuse_nul(const std::string& text, const char* name) {
    if (text.find('\0') == std::string::npos) return true;
    PyErr_Format(PyExc_ValueError, "argument '%s': embedded null character", name);
    return false;
}

// A text, or each text of a list, that `accept` may turn down (it sets the ValueError then).
template <class Accept>
std::optional<std::string> checked_text(PyObject* o, const char* name, Accept accept) {
    // If to_text fails, `text` is empty and is returned as it is, with the exception from to_text
    // still pending.
    auto text = to_text(o, name);
    if (text && !accept(*text, name)) return std::nullopt;
    return text;
}

template <class Accept>
std::optional<std::vector<std::string>> checked_text_list(PyObject* o, const char* name, Accept accept) {
    auto texts = to_text_list(o, name);
    if (!texts) return texts;
    for (const auto& t : *texts)
        if (!accept(t, name)) return std::nullopt;
    return texts;
}
}  // namespace

std::optional<std::string> to_nul_free_text(PyObject* o, const char* name) { return checked_text(o, name, refuse_nul); }

// The NUL check runs first, then the empty path is refused. Whether the directory exists is not
// looked at.
std::optional<std::string> to_directory(PyObject* o, const char* name) {
    auto text = to_nul_free_text(o, name);
    if (text && text->empty()) {
        // The browser would read an empty directory switch as its own default profile or cache.
        PyErr_Format(PyExc_ValueError, "argument '%s': an empty path names no directory", name);
        return std::nullopt;
    }
    return text;
}

std::optional<std::vector<std::string>> to_nul_free_text_list(PyObject* o, const char* name) {
    return checked_text_list(o, name, refuse_nul);
}

// Truthiness is not enough: 0, 1 and None are refused, so a misplaced argument isn't silently read
// as a flag.
std::optional<bool> to_switch(PyObject* o, const char* name) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    if (is_numpy_bool(o)) {
        int r = PyObject_IsTrue(o);
        if (r < 0) return std::nullopt;
        return r == 1;
    }
    type_error(name, "'" + type_name(o) + "' object cannot be converted to 'PyBool'");
    return std::nullopt;
}

std::optional<std::uint64_t> to_u64(PyObject* o, const char* name) {
    PyObject* index = as_index(o, name);
    if (index == nullptr) return std::nullopt;
    unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // The error value equals the largest valid result, 18446744073709551615, so PyErr_Occurred
    // decides. No older exception may be pending on entry, or that value would count as a failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        prefix_overflow_error(name);  // CPython's own text: negative, or too big
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
}

namespace {
// T must be unsigned and narrower than long long, because the range test is done in long long.
template <class T>
std::optional<T> to_small(PyObject* o, const char* name) {
    PyObject* index = as_index(o, name);
    if (index == nullptr) return std::nullopt;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    // A number beyond long long sets `overflow` without raising, so it is caught here and not
    // above. T(~T(0)) is the largest T: for uint8_t, ~0 is the int -1, cast back to 255, so 255
    // passes and 256 is refused.
    if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) > static_cast<unsigned long long>(T(~T(0)))) {
        overflow_small(name);
        return std::nullopt;
    }
    return static_cast<T>(v);
}
}  // namespace

std::optional<std::uint32_t> to_u32(PyObject* o, const char* name) { return to_small<std::uint32_t>(o, name); }
std::optional<std::uint16_t> to_u16(PyObject* o, const char* name) { return to_small<std::uint16_t>(o, name); }
std::optional<std::uint8_t> to_u8(PyObject* o, const char* name) { return to_small<std::uint8_t>(o, name); }

// A list of two is refused as well. The items are borrowed from the tuple and need no release.
// (80, 443) converts, while (80, 70000) raises the OverflowError of to_u16 under the name of the
// whole argument.
std::optional<std::pair<std::uint16_t, std::uint16_t>> to_u16_pair(PyObject* o, const char* name) {
    if (!PyTuple_Check(o)) {
        type_error(name, "'" + type_name(o) + "' object cannot be converted to 'PyTuple'");
        return std::nullopt;
    }
    if (PyTuple_GET_SIZE(o) != 2) {
        type_error(name, "expected tuple of length 2, but got tuple of length " +
                             std::to_string(PyTuple_GET_SIZE(o)));
        return std::nullopt;
    }
    auto a = to_u16(PyTuple_GET_ITEM(o, 0), name);
    if (!a) return std::nullopt;
    auto b = to_u16(PyTuple_GET_ITEM(o, 1), name);
    if (!b) return std::nullopt;
    return std::pair{*a, *b};
}

std::optional<double> to_float(PyObject* o, const char* name) {
    double v = PyFloat_AsDouble(o);
    // -1.0 is also a valid number, hence the second test. An int too large for a double raises
    // OverflowError, which keeps its own text because the prefix goes on TypeError alone.
    if (v == -1.0 && PyErr_Occurred()) {
        prefix_type_error(name);
        return std::nullopt;
    }
    return v;
}

namespace {
void out_of_range(PyObject* o, const char* name, const char* range) {
    PyErr_Format(PyExc_ValueError, "argument '%s': %s (got %R)", name, range, o);
}
}  // namespace

std::optional<double> to_seconds(PyObject* o, const char* name) {
    auto v = to_float(o, name);
    // Infinity and NaN are refused; 0 is accepted.
    if (v && !(std::isfinite(*v) && *v >= 0.0)) {
        out_of_range(o, name, "a time-out in seconds must be finite and not negative");
        return std::nullopt;
    }
    return v;
}

// Two exceptions are possible: 3000000000 fits 32 bits and gets the ValueError here, while
// 5000000000 or -1 already fails in to_u32 with OverflowError.
std::optional<std::uint32_t> to_window_size(PyObject* o, const char* name) {
    auto v = to_u32(o, name);
    // The browser reads the size as an int: a larger one wraps to another size, and 0 leaves
    // the page no viewport, so that screenshots never come.
    if (v && (*v == 0 || *v > 2147483647u)) {
        out_of_range(o, name, "a window size in pixels must be from 1 to 2147483647");
        return std::nullopt;
    }
    return v;
}

std::optional<double> to_fraction(PyObject* o, const char* name) {
    auto v = to_float(o, name);
    // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
    // refused.
    if (v && !(*v >= 0.0 && *v <= 1.0)) {
        out_of_range(o, name, "must be a number from 0 to 1");
        return std::nullopt;
    }
    return v;
}

// Going through the signed to_i64 means that -1 gets this range message and not an overflow error.
std::optional<std::int64_t> to_http_status(PyObject* o, const char* name) {
    auto v = to_i64(o, name);
    if (v && (*v < 100 || *v > 599)) {
        out_of_range(o, name, "must be an HTTP status from 100 to 599");
        return std::nullopt;
    }
    return v;
}

// Accepted names are returned as the caller wrote them, and an empty list passes. The list of
// known names is put together just for the error message.
std::optional<std::vector<std::string>> to_resource_type_list(PyObject* o, const char* name) {
    return checked_text_list(o, name, [](const std::string& t, const char* n) {
        if (tracker::is_resource_type_name(t)) return true;
        std::string known;
        for (auto k : tracker::resource_type_names()) known += (known.empty() ? "" : ", ") + std::string(k);
        PyErr_Format(PyExc_ValueError, "argument '%s': unknown resource type `%s` (the browser's are %s; any case)",
                     n, t.c_str(), known.c_str());
        return false;
    });
}

namespace {
// The token characters of HTTP: no request's method is anything else.
bool is_method_name(const std::string& t) {
    // all_of is true for an empty range, so the empty text needs its own test. The parameter is
    // unsigned char because isalnum is undefined for negative values, which bytes above 127 would
    // be where char is signed.
    return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) {
        return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}

bool refuse_method_name(const std::string& t, const char* name) {
    if (is_method_name(t)) return true;
    PyErr_Format(PyExc_ValueError, "argument '%s': `%s` is not an HTTP method name", name, t.c_str());
    return false;
}
}  // namespace

std::optional<std::vector<std::string>> to_method_list(PyObject* o, const char* name) {
    return checked_text_list(o, name, refuse_method_name);
}

std::optional<std::string> to_method(PyObject* o, const char* name) { return checked_text(o, name, refuse_method_name); }

std::optional<std::int64_t> to_i64(PyObject* o, const char* name) {
    PyObject* index = as_index(o, name);
    if (index == nullptr) return std::nullopt;
    long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    // -1 is a valid result, so it counts as a failure just when an exception is pending.
    if (v == -1 && PyErr_Occurred()) {
        prefix_overflow_error(name);
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

// bytes and its subclasses pass; a bytearray or a str is refused. Zero bytes are kept, since the
// size is given.
std::optional<std::string> to_bytes(PyObject* o, const char* name) {
    if (!PyBytes_Check(o)) {
        type_error(name, "'" + type_name(o) + "' object cannot be converted to 'PyBytes'");
        return std::nullopt;
    }
    return std::string(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

std::optional<std::map<std::string, std::string>> to_text_map(PyObject* o, const char* name) {
    if (!PyDict_Check(o)) {
        type_error(name, "'" + type_name(o) + "' object cannot be converted to 'PyDict'");
        return std::nullopt;
    }
    std::map<std::string, std::string> out;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // Keys and values are borrowed, so nothing is released here. The dict must not change during
    // the walk, and to_text doesn't touch it. The result is sorted by key, so the insertion order
    // is lost.
    while (PyDict_Next(o, &pos, &key, &value)) {
        auto k = to_text(key, name);
        if (!k) return std::nullopt;
        auto v = to_text(value, name);
        if (!v) return std::nullopt;
        out[std::move(*k)] = std::move(*v);
    }
    return out;
}

// Bytes that are not valid UTF-8 become U+FFFD instead of raising, so such text doesn't come back
// byte for byte. Use from_bytes where the exact content matters.
PyObject* from_text(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// An absent text becomes None, which keeps it distinct from an empty one.
PyObject* from_optional_text(const std::optional<std::string>& s) {
    if (!s) Py_RETURN_NONE;
    return from_text(*s);
}

PyObject* from_bytes(const std::string& s) {
    return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* from_bool(bool b) { return PyBool_FromLong(b ? 1 : 0); }

PyObject* from_text_list(const std::vector<std::string>& v) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* item = from_text(v[i]);
        if (item == nullptr) {
            // Releasing the list also releases the items already placed in it; slots not yet
            // filled are null, which it tolerates.
            Py_DECREF(list);
            return nullptr;
        }
        // Takes over the reference to `item`, so it must not be released here.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

namespace {
// Works for a map and for a vector of pairs, and the dict keeps their order. If a key repeats, the
// later value wins: ("a", "1"), ("a", "2") gives {"a": "2"}.
template <class Pairs>
PyObject* dict_of_texts(const Pairs& pairs) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (const auto& [k, v] : pairs) {
        PyObject* key = from_text(k);
        // If the key failed, the value stays null, so the one test below covers both failures and
        // PyDict_SetItem never sees a null.
        PyObject* value = key ? from_text(v) : nullptr;
        if (value == nullptr || PyDict_SetItem(dict, key, value) < 0) {
            Py_XDECREF(key);
            Py_XDECREF(value);
            Py_DECREF(dict);
            return nullptr;
        }
        // PyDict_SetItem takes references of its own, unlike PyList_SET_ITEM, so ours are released
        // on success too.
        Py_DECREF(key);
        Py_DECREF(value);
    }
    return dict;
}
}  // namespace

PyObject* from_text_map(const std::map<std::string, std::string>& m) { return dict_of_texts(m); }

PyObject* from_text_pairs(const std::vector<std::pair<std::string, std::string>>& v) { return dict_of_texts(v); }

}  // namespace quorvale::binding
