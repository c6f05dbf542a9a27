/*
 * Parses CSS selectors into a small syntax tree and finds the elements of an HTML tree that match
 * them. The parser is a recursive descent over the text that yields a SelectorList, which matching
 * then reads without changing it. A complex selector is matched from its rightmost compound
 * leftwards, walking to parents and earlier siblings, and pseudo-classes with a selector argument
 * call back into the same list matching. Look-ups over a scope take candidates from the tree's
 * indexes where they can and test each in full; otherwise they walk the nodes. The code relies on
 * node ids rising in document order, so that a subtree is a range of ids, and treats a template's
 * contents as a separate tree. A Context carries what :scope and :has() refer to, and its Steps
 * hold the interrupt state and the caches of one look-up.
 */
#include "platform/html/css.hpp"

#include "platform/runtime/interrupt.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <tuple>

namespace quorvale::platform::html {

namespace css_detail {

// How two neighbouring compounds relate, read from left to right: whitespace, ">", "+" and "~".
enum class Combinator : std::uint8_t { descendant, child, next_sibling, subsequent_sibling };
// In order: [a], then the operators =, ~=, |=, ^=, $= and *=.
enum class AttrOp : std::uint8_t { exists, equals, includes, dash, prefix, suffix, substring };
// by_attribute stands for a selector without an i or s flag; Simple::legacy_case then decides, and
// just for HTML elements.
enum class CaseMode : std::uint8_t { by_attribute, insensitive, sensitive };

// One condition on one element. The kind tells which of the fields mean something; the others keep
// their defaults. Several pseudo-classes share a kind: :first-child is nth_child with a 0 and b 1,
// and :where() is stored as is.
struct Simple {
    enum class Kind : std::uint8_t {
        type,
        id,
        cls,
        attribute,
        nth_child,
        nth_last_child,
        nth_of_type,
        nth_last_of_type,
        not_,
        is,
        has,
        empty,
        root,
        scope,
        checked,
        disabled,
        enabled,
        anchor,  // the element a :has() is evaluated for
    };
    Kind kind = Kind::type;
    AttrOp op = AttrOp::exists;
    CaseMode case_mode = CaseMode::by_attribute;
    bool legacy_case = false;    // attribute value compared ignoring case on HTML elements
    std::string name;            // type, attribute name (both lower case); "only" for :only-*
    std::string value;           // id, class, attribute value
    std::int64_t a = 0, b = 0;   // An+B
    // Null for kinds without a selector argument and for :nth-child() without "of". A shared_ptr
    // may name SelectorList before that type is complete, which closes the circle from list to
    // simple and back.
    std::shared_ptr<const SelectorList> list;  // :not/:is/:where/:has, "of S"
};

// Conditions that must hold together on one element, as in "a.b[c]".
struct Compound {
    std::vector<Simple> simples;  // empty: universal
};

struct Complex {
    // compounds[0] is leftmost; combinators[i] joins compounds[i] and compounds[i + 1].
    std::vector<Compound> compounds;
    // One fewer than the compounds, since match_from reads combinators[index - 1] for each index
    // above 0. "a > b c" has three compounds and the combinators child and descendant.
    std::vector<Combinator> combinators;
    // Relative selectors of :has(): the combinator between the anchor and compounds[0]
    // (the anchor is compounds[0] itself, a compound holding only Kind::anchor).
    bool relative = false;
};

// Alternatives: one matching item is enough, and an empty list, as ":is()" leaves, matches
// nothing.
struct SelectorList {
    std::vector<Complex> items;
};

}  // namespace css_detail

using namespace css_detail;

namespace {

// --- parsing -------------------------------------------------------------------------

constexpr int max_nesting = 32;
// Bounds the recursion of match_from. The anchor of a relative selector counts too, so inside
// :has() 255 written compounds remain.
constexpr std::size_t max_compounds = 256;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool name_start(char c) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 on count as letters, which lets UTF-8 names through byte by byte without
    // decoding them.
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || u >= 0x80;
}
bool name_char(char c) { return name_start(c) || c == '-' || (c >= '0' && c <= '9'); }
using text::ascii_lower;
// Touches ASCII letters and leaves the bytes of other characters alone, so UTF-8 text stays valid.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}
constexpr bool iequals(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

// NUL, surrogates and values past U+10FFFF are not characters here.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    text::append_utf8(out, cp);
}

// HTML attributes whose values selectors compare ignoring ASCII case on HTML elements.
bool legacy_case_insensitive(std::string_view name) {
    // Compared exactly against lower-case names, so the caller passes a lowered one.
    // parse_attribute asks once while parsing and keeps the answer, which spares this search on
    // every element.
    static constexpr std::string_view names[] = {
        "accept",   "accept-charset", "align",    "alink",    "axis",     "bgcolor",  "charset",    "checked",
        "clear",    "codetype",       "color",    "compact",  "declare",  "defer",    "dir",        "direction",
        "disabled", "enctype",        "face",     "frame",    "hreflang", "http-equiv", "lang",     "language",
        "link",     "media",          "method",   "multiple", "nohref",   "noresize", "noshade",    "nowrap",
        "readonly", "rel",            "rev",      "rules",    "scope",    "scrolling", "selected",  "shape",
        "target",   "text",           "type",     "valign",   "valuetype", "vlink"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// The offset is in bytes from the start of the selector; fail() has already put it into the
// message as well.
struct Failure {
    std::size_t offset;
    std::string message;
};

// Reads the text once, with pos_ as the one cursor. Each parse function starts at the cursor and
// leaves it after what it took; on failure the cursor stays where the trouble was, and whoever
// wants to go on must reset it. The text is only viewed and must outlive the parser, while the
// result holds its own strings.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    std::expected<SelectorList, Failure> parse_top() {
        skip_ws();
        // Gives an empty text a message of its own instead of the general one about an unexpected
        // end.
        if (at_end()) return fail("empty selector");
        auto list = parse_list(false, false, 0);
        if (!list) return std::unexpected(list.error());
        if (!at_end()) return unexpected_here();
        return list;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
    // Set while the argument of a :has() is parsed, through lists nested in it too, so that
    // ":has(:is(:has(a)))" meets the refusal as well.
    bool in_has_ = false;
    // A limit was hit: the selector as a whole is refused, even inside a forgiving :is() or
    // :where(), which would otherwise drop the item and quietly match less.
    bool over_limit_ = false;

    // For errors that a forgiving list must not swallow. The flag is not reset, so enclosing lists
    // fail as well on the way out.
    std::unexpected<Failure> limit(std::string what, std::optional<std::size_t> at = std::nullopt) {
        over_limit_ = true;
        return fail(std::move(what), at);
    }

    bool at_end() const { return pos_ >= s_.size(); }
    // Gives NUL past the end, which saves bounds checks when looking ahead. A NUL in the text
    // looks the same, and at_end() tells the two apart.
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
    // The result says whether there was whitespace, which is how parse_complex recognises a
    // descendant combinator.
    bool skip_ws() {
        std::size_t start = pos_;
        while (!at_end() && is_ws(s_[pos_])) ++pos_;
        return pos_ != start;
    }

    // Without a position given, the error points at the cursor; callers that have read past the
    // culprit pass its start.
    std::unexpected<Failure> fail(std::string what, std::optional<std::size_t> at = std::nullopt) const {
        std::size_t offset = at.value_or(pos_);
        return std::unexpected(Failure{offset, std::move(what) + " at offset " + std::to_string(offset)});
    }
    std::unexpected<Failure> unexpected_here() const {
        if (at_end()) return fail("unexpected end of selector");
        char c = s_[pos_];
        // Bytes that cannot be shown are written in hex, so a message never carries half a UTF-8
        // sequence. The mask with 0xF removes the sign bits that shifting a negative char brings
        // in: the byte C3 shows as 0xc3.
        std::string shown = static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F
                                ? "byte 0x" + std::string(1, "0123456789abcdef"[(c >> 4) & 0xF]) +
                                      std::string(1, "0123456789abcdef"[c & 0xF])
                                : "'" + std::string(1, c) + "'";
        return fail("unexpected " + shown);
    }

    bool valid_escape(std::size_t at) const {
        // A backslash at the very end is an escape too (it stands for U+FFFD).
        return at < s_.size() && s_[at] == '\\' &&
               (at + 1 >= s_.size() || (s_[at + 1] != '\n' && s_[at + 1] != '\r' && s_[at + 1] != '\f'));
    }
    // Looks ahead without moving. A hyphen needs a letter, another hyphen or an escape behind it:
    // "-a" and "--" start a name, "-" and "-1" do not.
    bool starts_ident(std::size_t at) const {
        if (at >= s_.size()) return false;
        char c = s_[at];
        if (c == '-') {
            if (at + 1 >= s_.size()) return false;
            char d = s_[at + 1];
            return name_start(d) || d == '-' || valid_escape(at + 1);
        }
        return name_start(c) || valid_escape(at);
    }
    void consume_escape(std::string& out) {
        // pos_ is just after the backslash
        if (at_end()) {
            append_utf8(out, 0xFFFD);
            return;
        }
        if (is_hex(s_[pos_])) {
            std::uint32_t cp = 0;
            // Six hex digits at most, so the value fits easily. The whitespace after them ends the
            // escape and belongs to it: "\31 23" is "123", whereas "\3123" would be the single
            // character U+3123.
            for (int i = 0; i < 6 && !at_end() && is_hex(s_[pos_]); ++i, ++pos_) {
                char c = s_[pos_];
                cp = cp * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : ascii_lower(c) - 'a' + 10);
            }
            // A carriage return with its line feed counts as one whitespace character here.
            if (peek() == '\r' && peek(1) == '\n') pos_ += 2;
            else if (!at_end() && is_ws(s_[pos_])) ++pos_;
            append_utf8(out, cp);
            return;
        }
        // Any other character stands for itself (a whole UTF-8 sequence). A broken one is
        // U+FFFD and takes no byte that is not its own: a ',' or ')' after it stays what it is,
        // as the skip over a bad :is() item reads it.
        auto u = static_cast<unsigned char>(s_[pos_]);
        std::size_t len = u < 0x80 ? 1 : u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 1;
        std::size_t have = 1;
        while (have < len && pos_ + have < s_.size() && (static_cast<unsigned char>(s_[pos_ + have]) & 0xC0) == 0x80)
            ++have;
        // For a lead byte E2 followed by a comma, len is 3 and have stays 1: the name gets U+FFFD,
        // the cursor moves by one byte, and the comma still separates items.
        if (have < len) append_utf8(out, 0xFFFD);
        else out.append(s_.substr(pos_, len));
        pos_ += have;
    }
    // Does not check how the name begins, so callers ask starts_ident first. Escapes are resolved
    // on the way: "a\.b" gives the one name "a.b", where a bare dot would end it.
    std::string consume_ident() {
        std::string out;
        while (!at_end()) {
            char c = s_[pos_];
            if (name_char(c)) {
                out += c;
                ++pos_;
            } else if (valid_escape(pos_)) {
                ++pos_;
                consume_escape(out);
            } else {
                break;
            }
        }
        return out;
    }
    std::expected<std::string, Failure> expect_ident(const char* what) {
        if (!starts_ident(pos_)) return fail("expected " + std::string(what));
        return consume_ident();
    }
    // Starts on the opening quote and ends after the closing one. A backslash before a line break
    // joins the lines and adds nothing to the value; a bare line break is an error, with the
    // cursor left on it.
    std::expected<std::string, Failure> consume_string() {
        char quote = s_[pos_++];
        std::string out;
        while (!at_end()) {
            char c = s_[pos_];
            if (c == quote) {
                ++pos_;
                return out;
            }
            if (c == '\n' || c == '\r' || c == '\f') return fail("unterminated string");
            if (c == '\\') {
                ++pos_;
                // A lone backslash as the last byte of the text adds nothing to the string, unlike
                // in a name, where it gives U+FFFD.
                if (at_end()) break;
                if (s_[pos_] == '\n' || s_[pos_] == '\f') {
                    ++pos_;
                } else if (s_[pos_] == '\r') {
                    ++pos_;
                    if (peek() == '\n') ++pos_;
                } else {
                    consume_escape(out);
                }
                continue;
            }
            out += c;
            ++pos_;
        }
        return out;  // closed by the end of the selector, as CSS does
    }

    // A selector list up to the end or (nested) a ')'; does not consume the ')'.
    // forgiving: invalid items are dropped (:is, :where) and the list may be empty.
    std::expected<SelectorList, Failure> parse_list(bool nested, bool relative, int depth, bool forgiving = false) {
        SelectorList list;
        while (true) {
            skip_ws();
            // A failed item leaves the cursor anywhere, perhaps inside brackets or a string.
            // Skipping has to begin from the item's start, or its count of open brackets would be
            // wrong.
            std::size_t item_start = pos_;
            auto item = parse_complex(nested, relative, depth);
            if (item) {
                list.items.push_back(std::move(*item));
                skip_ws();
            } else if (forgiving && !over_limit_) {
                pos_ = item_start;
                // The item cannot be skipped when a string in it is broken or a "]" closes
                // nothing; its own error is then reported. Otherwise ":is(a, [=x], b)" goes on as
                // ":is(a, b)".
                if (!skip_to_item_end()) return std::unexpected(item.error());
            } else {
                return std::unexpected(item.error());
            }
            if (peek() == ',' && !at_end()) {
                // After a comma another item must follow. In a strict list "a," therefore fails in
                // parse_compound, while a forgiving one drops the empty item.
                ++pos_;
                continue;
            }
            break;
        }
        return list;
    }

    // Skips a bad item of a forgiving list up to its ',' or the closing ')'.
    bool skip_to_item_end() {
        // Counts open brackets, so that the commas and parentheses inside an item such as ":foo(a,
        // b)" do not end it. Strings are read as a whole for the same reason.
        int depth = 0;
        while (!at_end()) {
            char c = s_[pos_];
            if (c == '\\') {
                // Passes over the escaped character whatever it is, so "\)" closes nothing. This
                // may step beyond the end of the text, which the clamp after the loop puts right.
                pos_ += 2;
                continue;
            }
            if (c == '"' || c == '\'') {
                if (!consume_string()) return false;
                continue;
            }
            if (c == '(' || c == '[') ++depth;
            else if (c == ')' || c == ']') {
                if (depth == 0) return c == ')';
                --depth;
            } else if (c == ',' && depth == 0) {
                return true;
            }
            ++pos_;
        }
        pos_ = std::min(pos_, s_.size());
        // The end of the text counts as an end of the item; parse_pseudo then reports the missing
        // ')'.
        return true;
    }

    // Takes a written combinator and leaves the cursor alone when there is none. Whether bare
    // whitespace means descendant is for parse_complex to say.
    std::optional<Combinator> read_combinator() {
        char c = peek();
        if (at_end()) return std::nullopt;
        if (c == '>') return ++pos_, Combinator::child;
        if (c == '+') return ++pos_, Combinator::next_sibling;
        if (c == '~') return ++pos_, Combinator::subsequent_sibling;
        return std::nullopt;
    }

    std::expected<Complex, Failure> parse_complex(bool nested, bool relative, int depth) {
        Complex complex;
        if (relative) {
            complex.relative = true;
            Compound anchor;
            Simple s;
            s.kind = Simple::Kind::anchor;
            anchor.simples.push_back(std::move(s));
            complex.compounds.push_back(std::move(anchor));
            // ":has(> a)" becomes anchor, child, a; ":has(a)" has nothing written in front and
            // becomes anchor, descendant, a.
            auto c = read_combinator();
            complex.combinators.push_back(c.value_or(Combinator::descendant));
            skip_ws();
        }
        while (true) {
            auto compound = parse_compound(depth);
            if (!compound) return std::unexpected(compound.error());
            complex.compounds.push_back(std::move(*compound));
            if (complex.compounds.size() > max_compounds) return limit("selector too long");
            // Whitespace is remembered but not yet judged. Before a ',' or the end it means
            // nothing, around a '>' it is decoration, and only between two compounds is it the
            // descendant combinator.
            bool ws = skip_ws();
            if (at_end() || peek() == ',' || (nested && peek() == ')')) return complex;
            auto c = read_combinator();
            if (c) {
                // The loop now needs a compound, so a selector that ends after its combinator,
                // such as "a >", is an error.
                skip_ws();
                complex.combinators.push_back(*c);
            } else if (ws) {
                complex.combinators.push_back(Combinator::descendant);
            } else {
                return unexpected_here();
            }
        }
    }

    // An optional type name or '*' comes first, then ids, classes, attributes and pseudo-classes
    // in whatever order they are written. '*' adds no condition, which leaves an empty compound
    // that matches each element.
    std::expected<Compound, Failure> parse_compound(int depth) {
        Compound compound;
        std::size_t start = pos_;
        if (peek() == '*' && !at_end()) {
            ++pos_;
        } else if (starts_ident(pos_)) {
            Simple s;
            s.kind = Simple::Kind::type;
            s.name = lowered(consume_ident());
            compound.simples.push_back(std::move(s));
        }
        // Stops "svg|a", "*|a" and "|a" with a message that names the reason, before the loop
        // would end at the bar.
        if (peek() == '|' && !at_end() && peek(1) != '=') return fail("namespace prefixes are not supported");
        while (!at_end()) {
            char c = s_[pos_];
            if (c == '#') {
                ++pos_;
                auto name = expect_ident("identifier after '#'");
                if (!name) return std::unexpected(name.error());
                Simple s;
                s.kind = Simple::Kind::id;
                s.value = std::move(*name);
                compound.simples.push_back(std::move(s));
            } else if (c == '.') {
                ++pos_;
                auto name = expect_ident("class name after '.'");
                if (!name) return std::unexpected(name.error());
                Simple s;
                s.kind = Simple::Kind::cls;
                s.value = std::move(*name);
                compound.simples.push_back(std::move(s));
            } else if (c == '[') {
                ++pos_;
                auto s = parse_attribute();
                if (!s) return std::unexpected(s.error());
                compound.simples.push_back(std::move(*s));
            } else if (c == ':') {
                auto s = parse_pseudo(depth);
                if (!s) return std::unexpected(s.error());
                compound.simples.push_back(std::move(*s));
            } else {
                break;
            }
        }
        // Compares positions rather than looking for conditions, because "*" is valid and leaves
        // none.
        if (pos_ == start) return unexpected_here();
        return compound;
    }

    std::expected<Simple, Failure> parse_attribute() {
        skip_ws();
        // Covers "[|a]" and "[*|a]"; a prefix with a name, as in "[svg|a]", is caught after the
        // name has been read.
        if (peek() == '|' || peek() == '*') return fail("namespace prefixes are not supported");
        auto name = expect_ident("attribute name");
        if (!name) return std::unexpected(name.error());
        Simple s;
        s.kind = Simple::Kind::attribute;
        s.name = lowered(*name);
        skip_ws();
        // The look at the next byte tells a namespace bar from the operator |=, as in
        // "[lang|=en]".
        if (peek() == '|' && peek(1) != '=' && !at_end()) return fail("namespace prefixes are not supported");
        if (at_end()) return s;  // closed by the end, as CSS does
        if (peek() == ']') {
            ++pos_;
            return s;
        }
        char c = peek();
        if (c == '=') {
            s.op = AttrOp::equals;
            ++pos_;
        } else if ((c == '~' || c == '|' || c == '^' || c == '$' || c == '*') && peek(1) == '=') {
            s.op = c == '~'   ? AttrOp::includes
                   : c == '|' ? AttrOp::dash
                   : c == '^' ? AttrOp::prefix
                   : c == '$' ? AttrOp::suffix
                              : AttrOp::substring;
            pos_ += 2;
        } else {
            return fail("expected an attribute operator or ']'");
        }
        // A value without quotes must be a name: [a=1] is refused and [a="1"] is fine.
        skip_ws();
        if (peek() == '"' || peek() == '\'') {
            auto v = consume_string();
            if (!v) return std::unexpected(v.error());
            s.value = std::move(*v);
        } else if (starts_ident(pos_)) {
            s.value = consume_ident();
        } else {
            return fail("expected an attribute value");
        }
        skip_ws();
        s.legacy_case = legacy_case_insensitive(s.name);
        // A further name after the value is the case flag. After a quoted value it may follow
        // directly, as in [a="x"i]; an unquoted value needs whitespace, or the letter would be
        // part of it.
        if (starts_ident(pos_)) {
            std::size_t at = pos_;
            std::string flag = consume_ident();
            if (iequals(flag, "i")) s.case_mode = CaseMode::insensitive;
            else if (iequals(flag, "s")) s.case_mode = CaseMode::sensitive;
            else return fail("unknown attribute flag '" + flag + "'", at);
            skip_ws();
        }
        if (at_end()) return s;
        if (peek() != ']') return fail("expected ']'");
        ++pos_;
        return s;
    }

    // Reads "odd", "even", "5", "n", "-n+3", "2n + 1" and the like into the pair (a, b) and stops
    // after it; what may follow, "of" or ')', is checked by parse_pseudo.
    std::expected<std::pair<std::int64_t, std::int64_t>, Failure> parse_an_plus_b() {
        skip_ws();
        std::size_t start = pos_;
        auto read_digits = [&](std::int64_t& v) {
            std::size_t b = pos_;
            v = 0;
            while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') {
                // Digits past the bound are consumed but no longer added, so v stays below 10 to
                // the 13th and cannot overflow, however long the number is.
                if (v < 1'000'000'000'000) v = v * 10 + (s_[pos_] - '0');
                ++pos_;
            }
            return pos_ != b;
        };
        // With both numbers kept to 32 bits, the 64-bit subtraction in nth_matches has room to
        // spare.
        auto clamp = [](std::int64_t v) {
            return std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max());
        };
        // The name rules would take "n-1" as one word, hyphen and digit included. So a word other
        // than odd or even is given back, and reading starts over by digits and signs; "-n" is not
        // tried as a word at all.
        if (starts_ident(pos_) && !(peek() == '-' && (peek(1) == 'n' || peek(1) == 'N'))) {
            std::size_t save = pos_;
            std::string word = lowered(consume_ident());
            if (word == "odd") return std::pair<std::int64_t, std::int64_t>{2, 1};
            if (word == "even") return std::pair<std::int64_t, std::int64_t>{2, 0};
            pos_ = save;
        }
        std::int64_t sign = 1;
        if (peek() == '+' || peek() == '-') {
            sign = peek() == '-' ? -1 : 1;
            ++pos_;
        }
        std::int64_t a = 0, b = 0, digits = 0;
        bool has_digits = read_digits(digits);
        if (peek() == 'n' || peek() == 'N') {
            ++pos_;
            // A missing number counts as 1: "n" gives 1, "-n" gives -1 and "3n" gives 3.
            a = clamp(sign * (has_digits ? digits : 1));
            // The hyphen is let through because it may be the sign of b, as in "2n-1"; "2nx" is
            // refused.
            if (!at_end() && name_char(peek()) && peek() != '-') return fail("invalid An+B expression", start);
            skip_ws();
            if (peek() == '+' || peek() == '-') {
                std::int64_t bsign = peek() == '-' ? -1 : 1;
                ++pos_;
                skip_ws();
                // "n-1", "n- 1" and "n - 1" are all fine; "n+-1" is not.
                std::int64_t v = 0;
                if (!read_digits(v)) return fail("invalid An+B expression", start);
                b = clamp(bsign * v);
                if ((name_char(peek()) || peek() == '.') && !at_end()) return fail("invalid An+B expression", start);
            } else if (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') {
                // "2n 1" has no sign between its parts and is no valid expression.
                return fail("invalid An+B expression", start);
            }
        } else {
            if (!has_digits) return fail("invalid An+B expression", start);
            // A bare number leaves a at 0, so "5" means the fifth position alone. A negative one
            // parses but matches nothing, since positions start at 1.
            b = clamp(sign * digits);
            if ((name_char(peek()) || peek() == '.') && !at_end()) return fail("invalid An+B expression", start);
        }
        return std::pair{a, b};
    }

    // Starts on the ':' and ends after the name or the closing ')'. Names are compared in lower
    // case. Errors about the pseudo-class itself point at its colon, those about its argument at
    // the place inside.
    std::expected<Simple, Failure> parse_pseudo(int depth) {
        std::size_t start = pos_;
        ++pos_;  // ':'
        if (peek() == ':') return fail("pseudo-elements are not supported", start);
        auto name_or = expect_ident("pseudo-class name after ':'");
        if (!name_or) return std::unexpected(name_or.error());
        std::string name = lowered(*name_or);
        Simple s;
        using K = Simple::Kind;
        if (peek() != '(' || at_end()) {
            // The position forms without an argument are special cases of An+B: :first-child is
            // 0n+1 counted from the start, :last-child the same counted from the end.
            auto nth = [&](K kind, std::int64_t a, std::int64_t b) {
                s.kind = kind;
                s.a = a;
                s.b = b;
                return s;
            };
            if (name == "first-child") return nth(K::nth_child, 0, 1);
            if (name == "last-child") return nth(K::nth_last_child, 0, 1);
            if (name == "first-of-type") return nth(K::nth_of_type, 0, 1);
            if (name == "last-of-type") return nth(K::nth_last_of_type, 0, 1);
            if (name == "only-child") {
                // name "only" marks the :only-* forms (first and last at once).
                s.kind = K::nth_child;
                s.a = 0;
                s.b = 1;
                s.name = "only";
                return s;
            }
            if (name == "only-of-type") {
                s.kind = K::nth_of_type;
                s.a = 0;
                s.b = 1;
                s.name = "only";
                return s;
            }
            if (name == "empty") return s.kind = K::empty, s;
            if (name == "root") return s.kind = K::root, s;
            if (name == "scope") return s.kind = K::scope, s;
            if (name == "checked") return s.kind = K::checked, s;
            if (name == "disabled") return s.kind = K::disabled, s;
            if (name == "enabled") return s.kind = K::enabled, s;
            // These names are supported but were written without parentheses, which deserves a
            // different message from an unknown name.
            static constexpr std::string_view functional[] = {"not", "is", "where", "has", "nth-child",
                                                              "nth-last-child", "nth-of-type", "nth-last-of-type"};
            if (std::find(std::begin(functional), std::end(functional), name) != std::end(functional))
                return fail("':" + name + "' needs an argument", start);
            return fail("unsupported pseudo-class ':" + name + "'", start);
        }
        ++pos_;  // '('
        // Each nested argument adds a level of recursion to parsing and matching. This goes
        // through limit() so that an enclosing :is() fails with it instead of dropping the item.
        if (depth + 1 > max_nesting) return limit("selector nested too deeply", start);
        if (name == "nth-child" || name == "nth-last-child" || name == "nth-of-type" || name == "nth-last-of-type") {
            auto ab = parse_an_plus_b();
            if (!ab) return std::unexpected(ab.error());
            s.kind = name == "nth-child"        ? K::nth_child
                     : name == "nth-last-child" ? K::nth_last_child
                     : name == "nth-of-type"    ? K::nth_of_type
                                                : K::nth_last_of_type;
            s.a = ab->first;
            s.b = ab->second;
            skip_ws();
            // The "of" part exists for the child forms alone; after :nth-of-type() it runs into
            // the check for ')' below.
            if ((s.kind == K::nth_child || s.kind == K::nth_last_child) && starts_ident(pos_)) {
                std::size_t at = pos_;
                if (!iequals(consume_ident(), "of")) return fail("expected 'of' or ')'", at);
                // "of.a" reads as the name "of" followed by a class, so the missing space has to
                // be noticed here.
                bool spaced = skip_ws();
                if (at_end() || peek() == ')') return fail("expected a selector after 'of'");
                if (!spaced) return fail("expected a space after 'of'");
                auto list = parse_list(true, false, depth + 1);
                if (!list) return std::unexpected(list.error());
                s.list = std::make_shared<const SelectorList>(std::move(*list));
            }
        } else if (name == "not" || name == "is" || name == "where" || name == "has") {
            bool has = name == "has";
            if (has && in_has_) return fail("':has()' cannot be nested", start);
            skip_ws();
            // :is() and :where() may be empty or hold bad items; :not() and :has() may not.
            bool forgiving = name == "is" || name == "where";
            if (!forgiving && (at_end() || peek() == ')')) return fail("':" + name + "()' needs a selector");
            bool saved = in_has_;
            in_has_ = in_has_ || has;
            auto list = parse_list(true, has, depth + 1, forgiving);
            // Restored before the error check, because a forgiving list further out goes on after
            // a failure. With the flag left set, a valid :has() in its next item would be refused.
            in_has_ = saved;
            if (!list) return std::unexpected(list.error());
            // :where() differs from :is() in specificity, which matching does not use, so the two
            // share a kind.
            s.kind = name == "not" ? K::not_ : has ? K::has : K::is;
            s.list = std::make_shared<const SelectorList>(std::move(*list));
        } else {
            return fail("unsupported pseudo-class ':" + name + "()'", start);
        }
        skip_ws();
        // parse_list stops in front of the ')'. A missing one is an error, whereas a missing ']'
        // at the end of the text is accepted.
        if (at_end()) return fail("expected ')'");
        if (peek() != ')') return unexpected_here();
        ++pos_;
        return s;
    }
};

