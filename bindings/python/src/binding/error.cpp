#include "binding/error.hpp"

#include <string>

#include "binding/convert.hpp"
#include "binding/wrapper.hpp"
#include "platform/url/mask.hpp"
#include "protocol.hpp"

namespace quorvale::binding {

namespace {

PyObject* optional_int(const std::optional<std::uint64_t>& v) {
    if (!v) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*v);
}

PyObject* optional_size(const std::optional<std::size_t>& v) {
    if (!v) Py_RETURN_NONE;
    return PyLong_FromSize_t(*v);
}

// Sets one attribute; a failure is discarded so the next one is still set.
void set_attr(PyObject* exc, const char* name, PyObject* value) {
    if (value == nullptr || PyObject_SetAttrString(exc, name, value) < 0) PyErr_Clear();
    Py_XDECREF(value);
}

}  // namespace

PyObject* error(QuorvaleError err) {
    // A password in a URL (a navigation target, a debugger address) is not shown to the caller's
    // handlers and logs.
    const std::string message = platform::url::mask_passwords_in(err.message());
    const std::string kind(protocol::quorvale_error_kind(err));
    ErrorDiagnostic diagnostic;
    if (const ErrorDiagnostic* d = err.diagnostic()) diagnostic = *d;
    for (auto* field : {&diagnostic.operation, &diagnostic.locator, &diagnostic.url, &diagnostic.element_state,
                        &diagnostic.failure_reason}) {
        if (*field) **field = platform::url::mask_passwords_in(**field);
    }

    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* text = from_text(message);
    if (text == nullptr) {
        PyErr_Clear();
        text = PyUnicode_FromString("");
    }
    PyObject* exc = PyObject_CallOneArg(PyExc_RuntimeError, text);
    Py_XDECREF(text);
    if (exc == nullptr) {
        // Creating the exception itself failed (out of memory): hand back what Python raised.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        PyGILState_Release(gil);
        return value;
    }
    set_attr(exc, "kind", from_text(kind));
    set_attr(exc, "operation", from_optional_text(diagnostic.operation));
    set_attr(exc, "locator", from_optional_text(diagnostic.locator));
    set_attr(exc, "url", from_optional_text(diagnostic.url));
    set_attr(exc, "timeout", optional_int(diagnostic.timeout_ms));
    set_attr(exc, "matched_count", optional_size(diagnostic.matched_count));
    set_attr(exc, "element_state", from_optional_text(diagnostic.element_state));
    set_attr(exc, "failure_reason", from_optional_text(diagnostic.failure_reason));
    PyGILState_Release(gil);
    return exc;
}

PyObject* raise(QuorvaleError err) {
    PyObject* exc = error(std::move(err));
    if (exc != nullptr) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    }
    return nullptr;
}

const char* error_types_stub() {
    return R"stub(@type_check_only
class ErrorAttributes(Protocol):
    """What every RuntimeError of a core failure carries (for type checkers only: catch
    RuntimeError and cast it, as in `err = cast("quorvale_rs.ErrorAttributes", e)`)."""

    kind: str
    operation: str | None
    locator: str | None
    url: str | None
    timeout: int | None
    matched_count: int | None
    element_state: str | None
    failure_reason: str | None

class PanicException(BaseException): ...
)stub";
}

PyObject* panic_exception_type() {
    // Only touched with the interpreter lock held, so a plain pointer is enough; a failed
    // creation is tried again next time rather than remembered as null.
    static PyObject* type = nullptr;
    if (type == nullptr) type = PyErr_NewException("quorvale_rs.PanicException", PyExc_BaseException, nullptr);
    return type;
}

PyObject* raise_panic(const char* message) {
    PyObject* type = panic_exception_type();
    if (type != nullptr) PyErr_SetString(type, message);
    return nullptr;
}

}  // namespace quorvale::binding
