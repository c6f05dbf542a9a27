// Shadow roots: opening, markup, host, CSS and XPath queries inside open, closed and nested
// roots, offline snapshots, against a real headless Chromium and a page of custom elements.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "browser/browser.hpp"
#include "document/snapshot.hpp"
#include "element/element.hpp"
#include "http/fixture_server.hpp"
#include "page/frame.hpp"
#include "shadow_root/shadow_root.hpp"
#include "support/browser_suite.hpp"
#include "support/test_options.hpp"

namespace quorvale {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// ------------------------------------------------------------------ without a browser

TEST(ShadowRootPaths, XPathResultsAreAnchoredAtTheRootByChildPositions) {
    // The CSS path of "target" (div:nth-child(2)>span:nth-child(1)) also matches "inner" when it
    // is searched below the root rather than from its children; the positions do not.
    auto results = session::snapshot::snapshot_fragment_query_xpath_with_base_url(
        "<div><p></p><div><span>inner</span></div></div><div><span>target</span></div>", "(//span)[2]", std::nullopt);
    ASSERT_TRUE(results) << results.error().message();
    ASSERT_EQ(results->size(), 1u);
    // std::get throws when the variant holds anything but an element, such as text or a number, so
    // this line also checks the kind of the result.
    const auto& target = std::get<session::SessionXPathResult::Element>((*results)[0].value).element;
    EXPECT_EQ(target.css_path().value_or("?"), "div:nth-child(2)>span:nth-child(1)");
    // Each step pairs a zero-based position among the parent's child elements with the tag found
    // there. The wrapper holds two divs and target sits in the second, which gives {1, "div"}. It
    // is the first span there, which gives {0, "span"}. The same steps read 2 and 1 in the CSS
    // path, because nth-child counts from one.
    auto chain = shadow_root::fragment_child_path(target);
    ASSERT_TRUE(chain) << chain.error().message();
    const std::vector<std::pair<std::size_t, std::string>> expected{{1, "div"}, {0, "span"}};
    EXPECT_EQ(*chain, expected);

    // Text siblings take no position; the wrapper itself has an empty chain.
    auto mixed = session::snapshot::snapshot_fragment_query_xpath_with_base_url("a<b>1</b>text<i>2</i>", "//i | .",
                                                                                std::nullopt);
    ASSERT_TRUE(mixed) << mixed.error().message();
    ASSERT_EQ(mixed->size(), 2u);
    // The union "//i | ." comes back in document order, not in the order written, so the wrapper,
    // as the ancestor, is result 0 and the i element is result 1.
    auto wrapper = shadow_root::fragment_child_path(std::get<session::SessionXPathResult::Element>((*mixed)[0].value).element);
    ASSERT_TRUE(wrapper);
    EXPECT_TRUE(wrapper->empty());
    auto i = shadow_root::fragment_child_path(std::get<session::SessionXPathResult::Element>((*mixed)[1].value).element);
    ASSERT_TRUE(i);
    // The wrapper's children are the text "a", b, the text "text" and i. Counting elements alone
    // puts b at 0 and i at 1; counting every node would have given 3.
    const std::vector<std::pair<std::size_t, std::string>> second{{1, "i"}};
    EXPECT_EQ(*i, second);
}

TEST(ShadowRootErrors, SelectorFailuresBecomeLookupFailuresExceptTimeouts) {
    // A timeout passes through with its kind and detail untouched, so a caller can still tell a
    // slow page from a selector that matched nothing.
    auto timeout = shadow_root::shadow_root_selector_error(settings::timeout_error("ShadowRoot::query_selector()", 5));
    EXPECT_EQ(timeout.kind(), QuorvaleError::Kind::Timeout);
    EXPECT_EQ(timeout.detail(), "ShadowRoot::query_selector() timed out after 5 ms");
    // Any other failure keeps its whole message behind a new prefix. The error's detail is "page
    // operation X failed: boom" and its message puts "page operation failed: " before that, which
    // is why the phrase appears twice in the expected text.
    auto refused = shadow_root::shadow_root_selector_error(QuorvaleError::PageOperation("page operation X failed: boom"));
    EXPECT_EQ(refused.kind(), QuorvaleError::Kind::ElementNotFound);
    EXPECT_EQ(refused.detail(),
              "ShadowRoot operation selector lookup failed: page operation failed: page operation X failed: boom");
    // The marker name goes into a quoted attribute value, so the selector matches only elements
    // whose attribute equals the complete name, and marker 3-1 cannot also match 3-10.
    EXPECT_EQ(shadow_root::marker_selector("quorvale-shadow-3-1"), "[data-quorvale-marker=\"quorvale-shadow-3-1\"]");
}

// ------------------------------------------------------------------ in the browser

class ShadowRootTest : public test::BrowserSuite<ShadowRootTest> {
protected:
    // The base class's setup has to run first, since browser_ and server_ are used right after it.
    // One page is loaded for the whole suite, so whatever a test changes in it, such as an
    // attribute set or a host removed, stays changed for the tests that follow.
    static void SetUpTestSuite() {
        BrowserSuite::SetUpTestSuite();
        ASSERT_TRUE(browser_);
        auto p = browser_->new_page(std::nullopt);
        ASSERT_TRUE(p) << p.error().message();
        auto went = p->goto_(server_->url("/shadow/components.html"));
        ASSERT_TRUE(went) << went.error().message();
        // Assigned only once the navigation has succeeded; if an earlier assertion ends the setup,
        // page_ stays null.
        page_ = new Page(std::move(*p));
    }
    // The page was opened from browser_, so it is destroyed before the base class's teardown runs.
    static void TearDownTestSuite() {
        delete page_;
        page_ = nullptr;
        BrowserSuite::TearDownTestSuite();
    }
    // Runs after every test of the fixture, so each of them also proves that its look-ups left no
    // marker attribute in the page, whether they succeeded, failed or were cut short.
    void TearDown() override { EXPECT_EQ(eval("window.markersLeft()"), json::value(0)) << "markers left behind"; }

