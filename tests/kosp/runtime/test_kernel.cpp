/*
 * Checks the start, reset and stop of the kernel, the lock on the equipment modules and a few
 * small services. The tests replace functions that the kernel calls with ScopedHook lambdas, which
 * record their calls in static variables, and then compare return codes, global flags and the text
 * of fec.log. Since statics outlive a test, each test sets them before use. Who holds a mutex is
 * checked from a second thread, because a mutex can look free to the thread that owns it.
 */
#include "kosp/runtime/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/thread_test_support.h"
#include "kosp/runtime/threads.h"

namespace {

using kosp::test::ScopedHook;

// The base class goes first, then the variable is removed so that a setting in the caller's
// environment cannot decide the command logging checked below. The tests need the mutex set, and a
// failed ASSERT here keeps the test body from running.
class KernelTest : public kosp::test::RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        unsetenv("FEC_LOG_COMMANDS");
        ASSERT_EQ(InitSystemMutexSet(), 0);
    }
    std::string log() const { return kosp::test::readFile(path("fec.log")); }
};

TEST_F(KernelTest, StartFailsWithTheResourcesCodeThenSucceedsOnce)
{
    // A lambda can use static variables without a capture.
    static std::atomic<int> resourceCode{74};
    static std::atomic<int> resourceCalls{0};
    static std::atomic<int> pre{0};
    static std::atomic<int> post{0};
    resourceCode = 74;
    resourceCalls = pre = post = 0;
    ScopedHook resources(kosp::hooks::initKospResources, [] { return ++resourceCalls, resourceCode.load(); });
    SetPreSystemInitFunction([] { ++pre; });
    SetPostSystemInitFunction([] { ++post; });
    // The value "0" leaves the logging of commands on, as the check for 1 shows, while "no" in the
    // second start turns it off.
    setenv("FEC_LOG_COMMANDS", "0", 1);

    // A start that fails in the resources returns their code and stays uninitialised, so it can be
    // tried again. The process still counts as a server, which is why the failure can be written
    // to fec.log.
    EXPECT_EQ(_SystemInit(0), 74);
    EXPECT_EQ(GetServerInitialization(), 0);
    EXPECT_EQ(gIsRunningAsServer.load(), 1);
    EXPECT_EQ(gServerCycleState.load(), 2);
    EXPECT_EQ(GetPutCommandsInFeclog(), 1);
    EXPECT_EQ(gNeedToStartSrvCycleThread.load(), 0);
    EXPECT_NE(log().find(std::string("SystemInit: ") + cc2str(74)), std::string::npos);

    resourceCode = 0;
    setenv("FEC_LOG_COMMANDS", "no", 1);
    EXPECT_EQ(_SystemInit(0), 0);
    EXPECT_EQ(GetServerInitialization(), 1);
    EXPECT_EQ(GetPutCommandsInFeclog(), 0);
    EXPECT_EQ(gNeedToStartSrvCycleThread.load(), 1);
    // Both functions also ran in the failed start, which makes two calls each. The redundant start
    // further down calls neither.
    EXPECT_EQ(pre.load(), 2);
    EXPECT_EQ(post.load(), 2);
    EXPECT_NE(log().find(std::string("SystemInit: ") + cc2str(0)), std::string::npos);

    // A start after a successful one returns 0 without touching the resources again, but it still
    // clears a pending exit condition, here from 3 to 0.
    ServerExitCondition.store(3);
    EXPECT_EQ(_SystemInit(0), 0);
    EXPECT_EQ(resourceCalls.load(), 2);
    EXPECT_EQ(pre.load(), 2);
    EXPECT_EQ(ServerExitCondition.load(), 0);
    EXPECT_NE(log().find("SystemInit: redundant call to SystemInit() ignored"), std::string::npos);
}

