// The URL, method and resource-type filters of the listener and the interceptor.
#include "listener/filter.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "intercept/intercept.hpp"
#include "settings.hpp"

namespace quorvale {
namespace {

using List = std::vector<std::string>;

// Returns a copy of the filter entry that let the URL through, or nullopt when it passed without
// one. EXPECT_TRUE records a failure but doesn't stop the helper, so a nullopt result alone
// doesn't prove that the URL passed.
std::optional<std::string> matched(const TargetMatcher& m, std::string_view url) {
    auto r = m.match(url);
    EXPECT_TRUE(r.passed) << url;
    return r.target ? std::optional<std::string>(*r.target) : std::nullopt;
}

TEST(TargetMatcher, SubstringsRegexesAndNoFilter) {
    auto none = TargetMatcher::compile(std::nullopt, true, settings::rule_kind::listener).value();
    EXPECT_EQ(none.kind(), TargetMatcher::Kind::All);
    EXPECT_EQ(matched(none, "http://a/"), std::nullopt);
    // An empty list compiles to All just as an absent one does, even with the regex flag set, so
    // it passes every URL instead of none.
    EXPECT_EQ(TargetMatcher::compile(List{}, true, settings::rule_kind::listener)->kind(), TargetMatcher::Kind::All);

    auto subs = TargetMatcher::compile(List{"/api/", "api", "API"}, false, settings::rule_kind::listener).value();
    EXPECT_EQ(subs.kind(), TargetMatcher::Kind::Substrings);
    EXPECT_EQ(matched(subs, "http://h/x/api/y"), "/api/");  // first entry in list order
    EXPECT_EQ(matched(subs, "http://h/apix"), "api");
    EXPECT_FALSE(subs.matches("http://h/Ap"));  // case-sensitive
    EXPECT_TRUE(TargetMatcher::substrings({""}).matches("anything"));
    // Substrings are texts, never patterns.
    EXPECT_FALSE(TargetMatcher::substrings({"a.c"}).matches("abc"));

    auto res = TargetMatcher::compile(List{"^https://", "/img/\\d+\\.png$", "b.c"}, true, settings::rule_kind::listener)
                   .value();
    EXPECT_EQ(res.kind(), TargetMatcher::Kind::Regexes);
    EXPECT_EQ(matched(res, "http://h/img/12.png"), "/img/\\d+\\.png$");
    EXPECT_EQ(matched(res, "https://h/img/12.png"), "^https://");
    EXPECT_EQ(matched(res, "http://h/abxcd"), "b.c");  // unanchored search
    EXPECT_FALSE(res.matches("http://h/img/x.png"));
}

TEST(TargetMatcher, InvalidPatternNamesItsRuleAndPattern) {
    for (auto [rule, name] : {std::pair{settings::rule_kind::listener, "listener"},
                              std::pair{settings::rule_kind::intercept, "intercept"}}) {
        // One bad pattern fails the whole compile even though "ok" before it is valid, and the
        // error quotes the bad one.
        auto r = TargetMatcher::compile(List{"ok", "("}, true, rule);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), QuorvaleError::Kind::BrowserOperation);
        // The full text is compared, so rewording any part of the message breaks this and the
        // later tests that expect the same detail.
        EXPECT_EQ(r.error().detail(), std::string("invalid ") + name + " regex `(`: missing ): (");
    }
    // The same text as a substring is fine.
    EXPECT_TRUE(TargetMatcher::compile(List{"("}, false, settings::rule_kind::listener));
}

