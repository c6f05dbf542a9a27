#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "platform/html/css.hpp"
#include "platform/html/long_tags.hpp"
#include "platform/html/tree.hpp"
#include "platform/html/xpath.hpp"
#include "platform/runtime/interrupt.hpp"

using namespace quorvale::platform::html;

TEST(HtmlRobustness, TenThousandNestedDivs) {
    constexpr int depth = 10'000;
    std::string html;
    for (int i = 0; i < depth; ++i) html += "<div>";
    html += "x";
    Tree t = Tree::parse(html);
    // document, html, head, body, the divs, the text
    ASSERT_EQ(t.size(), 4u + depth + 1);
    NodeId deepest = static_cast<NodeId>(4 + depth);
    EXPECT_EQ(t[deepest].name, "div");
    EXPECT_EQ(t.text_content(1), "x");

    std::string expected = "<html><head></head><body>";
    for (int i = 0; i < depth; ++i) expected += "<div>";
    expected += "x";
    for (int i = 0; i < depth; ++i) expected += "</div>";
    expected += "</body></html>";
    EXPECT_EQ(t.outer_html(1), expected);

    auto all = Selector::parse("div div");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->select_all(t).size(), static_cast<std::size_t>(depth - 1));
    auto none = Selector::parse("span div");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->select_all(t).empty());
    auto has = Selector::parse("div:has(> div)");
    ASSERT_TRUE(has);
    EXPECT_EQ(has->select_all(t).size(), static_cast<std::size_t>(depth - 1));
    auto leaf = Selector::parse("div:not(:has(div))");
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->select_first(t), deepest);

    XPathDocument x(t);
    auto count = x.evaluate("count(//div)");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->number, depth);
    auto last = x.evaluate("//div[not(div)]");
    ASSERT_TRUE(last);
    ASSERT_EQ(last->nodes.size(), 1u);
    EXPECT_EQ(last->nodes[0].node, deepest);
    auto text = x.evaluate("string(/)");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->string, "x");
}

// Below 10 000 levels every form of a query finds the same nodes as the selector engine.
TEST(HtmlRobustness, XPathSeesNodesBelowTenThousandLevels) {
    constexpr int depth = 15'000;
    std::string html;
    for (int i = 0; i < depth; ++i) html += "<div>";
    html += "<i>x</i><b></b>";
    Tree t = Tree::parse(html);
    const std::size_t elements = Selector::parse("*")->select_all(t).size();
    const NodeId i = Selector::parse("i")->select_first(t);
    ASSERT_NE(i, no_node);
    XPathDocument x(t);
    struct Case {
        const char* expression;
        std::size_t nodes;
    } cases[] = {
        {"//i", 1}, {"/descendant::i", 1}, {"//*", elements}, {"//div/i", 1}, {"//i | //b", 2},
        {"/html/body//i", 1}, {".//i", 1}, {"//I", 1},
    };
    for (const auto& c : cases) {
        auto r = x.evaluate(c.expression);
        ASSERT_TRUE(r) << c.expression << ": " << r.error().message;
        EXPECT_EQ(r->nodes.size(), c.nodes) << c.expression;
        if (c.nodes == 1) {
            EXPECT_EQ(r->nodes[0].node, i) << c.expression;
        }
    }
    auto count = x.evaluate("count(//*)");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->number, static_cast<double>(elements));
    // From a context deep inside, relative paths reach further down.
    const NodeId deep_div = t.parent_element(i);
    auto rel = x.evaluate("i", deep_div);
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->nodes.size(), 1u);
    // A broken expression reports itself as written, offsets included.
    auto bad = x.evaluate("//i/");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Invalid expression at offset 4");
}

