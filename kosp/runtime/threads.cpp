/*
 * Creates, names, counts and ends the runtime's threads, and holds the priorities they ask for.
 * Creators describe a thread in a launch record; one function prepares the attribute and creates
 * the thread under a lock, and falls back to ordinary scheduling when priorities are refused.
 * Thread bodies loop over hooks until the exit condition or their own stop mark ends them. A
 * shared counter rises before a thread is created and falls as it ends, while a contract thread
 * leaves it whenever it goes idle. Cycle, receiver and re-init threads are joinable, so their
 * handles are kept until someone joins or detaches them.
 */
#include "kosp/runtime/threads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "kosp/runtime/console_output.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/tcp_buckets.h"
#include "kosp/runtime/timestamps.h"

// The priorities asked for, 0 meaning ordinary scheduling. They take effect when a thread is next
// created, and a refusal by the system sets all three back to 0.
std::atomic<int> srvThreadPriority{0};
std::atomic<int> clnThreadPriority{0};
std::atomic<int> bkgThreadPriority{0};
// What the latest creation of each kind really obtained, as opposed to what was asked for.
// dumpThreadPriorities prints these.
std::atomic<int> gAppliedRecvPriority{0};
std::atomic<int> gAppliedSendPriority{0};
std::atomic<int> gAppliedBkgPriority{0};
std::atomic<int> gSrvThreadRunning{0};
std::atomic<int> gSrvThreadAlive{0};
std::atomic<int> gClnThreadRunning{0};
std::atomic<int> gNeedToStartSrvCycleThread{0};
std::atomic<int> gNeedToStartClnCycleThread{0};
std::atomic<ThreadHandle> hGlbThread{0};
std::atomic<ThreadHandle> hMcstThread{0};
std::atomic<int> glbRecvThreadActive{0};
std::atomic<int> mcstRecvThreadActive{0};
std::atomic<int> gScavangerThreadBusy{0};
std::atomic<int> gReinitIdleTime{0};
std::atomic<int> gAllowBkgTaskReentrancy{0};

