#include "platform/html/tree.hpp"

#include <gumbo.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/html/long_tags.hpp"
#include "platform/html/parse_budget.hpp"
#include "platform/runtime/interrupt.hpp"
#include "platform/text/utf8.hpp"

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
        // A length of 0 marks a byte that can begin no sequence: a stray continuation byte, C0,
        // C1, or F5 and above. It ends in the replacement branch below.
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
        // The length test comes before the loop, so a sequence cut off by the end of the input is
        // refused without reading past size.
        bool ok = len != 0 && i + len <= size;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok) {
            // Right-looking bytes can still be invalid: E0 80 80 gives 0, an overlong form, and ED
            // A0 80 gives D800, a surrogate. Both are replaced.
            if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
                ok = false;
        }
        if (ok) {
            out.append(data + i, len);
            i += len;
        } else {
            // One byte is skipped, not the whole failed sequence, so the bytes after it are looked
            // at afresh: E2 followed by an A gives one U+FFFD and then a.
            out += replacement;
            ++i;
        }
    }
}

// The blocks gumbo asks for during one parse, linked so that a parse left midway can free
// them all: gumbo has no progress hook, and keeps nothing of a parse outside these blocks.
struct ParseHeap {
    // The header sits in front of the memory gumbo gets. Its alignment makes the address right
    // after it fit for any ordinary type, as malloc's own result would be.
    struct alignas(std::max_align_t) Block {
        Block* prev;
        Block* next;
    };
    // The sentinel of a circular list, linked to itself while the list is empty, so that linking
    // and unlinking need no null tests. Its neighbours hold its address, so the heap must stay
    // where it was made.
    Block live{&live, &live};
    std::jmp_buf* leave = nullptr;  // where to go once the thread was interrupted
    // Counts allocations to space out the interrupt checks. Wrapping round does no harm, since the
    // range of an unsigned is a multiple of 4096.
    unsigned calls = 0;

    ParseHeap() = default;
    ParseHeap(const ParseHeap&) = delete;
    ParseHeap& operator=(const ParseHeap&) = delete;
    ~ParseHeap() {
        // The next pointer is read before the block is freed, because it lies inside that block.
        for (Block* b = live.next; b != &live;) {
            Block* next = b->next;
            std::free(b);
            b = next;
        }
    }

    // Gumbo's allocation callback, and the one place where a running parse can be left. The jump
    // is taken before malloc, so each block obtained so far is already linked and the destructor
    // finds it. While leave is null the interrupt check is skipped.
    static void* allocate(void* userdata, std::size_t size) {
        auto& heap = *static_cast<ParseHeap*>(userdata);
        // a clock read every few thousand blocks; the check itself runs at most every poll
        if (++heap.calls % 4096 == 0 && heap.leave && runtime::check_interrupt()) std::longjmp(*heap.leave, 1);
        auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (b == nullptr) return nullptr;
        b->prev = &heap.live;
        b->next = heap.live.next;
        heap.live.next->prev = b;
        heap.live.next = b;
        // Gumbo gets the address just past the header, and release steps back by one Block to find
        // the header again.
        return b + 1;
    }
    // Unlinking needs only the block's own neighbours, so the userdata argument goes unused. A
    // block freed here is gone from the list, and the destructor will not free it twice.
    static void release(void*, void* p) {
        if (p == nullptr) return;
        Block* b = static_cast<Block*>(p) - 1;
        b->prev->next = b->next;
        b->next->prev = b->prev;
        std::free(b);
    }
};

// A parse's output, and the heap that holds it when it has one of its own.
struct GumboOutputDeleter {
    // Null for a parse made with gumbo's default allocator, whose output must go back through
    // gumbo_destroy_output. When set, the blocks are freed as this deleter is destroyed or
    // assigned over, after the call operator has run.
    std::unique_ptr<ParseHeap> heap;
    void operator()(GumboOutput* out) const {
        if (!heap) gumbo_destroy_output(&kGumboDefaultOptions, out);
        // else the heap's end frees every block
    }
};

// Storage::allocate gives a text its own block once it does not fit the current one and is over a
// quarter of this size. So fewer than 16 384 bytes are left unused when a block is given up.
constexpr std::size_t kBlockSize = 64 * 1024;

// Gumbo turns C0 and C1 controls and noncharacters of the input into U+FFFD, where browsers keep
// them as they are. The parser gets a private-use stand-in for each instead (it handles both
// alike: no white space, no markup), and the tree gets the character back.
constexpr char32_t kFirstStandIn = 0x10F000;
// The sum of the groups in stand_in_number: 8 + 1 + 18 + 33 + 32 + 34, the last being two
// noncharacters in each of 17 planes. A new group changes this count, stand_in_number and
// stood_for together.
constexpr int kStandIns = 126;

// The stand-in's number of a character gumbo replaces, or -1.
int stand_in_number(char32_t c) {
    // The groups are numbered end to end, each offset being the total size of the groups before
    // it: 0, 8, 9, 27, 60, 92. Tab, line feed, form feed, carriage return and NUL belong to none
    // and give -1.
    if (c >= 0x01 && c <= 0x08) return static_cast<int>(c - 0x01);
    if (c == 0x0B) return 8;
    if (c >= 0x0E && c <= 0x1F) return static_cast<int>(9 + c - 0x0E);
    if (c >= 0x7F && c <= 0x9F) return static_cast<int>(27 + c - 0x7F);
    if (c >= 0xFDD0 && c <= 0xFDEF) return static_cast<int>(60 + c - 0xFDD0);
    // The last two code points of each plane: U+1FFFE gives 92 + 2 + 0 = 94, and U+10FFFF gives 92
    // + 32 + 1 = 125, the highest number.
    if ((c & 0xFFFE) == 0xFFFE && c <= 0x10FFFF) return static_cast<int>(92 + 2 * (c >> 16) + (c & 1));
    return -1;
}

// The inverse of stand_in_number, for numbers 0 to 125; the range is not checked here, and
// without_stand_ins asks is_stand_in first. Number 94 gives k = 2, hence plane 1 and an even end:
// U+1FFFE.
char32_t stood_for(int number) {
    if (number < 8) return static_cast<char32_t>(0x01 + number);
    if (number == 8) return 0x0B;
    if (number < 27) return static_cast<char32_t>(0x0E + number - 9);
    if (number < 60) return static_cast<char32_t>(0x7F + number - 27);
    if (number < 92) return static_cast<char32_t>(0xFDD0 + number - 60);
    const int k = number - 92;
    return (static_cast<char32_t>(k / 2) << 16) | 0xFFFE | static_cast<char32_t>(k % 2);
}

// The code point of a well-formed UTF-8 sequence at s[i] and its length; length 0 for a
// byte that starts none.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
    // Reads without a bounds check, so i must lie inside s. The later bytes are read only after
    // the test below has shown that the whole sequence fits.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) return {c, 1};
    std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0, 0};
    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // The same refusal of overlong forms, surrogates and values past U+10FFFF as in
    // append_sanitized_lower.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return {0, 0};
    return {cp, len};
}

bool is_stand_in(char32_t c) { return c >= kFirstStandIn && c < kFirstStandIn + kStandIns; }

// Does a numeric character reference in html name a stand-in? Such a text keeps gumbo's way.
bool refers_to_a_stand_in(std::string_view html) {
    for (std::size_t at = html.find("&#"); at != std::string_view::npos; at = html.find("&#", at + 2)) {
        std::size_t i = at + 2;
        const bool hex = i < html.size() && (html[i] == 'x' || html[i] == 'X');
        if (hex) ++i;
        std::uint64_t value = 0;
        for (; i < html.size(); ++i) {
            const char c = html[i];
            int digit = c >= '0' && c <= '9' ? c - '0' : -1;
            // Setting bit 0x20 lowers the letter, so F and f both give 15.
            if (hex && digit < 0 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) digit = (c | 0x20) - 'a' + 10;
            if (digit < 0) break;
            value = std::min<std::uint64_t>(value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit), 0x110000);
        }
        if (is_stand_in(static_cast<char32_t>(value))) return true;
    }
    return false;
}

