/*
 * Decoders that turn byte strings in the legacy Chinese, Japanese and Korean encodings into UTF-8.
 * Each decoder walks its input once with a small state (pending lead bytes, or a mode for
 * ISO-2022-JP), turns a completed sequence into a numeric pointer, and looks that pointer up in a
 * table of code points. The tables are filled from ICU converters on first use, under a once flag,
 * and afterwards are shared read-only between threads. Bad input never stops a decoder: it appends
 * U+FFFD and goes on, often reading the last bytes again so that an ASCII byte after a broken lead
 * survives.
 */
#include "platform/text/encoding_cjk.hpp"

#include "platform/text/utf8.hpp"

#include <unicode/ucnv.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvale::platform::text::cjk {
namespace {

// Zero can serve as the marker because U+0000 is written on the single-byte path and never looked
// up in a table.
constexpr char32_t kNone = 0;  // no code point at this pointer

void put(std::string& out, char32_t cp) { append_utf8(out, cp); }
void error(std::string& out) { out += "\xEF\xBF\xBD"; }

// The end of a two-byte sequence with trail byte `b` at `i`: its code point, or an error and,
// when `b` is ASCII, `b` read again on its own.
void end_pair(std::string& out, char32_t cp, int b, std::size_t& i) {
    // Callers clear their pending lead before calling. When an ASCII byte is left unconsumed here,
    // the next turn of their loop must see it as a fresh byte; with the lead still set the loop
    // would never advance.
    if (cp != kNone) {
        put(out, cp);
        ++i;
        return;
    }
    error(out);
    // A bad non-ASCII trail is swallowed with its lead under one U+FFFD, while an ASCII trail
    // stays. In EUC-KR, 0x81 0x20 gives U+FFFD and then a space.
    if (b >= 0x80) ++i;
}

// The basic plane's private use area. Most table builders drop such results, so those bytes decode
// as errors; the gb18030 tables keep them.
bool is_private_use(char32_t cp) { return cp >= 0xE000 && cp <= 0xF8FF; }

// Reads code points of one ICU converter, one byte sequence at a time.
class IcuReader {
public:
    explicit IcuReader(const char* name) {
        UErrorCode status = U_ZERO_ERROR;
        conv_ = ucnv_open(name, &status);
        // A converter that cannot be opened is not reported. Every read then gives kNone, and a
        // table built from it has no ICU entries for the rest of the process.
        if (U_FAILURE(status)) conv_ = nullptr;
        if (conv_ != nullptr) {
            status = U_ZERO_ERROR;
            // ICU's default is to substitute U+FFFD for bad bytes, which would land in the tables
            // as if it were a real mapping. Stopping turns those bytes into a failure status,
            // which read maps to kNone.
            ucnv_setToUCallBack(conv_, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        }
    }
    ~IcuReader() {
        if (conv_ != nullptr) ucnv_close(conv_);
    }
    // The reader owns the converter and closes it in the destructor, so a copy would close it
    // twice.
    IcuReader(const IcuReader&) = delete;
    IcuReader& operator=(const IcuReader&) = delete;

    // The single code point the bytes decode to, or kNone.
    char32_t read(std::initializer_list<unsigned char> bytes) {
        if (conv_ == nullptr) return kNone;
        // Room for four bytes, the longest sequence the table builders pass; a longer list would
        // overrun the array.
        char in[4];
        int n = 0;
        for (unsigned char b : bytes) in[n++] = static_cast<char>(b);
        UChar out[4];
        UErrorCode status = U_ZERO_ERROR;
        ucnv_reset(conv_);
        int32_t len = ucnv_toUChars(conv_, out, 4, in, n, &status);
        if (U_FAILURE(status)) return kNone;
        if (len == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
        // A surrogate pair is joined into one code point: D840 DC00 gives 0x10000 + (0x40 << 10) +
        // 0 = 0x20000. Two units that are not a pair are two characters, which a table slot cannot
        // hold, so they end as kNone.
        if (len == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF)
            return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
        return kNone;
    }

private:
    UConverter* conv_ = nullptr;
};

using Index = std::vector<char32_t>;

// --- gb18030 ----------------------------------------------------------------------------

const Index& gb18030_index() {
    static std::once_flag once;
    static Index index;
    std::call_once(once, [] {
        // 126 leads (81 to FE) by 190 trails: 63 from 40 to 7E and 127 from 80 to FE.
        index.assign(126 * 190, kNone);
        IcuReader icu("gb18030");
        for (int lead = 0x81; lead <= 0xFE; ++lead)
            for (int trail = 0x40; trail <= 0xFE; ++trail) {
                if (trail == 0x7F) continue;
                // The trail range skips 7F, so the offset grows by one after it and columns stay
                // contiguous: 7E gives 62 and 80 gives 63. decode_gb18030 must use the same
                // arithmetic.
                const int offset = trail < 0x7F ? 0x40 : 0x41;
                index[(lead - 0x81) * 190 + (trail - offset)] =
                    icu.read({static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)});
            }
        // Overwrites single slots, so it has to run after the ICU loop. For A6D9 the slot is 37 *
        // 190 + 152 = 7182.
        auto set = [](int lead, int trail, char32_t cp) {
            const int offset = trail < 0x7F ? 0x40 : 0x41;
            index[(lead - 0x81) * 190 + (trail - offset)] = cp;
        };
        set(0xA3, 0xA0, 0x3000);
        // The 2022 revision moved these from private use to their standard code points
        // (ICU before 73 has the 2005 table).
        const std::pair<int, char32_t> revised[] = {
            {0xA6D9, 0xFE10}, {0xA6DA, 0xFE12}, {0xA6DB, 0xFE11}, {0xA6DC, 0xFE13},
            {0xA6DD, 0xFE14}, {0xA6DE, 0xFE15}, {0xA6DF, 0xFE16}, {0xA6EC, 0xFE17},
            {0xA6ED, 0xFE18}, {0xA6F3, 0xFE19}, {0xFE59, 0x9FB4}, {0xFE61, 0x9FB5},
            {0xFE66, 0x9FB6}, {0xFE67, 0x9FB7}, {0xFE6D, 0x9FB8}, {0xFE7E, 0x9FB9},
            {0xFE90, 0x9FBA}, {0xFEA0, 0x9FBB},
        };
        for (auto [code, cp] : revised) set(code >> 8, code & 0xFF, cp);
    });
    return index;
}

// Four-byte sequences of the BMP (pointers below 39420), read from ICU's ranges.
const Index& gb18030_ranges() {
    static std::once_flag once;
    static Index index;
    std::call_once(once, [] {
        index.assign(39420, kNone);
        IcuReader icu("gb18030");
        for (int p = 0; p < 39420; ++p) {
            // Splits the pointer into mixed-radix digits of 10, 126 and 10 values below the first
            // byte, the inverse of the sum in decode_gb18030. Pointer 7457 gives 0, 5, 115, 7,
            // that is the bytes 81 35 F4 37.
            const int b1 = p / 12600, b2 = (p / 1260) % 10, b3 = (p / 10) % 126, b4 = p % 10;
            index[p] = icu.read({static_cast<unsigned char>(0x81 + b1), static_cast<unsigned char>(0x30 + b2),
                                 static_cast<unsigned char>(0x81 + b3), static_cast<unsigned char>(0x30 + b4)});
        }
        // Set after the loop so that it replaces whatever ICU gave for this pointer.
        index[7457] = 0xE7C7;
    });
    return index;
}

char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
    // Rejects the gap between the two ranges and anything past the last code point. This also
    // keeps the table access below within its 39420 entries.
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return kNone;
    // Supplementary planes are linear and need no table: 90 30 81 30 is pointer 189000 and gives
    // U+10000, and 1237575 gives U+10FFFF.
    if (pointer >= 189000) return 0x10000 + pointer - 189000;
    return gb18030_ranges()[pointer];
}

// --- jis0208 / jis0212 / big5 / euc-kr --------------------------------------------------

// Shift_JIS pointers 0..11279; pointers 8836..10715 are the private-use rule, not the index.
const Index& jis0208_index() {
    // One table serves three decoders. A Shift_JIS row of 188 is two rows of 94, so the row and
    // cell pointers of EUC-JP and ISO-2022-JP index it directly. They reach at most 93 * 94 + 93 =
    // 8835, just below the private-use block.
    static std::once_flag once;
    static Index index;
    std::call_once(once, [] {
        index.assign(11280, kNone);
        IcuReader icu("ibm-943_P15A-2003");
        for (int p = 0; p < 11280; ++p) {
            if (p >= 8836 && p <= 10715) continue;
            const int lead = p / 188, trail = p % 188;
            // Shift_JIS leads run from 81 to 9F and from E0 to FC, so row 30 is 9F and row 31
            // jumps to E0. Trails skip 7F in the same way.
            const int lead_byte = lead < 0x1F ? lead + 0x81 : lead + 0xC1;
            const int trail_byte = trail < 0x3F ? trail + 0x40 : trail + 0x41;
            char32_t cp = icu.read({static_cast<unsigned char>(lead_byte), static_cast<unsigned char>(trail_byte)});
            if (!is_private_use(cp)) index[p] = cp;
        }
    });
    return index;
}

const Index& jis0212_index() {
    static std::once_flag once;
    static Index index;
    std::call_once(once, [] {
        // 94 rows by 94 cells, each read as a three-byte EUC-JP sequence with the 8F prefix.
        index.assign(94 * 94, kNone);
        IcuReader icu("euc-jp-2007");
        for (int p = 0; p < 94 * 94; ++p) {
            char32_t cp = icu.read({0x8F, static_cast<unsigned char>(0xA1 + p / 94),
                                    static_cast<unsigned char>(0xA1 + p % 94)});
            if (!is_private_use(cp)) index[p] = cp;
        }
    });
    return index;
}

const Index& big5_index() {
    static std::once_flag once;
    static Index index;
    std::call_once(once, [] {
        index.assign(126 * 157, kNone);
        IcuReader icu("ibm-1375_P100-2008");
        for (int lead = 0x81; lead <= 0xFE; ++lead)
            for (int trail = 0x40; trail <= 0xFE; ++trail) {
                // Trails are 40 to 7E and A1 to FE, 157 in all. The second offset closes the gap:
                // 7E gives 62 and A1 gives 63.
                if (trail > 0x7E && trail < 0xA1) continue;
                const int offset = trail < 0x7F ? 0x40 : 0x62;
                const int p = (lead - 0x81) * 157 + (trail - offset);
                // 942 is 6 * 157, so leads 81 to 86 stay kNone and 87 is the first row read from
                // ICU.
                if (p < 942) continue;  // the index starts with the HKSCS rows
                char32_t cp = icu.read({static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)});
                if (!is_private_use(cp)) index[p] = cp;
            }
    });
    return index;
}

