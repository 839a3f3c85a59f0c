/*
 * Keeps one fixed array of recursive mutexes, a linked list of further mutexes made per equipment
 * module, and three shared semaphores. The public handles are addresses into the array, so they
 * exist from the start, but a wait succeeds only after InitSystemMutexSet has set each mutex's
 * open mark. Closing clears that mark and destroys no mutex; semaphores, in contrast, are really
 * freed. Waits go through WaitForMutex, which checks the mark before and after lockMutex does the
 * pthread call. At shutdown the client mutexes must be closed before the rest of the set.
 */
#include "kosp/runtime/mutexes.h"

#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/threads.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <ctime>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

namespace {

// The set in the order of its creation.
enum SetIndex {
    // The order here must match kSetNames entry by entry, since one index selects both the mutex
    // and its text. A new entry goes before kSetSize and also needs a name and a handle.
    kSystemInit, kSystemServer, kSystemKernel, kCycleTrigger, kSystemClient,
    kSystemGlobalsUpdate, kSystemMCastUpdate, kLinkCb, kLinkTbl, kXfer, kSnd,
    kDpdLink, kMcaLink, kLwdLink, kLinkData, kLinkLst, kTcpBucket, kEns, kTx,
    kAttr, kGeneral, kSrvTbl, kStkAccess, kLinkQueue, kClientTable,
    kContractTable, kLog, kDb, kCsv, kMf, kHistoryTable, kHistoryCycle, kAlmTbl,
    kSetSize
};

// getSystemMutexName reads this table directly, so a set mutex has a printable name even before
// InitSystemMutexSet has filled its name field.
constexpr const char* kSetNames[kSetSize] = {
    "SystemInitMutex", "SystemServerMutex", "SystemKernelMutex", "CycleTriggerMutex",
    "SystemClientMutex", "SystemGlobalsUpdateMutex", "SystemMCastUpdateMutex",
    "LinkCbMutex", "LinkTblMutex", "XferMutex", "SndToPeerMutex", "DpdLinkMutex",
    "McaLinkMutex", "LwdLinkMutex", "LinkDataMutex", "LinkLstMutex", "TcpBucketMutex",
    "EnsMutex", "TxMutex", "AttrMutex", "GeneralMutex", "SrvTblMutex",
    "StkAccessMutex", "LinkQueueMutex", "ClientTableMutex", "ContractTableMutex",
    "LogMutex", "DbMutex", "CsvMutex", "MfMutex", "HistoryTableMutex",
    "HistoryCycleMutex", "AlmTableMutex",
};

// Statically initialised recursive mutexes, never destroyed.
SystemMutex gSet[kSetSize];

// Module mutexes, made one by one and never freed (see the header).
std::atomic<SystemMutex*> gModuleMutexes{nullptr};

// Serialises creating and closing the set (not the mutexes themselves).
pthread_mutex_t gSetLock = PTHREAD_MUTEX_INITIALIZER;

// Modules share these two literals, so a mutex name in a message does not tell which module it
// belongs to. The literals outlive the mutexes, which keep only the pointer.
constexpr const char kEqmBusyName[] = "EqmBusyMutex";
constexpr const char kDataProtectionName[] = "DataProtectionMutex";

// A wait this long (65,536 s) or longer never expires.
constexpr long long kUnlimitedWaitMs = 65536LL * 1000;
constexpr int kBlockingRetries = 10;

// Compares addresses only and reads nothing through h, so a foreign or stale handle may be tested.
bool isSetMutex(MutexHandle h)
{
    return h >= &gSet[0] && h < &gSet[kSetSize];
}

// Walks the list without a lock: entries are only added at the head and never freed, so a pointer
// once loaded stays valid.
bool isModuleMutex(MutexHandle h)
{
    for (SystemMutex* m = gModuleMutexes.load(std::memory_order_acquire); m; m = m->nextModuleMutex)
        if (m == h) return true;
    return false;
}

// A thread that holds the mutex can still release it afterwards, because ReleaseSystemMutex does
// not look at the open mark.
void closeMutex(SystemMutex& m) { m.open.store(0, std::memory_order_release); }

// Turns a non-negative duration into an absolute time on the given clock. With 1500 ms and a clock
// at 10 s + 700,000,000 ns, the sums are 11 s + 1,200,000,000 ns, carried to 12 s + 200,000,000
// ns.
timespec deadlineOn(clockid_t clock, long long ms)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
    // One carry is enough, as both addends are below a full second.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Returns 0 or a pthread error number and ignores the open mark, which is WaitForMutex's part. The
// mutexes being recursive, a thread that already holds one gets it again at once and must release
// it as many times.
int lockMutex(SystemMutex* m, int t)
{
    if (t == 0) return pthread_mutex_trylock(&m->mutex);
    if (t > 0 && t < kUnlimitedWaitMs) {
        // A free mutex is taken without reading the clock for a deadline.
        if (pthread_mutex_trylock(&m->mutex) == 0) return 0;
#if defined(VARIM_TSAN)
        // ThreadSanitizer (GCC 12) does not see pthread_mutex_clocklock and would
        // take the lock as never held; it sees timedlock, whose wall-clock
        // deadline a clock step may stretch or shorten, which a test build bears.
        const timespec deadline = deadlineOn(CLOCK_REALTIME, t);
        const int rc = pthread_mutex_timedlock(&m->mutex, &deadline);
#else
        const timespec deadline = deadlineOn(CLOCK_MONOTONIC, t);
        const int rc = pthread_mutex_clocklock(&m->mutex, CLOCK_MONOTONIC, &deadline);
#endif
        // An expired wait reports EBUSY, the same answer a failed single try gives, so callers
        // test one code for "busy".
        return rc == ETIMEDOUT ? EBUSY : rc;
    }
    int rc = pthread_mutex_lock(&m->mutex);
    if (rc == 0 || m == hLogMutex) return rc; // the log mutex cannot log its own failure
    // With the call above this makes up to 11 attempts, hence the + 1 in the final message. The
    // yield between them lets other threads run.
    for (int i = 0; i < kBlockingRetries && rc != 0; ++i) {
        feclogEx(kLogWarn, "%s : %.128s", getSystemMutexName(m), std::strerror(rc));
        sched_yield();
        rc = pthread_mutex_lock(&m->mutex);
    }
    if (rc != 0) feclogEx(kLogWarn, "abandon wait after %d retries", kBlockingRetries + 1);
    return rc;
}

} // namespace

