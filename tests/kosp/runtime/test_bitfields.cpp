/*
 * Checks the bitfield registry: a bitfield is opened under a server and a tag, members are added
 * to it by mask, and values are then split into members, printed as text or described as records.
 * Members can be added only after the opening, since an unknown tag yields 62. Lookups, value
 * extraction and queries all work on this one registry, where the first definition of a server and
 * tag stays. The last test empties it and registers again.
 */
#include "kosp/runtime/bitfields.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/settings.h"

#include <cstring>
#include <string>

using namespace kosp;
using kosp::test::readFile;

namespace {

// A failed ASSERT in registerStatus() ends that helper, not the test that called it, so the test
// goes on with whatever was registered by then. member() returns null when the bitfield or the
// name is missing, and compares at most 16 characters, the length to which member names are cut.
class Bitfields : public kosp::test::RuntimeTest {
protected:
    // STATUS of this process with members ON (0x1), MODE (0x6) and ALARM
    // (0x80), added in that order.
    void registerStatus(int format = FMT_INT32)
    {
        ASSERT_EQ(OpenBitField("thisfec", "STATUS", format), 0);
        ASSERT_EQ(AddFieldToBitField("thisfec", "STATUS", 0x1, "ON"), 0);
        ASSERT_EQ(AddFieldToBitField("thisfec", "STATUS", 0x6, "MODE"), 0);
        ASSERT_EQ(AddFieldToBitField("thisfec", "STATUS", 0x80, "ALARM"), 0);
    }
    static const BitFieldMember* member(const char* name)
    {
        const BitFieldListEntry* e = findBitField("thisfec", "STATUS");
        for (const BitFieldMember* m = e != nullptr ? e->members.load() : nullptr; m != nullptr; m = m->next)
            if (std::strncmp(m->name, name, 16) == 0) return m;
        return nullptr;
    }
};

TEST_F(Bitfields, RegistrationKeysAndBaseFormats)
{
    registerStatus();
    const BitFieldListEntry* e = findBitField("thisfec", "STATUS");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->format, FMT_BITFIELD32);
    EXPECT_EQ(findBitField("/localhost/zuq", "STATUS"), e);
    EXPECT_EQ(findBitField(nullptr, "STATUS"), e);
    EXPECT_EQ(findBitField("/CTX/SRV", "STATUS"), nullptr);
    EXPECT_EQ(findBitField("thisfec", "status"), nullptr) << "tags compare with case";
    EXPECT_EQ(findBitField("thisfec", ""), nullptr);

    // The same key and tag again keep the first definition.
    EXPECT_EQ(OpenBitField("thisfec", "STATUS", FMT_INT16), 0);
    // The second opening returned 0 although its format was ignored, so the result doesn't tell a
    // caller that an older definition was kept.
    EXPECT_EQ(findBitField("thisfec", "STATUS")->format, FMT_BITFIELD32);

    // A definition of a server coexists with the local one.
    ASSERT_EQ(OpenBitField("/CTX/SRV", "STATUS", FMT_BYTE), 0);
    EXPECT_EQ(findBitField("/CTX/SRV", "STATUS")->format, FMT_BITFIELD8);
    EXPECT_EQ(findBitField("thisfec", "STATUS"), e);

    // Integer formats of 8 to 32 bits turn into the bitfield format of their width, signed or not;
    // a 64-bit integer and a bitfield format stay as given.
    const struct {
        int given;
        int base;
    } bases[] = {{FMT_UINT32, FMT_BITFIELD32}, {FMT_INT16, FMT_BITFIELD16}, {FMT_UINT16, FMT_BITFIELD16},
                 {FMT_BYTE, FMT_BITFIELD8},    {FMT_INT64, FMT_INT64},     {FMT_BITFIELD16, FMT_BITFIELD16}};
    for (const auto& b : bases) {
        // Each format gets its own tag, as a repeated tag would keep the format of the first
        // round.
        std::string tag = "T";
        tag += std::to_string(b.given);
        ASSERT_EQ(OpenBitField("thisfec", tag.c_str(), b.given), 0);
        EXPECT_EQ(findBitField("thisfec", tag.c_str())->format, b.base) << b.given;
    }

    // "/LOCALHOST/ZUQ" registers for this process, so its own lookups and
    // members find the entry.
    ASSERT_EQ(OpenBitField("/LOCALHOST/ZUQ", "LOCAL", FMT_INT32), 0);
    EXPECT_EQ(AddFieldToBitField("/LOCALHOST/ZUQ", "LOCAL", 0x2, "B1"), 0);
    EXPECT_NE(findBitField("thisfec", "LOCAL"), nullptr);
}