    // A failed evaluation is recorded as a test failure and yields JSON null, so the caller
    // carries on and compares against null. The streamed error text is evaluated only when the
    // expectation fails, so error() is not called on a success.
    static json::value eval(const std::string& expression) {
        auto v = page_->evaluate(expression);
        EXPECT_TRUE(v) << expression << ": " << v.error().message();
        return v ? *v : json::value(nullptr);
    }

    // The host handle is local and ends with this call, so tests that start here work with a root
    // whose host element is no longer held. host() therefore has to find the host from the root
    // itself.
    static ShadowRoot root_of(const std::string& host_selector) {
        auto host = page_->find("css:" + host_selector);
        EXPECT_TRUE(host) << host.error().message();
        auto root = host->shadow_root();
        EXPECT_TRUE(root && *root) << host_selector;
        return std::move(**root);
    }

    static std::vector<std::string> texts(const Result<std::vector<Element>>& found) {
        EXPECT_TRUE(found) << found.error().message();
        std::vector<std::string> out;
        if (found)
            for (const auto& e : *found) {
                auto t = e.text();
                out.push_back(t && *t ? **t : "<none>");
            }
        return out;
    }

    static std::string text_of(const Result<Element>& found) {
        EXPECT_TRUE(found) << found.error().message();
        if (!found) return "<error>";
        auto t = found->text();
        return t && *t ? **t : "<none>";
    }

