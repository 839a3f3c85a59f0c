/*
 * Checks the conversion of typed binary values to text and back, with the CSV quoting, ASCII
 * replacement and sorting that go with it. dataValueToString writes a value as a cell, quoted
 * where needed, and stringToDataValue reads the cell once the quotes are off; the round-trip test
 * joins the two and compares bytes. Buffers are filled with '#' or a known number beforehand, so
 * that a missing terminator or a write past the end shows up. The CSV switch, the byte-wide
 * booleans and the message table are settings or state outside the calls, so a test has to set or
 * clear them before it relies on them.
 */
#include "kosp/runtime/value_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/string_convert.h"
#include "kosp/runtime/struct_registry.h"
#include "runtime_support.h"

using namespace kosp;

namespace {

class ValueText : public kosp::test::RuntimeTest {};

std::string csv(const std::string& source, int size = 256)
{
    // The eight spare bytes lie beyond the size passed on, which counts the terminating zero as
    // well.
    std::vector<char> target(static_cast<size_t>(size) + 8, '#');
    EXPECT_NE(getValidCsvString(target.data(), source.c_str(), size, size), nullptr);
    return target.data();
}

// Returns the text written for one element. The function under test returns null when the text
// merely describes the format, yet it still fills the buffer; full passes that difference on to
// the caller.
std::string text(const void* data, int format, int index = 0, const char* tag = nullptr, bool* full = nullptr)
{
    char result[256];
    std::memset(result, '#', sizeof result);
    const char* r = dataValueToString(result, data, index, format, tag, 0, 0);
    if (full != nullptr) *full = r != nullptr;
    return result;
}

// A CSV cell read back: the reader of settings files strips the quotes.
std::string unquoted(std::string s)
{
    // The length check comes first so that a lone quote is not taken for both the opening and the
    // closing one.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

} // namespace

TEST_F(ValueText, CsvCells)
{
    EXPECT_EQ(csv("a,b"), "\"a,b\"");
    EXPECT_EQ(csv("abc"), "abc");
    // A text that already starts with a quote is not quoted again, and if it fits it stays as it
    // is, even without a closing quote.
    EXPECT_EQ(csv("\"x y"), "\"x y");
    EXPECT_EQ(csv("  x \t"), "x");
    // Line ends become blanks and are trimmed at the edges; the blank left in the middle is what
    // makes the quotes necessary.
    EXPECT_EQ(csv("two\nlines\r"), "\"two lines\"");
    EXPECT_EQ(csv("bell\x07"), "bell");
    // Eight bytes hold two quotes, five characters and the zero. The next text brings its own
    // opening quote and gets a closing one because it is cut, so it ends up the same.
    EXPECT_EQ(csv("abcdefghij k", 8), "\"abcde\"");
    EXPECT_EQ(csv("\"abcdefghij", 8), "\"abcde\"");
    EXPECT_EQ(csv(std::string(300, 'z')), std::string(255, 'z'));

    char same[32] = " in, place ";
    // Source and target may be the same buffer. Here the two trimmed blanks make room for the two
    // quotes, so the text keeps its length of eleven.
    EXPECT_STREQ(getValidCsvString(same, same, 32, 32), "\"in, place\"");
    EXPECT_EQ(getValidCsvString(nullptr, same, 32, 32), nullptr);
    _useCsvStringLiteral = 1;
    EXPECT_EQ(csv("a,b"), "a,b");
    // Switch quoting back on, as the setting outlives this call and would change the texts of
    // other tests.
    _useCsvStringLiteral = 0;
}

TEST_F(ValueText, ValuesAsText)
{
    const double pair[] = {1.5, 2.0};
    // The second number is right-aligned with four decimals: the six characters of 2.0000 follow
    // five blanks, and in EveryFormatsText the seven of 12.5000 follow four.
    EXPECT_EQ(text(pair, FMT_DBLDBL), "1.5     2.0000");
    struct {
        char name[16];
        float f;
        int32_t i;
    } nfi = {"PUMP", 1.5f, 3};
    // A name followed by numbers forms one cell and is quoted as a whole, while purely numeric
    // groups such as the one above stay bare.
    EXPECT_EQ(text(&nfi, FMT_NAME16FLTINT), "\"PUMP 1.5 3\"");
    const double d[] = {0.1, 1234567890123.0};
    EXPECT_EQ(text(d, FMT_DOUBLE), "0.1");
    // Large doubles lose their last digits in the text, here the final 0123, so not every double
    // survives a round trip.
    EXPECT_EQ(text(d, FMT_DOUBLE, 1), "1.23456789e+12");
    const uint32_t top[] = {4294967295u};
    EXPECT_EQ(text(top, FMT_UINT32), "4294967295");
    const int32_t flags[] = {0, 5};
    // Any value other than zero counts as true; the 5 itself is lost.
    EXPECT_EQ(text(flags, FMT_BOOLEAN, 1), "true");
    const char* strings[] = {"a b", nullptr};
    EXPECT_EQ(text(strings, FMT_STRING, 0), "\"a b\"");
    EXPECT_EQ(text(strings, FMT_STRING, 1), "");

    bool full = true;
    // Formats without a value text yield a description and a null return. For STRUCT the
    // description is built from the tag.
    const uint16_t bits[] = {1};
    EXPECT_EQ(text(bits, FMT_BITFIELD16, 0, nullptr, &full), "BITFIELD16");
    EXPECT_FALSE(full);
    EXPECT_EQ(text(bits, FMT_STRUCT, 0, "MyTag", &full), "MyTag data");
    EXPECT_FALSE(full);
    EXPECT_EQ(text(bits, FMT_IMAGE, 0, nullptr, &full), "image data");
    EXPECT_EQ(text(nullptr, FMT_DOUBLE), "");
}

TEST_F(ValueText, EveryParsedFormatReadsBackItsText)
{
    struct Case {
        int format;
        std::vector<uint8_t> bytes;
    };
    // Copies the object byte for byte. The structs passed in have no padding, for example 4 + 4 +
    // 4 + 4 + 80 = 96 bytes for ustring, so comparing whole byte vectors is meaningful.
    auto raw = [](const auto& v) {
        std::vector<uint8_t> b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    };
    struct {
        char n[16];
        int32_t a, b;
    } n16ii = {"VALVE", -4, 9};
    struct {
        char n[32];
        double a, b;
    } n32dd = {"LONGER NAME", 0.25, -8.5};
    struct {
        char n[64];
        double t;
    } n64t = {"STAMP", 1700000000.5};
    struct {
        int32_t i;
        float a, b;
        int32_t t;
        char s[80];
    } ustring = {3, 1.5f, -2.5f, 1700000000, "some text"};
    // The name field is wider here than the eight characters of NAME8I, so this struct does not
    // have the layout the parser writes.
    struct {
        char n[12];
        int32_t i;
    } n8i = {"SLOT", 12};
    const Case cases[] = {
        {FMT_DOUBLE, raw(0.1)},
        {FMT_FLOAT, raw(2.5f)},
        {FMT_INT16, raw(int16_t(-300))},
        {FMT_INT32, raw(int32_t(-70000))},
        {FMT_INT64, raw(int64_t(-5000000000))},
        {FMT_UINT16, raw(uint16_t(65535))},
        {FMT_UINT32, raw(uint32_t(4294967295u))},
        {FMT_UINT64, raw(uint64_t(18446744073709551615u))},
        {FMT_BYTE, raw(uint8_t(200))},
        {FMT_INTINT, raw(std::array<int32_t, 2>{-1, 2})},
        {FMT_FLTINT, raw(std::array<int32_t, 2>{0x3FC00000, 7})}, // 1.5f, 7
        {FMT_ADDRESS, raw(std::array<int32_t, 4>{1, 2, 3, 4})},
        {FMT_DBLDBLDBL, raw(std::array<double, 3>{1.5, -2, 3.25})},
        {FMT_NAME16INTINT, raw(n16ii)},
        {FMT_NAME32DBLDBL, raw(n32dd)},
        {FMT_NAME64TIME, raw(n64t)},
        {FMT_USTRING, raw(ustring)},
        {FMT_BOOLEAN, raw(int32_t(1))},
        {FMT_NAME16, raw(std::array<char, 16>{'A', 'B', 'C'})},
    };
    for (const auto& c : cases) {
        const std::string written = unquoted(text(c.bytes.data(), c.format));
        // The parser takes a writable, zero-terminated text, so it gets a copy of its own.
        std::vector<char> cell(written.begin(), written.end());
        cell.push_back(0);
        // Zeros to start with, so that name bytes behind the parsed text match the zero-filled
        // source even if the parser leaves them alone.
        std::vector<uint8_t> back(c.bytes.size(), 0);
        ASSERT_EQ(stringToDataValue(back.data(), cell.data(), 0, c.format, nullptr, 1, 0), 0) << written;
        EXPECT_EQ(back, c.bytes) << c.format << " " << written;
    }
    // NAME8I keeps its name within 8 characters.
    std::vector<char> cell = {'S', 'L', 'O', 'T', ' ', '1', '2', 0};
    std::vector<uint8_t> back(12, 0);
    ASSERT_EQ(stringToDataValue(back.data(), cell.data(), 0, FMT_NAME8I, nullptr, 1, 0), 0);
    // Just the name is compared: the number follows at byte 8 in back but sits at byte 12 in n8i.
    EXPECT_EQ(std::memcmp(back.data(), &n8i, 8), 0);
}

TEST_F(ValueText, ParsingNumbersNamesAndBooleans)
{
    int32_t l = 0;
    // INT32 follows the C prefixes, so 0x10 is 16 and 010 is octal 8. BYTE reads the same 010 as
    // decimal 10.
    char hex[] = "0x10";
    ASSERT_EQ(stringToDataValue(&l, hex, 0, FMT_INT32, nullptr, 1, 0), 0);
    EXPECT_EQ(l, 16);
    char oct[] = "010";
    ASSERT_EQ(stringToDataValue(&l, oct, 0, FMT_INT32, nullptr, 1, 0), 0);
    EXPECT_EQ(l, 8);
    uint8_t b[2] = {};
    char dec[] = "010";
    ASSERT_EQ(stringToDataValue(b, dec, 1, FMT_BYTE, nullptr, 2, 0), 0);
    EXPECT_EQ(b[1], 10);

    struct {
        char name[16];
        float f;
        int32_t i;
    } nfi{};
    char full[] = "PUMP 1.5 3";
    ASSERT_EQ(stringToDataValue(&nfi, full, 0, FMT_NAME16FLTINT, nullptr, 1, 0), 0);
    EXPECT_STREQ(nfi.name, "PUMP");
    EXPECT_EQ(nfi.f, 1.5f);
    EXPECT_EQ(nfi.i, 3);
    // Fields missing from the text keep their old values, so 1.5 and 3 from the previous parse
    // must still be there.
    char name_only[] = "VALVE";
    ASSERT_EQ(stringToDataValue(&nfi, name_only, 0, FMT_NAME16FLTINT, nullptr, 1, 0), 0);
    EXPECT_STREQ(nfi.name, "VALVE");
    EXPECT_EQ(nfi.f, 1.5f);
    EXPECT_EQ(nfi.i, 3);

    int32_t flag = 7;
    char yes[] = "TRUE";
    ASSERT_EQ(stringToDataValue(&flag, yes, 0, FMT_BOOLEAN, nullptr, 1, 0), 0);
    EXPECT_EQ(flag, 1);
    // A word that is not recognised as true is no error; it stores 0.
    char no[] = "yes";
    ASSERT_EQ(stringToDataValue(&flag, no, 0, FMT_BOOLEAN, nullptr, 1, 0), 0);
    EXPECT_EQ(flag, 0);
    // From here on a boolean takes one byte instead of four, so index 2 is the third byte and its
    // neighbour must keep the 9.
    SetMarshallBooleanAsByte(1);
    uint8_t flags[4] = {9, 9, 9, 9};
    ASSERT_EQ(stringToDataValue(flags, yes, 2, FMT_BOOLEAN, nullptr, 4, 0), 0);
    EXPECT_EQ(flags[2], 1);
    EXPECT_EQ(flags[3], 9);

    char chars[8];
    std::memset(chars, '#', sizeof chars);
    char word[] = "abcdef";
    // CHAR copies at most the given count, starting at the index, and adds no zero: four of the
    // six letters land in bytes 1 to 4.
    ASSERT_EQ(stringToDataValue(chars, word, 1, FMT_CHAR, nullptr, 4, 0), 0);
    EXPECT_EQ(std::string(chars, 8), "#abcd###");

    char any[] = "1";
    // A null target returns 12, as does a null element pointer for STRING, and a format that
    // cannot be parsed returns 2.
    EXPECT_EQ(stringToDataValue(nullptr, any, 0, FMT_INT32, nullptr, 1, 0), 12);
    EXPECT_EQ(stringToDataValue(&l, any, 0, FMT_BITFIELD16, nullptr, 1, 0), 2);
}

TEST_F(ValueText, StringTextsStayWithinTheirCapacity)
{
    // Start from an empty table, since the count of 0 and the first entry are checked below.
    ClearMsgTable();
    // The room of a STRING text is 256 characters with its zero: 255 fit
    // without a word, more are cut there and reported.
    std::vector<char> room(256 + 16, '#');
    // A STRING element is a pointer to room owned by the caller, and the characters are copied
    // into that room.
    char* strings[] = {room.data()};
    std::string fits(255, 'F');
    ASSERT_EQ(stringToDataValue(strings, fits.data(), 0, FMT_STRING, nullptr, 1, 0), 0);
    EXPECT_EQ(std::string(room.data()), fits);
    MsgTblEntry entries[4];
    // The count goes in as the capacity of entries and comes back as the number of messages, so it
    // has to be set again before the next call.
    int count = 4;
    ASSERT_EQ(GetMsgTable(entries, &count), 0);
    EXPECT_EQ(count, 0);
    std::string long_text(300, 'L');
    ASSERT_EQ(stringToDataValue(strings, long_text.data(), 0, FMT_STRING, nullptr, 1, 0), 0);
    EXPECT_EQ(std::string(room.data()), std::string(255, 'L'));
    // Byte 255 holds the zero, so 256 is the first byte that must stay untouched.
    EXPECT_EQ(room[256], '#');
    count = 4;
    ASSERT_EQ(GetMsgTable(entries, &count), 0);
    ASSERT_GE(count, 1);
    EXPECT_EQ(entries[0].code, 26);
    EXPECT_STREQ(entries[0].text, "stingToDataValue: truncating string value to 256 chars");

    char* none[] = {nullptr};
    char t[] = "x";
    EXPECT_EQ(stringToDataValue(none, t, 0, FMT_STRING, nullptr, 1, 0), 12);
}

TEST_F(ValueText, FilesAreReadOnlyWhenTheCallerAdmitsThem)
{
    std::string forty(40, '\0');
    // Writes the 32-bit integers 1 to 10 with the low byte first, as a little-endian machine holds
    // them: byte 0 is 1, byte 4 is 2 and so on.
    for (int i = 0; i < 10; ++i) forty[static_cast<size_t>(i) * 4] = static_cast<char>(i + 1);
    kosp::test::writeFile(path("values.bin"), forty);
    kosp::test::writeFile(path("short.bin"), forty.substr(0, 36));
    std::string ref = std::string("<").append(path("values.bin"));
    int32_t v[10] = {};

    // A plain value text that begins with "<" names no file.
    ASSERT_EQ(stringToDataValue(v, ref.data(), 0, FMT_INT32, nullptr, 10, 0), 0);
    // The file would have put 2 here.
    EXPECT_EQ(v[1], 0);

    ref = std::string("<").append(path("values.bin"));
    ASSERT_EQ(stringToDataValueFromFile(v, ref.data(), 0, FMT_INT32, nullptr, 10, 0), 0);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[9], 10);
    std::string shorter = std::string("<").append(path("short.bin"));
    // Ten INT32 values need 40 bytes and the file has 36, so the read fails with 103; a file that
    // does not exist gives 42.
    EXPECT_EQ(stringToDataValueFromFile(v, shorter.data(), 0, FMT_INT32, nullptr, 10, 0), 103);
    std::string missing = std::string("<").append(path("none.bin"));
    EXPECT_EQ(stringToDataValueFromFile(v, missing.data(), 0, FMT_INT32, nullptr, 10, 0), 42);
    // Set to 5 so that the 0 expected next proves the element was written.
    v[0] = 5;
    ASSERT_EQ(stringToDataValueFromFile(v, ref.data(), 0, FMT_INT32, nullptr, 1, 0), 0);
    EXPECT_EQ(v[0], 0); // one element: parsed as a number

