/*
 * Undoes the content codings of a response body as it arrives, without keeping the whole body.
 * for_header_values turns the header values into a chain of decoder stages, outermost coding
 * first. feed puts coded bytes into the first stage, and each stage hands its output straight to
 * the next through a callback until the last reaches the caller's output. The stages share one
 * error text, and once it is set both feed and finish fail. finish has to follow the last feed,
 * since a stream that stops early is noticed only there.
 */
#include "platform/http/coding.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>

#include "platform/text/ascii.hpp"

namespace quorvale::platform::http {

namespace {

// Size of the output buffer each stage keeps on the stack. Stages call each other while decoding,
// so five stacked codings hold five buffers at once, about 80 KiB.
constexpr std::size_t kPiece = 16384;
// As many codings as a server may stack; more is refused, as each one holds its own window.
constexpr std::size_t kMaxCodings = 5;

// Web content shrinks a few times, rarely fifty; a body that grows far beyond that is built to
// fill memory (a few MB of gzip give GBs, brotli and zstd much more).
constexpr std::uint64_t kBombFloor = 32 * 1024 * 1024;
constexpr std::uint64_t kBombRatio = 200;

enum class Kind { Identity, Gzip, Deflate, Brotli, Zstd, Unknown };

// Expects a token already trimmed; letter case does not matter.
Kind kind_of(std::string_view coding) {
    using text::ascii_iequals;
    if (ascii_iequals(coding, "identity") || ascii_iequals(coding, "none")) return Kind::Identity;
    if (ascii_iequals(coding, "gzip") || ascii_iequals(coding, "x-gzip")) return Kind::Gzip;
    if (ascii_iequals(coding, "deflate")) return Kind::Deflate;
    if (ascii_iequals(coding, "br")) return Kind::Brotli;
    if (ascii_iequals(coding, "zstd")) return Kind::Zstd;
    return Kind::Unknown;
}

std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

}  // namespace

// One coding of the chain. A stage must pass on a false from emit at once and leave error alone
// then, because whoever said stop may already have set it. Emitted views point into the stage's
// own buffer and last only for the call.
struct BodyDecoder::Stage {
    using Emit = std::function<bool(std::string_view)>;
    virtual ~Stage() = default;
    // False on bad data (error set) or when emit said stop.
    virtual bool feed(std::string_view in, const Emit& emit, std::string& error) = 0;
    // No byte came, or the coded stream reached its end.
    virtual bool ended() const = 0;
    virtual const char* name() const = 0;
};

namespace {

// gzip (members one after another, as a file may hold) and deflate (zlib-wrapped, or raw as
// some servers send it).
class ZlibStage final : public BodyDecoder::Stage {
public:
    explicit ZlibStage(bool gzip) : gzip_(gzip) {}
    ~ZlibStage() override {
        if (init_) inflateEnd(&z_);
    }

    bool feed(std::string_view in, const Emit& emit, std::string& error) override {
        if (in.empty() || trailing_) return true;
        if (!init_ && !start(gzip_ ? 16 + MAX_WBITS : MAX_WBITS, error)) return false;
        started_ = true;
        // Keeps input until the first output, in case the stream turns out to be raw. While held_
        // is under 65536 bytes it has every byte so far; once it reaches that size, pieces are no
        // longer added and the raw form is no longer tried.
        if (!gzip_ && !raw_ && produced_ == 0 && held_.size() < 65536) held_.append(in);
        return run(in, emit, error);
    }
    bool ended() const override { return !started_ || done_; }
    const char* name() const override { return gzip_ ? "gzip" : "deflate"; }

private:
    // The sign and size of window_bits choose the format in zlib: 16 + MAX_WBITS reads gzip,
    // MAX_WBITS reads zlib-wrapped data, -MAX_WBITS reads raw deflate.
    bool start(int window_bits, std::string& error) {
        z_ = z_stream{};
        if (inflateInit2(&z_, window_bits) != Z_OK) {
            error = "out of memory";
            return false;
        }
        init_ = true;
        return true;
    }

