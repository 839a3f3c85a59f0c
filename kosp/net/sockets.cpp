/*
 * Opens and checks the UDP sockets, learns the host's own address and the multicast groups derived
 * from it, and builds, reads and compares IPv4 and IPv6 socket addresses. The own address, the
 * groups, the interface list and the settings from file and environment are worked out on first
 * use and then kept in file-level variables until resetSockets clears them. setupUdpSocket starts
 * that work when its caller asks, and binds either a given port or the next free client port. On
 * top of it tUDPCallTo makes a blocking request and answer exchange over one shared socket, while
 * getUnixTime asks a remote host over a TCP connection of its own.
 */
#include "kosp/net/sockets.h"
#include "kosp/net/net_reset.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include "kosp/net/csv.h"
#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/send_path.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/tcp_buckets.h"

// Zero until determineAddresses fills it. An IPv4 group takes the first 4 bytes, an IPv6 group all
// 16.
unsigned char tMCastAddr[16] = {};
unsigned char tMCastAddrLegacy[16] = {};
unsigned char tGCastAddrLegacy[16] = {};
// Destination made from tMCastAddr and gtGCastPort; the port is read when determineAddresses runs.
sockaddr_storage tGCastSckAddr = {};
// 0 means no socket yet: tUDPCallTo opens it on first use, and later calls share it until
// resetSockets closes it.
std::atomic<int> udpSyncSck{0};

// The myaddr.csv reader of the network settings.
int readSrvIPAddressFile(const char* directory, const char* fileName, char* out40);

namespace {

// Recursive because setupUdpSocket holds it while determineAddresses runs, and that calls
// getmyipaddr, which takes it again.
std::recursive_mutex gLock;   // the once-computed addresses and the buffer-space log
bool gAddressesDetermined = false;
// Separate from gAddressesDetermined: getmyipaddr can learn the address on its own, without the
// multicast groups being derived.
bool gMyAddrKnown = false;
unsigned char gMyAddr[16] = {};
char gMyipAddrBuffer[41] = "";
int gNextClientPort = 0;   // 0: start at gtUDPClnPort
// Only a target for the route lookup in learnMyAddress, which sends nothing to it.
char gRouteProbe[40] = "192.0.2.1";
int gSrvIPAddrResult = -1;   // -1: not read yet
bool gInterfacesRead = false;
int gInterfacesResult = 0;
LocalInterfaceAddresses gInterfaces = {};
// learnMyAddress parses this back into bytes after GetThisFecAddresses has filled it; empty means
// no IPv6 address was found.
char gIpv6Text[40] = "";
// Holds complete log lines, so a shortfall with another caption, direction or size is still
// reported.
std::set<std::string> gBufferSpaceLogged;
// The subId of the last answer tUDPCallTo accepted, by which it recognises a repeated one.
int gLastSyncIndex = 65535;
std::atomic<int> gTimePort{37};
std::atomic<int> gTimeLogCount{0};
sockaddr_storage gTimeServer = {};

// Counts the address bytes alone, unlike getInAddrLen.
int familyLength(int family) { return family == AF_INET6 ? 16 : 4; }

// Learns the own address (the first call decides).
void learnMyAddress()
{
    // Sources are tried in order, each only when those before it gave nothing: loopback when
    // standing alone, the configured address, the host name, then the interface list for IPv6 or
    // the routing table for IPv4. If all fail, the address stays zero and is kept as known all the
    // same, so the search is not repeated before resetSockets.
    const int family = gAfInet.load();
    unsigned char address[16] = {};
    bool found = false;
    if (gSystemRunningStandAlone.load()) {
        inet_pton(family, family == AF_INET6 ? "::1" : "127.0.0.1", address);
        found = true;
    }
    if (!found && getSrvIPAddr() == 0 && gtEthrAddr[0] != 0) {
        // A colon marks the configured address as IPv6, and the process-wide family is switched to
        // match it.
        const int f = std::strchr(gtEthrAddr, ':') != nullptr ? AF_INET6 : AF_INET;
        if (f != family) SetAfInet(f);
        found = inet_pton(f, gtEthrAddr, address) == 1;
    }
    if (!found) {
        char host[31] = {};
        // One byte is held back so that the zeroed array still ends the name, as gethostname need
        // not terminate one that fills the buffer.
        if (gethostname(host, sizeof host - 1) == 0) {
            addrinfo hints{};
            hints.ai_family = family;
            hints.ai_socktype = SOCK_DGRAM;
            addrinfo* result = nullptr;
            if (getaddrinfo(host, nullptr, &hints, &result) == 0 && result != nullptr) {
                sockaddr_storage sa{};
                std::memcpy(&sa, result->ai_addr, result->ai_addrlen);
                std::memcpy(address, getInAddr(&sa), static_cast<size_t>(familyLength(family)));
                // A name that resolves to the any address counts as not found, and the next source
                // is tried.
                found = !isInAddrAny(&sa);
            }
            if (result != nullptr) freeaddrinfo(result);
        }
    }
    if (!found && family == AF_INET6) {
        LocalInterfaceAddresses ifs{};
        if (GetThisFecAddresses(&ifs) == 0 && gIpv6Text[0] != 0) found = inet_pton(AF_INET6, gIpv6Text, address) == 1;
    }
    if (!found && family == AF_INET) {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            sockaddr_in probe{};
            probe.sin_family = AF_INET;
            probe.sin_port = htons(7);
            // Connecting a UDP socket sends no packet. It makes the system pick a route and with
            // it a local address, which getsockname then reads.
            if (inet_pton(AF_INET, gRouteProbe, &probe.sin_addr) == 1 &&
                connect(s, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0) {
                sockaddr_in local{};
                socklen_t length = sizeof local;
                if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0)
                    std::memcpy(address, &local.sin_addr, 4);
            }
            close(s);
        }
    }
    std::memcpy(gMyAddr, address, sizeof gMyAddr);
    // gAfInet is loaded again, since a configured address of the other family may have switched it
    // above.
    inet_ntop(gAfInet.load(), gMyAddr, gMyipAddrBuffer, sizeof gMyipAddrBuffer);
    gMyAddrKnown = true;
}

