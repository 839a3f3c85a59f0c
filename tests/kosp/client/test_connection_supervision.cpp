// Connection supervision against the demo server process: links time out
// when it is killed or frozen, are retried, told and recover when it comes
// back; synchronous calls of the same requests never answer from stale data.
#include "kosp/client/connection_supervision.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../server/demo_support.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/settings.h"
#include "link_support.h"

using namespace kosp;
using kosp::test::descriptor;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Every callback, by callback id.
struct Told {
    int code;
    Clock::time_point when;
    int timeouts;   // the link's time-out count when it was told
};
std::mutex gToldLock;
std::vector<std::vector<Told>> gTold(64);

void record(int cbId, int code)
{
    // A SINGLE link is canceled before it is told: found by its id alone.
    const ConTblEntry* e = nullptr;
    for (int i = 0; i < nConnectionTableEntries.load() && e == nullptr; ++i) {
        const ConTblEntry* x = linkEntry(i);
        if (x != nullptr && x->hasCbId && x->cbId == cbId) e = x;
    }
    std::lock_guard<std::mutex> lock(gToldLock);
    gTold[static_cast<size_t>(cbId)].push_back({code, Clock::now(), e != nullptr ? e->nonexistCount.load() : -1});
}

std::vector<Told> told(int cbId)
{
    std::lock_guard<std::mutex> lock(gToldLock);
    return gTold[static_cast<size_t>(cbId)];
}

// Whether the link was told code after t.
bool toldAfter(int cbId, int code, Clock::time_point t)
{
    for (const Told& x : told(cbId))
        if (x.code == code && x.when > t) return true;
    return false;
}

bool waveIsRight(const float* v, int count, int device)
{
    for (int i = 0; i < count; ++i)
        if (std::fabs(v[i] - static_cast<float>((device + 1) * std::sin(2 * M_PI * i / 1024))) > 1e-4) return false;
    return true;
}