namespace {

// Attribute objects live as long as the process: a creator may run while
// another thread exits.
pthread_attr_t bkgAttr, clAttr, clnCycleAttr, srvCycleAttr, schedulerAttr, glbRecvAttr, mcstRecvAttr, reinitAttr,
    genericAttr, sendStreamAttr, recvStreamAttr, sckSendAttr, sckRecvAttr;

std::atomic<int> useMultiThreadedBackgroundTasks{1};
std::atomic<int> useMultiThreadedEquipmentFunctions{0};
std::atomic<int> useMultiThreadedStockFunctions{1};
std::atomic<ThreadHandle> cycThrd{0};
std::atomic<int> systemCyclePriorityFixed{0};
std::atomic<int> schedulingRefusalLogged{0};
std::atomic<int> clAttrReady{0};
// Threads created or announced and not yet ended, without the contract threads that wait for work.
// Each increment needs one matching decrement, or a stop that waits for the count would see a
// wrong number.
std::atomic<int> threadsAlive{0};
// The last client-cycle, server-cycle and re-init threads: joinable, but
// joined by no one, so each is detached when the next of its kind starts.
std::atomic<ThreadHandle> lastClnCycleThread{0};
std::atomic<ThreadHandle> lastSrvCycleThread{0};
std::atomic<ThreadHandle> lastReinitThread{0};
// The sockets that the globals and multicast receivers serve.
std::atomic<int> glbRecvSocket{0};
std::atomic<int> mcstRecvSocket{0};

constexpr int kGlobalsDatagramMax = 1466;
constexpr int kMcastDatagramMax = 65536;

// The monotonic clock does not jump when the system time is set, so differences between two calls
// are true durations.
long long monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleepTick()
{
    const int tick = gSystemTick;
    if (tick >= 1) millisleep(tick);
}

// Attribute objects are shared per kind; preparing one and creating the
// thread with it happen under this lock, so two creators never interleave.
std::mutex attrLock;

// Prepares a creator's attribute: defaults, the priority when not 0, detached
// when asked. Returns the priority that the attribute carries (0 when none
// could be set).
int prepareAttr(const char* label, pthread_attr_t* attribute, int priority, bool detached)
{
    // A failed priority setting is not fatal: the thread is still created, and the caller learns
    // from the 0 that it carries no priority.
    int applied = 0;
    if (initAttr(label, attribute, priority) == 0) applied = priority;
    if (detached) pthread_attr_setdetachstate(attribute, PTHREAD_CREATE_DETACHED);
    return applied;
}

// Records a new thread of a kind and lets the previous one free itself when
// it ends (it may still run: a warm restart starts a server cycle anew).
ThreadHandle retirePrevious(std::atomic<ThreadHandle>& last, ThreadHandle thread)
{
    if (thread == 0) return 0;
    // The exchange hands each old handle to exactly one caller, so no thread is detached twice. A
    // failed creation returned above and leaves the previous handle in place.
    const ThreadHandle previous = last.exchange(thread);
    if (previous != 0) pthread_detach(previous);
    return thread;
}

// Background task.

MutexHandle dataMutexOf(const EqmThreadState* module)
{
    return module->mutexes != nullptr ? module->mutexes->hDataProtectionMutex : nullptr;
}

// Runs only when the thread is cancelled, or exits from within the task function. It does what the
// normal end of bkgThreadTask would have done: clear the module's thread handle and lower the
// thread count.
void bkgCancelCleanup(void* arg)
{
    bkgThreadCleanup(static_cast<BkgTask*>(arg));
    runtimeThreadEnds();
}

void* bkgThreadTask(void* arg)
{
    auto* task = static_cast<BkgTask*>(arg);
    EqmThreadState* module = task->module;
    SetThreadName("BkgTask");
    pthread_cleanup_push(bkgCancelCleanup, task);
    while (ServerExitCondition.load() == 0 && module->exiting.load() == 0) {
        long long start = monotonicMs();
        if (kosp::hooks::servicesInitialized() && module->initialized.load() && !module->idle.load()) {
            // With reentrancy allowed, the mark is set without waiting, so the task may run while
            // the module is busy elsewhere. Otherwise the exchange returns the old mark, and only
            // the caller that saw 0 goes on.
            if (gAllowBkgTaskReentrancy.load()) {
                module->busy.store(1);
            } else {
                // One test-and-set: the cycle may take the mark between a look
                // and a set.
                while (module->busy.exchange(1) != 0) {
                    if (gSystemTick >= 1) sleepTick();
                    else YieldThread();
                }
            }
            const MutexHandle data = dataMutexOf(module);
            // Decided once for the pass: if the setting were read again after the call, a change
            // in between could leave the mutex locked or release one that was not taken.
            const bool protect = GetSystemUseDataProtection() != 0 && data != nullptr;
            if (protect) WaitForMutex(data, -1);
            // Passes are spaced from the start of one call to the next: time
            // spent waiting for the module before a call does not shorten
            // the following pause.
            start = monotonicMs();
            if (task->function != nullptr) task->function(task->takesArg ? task->arg : nullptr);
            if (protect) ReleaseSystemMutex(data);
            module->busy.store(0);
            if (module->exiting.load() || ServerExitCondition.load() != 0) break;
        }
        const long long interval = bkgTaskInterval(task->interval);
        const long long spent = monotonicMs() - start;
        // With an interval of 1000 ms, a call that took 300 ms is followed by a pause of 700, and
        // one that took 1500 by none. A call that overruns does not make later passes catch up.
        const long long pause = std::clamp<long long>(interval - spent, 0, interval);
        // The pause ends within a tick of a stop: the module's memory waits
        // for this thread.
        const long long slice = std::max(1, gSystemTick);
        // With a tick of 20 ms, a pause of 50 is slept as 20, 20 and 10, with both stop marks
        // looked at before each part.
        for (long long left = pause; left > 0 && module->exiting.load() == 0 && ServerExitCondition.load() == 0;
             left -= slice)
            millisleep(static_cast<int>(std::min(left, slice)));
    }
    // Takes the handler off without running it, since the lines below do the same work on a normal
    // end. Running both would lower the thread count twice.
    pthread_cleanup_pop(0);
    const int code = module->exiting.load() ? 0 : ServerExitCondition.load();
    // The last look at the module: its memory may go from here on.
    module->bkgThread.store(0);
    feclog("FEC: background thread terminating (ServerExitCondition : %d)", code);
    runtimeThreadEnds();
    return nullptr;
}

// Cycles and scheduler.

void* clnThreadTask(void*)
{
    SetThreadName("ClnCycle");
    feclog("client cycle thread starting");
    gClnThreadRunning.store(1);
    while (ServerExitCondition.load() == 0) {
        if (!kosp::hooks::clientHasLinks()) sleepTick();
        kosp::hooks::clientCycle();
    }
    feclog("client cycle thread terminating");
    runtimeThreadEnds();
    return nullptr;
}

void* srvThreadTask(void*)
{
    SetThreadName("SrvCycle");
    feclog("server cycle thread starting");
    gSrvThreadRunning.store(1);
    gSrvThreadAlive.store(1);
    // Unlike the client cycle, which ends at any non-zero exit condition, this loop goes on
    // serving through conditions up to 4.
    while (ServerExitCondition.load() <= 4) {
        if (!kosp::hooks::serverHasModules()) sleepTick();
        kosp::hooks::serverCycle();
    }
    gSrvThreadAlive.store(0);
    // Asks for a successor: srvCycleCreateThread starts a thread only when it finds this mark set,
    // so a restart can bring the cycle back.
    gNeedToStartSrvCycleThread.store(1);
    feclog("FEC: server thread terminating");
    runtimeThreadEnds();
    return nullptr;
}

void* schThreadTask(void*)
{
    SetThreadName("SchdTask");
    while (ServerExitCondition.load() == 0) {
        // The exit condition is looked at only between passes, so the semaphore has to be
        // signalled for a waiting scheduler to notice a stop.
        WaitForSemaphore(hSchedulerSemaphore.load(), -1);
        kosp::hooks::doScheduler(gSystemTick, 2);
    }
    runtimeThreadEnds();
    return nullptr;
}

// A contract thread waits a while for the next contract before it ends: a
// server answering a threaded property many times a second would otherwise
// start a thread, and fault in its stack afresh, for every call. A waiting
// thread is not counted as alive (nothing runs on it), so stopping the
// server never waits for it.
struct ContractWorker {
    // The record lives on its thread's own stack. Its pointer must therefore be off the idle list
    // before the thread ends, and both ways off the list happen under gIdleLock.
    pthread_t handle;
    pthread_cond_t wake;
    // Null while the thread waits; the hand-over stores the contract here, which is the real
    // signal. The condition variable only cuts the sleep short.
    std::atomic<void*> job;
};
pthread_mutex_t gIdleLock = PTHREAD_MUTEX_INITIALIZER;
std::vector<ContractWorker*>* gIdleWorkers = new std::vector<ContractWorker*>();   // kept for the process
constexpr int kContractThreadLingerSeconds = 2;

// Runs in the child after a fork. The lock may have been held and the vector half changed by a
// parent thread at that moment, so both are replaced and the old vector is not touched.
void forgetIdleWorkers()
{
    // A forked child has none of its parent's threads.
    gIdleLock = PTHREAD_MUTEX_INITIALIZER;
    gIdleWorkers = new std::vector<ContractWorker*>();
}

// The next contract handed to self, or null once none came in time.
void* awaitNextContract(ContractWorker& self)
{
    pthread_mutex_lock(&gIdleLock);
    // Cleared before the record becomes visible on the list. The other way round, a contract
    // handed over at once could be wiped out.
    self.job.store(nullptr);
    gIdleWorkers->push_back(&self);
    threadsAlive.fetch_sub(1);
    pthread_mutex_unlock(&gIdleLock);
    // Calls that follow each other closely find the thread awake: a sleeping
    // thread's wake-up costs more than the call.
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    do {
        // This acquire pairs with the release in handToIdleWorker, so the contract's contents are
        // visible here without the lock. The record was already taken off the list by whoever
        // stored the job.
        if (void* job = self.job.load(std::memory_order_acquire)) return job;
        sched_yield();
    } while (std::chrono::steady_clock::now() < spinUntil);
    pthread_mutex_lock(&gIdleLock);
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    // The deadline is absolute and on the monotonic clock, the one clThreadTask gave the condition
    // variable. A spurious wake-up therefore does not prolong the wait.
    until.tv_sec += kContractThreadLingerSeconds;
    // Tests the job before the first sleep: a contract may have been stored between the last spin
    // and taking the lock, and its signal would have found no one waiting.
    while (self.job.load() == nullptr) {
        // A timeout can coincide with a hand-over, so the job is tested again. Only a thread still
        // without one takes itself off the list; after that no contract can reach it, and it
        // returns null.
        if (pthread_cond_timedwait(&self.wake, &gIdleLock, &until) == ETIMEDOUT && self.job.load() == nullptr) {
            auto& idle = *gIdleWorkers;
            idle.erase(std::remove(idle.begin(), idle.end(), &self), idle.end());
            break;
        }
    }
    void* job = self.job.load();
    pthread_mutex_unlock(&gIdleLock);
    return job;
}

// Hands contract to a waiting contract thread; its handle, or 0 when none waits.
ThreadHandle handToIdleWorker(void* contract)
{
    pthread_mutex_lock(&gIdleLock);
    ThreadHandle handle = 0;
    if (!gIdleWorkers->empty()) {
        // The thread that became idle last is the one most likely to be still spinning, which
        // saves a wake-up.
        ContractWorker* w = gIdleWorkers->back();
        gIdleWorkers->pop_back();
        // Counted again on the worker's behalf before it can run, so the count never misses a
        // contract in progress.
        threadsAlive.fetch_add(1);
        // From here the worker may already be running the contract. Its record stays valid for the
        // two lines below because the worker has to take gIdleLock, held here, before it can go
        // idle and end.
        w->job.store(contract, std::memory_order_release);
        handle = w->handle;
        pthread_cond_signal(&w->wake);
    }
    pthread_mutex_unlock(&gIdleLock);
    return handle;
}

void* clThreadTask(void* contract)
{
    ContractWorker self{pthread_self(), {}, {nullptr}};
    pthread_condattr_t clock;
    pthread_condattr_init(&clock);
    pthread_condattr_setclock(&clock, CLOCK_MONOTONIC);
    pthread_cond_init(&self.wake, &clock);
    pthread_condattr_destroy(&clock);
    SetThreadName("cntHdr");
    for (void* job = contract; job != nullptr; job = awaitNextContract(self)) {
        // The contract shows 29 for as long as doContract runs, then the status that doContract
        // returned.
        kosp::hooks::setContractStatus(job, 29);
        const int status = kosp::hooks::doContract(job);
        kosp::hooks::setContractStatus(job, status);
    }
    // There is no runtimeThreadEnds here: awaitNextContract already took the thread out of the
    // count when it went idle, and a second decrement would make the count too low.
    pthread_cond_destroy(&self.wake);
    return nullptr;
}

// Network-globals and multicast receivers: one body, two sockets.

struct ReceiverKind {
    // The texts, flags and limits in which the two receivers differ. The active and socket members
    // point at the file's shared atomics, through which receiverCreate passes the socket to the
    // new thread.
    const char* threadName;
    const char* reporter;
    const char* blockingMessage;
    const char* stopMessage;
    const char* endMessage;
    std::atomic<int>* active;
    std::atomic<int>* socket;
    int datagramMax;
};

const ReceiverKind kGlobalsReceiver{"RcvGlb",
                                    "glbRecvThreadTask",
                                    "could not reset globals socket to blocking mode",
                                    "RcvGlb: received stop signal",
                                    "RcvGlb: stopping thread task",
                                    &glbRecvThreadActive,
                                    &glbRecvSocket,
                                    kGlobalsDatagramMax};
const ReceiverKind kMcastReceiver{"RcvMcast",
                                  "mcstRecvThreadTask",
                                  "could not reset mcast socket to blocking mode",
                                  "RcvMcast: received stop signal",
                                  "RcvMcast: stopping thread task",
                                  &mcstRecvThreadActive,
                                  &mcstRecvSocket,
                                  kMcastDatagramMax};

void receiverLoop(const ReceiverKind& kind)
{
    kind.active->store(1);
    const int sck = kind.socket->load();
    const int flags = fcntl(sck, F_GETFL);
    // Failing to make the socket blocking is only logged. The loop reads after poll has reported
    // data, so it can work either way.
    if (flags < 0 || fcntl(sck, F_SETFL, flags & ~O_NONBLOCK) < 0) dbglog("%s", kind.blockingMessage);
    SetThreadName(kind.threadName);
    const bool mcast = &kind == &kMcastReceiver;
    auto* buffer = static_cast<char*>(malloc(static_cast<size_t>(kind.datagramMax)));
    int failure = 0;
    // The receivers end with the client or with the process.
    while (buffer != nullptr && !kosp::hooks::clientIsClosing() && ServerExitCondition.load() <= 2) {
        pollfd pfd{sck, POLLIN, 0};
        // The 10 ms limit bounds how long an idle receiver takes to notice that the client is
        // closing or the process is ending.
        const int n = poll(&pfd, 1, 10);
        if (n == 0) continue;
        if (n < 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            failure = n < 0 ? errno : EIO;
            break;
        }
        // Multicast data go into the client's multicast work area, at most
        // its size; taken anew for each datagram, as the client may enlarge it.
        char* into = buffer;
        int room = kind.datagramMax;
        if (mcast) {
            int areaSize = 0;
            // Without a usable work area the datagram goes into the receiver's own buffer, so it
            // is still processed.
            if (char* area = kosp::hooks::mcastWorkArea(&areaSize); area != nullptr && areaSize > 0) {
                into = area;
                room = areaSize;
            }
        }
        sockaddr_storage sender{};
        socklen_t senderLength = sizeof sender;
        // A datagram longer than the room is cut to it by the system and the rest is lost, so the
        // size of the area limits what a multicast message may hold.
        const ssize_t got = recvfrom(sck, into, static_cast<size_t>(room), 0, reinterpret_cast<sockaddr*>(&sender),
                                     &senderLength);
        if (got < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        // A single zero byte is the wake-up sent by stopGlobalsThread. It does not end the loop by
        // itself: the loop's condition is tested next, so the closing state must be set before the
        // byte is sent.
        if (got == 1 && into[0] == 0) {
            if (kospDebug.load() > 0) dbglog("%s", kind.stopMessage);
            continue;
        }
        const auto* from = reinterpret_cast<const sockaddr*>(&sender);
        if (!mcast) {
            kosp::hooks::getGlobalUpdate(from, into, static_cast<int>(got));
        } else {
            const int transport = kosp::hooks::clientUsesIPv6() ? 512 : 8;
            kosp::hooks::doProcessData(0, into, static_cast<int>(got), from, transport, "MCAST");
        }
    }
    free(buffer);
    // During a shutdown the socket may be closed under the receiver, so an error is reported only
    // while neither the client nor the process is ending.
    if (failure != 0 && !kosp::hooks::clientIsClosing() && ServerExitCondition.load() == 0)
        rprtSckErr(kind.reporter, "recvfrom", sck, failure, 0, nullptr);
    // Cleared once the socket is no longer used, because from here receiverCreate may start a new
    // receiver with another socket.
    kind.active->store(0);
    if (kospDebug.load() > 0) dbglog("%s", kind.endMessage);
}

void* glbRecvThreadTask(void*)
{
    receiverLoop(kGlobalsReceiver);
    runtimeThreadEnds();
    return nullptr;
}

void* mcstRecvThreadTask(void*)
{
    receiverLoop(kMcastReceiver);
    runtimeThreadEnds();
    return nullptr;
}

ThreadHandle receiverCreate(const ReceiverKind& kind, int socket, const ThreadLaunch& how, void* (*body)(void*),
                            std::atomic<ThreadHandle>& handle)
{
    // The exchange makes sure that one receiver of a kind runs at a time; a second request gets 0.
    // The mark is taken before the launch, and given back below when the launch fails.
    if (kind.active->exchange(1) != 0) return 0;
    // Stored before the launch, because the new thread reads its socket from here as it starts.
    kind.socket->store(socket);
    const ThreadHandle thread = launchRuntimeThread(how, body, nullptr);
    if (thread == 0) {
        kind.active->store(0);
        return 0;
    }
    handle.store(thread);
    return thread;
}

void* reinitThreadTask(void*)
{
    _reinit(gReinitIdleTime.load());
    runtimeThreadEnds();
    return nullptr;
}

void* scavengerThreadTask(void* arg)
{
    kosp::hooks::scavengerTask(arg);
    runtimeThreadEnds();
    return nullptr;
}

} // namespace

ThreadHandle launchRuntimeThread(const ThreadLaunch& how, void* (*body)(void*), void* arg, int* applied, int* error)
{
    std::lock_guard<std::mutex> lock(attrLock);
    // When the attribute was prepared earlier, it is used as it stands, and the priority in the
    // launch record is taken to be the one it carries. createRuntimeThread sets the value to 0 if
    // the system refuses it.
    int carried = how.prepare ? prepareAttr(how.label, how.attribute, how.priority, how.detached) : how.priority;
    ThreadHandle thread = 0;
    const int rc = createRuntimeThread(&thread, how.attribute, body, arg, &carried);
    if (applied != nullptr) *applied = rc == 0 ? carried : 0;
    if (error != nullptr) *error = rc;
    if (rc != 0) {
        if (how.failure != nullptr) feclogEx(how.failureLevel, how.failure, strerror(rc));
        return 0;
    }
    return thread;
}

pthread_attr_t* gPtrBkgThreadAttr = &bkgAttr;
pthread_attr_t* gPtrClThreadAttr = &clAttr;
pthread_attr_t* gPtrClnCycleThreadAttr = &clnCycleAttr;
pthread_attr_t* gPtrSrvCycleThreadAttr = &srvCycleAttr;
pthread_attr_t* gPtrSchedulerThreadAttr = &schedulerAttr;
pthread_attr_t* gPtrGlbRecvThreadAttr = &glbRecvAttr;
pthread_attr_t* gPtrMcstRecvThreadAttr = &mcstRecvAttr;
pthread_attr_t* gPtrReinitThreadAttr = &reinitAttr;
pthread_attr_t* gPtrKospGenericThreadAttr = &genericAttr;
pthread_attr_t* gPtrSendStreamThreadAttr = &sendStreamAttr;
pthread_attr_t* gPtrRecvStreamThreadAttr = &recvStreamAttr;
pthread_attr_t* gPtrSckSendThreadAttr = &sckSendAttr;
pthread_attr_t* gPtrSckRecvThreadAttr = &sckRecvAttr;

int bkgTaskInterval(int pollingRate)
{
    return pollingRate <= 0 ? 1000 : pollingRate;
}

int setAttrParams(const char* label, pthread_attr_t* attribute, int priority)
{
    if (attribute == nullptr) return 20;
    char text[64];
    snprintf(text, sizeof text, "set %s thread priority", label != nullptr ? label : "");
    sched_param param{};
    param.sched_priority = priority;
    // A new thread inherits its creator's scheduling by default, and policy and priority in the
    // attribute would be ignored. Explicit scheduling makes them count.
    int rc = pthread_attr_setinheritsched(attribute, PTHREAD_EXPLICIT_SCHED);
    if (rc == 0) rc = pthread_attr_setschedpolicy(attribute, SCHED_RR);
    if (rc == 0) rc = pthread_attr_setschedparam(attribute, &param);
    if (rc != 0) {
        rprtSckErr("setAttrParams", text, 0, rc, 0, nullptr);
        return 148;
    }
    feclog("%s to %d", text, priority);
    return 0;
}

int initAttr(const char* label, pthread_attr_t* attribute, int priority)
{
    if (attribute == nullptr) return 20;
    // A creator prepares its attribute anew on every call.
    pthread_attr_destroy(attribute);
    const int rc = pthread_attr_init(attribute);
    if (rc != 0) return rc;
    return priority != 0 ? setAttrParams(label, attribute, priority) : 0;
}

int createRuntimeThread(ThreadHandle* thread, pthread_attr_t* attribute, void* (*body)(void*), void* arg,
                        int* appliedPriority)
{
    // Counted before the creation, since the new thread may end and lower the count before
    // pthread_create returns here. A failure takes the count back below.
    threadsAlive.fetch_add(1);
    int rc = pthread_create(thread, attribute, body, arg);
    int inherit = PTHREAD_INHERIT_SCHED;
    // Only an attribute with explicit scheduling is worth a second try. With inherited scheduling,
    // the same error has another cause and is returned to the caller.
    if ((rc == EPERM || rc == EINVAL) && attribute != nullptr &&
        pthread_attr_getinheritsched(attribute, &inherit) == 0 && inherit == PTHREAD_EXPLICIT_SCHED) {
        // Round-robin priorities need privilege: run with the creator's
        // scheduling and stop asking for priorities.
        if (schedulingRefusalLogged.exchange(1) == 0)
            feclogEx(2, "cannot set thread priority (are you not running as root?) : %s", strerror(rc));
        // With the requests at 0, later creators prepare plain attributes and do not run into the
        // same refusal again.
        srvThreadPriority.store(0);
        clnThreadPriority.store(0);
        bkgThreadPriority.store(0);
        pthread_attr_setinheritsched(attribute, PTHREAD_INHERIT_SCHED);
        rc = pthread_create(thread, attribute, body, arg);
        if (appliedPriority != nullptr) *appliedPriority = 0;
    }
    if (rc != 0) {
        threadsAlive.fetch_sub(1);
        *thread = 0;
    }
    return rc;
}

void runtimeThreadEnds()
{
    threadsAlive.fetch_sub(1);
}

// Raises the count without creating a thread. The thread it stands for must end with
// runtimeThreadEnds to balance it.
void runtimeThreadAnnounced()
{
    threadsAlive.fetch_add(1);
}

ThreadHandle bkgCreateThread(BkgTask* task)
{
    const ThreadLaunch how{"background", gPtrBkgThreadAttr, bkgThreadPriority.load(), true, true, 0, "could not create background thread : %s"};
    int applied = 0;
    // The handle is marked before the thread starts: a thread that ends at
    // once clears the mark, and its handle is not stored after it.
    constexpr ThreadHandle kStarting = 1;
    std::atomic<ThreadHandle>* mark = task != nullptr && task->module != nullptr ? &task->module->bkgThread : nullptr;
    if (mark != nullptr) mark->store(kStarting);
    const ThreadHandle thread = launchRuntimeThread(how, bkgThreadTask, task, &applied);
    gAppliedBkgPriority.store(applied);
    if (mark != nullptr) {
        ThreadHandle starting = kStarting;
        // Replaces only the starting mark. A thread that has already ended set the mark to 0, the
        // exchange fails, and no stale handle is stored. When the launch failed, thread is 0 and
        // the mark is cleared the same way.
        mark->compare_exchange_strong(starting, thread);
    }
    return thread;
}

namespace {

// A cycle thread starts once per request; the priority it got is kept for
// the dump, and the previous thread of its kind frees itself when it ends.
ThreadHandle launchCycleThread(std::atomic<int>& requested, const ThreadLaunch& how, void* (*body)(void*), void* arg,
                               std::atomic<int>& appliedPriority, std::atomic<ThreadHandle>& last)
{
    // Taking the request and testing it are one step, so of two simultaneous callers only one
    // starts a thread.
    if (requested.exchange(0) == 0) return 0;
    int applied = 0;
    const ThreadHandle thread = launchRuntimeThread(how, body, arg, &applied);
    appliedPriority.store(applied);
    return retirePrevious(last, thread);
}

} // namespace

ThreadHandle clnCycleCreateThread(void* arg)
{
    const ThreadLaunch how{"client cycle", gPtrClnCycleThreadAttr, clnThreadPriority.load(), false, true, 2,
                           "could not create client cycle thread : %s"};
    return launchCycleThread(gNeedToStartClnCycleThread, how, clnThreadTask, arg, gAppliedRecvPriority,
                             lastClnCycleThread);
}

ThreadHandle srvCycleCreateThread(void* arg)
{
    const ThreadLaunch how{"server cycle", gPtrSrvCycleThreadAttr, srvThreadPriority.load(), false, true, 2,
                           "could not create server cycle thread : %s"};
    return launchCycleThread(gNeedToStartSrvCycleThread, how, srvThreadTask, arg, gAppliedSendPriority,
                             lastSrvCycleThread);
}

// Gives up the kept handles of both cycle threads. They go on running and free themselves when
// they end; no one can join them afterwards.
void retireCycleThreads()
{
    for (std::atomic<ThreadHandle>* last : {&lastClnCycleThread, &lastSrvCycleThread})
        if (const ThreadHandle thread = last->exchange(0); thread != 0) pthread_detach(thread);
}

ThreadHandle schCreateThread(void* arg)
{
    // The scheduler thread waits on this semaphore from its first pass, so it has to exist before
    // the launch. One that exists already is kept.
    if (hSchedulerSemaphore.load() == nullptr) hSchedulerSemaphore.store(CreateSystemSemaphore("sched"));
    if (hSchedulerSemaphore.load() == nullptr) return 0;
    const ThreadLaunch how{"scheduler", gPtrSchedulerThreadAttr, srvThreadPriority.load(), false, true, 0, "could not create scheduler thread : %s"};
    return launchRuntimeThread(how, schThreadTask, arg);
}

ThreadHandle clCreateThread(void* contract)
{
    static std::once_flag forkHandler;
    std::call_once(forkHandler, [] { pthread_atfork(nullptr, nullptr, forgetIdleWorkers); });
    // A waiting thread is preferred to a new one. The handle returned may thus be one that served
    // earlier contracts, and it belongs to a detached thread, so it must not be joined.
    if (const ThreadHandle waiting = handToIdleWorker(contract)) return waiting;
    // Prepared once: contract threads come and go at the server's pace.
    const bool prepare = clAttrReady.exchange(1) == 0;
    const ThreadLaunch how{"conlst", gPtrClThreadAttr, srvThreadPriority.load(), true, prepare, 2, "could not create contract list thread : %s"};
    return launchRuntimeThread(how, clThreadTask, contract);
}

ThreadHandle glbRecvCreateThread(int socket)
{
    const ThreadLaunch how{"globals", gPtrGlbRecvThreadAttr, clnThreadPriority.load(), false, true, 2, "could not create globals thread : %s"};
    return receiverCreate(kGlobalsReceiver, socket, how, glbRecvThreadTask, hGlbThread);
}

ThreadHandle mcstRecvCreateThread(int socket)
{
    const ThreadLaunch how{"multicast", gPtrMcstRecvThreadAttr, clnThreadPriority.load(), false, true, 2, "could not create multicast thread : %s"};
    return receiverCreate(kMcastReceiver, socket, how, mcstRecvThreadTask, hMcstThread);
}

ThreadHandle reinitCreateThread()
{
    const ThreadLaunch how{"reinit", gPtrReinitThreadAttr, srvThreadPriority.load(), false, true, 2, "could not create re-init thread : %s"};
    return retirePrevious(lastReinitThread, launchRuntimeThread(how, reinitThreadTask, nullptr));
}

ThreadHandle scavengerCreateThread(void* arg)
{
    // One scavenger runs at a time. The thread body does not clear the mark itself; the default
    // task does so as it ends, and the failed launch below does so here.
    if (gScavangerThreadBusy.exchange(1) != 0) return 0;
    const ThreadLaunch how{"scavenger", gPtrKospGenericThreadAttr, 0, true, true, 0, "could not create scavanger thread : %s"};
    const ThreadHandle thread = launchRuntimeThread(how, scavengerThreadTask, arg);
    if (thread == 0) gScavangerThreadBusy.store(0);
    return thread;
}

// A task cancelled in the middle of its call would leave the module's data mutex locked, so it is
// released here, before the handle is cleared and the module may go.
void bkgThreadCleanup(BkgTask* task)
{
    if (task == nullptr || task->module == nullptr) return;
    const MutexHandle data = dataMutexOf(task->module);
    if (GetSystemUseDataProtection() != 0 && data != nullptr) ReleaseSystemMutex(data);
    // The last look at the module.
    task->module->bkgThread.store(0);
}

int _reinit(int seconds)
{
    if (seconds > 0) {
        feclog("pausing re-initialization for %d seconds", seconds);
        millisleep(seconds * 1000);
    }
    feclog("re-initializing FEC");
    // The exit condition is reset before the start-up function runs, so threads started from it do
    // not find a stop still pending and end at once.
    ServerExitCondition.store(0);
    // The pointer is loaded once into a local, so it cannot change between the test and the call.
    if (auto fcn = postSysIniFcn.load()) fcn();
    kosp::hooks::setServerCycleIdle(0);
    kosp::hooks::clearLastMinuteInit();
    return 0;
}

void joinClientReceiveThreads()
{
    for (std::atomic<ThreadHandle>* handle : {&hGlbThread, &hMcstThread}) {
        // The exchange gives each handle to one caller only, so a receiver is not joined twice.
        // The wait lasts until the receiver has left its loop.
        ThreadHandle thread = handle->exchange(0);
        if (thread != 0) WaitForThreadTermination(&thread);
    }
}

// Returns 0 when the socket belongs to no receiver, -1 when its address cannot be read or the send
// fails, and otherwise the 1 byte sent. It does not wait for the receiver;
// joinClientReceiveThreads does.
int stopGlobalsThread(int socket)
{
    if (socket == 0 || (socket != glbRecvSocket.load() && socket != mcstRecvSocket.load())) return 0;
    // The receiver's own address: the byte reaches no other host or process.
    sockaddr_storage self{};
    socklen_t length = sizeof self;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&self), &length) != 0) return -1;
    if (self.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&self);
        if (in->sin_addr.s_addr == htonl(INADDR_ANY) || IN_MULTICAST(ntohl(in->sin_addr.s_addr)))
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (self.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&self);
        if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) || IN6_IS_ADDR_MULTICAST(&in6->sin6_addr))
            in6->sin6_addr = in6addr_loopback;
    }
    const char zero = 0;
    return static_cast<int>(sendto(socket, &zero, 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&self), length));
}