void determineAddresses()
{
    // Comes first because learning the address may switch gAfInet, and everything below is built
    // for the family loaded after it.
    const unsigned char* own = getmyipaddr();
    feclog("determined local host ip address to be : %.40s", getmyipaddrstr());
    const int family = gAfInet.load();
    if (family == AF_INET) inet_pton(AF_INET, "238.1.1.1", tMCastAddrLegacy);
    const InAddr16 group = fixMcastHaddr(own, gMultiCastUseLegacyRules.load());
    std::memcpy(tMCastAddr, group.bytes, 16);
    char groupText[48] = {};
    inet_ntop(family, tMCastAddr, groupText, sizeof groupText);
    const char* base = GetMCastAddr();
    // A base group that the application did not set follows the own group.
    if (std::strcmp(base, "239.1.1.1") == 0 || std::strcmp(base, "ff05::") == 0 || gMultiCastUseLegacyRules.load())
        SetMCastAddr(groupText);
    sckadr_in(&tGCastSckAddr, tMCastAddr, gtGCastPort.load(), family);
    if (family == AF_INET) inet_pton(AF_INET, "238.1.1.0", tGCastAddrLegacy);
    inetAddressFromText(GetNetSrvAddr(), tNetSrvAddr);
    if (gtEthrAddr[0] != 0) inetAddressFromText(gtEthrAddr, tEthrAddr);
}

int setBuffer(int s, int option, int bytes) { return setsockopt(s, SOL_SOCKET, option, &bytes, sizeof bytes); }

} // namespace

