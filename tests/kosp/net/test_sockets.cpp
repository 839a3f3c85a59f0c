/*
 * Drives the socket layer with real sockets, mostly on the loopback address, and compares results
 * and numeric return codes. Where a peer is needed the tests play it themselves: a plain socket is
 * bound to a port picked by the kernel, boundPort reads that port back, and a port setter or a
 * peer address points the tested call at it. Addresses, ports and the MTU are kept by the socket
 * layer between calls, so the order of calls inside a test matters. A test that needs a second
 * first reading calls resetSockets in between.
 */
#include "kosp/net/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/net_reset.h"
#include "kosp/net/net_support.h"
#include "kosp/net/send_path.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/settings.h"

namespace {

// Removing FEC_ADDRESS here, and not only in the tests, matters because a failed ASSERT leaves a
// test early, and one test ends with the variable still set. Left behind, it would give later
// tests another host address.
class Sockets : public kosp::test::NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        setenv("KOSP_STANDALONE", "TRUE", 1);
    }
    void TearDown() override
    {
        unsetenv("KOSP_STANDALONE");
        unsetenv("FEC_ADDRESS");
        NetTest::TearDown();
    }
};

// Returns the port in host order, 0 if the socket has none. It also serves IPv6 sockets:
// getsockname cuts the longer address to the 16 bytes offered, and the port lies at the same
// offset in both structures.
int boundPort(int s)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// A UDP socket on a free loopback port.
int loopbackUdp()
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port stays 0, so the kernel picks a free port, which callers read back with boundPort.
    // The caller closes the socket.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

// The address goes in as the network-order bytes of inet_pton, while the port is passed in host
// order.
sockaddr_storage v4(const char* text, int port)
{
    sockaddr_storage sa{};
    unsigned char a[4];
    inet_pton(AF_INET, text, a);
    sckadr_in(&sa, a, port, AF_INET);
    return sa;
}

// Less buffer space than asked is logged with what was asked and given,
// once for the same shortfall.
TEST_F(Sockets, BufferShortfallIsLoggedOnce)
{
    gIsRunningAsServer.store(1);   // log entries reach fec.log
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    // 1 << 30 is 1073741824 bytes, meant to exceed what the kernel grants. On a machine that
    // grants it all there is no shortfall to log, and the ASSERT_LT below ends the test.
    const int asked = 1 << 30;
    checkSckBufferSpace(s, "TEST", asked, 0);
    checkSckBufferSpace(s, "TEST", asked, 0);
    int receive = 0, send = 0;
    // The size really given depends on the kernel's limits, so it is read from the socket and put
    // into the expected line.
    socketBufferSpace(s, &receive, &send);
    close(s);
    gIsRunningAsServer.store(0);
    ASSERT_LT(receive, asked);
    const std::string line = "TEST receive: requested " + std::to_string(asked) + " bytes buffer space, assigned " +
                             std::to_string(receive) + " bytes !";
    const std::string log = kosp::test::readFile(path("fec.log"));
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    // The search starts one character after the first hit, so any hit here is a second entry from
    // the repeated call.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    // The send size passed was 0, which must not be reported as a shortfall.
    EXPECT_EQ(log.find("TEST send:"), std::string::npos) << log;
}

TEST_F(Sockets, ClientPortsAreTakenInTurnSkippingBusyOnes)
{
    const int blocker = loopbackUdp();
    const int base = boundPort(blocker);
    // Starts the client ports at one that is already taken. With a blocker on 40000, the first
    // socket must land on 40001 or higher and the second on the port right after the first.
    ASSERT_EQ(SetClnUDPPort(base), 0);
    // The blocker holds base on loopback only; bind on any address collides.
    int first = 0;
    int second = 0;
    ASSERT_EQ(setupUdpSocket(&first, AF_INET, 0, 0, 4096, 4096), 0);
    ASSERT_EQ(setupUdpSocket(&second, AF_INET, 0, 0, 4096, 4096), 0);
    EXPECT_GT(boundPort(first), base);
    EXPECT_EQ(boundPort(second), boundPort(first) + 1);
    EXPECT_EQ(setupUdpSocket(nullptr, AF_INET, 0, 0, 0, 0), 20);
    int busy = 0;
    // The same port as the first socket, now given explicitly: the call fails with 131 instead of
    // moving on, and the caller's variable keeps its 0.
    EXPECT_EQ(setupUdpSocket(&busy, AF_INET, boundPort(first), 0, 0, 0), 131);   // a given port is not changed
    EXPECT_EQ(busy, 0);
    close(first);
    close(second);
    close(blocker);
}