// --- matching ------------------------------------------------------------------------

enum class Result : std::uint8_t { matched, restart_from_later_sibling, restart_from_descendant, not_matched_globally };

// A look-up can cost the square of the elements (a ~ over many siblings): it asks the thread's
// interrupt check now and then, and once that said stop every match fails at once.
struct Steps {
    std::uint32_t count = 0;
    bool stopped = false;
    // Radios marked checked that a later one of their group unchecked, sorted; made once per
    // look-up, when :checked first meets a radio.
    std::optional<std::vector<NodeId>> unchecked_radios;
    // The option each single select shows, by select, as :checked meets them.
    std::map<NodeId, NodeId> shown_options;
    // Called once for each compound tried, which makes the count a measure of work done. The
    // interrupt check runs at every 1024th call, and the answer stays true from then on.
    bool stop() {
        if (!stopped && ++count % 1024 == 0 && runtime::check_interrupt()) stopped = true;
        return stopped;
    }
};

// What a match needs besides the element. It is handed down by reference; matches_has builds a new
// one with its own anchor but passes the same Steps on, so the count and the caches belong to the
// whole look-up.
struct Context {
    const Tree& tree;
    NodeId scope;   // element :scope stands for
    NodeId anchor;  // element of the innermost :has()
    Steps* steps;
};