// Returns 0 with the open socket in *socketVariable, which the caller then owns, 20 for a null
// pointer, or 131 with 0 stored there. Port 0 asks for a client port: the search goes upwards from
// the one after the last handed out. With gtUDPClnPort at 8000, and 8000 and 8001 taken, it binds
// 8002 and the next search starts at 8003.
int setupUdpSocket(int* socketVariable, int family, int port, int determine, int receiveBytes, int sendBytes)
{
    initIpFromEnv();
    {
        std::lock_guard<std::recursive_mutex> lock(gLock);
        if (determine && !gAddressesDetermined) {
            // Set before the work, so that a nested call on this thread, which the recursive mutex
            // lets through, does not start it again.
            gAddressesDetermined = true;
            determineAddresses();
        }
    }
    // Checked after the addresses, so a call with determine set and no socket variable still works
    // them out.
    if (socketVariable == nullptr) {
        rprtSckErr("setupUdpSocket", "no socket", 0, 0, 0, nullptr);
        return 20;
    }
    char caption[64];
    std::snprintf(caption, sizeof caption, "UDP PORT %d: ", port);
    int bindPort = port;
    if (port == 0) {
        std::lock_guard<std::recursive_mutex> lock(gLock);
        if (gNextClientPort == 0) gNextClientPort = gtUDPClnPort.load();
        bindPort = gNextClientPort;
    }
    // Bounds only the search for a client port. With gtUDPClnPort at 8000 the last port it moves
    // on to is 17049.
    const int lastPort = gtUDPClnPort.load() + 9049;
    for (;;) {
        const char* failure = nullptr;
        const int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            failure = "socket";
        } else {
            const int on = 1;
            const int off = 0;
            // Cleared before the bind so that an IPv6 socket takes IPv4 traffic too, with those
            // peers shown as mapped addresses.
            if (family == AF_INET6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
                failure = "IPV6_V6ONLY";
            // Lets several sockets share one multicast port. Both options must be set before the
            // bind to have that effect.
            if (failure == nullptr && isMCastPort(port)) {
                if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) failure = "REUSEADDR";
                else if (setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) failure = "REUSEPORT";
            }
            if (failure == nullptr) {
                // A refused buffer size is only reported; the socket is used with what the system
                // gives.
                if (receiveBytes > 0 && setBuffer(s, SO_RCVBUF, receiveBytes) != 0)
                    rprtSckErr("setupUdpSocket", "RCVBUF", s, -1, 0, nullptr);
                if (sendBytes != 0 && setBuffer(s, SO_SNDBUF, sendBytes) != 0)
                    rprtSckErr("setupUdpSocket", "SNDBUF", s, -1, 0, nullptr);
                checkSckBufferSpace(s, caption, receiveBytes, sendBytes);
            }
            if (failure == nullptr && bindPort != 0) {
                sockaddr_storage sa{};
                sckadr_in(&sa, nullptr, bindPort, family);
                if (bind(s, reinterpret_cast<sockaddr*>(&sa), static_cast<socklen_t>(getInAddrLen(family))) != 0) {
                    if (port == 0 && bindPort < lastPort) {
                        // The failed socket is closed and the next port gets a new one, with its
                        // options set again. A fixed port is not retried.
                        close(s);
                        ++bindPort;
                        continue;
                    }
                    failure = "cannot bind";
                }
            }
        }
        if (failure != nullptr) {
            char text[96];
            std::snprintf(text, sizeof text, "%s%s", caption, failure);
            rprtSckErr("setupUdpSocket", text, s > 0 ? s : 0, -1, 0, nullptr);
            if (s >= 0) close(s);
            *socketVariable = 0;
            return 131;
        }
        if (port == 0) {
            std::lock_guard<std::recursive_mutex> lock(gLock);
            gNextClientPort = bindPort + 1;
        }
        *socketVariable = s;
        // determineAddresses, run above when asked for, fills tNetSrvAddr from its text setting
        // before it is used here.
        if (port != 0 && port == gtNetSrvPort.load())
            attachPortToMulticastGroup(s, port, tNetSrvAddr, "services");
        feclog("%s bound to %d (socket %d %sblocking)", caption, bindPort, s, " ");
        return 0;
    }
}

// Points to gMyAddr, 4 bytes for IPv4 or 16 for IPv6, in network order. The pointer stays valid,
// but resetSockets zeroes the bytes until the next call learns them again.
const unsigned char* getmyipaddr()
{
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (!gMyAddrKnown) learnMyAddress();
    return gMyAddr;
}

const char* getmyipaddrstr()
{
    // Called for its effect: it fills gMyipAddrBuffer if nobody has asked for the address yet.
    getmyipaddr();
    return gMyipAddrBuffer;
}

const char* getMyIpAddrText() { return getmyipaddrstr(); }

const char* GetMyIpAddress()
{
    // The copy keeps callers from holding gMyipAddrBuffer itself; every call rewrites the same
    // copy.
    static char copy[64];
    std::snprintf(copy, sizeof copy, "%s", getmyipaddrstr());
    return copy;
}

// Takes effect only when set before the own address is learned, and then only if the search gets
// as far as the route lookup. 72 for null or a text that isInvalidIpV4Addr refuses.
int SetRouteProbeAddress(const char* address)
{
    if (address == nullptr || isInvalidIpV4Addr(address) != 0) return 72;
    std::lock_guard<std::recursive_mutex> lock(gLock);
    std::snprintf(gRouteProbe, sizeof gRouteProbe, "%s", address);
    return 0;
}

