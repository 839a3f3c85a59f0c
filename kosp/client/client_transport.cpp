#include "kosp/client/client_transport.h"
#include "kosp/client/network_globals.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "kosp/client/address_tables.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_table.h"
#include "kosp/net/command_pipe.h"
#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/send_path.h"
#include "kosp/net/server_transport.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_socket.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/tcp_buckets.h"
#include "kosp/runtime/threads.h"

std::atomic<int> udpClnSck{0};
std::atomic<int> mcastClnSck{0};
std::atomic<int> glbClnSck{0};
std::atomic<int> gListenForMCasts{0};
std::atomic<int> gListenForGlobals{1};
std::atomic<int> gTcpAllowedIdleTime{300000};
std::atomic<int> gClientBurstLimit{1000};
std::atomic<int> defaultClientTimeout{10};
std::atomic<int> clientTimeout{0};
std::atomic<int> clientTimeoutMsec{10};
std::atomic<int> gMaxStreamMessageSize{64 * 1024 * 1024};

namespace {

constexpr int kTcpMessageLimit = 16384;
constexpr int kHeaderBytes = static_cast<int>(sizeof(RspHdrStruct));

std::atomic<int> gClientTransportLoaded{0};
thread_local int tReceiveSocket = 0;
// A receive asks for up to kReceiveBatch datagrams (a burst of a large
// answer comes in few calls), and one that brings fewer tells that the
// socket is drained without a poll to ask.
constexpr int kReceiveBatch = 16;
// kReceiveBatch + 1 areas of clnWorkAreaSize bytes (initClnWorkArea).
std::atomic<char*> gClnWorkArea{nullptr};
// Receives nested in a callback of a received datagram (on the thread that
// holds the client mutex) take one datagram at a time into the last area:
// the second may still wait to be processed.
int gConsumerDepth = 0;

// The receive buffer the consumer socket was given for answers, as asked
// (0: as configured).
std::mutex gConsumerRoomLock;
int gConsumerRoom = 0;
int gUnheldAnswerLogged = 0;

// The client's TCP and stream connections, newest first; guarded by
// hLinkLstMutex.
TcpClnSck* tcpClnSckTbl = nullptr;

// Idle TCP client connections, newest first; guarded by hLinkLstMutex.
IdleConnection* tcpIdleConnectionList = nullptr;

// Empties a list guarded by hLinkLstMutex and frees its records.
template <typename Record>
void takeAndDeleteList(Record*& head)
{
    if (WaitForMutex(hLinkLstMutex, -1) != 0) return;
    Record* r = head;
    head = nullptr;
    ReleaseSystemMutex(hLinkLstMutex);
    while (r != nullptr) {
        Record* next = r->next;
        delete r;
        r = next;
    }
}

// Serialises the opening of the multicast and globals sockets.
std::mutex gListenLock;

// The connection threads the client started, joined when it closes, with
// the socket each reads. A closed connection's socket is released to the
// system only once no thread reads it any more, so that its number is
// never reused under a running thread.
struct ConnectionThread {
    pthread_t thread;
    int socket;
};
std::mutex gConnectionThreadsLock;
// Never destroyed: threads may outlive exit.
std::vector<ConnectionThread>* gConnectionThreads = new std::vector<ConnectionThread>;
std::vector<int>* gSocketsToClose = new std::vector<int>;

// gConnectionThreadsLock held.
void closeReleasedSockets()
{
    std::erase_if(*gSocketsToClose, [](int s) {
        for (const ConnectionThread& t : *gConnectionThreads)
            if (t.socket == s) return false;
        close(s);
        return true;
    });
}

// Closes the socket now, or once the threads that read it have ended.
void closeWhenReleased(int socket)
{
    if (socket <= 0) return;
    std::lock_guard<std::mutex> lock(gConnectionThreadsLock);
    std::erase_if(*gConnectionThreads, [](const ConnectionThread& t) {
        return pthread_tryjoin_np(t.thread, nullptr) == 0;
    });
    if (std::find(gSocketsToClose->begin(), gSocketsToClose->end(), socket) == gSocketsToClose->end())
        gSocketsToClose->push_back(socket);
    closeReleasedSockets();
}

void joinConnectionThreads()
{
    std::vector<ConnectionThread> threads;
    {
        std::lock_guard<std::mutex> lock(gConnectionThreadsLock);
        threads.swap(*gConnectionThreads);
    }
    std::vector<int> stillRead;
    for (const ConnectionThread& t : threads) {
        // A callback on a connection thread may close the client: that
        // thread ends after its callback, unjoined, and its socket stays
        // open rather than be closed under it.
        if (pthread_equal(t.thread, pthread_self())) {
            pthread_detach(t.thread);
            stillRead.push_back(t.socket);
        } else {
            pthread_join(t.thread, nullptr);
        }
    }
    std::lock_guard<std::mutex> lock(gConnectionThreadsLock);
    std::erase_if(*gSocketsToClose, [&stillRead](int s) {
        return std::find(stillRead.begin(), stillRead.end(), s) != stillRead.end();
    });
    closeReleasedSockets();
}

struct ReceiveSocket {
    explicit ReceiveSocket(int s) : saved(tReceiveSocket) { tReceiveSocket = s; }
    ~ReceiveSocket() { tReceiveSocket = saved; }
    int saved;
};

// Reads a response header (32 bytes): the message length, or 0 (refused)
// with the reason, and the header's level when asked. Levels 5 and 6 carry
// the length in 16 bits, or in 32 bits on stream connections.
int frameLength(const char* header, int protocolLevel, int* reason, bool stream, int* headerLevel = nullptr)
{
    int32_t first = 0;
    std::memcpy(&first, header, 4);
    int level;
    int64_t length;
    if (first == 7) {
        uint32_t total = 0;
        std::memcpy(&total, header + 4, 4);
        level = 7;
        length = total;
    } else {
        int16_t marker = 0;
        std::memcpy(&marker, header + (stream ? 20 : 18), 2);
        level = marker == 6 ? 6 : 5;
        uint16_t narrow = 0;
        std::memcpy(&narrow, header, 2);
        length = stream ? static_cast<uint32_t>(first) : narrow;
    }
    if (headerLevel != nullptr) *headerLevel = level;
    if (level != protocolLevel) {
        *reason = 94;
        return 0;
    }
    *reason = 0;
    return length > INT32_MAX ? INT32_MAX : static_cast<int>(length);
}

} // namespace

