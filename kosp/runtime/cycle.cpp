#include "kosp/runtime/cycle.h"

#include "kosp/runtime/console.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kosp/runtime/console_output.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/timestamps.h"

std::atomic<int> gIsDynamicLoad{0};
std::atomic<int> cycleStarted{0};
std::atomic<int> cycleTerminated{0};
std::atomic<int> cycle_busy{0};
std::atomic<int> gSystemInitialized{0};
std::atomic<pthread_t> hTmrThread{0};
std::atomic<int> gTmrThreadDetached{0};
std::atomic<int> gIsClosingDynamic{0};
std::atomic<int> ttimeprobe{0};
std::atomic<int> gSystemDelay{20};
std::atomic<int> gRunServerCycleInSeparateThread{1};
std::atomic<int16_t> MinPollingRate{20};
std::atomic<int16_t> MaxPollingRate{10};
std::atomic<int> gNeedWarmRestart{0};

void SetRunServerCycleInSeparateThread(int flag) { gRunServerCycleInSeparateThread.store(flag != 0 ? 1 : 0); }
int GetRunServerCycleInSeparateThread() { return gRunServerCycleInSeparateThread.load(); }

namespace {

// The cycle mutexes are not part of the system mutex set: they survive its
// closing and live as long as the process.
SystemMutex cyclerStartMutex;
SystemMutex cyclerStopMutex;
MutexHandle const hCyclerStartMutex = &cyclerStartMutex;
MutexHandle const hCyclerStopMutex = &cyclerStopMutex;
std::once_flag cycleMutexesOnce;

std::atomic<int> reinitCountdown{5};

// The last time probe; zero seconds: none yet.
std::mutex probeLock;
timeval lastProbe{};

void sleepTick()
{
    if (gSystemTick >= 1) millisleep(gSystemTick);
}

// Takes the duty of joining the cycle thread, once, under the stop mutex;
// the join itself runs outside it, so a stop can still reach the thread.
pthread_t claimCycleThread()
{
    if (WaitForMutex(hCyclerStopMutex, -1) != 0) return 0;
    pthread_t thread = 0;
    if (!gTmrThreadDetached.load()) {
        thread = hTmrThread.exchange(0);
        gTmrThreadDetached.store(1);
    }
    ReleaseSystemMutex(hCyclerStopMutex);
    return thread;
}

void joinCycleThread()
{
    pthread_t thread = claimCycleThread();
    if (thread != 0 && !pthread_equal(thread, pthread_self())) WaitForThreadTermination(&thread);
}

// One guarded pass; the caller has taken cycle_busy.
int guardedPass()
{
    const int result = _SystemCycle(foregroundTTY.load());
    cycle_busy.store(0);
    if (ServerExitCondition.load() >= 4) cycleTerminated.store(1);
    return result;
}

void* cycleTmrThread(void*)
{
    SetThreadName("tcycler");
    if (WaitForMutex(hCyclerStartMutex, -1) != 0) {
        feclog("cycleTmrThread: start cycler mutex unavailable !");
        runtimeThreadEnds();
        return nullptr;
    }
    while (!cycleTerminated.load()) {
        if (!gSystemInitialized.load()) {
            millisleep(gSystemDelay.load());
            continue;
        }
        int idle = 0;
        if (!cycle_busy.compare_exchange_strong(idle, 1)) {
            // A pass of cycleTmrTask runs in another thread.
            millisleep(1);
            continue;
        }
        guardedPass();
    }
    cycleStarted.store(0);
    kosp::hooks::closeServers();
    kosp::hooks::freeEQPModules();
    // An ended thread cannot own the system cycle: the thread of a new start
    // must be able to take it.
    releaseSystemCycleOwnership();
    // The thread is joined by the stop, SystemWaitCycleTimer or the exit
    // hook: it never detaches itself under a waiter.
    ReleaseSystemMutex(hCyclerStartMutex);
    runtimeThreadEnds();
    return nullptr;
}

// Recursive by their initialiser; creating them opens them for use.
void initCycleMutexes()
{
    cyclerStartMutex.name = "CyclerStartMutex";
    cyclerStopMutex.name = "CyclerStopMutex";
    for (SystemMutex* m : {&cyclerStartMutex, &cyclerStopMutex}) {
        m->open.store(1);
        pthread_mutex_lock(&m->mutex);
        pthread_mutex_unlock(&m->mutex);
    }
}

} // namespace

void InitCycleMutexSet()
{
    std::call_once(cycleMutexesOnce, initCycleMutexes);
}

