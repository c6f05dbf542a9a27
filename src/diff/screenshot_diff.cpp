#include <algorithm>
#include <cmath>

#include "diff/diff.hpp"
#include "platform/image/image.hpp"

namespace quorvale::diff {

namespace img = platform::image;

std::expected<ScreenshotDiff, std::string> diff_screenshot(std::span<const std::uint8_t> baseline,
                                                           std::span<const std::uint8_t> current,
                                                           double threshold) {
    auto base = img::decode(baseline);
    if (!base) return std::unexpected("Failed to decode baseline image: " + base.error().text);
    auto cur = img::decode(current);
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

    // A NaN threshold makes every comparison false, so nothing differs; a negative one marks all.
    const double limit = threshold * 255.0 * 1.7320508075688772;
    std::vector<std::uint8_t> diff(base->rgba.size(), 0);
    const std::uint8_t* p = base->rgba.data();
    const std::uint8_t* q = cur->rgba.data();
    std::uint64_t different = 0;
    for (std::size_t i = 0; i < diff.size(); i += 4) {
        const double dr = double(p[i]) - double(q[i]);
        const double dg = double(p[i + 1]) - double(q[i + 1]);
        const double db = double(p[i + 2]) - double(q[i + 2]);
        const double distance = std::sqrt(dr * dr + dg * dg + db * db);
        if (distance > limit) {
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
    out.total_pixels = total;
    out.different_pixels = different;
    out.mismatch_percentage = total == 0 ? 0.0 : double(different) / double(total) * 100.0;
    out.matched = different == 0;
    if (different != 0) {
        auto png = img::encode_png(base->width, base->height, diff);
        if (!png) return std::unexpected("Failed to encode diff image: " + png.error().text);
        out.diff_image = std::move(*png);
    }
    return out;
}

}  // namespace quorvale::diff
