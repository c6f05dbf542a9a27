// WHATWG encodings. UTF-8, UTF-16, "replacement" and x-user-defined are decoded here;
// single-byte encodings through 128-entry tables taken once from ICU, corrected where
// ICU's converter differs from the Encoding Standard; multi-byte ones in encoding_cjk.
#include "platform/text/encoding.hpp"

#include "platform/text/ascii.hpp"
#include "platform/text/encoding_cjk.hpp"
#include "platform/text/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace quorvale::platform::text {
namespace {

// One label and the name of the encoding it stands for. Labels must be written in lower case,
// because encoding_for_label lowers only its input. The name must match a row of kEncodings
// exactly, because the decoders use the row that find_encoding returns for it directly.
struct Label {
    std::string_view label;
    std::string_view name;
};

// The Encoding Standard's label table.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"}, {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"}, {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"}, {"l1", "windows-1252"}, {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"}, {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"},
    {"gb_2312", "GBK"}, {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"}, {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"}, {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"}, {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"}, {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// Selects the branch of decode_with. SingleByte rows go through a table from table_for, MultiByte
// rows through their own function pointer.
enum class Kind : std::uint8_t { Utf8, Utf16Le, Utf16Be, SingleByte, MultiByte, Replacement, UserDefined };

// How one encoding is decoded. table_for works out a row's index from its address, so pass
// references to the elements of kEncodings, never copies of them.
struct Encoding {
    std::string_view name;
    Kind kind;
    const char* icu;  // ICU converter the single-byte table is read from
    // Set for the MultiByte rows and called by decode_with for that kind alone.
    std::string (*multi_byte)(std::string_view) = nullptr;
};

// ICU's converter of the same name is not always the closest to the standard: these are.
const Encoding kEncodings[] = {
    {"UTF-8", Kind::Utf8, nullptr},
    {"IBM866", Kind::SingleByte, "ibm-866"},
    {"ISO-8859-2", Kind::SingleByte, "ISO-8859-2"},
    {"ISO-8859-3", Kind::SingleByte, "ISO-8859-3"},
    {"ISO-8859-4", Kind::SingleByte, "ISO-8859-4"},
    {"ISO-8859-5", Kind::SingleByte, "ISO-8859-5"},
    {"ISO-8859-6", Kind::SingleByte, "ISO-8859-6"},
    {"ISO-8859-7", Kind::SingleByte, "ISO-8859-7"},
    {"ISO-8859-8", Kind::SingleByte, "ISO-8859-8"},
    {"ISO-8859-8-I", Kind::SingleByte, "ISO-8859-8"},
    {"ISO-8859-10", Kind::SingleByte, "ISO-8859-10"},
    {"ISO-8859-13", Kind::SingleByte, "ISO-8859-13"},
    {"ISO-8859-14", Kind::SingleByte, "ISO-8859-14"},
    {"ISO-8859-15", Kind::SingleByte, "ISO-8859-15"},
    {"ISO-8859-16", Kind::SingleByte, nullptr},  // not in ICU's data: own table
    {"KOI8-R", Kind::SingleByte, "KOI8-R"},
    {"KOI8-U", Kind::SingleByte, "ibm-1168"},
    {"macintosh", Kind::SingleByte, "macintosh"},
    {"windows-874", Kind::SingleByte, "windows-874-2000"},
    {"windows-1250", Kind::SingleByte, "windows-1250"},
    {"windows-1251", Kind::SingleByte, "windows-1251"},
    {"windows-1252", Kind::SingleByte, "windows-1252"},
    {"windows-1253", Kind::SingleByte, "ibm-5349"},
    {"windows-1254", Kind::SingleByte, "windows-1254"},
    {"windows-1255", Kind::SingleByte, "ibm-9447"},
    {"windows-1256", Kind::SingleByte, "windows-1256"},
    {"windows-1257", Kind::SingleByte, "windows-1257"},
    {"windows-1258", Kind::SingleByte, "windows-1258"},
    {"x-mac-cyrillic", Kind::SingleByte, "x-mac-cyrillic"},
    {"GBK", Kind::MultiByte, nullptr, cjk::decode_gb18030},
    {"gb18030", Kind::MultiByte, nullptr, cjk::decode_gb18030},
    {"Big5", Kind::MultiByte, nullptr, cjk::decode_big5},
    {"EUC-JP", Kind::MultiByte, nullptr, cjk::decode_euc_jp},
    {"ISO-2022-JP", Kind::MultiByte, nullptr, cjk::decode_iso_2022_jp},
    {"Shift_JIS", Kind::MultiByte, nullptr, cjk::decode_shift_jis},
    {"EUC-KR", Kind::MultiByte, nullptr, cjk::decode_euc_kr},
    {"replacement", Kind::Replacement, nullptr},
    {"UTF-16BE", Kind::Utf16Be, nullptr},
    {"UTF-16LE", Kind::Utf16Le, nullptr},
    {"x-user-defined", Kind::UserDefined, nullptr},
};
// Sizes the per-encoding arrays in table_for, so a new row in kEncodings gets its flag and table
// without another change.
constexpr std::size_t kEncodingCount = std::size(kEncodings);

// ISO-8859-16, 0xA0..0xFF (0x80..0x9F are the C1 controls).
constexpr std::uint16_t kIso885916High[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218,
    0x00AB, 0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D,
    0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0,
    0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB,
    0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6,
    0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1,
    0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC,
    0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x015B,
    0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// Marks a byte that has no character. decode_single_byte appends table entries as they are, so
// such a byte comes out as the replacement character U+FFFD without a special case.
constexpr std::uint16_t kUnmapped = 0xFFFD;


// Compares names exactly, case included, so callers pass a name from kLabels or sniff_bom and not
// a raw label. The pointer refers to a static row and stays valid.
const Encoding* find_encoding(std::string_view name) {
    for (const auto& e : kEncodings)
        if (e.name == name) return &e;
    return nullptr;
}

// Bytes 0x80..0xFF of a single-byte encoding.
using HighTable = std::array<std::uint16_t, 128>;

// Converts each high byte on its own through ICU, then overwrites the entries that must differ.
// Entry 0 belongs to byte 0x80, so a byte's index is its value minus 0x80.
HighTable build_table(const Encoding& e) {
    HighTable t{};
    if (e.name == "ISO-8859-16") {
        // The first 32 entries map to their own byte values and the own table fills the rest: byte
        // 0xA4 lands at index 32 + 4 and becomes 0x20AC, the euro sign.
        for (int i = 0; i < 32; ++i) t[i] = static_cast<std::uint16_t>(0x80 + i);
        for (int i = 0; i < 96; ++i) t[32 + i] = kIso885916High[i];
        return t;
    }
    // Filled before the converter is opened, so a failed open or a byte ICU rejects leaves U+FFFD
    // behind and not zero.
    t.fill(kUnmapped);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(e.icu, &status);
    if (U_FAILURE(status) || conv == nullptr) return t;
    // ICU's default callback writes a substitute character for an unmapped byte. Stopping makes it
    // an error status instead, which the loop below can tell from a real mapping.
    ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    for (int b = 0x80; b <= 0xFF; ++b) {
        char in = static_cast<char>(b);
        UChar out[4];
        // ICU functions do nothing when they are handed a failed status, so without this reset one
        // unmapped byte would spoil all the bytes after it. The converter is reset for the same
        // reason.
        status = U_ZERO_ERROR;
        ucnv_reset(conv);
        // Only a result of exactly one UTF-16 unit is taken, since a table entry holds 16 bits.
        int32_t len = ucnv_toUChars(conv, out, 4, &in, 1, &status);
        if (U_SUCCESS(status) && len == 1) t[b - 0x80] = out[0];
    }
    ucnv_close(conv);
    // Where ICU's nearest converter disagrees with the standard's index.
    auto set = [&](int byte, std::uint16_t cp) { t[byte - 0x80] = cp; };
    if (e.name == "KOI8-U") {
        set(0xAE, 0x045E);
        set(0xBE, 0x040E);
    } else if (e.name == "windows-874") {
        // The standard's index has no character for these bytes, so whatever ICU returned is
        // replaced.
        for (int b : {0xDB, 0xDC, 0xDD, 0xDE, 0xFC, 0xFD, 0xFE, 0xFF}) set(b, kUnmapped);
    } else if (e.name == "windows-1253") {
        set(0xAA, kUnmapped);
    } else if (e.name == "windows-1255") {
        set(0xCA, 0x05BA);
    }
    return t;
}

// Builds a table at its first use and keeps it for the life of the process. Threads that ask for
// the same encoding at once wait for a single build, while different encodings have separate flags
// and do not hold each other up. The reference stays valid because the arrays are static.
const HighTable& table_for(const Encoding& e) {
    static std::array<std::once_flag, kEncodingCount> once;
    static std::array<HighTable, kEncodingCount> tables;
    // The row's position in kEncodings; this holds only for a reference into that array.
    const std::size_t i = static_cast<std::size_t>(&e - kEncodings);
    std::call_once(once[i], [&] { tables[i] = build_table(e); });
    return tables[i];
}

std::string decode_single_byte(std::string_view bytes, const Encoding& e) {
    const HighTable& t = table_for(e);
    std::string out;
    // A lower bound: an ASCII byte stays one byte, but a high byte becomes two or three in UTF-8,
    // so the string may still grow.
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
        if (b < 0x80)
            out += static_cast<char>(b);
        else
            append_utf8(out, t[b - 0x80]);
    }
    return out;
}

// Joins bytes into 16-bit units and surrogate pairs into one character. Whatever cannot be paired
// becomes U+FFFD, so the result is well-formed for any input.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
    std::string out;
    out.reserve(bytes.size());
    // A high surrogate waiting for its partner, or 0 when there is none. Zero can serve as the
    // mark because a stored lead is at least 0xD800.
    std::uint32_t lead = 0;
    std::size_t i = 0;
    // Stops before an odd last byte and leaves i on it, which the check after the loop relies on.
    for (; i + 1 < bytes.size(); i += 2) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        const std::uint32_t unit = little_endian ? (b0 | (b1 << 8)) : ((b0 << 8) | b1);
        if (lead != 0) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // The units 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                lead = 0;
                continue;
            }
            // The waiting lead is replaced alone, and the current unit is then handled below in
            // its own right: 0xD83D followed by 0x0041 gives U+FFFD and "A".
            append_utf8(out, 0xFFFD);
            lead = 0;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
            lead = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            append_utf8(out, 0xFFFD);
        else
            append_utf8(out, unit);
    }
    // A pending lead and an odd last byte together give one U+FFFD, not two.
    if (lead != 0 || i < bytes.size()) append_utf8(out, 0xFFFD);
    return out;
}

