// Element paths: "/tag[n]" steps, n counting same-named element siblings. The CSS side and the
// XPath side share one parsed tree here, but the path rules still apply where paths are read.
#include <charconv>

#include "platform/html/xpath.hpp"
#include "document/snapshot.hpp"
#include "settings.hpp"

namespace quorvale::session::snapshot {

using html::NodeId;
using html::NodeKind;
using html::Tree;

namespace {

// Element children as the XPath document has them: template contents are not part of it.
bool is_counted_element(const Tree& tree, NodeId id) {
    const auto& n = tree.node(id);
    return n.kind == NodeKind::element && !n.in_template_content;
}

// Position of `element` among its parent's element children of the same name, from 1.
std::size_t same_name_position(const Tree& tree, NodeId element) {
    // Starts at 1 for the element itself and adds the matches before it, so the third li under a
    // ul gives 3.
    std::size_t n = 1;
    const std::string_view name = tree.node(element).name;
    for (NodeId s = tree.node(element).previous_sibling; s != html::no_node; s = tree.node(s).previous_sibling) {
        if (is_counted_element(tree, s) && tree.node(s).name == name) ++n;
    }
    return n;
}

// Steps are gathered from the element upward, so they are joined from the back: {"/p[2]",
// "/body[1]", "/html[1]"} gives "/html[1]/body[1]/p[2]". No steps give an empty path.
std::string join_steps(std::vector<std::string>& steps) {
    std::string out;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) out += *it;
    return out;
}

std::string step(std::string_view tag, std::size_t index) {
    std::string s = "/";
    s += tag;
    s += '[';
    s += std::to_string(index);
    s += ']';
    return s;
}

// The index-th element child of `parent` named `tag`, or no_node.
NodeId nth_named_child(const Tree& tree, NodeId parent, std::string_view tag, std::size_t index) {
    std::size_t seen = 0;
    for (NodeId c = tree.node(parent).first_child; c != html::no_node; c = tree.node(c).next_sibling) {
        // seen grows only after kind and name have matched, since && stops at the first false. An
        // index of 0 would match nothing, as seen is at least 1 when compared.
        if (is_counted_element(tree, c) && tree.node(c).name == tag && ++seen == index) return c;
    }
    return html::no_node;
}

// Index 0 has a message of its own: positions count from 1, so such a step can match no element in
// any tree.
QuorvaleError segment_error(const XPathPathSegment& s) {
    if (s.index == 0) return QuorvaleError::ElementNotFound(settings::invalid_xpath_segment_index_message(s.tag));
    return QuorvaleError::ElementNotFound(settings::xpath_segment_not_found_message(s.tag, s.index));
}

// Decimal digits with an optional single leading '+', without overflow.
std::optional<std::size_t> parse_index(std::string_view text) {
    // std::from_chars takes no '+', so one is removed here. "+3" gives 3, while "++3", "-1" and a
    // lone "+" give nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for std::size_t sets ec and counts as no index.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

bool is_fragment_root(const Tree& tree, NodeId node) {
    return tree.is_element(node) && tree.has_attribute(node, kFragmentRootAttribute);
}

// Climbs to the topmost element, or to just below a fragment root, so paths inside a fragment are
// relative to that root. The root itself, like a node that is no element, gives an empty path.
std::string xpath_for_element(const Tree& tree, NodeId element) {
    std::vector<std::string> steps;
    for (NodeId cur = element; tree.is_element(cur); cur = tree.parent_element(cur)) {
        if (is_fragment_root(tree, cur)) break;
        steps.push_back(step(tree.node(cur).name, same_name_position(tree, cur)));
    }
    return join_steps(steps);
}

// Unlike xpath_for_element, this reports a node that is no element as an error, cuts at a fragment
// root only in fragment_mode, and finds each position by walking the parent's children from the
// first.
Result<std::string> xpath_path_for_xpath_element(const html::XPathDocument& doc, NodeId element, bool fragment_mode) {
    const Tree& tree = doc.tree();
    if (!tree.is_element(element)) return fail(QuorvaleError::ElementNotFound(settings::localized(settings::fixed_text::xpath_node_no_longer_exists)));
    if (fragment_mode && is_fragment_root(tree, element)) return std::string();
    std::vector<std::string> steps;
    NodeId cur = element;
    for (;;) {
        const auto& node = tree.node(cur);
        std::size_t n = 1;
        if (node.parent != html::no_node) {
            n = 0;
            bool met = false;
            for (NodeId c = tree.node(node.parent).first_child; c != html::no_node; c = tree.node(c).next_sibling) {
                if (is_counted_element(tree, c) && tree.node(c).name == node.name) ++n;
                if (c == cur) {
                    met = true;
                    break;
                }
            }
            // Either cur is not among its parent's children, or neither it nor a same-named
            // sibling before it counts, as in template contents; no path could lead back to it.
            if (!met || n == 0)
                return fail(QuorvaleError::ElementNotFound(settings::localized(settings::fixed_text::xpath_node_no_longer_exists)));
        }
        steps.push_back(step(node.name, n));
        const NodeId parent = node.parent;
        if (parent == html::no_node || !tree.is_element(parent)) break;
        if (fragment_mode && is_fragment_root(tree, parent)) break;
        cur = parent;
    }
    return join_steps(steps);
}

// Empty pieces are skipped, so a leading, doubled or trailing slash changes nothing:
// "/html[1]//p[2]/" gives {html, 1} and {p, 2}. An empty path gives no segments and no error,
// which leaves its meaning to the caller. Index 0 is accepted here and refused by the functions
// that walk the path.
Result<std::vector<XPathPathSegment>> parse_xpath_path(std::string_view path) {
    std::vector<XPathPathSegment> out;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view piece = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (piece.empty()) continue;
        const std::size_t open = piece.rfind('[');
        std::optional<std::size_t> index;
        // At least one character has to stand between the brackets. In "li[12]" open is 2 and the
        // size 6, so "12" is read; "li" and "li[]" end in the error below.
        if (open != std::string_view::npos && piece.size() >= open + 3 && piece.back() == ']')
            index = parse_index(piece.substr(open + 1, piece.size() - open - 2));
        if (!index) return fail(QuorvaleError::ElementNotFound(settings::unsupported_xpath_path_message(path)));
        out.push_back({std::string(piece.substr(0, open)), *index});
    }
    return out;
}

Result<NodeId> find_xpath_element_by_path(const html::XPathDocument& doc, std::optional<NodeId> start,
                                          std::string_view path, bool fragment_mode) {
    const Tree& tree = doc.tree();
    auto steps = parse_xpath_path(path);
    if (!steps) return fail(std::move(steps.error()));
    NodeId cur = start.value_or(Tree::document());
    if (!tree.contains(cur)) return fail(QuorvaleError::ElementNotFound(settings::localized(settings::fixed_text::xpath_node_no_longer_exists)));
    for (const auto& s : *steps) {
        const NodeId next = s.index == 0 ? html::no_node : nth_named_child(tree, cur, s.tag, s.index);
        if (next == html::no_node) return fail(segment_error(s));
        cur = next;
    }
    // An empty path names no element, so the start is not returned for it, and in fragment_mode
    // the fragment root is not a valid result either.
    if (steps->empty() || (fragment_mode && is_fragment_root(tree, cur)))
        return fail(QuorvaleError::ElementNotFound(std::string(path)));
    return cur;
}

// An empty path returns start itself when that is an element, unlike in
// find_xpath_element_by_path.
Result<NodeId> find_css_element_by_path_from(const Tree& tree, NodeId start, std::string_view path) {
    auto steps = parse_xpath_path(path);
    if (!steps) return fail(std::move(steps.error()));
    NodeId cur = start;
    for (const auto& s : *steps) {
        const NodeId next = s.index == 0 ? html::no_node : nth_named_child(tree, cur, s.tag, s.index);
        if (next == html::no_node) return fail(segment_error(s));
        cur = next;
    }
    if (!tree.is_element(cur)) return fail(QuorvaleError::ElementNotFound(settings::xpath_path_not_found_message(path)));
    return cur;
}

Result<NodeId> find_css_element_by_path(const Tree& tree, NodeId start, std::string_view path) {
    auto first = find_css_element_by_path_from(tree, start, path);
    if (first) return first;
    // Only a path with a leading slash can also be read from the document, and when start is the
    // document a second walk would repeat the first.
    if (path.empty() || path.front() != '/' || start == Tree::document()) return first;
    // The range test below compares node numbers, so it relies on a subtree's nodes being numbered
    // consecutively from start. An element found outside that range ends in the first walk's
    // error.
    auto second = find_css_element_by_path_from(tree, Tree::document(), path);
    if (!second) return second;
    // Accept the element only when it lies in start's subtree.
    if (*second >= start && *second <= tree.subtree_end(start)) return second;
    return first;
}

}  // namespace quorvale::session::snapshot
