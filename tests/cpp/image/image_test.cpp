#include <gif_lib.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "platform/image/image.hpp"
#include "platform/runtime/interrupt.hpp"

namespace img = quorvale::platform::image;

// The largest single allocation since the last reset: a decoder must not size its buffers by
// what a header claims before the data could fill them.
static std::atomic<std::size_t> largest_allocation{0};

// Not inlined: GCC would otherwise pair the malloc below with a free it takes for a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
    for (std::size_t seen = largest_allocation.load(); n > seen && !largest_allocation.compare_exchange_weak(seen, n);) {
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<std::uint8_t>;

img::Image make_image(std::uint32_t w, std::uint32_t h) {
    img::Image im{w, h, {}};
    im.rgba.resize(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < im.rgba.size(); ++i) im.rgba[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return im;
}

Bytes encode_jpeg(std::uint32_t w, std::uint32_t h, J_COLOR_SPACE space, const Bytes& pixels, int components,
                  bool progressive = false, bool arithmetic = false, bool scan_per_component = false) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = components;
    c.in_color_space = space;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    c.arith_code = arithmetic ? TRUE : FALSE;
    // Sequential, but each component in a scan of its own.
    jpeg_scan_info scans[MAX_COMPONENTS];
    if (scan_per_component) {
        for (int i = 0; i < components; ++i) scans[i] = {1, {i}, 0, 63, 0, 0};
        c.scan_info = scans;
        c.num_scans = components;
    }
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < h) {
        JSAMPROW row = const_cast<unsigned char*>(pixels.data()) + std::size_t{c.next_scanline} * w * components;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    Bytes bytes(out, out + size);
    free(out);
    jpeg_destroy_compress(&c);
    return bytes;
}

int gif_write(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

void put_be32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// A PNG signature and an IHDR chunk claiming the given size; hardly any image data follows.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put_be32(b, 13);
    const std::size_t type_at = b.size();
    for (char c : std::string("IHDR")) b.push_back(static_cast<std::uint8_t>(c));
    put_be32(b, w);
    put_be32(b, h);
    b.insert(b.end(), {8, 6, 0, 0, 0});
    put_be32(b, static_cast<std::uint32_t>(crc32(0, b.data() + type_at, 17)));
    // A short IDAT, so that the header is read completely before the data runs out.
    put_be32(b, 2);
    const std::size_t idat_at = b.size();
    b.insert(b.end(), {'I', 'D', 'A', 'T', 0x78, 0x9C});
    put_be32(b, static_cast<std::uint32_t>(crc32(0, b.data() + idat_at, 6)));
    return b;
}

}  // namespace