void KospLoadCycler()
{
    gIsDynamicLoad.store(1);
    const char* start = getenv("KOSP_START_CYCLER");
    if (start != nullptr && strnicmp(start, "TRUE", 5) == 0) {
        SystemSetCycleTimer();
        return;
    }
    InitCycleMutexSet();
}

void KospStopCyclerEpilog()
{
    gIsClosingDynamic.store(1);
    const bool running = !cycleTerminated.load();
    if (running) {
        killCycleTimer();
        millisleep(20);
    }
    // The cycle thread closes the servers and frees the modules on its way
    // out: the memory is freed after it.
    joinCycleThread();
    retireCycleThreads();
    if (running) kosp::hooks::freeServerMemory();
}

pthread_t cycleCreateThread()
{
    cycleTerminated.store(0);
    pthread_t thread = 0;
    if (createRuntimeThread(&thread, nullptr, cycleTmrThread, nullptr) != 0) return 0;
    return thread;
}

int SystemSetCycleTimer()
{
    InitSystemMutexSet();
    InitCycleMutexSet();
    if (WaitForMutex(hCyclerStopMutex, -1) != 0) {
        feclog("SystemSetCycleTimer: stop cycler mutex unavailable !");
        return -1;
    }
    if (!cycleStarted.load()) {
        cycleStarted.store(1);
        // A thread of an earlier start that has ended but was not waited for.
        joinCycleThread();
        kosp::hooks::initClient();
        gSystemInitialized.store(1);
        MinPollingRate.store(20);
        MaxPollingRate.store(20);
        const pthread_t thread = cycleCreateThread();
        hTmrThread.store(thread);
        gTmrThreadDetached.store(thread == 0 ? 1 : 0);
        millisleep(20);
    }
    return ReleaseSystemMutex(hCyclerStopMutex);
}

int SystemStartCycleTimer()
{
    return SystemSetCycleTimer();
}

int KospStartCycler()
{
    return SystemSetCycleTimer();
}

int killCycleTimer()
{
    InitCycleMutexSet();
    if (WaitForMutex(hCyclerStopMutex, -1) != 0) {
        feclog("SystemKillCycleTimer: stop cycler mutex unavailable !");
        return -1;
    }
    if ((!cycleStarted.load() && !gIsClosingDynamic.load()) || cycleTerminated.load()) {
        feclog("attempt to kill timer refused : cycle %s",
               cycleTerminated.load() ? "already terminated" : "not started");
        ReleaseSystemMutex(hCyclerStopMutex);
        return 0;
    }
    kosp::hooks::closeClientLinks();
    cycleTerminated.store(1);
    feclog("terminating local cycle");
    millisleep(2 * gSystemDelay.load());
    ReleaseSystemMutex(hCyclerStopMutex);
    const int busy = WaitForMutex(hCyclerStartMutex, gSystemTick);
    if (busy != 0) return busy;
    kosp::hooks::closeClients(1);
    CloseClientMutexSet();
    CloseSystemMutexSet();
    const int result = ReleaseSystemMutex(hCyclerStartMutex);
    joinCycleThread();
    return result;
}

int SystemKillCycleTimer()
{
    return killCycleTimer();
}

void KospStopCycler()
{
    if (cycleTerminated.load()) return;
    killCycleTimer();
    millisleep(20);
}

void SystemWaitCycleTimer()
{
    InitCycleMutexSet();
    joinCycleThread();
}

int cycleTmrTask()
{
    if (!gSystemInitialized.load()) {
        millisleep(gSystemDelay.load());
        return 0;
    }
    if (cycleTerminated.load()) return 0;
    int idle = 0;
    if (!cycle_busy.compare_exchange_strong(idle, 1)) return 0;
    return guardedPass();
}

int cycleInitTask(int flag)
{
    const int result = flag ? _SystemInit(0) : kosp::hooks::initClient();
    gSystemInitialized.store(1);
    MinPollingRate.store(20);
    MaxPollingRate.store(20);
    return result;
}

int _SystemCycle(int foreground)
{
    if (ttimeprobe.load()) SystemTimeProbe("SystemCycle entered");
    if (!isAllowedSystemCycle()) {
        sleepTick();
        return 0;
    }
    if (!systemCyclePriorityHandled()) fixSystemCyclePriority();
    foregroundTTY.store(foreground ? kosp::hooks::isInForeground() : 0);
    bool busy = false;
    if (gRunServerCycleInSeparateThread.load()) {
        if (gNeedToStartSrvCycleThread.load()) srvCycleCreateThread(nullptr);
        if (gIsRunningAsServer.load() && !kosp::hooks::servicesInitialized()) millisleep(1);
    } else if (kosp::hooks::serverNeedsCycle()) {
        kosp::hooks::serverCycle();
        busy = true;
    }
    kosp::hooks::checkTasklist();
    if (kosp::hooks::clientHasWork()) {
        kosp::hooks::clientCycle();
        busy = true;
    }
    if (gNeedWarmRestart.load()) _SystemReInit();
    if (!busy) sleepTick();
    if (ttimeprobe.load()) SystemTimeProbe("SystemCycle returning");
    if (!gIsRunningAsServer.load() && ttimeprobe.load() >= 1) ttimeprobe.fetch_sub(1);
    return ReturnToServerCycle.load() | ReturnToClientCycle.load();
}

