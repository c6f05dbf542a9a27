// The Frame class: an iframe's document, its id, address, title and look-ups.
#include "binding/table.hpp"
#include "page/frame.hpp"
#include "shadow_root/shadow_root.hpp"

namespace quorvale::binding {

namespace {

// Makes the core Frame type usable from Python as the class Frame. The method table pairs a Python
// name and docstring with a lambda that forwards to the Frame object, the getter table does the
// same for attributes, and register_frame hands both to register_class. Arguments named in params
// are converted first and reach the lambda by position, so locator is already a std::string there.
// The lambdas capture nothing and keep no state between calls.
constexpr auto frame_table = blocking_methods<Frame>(
    "Frame",
    // The client has no address only for a frame that is gone: an empty text, as Page.url gives.
    method("url", [](const Frame& f) -> Result<std::string> {
        // The result has two layers. A failed call is passed on with its own error, and this is
        // tested first because u-> reads a value that a failed result does not have. A call that
        // succeeds with an empty optional becomes "", so Python gets a str and never None.
        auto u = f.url();
        if (!u) return fail(std::move(u.error()));
        return u->value_or(std::string());
    })
        .doc(R"doc(The frame document's address ("" while its first document loads, and once it is gone).

Raises:
    RuntimeError: kind "page_operation" or "timeout" when it cannot be read.)doc"),
    method("title", [](const Frame& f) { return f.title(); })
        .doc(R"doc(The frame document's title ("" when it has none).

None only when a script of the frame made document.title null or undefined.

Raises:
    RuntimeError: kind "javascript" when a script made it another value than a text, or it
        cannot be read; "page_operation" or "timeout" when it cannot be read.)doc"),
    method("find", params(arg<Text>("locator")), [](const Frame& f, const std::string& locator) { return f.find(locator); })
        .doc(R"doc(The first element of the frame's document that locator finds (one look-up).

Args:
    locator: a locator text.

Returns:
    The element.

Raises:
    RuntimeError: kind "element_not_found" when nothing matches, "javascript" when the
        frame's document refuses the CSS or XPath, "unsupported_locator" for a locator that
        does not parse, "page_operation" at once when the frame is gone (its iframe removed).)doc"),
    method("find_all", params(arg<Text>("locator")),
           [](const Frame& f, const std::string& locator) { return f.find_all(locator); })
        .doc(R"doc(Every element of the frame's document that locator finds, in document order.

Args:
    locator: a locator text.

Returns:
    The elements; an empty list when nothing matches.

Raises:
    RuntimeError: kind "unsupported_locator" for a locator that does not parse, "javascript"
        when the frame's document refuses the CSS or XPath, "page_operation" at once when the
        frame is gone (its iframe removed).)doc"),
    method("shadow_root", [](const Frame& f) { return f.shadow_root(); })
        .doc(R"doc(The shadow root of the frame's iframe element, or None when it has none.

Raises:
    RuntimeError: kind "page_operation" or "timeout" when the browser does not answer.)doc"));

// A getter is read without parentheses, as frame.id, while url and title in the method table have
// to be called. The Python name id stands for frame_id() here.
constexpr auto frame_getters = getters<Frame>(getter("id", [](const Frame& f) { return f.frame_id(); })
        .doc(R"doc(The frame's id (str), as the browser names it.)doc"));

// The doc delimiter lets the text hold quotes and parentheses unescaped; the literal ends at the
// first closing parenthesis followed by doc and a quote.
constexpr const char* kFrameDoc =
    R"doc(The document inside an iframe, from Page.frame(); look-ups run in that document.

While a JavaScript dialog holds its page, find(), find_all() and title() fail at once with
kind "javascript" (url() still answers): answer it with Page.handle_alert(). A frame from
another site, which runs in a process of its own, is not held and answers as usual, until it
begins to load another document: the browser shows that one only after the dialog, and holds
the frame till then.

Every method that talks to the browser may also raise RuntimeError of kind "timeout"
(the browser did not answer a command within the command time-out, 30 s) or
"page_operation" / "browser_operation" (the browser refused a command, or the connection to
it is gone).)doc";

}  // namespace

// The int from register_class is returned unchanged, so a failure to register reaches the caller.
int register_frame(PyObject* module) {
    // Both tables are template arguments, so they must stay constexpr. The class name is written
    // here and again in frame_table; change both together.
    return register_class<Frame>(module, "Frame", method_defs<frame_table>(), getset_defs<frame_getters>(), kFrameDoc);
}

}  // namespace quorvale::binding
