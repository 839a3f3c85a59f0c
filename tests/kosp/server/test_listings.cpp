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
#include "kosp/server/model/device_attributes.h"
#include "kosp/server/model/registration.h"
#include "request_support.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;
using kosp::test::Call;

namespace {

// Shared sink for console text: the hook installed in SetUp appends to it and take() empties it.
// It sits at namespace scope because the hook is a lambda without captures and can only reach
// static storage.
std::string gConsole;

// Fills only the first element, and only when the caller asks for at least one FMT_INT32. A COUNT
// read therefore yields 5, while a WAVE read in FMT_FLOAT returns success and leaves the output
// buffer as it was.
int demoEqm(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    if (out->elementCount > 0 && out->format == FMT_INT32) static_cast<int32_t*>(out->data)[0] = 5;
    return 0;
}

class ListingsTest : public test::ServerTest {
protected:
    // The sink is emptied before the hook goes in, so text printed by the later setup steps would
    // lead the first take() of a test. The module, its devices and its properties are registered
    // before the kernel is installed and the resources initialised, and the module itself is
    // initialised last, through its export list entry.
    void SetUp() override
    {
        ServerTest::SetUp();
        gConsole.clear();
        // The listings go to the consoles only, not to the test's terminal.
        foregroundTTY = 0;
        hooks::sendToDebugSockets.install([](const char* text) { gConsole += text; });
        // Reports success without sending, so deliveries to the made-up client ports count as sent
        // and no network traffic arises.
        hooks::sendIpData.install([](PeerRecord*, const char*, int, int, int, int, int) { return 0; });
        ASSERT_EQ(RegisterEquipmentModule("DEMO", "DEMEQM", 4, demoEqm, nullptr, nullptr, 0, nullptr), 0);
        // Device numbers run from 0 to 3 and match the digit in the name, so DEV2 is device 2.
        for (int i = 0; i < 4; ++i) RegisterDeviceName("DEMEQM", ("DEV" + std::to_string(i)).c_str(), i);
        RegisterProperty("DEMEQM", "COUNT", 1, FMT_INT32, ACC_READ, "counter");
        RegisterProperty("DEMEQM", "WAVE", 64, FMT_FLOAT, ACC_READ, "waveform");
        // The settings listing shows this 200 as the client table capacity, and the client test
        // fills 124 slots, which stays below it.
        SetClientListCapacity(200);
        installServerKernel();
        ASSERT_EQ(initKospResources(), 0);
        initEquipmentModule(getExportListItem("DEMEQM"));
    }
    // Clears two hooks more than SetUp installs by name, so that none of the four stays in force
    // for the next test. This happens before the base class tears the server down.
    void TearDown() override
    {
        hooks::sendToDebugSockets.install(nullptr);
        hooks::sendIpData.install(nullptr);
        hooks::deviceGroups.install(nullptr);
        hooks::groupDeviceMembers.install(nullptr);
        ServerTest::TearDown();
    }
    // Swapping moves the text out and leaves the sink empty, so each call returns just what was
    // printed since the previous one. Exact comparisons depend on this: a listing not taken would
    // run into the next.
    std::string take()
    {
        std::string s;
        s.swap(gConsole);
        return s;
    }
    // A TIMER call of COUNT at the interval.
    static Call timerCall(int interval)
    {
        // No device is named here, so the call keeps the default of Call; the contract listing
        // shows it as DEV0.
        Call timer;
        timer.property = "COUNT";
        timer.sizeOut = 1;
        timer.formatOut = FMT_INT32;
        timer.mode = XF_TIMER;
        timer.interval = interval;
        return timer;
    }
    // Encodes one call as a packet and hands it straight to the server as if it had come by UDP
    // from loopback. The port is what tells clients apart: 5001 and 5002 become two consumers
    // although everything else in the request is equal.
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
    // 124 clients give indexes of one, two and three digits, which the padding checks below need.
    // The entries go directly into the table, without any request.
    for (int i = 0; i < 124; ++i) {
        auto* c = new ClnTblEntry{};
        std::snprintf(c->peer.name, sizeof c->peer.name, "USER%d", i);
        auto* a = reinterpret_cast<sockaddr_in*>(&c->peer.address);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(7000 + i));
        inet_pton(AF_INET, "127.0.0.1", &a->sin_addr);
        // One TCP client among UDP ones shows that the protocol column is taken from each entry.
        c->peer.transport = i == 42 ? TK_TCP : TK_UDP;
        // Copies the seven letters without a terminator; the string ends properly only because the
        // entry was created with empty braces.
        std::memcpy(c->appType, "CONSOLE", 7);
        c->pid = 4000 + i;
        c->protocol = 7;
        c->contracts = 1;
        ClnTbl[i] = c;
    }
    // The count is set by hand because the entries bypassed the normal registration. It makes 0 to
    // 123 the valid indexes.
    nconsumers = 124;
    EXPECT_EQ(dumpConsumerList(), 0);
    const std::string list = take();
    EXPECT_TRUE(has(list, "      CLIENT                        ADDRESS     TYPE    PID PROTOCOL CONTRACTS")) << list;
    // The index is right-aligned with its parentheses in five columns: two blanks before (7), one
    // before (42), none before (123). Port and pid follow from the index, so client 7 has 7007 and
    // 4007, and the newline in the expected text pins the contract count to the end of the row.
    EXPECT_TRUE(has(list, "  (7) USER7                  127.0.0.1:7007  CONSOLE   4007      UDP         1\n")) << list;
    EXPECT_TRUE(has(list, " (42) USER42                 127.0.0.1:7042  CONSOLE   4042      TCP         1\n")) << list;
    EXPECT_TRUE(has(list, "(123) USER123                127.0.0.1:7123  CONSOLE   4123      UDP         1\n")) << list;

