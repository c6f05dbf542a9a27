#pragma once
// The locator grammar: a locator text becomes the CSS selector or XPath expression that is run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error.hpp"

namespace quorvale {

enum class LocatorKind : std::uint8_t { Css = 0, XPath = 1 };

// A locator argument: one locator text, or a (by, value) strategy pair.
struct LocatorInput {
    struct Str {
        std::string text;
    };
    struct By {
        std::string by;
        std::string value;
    };

    std::variant<Str, By> value;

    LocatorInput(Str s) : value(std::move(s)) {}
    LocatorInput(By b) : value(std::move(b)) {}
    LocatorInput(std::string text) : value(Str{std::move(text)}) {}
    LocatorInput(std::string_view text) : value(Str{std::string(text)}) {}
    LocatorInput(const char* text) : value(Str{std::string(text)}) {}
    static LocatorInput by(std::string by, std::string value) { return LocatorInput(By{std::move(by), std::move(value)}); }

    bool is_str() const { return std::holds_alternative<Str>(value); }
};

struct Locator {
    std::string original;  // the locator text after trimming
    std::string query;     // CSS selector or XPath expression
    LocatorKind kind = LocatorKind::Css;

    Locator() = default;
    Locator(std::string original, LocatorKind kind, std::string query)
        : original(std::move(original)), query(std::move(query)), kind(kind) {}

    static Result<Locator> parse(std::string_view text);
    static Result<Locator> from_by(std::string_view by, std::string_view value);
    static Result<Locator> from_input(LocatorInput input);

    bool operator==(const Locator&) const = default;
};

namespace locator {

// CSS identifier serialisation (CSS Object Model rules).
std::string css_escape_ident(std::string_view value);
// Content of a double-quoted CSS string: backslashes doubled, double quotes escaped.
std::string css_escape_string(std::string_view value);
// An XPath expression whose string value is exactly `value`.
std::string xpath_string_literal(std::string_view value);

struct RoleLocator {
    std::string role;
    std::optional<std::string> name;
};
// `whole` is the full locator text (for the error), `rest` what follows "role=".
Result<RoleLocator> parse_role_locator(std::string_view whole, std::string_view rest);

// The trimmed value, or UnsupportedLocator "{kind} locator requires a non-empty value".
Result<std::string> require_semantic_value(std::string_view kind, std::string_view value);

}  // namespace locator
}  // namespace quorvale
