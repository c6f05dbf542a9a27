// Page-wide look-ups and element reads of the DevTools client against headless Chromium.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cdp/support.hpp"
#include "platform/cdp/dom.hpp"

namespace json = boost::json;
namespace cdp = quorvale::platform::cdp;

namespace {

constexpr const char* kPage = R"HTML(
<div id="a" class="item">first</div>
<div id="b" class="item" data-m="v2">second <span hidden>hidden</span></div>
<p id="fuzzy" title="//span[@id='in-frame'] [data-m=&quot;v&quot;]">//span[@id='in-frame'] [data-m="v"]</p>
<a id="link" href="/rel">link</a>
<div id="host"></div>
<iframe id="frame" srcdoc="<span id='in-frame'>inside</span>"></iframe>
)HTML";

class Dom : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        browser_ = new qtest::Chromium;
        if (!browser_->start()) return;
        page_ = new cdp::PageHandle(browser_->first_page());
    }
    static void TearDownTestSuite() {
        delete page_;
        delete browser_;
        page_ = nullptr;
        browser_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(page_, nullptr);
        ASSERT_TRUE(run(page_->navigate("about:blank")));
        std::string script = "document.open(); document.write(" + json::serialize(json::value(kPage)) +
                             "); document.close(); "
                             "const root = document.getElementById('host').attachShadow({mode: 'closed'}); "
                             "root.innerHTML = '<b data-m=\"v\">shadow</b><b data-m=\"vv\">other</b>'; "
                             "new Promise(r => { const f = document.getElementById('frame'); "
                             "if (f.contentDocument && f.contentDocument.getElementById('in-frame')) r(true); "
                             "else f.onload = () => r(true); })";
        auto r = run(page_->evaluate(script));
        ASSERT_TRUE(r) << r.error().display();
    }

    template <class T>
    static T run(quorvale::platform::runtime::Task<T> task) {
        return browser_->runtime->block_on(std::move(task)).value();
    }
    static std::string text_of(const cdp::ElementHandle& h) {
        auto t = run(cdp::read_inner_text(h));
        EXPECT_TRUE(t) << t.error().display();
        return t && *t ? **t : std::string("<none>");
    }

    static qtest::Chromium* browser_;
    static cdp::PageHandle* page_;
};

qtest::Chromium* Dom::browser_ = nullptr;
cdp::PageHandle* Dom::page_ = nullptr;

TEST_F(Dom, CssFindOneAndAll) {
    auto first = run(cdp::find_css(*page_, ".item"));
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(text_of(*first), "first");

    auto all = run(cdp::find_all_css(*page_, "div.item"));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(text_of((*all)[0]), "first");
    EXPECT_EQ(text_of((*all)[1]), "second");
    EXPECT_NE((*all)[0].object_id, (*all)[1].object_id);

    auto none = run(cdp::find_css(*page_, ".missing"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "no element matches selector .missing");
    EXPECT_TRUE(run(cdp::find_all_css(*page_, ".missing"))->empty());
    auto bad = run(cdp::find_css(*page_, "(("));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().display().find("not a valid selector"), std::string::npos) << bad.error().display();
}

TEST_F(Dom, XPathReachesFramesAndKeepsOnlyRealMatches) {
    auto main = run(cdp::find_xpath(*page_, "//div[@id='b']"));
    ASSERT_TRUE(main) << main.error().display();
    EXPECT_EQ(text_of(*main), "second");  // inner text skips the hidden span

    // Only inside the iframe; the paragraph whose text and title contain the query is no match.
    auto framed = run(cdp::find_xpath(*page_, "//span[@id='in-frame']"));
    ASSERT_TRUE(framed) << framed.error().display();
    EXPECT_EQ(text_of(*framed), "inside");

    // An attribute selector reaches the closed shadow root, and equality is exact.
    auto marked = run(cdp::find_marked(*page_, "[data-m=\"v\"]"));
    ASSERT_TRUE(marked) << marked.error().display();
    EXPECT_EQ(text_of(*marked), "shadow");
    // As an XPath the selector is refused, and an XPath that reads as a selector too finds what
    // the XPath finds: nothing, since the document node has no child named b.
    auto as_xpath = run(cdp::find_xpath(*page_, "[data-m=\"v\"]"));
    ASSERT_FALSE(as_xpath);
    EXPECT_EQ(as_xpath.error().kind, cdp::Error::Kind::InvalidQuery);
    auto both = run(cdp::find_xpath(*page_, "b"));
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().display(), "no element matches xpath b");

    auto none = run(cdp::find_xpath(*page_, "//section"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "no element matches xpath //section");
    // Neither an expression nor a selector: the page's refusal, in its first line.
    auto refused = run(cdp::find_xpath(*page_, "//div["));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, cdp::Error::Kind::InvalidQuery);
    EXPECT_EQ(refused.error().display(),
              "SyntaxError: Failed to execute 'evaluate' on 'Document': The string '//div[' is not a valid XPath "
              "expression.");

    auto all = run(cdp::find_all_xpath(*page_, "//div[contains(@class, 'item')] | //text()"));
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->size(), 2u);  // elements only, document order
    EXPECT_EQ(text_of((*all)[0]), "first");
    auto bad = run(cdp::find_all_xpath(*page_, "//["));
    EXPECT_FALSE(bad);
}

