// Waits that the calling thread's interrupt check can end early.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "varim/values/interrupt.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;

    // Waits up to `limit`; whether ready came.
    bool wait(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return varim::wait_until_interruptible(cv, lock, Clock::now() + limit, [this] { return ready; });
    }
};

// A check that fires from its n-th poll on and counts its polls; it runs
// without the waiter's lock (taking it here would deadlock otherwise).
struct Countdown {
    Waiter* waiter;
    int fire_at;
    std::atomic<int> polls{0};
    static bool poll(void* self)
    {
        auto* c = static_cast<Countdown*>(self);
        std::lock_guard<std::mutex> taken(c->waiter->mutex);
        return ++c->polls >= c->fire_at;
    }
};

TEST(InterruptibleWait, CheckEndsAWaitLongBeforeItsDeadline)
{
    Waiter w;
    Countdown countdown{&w, 3};
    {
        varim::InterruptCheck check(&Countdown::poll, &countdown);
        EXPECT_TRUE(varim::has_interrupt_check());
        EXPECT_FALSE(w.wait(std::chrono::seconds(60)));
        // Once fired it stays fired for the rest of the call, without asking again.
        EXPECT_TRUE(varim::call_interrupted());
        EXPECT_EQ(countdown.polls.load(), 3);
    }
    EXPECT_FALSE(varim::has_interrupt_check());
    EXPECT_FALSE(varim::call_interrupted());
}

TEST(InterruptibleWait, ReadyWinsAndOtherThreadsAreUntouched)
{
    Waiter w;
    Countdown never{&w, 1 << 30};
    varim::InterruptCheck check(&Countdown::poll, &never);
    std::thread other([&] {
        // No check on this thread: it waits as a plain condition wait would.
        EXPECT_FALSE(varim::has_interrupt_check());
        std::lock_guard<std::mutex> lock(w.mutex);
        w.ready = true;
        w.cv.notify_all();
    });
    EXPECT_TRUE(w.wait(std::chrono::seconds(30)));
    other.join();
}

TEST(InterruptibleWait, ChecksNest)
{
    Waiter w;
    Countdown outer{&w, 1}, inner{&w, 1 << 30};
    varim::InterruptCheck a(&Countdown::poll, &outer);
    {
        varim::InterruptCheck b(&Countdown::poll, &inner);
        EXPECT_FALSE(varim::call_interrupted());
    }
    EXPECT_TRUE(varim::call_interrupted());
}

}  // namespace