int currentReceiveSocket() { return tReceiveSocket; }

int SetMaxStreamMessageSize(int bytes)
{
    gMaxStreamMessageSize.store(bytes < 65536 ? 65536 : bytes);
    return 0;
}

namespace {

bool sameGroup(const unsigned char* a, const unsigned char* b)
{
    return std::memcmp(a, b, static_cast<size_t>(gInAdrLen.load())) == 0;
}

// Users of a group on a client receive socket: the links that joined it on
// the multicast socket, the globals entries on the globals socket (a join
// counts the open ones only).
int clientGroupUsers(int socket, const unsigned char* group, int onlyOpen)
{
    if (socket != 0 && socket == glbClnSck.load()) return globalsGroupUsers(group, onlyOpen);
    if (socket == 0 || socket != mcastClnSck.load()) return 0;
    int users = 0;
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        const ConTblEntry* e = linkEntry(i);
        if (e != nullptr && sameGroup(e->mcastAddr, group)) ++users;
    }
    return users;
}

int clientTcpSockets(int* out, int capacity)
{
    if (WaitForMutex(hLinkLstMutex, -1) != 0) return 0;
    int n = 0;
    for (const TcpClnSck* c = tcpClnSckTbl; c != nullptr && n < capacity; c = c->next) out[n++] = c->socket;
    ReleaseSystemMutex(hLinkLstMutex);
    return n;
}

void installTransportHooks()
{
    kosp::hooks::multicastGroupUsers.install(clientGroupUsers);
    kosp::hooks::clientSocket.install([](int which) {
        return which == 0 ? udpClnSck.load() : which == 1 ? mcastClnSck.load() : which == 2 ? glbClnSck.load() : 0;
    });
    kosp::hooks::clientTcpSockets.install(clientTcpSockets);
    kosp::hooks::addClientSocketsToSet.install([](pollfd* set, int first, int end) {
        return udpClnSck.load() > 0 ? addClientSocketsToSet(set, first, end) : first;
    });
}

// Opens the multicast or globals socket unless it is open; 0 or 110.
int openReceiveSocket(std::atomic<int>& socketRecord, std::atomic<int>& flag, int port, int globals)
{
    std::lock_guard<std::mutex> lock(gListenLock);
    if (socketRecord.load() > 0) {
        flag.store(1);
        return 0;
    }
    if (setupGlobalsSocket(&socketRecord, port, globals) != 0) return 110;
    flag.store(1);
    return 0;
}

// A receive thread that ended while its socket stayed open starts again.
void restartReceiver(const std::atomic<int>& socket, const std::atomic<int>& active, std::atomic<ThreadHandle>& handle,
                     ThreadHandle (*create)(int))
{
    if (socket.load() <= 0 || active.load()) return;
    ThreadHandle ended = handle.exchange(0);
    if (ended != 0) WaitForThreadTermination(&ended);
    create(socket.load());
}

} // namespace

int setupGlobalsSocket(std::atomic<int>* socketRecord, int port, int globals)
{
    const char* caption = globals ? "GLOBALS" : "MCAST";
    int s = 0;
    const int receive = globals ? 65536 : max_clnrcvbuf.load();
    const int send = globals ? 32768 : max_udpsndbuf.load();
    if (setupUdpSocket(&s, gAfInet.load(), port, 0, receive, send) == 0) {
        socketRecord->store(s);
        if ((globals ? glbRecvCreateThread(s) : mcstRecvCreateThread(s)) != 0) return 0;
        close(s);
    }
    socketRecord->store(0);
    feclogEx(2, "cannot open %s socket", caption);
    return 110;
}

int ListenForIPMulticasts()
{
    if (!gClientTransportLoaded.load()) return 106;
    return openReceiveSocket(mcastClnSck, gListenForMCasts, gtMCastPort.load(), 0);
}

int ListenForMulticasts() { return ListenForIPMulticasts(); }

int ListenForIPNetGlobals()
{
    if (!gClientTransportLoaded.load()) return 106;
    return openReceiveSocket(glbClnSck, gListenForGlobals, gtGCastPort.load(), 1);
}

int joinServerMulticastGroup(ConTblEntry* link)
{
    if (link == nullptr || FecTbl == nullptr || link->fecIndex < 0 || link->fecIndex >= numFecTblEntries.load())
        return 87;
    if (mcastClnSck.load() <= 0) return 106;
    FecTblEntry row;
    if (!fecRowCopy(link->fecIndex, &row)) return 87;
    const InAddr16 group = fixMcastHaddr(row.netAdr, (row.addrFlags & 1) == 0);
    if (sameGroup(link->mcastAddr, group.bytes)) return 0;
    leaveServerMulticastGroup(link);
    const int rc = attachPortToMulticastGroup(mcastClnSck.load(), gtMCastPort.load(), group.bytes, "server specific");
    if (rc == 0) std::memcpy(link->mcastAddr, group.bytes, sizeof link->mcastAddr);
    return rc;
}

