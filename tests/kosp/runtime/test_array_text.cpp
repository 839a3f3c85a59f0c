/*
 * Checks how arrays of values become text and how named or paired records are unpacked into
 * records of doubles. Most tests describe their source with desc and print it through list, which
 * returns the code, the text and the count left in the buffer descriptor. The size of the buffer
 * decides between a list of all elements and the first value alone, so the sizes passed are part
 * of each case. Separator, extra digits and registered structures are runtime state that the
 * fixture resets around each test.
 */
#include "kosp/runtime/array_text.h"
#include "kosp/runtime/fixed_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/struct_registry.h"
#include "runtime_support.h"

using namespace kosp;

namespace {

// Wraps memory of the caller without copying it, so the data must outlive the descriptor. The
// const_cast is needed because the data pointer of DTYPE is not const. The tag names the structure
// for FMT_STRUCT.
DTYPE desc(int format, int count, const void* data, const char* tag = nullptr)
{
    DTYPE d{};
    d.format = static_cast<int16_t>(format);
    d.elementCount = count;
    d.data = const_cast<void*>(data);
    if (tag != nullptr) kosp::detail::copy_fixed(d.tag, sizeof d.tag, tag);
    return d;
}

// The text of a source in a buffer of size characters, with the result
// code and the buffer descriptor's count afterwards.
struct Listing {
    int rc;
    std::string text;
    int count;
};

Listing list(const DTYPE& source, int size, const char* separator = nullptr)
{
    // Filled with '#' so that an empty text proves a terminator was written. The extra last byte
    // is 0 and ends the string even if all size characters are used.
    std::vector<char> text(static_cast<size_t>(size) + 1, '#');
    text.back() = 0;
    DTYPE buffer = desc(FMT_CHAR, size, text.data());
    const int rc = GetValuesArrayAsString(&source, text.data(), &buffer, separator);
    // The count was size on the way in. After a successful list it is normally the length of the
    // text; after a refusal it is still size.
    return {rc, text.data(), buffer.elementCount};
}

class ArrayText : public kosp::test::RuntimeTest {};

} // namespace

TEST_F(ArrayText, ListAndSingleValueModes)
{
    const int32_t v[] = {1, 2, 3};
    const DTYPE d = desc(FMT_INT32, 3, v);
    auto r = list(d, 100);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "1\n2\n3\n");
    EXPECT_EQ(r.count, 6);
    r = list(d, 100, ", ");
    EXPECT_EQ(r.text, "1, 2, 3\n");
    // With 40 characters only the first value is written, without a line end, and the count
    // becomes 0. With 15 the call is refused with 23.
    r = list(d, 40);
    EXPECT_EQ(r.text, "1");
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(list(d, 15).rc, 23);

    ASSERT_EQ(SetValuesAsStringSeparator(";"), 0);
    // The separator stands between elements only; the last one is still followed by a line end.
    EXPECT_EQ(list(d, 100).text, "1;2;3\n");
    // An empty, a three-character and a null separator are refused with 20, and the ";" set before
    // stays in force.
    EXPECT_EQ(SetValuesAsStringSeparator(""), 20);
    EXPECT_EQ(SetValuesAsStringSeparator("abc"), 20);
    EXPECT_EQ(SetValuesAsStringSeparator(nullptr), 20);
    EXPECT_EQ(list(d, 100).text, "1;2;3\n");
}

