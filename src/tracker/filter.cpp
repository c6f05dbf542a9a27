/*
 * Builds URL matchers and answers which entry lets a URL through, and normalises names for
 * comparison without regard to ASCII case. A matcher is filled once by a factory, and matching
 * then only reads it. compile picks the factory; match branches on the kind stored there and tries
 * entries in order, stopping at the first hit.
 */
#include "tracker/filter.hpp"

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
    // Both vectors keep the same order and length, because match uses an expression's index to
    // find its source text here.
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
    // An empty list must not reach substrings: with no entries to find, that matcher would pass no
    // URL at all.
    if (!targets || targets->empty()) return TargetMatcher();
    if (is_regex) return regexes(*targets, rule);
    return substrings(*targets);
}

// The returned target points into this matcher's entries_, so it must not outlive the matcher. An
// empty text is found in every URL.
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

namespace tracker {

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes outside a-z stay as they are, whatever the locale, so UTF-8 sequences survive.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::set<std::string> upper_set(const std::vector<std::string>& entries) {
    std::set<std::string> out;
    // Entries differing only in case collapse: "get" and "GET" leave one "GET".
    for (const auto& e : entries) out.insert(ascii_upper(e));
    return out;
}

const std::vector<std::string_view>& resource_type_names() {
    static const std::vector<std::string_view> names{
        "Document", "Stylesheet",    "Image",          "Media",      "Font",   "Script",
        "TextTrack", "XHR",          "Fetch",          "Prefetch",   "EventSource", "WebSocket",
        "Manifest", "SignedExchange", "Ping",          "CSPViolationReport", "Preflight", "FedCM",
        "Other"};
    return names;
}

bool is_resource_type_name(std::string_view name) {
    // Both sides are upper-cased, so "xhr" equals "XHR", but " xhr" with its space fails.
    const std::string upper = ascii_upper(name);
    for (auto known : resource_type_names())
        if (ascii_upper(known) == upper) return true;
    return false;
}

}  // namespace tracker
}  // namespace quorvale