// html with stand-ins for the characters gumbo would replace; none when there are no such
// characters, or when the text holds a stand-in of its own (written or by reference).
std::optional<std::string> with_stand_ins(std::string_view html) {
    // The first pass only looks, so a text without such characters costs no copy. A value of
    // html.size() means that none has been found yet.
    std::size_t first = html.size();
    for (std::size_t i = 0; i < html.size(); ++i) {
        const auto c = static_cast<unsigned char>(html[i]);
        // only these bytes begin a character gumbo replaces, or a stand-in
        if (!(c < 0x20 || c == 0x7F || c == 0xC2 || c == 0xEF || c >= 0xF0)) continue;
        const auto [cp, len] = decode_utf8(html, i);
        if (len == 0) continue;
        if (is_stand_in(cp)) return std::nullopt;
        if (first == html.size() && stand_in_number(cp) >= 0) first = i;
        // Moves to the sequence's last byte; the loop's own step does the rest.
        i += len - 1;
    }
    if (first == html.size() || refers_to_a_stand_in(html)) return std::nullopt;
    std::string out(html.substr(0, first));
    out.reserve(html.size() + 64);
    for (std::size_t i = first; i < html.size();) {
        const auto [cp, len] = decode_utf8(html, i);
        const int number = len == 0 ? -1 : stand_in_number(cp);
        if (number >= 0) text::append_utf8(out, kFirstStandIn + static_cast<char32_t>(number));
        else out.append(html.substr(i, std::max<std::size_t>(len, 1)));
        // A byte that starts no sequence was copied as it is, and the scan moves on by that one
        // byte.
        i += std::max<std::size_t>(len, 1);
    }
    return out;
}

// text with each stand-in turned back into its character; none when it holds no stand-in.
std::optional<std::string> without_stand_ins(std::string_view text) {
    // a stand-in's UTF-8 form is F4 8F 80-81 xx
    std::size_t at = text.find('\xF4');
    // The search for the lead byte settles most texts with no decoding and no allocation.
    if (at == std::string_view::npos) return std::nullopt;
    std::string out;
    std::size_t from = 0;
    for (; at != std::string_view::npos; at = text.find('\xF4', at + 1)) {
        const auto [cp, len] = decode_utf8(text, at);
        // Other characters can begin with the same byte, so the decoded code point decides.
        if (len != 4 || !is_stand_in(cp)) continue;
        out.append(text.substr(from, at - from));
        text::append_utf8(out, stood_for(static_cast<int>(cp - kFirstStandIn)));
        from = at + 4;
        // With the loop's own + 1, the next search begins right after the four bytes just
        // replaced.
        at += 3;
    }
    if (from == 0) return std::nullopt;
    out.append(text.substr(from));
    return out;
}

}  // namespace

// The tree's texts: bump-allocated blocks that never move, and the attributes of all elements.
struct Tree::Storage {
    // The vector may move its pointers as it grows, but the characters stay put, so the views held
    // by nodes, attributes and index keys remain valid.
    std::vector<std::unique_ptr<char[]>> blocks;
    char* cur = nullptr;
    std::size_t left = 0;
    // The nodes' attribute spans point into this vector, so it must not grow once
    // TreeBuilder::build has made them.
    std::vector<Attribute> attributes;

    using Index = std::unordered_map<std::string_view, std::vector<NodeId>>;
    // The indexes are filled from const methods, and call_once makes concurrent first callers wait
    // for a single build. The atomic flags beside them let has_index look without starting one.
    std::once_flag names_once, ids_once, classes_once;
    std::atomic<bool> names_built{false}, ids_built{false}, classes_built{false};
    Index names, ids, classes;
    std::once_flag positions_once;
    // Indexed by node id, with an entry for each slot of the node array, elements or not.
    std::vector<SiblingPosition> positions;

    // Returns n bytes with no alignment beyond that of char, so it serves texts only. With 10 000
    // bytes left, a text of 12 000 starts a new shared block and the rest of the old one is given
    // up; a text of 20 000 gets its own block and the 10 000 stay usable.
    char* allocate(std::size_t n) {
        if (n > left) {
            if (n > kBlockSize / 4) {
                // a large text gets a block of its own; the current block stays in use
                blocks.push_back(std::make_unique_for_overwrite<char[]>(n));
                return blocks.back().get();
            }
            blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
            cur = blocks.back().get();
            left = kBlockSize;
        }
        char* p = cur;
        cur += n;
        left -= n;
        return p;
    }
    // Set while the tree is built from a text with stand-ins (with_stand_ins): each copy puts
    // the characters back.
    bool stand_ins = false;

    // A NUL-terminated copy.
    std::string_view copy(std::string_view text) {
        if (stand_ins) {
            if (auto back = without_stand_ins(text)) return copy_exact(*back);
        }
        return copy_exact(text);
    }
    std::string_view concat(std::string_view a, std::string_view b) {
        // Only b is turned back. The first part is a fixed prefix or a text the tree already
        // holds, which went through this when it was copied.
        if (stand_ins) {
            if (auto back = without_stand_ins(b)) return concat_exact(a, *back);
        }
        return concat_exact(a, b);
    }
    std::string_view copy_exact(std::string_view text) {
        // An empty text points at a literal: it takes no room, and its data is still non-null and
        // NUL-terminated.
        if (text.empty()) return std::string_view("");
        char* p = allocate(text.size() + 1);
        std::memcpy(p, text.data(), text.size());
        p[text.size()] = '\0';
        return {p, text.size()};
    }
    std::string_view concat_exact(std::string_view a, std::string_view b) {
        char* p = allocate(a.size() + b.size() + 1);
        std::memcpy(p, a.data(), a.size());
        std::memcpy(p + a.size(), b.data(), b.size());
        p[a.size() + b.size()] = '\0';
        return {p, a.size() + b.size()};
    }
};

namespace {

// The view points into gumbo's own memory, which ends with the parse output. Whatever the tree
// keeps from it goes through Storage first.
std::string_view c_text(const char* s) { return s ? std::string_view(s) : std::string_view(""); }

// Gumbo's names of known tags and SVG names are static; others are copied.
std::string_view element_name(const GumboElement& e, Tree::Storage& storage) {
    std::string_view name;
    std::string buffer;
    if (e.tag != GUMBO_TAG_UNKNOWN) {
        name = gumbo_normalized_tagname(e.tag);
    } else {
        GumboStringPiece piece = e.original_tag;
        if (piece.data != nullptr && piece.length > 0) {
            // Narrows the raw slice of the start tag to the name alone, dropping the brackets and
            // attributes.
            gumbo_tag_from_original_text(&piece);
            append_sanitized_lower(buffer, piece.data, piece.length);
        }
        name = buffer;
    }
    // SVG has names in mixed case, such as linearGradient, while the tokenizer lower-cases them.
    // The lookup gives the proper spelling from gumbo's static table, so that one is not copied.
    if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
        GumboStringPiece piece{name.data(), name.size()};
        if (const char* fixed = gumbo_normalize_svg_tagname(&piece)) return fixed;
    }
    // The buffer dies with this call, so a name held in it has to be copied. A known tag's name
    // comes from gumbo's static table and is returned as it is.
    return buffer.empty() ? name : storage.copy(buffer);
}

