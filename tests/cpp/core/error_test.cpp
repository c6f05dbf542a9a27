/*
 * Checks how an error value is shown and how its wrapping behaves. The same error object is read
 * as a user message in English and in Chinese, as a debug form that shows the whole chain, and
 * through root(), inner() and diagnostic(). diagnosed() adds one layer around an error. message()
 * shows only the innermost error, while debug() also prints each layer's diagnostic, and both
 * rules are pinned here with exact text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "error.hpp"
#include "settings.hpp"
#include "settings_testing.hpp"

using namespace quorvale;
using Kind = QuorvaleError::Kind;

namespace {

// Sets all nine fields that the debug form prints, so a field that found its way into message()
// would break the expected text in DisplayText.
ErrorDiagnostic full_diagnostic() {
    ErrorDiagnostic d;
    d.operation = "fill";
    d.locator = "#q";
    d.url = "http://127.0.0.1/";
    d.timeout_ms = 1500;
    d.matched_count = 2;
    d.element_state = "hidden";
    d.failure_reason = "stale_ref";
    d.current_revision = "r2";
    d.expected_revision = "r1";
    return d;
}

}  // namespace

TEST(Error, DisplayText) {
    struct Case {
        QuorvaleError error;
        const char* en;
        const char* zh;
    } cases[] = {
        {QuorvaleError::BrowserLaunch("x"), "browser launch failed: x", "浏览器启动失败: x"},
        {QuorvaleError::BrowserOperation("x"), "browser operation failed: x", "浏览器操作失败: x"},
        {QuorvaleError::PageOperation("x"), "page operation failed: x", "页面操作失败: x"},
        {QuorvaleError::ElementNotFound("div.x"), "element not found: div.x", "没有找到元素: div.x"},
        {QuorvaleError::ElementDetached("x"), "element is detached: x", "元素已失效: x"},
        {QuorvaleError::ElementAmbiguous("x"), "element relocation is ambiguous: x", "元素重新定位存在歧义: x"},
        {QuorvaleError::UnsupportedLocator("x"), "unsupported locator syntax: x", "定位符语法不受支持: x"},
        {QuorvaleError::UnsupportedOperation("x"), "unsupported operation: x", "不支持的操作: x"},
        {QuorvaleError::JavaScript("x"), "javascript evaluation failed: x", "JavaScript 执行失败: x"},
        {QuorvaleError::Http("x"), "http operation failed: x", "HTTP 操作失败: x"},
        {QuorvaleError::Io(""), "io error", "IO 错误"},
        {QuorvaleError::Timeout("x"), "timeout waiting for locator: x", "等待超时: x"},
        {QuorvaleError::Serialization("x"), "serialization error: x", "序列化错误: x"},
        // Blank after trimming drops the separator; otherwise the detail is kept untrimmed.
        {QuorvaleError::Io(" \t\r\n"), "io error", "IO 错误"},
        {QuorvaleError::Io("\u3000\u00a0"), "io error", "IO 错误"},
        {QuorvaleError::Io("\u200b"), "io error: \u200b", "IO 错误: \u200b"},
        {QuorvaleError::Io(" x "), "io error:  x ", "IO 错误:  x "},
        // Diagnostics never show; nested Diagnosed shows the root.
        {QuorvaleError::Diagnosed(QuorvaleError::Diagnosed(QuorvaleError::ElementDetached("gone"), full_diagnostic()),
                                  ErrorDiagnostic{}),
         "element is detached: gone", "元素已失效: gone"},
        {QuorvaleError::Timeout("{} ms").diagnosed(full_diagnostic()), "timeout waiting for locator: {} ms",
         "等待超时: {} ms"},
    };
    // The trace carries the English text, so a failure names its row in the table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.en);
        EXPECT_EQ(c.error.message(), c.en);
        // Put in after the English check and dropped at the end of the loop body, so the next row
        // starts in English again. The error is not rebuilt: message() picks the language when it
        // is called.
        settings::testing::ScopedOverride zh([](SettingsSnapshot& s) { s.language = "zh_cn"; });
        EXPECT_EQ(c.error.message(), c.zh);
    }
}

TEST(Error, RootAndDiagnosed) {
    auto inner = QuorvaleError::ElementDetached("gone");
    ErrorDiagnostic click, outer;
    click.operation = "click";
    outer.operation = "outer";
    // diagnosed() is called on a temporary copy, here and in the next line, so inner and once stay
    // as they were and inner can be checked as an error without a diagnostic below.
    auto once = QuorvaleError(inner).diagnosed(click);
    auto twice = QuorvaleError(once).diagnosed(outer);

    // Compared by address: root() of an error that was never wrapped is the error itself, not a
    // copy of it.
    EXPECT_EQ(&inner.root(), &inner);
    EXPECT_EQ(twice.kind(), Kind::Diagnosed);
    // ASSERT rather than EXPECT, because the next lines dereference inner() and must not run when
    // it is null.
    ASSERT_NE(twice.inner(), nullptr);
    EXPECT_EQ(twice.inner()->kind(), Kind::Diagnosed);  // nothing flattens the chain
    EXPECT_EQ(twice.diagnostic()->operation, "outer");
    EXPECT_EQ(twice.inner()->diagnostic()->operation, "click");
    EXPECT_EQ(twice.root().kind(), Kind::ElementDetached);
    EXPECT_EQ(twice.root().detail(), "gone");
    // Two layers were added, so two steps inward (outer, then click) reach the ElementDetached
    // error, and root() must return that same object.
    EXPECT_EQ(&twice.root(), twice.inner()->inner());
    // An error without a diagnostic answers null to both calls, so a caller has to check the
    // pointer before using it.
    EXPECT_EQ(inner.diagnostic(), nullptr);
    EXPECT_EQ(inner.inner(), nullptr);

    // Copies are deep.
    QuorvaleError copy = twice;
    // The addresses differ while the debug text is equal: the copy owns a chain of its own with
    // the same content. Assigning to the copy then replaces that chain and must leave the one in
    // twice untouched.
    EXPECT_NE(copy.inner(), twice.inner());
    EXPECT_EQ(copy.debug(), twice.debug());
    copy = QuorvaleError::Io("x");
    EXPECT_EQ(twice.root().detail(), "gone");
}

TEST(Error, DebugFormNamesVariantAndEveryDiagnosticField) {
    // Quotes inside the detail come out escaped, so the end of the detail stays recognisable in
    // the output.
    EXPECT_EQ(QuorvaleError::ElementNotFound("div \"x\"").debug(), "ElementNotFound(\"div \\\"x\\\"\")");
    ErrorDiagnostic d;
    d.operation = "fill";
    d.timeout_ms = 1500;
    const auto text = QuorvaleError::Timeout("t").diagnosed(d).debug();
    // The whole string is compared, so the order of the fields counts too. Set fields print as
    // Some(...), with quotes for text and none for numbers, and unset ones as None instead of
    // being left out.
    EXPECT_EQ(text,
              "Diagnosed { error: Timeout(\"t\"), diagnostic: ErrorDiagnostic { operation: Some(\"fill\"), "
              "locator: None, url: None, timeout_ms: Some(1500), matched_count: None, element_state: None, "
              "failure_reason: None, current_revision: None, expected_revision: None } }");
}

TEST(Error, FromIo) {
    const auto ec = std::make_error_code(std::errc::no_such_file_or_directory);
    const auto e = QuorvaleError::from_io(ec);
    EXPECT_EQ(e.kind(), Kind::Io);
    // The expected text is taken from the error code itself, since its wording depends on the
    // standard library and platform.
    EXPECT_EQ(e.detail(), ec.message());
    EXPECT_EQ(e.message(), "io error: " + ec.message());
}
