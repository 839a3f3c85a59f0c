// The end of the process-wide client state with kosp monitors attached:
// its destruction at exit ends every thread it started (connection, update,
// name-service and kosp threads). The client state lives until exit, so a
// forked child of the test builds it, attaches the monitors and exits; a
// check registered before the state was built runs after its destruction.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/fixtures/slapd/slapd_fixture.h"
#include "kosp/runtime/cycle.h"
#include "tests/kosp/server/demo_support.h"
#include "varim/transport/eq_call.h"
#include "varim/values/eq_errors.h"

using varim::EqAdr;
using varim::EqCall;
using varim::EqData;

namespace {

int threadCount()
{
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

std::string threadNames()
{
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += " " + name;
    }
    return names;
}

int threadsBefore = 0;

// Runs after the client state's destructor: every thread but those the
// process had before the state was built ends within the bound.
void checkThreadsEnded()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (threadCount() > threadsBefore && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (threadCount() > threadsBefore) {
        std::fprintf(stderr, "threads left after the client state ended:%s\n", threadNames().c_str());
        std::fflush(stderr);
        _exit(3);
    }
    std::fprintf(stderr, "every thread of the client state ended\n");
}

struct Deliveries {
    std::mutex lock;
    std::condition_variable seen;
    int calls = 0;
    int lastError = -1;
    // Armed: the next delivery on the kosp cycle thread tells `holding` and
    // stays in its callback until the stop of kosp has begun (or a bound).
    bool armed = false;
    bool holding = false;
};

bool onCycleThread()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name) == "tcycler";
}

void onDelivery(EqData* value, void* user)
{
    auto* d = static_cast<Deliveries*>(user);
    {
        std::lock_guard<std::mutex> lock(d->lock);
        d->lastError = value->error();
        if (value->error() == 0) ++d->calls;
        const bool hold = d->armed && onCycleThread();
        if (hold) {
            d->armed = false;
            d->holding = true;
        }
        d->seen.notify_all();
        if (!hold) return;
    }
    // The process ends meanwhile. Before its client state lets go of the
    // monitor, it waits for this delivery; without that wait it goes on to
    // stop kosp, and this delivery ends the monitor afterwards.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (cycleTerminated.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// n values delivered, else the child ends with the code.
void expectDelivered(Deliveries& d, const char* name, int n, int code)
{
    std::unique_lock<std::mutex> lock(d.lock);
    if (d.seen.wait_for(lock, std::chrono::seconds(30), [&] { return d.calls >= n; })) return;
    std::fprintf(stderr, "%s: %d values, last error %d\n", name, d.calls, d.lastError);
    std::fflush(stderr);
    _exit(code);
}

// The child's update period, in the form of the update option: 0 s and
// the nanoseconds.
void setUpdatePeriod(EqCall& call, int nanoseconds)
{
    EqAdr noAddress;
    EqData period, ignored;
    period.set(0, nanoseconds, 0, 0);
    if (call.set_option(&noAddress, &period, &ignored, 20) != 0) _exit(4);
}

// The child, before it builds the client state: the check of its end is
// registered, and a hang of the end becomes a failure.
void prepareChild()
{
    alarm(120);
    // A sanitizer starts a thread of its own with the process's first
    // thread: it is there before the count.
    std::thread([] {}).join();
    threadsBefore = threadCount();
    std::atexit(checkThreadsEnded);
}

// A data-change and a timer monitor, attached and refreshed by the update
// threads, both delivering.
void attachMonitors(EqCall& call, Deliveries& change, Deliveries& timer)
{
    setUpdatePeriod(call, 20000000);
    constexpr int fast = 0x2, on_change = 0x20000;
    EqData none, out;
    EqAdr setpoint("TST.KOSP/DEMO/DEV2/SETPOINT");
    EqAdr counter("TST.KOSP/DEMO/DEV1/COUNTER");
    call.get_monitor(&setpoint, &none, &out, fast | on_change, 0.1f, onDelivery, &change);
    call.get_monitor(&counter, &none, &out, fast, 0.1f, onDelivery, &timer);
    expectDelivered(change, "data change", 1, 7);
    expectDelivered(timer, "timer", 2, 8);
    if (threadCount() <= threadsBefore) _exit(9);
}

// Exit with the monitors attached.
[[noreturn]] void attachMonitorsAndExit()
{
    prepareChild();
    EqCall call;
    Deliveries change, timer;
    attachMonitors(call, change, timer);
    std::exit(0);
}

// Exit while a delivery of the timer monitor is under way on the kosp cycle
// thread. The update threads are stopped first (and a pass under way given
// two deliveries to end), so that none waits for that monitor meanwhile.
[[noreturn]] void exitDuringDelivery()
{
    prepareChild();
    EqCall call;
    Deliveries change, timer;
    attachMonitors(call, change, timer);
    setUpdatePeriod(call, 0);
    int seen = 0;
    {
        std::lock_guard<std::mutex> lock(timer.lock);
        seen = timer.calls;
    }
    expectDelivered(timer, "timer after the updates stopped", seen + 2, 10);
    {
        std::unique_lock<std::mutex> lock(timer.lock);
        timer.armed = true;
        if (!timer.seen.wait_for(lock, std::chrono::seconds(30), [&] { return timer.holding; })) _exit(11);
    }
    std::exit(0);
}

class KospClientStateEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        char home[] = "/tmp/varim-kosp-end-XXXXXX";
        ASSERT_NE(mkdtemp(home), nullptr);
        home_ = home;
        for (const char* name : {"KOSP_HOME", "KOSP_CACHE", "FEC_HOME", "FEC_LOG"}) setenv(name, home, 1);
        setenv("KOSP_STANDALONE", "TRUE", 1);
        ASSERT_TRUE(server_.start(home_));
        std::ofstream(home_ + "/eqpdbase.csv") << "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nDEMO,DEMOFEC,DEMEQM,TST.KOSP\n";
        std::ofstream(home_ + "/fecaddr.csv")
            << "FEC_NAME,IP_ADDR,PORT_OFFSET\nDEMOFEC,127.0.0.1," << server_.udpPort() - 9003 << "\n";
        slapd_ = std::make_unique<varim::test::SlapdFixture>();
        setenv("ENSHOST", slapd_->enshost().c_str(), 1);
    }
    void TearDown() override
    {
        slapd_.reset();
        EXPECT_EQ(server_.stop(), 0);
        std::filesystem::remove_all(home_);
    }

    std::string home_;
    kosp::test::DemoServer server_;
    std::unique_ptr<varim::test::SlapdFixture> slapd_;
};

TEST_F(KospClientStateEnd, EveryThreadEndsWithMonitorsAttached)
{
    // Forked where the test stands: this process never builds the client
    // state, the child builds it from nothing.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(attachMonitorsAndExit(), ::testing::ExitedWithCode(0), "every thread of the client state ended");
}

TEST_F(KospClientStateEnd, ExitWaitsForADeliveryUnderWay)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(exitDuringDelivery(), ::testing::ExitedWithCode(0), "every thread of the client state ended");
}

}  // namespace
