/*
 * Turns an INI file into LaunchOptions. LaunchOptions::from_ini runs the chain: the path is
 * resolved, the file is read under a size limit and a UTF-8 check, parse_ini_text splits it into
 * sections of plain strings, and parse_launch_options_ini looks up the keys it knows and converts
 * each to its field's type. List and object values go through a JSON parser that falls back to
 * Python literal syntax. Missing or blank keys leave the default in place, and the first value
 * that cannot be converted ends the parse with an error.
 */
#include "browser/ini.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "browser/file_io.hpp"
#include "browser/int_reader.hpp"
#include "platform/json/sorted.hpp"
#include "platform/text/unicode.hpp"
#include "settings.hpp"

namespace quorvale {

namespace launch {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace text = platform::text;

QuorvaleError field_error(std::string_view field, std::string_view reason) {
    return QuorvaleError::BrowserOperation(settings::invalid_launch_options_ini_field_message(field, reason));
}

QuorvaleError expected_error(std::string_view field, std::string_view expected) {
    return QuorvaleError::BrowserOperation(settings::invalid_launch_options_ini_field_expected_message(field, expected));
}

Result<fs::path> current_dir() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail(QuorvaleError::from_io(ec));
    return cwd;
}

// No launch-options file comes near this; it keeps /dev/zero or a huge file from being read whole.
constexpr std::size_t kIniSizeLimit = 1024 * 1024;

Result<std::string> read_text_file(const fs::path& path) {
    auto read = detail::read_regular_file(path, kIniSizeLimit);
    if (!read) return fail(QuorvaleError::from_io(read.error()));
    if (read->outcome == detail::BoundedRead::Outcome::not_regular)
        return fail(QuorvaleError::Io(settings::localized_fill(settings::template_text::ini_not_regular_file, {path})));
    if (read->outcome == detail::BoundedRead::Outcome::too_large) {
        return fail(QuorvaleError::Io(
            settings::localized_fill(settings::template_text::ini_too_large, {path, std::uint64_t{kIniSizeLimit}})));
    }
    // The lossy conversion replaces malformed sequences, so a result that differs from the input
    // means the bytes were not UTF-8.
    if (text::utf8_lossy(read->content) != read->content)
        return fail(QuorvaleError::Io("stream did not contain valid UTF-8"));
    return std::move(read->content);
}

// Expects the word already in lower case. auto_port uses it to tell an on/off value from a port
// range.
bool is_bool_word(std::string_view lower) {
    for (std::string_view w : {"1", "on", "yes", "true", "0", "no", "off", "false"}) {
        if (lower == w) return true;
    }
    return false;
}

// Of a well-formed decimal number: the position of its first significant digit, counted from
// the point (1 for "5", -2 for "0.005"), exponent included; saturates far beyond any double.
long long decimal_magnitude(std::string_view number) {
    // Traced: in "0.005" the leading 0 is skipped, two zeros after the point bring the count to
    // -2, and the 5 stops it. "120" counts three digits to 3, and "5e400" gives 1 + 400 = 401.
    long long magnitude = 0;
    bool found = false, after_point = false;
    std::size_t i = 0;
    for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
        const char c = number[i];
        if (c == '.') {
            after_point = true;
        } else if (!after_point) {
            if (found || c != '0') found = true, ++magnitude;
        } else if (!found) {
            if (c != '0') found = true;
            else --magnitude;
        }
    }
    // Only zeros: the smallest value reads as underflow for the caller, and returning here keeps
    // an exponent from being added to it, which could overflow.
    if (!found) return std::numeric_limits<long long>::min();
    long long exponent = 0;
    bool negative = false;
    if (i < number.size()) {
        ++i;
        if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
        // The cap is applied at each digit, so a long exponent such as "1e99999999999" stops at
        // 1000000000 and the multiplication by ten stays within long long.
        for (; i < number.size(); ++i) exponent = std::min<long long>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
    }
    return magnitude + (negative ? -exponent : exponent);
}

