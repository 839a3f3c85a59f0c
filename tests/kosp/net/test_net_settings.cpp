/*
 * Checks the process-wide network settings: the ranges their setters accept, how socket buffer
 * sizes are derived, and how a server's multicast group follows from its host address. Values can
 * come from a setter, a CSV file or the environment, and the tests fix which of them wins. The
 * last test takes the settings to real sockets and sends multicast over loopback. Since the
 * settings are globals, the tests count on the defaults at their start, such as port 9003 and a
 * UDP send buffer of 32768.
 */
#include "kosp/net/net_settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kosp/net/net_support.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/hooks.h"

namespace {

using kosp::test::writeFile;

class NetSettings : public kosp::test::NetTest {};

// Reads the first four bytes as an IPv4 address, so it does not suit an IPv6 group.
std::string groupText(const InAddr16& g)
{
    char text[48];
    inet_ntop(AF_INET, g.bytes, text, sizeof text);
    return text;
}

// Fills the first four bytes in network order and leaves the other twelve zero.
InAddr16 v4(const char* text)
{
    InAddr16 a{};
    inet_pton(AF_INET, text, a.bytes);
    return a;
}

TEST_F(NetSettings, SettersKeepTheirRanges)
{
    // A small MTU is raised, here 300 to 512, but 0 is kept as it is. 65537 is refused with 72 and
    // leaves the previous value in place.
    EXPECT_EQ(SetPacketMTU(300), 0);
    EXPECT_EQ(GetPacketMTU(), 512);
    EXPECT_EQ(SetPacketMTU(0), 0);
    EXPECT_EQ(GetPacketMTU(), 0);
    EXPECT_EQ(SetPacketMTU(65537), 72);
    EXPECT_EQ(GetPacketMTU(), 0);
    SetPacketMTU(4000);
    EXPECT_EQ(max_udpsndbuf.load(), 32768);   // 4000 is not above half of it
    SetPacketMTU(20000);
    // The buffer grows to twice the MTU once the MTU is above half of it: 20000 gives 40000.
    EXPECT_EQ(max_udpsndbuf.load(), 40000);
    gInitIPClientDone = 1;
    SetPacketMTU(30000);
    EXPECT_EQ(max_udpsndbuf.load(), 40000);   // the client runs: its socket stays

    EXPECT_EQ(SetSrvUDPPort(1023), 72);
    EXPECT_EQ(GetSrvUDPPort(), 9003);
    EXPECT_EQ(SetSrvUDPPort(1024), 0);
    EXPECT_EQ(SetMCastTTL(0), 72);
    EXPECT_EQ(SetMCastTTL(3), 0);
    EXPECT_EQ(GetMCastTTL(), 3);
    // An empty address (20) is told apart from a malformed one (72).
    EXPECT_EQ(SetNetSrvAddr(""), 20);
    EXPECT_EQ(SetNetSrvAddr("10.1.2"), 72);
    EXPECT_EQ(SetNetSrvAddr("239.9.9.9"), 0);
    EXPECT_STREQ(GetNetSrvAddr(), "239.9.9.9");
    EXPECT_EQ(SetMCastAddr("239.5.0.0"), 0);
    EXPECT_STREQ(GetGCastAddr(), "239.5.0.0");

    EXPECT_EQ(SetAfInet(AF_INET6), AF_INET6);
    EXPECT_EQ(gInAdrLen.load(), 16);
    EXPECT_STREQ(gLoopbackAddr.load(), "::1");
    EXPECT_STREQ(GetNetSrvAddr(), "ff05::0:0:0:0:1:1:2");
    EXPECT_EQ(SetAfInet(AF_INET), AF_INET);
    EXPECT_EQ(gInAdrLen.load(), 4);
}

TEST_F(NetSettings, BufferSpaceDerivation)
{
    // The first size goes to the client's receive buffer and the second to the server's send
    // buffer; the opposite side of each gets half, 100000 and 50000.
    _SystemAssignBufferSpace(200000, 100000);
    EXPECT_EQ(max_clnrcvbuf.load(), 200000);
    EXPECT_EQ(max_srvrcvbuf.load(), 100000);
    EXPECT_EQ(max_srvsndbuf.load(), 100000);
    EXPECT_EQ(max_clnsndbuf.load(), 50000);
    // 1000 and its half 500 are both raised to 4096. The 0 means no change, so the send sizes
    // stay.
    _SystemAssignBufferSpace(1000, 0);
    EXPECT_EQ(max_clnrcvbuf.load(), 4096);
    EXPECT_EQ(max_srvrcvbuf.load(), 4096);
    EXPECT_EQ(max_srvsndbuf.load(), 100000);
    // Here the four sizes are given one by one with nothing derived: 7000 reaches the client send
    // buffer and the zeros leave the others.
    _SystemAssignBufferSpaceEx(0, 0, 7000, 0);
    EXPECT_EQ(max_clnsndbuf.load(), 7000);
    EXPECT_EQ(max_srvsndbuf.load(), 100000);
    EXPECT_EQ(max_clnrcvbuf.load(), 4096);
}

TEST_F(NetSettings, EnvironmentReadOnceAndOnlyOverDefaults)
{
    setenv("KOSP_RECV_BUFFER_SIZE", "0x40000", 1);
    setenv("KOSP_SEND_BUFFER_SIZE", "8192", 1);
    _SystemAssignBufferSpace(100000, 0);   // the application came first
    initIpFromEnv();
    EXPECT_EQ(max_clnrcvbuf.load(), 100000);
    // The call above passed 0 for sending, so that size was still at its default and the
    // environment may set it. The receive size was not, so 0x40000 is ignored.
    EXPECT_EQ(max_srvsndbuf.load(), 8192);
    EXPECT_EQ(max_udpsndbuf.load(), 8192);
    // Removed again, as the environment outlives this test and a later initIpFromEnv would read
    // it.
    unsetenv("KOSP_RECV_BUFFER_SIZE");
    unsetenv("KOSP_SEND_BUFFER_SIZE");
}

// A connection fixes only the buffer sizes a process changed: the system
// grows the others with the transfer.
TEST_F(NetSettings, ConnectionsFixOnlyChangedBufferSizes)
{
    // Compares what the system reports for a new socket before and after the call; true means that
    // size was left alone, first for receive and then for send.
    const auto granted = [](int receive, int send) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        int before[2], after[2];
        socketBufferSpace(s, &before[0], &before[1]);
        setSckBufferSpace(s, "test", "TCP test", receive, send);
        socketBufferSpace(s, &after[0], &after[1]);
        close(s);
        return std::make_pair(after[0] == before[0], after[1] == before[1]);
    };
    // 0 stands for a size still at its default, which setSckBufferSpace then does not touch.
    for (const auto* setting : {&max_clnrcvbuf, &max_srvrcvbuf, &max_clnsndbuf, &max_srvsndbuf})
        EXPECT_EQ(connectionBufferSpace(*setting), 0);
    EXPECT_EQ(granted(0, 0), std::make_pair(true, true));

