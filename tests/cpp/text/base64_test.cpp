/*
 * Exercises the base64 encoder and decoder against each other: known pairs are checked in both
 * directions, all 256 byte values must survive a round trip, and malformed text must be refused
 * with a message.
 */
#include "platform/text/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace text = quorvale::platform::text;

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(text::base64_encode(plain), coded);
        auto back = text::base64_decode(coded);
        ASSERT_TRUE(back) << coded << ": " << back.error();
        EXPECT_EQ(*back, plain);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Bytes 0 to 5 form two groups of three: 00 01 02 gives AAEC and 03 04 05 gives AwQF.
    EXPECT_EQ(text::base64_encode(all).substr(0, 8), "AAECAwQF");
    EXPECT_NE(text::base64_encode(all).find("+/"), std::string::npos);  // standard alphabet, not URL-safe
    EXPECT_EQ(text::base64_decode(text::base64_encode(all)).value(), all);
}

TEST(Base64, DecodingIsStrict) {
    // "Zh==" is padded correctly, but h is 33 (100001) and its low four bits, which belong to no
    // byte, are not zero.
    for (const char* bad : {"Zg", "Zm9", "Zh==", "Zm9=", "Zm9v!A==", "Zm 9v", "====", "Z===", "Zg=a", "Zm9v-_8="}) {
        auto r = text::base64_decode(bad);
        EXPECT_FALSE(r) << bad;
        if (!r) {
            EXPECT_FALSE(r.error().empty()) << bad;
        }
    }
    EXPECT_EQ(text::base64_decode("Zm9v!A==").error(), "Invalid symbol 33, offset 4.");
}