// Acts on the calling thread, so the thread that runs the system cycle has to call it. The matter
// counts as handled from the first line on, even when no priority is set or the system refuses it.
int fixSystemCyclePriority()
{
    systemCyclePriorityFixed.store(1);
    const int priority = clnThreadPriority.load();
    if (priority == 0) return 0;
    const char* text = "set system cycle thread priority";
    sched_param param{};
    param.sched_priority = priority;
    const int rc = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    if (rc != 0) {
        feclogEx(2, "cannot set system cycle thread priority (are you not running as root?)");
        srvThreadPriority.store(0);
        clnThreadPriority.store(0);
        bkgThreadPriority.store(0);
        rprtSckErr("fixSystemCyclePriority", text, 0, rc, 0, nullptr);
        return 148;
    }
    gAppliedRecvPriority.store(priority);
    feclog("%s to %d", text, priority);
    return 0;
}

int systemCyclePriorityHandled()
{
    return systemCyclePriorityFixed.load();
}

// The first thread to ask becomes the owner of the system cycle, and from then on only that thread
// gets 1. If the mutex cannot be had while there is no owner, the answer is 0.
int isAllowedSystemCycle()
{
    const ThreadHandle self = pthread_self();
    if (cycThrd.load() == 0) {
        if (WaitForMutex(hSystemClientMutex, -1) != 0) return 0;
        ThreadHandle none = 0;
        cycThrd.compare_exchange_strong(none, self);
        ReleaseSystemMutex(hSystemClientMutex);
    }
    return pthread_equal(cycThrd.load(), self) ? 1 : 0;
}

