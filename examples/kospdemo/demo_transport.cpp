/*
 * Receives requests on one UDP socket and on accepted TCP connections, passes them to the server
 * kernel and sends the answers. openTransport binds both ports before it installs sendPacket and
 * acceptRequests as the hooks that drive the rest. A datagram is handed on as it arrives, while
 * TCP bytes gather per connection until frameConnection can cut whole requests from them.
 * closeTransport removes the hooks before it closes any socket.
 */
#include "demo_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "kosp/client/headers.h"
#include "kosp/runtime/hooks.h"
#include "kosp/server/kernel/kernel.h"

namespace kospdemo {

namespace {

constexpr int kUdpBase = 9003;
constexpr int kTcpBase = 8503;
constexpr size_t kMaxMessage = 1 << 20;

struct Connection {
    int socket;
    sockaddr_storage peer;
    std::vector<char> pending;
};

int gUdp = -1;
int gListen = -1;
std::vector<Connection> gConnections;   // used by the server pass only
std::mutex gSendMutex;                   // sends come from the pass and the scheduler thread

// Returns the socket, or the negated errno so that a failure is below 0; openTransport turns the
// sign back.
int bindSocket(int type, int port)
{
    const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return -errno;
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && listen(s, 16) != 0)) {
        // Saved first, as close may overwrite errno.
        const int e = errno;
        close(s);
        return -e;
    }
    return s;
}

int sendPacket(int socket, const sockaddr* to, int toLength, int transport, const char* data, int length)
{
    // Held for the whole message: a TCP answer may take several send calls, and another thread's
    // bytes between them would break the stream.
    std::lock_guard<std::mutex> lock(gSendMutex);
    if (transport == kosp::server::TK_UDP) {
        return sendto(socket, data, static_cast<size_t>(length), 0, to, static_cast<socklen_t>(toLength)) == length
                   ? 0
                   : 110;
    }
    for (int sent = 0; sent < length;) {
        const ssize_t n = send(socket, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n <= 0) return 110;
        sent += static_cast<int>(n);
    }
    return 0;
}

// Later connections move down by one index, and references to them become invalid, so callers walk
// from the highest index down.
void dropConnection(size_t i)
{
    close(gConnections[i].socket);
    gConnections.erase(gConnections.begin() + static_cast<long>(i));
}

// Hands every whole request of a connection to the kernel.
bool frameConnection(Connection& c)
{
    for (;;) {
        if (c.pending.size() < sizeof(PktHdrStruct)) return true;
        ReqHdrStruct h{};
        const int rc = peekIncomingRequestHdr(&h, c.pending.data(), static_cast<int>(c.pending.size()));
        // Code 103 with less than a full ReqHdrStruct means waiting for more bytes; once a full
        // header is there, it ends the connection.
        if (rc == 103 && c.pending.size() < sizeof(ReqHdrStruct)) return true;
        // A size of 0 would erase nothing below and loop forever.
        if (rc != 0 || h.totalSizeBytes == 0 || h.totalSizeBytes > kMaxMessage) return false;
        if (c.pending.size() < h.totalSizeBytes) return true;
        // The last argument tells whether more bytes follow this request. With 300 bytes pending
        // and a request of 120 it is true, and the erase leaves 180 for the next round.
        kosp::server::serverReceivePacket(reinterpret_cast<sockaddr*>(&c.peer), c.socket, kosp::server::TK_TCP,
                                          c.pending.data(), static_cast<int>(h.totalSizeBytes),
                                          c.pending.size() > h.totalSizeBytes);
        c.pending.erase(c.pending.begin(), c.pending.begin() + h.totalSizeBytes);
    }
}

int acceptRequests(int waitMs)
{
    // Slots 0 and 1 are the UDP and listening sockets, so connection i sits in slot i + 2.
    std::vector<pollfd> fds{{gUdp, POLLIN, 0}, {gListen, POLLIN, 0}};
    for (const Connection& c : gConnections) fds.push_back({c.socket, POLLIN, 0});
    if (poll(fds.data(), fds.size(), waitMs) <= 0) return 0;
    int taken = 0;
    if (fds[0].revents & POLLIN) {
        static char buffer[65536];
        // At most 64 datagrams per call, so that steady UDP traffic cannot keep TCP from its turn.
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(gUdp, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                       &fromLength);
            if (n <= 0) break;
            kosp::server::serverReceivePacket(reinterpret_cast<sockaddr*>(&from), gUdp, kosp::server::TK_UDP, buffer,
                                              static_cast<int>(n), 0);
            ++taken;
        }
    }
    if (fds[1].revents & POLLIN) {
        Connection c{};
        socklen_t length = sizeof c.peer;
        c.socket = accept4(gListen, reinterpret_cast<sockaddr*>(&c.peer), &length, SOCK_CLOEXEC);
        if (c.socket >= 0) {
            const int one = 1;
            setsockopt(c.socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            gConnections.push_back(std::move(c));
        }
    }
    // Covers only the slots polled, so a connection accepted just above waits for the next call.
    // Going backwards keeps the lower indexes valid when dropConnection removes one.
    for (size_t i = fds.size(); i-- > 2;) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const size_t index = i - 2;
        char chunk[16384];
        const ssize_t n = recv(gConnections[index].socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) {
            dropConnection(index);
            continue;
        }
        Connection& c = gConnections[index];
        c.pending.insert(c.pending.end(), chunk, chunk + n);
        if (!frameConnection(c)) dropConnection(index);
        ++taken;
    }
    return taken;
}

} // namespace

int openTransport(int portOffset)
{
    gUdp = bindSocket(SOCK_DGRAM, kUdpBase + portOffset);
    if (gUdp < 0) return -gUdp;
    gListen = bindSocket(SOCK_STREAM, kTcpBase + portOffset);
    if (gListen < 0) {
        close(gUdp);
        return -gListen;
    }
    kosp::hooks::serverSendPacket.install(sendPacket);
    kosp::hooks::acceptRequests.install(acceptRequests);
    return 0;
}

void closeTransport()
{
    kosp::hooks::acceptRequests.install(nullptr);
    kosp::hooks::serverSendPacket.install(nullptr);
    for (size_t i = gConnections.size(); i-- > 0;) dropConnection(i);
    if (gListen >= 0) close(gListen);
    if (gUdp >= 0) close(gUdp);
    gListen = gUdp = -1;
}

} // namespace kospdemo
