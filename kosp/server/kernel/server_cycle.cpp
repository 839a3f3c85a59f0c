#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "kosp/net/net_settings.h"
#include "kosp/net/send_path.h"
#include "kosp/net/server_transport.h"
#include "kosp/net/sockets.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/bitfields.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/string_convert.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/system_structs.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/globals.h"
#include "kosp/server/kernel/scheduling.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/filter_links.h"
#include "kosp/client/link_table.h"
#include "kosp/client/machine_triggers.h"
#include "kosp/client/network_globals.h"
#include "kosp/client/redirection.h"
#include "kosp/client/relink.h"
#include "kosp/client/system_queries.h"
#include "kosp/client/wildcard_links.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/kernel_detail.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/model/server_reset.h"
#include "kosp/server/model/state_change.h"

namespace kosp::server {

std::atomic<int> useCycleTrigger{1};
std::atomic<int> gHaltOnCycleHalt{0};
std::atomic<int> gSystemExitCode{0};
std::atomic<int> gIsExitingEQPModules{0};
std::atomic<int> gEndianness{0};
std::atomic<SystemHookFunction> zuqSystemInitHook{nullptr};
std::atomic<SystemHookFunction> zuqSystemFreeHook{nullptr};

namespace {
std::atomic<int> gInitKospServicesDone{0};
std::atomic<int> gDelayInitKospServices{0};
std::atomic<int> gLastMinuteInitializationDone{0};
std::atomic<int> SystemRunning{0};
std::atomic<pthread_t> hSchdThrd{0};
constexpr int kFecNameUnknown = 108;

// The server cycle's wake-up: an event counter its intake poll waits on,
// made once and kept for the process (a contract thread may still post
// while the server stops). The counter is written before the pending mark
// is set, so a pass that finds no mark leaves at most one wake-up for the
// next pass to take; a pass reads only when marked.
std::atomic<int> gWakePending{0};
int wakeDescriptor()
{
    static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}
// Whether a wake-up was posted since the last pass took one.
bool takeWakeUp()
{
    if (gWakePending.exchange(0) == 0) return false;
    uint64_t count;
    if (read(wakeDescriptor(), &count, sizeof count) < 0) {
        // Nothing to read: the counter was empty.
    }
    return true;
}

// A contract thread's result due within the budget of its hand-over is
// awaited awake: a sleep in the intake's poll and the wake-up from it cost
// more than a short call. A run that took longer sends the next wait to the
// poll at once, and a run older than the budget (a call that hangs) is not
// waited for, so slow calls cost the cycle no spinning. Input that comes
// meanwhile waits at most the budget. True when a result came: the pass
// delivers it before it looks at input again.
constexpr auto kContractRunSpin = std::chrono::microseconds(100);
inline void spinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
// Under the server mutex: whether the last pass skipped the intake, and the
// count of posted results its scheduler run took in.
bool gIntakeSkipped = false;
uint64_t gResultsTaken = 0;
bool awaitQuickContractRun()
{
    for (;;) {
        if (detail::contractResultsPosted() != gResultsTaken) return true;
        if (gWakePending.load() != 0 || std::chrono::steady_clock::now() >= detail::contractRunDue(kContractRunSpin))
            return false;
        spinPause();
    }
}

// Pass statistics, gathered over about a second of passes: their wall time
// (from the end of one pass's statistics to the next), the part of it the
// intake spent waiting for input, and the process's CPU time, in
// microseconds so that passes shorter than a millisecond still count.
struct PassStatistics {
    timeval last{};
    int64_t cycleUs = 0;
    int64_t idleMs = 0;
    int passes = 0;
    int64_t cpuUs = -1;
};
PassStatistics gPassStatistics;

int64_t processCpuMicroseconds()
{
    rusage r{};
    if (getrusage(RUSAGE_SELF, &r) != 0) return -1;
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}

void passStatistics()
{
    PassStatistics& s = gPassStatistics;
    timeval now;
    gettimeofday(&now, nullptr);
    if (s.last.tv_sec == 0) s.last = now;
    int64_t us = (now.tv_sec - s.last.tv_sec) * 1000000LL + (now.tv_usec - s.last.tv_usec);
    // A clock step or a long stall counts as the longest pass the figures know.
    s.cycleUs += std::clamp<int64_t>(us, 0, 65535000);
    s.last = now;
    ++s.passes;
    if (s.cycleUs < 1000000) return;
    const int count = s.passes;
    if (count > gMaxCycleCounts.load()) gMaxCycleCounts.store(count);
    gCycleCounts.store(count);
    const int64_t cycleMs = s.cycleUs / 1000;
    // A polling intake never waits: the load is the share of passes the
    // busiest second had that this one lacked.
    const int most = gMaxCycleCounts.load();
    const int64_t busy = gIsCyclePollingMode.load() != 0 ? static_cast<int64_t>(most - count) * 100 / most
                                                         : (cycleMs - s.idleMs) * 100 / cycleMs;
    AveBusyTime.store(static_cast<int>(std::clamp<int64_t>(busy, 0, 100)));
    const int64_t cpu = processCpuMicroseconds();
    if (cpu >= 0 && s.cpuUs >= 0) gCpuUsage.store(static_cast<int>((cpu - s.cpuUs) * 100 / s.cycleUs));
    s.cpuUs = cpu;
    s.cycleUs = 0;
    s.idleMs = 0;
    s.passes = 0;
}

// The saved device attributes that every module restores at the first pass.
constexpr const char* kRestoredStockProperties[] = {"ZPOSITION", "DEVMASK", "DEVREGION", "DEVLOCATION",
                                                    "DEVDESCRIPTION"};

// The module's task when the cycle is to run it, else none.
EqmTaskFunction runsBackgroundTask(const ExportListEntry* e)
{
    if (!e->thread.initialized.load() || e->thread.idle.load() || e->thread.exiting.load()) return nullptr;
    return e->backgroundFunction.load();
}

// The due background tasks of the modules (those on a thread of their own
// have no function in their entry), one engine step between two modules.
void runBackgroundTasks()
{
    timeval now;
    gettimeofday(&now, nullptr);
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        const EqmTaskFunction task = runsBackgroundTask(e);
        if (task == nullptr) continue;
        // Milliseconds since the last call, 65535 after a long pause.
        const int64_t sinceS = now.tv_sec - e->lastBackground.tv_sec;
        const int64_t elapsed = sinceS >= 65536 ? 65535 : sinceS * 1000 + (now.tv_usec - e->lastBackground.tv_usec) / 1000;
        const int32_t interval = e->backgroundInterval.load();
        if (sinceS >= 65536 && interval > 65535) continue;
        if (interval > elapsed || (elapsed == 0 && interval != 0)) continue;
        if (!gAllowBkgTaskReentrancy.load() && e->thread.busy.load()) continue;
        e->thread.busy.store(1);
        e->lastBackground = now;
        const bool protect = GetSystemUseDataProtection() != 0 && e->mutexes.hDataProtectionMutex != nullptr &&
                             WaitForMutex(e->mutexes.hDataProtectionMutex, -1) == 0;
        task(e->passUserData ? e->userData : nullptr);
        if (protect) ReleaseSystemMutex(e->mutexes.hDataProtectionMutex);
        e->thread.busy.store(0);
        if (e->next != nullptr) _SystemEngine();
    }
}

// The process ends once: the server pass and the cycle thread may both
// find the halt due.
std::atomic<int> gHalting{0};

[[noreturn]] void endProcess()
{
    // The cycle thread stops the modules as it ends; a stop made on that
    // thread itself stops them here (a module stops once).
    SystemWaitCycleTimer();
    ExitEQPModules();
    // No history file is left half written.
    WaitForMutex(hHistoryCycleMutex, -1);
    std::fflush(nullptr);
    std::exit(gSystemExitCode.load());
}

// An idle server takes in requests and does nothing more: no scheduler,
// alarms, history or statistics. A wake-up posted meanwhile is taken, so
// that the intake's wait is not cut short by it pass after pass.
int idlePass()
{
    gServerCycleState.store(1);
    if (!gInitKospServicesDone.load()) {
        millisleep(gSystemTick);
        return 0;
    }
    if (WaitForMutex(hSystemServerMutex, 0) != 0) {
        millisleep(1);
        return cc::call_not_ready;
    }
    gettimeofday(&thisCycleTime, nullptr);
    AcceptIP(&thisCycleTime);
    takeWakeUp();
    ReleaseSystemMutex(hSystemServerMutex);
    return 0;
}

// A time probe of the pass while the console's "set probe" asks for them.
void probe(const char* label)
{
    if (ttimeprobe.load() != 0) SystemTimeProbe(label);
}

// The application's start-up hook, once per start: the services may start
// with the resources or on the first pass.
std::atomic<int> gInitHookCalled{0};
void callInitHook()
{
    SystemHookFunction hook = zuqSystemInitHook.load();
    if (hook != nullptr && gInitHookCalled.exchange(1) == 0) hook();
}

int hookedFreeResources(int exitAfter)
{
    // Before the kernel mutex: that work may wait for calls of its own.
    hooks::stopServerSideWork();
    // No request is taken in or answered while the server closes; the
    // mutexes in the order of a server pass.
    if (WaitForMutex(hSystemServerMutex, -1) != 0) return cc::mutex_error;
    if (WaitForMutex(hSystemKernelMutex, -1) != 0) {
        ReleaseSystemMutex(hSystemServerMutex);
        return cc::mutex_error;
    }
    CloseServers();
    ReleaseSystemMutex(hSystemKernelMutex);
    ReleaseSystemMutex(hSystemServerMutex);
    KospStopCycler();
    // The process's own links and globals end with the server. A cycle
    // thread that ended before the stop reached it left them open: they
    // close once it has ended, since it serves them.
    SystemWaitCycleTimer();
    if (nConnectionTableEntries.load() > 0 || nglobals.load() > 0) CloseClients(1);
    if (exitAfter) endProcess();
    return 0;
}

void hookedCloseServers() { CloseServers(); }

// The cycle thread stops the modules as it ends; a halt asked for ends the
// process then, whichever thread ran the server pass.
void hookedFreeEQPModules()
{
    FreeEQPModules();
    if (gHaltOnCycleHalt.load() && ServerExitCondition.load() > 0) haltServer();
}

// A kernel reset waits out a module's call under way (its busy and data
// mutexes, one system tick each): a mutex can only be released by the thread
// that holds it, so another thread's is passed over, not unlocked. From
// level 1 on the modules start over.
void resetEquipmentModules(int level)
{
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        for (MutexHandle m : {e->mutexes.hEqmBusyMutex, e->mutexes.hDataProtectionMutex})
            if (m != nullptr && WaitForMutex(m, gSystemTick) == 0) ReleaseSystemMutex(m);
        if (level >= 1) e->thread.initialized.store(0);
    }
}

} // namespace