// Each handle is a constant address, so other code may copy it during its own static
// initialisation.
#define KOSP_SET_HANDLE(h, i) MutexHandle const h = &gSet[i]
KOSP_SET_HANDLE(hSystemInitMutex, kSystemInit);
KOSP_SET_HANDLE(hSystemServerMutex, kSystemServer);
KOSP_SET_HANDLE(hSystemKernelMutex, kSystemKernel);
KOSP_SET_HANDLE(hCycleTriggerMutex, kCycleTrigger);
KOSP_SET_HANDLE(hSystemClientMutex, kSystemClient);
KOSP_SET_HANDLE(hSystemGlobalsUpdateMutex, kSystemGlobalsUpdate);
KOSP_SET_HANDLE(hSystemMCastUpdateMutex, kSystemMCastUpdate);
KOSP_SET_HANDLE(hLinkCbMutex, kLinkCb);
KOSP_SET_HANDLE(hLinkTblMutex, kLinkTbl);
KOSP_SET_HANDLE(hXferMutex, kXfer);
// The one handle whose name differs clearly from its text: messages show it as SndToPeerMutex.
KOSP_SET_HANDLE(hSndMutex, kSnd);
KOSP_SET_HANDLE(hDpdLinkMutex, kDpdLink);
KOSP_SET_HANDLE(hMcaLinkMutex, kMcaLink);
KOSP_SET_HANDLE(hLwdLinkMutex, kLwdLink);
KOSP_SET_HANDLE(hLinkDataMutex, kLinkData);
KOSP_SET_HANDLE(hLinkLstMutex, kLinkLst);
KOSP_SET_HANDLE(hTcpBucketMutex, kTcpBucket);
KOSP_SET_HANDLE(hEnsMutex, kEns);
KOSP_SET_HANDLE(hTxMutex, kTx);
KOSP_SET_HANDLE(hAttrMutex, kAttr);
KOSP_SET_HANDLE(hGeneralMutex, kGeneral);
KOSP_SET_HANDLE(hSrvTblMutex, kSrvTbl);
KOSP_SET_HANDLE(hStkAccessMutex, kStkAccess);
KOSP_SET_HANDLE(hLinkQueueMutex, kLinkQueue);
KOSP_SET_HANDLE(hClientTableMutex, kClientTable);
KOSP_SET_HANDLE(hContractTableMutex, kContractTable);
// lockMutex and isAllowedMutexError treat this handle specially, because reporting its failures
// would itself need the log.
KOSP_SET_HANDLE(hLogMutex, kLog);
KOSP_SET_HANDLE(hDbMutex, kDb);
KOSP_SET_HANDLE(hCsvMutex, kCsv);
KOSP_SET_HANDLE(hMfMutex, kMf);
KOSP_SET_HANDLE(hHistoryTableMutex, kHistoryTable);
KOSP_SET_HANDLE(hHistoryCycleMutex, kHistoryCycle);
KOSP_SET_HANDLE(hAlmTblMutex, kAlmTbl);
#undef KOSP_SET_HANDLE

