#include "options_dump.hpp"

#include <boost/json/value.hpp>

#include "platform/json/sorted.hpp"

namespace launch_test {
namespace {

template <class T>
std::string opt(const std::optional<T>& v) {
    if (!v) return "unset";
    if constexpr (std::is_same_v<T, std::filesystem::path>) return v->string();
    else if constexpr (std::is_same_v<T, std::string>) return *v;
    else if constexpr (std::is_same_v<T, quorvale::PortRange>) return "(" + std::to_string(v->first) + ", " + std::to_string(v->second) + ")";
    else return std::to_string(*v);
}

template <class List>
std::string list(const List& items) {
    std::string out = "[";
    for (const auto& item : items) {
        if (out.size() > 1) out += ", ";
        if constexpr (std::is_same_v<typename List::value_type, std::filesystem::path>) out += item.string();
        else out += item;
    }
    return out + "]";
}

std::string flag(bool b) { return b ? "true" : "false"; }

}  // namespace

Fields dump(const quorvale::LaunchOptions& o) {
    return {
        {"browser_path", opt(o.browser_path)},
        {"download_path", opt(o.download_path)},
        {"user_data_path", opt(o.user_data_path)},
        {"address", opt(o.debugger_address)},
        {"ws_address", opt(o.ws_address)},
        {"arguments", list(o.arguments)},
        {"extensions", list(o.extensions)},
        {"proxy", opt(o.proxy)},
        {"user_agent", opt(o.user_agent)},
        {"tmp_path", opt(o.tmp_path)},
        {"cache_path", opt(o.cache_path)},
        {"prefs", quorvale::platform::json::write_sorted(boost::json::value(o.prefs))},
        {"prefs_to_remove", list(o.prefs_to_remove)},
        {"flags", list(o.flags)},
        {"source_ini_path", opt(o.source_ini_path)},
        {"retry_times", std::to_string(o.retry_times)},
        {"retry_interval_millis", std::to_string(o.retry_interval_millis)},
        {"page_load_timeout_millis", std::to_string(o.page_load_timeout_millis)},
        {"script_timeout_millis", std::to_string(o.script_timeout_millis)},
        {"base_timeout_millis", std::to_string(o.base_timeout_millis)},
        {"local_port", opt(o.local_port)},
        {"width", std::to_string(o.width)},
        {"height", std::to_string(o.height)},
        {"auto_port_scope", opt(o.auto_port_scope)},
        {"headless", flag(o.headless)},
        {"no_sandbox", flag(o.no_sandbox)},
        {"incognito", flag(o.incognito)},
        {"ignore_certificate_errors", flag(o.ignore_certificate_errors)},
        {"disable_default_args", flag(o.disable_default_args)},
        {"mute", flag(o.mute)},
        {"no_js", flag(o.no_js)},
        {"no_imgs", flag(o.no_imgs)},
        {"auto_port", flag(o.auto_port_enabled)},
        {"existing_only", flag(o.existing_only)},
        {"system_user_path", flag(o.system_user_path)},
        {"new_env", flag(o.new_env)},
        {"clear_file_flags", flag(o.clear_file_flags)},
        {"download_file_exists", std::to_string(static_cast<int>(o.download_file_exists))},
        {"load_mode", std::to_string(static_cast<int>(o.load_mode))},
    };
}

Fields changed_fields(const quorvale::LaunchOptions& options) {
    Fields defaults = dump(quorvale::LaunchOptions());
    Fields changed;
    for (const auto& [name, value] : dump(options)) {
        if (defaults.at(name) != value) changed[name] = value;
    }
    return changed;
}

}  // namespace launch_test
