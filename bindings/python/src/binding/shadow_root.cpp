// The ShadowRoot class: an element's shadow root, its markup, host and look-ups.
#include "binding/table.hpp"
#include "shadow_root/shadow_root.hpp"

namespace quorvale::binding {

namespace {

constexpr auto shadow_root_table = blocking_methods<ShadowRoot>(
    "ShadowRoot",
    method("html", [](const ShadowRoot& r) { return r.html(); })
        .doc("The root's inner HTML between \"<shadow_root>\" and \"</shadow_root>\"."),
    method("host", [](const ShadowRoot& r) { return r.host(); }).doc("The element the root is attached to."),
    method("find", params(arg<Text>("locator")),
           [](const ShadowRoot& r, const std::string& locator) { return r.find(locator); })
        .doc("The first element inside the root that matches the locator (CSS or XPath)."),
    method("find_all", params(arg<Text>("locator")),
           [](const ShadowRoot& r, const std::string& locator) { return r.find_all(locator); })
        .doc("Every element inside the root that matches the locator, in order; possibly none."),
    method("snapshot", [](const ShadowRoot& r) { return r.snapshot_root(); })
        .doc("The root's markup as an offline document element; links resolve against the page's address."));

}  // namespace

int register_shadow_root(PyObject* module) {
    return register_class<ShadowRoot>(module, "ShadowRoot", method_defs<shadow_root_table>(), nullptr);
}

}  // namespace quorvale::binding