TEST_F(ArrayText, EveryListFormatPrintsItsElements)
{
    struct Case {
        DTYPE source;
        std::string text;
    };
    // Bytes print as hexadecimal without leading zeros: 10 gives a, 255 gives ff.
    const uint8_t bytes[] = {10, 255};
    const uint16_t u16[] = {65535};
    const uint32_t u32[] = {4294967295u};
    const uint64_t u64[] = {std::numeric_limits<uint64_t>::max()};
    const int64_t i64[] = {-5000000000LL};
    // Any value other than 0 prints as TRUE.
    const int32_t booleans[] = {7, 0};
    // Six significant digits are kept, so 1234567.0 becomes 1.23457e+06.
    const double doubles[] = {0.1, 1234567.0};
    const float floats[] = {2.5f};
    const char names[2][16] = {"ALPHA", "BETA"};
    struct {
        char name[16];
        int32_t i;
    } n16i[] = {{"SLOT", 4}};
    struct {
        float f;
        int32_t i;
    } fltint[] = {{1.5f, 2}};
    // The second value of a pair has a fixed form with four decimals, which is why 2.0 prints as
    // 2.0000 next to a plain 1.5.
    const double dbldbl[] = {1.5, 2.0};
    const char* strings[] = {"one", "two words"};
    const Case cases[] = {
        {desc(FMT_BYTE, 2, bytes), "a\nff\n"},
        {desc(FMT_UINT16, 1, u16), "65535\n"},
        {desc(FMT_UINT32, 1, u32), "4294967295\n"},
        {desc(FMT_UINT64, 1, u64), "18446744073709551615\n"},
        {desc(FMT_INT64, 1, i64), "-5000000000\n"},
        {desc(FMT_BOOLEAN, 2, booleans), "TRUE\nFALSE\n"},
        {desc(FMT_DOUBLE, 2, doubles), "0.1\n1.23457e+06\n"},
        {desc(FMT_FLOAT, 1, floats), "2.5\n"},
        {desc(FMT_NAME16, 2, names), "ALPHA\nBETA\n"},
        {desc(FMT_NAME16I, 1, n16i), "SLOT 4\n"},
        {desc(FMT_FLTINT, 1, fltint), "1.5 2\n"},
        {desc(FMT_DBLDBL, 1, dbldbl), "1.5     2.0000\n"},
        {desc(FMT_STRING, 2, strings), "one\ntwo words\n"},
    };
    for (const auto& c : cases) {
        const auto r = list(c.source, 200);
        EXPECT_EQ(r.rc, 0) << c.source.format;
        EXPECT_EQ(r.text, c.text) << c.source.format;
        EXPECT_EQ(r.count, static_cast<int>(c.text.size())) << c.source.format;
    }

    // Record formats in single-value mode: the name only, or nothing.
    EXPECT_EQ(list(desc(FMT_NAME16I, 1, n16i), 40).text, "SLOT");
    // This record has no name to show, so the call succeeds with an empty text.
    auto r = list(desc(FMT_FLTINT, 1, fltint), 40);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "");

    // Extra digits print a double ten characters wide with seven decimals, hence the leading
    // space. In a pair only the first value changes.
    SetDisplayExtraDigits(1);
    EXPECT_EQ(list(desc(FMT_DOUBLE, 1, doubles), 100).text, " 0.1000000\n");
    EXPECT_EQ(list(desc(FMT_DBLDBL, 1, dbldbl), 100).text, " 1.5000000     2.0000\n");
}

TEST_F(ArrayText, LimitsTextsAndFailures)
{
    std::vector<double> many(100, 1.0);
    const auto r = list(desc(FMT_DOUBLE, 100, many.data()), 100);
    EXPECT_EQ(r.rc, 0);
    // Each "1\n" adds 2; the list stops after the length exceeds 100 - 16.
    EXPECT_EQ(r.text.size(), 86u);

    const char text[] = "hello world";
    auto c = list(desc(FMT_CHAR, 11, text), 100);
    EXPECT_EQ(c.text, "hello world\n");
    // The text has 12 characters with its line end, but for a character source the count leaves
    // the line end out.
    EXPECT_EQ(c.count, 11);
    c = list(desc(FMT_CHAR, 11, text), 20, nullptr);
    // A buffer of 20 takes the text without the line end.
    EXPECT_EQ(c.text, "hello world");

    const uint16_t bits[] = {3};
    const auto b = list(desc(FMT_BITFIELD16, 1, bits), 100);
    // A format that cannot be listed gives 2, and the text names the format instead of showing
    // values.
    EXPECT_EQ(b.rc, 2);
    EXPECT_EQ(b.text, "BITFIELD16 values");
    // Without elements a known format writes nothing and succeeds; an
    // unknown one is refused all the same, so a caller learns it cannot be
    // shown before it has values.
    const auto emptyKnown = list(desc(FMT_INT32, 0, bits), 100);
    EXPECT_EQ(emptyKnown.rc, 0);
    EXPECT_EQ(emptyKnown.text, "");
    const auto emptyUnknown = list(desc(FMT_BITFIELD16, 0, bits), 100);
    EXPECT_EQ(emptyUnknown.rc, 2);
    EXPECT_EQ(emptyUnknown.text, "BITFIELD16 values");
    EXPECT_EQ(emptyUnknown.count, 100);

    const char* strings[] = {"one", nullptr, "three"};
    const auto s = list(desc(FMT_STRING, 3, strings), 100);
    // The null pointer stops the list with 12. The element before it stays in the text, but the
    // count is not updated.
    EXPECT_EQ(s.rc, 12);
    EXPECT_EQ(s.text, "one\n");
    EXPECT_EQ(s.count, 100);

    DTYPE buffer = desc(FMT_CHAR, 100, nullptr);
    DTYPE none = desc(FMT_INT32, 1, nullptr);
    char out[100];
    // A missing source, or one without data, gives 20; a missing output buffer gives 12.
    EXPECT_EQ(GetValuesAsString(&none, out, &buffer), 20);
    EXPECT_EQ(GetValuesAsString(nullptr, out, &buffer), 20);
    const DTYPE ok = desc(FMT_INT32, 1, bits);
    EXPECT_EQ(GetValuesAsString(&ok, nullptr, &buffer), 12);
}