namespace detail {
void wakeServerCycle()
{
    // The pass that takes the wake-up runs the scheduler (a request's own
    // mark may be spent by its express call meanwhile).
    const uint64_t one = 1;
    if (write(wakeDescriptor(), &one, sizeof one) < 0) {
        // Without a counter the result waits for the next pass.
    }
    gWakePending.store(1);
}

void resetServerCycle()
{
    gInitKospServicesDone = 0;
    gDelayInitKospServices = 0;
    gLastMinuteInitializationDone = 0;
    SystemRunning = 0;
    gPassStatistics = PassStatistics{};
    gIntakeSkipped = false;
    gResultsTaken = 0;
    hSchdThrd = 0;
    useCycleTrigger = 1;
    gHaltOnCycleHalt = 0;
    gSystemExitCode = 0;
    gIsExitingEQPModules = 0;
    gHalting = 0;
    gInitHookCalled = 0;
    zuqSystemInitHook = nullptr;
    zuqSystemFreeHook = nullptr;
    gStartupDebug = 1;
    std::free(srvWorkArea);
    srvWorkArea = nullptr;
    srvWorkAreaSize = 65536;
}
void resetScheduler();
const timeval& lastSchedulerTime();
} // namespace detail

int initKospResources()
{
    chkEndian();
    initIpFromEnv();
    if (gSystemRunningStandAlone.load()) gIgnoreCentralServices.store(1);
    if (const char* v = std::getenv("KOSP_BURSTLIMIT")) SetBurstLimit(std::max(10, std::atoi(v)));
    if (const char* v = std::getenv("KOSP_NETWORKADDRESS_RESOLUTION")) gRespondToServiceRequests.store(strtobool(v));
    if (const char* v = std::getenv("KOSP_USE_GLOBAL_SYNCHRONIZATION")) {
        useGlobalSynchronization.store(strtobool(v) ? 1 : 0);
        feclog("set global synchronization to %s via environment", useGlobalSynchronization.load() ? "TRUE" : "FALSE");
    }
    if (const char* v = std::getenv("KOSP_USE_CYCLE_TRIGGER")) {
        useCycleTrigger.store(strtobool(v) ? 1 : 0);
        feclog("Use Cycle Trigger set to %s via environment", useCycleTrigger.load() ? "TRUE" : "FALSE");
    }
    const SystemVersionRecord* v = SystemVersion();
    feclog("VERSION : %d.%02d.%04d", v->major, v->minor, v->revision[0] * 256 + v->revision[1]);
    feclog("BUILD ID: %d", kospBuildId);
    feclog("OS      : %s", "MACOS");
    gSystemStartupTime.store(std::time(nullptr));
    if (srvWorkArea == nullptr) {
        if (srvWorkAreaSize < kMaxSystemTransportSize + 1) srvWorkAreaSize = kMaxSystemTransportSize + 1;
        // A larger transport size set before the start takes its room.
        if (GetWorkAreaSize() > srvWorkAreaSize) srvWorkAreaSize = GetWorkAreaSize();
        srvWorkArea = static_cast<char*>(std::calloc(1, static_cast<size_t>(srvWorkAreaSize)));
        if (srvWorkArea == nullptr) {
            feclogEx(3, "Work Space %u bytes: insufficient memory", static_cast<unsigned>(srvWorkAreaSize));
            return cc::out_of_server_memory;
        }
    }
    // The stock handlers' scratch area is as large as the work area.
    tmpWorkAreaSize.store(srvWorkAreaSize);
    static const char* const kScanText[] = {"NONE", "FEC directories", "FULL"};
    feclog("Work Area: %u", static_cast<unsigned>(srvWorkAreaSize));
    feclog("Temp Size: %u", static_cast<unsigned>(tmpWorkAreaSize.load()));
    feclog("FEC: is running multi-threaded");
    feclog("FEC HOME : [%.128s]", GetFecHome());
    feclog("Allowed Log File Scanning : %s", kScanText[std::clamp(GetLogFileAllowScan(), 0, 2)]);
    if (reserveTmpWorkArea(tmpWorkAreaSize.load()) == nullptr) {
        feclogEx(3, "Temp Work Space: insufficient memory");
        return cc::out_of_server_memory;
    }
    // The contracts and clients of an earlier start, stopped without its
    // memory freed, end with it.
    detail::freeTables();
    if (ContractList == nullptr) {
        const char* env = std::getenv("FEC_MAXIMUM_NUM_CONTRACTS");
        if (env != nullptr) SetContractListCapacity(std::atoi(env));
        ContractListCapacity = detail::maxNumContracts();
        ContractList = new (std::nothrow) ContractListEntry*[ContractListCapacity]();
        if (ContractList == nullptr) {
            feclogEx(3, "Contract Table: insufficient memory");
            return cc::out_of_server_memory;
        }
        feclog("Contract Table: reserved space for %d entries", ContractListCapacity);
    }
    if (ClnTbl == nullptr) {
        ClientListCapacity = detail::maxNumClients();
        ClnTbl = new (std::nothrow) ClnTblEntry*[ClientListCapacity]();
        if (ClnTbl == nullptr) {
            feclogEx(3, "Client Table: insufficient memory");
            return cc::out_of_server_memory;
        }
        feclog("Client Table: reserved space for %d entries", ClientListCapacity);
    }
    ncontracts = 0;
    nconsumers = 0;
    if (const int rc = detail::initGlobalsTable(); rc != 0) return rc;
    // The configuration, in this order.
    hooks::getFecInfoList();
    GetAliasTable(nullptr);
    hooks::getRegisteredExports();
    hooks::getFecName();
    hooks::getDeniedUsers();
    hooks::getDeniedNets();
    if (gFecNameRegistered.load()) {
        gDelayInitKospServices.store(0);
        return initKospServices();
    }
    gDelayInitKospServices.store(1);
    feclog("delaying system initialization");
    return 0;
}

