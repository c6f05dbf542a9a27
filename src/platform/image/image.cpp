/*
 * Routes encoded images to the decoder for their format and turns RGBA pixels into PNG bytes.
 * decode relies on sniff alone, so a file's name or declared type plays no part, and data that
 * matches no signature comes back as an error value. encode_png runs libpng's simplified writer
 * twice over the same pixels, first to learn the output size and then to fill a buffer of that
 * size.
 */
#include "platform/image/image.hpp"

#include <png.h>

#include <cstring>
#include <new>

namespace quorvale::platform::image {

Format sniff(std::span<const std::uint8_t> d) {
    static constexpr std::uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The length test comes first in each case, so short or empty input is never read past its
    // end.
    if (d.size() >= 8 && std::memcmp(d.data(), png_sig, 8) == 0) return Format::Png;
    if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return Format::Jpeg;
    if (d.size() >= 6 && std::memcmp(d.data(), "GIF8", 4) == 0 && (d[4] == '7' || d[4] == '9') && d[5] == 'a')
        return Format::Gif;
    return Format::Unknown;
}

Result<Image> decode(std::span<const std::uint8_t> data) {
    switch (sniff(data)) {
        case Format::Png: return decode_png(data);
        case Format::Jpeg: return decode_jpeg(data);
        case Format::Gif: return decode_gif(data);
        case Format::Unknown: break;
    }
    return std::unexpected(Error{Error::Code::UnknownFormat, "unsupported image format"});
}

Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> rgba) {
    // Widening before the multiplication matters: in 32 bits, 65536 x 65536 would wrap to 0 and
    // match an empty buffer.
    if (std::uint64_t{width} * height * 4 != rgba.size())
        return std::unexpected(Error{Error::Code::Encode, "pixel buffer does not match the image size"});
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = width;
    img.height = height;
    img.format = PNG_FORMAT_RGBA;
    // With a null buffer libpng only stores the needed byte count here; the second call takes it
    // as the buffer's capacity.
    png_alloc_size_t size = 0;
    // The simplified writer catches libpng's errors itself and reports them in img.message.
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
        std::string text = img.message;
        png_image_free(&img);
        return std::unexpected(Error{Error::Code::Encode, text});
    }
    std::vector<std::uint8_t> out;
    try {
        out.resize(size);
    } catch (const std::bad_alloc&) {
        png_image_free(&img);
        return std::unexpected(Error{Error::Code::OutOfMemory, "out of memory"});
    }
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
        std::string text = img.message;
        png_image_free(&img);
        return std::unexpected(Error{Error::Code::Encode, text});
    }
    png_image_free(&img);
    out.resize(size);
    return out;
}

}  // namespace quorvale::platform::image
