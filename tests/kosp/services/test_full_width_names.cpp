// Names that fill their fields: property and device names of 64 characters,
// export names and contexts of 32, a server name of 16. Each is registered,
// asked for over the wire, reached through an alias and listed whole; a
// longer name is cut to its field's width and found by that.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../server/demo_support.h"
#include "../server/request_support.h"
#include "../server/server_support.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/server/config/identity.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/device_attributes.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/registration.h"
#include "kosp/services/stock/stock_handlers.h"

using namespace kosp;
using namespace kosp::server;
using kosp::test::Call;

namespace {

constexpr const char* kModule = "FWNEQM";
// The server name fills its 16 characters and the context and export name their 32, so no field
// has room left for a terminating null. Code that compares them has to bound its reads by the
// width.
const std::string kFec(16, 'F');
const std::string kContext(32, 'C');
const std::string kExport(32, 'X');

// Widths around the field's 64: each name of its own letter.
struct Width {
    size_t width;
    char property, device, alias;
};
// A row's index is also the number its device is registered under. 63 leaves room for a
// terminator, 64 fills the field exactly, and 65 and 70 are cut to 64. The letters differ
// throughout because two cut names of one letter would become the same name.
constexpr Width kWidths[] = {{63, 'A', 'E', 'Q'}, {64, 'B', 'G', 'R'}, {65, 'H', 'J', 'S'}, {70, 'K', 'L', 'T'}};

// The name as the server keeps it: 63 characters stay 63, while 65 and 70 both become 64.
std::string cut64(const std::string& name) { return name.substr(0, std::min<size_t>(name.size(), 64)); }
// Stops at the width when there is no terminator; a plain string constructor would run on from a
// full field into whatever follows it.
std::string field(const char* f, size_t width) { return std::string(f, strnlen(f, width)); }

// Held by the handler while it stores both names and by the test while it compares them, so that
// the pair belongs to one call.
std::mutex gSeenMutex;
std::string gSeenProperty, gSeenDevice;

// Stores the names before it looks at the output, so even a call refused with 2 leaves a trace.
// The constant 7 lets a caller tell a real answer from a zeroed buffer.
int recordingEqm(const char* device, const char* property, DTYPE* out, DTYPE*, short, void*)
{
    {
        std::lock_guard<std::mutex> lock(gSeenMutex);
        gSeenProperty = property;
        gSeenDevice = device;
    }
    if (out->elementCount < 1 || out->format != FMT_INT32) return 2;
    static_cast<int32_t*>(out->data)[0] = 7;
    return 0;
}

class FullWidthNames : public test::ServerTest {
protected:
    // Everything is registered before the network and the system are started. A failed assertion
    // leaves this method early, and started_ is set last so that TearDown then stops no server
    // that never came up.
    void SetUp() override
    {
        ServerTest::SetUp();
        offset_ = test::freePortOffset();
        stock::installStockServices();
        ASSERT_EQ(RegisterFecInformation(kFec.c_str(), "", kContext.c_str(), "", "", "", "", offset_), 0);
        // Context and export name travel as one path of 66 characters, two slashes and twice 32;
        // the tests check that it is split back into two full fields.
        const std::string exportText = "/" + kContext + "/" + kExport;
        // The device count of 4 matches the rows of kWidths and the four names that the DEVICES
        // listing asks for.
        ASSERT_EQ(RegisterEquipmentModule(exportText.c_str(), kModule, 4, recordingEqm, nullptr, nullptr, 0, nullptr),
                  0);
        for (size_t i = 0; i < std::size(kWidths); ++i) {
            const Width& w = kWidths[i];
            // Success is any number from 0 up, as the call returns the property's number, whereas
            // the device call below returns plain 0.
            ASSERT_GE(RegisterProperty(kModule, std::string(w.width, w.property).c_str(), 1, FMT_INT32, ACC_READ, "v"),
                      0)
                << w.width;
            ASSERT_EQ(RegisterDeviceName(kModule, std::string(w.width, w.device).c_str(), static_cast<int>(i)), 0)
                << w.width;
        }
        ASSERT_EQ(initIPServer(), 0);
        ASSERT_EQ(SystemInit(), 0);
        started_ = true;
    }
    void TearDown() override
    {
        if (started_) {
            EXPECT_EQ(SystemStop(), 0);
        }
        ServerTest::TearDown();
    }
    // Puts in the module name, so callers give only property, device and output. A missing or
    // blockless answer comes back as an empty Block, without a failure being raised here.
    test::Block ask(Call c)
    {
        c.eqm = kModule;
        auto answer = test::udpExchange(9003 + offset_, test::requestPacket(7, {c}), 1);
        if (answer.empty()) return {};
        auto blocks = test::parseResponse7(answer[0]);
        return blocks.empty() ? test::Block{} : blocks[0];
    }
    int offset_ = 0;
    bool started_ = false;
};

TEST_F(FullWidthNames, RegisteredWholeUpToTheFieldAndFoundByName)
{
    for (size_t i = 0; i < std::size(kWidths); ++i) {
        const Width& w = kWidths[i];
        SCOPED_TRACE(w.width);
        const std::string property(w.width, w.property), device(w.width, w.device);
        // Found by the name as given and by its first 64 characters: the
        // same record, which holds all 64.
        const PropertyListStruct* p = GetPropertyListStruct(kModule, property.c_str(), nullptr);
        // Asserted, since the record is read through this pointer below. Comparing pointers next
        // shows that the long and the cut name lead to one record, not to two equal ones.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(GetPropertyListStruct(kModule, cut64(property).c_str(), nullptr), p);
        EXPECT_EQ(field(p->name, 64), cut64(property));
        // Registered again: the same record, not a second one.
        EXPECT_EQ(RegisterProperty(kModule, property.c_str(), 1, FMT_INT32, ACC_READ, "v"), propertyNumberOfId(p->id));
        // For the width of 70, the name with 70 letters and the one with 64 must both give 3, the
        // index used in SetUp.
        EXPECT_EQ(GetDeviceNumber(kModule, device.c_str()), static_cast<int>(i));
        EXPECT_EQ(GetDeviceNumber(kModule, cut64(device).c_str()), static_cast<int>(i));
    }
    const ExportListEntry* e = getExportListItem(kModule);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(field(e->exportName, 32), kExport);
    EXPECT_EQ(field(e->context, 32), kContext);
    // Each getter's text is its own: a kept export name outlives asking
    // for the context.
    const char* exported = GetExportedName(kModule);
    const char* context = GetRegisteredContext(kModule);
    EXPECT_EQ(std::string(exported), kExport);
    EXPECT_EQ(std::string(context), kContext);
}

TEST_F(FullWidthNames, RequestsAndAliasesOverTheWireReachTheWholeName)
{
    for (const Width& w : kWidths) {
        SCOPED_TRACE(w.width);
        const std::string property = cut64(std::string(w.width, w.property));
        const std::string device = cut64(std::string(w.width, w.device));
        const std::string alias(w.width, w.alias);
        // The request carries cut names, while the alias is added at its full width below and
        // asked for by its first 64 characters.
        Call c = test::call(property.c_str(), 1, FMT_INT32, device.c_str());
        // The first pass asks by the property's own name. The second adds the alias and asks by
        // that, with the same device and the same expectations.
        for (const std::string& asked : {property, cut64(alias)}) {
            if (asked != property) {
                // Taken before adding, because the rows of earlier widths stay in the table; only
                // the growth by one can be checked.
                const int rows = nAliasTableEntries.load();
                // An alias added twice is one row, which resolves.
                ASSERT_EQ(addAliasToTable(property.c_str(), alias.c_str()), 0);
                ASSERT_EQ(addAliasToTable(property.c_str(), alias.c_str()), 0);
                EXPECT_EQ(nAliasTableEntries.load(), rows + 1);
                // Looked up uncut: 70 times T has to find the row and give back 64 times K.
                const char* resolved = resolveAliasFromTable(alias.c_str());
                ASSERT_NE(resolved, nullptr);
                EXPECT_EQ(std::string(resolved), property);
            }
            c.property = asked;
            const test::Block b = ask(c);
            ASSERT_EQ(b.h.compCode, 0) << asked;
            ASSERT_EQ(b.data.size(), 4u);
            int32_t v = 0;
            std::memcpy(&v, b.data.data(), 4);
            EXPECT_EQ(v, 7);
            // The answer has arrived, so the handler has already stored its names. On the alias
            // pass it must have seen the property's name, which shows that the alias was resolved
            // before the handler was called.
            std::lock_guard<std::mutex> lock(gSeenMutex);
            EXPECT_EQ(gSeenProperty, property);
            EXPECT_EQ(gSeenDevice, device);
        }
    }
}

TEST_F(FullWidthNames, ListingsCarryTheWholeNames)
{
    // The count sizes the next request, so that the list comes back whole. It is checked as a
    // minimum because the module may list more than the four properties registered here.
    const test::Block n = ask(test::call("NPROPERTIES", 1, FMT_INT32));
    ASSERT_EQ(n.h.compCode, 0);
    int32_t count = 0;
    std::memcpy(&count, n.data.data(), 4);
    ASSERT_GE(count, static_cast<int32_t>(std::size(kWidths)));
    const test::Block properties = ask(test::call("PROPERTIES", count, FMT_NAME64));
    ASSERT_EQ(properties.h.compCode, 0);
    ASSERT_EQ(properties.data.size(), static_cast<size_t>(count) * 64);
    std::vector<std::string> listed;
    // Names lie 64 bytes apart with no separator, so a full one touches the next and has to be
    // read by width.
    for (int i = 0; i < count; ++i) listed.push_back(field(properties.data.data() + 64 * i, 64));
    const test::Block devices = ask(test::call("DEVICES", 4, FMT_NAME64));
    ASSERT_EQ(devices.h.compCode, 0);
    ASSERT_EQ(devices.data.size(), 4u * 64);
    for (size_t i = 0; i < std::size(kWidths); ++i) {
        const Width& w = kWidths[i];
        SCOPED_TRACE(w.width);
        // Properties are looked for anywhere in the list, but devices must stand at the position
        // of their number.
        EXPECT_NE(std::find(listed.begin(), listed.end(), cut64(std::string(w.width, w.property))), listed.end());
        EXPECT_EQ(field(devices.data.data() + 64 * i, 64), cut64(std::string(w.width, w.device)));
    }
}

// The server's address answer: every item whole in the element's width.
TEST_F(FullWidthNames, ServerAddressItemsFillTheirElements)
{
    for (const int width : {16, 32}) {
        SCOPED_TRACE(width);
        // Filled with x so that a byte the call leaves unwritten shows up in the comparison, which
        // covers the padding too.
        std::vector<char> items(7 * static_cast<size_t>(width), 'x');
        DTYPE d{};
        d.elementCount = 7;
        d.format = width == 16 ? FMT_NAME16 : FMT_NAME32;
        d.data = items.data();
        ASSERT_EQ(getSrvAddress(&d, kModule, nullptr), 0);
        auto item = [&](int i) { return std::string(items.data() + i * width, static_cast<size_t>(width)); };
        // Cuts or fills with nulls to exactly the element's width. At 32 the server name becomes
        // 16 letters and 16 nulls; at 16 the context is cut to 16 letters and gets no null at all.
        auto padded = [&](const std::string& s) {
            return s.substr(0, static_cast<size_t>(width)) + std::string(static_cast<size_t>(width) - std::min<size_t>(s.size(), static_cast<size_t>(width)), '\0');
        };
        EXPECT_EQ(item(1), padded(kFec));
        EXPECT_EQ(item(2), padded(kContext));
        EXPECT_EQ(item(3), padded(kModule));
        EXPECT_EQ(item(4), padded(kExport));
    }
}

// A device is named by its name or as "#<number>" wherever it is named.
TEST_F(FullWidthNames, RemoveDeviceTakesTheNumberForm)
{
    // Row 1 is the 64-character name, registered as device 1, so "#1" and this text mean the same
    // device.
    const std::string second(kWidths[1].width, kWidths[1].device);
    ASSERT_EQ(GetDeviceNumber(kModule, "#1"), 1);
    EXPECT_EQ(RemoveDevice(kModule, "#1"), 0);
    // Removed by number, the device must be gone by name as well; a negative number means not
    // found.
    EXPECT_LT(GetDeviceNumber(kModule, second.c_str()), 0);
    // A number beyond the four devices and an unknown name are refused with the same code.
    EXPECT_EQ(RemoveDevice(kModule, "#9"), 37);
    EXPECT_EQ(RemoveDevice(kModule, "NOSUCHDEVICE"), 37);
    // By its full 64-character name as well.
    const std::string third = cut64(std::string(kWidths[2].width, kWidths[2].device));
    EXPECT_EQ(RemoveDevice(kModule, third.c_str()), 0);
    EXPECT_LT(GetDeviceNumber(kModule, third.c_str()), 0);
}

} // namespace
