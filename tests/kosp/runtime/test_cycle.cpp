/*
 * Tests the system cycle: the thread named "tcycler" that runs the passes, the calls that start
 * and stop it, and the passes a caller drives itself. A test hooks entry points of the kernel with
 * ScopedHook lambdas that mostly count their calls, lets the cycle run, then compares the
 * counters, the runtime's global flags and the log. The hook lambdas capture nothing, so what they
 * share with the test body is static; it is atomic where the cycle thread writes while the test
 * thread reads. Static values outlive a test, so the counters are zeroed at its start.
 */
#include "kosp/runtime/cycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/send_ring.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/thread_test_support.h"
#include "kosp/runtime/threads.h"

namespace {

using kosp::test::ScopedHook;
using kosp::test::threadsNamed;
using kosp::test::waitFor;
using Clock = std::chrono::steady_clock;

class CycleTest : public kosp::test::RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        // A fatal failure here keeps the test body from running, so a test can take the system
        // mutexes for granted.
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();   // log entries reach fec.log
    }
    void TearDown() override
    {
        // Whatever a test left running ends here.
        if (cycleStarted.load() && !cycleTerminated.load()) killCycleTimer();
        // The wait follows the kill, so the cycle thread is finished before the exit condition is
        // changed below.
        SystemWaitCycleTimer();
        // A test that never stopped the system leaves the condition at 0. It is raised here,
        // before the check that the runtime's threads have ended. A value the test itself brought
        // about, such as 4 or 5, is kept.
        if (ServerExitCondition.load() == 0) ServerExitCondition.store(1);
        EXPECT_TRUE(kosp::test::runtimeThreadsEnded());
        RuntimeTest::TearDown();
    }
    // Reads the file anew on every call, so a search sees what has been logged up to that moment.
    std::string log() const { return kosp::test::readFile(path("fec.log")); }
};

TEST_F(CycleTest, TwoStartsGiveOneCycleThreadAndTheStopEndsIt)
{
    static std::atomic<int> inits{0};
    inits = 0;
    ScopedHook init(kosp::hooks::initClient, [] { return ++inits, 0; });
    // A start while the cycle already runs counts as a success without effect: the three entry
    // points all return 0, yet one thread exists and the client's init hook has run once.
    EXPECT_EQ(SystemSetCycleTimer(), 0);
    EXPECT_EQ(SystemStartCycleTimer(), 0);
    EXPECT_EQ(KospStartCycler(), 0);
    EXPECT_TRUE(waitFor([] { return threadsNamed("tcycler") == 1; }));   // named once it runs
    EXPECT_EQ(inits.load(), 1);
    EXPECT_EQ(cycleStarted.load(), 1);
    EXPECT_EQ(gSystemInitialized.load(), 1);
    EXPECT_EQ(MinPollingRate.load(), 20);
    EXPECT_EQ(MaxPollingRate.load(), 20);

    EXPECT_EQ(SystemKillCycleTimer(), 0);
    // Read without waitFor: the kill may return only after the cycle thread has gone, and a thread
    // still winding down would fail here.
    EXPECT_EQ(threadsNamed("tcycler"), 0);
    EXPECT_EQ(cycleStarted.load(), 0);
    EXPECT_EQ(hTmrThread.load(), 0u);
    EXPECT_EQ(gTmrThreadDetached.load(), 1);
    EXPECT_EQ(kosp::detail::runtimeThreadsAlive(), 0);
    EXPECT_NE(log().find("terminating local cycle"), std::string::npos);

    // A new start makes a new thread, which runs the passes.
    static std::atomic<int> passes{0};
    passes = 0;
    ScopedHook work(kosp::hooks::clientHasWork, [] { return 1; });
    ScopedHook client(kosp::hooks::clientCycle, [] { return ++passes, 0; });
    // After a kill the system mutexes are set up again before the next start, as SetUp did for the
    // first one.
    ASSERT_EQ(InitSystemMutexSet(), 0);
    EXPECT_EQ(SystemSetCycleTimer(), 0);
    EXPECT_TRUE(waitFor([] { return threadsNamed("tcycler") == 1; }));   // named once it runs
    // The first init hook is still in scope and its counter was not reset, so the second start
    // takes it from 1 to 2.
    EXPECT_EQ(inits.load(), 2);
    // Several passes are awaited, because a single one would not show that the new thread loops.
    EXPECT_TRUE(waitFor([] { return passes.load() >= 3; }));
}

