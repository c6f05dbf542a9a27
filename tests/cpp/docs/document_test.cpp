#include <gtest/gtest.h>

#include <random>

#include "platform/html/xpath.hpp"
#include "session/document.hpp"
#include "session/snapshot.hpp"

using namespace quorvale;
using namespace quorvale::session;
namespace snap = quorvale::session::snapshot;
namespace html = quorvale::platform::html;

namespace {

std::string error_text(const QuorvaleError& e) { return e.message(); }

template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("<no error>") : error_text(r.error());
}

DocumentElement find(const Document& d, std::string_view locator) {
    auto r = d.find(locator);
    EXPECT_TRUE(r) << locator << ": " << error_of(r);
    return r ? *r : DocumentElement{};
}

std::string css_path(const DocumentElement& e) {
    auto r = e.css_path();
    EXPECT_TRUE(r) << error_of(r);
    return r ? *r : std::string("<error>");
}

}  // namespace

TEST(Document, NodeNumbersOutsideElementsAreGone) {
    const auto doc = Document::from("<p>text</p>");
    const auto p = find(doc, "css:p");
    const auto tree = html::Tree::parse(*doc.html);
    // Find a text node, and the number past the end.
    std::size_t text_id = 0;
    for (html::NodeId id = 1; id <= tree.size(); ++id)
        if (tree.node(id).kind == html::NodeKind::text) text_id = id;
    ASSERT_NE(text_id, 0u);
    for (std::size_t id : {std::size_t{0}, text_id, tree.size() + 1, std::size_t{1}}) {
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
    EXPECT_EQ(*a.text(), std::nullopt);
    EXPECT_EQ(*a.raw_text(), std::optional<std::string>(" \n\t "));
    EXPECT_EQ(*b.text(), std::nullopt);
    EXPECT_EQ(*b.raw_text(), std::nullopt);
    EXPECT_EQ(*c.text(), std::optional<std::string>("x y"));
    EXPECT_EQ(*c.raw_text(), std::optional<std::string>(" x y "));
    EXPECT_EQ(*c.outer_html(), "<div id=\"c\"> x <b>y</b> </div>");
    EXPECT_EQ(*c.inner_html(), " x <b>y</b> ");
}

TEST(Document, CssPaths) {
    const auto doc = Document::from(
        "<body><div id='main'><p>one</p><p>two</p></div>"
        "<div>text<span>s</span><!-- c --><span>t</span></div><section id=''><i></i></section>"
        "<em id='1 x'></em></body>");
    EXPECT_EQ(css_path(find(doc, "css:#main > p:nth-of-type(2)")), "html:nth-child(1)>body:nth-child(2)>div#main>p:nth-child(2)");
    // Only element siblings count.
    EXPECT_EQ(css_path(find(doc, "css:div:nth-of-type(2) > span")), "html:nth-child(1)>body:nth-child(2)>div:nth-child(2)>span:nth-child(1)");
    EXPECT_EQ(css_path(find(doc, "css:div:nth-of-type(2) > span:last-child")), "html:nth-child(1)>body:nth-child(2)>div:nth-child(2)>span:nth-child(2)");
    // An empty id ends the step in '#'; ids are never escaped.
    EXPECT_EQ(css_path(find(doc, "css:section")), "html:nth-child(1)>body:nth-child(2)>section#");
    EXPECT_EQ(css_path(find(doc, "css:section i")), "html:nth-child(1)>body:nth-child(2)>section#>i:nth-child(1)");
    EXPECT_EQ(css_path(find(doc, "css:em")), "html:nth-child(1)>body:nth-child(2)>em#1 x");
}

TEST(Document, CssNeverMatchesTheScopeButXPathDotDoes) {
    const auto doc = Document::from("<div class=x><div class=x><a href=1>in</a></div></div><a href=2>out</a>");
    const auto outer = find(doc, "css:div.x");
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
    auto count = doc.find_all("xpath:count(//p)");
    ASSERT_TRUE(count);
    EXPECT_TRUE(count->empty());
    EXPECT_EQ(error_of(doc.find("xpath://p[")).rfind("unsupported locator syntax: invalid xpath `//p[`: ", 0), 0u)
        << error_of(doc.find("xpath://p["));
}

TEST(ElementPath, BuildAndParse) {
    const auto tree = html::Tree::parse("<body><p>1</p><div><span></span>t<span></span></div><p>2</p></body>");
    auto p2 = html::Selector::parse("p:nth-of-type(2)")->select_first(tree);
    auto div = html::Selector::parse("div")->select_first(tree);
    auto span2 = html::Selector::parse("span:last-child")->select_first(tree);
    EXPECT_EQ(snap::xpath_for_element(tree, p2), "/html[1]/body[1]/p[2]");
    EXPECT_EQ(snap::xpath_for_element(tree, div), "/html[1]/body[1]/div[1]");
    EXPECT_EQ(snap::xpath_for_element(tree, span2), "/html[1]/body[1]/div[1]/span[2]");
    const html::XPathDocument xdoc(tree);
    EXPECT_EQ(*snap::xpath_path_for_xpath_element(xdoc, span2, false), "/html[1]/body[1]/div[1]/span[2]");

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
    const html::NodeId body = tree.parent_element(div);
    for (const auto& c : cases) {
        auto css = snap::find_css_element_by_path_from(tree, body, c.path);
        auto xp = snap::find_xpath_element_by_path(xdoc, body, c.path, false);
        if (c.error.empty()) {
            EXPECT_EQ(css.value_or(0), span2) << c.path << error_of(css);
            EXPECT_EQ(xp.value_or(0), span2) << c.path << error_of(xp);
        } else {
            EXPECT_EQ(error_of(css), c.error) << c.path;
            EXPECT_EQ(error_of(xp), c.error) << c.path;
        }
    }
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
    auto root = snap::snapshot_fragment_root_with_base_url("<p>one</p><p>two</p>", "https://h.test/d/x");
    ASSERT_TRUE(root) << error_of(root);
    EXPECT_EQ(*root->text(), std::optional<std::string>("one"));
    EXPECT_EQ(css_path(*root), "p:nth-child(1)");
    EXPECT_EQ(root->config, nullptr);
    ASSERT_NE(root->base_url, nullptr);
    EXPECT_EQ(*root->base_url, "https://h.test/d/x");

    auto query = [](std::string_view fragment, std::string_view q) {
        auto r = snap::snapshot_fragment_query_xpath_with_base_url(fragment, q, std::nullopt);
        EXPECT_TRUE(r) << q << ": " << error_of(r);
        return r ? *r : std::vector<SessionXPathResult>{};
    };
    auto ps = query("<p>one</p><p>two</p>", "//p");
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(css_path(std::get<SessionXPathResult::Element>(ps[0].value).element), "p:nth-child(1)");
    EXPECT_EQ(css_path(std::get<SessionXPathResult::Element>(ps[1].value).element), "p:nth-child(2)");
    EXPECT_TRUE(query("<p>one</p>", "/html").empty());
    EXPECT_TRUE(query("<p>one</p>", "//body").empty());
    EXPECT_TRUE(query("<p>one</p>", " //body ").empty());
    auto dot = query("<p>one</p>", ".");
    ASSERT_EQ(dot.size(), 1u);
    EXPECT_EQ(css_path(std::get<SessionXPathResult::Element>(dot[0].value).element), "");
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
    auto r = snap::snapshot_fragment_query_xpath_with_base_url(fragment, "//p | //span", std::nullopt);
    EXPECT_EQ(error_of(r), "element not found: xpath segment `span[1]` not found");
    auto root = snap::snapshot_fragment_root_with_base_url(fragment, std::nullopt);
    ASSERT_TRUE(root);
    EXPECT_EQ(error_of(root->find("xpath:(//p | //span)")), "element not found: xpath segment `span[1]` not found");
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
    ASSERT_EQ(links->size(), 2u);
    EXPECT_EQ(css_path((*links)[1]), "div:nth-child(1)>span:nth-child(2)>a:nth-child(1)");
    EXPECT_EQ(*(*links)[0].attr("href"), std::optional<std::string>("https://h.test/base/x"));
    auto span = root->find("css:span");
    ASSERT_TRUE(span);
    auto inner = span->find_all("xpath:.//a");
    ASSERT_TRUE(inner) << error_of(inner);
    ASSERT_EQ(inner->size(), 1u);
    EXPECT_EQ(*(*inner)[0].text(), std::optional<std::string>("2"));
}

TEST(Document, RandomInputNeverCrashes) {
    std::mt19937 rng(3);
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
    EXPECT_EQ(x->front().node_id, p->node_id);
    EXPECT_FALSE(p->css_path()->empty());
}