// Stored with release after the set is complete and read with acquire, so a thread that sees 1
// also sees the names and open marks.
std::atomic<int> gSystemMutexSetInitialized{0};
std::atomic<int> gStockResourceBusy{0};

// Also reopens a mutex that was closed earlier. Null at either level gives -1.
int InitMutex(MutexHandle* handle)
{
    if (handle == nullptr || *handle == nullptr) return -1;
    // The object is initialised statically; making it usable is all that
    // is left.
    (*handle)->open.store(1, std::memory_order_release);
    return 0;
}

namespace {
// Set while this thread creates the set: a report of a failure on the way
// (which logs, and logging creates the set) must not start over.
thread_local bool tCreatingSet = false;
} // namespace

// Safe to call repeatedly and from several threads: the flag is tested without the lock first,
// then again under it, so one caller does the work and the others get 0.
int InitSystemMutexSet()
{
    if (gSystemMutexSetInitialized.load(std::memory_order_acquire)) return 0;
    // gSetLock is not recursive, so a nested call from the same thread would wait on itself; 152
    // turns it back instead.
    if (tCreatingSet) return 152;
    tCreatingSet = true;
    pthread_mutex_lock(&gSetLock);
    if (gSystemMutexSetInitialized.load(std::memory_order_acquire)) {
        pthread_mutex_unlock(&gSetLock);
        tCreatingSet = false;
        return 0;
    }
    // initNotifierSemaphore may have made the semaphore already; replacing it would strand threads
    // waiting on the first one.
    if (hNotificationSemaphore.load(std::memory_order_acquire) == nullptr)
        hNotificationSemaphore.store(CreateSystemSemaphore("notifier"), std::memory_order_release);
    for (int i = 0; i < kSetSize; ++i) {
        gSet[i].name = kSetNames[i];
        MutexHandle h = &gSet[i];
        if (const int rc = InitMutex(&h); rc != 0) {
            // The ones made so far stay made; the set does not exist.
            pthread_mutex_unlock(&gSetLock);
            tCreatingSet = false;
            feclogEx(kLogError, "init Mutex %s error %d", kSetNames[i], rc);
            return rc;
        }
    }
    gStockResourceBusy.store(0, std::memory_order_relaxed);
    // Comes after the loop, since the unlocked test above lets other threads use the set as soon
    // as this is 1.
    gSystemMutexSetInitialized.store(1, std::memory_order_release);
    pthread_mutex_unlock(&gSetLock);
    tCreatingSet = false;
    // Logged after the lock is released and the flag is set, so a nested InitSystemMutexSet from
    // the logger returns 0 at its first test.
    feclogEx(kLogInfo, "system mutexes initialized");
    return 0;
}

// Gives 152 when no set exists. A later InitSystemMutexSet opens the set's mutexes again.
int CloseSystemMutexSet()
{
    pthread_mutex_lock(&gSetLock);
    if (!gSystemMutexSetInitialized.load(std::memory_order_acquire)) {
        pthread_mutex_unlock(&gSetLock);
        return 152;
    }
    // The exchange empties the shared handle before the object is freed, so later loads find null
    // and no second close frees it again.
    FreeSystemSemaphore(hSendStreamSemaphore.exchange(nullptr, std::memory_order_acq_rel));
    FreeSystemSemaphore(hSchedulerSemaphore.exchange(nullptr, std::memory_order_acq_rel));
    FreeSystemSemaphore(hNotificationSemaphore.exchange(nullptr, std::memory_order_acq_rel));
    // The client and globals-update mutexes belong to CloseClientMutexSet.
    for (int i = 0; i < kSetSize; ++i)
        if (i != kSystemClient && i != kSystemGlobalsUpdate) closeMutex(gSet[i]);
    for (SystemMutex* m = gModuleMutexes.load(std::memory_order_acquire); m; m = m->nextModuleMutex)
        closeMutex(*m);
    gSystemMutexSetInitialized.store(0, std::memory_order_release);
    gStockResourceBusy.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&gSetLock);
    return 0;
}