TEST_F(CycleTest, StopsBeforeTheStartAndAfterTheStopAreRefused)
{
    static std::atomic<int> linksClosed{0};
    linksClosed = 0;
    ScopedHook links(kosp::hooks::closeClientLinks, [] { return ++linksClosed, 0; });
    // A refused kill returns 0 just as a successful one does. Only the log line and the unchanged
    // link counter tell the two apart.
    EXPECT_EQ(killCycleTimer(), 0);
    EXPECT_NE(log().find("attempt to kill timer refused : cycle not started"), std::string::npos);
    EXPECT_EQ(linksClosed.load(), 0);

    ASSERT_EQ(SystemSetCycleTimer(), 0);
    EXPECT_EQ(killCycleTimer(), 0);
    EXPECT_EQ(linksClosed.load(), 1);
    ASSERT_EQ(InitSystemMutexSet(), 0);
    EXPECT_EQ(killCycleTimer(), 0);
    EXPECT_NE(log().find("attempt to kill timer refused : cycle already terminated"), std::string::npos);
    // Still 1: the second kill was refused before it reached the client links, so they are closed
    // once per started cycle.
    EXPECT_EQ(linksClosed.load(), 1);
    KospStopCycler();   // terminated: nothing to do
    SystemWaitCycleTimer();
}

// The pass runs the client cycle on "tcycler" while the client has work, the
// background tasks every pass, and sleeps a tick only when idle.
TEST_F(CycleTest, PassesRunTheClientCycleOnTheCycleThread)
{
    static std::atomic<int> clientPasses{0};
    static std::atomic<int> taskLists{0};
    static std::atomic<int> onCycler{0};
    // Assigning to an atomic yields the plain value and not a reference, so the 0 travels from
    // right to left through all three counters.
    clientPasses = taskLists = onCycler = 0;
    ScopedHook work(kosp::hooks::clientHasWork, [] { return 1; });
    ScopedHook client(kosp::hooks::clientCycle, [] {
        // A Linux thread name has at most 15 characters and a terminator, so 16 bytes hold
        // whatever name the thread carries.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (std::string(name) == "tcycler") ++onCycler;
        return ++clientPasses, 0;
    });
    ScopedHook tasks(kosp::hooks::checkTasklist, [] { ++taskLists; });
    ASSERT_EQ(SystemSetCycleTimer(), 0);
    ASSERT_TRUE(waitFor([] { return clientPasses.load() >= 100; }));
    EXPECT_EQ(onCycler.load(), clientPasses.load());
    EXPECT_GE(taskLists.load(), 100);
    // A second thread that drives the cycle only sleeps a tick.
    const int before = clientPasses.load();
    EXPECT_EQ(_SystemCycle(0), 0);
    EXPECT_EQ(killCycleTimer(), 0);
    EXPECT_GE(clientPasses.load(), before);
    // After the kill no pass is under way and both counters have settled. Had the _SystemCycle
    // call above run the client cycle on the test's own thread, clientPasses would be one ahead of
    // onCycler.
    EXPECT_EQ(onCycler.load(), clientPasses.load());
}

// With the server cycle off its own thread, the pass of whoever drives the
// system cycle runs it.
TEST_F(CycleTest, ServerCycleOffItsThreadRunsInThePass)
{
    static std::atomic<int> serverPasses{0};
    serverPasses = 0;
    // The server asks for a cycle throughout the test, so whether the hook below runs depends on
    // the thread setting alone.
    ScopedHook needs(kosp::hooks::serverNeedsCycle, [] { return 1; });
    ScopedHook server(kosp::hooks::serverCycle, [] { return ++serverPasses, 0; });
    SetRunServerCycleInSeparateThread(0);
    EXPECT_EQ(GetRunServerCycleInSeparateThread(), 0);
    _SystemCycle(0);
    EXPECT_EQ(serverPasses.load(), 1);
    // A nonzero value is stored as 1, so the 7 reads back as 1.
    SetRunServerCycleInSeparateThread(7);
    EXPECT_EQ(GetRunServerCycleInSeparateThread(), 1);
    // With the request for a server-cycle thread cleared, the next pass has no thread to start.
    // The count staying at 1 then shows that the pass left the server cycle alone.
    gNeedToStartSrvCycleThread.store(0);
    _SystemCycle(0);
    EXPECT_EQ(serverPasses.load(), 1);
}