TEST_F(Bitfields, RefusalsAreLogged)
{
    SetRunAsServer();
    EXPECT_EQ(OpenBitField("thisfec", "FLOATS", FMT_FLOAT), 2);
    EXPECT_EQ(findBitField("thisfec", "FLOATS"), nullptr);
    EXPECT_NE(readFile(path("fec.log")).find("OpenBitField: cannot register bitfield with format float"),
              std::string::npos);

    // The tag has 20 characters and is stored under its first 16, so the call succeeds and the
    // shorter tag finds the entry.
    ASSERT_EQ(OpenBitField("thisfec", "ALONGBITFIELDTAGNAME", FMT_INT32), 0);
    EXPECT_NE(findBitField("thisfec", "ALONGBITFIELDTAG"), nullptr);
    EXPECT_EQ(AddFieldToBitField("thisfec", "ALONGBITFIELDTAG", 0x1, "AVERYLONGMEMBERNAME"), 0);
    const std::string log = readFile(path("fec.log"));
    EXPECT_NE(log.find("truncating bitfield tag name ALONGBITFIELDTAG to 16 characters"), std::string::npos);
    EXPECT_NE(log.find("truncating bitfield ALONGBITFIELDTAG field name AVERYLONGMEMBERNAME to 16 characters"),
              std::string::npos);
}

TEST_F(Bitfields, MembersAndShifts)
{
    registerStatus();
    EXPECT_EQ(member("ON")->shift, 0u);
    EXPECT_EQ(member("MODE")->shift, 1u);
    EXPECT_EQ(member("ALARM")->shift, 7u);

    // Mask 0x6 belongs to MODE, hence 135 for a second name; a name in use gives 134, whatever its
    // case.
    EXPECT_EQ(AddFieldToBitField("thisfec", "STATUS", 0x6, "OTHER"), 135);
    EXPECT_EQ(AddFieldToBitField("thisfec", "STATUS", 0x8, "mode"), 134);
    EXPECT_EQ(AddFieldToBitField("thisfec", "STATUS", 0x1, "mode"), 134) << "the name is tested first";
    EXPECT_EQ(AddFieldToBitField("thisfec", "NONE", 0x8, "X"), 62);
    EXPECT_EQ(AddFieldToBitField("thisfec", "STATUS", 0, "X"), 20);
    EXPECT_EQ(AddFieldToBitField("thisfec", "STATUS", 0x8, ""), 20);
    EXPECT_EQ(AddFieldToBitField("thisfec", "STATUS", 0x8, nullptr), 20);

    // Within a format w bits wide the shift is the lowest set bit among the
    // bits 0 .. w - 2, else w - 1.
    const struct {
        uint32_t mask;
        int format;
        uint32_t shift;
    } shifts[] = {
        {0x80, FMT_BITFIELD8, 7},   {0x40, FMT_BITFIELD8, 6},      {0xC0, FMT_BITFIELD8, 6},
        {0x100, FMT_BITFIELD8, 7},  {0xFF00, FMT_BITFIELD8, 7},    {0x8000, FMT_BITFIELD16, 15},
        {0x30000, FMT_BITFIELD16, 15}, {0x80000000u, FMT_BITFIELD32, 31}, {0x6, FMT_BITFIELD32, 1},
    };
    // For 0xC0 in 8 bits the search covers bits 0 to 6 and stops at 6. For 0x100 none of those is
    // set, so the result is 7, though bit 7 is clear in the mask as well.
    for (const auto& s : shifts) EXPECT_EQ(getBitShiftFromMask(s.mask, s.format), s.shift) << std::hex << s.mask;
}