TEST_F(ArrayText, SpectrumHeaderAndTenValues)
{
    // The record is a header followed directly by the values. The element count in the descriptor
    // counts the values alone.
    std::vector<uint8_t> record(sizeof(SpectrumHeader) + 12 * sizeof(float));
    SpectrumHeader h{};
    std::strcpy(h.comment, "beam profile");
    h.tm = 0;
    h.start = 1.0f;
    h.inc = 0.5f;
    h.status = 3;
    // Copied bytewise because the vector holds plain bytes and not a header object.
    std::memcpy(record.data(), &h, sizeof h);
    for (int i = 0; i < 12; ++i) {
        const float v = static_cast<float>(i);
        std::memcpy(record.data() + sizeof h + static_cast<size_t>(i) * 4, &v, 4);
    }
    const auto r = list(desc(FMT_SPECTRUM, 12, record.data()), 1000);
    ASSERT_EQ(r.rc, 0);
    const std::string head = "beam profile\n";
    EXPECT_EQ(r.text.substr(0, head.size()), head);
    // The search begins at " (0)", the raw time stamp, so whatever is printed between the comment
    // and it is not checked here.
    EXPECT_NE(r.text.find(" (0)\nstart : 1.000000\ninc   : 0.500000\nstatus: 3\nvalues: 0.000000, 1.000000, "),
              std::string::npos);
    // Ten values are shown at most, 0 to 9 out of 12; the dots stand for the rest.
    EXPECT_NE(r.text.find("8.000000, 9.000000, ...\n"), std::string::npos);
    EXPECT_EQ(r.text.find("10.000000"), std::string::npos);
    EXPECT_EQ(r.count, static_cast<int>(r.text.size()));

    const auto three = list(desc(FMT_SPECTRUM, 3, record.data()), 1000);
    // Three values of eight characters, two separators of two and the line end make 29. There are
    // no dots, because nothing was left out.
    EXPECT_EQ(three.text.substr(three.text.size() - 29), "0.000000, 1.000000, 2.000000\n");
    // Even three values are refused with 25 when the buffer has only 200 characters.
    EXPECT_EQ(list(desc(FMT_SPECTRUM, 3, record.data()), 200, ", ").rc, 25);
}

