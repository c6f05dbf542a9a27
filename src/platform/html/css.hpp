#pragma once
// CSS selector engine over html::Tree.
//
// Supported: selector lists; compounds of type, universal, #id, .class and attribute
// selectors ([a] [a=v] ~= |= ^= $= *=, with the i and s flags); the descendant, >, + and ~
// combinators; :nth-child / :nth-last-child (an+b, odd, even, "of S"), :nth-of-type /
// :nth-last-of-type, :first-child, :last-child, :only-child and their -of-type forms,
// :not, :is, :where, :has (relative selectors), :empty, :root, :scope, :checked,
// :disabled, :enabled. Anything else is a parse error with a displayable text.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html/tree.hpp"

namespace quorvale::platform::html {

struct SelectorError {
    std::size_t offset = 0;  // byte offset into the selector text
    std::string message;     // displayable, e.g. "expected attribute name at offset 4"
};

namespace css_detail {
struct SelectorList;
}

class Selector {
public:
    static std::expected<Selector, SelectorError> parse(std::string_view text);

    // Does the element match? scope is the element :scope stands for; no_node or the
    // document means the root element. Non-elements never match.
    bool matches(const Tree& tree, NodeId element, NodeId scope = no_node) const;

    // Matching elements strictly below scope (the document node: the whole document), in
    // document order, without duplicates; :scope is scope itself (or the root element when
    // scope is the document). The scope node itself is never a result, nor are template
    // contents (unless scope lies inside them). Matching looks at ancestors and siblings
    // outside scope too, as a browser's querySelectorAll does.
    std::vector<NodeId> select_all(const Tree& tree, NodeId scope = Tree::document()) const;
    // First such element, or no_node.
    NodeId select_first(const Tree& tree, NodeId scope = Tree::document()) const;
    // These three stop early, with no more matches, once the thread's interrupt check says
    // stop: after runtime::interrupted() the answer is not to be used.

private:
    std::shared_ptr<const css_detail::SelectorList> list_;
};

}  // namespace quorvale::platform::html
