// The end of the process-wide client state with kosp monitors attached:
// its destruction at exit ends every thread it started (connection, update,
// name-service and kosp threads). The client state lives until exit, so a
// forked child of the test builds it, attaches the monitors and exits; a
// check registered before the state was built runs after its destruction.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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
};

void onDelivery(EqData* value, void* user)
{
    auto* d = static_cast<Deliveries*>(user);
    std::lock_guard<std::mutex> lock(d->lock);
    d->lastError = value->error();
    if (value->error() == 0) ++d->calls;
    d->seen.notify_all();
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

// The child: a data-change and a timer monitor, attached and refreshed by
// the update threads, both delivering; then exit with them attached.
[[noreturn]] void attachMonitorsAndExit()
{
    threadsBefore = threadCount();
    std::atexit(checkThreadsEnded);
    EqCall call;
    EqAdr noAddress;
    EqData period, ignored, none, out;
    period.set(0, 20000000, 0, 0);
    if (call.set_option(&noAddress, &period, &ignored, 20) != 0) _exit(4);
    constexpr int fast = 0x2, on_change = 0x20000;
    Deliveries change, timer;
    EqAdr setpoint("TST.KOSP/DEMO/DEV2/SETPOINT");
    EqAdr counter("TST.KOSP/DEMO/DEV1/COUNTER");
    call.get_monitor(&setpoint, &none, &out, fast | on_change, 0.1f, onDelivery, &change);
    call.get_monitor(&counter, &none, &out, fast, 0.1f, onDelivery, &timer);
    expectDelivered(change, "data change", 1, 7);
    expectDelivered(timer, "timer", 2, 8);
    if (threadCount() <= threadsBefore) _exit(9);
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

}  // namespace