bool is_html(const Node& n, std::string_view name) { return n.ns == Namespace::html && n.name == name; }

// Parent for selector purposes: template contents form their own tree.
NodeId match_parent(const Tree& t, NodeId id) {
    NodeId p = t.parent_element(id);
    if (p != no_node && is_html(t[p], "template")) return no_node;
    return p;
}

bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool value_equals(std::string_view a, std::string_view b, bool insensitive) {
    return insensitive ? iequals(a, b) : a == b;
}

bool attribute_value_matches(const Simple& s, std::string_view v, bool insensitive) {
    const std::string& want = s.value;
    switch (s.op) {
        case AttrOp::exists: return true;
        case AttrOp::equals: return value_equals(v, want, insensitive);
        case AttrOp::includes: {
            // The element's value is split at whitespace, so a wanted word that is empty or holds
            // whitespace could equal none of the parts.
            if (want.empty() || std::any_of(want.begin(), want.end(), is_ascii_ws)) return false;
            std::size_t i = 0;
            while (i < v.size()) {
                while (i < v.size() && is_ascii_ws(v[i])) ++i;
                std::size_t j = i;
                while (j < v.size() && !is_ascii_ws(v[j])) ++j;
                if (j > i && value_equals(v.substr(i, j - i), want, insensitive)) return true;
                i = j;
            }
            return false;
        }
        case AttrOp::dash:
            // "en" matches "en" and "en-US" but not "english". The length comparison comes first,
            // so the byte after the prefix exists when it is read.
            return value_equals(v, want, insensitive) ||
                   (v.size() > want.size() && v[want.size()] == '-' && value_equals(v.substr(0, want.size()), want, insensitive));
        case AttrOp::prefix:
            // An empty prefix would match each value; CSS has it match none, and the same goes for
            // the suffix and substring forms.
            return !want.empty() && v.size() >= want.size() && value_equals(v.substr(0, want.size()), want, insensitive);
        case AttrOp::suffix:
            return !want.empty() && v.size() >= want.size() &&
                   value_equals(v.substr(v.size() - want.size()), want, insensitive);
        case AttrOp::substring: {
            if (want.empty() || v.size() < want.size()) return false;
            for (std::size_t i = 0; i + want.size() <= v.size(); ++i)
                if (value_equals(v.substr(i, want.size()), want, insensitive)) return true;
            return false;
        }
    }
    return false;
}

