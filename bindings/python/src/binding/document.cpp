// quorvale_rs.Document: an offline HTML document.
#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/wrapper.hpp"
#include "session/document.hpp"

namespace quorvale::binding {
namespace {

using session::Document;
using session::DocumentElement;

PyObject* get_html(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Document>(self)) return nullptr;
        Borrow<Document> doc(self);
        return from_text(doc->source());
    });
}

PyObject* find(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("Document.find()", args, kwargs, {"locator"}, 1, a)) return nullptr;
        if (!check_self<Document>(self)) return nullptr;
        Borrow<Document> doc(self);
        auto locator = to_text(a[0], "locator");
        if (!locator) return nullptr;
        auto found = doc->find(*locator);
        if (!found) return raise(std::move(found.error()));
        return wrap(std::move(*found));
    });
}

PyObject* find_all(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("Document.find_all()", args, kwargs, {"locator"}, 1, a)) return nullptr;
        if (!check_self<Document>(self)) return nullptr;
        Borrow<Document> doc(self);
        auto locator = to_text(a[0], "locator");
        if (!locator) return nullptr;
        auto found = doc->find_all(*locator);
        if (!found) return raise(std::move(found.error()));
        return wrap_list(*found);
    });
}

PyMethodDef methods[] = {
    {"find", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find)), METH_VARARGS | METH_KEYWORDS,
     "find($self, locator)\n--\n\n"},
    {"find_all", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_all)), METH_VARARGS | METH_KEYWORDS,
     "find_all($self, locator)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getters[] = {
    {"html", get_html, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

int register_document(PyObject* module) { return register_class<Document>(module, "Document", methods, getters); }

}  // namespace quorvale::binding
