#include "kosp/net/server_transport.h"

#include "kosp/net/command_pipe.h"
#include "kosp/runtime/console_socket.h"
#include "kosp/net/net_reset.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/errqueue.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/send_path.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/send_ring.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"

std::atomic<int> gRespondToServiceRequests{0};
std::atomic<int> gAllowRemoteDebugging{0};
std::atomic<int> tcpConTblSize{32};
std::atomic<int> gTcpIdleConnectionTimeout{60};
std::atomic<int> dbgConTblSize{5};
std::atomic<int> gRunTransportInSeparateThread{1};
std::atomic<int> gSndIpBroadcastsOnly{0};
std::atomic<int> gPortOffset{0};
std::atomic<int> disallowSingleDelivery{0};
std::atomic<int> gSystemCycleDeadband{10};
std::atomic<int> gSystemCycleIdleTime{0};
std::atomic<int> gTimeFdIdle{0};
std::atomic<int> gIsCyclePollingMode{0};
std::atomic<unsigned> UDPcount{0};
std::atomic<int> tcpSrvSck{0};
std::atomic<int> tcpStrmSck{0};
std::atomic<int> dbgSrvSck{0};
std::atomic<int> udpSrvSck{0};
std::atomic<SocketAcceptEntryFunction> socketAcceptEntryFcn{nullptr};
std::atomic<int> gInitIPServicesDone{0};

namespace {

constexpr int kPollSetSize = 256;
constexpr int kTcpBufferBytes = 16384;

// The connection tables, guarded together: the intake changes them, the
// send threads close connections in them.
std::mutex gTableLock;
std::vector<SckTblEntry> tcpSckTbl;   // capacity fixed at the server start
std::vector<SckTblEntry> dbgSckTbl;
// Each TCP connection by socket: when it last sent the server anything
// (monotonic ms; the idle ones without contracts make room for new callers)
// and its peer, which a connection keeps from its accept on.
struct TcpConnection {
    long long lastHeard = 0;
    sockaddr_storage peer{};
    // Output the socket did not take at once, sent as it drains (from
    // offset on), and when it last took any of it.
    std::string pending;
    size_t sentOfPending = 0;
    long long lastDrained = 0;
    // The socket took less than offered: it has no room until the cycle's
    // wait reports it writable, so the blocks of an answer queue without
    // asking it again each time.
    bool full = false;
    // Its close for unread output is under way (by the delivery or the
    // intake, whichever saw it first): logged once, sent nothing more.
    bool closing = false;
};
// A connection whose queued output stays unread this long, or grows past
// the limit, is closed: no send ever waits on one peer, and a peer that
// does not read cannot hold the server's memory either.
constexpr int kOutputStallMs = 3000;
// The bound leaves room for a few whole results on a stream connection,
// which carries each one in a single message.
// Room of a connection's queue kept after it drained: a value of a few
// megabytes, read again and again, is queued without growing it anew.
constexpr size_t kKeptOutputRoom = size_t{4} << 20;
size_t outputLimit() { return std::max<size_t>(size_t{8} << 20, 4 * static_cast<size_t>(GetWorkAreaSize())); }
std::unordered_map<int, TcpConnection> gTcpConnections;
// Callers the TCP table had no room for: each is answered "resources
// exhausted" for the request it sends within a second, then closed, so that
// it learns at once why rather than waiting out its call. A few at a time;
// beyond them a caller is closed at once.
struct RefusedConnection {
    int socket;
    sockaddr_storage peer;
    long long until;
    std::string bytes;
    bool whole;   // bytes hold one whole request
};
constexpr int kMaxRefused = 8;
constexpr int kRefusalWaitMs = 1000;
constexpr int kMaxRefusedRequest = 16384;
std::vector<RefusedConnection> gRefused;   // under gTableLock
// The refusals of a burst are logged once: the first, then the count of the
// burst once it is over (10 s without one).
constexpr int kRefusalBurstMs = 10000;
long long gLastRefusal = 0;
int gRefusedInBurst = 0;
long long gLastIdleSweep = 0;
int gTcpCapacity = 0;
int gDbgCapacity = 0;
std::vector<sockaddr_storage> IpBcstLst;
std::vector<pollfd> ext_pollfds;
std::atomic<int> gIntakeErrorRun{0};
std::atomic<long long> gLastTimeoutComputation{0};
std::atomic<int> gLastPollHadEvents{1};
std::vector<char> gWorkArea;

long long nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void setNow(timeval* tv)
{
    if (tv != nullptr) gettimeofday(tv, nullptr);
}

bool inTable(const std::vector<SckTblEntry>& table, int socket)
{
    for (const SckTblEntry& e : table)
        if (e.socket == socket) return true;
    return false;
}

int removeFromTable(std::vector<SckTblEntry>& table, int socket)
{
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].socket != socket) continue;
        table.erase(table.begin() + static_cast<long>(i));
        if (&table == &tcpSckTbl) gTcpConnections.erase(socket);
        return 1;
    }
    return 0;
}

// Notes that the connection sent something; its peer goes to peer. False
// for a socket that is not an accepted connection.
bool heardFrom(int socket, sockaddr_storage* peer)
{
    std::lock_guard<std::mutex> lock(gTableLock);
    const auto at = gTcpConnections.find(socket);
    if (at == gTcpConnections.end()) return false;
    at->second.lastHeard = nowMs();
    *peer = at->second.peer;
    return true;
}

// Whether the server holds a contract for a caller on the connection, asked
// under the kernel mutex that the intake changes contracts under.
bool holdsContract(int socket)
{
    if (WaitForMutex(hSystemKernelMutex, -1) != 0) return true;
    const bool holds = kosp::hooks::connectionHoldsContract(socket) != 0;
    ReleaseSystemMutex(hSystemKernelMutex);
    return holds;
}

// The TCP connections without contracts that sent nothing since before
// the given time, longest idle first.
std::vector<SckTblEntry> quietConnections(long long before)
{
    std::vector<std::pair<long long, SckTblEntry>> quiet;
    {
        std::lock_guard<std::mutex> lock(gTableLock);
        for (const SckTblEntry& e : tcpSckTbl) {
            const auto at = gTcpConnections.find(e.socket);
            const long long heard = at != gTcpConnections.end() ? at->second.lastHeard : 0;
            if (heard < before) quiet.push_back({heard, e});
        }
    }
    std::stable_sort(quiet.begin(), quiet.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SckTblEntry> out;
    for (const auto& q : quiet)
        if (!holdsContract(q.second.socket)) out.push_back(q.second);
    return out;
}

// Closes the connection idle longest that holds no contract, so that a
// new caller finds room; false when every connection holds one.
bool evictIdleConnection()
{
    const std::vector<SckTblEntry> quiet = quietConnections(nowMs() + 1);
    if (quiet.empty()) return false;
    feclogEx(1, "tcp connection table full: closing idle connection socket %d to make room", quiet.front().socket);
    CloseConnectionSocket(quiet.front().socket, quiet.front().transport, 1);
    return true;
}

// Closes the connections without contracts that sent nothing for the idle
// time-out; looked at once a second.
void closeIdleConnections()
{
    const int timeout = gTcpIdleConnectionTimeout.load();
    const long long now = nowMs();
    if (timeout <= 0 || now - gLastIdleSweep < 1000) return;
    gLastIdleSweep = now;
    for (const SckTblEntry& e : quietConnections(now - 1000LL * timeout)) {
        feclogEx(1, "closing tcp connection socket %d: idle for %d s without a contract", e.socket, timeout);
        CloseConnectionSocket(e.socket, e.transport, 1);
    }
}

// A failure of the server start: fatal unless the application asked to
// survive one.
int fatalSocketError(const char* step, int port)
{
    const int error = errno;
    char text[256];
    std::snprintf(text, sizeof text, "initIPServer() : %s", step);
    rprtSckErr("initIPServer", text, 0, error, 0, nullptr);
    std::snprintf(text, sizeof text, "initIPServer() : %s FATAL socket error (%d) with port offset %d (port %d)", step,
                  error, gPortOffset.load(), port);
    // Only a server opens these ports: its log takes the failure also when
    // the ports open before the server's cycle starts. Standard error too:
    // whoever started the server looks there first.
    SetRunAsServer();
    feclogEx(2, "%s", text);
    std::fprintf(stderr, "%s\n", text);
    if (DieFunction die = GetDieFunction()) die(text);
    if (consumeDieAnotherDay()) return 83;
    if (!gSufferInSilence.load()) dbglogLast("%s", text);
    exit(1);
}

bool isReadable(const pollfd& p) { return (p.revents & POLLIN) != 0; }
bool hasError(const pollfd& p) { return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0; }

} // namespace