void resetSystemCycleThread()
{
    cycThrd.store(0);
}

// Gives the ownership up only when the caller holds it; the exchange fails for another thread and
// changes nothing. resetSystemCycleThread clears it whoever the owner is.
void releaseSystemCycleOwnership()
{
    ThreadHandle self = pthread_self();
    cycThrd.compare_exchange_strong(self, 0);
}

// Returns the priority now in force, which callers compare with the one they asked for. A running
// thread keeps its value, and a request of 150 is stored and returned as 99.
int _setThreadPriority(const char* label, std::atomic<int>* current, int priority, int running)
{
    const int now = current->load();
    if (running) {
        feclogEx(1, "%s thread active! Call to set priority from %d to %d refused", label, now, priority);
        return now;
    }
    if (priority == now) return now;
    const int value = std::clamp(priority, -99, 99);
    current->store(value);
    feclog("%s thread priority set from %d to %d", label, now, value);
    return value;
}

int SetServerThreadPriority(int priority)
{
    return _setThreadPriority("Server", &srvThreadPriority, priority, gSrvThreadRunning.load());
}

int SetClientThreadPriority(int priority)
{
    return _setThreadPriority("Client", &clnThreadPriority, priority, gClnThreadRunning.load());
}

// Background threads have no running mark of their own; the priority is fixed once the server
// cycle has started.
int SetBackgroundThreadPriority(int priority)
{
    return _setThreadPriority("Background", &bkgThreadPriority, priority, gSrvThreadRunning.load());
}

