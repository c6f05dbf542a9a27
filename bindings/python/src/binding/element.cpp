// The Element class: look-ups, actions, reading, state and waits.
#include "binding/table.hpp"
#include "element/element.hpp"
#include "shadow_root/shadow_root.hpp"

namespace quorvale::binding {

namespace {

// The table is built with blocking_methods, so its entries do not carry the unlocked marker that
// the look-ups of Document have. The lambdas still keep to C++ values and const elements, and none
// touches a Python object. Time-outs come in two forms: the actions take an optional that is empty
// for None and fall back to the element code's default, while the two waits have a default of
// 10000 and pass on a number in each case. The outcome differs too: an action whose time runs out
// raises or, for click, may fall back to a script; a wait returns False.
constexpr auto element_table = blocking_methods<Element>(
    "Element",
    method("shadow_root", [](const Element& e) { return e.shadow_root(); })
        .doc(R"doc(The element's shadow root (open, closed or user-agent), or None when it has none.

Raises:
    RuntimeError: kind "page_operation" or "timeout" when the browser does not answer.)doc"),
    method("find", params(arg<Text>("locator")), [](const Element& e, const std::string& locator) { return e.find(locator); })
        .doc(R"doc(The first element below this one that locator finds (one look-up, no wait).

Args:
    locator: a locator text. An XPath that starts with "/" is read below this element
        ("//a": its descendants, "/a": its children); any other runs with this element as
        its context node, where "//" still means the whole document ("(//a)[1]" is the
        document's first link).

Returns:
    The element.

Raises:
    RuntimeError: kind "element_not_found" when nothing matches or the browser refuses the
        CSS, "javascript" when it refuses the XPath, "unsupported_locator" for a locator the
        grammar refuses; when this element is gone: "element_not_found" (its locators find
        nothing now), "element_detached" (it has no locator of its own: found by
        find_all(), or first of several matches) or "element_ambiguous" (its locators find
        several elements).)doc"),
    method("find_all", params(arg<Text>("locator")),
           [](const Element& e, const std::string& locator) { return e.find_all(locator); })
        .doc(R"doc(Every element below this one that locator finds, in document order.

Args:
    locator: a locator text; XPath as for find().

Returns:
    The elements; an empty list when nothing matches.

Raises:
    RuntimeError: kind "unsupported_locator" for a locator the grammar refuses,
        "element_not_found" when the browser refuses the CSS, "javascript" when it refuses
        the XPath; when this element is gone: "element_not_found", "element_detached" or
        "element_ambiguous", as for find().)doc"),
    method("click", params(arg<U64>("timeout_ms", None)),
           [](const Element& e, std::optional<std::uint64_t> timeout_ms) {
               // The test asks whether a time-out was given, not whether it is above zero. click()
               // and click(timeout_ms=None) take the default, while click(timeout_ms=0) calls
               // click_with_timeout(0); a shortcut that treated 0 as absent would turn that into
               // the default wait of 1500 ms. By the doc text's rule, a box 200 px wide at left 50
               // and top 100 with a 2 px border is pressed at x 150, y 105. A press that reached
               // the element is not repeated because its handlers may already have acted, and a
               // second one could do the same thing twice.
               return timeout_ms ? e.click_with_timeout(*timeout_ms) : e.click();
           })
        .doc(R"doc(Click the element with the mouse once it is ready.

Scrolls it into view and waits until it is visible, enabled, still and nothing else is at its
click point, then presses and releases the left button there. A smooth scroll still running (a
key's, say) counts as moving; one that carried the element off is followed by one more scroll
into view, and an element left under a fixed or sticky bar is centred once in the viewport
and in the boxes that scroll it. The click point is the box's horizontal centre, 3 px below
its top edge and border; 3 px below the top of what is shown of an element taller than the
viewport or the scroll box that shows it; the nearest point on the shape for an SVG shape
that does not fill its box (a diagonal line, a ring). A press that reached something else (the element moved meanwhile) is kept from
the page and tried again until the time-out. A press that reached the element is not tried
again: the call fails when its release or click went elsewhere (the page moved, covered or
disabled the element on the press) or no click came of them (the page took the element out
of its document meanwhile, even to put it back). An element that never gets a layout box, or gets
one of no width or height (display:none, inside a hidden parent, empty), is clicked through a
script once the time is up: its click handlers run, no mouse event is sent, and the call
returns normally; a disabled one, which such a click does not reach, fails, and one the page
took out of its document meanwhile fails with element_detached. An element the page replaced
is found again by the locators that found it.

An option of a select is chosen through a script instead, as picking it from the list would
(this is how a select is set: it takes no typed text): the select gets input and change
events, no mouse event is sent; in a multiple select a chosen option is unchosen. A disabled
option, or one of a disabled select, is waited for like a disabled element.

Args:
    timeout_ms: milliseconds to wait for the element to be ready; None means 1500.

Raises:
    RuntimeError: kind "page_operation" when it did not become clickable in time (the
        message says why: hidden or disabled, covered, moving, outside the viewport), and
        when its document went away while it was pressed (the page navigated meanwhile): the
        press may not have reached it and is not tried again, and when its release went
        elsewhere, the page disabled it on the press or no click came of them;
        "element_detached" when it has no layout box and the page took it out of its
        document while the click waited; when it is gone:
        "element_not_found" (its locators find nothing now), "element_detached" (it has none:
        found by find_all(), or first of several matches) or "element_ambiguous" (they find
        several).)doc"),
    method("clear", params(arg<U64>("timeout_ms", None)),
           [](const Element& e, std::optional<std::uint64_t> timeout_ms) {
               // Makes the same choice as click: None takes the default and 0 is a real time-out
               // of zero. Clearing works through keys sent to the focused field, which explains
               // the failures listed below: a lost focus or a handler that swallows the keys
               // leaves the value in place, and that is reported instead of passing as success.
               // input() does not clear, so the two go together to replace a value: on an
               // unfocused field holding "abc", input("x") gives "abcx", while clear() followed by
               // input("x") gives "x".
               return timeout_ms ? e.clear_with_timeout(*timeout_ms) : e.clear();
           })
        .doc(R"doc(Empty the element's value (select all, then delete) once it is ready.

Args:
    timeout_ms: milliseconds to wait for the element to be ready; None means 1500.

Raises:
    RuntimeError: kind "page_operation" when it did not become editable in time, is a
        read-only field, lost the focus before the keys came (the page moved it on: the keys
        are kept from where it went), or still holds a value after the keys (a handler kept
        them from it, or a checkbox, range or colour input); when it is gone: "element_not_found" (its
        locators find nothing now), "element_detached" (it has none: found by find_all(), or
        first of several matches) or "element_ambiguous" (they find several).)doc"),
    method("press_key", params(arg<Text>("key")), [](const Element& e, const std::string& key) { return e.press_key(key); })
        .doc(R"doc(Press one key on the element, e.g. "Enter", "Tab", "ArrowDown" or "a".

The key goes to what has the focus, which must be the element or one inside it (focus()
gives it the focus).

Args:
    key: a key name as in KeyboardEvent.key ("Enter", "F5", "Shift"), or one printable
        ASCII character ("a", "?"); other characters and chords such as "Control+a" are
        unknown keys.

Raises:
    RuntimeError: kind "page_operation" for an unknown key ("no key definition for
        ...") or when the focus is elsewhere (nothing is pressed then; a key that the page's
        focus move sent elsewhere is kept from there); "timeout" when the
        page does not answer within the command time-out (30 s for the whole call; a key
        pressed by then is released once the page answers again); when it is gone:
        "element_not_found" (its locators find nothing now), "element_detached" (it has none:
        found by find_all(), or first of several matches) or "element_ambiguous" (they
        find several).)doc"),
    method("focus", [](const Element& e) { return e.focus(); })
        .doc(R"doc(Give the element the keyboard focus.

A shadow host that delegates its focus passes it on to the first control inside, as a click
on it would; one whose shadow root is closed is refused as not focusable.

Raises:
    RuntimeError: kind "page_operation" when it cannot take the focus (the browser's
        "Element is not focusable") or a handler of the page passed it on; when it is
        gone: "element_not_found" (its locators find nothing now), "element_detached"
        (it has none: found by find_all(), or first of several matches) or
        "element_ambiguous" (they find several).)doc"),
    method("submit", [](const Element& e) { return e.submit(); })
        .doc(R"doc(Submit the form the element belongs to (or is).

The form's validation and its submit handlers run as for a user's submit (a form whose target
is a new tab opens one), and the call returns once they have: it does not wait for the page
the form leads to (wait_for() one of its elements). A handler that cancels the submit is no failure. The element is not taken for the
form's submit button: a button's name and value are not sent (click() the button for that).

Raises:
    RuntimeError: kind "page_operation" when it is neither a form nor one of a form's
        controls (a div or a label without a control inside a form is not), or when the
        form does not pass its validation (it is not submitted then); when it is gone:
        "element_not_found" (its locators find nothing now), "element_detached" (it has none:
        found by find_all(), or first of several matches) or "element_ambiguous" (they
        find several).)doc"),
    method("hover", params(arg<U64>("timeout_ms", None)),
           [](const Element& e, std::optional<std::uint64_t> timeout_ms) {
               // None and 0 are told apart here as in click, but the time-out covers less: only
               // stillness is waited for, while visibility, viewport and cover are looked at once.
               // hover(timeout_ms=10000) on a hidden element therefore does not wait for it to
               // appear; wait_until_displayed() has to be called first for that. There is no
               // fallback through a script either, so an element without a layout box that click()
               // would still reach makes hover() raise.
               return timeout_ms ? e.hover_with_timeout(*timeout_ms) : e.hover();
           })
        .doc(R"doc(Move the mouse over the element once it is visible and still.

Scrolls it into view first. A smooth scroll still running (a key's, say) counts as moving, so
the pointer stays on the element; one that carried the element off is followed by one more
scroll into view, and an element left under a fixed or sticky bar is centred once in the
viewport and in the boxes that scroll it. The pointer goes to the box's centre, or, where the
element draws nothing (an SVG ring, a diagonal line), to the nearest point where it does. It
returns once the pointer is on the element or on something inside it.

Args:
    timeout_ms: milliseconds to wait for the element to be ready; None means 1500.

Raises:
    RuntimeError: kind "page_operation" when it is not displayed, in the viewport and
        uncovered (looked at once; only stillness is waited for), or when the pointer went
        onto something else (what came over the element since: the pointer stays there);
        when it is gone:
        "element_not_found" (its locators find nothing now), "element_detached" (it has none:
        found by find_all(), or first of several matches) or "element_ambiguous" (they
        find several).)doc"),
    method("input", params(arg<Path>("text"), arg<U64>("timeout_ms", None)),
           [](const Element& e, const std::string& text, std::optional<std::uint64_t> timeout_ms) {
               // One function takes the time-out in every case, so None is replaced here by
               // value_or instead of choosing between two methods as click, clear and hover do; a
               // given 0 stays 0. The doc text names 1500 for None, so it has to change along with
               // kActionTimeoutMs. The two false flags are fixed, and no Python parameter reaches
               // them. The text is declared as Path and not Text because it may name files, where
               // a NUL would cut the name short. The same str means different things by target:
               // "a.txt\nb.txt" is two paths for a file input and two lines for a textarea.
               return e.input_with_options_and_timeout(ActionsInput(text), false, false,
                                                       timeout_ms.value_or(element::kActionTimeoutMs));
           })
        .doc(R"doc(Type text into the element once it is ready; what it holds is not cleared.

The element gets the focus and the text goes after what it holds, as after a click into the
field and End (clear() first to replace it); a field that had the focus already takes the text
at its own caret or selection. It is scrolled into view first (centred once when that leaves it
under a fixed or sticky bar). Into a file input the text is taken as newline-separated file
paths, each of which must name a file.

The text goes in as one insertion, as a paste does: the page gets beforeinput and input
events, no key events (press_key() presses keys). A line break starts a new line in a
textarea and a new paragraph in a content-editable element; a single-line input turns line
breaks into spaces and drops those at the end, and "\n" alone submits its form, as Enter
does. The field keeps of it what it keeps of a paste: a maxlength cuts it, and the page's
input handlers may rewrite it.

Args:
    text: the text to type (one str, without NUL characters).
    timeout_ms: milliseconds to wait for the element to be ready; None means 1500.

Raises:
    RuntimeError: kind "page_operation" when it did not accept input in time, is a
        read-only field or takes no typed text (a select, checkbox, button, date or range
        input: nothing is typed then; click() an option to choose it), took none of the text
        (no input event came: a full maxlength, letters for a number field, a beforeinput
        handler that cancelled it; or the page moved the focus on, and the text is kept from
        where it went), or a file input that is disabled, takes one file and
        gets several, gets no path at all (an empty text) or chooses folders
        (webkitdirectory) (nothing is set then); when it is
        gone: "element_not_found" (its locators find nothing now), "element_detached" (it has
        none: found by find_all(), or first of several matches) or "element_ambiguous" (they
        find several);
        "invalid_input", before the input gets any file, for a path that names no file, a
        directory, something other than a regular file (a FIFO, a device) or a file the
        process cannot read.
    ValueError: for text with a NUL character.)doc"),
    method("text", [](const Element& e) { return e.text(); })
        .doc(R"doc(The element's text (innerText), "" when it has none.

None only for an element that has no innerText at all (an SVG element, say). What
content-visibility:auto leaves undrawn off-screen is read as it shows once scrolled to. It is
read from the element as it is, without finding it again: an element the page removed still
gives its last text.

Raises:
    RuntimeError: kind "page_operation" when its document is gone (the page navigated),
        "timeout" when the page does not answer within the browser's script time-out
        (script_timeout_secs).)doc"),
    method("attr", params(arg<Text>("name")), [](const Element& e, const std::string& name) { return e.attr(name); })
        .doc(R"doc(The element's attribute name, or None when it has none.

It is read from the markup: "value" is the value the page's HTML gave the field, not
what was typed into it since, and "checked" and "selected" are the markup's, not what a click
made of them (the module has no way to read either). "href" and "src" come back absolute (an
SVG link's too; an empty one gives the address it resolves against: the page's, or its
<base href>). Some names are not attributes: "text" gives text(), "innerText" all the text
below the element (its textContent, hidden text included), "html" and "outerHTML" its markup,
"innerHTML" the markup inside it. Like text(), it reads the element as it is.

Args:
    name: the attribute.

Raises:
    RuntimeError: kind "page_operation" when its document is gone (the page navigated),
        "timeout" when the page does not answer within the browser's script time-out
        (script_timeout_secs).)doc"),
    method("is_displayed", [](const Element& e) { return e.is_displayed(); })
        .doc(R"doc(Whether the element's style shows it (not display:none, visibility hidden or collapse).

Its own computed style and hidden attribute are read, and the ancestors that keep it from being
drawn: one inside a display:none (or hidden) or content-visibility:hidden parent, in a closed
details, or a child that no slot of its host's open shadow root takes is not displayed, nor one
the page removed (see is_alive()). An empty element, a transparent one (opacity:0) and one
outside the viewport count as displayed; so does one whose frame's owner hides it.

Raises:
    RuntimeError: kind "javascript" when its document is gone (the page navigated),
        "page_operation" when its frame ran in another process and is gone.)doc"),
    method("is_enabled", [](const Element& e) { return e.is_enabled(); })
        .doc(R"doc(Whether the element is enabled (not disabled).

A control inside a disabled fieldset is disabled too, as the browser treats it; aria-disabled
and inert do not count.

Raises:
    RuntimeError: kind "javascript" when its document is gone (the page navigated),
        "page_operation" when its frame ran in another process and is gone.)doc"),
    method("is_alive", [](const Element& e) { return e.is_alive(); })
        .doc(R"doc(Whether the element is still in its document; False once the page replaced it.

Never raises (but in a child forked after the launch, as every call there does): an element
that cannot be asked (its page navigated or closed, a JavaScript dialog holds the page, the
browser did not answer) is not alive; ask again once the dialog is answered.)doc"),
    method("wait_until_displayed", params(arg<U64>("timeout_ms", 10000)),
           [](const Element& e, std::uint64_t timeout_ms) { return e.wait_until_displayed(timeout_ms); })
        .doc(R"doc(Wait until the element is displayed.

Args:
    timeout_ms: how long to wait, in milliseconds.

Returns:
    True when it became displayed in time, False when the time ran out.

Raises:
    RuntimeError: at once, without waiting, kind "javascript" when its document is gone (the
        page or its frame navigated, back to it too, or the frame was removed) or a JavaScript
        dialog holds the page,
        "page_operation" once its tab is closed or when its frame ran in another process and
        is gone; kind "timeout" ("Element::wait_until() timed out after ... ms") when the
        page was too busy to answer the check the deadline met (a second after it at most).)doc"),
    method("wait_until_hidden", params(arg<U64>("timeout_ms", 10000)),
           [](const Element& e, std::uint64_t timeout_ms) { return e.wait_until_hidden(timeout_ms); })
        .doc(R"doc(Wait until the element is hidden (as is_displayed() judges) or its document is gone.

An element the page removed counts as hidden.

Args:
    timeout_ms: how long to wait, in milliseconds.

Returns:
    True when it became hidden (or its document went) in time, False when the time ran out.

Raises:
    RuntimeError: kind "page_operation" once its tab is closed; the error that met the
        check when a JavaScript dialog holds the page or the page did not answer in time.)doc"));

// This text holds the rules that the methods share, and the entries in the table add only their
// own, so a change to a common rule belongs here and to the entries that repeat it: the 1500 ms
// default also stands in click, clear, hover and input. The limits add up: on a page that stops
// answering, an action with the default time-out ends after 3000 ms at most (1500 plus 1500), one
// with timeout_ms=200 after 1700 ms. Code that branches on the error kind needs care, since one
// open dialog gives a different kind for an action, a read and a state check.
constexpr const char* kElementDoc =
    R"doc(One element of a page, found by a locator (find(), find_all(), wait_for(), ...).

Actions (click, hover, input, clear) wait until the element is ready, 1500 ms unless a
timeout_ms is given; a page that stops answering ends them with kind "timeout" at most a
second and a half after that (a key or button it holds pressed gets its release first). An action on an element the page replaced finds it again by the locators
that found it (kind "element_not_found" when they find nothing now); one found by find_all(),
or as the first of several elements its locator matched, has none (they could find another of
them) and raises kind "element_detached". Reads (text, attr and the states) use the
element as it is.

Threads acting on one tab take turns where the tab has one of a thing: a click's look and
press have its pointer, and input, clear, press_key, focus and a click's press its focus, from
the focus to the text or key that follows it; the wait for a turn counts against the action's
time-out.

An action (click, input, press_key, hover, focus, submit) whose mouse or key event, focus or
submit opens a JavaScript dialog returns as soon as the page has that event, and sends nothing
more: answer the dialog with Page.handle_alert(). An action or look-up started while a dialog is open fails at
once with kind "element_not_found" (the check that the element is still there is held back
too), a read with "page_operation", a state check with "javascript" (is_alive() gives
False). The dialog holds only its page's process: an element of a frame from another site is
read, checked and looked below as usual, and a click, hover or typing on it fails with
"page_operation" (its input goes through the page). Once such a frame begins to load another
document, the browser shows that one only after the dialog and holds the frame till then: it
is held as the page is.

Every method that talks to the browser may also raise RuntimeError of kind "timeout"
(the browser did not answer a command within the command time-out, 30 s) or
"page_operation" / "browser_operation" (the browser refused a command, or the connection to
it is gone).)doc";

}  // namespace

// The null pointer stands where Document passes its property definitions: Element has methods
// only, so even plain reads such as text() and is_enabled() are calls. They ask the browser, can
// take time and can raise, which a bare attribute would hide. The method definitions come from the
// constexpr table as a template argument, so a new method is added in element_table and needs no
// change here. The int result goes back to the caller unchecked.
int register_element(PyObject* module) {
    return register_class<Element>(module, "Element", method_defs<element_table>(), nullptr, kElementDoc);
}

}  // namespace quorvale::binding