TEST_F(KernelTest, StartGivesUpWithoutTheServerMutex)
{
    // The server mutex closed under the start: 81, nothing initialised.
    ASSERT_EQ(CloseSystemMutex(hSystemServerMutex), 0);
    EXPECT_EQ(_SystemInit(0), 81);
    EXPECT_NE(log().find("SystemInit: cannot acquire SystemServerMutex => cannot initialize"), std::string::npos);
    EXPECT_EQ(GetServerInitialization(), 0);
}

TEST_F(KernelTest, EquipmentModuleLockHasOneHolder)
{
    // Unlocking without a lock is no error, so cleanup code may call it unconditionally.
    EXPECT_EQ(UnlockEquipmentModules(), 0);
    EXPECT_EQ(LockEquipmentModules(), 0);
    // A second lock is refused with 135 even to the thread that holds the first, so lock calls
    // cannot be nested.
    EXPECT_EQ(LockEquipmentModules(), 135);
    int other = 0;
    std::thread([&] {
        other = LockEquipmentModules();
        EXPECT_NE(WaitForMutex(hSystemServerMutex, 0), 0);   // the server cycle only tries it
    }).join();
    EXPECT_EQ(other, 135);
    EXPECT_EQ(UnlockEquipmentModules(), 0);
    EXPECT_EQ(UnlockEquipmentModules(), 0);
    // The mutex is tried from a new thread because this one could get it even if the unlock had
    // not given it back.
    std::thread([] {
        EXPECT_EQ(WaitForMutex(hSystemServerMutex, 0), 0);
        ReleaseSystemMutex(hSystemServerMutex);
    }).join();
}

TEST_F(KernelTest, ResetLevelsAndMutexesHeldElsewhere)
{
    static std::atomic<int> level{-1};
    static std::atomic<int> cleared{0};
    static std::atomic<int> tables{0};
    // -1 is neither of the levels used below, so a hook that was not called would show.
    level = -1;
    cleared = tables = 0;
    ScopedHook modules(kosp::hooks::resetEquipmentModules, [](int l) { level = l; });
    ScopedHook lastMinute(kosp::hooks::clearLastMinuteInit, [] { ++cleared; });
    ScopedHook links(kosp::hooks::resetLinkTable, [] { ++tables; });
    SetRunAsServer();
    // Both flags are raised so that the zeros after the reset prove that it cleared them.
    ReturnToClientCycle.store(1);
    ReturnToServerCycle.store(1);
    ASSERT_EQ(isAllowedSystemCycle(), 1);

    // A mutex that another thread holds is passed over, not waited for.
    std::atomic<int> held{0};
    // The holder keeps the link table mutex until done is set, and it releases the mutex itself
    // because it is the owner. The wait for held below makes sure that the reset really meets a
    // busy mutex.
    std::atomic<int> done{0};
    std::thread holder([&] {
        WaitForMutex(hLinkTblMutex, -1);
        held = 1;
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ReleaseSystemMutex(hLinkTblMutex);
    });
    ASSERT_TRUE(kosp::test::waitFor([&] { return held.load() == 1; }));
    EXPECT_EQ(_SystemReset(0), 0);
    EXPECT_EQ(level.load(), 0);
    EXPECT_EQ(cleared.load(), 0);
    // The link table is reset although its mutex was busy at the time.
    EXPECT_EQ(tables.load(), 1);
    EXPECT_EQ(ReturnToClientCycle.load(), 0);
    EXPECT_EQ(ReturnToServerCycle.load(), 0);
    EXPECT_GT(gSystemStartupTime.load(), 0);
    int owner = 0;
    // The main thread asked before the reset. Asking from another thread now shows that the reset
    // does not tie the system cycle to the earlier caller.
    std::thread([&] { owner = isAllowedSystemCycle(); }).join();
    EXPECT_EQ(owner, 1);

    {
        kosp::test::ConsoleCapture console;
        // The main thread's own mutex reads FREE in the dump, while the link table, still held by
        // the other thread, reads BUSY.
        ASSERT_EQ(WaitForMutex(hLogMutex, -1), 0);   // held by this thread: FREE
        EXPECT_EQ(dumpSemaphores(), 0);
        ReleaseSystemMutex(hLogMutex);
        const std::string text = console.take();
        EXPECT_EQ(text.rfind("system kernel        : FREE\n>", 0), 0u) << text;
        EXPECT_NE(text.find("link table           : BUSY\n"), std::string::npos);
        EXPECT_NE(text.find("log file             : FREE\n"), std::string::npos);
        EXPECT_NE(text.find("manifest             : FREE\n"), std::string::npos);
        EXPECT_EQ(isMutexBusy(hLinkTblMutex), 1);
        EXPECT_EQ(isMutexBusy(hCsvMutex), 0);
    }
    // The holder is let go only after the dump. It must be joined before held and done go out of
    // scope, since it refers to both.
    done = 1;
    holder.join();

    EXPECT_EQ(_SystemReset(1), 0);
    EXPECT_EQ(level.load(), 1);
    // Level 1 clears the last-minute initialisation, which level 0 above left alone.
    EXPECT_EQ(cleared.load(), 1);
    const std::string text = log();
    EXPECT_NE(text.find("SystemReset called (level 0)"), std::string::npos);
    EXPECT_NE(text.find("SystemReset called (level 1)"), std::string::npos);
}