int GetServerThreadPriority() { return srvThreadPriority.load(); }
int GetClientThreadPriority() { return clnThreadPriority.load(); }
int GetBackgroundThreadPriority() { return bkgThreadPriority.load(); }

// Stops at the first priority that was not taken as asked, and those set before it stay. With 150
// the server's becomes 99, the comparison fails, and 92 is returned with the other two untouched.
int SetKernelPriority(int priority)
{
    if (SetServerThreadPriority(priority) != priority) return 92;
    if (SetClientThreadPriority(priority) != priority) return 92;
    if (SetBackgroundThreadPriority(priority) != priority) return 92;
    return 0;
}

int dumpThreadPriorities()
{
    const int recv = gAppliedRecvPriority.load();
    const int send = gAppliedSendPriority.load();
    ttyoutput("globals       : %d", recv);
    ttyoutput("multicast     : %d", recv);
    ttyoutput("tcp recv      : %d", recv);
    ttyoutput("stream recv   : %d", recv);
    if (gRunServerCycleInSeparateThread.load()) {
        ttyoutput("server cycle  : %d", send);
        ttyoutput("client cycle  : %d", recv);
    } else {
        ttyoutput("system cycle  : %d", recv);
    }
    if (kosp::hooks::serverHasModules()) {
        ttyoutput("tcp send      : %d", send);
        ttyoutput("stream send   : %d", send);
        ttyoutput("scheduler     : %d", send);
        ttyoutput("stock handler : %d", send);
        ttyoutput("eqm handler   : %d", send);
    }
    ttyoutput("background io : %d", gAppliedBkgPriority.load());
    return 0;
}

