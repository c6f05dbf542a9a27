// quorvale_rs.Document: an offline HTML document.
#include "binding/document.hpp"

#include <new>

#include "binding/docs_support.hpp"
#include "binding/module.hpp"

namespace quorvale::binding {
namespace {

struct PyDocument {
    PyObject_HEAD
    std::atomic<long> borrows;
    session::Document value;
};

PyTypeObject* document_type = nullptr;

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* obj = reinterpret_cast<PyDocument*>(self);
    obj->value.~Document();
    obj->borrows.~atomic();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* get_html(PyObject* self, void*) {
    auto* obj = reinterpret_cast<PyDocument*>(self);
    docs::Borrow borrow(obj->borrows);
    return docs::str(obj->value.source());
}

PyObject* find(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"locator", nullptr};
    PyObject* locator_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Document.find", const_cast<char**>(kwlist), &locator_obj))
        return nullptr;
    auto* obj = reinterpret_cast<PyDocument*>(self);
    docs::Borrow borrow(obj->borrows);
    auto locator = docs::text_arg(locator_obj, "locator");
    if (!locator) return nullptr;
    auto found = obj->value.find(*locator);
    if (!found) return docs::raise(found.error());
    return wrap_document_element(std::move(*found));
}

PyObject* find_all(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"locator", nullptr};
    PyObject* locator_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Document.find_all", const_cast<char**>(kwlist), &locator_obj))
        return nullptr;
    auto* obj = reinterpret_cast<PyDocument*>(self);
    docs::Borrow borrow(obj->borrows);
    auto locator = docs::text_arg(locator_obj, "locator");
    if (!locator) return nullptr;
    auto found = obj->value.find_all(*locator);
    if (!found) return docs::raise(found.error());
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    for (auto& e : *found) {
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

PyMethodDef methods[] = {
    {"find", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find)), METH_VARARGS | METH_KEYWORDS,
     "find($self, locator)\n--\n\n"},
    {"find_all", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_all)), METH_VARARGS | METH_KEYWORDS,
     "find_all($self, locator)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"html", get_html, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec spec = {
    "quorvale_rs.Document",
    sizeof(PyDocument),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyObject* wrap_document(session::Document value) {
    if (document_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "quorvale_rs.Document is not initialised");
        return nullptr;
    }
    PyObject* self = document_type->tp_alloc(document_type, 0);
    if (self == nullptr) return nullptr;
    auto* obj = reinterpret_cast<PyDocument*>(self);
    new (&obj->borrows) std::atomic<long>(0);
    new (&obj->value) session::Document(std::move(value));
    return self;
}

int register_document(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (type == nullptr) return -1;
    Py_XSETREF(document_type, reinterpret_cast<PyTypeObject*>(Py_NewRef(type)));
    return add_to_module(module, "Document", type);
}

}  // namespace quorvale::binding