    static inline Page* page_ = nullptr;
};

TEST_F(ShadowRootTest, OpeningGivesARootForEveryKindAndNoneWithout) {
    // Opening costs the host's description and the root's remote object, a host found by a
    // look-up included; no root, the description alone.
    const auto conn = page_->cdp_page().connection();
    for (const char* host : {"#open", "#closed", "#field"}) {
        auto e = page_->find(std::string("css:") + host);
        ASSERT_TRUE(e);
        // Read after the host was found, so the difference covers shadow_root() alone and not the
        // look-up before it.
        const auto before = conn.sent_count();
        auto root = e->shadow_root();
        ASSERT_TRUE(root) << root.error().message();
        EXPECT_TRUE(root->has_value()) << host;
        EXPECT_EQ(conn.sent_count() - before, 2u) << host;
    }
    auto plain = page_->find("css:#plain");
    ASSERT_TRUE(plain);
    const auto before = conn.sent_count();
    auto none = plain->shadow_root();
    ASSERT_TRUE(none) << none.error().message();
    // A missing root is a success holding an empty optional, not an error; callers have to check
    // both levels before using the root.
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(conn.sent_count() - before, 1u);

    // An ordinary iframe has no root, seen from its frame as from its element.
    auto frame = page_->frame("#frame");
    ASSERT_TRUE(frame) << frame.error().message();
    auto of_frame = frame->shadow_root();
    ASSERT_TRUE(of_frame) << of_frame.error().message();
    EXPECT_FALSE(of_frame->has_value());
    auto owner = page_->find("css:#frame");
    ASSERT_TRUE(owner);
    EXPECT_FALSE(owner->shadow_root().value().has_value());
}

TEST_F(ShadowRootTest, CssQueriesKeepDocumentOrderAndReportTheirFailures) {
    ShadowRoot root = root_of("#open");
    EXPECT_EQ(texts(root.find_all("css:span.x")), (std::vector<std::string>{"one", "two", "three"}));
    auto first = root.find("css:span.x");
    EXPECT_EQ(text_of(first), "one");
    // Elements of a root cannot be found again and belong to no browser-level tracker.
    EXPECT_FALSE(first->query_path);
    EXPECT_FALSE(first->browser);
    EXPECT_FALSE(first->upload_tracker);
    // An element from a root takes its script timeout from that root and its element configuration
    // from the page, although it has no link to the browser.
    EXPECT_EQ(first->js_timeout_ms, root.js_timeout_ms);
    EXPECT_EQ(first->element_config, page_->element_config());
    // The light DOM is not inside the root.
    EXPECT_TRUE(root.find_all("css:em").value().empty());

    auto none = root.find("css:i");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), QuorvaleError::Kind::ElementNotFound);
    // The detail is the bare selector, with the "css:" prefix already removed.
    EXPECT_EQ(none.error().detail(), "i");
    // The counter is shared by every root, so the test compares it with its value just before the
    // call and not with a fixed number.
    const auto before = shadow_root::NEXT_MARKER_BATCH.load();
    auto empty = root.find_all("css:i");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(shadow_root::NEXT_MARKER_BATCH.load(), before) << "an empty result takes no batch number";

    // A selector the browser refuses, from either query.
    auto bad_one = root.find("css:span[");
    auto bad_all = root.find_all("css:span[");
    ASSERT_FALSE(bad_one);
    ASSERT_FALSE(bad_all);
    // Both queries share this wrapping, the one checked without a browser in ShadowRootErrors.
    // Only the label of the call differs, and the browser's own wording after "failed: " is left
    // unchecked.
    const std::string refused = "ShadowRoot operation selector lookup failed: page operation failed: page operation ";
    for (const auto& [error, label] : {std::pair{bad_one.error(), "ShadowRoot::query_selector()"},
                                       std::pair{bad_all.error(), "ShadowRoot::query_selector_all()"}}) {
        EXPECT_EQ(error.kind(), QuorvaleError::Kind::ElementNotFound);
        EXPECT_TRUE(error.detail().starts_with(refused + label + " failed: ")) << error.detail();
    }
    auto unparsable = root.find("");
    ASSERT_FALSE(unparsable);
    EXPECT_EQ(unparsable.error().kind(), QuorvaleError::Kind::UnsupportedLocator);
}

TEST_F(ShadowRootTest, AFailedMarkingRemovesTheMarksAlreadySet) {
    ShadowRoot root = root_of("#open");
    auto node = root.query_selector("span.x");
    ASSERT_TRUE(node) << node.error().message();
    const auto before = shadow_root::NEXT_MARKER_BATCH.load();
    // One valid id comes first so that the failure strikes in the middle of the batch, when there
    // is already a mark to take back.
    auto failed = root.resolve_node_ids({*node, 987654321});
    ASSERT_FALSE(failed);
    // Resolving ids keeps the PageOperation kind; only selector look-ups turn such a failure into
    // ElementNotFound.
    EXPECT_EQ(failed.error().kind(), QuorvaleError::Kind::PageOperation);
    EXPECT_TRUE(failed.error().detail().starts_with("page operation ShadowRoot::resolve_node_ids() failed: "))
        << failed.error().detail();
    // Both ids belong to one batch, so the counter moves by one and not by two, and the failed
    // batch does not give its number back.
    EXPECT_EQ(shadow_root::NEXT_MARKER_BATCH.load(), before + 1);
    // The first span was marked before the second id was refused; TearDown finds no mark.
}