    EXPECT_EQ(isAllowedSrFile(FMT_CHAR), 0);
    EXPECT_EQ(isAllowedSrFile(FMT_STRUCT), 1);
    EXPECT_EQ(isAllowedSrFile(FMT_SPECTRUM), 1);
    EXPECT_EQ(isAllowedSrFile(FMT_DOUBLE), 1);
    EXPECT_EQ(isAllowedSrFile(FMT_STRING), 0);
    EXPECT_EQ(isAllowedSrFile(FMT_NULL), 0);
}

TEST_F(ValueText, AsciiCharacters)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // Umlauts and the sharp s become two letters, whether they come as UTF-8 or as Latin-1. Other
    // UTF-8 characters turn into '#', one for the two-byte e with acute and three for the
    // three-byte euro sign. The literal is split before "e" because that letter would otherwise
    // extend the hex escape.
    const Case cases[] = {
        {"M\xC3\xBCller", "Mueller"},
        {"Gr\xC3\xB6\xC3\x9F" "e", "Groesse"},
        {"\xC3\xA9", "#"},
        {"\xC3\x84rger \xC3\x96l \xC3\x9C" "ber", "AErger OEl UEber"},
        {"M\xFCller", "Mueller"}, // Latin-1
        {"\xE2\x82\xAC", "###"},
        {"plain", "plain"},
        {"\xC3x", "#x"},        // a Latin-1 byte, not the start of a sequence
        {"\xC3\xC4rger", "#AErger"},
    };
    for (const auto& c : cases) {
        char buffer[64] = {};
        std::memcpy(buffer, c.in.data(), c.in.size());
        EXPECT_STREQ(ensureAsciiCharacters(buffer, sizeof buffer), c.out.c_str()) << c.in;
    }
    // The seven bytes and the zero fill the buffer completely. It works because a two-byte umlaut
    // becomes two letters, and the lone lead byte at the end becomes one '#'. A Latin-1 umlaut
    // would grow from one byte to two.
    char small[8] = "\xC3\xBC\xC3\xBC\xC3\xBC\xC3";
    EXPECT_STREQ(ensureAsciiCharacters(small, 8), "ueueue#");
    EXPECT_EQ(ensureAsciiCharacters(nullptr, 8), nullptr);
}