TEST_F(KernelTest, StopRaisesTheExitConditionAndFreesTheResources)
{
    static std::atomic<int> freedWith{-1};
    freedWith = -1;
    // The comma expression stores the argument and returns 17, which _SystemStop passes on as its
    // own result.
    ScopedHook resources(kosp::hooks::systemFreeResources, [](int arg) { return freedWith = arg, 17; });
    SetRunAsServer();
    EXPECT_EQ(_SystemStop(0), 17);
    EXPECT_EQ(freedWith.load(), 0);
    EXPECT_EQ(ServerExitCondition.load(), 4);
    EXPECT_NE(log().find("Stopping KOSP process ..."), std::string::npos);
}

TEST_F(KernelTest, SmallServices)
{
    const SystemVersionRecord* v = SystemVersion();
    char text[32];
    // The revision is two bytes, high byte first, and the shift binds tighter than the bitwise or.
    // It is padded to four digits: 5, 3 and 0 give "5.03.0000".
    snprintf(text, sizeof text, "%d.%02d.%04d", v->major, v->minor, v->revision[0] << 8 | v->revision[1]);
    EXPECT_STREQ(text, "5.03.0000");

    char buffer[64];
    EXPECT_STREQ(GetSystemErrorString(-1, buffer), "[not a system error code!]");
    // numErr is the first number past the valid codes, so the two calls test both ends of the
    // range. A null buffer gives a fixed text instead of a write.
    EXPECT_STREQ(GetSystemErrorString(numErr, buffer), "[not a system error code!]");
    EXPECT_STREQ(GetSystemErrorString(74, buffer), cc2str(74));
    EXPECT_STREQ(GetSystemErrorString(0, nullptr), "[null pointer passed!]");
    EXPECT_EQ(SystemGetMemory(), 0);

    SetServerWaiting(1);
    EXPECT_EQ(GetServerWaiting(), 1);

    // The hook hands out the address of this object, so it has to outlive the lambda's call.
    static EqmThreadState module;
    module.idle = 0;
    ScopedHook find(kosp::hooks::findModuleState, [](const char* name) -> EqmThreadState* {
        return std::string(name) == "TSTEQM" ? &module : nullptr;
    });
    EXPECT_EQ(GetServerIdleState("NOSUCH"), 0);
    SetServerIdleState("NOSUCH", 1);
    // Setting the state of an unknown module changes nothing, not even the global idle state.
    // Setting it for a known one changes both.
    EXPECT_EQ(gEqmInitializedIdleState.load(), 0);
    SetServerIdleState("TSTEQM", 1);
    EXPECT_EQ(GetServerIdleState("TSTEQM"), 1);
    EXPECT_EQ(gEqmInitializedIdleState.load(), 1);
}

} // namespace
