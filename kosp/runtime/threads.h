#pragma once
// The runtime's threads beside the cycle timer: creators and bodies of the
// client and server cycles, the scheduler, the background tasks of the
// equipment modules, contract threads, the network-globals and multicast
// receivers, the warm restart and the scavenger; thread attributes and
// priorities; the switches between threaded and in-cycle work.
#include <pthread.h>

#include <atomic>

#include "kosp/runtime/mutexes.h"

// A thread handle; 0 stands for none.
using ThreadHandle = pthread_t;

// Priorities: 0 keeps the system's default scheduling, else round-robin with
// that priority, kept within -99..99.
extern std::atomic<int> srvThreadPriority;
extern std::atomic<int> clnThreadPriority;
extern std::atomic<int> bkgThreadPriority;
// The priority that the last client-cycle (or system-cycle), server-cycle and
// background thread was actually started with; 0 when none was applied.
extern std::atomic<int> gAppliedRecvPriority;
extern std::atomic<int> gAppliedSendPriority;
extern std::atomic<int> gAppliedBkgPriority;

extern std::atomic<int> gSrvThreadRunning;
// 1 while a server-cycle thread runs (gSrvThreadRunning stays set after it).
extern std::atomic<int> gSrvThreadAlive;
extern std::atomic<int> gClnThreadRunning;
extern std::atomic<int> gNeedToStartSrvCycleThread;
extern std::atomic<int> gNeedToStartClnCycleThread;
extern std::atomic<ThreadHandle> hGlbThread;   // joined by joinClientReceiveThreads
extern std::atomic<ThreadHandle> hMcstThread;
extern std::atomic<int> glbRecvThreadActive;
extern std::atomic<int> mcstRecvThreadActive;
extern std::atomic<int> gScavangerThreadBusy;
extern std::atomic<int> gReinitIdleTime;
extern std::atomic<int> gAllowBkgTaskReentrancy;

// Thread attributes, one per kind of thread.
extern pthread_attr_t* gPtrBkgThreadAttr;
extern pthread_attr_t* gPtrClThreadAttr;
extern pthread_attr_t* gPtrClnCycleThreadAttr;
extern pthread_attr_t* gPtrSrvCycleThreadAttr;
extern pthread_attr_t* gPtrSchedulerThreadAttr;
extern pthread_attr_t* gPtrGlbRecvThreadAttr;
extern pthread_attr_t* gPtrMcstRecvThreadAttr;
extern pthread_attr_t* gPtrReinitThreadAttr;
extern pthread_attr_t* gPtrKospGenericThreadAttr;
extern pthread_attr_t* gPtrSendStreamThreadAttr;
extern pthread_attr_t* gPtrRecvStreamThreadAttr;
extern pthread_attr_t* gPtrSckSendThreadAttr;
extern pthread_attr_t* gPtrSckRecvThreadAttr;

// What the runtime's threads see of an equipment module. The server's module
// record holds one; its background thread and the cycle share it.
struct EqmThreadState {
    char name[8] = {};                    // the module's local name (6)
    std::atomic<int> initialized{0};
    std::atomic<int> idle{0};
    std::atomic<int> exiting{0};
    std::atomic<int> busy{0};             // its background task runs; taken by test-and-set
    std::atomic<ThreadHandle> bkgThread{0};
    EqmMutexSet* mutexes = nullptr;       // the module's busy and data-protection mutexes
};

// One per module with a background thread.
struct BkgTask {
    void (*function)(void*) = nullptr;    // called with arg when takesArg is set
    int interval = 1000;                  // milliseconds, start to start
    int takesArg = 0;
    EqmThreadState* module = nullptr;
    void* arg = nullptr;
};

// Module background interval from its polling rate: 1000 for 0 or less.
int bkgTaskInterval(int pollingRate);

int setAttrParams(const char* label, pthread_attr_t* attribute, int priority);
int initAttr(const char* label, pthread_attr_t* attribute, int priority);