const Index& euc_kr_index() {
    static std::once_flag once;
    static Index index;
    std::call_once(once, [] {
        // The trail range 41 to FE is taken as 190 contiguous columns with 7F included, so no
        // offset switch is needed, unlike gb18030.
        index.assign(126 * 190, kNone);
        IcuReader icu("windows-949");
        for (int lead = 0x81; lead <= 0xFE; ++lead)
            for (int trail = 0x41; trail <= 0xFE; ++trail) {
                char32_t cp = icu.read({static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)});
                if (!is_private_use(cp)) index[(lead - 0x81) * 190 + (trail - 0x41)] = cp;
            }
    });
    return index;
}

}  // namespace

// The three pending bytes fill in order, and earlier ones stay set while later ones arrive. The
// checks therefore run from third down to first.
std::string decode_gb18030(std::string_view in) {
    std::string out;
    // A guess for the common case of two input bytes becoming three UTF-8 bytes; the string still
    // grows when the output is longer.
    out.reserve(in.size() * 3 / 2);
    const Index& two = gb18030_index();
    int first = 0, second = 0, third = 0;
    std::size_t i = 0;
    while (i < in.size()) {
        const int b = static_cast<unsigned char>(in[i]);
        if (third != 0) {
            if (b < 0x30 || b > 0x39) {
                // second, third and this byte are read again
                i -= 2;
                first = second = third = 0;
                error(out);
                continue;
            }
            const std::uint32_t pointer = (first - 0x81) * 12600 + (second - 0x30) * 1260 +
                                          (third - 0x81) * 10 + (b - 0x30);
            first = second = third = 0;
            ++i;
            char32_t cp = gb18030_ranges_code_point(pointer);
            if (cp == kNone)
                error(out);
            else
                put(out, cp);
            continue;
        }
        if (second != 0) {
            if (b >= 0x81 && b <= 0xFE) {
                third = b;
                ++i;
                continue;
            }
            // 81 30 41 gives U+FFFD and then "0A", so the digit taken as a second byte is not
            // lost.
            i -= 1;  // second and this byte are read again
            first = second = 0;
            error(out);
            continue;
        }
        if (first != 0) {
            if (b >= 0x30 && b <= 0x39) {
                second = b;
                ++i;
                continue;
            }
            // Any byte that is not a digit settles the pair here, so the lead is cleared before
            // end_pair may leave the byte for another turn.
            const int lead = first;
            first = 0;
            char32_t cp = kNone;
            if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE)) {
                const int offset = b < 0x7F ? 0x40 : 0x41;
                cp = two[(lead - 0x81) * 190 + (b - offset)];
            }
            end_pair(out, cp, b, i);
            continue;
        }
        ++i;
        if (b < 0x80)
            out += static_cast<char>(b);
        else if (b == 0x80)
            put(out, 0x20AC);
        else if (b <= 0xFE)
            first = b;
        else
            error(out);
    }
    // Input that ends inside a sequence yields one U+FFFD, however many bytes were pending.
    if (first != 0 || second != 0 || third != 0) error(out);
    return out;
}

