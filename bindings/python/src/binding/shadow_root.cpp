// The ShadowRoot class: an element's shadow root, its markup, host and look-ups.
#include "binding/table.hpp"
#include "shadow_root/shadow_root.hpp"

namespace quorvale::binding {

namespace {

// Each row releases the interpreter lock, and its result is converted only after the lock is back.
// find() gives one element and reports no match as an error, while find_all() gives a list, which
// to_python() builds item by item: no match is an empty list, and if one item cannot be converted
// the partly filled list is released and the exception stands. The rows without parameters become
// METH_NOARGS entries; find and find_all take their locator by position or keyword and show the
// signature "find($self, locator)" or "find_all($self, locator)".
constexpr auto shadow_root_table = blocking_methods<ShadowRoot>(
    "ShadowRoot",
    method("html", [](const ShadowRoot& r) { return r.html(); })
        .doc(R"doc(The root's inner HTML, enclosed in "<shadow_root>" and "</shadow_root>".

Raises:
    RuntimeError: kind "javascript" or "page_operation" when it cannot be read.)doc"),
    method("host", [](const ShadowRoot& r) { return r.host(); })
        .doc(R"doc(The element the root is attached to.

Raises:
    RuntimeError: kind "element_not_found" when the host is in no document any more (the
        page removed it) or cannot be asked (its document or tab is gone, the browser did
        not answer).)doc"),
    method("find", params(arg<Text>("locator")),
           [](const ShadowRoot& r, const std::string& locator) { return r.find(locator); })
        .doc(R"doc(The first element inside the root that locator finds (CSS or XPath).

Args:
    locator: a locator text.

Returns:
    The element.

Raises:
    RuntimeError: kind "element_not_found" when nothing matches or the browser refuses the
        CSS, or for an XPath when the root's markup parses back to another tree than the
        page's (a script put a <div> inside a <p>), "unsupported_locator" for a locator the
        grammar refuses, an XPath that does not compile or one that would run too long
        ("Operation limit exceeded": an XPath reads the root's markup offline); when the
        root's document is gone (its page or frame navigated): "element_not_found" for CSS,
        "javascript" for an XPath.)doc"),
    method("find_all", params(arg<Text>("locator")),
           [](const ShadowRoot& r, const std::string& locator) { return r.find_all(locator); })
        .doc(R"doc(Every element inside the root that locator finds, in order; possibly none.

Args:
    locator: a locator text.

Returns:
    The elements; an empty list when nothing matches.

Raises:
    RuntimeError: kind "unsupported_locator" for a locator the grammar refuses or an XPath
        that does not compile or would run too long ("Operation limit exceeded"),
        "element_not_found" when the browser refuses the CSS or, for an XPath, the root's
        markup parses back to another tree than the page's; when the root's document is gone
        (its page or frame navigated): "element_not_found" for CSS, "javascript" for an XPath.)doc"),
    method("snapshot", [](const ShadowRoot& r) { return r.snapshot_root(); })
        .doc(R"doc(The root's first top-level element as an offline document element.

Only that element and what is inside it: its CSS look-ups, text= and the other forms, and an
XPath that starts with "/", stay below it, and the root's other top-level nodes are left out
(html() reads them all). An XPath axis that leaves the element ("..", "following-sibling::*",
"(//p)") does reach those nodes, and the div that holds them in the offline document, marked
data-quorvale-fragment-root, which the page does not have. Links resolve against the page.
Like Page.snapshot(), it parses the root's markup: a tree a script built that HTML cannot write
comes back as the parser builds it.

Raises:
    RuntimeError: kind "element_not_found" when the root holds no element (it is empty, or
        holds only text); "javascript" or "page_operation" when the markup cannot be read.)doc"));

// Has no signature lines at the top, unlike the docstring of Session: no constructor is registered
// for this class, so there is no call to describe. The two tables' row docstrings differ in this
// too, as signature_of() writes their signatures for them.
constexpr const char* kShadowRootDoc =
    R"doc(The shadow root of an element (Element.shadow_root(), Frame.shadow_root()).

find() and find_all() query inside it with CSS or XPath, user-agent roots (such as an
<input>'s) included; html() and snapshot() read its markup. While a JavaScript dialog holds
its page, a CSS look-up and host() fail at once with kind "element_not_found", an XPath
look-up, html() and snapshot() with "javascript"; a root in a frame from another site, which
runs in a process of its own, is not held and answers as usual (unless that frame is loading
another document, which the browser shows only after the dialog).

Every method that talks to the browser may also raise RuntimeError of kind "timeout"
(the browser did not answer a command within the command time-out, 30 s) or
"page_operation" / "browser_operation" (the browser refused a command, or the connection to
it is gone).)doc";

}  // namespace

int register_shadow_root(PyObject* module) {
    // The null stands for the property table: this class has none. Reads such as html() and host()
    // are methods because they may wait for the browser, and a property would keep the interpreter
    // lock while it waits, since call_getter() does not release it. A new member that asks the
    // browser belongs in the method table for the same reason.
    return register_class<ShadowRoot>(module, "ShadowRoot", method_defs<shadow_root_table>(), nullptr, kShadowRootDoc);
}

}  // namespace quorvale::binding
