/*
 * Brings the runtime up, resets it and stops it, and holds the process-wide state flags that
 * record those phases. Initialisation runs under the server mutex and sets ServerInitialized only
 * on success; stopping raises ServerExitCondition, which the default server cycle then advances
 * pass by pass. The flags and hook pointers are atomics, so they can be read and written without a
 * mutex. The equipment-module lock shares the server mutex with initialisation, so the two exclude
 * each other. Small queries for idle state, mutex occupancy, version and error text complete the
 * set.
 */
#include "kosp/runtime/kernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kosp/runtime/console_output.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/timestamps.h"

std::atomic<int> ServerInitialized{0};
std::atomic<int> ServerExitCondition{0};
std::atomic<int> ServerWaiting{0};
std::atomic<int> gServerCycleState{0};
std::atomic<int> gEqmSyncLockCount{0};
std::atomic<time_t> gSystemStartupTime{0};
std::atomic<int> ReturnToServerCycle{0};
std::atomic<int> ReturnToClientCycle{0};
std::atomic<int> gWaitingOnSelect{0};
std::atomic<int> gEqmInitializedIdleState{0};
std::atomic<SystemHookFunction> preSysIniFcn{nullptr};
std::atomic<SystemHookFunction> postSysIniFcn{nullptr};
std::atomic<SystemHookFunction> postSysCycFcn{nullptr};

namespace {

constexpr SystemVersionRecord kVersion{5, 3, {0, 0}};

// The system mutexes in the order in which the reset waits them out.
MutexHandle const* const kResetOrder[] = {
    &hSystemClientMutex, &hSystemGlobalsUpdateMutex, &hLinkCbMutex, &hSystemMCastUpdateMutex, &hSystemInitMutex,
    &hSystemServerMutex, &hSystemKernelMutex, &hLinkTblMutex, &hXferMutex, &hSndMutex, &hDpdLinkMutex,
    &hMcaLinkMutex, &hLwdLinkMutex, &hLinkDataMutex, &hLinkLstMutex, &hTcpBucketMutex, &hEnsMutex, &hTxMutex,
    &hAttrMutex, &hGeneralMutex, &hSrvTblMutex, &hStkAccessMutex, &hLinkQueueMutex, &hClientTableMutex,
    &hContractTableMutex, &hLogMutex, &hCsvMutex, &hMfMutex, &hHistoryTableMutex, &hHistoryCycleMutex,
    &hAlmTblMutex,
};

// Holds the address of a handle, not a copy, so each survey reads the handle's current value
// instead of the one present when the table was built.
struct SurveyRow {
    const char* label;
    MutexHandle const* mutex;
};

// The console's survey of the system mutexes, in its order.
const SurveyRow kSurvey[] = {
    {"system kernel", &hSystemKernelMutex},
    {"recv globals", &hSystemGlobalsUpdateMutex},
    {"server init", &hSystemInitMutex},
    {"server cycle", &hSystemServerMutex},
    {"client table", &hClientTableMutex},
    {"contract table", &hContractTableMutex},
    {"addr table list", &hSrvTblMutex},
    {"link table", &hLinkTblMutex},
    {"stock property access", &hStkAccessMutex},
    {"client transfer", &hXferMutex},
    {"send to peer", &hSndMutex},
    {"link table queue", &hLinkQueueMutex},
    {"link table list", &hLinkLstMutex},
    {"link dependency list", &hDpdLinkMutex},
    {"mca link list", &hMcaLinkMutex},
    {"link watchdog list", &hLwdLinkMutex},
    {"link data protection", &hLinkDataMutex},
    {"history table", &hHistoryTableMutex},
    {"history cycle", &hHistoryCycleMutex},
    {"alarm table", &hAlmTblMutex},
    {"client cycle", &hSystemClientMutex},
    {"recv mcast updates", &hSystemMCastUpdateMutex},
    {"link callback", &hLinkCbMutex},
    {"cycle trigger", &hCycleTriggerMutex},
    {"tcp bucket", &hTcpBucketMutex},
    {"ens access", &hEnsMutex},
    {"trivial sync link", &hTxMutex},
    {"attribute access", &hAttrMutex},
    {"system calloc", &hGeneralMutex},
    {"log file", &hLogMutex},
    {"db file", &hDbMutex},
    {"csv file", &hCsvMutex},
    {"manifest", &hMfMutex},
};

// The lengths 6 and 3 take in the terminating null, so only the whole word matches, in either
// case: "no" counts as false, "none" does not. An unset variable (null) is not false.
bool isFalseWord(const char* text)
{
    return text != nullptr && (strnicmp(text, "FALSE", 6) == 0 || strnicmp(text, "NO", 3) == 0);
}

} // namespace