TEST_F(Dom, ReadsAndCalls) {
    auto link = run(cdp::find_css(*page_, "#link"));
    ASSERT_TRUE(link);
    EXPECT_EQ(*run(cdp::read_attribute(*link, "href")), "/rel");
    EXPECT_EQ(*run(cdp::read_attribute(*link, "title")), std::nullopt);
    auto href = run(cdp::read_property(*link, "href"));
    ASSERT_TRUE(href && *href);
    EXPECT_TRUE((*href)->is_string());
    EXPECT_EQ(*run(cdp::read_property(*link, "style")), std::nullopt);  // objects carry no value
    EXPECT_EQ(*run(cdp::read_outer_html(*link)), "<a id=\"link\" href=\"/rel\">link</a>");
    EXPECT_EQ(*run(cdp::read_inner_html(*link)), "link");

    auto thrown = run(cdp::call_function_on(*link, "function() { throw 'boom'; }"));
    ASSERT_TRUE(thrown);
    ASSERT_TRUE(thrown->value);
    EXPECT_EQ(*thrown->value, json::value("boom"));
    EXPECT_TRUE(thrown->exception_details);
    auto object = run(cdp::call_function_on(*link, "function() { return {a: 1}; }"));
    ASSERT_TRUE(object);
    EXPECT_FALSE(object->value);

    cdp::ElementHandle stale = *link;
    stale.object_id = "no-such-object";
    EXPECT_FALSE(run(cdp::read_inner_text(stale)));
}

// The look-up gives a remote object alone; the ids come on demand, once per object, and agree
// with the browser's own answer for that node.
TEST_F(Dom, NodeIdsAreAskedForOnlyWhenNeeded) {
    auto b = run(cdp::find_css(*page_, "#b"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->backend_node_id, 0);
    EXPECT_EQ(b->node_id, 0);
    auto backend = run(cdp::backend_node_id(*b));
    ASSERT_TRUE(backend) << backend.error().display();
    auto described = run(page_->call("DOM.describeNode", {{"objectId", b->object_id}}));
    ASSERT_TRUE(described);
    EXPECT_EQ(*backend, described->at("node").at("backendNodeId").to_number<std::int64_t>());
    cdp::ElementHandle copy = *b;  // shares what was learnt
    EXPECT_EQ(run(cdp::backend_node_id(copy)).value(), *backend);

    auto node = run(cdp::node_id(*b));
    ASSERT_TRUE(node) << node.error().display();
    EXPECT_NE(*node, 0);
    EXPECT_EQ(run(cdp::node_id(copy)).value(), *node);
    auto root = run(page_->session().ensure_document());
    ASSERT_TRUE(root);
    auto found = run(page_->call("DOM.querySelector", {{"nodeId", *root}, {"selector", "#b"}}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->at("nodeId").to_number<std::int64_t>(), *node);
}

// Remote objects go with the last copy of their handles: one object for a find, the look-up's
// whole group for the elements of a find-all.
TEST_F(Dom, RemoteObjectsAreReleasedWithTheLastHandle) {
    auto gone = [&](const std::string& object_id) {
        auto r = run(page_->call("Runtime.callFunctionOn",
                                 {{"objectId", object_id}, {"functionDeclaration", "function() { return 1; }"}}));
        return !r && r.error().display().find("Could not find object with given id") != std::string::npos;
    };
    std::string one;
    {
        auto a = run(cdp::find_css(*page_, "#a"));
        ASSERT_TRUE(a);
        one = a->object_id;
        cdp::ElementHandle copy = *a;
        a = cdp::Result<cdp::ElementHandle>(cdp::fail(cdp::Error::Kind::NotFound, "dropped"));
        EXPECT_FALSE(gone(copy.object_id));  // a copy still holds it
    }
    EXPECT_TRUE(qtest::eventually([&] { return gone(one); }));

    std::vector<std::string> ids;
    {
        auto all = run(cdp::find_all_css(*page_, "div"));
        ASSERT_TRUE(all);
        ASSERT_GE(all->size(), 2u);
        for (auto& e : *all) ids.push_back(e.object_id);
        cdp::ElementHandle kept = all->front();
        all->clear();
        EXPECT_FALSE(gone(ids.back()));  // the group lives while one of its elements does
    }
    EXPECT_TRUE(qtest::eventually([&] { return gone(ids.front()) && gone(ids.back()); }));
}

}  // namespace
