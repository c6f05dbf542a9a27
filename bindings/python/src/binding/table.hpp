#pragma once
// The declarative method tables: every method, static method, module function and property of the
// module is one row, and its CPython entry point, flags and text signature are generated from it,
// and so is its declaration in the type stub (bindings/python/stub/ writes it at build time).
//
// Adding a method is one row in its class's table (page.cpp has many):
//
//     method("wait_for", params(arg<Text>("locator"), arg<U64>("timeout_ms", 10000)),
//            [](const Page& page, const std::string& locator, std::uint64_t timeout_ms) {
//                return page.wait_for(locator, timeout_ms);
//            }),
//
// gives "wait_for($self, locator, timeout_ms=10000)\n--\n\n" and the parsing, the self check,
// the conversions in parameter order and the result conversion, and the stub's
// "def wait_for(self, locator: str, timeout_ms: int = 10000) -> Element: ..." (the parameters'
// types from their converters, the result's from what the call returns). Each new row also gets
// its promised signature in tests/cpp/binding/table_test.cpp, which checks every row.
//
// Parameters (positional-or-keyword, in this order; required ones first):
//     arg<C>("name")          required; None refused unless C is Opt<...>
//     arg<C>("name", value)   default `value`, shown in the signature; None refused
//     arg<C>("name", None)    default None; None or absent reach the call as std::nullopt
//     arg<Opt<C>>("name")     required, None accepted (reaches the call as std::nullopt)
// Converters C, with the exact TypeError/OverflowError texts (convert.hpp):
//     Text (std::string), Path (std::string; a NUL, which would cut a path, a command-line
//     switch or a header, gives ValueError), Directory (a Path that is not empty: ValueError),
//     TextList (std::vector<std::string> from a list, tuple or Sequence; a str gives "Can't
//     extract `str` to `Vec`"), PathList, TextMap
//     (std::map<std::string, std::string> from a dict), Switch (bool: True/False only), U64,
//     U32, U16, U8, I64, Float (double, int accepted), Seconds (Float, finite and not negative),
//     Fraction (Float from 0 to 1), HttpStatus (I64 from 100 to 599),
//     ResourceTypeList (TextList of the browser's resource-type names, any case), MethodList
//     (TextList of HTTP method tokens), Method (Text, one such token), Bytes (std::string from
//     bytes only),
//     U16Pair, AnyObject (borrowed PyObject*, the call must not keep it).
// The call gets the instance (`const T&`; nothing for static methods and functions) and then the
// converted values. It returns Result<X> (a failure is raised through the error mapping),
// std::expected<X, PlainFailure> (a RuntimeError without kind) or a plain X, where X is void
// (None), bool, an integer, double, std::string (str), ByteString or std::vector<std::uint8_t>
// (bytes), std::optional<X> (X or None), std::vector<X> (list), a map or pair list of texts
// (dict), or a core value of any class of the module (a new instance of that class: Element,
// Frame, Document, ...). Returning PyObject* hands back a finished result, or nullptr with a
// Python exception set; such a row says its stub type with .returns("dict[str, int]").
// Options:
//     blocking_methods<T>(owner, rows...)   a table whose every row releases the interpreter lock
//         around its call (the classes whose members wait on the browser, the network, the disk
//         or a timer); methods<T>(owner, rows...) keeps it unless a row says otherwise.
//     method(name, params(...), unlocked, call)   releases the lock around this call;
//     method(name, params(...), locked, call)     keeps it (a plain copy needs no release).
//     function(name, params(...), unlocked, call) a module function that releases it.
//         A call without the lock must not touch Python objects: it cannot return PyObject*
//         nor take an AnyObject; the result is converted after the lock is taken back.
//     static_method(...)   no $self (Browser.launch); function(...) for module functions.
//     .doc("text")         the docstring after the signature lines: a summary line, then the
//                          parameters (with units), the result and the error kinds it raises.
//     .returns("type")     the result's type in the stub, where the C++ type cannot say it.
//     getter("name", call) a read-only property; the call gets the instance; .doc() and
//                          .returns() as above.
// A new class: its tables in its own file, and a register_<class> function that calls
// register_class<T>(module, "Name", method_defs<table>(), getset_defs<getter_table>()), listed in
// register.cpp in the module's order; from then on any row may return its core value.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/wrapper.hpp"

