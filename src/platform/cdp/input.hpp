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

// A page that is not in front of its window is hidden: its renderer takes mouse input only after
// the browser's input time-out and draws no frames, and once it has drawn a few frames that no
// window showed it gets one frame a second. Focus emulation makes the page visible and focused,
// and a screencast (of one pixel, whose frames are never asked for) counts its frames as shown;
// both last as long as the page. Sent once per page session; later calls do nothing.
Task<Result<void>> keep_drawing(PageHandle page);

// Marks a key event with where its key sits: "location" for the left or right modifier keys,
// "isKeypad" for the numpad ones (without them the page reads location 0).
void add_key_location(Json& event, const KeyDef& def);

// A key-down and a key-up of the key's first definition, to whatever has the focus (the element
// is not focused first). The key-down carries the row's text, else the key itself when that is
// one character, and is a raw key-down without text; a modifier key's own key-down carries its
// modifier, as a keyboard's does. A key the table lacks fails with
// "no key definition for {key}" and sends nothing. A key-down once sent is followed by its
// key-up whatever comes of it: given up while the key-down waits, the key-up goes unawaited.
Task<Result<void>> press_key(ElementHandle element, std::string key);

// Presses each character of the text in turn as press_key does; stops at the first failure. A
// character the table lacks fails the text before anything is pressed.
Task<Result<void>> type_text(ElementHandle element, std::string text);

}  // namespace quorvale::platform::cdp
