#include "varim/naming/monitor.h"

#include <gtest/gtest.h>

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
    bool got = true;
    std::thread t([&] { got = m.try_lock(); });
    t.join();
    EXPECT_FALSE(got);
    m.unlock();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

}  // namespace
}  // namespace varim
