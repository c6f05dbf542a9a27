#pragma once
// An HTML5 document parsed into a flat node array.
//
// Nodes are numbered in document (pre-order) order; the document node is 1 and 0 means
// "no node". Parsing never fails: any text gives a tree. The tree is immutable after
// parsing and may be read from several threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html/parse_budget.hpp"

namespace quorvale::platform::html {

using NodeId = std::uint32_t;
inline constexpr NodeId no_node = 0;

enum class NodeKind : std::uint8_t { document, doctype, element, text, comment };
enum class Namespace : std::uint8_t { html, svg, mathml };

// Every text of the tree (names, values, data) lives in the tree itself, is followed by a NUL
// byte and stays valid, unmoved, for the tree's lifetime.
struct Attribute {
    // Lower case for HTML attributes, adjusted case for SVG ones (viewBox); foreign
    // attributes keep their prefix (xlink:href, xml:lang, xmlns:xlink).
    std::string_view name;
    std::string_view value;
};

struct Node {
    NodeKind kind = NodeKind::document;
    Namespace ns = Namespace::html;
    // Set on every node inside a <template>'s contents. Those nodes are children of the
    // template element here (so they serialize), but selectors, XPath and text content
    // treat them as a separate tree, as browsers do.
    bool in_template_content = false;
    NodeId parent = no_node;
    NodeId first_child = no_node;
    NodeId last_child = no_node;
    NodeId previous_sibling = no_node;
    NodeId next_sibling = no_node;
    // Element: local name (lower case for HTML, "clipPath" style for SVG).
    // Doctype: its name.
    std::string_view name;
    // Text and comment: the content. Doctype: unused.
    std::string_view data;
    std::span<const Attribute> attributes;  // elements only, in source order
};

class Tree {
public:
    // Parses a whole document (UTF-8; invalid bytes become U+FFFD). A text nested so that its
    // parse would take far too long (within_parse_budget) gives a tree of the document node
    // alone, marked refused; `known` is what the caller found of that already.
    static Tree parse(std::string_view html, BudgetCheck known = BudgetCheck::unchecked);
    bool refused() const { return refused_; }
    // The parse was given up because the thread was interrupted: the document node alone.
    bool interrupted() const { return interrupted_; }

    Tree();
    ~Tree();
    Tree(Tree&&) noexcept;
    Tree& operator=(Tree&&) noexcept;
    // Node texts point into the tree's own storage: a copy would share it.
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    struct Storage;  // opaque

    // Number of nodes; valid ids are 1..size().
    std::size_t size() const { return nodes_.size() - 1; }
    bool contains(NodeId id) const { return id != no_node && id < nodes_.size(); }
    // Precondition: contains(id).
    const Node& node(NodeId id) const { return nodes_[id]; }
    const Node& operator[](NodeId id) const { return nodes_[id]; }
    bool is_element(NodeId id) const { return contains(id) && nodes_[id].kind == NodeKind::element; }

    static constexpr NodeId document() { return 1; }
    // The <html> element (first element child of the document), or no_node.
    NodeId root_element() const;
    bool quirks_mode() const { return quirks_; }
    // The doctype's identifiers (empty without a doctype).
    std::string_view doctype_public_id() const { return public_id_; }
    std::string_view doctype_system_id() const { return system_id_; }

    // Element navigation; text, comment and doctype nodes are skipped.
    NodeId parent_element(NodeId id) const;
    NodeId first_element_child(NodeId id) const;
    NodeId next_element_sibling(NodeId id) const;
    NodeId previous_element_sibling(NodeId id) const;
    // Last node of the subtree of id in document order (id itself when it has no children).
    NodeId subtree_end(NodeId id) const;

    // Elements by what selectors look up most, in document order, template contents included:
    // by local name in ASCII lower case, by exact "id" value, by class token. Each index is
    // built on its first use, once per tree; safe from several threads.
    std::span<const NodeId> elements_named(std::string_view lower_name) const;
    std::span<const NodeId> elements_with_id(std::string_view id) const;
    std::span<const NodeId> elements_with_class(std::string_view class_name) const;
    enum class Index : std::uint8_t { names, ids, classes };
    // Has that index been built? (A first match is often found sooner by walking the tree.)
    bool has_index(Index index) const;

    // An element's 1-based place among its parent's element children, counted from either
    // end, and among those of its own namespace and name. Built on first use, once per tree,
    // so that :nth-child() and its kin cost no walk along long sibling lists; safe from
    // several threads. Precondition: is_element(id).
    struct SiblingPosition {
        std::uint32_t index = 0;
        std::uint32_t index_from_end = 0;
        std::uint32_t of_type = 0;
        std::uint32_t of_type_from_end = 0;
    };
    const SiblingPosition& sibling_position(NodeId id) const;

    // Exact, case-sensitive attribute name. Absent for non-elements.
    std::optional<std::string_view> attribute(NodeId id, std::string_view name) const;
    bool has_attribute(NodeId id, std::string_view name) const { return attribute(id, name).has_value(); }

    // Concatenated text of all text nodes below id in tree order (script and style
    // contents included, template contents excluded); a text or comment node gives its
    // own data; the document node gives the text of the whole document.
    std::string text_content(NodeId id) const;

    // HTML fragment serialization: the node itself (outer) or its children (inner).
    // outer_html of the document node equals its inner_html.
    std::string outer_html(NodeId id) const;
    std::string inner_html(NodeId id) const;

private:
    friend struct TreeBuilder;
    friend Tree parse_tree(std::string_view html, struct LongTagLimits limits, BudgetCheck known);
    std::vector<Node> nodes_;  // index 0 unused
    std::unique_ptr<Storage> storage_;
    std::string_view public_id_;
    std::string_view system_id_;
    bool quirks_ = false;
    bool refused_ = false;
    bool interrupted_ = false;
};

// Markup as a serializer writes it (a browser's outerHTML) holds a line feed that begins the
// text of a pre, textarea or listing right after the start tag, where parsing drops one. This
// is that markup with one more line feed there, so that its parse keeps those texts whole.
std::string keep_leading_line_feeds(std::string markup);

// The same markup writes a carriage return of a text or an attribute value as it is, which
// parsing turns into a line feed. This is that markup with each of those written "&#13;"; in
// a comment or the text of a script or style no reference can stand for one, and it stays.
std::string keep_carriage_returns(std::string markup);

// keep_carriage_returns(keep_leading_line_feeds(markup)), with one check of the nesting budget
// for both and for the parse of what it gives: a line feed more, or "&#13;" for a carriage
// return, costs that parse nothing more.
struct KeptLineBreaks {
    std::string markup;
    BudgetCheck budget = BudgetCheck::unchecked;
    bool interrupted = false;  // the thread was interrupted: the markup may have lost them
};
KeptLineBreaks keep_line_breaks(std::string markup);

}  // namespace quorvale::platform::html
