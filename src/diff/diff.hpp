#pragma once
// Comparison of two texts line by line and of two encoded images pixel by pixel.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvale::diff {

struct SnapshotDiff {
    std::string diff;  // GNU unified format, headers "before"/"after"; empty when identical
    std::uint64_t additions = 0;
    std::uint64_t removals = 0;
    std::uint64_t unchanged = 0;
    bool changed = false;
};

// Exact (no time limit), so the counts are those of a longest common subsequence. None only
// when the thread's interrupt check said stop (Ctrl-C in Python) before the search was done; a
// thread without one always gets the result.
std::optional<SnapshotDiff> diff_snapshots(std::string_view before, std::string_view after);

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ImageSize&) const = default;
};

struct DimensionMismatch {
    ImageSize expected;  // the baseline's size
    ImageSize actual;    // the current image's size
};

struct ScreenshotDiff {
    bool matched = false;
    double mismatch_percentage = 0.0;
    std::uint64_t different_pixels = 0;
    std::uint64_t total_pixels = 0;
    std::optional<DimensionMismatch> dimension_mismatch;
    std::optional<std::vector<std::uint8_t>> diff_image;  // PNG
};

// Fails only with "threshold must be a number from 0 to 1: {}", "Failed to decode baseline
// image: {}", "Failed to decode current image: {}" or "Failed to encode diff image: {}", and
// with kInterrupted once the thread's interrupt check said stop (Ctrl-C in Python; a thread
// without one never sees it). A caller that drops the diff image says so with
// with_diff_image false: the image is then neither painted nor encoded, and diff_image stays
// empty.
inline constexpr std::string_view kInterrupted = "interrupted";
std::expected<ScreenshotDiff, std::string> diff_screenshot(std::span<const std::uint8_t> baseline,
                                                           std::span<const std::uint8_t> current,
                                                           double threshold, bool with_diff_image = true);

// The compact JSON objects handed to Python, members in ascending key order. The screenshot's
// diff image is not part of it.
std::string snapshot_diff_json(const SnapshotDiff& diff);
std::string screenshot_diff_json(const ScreenshotDiff& diff);

}  // namespace quorvale::diff
