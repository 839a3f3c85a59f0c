#pragma once

#include <atomic>
#include <pthread.h>

// The system mutex set and the system semaphores of the kosp runtime.
//
// Every mutex is recursive and lives as long as the process: closing a
// mutex only marks it closed (waits on it then fail with EINVAL), so a
// thread still waiting at shutdown never meets a destroyed object.

struct SystemMutex {
    pthread_mutex_t mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    const char* name = nullptr;
    std::atomic<int> open{0};
    SystemMutex* nextModuleMutex = nullptr;
};
using MutexHandle = SystemMutex*;

// The handles of the system mutex set; constant for the life of the process
// and usable once the set is initialised.
extern MutexHandle const hSystemInitMutex;
extern MutexHandle const hSystemServerMutex;
extern MutexHandle const hSystemKernelMutex;
extern MutexHandle const hCycleTriggerMutex;
extern MutexHandle const hSystemClientMutex;
extern MutexHandle const hSystemGlobalsUpdateMutex;
extern MutexHandle const hSystemMCastUpdateMutex;
extern MutexHandle const hLinkCbMutex;
extern MutexHandle const hLinkTblMutex;
extern MutexHandle const hXferMutex;
extern MutexHandle const hSndMutex;
extern MutexHandle const hDpdLinkMutex;
extern MutexHandle const hMcaLinkMutex;
extern MutexHandle const hLwdLinkMutex;
extern MutexHandle const hLinkDataMutex;
extern MutexHandle const hLinkLstMutex;
extern MutexHandle const hTcpBucketMutex;
extern MutexHandle const hEnsMutex;
extern MutexHandle const hTxMutex;
extern MutexHandle const hAttrMutex;
extern MutexHandle const hGeneralMutex;
extern MutexHandle const hSrvTblMutex;
extern MutexHandle const hStkAccessMutex;
extern MutexHandle const hLinkQueueMutex;
extern MutexHandle const hClientTableMutex;
extern MutexHandle const hContractTableMutex;
extern MutexHandle const hLogMutex;
extern MutexHandle const hDbMutex;
extern MutexHandle const hCsvMutex;
extern MutexHandle const hMfMutex;
extern MutexHandle const hHistoryTableMutex;
extern MutexHandle const hHistoryCycleMutex;
extern MutexHandle const hAlmTblMutex;

// 1 while the set exists.
extern std::atomic<int> gSystemMutexSetInitialized;
// Busy mark of the stock property handler; cleared when the set is created
// or closed.
extern std::atomic<int> gStockResourceBusy;

// The system tick in milliseconds, the unit of most mutex waits.
inline constexpr int gSystemTick = 10;

// The two mutexes of an equipment module. The server keeps one per module
// (in its export-list entry); eqmInitMutexSet fills the handles.
struct EqmMutexSet {
    char moduleName[7] = {};
    MutexHandle hEqmBusyMutex = nullptr;
    MutexHandle hDataProtectionMutex = nullptr;
};

int InitMutex(MutexHandle* handle);
int InitSystemMutexSet();
int CloseSystemMutexSet();
int CloseClientMutexSet();
int CloseSystemMutex(MutexHandle handle);

// Takes a mutex: 0 tries once, a positive time waits that many
// milliseconds (65,536 s or more: without limit), -1 waits without limit.
// Returns 0 when held, else the error (EBUSY when busy, EINVAL when closed).
// A null handle counts as held.
int WaitForMutex(MutexHandle handle, int milliseconds);
int ReleaseSystemMutex(MutexHandle handle);
int isAllowedMutexError(MutexHandle handle);
const char* getSystemMutexName(MutexHandle handle);

// 0, 20 for a null set, 135 when already made, or the system's error.
int eqmInitMutexSet(EqmMutexSet* module);

// A counting semaphore of this process; its name serves messages only.
struct SystemSemaphore;
using SemaphoreHandle = SystemSemaphore*;

extern std::atomic<SemaphoreHandle> hNotificationSemaphore;
extern std::atomic<SemaphoreHandle> hSchedulerSemaphore;
extern std::atomic<SemaphoreHandle> hSendStreamSemaphore;

// A new semaphore with count 0, or null (logged).
SemaphoreHandle CreateSystemSemaphore(const char* name);
int ReleaseSystemSemaphore(SemaphoreHandle handle);
// 0 when one unit was taken; -1 when the time ran out or the count was 0.
// A negative time waits without limit.
int WaitForSemaphore(SemaphoreHandle handle, int milliseconds);
int FreeSystemSemaphore(SemaphoreHandle handle);
const char* getSystemSemaphoreName(SemaphoreHandle handle);
int initNotifierSemaphore();

int WaitForThreadTermination(pthread_t* thread);
int WaitForThreadTerminationEx(pthread_t* thread);