namespace quorvale::binding {

// ---- converters -------------------------------------------------------------------------------
// Each converter gives the C++ type the call receives, the conversion and `annotation`, the
// parameter's type in the type stub (a converter of a row's own file says its own).

// A str is a sequence of texts too, but refused: the stub says so rather than Sequence[str].
inline constexpr const char* kTextListType = "list[str] | tuple[str, ...]";

struct Text {
    using type = std::string;
    static constexpr const char* annotation = "str";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_text(o, n); }
};
// A text that becomes a path, a switch or a header, or is typed: a NUL is refused rather than
// cutting the text there (or typing a character no keyboard has).
struct Path {
    using type = std::string;
    static constexpr const char* annotation = "str";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_nul_free_text(o, n); }
};
// A directory: a nul-free text that is not empty (ValueError).
struct Directory {
    using type = std::string;
    static constexpr const char* annotation = "str";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_directory(o, n); }
};
struct TextList {
    using type = std::vector<std::string>;
    static constexpr const char* annotation = kTextListType;
    static std::optional<type> convert(PyObject* o, const char* n) { return to_text_list(o, n); }
};
// A list of texts that each become a path or a switch.
struct PathList {
    using type = std::vector<std::string>;
    static constexpr const char* annotation = kTextListType;
    static std::optional<type> convert(PyObject* o, const char* n) { return to_nul_free_text_list(o, n); }
};
struct TextMap {
    using type = std::map<std::string, std::string>;
    static constexpr const char* annotation = "dict[str, str]";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_text_map(o, n); }
};
struct Switch {
    using type = bool;
    static constexpr const char* annotation = "bool";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_switch(o, n); }
};
struct U64 {
    using type = std::uint64_t;
    static constexpr const char* annotation = "int";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_u64(o, n); }
};
struct U32 {
    using type = std::uint32_t;
    static constexpr const char* annotation = "int";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_u32(o, n); }
};
struct U16 {
    using type = std::uint16_t;
    static constexpr const char* annotation = "int";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_u16(o, n); }
};
struct U8 {
    using type = std::uint8_t;
    static constexpr const char* annotation = "int";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_u8(o, n); }
};
struct I64 {
    using type = std::int64_t;
    static constexpr const char* annotation = "int";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_i64(o, n); }
};
struct Float {
    using type = double;
    static constexpr const char* annotation = "float";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_float(o, n); }
};
// Floats and integers with a range of their own (convert.hpp): ValueError outside it.
struct Seconds {
    using type = double;
    static constexpr const char* annotation = "float";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_seconds(o, n); }
};
struct WindowSize {
    using type = std::uint32_t;
    static constexpr const char* annotation = "int";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_window_size(o, n); }
};
struct Fraction {
    using type = double;
    static constexpr const char* annotation = "float";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_fraction(o, n); }
};
struct MethodList {
    using type = std::vector<std::string>;
    static constexpr const char* annotation = kTextListType;
    static std::optional<type> convert(PyObject* o, const char* n) { return to_method_list(o, n); }
};
struct Method {
    using type = std::string;
    static constexpr const char* annotation = "str";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_method(o, n); }
};
struct ResourceTypeList {
    using type = std::vector<std::string>;
    static constexpr const char* annotation = kTextListType;
    static std::optional<type> convert(PyObject* o, const char* n) { return to_resource_type_list(o, n); }
};
struct HttpStatus {
    using type = std::int64_t;
    static constexpr const char* annotation = "int";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_http_status(o, n); }
};
struct Bytes {
    using type = std::string;
    static constexpr const char* annotation = "bytes";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_bytes(o, n); }
};
struct U16Pair {
    using type = std::pair<std::uint16_t, std::uint16_t>;
    static constexpr const char* annotation = "tuple[int, int]";
    static std::optional<type> convert(PyObject* o, const char* n) { return to_u16_pair(o, n); }
};
struct AnyObject {
    using type = PyObject*;
    static constexpr const char* annotation = "object";
    static std::optional<type> convert(PyObject* o, const char*) { return o; }
};
// C's value, or std::nullopt for None.
template <class C>
struct Opt {
    using inner = C;
    using type = std::optional<typename C::type>;
    static std::optional<type> convert(PyObject* o, const char* n) {
        if (o == Py_None) return std::optional<type>(std::in_place, std::nullopt);
        auto v = C::convert(o, n);
        if (!v) return std::nullopt;
        return std::optional<type>(std::in_place, std::move(*v));
    }
};

