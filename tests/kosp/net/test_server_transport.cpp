#include "kosp/net/server_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kosp/net/datagram_batch.h"
#include "kosp/net/headers.h"
#include "kosp/net/net_reset.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/net_support.h"
#include "kosp/net/send_path.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/messages.h"

namespace {

struct Delivery {
    std::string bytes;
    int transport;
    int socket;
};

std::mutex gLock;
std::vector<Delivery> gDelivered;
PeerRecord gClient;

int freePort(int type)
{
    const int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// A level-7 request of total bytes: the header, then a counting pattern.
std::string request(int total, int seed)
{
    std::string m(static_cast<size_t>(total), '\0');
    prepOutgoingRequestHdr(7, total, 0, "TESTER", "R5CLIENT", m.data());
    for (int i = 48; i < total; ++i) m[static_cast<size_t>(i)] = static_cast<char>(seed + i);
    return m;
}

class ServerTransport : public kosp::test::NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        setenv("KOSP_STANDALONE", "TRUE", 1);
        gDelivered.clear();
        kosp::hooks::locateConsumer.install([](const sockaddr_storage* a, int) {
            gClient = PeerRecord{};
            gClient.address = *a;
            return &gClient;
        });
        kosp::hooks::getConsumerRequest.install([](PeerRecord* c, const char* m, int n) {
            std::lock_guard<std::mutex> lock(gLock);
            gDelivered.push_back({std::string(m, static_cast<size_t>(n)), c->transport, c->socket});
            return 0;
        });
        SetRunTransportInSeparateThread(0);
        SetSrvUDPPort(freePort(SOCK_DGRAM));
        SetSrvTCPPort(freePort(SOCK_STREAM));
        gtStrmPort = freePort(SOCK_STREAM);
        SetClnUDPPort(freePort(SOCK_DGRAM));
        ASSERT_EQ(initIPServer(), 0);
    }
    void TearDown() override
    {
        kosp::hooks::locateConsumer.install(nullptr);
        kosp::hooks::getConsumerRequest.install(nullptr);
        unsetenv("KOSP_STANDALONE");
        NetTest::TearDown();
    }

    // Runs intake passes until count requests arrived (bounded).
    bool pump(size_t count)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kosp::test::kAnswerBoundMs);
        timeval cycle{};
        while (std::chrono::steady_clock::now() < end) {
            AcceptIP(&cycle);
            std::lock_guard<std::mutex> lock(gLock);
            if (gDelivered.size() >= count) return true;
        }
        return false;
    }
    // Runs intake passes until the connection table holds n entries.
    bool pumpConnections(int n)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kosp::test::kAnswerBoundMs);
        timeval cycle{};
        SckTblEntry t[64];
        while (std::chrono::steady_clock::now() < end) {
            if (getTcpConnections(t, 64) == n) return true;
            AcceptIP(&cycle);
        }
        return false;
    }
    int connectTo(int port)
    {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return s;
    }
};

TEST_F(ServerTransport, UdpDatagramReachesTheReaderWithItsLength)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(gtUDPPort.load()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string m = request(300, 1);
    ASSERT_EQ(sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 300);
    ASSERT_TRUE(pump(1));
    EXPECT_EQ(gDelivered[0].bytes, m);
    EXPECT_EQ(gDelivered[0].transport, 8);
    EXPECT_EQ(gDelivered[0].socket, udpSrvSck.load());
    close(s);
}

TEST_F(ServerTransport, TcpFramesSplitHeadersAndSeveralMessagesPerRead)
{
    const int c = connectTo(gtTCPPort.load());
    ASSERT_TRUE(pumpConnections(1));
    const std::string a = request(100, 1);
    const std::string b = request(270, 2);
    const std::string d = request(500, 3);
    // A header split across reads.
    ASSERT_EQ(send(c, a.data(), 20, 0), 20);
    timeval cycle{};
    AcceptIP(&cycle);
    ASSERT_EQ(send(c, a.data() + 20, a.size() - 20, 0), static_cast<ssize_t>(a.size() - 20));
    ASSERT_TRUE(pump(1));
    // Two and a half messages in one read, then the rest.
    const std::string burst = a + b + d.substr(0, 250);
    ASSERT_EQ(send(c, burst.data(), burst.size(), 0), static_cast<ssize_t>(burst.size()));
    ASSERT_TRUE(pump(3));
    ASSERT_EQ(send(c, d.data() + 250, d.size() - 250, 0), static_cast<ssize_t>(d.size() - 250));
    ASSERT_TRUE(pump(4));
    ASSERT_EQ(gDelivered.size(), 4u);
    EXPECT_EQ(gDelivered[0].bytes, a);
    EXPECT_EQ(gDelivered[1].bytes, a);
    EXPECT_EQ(gDelivered[2].bytes, b);
    EXPECT_EQ(gDelivered[3].bytes, d);
    EXPECT_EQ(gDelivered[3].transport, 4);
    close(c);
}

