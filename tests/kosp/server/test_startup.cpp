#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_support.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_table.h"
#include "kosp/client/name_server.h"
#include "kosp/client/system_queries.h"
#include "kosp/net/stock_table.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_support.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/string_convert.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/thread_test_support.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/registration.h"
#include "request_support.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;
using kosp::test::ScopedHook;

namespace {

std::mutex gStepsMutex;
std::vector<std::string> gSteps;

void record(const std::string& step)
{
    std::lock_guard<std::mutex> lock(gStepsMutex);
    gSteps.push_back(step);
}
std::vector<std::string> steps()
{
    std::lock_guard<std::mutex> lock(gStepsMutex);
    return gSteps;
}

void initA(void*) { record("init:AEQM"); }
void initB(void*) { record("init:BEQM"); }
void initC(void*) { record("init:CEQM"); }
int noEqm(const char*, const char*, DTYPE*, DTYPE*, short, void*) { return 0; }

template <typename F>
bool waitFor(F done)
{
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

class StartupTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        unsetenv("KOSP_STANDALONE");
        gSteps.clear();
        offset_ = test::freePortOffset();
        ASSERT_EQ(RegisterFecInformation("STARTFEC", "", "STARTCTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(RegisterEquipmentModule("AEXP", "AEQM", 1, noEqm, initA, nullptr, 0, nullptr), 0);
        ASSERT_EQ(RegisterEquipmentModule("BEXP", "BEQM", 1, noEqm, initB, nullptr, 0, nullptr), 0);
    }
    void TearDown() override
    {
        if (started_) {
            EXPECT_EQ(SystemStop(), 0);
        }
        ServerTest::TearDown();
    }
    void start()
    {
        ASSERT_EQ(SystemInit(), 0);
        started_ = true;
        ASSERT_TRUE(waitFor([] { return hooks::lastMinuteInitDone() != 0; }));
    }
    int offset_ = 0;
    bool started_ = false;
};

// Each per-module step records itself with the module's name.
#define MODULE_STEP(hook) \
    ScopedHook hook##Step(hooks::hook, [](ExportListEntry* e) { record(std::string(#hook ":") + e->localName); })
#define STEP(hook) ScopedHook hook##Step(hooks::hook, [] { record(#hook); })

TEST_F(StartupTest, StepsRunInOrderAndALateRegistrationInitialisesItsModuleOnce)
{
    STEP(getFecInfoList);
    STEP(getRegisteredExports);
    STEP(getFecName);
    STEP(getDeniedUsers);
    STEP(getDeniedNets);
    STEP(clearLastAllowedCaller);
    STEP(initAlarmServer);
    MODULE_STEP(clearAccessLock);
    MODULE_STEP(rmvAlarmsFromCAS);
    MODULE_STEP(historyInit);
    MODULE_STEP(getAlarmWatchTable);
    MODULE_STEP(getAllowedUsers);
    MODULE_STEP(getAllowedNets);
    MODULE_STEP(getFollowersFromFile);
    MODULE_STEP(setFailoverConfig);
    MODULE_STEP(applyStoredPrpValues);
    MODULE_STEP(applyRegionRules);
    ScopedHook restore(hooks::restoreStockPropertyValues, [](const char* module, const char* property) {
        record(std::string("restore:") + module + ":" + property);
        return 0;
    });
    MODULE_STEP(startFailoverMonitor);
    STEP(startGlobalSynchronization);
    STEP(startCycleTrigger);
    start();

    const auto moduleInit = [](const std::string& m) {
        return std::vector<std::string>{"clearAccessLock:" + m,     "init:" + m,
                                        "rmvAlarmsFromCAS:" + m,    "historyInit:" + m,
                                        "getAlarmWatchTable:" + m,  "getAllowedUsers:" + m,
                                        "getAllowedNets:" + m,      "getFollowersFromFile:" + m,
                                        "setFailoverConfig:" + m};
    };
    const auto firstPass = [](const std::string& m) {
        return std::vector<std::string>{"applyStoredPrpValues:" + m,  "applyRegionRules:" + m,
                                        "restore:" + m + ":ZPOSITION", "restore:" + m + ":DEVMASK",
                                        "restore:" + m + ":DEVREGION", "restore:" + m + ":DEVLOCATION",
                                        "restore:" + m + ":DEVDESCRIPTION", "startFailoverMonitor:" + m};
    };
    std::vector<std::string> expected = {"getFecInfoList",  "getRegisteredExports",   "getFecName",
                                         "getDeniedUsers",  "getDeniedNets",          "clearLastAllowedCaller",
                                         "initAlarmServer"};
    // Modules in list order: the latest registration first.
    for (const auto& part : {moduleInit("BEQM"), moduleInit("AEQM"), firstPass("BEQM"), firstPass("AEQM")})
        expected.insert(expected.end(), part.begin(), part.end());
    expected.push_back("startGlobalSynchronization");
    expected.push_back("startCycleTrigger");
    EXPECT_EQ(steps(), expected);
    EXPECT_EQ(IsServerRunning(), 1);

    gSteps.clear();
    ASSERT_EQ(RegisterEquipmentModule("CEXP", "CEQM", 1, noEqm, initC, nullptr, 0, nullptr), 0);
    ASSERT_EQ(RegisterEquipmentModule("CEXP", "CEQM", 1, noEqm, initC, nullptr, 0, nullptr), 0);
    EXPECT_EQ(steps(), moduleInit("CEQM"));
}

TEST_F(StartupTest, DefaultStepsStartTheServerAsBefore)
{
    start();
    for (const char* m : {"AEQM", "BEQM"}) {
        ASSERT_NE(getExportListItem(m), nullptr);
        EXPECT_EQ(getExportListItem(m)->thread.initialized.load(), 1) << m;
    }
    EXPECT_EQ(steps(), (std::vector<std::string>{"init:BEQM", "init:AEQM"}));
    EXPECT_EQ(IsServerRunning(), 1);
    EXPECT_EQ(hooks::restoreStockPropertyValues("AEQM", "ZPOSITION"), 0);
    // The stop removes the modules and returns their memory.
    EXPECT_EQ(SystemStop(), 0);
    started_ = false;
    EXPECT_EQ(ExportList.load(), nullptr) << test::readFile(path("fec.log"));
    EXPECT_EQ(gEqmListSize.load(), 0);
    const std::string log = test::readFile(path("fec.log"));
    for (const char* line : {"freeing equipment module memory for AEQM", "freeing equipment module memory for BEQM",
                             "equipment module memory returned to heap"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// A server pass on the shared cycle thread is never held in a client
// receive: the start sets its wait to 0.
TEST_F(StartupTest, APassOnTheCycleThreadLeavesTheClientReceiveNoWait)
{
    SetRunServerCycleInSeparateThread(0);
    SetClientTimeout(25);
    EXPECT_EQ(::clientTimeout.load() * 1000 + ::clientTimeoutMsec.load(), 25);
    start();
    EXPECT_EQ(::clientTimeout.load() * 1000 + ::clientTimeoutMsec.load(), 0);
    EXPECT_EQ(IsServerRunning(), 1);
}

// The application's start-up hook runs once; the start is logged; the
// first pass's state is reported and can be asked for again.
TEST_F(StartupTest, StartUpHookLinesAndStates)
{
    zuqSystemInitHook.store([] { record("zuqSystemInitHook"); });
    EXPECT_EQ(FecIsInitialized(), 0);
    EXPECT_EQ(ServerIsInitialized("AEQM"), 0);
    EXPECT_EQ(ServerIsInitialized("NOEQM"), 86);
    start();
    auto hookCalls = [] {
        const std::vector<std::string> s = steps();
        return std::count(s.begin(), s.end(), "zuqSystemInitHook");
    };
    EXPECT_EQ(hookCalls(), 1);
    EXPECT_EQ(FecIsInitialized(), 1);
    EXPECT_EQ(ServerIsInitialized("AEQM"), 1);
    const std::string log = test::readFile(path("fec.log"));
    for (const char* line : {"MACOS host is little endian", "BUILD ID: ", "Work Area: ", "Temp Size: ",
                             "FEC: is running multi-threaded", "FEC HOME : [", "Allowed Log File Scanning : FEC directories",
                             "Caller ID: STARTFEC"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // A state and its text.
    char text[64];
    const int state = GetServerCycleState(text);
    EXPECT_STREQ(text, gServerCycleStateStr[state]);
    // Asked again, the first pass's work is done again.
    {
        std::lock_guard<std::mutex> lock(gStepsMutex);
        gSteps.clear();
    }
    ResetLastMinuteInitialization();
    ASSERT_TRUE(waitFor([] { return FecIsInitialized() != 0; }));
    EXPECT_EQ(hookCalls(), 0);
    // The console's "set probe = N" probes N passes.
    ttimeprobe = 3;
    EXPECT_TRUE(waitFor([] { return ttimeprobe.load() == 0; }));
}

// The services learn the server's own address before its transport starts.
TEST_F(StartupTest, TheServicesLearnTheServersAddressBeforeItsTransport)
{
    setenv("FEC_ADDRESS", "127.0.0.1", 1);
    start();
    unsetenv("FEC_ADDRESS");
    const std::string log = test::readFile(path("fec.log"));
    const size_t learnt = log.find("set fec address from environment : 127.0.0.1");
    const size_t transport = log.find("initializing server transport");
    ASSERT_NE(learnt, std::string::npos) << log;
    ASSERT_NE(transport, std::string::npos) << log;
    EXPECT_LT(learnt, transport) << log;
}

} // namespace

namespace {

std::atomic<int> gExits{0};
void countExit(void*) { ++gExits; }

class SeamsTest : public test::ServerTest {};

TEST_F(SeamsTest, RegistrationMarksReachTheirHooksOnceAndStayOutOfTheAccess)
{
    static std::vector<std::string> marks;
    marks.clear();
    ScopedHook history(hooks::registerHistoryMark, [](ExportListEntry* e, PropertyListStruct* p) {
        marks.push_back(std::string("history:") + e->localName + ":" + p->name);
    });
    ScopedHook saveRestore(hooks::registerSaveRestoreMark, [](ExportListEntry* e, PropertyListStruct* p) {
        marks.push_back(std::string("saverestore:") + e->localName + ":" + p->name + ":" +
                        std::to_string(p->sizeOut));
    });
    ASSERT_EQ(RegisterEquipmentModule("MEXP", "MEQM", 2, noEqm, nullptr, nullptr, 0, nullptr), 0);
    const int n = RegisterProperty("MEQM", "TRACE", 2, FMT_FLOAT, ACC_READ | kMarkHistory | kMarkSaveRestore, "traced");
    ASSERT_GE(n, 0);
    RegisterProperty("MEQM", "KEPT", 1, FMT_FLOAT, ACC_READ | kMarkSaveRestore, "kept");
    RegisterProperty("MEQM", "PLAIN", 1, FMT_FLOAT, ACC_READ, "plain");
    // Registered again with its marks: the same record, no second call.
    EXPECT_EQ(RegisterProperty("MEQM", "TRACE", 2, FMT_FLOAT, ACC_READ | kMarkHistory | kMarkSaveRestore, "traced"), n);
    EXPECT_EQ(marks, (std::vector<std::string>{"history:MEQM:TRACE", "saverestore:MEQM:TRACE:2",
                                               "saverestore:MEQM:KEPT:1"}));
    const PropertyListStruct* p = GetPropertyListStruct("MEQM", "TRACE", nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->access, ACC_READ);
    EXPECT_EQ(p->marks, kMarkHistory | kMarkSaveRestore);
    EXPECT_EQ(RegisteredPropertyIsWritable("MEQM", "TRACE"), 0);
}

TEST_F(SeamsTest, TheKernelAnswersTheRuntimesQuestionsAboutModules)
{
    gExits = 0;
    ASSERT_EQ(RegisterEquipmentModule("XEXP", "XEQM", 1, noEqm, nullptr, nullptr, 0, countExit), 0);
    installServerKernel();
    ASSERT_EQ(initKospResources(), 0);
    ExportListEntry* e = getExportListItem("XEQM");
    initEquipmentModule(e);
    EquipmentModulesInitialized = 1;

    EXPECT_EQ(hooks::intakeHasPendingWork(), 0);
    StaleData = 2;
    EXPECT_EQ(hooks::intakeHasPendingWork(), 1);
    StaleData = 0;

    // A warm restart of level 1 initialises the modules again.
    hooks::resetEquipmentModules(1);
    EXPECT_EQ(e->thread.initialized.load(), 0);
    hooks::clearModulesInitialized();
    EXPECT_EQ(EquipmentModulesInitialized.load(), 0);
    initEquipmentModule(e);

    // A fatal exit of the transport stops the modules first.
    hooks::exitEQPModules();
    EXPECT_EQ(gExits.load(), 1);

    // The service module answers the services group, never the name server.
    ASSERT_EQ(RegisterLocalServiceModule(), 0);
    const ExportListEntry* service = getExportListItem("_SRV__");
    ASSERT_NE(service, nullptr);
    EXPECT_STREQ(service->exportName, "NETWORK");
    EXPECT_EQ(service->registrationState, kNeverRegistered);
}

// Removing a running module stops it first: its exit function runs once,
// and not for a module that never started.
TEST_F(SeamsTest, RemovingAModuleCallsItsExitFunctionOnce)
{
    gExits = 0;
    ASSERT_EQ(RegisterEquipmentModule("XEXP", "XEQM", 1, noEqm, nullptr, nullptr, 0, countExit), 0);
    ASSERT_EQ(RegisterEquipmentModule("YEXP", "YEQM", 1, noEqm, nullptr, nullptr, 0, countExit), 0);
    initEquipmentModule(getExportListItem("XEQM"));
    EXPECT_EQ(RemoveEquipmentModule("XEQM"), 0);
    EXPECT_EQ(gExits.load(), 1);
    EXPECT_EQ(getExportListItem("XEQM"), nullptr);
    EXPECT_EQ(RemoveEquipmentModule("XEQM"), 86);
    EXPECT_EQ(RemoveEquipmentModule("YEQM"), 0);
    EXPECT_EQ(gExits.load(), 1);
}

// A module whose background task does not end is logged and stays
// registered, and the freeing still ends; the next freeing removes it, its
// exit function called once.
std::atomic<bool> gBackgroundHeld{false};
std::atomic<bool> gBackgroundRelease{false};
void heldBackground(void*)
{
    gBackgroundHeld = true;
    while (!gBackgroundRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(SeamsTest, FreeingTheModulesPassesOverAModuleItCannotRemove)
{
    gExits = 0;
    gBackgroundHeld = false;
    gBackgroundRelease = false;
    SetRunAsServer();   // logs to fec.log
    ASSERT_EQ(RegisterEquipmentModule("XEXP", "XEQM", 1, noEqm, nullptr, heldBackground, 10, countExit), 0);
    installServerKernel();
    ScopedHook services(hooks::servicesInitialized, [] { return 1; });
    ASSERT_EQ(initKospResources(), 0);
    initEquipmentModule(getExportListItem("XEQM"));
    ASSERT_TRUE(waitFor([] { return gBackgroundHeld.load(); }));
    EXPECT_EQ(FreeEQPModules(), 0);
    EXPECT_NE(getExportListItem("XEQM"), nullptr);
    EXPECT_NE(test::readFile(path("fec.log")).find("could not free EQM XEQM : "), std::string::npos);

    gBackgroundRelease = true;
    EXPECT_EQ(FreeEQPModules(), 0);
    EXPECT_EQ(ExportList.load(), nullptr);
    EXPECT_EQ(gExits.load(), 1);
    EXPECT_NE(test::readFile(path("fec.log")).find("equipment module memory returned to heap"), std::string::npos);
}

} // namespace

namespace {

std::atomic<int32_t> gCalls{0};
int countingEqm(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    if (out->elementCount >= 1) static_cast<int32_t*>(out->data)[0] = ++gCalls;
    return 0;
}

class RestartTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        offset_ = test::freePortOffset();
        // The process's own calls find its server by these files.
        test::useNameFiles(dir(), "RSTEXP,RSTFEC,RSTEQM,RSTCTX\n", "RSTFEC,127.0.0.1," + std::to_string(offset_) + "\n");
    }
    void TearDown() override
    {
        if (started_) {
            EXPECT_EQ(SystemStop(), 0);
        }
        test::dropNameFiles();
        ServerTest::TearDown();
    }
    // The value read by a call of the process to its own server, through
    // the link table and as a single exchange by the server's name; a
    // negative completion code when the call failed.
    static int32_t ownLinkRead()
    {
        int32_t v = 0;
        DTYPE out = test::descriptor(&v, 1, FMT_INT32);
        const int rc = ExecLinkEx("/RSTCTX/RSTEXP/DEV", "VALUE", &out, nullptr, ACC_READ, test::kAnswerBoundMs);
        return rc == 0 ? v : -rc;
    }
    static int32_t singleExchangeRead()
    {
        int32_t v = 0;
        DTYPE out = test::descriptor(&v, 1, FMT_INT32);
        const int rc = tExecLink("RSTFEC", "RSTEQM", "DEV", "VALUE", &out, nullptr, ACC_READ, test::kAnswerBoundMs);
        return rc == 0 ? v : -rc;
    }
    // Registers the server and its module, starts it and reads its value
    // over UDP.
    int32_t startAndRead()
    {
        EXPECT_EQ(RegisterFecInformation("RSTFEC", "", "RSTCTX", "", "", "", "", offset_), 0);
        EXPECT_EQ(RegisterEquipmentModule("RSTEXP", "RSTEQM", 1, countingEqm, nullptr, nullptr, 0, nullptr), 0);
        EXPECT_GE(RegisterProperty("RSTEQM", "VALUE", 1, FMT_INT32, ACC_READ, "value"), 0);
        // What the application registers beside its modules.
        EXPECT_EQ(SetSystemAlias("ALIASVALUE", "VALUE"), 0);
        EXPECT_EQ(RegisterErrorCode(600, "restart code", "a code of the application"), 0);
        if (GetStructSize("RSTREC") <= 0) {
            EXPECT_EQ(AddFieldToStruct("RSTREC", 0, 1, FMT_INT32, "value"), 0);
            EXPECT_EQ(SealTaggedStruct("RSTREC", 4, 0), 0);
        }
        EXPECT_EQ(SystemInit(), 0);
        started_ = true;
        EXPECT_TRUE(waitFor([] { return IsServerRunning() != 0; }));
        test::Call c = test::call("VALUE", 1, FMT_INT32);
        c.eqm = "RSTEQM";
        const auto answer = test::udpExchange(9003 + offset_, test::requestPacket(7, {c}), 1);
        if (answer.empty()) return -1;
        const auto blocks = test::parseResponse7(answer[0]);
        if (blocks.empty() || blocks[0].h.compCode != 0 || blocks[0].data.size() < 4) return -2;
        int32_t v = 0;
        std::memcpy(&v, blocks[0].data.data(), 4);
        return v;
    }
    int offset_ = 0;
    bool started_ = false;
};

// A server stopped in its process starts again on the same ports and serves
// its module, registered anew, once more.
TEST_F(RestartTest, AServerStoppedInItsProcessStartsAgainAndServes)
{
    gCalls = 0;
    EXPECT_EQ(startAndRead(), 1);
    // The process's own calls: they leave links in its client side.
    EXPECT_EQ(ownLinkRead(), 2);
    EXPECT_EQ(singleExchangeRead(), 3);
    int32_t calls = 3;
    // Stopped with its memory freed, and then without.
    for (const bool free : {true, false}) {
        ASSERT_EQ(SystemStop(), 0);
        started_ = false;
        if (free) {
            freeServerMemory();
            // Freed: the tables of the server and of its client side, and
            // what the application registered beside its modules.
            EXPECT_EQ(ContractList, nullptr);
            EXPECT_EQ(ClnTbl, nullptr);
            EXPECT_EQ(conTbl.load(), nullptr);
            EXPECT_EQ(FecTbl, nullptr);
            EXPECT_EQ(SrvTbl, nullptr);
            EXPECT_EQ(tmpWorkArea, nullptr);
            EXPECT_EQ(numNameServers.load(), 0);
            EXPECT_EQ(nAliasTableEntries.load(), 0);
            EXPECT_EQ(GetSystemAlias("VALUE"), nullptr);
            EXPECT_EQ(GetNumberOfRegisteredErrors(), 0);
            EXPECT_LE(GetStructSize("RSTREC"), 0);
            for (int b = 0; b < kosp::stock::kStockPropertyHashSize; ++b) EXPECT_EQ(kosp::stock::StockPropXRefTable(b), nullptr);
        }
        EXPECT_EQ(IsServerRunning(), 0);
        EXPECT_EQ(GetServerInitialization(), 0);
        EXPECT_EQ(startAndRead(), ++calls);
        // The client side is built anew with the server: its tables are
        // back and the process reaches its own server again.
        EXPECT_NE(conTbl.load(), nullptr);
        EXPECT_NE(FecTbl, nullptr);
        EXPECT_EQ(ownLinkRead(), ++calls);
        EXPECT_EQ(singleExchangeRead(), ++calls);
    }
    const std::string log = test::readFile(path("fec.log"));
    EXPECT_EQ(log.find("redundant call to SystemInit() ignored"), std::string::npos);
    // The client side starts with the server and again after its memory
    // was freed; a plain stop without open links leaves it as it was.
    size_t starts = 0;
    for (size_t at = log.find("initializing client resources"); at != std::string::npos;
         at = log.find("initializing client resources", at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u);
}

// A start makes the process's work area. A plain stop ends the links the
// process keeps open to servers, its own included.
TEST_F(RestartTest, AStartMakesTheWorkAreaAndAPlainStopClosesTheLinks)
{
    gCalls = 0;
    ASSERT_EQ(startAndRead(), 1);
    // The start made the process's work area, of the work area's size.
    EXPECT_NE(tmpWorkArea, nullptr);
    EXPECT_EQ(tmpWorkAreaBytes, tmpWorkAreaSize.load());
    int32_t v = 0;
    DTYPE out = test::descriptor(&v, 1, FMT_INT32);
    const int lid = AttachLink("/RSTCTX/RSTEXP/DEV", "VALUE", &out, nullptr, ACC_READ, 200, nullptr, kModeTimer);
    ASSERT_GT(lid, 0);
    // The link delivers into v under the link data lock.
    EXPECT_TRUE(waitFor([&] {
        int32_t seen = 0;
        LinkDataMemcpy(&seen, &v, sizeof seen);
        return seen > 1;
    }));
    EXPECT_GT(nConnectionTableEntries.load(), 0);
    ASSERT_EQ(SystemStop(), 0);
    started_ = false;
    EXPECT_EQ(nConnectionTableEntries.load(), 0);
}

} // namespace