TEST_F(Bitfields, MemberValuesAndText)
{
    registerStatus();
    // 0xF & 0x6 is 0x6, and shifted right by 1 it gives 3. Errors come back as negated codes,
    // which keeps them apart from values such as this one.
    EXPECT_EQ(GetFieldFromBitfield("thisfec", "STATUS", "MODE", 0xF), 3);
    EXPECT_EQ(GetFieldFromBitfield("thisfec", "STATUS", "alarm", 0x80), 1);
    EXPECT_EQ(GetFieldFromBitfield("thisfec", "STATUS", "ON", 0xE), 0);
    EXPECT_EQ(GetFieldFromBitfield("thisfec", "STATUS", "READY", 0xF), -136);
    EXPECT_EQ(GetFieldFromBitfield("thisfec", "STATUS", "", 0xF), -20);
    EXPECT_EQ(GetFieldFromBitfield("thisfec", "NONE", "ON", 0xF), -62);

    char text[97];
    std::memset(text, 'x', sizeof text);
    // Three members need 3 * 32 = 96 bytes, so 95 is refused with 25 before anything is written.
    EXPECT_EQ(GetBitfieldAsString("thisfec", "STATUS", 0x85, text, 95), 25);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(GetBitfieldAsString("thisfec", "STATUS", 0x85, text, 96), 0);
    // 0x85 has bits 7, 2 and 0 set, so MODE is (0x85 & 0x6) >> 1 = 2. The lines run from the
    // newest member to the oldest, the reverse of the order in a query.
    EXPECT_STREQ(text, "ALARM : 1\nMODE : 2\nON : 1\n");
    EXPECT_EQ(GetBitfieldAsString("thisfec", "NONE", 0, text, 96), 62);
    EXPECT_EQ(GetBitfieldAsString("thisfec", "STATUS", 0, nullptr, 96), 20);

    // The longest lines fit the 32 characters per member exactly.
    ASSERT_EQ(OpenBitField("thisfec", "WIDE", FMT_INT32), 0);
    ASSERT_EQ(AddFieldToBitField("thisfec", "WIDE", 0x80000000u, "SIXTEENCHARSLONG"), 0);
    char wide[32];
    // The mask is the top bit alone, so -1 must yield 1 and not a sign-extended -1.
    EXPECT_EQ(GetBitfieldAsString("thisfec", "WIDE", -1, wide, sizeof wide), 0);
    EXPECT_STREQ(wide, "SIXTEENCHARSLONG : 1\n");

    ASSERT_EQ(OpenBitField("thisfec", "EMPTY", FMT_INT32), 0);
    EXPECT_EQ(GetBitfieldAsString("thisfec", "EMPTY", 0, text, 0), 0);
    EXPECT_EQ(GetBitfieldAsString("thisfec", "EMPTY", 0, text, -1), 25);
}

TEST_F(Bitfields, QueryDescribesMembersInOrderOfAddition)
{
    registerStatus();
    // Layout of one answer record. For a member the value is its mask; for the closing record,
    // which carries the tag, it is the format.
    struct Record {
        char name[16];
        int32_t value;
    };
    Record answer[4] = {};
    // On entry count is the capacity in records, on return the size of the full answer: three
    // members plus the closing record make 4. With room for 2, the closing record takes the last
    // place and one member fits before it.
    int count = 2;
    ASSERT_EQ(queryBitfieldFormat("thisfec", "STATUS", answer, &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(std::string(answer[0].name), "ON");
    EXPECT_EQ(answer[0].value, 0x1);
    EXPECT_EQ(std::string(answer[1].name, 6), std::string("STATUS"));
    EXPECT_EQ(answer[1].value, FMT_BITFIELD32);
    EXPECT_EQ(answer[2].name[0], 0) << "nothing beyond the capacity";

    count = 4;
    ASSERT_EQ(queryBitfieldFormat("thisfec", "STATUS", answer, &count), 0);
    EXPECT_EQ(std::string(answer[1].name), "MODE");
    EXPECT_EQ(answer[2].value, 0x80);
    EXPECT_EQ(answer[3].value, FMT_BITFIELD32);

    // Capacity 0 needs no buffer, so a caller can ask for the count first and then allocate.
    count = 0;
    EXPECT_EQ(queryBitfieldFormat("thisfec", "STATUS", nullptr, &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(queryBitfieldFormat("thisfec", "STATUS", answer, nullptr), 20);
    count = 4;
    EXPECT_EQ(queryBitfieldFormat("thisfec", "NONE", answer, &count), 62);
}

TEST_F(Bitfields, ValuesOfTheFormatsWidth)
{
    const uint8_t bytes[4] = {0x81, 0x82, 0x83, 0x84};
    // The first byte is the lowest, and a signed format isn't sign-extended: the result is 0x8281,
    // not 0xFFFF8281.
    EXPECT_EQ(getBitfieldValue(FMT_INT16, bytes), 0x8281u);
    EXPECT_EQ(getBitfieldValue(FMT_BITFIELD16, bytes), 0x8281u);
    EXPECT_EQ(getBitfieldValue(FMT_UINT32, bytes), 0x84838281u);
    EXPECT_EQ(getBitfieldValue(FMT_BITFIELD8, bytes), 0x81u);
    EXPECT_EQ(getBitfieldValue(FMT_INT32, nullptr), 0u);
}

TEST_F(Bitfields, FreedWithItsMembers)
{
    registerStatus();
    rmvBitFieldList();
    EXPECT_EQ(findBitField(nullptr, "STATUS"), nullptr);
    // Had the old members survived, adding the same names again would return 134 and fail the
    // helper's assertions.
    registerStatus();
    EXPECT_EQ(GetFieldFromBitfield("thisfec", "STATUS", "MODE", 0x2), 1);
}

} // namespace
