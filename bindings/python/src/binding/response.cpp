// Response: one response of a Session, read through properties.
#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/wrapper.hpp"
#include "session/session.hpp"

namespace quorvale::binding {

using quorvale::session::Response;

namespace {

template <class F>
PyObject* getter(PyObject* self, F&& f) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Response>(self)) return nullptr;
        Borrow<Response> response(self);
        return f(*response);
    });
}

PyObject* get_url(PyObject* self, void*) {
    return getter(self, [](const Response& r) { return from_optional_text(r.url); });
}

PyObject* get_status_code(PyObject* self, void*) {
    return getter(self, [](const Response& r) -> PyObject* {
        if (!r.status) Py_RETURN_NONE;
        return PyLong_FromUnsignedLong(*r.status);
    });
}

PyObject* get_text(PyObject* self, void*) {
    return getter(self, [](const Response& r) { return from_text(r.text ? *r.text : std::string()); });
}

PyObject* get_content(PyObject* self, void*) {
    return getter(self, [](const Response& r) { return from_bytes(r.content ? *r.content : std::string()); });
}

PyObject* get_document(PyObject* self, void*) {
    return getter(self, [](const Response& r) { return wrap(r.document()); });
}

PyObject* py_is_success(PyObject* self, PyObject*) {
    return getter(self, [](const Response& r) { return from_bool(r.is_success()); });
}

PyMethodDef response_methods[] = {
    {"is_success", py_is_success, METH_NOARGS, "is_success($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef response_getters[] = {
    {"url", get_url, nullptr, nullptr, nullptr},
    {"status_code", get_status_code, nullptr, nullptr, nullptr},
    {"text", get_text, nullptr, nullptr, nullptr},
    {"content", get_content, nullptr, nullptr, nullptr},
    {"document", get_document, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

int register_response(PyObject* module) {
    return register_class<Response>(module, "Response", response_methods, response_getters);
}

}  // namespace quorvale::binding
