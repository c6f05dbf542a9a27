/*
 * Builds the texts of the library's errors and notices in English or Chinese. A message function
 * hands a pair of templates and its values to localized_fill, which asks language_is_chinese()
 * once and fills the chosen template through fill_args and fill_views; texts without values go to
 * localized_message instead. The language is read when the message is built, so a finished message
 * keeps its language if the setting changes later. Values replace "{}" strictly from left to
 * right, so the order of the arguments is part of each template. Nothing here checks the values or
 * raises the errors: callers decide when a message applies.
 */
#include "messages.hpp"

#include "platform/text/number.hpp"
#include "platform/text/unicode.hpp"
#include "settings.hpp"

#include <vector>

namespace quorvale::settings {

namespace text = platform::text;

// A number or a path reads the same in both languages, so zh is copied from en. Members are
// initialised in the order of their declaration, hence en has to be declared before zh in the
// class.
TemplateArg::TemplateArg(double v) : en(text::format_float(v)), zh(en) {}
TemplateArg::TemplateArg(const std::filesystem::path& p) : en(path_text(p)), zh(en) {}

// On POSIX systems native() gives the path's raw bytes, which need not be UTF-8, hence the
// conversion. The result is meant for showing; it should not be used to open the file again.
std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

namespace {

// Copies the template in one pass, putting the next value in place of each "{}". Inserted values
// are not scanned, so a selector or script text that itself holds "{}" cannot take the place of a
// later argument. With too few values the remaining "{}" stay as they are; surplus values are
// dropped without an error. "{}[{}]" with "div" and "3" gives "div[3]".
std::string fill_views(std::string_view tmpl, const std::string_view* next, const std::string_view* end) {
    std::string out;
    out.reserve(tmpl.size() + 32);
    std::size_t i = 0;
    while (i < tmpl.size()) {
        // The test of next comes first, as it guards the dereference below. compare() clips its
        // range to the end of the template, so a lone "{" as the last character is compared as one
        // character, does not match and is copied as it stands.
        if (next != end && tmpl.compare(i, 2, "{}") == 0) {
            out += *next++;
            i += 2;
        } else {
            out += tmpl[i++];
        }
    }
    return out;
}

// Takes the language as a parameter rather than asking for it, so that the caller can choose
// template, argument order and language together. The flag must agree with the template passed, or
// Chinese words would land in an English sentence.
std::string fill_args(std::string_view tmpl, std::initializer_list<TemplateArg> args, bool chinese) {
    // The views point into the strings held by args, which outlive this call; fill_views copies
    // them into its result before the vector goes. Returning or storing the views would leave them
    // dangling.
    std::vector<std::string_view> views;
    views.reserve(args.size());
    for (const auto& a : args) views.emplace_back(chinese ? a.zh : a.en);
    return fill_views(tmpl, views.data(), views.data() + views.size());
}

// Optional detail appended after ": " when it is not blank, trimmed.
Message with_optional_detail(Message base, std::optional<std::string_view> detail) {
    // A missing detail and a blank one are treated alike, so no message ends in a bare ": ". A
    // detail of "  bad port " turns "invalid file url: x" into "invalid file url: x: bad port".
    if (detail) {
        auto d = text::trim(*detail);
        if (!d.empty()) {
            base += ": ";
            base += d;
        }
    }
    return base;
}

}  // namespace

// Fills one template without regard to language. A caller with two languages fills both and lets
// localized_message choose, which works as long as the values need no translation.
std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> args) {
    return fill_views(tmpl, args.begin(), args.end());
}

// The language is asked once and used for both the template and the arguments, so the two cannot
// disagree within a message. One argument list serves both templates, so the Chinese wording must
// name the values in the same order as the English; download_request_status_text shows the way out
// when it does not.
Message localized_fill(std::string_view english, std::string_view chinese, std::initializer_list<TemplateArg> args) {
    const bool chinese_text = language_is_chinese();
    return fill_args(chinese_text ? chinese : english, args, chinese_text);
}