class Supervision : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        server_.useNameServer(nameServer_.port());
        ASSERT_TRUE(server_.start(dir()));
        silent_ = test::silentUdpSocket(&silentPort_);
        ASSERT_GE(silent_, 0);
        test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\nSINK,FECSINK,SNKEQM,DEMO\n",
                           "DEMOFEC,127.0.0.1," + std::to_string(server_.udpPort() - 9003) + "\nFECSINK,127.0.0.1," +
                               std::to_string(silentPort_ - 9003) + "\n");
        std::lock_guard<std::mutex> lock(gToldLock);
        for (auto& v : gTold) v.clear();
    }
    void TearDown() override
    {
        stopCycle();
        CloseClients(1);
        close(silent_);
        server_.stop();
        test::dropNameFiles();
        ClientTest::TearDown();
    }
    template <typename F>
    bool cycleUntil(F done, int ms = 30000)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (Clock::now() > end) return false;
            if (!cycling_.load()) clientCycle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // A thread that runs the client cycle, as the cycle timer does.
    void startCycle()
    {
        cycling_.store(true);
        cycler_ = std::thread([this] {
            while (cycling_.load()) {
                clientCycle();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void stopCycle()
    {
        if (!cycling_.exchange(false)) return;
        cycler_.join();
    }
    // The demo's name server: a start or restart does not wait for the
    // network probe.
    test::NameServerResponder nameServer_;
    test::DemoServer server_;
    int silent_ = -1;
    int silentPort_ = 0;
    std::atomic<bool> cycling_{false};
    std::thread cycler_;
};

TEST_F(Supervision, TimerLinkTimesOutIsRetriedOnceThenToldAndRecovers)
{
    float wave[4] = {};
    DTYPE out = descriptor(wave, 4, FMT_FLOAT);
    const int lid = AttachLinkEx("/DEMO/DEMO/DEV1", "WAVEFORM", &out, nullptr, 1, 500, record, kModeTimer, 7);
    ASSERT_GE(lid, 0);
    ASSERT_TRUE(cycleUntil([] { return toldAfter(7, 0, Clock::time_point{}); }));
    const auto killed = Clock::now();
    server_.kill(SIGKILL);
    ASSERT_TRUE(cycleUntil([&] { return toldAfter(7, 45, killed); }));
    // The first time-out was retried silently: the link is told at its
    // second, and nothing else came in between.
    std::vector<Told> after;
    for (const Told& t : told(7))
        if (t.when > killed) after.push_back(t);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().code, 45);
    EXPECT_EQ(after.front().timeouts, 2);
    EXPECT_GE(msSince(killed), 1100.0);
    EXPECT_EQ(GetCurrentLinkStatus(lid), 45);

    // Its server comes back on the same address: the link delivers again.
    const auto restarted = Clock::now();
    ASSERT_TRUE(server_.restart());
    ASSERT_TRUE(cycleUntil([&] { return toldAfter(7, 0, restarted); }));
    EXPECT_TRUE(waveIsRight(wave, 4, 1));
    EXPECT_EQ(linkEntry(lid)->nonexistCount, 0);
}

std::atomic<int> gClosingLid{-1};

// Records and closes its link at the first failure.
void recordAndClose(int cbId, int code)
{
    record(cbId, code);
    if (code != 0) CloseLink(gClosingLid.load());
}

TEST_F(Supervision, ALinkItsCallbackClosedIsNotSentAgain)
{
    // Told "address unknown" (its server is FECSINK), the callback closes
    // the link: supervision leaves the closed slot as the close left it.
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid =
        AttachLinkEx("/DEMO/SINK/DEV2", "COUNTER", &out, nullptr, 0x1001, 500, recordAndClose, kModeTimer, 5);
    ASSERT_GE(lid, 0);
    gClosingLid.store(lid);
    ASSERT_TRUE(cycleUntil([] { return !told(5).empty(); }));
    EXPECT_EQ(told(5).front().code, 55);
    EXPECT_EQ(linkEntry(lid)->mode.load(), 0);
    EXPECT_EQ(linkEntry(lid)->heartbeat.load(), 0u);
}

TEST_F(Supervision, SingleLinkWithoutAnswerIsToldAndCanceled)
{
    // Always-retry off for this call (asynchronous access): told at the
    // first time-out, as "address unknown" for a server named FECSINK.
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int once = AttachLinkEx("/DEMO/SINK/DEV0", "COUNTER", &out, nullptr, 0x1001, 1000, record, kModeSingle, 3);
    ASSERT_GE(once, 0);
    ASSERT_TRUE(cycleUntil([] { return !told(3).empty(); }));
    EXPECT_EQ(told(3).front().code, 55);
    EXPECT_EQ(told(3).front().timeouts, 1);
    EXPECT_EQ(linkEntry(once)->mode.load(), 0);

    // With the retry bit the first time-out is sent again silently.
    int32_t other = 0;
    DTYPE out2 = descriptor(&other, 1, FMT_INT32);
    const int twice = AttachLinkEx("/DEMO/SINK/DEV1", "COUNTER", &out2, nullptr, 1, 1000, record, kModeSingle, 4);
    ASSERT_GE(twice, 0);
    EXPECT_NE(linkEntry(twice)->access & 0x100, 0);
    ASSERT_TRUE(cycleUntil([] { return !told(4).empty(); }));
    EXPECT_EQ(told(4).front().code, 55);
    EXPECT_EQ(told(4).front().timeouts, 2);
}

// Twenty TIMER links and two threads of synchronous calls of the same
// requests while the server goes away (killed, then started again; or
// frozen, then let go).
void outageUnderLoad(test::DemoServer& server, bool freeze, const std::function<void()>& startCycle)
{
    struct Link {
        int device;
        int count;
        std::vector<float> data;
        int cbId;
    };
    std::vector<Link> links;
    for (int d = 0; d < 4; ++d)
        for (int n = 4; n <= 20; n += 4) links.push_back({d, n, std::vector<float>(static_cast<size_t>(n)), 0});
    // The links write into the buffers above: they are closed before the
    // buffers go, however the test ends.
    std::vector<int> ids;
    struct Closer {
        std::vector<int>& ids;
        ~Closer()
        {
            for (int id : ids) CloseLink(id);
        }
    } closer{ids};
    startCycle();
    for (size_t i = 0; i < links.size(); ++i) {
        Link& l = links[i];
        l.cbId = static_cast<int>(i) + 10;
        DTYPE out = descriptor(l.data.data(), l.count, FMT_FLOAT);
        const std::string name = "/DEMO/DEMO/DEV" + std::to_string(l.device);
        const int id = AttachLinkEx(name.c_str(), "WAVEFORM", &out, nullptr, 1, 500, record, kModeTimer, l.cbId);
        ASSERT_GE(id, 0);
        ids.push_back(id);
    }
    const auto begin = Clock::now();
    const auto allToldAfter = [&](int code, Clock::time_point when) {
        for (const Link& l : links)
            if (!toldAfter(l.cbId, code, when)) return false;
        return true;
    };
    auto waitFor = [](const std::function<bool()>& done) {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return allToldAfter(0, begin); }));

    std::atomic<bool> calling{true};
    std::atomic<long long> downFrom{0}, downTo{LLONG_MAX};
    std::atomic<int> stale{0}, wrong{0}, calls{0};
    const auto ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    };
    std::vector<std::thread> callers;
    // The callers stop and are joined however the test ends.
    struct Joiner {
        std::atomic<bool>& calling;
        std::vector<std::thread>& threads;
        ~Joiner()
        {
            calling.store(false);
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } joiner{calling, callers};
    for (int c = 0; c < 2; ++c) {
        callers.emplace_back([&, c] {
            for (size_t i = static_cast<size_t>(c); calling.load(); i = (i + 1) % links.size()) {
                const Link& l = links[i];
                std::vector<float> v(static_cast<size_t>(l.count), -9.0f);
                DTYPE out = descriptor(v.data(), l.count, FMT_FLOAT);
                const std::string name = "/DEMO/DEMO/DEV" + std::to_string(l.device);
                const long long start = ms();
                const int rc = ExecLinkEx(name.c_str(), "WAVEFORM", &out, nullptr, 1, 500);
                const long long end = ms();
                calls.fetch_add(1);
                if (rc != 0) continue;
                if (!waveIsRight(v.data(), l.count, l.device)) wrong.fetch_add(1);
                // Data older than one period plus slack cannot be fresh:
                // a success that began well inside the outage is stale.
                if (downFrom.load() != 0 && start > downFrom.load() + 1000 && end < downTo.load()) stale.fetch_add(1);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto down = Clock::now();
    downFrom.store(ms());
    server.kill(freeze ? SIGSTOP : SIGKILL);
    ASSERT_TRUE(waitFor([&] { return allToldAfter(45, down); }));
    if (freeze) {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(std::max(0.0, 5000 - msSince(down)))));
        downTo.store(ms());
        server.kill(SIGCONT);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        downTo.store(ms());
        ASSERT_TRUE(server.restart());
    }
    const auto up = Clock::now();
    EXPECT_TRUE(waitFor([&] { return allToldAfter(0, up); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    calling.store(false);
    for (auto& c : callers) c.join();
    callers.clear();
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // The links are open: the cycle writes their buffers under the data
    // lock, and they are read under it.
    ASSERT_EQ(LockLinkData(), 0);
    for (const Link& l : links) EXPECT_TRUE(waveIsRight(l.data.data(), l.count, l.device)) << l.cbId;
    UnlockLinkData();
}

TEST_F(Supervision, KillAndRestartUnderLinksAndCalls)
{
    outageUnderLoad(server_, false, [this] { startCycle(); });
}

TEST_F(Supervision, FrozenServerUnderLinksAndCalls)
{
    outageUnderLoad(server_, true, [this] { startCycle(); });
}

TEST_F(Supervision, CallRightAfterAttachOfTheSameRequestGetsData)
{
    startCycle();
    for (int i = 0; i < 50; ++i) {
        const int device = i % 4;
        const std::string name = "/DEMO/DEMO/DEV" + std::to_string(device);
        char linked[64] = {};
        DTYPE out = descriptor(linked, 1, FMT_NAME64);
        const int lid = AttachLinkEx(name.c_str(), "DEVNAME", &out, nullptr, 1, 1000, record, kModeTimer, 5);
        ASSERT_GE(lid, 0);
        char called[64] = {};
        DTYPE call = descriptor(called, 1, FMT_NAME64);
        ASSERT_EQ(ExecLinkEx(name.c_str(), "DEVNAME", &call, nullptr, 1, 1000), 0) << i;
        EXPECT_EQ(std::string(called), "demo device " + std::to_string(device)) << i;
        EXPECT_EQ(CloseLink(lid), 0);
    }
}

// The supervision's clock, moved by the tests.
std::atomic<long> gFakeSecond{0};
void fakeClock(timeval* now)
{
    now->tv_sec = gFakeSecond.load();
    now->tv_usec = 0;
}

// One supervision pass at the given second. A pass that finds the link
// table busy (the client's own cycle holds it) does nothing and returns
// 132: it is tried again, as the cycle would.
void superviseAt(long second)
{
    gFakeSecond.store(second);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (checkConnections() == 132 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(Supervision, BlackListFlushesAtSecondsDivisibleByThreeHundred)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid = AttachLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 1000, record, kModeDataChange, 6);
    ASSERT_GE(lid, 0);
    ASSERT_TRUE(cycleUntil([] { return !told(6).empty(); }));
    ASSERT_EQ(appendBlackLnkLst("DEMO", "DEMO", "DEV9", "COUNTER", 86), 0);
    linkEntry(lid)->linkStatus = 113;
    linkEntry(lid)->addrErrCount = 3;
    kosp::client::detail::setSupervisionClock(fakeClock);
    for (long second : {1000L * 300 - 1, 1000L * 300 + 1}) superviseAt(second);
    EXPECT_EQ(gBlackLnkTblSize.load(), 1);
    superviseAt(1001L * 300);
    EXPECT_EQ(gBlackLnkTblSize.load(), 0);
    EXPECT_EQ(linkEntry(lid)->linkStatus, 45);
    EXPECT_EQ(linkEntry(lid)->addrErrCount, 0);
}

TEST_F(Supervision, IdleTcpConnectionIsClosedWhenItsTimeRunsOut)
{
    // The call's own cycles run supervision too: on the wall clock one of
    // them may fall on a whole minute and mark the connection idle with
    // the time allowed then. The moved clock and the short time are set
    // first, so that the connection becomes idle at the test's minute.
    SetIdleConnectionDuration(2);
    gFakeSecond.store(60L * 1000 - 1);
    kosp::client::detail::setSupervisionClock(fakeClock);
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 0x2001, 1000), 0);
    const ConTblEntry* call = linkEntry(1);
    ASSERT_NE(call, nullptr);
    const int row = call->fecIndex;
    ASSERT_NE(findTcpClnSck(row, 4), 0);
    EXPECT_EQ(GetIdleConnection(row, 4), nullptr);
    superviseAt(60L * 1000);   // a minute: unused connections become idle
    ASSERT_NE(GetIdleConnection(row, 4), nullptr);
    for (long s = 1; s <= 2; ++s) {
        superviseAt(60L * 1000 + s);
        EXPECT_NE(findTcpClnSck(row, 4), 0) << s;
    }
    superviseAt(60L * 1000 + 3);
    EXPECT_EQ(findTcpClnSck(row, 4), 0);
}

TEST_F(Supervision, SeamsActAsTheirCallersExpect)
{
    // The link error and file error alarms reach the alarm hooks.
    struct Raised {
        int code;
        std::string text;
        int severity;
    };
    static std::vector<Raised> raised;
    raised.clear();
    hooks::setAlarm.install([](int, int code, const void*, const char* text, int severity, const char*, double) {
        raised.push_back({code, text, severity});
    });
    installClientHooks();
    setenv("FEC_HOME", "/proc/kosp-none", 1);
    setenv("FEC_LOG", "/proc/kosp-none/log", 1);
    SetRunAsServer();
    SetFecName("MYSERVER");
    EXPECT_EQ(feclog("lost"), 21);
    setenv("FEC_HOME", dir().c_str(), 1);
    setenv("FEC_LOG", dir().c_str(), 1);
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(raised.front().code, 21);
    EXPECT_EQ(raised.front().severity, 1);
    EXPECT_NE(raised.front().text.find("fec.log"), std::string::npos);
    hooks::setAlarm.install(nullptr);

    // The kernel reset keeps only the name server's link.
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 1000), 0);
    hooks::connNameServer(7, 8);
    ASSERT_NE(linkEntry(0), nullptr);
    EXPECT_STREQ(linkEntry(0)->expName, "ENSEQM");
    ASSERT_GE(AttachLinkEx("/DEMO/DEMO/DEV2", "COUNTER", &out, nullptr, 1, 1000, record, kModeTimer, 8), 0);
    hooks::resetLinkTable();
    EXPECT_EQ(nConnectionTableEntries.load(), 1);
    EXPECT_STREQ(linkEntry(0)->expName, "ENSEQM");
    for (int i = 1; i < 4; ++i) EXPECT_EQ(linkEntry(i), nullptr) << i;
}

// A reset (as at a process's stop) frees the table's entries while other
// threads attach links: none of them goes on with a freed entry (which the
// sanitizer would report).
TEST_F(Supervision, AttachesBesideResetsNeverUseAFreedEntry)
{
    std::atomic<bool> attaching{true};
    std::vector<std::thread> attachers;
    for (int t = 0; t < 3; ++t) {
        attachers.emplace_back([&, t] {
            int32_t value = 0;
            DTYPE out = descriptor(&value, 1, FMT_INT32);
            const char* devices[] = {"/DEMO/DEMO/DEV1", "/DEMO/DEMO/DEV2", "/DEMO/DEMO/DEV3"};
            while (attaching.load())
                AttachLinkEx(devices[t], "COUNTER", &out, nullptr, 1, 1000, record, kModeTimer, 8);
        });
    }
    for (int reset = 0; reset < 200; ++reset) {
        hooks::resetLinkTable();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    attaching.store(false);
    for (std::thread& t : attachers) t.join();
    hooks::resetLinkTable();
    EXPECT_LE(nConnectionTableEntries.load(), 1);
}

} // namespace

std::atomic<int> gCycledCallbacks{0};
void countCycled(int, int) { ++gCycledCallbacks; }

// A close of the client side while a program's cycle thread goes on
// running the client cycle: a pass under way ends before the table is
// freed, one that begins meanwhile finds the client closed (the sanitizer
// would report a pass over freed entries or connections).
TEST_F(Supervision, AClientCloseBesideARunningCycleThreadFreesNothingUnderIt)
{
    startCycle();
    int32_t values[8] = {};
    for (int round = 0; round < 20; ++round) {
        const int before = gCycledCallbacks.load();
        for (int i = 0; i < 8; ++i) {
            DTYPE out = descriptor(&values[i], 1, FMT_INT32);
            const std::string device = "/DEMO/DEMO/DEV" + std::to_string(i % 4);
            ASSERT_GE(AttachLinkEx(device.c_str(), "COUNTER", &out, nullptr, i % 2 ? ACC_READ | ACC_CONNECT : ACC_READ,
                                   20, countCycled, kModeTimer, 8 + i),
                      0)
                << round;
        }
        ASSERT_TRUE(cycleUntil([&] { return gCycledCallbacks.load() > before + 8; })) << round;
        CloseClients(1);
        EXPECT_EQ(conTbl.load(), nullptr) << round;
    }
    stopCycle();
}

// A close of the client side (as a quit or a stop request makes it) beside
// a kernel reset on another thread (as the cycle thread makes it on its way
// out): one of them frees the table, and neither walks entries the other
// freed (which the sanitizer would report).
TEST_F(Supervision, AClientCloseBesideAResetNeverWalksAFreedTable)
{
    int32_t values[8] = {};
    for (int round = 0; round < 60; ++round) {
        for (int i = 0; i < 8; ++i) {
            DTYPE out = descriptor(&values[i], 1, FMT_INT32);
            const std::string device = "/DEMO/DEMO/DEV" + std::to_string(i % 4);
            ASSERT_GE(AttachLinkEx(device.c_str(), "COUNTER", &out, nullptr, 1, 1000, record, kModeTimer, 8 + i), 0)
                << round;
        }
        std::atomic<bool> go{false};
        std::thread resetter([&] {
            while (!go.load()) std::this_thread::yield();
            hooks::resetLinkTable();
        });
        go.store(true);
        CloseClients(1);
        resetter.join();
        EXPECT_EQ(conTbl.load(), nullptr) << round;
        EXPECT_EQ(nConnectionTableEntries.load(), 0) << round;
    }
}