int RegisterLocalServiceModule()
{
    const int rc = RegisterEquipmentModule("NETWORK", "_SRV__", 1, nullptr, nullptr, nullptr, 0, nullptr);
    if (rc != 0) return rc;
    ExportListEntry* e = getExportListItem("_SRV__");
    if (e == nullptr) return cc::nonexistent_element;
    // The service module answers the network-services group only: it is
    // never registered with the name server.
    e->registrationState = kNeverRegistered;
    return 0;
}

int initServerTransport()
{
    feclog("initializing server transport");
    const char* text = "Cannot map header structures";
    int rc = initControlStructs();
    if (rc == 0) {
        feclog("initializing ip subsystem");
        rc = initIPServer();
        text = rc == 0 ? "server transport initialized" : "UDP/TCP server failed to initialize";
    }
    // The transport keeps the terminal only when standard input is one.
    if (rc == 0 && foregroundTTY.load() && gStartupDebug.load()) std::printf("running in foreground\n");
    if (rc == 0 && !gRunServerCycleInSeparateThread.load()) {
        ::clientTimeout.store(0);
        ::clientTimeoutMsec.store(0);
    }
    feclog("%s : %.32s", text, cc2str(rc));
    return rc;
}

int initKospServices()
{
    if (gInitKospServicesDone.load()) return 0;
    if (!gFecNameRegistered.load()) {
        feclogEx(3, "aborting server initialization : fec name is unknown");
        return kFecNameUnknown;
    }
    feclog("initializing kosp services");
    hooks::clearLastAllowedCaller();
    // The server's own address, before its transport starts.
    getSrvIPAddr();
    if (gRespondToServiceRequests.load()) RegisterLocalServiceModule();
    const int rc = initServerTransport();
    hooks::initAlarmServer();
    kosp::stock::makeStockPropXRefTable();
    if (MinPollingRate.load() < 10) MinPollingRate.store(10);
    // A dead-band the application did not set follows the polling interval.
    if (!gCycleDeadbandFixed.load()) gSystemCycleDeadband.store(MinPollingRate.load());
    callInitHook();
    if (hSchdThrd.load() == 0) hSchdThrd.store(schCreateThread(nullptr));
    hooks::initClient();
    gInitKospServicesDone.store(1);
    gDelayInitKospServices.store(0);
    char caller[17] = {};
    const char* owner = whoami(caller);
    feclog("Caller ID: %.16s, Owner %.16s", caller, owner);
    feclog("kosp services initialized");
    return rc;
}