TEST_F(ShadowRootTest, MarksOfAResolutionCutAtItsDeadlineAreTakenAwayAfterIt) {
    // The page sets the mark and then stalls past the caller's deadline: the removal has to be
    // sent when the call gives up, to run after the marking it could not wait for.
    ShadowRoot root = root_of("#stalling");
    auto node = root.query_selector("stall-box");
    ASSERT_TRUE(node) << node.error().message();
    // The stall has to outlast the 100 ms deadline set below, or the resolution would finish
    // normally. The trailing ", 0" only makes the expression evaluate to a plain number.
    eval("window.stallOnMark = 3000, 0");
    {
        // The inner block limits the deadline to this one resolution.
        page::DeadlineScope scope(platform::runtime::Deadline::after(std::chrono::milliseconds(100)), "resolve", 100);
        auto cut = root.resolve_node_ids({*node});
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().kind(), QuorvaleError::Kind::Timeout) << cut.error().message();
    }
    // TearDown asks once the page is free again.
}

TEST_F(ShadowRootTest, NodeResolutionsFromSeveralThreadsEachGetTheirOwnElements) {
    // The marks of resolutions running at once sit on the same nodes, beside the marks of a
    // look-up below an element of the root.
    ShadowRoot root = root_of("#open");
    // The ids are collected before any thread starts and are only read afterwards, so the threads
    // can share the vector without a lock.
    std::vector<std::int64_t> ids;
    for (const char* selector : {"span.x", "b", "div > span"}) {
        auto id = root.query_selector(selector);
        ASSERT_TRUE(id) << id.error().message();
        ids.push_back(*id);
    }
    auto div = root.find("css:div");
    ASSERT_TRUE(div) << div.error().message();
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    // Threads report through this under the mutex. The main thread reads the list without the
    // lock, which is sound only because it joins them all first.
    auto note = [&](std::string what) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(std::move(what));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                // The four threads make 15 calls each, 60 resolutions over the same three nodes.
                // The results must follow the order of the ids, so a mark mistaken for another
                // thread's would show as wrong or reordered texts.
                auto found = root.resolve_node_ids(ids);
                if (!found) note(found.error().message());
                else if (texts(found) != std::vector<std::string>{"one", "bold", "three"}) note("other elements");
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 15; ++i) {
            // "span" is a child step taken from the div, so of the root's three spans only "three"
            // may come back.
            auto below = div->find_all("xpath:span");
            if (!below) note(below.error().message());
            else if (texts(below) != std::vector<std::string>{"three"}) note("other elements below");
        }
    });
    for (auto& t : threads) t.join();
    // front() on an empty vector would be undefined behaviour, but the streamed part is evaluated
    // only when the expectation fails, and then there is at least one entry.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
}

