#include "locator/locator.hpp"

#include <algorithm>
#include <initializer_list>

#include "platform/text/unicode.hpp"
#include "settings.hpp"

namespace quorvale {

namespace text = platform::text;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Replaces "{0}", "{1}", ... in the template in one pass; inserted values are never scanned.
std::string fill_indexed(std::string_view tmpl, std::initializer_list<std::string_view> values) {
    std::string out;
    std::size_t i = 0;
    while (i < tmpl.size()) {
        if (tmpl[i] == '{' && i + 2 < tmpl.size() && tmpl[i + 2] == '}' && tmpl[i + 1] >= '0' &&
            static_cast<std::size_t>(tmpl[i + 1] - '0') < values.size()) {
            out += values.begin()[tmpl[i + 1] - '0'];
            i += 3;
        } else {
            out += tmpl[i++];
        }
    }
    return out;
}

std::string attribute_equality(std::string_view name, std::string_view value) {
    std::string out = "[";
    out += name;
    out += "=\"";
    out += locator::css_escape_string(value);
    out += "\"]";
    return out;
}

// Innermost: no child element holds the text. A child's text holds that of everything below it,
// so asking the children answers as asking every descendant would, without reading each one's
// text again at every level above it (on a large, deep page that was minutes of work).
constexpr std::string_view kTextQuery =
    ".//*[contains(normalize-space(.), {0}) and not(*[contains(normalize-space(.), {0})])]";

// {1} is the input's type in lower case: the browser reads type="CHECKBOX" as a checkbox too.
constexpr std::string_view kRolePredicate =
    "@role={0} or (not(@role) and ((self::button and {0}='button') or (self::a and @href and {0}='link') or "
    "(self::input and ({1}='button' or {1}='submit' or {1}='reset') and {0}='button') or "
    "(self::input and {1}='checkbox' and {0}='checkbox') or (self::input and {1}='radio' and {0}='radio') or "
    "(self::select and {0}='combobox') or (self::textarea and {0}='textbox') or "
    "(self::input and (not(@type) or {1}='text' or {1}='email' or {1}='search' or {1}='tel' or "
    "{1}='url' or {1}='password') and {0}='textbox')))";

constexpr std::string_view kLowerType = "translate(@type,'ABCDEFGHIJKLMNOPQRSTUVWXYZ','abcdefghijklmnopqrstuvwxyz')";

constexpr std::string_view kRoleNamed =
    ".//*[({0}) and (normalize-space(@aria-label)={1} or normalize-space(@placeholder)={1} or "
    "normalize-space(@title)={1} or normalize-space(@alt)={1} or normalize-space(@name)={1} or "
    "normalize-space(.)={1} or normalize-space(@value)={1})]";

// A control inside its label: the label's text ({2}) is the text, or the text and then the
// control's own (a select's options, a textarea's content), or the control's and then the text.
// The control a label's for names is looked up by its id, wherever it stands: after the label or
// before it (a checkbox ahead of its label), in one look-up rather than a scan per control.
// id() splits its argument at blanks, so a for holding one ("a b", " a") would name the controls
// a and b, where the browser looks for an id of that whole text: such a label names none here.
constexpr std::string_view kLabelQuery =
    ".//label//*[({1}) and ({2}={0} or {2}=normalize-space(concat({0}, ' ', .)) or {2}=normalize-space(concat({0}, .)) "
    "or {2}=normalize-space(concat(., ' ', {0})))] | "
    "id(.//label[normalize-space(.)={0}][not(contains(translate(@for, '\t\n\r', '   '), ' '))]/@for)[{1}]";

constexpr std::string_view kOwnLabelText = "normalize-space(ancestor::label[1])";

constexpr std::string_view kControls = "self::input or self::textarea or self::select or self::button";

// The text as normalize-space() would give it: the queries compare it with normalised texts, which
// hold no line break, tab or run of blanks, so a text with one of these could never match.
std::string xml_space_normalised(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    bool blank = false;
    for (char c : v) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

Result<std::string> text_query(std::string_view rest) {
    auto t = text::trim(rest);
    if (t.empty()) return fail(QuorvaleError::UnsupportedLocator(settings::text_locator_requires_non_empty_text_message()));
    return fill_indexed(kTextQuery, {locator::xpath_string_literal(xml_space_normalised(t))});
}

Result<std::string> role_query(std::string_view whole, std::string_view rest) {
    auto parsed = locator::parse_role_locator(whole, rest);
    if (!parsed) return fail(std::move(parsed.error()));
    const std::string predicate =
        fill_indexed(kRolePredicate, {locator::xpath_string_literal(parsed->role), kLowerType});
    if (!parsed->name) return ".//*[" + predicate + "]";
    return fill_indexed(kRoleNamed, {predicate, locator::xpath_string_literal(xml_space_normalised(*parsed->name))});
}

Result<std::string> label_query(std::string_view rest) {
    auto value = locator::require_semantic_value("label", rest);
    if (!value) return fail(std::move(value.error()));
    return fill_indexed(kLabelQuery,
                        {locator::xpath_string_literal(xml_space_normalised(*value)), kControls, kOwnLabelText});
}

bool is_element_reference(std::string_view a) {
    if (a.size() < 2 || a[0] != 'e') return false;
    for (char c : a.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

Result<std::string> attribute_query(std::string_view s, std::string_view rest) {
    auto a = text::trim(rest);
    if (is_element_reference(a)) return attribute_equality("data-zv-ref", a);
    auto eq = a.find('=');
    if (eq == std::string_view::npos)
        return fail(QuorvaleError::UnsupportedLocator(settings::attribute_locator_requires_assignment_message(s)));
    auto name = text::trim(a.substr(0, eq));
    auto value = text::trim(a.substr(eq + 1));
    if (name == "id" || name == "class") {
        std::string q(1, name == "id" ? '#' : '.');
        q += locator::css_escape_ident(value);
        return q;
    }
    // Escaped like the value: "title],[id" names one attribute, not two selectors, and names that
    // are no CSS identifiers (v-on:click, @click, 1x) are attributes of HTML all the same.
    return attribute_equality(locator::css_escape_ident(name), value);
}

Result<std::string> semantic_attribute(std::string_view kind, std::string_view attribute, std::string_view rest) {
    auto value = locator::require_semantic_value(kind, rest);
    if (!value) return fail(std::move(value.error()));
    return attribute_equality(attribute, *value);
}

// The browser's renderer overflows its stack on a selector nested some 9000 levels deep, or
// one of some 25000 simple selectors (".a.a.a..."), and the tab goes with it; no selector needs
// anything near that, so such a one is refused here. Strings do not count: an attribute value
// may be of any length.
constexpr std::size_t kMaxCssNesting = 1000;
constexpr std::size_t kMaxCssOutsideStrings = 32768;

struct CssSize {
    std::size_t nesting = 0;  // the deepest nesting of parentheses
    std::size_t outside = 0;  // characters outside strings
};

CssSize css_size(std::string_view q) {
    CssSize size;
    std::size_t depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < q.size(); ++i) {
        const char c = q[i];
        if (!quote) ++size.outside;
        if (c == '\\') {
            if (!quote && i + 1 < q.size()) ++size.outside;
            ++i;
        } else if (quote) {
            if (c == quote || c == '\n' || c == '\r' || c == '\f') quote = 0;  // a line break ends a CSS string
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(') {
            size.nesting = std::max(size.nesting, ++depth);
        } else if (c == ')' && depth > 0) {
            --depth;
        }
    }
    return size;
}

// An XPath chain of 45000 operators ("1+1+...", "p|p|...") overflows the renderer's stack too.
// Its depth is bounded by the length of the expression outside its string literals, which a
// text= of any length does not grow.
constexpr std::size_t kMaxXPathOutsideLiterals = 32768;

std::size_t xpath_outside_literals(std::string_view q) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '"' || q[i] == '\'') {
            const auto end = q.find(q[i], i + 1);
            if (end == std::string_view::npos) return n + (q.size() - i);
            i = end;
        } else {
            ++n;
        }
    }
    return n;
}

}  // namespace