int RestoreStockValues(ExportListEntry* e)
{
    int code = 0;
    for (const char* property : kRestoredStockProperties) code = hooks::restoreStockPropertyValues(e->localName, property);
    return code;
}

void InitEqpModules()
{
    feclog("startup initialization of equipment modules");
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (e->thread.initialized.load()) {
            feclog("%.6s : already initialized", e->localName);
            continue;
        }
        initEquipmentModule(e);
    }
}

int LastMinuteInitialization()
{
    const bool empty = ExportList.load(std::memory_order_acquire) == nullptr;
    gExportListEmptyInitialization.store(empty ? 1 : 0);
    if (empty) feclogEx(1, "initializing with empty export list!");
    InitEqpModules();
    EquipmentModulesInitialized.store(1);
    if (gDelayInitKospServices.load()) initKospServices();
    else callInitHook();
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        hooks::applyStoredPrpValues(e);
        hooks::applyRegionRules(e);
        RestoreStockValues(e);
        hooks::startFailoverMonitor(e);
        if (gStartupDebug.load()) listModuleExports(e, "");
    }
    feclog("FEC: system marked as running");
    SystemRunning.store(1);
    return 1;
}

void devNamesInitialization()
{
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (!e->hasDeviceListsFromProperties) continue;
        for (PropertyListStruct* head : e->properties)
            for (PropertyListStruct* p = head; p != nullptr; p = p->next) {
                const size_t n = strnlen(p->name, kNameSize);
                if (p->removed || n < 5 || std::strcmp(p->name + n - 4, ".NAM") != 0) continue;
                char base[kNameSize + 1] = {};
                std::memcpy(base, p->name, n - 4);
                AssignDeviceListFromProperty(e->localName, base);
            }
    }
    acquireDeviceNamesFromProperties.store(0);
}