// ---- parameters -------------------------------------------------------------------------------

struct NoneDefault {};
inline constexpr NoneDefault None{};
struct Required {};

template <class C, class D>
struct Param {
    using converter = C;
    using default_type = D;
    // What the call receives.
    using value_type = std::conditional_t<std::is_same_v<D, NoneDefault>, std::optional<typename C::type>,
                                          typename C::type>;
    const char* name;
    D fallback;
};

template <class C>
constexpr Param<C, Required> arg(const char* name) {
    return {name, {}};
}
template <class C>
constexpr Param<C, NoneDefault> arg(const char* name, NoneDefault) {
    return {name, {}};
}
template <class C, class V>
    requires(!std::is_same_v<V, NoneDefault>)
constexpr Param<C, typename C::type> arg(const char* name, V fallback) {
    return {name, static_cast<typename C::type>(fallback)};
}

template <class... P>
constexpr std::tuple<P...> params(P... p) {
    return {p...};
}

// The converted value of one parameter; `given` is null when the argument was left out.
template <class P>
std::optional<typename P::value_type> convert_param(const P& p, PyObject* given) {
    using C = typename P::converter;
    using D = typename P::default_type;
    using V = typename P::value_type;
    if constexpr (std::is_same_v<D, NoneDefault>) {
        if (is_none(given)) return std::optional<V>(std::in_place, std::nullopt);
        auto v = C::convert(given, p.name);
        if (!v) return std::nullopt;
        return std::optional<V>(std::in_place, std::move(*v));
    } else if constexpr (std::is_same_v<D, Required>) {
        return C::convert(given, p.name);
    } else {
        if (given == nullptr) return std::optional<V>(p.fallback);
        return C::convert(given, p.name);
    }
}

// How a default is shown in a text signature.
std::string default_text(bool v);
std::string default_text(double v);
std::string default_text(std::uint64_t v);
std::string default_text(std::int64_t v);
template <class V>
    requires std::is_integral_v<V> && (!std::is_same_v<V, bool>)
std::string default_text(V v) {
    if constexpr (std::is_signed_v<V>) return default_text(static_cast<std::int64_t>(v));
    else return default_text(static_cast<std::uint64_t>(v));
}

// The default as the signature shows it; empty for a required parameter.
template <class P>
std::string shown_default(const P& p) {
    using D = typename P::default_type;
    if constexpr (std::is_same_v<D, NoneDefault>) return "None";
    else if constexpr (std::is_same_v<D, Required>) return "";
    else return default_text(p.fallback);
}

// "timeout_ms=10000", as the text signature shows a parameter.
template <class P>
std::string param_text(const P& p) {
    std::string s = p.name;
    if (std::string d = shown_default(p); !d.empty()) {
        // Appended in two steps: g++ 12 warns (-Wrestrict) about "=" + a temporary here.
        s += '=';
        s += d;
    }
    return s;
}

template <class C>
inline constexpr bool is_opt_v = false;
template <class C>
inline constexpr bool is_opt_v<Opt<C>> = true;

// A converter's type in the type stub.
template <class C>
std::string annotation_of() {
    if constexpr (is_opt_v<C>) return annotation_of<typename C::inner>() + " | None";
    else return C::annotation;
}

