#include "platform/html/parse_budget.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/runtime/interrupt.hpp"
#include "platform/text/ascii.hpp"

namespace quorvale::platform::html {

namespace {

using text::ascii_letter;
using text::ascii_lower;
using text::ascii_white_space;

enum Flag : std::uint16_t {
    special = 1,         // stops the walk of "any other end tag", and a list item's
    scope = 2,           // bounds "has an element in scope"
    formatting = 4,      // kept in the list of active formatting elements
    marker = 8,          // puts a marker on that list
    closes_p = 16,       // a start tag that closes an open <p>
    void_element = 32,   // never open
    breaks_out = 64,     // leaves SVG and MathML
    integration = 128,   // its children are HTML again
    raw_text = 256,      // its text holds no tags
    table_part = 512,    // tr, td, ...: ignored outside a table
    merged = 1024,       // html, head, body: never a second one
    heading = 2048,      // h1 to h6
    table_scope = 4096,  // bounds "has an element in table scope"
    sets_mode = 8192,    // ends the walk that picks the insertion mode anew
};

struct Known {
    const char* name;
    std::uint16_t flags;
};

constexpr std::uint16_t S = special, SC = special | scope, F = formatting, CP = special | closes_p,
                        V = special | void_element, B = breaks_out, T = table_part | sets_mode;

constexpr Known kKnown[] = {
    {"address", CP}, {"article", CP}, {"aside", CP}, {"blockquote", CP | B}, {"center", CP | B},
    {"details", CP}, {"dialog", CP}, {"dir", CP}, {"div", CP | B}, {"dl", CP | B}, {"fieldset", CP},
    {"figcaption", CP}, {"figure", CP}, {"footer", CP}, {"header", CP}, {"hgroup", CP}, {"main", CP},
    {"menu", CP | B}, {"nav", CP}, {"ol", CP | B}, {"p", CP | B}, {"search", CP}, {"section", CP},
    {"summary", CP}, {"ul", CP | B}, {"h1", CP | B | heading}, {"h2", CP | B | heading}, {"h3", CP | B | heading}, {"h4", CP | B | heading},
    {"h5", CP | B | heading}, {"h6", CP | B | heading}, {"pre", CP | B}, {"listing", CP | B}, {"form", CP}, {"hr", V | closes_p | B},
    {"li", CP | B}, {"dd", CP | B}, {"dt", CP | B}, {"plaintext", CP | raw_text}, {"xmp", CP | raw_text},
    {"table", SC | closes_p | B | table_scope | sets_mode}, {"td", SC | marker | T}, {"th", SC | marker | T},
    {"caption", SC | marker | T}, {"tr", S | T}, {"tbody", S | T},
    {"thead", S | T}, {"tfoot", S | T}, {"colgroup", S | T},
    {"col", V | table_part}, {"applet", SC | marker}, {"marquee", SC | marker}, {"object", SC | marker},
    {"template", SC | marker | table_scope | sets_mode}, {"html", SC | merged}, {"head", S | merged}, {"body", S | merged | B},
    {"frameset", S | merged}, {"button", S}, {"select", S | sets_mode}, {"iframe", S | raw_text}, {"noembed", S | raw_text},
    {"noframes", S | raw_text}, {"script", S | raw_text}, {"style", S | raw_text}, {"textarea", S | raw_text},
    {"title", S | raw_text | integration}, {"area", V}, {"base", V}, {"basefont", V}, {"bgsound", V},
    {"br", V | B}, {"embed", V | B}, {"img", V | B}, {"input", V}, {"keygen", V}, {"link", V}, {"meta", V | B},
    {"param", V}, {"source", V}, {"track", V}, {"wbr", V}, {"frame", V}, {"image", V}, {"a", F},
    {"b", F | B}, {"big", F | B}, {"code", F | B}, {"em", F | B}, {"font", F | B}, {"i", F | B},
    {"nobr", F | B}, {"s", F | B}, {"small", F | B}, {"strike", F | B}, {"strong", F | B}, {"tt", F | B},
    {"u", F | B}, {"span", B}, {"sub", B}, {"sup", B}, {"var", B}, {"ruby", B}, {"foreignobject", integration},
    {"desc", integration}, {"mi", integration}, {"mo", integration}, {"mn", integration}, {"ms", integration},
    {"mtext", integration}, {"annotation-xml", integration}, {"svg", 0}, {"math", 0}, {"option", 0},
    {"optgroup", 0}, {"isindex", V}, {"rb", 0}, {"rp", 0}, {"rt", 0}, {"rtc", 0},
};

// The number of a known name: its place in kKnown, which the model interns first.
consteval std::uint32_t K(std::string_view name) {
    for (std::uint32_t i = 0; i < std::size(kKnown); ++i)
        if (std::string_view(kKnown[i].name) == name) return i;
    throw "unknown name";
}

class Model {
public:
    Model(std::string_view html, const ParseBudget& budget) : html_(html), budget_(budget) {
        for (const Known& k : kKnown) intern(k.name, k.flags);
    }