std::string decode_big5(std::string_view in) {
    std::string out;
    out.reserve(in.size() * 3 / 2);
    const Index& index = big5_index();
    int lead = 0;
    std::size_t i = 0;
    while (i < in.size()) {
        const int b = static_cast<unsigned char>(in[i]);
        if (lead != 0) {
            const int l = lead;
            lead = 0;
            // Stays -1 when the trail is out of range, which matches no case below and leads to
            // kNone.
            int pointer = -1;
            if ((b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE)) {
                const int offset = b < 0x7F ? 0x40 : 0x62;
                pointer = (l - 0x81) * 157 + (b - offset);
            }
            // Four pointers decode to a letter and a combining mark.
            switch (pointer) {
            // These bypass the table, whose slots hold one code point each. Pointer 1133 is 88 62:
            // 7 * 157 + 34. The continue belongs to the while loop and so skips end_pair.
            case 1133: put(out, 0xCA); put(out, 0x304); ++i; continue;
            case 1135: put(out, 0xCA); put(out, 0x30C); ++i; continue;
            case 1164: put(out, 0xEA); put(out, 0x304); ++i; continue;
            case 1166: put(out, 0xEA); put(out, 0x30C); ++i; continue;
            default: break;
            }
            char32_t cp = pointer >= 0 ? index[pointer] : kNone;
            end_pair(out, cp, b, i);
            continue;
        }
        ++i;
        if (b < 0x80)
            out += static_cast<char>(b);
        else if (b >= 0x81 && b <= 0xFE)
            lead = b;
        else
            error(out);
    }
    if (lead != 0) error(out);
    return out;
}

