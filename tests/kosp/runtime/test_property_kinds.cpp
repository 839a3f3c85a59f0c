/*
 * Checks how a property is judged from its descriptor or its name: which integer is taken from a
 * compound value, how integer and bitfield formats map to each other, and when a tag or a dotted
 * name means access to a member. The descriptor tests build a DTYPE with descriptor() and look at
 * the result directly. The name tests first register a bitfield and a structure, because member
 * names are looked up in those registries. Table rows print their label or format, so a failure
 * can be traced to its row.
 */
#include "kosp/runtime/bitfields.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/property_kinds.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/struct_registry.h"

#include <cstring>
#include <string>

using namespace kosp;

namespace {

using PropertyKinds = kosp::test::RuntimeTest;

// Keeps only the pointer to the data, so the caller's array or struct must outlive the descriptor.
// The fields not set here stay zero.
DTYPE descriptor(int format, void* data, int count = 1, const char* tag = "")
{
    DTYPE d{};
    d.format = static_cast<int16_t>(format);
    d.elementCount = count;
    d.data = data;
    kosp::detail::copy_fixed(d.tag, sizeof d.tag, tag);
    return d;
}

TEST_F(PropertyKinds, IntegerMemberOfTheFirstElement)
{
    // The records hold only 4-byte members after an optional 16-byte name, so they have no
    // padding: the last integer lies at offset 8 here and at offset 20 in the named record.
    struct {
        float f;
        int32_t a, b;
    } fii{1.5f, 2, 3};
    int32_t pair[2] = {7, 8};
    double dd[2] = {1.0, -2.7};
    struct {
        char name[16];
        float f;
        int32_t i;
    } nfi{"X", 1.0f, 42};
    int out = 0;
    DTYPE d = descriptor(FMT_FLTINTINT, &fii);
    EXPECT_EQ(GetIntValue(&d, &out), 0);
    EXPECT_EQ(out, 3);
    // The second member is the one taken, 8 and not 7. The double case below does the same and
    // cuts -2.7 toward zero to -2.
    d = descriptor(FMT_INTINT, pair);
    EXPECT_EQ(GetIntValue(&d, &out), 0);
    EXPECT_EQ(out, 8);
    d = descriptor(FMT_DBLDBL, dd);
    EXPECT_EQ(GetIntValue(&d, &out), 0);
    EXPECT_EQ(out, -2);
    d = descriptor(FMT_NAME16FLTINT, &nfi);
    EXPECT_EQ(GetIntValue(&d, &out), 0);
    EXPECT_EQ(out, 42);

    // A plain double has no second member to take and gives 2, although the data itself is valid.
    d = descriptor(FMT_DOUBLE, dd);
    EXPECT_EQ(GetIntValue(&d, &out), 2);
    d = descriptor(FMT_INTINT, pair, 0);
    EXPECT_EQ(GetIntValue(&d, &out), 23);
    EXPECT_EQ(GetIntValue(nullptr, &out), 20);
    d = descriptor(FMT_INTINT, pair);
    EXPECT_EQ(GetIntValue(&d, nullptr), 20);

    // Doubles beyond an int saturate; NaN reads as 0.
    double big[2] = {0, 1e300};
    d = descriptor(FMT_DBLDBL, big);
    EXPECT_EQ(GetIntValue(&d, &out), 0);
    EXPECT_EQ(out, 2147483647);
}

TEST_F(PropertyKinds, IntegerAndBitfieldFormats)
{
    // Formats of equal width map to each other and unsigned ones fold into signed, so UINT16 leads
    // to BITFIELD16 and back to INT16. DEFAULT is treated as 32 bits, and formats without a
    // bitfield counterpart, such as FLOAT, come back unchanged.
    const struct {
        int format, bitfield, integer;
    } rows[] = {
        {FMT_INT16, FMT_BITFIELD16, FMT_INT16},       {FMT_UINT16, FMT_BITFIELD16, FMT_INT16},
        {FMT_BITFIELD16, FMT_BITFIELD16, FMT_INT16},  {FMT_BYTE, FMT_BITFIELD8, FMT_BYTE},
        {FMT_BITFIELD8, FMT_BITFIELD8, FMT_BYTE},     {FMT_INT32, FMT_BITFIELD32, FMT_INT32},
        {FMT_UINT32, FMT_BITFIELD32, FMT_INT32},      {FMT_DEFAULT, FMT_BITFIELD32, FMT_INT32},
        {FMT_BITFIELD32, FMT_BITFIELD32, FMT_INT32},  {FMT_INT64, FMT_BITFIELD_RESERVED, FMT_INT64},
        {FMT_BITFIELD_RESERVED, FMT_BITFIELD_RESERVED, FMT_INT64},
        {FMT_FLOAT, FMT_FLOAT, FMT_FLOAT},            {FMT_STRUCT, FMT_STRUCT, FMT_STRUCT},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(GetBitfieldFormat(r.format), r.bitfield) << r.format;
        EXPECT_EQ(GetIntegerFormat(r.format), r.integer) << r.format;
    }
}

TEST_F(PropertyKinds, TaggedAccess)
{
    int32_t v = 0;
    // The format alone is not enough: with an empty tag both answers are 0. The reserved bitfield
    // format is no bitfield access even with a tag.
    const struct {
        int format;
        const char* tag;
        int bitfield, structure;
    } rows[] = {
        {FMT_BITFIELD8, "S", 1, 0},  {FMT_BITFIELD16, "S", 1, 0}, {FMT_BITFIELD32, "S", 1, 0},
        {FMT_BITFIELD32, "", 0, 0},  {FMT_BITFIELD_RESERVED, "S", 0, 0}, {FMT_STRUCT, "S", 0, 1},
        {FMT_STRUCT, "", 0, 0},      {FMT_INT32, "S", 0, 0},
    };
    for (const auto& r : rows) {
        const DTYPE d = descriptor(r.format, &v, 1, r.tag);
        EXPECT_EQ(isBitfieldAccess(&d) != 0, r.bitfield != 0) << r.format << " " << r.tag;
        EXPECT_EQ(isTaggedStructAccess(&d) != 0, r.structure != 0) << r.format << " " << r.tag;
    }
    EXPECT_EQ(isBitfieldAccess(nullptr), 0);
    EXPECT_EQ(isTaggedStructAccess(nullptr), 0);
}

TEST_F(PropertyKinds, MemberAndFieldNames)
{
    ASSERT_EQ(OpenBitField("/CTX/SRV", "STATUS", FMT_INT32), 0);
    // Registered in lower case while the rows ask for READY, so the match must ignore case. The
    // same holds for the fields x and y.
    ASSERT_EQ(AddFieldToBitField("/CTX/SRV", "STATUS", 0x1, "ready"), 0);
    ASSERT_EQ(AddFieldToStruct("POS", 0, 1, FMT_FLOAT, "x"), 0);
    ASSERT_EQ(AddFieldToStruct("POS", 4, 1, FMT_FLOAT, "y"), 0);
    ASSERT_EQ(SealTaggedStruct("POS", 8, 0), 0);

    struct Row {
        const char* what;
        int bitfield; // 1: isBitfieldProperty, 0: isStructProperty
        const char* property;
        int result;
        const char* after;
        const char* name; // out text, null when not written
    };
    // The property is edited in place, and the two functions differ when the member is unknown:
    // the bitfield call leaves "STATUS.BUSY" whole, while the structure call still cuts
    // "POSITION.Q" to "POSITION".
    const Row rows[] = {
        {"member", 1, "STATUS.READY", 1, "STATUS", "READY"},
        {"no member", 1, "STATUS.BUSY", 0, "STATUS.BUSY", "BUSY"},
        {"last dot", 1, "A.B.READY", 1, "A.B", "READY"},
        {"ending in a dot", 1, "STATUS.", 0, "STATUS.", nullptr},
        {"dot first", 1, ".READY", 0, ".READY", nullptr},
        {"field", 0, "POSITION.X", 1, "POSITION", "X"},
        {"no field", 0, "POSITION.Q", 0, "POSITION", "Q"},
        {"struct ending in a dot", 0, "POSITION.", 0, "POSITION.", nullptr},
        {"no dot", 0, "POSITION", 0, "POSITION", nullptr},
        {"long name cut to 16", 0, "P.XAVERYLONGFIELDNAMEX", 0, "P", "XAVERYLONGFIELDN"},
    };
    for (const Row& r : rows) {
        char property[80] = {};
        std::strcpy(property, r.property);
        char name[16];
        // The filler shows whether the name was written at all. A name of 16 characters fills the
        // array without a terminator, which is why the comparison is bounded by strnlen.
        std::memset(name, '#', sizeof name);
        const int got = r.bitfield ? isBitfieldProperty("/CTX/SRV", "STATUS", property, name)
                                   : isStructProperty("POS", property, name);
        EXPECT_EQ(got, r.result) << r.what;
        EXPECT_STREQ(property, r.after) << r.what;
        if (r.name != nullptr)
            EXPECT_EQ(std::string(name, strnlen(name, 16)), r.name) << r.what;
        else
            EXPECT_EQ(name[0], '#') << r.what;
    }

    // Only the first 64 characters are searched.
    std::string longName(70, 'A');
    // The only dot sits at index 66, outside the searched part, so the name is taken as having
    // none and stays whole.
    longName[66] = '.';
    char property[80] = {};
    std::strcpy(property, (longName + "X").c_str());
    char name[16];
    EXPECT_EQ(isStructProperty("POS", property, name), 0);
    EXPECT_EQ(std::string(property), longName + "X");

    char plain[] = "STATUS.READY";
    EXPECT_EQ(isBitfieldProperty("/CTX/OTHER", "STATUS", plain, name), 0);
    EXPECT_EQ(isBitfieldProperty("/CTX/SRV", "STATUS", nullptr, name), 0);
    // With an unknown structure the property is not cut, unlike an unknown field of a known one.
    EXPECT_EQ(isStructProperty("NONE", plain, name), 0);
    EXPECT_STREQ(plain, "STATUS.READY");
}

} // namespace
