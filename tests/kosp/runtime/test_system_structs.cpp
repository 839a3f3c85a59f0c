/*
 * Checks the field lists that initControlStructs builds for the runtime's own records, both the
 * ones reached through global handles and the ones registered under a tag. A test first runs the
 * registration, then walks a list from its head and compares formats, counts and offsets with
 * literal numbers. The lists link the newest field first, so the helpers either reverse them or
 * take the total size from the head. Memory and wire offsets are checked separately, because two
 * of the records have padding in memory that is left out on the wire. The last tests cover
 * repeated registration, logging and a clash with an application's tag, all of which depend on
 * what was registered before.
 */
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/system_structs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kosp;

namespace {

class SystemLayouts : public kosp::test::RuntimeTest {};

// The list runs from the last field to the first, so inserting at the front restores the order in
// which the fields lie in the record.
std::vector<const StructField*> in_order(const StructField* head)
{
    std::vector<const StructField*> v;
    for (const StructField* f = head; f != nullptr; f = f->next) v.insert(v.begin(), f);
    return v;
}

// The head is the last field of the record, so its end is the size of the whole. For SubRspHdr the
// head is sizeElements at 52 with one 4 byte integer, which gives 52 + 4 = 56. An empty list
// counts as 0.
int wire_size(const StructField* head)
{
    return head == nullptr ? 0 : head->wireOffset + head->count * GetFormatSize(head->format);
}

// Searches from the newest field back and yields null when nothing matches. The comparison ends
// after 16 characters, so names that differ only beyond that count as equal.
const StructField* field(const StructField* head, const char* name)
{
    for (const StructField* f = head; f != nullptr; f = f->next)
        if (std::strncmp(f->name, name, 16) == 0) return f;
    return nullptr;
}

TEST_F(SystemLayouts, UntaggedWireSizes)
{
    ASSERT_EQ(initControlStructs(), 0);
    struct Case {
        const char* name;
        // The address of the global, not its value, so that a row can also be recognised by
        // identity, as the ServerState exception below does.
        StructField* const* handle;
        int size;
    };
    const Case cases[] = {
        {"PktHdr", &PktHdrStructStruct, 22},       {"ReqHdr", &ReqHdrStructStruct, 48},
        {"RspHdr", &RspHdrStructStruct, 32},       {"SubReqHdr", &SubReqHdrStruct, 212},
        {"SubInfoPkt", &SubInfoPktStruct, 204},    {"SubInfoPkt3", &SubInfoPkt3Struct, 104},
        {"PrdrHdr3", &PrdrHdr3Struct, 24},         {"PrdrHdr", &PrdrHdrStruct, 44},
        {"SubRspHdr", &SubRspHdrStruct, 56},       {"RPCData", &RPCDataStructStruct, 62},
        {"RPCFec", &RPCFecStructStruct, 60},       {"ServerState", &ServerStateStructStruct, 146},
        {"GlbDataHdr3", &GlbDataHdr3Struct, 24},   {"GlbDataHdr4", &GlbDataHdr4Struct, 88},
        {"GlbDataHdr", &GlbDataHdrStruct, 88},     {"SpectrumHeader", &SpectrumHeaderStruct, 96},
        {"GSpectrumHeader", &GSpectrumHeaderStruct, 244}, {"ImageHeader", &ImageHeaderStruct, 188},
        {"MDAHeader", &MDAHeaderStruct, 376},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(*c.handle, nullptr);
        EXPECT_EQ(wire_size(*c.handle), c.size);
        EXPECT_EQ((*c.handle)->owner, nullptr);
        // Without padding on the wire, each field starts where the last ends.
        int at = 0;
        // A gap, an overlap or a field out of order shows up here at the first field concerned,
        // while the total above could still come out right.
        for (const StructField* f : in_order(*c.handle)) {
            EXPECT_EQ(f->wireOffset, at) << f->name;
            at += f->count * GetFormatSize(f->format);
        }
        // ServerState is the exception, as its integers are aligned in memory. The other records
        // in this table have the same offsets on both sides.
        if (c.handle != &ServerStateStructStruct) {
            for (const StructField* f : in_order(*c.handle)) EXPECT_EQ(f->wireOffset, f->hostOffset) << f->name;
        }
    }
    // These records are reached through their handles and not by name, so a lookup under the
    // handle's name finds no size.
    EXPECT_EQ(GetStructSize("PktHdrStructStruct"), 0);
}

TEST_F(SystemLayouts, FieldsOfTheHeaders)
{
    ASSERT_EQ(initControlStructs(), 0);
    struct Case {
        StructField* const* handle;
        const char* name;
        int format, count, wire;
    };
    // The sums for MDAHeader follow its layout: 88 leading bytes, then six groups of 48 bytes.
    // units[2] lies 24 bytes into the third group, at 88 + 2 * 48 + 24 = 208, and max[5] 44 bytes
    // into the last, at 372, which ends the record at 376.
    const Case cases[] = {
        {&ReqHdrStructStruct, "endianness", FMT_UINT16, 1, 20},
        {&ReqHdrStructStruct, "userType", FMT_CHAR, 8, 40},
        {&RspHdrStructStruct, "encoding", FMT_BYTE, 1, 15},
        {&RspHdrStructStruct, "fecName", FMT_CHAR, 16, 16},
        {&SubReqHdrStruct, "tagOut", FMT_CHAR, 16, 196},
        {&SubReqHdrStruct, "formatIn", FMT_BYTE, 1, 178},
        {&SubRspHdrStruct, "sizeElements", FMT_INT32, 1, 52},
        {&SubRspHdrStruct, "mtu", FMT_INT32, 1, 12},
        {&PrdrHdrStruct, "sysStamp", FMT_INT32, 1, 40},
        {&MDAHeaderStruct, "len[0]", FMT_INT32, 1, 88},
        {&MDAHeaderStruct, "units[2]", FMT_CHAR, 16, 88 + 96 + 24},
        {&MDAHeaderStruct, "max[5]", FMT_FLOAT, 1, 88 + 240 + 44},
        {&GSpectrumHeaderStruct, "statistics", FMT_FLOAT, 24, 116},
        {&GSpectrumHeaderStruct, "timing_param", FMT_INT32, 8, 212},
        {&ImageHeaderStruct, "appFrameSize", FMT_INT32, 1, 184},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StructField* f = field(*c.handle, c.name);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->format, c.format);
        EXPECT_EQ(f->count, c.count);
        EXPECT_EQ(f->wireOffset, c.wire);
    }
    // The server state record keeps its integers aligned in memory and
    // packed on the wire.
    const std::pair<const char*, std::pair<int, int>> shifted[] = {
        {"data", {66, 66}},           {"timeEntered", {132, 130}}, {"codeNow", {136, 134}},
        {"codePrv", {140, 138}},      {"codeNxt", {144, 142}},
    };
    // Two bytes of padding come before timeEntered, so from there on the memory offset is the wire
    // offset plus 2. codeNxt ends at 146 on the wire and at 148 in memory.
    for (auto [name, offsets] : shifted) {
        const StructField* f = field(ServerStateStructStruct, name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->hostOffset, offsets.first) << name;
        EXPECT_EQ(f->wireOffset, offsets.second) << name;
    }
    // Three leading fields, then six fields in each of the six groups, 39 in all.
    EXPECT_EQ(in_order(MDAHeaderStruct).size(), 3u + 6 * 6);
}