// Handles two-byte JIS X 0208 pairs, half-width katakana after 8E, and three-byte JIS X 0212
// sequences after 8F.
std::string decode_euc_jp(std::string_view in) {
    std::string out;
    out.reserve(in.size() * 3 / 2);
    bool jis0212 = false;
    int lead = 0;
    std::size_t i = 0;
    while (i < in.size()) {
        const int b = static_cast<unsigned char>(in[i]);
        if (lead == 0x8E && b >= 0xA1 && b <= 0xDF) {
            lead = 0;
            // Half-width katakana are consecutive in both sets, so B1 gives U+FF71.
            put(out, 0xFF61 - 0xA1 + b);
            ++i;
            continue;
        }
        if (lead == 0x8F && b >= 0xA1 && b <= 0xFE) {
            // The 8F prefix is replaced by the second byte as lead, and the flag remembers which
            // table the final byte must use.
            jis0212 = true;
            lead = b;
            ++i;
            continue;
        }
        if (lead != 0) {
            const int l = lead;
            lead = 0;
            char32_t cp = kNone;
            if (l >= 0xA1 && l <= 0xFE && b >= 0xA1 && b <= 0xFE) {
                // A4 A2 gives 3 * 94 + 1 = 283, which the shared table filled from Shift_JIS 82
                // A0, U+3042.
                const int pointer = (l - 0xA1) * 94 + b - 0xA1;
                cp = jis0212 ? jis0212_index()[pointer] : jis0208_index()[pointer];
            }
            // Cleared on success and failure alike, or the next two-byte pair would be looked up
            // in the wrong table.
            jis0212 = false;
            end_pair(out, cp, b, i);
            continue;
        }
        ++i;
        if (b < 0x80)
            out += static_cast<char>(b);
        else if (b == 0x8E || b == 0x8F || (b >= 0xA1 && b <= 0xFE))
            lead = b;
        else
            error(out);
    }
    if (lead != 0) error(out);
    return out;
}

