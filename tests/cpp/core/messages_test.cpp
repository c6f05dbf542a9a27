/*
 * Checks the texts that the message builders produce in English and in Chinese. Each table row
 * stores a call instead of a finished string, because the same call is made twice: once with the
 * language unset, which gives English, and once inside a temporary override. The second test makes
 * one call before, during and after such an override to show that the language is looked up each
 * time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "settings.hpp"
#include "settings_testing.hpp"

using namespace quorvale;
namespace st = quorvale::settings;

namespace {

struct Case {
    // Says which argument pattern the row stands for. It appears only in failure output, so
    // repeated values do no harm.
    const char* shape;
    // Must build the message anew on each call. A lambda that returned a string captured earlier
    // would give the same language in both comparisons.
    std::function<std::string()> build;
    std::string en;
    std::string zh;
};

// Runs the call with Chinese in force. The returned string is complete before the override is
// destroyed, so the caller gets Chinese text while the setting is already back to what it was.
std::string in_chinese(const std::function<std::string()>& f) {
    // The blanks and mixed case are part of the check: the code has to be normalised before it
    // selects Chinese.
    st::testing::ScopedOverride zh([](SettingsSnapshot& s) { s.language = " ZH_cn "; });
    return f();
}

}  // namespace

// Covers the ways in which arguments enter a text: numbers, paths, named pairs with a word for
// each language, optional details and templates. The two languages may order the arguments
// differently. The download status row has the status first in English and the address first in
// Chinese, so a change to one template must keep its own order.
TEST(Messages, EnglishAndChinese) {
    const Case cases[] = {
        {"no arguments", [] { return st::empty_locator_not_allowed_message(); }, "empty locator is not allowed",
         "定位符不能为空"},
        {"no arguments", [] { return st::no_new_tab_message(); }, "failed to wait for new tab", "没有等到新标签页"},
        {"no arguments, a tab gone", [] { return st::new_tab_closed_message(); },
         "the new tab closed before it could be taken over", "新标签页在接管之前已关闭"},
        {"one text", [] { return st::unsupported_key_message("F13"); }, "unsupported key: F13", "不支持的按键: F13"},
        {"text before template text", [] { return st::clipboard_secure_context_required_message("read_clipboard"); },
         "read_clipboard() requires a secure-context page with navigator.clipboard",
         "read_clipboard() 需要 secure-context 页面并支持 navigator.clipboard"},
        {"two texts", [] { return st::page_operation_failed_message("Page::refresh()", "Error -32000: x"); },
         "page operation Page::refresh() failed: Error -32000: x", "页面操作 Page::refresh() 失败: Error -32000: x"},
        {"full-width brackets", [] { return st::wait_for_locator_timed_out_message("#a", "timeout"); },
         "wait for element timed out: #a (timeout)", "等待元素超时: #a（timeout）"},
        {"text and unsigned", [] { return st::xpath_segment_not_found_message("div", 3); },
         "xpath segment `div[3]` not found", "没有找到 xpath 片段 `div[3]`"},
        {"float", [] { return st::zoom_factor_must_be_positive_message(0.5); },
         "zoom factor must be a positive finite number: 0.5", "zoom factor 必须是有限正数，当前为 0.5"},
        {"float NaN", [] { return st::zoom_factor_must_be_positive_message(std::nan("")); },
         "zoom factor must be a positive finite number: NaN", "zoom factor 必须是有限正数，当前为 NaN"},
        {"float integral", [] { return st::zoom_factor_must_be_positive_message(-1.0); },
         "zoom factor must be a positive finite number: -1", "zoom factor 必须是有限正数，当前为 -1"},
        {"float out of range", [] { return st::zoom_factor_out_of_range_message(6); },
         "zoom factor must be from 0.25 to 5: 6", "zoom factor 必须在 0.25 到 5 之间，当前为 6"},
        {"path and text", [] { return st::screenshot_write_failed_message("/no/s.png", "denied"); },
         "failed to write screenshot file /no/s.png: denied", "写入截图文件 /no/s.png 失败: denied"},
        {"text and float", [] { return st::number_must_be_finite_message("pixels", INFINITY); },
         "pixels must be a finite number: inf", "pixels 必须是有限数，当前为 inf"},
        {"pair", [] { return st::component_state_lock_poisoned_message(st::guarded_state::page_cache); },
         "page cache lock poisoned", "页面缓存锁已损坏"},
        {"pair", [] { return st::component_not_active_start_message(st::component::upload_tracker); },
         "upload tracker is not active; call start() first", "上传跟踪器未处于活动状态，请先调用 start()"},
        {"pair and text", [] { return st::component_not_running_with_error_message(st::component::listener, "boom"); },
         "listener is not running: boom", "监听器未运行: boom"},
        {"pair in the middle", [] { return st::value_did_not_return_message("title", st::expected_shape::a_string_or_null, "42"); },
         "title did not return a string or null: 42", "title 未返回字符串或 null: 42"},
        {"pair, path, text",
         [] { return st::browser_config_path_failed_message(st::profile_action::write_chrome_preferences, "/p/Preferences", "denied"); },
         "failed to write Chrome Preferences at browser config path /p/Preferences: denied",
         "写入 Chrome Preferences时处理浏览器配置路径 /p/Preferences 失败: denied"},
        {"pair, path, text",
         [] { return st::browser_temp_dir_create_failed_message(st::directory_kind::user_data, "/tmp/q", "full"); },
         "failed to create browser user data temp dir /tmp/q: full", "创建浏览器用户数据临时目录 /tmp/q 失败: full"},
        {"pair, two texts", [] { return st::invalid_regex_message(st::rule_kind::intercept, "(", "missing )"); },
         "invalid intercept regex `(`: missing )", "无效的拦截规则正则 `(`: missing )"},
        {"path not UTF-8", [] { return st::build_file_url_failed_message(std::filesystem::path("/a\xff" "b")); },
         "failed to build file url for /a\uFFFD" "b", "无法为 /a\uFFFD" "b 构造 file url"},
        {"three texts", [] { return st::session_request_failed_message("GET", "http://h/", "refused"); },
         "session GET request failed for http://h/: refused", "session GET 请求 http://h/ 失败: refused"},
        {"action, path, text", [] { return st::session_local_file_failed_message("open", "/x", "gone"); },
         "failed to open session local file /x: gone", "session 本地文件 open 失败 /x: gone"},
        // Builders with their own rules.
        {"cert word", [] { return st::session_cert_read_failed_message("key", "/k.pem", "denied"); },
         "failed to read key /k.pem: denied", "读取 session 密钥 /k.pem 失败: denied"},
        {"cert word", [] { return st::session_cert_read_failed_message("cert", "/c.pem", "denied"); },
         "failed to read cert /c.pem: denied", "读取 session 证书 /c.pem 失败: denied"},
        {"cert word", [] { return st::session_cert_read_failed_message("Cert", "/c.pem", "denied"); },
         "failed to read Cert /c.pem: denied", "读取 session Cert /c.pem 失败: denied"},
        {"optional detail", [] { return st::invalid_url_message("foo"); }, "invalid url `foo`, maybe add `http://`?",
         "无效的 url `foo`，也许要加上 `http://`？"},
        {"optional detail", [] { return st::invalid_url_message("foo", ""); }, "invalid url `foo`, maybe add `http://`?",
         "无效的 url `foo`，也许要加上 `http://`？"},
        {"optional detail", [] { return st::invalid_url_message("foo", " \u3000 "); },
         "invalid url `foo`, maybe add `http://`?", "无效的 url `foo`，也许要加上 `http://`？"},
        {"optional detail", [] { return st::invalid_url_message("foo", "  bad host "); },
         "invalid url `foo`, maybe add `http://`?: bad host", "无效的 url `foo`，也许要加上 `http://`？: bad host"},
        {"optional detail", [] { return st::invalid_file_url_message("/x", "\tno path\n"); }, "invalid file url: /x: no path",
         "无效的 file url: /x: no path"},
        {"two names", [] { return st::element_index_must_start_message("nth"); }, "nth: index must be >= 1", "nth: index 必须 >= 1"},
        {"two names", [] { return st::relative_index_must_start_message("nth"); }, "nth: index must be >= 1", "nth: index 必须 >= 1"},
        {"filled then chosen", [] { return st::role_locator_invalid_message("role=x[name=y"); },
         "invalid role locator: role=x[name=y", "无效的 role 定位符：role=x[name=y"},
        {"filled then chosen", [] { return st::semantic_locator_requires_non_empty_value_message("role name"); },
         "role name locator requires a non-empty value", "role name 定位符需要非空值"},
        // Arguments are inserted literally.
        {"literal braces", [] { return st::invalid_css_selector_message("a{}", "{} at {}"); },
         "invalid css selector `a{}`: {} at {}", "无效的 css selector `a{}`: {} at {}"},
        // Fixed texts, labels and templates chosen at the failure site.
        {"fixed text", [] { return st::localized(st::fixed_text::javascript_execution_timed_out); },
         "javascript execution timed out", "JavaScript 执行超时"},
        {"fixed text", [] { return st::localized(st::fixed_text::click_element_covered); },
         "click failed because element is covered", "点击失败，因为元素被遮挡"},
        {"label", [] { return st::localized_error_with_detail(st::label::invalid_xpath_html, " x "); },
         "invalid xpath html:  x ", "无效的 xpath HTML:  x "},
        {"label", [] { return st::localized_error_with_detail(st::label::invalid_xpath_html, " \n"); },
         "invalid xpath html", "无效的 xpath HTML"},
        {"template", [] { return st::localized_fill(st::template_text::relocation_matched_many, {3, "#a"}); },
         "relocation query matched 3 elements: #a", "重新定位查询匹配了 3 个元素：#a"},
        {"template", [] { return st::localized_fill(st::template_text::auto_port_scope_invalid, {-1, 5}); },
         "auto_port scope must satisfy 0 < start < end, got (-1, 5)", "auto_port 范围必须满足 0 < start < end，当前为 (-1, 5)"},
        {"template, swapped", [] { return st::download_request_status_text(404, "http://h/f"); },
         "download request returned status 404 for http://h/f", "下载请求 http://h/f 返回状态码 404"},
    };
    for (const auto& c : cases) {
        // The English text is added because several rows share one shape, and the shape alone
        // would not tell which of them failed.
        SCOPED_TRACE(std::string(c.shape) + ": " + c.en);
        // Relies on the default language being in force. An override left active by another test
        // would make the English half of the table fail.
        EXPECT_EQ(c.build(), c.en);
        // Uses the very same callable as the line above, so a difference between the two texts can
        // only come from the language setting.
        EXPECT_EQ(in_chinese(c.build), c.zh);
    }
}

// Guards against a message, or the choice of language, being kept from an earlier call. Such a
// cache would return the first text again for the second or third call.
TEST(Messages, LanguageIsReadAtEveryCall) {
    const auto before = st::no_new_tab_message();
    // The override exists only inside this call, so the next line already runs with the former
    // setting.
    const auto during = in_chinese([] { return st::no_new_tab_message(); });
    // Without this third call, a language that stuck after its first use in Chinese would go
    // unnoticed.
    const auto after = st::no_new_tab_message();
    EXPECT_EQ(before, "failed to wait for new tab");
    EXPECT_EQ(during, "没有等到新标签页");
    // Compared with the first result, which is itself checked against the literal above, so all
    // three calls are pinned.
    EXPECT_EQ(after, before);
}