// Returns 0 on success or when already initialised, 81 when the server mutex cannot be had,
// otherwise the code from initKospResources. After a failure ServerInitialized stays 0, so a later
// call runs the whole sequence again.
int _SystemInit(int foreground)
{
    const char* logCommands = getenv("FEC_LOG_COMMANDS");
    SetRunAsServer();
    ServerExitCondition.store(0);
    if (ServerInitialized.load()) {
        feclog("SystemInit: redundant call to SystemInit() ignored");
        return 0;
    }
    gServerCycleState.store(2);
    if (isFalseWord(logCommands)) SetPutCommandsInFeclog(0);
    // The pre-init hook runs before InitSystemMutexSet, so it must not depend on the system
    // mutexes being set up by this call.
    if (auto fcn = preSysIniFcn.load()) fcn();
    foregroundTTY.store(foreground);
    InitSystemMutexSet();
    if (WaitForMutex(hSystemServerMutex, -1) != 0) {
        feclogEx(2, "SystemInit: cannot acquire SystemServerMutex => cannot initialize");
        return 81;
    }
    fixLocalTimeSettings();
    fixFecRepository();
    kosp::hooks::getAdmins();
    if (!GetSystemLogging() && GetFeclogDepth() >= 1) allocFeclogRing();
    tzset();
    const int code = kosp::hooks::initKospResources();
    if (code == 0) {
        kosp::hooks::getAlmSettings();
        gNeedToStartSrvCycleThread.store(gRunServerCycleInSeparateThread.load());
        // Set last, once the resources and alarm settings are in place, so a reader that sees 1
        // finds them ready.
        ServerInitialized.store(1);
    }
    ReleaseSystemMutex(hSystemServerMutex);
    // Called after the mutex is released, so the hook may itself take the server mutex. It also
    // runs when code is non-zero; a hook that needs a working system must check
    // GetServerInitialization.
    if (auto fcn = postSysIniFcn.load()) fcn();
    feclog("SystemInit: %.32s", cc2str(code));
    return code;
}

// A server that has not finished its last-minute initialisation is given up to 1000 ticks to do so
// before the stop goes on; a process not running as server skips the wait.
int _SystemStop(int arg)
{
    if (gIsRunningAsServer.load() && !kosp::hooks::lastMinuteInitDone()) {
        for (int i = 0; i < 1000 && !kosp::hooks::lastMinuteInitDone(); ++i) {
            millisleep(gSystemTick);
            YieldThread();
        }
        if (!kosp::hooks::lastMinuteInitDone()) {
            feclogEx(3, "Force KOSP Server stop due to initialization/termination deadlock.");
            // A forced stop is a failure: the supervisor must see it.
            exit(1);
        }
    }
    feclog("Stopping KOSP process ...");
    // Raised before the resources are freed, so cycle code can see the stop. Any value above 0
    // means a stop is under way; defaultServerCycle moves it on from 4 to 5, 6 and so forth.
    ServerExitCondition.store(4);
    return kosp::hooks::systemFreeResources(arg);
}

int _SystemReset(int level)
{
    if (gIsRunningAsServer.load()) feclog("SystemReset called (level %d)", level);
    ReturnToClientCycle.store(0);
    ReturnToServerCycle.store(0);
    kosp::hooks::resetLinkTable();
    // Waits out every system mutex briefly; one held longer is passed over.
    for (MutexHandle const* mutex : kResetOrder) {
        if (WaitForMutex(*mutex, gSystemTick) == 0) ReleaseSystemMutex(*mutex);
    }
    resetSystemCycleThread();
    kosp::hooks::resetEquipmentModules(level);
    // Level 0 keeps the last-minute initialisation mark. From level 1 it is cleared, and a later
    // _SystemStop in a server waits for it to be set again.
    if (level >= 1) kosp::hooks::clearLastMinuteInit();
    gSystemStartupTime.store(time(nullptr));
    return 0;
}

// Each setter replaces the earlier hook, and null removes it. The pre-init and post-init hooks
// take effect only if registered before the _SystemInit call that should run them.
void SetPreSystemInitFunction(SystemHookFunction function) { preSysIniFcn.store(function); }
void SetPostSystemInitFunction(SystemHookFunction function) { postSysIniFcn.store(function); }
void SetSystemCleanupFunction(SystemHookFunction function) { postSysCycFcn.store(function); }