void leaveServerMulticastGroup(ConTblEntry* link)
{
    if (link == nullptr) return;
    static const unsigned char none[16] = {};
    if (sameGroup(link->mcastAddr, none)) return;
    if (mcastClnSck.load() > 0)
        detachPortFromMulticastGroup(mcastClnSck.load(), gtMCastPort.load(), link->mcastAddr, "server specific");
    std::memset(link->mcastAddr, 0, sizeof link->mcastAddr);
}

int initIPClient(int clientPort)
{
    if (gClientTransportLoaded.load()) {
        // A client closed without freeing its resources kept its sockets,
        // but their receive threads ended with it.
        restartReceiver(mcastClnSck, mcstRecvThreadActive, hMcstThread, mcstRecvCreateThread);
        restartReceiver(glbClnSck, glbRecvThreadActive, hGlbThread, glbRecvCreateThread);
        return 0;
    }
    installSendPathHooks();
    installTransportHooks();
    initIpFromEnv();
    // Idle connections are the client's own records.
    if (const char* v = std::getenv("KOSP_TCP_IDLESECONDS"))
        SetIdleConnectionDuration(static_cast<int>(std::strtol(v, nullptr, 10)));
    // A client waits at most a second between passes.
    MaxPollingRate.store(static_cast<int16_t>(std::min<int>(MaxPollingRate.load(), 1000)));
    gSystemCycleDeadband.store(std::min(gSystemCycleDeadband.load(), 1000));
    ipLoaded.store(1);
    int s = 0;
    if (setupUdpSocket(&s, gAfInet.load(), clientPort, 1, max_clnrcvbuf.load(), max_udpsndbuf.load()) != 0) {
        feclogEx(2, "Consumer socket : %s", cc2str(131));
        return 131;
    }
    const int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
        feclogEx(2, "cannot set broadcast option on consumer socket !");
    const int ttl = gtMCastTTL.load();
    const unsigned char ttlByte = static_cast<unsigned char>(ttl);
    const int ttlSet = gAfInet.load() == AF_INET6 ? setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl)
                                                  : setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttlByte, sizeof ttlByte);
    if (ttlSet != 0) feclogEx(2, "cannot set multicast time to live on consumer socket!");
    // A group remembered by a relocation that a closed client left
    // unfinished must not move this client's links.
    std::memset(fecAddrMcGrp, 0, sizeof fecAddrMcGrp);
    // Datagrams of one answer that arrive together are taken in one receive
    // (and split here), where the system joins them.
    setsockopt(s, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
    // Probes of the network services leave on the configured interface.
    setMulticastSendInterface(s);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    {
        std::lock_guard<std::mutex> lock(gConsumerRoomLock);
        gConsumerRoom = 0;
    }
    udpClnSck.store(s);
    gInitIPClientDone.store(1);
    gClientTransportLoaded.store(1);
    if (gListenForMCasts.load() && openReceiveSocket(mcastClnSck, gListenForMCasts, gtMCastPort.load(), 0) != 0)
        gListenForMCasts.store(0);
    if (gListenForGlobals.load() && openReceiveSocket(glbClnSck, gListenForGlobals, gtGCastPort.load(), 1) != 0)
        gListenForGlobals.store(0);
    return 0;
}

void closeIPClients()
{
    // The receive threads leave their loops once the client is closing.
    joinClientReceiveThreads();
    for (std::atomic<int>* record : {&mcastClnSck, &glbClnSck}) {
        const int r = record->exchange(0);
        if (r > 0) close(r);
    }
    gListenForMCasts.store(0);
    const int s = udpClnSck.exchange(0);
    if (s > 0) close(s);
    std::vector<int> connections;
    if (WaitForMutex(hLinkLstMutex, -1) == 0) {
        for (const TcpClnSck* c = tcpClnSckTbl; c != nullptr; c = c->next) connections.push_back(c->socket);
        rmvTcpClnSckList();
        ReleaseSystemMutex(hLinkLstMutex);
    }
    for (const int c : connections) {
        shutdown(c, SHUT_RDWR);
        closeWhenReleased(c);
    }
    rmvIdleConnections();
    // The shut-down connections end their threads, which free their buckets;
    // their sockets close once the threads are joined.
    joinConnectionThreads();
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr) continue;
        // The memberships ended with the multicast socket.
        std::memset(e->mcastAddr, 0, sizeof e->mcastAddr);
        if (const int sck = e->connSocket; sck != 0) {
            for (int j = i; j < nConnectionTableEntries.load(); ++j) {
                ConTblEntry* other = linkEntry(j);
                if (other != nullptr && other->connSocket == sck) other->connSocket = 0;
            }
        }
        msglog(0, "%s link to /%.32s/%.32s/%.64s[%.64s] terminated", transportName(e->transport), e->context,
               e->expName, e->devName, e->prpName);
    }
    freeBucketList();
    gClientTransportLoaded.store(0);
    gInitIPClientDone.store(0);
}

TcpClnSck* getTcpClnSck(int socket, int fecIndex, int transport)
{
    if (WaitForMutex(hLinkLstMutex, -1) != 0) return nullptr;
    TcpClnSck* r = tcpClnSckTbl;
    while (r != nullptr && r->socket != socket) r = r->next;
    if (r == nullptr && fecIndex >= 0 && transport >= 0) {
        r = new (std::nothrow) TcpClnSck{socket, transport, fecIndex, tcpClnSckTbl};
        if (r != nullptr) tcpClnSckTbl = r;
        else feclogEx(2, "cannot get TCP client socket: %.32s", cc2str(60));
    }
    ReleaseSystemMutex(hLinkLstMutex);
    return r;
}

