// Console listings of a server, compared as the operator reads them.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/runtime/console_output.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/modes.h"
#include "kosp/server/config/listings.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "request_support.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;
using kosp::test::Call;

namespace {

std::string gConsole;

int demoEqm(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    if (out->elementCount > 0 && out->format == FMT_INT32) static_cast<int32_t*>(out->data)[0] = 5;
    return 0;
}

class ListingsTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        gConsole.clear();
        // The listings go to the consoles only, not to the test's terminal.
        foregroundTTY = 0;
        hooks::sendToDebugSockets.install([](const char* text) { gConsole += text; });
        hooks::sendIpData.install([](PeerRecord*, const char*, int, int, int, int, int) { return 0; });
        ASSERT_EQ(RegisterEquipmentModule("DEMO", "DEMEQM", 4, demoEqm, nullptr, nullptr, 0, nullptr), 0);
        for (int i = 0; i < 4; ++i) RegisterDeviceName("DEMEQM", ("DEV" + std::to_string(i)).c_str(), i);
        RegisterProperty("DEMEQM", "COUNT", 1, FMT_INT32, ACC_READ, "counter");
        RegisterProperty("DEMEQM", "WAVE", 64, FMT_FLOAT, ACC_READ, "waveform");
        SetClientListCapacity(200);
        installServerKernel();
        ASSERT_EQ(initKospResources(), 0);
        initEquipmentModule(getExportListItem("DEMEQM"));
    }
    void TearDown() override
    {
        hooks::sendToDebugSockets.install(nullptr);
        hooks::sendIpData.install(nullptr);
        hooks::deviceGroups.install(nullptr);
        hooks::groupDeviceMembers.install(nullptr);
        ServerTest::TearDown();
    }
    std::string take()
    {
        std::string s;
        s.swap(gConsole);
        return s;
    }
    int request(const Call& call, int port)
    {
        const std::vector<char> packet = test::requestPacket(7, {call});
        sockaddr_in peer = test::loopbackPeer(port);
        return serverReceivePacket(reinterpret_cast<sockaddr*>(&peer), 3, TK_UDP, packet.data(),
                                   static_cast<int>(packet.size()));
    }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ListingsTest, ClientsWithTheirIndexPadded)
{
    for (int i = 0; i < 124; ++i) {
        auto* c = new ClnTblEntry{};
        std::snprintf(c->peer.name, sizeof c->peer.name, "USER%d", i);
        auto* a = reinterpret_cast<sockaddr_in*>(&c->peer.address);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(7000 + i));
        inet_pton(AF_INET, "127.0.0.1", &a->sin_addr);
        c->peer.transport = i == 42 ? TK_TCP : TK_UDP;
        std::memcpy(c->appType, "CONSOLE", 7);
        c->pid = 4000 + i;
        c->protocol = 7;
        c->contracts = 1;
        ClnTbl[i] = c;
    }
    nconsumers = 124;
    EXPECT_EQ(dumpConsumerList(), 0);
    const std::string list = take();
    EXPECT_TRUE(has(list, "      CLIENT                        ADDRESS     TYPE    PID PROTOCOL CONTRACTS")) << list;
    EXPECT_TRUE(has(list, "  (7) USER7                  127.0.0.1:7007  CONSOLE   4007      UDP         1\n")) << list;
    EXPECT_TRUE(has(list, " (42) USER42                 127.0.0.1:7042  CONSOLE   4042      TCP         1\n")) << list;
    EXPECT_TRUE(has(list, "(123) USER123                127.0.0.1:7123  CONSOLE   4123      UDP         1\n")) << list;

    EXPECT_EQ(outputConsumerStats(42), 0);
    EXPECT_EQ(take(),
              "client: USER42\n>inet Protocol: TCP, address : 127.0.0.1:7042\n>kosp Protocol: 7, number contracts : "
              "1\n>application type: CONSOLE, pid : 4042\n>");
    EXPECT_EQ(outputConsumerStats(-1), 37);
    EXPECT_EQ(dumpConsumerStats(124), 37);
}