std::string_view attribute_name(const GumboAttribute& a, Tree::Storage& storage) {
    std::string_view name = c_text(a.name);
    switch (a.attr_namespace) {
        // Gumbo splits the prefix off a foreign attribute's name; it is joined on again, so that
        // href in the XLink namespace is found and written as xlink:href.
        case GUMBO_ATTR_NAMESPACE_XLINK: return storage.concat("xlink:", name);
        case GUMBO_ATTR_NAMESPACE_XML: return storage.concat("xml:", name);
        // The bare xmlns attribute is in this namespace too and must not become xmlns:xmlns.
        case GUMBO_ATTR_NAMESPACE_XMLNS: return name == "xmlns" ? storage.copy(name) : storage.concat("xmlns:", name);
        default: return storage.copy(name);
    }
}

bool is_void_element(const Node& n) {
    // A foreign element may share one of these names and still have children and an end tag. The
    // node's kind is not tested here, so callers make sure that it is an element.
    if (n.ns != Namespace::html) return false;
    static constexpr std::string_view names[] = {"area",  "base",   "br",       "col",     "embed",  "hr",
                                                 "img",   "input",  "link",     "meta",    "source", "track",
                                                 "wbr",   "basefont", "bgsound", "frame",  "keygen", "param"};
    for (auto v : names)
        if (n.name == v) return true;
    return false;
}

bool is_raw_text_parent(const Node& n) {
    // The parser decodes no references inside these elements, so their text is written back
    // unescaped: an ampersand escaped in a script would come back as five characters of code.
    // noscript is not in the list, and its text is escaped.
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
                // Only an attribute value is written between double quotes, so only there would a
                // bare one end the value early.
                if (attribute_mode) out += "&quot;";
                else out += c;
                break;
            case '\xC2':
                // C2 A0 is the UTF-8 form of the no-break space. Other characters share the lead
                // byte: for C2 A9 the first byte is written here and the second by the default
                // case.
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

// Copies one gumbo output into the tree. It holds references to the tree and its storage, so it
// must not be used after the tree has been replaced. Entries in parsed_apart have to be there
// before build runs.
struct TreeBuilder {
    Tree& tree;
    Tree::Storage& storage;
    // Each element's attributes as a range of storage.attributes, made into spans at the end
    // (the vector still grows while building).
    std::vector<std::pair<NodeId, std::uint32_t>> attribute_starts;
    // Elements whose attributes were parsed apart (long tags), with those attributes.
    std::unordered_map<const GumboElement*, std::vector<Attribute>> parsed_apart{};

    NodeId append(NodeId parent, const Node& node) {
        // The id is the node's index, so the order of the append calls is the order of ids. The
        // parent must have been appended before its children.
        auto id = static_cast<NodeId>(tree.nodes_.size());
        Node& n = tree.nodes_.emplace_back(node);
        n.parent = parent;
        if (parent != no_node) {
            Node& p = tree.nodes_[parent];
            // The parent's last child is read here as the previous sibling, before the new node
            // takes that place below.
            n.previous_sibling = p.last_child;
            if (p.last_child != no_node) tree.nodes_[p.last_child].next_sibling = id;
            else p.first_child = id;
            p.last_child = id;
        }
        return id;
    }

    // How many of the document's leading comments come before the doctype: gumbo keeps
    // the doctype's fields only, not its place among them.
    static std::size_t comments_before_doctype(const GumboDocument& doc, std::string_view source) {
        // Looks without regard to case in one gap between comments, so the word inside a comment
        // is not taken for the doctype.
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
            // The doctype lies in the gap before this comment. With an 8-byte comment, a 15-byte
            // doctype and another comment, the first gap is empty and counts one; the gap from 8
            // to 23 holds the doctype, so the answer is 1.
            if (doctype_in(pos, std::min(offset, source.size()))) break;
            pos = offset + text.length;
            ++count;
        }
        return count;
    }

    static char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

    // Walks with a stack of its own, since recursion would go as deep as the markup nests. A node
    // is appended when popped and its children are pushed last to first, which makes the ids run
    // in pre-order. The source must be the very text gumbo parsed, because the doctype's place is
    // found by pointers into it.
    void build(const GumboOutput& out, std::string_view source) {
        tree.nodes_.clear();
        // about one node per 24 bytes of typical markup
        tree.nodes_.reserve(source.size() / 24 + 8);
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
        // Without a doctype this is one more than the highest index the loop below reaches, so no
        // doctype is pushed.
        std::size_t doctype_at = doc.has_doctype ? comments_before_doctype(doc, source) : doc.children.length + 1;
        // Starts one past the last child, so that a doctype after nothing but comments gets its
        // turn. At one index the doctype is pushed after the child and so popped before it: a
        // comment, then html, with the doctype at 1 come off as comment, doctype, html.
        for (std::size_t i = doc.children.length + 1; i-- > 0;) {
            if (i < doc.children.length) stack.push_back({static_cast<const GumboNode*>(doc.children.data[i]), 1, false});
            if (i == doctype_at) stack.push_back({nullptr, 1, false});
        }
        std::size_t visited = 0;
        while (!stack.empty()) {
            if (++visited % 4096 == 0 && runtime::check_interrupt()) {
                // The tree is left half built and its attribute spans unset; parse_tree drops it
                // for an empty one that carries the mark.
                tree.interrupted_ = true;
                return;
            }
            Item item = stack.back();
            stack.pop_back();
            const GumboNode* g = item.node;
            if (g == nullptr) {
                Node d;
                d.kind = NodeKind::doctype;
                d.name = storage.copy(c_text(doc.name));
                d.data = std::string_view("");
                // The identifiers are kept on the tree, not on the doctype's node, which holds the
                // name alone.
                tree.public_id_ = storage.copy(c_text(doc.public_identifier));
                tree.system_id_ = storage.copy(c_text(doc.system_identifier));
                append(1, d);
                continue;
            }
            switch (g->type) {
                case GUMBO_NODE_TEXT:
                case GUMBO_NODE_WHITESPACE:
                case GUMBO_NODE_CDATA: {
                    std::string_view text = c_text(g->v.text.text);
                    if (text.empty()) break;
                    // Foster parenting can leave adjacent text nodes; browsers hold one.
                    NodeId last = tree.nodes_[item.parent].last_child;
                    if (last != no_node && tree.nodes_[last].kind == NodeKind::text) {
                        // The joined text takes fresh room, and the old copy stays in its block
                        // until the storage ends.
                        tree.nodes_[last].data = storage.concat(tree.nodes_[last].data, text);
                        break;
                    }
                    Node n;
                    n.kind = NodeKind::text;
                    // A text node takes its parent's namespace; a comment keeps the default.
                    n.ns = tree.nodes_[item.parent].ns;
                    n.in_template_content = item.in_template;
                    n.name = std::string_view("");
                    n.data = storage.copy(text);
                    append(item.parent, n);
                    break;
                }
                case GUMBO_NODE_COMMENT: {
                    Node n;
                    n.kind = NodeKind::comment;
                    n.in_template_content = item.in_template;
                    n.name = std::string_view("");
                    n.data = storage.copy(c_text(g->v.text.text));
                    append(item.parent, n);
                    break;
                }
                case GUMBO_NODE_ELEMENT:
                case GUMBO_NODE_TEMPLATE: {
                    // A template is read through the same member as an element, its contents being
                    // ordinary children.
                    const GumboElement& e = g->v.element;
                    Node n;
                    n.kind = NodeKind::element;
                    n.ns = e.tag_namespace == GUMBO_NAMESPACE_SVG      ? Namespace::svg
                           : e.tag_namespace == GUMBO_NAMESPACE_MATHML ? Namespace::mathml
                                                                       : Namespace::html;
                    n.in_template_content = item.in_template;
                    n.name = element_name(e, storage);
                    n.data = std::string_view("");
                    // The mark starts below the template: the element itself keeps what it
                    // inherited, and its descendants are set.
                    bool child_in_template = item.in_template || is_template(n);
                    NodeId id = append(item.parent, n);
                    // These attributes already include what gumbo still held for the element, so
                    // its own list is not read again. Their texts are in this tree's storage, and
                    // only the views are copied.
                    if (auto apart = parsed_apart.find(&e); apart != parsed_apart.end()) {
                        attribute_starts.emplace_back(id, static_cast<std::uint32_t>(storage.attributes.size()));
                        storage.attributes.insert(storage.attributes.end(), apart->second.begin(), apart->second.end());
                    } else if (e.attributes.length != 0) {
                        // The start is noted before the attributes are added. An element without
                        // attributes gets no entry and keeps its empty span.
                        attribute_starts.emplace_back(id, static_cast<std::uint32_t>(storage.attributes.size()));
                        for (std::size_t i = 0; i < e.attributes.length; ++i) {
                            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
                            storage.attributes.push_back({attribute_name(*a, storage), storage.copy(c_text(a->value))});
                        }
                    }
                    for (std::size_t i = e.children.length; i-- > 0;)
                        stack.push_back({static_cast<const GumboNode*>(e.children.data[i]), id, child_in_template});
                    break;
                }
                case GUMBO_NODE_DOCUMENT: break;
            }
        }
        const Attribute* base = storage.attributes.data();
        for (std::size_t i = 0; i < attribute_starts.size(); ++i) {
            auto [id, start] = attribute_starts[i];
            // A range ends where the next one starts, because attributes are added element by
            // element in the order of the entries. Starts 0 and 3 with five attributes give 0 to 3
            // and 3 to 5.
            std::size_t end = i + 1 < attribute_starts.size() ? attribute_starts[i + 1].second : storage.attributes.size();
            tree.nodes_[id].attributes = std::span<const Attribute>(base + start, end - start);
        }
    }
};

