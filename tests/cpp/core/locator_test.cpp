/*
 * Checks how locator strings and By pairs become CSS selectors or XPath expressions, and which
 * error texts refused ones give. Long XPath expectations are assembled by small template helpers
 * that take values already quoted as XPath literals. The ok and err functions build table rows,
 * and check compares a row with a parse result and then parses the result's original text again.
 * By pairs are compared in their own loop. The error texts are English except in the last test, so
 * the other tests need the language setting to be unset.
 */
#include <gtest/gtest.h>

#include "locator/locator.hpp"
#include "settings.hpp"
#include "settings_testing.hpp"

using namespace quorvale;

namespace {

// Shorthand for the tables. Css also fills the kind of failure rows, where check() returns before
// looking at it.
constexpr auto Css = LocatorKind::Css;
constexpr auto XPath = LocatorKind::XPath;

// "{0}" and "{1}" of the template, in one pass (values are never rescanned).
std::string subst(const std::string& tmpl, const std::string& v0, const std::string& v1 = "") {
    std::string out;
    // There is no step in the loop header because each branch moves i by what it consumed: three
    // characters for a placeholder, one for anything else.
    for (std::size_t i = 0; i < tmpl.size();) {
        // Near the end of the template compare() looks at the shorter rest, which is unequal to
        // the placeholder, so no bounds check is needed.
        if (tmpl.compare(i, 3, "{0}") == 0) {
            // The value goes straight to the output and i moves on in the template only. This is
            // what lets the row "role=x[name={0}{1}]" expect the name "{0}{1}" untouched.
            out += v0;
            i += 3;
        } else if (tmpl.compare(i, 3, "{1}") == 0) {
            out += v1;
            i += 3;
        } else {
            out += tmpl[i++];
        }
    }
    return out;
}

// Matches the innermost elements that contain the text: an element is dropped when one of its
// children contains it too. In <p>Hello <span>world</span></p> a search for "world" gives the span
// and not the paragraph. The argument must be a finished XPath literal with its quotes, since the
// template adds none.
std::string text_q(const std::string& lit) {
    return subst(".//*[contains(normalize-space(.), {0}) and not(*[contains(normalize-space(.), {0})])]", lit);
}

// Builds the bare role condition, without a node test or brackets, so that role_q and role_named_q
// can both wrap it. An explicit role attribute decides alone; the roles implied by the tag count
// only under not(@role). The second value is @type in lower case, made with translate() because
// XPath 1.0 has no lower-case function, so type="SUBMIT" still counts as a button.
std::string role_p(const std::string& lit) {
    return subst(
        "@role={0} or (not(@role) and ((self::button and {0}='button') or (self::a and @href and {0}='link') or "
        "(self::input and ({1}='button' or {1}='submit' or {1}='reset') and {0}='button') or (self::input and "
        "{1}='checkbox' and {0}='checkbox') or (self::input and {1}='radio' and {0}='radio') or (self::select and "
        "{0}='combobox') or (self::textarea and {0}='textbox') or (self::input and (not(@type) or {1}='text' or "
        "{1}='email' or {1}='search' or {1}='tel' or {1}='url' or {1}='password') and {0}='textbox')))",
        lit, "translate(@type,'ABCDEFGHIJKLMNOPQRSTUVWXYZ','abcdefghijklmnopqrstuvwxyz')");
}

std::string role_q(const std::string& role) { return ".//*[" + role_p(role) + "]"; }

// The role must hold and at least one name source must equal the name as a whole once its blanks
// are normalised; containing it is not enough. The parentheses around {0} matter: role_p is a
// chain of "or", and "and" binds tighter, so without them a matching role attribute would be
// enough whatever the name.
std::string role_named_q(const std::string& role, const std::string& name) {
    return subst(
        ".//*[({0}) and (normalize-space(@aria-label)={1} or normalize-space(@placeholder)={1} or "
        "normalize-space(@title)={1} or normalize-space(@alt)={1} or normalize-space(@name)={1} or "
        "normalize-space(.)={1} or normalize-space(@value)={1})]",
        role_p(role), name);
}

// Joins two ways in which a label names a control: the control stands inside the label, or the
// label's for attribute holds its id. The union yields an element once even if both apply.
std::string label_q(const std::string& lit) {
    // Used as the filter of both halves, so a label whose for attribute points at, say, a div
    // selects nothing.
    const std::string controls = "self::input or self::textarea or self::select or self::button";
    // The ancestor axis counts outwards, so [1] is the nearest enclosing label and not the
    // outermost one.
    const std::string own = "normalize-space(ancestor::label[1])";
    // A label's text includes the text of a control inside it, so the wanted text is also tried
    // before or after the control's own, with and without a space. For a label "Size" around a
    // select with the option "S", the label reads "Size S", which equals "Size", a space and "S".
    // In the second half, for values with blanks are excluded because id() would split them into
    // several ids; translate() first turns tabs and line breaks into spaces, one for one.
    return subst(".//label//*[({1}) and (" + own + "={0} or " + own + "=normalize-space(concat({0}, ' ', .)) or " + own +
                     "=normalize-space(concat({0}, .)) or " + own + "=normalize-space(concat(., ' ', {0})))] | "
                     "id(.//label[normalize-space(.)={0}][not(contains(translate(@for, '\t\n\r', '   '), ' '))]/@for)[{1}]",
                 lit, controls);
}

// Gives an empty string for n = 0.
std::string repeated(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The argument is the depth of the parentheses: nested(2) is ":is(:is(p))". The limit rows count
// on this being exact.
std::string nested(std::size_t levels) { return repeated(":is(", levels) + "p" + std::string(levels, ')'); }

// A table row for either outcome. A non-empty error marks a failure row, and then only the input
// and the error mean anything.
struct Case {
    std::string input;
    // On success:
    LocatorKind kind = Css;
    std::string query;
    std::string original;  // empty: the input itself
    // On failure:
    std::string error;
};

// The original needs stating only where it differs from the input, as when outer blanks are
// trimmed: "  css: div > a  " is kept as "css: div > a".
Case ok(std::string input, LocatorKind kind, std::string query, std::string original = "") {
    return Case{std::move(input), kind, std::move(query), std::move(original), ""};
}
// The kind, query and original are fillers that check() does not reach for such a row.
Case err(std::string input, std::string error) { return Case{std::move(input), Css, "", "", std::move(error)}; }

// Compares one row with one result. A failed ASSERT leaves only this function, so the loop that
// calls it still goes on to the next row.
void check(const Case& c, const Result<Locator>& r) {
    // An unexpected success prints the query that was produced, which shows how the input was
    // understood.
    if (!c.error.empty()) {
        ASSERT_FALSE(r.has_value()) << r->query;
        EXPECT_EQ(r.error().kind(), QuorvaleError::Kind::UnsupportedLocator);
        // The detail is compared and not the full message, which also carries a text for the kind
        // of error.
        EXPECT_EQ(r.error().detail(), c.error);
        return;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->query, c.query);
    EXPECT_EQ(r->original, c.original.empty() ? c.input : c.original);
    // Parsing the original again gives the same locator.
    auto again = Locator::parse(r->original);
    ASSERT_TRUE(again.has_value());
    // Compares whole locators, so the original must also be a fixed point: trimming it a second
    // time may change nothing.
    EXPECT_EQ(*again, *r);
}

}  // namespace

// Pins the grammar down to exact output. Many rows differ in a single character from a neighbour
// with another outcome, such as "@e12" (a reference), "@e1x" (an error) and "@e1=x" (an
// attribute), so a change to one rule should be checked against the whole group.
TEST(Locator, Grammar) {
    // The limit rows sit on both sides of a boundary. Nesting passes at 1000 levels and fails at
    // 1001. "p", 16383 times ".a" and "x" make 1 + 32766 + 1 = 32768 characters and pass; "p" and
    // 16384 pairs make 32769 and fail. Some literals need their odd form: the one with a NUL gives
    // its length, 7, because it would otherwise end at the NUL, and "a\x01" "b" is split because
    // the "b" would be read as a further hex digit.
    const Case cases[] = {
        err("", "empty locator is not allowed"),
        err(" \t\u3000\u00a0\n", "empty locator is not allowed"),
        // Prefixes and trimming.
        ok("  css: div > a  ", Css, "div > a", "css: div > a"),
        ok("CSS:div", Css, "CSS:div"),
        ok("css:", Css, ""),
        ok("xpath", Css, "xpath"),
        ok("xpath:", XPath, ""),
        ok("xpath: //a[@x] ", XPath, "//a[@x]", "xpath: //a[@x]"),
        ok("tag: p", Css, "p"),
        ok("t:", Css, ""),
        ok("div.x", Css, "div.x"),
        ok("\u3000css:div\u00a0", Css, "div", "css:div"),
        ok("\u200bcss:div", Css, "\u200bcss:div"),          // zero-width space is kept, so no prefix
        ok("\ufeffdiv\ufeff", Css, "\ufeffdiv\ufeff"),      // so is the byte-order mark
        ok("css:\u200b", Css, "\u200b"),
        // Text.
        err("text=", "text locator requires non-empty text"),
        err("text=  \u3000", "text locator requires non-empty text"),
        ok("text= Hello ", XPath, text_q("\"Hello\""), "text= Hello"),
        ok("text=say \"hi\"", XPath, text_q("'say \"hi\"'")),
        ok("text=it's", XPath, text_q("\"it's\"")),
        ok("text=it's \"x\"", XPath, text_q("concat(\"it's \", '\"', \"x\", '\"')")),
        // Blanks inside as normalize-space() leaves them: the compared texts hold no others.
        ok("text=a \t\r\n b\u00a0 c", XPath, text_q("\"a b\u00a0 c\"")),
        // Role.
        ok("role=button", XPath, role_q("\"button\"")),
        ok("role=button[name='Save']", XPath, role_named_q("\"button\"", "\"Save\"")),
        ok("role= link [name= \" Read more \" ]", XPath, role_named_q("\"link\"", "\"Read more\"")),
        ok("role=button[name=\"]", XPath, role_named_q("\"button\"", "'\"'")),
        ok("role=button[name=\"Save']", XPath, role_named_q("\"button\"", "concat('\"', \"Save'\")")),
        ok("role=x[name={0}{1}]", XPath, role_named_q("\"x\"", "\"{0}{1}\"")),
        ok("role=button[name=Save\n  now]", XPath, role_named_q("\"button\"", "\"Save now\"")),
        err("role=button[name=Save] x", "invalid role locator: role=button[name=Save] x"),
        err("role=button[name=", "invalid role locator: role=button[name="),
        err("role=[name=Save]", "role locator requires a non-empty value"),
        err("role=button[name=]", "role name locator requires a non-empty value"),
        err("role=button[name='']", "role name locator requires a non-empty value"),
        err("role=[name=]", "role name locator requires a non-empty value"),  // the name is checked first
        err("role= ", "role locator requires a non-empty value"),
        // Placeholder, test id, label.
        err("placeholder=   ", "placeholder locator requires a non-empty value"),
        ok("placeholder= Search ", Css, "[placeholder=\"Search\"]", "placeholder= Search"),
        ok("testid=a\"b\\c", Css, "[data-testid=\"a\\\"b\\\\c\"]"),
        err("testid=", "testid locator requires a non-empty value"),
        err("label=", "label locator requires a non-empty value"),
        ok("label=Name", XPath, label_q("\"Name\"")),
        ok("label=First\n\tname", XPath, label_q("\"First name\""), "label=First\n\tname"),
        // Attributes and element references.
        ok("@e12", Css, "[data-zv-ref=\"e12\"]"),
        ok("@ e12", Css, "[data-zv-ref=\"e12\"]"),
        err("@e", "attribute locator requires @name=value form: @e"),
        err("@E12", "attribute locator requires @name=value form: @E12"),
        err("@e1x", "attribute locator requires @name=value form: @e1x"),
        err("@", "attribute locator requires @name=value form: @"),
        ok("@e1=x", Css, "[e1=\"x\"]"),
        ok("@id=a.b c", Css, "#a\\.b\\ c"),
        ok("@class=x:y", Css, ".x\\:y"),
        ok("@id=a#b\\c", Css, "#a\\#b\\\\c"),
        ok("@data-x = v ", Css, "[data-x=\"v\"]", "@data-x = v"),
        ok("@title=", Css, "[title=\"\"]"),
        ok("@title=a\nb\tc\x7f", Css, "[title=\"a\\a b\\9 c\\7f \"]"),
        ok("@=v", Css, "[=\"v\"]"),
        // The name is one attribute's, escaped like an identifier.
        ok("@title],[id=x", Css, "[title\\]\\,\\[id=\"x\"]"),
        ok("@v-on:click=go", Css, "[v-on\\:click=\"go\"]"),
        ok("@@click=go", Css, "[\\@click=\"go\"]"),
        ok("@1a=x", Css, "[\\31 a=\"x\"]"),
        ok("@id=", Css, "#"),
        ok("@id=a=b", Css, "#a\\=b"),
        // Identifier serialisation beyond the characters above.
        ok("@id=a,b", Css, "#a\\,b"),
        ok("@id=1x", Css, "#\\31 x"),
        ok("@class=-1", Css, ".-\\31 "),
        ok("@id=-", Css, "#\\-"),
        ok("@id=--a", Css, "#--a"),
        ok("@id=_é中", Css, "#_é中"),
        ok("@id=a\x01" "b", Css, "#a\\1 b"),
        ok("@id=x\x7f", Css, "#x\\7f "),
        ok("@class=a[b]>c+d~e*f", Css, ".a\\[b\\]\\>c\\+d\\~e\\*f"),
        ok(std::string("@id=a\0b", 7), Css, "#a\uFFFD" "b"),
        // Selectors nested deeper than any page needs, which the browser's renderer dies of, are
        // refused; parentheses in strings and escaped ones are no nesting.
        ok(nested(1000), Css, nested(1000)),
        err(nested(1001), "css selector nested more than 1000 levels deep"),
        err("css:" + nested(1001), "css selector nested more than 1000 levels deep"),
        err("div:has(" + nested(1001) + ")", "css selector nested more than 1000 levels deep"),
        ok("[title='" + std::string(2000, '(') + "']", Css, "[title='" + std::string(2000, '(') + "']"),
        err(":is('\n, " + nested(1001) + ")", "css selector nested more than 1000 levels deep"),
        ok("p" + repeated(".a", 16383) + "x", Css, "p" + repeated(".a", 16383) + "x"),
        err("p" + repeated(".a", 16384), "css selector longer than 32768 characters outside its strings"),
        err("p" + repeated("\\a", 16384), "css selector longer than 32768 characters outside its strings"),
        ok("@title=" + std::string(2000, '('), Css, "[title=\"" + std::string(2000, '(') + "\"]"),
        ok("@id=" + std::string(2000, '('), Css, "#" + repeated("\\(", 2000)),
        ok("xpath:" + std::string(2000, '(') + "//p" + std::string(2000, ')'), XPath,
           std::string(2000, '(') + "//p" + std::string(2000, ')')),
        // So are XPath chains of operators long enough for the same; the strings in it do not count.
        ok("xpath:1" + repeated("+1", 16383), XPath, "1" + repeated("+1", 16383)),
        err("xpath:1" + repeated("+1", 16384), "xpath longer than 32768 characters outside its strings"),
        ok("xpath://p[.='" + std::string(100000, 'x') + "']", XPath, "//p[.='" + std::string(100000, 'x') + "']"),
        ok("text=" + std::string(100000, 'x'), XPath, text_q("\"" + std::string(100000, 'x') + "\"")),
    };
    for (const auto& c : cases) {
        // Names the row by its input in failure output, as all rows share the same assertions.
        SCOPED_TRACE(c.input);
        check(c, Locator::parse(c.input));
    }
}

// Checks that a By pair is rewritten as locator text, which becomes the original: ("name", "q")
// turns into "@name=q".
TEST(Locator, FromBy) {
    struct ByCase {
        std::string by;
        std::string value;
        // Only the expected outcome of the row is used; its input stays empty because by and value
        // take that place.
        Case expect;
    };
    // The kind is trimmed and matched without regard to case, and an unsupported one is reported
    // in that cleaned form: "  TAG  " gives "tag". Values go behind the prefix as they are and the
    // whole is then trimmed, so " main " keeps its leading blank in "@id= main" but not in the
    // query "#main".
    const ByCase cases[] = {
        {"  Link Text  ", "it's \"x\"",
         ok("", XPath, "//a[text()=concat(\"it's \", '\"', \"x\", '\"')]",
            "xpath://a[text()=concat(\"it's \", '\"', \"x\", '\"')]")},
        {"partial link text", "Read", ok("", XPath, "//a[contains(text(), \"Read\")]", "xpath://a[contains(text(), \"Read\")]")},
        {"id", "", ok("", Css, "#", "@id=")},
        {"ID", " main ", ok("", Css, "#main", "@id= main")},
        {"name", "q", ok("", Css, "[name=\"q\"]", "@name=q")},
        {"class name", "a b", ok("", Css, ".a\\ b", "@class=a b")},
        {" CSS Selector ", " div ", ok("", Css, "div", "css: div")},
        {"xpath", "//p", ok("", XPath, "//p", "xpath://p")},
        {"tag name", "p", ok("", Css, "p", "tag:p")},
        {"tag", "x", err("", "unsupported By locator: tag")},
        {"  TAG  ", "x", err("", "unsupported By locator: tag")},
        {"", "x", err("", "unsupported By locator: ")},
        {"text", "x", err("", "unsupported By locator: text")},
        // The generated text is parsed with its own errors.
        {"xpath", "", ok("", XPath, "", "xpath:")},
        {"css selector", "", ok("", Css, "", "css:")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.by + " / " + c.value);
        auto r = Locator::from_by(c.by, c.value);
        if (c.expect.error.empty()) {
            // This runs in the test body itself, so unlike in check() a failure here ends the
            // whole test and the later rows do not run.
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->kind, c.expect.kind);
            EXPECT_EQ(r->query, c.expect.query);
            EXPECT_EQ(r->original, c.expect.original);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), QuorvaleError::Kind::UnsupportedLocator);
            EXPECT_EQ(r.error().detail(), c.expect.error);
        }
    }
}

