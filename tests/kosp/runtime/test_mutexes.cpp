/*
 * Checks the runtime's mutex set, module mutexes, semaphores and thread joins through their return
 * codes. The fixture creates the system set before each test, so a test that closes it starts with
 * an open set and gets one successful close. Contention comes from Holder, which owns a mutex on a
 * second thread: the mutexes are recursive, so a second wait on the owning thread would simply
 * succeed. Timed waits are bounded on both sides, closely below to prove that the wait lasted and
 * widely above so that a slow machine still passes.
 */
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/mutexes.h"

#include "kosp/runtime/cycle.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/runtime_support.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class MutexTest : public kosp::test::RuntimeTest {
protected:
    // The assertion is fatal, so when the set cannot be created the test body does not run at all.
    void SetUp() override
    {
        RuntimeTest::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
    }
};

// Holds a mutex on its own thread until told to let go.
class Holder {
public:
    // Returns only after the new thread has reported the result of its wait, so the mutex already
    // has a foreign owner when the next statement runs. Taking and releasing both happen inside
    // the lambda because a release from another thread fails.
    explicit Holder(MutexHandle h)
    {
        thread_ = std::thread([this, h] {
            held_.set_value(WaitForMutex(h, -1));
            release_.get_future().wait();
            ReleaseSystemMutex(h);
        });
        EXPECT_EQ(held_.get_future().get(), 0);
    }
    ~Holder() { letGo(); }
    // Can be called repeatedly: after the join the thread is no longer joinable, so the
    // destructor's call does nothing. Without that check the second set_value would throw. The
    // join also means that the mutex has been released when this returns.
    void letGo()
    {
        if (thread_.joinable()) {
            release_.set_value();
            thread_.join();
        }
    }

private:
    // The thread reaches both promises through this, so they must outlive it. The join in the
    // destructor runs before the members are destroyed.
    std::promise<int> held_;
    std::promise<void> release_;
    std::thread thread_;
};

// A null handle counts as success for waiting and releasing, while the name lookup tells null
// apart from a mutex that belongs to no set.
TEST_F(MutexTest, NullHandlesAndNames)
{
    EXPECT_EQ(WaitForMutex(nullptr, -1), 0);
    EXPECT_EQ(WaitForMutex(nullptr, 0), 0);
    EXPECT_EQ(ReleaseSystemMutex(nullptr), 0);
    EXPECT_STREQ(getSystemMutexName(nullptr), "null mutex handle!");
    SystemMutex stranger;
    EXPECT_STREQ(getSystemMutexName(&stranger), "unknown mutex");
    EXPECT_STREQ(getSystemMutexName(hSystemInitMutex), "SystemInitMutex");
    EXPECT_STREQ(getSystemMutexName(hSndMutex), "SndToPeerMutex");
    EXPECT_STREQ(getSystemMutexName(hAlmTblMutex), "AlmTableMutex");
    EXPECT_STREQ(getSystemMutexName(hLogMutex), "LogMutex");
    EXPECT_EQ(isAllowedMutexError(hLogMutex), 1);
    EXPECT_EQ(isAllowedMutexError(hDbMutex), 1);
    EXPECT_EQ(isAllowedMutexError(hLinkTblMutex), 0);
}

TEST_F(MutexTest, SetIsCreatedOnceAndClosedOnce)
{
    // SetUp has already created the set, so this second call has to succeed without building
    // another.
    EXPECT_EQ(InitSystemMutexSet(), 0);
    EXPECT_EQ(gSystemMutexSetInitialized.load(), 1);
    EXPECT_NE(hNotificationSemaphore.load(), nullptr);
    // Set to 1 beforehand so that the 0 read after closing proves the close cleared it.
    gStockResourceBusy = 1;
    EXPECT_EQ(CloseSystemMutexSet(), 0);
    EXPECT_EQ(gStockResourceBusy.load(), 0);
    EXPECT_EQ(hNotificationSemaphore.load(), nullptr);
    EXPECT_EQ(CloseSystemMutexSet(), 152);
    EXPECT_EQ(WaitForMutex(hLinkTblMutex, 0), EINVAL);
    // The client mutexes stay until the client set is closed.
    EXPECT_EQ(WaitForMutex(hSystemClientMutex, 0), 0);
    EXPECT_EQ(ReleaseSystemMutex(hSystemClientMutex), 0);
    EXPECT_EQ(CloseClientMutexSet(), 0);
    // With both sets closed, creation has to work again and make the mutexes usable, not just
    // return 0.
    EXPECT_EQ(InitSystemMutexSet(), 0);
    EXPECT_EQ(WaitForMutex(hLinkTblMutex, 0), 0);
    EXPECT_EQ(ReleaseSystemMutex(hLinkTblMutex), 0);
}