// An answer's tail that the socket could not take at once goes out when
// there is room, not after the client's delayed acknowledgement.
TEST_F(ServerTransport, AcceptedConnectionsSendWithoutDelay)
{
    const int c = connectTo(gtTCPPort.load());
    ASSERT_TRUE(pumpConnections(1));
    SckTblEntry t[4];
    ASSERT_EQ(getTcpConnections(t, 4), 1);
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(getsockopt(t[0].socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
    close(c);
    EXPECT_TRUE(pumpConnections(0));
}

// An answer on an accepted connection leaves without waiting, and its
// result counts in the run of results as any other send's.
TEST_F(ServerTransport, AnswersOnAConnectionCountInTheResultRun)
{
    const int c = connectTo(gtTCPPort.load());
    ASSERT_TRUE(pumpConnections(1));
    SckTblEntry t[4];
    ASSERT_EQ(getTcpConnections(t, 4), 1);
    PeerRecord answer{};
    answer.socket = t[0].socket;
    answer.transport = 4;
    answer.address.ss_family = AF_INET;
    // A datagram to an address of the other family fails every attempt: 102.
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    PeerRecord wrong{};
    wrong.socket = udp;
    wrong.transport = 8;
    wrong.address.ss_family = AF_INET6;
    EXPECT_EQ(sendIpData(&wrong, "x", 1, 0, 8, 0, 0), 102);
    ClearMsgTable();
    EXPECT_EQ(sendIpData(&answer, "a", 1, 0, 4, 1, 1), 0);
    EXPECT_EQ(sendIpData(&answer, "a", 1, 0, 4, 1, 1), 0);
    EXPECT_EQ(sendIpData(&wrong, "x", 1, 0, 8, 0, 0), 102);
    char list[8192];
    GetMessageList(list, sizeof list);
    const std::string messages(list);
    EXPECT_NE(messages.find("last error success changed to net write error after 1 successive failures"),
              std::string::npos) << messages;
    char got[2];
    EXPECT_EQ(recv(c, got, sizeof got, MSG_WAITALL), 2);
    close(udp);
    close(c);
    EXPECT_TRUE(pumpConnections(0));
}

// A peer that sends its last request and closes: the request is served,
// then the connection closed. One that resets instead polls in error and
// readable at once: its reset connection is closed, its request unserved
// (no answer could reach it).
TEST_F(ServerTransport, ALastRequestBeforeACloseIsServedAndAResetClosesUnserved)
{
    for (const bool reset : {false, true}) {
        gDelivered.clear();
        const int c = connectTo(gtTCPPort.load());
        ASSERT_TRUE(pumpConnections(1));
        const std::string last = request(200, 7);
        ASSERT_EQ(send(c, last.data(), last.size(), 0), static_cast<ssize_t>(last.size()));
        if (reset) {
            const linger abort{1, 0};
            ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        }
        close(c);
        EXPECT_TRUE(pumpConnections(0)) << reset;
        EXPECT_EQ(gDelivered.size(), reset ? 0u : 1u) << reset;
        if (!reset && !gDelivered.empty()) {
            EXPECT_EQ(gDelivered[0].bytes, last);
        }
    }
}

TEST_F(ServerTransport, TcpRefusesLengthsItCannotFrame)
{
    for (int total : {16385, 40}) {
        SCOPED_TRACE(total);
        const int c = connectTo(gtTCPPort.load());
        ASSERT_TRUE(pumpConnections(1));
        std::string m = request(48, 0);
        const uint32_t length = static_cast<uint32_t>(total);
        std::memcpy(m.data(), &length, 4);
        m += std::string(200, 'x');
        ASSERT_EQ(send(c, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
        // The server closes the connection and delivers nothing.
        ASSERT_TRUE(pumpConnections(0));
        pollfd p{c, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        char byte;
        EXPECT_LE(recv(c, &byte, 1, 0), 0);
        EXPECT_TRUE(gDelivered.empty());
        close(c);
    }
}

TEST_F(ServerTransport, StreamConnectionsAreFramedToo)
{
    const int c = connectTo(gtStrmPort.load());
    ASSERT_TRUE(pumpConnections(1));
    const std::string m = request(1000, 5);
    ASSERT_EQ(send(c, m.data(), m.size(), 0), 1000);
    ASSERT_TRUE(pump(1));
    EXPECT_EQ(gDelivered[0].bytes, m);
    EXPECT_EQ(gDelivered[0].transport, 64);
    // The peer goes: its connection leaves the table.
    close(c);
    EXPECT_TRUE(pumpConnections(0));
}

// A peer's end of a connection the server closed: readable, then 0 bytes.
bool closedByServer(int s, int ms)
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char byte;
    return recv(s, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST_F(ServerTransport, AFullTableClosesTheConnectionIdleLongestWithoutAContract)
{
    // The table was made at the start with its size then in force (32).
    std::vector<int> clients;
    for (int i = 0; i < 32; ++i) {
        clients.push_back(connectTo(gtTCPPort.load()));
        ASSERT_TRUE(pumpConnections(i + 1));
    }
    // The first one speaks last; the second is then the one idle longest.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string r = request(60, 1);
    ASSERT_EQ(send(clients[0], r.data(), r.size(), 0), static_cast<ssize_t>(r.size()));
    ASSERT_TRUE(pump(1));
    const int extra = connectTo(gtTCPPort.load());
    timeval cycle{};
    for (int i = 0; i < 1000; ++i) {
        AcceptIP(&cycle);
        pollfd p{clients[1], POLLIN, 0};
        if (poll(&p, 1, 0) == 1) break;
    }
    EXPECT_TRUE(closedByServer(clients[1], kosp::test::kAnswerBoundMs));
    EXPECT_FALSE(closedByServer(clients[0], 0));
    EXPECT_FALSE(closedByServer(extra, 0));
    SckTblEntry t[64];
    EXPECT_EQ(getTcpConnections(t, 64), 32);

    // Connections that hold contracts are never closed to make room: the
    // newcomer is.
    kosp::hooks::connectionHoldsContract.install([](int) { return 1; });
    const int refused = connectTo(gtTCPPort.load());
    for (int i = 0; i < 1000; ++i) {
        AcceptIP(&cycle);
        pollfd p{refused, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) break;
    }
    EXPECT_TRUE(closedByServer(refused, kosp::test::kAnswerBoundMs));
    EXPECT_EQ(getTcpConnections(t, 64), 32);
    kosp::hooks::connectionHoldsContract.install(nullptr);
    close(refused);
    close(extra);
    for (int s : clients) close(s);
    EXPECT_TRUE(pumpConnections(0));
}

// A request sent with the connect is read in the pass that accepts the
// connection; a read call on a connection with nothing waiting leaves it
// open; an accept into a table whose count is invalid closes the newcomer.
TEST_F(ServerTransport, TheIntakeReadsANewConnectionAtOnceAndLeavesAQuietOneOpen)
{
    const int c = connectTo(gtTCPPort.load());
    const std::string r = request(80, 3);
    ASSERT_EQ(send(c, r.data(), r.size(), 0), static_cast<ssize_t>(r.size()));
    pollfd listening{tcpSrvSck.load(), POLLIN, 0};
    ASSERT_EQ(poll(&listening, 1, kosp::test::kAnswerBoundMs), 1);
    timeval cycle{};
    AcceptIP(&cycle);
    ASSERT_EQ(gDelivered.size(), 1u);
    EXPECT_EQ(gDelivered[0].bytes, r);

    SckTblEntry t[4];
    ASSERT_EQ(getTcpConnections(t, 4), 1);
    EXPECT_EQ(getConsumerIPAddress(t[0].socket, t[0].transport), nullptr);
    EXPECT_EQ(getTcpConnections(t, 4), 1);
    EXPECT_FALSE(closedByServer(c, 0));

    const int refused = connectTo(gtTCPPort.load());
    ASSERT_EQ(poll(&listening, 1, kosp::test::kAnswerBoundMs), 1);
    int count = -1;
    EXPECT_EQ(AssignConnectionSocket(tcpSrvSck.load(), 4, &count, nullptr, 0), -1);
    EXPECT_TRUE(closedByServer(refused, kosp::test::kAnswerBoundMs));
    EXPECT_EQ(getTcpConnections(t, 4), 1);
    close(refused);
    close(c);
    EXPECT_TRUE(pumpConnections(0));
}

TEST_F(ServerTransport, AConnectionSilentForTheIdleTimeWithoutAContractIsClosed)
{
    SetTcpIdleConnectionTimeout(1);
    const int kept = connectTo(gtTCPPort.load());
    ASSERT_TRUE(pumpConnections(1));
    static int keptSocket = 0;
    SckTblEntry t[4];
    ASSERT_EQ(getTcpConnections(t, 4), 1);
    keptSocket = t[0].socket;
    kosp::hooks::connectionHoldsContract.install([](int s) { return s == keptSocket ? 1 : 0; });
    const int idle = connectTo(gtTCPPort.load());
    ASSERT_TRUE(pumpConnections(2));
    // Idle for more than a second: the one without a contract goes.
    EXPECT_TRUE(pumpConnections(1));
    EXPECT_TRUE(closedByServer(idle, kosp::test::kAnswerBoundMs));
    EXPECT_FALSE(closedByServer(kept, 0));
    kosp::hooks::connectionHoldsContract.install(nullptr);
    close(idle);
    close(kept);
    EXPECT_TRUE(pumpConnections(0));
}

TEST_F(ServerTransport, NoDebugPortUnlessAllowed)
{
    EXPECT_EQ(dbgSrvSck.load(), 0);
    EXPECT_TRUE(isServerSocket(udpSrvSck.load()));
    EXPECT_TRUE(isServerSocket(tcpSrvSck.load()));
    EXPECT_FALSE(isServerSocket(0));
    EXPECT_EQ(PollExternalDescriptor(tcpSrvSck.load(), POLLIN), 92);
    EXPECT_EQ(PollExternalDescriptor(0, POLLIN), 0);
}

std::atomic<int> gAccepts{0};
std::atomic<int> gSchedulerAsks{0};

// After each poll the intake calls the application's accept hook; a poll
// that timed out also asks the server cycle for its scheduler, one that
// brought a request does not.
TEST_F(ServerTransport, EachPollCallsTheAcceptHookAndAQuietOneAsksForTheScheduler)
{
    gAccepts = 0;
    gSchedulerAsks = 0;
    kosp::hooks::askForScheduler.install([] { ++gSchedulerAsks; });
    timeval cycle{};
    AcceptIP(&cycle);
    EXPECT_EQ(gSchedulerAsks.load(), 1);
    EXPECT_EQ(gAccepts.load(), 0);   // no hook set: nothing called

    SetSocketAcceptEntryFunction([] { ++gAccepts; });
    AcceptIP(&cycle);
    EXPECT_EQ(gAccepts.load(), 1);
    EXPECT_EQ(gSchedulerAsks.load(), 2);

    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(gtUDPPort.load()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string m = request(100, 4);
    ASSERT_EQ(sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 100);
    pollfd p{udpSrvSck.load(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kosp::test::kAnswerBoundMs), 1);
    AcceptIP(&cycle);
    EXPECT_EQ(gDelivered.size(), 1u);
    EXPECT_EQ(gAccepts.load(), 2);
    EXPECT_EQ(gSchedulerAsks.load(), 2);
    SetSocketAcceptEntryFunction(nullptr);
    kosp::hooks::askForScheduler.install(nullptr);
    close(s);
}

TEST_F(ServerTransport, NetworkGlobalsToTheBroadcastList)
{
    // The broadcast networks name a loopback receiver.
    const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&a), &n);
    static sockaddr_storage target;
    std::memcpy(&target, &a, sizeof a);

    gSndIpBroadcastsOnly = 1;
    EXPECT_EQ(sendIPgcast("x", 1), 111);   // no target at all

    kosp::hooks::broadcastNetworks.install([](sockaddr_storage* out, int) {
        out[0] = target;
        return 1;
    });
    kosp::net::detail::resetServerTransport();
    closeIPServer();
    ASSERT_EQ(initIPServer(), 0);
    kosp::hooks::broadcastNetworks.install(nullptr);
    SetSendGlobalsAsBroadcastOnly(1);
    const std::string packet = request(120, 9);
    ASSERT_EQ(sendIPgcast(packet.data(), 120), 0);
    pollfd p{receiver, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char got[256];
    EXPECT_EQ(recv(receiver, got, sizeof got, 0), 120);
    EXPECT_EQ(std::string(got, 120), packet);
    close(receiver);
}

std::string gConsole;

TEST_F(ServerTransport, ConsoleListingsOfSocketsAndBuckets)
{
    const int c = connectTo(gtTCPPort.load());
    ASSERT_TRUE(pumpConnections(1));
    SckTblEntry t[4];
    ASSERT_EQ(getTcpConnections(t, 4), 1);
    gConsole.clear();
    kosp::hooks::sendToDebugSockets.install([](const char* text) { gConsole += text; });
    EXPECT_EQ(dumpSocketSettings(), 0);
    EXPECT_EQ(dumpBucketList(), 0);
    EXPECT_EQ(dumpMCastAddrList(), 0);
    kosp::hooks::sendToDebugSockets.install(nullptr);
    EXPECT_NE(gConsole.find("Server Socket Settings (IPv4) :"), std::string::npos);
    EXPECT_NE(gConsole.find("NOT running as server!"), std::string::npos);
    EXPECT_NE(gConsole.find("TCP server daughter socket : " + std::to_string(t[0].socket)), std::string::npos);
    EXPECT_NE(gConsole.find("RCV buffer space : "), std::string::npos);
    EXPECT_NE(gConsole.find("socket : " + std::to_string(t[0].socket)), std::string::npos);
    EXPECT_NE(gConsole.find("queue segment size : 16384 bytes"), std::string::npos);
    EXPECT_NE(gConsole.find("multicast address mappings (modern conditions)"), std::string::npos);
    close(c);
}

// An ICMP error about a datagram from the server's UDP port to the loopback
// port to, sent from the address from as a host or router would send it (the
// type and code of the report: 3/3 port unreachable, 3/1 host unreachable,
// 3/2 protocol unreachable). False without raw sockets.
bool reportAboutDatagram(const char* from, int type, int code, int to)
{
    const int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s < 0) return false;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    inet_pton(AF_INET, from, &self.sin_addr);
    const auto checksum = [](const unsigned char* p, size_t n) {
        uint32_t sum = 0;
        for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
        if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        return static_cast<uint16_t>(~sum);
    };
    // The report, then the datagram's IP header, UDP header and first bytes.
    unsigned char m[8 + 20 + 8 + 8] = {};
    m[0] = static_cast<unsigned char>(type);
    m[1] = static_cast<unsigned char>(code);
    unsigned char* ip = m + 8;
    ip[0] = 0x45;
    ip[3] = 36;
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    const in_addr_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(ip + 12, &loopback, 4);
    std::memcpy(ip + 16, &loopback, 4);
    const uint16_t ipSum = htons(checksum(ip, 20));
    std::memcpy(ip + 10, &ipSum, 2);
    unsigned char* udp = ip + 20;
    const uint16_t ports[3] = {htons(static_cast<uint16_t>(gtUDPPort.load())), htons(static_cast<uint16_t>(to)),
                               htons(16)};
    std::memcpy(udp, ports, sizeof ports);
    const uint16_t sum = htons(checksum(m, sizeof m));
    std::memcpy(m + 2, &sum, 2);
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_addr.s_addr = loopback;
    const bool sent = bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
                      sendto(s, m, sizeof m, 0, reinterpret_cast<sockaddr*>(&host), sizeof host) == sizeof m;
    close(s);
    return sent;
}

std::vector<int> gUnlistening;

// Only the client's own host says that nobody listens at its port: a report
// naming a client that comes from anywhere else (anyone may send one, no
// address spoofed) drops nobody.
TEST_F(ServerTransport, APortUnreachableCountsFromTheClientsOwnHostAlone)
{
    gUnlistening.clear();
    kosp::hooks::peerNoLongerListens.install([](const sockaddr_storage* a) {
        std::lock_guard<std::mutex> lock(gLock);
        gUnlistening.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port));
    });
    if (!reportAboutDatagram("127.0.0.2", 3, 3, 40001)) GTEST_SKIP() << "no raw sockets";
    ASSERT_TRUE(reportAboutDatagram("127.0.0.1", 3, 3, 40002));
    // Heard in the order sent: the second is heard after the first.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kosp::test::kAnswerBoundMs);
    timeval cycle{};
    for (bool heard = false; !heard && std::chrono::steady_clock::now() < end;) {
        AcceptIP(&cycle);
        std::lock_guard<std::mutex> lock(gLock);
        heard = !gUnlistening.empty();
    }
    kosp::hooks::peerNoLongerListens.install(nullptr);
    EXPECT_EQ(gUnlistening, std::vector<int>{40002});
}

// A report of an earlier datagram that is no refusal (a host or protocol
// unreachable, about any peer) fails the one send that finds it: the
// delivery it meets is sent all the same, and segmented sends stay on.
TEST_F(ServerTransport, AReportOfAnEarlierDatagramCostsNoLaterOne)
{
    int port = 0;
    const int peer = kosp::test::loopbackUdpSocket(&port);
    PeerRecord client{};
    std::strcpy(client.name, "PEER");
    client.socket = udpSrvSck.load();
    client.transport = 8;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&client.address, &to, sizeof to);
    const std::string datagram(1000, 'd');
    // A delivery's datagrams, as the scheduler sends them: n equal ones.
    const auto deliver = [&](int n) {
        kosp::net::openDatagramBatch();
        for (int i = 0; i < n; ++i) {
            const iovec part{const_cast<char*>(datagram.data()), datagram.size()};
            EXPECT_EQ(sendIpDataParts(&client, &part, 1, 2, 8, 1, 1), 0);
        }
        kosp::net::closeDatagramBatch();
        int got = 0;
        char buffer[2048];
        for (pollfd p{peer, POLLIN, 0}; got < n && poll(&p, 1, kosp::test::kAnswerBoundMs) == 1; ++got)
            if (recv(peer, buffer, sizeof buffer, 0) != static_cast<ssize_t>(datagram.size())) break;
        return got;
    };
    const uint64_t segmentedBefore = kosp::net::datagramBatchCounts().segmented;
    ASSERT_EQ(deliver(4), 4);
    const bool segments = kosp::net::datagramBatchCounts().segmented > segmentedBefore;
    if (!reportAboutDatagram("127.0.0.9", 3, 1, 40003)) GTEST_SKIP() << "no raw sockets";
    EXPECT_EQ(deliver(1), 1);
    ASSERT_TRUE(reportAboutDatagram("127.0.0.9", 3, 2, 40004));
    const uint64_t segmentedAfter = kosp::net::datagramBatchCounts().segmented;
    EXPECT_EQ(deliver(4), 4);
    if (segments) {
        EXPECT_GT(kosp::net::datagramBatchCounts().segmented, segmentedAfter);
    }
    close(peer);
}

class ServerTransportOffset : public kosp::test::NetTest {};

int localPort(int s)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

TEST_F(ServerTransportOffset, PortOffsetShiftsTheServerPorts)
{
    setenv("KOSP_STANDALONE", "TRUE", 1);
    SetRunTransportInSeparateThread(0);
    const int udp = freePort(SOCK_DGRAM);
    const int tcp = freePort(SOCK_STREAM);
    const int stream = freePort(SOCK_STREAM);
    SetSrvUDPPort(udp - 2);
    SetSrvTCPPort(tcp - 2);
    gtStrmPort = stream - 2;
    SetClnUDPPort(freePort(SOCK_DGRAM));
    gPortOffset = 2;
    ASSERT_EQ(initIPServer(), 0);
    EXPECT_EQ(localPort(udpSrvSck.load()), udp);
    EXPECT_EQ(localPort(tcpSrvSck.load()), tcp);
    EXPECT_EQ(localPort(tcpStrmSck.load()), stream);
    EXPECT_EQ(netSrvSck.load(), 0);   // no service requests answered
    unsetenv("KOSP_STANDALONE");
}

} // namespace
