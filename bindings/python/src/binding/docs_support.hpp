#pragma once
// Conversions and the core-error mapping used by the document and diff bindings.
// Stand-in until the shared binding helpers exist; the call sites keep their shape.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "protocol.hpp"

namespace quorvale::binding::docs {

// A str argument as UTF-8; TypeError "argument '{}': ..." for other types, the encoding error
// for lone surrogates. Empty optional with an exception set on failure.
inline std::optional<std::string_view> text_arg(PyObject* obj, const char* name) {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%.100s' object cannot be converted to 'PyString'", name,
                     Py_TYPE(obj)->tp_name);
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return std::nullopt;
    return std::string_view(data, static_cast<std::size_t>(size));
}

inline PyObject* str(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

inline PyObject* optional_str(const std::optional<std::string>& s) {
    if (!s) Py_RETURN_NONE;
    return str(*s);
}

inline void set_attr_or_ignore(PyObject* exc, const char* name, PyObject* value) {
    if (value == nullptr) {
        PyErr_Clear();
        return;
    }
    if (PyObject_SetAttrString(exc, name, value) < 0) PyErr_Clear();
    Py_DECREF(value);
}

template <class T>
PyObject* optional_value(const std::optional<T>& v) {
    if (!v) Py_RETURN_NONE;
    if constexpr (std::is_same_v<T, std::string>) return str(*v);
    else return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(*v));
}

// Raises the RuntimeError of a core failure with its eight attributes; returns nullptr.
inline PyObject* raise(const QuorvaleError& err) {
    const std::string message = err.message();
    PyObject* text = str(message);
    PyObject* exc = text ? PyObject_CallOneArg(PyExc_RuntimeError, text) : nullptr;
    Py_XDECREF(text);
    if (exc == nullptr) return nullptr;
    const ErrorDiagnostic none{};
    const ErrorDiagnostic& d = err.is_diagnosed() ? *err.diagnostic() : none;
    set_attr_or_ignore(exc, "kind", str(protocol::quorvale_error_kind(err)));
    set_attr_or_ignore(exc, "operation", optional_value(d.operation));
    set_attr_or_ignore(exc, "locator", optional_value(d.locator));
    set_attr_or_ignore(exc, "url", optional_value(d.url));
    set_attr_or_ignore(exc, "timeout", optional_value(d.timeout_ms));
    set_attr_or_ignore(exc, "matched_count", optional_value(d.matched_count));
    set_attr_or_ignore(exc, "element_state", optional_value(d.element_state));
    set_attr_or_ignore(exc, "failure_reason", optional_value(d.failure_reason));
    PyErr_SetObject(PyExc_RuntimeError, exc);
    Py_DECREF(exc);
    return nullptr;
}

// Shared borrow of an instance for the length of one method call.
class Borrow {
public:
    explicit Borrow(std::atomic<long>& counter) : counter_(counter) { counter_.fetch_add(1, std::memory_order_relaxed); }
    ~Borrow() { counter_.fetch_sub(1, std::memory_order_relaxed); }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

private:
    std::atomic<long>& counter_;
};

}  // namespace quorvale::binding::docs