// 0 when gtEthrAddr holds a configured address, the file winning over FEC_ADDRESS; 12 when neither
// gives one. The multicast group and the packet MTU are taken from the environment in both cases.
// With no setting found at all nothing is kept, and the next call looks again.
int getSrvIPAddr()
{
    if (gSrvIPAddrResult >= 0) return gSrvIPAddrResult;
    // Any setting found ends the reading: one applied once is not applied
    // again over what the application set since (the packet MTU).
    bool found = false;
    if (const char* v = std::getenv("FEC_GCAST_ADDR")) {
        found = true;
        SetMCastAddr(v);
        feclog("set fec globals multicast address from environment : %s", v);
    }
    if (const char* v = std::getenv("FEC_PACKETMTU")) {
        found = true;
        const long mtu = std::strtol(v, nullptr, 10);
        // Ignores 512 and below, and also text without a leading number, which strtol turns into
        // 0.
        if (mtu > 512) {
            feclog("set packet mtu from environment : %s", v);
            if (mtu <= 65536) SetPacketMTU(static_cast<int>(mtu));
        }
    }
    // Cleared first, so that an address left from earlier cannot pass for one read now.
    std::memset(gtEthrAddr, 0, sizeof gtEthrAddr);
    char dbPath[160];
    std::snprintf(dbPath, sizeof dbPath, "%s", GetFecHome());
    if (dbPath[0] != 0) assertPathDelimiter(dbPath, static_cast<int>(std::strlen(dbPath)));
    char address[41] = {};
    if (readSrvIPAddressFile(dbPath, "myaddr.csv", address) == 0 && address[0] != 0) {
        std::snprintf(gtEthrAddr, sizeof gtEthrAddr, "%.32s", address);
        feclog("set fec address from file : %s", gtEthrAddr);
        return gSrvIPAddrResult = 0;
    }
    if (const char* v = std::getenv("FEC_ADDRESS")) {
        std::snprintf(gtEthrAddr, sizeof gtEthrAddr, "%.16s", v);
        feclog("set fec address from environment : %s", gtEthrAddr);
        return gSrvIPAddrResult = 0;
    }
    if (found) gSrvIPAddrResult = 12;
    return 12;
}

// 0 when an IPv4 or IPv6 address was found, 69 when neither was, 66 when the system gave no list.
// 66 leaves *entry untouched and is not kept, so the next call tries again; the other two results
// are kept together with the list.
int GetThisFecAddresses(LocalInterfaceAddresses* entry)
{
    if (!gInterfacesRead) {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return 66;
        gInterfacesRead = true;
        bool v4 = false;
        bool v6 = false;
        char v4Text[16] = "";
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            // Skips entries without an address, interfaces that are down and every name that
            // begins with lo. Of what is left, the first IPv4 and the first IPv6 address win.
            if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP) || std::strncmp(i->ifa_name, "lo", 2) == 0) continue;
            if (i->ifa_addr->sa_family == AF_INET && !v4) {
                const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
                if (a->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) continue;
                std::memcpy(gInterfaces.ipv4, &a->sin_addr, 4);
                inet_ntop(AF_INET, &a->sin_addr, v4Text, sizeof v4Text);
                v4 = true;
            } else if (i->ifa_addr->sa_family == AF_INET6 && !v6) {
                const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
                if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) continue;
                inet_ntop(AF_INET6, &a->sin6_addr, gIpv6Text, sizeof gIpv6Text);
                v6 = true;
            } else if (i->ifa_addr->sa_family == AF_PACKET && std::strcmp(i->ifa_name, "en0") == 0) {
                const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
                // Without a 6-byte address on that interface the field stays zero, and the log
                // shows twelve zeros.
                if (ll->sll_halen == 6) std::memcpy(gInterfaces.hardware, ll->sll_addr, 6);
            }
        }
        freeifaddrs(list);
        gInterfacesResult = v4 || v6 ? 0 : 69;
        if (gInterfacesResult == 0) {
            // The IPv6 text wins when both kinds were found.
            std::snprintf(gInterfaces.text, sizeof gInterfaces.text, "%s", v6 ? gIpv6Text : v4Text);
            char hw[13];
            // Each round writes two digits and a terminator that the next round overwrites: byte 5
            // goes to hw + 10 and ends the text in hw[12].
            for (int k = 0; k < 6; ++k) std::snprintf(hw + 2 * k, 3, "%02X", gInterfaces.hardware[k]);
            feclog("interface %16s bound to %.16s%s%s", hw, v4Text, v4 && v6 ? " and " : "", v6 ? gIpv6Text : "");
        }
    }
    if (entry != nullptr) *entry = gInterfaces;
    return gInterfacesResult;
}

