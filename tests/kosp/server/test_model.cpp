/*
 * Checks the registry of equipment modules by registering modules, properties and devices and
 * reading them back through lookups, lists and error codes. The fixture gives each test one
 * module, DEMEQM, and a test adds whatever else it needs, so expected counts and numbers start
 * from there. The registry is shared by the whole process, so the order of calls within a test
 * matters: a lookup may fill a cache that must not answer for a later state. The last tests go on
 * to calls into equipment functions, with late initialisation, wildcards and the data time stamp.
 */
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kosp/net/server_transport.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/model/wildcards.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;

namespace {

class ModelTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        // DEMEQM has device numbers 0 to 3 and no equipment function, and tests below depend on
        // both: number 4 is refused with 37, and a device list cannot be assigned to its property.
        // A fatal failure here also keeps the test body from running.
        ASSERT_EQ(RegisterEquipmentModule("DEMO", "DEMEQM", 4, nullptr, nullptr, nullptr, 0, nullptr), 0);
    }
};


TEST_F(ModelTest, ModuleNamesMatchOverSixCharactersAndNullIsInteqm)
{
    ExportListEntry* e = getExportListItem("DEMEQM");
    ASSERT_NE(e, nullptr);
    // Local names are compared over six characters with case kept, so the extra XYZ is ignored
    // while demeqm finds nothing.
    EXPECT_EQ(getExportListItem("DEMEQMXYZ"), e);
    EXPECT_EQ(getExportListItem("demeqm"), nullptr);
    EXPECT_EQ(getExportListItem(nullptr), nullptr);
    ASSERT_EQ(RegisterServer("SRV", 2, nullptr), 0);
    // Null stands for INTEQM, which exists here once RegisterServer has run; before that the same
    // lookup gave null.
    EXPECT_STREQ(getExportListItem(nullptr)->localName, "INTEQM");
    EXPECT_EQ(GetNumberEquipmentModules(), 2);
    EXPECT_EQ(getExportListItemFromId(0), e);
    EXPECT_STREQ(GetLocalName("demo"), "DEMEQM");
    char names[16];
    int count = 2;
    ASSERT_EQ(GetEquipmentModuleList(names, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(names, "INTEQM"); // newest first
    EXPECT_STREQ(names + 8, "DEMEQM");
}

TEST_F(ModelTest, ExportTextsAndNames)
{
    ASSERT_EQ(RegisterEquipmentModule("/CTX[SUB]/NAME", "XEQM", 1, nullptr, nullptr, nullptr, 0, nullptr), 0);
    ExportListEntry* e = getExportListItem("XEQM");
    EXPECT_STREQ(e->context, "CTX");
    EXPECT_STREQ(e->subsystem, "SUB");
    EXPECT_STREQ(e->exportName, "NAME");
    EXPECT_EQ(RegisterExport("/CTX", "YEQM", 1), 20);
    EXPECT_EQ(RegisterExport("A NAME", "YEQM", 1), 141);
    EXPECT_EQ(RegisterExport("/C/A+B", "YEQM", 1), 141);
    EXPECT_EQ(getExportListItem("YEQM"), nullptr);
    EXPECT_STREQ(getExportListItem("DEMEQM")->context, "DEFAULT");
}

TEST_F(ModelTest, PropertyOverloadsIdsAndRemoval)
{
    const int n = RegisterProperty("DEMEQM", "SINE", 100, FMT_FLOAT, ACC_READ, "sine");
    EXPECT_EQ(n, 0);
    // Same name and format is a repeat, not an overload. One number is used up between SINE's 0
    // and B's 2, and that is the double overload's.
    EXPECT_EQ(RegisterProperty("DEMEQM", "SINE", 100, FMT_FLOAT, ACC_READ, "again"), 0);
    EXPECT_EQ(RegisterProperty("DEMEQM", "SINE", 100, FMT_DOUBLE, ACC_READ, "double"), 0);
    EXPECT_EQ(RegisterProperty("DEMEQM", "B", 1, FMT_INT32, ACC_READ, ""), 2);
    EXPECT_EQ(RegisterPropertyEx("DEMEQM", "C", 1, FMT_INT32, ACC_READ, "", 7), 7);
    EXPECT_EQ(GetPropertyId("DEMEQM", "c"), 7);
    // The remainder is at most 210 and so fits below 256, while 7 * 256 = 1792 keeps the property
    // number clear of it; the two parts can be taken apart again.
    EXPECT_EQ(GetPrpId("DEMEQM", "C"), static_cast<int>(ElfHash("C") % 211) + 7 * 256);
    // The double overload is pushed at the head of the chain.
    PropertyListStruct* p = GetPropertyListStruct("DEMEQM", "sine", "DEV0");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->formatOut, FMT_DOUBLE);
    EXPECT_EQ(p->arrayType & AT_SINGLE, AT_SINGLE);
    EXPECT_EQ(lookupPropertyId(getExportListItem("DEMEQM"), p->id)->id, p->id);
    // One removal takes both overloads with it; if only the head record went, the next lookup
    // would still find the float one.
    EXPECT_EQ(RemoveProperty("DEMEQM", "SINE"), 0);
    EXPECT_EQ(GetPropertyListStruct("DEMEQM", "SINE", "DEV0"), nullptr);
    EXPECT_EQ(RegisterProperty("DEMEQM", "SINE", 100, FMT_FLOAT, ACC_READ, ""), 0);
    EXPECT_NE(GetPropertyListStruct("DEMEQM", "SINE", "DEV0"), nullptr);
    // Refused names leave nothing behind.
    EXPECT_EQ(RegisterProperty("DEMEQM", "A*B", 1, FMT_INT32, ACC_READ, ""), -141);
    // Errors come back negated here, since zero and above are property numbers.
    EXPECT_EQ(RegisterProperty("NOEQM", "X", 1, FMT_INT32, ACC_READ, ""), -86);
}

TEST_F(ModelTest, LookupFlagsAreKeyedInTheCache)
{
    ASSERT_EQ(RegisterProperty("DEMEQM", "SET", 1, FMT_DOUBLE, ACC_READ | ACC_WRITE, ""), 0);
    // The two records share name and format and differ in size and access, so the size tells which
    // one a lookup chose: 4 for the read-only record, 1 for the writable one.
    ASSERT_EQ(RegisterProperty("DEMEQM", "SET", 4, FMT_DOUBLE, ACC_READ, ""), 0);
    EXPECT_EQ(GetPropertyListStructEx("DEMEQM", "SET", "DEV0", 0)->sizeOut, 4u);
    // Same names, other flags: the cached read-only record does not answer.
    EXPECT_EQ(GetPropertyListStructEx("DEMEQM", "SET", "DEV0", 2)->sizeOut, 1u);
    EXPECT_EQ(GetPropertyListStructEx("DEMEQM", "SET", "DEV0", 0x4000)->sizeOut, 1u);
    EXPECT_EQ(RegisteredPropertyIsWritable("DEMEQM", "SET"), 1);
    EXPECT_EQ(isOverloadedWriteProperty(getExportListItem("DEMEQM"), GetPropertyListStruct("DEMEQM", "SET", nullptr)), 0);
}

// Builds two raw 432-byte records by offset: name at 0, size at 376, format at 392 and access at
// 394. Bytes not written stay zero through the initialiser.
struct QueryTable {
    unsigned char rows[2][432] = {};
    QueryTable()
    {
        fill(rows[0], "Q1", 4, FMT_FLOAT, ACC_READ);
        fill(rows[1], "Q2", 12, FMT_INT32, 0x41);
    }
    static void fill(unsigned char* r, const char* name, int32_t size, int format, int access)
    {
        std::strcpy(reinterpret_cast<char*>(r), name);
        std::memcpy(r + 376, &size, 4);
        // The format has one byte here and is stored as its distance from 512, so codes from 512
        // to 767 survive.
        r[392] = static_cast<unsigned char>(format - 512);
        r[394] = static_cast<unsigned char>(access);
    }
};

int queryFunction(const char*, void** records)
{
    // The caller receives a pointer into this table, so it has to outlive the call. A local static
    // does that, and its construction is guarded when several threads arrive first at once.
    static QueryTable table;
    *records = table.rows;
    return 2;
}

TEST_F(ModelTest, QueryFunctionDescribesPropertiesPerThread)
{
    ASSERT_EQ(RegisterPropertyQueryFunction("DEMEQM", queryFunction, 2), 0);
    // Query records are found for a concrete device name such as DEV1 below, but not for a
    // wildcard or a null device.
    EXPECT_EQ(GetPropertyListStruct("DEMEQM", "Q2", "*"), nullptr);
    EXPECT_EQ(GetPropertyListStruct("DEMEQM", "Q2", nullptr), nullptr);
    EXPECT_EQ(RemoveProperty("DEMEQM", "Q2"), 92);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&good] {
            for (int i = 0; i < 200; ++i) {
                // Alternating between Q1 and Q2 in four threads makes a result buffer shared by
                // the threads show up, as one thread could then see the other property's size or
                // format.
                PropertyListStruct* p = GetPropertyListStruct("DEMEQM", (i & 1) ? "Q2" : "Q1", "DEV1");
                if (p == nullptr) return;
                const bool ok = (i & 1) ? (p->sizeOut == 12 && p->formatOut == FMT_INT32 && p->separateThread == 1)
                                        : (p->sizeOut == 4 && p->formatOut == FMT_FLOAT);
                if (!ok) return;
            }
            // Reached only after 200 matching lookups, as a mismatch returns early; the final
            // count of 4 therefore needs every thread to finish.
            ++good;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 4);
}

