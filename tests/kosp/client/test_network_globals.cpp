// Network globals as a client receives them: subscriptions over the real
// globals socket, the reading of packets of each protocol level (the intake
// is fed with packets built here and with a sender's address), the bounds
// of every copy, and the sharing and closing of subscriptions.
#include "kosp/client/network_globals.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "globals_support.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/connection_supervision.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_interface.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/client/link_table.h"
#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/formats.h"
#include "link_support.h"

using namespace kosp;
using kosp::test::descriptor;

namespace {

std::atomic<int> gCalls{0};
std::atomic<int> gLastCode{-1};
void record(int, int code)
{
    gLastCode.store(code);
    gCalls.fetch_add(1);
}

class NetworkGlobals : public test::GlobalsTest {
protected:
    void SetUp() override
    {
        GlobalsTest::SetUp();
        gCalls = 0;
        gLastCode = -1;
        test::useNameFiles(dir(), "GLOBALS,GLBFEC,GLBEQM,SITE\nGLBSRV,GLBFEC,GLBEQM,TEST\n",
                           "GLBFEC,127.0.0.1,0\n");
    }
};

// Sends SYSTIME over the globals socket, a new value every periodMs, until
// stop is set; micros is the stamps' microseconds.
std::thread sendSystime(std::atomic<bool>& stop, int periodMs, int32_t micros)
{
    return std::thread([&stop, periodMs, micros] {
        const int s = test::senderSocket("127.0.0.1");
        for (int32_t i = 1; !stop.load(); ++i) {
            const double now = 1.7e9 + i;
            const auto p = test::globalsPacket(7, {test::block("SYSTIME", FMT_DOUBLE, &now, 1, 1700000000 + i, micros)});
            test::sendTo(s, "127.0.0.1", GetGCastPort(), p);
            std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
        }
        close(s);
    });
}

TEST_F(NetworkGlobals, SystimeArrivesOverTheGlobalsSocket)
{
    double value = 0;
    std::atomic<bool> stop{false};
    // Sends until the subscription has its first value.
    std::thread sender = sendSystime(stop, 20, 250000);
    DTYPE out = descriptor(&value, 1, FMT_DOUBLE);
    const int index = recvNetGlobalEx("SYSTIME", &out, record, 77);
    EXPECT_TRUE(test::cycleUntil([] { return gCalls.load() > 0; }));
    stop = true;
    sender.join();
    ASSERT_GE(index, 0);
    EXPECT_EQ(gLastCode.load(), 0);
    EXPECT_GT(value, 1.7e9);
    EXPECT_EQ(GetGlobalLinkIdFromCallbackId(77), index);
    EXPECT_DOUBLE_EQ(GetGlobalsTimeStamp(index) - static_cast<int64_t>(GetGlobalsTimeStamp(index)), 0.25);
}

// Subscribers come and go on several threads while a watched keyword's
// values stream in: each subscription returns with a value in its own
// buffer, and the callbacks are told one at a time.
TEST_F(NetworkGlobals, SubscribersOnSeveralThreadsWhileValuesStreamIn)
{
    std::atomic<bool> stop{false};
    std::thread sender = sendSystime(stop, 2, 0);
    static std::atomic<int> inside{0}, overlaps{0};
    inside = 0;
    overlaps = 0;
    std::atomic<int> wrong{0}, served{0}, lastWrong{0};
    std::vector<std::thread> subscribers;
    for (int t = 0; t < 3; ++t)
        subscribers.emplace_back([&, t] {
            for (int round = 0; round < 15; ++round) {
                double value = 0;
                DTYPE out = descriptor(&value, 1, FMT_DOUBLE);
                // While the receiver tells a callback it holds the update
                // lock, which a subscription waits one tick for: refused so
                // (85), the caller asks again.
                int index;
                do {
                    index = recvNetGlobalEx(
                        "SYSTIME", &out,
                        [](int, int) {
                            if (inside.fetch_add(1) > 0) ++overlaps;
                            std::this_thread::sleep_for(std::chrono::microseconds(100));
                            inside.fetch_sub(1);
                        },
                        200 + t);
                } while (index == -kosp::cc::semaphore_blocked);
                // The buffer is the receiver's until the subscription ends.
                if (index >= 0) CloseGlobalLink(index);
                if (index < 0 || !(value > 1.7e9)) {
                    ++wrong;
                    lastWrong = index;
                }
                else ++served;
            }
        });
    for (std::thread& s : subscribers) s.join();
    stop = true;
    sender.join();
    EXPECT_EQ(wrong.load(), 0) << "last: " << lastWrong.load();
    EXPECT_EQ(served.load(), 45);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(NetworkGlobals, PacketsOfEachLevelAndTheirFaults)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int index = recvNetGlobalEx("/TEST/GLBSRV/VALUE", &out, record, 5);
    ASSERT_GE(index, 0);
    auto one = [](int level, int32_t v, int32_t seconds, int32_t micros) {
        return test::globalsPacket(level, {test::block("/TEST/VALUE", FMT_INT32, &v, 1, seconds, micros)});
    };
    // The sender's level, the value and its time, and what must follow.
    EXPECT_EQ(test::feed("127.0.0.1", one(5, 4, 1000, 0)), 94);
    EXPECT_EQ(gCalls.load(), 0);
    EXPECT_EQ(test::feed("127.0.0.1", one(7, 5, 1000, 0)), 0);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(gCalls.load(), 1);
    EXPECT_EQ(test::feed("127.0.0.1", one(7, 6, 999, 0)), 0);
    EXPECT_EQ(value, 5) << "an older value leaves the entry untouched";
    EXPECT_EQ(gCalls.load(), 1);
    EXPECT_EQ(test::feed("127.0.0.1", one(4, 7, 1001, 1234567)), 0);
    EXPECT_EQ(value, 7);
    EXPECT_NEAR(GetGlobalsTimeStamp(index), 1001 + 1.234567, 1e-6);
    EXPECT_EQ(test::feed("127.0.0.2", one(7, 9, 2000, 0)), 0);
    EXPECT_EQ(value, 7) << "a sender other than the context's globals server";

    // Damaged packets end with 103 and change nothing.
    std::vector<char> good = one(7, 11, 3000, 0);
    std::vector<char> cutData(good.begin(), good.end() - 2);
    std::vector<char> cutHeader(good.begin(), good.begin() + 48 + 40);
    for (auto* p : {&cutData, &cutHeader}) *reinterpret_cast<uint32_t*>(p->data()) = static_cast<uint32_t>(p->size());
    std::vector<char> negativeCount = good, hugeCount = good, negativeSize = good;
    *reinterpret_cast<int16_t*>(negativeCount.data() + 16) = -1;
    *reinterpret_cast<int16_t*>(hugeCount.data() + 16) = 30000;
    *reinterpret_cast<int16_t*>(negativeSize.data() + 48 + 64) = -3;
    for (const auto* p : {&cutData, &cutHeader, &negativeCount, &hugeCount, &negativeSize})
        EXPECT_EQ(test::feed("127.0.0.1", *p), 103);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(test::feed("127.0.0.1", good), 0);
    EXPECT_EQ(value, 11);
}

TEST_F(NetworkGlobals, DefaultOutputTooSmallEndsThePacket)
{
    char bytes[8] = {};
    int32_t value = 0;
    DTYPE raw = descriptor(bytes, 8, FMT_DEFAULT);
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    ASSERT_GE(recvNetGlobalEx("/TEST/GLBSRV/RAW", &raw, record, 1), 0);
    ASSERT_GE(recvNetGlobalEx("/TEST/GLBSRV/VALUE", &out, nullptr, 2), 0);
    const int32_t three[3] = {1, 2, 3};
    const int32_t later = 42;
    const auto p = test::globalsPacket(7, {test::block("RAW", FMT_INT32, three, 3, 100, 0),
                                           test::block("VALUE", FMT_INT32, &later, 1, 100, 0)});
    EXPECT_EQ(test::feed("127.0.0.1", p), 25);
    EXPECT_EQ(gLastCode.load(), 25);
    EXPECT_EQ(value, 0) << "the rest of the packet is not read";
}

TEST_F(NetworkGlobals, LargerValuesAreCutToTheSubscribersBuffers)
{
    // Two elements asked for; the guards behind them must survive.
    int32_t ints[4] = {0, 0, -1, -1};
    float floats[4] = {0, 0, -1, -1};
    DTYPE same = descriptor(ints, 2, FMT_INT32);
    DTYPE converted = descriptor(floats, 2, FMT_FLOAT);
    ASSERT_GE(recvNetGlobalEx("/TEST/GLBSRV/WIDE", &same, record, 1), 0);
    ASSERT_GE(recvNetGlobalEx("/TEST/GLBSRV/WIDE", &converted, record, 2), 0);
    const int32_t four[4] = {10, 20, 30, 40};
    const int32_t six[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(test::feed("127.0.0.1", test::globalsPacket(7, {test::block("WIDE", FMT_INT32, four, 4, 10, 0)})), 0);
    EXPECT_EQ(test::feed("127.0.0.1", test::globalsPacket(7, {test::block("WIDE", FMT_INT32, six, 6, 11, 0)})), 0);
    EXPECT_EQ(ints[0], 1);
    EXPECT_EQ(ints[1], 2);
    EXPECT_FLOAT_EQ(floats[0], 1.0f);
    EXPECT_FLOAT_EQ(floats[1], 2.0f);
    EXPECT_EQ(ints[2], -1);
    EXPECT_EQ(ints[3], -1);
    EXPECT_FLOAT_EQ(floats[2], -1.0f);
    EXPECT_FLOAT_EQ(floats[3], -1.0f);
}

TEST_F(NetworkGlobals, SharingClosingAndNames)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int first = recvNetGlobal("/TEST/GLBSRV/VALUE", &out, record);
    ASSERT_GE(first, 0);
    EXPECT_EQ(recvNetGlobal("/TEST/GLBSRV/VALUE", &out, record), first);
    EXPECT_EQ(GetGlobalListElement(first)->refCount, 1);
    EXPECT_EQ(GetGlobalLinkId("/TEST/GLBSRV/VALUE"), first);
    EXPECT_EQ(CloseGlobalLink(first), 0);
    EXPECT_EQ(GetGlobalLinkId("/TEST/GLBSRV/VALUE"), -1);
    EXPECT_EQ(GetGlobalListElement(first), nullptr);
    EXPECT_EQ(CloseGlobalLink(99), 58);
    EXPECT_EQ(CloseNetGlobal("/TEST/GLBSRV/VALUE"), 57);
    // A closed slot is taken again by the next subscription to the name.
    EXPECT_EQ(recvNetGlobal("/TEST/GLBSRV/VALUE", &out, record), first);
    for (const char* bad : {"/TEST", "a/b", "/TEST/GLBSRV/", ""}) {
        EXPECT_EQ(GetGlobalLinkId(bad), -54) << bad;
        EXPECT_EQ(recvNetGlobal(bad, &out, record), -54) << bad;
    }
}

TEST_F(NetworkGlobals, LinksToGlobalsBecomeSubscriptions)
{
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    // The subscription under the link waits for its first value.
    std::thread feeder([&] {
        for (int32_t i = 1; !stop.load(); ++i) {
            const double now = 1.7e9 + i;
            test::feed("127.0.0.1", test::globalsPacket(7, {test::block("SYSTIME", FMT_DOUBLE, &now, 1, 1000 + i, 0)}));
            sent.store(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    double value = 0;
    DTYPE out = descriptor(&value, 1, FMT_DOUBLE);
    // Asked as a grouped TIMER link, it receives: a receiving link is
    // never grouped.
    const int lid =
        AttachLinkEx("/SITE/GLOBALS", "SYSTIME", &out, nullptr, 1, 1000, record, kModeTimer | kModeGrouped, 31);
    ASSERT_GE(lid, 0);
    const ConTblEntry* e = linkEntry(lid);
    ASSERT_NE(e, nullptr);
    EXPECT_GT(e->glbIndex, 0);
    EXPECT_EQ(e->mode.load() & 7, kModeRegister) << "no request ever leaves";
    EXPECT_EQ(e->grouped, 0);
    EXPECT_TRUE(test::cycleUntil([&] { return gCalls.load() > 1; }));

    double read = 0;
    DTYPE once = descriptor(&read, 1, FMT_DOUBLE);
    EXPECT_EQ(ExecLinkEx("/SITE/GLOBALS", "SYSTIME", &once, nullptr, 1, 1000), 0);
    EXPECT_GT(read, 1.7e9);
    EXPECT_EQ(ExecLinkEx("/SITE/GLOBALS", "SYSTIME", &once, nullptr, 2, 1000), 73);
    stop = true;
    feeder.join();
    // The feeder wrote the link's buffer last.
    EXPECT_GT(value, 1.7e9);
    const int index = e->glbIndex - 1;
    EXPECT_EQ(CloseLink(lid), 0);
    EXPECT_EQ(e->glbIndex, 0);
    EXPECT_EQ(GetGlobalListElement(index) == nullptr ? 0 : GetGlobalListElement(index)->linkIndex, 0);
}

// Whether this host's interfaces are members of the IPv4 group a.b.c.d.
bool memberOfGroup(unsigned a, unsigned b, unsigned c, unsigned d)
{
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", d, c, b, a);
    std::ifstream igmp("/proc/net/igmp");
    std::string line;
    while (std::getline(igmp, line))
        if (line.find(hex) != std::string::npos) return true;
    return false;
}

// The shut-down closes the links to globals as well: none keeps its
// globals entry or its callback once the globals table is emptied, and
// the entry's multicast group is left.
TEST_F(NetworkGlobals, ShutDownClosesTheLinksToGlobals)
{
    // A server address of its own: its globals group (by the legacy rules
    // 238.1.c.d) is this test's only.
    test::useNameFiles(dir(), "GLOBALS,GLBFEC,GLBEQM,SITE\n", "GLBFEC,127.83.117.201,0\n");
    double value = 0;
    DTYPE out = descriptor(&value, 1, FMT_DOUBLE);
    const int lid = AttachLinkEx("/SITE/GLOBALS", "SYSTIME", &out, nullptr, 1, 1000, record, kModeTimer, 31);
    ASSERT_GE(lid, 0);
    const ConTblEntry* e = linkEntry(lid);
    ASSERT_NE(e, nullptr);
    ASSERT_GT(e->glbIndex, 0);
    ASSERT_TRUE(memberOfGroup(238, 1, 117, 201));
    EXPECT_EQ(CloseClients(0), 0);
    EXPECT_FALSE(memberOfGroup(238, 1, 117, 201));
    // A subscription without a link leaves the group as well.
    ASSERT_GE(recvNetGlobal("/SITE/GLOBALS/SYSTIME", &out, record), 0);
    ASSERT_TRUE(memberOfGroup(238, 1, 117, 201));
    EXPECT_EQ(CloseClients(0), 0);
    EXPECT_FALSE(memberOfGroup(238, 1, 117, 201));
    EXPECT_EQ(e->glbIndex, 0);
    EXPECT_EQ(e->callback, nullptr);
    EXPECT_EQ(e->mode.load() & 7, 0);
}

// A subscription waiting for its first value while the client's links are
// closed on another thread: the close empties the globals table, and the
// waiting call ends without reading the entry it no longer has.
TEST_F(NetworkGlobals, CloseDuringTheFirstValueWaitEndsTheWait)
{
    // The links are closed once the waiting call has made its entry.
    const auto closeOnceListed = [] {
        bool listed = false;
        for (int i = 0; i < 3000 && !listed; ++i) {
            listed = GetGlobalLinkId("SYSTIME") >= 0;
            if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(listed);
        EXPECT_EQ(CloseClientLinks(), 0);
    };
    double value = 0;
    DTYPE out = descriptor(&value, 1, FMT_DOUBLE);
    std::atomic<int> index{-100};
    // No sender: the watched keyword waits for its first value.
    std::thread subscriber([&] { index = recvNetGlobal("SYSTIME", &out, nullptr); });
    closeOnceListed();
    subscriber.join();
    EXPECT_GE(index.load(), 0);

    // A read of a network global waits as well; it ends with the link's
    // close instead of a value.
    std::atomic<int> code{-100};
    std::thread reader([&] { code = ExecLinkEx("/SITE/GLOBALS", "SYSTIME", &out, nullptr, 1, 1000); });
    closeOnceListed();
    reader.join();
    EXPECT_EQ(code.load(), 58);

    // A link to it as well: it stands on no entry once attached.
    std::atomic<int> lid{-100};
    std::thread attacher(
        [&] { lid = AttachLinkEx("/SITE/GLOBALS", "SYSTIME", &out, nullptr, 1, 1000, record, kModeTimer, 32); });
    closeOnceListed();
    attacher.join();
    ASSERT_GE(lid.load(), 0);
    EXPECT_EQ(linkEntry(lid.load())->glbIndex, 0);
}

} // namespace

// Level-4 headers split the send time into milliseconds and microseconds;
// a sender's wild milliseconds must not overflow the joined stamp.
TEST(NetworkGlobalsHeaders, LevelFourStampsAreJoinedWithoutOverflow)
{
    struct Case {
        int32_t msec;
        int16_t usec;
        int32_t joined;
    } cases[] = {
        {250, 7, 250007},
        {0, 999, 999},
        {5605512, 0, static_cast<int32_t>(static_cast<int64_t>(5605512) * 1000)},   // wraps, as a 32-bit stamp
        {INT32_MIN, -1, static_cast<int32_t>(static_cast<int64_t>(INT32_MIN) * 1000 - 1)},
    };
    for (const Case& c : cases) {
        GlbDataHdr4 old{};
        std::strcpy(old.keyword, "SYSTIME");
        old.timeStampMSec = c.msec;
        old.timeStampUSEC = c.usec;
        char source[sizeof(GlbDataHdr4)];
        std::memcpy(source, &old, sizeof old);
        GlbDataHdr joined{};
        char out[sizeof(GlbDataHdr)];
        prepIncomingGCastHeader(out, source, 4);
        std::memcpy(&joined, out, sizeof joined);
        EXPECT_EQ(joined.timeStampUSec, c.joined) << c.msec;
        EXPECT_STREQ(joined.keyword, "SYSTIME");
    }
}

namespace {

// The heartbeat watch: a watched keyword silent for more than three
// heartbeats is told 45 ("link timeout"), once for each silence.
TEST_F(NetworkGlobals, SilentKeywordTimesOutAfterThreeHeartbeats)
{
    EXPECT_EQ(SetGlobalsHeartbeat(0), 0);   // not a heartbeat: the old one stays
    EXPECT_EQ(GetGlobalsHeartbeat(), 1);
    EXPECT_EQ(SetGlobalsHeartbeat(2), 0);
    EXPECT_EQ(GetGlobalsHeartbeat(), 2);
    double value = 0;
    DTYPE out = descriptor(&value, 1, FMT_DOUBLE);
    const int index = recvNetGlobalEx("SYSTIME", &out, record, 78);
    ASSERT_GE(index, 0);
    const GlbTblEntry* e = GetGlobalListElement(index);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->heartbeat, 2);
    gCalls = 0;
    timeval now{static_cast<time_t>(e->arrivalSeconds) + 6, 0};
    checkGlobalsKeywords(now);
    EXPECT_EQ(gCalls.load(), 0);   // three heartbeats have not passed
    now.tv_sec += 1;
    checkGlobalsKeywords(now);
    EXPECT_EQ(gCalls.load(), 1);
    EXPECT_EQ(gLastCode.load(), 45);
    EXPECT_EQ(e->status, 45);
    // The silence was told: the watch starts again from now.
    checkGlobalsKeywords(now);
    EXPECT_EQ(gCalls.load(), 1);
    now.tv_sec += 7;
    checkGlobalsKeywords(now);
    EXPECT_EQ(gCalls.load(), 2);
}

// A keyword silent for more than 30 heartbeats is looked up anew; when no
// name server answers, its old server address is cleared (its values are
// taken from any sender) while its group is joined again.
TEST_F(NetworkGlobals, FailedLookUpOfASilentKeywordClearsItsServer)
{
    double value = 0;
    DTYPE out = descriptor(&value, 1, FMT_DOUBLE);
    const int index = recvNetGlobalEx("SYSTIME", &out, record, 79);
    ASSERT_GE(index, 0);
    GlbTblEntry* e = glbTbl[index];
    ASSERT_NE(e, nullptr);
    ASSERT_GT(e->heartbeat, 0);
    inet_pton(AF_INET, "127.0.0.1", e->srcAddr);
    e->timeoutCount = 31;
    gSystemRunningStandAlone.store(1);   // no name server is asked
    timeval now{static_cast<time_t>(e->arrivalSeconds) + 3 * e->heartbeat + 1, 0};
    checkGlobalsKeywords(now);
    gSystemRunningStandAlone.store(0);
    EXPECT_EQ(e->timeoutCount, 0);
    static const unsigned char none[16] = {};
    EXPECT_EQ(std::memcmp(e->srcAddr, none, 16), 0);
}

} // namespace