std::string decode_shift_jis(std::string_view in) {
    std::string out;
    out.reserve(in.size() * 3 / 2);
    const Index& index = jis0208_index();
    int lead = 0;
    std::size_t i = 0;
    while (i < in.size()) {
        const int b = static_cast<unsigned char>(in[i]);
        if (lead != 0) {
            const int l = lead;
            lead = 0;
            int pointer = -1;
            if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC)) {
                const int offset = b < 0x7F ? 0x40 : 0x41;
                // Mirrors the row layout of jis0208_index. The largest pair, FC FC, gives 59 * 188
                // + 187 = 11279, the table's last slot.
                const int lead_offset = l < 0xA0 ? 0x81 : 0xC1;
                pointer = (l - lead_offset) * 188 + b - offset;
            }
            char32_t cp = kNone;
            // Computed because the table leaves these slots empty: F0 40 is pointer 8836 and gives
            // U+E000.
            if (pointer >= 8836 && pointer <= 10715)
                cp = 0xE000 - 8836 + pointer;
            else if (pointer >= 0)
                cp = index[pointer];
            end_pair(out, cp, b, i);
            continue;
        }
        ++i;
        if (b < 0x80)
            out += static_cast<char>(b);
        else if (b == 0x80)
            put(out, 0x80);
        else if (b >= 0xA1 && b <= 0xDF)
            put(out, 0xFF61 - 0xA1 + b);
        else if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC))
            lead = b;
        else
            error(out);
    }
    if (lead != 0) error(out);
    return out;
}

std::string decode_euc_kr(std::string_view in) {
    std::string out;
    out.reserve(in.size() * 3 / 2);
    const Index& index = euc_kr_index();
    int lead = 0;
    std::size_t i = 0;
    while (i < in.size()) {
        const int b = static_cast<unsigned char>(in[i]);
        if (lead != 0) {
            const int l = lead;
            lead = 0;
            char32_t cp = kNone;
            // The range check matches the table's 190 columns. An ASCII trail without a mapping is
            // read again by itself.
            if (b >= 0x41 && b <= 0xFE) cp = index[(l - 0x81) * 190 + (b - 0x41)];
            end_pair(out, cp, b, i);
            continue;
        }
        ++i;
        if (b < 0x80)
            out += static_cast<char>(b);
        else if (b >= 0x81 && b <= 0xFE)
            lead = b;
        else
            error(out);
    }
    if (lead != 0) error(out);
    return out;
}

