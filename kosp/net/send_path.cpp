#include "kosp/net/send_path.h"
#include "kosp/net/net_reset.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kosp/net/command_pipe.h"
#include "kosp/net/datagram_batch.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/server_transport.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/send_ring.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/timestamps.h"

std::atomic<unsigned> selectErrcnt{0};
std::atomic<unsigned> selectFailcnt{0};
std::atomic<unsigned> sendtoErrcnt{0};
std::atomic<int> gMaxTcpMsgSize{100000000};
std::atomic<int> ipLoaded{0};

namespace {

// Run tracking of sendIpData's results (under hSndMutex or the one send
// thread).
// No result yet: the first call starts a run and repeats nothing.
constexpr int kNoResult = -1;
std::atomic<int> gLastResult{kNoResult};
std::atomic<int> gResultRun{0};
std::atomic<int> gMutexFailures{0};
std::atomic<int> gHardFailureRun{0};

void trackResult(int result)
{
    const int last = gLastResult.exchange(result);
    if (result == last) {
        gResultRun.fetch_add(1);
        return;
    }
    const int run = gResultRun.exchange(0);
    if (run >= 1 && last != kNoResult) {
        char before[33];
        std::snprintf(before, sizeof before, "%s", cc2str(last));
        msglog(0, "last error %.32s changed to %.32s after %d successive failures", before, cc2str(result), run);
    }
}

socklen_t addressLength(const PeerRecord* peer)
{
    return static_cast<socklen_t>(getInAddrLen(peer->address.ss_family));
}

// One send call of the bytes of parts from byte sent on: parts already sent
// are skipped and the first one left is cut.
ssize_t sendFrom(const PeerRecord* peer, int socket, const iovec* parts, int count, int sent, int flags)
{
    std::vector<iovec> rest;
    if (sent > 0) {
        size_t skip = static_cast<size_t>(sent);
        int first = 0;
        while (first < count && skip >= parts[first].iov_len) skip -= parts[first++].iov_len;
        rest.assign(parts + first, parts + count);
        if (!rest.empty()) {
            rest[0].iov_base = static_cast<char*>(rest[0].iov_base) + skip;
            rest[0].iov_len -= skip;
        }
        parts = rest.data();
        count = static_cast<int>(rest.size());
    }
    if (peer->address.ss_family == AF_UNIX) return writev(socket, parts, count);
    msghdr m{};
    m.msg_name = const_cast<sockaddr_storage*>(&peer->address);
    m.msg_namelen = addressLength(peer);
    m.msg_iov = const_cast<iovec*>(parts);
    m.msg_iovlen = static_cast<size_t>(count);
    // A server's UDP socket hears of the datagrams it could not deliver:
    // such a report fails a send that finds it, whoever it is for.
    if (peer->transport == 8 || peer->transport == 512)
        return pastDatagramReports([&] { return sendmsg(socket, &m, MSG_NOSIGNAL | flags); });
    return sendmsg(socket, &m, MSG_NOSIGNAL | flags);
}

// Unanswered write waits (about 130 ms each, 3 s in all) that the rest of a
// message may take before the connection counts as lost: a peer that reads
// nothing for so long does not read.
constexpr int kMaxRestStalls = 23;
// The same for a stream message: this long without the socket taking any.
constexpr int kStreamStallMs = 3000;

// Flags the connection for the intake's next pass to close: a send thread
// does not change the server's tables itself, which the intake reads.
void requestClose(int socket)
{
    if (TcpBucket* b = findBucket(socket, 1)) {
        b->closeRequested = 1;
        ReleaseSystemMutex(hTcpBucketMutex);
    }
}

// A stream peer that stopped taking output: logged, aborted (no unread
// bytes kept for it) and left to the intake to close.
void closeUnreadStream(const PeerRecord* peer, int socket, int unread)
{
    char address[48] = "";
    inetStrAdr(&peer->address, address, 0);
    feclogEx(1, "closing %s connection socket %d to %.40s: %d bytes of output not read", transportName(peer->transport),
             socket, address, unread);
    const linger abort{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    requestClose(socket);
}

void sentDebugLine(const PeerRecord* peer, int transport, int length, int packets)
{
    if (kospDebug.load() < 3) return;
    char address[48] = "";
    inetStrAdr(&peer->address, address, 0);
    dbglog("%s: %d bytes (%d packets) to %.16s [%.40s]", transportName(transport), length, packets, peer->name, address);
}

} // namespace

namespace kosp::net::detail {

int waitWritable(int socket)
{
    int lastError = 0;
    for (int attempt = 0; attempt < 7; ++attempt) {
        pollfd p{socket, POLLOUT, 0};
        const int n = poll(&p, 1, attempt == 0 ? (gSystemTick > 0 ? gSystemTick : 1) : 20);
        if (n < 0) {
            lastError = errno;
            rprtSckErr("sendIpData", "select", socket, lastError, 1, nullptr);
            selectErrcnt.fetch_add(1);
            continue;
        }
        lastError = 0;
        if (n == 1 && (p.revents & POLLHUP)) return 2;
        if (n == 1 && (p.revents & POLLOUT)) return 0;
    }
    return lastError != 0 && lastError != EINTR ? 2 : 1;
}

} // namespace kosp::net::detail

bool isStreamLikeTransport(int transport)
{
    return transport == 64 || transport == 128 || transport == 1024 || transport == 2048;
}

bool isTcpLikeTransport(int transport) { return transport == 4 || transport == 64 || transport == 256 || transport == 1024; }

namespace {

// Under hTcpBucketMutex. The semaphore of a stream bucket is the gate of its
// stream sends, which a post would open while one runs: only a TCP send
// thread is woken.
void askThreadToStop(TcpBucket* b)
{
    b->state.store(kBucketStopRequested);
    if (!isStreamLikeTransport(b->transport)) ReleaseSystemSemaphore(b->semaphore);
}

} // namespace

TcpBucket* getBucket(int socket, int bufferBytes, int collectorBytes, int transport, int protocolLevel, int side,
                     int fecIndex)
{
    installSendPathHooks();
    if (kosp::hooks::clientIsClosing()) return nullptr;
    // Held from the lookup until the new bucket is listed and its thread
    // started: a close of the socket meanwhile finds the bucket whole and
    // already owned by its thread.
    if (WaitForMutex(hTcpBucketMutex, -1) != 0) return nullptr;
    for (TcpBucket* b = bcktList.load(); b != nullptr; b = b->next) {
        if (b->socket == socket) {
            ReleaseSystemMutex(hTcpBucketMutex);
            msglog(0, "attaching to TCP bucket for socket %d", socket);
            return b;
        }
    }
    auto* b = static_cast<TcpBucket*>(calloc(1, sizeof(TcpBucket)));
    if (b == nullptr) {
        ReleaseSystemMutex(hTcpBucketMutex);
        return nullptr;
    }
    new (&b->state) std::atomic<int32_t>(kBucketEnded);
    new (&b->queueFilling) std::atomic<int32_t>(0);
    b->socket = socket;
    b->transport = transport;
    b->protocolLevel = protocolLevel;
    // A server connection has no server of the address table. A client's
    // row is set before the bucket is listed: a walk of the list under the
    // lock (removeFlaggedBuckets) tells the sides apart by it.
    b->fecIndex = side == kServerSide ? -1 : fecIndex;
    if (bufferBytes > 0 && (b->buffer = static_cast<char*>(calloc(1, static_cast<size_t>(bufferBytes)))) != nullptr)
        b->bufferLength = bufferBytes;
    if (collectorBytes > 0 &&
        (b->collector = static_cast<char*>(calloc(1, static_cast<size_t>(collectorBytes)))) != nullptr)
        b->collectorLength = collectorBytes;
    const bool streamLike = isStreamLikeTransport(transport);
    const bool startReceive = side != kServerSide;
    const bool startSend = !streamLike && side == kServerSide && gRunTransportInSeparateThread.load();
    if (startSend) {
        b->queueSize = bufferBytes > 0 ? 2 * GetWorkAreaSize() / bufferBytes : 0;
        if (b->queueSize > 0) {
            b->segments = mapSendRing(b->queueSize);
            if (b->segments == nullptr) {
                ReleaseSystemMutex(hTcpBucketMutex);
                msglog(60, "out of memory for bucket for socket %d", socket);
                freeBucketThreadMemory(b);
                return nullptr;
            }
        }
    }
    addBucketToList(b);
    // The thread's creator claims the bucket for it; a failed start leaves
    // it to the list.
    if (startReceive) {
        b->receiveThread = streamLike ? recvStreamCreateThread(socket, transport, true)
                                      : sckRecvCreateThread(socket, transport, true);
        kosp::hooks::keepConnectionThread(b->receiveThread, socket);
    }
    // A ring without its send thread would keep the answers: the intake
    // closes such a connection.
    else if (startSend && !sckSendStartThread(socket, transport, &b->semaphore)) b->closeRequested = 1;
    ReleaseSystemMutex(hTcpBucketMutex);
    msglog(0, "new TCP bucket for socket %d", socket);
    // A bucket with a thread may be gone with it once the lock is released:
    // callers test the result, and reach the bucket again through findBucket.
    return b;
}

namespace {

// freeBucket's work; true when the connection's send thread, asked to stop,
// closes the socket as it ends (a send it is in may not meet a reused
// socket number).
bool releaseBucket(int socket, int stopThread, bool threadClosesSocket)
{
    if (socket == 0 || WaitForMutex(hTcpBucketMutex, -1) != 0) return false;
    TcpBucket* orphan = nullptr;
    bool threadCloses = false;
    for (TcpBucket* b = bcktList.load(); b != nullptr; b = b->next) {
        if (b->socket != socket) continue;
        unlinkBucket(b);
        if (!bucketHasThread(b)) {
            if (takeUnlistedBucket(b)) {
                orphan = b;
            } else if (threadClosesSocket) {
                // A stream send runs on it: that send closes the socket as
                // it ends, after it failed on the shut-down socket.
                threadCloses = true;
                b->closeSocketAtEnd = 1;
                shutdown(socket, SHUT_RDWR);
            }
        } else if (stopThread) {
            if (threadClosesSocket && b->segments != nullptr) {
                threadCloses = true;
                b->closeSocketAtEnd = 1;
                shutdown(socket, SHUT_RDWR);
            }
            // Its thread frees it on the way out.
            askThreadToStop(b);
        }
        break;
    }
    ReleaseSystemMutex(hTcpBucketMutex);
    disposeBucket(orphan);
    return threadCloses;
}

} // namespace

void freeBucket(int socket, int stopThread) { releaseBucket(socket, stopThread, false); }

void freeBucketList()
{
    msglog(0, "freeing TCP bucket list");
    if (WaitForMutex(hTcpBucketMutex, -1) != 0) return;
    // Buckets of threads are told to stop under the lock, while they are
    // sure to exist; the others are freed once it is released.
    TcpBucket* orphans = nullptr;
    TcpBucket* b = bcktList.exchange(nullptr);
    while (b != nullptr) {
        TcpBucket* next = b->next;
        if (bucketHasThread(b)) {
            shutdown(b->socket, SHUT_RDWR);
            askThreadToStop(b);
        } else if (takeUnlistedBucket(b)) {
            b->next = orphans;
            orphans = b;
        }
        b = next;
    }
    ReleaseSystemMutex(hTcpBucketMutex);
    while (orphans != nullptr) {
        TcpBucket* next = orphans->next;
        disposeBucket(orphans);
        orphans = next;
    }
}

void removeFlaggedBuckets(int side)
{
    int socket = 0;
    int transport = 0;
    if (WaitForMutex(hTcpBucketMutex, -1) != 0) return;
    // A listed bucket is never one whose thread has ended: such a thread
    // takes its bucket off the list first.
    for (TcpBucket* b = bcktList.load(); b != nullptr; b = b->next) {
        const bool accepted = b->fecIndex < 0;
        if (side == kServerSide && !accepted) continue;
        if (side == kClientSide && accepted) continue;
        if (b->closeRequested) {
            socket = b->socket;
            transport = b->transport;
            break;
        }
    }
    ReleaseSystemMutex(hTcpBucketMutex);
    if (socket != 0) CloseConnectionSocket(socket, transport, 1);
}

void CloseConnectionSocket(int socket, int transport, int stopThread)
{
    if (deferConnectionClose(socket, transport, stopThread)) return;
    // No answer may reach the socket's number once it is reused: the server's
    // clients lose the socket first (under the kernel lock that answers are
    // made under), the connection's threads are stopped, and the socket is
    // closed last. A send thread in a send closes it itself, as it ends.
    const bool accepted = isTcpConnection(socket);
    if (accepted) kosp::hooks::clearClientTableSocket(socket);
    const bool threadCloses = releaseBucket(socket, stopThread, accepted);
    if (transport == 128 || transport == 2048) closeDebugConnection(socket);
    if (dropTcpConnectionEntry(socket, !threadCloses)) msglog(0, "closing connection to daughter socket %d", socket);
    kosp::hooks::closeClientSocket(socket);
    kosp::hooks::clearLinkSockets(socket);
}

int dumpBucketList()
{
    ttyoutput("Queue overwrite : %s\n", streamQueueOverwriteEager.load() ? "EAGER" : "LAST RESORT");
    if (WaitForMutex(hTcpBucketMutex, 100) != 0) return 132;
    ttyoutput("Current TCP/IP bucket list :\n");
    TcpBucket* b = bcktList.load();
    if (b == nullptr) ttyoutput("no TCP/STREAM connections are active\n");
    for (; b != nullptr; b = b->next) {
        ttyoutput("socket : %d\n", b->socket);
        ttyoutput("buffer length : %d bytes\n", b->bufferLength);
        ttyoutput("collector length : %d bytes\n", b->collectorLength);
        ttyoutput("queue head : %d\n", b->queueHead);
        ttyoutput("queue tail : %d\n", b->queueTail);
        ttyoutput("queue mark : %d\n", b->queueMark - 1);
        ttyoutput("queue size : %d segments\n", b->queueSize);
        ttyoutput("queue segment size : %d bytes\n", kSegmentDataSize);
        ttyoutput("queue is waiting for mark : %s\n", b->waitingForMark ? "TRUE" : "FALSE");
        if (b->segments == nullptr || b->queueSize <= 0) continue;
        ttyoutput("queue segments to send:\n");
        for (int i = b->queueTail, n = 0; n < b->queueSize; i = (i + 1) % b->queueSize, ++n) {
            const TcpSendSegment& s = b->segments[i];
            if (!s.occupied.load()) break;
            char address[48] = "";
            inetStrAdr(&s.peer.address, address, 0);
            ttyoutput("segment %d : %d bytes to %.16s %.40s (%s)\n", i, s.length, s.peer.name, address,
                      transportName(s.peer.transport));
        }
    }
    ReleaseSystemMutex(hTcpBucketMutex);
    return 0;
}

int threadExists(pthread_t thread) { return thread != 0 && pthread_kill(thread, 0) == 0; }

int sendIpData(PeerRecord* peer, const char* data, int length, int lockMode, int transport, int closeArgument,
               int closeNow)
{
    const iovec whole{const_cast<char*>(data), static_cast<size_t>(length > 0 ? length : 0)};
    return sendIpDataParts(peer, &whole, 1, lockMode, transport, closeArgument, closeNow);
}

int sendIpDataParts(PeerRecord* peer, const iovec* parts, int count, int lockMode, int transport, int closeArgument,
                    int closeNow)
{
    if (!ipLoaded.load()) return 106;
    int length = 0;
    for (int i = 0; i < count; ++i) length += static_cast<int>(parts[i].iov_len);
    if (transport == 8 && length > gPacketMtu.load()) return 22;
    const int socket = peer != nullptr ? peer->socket : 0;
    if (socket <= 0) {
        feclogEx(2, "sendIPData: trying to send on unassigned socket!");
        return 110;
    }
    // An accepted connection is never waited on: what its socket does not
    // take at once waits in the connection's queue. Only a connection's own
    // send thread (closeNow 0) may wait on its peer, as it holds up no one.
    if (closeNow && isTcpLikeTransport(peer->transport)) {
        const int rc = sendOnConnection(peer, parts, count);
        if (rc >= 0) {
            trackResult(rc);
            return rc;
        }
    }
    // A server's delivery (which sends without the send lock) leaves its
    // datagrams with the batch its thread holds open; a client request made
    // meanwhile, in a callback, leaves at once.
    if (lockMode == 2 && (transport == 8 || transport == 512) && kosp::net::batchDatagram(peer, parts, count)) {
        sentDebugLine(peer, transport, length, 1);
        trackResult(0);
        return 0;
    }
    const bool locked = lockMode != 2;
    if (locked) {
        const int rc = WaitForMutex(hSndMutex, 100);
        if (rc != 0) {
            const int failures = gMutexFailures.fetch_add(1);
            if (failures == 0) feclogEx(1, "sendIpData: could not get mutex <%d> (waited 100 msec)!", rc);
            msglog(85, "sendIpData: could not get mutex : count = %d", failures);
            return 85;
        }
        gMutexFailures.store(0);
    }
    // Only this call's entries go unechoed: the send threads call without
    // the send lock, and a process-wide switch saved and put back by
    // overlapping calls would be left off.
    LogEchoOnThread quiet(-1);
    int result = 0;
    bool hard = false;
    bool stalled = false;   // the rest of a message was not taken
    const char* operation = "select";
    // Most sends find the socket writable: try once without blocking, and
    // wait for writability only when the system has no room.
    int sentAtOnce = -1;
    if (length > 0 && peer->address.ss_family != AF_UNIX) {
        const ssize_t n = sendFrom(peer, socket, parts, count, 0, MSG_DONTWAIT);
        if (n >= 0) sentAtOnce = static_cast<int>(n);
    }
    const int wait = sentAtOnce >= 0 ? 0 : kosp::net::detail::waitWritable(socket);
    if (wait != 0) {
        msglog(127, "%s socket %d not available for writing! payload: %d, send buffers: %d",
               transportName(peer->transport), socket, length, max_srvsndbuf.load());
        selectErrcnt.fetch_add(1);
        selectFailcnt.fetch_add(1);
        if (wait == 2) {
            hard = true;
        } else {
            feclog("in sendIpData %.64s (socket %d) : unable to get write resources", "select", socket);
            result = 127;
        }
    } else {
        selectErrcnt.store(0);
        int packets = sentAtOnce >= 0 ? 1 : 0;
        int sent = sentAtOnce >= 0 ? sentAtOnce : 0;
        int attempts = 5;
        int stalls = 0;
        while (sent < length || (length == 0 && packets == 0)) {
            // The rest of a message is never waited for without bound: a
            // peer that stops reading mid-message would hold the sender.
            const ssize_t n = sendFrom(peer, socket, parts, count, sent, MSG_DONTWAIT);
            ++packets;
            if (n >= 0) {
                sent += static_cast<int>(n);
                if (length == 0) break;
                continue;
            }
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // Part of the message is out: the rest must follow or the
                // connection's framing is lost, so the wait goes on while
                // the socket takes something now and then.
                if (kosp::net::detail::waitWritable(socket) == 0) continue;
                selectErrcnt.fetch_add(1);
                selectFailcnt.fetch_add(1);
                if (++stalls <= kMaxRestStalls) continue;
                hard = stalled = true;
                break;
            }
            rprtSckErr("sendIpData", "sendto", socket, error, 1, nullptr);
            sendtoErrcnt.fetch_add(1);
            // After a broken pipe only one further attempt is made.
            if (error == EPIPE && attempts > 2) attempts = 2;
            if (--attempts <= 0) {
                hard = true;
                operation = "sendto";
                break;
            }
        }
        if (!hard) sentDebugLine(peer, transport, length, packets);
    }
    if (hard) {
        rprtSckErr("sendIpData", operation, socket, -1, 1, nullptr);
        if (gHardFailureRun.fetch_add(1) == 0) feclog("sendIpData: %.32s", cc2str(102));
        result = 102;
    } else if (result == 0) {
        gHardFailureRun.store(0);
    }
    if (result != 0 && isTcpLikeTransport(peer->transport)) {
        TcpBucket* b = findBucket(socket, 1);
        if (b == nullptr) {
            msglog(110, "no bucket found for TCP socket %d !", socket);
            msglog(110, "close connection on socket %d due to error", socket);
            selectErrcnt.store(0);
            // A connection's send thread (closeNow 0) meets no bucket only
            // while a close of the connection is under way: it leaves it to
            // that close, which alone may change the server's tables.
            if (closeNow) CloseConnectionSocket(socket, peer->transport, closeArgument);
            result = 110;
        } else {
            b->errorCount += static_cast<int>(selectErrcnt.load());
            if (hard || b->errorCount > 100) {
                if (b->errorCount > 100 || stalled) result = 110;
                selectErrcnt.store(0);
                msglog(result, "close connection on socket %d due to error", socket);
                if (!closeNow) b->closeRequested = 1;
                ReleaseSystemMutex(hTcpBucketMutex);
                if (closeNow) CloseConnectionSocket(socket, peer->transport, closeArgument);
            } else {
                ReleaseSystemMutex(hTcpBucketMutex);
                result = 127;
            }
        }
    } else if (selectErrcnt.load() == 0 && isTcpLikeTransport(peer->transport)) {
        if (TcpBucket* b = findBucket(socket, 1)) {
            b->errorCount = 0;
            ReleaseSystemMutex(hTcpBucketMutex);
        }
    }
    trackResult(result);
    if (locked) ReleaseSystemMutex(hSndMutex);
    return result;
}