TEST_F(ValueText, SortingInPlace)
{
    int16_t s[] = {3, -1, 2};
    DTYPE d{3, FMT_INT16, 0, 0, 0, 0, {}, s};
    ASSERT_EQ(sortDataValues(&d), 0);
    EXPECT_EQ(s[0], -1);
    EXPECT_EQ(s[1], 2);
    EXPECT_EQ(s[2], 3);
    // As a signed number 65535 would be -1 and stay in front, so this tells whether the comparison
    // is unsigned.
    uint16_t u[] = {65535, 1};
    DTYPE du{2, FMT_UINT16, 0, 0, 0, 0, {}, u};
    ASSERT_EQ(sortDataValues(&du), 0);
    EXPECT_EQ(u[0], 1);
    char names[2][16] = {"beta", "Alpha"};
    DTYPE dn{2, FMT_NAME16, 0, 0, 0, 0, {}, names};
    ASSERT_EQ(sortDataValues(&dn), 0);
    EXPECT_STREQ(names[0], "Alpha");
    EXPECT_STREQ(names[1], "beta");
    // Three pairs sorted by their first number, with the second moving along: the result is 1 10,
    // 2 20, 3 30.
    double pairs[] = {3, 30, 1, 10, 2, 20};
    DTYPE dp{3, FMT_DBLDBL, 0, 0, 0, 0, {}, pairs};
    ASSERT_EQ(sortDataValues(&dp), 0);
    EXPECT_EQ(pairs[1], 10);
    EXPECT_EQ(pairs[5], 30);
    std::vector<int32_t> many;
    // 7919 shares no factor with 1000, so the 500 values are distinct and well mixed between -500
    // and 499, beginning with -500, 419 and 338.
    for (int i = 0; i < 500; ++i) many.push_back((i * 7919) % 1000 - 500);
    DTYPE dm{500, FMT_INT32, 0, 0, 0, 0, {}, many.data()};
    ASSERT_EQ(sortDataValues(&dm), 0);
    EXPECT_TRUE(std::is_sorted(many.begin(), many.end()));
    DTYPE bad{2, FMT_NAME8, 0, 0, 0, 0, {}, names};
    EXPECT_EQ(sortDataValues(&bad), 2);
    EXPECT_EQ(sortDataValues(nullptr), 20);
}