// Decimal floating point as the INI accepts it: sign, digits with an optional fraction and
// exponent, or the words inf, infinity, nan in any letter case. Nothing else.
std::optional<double> parse_float_literal(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a leading plus; it is put
    // back on the result at the end.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    std::string lower = text::ascii_lower(body);
    if (lower == "inf" || lower == "infinity") return negative ? -INFINITY : INFINITY;
    if (lower == "nan") return NAN;
    // This scan fixes the accepted grammar before from_chars runs, which alone would stop at the
    // first character it cannot use and report success for "10s".
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    }
    // At least one digit is needed on either side of the point: ".5" and "5." pass, "." and an
    // empty text do not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    double value = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // "1e400" has magnitude 401 and reads as infinity; "1e-400" has -399 and reads as 0.
    if (ec == std::errc::result_out_of_range) {
        // Past the range of a double (from_chars leaves the value alone then): overflow reads
        // as infinity, underflow as zero, told apart by where the first significant digit is.
        value = decimal_magnitude(body) > 0 ? INFINITY : 0;
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Fractions of a millisecond are cut off: 1.5 gives 1500 and 0.0004 gives 0.
std::uint64_t seconds_to_millis(double secs) {
    if (!std::isfinite(secs) || !(secs > 0)) return 0;
    double product = secs * 1000.0;
    // The bound is 2^64, the first value a uint64 cannot hold. Converting a double that large is
    // undefined in C++, so it is clamped first; a product that overflowed to infinity lands here
    // as well.
    if (product >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(product);
}

// Unlike the keywords, which refuse them, a stored negative, endless or undefined number of
// seconds reads as 0 ms: files written so have always launched.
Result<std::uint64_t> parse_ini_seconds(std::string_view value, std::string_view field) {
    auto secs = parse_float_literal(value);
    if (!secs) return fail(field_error(field, "invalid float literal"));
    return seconds_to_millis(*secs);
}

// Python literal syntax to JSON text: quoted texts of either quote, True/False/None.
Result<std::string> python_literal_to_json(std::string_view value) {
    // Walks the text once and rewrites only quoted texts and words: ['a', True, None] comes out as
    // ["a", true, null]. Structure is not checked here, since the caller parses the result as
    // JSON.
    std::string out;
    out.reserve(value.size() + 8);
    std::size_t i = 0;
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto is_word = [&](char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; };
    while (i < value.size()) {
        char c = value[i];
        if (c == '\'' || c == '"') {
            char quote = c;
            std::string collected;
            ++i;
            bool closed = false;
            while (i < value.size()) {
                char d = value[i];
                // A backslash takes the next character with it, so an escaped quote does not end
                // the text. Apart from n, r and t, the escaped character stands for itself: \'
                // gives a quote.
                if (d == '\\') {
                    if (i + 1 >= value.size()) {
                        return fail(QuorvaleError::BrowserOperation(settings::localized(settings::fixed_text::invalid_python_string_in_ini)));
                    }
                    char e = value[i + 1];
                    collected.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
                    i += 2;
                    continue;
                }
                if (d == quote) {
                    closed = true;
                    ++i;
                    break;
                }
                collected.push_back(d);
                ++i;
            }
            if (!closed) {
                return fail(QuorvaleError::BrowserOperation(settings::localized(settings::fixed_text::unterminated_python_string_in_ini)));
            }
            // The JSON writer adds the escapes the new quoting needs: 'say "hi"' becomes "say
            // \"hi\"".
            platform::json::write_sorted(json::value(json::string(collected)), out);
            continue;
        }
        // Words are taken whole, so Trueish is not half replaced and the JSON parser then refuses
        // it. Digits may continue a word but not begin one: in 1e5 the 1 is copied below and e5
        // passes through unchanged.
        if (is_letter(c)) {
            std::size_t start = i;
            while (i < value.size() && is_word(value[i])) ++i;
            std::string_view word = value.substr(start, i - start);
            if (word == "True") out += "true";
            else if (word == "False") out += "false";
            else if (word == "None") out += "null";
            else out += word;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

// Nesting is allowed to 512 levels, above Boost.JSON's default of 32. Comments and trailing commas
// keep that library's default and are refused, so ['a',] fails even after conversion.
json::parse_options strict_json_options() {
    json::parse_options options;
    options.max_depth = 512;
    return options;
}

}  // namespace

// An absolute path is used as given and a relative one is joined to the working directory. With
// none, xq_configs.ini in the working directory is tried before configs.ini in the data directory.
// A missing file is left for the read to report.
Result<fs::path> resolve_launch_options_ini_path(const std::optional<fs::path>& path) {
    fs::path resolved;
    if (path && path->is_absolute()) {
        resolved = *path;
    } else {
        auto cwd = current_dir();
        if (!cwd) return fail(std::move(cwd.error()));
        if (path) {
            resolved = *cwd / *path;
        } else {
            fs::path candidate = *cwd / "xq_configs.ini";
            std::error_code ec;
            resolved = fs::is_regular_file(candidate, ec) ? candidate : fs::path(QUORVALE_DATA_DIR) / "configs.ini";
        }
    }
    std::error_code ec;
    // A directory stands for the config.ini within it, so a relative "conf" that is a directory
    // resolves to conf/config.ini below the working directory.
    if (fs::is_directory(resolved, ec)) resolved /= "config.ini";
    return resolved;
}

// Has no error result: a line that fits no form is dropped silently. A repeated section header
// continues the earlier section, and a repeated key takes the later value.
IniFile parse_ini_text(std::string_view input) {
    IniFile ini;
    // An editor's byte-order mark would hide the first section header, and with it every
    // entry up to the next one.
    if (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);
    std::map<std::string, std::string>* section = nullptr;
    while (!input.empty()) {
        auto newline = input.find('\n');
        std::string_view line = input.substr(0, newline);
        input = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
        line = text::trim(line);
        // Comment marks count at the start of a line only: "mute = on # quiet" keeps "on # quiet"
        // as its value, which parse_ini_bool then refuses.
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            std::string name(text::trim(line.substr(1, line.size() - 2)));
            section = &ini[name];
            continue;
        }
        // The first '=' splits the line, so arguments = ["--lang=en"] keeps the second one in its
        // value.
        auto eq = line.find('=');
        if (section == nullptr || eq == std::string_view::npos) continue;
        (*section)[std::string(text::trim(line.substr(0, eq)))] = std::string(text::trim(line.substr(eq + 1)));
    }
    return ini;
}

std::optional<std::string> ini_section_value(const IniFile& ini, std::string_view section, std::string_view key) {
    auto s = ini.find(section);
    if (s == ini.end()) return std::nullopt;
    auto k = s->second.find(std::string(key));
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

// Treats blank as absent, so a key kept in the file with nothing after it, such as "user_agent =",
// leaves the default option alone.
std::optional<std::string> ini_non_empty(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<bool> parse_ini_bool(std::string_view value) {
    std::string_view trimmed = text::trim(value);
    std::string lower = text::ascii_lower(trimmed);
    if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return true;
    if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return false;
    return fail(QuorvaleError::BrowserOperation(settings::localized_fill(settings::template_text::invalid_ini_boolean, {trimmed})));
}

Result<json::value> parse_ini_json_like_value(std::string_view value, std::string_view key) {
    std::error_code ec;
    json::value parsed = json::parse(value, ec, {}, strict_json_options());
    if (!ec) return parsed;
    auto converted = python_literal_to_json(value);
    if (!converted) return fail(std::move(converted.error()));
    ec.clear();
    parsed = json::parse(*converted, ec, {}, strict_json_options());
    if (ec) return fail(field_error(std::string(key) + " value", ec.message()));
    return parsed;
}

Result<std::vector<std::string>> parse_ini_string_list(std::string_view value, std::string_view key) {
    auto parsed = parse_ini_json_like_value(value, key);
    if (!parsed) return fail(std::move(parsed.error()));
    std::string field = std::string(key) + " list";
    if (!parsed->is_array()) return fail(expected_error(field, "list"));
    std::vector<std::string> items;
    for (const auto& item : parsed->get_array()) {
        if (!item.is_string()) return fail(expected_error(field, "string items"));
        items.emplace_back(item.get_string());
    }
    return items;
}

// Accepts a list of ready entries or an object of names and values. {"b": 1, "a": null, "c": "x"}
// gives a, b@1, c@x: null adds no suffix and other scalars follow an "@".
Result<std::vector<std::string>> parse_ini_flags(std::string_view value) {
    auto parsed = parse_ini_json_like_value(value, "flags");
    if (!parsed) return fail(std::move(parsed.error()));
    std::vector<std::string> flags;
    if (parsed->is_array()) {
        for (const auto& item : parsed->get_array()) {
            if (!item.is_string()) return fail(expected_error("flags list", "string items"));
            flags.emplace_back(item.get_string());
        }
        return flags;
    }
    if (!parsed->is_object()) return fail(expected_error("flags", "list or object"));
    // Sorting by key makes the result independent of the order in the file. The pointers stay
    // valid because parsed is not changed while they are in use.
    std::vector<const json::key_value_pair*> members;
    for (const auto& member : parsed->get_object()) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    for (const auto* member : members) {
        std::string entry(member->key());
        const json::value& v = member->value();
        if (v.is_null()) {
        } else if (v.is_string()) {
            entry += "@";
            entry += v.get_string();
        } else if (v.is_bool() || v.is_number()) {
            entry += "@";
            entry += platform::json::write_sorted(v);
        } else {
            return fail(expected_error("flags object", "scalar values"));
        }
        flags.push_back(std::move(entry));
    }
    return flags;
}

Result<json::object> parse_ini_preferences(std::string_view value) {
    auto parsed = parse_ini_json_like_value(value, "prefs");
    if (!parsed) return fail(std::move(parsed.error()));
    if (!parsed->is_object()) return fail(expected_error("prefs object", "object"));
    return std::move(parsed->get_object());
}

// Values are applied to a default LaunchOptions that is dropped on the first error, so no
// half-filled options reach the caller. The order of the steps matters where one entry edits what
// another assigns.
Result<LaunchOptions> parse_launch_options_ini(std::string_view input) {
    IniFile ini = parse_ini_text(input);
    LaunchOptions options;
    auto get = [&](std::string_view section, std::string_view key) {
        return ini_non_empty(ini_section_value(ini, section, key));
    };
    auto read_bool = [&](std::string_view key, bool& field) -> Result<void> {
        if (auto v = get("chromium_options", key)) {
            auto b = parse_ini_bool(*v);
            if (!b) return fail(std::move(b.error()));
            field = *b;
        }
        return {};
    };
    auto read_seconds = [&](std::string_view section, std::string_view key, std::string_view field,
                            std::uint64_t& target) -> Result<void> {
        if (auto v = get(section, key)) {
            auto ms = parse_ini_seconds(*v, field);
            if (!ms) return fail(std::move(ms.error()));
            target = *ms;
        }
        return {};
    };
// Returns from the parser on failure. The do/while wrapper makes it a single statement, so it can
// follow an if without braces, as the load_mode line does.
#define QV_TRY(expr)                                 \
    do {                                             \
        if (auto r_ = (expr); !r_) return fail(std::move(r_.error())); \
    } while (0)

    if (auto v = get("paths", "download_path")) options.download_path = fs::path(*v);
    if (auto v = get("paths", "tmp_path")) options.tmp_path = fs::path(*v);
    if (auto v = get("paths", "cache_path")) options.cache_path = fs::path(*v);
    if (auto v = get("chromium_options", "browser_path")) options.browser_path = fs::path(*v);
    if (auto v = get("chromium_options", "arguments")) {
        auto list = parse_ini_string_list(*v, "arguments");
        if (!list) return fail(std::move(list.error()));
        options.arguments = std::move(*list);
    }
    if (auto v = get("chromium_options", "extensions")) {
        auto list = parse_ini_string_list(*v, "extensions");
        if (!list) return fail(std::move(list.error()));
        options.extensions.assign(list->begin(), list->end());
    }
    if (auto v = get("chromium_options", "prefs")) {
        auto prefs = parse_ini_preferences(*v);
        if (!prefs) return fail(std::move(prefs.error()));
        options.prefs = std::move(*prefs);
    }
    if (auto v = get("chromium_options", "flags")) {
        auto flags = parse_ini_flags(*v);
        if (!flags) return fail(std::move(flags.error()));
        options.flags = std::move(*flags);
    }
    if (auto v = get("chromium_options", "load_mode")) QV_TRY(options.set_load_mode(*v));
    // Comes after the arguments entry, which assigns the whole list and would overwrite an earlier
    // change to it. A --profile-directory given there is removed first, so user = Work wins with
    // --profile-directory=Work.
    if (auto v = get("chromium_options", "user")) {
        options.remove_argument("--profile-directory");
        options.set_argument("--profile-directory=" + *v);
    }
    if (auto v = get("paths", "user_data_path")) options.set_user_data_path(fs::path(*v));
    if (auto v = get("chromium_options", "system_user_path")) {
        auto b = parse_ini_bool(*v);
        if (!b) return fail(std::move(b.error()));
        options.use_system_user_path(*b);
    }
    if (auto v = get("chromium_options", "address")) options.set_address(*v);
    // Takes a boolean word or a port range. Words are tested first, so 1 and 0 switch the option
    // on or off and are not read as ports.
    if (auto v = get("chromium_options", "auto_port")) {
        std::string lower = text::ascii_lower(*v);
        if (is_bool_word(lower)) {
            options.auto_port(lower == "1" || lower == "on" || lower == "yes" || lower == "true");
        } else {
            // Parentheses are optional: "9600,9700" and "(9600, 9700)" both give 9600 and 9700.
            std::string_view range = *v;
            while (range.starts_with('(')) range.remove_prefix(1);
            while (range.ends_with(')')) range.remove_suffix(1);
            auto comma = range.find(',');
            if (comma == std::string_view::npos) return fail(field_error("auto_port scope", *v));
            auto start = detail::parse_unsigned<std::uint16_t>(text::trim(range.substr(0, comma)));
            if (!start) return fail(field_error("auto_port scope start", start.error()));
            auto end = detail::parse_unsigned<std::uint16_t>(text::trim(range.substr(comma + 1)));
            if (!end) return fail(field_error("auto_port scope end", end.error()));
            QV_TRY(options.auto_port_with_scope(true, PortRange{*start, *end}));
        }
    }
    QV_TRY(read_bool("existing_only", options.existing_only));
    QV_TRY(read_bool("new_env", options.new_env));
    QV_TRY(read_bool("headless", options.headless));
    QV_TRY(read_bool("incognito", options.incognito));
    QV_TRY(read_bool("ignore_certificate_errors", options.ignore_certificate_errors));
    QV_TRY(read_bool("no_imgs", options.no_imgs));
    QV_TRY(read_bool("no_js", options.no_js));
    QV_TRY(read_bool("mute", options.mute));
    if (auto v = get("chromium_options", "user_agent")) options.set_user_agent(*v);
    // An http entry wins; https is consulted only when http is absent or blank, and the two are
    // never combined.
    if (auto v = get("proxies", "http")) {
        options.set_proxy(*v);
    } else if (auto https = get("proxies", "https")) {
        options.set_proxy(*https);
    }
    // A count, read as a whole number, unlike retry_interval below, which is in seconds: 0.5 there
    // stores 500 ms.
    if (auto v = get("others", "retry_times")) {
        auto n = detail::parse_unsigned<std::size_t>(*v);
        if (!n) return fail(field_error("retry_times", n.error()));
        options.retry_times = *n;
    }
    QV_TRY(read_seconds("others", "retry_interval", "retry_interval", options.retry_interval_millis));
    QV_TRY(read_seconds("timeouts", "base", "base timeout", options.base_timeout_millis));
    QV_TRY(read_seconds("timeouts", "page_load", "page_load timeout", options.page_load_timeout_millis));
    QV_TRY(read_seconds("timeouts", "script", "script timeout", options.script_timeout_millis));
#undef QV_TRY
    return options;
}

}  // namespace launch

Result<LaunchOptions> LaunchOptions::from_ini(const std::optional<std::filesystem::path>& path) {
    auto resolved = launch::resolve_launch_options_ini_path(path);
    if (!resolved) return fail(std::move(resolved.error()));
    auto content = launch::read_text_file(*resolved);
    if (!content) return fail(std::move(content.error()));
    auto options = launch::parse_launch_options_ini(*content);
    if (!options) return fail(std::move(options.error()));
    // Set last, since resolved is moved from here and the read above still needed it. The path is
    // the one actually read, with the default name or a directory's config.ini filled in.
    options->source_ini_path = std::move(*resolved);
    return options;
}

}  // namespace quorvale