int SetUseMultiThreadedBackgroundTasks(int value) { useMultiThreadedBackgroundTasks.store(value); return value; }
int GetUseMultiThreadedBackgroundTasks() { return useMultiThreadedBackgroundTasks.load(); }
int SetUseMultiThreadedEquipmentFunctions(int value) { useMultiThreadedEquipmentFunctions.store(value); return value; }
int GetUseMultiThreadedEquipmentFunctions() { return useMultiThreadedEquipmentFunctions.load(); }
int SetUseMultiThreadedStockFunctions(int value) { useMultiThreadedStockFunctions.store(value); return value; }
int GetUseMultiThreadedStockFunctions() { return useMultiThreadedStockFunctions.load(); }

int SetThreadName(const char* name)
{
    if (name == nullptr) return 20;
    // Linux takes at most 15 characters and the ending zero, and refuses a longer name. Cutting it
    // first makes "background-worker" appear as "background-work".
    char shortName[16];
    snprintf(shortName, sizeof shortName, "%s", name);
    return pthread_setname_np(pthread_self(), shortName);
}

ThreadHandle GetThreadHandle()
{
    return pthread_self();
}

namespace kosp::hooks {

void defaultScavengerTask(void*)
{
    gScavangerThreadBusy.store(0);
}

} // namespace kosp::hooks