// A query whose nested paths multiply fails with an error instead of running for hours; an
// ordinary one over the same document still works.
TEST(HtmlRobustness, XPathWorkIsBounded) {
    std::string html;
    for (int i = 0; i < 1000; ++i) html += "<div></div>";
    Tree t = Tree::parse(html);
    XPathDocument x(t);
    auto costly = x.evaluate("//*[count(//*[count(//*) > 0]) > 0]");
    ASSERT_FALSE(costly);
    EXPECT_FALSE(costly.error().compile);
    EXPECT_EQ(costly.error().message, "Operation limit exceeded");
    auto count = x.evaluate("count(//div[count(//div) = 1000])");
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(count->number, 1000);

    // Every string value is a walk below its node: over a deep tree, one per element adds up
    // to the square of the depth, which the walks are charged for.
    auto nested = [](int depth) {
        std::string deep;
        for (int i = 0; i < depth; ++i) deep += "<span>";
        return deep + "x";
    };
    Tree d = Tree::parse(nested(20'000));
    XPathDocument dx(d);
    const std::string text_lookup =
        R"(.//*[contains(normalize-space(.), "x") and not(*[contains(normalize-space(.), "x")])])";
    // Each node's value, the context node's, and the arguments': each row stops only once the
    // budget is spent, so they are few.
    const std::vector<std::string> costly_strings = {"sum(//span)", "//span[string-length() = 1]", text_lookup};
    for (const auto& expression : costly_strings) {
        auto r = dx.evaluate(expression);
        ASSERT_FALSE(r) << expression;
        EXPECT_EQ(r.error().message, "Operation limit exceeded") << expression;
    }
    auto one = dx.evaluate("string(//span[last()])");
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(one->string, "x");
    Tree shallow = Tree::parse(nested(200));
    auto found = XPathDocument(shallow).evaluate(text_lookup);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->nodes.size(), 1u);
    EXPECT_EQ(shallow[found->nodes[0].node].name, "span");
}

// A text look-up runs its string functions once per element: an interrupt check that says
// stop ends the evaluation there, and one that runs a query of its own (a signal handler
// reading the same document) neither blocks nor spoils the query it interrupted.
TEST(HtmlRobustness, XPathEvaluationStopsWhenTheThreadIsInterrupted) {
    namespace rt = quorvale::platform::runtime;
    std::string html;
    for (int i = 0; i < 2000; ++i) html += "<p>item " + std::to_string(i) + "</p>";
    Tree t = Tree::parse(html);
    XPathDocument x(t);
    const std::string lookup = R"(//p[contains(normalize-space(.), "item 1999")])";

    struct Check {
        const XPathDocument* doc;
        bool stop;
        int runs = 0;
        std::size_t nested_found = 0;
        static bool run(void* self) {
            auto* c = static_cast<Check*>(self);
            ++c->runs;
            if (c->stop) return true;
            auto nested = c->doc->evaluate("//p[1]");
            if (nested) c->nested_found = nested->nodes.size();
            return false;
        }
    };
    // A scope's first check is due one poll after it began.
    auto due = [] { std::this_thread::sleep_for(rt::kInterruptPoll + std::chrono::milliseconds(10)); };
    Check stopping{&x, true};
    {
        rt::InterruptScope scope(&Check::run, &stopping);
        due();
        auto r = x.evaluate(lookup);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().interrupted);
        EXPECT_FALSE(r.error().compile);
    }
    EXPECT_EQ(stopping.runs, 1);

    Check reading{&x, false};
    {
        rt::InterruptScope scope(&Check::run, &reading);
        due();
        auto r = x.evaluate(lookup);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ(r->nodes.size(), 1u);
    }
    EXPECT_GE(reading.runs, 1);
    EXPECT_EQ(reading.nested_found, 1u);

    // Afterwards, without a check, the same query is answered.
    auto again = x.evaluate(lookup);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->nodes.size(), 1u);
}

