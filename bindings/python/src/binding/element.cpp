// The Element class: reading and state.
#include "binding/table.hpp"
#include "element/element.hpp"
#include "shadow_root/shadow_root.hpp"

namespace quorvale::binding {

namespace {

constexpr auto element_table = methods<Element>(
    "Element",
    method("shadow_root", [](const Element& e) { return e.shadow_root(); }),
    method("find", params(arg<Text>("locator")), [](const Element& e, const std::string& locator) { return e.find(locator); }),
    method("find_all", params(arg<Text>("locator")),
           [](const Element& e, const std::string& locator) { return e.find_all(locator); }),
    method("text", [](const Element& e) { return e.text(); }),
    method("attr", params(arg<Text>("name")), [](const Element& e, const std::string& name) { return e.attr(name); }),
    method("is_displayed", [](const Element& e) { return e.is_displayed(); }),
    method("is_enabled", [](const Element& e) { return e.is_enabled(); }),
    method("is_alive", [](const Element& e) { return e.is_alive(); }));

}  // namespace

int register_element(PyObject* module) {
    return register_class<Element>(module, "Element", method_defs<element_table>(), nullptr);
}

}  // namespace quorvale::binding
