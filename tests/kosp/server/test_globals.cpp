// Network globals: registration, the send schedule of a keyword, and the
// packets in the current and the legacy form as a listener joined to the
// globals group on loopback receives them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/client/client_support.h"
#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/settings.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/globals.h"
#include "kosp/server/kernel/kernel.h"
#include "demo_support.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;

namespace {

std::vector<std::pair<int, int>> gCallbacks;
void recordSend(int index, int code) { gCallbacks.emplace_back(index, code); }

timeval at(long ms) { return timeval{1700000000 + ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)}; }

class GlobalsTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        gCallbacks.clear();
        ASSERT_EQ(initKospResources(), 0);
        ServerInitialized = 1;
    }
    void TearDown() override
    {
        ServerInitialized = 0;
        ServerTest::TearDown();
    }
    // A socket on the globals port joined to the server's group on loopback.
    int listener()
    {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(GetGCastPort()));
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ip_mreq join{};
        inet_pton(AF_INET, GetMCastAddr(), &join.imr_multiaddr);
        inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
        EXPECT_EQ(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0) << GetMCastAddr();
        return s;
    }
    std::vector<char> receive(int s)
    {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return {};
        std::vector<char> packet(2048);
        const ssize_t n = recv(s, packet.data(), packet.size(), 0);
        packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return packet;
    }
    void startTransport()
    {
        setenv("KOSP_STANDALONE", "TRUE", 1);
        ASSERT_EQ(SetMulticastInterface("127.0.0.1"), 0);
        // Ports of its own: the TCP ports bind too, and another test's
        // server may hold those of offset 0.
        gPortOffset = test::freePortOffset();
        // A port of its own: servers of other tests publish on the usual
        // globals port of the same group.
        ASSERT_EQ(SetGCastPort(test::freeUdpPort()), 0);
        ASSERT_EQ(initIPServer(), 0);
    }
};

DTYPE value(void* data, int count, int format)
{
    DTYPE d{};
    d.elementCount = count;
    d.format = static_cast<int16_t>(format);
    d.data = data;
    return d;
}

TEST_F(GlobalsTest, RegistrationAndRefusals)
{
    int32_t pair[2] = {1, 2};
    DTYPE v = value(pair, 2, FMT_INT32);
    ASSERT_EQ(sendNetGlobal("PAIR", &v, nullptr, 1, 10, 0), 0);
    EXPECT_EQ(gcastTbl[0]->interval, 1000);
    EXPECT_EQ(gcastTbl[0]->heartbeat, 10000);
    EXPECT_EQ(gcastTbl[0]->capacity, 2);

    DTYPE three = value(pair, 3, FMT_INT32);
    EXPECT_EQ(sendNetGlobal("PAIR", &three, nullptr, 1, 10, 0), -23);
    float f[2] = {};
    DTYPE other = value(f, 2, FMT_FLOAT);
    EXPECT_EQ(sendNetGlobal("PAIR", &other, nullptr, 1, 10, 0), -2);
    EXPECT_EQ(sendNetGlobal(nullptr, &v, nullptr, 1, 10, 0), -20);
    DTYPE none = value(nullptr, 1, FMT_INT32);
    EXPECT_EQ(sendNetGlobal("NONE", &none, nullptr, 1, 10, 0), -20);
    // Refusals are negative, never to be taken for a slot.
    EXPECT_EQ(sendNetGlobalEx(nullptr, nullptr, &v, nullptr, 1, 10, 0), -20);
    EXPECT_EQ(AssignDataStampsToGlobal("PAIR", 5, 6), 0);
    EXPECT_EQ(gcastTbl[0]->sysStamp, 6);
    EXPECT_EQ(AssignDataStampsToGlobal("pair", 5, 6), 57);   // keywords keep their case

    for (int i = 1; i < 100; ++i) ASSERT_EQ(sendNetGlobal((std::string("K").append(std::to_string(i))).c_str(), &v, nullptr, 1, 10, 0), i);
    EXPECT_EQ(sendNetGlobal("K100", &v, nullptr, 1, 10, 0), -77);
    EXPECT_EQ(GetGCastTableCapacity(), 100);

    ServerInitialized = 0;
    EXPECT_EQ(sendNetGlobal("LATE", &v, nullptr, 1, 10, 0), -29);
    // Before start-up the server's state answers first, whatever the arguments.
    EXPECT_EQ(sendNetGlobal(nullptr, &v, nullptr, 1, 10, 0), -29);
}

