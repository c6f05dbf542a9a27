/*
 * Checks the shared settings: their defaults, the conversion of seconds to durations, the reading
 * of language codes and the effect of temporary overrides. Tests change settings only through
 * ScopedOverride objects, which put the former state back when they go out of scope. The tests
 * that expect defaults depend on that, in whatever order they run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "settings.hpp"
#include "settings_testing.hpp"

using namespace quorvale;
using namespace std::chrono_literals;

TEST(Settings, DefaultsAreTheDocumentedOnes) {
    const auto s = settings::snapshot();
    EXPECT_FALSE(s.language.has_value());
    // Must hold before the path is dereferenced below, so it ends the test if it fails.
    ASSERT_TRUE(s.suffixes_list_path.has_value());
    EXPECT_EQ(*s.suffixes_list_path, std::filesystem::path(QUORVALE_DATA_DIR) / "resources" / "suffixes.dat");
    EXPECT_EQ(*s.suffixes_list_path, settings::default_suffixes_list_path());
    EXPECT_EQ(s.cdp_timeout_secs, 30.0);
    EXPECT_EQ(s.browser_connect_timeout_secs, 30.0);
    EXPECT_FALSE(s.none_element_config_flag);
    EXPECT_FALSE(s.raise_on_wait_timeout);
    EXPECT_TRUE(s.cache_page_objects);
    EXPECT_FALSE(s.auto_dialog_answer.has_value());
    EXPECT_EQ(settings::cdp_timeout_duration(), 30s);
    EXPECT_EQ(settings::browser_connect_timeout_duration(), 30s);
}

// Seconds that are negative, infinite or not a number all become zero, and fractions of a
// millisecond are cut off, not rounded: 1.9999999 gives 1999 and 0.0005 gives 0.
TEST(Settings, SecondsToDuration) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double secs;
        std::uint64_t millis;
    } cases[] = {
        {30.0, 30000}, {2.5, 2500},  {1.9999999, 1999}, {0.0, 0},  {-0.0, 0},
        {-5.0, 0},     {-4.9e-324, 0}, {inf, 0},         {-inf, 0}, {nan, 0},
        {0.0005, 0},   {0.001, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        EXPECT_EQ(settings::timeout_duration_millis(settings::duration_from_secs(c.secs)), c.millis);
    }
    // Too large for a nanosecond count: clamped, not wrapped.
    EXPECT_EQ(settings::duration_from_secs(1e300), settings::Duration::max());
    // The largest count is 9223372036854775807 nanoseconds; divided by 1000000 and cut off, that
    // is 9223372036854 milliseconds.
    EXPECT_EQ(settings::timeout_duration_millis(settings::Duration::max()), 9223372036854ull);
    // The result is unsigned, so a negative duration has to be caught before the conversion or it
    // would turn into a huge wait.
    EXPECT_EQ(settings::timeout_duration_millis(settings::Duration(-1)), 0u);
}

TEST(Settings, TimeOutsFollowTheSettings) {
    {
        // Lives until the end of the inner block, so the checks after the block see the defaults
        // again.
        settings::testing::ScopedOverride o([](SettingsSnapshot& s) {
            s.cdp_timeout_secs = 0.25;
            s.browser_connect_timeout_secs = std::numeric_limits<double>::quiet_NaN();
        });
        EXPECT_EQ(settings::cdp_timeout_duration(), 250ms);
        EXPECT_EQ(settings::browser_connect_timeout_duration(), 0ns);
    }
    EXPECT_EQ(settings::cdp_timeout_duration(), 30s);
    EXPECT_EQ(settings::snapshot(), settings::default_settings());
}

// An empty optional means that the code is not recognised. Blanks around a code and its case do
// not matter, but "zh-CN" with a hyphen and plain "zh" are not accepted.
TEST(Settings, LanguageNormalisation) {
    struct Case {
        const char* input;
        std::optional<std::string> code;
    } cases[] = {
        {"en", "en"},
        {"EN", "en"},
        {"cn", "zh_cn"},
        {"Cn", "zh_cn"},
        {" ZH_CN ", "zh_cn"},
        {"\u3000zh_cn\u00a0", "zh_cn"},
        {"zh_cn\u200b", std::nullopt},  // zero-width space is not white space
        {"zh-CN", std::nullopt},
        {"zh", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"e n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(settings::normalize_language_code(c.input), c.code);
    }
}

// Whatever does not normalise to "zh_cn" falls back to English, including an unset language and
// unknown codes such as "fr".
TEST(Settings, LocalizedMessageChoosesChineseOnlyForZhCn) {
    struct Case {
        std::optional<std::string> language;
        bool chinese;
    } cases[] = {
        {std::nullopt, false}, {"en", false}, {"fr", false}, {"zh-cn", false}, {" cn", true}, {"ZH_CN", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language.value_or("<unset>"));
        settings::testing::ScopedOverride o([&](SettingsSnapshot& s) { s.language = c.language; });
        EXPECT_EQ(settings::localized_message("english", "中文"), c.chinese ? "中文" : "english");
    }
    // The last row selected Chinese, so this also shows that its override has ended.
    EXPECT_EQ(settings::localized_message("english", "中文"), "english");
}

// The detail is the bare text, while message() puts the text for the kind of error in front of it.
TEST(Settings, TimeoutError) {
    const auto e = settings::timeout_error("Browser::launch()", 30000);
    EXPECT_EQ(e.kind(), QuorvaleError::Kind::Timeout);
    EXPECT_EQ(e.detail(), "Browser::launch() timed out after 30000 ms");
    EXPECT_EQ(settings::timeout_error("Page::refresh()", 30000).message(),
              "timeout waiting for locator: Page::refresh() timed out after 30000 ms");
    // Stays in force to the end of the test, so the English checks have to come before it.
    settings::testing::ScopedOverride o([](SettingsSnapshot& s) { s.language = "cn"; });
    EXPECT_EQ(settings::timeout_error("Page::refresh()", 0).message(), "等待超时: Page::refresh() 等待超时（0 ms）");
}

TEST(Settings, OverridesNestAndRestore) {
    {
        settings::testing::ScopedOverride outer([](SettingsSnapshot& s) { s.raise_on_wait_timeout = true; });
        {
            // Starts from the state that the outer override left and not from the defaults, which
            // is why raise_on_wait_timeout is still true inside.
            settings::testing::ScopedOverride inner([](SettingsSnapshot& s) { s.language = "cn"; });
            EXPECT_TRUE(settings::snapshot().raise_on_wait_timeout);
            EXPECT_EQ(settings::snapshot().language, "cn");
        }
        // Ending the inner override takes back the language only; the outer change lasts until its
        // own block ends.
        EXPECT_TRUE(settings::snapshot().raise_on_wait_timeout);
        EXPECT_FALSE(settings::snapshot().language.has_value());
    }
    EXPECT_EQ(settings::snapshot(), settings::default_settings());
}

// Eight threads take 1000 snapshots each while nothing writes, and each snapshot must equal the
// defaults.
TEST(Settings, ConcurrentReadersSeeTheDefaults) {
    std::vector<std::thread> threads;
    // Each thread counts in its own element and the vector is not resized afterwards, so no lock
    // is needed. A std::vector<bool> would not do, as its elements share bytes.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 1000; ++k)
                if (settings::snapshot() == settings::default_settings()) ++ok[i];
        });
    // All threads must have ended before the counts are read, and a std::thread destroyed while
    // still joinable would terminate the program.
    for (auto& t : threads) t.join();
    for (int n : ok) EXPECT_EQ(n, 1000);
}