void rmvTcpClnSck(int socket)
{
    if (WaitForMutex(hLinkLstMutex, -1) != 0) return;
    for (TcpClnSck** p = &tcpClnSckTbl; *p != nullptr; p = &(*p)->next) {
        if ((*p)->socket == socket) {
            TcpClnSck* gone = *p;
            *p = gone->next;
            delete gone;
            break;
        }
    }
    ReleaseSystemMutex(hLinkLstMutex);
}

void rmvTcpClnSckList() { takeAndDeleteList(tcpClnSckTbl); }

int findTcpClnSck(int fecIndex, int transport)
{
    if (WaitForMutex(hLinkLstMutex, -1) != 0) return 0;
    int found = 0;
    for (const TcpClnSck* c = tcpClnSckTbl; c != nullptr && found == 0; c = c->next)
        if (c->fecIndex == fecIndex && c->transport == transport) found = c->socket;
    ReleaseSystemMutex(hLinkLstMutex);
    return found;
}

int closeIPConnectionToFec(int fecIndex, int socket)
{
    const int rc = WaitForMutex(hLinkLstMutex, -1);
    if (rc != 0) return rc;
    constexpr int kIpKinds = 4 | 8 | 64 | 256 | 512 | 1024;
    if (FecTbl != nullptr && fecIndex >= 0 && fecIndex < numFecTblEntries.load() &&
        (FecTbl[fecIndex].TransProt & kIpKinds) != 0) {
        for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
            ConTblEntry* e = linkEntry(i);
            if (e == nullptr || e->fecIndex != fecIndex) continue;
            if (e->connSocket != 0 && (e->mode.load() & (kModeConnect | kModeStream)))
                msglog(0, "%s connection to /%.32s/%.32s/%.64s[%.64s] terminated", transportName(e->transport),
                       e->context, e->expName, e->devName, e->prpName);
            e->connSocket = 0;
        }
    }
    // Without a socket the first record of none goes.
    rmvTcpClnSck(socket);
    ReleaseSystemMutex(hLinkLstMutex);
    if (socket > 0) {
        shutdown(socket, SHUT_RDWR);
        closeWhenReleased(socket);
    }
    return 0;
}

void checkTcpIdleConnections()
{
    struct Connection {
        int socket, fecIndex, transport;
    };
    std::vector<Connection> unused;
    if (WaitForMutex(hLinkLstMutex, -1) != 0) return;
    for (const TcpClnSck* c = tcpClnSckTbl; c != nullptr; c = c->next) {
        bool used = false;
        for (int i = 0; i < nConnectionTableEntries.load() && !used; ++i) {
            const ConTblEntry* e = linkEntry(i);
            used = e != nullptr && e->connSocket == c->socket;
        }
        if (!used) unused.push_back({c->socket, c->fecIndex, c->transport});
    }
    ReleaseSystemMutex(hLinkLstMutex);
    for (const Connection& c : unused) AddIdleConnection(c.socket, c.fecIndex, c.transport);
}

int connectTCP(ConTblEntry* link, int port, int transport)
{
    if (link == nullptr) return 12;
    // A copy: a re-acquired address rewrites the row meanwhile.
    FecTblEntry fec;
    if (!fecRowCopy(link->fecIndex, &fec)) return 87;
    const int family = (transport & (256 | 1024)) ? AF_INET6 : AF_INET;
    const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        rprtSckErr("connectTCP", "socket", 0, -1, 0, nullptr);
        return 110;
    }
    const int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
        rprtSckErr("connectTCP", "SO_KEEPALIVE", s, -1, 0, nullptr);
    setSckBufferSpace(s, "connectTCP", "TCP client", connectionBufferSpace(max_clnrcvbuf),
                      connectionBufferSpace(max_clnsndbuf));
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(s);
        return 109;
    }
    sockaddr_storage to{};
    sckadr_in(&to, fec.netAdr, static_cast<uint16_t>(port + fec.portOffset), family);
    const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // A connection that cannot be made, refused at once or unanswered, is
    // "connection timeout": the address acquisition, the link watchdog and
    // a call to a name server (which moves on to the next) react to it.
    if (connect(s, reinterpret_cast<sockaddr*>(&to), length) != 0) {
        if (errno != EINPROGRESS) {
            close(s);
            return 98;
        }
        pollfd p{s, POLLOUT, 0};
        int pending = 0;
        socklen_t errorLength = sizeof pending;
        if (poll(&p, 1, 200) <= 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &errorLength) != 0 ||
            pending != 0) {
            close(s);
            return 98;
        }
    }
    fcntl(s, F_SETFL, flags);
    link->connSocket = s;
    getTcpClnSck(s, link->fecIndex, transport);
    return 0;
}

namespace {

// The record of the row and kind; hLinkLstMutex held.
IdleConnection* findIdle(int fecIndex, int transport)
{
    for (IdleConnection* r = tcpIdleConnectionList; r != nullptr; r = r->next)
        if (r->fecIndex == fecIndex && r->transport == transport) return r;
    return nullptr;
}

void unlinkIdle(IdleConnection* r)
{
    if (r->prev != nullptr) r->prev->next = r->next;
    else tcpIdleConnectionList = r->next;
    if (r->next != nullptr) r->next->prev = r->prev;
}

void fecNameOf(int fecIndex, char* out)
{
    if (FecTbl != nullptr && fecIndex >= 0 && fecIndex < numFecTblEntries.load())
        std::snprintf(out, 17, "%.16s", FecTbl[fecIndex].Name);
    else
        std::snprintf(out, 17, "???");
}

} // namespace