// True when position = a*n + b for some n of 0 or more. For 2n+1, position 3 gives diff 2 and n 1:
// a match. For -n+3, position 2 gives n 1 and matches, while position 4 gives n -1 and does not.
// The case a = 0 comes first because it would divide by zero.
bool nth_matches(std::int64_t a, std::int64_t b, std::int64_t position) {
    if (a == 0) return position == b;
    std::int64_t diff = position - b;
    return diff % a == 0 && diff / a >= 0;
}

bool matches_list(const Context& ctx, const SelectorList& list, NodeId element);
bool matches_has(const Context& ctx, const SelectorList& list, NodeId element);

bool disabled_by_fieldset(const Tree& t, NodeId element) {
    // child trails one step behind p, so at a fieldset it is the fieldset's own child through
    // which the element was reached.
    NodeId child = element;
    for (NodeId p = match_parent(t, element); p != no_node; child = p, p = match_parent(t, p)) {
        const Node& n = t[p];
        if (!is_html(n, "fieldset") || !t.has_attribute(p, "disabled")) continue;
        NodeId legend = t.first_element_child(p);
        while (legend != no_node && !is_html(t[legend], "legend")) legend = t.next_element_sibling(legend);
        // Controls inside the first legend of a disabled fieldset stay usable; those in a second
        // legend or beside it do not. An exempt element goes on upwards, since a fieldset further
        // out may still disable it.
        if (legend == no_node || legend != child) return true;
    }
    return false;
}