    bool run() {
        std::size_t i = 0;
        const std::size_t n = html_.size();
        // A tag costs at most a walk of the open elements: a check every few hundred tags
        // comes within milliseconds even on a deep stack.
        const bool interruptible = n >= kInterruptibleParseFrom && runtime::interruptible();
        std::uint32_t tags = 0;
        while (i < n && !over()) {
            if (interruptible && ++tags % 256 == 0 && runtime::check_interrupt()) return true;
            const std::size_t lt = html_.find('<', i);
            const std::size_t text_end = lt == std::string_view::npos ? n : lt;
            for (std::size_t k = i; k < text_end; ++k)
                if (!ascii_white_space(html_[k])) {
                    reconstruct();
                    break;
                }
            if (lt == std::string_view::npos) break;
            i = tag(lt);
        }
        return !over();
    }

private:
    // What ends a walk down the stack: the parser's walks for an element that is not open go
    // as far as one of these.
    enum Bound : std::size_t { to_special, to_scope, to_button_scope, to_table_scope, to_mode, to_html, to_list_item, bounds };
    struct Open {
        std::uint32_t name;
        bool foreign;
        std::int64_t entry;  // its place in the formatting list, or -1
        // For each bound: 1 + the place of the nearest such element at or below this one, or 0.
        std::array<std::uint32_t, bounds> below;
        std::uint32_t same_below;  // 1 + the place of the next one of its name below, or 0
    };
    struct Entry {
        std::uint32_t name;
        std::uint64_t key;  // name and attributes as written; 0: a marker
        std::int64_t open;  // its place on the stack, or -1
    };

    bool over() const { return deep_ > budget_.deep_steps || reopened_ > budget_.reopened + 4 * start_tags_; }
    void walked(std::uint64_t steps) {
        if (steps > budget_.free_depth) deep_ += steps - budget_.free_depth;
    }
    bool has(std::uint16_t flag, std::uint32_t name) const { return (flags_[name] & flag) != 0; }

    std::uint32_t intern(std::string_view name, std::uint16_t flags = 0) {
        if (auto it = ids_.find(name); it != ids_.end()) return it->second;
        const auto id = static_cast<std::uint32_t>(flags_.size());
        ids_.emplace(std::string(name), id);
        flags_.push_back(flags);
        open_.push_back(0);
        top_.push_back(0);
        names_.emplace_back(name);
        return id;
    }

    // The steps of a walk from the top down to the nearest element of that bound, or through
    // the whole stack.
    std::uint64_t above(Bound b) const {
        if (stack_.empty()) return 0;
        const std::uint32_t at = stack_.back().below[b];
        return stack_.size() - (at == 0 ? 0 : at - 1);
    }