namespace {

// The connection whose bytes the intake is framing. Its bucket holds the
// request being handed over and the rest of the bytes read: a close asked
// meanwhile (an answer that fails on a reset peer) waits until the framing
// lets go of it, whichever thread asks.
struct FramingState {
    int socket = 0;
    bool closeAsked = false;
    int transport = 0;
    int stopThread = 0;
};
std::mutex gFramingLock;
FramingState gFraming;

bool framingCloseAsked()
{
    std::lock_guard<std::mutex> lock(gFramingLock);
    return gFraming.closeAsked;
}

// A request of a caller the server's client table has no room for.
void refuseRequest(const sockaddr_storage& peer, int socket, int transport, const char* message, int length)
{
    PeerRecord caller{};
    caller.address = peer;
    caller.socket = socket;
    caller.transport = transport;
    kosp::hooks::refuseConsumerRequest(&caller, message, length);
}

int frameIntoBucket(TcpBucket* b, int socket, int transport, const char* data, int length, const sockaddr_storage& peer)
{
    int offset = 0;
    while (offset < length) {
        const int headerNeed = static_cast<int>(sizeof(ReqHdrStruct));
        if (b->messageLength == 0) {
            const int take = std::min(headerNeed - b->collected, length - offset);
            std::memcpy(b->buffer + b->collected, data + offset, static_cast<size_t>(take));
            b->collected += take;
            offset += take;
            if (b->collected < headerNeed) break;
            ReqHdrStruct header{};
            const int rc = peekIncomingRequestHdr(&header, b->buffer, b->collected);
            // A length below its header or above what one framed message
            // may carry cannot be framed.
            if (rc != 0 || header.totalSizeBytes < static_cast<uint32_t>(headerNeed) ||
                header.totalSizeBytes > static_cast<uint32_t>(b->bufferLength)) {
                msglog(14, "tcp bucket size %d, ptr %d -> %u bytes but nbytes = %d (from %d)!", b->bufferLength,
                       b->collected, header.totalSizeBytes, length, offset);
                b->collected = 0;
                return 14;
            }
            b->messageLength = static_cast<int>(header.totalSizeBytes);
        }
        const int take = std::min(b->messageLength - b->collected, length - offset);
        std::memcpy(b->buffer + b->collected, data + offset, static_cast<size_t>(take));
        b->collected += take;
        offset += take;
        if (b->collected < b->messageLength) break;
        // A connection closed meanwhile (from a send that failed on another
        // thread) takes no more requests: its peer is gone.
        if (!heldBucketListed(b)) break;
        PeerRecord* client = LocateConsumerInList(&peer, 0, 0);
        if (client == nullptr) {
            // Refused, and told so; the connection stays for a later call.
            const int messageLength = b->messageLength;
            b->collected = b->messageLength = 0;
            refuseRequest(peer, socket, transport, b->buffer, messageLength);
            continue;
        }
        client->socket = socket;
        client->transport = transport;
        disallowSingleDelivery.store(offset < length ? 1 : 0);
        const int messageLength = b->messageLength;
        b->collected = b->messageLength = 0;
        kosp::hooks::getConsumerRequest(client, b->buffer, messageLength);
        disallowSingleDelivery.store(0);
        // A closed connection frames nothing more: the rest was for a peer
        // that is gone.
        if (framingCloseAsked()) break;
    }
    return 0;
}

} // namespace

bool deferConnectionClose(int socket, int transport, int stopThread)
{
    std::lock_guard<std::mutex> lock(gFramingLock);
    if (socket == 0 || socket != gFraming.socket) return false;
    if (!gFraming.closeAsked) gFraming = FramingState{socket, true, transport, stopThread};
    return true;
}

int frameRequests(int socket, int transport, const char* data, int length, const sockaddr_storage& peer)
{
    {
        std::lock_guard<std::mutex> lock(gFramingLock);
        gFraming = FramingState{socket};
    }
    // Held while framing: a close made meanwhile on another thread (before
    // the intake marked the socket as framing) unlists the bucket, and its
    // thread, ending, leaves the freeing to letGoOfBucket.
    TcpBucket* b = holdBucketForIntake(socket);
    const int code = b == nullptr ? 110 : frameIntoBucket(b, socket, transport, data, length, peer);
    letGoOfBucket(b);
    FramingState done;
    {
        std::lock_guard<std::mutex> lock(gFramingLock);
        done = gFraming;
        gFraming = FramingState{};
    }
    // A code closes the connection at the caller; else the close asked
    // while framing is made now.
    if (code == 0 && done.closeAsked) CloseConnectionSocket(socket, done.transport, done.stopThread);
    return code;
}

void SetRespondToServiceRequests(int flag) { gRespondToServiceRequests.store(flag); }
int GetRespondToServiceRequests() { return gRespondToServiceRequests.load(); }
void SetAllowRemoteDebugging(int flag) { gAllowRemoteDebugging.store(flag); }
int GetAllowRemoteDebugging() { return gAllowRemoteDebugging.load(); }

void SetTcpConnectionTableSize(int size)
{
    tcpConTblSize.store(size < 9 ? 8 : size);
    feclog("set tcp connection table size to %d", tcpConTblSize.load());
}

int GetTcpConnectionTableSize() { return tcpConTblSize.load(); }

void SetTcpIdleConnectionTimeout(int seconds)
{
    gTcpIdleConnectionTimeout.store(seconds > 0 ? seconds : 0);
    feclog("set tcp idle connection time-out to %d s", gTcpIdleConnectionTimeout.load());
}

int GetTcpIdleConnectionTimeout() { return gTcpIdleConnectionTimeout.load(); }
void SetRunTransportInSeparateThread(int flag) { gRunTransportInSeparateThread.store(flag); }
int GetRunTransportInSeparateThread() { return gRunTransportInSeparateThread.load(); }
void SetSocketAcceptEntryFunction(SocketAcceptEntryFunction function) { socketAcceptEntryFcn.store(function); }

void refreshBroadcastNetworks()
{
    sockaddr_storage nets[64];
    const int n = std::clamp(kosp::hooks::broadcastNetworks(nets, 64), 0, 64);
    // A network without a port hears the globals on the globals port.
    const uint16_t port = htons(static_cast<uint16_t>(gtGCastPort.load()));
    for (int i = 0; i < n; ++i) {
        if (inetPort(&nets[i]) != 0) continue;
        if (nets[i].ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&nets[i])->sin6_port = port;
        else reinterpret_cast<sockaddr_in*>(&nets[i])->sin_port = port;
    }
    std::lock_guard<std::mutex> lock(gTableLock);
    IpBcstLst.assign(nets, nets + n);
}

void SetSendGlobalsAsBroadcastOnly(int flag)
{
    feclog("GLB: setting SendGlobalsAsBroadcastOnly to %s", flag ? "TRUE" : "FALSE");
    gSndIpBroadcastsOnly.store(flag);
    std::lock_guard<std::mutex> lock(gTableLock);
    if (flag && IpBcstLst.empty()) {
        sockaddr_storage own{};
        unsigned char broadcast[16] = {};
        unsigned char address[16] = {};
        std::memcpy(address, getmyipaddr(), static_cast<size_t>(gInAdrLen.load()));
        applyBcstAddr(gAfInet.load(), address, broadcast);
        sckadr_in(&own, broadcast, gtGCastPort.load(), gAfInet.load());
        IpBcstLst.push_back(own);
        feclog("GLB: using local subnet as broadcast net");
    }
}