namespace {

using GumboParse = std::unique_ptr<GumboOutput, GumboOutputDeleter>;

// gumbo_parse_with_options, or nullptr when the thread was interrupted on the way. No object
// with a destructor lives between the setjmp and the parser's frames.
GumboOutput* parse_unless_interrupted(const GumboOptions& options, std::string_view html, ParseHeap& heap) {
    // The jump target is valid only while this function's frame is. heap.leave is therefore
    // cleared on both ways out, or a later allocation could jump into a frame that is gone.
    std::jmp_buf leave;
    heap.leave = &leave;
    // setjmp answers 0 when first called and 1 when ParseHeap::allocate jumps back. What gumbo had
    // allocated by then stays linked in the heap and is freed with it.
    if (setjmp(leave) != 0) {
        heap.leave = nullptr;
        return nullptr;
    }
    GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    heap.leave = nullptr;
    return out;
}

// Empty when the thread was interrupted: a long text on an interruptible thread (Ctrl-C in
// Python) is parsed on a heap of its own, which lets the parse be left between two blocks.
GumboParse gumbo_parse_text(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    // The default records a copy of the open-element stack per parse error, which grows
    // with the square of the nesting depth.
    options.max_errors = 0;
    // These parses use gumbo's default allocator, run to their end and carry no heap in the
    // deleter.
    if (html.size() < kInterruptibleParseFrom || !runtime::interruptible())
        return GumboParse(gumbo_parse_with_options(&options, html.data(), html.size()));
    if (runtime::interrupted()) return GumboParse();
    // Made on the free store because its address must not change: the options and the block list
    // point to it while its ownership passes to the deleter.
    auto heap = std::make_unique<ParseHeap>();
    options.allocator = &ParseHeap::allocate;
    options.deallocator = &ParseHeap::release;
    options.userdata = heap.get();
    GumboOutput* out = parse_unless_interrupted(options, html, *heap);
    // Returning destroys the heap, and with it the blocks of the abandoned parse.
    if (out == nullptr) return GumboParse();
    return GumboParse(out, GumboOutputDeleter{std::move(heap)});
}

// What the tree builder reads of a start tag's attributes (a hidden input in a table, an
// HTML integration point, a font that leaves foreign content): these stay in the document.
const std::vector<std::string_view> kTreeBuilderAttributes{"type", "encoding", "color", "face", "size"};

// Gives a parent before its descendants, but later siblings before earlier ones. Callers that need
// text order have to sort.
void collect_elements(const GumboNode* node, std::vector<const GumboElement*>& out) {
    std::vector<const GumboNode*> stack{node};
    while (!stack.empty()) {
        const GumboNode* g = stack.back();
        stack.pop_back();
        const GumboVector* children = nullptr;
        if (g->type == GUMBO_NODE_ELEMENT || g->type == GUMBO_NODE_TEMPLATE) {
            out.push_back(&g->v.element);
            children = &g->v.element.children;
        } else if (g->type == GUMBO_NODE_DOCUMENT) {
            children = &g->v.document.children;
        }
        if (children)
            for (std::size_t i = 0; i < children->length; ++i) stack.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
}

// The attributes of one long tag, read a group at a time on an element of its namespace, so
// that the parser decodes and adjusts them as it would have; the first of a name wins. Then
// those the document's later tags added to the element (a second <body>).
std::vector<Attribute> attributes_apart(std::string_view html, const LongTag& tag, const GumboElement& element,
                                        std::size_t group_size, Tree::Storage& storage) {
    // The wrapper shares the element's namespace because the parser adjusts names by it: viewbox
    // becomes viewBox on an svg element and stays as it is on a p.
    const char* wrapper = element.tag_namespace == GUMBO_NAMESPACE_SVG      ? "svg"
                          : element.tag_namespace == GUMBO_NAMESPACE_MATHML ? "math"
                                                                            : "p";
    const GumboTag wrapper_tag = element.tag_namespace == GUMBO_NAMESPACE_SVG      ? GUMBO_TAG_SVG
                                 : element.tag_namespace == GUMBO_NAMESPACE_MATHML ? GUMBO_TAG_MATH
                                                                                   : GUMBO_TAG_P;
    std::vector<Attribute> out;
    // Holds the names across groups, since each group is a parse of its own and gumbo drops
    // duplicates only within one tag. The views point into the storage and outlive this function.
    std::unordered_set<std::string_view> seen;
    auto take = [&](const GumboVector& attributes) {
        for (std::size_t i = 0; i < attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(attributes.data[i]);
            const auto name = attribute_name(*a, storage);
            if (seen.insert(name).second) out.push_back({name, storage.copy(c_text(a->value))});
        }
    };
    // A group size of 0 would never advance, so the caller passes at least 1. With 2500 attributes
    // and groups of 1000, the parses cover 0 to 999, 1000 to 1999 and 2000 to 2499.
    for (std::size_t first = 0; first < tag.attributes.size(); first += group_size) {
        const std::size_t last = std::min(first + group_size, tag.attributes.size()) - 1;
        // One slice from the first attribute's begin to the last one's end, with whatever stands
        // between them. It is cut from the text before blanking, which still has the attributes.
        const auto begin = tag.attributes[first].begin, end = tag.attributes[last].end;
        std::string text = std::string("<") + wrapper + " ";
        text.append(html.substr(begin, end - begin));
        text += ">";
        auto group = gumbo_parse_text(text);
        if (!group) return out;  // interrupted: the tree is dropped
        std::vector<const GumboElement*> elements;
        collect_elements(group->document, elements);
        for (const auto* e : elements)
            if (e->tag == wrapper_tag) {
                take(e->attributes);
                break;
            }
    }
    // Comes last so that the long tag's own values win; a name already seen is passed over.
    take(element.attributes);
    return out;
}

}  // namespace

namespace {

// Lowers both sides, so the tables may keep their identifiers in any case.
bool ascii_istarts(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (TreeBuilder::lower_ascii(s[i]) != TreeBuilder::lower_ascii(prefix[i])) return false;
    return true;
}
bool ascii_iequal(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_istarts(a, b); }

// The public identifiers whose prefix puts a document in quirks mode (the HTML standard's list).
constexpr std::string_view kQuirksPublicPrefixes[] = {
    "+//Silmaril//dtd html Pro v0r11 19970101//", "-//AS//DTD HTML 3.0 asWedit + extensions//",
    "-//AdvaSoft Ltd//DTD HTML 3.0 asWedit + extensions//", "-//IETF//DTD HTML 2.0 Level 1//",
    "-//IETF//DTD HTML 2.0 Level 2//", "-//IETF//DTD HTML 2.0 Strict Level 1//", "-//IETF//DTD HTML 2.0 Strict Level 2//",
    "-//IETF//DTD HTML 2.0 Strict//", "-//IETF//DTD HTML 2.0//", "-//IETF//DTD HTML 2.1E//", "-//IETF//DTD HTML 3.0//",
    "-//IETF//DTD HTML 3.2 Final//", "-//IETF//DTD HTML 3.2//", "-//IETF//DTD HTML 3//", "-//IETF//DTD HTML Level 0//",
    "-//IETF//DTD HTML Level 1//", "-//IETF//DTD HTML Level 2//", "-//IETF//DTD HTML Level 3//",
    "-//IETF//DTD HTML Strict Level 0//", "-//IETF//DTD HTML Strict Level 1//", "-//IETF//DTD HTML Strict Level 2//",
    "-//IETF//DTD HTML Strict Level 3//", "-//IETF//DTD HTML Strict//", "-//IETF//DTD HTML//",
    "-//Metrius//DTD Metrius Presentational//", "-//Microsoft//DTD Internet Explorer 2.0 HTML Strict//",
    "-//Microsoft//DTD Internet Explorer 2.0 HTML//", "-//Microsoft//DTD Internet Explorer 2.0 Tables//",
    "-//Microsoft//DTD Internet Explorer 3.0 HTML Strict//", "-//Microsoft//DTD Internet Explorer 3.0 HTML//",
    "-//Microsoft//DTD Internet Explorer 3.0 Tables//", "-//Netscape Comm. Corp.//DTD HTML//",
    "-//Netscape Comm. Corp.//DTD Strict HTML//", "-//O'Reilly and Associates//DTD HTML 2.0//",
    "-//O'Reilly and Associates//DTD HTML Extended 1.0//", "-//O'Reilly and Associates//DTD HTML Extended Relaxed 1.0//",
    "-//SQ//DTD HTML 2.0 HoTMetaL + extensions//",
    "-//SoftQuad Software//DTD HoTMetaL PRO 6.0::19990601::extensions to HTML 4.0//",
    "-//SoftQuad//DTD HoTMetaL PRO 4.0::19971010::extensions to HTML 4.0//", "-//Spyglass//DTD HTML 2.0 Extended//",
    "-//Sun Microsystems Corp.//DTD HotJava HTML//", "-//Sun Microsystems Corp.//DTD HotJava Strict HTML//",
    "-//W3C//DTD HTML 3 1995-03-24//", "-//W3C//DTD HTML 3.2 Draft//", "-//W3C//DTD HTML 3.2 Final//",
    "-//W3C//DTD HTML 3.2//", "-//W3C//DTD HTML 3.2S Draft//", "-//W3C//DTD HTML 4.0 Frameset//",
    "-//W3C//DTD HTML 4.0 Transitional//", "-//W3C//DTD HTML Experimental 19960712//",
    "-//W3C//DTD HTML Experimental 970421//", "-//W3C//DTD W3 HTML//", "-//W3O//DTD W3 HTML 3.0//",
    "-//WebTechs//DTD Mozilla HTML 2.0//", "-//WebTechs//DTD Mozilla HTML//"};

// Where the document's doctype token starts in source (past its leading comments), or npos.
std::size_t doctype_offset(const GumboDocument& doc, std::string_view source) {
    // Tests each position in turn and may find the word inside a comment; the loop below tells the
    // two apart by offset.
    auto find_from = [&](std::size_t from) {
        for (std::size_t i = from; i + 9 <= source.size(); ++i)
            if (ascii_istarts(source.substr(i), "<!doctype")) return i;
        return std::string_view::npos;
    };
    std::size_t pos = 0;
    for (std::size_t i = 0; i < doc.children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(doc.children.data[i]);
        if (child->type != GUMBO_NODE_COMMENT) break;
        const GumboStringPiece& text = child->v.text.original_text;
        if (text.data == nullptr || text.data < source.data() || text.data > source.data() + source.size()) break;
        const auto offset = static_cast<std::size_t>(text.data - source.data());
        const std::size_t at = find_from(pos);
        // A hit at or after the comment's start is not yet the doctype, as it may lie inside the
        // comment, so the search resumes behind that comment. If a 16-byte comment holds the word
        // at 4, the hit is not below 0, and the next search starts at 16.
        if (at != std::string_view::npos && at < offset) return at;
        pos = offset + text.length;
    }
    return find_from(pos);
}

// Gumbo 0.10 compares the public identifiers that ask for quirks mode whole, not as prefixes,
// and so misses most of them (an HTML 4.01 Transitional doctype without system identifier).
// When the doctype asks for quirks that gumbo did not see: the text to parse instead, the same
// but for the doctype's name made other than "html", which gumbo does read as quirks.
std::optional<std::string> quirks_text(const GumboOutput& out, std::string_view source) {
    const GumboDocument& doc = out.document->v.document;
    // Nothing to do without a doctype or when quirks mode is already set. The name must be html,
    // because parse_tree writes exactly that name back after the change.
    if (!doc.has_doctype || doc.doc_type_quirks_mode == GUMBO_DOCTYPE_QUIRKS || c_text(doc.name) != "html") return std::nullopt;
    const std::string_view pub = c_text(doc.public_identifier);
    const std::string_view sys = c_text(doc.system_identifier);
    const std::size_t at = doctype_offset(doc, source);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t end = std::min(source.find('>', at), source.size());
    // A system identifier is there, if empty, when a second quoted string follows the public one.
    std::size_t quotes = 0;
    for (std::size_t i = at; i < end; ++i) quotes += source[i] == '"' || source[i] == '\'';
    // A public identifier alone has two quote marks, and a second string makes four. An empty
    // system identifier reads the same as a missing one in gumbo's field, so the marks decide.
    const bool has_system = !sys.empty() || quotes >= 4 || (pub.empty() && quotes >= 2);
    // The first three identifiers and the system identifier must match whole. The two HTML 4.01
    // prefixes count only without a system identifier, while those in the table count either way.
    bool quirks = ascii_iequal(pub, "-//W3O//DTD W3 HTML Strict 3.0//EN//") ||
                  ascii_iequal(pub, "-/W3C/DTD HTML 4.0 Transitional/EN") || ascii_iequal(pub, "HTML") ||
                  ascii_iequal(sys, "http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd") ||
                  (!has_system && (ascii_istarts(pub, "-//W3C//DTD HTML 4.01 Frameset//") ||
                                   ascii_istarts(pub, "-//W3C//DTD HTML 4.01 Transitional//")));
    for (std::string_view prefix : kQuirksPublicPrefixes) quirks = quirks || ascii_istarts(pub, prefix);
    if (!quirks) return std::nullopt;
    // Nine characters are the length of the doctype's opening word; the name starts after the
    // white space that follows.
    std::size_t name = at + 9;
    while (name < end && (source[name] == ' ' || source[name] == '\t' || source[name] == '\n' || source[name] == '\r' || source[name] == '\f')) ++name;
    if (name >= end) return std::nullopt;
    std::string text(source);
    // One character is overwritten, html becoming xtml, so the length and the offsets found in the
    // source hold for the new text too.
    text[name] = 'x';
    return text;
}

// gumbo_parse_text, in the document mode the doctype asks for. `keep` holds the text parsed
// when it is not `source`; build the tree from it.
GumboParse parse_in_mode(std::string_view source, std::string& keep) {
    auto out = gumbo_parse_text(source);
    if (!out) return out;
    // Up to two parses are made, the second only when the mode was missed. keep stays empty
    // otherwise, and callers read that as no renaming. It must outlive the output, whose slices
    // point into it.
    if (auto text = quirks_text(*out, source)) {
        keep = std::move(*text);
        out = gumbo_parse_text(keep);
    }
    return out;
}

}  // namespace

// Below about a thousand attributes in a tag the parser's own duplicate check costs little.
Tree Tree::parse(std::string_view html, BudgetCheck known) { return parse_tree(html, {}, known); }

Tree parse_tree(std::string_view original, LongTagLimits limits, BudgetCheck known) {
    Tree tree;
    // Builds a fresh tree rather than returning the one at hand, which may be partly filled.
    auto interrupted = [] {
        Tree left;
        left.interrupted_ = true;
        left.nodes_.resize(2);
        return left;
    };
    if (known == BudgetCheck::over || (known == BudgetCheck::unchecked && !within_parse_budget(original))) {
        tree.refused_ = true;
        tree.nodes_.resize(2);  // slot 0 and the document
        return tree;
    }
    // Has to live to the end of the function: html may be a view of it, and gumbo's slices can
    // point into it.
    const std::optional<std::string> stood_in = with_stand_ins(original);
    const std::string_view html = stood_in ? std::string_view(*stood_in) : original;
    tree.storage_->stand_ins = stood_in.has_value();
    // After parse_in_mode changed the doctype's name, which was "html".
    auto keep_doctype_name = [](Tree& t) {
        for (NodeId c = t.nodes_[Tree::document()].first_child; c != no_node; c = t.nodes_[c].next_sibling)
            if (t.nodes_[c].kind == NodeKind::doctype) t.nodes_[c].name = "html";
    };
    auto long_tags = find_long_tags(html, limits.many);
    // isindex spreads its attributes over elements of its own making.
    std::erase_if(long_tags, [](const LongTag& t) { return t.name == "isindex"; });
    if (!long_tags.empty()) {
        const std::string blanked = blank_attributes(html, long_tags, kTreeBuilderAttributes);
        std::string in_mode;
        auto out = parse_in_mode(blanked, in_mode);
        if (!out) return interrupted();
        const bool renamed = !in_mode.empty();
        // Gumbo's slices point into whichever text was parsed last, so offsets must be measured
        // from that one. Both have the same length, and a tag's offset is the same in each.
        const std::string_view parsed = renamed ? std::string_view(in_mode) : std::string_view(blanked);
        std::vector<const GumboElement*> elements;
        collect_elements(out->document, elements);
        // Finds an element by where its start tag begins. Elements the parser supplied itself,
        // with no tag in the text, have no place in it.
        std::unordered_map<std::size_t, const GumboElement*> by_offset;
        for (const auto* e : elements)
            if (e->original_tag.data != nullptr && e->original_tag.data >= parsed.data() &&
                e->original_tag.data < parsed.data() + parsed.size())
                by_offset.emplace(static_cast<std::size_t>(e->original_tag.data - parsed.data()), e);
        TreeBuilder builder{tree, *tree.storage_, {}};
        bool all_made = true;
        for (const auto& t : long_tags) {
            auto made = by_offset.find(t.open);
            // Not an element of exactly that tag: it lay in a comment or a script.
            if (made == by_offset.end() || made->second->original_tag.length != t.length) {
                // Blanking has then altered the text of a comment or a script, so the whole
                // attempt is dropped and the unblanked text is parsed below.
                all_made = false;
                break;
            }
            builder.parsed_apart.emplace(made->second,
                                         attributes_apart(html, t, *made->second, std::max<std::size_t>(limits.group, 1), *tree.storage_));
        }
        // attributes_apart returns a short list when interrupted, and a tree built from it would
        // lack attributes without any sign of it.
        if (runtime::interrupted()) return interrupted();
        if (all_made) {
            builder.build(*out, parsed);
            if (tree.interrupted_) return interrupted();
            if (renamed) keep_doctype_name(tree);
            return tree;
        }
        // The old storage already holds attribute texts of the failed attempt. The new one starts
        // with its flag off, so the flag is set again. The builder still refers to the old storage
        // and must not be used from here on.
        tree = Tree();
        tree.storage_->stand_ins = stood_in.has_value();
    }
    std::string in_mode;
    auto out = parse_in_mode(html, in_mode);
    if (!out) return interrupted();
    TreeBuilder{tree, *tree.storage_, {}}.build(*out, in_mode.empty() ? html : std::string_view(in_mode));
    if (tree.interrupted_) return interrupted();
    if (!in_mode.empty()) keep_doctype_name(tree);
    return tree;
}

namespace {

// The characters that can end a tag name. They tell pre from a longer name such as prefix, where
// an f follows.
bool is_tag_end(char c) { return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Is there a start tag of one of those elements with a line feed after its '>'? Seen as the
// tokenizer would in running text; a hit in a comment or script is sorted out by the parse.
bool may_drop_line_feed(std::string_view html) {
    // A cheap test that spares most texts a parse. A false hit costs only time, because
    // leading_line_feeds_kept looks at real elements.
    static constexpr std::string_view names[] = {"pre", "textarea", "listing"};
    for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
        for (std::string_view name : names) {
            // There must be a character after the name for the test below to read.
            if (at + 1 + name.size() >= html.size()) continue;
            bool same = true;
            for (std::size_t k = 0; same && k < name.size(); ++k)
                same = TreeBuilder::lower_ascii(html[at + 1 + k]) == name[k];
            if (!same || !is_tag_end(html[at + 1 + name.size()])) continue;
            // the tag's '>', past quoted attribute values that may hold one
            std::size_t i = at + 1 + name.size();
            while (i < html.size() && html[i] != '>') {
                // Steps past the character in any case; only a quote after an equals sign opens a
                // value in which a closing bracket is skipped.
                if (html[i++] != '=') continue;
                while (i < html.size() && is_tag_end(html[i]) && html[i] != '>' && html[i] != '/') ++i;
                if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                    const std::size_t quote_end = html.find(html[i], i + 1);
                    if (quote_end == std::string_view::npos) return false;
                    i = quote_end + 1;
                }
            }
            if (i + 1 < html.size() && html[i + 1] == '\n') return true;
        }
    }
    return false;
}

}  // namespace