TEST(Image, SniffsByMagicBytes) {
    struct Case {
        Bytes data;
        img::Format format;
    } cases[] = {
        {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, img::Format::Png},
        {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A}, img::Format::Unknown},
        {{0xFF, 0xD8, 0xFF, 0xE0}, img::Format::Jpeg},
        {{0xFF, 0xD8}, img::Format::Unknown},
        {{'G', 'I', 'F', '8', '9', 'a'}, img::Format::Gif},
        {{'G', 'I', 'F', '8', '7', 'a'}, img::Format::Gif},
        {{'G', 'I', 'F', '8', '8', 'a'}, img::Format::Unknown},
        {{'B', 'M', 0, 0}, img::Format::Unknown},
        {{}, img::Format::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(img::sniff(c.data), c.format);
    auto r = img::decode(Bytes{'B', 'M', 0, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, img::Error::Code::UnknownFormat);
}

TEST(Image, PngRoundTripIsExact) {
    const auto im = make_image(7, 5);
    auto png = img::encode_png(im);
    ASSERT_TRUE(png) << png.error().text;
    auto back = img::decode(*png);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->width, 7u);
    EXPECT_EQ(back->height, 5u);
    EXPECT_EQ(back->rgba, im.rgba);
}

TEST(Image, PngGreyAndGreyAlphaBecomeRgba) {
    for (png_uint_32 format : {png_uint_32(PNG_FORMAT_GRAY), png_uint_32(PNG_FORMAT_GA)}) {
        const Bytes px = format == PNG_FORMAT_GRAY ? Bytes{0x10, 0x80, 0xF0} : Bytes{0x10, 0x20, 0x80, 0x90, 0xF0, 0xFF};
        png_image pi;
        std::memset(&pi, 0, sizeof pi);
        pi.version = PNG_IMAGE_VERSION;
        pi.width = 3;
        pi.height = 1;
        pi.format = format;
        png_alloc_size_t size = 0;
        ASSERT_TRUE(png_image_write_to_memory(&pi, nullptr, &size, 0, px.data(), 0, nullptr));
        Bytes out(size);
        ASSERT_TRUE(png_image_write_to_memory(&pi, out.data(), &size, 0, px.data(), 0, nullptr));
        out.resize(size);
        auto im = img::decode(out);
        ASSERT_TRUE(im) << im.error().text;
        if (format == PNG_FORMAT_GRAY)
            EXPECT_EQ(im->rgba, (Bytes{0x10, 0x10, 0x10, 0xFF, 0x80, 0x80, 0x80, 0xFF, 0xF0, 0xF0, 0xF0, 0xFF}));
        else
            EXPECT_EQ(im->rgba, (Bytes{0x10, 0x10, 0x10, 0x20, 0x80, 0x80, 0x80, 0x90, 0xF0, 0xF0, 0xF0, 0xFF}));
    }
}

TEST(Image, EncodeRefusesMismatchedBuffer) {
    auto r = img::encode_png(4, 4, Bytes(10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, img::Error::Code::Encode);
}

TEST(Image, JpegRgbDecodesCloseToSource) {
    Bytes rgb;
    for (int i = 0; i < 16 * 16; ++i) rgb.insert(rgb.end(), {200, 40, 90});
    auto im = img::decode(encode_jpeg(16, 16, JCS_RGB, rgb, 3));
    ASSERT_TRUE(im) << im.error().text;
    ASSERT_EQ(im->width, 16u);
    ASSERT_EQ(im->height, 16u);
    for (std::size_t i = 0; i < im->rgba.size(); i += 4) {
        EXPECT_NEAR(im->rgba[i], 200, 3);
        EXPECT_NEAR(im->rgba[i + 1], 40, 3);
        EXPECT_NEAR(im->rgba[i + 2], 90, 3);
        ASSERT_EQ(im->rgba[i + 3], 255);
    }
}

TEST(Image, JpegCmykIsConverted) {
    // libjpeg writes an Adobe marker for CMYK, so the stored values are the inverted convention:
    // C'=255, M'=0, Y'=255, K'=255 is magenta.
    Bytes cmyk;
    for (int i = 0; i < 8 * 8; ++i) cmyk.insert(cmyk.end(), {255, 0, 255, 255});
    auto im = img::decode(encode_jpeg(8, 8, JCS_CMYK, cmyk, 4));
    ASSERT_TRUE(im) << im.error().text;
    EXPECT_NEAR(im->rgba[0], 255, 3);
    EXPECT_NEAR(im->rgba[1], 0, 3);
    EXPECT_NEAR(im->rgba[2], 255, 3);
    EXPECT_EQ(im->rgba[3], 255);
}

TEST(Image, GifFirstFrameWithTransparencyAndInterlace) {
    Bytes out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, gif_write, &err);
    ASSERT_NE(gif, nullptr);
    EGifSetGifVersion(gif, true);
    GifColorType global[2] = {{9, 9, 9}, {8, 8, 8}};
    ColorMapObject* gmap = GifMakeMapObject(2, global);
    ASSERT_EQ(EGifPutScreenDesc(gif, 3, 12, 1, 0, gmap), GIF_OK);
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = 0;
    GifByteType ext[4];
    const std::size_t n = EGifGCBToExtension(&gcb, ext);
    ASSERT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), ext), GIF_OK);
    // A 2x10 interlaced frame at (1, 1) with a local map of 16 colours: row r has colour r.
    GifColorType local[16];
    for (int i = 0; i < 16; ++i) local[i] = {GifByteType(i * 10), GifByteType(100 + i), GifByteType(200 + i)};
    ColorMapObject* lmap = GifMakeMapObject(16, local);
    ASSERT_EQ(EGifPutImageDesc(gif, 1, 1, 2, 10, true, lmap), GIF_OK);
    const int order[] = {0, 8, 4, 2, 6, 1, 3, 5, 7, 9};
    for (int row : order) {
        GifPixelType line[2] = {GifPixelType(row), 0};  // second column is transparent
        ASSERT_EQ(EGifPutLine(gif, line, 2), GIF_OK);
    }
    // A second frame that must be ignored. (It repeats the local map: giflib's encoder leaks the
    // previous frame's copy when a frame has none.)
    ASSERT_EQ(EGifPutImageDesc(gif, 0, 0, 3, 12, false, lmap), GIF_OK);
    for (int r = 0; r < 12; ++r) {
        GifPixelType line[3] = {1, 1, 1};
        ASSERT_EQ(EGifPutLine(gif, line, 3), GIF_OK);
    }
    ASSERT_EQ(EGifCloseFile(gif, &err), GIF_OK);
    GifFreeMapObject(gmap);
    GifFreeMapObject(lmap);

    auto im = img::decode(out);
    ASSERT_TRUE(im) << im.error().text;
    ASSERT_EQ(im->width, 3u);
    ASSERT_EQ(im->height, 12u);
    auto px = [&](int x, int y) {
        const auto* p = im->rgba.data() + (std::size_t(y) * 3 + x) * 4;
        return Bytes{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(px(0, 0), (Bytes{0, 0, 0, 0}));  // outside the frame: transparent
    for (int row = 0; row < 10; ++row) {
        if (row == 0) {
            EXPECT_EQ(px(1, 1), (Bytes{0, 0, 0, 0})) << "index 0 is the transparent colour";
        } else {
            EXPECT_EQ(px(1, 1 + row), (Bytes{GifByteType(row * 10), GifByteType(100 + row), GifByteType(200 + row), 255}))
                << "row " << row;
        }
        EXPECT_EQ(px(2, 1 + row), (Bytes{0, 0, 0, 0}));
    }
    EXPECT_EQ(px(1, 11), (Bytes{0, 0, 0, 0}));
}

TEST(Image, AnInterruptedThreadGivesUpAGifBetweenRows) {
    Bytes out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, gif_write, &err);
    ASSERT_NE(gif, nullptr);
    GifColorType colours[2] = {{9, 9, 9}, {200, 10, 10}};
    ColorMapObject* map = GifMakeMapObject(2, colours);
    ASSERT_EQ(EGifPutScreenDesc(gif, 300, 300, 1, 0, map), GIF_OK);
    ASSERT_EQ(EGifPutImageDesc(gif, 0, 0, 300, 300, false, nullptr), GIF_OK);
    std::vector<GifPixelType> line(300, 1);
    for (int r = 0; r < 300; ++r) ASSERT_EQ(EGifPutLine(gif, line.data(), 300), GIF_OK);
    ASSERT_EQ(EGifCloseFile(gif, &err), GIF_OK);
    GifFreeMapObject(map);
    {
        // a check that lets it go on changes nothing
        quorvale::platform::runtime::InterruptScope scope([](void*) { return false; }, nullptr);
        auto im = img::decode(out);
        ASSERT_TRUE(im) << im.error().text;
        EXPECT_EQ(im->rgba[0], 200);
        EXPECT_EQ(im->rgba.size(), 300u * 300u * 4);
    }
    quorvale::platform::runtime::InterruptScope stopped([](void*) { return true; }, nullptr);
    ASSERT_FALSE(quorvale::platform::runtime::pause_for(std::chrono::seconds(10)));  // its first check says stop
    auto r = img::decode(out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, img::Error::Code::Interrupted);
}