TEST_F(MutexTest, BusyTimedAndRecursiveWaits)
{
    EXPECT_EQ(WaitForMutex(hLinkTblMutex, 0), 0);
    EXPECT_EQ(WaitForMutex(hLinkTblMutex, 0), 0); // recursive
    EXPECT_EQ(WaitForMutex(hLinkTblMutex, -1), 0);
    // One release for each of the three waits. A level left over would keep this thread the owner,
    // and the Holder below, which waits without limit in its constructor, would never return.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ReleaseSystemMutex(hLinkTblMutex), 0);
    EXPECT_NE(ReleaseSystemMutex(hLinkTblMutex), 0); // not held any more

    Holder holder(hLinkTblMutex);
    // The holder keeps the mutex to the end: a try that waited, or a wait
    // past its time-out, would not end before it.
    auto start = Clock::now();
    EXPECT_EQ(WaitForMutex(hLinkTblMutex, 0), EBUSY);
    EXPECT_LT(Clock::now() - start, 10s);
    start = Clock::now();
    EXPECT_EQ(WaitForMutex(hLinkTblMutex, 30), EBUSY);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 30ms);
    EXPECT_LT(waited, 10s);
    // Releasing a mutex that another thread holds fails.
    EXPECT_NE(ReleaseSystemMutex(hLinkTblMutex), 0);
}

TEST_F(MutexTest, UnlimitedWaitEndsWhenTheHolderReleases)
{
    auto holder = std::make_unique<Holder>(hXferMutex);
    std::promise<void> started;
    auto result = std::async(std::launch::async, [&] {
        started.set_value();
        // The waiter releases on its own thread, and only after a successful wait.
        const int rc = WaitForMutex(hXferMutex, -1);
        if (rc == 0) ReleaseSystemMutex(hXferMutex);
        return rc;
    });
    started.get_future().wait();
    // The started signal shows that the thread runs, not that it is blocked yet. A late thread
    // only makes this check weaker; it cannot make it fail.
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
    holder->letGo();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
}

// One thread owns the mutex and another waits without limit while the set is closed. The waiter
// must end with EINVAL and not 0, although the owner lets go afterwards, and a later wait gets the
// same answer.
TEST_F(MutexTest, ClosingUnderAWaiterIsSafe)
{
    auto holder = std::make_unique<Holder>(hLinkDataMutex);
    std::promise<void> started;
    auto result = std::async(std::launch::async, [&] {
        started.set_value();
        return WaitForMutex(hLinkDataMutex, -1);
    });
    started.get_future().wait();
    std::this_thread::sleep_for(20ms); // let the waiter block (either order is valid)
    ASSERT_EQ(CloseSystemMutexSet(), 0);
    holder->letGo();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), EINVAL);
    EXPECT_EQ(WaitForMutex(hLinkDataMutex, 0), EINVAL);
}

// A module's mutexes are created once, with 135 for a repeat, and closing the system set closes
// them too: the last wait gets EINVAL through the module's own handle.
TEST_F(MutexTest, ModuleMutexes)
{
    EXPECT_EQ(eqmInitMutexSet(nullptr), 20);
    EqmMutexSet module;
    std::snprintf(module.moduleName, sizeof module.moduleName, "TSTEQM");
    EXPECT_EQ(eqmInitMutexSet(&module), 0);
    EXPECT_EQ(eqmInitMutexSet(&module), 135);
    EXPECT_STREQ(getSystemMutexName(module.hEqmBusyMutex), "EqmBusyMutex");
    EXPECT_STREQ(getSystemMutexName(module.hDataProtectionMutex), "DataProtectionMutex");
    EXPECT_EQ(WaitForMutex(module.hDataProtectionMutex, 0), 0);
    EXPECT_EQ(ReleaseSystemMutex(module.hDataProtectionMutex), 0);
    ASSERT_EQ(CloseSystemMutexSet(), 0);
    EXPECT_EQ(WaitForMutex(module.hEqmBusyMutex, 0), EINVAL);
}