int tUDPCall(int serverIndex, char* buffer, int length, int timeoutMs)
{
    // Starts as zero, so an index for which the hook fills in nothing ends in code 55 from
    // tUDPCallTo.
    unsigned char address[16] = {};
    int portOffset = 0;
    kosp::hooks::serverAddress(serverIndex, address, &portOffset);
    return tUDPCallTo(address, portOffset, buffer, length, timeoutMs);
}

namespace {
// Compares only family, port and address. Whole structures would also differ in padding and, for
// IPv6, in flow label and scope.
bool samePeer(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
    }
    return false;
}
} // namespace

// buffer holds the request on entry and receives the answer, so it needs room for 1466 bytes
// however short the request is. 0 for an answer, 45 for none in time, 46 for a malformed one, 55
// for a zero address, 94 when the answer carries that code, 131 for a socket error; a failed send
// returns the code of sendIpData. Other completion codes are left for the caller to find in the
// buffer.
int tUDPCallTo(const unsigned char* address, int portOffset, char* buffer, int length, int timeoutMs)
{
    int s = udpSyncSck.load();
    if (s <= 0) {
        if (setupUdpSocket(&s, gAfInet.load(), 0, 0, 4096, 4096) != 0) {
            rprtSckErr("tUDPCall", "setupUdpSocket", 0, -1, 0, nullptr);
            return 131;
        }
        udpSyncSck.store(s);
    }
    // Late answers of earlier calls go first.
    char drop[1466];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        // A zero time-out only looks, so the loop ends as soon as nothing is waiting.
        if (poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
        if (recv(s, drop, sizeof drop, 0) < 0) break;
    }
    const int family = gAfInet.load();
    bool zero = true;
    for (int i = 0; i < familyLength(family); ++i) zero = zero && address[i] == 0;
    if (zero) return 55;
    PeerRecord peer{};
    std::memcpy(peer.name, "SYNC", 4);   // the rest of the record is zero
    sckadr_in(&peer.address, address, gtUDPPort.load() + portOffset, family);
    peer.socket = s;
    peer.transport = family == AF_INET6 ? 512 : 8;
    const int sent = sendIpData(&peer, buffer, length, 0, peer.transport, 0, 0);
    if (sent != 0) return sent;
    // Datagrams dropped on the way do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{s, POLLIN, 0};
        // Worked out anew each round. With 100 ms allowed and a stray datagram at 30 ms, the next
        // poll waits at most 70 ms. Once nothing is left, n is 0 without a poll and the call ends
        // with 45.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        const int n = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (n == 0) return 45;
        if (n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            rprtSckErr("tUDPCall", "select", s, n < 0 ? -1 : 0, 0, nullptr);
            return 131;
        }
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = recvfrom(s, buffer, 1466, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got <= 0) return 131;
        // Only the peer asked may answer; anything else is dropped.
        if (!samePeer(from, peer.address)) continue;
        RspHdrStruct header{};
        ResponseSummary summary{};
        const int level = prepIncomingResponseHdr(&header, &summary, buffer, static_cast<int>(got), 0);
        // The size stated in the header must be the size that arrived, which also rejects a
        // datagram cut off at 1466 bytes.
        if (level <= 4 || header.totalSizeBytes != static_cast<uint32_t>(got)) return 46;
        // Returned before the duplicate check, so such an answer does not become the last accepted
        // subId.
        if ((summary.compCode & 0xfff) == 94) return 94;
        std::lock_guard<std::recursive_mutex> lock(gLock);
        // A copy of the previous answer can still arrive after the draining above. It has
        // overwritten the buffer, but the next datagram replaces it.
        if (summary.subId == gLastSyncIndex) continue;   // a late duplicate
        gLastSyncIndex = summary.subId;
        return 0;
    }
}

int SetTimeServicePort(int port)
{
    if (port <= 0 || port > 65535) return 20;
    gTimePort.store(port);
    return 0;
}