namespace {

// Both take a text within the nesting budget.
std::string leading_line_feeds_kept(std::string markup);
std::string carriage_returns_kept(std::string markup);

}  // namespace

// A text too deep to parse is refused by every later parse: these leave it as it is.
std::string keep_leading_line_feeds(std::string markup) {
    // The parser drops one line feed right after the start tag of these elements, so a second one
    // is written in. The cheap scan runs first, and the budget check only for a text that has
    // something to keep.
    if (!may_drop_line_feed(markup) || !within_parse_budget(markup)) return markup;
    return leading_line_feeds_kept(std::move(markup));
}

std::string keep_carriage_returns(std::string markup) {
    // A parse reads a carriage return as a line feed, but keeps one that is written as a character
    // reference.
    if (markup.find('\r') == std::string::npos || !within_parse_budget(markup)) return markup;
    return carriage_returns_kept(std::move(markup));
}

KeptLineBreaks keep_line_breaks(std::string markup) {
    // Both questions are asked before either rewrite, so one budget check serves the two.
    const bool feeds = may_drop_line_feed(markup), returns = markup.find('\r') != std::string::npos;
    // Nothing was measured here, so the caller learns that the budget is still open.
    if (!feeds && !returns) return {std::move(markup), BudgetCheck::unchecked};
    if (!within_parse_budget(markup)) return {std::move(markup), BudgetCheck::over};
    if (feeds) markup = leading_line_feeds_kept(std::move(markup));
    if (returns) markup = carriage_returns_kept(std::move(markup));
    // The last field tells the caller that a rewrite may have been cut short, in which case that
    // step gave its text back unchanged.
    return {std::move(markup), BudgetCheck::within, runtime::interrupted()};
}