// _SystemStop raises the exit condition: the cycle thread ends after its
// pass, closes the servers and frees the modules; the server-cycle thread
// ends as well.
TEST_F(CycleTest, TheCycleThreadEndsAfterTheSystemStop)
{
    static std::atomic<int> serversClosed{0};
    static std::atomic<int> modulesFreed{0};
    serversClosed = modulesFreed = 0;
    ScopedHook close(kosp::hooks::closeServers, [] { ++serversClosed; });
    ScopedHook freeing(kosp::hooks::freeEQPModules, [] { ++modulesFreed; });
    ASSERT_EQ(_SystemInit(0), 0);
    // The init only raises the request for the server-cycle thread. It is read before the cycle
    // starts, while no other thread can change it; the SrvCycle thread is awaited after that
    // start.
    ASSERT_EQ(gNeedToStartSrvCycleThread.load(), 1);
    ASSERT_EQ(SystemSetCycleTimer(), 0);
    ASSERT_TRUE(waitFor([] { return threadsNamed("SrvCycle") == 1; }));
    EXPECT_EQ(_SystemStop(0), 0);
    EXPECT_NE(log().find("Stopping KOSP process ..."), std::string::npos);
    // Once the wait returns, the cycle thread has done its closing work, so the flags and counters
    // below can be read directly.
    SystemWaitCycleTimer();
    EXPECT_EQ(cycleTerminated.load(), 1);
    EXPECT_EQ(cycleStarted.load(), 0);
    EXPECT_EQ(serversClosed.load(), 1);
    EXPECT_EQ(modulesFreed.load(), 1);
    ASSERT_TRUE(kosp::test::runtimeThreadsEnded());
    EXPECT_EQ(threadsNamed("tcycler"), 0);
    EXPECT_TRUE(waitFor([] { return threadsNamed("SrvCycle") == 0; }));
    // The stop leaves 5 here. As that is not 0, TearDown does not overwrite it.
    EXPECT_EQ(ServerExitCondition.load(), 5);
}

// A server with every kind of runtime thread running stops: the cycle, the
// server cycle, the scheduler, a background task, the globals receiver and a
// connection's send and receive threads all end.
TEST_F(CycleTest, StoppingWithThreadsInFlightLeavesNoThread)
{
    static kosp::test::TcpPair pair;
    static TcpBucket* sendBucket;
    sendBucket = nullptr;
    static std::atomic<int> closing{0};
    static int globalsSocket = -1;
    closing = 0;
    ScopedHook closingHook(kosp::hooks::clientIsClosing, [] { return closing.load(); });
    ScopedHook services(kosp::hooks::servicesInitialized, [] { return 1; });
    // What the server's and the transport's shutdown do to these threads.
    ScopedHook servers(kosp::hooks::closeServers, [] { ReleaseSystemSemaphore(hSchedulerSemaphore.load()); });
    ScopedHook release(kosp::hooks::systemFreeResources, [](int) {
        // Raised first, so that a thread woken by one of the following steps already finds the
        // client closing when it asks clientIsClosing.
        closing = 1;
        stopGlobalsThread(globalsSocket);
        CloseClientMutexSet();
        // As the transport's freeing of a bucket does: under the list lock.
        if (TcpBucket* b = findBucket(pair.server, 1)) {
            // The stop request is stored before the semaphore is released; in the other order the
            // send thread could wake, see the old state and go back to waiting. The list lock that
            // findBucket left held is given back last, and only when a bucket was found.
            b->state.store(kBucketStopRequested);
            ReleaseSystemSemaphore(b->semaphore);
            ReleaseSystemMutex(hTcpBucketMutex);
        }
        // Shutting down both directions makes a receive call blocked on this socket return, so the
        // receive thread can end. The descriptor itself stays open.
        shutdown(pair.client, SHUT_RDWR);
        return 0;
    });

    ASSERT_EQ(_SystemInit(0), 0);
    ASSERT_EQ(SystemSetCycleTimer(), 0);
    ASSERT_NE(schCreateThread(nullptr), 0u);
    // Static, so that the address handed over in the task stays valid even if the background
    // thread outlives this function.
    static EqmThreadState module;
    module.initialized = 1;
    BkgTask task{[](void*) {}, 50, 0, &module, nullptr};
    ASSERT_NE(bkgCreateThread(&task), 0u);
    globalsSocket = socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0 from the initialiser, so the system picks a free one and parallel test runs
    // do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(globalsSocket, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_NE(glbRecvCreateThread(globalsSocket), 0u);
    // Each end of the pair gets a bucket of its own: the send thread works on the server's socket,
    // the receive thread on the client's. The lengths must match what is allocated: 1024 bytes of
    // collector and a ring of 4 segments.
    for (int side : {pair.server, pair.client}) {
        // calloc leaves the fields not set below at zero. The test never frees a bucket; the check
        // that bcktList is empty after the stop covers them.
        auto* b = static_cast<TcpBucket*>(calloc(1, sizeof(TcpBucket)));
        b->socket = side;
        b->transport = 4;
        b->collectorLength = 1024;
        b->collector = static_cast<char*>(calloc(1, 1024));
        b->queueSize = 4;
        b->segments = mapSendRing(4);
        ASSERT_EQ(addBucketToList(b), 0);
        if (side == pair.server) sendBucket = b;
    }
    // The semaphore is placed in the bucket itself, where the release hook finds it to wake the
    // thread.
    ASSERT_NE(sckSendCreateThread(pair.server, 4, &sendBucket->semaphore), 0u);
    ASSERT_NE(sckRecvCreateThread(pair.client, 4), 0u);
    // The stop should meet threads that are already at work, not ones still starting, so their
    // names and the bucket's running state are awaited first.
    ASSERT_TRUE(waitFor([] {
        return threadsNamed("SrvCycle") == 1 && threadsNamed("RcvTcp") == 1 &&
               sendBucket->state.load() == kBucketRunning;
    }));

    EXPECT_EQ(_SystemStop(0), 0);
    SystemWaitCycleTimer();
    ASSERT_TRUE(kosp::test::runtimeThreadsEnded());
    for (const char* name : {"tcycler", "SrvCycle", "SchdTask", "BkgTask", "RcvGlb", "SndTcp", "RcvTcp"})
        EXPECT_TRUE(waitFor([name] { return threadsNamed(name) == 0; })) << name;
    EXPECT_EQ(bcktList.load(), nullptr);
    // Closed by the test, and only after the receiver's thread has ended, so the number cannot be
    // reused under it.
    close(globalsSocket);
}

