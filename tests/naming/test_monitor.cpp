/*
 * Exercises the monitor record without any server: its empty state, its callback, its lock and its
 * end. A recording callback gets a small struct as user data, through which a test sees the number
 * of calls and the value passed. The last test drops the final reference on a second thread, once
 * without and once with the marker object, and compares that thread with the one that released the
 * channel's connection.
 */
#include "varim/naming/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace varim {
namespace {

struct Seen {
    int calls = 0;
    EqData* value = nullptr;
};

void record(EqData* value, void* user_data) {
    auto* seen = static_cast<Seen*>(user_data);
    ++seen->calls;
    seen->value = value;
}

TEST(Monitor, NewRecordsAreEmpty) {
    Monitor m;
    EXPECT_TRUE(m.channels.empty());
    EXPECT_FALSE(m.stay);
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(m.relink, 0);
    EXPECT_EQ(m.mode, 0);
    EXPECT_EQ(m.callback, nullptr);
    EXPECT_EQ(m.latest, nullptr);
    EXPECT_EQ(m.request, nullptr);

    Channel c;
    EXPECT_EQ(c.connection, -1);
    EXPECT_EQ(c.description_kind, -1);
    EXPECT_EQ(c.client, nullptr);
    EXPECT_EQ(c.value, nullptr);
}

TEST(Monitor, RunCallbackCallsAndStamps) {
    Monitor m;
    EqData value;
    m.run_callback(&value);  // no callback: nothing happens
    EXPECT_EQ(m.last_use, Timestamp());

    Seen seen;
    m.callback = record;
    m.user_data = &seen;
    const auto before = Timestamp::now();
    {
        std::lock_guard<Monitor> lock(m);
        m.run_callback(&value);
    }
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.value, &value);
    EXPECT_GE(m.last_use, before);
}

TEST(Monitor, LockExcludesOtherThreads) {
    Monitor m;
    m.lock();
    // Starts as true, so the check holds only if the thread stored a failed attempt; join orders
    // that write before the read.
    bool got = true;
    std::thread t([&] { got = m.try_lock(); });
    t.join();
    EXPECT_FALSE(got);
    m.unlock();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// Which thread ends a monitor, seen from its channel's connection reference
// (a null one with a deleter that notes the thread that lets go of it last).
TEST(Monitor, MarkedThreadsLeaveTheEndToTheReaper) {
    for (const bool marked : {false, true}) {
        std::atomic<bool> ended{false};
        std::thread::id ender;
        std::thread::id dropper;
        std::thread t([&] {
            dropper = std::this_thread::get_id();
            auto m = make_monitor();
            Channel c;
            c.client = std::shared_ptr<SyncClient>(nullptr, [&](SyncClient*) {
                ender = std::this_thread::get_id();
                ended = true;
            });
            m->channels.push_back(std::move(c));
            // Declared after m and alive until the lambda ends, so the mark is still in force when
            // m.reset() drops the monitor.
            std::unique_ptr<MonitorEndsElsewhere> mark;
            if (marked) mark = std::make_unique<MonitorEndsElsewhere>();
            m.reset();
        });
        t.join();
        // A marked thread leaves the end to another thread, which t.join() does not cover, so
        // ended and ender may be read only after this.
        await_monitor_ends();
        ASSERT_TRUE(ended) << marked;
        EXPECT_EQ(ender == dropper, !marked);
    }
}

}  // namespace
}  // namespace varim
