// Time synchronisation and machine triggers: the correction of the data
// time stamp offset from scripted "SYSTIME" samples, which senders may
// correct it, the cycle trigger and the state trigger fed by globals
// packets, with a scripted server answering the questions of the start.
#include "kosp/client/machine_triggers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "globals_support.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/network_globals.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/timestamps.h"
#include "link_support.h"
#include "kosp/fixtures/scripted_server.h"

using namespace kosp;
using kosp::test::ScriptedServer;

namespace {

struct Name64 {
    char text[64];
};

Name64 name64(const char* text)
{
    Name64 n{};
    kosp::detail::copy_fixed(n.text, sizeof n.text, text);
    return n;
}

// Runs start() on the test's thread while a packet made by next() is fed
// from 127.0.0.1 every few milliseconds, so that a start that waits for
// its first value gets one.
int startWhileFeeding(const std::function<int()>& start, const std::function<std::vector<char>(int)>& next)
{
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (int i = 1; !stop.load(); ++i) {
            test::feed("127.0.0.1", next(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int rc = start();
    stop = true;
    feeder.join();
    return rc;
}

std::vector<char> systime(double value, int32_t seconds)
{
    return test::globalsPacket(7, {test::block("SYSTIME", FMT_DOUBLE, &value, 1, seconds, 0)});
}

TEST(TimeSynchronization, CorrectionFromScriptedSamples)
{
    struct Case {
        const char* name;
        double serverAhead;   // the time server's clock less ours
        int samples;
        double expected;      // offset afterwards
    } cases[] = {
        {"fewer than a full ring", 0.3, 5, 0.0},
        // The first sample's intervals are measured from nothing: the ring
        // holds six consistent samples from the seventh on.
        {"tracked", 0.3, 7, 0.3},
        {"small step above half the tolerance, once", 0.07, 12, 0.07},
        {"small step backwards", -0.07, 12, 0.0},
        {"forty days", 40 * 86400.0, 12, 0.0},
    };
    for (const Case& c : cases) {
        kosp::client::detail::resetTriggerState();
        gDataTimeStampOffset.store(0.0);
        for (int i = 0; i < c.samples; ++i) {
            const double t = 1.7e9 + i;
            kosp::client::detail::addSynchronizationSample(t + gDataTimeStampOffset.load(), t + c.serverAhead);
        }
        // Stamps near 1.7e9 s carry about 0.2 us.
        EXPECT_NEAR(gDataTimeStampOffset.load(), c.expected, 1e-6) << c.name;
    }
    gDataTimeStampOffset.store(0.0);
    SetSynchronizationTolerance(0.05);
    EXPECT_DOUBLE_EQ(GetSynchronizationTolerance(), 0.1);
}

class TriggerTest : public test::GlobalsTest {
protected:
    void TearDown() override
    {
        unsetenv("KOSP_CYCLE_KEY");
        hooks::notifyStateChange.install(nullptr);
        server_.reset();
        GlobalsTest::TearDown();
    }
    // A scripted server named name in context TEST (and GLOBALS of SITE on
    // this host) that knows the keywords listed.
    void serve(const char* name, std::vector<std::string> keywords)
    {
        server_ = std::make_unique<ScriptedServer>("TRGFEC", [keywords](const ScriptedServer::Request& r, int) {
            if (r.property == "GLOBALS") {
                std::vector<Name64> list;
                for (const std::string& k : keywords) list.push_back(name64(k.c_str()));
                return ScriptedServer::data(FMT_NAME64, list);
            }
            return ScriptedServer::data(FMT_NAME64, std::vector<Name64>{name64(r.input.c_str())});
        });
        test::useNameFiles(dir(), std::string(name) + ",TRGFEC,TRGEQM,TEST\nGLOBALS,TRGFEC,TRGEQM,SITE\n",
                           "TRGFEC,127.0.0.1," + std::to_string(server_->port() - 9003) + "\n");
    }
    std::unique_ptr<ScriptedServer> server_;
};

TEST_F(TriggerTest, OnlyTheKnownTimeServerCorrects)
{
    serve("CYCLER", {});
    ASSERT_EQ(startWhileFeeding(SystemStartGlobalSynchronization,
                                [](int i) { return systime(1.7e9 + i, 1700000000 + i); }),
              0);
    const int before = kosp::client::detail::synchronizationSamples();
    EXPECT_GT(before, 0);
    test::feed("127.0.0.2", systime(1.8e9, 1800000000));
    EXPECT_EQ(kosp::client::detail::synchronizationSamples(), before) << "a foreign sender";
    test::feed("127.0.0.1", systime(1.8e9, 1800000000));
    EXPECT_EQ(kosp::client::detail::synchronizationSamples(), before + 1);
    EXPECT_EQ(SystemStartGlobalSynchronization(), 0) << "started once";
}

TEST_F(TriggerTest, AnySenderOnlyWhileAllowedWithoutAKnownServer)
{
    test::useNameFiles(dir(), "", "");
    // Nobody serves the context's globals: the subscription listens to any
    // sender and reports the server as unknown.
    EXPECT_EQ(SystemStartGlobalSynchronization(), 8);
    SetSyncFromAnySender(0);
    test::feed("127.0.0.2", systime(1.8e9, 1800000000));
    EXPECT_EQ(kosp::client::detail::synchronizationSamples(), 0);
    SetSyncFromAnySender(1);
    test::feed("127.0.0.2", systime(1.8e9 + 1, 1800000001));
    EXPECT_EQ(kosp::client::detail::synchronizationSamples(), 1);
}

TEST_F(TriggerTest, ConsoleSwitchesTimeSynchronizationOff)
{
    gDataTimeStampOffset.store(5.0);
    EXPECT_EQ(InterpretCommand("set timesync = FALSE"), 0);
    EXPECT_EQ(useGlobalSynchronization.load(), 0);
    EXPECT_EQ(gDataTimeStampOffset.load(), 0.0);
}

TEST_F(TriggerTest, TimeSynchronizationPollsTheSiteTimeServer)
{
    // The site's time server answers "SYSTIME" with its clock, a little ahead.
    server_ = std::make_unique<ScriptedServer>("TIMFEC", [](const ScriptedServer::Request& r, int) {
        if (r.property != "SYSTIME") return ScriptedServer::error(52);
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        return ScriptedServer::data(FMT_DOUBLE, std::vector<double>{now + 0.3});
    });
    test::useNameFiles(dir(), "TIMESRV,TIMFEC,TIMEQM,SITE\n",
                       "TIMFEC,127.0.0.1," + std::to_string(server_->port() - 9003) + "\n");
    ASSERT_EQ(SystemStartTimeSynchronization(), 0);
    // Each answer reaches the correction as one sample.
    EXPECT_TRUE(test::cycleUntil([] { return kosp::client::detail::synchronizationSamples() >= 1; }));
    const std::vector<ScriptedServer::Request> requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].property, "SYSTIME");
    EXPECT_EQ(requests[0].interval, 5000);
    EXPECT_EQ(requests[0].sizeOut, 1);
}

std::mutex gCyclesLock;
std::vector<std::pair<int, int>> gCycles;
void onCycle(int cycle, int code, void*)
{
    std::lock_guard<std::mutex> lock(gCyclesLock);
    gCycles.emplace_back(cycle, code);
}

TEST_F(TriggerTest, CycleTriggerCallsOncePerCycleNumber)
{
    serve("CYCLER", {});
    setenv("KOSP_CYCLE_KEY", "/TEST/CYCLER/CycleNumber", 1);
    gCycles.clear();
    int tag = 0;
    ASSERT_EQ(RegisterCycleTriggerFunction(onCycle, nullptr, nullptr, &tag), 0);
    EXPECT_EQ(RegisterCycleTriggerFunction(onCycle, nullptr, nullptr, &tag), 135);
    auto cycle = [](int32_t n, int32_t seconds) {
        return test::globalsPacket(7, {test::block("CycleNumber", FMT_INT32, &n, 1, seconds, 0)});
    };
    ASSERT_EQ(startWhileFeeding(SystemStartCycleTrigger, [&](int) { return cycle(1, 100); }), 0);
    EXPECT_EQ(isUsingCycleTrigger.load(), 1);
    {
        std::lock_guard<std::mutex> lock(gCyclesLock);
        gCycles.clear();
    }
    SetSystemStampOffset(1000);
    for (const auto& [n, seconds] : std::vector<std::pair<int, int>>{{7, 101}, {7, 102}, {8, 103}})
        test::feed("127.0.0.1", cycle(n, seconds));
    std::vector<std::pair<int, int>> expected{{7, 0}, {8, 0}};
    {
        std::lock_guard<std::mutex> lock(gCyclesLock);
        EXPECT_EQ(gCycles, expected);
    }
    EXPECT_EQ(MakeSystemDataStamp(), 1008);
    EXPECT_EQ(UnregisterCycleTriggerFunction(onCycle, &tag), 0);
    EXPECT_EQ(UnregisterCycleTriggerFunction(onCycle, &tag), 12);
}

std::mutex gStatesLock;
std::vector<std::pair<std::string, std::string>> gStates;

TEST_F(TriggerTest, StateTriggerAfterRepeatedFailures)
{
    serve("GLOBALS", {"DeclaredState"});
    gStates.clear();
    hooks::notifyStateChange.install([](const char* context, const char* from, const char* to) {
        std::lock_guard<std::mutex> lock(gStatesLock);
        if (std::string(context) == "TEST") gStates.emplace_back(from, to);
    });
    auto state = [](const char* text, int32_t seconds, int status) {
        const Name64 n = name64(text);
        return test::globalsPacket(7, {test::block("/TEST/DeclaredState", FMT_NAME64, &n, 1, seconds, 0, status)});
    };
    ASSERT_EQ(startWhileFeeding([] { return SystemStartStateTrigger("TEST", nullptr); },
                                [&](int) { return state("RUNNING", 100, 0); }),
              0);
    EXPECT_EQ(SystemStartStateTrigger("TEST", nullptr), 0) << "one trigger per context";
    for (int i = 0; i < 7; ++i) test::feed("127.0.0.1", state("RUNNING", 101 + i, 45));
    std::vector<std::pair<std::string, std::string>> expected{{"", "RUNNING"}, {"RUNNING", "unavailable"}};
    std::lock_guard<std::mutex> lock(gStatesLock);
    EXPECT_EQ(gStates, expected);
}

// A start that failed leaves nothing that would answer a later start for
// the context with success: the later one subscribes.
TEST_F(TriggerTest, AFailedStateTriggerStartIsMadeAgain)
{
    test::useNameFiles(dir(), "", "");
    EXPECT_EQ(SystemStartStateTrigger("TEST", nullptr), 8);
    serve("GLOBALS", {"DeclaredState"});
    FlushFecAddrCache();
    gStates.clear();
    hooks::notifyStateChange.install([](const char* context, const char* from, const char* to) {
        std::lock_guard<std::mutex> lock(gStatesLock);
        if (std::string(context) == "TEST") gStates.emplace_back(from, to);
    });
    const Name64 running = name64("RUNNING");
    ASSERT_EQ(startWhileFeeding([] { return SystemStartStateTrigger("TEST", nullptr); },
                                [&](int i) {
                                    return test::globalsPacket(7, {test::block("/TEST/DeclaredState", FMT_NAME64,
                                                                               &running, 1, 100 + i, 0)});
                                }),
              0);
    std::vector<std::pair<std::string, std::string>> expected{{"", "RUNNING"}};
    std::lock_guard<std::mutex> lock(gStatesLock);
    EXPECT_EQ(gStates, expected);
}

// Not a trigger, but it needs the scripted globals server: a keyword list
// keeps the last value of each keyword its server sent, which serves a new
// subscriber at once.
std::atomic<int> gServed{-1};
void onServed(int, int code) { gServed.store(code); }

TEST_F(TriggerTest, NewSubscriberIsServedFromTheSendersLastValues)
{
    serve("GLOBALS", {"LEVEL"});
    auto level = [](int32_t v, int32_t seconds) {
        return test::globalsPacket(7, {test::block("/TEST/LEVEL", FMT_INT32, &v, 1, seconds, 0)});
    };
    int32_t first = 0;
    DTYPE a = test::descriptor(&first, 1, FMT_INT32);
    ASSERT_GE(startWhileFeeding([&] { return recvNetGlobal("/TEST/GLOBALS/LEVEL", &a, nullptr); },
                                [&](int i) { return level(40 + i, 100 + i); }),
              0);
    // The list kept one element of the first value; a longer value later is
    // cut to it, as it is to the first subscriber's buffer.
    const int32_t four[4] = {7, 8, 9, 10};
    EXPECT_EQ(test::feed("127.0.0.1", test::globalsPacket(7, {test::block("/TEST/LEVEL", FMT_INT32, four, 4, 5000, 0)})),
              0);
    EXPECT_EQ(first, 7);
    int32_t second = 0;
    DTYPE b = test::descriptor(&second, 1, FMT_INT32);
    gServed = -1;
    EXPECT_GE(recvNetGlobal("/TEST/GLOBALS/LEVEL", &b, onServed), 0);
    EXPECT_EQ(second, 7);
    EXPECT_EQ(gServed.load(), 0);
    // A keyword the server does not list is refused.
    EXPECT_EQ(recvNetGlobal("/TEST/GLOBALS/OTHER", &b, onServed), -54);
}

} // namespace