void ExitEQPModules()
{
    gIsExitingEQPModules.store(1);
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (!e->thread.initialized.load()) continue;
        feclog("stopping equipment module %.6s", e->localName);
        exitEquipmentModule(e);
    }
    gIsExitingEQPModules.store(0);
}

namespace {
// The texts of the cycle states; the last one is the stop's.
constexpr const char* kCycleStateText[] = {
    "none",
    "idle",
    "initializing",
    "initializing final step",
    "delaying",
    "accepting requests",
    "inside scheduler",
    "calling equipment module/stock property",
    "acquiring property device names",
    "cleanup activities",
    "checking the alarm watch table",
    "processing alarms",
    "initializing local history subsystem",
    "making local history files",
    "calling equipment modules for local history",
    "writing local history information to disk",
    "removing outdated local history files",
    "sending export information to ENS",
    "checking access locks",
    "checking ACL group information",
    "shutting down",
    "exiting",
};
} // namespace

const char* const* gServerCycleStateStr = kCycleStateText;

int GetServerCycleState(char* text)
{
    const int state = gServerCycleState.load();
    if (text != nullptr) {
        const int n = static_cast<int>(sizeof kCycleStateText / sizeof kCycleStateText[0]);
        std::snprintf(text, 64, "%s", state >= 0 && state < n ? kCycleStateText[state] : "");
    }
    return state;
}

int ServerIsInitialized(const char* module)
{
    const ExportListEntry* e = getExportListItem(module != nullptr ? module : "INTEQM");
    return e != nullptr ? e->thread.initialized.load() : cc::nonexistent_element;
}

int FecIsInitialized() { return gLastMinuteInitializationDone.load(); }
void ResetLastMinuteInitialization() { gLastMinuteInitializationDone.store(0); }
void resetLastMinuteInitialization() { ResetLastMinuteInitialization(); }

void chkEndian()
{
    feclog("%s %s", "MACOS", "host is little endian");
    gEndianness.store(0);
}

namespace {
// The modules stop; the messages of this run are kept. Under the kernel
// mutex. True when modules are registered.
bool stopEquipmentModules()
{
    ExitEQPModules();
    quitServer();
    if (ExportList.load(std::memory_order_acquire) == nullptr) return false;
    dumpMsgTableToFile();
    return true;
}

// A handler still running on a contract thread keeps its module's memory:
// its call ends first (bounded, as the stop's own wait).
void awaitContractRuns()
{
    for (int i = 0; i < 1000 && detail::contractRunsOut() > 0; ++i) millisleep(gSystemTick);
}

// Removes the modules from the head of the list. A module that cannot be
// removed (its server pass holds on) is logged and left registered, so
// that the stop still ends.
void removeEquipmentModules()
{
    ExportListEntry* e = ExportList.load(std::memory_order_acquire);
    while (e != nullptr) {
        char name[7] = {};
        std::memcpy(name, e->localName, 6);
        ExportListEntry* next = e->next;
        feclog("freeing equipment module memory for %.6s", name);
        if (const int rc = RemoveEquipmentModule(name); rc != 0) feclogEx(2, "could not free EQM %.6s : %.32s", name, cc2str(rc));
        e = next;
    }
}
} // namespace

int FreeEQPModules()
{
    // The export registration makes links of its own on its thread: it ends
    // before the kernel reset frees the link table (and before the kernel
    // mutex, since it may wait for calls of its own).
    hooks::stopServerSideWork();
    // In the order of a server pass: a pass under way ends first, and a
    // module's removal, which takes the server mutex, then finds it free.
    if (const int rc = WaitForMutex(hSystemServerMutex, -1); rc != 0) return rc;
    if (const int rc = WaitForMutex(hSystemKernelMutex, -1); rc != 0) {
        ReleaseSystemMutex(hSystemServerMutex);
        return rc;
    }
    const bool modules = stopEquipmentModules();
    _SystemReset(0);
    if (modules) {
        awaitContractRuns();
        removeEquipmentModules();
    }
    hooks::freeHstMemory();
    hooks::freeAlmMemory();
    // Indices start over once no module is left.
    if (ExportList.load(std::memory_order_acquire) == nullptr) gEqmListSize.store(0);
    ReleaseSystemMutex(hSystemKernelMutex);
    ReleaseSystemMutex(hSystemServerMutex);
    feclog("equipment module memory returned to heap");
    return 0;
}

void quitServer()
{
    int running = 0;
    ServerExitCondition.compare_exchange_strong(running, 1);
}