TEST_F(ListingsTest, ContractsAndOneContract)
{
    Call timer;
    timer.property = "COUNT";
    timer.sizeOut = 1;
    timer.formatOut = FMT_INT32;
    timer.mode = XF_TIMER;
    timer.interval = 500;
    ASSERT_EQ(request(timer, 5001), 0);
    Call other = timer;
    ASSERT_EQ(request(other, 5002), 0);    // a second client of the same contract
    Call wave;
    wave.property = "WAVE";
    wave.device = "DEV2";
    wave.sizeOut = 64;
    wave.formatOut = FMT_FLOAT;
    wave.mode = XF_TIMER;
    wave.interval = 1000;
    ASSERT_EQ(request(wave, 5001), 0);
    EXPECT_EQ(dumpContractList(), 0);
    const std::string list = take();
    EXPECT_TRUE(has(list, " CONTRACT                                         POLL      TO\n")) << list;
    EXPECT_TRUE(has(list, "[0] DEMEQM COUNT <DEV0> (1 elements)              500 msec  TESTER\n")) << list;
    EXPECT_TRUE(has(list, "\n>                                                            TESTER\n")) << list;
    EXPECT_TRUE(has(list, "[1] DEMEQM WAVE <DEV2> (64 elements)              1000 msec TESTER\n")) << list;

    EXPECT_EQ(dumpContractStats(1), 0);
    const std::string one = take();
    EXPECT_TRUE(has(one, "eqm: DEMEQM dev: DEV2 prp: WAVE\n")) << one;
    EXPECT_TRUE(has(one, "output: 64 float elements (no tag)\n")) << one;
    EXPECT_TRUE(has(one, "input: 0 NULL elements (no tag)\n")) << one;
    EXPECT_TRUE(has(one, "POLL        LAST SENT                   LAST STALE             MISSES DELAYS\n")) << one;
    EXPECT_TRUE(has(one, "1000 msec")) << one;
    EXPECT_TRUE(has(one, "TESTER    [TIMER] 1000 ms +60 : ")) << one;
    EXPECT_EQ(outputContractStats(2), 37);
    EXPECT_EQ(outputContractStats(-1), 37);
}

