/*
 * Tests documents parsed from text: finding elements by CSS or XPath locator, reading their text,
 * attributes and paths, and doing the same inside markup fragments. An element is a node number
 * together with shared handles to the text, the base address and the parse, so it can answer
 * further queries and outlive its document. Many cases put one question in two ways, such as CSS
 * and XPath, or a shared parse and a fresh one, and demand the same answer. The later ones cover
 * what a shared parse needs: giving up on an interrupt without keeping a partial result, correct
 * release, and first use by several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "document/document.hpp"
#include "document/parsed_document.hpp"
#include "document/snapshot.hpp"
#include "platform/html/xpath.hpp"
#include "platform/runtime/interrupt.hpp"
#include "platform/text/unicode.hpp"

using namespace quorvale;
using namespace quorvale::session;
namespace snap = quorvale::session::snapshot;
namespace html = quorvale::platform::html;

namespace {

std::string error_text(const QuorvaleError& e) { return e.message(); }

// Gives a successful result a text of its own, so comparing with an expected message fails
// readably when the call worked, instead of reading an error that is not there.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("<no error>") : error_text(r.error());
}

// Looks up an element that must exist. On failure the reason is recorded and a default element
// returned, so the rest of the test still runs.
DocumentElement find(const Document& d, std::string_view locator) {
    auto r = d.find(locator);
    EXPECT_TRUE(r) << locator << ": " << error_of(r);
    return r ? *r : DocumentElement{};
}

// The text "<error>" returned on failure is one a test can compare against.
std::string css_path(const DocumentElement& e) {
    auto r = e.css_path();
    EXPECT_TRUE(r) << error_of(r);
    return r ? *r : std::string("<error>");
}

}  // namespace

// An element stores a plain number, which nothing ties to a real element, so its readers and
// queries have to check it before use.
TEST(Document, NodeNumbersOutsideElementsAreGone) {
    const auto doc = Document::from("<p>text</p>");
    const auto p = find(doc, "css:p");
    // A second parse of the same text, made to learn which numbers its nodes have.
    const auto tree = html::Tree::parse(*doc.html);
    // Find a text node, and the number past the end.
    std::size_t text_id = 0;
    // Node numbers start at 1, so the last one equals size() and the loop includes it.
    for (html::NodeId id = 1; id <= tree.size(); ++id)
        if (tree.node(id).kind == html::NodeKind::text) text_id = id;
    ASSERT_NE(text_id, 0u);
    // Zero, a text node, one past the end and the first node: none of them is an element, and they
    // all must give the same error.
    for (std::size_t id : {std::size_t{0}, text_id, tree.size() + 1, std::size_t{1}}) {
        // Copied from a working element, so the text and the parse are in order and the number is
        // the one thing wrong.
        DocumentElement e = p;
        e.node_id = id;
        const std::string gone = "element not found: snapshot node no longer exists";
        EXPECT_EQ(error_of(e.find("css:b")), gone);
        EXPECT_EQ(error_of(e.find_all("xpath://b")), gone);
        EXPECT_EQ(error_of(e.attr("id")), gone);
        EXPECT_EQ(error_of(e.text()), gone);
        EXPECT_EQ(error_of(e.raw_text()), gone);
        EXPECT_EQ(error_of(e.outer_html()), gone);
        EXPECT_EQ(error_of(e.inner_html()), gone);
        EXPECT_EQ(error_of(e.css_path()), gone);
    }
}

TEST(Document, TextAndRawText) {
    const auto doc = Document::from("<div id=a> \n\t </div><div id=b></div><div id=c> x <b>y</b> </div>");
    auto a = find(doc, "#a"), b = find(doc, "#b"), c = find(doc, "#c");
    // The star opens the Result, and the optional inside is the answer. Having no text is thus a
    // success with no value, not an error.
    EXPECT_EQ(*a.text(), std::nullopt);
    // The raw text keeps white space as it stands and has no value only if there is no text at
    // all. The trimmed form has none for blank text either.
    EXPECT_EQ(*a.raw_text(), std::optional<std::string>(" \n\t "));
    EXPECT_EQ(*b.text(), std::nullopt);
    EXPECT_EQ(*b.raw_text(), std::nullopt);
    EXPECT_EQ(*c.text(), std::optional<std::string>("x y"));
    EXPECT_EQ(*c.raw_text(), std::optional<std::string>(" x y "));
    // The markup is written out from the tree and not copied from the source, which is why id=c
    // comes back with quotes.
    EXPECT_EQ(*c.outer_html(), "<div id=\"c\"> x <b>y</b> </div>");
    EXPECT_EQ(*c.inner_html(), " x <b>y</b> ");
}

TEST(Document, AttributeNamesInEitherCase) {
    const auto doc = Document::from(
        "<div id=d data-Foo=Bar></div><svg id=s viewBox='0 0 1 1'><linearGradient id=g gradientUnits=userSpaceOnUse></linearGradient></svg>");
    struct Case {
        const char* id;
        const char* name;
        std::optional<std::string> value;
    };
    // The HTML parser stores data-Foo in lower case but keeps viewBox in its SVG spelling. The
    // cases fit a look-up by the name as given or by its lower-case form: "DATA-FOO" and "ID" are
    // found that way, while "VIEWBOX" becomes "viewbox", which is not the stored name.
    for (const Case& c : {Case{"d", "data-foo", "Bar"}, Case{"d", "DATA-FOO", "Bar"}, Case{"s", "viewBox", "0 0 1 1"},
                          Case{"s", "viewbox", std::nullopt}, Case{"s", "VIEWBOX", std::nullopt},
                          Case{"g", "gradientUnits", "userSpaceOnUse"}, Case{"g", "ID", "g"}}) {
        auto value = find(doc, std::string("#") + c.id).attr(c.name);
        ASSERT_TRUE(value) << error_of(value);
        EXPECT_EQ(*value, c.value) << c.id << " " << c.name;
    }
}

// A step is the element's name with its id, or with its position if it has no id attribute. The
// path starts at html even when a step on the way has an id.
TEST(Document, CssPaths) {
    const auto doc = Document::from(
        "<body><div id='main'><p>one</p><p>two</p></div>"
        "<div>text<span>s</span><!-- c --><span>t</span></div><section id=''><i></i></section>"
        "<em id='1 x'></em></body>");
    // The parser adds the head that the markup lacks, which makes body the second child.
    EXPECT_EQ(css_path(find(doc, "css:#main > p:nth-of-type(2)")), "html:nth-child(1)>body:nth-child(2)>div#main>p:nth-child(2)");
    // Only element siblings count.
    EXPECT_EQ(css_path(find(doc, "css:div:nth-of-type(2) > span")), "html:nth-child(1)>body:nth-child(2)>div:nth-child(2)>span:nth-child(1)");
    // The second span is the fourth node in its parent, after a text, a span and a comment, but
    // the second element, so its number is 2.
    EXPECT_EQ(css_path(find(doc, "css:div:nth-of-type(2) > span:last-child")), "html:nth-child(1)>body:nth-child(2)>div:nth-child(2)>span:nth-child(2)");
    // An empty id ends the step in '#'; ids are never escaped.
    EXPECT_EQ(css_path(find(doc, "css:section")), "html:nth-child(1)>body:nth-child(2)>section#");
    EXPECT_EQ(css_path(find(doc, "css:section i")), "html:nth-child(1)>body:nth-child(2)>section#>i:nth-child(1)");
    EXPECT_EQ(css_path(find(doc, "css:em")), "html:nth-child(1)>body:nth-child(2)>em#1 x");
}

TEST(Document, CssNeverMatchesTheScopeButXPathDotDoes) {
    const auto doc = Document::from("<div class=x><div class=x><a href=1>in</a></div></div><a href=2>out</a>");
    const auto outer = find(doc, "css:div.x");
    // The outer div matches the selector as well, but a CSS search yields elements below the
    // scope, so the inner div is the single result.
    auto css = outer.find_all("css:div.x");
    ASSERT_TRUE(css);
    ASSERT_EQ(css->size(), 1u);
    EXPECT_NE((*css)[0].node_id, outer.node_id);
    auto self = outer.find("xpath:.");
    ASSERT_TRUE(self) << error_of(self);
    EXPECT_EQ(self->node_id, outer.node_id);
    // '//a' is rewritten to './/a' under a scope; '(//a)' is not and searches the document.
    auto scoped = outer.find_all("xpath://a");
    ASSERT_TRUE(scoped);
    // One link lies inside the outer div; the second link of the document is its sibling and shows
    // up only in the unscoped query below.
    EXPECT_EQ(scoped->size(), 1u);
    auto whole = outer.find_all("xpath:(//a)");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 2u);
    // Found elements carry the finder's configuration handle.
    auto config = std::make_shared<platform::Guarded<element::ElementsOneConfig>>();
    DocumentElement with_config = outer;
    with_config.config = config;
    EXPECT_EQ(with_config.find("css:a")->config, config);
    EXPECT_EQ(with_config.find("xpath:.//a")->config, config);
    EXPECT_EQ(doc.find("css:a")->config, nullptr);
}

TEST(Document, XPathFindFailsWhenAnyResultFails) {
    const auto doc = Document::from("<p>a</p><p>b</p>");
    // Text results are not elements: find_all skips them.
    auto texts = doc.find_all("xpath://p/text()");
    ASSERT_TRUE(texts);
    EXPECT_TRUE(texts->empty());
    // A number is not an element either, so the list is empty and the call still succeeds.
    auto count = doc.find_all("xpath:count(//p)");
    ASSERT_TRUE(count);
    EXPECT_TRUE(count->empty());
    // Only the start of the message is fixed here; the XPath compiler's reason follows it.
    EXPECT_EQ(error_of(doc.find("xpath://p[")).rfind("unsupported locator syntax: invalid xpath `//p[`: ", 0), 0u)
        << error_of(doc.find("xpath://p["));
}

// The offset of a compile error counts in the query the message quotes, not in the form it
// takes below an element or in a fragment (trimmed, "." before a leading "/").
TEST(Document, XPathCompileErrorOffsetsCountInTheQueryAsWritten) {
    // Below an element "//p[" is compiled as ".//p[", one character longer, yet the message must
    // say 4 and not 5. "p[" gets no dot and needs no correction. For "  /p[ " the two leading
    // blanks, which are trimmed before compiling, are added back: 3 + 2 = 5.
    const auto doc = Document::from("<div><p>a</p></div>");
    auto div = doc.find("css:div");
    ASSERT_TRUE(div);
    const std::string prefix = "unsupported locator syntax: invalid xpath ";
    struct Case {
        const char* where;
        std::string error;
        std::string expected;
    } cases[] = {
        {"document", error_of(doc.find_all("xpath://p[")), "`//p[`: Invalid expression at offset 4"},
        {"element", error_of(div->find_all("xpath://p[")), "`//p[`: Invalid expression at offset 4"},
        {"element, no slash", error_of(div->find_all("xpath:p[")), "`p[`: Invalid expression at offset 2"},
        {"fragment", error_of(snap::snapshot_fragment_query_xpath_with_base_url("<p>", "//p[", std::nullopt)),
         "`//p[`: Invalid expression at offset 4"},
        {"fragment, blanks", error_of(snap::snapshot_fragment_query_xpath_with_base_url("<p>", "  /p[ ", std::nullopt)),
         "`  /p[ `: Invalid expression at offset 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, prefix + c.expected) << c.where;
}

TEST(ElementPath, BuildAndParse) {
    const auto tree = html::Tree::parse("<body><p>1</p><div><span></span>t<span></span></div><p>2</p></body>");
    auto p2 = html::Selector::parse("p:nth-of-type(2)")->select_first(tree);
    auto div = html::Selector::parse("div")->select_first(tree);
    auto span2 = html::Selector::parse("span:last-child")->select_first(tree);
    // An index counts siblings of the same name from 1. The paragraph is the third child of body
    // but the second p, so it gets p[2].
    EXPECT_EQ(snap::xpath_for_element(tree, p2), "/html[1]/body[1]/p[2]");
    EXPECT_EQ(snap::xpath_for_element(tree, div), "/html[1]/body[1]/div[1]");
    EXPECT_EQ(snap::xpath_for_element(tree, span2), "/html[1]/body[1]/div[1]/span[2]");
    // The XPath engine works on its own view of the same tree, and the path built from that side
    // must be the same text.
    const html::XPathDocument xdoc(tree);
    EXPECT_EQ(*snap::xpath_path_for_xpath_element(xdoc, span2, false), "/html[1]/body[1]/div[1]/span[2]");

    // Empty segments are skipped, so doubled or trailing slashes do no harm. An index is required
    // and may have a plus sign. Zero has an error of its own, while a number too large to hold
    // counts as an unsupported path. In "/div[x]/span[0]" the first bad segment decides the error.
    struct Case {
        std::string path;
        std::string error;  // empty: resolves to span2 from the body
    } cases[] = {
        {"/div[1]/span[2]", ""},
        {"/div[+1]/span[2]", ""},
        {"//div[1]//span[2]//", ""},
        {"/div[0]", "element not found: invalid xpath segment index for `div`"},
        {"/div[x]", "element not found: unsupported xpath path `/div[x]`"},
        {"/div[]", "element not found: unsupported xpath path `/div[]`"},
        {"/div[-1]", "element not found: unsupported xpath path `/div[-1]`"},
        {"/div", "element not found: unsupported xpath path `/div`"},
        {"/div[+]", "element not found: unsupported xpath path `/div[+]`"},
        {"/div[ 1]", "element not found: unsupported xpath path `/div[ 1]`"},
        {"/div[99999999999999999999999]", "element not found: unsupported xpath path `/div[99999999999999999999999]`"},
        {"/div[1]/span[3]", "element not found: xpath segment `span[3]` not found"},
        {"/div[x]/span[0]", "element not found: unsupported xpath path `/div[x]/span[0]`"},
    };
    // The paths in the table begin at div, so the search starts from its parent.
    const html::NodeId body = tree.parent_element(div);
    for (const auto& c : cases) {
        // Two resolvers, one over the parsed tree and one over the XPath view, must agree on the
        // element and on the wording of the error.
        auto css = snap::find_css_element_by_path_from(tree, body, c.path);
        auto xp = snap::find_xpath_element_by_path(xdoc, body, c.path, false);
        if (c.error.empty()) {
            // Zero is not a node's number, so a failed look-up cannot compare equal to the wanted
            // span.
            EXPECT_EQ(css.value_or(0), span2) << c.path << error_of(css);
            EXPECT_EQ(xp.value_or(0), span2) << c.path << error_of(xp);
        } else {
            EXPECT_EQ(error_of(css), c.error) << c.path;
            EXPECT_EQ(error_of(xp), c.error) << c.path;
        }
    }
    // The index is read from the last pair of brackets, and what stands before it is the name as
    // written: "a[b][2]" gives "a[b]" and 2. An empty name is accepted here.
    auto segments = snap::parse_xpath_path("/a[b][2]/[3]");
    ASSERT_TRUE(segments);
    EXPECT_EQ(*segments, (std::vector<snap::XPathPathSegment>{{"a[b]", 2}, {"", 3}}));

    // Empty paths: the document is no element; an element start yields itself; the XPath
    // side reports the path text.
    EXPECT_EQ(error_of(snap::find_css_element_by_path_from(tree, html::Tree::document(), "")),
              "element not found: xpath path `` not found");
    EXPECT_EQ(snap::find_css_element_by_path_from(tree, div, "").value_or(0), div);
    EXPECT_EQ(error_of(snap::find_xpath_element_by_path(xdoc, std::nullopt, "//", false)), "element not found: //");
}

TEST(ElementPath, RetryFromTheTopStaysBelowTheStart) {
    const auto tree = html::Tree::parse(*snap::wrap_fragment_html("<p>in</p>"));
    auto wrapper = snap::fragment_wrapper_from_document(tree);
    ASSERT_TRUE(wrapper);
    // The path is written from the top of the page, but the search starts at the wrapper, which
    // has no html child. The second try starts from the top, and its result is accepted because it
    // lies below the wrapper.
    auto p = snap::find_css_element_by_path(tree, *wrapper, "/html[1]/body[1]/div[1]/p[1]");
    ASSERT_TRUE(p) << error_of(p);
    EXPECT_EQ(tree.node(*p).name, "p");
    // The body lies outside the wrapper: the first try's error stands.
    EXPECT_EQ(error_of(snap::find_css_element_by_path(tree, *wrapper, "/html[1]/body[1]")),
              "element not found: xpath segment `html[1]` not found");
    // Relative to the wrapper the fragment paths work directly.
    EXPECT_EQ(snap::find_css_element_by_path(tree, *wrapper, "/p[1]").value_or(0), *p);
}

TEST(Fragment, RootAndQueries) {
    // The root of a fragment is its first element; the second paragraph is not part of it.
    auto root = snap::snapshot_fragment_root_with_base_url("<p>one</p><p>two</p>", "https://h.test/d/x");
    ASSERT_TRUE(root) << error_of(root);
    EXPECT_EQ(*root->text(), std::optional<std::string>("one"));
    // Paths within a fragment begin below its wrapper, so html, body and the wrapper itself do not
    // show.
    EXPECT_EQ(css_path(*root), "p:nth-child(1)");
    EXPECT_EQ(root->config, nullptr);
    ASSERT_NE(root->base_url, nullptr);
    EXPECT_EQ(*root->base_url, "https://h.test/d/x");

    // Runs one query on a fragment without a base address. The fragment is given as text on every
    // call, so the queries do not depend on each other.
    auto query = [](std::string_view fragment, std::string_view q) {
        auto r = snap::snapshot_fragment_query_xpath_with_base_url(fragment, q, std::nullopt);
        EXPECT_TRUE(r) << q << ": " << error_of(r);
        return r ? *r : std::vector<SessionXPathResult>{};
    };
    auto ps = query("<p>one</p><p>two</p>", "//p");
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(css_path(std::get<SessionXPathResult::Element>(ps[0].value).element), "p:nth-child(1)");
    EXPECT_EQ(css_path(std::get<SessionXPathResult::Element>(ps[1].value).element), "p:nth-child(2)");
    // A query with a leading "/" is taken relative to the wrapper, so the page built around the
    // fragment cannot be reached by it. The variant with blanks shows that trimming comes before
    // the test for the slash.
    EXPECT_TRUE(query("<p>one</p>", "/html").empty());
    EXPECT_TRUE(query("<p>one</p>", "//body").empty());
    EXPECT_TRUE(query("<p>one</p>", " //body ").empty());
    auto dot = query("<p>one</p>", ".");
    ASSERT_EQ(dot.size(), 1u);
    // The dot selects the wrapper itself, and its path within the fragment is empty.
    EXPECT_EQ(css_path(std::get<SessionXPathResult::Element>(dot[0].value).element), "");
    // From here on the kinds of XPath result are taken in turn. Each arrives as its own
    // alternative of the variant, and std::get throws if it is a different one.
    auto count = query("<p>one</p><p>two</p>", "count(//p)");
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(std::get<SessionXPathResult::Number>(count[0].value).value, 2.0);
    auto texts = query("<p>one</p><p>two</p>", "//p/text()");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(std::get<SessionXPathResult::Text>(texts[1].value).text, "two");
    auto attrs = query("<p class=c title=t>x</p>", "//p/@*");
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(std::get<SessionXPathResult::Attribute>(attrs[0].value).name, "class");
    EXPECT_EQ(std::get<SessionXPathResult::Attribute>(attrs[1].value).value, "t");
    auto comment = query("<!--note--><p>x</p>", "//comment()");
    ASSERT_EQ(comment.size(), 1u);
    EXPECT_EQ(std::get<SessionXPathResult::Comment>(comment[0].value).text, "note");
    auto strings = query("<p>x</p>", "string(//p)");
    ASSERT_EQ(strings.size(), 1u);
    EXPECT_EQ(std::get<SessionXPathResult::String>(strings[0].value).value, "x");
    auto boolean = query("<p>x</p>", "boolean(//p)");
    ASSERT_EQ(boolean.size(), 1u);
    EXPECT_TRUE(std::get<SessionXPathResult::Boolean>(boolean[0].value).value);
    // Nothing outside the wrapper, even with an absolute-looking parenthesised query.
    auto outside = query("<p>x</p>", "(//*)");
    for (const auto& r : outside) {
        const auto& e = std::get<SessionXPathResult::Element>(r.value).element;
        EXPECT_NE(css_path(e), "<error>");
        auto name = e.outer_html();
        EXPECT_FALSE(name->starts_with("<html") || name->starts_with("<body") || name->starts_with("<head")) << *name;
    }

    // Text and comments are not elements, so these fragments have no root and the call reports an
    // error.
    for (std::string_view empty : {"", "just text", "<!-- c -->"}) {
        EXPECT_EQ(error_of(snap::snapshot_fragment_root_with_base_url(empty, std::nullopt)),
                  "element not found: snapshot fragment root not found")
            << empty;
    }
    EXPECT_EQ(error_of(snap::snapshot_fragment_query_xpath_with_base_url("<p>", "//p[", std::nullopt))
                  .rfind("unsupported locator syntax: invalid xpath `//p[`: ", 0),
              0u);
}

TEST(Fragment, ResultThatCannotBeCarriedFailsTheWholeQuery) {
    // A nested element carrying the marker attribute ends the XPath-side path early, so its
    // descendants' paths do not resolve from the wrapper: the query fails although the first
    // result converted.
    const std::string fragment = "<p>a</p><div data-quorvale-fragment-root=\"x\"><span>b</span></div>";
    // Results come in document order, so the paragraph is converted first and the span then fails.
    // That one failure discards the list.
    auto r = snap::snapshot_fragment_query_xpath_with_base_url(fragment, "//p | //span", std::nullopt);
    EXPECT_EQ(error_of(r), "element not found: xpath segment `span[1]` not found");
    auto root = snap::snapshot_fragment_root_with_base_url(fragment, std::nullopt);
    ASSERT_TRUE(root);
    EXPECT_EQ(error_of(root->find("xpath:(//p | //span)")), "element not found: xpath segment `span[1]` not found");
    // The same markup works as long as the query does not reach the span, so the nested marker
    // alone is no error.
    auto p_only = snap::snapshot_fragment_query_xpath_with_base_url(fragment, "//p", std::nullopt);
    ASSERT_TRUE(p_only) << error_of(p_only);
    EXPECT_EQ(p_only->size(), 1u);
}

TEST(Fragment, ElementsBelowTheRootQueryWithinTheFragment) {
    auto root = snap::snapshot_fragment_root_with_base_url("<div><a href=x>1</a><span><a>2</a></span></div><a>3</a>",
                                                           "https://h.test/base/");
    ASSERT_TRUE(root);
    auto links = root->find_all("xpath://a");
    ASSERT_TRUE(links) << error_of(links);
    // The third link is a sibling of the root div and not below it, so two remain.
    ASSERT_EQ(links->size(), 2u);
    EXPECT_EQ(css_path((*links)[1]), "div:nth-child(1)>span:nth-child(2)>a:nth-child(1)");
    EXPECT_EQ(*(*links)[0].attr("href"), std::optional<std::string>("https://h.test/base/x"));
    auto span = root->find("css:span");
    ASSERT_TRUE(span);
    // From the span the search narrows further, to the link inside it.
    auto inner = span->find_all("xpath:.//a");
    ASSERT_TRUE(inner) << error_of(inner);
    ASSERT_EQ(inner->size(), 1u);
    EXPECT_EQ(*(*inner)[0].text(), std::optional<std::string>("2"));
}

// Links resolve as the page resolves them: against the document's first <base href>.
TEST(Document, LinksResolveAgainstTheFirstBaseHref) {
    // A base without href is passed over, and the first one that has an href wins over later ones.
    // Its place does not matter: the base that follows the link still applies to it. A relative
    // base is itself resolved against the document's address; an absolute one works without any
    // address.
    struct Case {
        const char* html;
        std::optional<std::string> address;
        const char* href;
    } cases[] = {
        {"<base href=/x/><a href=p>", "https://h.test/dir/index", "https://h.test/x/p"},
        {"<base target=_top><base href='https://cdn.test/r/'><base href=/ignored/><a href=p>", "https://h.test/d/i",
         "https://cdn.test/r/p"},
        {"<a href=p></a><p><base href=late/></p>", "https://h.test/d/i", "https://h.test/d/late/p"},
        {"<base href='https://cdn.test/r/'><a href=p>", std::nullopt, "https://cdn.test/r/p"},
        // none that counts: the document's address
        {"<template><base href=/t/></template><a href=p>", "https://h.test/dir/index", "https://h.test/dir/p"},
        {"<svg><base href=/s/></base></svg><a href=p>", "https://h.test/dir/index", "https://h.test/dir/p"},
        {"<base href='http://[bad'><a href=p>", "https://h.test/dir/index", "https://h.test/dir/p"},
        {"<base href='data:text/html,x/'><a href=p>", "https://h.test/dir/index", "https://h.test/dir/p"},
        {"<base href='JavaScript:x//'><a href=p>", "https://h.test/dir/index", "https://h.test/dir/p"},
        {"<base><a href=p>", "https://h.test/dir/index", "https://h.test/dir/p"},
    };
    for (const auto& c : cases) {
        const auto doc = Document::from(c.html, c.address);
        const auto link = find(doc, "css:a");
        // An error is turned into an empty value here, which then fails the comparison with the
        // expected address.
        EXPECT_EQ(link.attr("href").value_or(std::nullopt), c.href) << c.html;
        // and so do the elements found below it, either way
        const auto body = find(doc, "xpath://body");
        for (const char* below : {"css:a", "xpath:.//a"}) {
            auto found = body.find(below);
            ASSERT_TRUE(found) << c.html;
            EXPECT_EQ(found->attr("href").value_or(std::nullopt), c.href) << c.html << " " << below;
        }
    }
    // The source of an image is resolved by the same rule as a link.
    const auto img = find(Document::from("<base href=/x/><img src=i.png>", "https://h.test/"), "css:img");
    EXPECT_EQ(img.attr("src").value_or(std::nullopt), "https://h.test/x/i.png");
    // A shadow root's markup resolves against the page's base, whatever <base> it holds.
    auto root =
        snap::snapshot_fragment_root_with_base_url("<div><base href=/f/><a href=x>1</a></div>", "https://h.test/d/");
    ASSERT_TRUE(root);
    auto link = root->find("css:a");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->attr("href").value_or(std::nullopt), "https://h.test/d/x");
}

// The same random string serves as document, locator and fragment. Errors are welcome and nothing
// is compared: the test passes if all calls return.
TEST(Document, RandomInputNeverCrashes) {
    std::mt19937 rng(3);
    // Made of characters that mean something in markup, CSS or XPath, plus a few letters, so that
    // short strings often come close to valid syntax.
    const std::string alphabet = "<>/=\"' abcdpx[]():.#*@-!\n&;";
    for (int round = 0; round < 400; ++round) {
        std::string s;
        const int n = static_cast<int>(rng() % 60);
        for (int i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
        const auto doc = Document::from(s, "https://h.test/");
        for (const char* prefix : {"css:", "xpath:"}) {
            auto all = doc.find_all(prefix + s);
            if (all) {
                for (const auto& e : *all) {
                    (void)e.css_path();
                    (void)e.outer_html();
                }
            }
        }
        (void)snap::snapshot_fragment_root_with_base_url(s, std::nullopt);
        (void)snap::snapshot_fragment_query_xpath_with_base_url(s, "//*", std::nullopt);
    }
}

// The ten thousand divs are never closed, so the parser closes them at the end of the text. Code
// that recursed once per level could run out of stack here.
TEST(Document, DeepNestingParsesAndQueries) {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += "<div>";
    s += "<p id=deep>x</p>";
    const auto doc = Document::from(s);
    auto p = doc.find("css:#deep");
    ASSERT_TRUE(p) << error_of(p);
    EXPECT_EQ(*p->text(), std::optional<std::string>("x"));
    auto x = doc.find_all("xpath:/descendant::p");
    ASSERT_TRUE(x) << error_of(x);
    EXPECT_EQ(x->size(), 1u);
    // Both engines must name the same node, not just find the same number of them.
    EXPECT_EQ(x->front().node_id, p->node_id);
    EXPECT_FALSE(p->css_path()->empty());
}

namespace {

// What every reader says about an element, errors included.
template <class T>
std::string shown_result(const Result<T>& r) {
    // Turns a result into text so that whole transcripts can be compared as strings. A missing
    // value reads "none", unlike an empty string, which reads as two quotes, and a list shows its
    // size. The choice is made at compile time because the branches would not compile for each
    // other's types.
    if (!r) return "error<" + r.error().message() + ">";
    if constexpr (std::is_same_v<T, std::optional<std::string>>) return *r ? "'" + **r + "'" : std::string("none");
    else if constexpr (std::is_same_v<T, std::string>) return "'" + *r + "'";
    else return std::to_string(r->size());
}

// Chosen for markup that the parser completes or rearranges, such as text directly inside a table,
// and for templates, SVG, nested fragment markers and an empty text.
const char* const kDocuments[] = {
    "<p>text</p>",
    "<div id=a> \n\t </div><div id=b></div><div id=c> x <b>y</b> </div>",
    "<body><div id='main'><p>one</p><p>two</p></div><div>text<span>s</span><!-- c --><span>t</span></div>"
    "<section id=''><i></i></section><em id='1 x'></em></body>",
    "<div class=x><div class=x><a href=1>in</a></div></div><a href=2>out</a>",
    "<base href=/x/><a href='page2' class='l A'>1</a><a href='JavaScript:void(0)'>2</a><img src=i.png>"
    "<template><a href=t>t</a></template><table>a<tr>b</tr></table>",
    "<!doctype html><svg><clipPath id=c></clipPath></svg><select><option selected>o</option></select>",
    "<div data-quorvale-fragment-root=\"1\"><p>a</p><div data-quorvale-fragment-root=\"x\"><span>b</span></div></div>",
    "",
};

// Broken selectors, queries whose results are not elements, and a locator with blanks around it
// are included on purpose, since errors and empty lists belong to the transcript too.
const char* const kQueries[] = {
    "css:p", "css:div", "css:*", "css:a[href]", "css:.x a", "css:#main > p:nth-of-type(2)", "css:template a",
    "css:div[", "xpath://p", "xpath://a", "xpath://*", "xpath:.", "xpath:(//a)", "xpath://p/text()",
    "xpath:count(//p)", "xpath://p[", "text:one", "  css:span  ",
};

// Readers of one element; `fresh` drops the shared parse, so each reader parses the text itself.
std::string read_all(DocumentElement e, bool fresh) {
    // The element is passed by value, so clearing the handle does not touch the caller's copy.
    if (fresh) e.parsed = nullptr;
    std::string out;
    out += shown_result(e.text()) + shown_result(e.raw_text()) + shown_result(e.outer_html()) +
           shown_result(e.inner_html()) + shown_result(e.css_path());
    for (const char* name : {"href", "src", "id", "class", "text", "innerText", "HREF"}) out += shown_result(e.attr(name));
    for (const char* q : {"css:*", "xpath:.//*", "xpath:.", "xpath://a", "css:a"}) {
        auto found = e.find_all(q);
        out += shown_result(found);
        // The size alone could hide a wrong match, so the node numbers go into the text as well.
        if (found)
            for (const auto& f : *found) out.append("#").append(std::to_string(f.node_id));
        // a first match below the element, walked for or taken from the indexes
        auto first = e.find(q);
        out += first ? "^" + std::to_string(first->node_id) : "^<" + first.error().message() + ">";
    }
    return out;
}

// Everything the table's queries and readers give on one document: shared, one Document
// answering all queries; fresh, every query parsing the text anew.
std::string transcript(const Document& doc, bool fresh) {
    std::string out;
    for (const char* q : kQueries) {
        // The fresh form takes nothing but the text and the base address from the document, so a
        // parse the document already has cannot influence the answer.
        auto found = fresh ? snap::snapshot_find_all_arc(doc.html, doc.base_url, q) : doc.find_all(q);
        out += std::string(q) + " -> " + shown_result(found) + "\n";
        // For a failed query the error text is already written, and there is no first element to
        // compare.
        if (!found) continue;
        for (const auto& e : *found) out += "  #" + std::to_string(e.node_id) + " " + read_all(e, fresh) + "\n";
        auto first = fresh ? snap::snapshot_find_arc(doc.html, doc.base_url, q) : doc.find(q);
        out += "  first " + (first ? std::to_string(first->node_id) : first.error().message()) + "\n";
        // find is the first of find_all, or its not-found error
        if (first) {
            EXPECT_TRUE(!found->empty() && first->node_id == found->front().node_id) << q;
        } else if (found->empty()) {
            // The message quotes the locator without the blanks around it, so "  css:span  " is
            // reported as css:span.
            EXPECT_EQ(first.error().message(), "element not found: " + std::string(platform::text::trim(q))) << q;
        }
    }
    return out;
}

}  // namespace

TEST(Document, SharedTreeAnswersAsAFreshParse) {
    for (const char* text : kDocuments) {
        const auto doc = Document::from(text, "https://h.test/dir/index");
        // This is the reference. It is made once per document, and both shared runs are compared
        // with it.
        const std::string fresh = transcript(doc, true);
        EXPECT_EQ(transcript(doc, false), fresh) << text;
        // and again, now that the tree, its indexes and its XPath view exist
        EXPECT_EQ(transcript(doc, false), fresh) << text;
    }
    // Fragments share their wrapper's parse the same way.
    auto root = snap::snapshot_fragment_root_with_base_url("<div><a href=x>1</a><span><a>2</a></span></div><a>3</a>",
                                                           "https://h.test/base/");
    ASSERT_TRUE(root);
    ASSERT_NE(root->parsed, nullptr);
    EXPECT_EQ(read_all(*root, false), read_all(*root, true));
}

// A snapshot checks its markup against the nesting budget before it is parsed; the parse takes
// that answer for that text only.
TEST(Document, ParseTakesTheBudgetCheckMadeForItsText) {
    const std::string nests_too_deeply = "unsupported operation: the document's markup nests too deeply to be parsed";
    auto doc = Document::from("<p>x</p>");
    // The markup is tiny and would pass a real check, so the error proves that the stored answer
    // was used.
    doc.cell->know(doc.html, html::BudgetCheck::over);
    EXPECT_EQ(error_of(doc.find("css:p")), nests_too_deeply);
    // another text in the same cell is checked for itself
    auto other = doc;
    // Has the same characters in a new string. The stored answer must not be applied to it, so the
    // look-up succeeds.
    other.html = share_text(std::string("<p>x</p>"));
    EXPECT_TRUE(other.find("css:p"));
    auto fine = Document::from("<p>x</p>");
    fine.cell->know(fine.html, html::BudgetCheck::within);
    EXPECT_TRUE(fine.find("css:p"));
    // The fragment function has no cell to ask; it takes the answer as an argument.
    EXPECT_EQ(error_of(snap::snapshot_fragment_root_with_base_url("<p>x</p>", std::nullopt, html::BudgetCheck::over)),
              nests_too_deeply);
}

// Ctrl-C in Python interrupts the thread: a long parse is left midway (the parser's own
// call included), and what was given up is no answer for a later look-up.
TEST(Document, ALongParseGivesUpWhenTheThreadIsInterrupted) {
    // An HTML parser drops a newline directly after the pre tag. Keeping it takes one more
    // character in the markup, which is the size + 1 expected further down.
    std::string markup = "<!doctype html><body><pre>\nlead</pre>";
    // Each of the 60000 pieces holds one link, which gives the totals expected below.
    for (int i = 0; i < 60000; ++i) markup += "<div class=\"item\"><a href=\"/x\">link</a><p>a <b>b</b></p></div>\n";
    const std::string interrupted = "unsupported operation: the parse of the document was interrupted";
    auto doc = Document::from(markup, "https://h.test/");
    {
        int checks = 0;
        // says stop at its first run, due some 50 ms into the parse
        platform::runtime::InterruptScope scope([](void* n) { return ++*static_cast<int*>(n) > 0; }, &checks);
        EXPECT_TRUE(html::keep_line_breaks(markup).interrupted);
        EXPECT_EQ(checks, 1);
        // The parse returns a tree in either case, so callers have to ask the tree whether it was
        // interrupted before using it.
        EXPECT_TRUE(html::Tree::parse(markup).interrupted());
        EXPECT_EQ(error_of(doc.find_all("css:a")), interrupted);
        EXPECT_EQ(error_of(snap::snapshot_fragment_root_with_base_url(markup, std::nullopt)), interrupted);
    }
    {
        // a check that lets it go on changes nothing
        platform::runtime::InterruptScope scope([](void*) { return false; }, nullptr);
        auto kept = html::keep_line_breaks(markup);
        EXPECT_FALSE(kept.interrupted);
        EXPECT_EQ(kept.markup.size(), markup.size() + 1);
    }
    // The same document is asked again after its first parse was given up. Had the partial tree
    // been kept, links would be missing or the error would come back.
    auto all = doc.find_all("css:a");
    ASSERT_TRUE(all) << error_of(all);
    EXPECT_EQ(all->size(), 60000u);
    // the XPath view, made at the first XPath query, gives up the same way
    {
        platform::runtime::InterruptScope scope([](void*) { return true; }, nullptr);
        // The wait is ended by the check, so the thread is already marked as stopped when the
        // query begins. The tree exists from the CSS query above; what is given up here is
        // building the XPath view.
        ASSERT_FALSE(platform::runtime::pause_for(std::chrono::seconds(10)));
        EXPECT_EQ(error_of(doc.find_all("xpath://a")), interrupted);
    }
    // Outside the scope the view is built from the start and sees all the links.
    auto links = doc.find_all("xpath://a");
    ASSERT_TRUE(links) << error_of(links);
    EXPECT_EQ(links->size(), 60000u);
}

TEST(Document, ElementsOutliveTheirDocument) {
    // A weak pointer watches the parse without keeping it alive.
    std::weak_ptr<const ParsedDocument> tree;
    DocumentElement kept;
    {
        auto doc = Document::from("<div id=d><a href='p'>link <b>x</b></a></div>", "https://h.test/");
        auto a = doc.find("css:a");
        ASSERT_TRUE(a) << error_of(a);
        tree = a->parsed;
        kept = *a;
        EXPECT_EQ(doc.tree(), a->parsed);  // one parse for the document and its elements
    }
    // The document and the first element are gone; the copy made inside the block is the one
    // remaining holder.
    ASSERT_FALSE(tree.expired());
    EXPECT_EQ(*kept.text(), std::optional<std::string>("link x"));
    // The base address must have survived along with the parse, or the link could not be resolved.
    EXPECT_EQ(*kept.attr("href"), std::optional<std::string>("https://h.test/p"));
    auto b = kept.find("xpath:.//b");
    ASSERT_TRUE(b) << error_of(b);
    EXPECT_EQ(*b->outer_html(), "<b>x</b>");
    kept = DocumentElement{};
    ASSERT_FALSE(tree.expired());  // b still holds it
    // Assigning an error destroys the element stored in the result. It was the last holder, so the
    // parse is released at this point.
    b = fail(QuorvaleError::Io("dropped"));
    EXPECT_TRUE(tree.expired());
}

TEST(Document, ThreadsReadingOneDocumentAgree) {
    std::string text = "<main>";
    for (int i = 0; i < 200; ++i)
        text += "<div class='item i" + std::to_string(i % 5) + "' id=d" + std::to_string(i) + "><a href='/" +
                std::to_string(i) + "'>link " + std::to_string(i) + "</a><p>p<b>" + std::to_string(i) + "</b></p></div>";
    text += "</main>";
    // Collects finds, texts, links, paths and nested queries in one string. One document of 200
    // blocks is enough to touch the tree, its indexes and the XPath view.
    auto answers = [](const Document& doc) {
        std::string out;
        for (const char* q : {"css:div.item a", "xpath://div[@id]/p", "css:.i3 b", "css:#d77"}) {
            // first matches before all: some threads walk while others build the indexes
            auto first = doc.find(q);
            out += first ? std::to_string(first->node_id) : first.error().message();
            auto found = doc.find_all(q);
            out += shown_result(found);
            if (!found) continue;
            for (const auto& e : *found) {
                auto b = e.find("css:b");
                out += shown_result(e.text()) + shown_result(e.attr("href")) + shown_result(e.css_path()) +
                       shown_result(e.find_all("xpath:./ancestor::div")) + shown_result(e.find_all("css:b")) +
                       (b ? std::to_string(b->node_id) : b.error().message());
            }
        }
        return out;
    };
    // Computed on a separate document by one thread, so that the shared one below is still
    // unparsed when the threads start.
    const std::string expected = answers(Document::from(text, "https://h.test/"));
    // All threads start on one fresh document, so the parse, the indexes and the XPath view are
    // made while they race for them.
    const auto doc = Document::from(text, "https://h.test/");
    // A starting gate: a thread adds itself and then spins until all eight have arrived, so that
    // they reach the first parse at nearly the same time.
    std::atomic<int> ready{0};
    // Sized before the threads start and never resized. Each thread writes its own slot, so no
    // lock is needed.
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The number t is captured by value because the loop changes it while the thread runs. The
        // other variables are captured by reference and live until after the joins.
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < 8) {
            }
            got[t] = answers(doc);
        });
    }
    // Joining first makes the strings written by the threads visible here before they are read.
    for (auto& th : threads) th.join();
    for (const auto& g : got) EXPECT_EQ(g, expected);
}

// The target lies below 12000 open divs. The CSS answer serves as the reference for three XPath
// forms that reach it in different ways.
TEST(Document, XPathReachesBelowTenThousandLevels) {
    std::string s;
    for (int i = 0; i < 12000; ++i) s += "<div>";
    s += "<i>x</i>";
    const auto doc = Document::from(s);
    auto css = doc.find_all("css:i");
    ASSERT_TRUE(css);
    ASSERT_EQ(css->size(), 1u);
    for (const char* q : {"xpath://i", "xpath:/descendant::i", "xpath://div/i"}) {
        auto x = doc.find_all(q);
        ASSERT_TRUE(x) << q << ": " << error_of(x);
        ASSERT_EQ(x->size(), 1u) << q;
        EXPECT_EQ(x->front().node_id, css->front().node_id) << q;
    }
    // Equal totals show that the XPath side sees all the elements the CSS side sees and drops no
    // levels.
    EXPECT_EQ(doc.find_all("xpath://*")->size(), doc.find_all("css:*")->size());
}