void haltServer()
{
    if (gHalting.exchange(1) != 0) return;
    _SystemStop(1);
}

int SetServerExitCondition(int n)
{
    if (n < 0) return n;
    ServerExitCondition.store(n);
    if (n == 0 || !gIsRunningAsServer.load()) return n;
    // No history file is left half written; the scheduler thread wakes to
    // see the stop.
    const bool held = WaitForMutex(hHistoryCycleMutex, -1) == 0;
    if (SemaphoreHandle s = hSchedulerSemaphore.load()) ReleaseSystemSemaphore(s);
    millisleep(2 * gSystemTick);
    hooks::closeClients(1);
    millisleep(2 * gSystemTick);
    if (held) ReleaseSystemMutex(hHistoryCycleMutex);
    return n;
}

int serverCycle()
{
    probe("server Cycle entered");
    // The stop is counted before anything else: a server closed or freed
    // meanwhile still lets its server-cycle thread reach its end. Until the
    // servers close, a stopping server still answers what it takes in.
    if (ServerExitCondition.load() > 0) {
        gServerCycleState.store(21);
        const int before = ServerExitCondition.fetch_add(1);
        if (before >= 4 && gHaltOnCycleHalt.load() && !gIsExitingEQPModules.load()) haltServer();
    }
    if (ClientListCapacity < 1 || !ServerInitialized.load()) {
        millisleep(gSystemTick);
        return 0;
    }
    if (gServerCycleIdle.load()) return idlePass();
    if (!gLastMinuteInitializationDone.load()) {
        gServerCycleState.store(3);
        bool ran = false;
        if (WaitForMutex(hSystemInitMutex, gSystemTick) == 0) {
            gettimeofday(&thisCycleTime, nullptr);
            LastMinuteInitialization();
            gPassStatistics.last = thisCycleTime;
            ReleaseSystemMutex(hSystemInitMutex);
            ran = true;
        }
        if (!gSystemRunningStandAlone.load()) {
            if (useGlobalSynchronization.load()) hooks::startGlobalSynchronization();
            if (useCycleTrigger.load()) hooks::startCycleTrigger();
        }
        gLastMinuteInitializationDone.store(ran ? 1 : 0);
    }
    if (WaitForMutex(hSystemServerMutex, 0) != 0) {
        millisleep(1);
        return cc::call_not_ready;
    }
    gettimeofday(&thisCycleTime, nullptr);
    if (!gInitKospServicesDone.load()) {
        ReleaseSystemMutex(hSystemServerMutex);
        return 0;
    }
    checkDelayedSystemDataStamp(&thisCycleTime);
    // A scheduler interval of its own runs the scheduler at that interval,
    // however long the dead-band; without one the intake asks for it.
    gServerCycleNeedsScheduler.store(gSchedulerInterval.load() > 0 ? 1 : 0);
    gServerCycleState.store(5);
    // The wake-up that follows a result taken here makes one more pass
    // without a wait. A pass that skipped the intake is followed by one that
    // makes it, however quickly results come.
    const bool resultCame = !gIntakeSkipped && awaitQuickContractRun();
    gIntakeSkipped = resultCame;
    if (!resultCame) {
        probe("server Cycle checking requests");
        AcceptIP(&thisCycleTime);
        gPassStatistics.idleMs += gTimeFdIdle.load();
        probe("server Cycle finished checking requests");
    }
    const bool woken = takeWakeUp() || resultCame;
    timeval now;
    gettimeofday(&now, nullptr);
    // A scheduler interval spaces the scheduler calls of the passes.
    const int sinceScheduler = detail::elapsedMs(detail::lastSchedulerTime(), now);
    const bool schedulerWaits = gSchedulerInterval.load() > 0 && sinceScheduler < gSchedulerInterval.load();
    if (!schedulerWaits &&
        (gServerCycleNeedsScheduler.exchange(0) || woken || sinceScheduler >= gSystemCycleDeadband.load())) {
        gResultsTaken = detail::contractResultsPosted();
        doScheduler(&thisCycleTime, gSystemTick, 0, nullptr, nullptr);
    }
    hooks::serverGlobalsPass();
    if (acquireDeviceNamesFromProperties.load()) {
        gServerCycleState.store(8);
        devNamesInitialization();
    }
    gServerCycleState.store(9);
    CleanupIP(&thisCycleTime);
    CleanupStrandedDatagrams();
    probe("server Cycle finished checking transfer cleanup");
    hooks::serverAlarmPass();
    probe("server Cycle finished checking alarms");
    hooks::serverHistoryPass();
    probe("server Cycle finished checking history");
    // State 17 while exports are sent to the name server.
    hooks::serverExportRegistration();
    // The access pass checks the locks (18) and then the groups (19).
    gServerCycleState.store(18);
    hooks::serverAccessPass();
    if (gRespondToServiceRequests.load()) reAttachToServiceGroup();
    gServerCycleState.store(20);
    hooks::serverFailoverPass();
    hooks::serverManifests();
    passStatistics();
    ReleaseSystemMutex(hSystemServerMutex);
    if (ttimeprobe.load() != 0) {
        SystemTimeProbe("server Cycle returning");
        // A negative count probes on.
        if (ttimeprobe.load() > 0) ttimeprobe.fetch_sub(1);
    }
    return 0;
}

