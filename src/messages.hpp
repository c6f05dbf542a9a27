#pragma once
// Every bilingual text of the library: one builder per failure text, plus the fixed texts, labels,
// name pairs and templates that failure sites choose themselves. Included by settings.hpp.
//
// Builders pick the language from a fresh settings snapshot on every call. Arguments are inserted
// literally: a "{}" inside an argument stays as it is.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quorvale::settings {

// A finished text of the catalogue, in the settings' language.
using Message = std::string;

// An English text and its Chinese twin.
struct TextPair {
    std::string_view en;
    std::string_view zh;
};

// One argument of a template; a TextPair gives each language its own member.
struct TemplateArg {
    std::string en;
    std::string zh;

    TemplateArg(std::string_view s) : en(s), zh(s) {}
    TemplateArg(const char* s) : en(s), zh(s) {}
    TemplateArg(const std::string& s) : en(s), zh(s) {}
    TemplateArg(TextPair p) : en(p.en), zh(p.zh) {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    TemplateArg(I v) : en(std::to_string(v)), zh(en) {}
    TemplateArg(double v);
    TemplateArg(const std::filesystem::path& p);  // shown lossily as UTF-8
};

// Fills "{}" placeholders from left to right; placeholders beyond the arguments stay.
std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> args);

// Chooses the language, then fills that template with that language's arguments.
Message localized_fill(TextPair templates, std::initializer_list<TemplateArg> args);
Message localized_fill(std::string_view english, std::string_view chinese,
                           std::initializer_list<TemplateArg> args);

// A fixed text pair in the settings' language.
Message localized(TextPair text);
// A label pair joined with a detail (see localized_error_with_detail).
Message localized_error_with_detail(TextPair label, std::string_view detail);

// The path's bytes as UTF-8, ill-formed sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

namespace guarded_state {
inline constexpr TextPair alert_state{"alert state", "弹窗状态"};
inline constexpr TextPair browser_download_path{"browser download path", "浏览器下载路径"};
inline constexpr TextPair browser_load_mode{"browser load mode", "浏览器加载模式"};
inline constexpr TextPair browser_newest_tab{"browser newest tab", "浏览器最新标签页"};
inline constexpr TextPair browser_retry_interval{"browser retry interval", "浏览器重试间隔"};
inline constexpr TextPair browser_retry_times{"browser retry times", "浏览器重试次数"};
inline constexpr TextPair browser_timeouts{"browser timeouts", "浏览器超时设置"};
inline constexpr TextPair console_state{"console state", "控制台状态"};
inline constexpr TextPair download_state{"download state", "下载状态"};
inline constexpr TextPair frame_none_element_config_cache{"frame none element config cache", "frame 未找到元素配置缓存"};
inline constexpr TextPair frame_object_cache{"frame object cache", "frame 对象缓存"};
inline constexpr TextPair intercept_state{"intercept state", "拦截状态"};
inline constexpr TextPair isolated_context{"isolated context", "隔离上下文"};
inline constexpr TextPair listener_packet_state{"listener packet state", "监听包状态"};
inline constexpr TextPair listener_state{"listener state", "监听器状态"};
inline constexpr TextPair none_element_config{"none element config", "未找到元素配置"};
inline constexpr TextPair page_cache{"page cache", "页面缓存"};
inline constexpr TextPair page_download_settings{"page download settings", "页面下载设置"};
inline constexpr TextPair page_load_mode{"page load mode", "页面加载模式"};
inline constexpr TextPair session_state{"session state", "会话状态"};
inline constexpr TextPair upload_state{"upload state", "上传状态"};
}  // namespace guarded_state

namespace component {
inline constexpr TextPair interceptor{"interceptor", "拦截器"};
inline constexpr TextPair listener{"listener", "监听器"};
inline constexpr TextPair upload_tracker{"upload tracker", "上传跟踪器"};
}  // namespace component

namespace rule_kind {
inline constexpr TextPair intercept{"intercept", "拦截规则"};
inline constexpr TextPair listener{"listener", "监听规则"};
}  // namespace rule_kind