TEST(Image, RefusesHugeDimensionsBeforeAllocating) {
    // PNG: 65535 x 65535 passes libpng's own per-side limit.
    auto png = img::decode(png_header_only(65535, 65535));
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().code, img::Error::Code::TooLarge);
    EXPECT_EQ(png.error().text, "image too large");

    // JPEG: a real file whose frame header is patched to 60000 x 60000.
    Bytes rgb(8 * 8 * 3, 128);
    Bytes jpeg = encode_jpeg(8, 8, JCS_RGB, rgb, 3);
    bool patched = false;
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = 0xEA, jpeg[i + 6] = 0x60, jpeg[i + 7] = 0xEA, jpeg[i + 8] = 0x60;
            patched = true;
            break;
        }
    }
    ASSERT_TRUE(patched);
    auto j = img::decode(jpeg);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().text, "image too large");

    // GIF: a logical screen of 65535 x 65535 around a 1x1 frame.
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 1, 1, 1,
                 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
    auto g = img::decode(gif);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text, "image too large");

    // Within the limit, the missing rows are what fails.
    auto small = img::decode(png_header_only(4096, 4096));
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().code, img::Error::Code::Corrupt);
}

TEST(Image, HeadersClaimingMoreThanTheDataHoldsFailBeforeAllocating) {
    auto patched_jpeg = [](bool progressive) {
        Bytes jpeg = encode_jpeg(8, 8, JCS_RGB, Bytes(8 * 8 * 3, 128), 3, progressive);
        for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
            if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
                jpeg[i + 5] = 0x3E, jpeg[i + 6] = 0x80, jpeg[i + 7] = 0x3E, jpeg[i + 8] = 0x80;  // 16000 x 16000
                return jpeg;
            }
        }
        return Bytes{};
    };
    // A 16000 x 16000 frame whose LZW data is one code.
    const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0x80, 0x3E, 0x80, 0x3E, 0x80, 0, 0, 0, 0, 0, 1, 1, 1,
                       0x2C, 0, 0, 0, 0, 0x80, 0x3E, 0x80, 0x3E, 0, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
    struct Case {
        const char* name;
        Bytes data;
        const char* text;
    } cases[] = {
        {"png", png_header_only(16000, 16000), "PNG data too short for its image size"},
        {"baseline jpeg", patched_jpeg(false), "JPEG data too short for its image size"},
        {"progressive jpeg", patched_jpeg(true), "JPEG data too short for its image size"},
        {"gif", gif, "GIF data too short for its frame size"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.data.empty()) << c.name;
        largest_allocation = 0;
        auto r = img::decode(c.data);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, img::Error::Code::Corrupt) << c.name;
        EXPECT_EQ(r.error().text, c.text) << c.name;
        EXPECT_LT(largest_allocation.load(), std::size_t{1} << 20) << c.name;
    }

    // Deflate packs at most 1032:1; a white image packed over 800:1 still decodes.
    const std::uint32_t side = 2000;
    Bytes raw;
    for (std::uint32_t y = 0; y < side; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), std::size_t{side} * 4, 0xFF);
    }
    uLongf packed_size = compressBound(raw.size());
    Bytes packed(packed_size);
    ASSERT_EQ(compress2(packed.data(), &packed_size, raw.data(), raw.size(), 9), Z_OK);
    packed.resize(packed_size);
    ASSERT_GT(raw.size() / packed.size(), 800u);
    Bytes png = png_header_only(side, side);
    png.resize(png.size() - 14);  // the short IDAT goes
    put_be32(png, static_cast<std::uint32_t>(packed.size()));
    const std::size_t idat_at = png.size();
    png.insert(png.end(), {'I', 'D', 'A', 'T'});
    png.insert(png.end(), packed.begin(), packed.end());
    put_be32(png, static_cast<std::uint32_t>(crc32(0, png.data() + idat_at, static_cast<uInt>(png.size() - idat_at))));
    auto white = img::decode(png);
    ASSERT_TRUE(white) << white.error().text;
    EXPECT_EQ(white->width, side);
    EXPECT_EQ(white->rgba, Bytes(std::size_t{side} * side * 4, 0xFF));
}