// "timeout_ms: int | None = None", as the type stub declares a parameter.
template <class P>
std::string param_declaration(const P& p) {
    std::string s = std::string(p.name) + ": " + annotation_of<typename P::converter>();
    if constexpr (std::is_same_v<typename P::default_type, NoneDefault> && !is_opt_v<typename P::converter>)
        s += " | None";
    if (std::string d = shown_default(p); !d.empty()) s += " = " + d;
    return s;
}

// ---- rows -------------------------------------------------------------------------------------

enum class Binding { method, static_method, function };

// Whether a row's call runs without the interpreter lock: as its table says, or fixed by the row.
enum class Lock { inherit, held, released };
struct Unlocked {};
inline constexpr Unlocked unlocked{};
struct Locked {};
inline constexpr Locked locked{};

template <class Fn, class... P>
struct Row {
    const char* name;
    std::tuple<P...> parameters;
    Fn call;
    Binding binding = Binding::method;
    Lock lock = Lock::inherit;
    const char* extra_doc = "";
    const char* result_type = nullptr;  // the stub's result type, where the C++ one cannot say it

    constexpr Row doc(const char* text) const {
        Row r = *this;
        r.extra_doc = text;
        return r;
    }
    constexpr Row returns(const char* annotation) const {
        Row r = *this;
        r.result_type = annotation;
        return r;
    }
};

template <class Fn>
constexpr Row<Fn> method(const char* name, Fn call) {
    return {name, {}, call};
}
template <class... P, class Fn>
constexpr Row<Fn, P...> method(const char* name, std::tuple<P...> ps, Fn call) {
    return {name, ps, call};
}
template <class... P, class Fn>
constexpr Row<Fn, P...> method(const char* name, std::tuple<P...> ps, Unlocked, Fn call) {
    return {name, ps, call, Binding::method, Lock::released};
}
template <class... P, class Fn>
constexpr Row<Fn, P...> method(const char* name, std::tuple<P...> ps, Locked, Fn call) {
    return {name, ps, call, Binding::method, Lock::held};
}
template <class Fn>
constexpr Row<Fn> method(const char* name, Locked, Fn call) {
    return {name, {}, call, Binding::method, Lock::held};
}
template <class... P, class Fn>
constexpr Row<Fn, P...> static_method(const char* name, std::tuple<P...> ps, Fn call) {
    return {name, ps, call, Binding::static_method};
}
template <class Fn>
constexpr Row<Fn> function(const char* name, Fn call) {
    return {name, {}, call, Binding::function};
}
template <class... P, class Fn>
constexpr Row<Fn, P...> function(const char* name, std::tuple<P...> ps, Fn call) {
    return {name, ps, call, Binding::function};
}
template <class... P, class Fn>
constexpr Row<Fn, P...> function(const char* name, std::tuple<P...> ps, Unlocked, Fn call) {
    return {name, ps, call, Binding::function, Lock::released};
}

template <class Fn>
struct GetterRow {
    const char* name;
    Fn call;
    const char* doc_text = nullptr;
    const char* result_type = nullptr;

    constexpr GetterRow doc(const char* text) const {
        GetterRow r = *this;
        r.doc_text = text;
        return r;
    }
    constexpr GetterRow returns(const char* annotation) const {
        GetterRow r = *this;
        r.result_type = annotation;
        return r;
    }
};
template <class Fn>
constexpr GetterRow<Fn> getter(const char* name, Fn call) {
    return {name, call};
}

// The rows of one class (T) or of the module's functions (T = void), in registration order.
template <class T, class... R>
struct Table {
    using self_type = T;
    const char* owner;  // "Page"; null for module functions
    std::tuple<R...> rows;
    bool releases_by_default = false;

