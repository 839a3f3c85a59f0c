// Stand-in for the system layer until its branch is merged; deleted then.
#include "kosp/runtime/rt1_seam.h"

#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {
// The array has static storage and its elements are built by their initialisers, so the handles
// below stay valid for the whole run and are never freed.
SystemMutex mutexes[33];
// Tries the lock again and again until it is taken or the time is up. Returns 0 with the mutex
// held, otherwise the code of the last try. With ms 0 there is exactly one try.
int waitTimed(MutexHandle h, int ms)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const int rc = pthread_mutex_trylock(&h->mutex);
        if (rc == 0 || ms == 0) return rc;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
        const long long elapsed = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        // Strictly greater, so the full time has passed before the wait gives up: with ms 10, an
        // elapsed 10 tries once more and 11 ends it.
        if (elapsed > ms) return rc;
        // The pause keeps a waiter from using up a processor; a release may be noticed about a
        // millisecond late.
        usleep(1000);
    }
}
// Prints only while the environment variable exists, even if it is empty; it is looked up on each
// call. The caller still owns args and must end it.
int vlog(const char* format, va_list args)
{
    if (getenv("KOSP_SEAM_LOG") != nullptr) {
        vfprintf(stderr, format, args);
        fputc('\n', stderr);
    }
    return 0;
}
} // namespace

struct SystemSemaphore {
    sem_t sem;
};

// Each handle needs an index of its own. Two names on one index would be a single lock, which a
// thread holding it could enter again, the mutexes being recursive.
MutexHandle const hSystemInitMutex = &mutexes[0], hSystemServerMutex = &mutexes[1], hSystemKernelMutex = &mutexes[2],
                  hCycleTriggerMutex = &mutexes[3], hSystemClientMutex = &mutexes[4],
                  hSystemGlobalsUpdateMutex = &mutexes[5], hSystemMCastUpdateMutex = &mutexes[6],
                  hLinkCbMutex = &mutexes[7], hLinkTblMutex = &mutexes[8], hXferMutex = &mutexes[9],
                  hSndMutex = &mutexes[10], hDpdLinkMutex = &mutexes[11], hMcaLinkMutex = &mutexes[12],
                  hLwdLinkMutex = &mutexes[13], hLinkDataMutex = &mutexes[14], hLinkLstMutex = &mutexes[15],
                  hTcpBucketMutex = &mutexes[16], hEnsMutex = &mutexes[17], hTxMutex = &mutexes[18],
                  hAttrMutex = &mutexes[19], hGeneralMutex = &mutexes[20], hSrvTblMutex = &mutexes[21],
                  hStkAccessMutex = &mutexes[22], hLinkQueueMutex = &mutexes[23], hClientTableMutex = &mutexes[24],
                  hContractTableMutex = &mutexes[25], hLogMutex = &mutexes[26], hDbMutex = &mutexes[27],
                  hCsvMutex = &mutexes[28], hMfMutex = &mutexes[29], hHistoryTableMutex = &mutexes[30],
                  hHistoryCycleMutex = &mutexes[31], hAlmTblMutex = &mutexes[32];
std::atomic<SemaphoreHandle> hSchedulerSemaphore{nullptr};
std::atomic<int> gIsRunningAsServer{0};
std::atomic<int> kospDebug{0};
std::atomic<int> errorDebug{0};
std::atomic<int> gSufferInSilence{0};
std::atomic<int> foregroundTTY{1};
namespace {
std::atomic<int> putCommands{1};
}

// Nothing has to be opened here: the mutexes are ready from their initialisers.
int InitSystemMutexSet() { return 0; }
int CloseSystemMutexSet() { return 0; }
int CloseClientMutexSet() { return 0; }
// A negative ms waits without limit. A null handle counts as taken, and ReleaseSystemMutex accepts
// it likewise, so paired calls need no check of their own.
int WaitForMutex(MutexHandle h, int ms)
{
    if (h == nullptr) return 0;
    if (ms < 0) return pthread_mutex_lock(&h->mutex);
    return waitTimed(h, ms);
}
int ReleaseSystemMutex(MutexHandle h) { return h == nullptr ? 0 : pthread_mutex_unlock(&h->mutex); }
const char* getSystemMutexName(MutexHandle) { return "mutex"; }
// The count starts at 0, so the first wait blocks until a release. A gate that admits one sender
// needs a release right after creation, as startStreamSend does. The caller owns the result and
// ends it with FreeSystemSemaphore.
SemaphoreHandle CreateSystemSemaphore(const char*)
{
    auto* s = new SystemSemaphore;
    sem_init(&s->sem, 0, 0);
    return s;
}
int ReleaseSystemSemaphore(SemaphoreHandle h) { return h == nullptr ? 0 : sem_post(&h->sem); }
// Returns 0 when a count was taken, -1 for a null handle or when the time ran out.
int WaitForSemaphore(SemaphoreHandle h, int ms)
{
    if (h == nullptr) return -1;
    if (ms < 0) {
        // A signal can interrupt the wait without a post, so it is begun again.
        while (sem_wait(&h->sem) != 0 && errno == EINTR) {
        }
        return 0;
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (sem_trywait(&h->sem) == 0) return 0;
        if (ms == 0) return -1;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000 > ms) return -1;
        sched_yield();
    }
}
// No thread may still wait on the semaphore or post to it: its memory goes here.
int FreeSystemSemaphore(SemaphoreHandle h)
{
    if (h == nullptr) return 0;
    sem_destroy(&h->sem);
    delete h;
    return 0;
}
// A null pointer or a zero thread handle returns 0 without a join. Any other thread must be
// joinable and not joined before, as the handle is not cleared here.
int WaitForThreadTermination(pthread_t* t) { return t == nullptr || *t == 0 ? 0 : pthread_join(*t, nullptr); }
int millisleep(int ms)
{
    if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
    return 0;
}
void YieldThread() { sched_yield(); }
int fixLocalTimeSettings() { return 0; }
void SetRunAsServer() { gIsRunningAsServer.store(1); }
void SetPutCommandsInFeclog(int v) { putCommands.store(v); }
int GetPutCommandsInFeclog() { return putCommands.load(); }
int GetFeclogDepth() { return 1000; }
int GetSystemLogging() { return 1; }
int GetSystemUseDataProtection() { return 0; }
void fixFecRepository() {}
int feclog(const char* f, ...) { va_list a; va_start(a, f); vlog(f, a); va_end(a); return 0; }
int feclogEx(int, const char* f, ...) { va_list a; va_start(a, f); vlog(f, a); va_end(a); return 0; }
int msglog(int, const char* f, ...) { va_list a; va_start(a, f); vlog(f, a); va_end(a); return 0; }
int dbglog(const char* f, ...) { va_list a; va_start(a, f); vlog(f, a); va_end(a); return 0; }
// Goes to standard output whether or not the log variable is set, unlike the log calls above.
int ttyoutput(const char* f, ...) { va_list a; va_start(a, f); vprintf(f, a); va_end(a); putchar('\n'); return 0; }
int allocFeclogRing() { return 0; }
const char* cc2str(int) { return "code"; }