    void push(std::uint32_t name, std::int64_t entry = -1) {
        const bool foreign = name == K("svg") || name == K("math") ||
                             (!stack_.empty() && stack_.back().foreign && !has(integration, stack_.back().name));
        const auto here = static_cast<std::uint32_t>(stack_.size() + 1);
        Open o{name, foreign, entry, {}, top_[name]};
        top_[name] = here;
        if (!stack_.empty()) o.below = stack_.back().below;
        if (has(special, name)) o.below[to_special] = here;
        if (has(scope, name) || name == K("button")) o.below[to_button_scope] = here;
        if (has(scope, name)) o.below[to_scope] = here;
        if (has(table_scope, name)) o.below[to_table_scope] = here;
        if (has(sets_mode, name)) o.below[to_mode] = here;
        if (!foreign) o.below[to_html] = here;
        if (has(special, name) && name != K("address") && name != K("div") && name != K("p")) o.below[to_list_item] = here;
        stack_.push_back(o);
        ++open_[name];
        if (entry >= 0) list_[static_cast<std::size_t>(entry)].open = static_cast<std::int64_t>(stack_.size() - 1);
        if (has(marker, name)) list_.push_back({name, 0, -1});
    }
    void pop() {
        const Open top = stack_.back();
        stack_.pop_back();
        --open_[top.name];
        top_[top.name] = top.same_below;
        if (top.entry >= 0 && static_cast<std::size_t>(top.entry) < list_.size()) list_[static_cast<std::size_t>(top.entry)].open = -1;
        if (has(marker, top.name)) {
            while (!list_.empty()) {
                const bool was_marker = list_.back().key == 0;
                drop_last_entry();
                if (was_marker) break;
            }
        }
    }
    void drop_last_entry() {
        const Entry& e = list_.back();
        if (e.open >= 0 && static_cast<std::size_t>(e.open) < stack_.size()) stack_[static_cast<std::size_t>(e.open)].entry = -1;
        list_.pop_back();
    }
    void pop_through(std::size_t at) {
        while (stack_.size() > at) pop();
    }

    // From the top down, the first element named `name` before a special one (`stops` special)
    // or in the whole stack (`stops` 0), or npos.
    std::size_t find_open(std::uint32_t name, std::uint16_t stops) {
        if (open_[name] == 0) return std::string_view::npos;
        return walk_to(name, stops == special ? stack_.back().below[to_special] : 0);
    }
    // The walk "has an element in scope" makes whether it finds one or not.
    std::size_t in_scope(std::uint32_t name, bool button = false) {
        const Bound bound = button ? to_button_scope : to_scope;
        if (open_[name] == 0) {
            walked(above(bound));
            return std::string_view::npos;
        }
        return walk_to(name, stack_.back().below[bound]);
    }
    // The walk from the top down to the nearest open `name`, unless `stop` (1 + a place, or 0)
    // comes first: its place, or npos. Counted as walked, in one step.
    std::size_t walk_to(std::uint32_t name, std::uint32_t stop) {
        const std::uint32_t at = top_[name];
        if (at != 0 && at >= stop) {
            walked(stack_.size() - (at - 1));
            return at - 1;
        }
        walked(stack_.size() - (stop == 0 ? 0 : stop - 1));
        return std::string_view::npos;
    }

    void reconstruct() {
        if (list_.empty() || list_.back().key == 0) return;
        // the parser looks for the last entry on its stack from the bottom up; found, it is done
        if (list_.back().open >= 0) return walked(static_cast<std::uint64_t>(list_.back().open) + 1);
        walked(stack_.size());
        std::size_t k = list_.size();
        while (k > 0 && list_[k - 1].key != 0 && list_[k - 1].open < 0) --k;
        for (; k < list_.size(); ++k) {
            push(list_[k].name, static_cast<std::int64_t>(k));
            ++reopened_;
        }
    }

    // A formatting element's end tag, or a new <a> or <nobr> while one is open.
    void adoption(std::uint32_t name) {
        std::size_t k = list_.size();
        std::uint64_t steps = 0;
        while (k > 0 && list_[k - 1].key != 0 && list_[k - 1].name != name) --k, ++steps;
        walked(steps);
        if (k == 0 || list_[k - 1].key == 0) {
            // the parser drops a stray one at once
            if (open_[name] > 0) any_other_end(name);
            return;
        }
        Entry& e = list_[k - 1];
        if (e.open < 0) {
            list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(k - 1));
            renumber(k - 1);
            return;
        }
        const auto at = static_cast<std::size_t>(e.open);
        walked(stack_.size() - at);
        if (stack_.back().below[to_special] > at + 1) return;  // a furthest block: the depth stays as it is
        stack_[at].entry = -1;
        list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(k - 1));
        renumber(k - 1);
        pop_through(at);
    }
    void renumber(std::size_t from) {
        walked(list_.size() - from);
        for (std::size_t k = from; k < list_.size(); ++k)
            if (list_[k].open >= 0) stack_[static_cast<std::size_t>(list_[k].open)].entry = static_cast<std::int64_t>(k);
    }

