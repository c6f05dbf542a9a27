#include <gtest/gtest.h>

#include <functional>

#include "browser/launch_options.hpp"
#include "browser/tabs.hpp"
#include "locator/locator.hpp"
#include "protocol.hpp"
#include "settings.hpp"
#include "settings_testing.hpp"

using namespace quorvale;

namespace {

QuorvaleError with_reason(QuorvaleError e, std::optional<std::string> reason) {
    ErrorDiagnostic d;
    d.failure_reason = std::move(reason);
    return std::move(e).diagnosed(d);
}

}  // namespace

TEST(Kind, Table) {
    const std::string daemon = "daemon transient for session `abc`";
    struct Case {
        QuorvaleError error;
        std::string_view kind;
    } cases[] = {
        {QuorvaleError::BrowserLaunch("x"), "browser_launch"},
        {QuorvaleError::BrowserOperation("x"), "browser_operation"},
        {QuorvaleError::BrowserOperation(""), "browser_operation"},
        {QuorvaleError::PageOperation("x"), "page_operation"},
        {QuorvaleError::ElementNotFound("x"), "element_not_found"},
        {QuorvaleError::ElementDetached("x"), "element_detached"},
        {QuorvaleError::ElementAmbiguous("x"), "element_ambiguous"},
        {QuorvaleError::UnsupportedLocator("missing target"), "unsupported_locator"},
        {QuorvaleError::UnsupportedOperation("x"), "unsupported_operation"},
        {QuorvaleError::UnsupportedOperation(""), "unsupported_operation"},
        {QuorvaleError::JavaScript("x"), "javascript"},
        {QuorvaleError::Http("x"), "http"},
        {QuorvaleError::Io("x"), "io"},
        {QuorvaleError::Timeout("x"), "timeout"},
        {QuorvaleError::Serialization("x"), "serialization"},
        // stale_ref: only the outermost diagnostic, exact text.
        {with_reason(QuorvaleError::Timeout("x"), "stale_ref"), "stale_ref"},
        {with_reason(QuorvaleError::Timeout("x"), "Stale_ref"), "timeout"},
        {with_reason(QuorvaleError::Timeout("x"), "stale_ref "), "timeout"},
        {with_reason(with_reason(QuorvaleError::ElementNotFound("x"), "stale_ref"), std::nullopt), "element_not_found"},
        {with_reason(QuorvaleError::BrowserOperation(daemon), "other"), "daemon_transient"},
        // daemon_transient needs the backtick.
        {QuorvaleError::BrowserOperation(daemon), "daemon_transient"},
        {QuorvaleError::BrowserOperation("daemon transient for session x"), "browser_operation"},
        {QuorvaleError::UnsupportedOperation(daemon), "unsupported_operation"},
        // invalid_input: prefixes, the navigation-token rule and the infixes.
        {QuorvaleError::BrowserOperation(settings::zoom_factor_must_be_positive_message(-1)), "invalid_input"},
        {QuorvaleError::PageOperation("zoom factor must be a positive finite number: -1"), "page_operation"},
        {QuorvaleError::UnsupportedOperation("x must be an object"), "invalid_input"},
        {QuorvaleError::UnsupportedOperation("history index must be >= 10"), "invalid_input"},
        {QuorvaleError::UnsupportedOperation("missing targets"), "invalid_input"},
        {QuorvaleError::UnsupportedOperation("Missing target"), "unsupported_operation"},
        {QuorvaleError::UnsupportedOperation(" missing target"), "unsupported_operation"},
        {QuorvaleError::BrowserOperation("tab.close requires targets or others=true"), "invalid_input"},
        {QuorvaleError::BrowserOperation("navigation token 5 belongs to another page or frame"), "invalid_input"},
        {QuorvaleError::BrowserOperation("token 5 belongs to another page or frame"), "browser_operation"},
        {QuorvaleError::BrowserOperation("navigation token  belongs to another page or frame"), "invalid_input"},
        {QuorvaleError::BrowserOperation("Error -32000: ids must be an integer or integer array"), "invalid_input"},
        {QuorvaleError::UnsupportedOperation("names must be a string or string array!"), "invalid_input"},
        {QuorvaleError::BrowserOperation("zoom step must"), "browser_operation"},  // prefix includes the space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.debug());
        EXPECT_EQ(protocol::quorvale_error_kind(c.error), c.kind);
    }
}

// The kind is decided by which catalogue text built the error, not by the language it came out in.
TEST(Kind, SameInEnglishAndChinese) {
    struct Case {
        const char* name;
        std::function<QuorvaleError()> fail;
        std::string_view kind;
    } cases[] = {
        {"zoom factor", [] { return QuorvaleError::BrowserOperation(settings::zoom_factor_must_be_positive_message(-1)); },
         "invalid_input"},
        {"zoom factor, diagnosed",
         [] {
             return with_reason(QuorvaleError::BrowserOperation(settings::zoom_factor_must_be_positive_message(0)),
                                "other");
         },
         "invalid_input"},
        {"protocol text inside a template",
         [] {
             return QuorvaleError::BrowserOperation(settings::browser_command_failed_message(
                 "Target.closeTarget", "Error -32602: targets must be a string or string array"));
         },
         "invalid_input"},
        {"upload path",
         [] { return QuorvaleError::BrowserOperation(settings::upload_path_contains_nul_message("\"a\\u0000\"")); },
         "invalid_input"},
        {"load mode", [] { return LoadMode::parse("bogus").error(); }, "browser_operation"},
        {"port range", [] { return launch::validate_auto_port_scope(9, 1).error(); }, "browser_operation"},
        {"unknown tab", [] { return launch::resolve_browser_tab_target_id({}, BrowserTabSelector::id("x")).error(); },
         "browser_operation"},
        {"empty locator", [] { return Locator::parse("  ").error(); }, "unsupported_locator"},
        {"time-out", [] { return settings::timeout_error("Page::refresh()", 5); }, "timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuorvaleError english = c.fail();
        QuorvaleError chinese = [&] {
            settings::testing::ScopedOverride zh([](SettingsSnapshot& s) { s.language = "cn"; });
            return c.fail();
        }();
        EXPECT_NE(english.message(), chinese.message());  // really built in the other language
        EXPECT_EQ(protocol::quorvale_error_kind(english), c.kind);
        EXPECT_EQ(protocol::quorvale_error_kind(chinese), c.kind);
        // copies keep what the kind is decided on
        QuorvaleError copy = chinese;
        EXPECT_EQ(protocol::quorvale_error_kind(copy), c.kind);
    }
}

TEST(Kind, EveryListedPrefixMaps) {
    for (std::string_view p :
         {"missing target", "missing param:", "missing string param:", "missing number param:",
          "missing numeric param:", "missing array param:", "missing headers param:", "drag-in requires ",
          "zoom step must ", "zoom factor must ", "select requires one of:", "unsupported snapshot mode:",
          "unsupported snapshot format:", "invalid batch command `", "invalid batch command quoting:",
          "history index must be >= 1", "history index out of range:", "unknown navigation token:",
          "header values must be strings:", "array param must contain only strings:",
          "array param must contain only integers:", "tab.close requires targets or others=true",
          "find-in-page text must not be empty", "select-text requires end >= start",
          "select-range requires end >= start", "upload file "}) {
        SCOPED_TRACE(std::string(p));
        EXPECT_TRUE(protocol::detail_maps_to_invalid_input(p));
        EXPECT_FALSE(protocol::detail_maps_to_invalid_input(p.substr(0, p.size() - 1)));
    }
}
