// The Element class (reading and state), and the Page look-ups that hand out elements.
#include <cstdint>
#include <vector>

#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/wrapper.hpp"
#include "element/element.hpp"
#include "page/page.hpp"

namespace quorvale::binding {

namespace {

PyObject* element_result(Result<Element> e) {
    if (!e) return raise(std::move(e.error()));
    return wrap(std::move(*e));
}

PyObject* element_text(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Element>(self)) return nullptr;
        Borrow<Element> element(self);
        auto r = element->text();
        if (!r) return raise(std::move(r.error()));
        return from_optional_text(*r);
    });
}

PyObject* element_attr(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("Element.attr()", args, kwargs, {"name"}, 1, a)) return nullptr;
        if (!check_self<Element>(self)) return nullptr;
        Borrow<Element> element(self);
        auto name = to_text(a[0], "name");
        if (!name) return nullptr;
        auto r = element->attr(*name);
        if (!r) return raise(std::move(r.error()));
        return from_optional_text(*r);
    });
}

template <Result<bool> (Element::*State)() const>
PyObject* element_state(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<Element>(self)) return nullptr;
        Borrow<Element> element(self);
        auto r = ((*element).*State)();
        if (!r) return raise(std::move(r.error()));
        return from_bool(*r);
    });
}

#define QV_METHOD(name, fn, flags, sig) {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), flags, sig}

PyMethodDef element_methods[] = {
    QV_METHOD("text", element_text, METH_NOARGS, "text($self)\n--\n\n"),
    QV_METHOD("attr", element_attr, METH_VARARGS | METH_KEYWORDS, "attr($self, name)\n--\n\n"),
    QV_METHOD("is_displayed", element_state<&Element::is_displayed>, METH_NOARGS, "is_displayed($self)\n--\n\n"),
    QV_METHOD("is_enabled", element_state<&Element::is_enabled>, METH_NOARGS, "is_enabled($self)\n--\n\n"),
    QV_METHOD("is_alive", element_state<&Element::is_alive>, METH_NOARGS, "is_alive($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

#undef QV_METHOD

}  // namespace

PyObject* page_find(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("Page.find()", args, kwargs, {"locator"}, 1, a)) return nullptr;
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto locator = to_text(a[0], "locator");
        if (!locator) return nullptr;
        return element_result(page->find(*locator));
    });
}

PyObject* page_find_all(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        if (!parse_args("Page.find_all()", args, kwargs, {"locator"}, 1, a)) return nullptr;
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto locator = to_text(a[0], "locator");
        if (!locator) return nullptr;
        auto r = page->find_all(*locator);
        if (!r) return raise(std::move(r.error()));
        return wrap_list(*r);
    });
}

PyObject* page_wait_for(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!parse_args("Page.wait_for()", args, kwargs, {"locator", "timeout_ms"}, 1, a)) return nullptr;
        if (!check_self<Page>(self)) return nullptr;
        Borrow<Page> page(self);
        auto locator = to_text(a[0], "locator");
        if (!locator) return nullptr;
        std::optional<std::uint64_t> timeout = 10000;
        if (a[1] != nullptr && !(timeout = to_u64(a[1], "timeout_ms"))) return nullptr;
        return element_result(page->wait_for(*locator, *timeout));
    });
}

int register_element(PyObject* module) { return register_class<Element>(module, "Element", element_methods, nullptr); }

}  // namespace quorvale::binding
