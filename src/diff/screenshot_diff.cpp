#include <algorithm>
#include <cmath>

#include "diff/diff.hpp"
#include "platform/image/image.hpp"
#include "platform/runtime/interrupt.hpp"
#include "platform/text/number.hpp"

namespace quorvale::diff {

namespace img = platform::image;

namespace {

constexpr std::uint32_t kMaxSquaredDistance = 3 * 255 * 255;

// The smallest squared channel distance d2 whose distance sqrt(d2) lies above limit (past the
// largest one when none does). The distance grows with d2, so this one number replaces a square
// root per pixel and decides exactly as comparing the distances would.
std::uint32_t first_differing_squared_distance(double limit) {
    auto differs = [&](std::uint32_t d2) { return std::sqrt(double(d2)) > limit; };
    if (!differs(kMaxSquaredDistance)) return kMaxSquaredDistance + 1;  // NaN lands here too
    std::uint32_t lo = 0, hi = kMaxSquaredDistance;
    while (lo < hi) {
        std::uint32_t mid = lo + (hi - lo) / 2;
        if (differs(mid)) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

}  // namespace

std::expected<ScreenshotDiff, std::string> diff_screenshot(std::span<const std::uint8_t> baseline,
                                                           std::span<const std::uint8_t> current,
                                                           double threshold, bool with_diff_image) {
    // Outside it (NaN included) every pixel, or none, would differ, whatever the images.
    if (!(threshold >= 0.0 && threshold <= 1.0))
        return std::unexpected("threshold must be a number from 0 to 1: " + platform::text::format_float(threshold));
    auto base = img::decode(baseline);
    if (!base && base.error().code == img::Error::Code::Interrupted) return std::unexpected(std::string(kInterrupted));
    if (!base) return std::unexpected("Failed to decode baseline image: " + base.error().text);
    auto cur = img::decode(current);
    if (!cur && cur.error().code == img::Error::Code::Interrupted) return std::unexpected(std::string(kInterrupted));
    if (!cur) return std::unexpected("Failed to decode current image: " + cur.error().text);

    ScreenshotDiff out;
    const std::uint64_t total = std::uint64_t{base->width} * base->height;
    if (base->width != cur->width || base->height != cur->height) {
        out.dimension_mismatch = DimensionMismatch{{base->width, base->height}, {cur->width, cur->height}};
        out.total_pixels = total;
        out.different_pixels = total;
        out.mismatch_percentage = 100.0;
        out.matched = false;
        return out;
    }

    // At 1 the limit is the largest distance itself, which no pixel exceeds; the limit's product
    // rounds a hair below the square root of 3 x 255^2, and black against white would differ.
    const std::uint32_t first_differing = threshold >= 1.0
                                              ? kMaxSquaredDistance + 1
                                              : first_differing_squared_distance(threshold * 255.0 * 1.7320508075688772);
    const std::size_t size = base->rgba.size();
    const std::uint8_t* p = base->rgba.data();
    const std::uint8_t* q = cur->rgba.data();
    auto squared = [&](std::size_t i) {
        const int dr = int(p[i]) - int(q[i]);
        const int dg = int(p[i + 1]) - int(q[i + 1]);
        const int db = int(p[i + 2]) - int(q[i + 2]);
        return std::uint32_t(dr * dr + dg * dg + db * db);
    };
    std::uint64_t different = 0;
    std::vector<std::uint8_t> diff;
    if (with_diff_image) diff.assign(size, 0);
    // In bands of 64 rows, between which the thread's interrupt check is asked, as the decoders ask it.
    const std::size_t band = std::max<std::size_t>(4, std::size_t{base->width} * 4 * 64);
    for (std::size_t start = 0; start < size; start += band) {
        if (platform::runtime::check_interrupt()) return std::unexpected(std::string(kInterrupted));
        const std::size_t end = std::min(size, start + band);
        if (with_diff_image) {
            for (std::size_t i = start; i < end; i += 4) {
                if (squared(i) >= first_differing) {
                    ++different;
                    diff[i] = 255;
                    diff[i + 1] = 0;
                    diff[i + 2] = 0;
                } else {
                    const unsigned mean = (unsigned(p[i]) + p[i + 1] + p[i + 2]) / 3;
                    const auto g = static_cast<std::uint8_t>(std::clamp(double(mean) * 0.3, 0.0, 255.0));
                    diff[i] = diff[i + 1] = diff[i + 2] = g;
                }
                diff[i + 3] = 255;
            }
        } else {
            for (std::size_t i = start; i < end; i += 4) different += squared(i) >= first_differing;
        }
    }
    out.total_pixels = total;
    out.different_pixels = different;
    out.mismatch_percentage = total == 0 ? 0.0 : double(different) / double(total) * 100.0;
    out.matched = different == 0;
    if (different != 0 && with_diff_image) {
        auto png = img::encode_png(base->width, base->height, diff);
        if (!png) return std::unexpected("Failed to encode diff image: " + png.error().text);
        out.diff_image = std::move(*png);
    }
    return out;
}

}  // namespace quorvale::diff
