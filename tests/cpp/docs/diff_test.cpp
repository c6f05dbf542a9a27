/*
 * Checks the text and screenshot comparisons and the JSON written from their results. Text diffs
 * are held against fixed outputs, against small models kept here (a table that finds the longest
 * common subsequence and a patcher that rebuilds the new text) and against the installed diff
 * program. Random inputs come from generators with fixed seeds, so a failing round comes back on
 * the next run. Screenshot cases build raw RGBA bytes, encode them as PNG and pass the encoded
 * bytes to the comparison. The interrupt cases install a check for the current thread, which holds
 * until its scope object is destroyed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "diff/diff.hpp"
#include "platform/image/image.hpp"
#include "platform/runtime/interrupt.hpp"
#include "support/temp_dir.hpp"

using quorvale::diff::diff_screenshot;
namespace img = quorvale::platform::image;
namespace runtime = quorvale::platform::runtime;

namespace {

// No interrupt check on these threads: the comparison always runs to its end.
quorvale::diff::SnapshotDiff diff_snapshots(std::string_view before, std::string_view after) {
    // The call is qualified because this helper has the same name as the library function;
    // unqualified, it would call itself without end.
    auto d = quorvale::diff::diff_snapshots(before, after);
    EXPECT_TRUE(d);
    // The expectation above records a failure but does not stop the test, so a default value is
    // returned instead of opening a failed result.
    return d ? *d : quorvale::diff::SnapshotDiff{};
}

// Splits text into lines that keep their terminators, so joining the pieces gives the text back.
// For example "a\rb\r\nc" gives "a\r", "b\r\n" and "c".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '\r' directly before '\n' does not end the line here; the '\n' in the next step does,
        // which keeps "\r\n" in one piece. A '\r' as the last character has no successor and ends
        // its line itself.
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
            out.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    // What follows the last terminator is a line of its own. "a\n" leaves nothing over and stays
    // one line, and an empty text gives no lines.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Length of the longest common subsequence by the full table: t[i][j] is the answer for the lines
// of a from i on and of b from j on. The extra row and column of zeros stand for an empty rest.
// Time and memory grow with the product of both line counts, so it suits short texts.
std::size_t lcs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    // Both indexes run downwards because a cell needs its neighbours below and to the right.
    // Testing and then decrementing lets the unsigned index stop after 0 without wrapping.
    for (std::size_t i = a.size(); i-- > 0;)
        for (std::size_t j = b.size(); j-- > 0;)
            t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    return t[0][0];
}

// Applies a unified diff to `before`; checks that context and removed lines match on the way.
std::string apply_diff(const std::string& before, const std::string& diff) {
    // The patch is read with getline, which splits at '\n' alone, so the texts passed in must not
    // use a lone "\r" as a line end.
    const auto old_lines = lines_of(before);
    std::vector<std::string> out;
    std::istringstream in(diff);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "--- before");
    std::getline(in, line);
    EXPECT_EQ(line, "+++ after");
    std::size_t pos = 0;  // next old line to copy
    // The line a "\ No newline" marker refers to: the last output line, or a removed line.
    enum class Last { none, output, removed } last = Last::none;
    while (std::getline(in, line)) {
        // Lines inside a hunk begin with a space, '-', '+' or a backslash, so a content line that
        // holds "@@ -" is not taken for a header.
        if (line.rfind("@@ -", 0) == 0) {
            // stoul stops at the first character that is not a digit: "@@ -2,6 +2,7 @@" gives 2
            // here, and 6 for the count below.
            std::size_t start = std::stoul(line.substr(4));
            // A range of one line is written without a count, as in "@@ -1 +1 @@".
            std::size_t count = 1;
            const auto comma = line.find(',');
            // The comma belongs to the old range only if it comes before the space that ends that
            // range. In "@@ -1 +1,2 @@" the first comma is part of the new range, and the count
            // stays 1.
            if (comma != std::string::npos && comma < line.find(' ', 4)) count = std::stoul(line.substr(comma + 1));
            // The number of old lines before the hunk. A range with lines names its first line, so
            // 2 means one line before it. An empty range names the line it follows, so "-0,0"
            // means none.
            const std::size_t first = count == 0 ? start : start - 1;
            // Hunks must come in order and must not overlap; the old lines between two hunks are
            // then copied unchanged.
            EXPECT_LE(pos, first);
            while (pos < first) out.push_back(old_lines.at(pos++));
            // A marker must follow a content line of the same hunk, so the state starts afresh at
            // the header.
            last = Last::none;
            continue;
        }
        if (line == "\\ No newline at end of file") {
            EXPECT_NE(last, Last::none);
            // Output lines are stored with a newline, which the marker takes back. After a removed
            // line there is nothing to undo, since that line never reached the output.
            if (last == Last::output && !out.back().empty() && out.back().back() == '\n') out.back().pop_back();
            continue;
        }
        const char tag = line.empty() ? '?' : line[0];
        // getline dropped the newline, so it is put back to make the line comparable with the
        // stored old lines.
        std::string body = line.substr(1) + "\n";
        if (tag == ' ' || tag == '-') {
            EXPECT_LT(pos, old_lines.size());
            // The expectation above does not leave the function, so this return keeps the index
            // below within the vector.
            if (pos >= old_lines.size()) return {};
            std::string expected = old_lines[pos];
            std::string got = body;
            // An old last line without a newline is still printed with one and followed by the
            // marker, so the added newline is taken off before comparing. Old "b" is printed as
            // "-b" and must match "b", not "b\n".
            if (!expected.empty() && expected.back() != '\n') got.pop_back();  // marker follows
            EXPECT_EQ(got, expected);
            ++pos;
            if (tag == ' ') {
                out.push_back(body);
                last = Last::output;
            } else {
                last = Last::removed;
            }
        } else if (tag == '+') {
            out.push_back(body);
            last = Last::output;
        } else {
            ADD_FAILURE() << "unexpected line " << line;
        }
    }
    while (pos < old_lines.size()) out.push_back(old_lines[pos++]);
    // The pieces carry their own line ends, so plain concatenation gives the new text byte for
    // byte.
    std::string joined;
    for (const auto& l : out) joined += l;
    return joined;
}

// Builds 0 to max_lines lines of one letter each, taken from the first few letters of the
// alphabet. With so few letters lines repeat often, which gives the search several equally short
// scripts to choose from.
std::string random_text(std::mt19937& rng, int max_lines, int letters) {
    std::string text;
    const int n = static_cast<int>(rng() % (max_lines + 1));
    for (int i = 0; i < n; ++i) {
        text += static_cast<char>('a' + rng() % letters);
        text += '\n';
    }
    // The test for n comes first because pop_back on an empty string is undefined.
    if (n > 0 && rng() % 5 == 0) text.pop_back();  // last line without newline
    return text;
}

using quorvale::test::TempDir;

// Runs the system's diff on two files. The temporary streams are destroyed at the end of their
// statements, so the files are flushed and closed before the command starts. Binary mode keeps the
// bytes as given, and the labels replace file names and times so that the header lines can be
// compared. With minimal set, -d asks for the smallest set of changes.
std::string gnu_diff(const TempDir& dir, const std::string& a, const std::string& b, bool minimal) {
    std::ofstream(dir.path() / "a", std::ios::binary) << a;
    std::ofstream(dir.path() / "b", std::ios::binary) << b;
    const std::string cmd = std::string("diff -u ") + (minimal ? "-d " : "") + "--label before --label after " +
                            (dir.path() / "a").string() + " " + (dir.path() / "b").string();
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The exit status is dropped because diff returns 1 for files that differ, which is the normal
    // case here.
    pclose(p);
    return out;
}

// Zero means that the shell found the program and that it ran without an error; its output is
// thrown away.
bool have_gnu_diff() { return std::system("diff --version >/dev/null 2>&1") == 0; }

}  // namespace

// Equal texts take a different count from differing ones: "a\rb" is one line here, although a lone
// "\r" splits lines as soon as the texts differ. A last line without a newline counts, so "a\nb"
// has two lines, and an empty text has none.
TEST(TextDiff, IdenticalTextsCountNewlines) {
    struct Case {
        std::string text;
        std::uint64_t lines;
    } cases[] = {{"", 0}, {"\n", 1}, {"a\nb\n", 2}, {"a\nb", 2}, {"a\rb", 1}, {"a\r\nb\r\n", 2}, {"\n\n\n", 3}};
    for (const auto& c : cases) {
        const auto d = diff_snapshots(c.text, c.text);
        EXPECT_EQ(d.unchanged, c.lines) << c.text;
        EXPECT_EQ(d.additions, 0u);
        EXPECT_EQ(d.removals, 0u);
        EXPECT_FALSE(d.changed);
        EXPECT_EQ(d.diff, "");
    }
}

// Pins the bytes of the output. In the cases below removals plus unchanged is the number of old
// lines, and additions plus unchanged the number of new ones: the last case has 0 + 8 and 1 + 8.
// An empty range names the line before it, hence "0,0" for an empty text.
TEST(TextDiff, ExactOutputs) {
    struct Case {
        std::string before, after, diff;
        std::uint64_t additions, removals, unchanged;
    } cases[] = {
        {"a\n", "b\n", "--- before\n+++ after\n@@ -1 +1 @@\n-a\n+b\n", 1, 1, 0},
        {"", "x\n", "--- before\n+++ after\n@@ -0,0 +1 @@\n+x\n", 1, 0, 0},
        {"x\ny\n", "", "--- before\n+++ after\n@@ -1,2 +0,0 @@\n-x\n-y\n", 0, 2, 0},
        {"a\nb", "a\n", "--- before\n+++ after\n@@ -1,2 +1 @@\n a\n-b\n\\ No newline at end of file\n", 0, 1, 1},
        {"a", "a\n", "--- before\n+++ after\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n", 1, 1, 0},
        // A lone "\r" ends a line once the texts differ.
        {"a\rb", "a\rc", "--- before\n+++ after\n@@ -1,2 +1,2 @@\n a\r-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n", 1, 1, 1},
        {"a\r\nb\n", "a\nb\n", "--- before\n+++ after\n@@ -1,2 +1,2 @@\n-a\r\n+a\n b\n", 1, 1, 1},
        // Deletions come before insertions inside one change.
        {"1\n2\n3\n", "1\nx\ny\n3\n", "--- before\n+++ after\n@@ -1,3 +1,4 @@\n 1\n-2\n+x\n+y\n 3\n", 2, 1, 2},
        // Insertion after the fourth line: the range starts after three context lines.
        {"1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\nnew\n5\n6\n7\n8\n",
         "--- before\n+++ after\n@@ -2,6 +2,7 @@\n 2\n 3\n 4\n+new\n 5\n 6\n 7\n", 1, 0, 8},
    };
    for (const auto& c : cases) {
        const auto d = diff_snapshots(c.before, c.after);
        EXPECT_EQ(d.diff, c.diff) << c.before << " -> " << c.after;
        EXPECT_EQ(d.additions, c.additions);
        EXPECT_EQ(d.removals, c.removals);
        EXPECT_EQ(d.unchanged, c.unchanged);
        EXPECT_TRUE(d.changed);
    }
}

TEST(TextDiff, HunksSplitAfterSixSeparatingLines) {
    for (int gap : {6, 7}) {
        std::string before = "x\n", after = "y\n";
        for (int i = 0; i < gap; ++i) {
            before += std::to_string(i) + "\n";
            after += std::to_string(i) + "\n";
        }
        before += "x2\n";
        after += "y2\n";
        const auto d = diff_snapshots(before, after);
        std::size_t hunks = 0;
        // Searching on from p + 1 counts a header once. The content lines are digits, x or y, so
        // they cannot add a match.
        for (std::size_t p = d.diff.find("@@ -"); p != std::string::npos; p = d.diff.find("@@ -", p + 1)) ++hunks;
        EXPECT_EQ(hunks, gap == 6 ? 1u : 2u) << d.diff;
        if (gap == 7) {
            EXPECT_EQ(d.diff, "--- before\n+++ after\n@@ -1,4 +1,4 @@\n-x\n+y\n 0\n 1\n 2\n"
                              "@@ -6,4 +6,4 @@\n 4\n 5\n 6\n-x2\n+y2\n");
        }
    }
}

// The alphabet has three, four or five letters in turn, so the number of accidental matches varies
// between rounds.
TEST(TextDiff, CountsMatchBruteForceLcsAndHunksRebuildTheText) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        const std::string a = random_text(rng, 9, 3 + round % 3);
        const std::string b = random_text(rng, 9, 3 + round % 3);
        const auto d = diff_snapshots(a, b);
        if (a == b) continue;
        const auto la = lines_of(a), lb = lines_of(b);
        const std::size_t common = lcs(la, lb);
        // A correct diff may keep fewer lines than possible; the shortest one keeps exactly the
        // longest common subsequence. With 5 old lines, 7 new ones and 3 in common, the two checks
        // below demand 2 removals and 4 additions.
        ASSERT_EQ(d.unchanged, common) << a << "|" << b;
        ASSERT_EQ(d.removals, la.size() - common);
        ASSERT_EQ(d.additions, lb.size() - common);
        ASSERT_EQ(d.changed, d.additions + d.removals > 0);
        if (d.changed) {
            ASSERT_EQ(apply_diff(a, d.diff), b) << a << "|" << b << "\n" << d.diff;
        }
    }
}

TEST(TextDiff, MatchesGnuDiff) {
    if (!have_gnu_diff()) GTEST_SKIP() << "diff is not installed";
    TempDir dir;
    std::mt19937 rng(99);
    // Edits with fresh lines only: the shortest script is unique, so the bytes must agree.
    for (int round = 0; round < 150; ++round) {
        std::string a, b;
        const int n = static_cast<int>(rng() % 40);
        // Numbering the inserted lines makes them unique, so they cannot match a line of the old
        // text or each other.
        int fresh = 0;
        for (int i = 0; i < n; ++i) {
            const std::string line = "line " + std::to_string(i) + "\n";
            // On average one line in ten is deleted, two in ten are kept and followed by a new
            // line, and the rest are kept alone.
            const unsigned r = rng() % 10;
            if (r != 0) b += line;                                        // kept unless deleted
            a += line;
            if (r == 1 || r == 2) b += "new " + std::to_string(fresh++) + "\n";  // inserted
        }
        // Dropping the last newline on one side, or on both, brings the "No newline" markers into
        // the comparison.
        if (rng() % 4 == 0 && !a.empty()) a.pop_back();
        if (rng() % 4 == 0 && !b.empty()) b.pop_back();
        if (a == b) continue;
        ASSERT_EQ(diff_snapshots(a, b).diff, gnu_diff(dir, a, b, false)) << a << "|" << b;
    }
    // Repetitive lines: several shortest scripts exist; the counts must agree with a minimal diff.
    for (int round = 0; round < 150; ++round) {
        const std::string a = random_text(rng, 12, 3), b = random_text(rng, 12, 3);
        if (a == b) continue;
        const auto d = diff_snapshots(a, b);
        const std::string g = gnu_diff(dir, a, b, true);
        std::uint64_t plus = 0, minus = 0;
        std::istringstream in(g);
        std::string line;
        // The two header lines start with '-' and '+' and would be counted as changes, so they are
        // read away first. They are present because the texts differ.
        std::getline(in, line);
        std::getline(in, line);
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '+') ++plus;
            if (!line.empty() && line[0] == '-') ++minus;
        }
        ASSERT_EQ(d.additions, plus) << a << "|" << b;
        ASSERT_EQ(d.removals, minus) << a << "|" << b;
    }
}

// Of the 50000 rows those divisible by 100 are deleted, which makes 500, and one line is added
// after those divisible by 250, which makes 200. Row 0 and the other multiples of 500 get both, so
// a deletion and an insertion meet there.
TEST(TextDiff, LargeInputsStayExact) {
    std::string a, b;
    const int n = 50000;
    for (int i = 0; i < n; ++i) {
        const std::string line = "row " + std::to_string(i) + "\n";
        a += line;
        if (i % 100 != 0) b += line;
        if (i % 250 == 0) b += "added " + std::to_string(i) + "\n";
    }
    const auto d = diff_snapshots(a, b);
    EXPECT_EQ(d.removals, 500u);
    EXPECT_EQ(d.additions, 200u);
    EXPECT_EQ(d.unchanged, std::uint64_t(n - 500));
    EXPECT_EQ(apply_diff(a, d.diff), b);
    // Nothing in common at all.
    std::string c;
    for (int i = 0; i < n; ++i) c += "other " + std::to_string(i) + "\n";
    // With no common line the script is as long as it can be, 50000 removals and 50000 additions,
    // and the counts must still be exact.
    const auto e = diff_snapshots(a, c);
    EXPECT_EQ(e.unchanged, 0u);
    EXPECT_EQ(e.removals, std::uint64_t(n));
    EXPECT_EQ(e.additions, std::uint64_t(n));
}

TEST(TextDiff, ALongSearchGivesUpWhenTheThreadIsInterrupted) {
    // Reversed lines share one line in order: the search takes minutes at 100 000 lines.
    std::string a, b;
    const int n = 100000;
    for (int i = 0; i < n; ++i) a += std::to_string(i) + "\n";
    for (int i = n - 1; i >= 0; --i) b += std::to_string(i) + "\n";
    // Declared outside the block because it is read after the scope has ended.
    int checks = 0;
    {
        // The check counts its own runs through the context pointer and says stop at the third.
        // The count of exactly 3 below shows that it is not asked again once it has said so.
        runtime::InterruptScope scope([](void* c) { return ++*static_cast<int*>(c) >= 3; }, &checks);
        // Calls the library directly, since the helper of the same name treats a given-up search
        // as a test failure.
        EXPECT_FALSE(quorvale::diff::diff_snapshots(a, b));
        EXPECT_TRUE(scope.tripped());
    }
    EXPECT_EQ(checks, 3);
    // The same thread outside the scope, and equal texts, which need no search, still compare.
    const std::string small_a = "1\n2\n3\n", small_b = "3\n2\n1\n";
    EXPECT_EQ(diff_snapshots(small_a, small_b).unchanged, 1u);
    // This scope says stop from its first check and lasts to the end of the test, yet equal texts
    // still give a full result.
    runtime::InterruptScope stopped([](void*) { return true; }, nullptr);
    auto same = quorvale::diff::diff_snapshots(a, a);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->unchanged, std::uint64_t(n));
}

namespace {

// Expects four bytes per pixel, row after row. If encoding fails, the failure is recorded and
// empty bytes are returned, so the caller goes on.
std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> rgba) {
    auto r = img::encode_png(w, h, rgba);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<std::uint8_t>{};
}

// Fills w times h pixels with one colour in the byte order red, green, blue, alpha; opaque unless
// told otherwise.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                std::uint8_t a = 255) {
    std::vector<std::uint8_t> px;
    for (std::uint32_t i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b, a});
    return px;
}

}  // namespace

TEST(ScreenshotDiff, IdenticalImagesMatch) {
    auto png = png_of(4, 3, solid(4, 3, 10, 20, 30));
    auto d = diff_screenshot(png, png, 0.1);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(d) << d.error();
    EXPECT_TRUE(d->matched);
    EXPECT_EQ(d->different_pixels, 0u);
    EXPECT_EQ(d->total_pixels, 12u);
    EXPECT_EQ(d->mismatch_percentage, 0.0);
    EXPECT_FALSE(d->diff_image);
    EXPECT_FALSE(d->dimension_mismatch);
}

// Different sizes are a result and not an error. The total is the baseline's 10 * 10 pixels, all
// of them counted as different, and no image is made. The first argument is reported as expected,
// the second as actual.
TEST(ScreenshotDiff, SizeMismatch) {
    auto d = diff_screenshot(png_of(10, 10, solid(10, 10, 0, 0, 0)), png_of(20, 10, solid(20, 10, 0, 0, 0)), 0.1);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->matched);
    ASSERT_TRUE(d->dimension_mismatch);
    EXPECT_EQ(d->dimension_mismatch->expected, (quorvale::diff::ImageSize{10, 10}));
    EXPECT_EQ(d->dimension_mismatch->actual, (quorvale::diff::ImageSize{20, 10}));
    EXPECT_EQ(d->total_pixels, 100u);
    EXPECT_EQ(d->different_pixels, 100u);
    EXPECT_EQ(d->mismatch_percentage, 100.0);
    EXPECT_FALSE(d->diff_image);
}

TEST(ScreenshotDiff, Thresholds) {
    // One pixel changes by 1 in red, one only in alpha, the others stay.
    auto base = solid(2, 2, 100, 100, 100);
    auto cur = base;
    // Byte 0 is the red of the first pixel, byte 7 the alpha of the second. Alpha does not take
    // part in the comparison, so at most one pixel can differ.
    cur[0] = 101;
    cur[7] = 0;
    const auto b = png_of(2, 2, base), c = png_of(2, 2, cur);
    struct Case {
        // A fraction of the largest colour distance, 255 times the square root of 3, about 441.67.
        // At 0.1 the limit is about 44.2, so a step of 1 passes; at 0 it is counted.
        double threshold;
        std::uint64_t different;
    } cases[] = {
        {0.0, 1},
        {0.1, 0},
        {1.0, 0},
        {1.0 / (255.0 * 1.7320508075688772) - 1e-12, 1},  // just below a distance of 1
    };
    for (const auto& k : cases) {
        auto d = diff_screenshot(b, c, k.threshold);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->different_pixels, k.different) << k.threshold;
        EXPECT_EQ(d->matched, k.different == 0);
        // One pixel of four is 25 percent.
        EXPECT_DOUBLE_EQ(d->mismatch_percentage, k.different * 25.0);
        EXPECT_EQ(d->diff_image.has_value(), k.different != 0);
        // With the last argument false the count must be the same, but no image is made.
        auto counted = diff_screenshot(b, c, k.threshold, false);
        ASSERT_TRUE(counted);
        EXPECT_EQ(counted->different_pixels, k.different) << k.threshold;
        EXPECT_FALSE(counted->diff_image);
    }
    // Outside 0 to 1 every pixel, or none, would differ: refused.
    for (double t : {-0.0001, -1.0, 1.0000001, 2.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
        auto d = diff_screenshot(b, c, t);
        ASSERT_FALSE(d) << t;
        EXPECT_TRUE(d.error().starts_with("threshold must be a number from 0 to 1: ")) << d.error();
    }
    auto nan = diff_screenshot(b, c, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(nan.error(), "threshold must be a number from 0 to 1: NaN");

    // The largest distance (black against white) exceeds every limit below 1, and 1 itself not.
    const auto black = png_of(1, 1, solid(1, 1, 0, 0, 0)), white = png_of(1, 1, solid(1, 1, 255, 255, 255));
    // nextafter gives the largest double below 1. The limit is exclusive: a distance equal to it
    // does not count as different, one just above it does.
    for (const auto& [threshold, different] :
         {std::pair{1.0, 0u}, std::pair{std::nextafter(1.0, 0.0), 1u}, std::pair{0.5, 1u}}) {
        auto d = diff_screenshot(black, white, threshold);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->different_pixels, different) << threshold;
    }
}

// The count compares squared distances; at every threshold, boundaries included, it must say
// what comparing the Euclidean distances says.
TEST(ScreenshotDiff, CountsAgreeWithDistancesAtTheBoundaries) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> base, cur;
    for (int i = 0; i < 400; ++i) {
        std::uint8_t r = rng() % 256, g = rng() % 256, b = rng() % 256;
        base.insert(base.end(), {r, g, b, 255});
        // small and large differences, some channels equal
        auto moved = [&](std::uint8_t v) { return static_cast<std::uint8_t>(i % 3 == 0 ? v : (v + rng() % (i % 2 ? 7 : 256)) % 256); };
        // One pixel in three keeps its colour. Of the others, odd ones move by 0 to 6 and even
        // ones by 0 to 255, wrapping at 256, so 253 + 6 becomes 3. The new alpha is random while
        // the baseline's is 255, which must not change the count.
        cur.insert(cur.end(), {moved(r), moved(g), moved(b), static_cast<std::uint8_t>(rng() % 256)});
    }
    const auto b = png_of(400, 1, base), c = png_of(400, 1, cur);
    const double scale = 255.0 * 1.7320508075688772;
    std::vector<double> thresholds = {0.0, 1.0, 0.5, 1e-9};
    // These are squared distances. 49 is one channel moved by 7, 65025 is 255 squared and 195075
    // three times that, the largest possible. Each is turned into the threshold that lies on that
    // distance and then nudged to either side. Values above 1 are left out because the comparison
    // refuses them.
    for (int d2 : {1, 2, 3, 8, 49, 50, 1000, 65025, 195075})
        for (double nudge : {-1e-15, 0.0, 1e-15})
            if (const double t = std::sqrt(double(d2)) / scale + nudge; t <= 1.0) thresholds.push_back(t);
    for (double t : thresholds) {
        std::uint64_t expected = 0;
        for (std::size_t i = 0; i < base.size(); i += 4) {
            const double dr = double(base[i]) - cur[i], dg = double(base[i + 1]) - cur[i + 1],
                         db = double(base[i + 2]) - cur[i + 2];
            // The comparison gives 0 or 1, so adding it counts the pixel. It is strict, as in the
            // tested code.
            expected += std::sqrt(dr * dr + dg * dg + db * db) > t * scale;
        }
        for (bool image : {true, false}) {
            auto d = diff_screenshot(b, c, t, image);
            ASSERT_TRUE(d);
            EXPECT_EQ(d->different_pixels, expected) << t << (image ? " with image" : "");
        }
    }
}

TEST(ScreenshotDiff, DiffImageShowsRedOnFadedBaseline) {
    // The first pixel stays the same; the second moves from 10 to 250 in red, a distance of 240
    // against a limit of about 44.2. The result shows the first as grey and the second as opaque
    // red.
    std::vector<std::uint8_t> base = {200, 100, 51, 255, 10, 20, 30, 255};
    std::vector<std::uint8_t> cur = {200, 100, 51, 255, 250, 20, 30, 255};
    auto d = diff_screenshot(png_of(2, 1, base), png_of(2, 1, cur), 0.1);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->diff_image);
    auto im = img::decode(*d->diff_image);
    ASSERT_TRUE(im);
    // (200 + 100 + 51) / 3 = 117; 117 * 0.3 = 35.1 -> 35.
    EXPECT_EQ(im->rgba, (std::vector<std::uint8_t>{35, 35, 35, 255, 255, 0, 0, 255}));
}

TEST(ScreenshotDiff, AnInterruptedThreadGivesUpBetweenRows) {
    const auto png = png_of(300, 300, solid(300, 300, 9, 9, 9));
    const auto other = png_of(300, 300, solid(300, 300, 90, 9, 9));
    {
        // a check that lets it go on changes nothing
        runtime::InterruptScope scope([](void*) { return false; }, nullptr);
        // Red differs by 81 in all pixels, above the limit of about 44.2, so the full 90000 are
        // counted.
        auto d = diff_screenshot(png, other, 0.1);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->different_pixels, 300u * 300u);
    }
    runtime::InterruptScope stopped([](void*) { return true; }, nullptr);
    // The wait would last ten seconds; its false result shows that it ended early, so the calls
    // below run on a thread already told to stop.
    ASSERT_FALSE(runtime::pause_for(std::chrono::seconds(10)));  // its first check says stop
    auto r = img::decode(png);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, img::Error::Code::Interrupted);
    for (bool image : {true, false}) {
        auto d = diff_screenshot(png, other, 0.1, image);
        ASSERT_FALSE(d);
        // An interrupt comes back as this constant and not as a message about an image that failed
        // to decode, so callers can tell the two apart.
        EXPECT_EQ(d.error(), quorvale::diff::kInterrupted);
    }
}

TEST(ScreenshotDiff, UndecodableInput) {
    const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    const auto good = png_of(1, 1, solid(1, 1, 0, 0, 0));
    // With both inputs unreadable, the baseline is the one reported.
    auto a = diff_screenshot(junk, junk, 0.1);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "Failed to decode baseline image: unsupported image format");
    auto b = diff_screenshot(good, junk, 0.1);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "Failed to decode current image: unsupported image format");
    auto truncated = good;
    truncated.resize(truncated.size() / 2);
    auto c = diff_screenshot(truncated, good, 0.1);
    ASSERT_FALSE(c);
    // Only the start is compared: it names the image at fault, and the decoder's own reason
    // follows it.
    EXPECT_EQ(c.error().rfind("Failed to decode baseline image: ", 0), 0u) << c.error();
}

// Pins the exact text: keys in alphabetical order, no blanks, and line breaks in the diff written
// as \n. The size entry appears only when the sizes differ, and whole percentages keep a decimal,
// as in 100.0.
TEST(DiffJson, CompactAndKeySorted) {
    EXPECT_EQ(quorvale::diff::snapshot_diff_json(diff_snapshots("a\nb\n", "a\nb\n")),
              R"({"additions":0,"changed":false,"diff":"","identical":true,"removals":0,"unchanged":2})");
    EXPECT_EQ(quorvale::diff::snapshot_diff_json(diff_snapshots("a\n", "b\n")),
              R"({"additions":1,"changed":true,"diff":"--- before\n+++ after\n@@ -1 +1 @@\n-a\n+b\n",)"
              R"("identical":false,"removals":1,"unchanged":0})");
    auto mismatch = diff_screenshot(png_of(10, 10, solid(10, 10, 0, 0, 0)), png_of(20, 10, solid(20, 10, 0, 0, 0)), 0.1);
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(quorvale::diff::screenshot_diff_json(*mismatch),
              R"({"different_pixels":100,"dimension_mismatch":{"actual":{"height":10,"width":20},)"
              R"("expected":{"height":10,"width":10}},"matched":false,"mismatch_percentage":100.0,"total_pixels":100})");
    auto base = solid(3, 1, 0, 0, 0);
    auto cur = base;
    cur[0] = 255;
    // One pixel of three differs. The result holds a diff image at this point, but the JSON does
    // not mention it.
    auto third = diff_screenshot(png_of(3, 1, base), png_of(3, 1, cur), 0.1);
    ASSERT_TRUE(third);
    EXPECT_EQ(quorvale::diff::screenshot_diff_json(*third),
              R"({"different_pixels":1,"matched":false,"mismatch_percentage":33.33333333333333,"total_pixels":3})");
}
