#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/json/sorted.hpp"

namespace json = boost::json;
using quorvale::platform::json::write_sorted;

TEST(SortedJson, WritesCompactWithMembersInByteOrder) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"b":1,"a":{"d":[true,null],"c":"x"},"B":2})", R"({"B":2,"a":{"c":"x","d":[true,null]},"b":1})"},
        // Byte order, not locale order: upper case and "_" before lower case, "\u00e9" (0xC3..) last.
        {R"({"é":1,"z":2,"_":3,"Z":4,"":5})", R"({"":5,"Z":4,"_":3,"z":2,"é":1})"},
        {R"([ 1 , -2 , 18446744073709551615 , -9223372036854775808 ])", R"([1,-2,18446744073709551615,-9223372036854775808])"},
        {R"([1.5, 100.0, 0.1, -0.0, 1e300, 2.5e-8])", R"([1.5,100.0,0.1,-0.0,1e+300,2.5e-08])"},
        {R"(["q\"b\\s\/n\n r\r t\t b\b f\f \u0001 \u001f é 😀"])", "[\"q\\\"b\\\\s/n\\n r\\r t\\t b\\b f\\f \\u0001 \\u001f \xc3\xa9 \xf0\x9f\x98\x80\"]"},
        {R"({})", R"({})"},
        {R"([])", R"([])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_sorted(json::parse(c.input)), c.expected) << c.input;
    }
}

TEST(SortedJson, DoublesReadBackExactly) {
    for (double d : {0.1, 1.0 / 3.0, 123456789.125, 5e-324, 1.7976931348623157e308}) {
        std::string text = write_sorted(json::value(d));
        EXPECT_EQ(json::parse(text).as_double(), d) << text;
    }
    EXPECT_EQ(write_sorted(json::value(std::numeric_limits<double>::infinity())), "null");
}