namespace kosp::detail {

int runtimeThreadsAlive()
{
    return threadsAlive.load();
}

// Puts the values back without stopping, joining or detaching a thread, so handles still stored
// here are lost. The count of live threads and the idle contract threads are left as they are,
// because those threads may still exist.
void resetThreadsState()
{
    srvThreadPriority = 0;
    clnThreadPriority = 0;
    bkgThreadPriority = 0;
    gAppliedRecvPriority = 0;
    gAppliedSendPriority = 0;
    gAppliedBkgPriority = 0;
    gSrvThreadRunning = 0;
    gSrvThreadAlive = 0;
    gClnThreadRunning = 0;
    gNeedToStartSrvCycleThread = 0;
    gNeedToStartClnCycleThread = 0;
    hGlbThread = 0;
    hMcstThread = 0;
    glbRecvThreadActive = 0;
    mcstRecvThreadActive = 0;
    gScavangerThreadBusy = 0;
    gReinitIdleTime = 0;
    gAllowBkgTaskReentrancy = 0;
    useMultiThreadedBackgroundTasks = 1;
    useMultiThreadedEquipmentFunctions = 0;
    useMultiThreadedStockFunctions = 1;
    cycThrd = 0;
    systemCyclePriorityFixed = 0;
    schedulingRefusalLogged = 0;
    clAttrReady = 0;
    lastClnCycleThread = 0;
    lastSrvCycleThread = 0;
    lastReinitThread = 0;
    glbRecvSocket = 0;
    mcstRecvSocket = 0;
}

} // namespace kosp::detail