TEST_F(ValueText, ResultTextsArePerThread)
{
    const int32_t one[] = {111};
    const int32_t two[] = {222};
    const char* mine = GetDataAsString(one, 0, FMT_INT32, nullptr);
    // With one common buffer the other thread would have replaced the 111 by 222 before it is
    // compared.
    std::thread([&] { GetDataAsString(two, 0, FMT_INT32, nullptr); }).join();
    EXPECT_STREQ(mine, "111");
}

TEST_F(ValueText, EveryFormatsText)
{
    struct Case {
        int format;
        std::vector<uint8_t> bytes;
        std::string text;
        bool full; // the text is the value's (not only descriptive)
    };
    // Appends the bytes of each argument without padding, so the type of a literal sets the width
    // of its field: 1 takes four bytes, 2.5f four, 2.5 eight and 'a' one.
    auto raw = [](const auto&... v) {
        std::vector<uint8_t> b;
        (
            [&] {
                uint8_t x[sizeof v];
                std::memcpy(x, &v, sizeof v);
                b.insert(b.end(), x, x + sizeof v);
            }(),
            ...);
        // Zeros up to 96 bytes, the size of a USTRING value, keep the reader inside the vector and
        // end any text in it.
        b.resize(std::max<size_t>(b.size(), 96), 0);
        return b;
    };
    auto name = [](const char* s, size_t width) {
        std::vector<char> n(width, 0);
        std::memcpy(n.data(), s, std::strlen(s));
        return n;
    };
    // The name is padded with zeros to its full width, so that the numbers start at the offset the
    // format expects. A name longer than the width would overrun the buffer.
    auto named = [&](const char* s, size_t width, auto... v) {
        std::vector<uint8_t> b;
        const auto n = name(s, width);
        b.insert(b.end(), n.begin(), n.end());
        const auto rest = raw(v...);
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    // Numeric groups stay unquoted despite their blanks, while texts with a name or string in them
    // are quoted. Descriptive formats come back with full as false, and a format number without a
    // name, such as 600, is shown as that number.
    const Case cases[] = {
        {FMT_INT16, raw(int16_t(-7)), "-7", true},
        {FMT_BYTE, raw(uint8_t(200)), "200", true},
        {FMT_INT64, raw(int64_t(-1)), "-1", true},
        {FMT_UINT64, raw(uint64_t(1) << 63), "9223372036854775808", true},
        {FMT_FLOAT, raw(0.25f), "0.25", true},
        {FMT_INTFLTINT, raw(1, 2.5f, 3), "1 2.5 3", true},
        {FMT_FLTFLTINT, raw(1.5f, 2.5f, 3), "1.5 2.5 3", true},
        {FMT_FLTINTINT, raw(1.5f, 2, 3), "1.5 2 3", true},
        {FMT_INTINTINT, raw(1, 2, 3), "1 2 3", true},
        {FMT_FILTER, raw(1, 0.5f, 1.5f, 2.5f), "1 0.5 1.5 2.5", true},
        {FMT_ADDRESS, raw(1, 2, 3, 4), "1 2 3 4", true},
        {FMT_POINT, raw(0.5f, -0.5f), "0.5 -0.5", true},
        {FMT_IIFF, raw(1, 2, 0.5f, 1.5f), "1 2 0.5 1.5", true},
        {FMT_FIFI, raw(0.5f, 1, 1.5f, 2), "0.5 1 1.5 2", true},
        {FMT_DBLTIME, raw(2.5, 1.25), "2.5     1.2500", true},
        {FMT_DBLDBLDBL, raw(1.0, 2.5, -3.0), "1 2.5 -3", true},
        {FMT_NAME8I, named("SLOT", 8, 4), "\"SLOT 4\"", true},
        {FMT_NAME64DBL, named("V", 64, 0.5), "\"V 0.5\"", true},
        {FMT_NAME64TIME, named("T", 64, 12.5), "\"T    12.5000\"", true},
        {FMT_NAME16INTINT, named("NI", 16, 1, 2), "\"NI 1 2\"", true},
        {FMT_NAME16DBLDBL, named("ND", 16, 1.5, 2.5), "\"ND 1.5 2.5\"", true},
        {FMT_USTRING, raw(1, 0.5f, 1.5f, 7, 'a', 'b', ' ', 'c'), "\"1 0.5 1.5 7 ab c\"", true},
        {FMT_NAME32, raw('A', 'B', ',', 'C'), "\"AB,C\"", true},
        {FMT_HISTORY, raw(0), "history data", false},
        {FMT_ASPECTRUM, raw(0), "spectrum array data", false},
        {FMT_GSPECTRUM, raw(0), "spectrum array data", false},
        {FMT_AIMAGE, raw(0), "image data", false},
        {FMT_UNAME, raw(0), "UNAME", false},
        {FMT_XML, raw(0), "xml", false},
        {FMT_MDA, raw(0), "MDA", false},
        {FMT_KEYVALUE + 0, raw(0), "", true}, // a null text pointer
        {FMT_DEFAULT, raw(0), "DEFAULT", false},
        {FMT_NULL, raw(0), "NULL", false},
        {600, raw(0), "600", false},
    };
    for (const auto& c : cases) {
        bool full = false;
        EXPECT_EQ(text(c.bytes.data(), c.format, 0, nullptr, &full), c.text) << c.format;
        EXPECT_EQ(full, c.full) << c.format;
    }

    // A SPECTRUM gives its header's text.
    SpectrumHeader h{};
    std::strcpy(h.comment, "profile");
    h.start = 1.5f;
    h.inc = 0.25f;
    h.status = 2;
    bool full = true;
    const std::string s = text(&h, FMT_SPECTRUM, 0, nullptr, &full);
    // The header's text is written, yet the null return marks it as descriptive, because it does
    // not contain the spectrum's data.
    EXPECT_FALSE(full);
    EXPECT_EQ(s.substr(0, 8), "profile\n");
    // 32 is the length of the expected ending with its four line breaks; what stands between the
    // comment and that ending is not checked.
    EXPECT_EQ(s.substr(s.size() - 32), "\nstart: 1.5\ninc: 0.25\nstatus: 2\n");
}

TEST_F(ValueText, ResetReturnsTheTextSettings)
{
    // Both settings are moved away from their defaults first, otherwise a reset that does nothing
    // would pass.
    _useCsvStringLiteral = 1;
    tmpWorkAreaSize = 100;
    ASSERT_EQ(kosp_runtime_reset(), 0);
    EXPECT_EQ(_useCsvStringLiteral.load(), 0);
    EXPECT_EQ(tmpWorkAreaSize.load(), 65536);
}
