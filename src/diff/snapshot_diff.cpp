/*
 * Turns two texts into line counts and a unified diff. Equal texts are answered by a count alone.
 * Otherwise split_lines cuts both, each distinct line gets a number, myers marks the deleted and
 * inserted ones, and the marks become one script of Step entries in text order, which both the
 * counts and write_unified read. The lines are views into the caller's texts, which have to stay
 * alive until the function returns.
 */
#include <string>
#include <unordered_map>

#include "diff/diff.hpp"
#include "diff/myers.hpp"

namespace quorvale::diff {
namespace {

// A line keeps its terminator: "\n", "\r\n", or a "\r" that no "\n" follows.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The "\r" of a "\r\n" pair is passed over so that the "\n" ends the line: "a\r\nb" gives
        // "a\r\n" and "b".
        if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    // A tail without a terminator is a line too; a text that ends in a terminator gets no empty
    // line after it.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Counts each "\n" and one more for a tail after the last: "a\nb" gives 2, "a\n" gives 1 and an
// empty text 0.
std::uint64_t count_identical_lines(std::string_view text) {
    std::uint64_t n = 0;
    for (char c : text) n += c == '\n';
    const auto last = text.rfind('\n');
    if (last == std::string_view::npos ? !text.empty() : last + 1 < text.size()) ++n;
    return n;
}

enum class Op : std::uint8_t { Equal, Delete, Insert };
struct Step {
    Op op;
    std::size_t line;  // index into the old text (Equal, Delete) or the new text (Insert)
};

bool has_terminator(std::string_view line) {
    return !line.empty() && (line.back() == '\n' || line.back() == '\r');
}

void write_line(std::string& out, char tag, std::string_view line) {
    out += tag;
    out += line;
    if (!has_terminator(line)) out += "\n\\ No newline at end of file\n";
}

// before is the number of lines ahead of the range. With before 4, a count of 3 gives "5,3", a
// count of 1 gives "5", and an empty range names the line ahead of it, "4,0".
void write_range(std::string& out, std::size_t before, std::size_t count) {
    if (count == 1) {
        out += std::to_string(before + 1);
    } else {
        out += std::to_string(count == 0 ? before : before + 1);
        out += ',';
        out += std::to_string(count);
    }
}

constexpr std::size_t kContext = 3;

std::string write_unified(const std::vector<Step>& script, const std::vector<std::string_view>& old_lines,
                          const std::vector<std::string_view>& new_lines) {
    std::string out;
    // Position in each text at every script index, to name hunk starts.
    std::vector<std::size_t> old_at(script.size() + 1), new_at(script.size() + 1);
    // An Equal step moves both positions, a Delete only the old one and an Insert only the new
    // one. The extra last slot lets end be script.size().
    for (std::size_t i = 0; i < script.size(); ++i) {
        old_at[i + 1] = old_at[i] + (script[i].op != Op::Insert);
        new_at[i + 1] = new_at[i] + (script[i].op != Op::Delete);
    }
    std::size_t i = 0;
    bool first = true;
    while (i < script.size()) {
        while (i < script.size() && script[i].op == Op::Equal) ++i;
        if (i == script.size()) break;
        // A hunk: from up to 3 equal lines before this change to 3 after the last change whose
        // following run of equal lines is at most 6 long.
        const std::size_t begin = i >= kContext ? i - kContext : 0;
        std::size_t last_change = i;
        std::size_t j = i;
        for (;;) {
            while (j < script.size() && script[j].op != Op::Equal) ++j;
            last_change = j;  // one past the change run
            std::size_t k = j;
            while (k < script.size() && script[k].op == Op::Equal) ++k;
            // Up to 6 equal lines between two changes are covered by 3 lines of context from each
            // side, so the hunks join; a run of 7 would leave one line uncovered, so a new hunk
            // starts.
            if (k < script.size() && k - j <= 2 * kContext) {
                j = k;
                continue;
            }
            break;
        }
        const std::size_t end = std::min(script.size(), last_change + kContext);
        if (first) {
            out += "--- before\n+++ after\n";
            first = false;
        }
        out += "@@ -";
        write_range(out, old_at[begin], old_at[end] - old_at[begin]);
        out += " +";
        write_range(out, new_at[begin], new_at[end] - new_at[begin]);
        out += " @@\n";
        for (std::size_t s = begin; s < end;) {
            if (script[s].op == Op::Equal) {
                write_line(out, ' ', old_lines[script[s].line]);
                ++s;
                continue;
            }
            std::size_t run_end = s;
            while (run_end < end && script[run_end].op != Op::Equal) ++run_end;
            for (std::size_t t = s; t < run_end; ++t)
                if (script[t].op == Op::Delete) write_line(out, '-', old_lines[script[t].line]);
            for (std::size_t t = s; t < run_end; ++t)
                if (script[t].op == Op::Insert) write_line(out, '+', new_lines[script[t].line]);
            s = run_end;
        }
        // The next change is at least 7 steps past last_change, so its leading context starts
        // beyond end and no line is printed twice.
        i = end;
    }
    return out;
}

}  // namespace

std::optional<SnapshotDiff> diff_snapshots(std::string_view before, std::string_view after) {
    SnapshotDiff result;
    if (before == after) {
        result.unchanged = count_identical_lines(before);
        return result;
    }
    const auto old_lines = split_lines(before);
    const auto new_lines = split_lines(after);

    std::unordered_map<std::string_view, std::uint32_t> ids;
    ids.reserve(old_lines.size() + new_lines.size());
    auto intern = [&](const std::vector<std::string_view>& lines) {
        std::vector<std::uint32_t> out;
        out.reserve(lines.size());
        // One map serves both texts, so a line has the same number in each, and the numbers run
        // from 0 without gaps, which keeps the tables in myers small. "x\ny\n" against "y\nz\n"
        // gives {0, 1} and {1, 2}. Terminators count: "b" and "b\n" are different lines.
        for (auto line : lines) out.push_back(ids.try_emplace(line, std::uint32_t(ids.size())).first->second);
        return out;
    };
    const auto a = intern(old_lines);
    const auto b = intern(new_lines);
    std::vector<char> deleted, inserted;
    if (!myers(a, b, deleted, inserted)) return std::nullopt;

    // Unmarked lines of both texts pair up in order; between two pairs, deletions come first.
    std::vector<Step> script;
    script.reserve(a.size() + b.size());
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        while (i < a.size() && deleted[i]) script.push_back({Op::Delete, i++});
        while (j < b.size() && inserted[j]) script.push_back({Op::Insert, j++});
        if (i < a.size() && j < b.size()) {
            // The old index is enough, as the paired lines are identical.
            script.push_back({Op::Equal, i});
            ++i;
            ++j;
        } else if (i < a.size() || j < b.size()) {
            // Only possible with inconsistent marks; treat the rest as changed.
            while (i < a.size()) script.push_back({Op::Delete, i++});
            while (j < b.size()) script.push_back({Op::Insert, j++});
        }
    }
    for (const auto& s : script) {
        if (s.op == Op::Equal) ++result.unchanged;
        else if (s.op == Op::Delete) ++result.removals;
        else ++result.additions;
    }
    result.changed = result.additions != 0 || result.removals != 0;
    if (result.changed) result.diff = write_unified(script, old_lines, new_lines);
    return result;
}

}  // namespace quorvale::diff
