#pragma once
// Decoding of PNG, JPEG and GIF (first frame) to 8-bit RGBA, and PNG encoding.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quorvale::platform::image {

struct Error {
    enum class Code : std::uint8_t {
        UnknownFormat,  // the bytes are none of the supported formats
        TooLarge,       // the header claims more pixels than we are willing to allocate
        Corrupt,        // the decoder refused the data
        OutOfMemory,
        Encode,
        Interrupted,    // the thread's interrupt check said stop (Ctrl-C) while rows were read
    };
    Code code;
    std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

enum class Format : std::uint8_t { Unknown, Png, Jpeg, Gif };

// Row-major, top row first, 4 bytes per pixel (red, green, blue, alpha).
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Larger images are refused before any pixel buffer is allocated: a header alone can claim
// dimensions whose buffer does not fit in memory.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

// The format by the data's leading bytes.
Format sniff(std::span<const std::uint8_t> data);

// Decoding a large image takes seconds: between rows the thread's interrupt check may end it.
Result<Image> decode(std::span<const std::uint8_t> data);
Result<Image> decode_png(std::span<const std::uint8_t> data);
Result<Image> decode_jpeg(std::span<const std::uint8_t> data);
Result<Image> decode_gif(std::span<const std::uint8_t> data);

// `rgba` must hold width * height * 4 bytes.
Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> rgba);
inline Result<std::vector<std::uint8_t>> encode_png(const Image& image) {
    return encode_png(image.width, image.height, image.rgba);
}

}  // namespace quorvale::platform::image
