#pragma once
// Shortest edit script of two sequences (Myers' O(ND) algorithm, linear-space form).

#include <cstdint>
#include <span>
#include <vector>

namespace quorvale::diff {

// On return a_changed[i] is 1 when a[i] is deleted and b_changed[j] is 1 when b[j] is inserted;
// the unmarked elements of both pair up in order and form a longest common subsequence.
// The search can run for minutes on long texts with little in common: it gives up, returning
// false with the marks meaningless, once the thread's interrupt check says stop (Ctrl-C).
bool myers(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
           std::vector<char>& a_changed, std::vector<char>& b_changed);

}  // namespace quorvale::diff
