#pragma once
// Which requests a network listener records and a request interceptor holds: a URL filter
// (substrings or regular expressions), a method filter and a resource-type filter.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "messages.hpp"

namespace re2 {
class RE2;
}

namespace quorvale {

// The compiled URL filter: none, texts the URL must contain, or expressions one of which must
// find a match anywhere in it. Copies share the compiled expressions.
class TargetMatcher {
public:
    enum class Kind { All, Substrings, Regexes };

    TargetMatcher() = default;  // All
    static TargetMatcher substrings(std::vector<std::string> texts);
    // Compiles in order; the first pattern that does not compile gives BrowserOperation
    // "invalid {rule} regex `{pattern}`: {engine's error}".
    static Result<TargetMatcher> regexes(const std::vector<std::string>& patterns, settings::TextPair rule);
    // Absent or empty targets: All; otherwise substrings, or expressions when is_regex.
    static Result<TargetMatcher> compile(const std::optional<std::vector<std::string>>& targets, bool is_regex,
                                         settings::TextPair rule);

    Kind kind() const { return kind_; }
    // The texts, or the expressions' source texts, in order.
    const std::vector<std::string>& entries() const { return entries_; }

    struct Match {
        bool passed = false;
        const std::string* target = nullptr;  // the first entry that let the URL through; null for All
    };
    Match match(std::string_view url) const;
    bool matches(std::string_view url) const { return match(url).passed; }

private:
    Kind kind_ = Kind::All;
    std::vector<std::string> entries_;
    std::vector<std::shared_ptr<const re2::RE2>> regexes_;
};

struct ListenerFilters;

// The listener's filters as the caller gave them. A new listener records GET and POST only.
struct ListenerFilterConfig {
    std::optional<std::vector<std::string>> targets;
    bool is_regex = false;
    std::optional<std::vector<std::string>> methods;
    std::optional<std::vector<std::string>> resource_types;

    static ListenerFilterConfig defaults();
    Result<ListenerFilters> compile() const;
};

struct ListenerFilters {
    TargetMatcher target_matcher;
    std::optional<std::set<std::string>> methods;         // upper case; absent: every method
    std::optional<std::set<std::string>> resource_types;  // upper case; absent: every type

    // Methods, then resource types (a request without a type never passes a type filter), then
    // the URL. Rejected: nullopt; passed: the matched target (none without a URL filter).
    std::optional<std::optional<std::string>> test(std::string_view method,
                                                   std::optional<std::string_view> resource_type,
                                                   std::string_view url) const;
};

namespace listener {

std::vector<std::string> default_listener_methods();  // GET, POST
std::string ascii_upper(std::string_view text);
// Every entry ASCII-upper-cased, none trimmed.
std::set<std::string> upper_set(const std::vector<std::string>& entries);
// Absent or empty: absent; otherwise upper_set.
std::optional<std::set<std::string>> normalize_set(const std::optional<std::vector<std::string>>& entries);

// The start-time update: an omitted list keeps its value, an empty one removes that filter;
// is_regex follows targets. The configuration keeps what was given even when compiling fails;
// the compiled filters change only on success.
Result<void> update_listener_filters(ListenerFilters& filters, ListenerFilterConfig& config,
                                     std::optional<std::vector<std::string>> targets, bool is_regex,
                                     std::optional<std::vector<std::string>> methods,
                                     std::optional<std::vector<std::string>> resource_types);

}  // namespace listener
}  // namespace quorvale