Message localized_fill(TextPair templates, std::initializer_list<TemplateArg> args) {
    return localized_fill(templates.en, templates.zh, args);
}

// For a pair of finished texts: no filling takes place, so a "{}" in either is not replaced here.
Message localized(TextPair t) { return localized_message(t.en, t.zh); }

// Only the label comes in two languages; the detail, usually an error text from elsewhere, is a
// single text passed on for either one.
Message localized_error_with_detail(TextPair label, std::string_view detail) {
    return localized_error_with_detail(label.en, label.zh, detail);
}

// The two templates name the values in opposite orders, status first in English and address first
// in Chinese, so localized_fill with its single argument list does not fit. Each branch pairs a
// template with its own order and flag; all three have to change together.
Message download_request_status_text(std::uint64_t status, std::string_view address) {
    if (!language_is_chinese()) return fill_args(template_text::download_request_status.en, {status, address}, false);
    return fill_args(template_text::download_request_status.zh, {address, status}, true);
}

// Locator::parse uses this when nothing is left of the whole text after trimming, so a locator of
// blanks alone counts as empty.
Message empty_locator_not_allowed_message() {
    return localized_message("empty locator is not allowed", "定位符不能为空");
}

Message text_locator_requires_non_empty_text_message() {
    return localized_message("text locator requires non-empty text", "text 定位符需要非空文本");
}

// The kind is put in untranslated in both languages. It need not be a locator prefix:
// parse_role_locator passes "role name" when the name in role=button[name=""] is empty, which
// gives "role name locator requires a non-empty value".
Message semantic_locator_requires_non_empty_value_message(std::string_view kind) {
    return localized_message(fill_template("{} locator requires a non-empty value", {kind}), fill_template("{} 定位符需要非空值", {kind}));
}

// Receives the whole locator, prefix included, so the user sees what was typed:
// role=button[name=OK without its closing bracket is reported as "invalid role locator:
// role=button[name=OK".
Message role_locator_invalid_message(std::string_view locator) {
    return localized_message(fill_template("invalid role locator: {}", {locator}), fill_template("无效的 role 定位符：{}", {locator}));
}

// Reached for an "@" locator that has no "=" and is not an element reference. "@title" is reported
// in full, while "@e12" is taken as a reference and does not come here.
Message attribute_locator_requires_assignment_message(std::string_view locator) {
    return localized_fill("attribute locator requires @name=value form: {}", "属性定位符需要 @name=value 格式: {}", {locator});
}

// The number is the limit, not the depth that was found: Locator::parse passes kMaxCssNesting, so
// any deeper selector reads "nested more than 1000 levels deep".
Message css_selector_too_deep_message(std::uint64_t levels) {
    return localized_fill("css selector nested more than {} levels deep", "css selector 嵌套超过 {} 层", {levels});
}

// As with the nesting message, the caller passes the limit (32768) and not the measured length.
// The words about strings matter: a long attribute value does not count, so shortening it would
// not help the user.
Message css_selector_too_long_message(std::uint64_t characters) {
    return localized_fill("css selector longer than {} characters outside its strings",
                          "css selector 在字符串之外超过 {} 个字符", {characters});
}

Message xpath_too_long_message(std::uint64_t characters) {
    return localized_fill("xpath longer than {} characters outside its strings", "xpath 在字符串之外超过 {} 个字符",
                          {characters});
}

// Locator::from_by passes the strategy name after trimming and lower-casing, so " Foo " is shown
// as "foo" and not as it was given.
Message unsupported_by_locator_message(std::string_view by) {
    return localized_fill("unsupported By locator: {}", "不支持的 By 定位符: {}", {by});
}

Message invalid_css_selector_message(std::string_view selector, std::string_view error) {
    return localized_fill("invalid css selector `{}`: {}", "无效的 css selector `{}`: {}", {selector, error});
}

Message invalid_xpath_query_message(std::string_view expression, std::string_view error) {
    return localized_fill("invalid xpath `{}`: {}", "无效的 xpath `{}`: {}", {expression, error});
}

