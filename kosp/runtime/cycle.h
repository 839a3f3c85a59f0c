#pragma once
// The cycle timer: the thread "tcycler" that runs pass after pass of the
// system cycle (server cycle or its thread, background tasks, client cycle,
// warm restart), its start at load or on request, its stop and the exit hook;
// the small timing aids of the cycle.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "kosp/runtime/mutexes.h"

extern std::atomic<int> gIsDynamicLoad;
extern std::atomic<int> cycleStarted;
extern std::atomic<int> cycleTerminated;
extern std::atomic<int> cycle_busy;
extern std::atomic<int> gSystemInitialized;
extern std::atomic<pthread_t> hTmrThread;
extern std::atomic<int> gTmrThreadDetached;
extern std::atomic<int> gIsClosingDynamic;
extern std::atomic<int> ttimeprobe;

// Milliseconds between looks while the runtime is not initialised (20).
extern std::atomic<int> gSystemDelay;
// The server cycle runs on its own thread "SrvCycle" (1); when off, each
// pass of the system cycle runs it.
extern std::atomic<int> gRunServerCycleInSeparateThread;
void SetRunServerCycleInSeparateThread(int flag);
int GetRunServerCycleInSeparateThread();
extern std::atomic<int16_t> MinPollingRate;
extern std::atomic<int16_t> MaxPollingRate;

extern std::atomic<int> gNeedWarmRestart;

void KospLoadCycler();
void KospStopCyclerEpilog();
int SystemSetCycleTimer();
int SystemStartCycleTimer();
int KospStartCycler();
void InitCycleMutexSet();
int killCycleTimer();
int SystemKillCycleTimer();
void KospStopCycler();
void SystemWaitCycleTimer();
pthread_t cycleCreateThread();
int cycleTmrTask();
int cycleInitTask(int flag);
int _SystemCycle(int foreground);
int _SystemEngine();
void SystemReInit(int idleSeconds);
void SetSystemReinitIdleTime(int seconds);
void _SystemReInit();
void SystemTimeProbe(const char* label);
void _SystemDelay(int milliseconds);
void cyclog(const char* format, ...) __attribute__((format(printf, 1, 2)));
int LaunchRuntimeDebugWindow();