std::string decode_with(std::string_view bytes, const Encoding& e) {
    switch (e.kind) {
    case Kind::Utf8:
        return decode_utf8_lossy(bytes);
    case Kind::Utf16Le:
        return decode_utf16(bytes, true);
    case Kind::Utf16Be:
        return decode_utf16(bytes, false);
    case Kind::SingleByte:
        return decode_single_byte(bytes, e);
    case Kind::MultiByte:
        return e.multi_byte(bytes);
    case Kind::Replacement:
        // The whole input collapses into a single U+FFFD, whatever its length; empty input stays
        // empty.
        return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    case Kind::UserDefined: {
        std::string out;
        // High bytes move into the private use area: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
        for (unsigned char b : bytes) append_utf8(out, b < 0x80 ? b : 0xF780 + b - 0x80);
        return out;
    }
    }
    return {};
}

// Length of the well-formed UTF-8 sequence at i, or 0.
std::size_t valid_sequence(std::string_view s, std::size_t i);
// Length of the maximal ill-formed subpart at i (at least 1): the bytes one U+FFFD replaces.
std::size_t broken_prefix(std::string_view s, std::size_t i);

// Walks one sequence from i, which must lie inside s, and returns how many bytes belong together.
// With ok set they form a character; otherwise they are the part to be replaced. valid_sequence
// and broken_prefix are two views of this one walk, so they agree on where a sequence ends.
std::size_t scan_sequence(std::string_view s, std::size_t i, bool* ok) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    const unsigned char b = p[i];
    *ok = true;
    if (b < 0x80) return 1;
    int need = 0;
    // The range allowed for the next continuation byte. Some first bytes narrow it for the second
    // byte, which is enough to rule out bad values before the sequence is complete.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        // After 0xE0 a lower second byte would be an overlong form; after 0xED a higher one would
        // encode a surrogate.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        // After 0xF0 a lower second byte would be an overlong form; after 0xF4 a higher one would
        // pass U+10FFFF.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        *ok = false;
        // Continuation bytes, 0xC0, 0xC1 and anything above 0xF4 cannot start a sequence, so each
        // is replaced singly.
        return 1;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        if (j >= n || p[j] < lo || p[j] > hi) {
            *ok = false;  // the byte that broke the sequence starts the next one
            // For E2 82 41 this returns 2: the first two bytes share one U+FFFD and 41 is then
            // read as "A".
            return j - i;
        }
        // From the third byte on the full continuation range applies again.
        lo = 0x80;
        hi = 0xBF;
    }
    return j - i;
}

