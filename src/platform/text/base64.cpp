/*
 * Encodes bytes in groups of three into four symbols, and decodes by collecting six bits per
 * symbol until a byte is full. Both directions rest on one alphabet string, from which the
 * decoding table is built at compile time. A decoding fault ends the call with a message in place
 * of the bytes.
 */
#include "platform/text/base64.hpp"

#include <array>
#include <cstdint>

namespace quorvale::platform::text {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> v{};
    // -1 marks a byte outside the alphabet, '=' included, so one sign test finds bad symbols.
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return v;
}
constexpr auto kValues = make_values();

std::string symbol_at(const char* what, unsigned char c, std::size_t offset) {
    return what + std::string(" ") + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        // Missing bytes count as zero bits: the single byte 0x4D splits into 010011 and 010000,
        // giving "TQ==".
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected("Invalid input length " + std::to_string(text.size()) + ".");
    std::size_t pad = 0;
    // Only the last two places can be padding. In "A===" the '=' at offset 1 stays in the data and
    // is rejected there.
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data = text.size() - pad;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int v = kValues[c];
        if (v < 0) return std::unexpected(symbol_at(c == '=' ? "Invalid padding symbol" : "Invalid symbol", c, i));
        // Old bits fall off the top unread: at most the low 12 are pending here.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // The bits left over must be zero, or the text is not the canonical form of its bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        // "QR==" ends here: R leaves the bits 0001 over, so offset 1 is reported.
        const std::size_t last = data - 1;
        return std::unexpected(symbol_at("Invalid last symbol", static_cast<unsigned char>(text[last]), last));
    }
    return out;
}

}  // namespace quorvale::platform::text