TEST(ListenerFilters, DefaultsAndCaseInsensitiveSets) {
    auto defaults = ListenerFilterConfig::defaults().compile().value();
    struct Case {
        const char* method;
        std::optional<std::string_view> type;
        bool passes;
    };
    // The default method limit ignores case and accepts a request without a type. PUT fails on its
    // method alone, since XHR passes with GET.
    for (const Case& c : {Case{"GET", "XHR", true}, Case{"POST", std::nullopt, true}, Case{"get", "Fetch", true},
                          Case{"PUT", "XHR", false}, Case{"OPTIONS", "Preflight", false}}) {
        EXPECT_EQ(defaults.test(c.method, c.type, "http://h/").has_value(), c.passes) << c.method;
    }

    ListenerFilterConfig config;
    config.methods = List{"get"};
    config.resource_types = List{"xhr"};
    auto f = config.compile().value();
    EXPECT_TRUE(f.test("GET", "XHR", "u"));
    EXPECT_FALSE(f.test("GET", "Fetch", "u"));
    EXPECT_FALSE(f.test("GET", std::nullopt, "u"));  // no type never passes a type filter
    EXPECT_FALSE(f.test("POST", "XHR", "u"));

    // A default-constructed configuration has no method limit, unlike defaults(), which is why PUT
    // can pass below.
    config = ListenerFilterConfig{};
    config.targets = List{"/a"};
    f = config.compile().value();
    EXPECT_EQ(f.test("PUT", std::nullopt, "http://h/a").value(), "/a");
    EXPECT_FALSE(f.test("PUT", std::nullopt, "http://h/b"));
    config.targets.reset();
    // The result has two layers: the outer one says whether the request passed, the inner one
    // names the target. Here the request passes and there is no target to name.
    EXPECT_EQ(config.compile()->test("PUT", std::nullopt, "x").value(), std::nullopt);
}

// For each list, nullopt keeps the current setting, an empty list lifts the limit and a filled
// list replaces it. The configuration and the compiled filters are passed together because later
// updates build on both.
TEST(ListenerFilters, StartUpdatesKeepOmittedListsAndEmptyListsRemoveAFilter) {
    auto config = ListenerFilterConfig::defaults();
    auto filters = config.compile().value();

    ASSERT_TRUE(listener::update_listener_filters(filters, config, List{"a+b"}, true, std::nullopt, std::nullopt));
    // "a+b" finds "aab" inside "xaab" only as a regular expression; the literal text "a+b" isn't
    // there.
    EXPECT_TRUE(filters.test("GET", std::nullopt, "xaab"));
    EXPECT_FALSE(filters.test("PUT", std::nullopt, "xaab"));  // default methods stay until methods are given

    // Only methods: the targets stay regular expressions, whatever is_regex says now.
    ASSERT_TRUE(listener::update_listener_filters(filters, config, std::nullopt, false, List{}, std::nullopt));
    EXPECT_EQ(filters.target_matcher.kind(), TargetMatcher::Kind::Regexes);
    EXPECT_TRUE(filters.test("PUT", std::nullopt, "xaab"));  // empty methods: every method
    // An empty method list is stored as absent, so later compiles see no limit.
    EXPECT_EQ(config.methods, std::nullopt);

    ASSERT_TRUE(listener::update_listener_filters(filters, config, List{}, false, std::nullopt, std::nullopt));
    EXPECT_EQ(filters.target_matcher.kind(), TargetMatcher::Kind::All);

    // All three absent: nothing changes, is_regex included.
    config.targets = List{"x"};
    config.is_regex = false;
    // The call passes true against the stored false, so a flag that was wrongly taken over would
    // show in the next check.
    ASSERT_TRUE(listener::update_listener_filters(filters, config, std::nullopt, true, std::nullopt, std::nullopt));
    EXPECT_FALSE(config.is_regex);
}

// An update writes the new lists to the configuration first and swaps the compiled filters only
// once compiling succeeds. After a failure the two therefore differ until a later update compiles.
TEST(ListenerFilters, AnInvalidPatternStaysInTheConfigurationButNotInForce) {
    auto config = ListenerFilterConfig::defaults();
    auto filters = config.compile().value();
    ASSERT_TRUE(listener::update_listener_filters(filters, config, List{"/keep"}, false, std::nullopt, std::nullopt));

    auto bad = listener::update_listener_filters(filters, config, List{"("}, true, std::nullopt, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().detail(), "invalid listener regex `(`: missing ): (");
    EXPECT_TRUE(filters.test("GET", std::nullopt, "http://h/keep"));  // the filters before still work
    EXPECT_EQ(config.targets, List{"("});

    // Giving only methods recompiles the stored "(" as a regex and fails again. The false passed
    // here is ignored because no targets come with it; otherwise "(" would compile as a substring.
    auto again = listener::update_listener_filters(filters, config, std::nullopt, false, List{"GET"}, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().detail(), bad.error().detail());
    // With all three lists absent the update succeeds without compiling, although the bad pattern
    // is still stored.
    EXPECT_TRUE(listener::update_listener_filters(filters, config, std::nullopt, false, std::nullopt, std::nullopt));
    // Supplying valid targets replaces the stored bad pattern, which lets the update compile
    // again.
    EXPECT_TRUE(listener::update_listener_filters(filters, config, List{"ok"}, true, std::nullopt, std::nullopt));
    EXPECT_TRUE(filters.test("GET", std::nullopt, "ok"));
}

