#pragma once
// Start tags with very many attributes. The parser compares each attribute of a tag with
// every one before it, so one tag of n attributes costs n squared. The tree builder parses
// such tags' attributes apart, in small groups, and the document with them blanked out.

#include <cstddef>
#include <string>

#include "platform/html/parse_budget.hpp"
#include <string_view>
#include <vector>

namespace quorvale::platform::html {

class Tree;

struct LongTag {
    std::size_t open = 0;         // offset of its '<'
    std::size_t length = 0;       // up to and including its '>'
    std::string name;             // ASCII lower case, as written
    // Each attribute as written: from its name to the end of its value.
    struct Span {
        std::size_t begin, end;
    };
    std::vector<Span> attributes;
};

// The start tags of more than `at_least` attributes, as the tokenizer would read them were
// each '<' in running text. Some may lie in comments or scripts: the caller checks.
std::vector<LongTag> find_long_tags(std::string_view html, std::size_t at_least);

// The html with those tags' attributes turned into spaces (same length, same offsets), but
// for attributes named in `kept`, which stay as they are.
std::string blank_attributes(std::string_view html, const std::vector<LongTag>& tags,
                             const std::vector<std::string_view>& kept);

// The lower-case name of an attribute as written (up to '=', white space, '/' or '>').
std::string attribute_name_of(std::string_view written);

// Tree::parse with its limits made explicit: tags of more than `many` attributes are parsed
// apart, `group` attributes at a time (a `many` past the input's size: none is).
struct LongTagLimits {
    std::size_t many = 1024;
    std::size_t group = 256;
};
Tree parse_tree(std::string_view html, LongTagLimits limits, BudgetCheck known = BudgetCheck::unchecked);

}  // namespace quorvale::platform::html