Message element_index_must_start_message(std::string_view what) {
    return localized_fill("{}: index must be >= 1", "{}: index 必须 >= 1", {what});
}

// Shares the wording of the element index message, so a change there changes this one as well.
Message relative_index_must_start_message(std::string_view what) {
    return element_index_must_start_message(what);
}

Message wait_for_locator_timed_out_message(std::string_view locator, std::string_view error) {
    return localized_fill("wait for element timed out: {} ({})", "等待元素超时: {}（{}）", {locator, error});
}

Message xpath_path_not_found_message(std::string_view path) {
    return localized_fill("xpath path `{}` not found", "没有找到 xpath 路径 `{}`", {path});
}

Message unsupported_xpath_path_message(std::string_view path) {
    return localized_fill("unsupported xpath path `{}`", "不支持的 xpath 路径 `{}`", {path});
}

// The square brackets belong to the template and only the braces are replaced: tag "div" and
// position 3 give "xpath segment `div[3]` not found".
Message xpath_segment_not_found_message(std::string_view tag, std::uint64_t position) {
    return localized_fill("xpath segment `{}[{}]` not found", "没有找到 xpath 片段 `{}[{}]`", {tag, position});
}

Message invalid_xpath_segment_index_message(std::string_view segment) {
    return localized_fill("invalid xpath segment index for `{}`", "xpath 片段 `{}` 的序号无效", {segment});
}

Message shadow_root_xpath_css_path_unresolved_message(std::string_view path, std::string_view error) {
    return localized_fill("shadow root xpath css path `{}` could not be resolved: {}", "ShadowRoot xpath css path `{}` 无法解析: {}", {path, error});
}

Message browser_launch_operation_failed_message(std::string_view operation, std::string_view error) {
    return localized_fill("browser launch operation {} failed: {}", "浏览器启动操作 {} 失败: {}", {operation, error});
}

Message browser_command_failed_message(std::string_view operation, std::string_view error) {
    return localized_fill("browser command {} failed: {}", "浏览器命令 {} 执行失败: {}", {operation, error});
}

// The action is a pair because it is part of the sentence. Its English form has to follow "failed
// to", as a bare verb phrase does; its Chinese form has to stand before "时". The path and the
// error are the same in both.
Message browser_config_path_failed_message(TextPair action, const std::filesystem::path& path, std::string_view error) {
    return localized_fill("failed to {} at browser config path {}: {}", "{}时处理浏览器配置路径 {} 失败: {}", {action, path, error});
}

Message browser_temp_dir_create_failed_message(TextPair dir_kind, const std::filesystem::path& path, std::string_view error) {
    return localized_fill("failed to create browser {} temp dir {}: {}", "创建浏览器{}临时目录 {} 失败: {}", {dir_kind, path, error});
}

Message invalid_launch_options_ini_field_message(std::string_view field, std::string_view error) {
    return localized_fill("invalid {} in launch options ini: {}", "launch options ini 中的 {} 无效: {}", {field, error});
}

Message invalid_launch_options_ini_field_expected_message(std::string_view field, std::string_view expected) {
    return localized_fill("invalid {} in launch options ini: expected {}", "launch options ini 中的 {} 无效: 期望 {}", {field, expected});
}

// The accepted names are written out in both templates rather than passed in. If the set of modes
// changes, both texts need the change too.
Message invalid_load_mode_message(std::string_view value) {
    return localized_fill("load mode must be one of normal/eager/none, got {}", "加载模式必须是 normal/eager/none 之一，当前为 {}", {value});
}

Message invalid_download_file_exists_mode_message(std::string_view value) {
    return localized_fill("download file-exists mode must be one of rename/overwrite/skip, got {}", "下载文件已存在策略必须是 rename/overwrite/skip 之一，当前为 {}", {value});
}

Message no_new_tab_message() {
    return localized_message("failed to wait for new tab", "没有等到新标签页");
}

Message new_tab_closed_message() {
    return localized_message("the new tab closed before it could be taken over", "新标签页在接管之前已关闭");
}