IdleConnection* AddIdleConnection(int socket, int fecIndex, int transport)
{
    if (WaitForMutex(hLinkLstMutex, -1) != 0) return nullptr;
    IdleConnection* r = findIdle(fecIndex, transport);
    const bool made = r == nullptr;
    if (made) {
        r = new (std::nothrow) IdleConnection{fecIndex, socket, transport, gTcpAllowedIdleTime.load(), nullptr,
                                              tcpIdleConnectionList};
        if (r != nullptr) {
            if (tcpIdleConnectionList != nullptr) tcpIdleConnectionList->prev = r;
            tcpIdleConnectionList = r;
        }
    }
    ReleaseSystemMutex(hLinkLstMutex);
    if (made && r != nullptr) {
        char name[17];
        fecNameOf(fecIndex, name);
        msglog(0, "mark %s connection to %.16s (sck %d) as idle", transportName(transport), name, socket);
    }
    return r;
}

void countDownIdleConnections(int elapsedMs)
{
    int socket = -1, transport = 0;
    if (WaitForMutex(hLinkLstMutex, -1) != 0) return;
    for (IdleConnection* r = tcpIdleConnectionList; r != nullptr; r = r->next) {
        r->idleTime -= elapsedMs;
        if (r->idleTime < 0) {
            socket = r->socket;
            transport = r->transport;
            break;
        }
    }
    ReleaseSystemMutex(hLinkLstMutex);
    if (socket < 0) return;
    msglog(0, "close idle TCP connection on socket %d", socket);
    RemoveIdleConnection(GetIdleConnectionBySocket(socket, transport));
    CloseConnectionSocket(socket, transport, 1);
}

IdleConnection* GetIdleConnection(int fecIndex, int transport)
{
    if (WaitForMutex(hLinkLstMutex, -1) != 0) return nullptr;
    IdleConnection* r = findIdle(fecIndex, transport);
    ReleaseSystemMutex(hLinkLstMutex);
    return r;
}

IdleConnection* GetIdleConnectionBySocket(int socket, int transport)
{
    if (WaitForMutex(hLinkLstMutex, -1) != 0) return nullptr;
    IdleConnection* r = tcpIdleConnectionList;
    while (r != nullptr && !(r->socket == socket && r->transport == transport)) r = r->next;
    ReleaseSystemMutex(hLinkLstMutex);
    return r;
}

IdleConnection* RemoveIdleConnection(IdleConnection* record)
{
    if (record == nullptr || WaitForMutex(hLinkLstMutex, -1) != 0) return nullptr;
    // Only a record still in the list is freed: a second removal is harmless.
    IdleConnection* r = tcpIdleConnectionList;
    while (r != nullptr && r != record) r = r->next;
    IdleConnection* next = nullptr;
    if (r != nullptr) {
        next = r->next;
        unlinkIdle(r);
    }
    ReleaseSystemMutex(hLinkLstMutex);
    if (r == nullptr) return nullptr;
    char name[17];
    fecNameOf(r->fecIndex, name);
    msglog(0, "%s connection to %s (sck %d) no longer idle", transportName(r->transport), name, r->socket);
    delete r;
    return next;
}

void rmvIdleConnections() { takeAndDeleteList(tcpIdleConnectionList); }

int SetIdleConnectionDuration(int seconds)
{
    seconds = seconds < 2 ? 1 : std::min(seconds, 86400);
    gTcpAllowedIdleTime.store(seconds * 1000);
    feclog("set TCP idle connection duration to %d seconds", seconds);
    return 0;
}

namespace {

// Processes one whole message with the bucket lock let go: the processing
// takes the link and layout locks, whose holders may wait for the bucket
// lock to send. The bucket stays: the receive thread that calls this owns
// it, and only that thread touches its assembly buffer.
void processUnlocked(const char* message, int length, const sockaddr* sender, int transport)
{
    ReleaseSystemMutex(hTcpBucketMutex);
    doProcessData(0, message, length, sender, transport, nullptr);
    WaitForMutex(hTcpBucketMutex, -1);
}

} // namespace

int processTCPDataPacket(int socket, const char* data, int length, const sockaddr* sender, int transport)
{
    TcpBucket* b = findBucket(socket, 1);
    if (b == nullptr) return 8;
    ReceiveSocket current(socket);
    int used = 0;
    int reason = 0;
    while (used < length) {
        // A message that lies whole in the input is processed where it lies.
        if (b->collected == 0 && length - used >= kHeaderBytes) {
            const int message = frameLength(data + used, b->protocolLevel, &reason, false);
            if (reason == 0 && (message < kHeaderBytes || message > kTcpMessageLimit || message > b->bufferLength))
                reason = 23;
            if (reason != 0) break;
            if (message <= length - used) {
                processUnlocked(data + used, message, sender, transport);
                used += message;
                continue;
            }
        }
        if (b->collected < kHeaderBytes) {
            const int take = std::min(kHeaderBytes - b->collected, length - used);
            std::memcpy(b->buffer + b->collected, data + used, static_cast<size_t>(take));
            b->collected += take;
            used += take;
            if (b->collected < kHeaderBytes) break;
            const int message = frameLength(b->buffer, b->protocolLevel, &reason, false);
            // A length below the header could never complete; above the
            // bucket it would overrun it.
            if (reason == 0 && (message < kHeaderBytes || message > kTcpMessageLimit || message > b->bufferLength))
                reason = 23;
            if (reason != 0) {
                // A refused header is not counted as consumed.
                used -= take;
                break;
            }
            b->messageLength = message;
        }
        const int take = std::min(b->messageLength - b->collected, length - used);
        std::memcpy(b->buffer + b->collected, data + used, static_cast<size_t>(take));
        b->collected += take;
        used += take;
        if (b->collected < b->messageLength) break;
        processUnlocked(b->buffer, b->messageLength, sender, transport);
        b->collected = 0;
        b->messageLength = 0;
    }
    if (reason != 0) {
        if (kospDebug.load() > 1 || errorDebug.load())
            dbglog("tcp data packet : %s : process %d bytes (%d - %d) : abort", cc2str(reason), used,
                   b->messageLength, b->collected);
        b->collected = 0;
        b->closeRequested = 1;
    }
    ReleaseSystemMutex(hTcpBucketMutex);
    return used;
}