TEST(Image, DamagedDataFailsWithoutCrashing) {
    const auto im = make_image(20, 20);
    Bytes png = *img::encode_png(im);
    Bytes rgb(16 * 16 * 3, 77);
    Bytes jpeg = encode_jpeg(16, 16, JCS_RGB, rgb, 3);
    // Truncations of a PNG must fail (libpng needs every row).
    for (std::size_t cut : {9ul, 20ul, 40ul, png.size() / 2, png.size() - 13}) {
        auto r = img::decode(std::span(png.data(), cut));
        EXPECT_FALSE(r) << "cut at " << cut;
    }
    // A cut JPEG, which libjpeg would finish in grey (or, progressive, coarse), fails too, or
    // decodes to the whole picture (the missing bytes were only its end marker).
    Bytes varied(16 * 16 * 3);
    for (std::size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<std::uint8_t>(i * 13 + i / 48 * 7);
    // Arithmetic coding reads zeros past a scan's end without a word, so there a file that
    // lacks only its end marker cannot be told from a cut one and fails too.
    struct JpegCase {
        bool progressive;
        bool arithmetic;
    } jpeg_cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : jpeg_cases) {
        const Bytes whole = encode_jpeg(16, 16, JCS_RGB, varied, 3, c.progressive, c.arithmetic);
        const auto full = img::decode(whole);
        ASSERT_TRUE(full);
        std::size_t failed = 0;
        for (std::size_t cut = whole.size() / 4; cut < whole.size(); ++cut) {
            auto r = img::decode(std::span(whole.data(), cut));
            if (!r) ++failed;
            else EXPECT_EQ(r->rgba, full->rgba) << "cut at " << cut << " of " << whole.size() << ", progressive "
                                                << c.progressive << ", arithmetic " << c.arithmetic;
        }
        EXPECT_GT(failed, 0u);
        auto no_end_marker = img::decode(std::span(whole.data(), whole.size() - 2));
        if (c.arithmetic) EXPECT_FALSE(no_end_marker);
        else ASSERT_TRUE(no_end_marker) << no_end_marker.error().text;
    }
    // A file of one scan per component that ends, or ends its scans, before the last component
    // shows the colours of the components it has, on zeros for the others.
    const Bytes scans = encode_jpeg(16, 16, JCS_RGB, varied, 3, false, false, true);
    ASSERT_TRUE(img::decode(scans));
    std::vector<std::size_t> scan_starts;
    for (std::size_t i = 0; i + 1 < scans.size(); ++i)
        if (scans[i] == 0xFF && scans[i + 1] == 0xDA) scan_starts.push_back(i);
    ASSERT_EQ(scan_starts.size(), 3u);
    for (std::size_t at : {scan_starts[1], scan_starts[2]}) {
        Bytes cut(scans.begin(), scans.begin() + static_cast<std::ptrdiff_t>(at));
        auto r = img::decode(cut);
        ASSERT_FALSE(r) << "cut at " << at;
        EXPECT_EQ(r.error().text, "JPEG data ends before the image does");
        cut.insert(cut.end(), {0xFF, 0xD9});
        r = img::decode(cut);
        ASSERT_FALSE(r) << "end marker at " << at;
        EXPECT_EQ(r.error().text, "JPEG codes no data for some of its components");
    }
    EXPECT_FALSE(img::decode(Bytes{0xFF, 0xD8, 0xFF}));
    EXPECT_FALSE(img::decode(Bytes{'G', 'I', 'F', '8', '9', 'a'}));
    // Random corruption of each format: any result is fine as long as nothing crashes or leaks.
    std::mt19937 rng(7);
    for (const Bytes* base : {&png, &jpeg}) {
        for (int round = 0; round < 300; ++round) {
            Bytes b = *base;
            for (int k = 0; k < 4; ++k) b[8 + rng() % (b.size() - 8)] = static_cast<std::uint8_t>(rng());
            b.resize(8 + rng() % (b.size() - 8));
            auto r = img::decode(b);
            if (r) {
                EXPECT_EQ(r->rgba.size(), std::size_t{r->width} * r->height * 4);
            }
        }
    }
}
