/*
 * Exercises the runtime's threads: priorities, the cycle, scheduler and contract threads,
 * background tasks, datagram receivers, warm restart and reset. Hooks take the place of the work
 * the threads would do and record what reaches them in static or atomic variables, which the test
 * then polls with waitFor. The threads are steered through process-wide marks such as
 * ServerExitCondition and the request flags, so a test raises the mark first and then waits for
 * the thread to end. That wait also protects locals and hooks that a running thread still uses.
 * Cases that fork or give up privileges do so in a child process, which reports through its exit
 * code.
 */
#include "kosp/runtime/threads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kosp/runtime/kernel.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/thread_test_support.h"

namespace {

using kosp::test::ScopedHook;
using kosp::test::waitFor;
using Clock = std::chrono::steady_clock;

using ThreadsTest = kosp::test::ThreadsFixture;

// A scavenger that runs until it is released.
std::atomic<int> scavengerRelease{0};
void heldScavenger(void*)
{
    while (!scavengerRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The task clears the busy mark as its last step, and the test that holds it expects to find 0
    // once the threads have ended.
    gScavangerThreadBusy.store(0);
}

// A UDP socket on loopback and its port.
int udpSocket(uint16_t* port, uint32_t address = INADDR_LOOPBACK)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0 in the zeroed address, so the system picks a free one and getsockname reads
    // it back. It is returned in host byte order, and callers convert it again with htons.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    socklen_t n = sizeof a;
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &n), 0);
    *port = ntohs(a.sin_port);
    return s;
}

TEST_F(ThreadsTest, PrioritySettersClampAndRefuse)
{
    // A setter returns the priority now in force, not the one asked for, so 150 gives 99.
    EXPECT_EQ(SetServerThreadPriority(150), 99);
    EXPECT_EQ(GetServerThreadPriority(), 99);
    EXPECT_EQ(SetServerThreadPriority(-150), -99);
    EXPECT_EQ(SetServerThreadPriority(-99), -99);
    // Returns 0 when the server, client and background kinds all took the value.
    EXPECT_EQ(SetKernelPriority(7), 0);
    EXPECT_EQ(GetClientThreadPriority(), 7);
    EXPECT_EQ(GetBackgroundThreadPriority(), 7);
    // Clamped: the priority in force differs from the one asked; the kinds
    // after the first are left alone.
    EXPECT_EQ(SetKernelPriority(150), 92);
    EXPECT_EQ(GetServerThreadPriority(), 99);
    EXPECT_EQ(GetClientThreadPriority(), 7);

    SetRunAsServer();
    gClnThreadRunning.store(1);
    // While the client thread runs its priority is fixed: the setter returns the old 7 and logs
    // the refusal.
    EXPECT_EQ(SetClientThreadPriority(5), 7);
    const std::string refusal = "Client thread active! Call to set priority from 7 to 5 refused";
    EXPECT_NE(kosp::test::readFile(path("fec.log")).find(refusal), std::string::npos);
    EXPECT_EQ(GetClientThreadPriority(), 7);
    // The refusal by the client kind ends the call with 92, and the background kind keeps its 7,
    // as the last check shows.
    EXPECT_EQ(SetKernelPriority(5), 92);
    gSrvThreadRunning.store(1);
    // A running server cycle blocks the background priority in the same way.
    EXPECT_EQ(SetBackgroundThreadPriority(1), 7);
}