namespace profile_action {
inline constexpr TextPair create_chrome_profile_directory{"create Chrome profile directory", "创建 Chrome profile 目录"};
inline constexpr TextPair create_user_data_directory{"create browser user data directory", "创建浏览器用户数据目录"};
inline constexpr TextPair create_cache_directory{"create browser disk cache directory", "创建浏览器磁盘缓存目录"};
inline constexpr TextPair read_chrome_local_state{"read Chrome Local State", "读取 Chrome Local State"};
inline constexpr TextPair write_chrome_local_state{"write Chrome Local State", "写入 Chrome Local State"};
inline constexpr TextPair read_chrome_preferences{"read Chrome Preferences", "读取 Chrome Preferences"};
inline constexpr TextPair write_chrome_preferences{"write Chrome Preferences", "写入 Chrome Preferences"};
}  // namespace profile_action

namespace directory_kind {
inline constexpr TextPair download{"download", "下载"};
inline constexpr TextPair user_data{"user data", "用户数据"};
}  // namespace directory_kind

namespace expected_shape {
inline constexpr TextPair a_string{"a string", "字符串"};
inline constexpr TextPair a_string_or_null{"a string or null", "字符串或 null"};
inline constexpr TextPair a_number_or_null{"a number or null", "数字或 null"};
inline constexpr TextPair text{"text", "文本"};
inline constexpr TextPair an_array{"an array", "数组"};
}  // namespace expected_shape