    void any_other_end(std::uint32_t name) {
        // not open: the parser looks down to the nearest special element all the same
        if (open_[name] == 0) return walked(above(to_special));
        const std::size_t at = find_open(name, special);
        if (at != std::string_view::npos) pop_through(at);
    }

    // After a table, select or template closes, the parser picks its insertion mode anew from
    // the stack.
    void pick_mode() { walked(above(to_mode)); }

    // An end tag in foreign content other than for the current node: the parser looks for it
    // among the foreign elements on top first. Whether it closed one there.
    bool foreign_end(std::uint32_t name) {
        if (open_[name] == 0) {
            walked(above(to_html));
            return false;
        }
        // found above the nearest HTML element, or not at all
        const std::size_t at = walk_to(name, stack_.back().below[to_html] + 1);
        if (at == std::string_view::npos) return false;
        pop_through(at);
        return true;
    }

    void end_tag(std::uint32_t name) {
        if (!stack_.empty() && stack_.back().foreign && stack_.back().name != name && foreign_end(name)) return;
        if (name == K("br")) return reconstruct();  // read as <br>
        if (has(merged, name)) {
            // </body> and </html> look for a body in scope, every time: the mode they leave in
            // sends the next one back
            return walked(above(name == K("body") || name == K("html") ? to_scope : to_special));
        }
        if (has(formatting, name)) return adoption(name);
        if (!has(special, name)) return any_other_end(name);
        if (name == K("template")) {
            if (open_[name] == 0) return walked(stack_.size());  // looked for through the whole stack
            pop_through(find_open(name, 0));
            return pick_mode();
        }
        if (name == K("table") || has(table_part, name)) {
            if (open_[name] == 0) {
                // looked for all the same: in a table as far as the table, elsewhere as any other end tag
                const bool in_table = open_[K("table")] > 0 || open_[K("template")] > 0;
                return walked(above(in_table ? to_table_scope : to_special));
            }
            pop_through(find_open(name, 0));
            if (name == K("table")) pick_mode();
            return;
        }
        const std::size_t at = in_scope(name, name == K("p"));
        if (at == std::string_view::npos) return;
        pop_through(at);
        if (name == K("select")) pick_mode();
    }

    // A new list item closes an open one of those names, unless a special element other than
    // address, div or p lies between.
    void close_list_item(std::uint32_t a, std::uint32_t b) {
        if (open_[a] == 0 && open_[b] == 0) return;
        const std::uint32_t stop = stack_.back().below[to_list_item];
        const std::size_t at = walk_to(top_[a] >= top_[b] ? a : b, stop);
        if (at != std::string_view::npos) pop_through(at);
    }

    void close_p() {
        const std::size_t at = in_scope(K("p"), true);
        if (at != std::string_view::npos) pop_through(at);
    }
    // The open element among `names` nearest the top, or npos.
    std::size_t nearest(std::initializer_list<std::uint32_t> names) {
        std::size_t best = std::string_view::npos;
        for (std::uint32_t n : names) {
            const std::size_t at = find_open(n, 0);
            if (at != std::string_view::npos && (best == std::string_view::npos || at > best)) best = at;
        }
        return best;
    }

    // What "generate implied end tags" pops before a ruby part.
    bool implied_end(std::uint32_t top, std::uint32_t part) const {
        return top == K("p") || top == K("li") || top == K("dd") || top == K("dt") || top == K("option") ||
               top == K("optgroup") || top == K("rb") || top == K("rp") || top == K("rt") ||
               (top == K("rtc") && part != K("rp") && part != K("rt"));
    }

