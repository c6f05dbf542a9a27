#include "platform/html/tree.hpp"

#include <gumbo.h>

#include <memory>
#include <utility>

namespace quorvale::platform::html {

namespace {

// Copies bytes, lower-casing ASCII, turning NUL and invalid UTF-8 into U+FFFD. Used for the
// few names gumbo only gives as raw slices of the input.
void append_sanitized_lower(std::string& out, const char* data, std::size_t size) {
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size) {
        unsigned char c = p[i];
        if (c == 0) {
            out += replacement;
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        bool ok = len != 0 && i + len <= size;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok) {
            if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
                ok = false;
        }
        if (ok) {
            out.append(data + i, len);
            i += len;
        } else {
            out += replacement;
            ++i;
        }
    }
}

std::string element_name(const GumboElement& e) {
    std::string name;
    if (e.tag != GUMBO_TAG_UNKNOWN) {
        name = gumbo_normalized_tagname(e.tag);
    } else {
        GumboStringPiece piece = e.original_tag;
        if (piece.data != nullptr && piece.length > 0) {
            gumbo_tag_from_original_text(&piece);
            append_sanitized_lower(name, piece.data, piece.length);
        }
    }
    if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
        GumboStringPiece piece{name.data(), name.size()};
        if (const char* fixed = gumbo_normalize_svg_tagname(&piece)) name = fixed;
    }
    return name;
}

std::string attribute_name(const GumboAttribute& a) {
    std::string name = a.name;
    switch (a.attr_namespace) {
        case GUMBO_ATTR_NAMESPACE_XLINK: return "xlink:" + name;
        case GUMBO_ATTR_NAMESPACE_XML: return "xml:" + name;
        case GUMBO_ATTR_NAMESPACE_XMLNS: return name == "xmlns" ? name : "xmlns:" + name;
        default: return name;
    }
}

struct GumboOutputDeleter {
    void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

bool is_void_element(const Node& n) {
    if (n.ns != Namespace::html) return false;
    static constexpr std::string_view names[] = {"area",  "base",   "br",       "col",     "embed",  "hr",
                                                 "img",   "input",  "link",     "meta",    "source", "track",
                                                 "wbr",   "basefont", "bgsound", "frame",  "keygen", "param"};
    for (auto v : names)
        if (n.name == v) return true;
    return false;
}

bool is_raw_text_parent(const Node& n) {
    if (n.kind != NodeKind::element || n.ns != Namespace::html) return false;
    static constexpr std::string_view names[] = {"style",   "script",   "xmp",      "iframe",
                                                 "noembed", "noframes", "plaintext"};
    for (auto v : names)
        if (n.name == v) return true;
    return false;
}

bool is_template(const Node& n) { return n.kind == NodeKind::element && n.ns == Namespace::html && n.name == "template"; }

void escape_into(std::string& out, std::string_view s, bool attribute_mode) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                if (attribute_mode) out += "&quot;";
                else out += c;
                break;
            case '\xC2':
                if (i + 1 < s.size() && s[i + 1] == '\xA0') {
                    out += "&nbsp;";
                    ++i;
                } else {
                    out += c;
                }
                break;
            default: out += c;
        }
    }
}

}  // namespace

struct TreeBuilder {
    Tree& tree;

    NodeId append(NodeId parent, Node node) {
        auto id = static_cast<NodeId>(tree.nodes_.size());
        node.parent = parent;
        if (parent != no_node) {
            Node& p = tree.nodes_[parent];
            node.previous_sibling = p.last_child;
            if (p.last_child != no_node) tree.nodes_[p.last_child].next_sibling = id;
            else p.first_child = id;
            p.last_child = id;
        }
        tree.nodes_.push_back(std::move(node));
        return id;
    }

    // How many of the document's leading comments come before the doctype: gumbo keeps
    // the doctype's fields only, not its place among them.
    static std::size_t comments_before_doctype(const GumboDocument& doc, std::string_view source) {
        auto doctype_in = [&](std::size_t from, std::size_t to) {
            static constexpr std::string_view word = "<!doctype";
            for (std::size_t i = from; i + word.size() <= to; ++i) {
                std::size_t k = 0;
                while (k < word.size() && lower_ascii(source[i + k]) == word[k]) ++k;
                if (k == word.size()) return true;
            }
            return false;
        };
        std::size_t pos = 0, count = 0;
        for (std::size_t i = 0; i < doc.children.length; ++i) {
            const auto* child = static_cast<const GumboNode*>(doc.children.data[i]);
            if (child->type != GUMBO_NODE_COMMENT) break;
            const GumboStringPiece& text = child->v.text.original_text;
            if (text.data == nullptr || text.data < source.data() || text.data > source.data() + source.size()) break;
            auto offset = static_cast<std::size_t>(text.data - source.data());
            if (doctype_in(pos, std::min(offset, source.size()))) break;
            pos = offset + text.length;
            ++count;
        }
        return count;
    }