TEST_F(Sockets, LocalAddressStandAloneAndConfigured)
{
    EXPECT_STREQ(getmyipaddrstr(), "127.0.0.1");
    EXPECT_STREQ(GetMyIpAddress(), "127.0.0.1");
    // Nothing set: every call reads again.
    EXPECT_EQ(getSrvIPAddr(), 12);
    setenv("FEC_ADDRESS", "127.0.0.2", 1);
    EXPECT_EQ(getSrvIPAddr(), 0);
    EXPECT_STREQ(gtEthrAddr, "127.0.0.2");
    kosp::test::writeFile(path("myaddr.csv"), "ADDRESS\n127.0.0.3\n");
    EXPECT_EQ(getSrvIPAddr(), 0);   // the first reading stands
    EXPECT_STREQ(gtEthrAddr, "127.0.0.2");
    // Both sources have to be gone before the next part, which expects a reading that finds no
    // address.
    unsetenv("FEC_ADDRESS");
    std::remove(path("myaddr.csv").c_str());

    // A packet MTU without an address ends the reading too: what the
    // application sets afterwards is kept, and an address set later is
    // not read.
    kosp::net::detail::resetSockets();
    setenv("FEC_PACKETMTU", "1000", 1);
    // The result is still 12 because no address was found, yet the MTU of 1000 has been taken
    // over.
    EXPECT_EQ(getSrvIPAddr(), 12);
    EXPECT_EQ(GetPacketMTU(), 1000);
    SetPacketMTU(3000);
    setenv("FEC_ADDRESS", "127.0.0.2", 1);
    EXPECT_EQ(getSrvIPAddr(), 12);
    unsetenv("FEC_PACKETMTU");
    EXPECT_EQ(GetPacketMTU(), 3000);
    EXPECT_STREQ(gtEthrAddr, "");
}