TEST_F(ArrayText, StructuresNestedTwoLevels)
{
    // Arguments are the structure, the byte offset, the element count, the format and the field
    // name. For a nested structure the field name is preceded by its type in angle brackets. Each
    // inner type is sealed before an outer one refers to it.
    ASSERT_EQ(AddFieldToStruct("AtInner", 0, 1, FMT_INT32, "x"), 0);
    ASSERT_EQ(SealTaggedStruct("AtInner", 4, 0), 0);
    ASSERT_EQ(AddFieldToStruct("AtMid", 0, 1, FMT_INT32, "m"), 0);
    ASSERT_EQ(AddFieldToStruct("AtMid", 4, 1, FMT_STRUCT, "<AtInner>in"), 0);
    ASSERT_EQ(SealTaggedStruct("AtMid", 8, 0), 0);
    ASSERT_EQ(AddFieldToStruct("AtOuter", 0, 1, FMT_INT32, "a"), 0);
    // The doubles start at 8 because of their alignment. Two of them end at 24, where the 8 bytes
    // of AtMid follow, for a total of 32.
    ASSERT_EQ(AddFieldToStruct("AtOuter", 8, 2, FMT_DOUBLE, "b"), 0);
    ASSERT_EQ(AddFieldToStruct("AtOuter", 24, 1, FMT_STRUCT, "<AtMid>s"), 0);
    ASSERT_EQ(SealTaggedStruct("AtOuter", 32, 0), 0);
    // The nested levels are written flat: m lies at 24 and x at 28, the same places AtMid and its
    // AtInner take inside AtOuter.
    struct {
        int32_t a;
        double b[2];
        int32_t m;
        int32_t x;
    } value{5, {1.5, 2.5}, 6, 7};
    char text[512];
    ASSERT_EQ(GetStructureAsString("AtOuter", &value, text, sizeof text), 0);
    EXPECT_STREQ(text, "{\n"
                       "  a: 5\n"
                       "  b: 1.5, 2.5\n"
                       "  s: \n"
                       "  {\n"
                       "    m: 6\n"
                       "    in: \n"
                       "    {\n"
                       "      x: 7\n"
                       "    }\n"
                       "  }\n"
                       "}\n");
    EXPECT_EQ(GetStructureAsString("AtNone", &value, text, sizeof text), 160);
    // The text is only 80 characters long, yet 95 is refused with 25: the call wants more room
    // than the text ends up using.
    EXPECT_EQ(GetStructureAsString("AtOuter", &value, text, 95), 25);
    EXPECT_EQ(GetStructureAsString("AtOuter", nullptr, text, sizeof text), 20);

    // A STRUCT source lists its first structure; the count becomes 0.
    std::vector<char> out(512);
    DTYPE buffer = desc(FMT_CHAR, 512, out.data());
    const DTYPE d = desc(FMT_STRUCT, 1, &value, "AtOuter");
    ASSERT_EQ(GetValuesAsString(&d, out.data(), &buffer), 0);
    // text still holds the listing of the first call, so this also shows that the refused calls in
    // between left it alone.
    EXPECT_STREQ(out.data(), text);
    EXPECT_EQ(buffer.elementCount, 0);
}

TEST_F(ArrayText, UnpackingIntoRecords)
{
    struct {
        char name[16];
        int32_t i;
    } n16i[] = {{"A", 1}, {"B", 2}};
    const DTYPE d = desc(FMT_NAME16I, 2, n16i);
    NAME64DBL_RECORD r[2];
    // The filler makes a missing terminator visible: the name would run on into z characters.
    std::memset(r, 'z', sizeof r);
    ASSERT_EQ(GetValuesAsNAME64DBL(&d, r, 2), 0);
    EXPECT_STREQ(r[0].name, "A");
    EXPECT_EQ(r[0].d, 1.0);
    EXPECT_STREQ(r[1].name, "B");
    EXPECT_EQ(r[1].d, 2.0);
    // No room for even one record gives 23.
    EXPECT_EQ(GetValuesAsNAME64DBL(&d, r, 0), 23);
    const DTYPE wrong = desc(FMT_DOUBLE, 2, n16i);
    // A plain double has no name to unpack, so the format is refused with 2.
    EXPECT_EQ(GetValuesAsNAME64DBL(&wrong, r, 2), 2);

    struct {
        float f;
        int32_t i;
    } fi[] = {{1.5f, -3}};
    DBLDBL_PAIR p[1];
    const DTYPE dfi = desc(FMT_FLTINT, 1, fi);
    // Both members are widened to double, the integer -3 becoming -3.0.
    ASSERT_EQ(GetValuesAsDBLDBL(&dfi, p, 1), 0);
    EXPECT_EQ(p[0].d1, 1.5);
    EXPECT_EQ(p[0].d2, -3.0);

    struct {
        char name[16];
        float f;
        int32_t i;
    } nfi[] = {{"PUMP", 2.5f, 9}};
    NAME64DBLDBL_RECORD q[1];
    const DTYPE dnfi = desc(FMT_NAME16FLTINT, 1, nfi);
    ASSERT_EQ(GetValuesAsNAME64DBLDBL(&dnfi, q, 1), 0);
    EXPECT_STREQ(q[0].name, "PUMP");
    EXPECT_EQ(q[0].d1, 2.5);
    EXPECT_EQ(q[0].d2, 9.0);
    EXPECT_EQ(GetValuesAsNAME64DBLDBL(nullptr, q, 1), 20);

    struct {
        char name[32];
        double a, b;
    } n32dd[1] = {{"", -1.25, 8.5}};
    // All 32 characters are used and no terminator follows in the source. The name in the result
    // must end after them and not run on into the bytes of the doubles.
    std::memcpy(n32dd[0].name, "A NAME OF THIRTY-TWO CHARACTERS!", 32); // fills the field
    const DTYPE d32 = desc(FMT_NAME32DBLDBL, 1, n32dd);
    ASSERT_EQ(GetValuesAsNAME64DBLDBL(&d32, q, 1), 0);
    EXPECT_EQ(std::string(q[0].name), "A NAME OF THIRTY-TWO CHARACTERS!");
    EXPECT_EQ(q[0].d1, -1.25);
    EXPECT_EQ(q[0].d2, 8.5);
    struct {
        char name[16];
        int32_t a, b;
    } n16ii[] = {{"II", -3, 4}};
    const DTYPE dii = desc(FMT_NAME16INTINT, 1, n16ii);
    ASSERT_EQ(GetValuesAsNAME64DBLDBL(&dii, q, 1), 0);
    EXPECT_EQ(q[0].d1, -3.0);
    EXPECT_EQ(q[0].d2, 4.0);
    // A pair without a name cannot fill this record and is refused.
    EXPECT_EQ(GetValuesAsNAME64DBLDBL(&dfi, q, 1), 2);
}