// The first thread to ask becomes the owner, and asking again from it still gives 1. Joining the
// other thread before reading its answer keeps the plain int free of a race.
TEST_F(ThreadsTest, SystemCycleBelongsToItsFirstCaller)
{
    int other = -1;
    EXPECT_EQ(isAllowedSystemCycle(), 1);
    std::thread([&] { other = isAllowedSystemCycle(); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(isAllowedSystemCycle(), 1);
    resetSystemCycleThread();
    std::thread([&] { other = isAllowedSystemCycle(); }).join();
    EXPECT_EQ(other, 1);
    // The claim outlasts its thread: the new owner has already been joined, and this thread is
    // still refused until the next reset.
    EXPECT_EQ(isAllowedSystemCycle(), 0);
}

TEST_F(ThreadsTest, CycleThreadsStartOnRequestAndEndWithTheStop)
{
    // The hook lambdas capture nothing, so what they count is static. It is reset here because a
    // test repeated in the same process would start with the old value.
    static std::atomic<int> clientPasses{0};
    clientPasses = 0;
    ScopedHook client(kosp::hooks::clientCycle, [] { return ++clientPasses, 0; });
    // Without a request flag no thread is created and the handle is 0.
    EXPECT_EQ(clnCycleCreateThread(nullptr), 0u);
    EXPECT_EQ(srvCycleCreateThread(nullptr), 0u);

    gNeedToStartClnCycleThread.store(1);
    gNeedToStartSrvCycleThread.store(1);
    pthread_t cln = clnCycleCreateThread(nullptr);
    pthread_t srv = srvCycleCreateThread(nullptr);
    ASSERT_NE(cln, 0u);
    ASSERT_NE(srv, 0u);
    // Creating the thread uses up the request, so one request gives one thread.
    EXPECT_EQ(gNeedToStartClnCycleThread.load(), 0);
    EXPECT_EQ(gNeedToStartSrvCycleThread.load(), 0);
    // Two passes show that the client thread loops and does not just run once.
    ASSERT_TRUE(waitFor([] { return clientPasses.load() >= 2 && gSrvThreadRunning.load() == 1; }));
    EXPECT_EQ(gClnThreadRunning.load(), 1);
    char name[16] = {};
    pthread_getname_np(cln, name, sizeof name);
    EXPECT_STREQ(name, "ClnCycle");
    pthread_getname_np(srv, name, sizeof name);
    EXPECT_STREQ(name, "SrvCycle");

    // A stop: the client cycle ends at once, the server cycle once its passes
    // have raised the stop to 5; it asks to be started again.
    ServerExitCondition.store(1);
    EXPECT_EQ(WaitForThreadTermination(&cln), 0);
    EXPECT_EQ(WaitForThreadTermination(&srv), 0);
    EXPECT_EQ(ServerExitCondition.load(), 5);
    EXPECT_EQ(gNeedToStartSrvCycleThread.load(), 1);
}

TEST_F(ThreadsTest, SchedulerRunsOncePerPostAndContractThreadsStoreTheirStatus)
{
    static std::atomic<int> runs{0};
    runs = 0;
    ScopedHook scheduler(kosp::hooks::doScheduler, [](int wait, int caller) {
        EXPECT_EQ(wait, gSystemTick);
        EXPECT_EQ(caller, 2);
        return ++runs, 0;
    });
    pthread_t sch = schCreateThread(nullptr);
    ASSERT_NE(sch, 0u);
    ASSERT_NE(hSchedulerSemaphore.load(), nullptr);
    // Posts are counted, so two of them give two runs even if the thread has not yet begun to
    // wait.
    ReleaseSystemSemaphore(hSchedulerSemaphore.load());
    ReleaseSystemSemaphore(hSchedulerSemaphore.load());
    ASSERT_TRUE(waitFor([] { return runs.load() == 2; }));
    ServerExitCondition.store(1);
    // The scheduler sleeps on its semaphore, so this post wakes it to see the stop. Without it the
    // wait below could hang.
    ReleaseSystemSemaphore(hSchedulerSemaphore.load());
    EXPECT_EQ(WaitForThreadTermination(&sch), 0);
    // The global is emptied before the semaphore is freed, so that nobody can pick up a freed
    // handle from it.
    FreeSystemSemaphore(hSchedulerSemaphore.exchange(nullptr));

    static std::vector<int> statuses;
    static std::mutex statusLock;
    statuses.clear();
    ScopedHook contract(kosp::hooks::doContract, [](void* c) { return *static_cast<int*>(c); });
    ScopedHook status(kosp::hooks::setContractStatus, [](void*, int s) {
        std::lock_guard<std::mutex> lock(statusLock);
        statuses.push_back(s);
    });
    int result = 41;
    ASSERT_NE(clCreateThread(&result), 0u);
    // The job points at a local, so the test must not return before the job is over. It also makes
    // the unlocked read of statuses below valid.
    ASSERT_TRUE(kosp::test::runtimeThreadsEnded());
    // The status 29 is posted before the job runs, and the job's own result, 41, after it.
    EXPECT_EQ(statuses, (std::vector<int>{29, 41}));
}

// A contract thread that just ended its job takes the next one; it ends
// once no job comes for a while, and a forked child, which has none of its
// parent's threads, starts a thread of its own.
TEST_F(ThreadsTest, ContractThreadsTakeTheNextJobAndEndWhenIdle)
{
    static std::vector<std::pair<pid_t, int>> runs;   // thread id, job
    static std::mutex runLock;
    runs.clear();
    ScopedHook contract(kosp::hooks::doContract, [](void* c) {
        std::lock_guard<std::mutex> lock(runLock);
        runs.emplace_back(gettid(), *static_cast<int*>(c));
        return *static_cast<int*>(c);
    });
    static std::atomic<int> posted{0};
    posted = 0;
    ScopedHook status(kosp::hooks::setContractStatus, [](void*, int s) {
        // Status 29 comes at the start of a job, so it is skipped and posted holds results alone.
        if (s != 29) posted.store(s);
    });
    int first = 41, second = 42;
    const pthread_t started = clCreateThread(&first);
    ASSERT_NE(started, 0u);
    ASSERT_TRUE(waitFor([] { return posted.load() == 41; }));
    // The second job must not be handed over before the thread is waiting again, or a new thread
    // could be started for it and the handles would differ.
    ASSERT_TRUE(kosp::test::runtimeThreadsEnded());   // a waiting thread is not alive
    EXPECT_EQ(clCreateThread(&second), started);
    ASSERT_TRUE(waitFor([] { return posted.load() == 42; }));
    {
        std::lock_guard<std::mutex> lock(runLock);
        ASSERT_EQ(runs.size(), 2u);
        // Equal system thread ids confirm that one thread ran both jobs. Equal pthread_t values
        // alone could come from a handle used again after a thread had ended.
        EXPECT_EQ(runs[0].first, runs[1].first);
        EXPECT_EQ(runs[1].second, 42);
    }

    // The child starts with copies of the parent's memory, so posted still reads 42 and only its
    // own job can turn it to 43. Its 30 second limit keeps the parent's waitpid from blocking for
    // good.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int third = 43;
        clCreateThread(&third);
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (posted.load() != 43 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // _exit leaves without the cleanup and test reporting that belong to the parent.
        _exit(posted.load() == 43 ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);

    // The waiting thread gives up after a time without jobs, which is seen from its name
    // disappearing from the process.
    EXPECT_TRUE(waitFor([] { return kosp::test::threadsNamed("cntHdr") == 0; }));
}

// Passes are spaced start to start: 300 ms of work in a 1000 ms interval is
// called every 1000 ms, 1500 ms of work is called again at once. "At once"
// is told by the thread's own sleeps, not by the clock: between the end of
// one pass and the start of the next, the thread of the longer work never
// goes to sleep, while that of the shorter work sleeps out the rest of its
// interval.
TEST_F(ThreadsTest, BackgroundTasksAreSpacedStartToStart)
{
    struct Module {
        EqmThreadState state;
        BkgTask task;
        std::chrono::milliseconds work{};
        std::mutex lock;
        std::vector<Clock::time_point> calls;
        // The thread's voluntary context switches as its last pass ended
        // (its own), and from each pass's end to the next one's start.
        long switchesAtEnd = -1;
        std::vector<long> sleepsBetween;
    };
    // Static because the threads hold pointers to the state and task, and because the body is a
    // plain function without captures.
    static Module fast, slow;
    static const auto voluntarySwitches = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    };
    auto body = [](void* arg) {
        auto* m = static_cast<Module*>(arg);
        // Read before the lock, since waiting for a contended mutex may itself count as a sleep
        // and would be charged to the gap between passes.
        const long atStart = voluntarySwitches();  // before anything here may sleep
        {
            std::lock_guard<std::mutex> lock(m->lock);
            m->calls.push_back(Clock::now());
            // The first pass has no earlier end to compare with, so -1 leaves it out. Three passes
            // thus give two entries.
            if (m->switchesAtEnd >= 0) m->sleepsBetween.push_back(atStart - m->switchesAtEnd);
        }
        std::this_thread::sleep_for(m->work);
        // Taken after the work, so the sleep that plays the work is not counted. Only the task's
        // own thread touches this field while it runs, so it needs no lock.
        m->switchesAtEnd = voluntarySwitches();
    };
    ScopedHook services(kosp::hooks::servicesInitialized, [] { return 1; });
    for (Module* m : {&fast, &slow}) {
        m->calls.clear();
        m->sleepsBetween.clear();
        m->switchesAtEnd = -1;
        m->state.initialized = 1;
        m->state.exiting = 0;
        m->task = {body, bkgTaskInterval(0), 1, &m->state, m};
    }
    fast.work = std::chrono::milliseconds(300);
    slow.work = std::chrono::milliseconds(1500);
    ASSERT_NE(bkgCreateThread(&fast.task), 0u);
    ASSERT_NE(bkgCreateThread(&slow.task), 0u);
    EXPECT_NE(fast.state.bkgThread.load(), 0u);
    ASSERT_TRUE(waitFor(
        [] {
            // The bodies take just their own lock, so holding both here cannot deadlock with them.
            std::lock_guard<std::mutex> a(fast.lock), b(slow.lock);
            return fast.calls.size() >= 3 && slow.calls.size() >= 3;
        },
        std::chrono::seconds(30)));
    for (Module* m : {&fast, &slow}) m->state.exiting = 1;
    // After this no pass can add entries, so the vectors are read below without their locks.
    ASSERT_TRUE(kosp::test::runtimeThreadsEnded());
    EXPECT_EQ(fast.state.bkgThread.load(), 0u);

    auto gap = [](const Module& m, int i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m.calls[i + 1] - m.calls[i]).count();
    };
    // Never early.
    for (int i = 0; i < 2; ++i) {
        // The margin of 10 ms allows for timer granularity: the shorter work is due every 1000 ms,
        // the longer one every 1500 ms, which is its own length. There is no upper bound, since a
        // loaded machine may delay any pass.
        EXPECT_GE(gap(fast, i), 990);
        EXPECT_GE(gap(slow, i), 1490);
    }
    ASSERT_GE(fast.sleepsBetween.size(), 2u);
    ASSERT_GE(slow.sleepsBetween.size(), 2u);
    for (long sleeps : fast.sleepsBetween) EXPECT_GE(sleeps, 1) << "the shorter work waited for nothing";
    for (long sleeps : slow.sleepsBetween) EXPECT_EQ(sleeps, 0) << "the longer work waited before its next pass";
}

TEST_F(ThreadsTest, BackgroundTaskWaitsForTheModulesBusyMark)
{
    static EqmThreadState state;
    static std::atomic<int> calls{0};
    calls = 0;
    state.initialized = 1;
    state.exiting = 0;
    state.busy = 1;   // the cycle works on the module
    BkgTask task{[](void*) { ++calls; }, 20, 0, &state, nullptr};
    ScopedHook services(kosp::hooks::servicesInitialized, [] { return 1; });
    ASSERT_NE(bkgCreateThread(&task), 0u);
    // Three intervals of 20 ms pass, so without the busy mark the task would have been called by
    // now.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(calls.load(), 0);
    state.busy = 0;
    ASSERT_TRUE(waitFor([] { return calls.load() >= 2; }));
    // An idle module is skipped: at most a pass that had already begun
    // comes after the mark, where the 20 ms interval would give many.
    state.idle = 1;
    // Read after the mark is set. In the 300 ms that follow, a task that was not skipped would
    // make about 15 calls.
    const int seen = calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(calls.load(), seen + 1);
    state.exiting = 1;
    // The task and its state are used by the thread, and task is a local, so the thread must be
    // gone before the test returns.
    ASSERT_TRUE(kosp::test::runtimeThreadsEnded());
    // A pass must leave no busy mark behind, or the module would stay blocked for the cycle.
    EXPECT_EQ(state.busy.load(), 0);
}

// Network-globals receiver: one at a time, datagrams reach the intake with
// their lengths, the stop byte is ignored, the client's close ends it.
TEST_F(ThreadsTest, GlobalsReceiverHandsDatagramsToTheIntake)
{
    static std::atomic<int> lengths{0};
    static std::atomic<int> packets{0};
    static std::atomic<int> closing{0};
    lengths = packets = closing = 0;
    ScopedHook intake(kosp::hooks::getGlobalUpdate, [](const sockaddr* from, const char* data, int n) {
        EXPECT_EQ(from->sa_family, AF_INET);
        EXPECT_EQ(data[0], 'G');
        lengths += n;
        ++packets;
    });
    ScopedHook closingHook(kosp::hooks::clientIsClosing, [] { return closing.load(); });
    uint16_t port = 0;
    const int s = udpSocket(&port);
    ASSERT_NE(glbRecvCreateThread(s), 0u);
    // The second request is refused with 0 while the first receiver is in place.
    EXPECT_EQ(glbRecvCreateThread(s), 0u);
    ASSERT_TRUE(waitFor([] { return glbRecvThreadActive.load() == 1; }));

    uint16_t senderPort = 0;
    const int out = udpSocket(&senderPort);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const std::string packet(100, 'G');
    ASSERT_EQ(sendto(out, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 100);
    ASSERT_TRUE(waitFor([] { return packets.load() == 1; }));
    EXPECT_EQ(lengths.load(), 100);
    EXPECT_EQ(stopGlobalsThread(s), 1);
    EXPECT_EQ(stopGlobalsThread(out), 0);   // no receiver serves it
    // Gives the stop byte time to arrive. The packet count must still be 1, as the byte is not
    // passed to the intake.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(packets.load(), 1);

    // The closing answer must change before the join, which would otherwise wait for a receiver
    // that has no reason to end.
    closing = 1;
    joinClientReceiveThreads();
    EXPECT_EQ(glbRecvThreadActive.load(), 0);
    EXPECT_EQ(hGlbThread.load(), 0u);
    // The sockets are closed after the join, so the receiver cannot read from a descriptor that is
    // closed or already used for something else.
    close(s);
    close(out);
}

// A receiver also ends with the process's stop (an application that stops
// without closing its client leaves no receiver behind), but not with the
// mark of a warm restart under way.
TEST_F(ThreadsTest, GlobalsReceiverEndsWithTheProcessStopNotWithAWarmRestart)
{
    ScopedHook closingHook(kosp::hooks::clientIsClosing, [] { return 0; });
    uint16_t port = 0;
    const int s = udpSocket(&port);
    ASSERT_NE(glbRecvCreateThread(s), 0u);
    ASSERT_TRUE(waitFor([] { return glbRecvThreadActive.load() == 1; }));
    // With 1 the receiver must survive, so the test waits 50 ms and looks again. The value 4 then
    // ends it, although the client hook still says that it is not closing.
    ServerExitCondition.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(glbRecvThreadActive.load(), 1);
    ServerExitCondition.store(4);
    EXPECT_TRUE(waitFor([] { return glbRecvThreadActive.load() == 0; }));
    joinClientReceiveThreads();
    ServerExitCondition.store(0);
    close(s);
}

// Multicast receiver on a group joined on loopback: the intake gets the
// datagram with its length, UDP transport and the origin "MCAST"; the stop
// byte goes to the socket's own address, not to the group.
TEST_F(ThreadsTest, MulticastReceiverPassesTheDatagramLength)
{
    static std::atomic<int> length{0};
    static std::atomic<int> closing{0};
    length = closing = 0;
    ScopedHook intake(kosp::hooks::doProcessData,
                      [](int kind, const char*, int n, const sockaddr*, int transport, const char* origin) {
                          EXPECT_EQ(kind, 0);
                          EXPECT_EQ(transport, 8);
                          EXPECT_STREQ(origin, "MCAST");
                          length = n;
                      });
    ScopedHook closingHook(kosp::hooks::clientIsClosing, [] { return closing.load(); });
    uint16_t port = 0;
    // Bound to any address, because a socket bound to the loopback address would not be given
    // datagrams addressed to the group.
    const int s = udpSocket(&port, INADDR_ANY);
    ip_mreq join{};
    join.imr_multiaddr.s_addr = inet_addr("239.255.41.7");
    join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
    ASSERT_NE(mcstRecvCreateThread(s), 0u);
    EXPECT_EQ(mcstRecvCreateThread(s), 0u);

    uint16_t senderPort = 0;
    const int out = udpSocket(&senderPort);
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    // The sender has to leave through loopback too, the interface on which the group was joined.
    // Otherwise the datagram would follow the default route and miss the receiver.
    ASSERT_EQ(setsockopt(out, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback), 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr = join.imr_multiaddr;
    group.sin_port = htons(port);
    const std::string datagram(333, 'M');
    ASSERT_EQ(sendto(out, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group),
              333);
    ASSERT_TRUE(waitFor([] { return length.load() == 333; }));
    EXPECT_EQ(stopGlobalsThread(s), 1);
    // As with the globals receiver, the close is signalled before the join and the sockets are
    // closed after it.
    closing = 1;
    joinClientReceiveThreads();
    EXPECT_EQ(mcstRecvThreadActive.load(), 0);
    close(s);
    close(out);
}

TEST_F(ThreadsTest, WarmRestartInTheCallerAndOneScavengerAtATime)
{
    static std::atomic<int> post{0};
    static std::atomic<int> idle{-1};
    post = 0;
    // Starts at -1 so that the 0 expected below must come from a call to the hook.
    idle = -1;
    SetPostSystemInitFunction([] { ++post; });
    ScopedHook idleHook(kosp::hooks::setServerCycleIdle, [](int f) { idle = f; });
    ServerExitCondition.store(3);
    // Runs the restart in this thread, so its effects can be checked at once: the stop mark goes
    // from 3 to 0, the application's function runs once and the cycle is told it is no longer
    // idle.
    EXPECT_EQ(_reinit(0), 0);
    EXPECT_EQ(ServerExitCondition.load(), 0);
    EXPECT_EQ(post.load(), 1);
    EXPECT_EQ(idle.load(), 0);

    scavengerRelease = 0;
    ScopedHook scavenger(kosp::hooks::scavengerTask, heldScavenger);
    ASSERT_NE(scavengerCreateThread(nullptr), 0u);
    // The first scavenger is held until released, so it is certain to be still busy here and the
    // refusal does not depend on timing.
    EXPECT_EQ(scavengerCreateThread(nullptr), 0u);
    scavengerRelease = 1;
    ASSERT_TRUE(kosp::test::runtimeThreadsEnded());
    EXPECT_EQ(gScavangerThreadBusy.load(), 0);
}

// Round-robin priorities need privilege: an unprivileged process still gets
// its thread, with inherited scheduling, and its priorities fall to 0.
TEST_F(ThreadsTest, RefusedSchedulingStillCreatesTheThread)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Giving up root cannot be undone, which is why it happens in a child. Failed expectations
        // there would not reach the parent's report, so each step has an exit code of its own.
        if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
        SetClientThreadPriority(10);
        // The refused change returns 148 and resets the client priority from 10 to 0, so later
        // threads do not ask for it again.
        if (fixSystemCyclePriority() != 148 || GetClientThreadPriority() != 0) _exit(7);
        SetServerThreadPriority(10);
        static std::atomic<int> ran{0};
        ScopedHook idle(kosp::hooks::setServerCycleIdle, [](int) { ran = 1; });
        pthread_t t = reinitCreateThread();
        if (t == 0) _exit(4);
        WaitForThreadTermination(&t);
        // The hook is called from the restart thread, so ran shows that the thread was created and
        // did its work despite the refused scheduling.
        if (ran.load() != 1) _exit(5);
        _exit(GetServerThreadPriority() == 0 ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ThreadsTest, SystemCycleThreadTakesTheClientPriority)
{
    if (geteuid() != 0) GTEST_SKIP() << "round-robin scheduling needs privilege";
    SetRunAsServer();
    SetClientThreadPriority(1);
    // The change applies to the calling thread, so a separate one is used and the test's own
    // thread keeps its normal scheduling.
    std::thread([] {
        EXPECT_EQ(fixSystemCyclePriority(), 0);
        int policy = 0;
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy, &param);
        EXPECT_EQ(policy, SCHED_RR);
        EXPECT_EQ(param.sched_priority, 1);
    }).join();
    // The applied value is recorded for other threads to read, apart from the configured one.
    EXPECT_EQ(gAppliedRecvPriority.load(), 1);
    EXPECT_EQ(systemCyclePriorityHandled(), 1);
    EXPECT_NE(kosp::test::readFile(path("fec.log")).find("set system cycle thread priority to 1"), std::string::npos);
}

TEST_F(ThreadsTest, ThreadsNameThemselvesAndSwitchesKeepTheirValues)
{
    std::thread([] {
        EXPECT_EQ(SetThreadName("a-rather-long-thread-name"), 0);
        char name[16] = {};
        pthread_getname_np(GetThreadHandle(), name, sizeof name);
        // Linux limits a thread name to 16 bytes with the terminator, so the long name is cut to
        // 15 characters and not refused.
        EXPECT_STREQ(name, "a-rather-long-t");
    }).join();
    EXPECT_EQ(GetUseMultiThreadedBackgroundTasks(), 1);
    EXPECT_EQ(GetUseMultiThreadedEquipmentFunctions(), 0);
    EXPECT_EQ(GetUseMultiThreadedStockFunctions(), 1);
    SetUseMultiThreadedEquipmentFunctions(1);
    EXPECT_EQ(GetUseMultiThreadedEquipmentFunctions(), 1);
    // An interval that is not positive falls back to 1000 ms, while 250 is kept as it is.
    EXPECT_EQ(bkgTaskInterval(-3), 1000);
    EXPECT_EQ(bkgTaskInterval(250), 250);
    EXPECT_EQ(setAttrParams("x", nullptr, 5), 20);
}

TEST_F(ThreadsTest, ResetRestoresTheThreadStateAndWaitsForThreads)
{
    SetServerThreadPriority(5);
    SetUseMultiThreadedBackgroundTasks(0);
    gNeedToStartSrvCycleThread.store(1);
    gReinitIdleTime.store(3);
    ASSERT_EQ(isAllowedSystemCycle(), 1);

    scavengerRelease = 0;
    ScopedHook scavenger(kosp::hooks::scavengerTask, heldScavenger);
    ASSERT_NE(scavengerCreateThread(nullptr), 0u);
    // A reset under a running thread is refused with -1 and changes nothing, as the priority of 5
    // below shows.
    EXPECT_EQ(kosp_runtime_reset(), -1);
    EXPECT_EQ(GetServerThreadPriority(), 5);
    scavengerRelease = 1;
    ASSERT_TRUE(kosp::test::runtimeThreadsEnded());

    ASSERT_EQ(kosp_runtime_reset(), 0);
    EXPECT_EQ(GetServerThreadPriority(), 0);
    EXPECT_EQ(GetUseMultiThreadedBackgroundTasks(), 1);
    EXPECT_EQ(gNeedToStartSrvCycleThread.load(), 0);
    EXPECT_EQ(gReinitIdleTime.load(), 0);
    ASSERT_EQ(InitSystemMutexSet(), 0);
    int owner = 0;
    // This thread owned the system cycle before the reset, so a 1 for another thread proves that
    // the claim was dropped.
    std::thread([&] { owner = isAllowedSystemCycle(); }).join();
    EXPECT_EQ(owner, 1);
}

TEST_F(ThreadsTest, PriorityListing)
{
    kosp::test::ConsoleCapture console;
    // Three different values show which one feeds which line: the receive priority gives globals
    // and client cycle, the send priority the server cycle, and the background priority its own
    // line.
    gAppliedRecvPriority.store(3);
    gAppliedSendPriority.store(4);
    gAppliedBkgPriority.store(5);
    EXPECT_EQ(dumpThreadPriorities(), 0);
    std::string text = console.take();
    EXPECT_NE(text.find("globals       : 3\n"), std::string::npos);
    EXPECT_NE(text.find("server cycle  : 4\n"), std::string::npos);
    EXPECT_NE(text.find("client cycle  : 3\n"), std::string::npos);
    EXPECT_EQ(text.find("tcp send"), std::string::npos);
    EXPECT_NE(text.find("background io : 5\n"), std::string::npos);

    ScopedHook modules(kosp::hooks::serverHasModules, [] { return 1; });
    // With modules present and the server cycle not in its own thread, the listing names a system
    // cycle with the receive priority and an eqm handler with the send priority.
    gRunServerCycleInSeparateThread.store(0);
    dumpThreadPriorities();
    text = console.take();
    EXPECT_NE(text.find("system cycle  : 3\n"), std::string::npos);
    EXPECT_NE(text.find("eqm handler   : 4\n"), std::string::npos);
}

} // namespace