Message navigation_stopped_incomplete_message(std::string_view target) {
    return localized_fill("{} stopped loading before its document was complete", "{} 在文档完整之前停止了加载", {target});
}

// The detail goes after the complete sentence, not into a placeholder, so the same templates serve
// with and without one. Without a detail the message ends at "shows its error page instead".
Message navigation_error_page_message(std::string_view target, std::optional<std::string_view> detail) {
    return with_optional_detail(localized_fill("the browser could not load {} and shows its error page instead",
                                               "浏览器无法加载 {}，改为显示其错误页", {target}),
                                detail);
}

Message navigation_no_content_message(std::string_view target, std::int64_t status) {
    // The signed status is turned into text first and held in a local, so it stays alive while the
    // argument list is used to build the message.
    const auto code = std::to_string(status);
    return localized_fill("{} was answered with status {} and no document to show; the page stays on the one it had",
                          "{} 的应答状态为 {}，没有可显示的文档；页面停留在原来的文档", {target, code});
}

// Both values are plain strings, so the compiler would not notice a swap: the address actually
// shown comes first, the one that was awaited second.
Message navigation_went_elsewhere_message(std::string_view shown, std::string_view target) {
    return localized_fill("the page went to {} by itself before {} came", "页面自行转到了 {}，未等到 {}",
                          {shown, target});
}

Message page_operation_failed_message(std::string_view operation, std::string_view error) {
    return localized_fill("page operation {} failed: {}", "页面操作 {} 失败: {}", {operation, error});
}

Message page_connect_timed_out_message(std::string_view target) {
    return localized_fill("page connect timed out: {}", "页面连接超时: {}", {target});
}

// The first value opens the sentence and is expected to be a message that is already complete,
// such as a timeout; it keeps the language in which it was built. The dialog's own text comes from
// the page and may hold "{}" without harm, as filled values are not scanned again.
Message navigation_held_by_dialog_message(std::string_view timed_out, std::string_view type, std::string_view message) {
    return localized_fill("{}; a JavaScript {} dialog is open (\"{}\"); it holds back the navigation until it is answered",
                          "{}；JavaScript {} 对话框已打开（\"{}\"），回答之前它阻止导航", {timed_out, type, message});
}

Message dialog_of_left_document_message(std::string_view type, std::string_view message) {
    return localized_fill("the JavaScript {} dialog (\"{}\") belongs to a document that a navigation is replacing, and "
                          "the browser takes no answer for it; a new navigation leaves it behind",
                          "JavaScript {} 对话框（\"{}\"）属于正被导航替换的文档，浏览器不接受对它的回答；新的导航会离开它",
                          {type, message});
}

// Presence decides here, not content: only a missing directory selects the text about the
// temporary download directory. Callers that know no directory must therefore pass nullopt rather
// than an empty string.
Message navigation_downloaded_message(std::string_view target, std::optional<std::string_view> directory) {
    if (directory)
        return localized_fill("{} was downloaded instead of shown; the file goes into {}", "{} 被下载而没有显示；文件保存到 {}",
                              {target, *directory});
    return localized_fill("{} was downloaded instead of shown; the browser keeps the file in its temporary download "
                          "directory until it closes",
                          "{} 被下载而没有显示；浏览器把文件留在临时下载目录中，直到关闭", {target});
}

Message invalid_url_message(std::string_view address, std::optional<std::string_view> detail) {
    return with_optional_detail(localized_fill("invalid url `{}`, maybe add `http://`?", "无效的 url `{}`，也许要加上 `http://`？", {address}), detail);
}

Message invalid_file_url_message(std::string_view path_or_address, std::optional<std::string_view> detail) {
    return with_optional_detail(localized_fill("invalid file url: {}", "无效的 file url: {}", {path_or_address}), detail);
}

Message build_file_url_failed_message(const std::filesystem::path& path) {
    return localized_fill("failed to build file url for {}", "无法为 {} 构造 file url", {path});
}