    void start_tag(std::uint32_t name, std::uint64_t key, bool self_closing) {
        ++start_tags_;
        if (has(merged, name)) {
            // <html> and <body> have the parser look for a template through the whole stack
            if (name == K("html") || name == K("body")) walked(stack_.size());
            return;
        }
        const bool foreign = !stack_.empty() && stack_.back().foreign && !has(integration, stack_.back().name);
        if (foreign && has(breaks_out, name))
            while (!stack_.empty() && stack_.back().foreign) pop();
        const bool becomes_foreign = name == K("svg") || name == K("math") ||
                                     (!stack_.empty() && stack_.back().foreign && !has(integration, stack_.back().name));
        if (becomes_foreign) {
            if (!self_closing) push(name);
            return;
        }
        if (has(table_part, name)) {
            if (open_[K("table")] == 0) return;  // ignored outside a table
            if (name == K("td") || name == K("th")) {
                const std::size_t cell = nearest({K("td"), K("th")}), row = nearest({K("tr"), K("table")});
                if (cell != std::string_view::npos && (row == std::string_view::npos || cell > row)) pop_through(cell);
            } else if (name == K("tr")) {
                const std::size_t tr = nearest({K("tr")}), table = nearest({K("table")});
                if (tr != std::string_view::npos && tr > table) pop_through(tr);
            } else if (name == K("tbody") || name == K("thead") || name == K("tfoot")) {
                const std::size_t part = nearest({K("tbody"), K("thead"), K("tfoot")}), table = nearest({K("table")});
                if (part != std::string_view::npos && part > table) pop_through(part);
            }
        } else if (name == K("table")) {
            const std::size_t table = nearest({K("table")}), cell = nearest({K("td"), K("th"), K("caption")});
            if (table != std::string_view::npos && (cell == std::string_view::npos || cell < table)) pop_through(table);
        } else if (name == K("li")) {
            close_list_item(K("li"), K("li"));
        } else if (name == K("dd") || name == K("dt")) {
            close_list_item(K("dd"), K("dt"));
        } else if (name == K("form")) {
            if (open_[K("form")] > 0 && open_[K("template")] == 0) return;  // a form in a form is dropped
        } else if (has(heading, name)) {
            if (!stack_.empty() && has(heading, stack_.back().name)) pop();  // a heading in a heading closes it
        } else if (name == K("option") || name == K("optgroup")) {
            if (!stack_.empty() && stack_.back().name == K("option")) pop();
        } else if (name == K("button")) {
            const std::size_t at = in_scope(name);
            if (at != std::string_view::npos) pop_through(at);
        } else if (name == K("nobr")) {
            in_scope(name);  // the formatting list below decides what it closes
        } else if (name == K("rb") || name == K("rp") || name == K("rt") || name == K("rtc")) {
            if (in_scope(K("ruby")) != std::string_view::npos)
                while (!stack_.empty() && implied_end(stack_.back().name, name)) pop();
        } else if (name == K("select")) {
            if (open_[name] > 0) {  // a select in a select ends it
                pop_through(find_open(name, 0));
                return pick_mode();
            }
        } else if (name == K("isindex")) {
            if (open_[K("form")] > 0 && open_[K("template")] == 0) return;
            // the parser makes of it a form and two rules, each of which closes a <p>
            close_p();
            close_p();
        }
        if (has(closes_p, name)) close_p();
        if (name == K("a") || name == K("nobr")) {
            std::uint64_t steps = 0;
            for (std::size_t k = list_.size(); k > 0 && list_[k - 1].key != 0; --k, ++steps)
                if (list_[k - 1].name == name) {
                    adoption(name);
                    break;
                }
            walked(steps);
        }
        if (!has(special, name) || has(void_element, name)) reconstruct();
        if (has(void_element, name)) return;
        if (!has(formatting, name)) return push(name);
        // Three of the same since the last marker are kept; an older one goes.
        std::size_t same = 0, oldest = list_.size();
        std::uint64_t steps = 0;
        for (std::size_t k = list_.size(); k > 0 && list_[k - 1].key != 0; --k) {
            ++steps;
            if (list_[k - 1].key == key) ++same, oldest = k - 1;
        }
        walked(steps);
        if (same >= 3) {
            if (list_[oldest].open >= 0) stack_[static_cast<std::size_t>(list_[oldest].open)].entry = -1;
            list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(oldest));
            renumber(oldest);
        }
        list_.push_back({name, key, -1});
        push(name, static_cast<std::int64_t>(list_.size() - 1));
    }

    // The tag at html_[lt] == '<'; where reading goes on.
    std::size_t tag(std::size_t lt) {
        const std::size_t n = html_.size();
        std::size_t i = lt + 1;
        if (html_.substr(i, 3) == "!--") {
            const std::size_t end = html_.find("-->", i + 3);
            return end == std::string_view::npos ? n : end + 3;
        }
        const bool closing = i < n && html_[i] == '/';
        if (closing) ++i;
        if (i >= n || !ascii_letter(html_[i])) {
            // '<' as text, or a bogus comment up to the next '>'
            if (!closing && (i >= n || (html_[i] != '!' && html_[i] != '?'))) {
                reconstruct();
                return lt + 1;
            }
            const std::size_t end = html_.find('>', i);
            return end == std::string_view::npos ? n : end + 1;
        }
        name_.clear();
        while (i < n && !ascii_white_space(html_[i]) && html_[i] != '/' && html_[i] != '>') name_ += ascii_lower(html_[i++]);
        // attributes, with quoted values that may hold '>'
        const std::size_t attributes = i;
        bool self_closing = false;
        while (i < n && html_[i] != '>') {
            const char c = html_[i++];
            self_closing = c == '/';
            if (c != '=') continue;
            while (i < n && ascii_white_space(html_[i])) ++i;
            if (i < n && (html_[i] == '"' || html_[i] == '\'')) {
                const std::size_t close = html_.find(html_[i], i + 1);
                i = close == std::string_view::npos ? n : close + 1;
            }
        }
        const std::size_t after = std::min(i + 1, n);
        const std::uint32_t id = intern(name_);
        if (closing) {
            end_tag(id);
            return after;
        }
        // only the formatting list compares attributes
        std::uint64_t key = 1469598103934665603ull ^ id;
        if (has(formatting, id))
            for (std::size_t k = attributes; k < i; ++k) key = (key ^ static_cast<unsigned char>(html_[k])) * 1099511628211ull;
        start_tag(id, key | 1, self_closing);
        const bool foreign = !stack_.empty() && stack_.back().foreign;
        if (!has(raw_text, id) || foreign) return after;
        if (id == K("plaintext")) return n;
        // up to its end tag, whatever it holds
        for (std::size_t k = html_.find("</", after); k != std::string_view::npos; k = html_.find("</", k + 2)) {
            const std::string& text = names_[id];
            std::size_t m = 0;
            while (m < text.size() && k + 2 + m < n && ascii_lower(html_[k + 2 + m]) == text[m]) ++m;
            if (m == text.size()) {
                end_tag(id);
                const std::size_t close = html_.find('>', k);
                return close == std::string_view::npos ? n : close + 1;
            }
        }
        return n;
    }

    std::string_view html_;
    const ParseBudget& budget_;
    // Tag names are short: a byte-wise hash beats the library's.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            std::size_t h = 1469598103934665603ull;
            for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
            return h;
        }
    };
    std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> ids_;
    std::string name_;  // the tag name being read, lower-cased
    std::vector<std::string> names_;
    std::vector<std::uint16_t> flags_;
    std::vector<std::uint32_t> open_;  // by name: how many are open
    std::vector<std::uint32_t> top_;   // by name: 1 + the place of the topmost open one, or 0
    std::vector<Open> stack_;
    std::vector<Entry> list_;
    std::uint64_t deep_ = 0, reopened_ = 0, start_tags_ = 0;
};

}  // namespace

bool within_parse_budget(std::string_view html, const ParseBudget& budget) { return Model(html, budget).run(); }

}  // namespace quorvale::platform::html