// A state machine in which escape sequences switch the character set. output_state is the set last
// selected, restored when an escape turns out to be bad; output is true from an escape until the
// next byte that is not ESC.
std::string decode_iso_2022_jp(std::string_view in) {
    enum class St { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
    std::string out;
    out.reserve(in.size() * 3 / 2);
    St state = St::Ascii, output_state = St::Ascii;
    int lead = 0;
    bool output = false;
    std::size_t i = 0;
    // i == in.size() is the end of the stream, which some states still react to.
    for (;;) {
        const bool eof = i >= in.size();
        const int b = eof ? -1 : static_cast<unsigned char>(in[i]);
        switch (state) {
        case St::Ascii:
        case St::Roman:
        case St::Katakana:
        case St::LeadByte:
            // The sole exit. The other states react to the end by reporting an error and falling
            // back to one of these four, so the loop terminates.
            if (eof) return out;
            ++i;
            if (b == 0x1B) {
                state = St::EscapeStart;
                break;
            }
            // Must follow the ESC test: an ESC directly after an escape has to find the flag still
            // set.
            output = false;
            if (state == St::Ascii) {
                // Shift-out and shift-in are rejected here and in Roman, though they are ASCII
                // controls.
                if (b <= 0x7F && b != 0x0E && b != 0x0F)
                    out += static_cast<char>(b);
                else
                    error(out);
            } else if (state == St::Roman) {
                // Roman differs from ASCII in two places: 5C is the yen sign and 7E the overline.
                if (b == 0x5C)
                    put(out, 0xA5);
                else if (b == 0x7E)
                    put(out, 0x203E);
                else if (b <= 0x7F && b != 0x0E && b != 0x0F)
                    out += static_cast<char>(b);
                else
                    error(out);
            } else if (state == St::Katakana) {
                if (b >= 0x21 && b <= 0x5F)
                    put(out, 0xFF61 - 0x21 + b);
                else
                    error(out);
            } else {
                if (b >= 0x21 && b <= 0x7E) {
                    lead = b;
                    state = St::TrailByte;
                } else {
                    error(out);
                }
            }
            break;
        case St::TrailByte:
            // The unfinished pair costs one U+FFFD, but the escape itself is still honoured.
            if (b == 0x1B) {
                state = St::EscapeStart;
                ++i;
                error(out);
            } else if (b >= 0x21 && b <= 0x7E) {
                state = St::LeadByte;
                ++i;
                const int pointer = (lead - 0x21) * 94 + b - 0x21;
                char32_t cp = jis0208_index()[pointer];
                if (cp == kNone)
                    error(out);
                else
                    put(out, cp);
            } else {
                // The end of input, or any other byte, is read again in the lead byte state.
                state = St::LeadByte;
                if (!eof) ++i;
                error(out);
            }
            break;
        case St::EscapeStart:
            if (b == 0x24 || b == 0x28) {
                // lead is free between characters, so it carries the escape's second byte into the
                // next state.
                lead = b;
                state = St::Escape;
                ++i;
            } else {
                output = false;
                state = output_state;
                error(out);  // this byte is read again
            }
            break;
        case St::Escape: {
            const int l = lead;
            lead = 0;
            std::optional<St> next;
            if (l == 0x28 && b == 0x42) next = St::Ascii;
            else if (l == 0x28 && b == 0x4A) next = St::Roman;
            else if (l == 0x28 && b == 0x49) next = St::Katakana;
            else if (l == 0x24 && (b == 0x40 || b == 0x42)) next = St::LeadByte;
            if (next) {
                ++i;
                state = output_state = *next;
                const bool was_output = output;
                output = true;
                // Two escapes with nothing between them give one U+FFFD: 1B 24 42 1B 28 42
                // switches to two-byte mode, then back to ASCII with an error. The first escape of
                // the input finds the flag false and is silent.
                if (was_output) error(out);
            } else {
                // Only the ESC is dropped. Input ending in 1B 28 while in ASCII gives U+FFFD and
                // then "(".
                --i;  // the escape's second byte and this one are read again
                output = false;
                state = output_state;
                error(out);
            }
            break;
        }
        }
    }
}

}  // namespace quorvale::platform::text::cjk