// The scan that refuses such markup takes a while over a large text itself: an interrupted
// thread's scan stops, and so does the parse after it.
TEST(HtmlRobustness, TheNestingScanStopsWhenTheThreadIsInterrupted) {
    namespace rt = quorvale::platform::runtime;
    std::string hostile;
    for (int i = 0; i < 60'000; ++i) hostile += "<span>";
    for (int i = 0; i < 60'000; ++i) hostile += "</p>";
    ASSERT_GE(hostile.size(), kInterruptibleParseFrom);
    ASSERT_TRUE(Tree::parse(hostile).refused());

    int runs = 0;
    rt::InterruptScope scope([](void* n) { return ++*static_cast<int*>(n) > 0; }, &runs);
    std::this_thread::sleep_for(rt::kInterruptPoll + std::chrono::milliseconds(10));
    Tree stopped = Tree::parse(hostile);
    EXPECT_TRUE(stopped.interrupted());
    EXPECT_FALSE(stopped.refused());
    EXPECT_EQ(runs, 1);
}

// Markup whose parse would take minutes or make billions of nodes is refused before the
// parser starts; shapes as large that it parses quickly are not.
TEST(HtmlRobustness, HostileNestingIsRefused) {
    auto repeat = [](std::string_view unit, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += unit;
        return s;
    };
    std::string reopened;  // each <p> re-opens every earlier <b>
    for (int i = 0; i < 3000; ++i) reopened += "<p><b id=" + std::to_string(i) + ">x</p>";
    // Tags that close or find nothing still have the parser walk down the stack.
    auto below_spans = [&](std::string_view unit) { return repeat("<span>", 60'000) + repeat(unit, 60'000); };
    struct Case {
        const char* name;
        std::string html;
        bool refused;
    } cases[] = {
        {"nested divs", repeat("<div>", 60'000), true},
        {"nested lists", repeat("<ul><li>", 30'000), true},
        {"nested definition lists", repeat("<dl><dt>", 30'000), true},
        {"nested bold", repeat("<b>", 60'000) + "x", true},
        {"misnested links", repeat("<a><b>", 40'000) + repeat("</a>", 40'000), true},
        {"re-opened formatting", reopened, true},
        {"blocks below deep inline", repeat("<span>", 3000) + repeat("<div></div>", 100'000), true},
        {"stray end tags below deep inline", below_spans("</x>"), true},
        {"stray table end tags", below_spans("</table>"), true},
        {"stray cell end tags", below_spans("</td>"), true},
        {"stray body end tags", below_spans("</body>"), true},
        {"stray head end tags", below_spans("</head>"), true},
        {"stray section end tags in a cell", "<table><td>" + repeat("<span>", 20'000) + repeat("</thead>", 60'000), true},
        {"stray section end tags in a template", "<template><tr><td>" + repeat("<span>", 20'000) + repeat("</thead>", 60'000), true},
        {"stray end tags in svg", "<svg>" + repeat("<g>", 60'000) + repeat("</x>", 60'000), true},
        {"body tags below deep inline", below_spans("<body>"), true},
        {"buttons below deep inline", below_spans("<button></button>"), true},
        {"nobr below deep inline", below_spans("<nobr></nobr>"), true},
        {"ruby text below deep inline", below_spans("<rt>"), true},
        {"isindex below deep inline", below_spans("<isindex>"), true},
        {"selects below deep inline", below_spans("<select></select>"), true},
        {"templates below deep inline", below_spans("<template></template>"), true},
        {"ten thousand divs", repeat("<div>", 10'000), false},
        {"nested spans", repeat("<span>", 60'000) + "x", false},
        {"nested spans closed", below_spans("</span>"), false},
        {"nested spans in bold", "<b>" + repeat("<span>x", 60'000), false},
        {"nested spans in a cell", "<table><td>" + repeat("<span>x", 60'000), false},
        {"stray bold end tags", below_spans("</b>"), false},
        {"nested svg groups closed", "<svg>" + repeat("<g>", 60'000) + repeat("</g>", 60'000), false},
        {"ruby annotations", "<ruby>" + repeat("<rt>x", 60'000), false},
        {"selects", repeat("<select><option>x</select>", 30'000), false},
        {"unclosed fonts in paragraphs", repeat("<p><font>x</p>", 60'000), false},
        {"unclosed inline in cells", "<table>" + repeat("<tr><td><font><span>x", 30'000) + "</table>", false},
        {"list items", "<ul>" + repeat("<li><a href=x>y</a>", 60'000) + "</ul>", false},
        {"self-closed svg", "<svg>" + repeat("<path d='M0 0'/>", 60'000) + "</svg>", false},
        {"options", "<select>" + repeat("<option>o", 60'000) + "</select>", false},
        {"definitions", "<dl>" + repeat("<dt>t<dd>d", 30'000) + "</dl>", false},
        {"headings in headings", repeat("<h1>", 60'000), false},
        {"forms in forms", repeat("<form>", 60'000), false},
        {"scripts holding tags", repeat("<script>'<div>'</script>", 30'000), false},
    };
    for (const auto& c : cases) {
        Tree t = Tree::parse(c.html);
        EXPECT_EQ(t.refused(), c.refused) << c.name;
        if (c.refused) EXPECT_EQ(t.size(), 1u) << c.name;
        else EXPECT_GT(t.size(), 3u) << c.name;
    }
    // A page's script may build such a tree; the markup it gives goes through as it came.
    const std::string deep = "<pre>\nx\r</pre>" + repeat("<div>", 100'000);
    EXPECT_EQ(keep_leading_line_feeds(deep), deep);
    EXPECT_EQ(keep_carriage_returns(deep), deep);
    const KeptLineBreaks kept = keep_line_breaks(deep);
    EXPECT_EQ(kept.markup, deep);
    EXPECT_EQ(kept.budget, BudgetCheck::over);
    EXPECT_TRUE(Tree::parse(kept.markup, kept.budget).refused());
}

// Random bytes, and random splices of meaningful pieces, through every parser.
TEST(HtmlRobustness, RandomInputNeverCrashes) {
    std::mt19937 rng(20261215);
    auto random_bytes = [&](std::size_t max) {
        std::string s(rng() % max, '\0');
        for (char& c : s) c = static_cast<char>(rng() % 256);
        return s;
    };
    auto splice = [&](const std::vector<std::string>& pieces, std::size_t count) {
        std::string s;
        for (std::size_t i = 0; i < count; ++i) s += pieces[rng() % pieces.size()];
        return s;
    };
    const std::vector<std::string> html_pieces = {
        "<div>", "</div>", "<p", ">", "<table>", "<tr>", "<td>", "</table>", "<template>", "</template>", "<svg>",
        "<math>", "<!--", "-->", "<script>", "</script>", "<![CDATA[", "]]>", "&amp;", "&#x0;", "\"", "'", "=", " a=b",
        "<select>", "<option>", "<b><i>", "</b>", "<frameset>", "<!doctype html>", "\xff", "\0", "x"};
    const std::vector<std::string> css_pieces = {
        "div", "*", "#a", ".b", "[", "]", "=", "~=", "|=", "^=", "$=", "*=", "'x'", "\"", " i", " s", " ", ">", "+", "~",
        ",", ":", "::", "(", ")", "nth-child", "nth-of-type", "2n+1", "of", "not", "is", "where", "has", "first-child",
        "empty", "root", "scope", "checked", "\\", "\\31 ", "-", "n", "\xc3\xa9", "\0"};
    const std::vector<std::string> xpath_pieces = {
        "/", "//", ".", "..", "@", "*", "[", "]", "(", ")", "div", "P", "text()", "node()", "count(", "'a'", "\"",
        "1", "+", "-", "div ", " and ", " or ", "|", "::", "child", "attribute", "$v", ",", "=", "!=", "<", "last()",
        "position()", "id(", "string(", "contains(", "\xff", "\0"};

    Tree fixture = Tree::parse(
        "<div id=a class='b c'><p>1</p><p>2<span>3</span></p><input checked disabled><template><p>t</p></template></div>");
    XPathDocument fixture_x(fixture);
    for (int i = 0; i < 1500; ++i) {
        std::string html = i % 2 ? random_bytes(400) : splice(html_pieces, rng() % 60);
        Tree t = Tree::parse(html);
        (void)t.outer_html(1);
        (void)t.text_content(1);
        XPathDocument x(t);
        (void)x.evaluate("count(//*)");

        std::string css = i % 2 ? random_bytes(40) : splice(css_pieces, rng() % 12);
        if (auto s = Selector::parse(css)) {
            (void)s->select_all(fixture);
            (void)s->select_all(t);
        } else {
            EXPECT_FALSE(s.error().message.empty()) << css;
        }

        std::string xp = i % 2 ? random_bytes(40) : splice(xpath_pieces, rng() % 12);
        auto r = fixture_x.evaluate(xp, 1 + rng() % static_cast<NodeId>(fixture.size()));
        if (!r) {
            EXPECT_FALSE(r.error().message.empty()) << xp;
        }
    }
}

TEST(HtmlRobustness, DeeplyNestedSelectorsAreRefused) {
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += ":not(";
    deep += "p";
    for (int i = 0; i < 100; ++i) deep += ")";
    auto s = Selector::parse(deep);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("nested too deeply"), std::string::npos);

    // Forgiving lists drop items they cannot read, but never a refused depth: that would
    // silently match less.
    for (std::string name : {":is(", ":where(", ":not(", ":is(:where("}) {
        const int levels = name.size() > 7 ? 20 : 40;
        std::string nested;
        for (int i = 0; i < levels; ++i) nested += name;
        nested += "p";
        for (int i = 0; i < levels * (name.size() > 7 ? 2 : 1); ++i) nested += ")";
        auto n = Selector::parse(nested);
        ASSERT_FALSE(n) << name;
        EXPECT_NE(n.error().message.find("nested too deeply"), std::string::npos) << name << n.error().message;
    }
    std::string long_is = ":is(p";
    for (int i = 0; i < 300; ++i) long_is += " p";
    auto l = Selector::parse(long_is + ")");
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().message.find("selector too long"), std::string::npos);
    // Within the limit the nesting works; a bad item alone is still forgiven.
    std::string ok;
    for (int i = 0; i < 30; ++i) ok += ":is(";
    ok += "p";
    for (int i = 0; i < 30; ++i) ok += ")";
    Tree t = Tree::parse("<p>x</p>");
    auto fine = Selector::parse(ok);
    ASSERT_TRUE(fine) << fine.error().message;
    EXPECT_EQ(fine->select_all(t).size(), 1u);
    auto forgiven = Selector::parse(":is(p, :bogus)");
    ASSERT_TRUE(forgiven);
    EXPECT_EQ(forgiven->select_all(t).size(), 1u);

    std::string chain = "p";
    for (int i = 0; i < 5000; ++i) chain += " > p";
    auto c = Selector::parse(chain);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message.find("selector too long"), std::string::npos);
}

// Documents built and queried on several threads at once, errors included: libxml2's error
// handlers are per thread, and nothing here is shared.
TEST(HtmlRobustness, ThreadsQueryTheirOwnDocuments) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&good, i] {
            for (int k = 0; k < 200; ++k) {
                Tree t = Tree::parse("<p id=a>" + std::to_string(i) + "</p><p>x</p>");
                XPathDocument x(t);
                auto bad = x.evaluate("//p[");
                auto count = x.evaluate("count(//p)");
                auto s = Selector::parse("p + p");
                if (!bad && bad.error().message == "Invalid expression at offset 4" && count && count->number == 2 && s &&
                    s->select_all(t).size() == 1)
                    ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 800);
}

namespace {

// Every node's kind, namespace, name, data and attributes, in document order.
std::string dump(const Tree& t) {
    std::string out;
    for (NodeId id = 1; id <= t.size(); ++id) {
        const Node& n = t[id];
        out += std::to_string(static_cast<int>(n.kind)) + "/" + std::to_string(static_cast<int>(n.ns)) + " " +
               std::string(n.name) + " [" + std::string(n.data) + "]" + (n.in_template_content ? " T" : "") + " <" +
               std::to_string(n.parent) + ">";
        for (const auto& a : n.attributes) out += " " + std::string(a.name) + "=" + std::string(a.value);
        out += "\n";
    }
    return out;
}

}  // namespace

// A tag with many attributes is read apart, a group at a time: the tree is the one the parser
// makes of the text as it is, whatever the tag's context.
TEST(HtmlRobustness, LongTagsGiveTheParsersOwnTree) {
    const std::string cases[] = {
        "<p a=1 b='2' c=\"3\" d e=&amp;x f=&notin g=&noti; A=dup b=again h=&notit; i=&amp=>t</p>",
        "<p a=1 b=2 c=3/>x<br a b c /><p a=\"1\"b=\"2\"c='3'><p = a b c><p a = 1 b= c =3 d>",
        "<svg viewbox=\"0 0 1 1\" xlink:href=x xml:lang=en xmlns:xlink=y a><clippath a b c pathlength=1 "
        "VIEWBOX=2></clippath></svg>",
        "<math definitionurl=u a b><mi a b c xlink:title=t></mi></math>",
        "<!-- <p a b c d> --><p x y z>",
        "<script>var s = \"<p a b c d>\";</script><p x y z><style><p a b c></style><xmp><i a b c></xmp>",
        "<textarea><p a b c d></textarea><title><b a b c></title><noscript><b a b c></noscript>",
        "<table><input type=hidden a b c></table><table><input a b c type=hidden></table>"
        "<table><input a b c TYPE=text type=hidden></table>",
        "<math><annotation-xml a b encoding=text/html><p x y z>x</p></annotation-xml></math>",
        "<svg><font a b c color=red>x</font></svg><svg><font a b c>y</font></svg>",
        "<body a b c><p><body d e f a=2 g>",
        "<html a b c><body><html x y z a=1>",
        "<body a b c><p><body d=1 a=2>",  // later tags add to the long ones
        "<html a b c><body><html x=1 a=2>",
        "x<html a b c>",
        "<isindex a b c prompt=p action=q>",
        "<template><p a b c></p></template><select><option a b c>1</select>",
        "<p a b c d",
        "<p a=\"\x01\" b=\xff c=\"\xc3\xa9\" d=\"\0\" e>",
        "<plaintext><p a b c>",
        "<p a='>' b=\">\" c d>after",
    };
    for (const auto& html : cases) {
        const std::string plain = dump(parse_tree(html, {static_cast<std::size_t>(-1), 256}));
        for (std::size_t group : {1, 2, 3}) EXPECT_EQ(dump(parse_tree(html, {2, group})), plain) << html << " / " << group;
        EXPECT_EQ(parse_tree(html, {2, 2}).outer_html(1), Tree::parse(html).outer_html(1)) << html;
    }
}

// 40 000 attributes on one element: all kept, and the queries over them answer (what they cost
// against as many elements is measured in bench/documents.cpp).
TEST(HtmlRobustness, OneElementWithManyAttributesKeepsThemAll) {
    constexpr int n = 40'000;
    std::string one = "<div id=x><p";
    for (int i = 0; i < n; ++i) one += " a" + std::to_string(i) + "=v";
    one += ">t</p></div>";
    Tree t = Tree::parse(one);
    const NodeId p = Selector::parse("p")->select_first(t);
    ASSERT_EQ(t[p].attributes.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(t[p].attributes.back().name, "a39999");
    XPathDocument x(t);
    auto all = x.evaluate("//*");
    EXPECT_TRUE(all);
    // Every attribute once, in the order of the tag, the one of the element before them first.
    for (const char* step : {"//@*", "//p/@* | //div/@id"}) {
        auto attrs = x.evaluate(step);
        ASSERT_TRUE(attrs) << step;
        ASSERT_EQ(attrs->nodes.size(), static_cast<std::size_t>(n) + 1) << step;
        EXPECT_EQ(attrs->nodes.front().name, "id") << step;
        bool in_order = true;
        for (int i = 0; i < n && in_order; ++i) in_order = attrs->nodes[i + 1].name == "a" + std::to_string(i);
        EXPECT_TRUE(in_order) << step;
    }
    auto css = Selector::parse("*");
    EXPECT_TRUE(css && !css->select_all(t).empty());
}