// Disabled by its own attribute or its optgroup's: what picks the option a select shows.
bool option_own_disabled(const Tree& t, NodeId option) {
    if (t.has_attribute(option, "disabled")) return true;
    NodeId p = match_parent(t, option);
    return p != no_node && is_html(t[p], "optgroup") && t.has_attribute(p, "disabled");
}

bool control_disabled(const Tree& t, NodeId id) {
    return t.has_attribute(id, "disabled") || disabled_by_fieldset(t, id);
}

// The browser takes the options and groups of a disabled select (by its own attribute or by
// its fieldset) for disabled too.
bool in_disabled_select(const Tree& t, NodeId id) {
    // The nearest select decides, and the walk does not go on to one further out.
    for (NodeId p = match_parent(t, id); p != no_node; p = match_parent(t, p))
        if (is_html(t[p], "select")) return control_disabled(t, p);
    return false;
}

// nullopt: the element cannot be disabled at all (neither :enabled nor :disabled).
std::optional<bool> is_disabled(const Tree& t, NodeId id) {
    const Node& n = t[id];
    if (n.ns != Namespace::html) return std::nullopt;
    if (n.name == "button" || n.name == "input" || n.name == "select" || n.name == "textarea" || n.name == "fieldset")
        return control_disabled(t, id);
    if (n.name == "optgroup") return t.has_attribute(id, "disabled") || in_disabled_select(t, id);
    if (n.name == "option") return option_own_disabled(t, id) || in_disabled_select(t, id);
    return std::nullopt;
}