TEST_F(ShadowRootTest, EveryObjectALookUpMadeGoesWithTheLastHandleOfIt) {
    // Plain copies of the ids, which outlive the handles. Every handle is local to the loop body
    // and is destroyed at the end of each round.
    std::vector<std::string> made;
    for (const char* selector : {"#open", "#closed"}) {
        auto host = page_->find(std::string("css:") + selector);
        ASSERT_TRUE(host) << host.error().message();
        auto opened = host->shadow_root();
        ASSERT_TRUE(opened && *opened) << selector;
        // A reference, not a second handle: opened remains the owner of the root until the round
        // ends.
        const ShadowRoot& root = **opened;
        made.push_back(host->cdp_element.object_id);
        made.push_back(root.object_id);
        auto one = root.find("css:*");
        ASSERT_TRUE(one) << one.error().message();
        made.push_back(one->cdp_element.object_id);
        auto all = root.find_all("css:*");
        ASSERT_TRUE(all && !all->empty()) << selector;
        for (const auto& e : *all) made.push_back(e.cdp_element.object_id);
        auto back = root.host();
        ASSERT_TRUE(back) << back.error().message();
        made.push_back(back->cdp_element.object_id);
    }
    // The releases went out before this.
    for (const auto& id : made) {
        // An empty function changes nothing in the page, but the browser must look up the object
        // to call it, so the call succeeds exactly when the id is still held.
        platform::cdp::Json call{{"objectId", id}, {"functionDeclaration", "function() {}"}};
        auto r = page::block_on(
            *page_->runtime(),
            page::execute_page_command_async(page_->cdp_page(), "test", "Runtime.callFunctionOn", std::move(call)), "test");
        ASSERT_FALSE(r) << id << " is still held";
        // The wording matters: a call that failed for another reason, such as a lost connection,
        // would not prove that the object was released.
        EXPECT_NE(r.error().message().find("Could not find object with given id"), std::string::npos)
            << r.error().message();
    }
}

TEST_F(ShadowRootTest, ClosedRootIsQueried) {
    ShadowRoot root = root_of("#closed");
    EXPECT_EQ(texts(root.find_all("css:p.c")), (std::vector<std::string>{"closed one", "closed two"}));
    EXPECT_EQ(text_of(root.find("xpath://p[2]")), "closed two");
    // Page script outside the component gets null from the shadowRoot property of a closed host,
    // so the expected markup is read from an attribute on the host instead.
    auto inner = page_->find("css:#closed").value().attr("data-inner");
    ASSERT_TRUE(inner && *inner);
    EXPECT_EQ(root.html().value_or("?"), "<shadow_root>" + **inner + "</shadow_root>");
}

TEST_F(ShadowRootTest, MarkupIsTheRootsInnerHtml) {
    ShadowRoot root = root_of("#open");
    // The expected markup comes from the page's own script, independent of the code under test.
    // html() must be exactly that text inside one shadow_root tag, and an empty root still gets
    // the tag pair.
    auto inner = eval("document.getElementById('open').shadowRoot.innerHTML");
    ASSERT_TRUE(inner.is_string());
    EXPECT_EQ(root.inner_html().value_or("?"), std::string(inner.as_string()));
    EXPECT_EQ(root.html().value_or("?"), "<shadow_root>" + std::string(inner.as_string()) + "</shadow_root>");
    EXPECT_EQ(root_of("#empty").html().value_or("?"), "<shadow_root></shadow_root>");
}

TEST_F(ShadowRootTest, XPathResultsAreTheElementsTheQueryMatched) {
    ShadowRoot open = root_of("#open");
    EXPECT_EQ(text_of(open.find("xpath://span")), "one");
    // Blanks around the expression, after the prefix and at the end, must not change the result.
    EXPECT_EQ(texts(open.find_all("xpath: //span ")), (std::vector<std::string>{"one", "two", "three"}));
    // Text nodes are matched but are not elements, so they are dropped: find_all() then gives an
    // empty list, while find() fails as if nothing had matched.
    EXPECT_TRUE(open.find_all("xpath://span/text()").value().empty());
    auto text_only = open.find("xpath://span/text()");
    ASSERT_FALSE(text_only);
    EXPECT_EQ(text_only.error().kind(), QuorvaleError::Kind::ElementNotFound);
    EXPECT_EQ(text_only.error().detail(), "shadow root element not found");
    // The fragment's wrapper is no element of the root.
    EXPECT_TRUE(open.find_all("xpath:.").value().empty());
    // Malformed XPath is reported as an unsupported locator, unlike a malformed CSS selector,
    // which ends as ElementNotFound.
    auto rejected = open.find("xpath://[");
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().kind(), QuorvaleError::Kind::UnsupportedLocator);

    ShadowRoot paths = root_of("#paths");
    // Here the child positions matter in the live page: a CSS path searched from the root could
    // stop at "inner", which comes first in document order.
    EXPECT_EQ(text_of(paths.find("xpath:(//span)[2]")), "target");
    EXPECT_EQ(texts(paths.find_all("xpath://span")), (std::vector<std::string>{"inner", "target"}));

    ShadowRoot dots = root_of("#dots");
    auto dotted = dots.find("xpath://span[@id='x.y']");
    // The dot in the id is the point: in a CSS selector "#x.y" means id x with class y, so a path
    // built from the raw id would miss this element.
    ASSERT_TRUE(dotted) << dotted.error().message();
    EXPECT_EQ(dotted->attr("id").value().value_or("?"), "x.y");
}