int CloseServers()
{
    hooks::stopServerSideWork();
    // The scheduler thread ends once the stop is set and it is woken.
    quitServer();
    pthread_t t = hSchdThrd.exchange(0);
    if (t != 0) {
        ReleaseSystemSemaphore(hSchedulerSemaphore.load());
        WaitForThreadTermination(&t);
    }
    // A pass under way ends before its sockets close; the passes after it
    // find the server closed.
    const bool held = WaitForMutex(hSystemServerMutex, -1) == 0;
    closeIPServer();
    // The connections' send and receive threads end with their buckets.
    freeBucketList();
    // Closed, the server starts again as at first: a new start opens its
    // ports, learns its name and starts its services anew.
    gInitKospServicesDone.store(0);
    gInitIPServicesDone.store(0);
    gFecNameRegistered.store(0);
    gInitIPClientDone.store(0);
    SystemRunning.store(0);
    hooks::forgetFecInfoList();
    ServerInitialized.store(0);
    if (held) ReleaseSystemMutex(hSystemServerMutex);
    return 0;
}

int freeServerMemory()
{
    feclog("freeing allocated memory");
    flushRedirectedLinkList();
    flushReLnkLst();
    flushBlackLnkLst();
    flushFilterLinks();
    flushWcLst();
    if (SystemHookFunction hook = zuqSystemFreeHook.load()) hook();
    freeServerTransportTables();
    freeFeclogRing();
    if (WaitForMutex(hLinkLstMutex, -1) == 0) {
        rmvTcpClnSckList();
        ReleaseSystemMutex(hLinkLstMutex);
    }
    freeAliasTable();
    detail::freeAccessDeadbands();
    kosp::stock::freeStockPropXRefTable();
    hooks::freeHstMemory();
    hooks::freeAlmMemory();
    hooks::freeSrPrpList();
    freeErrorTable();
    // A module a stop left registered goes now.
    removeEquipmentModules();
    if (ExportList.load(std::memory_order_acquire) == nullptr) gEqmListSize.store(0);
    detail::freeGlobals();
    hooks::freeCentralRegionRules();
    detail::freeTables();
    detail::resetIntake();
    // The client's connection table with its access locks. A client side
    // still up is closed first, so that the next start builds it anew
    // rather than finding it marked ready with its tables gone.
    if (gInitClientDone.load()) CloseClients(1);
    kosp::client::detail::freeLinkTable();
    freeNetGlobals();
    freeUserCommands();
    freeNameServerTables();
    freeMCastAddrList();
    freeTmpWorkArea();
    std::free(srvWorkArea);
    srvWorkArea = nullptr;
    freeClnWorkArea();
    kosp::detail::freeControlStructs();
    freeStructList(1);
    rmvBitFieldList();
    return 0;
}