TEST_F(SystemLayouts, TaggedLayouts)
{
    ASSERT_EQ(initControlStructs(), 0);
    struct Case {
        const char* tag;
        int wire, host, reserved;
    };
    // Newest first.
    const Case cases[] = {
        {"RgnRule", 84, 84, 100},   {"WRACCTBL", 168, 168, 1000}, {"CONTBLr4", 276, 276, 1000},
        {"CLOG", 376, 376, 1000},   {"DSUMMARY", 48, 48, 1},      {"HRSr4", 164, 164, 1},
        {"AWSr5", 644, 644, 100},   {"AWSr4", 208, 208, 100},     {"ADSr5", 464, 464, 256},
        {"ADSr4", 368, 368, 256},   {"Filt", 260, 260, 256},      {"ADS", 200, 200, 100},
        {"AMSr5", 384, 384, 1000},  {"AMSr4", 224, 224, 1000},    {"AMS", 72, 72, 1000},
        {"ClnInfoQS", 76, 0, 0},    {"CLNQS", 54, 56, 1},         {"CTQSr4", 188, 188, 1},
        {"CONQS", 92, 92, 1},       {"AQS", 68, 68, 1},           {"DEVQSr5", 272, 272, 1},
        {"PRPQSr4", 432, 432, 10},  {"XPQS", 224, 224, 10},       {"PQSX", 188, 188, 100},
        {"PQS", 68, 68, 100},       {"FASr5", 96, 96, 1},         {"FDSr4", 64, 64, 1},
        {"SrvSetQy", 128, 128, 1},
    };
    char names[28][16];
    // Goes in as the room in the array and comes back as the number of names written.
    int n = 28;
    ASSERT_EQ(getRegisteredStructNames(&names[0][0], &n, FMT_NAME16, 0, 1), 0);
    ASSERT_EQ(n, 28);
    int user = 5;
    // With 0 as the last argument the system's own layouts are left out. No application layout
    // exists yet, so the count drops from 5 to 0.
    ASSERT_EQ(getRegisteredStructNames(nullptr, &user, FMT_NAME16, 0, 0), 0);
    EXPECT_EQ(user, 0);
    for (int i = 0; i < 28; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.tag);
        // A tag may fill its 16 byte slot without a terminator, so the length is bounded.
        EXPECT_EQ(std::string(names[i], strnlen(names[i], 16)), c.tag);
        const StructListEntry* e = findstruct(c.tag);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->wireSize, c.wire);
        EXPECT_EQ(e->hostSize, c.host);
        EXPECT_EQ(e->reservedCount, c.reserved);
        EXPECT_EQ(e->variableLength, 0);
        // ClnInfoQS is the one tag with a status other than 0. It is also the one with neither a
        // memory size nor reserved structures, though its fields still add up to 76 bytes on the
        // wire.
        EXPECT_EQ(GetStructStatus(c.tag), std::string(c.tag) == "ClnInfoQS" ? 152 : 0);
        int at = 0;
        for (const StructField* f : in_order(e->fields)) {
            EXPECT_EQ(f->wireOffset, at) << f->name;
            at += f->count * GetFormatSize(f->format);
        }
        EXPECT_EQ(at, c.wire);
    }
    // The mark is the list head as the registration left it, which tells the system's layouts from
    // later ones.
    EXPECT_EQ(getStructRegistryMark(), structList.load());
    EXPECT_EQ(GetStructSize("CLOG"), 376);
    EXPECT_EQ(CLOGStructStruct, findstruct("CLOG")->fields);
    EXPECT_EQ(ClnInfoQueryStructStruct, findstruct("ClnInfoQS")->fields);
    EXPECT_EQ(AWLQSStructStruct, findstruct("AWSr5")->fields);

    // The client record: 56 bytes in memory around a socket address, 54 on
    // the wire.
    const StructListEntry* cln = findstruct("CLNQS");
    const std::pair<const char*, std::pair<int, int>> client[] = {
        {"ipxNode", {28, 28}}, {"ipFamily", {36, 34}}, {"ipPort", {38, 36}}, {"ipAddr", {40, 38}},
        {"ipZero", {44, 42}},  {"numContracts", {52, 50}}, {"inetProtocol", {54, 52}},
    };
    // ipxNode takes 6 bytes from 28, so ipFamily follows at 34 on the wire but at 36 in memory.
    // The 2 bytes stay between the two offsets to the end: 52 + 2 = 54 and 54 + 2 = 56.
    for (auto [name, offsets] : client) {
        const StructField* f = field(cln->fields, name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->hostOffset, offsets.first) << name;
        EXPECT_EQ(f->wireOffset, offsets.second) << name;
    }
    const StructField* z = field(findstruct("DEVQSr5")->fields, "z-position");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->format, FMT_FLOAT);
    EXPECT_EQ(z->wireOffset, 256);
}

