// Tab listing, selection and the new-tab decision: pure functions over listings.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "browser/tabs.hpp"

namespace quorvale {
namespace {

// Checks the rules that turn raw target listings into tabs, pick tabs by selector and work out
// which tab is new. Nothing here talks to a browser: each test builds its listing in memory and
// compares the result by value. The listing tests cover filtering and reordering. The selection
// tests run against the fixed A, B, C listing below, whose order gives the positions. The new-tab
// tests pass ids known beforehand along with a current listing, so the difference between the two
// decides the answer.
std::vector<TabInfo> three() {
    return {{"A", "page", "a", "http://a/", true, {}}, {"B", "page", "b", "http://b/", false, {}},
            {"C", "tab", "c", "http://c/", false, {}}};
}

TEST(TabListing, KeepsPagesAndTabsButNeverDevtoolsOrOtherTypes) {
    auto targets = boost::json::parse(R"([
        {"targetId":"1","type":"page","title":"t1","url":"http://x/","attached":true},
        {"targetId":"2","type":"browser_ui","title":"","url":"chrome://omnibox-popup.top-chrome/"},
        {"targetId":"3","type":"page","title":"dt","url":"devtools://devtools/bundled/inspector.html"},
        {"targetId":"4","type":"page","title":"","url":"devtools:/"},
        {"targetId":"5","type":"service_worker","title":"","url":"http://x/sw.js"},
        {"targetId":"6","type":"tab","title":"t6","url":"about:blank","attached":false,"openerId":"1"},
        {"targetId":"7","type":"Page","title":"","url":"about:blank"}
    ])").as_array();
    auto tabs = browser::tab_infos_from_targets(targets);
    // An assertion rather than an expectation, since the lines after it index up to tabs[2].
    ASSERT_EQ(tabs.size(), 3u);
    EXPECT_EQ(tabs[0], (TabInfo{"1", "page", "t1", "http://x/", true, {}}));
    EXPECT_EQ(tabs[1].id, "4");  // exactly "devtools:/" is not a devtools:// url
    EXPECT_EQ(tabs[2], (TabInfo{"6", "tab", "t6", "about:blank", false, "1"}));
    EXPECT_EQ(tabs[0].opener, std::nullopt);
}

TabInfo tab_with_id(std::string id) {
    TabInfo t;
    t.id = std::move(id);
    return t;
}

// The chosen tab is moved, not swapped: 1, 2, 3, 4 becomes 3, 1, 2, 4, where a swap would give 3,
// 2, 1, 4.
TEST(TabListing, NewestMovesToFrontOthersKeepOrder) {
    std::vector<TabInfo> tabs = {tab_with_id("1"), tab_with_id("2"), tab_with_id("3"), tab_with_id("4")};
    browser::move_newest_tab_info_to_front(tabs, std::string("3"));
    std::vector<std::string> ids;
    for (auto& t : tabs) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"3", "1", "2", "4"}));

    // An id that is not listed, or no id at all, must leave the earlier front tab in place.
    browser::move_newest_tab_info_to_front(tabs, std::string("gone"));
    browser::move_newest_tab_info_to_front(tabs, std::nullopt);
    EXPECT_EQ(tabs.front().id, "3");
}

// Positions count from 1, and negative ones count back from the end: with three tabs, -1 is C, -3
// is A and -4 falls outside. INT64_MIN is included because negating it overflows a signed 64-bit
// integer.
TEST(TabSelection, IndexAndIdTable) {
    struct Case {
        BrowserTabSelector selector;
        // Empty means that no tab matches, which selection reports as a success without a tab, not
        // as an error.
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {BrowserTabSelector::index(1), "A"},
        {BrowserTabSelector::index(3), "C"},
        {BrowserTabSelector::index(4), std::nullopt},
        {BrowserTabSelector::index(-1), "C"},
        {BrowserTabSelector::index(-3), "A"},
        {BrowserTabSelector::index(-4), std::nullopt},
        {BrowserTabSelector::index(INT64_MIN), std::nullopt},
        {BrowserTabSelector::id("B"), "B"},
        {BrowserTabSelector::id("2"), std::nullopt},  // a numeric text is an id, never a position
    };
    for (const auto& c : cases) {
        auto got = launch::select_browser_tab_info_by_selector(three(), c.selector);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->has_value() ? std::optional<std::string>((*got)->id) : std::nullopt, c.id);
    }
}