void installServerKernel()
{
    hooks::initKospResources.install(initKospResources);
    hooks::serverCycle.install(serverCycle);
    hooks::checkTasklist.install(runBackgroundTasks);
    hooks::serverWakeDescriptor.install(wakeDescriptor);
    hooks::refuseRequests.install([](PeerRecord* peer, const char* packet, int length, int code, const char* text) {
        answerRefusedCaller(peer, packet, length, code, text);
    });
    hooks::doScheduler.install([](int wait, int caller) { return doScheduler(&thisCycleTime, wait, caller, nullptr, nullptr); });
    hooks::serverHasModules.install([] { return ExportList.load() != nullptr ? 1 : 0; });
    hooks::serverNeedsCycle.install(
        [] { return ExportList.load() != nullptr || gFecNameRegistered.load() || gDelayInitKospServices.load() ? 1 : 0; });
    hooks::servicesInitialized.install([] { return gInitKospServicesDone.load(); });
    hooks::systemRunning.install([] { return SystemRunning.load(); });
    hooks::lastMinuteInitDone.install([] { return gLastMinuteInitializationDone.load(); });
    hooks::clearLastMinuteInit.install([] { gLastMinuteInitializationDone.store(0); });
    hooks::deviceContext.install([]() -> const char* { return gDeviceContext; });
    hooks::flushContractTable.install([] { flushContractTable(); });
    hooks::serverGlobalsPass.install([] {
        if (ngcasts.load() > 0) doGCast(&thisCycleTime);
    });
    hooks::listSentGlobals.install(listSentGlobals);
    hooks::systemScheduleProperty.install(_SystemScheduleProperty);
    hooks::exportsContextServer.install(exportsContextServer);
    hooks::notifyStateChange.install(notifyStateChange);
    hooks::closeServers.install(hookedCloseServers);
    hooks::freeEQPModules.install(hookedFreeEQPModules);
    hooks::stopEQPModules.install([] {
        if (WaitForMutex(hSystemKernelMutex, -1) != 0) return;
        stopEquipmentModules();
        ReleaseSystemMutex(hSystemKernelMutex);
    });
    hooks::exitEQPModules.install(ExitEQPModules);
    hooks::resetEquipmentModules.install(resetEquipmentModules);
    hooks::clearModulesInitialized.install([] { EquipmentModulesInitialized.store(0); });
    hooks::intakeHasPendingWork.install([] { return StaleData.load() != 0 ? 1 : 0; });
    hooks::askForScheduler.install([] { gServerCycleNeedsScheduler.store(1); });
    hooks::freeServerMemory.install([] { freeServerMemory(); });
    hooks::systemFreeResources.install(hookedFreeResources);
    hooks::findModuleState.install([](const char* module) -> EqmThreadState* {
        ExportListEntry* e = getExportListItem(module);
        return e != nullptr ? &e->thread : nullptr;
    });
    hooks::getConsumerRequest.install([](PeerRecord* peer, const char* message, int length) {
        // The transport's records of the server's clients are client entries.
        return getConsumerRequest(reinterpret_cast<ClnTblEntry*>(peer), message, length);
    });
    hooks::locateConsumer.install([](const sockaddr_storage* address, int clearSocket) -> PeerRecord* {
        ClnTblEntry* client = locateClient(address, clearSocket);
        return client != nullptr ? &client->peer : nullptr;
    });
    hooks::refuseConsumerRequest.install([](PeerRecord* peer, const char* message, int length) {
        answerRefusedClient(peer, message, length);
    });
    hooks::peerNoLongerListens.install(dropUnlisteningClient);
    hooks::clearClientTableSocket.install([](int socket) {
        // Under the lock that answers are made under: none that began before
        // still has the socket when it is closed.
        const bool locked = WaitForMutex(hSystemKernelMutex, -1) == 0;
        for (int i = 0; ClnTbl != nullptr && i < nconsumers.load(); ++i)
            if (ClnTbl[i]->peer.socket == socket) ClnTbl[i]->peer.socket = 0;
        if (locked) ReleaseSystemMutex(hSystemKernelMutex);
    });
    hooks::connectionHoldsContract.install([](int socket) {
        for (int i = 0; ContractList != nullptr && i < ncontracts.load(); ++i) {
            const ContractListEntry* c = ContractList[i];
            if (c == nullptr || c->state == CS_AVAILABLE) continue;
            for (const ContractConsumer* k = c->consumers; k != nullptr; k = k->next)
                if (k->client != nullptr && k->client->peer.socket == socket) return 1;
        }
        return 0;
    });
    hooks::execLocalLink.install([](const char* module, const char* rest, const char* property, DTYPE* output,
                                    DTYPE* input, int access) {
        if (module == nullptr || getExportListItem(module) == nullptr) return -1;
        char name[140];
        std::snprintf(name, sizeof name, "%.6s/%.128s", module, rest != nullptr ? rest : "");
        return ExecLocalLink(name, property, output, input, access);
    });
    detail::installExecutionHooks();
    detail::installCallContextHooks();
    detail::installServerSettingsHooks();
}

int SystemInit()
{
    // The services of the libraries above the server, unless a registration
    // installed them already.
    StartServerServices();
    // A server linked without the services library answers 38 to every
    // stock property: say so where its author looks.
    if (!ServerServiceAdded("stock")) {
        static const char kNoServices[] =
            "no server services linked: stock properties are not served (link kosp_services with "
            "-Wl,--undefined=kosp_server_services)";
        feclogEx(kLogWarn, "%s", kNoServices);
        std::fprintf(stderr, "%s\n", kNoServices);
    }
    installServerKernel();
    const int code = _SystemInit(0);
    if (code != 0) return code;
    // The polling interval the environment or the application set survives
    // the cycle timer's start, which sets the client's default.
    const int16_t polling = MinPollingRate.load();
    const int rc = SystemStartCycleTimer();
    MinPollingRate.store(polling);
    return rc;
}

int SystemStop()
{
    _SystemStop(0);
    // Contract threads still inside a handler finish their call.
    for (int i = 0; i < 1000 && kosp::detail::runtimeThreadsAlive() > 0; ++i) millisleep(gSystemTick);
    if (kosp::detail::runtimeThreadsAlive() > 0) return cc::operation_busy;
    // The cycle threads and the globals and multicast receivers ended with
    // the stop: nobody else waits for them, and a new start launches its own.
    retireCycleThreads();
    joinClientReceiveThreads();
    // Stopped, no longer stopping: modules may be registered for a new
    // start, whose first pass initialises them.
    ServerExitCondition.store(0);
    gLastMinuteInitializationDone.store(0);
    EquipmentModulesInitialized.store(0);
    gExportListEmptyInitialization.store(0);
    gInitHookCalled.store(0);
    return 0;
}

namespace detail {
void resetKernel()
{
    resetTables();
    resetIntake();
    resetExecution();
    resetDelivery();
    resetScheduler();
    resetServerCycle();
    resetCallContext();
    resetGlobals();
    resetServerSettings();
}
} // namespace detail

namespace {
// The model's reset reaches the kernel's tables through this.
[[maybe_unused]] const bool gResetInstalled = (detail::setKernelReset(detail::resetKernel), true);
} // namespace

} // namespace kosp::server
