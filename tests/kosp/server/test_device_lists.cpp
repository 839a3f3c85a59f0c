// Device lists that a module gives a property through its ".NAM" property:
// read by a local call, taken over by the next server pass, used by calls
// on every device of the property.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;

namespace {

// Lists are read by the server pass and a module's thread at once.
std::mutex gCallerMutex;
std::string gCaller;
std::atomic<int> gListReads{0};

// LIST.NAM answers in 64-character names, SHORT.NAM only in 16-character
// ones; LIST and SHORT give each channel its number.
int listEqm(const char* device, const char* property, DTYPE* out, DTYPE*, short, void*)
{
    const bool shortNames = std::strcmp(property, "SHORT.NAM") == 0;
    if (shortNames || std::strcmp(property, "LIST.NAM") == 0) {
        ++gListReads;
        {
            const std::lock_guard<std::mutex> lock(gCallerMutex);
            gCaller = GetCaller("LSTEQM");
        }
        const int width = shortNames ? 16 : 64;
        if (out->format != (shortNames ? FMT_NAME16 : FMT_NAME64)) return 2;
        const int n = out->elementCount < 3 ? out->elementCount : 3;
        for (int i = 0; i < n; ++i) {
            char* slot = static_cast<char*>(out->data) + i * width;
            std::memset(slot, 0, static_cast<size_t>(width));
            std::snprintf(slot, static_cast<size_t>(width), "%s%d", shortNames ? "S" : "L", i);
        }
        out->elementCount = n;
        return 0;
    }
    const int channel = GetDeviceNumberEx("LSTEQM", device, property);
    if (channel < 0) return 32;
    static_cast<float*>(out->data)[0] = static_cast<float>(channel);
    return 0;
}

class DeviceListsTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        gCaller.clear();
        gListReads = 0;
        ASSERT_EQ(RegisterEquipmentModule("LSTEXP", "LSTEQM", 1, listEqm, nullptr, nullptr, 0, nullptr), 0);
        RegisterDeviceName("LSTEQM", "DEV0", 0);
        for (const char* p : {"LIST", "SHORT", "PLAIN"}) RegisterProperty("LSTEQM", p, 1, FMT_FLOAT, ACC_READ, p);
        RegisterProperty("LSTEQM", "LIST.NAM", 3, FMT_NAME64, ACC_READ, "names");
        RegisterProperty("LSTEQM", "SHORT.NAM", 3, FMT_NAME64, ACC_READ, "short names");
        installServerKernel();
        ASSERT_EQ(initKospResources(), 0);
        initEquipmentModule(getExportListItem("LSTEQM"));
    }
};

std::vector<std::string> namesOf(const char* names, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.emplace_back(names + i * 64, strnlen(names + i * 64, 64));
    return out;
}

TEST_F(DeviceListsTest, TheNamPropertyIsReadAsALocalQuery)
{
    std::vector<char> names(10 * 64, 'x');
    int count = 10;
    ASSERT_EQ(GetDeviceListFromProperty("LSTEQM", "LIST", names.data(), &count), 0);
    EXPECT_EQ(namesOf(names.data(), count), (std::vector<std::string>{"L0", "L1", "L2"}));
    EXPECT_EQ(gCaller, "LOCAL_QUERY");
    // A module that refuses 64-character names is asked for short ones.
    count = 10;
    ASSERT_EQ(GetDeviceListFromProperty("LSTEQM", "SHORT", names.data(), &count), 0);
    EXPECT_EQ(namesOf(names.data(), count), (std::vector<std::string>{"S0", "S1", "S2"}));
    // Room for fewer names than the property has.
    count = 2;
    ASSERT_EQ(GetDeviceListFromProperty("LSTEQM", "LIST", names.data(), &count), 0);
    EXPECT_EQ(count, 2);

    struct Case {
        const char* module;
        const char* property;
        bool withNames;
        int code;
    };
    const std::string longName(61, 'P');
    for (const Case& k : {Case{"LSTEQM", "LIST", false, 20}, Case{"NOEQM", "LIST", true, 86},
                          Case{"LSTEQM", longName.c_str(), true, 26}, Case{"LSTEQM", "PLAIN", true, 36}}) {
        count = 10;
        EXPECT_EQ(GetDeviceListFromProperty(k.module, k.property, k.withNames ? names.data() : nullptr, &count), k.code)
            << k.module << " " << k.property;
    }
}

