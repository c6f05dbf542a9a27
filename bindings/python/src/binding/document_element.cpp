// quorvale_rs.DocumentElement: one element of an offline document.
#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/wrapper.hpp"
#include "session/document.hpp"

namespace quorvale::binding {
namespace {

using session::DocumentElement;

// One method taking a single text parameter: parse, borrow, convert, then run `op`.
template <class Op>
PyObject* with_text(const char* function, const char* name, PyObject* self, PyObject* args, PyObject* kwargs, Op op) {
    // The whole body is a lambda run by guarded(), and each early return leaves through the end of
    // that lambda. The borrow taken inside it is therefore given back on all paths, failures
    // included, before guarded() itself returns.
    return guarded([&]() -> PyObject* {
        // One slot for the one name in the list. What parse_args puts there is a borrowed
        // reference, so it must not be released here.
        PyObject* a[1];
        // The count of 1 makes the parameter required, so a[0] is not null once this succeeds.
        // find("a") and find(locator="a") both end up in that slot.
        if (!parse_args(function, args, kwargs, {name}, 1, a)) return nullptr;
        // Must come before the borrow, which takes self to be a DocumentElement.
        if (!check_self<DocumentElement>(self)) return nullptr;
        // Held until the lambda ends, so it covers both the conversion and the run of op, which
        // works on a reference to the borrowed element.
        Borrow<DocumentElement> element(self);
        // The name does double duty: it is the keyword that parse_args accepts and the word in the
        // "argument 'locator': " prefix of a conversion error.
        auto text = to_text(a[0], name);
        // Tests for a failed conversion, whose exception is already set, and not for empty text:
        // an empty string goes on to op.
        if (!text) return nullptr;
        // The result of op is the result of the call, so op must return a new reference, or
        // nullptr with an exception set.
        return op(*element, *text);
    });
}

PyObject* find(PyObject* self, PyObject* args, PyObject* kwargs) {
    return with_text("DocumentElement.find()", "locator", self, args, kwargs,
                     [](const DocumentElement& e, const std::string& locator) -> PyObject* {
                         auto found = e.find(locator);
                         // A look-up that finds nothing arrives here as an error and not as an
                         // empty value, so find() raises where attr() would give None.
                         if (!found) return raise(std::move(found.error()));
                         return wrap(std::move(*found));
                     });
}

PyObject* find_all(PyObject* self, PyObject* args, PyObject* kwargs) {
    return with_text("DocumentElement.find_all()", "locator", self, args, kwargs,
                     [](const DocumentElement& e, const std::string& locator) -> PyObject* {
                         auto found = e.find_all(locator);
                         if (!found) return raise(std::move(found.error()));
                         // No match is no error here: an empty result passes the check above and
                         // becomes an empty list.
                         return wrap_list(*found);
                     });
}

PyObject* attr(PyObject* self, PyObject* args, PyObject* kwargs) {
    return with_text("DocumentElement.attr()", "name", self, args, kwargs,
                     [](const DocumentElement& e, const std::string& name) -> PyObject* {
                         auto value = e.attr(name);
                         if (!value) return raise(std::move(value.error()));
                         // Two layers are unpacked: the check above handles a failed read, and the
                         // optional inside tells a missing attribute from an empty one. A missing
                         // attribute becomes None, while one written as id="" gives "".
                         return from_optional_text(*value);
                     });
}

// The unnamed second parameter is there because CPython calls a METH_NOARGS function with two
// arguments, the second being null. With no argument to parse, the body starts at the self check
// and otherwise keeps the order of with_text.
PyObject* text(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<DocumentElement>(self)) return nullptr;
        Borrow<DocumentElement> element(self);
        auto value = element->text();
        if (!value) return raise(std::move(value.error()));
        return from_optional_text(*value);
    });
}

PyObject* html(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (!check_self<DocumentElement>(self)) return nullptr;
        Borrow<DocumentElement> element(self);
        auto value = element->outer_html();
        if (!value) return raise(std::move(value.error()));
        // Unlike text(), the markup has no "none" case, so the plain conversion is enough and the
        // result is a str whenever the read succeeds.
        return from_text(*value);
    });
}

template <class F>
PyCFunction cfunc(F f) {
    // The functions in the table have two or three parameters, but the table stores one pointer
    // type. Going through void (*)() is the usual way to cast between unlike function types
    // without a compiler warning. It also switches off the compiler's check, so the flags in the
    // table are all that tells CPython how to call each function.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The flags must match the signatures: METH_VARARGS | METH_KEYWORDS for the functions with args
// and kwargs, METH_NOARGS for the others; a wrong pair would call the function with the wrong
// number of arguments. The text up to "--" and the blank line is the form from which CPython takes
// the signature shown by inspect. The null entry ends the table and must stay last.
PyMethodDef methods[] = {
    {"find", cfunc(find), METH_VARARGS | METH_KEYWORDS, "find($self, locator)\n--\n\n"},
    {"find_all", cfunc(find_all), METH_VARARGS | METH_KEYWORDS, "find_all($self, locator)\n--\n\n"},
    {"text", cfunc(text), METH_NOARGS, "text($self)\n--\n\n"},
    {"html", cfunc(html), METH_NOARGS, "html($self)\n--\n\n"},
    {"attr", cfunc(attr), METH_VARARGS | METH_KEYWORDS, "attr($self, name)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Only the terminating entry: the class offers methods and no properties.
PyGetSetDef getters[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Both arrays have static storage, which matters because CPython keeps pointers into the method
// and property tables of a type instead of copying them.
int register_document_element(PyObject* module) {
    return register_class<DocumentElement>(module, "DocumentElement", methods, getters);
}

}  // namespace quorvale::binding