Result<Locator> Locator::parse(std::string_view input) {
    const std::string_view s = text::trim(input);
    if (s.empty()) return fail(QuorvaleError::UnsupportedLocator(settings::empty_locator_not_allowed_message()));

    auto done = [&](LocatorKind kind, Result<std::string> query) -> Result<Locator> {
        if (!query) return fail(std::move(query.error()));
        if (kind == LocatorKind::Css) {
            const auto size = css_size(*query);
            if (size.nesting > kMaxCssNesting)
                return fail(QuorvaleError::UnsupportedLocator(settings::css_selector_too_deep_message(kMaxCssNesting)));
            if (size.outside > kMaxCssOutsideStrings)
                return fail(
                    QuorvaleError::UnsupportedLocator(settings::css_selector_too_long_message(kMaxCssOutsideStrings)));
        }
        if (kind == LocatorKind::XPath && xpath_outside_literals(*query) > kMaxXPathOutsideLiterals)
            return fail(QuorvaleError::UnsupportedLocator(settings::xpath_too_long_message(kMaxXPathOutsideLiterals)));
        return Locator(std::string(s), kind, std::move(*query));
    };
    auto after = [&](std::string_view prefix) { return s.substr(prefix.size()); };
    auto trimmed_rest = [&](std::string_view prefix) { return std::string(text::trim(after(prefix))); };

    if (starts_with(s, "css:")) return done(LocatorKind::Css, trimmed_rest("css:"));
    if (starts_with(s, "xpath:")) return done(LocatorKind::XPath, trimmed_rest("xpath:"));
    if (starts_with(s, "tag:")) return done(LocatorKind::Css, trimmed_rest("tag:"));
    if (starts_with(s, "t:")) return done(LocatorKind::Css, trimmed_rest("t:"));
    if (starts_with(s, "text=")) return done(LocatorKind::XPath, text_query(after("text=")));
    if (starts_with(s, "role=")) return done(LocatorKind::XPath, role_query(s, after("role=")));
    if (starts_with(s, "placeholder="))
        return done(LocatorKind::Css, semantic_attribute("placeholder", "placeholder", after("placeholder=")));
    if (starts_with(s, "testid="))
        return done(LocatorKind::Css, semantic_attribute("testid", "data-testid", after("testid=")));
    if (starts_with(s, "label=")) return done(LocatorKind::XPath, label_query(after("label=")));
    if (starts_with(s, "@")) return done(LocatorKind::Css, attribute_query(s, after("@")));
    return done(LocatorKind::Css, std::string(s));
}

