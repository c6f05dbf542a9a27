/*
 * Picks out start tags with more attributes than a given number and can blank those attributes in
 * a copy of the text. A scan from one '<' to the next runs a small state machine over each
 * candidate tag, which records attributes as byte ranges into the input rather than as copies.
 * Blanking then takes those ranges, so it needs the same html they were measured on. Attribute
 * names are worked out only at that point, to decide which ranges stay.
 */
#include "platform/html/long_tags.hpp"

#include <algorithm>

#include "platform/text/ascii.hpp"

namespace quorvale::platform::html {

namespace {

using text::ascii_letter;
using text::ascii_lower;
using text::ascii_white_space;

// The tokenizer's states inside a start tag, from the tag name on. False when the input ends
// inside the tag (the tokenizer then drops it).
bool read_start_tag(std::string_view s, LongTag& tag) {
    // The caller has checked that a letter follows the '<' and has cleared the name and
    // attributes, since both are appended to here.
    std::size_t i = tag.open + 1;
    while (i < s.size() && !ascii_white_space(s[i]) && s[i] != '/' && s[i] != '>') tag.name += ascii_lower(s[i++]);
    enum class State { before_name, name, after_name, before_value, double_quoted, single_quoted, unquoted, after_quoted, self_closing };
    State state = State::before_name;
    std::size_t begin = 0, name_end = 0;
    // Ranges are half-open: in "<a b=c d>" they are [3, 6) and [7, 8), and the length is 9.
    auto add = [&](std::size_t end) { tag.attributes.push_back({begin, end}); };
    for (; i < s.size(); ++i) {
        const char c = s[i];
        switch (state) {
            case State::before_name:
                if (ascii_white_space(c)) break;
                if (c == '/') {
                    state = State::self_closing;
                } else if (c == '>') {
                    tag.length = i + 1 - tag.open;
                    return true;
                } else {
                    begin = i;  // '=' too starts a name here
                    state = State::name;
                }
                break;
            case State::name:
                if (ascii_white_space(c)) {
                    // Whether the attribute ends here is not known yet: in "a = b" a value still
                    // follows, in "a b" a new name does.
                    name_end = i;
                    state = State::after_name;
                } else if (c == '/' || c == '>') {
                    add(i);
                    state = State::before_name;
                    // Stepping back lets before_name see this same character, so that '>' ends the
                    // tag in one place.
                    --i;
                } else if (c == '=') {
                    state = State::before_value;
                }
                break;
            case State::after_name:
                if (ascii_white_space(c)) break;
                if (c == '=') {
                    state = State::before_value;
                } else {
                    add(name_end);
                    state = State::before_name;
                    // Without the step back the next attribute would lose its first letter.
                    --i;
                }
                break;
            case State::before_value:
                if (ascii_white_space(c)) break;
                if (c == '"') {
                    state = State::double_quoted;
                } else if (c == '\'') {
                    state = State::single_quoted;
                } else if (c == '>') {
                    // An attribute with '=' but no value still counts, and its range takes in the
                    // '='.
                    add(i);
                    state = State::before_name;
                    --i;
                } else {
                    state = State::unquoted;
                }
                break;
            case State::double_quoted:
            case State::single_quoted:
                if (c == (state == State::double_quoted ? '"' : '\'')) {
                    // The closing quote belongs to the range, so blanking leaves no stray quote
                    // behind.
                    add(i + 1);
                    state = State::after_quoted;
                }
                break;
            case State::unquoted:
                // A '/' does not end an unquoted value; it is part of it.
                if (ascii_white_space(c) || c == '>') {
                    add(i);
                    state = State::before_name;
                    if (c == '>') --i;
                }
                break;
            case State::after_quoted:
                if (ascii_white_space(c)) {
                    state = State::before_name;
                } else if (c == '/') {
                    state = State::self_closing;
                } else {
                    state = State::before_name;
                    --i;
                }
                break;
            case State::self_closing:
                state = State::before_name;
                // A '/' not followed by '>' merely separates attributes, so the character after it
                // is read afresh.
                if (c != '>') --i;
                else {
                    tag.length = i + 1 - tag.open;
                    return true;
                }
                break;
        }
    }
    return false;
}

}  // namespace

std::vector<LongTag> find_long_tags(std::string_view html, std::size_t at_least) {
    std::vector<LongTag> found;
    // Each attribute takes a byte and a separator at the least.
    if (html.size() / 2 <= at_least) return found;
    // One object serves every candidate; only tags over the limit are copied out.
    LongTag tag;
    for (std::size_t at = html.find('<'); at != std::string_view::npos && at + 1 < html.size();
         at = html.find('<', at)) {
        if (!ascii_letter(html[at + 1])) {
            ++at;
            continue;
        }
        tag.open = at;
        tag.name.clear();
        tag.attributes.clear();
        // The unfinished tag has swallowed the rest of the input, so no later '<' can start
        // another.
        if (!read_start_tag(html, tag)) break;
        // Going on behind the '>' keeps a '<' inside a quoted value from being taken for a tag.
        at += tag.length;
        if (tag.attributes.size() > at_least) found.push_back(tag);
    }
    return found;
}

std::string blank_attributes(std::string_view html, const std::vector<LongTag>& tags,
                             const std::vector<std::string_view>& kept) {
    std::string out(html);
    for (const auto& tag : tags) {
        for (const auto& a : tag.attributes) {
            const auto name = attribute_name_of(html.substr(a.begin, a.end - a.begin));
            // The comparison is exact against a lower-cased name, so entries of `kept` must be
            // lower case.
            if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
            // Overwriting in place keeps the length: with "id" kept, Class="y" becomes nine
            // spaces.
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(a.begin), out.begin() + static_cast<std::ptrdiff_t>(a.end), ' ');
        }
    }
    return out;
}

std::string attribute_name_of(std::string_view written) {
    std::string name;
    for (std::size_t i = 0; i < written.size(); ++i) {
        const char c = written[i];
        // A leading '=' is part of the name, as in the tokenizer: "=A=1" gives "=a".
        if (ascii_white_space(c) || c == '/' || c == '>' || (c == '=' && i > 0)) break;
        name += ascii_lower(c);
    }
    return name;
}

}  // namespace quorvale::platform::html
