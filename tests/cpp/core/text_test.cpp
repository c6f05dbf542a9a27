#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/text/number.hpp"
#include "platform/text/unicode.hpp"

using namespace quorvale::platform::text;

TEST(Text, TrimUsesWhiteSpaceProperty) {
    struct Case {
        std::string_view input;
        std::string_view trimmed;
    } cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {"\u3000x\u3000", "x"},              // ideographic space
        {"\u00a0x\u00a0", "x"},              // no-break space
        {"\u2028x\u0085\u1680", "x"},        // line separator, next line, ogham space
        {"\u200bx\ufeff", "\u200bx\ufeff"},  // zero-width space and BOM are not White_Space
        {"\xffx \xff", "\xffx \xff"},        // invalid bytes are not white space
        {" \xe3\x80", "\xe3\x80"},           // truncated sequence at the end
        {"é ", "é"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(trim(c.input), c.trimmed);
        EXPECT_EQ(is_blank(c.input), c.trimmed.empty());
    }
}

TEST(Text, Utf8Lossy) {
    EXPECT_EQ(utf8_lossy("abc é"), "abc é");
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\uFFFD" "b");
    EXPECT_EQ(utf8_lossy("\xe3\x80"), "\uFFFD");  // one maximal subpart, one replacement
    EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogates are ill-formed per byte
}

TEST(Text, FormatFloatShortestPlainDecimal) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1"},
        {0.5, "0.5"},
        {-1.0, "-1"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {123456789.125, "123456789.125"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {inf, "inf"},
        {-inf, "-inf"},
        {0.0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_float(c.value), c.text);
    }
    // Extremes are written out in full and read back exactly.
    for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), -2.2250738585072014e-308}) {
        const auto s = format_float(v);
        EXPECT_EQ(s.find('e'), std::string::npos);
        EXPECT_EQ(std::strtod(s.c_str(), nullptr), v);
    }
}