    template <class Row>
    static constexpr bool releases(const Table& table, const Row& row) {
        return row.lock == Lock::released || (row.lock == Lock::inherit && table.releases_by_default);
    }
};
template <class T, class... R>
constexpr Table<T, R...> methods(const char* owner, R... rows) {
    return {owner, {rows...}};
}
template <class T, class... R>
constexpr Table<T, R...> blocking_methods(const char* owner, R... rows) {
    return {owner, {rows...}, true};
}
template <class... R>
constexpr Table<void, R...> functions(R... rows) {
    return {nullptr, {rows...}};
}
template <class T, class... G>
constexpr Table<T, G...> getters(G... rows) {
    return {nullptr, {rows...}};
}

// What every generated method looks like to the tests: its docstring and whether it releases
// the interpreter lock. Filled once, when a table is first turned into CPython definitions.
struct MethodInfo {
    std::string owner;  // "" for module functions
    std::string name;
    std::string doc;
    bool releases_lock;
};
const std::deque<MethodInfo>& method_registry();
// Adds one entry and returns its docstring, which lives as long as the process.
const char* record_method(const char* owner, const char* name, std::string doc, bool releases_lock);

// What the type stub declares of one member. Made on demand, once the module's classes are
// registered: a result may name any of them.
struct Declaration {
    enum Kind { method, static_method, function, property };
    Kind kind;
    PyTypeObject* owner;                  // null for module functions
    std::string name;
    std::vector<std::string> parameters;  // param_declaration() of each, without self
    std::string result;                   // empty where the row's C++ type cannot say it
};
using Declare = Declaration (*)();
// Every member's, in the order the tables were turned into CPython definitions.
const std::vector<Declare>& declaration_registry();
void record_declaration(Declare declare);

// "Element" for the class registered as "quorvale_rs.Element"; empty for none.
std::string class_name(const PyTypeObject* type);

// "Page.find()", or "diff_text()" for a module function.
std::string function_label(const char* owner, const char* name);
// "NetworkListener.is_listening" for a property, from the class's qualified name.
std::string getter_label(const char* type_name, const char* name);

// ---- results ----------------------------------------------------------------------------------

// A byte buffer that becomes `bytes` (a plain std::string becomes `str`).
struct ByteString {
    std::string data;
};

// A failure that is no core error: a plain RuntimeError with this text and no kind.
struct PlainFailure {
    std::string message;
};
inline PyObject* raise(PlainFailure failure) {
    if (PyObject* text = from_text(failure.message)) {
        PyErr_SetObject(PyExc_RuntimeError, text);
        Py_DECREF(text);
    }
    return nullptr;
}

template <class X>
inline constexpr bool is_expected_v = false;
template <class T, class E>
inline constexpr bool is_expected_v<std::expected<T, E>> = true;
template <class X>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class X>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

// A new reference for `value`, or null with an exception set.
template <class X>
PyObject* to_python(X&& value) {
    using V = std::remove_cvref_t<X>;
    if constexpr (std::is_same_v<V, PyObject*>) {
        return value;
    } else if constexpr (is_expected_v<V>) {
        if (!value) return raise(std::move(value.error()));
        if constexpr (std::is_void_v<typename V::value_type>) Py_RETURN_NONE;
        else return to_python(std::move(*value));
    } else if constexpr (std::is_same_v<V, bool>) {
        return from_bool(value);
    } else if constexpr (std::is_integral_v<V>) {
        if constexpr (std::is_signed_v<V>) return PyLong_FromLongLong(value);
        else return PyLong_FromUnsignedLongLong(value);
    } else if constexpr (std::is_floating_point_v<V>) {
        return PyFloat_FromDouble(value);
    } else if constexpr (std::is_same_v<V, std::string>) {
        return from_text(value);
    } else if constexpr (std::is_same_v<V, ByteString>) {
        return from_bytes(value.data);
    } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                         static_cast<Py_ssize_t>(value.size()));
    } else if constexpr (is_optional_v<V>) {
        if (!value) Py_RETURN_NONE;
        return to_python(std::move(*value));
    } else if constexpr (std::is_same_v<V, std::map<std::string, std::string>>) {
        return from_text_map(value);
    } else if constexpr (std::is_same_v<V, std::vector<std::pair<std::string, std::string>>>) {
        return from_text_pairs(value);
    } else if constexpr (is_vector_v<V>) {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(value.size()));
        if (list == nullptr) return nullptr;
        for (std::size_t i = 0; i < value.size(); ++i) {
            PyObject* item = to_python(std::move(value[i]));
            if (item == nullptr) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        }
        return list;
    } else {
        return wrap(V(std::forward<X>(value)));  // a core value of one of the module's classes
    }
}