// A warm restart is carried out on the sixth pass after the request; with an
// idle time the re-init thread finishes it after the pause.
TEST_F(CycleTest, WarmRestartOnTheSixthPassAndAfterItsPause)
{
    static std::atomic<int> cleanups{0};
    static std::atomic<int> postInits{0};
    static std::atomic<int> flushed{0};
    cleanups = postInits = flushed = 0;
    SetSystemCleanupFunction([] { ++cleanups; });
    SetPostSystemInitFunction([] { ++postInits; });
    ScopedHook flush(kosp::hooks::flushContractTable, [] { ++flushed; });

    // The call only records the request. Five passes leave the cleanup uncalled and the flag at 1;
    // the sixth does the work.
    SystemReInit(0);
    for (int pass = 1; pass <= 5; ++pass) _SystemCycle(0);
    EXPECT_EQ(cleanups.load(), 0);
    EXPECT_EQ(gNeedWarmRestart.load(), 1);
    // A value other than 0 makes the reset visible: the restart has to put the exit condition back
    // to 0.
    ServerExitCondition.store(2);
    _SystemCycle(0);
    EXPECT_EQ(cleanups.load(), 1);
    EXPECT_EQ(postInits.load(), 1);
    EXPECT_EQ(flushed.load(), 1);
    EXPECT_EQ(gNeedWarmRestart.load(), 0);
    EXPECT_EQ(ServerExitCondition.load(), 0);
    EXPECT_EQ(gNeedToStartSrvCycleThread.load(), 1);
    EXPECT_NE(log().find("re-initializing FEC"), std::string::npos);
    // The restart asked for a server-cycle thread. The request is withdrawn so that the passes
    // driven below do not act on it.
    gNeedToStartSrvCycleThread.store(0);

    SystemReInit(3);
    for (int pass = 1; pass <= 6; ++pass) _SystemCycle(0);
    EXPECT_EQ(cleanups.load(), 2);
    // The clock starts after the sixth pass, when the pause may already have begun, so the check
    // below accepts 2800 ms for a pause of 3 seconds.
    const auto started = Clock::now();
    ASSERT_TRUE(waitFor([] { return postInits.load() == 2; }));
    const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_GE(paused, 2800);
    EXPECT_NE(log().find("pausing re-initialization for 3 seconds"), std::string::npos);
    gNeedToStartSrvCycleThread.store(0);

    // The setter raises a negative time to 0, while SystemReInit stores the -5 as given. A
    // negative time means no pause: the post-init has run by the end of the sixth pass, with
    // nothing to wait for.
    SetSystemReinitIdleTime(-5);
    EXPECT_EQ(gReinitIdleTime.load(), 0);
    SystemReInit(-5);
    EXPECT_EQ(gReinitIdleTime.load(), -5);
    for (int pass = 1; pass <= 6; ++pass) _SystemCycle(0);
    EXPECT_EQ(postInits.load(), 3);
    gNeedToStartSrvCycleThread.store(0);
}