TEST_F(GlobalsTest, ChangedValuesAtMostPerIntervalUnchangedPerHeartbeat)
{
    int32_t reading = 7;
    DTYPE v = value(&reading, 1, FMT_INT32);
    ASSERT_EQ(sendNetGlobal("READING", &v, recordSend, 1000, 10000, 0), 0);
    auto sends = [](long ms) {
        const size_t before = gCallbacks.size();
        const timeval t = at(ms);
        doGCast(&t);
        return gCallbacks.size() - before;
    };
    EXPECT_EQ(sends(0), 1u);         // a new keyword goes out with the next pass
    EXPECT_EQ(sends(500), 0u);
    reading = 8;
    EXPECT_EQ(sends(900), 0u);       // changed, but within its interval
    EXPECT_EQ(sends(1000), 1u);
    EXPECT_EQ(sends(5000), 0u);      // unchanged within its heartbeat
    EXPECT_EQ(sends(10999), 0u);
    EXPECT_EQ(sends(11000), 1u);     // the heartbeat
    reading = 9;
    EXPECT_EQ(sends(12000), 1u);
    EXPECT_EQ(gCallbacks.back().first, 0);
}

// From debug level 3 on, the values of each keyword sent are dumped too.
TEST_F(GlobalsTest, DebugLevelThreeDumpsTheValuesSent)
{
    FILE* debugFile = std::fopen(path("debug.txt").c_str(), "w+");
    ASSERT_NE(debugFile, nullptr);
    kosp::detail::setDebugFile(debugFile);
    int32_t pair[2] = {11, 22};
    DTYPE v = value(pair, 2, FMT_INT32);
    ASSERT_EQ(sendNetGlobal("PAIR", &v, nullptr, 1, 10, 0), 0);
    kospDebug = 2;
    timeval t = at(0);
    doGCast(&t);
    pair[0] = 33;
    pair[1] = 44;
    kospDebug = 3;
    t = at(1000);
    doGCast(&t);
    kospDebug = 0;
    kosp::detail::setDebugFile(nullptr);
    std::fclose(debugFile);
    const std::string out = test::readFile(path("debug.txt"));
    EXPECT_NE(out.find("GCAST: PAIR "), std::string::npos) << out;
    EXPECT_EQ(out.find("GCAST: 11 22"), std::string::npos) << out;
    EXPECT_NE(out.find("GCAST: 33 44"), std::string::npos) << out;
}

TEST_F(GlobalsTest, LegacyHeaderCarriesMillisecondsAndMicroseconds)
{
    GlbDataHdr h{};
    std::strcpy(h.keyword, "SYSTIME");
    h.size = 1;
    h.format = FMT_DOUBLE - 512 + 512;
    h.interval = 1000;
    h.dataStamp = 3;
    h.sysStamp = 4;
    h.timeStamp = 12;
    h.timeStampUSec = 345678;
    char out[88];
    EXPECT_EQ(prepOutgoingGCastHeader(4, reinterpret_cast<const char*>(&h), out), 88);
    int16_t at70;
    int32_t at80, at84;
    std::memcpy(&at70, out + 70, 2);
    std::memcpy(&at80, out + 80, 4);
    std::memcpy(&at84, out + 84, 4);
    EXPECT_EQ(at80, 12);
    EXPECT_EQ(at84, 345);
    EXPECT_EQ(at70, 678);
    EXPECT_STREQ(out, "SYSTIME");
    EXPECT_EQ(prepOutgoingGCastHeader(7, reinterpret_cast<const char*>(&h), out), 88);
    EXPECT_EQ(std::memcmp(out, &h, 88), 0);
}