TEST_F(SystemLayouts, OncePerProcess)
{
    ASSERT_EQ(initControlStructs(), 0);
    StructListEntry* head = structList.load();
    StructField* req = ReqHdrStructStruct;
    // A second call reports success but adds nothing: list head and handle must be the same
    // pointers as before, so pointers kept by callers stay valid.
    EXPECT_EQ(initControlStructs(), 0);
    EXPECT_EQ(structList.load(), head);
    EXPECT_EQ(ReqHdrStructStruct, req);
    EXPECT_EQ(logStructureEntries.load(), 1);
}

TEST_F(SystemLayouts, SealsAreNotLoggedAndTheEndIs)
{
    SetRunAsServer();
    SetFecName("LAYOUTS");
    ASSERT_EQ(initControlStructs(), 0);
    const std::string log = kosp::test::readFile(path("fec.log"));
    EXPECT_NE(log.find("[INFO] Control Structures Swap information registered"), std::string::npos) << log;
    // The many seals made during the registration leave no line, while the closing message above
    // does appear.
    EXPECT_EQ(log.find("SealTaggedStruct"), std::string::npos);
    // An application's seal afterwards is logged.
    ASSERT_EQ(AddFieldToStruct("Mine", 0, 1, FMT_INT32, "v"), 0);
    ASSERT_EQ(SealTaggedStruct("Mine", 4, 1), 0);
    EXPECT_NE(kosp::test::readFile(path("fec.log"))
                  .find("[INFO] SealTaggedStruct Mine (size 4 bytes, reserved space 1 structures) : success"),
              std::string::npos);
}

// Registration runs in the reverse of the table order above: DEVQSr5, then AQS, then CONQS. A tag
// the application sealed first makes it stop at AQS with 40, so DEVQSr5 exists, CONQS does not,
// and the application's 4 byte AQS is kept.
TEST_F(SystemLayouts, AnApplicationsSealedTagStopsTheRegistration)
{
    ASSERT_EQ(AddFieldToStruct("AQS", 0, 1, FMT_INT32, "mine"), 0);
    ASSERT_EQ(SealTaggedStruct("AQS", 4, 1), 0);
    EXPECT_EQ(initControlStructs(), 40);
    // The mark and the logging switch are set at the end of a complete registration, so both still
    // have their initial values here.
    EXPECT_EQ(getStructRegistryMark(), nullptr);
    EXPECT_EQ(GetStructSize("DEVQSr5"), 272) << "layouts before it stay registered";
    EXPECT_EQ(findstruct("CONQS"), nullptr);
    EXPECT_EQ(GetStructSize("AQS"), 4);
    EXPECT_EQ(logStructureEntries.load(), 0);
    // The first attempt counts even though it stopped early, so this 0 does not tell a caller that
    // all layouts are present.
    EXPECT_EQ(initControlStructs(), 0) << "not repeated";
}

} // namespace
