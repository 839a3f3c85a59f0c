#include <pthread.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "kosp/net/send_path.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/kernel_detail.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/model/server_reset.h"

namespace kosp::server {

namespace {
std::atomic<int> gInitKospServicesDone{0};
std::atomic<int> gLastMinuteInitializationDone{0};
std::atomic<int> SystemRunning{0};
std::atomic<pthread_t> hSchedulerThread{0};

void runBackgroundTasks()
{
    timeval now;
    gettimeofday(&now, nullptr);
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (e->backgroundFunction == nullptr || !e->thread.initialized.load() || e->thread.idle.load() ||
            e->thread.exiting.load())
            continue;
        const int64_t dueMs = e->lastBackground.tv_sec * 1000LL + e->lastBackground.tv_usec / 1000 + e->backgroundInterval;
        if (now.tv_sec * 1000LL + now.tv_usec / 1000 < dueMs) continue;
        e->lastBackground = now;
        e->thread.busy.store(1);
        e->backgroundFunction(e->passUserData ? e->userData : nullptr);
        e->thread.busy.store(0);
    }
}

// The first pass: the modules are initialised and the scheduler thread
// starts.
void lastMinuteInitialization()
{
    gServerCycleState.store(3);
    hooks::clearLastAllowedCaller();
    if (WaitForMutex(hSystemInitMutex, -1) == 0) {
        for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
            initEquipmentModule(e);
        EquipmentModulesInitialized.store(1);
        ReleaseSystemMutex(hSystemInitMutex);
    }
    const int transport = initIPServer();
    if (transport != 0) feclogEx(2, "server transport not started : %.32s", cc2str(transport));
    if (hSchedulerThread.load() == 0) hSchedulerThread.store(schCreateThread(nullptr));
    gInitKospServicesDone.store(1);
    SystemRunning.store(1);
    gLastMinuteInitializationDone.store(1);
}

int hookedFreeResources(int)
{
    // No request is taken in or answered while the server closes.
    if (WaitForMutex(hSystemKernelMutex, -1) != 0) return cc::mutex_error;
    CloseServers();
    ReleaseSystemMutex(hSystemKernelMutex);
    KospStopCycler();
    return 0;
}

void hookedCloseServers() { CloseServers(); }

void hookedFreeModules()
{
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        exitEquipmentModule(e);
}

} // namespace

namespace detail {
void resetServerCycle()
{
    gInitKospServicesDone = 0;
    gLastMinuteInitializationDone = 0;
    SystemRunning = 0;
    hSchedulerThread = 0;
    std::free(srvWorkArea);
    srvWorkArea = nullptr;
    srvWorkAreaSize = 65536;
}
void resetScheduler();
const timeval& lastSchedulerTime();
} // namespace detail

int initKospResources()
{
    gSystemStartupTime.store(std::time(nullptr));
    if (srvWorkArea == nullptr) {
        if (srvWorkAreaSize < kMaxSystemTransportSize + 1) srvWorkAreaSize = kMaxSystemTransportSize + 1;
        srvWorkArea = static_cast<char*>(std::calloc(1, static_cast<size_t>(srvWorkAreaSize)));
        if (srvWorkArea == nullptr) return cc::out_of_server_memory;
    }
    if (ContractList == nullptr) {
        const char* env = std::getenv("FEC_MAXIMUM_NUM_CONTRACTS");
        if (env != nullptr) SetContractListCapacity(std::atoi(env));
        ContractListCapacity = detail::maxNumContracts();
        ContractList = new (std::nothrow) ContractListEntry*[ContractListCapacity]();
        if (ContractList == nullptr) return cc::out_of_server_memory;
    }
    if (ClnTbl == nullptr) {
        ClientListCapacity = detail::maxNumClients();
        ClnTbl = new (std::nothrow) ClnTblEntry*[ClientListCapacity]();
        if (ClnTbl == nullptr) return cc::out_of_server_memory;
    }
    const char* burst = std::getenv("KOSP_BURSTLIMIT");
    if (burst != nullptr && std::atoi(burst) >= 10) gBurstLimit.store(std::atoi(burst));
    ncontracts = 0;
    nconsumers = 0;
    GetAliasTable(nullptr);
    hooks::getDeniedUsers();
    hooks::getDeniedNets();
    return 0;
}