// Fixed texts that failure sites pass to localized().
namespace fixed_text {
inline constexpr TextPair xpath_node_no_longer_exists{"xpath node no longer exists",
    "xpath 节点已不存在"};
inline constexpr TextPair snapshot_node_no_longer_exists{"snapshot node no longer exists",
    "快照节点已不存在"};
inline constexpr TextPair snapshot_fragment_wrapper_not_found{"snapshot fragment wrapper not found",
    "未找到快照片段 wrapper"};
inline constexpr TextPair snapshot_fragment_root_not_found{"snapshot fragment root not found",
    "未找到快照片段 root"};
inline constexpr TextPair target_tab_not_found{"target tab not found",
    "没有找到指定标签页"};
inline constexpr TextPair tab_index_must_start_from_one{"tab index must start from 1 or use negative indices from -1",
    "标签页序号必须从 1 开始，或使用从 -1 开始的负序号"};
inline constexpr TextPair unterminated_python_string_in_ini{"unterminated Python-style string in launch options ini",
    "launch options ini 中的 Python 风格字符串未闭合"};
inline constexpr TextPair invalid_python_string_in_ini{"invalid Python-style string in launch options ini",
    "launch options ini 中的 Python 风格字符串无效"};
inline constexpr TextPair javascript_execution_timed_out{"javascript execution timed out",
    "JavaScript 执行超时"};
inline constexpr TextPair frame_element_has_no_frame_id{"frame element has no frame id",
    "frame 元素没有 frame id"};
inline constexpr TextPair element_frame_owner_unreachable{"element is not in the top frame and its frame owner cannot be reached",
    "元素不在顶层 frame，且无法访问其 frame owner"};
inline constexpr TextPair resolved_frame_owner_has_no_object_id{"resolved frame owner has no object id",
    "解析出的 frame owner 没有 object id"};
inline constexpr TextPair resolved_node_has_no_object_id{"resolved node has no object id",
    "解析出的 node 没有 object id"};
inline constexpr TextPair screenshot_clip_requires_both_corners{"screenshot clip requires both left_top and right_bottom",
    "截图裁剪需要同时提供 left_top 和 right_bottom"};
inline constexpr TextPair screenshot_clip_requires_ordered_corners{"screenshot clip requires right_bottom to be greater than left_top",
    "截图裁剪要求 right_bottom 大于 left_top"};
inline constexpr TextPair screenshot_clip_requires_left_top_in_page{"screenshot clip requires left_top not to be left of or above the page",
    "截图裁剪要求 left_top 不在页面左侧或上方"};
inline constexpr TextPair element_has_no_query_source{"element has no query source",
    "元素没有查询来源"};
inline constexpr TextPair original_node_detached_without_unique_source{"the original node is detached and has no unique query source",
    "原节点已失效，且没有可用于唯一重新定位的查询来源"};
inline constexpr TextPair element_tag_name_unavailable{"element tagName is unavailable",
    "element tagName 不可用"};
inline constexpr TextPair element_has_no_visible_rect{"element does not have a visible rect",
    "元素没有可见位置及大小"};
inline constexpr TextPair element_rect_corner_not_two_coordinates{"element rect corner did not contain exactly two coordinates",
    "元素 rect corner 未包含恰好两个坐标"};
inline constexpr TextPair element_frame_viewport_offset_unavailable{"element frame viewport offset unavailable",
    "元素 frame 视口偏移不可用"};
inline constexpr TextPair click_element_not_stable{"click failed because element did not stop moving",
    "点击失败，因为元素未停止移动"};
inline constexpr TextPair click_element_hidden_or_disabled{"click failed because element is hidden or disabled",
    "点击失败，因为元素被隐藏或被禁用"};
inline constexpr TextPair click_element_outside_viewport{"click failed because element is outside the viewport",
    "点击失败，因为元素不在视口内"};
inline constexpr TextPair click_element_covered{"click failed because element is covered",
    "点击失败，因为元素被遮挡"};
inline constexpr TextPair click_element_left_document{
    "click failed because the page took the element out of its document while the click waited for it",
    "点击失败，因为在点击等待期间页面将元素移出了文档"};
inline constexpr TextPair click_element_has_no_rect{"click failed because element has no rect",
    "点击失败，因为元素没有位置及大小"};
inline constexpr TextPair click_document_went_while_pressed{
    "click failed because the element's document went away while it was pressed: the press may not have reached it",
    "点击失败，因为按下时元素所在的文档已被替换：按下可能没有到达该元素"};
inline constexpr TextPair click_element_disabled_while_pressed{
    "click failed because the element was disabled while it was pressed: its release and click did not reach it",
    "点击失败，因为元素在按下时被禁用：松开和点击没有到达该元素"};
inline constexpr TextPair click_no_click_of_press{
    "click failed because no click came of its press and release: the page took the element out of its document while it was pressed",
    "点击失败，因为按下和松开没有产生点击：按下时页面将元素移出了文档"};
inline constexpr TextPair hover_element_not_ready{"hover failed because element is not visible, stable, or able to receive pointer events",
    "悬停失败，因为元素不可见、不稳定或无法接收指针事件"};
inline constexpr TextPair input_element_not_editable{"input failed because element is not visible, enabled, or editable",
    "输入失败，因为元素不可见、未启用或不可编辑"};
inline constexpr TextPair input_text_refused{"input failed because the element took none of the text",
    "输入失败，因为元素没有接收任何文本"};
inline constexpr TextPair clear_left_content{"clear failed because the element still holds a value",
    "清空失败，因为元素仍有内容"};
inline constexpr TextPair submit_element_without_form{"submit failed because element is not associated with a form",
    "提交失败，因为元素不属于任何表单"};
inline constexpr TextPair press_key_focus_elsewhere{"press_key failed because the focus is not in the element",
    "按键失败，因为焦点不在该元素中"};
inline constexpr TextPair focus_moved_on{"focus failed because the focus moved on from the element",
    "聚焦失败，因为焦点已从该元素移走"};
inline constexpr TextPair submit_form_invalid{"submit failed because the form did not pass its validation",
    "提交失败，因为表单未通过校验"};
inline constexpr TextPair shadow_root_object_id_unavailable{"shadow root object id is unavailable",
    "shadow root 的 object id 不可用"};
inline constexpr TextPair shadow_root_host_not_found{"shadow root host element not found",
    "没有找到 ShadowRoot host 元素"};
// Such an input would take the paths as folders to list and, given files, choose nothing.
inline constexpr TextPair file_input_takes_folders{"the file input chooses folders (webkitdirectory), not files",
    "该文件输入选择的是文件夹（webkitdirectory），不是文件"};
inline constexpr TextPair file_chooser_without_backend_node_id{"file chooser did not expose a backend node id",
    "文件选择框没有提供 backend node id"};
// A hostile page: its parse would take minutes and gigabytes.
inline constexpr TextPair document_nests_too_deeply{"the document's markup nests too deeply to be parsed",
    "文档标记嵌套过深，无法解析"};
// Ctrl-C during the parse; the call's result is dropped.
inline constexpr TextPair document_parse_interrupted{"the parse of the document was interrupted",
    "文档解析被中断"};
inline constexpr TextPair session_download_retry_loop_exited{"session download retry loop exited unexpectedly",
    "session 下载重试循环意外退出"};
inline constexpr TextPair session_request_retry_loop_exited{"session request retry loop exited unexpectedly",
    "session 请求重试循环意外退出"};
// what a browser that ended at its start was missing
inline constexpr TextPair launch_without_display{"no display is set ($DISPLAY): launch with headless=True",
    "未设置显示器（$DISPLAY）：请以 headless=True 启动"};
inline constexpr TextPair launch_as_root_in_sandbox{"the browser runs as root only without its sandbox: launch with no_sandbox=True",
    "浏览器以 root 身份运行时不能启用沙箱：请以 no_sandbox=True 启动"};
}  // namespace fixed_text

