#pragma once
// Pointer and keyboard requests of the client on an element or a page.

#include <string>

#include "platform/cdp/dom.hpp"
#include "platform/cdp/keys.hpp"

namespace quorvale::platform::cdp {

// DOM.scrollIntoViewIfNeeded. An element without a layout box (display: none) has nothing to
// scroll to: that is success, and the caller's own box checks decide what follows.
Task<Result<void>> scroll_into_view(ElementHandle element);

// Scrolls the element into view and moves the mouse to the centre of its first content quad;
// an element without a quad fails.
Task<Result<void>> hover(ElementHandle element);

// Input.dispatchMouseEvent{type: "mouseMoved", x, y} in CSS pixels of the top-level viewport.
Task<Result<void>> move_mouse(PageHandle page, double x, double y);

// DOM.focus.
Task<Result<void>> focus(ElementHandle element);

// A key-down and a key-up of the key's first definition, to whatever has the focus (the element
// is not focused first). The key-down carries the row's text, else the key itself when that is
// one character, and is a raw key-down without text. A key the table lacks fails with
// "no key definition for {key}" and sends nothing.
Task<Result<void>> press_key(ElementHandle element, std::string key);

// Presses each character of the text in turn as press_key does; stops at the first failure.
Task<Result<void>> type_text(ElementHandle element, std::string text);

}  // namespace quorvale::platform::cdp