    EXPECT_EQ(outputConsumerStats(42), 0);
    EXPECT_EQ(take(),
              "client: USER42\n>inet Protocol: TCP, address : 127.0.0.1:7042\n>kosp Protocol: 7, number contracts : "
              "1\n>application type: CONSOLE, pid : 4042\n>");
    // Both ends of the range are refused with 37: -1 lies below the first index and 124 is one
    // past the last.
    EXPECT_EQ(outputConsumerStats(-1), 37);
    EXPECT_EQ(dumpConsumerStats(124), 37);
}

TEST_F(ListingsTest, ContractsAndOneContract)
{
    const Call timer = timerCall(500);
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
    // Three requests make two contracts: the COUNT calls from 5001 and 5002 share contract 0, and
    // WAVE becomes contract 1.
    EXPECT_EQ(dumpContractList(), 0);
    const std::string list = take();
    EXPECT_TRUE(has(list, " CONTRACT                                         POLL      TO\n")) << list;
    EXPECT_TRUE(has(list, "[0] DEMEQM COUNT <DEV0> (1 elements)              500 msec  TESTER\n")) << list;
    // The second client of a contract gets a row of its own with the contract columns left blank.
    EXPECT_TRUE(has(list, "\n>                                                            TESTER\n")) << list;
    EXPECT_TRUE(has(list, "[1] DEMEQM WAVE <DEV2> (64 elements)              1000 msec TESTER\n")) << list;

    EXPECT_EQ(dumpContractStats(1), 0);
    const std::string one = take();
    EXPECT_TRUE(has(one, "eqm: DEMEQM dev: DEV2 prp: WAVE\n")) << one;
    EXPECT_TRUE(has(one, "output: 64 float elements (no tag)\n")) << one;
    // The wave request sets no input, which the listing shows as zero elements of format NULL.
    EXPECT_TRUE(has(one, "input: 0 NULL elements (no tag)\n")) << one;
    EXPECT_TRUE(has(one, "POLL        LAST SENT                   LAST STALE             MISSES DELAYS\n")) << one;
    EXPECT_TRUE(has(one, "1000 msec")) << one;
    EXPECT_TRUE(has(one, "TESTER    [TIMER] 1000 ms +60 : ")) << one;
    // With contracts 0 and 1 present, 2 is the first index past the end.
    EXPECT_EQ(outputContractStats(2), 37);
    EXPECT_EQ(outputContractStats(-1), 37);
}