// Joins the receive threads first, while the mutexes they may need are still open. The calling
// thread must therefore hold nothing those threads wait for.
int CloseClientMutexSet()
{
    joinClientReceiveThreads();
    if (gSystemMutexSetInitialized.load(std::memory_order_acquire)) {
        closeMutex(gSet[kSystemClient]);
        closeMutex(gSet[kSystemGlobalsUpdate]);
    }
    return 0;
}

// Gives -1 for a null handle or when the set does not exist.
int CloseSystemMutex(MutexHandle handle)
{
    if (handle == nullptr || !gSystemMutexSetInitialized.load(std::memory_order_acquire)) return -1;
    closeMutex(*handle);
    return 0;
}

// A result of 0 for a real handle must be matched by one ReleaseSystemMutex; after any other
// result nothing is held.
int WaitForMutex(MutexHandle handle, int milliseconds)
{
    if (handle == nullptr) return 0;
    if (!handle->open.load(std::memory_order_acquire)) return EINVAL;
    const int rc = lockMutex(handle, milliseconds);
    if (rc != 0) return rc;
    // Closed while this thread waited: do not hand out a closed mutex.
    if (!handle->open.load(std::memory_order_acquire)) {
        pthread_mutex_unlock(&handle->mutex);
        return EINVAL;
    }
    return 0;
}

// Unlocking a recursive mutex the thread does not own fails with EPERM. Such failures are returned
// in any case, but logged only while the server is not exiting.
int ReleaseSystemMutex(MutexHandle handle)
{
    if (handle == nullptr) return 0;
    const int rc = pthread_mutex_unlock(&handle->mutex);
    if (rc != 0 && ServerExitCondition.load() == 0 && !isAllowedMutexError(handle))
        feclogEx(kLogError, "ReleaseMutex %s failed : %d", getSystemMutexName(handle), rc);
    return rc;
}

int isAllowedMutexError(MutexHandle handle)
{
    return (handle == hLogMutex || handle == hDbMutex) ? 1 : 0;
}

// The list is searched before name is read, so an unrecognised pointer is never followed.
const char* getSystemMutexName(MutexHandle handle)
{
    if (handle == nullptr) return "null mutex handle!";
    if (isSetMutex(handle)) return kSetNames[handle - &gSet[0]];
    if (isModuleMutex(handle)) return handle->name;
    return "unknown mutex";
}

