#pragma once
// Launch-options INI files: lookup, line grammar and value readers.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "browser/launch_options.hpp"
#include "error.hpp"

namespace quorvale::launch {

// Section name -> key -> value, all trimmed.
using IniFile = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// Explicit path (relative to the working directory), else ./xq_configs.ini when it is a regular
// file, else configs.ini in the build-time data directory; a directory means its config.ini.
Result<std::filesystem::path> resolve_launch_options_ini_path(const std::optional<std::filesystem::path>& path);

// The first pass: sections and entries. Never fails.
IniFile parse_ini_text(std::string_view text);

// Defaults with the file's keys applied; source_ini_path stays unset.
Result<LaunchOptions> parse_launch_options_ini(std::string_view text);

std::optional<std::string> ini_section_value(const IniFile& ini, std::string_view section, std::string_view key);
// The trimmed value, or none when missing or blank.
std::optional<std::string> ini_non_empty(const std::optional<std::string>& value);

Result<bool> parse_ini_bool(std::string_view value);
// Strict JSON, else the value read as a Python literal.
Result<boost::json::value> parse_ini_json_like_value(std::string_view value, std::string_view key);
Result<std::vector<std::string>> parse_ini_string_list(std::string_view value, std::string_view key);
Result<std::vector<std::string>> parse_ini_flags(std::string_view value);
Result<boost::json::object> parse_ini_preferences(std::string_view value);

}  // namespace quorvale::launch