int processTCPDataStream(TcpBucket* b, int length)
{
    if (b == nullptr) return 0;
    char name[17];
    fecNameOf(b->fecIndex, name);
    msglog(0, "Receiving %d STREAM bytes from %.16s", length, name);
    if (kospDebug.load() > 2) dbglog("STREAM: received %d bytes on socket %d", length, b->socket);
    ReceiveSocket current(b->socket);
    int used = 0;
    while (used < length) {
        if (b->collected < kHeaderBytes) {
            const int take = std::min(kHeaderBytes - b->collected, length - used);
            std::memcpy(b->buffer + b->collected, b->collector + used, static_cast<size_t>(take));
            b->collected += take;
            used += take;
            if (b->collected < kHeaderBytes) break;
            int reason = 0;
            int level = 0;
            const int message = frameLength(b->buffer, b->protocolLevel, &reason, true, &level);
            if (reason != 0) {
                feclogEx(2, "protocol mis-match %d vs %d", level, b->protocolLevel);
                b->closeRequested = 1;
                return 0;
            }
            if (message < kHeaderBytes || message > gMaxStreamMessageSize.load()) {
                feclogEx(2, "incoming stream message of %d bytes refused", message);
                b->closeRequested = 1;
                return 0;
            }
            if (message > b->bufferLength) {
                const int grown = message + 16384;
                if (kospDebug.load())
                    dbglog("incoming stream size larger than allocated buffer : %d vs %d", message, b->bufferLength);
                char* bigger = static_cast<char*>(realloc(b->buffer, static_cast<size_t>(grown)));
                if (bigger == nullptr) {
                    feclogEx(2, "cannot reallocate TCP bucket size to %d bytes", grown);
                    b->closeRequested = 1;
                    return 0;
                }
                b->buffer = bigger;
                b->bufferLength = grown;
            }
            b->messageLength = message;
        }
        const int take = std::min(b->messageLength - b->collected, length - used);
        std::memcpy(b->buffer + b->collected, b->collector + used, static_cast<size_t>(take));
        b->collected += take;
        used += take;
        if (b->collected < b->messageLength) break;
        doProcessData(b->messageLength, b->buffer, b->messageLength, nullptr, b->transport, nullptr);
        b->collected = 0;
        b->messageLength = 0;
    }
    return used;
}

std::atomic<int> clnWorkAreaSize{kClientWorkAreaSize};

std::atomic<char*> mcstWorkArea{nullptr};

namespace {
// The areas larger ones replaced: a receive that took one just before may
// still read it.
std::mutex gAreasLock;
char* gRetiredAreas[2] = {nullptr, nullptr};
} // namespace

int initClnWorkArea(int size)
{
    // The system joins datagrams of one sender into reads of up to 64 KiB:
    // a smaller area would cut them.
    size = std::max(size, kClientWorkAreaSize);
    std::lock_guard<std::mutex> lock(gAreasLock);
    char* old = gClnWorkArea.load();
    char* oldMcast = mcstWorkArea.load();
    if (old != nullptr && oldMcast != nullptr && size <= clnWorkAreaSize.load()) return 0;
    auto* area = static_cast<char*>(calloc(kReceiveBatch + 1, static_cast<size_t>(size)));
    auto* mcast = static_cast<char*>(calloc(1, static_cast<size_t>(size)));
    if (area == nullptr || mcast == nullptr) {
        free(area);
        free(mcast);
        return 51;
    }
    // The areas go first, their size after: a receive reads the size, then
    // the area, and so never takes a size beyond its area.
    gClnWorkArea.store(area);
    mcstWorkArea.store(mcast);
    clnWorkAreaSize.store(size);
    // A receive that took the old areas just before may still read them:
    // they are kept, not freed under it.
    for (char*& retired : gRetiredAreas) free(retired);
    gRetiredAreas[0] = old;
    gRetiredAreas[1] = oldMcast;
    return 0;
}

bool clnWorkAreaReady() { return gClnWorkArea.load() != nullptr; }

void freeClnWorkArea()
{
    std::lock_guard<std::mutex> lock(gAreasLock);
    free(gClnWorkArea.exchange(nullptr));
    free(mcstWorkArea.exchange(nullptr));
    for (char*& retired : gRetiredAreas) {
        free(retired);
        retired = nullptr;
    }
}

