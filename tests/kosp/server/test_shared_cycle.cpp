// A server whose cycle shares the client's thread: its intake poll also
// waits for the client's sockets, so the data of the process's links are
// read when they come, not when the cycle's dead-band has passed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <string>

#include "demo_support.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_support.h"
#include "kosp/client/link_table.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/registration.h"
#include "kosp/runtime/thread_test_support.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;

namespace {

// The most the transport allows.
constexpr int kDeadbandMs = 1000;

int valueEqm(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    if (out->elementCount > 0 && out->format == FMT_INT32) static_cast<int32_t*>(out->data)[0] = 7;
    return 0;
}

class SharedCycle : public test::InProcessServerTest {
protected:
    void registerServer() override
    {
        SetRunServerCycleInSeparateThread(0);
        // The dead-band alone (its setter would raise the links' least
        // polling interval to it too).
        gSystemCycleDeadband.store(kDeadbandMs);
        gCycleDeadbandFixed.store(1);
        ASSERT_EQ(RegisterFecInformation("SHAREFEC", "", "SHARECTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(RegisterEquipmentModule("SHAREEXP", "SHAREQ", 1, valueEqm, nullptr, nullptr, 0, nullptr), 0);
        RegisterDeviceName("SHAREQ", "DEV0", 0);
        RegisterProperty("SHAREQ", "VALUE", 1, FMT_INT32, ACC_READ, "seven");
        // A server of another process, whose data the process's links read.
        const std::string home = dir() + "/demo";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_TRUE(demo_.start(home));
        test::useNameFiles(dir(), "SHAREEXP,SHAREFEC,SHAREQ,SHARECTX\nDEMO,DEMOFEC,DEMEQM,DEMO\n",
                           "SHAREFEC,127.0.0.1," + std::to_string(offset_) + "\nDEMOFEC,127.0.0.1," +
                               std::to_string(demo_.portOffset()) + "\n");
    }
    void TearDown() override
    {
        // The cycle thread runs the client cycle: it stops before the links
        // it reads are freed.
        SystemKillCycleTimer();
        CloseClients(1);
        test::dropNameFiles();
        InProcessServerTest::TearDown();
        EXPECT_EQ(demo_.stop(), 0);
    }
    test::DemoServer demo_;
};

std::atomic<int> gCallbacks{0};
std::atomic<long long> gLastCallbackMs{0};
std::atomic<long long> gLongestGapMs{0};   // between callbacks, once counting

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void countCallback(int, int code)
{
    if (code != 0) return;
    const long long now = nowMs();
    const long long last = gLastCallbackMs.exchange(now);
    if (gCallbacks.fetch_add(1) > 0 && now - last > gLongestGapMs.load()) gLongestGapMs.store(now - last);
}

TEST_F(SharedCycle, LinksAreServedWithoutWaitingForTheDeadband)
{
    ASSERT_EQ(SystemStartCycleTimer(), 0);
    int32_t value = 0;
    DTYPE out = test::descriptor(&value, 1, FMT_INT32);
    // A call of the process to its own server.
    ASSERT_EQ(ExecLinkEx("/SHARECTX/SHAREEXP/DEV0", "VALUE", &out, nullptr, ACC_READ, 10000), 0);
    EXPECT_EQ(value, 7);
    // The cycle thread reads the data of a link to the other server: each
    // datagram that waited for this server's poll to time out would come up
    // to a dead-band late.
    gCallbacks = 0;
    float samples[16] = {};
    DTYPE wave = test::descriptor(samples, 16, FMT_FLOAT);
    const int lid = AttachLinkEx("/DEMO/DEMO/DEV0", "WAVEFORM", &wave, nullptr, ACC_READ, 100, countCallback,
                                 kModeTimer, 1);
    ASSERT_GE(lid, 0);
    ASSERT_TRUE(test::waitFor([] { return gCallbacks.load() > 1; }));
    gLongestGapMs = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kDeadbandMs));
    CloseLink(lid);
    // Data every 100 ms, read as they come: datagrams left until the
    // server's poll times out would be told in bursts a dead-band apart.
    EXPECT_GE(gCallbacks.load(), 10);
    EXPECT_LT(gLongestGapMs.load(), kDeadbandMs * 8 / 10);
}

} // namespace