std::size_t valid_sequence(std::string_view s, std::size_t i) {
    bool ok;
    std::size_t len = scan_sequence(s, i, &ok);
    return ok ? len : 0;
}

std::size_t broken_prefix(std::string_view s, std::size_t i) {
    bool ok;
    // Meaningful only where valid_sequence returned 0; on a well-formed sequence this is simply
    // its length.
    return scan_sequence(s, i, &ok);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    // The ICU macros below work with int32_t offsets.
    int32_t len = static_cast<int32_t>(s.size());
    int32_t start = 0;
    while (start < len) {
        int32_t next = start;
        UChar32 c;
        // U8_NEXT moves next past one character and sets c negative for ill-formed bytes, which
        // end the trimming. start follows only once the character is known to be white space, so
        // the one that stops the loop is kept.
        U8_NEXT(p, next, len, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    int32_t end = len;
    // The backward walk is bounded by start, so text of nothing but white space ends as an empty
    // view.
    while (end > start) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(p, start, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

// Trims ASCII white space, lowers A-Z and looks for an exact match in kLabels. The returned view
// refers to the static table and not to the argument, so it may outlive the label text.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
    while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
    // The limit is the size of the buffer below. The longest label in kLabels has 19 characters,
    // so a longer input could not match anyway.
    if (label.empty() || label.size() > 32) return std::nullopt;
    char lowered[32];
    for (std::size_t i = 0; i < label.size(); ++i) {
        char c = label[i];
        lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view key(lowered, label.size());
    for (const auto& l : kLabels)
        if (l.label == key) return l.name;
    return std::nullopt;
}

// Reports the encoding that a byte order mark names and the mark's length, so the caller can cut
// it off before decoding. Fewer bytes than a mark needs count as no mark.
std::optional<Bom> sniff_bom(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return Bom{"UTF-8", 3};
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return Bom{"UTF-16BE", 2};
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return Bom{"UTF-16LE", 2};
    return std::nullopt;
}

// Goes by the label alone. A byte order mark is neither obeyed nor removed: under the label
// "utf-8" the bytes EF BB BF stay in the result. An unknown label gives no value, while faulty
// bytes under a known one do not make the call fail.
std::optional<std::string> decode(std::string_view bytes, std::string_view label) {
    auto name = encoding_for_label(label);
    if (!name) return std::nullopt;
    return decode_with(bytes, *find_encoding(*name));
}

std::optional<Decoded> decode_with_bom_sniffing(std::string_view bytes, std::string_view label) {
    // A mark outranks the label, which is then not even looked up, so marked bytes are decoded
    // even under an unknown label.
    if (auto bom = sniff_bom(bytes)) {
        const Encoding& e = *find_encoding(bom->encoding);
        return Decoded{decode_with(bytes.substr(bom->length), e), e.name};
    }
    auto name = encoding_for_label(label);
    if (!name) return std::nullopt;
    const Encoding& e = *find_encoding(*name);
    return Decoded{decode_with(bytes, e), e.name};
}

namespace {

// Length of the run of ASCII bytes at i, eight at a time where it can.
std::size_t ascii_run(std::string_view s, std::size_t i) {
    const std::size_t start = i;
    while (i + 32 <= s.size()) {
        std::uint64_t w[4];
        // memcpy reads the words at any alignment, which a pointer cast would not allow.
        std::memcpy(w, s.data() + i, 32);
        // An ASCII byte has its top bit clear, so one set bit under the mask means that some byte
        // of the block is not ASCII. The block is then left to the finer loops, which find the
        // exact place.
        if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
        i += 32;
    }
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i - start;
}

// End of the well-formed run that starts at i.
std::size_t valid_run_end(std::string_view s, std::size_t i) {
    // Alternates between fast ASCII runs and single multi-byte sequences. It ends at the end of
    // the text or on the first byte of an ill-formed sequence, and callers tell the two apart by
    // comparing with the size.
    for (;;) {
        i += ascii_run(s, i);
        if (i >= s.size()) return i;
        const std::size_t len = valid_sequence(s, i);
        if (len == 0) return i;
        i += len;
    }
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Well-formed stretches are copied whole. If the run stops short of the end, the bytes
        // there are known to be ill-formed, as broken_prefix requires.
        const std::size_t end = valid_run_end(bytes, i);
        out.append(bytes.substr(i, end - i));
        i = end;
        if (i < bytes.size()) {
            out += "\xEF\xBF\xBD";
            // At least one byte is skipped, so the loop advances on any input.
            i += broken_prefix(bytes, i);
        }
    }
    return out;
}

// Empty input counts as valid, since its run ends at once at 0.
bool is_valid_utf8(std::string_view bytes) { return valid_run_end(bytes, 0) == bytes.size(); }

// Returns the first non-empty charset parameter, lower-cased but not checked against kLabels. The
// part before the first ';' is the media type and is never searched.
std::optional<std::string> charset_from_content_type(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        const std::size_t start = pos + 1;
        // pos moves to the next ';' before any of the tests below, so each continue goes on with
        // the following parameter.
        pos = content_type.find(';', start);
        std::string_view piece = trim_white_space(
            content_type.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim_white_space(piece.substr(0, eq));
        // "charset" has 7 characters, so this settles the length before the comparison by index.
        if (key.size() != 7) continue;
        bool is_charset = true;
        for (std::size_t i = 0; i < 7; ++i) {
            char c = key[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != "charset"[i]) is_charset = false;
        }
        if (!is_charset) continue;
        std::string_view value = trim_white_space(piece.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
        while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
        // An empty value does not end the search: in "text/html; charset=; charset=gbk" the second
        // parameter is used.
        if (value.empty()) continue;
        std::string out(value);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return std::nullopt;
}

namespace {

// lower must already be in lower case, and at must not exceed the size, because the unsigned
// difference would wrap.
bool starts_with_lower(std::string_view bytes, std::size_t at, std::string_view lower) {
    if (bytes.size() - at < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i)
        if (ascii_lower(bytes[at + i]) != lower[i]) return false;
    return true;
}

// Name and value are stored in lower case, so prescan_meta_encoding can compare them directly. The
// value is empty for an attribute written without one.
struct Attribute {
    std::string name, value;
};

// "Get an attribute": none at a ">" or where the bytes end.
std::optional<Attribute> prescan_attribute(std::string_view b, std::size_t& i) {
    while (i < b.size() && (ascii_white_space(b[i]) || b[i] == '/')) ++i;
    // i stays on the '>', where the caller's scan picks up again.
    if (i >= b.size() || b[i] == '>') return std::nullopt;
    Attribute a;
    for (;; ++i) {
        if (i >= b.size()) return std::nullopt;
        const char c = b[i];
        // An '=' in first place belongs to the name: "=a=b" has the name "=a" and the value "b".
        if (c == '=' && !a.name.empty()) {
            ++i;
            break;
        }
        if (ascii_white_space(c)) {
            while (i < b.size() && ascii_white_space(b[i])) ++i;
            if (i >= b.size()) return std::nullopt;
            // White space not followed by '=' means that the attribute has no value. i already
            // stands on what follows, ready for the next call.
            if (b[i] != '=') return a;
            ++i;
            break;
        }
        // The '/' or '>' is not consumed; the next call skips the one and stops at the other.
        if (c == '/' || c == '>') return a;
        a.name += ascii_lower(c);
    }
    while (i < b.size() && ascii_white_space(b[i])) ++i;
    if (i >= b.size()) return std::nullopt;
    if (b[i] == '"' || b[i] == '\'') {
        const char quote = b[i++];
        for (; i < b.size(); ++i) {
            if (b[i] == quote) {
                ++i;
                return a;
            }
            a.value += ascii_lower(b[i]);
        }
        return std::nullopt;
    }
    if (b[i] == '>') return a;
    // Only white space or '>' ends an unquoted value, so a '/' inside it is kept.
    for (; i < b.size() && !ascii_white_space(b[i]) && b[i] != '>'; ++i) a.value += ascii_lower(b[i]);
    // A value that runs into the end of the bytes may be cut short, so it is dropped: "iso-8859-1"
    // could be the start of "iso-8859-15".
    if (i >= b.size()) return std::nullopt;
    return a;
}

// The charset named in a meta's content ("text/html; charset=gbk"), already lower-cased.
std::optional<std::string_view> charset_in_meta_content(std::string_view v) {
    std::size_t i = 0;
    for (;;) {
        const std::size_t at = v.find("charset", i);
        if (at == std::string_view::npos) return std::nullopt;
        i = at + 7;
        while (i < v.size() && ascii_white_space(v[i])) ++i;
        // Without an '=' this was just the word, and the search goes on behind it: "charset x;
        // charset=gbk" still yields "gbk".
        if (i >= v.size() || v[i] != '=') continue;
        ++i;
        while (i < v.size() && ascii_white_space(v[i])) ++i;
        if (i >= v.size()) return std::nullopt;
        if (v[i] == '"' || v[i] == '\'') {
            const std::size_t end = v.find(v[i], i + 1);
            // A quote that is never closed means no charset at all, not the rest of the text.
            if (end == std::string_view::npos) return std::nullopt;
            return v.substr(i + 1, end - i - 1);
        }
        std::size_t end = i;
        while (end < v.size() && !ascii_white_space(v[end]) && v[end] != ';') ++end;
        return v.substr(i, end - i);
    }
}

}  // namespace

// Looks for a meta tag that declares the encoding, in the first 1024 bytes only, and steps over
// comments and other tags on the way. i is the one cursor, shared with skip_past and
// prescan_attribute. The result refers to static names and not to bytes.
std::optional<std::string_view> prescan_meta_encoding(std::string_view bytes) {
    const std::string_view b = bytes.substr(0, 1024);
    std::size_t i = 0;
    auto skip_past = [&](std::string_view end, std::size_t from) {
        const std::size_t at = b.find(end, from);
        // When the end mark is missing, the cursor goes to the end of the window, which finishes
        // the scan.
        i = at == std::string_view::npos ? b.size() : at + end.size();
    };
    while (i < b.size()) {
        if (b[i] != '<') {
            ++i;
            continue;
        }
        if (b.substr(i, 4) == "<!--") {
            // Starting at i + 2 lets the dashes that open the comment also close it, so the
            // shortest comment needs two dashes in all.
            skip_past("-->", i + 2);
        } else if (starts_with_lower(b, i, "<meta") && i + 5 < b.size() && (ascii_white_space(b[i + 5]) || b[i + 5] == '/')) {
            // Five characters for the tag's opening; i then stands on the white space or '/'
            // tested above, which prescan_attribute skips.
            i += 5;
            std::vector<std::string> seen;
            bool got_pragma = false;
            // Has no value until a charset source is seen. It becomes true for one found in
            // content, which counts only beside http-equiv="content-type", and false for a charset
            // attribute, which counts alone.
            std::optional<bool> need_pragma;
            std::optional<std::string_view> charset;
            std::string content_value;  // keeps the charset text of a content attribute alive
            while (auto a = prescan_attribute(b, i)) {
                // The first attribute of a name wins and repeats are ignored.
                if (std::find(seen.begin(), seen.end(), a->name) != seen.end()) continue;
                seen.push_back(a->name);
                if (a->name == "http-equiv") {
                    if (a->value == "content-type") got_pragma = true;
                } else if (a->name == "content") {
                    content_value = std::move(a->value);
                    if (!charset) {
                        if (auto named = charset_in_meta_content(content_value)) {
                            // named points into content_value, but the name looked up from it is
                            // static and lives on after this tag.
                            charset = encoding_for_label(*named);
                            need_pragma = true;
                        }
                    }
                } else if (a->name == "charset") {
                    // Replaces a charset found earlier in content; a known one set here is in turn
                    // left alone by a later content attribute.
                    charset = encoding_for_label(a->value);
                    need_pragma = false;
                }
            }
            // A tag that settles nothing does not end the search; the scan continues from where
            // its attributes stopped.
            if (!need_pragma || (*need_pragma && !got_pragma) || !charset) continue;
            // The tag was just read as single ASCII bytes, so the text cannot really be UTF-16.
            if (*charset == "UTF-16BE" || *charset == "UTF-16LE") return "UTF-8";
            if (*charset == "x-user-defined") return "windows-1252";
            return charset;
        } else if ((i + 1 < b.size() && ascii_letter(b[i + 1])) ||
                   (i + 2 < b.size() && b[i + 1] == '/' && ascii_letter(b[i + 2]))) {
            while (i < b.size() && !ascii_white_space(b[i]) && b[i] != '>') ++i;
            // Attributes of other tags are read and thrown away, so that a '>' or a meta tag
            // inside a quoted value is not taken for markup.
            while (prescan_attribute(b, i)) {
            }
        } else if (i + 1 < b.size() && (b[i + 1] == '!' || b[i + 1] == '/' || b[i + 1] == '?')) {
            skip_past(">", i + 1);
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

}  // namespace quorvale::platform::text
