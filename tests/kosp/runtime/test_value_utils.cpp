/*
 * Checks the runtime's value helpers: comparing and converting arrays by format code, addressing
 * and describing multi-dimensional arrays, dumping values as text, changing boolean widths and
 * formatting date and time. Small local arrays go in, and return codes and output buffers are
 * compared with fixed results. The message table and the boolean byte switch live outside the
 * tests' own variables, so the calls that clear or set them must precede the checks that depend on
 * them.
 */
#include "kosp/runtime/value_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/struct_registry.h"
#include "runtime_support.h"
#include "thread_test_support.h"

using namespace kosp;

namespace {

class ValueUtils : public kosp::test::RuntimeTest {};

// The dimension count is stored separately from the lengths, so a record can claim seven
// dimensions and list six. Unlisted lengths stay 0, and the data pointer is borrowed.
MdaRecord mda(int dimensions, std::initializer_list<int> lengths, int format, void* data)
{
    MdaRecord r{};
    r.numberOfDimensions = dimensions;
    r.elementFormat = format;
    int k = 0;
    for (int length : lengths) r.dimensions[k++].length = length;
    r.data = data;
    return r;
}

} // namespace

TEST_F(ValueUtils, DataCompareWithTolerance)
{
    const double a[] = {1.0, 2.0};
    const double b[] = {1.05, 2.0};
    // The first elements differ by 0.05, which lies within 0.1 but beyond 0.01.
    EXPECT_EQ(datacmp(a, b, 2, FMT_DOUBLE, 0.1), 0);
    EXPECT_EQ(datacmp(a, b, 2, FMT_DOUBLE, 0.01), 1);
    EXPECT_EQ(datacmp(a, b, 2, FMT_DOUBLE, 0), 1);
    EXPECT_EQ(datacmp(a, a, 2, FMT_DOUBLE, 0), 0);
    const uint16_t x[] = {65535};
    const uint16_t y[] = {65534};
    EXPECT_EQ(datacmp(x, y, 1, FMT_UINT16, 1.5), 0); // unsigned: 1 apart
    // Text has no distance: even a tolerance of 100 leaves different names unequal.
    const char n1[16] = "A";
    const char n2[16] = "B";
    EXPECT_EQ(datacmp(n1, n2, 1, FMT_NAME16, 100), 1);
}

TEST_F(ValueUtils, ReformatConvertsByTheDestination)
{
    const int32_t in[] = {3, -4};
    double out[2] = {-1, -1};
    ASSERT_EQ(reformat(out, FMT_DOUBLE, in, FMT_INT32, 2), 0);
    EXPECT_EQ(out[0], 3.0);
    EXPECT_EQ(out[1], -4.0);
    // These values must differ from what the previous conversion left in out, or a copy would go
    // unnoticed.
    const double same[] = {7.0, 8.0};
    ASSERT_EQ(reformat(out, FMT_DOUBLE, same, FMT_DOUBLE, 2), 0);
    EXPECT_EQ(out[0], 3.0); // equal formats copy nothing
    EXPECT_EQ(reformat(out, FMT_STRUCT, in, FMT_INT32, 2), 2);

    const char pump[] = "PUMP";
    char name[16];
    // The count of 4 leaves out the terminator, so with this filler the string comparison passes
    // only if reformat writes one itself.
    std::memset(name, '#', sizeof name);
    ASSERT_EQ(reformat(name, FMT_NAME16, pump, FMT_CHAR, 4), 0);
    EXPECT_STREQ(name, "PUMP");

    // Booleans read as 32-bit integers whatever the byte switch says.
    SetMarshallBooleanAsByte(1);
    // Read as single bytes, the second flag would be a zero byte of the first integer on a
    // little-endian machine, not 1.
    const int32_t flags[] = {0, 1};
    double f[2] = {};
    ASSERT_EQ(reformat(f, FMT_DOUBLE, flags, FMT_BOOLEAN, 2), 0);
    EXPECT_EQ(f[1], 1.0);
}

