// Document and DocumentElement: offline HTML documents and their elements.
#include "binding/table.hpp"
#include "session/document.hpp"

namespace quorvale::binding {
namespace {

using session::Document;
using session::DocumentElement;

constexpr auto document_table = methods<Document>(
    "Document",
    method("find", params(arg<Text>("locator")), unlocked,
           [](const Document& d, const std::string& locator) { return d.find(locator); }),
    method("find_all", params(arg<Text>("locator")), unlocked,
           [](const Document& d, const std::string& locator) { return d.find_all(locator); }));

constexpr auto document_getters = getters<Document>(getter("html", [](const Document& d) { return d.source(); }));

constexpr auto element_table = methods<DocumentElement>(
    "DocumentElement",
    method("find", params(arg<Text>("locator")), unlocked,
           [](const DocumentElement& e, const std::string& locator) { return e.find(locator); }),
    method("find_all", params(arg<Text>("locator")), unlocked,
           [](const DocumentElement& e, const std::string& locator) { return e.find_all(locator); }),
    method("text", [](const DocumentElement& e) { return e.text(); }),
    method("html", [](const DocumentElement& e) { return e.outer_html(); }),
    method("attr", params(arg<Text>("name")),
           [](const DocumentElement& e, const std::string& name) { return e.attr(name); }));

PyGetSetDef no_getters[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

int register_document(PyObject* module) {
    return register_class<Document>(module, "Document", method_defs<document_table>(), getset_defs<document_getters>());
}

int register_document_element(PyObject* module) {
    return register_class<DocumentElement>(module, "DocumentElement", method_defs<element_table>(), no_getters);
}

}  // namespace quorvale::binding
