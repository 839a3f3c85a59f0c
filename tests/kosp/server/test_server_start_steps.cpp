// The steps of module registration and start-up that other parts of the
// server rely on: marks and cycle settings of a registration, late
// registrations, group announcements, the work area, the networks lists
// (fec.xml, broadcasts at run time) as the access control gives them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "demo_support.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/fec_xml.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/thread_test_support.h"
#include "kosp/runtime/threads.h"
#include "kosp/server/access/access.h"
#include "kosp/server/config/exports.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;
using kosp::test::ScopedHook;

namespace {

// Equipment function that answers 0 to every call. The tests below only need a module to exist, so
// nothing reads or fills the data arguments.
int noEqm(const char*, const char*, DTYPE*, DTYPE*, short, void*) { return 0; }
void background(void*) {}

// Polls done() every 10 ms for up to 3000 tries, about 30 seconds, and then returns one last
// evaluation. The predicate is therefore called again after it first turned true, so it must be
// repeatable and its condition must last, not just flash by.
template <typename F>
bool waitFor(F done)
{
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// Fixture for tests that may start a real server or serve a parsed fec.xml. A test sets started_
// only after SystemInit has returned 0, and keeps its parsed list in xml_, so that the clean-up
// also runs when an ASSERT leaves the test early.
class StartSteps : public test::ServerTest {
protected:
    void TearDown() override
    {
        // The server is stopped first, while the hooks and the list it may read are still in
        // place.
        if (started_) {
            EXPECT_EQ(SystemStop(), 0);
        }
        // Both hooks go before the list is freed, since fecInfoList hands out the same pointer
        // that xml_ holds.
        hooks::usesXmlConfiguration.install(nullptr);
        hooks::fecInfoList.install(nullptr);
        if (xml_ != nullptr) freeFecListMemory(xml_);
        ServerTest::TearDown();
    }
    bool started_ = false;
    XMLList* xml_ = nullptr;
};

TEST_F(StartSteps, NameServerModulesAreMarkedAtRegistration)
{
    // One registration and the two marks expected from it. Just ENSEQM expects both marks, and
    // ANYEQM is the counterexample that expects neither. The GENEQM row also sets a FEC name.
    struct Case {
        const char* module;
        const char* fecName;
        int volatileCacheOff;
        int keptFromCentralAlarms;
    } cases[] = {
        {"ENSEQM", "", 1, 1},
        {"GRPEQM", "", 0, 1},
        {"CASEQM", "", 0, 1},
        {"ANYEQM", "", 0, 0},
        {"GENEQM", "GENS", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + c.fecName);
        // The flag is one for the whole process and registration only raises it here, so the 1
        // left by ENSEQM would otherwise fail the rows after it.
        gIgnoreVolatileAddressCache.store(0);
        std::strcpy(gFecName, c.fecName);
        ASSERT_EQ(RegisterEquipmentModule("EXP", c.module, 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
        EXPECT_EQ(gIgnoreVolatileAddressCache.load(), c.volatileCacheOff);
        EXPECT_EQ(getExportListItem(c.module)->alarms.casCleared, c.keptFromCentralAlarms);
    }
    // The last row leaves GENS in the global name, which is emptied again for whatever runs next.
    gFecName[0] = 0;
}

TEST_F(StartSteps, BackgroundTaskOfTheCycleSetsItsPace)
{
    // Tasks called from the cycle, not from threads of their own.
    SetUseMultiThreadedBackgroundTasks(0);
    // Both values start at 10, so the task at 2000 is slower than the cycle and the task at 5 is
    // faster.
    gSystemCycleDeadband.store(10);
    MaxPollingRate.store(10);
    // Slower tasks change nothing.
    ASSERT_EQ(RegisterEquipmentModule("SLOW", "SLWEQM", 1, noEqm, nullptr, background, 2000, nullptr), 0);
    EXPECT_EQ(gSystemCycleDeadband.load(), 10);
    EXPECT_EQ(MaxPollingRate.load(), 10);
    // 5 is below 10, so the registration pulls both the deadband and the polling rate down to 5.
    ASSERT_EQ(RegisterEquipmentModule("FAST", "FSTEQM", 1, noEqm, nullptr, background, 5, nullptr), 0);
    EXPECT_EQ(gSystemCycleDeadband.load(), 5);
    EXPECT_EQ(MaxPollingRate.load(), 5);
    // A polling intake turns the cycle anyway: a faster task changes nothing.
    gIsCyclePollingMode.store(1);
    // 2 would be below the 5 reached above, so unchanged values can only come from the polling
    // mode.
    ASSERT_EQ(RegisterEquipmentModule("FASTER", "FSREQM", 1, noEqm, nullptr, background, 2, nullptr), 0);
    gIsCyclePollingMode.store(0);
    EXPECT_EQ(gSystemCycleDeadband.load(), 5);
    EXPECT_EQ(MaxPollingRate.load(), 5);
}

TEST_F(StartSteps, APollingCycleMeasuresItsLoadByItsPassesPerSecond)
{
    // An idle server waits nearly all the time, so by its wait it is hardly
    // busy; by passes per second, against a busiest second far above what it
    // reaches, it is nearly fully busy.
    gIsCyclePollingMode.store(1);
    // Load is judged against this busiest second. A pass count far below 100000000 gives a ratio
    // near 0, which reads as nearly fully busy.
    gMaxCycleCounts.store(100000000);
    const int offset = test::freePortOffset();
    ASSERT_EQ(RegisterFecInformation("POLLFEC", "", "POLLCTX", "", "", "", "", offset), 0);
    ASSERT_EQ(RegisterEquipmentModule("POLL", "POLEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(SystemInit(), 0);
    started_ = true;
    // The load figure means something only once a pass count has been reported, so the test waits
    // for a count above 0.
    const bool reported = waitFor([] { return gCycleCounts.load() > 0; });
    // The mode is switched back before the assertion, as a timed-out wait returns from the test at
    // that point.
    gIsCyclePollingMode.store(0);
    ASSERT_TRUE(reported);
    // The stored maximum is unchanged, so no measured second exceeded it and the load was computed
    // against the value set above.
    EXPECT_EQ(gMaxCycleCounts.load(), 100000000);
    EXPECT_GE(AveBusyTime.load(), 90);
}

TEST_F(StartSteps, ServerStartedEmptyRunsItsFirstPassAgainForALateModule)
{
    const int offset = test::freePortOffset();
    ASSERT_EQ(RegisterFecInformation("EMPTYFEC", "", "EMPTYCTX", "", "", "", "", offset), 0);
    ASSERT_EQ(SystemInit(), 0);
    started_ = true;
    // The first pass has to finish with no module registered; a registration before that would not
    // count as late.
    ASSERT_TRUE(waitFor([] { return hooks::lastMinuteInitDone() != 0; }));
    EXPECT_EQ(gExportListEmptyInitialization.load(), 1);
    ASSERT_EQ(RegisterEquipmentModule("LATE", "LATEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    // Checked without waiting: the module is already initialized when its registration returns.
    EXPECT_EQ(getExportListItem("LATEQM")->thread.initialized.load(), 1);
    // The next pass runs the first-pass work again, now with a module.
    const std::string log = path("fec.log");
    // Counts how often the marker line is in the log. One entry comes from the empty start, the
    // second from the repeated pass. The init flag is checked as well, because the repeat first
    // resets it and the log line alone does not show that it is set again.
    EXPECT_TRUE(waitFor([&] {
        const std::string text = test::readFile(log);
        size_t runs = 0;
        for (size_t at = text.find("system marked as running"); at != std::string::npos;
             at = text.find("system marked as running", at + 1))
            ++runs;
        return runs == 2 && hooks::lastMinuteInitDone() != 0;
    })) << test::readFile(log);
    EXPECT_NE(test::readFile(log).find("reset last-minute initialization"), std::string::npos);
    EXPECT_EQ(gExportListEmptyInitialization.load(), 0);
}

// A module registered while the cycle runs: the cycle walks the list that
// already holds its entry as the registration fills it in, and calls the
// task, at its pace and with its user data, once the module is initialized.
TEST_F(StartSteps, ALateModulesBackgroundTaskRunsWithItsUserData)
{
    // Static, because the task is a lambda turned into a plain function pointer and cannot capture
    // locals. It is cleared below so that a repeated run in the same process does not pass on the
    // old value.
    static std::atomic<void*> seen{nullptr};
    static int token = 0;
    seen = nullptr;
    SetUseMultiThreadedBackgroundTasks(0);
    ASSERT_EQ(RegisterFecInformation("BKGFEC", "", "BKGCTX", "", "", "", "", test::freePortOffset()), 0);
    // This module keeps the start from being an empty one, so the late module is picked up by the
    // running cycle and not by a repeated first pass.
    ASSERT_EQ(RegisterEquipmentModule("FIRST", "FRSEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(SystemInit(), 0);
    started_ = true;
    ASSERT_TRUE(waitFor([] { return hooks::lastMinuteInitDone() != 0; }));
    // The interval is 10, and &token serves purely as an address that the task must receive
    // unchanged.
    ASSERT_EQ(RegisterEquipmentModuleEx("LATEBG", "LTBEQM", 1, noEqm, nullptr, [](void* p) { seen = p; }, 10, nullptr,
                                        &token),
              0);
    EXPECT_TRUE(waitFor([] { return seen.load() == &token; }));
}

TEST_F(StartSteps, NewDeviceCountIsAnnouncedToTheGroup)
{
    static int joins = 0;
    joins = 0;
    // Stands in for the group announcement and counts its calls; returning 0 reports success.
    ScopedHook join(hooks::joinEquipmentGroup, [](ExportListEntry*) {
        ++joins;
        return 0;
    });
    ASSERT_EQ(RegisterEquipmentModule("GROUPED", "GRPMOD", 8, noEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(RegisterEquipmentModule("ALONE", "ALNMOD", 8, noEqm, nullptr, nullptr, 0, nullptr), 0);
    // The group name is written straight into the entry, and ALNMOD keeps none. The first
    // AssignNumDevices therefore announces once, and the second leaves the count at 1.
    std::strcpy(getExportListItem("GRPMOD")->groupName, "PUMPS");
    ASSERT_EQ(AssignNumDevices("GRPMOD", 4), 0);
    EXPECT_EQ(joins, 1);
    ASSERT_EQ(AssignNumDevices("ALNMOD", 4), 0);
    EXPECT_EQ(joins, 1);
}

TEST_F(StartSteps, WorkAreaHoldsARegisteredProperty)
{
    installExportsConfiguration();
    ASSERT_EQ(RegisterEquipmentModule("BIG", "BIGEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    // 300000 doubles take 2400000 bytes, so with the 65536 on top the work area must reach at
    // least 2465536 bytes.
    constexpr int kDoubles = 300000;
    ASSERT_GE(RegisterProperty("BIGEQM", "TRACE", kDoubles, FMT_DOUBLE, ACC_READ, ""), 0);
    EXPECT_GE(srvWorkAreaSize, kDoubles * 8 + 65536);
}

TEST_F(StartSteps, RegisteredNetworksAreTheAccessControlsLists)
{
    installAccessControl();
    mkdir(path("NETEQM").c_str(), 0755);
    // A header row, then one network with a prefix and one bare address. The bare address has to
    // come back without a prefix added.
    test::writeFile(path("NETEQM/ipnets.csv"), "SUBNET\n10.1.2.0/24\n10.1.2.7\n");
    ASSERT_EQ(RegisterEquipmentModule("NETS", "NETEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(getAllowedNets("NETEQM"), 0);
    char networks[4][64];
    // The count goes in as the room, 4 rows of 64 characters, and comes back as the number of
    // networks, 2.
    int count = 4;
    ASSERT_EQ(GetRegisteredNetworks("NETEQM", networks[0], &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(networks[0], "10.1.2.0/24");
    EXPECT_STREQ(networks[1], "10.1.2.7");
}

TEST_F(StartSteps, XmlNameListsGiveWriteAccess)
{
    // Users of the module's element; networks of the server's, which hold
    // for every module without its own.
    test::writeFile(path("fec.xml"), R"(<?xml version="1.0"?>
<FEC><NAME>XMLFEC</NAME><CONTEXT>XCTX</CONTEXT>
  <EQM><NAME>XMLEQM</NAME><SERVER>XMLSRV</SERVER>
    <NAME_LIST><NAME>users_allowed</NAME><MEMBER>ALICE</MEMBER><MEMBER>BOB</MEMBER></NAME_LIST>
  </EQM>
  <NAME_LIST><NAME>nets_allowed</NAME><MEMBER>10.0.0.0/8</MEMBER></NAME_LIST>
</FEC>
)");
    // Kept in the fixture's member at once, so that TearDown frees the list even if reading the
    // file fails.
    xml_ = XMLListCreate();
    ASSERT_EQ(XMLReadFile((dir() + "/").c_str(), "fec.xml", xml_), 0);
    // The hook is a lambda without captures, so it reaches the list through a static and not
    // through the fixture's member.
    static XMLList* served = nullptr;
    served = xml_;
    hooks::usesXmlConfiguration.install([] { return 1; });
    hooks::fecInfoList.install([]() -> void* { return served; });
    // The same name as the FEC element in the file above.
    std::strcpy(gFecName, "XMLFEC");
    installAccessControl();
    ASSERT_EQ(RegisterEquipmentModule("XMLSRV", "XMLEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(getAllowedUsers("XMLEQM"), 0);
    ASSERT_EQ(getAllowedNets("XMLEQM"), 0);
    const ExportListEntry* e = getExportListItem("XMLEQM");
    // An ASSERT, because the next lines index the first two users.
    ASSERT_EQ(e->access.list.numUsers, 2);
    // The length is bounded to 16, so the comparison does not depend on a terminating zero within
    // the field.
    EXPECT_EQ(std::string(e->access.list.users[0], strnlen(e->access.list.users[0], 16)), "ALICE");
    EXPECT_EQ(std::string(e->access.list.users[1], strnlen(e->access.list.users[1], 16)), "BOB");
    EXPECT_EQ(isAllowedUser("XMLEQM", "BOB"), 1);
    EXPECT_EQ(isAllowedUser("XMLEQM", "EVE"), 0);
    ASSERT_EQ(e->access.list.numNets, 1);
    EXPECT_EQ(e->access.list.nets[0].prefix, 16);   // no row opens more than a /16
    gFecName[0] = 0;
}

TEST_F(StartSteps, BroadcastNetworkAddedAtRunTimeHearsTheNextGlobals)
{
    // A receiver on loopback at a free port that the globals take.
    const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the system picks a free one. getsockname then reads
    // it back, and it becomes the port for globals after conversion to host byte order.
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&a), &n);
    ASSERT_EQ(SetGCastPort(ntohs(a.sin_port)), 0);
    gPortOffset.store(test::freePortOffset());
    installAccessControl();
    ASSERT_EQ(initIPServer(), 0);

    char loopback[64] = "127.0.0.1";
    // The list is passed as one row of 64 characters, the row width GetRegisteredNetworks uses as
    // well.
    ASSERT_EQ(AppendRegisteredBCastNetsList(loopback, 1), 0);
    const char packet[] = "globals of this pass";
    // sizeof counts the terminating zero, so 21 bytes are sent, and the received buffer can be
    // compared as a string.
    ASSERT_EQ(sendIPgcast(packet, sizeof packet), 0);
    pollfd p{receiver, POLLIN, 0};
    // The wait has a bound, so a packet that never arrives fails the test here and does not leave
    // recv blocking.
    ASSERT_EQ(poll(&p, 1, test::kAnswerBoundMs), 1);
    char got[64] = {};
    EXPECT_EQ(recv(receiver, got, sizeof got, 0), static_cast<ssize_t>(sizeof packet));
    EXPECT_STREQ(got, packet);
    ASSERT_EQ(RemoveRegisteredBCastNetsList(loopback, 1), 0);
    closeIPServer();
    close(receiver);
}

} // namespace