// Zero is an invalid position whatever the listing holds, so it must give the error and not the
// empty result of an ordinary miss.
TEST(TabSelection, IndexZeroFailsEvenOnEmptyListing) {
    auto got = launch::select_browser_tab_info_by_selector({}, BrowserTabSelector::index(0));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), QuorvaleError::Kind::BrowserOperation);
    EXPECT_EQ(got.error().detail(), "tab index must start from 1 or use negative indices from -1");
}

// Resolving turns the miss that selection reports as an empty result into an error.
TEST(TabSelection, ResolveReportsMissingTabAndDeduplicates) {
    auto missing = launch::resolve_browser_tab_target_id(three(), BrowserTabSelector::index(-4));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().detail(), "target tab not found");

    // The id B and position 2 name the same tab, so it appears once. Results follow the selectors'
    // order, giving B, A and not the listing's A, B.
    std::vector<BrowserTabSelector> selectors = {BrowserTabSelector::id("B"), BrowserTabSelector::index(2),
                                                 BrowserTabSelector::index(1)};
    auto ids = launch::resolve_browser_tab_target_ids(three(), std::move(selectors));
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, (std::vector<std::string>{"B", "A"}));

    auto none = launch::resolve_browser_tab_target_ids(three(), {});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    // One unmatched selector fails the whole call, even though A before it was found.
    std::vector<BrowserTabSelector> bad = {BrowserTabSelector::id("A"), BrowserTabSelector::id("zz")};
    auto stopped = launch::resolve_browser_tab_target_ids(three(), std::move(bad));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().detail(), "target tab not found");
}

// The candidate wins only if it is unknown and an origin exists that differs from it. Otherwise
// the first current id missing from the known ones is taken: in the last row E is unknown too, but
// without an origin D comes first.
TEST(NewTab, FindNewTabIdTable) {
    using V = std::vector<std::string>;
    using O = std::optional<std::string>;
    struct Case {
        V known, current;
        O origin, candidate, expected;
    };
    const Case cases[] = {
        {{"A", "B"}, {"C", "A", "B"}, "A", "C", "C"},          // tracked newest is the new one
        {{"A", "B"}, {"A", "B", "C"}, "A", "B", "C"},          // candidate known: first unknown
        {{"A", "B"}, {"A", "B"}, "A", "A", std::nullopt},      // nothing new
        {{"A"}, {"X", "A"}, "X", "X", "X"},                    // equals origin: step 2 still finds it
        {{}, {"A", "B"}, std::nullopt, std::nullopt, "A"},      // nothing known: first current
        {{"A"}, {}, "A", "A", std::nullopt},                   // nothing listed
        {{"A"}, {"A", "D", "E"}, std::nullopt, "E", "D"},       // no origin: candidate not preferred
    };
    for (const auto& c : cases) {
        EXPECT_EQ(launch::find_new_tab_id(c.known, c.current, c.origin, c.candidate), c.expected);
    }
}

// Known tabs stay in the result whatever their opener; the origin only filters unknown ones. In
// the fourth row N has no opener and is dropped because Q names A as its opener, while in the
// third row nothing does and N stays.
TEST(NewTab, OnlyTabsTheOriginMayHaveOpenedCount) {
    using V = std::vector<std::string>;
    using O = std::optional<std::string>;
    auto tab = [](std::string id, O opener) {
        TabInfo t;
        t.id = std::move(id);
        t.opener = std::move(opener);
        return t;
    };
    struct Case {
        std::vector<TabInfo> listed;
        O origin;
        V expected;
    };
    const V known = {"A", "B"};
    const Case cases[] = {
        // another page's popup is left out, the origin's kept
        {{tab("A", {}), tab("B", {}), tab("P", "B"), tab("Q", "A")}, "A", {"A", "B", "Q"}},
        // only another page's popup: none
        {{tab("A", {}), tab("B", "A"), tab("P", "B")}, "A", {"A", "B"}},
        // a tab without an opener counts while none names the origin
        {{tab("A", {}), tab("B", {}), tab("N", {})}, "A", {"A", "B", "N"}},
        {{tab("N", {}), tab("A", {}), tab("B", {}), tab("Q", "A")}, "A", {"A", "B", "Q"}},
        // no origin: every tab
        {{tab("A", {}), tab("P", "B")}, std::nullopt, {"A", "P"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(browser::tab_ids_openable_by(c.listed, known, c.origin), c.expected);
    }
}

}  // namespace
}  // namespace quorvale