// Source elements wider than 64 bytes: each is taken whole, also when the
// records are written over the source itself.
TEST_F(ArrayText, ElementsWiderThanSixtyFourBytesUnpackWhole)
{
    struct Name64I {
        char name[64];
        int32_t i;
    };
    // Source elements are 68 bytes apart and the records 72, a difference the overlapping case
    // below depends on.
    static_assert(sizeof(Name64I) == 68);
    Name64I n64i[2] = {{"FIRST", 7}, {"", 9}};
    std::memcpy(n64i[1].name, std::string(64, 'S').data(), 64); // fills the field
    NAME64DBL_RECORD r[2];
    std::memset(r, 'z', sizeof r);
    const DTYPE d = desc(FMT_NAME64I, 2, n64i);
    ASSERT_EQ(GetValuesAsNAME64DBL(&d, r, 2), 0);
    EXPECT_STREQ(r[0].name, "FIRST");
    EXPECT_EQ(r[0].d, 7.0);
    // A name of 64 characters leaves no room for a terminator, so it is compared with an explicit
    // length and not as a C string.
    EXPECT_EQ(std::string(r[1].name, 64), std::string(64, 'S'));
    EXPECT_EQ(r[1].d, 9.0);

    // In place: the records overlap the elements they come from.
    alignas(8) unsigned char shared[2 * sizeof(NAME64DBL_RECORD)] = {};
    std::memcpy(shared, n64i, sizeof n64i);
    const DTYPE inPlace = desc(FMT_NAME64I, 2, shared);
    auto* records = reinterpret_cast<NAME64DBL_RECORD*>(shared);
    // Record 0 covers bytes 0 to 71, while the second element starts at 68. Writing record 0 first
    // would destroy the first four characters of the second name, unless that element had been
    // saved before.
    ASSERT_EQ(GetValuesAsNAME64DBL(&inPlace, records, 2), 0);
    EXPECT_STREQ(records[0].name, "FIRST");
    EXPECT_EQ(records[0].d, 7.0);
    EXPECT_EQ(std::string(records[1].name, 64), std::string(64, 'S'));
    EXPECT_EQ(records[1].d, 9.0);

    // Records of 72 and 80 bytes are copied as they are.
    NAME64DBL_RECORD n64d[2] = {{"A", 1.5}, {"B", -2.5}};
    // Both formats go through the same record layout here, so one source serves for both.
    for (int format : {FMT_NAME64DBL, FMT_NAME64TIME}) {
        NAME64DBL_RECORD copy[2] = {};
        const DTYPE dd = desc(format, 2, n64d);
        ASSERT_EQ(GetValuesAsNAME64DBL(&dd, copy, 2), 0) << format;
        EXPECT_STREQ(copy[1].name, "B");
        EXPECT_EQ(copy[1].d, -2.5);
    }
    NAME64DBLDBL_RECORD n64dd[2] = {{"C", 1.0, 2.0}, {"D", 3.0, 4.0}};
    NAME64DBLDBL_RECORD copy[2] = {};
    const DTYPE ddd = desc(FMT_NAME64DBLDBL, 2, n64dd);
    ASSERT_EQ(GetValuesAsNAME64DBLDBL(&ddd, copy, 2), 0);
    EXPECT_STREQ(copy[1].name, "D");
    EXPECT_EQ(copy[1].d1, 3.0);
    EXPECT_EQ(copy[1].d2, 4.0);
}