int _SystemEngine()
{
    if (kosp::hooks::serverHasModules() && !gRunServerCycleInSeparateThread.load()) kosp::hooks::serverCycle();
    if (kosp::hooks::clientHasLinks()) return kosp::hooks::clientCycle();
    return 0;
}

void SystemReInit(int idleSeconds)
{
    gReinitIdleTime.store(idleSeconds);
    gNeedWarmRestart.store(1);
}

void SetSystemReinitIdleTime(int seconds)
{
    gReinitIdleTime.store(seconds < 0 ? 0 : seconds);
}

void _SystemReInit()
{
    if (reinitCountdown.fetch_sub(1) > 0) return;
    gNeedWarmRestart.store(0);
    kosp::hooks::flushContractTable();
    kosp::hooks::setServerCycleIdle(1);
    // The modules registered before the start are served again after the
    // restart: they are stopped here, not removed.
    kosp::hooks::stopEQPModules();
    freeUserCommands();
    ServerExitCondition.store(0);
    kosp::hooks::clearModulesInitialized();
    if (auto fcn = postSysCycFcn.load()) fcn();
    reinitCountdown.store(5);
    // The server-cycle thread serves on through the restart (the modules
    // stay registered): a second one would run the server cycle twice at
    // once, on the same tables and sockets.
    if (!gSrvThreadAlive.load()) gNeedToStartSrvCycleThread.store(1);
    if (gReinitIdleTime.load() >= 1) reinitCreateThread();
    else _reinit(0);
}

void SystemTimeProbe(const char* label)
{
    if (label == nullptr) label = "";
    timeval now{};
    gettimeofday(&now, nullptr);
    timeval then{};
    {
        std::lock_guard<std::mutex> lock(probeLock);
        then = lastProbe;
        lastProbe = now;
    }
    if (then.tv_sec == 0 || strcmp(label, "probestart") == 0) return;
    const long long ms = static_cast<long long>(now.tv_sec - then.tv_sec) * 1000 + (now.tv_usec - then.tv_usec) / 1000;
    ttyoutput("%.64s: [%d] %d sec %d msec since last probe\n", label, ttimeprobe.load(), static_cast<int>(ms / 1000),
              static_cast<int>(ms % 1000));
}

void _SystemDelay(int milliseconds)
{
    if (milliseconds == 0) return;
    if (milliseconds > 0) {
        millisleep(milliseconds);
        return;
    }
    for (;;) millisleep(1000);
}

void cyclog(const char* format, ...)
{
    char line[513];
    va_list args;
    va_start(args, format);
    vsnprintf(line, 512, format, args);
    va_end(args);
    const size_t n = strlen(line);
    if (n == 0 || line[n - 1] != '\n') strcat(line, "\n");
    FILE* file = fopen("cycler.log", "a");
    if (file == nullptr) return;
    fputs(line, file);
    fclose(file);
}

int LaunchRuntimeDebugWindow()
{
    return 0;
}

// The library's load-time initialiser, and the exit hook registered after
// it: at exit the hook runs before the state built at load is destroyed.
__attribute__((constructor)) static void kospCycleLoadHook()
{
    KospLoadCycler();
    atexit(KospStopCyclerEpilog);
}

namespace kosp::detail {

void resetCycleState()
{
    gIsDynamicLoad = 1;
    cycleStarted = 0;
    cycleTerminated = 0;
    cycle_busy = 0;
    gSystemInitialized = 0;
    hTmrThread = 0;
    gTmrThreadDetached = 0;
    gIsClosingDynamic = 0;
    ttimeprobe = 0;
    gSystemDelay = 20;
    gRunServerCycleInSeparateThread = 1;
    MinPollingRate = 20;
    MaxPollingRate = 10;
    gNeedWarmRestart = 0;
    reinitCountdown = 5;
    std::lock_guard<std::mutex> lock(probeLock);
    lastProbe = {};
}

} // namespace kosp::detail
