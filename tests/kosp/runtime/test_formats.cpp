/*
 * Checks the functions that translate, classify and measure format codes, and the ones that reach
 * into or build records of those formats. Several tests loop over a local table of cases and add
 * the code or name to the failure text, so a new format is covered by another row. Three pieces of
 * process-wide state are touched: the DataTagging switch, the struct registry filled through
 * AddFieldToStruct, and the message table read back after a truncated MakeMDA. A test that changes
 * a switch puts it back, and struct tags are registered before the size functions look them up.
 */
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/struct_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <string>
#include <vector>

using namespace kosp;

namespace {

class Formats : public kosp::test::RuntimeTest {};

TEST_F(Formats, NamesToCodes)
{
    struct Case {
        const char* name;
        int code;
    };
    // Lookup ignores case and stops at a dot, so "STRUCT.MyTag" gives 519, while ".float" has
    // nothing before its dot and gives 767. The code 767 is also that of the name "NULL", so a
    // caller cannot tell an unknown name from that one.
    const Case cases[] = {
        {"float", 517}, {"FLOAT", 517}, {"Single", 517}, {"double", 512}, {"DOUBLE", 512},
        {"char", 516}, {"TEXT", 516}, {"xml", 559}, {"XML", 559}, {"STRUCT.MyTag", 519},
        {"UINT64", 578}, {"uint8", 514}, {"LngInt", 527}, {"INTFLTSHTSHT", 544}, {"HITTS", 524},
        {"BIT", 523}, {"NAMEDBLDBL", 553}, {"IFFFNAME", 558}, {"Default", 766}, {"GSPECTRUM", 579},
        {"BITFIELD16.flags", 563},
        // Unknown: partial names, NULL, empty, and a name cut after 64 characters.
        {"NULL", 767}, {"", 767}, {"INT", 767}, {"NAME", 767}, {"FLOATX", 767}, {".float", 767},
        {nullptr, 767},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ftoi(c.name), c.code) << (c.name ? c.name : "(null)");
        EXPECT_EQ(GetFormatFromString(c.name), c.code);
    }
    // The name is 106 characters long, and what a cut at 64 leaves is still "DOUBLE" followed by
    // blanks. The result 767 shows that trailing blanks are not trimmed.
    const std::string long_name = "DOUBLE" + std::string(100, ' ');
    EXPECT_EQ(ftoi(long_name.c_str()), 767);
}

