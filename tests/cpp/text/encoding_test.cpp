/*
 * Pins down the text decoders with tables of input bytes and the exact UTF-8 they must give. The
 * cases follow the order in which an encoding is settled: a label is resolved to a canonical name,
 * bytes are decoded under it, and then a byte order mark, a Content-Type value or a meta tag
 * supplies the encoding. Malformed input is expected to yield U+FFFD, whereas an unknown label
 * yields no result. Two closing sweeps run over the shared list of canonical names, with random
 * bytes and with fixed upper-half bytes.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <random>
#include <string>

#include "platform/text/encoding.hpp"

namespace text = quorvale::platform::text;

namespace {
// Spelling and case matter here: the label test expects each entry to come back exactly as
// written. A name added to this list is also picked up by the random-byte and upper-half tests.
const char* kNames[] = {
    "UTF-8", "IBM866", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6",
    "ISO-8859-7", "ISO-8859-8", "ISO-8859-8-I", "ISO-8859-10", "ISO-8859-13", "ISO-8859-14",
    "ISO-8859-15", "ISO-8859-16", "KOI8-R", "KOI8-U", "macintosh", "windows-874",
    "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254",
    "windows-1255", "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "GBK",
    "gb18030", "Big5", "EUC-JP", "ISO-2022-JP", "Shift_JIS", "EUC-KR", "replacement",
    "UTF-16BE", "UTF-16LE", "x-user-defined",
};
// U+FFFD in UTF-8. The number of copies in an expected value says how many separate errors the
// decoder must report.
const std::string kFffd = "\xEF\xBF\xBD";

// The 128 bytes from 0x80 to 0xFF in ascending order. The counter is an int so that it can pass
// 0xFF and end the loop.
std::string high_bytes() {
    std::string s;
    for (int b = 0x80; b <= 0xFF; ++b) s += static_cast<char>(b);
    return s;
}
}  // namespace

// Lookup ignores case and surrounding white space and answers with the encoding's name, which may
// differ from the label: latin1, us-ascii and ISO-8859-1 all resolve to windows-1252. A label with
// anything left over, such as "utf-8 x", matches nothing.
TEST(EncodingLabels, Table) {
    struct Case {
        const char* label;
        const char* name;  // nullptr: unknown
    } cases[] = {
        {"utf-8", "UTF-8"},
        {" UTF8\t", "UTF-8"},
        {"unicode-1-1-utf-8", "UTF-8"},
        {"latin1", "windows-1252"},
        {"ISO-8859-1", "windows-1252"},
        {"us-ascii", "windows-1252"},
        {"ascii", "windows-1252"},
        {"iso-8859-9", "windows-1254"},
        {"tis-620", "windows-874"},
        {"koi8-ru", "KOI8-U"},
        {"logical", "ISO-8859-8-I"},
        {"gb2312", "GBK"},
        {"big5-hkscs", "Big5"},
        {"windows-31j", "Shift_JIS"},
        {"ks_c_5601-1987", "EUC-KR"},
        {"iso-2022-kr", "replacement"},
        {"utf-16", "UTF-16LE"},
        {"unicodefffe", "UTF-16BE"},
        {"x-user-defined", "x-user-defined"},
        {"utf-7", nullptr},
        {"", nullptr},
        {"utf-8 x", nullptr},
        {"\xC2\xA0utf-8", nullptr},  // only ASCII white space is trimmed
        {"iso-8859-1-and-a-very-long-tail-beyond-any-label", nullptr},
    };
    for (const auto& c : cases) {
        auto got = text::encoding_for_label(c.label);
        if (c.name == nullptr) {
            EXPECT_FALSE(got) << c.label;
        } else {
            // Stops the test here on a missing result, because the next line dereferences it.
            ASSERT_TRUE(got) << c.label;
            EXPECT_EQ(*got, c.name) << c.label;
        }
    }
    // Every canonical name is also a label of itself.
    for (const char* name : kNames) EXPECT_EQ(text::encoding_for_label(name), name) << name;
}

// Bytes a table leaves unmapped become one U+FFFD each, as 0xDB and 0xFF do in windows-874, while
// windows-1252 passes 0x81 through as U+0081. x-user-defined moves the upper half to U+F780 and
// up, so 0xFF becomes U+F7FF. The replacement encoding gives a single U+FFFD for input of whatever
// length, but nothing for empty input.
TEST(EncodingDecode, SingleByteTable) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string want;
    } cases[] = {
        {"latin1", "caf\xE9", "caf\xC3\xA9"},
        {"windows-1252", "\x80\x81\x9F", "\xE2\x82\xAC\xC2\x81\xC5\xB8"},
        {"iso-8859-2", "\xA1", "\xC4\x84"},
        {"ibm866", "\x1A\x1C\x7F\x80", "\x1A\x1C\x7F\xD0\x90"},  // ASCII stays ASCII
        {"koi8-u", "\xAE\xBE", "\xD1\x9E\xD0\x8E"},
        {"koi8-r", "\xC1", "\xD0\xB0"},
        {"windows-874", "\xA1\xDB\xFF", "\xE0\xB8\x81" + kFffd + kFffd},
        {"windows-1253", "\xAA\xC1", kFffd + "\xCE\x91"},
        {"windows-1255", "\xCA", "\xD6\xBA"},
        {"macintosh", "\xF0\x80", "\xEF\xA3\xBF\xC3\x84"},
        {"x-mac-cyrillic", "\x80", "\xD0\x90"},
        {"x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
        {"replacement", "anything", kFffd},
        {"replacement", "", ""},
    };
    for (const auto& c : cases) {
        auto got = text::decode(c.bytes, c.label);
        ASSERT_TRUE(got) << c.label;
        EXPECT_EQ(*got, c.want) << c.label;
    }
}

// ICU has no ISO-8859-16 table; glibc's agrees with the standard's index.
TEST(EncodingDecode, Iso885916AgreesWithIconv) {
    iconv_t cd = iconv_open("UTF-8", "ISO-8859-16");
    // iconv_open reports failure with the value -1 cast to its handle type, not with null. A C
    // library built without this table skips the comparison instead of failing it.
    if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "iconv has no ISO-8859-16";
    for (int b = 0; b <= 0xFF; ++b) {
        char in = static_cast<char>(b);
        char out[8];
        // iconv takes pointers to these pointers and advances them, so after the call outp marks
        // the end of what was written and [out, outp) is the converted character.
        char* inp = &in;
        char* outp = out;
        size_t inleft = 1, outleft = sizeof out;
        // A byte that iconv cannot map ends the test, so the comparison relies on all 256 bytes
        // being defined in this encoding.
        ASSERT_NE(iconv(cd, &inp, &inleft, &outp, &outleft), static_cast<size_t>(-1)) << b;
        // Built with an explicit length of 1, so that byte 0 is passed on as a character and not
        // taken for the end of a string.
        EXPECT_EQ(*text::decode(std::string(1, in), "iso-8859-16"), std::string(out, outp)) << b;
    }
    iconv_close(cd);
}

// Stateless and stateful encodings share one table. In ISO-2022-JP an escape sequence selects the
// character set for the bytes after it, so 0x5C and 0x7E become the yen sign and the overline
// after ESC ( J. Two escapes with no character between them count as an error, and a broken escape
// loses only its ESC byte: the rest is read again as text.
TEST(EncodingDecode, MultiByteTable) {
    // The four-byte gb18030 forms are a mixed-radix number: the lead counts 12600, the second byte
    // 1260, the third 10 and the last 1. 90 30 81 30 is 15 * 12600 = 189000, where U+10000 starts;
    // E3 32 9A 35 is 1237575, which is 1048575 further on and so U+10FFFF, the last code point.
    struct Case {
        const char* label;
        // Some literals are split, as in "\x81\x30" "a", because a hex escape takes in every hex
        // digit that follows it and would swallow the letter.
        std::string bytes;
        // One byte pair may stand for two code points: Big5 88 62 gives U+00CA followed by the
        // combining U+0304.
        std::string want;
    } cases[] = {
        {"gbk", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
        {"big5", "\xA4\xA4", "\xE4\xB8\xAD"},
        {"euc-kr", "\xC7\xD1", "\xED\x95\x9C"},
        {"euc-jp", "\xA4\xA2", "\xE3\x81\x82"},
        {"shift_jis", "\x82\xA0", "\xE3\x81\x82"},
        {"iso-2022-jp", "\x1B$B$\"\x1B(Ba", "\xE3\x81\x82" "a"},
        // Malformed input gives U+FFFD, never U+001A; an ASCII byte after a lead is
        // read again as ASCII.
        {"shift_jis", "a\xFF", "a" + kFffd},
        {"shift_jis", "\x82", kFffd},
        {"shift_jis", "\x81\x1A", kFffd + "\x1A"},
        {"shift_jis", "\x1A\x1C\x7F\x80", "\x1A\x1C\x7F\xC2\x80"},
        {"shift_jis", "\xA1\xF0\x40", "\xEF\xBD\xA1\xEE\x80\x80"},  // katakana, private use
        {"euc-jp", "\xA4", kFffd},
        {"euc-jp", "\x80\x9F", kFffd + kFffd},
        {"euc-jp", "\x8E\xA1\x8E\xE0", "\xEF\xBD\xA1" + kFffd},
        {"euc-jp", "\x8F\xA2\xAF", "\xCB\x98"},  // JIS X 0212
        {"euc-jp", "\xA4\x41", kFffd + "A"},
        {"euc-kr", "\xC7", kFffd},
        {"euc-kr", "\x80\xFF", kFffd + kFffd},
        {"euc-kr", "\xC9\xA1", kFffd},  // user-defined area, unmapped
        {"gbk", "\x80", "\xE2\x82\xAC"},
        {"gbk", "\xA3\xA0", "\xE3\x80\x80"},
        {"gb18030", "\xA6\xD9\xFE\x59", "\xEF\xB8\x90\xE9\xBE\xB4"},  // 2022 revision
        {"gb18030", "\x84\x31\xA4\x39", "\xEF\xBF\xBF"},
        {"gb18030", "\x84\x31\xA5\x30", kFffd},
        {"gb18030", "\x90\x30\x81\x30\xE3\x32\x9A\x35", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"gb18030", "\x81\x30" "a", kFffd + "0a"},
        {"gb18030", "\x81\x30\x81", kFffd},
        {"big5", "\x88\x62\x88\x64", "\xC3\x8A\xCC\x84\xC3\x8A\xCC\x8C"},
        {"big5", "\x81\x40", kFffd + "@"},  // private use in ICU, unmapped in the index
        {"big5", "\xA4\x0A", kFffd + "\n"},
        {"iso-2022-jp", "\x1B(J\x5C\x7E", "\xC2\xA5\xE2\x80\xBE"},
        {"iso-2022-jp", "\x1B(I\x21", "\xEF\xBD\xA1"},
        {"iso-2022-jp", "\x1B$B\n", kFffd},  // no newline inside double-byte text
        {"iso-2022-jp", "\x1B(B\x1B(Ba", kFffd + "a"},
        {"iso-2022-jp", "\x1B$", kFffd + "$"},
        {"iso-2022-jp", "\x1B(X", kFffd + "(X"},
        {"iso-2022-jp", "\x0E", kFffd},
    };
    for (const auto& c : cases) {
        auto got = text::decode(c.bytes, c.label);
        ASSERT_TRUE(got) << c.label;
        EXPECT_EQ(*got, c.want) << c.label;
    }
}

// In UTF-8 the longest prefix that could still have become a character counts as one error. F0 9F
// 98 is such a prefix and gives one U+FFFD; in E0 80 80 the second byte is already out of range
// after E0, so each of the three bytes gives its own. In UTF-16LE, 3D D8 00 DE is the pair D83D
// DE00: 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
TEST(EncodingDecode, Utf8AndUtf16Malformed) {
    struct Case {
        const char* label;
        // The UTF-16 rows pass a length to std::string because their zero bytes would otherwise
        // end the literal early.
        std::string bytes;
        std::string want;
    } cases[] = {
        {"utf-8", "a\xFF" "b", "a" + kFffd + "b"},
        {"utf-8", "\xC0\x80", kFffd + kFffd},
        {"utf-8", "\xE0\x80\x80", kFffd + kFffd + kFffd},
        {"utf-8", "\xED\xA0\x80", kFffd + kFffd + kFffd},  // surrogate
        {"utf-8", "\xF0\x9F\x98", kFffd},                   // truncated: one replacement
        {"utf-8", "\xF0\x9F\x98" "a", kFffd + "a"},
        {"utf-8", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"utf-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"utf-16le", std::string("a\0", 2), "a"},
        {"utf-16be", std::string("\0a", 2), "a"},
        {"utf-16le", std::string("=\xD8\0\xDE", 4), "\xF0\x9F\x98\x80"},
        {"utf-16le", std::string("=\xD8" "a\0", 4), kFffd + "a"},  // lone lead
        {"utf-16le", std::string("\0\xDE", 2), kFffd},             // lone trail
        {"utf-16le", std::string("a\0b", 3), "a" + kFffd},         // odd length
        {"utf-16le", std::string("=\xD8", 2), kFffd},              // lead at end
    };
    for (const auto& c : cases) {
        auto got = text::decode(c.bytes, c.label);
        ASSERT_TRUE(got) << c.label;
        // The bytes are printed too, since many rows share one label.
        EXPECT_EQ(*got, c.want) << c.label << " " << c.bytes;
    }
    EXPECT_TRUE(text::is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
    // A lead byte with its trail byte missing is invalid, not merely incomplete.
    EXPECT_FALSE(text::is_valid_utf8("\xC3"));
    EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));
    // A trail byte without a lead is replaced, and the valid text before it is kept.
    EXPECT_EQ(text::decode_utf8_lossy("ok\x80"), "ok" + kFffd);
}

// A complete mark decides the encoding, is removed from the text, and makes even an unknown label
// acceptable. Without one the label decides, so EF BB falls back to utf-8 and decodes as one
// truncated sequence.
TEST(EncodingDecode, BomWinsOverLabel) {
    struct Case {
        std::string bytes;
        const char* label;
        std::string want;
        // The encoding that was really used, by its canonical name: the latin1 row reports
        // windows-1252.
        const char* encoding;
    } cases[] = {
        {"\xEF\xBB\xBF" "caf\xC3\xA9", "windows-1252", "caf\xC3\xA9", "UTF-8"},
        {std::string("\xFF\xFE" "a\0", 4), "utf-8", "a", "UTF-16LE"},
        {std::string("\xFE\xFF\0a", 4), "latin1", "a", "UTF-16BE"},
        {std::string("\xFF\xFE" "a\0", 4), "unknown-label", "a", "UTF-16LE"},
        {"caf\xE9", "latin1", "caf\xC3\xA9", "windows-1252"},
        {"\xEF\xBB", "utf-8", kFffd, "UTF-8"},  // half a mark is no mark
    };
    for (const auto& c : cases) {
        auto got = text::decode_with_bom_sniffing(c.bytes, c.label);
        ASSERT_TRUE(got) << c.label;
        EXPECT_EQ(got->text, c.want) << c.label;
        EXPECT_EQ(got->encoding, c.encoding) << c.label;
    }
    // With neither a mark nor a known label there is nothing to decode by, and no default is
    // assumed.
    EXPECT_FALSE(text::decode_with_bom_sniffing("abc", "unknown-label"));
    // Without sniffing the mark stays as U+FEFF.
    EXPECT_EQ(text::decode("\xEF\xBB\xBFx", "utf-8"), "\xEF\xBB\xBFx");
    // An unknown label fails even for plain ASCII, which most encodings would read alike.
    EXPECT_FALSE(text::decode("x", "nope"));
}

// The result is the label as sent, lowercased and without quotes or surrounding spaces, and not
// yet a canonical name: latin1 stays latin1. An empty value is passed over in favour of a later
// charset parameter; otherwise the first one wins.
TEST(EncodingContentType, CharsetTable) {
    struct Case {
        const char* value;
        const char* want;  // nullptr: none
    } cases[] = {
        {"text/html; charset=utf-8", "utf-8"},
        {"text/html; charset=\"UTF-8\"", "utf-8"},
        {"text/html;CHARSET=ISO-8859-1", "iso-8859-1"},
        {"text/html; charset='latin1'", "latin1"},
        {"text/plain; format=flowed; charset = KOI8-R ", "koi8-r"},
        {"text/html; charset=; charset=utf-8", "utf-8"},
        {"text/html; charset=\"\"", nullptr},
        {"text/html; charset", nullptr},
        {"text/html", nullptr},
        {"charset=utf-8", nullptr},  // the media type itself is never a parameter
        {"", nullptr},
        {"text/html; xcharset=utf-8", nullptr},
        {"text/html; charset=\"utf-8\"; charset=latin1", "utf-8"},
    };
    for (const auto& c : cases) {
        auto got = text::charset_from_content_type(c.value);
        // The null case is tested apart, since it stands for a missing result and is not a string
        // to compare with.
        if (c.want == nullptr)
            EXPECT_FALSE(got) << c.value;
        else
            EXPECT_EQ(got, c.want) << c.value;
    }
}

// Unlike the Content-Type lookup, this returns canonical names, so latin1 comes back as
// windows-1252. Two answers are deliberately not the declared encoding: utf-16le becomes UTF-8,
// because a tag readable as ASCII bytes cannot be UTF-16, and x-user-defined becomes windows-1252.
// Tags inside comments or attribute values do not count, and a meta with an unknown charset does
// not stop the search.
TEST(EncodingPrescan, MetaTable) {
    struct Case {
        std::string head;
        const char* want;  // nullptr: none
    } cases[] = {
        {"<meta charset=shift_jis>", "Shift_JIS"},
        {"<html><HEAD><META CHARSET=\"GBK\">", "GBK"},
        {"<meta http-equiv=Content-Type content='text/html; charset=euc-kr'>", "EUC-KR"},
        {"<meta content=\"text/html; charset = 'big5'\" http-equiv=\"content-type\">", "Big5"},
        {"<meta content='text/html; charset=koi8-r'>", nullptr},  // content needs the pragma
        {"<meta http-equiv=content-type content='text/html'>", nullptr},
        {"<meta charset=x-unknown><meta charset=latin1>", "windows-1252"},  // the next meta decides
        {"<meta charset=utf-16le>", "UTF-8"},
        {"<meta charset=x-user-defined>", "windows-1252"},
        {"<!-- <meta charset=gbk> --><meta charset=koi8-r>", "KOI8-R"},
        {"<p title='<meta charset=gbk>'><meta charset=euc-jp>", "EUC-JP"},
        {"<metax charset=gbk>", nullptr},
        {"<meta/charset=iso-8859-2>", "ISO-8859-2"},
        {"<meta charset=gbk charset=big5>", "GBK"},  // an attribute's first value counts
        {"<meta charset='gbk", nullptr},             // the bytes end inside the value
        {"<?xml version='1.0' encoding='iso-8859-1'?>", nullptr},
        {std::string(1100, ' ') + "<meta charset=gbk>", nullptr},  // past the first 1024 bytes
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto got = text::prescan_meta_encoding(c.head);
        if (c.want == nullptr)
            EXPECT_FALSE(got) << c.head << " -> " << got.value_or("");
        else
            EXPECT_EQ(got, c.want) << c.head;
    }
}

// Every decoder turns arbitrary bytes into valid UTF-8 and nothing else.
TEST(EncodingDecode, RandomBytesGiveValidUtf8) {
    // The fixed seed gives the same byte strings on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (const char* name : kNames) {
        // Every upper-half byte of a single-byte encoding is checked at least once.
        EXPECT_TRUE(text::is_valid_utf8(*text::decode(high_bytes(), name))) << name;
        for (int i = 0; i < 300; ++i) {
            std::string s;
            // Lengths run from 0 to 63, so empty input and sequences cut off at the end both come
            // up.
            const std::size_t len = rng() % 64;
            for (std::size_t k = 0; k < len; ++k) s += static_cast<char>(rng() & 0xFF);
            auto got = text::decode(s, name);
            // An encoding must accept whatever bytes it is given; errors show up in the text and
            // never as a missing result.
            ASSERT_TRUE(got) << name;
            ASSERT_TRUE(text::is_valid_utf8(*got)) << name;
        }
    }
}

// A converter that failed to open would decode everything to U+FFFD.
TEST(EncodingDecode, EveryLegacyEncodingMapsItsUpperHalf) {
    for (const char* name : kNames) {
        // A std::string, because == on the raw pointers would compare addresses and not
        // characters.
        const std::string n = name;
        // ISO-2022-JP is seven-bit: its upper half is always malformed.
        if (n == "replacement" || n == "ISO-2022-JP" || n.starts_with("UTF-")) continue;
        // Single-byte encodings read these as four characters, double-byte ones as the pairs A4 A4
        // and C1 C1. UTF-8 is skipped above because all four bytes are malformed there and would
        // give exactly the forbidden result.
        auto got = *text::decode("\xA4\xA4\xC1\xC1", name);
        // Only a complete failure is caught: an encoding that maps at least one of the characters
        // passes.
        EXPECT_NE(got, kFffd + kFffd + kFffd + kFffd) << name;
    }
}
