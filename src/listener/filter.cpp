/*
 * Turns the caller's lists of targets, methods and resource types into a matcher and sets, and
 * tests requests against them. An update writes the given lists into the configuration, compiles
 * the whole of it into fresh filters and swaps those in, and test reads only the compiled form.
 * Both sides of a set lookup are upper-cased, so "post" in a list matches a "POST" request.
 */
#include "listener/filter.hpp"

#include "settings.hpp"

namespace quorvale {

ListenerFilterConfig ListenerFilterConfig::defaults() {
    ListenerFilterConfig c;
    c.methods = listener::default_listener_methods();
    return c;
}

Result<ListenerFilters> ListenerFilterConfig::compile() const {
    auto matcher = TargetMatcher::compile(targets, is_regex, settings::rule_kind::listener);
    // Only the targets can make compiling fail; the two sets are built from whatever they are
    // given.
    if (!matcher) return fail(std::move(matcher.error()));
    ListenerFilters f;
    f.target_matcher = std::move(*matcher);
    f.methods = listener::normalize_set(methods);
    f.resource_types = listener::normalize_set(resource_types);
    return f;
}

std::optional<std::optional<std::string>> ListenerFilters::test(std::string_view method,
                                                                std::optional<std::string_view> resource_type,
                                                                std::string_view url) const {
    if (methods && !methods->contains(tracker::ascii_upper(method))) return std::nullopt;
    if (resource_types && (!resource_type || !resource_types->contains(tracker::ascii_upper(*resource_type))))
        return std::nullopt;
    const auto m = target_matcher.match(url);
    if (!m.passed) return std::nullopt;
    // The inner optional is spelled out because a bare nullopt here would mean rejected, not
    // passed without a target.
    return m.target ? std::optional<std::string>(*m.target) : std::optional<std::string>();
}

namespace listener {

std::vector<std::string> default_listener_methods() { return {"GET", "POST"}; }

std::optional<std::set<std::string>> normalize_set(const std::optional<std::vector<std::string>>& entries) {
    // An empty set would make test reject every request, so an empty list becomes no filter.
    if (!entries || entries->empty()) return std::nullopt;
    return tracker::upper_set(*entries);
}

Result<void> update_listener_filters(ListenerFilters& filters, ListenerFilterConfig& config,
                                     std::optional<std::vector<std::string>> targets, bool is_regex,
                                     std::optional<std::vector<std::string>> methods,
                                     std::optional<std::vector<std::string>> resource_types) {
    // Without a list is_regex is ignored too, and nothing is recompiled.
    if (!targets && !methods && !resource_types) return {};
    // Dereferences the list, so call it only for one that was given.
    auto given = [](std::optional<std::vector<std::string>>& list) {
        return list->empty() ? std::nullopt : std::move(list);
    };
    if (targets) {
        config.targets = given(targets);
        config.is_regex = is_regex;
    }
    if (methods) config.methods = given(methods);
    if (resource_types) config.resource_types = given(resource_types);
    // Covers kept lists as well: after a call whose targets failed, one that gives only methods
    // compiles those same targets again.
    auto compiled = config.compile();
    if (!compiled) return fail(std::move(compiled.error()));
    filters = std::move(*compiled);
    return {};
}

}  // namespace listener
}  // namespace quorvale