TEST_F(Formats, CodesToNames)
{
    struct Case {
        int code;
        const char* name;
    };
    // Codes outside 512 to 767 follow code % 256 + 512 with the sign kept: 773 gives 5 + 512 =
    // 517, 1280 gives 512, and -1 gives 511. A code without a name yields its digits. Some names
    // work one way: "BIT" gives 523 above, but 523 gives "523".
    const Case cases[] = {
        {767, "NULL"},       {766, "DEFAULT"},  {256 + 517, "float"}, {768 + 512, "double"},
        {523, "523"},        {578, "578"},      {565, "565"},         {600, "600"},
        {-1, "511"},         {512, "double"},   {516, "char"},        {559, "xml"},
        {522, "NAME16FLTINT"}, {579, "GSPECTRUM"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(itof(c.code), c.name) << c.code;
        EXPECT_STREQ(GetFormatAsString(c.code), c.name) << c.code;
    }
    // Every named code round-trips through its own name.
    for (int code = 512; code < 768; ++code) {
        const std::string name = itof(code);
        // Digits in place of a name mean that the code has none, and there is nothing to look up
        // again.
        if (name != std::to_string(code)) {
            EXPECT_EQ(ftoi(name.c_str()), code) << name;
        }
    }
}

TEST_F(Formats, ItofBufferIsPerThread)
{
    // An unnamed code such as 600 needs its digits written to a buffer, and this pointer refers to
    // it. With one buffer for the process, the other thread's call would turn "600" into "601".
    // That thread copies its result into a string before it ends, since its own buffer may not
    // outlive it.
    const char* mine = itof(600);
    std::string other;
    std::thread t([&] { other = itof(601); });
    t.join();
    EXPECT_STREQ(mine, "600");
    EXPECT_EQ(other, "601");
}

TEST_F(Formats, Sizes)
{
    struct Case {
        int code, size, header, record, capacity, body, segments;
    };
    // Row 540 holds its samples inside the record: 96 + 4096 * 4 = 16480. Row 570 has the same
    // header, element size and capacity, but its 112 bytes cannot hold them. Unknown codes such as
    // 600 and -5 have size 0, yet capacity 1 and one segment, and come back unchanged as their own
    // data type. 796 is reduced to 540 first.
    const Case cases[] = {
        {767, 0, 0, 0, 1, 767, 1},          {766, 1, 0, 1, 1, 766, 1},
        {565, 0, 0, 0, 1, 565, 1},          {557, 80, 0, 80, 1, 557, 3},
        {512, 8, 0, 8, 1, 512, 1},          {536, 96, 0, 96, 1, 536, 5},
        {540, 4, 96, 16480, 4096, 517, 1},  {570, 4, 96, 112, 4096, 517, 1},
        {567, 1, 188, 200, 500000, 514, 1}, {571, 1, 188, 200, 500000, 514, 1},
        {579, 4, 244, 256, 1048576, 517, 1}, {575, 1, 376, 1, 1, 575, 1},
        {569, 1, 0, 1, 128, 569, 1},        {572, 1, 0, 1, 128, 572, 1},
        {561, 88, 0, 88, 1, 561, 4},        {544, 12, 0, 12, 1, 544, 1},
        {600, 0, 0, 0, 1, 600, 1},          {-5, 0, 0, 0, 1, -5, 1},
        {256 + 540, 4, 96, 16480, 4096, 517, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(GetFormatSize(c.code), c.size);
        EXPECT_EQ(GetFormatHeaderSize(c.code), c.header);
        EXPECT_EQ(GetFormatTypeSize(c.code), c.record);
        EXPECT_EQ(GetFormatStandardCapacity(c.code), c.capacity);
        EXPECT_EQ(GetFormatDataType(c.code), c.body);
        EXPECT_EQ(GetNumberSegments(c.code), c.segments);
    }
}

TEST_F(Formats, Predicates)
{
    struct Case {
        int code;
        int integer, number, simple, simple_string, string, taggable, variable, queueable, adjustable, time;
    };
    // The answers are compared as numbers, so a predicate has to return exactly 1 for yes. The
    // last row is 569 + 256 = 825: it matches row 569 except for adjustable, which is 0 because
    // that predicate does not reduce the code to its base value.
    const Case cases[] = {
        {512, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0},       {513, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0},
        {516, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0},       {519, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0},
        {536, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0},       {545, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0},
        {548, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0},       {562, 1, 1, 0, 0, 0, 1, 0, 1, 0, 0},
        {565, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0},       {567, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
        {568, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0},       {569, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0},
        {570, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0},       {572, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0},
        {573, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1},       {575, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0},
        {578, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0},       {579, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
        {600, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},       {569 + 256, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(isIntegerFormat(c.code), c.integer);
        EXPECT_EQ(isNumberFormat(c.code), c.number);
        EXPECT_EQ(isSimpleFormat(c.code), c.simple);
        EXPECT_EQ(isSimpleStringFormat(c.code), c.simple_string);
        EXPECT_EQ(isStringFormat(c.code), c.string);
        EXPECT_EQ(isTaggableFormat(c.code), c.taggable);
        EXPECT_EQ(isVariableLengthFormat(c.code), c.variable);
        EXPECT_EQ(isQueueableFormat(c.code), c.queueable);
        EXPECT_EQ(isAdjustableLengthFormat(c.code), c.adjustable);
        EXPECT_EQ(isTimeFormat(c.code), c.time);
        const auto s = static_cast<short>(c.code);
        EXPECT_EQ(IsIntegerFormat(s), c.integer);
        EXPECT_EQ(IsStringFormat(s), c.string);
        EXPECT_EQ(IsVariableLengthFormat(s), c.variable);
    }
    // The capital forms narrow to 16 bits first: 65536 + 513 is INT16.
    EXPECT_EQ(IsIntegerFormat(static_cast<short>(65536 + 513)), 1);
}

TEST_F(Formats, DataTaggingMakesEveryFormatTaggable)
{
    EXPECT_EQ(isTaggableFormat(512), 0);
    // The switch is global and read at each call, so the answer changes at once, even for the
    // unnamed code 600. It goes back to 0 here because later tests in the process expect the
    // normal answers.
    DataTagging = 1;
    EXPECT_EQ(isTaggableFormat(512), 1);
    EXPECT_EQ(IsTaggableFormat(600), 1);
    DataTagging = 0;
    EXPECT_EQ(isTaggableFormat(512), 0);
}

TEST_F(Formats, PrimaryAndElevatedFormats)
{
    // A format without a simpler relative maps to itself, and so does an unknown code such as 700.
    // The elevated table below works the same way: 513 and 577 both rise to 527, while 514 stays
    // as it is.
    const std::pair<int, int> primary[] = {{522, 521}, {553, 548}, {556, 548}, {566, 548}, {535, 531},
                                           {547, 517}, {555, 515}, {573, 512}, {514, 514}, {700, 700}};
    for (auto [in, out] : primary) EXPECT_EQ(getPrimaryFormat(in), out) << in;
    const std::pair<int, int> elevated[] = {{512, 552}, {513, 527}, {577, 527}, {517, 526}, {521, 533},
                                            {525, 534}, {548, 549}, {514, 514}, {518, 518}, {520, 520}};
    for (auto [in, out] : elevated) EXPECT_EQ(getElevatedMcaFormat(in), out) << in;
}

TEST_F(Formats, CarriedSizes)
{
    // Negative results are not sizes, so a caller has to test the sign before using one as a
    // length. For GSPECTRUM the size is the header plus the standard capacity of code 579 above:
    // 244 + 1048576 = 1048820.
    const std::pair<const char*, int> cases[] = {
        {"STRUCT", -2}, {"HISTORY", -2}, {"SPECTRUM", 4192}, {"ASPECTRUM", 4192}, {"IMAGE", 500188},
        {"AIMAGE", 500188}, {"STRING", 128}, {"KEYVALUE", 128}, {"GSPECTRUM", 1048820}, {"NAME64", 64},
        {"NoSuchTag", -62}, {nullptr, -62},
    };
    for (auto [name, size] : cases) EXPECT_EQ(getCarriedFormatSize(name), size) << (name ? name : "(null)");
    // Once registered, the tag resolves to the size of its fields: 3 elements of 4 bytes are 12.
    ASSERT_EQ(AddFieldToStruct("Carried", 0, 3, FMT_INT32, "v"), 0);
    EXPECT_EQ(getCarriedFormatSize("Carried"), 12);
}

TEST_F(Formats, SizeInBytesOfADescriptor)
{
    EXPECT_EQ(GetFormatSizeInBytesFromDataType(nullptr), 0);
    DTYPE d{};
    d.format = FMT_INT32;
    d.elementCount = 5;
    EXPECT_EQ(GetFormatSizeInBytesFromDataType(&d), 20);
    // The descriptor's own element count replaces the standard capacity: a header of 96 bytes plus
    // 10 elements of 4 bytes.
    d.format = FMT_SPECTRUM;
    d.elementCount = 10;
    EXPECT_EQ(GetFormatSizeInBytesFromDataType(&d), 96 + 40);
    ASSERT_EQ(AddFieldToStruct("Pair", 0, 2, FMT_DOUBLE, "v"), 0);
    // For a structure the size comes from the tag: "Pair" has 2 doubles, 16 bytes, and 3 of them
    // are 48. The copied length of 5 includes the terminator. With a tag that is not registered
    // each element counts as one byte, hence 3 below.
    d.format = FMT_STRUCT;
    d.elementCount = 3;
    std::memcpy(d.tag, "Pair", 5);
    EXPECT_EQ(GetFormatSizeInBytesFromDataType(&d), 48);
    std::memcpy(d.tag, "Unknown", 8);
    EXPECT_EQ(GetFormatSizeInBytesFromDataType(&d), 3);
}

TEST_F(Formats, BodyAccessors)
{
    ASpectrumRecord as{};
    float floats[4] = {};
    as.data = floats;
    as.bufferSize = 4;
    // The body pointer and its size can be read by value or reached by address. The address forms
    // return the place inside the record itself, so a caller can replace the buffer through them.
    EXPECT_EQ(GetFormatBodyPtr(&as, FMT_ASPECTRUM), floats);
    EXPECT_EQ(GetFormatBodyBufferSize(&as, FMT_ASPECTRUM), 4);
    EXPECT_EQ(GetFormatBodyPtrAddr(&as, FMT_ASPECTRUM), reinterpret_cast<void**>(&as.data));
    EXPECT_EQ(GetFormatBodyBufferSizeAddr(&as, FMT_ASPECTRUM), &as.bufferSize);
    GSpectrumRecord gs{};
    gs.data = floats;
    gs.bufferSize = 3;
    EXPECT_EQ(GetFormatBodyPtr(&gs, FMT_GSPECTRUM), floats);
    EXPECT_EQ(GetFormatBodyBufferSize(&gs, FMT_GSPECTRUM), 3);
    ImageRecord im{};
    uint8_t bytes[2];
    im.data = bytes;
    im.bufferSize = 2;
    EXPECT_EQ(GetFormatBodyPtr(&im, FMT_AIMAGE), bytes);
    EXPECT_EQ(GetFormatBodyBufferSize(&im, FMT_IMAGE), 2);
    // The record has a data pointer, but the accessor gives null for FMT_MDA. The format code
    // decides, not the content: the ASpectrumRecord read as FMT_SPECTRUM gives null too, and its
    // buffer size read as FMT_FLOAT is 0.
    MdaRecord mda{};
    mda.data = bytes;
    EXPECT_EQ(GetFormatBodyPtr(&mda, FMT_MDA), nullptr);
    EXPECT_EQ(GetFormatBodyPtr(nullptr, FMT_ASPECTRUM), nullptr);
    EXPECT_EQ(GetFormatBodyPtr(&as, FMT_SPECTRUM), nullptr);
    EXPECT_EQ(GetFormatBodyBufferSize(&as, FMT_FLOAT), 0);
    EXPECT_EQ(GetFormatBodyBufferSizeAddr(&as, FMT_SPECTRUM), nullptr);
}

TEST_F(Formats, MakeMda)
{
    MdaDimension dims[7];
    for (int i = 0; i < 7; ++i) {
        dims[i] = MdaDimension{};
        // Lengths of 10 to 16 tell the dimensions apart, so length 15 at index 5 below proves that
        // the sixth one was kept in its place.
        dims[i].length = 10 + i;
        std::snprintf(dims[i].label, sizeof dims[i].label, "axis%d", i);
        dims[i].maximum = static_cast<float>(i);
    }
    float values[4];
    MdaRecord mda;
    // The pattern fills the record so that a field left unset by MakeMDA shows. The dimensions
    // past the given two must compare equal to zero, not to the pattern.
    std::memset(&mda, 0x5A, sizeof mda);
    ASSERT_EQ(MakeMDA(&mda, "two by two", FMT_FLOAT, values, 2, &dims[0], &dims[1]), 0);
    EXPECT_STREQ(mda.name, "two by two");
    EXPECT_EQ(mda.numberOfDimensions, 2);
    EXPECT_EQ(mda.elementFormat, FMT_FLOAT);
    EXPECT_EQ(mda.data, values);
    EXPECT_EQ(std::memcmp(&mda.dimensions[1], &dims[1], sizeof(MdaDimension)), 0);
    const MdaDimension zero{};
    EXPECT_EQ(std::memcmp(&mda.dimensions[2], &zero, sizeof zero), 0);

    // Seven dimensions: the truncation goes into the message table and six
    // are kept.
    EXPECT_EQ(MakeMDA(&mda, "seven", FMT_DOUBLE, values, 7, &dims[0], &dims[1], &dims[2], &dims[3], &dims[4],
                      &dims[5], &dims[6]),
              0);
    EXPECT_EQ(mda.numberOfDimensions, 6);
    EXPECT_EQ(mda.dimensions[5].length, 15);
    MsgTblEntry messages[2] = {};
    // The count goes in as the room in the array and comes back as the number of messages. Room
    // for two lets an unexpected second message show up.
    int n = 2;
    ASSERT_EQ(GetMsgTable(messages, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(messages[0].text, "multi-dimensional array number dimensions truncated to 6");
    EXPECT_EQ(messages[0].code, 0);

    // An 80-character name fills the field without a terminator.
    const std::string long_name(100, 'n');
    ASSERT_EQ(MakeMDA(&mda, long_name.c_str(), FMT_FLOAT, values, 1, &dims[0]), 0);
    // The comparison gives the length 80 explicitly, because reading the name as a C string would
    // run on into the next field.
    EXPECT_EQ(std::string(mda.name, 80), std::string(80, 'n'));

    // Errors: the record stays untouched for 0 dimensions; a null dimension
    // pointer stops with the record partly filled.
    MdaRecord before = mda;
    EXPECT_EQ(MakeMDA(&mda, "x", FMT_FLOAT, values, 0), 23);
    EXPECT_EQ(std::memcmp(&mda, &before, sizeof mda), 0);
    EXPECT_EQ(MakeMDA(nullptr, "x", FMT_FLOAT, values, 1, &dims[0]), 20);
    EXPECT_EQ(MakeMDA(&mda, "x", FMT_FLOAT, values, 2, &dims[0], static_cast<MdaDimension*>(nullptr)), 20);
    // The first dimension was already copied when the null pointer stopped the call. The count, 1
    // after the previous successful call, now reads 0, so the partly filled record claims no
    // dimensions.
    EXPECT_EQ(mda.dimensions[0].length, 10);
    EXPECT_EQ(mda.numberOfDimensions, 0);
}

} // namespace