namespace {
// Fills the object completely before the exchange publishes it at the head of the list. When
// another thread gets in first, the failed exchange loads the new head into nextModuleMutex and
// the loop tries again.
SystemMutex* newModuleMutex(const char* name)
{
    auto* m = new (std::nothrow) SystemMutex;
    if (m == nullptr) return nullptr;
    m->name = name;
    m->open.store(1, std::memory_order_relaxed);
    m->nextModuleMutex = gModuleMutexes.load(std::memory_order_relaxed);
    while (!gModuleMutexes.compare_exchange_weak(m->nextModuleMutex, m, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
    }
    return m;
}
} // namespace

// During a warm restart it returns 0 and leaves the handles as they are. Otherwise a non-null data
// protection handle marks the set as made and gives 135.
int eqmInitMutexSet(EqmMutexSet* module)
{
    if (module == nullptr) {
        feclogEx(kLogError, "eqmInitMutexSet: non existent element");
        return 20;
    }
    const char* name = module->moduleName;
    feclogEx(kLogInfo, "%s : intializing Equipment module mutex set", name);
    if (gNeedWarmRestart.load()) return 0;
    if (module->hDataProtectionMutex != nullptr) {
        feclogEx(kLogInfo, "%s : eqmInitMutexSet: mutex set already initialized", name);
        return 135;
    }
    module->hDataProtectionMutex = newModuleMutex(kDataProtectionName);
    if (module->hDataProtectionMutex == nullptr) {
        feclogEx(kLogError, "%s : Cannot create Data Protection Mutex: error %d", name, ENOMEM);
        return ENOMEM;
    }
    module->hEqmBusyMutex = newModuleMutex(kEqmBusyName);
    if (module->hEqmBusyMutex == nullptr) {
        feclogEx(kLogError, "%s : Cannot create Eqm Busy Mutex: error %d", name, ENOMEM);
        return ENOMEM;
    }
    feclogEx(kLogInfo, "%s : Equipment module mutex set initialized", name);
    return 0;
}

// --- semaphores ---

struct SystemSemaphore {
    sem_t sem;
    // Longer names are cut to 31 characters. For "notifier" in process 1234 the text is
    // "/notifier_1234".
    char name[32];
};

std::atomic<SemaphoreHandle> hNotificationSemaphore{nullptr};
std::atomic<SemaphoreHandle> hSchedulerSemaphore{nullptr};
std::atomic<SemaphoreHandle> hSendStreamSemaphore{nullptr};

// The count starts at 0, so a first wait blocks until someone releases. The caller owns the result
// and gives it back to FreeSystemSemaphore.
SemaphoreHandle CreateSystemSemaphore(const char* name)
{
    // Each semaphore is private to this process and to its creator, so two
    // sockets (or two processes) never share one.
    auto* s = new SystemSemaphore;
    std::snprintf(s->name, sizeof s->name, "/%s_%d", name ? name : "", static_cast<int>(getpid()));
    if (sem_init(&s->sem, 0, 0) != 0) {
        feclogEx(kLogError, "could not create %s semaphore : %s", name ? name : "", std::strerror(errno));
        delete s;
        return nullptr;
    }
    return s;
}

int ReleaseSystemSemaphore(SemaphoreHandle handle)
{
    if (handle == nullptr) return 0;
    const int rc = sem_post(&handle->sem);
    if (rc != 0 && ServerExitCondition.load() == 0 && (kospDebug > 1 || errorDebug))
        dbglog("ReleaseSemaphore failed : %d", errno);
    return rc;
}

// A null handle gives -1 here, whereas WaitForMutex counts null as success.
int WaitForSemaphore(SemaphoreHandle handle, int milliseconds)
{
    if (handle == nullptr) return -1;
    int rc;
    if (milliseconds == 0) {
        rc = sem_trywait(&handle->sem);
    } else if (milliseconds < 0 || milliseconds >= kUnlimitedWaitMs) {
        // A signal can interrupt the wait without a unit being taken, so EINTR only starts it
        // again.
        while ((rc = sem_wait(&handle->sem)) != 0 && errno == EINTR) {
        }
    } else {
#if defined(VARIM_TSAN)
        // As for the timed lock: the sanitizer sees sem_timedwait only.
        const timespec deadline = deadlineOn(CLOCK_REALTIME, milliseconds);
        while ((rc = sem_timedwait(&handle->sem, &deadline)) != 0 && errno == EINTR) {
        }
#else
        const timespec deadline = deadlineOn(CLOCK_MONOTONIC, milliseconds);
        // The deadline is absolute, so waiting again after a signal does not lengthen the total
        // time.
        while ((rc = sem_clockwait(&handle->sem, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
        }
#endif
    }
    return rc == 0 ? 0 : -1;
}

// When sem_destroy fails, its errno is returned and the object is kept.
int FreeSystemSemaphore(SemaphoreHandle handle)
{
    if (handle == nullptr) return 0;
    if (sem_destroy(&handle->sem) != 0) return errno;
    delete handle;
    return 0;
}

const char* getSystemSemaphoreName(SemaphoreHandle handle)
{
    return handle ? handle->name : "null semaphore handle!";
}

int initNotifierSemaphore()
{
    if (hNotificationSemaphore.load(std::memory_order_acquire) != nullptr) return 0;
    SemaphoreHandle s = CreateSystemSemaphore("notifier");
    if (s == nullptr) return 81;
    SemaphoreHandle expected = nullptr;
    // If two threads create the semaphore at once, the first exchange wins and the loser frees its
    // own; both return 0.
    if (!hNotificationSemaphore.compare_exchange_strong(expected, s, std::memory_order_acq_rel))
        FreeSystemSemaphore(s);
    return 0;
}

// Blocks until the thread ends. A thread can be joined once only, so the identifier must not be
// passed again.
int WaitForThreadTermination(pthread_t* thread)
{
    if (thread == nullptr) return 0;
    return pthread_join(*thread, nullptr);
}

int WaitForThreadTerminationEx(pthread_t* thread)
{
    return WaitForThreadTermination(thread);
}

namespace kosp::detail {
// The order matters: CloseSystemMutexSet clears the initialised flag, after which
// CloseClientMutexSet would leave its two mutexes open.
void resetMutexes()
{
    CloseClientMutexSet();
    CloseSystemMutexSet();
}
} // namespace kosp::detail