// Seconds since 1970, or 0 on failure; a null host gives the local clock. A remote host is asked
// by the TIME protocol over TCP. The socket is non-blocking so that connecting and reading can be
// bounded by deadlines in whole seconds, counted from start.
uint32_t getUnixTime(const char* host)
{
    if (gTimeLogCount.fetch_add(1) == 0) feclog("using TIME Server %s", host != nullptr ? host : "local host");
    if (host == nullptr) return static_cast<uint32_t>(time(nullptr));
    char service[16];
    std::snprintf(service, sizeof service, "%d", gTimePort.load());
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, service, &hints, &result) == 0 && result != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(gLock);
        // Kept between calls: when a later lookup fails, the address from the last successful one
        // is used.
        std::memcpy(&gTimeServer, result->ai_addr, result->ai_addrlen);
    }
    if (result != nullptr) freeaddrinfo(result);
    sockaddr_storage server{};
    {
        std::lock_guard<std::recursive_mutex> lock(gLock);
        server = gTimeServer;
    }
    int code = 0;
    uint32_t answer = 0;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        rprtSckErr("getUnixTime", "socket", 0, -1, 0, nullptr);
        code = 110;
    } else if (fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) != 0) {
        rprtSckErr("getUnixTime", "soioctl", s, -1, 0, nullptr);
        code = 110;
    } else {
        const time_t start = time(nullptr);
        // Connected, or the deadline passed: start second plus one.
        if (connect(s, reinterpret_cast<sockaddr*>(&server), sizeof(sockaddr_in)) != 0 && errno != EINPROGRESS) {
            rprtSckErr("getUnixTime", "connect", s, -1, 0, nullptr);
            code = 109;
        } else {
            pollfd p{s, POLLOUT, 0};
            // With start at 100, this gives 2000 ms while the clock shows 100 and 1000 ms once it
            // shows 101.
            const int remaining = static_cast<int>((start + 2 - time(nullptr)) * 1000);
            int error = 0;
            socklen_t len = sizeof error;
            // Writable does not mean connected: a refused connection ends the poll too, and only
            // SO_ERROR tells the two apart.
            if (poll(&p, 1, remaining > 0 ? remaining : 0) != 1 ||
                getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
                rprtSckErr("getUnixTime", "connect", s, error, 0, nullptr);
                code = 109;
            } else {
                unsigned char bytes[4];
                int got = 0;
                // TCP may deliver the 4 bytes in pieces, so reading goes on until all are there.
                while (got < 4 && code == 0) {
                    pollfd r{s, POLLIN, 0};
                    // 1000 while the clock shows the start second; 0 in the next one, when poll
                    // still takes what has already arrived; negative after that, which ends in 98.
                    const int left = static_cast<int>((start + 1 - time(nullptr)) * 1000);
                    if (left < 0 || poll(&r, 1, left > 0 ? left : 0) != 1) {
                        // The answer must come while the clock shows the start second.
                        if (time(nullptr) <= start) continue;
                        code = 98;
                        break;
                    }
                    const ssize_t n = recv(s, bytes + got, static_cast<size_t>(4 - got), 0);
                    if (n <= 0) code = 98;
                    else got += static_cast<int>(n);
                }
                if (code == 98) rprtSckErr("getUnixTime", "soread", s, 0, 0, nullptr);
                // The answer is big-endian and counts from 1900; 2208988800 is the number of
                // seconds from then to 1970. The bytes 83 AA 7E 81 (hex) give 1.
                if (code == 0)
                    answer = (uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3]) -
                             2208988800u;
            }
        }
    }
    if (s >= 0) close(s);
    if (code == 0) {
        static std::atomic<int> logged{0};
        if (!logged.exchange(1)) feclog("got time from %s", host);
        return answer;
    }
    // The counter rises with every call, failed or not, so this line is confined to the first few
    // calls.
    if (gTimeLogCount.load() <= 3) feclog("get time from %s : %.32s", host, cc2str(code));
    return 0;
}

// Takes the address in network order and the port in host order. 55 for a null address still
// leaves a complete any address, which setupUdpSocket relies on for its bind; 69 for another
// family leaves socketAddress untouched.
int sckadr_in(sockaddr_storage* socketAddress, const unsigned char* address, int port, int family)
{
    if (family == AF_INET) return ip4adr(socketAddress, address, port);
    if (family == AF_INET6) return ip6adr(socketAddress, address, port);
    return 69;
}