    bool run(std::string_view in, const Emit& emit, std::string& error) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        unsigned char buf[kPiece];
        for (;;) {
            // done_ may be left from an earlier feed, as a member can end exactly where a piece
            // does. What follows it is then judged when the next piece comes.
            if (done_) {
                if (z_.avail_in == 0) return true;
                // Another gzip member follows; anything else after the end is not body.
                if (!gzip_ || *z_.next_in != 0x1f) {
                    trailing_ = true;
                    return true;
                }
                // Keeps the gzip mode and the input position, so reading goes on at the 0x1f byte.
                inflateReset(&z_);
                done_ = false;
                member_ = true;
                member_out_ = 0;
            }
            z_.next_out = buf;
            z_.avail_out = sizeof buf;
            const int rc = inflate(&z_, Z_NO_FLUSH);
            const std::size_t out = sizeof buf - z_.avail_out;
            produced_ += out;
            member_out_ += out;
            if (out > 0 && !emit(std::string_view(reinterpret_cast<char*>(buf), out))) return false;
            if (rc == Z_STREAM_END) {
                done_ = true;
                continue;
            }
            if (rc == Z_OK || rc == Z_BUF_ERROR) {
                // Room left in the buffer means zlib has nothing more to give for this input. A
                // full buffer may hide more, so the loop goes round even with no input left: 40000
                // bytes come out as 16384, 16384 and 7232, and the last ends the call.
                if (z_.avail_in == 0 && z_.avail_out != 0) return true;
                if (rc == Z_BUF_ERROR && z_.avail_out != 0) return true;
                continue;
            }
            // Applies only before the later member gives output; one that breaks after that is
            // reported as bad data.
            if (member_ && member_out_ == 0) {
                // Bytes after a member that only looked like the next one.
                trailing_ = true;
                done_ = true;
                return true;
            }
            if (!gzip_ && !raw_ && produced_ == 0 && held_.size() < 65536) {
                // No zlib header: the raw form, from its first byte.
                inflateEnd(&z_);
                // Cleared before start, so that a failed start does not make the destructor free
                // the state a second time.
                init_ = false;
                raw_ = true;
                if (!start(-MAX_WBITS, error)) return false;
                // held_ already includes the current piece, so the rest of in is dropped and all
                // is replayed. A one-byte first piece cannot fail yet, as a zlib header has two
                // bytes; when the second byte fails the check, both are read again as raw. raw_
                // keeps this from happening twice.
                std::string again = std::move(held_);
                held_.clear();
                return run(again, emit, error);
            }
            error = std::string("invalid ") + name() + " data: " + (z_.msg != nullptr ? z_.msg : "error " + std::to_string(rc));
            return false;
        }
    }

    bool gzip_;
    // zlib's state points back to this struct, so it must stay at one address; stages are held by
    // pointer and do not move.
    z_stream z_{};
    bool init_ = false;
    bool started_ = false;
    bool done_ = false;
    bool trailing_ = false;
    bool member_ = false;  // a later gzip member is being read
    bool raw_ = false;
    std::size_t produced_ = 0;
    std::size_t member_out_ = 0;
    std::string held_;  // deflate: what came before the first output, for the raw form
};

// Reads a single brotli stream; bytes after its end are ignored.
class BrotliStage final : public BodyDecoder::Stage {
public:
    BrotliStage() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~BrotliStage() override {
        if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
    }

    bool feed(std::string_view in, const Emit& emit, std::string& error) override {
        if (in.empty() || done_) return true;
        // A failed allocation in the constructor is reported here, at the first bytes.
        if (state_ == nullptr) {
            error = "out of memory";
            return false;
        }
        started_ = true;
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
        std::size_t avail_in = in.size();
        std::uint8_t buf[kPiece];
        for (;;) {
            std::uint8_t* next_out = buf;
            std::size_t avail_out = sizeof buf;
            // Advances next_in and avail_in itself. When it asks for more output room, none of the
            // results below match and the loop calls it again with an empty buffer.
            const auto rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
            const std::size_t out = sizeof buf - avail_out;
            if (out > 0 && !emit(std::string_view(reinterpret_cast<char*>(buf), out))) return false;
            if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
                done_ = true;
                return true;
            }
            if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
            if (rc == BROTLI_DECODER_RESULT_ERROR) {
                error = std::string("invalid br data: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_));
                return false;
            }
        }
    }
    bool ended() const override { return !started_ || done_; }
    const char* name() const override { return "br"; }

private:
    BrotliDecoderState* state_;
    bool started_ = false;
    bool done_ = false;
};

// Reads zstd frames one after another. Bytes after a frame are taken as the start of the next, so
// unlike the other stages this one does not skip trailing data.
class ZstdStage final : public BodyDecoder::Stage {
public:
    ZstdStage() : stream_(ZSTD_createDStream()) {
        if (stream_ != nullptr) ZSTD_initDStream(stream_);
    }
    ~ZstdStage() override {
        if (stream_ != nullptr) ZSTD_freeDStream(stream_);
    }