// Receives up to `want` datagrams and hands each over; the number handed
// over (an empty datagram is not). *drained when fewer came than were asked
// for. A nested receive takes one into the area no outer receive uses.
static int recvIpData(int socket, int transport, int want, bool* drained)
{
    mmsghdr messages[kReceiveBatch]{};
    iovec parts[kReceiveBatch]{};
    sockaddr_storage from[kReceiveBatch]{};
    alignas(cmsghdr) char controls[kReceiveBatch][CMSG_SPACE(sizeof(int))];
    const int first = gConsumerDepth == 0 ? 0 : kReceiveBatch;
    want = gConsumerDepth == 0 ? std::clamp(want, 1, kReceiveBatch) : 1;
    const auto room = static_cast<size_t>(clnWorkAreaSize.load());
    char* const areas = gClnWorkArea.load();
    if (areas == nullptr) {
        *drained = true;
        return 0;
    }
    for (int i = 0; i < want; ++i) {
        parts[i] = iovec{areas + static_cast<size_t>(first + i) * room, room};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
        messages[i].msg_hdr.msg_control = controls[i];
        messages[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    const int n = recvmmsg(socket, messages, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    *drained = n < want;
    // A UDP read error is only told: the socket stays.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && kospDebug.load() > 3)
        dbglog("%s: read error", transportName(transport));
    int handed = 0;
    for (int i = 0; i < n; ++i) {
        const int bytes = static_cast<int>(messages[i].msg_len);
        if (bytes <= 0) continue;
        // Datagrams the system joined come as one, each of the size it
        // tells but the last.
        int datagram = bytes;
        for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&messages[i].msg_hdr, c))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int)))
                std::memcpy(&datagram, CMSG_DATA(c), sizeof datagram);
        if (datagram <= 0) datagram = bytes;
        for (int at = 0; at < bytes; at += datagram) {
            const int length = std::min(datagram, bytes - at);
            ++gConsumerDepth;
            doProcessData(0, static_cast<char*>(parts[i].iov_base) + at, length, reinterpret_cast<sockaddr*>(&from[i]), transport,
                          nullptr);
            --gConsumerDepth;
            ++handed;
            if (kospDebug.load() > 3) dbglog("%s: %d bytes read from %d", transportName(transport), length, socket);
        }
    }
    return handed;
}

namespace {

// Room the system gives one datagram of a full block in a socket's
// receive buffer, which the kernel counts doubled: on loopback a 1472-byte
// datagram takes about 2.3 KiB, behind a network card up to 4 KiB.
constexpr int kRoomPerDatagram = 2048;
// Beyond this, an answer is not worth the memory a datagram burst holds.
constexpr int kMostConsumerRoom = 64 << 20;

int grantedReceiveRoom(int socket)
{
    int granted = 0;
    socklen_t length = sizeof granted;
    getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &granted, &length);
    return granted / 2;
}

} // namespace

bool consumerHoldsAnswer(int bytes)
{
    const int s = udpClnSck.load();
    if (s <= 0 || bytes <= 0) return true;
    const int payload = std::max(512, gPacketMtu.load() - kHeaderBytes - 56);
    const long long datagrams = (static_cast<long long>(bytes) + payload - 1) / payload;
    // Other answers may arrive meanwhile: the configured room stays theirs.
    const long long wanted = max_clnrcvbuf.load() + datagrams * kRoomPerDatagram;
    std::lock_guard<std::mutex> lock(gConsumerRoomLock);
    if (wanted <= std::max(gConsumerRoom, max_clnrcvbuf.load())) return true;
    if (wanted <= kMostConsumerRoom) {
        // A burst of one answer comes faster than the cycle reads it: the
        // socket holds the whole answer, as far as the system allows
        // (net.core.rmem_max, or beyond it with the privilege to force).
        const int room = static_cast<int>(wanted);
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        if (grantedReceiveRoom(s) < room) setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        // Less than asked still serves when it holds the burst on loopback.
        const int granted = grantedReceiveRoom(s);
        if (granted >= room || granted >= max_clnrcvbuf.load() / 2 + datagrams * (kRoomPerDatagram * 5 / 8)) {
            gConsumerRoom = room;
            if (kospDebug.load()) dbglog("client socket recv buffer space raised to %d bytes", granted);
            return true;
        }
    }
    if (gUnheldAnswerLogged < static_cast<int>(std::min<long long>(wanted, INT32_MAX))) {
        gUnheldAnswerLogged = static_cast<int>(std::min<long long>(wanted, INT32_MAX));
        feclog("client socket recv buffer space %d bytes cannot hold an answer of %d bytes (raise "
               "net.core.rmem_max to %lld): the answer comes over TCP",
               grantedReceiveRoom(s), bytes, wanted);
    }
    return false;
}