int sendStreamData(PeerRecord* peer, const char* data, int length)
{
    if (!ipLoaded.load()) return 106;
    const int socket = peer != nullptr ? peer->socket : 0;
    if (socket <= 0) {
        feclogEx(2, "sendStreamData: trying to send on unassigned socket!");
        return 110;
    }
    int timeout = gSystemTick * (1 + length / 8192);
    if (timeout > 500) timeout = 500;
    bool writable = false;
    for (int attempt = 0; attempt < 5 && !writable; ++attempt) {
        pollfd p{socket, POLLOUT, 0};
        const int n = poll(&p, 1, timeout);
        if (n == 1 && (p.revents & POLLHUP)) {
            rprtSckErr("sendStreamData", "send", socket, EPIPE, 1, nullptr);
            return 102;
        }
        if (n == 1 && (p.revents & POLLOUT)) {
            writable = true;
            break;
        }
        rprtSckErr("sendStreamData", "select", socket, n < 0 ? errno : 0, 1, nullptr);
        selectErrcnt.fetch_add(1);
        selectFailcnt.fetch_add(1);
    }
    // A socket that takes nothing for as long as a stalled message may wait
    // belongs to a peer that does not read: closed as one, not tried again
    // and again with each answer (which would keep it open for ever).
    for (int waited = 5 * timeout; !writable && waited < kStreamStallMs; waited += 100) {
        pollfd p{socket, POLLOUT, 0};
        const int n = poll(&p, 1, 100);
        if (n < 0 && errno != EINTR) break;
        if (n == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
        writable = n == 1 && (p.revents & POLLOUT) != 0;
        if (!writable && waited + 100 >= kStreamStallMs) {
            closeUnreadStream(peer, socket, length);
            return 102;
        }
    }
    if (!writable) {
        rprtSckErr("sendStreamData", "send", socket, 0, 1, nullptr);
        return 127;
    }
    if (kospDebug.load() >= 3) {
        char address[48] = "";
        inetStrAdr(&peer->address, address, 0);
        dbglog("%s: %d bytes to %.16s [%.30s]", transportName(peer->transport), length, peer->name, address);
    }
    int chunk = gMaxTcpMsgSize.load();
    int sent = 0;
    int stalledMs = 0;
    while (sent < length) {
        if (WaitForMutex(hSndMutex, 100) != 0) return 85;
        const int want = length - sent < chunk ? length - sent : chunk;
        // Never waiting under the send lock: a peer that does not read
        // would hold every sender of the process.
        const ssize_t n = send(socket, data + sent, static_cast<size_t>(want), MSG_NOSIGNAL | MSG_DONTWAIT);
        const int error = errno;
        ReleaseSystemMutex(hSndMutex);
        if (n >= 0) {
            sent += static_cast<int>(n);
            stalledMs = 0;
            if (sent < length && (kospDebug.load() > 0 || errorDebug.load()))
                dbglog("%s : sent %d of %d bytes", transportName(peer->transport), sent, length);
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // The socket is full: wait for room, for as long as the peer
            // takes something now and then.
            pollfd p{socket, POLLOUT, 0};
            const int ready = poll(&p, 1, 100);
            if (ready == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
            if (ready != 0 || (stalledMs += 100) >= kStreamStallMs) {
                closeUnreadStream(peer, socket, length - sent);
                return 102;
            }
            continue;
        }
        if (error == ENOBUFS) {
            if (sent == 0) chunk /= 2;
            if (chunk < 16384) {
                rprtSckErr("sendStreamData", "send", socket, error, 1, nullptr);
                return 102;
            }
            millisleep(gSystemTick);
            continue;
        }
        if (error == EINTR) continue;
        sendtoErrcnt.fetch_add(1);
        rprtSckErr("sendStreamData", "send", socket, error, 1, nullptr);
        requestClose(socket);
        return 102;
    }
    return 0;
}

int SetMaxTcpMessageSize(int bytes)
{
    if (bytes > 1472) gMaxTcpMsgSize.store(bytes);
    feclog("maximum tcp message size set to %d", gMaxTcpMsgSize.load());
    return 0;
}

int GetMaxTcpMessageSize() { return gMaxTcpMsgSize.load(); }

void installSendPathHooks()
{
    installCommandPipeHooks();
    // The console listings of the transport settings.
    using namespace kosp::console;
    registerGetRow({"mcastmask", get_rank::mcastmask, RowCondition::None, [](const GetRequest&) { dumpMCastAddrList(); }});
    registerGetRow({"sockets", get_rank::sockets, RowCondition::None, [](const GetRequest&) { dumpSocketSettings(); }});
    registerGetRow({"buckets", get_rank::buckets, RowCondition::None, [](const GetRequest&) { dumpBucketList(); }});
    kosp::hooks::sendIpData.install(sendIpData);
    kosp::hooks::sendIpDataParts.install(sendIpDataParts);
    kosp::hooks::sendStreamData.install(sendStreamData);
    kosp::hooks::closeDaughterSocket.install(closeTcpConnectionEntry);
}

namespace kosp::net::detail {

void resetSendPath()
{
    selectErrcnt = 0;
    selectFailcnt = 0;
    sendtoErrcnt = 0;
    gMaxTcpMsgSize = 100000000;
    ipLoaded = 0;
    gLastResult = 0;
    gResultRun = 0;
    gMutexFailures = 0;
    gHardFailureRun = 0;
}

} // namespace kosp::net::detail