TEST_F(ModelTest, DeviceNamesNumbersAndRemoval)
{
    ASSERT_EQ(RegisterDeviceName("DEMEQM", "DEV1", 1), 0);
    // DEV1 moves from number 1 to 3, which leaves 1 without a name, and it then reads as its
    // number, "#1".
    ASSERT_EQ(RegisterDeviceName("DEMEQM", "DEV1", 3), 0);
    char name[65] = {};
    getDeviceName(getExportListItem("DEMEQM"), 1, name);
    EXPECT_STREQ(name, "#1");
    EXPECT_EQ(GetDeviceNumber("DEMEQM", "dev1"), 3);
    // A "#" name is converted without a range check, so 5 comes back although the module ends at
    // 3; GetValidDeviceNumber below refuses it with -35.
    EXPECT_EQ(GetDeviceNumber("DEMEQM", "#5"), 5);
    EXPECT_EQ(GetValidDeviceNumber("DEMEQM", "#5", nullptr, -1), -35);
    EXPECT_EQ(GetDeviceNumber("DEMEQM", "#abc"), -35);
    EXPECT_EQ(GetDeviceNumber("DEMEQM", "NONE"), -32);
    EXPECT_EQ(GetDeviceNumber("DEMEQM", ""), -20);
    int code = 0;
    EXPECT_EQ(getDeviceRef("DEMEQM", "", &code), nullptr);
    EXPECT_EQ(code, 20);
    EXPECT_EQ(getDeviceRef("DEMEQM", "NONE", &code), nullptr);
    EXPECT_EQ(code, 32);
    EXPECT_EQ(GetDeviceNumber("NOEQM", "DEV1"), -86);
    EXPECT_EQ(RegisterDeviceName("DEMEQM", "X", 4), 37);
    EXPECT_EQ(RegisterDeviceName("DEMEQM", "X]", 0), 141);
    EXPECT_EQ(AssignNumDevices("DEMEQM", 4), 37);
    ASSERT_EQ(RemoveDevice("DEMEQM", "DEV1"), 0);
    EXPECT_EQ(GetNumberRegisteredDevices("DEMEQM"), 3);
    // Removal lowers the count from 4 to 3 and marks the slot, so number 3 reads "reserved#3" and
    // not the plain "#3".
    getDeviceName(getExportListItem("DEMEQM"), 3, name);
    EXPECT_STREQ(name, "reserved#3");
    EXPECT_EQ(RemoveDevice("DEMEQM", "DEV1"), 37);
}