int serverCycle()
{
    if (!ServerInitialized.load()) {
        millisleep(gSystemTick);
        return 0;
    }
    if (ServerExitCondition.load() > 0) {
        ServerExitCondition.fetch_add(1);
        gServerCycleState.store(21);
        return 0;
    }
    if (WaitForMutex(hSystemServerMutex, 0) != 0) {
        millisleep(1);
        return cc::call_not_ready;
    }
    if (!gLastMinuteInitializationDone.load()) lastMinuteInitialization();
    gettimeofday(&thisCycleTime, nullptr);
    gServerCycleState.store(5);
    AcceptIP(&thisCycleTime);
    timeval now;
    gettimeofday(&now, nullptr);
    if (gServerCycleNeedsScheduler.exchange(0) ||
        detail::elapsedMs(detail::lastSchedulerTime(), now) >= gSystemCycleDeadband.load())
        doScheduler(&thisCycleTime, gSystemTick, 0, nullptr, nullptr);
    hooks::serverGlobalsPass();
    gServerCycleState.store(9);
    CleanupIP(&thisCycleTime);
    CleanupStrandedDatagrams();
    hooks::serverAlarmPass();
    hooks::serverHistoryPass();
    hooks::serverExportRegistration();
    hooks::serverAccessPass();
    hooks::serverFailoverPass();
    hooks::serverManifests();
    gServerCycleState.store(1);
    ReleaseSystemMutex(hSystemServerMutex);
    return 0;
}

int CloseServers()
{
    closeIPServer();
    // The connections' send and receive threads end with their buckets.
    freeBucketList();
    // The scheduler thread ends once the stop is set and it is woken.
    if (ServerExitCondition.load() == 0) ServerExitCondition.store(4);
    pthread_t t = hSchedulerThread.exchange(0);
    if (t != 0) {
        ReleaseSystemSemaphore(hSchedulerSemaphore.load());
        WaitForThreadTermination(&t);
    }
    return 0;
}

int freeServerMemory()
{
    detail::resetTables();
    detail::resetIntake();
    std::free(srvWorkArea);
    srvWorkArea = nullptr;
    return 0;
}

void installServerKernel()
{
    hooks::initKospResources.install(initKospResources);
    hooks::serverCycle.install(serverCycle);
    hooks::checkTasklist.install(runBackgroundTasks);
    hooks::doScheduler.install([](int wait, int caller) { return doScheduler(&thisCycleTime, wait, caller, nullptr, nullptr); });
    hooks::serverHasModules.install([] { return ExportList.load() != nullptr ? 1 : 0; });
    hooks::serverNeedsCycle.install(
        [] { return ExportList.load() != nullptr || gFecNameRegistered.load() ? 1 : 0; });
    hooks::servicesInitialized.install([] { return gInitKospServicesDone.load(); });
    hooks::systemRunning.install([] { return SystemRunning.load(); });
    hooks::lastMinuteInitDone.install([] { return gLastMinuteInitializationDone.load(); });
    hooks::clearLastMinuteInit.install([] { gLastMinuteInitializationDone.store(0); });
    hooks::deviceContext.install([]() -> const char* { return gDeviceContext; });
    hooks::flushContractTable.install([] { flushContractTable(); });
    hooks::closeServers.install(hookedCloseServers);
    hooks::freeEQPModules.install(hookedFreeModules);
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
    hooks::clearClientTableSocket.install([](int socket) {
        for (int i = 0; ClnTbl != nullptr && i < nconsumers.load(); ++i)
            if (ClnTbl[i]->peer.socket == socket) ClnTbl[i]->peer.socket = 0;
    });
    detail::installExecutionHooks();
}

int SystemInit()
{
    installServerKernel();
    const int code = _SystemInit(0);
    if (code != 0) return code;
    return SystemStartCycleTimer();
}

int SystemStop()
{
    _SystemStop(0);
    // Contract threads still inside a handler finish their call.
    for (int i = 0; i < 1000 && kosp::detail::runtimeThreadsAlive() > 0; ++i) millisleep(gSystemTick);
    return kosp::detail::runtimeThreadsAlive() == 0 ? 0 : cc::operation_busy;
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
}
} // namespace detail

namespace {
// The model's reset reaches the kernel's tables through this.
[[maybe_unused]] const bool gResetInstalled = (detail::setKernelReset(detail::resetKernel), true);
} // namespace

} // namespace kosp::server
