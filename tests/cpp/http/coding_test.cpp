// The content decoder on its own: whole, cut and corrupt streams of every coding it knows.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <expected>

#include "platform/http/coding.hpp"

namespace http = quorvale::platform::http;

namespace {

const std::string kText = [] {
    std::string t;
    for (int i = 0; i < 400; ++i) t += "line " + std::to_string(i) + " of the body\n";
    return t;
}();

// window_bits: 16 + 15 gzip, 15 zlib, -15 raw deflate
std::string deflated(const std::string& text, int window_bits) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string zstd(const std::string& text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
    return out;
}

// "brotli body, " 40 times
const std::string kBrotliText = [] {
    std::string t;
    for (int i = 0; i < 40; ++i) t += "brotli body, ";
    return t;
}();
const std::string kBrotli("\x1b\x07\x02\xf8\xc5\x6d\x6c\x5d\xf9\xde\x25\x1e\x21\x10\xa2\x53\x10\x18\x0d\x5c\xab\xed\x4d\xa0\xfa\x09",
                          26);

std::string cut(std::string s, std::size_t n) { return s.substr(0, s.size() - n); }
std::string flipped(std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x5a);
    return s;
}

// The body as the decoder hands it over when the coded bytes come in pieces of `step`, or its error.
std::expected<std::string, std::string> decode(const std::string& coding, const std::string& coded, std::size_t step = 7) {
    auto decoder = http::BodyDecoder::for_header_values({coding});
    if (!decoder) return std::unexpected("no decoder");
    std::string body;
    const auto out = [&](std::string_view piece) {
        body.append(piece);
        return true;
    };
    for (std::size_t at = 0; at < coded.size(); at += step)
        if (!decoder->feed(std::string_view(coded).substr(at, step), out)) return std::unexpected(decoder->error());
    if (!decoder->finish()) return std::unexpected(decoder->error());
    return body;
}

}  // namespace

TEST(HttpCoding, WholeStreamsDecodeAndBrokenOnesFail) {
    const std::string gzip = deflated(kText, 16 + MAX_WBITS);
    const std::string zlib = deflated(kText, MAX_WBITS);
    const std::string zst = zstd(kText);
    struct Case {
        const char* name;
        std::string coding;
        std::string coded;
        std::string body;   // when whole
        const char* error;  // else what the error says
    };
    const Case cases[] = {
        {"gzip", "gzip", gzip, kText, nullptr},
        {"x-gzip, in capitals", "X-GZIP", gzip, kText, nullptr},
        {"two gzip members", "gzip", gzip + deflated("more", 16 + MAX_WBITS), kText + "more", nullptr},
        {"gzip, then bytes that are no member", "gzip", gzip + "\x1f junk", kText, nullptr},
        {"gzip cut in half", "gzip", cut(gzip, gzip.size() / 2), "", "ends inside its gzip stream"},
        {"gzip without its trailer", "gzip", cut(gzip, 8), "", "ends inside its gzip stream"},
        {"gzip, second member cut", "gzip", gzip + cut(deflated("more", 16 + MAX_WBITS), 3), "", "ends inside its gzip stream"},
        {"gzip with a wrong checksum", "gzip", flipped(gzip, gzip.size() - 6), "", "invalid gzip data"},
        {"deflate", "deflate", zlib, kText, nullptr},
        {"raw deflate", "deflate", deflated(kText, -MAX_WBITS), kText, nullptr},
        {"deflate cut", "deflate", cut(zlib, 10), "", "ends inside its deflate stream"},
        {"br", "br", kBrotli, kBrotliText, nullptr},
        {"br cut", "br", cut(kBrotli, 5), "", "ends inside its br stream"},
        {"br corrupt", "br", flipped(kBrotli, 3), "", "invalid br data"},
        {"zstd", "zstd", zst, kText, nullptr},
        {"zstd cut", "zstd", cut(zst, 4), "", "ends inside its zstd stream"},
        {"an empty body", "gzip", "", "", nullptr},
        // a body of exactly the decoder's piece size, and a multiple of it
        {"zstd of 16 KiB", "zstd", zstd(std::string(16384, 'z')), std::string(16384, 'z'), nullptr},
        {"zstd of 64 KiB", "zstd", zstd(kText + std::string(65536 - kText.size(), '.')), kText + std::string(65536 - kText.size(), '.'), nullptr},
    };
    for (const Case& k : cases) {
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
            auto got = decode(k.coding, k.coded, step);
            if (k.error == nullptr) {
                ASSERT_TRUE(got) << k.name << " step " << step << ": " << got.error();
                EXPECT_EQ(*got, k.body) << k.name << " step " << step;
            } else {
                ASSERT_FALSE(got) << k.name << " step " << step << " came back as " << got->size() << " bytes";
                EXPECT_NE(got.error().find(k.error), std::string::npos) << k.name << ": " << got.error();
            }
        }
    }
}

TEST(HttpCoding, CodingListsAndValues) {
    // applied in the order named: zstd over deflate over the text, undone the other way round
    const std::string stacked = zstd(deflated(kText, MAX_WBITS));
    auto decoder = http::BodyDecoder::for_header_values({"deflate", " identity , zstd"});
    ASSERT_TRUE(decoder);
    std::string body;
    ASSERT_TRUE(decoder->feed(stacked, [&](std::string_view piece) {
        body.append(piece);
        return true;
    }));
    ASSERT_TRUE(decoder->finish()) << decoder->error();
    EXPECT_EQ(body, kText);

    // nothing to undo, or a coding it does not know: the body stays as it came
    for (const std::vector<std::string>& values :
         {std::vector<std::string>{}, {"identity"}, {" , "}, {"compress"}, {"gzip", "unknown"}})
        EXPECT_FALSE(http::BodyDecoder::for_header_values(values)) << values.size();

    auto six = http::BodyDecoder::for_header_values({"gzip, gzip, gzip, gzip, gzip, gzip"});
    ASSERT_TRUE(six);
    EXPECT_FALSE(six->feed("x", [](std::string_view) { return true; }));
    EXPECT_NE(six->error().find("more than 5"), std::string::npos);
}

// A body built to fill memory stops with an error once it has grown large and far beyond
// what came in; a large body that merely compresses well is kept.
TEST(HttpCoding, CompressionBombsAreRefused) {
    const std::string zeros(64 * 1024 * 1024, '\0');
    for (const auto& [coding, coded] : {std::pair<std::string, std::string>{"gzip", deflated(zeros, 16 + MAX_WBITS)},
                                        {"zstd", zstd(zeros)},
                                        {"gzip, gzip", deflated(deflated(zeros, 16 + MAX_WBITS), 16 + MAX_WBITS)}}) {
        auto got = decode(coding, coded, 65536);
        ASSERT_FALSE(got) << coding;
        EXPECT_NE(got.error().find("compression bomb"), std::string::npos) << coding << ": " << got.error();
    }
    std::string hex(40 * 1024 * 1024, '0');
    std::uint32_t x = 12345;
    for (char& c : hex) c = "0123456789abcdef"[(x = x * 1664525u + 1013904223u) >> 28];
    auto kept = decode("zstd", zstd(hex), 65536);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->size(), hex.size());
}