TEST_F(ModelTest, ManyDevicesGoThroughTheHash)
{
    ASSERT_EQ(RegisterEquipmentModule("BIG", "BIGEQM", 20, nullptr, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(getExportListItem("BIGEQM")->deviceHash, nullptr);
    // A count beyond the widest the record holds is taken as that.
    ASSERT_EQ(RegisterEquipmentModule("HUGE", "HUGEQM", 40000, nullptr, nullptr, nullptr, 0, nullptr), 0);
    // 32767 is the largest signed 16-bit value; 40000 would wrap to -25536 in such a field.
    EXPECT_EQ(GetNumberRegisteredDevices("HUGEQM"), 32767);
    ASSERT_EQ(SetSizeDeviceCapacity("BIGEQM", 300), 0);
    ASSERT_EQ(AssignNumDevices("BIGEQM", 250), 0);
    for (int i = 0; i < 250; ++i)
        ASSERT_EQ(RegisterDeviceName("BIGEQM", (std::string("D").append(std::to_string(i))).c_str(), i), 0);
    ExportListEntry* e = getExportListItem("BIGEQM");
    ASSERT_NE(e->deviceHash, nullptr);
    EXPECT_EQ(GetDeviceNumber("BIGEQM", "d249"), 249);
    makeEqpDevicesHashTable(e); // a second build adds no duplicate nodes
    // Walks each bucket's chain and counts nodes: 250 means one per device, whereas a second build
    // that appended again would give 500.
    int nodes = 0;
    for (int b = 0; b < kDeviceBuckets; ++b)
        for (DeviceHashNode* n = e->deviceHash[b]; n != nullptr; n = n->next) ++nodes;
    EXPECT_EQ(nodes, 250);
    EXPECT_EQ(SetSizeDeviceCapacity("BIGEQM", 100), 135);
    // A capacity the record cannot hold is refused, not wrapped.
    EXPECT_EQ(SetSizeDeviceCapacity("BIGEQM", 40000), 37);
    EXPECT_EQ(GetSizeDeviceCapacity("BIGEQM"), 300);
    // Renaming moves the hash node.
    ASSERT_EQ(RegisterDeviceName("BIGEQM", "MOVED", 10), 0);
    // The old name must leave the hash, or D10 would still lead to device 10.
    EXPECT_EQ(GetDeviceNumber("BIGEQM", "D10"), -32);
    EXPECT_EQ(GetDeviceNumber("BIGEQM", "MOVED"), 10);
}

TEST_F(ModelTest, LookupPropertyNameCodes)
{
    ExportListEntry* e = getExportListItem("DEMEQM");
    PropertyListStruct* p = nullptr;
    ASSERT_EQ(RegisterProperty("DEMEQM", "VAL", 1, FMT_INT32, ACC_READ, ""), 0);
    EXPECT_EQ(lookupPropertyName(e, "val", "DEV0", &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(lookupPropertyName(e, "NDEVICES", "DEV0", &p), 92);
    EXPECT_EQ(lookupPropertyName(e, "NOPE", "DEV0", &p), 36);
    // Removed: told apart from a name never registered, until registered again.
    ASSERT_EQ(RemoveProperty("DEMEQM", "VAL"), 0);
    EXPECT_EQ(lookupPropertyName(e, "VAL", "DEV0", &p), 160);
    ASSERT_EQ(RegisterProperty("DEMEQM", "VAL", 1, FMT_INT32, ACC_READ, ""), 0);
    EXPECT_EQ(lookupPropertyName(e, "VAL", "DEV0", &p), 0);
    EXPECT_EQ(lookupPropertyName(nullptr, "VAL", "DEV0", &p), 20);
}

TEST_F(ModelTest, FecIdentityAndModuleRemoval)
{
    EXPECT_EQ(RegisterFecInformation("BAD NAME", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 141);
    ASSERT_EQ(RegisterFecInformation("DEMOFEC", "SUB", "CTX", "desc", "loc", "hw", "me", 5), 0);
    // Repeating the registered name succeeds even with nothing else given, while another name gets
    // 72: the identity is fixed once it is set.
    EXPECT_EQ(RegisterFecInformation("DEMOFEC", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(RegisterFecInformation("OTHER", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 72);
    EXPECT_STREQ(GetFecInfo()->os, "MACOS");
    // The version servers report: one text, the registration's too.
    EXPECT_EQ(std::string(GetFecInfo()->version, strnlen(GetFecInfo()->version, 16)), GetSystemVersionString());
    EXPECT_STREQ(gDeviceContext, "CTX");
    EXPECT_EQ(::gPortOffset.load(), 5);
    SetAppVersion(2, 3, 45);
    EXPECT_STREQ(GetAppVersion(), "2.03.0045");
    ASSERT_EQ(RegisterProperty("DEMEQM", "VAL", 1, FMT_INT32, ACC_READ, ""), 0);
    // Looking VAL up before the removal gives the lookup cache a chance to hold it, so the null
    // afterwards shows that no stale record is served.
    ASSERT_NE(GetPropertyListStruct("DEMEQM", "VAL", "DEV0"), nullptr);
    EXPECT_EQ(RemoveEquipmentModule("DEMEQM"), 0);
    EXPECT_EQ(GetPropertyListStruct("DEMEQM", "VAL", "DEV0"), nullptr);
    EXPECT_EQ(RemoveEquipmentModule("DEMEQM"), 86);
}

int anyEqm(const char*, const char*, DTYPE*, DTYPE*, short, void*) { return 0; }

TEST_F(ModelTest, PropertyAndDeviceListsOfTheirOwn)
{
    ASSERT_EQ(RegisterEquipmentModule("LISTS", "LSTEQM", 4, anyEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(RegisterProperty("LSTEQM", "CHAN", 3, FMT_FLOAT, ACC_READ, ""), 0);
    ASSERT_EQ(RegisterProperty("LSTEQM", "CHAN", 3, FMT_DOUBLE, ACC_READ, ""), 0);
    char names[3][64] = {{"  alpha "}, {"beta"}, {"gamma"}};
    ASSERT_EQ(AssignDeviceListToProperty("LSTEQM", "CHAN", names[0], 3), 0);
    EXPECT_EQ(hasPropertyDeviceList("LSTEQM", "CHAN"), 1);
    // The 2 is gamma's position in the property's own list; no device of that name is registered
    // with the module.
    EXPECT_EQ(GetDeviceNumberEx("LSTEQM", "GAMMA", "CHAN"), 2);
    EXPECT_STREQ(getFirstDevice("LSTEQM", "CHAN"), "alpha");
    EXPECT_EQ(AssignDeviceListToProperty("LSTEQM", "NOPE", names[0], 3), 36);
    EXPECT_EQ(AssignDeviceListToProperty("DEMEQM", "CHAN", names[0], 3), 20); // no equipment function
    ASSERT_EQ(resetPropertyDeviceList("LSTEQM", "CHAN"), 0);
    EXPECT_EQ(hasPropertyDeviceList("LSTEQM", "CHAN"), 0);

    char props[2][64] = {{"CHAN"}, {"OTHER"}};
    RegisterDeviceName("LSTEQM", "D0", 0);
    RegisterDeviceName("LSTEQM", "D1", 1);
    ASSERT_EQ(AssignPropertyList("LSTEQM", "D0", "short", 2, props[0]), 0);
    ASSERT_EQ(AssignPropertyList("LSTEQM", "D1", "short", 1, props[0]), 0); // shared, size logged
    ExportListEntry* e = getExportListItem("LSTEQM");
    // Lists are shared by name: D1 asked for "short" with one property, but gets the two-entry
    // list D0 already made.
    EXPECT_EQ(e->devices[0].propertyList, e->devices[1].propertyList);
    EXPECT_EQ(hasDevicePropertyList("LSTEQM", "D1"), 1);
    EXPECT_EQ(hasDevicePropertyList("LSTEQM", "D2"), 0);
    EXPECT_EQ(AssignPropertyList("LSTEQM", "D9", "short", 1, props[0]), 32);
    EXPECT_EQ(AssignPropertyList("LSTEQM", "D1", "short", 0, props[0]), 14);
    // The shared list survives the removal of one of its devices.
    ASSERT_EQ(RemoveDevice("LSTEQM", "D1"), 0);
    EXPECT_EQ(e->devices[0].propertyList->count, 2u);
}

TEST_F(ModelTest, TableRowsByNameWithOrWithoutHash)
{
    struct Row {
        char name[64];
        int value;
    } rows[3] = {{"ONE", 1}, {"Two", 2}, {"three", 3}};
    EXPECT_EQ(getTableIndex("two", nullptr, 0, rows, 3, 0, sizeof(Row)), 1);
    EXPECT_EQ(getTableIndex("four", nullptr, 0, rows, 3, 0, sizeof(Row)), -1);
    TableHashNode n2{2, nullptr};
    TableHashNode* hash[7] = {};
    // Row 2 is filed in the bucket of its upper-case name; a lookup in another case has to land in
    // the same bucket.
    hash[ElfHash("THREE") % 7] = &n2;
    EXPECT_EQ(getTableIndex("Three", hash, 7, rows, 3, 0, sizeof(Row)), 2);
    // When a hash is given it alone decides, so row 0 is not found although it holds ONE.
    EXPECT_EQ(getTableIndex("one", hash, 7, rows, 3, 0, sizeof(Row)), -1); // not in the hash
    EXPECT_EQ(getTableIndex(nullptr, nullptr, 0, rows, 3, 0, sizeof(Row)), -1);
    EXPECT_EQ(wc_stricmp("DEV*", "dev12"), 0);
    EXPECT_EQ(wc_stricmp("*ABC*", "xxabcx"), 0);
    EXPECT_NE(wc_stricmp("D*Z", "DEV1"), 0);
}

std::atomic<int> gInits{0};
void countInit(void*) { ++gInits; }

TEST_F(ModelTest, LateRegistrationInitialisesAtOnce)
{
    gInits = 0;
    // Tells registration that the modules are already initialised, so it must call countInit
    // itself rather than leave it for later.
    EquipmentModulesInitialized = 1;
    ASSERT_EQ(RegisterEquipmentModule("LATE", "LATEQM", 1, nullptr, countInit, nullptr, 0, nullptr), 0);
    EXPECT_EQ(gInits.load(), 1);
    EXPECT_EQ(getExportListItem("LATEQM")->thread.initialized.load(), 1);
}

// Each call leaves its own data time: device n of VAL the time 1002.5 - n,
// OTH the time 1010.
int stampingEqm(const char* device, const char* property, DTYPE* out, DTYPE*, short, void*)
{
    const int n = GetDeviceNumber("STMEQM", device);
    if (out->elementCount < 1 || n < 0) return 2;
    // D0 leaves 1002.5, D1 1001.5 and D2 1000.5, so with devices called in order the latest stamp
    // comes from the first call; keeping the last one would give 1000.5.
    SetDataTimeStamp(std::strcmp(property, "OTH") == 0 ? 1010.0 : 1002.5 - n);
    if (out->format == FMT_FLOAT) static_cast<float*>(out->data)[0] = static_cast<float>(n);
    else if (out->format == FMT_INT32) static_cast<int32_t*>(out->data)[0] = n;
    return 0;
}

TEST_F(ModelTest, AWildcardCallCarriesTheLatestStampItsCallsLeft)
{
    ASSERT_EQ(RegisterEquipmentModule("STAMP", "STMEQM", 3, stampingEqm, nullptr, nullptr, 0, nullptr), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(RegisterDeviceName("STMEQM", (std::string("D").append(std::to_string(i))).c_str(), i), 0);
    RegisterProperty("STMEQM", "VAL", 1, FMT_FLOAT, ACC_READ, "");
    RegisterProperty("STMEQM", "OTH", 1, FMT_FLOAT, ACC_READ, "");
    ExportListEntry* e = getExportListItem("STMEQM");
    const struct {
        const char* device;
        const char* property;
        int format;
        double stamp;
    } cases[] = {
        {"*", "VAL", FMT_NAME16FLTINT, 1002.5},   // by name and value
        {"*", "VAL", FMT_INT32, 1002.5},          // one value per device
        {"D0", "*", FMT_NAME16FLTINT, 1010.0},    // by property
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.device) + " " + k.property + " " + std::to_string(k.format));
        // A value lower than any expected stamp, so a result left over from the previous case
        // cannot pass for this one.
        SetDataTimeStamp(5.0);
        char data[8 * 64] = {};
        DTYPE out{};
        out.elementCount = 3;
        out.format = static_cast<int16_t>(k.format);
        out.data = data;
        DTYPE in{};
        in.format = FMT_NULL;
        const int code = std::strcmp(k.device, "*") == 0
                             ? EqmFcnWithWildcardDevice(e, k.device, k.property, &out, &in, ACC_READ)
                             : EqmFcnWithWildcardProperty(e, k.device, k.property, &out, &in, ACC_READ);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(gServerDataTimeStamp.load(), k.stamp);
    }
}

} // namespace