namespace {

// A UDP intake socket keeps the system's reports of datagrams it could not
// deliver: a port unreachable names a client that no longer listens, which
// is the one sign a vanished UDP caller leaves (a TCP caller's close is
// seen by its connection).
void hearUnreachablePeers(int socket, int family)
{
    const int on = 1;
    bool heard = setsockopt(socket, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
    if (family == AF_INET6) heard = setsockopt(socket, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0 || heard;
    if (!heard) rprtSckErr("initIPServer", "RECVERR", socket, -1, 0, nullptr);
}

bool isDatagramIntake(int socket) { return socket > 0 && (socket == udpSrvSck.load() || socket == netSrvSck.load()); }

// Whether a report came from the host it names. A port unreachable is its
// host's own word; from anywhere else it is anyone's word (no address need
// be forged to send one), and it drops nobody.
bool fromNamedHost(const sockaddr_storage& named, const cmsghdr* c)
{
    const size_t header = CMSG_LEN(sizeof(sock_extended_err));
    if (c->cmsg_len <= header) return false;
    sockaddr_storage from{};
    std::memcpy(&from, CMSG_DATA(c) + sizeof(sock_extended_err), std::min(c->cmsg_len - header, sizeof from));
    if (from.ss_family != named.ss_family) return false;
    if (named.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&named)->sin6_addr, sizeof(in6_addr)) == 0;
    return reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&named)->sin_addr.s_addr;
}

// Takes the socket's error reports: the peers whose host said that nobody
// listens at their port.
std::vector<sockaddr_storage> takeUnreachablePeers(int socket)
{
    std::vector<sockaddr_storage> peers;
    for (int i = 0; i < 1024; ++i) {
        sockaddr_storage to{};
        char data[64];
        alignas(cmsghdr) char control[512];
        iovec part{data, sizeof data};
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        m.msg_iov = &part;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (recvmsg(socket, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            const bool report = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
            if (!report) continue;
            sock_extended_err e{};
            std::memcpy(&e, CMSG_DATA(c), sizeof e);
            const bool icmp = e.ee_origin == SO_EE_ORIGIN_ICMP || e.ee_origin == SO_EE_ORIGIN_ICMP6;
            if (icmp && e.ee_errno == ECONNREFUSED && m.msg_namelen > 0 && fromNamedHost(to, c)) peers.push_back(to);
        }
    }
    return peers;
}

// The poll entries of the UDP intake sockets that hold error reports: the
// clients named leave the server's table, and the entry counts as no error.
void hearUnreachablePeers(pollfd* set, int count)
{
    std::vector<sockaddr_storage> peers;
    for (int i = 0; i < count; ++i) {
        if (set[i].fd < 0 || !(set[i].revents & POLLERR) || !isDatagramIntake(set[i].fd)) continue;
        const std::vector<sockaddr_storage> more = takeUnreachablePeers(set[i].fd);
        peers.insert(peers.end(), more.begin(), more.end());
        set[i].revents = static_cast<short>(set[i].revents & ~POLLERR);
    }
    if (peers.empty() || WaitForMutex(hSystemKernelMutex, -1) != 0) return;
    for (const sockaddr_storage& peer : peers) kosp::hooks::peerNoLongerListens(&peer);
    ReleaseSystemMutex(hSystemKernelMutex);
}

} // namespace

int setupTcpServerSocket(int family, int port)
{
    const int actual = port + gPortOffset.load();
    char caption[32];
    std::snprintf(caption, sizeof caption, "TCP PORT %d: ", actual);
    const char* step = nullptr;
    const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        step = "socket";
    } else {
        const int on = 1;
        const int off = 0;
        const linger noLinger{0, 0};
        sockaddr_storage sa{};
        sckadr_in(&sa, nullptr, actual, family);
        if (family == AF_INET6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) step = "IPV6_V6ONLY";
        else if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) step = "REUSEADDR";
        else if (setsockopt(s, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger) != 0) step = "LINGER";
        else if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) step = "KEEPALIVE";
        else if (bind(s, reinterpret_cast<sockaddr*>(&sa), static_cast<socklen_t>(getInAddrLen(family))) != 0) step = "bind";
        else if (listen(s, 16) != 0) step = "listen";
    }
    if (step != nullptr) {
        const int error = errno;
        feclogEx(2, "%s socket error", caption);
        char text[64];
        std::snprintf(text, sizeof text, "%s%s", caption, step);
        rprtSckErr("setupTcpServerSocket", text, s > 0 ? s : 0, -1, 0, nullptr);
        if (s >= 0) close(s);
        errno = error;   // the caller reports it
        return 0;
    }
    feclog("%s initialized", caption);
    return s;
}

int initIPServer()
{
    if (gInitIPServicesDone.load()) return 0;
    InitSystemMutexSet();
    if (WaitForMutex(hSystemKernelMutex, -1) != 0) return 132;
    struct Release {
        ~Release() { ReleaseSystemMutex(hSystemKernelMutex); }
    } release;
    if (gInitIPServicesDone.load()) return 0;
    installSendPathHooks();
    initIpFromEnv();
    feclog("Using Port Offset %d", gPortOffset.load());
    const int family = gAfInet.load();
    // A server whose TCP ports are taken would refuse every TCP caller
    // while it answers over UDP: it stops, as for its UDP port.
    tcpSrvSck.store(setupTcpServerSocket(family, gtTCPPort.load()));
    if (tcpSrvSck.load() == 0) return fatalSocketError("init tcpSrvSck", gtTCPPort.load() + gPortOffset.load());
    tcpStrmSck.store(setupTcpServerSocket(family, gtStrmPort.load()));
    if (tcpStrmSck.load() == 0) return fatalSocketError("init tcpStrmSck", gtStrmPort.load() + gPortOffset.load());
    if (gAllowRemoteDebugging.load()) dbgSrvSck.store(setupTcpServerSocket(family, gtPipePort.load()));

    int s = 0;
    const int udpPort = gtUDPPort.load() + gPortOffset.load();
    if (setupUdpSocket(&s, family, udpPort, 1, max_srvrcvbuf.load(), max_srvsndbuf.load()) != 0)
        return fatalSocketError("init udpSrvSck", udpPort);
    udpSrvSck.store(s);
    hearUnreachablePeers(s, family);
    const int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return fatalSocketError("opt BROADCAST", udpPort);
    const int ttl = gtMCastTTL.load();
    const int rc = family == AF_INET6 ? setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl)
                                      : setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    if (rc != 0) return fatalSocketError("opt MULTICAST", udpPort);
    setMulticastSendInterface(s);
    if (gRespondToServiceRequests.load()) {
        int n = 0;
        if (setupUdpSocket(&n, family, gtNetSrvPort.load(), 1, 4096, 4096) != 0)
            return fatalSocketError("init netSrvSck", gtNetSrvPort.load());
        netSrvSck.store(n);
        hearUnreachablePeers(n, family);
    }
    int sync = 0;
    if (setupUdpSocket(&sync, family, 0, 0, 4096, 4096) != 0) return fatalSocketError("init udpSyncSck", 0);
    udpSyncSck.store(sync);

    refreshBroadcastNetworks();
    if (const char* v = std::getenv("KOSP_GLOBALS_BROADCAST_ONLY")) SetSendGlobalsAsBroadcastOnly(strtobool(v));
    ipLoaded.store(1);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    if (foregroundTTY.load() && !isatty(STDIN_FILENO)) foregroundTTY.store(0);
    // The console's local command socket, named after the server process;
    // the server starts without it when it cannot be opened.
    if (const int cc = OpenIpcPipe(gFecName); cc == 0) {
        feclog("IPC server listening on %.32s (fd %d)", gSrvPipeName, ipcCmdSck.load());
    } else if (cc == 49) {
        // Another server of this name is running: its console stays its own.
        // Only a server opens it: its log takes the line before its cycle
        // starts.
        SetRunAsServer();
        char dir[128];
        char text[256];
        std::snprintf(text, sizeof text,
                      "IPC attachfec Service not started: a running server listens on %s%.32s.ipc; this server "
                      "%.16s runs without a local console",
                      GetIpcSocketDirectory(dir, sizeof dir), gFecName, gFecName);
        feclogEx(2, "%s", text);
        std::fprintf(stderr, "%s\n", text);
    } else if (cc != 43) {
        std::perror("IPC listen");
        msglog(cc, "pipe listener returned %d", cc);
        feclogEx(2, "Cannot start IPC attachfec Service (error %d)", cc);
    }
    // A server outlives the terminal it was started from.
    if (catchHangupSignal() != 0) std::fputs("signal error\n", stdout);
    {
        std::lock_guard<std::mutex> lock(gTableLock);
        gTcpCapacity = tcpConTblSize.load();
        gDbgCapacity = dbgConTblSize.load();
        tcpSckTbl.clear();
        dbgSckTbl.clear();
        // A table that cannot be had leaves its connections refused.
        try {
            tcpSckTbl.reserve(static_cast<size_t>(gTcpCapacity));
        } catch (const std::bad_alloc&) {
            feclogEx(2, "TCP connection buffer: couldn't allocate %d connections", gTcpCapacity);
            gTcpCapacity = 0;
        }
        try {
            dbgSckTbl.reserve(static_cast<size_t>(gDbgCapacity));
        } catch (const std::bad_alloc&) {
            feclogEx(2, "DBG connection buffer: couldn't allocate %d connections", gDbgCapacity);
            gDbgCapacity = 0;
        }
        gWorkArea.assign(static_cast<size_t>(std::max(GetWorkAreaSize(), 65536)), 0);
    }
    gInitIPServicesDone.store(1);
    return 0;
}