// Climbs with match_parent and therefore stops below a template. An element without such a parent
// is its own top. Callers compare the results to see whether two elements belong together.
NodeId tree_top(const Tree& t, NodeId id) {
    for (NodeId p = match_parent(t, id); p != no_node; p = match_parent(t, p)) id = p;
    return id;
}

// The form an input belongs to: the one its form attribute names by id (none when that is
// no form of the same tree), else the nearest form around it.
NodeId form_owner(const Tree& t, NodeId input) {
    if (auto ref = t.attribute(input, "form")) {
        const NodeId top = tree_top(t, input);
        // The first element found with the id under the same top settles it: if that is no form,
        // there is no owner, even when the input stands inside another form.
        for (NodeId e : t.elements_with_id(*ref))
            if (tree_top(t, e) == top) return is_html(t[e], "form") ? e : no_node;
        return no_node;
    }
    for (NodeId p = match_parent(t, input); p != no_node; p = match_parent(t, p))
        if (is_html(t[p], "form")) return p;
    return no_node;
}

bool is_radio(const Tree& t, NodeId id) {
    if (!is_html(t[id], "input")) return false;
    auto type = t.attribute(id, "type");
    return type && iequals(*type, "radio");
}

// Checkedness as the parser leaves it: of the radios of one group (same tree, form and
// non-empty name) marked checked, each one checked unchecks the others, so the last one wins.
std::vector<NodeId> unchecked_radios(const Tree& t) {
    std::map<std::tuple<NodeId, NodeId, std::string_view>, NodeId> last;
    std::vector<NodeId> marked;
    for (NodeId input : t.elements_named("input")) {
        // Radios without the attribute cannot uncheck others while parsing, so they take no part.
        if (!t.has_attribute(input, "checked") || !is_radio(t, input)) continue;
        auto name = t.attribute(input, "name");
        // A radio without a name is in no group; it is not listed and so keeps its checked state.
        if (!name || name->empty()) continue;
        marked.push_back(input);
        // Later radios overwrite earlier ones of their group, which leaves the winner. With r1, r2
        // and r3 of one group marked, last holds r3, and r1 and r2 are returned.
        last[{tree_top(t, input), form_owner(t, input), *name}] = input;
    }
    std::vector<NodeId> out;
    for (NodeId input : marked) {
        const auto group = std::make_tuple(tree_top(t, input), form_owner(t, input), *t.attribute(input, "name"));
        if (last.at(group) != input) out.push_back(input);
    }
    // Follows the order of elements_named; radio_checked searches it by halves and needs it
    // ascending.
    return out;
}

// Expects a radio that has the checked attribute, as matches_simple makes sure, and answers
// whether a later one took the mark from it. The list is built for the whole tree at the first
// such question of a look-up.
bool radio_checked(const Context& ctx, NodeId radio) {
    auto& unchecked = ctx.steps->unchecked_radios;
    if (!unchecked) unchecked = unchecked_radios(ctx.tree);
    return !std::binary_search(unchecked->begin(), unchecked->end(), radio);
}

// The select an option belongs to: its parent, or its optgroup's parent.
NodeId select_of(const Tree& t, NodeId option) {
    NodeId p = match_parent(t, option);
    if (p != no_node && is_html(t[p], "optgroup")) p = match_parent(t, p);
    return p != no_node && is_html(t[p], "select") ? p : no_node;
}

// A select showing one option at a time: no multiple, display size 1.
bool single_select(const Tree& t, NodeId select) {
    if (t.has_attribute(select, "multiple")) return false;
    auto size = t.attribute(select, "size");
    if (!size) return true;
    std::string_view v = *size;
    while (!v.empty() && is_ascii_ws(v.front())) v.remove_prefix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    // Reads the leading digits and stops once the number reaches 1000, so a long one cannot
    // overflow. "4" shows a list and is not single; "1", "0", and text without leading digits
    // count as single.
    std::uint64_t n = 0;
    std::size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9' && n < 1000) n = n * 10 + (v[digits++] - '0');
    return digits == 0 || n <= 1;
}

// Selectedness of an option as the browser sets it while parsing: in a single select the
// last option marked selected wins, and without one the first option that is not disabled.
// The one a select shows is found once per select and look-up: the walk over its options for
// each of them made :checked on a select of 20000 options take seconds.
bool option_selected(const Context& ctx, NodeId option) {
    const Tree& t = ctx.tree;
    NodeId select = select_of(t, option);
    // An option outside a select, or in one that shows several, stands for itself: its attribute
    // alone decides.
    if (select == no_node || !single_select(t, select)) return t.has_attribute(option, "selected");
    // One map operation both looks the select up and reserves its entry; fresh tells whether the
    // options still have to be walked.
    auto [at, fresh] = ctx.steps->shown_options.try_emplace(select, no_node);
    if (fresh) {
        NodeId marked = no_node, first_enabled = no_node;
        // The select's subtree is the range of ids after it. Options that do not belong to this
        // select by select_of are passed over.
        for (NodeId n = select + 1, end = t.subtree_end(select); n <= end; ++n) {
            if (!is_html(t[n], "option") || select_of(t, n) != select) continue;
            if (t.has_attribute(n, "selected")) marked = n;
            if (first_enabled == no_node && !option_own_disabled(t, n)) first_enabled = n;
        }
        // With options A, B and C, B and C marked, C is shown; with none marked and A disabled, B
        // is. If there is neither, the entry stays no_node, which equals no option.
        at->second = marked != no_node ? marked : first_enabled;
    }
    return option == at->second;
}