    static char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

    void build(const GumboOutput& out, std::string_view source) {
        tree.nodes_.clear();
        tree.nodes_.emplace_back();  // slot 0: no node
        const GumboDocument& doc = out.document->v.document;
        tree.quirks_ = doc.doc_type_quirks_mode == GUMBO_DOCTYPE_QUIRKS;
        append(no_node, Node{});  // the document, number 1
        struct Item {
            const GumboNode* node;  // null: the doctype
            NodeId parent;
            bool in_template;
        };
        std::vector<Item> stack;
        std::size_t doctype_at = doc.has_doctype ? comments_before_doctype(doc, source) : doc.children.length + 1;
        for (std::size_t i = doc.children.length + 1; i-- > 0;) {
            if (i < doc.children.length) stack.push_back({static_cast<const GumboNode*>(doc.children.data[i]), 1, false});
            if (i == doctype_at) stack.push_back({nullptr, 1, false});
        }
        while (!stack.empty()) {
            Item item = stack.back();
            stack.pop_back();
            const GumboNode* g = item.node;
            if (g == nullptr) {
                Node d;
                d.kind = NodeKind::doctype;
                d.name = doc.name ? doc.name : "";
                d.public_id = doc.public_identifier ? doc.public_identifier : "";
                d.system_id = doc.system_identifier ? doc.system_identifier : "";
                append(1, std::move(d));
                continue;
            }
            switch (g->type) {
                case GUMBO_NODE_TEXT:
                case GUMBO_NODE_WHITESPACE:
                case GUMBO_NODE_CDATA: {
                    const char* text = g->v.text.text ? g->v.text.text : "";
                    if (*text == '\0') break;
                    // Foster parenting can leave adjacent text nodes; browsers hold one.
                    NodeId last = tree.nodes_[item.parent].last_child;
                    if (last != no_node && tree.nodes_[last].kind == NodeKind::text) {
                        tree.nodes_[last].data += text;
                        break;
                    }
                    Node n;
                    n.kind = NodeKind::text;
                    n.ns = tree.nodes_[item.parent].ns;
                    n.in_template_content = item.in_template;
                    n.data = text;
                    append(item.parent, std::move(n));
                    break;
                }
                case GUMBO_NODE_COMMENT: {
                    Node n;
                    n.kind = NodeKind::comment;
                    n.in_template_content = item.in_template;
                    n.data = g->v.text.text ? g->v.text.text : "";
                    append(item.parent, std::move(n));
                    break;
                }
                case GUMBO_NODE_ELEMENT:
                case GUMBO_NODE_TEMPLATE: {
                    const GumboElement& e = g->v.element;
                    Node n;
                    n.kind = NodeKind::element;
                    n.ns = e.tag_namespace == GUMBO_NAMESPACE_SVG      ? Namespace::svg
                           : e.tag_namespace == GUMBO_NAMESPACE_MATHML ? Namespace::mathml
                                                                       : Namespace::html;
                    n.in_template_content = item.in_template;
                    n.name = element_name(e);
                    n.attributes.reserve(e.attributes.length);
                    for (std::size_t i = 0; i < e.attributes.length; ++i) {
                        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
                        n.attributes.push_back({attribute_name(*a), a->value ? a->value : ""});
                    }
                    bool child_in_template = item.in_template || is_template(n);
                    NodeId id = append(item.parent, std::move(n));
                    for (std::size_t i = e.children.length; i-- > 0;)
                        stack.push_back({static_cast<const GumboNode*>(e.children.data[i]), id, child_in_template});
                    break;
                }
                case GUMBO_NODE_DOCUMENT: break;
            }
        }
    }
};

Tree Tree::parse(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    // The default records a copy of the open-element stack per parse error, which grows
    // with the square of the nesting depth.
    options.max_errors = 0;
    std::unique_ptr<GumboOutput, GumboOutputDeleter> out(gumbo_parse_with_options(&options, html.data(), html.size()));
    Tree tree;
    TreeBuilder{tree}.build(*out, html);
    return tree;
}