int LockEquipmentModules()
{
    // Works as a flag, not a nesting count: exchange lets exactly one caller go from 0 to 1, and a
    // second lock attempt gets 135 at once instead of waiting. If the mutex then fails, the flag
    // is put back so that others can try.
    if (gEqmSyncLockCount.exchange(1) != 0) return 135;
    if (WaitForMutex(hSystemServerMutex, -1) != 0) {
        gEqmSyncLockCount.store(0);
        return 85;
    }
    return 0;
}

int UnlockEquipmentModules()
{
    if (gEqmSyncLockCount.load() == 0) return 0;
    if (ReleaseSystemMutex(hSystemServerMutex) != 0) return 81;
    // Cleared only after the mutex is released, so a new locker cannot get past the flag early. If
    // the release fails, the flag stays set and the modules still count as locked.
    gEqmSyncLockCount.store(0);
    return 0;
}

int GetServerInitialization() { return ServerInitialized.load(); }
int GetServerWaiting() { return ServerWaiting.load(); }
void SetServerWaiting(int flag) { ServerWaiting.store(flag); }

int GetServerIdleState(const char* module)
{
    const EqmThreadState* state = kosp::hooks::findModuleState(module);
    return state != nullptr ? state->idle.load() : 0;
}

void SetServerIdleState(const char* module, int state)
{
    EqmThreadState* entry = kosp::hooks::findModuleState(module);
    if (entry == nullptr) return;
    entry->idle.store(state);
    // Keeps the latest state set for any known module; an unknown name has already returned and
    // leaves it untouched.
    gEqmInitializedIdleState.store(state);
}

// Probes by taking the mutex for at most one tick and giving it straight back, so the answer is a
// snapshot that may be outdated on return.
int isMutexBusy(MutexHandle mutex)
{
    if (WaitForMutex(mutex, gSystemTick) != 0) return 1;
    ReleaseSystemMutex(mutex);
    return 0;
}

int dumpSemaphores()
{
    for (const SurveyRow& row : kSurvey) ttyoutput("%-21s: %s", row.label, isMutexBusy(*row.mutex) ? "BUSY" : "FREE");
    return 0;
}

const SystemVersionRecord* SystemVersion()
{
    return &kVersion;
}

const int kospBuildId = 0;

const char* GetSystemVersionString()
{
    // Built once on first use and kept for the life of the process, so the returned pointer stays
    // valid and must not be freed. The two revision bytes combine high byte first: {1, 2} would
    // print as 258, and the present values give "5.3.0:0".
    static const std::string text = [] {
        char t[64];
        std::snprintf(t, sizeof t, "%d.%d.%d:%d", kVersion.major, kVersion.minor,
                      kVersion.revision[0] * 256 + kVersion.revision[1], kospBuildId);
        return std::string(t);
    }();
    return text.c_str();
}

// No size is passed, so the caller must supply room for the longest text; the out-of-range message
// alone needs 27 bytes. Valid codes run from 0 to numErr - 1.
const char* GetSystemErrorString(int code, char* buffer)
{
    if (buffer == nullptr) return "[null pointer passed!]";
    if (code < 0 || code >= numErr) strcpy(buffer, "[not a system error code!]");
    else strcpy(buffer, cc2str(code));
    return buffer;
}

int SystemGetMemory()
{
    return 0;
}

namespace kosp::hooks {

int defaultServerCycle()
{
    // A stop under way advances by one per pass, as the server's own pass
    // does, so that a server-cycle thread reaches its end.
    int condition = ServerExitCondition.load();
    // A failed exchange reloads condition, so the loop retries with the fresh value and ends
    // without writing if another thread has set it back to 0.
    while (condition > 0 && !ServerExitCondition.compare_exchange_weak(condition, condition + 1)) {
    }
    return 0;
}

} // namespace kosp::hooks

namespace kosp::detail {

// Clears the registered hooks along with the flags, so they must be set again before the next
// _SystemInit, which then runs in full. It changes only these variables and releases no mutex or
// resource.
void resetKernelState()
{
    ServerInitialized = 0;
    ServerExitCondition = 0;
    ServerWaiting = 0;
    gServerCycleState = 0;
    gEqmSyncLockCount = 0;
    gSystemStartupTime = 0;
    ReturnToServerCycle = 0;
    ReturnToClientCycle = 0;
    gEqmInitializedIdleState = 0;
    preSysIniFcn = nullptr;
    postSysIniFcn = nullptr;
    postSysCycFcn = nullptr;
}

} // namespace kosp::detail
