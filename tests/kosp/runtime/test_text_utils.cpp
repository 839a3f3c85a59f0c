#include "kosp/runtime/text_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(TextUtils, BytesToHexWritesUpperCasePairs)
{
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    char text[16];
    std::memset(text, 'x', sizeof text);
    char* end = BytesToHex(bytes, text, 3);
    EXPECT_STREQ(text, "00AB7F");
    EXPECT_EQ(end, text + 6);
    EXPECT_EQ(BytesToHex(bytes, text, 0), text);
    EXPECT_STREQ(text, "");
}

TEST(TextUtils, HexToBytesPadsInItsOwnCopy)
{
    struct Case {
        const char* text;
        int length;
        std::string bytes;
    };
    const Case cases[] = {
        {"0x1a2", 4, std::string("\x01\xA2", 2)},
        {"0X1A2", 4, std::string("\x01\xA2", 2)},
        {"DEADBEEF", 8, "\xDE\xAD\xBE\xEF"},
        {"DEADBEEF", 4, "\xDE\xAD"},               // from the left
        {"f", 2, "\x0F"},
        {"", 4, std::string("\0\0", 2)},           // all padding
        {"1g", 2, "\x01"},                         // a pair stops at a non-digit
    };
    for (const auto& c : cases) {
        // The caller's text sits at the end of its buffer: padding in place
        // would write before or past it.
        std::string owned(c.text);
        unsigned char out[32];
        std::memset(out, 0xEE, sizeof out);
        HexToBytes(owned.c_str(), out, c.length);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.bytes.size()), c.bytes) << c.text;
        EXPECT_EQ(out[c.length / 2], 0xEE) << c.text;
        EXPECT_EQ(owned, c.text);
    }
    // Padding is capped at 12 zeros: "1" becomes 13 digits, the pairs
    // 00 x 6, then "1" and a missing digit, then nothing.
    unsigned char out[16] = {};
    HexToBytes("1", out, 30);
    EXPECT_EQ(out[5], 0x00);
    EXPECT_EQ(out[6], 0x01);
    EXPECT_EQ(out[7], 0x00);
    HexToBytes(nullptr, out, 4); // no effect, no crash
}

TEST(TextUtils, HexToDecWrapsAndIgnoresOthers)
{
    EXPECT_EQ(HexToDec("FF"), 255u);
    EXPECT_EQ(HexToDec("ff"), 255u);
    EXPECT_EQ(HexToDec(""), 0u);
    EXPECT_EQ(HexToDec("100000001"), 1u); // the ninth digit wraps away
    EXPECT_EQ(HexToDec(nullptr), 0u);
}

TEST(TextUtils, CaseReverseAndZeroTest)
{
    char a[] = "AbC-Z";
    EXPECT_STREQ(strlwr(a), "abc-z");
    char b[] = "abcd";
    EXPECT_STREQ(strrev(b), "dcba");
    char c[] = "abc";
    EXPECT_STREQ(strrev(c), "cba");
    char e[] = "";
    EXPECT_STREQ(strrev(e), "");
    EXPECT_EQ(strlwr(nullptr), nullptr);

    const unsigned char z[] = {0, 0, 0, 0, 5};
    EXPECT_EQ(zerocmp(z, 5), 5);
    EXPECT_EQ(zerocmp(z, 4), 0);
    EXPECT_EQ(zerocmp(nullptr, 4), -1);
    EXPECT_EQ(isReservedFileName("fec.log"), 0);
}
