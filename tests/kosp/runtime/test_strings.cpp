/*
 * Checks the text helpers for comparing, searching, converting, trimming and filling, by the
 * values they return and the bytes they leave behind. The tests share no state, so their order is
 * free. Fixed-width fields are read back with an explicit length where they may hold no
 * terminating zero.
 */
#include "kosp/runtime/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(KospStrings, Stricmp)
{
    EXPECT_EQ(stricmp("abc", "ABC"), 0);
    EXPECT_LT(stricmp("abc", "abd"), 0);
    EXPECT_GT(stricmp("abcd", "ABC"), 0);
    // The result is the difference at the first unequal pair, -1 here, and not merely a sign.
    EXPECT_EQ(stricmp("a", "b"), 'A' - 'B');
    EXPECT_EQ(stricmp("", ""), 0);
}

TEST(KospStrings, Stristr)
{
    const char* text = "Beam.Current";
    EXPECT_EQ(stristr(text, "current"), text + 5);
    EXPECT_EQ(stristr(text, "BEAM"), text);
    EXPECT_EQ(stristr(text, "CURRENTS"), nullptr); // runs past the end
    EXPECT_EQ(stristr(text, ""), text);
    EXPECT_EQ(stristr("", "A"), nullptr);
    EXPECT_EQ(stristr(nullptr, "A"), nullptr);
    EXPECT_EQ(stristr(text, nullptr), nullptr);
    // Only the letters a to z change case.
    EXPECT_EQ(stristr("\xe9t\xe9", "\xc9"), nullptr);
}

TEST(KospStrings, Strtobool)
{
    for (const char* t : {"true", "Yes", "ON", "1", "17", "0x10", "0X1F", "TRUE"}) EXPECT_EQ(strtobool(t), 1) << t;
    // A number must be whole and above zero: 12abc stops at a letter, and -1 is false although it
    // is not zero.
    for (const char* t : {"0", "-1", "12abc", "TRUE1", "", "off", "0x", "0x0", "no", "yesyesyes"})
        EXPECT_EQ(strtobool(t), 0) << t;
    EXPECT_EQ(strtobool(nullptr), 0);
}

TEST(KospStrings, Trims)
{
    char text[] = "  inner  text \t";
    EXPECT_STREQ(strtrm(text), "inner  text");
    char blanks[] = " \t\r\n ";
    EXPECT_STREQ(strtrm(blanks), "");
    EXPECT_EQ(strtrm(nullptr), nullptr);

    // Within a fixed field that is not terminated.
    char field[8];
    std::memcpy(field, "  ab    ", 8);
    strntrm(field, 8);
    // This compare needs a zero after "ab", which strntrm must write inside the eight bytes.
    EXPECT_STREQ(field, "ab");
    char full[4];
    std::memcpy(full, "abcd", 4);
    strntrm(full, 4);
    EXPECT_EQ(std::string(full, 4), "abcd");
    EXPECT_EQ(strntrm(nullptr, 4), nullptr);
}

TEST(Strings, FixedFieldsAreZeroFilled)
{
    // A record's name field: zero after the text, no terminator when full.
    char field[6];
    // Stale x bytes would show up if a fill left the rest of the field alone.
    std::memset(field, 'x', sizeof field);
    fillField(field, 6, "ab");
    EXPECT_EQ(std::string(field, 6), std::string("ab\0\0\0\0", 6));
    fillField(field, 6, "abcdefgh");
    EXPECT_EQ(std::string(field, 6), "abcdef");
    fillField(field, 6, nullptr);
    EXPECT_EQ(std::string(field, 6), std::string(6, '\0'));

    // A text field keeps its terminator.
    char text[6];
    std::memset(text, 'x', sizeof text);
    fillText(text, sizeof text, "abcdefgh");
    EXPECT_STREQ(text, "abcde");
    fillText(text, sizeof text, "a");
    EXPECT_EQ(std::string(text, 6), std::string("a\0\0\0\0\0", 6));
}

} // namespace
