/*
 * Checks which elements a parsed CSS selector finds in an HTML tree, and what the parser reports
 * when it turns a selector down. The table tests go through select(), which parses the selector,
 * runs it below a scope and flattens the found nodes into a string of ids to compare with a
 * literal. Two further tests work out the expected nodes by a slow walk and hold the engine's
 * indexed answers to it. Each test parses its own tree, so only the constant markup and the
 * helpers are shared. The walks rely on node numbers starting at 1, the document, and rising in
 * document order.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/html/css.hpp"
#include "platform/html/tree.hpp"

using namespace quorvale::platform::html;

namespace {

// The expected ids in the tests depend on this exact markup: an added p, span or li changes many
// rows. The doctype matters too, because without it class and id would compare ignoring case and
// rows such as .primary and #MAIN would find main. Capitals in Primary, CHECKBOX, EN and clipPath
// are there for the case rules.
constexpr const char* fixture = R"(<!doctype html>
<html id="root"><head><title id="title">t</title></head>
<body id="body">
<div id="main" class="box Primary">
  <p id="p1" lang="en-US" class="intro">one</p>
  <p id="p2" class="x">two <span id="s1">s</span></p>
  <!-- c -->
  <section id="sec"><p id="p3" data-x="a b c">three</p><span id="s2"></span><p id="p4"></p></section>
  <ul id="list"><li id="l1" class="odd">1</li><li id="l2">2</li><li id="l3" class="odd">3</li><li id="l4">4</li><li id="l5" class="odd">5</li></ul>
</div>
<form id="f">
  <input id="cb" type="CHECKBOX" checked>
  <input id="rd" type="radio">
  <input id="tx" type="text" disabled>
  <select id="sel"><option id="o1">a</option><option id="o2" selected>b</option><optgroup id="og" disabled><option id="o3">c</option></optgroup></select>
  <fieldset id="fs" disabled><legend id="lg"><button id="b1">in legend</button></legend><button id="b2">out</button></fieldset>
</form>
<a id="a1" href="https://example.com/x.pdf" hreflang="EN">pdf</a>
<a id="a2" href="/rel" title="Hello World">rel</a>
<div id="e1"></div><div id="e2"><!-- only comment --></div><div id="e3"> </div>
<svg id="svg"><clipPath id="clip" viewBox="0 0 1 1"></clipPath></svg>
<template id="tpl"><p id="tp">hidden</p></template>
</body></html>)";

// Walks the node numbers rather than using a selector, so it does not lean on the engine under
// test and also reaches nodes inside template contents, such as tp, which a selector run from the
// document does not return. The first node in document order wins; no_node means the id is absent.
NodeId by_id(const Tree& t, std::string_view value) {
    for (NodeId id = 1; id <= t.size(); ++id)
        if (t.attribute(id, "id") == value) return id;
    return no_node;
}

// Keeps the order and any repeats of the list it is given, so a comparison also catches wrong
// order and duplicates.
std::string ids(const Tree& t, const std::vector<NodeId>& nodes) {
    std::string out;
    for (NodeId n : nodes) {
        if (!out.empty()) out += ' ';
        auto id = t.attribute(n, "id");
        if (id) {
            out += *id;
        } else {
            // An element without an id still leaves a trace, so an unexpected match cannot vanish
            // from the result: p1 followed by a bare b gives "p1 <b>".
            out.append("<").append(t[n].name).append(">");
        }
    }
    return out;
}

// A selector that does not parse yields its message as the result, so a table row fails with the
// reason shown instead of reading a selector that is not there. The invalid-selector test also
// compares against this text.
std::string select(const Tree& t, const char* selector, NodeId scope = Tree::document()) {
    auto s = Selector::parse(selector);
    if (!s) return "error: " + s.error().message;
    return ids(t, s->select_all(t, scope));
}

}  // namespace

TEST(CssSelector, TableAgainstFixture) {
    Tree t = Tree::parse(fixture);
    // Expected ids stand in document order, each once, whatever the order of the list: "li, #list"
    // starts with list, and "#main, #main" gives main once. For -n+2, n=0 gives 2 and n=1 gives 1,
    // hence l1 l2. With "2 of .odd" only l1, l3 and l5 are counted, so the second is l3. Under the
    // disabled fieldset b2 is disabled, but b1 stays enabled because it sits in the legend.
    struct Case {
        const char* selector;
        const char* expected;
    } cases[] = {
        {"p", "p1 p2 p3 p4"},
        {"P", "p1 p2 p3 p4"},
        {"*#main", "main"},
        {"#main > p", "p1 p2"},
        {"#main p", "p1 p2 p3 p4"},
        {"p + p", "p2"},
        {"p ~ span", "s2"},
        {"p~p", "p2 p4"},
        {"#sec > :first-child", "p3"},
        {"title:only-child, span:only-child", "title s1"},
        {"li:nth-child(odd)", "l1 l3 l5"},
        {"li:nth-child(2n)", "l2 l4"},
        {"li:nth-child( -n + 2 )", "l1 l2"},
        {"li:nth-child(0n+3)", "l3"},
        {"li:nth-child(n+2):nth-child(-n+4)", "l2 l3 l4"},
        {"li:nth-last-child(1)", "l5"},
        {"li:NTH-CHILD(EVEN)", "l2 l4"},
        {"li:nth-child(2 of .odd)", "l3"},
        {"li:nth-last-child(1 of .odd)", "l5"},
        {"li:nth-child(2 of :not(.odd))", "l4"},
        {"p:nth-of-type(2)", "p2 p4"},
        {"p:last-of-type", "p2 p4"},
        {"section > *:nth-last-of-type(2)", "p3"},
        {"span:only-of-type", "s1 s2"},
        {"ul > li.odd:not(:first-child)", "l3 l5"},
        {"div:empty", "e1 e2"},
        {"[data-x]", "p3"},
        {"[DATA-X~=b]", "p3"},
        {"[data-x~='a b']", ""},
        {"[data-x^='a ']", "p3"},
        {"[lang|=en]", "p1"},
        {"[lang|=EN]", "p1"},  // lang compares ignoring case on HTML elements
        {"[lang|=EN s]", ""},
        {"[href^=https]", "a1"},
        {"[href$='.PDF']", ""},
        {"[href$='.PDF' i]", "a1"},
        {"[title*=World]", "a2"},
        {"[title*=world]", ""},
        {"[title*=\"world\" I]", "a2"},
        {"[title=''], [title^=''], [title*='']", ""},
        {"[type=checkbox]", "cb"},
        {"[hreflang=en]", "a1"},
        {".Primary", "main"},
        {".primary", ""},
        {".box.Primary", "main"},
        {"#MAIN", ""},
        {"div:has(> p)", "main"},
        {"section:has(span)", "sec"},
        {":has(+ #list)", "sec"},
        {"p:has(~ p)", "p1 p3"},
        {"div:has(section p#p4)", "main"},
        {"body > :has(li + li)", "main"},
        {"div:not(:has(*))", "e1 e2 e3"},
        {":is(#p1, #s1)", "p1 s1"},
        {":where(span)", "s1 s2"},
        {":is(p, ::before)", "p1 p2 p3 p4"},  // :is() forgives an invalid item
        {":is()", ""},
        {":root", "root"},
        {":scope > body", "body"},
        {":checked", "cb o2"},
        {":disabled", "tx og o3 fs b2"},
        {":enabled", "cb rd sel o1 o2 b1"},
        {"#main, #main", "main"},
        {"li, #list", "list l1 l2 l3 l4 l5"},
        {"clippath, svg [VIEWBOX]", "clip"},
        {"template p, #tp", ""},
        {"#\\70 1, #p\\32", "p1 p2"},
        {"html body div#main.box > section#sec > p:first-child + span + p", "p4"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the selector is
    // printed to tell the rows apart.
    for (const auto& c : cases) EXPECT_EQ(select(t, c.selector), c.expected) << c.selector;
}

// The scope limits which nodes may be returned, not which nodes the rest of the selector may look
// at.
TEST(CssSelector, ScopedToAnElement) {
    Tree t = Tree::parse(fixture);
    NodeId sec = by_id(t, "sec");
    EXPECT_EQ(select(t, "p", sec), "p3 p4");
    EXPECT_EQ(select(t, ":scope > p", sec), "p3 p4");
    EXPECT_EQ(select(t, "#main p", sec), "p3 p4");  // ancestors outside the scope still count
    EXPECT_EQ(select(t, "section", sec), "");      // never the scope itself
    EXPECT_EQ(select(t, ":scope", sec), "");
    // Template contents do not count as lying below the template element, so tp is not found even
    // with its own template as the scope.
    EXPECT_EQ(select(t, "p", by_id(t, "tpl")), "");
    auto s = Selector::parse("p");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->select_first(t, sec), by_id(t, "p3"));
    EXPECT_EQ(s->select_first(t, by_id(t, "list")), no_node);
    EXPECT_TRUE(s->matches(t, by_id(t, "p1")));
    EXPECT_FALSE(s->matches(t, by_id(t, "main")));
    // Node 1 is the document, which is not an element and so matches no type selector.
    EXPECT_FALSE(s->matches(t, 1));
    auto scope = Selector::parse(":scope");
    ASSERT_TRUE(scope);
    // With a scope passed, :scope means that element; without one, as in the next check, it means
    // the root element.
    EXPECT_TRUE(scope->matches(t, sec, sec));
    EXPECT_TRUE(scope->matches(t, by_id(t, "root")));
    // Inside template contents the contents are the tree.
    NodeId tp = by_id(t, "tp");
    // tp is the top of its template's contents: it has no parent element for the child combinator
    // to reach, yet it is not :root either. Sibling positions still work there, so :only-child
    // holds.
    EXPECT_FALSE(Selector::parse(":root")->matches(t, tp));
    EXPECT_TRUE(Selector::parse("p:only-child")->matches(t, tp));
    EXPECT_FALSE(Selector::parse("template > p")->matches(t, tp));
}

// The look-ups start from the tree's indexes of names, ids and classes; they must give what
// testing every element below the scope gives, for every scope, template contents included.
TEST(CssSelector, IndexedLookUpsAgreeWithTestingEveryElement) {
    // Shapes that could upset an index: a class named twice in one attribute, which must still
    // give the element once, a template nested in a template, and an svg name with a capital that
    // is looked up in lower case.
    const std::string extra =
        "<div id=x class='odd  odd box'><template id=t2><p class=odd id=tp2><b class=odd id=tb></b></p>"
        "<template><i class=odd id=ti></i></template></template><svg><clipPath class=odd id=cp2/></svg></div>";
    std::string html = fixture;
    html.insert(html.find("</body>"), extra);
    // The second text has no doctype and so is in quirks mode, where #main and .odd must find
    // their elements through the indexes whatever the case of the letters.
    for (const std::string& text : {html, std::string("<div id=Main class='Box odd'><p class=odd></p></div>")}) {
        // first matches asked before any index exists walk the tree instead
        Tree fresh = Tree::parse(text);
        for (const char* selector : {".odd", "p", "#tp2 > b", "#nope, p"}) {
            auto sel = Selector::parse(selector);
            // The full list comes from a separate tree, since asking fresh for it could build the
            // indexes that this part needs to be absent. The same text gives the same node
            // numbers, so the two results can be compared.
            auto all = sel->select_all(Tree::parse(text));
            EXPECT_EQ(sel->select_first(fresh), all.empty() ? no_node : all.front()) << selector;
        }
        // Proves that the look-ups above took the walking path: had one of them built the index of
        // names, they would no longer test it.
        EXPECT_FALSE(fresh.has_index(Tree::Index::names));
        Tree t = Tree::parse(text);
        for (const char* selector : {"p", ".odd", "#main", "#p3, .odd", "li.odd, p", "clippath", "b.odd", "i",
                                     ".box .odd", "#tp2 > b", "p, div, li", ".nope", "#nope, p", "CLIPPATH.odd",
                                     ".Box", "#Main"}) {
            auto sel = Selector::parse(selector);
            ASSERT_TRUE(sel) << selector;
            // Every element serves as the scope in turn, and so does the document, including
            // elements inside template contents. With tp2 as the scope, "#tp2 > b" finds tb,
            // though from the document it finds nothing.
            for (NodeId scope = 1; scope <= t.size(); ++scope) {
                if (scope != Tree::document() && !t.is_element(scope)) continue;
                std::vector<NodeId> expected;
                bool scope_is_template = t.is_element(scope) && t[scope].name == "template";
                // subtree_end() gives the last node below the scope, itself included, so the bound
                // is inclusive. A template as the scope leaves the expected list empty.
                for (NodeId n = scope + 1; !scope_is_template && n <= t.subtree_end(scope); ++n) {
                    if (!t.is_element(n)) continue;
                    if (sel->matches(t, n, scope)) expected.push_back(n);
                    // The template itself has been tested by now; jumping to its last node lets
                    // the loop's increment land just past its contents.
                    if (t[n].name == "template") n = t.subtree_end(n);
                }
                EXPECT_EQ(sel->select_all(t, scope), expected) << selector << " below " << scope;
                EXPECT_EQ(sel->select_first(t, scope), expected.empty() ? no_node : expected.front())
                    << selector << " below " << scope;
            }
        }
    }
}

TEST(CssSelector, QuirksModeIgnoresCaseOfClassAndId) {
    // No doctype, which is what puts the tree in quirks mode; the assertion guards that premise.
    Tree t = Tree::parse("<div id=Main class=Box></div>");
    ASSERT_TRUE(t.quirks_mode());
    EXPECT_EQ(select(t, ".box"), "Main");
    EXPECT_EQ(select(t, "#main"), "Main");
}

// Offsets count bytes from 0 and point at where reading failed, which may be the end of the text,
// as in "div[" at 4. A bad An+B is reported at the start of the argument: in "p:nth-child(+ n)"
// that is 12. Unlike :is(), :not() does not forgive a bad item.
TEST(CssSelector, InvalidSelectorsExplainThemselves) {
    struct Case {
        const char* selector;
        const char* message;
    } cases[] = {
        {"div[", "expected attribute name at offset 4"},
        {"", "empty selector at offset 0"},
        {"   ", "empty selector at offset 3"},
        {"p,", "unexpected end of selector at offset 2"},
        {",p", "unexpected ',' at offset 0"},
        {"div >", "unexpected end of selector at offset 5"},
        {"> p", "unexpected '>' at offset 0"},
        {"a > > b", "unexpected '>' at offset 4"},
        {"p)", "unexpected ')' at offset 1"},
        {"::before", "pseudo-elements are not supported at offset 0"},
        {"a:hover", "unsupported pseudo-class ':hover' at offset 1"},
        {"p:nth-child", "':nth-child' needs an argument at offset 1"},
        {":has(:has(p))", "':has()' cannot be nested at offset 5"},
        {":has()", "':has()' needs a selector at offset 5"},
        {"p:not()", "':not()' needs a selector at offset 6"},
        {"p:not(:foo, p)", "unsupported pseudo-class ':foo' at offset 6"},
        {"#1a", "expected identifier after '#' at offset 1"},
        {".", "expected class name after '.' at offset 1"},
        {"p:nth-child(2n+)", "invalid An+B expression at offset 12"},
        {"p:nth-child(+ n)", "invalid An+B expression at offset 12"},
        {"p:nth-child(1.5)", "invalid An+B expression at offset 12"},
        {"p:nth-child(n of)", "expected a selector after 'of' at offset 16"},
        {"p:nth-of-type(1 of p)", "unexpected 'o' at offset 16"},
        {"p:nth-child(2", "expected ')' at offset 13"},
        {"[a=b x]", "unknown attribute flag 'x' at offset 5"},
        {"[a==b]", "expected an attribute value at offset 3"},
        {"[a!=b]", "expected an attribute operator or ']' at offset 2"},
        {"svg|p", "namespace prefixes are not supported at offset 3"},
        {"[a='b\nc']", "unterminated string at offset 5"},
        {"p\x01", "unexpected byte 0x01 at offset 1"},
        {":foo()", "unsupported pseudo-class ':foo()' at offset 0"},
    };
    for (const auto& c : cases) {
        auto s = Selector::parse(c.selector);
        ASSERT_FALSE(s) << c.selector;
        EXPECT_EQ(s.error().message, c.message) << c.selector;
    }
    // Closed by the end of the text, as CSS does.
    Tree t = Tree::parse(fixture);
    // An escaped byte that begins no whole UTF-8 sequence ends before the ',' after it: the list
    // keeps its second item, and each nested :is() is read once (it was twice per level).
    EXPECT_EQ(select(t, "\\\xC1,#p1"), "p1");
    // Each level adds 7 bytes, so the missing ')' is reported at 30 * 7 = 210. Reading each level
    // twice would mean 2^30 readings of the innermost one, and the test would hardly end.
    std::string nested;
    for (int i = 0; i < 30; ++i) nested += ":is(\\\xC1,";  // within the nesting limit
    EXPECT_EQ(select(t, nested.c_str()), "error: expected ')' at offset " + std::to_string(nested.size()));
    // The end of the text stands in for a missing ']' or quote, but not for a missing name: "div["
    // in the table above is an error.
    EXPECT_EQ(select(t, "[data-x"), "p3");
    EXPECT_EQ(select(t, "[title='Hello World"), "a2");
}

// Positions come from an index built once per tree; short and long sibling lists are counted
// apart, so both are checked against walking the siblings.
TEST(CssSelector, PositionalPseudoClassesAgreeWithCountingSiblings) {
    for (int n : {5, 40}) {
        std::string html = "<div id=d>text";
        for (int i = 0; i < n; ++i) {
            const char* tag = i % 3 == 0 ? "p" : i % 3 == 1 ? "span" : "b";
            html += "<" + std::string(tag) + "></" + tag + "><!-- c -->";
            // Rounds 0, 7, 14 and so on put further elements among the siblings. The expected
            // positions are read from the parsed tree, so they hold wherever the parser places
            // these.
            if (i % 7 == 0) html += "<svg><p></p><p></p></svg>";
        }
        html += "</div>";
        Tree t = Tree::parse(html);
        // Gives the 1-based position by counting element siblings before the node, or after it
        // when from_end is set. Text and comments are passed over. With of_type only siblings of
        // the same namespace and name count.
        auto walk = [&](NodeId id, bool from_end, bool of_type) {
            std::int64_t position = 1;
            for (NodeId s = from_end ? t.next_element_sibling(id) : t.previous_element_sibling(id); s != no_node;
                 s = from_end ? t.next_element_sibling(s) : t.previous_element_sibling(s))
                if (!of_type || (t[s].ns == t[id].ns && t[s].name == t[id].name)) ++position;
            return position;
        };
        struct Case {
            const char* selector;
            bool from_end, of_type;
            // The An+B of the selector, written out by hand so that the check does not depend on
            // the parser: odd is 2 and 1, while :first-child is 0 and 1.
            std::int64_t a, b;
        };
        for (const Case& c : {Case{":first-child", false, false, 0, 1}, Case{":last-child", true, false, 0, 1},
                              Case{":nth-child(3n+2)", false, false, 3, 2}, Case{":nth-last-child(-n+4)", true, false, -1, 4},
                              Case{":first-of-type", false, true, 0, 1}, Case{":last-of-type", true, true, 0, 1},
                              Case{":nth-of-type(2n)", false, true, 2, 0}, Case{":nth-last-of-type(odd)", true, true, 2, 1}}) {
            auto sel = Selector::parse(c.selector);
            ASSERT_TRUE(sel) << c.selector;
            std::vector<NodeId> expected;
            for (NodeId id = 1; id <= t.size(); ++id) {
                if (!t.is_element(id)) continue;
                const std::int64_t pos = walk(id, c.from_end, c.of_type), diff = pos - c.b;
                // A position matches when it equals a*n+b for some n of 0 or more. For -n+4,
                // position 3 gives diff -1 and n=1, a match; position 5 gives n=-1, none. The case
                // a == 0 must be split off first, as it would divide by zero.
                if (c.a == 0 ? pos == c.b : diff % c.a == 0 && diff / c.a >= 0) expected.push_back(id);
            }
            EXPECT_EQ(sel->select_all(t), expected) << c.selector << " with " << n << " children";
        }
        auto only = Selector::parse(":only-of-type");
        std::vector<NodeId> expected;
        // The only one of its type is in first place counted from either end. html, head and body
        // are walked too, because the selector is run over the whole document.
        for (NodeId id = 1; id <= t.size(); ++id)
            if (t.is_element(id) && walk(id, false, true) == 1 && walk(id, true, true) == 1) expected.push_back(id);
        EXPECT_EQ(only->select_all(t), expected) << n;
    }
}