// The actual length comes first and the limit second. Both have the same type, so a swap would
// compile and claim the opposite of what happened.
Message address_too_long_message(std::size_t length, std::size_t most) {
    return localized_fill("address of {} characters is longer than the browser opens ({} at most)",
                          "地址长 {} 个字符，超出浏览器可打开的长度（最多 {}）", {length, most});
}

Message browser_backed_page_only_message(std::string_view operation) {
    return localized_fill("{} is only available on browser-backed pages", "{} 仅适用于 browser-backed 页面", {operation});
}

Message frame_element_not_found_message(std::string_view locator) {
    return localized_fill("frame element not found: {}", "frame 元素未找到: {}", {locator});
}

Message frame_execution_context_unavailable_message(std::string_view frame_id) {
    return localized_fill("frame execution context is unavailable: {}", "frame 执行上下文不可用: {}", {frame_id});
}

// The Chinese sentence puts the failure ahead of the frame, yet still names frame_id before error.
// That keeps the order of the values equal to the English one and lets a single argument list
// serve both.
Message resolve_frame_owner_viewport_location_failed_message(std::string_view frame_id, std::string_view error) {
    return localized_fill("resolve frame owner viewport location failed for {}: {}", "解析 frame owner 视口位置失败，frame {}: {}", {frame_id, error});
}

Message value_unavailable_message(std::string_view what) {
    return localized_fill("{} is unavailable", "{} 不可用", {what});
}

// What was expected is a phrase inside the sentence, such as "a list", and so needs both
// languages. The Chinese template leaves no blank before it, as Chinese is written without one.
Message value_did_not_return_message(std::string_view what, TextPair expected, std::string_view value) {
    return localized_fill("{} did not return {}: {}", "{} 未返回{}: {}", {what, expected, value});
}

Message value_string_required_message(std::string_view what, std::string_view value) {
    return localized_fill("{} did not return a string: {}", "{} 未返回字符串: {}", {what, value});
}

Message value_string_compatible_required_message(std::string_view what, std::string_view value) {
    return localized_fill("{} did not return a string-compatible value: {}", "{} 未返回可转为字符串的值: {}", {what, value});
}

Message value_returned_non_string_entry_message(std::string_view what, std::string_view entry) {
    return localized_fill("{} returned a non-string entry: {}", "{} 返回了非字符串条目: {}", {what, entry});
}

Message zoom_factor_must_be_positive_message(double factor) {
    return localized_fill("zoom factor must be a positive finite number: {}", "zoom factor 必须是有限正数，当前为 {}", {factor});
}

Message screenshot_write_failed_message(const std::filesystem::path& path, std::string_view error) {
    return localized_fill("failed to write screenshot file {}: {}", "写入截图文件 {} 失败: {}", {path, error});
}

// The bounds 0.25 and 5 are fixed in both templates. A change to the range that callers accept has
// to be repeated here, or the message would name the old one.
Message zoom_factor_out_of_range_message(double factor) {
    return localized_fill("zoom factor must be from 0.25 to 5: {}", "zoom factor 必须在 0.25 到 5 之间，当前为 {}", {factor});
}

// What the page reports is taken as text, not as a number, so it can be shown exactly as read next
// to the factor that was asked for.
Message zoom_factor_not_applied_message(double factor, std::string_view reads) {
    return localized_fill("zoom factor {} did not take effect: the page's zoom reads {}", "zoom factor {} 未生效: 页面的 zoom 为 {}", {factor, reads});
}

Message element_still_in_document_message() {
    return localized_message("the element is still in the document", "元素仍在文档中");
}

Message number_must_be_finite_message(std::string_view name, double value) {
    return localized_fill("{} must be a finite number: {}", "{} 必须是有限数，当前为 {}", {name, value});
}

// The template adds the "()" itself, so the operation is passed as a bare name: "copy" becomes
// "copy() requires a secure-context page...".
Message clipboard_secure_context_required_message(std::string_view operation) {
    return localized_fill("{}() requires a secure-context page with navigator.clipboard", "{}() 需要 secure-context 页面并支持 navigator.clipboard", {operation});
}

