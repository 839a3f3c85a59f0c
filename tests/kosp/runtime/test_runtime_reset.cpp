/*
 * Checks that a single kosp_runtime_reset call brings process-wide runtime state back to its start
 * values. A table pairs a change to some of that state with a test of its start value. One loop
 * confirms the start value, makes the change and confirms that it shows; the changes then pile up
 * until the reset, after which a second loop asks the same start tests again. The rows share one
 * process, so a row's change must leave the start values of the rows below it alone.
 */
#include "kosp/runtime/bitfields.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/remote_layouts.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/send_ring.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/timestamps.h"

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

using ResetTest = kosp::test::RuntimeTest;

// One piece of state under test. The lambdas capture nothing and work on the runtime's globals, so
// a row holds no state of its own and its functions can be called again at any point.
struct Row {
    // Label for failure messages, which add the stage: "before", "changed" or "after reset".
    const char* what;
    // Has to move at least one value that atStart looks at, or the "changed" check fails.
    std::function<void()> change;
    // Called three times for a row, so it must give the same answer however often it is asked.
    // Where it joins several values with &&, one moved value makes it false, but all of them must
    // be back for it to be true again.
    std::function<bool()> atStart;
};

TEST_F(ResetTest, EverySettingPathFlagAndTableReturnsToItsStart)
{
    // Start values are written out as literals rather than read beforehand, so a changed default
    // fails here too. Take "log depth": it starts at 1000, the change makes it 5000, and the reset
    // must give 1000 again. Output buffers and counts are filled with a non-start value first
    // ("x", n = 1), so a getter that writes nothing cannot pass as empty.
    const Row rows[] = {
        {"registered codes", [] { RegisterErrorCode(600, "a", "b"); }, [] { return getErrTblItem(600) == nullptr; }},
        {"message table", [] { msglog(0, "m"); },
         [] { MsgTblEntry e{}; int n = 1; GetMsgTable(&e, &n); return n == 0; }},
        {"mutex set", [] { InitSystemMutexSet(); }, [] { return gSystemMutexSetInitialized == 0; }},
        {"server mark", [] { SetRunAsServer(); }, [] { return gIsRunningAsServer == 0; }},
        {"process name", [] { SetFecName("SRV"); }, [] { return std::strcmp(gFecName, "*unknown*") == 0; }},
        {"error log level", [] { gErrorLogLevel = 3; }, [] { return gErrorLogLevel == kLogWarn; }},
        {"system logging", [] { SetSystemLogging(0); }, [] { return GetSystemLogging() == 1; }},
        {"debug level", [] { kospDebug = 3; errorDebug = 1; sendToDbg = 1; },
         [] { return kospDebug == 0 && errorDebug == 0 && sendToDbg == 0; }},
        {"log ring", [] { allocFeclogRing(); vfeclog("x"); },
         [] { char b[4] = "x"; readvFecLog(b, sizeof b); return b[0] == 0; }},
        {"log path", [] { SetFecLogPath("/elsewhere"); }, [] { return GetFecLogPath()[0] == 0; }},
        {"home", [] { SetFecHome("/elsewhere"); }, [] { return GetFecHome()[0] == 0; }},
        {"log depth", [] { SetFeclogDepth(5000); }, [] { return GetFeclogDepth() == 1000; }},
        {"work area", [] { SetWorkAreaSize(100000); }, [] { return GetWorkAreaSize() == 65535; }},
        {"burst limit", [] { SetBurstLimit(7); }, [] { return GetBurstLimit() == 1000; }},
        {"cycle delays", [] { SetCycleDelay(9); SetCycleMicroDelay(9); },
         [] { return GetCycleDelay() == 1 && GetCycleMicroDelay() == 0; }},
        {"global synchronisation", [] { SetUseGlobalSynchronization(0); },
         [] { return GetUseGlobalSynchronization() == 1; }},
        {"scan permission", [] { SetLogFileAllowScan(2); }, [] { return GetLogFileAllowScan() == 1; }},
        {"die settings", [] { SetDieOnAddressInUse(0); SetDieOnSocketError(0); SetDieAnotherDay(1); },
         [] { return GetDieOnAddressInUse() == 1 && GetDieOnSocketError() == 1 && gDieAnotherDay == 0; }},
        {"user name", [] { SetSystemUserName("X"); }, [] { return GetSystemUserName()[0] == 0; }},
        {"time stamp offset", [] { gDataTimeStampOffset = 5.0; }, [] { return GetDataTimeStampOffset() == 0.0; }},
        {"zone names", [] { std::strcpy(ltzname[0], "UTC"); findDaylightHook = NoDstFindDaylight; },
         [] { return std::strcmp(ltzname[0], "CET") == 0 && findDaylightHook.load() == METFindDaylight; }},
        {"sessions", [] { ipcClnLstSize = 2; foregroundTTY = 1; },
         [] { return ipcClnLstSize == 0 && foregroundTTY == 0; }},
        {"cycle timer",
         [] { cycleStarted = 1; cycleTerminated = 1; gSystemInitialized = 1; gSystemDelay = 5; },
         [] { return cycleStarted == 0 && cycleTerminated == 0 && gSystemInitialized == 0 && gSystemDelay == 20; }},
        {"cycle settings",
         [] { gRunServerCycleInSeparateThread = 0; MinPollingRate = 30; gNeedWarmRestart = 1; ttimeprobe = 2; },
         [] {
             // MaxPollingRate is only read: the change leaves it at 10, and the other four values
             // make this false.
             return gRunServerCycleInSeparateThread == 1 && MinPollingRate == 20 && MaxPollingRate == 10 &&
                    gNeedWarmRestart == 0 && ttimeprobe == 0;
         }},
        {"kernel state",
         [] { ServerInitialized = 1; ServerExitCondition = 4; ServerWaiting = 1; gEqmSyncLockCount = 1; },
         [] {
             return ServerInitialized == 0 && ServerExitCondition == 0 && ServerWaiting == 0 &&
                    gEqmSyncLockCount == 0;
         }},
        {"kernel hooks", [] { SetPostSystemInitFunction([] {}); SetSystemCleanupFunction([] {}); },
         [] { return postSysIniFcn.load() == nullptr && postSysCycFcn.load() == nullptr; }},
        {"thread priorities",
         [] { SetServerThreadPriority(5); SetClientThreadPriority(6); gSrvThreadRunning = 1; },
         [] { return GetServerThreadPriority() == 0 && GetClientThreadPriority() == 0 && gSrvThreadRunning == 0; }},
        {"thread switches",
         [] { SetUseMultiThreadedBackgroundTasks(0); gNeedToStartSrvCycleThread = 1; gReinitIdleTime = 3; },
         [] {
             return GetUseMultiThreadedBackgroundTasks() == 1 && gNeedToStartSrvCycleThread == 0 &&
                    gReinitIdleTime == 0;
         }},
        {"bucket list",
         [] { addBucketToList(static_cast<TcpBucket*>(calloc(1, sizeof(TcpBucket)))); TCPcount = 3; },
         [] { return bcktList.load() == nullptr && TCPcount == 0; }},
        {"send ring settings", [] { SetStreamTransportRetryLimit(5); SetStreamQueueOverwriteEager(1); },
         [] { return GetStreamTransportRetryLimit() == 0 && GetStreamQueueOverwriteEager() == 0; }},
        {"bitfields", [] { OpenBitField("thisfec", "STATUS", 515); AddFieldToBitField("thisfec", "STATUS", 1, "ON"); },
         [] { return gBitFieldList.load() == nullptr; }},
        {"largest transfer", [] { SetMaximumTransferSize(1000); },
         [] { return GetMaximumTransferSize() == 16 * 1024 * 1024; }},
    };
    // Nothing is undone between rows, so the reset meets all the changes at once.
    for (const auto& row : rows) {
        EXPECT_TRUE(row.atStart()) << row.what << " before";
        row.change();
        // Without this, a change that had no effect would let the row pass after a reset that did
        // nothing.
        EXPECT_FALSE(row.atStart()) << row.what << " changed";
    }
    // A failed reset ends the test here, since the checks below would only repeat that failure row
    // by row.
    ASSERT_EQ(kosp_runtime_reset(), 0);
    for (const auto& row : rows) EXPECT_TRUE(row.atStart()) << row.what << " after reset";
}

} // namespace