// The first socket that determines the addresses sets the base group to
// this host's own group unless the application chose another one: a base
// group equal to the default counts as not chosen.
TEST_F(Sockets, BaseGroupFollowsTheOwnGroupUnlessChosen)
{
    struct {
        const char* chosen;
        const char* base;
    } const cases[] = {{"239.1.1.1", "239.0.0.1"}, {"239.5.0.0", "239.5.0.0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        // Without the reset only the first case would open the socket that determines the
        // addresses.
        kosp::net::detail::resetSockets();
        ASSERT_EQ(SetMCastAddr(c.chosen), 0);
        int s = 0;
        ASSERT_EQ(setupUdpSocket(&s, AF_INET, 0, 1, 4096, 4096), 0);
        close(s);
        EXPECT_STREQ(GetMCastAddr(), c.base);
    }
}

TEST_F(Sockets, InterfaceAddressesWithoutAHardwareAddress)
{
    // No interface is named "en0" here: the hardware address stays empty.
    LocalInterfaceAddresses a{};
    const int rc = GetThisFecAddresses(&a);
    // Which interfaces exist depends on the machine, so both results pass. The address is checked
    // only on success, and the second call must repeat whatever the first one gave.
    ASSERT_TRUE(rc == 0 || rc == 69) << rc;
    const unsigned char zero[6] = {};
    EXPECT_EQ(std::memcmp(a.hardware, zero, 6), 0);
    if (rc == 0) {
        EXPECT_NE(a.text[0], 0);
        EXPECT_STRNE(a.text, "127.0.0.1");
    }
    LocalInterfaceAddresses again{};
    EXPECT_EQ(GetThisFecAddresses(&again), rc);
    EXPECT_STREQ(again.text, a.text);
}

TEST_F(Sockets, SocketAddressHelpers)
{
    const sockaddr_storage a = v4("10.0.0.2", 9003);
    const sockaddr_storage b = v4("10.0.0.1", 9003);
    const sockaddr_storage c = v4("10.0.0.1", 9004);
    EXPECT_EQ(sckadrcmp(&a, &b), 1);
    EXPECT_EQ(sckadrcmp(&b, &a), -1);
    EXPECT_EQ(sckadrcmp(&a, &a), 0);
    // With equal addresses, different ports give -1 in both directions. The result then means only
    // "not the same" and is no order to sort by.
    EXPECT_EQ(sckadrcmp(&b, &c), -1);
    EXPECT_EQ(sckadrcmp(&c, &b), -1);
    char text[48];
    ASSERT_EQ(GetInetAddress(&b, text), 0);
    EXPECT_STREQ(text, "10.0.0.1:9003");
    EXPECT_EQ(GetInetAddress(nullptr, text), 20);
    EXPECT_EQ(inetPort(&c), 9004);
    sockaddr_storage s{};
    const unsigned char zero[16] = {};
    // An all-zero address is reported with 55 just like a null one, while an unsupported family
    // gives 69.
    EXPECT_EQ(sckadr_in(&s, zero, 1, AF_INET), 55);
    EXPECT_EQ(sckadr_in(&s, zero, 1, AF_INET6), 55);
    EXPECT_EQ(sckadr_in(&s, zero, 1, AF_UNIX), 69);
    // No address: the any address, told as no peer's address.
    EXPECT_EQ(sckadr_in(&s, nullptr, 1, AF_INET6), 55);
    // The structure is filled in although the call returned 55, so that code does not mean that
    // nothing was written.
    EXPECT_TRUE(isInAddrAny(&s));
    EXPECT_EQ(sckadr_in(&s, nullptr, 1, AF_INET), 55);
    EXPECT_TRUE(isInAddrAny(&s));
    setInAddrLoopback(&s);
    EXPECT_TRUE(isInAddrLoopback(&s));
    // These are the sizes of sockaddr_in6 and sockaddr_in.
    EXPECT_EQ(getInAddrLen(AF_INET6), 28);
    EXPECT_EQ(getInAddrLen(AF_INET), 16);
}

TEST_F(Sockets, Ipv6DatagramsOnLoopback)
{
    const int receiver = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (receiver < 0 || bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (receiver >= 0) close(receiver);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    // The port was 0 at bind, so the address is read again to learn the one assigned.
    socklen_t n = sizeof a;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&a), &n);
    SetAfInet(AF_INET6);
    // Client ports start just above the receiver's, 45001 for 45000. From 60000 on they start at
    // 30000, which leaves room to count upwards.
    SetClnUDPPort(boundPort(receiver) < 60000 ? boundPort(receiver) + 1 : 30000);
    int sender = 0;
    ASSERT_EQ(setupUdpSocket(&sender, AF_INET6, 0, 0, 4096, 4096), 0);
    ipLoaded = 1;
    PeerRecord peer{};
    peer.socket = sender;
    peer.transport = 512;
    // sckadr_in wants the port in host order, but sin6_port is in network order.
    sckadr_in(&peer.address, reinterpret_cast<const unsigned char*>(&in6addr_loopback), ntohs(a.sin6_port), AF_INET6);
    const std::string m(1500, '6');   // above the UDP MTU, allowed for UDP6
    ASSERT_EQ(sendIpData(&peer, m.data(), 1500, 0, 512, 0, 0), 0);
    char got[2000];
    // One recv returning 1500 shows that the message came as a single datagram. The larger buffer
    // would also reveal extra bytes.
    EXPECT_EQ(recv(receiver, got, sizeof got, 0), 1500);
    // An IPv6 address can take 45 characters; with colon, five digits and terminator that makes
    // 52, more than the 48 used for IPv4 above.
    char text[64];
    ASSERT_EQ(GetInetAddress(&peer.address, text), 0);
    EXPECT_EQ(std::string(text), "::1:" + std::to_string(ntohs(a.sin6_port)));
    EXPECT_TRUE(isInAddrLoopback(&peer.address));
    close(sender);
    close(receiver);
}