// The type stub's type of what to_python makes of an X; empty for a finished PyObject*, whose
// row says its type with .returns().
template <class X>
std::string python_type() {
    using V = std::remove_cvref_t<X>;
    if constexpr (std::is_same_v<V, PyObject*>) {
        return "";
    } else if constexpr (is_expected_v<V>) {
        return python_type<typename V::value_type>();
    } else if constexpr (std::is_void_v<V>) {
        return "None";
    } else if constexpr (std::is_same_v<V, bool>) {
        return "bool";
    } else if constexpr (std::is_integral_v<V>) {
        return "int";
    } else if constexpr (std::is_floating_point_v<V>) {
        return "float";
    } else if constexpr (std::is_same_v<V, std::string>) {
        return "str";
    } else if constexpr (std::is_same_v<V, ByteString> || std::is_same_v<V, std::vector<std::uint8_t>>) {
        return "bytes";
    } else if constexpr (is_optional_v<V>) {
        std::string inner = python_type<typename V::value_type>();
        return inner.empty() ? inner : inner + " | None";
    } else if constexpr (std::is_same_v<V, std::map<std::string, std::string>> ||
                         std::is_same_v<V, std::vector<std::pair<std::string, std::string>>>) {
        return "dict[str, str]";
    } else if constexpr (is_vector_v<V>) {
        std::string inner = python_type<typename V::value_type>();
        return inner.empty() ? inner : "list[" + inner + "]";
    } else {
        return class_name(class_of<V>());  // empty while the class is not registered
    }
}

// ---- entry points -----------------------------------------------------------------------------

namespace detail {

template <class Row>
using row_params_t = decltype(std::declval<Row>().parameters);

template <class... P>
constexpr std::array<const char*, sizeof...(P)> names_of(const std::tuple<P...>& ps) {
    return std::apply([](const auto&... p) { return std::array<const char*, sizeof...(P)>{p.name...}; }, ps);
}

template <class... P>
constexpr std::size_t required_count(const std::tuple<P...>&) {
    constexpr bool flags[] = {std::is_same_v<typename P::default_type, Required>..., false};
    std::size_t n = 0;
    while (n < sizeof...(P) && flags[n]) ++n;
    for (std::size_t i = n; i < sizeof...(P); ++i)
        if (flags[i]) throw "required parameters come first";  // fails the constant evaluation
    return n;
}

// Converts every argument in parameter order (stopping at the first failure), then runs the call.
template <auto& table, std::size_t I, std::size_t... K, class... Self>
PyObject* convert_and_call(PyObject** given, std::index_sequence<K...>, Self&... self) {
    static constexpr const auto& row = std::get<I>(table.rows);
    using Ps = std::remove_cvref_t<decltype(row.parameters)>;
    std::tuple<std::optional<typename std::tuple_element_t<K, Ps>::value_type>...> values;
    const bool converted =
        (true && ... && (std::get<K>(values) = convert_param(std::get<K>(row.parameters), given[K])).has_value());
    if (!converted) return nullptr;
    auto run = [&]() -> decltype(auto) { return row.call(self..., std::move(*std::get<K>(values))...); };
    using R = decltype(run());
    using Table = std::remove_cvref_t<decltype(table)>;
    if constexpr (Table::releases(table, row)) {
        static_assert(!std::is_same_v<std::remove_cvref_t<R>, PyObject*>,
                      "a call that releases the interpreter lock cannot build Python objects");
        static_assert((... && !std::is_same_v<typename std::tuple_element_t<K, Ps>::converter, AnyObject>),
                      "a call that releases the interpreter lock cannot take a Python object");
        SignalWatch watch;
        if constexpr (std::is_void_v<R>) {
            without_gil(run);
            if (watch.raised()) return nullptr;
            Py_RETURN_NONE;
        } else {
            auto result = without_gil(run);
            if (watch.raised()) return nullptr;
            return to_python(std::move(result));
        }
    } else if constexpr (std::is_void_v<R>) {
        run();
        Py_RETURN_NONE;
    } else {
        return to_python(run());
    }
}

template <auto& table, std::size_t I>
PyObject* call_with_args(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr const auto& row = std::get<I>(table.rows);
        using T = typename std::remove_cvref_t<decltype(table)>::self_type;
        using Ps = std::remove_cvref_t<decltype(row.parameters)>;
        constexpr std::size_t n = std::tuple_size_v<Ps>;
        static constexpr auto names = names_of(row.parameters);
        static constexpr std::size_t required = required_count(row.parameters);
        static const std::string label = function_label(table.owner, row.name);
        PyObject* given[n];
        if (!parse_args(label.c_str(), args, kwargs, std::span<const char* const>(names), required, given))
            return nullptr;
        if constexpr (std::is_void_v<T> || row.binding != Binding::method) {
            return convert_and_call<table, I>(given, std::make_index_sequence<n>{});
        } else {
            if (!check_self<T>(self)) return nullptr;
            T& value = value_of<T>(self);
            if (refuse_inherited(value, label)) return nullptr;
            return convert_and_call<table, I>(given, std::make_index_sequence<n>{}, value);
        }
    });
}

