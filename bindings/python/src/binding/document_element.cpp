// quorvale_rs.DocumentElement: one element of an offline document.
#include <new>

#include "binding/docs_support.hpp"
#include "binding/document.hpp"
#include "binding/module.hpp"

namespace quorvale::binding {
namespace {

struct PyDocumentElement {
    PyObject_HEAD
    std::atomic<long> borrows;
    session::DocumentElement value;
};

PyTypeObject* element_type = nullptr;

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* obj = reinterpret_cast<PyDocumentElement*>(self);
    obj->value.~DocumentElement();
    obj->borrows.~atomic();
    type->tp_free(self);
    Py_DECREF(type);
}

PyDocumentElement* as_element(PyObject* self) { return reinterpret_cast<PyDocumentElement*>(self); }

PyObject* element_list(std::vector<session::DocumentElement>& found) {
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    for (auto& e : found) {
        PyObject* item = wrap_document_element(std::move(e));
        if (item == nullptr || PyList_Append(list, item) < 0) {
            Py_XDECREF(item);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return list;
}

// Parses the one text argument of a method; nullptr-equivalent empty optional on failure.
std::optional<std::string_view> one_text(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
    const char* kwlist[] = {name, nullptr};
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &value)) return std::nullopt;
    return docs::text_arg(value, name);
}

PyObject* find(PyObject* self, PyObject* args, PyObject* kwargs) {
    docs::Borrow borrow(as_element(self)->borrows);
    auto locator = one_text(args, kwargs, "O:DocumentElement.find", "locator");
    if (!locator) return nullptr;
    auto found = as_element(self)->value.find(*locator);
    if (!found) return docs::raise(found.error());
    return wrap_document_element(std::move(*found));
}

PyObject* find_all(PyObject* self, PyObject* args, PyObject* kwargs) {
    docs::Borrow borrow(as_element(self)->borrows);
    auto locator = one_text(args, kwargs, "O:DocumentElement.find_all", "locator");
    if (!locator) return nullptr;
    auto found = as_element(self)->value.find_all(*locator);
    if (!found) return docs::raise(found.error());
    return element_list(*found);
}

PyObject* text(PyObject* self, PyObject*) {
    docs::Borrow borrow(as_element(self)->borrows);
    auto r = as_element(self)->value.text();
    if (!r) return docs::raise(r.error());
    return docs::optional_str(*r);
}

PyObject* html(PyObject* self, PyObject*) {
    docs::Borrow borrow(as_element(self)->borrows);
    auto r = as_element(self)->value.outer_html();
    if (!r) return docs::raise(r.error());
    return docs::str(*r);
}

PyObject* attr(PyObject* self, PyObject* args, PyObject* kwargs) {
    docs::Borrow borrow(as_element(self)->borrows);
    auto name = one_text(args, kwargs, "O:DocumentElement.attr", "name");
    if (!name) return nullptr;
    auto r = as_element(self)->value.attr(*name);
    if (!r) return docs::raise(r.error());
    return docs::optional_str(*r);
}

template <class F>
PyCFunction cfunc(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef methods[] = {
    {"find", cfunc(find), METH_VARARGS | METH_KEYWORDS, "find($self, locator)\n--\n\n"},
    {"find_all", cfunc(find_all), METH_VARARGS | METH_KEYWORDS, "find_all($self, locator)\n--\n\n"},
    {"text", cfunc(text), METH_NOARGS, "text($self)\n--\n\n"},
    {"html", cfunc(html), METH_NOARGS, "html($self)\n--\n\n"},
    {"attr", cfunc(attr), METH_VARARGS | METH_KEYWORDS, "attr($self, name)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "quorvale_rs.DocumentElement",
    sizeof(PyDocumentElement),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyObject* wrap_document_element(session::DocumentElement value) {
    if (element_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "quorvale_rs.DocumentElement is not initialised");
        return nullptr;
    }
    PyObject* self = element_type->tp_alloc(element_type, 0);
    if (self == nullptr) return nullptr;
    auto* obj = as_element(self);
    new (&obj->borrows) std::atomic<long>(0);
    new (&obj->value) session::DocumentElement(std::move(value));
    return self;
}

int register_document_element(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (type == nullptr) return -1;
    Py_XSETREF(element_type, reinterpret_cast<PyTypeObject*>(Py_NewRef(type)));
    return add_to_module(module, "DocumentElement", type);
}

}  // namespace quorvale::binding