// A loopback responder that answers each request with the given replies.
struct Responder {
    // Bound on construction, so the port can be read before serve runs, and a request arriving
    // early waits in the socket's queue.
    int socket = loopbackUdp();
    std::thread thread;
    // Waits on its own thread for one datagram and sends all replies back to its sender, one after
    // the other. Call it once per object: assigning to a std::thread that is still joinable ends
    // the program. The replies are captured by value because the argument is gone when serve
    // returns.
    void serve(std::vector<std::vector<char>> replies)
    {
        thread = std::thread([this, replies] {
            char buffer[1500];
            sockaddr_storage from{};
            socklen_t n = sizeof from;
            pollfd p{socket, POLLIN, 0};
            // The limit of 10 seconds lets the thread end when no request comes; otherwise the
            // join in the destructor would hang.
            if (poll(&p, 1, 10000) != 1) return;
            recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
            for (const auto& r : replies)
                sendto(socket, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
        });
    }
    ~Responder()
    {
        // The thread uses the socket, so it has to finish before the close. It is not joinable if
        // serve was not called.
        if (thread.joinable()) thread.join();
        close(socket);
    }
};

// Builds a reply of a 32-byte header and a 56-byte sub-header, 88 bytes in all. lie is added only
// to the size written in the header, so a lie of 4 announces 92 bytes while 88 are sent.
std::vector<char> reply(int subId, int code, int lie = 0)
{
    std::vector<char> r(32 + 56);
    prepOutgoingResponseHdr(7, static_cast<int>(r.size()) + lie, 1, "RESP", 0, r.data());
    SubRspHdr b{};
    b.msgSize = 56;
    b.subId = static_cast<int16_t>(subId);
    b.compCode = static_cast<int16_t>(code);
    prepOutgoingSubResponseHdr(7, &b, r.data() + 32);
    return r;
}

TEST_F(Sockets, SynchronousUdpExchange)
{
    ipLoaded = 1;
    const unsigned char loopback[16] = {127, 0, 0, 1};
    const unsigned char none[16] = {};
    char buffer[1500] = {};
    // The buffer holds the request and then receives the reply, so the header must be prepared
    // again after every exchange. The refused call below leaves it usable for the first responder.
    prepOutgoingRequestHdr(7, 48, 0, "TEST", "R5CLIENT", buffer);
    EXPECT_EQ(tUDPCallTo(none, 0, buffer, 48, 100), 55);
    {
        Responder r;
        ASSERT_EQ(SetSrvUDPPort(boundPort(r.socket)), 0);
        r.serve({reply(4, 0)});
        ASSERT_EQ(tUDPCallTo(loopback, 0, buffer, 48, 5000), 0);
        EXPECT_EQ(reinterpret_cast<SubRspHdr*>(buffer + 32)->subId, 4);
    }
    {
        // A late duplicate of the accepted reply is passed over.
        Responder r;
        SetSrvUDPPort(boundPort(r.socket));
        // The first reply is built from the same arguments as the one accepted in the block
        // before, so this block depends on that one having run. The call must keep waiting and
        // return the second reply.
        r.serve({reply(4, 0), reply(5, 0)});
        prepOutgoingRequestHdr(7, 48, 0, "TEST", "R5CLIENT", buffer);
        ASSERT_EQ(tUDPCallTo(loopback, 0, buffer, 48, 5000), 0);
        EXPECT_EQ(reinterpret_cast<SubRspHdr*>(buffer + 32)->subId, 5);
    }
    {
        Responder r;
        SetSrvUDPPort(boundPort(r.socket));
        // The announced size does not match the bytes received, which gives 46.
        r.serve({reply(6, 0, 4)});
        prepOutgoingRequestHdr(7, 48, 0, "TEST", "R5CLIENT", buffer);
        EXPECT_EQ(tUDPCallTo(loopback, 0, buffer, 48, 5000), 46);
    }
    {
        Responder r;
        SetSrvUDPPort(boundPort(r.socket));
        // The completion code inside the reply becomes the result of the call.
        r.serve({reply(7, 94)});
        prepOutgoingRequestHdr(7, 48, 0, "TEST", "R5CLIENT", buffer);
        EXPECT_EQ(tUDPCallTo(loopback, 0, buffer, 48, 5000), 94);
    }
    {
        Responder r;   // silent
        SetSrvUDPPort(boundPort(r.socket));
        // The request is read but not answered, so the call gives up after its 50 ms with 45.
        r.serve({});
        prepOutgoingRequestHdr(7, 48, 0, "TEST", "R5CLIENT", buffer);
        EXPECT_EQ(tUDPCallTo(loopback, 0, buffer, 48, 50), 45);
    }
    // Through the address table: a row without address.
    EXPECT_EQ(tUDPCall(3, buffer, 48, 50), 55);
}

TEST_F(Sockets, TimeFromAnRfc868Listener)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening starts before the thread does, so the connection is queued even if accept has not
    // been reached yet.
    ASSERT_EQ(listen(listener, 1), 0);
    std::thread server([listener] {
        const int c = accept(listener, nullptr, nullptr);
        const unsigned char answer[4] = {0xE0, 0, 0, 0};
        send(c, answer, 4, 0);
        close(c);
    });
    ASSERT_EQ(SetTimeServicePort(boundPort(listener)), 0);
    // The four bytes are a big-endian count of seconds since 1900: 0xE0000000 is 3758096384, and
    // less the 2208988800 seconds from 1900 to 1970 that leaves 1549107584.
    EXPECT_EQ(getUnixTime("127.0.0.1"), 1549107584u);
    server.join();
    close(listener);
    // Nobody listens any more.
    EXPECT_EQ(getUnixTime("127.0.0.1"), 0u);
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    // now is taken first, so a time from the local clock cannot be smaller.
    EXPECT_LE(now, getUnixTime(nullptr));
}

} // namespace