TEST(InterceptFilters, EveryStartReplacesAllThreeAndEmptyListsMatchNothing) {
    auto all = InterceptFilters::compile(std::nullopt, true, std::nullopt, std::nullopt).value();
    EXPECT_TRUE(all.matches("http://h/", "PATCH", "Other"));
    EXPECT_TRUE(InterceptFilters{}.matches("u", "GET", "Document"));

    // A present but empty method or type list matches no request here, the opposite of the
    // listener, where an empty list lifts the limit.
    auto none = InterceptFilters::compile(std::nullopt, false, List{}, std::nullopt).value();
    EXPECT_FALSE(none.matches("http://h/", "GET", "Document"));
    EXPECT_FALSE(InterceptFilters::compile(std::nullopt, false, std::nullopt, List{})->matches("u", "GET", "XHR"));

    // URL, method and type must all match. Each rejected request below differs from an accepted
    // one in a single part, so each check exercises one filter.
    auto f = InterceptFilters::compile(List{"/api/"}, false, List{"post"}, List{"xhr", "fetch"}).value();
    EXPECT_TRUE(f.matches("http://h/api/1", "post", "XHR"));
    EXPECT_TRUE(f.matches("http://h/api/1", "POST", "Fetch"));
    EXPECT_FALSE(f.matches("http://h/api/1", "GET", "Fetch"));
    EXPECT_FALSE(f.matches("http://h/api/1", "POST", "Document"));
    EXPECT_FALSE(f.matches("http://h/web/1", "POST", "Fetch"));

    auto bad = InterceptFilters::compile(List{"("}, true, std::nullopt, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().detail(), "invalid intercept regex `(`: missing ): (");
}

// The browser is told only what it can match itself; what it pauses is still decided by the
// filters, so a pattern may pause more, never less.
TEST(InterceptFilters, FetchPatternsPauseAtLeastWhatTheFiltersMatch) {
    using O = std::optional<List>;
    struct Case {
        O targets;
        bool is_regex;
        O methods, types;
        const char* patterns;
    };
    // Each substring becomes a pattern with a star on both sides, and its own *, ? and backslash
    // are escaped: x*y?z\w turns into *x\*y\?z\\w*, whose backslashes JSON then doubles. Regular
    // expressions can't be expressed this way, so they pause everything. Methods and types never
    // narrow the patterns, not even the empty method list in the last case.
    const Case cases[] = {
        {std::nullopt, false, std::nullopt, std::nullopt, R"([{"urlPattern":"*"}])"},
        {List{"/api/", "x*y?z\\w"}, false, List{"post"}, std::nullopt,
         R"([{"urlPattern":"*/api/*"},{"urlPattern":"*x\\*y\\?z\\\\w*"}])"},
        {List{"/api/"}, true, std::nullopt, std::nullopt, R"([{"urlPattern":"*"}])"},
        {List{"/a", ""}, false, List{}, List{"xhr"}, R"([{"urlPattern":"*/a*"},{"urlPattern":"**"}])"},
    };
    for (const auto& c : cases) {
        auto f = InterceptFilters::compile(c.targets, c.is_regex, c.methods, c.types).value();
        // Comparing serialized text also fixes the order of the patterns, which follows the order
        // of the targets.
        EXPECT_EQ(boost::json::serialize(intercept::fetch_request_patterns(f)), c.patterns);
    }
}

}  // namespace
}  // namespace quorvale
