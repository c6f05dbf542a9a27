#pragma once
// What the network listener and the request interceptor both filter requests by: the URL
// filter (substrings or regular expressions) and upper-cased method and resource-type names.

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

namespace tracker {

std::string ascii_upper(std::string_view text);
// Every entry ASCII-upper-cased, none trimmed.
std::set<std::string> upper_set(const std::vector<std::string>& entries);
// The resource types the browser reports, by their protocol names.
const std::vector<std::string_view>& resource_type_names();
// One of them, ignoring ASCII case: any other name would keep no request.
bool is_resource_type_name(std::string_view name);

}  // namespace tracker
}  // namespace quorvale
