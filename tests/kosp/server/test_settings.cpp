// Server settings with their bounds, settings of one module, the system
// attributes and what the server reports of its own process.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kosp/client/client_cycle.h"
#include "kosp/client/link_table.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/array_text.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/console_socket.h"
#include "kosp/runtime/link_console.h"
#include "kosp/runtime/remote_layouts.h"
#include "kosp/runtime/send_ring.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/settings.h"
#include "kosp/server/access/access.h"
#include "kosp/server/config/exports.h"
#include "kosp/server/config/failover.h"
#include "kosp/server/config/regions.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/globals.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/model/server_reset.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;

namespace {

// Equipment function that answers 0 without touching its data, for tests that need a registered
// module but never its content.
int noEqm(const char*, const char*, DTYPE*, DTYPE*, short, void*) { return 0; }

class SettingsTest : public test::ServerTest {};

TEST_F(SettingsTest, BoundsAndCoupledValues)
{
    // One setting under test. got returns several values at once, so that a value changed as a
    // side effect is compared together with the one that was set, in the order of want.
    struct Case {
        const char* what;
        std::function<void()> set;
        std::function<std::vector<int>()> got;
        std::vector<int> want;
    };
    // The expected pairs fit a multiplier of length / 60 with a cap of 500: 60 gives 1 and 3000
    // gives 50, while 32767 / 60 would be 546 and is held at 500.
    auto renewal = [] { return std::vector<int>{GetSystemSubscriptionRenewalLength(), gSubRenewalMultiplier.load()}; };
    // In each row that uses this reader the deadband is no greater than the polling interval.
    // Setting either one moves the other when needed to keep that order.
    auto polling = [] { return std::vector<int>{GetMinimumAllowedPollingInterval(), GetSystemCycleDeadband()}; };
    // Some rows show couplings that are easy to break. SetVerboseCommandsInCmdLog(3) is stored as
    // 1 and switches the command log back on after it was set to 0. The globals table ignores -4
    // and takes 5 in MaxNumGCasts, while its getter still answers 100.
    const Case cases[] = {
        {"renewal below the bound", [] { SetSystemSubscriptionRenewalLength(10); }, renewal, {60, 1}},
        {"renewal above the bound", [] { SetSystemSubscriptionRenewalLength(100000); }, renewal, {32767, 500}},
        {"renewal multiplier", [] { SetSystemSubscriptionRenewalLength(3000); }, renewal, {3000, 50}},
        {"polling interval below the bound", [] { SetMinimumAllowedPollingInterval(5); }, polling, {10, 10}},
        {"polling interval above the bound", [] { SetMinimumAllowedPollingInterval(5000); }, polling, {1000, 10}},
        {"polling interval lowers the deadband",
         [] {
             // The order matters: a deadband of 50 is set first, so that the interval of 20 set
             // next lies below it and has to pull it down to 20.
             SetSystemCycleDeadband(50);
             SetMinimumAllowedPollingInterval(20);
         },
         polling, {20, 20}},
        {"deadband raises the polling interval", [] { SetSystemCycleDeadband(100); }, polling, {100, 100}},
        {"log-file scan above", [] { SetLogFileAllowScan(7); }, [] { return std::vector<int>{GetLogFileAllowScan()}; }, {2}},
        {"log-file scan below", [] { SetLogFileAllowScan(-1); }, [] { return std::vector<int>{GetLogFileAllowScan()}; }, {0}},
        {"ceiling never below the work area", [] { SetServerTransportCeiling(1000); },
         [] { return std::vector<int>{GetServerTransportCeiling(), GetWorkAreaSize()}; }, {65535, 65535}},
        {"ceiling before start-up enlarges the work area", [] { SetServerTransportCeiling(100000); },
         [] { return std::vector<int>{GetServerTransportCeiling(), GetWorkAreaSize()}; }, {100000, 100000}},
        {"ceiling after start-up",
         [] {
             // Plays a server that has already started. The ceiling still rises to 100000, but the
             // work area stays at 65535, unlike in the row before, where both grow. The flag is
             // cleared again at once.
             ServerInitialized = 1;
             SetServerTransportCeiling(100000);
             ServerInitialized = 0;
         },
         [] { return std::vector<int>{GetServerTransportCeiling(), GetWorkAreaSize()}; }, {100000, 65535}},
        {"output buffers are two", [] {},
         [] { return std::vector<int>{SetNumberDataOutputBuffers(5), GetNumberDataOutputBuffers()}; }, {2, 2}},
        {"globals table capacity", [] { SetGCastTableCapacity(-4); SetGCastTableCapacity(5); },
         [] { return std::vector<int>{MaxNumGCasts.load(), GetGCastTableCapacity()}; }, {5, 100}},
        {"remote management", [] { SetAllowRemoteManagement(1); },
         [] { return std::vector<int>{gAllowRemoteExit, gAllowRemoteInit, gAllowRemoteReset, GetAllowedRemoteManagement()}; },
         {1, 1, 1, 1}},
        {"verbose commands", [] { SetPutCommandsInCmdlog(0); SetVerboseCommandsInCmdLog(3); },
         [] { return std::vector<int>{GetVerboseCommandsInCmdLog(), GetPutCommandsInCmdlog()}; }, {1, 1}},
        {"stand-alone before start", [] {},
         [] { return std::vector<int>{SetStandAlone(1), IsStandAlone()}; }, {0, 1}},
        {"stand-alone after start",
         [] { gSystemStartupTime = 1700000000; },
         [] { return std::vector<int>{SetStandAlone(1), IsStandAlone()}; }, {135, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from the defaults, because many wanted values are defaults the row did
        // not set, such as the deadband of 10 or the work area of 65535.
        ASSERT_EQ(kosp_server_reset(), 0);
        c.set();
        // In the output-buffer and stand-alone rows got calls the setter itself. A braced list is
        // evaluated left to right, so the setter's return code comes first and the state it left
        // second: {0, 1} before the start and {135, 0} after it, where the change is refused.
        EXPECT_EQ(c.got(), c.want);
    }
}

// Each way in to a setting (its setter, its environment variable, its
// console row) reaches the one variable its readers read: what the server
// then does, or the getter its readers use, shows it.
TEST_F(SettingsTest, EveryWayInReachesWhatTheReadersRead)
{
    // One way in and what a reader then sees, reduced to a single int. Texts become 1 when they
    // match, and several flags are added up or placed in separate decimal digits.
    struct Row {
        const char* what;
        std::function<void()> set;
        std::function<int()> seen;
        int want;
    };
    // Makes a step that sets the variable, runs fixFecRepository, which reads it, and removes it
    // so that later rows do not see it. The lambda keeps just the pointers, so name and value must
    // outlive it, as string literals do.
    auto env = [](const char* name, const char* value) {
        return [name, value] {
            setenv(name, value, 1);
            fixFecRepository();
            unsetenv(name);
        };
    };
    // Hands the line to the console's interpreter, so the parsing of a set command is tested along
    // with the setting.
    auto console = [](const char* line) { return [line] { InterpretCommand(line); }; };
    // The same as env, but for variables that initKospResources reads. A new row has to use the
    // helper whose call reads its variable, or the value is removed unread.
    auto startEnv = [](const char* name, const char* value) {
        return [name, value] {
            setenv(name, value, 1);
            initKospResources();
            unsetenv(name);
        };
    };
    // The wanted value is not always the value put in. A log depth of 50 is raised to 100, and an
    // error log level of 5 is cut to 2. The burst limit depends on the way in: the setter accepts
    // 1, while 5 from the environment becomes 10. In the first two rows the tens digit is
    // commands.log and the units digit fec.log, so 1 and 10 show that one switch leaves the other
    // alone.
    const Row rows[] = {
        // commands.log and fec.log switch apart.
        {"SetPutCommandsInCmdlog", [] { SetPutCommandsInCmdlog(0); },
         [] { return putCommandsInCmdlog.load() * 10 + GetPutCommandsInFeclog(); }, 1},
        {"SetPutCommandsInFeclog", [] { SetPutCommandsInFeclog(0); },
         [] { return putCommandsInCmdlog.load() * 10 + GetPutCommandsInFeclog(); }, 10},
        {"SetSystemUseDataProtection", [] { SetSystemUseDataProtection(1); }, [] { return GetSystemUseDataProtection(); }, 1},
        {"SetUseMultiThreadedEquipmentFunctions", [] { SetUseMultiThreadedEquipmentFunctions(1); },
         [] { return GetUseMultiThreadedEquipmentFunctions(); }, 1},
        {"SetServerCycleIdle", [] { SetServerCycleIdle(1); }, [] { return hooks::serverCycleIdle(); }, 1},
        {"SetInitializeIdle", [] { SetInitializeIdle(1); }, [] { return gEqmInitializedIdleState.load(); }, 1},
        {"SetAllowRemoteManagement", [] { SetAllowRemoteManagement(1); },
         [] { return gAllowRemoteExit.load() + gAllowRemoteInit.load() + gAllowRemoteReset.load(); }, 3},
        {"SetTcpBurstLimit", [] { SetTcpBurstLimit(4); }, [] { return gTcpBurstLimit.load(); }, 4},
        {"SetSchedulerInterval", [] { SetSchedulerInterval(200); }, [] { return gSchedulerInterval.load(); }, 200},
        {"SetUseCycleTrigger", [] { SetUseCycleTrigger(0); }, [] { return useCycleTrigger.load(); }, 0},
        {"SetConfigurationCoded", [] { SetConfigurationCoded(1); }, [] { return gKospConfigurationCoded.load(); }, 1},
        {"SetEnforceMultiChannelAccess", [] { SetEnforceMultiChannelAccess(0); }, [] { return gEnforceMcaAccess.load(); }, 0},
        {"SetRejectOverloadedMetaProperties", [] { SetRejectOverloadedMetaProperties(1); },
         [] { return gRejectOverloadedMetaProperties.load(); }, 1},
        {"SetGCastTableCapacity", [] { SetGCastTableCapacity(7); }, [] { return MaxNumGCasts.load(); }, 7},
        {"SetSystemSynchronizeContracts", [] { SetSystemSynchronizeContracts(0); },
         [] { return gSynchronizeContracts.load(); }, 0},
        {"SetAllowBackgroundTaskReentrancy", [] { SetAllowBackgroundTaskReentrancy(1); },
         [] { return gAllowBkgTaskReentrancy.load(); }, 1},
        {"SetSystemRequireAcknowledgments", [] { SetSystemRequireAcknowledgments(0); },
         [] { return GetSystemRequireAcknowledgments(); }, 0},
        {"SetAllowAnyAdministrator", [] { SetAllowAnyAdministrator(1); }, [] { return isAdmin("ANYONE"); }, 1},
        {"SetAutoAdjustWorkAreaSize", [] { SetAutoAdjustWorkAreaSize(0); }, [] { return gAutoAdjustWorkAreaSize.load(); }, 0},
        {"SetClientListCapacity", [] { SetClientListCapacity(50); initKospResources(); },
         [] { return GetClientListCapacity(); }, 50},
        {"SetContractListCapacity", [] { SetContractListCapacity(40); initKospResources(); },
         [] { return GetContractListCapacity(); }, 40},
        {"SetEnforceMcaAcquisition", [] { SetEnforceMcaAcquisition(1); }, [] { return GetEnforceMcaAcquisition(); }, 1},
        {"SetRetardSingleContractRemoval", [] { SetRetardSingleContractRemoval(0); },
         [] { return GetRetardSingleContractRemoval(); }, 0},
        {"SetFailoverPollingInterval", [] { SetFailoverPollingInterval(500); }, [] { return foPollingInterval.load(); }, 500},
        {"SetFailoverThreshold", [] { SetFailoverThreshold(5); }, [] { return foThreshold.load(); }, 5},
        {"SetForwardWildcardCalls", [] { SetForwardWildcardCalls(1, 1); SetForwardWildcardCalls(2, 1); },
         [] { return gFwdWildcardPropertyCalls.load() + gFwdWildcardDeviceCalls.load(); }, 2},
        {"SetGlobalsType", [] { SetGlobalsType("OPER"); }, [] { return std::strcmp(GetGlobalsType(), "OPER") == 0; }, 1},
        {"SetIgnoreCommonFiles", [] { SetIgnoreCommonFiles(1); }, [] { return GetIgnoreCommonFiles(); }, 1},
        {"SetIgnoreRegionRules", [] { SetIgnoreRegionRules(1); }, [] { return GetIgnoreRegionRules(); }, 1},
        {"SetMaxCentralRegionRules", [] { SetMaxCentralRegionRules(7); }, [] { return GetMaxCentralRegionRules(); }, 7},
        {"SetMaxNumFollowers", [] { SetMaxNumFollowers(40); }, [] { return GetMaxNumFollowers(); }, 40},
        {"SetIgnoreFollowers",
         [] {
             // Set before the module exists. Neither reading the followers file nor adding ALICE
             // directly may then leave an entry, so the count stays 0.
             SetIgnoreFollowers(1);
             RegisterEquipmentModule("FOL", "FOLEQM", 1, noEqm, nullptr, nullptr, 0, nullptr);
             getFollowersFromFile("FOLEQM");
             addFollower("FOLEQM", "ALICE", 5);
         },
         [] { return static_cast<int>(getExportListItem("FOLEQM")->access.numFollowers); }, 0},
        {"SetSendLegacyGlobals", [] { SetSendLegacyGlobals(1); }, [] { return GetGlobalsProtocol(); }, kLegacyGlobalsProtocol},
        {"SetAppDate", [] { SetAppDate(1700000000); }, [] { return static_cast<int>(GetAppDate()); }, 1700000000},
        {"SetAppVersion", [] { SetAppVersion(2, 3, 4); }, [] { return std::strcmp(GetAppVersion(), "2.03.0004") == 0; }, 1},
        {"SetServerIdleState",
         [] {
             // The result is read as two digits: the module's own idle state in the tens and the
             // flag of the whole server in the units. 11 means that making the only module idle
             // raised both.
             installServerKernel();
             RegisterEquipmentModule("IDL", "IDLEQM", 1, noEqm, nullptr, nullptr, 0, nullptr);
             SetServerIdleState("IDLEQM", 1);
         },
         [] { return GetServerIdleState("IDLEQM") * 10 + gEqmInitializedIdleState.load(); }, 11},
        // The runtime's settings.
        {"SetBurstLimit", [] { SetBurstLimit(1); }, [] { return GetBurstLimit(); }, 1},
        {"SetRunServerCycleInSeparateThread", [] { SetRunServerCycleInSeparateThread(0); },
         [] { return gRunServerCycleInSeparateThread.load(); }, 0},
        {"SetCatchConsoleBreak", [] { SetCatchConsoleBreak(1); }, [] { return GetCatchConsoleBreak(); }, 1},
        {"SetDieOnAddressInUse", [] { SetDieOnAddressInUse(0); }, [] { return GetDieOnAddressInUse(); }, 0},
        {"SetDieOnSocketError", [] { SetDieOnSocketError(1); }, [] { return GetDieOnSocketError(); }, 1},
        {"SetDieOnFecIsAlias", [] { SetDieOnFecIsAlias(1); }, [] { return GetDieOnFecIsAlias(); }, 1},
        {"SetDisplayExtraDigits", [] { SetDisplayExtraDigits(1); }, [] { return GetDisplayExtraDigits(); }, 1},
        {"SetFeclogDepth", [] { SetFeclogDepth(50); }, [] { return GetFeclogDepth(); }, 100},
        {"SetMarshallBooleanAsByte", [] { SetMarshallBooleanAsByte(1); }, [] { return GetMarshallBooleanAsByte(); }, 1},
        {"SetMaximumTransferSize", [] { SetMaximumTransferSize(1000); }, [] { return GetMaximumTransferSize(); }, 1000},
        {"SetStreamQueueOverwriteEager", [] { SetStreamQueueOverwriteEager(1); },
         [] { return GetStreamQueueOverwriteEager(); }, 1},
        {"SetStreamTransportRetryLimit", [] { SetStreamTransportRetryLimit(9); },
         [] { return GetStreamTransportRetryLimit(); }, 9},
        {"SetSystemLogging", [] { SetSystemLogging(0); }, [] { return GetSystemLogging(); }, 0},
        {"SetSystemReinitIdleTime", [] { SetSystemReinitIdleTime(4); }, [] { return gReinitIdleTime.load(); }, 4},
        {"SetSystemSchedulePropertyLazy", [] { SetSystemSchedulePropertyLazy(1); },
         [] { return GetSystemSchedulePropertyLazy(); }, 1},
        {"SetSystemDataStamp", [] { SetSystemDataStamp(5); }, [] { return MakeSystemDataStamp(); }, 5},
        {"SetSystemUserName", [] { SetSystemUserName("BOB"); }, [] { return std::strcmp(GetSystemUserName(), "BOB") == 0; }, 1},
        {"SetUseGlobalSynchronization", [] { SetUseGlobalSynchronization(0); }, [] { return GetUseGlobalSynchronization(); }, 0},
        {"SetUseMultiThreadedBackgroundTasks", [] { SetUseMultiThreadedBackgroundTasks(1); },
         [] { return GetUseMultiThreadedBackgroundTasks(); }, 1},
        {"SetUseMultiThreadedStockFunctions", [] { SetUseMultiThreadedStockFunctions(1); },
         [] { return GetUseMultiThreadedStockFunctions(); }, 1},
        {"SetIpcSocketDirectory", [] { SetIpcSocketDirectory("/tmp/consoles"); },
         [] {
             // The getter fills the caller's buffer and adds the closing slash that the setter was
             // not given.
             char dir[128];
             return std::strcmp(GetIpcSocketDirectory(dir, sizeof dir), "/tmp/consoles/") == 0;
         },
         1},
        // The environment, read at the server's start.
        {"FEC_MAXIMUM_NUM_CONTRACTS", startEnv("FEC_MAXIMUM_NUM_CONTRACTS", "60"), [] { return GetContractListCapacity(); }, 60},
        {"KOSP_BURSTLIMIT", startEnv("KOSP_BURSTLIMIT", "5"), [] { return GetBurstLimit(); }, 10},
        {"KOSP_NETWORKADDRESS_RESOLUTION", startEnv("KOSP_NETWORKADDRESS_RESOLUTION", "TRUE"),
         [] { return gRespondToServiceRequests.load(); }, 1},
        {"KOSP_USE_CYCLE_TRIGGER", startEnv("KOSP_USE_CYCLE_TRIGGER", "FALSE"), [] { return useCycleTrigger.load(); }, 0},
        {"KOSP_USE_GLOBAL_SYNCHRONIZATION", startEnv("KOSP_USE_GLOBAL_SYNCHRONIZATION", "FALSE"),
         [] { return GetUseGlobalSynchronization(); }, 0},
        {"KOSP_IPC_DIR",
         [] {
             // The variable stays set when this step ends, unlike in the helpers above, because it
             // is read only when the directory is asked for. Setting the directory to null makes
             // room for it, since a directory set by call would be used first.
             setenv("KOSP_IPC_DIR", "/tmp/ipcdir", 1);
             SetIpcSocketDirectory(nullptr);
         },
         [] {
             // Read where the socket is made, while no directory is set.
             char dir[128];
             // The comparison is stored before the variable is removed, so that the row cleans up
             // whether it matched or not.
             const bool seen = std::strcmp(GetIpcSocketDirectory(dir, sizeof dir), "/tmp/ipcdir/") == 0;
             unsetenv("KOSP_IPC_DIR");
             return seen ? 1 : 0;
         },
         1},
        // The environment, read with the first registration.
        {"FEC_LOGDEPTH", env("FEC_LOGDEPTH", "200"), [] { return GetFeclogDepth(); }, 200},
        {"FEC_WORKAREASIZE", env("FEC_WORKAREASIZE", "200000"), [] { return GetWorkAreaSize(); }, 200000},
        {"FEC_DIE_SOCKETERROR", env("FEC_DIE_SOCKETERROR", "TRUE"), [] { return GetDieOnSocketError(); }, 1},
        {"FEC_POLLRATE", env("FEC_POLLRATE", "50"), [] { return GetMinimumAllowedPollingInterval(); }, 50},
        {"FEC_REMOTE_MANAGEMENT", env("FEC_REMOTE_MANAGEMENT", "TRUE"), [] { return GetAllowedRemoteManagement(); }, 1},
        {"FEC_FILES_ALLOW_SCAN", env("FEC_FILES_ALLOW_SCAN", "FULL"), [] { return GetLogFileAllowScan(); }, 2},
        {"FEC_LAZY_SCHEDULING", env("FEC_LAZY_SCHEDULING", "TRUE"), [] { return GetSystemSchedulePropertyLazy(); }, 1},
        {"FEC_DIE_INUSE", env("FEC_DIE_INUSE", "FALSE"), [] { return gDieOnAddrInUse.load(); }, 0},
        {"FEC_DISPLAY_EXTRA_DIGITS", env("FEC_DISPLAY_EXTRA_DIGITS", "TRUE"), [] { return GetDisplayExtraDigits(); }, 1},
        // The console's set rows.
        {"set serveridle", console("set serveridle = TRUE"), [] { return gServerCycleIdle.load(); }, 1},
        {"set burstlimit", console("set burstlimit = 20"), [] { return GetBurstLimit(); }, 20},
        {"set cycledelay", console("set cycledelay = 3"), [] { return GetCycleDelay(); }, 3},
        {"set microdelay", console("set microdelay = 7"), [] { return GetCycleMicroDelay(); }, 7},
        {"set offset", console("set offset = 1.5"), [] { return static_cast<int>(gDataTimeStampOffset.load() * 10); }, 15},
        {"set probe", console("set probe = 2"), [] { return ttimeprobe.load(); }, 2},
        {"set debug", console("set debug = 2"), [] { return kospDebug.load(); }, 2},
        {"set errloglvl", console("set errloglvl = 5"), [] { return gErrorLogLevel.load(); }, 2},
        {"set errdbg", console("set errdbg = 1"), [] { return errorDebug.load(); }, 1},
        {"set almdbg", console("set almdbg = 3"), [] { return almdbg.load(); }, 3},
        {"set hstdbg", console("set hstdbg = 4"), [] { return hstdbg.load(); }, 4},
        {"set splitlines", console("set splitlines = TRUE"), [] { return ttySplitLinesInLists.load(); }, 1},
        {"set skipcanceled", console("set skipcanceled = TRUE"), [] { return ttySkipCanceledLinks.load(); }, 1},
        {"set commandlevel", console("set commandlevel = 2"), [] { return CommandLevel.load(); }, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Without the reset a value left by an earlier row could make a later one pass: several
        // rows set the same variable by different ways, the burst limit by three.
        ASSERT_EQ(kosp_server_reset(), 0);
        r.set();
        EXPECT_EQ(r.seen(), r.want);
    }
    // Undoes the last row, which the reset at the top of the loop does not reach.
    ASSERT_EQ(kosp_server_reset(), 0);
}

TEST_F(SettingsTest, ShorterRenewalLowersWhatSubscribersHaveLeft)
{
    // Sets up the server's tables, so that ContractList has a slot 0 to fill by hand.
    ASSERT_EQ(initKospResources(), 0);
    ContractList[0] = new ContractListEntry();
    ncontracts = 1;
    // Two subscribers of one contract, chained from timer to single and equal but for their mode.
    // Any difference in the outcome is therefore due to the mode.
    ContractConsumer timer{}, single{};
    timer.mode = XF_TIMER;
    timer.renewal = 3000;
    single.mode = XF_SINGLE;
    single.renewal = 3000;
    timer.next = &single;
    ContractList[0]->consumers = &timer;
    // The long renewal comes first, so that the 120 set next is a reduction.
    SetSystemSubscriptionRenewalLength(3000);
    SetSystemSubscriptionRenewalLength(120);
    // The timer subscriber had 3000 left and is cut to the new 120. The single one keeps its 3000.
    EXPECT_EQ(timer.renewal, 120);
    EXPECT_EQ(single.renewal, 3000);
    // The subscribers live on this function's stack, so they are unlinked before it returns and
    // nothing later follows the list into them.
    ContractList[0]->consumers = nullptr;
}

TEST_F(SettingsTest, ModuleSettings)
{
    ASSERT_EQ(RegisterEquipmentModule("EXP", "MODEQM", 2, noEqm, nullptr, nullptr, 0, nullptr), 0);
    // The name is cut to its first 32 characters, which end exactly after NAME, so .CUT is lost
    // without an error.
    SetExportedContext("MODEQM", "LAB.SECTOR.ONE.LONG.CONTEXT.NAME.CUT");
    EXPECT_STREQ(GetExportedContext("MODEQM"), "LAB.SECTOR.ONE.LONG.CONTEXT.NAME");
    // No module is registered as NOEQM, so the call sets the context of the whole server,
    // gDeviceContext, and the getter falls back to it in the same way.
    SetExportedContext("NOEQM", "SITE");
    EXPECT_STREQ(GetExportedContext("NOEQM"), "SITE");
    EXPECT_STREQ(gDeviceContext, "SITE");
    SetExportedContext("MODEQM", "");   // refused, unchanged
    EXPECT_STREQ(GetExportedContext("MODEQM"), "LAB.SECTOR.ONE.LONG.CONTEXT.NAME");
    SetExportedSubSystem("MODEQM", "VACUUM");
    EXPECT_STREQ(GetExportedSubSystem("MODEQM"), "VACUUM");
    // Each getter answers in a buffer of its own: one call leaves another's
    // answer as it was.
    SetGlobalsType("OPER");
    // All four pointers are collected before the first comparison. With a shared buffer they would
    // all show the last answer, OPER.
    const char* answers[] = {GetExportedContext("MODEQM"), GetExportedSubSystem("MODEQM"), GetExportedFecName(),
                             GetGlobalsType()};
    EXPECT_STREQ(answers[0], "LAB.SECTOR.ONE.LONG.CONTEXT.NAME");
    EXPECT_STREQ(answers[1], "VACUUM");
    EXPECT_STREQ(answers[2], gFecName);
    EXPECT_STREQ(answers[3], "OPER");

    // Without region rules no name is a region.
    EXPECT_NE(SetDefaultDeviceRegion("MODEQM", "NORTH"), 0);
    // 255 is what the getter answers after the refused assignment; no region is stored for the
    // module.
    EXPECT_EQ(GetDefaultDeviceRegion("MODEQM"), 255);
    // Knows a single region, NORTH with number 3, and answers 255 for other names. The same call
    // that failed above now succeeds.
    hooks::getValidDeviceRegion.install([](const char*, const char* name) { return std::strcmp(name, "NORTH") == 0 ? 3 : 255; });
    EXPECT_EQ(SetDefaultDeviceRegion("MODEQM", "NORTH"), 0);
    EXPECT_EQ(GetDefaultDeviceRegion("MODEQM"), 3);
    hooks::getValidDeviceRegion.install(nullptr);
    // An unregistered module answers 0, not the 255 of a registered module without a region.
    EXPECT_EQ(GetDefaultDeviceRegion("NOEQM"), 0);

    EXPECT_EQ(SetScanForUsersFiles("MODEQM"), 0);
    // The module is registered, so its own entry takes the mark. The next call names an
    // unregistered one and sets the server-wide gNetsScanFlag instead.
    EXPECT_EQ(getExportListItem("MODEQM")->usersScan, 2);
    EXPECT_EQ(SetScanForNetsFiles("NOEQM"), 0);
    EXPECT_EQ(gNetsScanFlag.load(), 2);

    // Room for three networks of 64 characters each. The count passed along is in rows, not bytes.
    char networks[3 * 64];
    int count = 3;
    // An unregistered module is refused with 86, even though the room given is enough.
    EXPECT_EQ(GetRegisteredNetworks("NOEQM", networks, &count), 86);
    // The count is also the room on entry, so 0 is refused with 20 for a module that does exist.
    count = 0;
    EXPECT_EQ(GetRegisteredNetworks("MODEQM", networks, &count), 20);
    // The module's networks as the access control keeps them.
    hooks::moduleNetworks.install([](const char*, hooks::NetworkRow* rows, int room) {
        // The hook fills no more than room rows but returns how many there are in total, here 3.
        // The caller relies on that difference to tell that rows were left out.
        const hooks::NetworkRow all[3] = {{AF_INET, {10, 1, 2, 0}, 24}, {AF_INET, {10, 1, 2, 7}, 32},
                                          {AF_INET, {10, 0, 0, 0}, 8}};
        for (int i = 0; i < room && i < 3; ++i) rows[i] = all[i];
        return 3;
    });
    // Only two of the three networks fit. The call still succeeds, the count comes back as 3, the
    // full number, and just the first two rows are checked.
    count = 2;
    EXPECT_EQ(GetRegisteredNetworks("MODEQM", networks, &count), 0);
    hooks::moduleNetworks.install(nullptr);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(networks, "10.1.2.0/24");
    EXPECT_STREQ(networks + 64, "10.1.2.7");
    // A module of many networks comes back whole.
    hooks::moduleNetworks.install([](const char*, hooks::NetworkRow* rows, int room) {
        for (int i = 0; i < room && i < 80; ++i) rows[i] = {AF_INET, {10, 0, static_cast<uint8_t>(i), 0}, 24};
        return 80;
    });
    // Filled with x, so that a row the call left unwritten cannot match the expected text.
    std::vector<char> many(80 * 64, 'x');
    count = 80;
    EXPECT_EQ(GetRegisteredNetworks("MODEQM", many.data(), &count), 0);
    hooks::moduleNetworks.install(nullptr);
    EXPECT_EQ(count, 80);
    // Rows 64 and 79 lie well past the few networks of the case before, so a list cut short on the
    // way would be noticed here.
    EXPECT_STREQ(many.data() + 64 * 64, "10.0.64.0/24");
    EXPECT_STREQ(many.data() + 79 * 64, "10.0.79.0/24");
    EXPECT_EQ(AppendRegisteredUserList(), 68);
}

TEST_F(SettingsTest, SystemAttributesInEveryFormat)
{
    SystemAttributeRecord list[nSystemAttributes + 1];
    int count = 0;
    // A count of 0 means no room and is refused with 25, while a missing list gives 20. The count
    // must therefore be set before each call.
    EXPECT_EQ(GetSystemAttributeList(list, &count), 25);
    EXPECT_EQ(GetSystemAttributeList(nullptr, &count), 20);
    // 40 is more than there are attributes. The call lowers the count to the 19 it delivered.
    count = 40;
    ASSERT_EQ(GetSystemAttributeList(list, &count), 0);
    ASSERT_EQ(count, 19);
    // The attribute is served under this spelling, and the reads below ask for it the same way.
    // Correcting it on one side alone would break the lookup.
    EXPECT_STREQ(list[6].name, "RetartSingleContractRemoval");
    EXPECT_EQ(list[5].format, FMT_UINT16);
    EXPECT_EQ(list[9].format, FMT_DOUBLE);
    EXPECT_EQ(list[17].format, FMT_NAME32);

    std::snprintf(gFecName, sizeof gFecName, "TESTFEC");
    std::snprintf(gDeviceContext, sizeof gDeviceContext, "LAB");
    // These values differ from the defaults, so a read that finds them has reached the live
    // settings. The deadband of 15 stays below the polling interval of 20, which is why that
    // attribute still reads 20 below.
    SetSchedulerInterval(250);
    SetSystemCycleDeadband(15);
    gPortOffset = 7;

    // What one attribute gives for each kind of format. An attribute answers with its value only
    // in its own kind: a number asked for as text gives an empty string, and a text asked for as a
    // number gives 0.
    struct Read {
        const char* name;
        double real;        // as double and float
        int integer;        // as INT16, INT32, UINT16, UINT32
        const char* text;   // as NAME64
    };
    // schedulerinterval is written in lower case on purpose, as names are found regardless of
    // case. SynchronizationTolerance is the one real value and reads 0 as an integer, not a
    // rounded 0.1.
    const Read reads[] = {
        {"SubscriptionRenewalLength", 0, 60, ""},
        {"RejectOverloadedMetaProperties", 0, 0, ""},
        {"EnforceMcaAccess", 0, 1, ""},
        {"ServerCycleIdle", 0, 0, ""},
        {"schedulerinterval", 0, 250, ""},
        {"MinimumAllowedPollingInterval", 0, 20, ""},
        {"RetartSingleContractRemoval", 0, 1, ""},
        {"AllowBackgroundTaskReentrancy", 0, 0, ""},
        {"AutoLinkErrorAlarms", 0, 1, ""},
        {"SynchronizationTolerance", 0.1, 0, ""},
        {"ClientRecvQueueDepth", 0, 10, ""},
        {"UseSynchronousNotification", 0, 0, ""},
        {"SystemCycleDeadband", 0, 15, ""},
        {"TcpConnectionTableSize", 0, tcpConTblSize.load(), ""},
        {"TransportCeiling", 0, -1, ""},
        {"PortOffset", 0, 7, ""},
        {"FecName", 0, 0, "TESTFEC"},
        {"Context", 0, 0, "LAB"},
        {"SubSystem", 0, 0, ""},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.name);
        double d = -1;
        float f = -1;
        int16_t s = -1;
        uint16_t us = 1;
        // Starts at -2 and not -1, because TransportCeiling really reads -1 and an untouched
        // variable would pass.
        int32_t i = -2;
        uint32_t ui = 1;
        char text[65];
        // All 65 characters are x at first, so the call has to write the terminating zero itself,
        // also for an attribute that gives an empty text.
        std::memset(text, 'x', sizeof text);
        ASSERT_EQ(GetSystemAttribute(r.name, &d, FMT_DOUBLE), 0);
        ASSERT_EQ(GetSystemAttribute(r.name, &f, FMT_FLOAT), 0);
        ASSERT_EQ(GetSystemAttribute(r.name, &s, FMT_INT16), 0);
        ASSERT_EQ(GetSystemAttribute(r.name, &us, FMT_UINT16), 0);
        ASSERT_EQ(GetSystemAttribute(r.name, &i, FMT_INT32), 0);
        ASSERT_EQ(GetSystemAttribute(r.name, &ui, FMT_UINT32), 0);
        ASSERT_EQ(GetSystemAttribute(r.name, text, FMT_NAME64), 0);
        EXPECT_DOUBLE_EQ(d, r.real);
        EXPECT_FLOAT_EQ(f, static_cast<float>(r.real));
        EXPECT_EQ(s, static_cast<int16_t>(r.integer));
        // The negative value shows the conversion: the -1 of TransportCeiling is expected as 65535
        // in 16 unsigned bits and as 4294967295 in 32.
        EXPECT_EQ(us, static_cast<uint16_t>(r.integer));
        EXPECT_EQ(i, r.integer);
        EXPECT_EQ(ui, static_cast<uint32_t>(r.integer));
        EXPECT_STREQ(text, r.text);
    }
    double d = 0;
    // The failures are told apart: 141 for an unknown name, 2 for a format that is not served even
    // though the attribute exists, and 20 for a missing name.
    EXPECT_EQ(GetSystemAttribute("NoSuchAttribute", &d, FMT_DOUBLE), 141);
    EXPECT_EQ(GetSystemAttribute("FecName", &d, FMT_INT64), 2);
    EXPECT_EQ(GetSystemAttribute(nullptr, &d, FMT_DOUBLE), 20);
}

TEST_F(SettingsTest, SystemAttributesWritten)
{
    const int32_t length = 600;
    EXPECT_EQ(SetSystemAttribute("SubscriptionRenewalLength", &length, FMT_INT32), 0);
    EXPECT_EQ(GetSystemSubscriptionRenewalLength(), 600);
    // An integer attribute given a double is set to 0.
    const double half = 0.5;
    EXPECT_EQ(SetSystemAttribute("SchedulerInterval", &half, FMT_DOUBLE), 0);
    // The write reports success although 0.5 was not taken over. A caller using the wrong kind of
    // format gets no error, only the 0.
    EXPECT_EQ(GetSchedulerInterval(), 0);
    const uint16_t polling = 40;
    // The name is found in upper case too, and a 16-bit value is widened to the integer setting.
    EXPECT_EQ(SetSystemAttribute("MINIMUMALLOWEDPOLLINGINTERVAL", &polling, FMT_UINT16), 0);
    EXPECT_EQ(GetMinimumAllowedPollingInterval(), 40);
    // 0.5 is exact in binary, so the float arrives as the same double and the comparison holds. A
    // value such as 0.1 would differ after the conversion.
    const float tolerance = 0.5f;
    EXPECT_EQ(SetSystemAttribute("SynchronizationTolerance", &tolerance, FMT_FLOAT), 0);
    EXPECT_DOUBLE_EQ(gSyncTolerance.load(), 0.5);
    // A double attribute given an integer is set to 0, which it refuses.
    EXPECT_EQ(SetSystemAttribute("SynchronizationTolerance", &length, FMT_INT32), 0);
    // The call above returned 0, yet the old 0.5 stands. The return code does not tell that the
    // setter turned the value down.
    EXPECT_DOUBLE_EQ(gSyncTolerance.load(), 0.5);
    const int16_t idle = 1;
    EXPECT_EQ(SetSystemAttribute("ServerCycleIdle", &idle, FMT_INT16), 0);
    EXPECT_EQ(GetServerCycleIdle(), 1);

    // FecName and PortOffset can be read as attributes but not written, and both answer 73.
    EXPECT_EQ(SetSystemAttribute("FecName", "X", FMT_NAME16), 73);
    EXPECT_EQ(SetSystemAttribute("PortOffset", &polling, FMT_UINT16), 73);
    EXPECT_EQ(SetSystemAttribute("Nonsense", &length, FMT_INT32), 141);
    // The name is valid here, so the 2 comes from the format alone. In the next line name and
    // format are both valid, and the 20 is for the missing value.
    EXPECT_EQ(SetSystemAttribute("SchedulerInterval", &length, FMT_INT64), 2);
    EXPECT_EQ(SetSystemAttribute("SchedulerInterval", nullptr, FMT_INT32), 20);
}

TEST_F(SettingsTest, InstalledHooksReachTheSettings)
{
    // Connects the hooks to the server's setters. The calls below go through the hooks and are
    // checked with the plain getters, so a hook wired to the wrong setting would show.
    installServerKernel();
    hooks::setMinimumAllowedPollingInterval(500);
    EXPECT_EQ(GetMinimumAllowedPollingInterval(), 500);
    hooks::setServerCycleIdle(1);
    // Written through one hook and read through the other, which shows that both work on the same
    // variable.
    EXPECT_EQ(hooks::serverCycleIdle(), 1);
    hooks::setAllowRemoteManagement(1);
    EXPECT_EQ(GetAllowedRemoteManagement(), 1);
    // The hooks called in this test are emptied again, so that they do not carry on into a later
    // one.
    hooks::serverCycleIdle.install(nullptr);
    hooks::setServerCycleIdle.install(nullptr);
    hooks::setMinimumAllowedPollingInterval.install(nullptr);
    hooks::setAllowRemoteManagement.install(nullptr);
}

TEST_F(SettingsTest, TheProcess)
{
    // The command line of this test program, as the system lists it.
    const char* command = SystemGetStartupCommand();
    ASSERT_NE(command, nullptr);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    // Arguments given to the test program may follow its name.
    EXPECT_EQ(std::string(command).rfind(program_invocation_name, 0), 0u) << command;
    // The command line comes back with a newline at its end, so a caller that compares or joins it
    // has to allow for that.
    EXPECT_EQ(std::string(command).back(), '\n');
    // Compares pointers, not texts: a second call hands out the same buffer, which the caller
    // therefore must not free.
    EXPECT_EQ(SystemGetStartupCommand(), command);
    EXPECT_EQ(SystemGetProcessId(), getpid());
    char cwd[256];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_STREQ(SystemGetStartupDirectory(), cwd);
    const int64_t memory = getAvailableMemoryBytes();
    EXPECT_GT(memory, 0);
    // The upper bound is 2^32 - 1, the largest value of an unsigned 32-bit integer. The result has
    // to stay within it even on a machine with more memory.
    EXPECT_LE(memory, 4294967295LL);
}

TEST_F(SettingsTest, FilesOfType)
{
    // Creates three files in the current directory, of which two end in -users.csv and one has
    // nets in its name.
    for (const char* name : {"MODEQM-users.csv", "OTHER-users.csv", "ipnets.csv"}) std::ofstream(name) << "x\n";
    char names[2 * 64];
    // There is room for one name only, yet the answer is 2: the function returns how many files
    // match, not how many it wrote.
    EXPECT_EQ(getFilesOfType(".", "*-users.csv", names, 1), 2);
    // The order in which a directory lists its files is not fixed, so the test checks only the
    // ending that both candidates share.
    EXPECT_NE(std::strstr(names, "-users.csv"), nullptr);
    // With no buffer and no room the call just counts.
    EXPECT_EQ(getFilesOfType(".", "*nets*.csv", nullptr, 0), 1);
    // This function takes a plain ending without a wildcard, unlike getFilesOfType, and answers 1
    // or 0, not the number of files.
    EXPECT_EQ(hasFilesOfType(".", "-users.csv"), 1);
    EXPECT_EQ(hasFilesOfType(".", "-groups.csv"), 0);
    // An empty ending counts as no match, although files are there. A missing directory below
    // gives 0 as well, not an error code.
    EXPECT_EQ(hasFilesOfType(".", ""), 0);
    EXPECT_EQ(hasFilesOfType("./no-such-directory", "-users.csv"), 0);
    // With the configuration marked as coded, the call that found files above now answers 0 while
    // the files are still in place.
    SetConfigurationCoded(1);
    EXPECT_EQ(hasFilesOfType(".", "-users.csv"), 0);
}

} // namespace
