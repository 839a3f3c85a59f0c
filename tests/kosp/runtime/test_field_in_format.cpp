/*
 * Tests GetFieldInFormat, which tells the offset and the format of one field, chosen by its index,
 * inside a data format. Compound formats have a fixed list of fields, simple ones consist of a
 * single field at offset 0, and structures are looked up by tag in the registry, so a test
 * registers and seals them first. With a device name the lookup also heeds the server, as two
 * servers may use different layouts under one tag. The return code tells the failures apart: 63
 * for an index out of range, 62 for an unknown structure, 38 for a field that is itself composed,
 * and 2 for a format without fields to report.
 */
#include "kosp/runtime/field_in_format.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/struct_registry.h"

#include <cstring>
#include <vector>

using namespace kosp;

namespace {

using FieldInFormat = kosp::test::RuntimeTest;

// The format comes first and the offset second, the reverse of the order of the output arguments
// in the calls.
struct Expected {
    int format;
    int offset;
};

TEST_F(FieldInFormat, CompoundFormats)
{
    // Each offset is the sum of the widths before it: a name takes the number of bytes in its
    // format's name, an INT32 or FLOAT 4 and a DOUBLE 8. FMT_NAME16FLTINT thus has its fields at
    // 0, 16 and 16 + 4 = 20.
    const struct {
        int format;
        std::vector<Expected> fields;
    } rows[] = {
        {FMT_NAME16FLTINT, {{FMT_NAME16, 0}, {FMT_FLOAT, 16}, {FMT_INT32, 20}}},
        {FMT_FLTINT, {{FMT_FLOAT, 0}, {FMT_INT32, 4}}},
        {FMT_INTINT, {{FMT_INT32, 0}, {FMT_INT32, 4}}},
        {FMT_NAME8I, {{FMT_NAME8, 0}, {FMT_INT32, 8}}},
        {FMT_NAME16I, {{FMT_NAME16, 0}, {FMT_INT32, 16}}},
        {FMT_NAME32I, {{FMT_NAME32, 0}, {FMT_INT32, 32}}},
        {FMT_NAME48I, {{FMT_NAME48, 0}, {FMT_INT32, 48}}},
        {FMT_USTRING, {{FMT_INT32, 0}, {FMT_FLOAT, 4}, {FMT_FLOAT, 8}, {FMT_INT32, 12}, {FMT_CHAR, 16}}},
        {FMT_FLTFLTINT, {{FMT_FLOAT, 0}, {FMT_FLOAT, 4}, {FMT_INT32, 8}}},
        {FMT_FLTINTINT, {{FMT_FLOAT, 0}, {FMT_INT32, 4}, {FMT_INT32, 8}}},
        {FMT_FILTER, {{FMT_INT32, 0}, {FMT_FLOAT, 4}, {FMT_FLOAT, 8}, {FMT_FLOAT, 12}}},
        {FMT_ADDRESS, {{FMT_INT32, 0}, {FMT_INT32, 4}, {FMT_INT32, 8}, {FMT_INT32, 12}}},
        {FMT_WINDOW, {{FMT_INT32, 0}, {FMT_INT32, 4}, {FMT_INT32, 8}, {FMT_INT32, 12}}},
        {FMT_POINT, {{FMT_FLOAT, 0}, {FMT_FLOAT, 4}}},
        {FMT_IIFF, {{FMT_INT32, 0}, {FMT_INT32, 4}, {FMT_FLOAT, 8}, {FMT_FLOAT, 12}}},
        {FMT_FIFI, {{FMT_FLOAT, 0}, {FMT_INT32, 4}, {FMT_FLOAT, 8}, {FMT_INT32, 12}}},
        {FMT_NAME64I, {{FMT_NAME64, 0}, {FMT_INT32, 64}}},
        {FMT_DBLDBL, {{FMT_DOUBLE, 0}, {FMT_DOUBLE, 8}}},
        {FMT_DBLTIME, {{FMT_DOUBLE, 0}, {FMT_DOUBLE, 8}}},
        {FMT_NAME16DBLDBL, {{FMT_NAME16, 0}, {FMT_DOUBLE, 16}, {FMT_DOUBLE, 24}}},
        {FMT_NAME16INTINT, {{FMT_NAME16, 0}, {FMT_INT32, 16}, {FMT_INT32, 20}}},
        {FMT_INTINTINT, {{FMT_INT32, 0}, {FMT_INT32, 4}, {FMT_INT32, 8}}},
        {FMT_NAME32DBLDBL, {{FMT_NAME32, 0}, {FMT_DOUBLE, 32}, {FMT_DOUBLE, 40}}},
        {FMT_NAME64DBLDBL, {{FMT_NAME64, 0}, {FMT_DOUBLE, 64}, {FMT_DOUBLE, 72}}},
        {FMT_UNAME, {{FMT_INT32, 0}, {FMT_FLOAT, 4}, {FMT_FLOAT, 8}, {FMT_FLOAT, 12}, {FMT_NAME16, 16}}},
        {FMT_DBLDBLDBL, {{FMT_DOUBLE, 0}, {FMT_DOUBLE, 8}, {FMT_DOUBLE, 16}}},
        {FMT_NAME64DBLDBLDBL, {{FMT_NAME64, 0}, {FMT_DOUBLE, 64}, {FMT_DOUBLE, 72}, {FMT_DOUBLE, 80}}},
        {FMT_NAME64DBL, {{FMT_NAME64, 0}, {FMT_DOUBLE, 64}}},
        {FMT_NAME64TIME, {{FMT_NAME64, 0}, {FMT_DOUBLE, 64}}},
    };
    for (const auto& r : rows) {
        const int n = static_cast<int>(r.fields.size());
        for (int i = 0; i < n; ++i) {
            // Starting at -1 exposes a call that returns 0 without filling its outputs.
            int offset = -1, format = -1;
            ASSERT_EQ(GetFieldInFormat(r.format, nullptr, nullptr, i, &offset, &format), 0) << r.format << "/" << i;
            EXPECT_EQ(offset, r.fields[i].offset) << r.format << "/" << i;
            EXPECT_EQ(format, r.fields[i].format) << r.format << "/" << i;
        }
        int offset, format;
        // The indexes just past the last field and just before the first are both refused.
        EXPECT_EQ(GetFieldInFormat(r.format, nullptr, nullptr, n, &offset, &format), 63) << r.format;
        EXPECT_EQ(GetFieldInFormat(r.format, nullptr, nullptr, -1, &offset, &format), 63) << r.format;
    }
    // Only the low 8 bits of the code count.
    int offset, format;
    ASSERT_EQ(getFieldInFormat(FMT_NAME16FLTINT + 256, nullptr, nullptr, 1, &offset, &format), 0);
    EXPECT_EQ(offset, 16);
    EXPECT_EQ(format, FMT_FLOAT);
}

TEST_F(FieldInFormat, SimpleAndOtherFormats)
{
    const int simple[] = {FMT_DOUBLE, FMT_INT16, FMT_BYTE, FMT_INT32, FMT_CHAR, FMT_FLOAT, FMT_INT64,
                          FMT_NAME8,  FMT_NAME16, FMT_NAME32, FMT_NAME48, FMT_BOOLEAN, FMT_NAME64,
                          FMT_UINT16, FMT_UINT32, FMT_UINT64};
    for (int f : simple) {
        int offset = -1, format = -1;
        ASSERT_EQ(GetFieldInFormat(f, nullptr, nullptr, 0, &offset, &format), 0) << f;
        EXPECT_EQ(offset, 0);
        EXPECT_EQ(format, f);
        // A simple format has one field, itself, so index 1 is already out of range.
        EXPECT_EQ(GetFieldInFormat(f, nullptr, nullptr, 1, &offset, &format), 63) << f;
    }
    // A bit field is reported as the integer of its width, not under its own code; the reserved
    // one counts as 64 bits.
    const struct {
        int bitfield, integer;
    } bitfields[] = {{FMT_BITFIELD8, FMT_BYTE},
                     {FMT_BITFIELD16, FMT_INT16},
                     {FMT_BITFIELD32, FMT_INT32},
                     {FMT_BITFIELD_RESERVED, FMT_INT64}};
    for (const auto& b : bitfields) {
        int offset = -1, format = -1;
        ASSERT_EQ(GetFieldInFormat(b.bitfield, nullptr, nullptr, 0, &offset, &format), 0);
        EXPECT_EQ(format, b.integer);
    }
    // Index 0 is valid for every format above, so the 2 comes from the format and not from the
    // index.
    for (int f : {FMT_INTFLTINT, FMT_SPECTRUM, FMT_STRING, FMT_IMAGE, FMT_DEFAULT, FMT_NULL, FMT_INTFLTSHTSHT}) {
        int offset, format;
        EXPECT_EQ(GetFieldInFormat(f, nullptr, nullptr, 0, &offset, &format), 2) << f;
    }
}

TEST_F(FieldInFormat, FieldsOfRegisteredStructures)
{
    // The int is followed by 4 unused bytes so that the double starts at 8. The four characters
    // end at 20, and the sealed size of 24 rounds that up to a multiple of 8.
    ASSERT_EQ(AddFieldToStruct("ABC", 0, 1, FMT_INT32, "a"), 0);
    ASSERT_EQ(AddFieldToStruct("ABC", 8, 1, FMT_DOUBLE, "b"), 0);
    ASSERT_EQ(AddFieldToStruct("ABC", 16, 4, FMT_CHAR, "c"), 0);
    ASSERT_EQ(SealTaggedStruct("ABC", 24, 0), 0);
    int offset = -1, format = -1;
    // The offsets are those given at registration. The field's element count, 4 here, is not
    // reported.
    ASSERT_EQ(GetFieldInFormat(FMT_STRUCT, nullptr, "ABC", 2, &offset, &format), 0);
    EXPECT_EQ(offset, 16);
    EXPECT_EQ(format, FMT_CHAR);
    ASSERT_EQ(GetFieldInFormat(FMT_STRUCT, nullptr, "ABC", 1, &offset, &format), 0);
    EXPECT_EQ(offset, 8);
    EXPECT_EQ(format, FMT_DOUBLE);
    EXPECT_EQ(GetFieldInFormat(FMT_STRUCT, nullptr, "ABC", 3, &offset, &format), 63);
    EXPECT_EQ(GetFieldInFormat(FMT_STRUCT, nullptr, "ABC", -1, &offset, &format), 63);
    // An unknown tag gives 62 even with an index that would be valid.
    EXPECT_EQ(GetFieldInFormat(FMT_STRUCT, nullptr, "XYZ", 0, &offset, &format), 62);

    // Structure and compound fields are not taken apart.
    ASSERT_EQ(AddFieldToStruct("OUTER", 0, 1, FMT_STRUCT, "<ABC>inner"), 0);
    ASSERT_EQ(AddFieldToStruct("OUTER", 24, 1, FMT_FLTINT, "pair"), 0);
    ASSERT_EQ(AddFieldToStruct("OUTER", 32, 1, FMT_FLOAT, "f"), 0);
    ASSERT_EQ(SealTaggedStruct("OUTER", 36, 0), 0);
    EXPECT_EQ(GetFieldInFormat(FMT_STRUCT, nullptr, "OUTER", 0, &offset, &format), 38);
    EXPECT_EQ(GetFieldInFormat(FMT_STRUCT, nullptr, "OUTER", 1, &offset, &format), 38);
    // The composed fields before it do not stand in the way: a plain field behind them is still
    // found by its own index.
    ASSERT_EQ(GetFieldInFormat(FMT_STRUCT, nullptr, "OUTER", 2, &offset, &format), 0);
    EXPECT_EQ(offset, 32);

    // With a device, the layout of that server: two layouts under one tag.
    ASSERT_EQ(AddFieldToStruct("TWO", 0, 1, FMT_INT32, "a"), 0);
    ASSERT_EQ(SealTaggedStruct("TWO", 4, 0), 0);
    // The key ties this layout, which has a single field, to one server.
    ASSERT_EQ(addKeyToStruct(findstruct("TWO"), "/CTX/ONE"), 0);
    // The second layout is built under a name of its own and takes over the tag TWO only once it
    // is sealed and keyed. From then on two entries share the tag and differ in their server key.
    ASSERT_EQ(AddFieldToStruct("_tmp_", 0, 1, FMT_FLOAT, "a"), 0);
    ASSERT_EQ(AddFieldToStruct("_tmp_", 4, 1, FMT_FLOAT, "b"), 0);
    ASSERT_EQ(SealTaggedStruct("_tmp_", 8, 0), 0);
    StructListEntry* second = findstruct("_tmp_");
    ASSERT_EQ(addKeyToStruct(second, "/CTX/SECOND"), 0);
    // Six bytes replace the five characters of "_tmp_" and its terminator, so nothing of the old
    // name is left behind the new one.
    std::memcpy(second->tag, "TWO\0\0\0", 6);
    // Backslashes work like slashes, and the device part may be missing. Index 1 exists only in
    // the second layout, so the success shows which of the two was chosen.
    for (const char* device : {"/CTX/SECOND/DEV", "\\CTX\\SECOND\\DEV", "/CTX/SECOND"}) {
        ASSERT_EQ(GetFieldInFormat(FMT_STRUCT, device, "TWO", 1, &offset, &format), 0) << device;
        EXPECT_EQ(format, FMT_FLOAT) << device;
    }
    // The first server's layout ends after field 0, hence 63. A server without a layout of its own
    // gives 62 although the tag is known; the lookup does not fall back to another server's.
    EXPECT_EQ(GetFieldInFormat(FMT_STRUCT, "/CTX/ONE/DEV", "TWO", 1, &offset, &format), 63);
    EXPECT_EQ(GetFieldInFormat(FMT_STRUCT, "/CTX/NONE/DEV", "TWO", 0, &offset, &format), 62);
}

} // namespace
