#pragma once
// The page marker family: a temporary attribute with a process-wide unique value, set on an
// element so that a page-level look-up can find it, and removed by the operation that set it.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvale::page {

inline constexpr std::string_view kPageMarkerAttribute = "data-quorvale-page-marker";

// Shared by every browser and page of the process; starts at 1.
inline std::atomic<std::uint64_t> NEXT_PAGE_MARKER{1};

// "quorvale-page-{n}", n taken from NEXT_PAGE_MARKER in one atomic step.
inline std::string next_page_marker() {
    return "quorvale-page-" + std::to_string(NEXT_PAGE_MARKER.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace quorvale::page
