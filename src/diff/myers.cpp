/*
 * Marks the elements of two id sequences that are left over once a longest common subsequence is
 * paired up. myers first sets aside ids found on one side only, then Engine works on the two
 * filtered lists: compare trims equal ends, asks middle for a split point and recurses into both
 * halves. The marks are last carried back to the original positions. Engine::stopped ends the
 * whole recursion once an interrupt is seen.
 */
#include "diff/myers.hpp"

#include <algorithm>

#include "platform/runtime/interrupt.hpp"

namespace quorvale::diff {
namespace {

struct Engine {
    const std::uint32_t* a;
    const std::uint32_t* b;
    char* a_changed;
    char* b_changed;
    // Scratch for middle, refilled on each call; the recursion can share them because compare
    // keeps only sx and sy once middle returns.
    std::vector<long> v1, v2;
    bool stopped = false;

    void mark_all(long x0, long x1, long y0, long y1) {
        std::fill(a_changed + x0, a_changed + x1, 1);
        std::fill(b_changed + y0, b_changed + y1, 1);
    }

    // Works on a[x0, x1) against b[y0, y1).
    void compare(long x0, long x1, long y0, long y1) {
        if (stopped) return;
        while (x0 < x1 && y0 < y1 && a[x0] == b[y0]) ++x0, ++y0;
        while (x0 < x1 && y0 < y1 && a[x1 - 1] == b[y1 - 1]) --x1, --y1;
        if (x0 == x1 || y0 == y1) {
            mark_all(x0, x1, y0, y1);
            return;
        }
        long sx = 0, sy = 0;
        if (!middle(x0, x1, y0, y1, sx, sy)) {
            // False without a stop means the ranges share nothing that can be paired, so all of
            // both is changed.
            if (!stopped) mark_all(x0, x1, y0, y1);
            return;
        }
        // A split at a corner would hand one half the same ranges as this call and recurse without
        // end.
        if ((sx == 0 && sy == 0) || (sx == x1 - x0 && sy == y1 - y0)) {
            mark_all(x0, x1, y0, y1);
            return;
        }
        compare(x0, x0 + sx, y0, y0 + sy);
        compare(x0 + sx, x1, y0 + sy, y1);
    }

    // Finds a point (sx, sy), relative to (x0, y0), on a shortest edit path by running the
    // search from both corners until the paths meet. Paths that leave the grid stop their diagonal.
    bool middle(long x0, long x1, long y0, long y1, long& sx, long& sy) {
        const long n = x1 - x0, m = y1 - y0;
        const std::uint32_t* pa = a + x0;
        const std::uint32_t* pb = b + y0;
        // A script's length has the parity of n + m, so one common element brings it to n + m - 2
        // or less, and the two searches, each covering half, meet within max_d rounds.
        const long max_d = (n + m + 1) / 2;
        const long off = max_d;
        const long len = 2 * max_d + 2;
        v1.assign(static_cast<std::size_t>(len), -1);
        v2.assign(static_cast<std::size_t>(len), -1);
        v1[off + 1] = 0;
        v2[off + 1] = 0;
        const long delta = n - m;
        // With an odd delta the total of edits is odd and the paths first overlap in the forward
        // pass; with an even one they do so in the backward pass.
        const bool front = (delta & 1) != 0;
        long k1start = 0, k1end = 0, k2start = 0, k2end = 0;
        for (long d = 0; d < max_d; ++d) {
            // each round costs O(d); the check itself is a clock read at most
            if (platform::runtime::check_interrupt()) {
                stopped = true;
                return false;
            }
            for (long k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
                const long i = off + k1;
                // v1[i] is the furthest x on the diagonal x - y = k1. It is reached from k1 + 1 by
                // an insertion (x stays) or from k1 - 1 by a deletion (x grows by 1).
                long x = (k1 == -d || (k1 != d && v1[i - 1] < v1[i + 1])) ? v1[i + 1] : v1[i - 1] + 1;
                long y = x - k1;
                while (x < n && y < m && pa[x] == pb[y]) ++x, ++y;
                v1[i] = x;
                if (x > n) {
                    k1end += 2;
                } else if (y > m) {
                    k1start += 2;
                } else if (front) {
                    const long j = off + delta - k1;
                    if (j >= 0 && j < len && v2[j] != -1 && x >= n - v2[j]) {
                        sx = x;
                        sy = y;
                        return true;
                    }
                }
            }
            for (long k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
                const long i = off + k2;
                long x = (k2 == -d || (k2 != d && v2[i - 1] < v2[i + 1])) ? v2[i + 1] : v2[i - 1] + 1;
                long y = x - k2;
                while (x < n && y < m && pa[n - x - 1] == pb[m - y - 1]) ++x, ++y;
                v2[i] = x;
                if (x > n) {
                    k2end += 2;
                } else if (y > m) {
                    k2start += 2;
                } else if (!front) {
                    const long j = off + delta - k2;
                    if (j >= 0 && j < len && v1[j] != -1) {
                        const long fx = v1[j];
                        // v1[j] lies on diagonal j - off, which gives fy. For a = {1, 2} and b =
                        // {2, 1}, off is 2; in round 1 with k2 = -1, x is 1 and j is 3, v1[3] is
                        // 2, so the split is (2, 1).
                        const long fy = off + fx - j;
                        if (fx >= n - x) {
                            sx = fx;
                            sy = fy;
                            return true;
                        }
                    }
                }
            }
        }
        return false;
    }
};

}  // namespace

bool myers(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
           std::vector<char>& a_changed, std::vector<char>& b_changed) {
    a_changed.assign(a.size(), 0);
    b_changed.assign(b.size(), 0);
    if (a.empty() && b.empty()) return true;

    // Elements that occur in only one sequence can never be matched: mark them and run the search
    // on the rest, which keeps texts with little in common fast and changes no count.
    std::uint32_t top = 0;
    // The ids index the tables below, so memory follows the largest id, not the number of
    // elements; top is widened before 1 is added so that the sum cannot wrap.
    for (auto v : a) top = std::max(top, v);
    for (auto v : b) top = std::max(top, v);
    std::vector<char> in_a(std::size_t{top} + 1, 0), in_b(std::size_t{top} + 1, 0);
    for (auto v : a) in_a[v] = 1;
    for (auto v : b) in_b[v] = 1;
    std::vector<std::uint32_t> ra, rb;
    std::vector<std::size_t> ia, ib;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (in_b[a[i]]) {
            ra.push_back(a[i]);
            ia.push_back(i);
        } else {
            a_changed[i] = 1;
        }
    }
    for (std::size_t j = 0; j < b.size(); ++j) {
        if (in_a[b[j]]) {
            rb.push_back(b[j]);
            ib.push_back(j);
        } else {
            b_changed[j] = 1;
        }
    }
    std::vector<char> ca(ra.size(), 0), cb(rb.size(), 0);
    Engine engine{ra.data(), rb.data(), ca.data(), cb.data(), {}, {}};
    engine.compare(0, static_cast<long>(ra.size()), 0, static_cast<long>(rb.size()));
    for (std::size_t i = 0; i < ra.size(); ++i)
        if (ca[i]) a_changed[ia[i]] = 1;
    for (std::size_t j = 0; j < rb.size(); ++j)
        if (cb[j]) b_changed[ib[j]] = 1;
    return !engine.stopped;
}

}  // namespace quorvale::diff