void closeIPServer()
{
    if (!ipLoaded.load()) return;
    feclog("closing IP server subsystem");
    closeCommandSocket();
    for (std::atomic<int>* s : {&tcpSrvSck, &tcpStrmSck, &dbgSrvSck, &udpSrvSck, &netSrvSck, &udpSyncSck}) {
        const int fd = s->exchange(0);
        if (fd > 0) {
            shutdown(fd, SHUT_RDWR);
            close(fd);
        }
    }
}

int addServerSocketsToSet(pollfd* set, int start, int capacity)
{
    for (int i = start; i < capacity; ++i) set[i] = pollfd{-1, 0, 0};
    int n = start;
    auto add = [&](int fd, short events) {
        if (fd > 0 && n < capacity) set[n++] = pollfd{fd, events, 0};
    };
    const bool idle = kosp::hooks::serverCycleIdle() != 0;
    std::lock_guard<std::mutex> lock(gTableLock);
    if (!idle) {
        add(tcpSrvSck.load(), POLLIN);
        add(tcpStrmSck.load(), POLLIN);
        for (const SckTblEntry& e : tcpSckTbl) {
            const auto at = gTcpConnections.find(e.socket);
            const bool queued = at != gTcpConnections.end() && !at->second.pending.empty();
            add(e.socket, static_cast<short>(queued ? POLLIN | POLLOUT : POLLIN));
        }
        for (const RefusedConnection& r : gRefused) add(r.socket, POLLIN);
        add(udpSrvSck.load(), POLLIN);
        add(netSrvSck.load(), POLLIN);
    }
    add(dbgSrvSck.load(), POLLIN);
    for (const SckTblEntry& e : dbgSckTbl) add(e.socket, POLLIN);
    if (foregroundTTY.load() && n < capacity) set[n++] = pollfd{STDIN_FILENO, POLLIN, 0};
    n = kosp::hooks::addConsoleSocketsToSet(set, n, capacity);
    if (!idle)
        for (const pollfd& p : ext_pollfds) add(p.fd, p.events);
    return n;
}