// A client delivered late counts a miss; every delivery counts a record.
TEST_F(ListingsTest, ContractStatisticsCountMissesAndRecordsPerClient)
{
    const Call timer = timerCall(100);
    ASSERT_EQ(request(timer, 5001), 0);
    ASSERT_EQ(request(timer, 5002), 0);
    ContractListEntry* c = ContractList[0];
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->nconsumers, 2);
    // The counter is global to the process, so the test compares it with its earlier value instead
    // of expecting exactly 1.
    const int missesBefore = gClientMisses.load();
    timeval now{};
    gettimeofday(&now, nullptr);
    // Two deliveries to each client; the one on port 5001 waited ten
    // seconds for its second, far beyond twice its interval.
    for (int round = 0; round < 2; ++round) {
        for (ContractConsumer* k = c->consumers; k != nullptr; k = k->next) {
            // True for one delivery of the four: second round, port 5001. The port is stored in
            // network byte order, hence ntohs.
            const bool late = round == 1 && ntohs(reinterpret_cast<const sockaddr_in&>(k->client->peer.address).sin_port) == 5001;
            k->lastDelivery = now;
            // Ten seconds are 10000 ms, against 200 ms for twice the interval of 100 ms.
            if (late) k->lastDelivery.tv_sec -= 10;
            k->status = 2;
            k->lastCode = 0;
        }
        doDelivery(nullptr, nullptr, c, 0);
    }
    EXPECT_EQ(gClientMisses.load(), missesBefore + 1);
    EXPECT_EQ(dumpContractStats(0), 0);
    const std::string one = take();
    // The search starts at the CLIENTS heading, so matching text higher up in the listing is not
    // counted as a client row.
    const size_t clients = one.find("CLIENTS\n");
    ASSERT_NE(clients, std::string::npos) << one;
    int late = 0, onTime = 0;
    // Visits each client row by its interval text and cuts the line from there to the newline;
    // starting again at at + 1 keeps it from finding the same match twice.
    for (size_t at = one.find("[TIMER] 100 ms", clients); at != std::string::npos; at = one.find("[TIMER] 100 ms", at + 1)) {
        const std::string line = one.substr(at, one.find('\n', at) - at);
        // Both clients had two deliveries, so both rows show 2 rec and only the miss count
        // separates them.
        if (line.find(" 1 miss 2 rec") != std::string::npos) ++late;
        if (line.find(" 0 miss 2 rec") != std::string::npos) ++onTime;
    }
    EXPECT_EQ(late, 1) << one;
    EXPECT_EQ(onTime, 1) << one;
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
    // Room for four names of 64 characters, matching the count passed in.
    char names[4 * 64];
    int count = 4;
    EXPECT_EQ(GetRegisteredPropertyList("DEMEQM", names, &count), 0);
    EXPECT_EQ(count, 2);
    // The count goes in as capacity and comes back as the number of names: 4 becomes 2 because two
    // properties exist, and 1 stays 1 because the list is cut without an error.
    count = 1;
    EXPECT_EQ(GetRegisteredPropertyList("DEMEQM", names, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(GetRegisteredPropertyList("DEMEQM", nullptr, &count), 20);

    // Removing DEV1 leaves a gap in the device numbers, and the listing must step over it and
    // still reach DEV2 and DEV3.
    ASSERT_EQ(RemoveDevice("DEMEQM", "DEV1"), 0);
    EXPECT_EQ(dumpEqmDevices("DEMEQM"), 0);
    EXPECT_EQ(take(), " Registered Devices for DEMEQM :\n> DEV0\n> DEV2\n> DEV3\n>");

    // A group whose indexes have gaps: its members in device order, each
    // with its index in the group.
    EXPECT_EQ(dumpMcaDeviceMembers("DEMEQM"), 0);
    EXPECT_EQ(take(), " Equipment module DEMEQM has 0 registered device groups\n>");
    ASSERT_EQ(RegisterMultiChannelGroupDevice("DEMEQM", "BPMS", "DEV0", 3, 8), 0);
    ASSERT_EQ(RegisterMultiChannelGroupDevice("DEMEQM", "OTHER", "DEV2", 0, 2), 0);
    // The lower-case name joins the existing BPMS group, so the listing counts two groups, not
    // three, and keeps the spelling registered first.
    ASSERT_EQ(RegisterMultiChannelGroupDevice("DEMEQM", "bpms", "DEV3", 1, 8), 0);
    EXPECT_EQ(dumpMcaDeviceMembers("DEMEQM"), 0);
    EXPECT_EQ(take(), " Equipment module DEMEQM has 2 registered device groups\n>"
                      "\n 2 registered members for device group BPMS :\n>   Index : Device Name\n>"
                      "       3 : DEV0\n>       1 : DEV3\n>"
                      "\n 1 registered members for device group OTHER :\n>   Index : Device Name\n>"
                      "       0 : DEV2\n>");
    // At most sixteen groups are listed.
    ASSERT_EQ(RegisterEquipmentModule("BIG", "BIGEQM", 20, demoEqm, nullptr, nullptr, 0, nullptr), 0);
    // Each device opens a group of its own, GROUP0 to GROUP19. GROUP15 is the sixteenth and the
    // last one listed.
    for (int i = 0; i < 20; ++i) {
        const std::string device = "DEV" + std::to_string(i);
        ASSERT_EQ(RegisterDeviceName("BIGEQM", device.c_str(), i), 0);
        ASSERT_EQ(RegisterMultiChannelGroupDevice("BIGEQM", ("GROUP" + std::to_string(i)).c_str(), device.c_str(), 0, 2), 0);
    }
    EXPECT_EQ(dumpMcaDeviceMembers("BIGEQM"), 0);
    const std::string groups = take();
    EXPECT_TRUE(has(groups, " Equipment module BIGEQM has 16 registered device groups\n")) << groups;
    EXPECT_TRUE(has(groups, "group GROUP15 :")) << groups;
    EXPECT_FALSE(has(groups, "GROUP16")) << groups;
    EXPECT_EQ(dumpMcaDeviceMembers("NOEQM"), 86);
}

TEST_F(ListingsTest, EnvironmentWithFallbacks)
{
    // With the prefixed name unset, the value has to come from USE_LOOPBACK, yet the listing
    // prints it under the prefixed name. FEC_LOGDEPTH falls back to FECLOGDEPTH in the same way.
    unsetenv("KOSP_USE_LOOPBACK");
    setenv("USE_LOOPBACK", "TRUE", 1);
    unsetenv("KOSP_DBG_PIPE");
    setenv("FECLOGDEPTH", "300", 1);
    unsetenv("FEC_LOGDEPTH");
    EXPECT_EQ(dumpEnv(), 0);
    const std::string env = take();
    // The environment outlives the test, so the variables are removed as soon as the listing has
    // been captured.
    unsetenv("USE_LOOPBACK");
    unsetenv("FECLOGDEPTH");
    EXPECT_TRUE(has(env, "KOSP_USE_LOOPBACK : TRUE\n")) << env;
    EXPECT_TRUE(has(env, "KOSP_DBG_PIPE : not set\n")) << env;
    EXPECT_TRUE(has(env, "FEC_LOGDEPTH : 300\n")) << env;
    // Searching backwards from position 0 can match only at the start, so this checks that
    // KOSP_HOME is the very first text printed.
    EXPECT_EQ(env.rfind("KOSP_HOME : ", 0), 0u);
    EXPECT_TRUE(has(env, "FEC_MAXIMUM_NUM_CONTRACTS : ")) << env;
}

TEST_F(ListingsTest, SettingsVersionTimeStatisticsAndMessages)
{
    // The server's parts of the listings every process answers.
    installServerListings();
    // Neither value is read back through a getter; they must reappear in the listing as 120 items
    // and as yes.
    SetSystemSubscriptionRenewalLength(120);
    SetAllowRemoteManagement(1);
    EXPECT_EQ(dumpSettings(), 0);
    const std::string settings = take();
    EXPECT_TRUE(has(settings, "Server Settings      :\n")) << settings;
    EXPECT_TRUE(has(settings, "Contract renewal len : 120 items\n")) << settings;
    EXPECT_TRUE(has(settings, "Client tbl capacity  : 200 items\n")) << settings;
    // This is 2^32 - 1, the largest unsigned 32-bit value, so it must not be printed as a signed
    // number.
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
    // Setup registers properties but sends no request, so no contract exists yet.
    EXPECT_TRUE(has(stats, "Registered contracts: 0\n")) << stats;
    EXPECT_TRUE(has(stats, "System Polling intvl: 10 msec\n")) << stats;

    msglog(0, "first message");
    msglog(1, "second message");
    EXPECT_EQ(dumpMessageList(), 0);
    const std::string messages = take();
    // The later message has the smaller position, which means the list runs from newest to oldest.
    EXPECT_LT(messages.find("second message"), messages.find("first message")) << messages;
    EXPECT_EQ(dumpFecAddr(), 0);
    EXPECT_TRUE(has(take(), "FEC registered: FALSE"));
}

} // namespace