TEST_F(DeviceListsTest, ThePassGivesEachPropertyItsListOnce)
{
    ASSERT_EQ(acquireDeviceNamesFromProperties.load(), 1);
    devNamesInitialization();
    EXPECT_EQ(acquireDeviceNamesFromProperties.load(), 0);
    const PropertyListStruct* list = GetPropertyListStruct("LSTEQM", "LIST", nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->numDeviceNames, 3);
    EXPECT_EQ(namesOf(list->deviceNames, 3), (std::vector<std::string>{"L0", "L1", "L2"}));
    EXPECT_EQ(GetDeviceNumberEx("LSTEQM", "L2", "LIST"), 2);
    EXPECT_EQ(GetPropertyListStruct("LSTEQM", "PLAIN", nullptr)->numDeviceNames, 0);
    // Assigned once: the records keep their list.
    const int reads = gListReads;
    EXPECT_EQ(AssignDeviceListFromProperty("LSTEQM", "LIST"), list);
    EXPECT_EQ(gListReads, reads);
    EXPECT_EQ(AssignDeviceListFromProperty("LSTEQM", "PLAIN"), nullptr);
}

// The server pass and a module's thread fetch a reset list at the same time:
// one list stands, whole, and none is lost or freed under the other.
TEST_F(DeviceListsTest, ThePassAndAModuleThreadFetchingOneListAtOnceLeaveOneList)
{
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_EQ(resetPropertyDeviceList("LSTEQM", "LIST"), 0);
        }
        std::atomic<bool> ready{false}, go{false};
        const PropertyListStruct* fetched = nullptr;
        std::thread module([&] {
            ready = true;
            while (!go) std::this_thread::yield();
            fetched = AssignDeviceListFromProperty("LSTEQM", "LIST");
        });
        while (!ready) std::this_thread::yield();
        go = true;
        devNamesInitialization();
        module.join();
        const PropertyListStruct* list = GetPropertyListStruct("LSTEQM", "LIST", nullptr);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(fetched, list);
        ASSERT_EQ(list->numDeviceNames, 3);
        ASSERT_EQ(namesOf(list->deviceNames, 3), (std::vector<std::string>{"L0", "L1", "L2"}));
    }
}

} // namespace

namespace {

// A module's thread resets the list and gives it other names while a caller
// looks devices up in it and keeps the first name it was handed: every name
// read is one of a list given, never freed or half written.
TEST_F(DeviceListsTest, AListResetOrChangedWhileReadStaysWholeForItsReaders)
{
    char lists[2][4][64] = {{"L0", "L1", "L2"}, {"M0", "M1", "M2", "M3"}};
    ASSERT_EQ(AssignDeviceListToProperty("LSTEQM", "LIST", lists[1][0], 4), 0);
    std::atomic<bool> stop{false};
    std::thread module([&] {
        for (int round = 0; round < 3000; ++round) {
            if (round % 3 == 0) {
                resetPropertyDeviceList("LSTEQM", "LIST");
            } else {
                const int which = round % 2;
                AssignDeviceListToProperty("LSTEQM", "LIST", lists[which][0], which == 0 ? 3 : 4);
            }
        }
        stop = true;
    });
    int wrong = 0;
    std::vector<const char*> handedOut;
    while (!stop) {
        const int l1 = GetDeviceNumberEx("LSTEQM", "L1", "LIST");
        const int m3 = GetDeviceNumberEx("LSTEQM", "M3", "LIST");
        if ((l1 != 1 && l1 >= 0) || (m3 != 3 && m3 >= 0)) ++wrong;
        const char* first = getFirstDevice("LSTEQM", "LIST");
        if (first != nullptr) handedOut.push_back(first);
    }
    module.join();
    EXPECT_EQ(wrong, 0);
    // A name handed out stays readable as long as the module lives.
    for (const char* first : handedOut) {
        const std::string name(first, strnlen(first, 64));
        EXPECT_TRUE(name == "L0" || name == "M0" || name == "DEV0") << name;
    }
    EXPECT_FALSE(handedOut.empty());
}

} // namespace
