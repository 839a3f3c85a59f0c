#pragma once
// The kernel of a kosp process: the server start (_SystemInit), stop
// (_SystemStop) and reset (_SystemReset), the application's hooks around
// them, the equipment-module lock, the server's waiting and idle states, the
// survey of the system mutexes and a few small services.
#include <atomic>
#include <cstdint>
#include <ctime>

#include "kosp/runtime/mutexes.h"

extern std::atomic<int> ServerInitialized;
// 0 while running; _SystemStop sets 4 (the cycle timer ends), the
// server-cycle thread ends at 5.
extern std::atomic<int> ServerExitCondition;
// While set the server answers requests with 152 "not initialized".
extern std::atomic<int> ServerWaiting;
extern std::atomic<int> gServerCycleState;
extern std::atomic<int> gEqmSyncLockCount;
extern std::atomic<time_t> gSystemStartupTime;
// Pending work reported by the server and client cycles.
extern std::atomic<int> ReturnToServerCycle;
extern std::atomic<int> ReturnToClientCycle;
// Set while the thread of the client cycle waits in its poll (the client's
// receive step, or the intake's when the server cycle shares the thread):
// a caller then leaves the cycle to it.
extern std::atomic<int> gWaitingOnSelect;
// The idle state that modules initialised from now on start with.
extern std::atomic<int> gEqmInitializedIdleState;

using SystemHookFunction = void (*)();
extern std::atomic<SystemHookFunction> preSysIniFcn;
extern std::atomic<SystemHookFunction> postSysIniFcn;
extern std::atomic<SystemHookFunction> postSysCycFcn;

struct SystemVersionRecord {
    uint8_t major;
    uint8_t minor;
    uint8_t revision[2];   // most significant byte first
};

int _SystemInit(int foreground);
int _SystemStop(int arg);
int _SystemReset(int level);

void SetPreSystemInitFunction(SystemHookFunction function);
void SetPostSystemInitFunction(SystemHookFunction function);
void SetSystemCleanupFunction(SystemHookFunction function);

int LockEquipmentModules();
int UnlockEquipmentModules();

int GetServerInitialization();
int GetServerWaiting();
void SetServerWaiting(int flag);
int GetServerIdleState(const char* module);
void SetServerIdleState(const char* module, int state);

int isMutexBusy(MutexHandle mutex);
int dumpSemaphores();
const SystemVersionRecord* SystemVersion();
// The library's build number.
extern const int kospBuildId;
// "major.minor.patch:build" of the library: the patch is the whole
// revision, the build kospBuildId. The one text servers report.
const char* GetSystemVersionString();
// The code's text, "[not a system error code!]" for a code outside the
// table, "[null pointer passed!]" for a null buffer.
const char* GetSystemErrorString(int code, char* buffer);
int SystemGetMemory();
