// PNG through libpng's classic API: the simplified reader would apply gamma correction, which
// changes pixel values that the screenshot comparison must see as stored.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/image/image.hpp"
#include "platform/runtime/interrupt.hpp"

namespace quorvale::platform::image {
namespace {

// Everything that must survive a longjmp lives here, outside the frames that libpng unwinds.
struct PngJob {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    Image* out = nullptr;
    std::vector<png_bytep>* rows = nullptr;
    Error::Code code = Error::Code::Corrupt;
    char message[256] = {};
    bool ok = false;
};

void set_message(PngJob* job, Error::Code code, const char* text) {
    job->code = code;
    std::snprintf(job->message, sizeof job->message, "%s", text);
}

void on_error(png_structp png, png_const_charp msg) {
    auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
    set_message(job, Error::Code::Corrupt, msg ? msg : "invalid PNG data");
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep dst, png_size_t n) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    if (n > job->size - job->pos) png_error(png, "unexpected end of PNG data");
    std::memcpy(dst, job->data + job->pos, n);
    job->pos += n;
}

// No objects with destructors in this frame: libpng may longjmp out of any call below.
void read_steps(png_structp png, png_infop info, PngJob* job) {
    png_set_read_fn(png, job, read_bytes);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    if (std::uint64_t{w} * h > kMaxPixels) {
        set_message(job, Error::Code::TooLarge, "image too large");
        return;
    }
    // Deflate makes at most 1032 bytes of each byte it reads, so a header can claim far more
    // rows than the rest of the file holds; the pixel buffer is only allocated for data that
    // could fill it.
    const std::uint64_t bits = std::uint64_t{png_get_bit_depth(png, info)} * png_get_channels(png, info);
    const std::uint64_t least_data = (std::uint64_t{w} * h * bits + 7) / 8;
    if ((job->size - job->pos) * std::uint64_t{1032} < least_data) {
        set_message(job, Error::Code::Corrupt, "PNG data too short for its image size");
        return;
    }
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t{w} * 4) {
        set_message(job, Error::Code::Corrupt, "unexpected PNG row layout");
        return;
    }
    try {
        job->out->rgba.resize(std::size_t{w} * h * 4);
        job->rows->resize(h);
    } catch (const std::bad_alloc&) {
        set_message(job, Error::Code::OutOfMemory, "out of memory");
        return;
    }
    for (png_uint_32 y = 0; y < h; ++y) (*job->rows)[y] = job->out->rgba.data() + std::size_t{y} * w * 4;
    // png_read_image's loop, row by row, so that a long decode can be given up
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < h; ++y) {
            if (y % 64 == 0 && runtime::check_interrupt()) {
                set_message(job, Error::Code::Interrupted, "interrupted");
                return;
            }
            png_read_row(png, (*job->rows)[y], nullptr);
        }
    }
    job->out->width = w;
    job->out->height = h;
    job->ok = true;
}

void run(PngJob* job) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, on_error, on_warning);
    if (png == nullptr) {
        set_message(job, Error::Code::OutOfMemory, "out of memory");
        return;
    }
    png_infop info = png_create_info_struct(png);
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        read_steps(png, info, job);
    } else if (info == nullptr) {
        set_message(job, Error::Code::OutOfMemory, "out of memory");
    }
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
}

}  // namespace

Result<Image> decode_png(std::span<const std::uint8_t> data) {
    Image image;
    std::vector<png_bytep> rows;
    PngJob job;
    job.data = data.data();
    job.size = data.size();
    job.out = &image;
    job.rows = &rows;
    run(&job);
    if (!job.ok) return std::unexpected(Error{job.code, job.message});
    return image;
}

}  // namespace quorvale::platform::image
