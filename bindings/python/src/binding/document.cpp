// Document and DocumentElement: offline HTML documents and their elements.
#include "binding/table.hpp"
#include "document/document.hpp"

namespace quorvale::binding {
namespace {

using session::Document;
using session::DocumentElement;

// Each lambda passes the look-up's result on untouched, so nothing here builds a Python object or
// raises; that is left to the table machinery. Both entries are unlocked, so their bodies must
// keep to C++ values, and any use of the Python API added here would need the interpreter lock.
// The two differ on a miss: find() raises element_not_found, while find_all() gives an empty list.
constexpr auto document_table = methods<Document>(
    "Document",
    method("find", params(arg<Text>("locator")), unlocked,
           [](const Document& d, const std::string& locator) { return d.find(locator); })
        .doc(R"doc(The first element that locator finds in the document.

Args:
    locator: a locator text (CSS, XPath and the other forms of the README).

Returns:
    The DocumentElement.

Raises:
    RuntimeError: kind "element_not_found" when nothing matches or the CSS is invalid,
        "unsupported_locator" for a locator the grammar refuses, an XPath that does not
        compile or a query that would run too long ("Operation limit exceeded").)doc"),
    method("find_all", params(arg<Text>("locator")), unlocked,
           [](const Document& d, const std::string& locator) { return d.find_all(locator); })
        .doc(R"doc(Every element that locator finds in the document, in document order.

Args:
    locator: a locator text.

Returns:
    The elements; an empty list when nothing matches.

Raises:
    RuntimeError: kind "element_not_found" when the CSS is invalid, "unsupported_locator"
        for a locator the grammar refuses, an XPath that does not compile or a query that
        would run too long ("Operation limit exceeded").)doc"));

// The source is a property here, while on DocumentElement the markup is a method: Python code
// writes document.html but element.html(). Moving either to the other table would break callers,
// since document.html() would try to call a str.
constexpr auto document_getters = getters<Document>(getter("html", [](const Document& d) { return d.source(); })
        .doc(R"doc(The document's HTML source (str).

The response's text, or the page's markup as Page.snapshot() says.)doc"));

// The lambdas have the same shape as those of Document, but only the two look-ups are unlocked;
// text, html and attr carry no such marker. What a look-up finds depends on the element it starts
// from: with the XPath "/a" on a div that holds a p with a link inside, find_all() gives an empty
// list, since the link is no child of the div, while "//a" finds it.
constexpr auto element_table = methods<DocumentElement>(
    "DocumentElement",
    method("find", params(arg<Text>("locator")), unlocked,
           [](const DocumentElement& e, const std::string& locator) { return e.find(locator); })
        .doc(R"doc(The first element below this one that locator finds.

Args:
    locator: a locator text. An XPath that starts with "/" is read below this element
        ("//a": its descendants, "/a": its children); any other runs with this element as
        its context node, where "//" still means the whole document ("(//a)[1]" is the
        document's first link).

Returns:
    The DocumentElement.

Raises:
    RuntimeError: kind "element_not_found" when nothing matches or the CSS is invalid,
        "unsupported_locator" for a locator the grammar refuses, an XPath that does not
        compile or a query that would run too long ("Operation limit exceeded").)doc"),
    method("find_all", params(arg<Text>("locator")), unlocked,
           [](const DocumentElement& e, const std::string& locator) { return e.find_all(locator); })
        .doc(R"doc(Every element below this one that locator finds, in document order.

Args:
    locator: a locator text; XPath as for find().

Returns:
    The elements; an empty list when nothing matches.

Raises:
    RuntimeError: kind "element_not_found" when the CSS is invalid, "unsupported_locator"
        for a locator the grammar refuses, an XPath that does not compile or a query that
        would run too long ("Operation limit exceeded").)doc"),
    method("text", [](const DocumentElement& e) { return e.text(); })
        .doc(R"doc(The element's text, trimmed, or None when it is empty.

It is the text of the markup, not the rendered innerText of a live Element: every text below
the element joined as written (the source of a <script> or <style> included, white space and
line breaks kept as they are, no break added between blocks).)doc"),
    method("html", [](const DocumentElement& e) { return e.outer_html(); })
        .doc(R"doc(The element's HTML, the element itself included.)doc"),
    method("attr", params(arg<Text>("name")),
           [](const DocumentElement& e, const std::string& name) { return e.attr(name); })
        .doc(R"doc(The element's attribute name, or None when it has none.

"text", "html", "innerText", "innerHTML" and "outerHTML" give the element's text or markup
("innerText" is text() untrimmed, not a rendered text). "href" and "src" come back resolved
against the document's address (an empty value stays empty); any other attribute, "HREF"
included, is given as the markup writes it. The name is read in lower case, or as given for
the camel-case names of SVG ("viewBox").

Args:
    name: the attribute.)doc"));

// DocumentElement has no properties, so the array holds nothing but the all-null entry. CPython
// walks such a table until it meets a null name, so that entry must stay last if a property is
// ever added in front of it. The array is not const because the type machinery of CPython takes a
// pointer to non-const entries.
PyGetSetDef no_getters[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

// A string literal lives as long as the program, so the bare pointer can be handed to the class
// registration without a copy. The address rule works in two steps: for a document from the path
// /shop/list/index with a base href of "../img/", the base becomes /shop/img/, and a src of
// "a.png" then comes back under /shop/img/a.png. Without a base element the same src resolves to
// /shop/list/a.png.
constexpr const char* kDocumentDoc =
    R"doc(An offline HTML document (Page.snapshot(), Response.document), queried with locators.

CSS and XPath run on the parsed markup, no browser involved; "href" and "src" resolve as the
page resolves them: against the document's first <base href>, itself resolved against the
address the document came from (the page's or the response's), or against that address when
there is none.)doc";

// This text covers only what the class is; the rules for locators, address resolution and missing
// values stand with the single methods in element_table, so a change of behaviour is documented
// there.
constexpr const char* kDocumentElementDoc =
    R"doc(One element of an offline Document: its text, markup, attributes and look-ups below it.)doc";

}  // namespace

// Joins the pieces above into one Python class: the method and property definitions are derived
// from the constexpr tables at compile time, so a new method needs only a table entry and no
// change here. The class name stands both here and at the head of document_table, so a rename
// touches both. The int result is passed on to the caller.
int register_document(PyObject* module) {
    return register_class<Document>(module, "Document", method_defs<document_table>(), getset_defs<document_getters>(),
                                    kDocumentDoc);
}

int register_document_element(PyObject* module) {
    return register_class<DocumentElement>(module, "DocumentElement", method_defs<element_table>(), no_getters,
                                           kDocumentElementDoc);
}

}  // namespace quorvale::binding