// With the flag at 1 the call reports success but creates nothing. The second call then returns 0
// and not 135, which shows that the skipped one did not count as an initialisation.
TEST_F(MutexTest, WarmRestartKeepsModuleMutexesAsTheyAre)
{
    gNeedWarmRestart.store(1);
    EqmMutexSet module;
    EXPECT_EQ(eqmInitMutexSet(&module), 0);
    EXPECT_EQ(module.hDataProtectionMutex, nullptr);
    gNeedWarmRestart.store(0);
    EXPECT_EQ(eqmInitMutexSet(&module), 0);
    EXPECT_NE(module.hDataProtectionMutex, nullptr);
}

TEST_F(MutexTest, SemaphoresNeverWakeEachOther)
{
    // Both get the same text in the same process, so only separate semaphores can pass the checks
    // that follow.
    SemaphoreHandle a = CreateSystemSemaphore("sckSend");
    SemaphoreHandle b = CreateSystemSemaphore("sckSend");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(getSystemSemaphoreName(a)), "/sckSend_" + std::to_string(getpid()));
    EXPECT_EQ(WaitForSemaphore(a, 0), -1);
    // Two posts must count as two: the next two waits on a succeed and the third fails. The wait
    // on b in between fails because posts to a must not reach it.
    EXPECT_EQ(ReleaseSystemSemaphore(a), 0);
    EXPECT_EQ(ReleaseSystemSemaphore(a), 0);
    EXPECT_EQ(WaitForSemaphore(b, 0), -1);
    EXPECT_EQ(WaitForSemaphore(a, 0), 0);
    EXPECT_EQ(WaitForSemaphore(a, -1), 0);
    EXPECT_EQ(WaitForSemaphore(a, 0), -1);

    auto start = Clock::now();
    EXPECT_EQ(WaitForSemaphore(b, 30), -1);
    EXPECT_GE(Clock::now() - start, 30ms);

    auto waiter = std::async(std::launch::async, [&] { return WaitForSemaphore(b, -1); });
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(ReleaseSystemSemaphore(b), 0);
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);

    EXPECT_EQ(FreeSystemSemaphore(a), 0);
    EXPECT_EQ(FreeSystemSemaphore(b), 0);
    EXPECT_EQ(FreeSystemSemaphore(nullptr), 0);
    EXPECT_EQ(ReleaseSystemSemaphore(nullptr), 0);
}

TEST_F(MutexTest, NotifierSemaphore)
{
    ASSERT_EQ(CloseSystemMutexSet(), 0);
    EXPECT_EQ(hNotificationSemaphore.load(), nullptr);
    EXPECT_EQ(initNotifierSemaphore(), 0);
    SemaphoreHandle s = hNotificationSemaphore.load();
    ASSERT_NE(s, nullptr);
    // A repeat has to keep the existing handle, since a new one would cut off threads that already
    // wait on the old.
    EXPECT_EQ(initNotifierSemaphore(), 0);
    EXPECT_EQ(hNotificationSemaphore.load(), s);
    EXPECT_EQ(std::string(getSystemSemaphoreName(s)), "/notifier_" + std::to_string(getpid()));
}

TEST_F(MutexTest, ThreadTermination)
{
    EXPECT_EQ(WaitForThreadTermination(nullptr), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr), 0);
    // The thread may have ended before this call. It was created joinable, so its id stays valid
    // until it is joined and 0 is right in either order.
    EXPECT_EQ(WaitForThreadTerminationEx(&t), 0);
}

TEST_F(MutexTest, ResetClosesTheSet)
{
    ASSERT_EQ(kosp_runtime_reset(), 0);
    EXPECT_EQ(gSystemMutexSetInitialized.load(), 0);
    // The reset has closed the set itself, so an explicit close gets the 152 of a second one.
    EXPECT_EQ(CloseSystemMutexSet(), 152);
}

} // namespace