// Tests one condition on an element. Some kinds call back into list matching with the same
// context; the nesting limit of the parser bounds how deep that goes.
bool matches_simple(const Context& ctx, const Simple& s, NodeId id) {
    const Tree& t = ctx.tree;
    const Node& n = t[id];
    using K = Simple::Kind;
    switch (s.kind) {
        // s.name was lowered by the parser, so an exact comparison does for HTML elements. Names
        // in other namespaces may have capitals, as SVG's linearGradient does, and are compared
        // ignoring case.
        case K::type: return n.name == s.name || (n.ns != Namespace::html && iequals(n.name, s.name));
        case K::id: {
            auto v = t.attribute(id, "id");
            return v && value_equals(*v, s.value, t.quirks_mode());
        }
        case K::cls: {
            auto v = t.attribute(id, "class");
            if (!v) return false;
            // A class selector is the ~= test on the class attribute, so the word splitting lives
            // in one place.
            Simple includes;
            includes.op = AttrOp::includes;
            includes.value = s.value;
            return attribute_value_matches(includes, *v, t.quirks_mode());
        }
        case K::attribute: {
            for (const auto& a : n.attributes) {
                // Attribute names are compared ignoring case because foreign elements keep
                // capitals, as in viewBox. After a name that fits but a value that does not, the
                // search goes on.
                if (!iequals(a.name, s.name)) continue;
                // A flag in the selector has the last word. Without one, [type=TEXT] finds
                // type="text" on an HTML input, since type is on the list of legacy names, but not
                // on an SVG element.
                bool insensitive = s.case_mode == CaseMode::insensitive ||
                                   (s.case_mode == CaseMode::by_attribute && s.legacy_case && n.ns == Namespace::html);
                if (attribute_value_matches(s, a.value, insensitive)) return true;
            }
            return false;
        }
        case K::nth_child:
        case K::nth_last_child: {
            bool last = s.kind == K::nth_last_child;
            // With "of S" the element has to match S itself before its position matters.
            if (s.list && !matches_list(ctx, *s.list, id)) return false;
            if (s.name == "only")
                return t.previous_element_sibling(id) == no_node && t.next_element_sibling(id) == no_node;
            if (!s.list) {
                // Without "of S" the tree supplies the position, so no siblings need walking here.
                const auto& pos = t.sibling_position(id);
                return nth_matches(s.a, s.b, last ? pos.index_from_end : pos.index);
            }
            // Counts the element itself as 1 and adds the siblings on the chosen side that match
            // S. For ":nth-child(2 of .a)" over .a, .b, .a the third element gets position 2 and
            // matches.
            std::int64_t position = 1;
            for (NodeId sib = last ? t.next_element_sibling(id) : t.previous_element_sibling(id); sib != no_node;
                 sib = last ? t.next_element_sibling(sib) : t.previous_element_sibling(sib)) {
                if (!s.list || matches_list(ctx, *s.list, sib)) ++position;
            }
            return nth_matches(s.a, s.b, position);
        }
        case K::nth_of_type:
        case K::nth_last_of_type: {
            bool last = s.kind == K::nth_last_of_type;
            const auto& pos = t.sibling_position(id);
            // First and last of its type at once means the one element of that type among its
            // siblings.
            if (s.name == "only") return pos.of_type == 1 && pos.of_type_from_end == 1;
            return nth_matches(s.a, s.b, last ? pos.of_type_from_end : pos.of_type);
        }
        case K::not_: return !matches_list(ctx, *s.list, id);
        case K::is: return matches_list(ctx, *s.list, id);
        case K::has: return matches_has(ctx, *s.list, id);
        case K::empty:
            if (is_html(n, "template")) return true;  // its contents are another tree
            for (NodeId c = n.first_child; c != no_node; c = t[c].next_sibling) {
                const Node& cn = t[c];
                // Comments do not count as content, but a text node of a single space does.
                if (cn.kind == NodeKind::element || (cn.kind == NodeKind::text && !cn.data.empty())) return false;
            }
            return true;
        // The second condition keeps elements at the top of a template's contents from passing as
        // the root.
        case K::root: return n.parent == Tree::document() && !n.in_template_content;
        case K::scope: return id == ctx.scope;
        case K::checked:
            if (is_html(n, "input")) {
                auto type = t.attribute(id, "type");
                if (!type || !t.has_attribute(id, "checked")) return false;
                if (iequals(*type, "checkbox")) return true;
                return iequals(*type, "radio") && radio_checked(ctx, id);
            }
            return is_html(n, "option") && option_selected(ctx, id);
        case K::disabled: return is_disabled(t, id).value_or(false);
        case K::enabled: {
            // An element that cannot be disabled, such as a div, has no value here and is neither
            // :enabled nor :disabled.
            auto d = is_disabled(t, id);
            return d && !*d;
        }
        case K::anchor: return id == ctx.anchor;
    }
    return false;
}

// Conditions are tried in written order and the first failure ends the test. A compound without
// conditions matches, which is what '*' relies on.
bool matches_compound(const Context& ctx, const Compound& c, NodeId id) {
    if (ctx.steps->stop()) return false;
    for (const auto& s : c.simples)
        if (!matches_simple(ctx, s, id)) return false;
    return true;
}

// One step leftwards in the selector is one step up or back in the tree. Child and descendant take
// the same step, as do the two sibling forms; whether a further step may follow is up to
// match_from.
NodeId next_for(const Tree& t, NodeId id, Combinator c) {
    switch (c) {
        case Combinator::descendant:
        case Combinator::child: return match_parent(t, id);
        case Combinator::next_sibling:
        case Combinator::subsequent_sibling: return t.previous_element_sibling(id);
    }
    return no_node;
}

// Right-to-left match of compounds[0..=index] with compounds[index] on id. Recursion depth
// is bounded by the number of compounds (capped at parse time).
Result match_from(const Context& ctx, const Complex& cx, std::size_t index, NodeId id) {
    // This element does not fit, but the caller may try another one in its walk: a higher ancestor
    // or an earlier sibling.
    if (!matches_compound(ctx, cx.compounds[index], id)) return Result::restart_from_later_sibling;
    if (index == 0) return Result::matched;
    Combinator comb = cx.combinators[index - 1];
    // What running out of elements means. With no ancestor left, the compound is missing above
    // this point, and starting higher cannot help, so the whole match ends. With no sibling left,
    // a walk over ancestors further right may still succeed from another parent.
    Result not_found = (comb == Combinator::child || comb == Combinator::descendant) ? Result::not_matched_globally
                                                                                     : Result::restart_from_descendant;
    for (NodeId next = next_for(ctx.tree, id, comb); next != no_node; next = next_for(ctx.tree, next, comb)) {
        Result r = match_from(ctx, cx, index - 1, next);
        if (ctx.steps->stopped) return Result::not_matched_globally;
        // A match and a final failure go straight through. "+" allows a single candidate, so its
        // result stands whatever it is.
        if (r == Result::matched || r == Result::not_matched_globally || comb == Combinator::next_sibling) return r;
        // ">" allows one candidate too, but its failure must not end a descendant walk further
        // right. In "a > b c", a b whose parent is no a gives this result, and the walk up from c
        // goes on to the next b.
        if (comb == Combinator::child) return Result::restart_from_descendant;
        // Earlier siblings share the same ancestors, so when the failure lies with those, trying
        // more siblings would repeat it.
        if (r == Result::restart_from_descendant && comb == Combinator::subsequent_sibling) return r;
    }
    return not_found;
}

bool matches_complex(const Context& ctx, const Complex& cx, NodeId id) {
    return match_from(ctx, cx, cx.compounds.size() - 1, id) == Result::matched;
}

bool matches_list(const Context& ctx, const SelectorList& list, NodeId id) {
    for (const auto& cx : list.items)
        if (matches_complex(ctx, cx, id)) return true;
    return false;
}

bool is_template_element(const Tree& t, NodeId id) { return t[id].kind == NodeKind::element && is_html(t[id], "template"); }

bool matches_has(const Context& outer, const SelectorList& list, NodeId element) {
    const Tree& t = outer.tree;
    // The anchor becomes the element under test, while :scope keeps its outer meaning inside
    // :has().
    Context ctx{t, outer.scope, element, outer.steps};
    for (const auto& cx : list.items) {
        Combinator first = cx.combinators.front();
        // Two compounds are the anchor and one written compound. Testing it on the few possible
        // elements spares a scan of the subtree.
        if (cx.compounds.size() == 2 && (first == Combinator::child || first == Combinator::next_sibling)) {
            // One step away: only children, or only the next sibling, can match.
            if (first == Combinator::child) {
                if (is_template_element(t, element)) continue;
                for (NodeId c = t.first_element_child(element); c != no_node; c = t.next_element_sibling(c))
                    if (matches_compound(ctx, cx.compounds[1], c)) return true;
            } else {
                NodeId next = t.next_element_sibling(element);
                if (next != no_node && matches_compound(ctx, cx.compounds[1], next)) return true;
            }
            continue;
        }
        NodeId from, to;
        if (first == Combinator::descendant || first == Combinator::child) {
            if (is_template_element(t, element)) continue;  // its contents are another tree
            from = element + 1;
            to = t.subtree_end(element);
        } else {
            NodeId parent = t[element].parent;
            // For "+" and "~" the range begins after the element's own subtree and runs to the end
            // of its parent. It takes in the descendants of later siblings too, which ":has(~ a
            // b)" needs.
            from = t.subtree_end(element) + 1;
            // Without a parent there are no siblings: the range ends before it begins and the loop
            // does not run.
            to = parent == no_node ? t.subtree_end(element) : t.subtree_end(parent);
        }
        for (NodeId n = from; n <= to && n != no_node; ++n) {
            if (t[n].kind != NodeKind::element) continue;
            // Matching runs leftwards from n and succeeds when its first compound lands on the
            // anchor, so the range just has to contain the possible elements and may hold more.
            if (matches_complex(ctx, cx, n)) return true;
            if (ctx.steps->stopped) return false;
            // The template itself has been tested; its contents are stepped over, and the loop
            // goes on with the node after them.
            if (is_template_element(t, n)) n = t.subtree_end(n);
        }
    }
    return false;
}

}  // namespace