    _SystemAssignBufferSpace(262144, 0);
    EXPECT_EQ(connectionBufferSpace(max_clnrcvbuf), 262144);
    // The server's receive size counts as changed too, because it was derived as half of 262144.
    EXPECT_EQ(connectionBufferSpace(max_srvrcvbuf), 131072);
    EXPECT_EQ(connectionBufferSpace(max_srvsndbuf), 0);
    EXPECT_EQ(granted(connectionBufferSpace(max_clnrcvbuf), 0), std::make_pair(false, true));
}

TEST_F(NetSettings, AddressTextCheck)
{
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {{"10.1.2.3", true},       {"10.1.2", false},         {"10.1.2.3.4", false},
                 {"ff05::1", true},        {"1:2:3:4:5:6:7:8", false}, {"1:2:3:4:5:6:7:8:9", true},
                 {"::ffff:10.1.2.3", true}, {"::ffff:10.1.2.", false}, {"host.name", false},
                 {"239.1.1.1|x", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A text is valid if either family's check returns 0, so one table serves both.
        const bool valid = isInvalidIpV4Addr(c.text) == 0 || isInvalidIpV6Addr(c.text) == 0;
        EXPECT_EQ(valid, c.valid);
    }
    EXPECT_EQ(isInvalidIpV4Addr(""), 20);
    EXPECT_EQ(isInvalidIpV6Addr(nullptr), 20);
}

TEST_F(NetSettings, GroupOfAServerAndTheMaskRule)
{
    const InAddr16 host = v4("198.5.6.7");
    // With 0 as second argument the group takes one byte from the multicast address and three from
    // the host: 239 and 5.6.7. With 1 it takes two from each: 238.1 and 6.7.
    EXPECT_EQ(groupText(fixMcastHaddr(host.bytes, 0)), "239.5.6.7");
    EXPECT_EQ(groupText(fixMcastHaddr(host.bytes, 1)), "238.1.6.7");
    // Entries are split at commas and each is an address, a bar and a pattern. An entry with an
    // unreadable half is dropped without failing the call, so one of the three remains.
    ASSERT_EQ(SetMCastMask("238.0.0.0|198.51.0.0,bad|1.2.3.4,239.9.0.0|junk"), 0);
    MCastAddrLstEntry list[4];
    EXPECT_EQ(getMCastAddrList(list, 4), 1);
    EXPECT_EQ(groupText(fixMcastHaddr(host.bytes, 0)), "238.5.6.7");
    // The mask entry changes the group for 0 but not the one for 1.
    EXPECT_EQ(groupText(fixMcastHaddr(host.bytes, 1)), "238.1.6.7");
    EXPECT_STREQ(GetMCastMask("238.1.1.1"), "238.0.0.0");
    EXPECT_STREQ(GetMCastMask("10.0.0.1"), "239.1.1.1");
    EXPECT_EQ(SetMCastMask(""), 20);
    EXPECT_EQ(SetMCastMask(std::string(1025, '1').c_str()), 26);

    unsigned char group[16] = {239, 1, 1, 1};
    // The group is changed in place: its first byte stays and the other three come from the host
    // address.
    applyMcstAddr(AF_INET, group, v4("10.20.30.40").bytes);
    EXPECT_EQ(groupText(*reinterpret_cast<InAddr16*>(group)), "239.20.30.40");
    unsigned char bcast[16];
    EXPECT_EQ(applyBcstAddr(AF_INET, v4("10.20.30.40").bytes, bcast), 0);
    EXPECT_EQ(bcast[3], 255);
    EXPECT_EQ(applyMcstAddr(AF_UNIX, group, group), 69);
}

TEST_F(NetSettings, FilesThenEnvironment)
{
    writeFile(path("mcastaddr.csv"), "ADDRESS\n239.7.0.0\n");
    // Unlike an unreadable entry given to SetMCastMask, the bad row here stays in the list, hence
    // the count of 2 below.
    writeFile(path("mcastmask.csv"), "ADDRESS,PATTERN\n238.0.0.0,198.51.0.0\nnot-an-address,10.0.0.0\n");
    setenv("KOSP_GCAST_ADDR", "239.8.0.0", 1);
    initIpFromEnv();
    unsetenv("KOSP_GCAST_ADDR");
    EXPECT_STREQ(GetMCastAddr(), "239.8.0.0");   // the environment wins
    MCastAddrLstEntry list[4];
    ASSERT_EQ(getMCastAddrList(list, 4), 2);
    EXPECT_STREQ(list[0].addressText, "238.0.0.0");
    const InAddr16 host = v4("198.5.6.7");
    // The host falls under the first row, so its group starts with 238 instead of the 239 from the
    // environment.
    EXPECT_EQ(groupText(fixMcastHaddr(host.bytes, 0)), "238.5.6.7");
    const InAddr16 other = v4("10.0.0.9");
    EXPECT_EQ(groupText(fixMcastHaddr(other.bytes, 0)), "239.0.0.9");   // the bad row matches nothing
}

TEST_F(NetSettings, MulticastOnLoopbackWithSharedMembership)
{
    // Joining on loopback keeps the test independent of the machine's network cards and routes.
    ASSERT_EQ(SetMulticastInterface("127.0.0.1"), 0);
    {
        // Client ports from a free one.
        const int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Port 0 lets the system choose a free port. The probe is closed before its number becomes
        // the client port, or it would still occupy it.
        bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(probe, reinterpret_cast<sockaddr*>(&a), &n);
        close(probe);
        SetClnUDPPort(ntohs(a.sin_port));
    }
    int receiver = 0;
    ASSERT_EQ(setupUdpSocket(&receiver, AF_INET, 0, 0, 65536, 0), 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // The port is read back from the socket rather than assumed to be the one chosen above.
    getsockname(receiver, reinterpret_cast<sockaddr*>(&bound), &length);
    const InAddr16 group = v4("239.255.77.1");
    int users = 0;
    kosp::hooks::multicastGroupUsers.install([](int, const unsigned char*, int) { return 0; });
    ASSERT_EQ(attachPortToMulticastGroup(receiver, 0, group.bytes, "test"), 0);

    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr loop{};
    inet_pton(AF_INET, "127.0.0.1", &loop);
    // The sender must use loopback as well, otherwise the routing table picks the interface and
    // the receiver may get nothing.
    ASSERT_EQ(setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &loop, sizeof loop), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = bound.sin_port;
    std::memcpy(&to.sin_addr, group.bytes, 4);
    ASSERT_EQ(sendto(sender, "mcast", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    pollfd p{receiver, POLLIN, 0};
    // Waiting at most five seconds turns a lost datagram into a failure instead of a recv that
    // blocks forever.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char got[16] = {};
    EXPECT_EQ(recv(receiver, got, sizeof got, 0), 5);
    EXPECT_STREQ(got, "mcast");

    // Another user still holds the group: detaching leaves it joined.
    kosp::hooks::multicastGroupUsers.install([](int, const unsigned char*, int) { return 2; });
    EXPECT_EQ(detachPortFromMulticastGroup(receiver, 0, group.bytes, "test"), 0);
    // The result 0 of the detach alone would not show that the membership survived; a second
    // datagram arriving does.
    ASSERT_EQ(sendto(sender, "again", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(recv(receiver, got, sizeof got, 0), 5);
    kosp::hooks::multicastGroupUsers.install(nullptr);
    // With no hook to report other users, this detach really leaves the group, which the 137 of
    // the repeated call confirms.
    EXPECT_EQ(detachPortFromMulticastGroup(receiver, 0, group.bytes, "test"), 0);
    EXPECT_EQ(detachPortFromMulticastGroup(receiver, 0, group.bytes, "test"), 137);   // no longer a member
    const InAddr16 zero{};
    // An all-zero group address is refused with 138.
    EXPECT_EQ(attachPortToMulticastGroup(receiver, 0, zero.bytes, "test"), 138);
    (void)users;
    close(sender);
    close(receiver);
}

} // namespace
