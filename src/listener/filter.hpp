#pragma once
// Which requests a network listener records: its URL, method and resource-type filters as given
// and compiled.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "tracker/filter.hpp"

namespace quorvale {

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