int ip4adr(sockaddr_storage* socketAddress, const unsigned char* address, int port)
{
    std::memset(socketAddress, 0, sizeof *socketAddress);
    auto* a = reinterpret_cast<sockaddr_in*>(socketAddress);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (address == nullptr) {
        // The any address, fit for a bind; no peer's address.
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        return 55;
    }
    std::memcpy(&a->sin_addr, address, 4);
    return a->sin_addr.s_addr == 0 ? 55 : 0;
}

int ip6adr(sockaddr_storage* socketAddress, const unsigned char* address, int port)
{
    // Flow label and scope stay zero, so a link-local address gets no interface from here.
    std::memset(socketAddress, 0, sizeof *socketAddress);
    auto* a = reinterpret_cast<sockaddr_in6*>(socketAddress);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (address == nullptr) {
        // The any address, fit for a bind; no peer's address.
        a->sin6_addr = in6addr_any;
        return 55;
    }
    std::memcpy(&a->sin6_addr, address, 16);
    return address[0] == 0 && address[15] == 0 ? 55 : 0;
}

// Points into the structure itself, so writing through it changes the address. ss_family must be
// set first: any value but AF_INET6 is taken as IPv4.
unsigned char* getInAddr(sockaddr_storage* socketAddress)
{
    if (socketAddress->ss_family == AF_INET6)
        return reinterpret_cast<unsigned char*>(&reinterpret_cast<sockaddr_in6*>(socketAddress)->sin6_addr);
    return reinterpret_cast<unsigned char*>(&reinterpret_cast<sockaddr_in*>(socketAddress)->sin_addr);
}

const unsigned char* getInAddr(const sockaddr_storage* socketAddress)
{
    // The cast only shares the code above; the result is const again.
    return getInAddr(const_cast<sockaddr_storage*>(socketAddress));
}

// Gives the port in host order, and 0 for null or a family other than the two IP ones.
int inetPort(const sockaddr_storage* socketAddress)
{
    if (socketAddress == nullptr) return 0;
    if (socketAddress->ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(socketAddress)->sin6_port);
    if (socketAddress->ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(socketAddress)->sin_port);
    return 0;
}

// The size of the whole socket address, as bind takes it, not of the address bytes in it.
int getInAddrLen(int family)
{
    if (family == AF_UNIX) return 106;
    return family == AF_INET6 ? 28 : 16;
}

// 0 means equal port and address. -1 also stands for different ports or for a first address that
// is not IP, so the result gives no sort order.
int sckadrcmp(const sockaddr_storage* a, const sockaddr_storage* b)
{
    if (a->ss_family != AF_INET && a->ss_family != AF_INET6) return -1;
    if (inetPort(a) != inetPort(b)) return -1;
    const int n = a->ss_family == AF_INET6 ? 16 : 4;
    const int c = std::memcmp(getInAddr(a), getInAddr(b), static_cast<size_t>(n));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// text needs 48 bytes with a port and 41 without. An IPv6 address gets no brackets, so the port is
// what follows the last colon. 8, for null or a family inet_ntop does not know, leaves text
// untouched.
int inetStrAdr(const sockaddr_storage* socketAddress, char* text, int withPort)
{
    char address[INET6_ADDRSTRLEN] = {};
    if (socketAddress == nullptr ||
        inet_ntop(socketAddress->ss_family, getInAddr(socketAddress), address, sizeof address) == nullptr)
        return 8;
    if (withPort)
        std::snprintf(text, 48, "%.40s:%d", address, inetPort(socketAddress));
    else
        std::snprintf(text, 41, "%.40s", address);
    return 0;
}

// Asks for the port as well, so text needs the full 48 bytes.
int GetInetAddress(const sockaddr_storage* socketAddress, char* text)
{
    if (socketAddress == nullptr || text == nullptr) return 20;
    return inetStrAdr(socketAddress, text, 1);
}

// Keeps family and port; the family already set decides how many bytes are cleared.
void setInAddrAny(sockaddr_storage* socketAddress)
{
    std::memset(getInAddr(socketAddress), 0, socketAddress->ss_family == AF_INET6 ? 16 : 4);
}

int isInAddrAny(const sockaddr_storage* socketAddress)
{
    const int n = socketAddress->ss_family == AF_INET6 ? 16 : 4;
    const unsigned char* a = getInAddr(socketAddress);
    for (int i = 0; i < n; ++i)
        if (a[i] != 0) return 0;
    return 1;
}

void setInAddrLoopback(sockaddr_storage* socketAddress)
{
    if (socketAddress->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(socketAddress)->sin6_addr = in6addr_loopback;
    else
        reinterpret_cast<sockaddr_in*>(socketAddress)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

int isInAddrLoopback(const sockaddr_storage* socketAddress)
{
    if (socketAddress->ss_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(socketAddress)->sin6_addr) ? 1 : 0;
    return reinterpret_cast<const sockaddr_in*>(socketAddress)->sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? 1 : 0;
}

// Such an error tells of a datagram or its destination and leaves a UDP socket usable, which one
// like EBADF does not.
bool isDatagramReport(int error)
{
    // The errors the system gives ICMP errors (and their ICMPv6 kin).
    switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EPROTO:
    case EMSGSIZE:
    case EOPNOTSUPP:
    case EACCES: return true;
    default: return false;
    }
}

// If getsockopt fails, the zero set first remains, and checkSckBufferSpace then reports a
// shortfall for any size that was asked for.
void socketBufferSpace(int socket, int* receive, int* send)
{
    *receive = 0;
    *send = 0;
    socklen_t length = sizeof *receive;
    getsockopt(socket, SOL_SOCKET, SO_RCVBUF, receive, &length);
    // getsockopt writes the length back, so it is set again for the second call.
    length = sizeof *send;
    getsockopt(socket, SOL_SOCKET, SO_SNDBUF, send, &length);
}

// A size of 0 or less leaves the system's default. A refusal is reported but not returned, so the
// caller carries on with the space it got.
void setSckBufferSpace(int socket, const char* caller, const char* caption, int receiveBytes, int sendBytes)
{
    if (receiveBytes > 0 && setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes) != 0)
        rprtSckErr(caller, "SO_RCVBUF", socket, -1, 0, nullptr);
    if (sendBytes > 0 && setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes) != 0)
        rprtSckErr(caller, "SO_SNDBUF", socket, -1, 0, nullptr);
    checkSckBufferSpace(socket, caption, receiveBytes, sendBytes);
}

