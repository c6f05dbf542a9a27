// The Element class: look-ups, actions, reading, state and waits.
#include "binding/table.hpp"
#include "element/element.hpp"
#include "shadow_root/shadow_root.hpp"

namespace quorvale::binding {

namespace {

constexpr auto element_table = blocking_methods<Element>(
    "Element",
    method("shadow_root", [](const Element& e) { return e.shadow_root(); }),
    method("find", params(arg<Text>("locator")), [](const Element& e, const std::string& locator) { return e.find(locator); }),
    method("find_all", params(arg<Text>("locator")),
           [](const Element& e, const std::string& locator) { return e.find_all(locator); }),
    method("click", params(arg<U64>("timeout_ms", None)),
           [](const Element& e, std::optional<std::uint64_t> timeout_ms) {
               return timeout_ms ? e.click_with_timeout(*timeout_ms) : e.click();
           }),
    method("clear", params(arg<U64>("timeout_ms", None)),
           [](const Element& e, std::optional<std::uint64_t> timeout_ms) {
               return timeout_ms ? e.clear_with_timeout(*timeout_ms) : e.clear();
           }),
    method("press_key", params(arg<Text>("key")), [](const Element& e, const std::string& key) { return e.press_key(key); }),
    method("focus", [](const Element& e) { return e.focus(); }),
    method("submit", [](const Element& e) { return e.submit(); }),
    method("hover", params(arg<U64>("timeout_ms", None)),
           [](const Element& e, std::optional<std::uint64_t> timeout_ms) {
               return timeout_ms ? e.hover_with_timeout(*timeout_ms) : e.hover();
           }),
    method("input", params(arg<Text>("text"), arg<U64>("timeout_ms", None)),
           [](const Element& e, const std::string& text, std::optional<std::uint64_t> timeout_ms) {
               return e.input_with_options_and_timeout(ActionsInput(text), false, false,
                                                       timeout_ms.value_or(element::kActionTimeoutMs));
           }),
    method("text", [](const Element& e) { return e.text(); }),
    method("attr", params(arg<Text>("name")), [](const Element& e, const std::string& name) { return e.attr(name); }),
    method("is_displayed", [](const Element& e) { return e.is_displayed(); }),
    method("is_enabled", [](const Element& e) { return e.is_enabled(); }),
    method("is_alive", [](const Element& e) { return e.is_alive(); }),
    method("wait_until_displayed", params(arg<U64>("timeout_ms", 10000)),
           [](const Element& e, std::uint64_t timeout_ms) { return e.wait_until_displayed(timeout_ms); }),
    method("wait_until_hidden", params(arg<U64>("timeout_ms", 10000)),
           [](const Element& e, std::uint64_t timeout_ms) { return e.wait_until_hidden(timeout_ms); }));

}  // namespace

int register_element(PyObject* module) {
    return register_class<Element>(module, "Element", method_defs<element_table>(), nullptr);
}

}  // namespace quorvale::binding
