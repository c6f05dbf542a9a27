// GIF through giflib: the first image only, composited onto the logical screen.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/image/image.hpp"
#include "platform/runtime/interrupt.hpp"

namespace quorvale::platform::image {
namespace {

// The read position giflib advances through the caller's bytes, which are borrowed. pos never
// exceeds size, so size - pos cannot wrap.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

int read_bytes(GifFileType* gif, GifByteType* dst, int n) {
    auto* in = static_cast<Input*>(gif->UserData);
    // Near the end this gives fewer bytes than asked for; giflib sees the short count and reports
    // a read error.
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), in->size - in->pos);
    std::memcpy(dst, in->data + in->pos, take);
    in->pos += take;
    return static_cast<int>(take);
}

struct Closer {
    void operator()(GifFileType* gif) const {
        int err = 0;
        DGifCloseFile(gif, &err);
    }
};

std::unexpected<Error> gif_error(int code) {
    // GifErrorString returns null for codes it does not know, hence the fallback text.
    const char* text = GifErrorString(code);
    return std::unexpected(Error{Error::Code::Corrupt, text ? text : "invalid GIF data"});
}

std::unexpected<Error> corrupt(const char* text) { return std::unexpected(Error{Error::Code::Corrupt, text}); }

}  // namespace

Result<Image> decode_gif(std::span<const std::uint8_t> data) {
    // Declared before the handle so that it outlives it: giflib keeps this address as UserData.
    Input in{data.data(), data.size(), 0};
    int err = 0;
    std::unique_ptr<GifFileType, Closer> gif(DGifOpen(&in, read_bytes, &err));
    if (!gif) return gif_error(err);

    int transparent = NO_TRANSPARENT_COLOR;
    // Walks the records up to the first image, remembering transparency from graphics control
    // extensions on the way, and returns once that image is drawn.
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return gif_error(gif->Error);
        if (type == TERMINATE_RECORD_TYPE) return corrupt("GIF holds no image");
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return gif_error(gif->Error);
            // ext[0] is the block's length and its data starts at ext + 1; a graphics control
            // block needs four bytes.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
                GraphicsControlBlock gcb;
                if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
            }
            // The remaining sub-blocks must be read through to the terminator, where ext becomes
            // null, or the next record type would be read from inside the extension.
            while (ext != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return gif_error(gif->Error);
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;

        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return gif_error(gif->Error);
        const GifImageDesc& desc = gif->Image;
        if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0) return corrupt("invalid GIF frame");
        // A frame's own colour map takes precedence over the global one.
        const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        if (map == nullptr) return corrupt("GIF frame has no colour map");

        // Some encoders write a zero logical screen; the frame then defines the canvas.
        std::uint64_t cw = gif->SWidth > 0 ? gif->SWidth : std::uint64_t(desc.Left) + desc.Width;
        std::uint64_t ch = gif->SHeight > 0 ? gif->SHeight : std::uint64_t(desc.Top) + desc.Height;
        // Canvas and frame are checked separately, because a frame may be larger than the screen
        // it is drawn on. The products are taken in 64 bits.
        if (cw * ch > kMaxPixels || std::uint64_t(desc.Width) * desc.Height > kMaxPixels)
            return std::unexpected(Error{Error::Code::TooLarge, "image too large"});
        // A 12-bit LZW code stands for at most 4096 pixels, so a frame can claim far more than
        // the rest of the file holds; nothing is allocated for data that could not fill it.
        if (std::uint64_t(desc.Width) * desc.Height > (std::uint64_t(in.size - in.pos) + 1) * 4096)
            return corrupt("GIF data too short for its frame size");

        Image image;
        std::vector<GifPixelType> line;
        try {
            // Zero fill makes each pixel transparent until the frame paints it, including canvas
            // outside the frame.
            image.rgba.assign(cw * ch * 4, 0);
            line.resize(static_cast<std::size_t>(desc.Width));
        } catch (const std::bad_alloc&) {
            return std::unexpected(Error{Error::Code::OutOfMemory, "out of memory"});
        }
        image.width = static_cast<std::uint32_t>(cw);
        image.height = static_cast<std::uint32_t>(ch);

        // Interlaced frames deliver their rows in four passes.
        static constexpr int start[4] = {0, 4, 2, 1};
        // With start, this visits each row once. For height 10 the passes deliver rows 0 and 8,
        // then 4, then 2 and 6, then 1, 3, 5, 7 and 9.
        static constexpr int step[4] = {8, 8, 4, 2};
        const int passes = desc.Interlace ? 4 : 1;
        // Counts across passes, so the interrupt check comes every 64 rows decoded, beginning with
        // the first, whatever the row order.
        std::uint64_t rows_read = 0;
        for (int pass = 0; pass < passes; ++pass) {
            const int first = desc.Interlace ? start[pass] : 0;
            const int stride = desc.Interlace ? step[pass] : 1;
            for (int row = first; row < desc.Height; row += stride) {
                // a long decode can be given up, as a PNG's or JPEG's between rows
                if (rows_read++ % 64 == 0 && runtime::check_interrupt())
                    return std::unexpected(Error{Error::Code::Interrupted, "interrupted"});
                // Rows below the canvas are decoded too, since the compressed stream is sequential
                // and later interlaced passes may return to visible rows.
                if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return gif_error(gif->Error);
                const std::uint64_t y = std::uint64_t(desc.Top) + row;
                if (y >= ch) continue;
                for (int i = 0; i < desc.Width; ++i) {
                    const std::uint64_t x = std::uint64_t(desc.Left) + i;
                    // x only grows along the row, so the rest of it lies off the canvas as well.
                    if (x >= cw) break;
                    const int index = line[i];
                    // Transparent pixels and indices beyond the colour map leave the canvas
                    // untouched. Without a transparent colour the value is -1, which no pixel
                    // index equals.
                    if (index == transparent || index >= map->ColorCount) continue;
                    const GifColorType& c = map->Colors[index];
                    // Rows are packed with four bytes per pixel: on a canvas 10 wide, x 3 and y 2
                    // start at byte 92.
                    std::uint8_t* px = image.rgba.data() + (y * cw + x) * 4;
                    px[0] = c.Red;
                    px[1] = c.Green;
                    px[2] = c.Blue;
                    px[3] = 0xFF;
                }
            }
        }
        // Records after this image are not read; the handle's deleter closes the decoder here as
        // on each early return.
        return image;
    }
}

}  // namespace quorvale::platform::image
