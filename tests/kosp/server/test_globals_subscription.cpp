// A server's network globals as a client of the same host receives them:
// the server multicasts on loopback in the current and the legacy form, a
// subscription of the client takes the values; and the state-change
// callbacks of the server's modules.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "kosp/client/client_cycle.h"
#include "kosp/client/network_globals.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/server/kernel/globals.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/model/state_change.h"
#include "kosp/client/link_support.h"
#include "demo_support.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;

namespace {

std::atomic<int> gCalls{0};
void record(int, int code)
{
    if (code == 0) gCalls.fetch_add(1);
}

class GlobalsSubscription : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        gCalls = 0;
        // Stand-alone, the server publishes on the group of 127.0.0.1,
        // which the name files give as the globals server of the site.
        test::useNameFiles(dir(), "GLOBALS,SELFFEC,GLBEQM,SITE\n", "");
        test::writeFile(dir() + "/fecaddr.csv",
                        "FEC_NAME,IP_ADDR,PORT_OFFSET,KOSP_PROTOCOL,MCAST_RULES\nSELFFEC,127.0.0.1,0,7,MODERN\n");
        ASSERT_EQ(SetMulticastInterface("127.0.0.1"), 0);
        ASSERT_EQ(initKospResources(), 0);
        ServerInitialized = 1;
        // Ports of its own: the TCP ports bind too, and another test's
        // server may hold those of offset 0.
        gPortOffset = test::freePortOffset();
        ASSERT_EQ(SetGCastPort(test::freeUdpPort()), 0);
        ASSERT_EQ(initIPServer(), 0);
    }
    void TearDown() override
    {
        stop_ = true;
        if (sender_.joinable()) sender_.join();
        ServerInitialized = 0;
        ServerTest::TearDown();
        test::dropNameFiles();
    }
    // Sends the server's globals every few milliseconds.
    void sendContinuously()
    {
        sender_ = std::thread([this] {
            while (!stop_.load()) {
                timeval now;
                gettimeofday(&now, nullptr);
                doGCast(&now);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

TEST_F(GlobalsSubscription, ClientReceivesTheServersGlobalsInBothForms)
{
    for (int legacy : {0, 1}) {
        SCOPED_TRACE(legacy ? "legacy" : "current");
        SetSendLegacyGlobals(legacy);
        double systime = 1.7e9 + legacy;
        DTYPE sent{};
        sent.elementCount = 1;
        sent.format = FMT_DOUBLE;
        sent.data = &systime;
        ASSERT_GE(sendNetGlobal("SYSTIME", &sent, nullptr, 1, 1, 0), 0);
        if (legacy == 0) sendContinuously();
        double received = 0;
        DTYPE out{};
        out.elementCount = 1;
        out.format = FMT_DOUBLE;
        out.data = &received;
        gCalls = 0;
        const int index = recvNetGlobalEx("SYSTIME", &out, record, 10 + legacy);
        ASSERT_GE(index, 0);
        EXPECT_TRUE(test::cycleUntil([&] { return gCalls.load() > 0 && received == systime; }));
        EXPECT_GT(GetGlobalsTimeStamp(index), 1.0e9);
        EXPECT_EQ(CloseGlobalLink(index), 0);
    }
}

std::string gFrom, gTo;
int* gUserData = nullptr;
void onStateChange(const char* from, const char* to, void* userData)
{
    gFrom = from;
    gTo = to;
    gUserData = static_cast<int*>(userData);
}

TEST_F(GlobalsSubscription, StateChangeCallbackOfAModule)
{
    ASSERT_EQ(RegisterEquipmentModule("/TEST/STATESRV", "STAEQM", 1, nullptr, nullptr, nullptr, 0, nullptr), 0);
    int data = 0;
    EXPECT_EQ(RegisterStateChangeCallback(onStateChange, "NOSUCH", nullptr, &data), 86);
    // Nobody serves the state of the context here: the trigger reports it,
    // the callback is kept all the same.
    EXPECT_NE(RegisterStateChangeCallback(onStateChange, "STAEQM", nullptr, &data), 0);
    notifyStateChange("OTHER", "A", "B");
    EXPECT_EQ(gUserData, nullptr);
    notifyStateChange("test", "RUNNING", "STOPPED");
    EXPECT_EQ(gFrom, "RUNNING");
    EXPECT_EQ(gTo, "STOPPED");
    EXPECT_EQ(gUserData, &data);
}

} // namespace
