#include "listener/filter.hpp"

#include <re2/re2.h>

#include "settings.hpp"

namespace quorvale {

TargetMatcher TargetMatcher::substrings(std::vector<std::string> texts) {
    TargetMatcher m;
    m.kind_ = Kind::Substrings;
    m.entries_ = std::move(texts);
    return m;
}

Result<TargetMatcher> TargetMatcher::regexes(const std::vector<std::string>& patterns, settings::TextPair rule) {
    RE2::Options options;
    options.set_log_errors(false);  // a bad pattern is the caller's error, not a line on stderr
    TargetMatcher m;
    m.kind_ = Kind::Regexes;
    m.entries_ = patterns;
    m.regexes_.reserve(patterns.size());
    for (const auto& p : patterns) {
        auto re = std::make_shared<const RE2>(p, options);
        if (!re->ok()) return fail(QuorvaleError::BrowserOperation(settings::invalid_regex_message(rule, p, re->error())));
        m.regexes_.push_back(std::move(re));
    }
    return m;
}

Result<TargetMatcher> TargetMatcher::compile(const std::optional<std::vector<std::string>>& targets, bool is_regex,
                                             settings::TextPair rule) {
    if (!targets || targets->empty()) return TargetMatcher();
    if (is_regex) return regexes(*targets, rule);
    return substrings(*targets);
}

TargetMatcher::Match TargetMatcher::match(std::string_view url) const {
    switch (kind_) {
        case Kind::All:
            return {true, nullptr};
        case Kind::Substrings:
            for (const auto& t : entries_) {
                if (url.find(t) != std::string_view::npos) return {true, &t};
            }
            return {};
        case Kind::Regexes:
            for (std::size_t i = 0; i < regexes_.size(); ++i) {
                if (RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), *regexes_[i])) return {true, &entries_[i]};
            }
            return {};
    }
    return {};
}

ListenerFilterConfig ListenerFilterConfig::defaults() {
    ListenerFilterConfig c;
    c.methods = listener::default_listener_methods();
    return c;
}

Result<ListenerFilters> ListenerFilterConfig::compile() const {
    auto matcher = TargetMatcher::compile(targets, is_regex, settings::rule_kind::listener);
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
    if (methods && !methods->contains(listener::ascii_upper(method))) return std::nullopt;
    if (resource_types && (!resource_type || !resource_types->contains(listener::ascii_upper(*resource_type))))
        return std::nullopt;
    const auto m = target_matcher.match(url);
    if (!m.passed) return std::nullopt;
    return m.target ? std::optional<std::string>(*m.target) : std::optional<std::string>();
}

namespace listener {

std::vector<std::string> default_listener_methods() { return {"GET", "POST"}; }

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::set<std::string> upper_set(const std::vector<std::string>& entries) {
    std::set<std::string> out;
    for (const auto& e : entries) out.insert(ascii_upper(e));
    return out;
}

std::optional<std::set<std::string>> normalize_set(const std::optional<std::vector<std::string>>& entries) {
    if (!entries || entries->empty()) return std::nullopt;
    return upper_set(*entries);
}

Result<void> update_listener_filters(ListenerFilters& filters, ListenerFilterConfig& config,
                                     std::optional<std::vector<std::string>> targets, bool is_regex,
                                     std::optional<std::vector<std::string>> methods,
                                     std::optional<std::vector<std::string>> resource_types) {
    if (!targets && !methods && !resource_types) return {};
    auto given = [](std::optional<std::vector<std::string>>& list) {
        return list->empty() ? std::nullopt : std::move(list);
    };
    if (targets) {
        config.targets = given(targets);
        config.is_regex = is_regex;
    }
    if (methods) config.methods = given(methods);
    if (resource_types) config.resource_types = given(resource_types);
    auto compiled = config.compile();
    if (!compiled) return fail(std::move(compiled.error()));
    filters = std::move(*compiled);
    return {};
}

}  // namespace listener
}  // namespace quorvale