ThreadHandle bkgCreateThread(BkgTask* task);
ThreadHandle clnCycleCreateThread(void* arg);
ThreadHandle srvCycleCreateThread(void* arg);
// Lets go of the last client and server cycle threads once the cycler has
// stopped: nothing starts another that would free them.
void retireCycleThreads();
ThreadHandle schCreateThread(void* arg);
// A detached contract thread "cntHdr" that runs job through the hooks
// setContractStatus and doContract; a contract thread that finished its job
// a moment ago takes it instead of a new one.
ThreadHandle clCreateThread(void* job);
// The receivers serve the socket they are given; stopGlobalsThread wakes them.
ThreadHandle glbRecvCreateThread(int socket);
ThreadHandle mcstRecvCreateThread(int socket);
ThreadHandle reinitCreateThread();
ThreadHandle scavengerCreateThread(void* arg);

void bkgThreadCleanup(BkgTask* task);
int _reinit(int seconds);
int stopGlobalsThread(int socket);
// Joins the network-globals and multicast receivers when they were started
// (the closing of the client mutexes calls it).
void joinClientReceiveThreads();

int fixSystemCyclePriority();
// 1 once fixSystemCyclePriority has run.
int systemCyclePriorityHandled();
int isAllowedSystemCycle();
void resetSystemCycleThread();
// Forgets the owner of the system cycle when it is the calling thread.
void releaseSystemCycleOwnership();

int SetServerThreadPriority(int priority);
int SetClientThreadPriority(int priority);
int SetBackgroundThreadPriority(int priority);
int GetServerThreadPriority();
int GetClientThreadPriority();
int GetBackgroundThreadPriority();
int SetKernelPriority(int priority);
int _setThreadPriority(const char* label, std::atomic<int>* current, int priority, int running);
int dumpThreadPriorities();

int SetUseMultiThreadedBackgroundTasks(int value);
int GetUseMultiThreadedBackgroundTasks();
int SetUseMultiThreadedEquipmentFunctions(int value);
int GetUseMultiThreadedEquipmentFunctions();
int SetUseMultiThreadedStockFunctions(int value);
int GetUseMultiThreadedStockFunctions();

int SetThreadName(const char* name);
ThreadHandle GetThreadHandle();

// How a creator starts its thread.
struct ThreadLaunch {
    const char* label;           // "set %s thread priority"
    pthread_attr_t* attribute;
    int priority;                // 0: default scheduling
    bool detached;
    bool prepare;                // false: the attribute was prepared earlier
    int failureLevel;            // log level of a failed creation
    const char* failure;         // logged with the system's error text when creation fails
};
// Prepares the attribute (anew, unless told not to) and creates the thread;
// returns its handle, or 0 after logging the failure. applied receives the
// priority in force for the new thread.
// A null failure logs nothing; error receives pthread_create's result.
ThreadHandle launchRuntimeThread(const ThreadLaunch& how, void* (*body)(void*), void* arg, int* applied = nullptr,
                                 int* error = nullptr);

// Creates a runtime thread with the attribute; when the system refuses its
// explicit scheduling, creates it with inherited scheduling instead (the
// refusal logged once, all priorities back to 0). Returns pthread_create's
// result; counts the thread as alive until it calls runtimeThreadEnds().
int createRuntimeThread(ThreadHandle* thread, pthread_attr_t* attribute, void* (*body)(void*), void* arg,
                        int* appliedPriority = nullptr);
// The last call of every runtime thread's body.
void runtimeThreadEnds();
// Counts a runtime thread that another thread will create, until that one
// calls runtimeThreadEnds() for it: a shut-down waits for it too.
void runtimeThreadAnnounced();

namespace kosp::detail {
// Runtime threads that have been created and not yet ended.
int runtimeThreadsAlive();
} // namespace kosp::detail
