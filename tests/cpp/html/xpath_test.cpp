/*
 * Runs XPath expressions against parsed trees and compares the outcomes as short strings. A Tree
 * is parsed first and an XPathDocument is built on it; evaluate then gives a value or an error,
 * and show() turns either into text. Element, text and comment results carry a node id, so show()
 * must get the tree that the document was built on.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/html/tree.hpp"
#include "platform/html/xpath.hpp"

using namespace quorvale::platform::html;

namespace {

// The links carry href 1 to 4, with 4 inside the template, so a result that stops at "a3" proves
// that template contents were left out.
constexpr const char* fixture =
    "<div id=d><a href=1>x</a><p id=p>t<a href=2>y</a><!--c--></p></div><a href=3>z</a>"
    "<svg id=s><g id=g viewBox='0 0 1 1'/></svg><template><a href=4>t</a></template>";

NodeId by_id(const Tree& t, std::string_view value) {
    for (NodeId id = 1; id <= t.size(); ++id)
        if (t.attribute(id, "id") == value) return id;
    return no_node;
}

// Node results written as "name", "@name=value", "text:…", "#comment:…", "#document".
std::string show(const Tree& t, const std::expected<XPathValue, XPathError>& r) {
    // The compile flag tells an expression that can't be parsed from one that fails when
    // evaluated; the prefix keeps the two apart in expected strings.
    if (!r) return std::string(r.error().compile ? "compile error: " : "error: ") + r.error().message;
    switch (r->kind) {
        case XPathValue::Kind::boolean: return r->boolean ? "true" : "false";
        case XPathValue::Kind::number: {
            char buf[64];
            // With %g a whole number prints without decimals, so a count of 3 reads "3".
            std::snprintf(buf, sizeof buf, "%g", r->number);
            return buf;
        }
        // The quotes keep the string '3' distinct from the number 3.
        case XPathValue::Kind::string: return "'" + r->string + "'";
        case XPathValue::Kind::node_set: break;
    }
    std::string out;
    // Nodes are written in the order returned, so expected strings check order as well as
    // membership. An empty set gives an empty string.
    for (const auto& n : r->nodes) {
        if (!out.empty()) out += ' ';
        switch (n.kind) {
            case XPathNode::Kind::document: out += "#document"; break;
            case XPathNode::Kind::element: {
                out += t[n.node].name;
                // The href value is appended straight to the name: a link with href=2 shows as
                // "a2", and an element without one by name alone.
                if (auto id = t.attribute(n.node, "href")) out += std::string(*id);
                break;
            }
            case XPathNode::Kind::text: out.append("text:").append(t[n.node].data); break;
            case XPathNode::Kind::comment: out.append("#comment:").append(t[n.node].data); break;
            case XPathNode::Kind::attribute: out.append("@").append(n.name).append("=").append(n.value); break;
            case XPathNode::Kind::processing_instruction: out += "?" + n.name; break;
        }
    }
    return out;
}

}  // namespace

TEST(HtmlXPath, ResultsFromTheWholeDocument) {
    Tree t = Tree::parse(fixture);
    XPathDocument x(t);
    // The union row expects div before the links although it is the second operand: node sets come
    // in document order. Name matching ignores case without touching literals, and "div" has to
    // work both as an operator, as in "4 div 2", and as an element name.
    struct Case {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"//a", "a1 a2 a3"},
        {"//A", "a1 a2 a3"},  // HTML names ignore case, as in the browser
        {"//DIV/A", "a1"},
        {"//a/@HREF", "@href=1 @href=2 @href=3"},
        {"//a/attribute::Href[. = '2']", "@href=2"},
        {"//p/text() | //p/comment()", "text:t #comment:c"},
        {"/", "#document"},
        {"(//a)[last()]", "a3"},
        {"//a | //div", "div a1 a2 a3"},
        {"count(//a)", "3"},
        {"count(//template/node())", "0"},  // template contents are not in the tree
        {"boolean(//p)", "true"},
        {"string(//p)", "'ty'"},
        {"name(//DIV)", "'div'"},
        {"id('p')/a", "a2"},
        {"//a[1 = 1 and 4 div 2 = 2 or 0]", "a1 a2 a3"},
        {"//svg", ""},  // SVG is in its own namespace
        {"//*[local-name()='svg']/*[local-name()='g']/@viewBox", "@viewBox=0 0 1 1"},
        {"'Mixed' = 'Mixed'", "true"},
        {"//p[contains(., 'T')]", ""},  // literals keep their case
    };
    for (const auto& c : cases) EXPECT_EQ(show(t, x.evaluate(c.expression)), c.expected) << c.expression;
}

TEST(HtmlXPath, ContextNode) {
    Tree t = Tree::parse(fixture);
    XPathDocument x(t);
    NodeId d = by_id(t, "d");
    EXPECT_EQ(show(t, x.evaluate(".//a", d)), "a1 a2");
    EXPECT_EQ(show(t, x.evaluate("//a", d)), "a1 a2 a3");  // absolute paths start at the root
    EXPECT_EQ(show(t, x.evaluate("(//a)", d)), "a1 a2 a3");
    EXPECT_EQ(show(t, x.evaluate(".", d)), "div");
    EXPECT_EQ(show(t, x.evaluate("count(.//a)", d)), "2");
    EXPECT_EQ(show(t, x.evaluate("..", d)), "body");
    // A text node can be the context too, not only an element.
    NodeId text = t[by_id(t, "p")].first_child;
    EXPECT_EQ(show(t, x.evaluate("string(.)", text)), "'t'");
    // Outside the XPath document: template contents and invalid ids.
    NodeId in_template = t.subtree_end(t.size() > 0 ? t.root_element() : 1);
    EXPECT_TRUE(t[in_template].in_template_content);
    auto r = x.evaluate(".", in_template);
    // Must be an ASSERT: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(r);
    // The expression "." is valid; it is the context node that is refused, so this is no compile
    // error.
    EXPECT_FALSE(r.error().compile);
    EXPECT_FALSE(x.evaluate(".", 0));
    EXPECT_FALSE(x.evaluate(".", static_cast<NodeId>(t.size() + 1)));
}

TEST(HtmlXPath, LiteralsHoldingControlCharactersAreTakenAsABrowserTakesThem) {
    // The parser keeps a control character in text; XML's grammar does not allow it in a literal.
    Tree t = Tree::parse("<p>a\x01b</p><p>c\x1f\"d</p><p>e\tf</p>");
    XPathDocument x(t);
    // The rows use both quote styles, two literals in one expression, and a tab, which XML does
    // allow. The concat row checks that such characters also come out in a result, not just match
    // in a comparison.
    struct Case {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"//p[contains(., \"a\x01b\")]/text()", "text:a\x01b"},
        {"//p[. = 'c\x1f\"d']/text()", "text:c\x1f\"d"},
        {"//p[. = 'a\x01b' or . = \"e\tf\"]/text()", "text:a\x01b text:e\tf"},
        {"concat('\x02', \"x\", '\x03')", "'\x02x\x03'"},
        {"//p[. = 'a\x02b']", ""},
        {"'\x01", "compile error: Unfinished literal at offset 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(t, x.evaluate(c.expression)), c.expected) << c.expression;
}

TEST(HtmlXPath, ErrorsAreCapturedNotPrinted) {
    Tree t = Tree::parse(fixture);
    XPathDocument x(t);
    // Offsets count from 0, so "//p[" fails at 4, just past its end. The later rows are well
    // formed and fail only when evaluated, hence the other prefix.
    struct Case {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"//p[", "compile error: Invalid expression at offset 4"},
        {")", "compile error: Invalid expression at offset 0"},
        {"1 +", "compile error: Invalid expression at offset 3"},
        {"\"abc", "compile error: Unfinished literal at offset 4"},
        {"", "compile error: Invalid expression at offset 0"},
        {"foo()", "error: Unregistered function foo"},
        {"$x", "error: Undefined variable"},
        {"count(1)", "error: Invalid type"},
        {"substring()", "error: Invalid number of arguments"},
        {"svg:g", "error: Undefined namespace prefix"},
    };
    // Route stderr to a file while evaluating: libxml2 must not write there.
    std::FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    // Sends out what is already buffered, so that it can't end up in the capture file and be
    // counted.
    std::fflush(stderr);
    // Keeps a copy of the real stderr, the only way back once descriptor 2 is replaced.
    int saved = dup(2);
    dup2(fileno(capture), 2);
    std::vector<std::string> got;
    // Results are only collected here; comparing waits until stderr is restored, so that the
    // test's own output stays out of the capture.
    for (const auto& c : cases) got.push_back(show(t, x.evaluate(c.expression)));
    // Buffered output from the evaluations must reach the file before descriptor 2 is switched
    // back.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // Seeking to the end first makes the position equal to the number of bytes written.
    long written = std::ftell(capture) >= 0 ? (std::fseek(capture, 0, SEEK_END), std::ftell(capture)) : 0;
    std::fclose(capture);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].expected) << cases[i].expression;
    EXPECT_EQ(written, 0) << "libxml2 wrote to stderr";
    // The document stays usable after errors.
    EXPECT_EQ(show(t, x.evaluate("count(//a)")), "3");
}

TEST(HtmlXPath, IdFunctionSeesIdAttributesOnly) {
    Tree t = Tree::parse("<p id=x>1</p><p id=x>2</p><a name=n>3</a><b id=''>4</b>");
    XPathDocument x(t);
    EXPECT_EQ(show(t, x.evaluate("string(id('x'))")), "'1'");  // duplicates: the first
    EXPECT_EQ(show(t, x.evaluate("count(id('n'))")), "0");     // <a name> is no id
    // The argument is split at white space into x, n and x. No element has the id n, and the
    // repeated x adds its element once, which leaves 1.
    EXPECT_EQ(show(t, x.evaluate("count(id('x n x'))")), "1");
}