template <auto& table, std::size_t I>
PyObject* call_without_args(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        static constexpr const auto& row = std::get<I>(table.rows);
        using T = typename std::remove_cvref_t<decltype(table)>::self_type;
        if constexpr (std::is_void_v<T> || row.binding != Binding::method) {
            return convert_and_call<table, I>(nullptr, std::index_sequence<>{});
        } else {
            if (!check_self<T>(self)) return nullptr;
            T& value = value_of<T>(self);
            static const std::string label = function_label(table.owner, row.name);
            if (refuse_inherited(value, label)) return nullptr;
            return convert_and_call<table, I>(nullptr, std::index_sequence<>{}, value);
        }
    });
}

template <auto& table, std::size_t I>
PyObject* call_getter(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        static constexpr const auto& row = std::get<I>(table.rows);
        using T = typename std::remove_cvref_t<decltype(table)>::self_type;
        if (!check_self<T>(self)) return nullptr;
        T& value = value_of<T>(self);
        // A property of an inherited object says nothing true in this process either.
        if (refuse_inherited(value, getter_label(Py_TYPE(self)->tp_name, row.name))) return nullptr;
        return to_python(row.call(value));
    });
}

template <class Row>
std::string signature_of(const Row& row) {
    std::string s = std::string(row.name) + "(";
    bool first = true;
    if (row.binding == Binding::method) {
        s += "$self";
        first = false;
    }
    std::apply(
        [&](const auto&... p) {
            ((s += (first ? "" : ", ") + param_text(p), first = false), ...);
        },
        row.parameters);
    return s + ")\n--\n\n" + row.extra_doc;
}

// The declaration of a table's row I, for the type stub.
template <auto& table, std::size_t I>
Declaration declare_method() {
    static constexpr const auto& row = std::get<I>(table.rows);
    using T = typename std::remove_cvref_t<decltype(table)>::self_type;
    using Ps = std::remove_cvref_t<decltype(row.parameters)>;
    constexpr bool has_self = !std::is_void_v<T> && row.binding == Binding::method;
    // What the call returns, given what convert_and_call hands it.
    auto result = []<std::size_t... K>(std::index_sequence<K...>) {
        if constexpr (has_self)
            return std::type_identity<decltype(row.call(
                std::declval<T&>(), std::declval<typename std::tuple_element_t<K, Ps>::value_type>()...))>{};
        else
            return std::type_identity<decltype(row.call(
                std::declval<typename std::tuple_element_t<K, Ps>::value_type>()...))>{};
    };
    using R = typename decltype(result(std::make_index_sequence<std::tuple_size_v<Ps>>{}))::type;
    Declaration d{row.binding == Binding::method          ? Declaration::method
                  : row.binding == Binding::static_method ? Declaration::static_method
                                                          : Declaration::function,
                  nullptr, row.name, {}, row.result_type ? row.result_type : python_type<R>()};
    if constexpr (!std::is_void_v<T>) d.owner = class_of<T>();
    std::apply([&](const auto&... p) { (d.parameters.push_back(param_declaration(p)), ...); }, row.parameters);
    return d;
}