TEST_F(GlobalsTest, PacketsOnTheGroupInBothForms)
{
    startTransport();
    const int s = listener();
    SetGlobalsType("FECTYPE");
    SetSystemUserName("GLBSRV");
    int16_t counts[3] = {10, -20, 30};
    DTYPE v = value(counts, 3, FMT_INT16);
    v.dataStamp = 41;
    v.systemDataStamp = 42;
    ASSERT_EQ(sendNetGlobal("COUNTS", &v, nullptr, 500, 5000, 0), 0);
    timeval t;
    gettimeofday(&t, nullptr);
    const time_t before = time(nullptr);
    ASSERT_EQ(doGCast(&t), 0);
    std::vector<char> p = receive(s);
    ASSERT_EQ(p.size(), 48u + 88u + 6u);
    ReqHdrStruct r;
    std::memcpy(&r, p.data(), sizeof r);
    EXPECT_EQ(r.totalSizeBytes, p.size());
    EXPECT_EQ(r.numberSegments, 1);
    EXPECT_EQ(r.kospProtocol, 7);
    EXPECT_EQ(std::string(r.userName, 6), "GLBSRV");
    EXPECT_EQ(std::string(r.userType, 7), "FECTYPE");
    GlbDataHdr b;
    std::memcpy(&b, p.data() + 48, sizeof b);
    EXPECT_STREQ(b.keyword, "COUNTS");
    EXPECT_EQ(b.size, 3);
    EXPECT_EQ(b.format, FMT_INT16);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.interval, 5000);
    EXPECT_EQ(b.dataStamp, 41);
    EXPECT_EQ(b.sysStamp, 42);
    EXPECT_GE(b.timeStamp, before);
    // time() reads a coarse clock that may still show the last second.
    EXPECT_LE(b.timeStamp, std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    EXPECT_LT(b.timeStampUSec, 1000000);
    EXPECT_EQ(std::memcmp(p.data() + 136, counts, 6), 0);

    // A new value of a known keyword goes out at once, in the legacy form.
    SetSendLegacyGlobals(1);
    EXPECT_EQ(GetGlobalsProtocol(), 4);
    counts[1] = 99;
    ASSERT_EQ(sendNetGlobal("COUNTS", &v, nullptr, 500, 5000, 0), 0);
    p = receive(s);
    ASSERT_EQ(p.size(), 22u + 88u + 6u);
    PktHdrStruct h4;
    std::memcpy(&h4, p.data(), sizeof h4);
    EXPECT_EQ(h4.totalSize, p.size());
    EXPECT_EQ(h4.payloadType, 4);
    EXPECT_EQ(h4.numParts, 1);
    GlbDataHdr4 b4;
    std::memcpy(&b4, p.data() + 22, sizeof b4);
    EXPECT_STREQ(b4.keyword, "COUNTS");
    EXPECT_LT(b4.timeStampUSEC, 1000);
    EXPECT_LT(b4.timeStampMSec, 1000);
    EXPECT_EQ(std::memcmp(p.data() + 110, counts, 6), 0);
    close(s);
    closeIPServer();
}

TEST_F(GlobalsTest, FullPacketsSplitAndOversizedKeywordsStay)
{
    startTransport();
    const int s = listener();
    static double big[200] = {};        // 1688 bytes: never fits a packet
    static double part[80] = {};        // 728 bytes: two per packet at most... one with the header
    DTYPE huge = value(big, 200, FMT_DOUBLE);
    ASSERT_EQ(sendNetGlobal("HUGE", &huge, recordSend, 100, 1000, 0), 0);
    DTYPE a = value(part, 80, FMT_DOUBLE);
    ASSERT_EQ(sendNetGlobal("PARTA", &a, recordSend, 100, 1000, 0), 1);
    ASSERT_EQ(sendNetGlobal("PARTB", &a, recordSend, 100, 1000, 0), 2);
    timeval t;
    gettimeofday(&t, nullptr);
    ASSERT_EQ(doGCast(&t), 0);
    // Two packets of one block each; the oversized keyword is skipped.
    const std::vector<char> first = receive(s);
    const std::vector<char> second = receive(s);
    EXPECT_EQ(first.size(), 48u + 88u + 640u);
    EXPECT_EQ(second.size(), 48u + 88u + 640u);
    ASSERT_EQ(gCallbacks.size(), 2u);
    EXPECT_EQ(gCallbacks[0], std::make_pair(1, 0));
    EXPECT_EQ(gCallbacks[1], std::make_pair(2, 0));   // the first packet went out well
    close(s);
    closeIPServer();
}

} // namespace