// Labels that failure sites join with a detail through localized_error_with_detail().
namespace label {
inline constexpr TextPair invalid_xpath_html{"invalid xpath html", "无效的 xpath HTML"};
inline constexpr TextPair resolve_frame_viewport_offset_failed{"resolve frame viewport offset failed", "解析 frame 视口偏移失败"};
inline constexpr TextPair element_top_frame_check_failed{"element top-frame check failed", "元素顶层 frame 检查失败"};
inline constexpr TextPair resolve_element_frame_id_failed{"resolve element frame id failed", "解析元素 frame id 失败"};
}  // namespace label

// Templates that failure sites fill through localized_fill().
namespace template_text {
// operation label; error text
inline constexpr TextPair browser_setup_operation_failed{"browser setup operation {} failed: {}",
    "浏览器初始化操作 {} 失败: {}"};
// first port; end port
inline constexpr TextPair free_port_not_found{"failed to find free port in auto_port scope [{}, {})",
    "未能在 auto_port 范围 [{}, {}) 内找到空闲端口"};
// start; end
inline constexpr TextPair auto_port_scope_invalid{"auto_port scope must satisfy 0 < start < end, got ({}, {})",
    "auto_port 范围必须满足 0 < start < end，当前为 ({}, {})"};
// value given
inline constexpr TextPair invalid_ini_boolean{"invalid boolean in launch options ini: {}",
    "launch options ini 中的 boolean 无效: {}"};
// path; error text
inline constexpr TextPair download_directory_create_failed{"failed to create download directory {}: {}",
    "创建下载目录 {} 失败: {}"};
// file name; download directory; why
inline constexpr TextPair browser_download_not_saved{"download {} was not saved into {}: {}",
    "下载 {} 未能保存到 {}: {}"};
// path; error text
inline constexpr TextPair user_data_dir_reset_failed{"failed to reset browser user data dir {}: {}",
    "重置浏览器用户数据目录 {} 失败: {}"};
// frame id; error text
inline constexpr TextPair frame_marker_scan_failed{"scan frame {} for marker failed: {}",
    "扫描 frame {} 中的 marker 失败: {}"};
// frame id; script error text
inline constexpr TextPair frame_marker_scan_script_failed{"scan frame {} for marker failed: javascript evaluation failed: {}",
    "扫描 frame {} 中的 marker 失败: JavaScript 执行失败: {}"};
// what was checked; value received
inline constexpr TextPair state_script_not_bool{"{} state script did not return a bool: {}",
    "{} 状态脚本未返回布尔值: {}"};
// what was evaluated
inline constexpr TextPair coordinate_pair_missing{"{} did not return a coordinate pair",
    "{} 未返回坐标对"};
// what was evaluated
inline constexpr TextPair coordinate_pair_not_two{"{} did not return exactly two coordinates",
    "{} 未返回恰好两个坐标"};
// what was evaluated; parser error
inline constexpr TextPair coordinate_pair_parse_failed{"failed to parse {} coordinate pair: {}",
    "解析 {} 坐标对失败: {}"};
// what is at the press point
inline constexpr TextPair click_element_covered_by{"click failed because element is covered by {}",
    "点击失败，因为元素被 {} 遮挡"};
// what the press reached
inline constexpr TextPair click_press_reached_other{"click failed because the press reached {} instead of the element",
    "点击失败，因为按下落在了 {} 上，而不是该元素上"};
// what the release (or the click after it) reached
inline constexpr TextPair click_release_reached_other{
    "click failed because the release reached {} instead of the element",
    "点击失败，因为松开落在了 {} 上，而不是该元素上"};
// relocation query
inline constexpr TextPair relocation_matched_none{"relocation query matched no element: {}",
    "重新定位查询没有匹配任何元素：{}"};
// number of matches; relocation query
inline constexpr TextPair relocation_matched_many{"relocation query matched {} elements: {}",
    "重新定位查询匹配了 {} 个元素：{}"};
// path
inline constexpr TextPair ini_not_regular_file{"launch options ini {} is not a regular file",
    "launch options ini {} 不是普通文件"};
// path; limit in bytes
inline constexpr TextPair ini_too_large{"launch options ini {} is larger than {} bytes",
    "launch options ini {} 超过 {} 字节"};
// proxy with its password masked
inline constexpr TextPair proxy_with_credentials{
    "proxy `{}` carries credentials, which the browser cannot take from its command line",
    "代理 `{}` 带有凭据，浏览器无法从命令行使用"};
// the argument; user_data_path
inline constexpr TextPair profile_argument_not_user_data_path{
    "argument `{}` names another profile directory than user_data_path {}",
    "参数 `{}` 指定的配置目录与 user_data_path {} 不同"};
// the argument
inline constexpr TextPair profile_argument_with_auto_port{
    "argument `{}` names a profile directory, while auto_port starts on a fresh temporary one",
    "参数 `{}` 指定了配置目录，而 auto_port 使用新的临时配置目录"};
// the argument
inline constexpr TextPair profile_argument_names_none{"argument `{}` names no profile directory",
    "参数 `{}` 未指定配置目录"};
// one argument; the other
inline constexpr TextPair profile_arguments_disagree{"arguments `{}` and `{}` name two profile directories",
    "参数 `{}` 与 `{}` 指定了两个配置目录"};
// the argument; the port of the launch
inline constexpr TextPair port_argument_not_launch_port{
    "argument `{}` names another DevTools port than the {} of remote_debugging_port, address or auto_port",
    "参数 `{}` 指定的 DevTools 端口与 remote_debugging_port、address 或 auto_port 的 {} 不同"};
// the extension directory
inline constexpr TextPair extension_path_with_comma{
    "extension directory {} has a comma, where the browser's list of extensions ends a name",
    "扩展目录 {} 含有逗号，浏览器的扩展列表在逗号处结束名称"};
// which launch option
inline constexpr TextPair launch_option_holds_nul{"{} holds a NUL character, which no command-line argument can carry",
    "{} 含有 NUL 字符，命令行参数无法携带"};
// the user agent
inline constexpr TextPair user_agent_not_plain_ascii{
    "user agent `{}` is not ASCII text without line breaks: the browser would send an empty one or its own",
    "用户代理 `{}` 须为不含换行的 ASCII 文本：否则浏览器会改发空的或它自己的"};
// number of re-locations
inline constexpr TextPair relocation_exhausted{"element was detached again after {} relocations",
    "元素在 {} 次重新定位后再次失效"};
// status, address (the Chinese form takes address, status: use download_request_status_text)
inline constexpr TextPair download_request_status{"download request returned status {} for {}",
    "下载请求 {} 返回状态码 {}"};
}  // namespace template_text