    bool feed(std::string_view in, const Emit& emit, std::string& error) override {
        if (in.empty()) return true;
        if (stream_ == nullptr) {
            error = "out of memory";
            return false;
        }
        started_ = true;
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        char buf[kPiece];
        for (;;) {
            ZSTD_outBuffer output{buf, sizeof buf, 0};
            const std::size_t read = input.pos;
            const std::size_t rc = ZSTD_decompressStream(stream_, &output, &input);
            if (ZSTD_isError(rc)) {
                error = std::string("invalid zstd data: ") + ZSTD_getErrorName(rc);
                return false;
            }
            if (output.pos > 0 && !emit(std::string_view(buf, output.pos))) return false;
            // 0: a frame has ended and all of it is out. The call after a frame that filled the
            // buffer exactly reads nothing and asks for the next frame's header: still ended.
            if (rc == 0) frame_done_ = true;
            else if (input.pos > read || output.pos > 0) frame_done_ = false;
            // A full buffer may leave decoded bytes inside the library, so another call is made
            // even when the input is used up.
            if (input.pos == input.size && output.pos < output.size) return true;
        }
    }
    bool ended() const override { return !started_ || frame_done_; }
    const char* name() const override { return "zstd"; }

private:
    ZSTD_DStream* stream_;
    bool started_ = false;
    bool frame_done_ = false;
};

}  // namespace

BodyDecoder::BodyDecoder(std::vector<std::unique_ptr<Stage>> stages) : stages_(std::move(stages)) {}
// Defined after Stage, because deleting the stages needs the complete type.
BodyDecoder::~BodyDecoder() = default;

// Several header values count as one list, in order. Returns null when there is nothing to undo or
// when one coding is unknown, wherever it stands, since the chain could not be undone in full.
std::unique_ptr<BodyDecoder> BodyDecoder::for_header_values(const std::vector<std::string>& values) {
    std::vector<Kind> kinds;
    for (const auto& value : values) {
        std::string_view rest = value;
        while (true) {
            const auto comma = rest.find(',');
            const std::string_view token = trim(rest.substr(0, comma));
            if (!token.empty()) {
                const Kind kind = kind_of(token);
                if (kind == Kind::Unknown) return nullptr;
                if (kind != Kind::Identity) kinds.push_back(kind);
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (kinds.empty()) return nullptr;
    std::vector<std::unique_ptr<Stage>> stages;
    if (kinds.size() > kMaxCodings) {
        // A decoder without stages but with its error set: feed and finish both fail, even for an
        // empty body.
        auto refused = std::unique_ptr<BodyDecoder>(new BodyDecoder({}));
        refused->error_ = "more than " + std::to_string(kMaxCodings) + " content codings";
        return refused;
    }
    // The last coding named was applied last: it comes off first.
    for (auto it = kinds.rbegin(); it != kinds.rend(); ++it) {
        switch (*it) {
            case Kind::Gzip: stages.push_back(std::make_unique<ZlibStage>(true)); break;
            case Kind::Deflate: stages.push_back(std::make_unique<ZlibStage>(false)); break;
            case Kind::Brotli: stages.push_back(std::make_unique<BrotliStage>()); break;
            case Kind::Zstd: stages.push_back(std::make_unique<ZstdStage>()); break;
            default: break;
        }
    }
    return std::unique_ptr<BodyDecoder>(new BodyDecoder(std::move(stages)));
}

// Runs bytes through the given stage and, by recursion, through those after it; past the last
// stage they go to out. A false from any depth unwinds the whole chain within the same call.
bool BodyDecoder::push(std::size_t stage, std::string_view bytes, const Output& out) {
    if (stage == stages_.size()) return out(bytes);
    return stages_[stage]->feed(bytes, [&](std::string_view piece) { return push(stage + 1, piece, out); }, error_);
}

bool BodyDecoder::feed(std::string_view bytes, const Output& out) {
    if (!error_.empty()) return false;
    // Counted before decoding, so the output of this piece is measured against a total that
    // includes it.
    coded_ += bytes.size();
    return push(0, bytes, [&](std::string_view piece) {
        decoded_ += piece.size();
        // Both limits must be passed. With 100,000 coded bytes the ratio is exceeded near 20
        // million, but the floor lets output go on to 33,554,432 bytes. With 1,000,000 coded bytes
        // the ratio decides, at 200,000,200. The piece that crosses the limit is not passed on.
        if (decoded_ > kBombFloor && decoded_ / kBombRatio > coded_) {
            error_ = "the body expands more than " + std::to_string(kBombRatio) +
                     "-fold when decoded (a compression bomb)";
            return false;
        }
        // A false from here leaves error_ empty, which tells a stop by the receiver from a
        // decoding failure.
        return out(piece);
    });
}

bool BodyDecoder::finish() {
    if (!error_.empty()) return false;
    // Goes from the outermost coding inwards, so a cut body is blamed on the first stream left
    // open. Stages that got no bytes count as ended, so an empty body passes.
    for (const auto& stage : stages_) {
        if (!stage->ended()) {
            error_ = std::string("the body ends inside its ") + stage->name() + " stream (cut short)";
            return false;
        }
    }
    return true;
}

}  // namespace quorvale::platform::http