// A caller that drives the cycle itself: nothing before the runtime is
// initialised, then guarded passes.
TEST_F(CycleTest, GuardedPassesOfACallerThatDrivesTheCycle)
{
    static std::atomic<int> clientPasses{0};
    clientPasses = 0;
    ScopedHook work(kosp::hooks::clientHasWork, [] { return 1; });
    ScopedHook client(kosp::hooks::clientCycle, [] { return ++clientPasses, 0; });
    // Before the init the call returns 0 and runs no pass, which the client counter confirms.
    EXPECT_EQ(cycleTmrTask(), 0);
    EXPECT_EQ(clientPasses.load(), 0);
    EXPECT_EQ(cycleInitTask(0), 0);
    EXPECT_EQ(gSystemInitialized.load(), 1);
    ReturnToClientCycle.store(1);
    EXPECT_EQ(cycleTmrTask(), 1);
    EXPECT_EQ(clientPasses.load(), 1);
    // The busy flag keeps a second pass out while one is under way: the call returns 0 at once and
    // the client cycle is not entered.
    cycle_busy.store(1);
    EXPECT_EQ(cycleTmrTask(), 0);
    EXPECT_EQ(clientPasses.load(), 1);
    cycle_busy.store(0);
    // A raised exit condition does not suppress the pass that notices it. That pass still runs the
    // client cycle, taking the count from 1 to 2, and then marks the cycle terminated; the call
    // after it returns 0 and the count stays at 2.
    ServerExitCondition.store(4);
    cycleTmrTask();
    EXPECT_EQ(cycleTerminated.load(), 1);
    EXPECT_EQ(cycleTmrTask(), 0);
    EXPECT_EQ(clientPasses.load(), 2);
}

TEST_F(CycleTest, TimeProbesDelaysAndTheCycleLog)
{
    kosp::test::ConsoleCapture console;
    // SetUp marked the process as a server. That is undone here so that the probe lines reach the
    // captured console.
    gIsRunningAsServer.store(0);
    SystemTimeProbe("first");   // the first probe only stores the time
    EXPECT_EQ(console.take(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SystemTimeProbe("second");
    const std::string line = console.take();
    // The time since the first probe: at least the pause, however long a
    // busy machine made it.
    int seconds = -1, milliseconds = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "second: [0] %d sec %d msec", &seconds, &milliseconds), 2) << line;
    EXPECT_NE(line.find(" msec since last probe\n"), std::string::npos) << line;
    EXPECT_GE(seconds * 1000 + milliseconds, 30) << line;
    EXPECT_LT(milliseconds, 1000) << line;
    // This name prints nothing, although an earlier probe exists to measure from.
    SystemTimeProbe("probestart");
    EXPECT_EQ(console.take(), "");

    // Three passes of probe lines in a client process, then none.
    ttimeprobe.store(3);
    for (int pass = 0; pass < 4; ++pass) _SystemCycle(0);
    const std::string probes = console.take();
    size_t entered = 0;
    for (size_t at = probes.find("SystemCycle entered"); at != std::string::npos;
         at = probes.find("SystemCycle entered", at + 1))
        ++entered;
    EXPECT_EQ(entered, 3u);
    EXPECT_NE(probes.find("SystemCycle returning: [3]"), std::string::npos);
    EXPECT_EQ(ttimeprobe.load(), 0);

    const auto before = Clock::now();
    _SystemDelay(0);
    _SystemDelay(15);
    // Only the lower bound is checked, since a sleep may last longer than asked on a busy machine.
    EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(15));

    // A newline is added only where the text lacks one, so both calls give exactly one line each.
    cyclog("pass %d", 1);
    cyclog("pass %d\n", 2);
    EXPECT_EQ(kosp::test::readFile(path("cycler.log")), "pass 1\npass 2\n");
    EXPECT_EQ(LaunchRuntimeDebugWindow(), 0);
    EXPECT_EQ(KospLoadedDynamically(), 1);
}

} // namespace