Result<Locator> Locator::from_by(std::string_view by, std::string_view value) {
    const std::string b = text::ascii_lower(text::trim(by));
    std::string generated;
    if (b == "id")
        generated = "@id=" + std::string(value);
    else if (b == "name")
        generated = "@name=" + std::string(value);
    else if (b == "xpath")
        generated = "xpath:" + std::string(value);
    else if (b == "tag name")
        generated = "tag:" + std::string(value);
    else if (b == "link text")
        generated = "xpath://a[text()=" + locator::xpath_string_literal(value) + "]";
    else if (b == "class name")
        generated = "@class=" + std::string(value);
    else if (b == "css selector")
        generated = "css:" + std::string(value);
    else if (b == "partial link text")
        generated = "xpath://a[contains(text(), " + locator::xpath_string_literal(value) + ")]";
    else
        return fail(QuorvaleError::UnsupportedLocator(settings::unsupported_by_locator_message(b)));
    return parse(generated);
}

Result<Locator> Locator::from_input(LocatorInput input) {
    if (auto* s = std::get_if<LocatorInput::Str>(&input.value)) return parse(s->text);
    auto& b = std::get<LocatorInput::By>(input.value);
    return from_by(b.by, b.value);
}

namespace locator {

std::string css_escape_ident(std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size() + 8);
    auto code_point_escape = [&](unsigned char c) {
        out += '\\';
        if (c >= 16) out += hex[c >> 4];
        out += hex[c & 15];
        out += ' ';
    };
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        const bool digit = c >= '0' && c <= '9';
        if (c == 0) {
            out += "\xEF\xBF\xBD";
        } else if (c < 0x20 || c == 0x7f) {
            code_point_escape(c);
        } else if (digit && (i == 0 || (i == 1 && value[0] == '-'))) {
            code_point_escape(c);
        } else if (i == 0 && c == '-' && value.size() == 1) {
            out += "\\-";
        } else if (c >= 0x80 || c == '-' || c == '_' || digit || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            // Bytes of non-ASCII code points pass unchanged, as do the code points themselves.
            out += static_cast<char>(c);
        } else {
            out += '\\';
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string css_escape_string(std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size() + 4);
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (u == 0) {
            out += "\xEF\xBF\xBD";  // what a CSS parser makes of it anyway
        } else if (u < 0x20 || u == 0x7f) {
            // A raw line break ends a CSS string unclosed: the selector would be invalid.
            out += '\\';
            if (u >= 16) out += hex[u >> 4];
            out += hex[u & 15];
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

static std::string quoted(std::string_view v, char quote) {
    std::string out;
    out.reserve(v.size() + 2);
    out += quote;
    out += v;
    out += quote;
    return out;
}

std::string xpath_string_literal(std::string_view v) {
    if (v.find('"') == std::string_view::npos) return quoted(v, '"');
    if (v.find('\'') == std::string_view::npos) return quoted(v, '\'');
    std::string out = "concat(";
    bool first = true;
    auto add = [&](std::string_view item) {
        if (!first) out += ", ";
        first = false;
        out += item;
    };
    std::size_t pos = 0;
    while (true) {
        auto q = v.find('"', pos);
        auto piece = v.substr(pos, q == std::string_view::npos ? std::string_view::npos : q - pos);
        if (!piece.empty()) add(quoted(piece, '"'));
        if (q == std::string_view::npos) break;
        add("'\"'");
        pos = q + 1;
    }
    out += ")";
    return out;
}

Result<RoleLocator> parse_role_locator(std::string_view whole, std::string_view rest) {
    auto missing = [](std::string_view what) {
        return fail(QuorvaleError::UnsupportedLocator(settings::semantic_locator_requires_non_empty_value_message(what)));
    };
    const std::string_view t = text::trim(rest);
    constexpr std::string_view marker = "[name=";
    const auto at = t.find(marker);
    if (at == std::string_view::npos) {
        auto role = text::trim(t);
        if (role.empty()) return missing("role");
        return RoleLocator{std::string(role), std::nullopt};
    }
    const auto before = t.substr(0, at);
    const auto after = t.substr(at + marker.size());
    if (after.empty() || after.back() != ']')
        return fail(QuorvaleError::UnsupportedLocator(settings::role_locator_invalid_message(whole)));
    auto inner = text::trim(after.substr(0, after.size() - 1));
    if (inner.size() >= 2 && inner.front() == inner.back() && (inner.front() == '"' || inner.front() == '\''))
        inner = inner.substr(1, inner.size() - 2);
    const auto name = text::trim(inner);
    if (name.empty()) return missing("role name");
    const auto role = text::trim(before);
    if (role.empty()) return missing("role");
    return RoleLocator{std::string(role), std::string(name)};
}

Result<std::string> require_semantic_value(std::string_view kind, std::string_view value) {
    auto t = text::trim(value);
    if (t.empty())
        return fail(QuorvaleError::UnsupportedLocator(settings::semantic_locator_requires_non_empty_value_message(kind)));
    return std::string(t);
}

}  // namespace locator
}  // namespace quorvale