TEST_F(ValueUtils, MdaElementsAndDescriptors)
{
    float values[6];
    for (int i = 0; i < 6; ++i) values[i] = static_cast<float>(i);
    MdaRecord r = mda(2, {2, 3}, FMT_FLOAT, values);
    // The last index varies fastest: 1 * 3 + 2 = 5.
    EXPECT_EQ(GetMDAElemRef(&r, 1, 2), &values[5]);
    EXPECT_EQ(GetMDAElemRef(&r, 0, 1), &values[1]);
    // Emptied first so that entry 0 comes from the refused calls below.
    ClearMsgTable();
    EXPECT_EQ(GetMDAElemRef(&r, 2, 0), nullptr);
    EXPECT_EQ(GetMDAElemRef(&r, 0, -1), nullptr);
    MsgTblEntry e[2];
    int n = 2;
    ASSERT_EQ(GetMsgTable(e, &n), 0);
    ASSERT_GE(n, 1);
    EXPECT_EQ(e[0].code, 20);
    EXPECT_NE(std::string(e[0].text).find("Get MDA element reference : parameter error"), std::string::npos);

    DTYPE d{};
    // A count of 0 takes the whole array, 2 * 3 = 6. The descriptor points at the record, not at
    // its values, so the record must outlive it.
    ASSERT_EQ(MDAtoDTYPE(&d, &r, 0), 0);
    EXPECT_EQ(d.format, FMT_MDA);
    EXPECT_EQ(d.elementCount, 6);
    EXPECT_EQ(d.data, &r);
    EXPECT_EQ(std::string(d.tag, strnlen(d.tag, 16)), "float");
    ASSERT_EQ(MDAtoDTYPE(&d, &r, 4), 0);
    EXPECT_EQ(d.elementCount, 4);

    // Without data, the call allocates zeroed room for 2 * 2 * 2 = 8 elements, which the caller
    // has to free.
    MdaRecord empty = mda(3, {2, 2, 2}, FMT_INT32, nullptr);
    ASSERT_EQ(MDAtoDTYPE(&d, &empty, 0), 0);
    ASSERT_NE(empty.data, nullptr);
    EXPECT_EQ(static_cast<int32_t*>(empty.data)[7], 0);
    std::free(empty.data);

    struct Case {
        MdaRecord record;
        int rc;
    };
    // A bad number of dimensions gives 103, a bad length 23. The last product is 2^33, which would
    // wrap to 0 in 32 bits.
    const Case cases[] = {
        {mda(0, {}, FMT_INT32, values), 103},
        {mda(7, {1, 1, 1, 1, 1, 1}, FMT_INT32, values), 103},
        {mda(2, {2, -3}, FMT_INT32, values), 23},
        {mda(2, {0, 3}, FMT_INT32, values), 23},
        {mda(3, {65536, 65536, 2}, FMT_INT32, values), 23},
    };
    for (const auto& c : cases) {
        // The call takes a writable record and may fill in its data pointer, so it gets a copy of
        // the const case.
        MdaRecord copy = c.record;
        EXPECT_EQ(MDAtoDTYPE(&d, &copy, 0), c.rc);
    }
    EXPECT_EQ(MDAtoDTYPE(nullptr, &r, 0), 20);
}

TEST_F(ValueUtils, DumpTexts)
{
    char text[kDataDumpSize];
    int32_t v[20];
    for (int i = 0; i < 20; ++i) v[i] = i;
    const int n = prepDataDump(text, v, 20, FMT_INT32, 0);
    EXPECT_EQ(n, static_cast<int>(std::strlen(text)));
    EXPECT_EQ(std::string(text), "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n16 17 18 19\n");
    const double pairs[] = {1.5, 2.0, 2.5, 3.0};
    // The count is in pairs: 2 covers all four doubles.
    prepDataDump(text, pairs, 2, FMT_DBLDBL, 0);
    EXPECT_EQ(std::string(text), "1.5     2.0000  2.5     3.0000\n");
    const char word[] = "hello, world";
    prepDataDump(text, word, 12, FMT_CHAR, 0);
    EXPECT_EQ(std::string(text), "\"hello, world\"");
    EXPECT_GT(DataDump("values", v, 3, FMT_INT32, 1), 0);
}

TEST_F(ValueUtils, ConsoleDumpKeepsEveryValueOfALongLine)
{
    kosp::test::ConsoleCapture console;
    int64_t v[16];
    // The longest 64-bit value, 20 characters: sixteen with single spaces between them need 335.
    for (auto& x : v) x = INT64_MIN;
    DataDump("values", v, 16, FMT_INT64, 0);
    std::string out = console.take();
    size_t found = 0;
    for (size_t at = out.find("-9223372036854775808"); at != std::string::npos;
         at = out.find("-9223372036854775808", at + 1))
        ++found;
    EXPECT_EQ(found, 16u) << out;
}

TEST_F(ValueUtils, BooleanWidths)
{
    uint8_t buffer[12] = {1, 0, 1};
    marshallBoolean(buffer, 3, 1); // switch off: nothing happens
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(buffer[2], 1);
    SetMarshallBooleanAsByte(1);
    marshallBoolean(buffer, 3, 1);
    int32_t wide[3];
    std::memcpy(wide, buffer, sizeof wide);
    EXPECT_EQ(wide[0], 1);
    EXPECT_EQ(wide[1], 0);
    EXPECT_EQ(wide[2], 1);
    // Any nonzero integer narrows to 1, so the 7 does not survive.
    wide[2] = 7;
    std::memcpy(buffer, wide, sizeof wide);
    marshallBoolean(buffer, 3, 0);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(buffer[2], 1);
}

TEST_F(ValueUtils, DateAndTimeTexts)
{
    char date[9];
    char time[9];
    // Two digits, separator, two digits, separator, two digits.
    auto shaped = [](const std::string& s, char separator) {
        // The length is tested first, which keeps the indexes up to 7 in range.
        if (s.size() != 8 || s[2] != separator || s[5] != separator) return false;
        for (size_t i : {0, 1, 3, 4, 6, 7})
            if (s[i] < '0' || s[i] > '9') return false;
        return true;
    };
    EXPECT_TRUE(shaped(_strdate(date), '/'));
    EXPECT_TRUE(shaped(_strtime(time), ':'));
}