TEST_F(ListingsTest, ModulesPropertiesDevicesAndGroups)
{
    EXPECT_EQ(dumpEqmList(), 0);
    const std::string modules = take();
    EXPECT_TRUE(has(modules, " MODULE   EXPORT NAME         CONTEXT             SUBSYSTEM")) << modules;
    EXPECT_TRUE(has(modules, " DEMEQM   DEMO                DEFAULT")) << modules;

    EXPECT_EQ(dumpEqmProperties("DEMEQM"), 0);
    const std::string properties = take();
    EXPECT_TRUE(has(properties, " Registered Properties for DEMEQM (1st 100):")) << properties;
    EXPECT_TRUE(has(properties, " COUNT")) << properties;
    EXPECT_TRUE(has(properties, " WAVE")) << properties;
    EXPECT_EQ(dumpEqmProperties("NOEQM"), 86);
    char names[4 * 64];
    int count = 4;
    EXPECT_EQ(GetRegisteredPropertyList("DEMEQM", names, &count), 0);
    EXPECT_EQ(count, 2);
    count = 1;
    EXPECT_EQ(GetRegisteredPropertyList("DEMEQM", names, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(GetRegisteredPropertyList("DEMEQM", nullptr, &count), 20);

    ASSERT_EQ(RemoveDevice("DEMEQM", "DEV1"), 0);
    EXPECT_EQ(dumpEqmDevices("DEMEQM"), 0);
    EXPECT_EQ(take(), " Registered Devices for DEMEQM :\n> DEV0\n> DEV2\n> DEV3\n>");

    // Twenty groups, as the device attributes would give them.
    hooks::deviceGroups.install([](const char*, char* names, int room) {
        for (int i = 0; i < room && i < 20; ++i) std::snprintf(names + i * 64, 64, "GROUP%02d", i);
        return 20;
    });
    hooks::groupDeviceMembers.install([](const char*, const char* group, char* names, int room) {
        if (std::strcmp(group, "GROUP00") != 0 || room < 2) return 0;
        std::snprintf(names, 64, "DEV0");
        std::snprintf(names + 64, 64, "DEV3");
        return 2;
    });
    EXPECT_EQ(dumpMcaDeviceMembers("DEMEQM"), 0);
    const std::string groups = take();
    EXPECT_TRUE(has(groups, " Equipment module DEMEQM has 16 registered device groups\n")) << groups;
    EXPECT_TRUE(has(groups, "\n 2 registered members for device group GROUP00 :\n>   Index : Device Name\n>       0 : "
                            "DEV0\n>       1 : DEV3\n")) << groups;
    EXPECT_TRUE(has(groups, "group GROUP15 :")) << groups;
    EXPECT_FALSE(has(groups, "GROUP16")) << groups;
    EXPECT_EQ(dumpMcaDeviceMembers("NOEQM"), 86);
}

TEST_F(ListingsTest, EnvironmentWithFallbacks)
{
    unsetenv("KOSP_USE_LOOPBACK");
    setenv("USE_LOOPBACK", "TRUE", 1);
    unsetenv("KOSP_DBG_PIPE");
    setenv("FECLOGDEPTH", "300", 1);
    unsetenv("FEC_LOGDEPTH");
    EXPECT_EQ(dumpEnv(), 0);
    const std::string env = take();
    unsetenv("USE_LOOPBACK");
    unsetenv("FECLOGDEPTH");
    EXPECT_TRUE(has(env, "KOSP_USE_LOOPBACK : TRUE\n")) << env;
    EXPECT_TRUE(has(env, "KOSP_DBG_PIPE : not set\n")) << env;
    EXPECT_TRUE(has(env, "FEC_LOGDEPTH : 300\n")) << env;
    EXPECT_EQ(env.rfind("KOSP_HOME : ", 0), 0u);
    EXPECT_TRUE(has(env, "FEC_MAXIMUM_NUM_CONTRACTS : ")) << env;
}

TEST_F(ListingsTest, SettingsVersionTimeStatisticsAndMessages)
{
    SetSystemSubscriptionRenewalLength(120);
    SetAllowRemoteManagement(1);
    EXPECT_EQ(dumpSettings(), 0);
    const std::string settings = take();
    EXPECT_TRUE(has(settings, "Server Settings      :\n")) << settings;
    EXPECT_TRUE(has(settings, "Contract renewal len : 120 items\n")) << settings;
    EXPECT_TRUE(has(settings, "Client tbl capacity  : 200 items\n")) << settings;
    EXPECT_TRUE(has(settings, "Transport Ceiling    : 4294967295 bytes\n")) << settings;
    EXPECT_TRUE(has(settings, "Allow remote reset   : yes\n")) << settings;
    EXPECT_TRUE(has(settings, "WORKING DIRECTORY    : " + std::string(SystemGetStartupDirectory()))) << settings;

    EXPECT_EQ(dumpVersion(), 0);
    const std::string version = take();
    EXPECT_TRUE(has(version, "KOSP library version: 5.03.0000\n")) << version;
    EXPECT_TRUE(has(version, "KOSP library build date: Jan 27 2025\n")) << version;
    EXPECT_TRUE(has(version, "Application version: 1.00.0000\n")) << version;
    EXPECT_FALSE(has(version, "Application build date")) << version;
    EXPECT_TRUE(has(version, "Architecture: MACOS 32 bit, little endian\n")) << version;

    EXPECT_EQ(dumpServerTime(), 0);
    EXPECT_TRUE(has(take(), "current synchronization offset:     0.0000 secs"));
    EXPECT_EQ(dumpServerStats(), 0);
    const std::string stats = take();
    EXPECT_TRUE(has(stats, "Registered contracts: 0\n")) << stats;
    EXPECT_TRUE(has(stats, "System Polling intvl: 10 msec\n")) << stats;

    msglog(0, "first message");
    msglog(1, "second message");
    EXPECT_EQ(dumpMessageList(), 0);
    const std::string messages = take();
    EXPECT_LT(messages.find("second message"), messages.find("first message")) << messages;
    EXPECT_EQ(dumpFecAddr(), 0);
    EXPECT_TRUE(has(take(), "FEC registered: FALSE"));
}

} // namespace