namespace {

std::string leading_line_feeds_kept(std::string markup) {
    // The same text the tree is built from: long tags blanked, offsets unchanged.
    auto long_tags = find_long_tags(markup, LongTagLimits{}.many);
    const std::string blanked = long_tags.empty() ? std::string() : blank_attributes(markup, long_tags, kTreeBuilderAttributes);
    const std::string_view text = long_tags.empty() ? std::string_view(markup) : std::string_view(blanked);
    auto out = gumbo_parse_text(text);
    if (!out) return markup;  // interrupted
    std::vector<const GumboElement*> elements;
    collect_elements(out->document, elements);
    std::vector<std::size_t> at;
    for (const auto* e : elements) {
        // The line feed is dropped for HTML elements only; one of the same name in SVG or MathML
        // keeps its own.
        if (e->tag_namespace != GUMBO_NAMESPACE_HTML ||
            (e->tag != GUMBO_TAG_PRE && e->tag != GUMBO_TAG_TEXTAREA && e->tag != GUMBO_TAG_LISTING))
            continue;
        const GumboStringPiece& tag = e->original_tag;
        if (tag.data == nullptr || tag.data < text.data() || tag.data >= text.data() + text.size()) continue;
        // The offset just past the start tag. It is found in the blanked text and used on the
        // markup, which works because blanking moves nothing.
        const auto end = static_cast<std::size_t>(tag.data - text.data()) + tag.length;
        if (end < text.size() && text[end] == '\n') at.push_back(end);
    }
    if (at.empty()) return markup;
    // collect_elements does not follow text order, and the copying below needs rising offsets.
    std::sort(at.begin(), at.end());
    std::string kept;
    kept.reserve(markup.size() + at.size());
    std::size_t from = 0;
    for (std::size_t offset : at) {
        kept.append(markup, from, offset - from);
        kept += '\n';
        // The original line feed is not skipped, so it follows the added one: a pre tag of 5 bytes
        // with a line feed at 5 ends up with line feeds at 5 and 6.
        from = offset;
    }
    kept.append(markup, from, std::string::npos);
    return kept;
}

std::string carriage_returns_kept(std::string markup) {
    auto long_tags = find_long_tags(markup, LongTagLimits{}.many);
    const std::string blanked = long_tags.empty() ? std::string() : blank_attributes(markup, long_tags, kTreeBuilderAttributes);
    const std::string_view text = long_tags.empty() ? std::string_view(markup) : std::string_view(blanked);
    auto out = gumbo_parse_text(text);
    if (!out) return markup;  // interrupted
    std::vector<std::size_t> at;
    // Works on raw slices of the source, since in gumbo's decoded text the carriage returns are
    // already line feeds. A slice that is missing or not wholly inside the text is ignored.
    auto returns_in = [&](const GumboStringPiece& piece) {
        if (piece.data == nullptr || piece.data < text.data() || piece.data + piece.length > text.data() + text.size()) return;
        const auto begin = static_cast<std::size_t>(piece.data - text.data());
        for (std::size_t i = begin; i < begin + piece.length; ++i)
            if (text[i] == '\r') at.push_back(i);
    };
    // Raw text takes no reference: there a carriage return stays one the parse turns into a
    // line feed, as in a comment.
    auto takes_references = [](const GumboNode* parent) {
        if (parent == nullptr || parent->type != GUMBO_NODE_ELEMENT) return true;
        const GumboElement& e = parent->v.element;
        // In SVG and MathML a script or style is parsed like other text, references included.
        if (e.tag_namespace != GUMBO_NAMESPACE_HTML) return true;
        switch (e.tag) {
            case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
            case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT: return false;
            default: return true;
        }
    };
    std::unordered_set<const char*> tags;  // where the parse made elements
    std::vector<const GumboNode*> stack{out->document};
    while (!stack.empty()) {
        const GumboNode* g = stack.back();
        stack.pop_back();
        const GumboVector* children = nullptr;
        switch (g->type) {
            case GUMBO_NODE_DOCUMENT: children = &g->v.document.children; break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE:
                children = &g->v.element.children;
                // Only needed to tell real long tags from look-alikes further down, so it stays
                // empty when there are none.
                if (!long_tags.empty()) tags.insert(g->v.element.original_tag.data);
                // the text of a pre that begins with "\r\n" lost its line break to the parse,
                // and so does not show the carriage return before it
                if (g->v.element.original_tag.data != nullptr && g->v.element.tag_namespace == GUMBO_NAMESPACE_HTML &&
                    (g->v.element.tag == GUMBO_TAG_PRE || g->v.element.tag == GUMBO_TAG_TEXTAREA ||
                     g->v.element.tag == GUMBO_TAG_LISTING))
                    returns_in({g->v.element.original_tag.data + g->v.element.original_tag.length, 1});
                for (std::size_t i = 0; i < g->v.element.attributes.length; ++i)
                    returns_in(static_cast<const GumboAttribute*>(g->v.element.attributes.data[i])->original_value);
                break;
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
                if (takes_references(g->parent)) returns_in(g->v.text.original_text);
                break;
            // Comments and CDATA sections decode no references, so a reference written there would
            // show up as plain characters.
            default: break;
        }
        if (children)
            for (std::size_t i = 0; i < children->length; ++i) stack.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
    // the attributes of long tags, which the parse did not see: Chromium's markup has white
    // space between them, never in them, but for what their values hold
    for (const auto& tag : long_tags) {
        if (!tags.contains(text.data() + tag.open)) continue;  // in a comment or a script
        // Read from the markup, as the blanked text has nothing left at these places.
        for (const auto& span : tag.attributes)
            for (std::size_t i = span.begin; i < span.end; ++i)
                if (markup[i] == '\r') at.push_back(i);
    }
    if (at.empty()) return markup;
    std::sort(at.begin(), at.end());
    // One carriage return may be reported twice, by the test after a pre's start tag and by the
    // text itself. A repeated offset would make offset - from below wrap round and copy the rest
    // of the text a second time.
    at.erase(std::unique(at.begin(), at.end()), at.end());
    std::string kept;
    // The reference has five characters for the one it replaces, hence four more for each.
    kept.reserve(markup.size() + 4 * at.size());
    std::size_t from = 0;
    for (std::size_t offset : at) {
        kept.append(markup, from, offset - from);
        kept += "&#13;";
        // Steps over the carriage return, which the reference replaces; a line feed after it
        // stays.
        from = offset + 1;
    }
    kept.append(markup, from, std::string::npos);
    return kept;
}

}  // namespace

// Defined here because Storage is complete only in this file. A new tree has a storage from the
// start, so parse_tree can set its flag before anything is built. A move passes the storage on
// without moving its texts, so views into it stay valid.
Tree::Tree() : storage_(std::make_unique<Storage>()) {}
Tree::~Tree() = default;
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;

// Passes over the doctype and comments; a refused or interrupted tree has no element and gives
// no_node.
NodeId Tree::root_element() const { return first_element_child(document()); }

NodeId Tree::parent_element(NodeId id) const {
    if (!contains(id)) return no_node;
    NodeId p = nodes_[id].parent;
    // The document is a parent but no element, so the root element gets no_node.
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
    // In pre-order the last node of a subtree is reached by following last children, and a node
    // without children is its own end. If 5 has children 6 and 7, and 7 has child 8, the way is 5,
    // 7, 8, and the subtree is 5 to 8.
    return id;
}

namespace {

std::span<const NodeId> lookup(const Tree::Storage::Index& index, std::string_view key) {
    auto it = index.find(key);
    // The span points into the index's own list, which does not change after the index is built.
    // An unknown key gives an empty span.
    return it == index.end() ? std::span<const NodeId>() : std::span<const NodeId>(it->second);
}

bool is_class_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

std::span<const NodeId> Tree::elements_named(std::string_view lower_name) const {
    Storage& st = *storage_;
    std::call_once(st.names_once, [&] {
        // Starts at 2, past the empty slot and the document. Ids rise in document order, so each
        // list comes out in that order.
        for (NodeId id = 2; id < nodes_.size(); ++id) {
            const Node& n = nodes_[id];
            if (n.kind != NodeKind::element) continue;
            std::string_view key = n.name;
            // SVG names in mixed case are filed under their lower-case form, which is why the
            // argument has to be in lower case.
            if (std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
                std::string lower(key);
                for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
                // Looks first with the temporary string, so that a key is copied into the storage
                // only once per name.
                auto found = st.names.find(lower);
                if (found != st.names.end()) {
                    found->second.push_back(id);
                    continue;
                }
                // The key must outlive this loop, hence the copy. Of the lazy indexes only this
                // one takes room from the storage; another doing so under its own flag could run
                // at the same time and upset the block pointers.
                key = st.copy(lower);
            }
            st.names[key].push_back(id);
        }
        st.names_built = true;
    });
    return lookup(st.names, lower_name);
}

std::span<const NodeId> Tree::elements_with_id(std::string_view value) const {
    Storage& st = *storage_;
    std::call_once(st.ids_once, [&] {
        for (NodeId id = 2; id < nodes_.size(); ++id) {
            if (nodes_[id].kind != NodeKind::element) continue;
            // Elements sharing an id are all listed, in document order. The keys are views of the
            // attribute values.
            if (auto v = attribute(id, "id")) st.ids[*v].push_back(id);
        }
        st.ids_built = true;
    });
    return lookup(st.ids, value);
}

std::span<const NodeId> Tree::elements_with_class(std::string_view class_name) const {
    Storage& st = *storage_;
    std::call_once(st.classes_once, [&] {
        for (NodeId id = 2; id < nodes_.size(); ++id) {
            if (nodes_[id].kind != NodeKind::element) continue;
            auto v = attribute(id, "class");
            if (!v) continue;
            std::string_view rest = *v;
            while (!rest.empty()) {
                std::size_t start = 0;
                while (start < rest.size() && is_class_space(rest[start])) ++start;
                std::size_t end = start;
                while (end < rest.size() && !is_class_space(rest[end])) ++end;
                // Trailing white space leaves an empty token, which is not filed. For the value a
                // b a, the element is listed under a, then b, and the second a finds it already
                // last in its list.
                if (end > start) {
                    auto& list = st.classes[rest.substr(start, end - start)];
                    // a token repeated in one attribute lists the element once
                    if (list.empty() || list.back() != id) list.push_back(id);
                }
                rest.remove_prefix(end);
            }
        }
        st.classes_built = true;
    });
    return lookup(st.classes, class_name);
}

bool Tree::has_index(Index index) const {
    // Only reports: an index not yet built stays unbuilt. The Index in the signature is the tree's
    // enumeration, not the map type of the same name in Storage.
    const Storage& st = *storage_;
    switch (index) {
        case Index::names: return st.names_built;
        case Index::ids: return st.ids_built;
        case Index::classes: return st.classes_built;
    }
    return false;
}

const Tree::SiblingPosition& Tree::sibling_position(NodeId id) const {
    Storage& st = *storage_;
    std::call_once(st.positions_once, [&] {
        // Positions count from 1, so the default entry is what a text, a comment or the document
        // keeps. The id is not checked at the end, so it must be a valid one.
        st.positions.assign(nodes_.size(), {});
        std::vector<NodeId> children;
        for (NodeId parent = 1; parent < nodes_.size(); ++parent) {
            if (nodes_[parent].first_child == no_node) continue;
            children.clear();
            for (NodeId c = nodes_[parent].first_child; c != no_node; c = nodes_[c].next_sibling)
                if (nodes_[c].kind == NodeKind::element) children.push_back(c);
            const auto count = static_cast<std::uint32_t>(children.size());
            auto same_type = [&](NodeId a, NodeId b) { return nodes_[a].ns == nodes_[b].ns && nodes_[a].name == nodes_[b].name; };
            for (std::uint32_t i = 0; i < count; ++i) {
                SiblingPosition& pos = st.positions[children[i]];
                pos.index = i + 1;
                pos.index_from_end = count - i;
            }
            // Short lists compare each pair, at most 32 times 31 tests, and need no map. For p, b,
            // p the first p gets 1 from the start and 2 from the end, the last p 2 and 1.
            if (count <= 32) {
                for (std::uint32_t i = 0; i < count; ++i) {
                    SiblingPosition& pos = st.positions[children[i]];
                    pos.of_type = pos.of_type_from_end = 1;
                    for (std::uint32_t j = 0; j < count; ++j)
                        if (j != i && same_type(children[i], children[j])) ++(j < i ? pos.of_type : pos.of_type_from_end);
                }
                continue;
            }
            // a long list: count by name, one map per namespace
            std::unordered_map<std::string_view, std::uint32_t> seen[3];
            // The namespace's value is the index into three maps, so a fourth namespace needs a
            // larger array. After this loop the maps hold the totals.
            for (NodeId c : children) st.positions[c].of_type = ++seen[static_cast<std::size_t>(nodes_[c].ns)][nodes_[c].name];
            for (NodeId c : children) {
                SiblingPosition& pos = st.positions[c];
                // Total minus position plus one: the second of three p elements gets 3 - 2 + 1 =
                // 2.
                pos.of_type_from_end = seen[static_cast<std::size_t>(nodes_[c].ns)][nodes_[c].name] - pos.of_type + 1;
            }
        }
    });
    return st.positions[id];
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
    // A comment gives its own text when asked directly, but adds nothing to the text of an element
    // around it.
    if (root.kind == NodeKind::text || root.kind == NodeKind::comment) return std::string(root.data);
    std::string out;
    // A template's content does not count as its text, here for the node asked about and below for
    // templates inside it.
    if (is_template(root)) return out;
    // Pre-order ids: the subtree is the contiguous range (id, subtree_end(id)].
    NodeId end = subtree_end(id);
    for (NodeId n = id + 1; n <= end; ++n) {
        const Node& node = nodes_[n];
        if (node.kind == NodeKind::text) {
            out += node.data;
        } else if (is_template(node) && node.last_child != no_node) {
            // Jumps to the last node of the template, and the loop's step then goes on behind it.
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
    // The document has no markup of its own. It cannot be a child either, so inner_html calling
    // back into this method goes no deeper than one round.
    if (nodes_[id].kind == NodeKind::document) return inner_html(id);
    std::string out;
    // Follows the links instead of recursing, so deep nesting takes no call stack. An element with
    // children gets its end tag during the climb below.
    NodeId n = id;
    while (true) {
        const Node& node = nodes_[n];
        bool descend = false;
        switch (node.kind) {
            case NodeKind::element:
                open_tag(out, node);
                // Leaves descend false, so a void element gets neither content nor an end tag.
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
                // Only the name is written; the public and system identifiers are left out.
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
            // The parent was entered through its first child, so its end tag is still due. The
            // climb ends at id and closes it too: from a text in b in a, with a asked for, it
            // writes the end of b, then of a.
            n = nodes_[n].parent;
            out += "</";
            out += nodes_[n].name;
            out += '>';
        }
        // Back at the start, or never away from it: the siblings of id are not part of the answer.
        if (n == id) break;
        n = nodes_[n].next_sibling;
    }
    return out;
}

std::string Tree::inner_html(NodeId id) const {
    if (!contains(id)) return {};
    const Node& node = nodes_[id];
    // Children of a void element are not written here either, in line with outer_html.
    if (node.kind == NodeKind::element && is_void_element(node)) return {};
    std::string out;
    for (NodeId c = node.first_child; c != no_node; c = nodes_[c].next_sibling) out += outer_html(c);
    return out;
}

}  // namespace quorvale::platform::html