TEST_F(ShadowRootTest, HostIsTheElementTheRootIsAttachedTo) {
    ShadowRoot root = root_of("#open");
    auto host = root.host();
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_EQ(host->tag().value_or("?"), "open-box");
    EXPECT_EQ(host->attr("id").value().value_or("?"), "open");
    EXPECT_FALSE(host->query_path);
    // An action (it re-locates first) works on the host.
    ASSERT_TRUE(host->set_attr("data-seen", "1"));
    // Asked through the page's own script, so the check does not rely on the host handle reading
    // back what it wrote.
    EXPECT_EQ(eval("document.getElementById('open').getAttribute('data-seen')"), json::value("1"));
    EXPECT_EQ(text_of(host->find("css:em")), "light");

    // A host that lives inside another root.
    ShadowRoot outer = root_of("#outer");
    // This host lives inside the root of #outer, where a query on the document does not reach, so
    // it is found through the outer root. The nested root's host() must then return inner-box and
    // not the outermost host.
    auto inner_host = outer.find("css:inner-box");
    ASSERT_TRUE(inner_host) << inner_host.error().message();
    auto inner_root = inner_host->shadow_root();
    ASSERT_TRUE(inner_root && *inner_root);
    EXPECT_EQ(text_of((*inner_root)->find("css:i")), "deep");
    auto nested = (*inner_root)->host();
    ASSERT_TRUE(nested) << nested.error().message();
    EXPECT_EQ(nested->tag().value_or("?"), "inner-box");
    EXPECT_EQ(nested->attr("id").value().value_or("?"), "inner");
}

TEST_F(ShadowRootTest, SnapshotIsAnOfflineFragmentAtThePagesAddress) {
    ShadowRoot root = root_of("#links");
    auto doc = root.snapshot_root();
    ASSERT_TRUE(doc) << doc.error().message();
    auto link = doc->find("css:a");
    ASSERT_TRUE(link) << link.error().message();
    // The page is loaded from /shadow/components.html, so a link written as "rel" resolves to
    // /shadow/rel. Without the page's address as base it could not become absolute.
    EXPECT_EQ(link->attr("href").value().value_or("?"), server_->url("/shadow/rel"));
    EXPECT_EQ(link->text().value().value_or("?"), "relative");
    // An empty root has valid markup but no node to build a fragment from, so the snapshot is an
    // error where html() succeeds.
    auto empty = root_of("#empty").snapshot_root();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().detail(), "snapshot fragment root not found");
}

TEST_F(ShadowRootTest, ADetachedHostIsNeitherFoundNorFoundAgain) {
    ShadowRoot root = root_of("#gone");
    auto host = root.host();
    ASSERT_TRUE(host) << host.error().message();
    // remove() returns undefined, so ", 0" supplies a plain value. The removal lasts for the rest
    // of the suite, and no other test here uses #gone.
    eval("document.getElementById('gone').remove(), 0");
    auto acted = host->set_attr("data-x", "1");
    ASSERT_FALSE(acted);
    // The handle taken before the removal reports ElementDetached when it acts, while asking the
    // root for its host afresh gives ElementNotFound. Callers can thus tell a stale handle from a
    // failed search.
    EXPECT_EQ(acted.error().kind(), QuorvaleError::Kind::ElementDetached);
    auto again = root.host();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), QuorvaleError::Kind::ElementNotFound);
    EXPECT_TRUE(again.error().detail().starts_with(
        "shadow root host element not found: element not found: ShadowRoot operation resolve shadow root host failed: "))
        << again.error().detail();
    // Its mark is gone from the detached host too (TearDown walks every root).
}

}  // namespace
}  // namespace quorvale