namespace {

int wakeDescriptor()
{
    static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

thread_local bool tInReceiveStep = false;

// The entries of a receive step's poll (the server's sockets among them
// when the server cycle shares the thread).
constexpr int kPollSetCapacity = 256;

} // namespace

namespace {
std::atomic<int> gCallersRunningCycle{0};
} // namespace

CallerRunsClientCycle::CallerRunsClientCycle() { gCallersRunningCycle.fetch_add(1); }
CallerRunsClientCycle::~CallerRunsClientCycle() { gCallersRunningCycle.fetch_sub(1); }
bool callerRunsClientCycle() { return gCallersRunningCycle.load() > 0; }

void wakeClientCycle()
{
    const int fd = wakeDescriptor();
    if (tInReceiveStep || fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

int addClientSocketsToSet(pollfd* set, int first, int end)
{
    int n = first;
    if (n >= end) return n;
    set[n++] = pollfd{udpClnSck.load(), POLLIN, 0};
    // A client process that opened a local command socket serves its
    // console sessions here; a server's intake serves its own. Standard
    // input is left alone: in an application that links the client (a
    // Python prompt) it is the application's, and a client's console is
    // its command socket.
    if (gIsRunningAsServer.load() == 0 && ipcCmdSck > 0) {
        if (n < end) set[n++] = pollfd{ipcCmdSck, POLLIN, 0};
        const int sessions = ipcClnLstSize.load(std::memory_order_acquire);
        for (int i = 0; i < sessions && i < kMaxIpcSessions && n < end; ++i) set[n++] = pollfd{IPCfds[i], POLLIN, 0};
    }
    return n;
}

int doIPConsumer()
{
    const int s = udpClnSck.load();
    if (!gClientTransportLoaded.load() || s <= 0) return 0;
    removeFlaggedBuckets(kClientSide);
    const int wait = ReturnToClientCycle.load() != 0 ? 0 : clientTimeout.load() * 1000 + clientTimeoutMsec.load();
    const int transport = gAfInet.load() == AF_INET6 ? 512 : 8;
    // When the server cycle shares this thread its sockets are polled too
    // (first): server input ends the wait, and the next pass serves it.
    pollfd set[kPollSetCapacity];
    const int servers = gRunServerCycleInSeparateThread.load() || !gIsRunningAsServer.load()
                            ? 0
                            : addServerSocketsToSet(set, 0, kPollSetCapacity - 3 - kMaxIpcSessions);
    int count = addClientSocketsToSet(set + servers, 0, 2 + kMaxIpcSessions);
    const int consoles = count - 1;
    // A link finished by a connection's receive thread ends the wait.
    const int wake = wait > 0 ? wakeDescriptor() : -1;
    if (wake >= 0) set[count++] = pollfd{wake, POLLIN, 0};
    pollfd& p = set[servers];
    struct InReceiveStep {
        InReceiveStep() { tInReceiveStep = true; }
        ~InReceiveStep() { tInReceiveStep = false; }
    } inReceiveStep;
    gWaitingOnSelect.store(1);
    int ready = poll(set, static_cast<nfds_t>(servers + count), wait);
    gWaitingOnSelect.store(0);
    if (ready > 0 && wake >= 0 && (set[servers + count - 1].revents & POLLIN)) {
        uint64_t told = 0;
        [[maybe_unused]] const ssize_t n = read(wake, &told, sizeof told);
    }
    if (ready > 0 && servers + count > 1) {
        if (consoles > 0) chkIpcClnLst(set + servers + 1, consoles);
        ready = (p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0 ? 1 : 0;
    }
    // A failed poll is reported and tried again twice, a millisecond apart.
    for (int retry = 0; retry < 2; ++retry) {
        int error = 0;
        if (ready < 0) error = errno;
        else if (ready > 0 && (p.revents & POLLNVAL)) error = EBADF;
        else if (ready > 0 && (p.revents & POLLERR)) error = EIO;
        else if (ready > 0 && (p.revents & POLLHUP)) error = ECONNRESET;
        if (error == 0 || ServerExitCondition.load() != 0) break;
        if (error != EINTR && error != EAGAIN && error != EINPROGRESS) {
            rprtSckErr("doIPConsumer", "poll", s, error, 0, nullptr);
            static std::atomic<bool> logged{false};
            if (!logged.exchange(true)) feclogEx(2, "doIPConsumer : read error on socket <%d>", error);
        }
        if (error == EAGAIN) break;
        usleep(1000);
        p.revents = 0;
        ready = poll(&p, 1, 0);
    }
    int passes = 0;
    bool read = false;
    while (ready > 0 && (p.revents & POLLIN) && passes < gClientBurstLimit.load()) {
        const int want = gConsumerDepth == 0 ? std::min(kReceiveBatch, gClientBurstLimit.load() - passes) : 1;
        bool drained = false;
        const int got = recvIpData(s, transport, want, &drained);
        if (got > 0) read = true;
        passes += std::max(got, 1);
        if (drained && want > 1) break;
        // All came: ask again; one of one: whether more wait.
        if (want == 1) ready = poll(&p, 1, 0);
    }
    if (passes >= gClientBurstLimit.load() && kospDebug.load() > 0) dbglog("client burst limit reached");
    ReturnToClientCycle.store(read ? 1 : 0);
    return read ? 1 : 0;
}

namespace kosp::client::detail {

void closeClientConnection(int socket)
{
    if (socket <= 0) return;
    int fecIndex = -1;
    int transport = 0;
    if (WaitForMutex(hLinkLstMutex, -1) != 0) return;
    const TcpClnSck* r = getTcpClnSck(socket, -1, -1);
    if (r != nullptr) {
        fecIndex = r->fecIndex;
        transport = r->transport;
    }
    ReleaseSystemMutex(hLinkLstMutex);
    if (r == nullptr) return;
    char name[17];
    fecNameOf(fecIndex, name);
    msglog(0, "closing connection to FEC %.16s on socket %d", name, socket);
    closeIPConnectionToFec(fecIndex, socket);
    RemoveIdleConnection(GetIdleConnectionBySocket(socket, transport));
}

void keepConnectionThread(pthread_t thread, int socket)
{
    if (thread == 0) return;
    std::lock_guard<std::mutex> lock(gConnectionThreadsLock);
    // Connections that ended meanwhile leave their threads to be reaped here.
    std::erase_if(*gConnectionThreads, [](const ConnectionThread& t) {
        return pthread_tryjoin_np(t.thread, nullptr) == 0;
    });
    gConnectionThreads->push_back({thread, socket});
    closeReleasedSockets();
}

void resetClientTransportState()
{
    for (std::atomic<int>* record : {&udpClnSck, &mcastClnSck, &glbClnSck}) {
        const int s = record->exchange(0);
        if (s > 0) close(s);
    }
    gListenForMCasts.store(0);
    gListenForGlobals.store(1);
    rmvIdleConnections();
    gTcpAllowedIdleTime.store(300000);
    rmvTcpClnSckList();
    gClientTransportLoaded.store(0);
    gClientBurstLimit.store(1000);
    {
        std::lock_guard<std::mutex> lock(gConsumerRoomLock);
        gConsumerRoom = 0;
        gUnheldAnswerLogged = 0;
    }
    defaultClientTimeout.store(10);
    clientTimeout.store(0);
    clientTimeoutMsec.store(10);
    gMaxStreamMessageSize.store(64 * 1024 * 1024);
}

} // namespace kosp::client::detail