template <auto& table, std::size_t I>
Declaration declare_getter() {
    static constexpr const auto& row = std::get<I>(table.rows);
    using T = typename std::remove_cvref_t<decltype(table)>::self_type;
    using R = decltype(row.call(std::declval<T&>()));
    return {Declaration::property, class_of<T>(), row.name, {}, row.result_type ? row.result_type : python_type<R>()};
}

template <auto& table, std::size_t I>
PyMethodDef method_def() {
    static constexpr const auto& row = std::get<I>(table.rows);
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(row.parameters)>>;
    using Table = std::remove_cvref_t<decltype(table)>;
    const char* doc = record_method(table.owner ? table.owner : "", row.name, signature_of(row),
                                    Table::releases(table, row));
    record_declaration(&declare_method<table, I>);
    int flags = row.binding == Binding::static_method ? METH_STATIC : 0;
    if constexpr (n == 0) {
        return {row.name, &call_without_args<table, I>, flags | METH_NOARGS, doc};
    } else {
        auto entry = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_with_args<table, I>));
        return {row.name, entry, flags | METH_VARARGS | METH_KEYWORDS, doc};
    }
}

template <auto& table, std::size_t... I>
std::array<PyMethodDef, sizeof...(I) + 1> method_defs(std::index_sequence<I...>) {
    return {method_def<table, I>()..., PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

template <auto& table, std::size_t... I>
std::array<PyGetSetDef, sizeof...(I) + 1> getset_defs(std::index_sequence<I...>) {
    (record_declaration(&declare_getter<table, I>), ...);
    return {PyGetSetDef{std::get<I>(table.rows).name, &call_getter<table, I>, nullptr, std::get<I>(table.rows).doc_text,
                        nullptr}...,
            PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr}};
}

}  // namespace detail

// The CPython method definitions of a table, built once and kept for the life of the process.
template <auto& table>
PyMethodDef* method_defs() {
    constexpr std::size_t n = std::tuple_size_v<decltype(table.rows)>;
    static auto defs = detail::method_defs<table>(std::make_index_sequence<n>{});
    return defs.data();
}

// The property definitions of a getter table.
template <auto& table>
PyGetSetDef* getset_defs() {
    constexpr std::size_t n = std::tuple_size_v<decltype(table.rows)>;
    static auto defs = detail::getset_defs<table>(std::make_index_sequence<n>{});
    return defs.data();
}

// Adds the module function `name` of a function table to the module. `named_module` false leaves
// the function's __module__ None (version and default_debugger_address have always had it so,
// and their argument errors read "version() takes no arguments").
template <auto& table>
int add_function(PyObject* module, const char* name, bool named_module = true) {
    PyMethodDef* def = method_defs<table>();
    while (def->ml_name != nullptr && std::string_view(def->ml_name) != name) ++def;
    if (def->ml_name == nullptr) {
        PyErr_Format(PyExc_SystemError, "no module function %s", name);
        return -1;
    }
    PyObject* module_name = named_module ? PyModule_GetNameObject(module) : nullptr;
    if (named_module && module_name == nullptr) return -1;
    PyObject* f = PyCFunction_NewEx(def, nullptr, module_name);
    Py_XDECREF(module_name);
    return add_to_module(module, name, f);
}

}  // namespace quorvale::binding
