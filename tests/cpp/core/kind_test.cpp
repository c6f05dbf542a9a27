/*
 * Pins the kind string that protocol::quorvale_error_kind gives for an error. A stale_ref reason
 * in the outermost diagnostic comes first, then a code set on the error, and otherwise the variant
 * of the root error decides. The first test runs through this order with errors mostly made by
 * hand. The second takes errors from the real checks, builds each in two languages and expects the
 * same kind both times.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include "browser/launch_options.hpp"
#include "browser/runner.hpp"
#include "browser/tabs.hpp"
#include "locator/locator.hpp"
#include "page/operations.hpp"
#include "protocol.hpp"
#include "settings.hpp"
#include "settings_testing.hpp"
#include "tracker/filter.hpp"
#include "upload/upload.hpp"

using namespace quorvale;

namespace {

using Code = QuorvaleError::Code;

// Wraps e in one more diagnostic layer. With std::nullopt the layer is still added but has no
// reason, which is how the table hides an inner stale_ref: Timeout with "stale_ref" gives
// stale_ref, while ElementNotFound with "stale_ref" under an empty layer gives element_not_found.
QuorvaleError with_reason(QuorvaleError e, std::optional<std::string> reason) {
    ErrorDiagnostic d;
    d.failure_reason = std::move(reason);
    return std::move(e).diagnosed(d);
}

// The table also holds this same text without the code and expects browser_operation there, so the
// pair shows that the code makes the difference.
QuorvaleError daemon_error() {
    return QuorvaleError::BrowserOperation("daemon transient for session `abc`").with_code(Code::DaemonTransient);
}

// The result is not tested for success before error() is read, so path has to be one that the
// upload check refuses.
QuorvaleError refused_upload(const std::string& path) { return upload::check_upload_file(path).error(); }

}  // namespace

TEST(Kind, Table) {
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
        {with_reason(daemon_error(), "stale_ref"), "stale_ref"},
        // The code of the root error, under any diagnostic, also when set after wrapping.
        {daemon_error(), "daemon_transient"},
        {with_reason(daemon_error(), "other"), "daemon_transient"},
        {with_reason(with_reason(QuorvaleError::PageOperation("x"), "other"), std::nullopt).with_code(Code::InvalidInput),
         "invalid_input"},
        // The text decides nothing: texts that look like refused input, also the caller's own
        // words inside a message, keep the variant's kind.
        {QuorvaleError::BrowserOperation(settings::zoom_factor_must_be_positive_message(-1)), "browser_operation"},
        {QuorvaleError::PageOperation(settings::zoom_factor_must_be_positive_message(-1)), "page_operation"},
        {QuorvaleError::BrowserOperation("daemon transient for session `abc`"), "browser_operation"},
        {launch::browser_command_error("Target.closeTarget", "Error -32602: targets must be a string or string array"),
         "browser_operation"},
        {LoadMode::parse("x must be an object").error(), "browser_operation"},
        {TargetMatcher::regexes({"x must be an object("}, settings::rule_kind::listener).error(), "browser_operation"},
    };
    // The trace uses debug() because message() leaves out the diagnostics, and several rows differ
    // only in those.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.debug());
        EXPECT_EQ(protocol::quorvale_error_kind(c.error), c.kind);
    }
}

// The kind is set where the error is made, not read from the language it came out in.
TEST(Kind, SameInEnglishAndChinese) {
    // The parent directory is not created here either, so the path names no file as long as
    // nothing else makes it.
    const std::string missing = (std::filesystem::path(::testing::TempDir()) / "quorvale-kind-none" / "f").string();
    // A path that exists but is not a regular file, which the upload check has to refuse as well.
    const std::string directory = ::testing::TempDir();
    // fail is a function and not a finished error because the detail text is fixed when the error
    // is made, so each row has to be built once per language. The NUL row passes a length of 3 to
    // std::string, as construction from the bare literal would stop at the first NUL and leave
    // just "a".
    struct Case {
        const char* name;
        std::function<QuorvaleError()> fail;
        std::string_view kind;
    } cases[] = {
        {"zoom factor", [] { return page::check_zoom_factor(-1).error(); }, "invalid_input"},
        {"zoom factor zero", [] { return page::check_zoom_factor(0).error(); }, "invalid_input"},
        {"zoom factor NaN", [] { return page::check_zoom_factor(std::nan("")).error(); }, "invalid_input"},
        {"zoom factor, diagnosed", [] { return with_reason(page::check_zoom_factor(0).error(), "other"); },
         "invalid_input"},
        {"upload path with NUL", [] { return refused_upload(std::string("a\0", 3)); }, "invalid_input"},
        {"upload path with line feed", [] { return refused_upload("a\nb"); }, "invalid_input"},
        {"upload file missing", [&] { return refused_upload(missing); }, "invalid_input"},
        {"upload file a directory", [&] { return refused_upload(directory); }, "invalid_input"},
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
        // The override lives only inside this lambda. The error is built before it is dropped, and
        // everything after the lambda runs in the starting language again.
        QuorvaleError chinese = [&] {
            settings::testing::ScopedOverride zh([](SettingsSnapshot& s) { s.language = "cn"; });
            return c.fail();
        }();
        // Both messages are rendered in the same language here, so a difference can only come from
        // the detail stored at construction. Without this check a row whose text ignored the
        // setting would pass the kind checks and prove nothing.
        EXPECT_NE(english.message(), chinese.message());  // really built in the other language
        EXPECT_EQ(protocol::quorvale_error_kind(english), c.kind);
        EXPECT_EQ(protocol::quorvale_error_kind(chinese), c.kind);
        // copies keep what the kind is decided on
        QuorvaleError copy = chinese;
        // A copy that lost the code of a refused input would fall back to the kind of its variant
        // and no longer give invalid_input.
        EXPECT_EQ(protocol::quorvale_error_kind(copy), c.kind);
    }
}