Message unsupported_key_message(std::string_view key) {
    return localized_fill("unsupported key: {}", "不支持的按键: {}", {key});
}

Message element_operation_failed_message(std::string_view operation, std::string_view error) {
    return localized_fill("element operation {} failed: {}", "元素操作 {} 失败: {}", {operation, error});
}

Message shadow_root_operation_failed_message(std::string_view operation, std::string_view error) {
    return localized_fill("ShadowRoot operation {} failed: {}", "ShadowRoot 操作 {} 失败: {}", {operation, error});
}

Message element_rect_corners_parse_failed_message(std::string_view error) {
    return localized_fill("failed to parse element rect corners: {}", "解析元素 rect corners 失败: {}", {error});
}

Message element_rect_corners_unexpected_value_message(std::string_view value) {
    return localized_fill("element rect corners returned unexpected value: {}", "元素 rect corners 返回了非预期值: {}", {value});
}

Message value_coordinate_not_numeric_message(std::string_view what, std::string_view axis, std::string_view value) {
    return localized_fill("{} {} coordinate was not numeric: {}", "{} {} 坐标不是数字: {}", {what, axis, value});
}

Message set_file_input_requires_at_least_one_file_message() {
    return localized_message("set_file_input_files() requires at least one file", "set_file_input_files() 至少需要一个文件");
}

// The number is the count of files the caller gave; the limit of one is part of the wording.
Message set_file_input_takes_one_file_message(std::size_t given) {
    return localized_fill("set_file_input_files() takes one file for an input without multiple, {} were given",
                          "set_file_input_files() 对没有 multiple 的输入只接受一个文件，收到 {} 个", {given});
}

Message alert_operation_failed_message(std::string_view operation, std::string_view error) {
    return localized_fill("alert operation {} failed: {}", "弹窗操作 {} 失败: {}", {operation, error});
}

Message listener_response_body_decode_failed_message(std::string_view error) {
    return localized_fill("failed to decode listener response body: {}", "解码监听响应体失败: {}", {error});
}

Message intercepted_request_no_longer_pending_message(std::string_view request_id) {
    return localized_fill("intercepted request `{}` is no longer pending", "被拦截请求 `{}` 已不再等待处理", {request_id});
}

// The kind of rule is translated, while the pattern and the error pass unchanged. The Chinese
// template sets the kind directly between its neighbours, so the Chinese form should bring no
// blanks of its own.
Message invalid_regex_message(TextPair rule_kind, std::string_view pattern, std::string_view error) {
    return localized_fill("invalid {} regex `{}`: {}", "无效的{}正则 `{}`: {}", {rule_kind, pattern, error});
}

Message component_not_running_message(TextPair component) {
    return localized_fill("{} is not running", "{}未运行", {component});
}

Message component_not_active_start_message(TextPair component) {
    return localized_fill("{} is not active; call start() first", "{}未处于活动状态，请先调用 start()", {component});
}

Message component_stopped_while_waiting_message(TextPair component) {
    return localized_fill("{} stopped while waiting", "等待期间{}已停止", {component});
}

Message component_not_running_with_error_message(TextPair component, std::string_view error) {
    return localized_fill("{} is not running: {}", "{}未运行: {}", {component, error});
}

Message component_state_lock_poisoned_message(TextPair state) {
    return localized_fill("{} lock poisoned", "{}锁已损坏", {state});
}

Message upload_requires_at_least_one_file_message() {
    return localized_message("upload_files() requires at least one file", "upload_files() 至少需要一个文件");
}

// The upload messages put no quote marks around the path, unlike the templates with backticks, so
// quoted_path has to arrive with any it should have.
Message upload_file_missing_message(std::string_view quoted_path) {
    return localized_fill("upload file {} does not exist", "上传文件 {} 不存在", {quoted_path});
}

Message upload_file_is_directory_message(std::string_view quoted_path) {
    return localized_fill("upload file {} is a directory", "上传文件 {} 是一个目录", {quoted_path});
}

