// JPEG through libjpeg(-turbo). Its default error handler calls exit(); ours longjmps back.
#include <algorithm>
#include <cstdio>
#include <csetjmp>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "platform/image/image.hpp"
#include "platform/runtime/interrupt.hpp"

namespace quorvale::platform::image {
namespace {

// Progressive files can hold any number of scans, each a full pass over the coefficients.
constexpr int kMaxScans = 1000;

struct JpegJob {
    jpeg_error_mgr err{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    Image* out = nullptr;
    Error::Code code = Error::Code::Corrupt;
    char message[JMSG_LENGTH_MAX] = {};
    bool ok = false;
    bool data_ended = false;    // the file ended before its end marker
    bool short_segment = false;  // a scan's coded data stopped before the scan did
    unsigned scanned = 0;        // bit i: component i was part of a scan
};

void set_message(JpegJob* job, Error::Code code, const char* text) {
    job->code = code;
    std::snprintf(job->message, sizeof job->message, "%s", text);
}

void on_error(j_common_ptr cinfo) {
    auto* job = reinterpret_cast<JpegJob*>(cinfo->err);  // err is the first member
    char text[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, text);
    set_message(job, Error::Code::Corrupt, text);
    std::longjmp(job->jump, 1);
}

void on_output(j_common_ptr) {}

// Warnings are no failures (a JPEG with stray bytes, or without its end marker, still shows
// whole), but for a file that ends inside the coded data: libjpeg then fills the missing rows
// with grey, which would pass for pixels of the picture.
void on_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    auto* job = reinterpret_cast<JpegJob*>(cinfo->err);
    if (cinfo->err->msg_code == JWRN_JPEG_EOF) job->data_ended = true;
    if (cinfo->err->msg_code == JWRN_HIT_MARKER) job->short_segment = true;
}

// Runs before each step of input, so it sees every scan's components while the scan is read.
void on_progress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    auto* job = reinterpret_cast<JpegJob*>(cinfo->err);
    if (d->input_scan_number > 0)
        for (int i = 0; i < d->comps_in_scan; ++i) job->scanned |= 1u << d->cur_comp_info[i]->component_index;
    if (d->input_scan_number > kMaxScans) {
        set_message(job, Error::Code::Corrupt, "too many progressive scans");
        std::longjmp(job->jump, 1);
    }
}

// A progressive file refines every coefficient down to its last bit; a file that ends between
// two of its scans leaves some unrefined (or never sent) and shows coarse.
bool all_scans_read(const jpeg_decompress_struct* cinfo) {
    if (!cinfo->progressive_mode || cinfo->coef_bits == nullptr) return true;
    for (int c = 0; c < cinfo->num_components; ++c)
        for (int k = 0; k < DCTSIZE2; ++k)
            if (cinfo->coef_bits[c][k] != 0) return false;
    return true;
}

// No objects with destructors in this frame: libjpeg may longjmp out of any call below.
void read_steps(jpeg_decompress_struct* cinfo, JpegJob* job) {
    jpeg_mem_src(cinfo, job->data, static_cast<unsigned long>(job->size));
    jpeg_read_header(cinfo, TRUE);
    const JDIMENSION w = cinfo->image_width;
    const JDIMENSION h = cinfo->image_height;
    if (std::uint64_t{w} * h > kMaxPixels) {
        set_message(job, Error::Code::TooLarge, "image too large");
        return;
    }
    // Huffman coding spends at least one bit on each 8x8 block's DC value, so a header can
    // claim far more blocks than the rest of the file codes. Refused before libjpeg allocates
    // its coefficient buffers and we the pixels. (Arithmetic coding has no such floor.)
    if (!cinfo->arith_code) {
        std::uint64_t blocks = 0;
        for (int c = 0; c < cinfo->num_components; ++c) {
            const auto& comp = cinfo->comp_info[c];
            blocks = std::max(blocks, std::uint64_t{comp.width_in_blocks} * comp.height_in_blocks);
        }
        if (std::uint64_t{cinfo->src->bytes_in_buffer} * 8 < blocks) {
            set_message(job, Error::Code::Corrupt, "JPEG data too short for its image size");
            return;
        }
    }
    // libjpeg cannot convert CMYK/YCCK to RGB itself; we take CMYK and convert below.
    const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(cinfo);
    if (cinfo->output_components != 4 || cinfo->output_width != w || cinfo->output_height != h) {
        set_message(job, Error::Code::Corrupt, "unexpected JPEG output layout");
        return;
    }
    try {
        job->out->rgba.resize(std::size_t{w} * h * 4);
    } catch (const std::bad_alloc&) {
        set_message(job, Error::Code::OutOfMemory, "out of memory");
        return;
    }
    std::uint8_t* base = job->out->rgba.data();
    while (cinfo->output_scanline < h) {
        if (cinfo->output_scanline % 64 == 0 && runtime::check_interrupt()) {
            set_message(job, Error::Code::Interrupted, "interrupted");
            return;
        }
        JSAMPROW row = base + std::size_t{cinfo->output_scanline} * w * 4;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) break;
    }
    // An arithmetic decoder reads zeros past the end of its data without a warning: there a
    // file cut short cannot be told from one that lacks only its end marker, and both fail.
    if ((job->data_ended && (cinfo->arith_code || job->short_segment || !all_scans_read(cinfo))) ||
        cinfo->output_scanline < h) {
        set_message(job, Error::Code::Corrupt, "JPEG data ends before the image does");
        return;
    }
    // A sequential file may code each component in a scan of its own; libjpeg leaves one that
    // no scan coded at zero, which shows as colours the picture does not have. (A progressive
    // file's scans are counted by all_scans_read.)
    if (!cinfo->progressive_mode && job->scanned != (1u << cinfo->num_components) - 1) {
        set_message(job, Error::Code::Corrupt,
                    job->data_ended ? "JPEG data ends before the image does"
                                    : "JPEG codes no data for some of its components");
        return;
    }
    if (cmyk) {
        // Adobe writes inverted CMYK, which is what nearly every CMYK JPEG carries.
        const bool inverted = cinfo->saw_Adobe_marker;
        for (std::size_t i = 0; i < job->out->rgba.size(); i += 4) {
            unsigned c = base[i], m = base[i + 1], y = base[i + 2], k = base[i + 3];
            if (!inverted) {
                c = 255 - c;
                m = 255 - m;
                y = 255 - y;
                k = 255 - k;
            }
            base[i] = static_cast<std::uint8_t>(c * k / 255);
            base[i + 1] = static_cast<std::uint8_t>(m * k / 255);
            base[i + 2] = static_cast<std::uint8_t>(y * k / 255);
            base[i + 3] = 0xFF;
        }
    }
    job->out->width = w;
    job->out->height = h;
    job->ok = true;
}

void run(jpeg_decompress_struct* cinfo, JpegJob* job) {
    cinfo->err = jpeg_std_error(&job->err);
    job->err.error_exit = on_error;
    job->err.output_message = on_output;
    job->err.emit_message = on_message;
    if (setjmp(job->jump) == 0) {
        jpeg_create_decompress(cinfo);
        job->progress.progress_monitor = on_progress;
        cinfo->progress = &job->progress;
        read_steps(cinfo, job);
    }
    jpeg_destroy_decompress(cinfo);
}

}  // namespace

Result<Image> decode_jpeg(std::span<const std::uint8_t> data) {
    Image image;
    JpegJob job;
    job.data = data.data();
    job.size = data.size();
    job.out = &image;
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    run(&cinfo, &job);
    if (!job.ok) return std::unexpected(Error{job.code, job.message});
    return image;
}

}  // namespace quorvale::platform::image
