/*
 * Declares the locks, counting semaphores, log calls and replaceable function pointers that the
 * runtime builds on. Mutexes are fixed objects reached through constant handles, while semaphores
 * are made and freed by their users behind an opaque type. Both kinds of wait read their time
 * alike: negative waits without limit, 0 tries once, and a result of 0 means taken.
 */
#pragma once
// Stand-in for the system layer (codes, mutexes, semaphores, settings, logs,
// console output, hook template) until its branch is merged; deleted then.
// Declarations match that layer's headers.
#include <pthread.h>

#include <atomic>
#include <ctime>
#include <utility>

struct SystemMutex {
    // Recursive: the owning thread may lock again and must release as often as it locked. Being an
    // initialiser, it also serves a mutex built in place, such as a bucket's streamMutex.
    pthread_mutex_t mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    const char* name = nullptr;
    std::atomic<int> open{0};
    SystemMutex* nextModuleMutex = nullptr;
};
using MutexHandle = SystemMutex*;

extern MutexHandle const hSystemInitMutex, hSystemServerMutex, hSystemKernelMutex, hCycleTriggerMutex,
    hSystemClientMutex, hSystemGlobalsUpdateMutex, hSystemMCastUpdateMutex, hLinkCbMutex, hLinkTblMutex, hXferMutex,
    hSndMutex, hDpdLinkMutex, hMcaLinkMutex, hLwdLinkMutex, hLinkDataMutex, hLinkLstMutex, hTcpBucketMutex, hEnsMutex,
    hTxMutex, hAttrMutex, hGeneralMutex, hSrvTblMutex, hStkAccessMutex, hLinkQueueMutex, hClientTableMutex,
    hContractTableMutex, hLogMutex, hDbMutex, hCsvMutex, hMfMutex, hHistoryTableMutex, hHistoryCycleMutex,
    hAlmTblMutex;
// Milliseconds, as the waits take them: a stream retry limit of 5 ticks waits about 50 ms for
// room.
inline constexpr int gSystemTick = 10;

struct EqmMutexSet {
    char moduleName[7] = {};
    MutexHandle hEqmBusyMutex = nullptr;
    MutexHandle hDataProtectionMutex = nullptr;
};

int InitSystemMutexSet();
int CloseSystemMutexSet();
int CloseClientMutexSet();
int WaitForMutex(MutexHandle handle, int milliseconds);
int ReleaseSystemMutex(MutexHandle handle);
const char* getSystemMutexName(MutexHandle handle);

struct SystemSemaphore;
using SemaphoreHandle = SystemSemaphore*;
extern std::atomic<SemaphoreHandle> hSchedulerSemaphore;
SemaphoreHandle CreateSystemSemaphore(const char* name);
int ReleaseSystemSemaphore(SemaphoreHandle handle);
int WaitForSemaphore(SemaphoreHandle handle, int milliseconds);
int FreeSystemSemaphore(SemaphoreHandle handle);
int WaitForThreadTermination(pthread_t* thread);

int millisleep(int milliseconds);
void YieldThread();
int fixLocalTimeSettings();

extern std::atomic<int> gIsRunningAsServer;
void SetRunAsServer();
void SetPutCommandsInFeclog(int value);
int GetPutCommandsInFeclog();
int GetFeclogDepth();
int GetSystemLogging();
int GetSystemUseDataProtection();
void fixFecRepository();

extern std::atomic<int> kospDebug;
extern std::atomic<int> errorDebug;
extern std::atomic<int> gSufferInSilence;
extern std::atomic<int> foregroundTTY;
int feclog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The numbers are the positions of the format and of its first argument; level comes before them,
// hence 2 and 3 where feclog has 1 and 2.
int feclogEx(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int msglog(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
int dbglog(const char* format, ...) __attribute__((format(printf, 1, 2)));
int ttyoutput(const char* format, ...) __attribute__((format(printf, 1, 2)));
int allocFeclogRing();
const char* cc2str(int code);
inline constexpr int numErr = 186;

namespace kosp {
template <typename F>
class Hook {
public:
    // Being constexpr, it lets a static hook be ready before other static objects are constructed.
    constexpr explicit Hook(F fallback) : fallback_(fallback), fn_(fallback) {}
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    // Null brings the fallback back. The release order pairs with the acquire in get(), so a
    // thread that calls the new function also sees what was written before it was installed.
    void install(F f) { fn_.store(f != nullptr ? f : fallback_, std::memory_order_release); }
    F get() const { return fn_.load(std::memory_order_acquire); }
    // The pointer is loaded once per call: an install during a call takes effect from the next
    // one.
    template <typename... A>
    decltype(auto) operator()(A&&... a) const { return get()(std::forward<A>(a)...); }

private:
    F fallback_;
    std::atomic<F> fn_;
};
} // namespace kosp