Message upload_file_not_regular_message(std::string_view quoted_path) {
    return localized_fill("upload file {} is not a regular file", "上传文件 {} 不是普通文件", {quoted_path});
}

Message upload_file_unreadable_message(std::string_view quoted_path) {
    return localized_fill("upload file {} cannot be read", "上传文件 {} 无法读取", {quoted_path});
}

Message upload_path_contains_nul_message(std::string_view quoted_path) {
    return localized_fill("upload file path {} contains a NUL character", "上传文件路径 {} 包含 NUL 字符", {quoted_path});
}

Message upload_path_contains_line_feed_message(std::string_view quoted_path) {
    return localized_fill("upload file path {} contains a line feed", "上传文件路径 {} 包含换行符", {quoted_path});
}

Message session_request_failed_message(std::string_view method, std::string_view address, std::string_view error) {
    return localized_fill("session {} request failed for {}: {}", "session {} 请求 {} 失败: {}", {method, address, error});
}

Message session_response_body_read_failed_message(std::string_view address, std::string_view error) {
    return localized_fill("failed to read session response body for {}: {}", "读取 session 响应体 {} 失败: {}", {address, error});
}

Message session_client_build_failed_message(std::string_view error) {
    return localized_fill("failed to build session client: {}", "构建 session client 失败: {}", {error});
}

Message session_identity_parse_failed_message(std::string_view error) {
    return localized_fill("failed to parse session identity: {}", "解析 session identity 失败: {}", {error});
}

Message session_cert_read_failed_message(std::string_view which, const std::filesystem::path& path, std::string_view error) {
    // The Chinese form names the file kind in Chinese; other words pass unchanged.
    std::string_view zh_which = which == "cert" ? std::string_view("证书") : which == "key" ? std::string_view("密钥") : which;
    // "cert" gives "failed to read cert ..." in English and "读取 session 证书 ..." in Chinese.
    // Joining the two words in a TextPair lets fill_args pick the one that suits the template; a
    // word other than "cert" or "key" appears alike in both.
    return localized_fill("failed to read {} {}: {}", "读取 session {} {} 失败: {}", {TextPair{which, zh_which}, path, error});
}

Message invalid_session_proxy_message(std::string_view scheme, std::string_view proxy, std::string_view error) {
    return localized_fill("invalid session {} proxy `{}`: {}", "session {} 代理 `{}` 无效: {}", {scheme, proxy, error});
}

Message invalid_session_header_message(std::string_view error) {
    return localized_fill("invalid session header: {}", "session 请求头无效: {}", {error});
}

// The action is a single text here, not a pair, so the Chinese message shows the same word. It
// should be a bare verb, as it follows "failed to": "read" gives "failed to read session local
// file ...".
Message session_local_file_failed_message(std::string_view action, const std::filesystem::path& path, std::string_view error) {
    return localized_fill("failed to {} session local file {}: {}", "session 本地文件 {} 失败 {}: {}", {action, path, error});
}

Message session_download_file_failed_message(std::string_view action, const std::filesystem::path& path, std::string_view error) {
    return localized_fill("failed to {} session download file {}: {}", "session 下载文件 {} 失败 {}: {}", {action, path, error});
}

Message session_download_path_resolve_failed_message(const std::filesystem::path& path, std::string_view error) {
    return localized_fill("failed to resolve session download path {}: {}", "解析 session 下载路径 {} 失败: {}", {path, error});
}

Message session_download_target_not_a_file_message(const std::filesystem::path& path) {
    return localized_fill("session download path {} names a directory; give a file name",
                          "session 下载路径 {} 指向目录, 请给出文件名", {path});
}

Message session_cookie_requires_url_or_domain_message(std::string_view cookie_name) {
    return localized_fill("session cookie `{}` requires either url or domain", "session cookie `{}` 必须设置 url 或 domain", {cookie_name});
}

Message session_request_retry_loop_exited_message() {
    return localized_message("session request retry loop exited unexpectedly", "session 请求重试循环意外退出");
}

}  // namespace quorvale::settings