timeval getNextCycleTimeout(const timeval*)
{
    int ms = 0;
    const bool clientAsks = !gRunServerCycleInSeparateThread.load() && ReturnToClientCycle.load() != 0;
    if (kosp::hooks::intakeHasPendingWork() == 0 && ReturnToServerCycle.exchange(0) == 0 && !clientAsks) {
        const long long now = nowMs();
        const long long last = gLastTimeoutComputation.exchange(now);
        long long elapsed = last == 0 || !gLastPollHadEvents.load() ? 0 : now - last;
        if (elapsed > 65535) elapsed = 65535;
        ms = gSystemCycleDeadband.load() - static_cast<int>(elapsed);
        if (ms < 0) ms = 0;
    }
    gSystemCycleIdleTime.store(ms);
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

namespace {

void noteRefusal(int capacity)
{
    const long long now = nowMs();
    int burst = 0;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(gTableLock);
        if (now - gLastRefusal >= kRefusalBurstMs) {
            burst = gRefusedInBurst;
            gRefusedInBurst = 0;
            first = true;
        }
        ++gRefusedInBurst;
        gLastRefusal = now;
    }
    if (burst > 1) feclogEx(1, "tcp bucket table: %d callers refused in the last burst", burst);
    if (first) feclogEx(2, "tcp bucket table capacity %d exhausted: new callers refused (%.32s)", capacity, cc2str(77));
}

// Reads what a refused caller sent; true once its request is whole, or it
// sent too much, closed or failed.
bool readRefused(RefusedConnection& r)
{
    char chunk[4096];
    const ssize_t got = recv(r.socket, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    r.bytes.append(chunk, static_cast<size_t>(got));
    ReqHdrStruct header{};
    r.whole = r.bytes.size() >= sizeof(ReqHdrStruct) &&
              peekIncomingRequestHdr(&header, r.bytes.data(), static_cast<int>(r.bytes.size())) == 0 &&
              header.totalSizeBytes >= sizeof(ReqHdrStruct) && r.bytes.size() >= header.totalSizeBytes;
    if (r.whole) r.bytes.resize(header.totalSizeBytes);
    return r.whole || r.bytes.size() >= static_cast<size_t>(kMaxRefusedRequest);
}

// A whole request is answered with 77; the connection is closed.
void finishRefused(RefusedConnection& r)
{
    if (r.whole && WaitForMutex(hSystemKernelMutex, -1) == 0) {
        PeerRecord caller{};
        caller.address = r.peer;
        caller.socket = r.socket;
        caller.transport = gAfInet.load() == AF_INET6 ? 256 : 4;
        char text[64];
        std::snprintf(text, sizeof text, "tcp connection table full (capacity %d)", gTcpCapacity);
        kosp::hooks::refuseRequests(&caller, r.bytes.data(), static_cast<int>(r.bytes.size()), 77, text);
        ReleaseSystemMutex(hSystemKernelMutex);
    }
    shutdown(r.socket, SHUT_RDWR);
    close(r.socket);
}

// True when the peer of a just accepted connection has closed it (or it
// failed) without sending anything: a request it sent before it closed is
// still read and answered.
bool closedBeforeAccepted(int socket)
{
    char byte;
    const ssize_t n = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Serves the refused callers of the poll set: a whole request is answered
// with 77 and the connection closed; so is one that sends something else,
// closes or outstays its second.
void serveRefused(const pollfd* set, int n)
{
    std::vector<RefusedConnection> done;
    const long long now = nowMs();
    {
        std::lock_guard<std::mutex> lock(gTableLock);
        for (size_t i = 0; i < gRefused.size();) {
            RefusedConnection& r = gRefused[i];
            bool finished = now >= r.until;
            for (int j = 0; j < n && !finished; ++j) {
                if (set[j].fd != r.socket || set[j].revents == 0) continue;
                finished = readRefused(r);
                break;
            }
            if (!finished) {
                ++i;
                continue;
            }
            done.push_back(std::move(r));
            gRefused.erase(gRefused.begin() + static_cast<long>(i));
        }
    }
    for (RefusedConnection& r : done) finishRefused(r);
}

} // namespace

int AssignConnectionSocket(int listeningSocket, int transport, int* count, SckTblEntry* table, int capacity)
{
    (void)table;
    if (listeningSocket <= 0) {
        dbglog("attempt to assign a connection socket with no parent socket!");
        return -1;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int s = accept4(listeningSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (s < 0) return -1;
    if (kospDebug.load() > 0) dbglog("accepted %s daughter socket %d on parent %d", transportName(transport), s, listeningSocket);
    const bool debug = transport == 128 || transport == 2048;
    int code = 0;
    int index = -1;
    // A caller that closed while its connection waited in the listen queue
    // is let go at once, as its first read would: its bucket, send thread
    // and socket options would only keep the cycle, which takes one
    // connection per pass, from the callers queued behind it.
    if (!debug && closedBeforeAccepted(s)) code = 28;
    if (code == 0) {
        setSckBufferSpace(s, "AssignConnectionSocket", "TCP server", connectionBufferSpace(max_srvrcvbuf),
                          connectionBufferSpace(max_srvsndbuf));
        // An answer goes out in one gathered send: a tail the socket could
        // not take at once must not wait for the peer's delayed
        // acknowledgement.
        const int noDelay = 1;
        if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0)
            rprtSckErr("AssignConnectionSocket", "TCP_NODELAY", s, -1, 0, nullptr);
    }
    if (code == 0 && count != nullptr && *count < 0) {
        dbglog("invalid tcp socket table entry %d !", *count);
        code = 66;
    }
    if (code == 0 && !debug) {
        bool full;
        {
            std::lock_guard<std::mutex> lock(gTableLock);
            full = static_cast<int>(tcpSckTbl.size()) >= (capacity > 0 ? std::min(capacity, gTcpCapacity) : gTcpCapacity);
        }
        if (full) evictIdleConnection();
    }
    if (code == 0) {
        // Asked before the table lock: the access lists log under their own
        // lock, and the log reaches the debug sessions under this one.
        const bool allowed = !debug || kosp::hooks::dbgPipeAllowedAccess(&peer);
        std::lock_guard<std::mutex> lock(gTableLock);
        std::vector<SckTblEntry>& t = debug ? dbgSckTbl : tcpSckTbl;
        const int cap = capacity > 0 ? std::min(capacity, debug ? gDbgCapacity : gTcpCapacity)
                                     : (debug ? gDbgCapacity : gTcpCapacity);
        if (static_cast<int>(t.size()) >= cap) {
            if (debug) feclogEx(2, "tcp bucket table capacity %d exhausted", cap);
            code = 77;
        } else if (!allowed) {
            code = 105;
        } else {
            index = static_cast<int>(t.size());
            t.push_back(SckTblEntry{s, transport, {0, 0}});
            if (!debug) {
                TcpConnection fresh;
                fresh.lastHeard = nowMs();
                fresh.peer = peer;
                gTcpConnections[s] = std::move(fresh);
            }
        }
    }
    if (code == 0 && debug) {
        char text[48] = "";
        inetStrAdr(&peer, text, 0);
        msglog(0, "remote debug access granted to %.40s", text);
        srvlog("commands.log", "ATTACH_FEC", "remote access from: %.40s", text);
    }
    if (code == 0 && !debug) {
        TcpBucket* b = getBucket(s, kTcpBufferBytes, 0, transport, 0, kServerSide);
        if (b == nullptr) {
            feclogEx(2, "tcp bucket table cannot allocate bucket");
            std::lock_guard<std::mutex> lock(gTableLock);
            removeFromTable(tcpSckTbl, s);
            code = 60;
        } else {
            if (kospDebug.load() > 0) dbglog("assigned tcp bucket %d (from %d) to persistent connection", index, s);
        }
    }
    if (code == 77 && !debug) {
        noteRefusal(tcpConTblSize.load());
        // A caller sends its request with its connect: it is mostly here
        // already and answered at once, also beyond the few that may wait.
        RefusedConnection r{s, peer, nowMs() + kRefusalWaitMs, {}, false};
        if (readRefused(r)) {
            msglog(code, "refusing daughter socket %d : %.32s", s, cc2str(code));
            finishRefused(r);
            return -1;
        }
        std::lock_guard<std::mutex> lock(gTableLock);
        if (static_cast<int>(gRefused.size()) >= kMaxRefused) {
            // The caller that waited longest without sending anything makes
            // room: it has no request to answer, the new one likely has.
            auto oldest = gRefused.end();
            for (auto it = gRefused.begin(); it != gRefused.end(); ++it)
                if (it->bytes.empty() && (oldest == gRefused.end() || it->until < oldest->until)) oldest = it;
            if (oldest != gRefused.end()) {
                shutdown(oldest->socket, SHUT_RDWR);
                close(oldest->socket);
                gRefused.erase(oldest);
            }
        }
        if (static_cast<int>(gRefused.size()) < kMaxRefused) {
            gRefused.push_back(std::move(r));
            msglog(code, "refusing daughter socket %d : %.32s", s, cc2str(code));
            return -1;
        }
    }
    if (code != 0) {
        msglog(code, "closing daughter socket %d : %.32s", s, cc2str(code));
        close(s);
        return -1;
    }
    if (count != nullptr) *count = index + 1;
    return index;
}

PeerRecord* LocateConsumerInList(const sockaddr_storage* address, int reserved, int clearSocket)
{
    (void)reserved;
    if (address == nullptr) return nullptr;
    if (WaitForMutex(hClientTableMutex, -1) != 0) return nullptr;
    PeerRecord* client = kosp::hooks::locateConsumer(address, clearSocket);
    ReleaseSystemMutex(hClientTableMutex);
    return client;
}

namespace {

bool readableWithoutError(const pollfd& p) { return isReadable(p) && !(p.revents & (POLLERR | POLLNVAL)); }

// getConsumerIPAddress for a socket whose poll entry the intake holds: one
// that polled readable without an error is not polled again.
PeerRecord* readConsumerRequest(int socket, int transport, const pollfd* polled)
{
    if (WaitForMutex(hSystemKernelMutex, 3 * gSystemTick) != 0) return nullptr;
    struct Release {
        ~Release() { ReleaseSystemMutex(hSystemKernelMutex); }
    } release;
    int code = 0;
    PeerRecord* client = nullptr;
    const bool framed = isTcpLikeTransport(transport) || transport == 16 || transport == 32;
    // A UDP intake socket's error reports are about other peers (they are
    // taken by the intake pass): its datagrams are read all the same.
    auto readableNow = [&](const pollfd& p) {
        return isDatagramIntake(socket) ? isReadable(p) && !(p.revents & POLLNVAL) : readableWithoutError(p);
    };
    bool readable = polled != nullptr && readableNow(*polled);
    // Three failed polls (an error, or an error condition of the socket)
    // are a failed connection; a socket with nothing to read is left alone.
    int failures = 0;
    for (int attempt = 0; attempt < 3 && !readable; ++attempt) {
        pollfd p{socket, POLLIN, 0};
        const int n = poll(&p, 1, 0);
        if (n == 1 && readableNow(p)) {
            readable = true;
        } else if (n < 0 || (n == 1 && hasError(p))) {
            ++failures;
            if (n < 0 && errno != EAGAIN && kospDebug.load() > 0)
                rprtSckErr("getConsumerIPAddress", "select", socket, -1, 1, nullptr);
        } else {
            break;
        }
    }
    if (!readable) {
        if (failures < 3) return nullptr;
        code = 110;
    }
    sockaddr_storage peer{};
    int got = 0;
    if (code == 0) {
        socklen_t length = sizeof peer;
        // Not waiting: what a poll saw may have been read meanwhile. A
        // report of an earlier datagram to another peer fails one call: the
        // datagram waits behind it.
        ssize_t n = -1;
        for (int attempt = 0; attempt < kDatagramReportTries; ++attempt) {
            length = sizeof peer;
            n = recvfrom(socket, gWorkArea.data(), gWorkArea.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer),
                         &length);
            if (n >= 0 || !isDatagramReport(errno) || framed) break;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return nullptr;
        if (n <= 0) code = 28;
        got = static_cast<int>(n);
    }
    if (code == 0 && framed) {
        TCPcount.fetch_add(1);
        socklen_t length = sizeof peer;
        if (!heardFrom(socket, &peer) && getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            code = 110;
        else
            code = frameRequests(socket, transport, gWorkArea.data(), got, peer);
    } else if (code == 0) {
        UDPcount.fetch_add(1);
        client = LocateConsumerInList(&peer, 0, 0);
        if (client != nullptr) {
            client->socket = socket;
            client->transport = transport;
            kosp::hooks::getConsumerRequest(client, gWorkArea.data(), got);
        } else {
            refuseRequest(peer, socket, transport, gWorkArea.data(), got);
        }
    }
    if (code != 0) {
        if (framed) {
            msglog(code, "closing connection socket %d due to error", socket);
            CloseConnectionSocket(socket, transport, 1);
        }
        if (kospDebug.load() > 0) {
            char text[64];
            std::snprintf(text, sizeof text, "%s ERR: %.32s <errno: %d>", transportName(transport), cc2str(code), errno);
            rprtSckErr("getConsumerIPAddress", text, socket, -1, 1, nullptr);
        }
        return nullptr;
    }
    return client;
}

} // namespace

PeerRecord* getConsumerIPAddress(int socket, int transport) { return readConsumerRequest(socket, transport, nullptr); }

void AcceptIP(timeval* cycleTime)
{
    if (!ipLoaded.load()) return;
    pollfd set[kPollSetSize];
    int n = addServerSocketsToSet(set, 0, kPollSetSize);
    if (n == 0) {
        millisleep(10);
        return;
    }
    // Work of other threads for the cycle ends the wait.
    if (const int wake = kosp::hooks::serverWakeDescriptor(); wake >= 0 && n < kPollSetSize)
        set[n++] = pollfd{wake, POLLIN, 0};
    // A server cycle on the client's thread waits for the client too: an
    // answer to the process's own call ends the wait, and a caller sees the
    // thread waiting (and leaves the cycle to it).
    const bool shared = !gRunServerCycleInSeparateThread.load();
    const int serverEntries = n;
    if (shared) n = kosp::hooks::addClientSocketsToSet(set, n, kPollSetSize);
    const timeval timeout = getNextCycleTimeout(cycleTime);
    int waitMs = static_cast<int>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
    const long long started = nowMs();
    int ready = -1;
    if (shared) gWaitingOnSelect.store(1);
    for (int attempt = 0; attempt < 3; ++attempt) {
        ready = poll(set, static_cast<nfds_t>(n), waitMs);
        if (ready >= 0 || errno != EINTR) break;
        waitMs = 0;
    }
    if (shared) {
        gWaitingOnSelect.store(0);
        // The client's sockets are the client cycle's to read (next in the
        // pass): only the server's entries count here.
        if (ready > 0) {
            ready = 0;
            for (int i = 0; i < serverEntries; ++i) ready += set[i].revents != 0 ? 1 : 0;
        }
        n = serverEntries;
    }
    if (ready < 0 && errno == EINTR) return;
    setNow(cycleTime);
    gTimeFdIdle.store(static_cast<int>(nowMs() - started));
    gLastPollHadEvents.store(ready > 0 ? 1 : 0);
    if (SocketAcceptEntryFunction accept = socketAcceptEntryFcn.load()) accept();
    drainConnectionOutput();
    if (ready == 0) {
        serveRefused(set, 0);
        // A connection that failed while its peer sends nothing is closed too.
        removeFlaggedBuckets(kServerSide);
        closeIdleConnections();
        ReturnToServerCycle.store(0);
        kosp::hooks::askForScheduler();
        if (kospDebug.load() >= 6) dbglog("null request -> call scheduler");
        return;
    }
    bool failed = ready < 0;
    if (!failed) {
        hearUnreachablePeers(set, n);
        kosp::hooks::serveConsoleSockets(set, n);
        for (int i = 0; i < n && !failed; ++i) failed = set[i].fd >= 0 && hasError(set[i]) && !isReadable(set[i]);
    }
    if (failed) {
        const int run = gIntakeErrorRun.fetch_add(1) + 1;
        int descriptor = 0;
        int error = ready < 0 ? errno : 0;
        for (int i = 0; ready >= 0 && i < n; ++i) {
            if (set[i].fd < 0 || !hasError(set[i]) || isReadable(set[i])) continue;
            descriptor = set[i].fd;
            error = (set[i].revents & POLLNVAL) ? EBADF : ((set[i].revents & POLLHUP) ? ECONNRESET : EIO);
            break;
        }
        rprtSckErr("AcceptIP", run > 99 ? "abort" : "select", descriptor, error, 1, nullptr);
        for (int i = 0; ready >= 0 && i < n; ++i) {
            if (set[i].fd < 0 || !hasError(set[i]) || isReadable(set[i])) continue;
            int transport = 0;
            bool tcp = false;
            bool debug = false;
            {
                std::lock_guard<std::mutex> lock(gTableLock);
                for (const SckTblEntry& e : tcpSckTbl)
                    if (e.socket == set[i].fd) tcp = true, transport = e.transport;
                debug = inTable(dbgSckTbl, set[i].fd);
            }
            if (tcp) {
                if (kospDebug.load() > 0) dbglog("closing TCP socket %d due to error", set[i].fd);
                CloseConnectionSocket(set[i].fd, transport, 1);
                gIntakeErrorRun.store(0);
            } else if (debug) {
                feclogEx(1, "closing debug session (socket %d)", set[i].fd);
                CloseConnectionSocket(set[i].fd, 128, 0);
                gIntakeErrorRun.store(0);
            }
        }
        if (ServerExitCondition.load() == 0 && gIntakeErrorRun.load() > 100) {
            feclogEx(3, "serious networking problem with the current socket descriptor set");
            feclogEx(3, "please check your networking environment, including your ethernet card!");
            feclogEx(3, "nfds = %d, dump of fds array:", n);
            for (int i = 0; i < n; ++i)
                feclogEx(3, "[%d] fd = %d, events = %d, revents = %d", i, set[i].fd, set[i].events, set[i].revents);
            if (gDieOnSocketErrors.load()) {
                if (DieFunction die = GetDieFunction()) die("Serious Socket errors! Aborting the server process.");
                if (consumeDieAnotherDay()) return;
                feclogEx(3, "aborting the server process ...");
                kosp::hooks::exitEQPModules();
                exit(1);
            }
            gIntakeErrorRun.store(0);
        }
        millisleep(10);
        return;
    }
    gIntakeErrorRun.store(0);
    const int polled = n;
    for (int i = 0; i < polled; ++i) {
        if (set[i].fd < 0 || !isReadable(set[i])) continue;
        int index = -1;
        if (set[i].fd == tcpSrvSck.load()) {
            index = AssignConnectionSocket(tcpSrvSck.load(), gAfInet.load() == AF_INET6 ? 256 : 4, nullptr, nullptr, 0);
        } else if (set[i].fd == tcpStrmSck.load()) {
            index = AssignConnectionSocket(tcpStrmSck.load(), gAfInet.load() == AF_INET6 ? 1024 : 64, nullptr, nullptr, 0);
        } else if (set[i].fd == dbgSrvSck.load() && gAllowRemoteDebugging.load()) {
            AssignConnectionSocket(dbgSrvSck.load(), gAfInet.load() == AF_INET6 ? 2048 : 128, nullptr, nullptr, 0);
        }
        // A new connection joins this pass's poll set: a request it sent
        // with its connect is read now.
        int socket = 0;
        if (index >= 0) {
            std::lock_guard<std::mutex> lock(gTableLock);
            if (index < static_cast<int>(tcpSckTbl.size())) socket = tcpSckTbl[static_cast<size_t>(index)].socket;
        }
        if (socket > 0 && n < kPollSetSize) {
            pollfd p{socket, POLLIN, 0};
            if (poll(&p, 1, 0) >= 0) set[n++] = p;
        }
    }
    serveRefused(set, n);
    removeFlaggedBuckets(kServerSide);
    for (int i = 0; i < n; ++i) {
        if (set[i].fd < 0 || !isReadable(set[i])) continue;
        int transport = 0;
        {
            std::lock_guard<std::mutex> lock(gTableLock);
            for (const SckTblEntry& e : tcpSckTbl)
                if (e.socket == set[i].fd) transport = e.transport;
        }
        if (transport != 0) readConsumerRequest(set[i].fd, transport, &set[i]);
    }
    const int udpTransport = gAfInet.load() == AF_INET6 ? 512 : 8;
    for (int i = 0; i < n; ++i) {
        if (set[i].fd < 0 || !isReadable(set[i])) continue;
        if (set[i].fd == udpSrvSck.load() || set[i].fd == netSrvSck.load())
            readConsumerRequest(set[i].fd, udpTransport, &set[i]);
    }
    closeIdleConnections();
    setNow(cycleTime);
}

int isServerSocket(int socket)
{
    if (socket == 0) return 0;
    for (std::atomic<int>* s : {&tcpSrvSck, &tcpStrmSck, &dbgSrvSck, &udpSrvSck, &netSrvSck})
        if (s->load() == socket) return 1;
    std::lock_guard<std::mutex> lock(gTableLock);
    return inTable(tcpSckTbl, socket) || inTable(dbgSckTbl, socket) ? 1 : 0;
}

int IsInForeground()
{
    if (!isatty(STDIN_FILENO)) return 0;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) < 0 || (p.revents & (POLLERR | POLLHUP))) return 0;
    return 1;
}

int PollExternalDescriptor(int descriptor, int events)
{
    if (isServerSocket(descriptor)) return 92;
    std::lock_guard<std::mutex> lock(gTableLock);
    for (pollfd& p : ext_pollfds) {
        if (p.fd == descriptor) {
            p.events = static_cast<short>(events);
            return 0;
        }
    }
    if (ext_pollfds.size() >= 100) return 77;
    ext_pollfds.push_back(pollfd{descriptor, static_cast<short>(events), 0});
    return 0;
}

void CleanupIP(timeval*) {}

int sendIPgcast(const char* packet, int length)
{
    if (!ipLoaded.load()) return 106;
    std::vector<sockaddr_storage> targets;
    {
        std::lock_guard<std::mutex> lock(gTableLock);
        targets = IpBcstLst;
    }
    const bool toGroup = !gSndIpBroadcastsOnly.load() && tGCastSckAddr.ss_family != 0;
    if (toGroup) targets.push_back(tGCastSckAddr);
    if (targets.empty()) return 111;
    if (WaitForMutex(hSndMutex, 100) != 0) return 85;
    const int s = udpSrvSck.load();
    int result = 0;
    for (const sockaddr_storage& target : targets) {
        pollfd p{s, POLLOUT, 0};
        const int n = poll(&p, 1, 0);
        if (n < 0) {
            rprtSckErr("sendIPgcast", "select", s, -1, 1, nullptr);
            result = 131;
            break;
        }
        // Reports of earlier datagrams to clients are no error of this
        // socket's writing.
        if (n == 0 || !(p.revents & POLLOUT) || (p.revents & (POLLHUP | POLLNVAL))) {
            if (kospDebug.load() > 0) dbglog("socket %s: write set not ready", getSckStr(s));
            result = 131;
            break;
        }
        auto sendOnce = [&] {
            return sendto(s, packet, static_cast<size_t>(length), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&target), static_cast<socklen_t>(getInAddrLen(target.ss_family)));
        };
        // Reports of datagrams to clients fail the sends that find them.
        const ssize_t sent = pastDatagramReports(sendOnce);
        const char* kind = toGroup && &target == &targets.back() ? "multicast" : "broadcast";
        if (sent < 0) {
            if (kospDebug.load() > 0) dbglog("UDP: %s failed", kind);
            result = 110;
            break;
        }
        if (kospDebug.load() >= 2) {
            char address[48] = "";
            inetStrAdr(&target, address, 1);
            dbglog("UDP %s : %.30s ", kind, address);
        }
    }
    ReleaseSystemMutex(hSndMutex);
    return result;
}

int dumpSocketSettings()
{
    auto line = [](const char* format, int socket) {
        ttyoutput(format, getSckStr(socket));
        if (socket > 0) dumpSckSettings(socket);
    };
    ttyoutput("Server Socket Settings (%s) :\n", gAfInet.load() == AF_INET6 ? "IPv6" : "IPv4");
    if (!gIsRunningAsServer.load()) ttyoutput("NOT running as server!\n");
    std::vector<SckTblEntry> tcp;
    std::vector<SckTblEntry> debug;
    {
        std::lock_guard<std::mutex> lock(gTableLock);
        tcp = tcpSckTbl;
        debug = dbgSckTbl;
    }
    line("UDP server socket (udpSrvSck) : %s\n", udpSrvSck.load());
    line("UDP network address request socket (netSrvSck) : %s\n", netSrvSck.load());
    line("TCP server socket (tcpSrvSck) : %s\n", tcpSrvSck.load());
    for (const SckTblEntry& e : tcp)
        if (!isStreamLikeTransport(e.transport)) line("TCP server daughter socket : %s\n", e.socket);
    line("TCP server stream socket (tcpStrmSck) : %s\n", tcpStrmSck.load());
    for (const SckTblEntry& e : tcp)
        if (isStreamLikeTransport(e.transport)) line("STREAM server daughter socket : %s\n", e.socket);
    line("TCP server debug socket (dbgSrvSck) : %s\n", dbgSrvSck.load());
    for (const SckTblEntry& e : debug) line("server debug daughter socket : %s\n", e.socket);
    ttyoutput("Client Socket Settings      :\n");
    line("UDP client socket (udpClnSck) : %s\n", kosp::hooks::clientSocket(0));
    line("UDP client multicast socket (mcastClnSck) : %s\n", kosp::hooks::clientSocket(1));
    line("UDP client globals socket (glbClnSck) : %s\n", kosp::hooks::clientSocket(2));
    line("UDP client socket for trivial synchronous calls (udpSyncSck) : %s\n", udpSyncSck.load());
    int clients[64];
    const int n = kosp::hooks::clientTcpSockets(clients, 64);
    for (int i = 0; i < n && i < 64; ++i) line("TCP/STREAM client socket : %s\n", clients[i]);
    ttyoutput("TCP send transmission errors :\n");
    ttyoutput("total select errors on write set : %u\n", selectFailcnt.load());
    ttyoutput("current select errors on write set : %u\n", selectErrcnt.load());
    ttyoutput("total send errors : %u\n", sendtoErrcnt.load());
    return 0;
}

int getTcpConnections(SckTblEntry* out, int capacity)
{
    std::lock_guard<std::mutex> lock(gTableLock);
    const int n = static_cast<int>(tcpSckTbl.size());
    for (int i = 0; i < n && i < capacity; ++i) out[i] = tcpSckTbl[static_cast<size_t>(i)];
    return n;
}

int getDebugConnections(SckTblEntry* out, int capacity)
{
    std::lock_guard<std::mutex> lock(gTableLock);
    const int n = static_cast<int>(dbgSckTbl.size());
    for (int i = 0; i < n && i < capacity; ++i) out[i] = dbgSckTbl[static_cast<size_t>(i)];
    return n;
}

namespace {

// Under gTableLock: sends the connection's queued output as far as its
// socket takes it; false for a failed connection.
bool drainLocked(int socket, TcpConnection& c, long long now)
{
    while (c.sentOfPending < c.pending.size()) {
        const iovec rest{c.pending.data() + c.sentOfPending, c.pending.size() - c.sentOfPending};
        const ssize_t n = sendWithoutWaiting(socket, &rest, 1);
        if (n < 0) return false;
        if (n == 0) {
            c.full = true;
            return true;
        }
        c.sentOfPending += static_cast<size_t>(n);
        c.lastDrained = now;
        if (static_cast<size_t>(n) < rest.iov_len) {
            c.full = true;
            return true;
        }
    }
    // The queue keeps its room for the next large answer; one that held a
    // larger burst gives its memory back.
    if (c.pending.capacity() > kKeptOutputRoom) std::string().swap(c.pending);
    c.pending.clear();
    c.sentOfPending = 0;
    return true;
}

bool outputStalled(const TcpConnection& c, long long now)
{
    if (c.sentOfPending >= c.pending.size()) return false;
    return c.pending.size() - c.sentOfPending > outputLimit() || now - c.lastDrained > kOutputStallMs;
}

struct UnreadConnection {
    int socket;
    int transport;
    sockaddr_storage peer;
    size_t waiting;
    bool failed;   // the socket failed, rather than stopped taking output
};

// Closes a connection whose output is not read as a lost client's: its
// client entries lose the socket and their contracts are dropped. Logged
// once, with the connection.
void closeUnread(const UnreadConnection& u)
{
    if (u.failed) {
        rprtSckErr("sendIpData", "sendto", u.socket, -1, 1, nullptr);
        msglog(102, "close connection on socket %d due to error", u.socket);
    } else {
        char address[48] = "";
        inetStrAdr(&u.peer, address, 0);
        feclogEx(1, "closing %s connection socket %d to %.40s: %zu bytes of output not read", transportName(u.transport),
                 u.socket, address, u.waiting);
        // Aborted, not closed in order: a close would leave the unread
        // bytes and the end of the stream queued for a peer that does not
        // read, holding the system's buffers for minutes.
        const linger abort{1, 0};
        setsockopt(u.socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    CloseConnectionSocket(u.socket, u.transport, 1);
}

} // namespace

int sendOnConnection(PeerRecord* peer, const iovec* parts, int count)
{
    if (peer == nullptr || peer->socket <= 0) return -1;
    const int socket = peer->socket;
    const long long now = nowMs();
    UnreadConnection u{socket, peer->transport, {}, 0, false};
    bool close = false;
    {
        std::lock_guard<std::mutex> lock(gTableLock);
        const auto at = gTcpConnections.find(socket);
        if (at == gTcpConnections.end()) return -1;
        TcpConnection& c = at->second;
        if (c.closing) return 110;
        size_t length = 0;
        for (int i = 0; i < count; ++i) length += parts[i].iov_len;
        // Earlier output goes first: the message waits behind it.
        bool ok = c.full || drainLocked(socket, c, now);
        size_t sent = 0;
        if (ok && c.pending.empty() && length > 0) {
            const ssize_t n = sendWithoutWaiting(socket, parts, count);
            if (n < 0) ok = false;
            else sent = static_cast<size_t>(n);
            c.full = sent < length;
        }
        if (ok && sent < length) {
            if (c.pending.empty()) c.lastDrained = now;
            size_t skip = sent;
            for (int i = 0; i < count; ++i) {
                const size_t take = parts[i].iov_len;
                if (skip >= take) {
                    skip -= take;
                    continue;
                }
                c.pending.append(static_cast<const char*>(parts[i].iov_base) + skip, take - skip);
                skip = 0;
            }
        }
        u.peer = c.peer;
        u.waiting = c.pending.size() - c.sentOfPending;
        u.failed = !ok;
        close = !ok || outputStalled(c, now);
        c.closing = close;
    }
    if (!close) return 0;
    closeUnread(u);
    return u.failed ? 102 : 110;
}

void drainConnectionOutput()
{
    std::vector<UnreadConnection> doomed;
    const long long now = nowMs();
    {
        std::lock_guard<std::mutex> lock(gTableLock);
        for (const SckTblEntry& e : tcpSckTbl) {
            const auto at = gTcpConnections.find(e.socket);
            if (at == gTcpConnections.end() || at->second.pending.empty() || at->second.closing) continue;
            TcpConnection& c = at->second;
            c.full = false;
            const bool ok = drainLocked(e.socket, c, now);
            if (ok && !outputStalled(c, now)) continue;
            c.closing = true;
            doomed.push_back({e.socket, e.transport, c.peer, c.pending.size() - c.sentOfPending, !ok});
        }
    }
    for (const UnreadConnection& u : doomed) closeUnread(u);
}

int connectionOutputWaiting(int socket)
{
    std::lock_guard<std::mutex> lock(gTableLock);
    const auto at = gTcpConnections.find(socket);
    if (at == gTcpConnections.end()) return -1;
    return static_cast<int>(at->second.pending.size() - at->second.sentOfPending);
}

int closeTcpConnectionEntry(int socket) { return dropTcpConnectionEntry(socket, true); }

bool isTcpConnection(int socket)
{
    std::lock_guard<std::mutex> lock(gTableLock);
    return inTable(tcpSckTbl, socket);
}

int dropTcpConnectionEntry(int socket, bool closeSocket)
{
    {
        std::lock_guard<std::mutex> lock(gTableLock);
        if (!removeFromTable(tcpSckTbl, socket)) return 0;
    }
    if (closeSocket) close(socket);
    return 1;
}

int closeDebugConnection(int socket)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char text[48] = "invalid socket";
    {
        std::lock_guard<std::mutex> lock(gTableLock);
        if (!inTable(dbgSckTbl, socket)) return 0;
        if (socket != 0 && getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) inetStrAdr(&peer, text, 0);
        removeFromTable(dbgSckTbl, socket);
    }
    close(socket);
    srvlog("commands.log", "ATTACH_FEC", "remote access closed from: %s", text);
    return 1;
}

void freeServerTransportTables()
{
    std::vector<SckTblEntry> open;
    {
        std::lock_guard<std::mutex> lock(gTableLock);
        open = tcpSckTbl;
        open.insert(open.end(), dbgSckTbl.begin(), dbgSckTbl.end());
        std::vector<SckTblEntry>().swap(tcpSckTbl);
        std::vector<SckTblEntry>().swap(dbgSckTbl);
        gTcpConnections.clear();
        std::vector<sockaddr_storage>().swap(IpBcstLst);
        std::vector<char>().swap(gWorkArea);
        gTcpCapacity = gDbgCapacity = 0;
    }
    for (const SckTblEntry& e : open) close(e.socket);
}

namespace kosp::net::detail {

void resetServerTransport()
{
    closeIPServer();
    std::vector<SckTblEntry> open;
    {
        std::lock_guard<std::mutex> lock(gTableLock);
        open = tcpSckTbl;
        open.insert(open.end(), dbgSckTbl.begin(), dbgSckTbl.end());
        tcpSckTbl.clear();
        dbgSckTbl.clear();
        gTcpConnections.clear();
        for (const RefusedConnection& r : gRefused) open.push_back({r.socket, 0, {0, 0}});
        gRefused.clear();
        gLastRefusal = 0;
        gRefusedInBurst = 0;
        gLastIdleSweep = 0;
        IpBcstLst.clear();
        ext_pollfds.clear();
        gTcpCapacity = gDbgCapacity = 0;
        gWorkArea.clear();
    }
    for (const SckTblEntry& e : open) close(e.socket);
    gRespondToServiceRequests = 0;
    gAllowRemoteDebugging = 0;
    tcpConTblSize = 32;
    gTcpIdleConnectionTimeout = 60;
    dbgConTblSize = 5;
    gRunTransportInSeparateThread = 1;
    gSndIpBroadcastsOnly = 0;
    socketAcceptEntryFcn = nullptr;
    gPortOffset = 0;
    disallowSingleDelivery = 0;
    gSystemCycleDeadband = 10;
    gSystemCycleIdleTime = 0;
    gTimeFdIdle = 0;
    gIsCyclePollingMode = 0;
    UDPcount = 0;
    gInitIPServicesDone = 0;
    gIntakeErrorRun = 0;
    gLastTimeoutComputation = 0;
    gLastPollHadEvents = 1;
}

} // namespace kosp::net::detail