// "download request returned status {} for {}"; the Chinese form names the address first.
Message download_request_status_text(std::uint64_t status, std::string_view address);

// ---- Locators, look-ups and offline documents
// "empty locator is not allowed"
Message empty_locator_not_allowed_message();
// "text locator requires non-empty text"
Message text_locator_requires_non_empty_text_message();
// "{} locator requires a non-empty value"
Message semantic_locator_requires_non_empty_value_message(std::string_view kind);
// "invalid role locator: {}"
Message role_locator_invalid_message(std::string_view locator);
// "attribute locator requires @name=value form: {}"
Message attribute_locator_requires_assignment_message(std::string_view locator);
// "unsupported By locator: {}"
Message unsupported_by_locator_message(std::string_view by);
// "css selector nested more than {} levels deep"
Message css_selector_too_deep_message(std::uint64_t levels);
// "css selector longer than {} characters outside its strings"
Message css_selector_too_long_message(std::uint64_t characters);
// "xpath longer than {} characters outside its strings"
Message xpath_too_long_message(std::uint64_t characters);
// "invalid css selector `{}`: {}"
Message invalid_css_selector_message(std::string_view selector, std::string_view error);
// "invalid xpath `{}`: {}"
Message invalid_xpath_query_message(std::string_view expression, std::string_view error);
// "{}: index must be >= 1"
Message element_index_must_start_message(std::string_view what);
// "{}: index must be >= 1"
Message relative_index_must_start_message(std::string_view what);
// "wait for element timed out: {} ({})"
Message wait_for_locator_timed_out_message(std::string_view locator, std::string_view error);
// "xpath path `{}` not found"
Message xpath_path_not_found_message(std::string_view path);
// "unsupported xpath path `{}`"
Message unsupported_xpath_path_message(std::string_view path);
// "xpath segment `{}[{}]` not found"
Message xpath_segment_not_found_message(std::string_view tag, std::uint64_t position);
// "invalid xpath segment index for `{}`"
Message invalid_xpath_segment_index_message(std::string_view segment);
// "shadow root xpath css path `{}` could not be resolved: {}"
Message shadow_root_xpath_css_path_unresolved_message(std::string_view path, std::string_view error);
// ---- Browser, launch options and tabs
// "browser launch operation {} failed: {}"
Message browser_launch_operation_failed_message(std::string_view operation, std::string_view error);
// "browser command {} failed: {}"
Message browser_command_failed_message(std::string_view operation, std::string_view error);
// "failed to {} at browser config path {}: {}"
Message browser_config_path_failed_message(TextPair action, const std::filesystem::path& path, std::string_view error);
// "failed to create browser {} temp dir {}: {}"
Message browser_temp_dir_create_failed_message(TextPair dir_kind, const std::filesystem::path& path, std::string_view error);
// "invalid {} in launch options ini: {}"
Message invalid_launch_options_ini_field_message(std::string_view field, std::string_view error);
// "invalid {} in launch options ini: expected {}"
Message invalid_launch_options_ini_field_expected_message(std::string_view field, std::string_view expected);
// "load mode must be one of normal/eager/none, got {}"
Message invalid_load_mode_message(std::string_view value);
// "download file-exists mode must be one of rename/overwrite/skip, got {}"
Message invalid_download_file_exists_mode_message(std::string_view value);
// "failed to wait for new tab"
Message no_new_tab_message();
// "the new tab closed before it could be taken over"
Message new_tab_closed_message();
// "{} stopped loading before its document was complete"
Message navigation_stopped_incomplete_message(std::string_view target);
// "the browser could not load {} and shows its error page instead", then ": " and the network
// error when it is known
Message navigation_error_page_message(std::string_view target, std::optional<std::string_view> detail = std::nullopt);
// "{} was answered with status {} and no document to show; the page stays on the one it had"
Message navigation_no_content_message(std::string_view target, std::int64_t status);
// "the page went to {} by itself before {} came"
Message navigation_went_elsewhere_message(std::string_view shown, std::string_view target);
// ---- Pages, frames, navigation and script values
// "page operation {} failed: {}"
Message page_operation_failed_message(std::string_view operation, std::string_view error);
// "page connect timed out: {}"
Message page_connect_timed_out_message(std::string_view target);
// "{}; a JavaScript {} dialog is open (\"{}\"); it holds back the navigation until it is answered"
// (what timed out, the dialog's type and message)
Message navigation_held_by_dialog_message(std::string_view timed_out, std::string_view type, std::string_view message);
// "the JavaScript {} dialog (\"{}\") belongs to a document that a navigation is replacing, and the
// browser takes no answer for it; a new navigation leaves it behind"
Message dialog_of_left_document_message(std::string_view type, std::string_view message);
// "{} was downloaded instead of shown; the file goes into {}", or without a directory "...; the
// browser keeps the file in its temporary download directory until it closes"
Message navigation_downloaded_message(std::string_view target, std::optional<std::string_view> directory);
// "invalid url `{}`, maybe add `http://`?"
Message invalid_url_message(std::string_view address, std::optional<std::string_view> detail = std::nullopt);
// "invalid file url: {}"
Message invalid_file_url_message(std::string_view path_or_address, std::optional<std::string_view> detail = std::nullopt);
// "failed to build file url for {}"
Message build_file_url_failed_message(const std::filesystem::path& path);
// "address of {} characters is longer than the browser opens ({} at most)"
Message address_too_long_message(std::size_t length, std::size_t most);
// "{} is only available on browser-backed pages"
Message browser_backed_page_only_message(std::string_view operation);
// "frame element not found: {}"
Message frame_element_not_found_message(std::string_view locator);
// "frame execution context is unavailable: {}"
Message frame_execution_context_unavailable_message(std::string_view frame_id);
// "resolve frame owner viewport location failed for {}: {}"
Message resolve_frame_owner_viewport_location_failed_message(std::string_view frame_id, std::string_view error);
// "{} is unavailable"
Message value_unavailable_message(std::string_view what);
// "{} did not return {}: {}"
Message value_did_not_return_message(std::string_view what, TextPair expected, std::string_view value);
// "{} did not return a string: {}"
Message value_string_required_message(std::string_view what, std::string_view value);
// "{} did not return a string-compatible value: {}"
Message value_string_compatible_required_message(std::string_view what, std::string_view value);
// "{} returned a non-string entry: {}"
Message value_returned_non_string_entry_message(std::string_view what, std::string_view entry);
// "zoom factor must be a positive finite number: {}"
Message zoom_factor_must_be_positive_message(double factor);
// "failed to write screenshot file {}: {}"
Message screenshot_write_failed_message(const std::filesystem::path& path, std::string_view error);
// "zoom factor must be from 0.25 to 5: {}"
Message zoom_factor_out_of_range_message(double factor);
// "zoom factor {} did not take effect: the page's zoom reads {}"
Message zoom_factor_not_applied_message(double factor, std::string_view reads);
// "the element is still in the document"
Message element_still_in_document_message();
// "{} must be a finite number: {}"
Message number_must_be_finite_message(std::string_view name, double value);
// "{}() requires a secure-context page with navigator.clipboard"
Message clipboard_secure_context_required_message(std::string_view operation);
// "unsupported key: {}"
Message unsupported_key_message(std::string_view key);
// ---- Elements, shadow roots and page event trackers
// "element operation {} failed: {}"
Message element_operation_failed_message(std::string_view operation, std::string_view error);
// "ShadowRoot operation {} failed: {}"
Message shadow_root_operation_failed_message(std::string_view operation, std::string_view error);
// "failed to parse element rect corners: {}"
Message element_rect_corners_parse_failed_message(std::string_view error);
// "element rect corners returned unexpected value: {}"
Message element_rect_corners_unexpected_value_message(std::string_view value);
// "{} {} coordinate was not numeric: {}"
Message value_coordinate_not_numeric_message(std::string_view what, std::string_view axis, std::string_view value);
// "set_file_input_files() requires at least one file"
Message set_file_input_requires_at_least_one_file_message();
// "set_file_input_files() takes one file for an input without multiple, {} were given"
Message set_file_input_takes_one_file_message(std::size_t given);
// "alert operation {} failed: {}"
Message alert_operation_failed_message(std::string_view operation, std::string_view error);
// "failed to decode listener response body: {}"
Message listener_response_body_decode_failed_message(std::string_view error);
// "intercepted request `{}` is no longer pending"
Message intercepted_request_no_longer_pending_message(std::string_view request_id);
// "invalid {} regex `{}`: {}"
Message invalid_regex_message(TextPair rule_kind, std::string_view pattern, std::string_view error);
// "{} is not running"
Message component_not_running_message(TextPair component);
// "{} is not active; call start() first"
Message component_not_active_start_message(TextPair component);
// "{} stopped while waiting"
Message component_stopped_while_waiting_message(TextPair component);
// "{} is not running: {}"
Message component_not_running_with_error_message(TextPair component, std::string_view error);
// "{} lock poisoned"
Message component_state_lock_poisoned_message(TextPair state);
// "upload_files() requires at least one file"
Message upload_requires_at_least_one_file_message();
// "upload file {} does not exist" (the path quoted)
Message upload_file_missing_message(std::string_view quoted_path);
// "upload file {} is a directory"
Message upload_file_is_directory_message(std::string_view quoted_path);
// "upload file {} is not a regular file" (a FIFO, socket or device)
Message upload_file_not_regular_message(std::string_view quoted_path);
// "upload file {} cannot be read"
Message upload_file_unreadable_message(std::string_view quoted_path);
// "upload file path {} contains a NUL character"
Message upload_path_contains_nul_message(std::string_view quoted_path);
// "upload file path {} contains a line feed"
Message upload_path_contains_line_feed_message(std::string_view quoted_path);
// ---- HTTP session
// "session {} request failed for {}: {}"
Message session_request_failed_message(std::string_view method, std::string_view address, std::string_view error);
// "failed to read session response body for {}: {}"
Message session_response_body_read_failed_message(std::string_view address, std::string_view error);
// "failed to build session client: {}"
Message session_client_build_failed_message(std::string_view error);
// "failed to parse session identity: {}"
Message session_identity_parse_failed_message(std::string_view error);
// "failed to read {} {}: {}"
Message session_cert_read_failed_message(std::string_view which, const std::filesystem::path& path, std::string_view error);
// "invalid session {} proxy `{}`: {}"
Message invalid_session_proxy_message(std::string_view scheme, std::string_view proxy, std::string_view error);
// "invalid session header: {}"
Message invalid_session_header_message(std::string_view error);
// "failed to {} session local file {}: {}"
Message session_local_file_failed_message(std::string_view action, const std::filesystem::path& path, std::string_view error);
// "failed to {} session download file {}: {}"
Message session_download_file_failed_message(std::string_view action, const std::filesystem::path& path, std::string_view error);
// "failed to resolve session download path {}: {}"
Message session_download_path_resolve_failed_message(const std::filesystem::path& path, std::string_view error);
// "session download path {} names a directory; give a file name"
Message session_download_target_not_a_file_message(const std::filesystem::path& path);
// "session cookie `{}` requires either url or domain"
Message session_cookie_requires_url_or_domain_message(std::string_view cookie_name);
// "session request retry loop exited unexpectedly"
Message session_request_retry_loop_exited_message();

}  // namespace quorvale::settings