// A source without elements writes nothing and succeeds, whatever its
// format would need of the buffer.
TEST_F(ArrayText, NoElementsWriteNothing)
{
    const char text[] = "abc";
    const auto c = list(desc(FMT_CHAR, 0, text), 100);
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.text, "");
    EXPECT_EQ(c.count, 0);
    // A negative count is treated like 0.
    const auto negative = list(desc(FMT_CHAR, -1, text), 100);
    EXPECT_EQ(negative.text, "");
    EXPECT_EQ(negative.count, 0);

    const unsigned char records[sizeof(ASpectrumRecord)] = {};
    const auto a = list(desc(FMT_ASPECTRUM, 0, records), 100);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.text, "");
    EXPECT_EQ(a.count, 0);
    // The same record in the same buffer is refused with 25 as soon as there is one element, so
    // the success above comes from the empty source and not from a buffer that is large enough.
    EXPECT_EQ(list(desc(FMT_ASPECTRUM, 1, records), 100).rc, 25);
}

TEST_F(ArrayText, ResetReturnsTheDisplaySettings)
{
    ASSERT_EQ(SetValuesAsStringSeparator("|"), 0);
    SetDisplayExtraDigits(1);
    ASSERT_EQ(kosp_runtime_reset(), 0);
    EXPECT_EQ(GetDisplayExtraDigits(), 0);
    const int32_t v[] = {1, 2};
    // The elements are on separate lines again, which shows that the "|" is gone.
    EXPECT_EQ(list(desc(FMT_INT32, 2, v), 100).text, "1\n2\n");
}

// The indentation depth has to be kept per thread. If two threads shared it, one entering the
// nested structure would shift the lines the other is printing, and the text would differ from the
// expected one.
TEST_F(ArrayText, ThreadsIndentTheirOwnStructures)
{
    ASSERT_EQ(AddFieldToStruct("AtLeaf", 0, 1, FMT_INT32, "x"), 0);
    ASSERT_EQ(SealTaggedStruct("AtLeaf", 4, 0), 0);
    ASSERT_EQ(AddFieldToStruct("AtNode", 0, 1, FMT_STRUCT, "<AtLeaf>leaf"), 0);
    ASSERT_EQ(SealTaggedStruct("AtNode", 4, 0), 0);
    const int32_t value = 3;
    const std::string expect = "{\n  leaf: \n  {\n    x: 3\n  }\n}\n";
    // Each thread counts into its own variable, which is read only after the join, so the counters
    // need no lock. The text is compared only if the call succeeded.
    auto print = [&](int* wrong) {
        for (int round = 0; round < 2000; ++round) {
            char text[256];
            if (GetStructureAsString("AtNode", &value, text, sizeof text) != 0 || expect != text) ++*wrong;
        }
    };
    int wrong_a = 0;
    int wrong_b = 0;
    std::thread a(print, &wrong_a);
    std::thread b(print, &wrong_b);
    a.join();
    b.join();
    EXPECT_EQ(wrong_a, 0);
    EXPECT_EQ(wrong_b, 0);
}

TEST_F(ArrayText, ExtraDigitsFromTheEnvironment)
{
    setenv("FEC_DISPLAY_EXTRA_DIGITS", "TRUE", 1);
    fixFecRepository();
    // Unset before the checks, so that it does not reach later tests; the setting taken over by
    // fixFecRepository must remain.
    unsetenv("FEC_DISPLAY_EXTRA_DIGITS");
    EXPECT_EQ(GetDisplayExtraDigits(), 1);
    const double v[] = {0.5};
    EXPECT_EQ(list(desc(FMT_DOUBLE, 1, v), 100).text, " 0.5000000\n");
}
