// The Element class: look-ups, actions, reading, state and waits.
#include "binding/table.hpp"
#include "element/element.hpp"
#include "shadow_root/shadow_root.hpp"

namespace quorvale::binding {

namespace {

constexpr auto element_table = blocking_methods<Element>(
    "Element",
    method("shadow_root", [](const Element& e) { return e.shadow_root(); })
        .doc(R"doc(The element's shadow root (open, closed or user-agent), or None when it has none.

Raises:
    RuntimeError: kind "page_operation" or "timeout" when the browser does not answer.)doc"),
    method("find", params(arg<Text>("locator")), [](const Element& e, const std::string& locator) { return e.find(locator); })
        .doc(R"doc(The first element below this one that locator finds (one look-up, no wait).

Args:
    locator: a locator text; XPath runs with this element as its context node.

Returns:
    The element.

Raises:
    RuntimeError: kind "element_not_found" when nothing matches (or the browser rejects the
        CSS or XPath), "unsupported_locator" for a locator the grammar refuses,
        "element_detached" when this element is gone and cannot be found again.)doc"),
    method("find_all", params(arg<Text>("locator")),
           [](const Element& e, const std::string& locator) { return e.find_all(locator); })
        .doc(R"doc(Every element below this one that locator finds, in document order.

Args:
    locator: a locator text; XPath runs with this element as its context node.

Returns:
    The elements; an empty list when nothing matches.

Raises:
    RuntimeError: kind "unsupported_locator" for a locator the grammar refuses,
        "element_not_found" when the browser rejects the CSS or XPath, "element_detached"
        when this element is gone and cannot be found again.)doc"),
    method("click", params(arg<U64>("timeout_ms", None)),
           [](const Element& e, std::optional<std::uint64_t> timeout_ms) {
               return timeout_ms ? e.click_with_timeout(*timeout_ms) : e.click();
           })
        .doc(R"doc(Click the element with the mouse once it is ready.

Scrolls it into view and waits until it is visible, enabled, still and nothing else is at its
click point, then presses and releases the left button there. A press that reached something
else (the element moved meanwhile) is kept from the page and tried again until the time-out.
An element the page replaced is found again by the locators that found it.

Args:
    timeout_ms: milliseconds to wait for the element to be ready; None means 1500.

Raises:
    RuntimeError: kind "timeout" when it did not become clickable in time,
        "element_detached" when it is gone and cannot be found again, "element_ambiguous"
        when finding it again matches more than one element.)doc"),
    method("clear", params(arg<U64>("timeout_ms", None)),
           [](const Element& e, std::optional<std::uint64_t> timeout_ms) {
               return timeout_ms ? e.clear_with_timeout(*timeout_ms) : e.clear();
           })
        .doc(R"doc(Empty the element's value (select all, then delete) once it is ready.

Args:
    timeout_ms: milliseconds to wait for the element to be ready; None means 1500.

Raises:
    RuntimeError: kind "timeout" when it did not become editable in time,
        "element_detached" when it is gone.)doc"),
    method("press_key", params(arg<Text>("key")), [](const Element& e, const std::string& key) { return e.press_key(key); })
        .doc(R"doc(Press one key on the element, e.g. "Enter", "Tab", "ArrowDown" or "a".

Args:
    key: a key name as in KeyboardEvent.key, or one character.

Raises:
    RuntimeError: kind "page_operation" for an unknown key name ("no key definition for
        ..."), "element_detached" when the element is gone.)doc"),
    method("focus", [](const Element& e) { return e.focus(); })
        .doc(R"doc(Give the element the keyboard focus.

Raises:
    RuntimeError: kind "javascript" or "element_detached" when it cannot be focused.)doc"),
    method("submit", [](const Element& e) { return e.submit(); })
        .doc(R"doc(Submit the form the element belongs to (or is).

Raises:
    RuntimeError: kind "javascript" or "element_detached" when it cannot be submitted.)doc"),
    method("hover", params(arg<U64>("timeout_ms", None)),
           [](const Element& e, std::optional<std::uint64_t> timeout_ms) {
               return timeout_ms ? e.hover_with_timeout(*timeout_ms) : e.hover();
           })
        .doc(R"doc(Move the mouse over the element once it is visible and still.

Args:
    timeout_ms: milliseconds to wait for the element to be ready; None means 1500.

Raises:
    RuntimeError: kind "timeout" when it did not become ready in time,
        "element_detached" when it is gone.)doc"),
    method("input", params(arg<Path>("text"), arg<U64>("timeout_ms", None)),
           [](const Element& e, const std::string& text, std::optional<std::uint64_t> timeout_ms) {
               return e.input_with_options_and_timeout(ActionsInput(text), false, false,
                                                       timeout_ms.value_or(element::kActionTimeoutMs));
           })
        .doc(R"doc(Type text into the element, after what it holds, once it is ready.

Into a file input the text is taken as newline-separated file paths, each of which must
name a file.

Args:
    text: the text to type (one str).
    timeout_ms: milliseconds to wait for the element to be ready; None means 1500.

Raises:
    RuntimeError: kind "timeout" when it did not accept input in time,
        "element_detached" when it is gone; "invalid_input", before the input gets any
        file, for a path that names no file or a directory or holds a NUL.)doc"),
    method("text", [](const Element& e) { return e.text(); })
        .doc(R"doc(The element's text (innerText), or None when it has none.

Raises:
    RuntimeError: kind "element_detached" when the element is gone, "javascript" when the
        script cannot run in time.)doc"),
    method("attr", params(arg<Text>("name")), [](const Element& e, const std::string& name) { return e.attr(name); })
        .doc(R"doc(The element's attribute name, or None when it has none.

Args:
    name: the attribute; a few names such as "href", "src", "value" or "text" read the
        element's property instead, so that links come back absolute.

Raises:
    RuntimeError: kind "element_detached" when the element is gone, "javascript" when the
        script cannot run in time.)doc"),
    method("is_displayed", [](const Element& e) { return e.is_displayed(); })
        .doc(R"doc(Whether the element is rendered and visible (not display:none, hidden or empty).

Raises:
    RuntimeError: kind "element_detached" when the element is gone.)doc"),
    method("is_enabled", [](const Element& e) { return e.is_enabled(); })
        .doc(R"doc(Whether the element is enabled (not disabled).

Raises:
    RuntimeError: kind "element_detached" when the element is gone.)doc"),
    method("is_alive", [](const Element& e) { return e.is_alive(); })
        .doc(R"doc(Whether the element is still in its document; False once the page replaced it.

Raises:
    RuntimeError: kind "timeout" or "page_operation" when the browser does not answer.)doc"),
    method("wait_until_displayed", params(arg<U64>("timeout_ms", 10000)),
           [](const Element& e, std::uint64_t timeout_ms) { return e.wait_until_displayed(timeout_ms); })
        .doc(R"doc(Wait until the element is displayed.

Args:
    timeout_ms: how long to wait, in milliseconds.

Returns:
    True when it became displayed in time, False when the time ran out.

Raises:
    RuntimeError: kind "element_detached" when the element is gone.)doc"),
    method("wait_until_hidden", params(arg<U64>("timeout_ms", 10000)),
           [](const Element& e, std::uint64_t timeout_ms) { return e.wait_until_hidden(timeout_ms); })
        .doc(R"doc(Wait until the element is hidden (or gone).

Args:
    timeout_ms: how long to wait, in milliseconds.

Returns:
    True when it became hidden in time, False when the time ran out.)doc"));

constexpr const char* kElementDoc =
    R"doc(One element of a page, found by a locator (find(), find_all(), wait_for(), ...).

Actions (click, hover, input, clear) wait until the element is ready, 1500 ms unless a
timeout_ms is given; a page that stops answering ends them with kind "timeout" at most a
second after that. An element the page replaced is found again by the locators that found
it; one that cannot be found raises kind "element_detached".

An action (click, input, press_key, hover) whose mouse or key event opens a JavaScript
dialog returns as soon as the page has that event, and sends nothing more: answer the
dialog with Page.handle_alert(). An action started while a dialog is open fails at once.

Every method that talks to the browser may also raise RuntimeError of kind "timeout"
(the browser did not answer a command within the command time-out, 30 s) or
"page_operation" / "browser_operation" (the browser refused a command, or the connection to
it is gone).)doc";

}  // namespace

int register_element(PyObject* module) {
    return register_class<Element>(module, "Element", method_defs<element_table>(), nullptr, kElementDoc);
}

}  // namespace quorvale::binding