std::expected<Selector, SelectorError> Selector::parse(std::string_view text) {
    Parser parser(text);
    auto list = parser.parse_top();
    if (!list) return std::unexpected(SelectorError{list.error().offset, list.error().message});
    Selector s;
    // Held as const and shared: look-ups keep their counters and caches in their own Steps and
    // leave the list as parsed.
    s.list_ = std::make_shared<const SelectorList>(std::move(*list));
    return s;
}

namespace {

// For a look-up over the whole document, or from a node that is no element, :scope means the root
// element.
NodeId scope_element(const Tree& tree, NodeId scope) {
    if (scope == no_node || scope == Tree::document() || !tree.is_element(scope)) return tree.root_element();
    return scope;
}

}  // namespace

bool Selector::matches(const Tree& tree, NodeId element, NodeId scope) const {
    // A Selector that holds no parsed list matches nothing.
    if (!list_ || !tree.is_element(element)) return false;
    // Made anew for each look-up, because the cached radios and options describe the tree as it is
    // now.
    Steps steps;
    Context ctx{tree, scope_element(tree, scope), no_node, &steps};
    return matches_list(ctx, *list_, element);
}

namespace {

// The elements a complex selector can match at all, from the tree's indexes: those carrying
// the id, a class or the name its rightmost compound asks for (the smallest of these lists).
// None: the compound asks for nothing indexed, and every element is a candidate.
std::optional<std::span<const NodeId>> indexed_candidates(const Tree& tree, const Complex& cx, bool build) {
    // For "div p.b#c" the lists for the id c, the class b and the name p are weighed and the
    // shortest is kept. The div plays no part: results are elements that fit the last compound.
    // The list is a first sieve, and callers still run the full match.
    std::optional<std::span<const NodeId>> best;
    auto consider = [&](std::span<const NodeId> list) {
        if (!best || list.size() < best->size()) best = list;
    };
    using I = Tree::Index;
    for (const auto& s : cx.compounds.back().simples) {
        using K = Simple::Kind;
        // quirks mode compares ids and classes ignoring case; the indexes hold exact values
        if (s.kind == K::id && !tree.quirks_mode() && (build || tree.has_index(I::ids)))
            consider(tree.elements_with_id(s.value));
        else if (s.kind == K::cls && !tree.quirks_mode() && (build || tree.has_index(I::classes)))
            consider(tree.elements_with_class(s.value));
        else if (s.kind == K::type && (build || tree.has_index(I::names)))
            consider(tree.elements_named(s.name));
    }
    return best;
}

// The candidates of a whole list, in document order without duplicates; none: scan everything.
std::optional<std::vector<NodeId>> list_candidates(const Tree& tree, const SelectorList& list, bool build) {
    std::vector<std::span<const NodeId>> parts;
    for (const auto& cx : list.items) {
        auto c = indexed_candidates(tree, cx, build);
        // One item without an index is enough to give up, since the lists of the others would
        // leave out its elements.
        if (!c) return std::nullopt;
        parts.push_back(*c);
    }
    std::vector<NodeId> out;
    for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
    // A single list is in order and free of duplicates already. For "a, .b" an a element with
    // class b stands in both lists and would be reported twice.
    if (parts.size() > 1) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
}

// Is n inside a template's contents that begin below scope? Those are another tree.
bool in_template_below(const Tree& tree, NodeId n, NodeId scope) {
    if (!tree[n].in_template_content) return false;
    // The climb ends at scope, so a look-up that starts inside a template still finds that
    // template's own elements, and just templates between the two exclude n.
    for (NodeId p = tree[n].parent; p != no_node && p != scope; p = tree[p].parent)
        if (is_template_element(tree, p)) return true;
    return false;
}

// Calls f on each element strictly below scope that may match, in document order, until f
// returns false. build: make the indexes needed (a first match alone is found sooner by
// walking than by indexing the whole tree).
template <class F>
void for_each_candidate(const Tree& tree, const SelectorList& list, NodeId scope, bool build, F&& f) {
    const NodeId end = tree.subtree_end(scope);
    if (auto candidates = list_candidates(tree, list, build)) {
        // Skips the ids up to and including scope; together with the bound at end this leaves the
        // nodes strictly below it.
        auto it = std::upper_bound(candidates->begin(), candidates->end(), scope);
        for (; it != candidates->end() && *it <= end; ++it) {
            // The indexes span the whole tree, template contents included, so these are filtered
            // here. The plain walk below avoids them by jumping over each template.
            if (in_template_below(tree, *it, scope)) continue;
            if (!f(*it)) return;
        }
        return;
    }
    for (NodeId n = scope + 1; n <= end; ++n) {
        if (tree[n].kind != NodeKind::element) continue;
        if (!f(n)) return;
        if (is_template_element(tree, n)) n = tree.subtree_end(n);
    }
}

}  // namespace

std::vector<NodeId> Selector::select_all(const Tree& tree, NodeId scope) const {
    std::vector<NodeId> out;
    if (!list_ || !tree.contains(scope)) return out;
    Steps steps;
    Context ctx{tree, scope_element(tree, scope), no_node, &steps};
    // What lies below a template is its contents, which form another tree, so there is nothing to
    // find.
    if (is_template_element(tree, scope)) return out;
    for_each_candidate(tree, *list_, scope, true, [&](NodeId n) {
        if (matches_list(ctx, *list_, n)) out.push_back(n);
        // An interrupt ends the walk early, and what was found up to then is returned.
        return !steps.stopped;
    });
    return out;
}

NodeId Selector::select_first(const Tree& tree, NodeId scope) const {
    if (!list_ || !tree.contains(scope)) return no_node;
    Steps steps;
    Context ctx{tree, scope_element(tree, scope), no_node, &steps};
    if (is_template_element(tree, scope)) return no_node;
    NodeId found = no_node;
    // Passing false uses an index that some earlier look-up has built but does not build one.
    // Either way candidates come in document order, so the first match is the right one.
    for_each_candidate(tree, *list_, scope, false, [&](NodeId n) {
        // Returning true asks for the next candidate; after an interrupt it is false, and found
        // stays no_node.
        if (!matches_list(ctx, *list_, n)) return !steps.stopped;
        found = n;
        return false;
    });
    return found;
}

}  // namespace quorvale::platform::html