void checkSckBufferSpace(int socket, const char* caption, int receiveBytes, int sendBytes)
{
    int receive;
    int send;
    socketBufferSpace(socket, &receive, &send);
    // A shortfall is told once: sockets of one kind all get the same.
    const auto report = [caption](const char* way, int requested, int assigned) {
        // Linux reads back twice the size it granted. With a system limit of 212992, a request for
        // 1000000 reads 425984 and is logged, while one for 4096 reads 8192 and is not.
        if (requested <= 0 || assigned >= requested) return;
        char text[160];
        std::snprintf(text, sizeof text, "%s %s: requested %d bytes buffer space, assigned %d bytes !", caption, way,
                      requested, assigned);
        {
            std::lock_guard<std::recursive_mutex> lock(gLock);
            // insert tests and records in one step, so of two threads with the same line only one
            // logs it, after the lock is released.
            if (!gBufferSpaceLogged.insert(text).second) return;
        }
        feclogEx(1, "%s", text);
    };
    report("receive", receiveBytes, receive);
    report("send", sendBytes, send);
}

namespace kosp::net::detail {

// Puts the kept values back to their initial state, so that the next use reads settings,
// interfaces and addresses again. Sockets that setupUdpSocket gave to other callers are not
// touched. A newly added kept value needs a line here too, or it outlives the reset.
void resetSockets()
{
    // exchange hands the socket to one caller only, so it is closed once.
    const int s = udpSyncSck.exchange(0);
    if (s > 0) close(s);
    std::lock_guard<std::recursive_mutex> lock(gLock);
    gAddressesDetermined = false;
    gMyAddrKnown = false;
    std::memset(gMyAddr, 0, sizeof gMyAddr);
    gMyipAddrBuffer[0] = 0;
    gNextClientPort = 0;
    std::snprintf(gRouteProbe, sizeof gRouteProbe, "192.0.2.1");
    gSrvIPAddrResult = -1;
    gInterfacesRead = false;
    gInterfacesResult = 0;
    gInterfaces = {};
    gIpv6Text[0] = 0;
    gBufferSpaceLogged.clear();
    gLastSyncIndex = 65535;
    gTimePort = 37;
    gTimeLogCount = 0;
    gTimeServer = {};
    std::memset(tMCastAddr, 0, sizeof tMCastAddr);
    std::memset(tMCastAddrLegacy, 0, sizeof tMCastAddrLegacy);
    std::memset(tGCastAddrLegacy, 0, sizeof tGCastAddrLegacy);
    tGCastSckAddr = {};
}

} // namespace kosp::net::detail
