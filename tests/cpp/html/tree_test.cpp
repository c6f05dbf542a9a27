/*
 * Parses short HTML strings with Tree::parse and checks the outcome from two sides: the markup
 * that the tree writes back, and the fields and links of nodes looked up by number. The serializer
 * tests go the other way as well: they rewrite markup so that parsing it and taking inner_html of
 * the body gives the starting markup again. Tests build their own trees and share no state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/html/tree.hpp"

using namespace quorvale::platform::html;

namespace {

// Scans by ascending id, so nth counts matches in document order. The decrement runs only after
// kind and name have matched: with nth = 2 the first match lowers it to 1 and the second to 0,
// which returns. The name is compared exactly, so a mixed-case SVG name has to be given in its
// mixed case.
NodeId find_element(const Tree& t, std::string_view name, int nth = 1) {
    // Ids start at 1, so the bound is inclusive; stopping below size() would miss the last node.
    for (NodeId id = 1; id <= t.size(); ++id)
        if (t[id].kind == NodeKind::element && t[id].name == name && --nth == 0) return id;
    return no_node;
}

// Asks nodes of every kind, not only elements. That needs no filter, because a node without the
// attribute gives an empty result, which equals no value. When two nodes share an id value, the
// lower number wins.
NodeId by_id(const Tree& t, std::string_view value) {
    for (NodeId id = 1; id <= t.size(); ++id)
        if (t.attribute(id, "id") == value) return id;
    return no_node;
}

}  // namespace

// Expected trees are Chromium's own parse of the same input (DOMParser, scripting off),
// except where a case says otherwise.
TEST(HtmlTree, ParsesLikeTheBrowser) {
    // Several rows exercise error recovery. Text directly inside a table is moved in front of it,
    // so "a" and "b" join into "ab" before the table. Closing b while i is open ends both and
    // reopens i around "y". A div start tag closes the open p, and the later p end tag, finding
    // none open, makes an empty p.
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"", "<html><head></head><body></body></html>"},
        {"<!doctype html><table><tr><td>x</td></tr></table>",
         "<!DOCTYPE html><html><head></head><body><table><tbody><tr><td>x</td></tr></tbody></table></body></html>"},
        {"<my-Widget Foo=1>t</my-Widget>", "<html><head></head><body><my-widget foo=\"1\">t</my-widget></body></html>"},
        {"<b><i>x</b>y</i>", "<html><head></head><body><b><i>x</i></b><i>y</i></body></html>"},
        {"<table>a<tr>b</tr></table>", "<html><head></head><body>ab<table><tbody><tr></tr></tbody></table></body></html>"},
        {"<template><p>x</p></template>",
         "<html><head><template><p>x</p></template></head><body></body></html>"},
        {"<svg><clippath/><foreignObject><p>x</p></foreignObject></svg>",
         "<html><head></head><body><svg><clipPath></clipPath><foreignObject><p>x</p></foreignObject></svg></body></html>"},
        {"<p>a<p>b<div>c</p>", "<html><head></head><body><p>a</p><p>b</p><div>c<p></p></div></body></html>"},
        {"<ul><li>1<li>2</ul>", "<html><head></head><body><ul><li>1</li><li>2</li></ul></body></html>"},
        {"<!--c--><html lang=en><body>x", "<!--c--><html lang=\"en\"><head></head><body>x</body></html>"},
        {"<pre>\nline</pre>", "<html><head></head><body><pre>line</pre></body></html>"},
        {"<svg viewbox='0 0 1 1'><a xlink:href='#x'/></svg>",
         "<html><head></head><body><svg viewBox=\"0 0 1 1\"><a xlink:href=\"#x\"></a></svg></body></html>"},
        {"<X-\xff>", "<html><head></head><body><x-\xef\xbf\xbd></x-\xef\xbf\xbd></body></html>"},
    };
    for (const auto& c : cases) {
        Tree t = Tree::parse(c.input);
        // The input is streamed so that a failure names its row, and EXPECT rather than ASSERT
        // lets the remaining rows run.
        EXPECT_EQ(t.outer_html(Tree::document()), c.expected) << c.input;
    }
}

TEST(HtmlTree, NodesAreNumberedInDocumentOrderWithLinks) {
    // The markup has no html, head or body tag; the parser supplies them as 3, 4 and 5, which puts
    // p at 6. Numbering goes depth first: "y" inside b gets 9 before the comment, a sibling of b,
    // gets 10.
    Tree t = Tree::parse("<!doctype html><p id=a class=b>x<b>y</b><!--z--></p>");
    // document, doctype, html, head, body, p, "x", b, "y", comment
    ASSERT_EQ(t.size(), 10u);
    EXPECT_EQ(t[1].kind, NodeKind::document);
    EXPECT_EQ(t[2].kind, NodeKind::doctype);
    EXPECT_EQ(t[2].name, "html");
    EXPECT_EQ(t[3].name, "html");
    // The doctype precedes the html element under the document, so the root element is neither
    // node 1 nor node 2.
    EXPECT_EQ(t.root_element(), 3u);
    EXPECT_EQ(t[6].name, "p");
    ASSERT_EQ(t[6].attributes.size(), 2u);
    EXPECT_EQ(t[6].attributes[0].name, "id");
    EXPECT_EQ(t[6].attributes[1].name, "class");
    EXPECT_EQ(t[7].kind, NodeKind::text);
    EXPECT_EQ(t[7].data, "x");
    EXPECT_EQ(t[8].name, "b");
    EXPECT_EQ(t[10].kind, NodeKind::comment);
    EXPECT_EQ(t[10].data, "z");

    // The children of p are 7, 8 and 10. Number 9 belongs to b, so sibling links can't be derived
    // by adding one to an id.
    EXPECT_EQ(t[6].first_child, 7u);
    EXPECT_EQ(t[6].last_child, 10u);
    EXPECT_EQ(t[8].previous_sibling, 7u);
    EXPECT_EQ(t[8].next_sibling, 10u);
    EXPECT_EQ(t[9].parent, 8u);
    EXPECT_EQ(t.parent_element(3), no_node);  // the document is not an element
    EXPECT_EQ(t.parent_element(8), 6u);
    // The element variants pass over other kinds: text 7 is skipped here, and comment 10 below,
    // which leaves b without a next element.
    EXPECT_EQ(t.first_element_child(6), 8u);
    EXPECT_EQ(t.next_element_sibling(8), no_node);
    EXPECT_EQ(t.previous_element_sibling(5), 4u);
    // The end is inclusive: p and its descendants are exactly the ids 6 to 10. Depth-first
    // numbering is what makes a subtree one unbroken range.
    EXPECT_EQ(t.subtree_end(6), 10u);
    EXPECT_EQ(t.attribute(6, "class"), "b");
    // Lookup is by exact case, and the parser stores HTML attribute names in lower case.
    EXPECT_FALSE(t.attribute(6, "CLASS"));
    EXPECT_FALSE(t.attribute(7, "id"));
    // Valid ids are 1 to size(), so the two probes sit just outside either end.
    EXPECT_FALSE(t.contains(0));
    EXPECT_FALSE(t.contains(11));

    // Same text, same numbers.
    Tree again = Tree::parse("<!doctype html><p id=a class=b>x<b>y</b><!--z--></p>");
    EXPECT_EQ(again.outer_html(1), t.outer_html(1));
    // Equal markup alone would not prove equal numbering, as text split over two nodes serializes
    // like one; the node count is compared too.
    EXPECT_EQ(again.size(), t.size());
}

TEST(HtmlTree, NamespacesAndForeignNames) {
    Tree t = Tree::parse("<svg><foreignObject><p>x</p></foreignObject></svg><math><mi>x</mi></math>");
    // Ids are asserted before they index the tree, since a failed search returns no_node.
    NodeId svg = find_element(t, "svg");
    ASSERT_NE(svg, no_node);
    EXPECT_EQ(t[svg].ns, Namespace::svg);
    NodeId fo = find_element(t, "foreignObject");
    ASSERT_NE(fo, no_node);
    EXPECT_EQ(t[fo].ns, Namespace::svg);
    // The foreignObject element lets HTML back in, so its p is in the HTML namespace although an
    // svg element is its ancestor.
    EXPECT_EQ(t[find_element(t, "p")].ns, Namespace::html);
    EXPECT_EQ(t[find_element(t, "mi")].ns, Namespace::mathml);
}

TEST(HtmlTree, TemplateContentsAreFlagged) {
    Tree t = Tree::parse("<template id=t><p id=in>x</p></template><p id=out>y</p>");
    NodeId tpl = by_id(t, "t");
    NodeId in = by_id(t, "in");
    ASSERT_NE(in, no_node);
    // The flag marks what lies inside a template, not the template element itself, and it holds at
    // any depth: the text under the inner p has it too.
    EXPECT_FALSE(t[tpl].in_template_content);
    EXPECT_TRUE(t[in].in_template_content);
    EXPECT_TRUE(t[t[in].first_child].in_template_content);
    EXPECT_FALSE(t[by_id(t, "out")].in_template_content);
    // Text collection doesn't descend from a template into its contents, yet starting at a node
    // inside them works. Serialization does descend, as the outer_html check below shows.
    EXPECT_EQ(t.text_content(tpl), "");
    EXPECT_EQ(t.text_content(in), "x");
    EXPECT_EQ(t.text_content(Tree::document()), "y");
    EXPECT_EQ(t.outer_html(tpl), "<template id=\"t\"><p id=\"in\">x</p></template>");
}

TEST(HtmlTree, TextContent) {
    Tree t = Tree::parse("<div id=d> a <b>b</b><!--no--><script>if (a < b) x();</script><style>p{}</style></div>");
    NodeId d = by_id(t, "d");
    // Script and style text counts and the comment doesn't; white space is kept as written,
    // including the leading blank.
    EXPECT_EQ(t.text_content(d), " a bif (a < b) x();p{}");
    EXPECT_EQ(t.text_content(t[d].first_child), " a ");
    Tree empty = Tree::parse("<div id=e></div>");
    EXPECT_EQ(empty.text_content(by_id(empty, "e")), "");
}

// Controls reach the tree through private-use characters the parser leaves alone; those of
// the text itself, written or by reference, must stay what they are.
TEST(HtmlTree, PrivateUseCharactersBesideControlsStayThemselves) {
    const std::string pua = "\xF4\x8F\x80\x80";  // U+10F000
    // Decimal 1110016 is hexadecimal 10F000, so the rows give the same character as a reference in
    // either base and as raw bytes, before and after a control. In the last row the control is in
    // an attribute and the character in the text.
    const std::vector<std::string> inputs = {"<p>\x01&#x10F000;</p>", "<p>\x01&#1110016;</p>", "<p>\x01" + pua + "</p>",
                                             "<p>" + pua + "\x01</p>", "<p title='\x01'>&#x10f000;</p>"};
    for (const auto& input : inputs) {
        Tree t = Tree::parse(input);
        const NodeId p = find_element(t, "p");
        ASSERT_NE(p, no_node) << input;
        const std::string text = t.text_content(p);
        EXPECT_NE(text.find(pua), std::string::npos) << input;
        EXPECT_EQ(text.find('\x01'), std::string::npos) << input;
    }
}

TEST(HtmlSerializer, OuterAndInnerForms) {
    // Expected strings come from the decoded tree, not from the input's spelling: in the title, a
    // quote written as a reference and a bare one both come out as a reference, while quotes in
    // text stay bare.
    struct Case {
        const char* input;
        const char* id;
        const char* outer;
        const char* inner;
    } cases[] = {
        // escaping: text & < > nbsp; attributes & " < > nbsp
        {"<p id=x title='a&amp;&quot;<>&nbsp;\"'>1 &amp; 2 &lt; 3 &gt; &nbsp;\"'</p>", "x",
         "<p id=\"x\" title=\"a&amp;&quot;&lt;&gt;&nbsp;&quot;\">1 &amp; 2 &lt; 3 &gt; &nbsp;\"'</p>",
         "1 &amp; 2 &lt; 3 &gt; &nbsp;\"'"},
        // raw text elements keep their text
        {"<div id=x><script>a<b&&c</script><style>a>b</style><xmp>&lt;</xmp></div>", "x",
         "<div id=\"x\"><script>a<b&&c</script><style>a>b</style><xmp>&lt;</xmp></div>",
         "<script>a<b&&c</script><style>a>b</style><xmp>&lt;</xmp>"},
        // void elements have no end tag and no inner html
        {"<div id=x><br><img src=a><input><hr/><wbr></div>", "x",
         "<div id=\"x\"><br><img src=\"a\"><input><hr><wbr></div>", "<br><img src=\"a\"><input><hr><wbr>"},
        {"<img id=x src=a>", "x", "<img id=\"x\" src=\"a\">", ""},
        // foreign elements get end tags, never "/>"
        {"<svg id=x><path d='M0'/></svg>", "x", "<svg id=\"x\"><path d=\"M0\"></path></svg>", "<path d=\"M0\"></path>"},
        // comments and template contents
        {"<div id=x><!-- a&b --><template><i>t</i></template></div>", "x",
         "<div id=\"x\"><!-- a&b --><template><i>t</i></template></div>", "<!-- a&b --><template><i>t</i></template>"},
        // noscript is parsed with scripting off here, so its content is markup
        {"<body><noscript id=x><b>a&amp;b</b></noscript>", "x", "<noscript id=\"x\"><b>a&amp;b</b></noscript>",
         "<b>a&amp;b</b>"},
        {"<textarea id=x>a&lt;b</textarea>", "x", "<textarea id=\"x\">a&lt;b</textarea>", "a&lt;b"},
    };
    for (const auto& c : cases) {
        Tree t = Tree::parse(c.input);
        NodeId id = by_id(t, c.id);
        // A failed ASSERT leaves the whole test, so later rows don't run once an id is not found.
        ASSERT_NE(id, no_node) << c.input;
        EXPECT_EQ(t.outer_html(id), c.outer) << c.input;
        EXPECT_EQ(t.inner_html(id), c.inner) << c.input;
    }
    Tree t = Tree::parse("<!DOCTYPE html><p>x</p>");
    EXPECT_EQ(t.outer_html(2), "<!DOCTYPE html>");
    // The document has no tag of its own, so both forms are the same. An id past the end, below,
    // gives an empty string.
    EXPECT_EQ(t.outer_html(1), t.inner_html(1));
    EXPECT_EQ(t.outer_html(99), "");
}

// Serialized markup gets one more line feed only where the parser drops one: right after the
// start tag of a pre, textarea or listing, not in attribute values, comments or scripts.
TEST(HtmlSerializer, LeadingLineFeedsSurviveAReparse) {
    struct Case {
        const char* markup;
        const char* kept;
    };
    // One feed is added if the first character after the start tag is a feed, however many follow:
    // two become three. The quoted ">" in the listing row doesn't end the tag, and "prefix" must
    // not pass for pre. A title inside svg holds markup, unlike the HTML title, so the pre in it
    // counts.
    for (const Case& c : {
             Case{"<pre>\nx</pre>", "<pre>\n\nx</pre>"},
             Case{"<PRE class=a>\n\nx</PRE><textarea>\ny</textarea>", "<PRE class=a>\n\n\nx</PRE><textarea>\n\ny</textarea>"},
             Case{"<listing title='a>b'>\nz</listing>", "<listing title='a>b'>\n\nz</listing>"},
             Case{"<pre>x\n</pre><pre></pre>", "<pre>x\n</pre><pre></pre>"},
             Case{"<p title=\"<pre>\nx\"></p>", "<p title=\"<pre>\nx\"></p>"},
             Case{"<!-- <pre>\n --><script>'<pre>\n'</script>", "<!-- <pre>\n --><script>'<pre>\n'</script>"},
             Case{"<prefix>\nx</prefix><textareas>\n</textareas>", "<prefix>\nx</prefix><textareas>\n</textareas>"},
             Case{"<svg><title><pre>\nx</pre></title></svg>", "<svg><title><pre>\n\nx</pre></title></svg>"},
             Case{"", ""},
         }) {
        EXPECT_EQ(keep_leading_line_feeds(c.markup), c.kept) << c.markup;
        // Without a carriage return in the input, the combined function must agree with the one
        // for line feeds.
        EXPECT_EQ(keep_line_breaks(c.markup).markup, c.kept) << c.markup;
    }
    // serialized, parsed back with the line feed kept, serialized again: the same markup
    const std::string markup = "<pre>\nx</pre><textarea>\n\ny</textarea>";
    Tree t = Tree::parse(keep_leading_line_feeds(markup));
    // Html's first element child is head, and the element after it is body.
    const NodeId body = t.next_element_sibling(t.first_element_child(t.root_element()));
    EXPECT_EQ(t.inner_html(body), markup);
}

// A carriage return of a text or an attribute value in serialized markup becomes a reference,
// which parses back to it; raw text and comments have none and keep theirs.
TEST(HtmlSerializer, CarriageReturnsSurviveAReparse) {
    struct Case {
        std::string markup;
        std::string kept;
    };
    // Builds one start tag with 1100 attributes, a0 to a1099, where only the value of a7 holds a
    // carriage return; another one ends the text.
    std::string many = "<p";
    for (int i = 0; i < 1100; ++i) many += " a" + std::to_string(i) + "=\"" + (i == 7 ? "x\ry" : "v") + "\"";
    many += ">t\r</p>";
    std::string many_kept = many;
    many_kept.replace(many_kept.find("x\ry"), 3, "x&#13;y");
    many_kept.replace(many_kept.find("t\r"), 2, "t&#13;");
    // Only the carriage return is replaced; a line feed after it stays. An HTML script is raw text
    // and keeps its own, but a script inside svg is parsed as ordinary text, where references
    // work, as they do in title and textarea.
    for (const Case& c : {
             Case{"<p title=\"a\r\nb\">x\ry\r</p>", "<p title=\"a&#13;\nb\">x&#13;y&#13;</p>"},
             Case{"<pre>\r\nx</pre><textarea>\r\n\r</textarea>", "<pre>&#13;\nx</pre><textarea>&#13;\n&#13;</textarea>"},
             Case{"<script>a\rb</script><style>\r</style><!--\r--><xmp>\r</xmp>",
                  "<script>a\rb</script><style>\r</style><!--\r--><xmp>\r</xmp>"},
             Case{"<svg><script>\r</script></svg><title>\r</title>", "<svg><script>&#13;</script></svg><title>&#13;</title>"},
             Case{"<!-- <p title='\r'> -->", "<!-- <p title='\r'> -->"},
             Case{many, many_kept},
             Case{"", ""},
         }) {
        EXPECT_EQ(keep_carriage_returns(c.markup), c.kept) << c.markup.substr(0, 80);
        // The pre row also shows how the two rewrites combine: once the reference stands first,
        // the line feed no longer follows the start tag directly, so no extra one is added.
        EXPECT_EQ(keep_line_breaks(c.markup).markup, c.kept) << c.markup.substr(0, 80);
    }
    const std::string markup = "<p title=\"a\r\nb\">x\ry</p><pre>\r\nz</pre>";
    // An HTML parser turns a raw carriage return, alone or before a line feed, into a line feed. A
    // reference escapes that step, which is why the rewrite must come before the parse.
    Tree t = Tree::parse(keep_carriage_returns(markup));
    const NodeId body = t.next_element_sibling(t.first_element_child(t.root_element()));
    EXPECT_EQ(t.inner_html(body), markup);
    // both at once, the budget checked once for them and for the parse; nothing to keep: no check
    const std::string both = "<pre>\nx\r</pre>";
    const KeptLineBreaks kept = keep_line_breaks(both);
    EXPECT_EQ(kept.markup, "<pre>\n\nx&#13;</pre>");
    EXPECT_EQ(kept.budget, BudgetCheck::within);
    Tree u = Tree::parse(kept.markup, kept.budget);
    // The parser drops the added line feed and decodes the reference, so the body holds what the
    // starting markup said.
    EXPECT_EQ(u.inner_html(u.next_element_sibling(u.first_element_child(u.root_element()))), both);
    EXPECT_EQ(keep_line_breaks("<p>x</p>").budget, BudgetCheck::unchecked);
}