// Both forms of input must lead to equal locators, including the original text, and a string that
// does not parse must fail here just as in a direct parse.
TEST(Locator, FromInputAndHelpers) {
    auto a = Locator::from_input(LocatorInput("@id=x"));
    auto b = Locator::from_input(LocatorInput::by("id", "x"));
    // Both are dereferenced next, which is valid only if they hold a value.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_FALSE(Locator::from_input(LocatorInput(" ")).has_value());

    // XPath 1.0 literals have no escapes, so the quotes depend on the content: double quotes by
    // default, single quotes if the text holds a double quote but no single one, and concat() if
    // it holds both. In concat() each double quote is a piece of its own: two double quotes and a
    // single one give three pieces.
    struct Lit {
        std::string in, out;
    } lits[] = {
        {"", "\"\""},
        {"abc", "\"abc\""},
        {"a\"b", "'a\"b'"},
        {"a'b", "\"a'b\""},
        {"\"'\"", "concat('\"', \"'\", '\"')"},
        {"'\"", "concat(\"'\", '\"')"},
        {"\"\"'", "concat('\"', '\"', \"'\")"},
    };
    for (const auto& l : lits) EXPECT_EQ(locator::xpath_string_literal(l.in), l.out) << l.in;
}

TEST(Locator, ErrorsFollowTheLanguage) {
    // The override lasts as long as this object, so it needs a name; an unnamed temporary would
    // end on this line and the checks below would see English.
    settings::testing::ScopedOverride zh([](SettingsSnapshot& s) { s.language = "cn"; });
    auto r = Locator::parse("role=button[name=Save] x");
    ASSERT_FALSE(r.has_value());
    // The full message puts the text for the kind of error before the detail, and both parts must
    // be Chinese. The user's input stays as typed.
    EXPECT_EQ(r.error().message(), "定位符语法不受支持: 无效的 role 定位符：role=button[name=Save] x");
    EXPECT_EQ(Locator::from_by("tag", "x").error().detail(), "不支持的 By 定位符: tag");
}