NodeId Tree::root_element() const { return first_element_child(document()); }

NodeId Tree::parent_element(NodeId id) const {
    if (!contains(id)) return no_node;
    NodeId p = nodes_[id].parent;
    return p != no_node && nodes_[p].kind == NodeKind::element ? p : no_node;
}

NodeId Tree::first_element_child(NodeId id) const {
    if (!contains(id)) return no_node;
    NodeId c = nodes_[id].first_child;
    while (c != no_node && nodes_[c].kind != NodeKind::element) c = nodes_[c].next_sibling;
    return c;
}

NodeId Tree::next_element_sibling(NodeId id) const {
    if (!contains(id)) return no_node;
    NodeId c = nodes_[id].next_sibling;
    while (c != no_node && nodes_[c].kind != NodeKind::element) c = nodes_[c].next_sibling;
    return c;
}

NodeId Tree::previous_element_sibling(NodeId id) const {
    if (!contains(id)) return no_node;
    NodeId c = nodes_[id].previous_sibling;
    while (c != no_node && nodes_[c].kind != NodeKind::element) c = nodes_[c].previous_sibling;
    return c;
}

NodeId Tree::subtree_end(NodeId id) const {
    if (!contains(id)) return no_node;
    while (nodes_[id].last_child != no_node) id = nodes_[id].last_child;
    return id;
}

std::optional<std::string_view> Tree::attribute(NodeId id, std::string_view name) const {
    if (!is_element(id)) return std::nullopt;
    for (const auto& a : nodes_[id].attributes)
        if (a.name == name) return std::string_view(a.value);
    return std::nullopt;
}

std::string Tree::text_content(NodeId id) const {
    if (!contains(id)) return {};
    const Node& root = nodes_[id];
    if (root.kind == NodeKind::text || root.kind == NodeKind::comment) return root.data;
    std::string out;
    if (is_template(root)) return out;
    // Pre-order ids: the subtree is the contiguous range (id, subtree_end(id)].
    NodeId end = subtree_end(id);
    for (NodeId n = id + 1; n <= end; ++n) {
        const Node& node = nodes_[n];
        if (node.kind == NodeKind::text) {
            out += node.data;
        } else if (is_template(node) && node.last_child != no_node) {
            n = subtree_end(n);
        }
    }
    return out;
}

namespace {

void open_tag(std::string& out, const Node& n) {
    out += '<';
    out += n.name;
    for (const auto& a : n.attributes) {
        out += ' ';
        out += a.name;
        out += "=\"";
        escape_into(out, a.value, true);
        out += '"';
    }
    out += '>';
}

}  // namespace

std::string Tree::outer_html(NodeId id) const {
    if (!contains(id)) return {};
    if (nodes_[id].kind == NodeKind::document) return inner_html(id);
    std::string out;
    NodeId n = id;
    while (true) {
        const Node& node = nodes_[n];
        bool descend = false;
        switch (node.kind) {
            case NodeKind::element:
                open_tag(out, node);
                if (is_void_element(node)) break;
                if (node.first_child != no_node) descend = true;
                else {
                    out += "</";
                    out += node.name;
                    out += '>';
                }
                break;
            case NodeKind::text:
                if (node.parent != no_node && is_raw_text_parent(nodes_[node.parent])) out += node.data;
                else escape_into(out, node.data, false);
                break;
            case NodeKind::comment:
                out += "<!--";
                out += node.data;
                out += "-->";
                break;
            case NodeKind::doctype:
                out += "<!DOCTYPE ";
                out += node.name;
                out += '>';
                break;
            case NodeKind::document: break;
        }
        if (descend) {
            n = node.first_child;
            continue;
        }
        // Climb, closing elements, until a next sibling exists within the subtree.
        while (n != id && nodes_[n].next_sibling == no_node) {
            n = nodes_[n].parent;
            out += "</";
            out += nodes_[n].name;
            out += '>';
        }
        if (n == id) break;
        n = nodes_[n].next_sibling;
    }
    return out;
}

std::string Tree::inner_html(NodeId id) const {
    if (!contains(id)) return {};
    const Node& node = nodes_[id];
    if (node.kind == NodeKind::element && is_void_element(node)) return {};
    std::string out;
    for (NodeId c = node.first_child; c != no_node; c = nodes_[c].next_sibling) out += outer_html(c);
    return out;
}

}  // namespace quorvale::platform::html
