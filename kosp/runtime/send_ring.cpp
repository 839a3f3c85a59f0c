#include "kosp/runtime/send_ring.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sched.h>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "kosp/runtime/console_output.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/timestamps.h"

std::atomic<int> gSdtBusyCeiling{0};
std::atomic<int> streamQueueOverwriteEager{0};

namespace {

struct SocketThreadArg {
    int socket;
    int transport;
    SemaphoreHandle semaphore;
    TcpBucket* bucket;   // claimed for the thread by its creator; null: none
};

// How many slots from the tail up to the transmission mark hold complete
// messages.
int waitingCompleteSlots(const TcpBucket* b)
{
    return ((b->queueMark - b->queueTail) % b->queueSize + b->queueSize) % b->queueSize;
}

void releaseBucketLock()
{
    ReleaseSystemMutex(hTcpBucketMutex);
}

// Waits, with the bucket list free, for the send thread to empty the head
// slot; at most the retry limit's ticks. Returns the bucket again with the
// lock held and a free head slot, or null (lock released) with the code.
TcpBucket* waitForRoom(int socket, int* code)
{
    const int tries = gSdtBusyCeiling.load();
    const int tick = gSystemTick;
    for (int i = 0; i < tries; ++i) {
        dbglog("stream data queue full (socket %d) -> wait %d msec", socket, tick);
        releaseBucketLock();
        if (tick >= 1) millisleep(tick);
        TcpBucket* b = findBucket(socket, 1);
        if (b == nullptr || b->segments == nullptr) {
            if (b != nullptr) releaseBucketLock();
            *code = 12;
            return nullptr;
        }
        if (!b->segments[b->queueHead].occupied.load()) return b;
    }
    releaseBucketLock();
    *code = 77;
    return nullptr;
}

// A connection thread takes over the bucket its creator claimed: running,
// unless a stop came first. The bucket is the thread's either way.
bool startOwnedBucket(TcpBucket* b)
{
    int32_t expected = kBucketStarting;
    return b->state.compare_exchange_strong(expected, kBucketRunning);
}

// A bucket whose thread ends: it leaves the list (if a close has not taken
// it off already) and is freed. It is marked ended only once unlisted:
// nobody else can reach it then.
void retireBucket(TcpBucket* b)
{
    removeBucketFromList(b);
    // Unlisted, the bucket takes no new segments; those being copied in
    // finish first.
    while (b->queueFilling.load(std::memory_order_acquire) > 0) sched_yield();
    bool closeSocket = false;
    if (WaitForMutex(hTcpBucketMutex, -1) == 0) {
        closeSocket = b->closeSocketAtEnd != 0;
        ReleaseSystemMutex(hTcpBucketMutex);
    }
    if (closeSocket) close(b->socket);
    b->state.store(kBucketEnded);
    disposeBucket(b);
}

// The end of a connection thread: its bucket is retired and the thread's
// argument freed.
void* endSocketThread(TcpBucket* b, SocketThreadArg* arg)
{
    if (b != nullptr) retireBucket(b);
    free(arg);
    runtimeThreadEnds();
    return nullptr;
}

// Releases count slots from the tail and advances the tail; with
// clearMark, a transmission mark on one of them goes with it.
int releaseTail(int socket, bool clearMark, int count = 1)
{
    TcpBucket* b = findBucket(socket, 1);
    if (b == nullptr) {
        msglog(8, "could not find bucket for socket %d", socket);
        return 12;
    }
    if (b->segments != nullptr && b->queueSize > 0) {
        for (int i = 0; i < count; ++i) {
            if (clearMark && b->queueTail == b->queueMark - 1) b->queueMark = 0;
            TcpSendSegment& slot = b->segments[b->queueTail];
            slot.queued.store(0);
            slot.occupied.store(0);
            b->queueTail = (b->queueTail + 1) % b->queueSize;
        }
        b->queueSending = 0;
    }
    releaseBucketLock();
    return 0;
}

// Whether the send thread is sending the slot now (the tail always counts):
// a full ring never takes back such a slot.
bool slotInFlight(const TcpBucket* b, int index)
{
    const int from = ((index - b->queueTail) % b->queueSize + b->queueSize) % b->queueSize;
    return from < (b->queueSending > 1 ? b->queueSending : 1);
}

// Slots one send takes at most: the ring's waiting answers leave in few
// system calls.
constexpr int kSlotsPerSend = 64;

// Whether a slot comes ready at the tail within a short while: the blocks of
// a large answer follow each other closely, and a sleeping thread's wake-up
// costs more than the wait.
// The send thread's own bucket: the tail moves under the list lock (a
// caller that sends a block at once gives its slot back).
bool tailQueued(const TcpBucket* b)
{
    if (WaitForMutex(hTcpBucketMutex, -1) != 0) return false;
    const bool queued = b->segments[b->queueTail].queued.load(std::memory_order_acquire) != 0;
    releaseBucketLock();
    return queued;
}

bool nextSlotComesSoon(const TcpBucket* b)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    do {
        if (b->state.load() != kBucketRunning) return false;
        if (tailQueued(b)) return true;
        sched_yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// The parts without their first sent bytes.
void skipSent(const iovec* parts, int count, size_t sent, std::vector<iovec>* rest)
{
    rest->clear();
    for (int i = 0; i < count; ++i) {
        if (sent >= parts[i].iov_len) {
            sent -= parts[i].iov_len;
            continue;
        }
        rest->push_back({static_cast<char*>(parts[i].iov_base) + sent, parts[i].iov_len - sent});
        sent = 0;
    }
}

// Whether a block queued now is sent at once by the caller, under the
// list's lock: the ring is empty (so its thread sends nothing), nothing is
// spilled, no cut message waits for its end, and the connection runs. At
// debug level 3 the send thread sends, which logs every send.
bool sendsAtOnce(const TcpBucket* b)
{
    return b->queueHead == b->queueTail && !b->segments[b->queueHead].occupied.load() && !b->waitingForMark &&
           b->spillLength == b->spillRead && bucketHasThread(b) && b->state.load() == kBucketRunning &&
           b->closeRequested == 0 && b->queueFilling.load() == 0 && kospDebug.load() < 3;
}

} // namespace

ssize_t sendWithoutWaiting(int socket, const iovec* parts, int count)
{
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(parts);
    m.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        const ssize_t n = sendmsg(socket, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
        return -1;
    }
}

namespace {

// What a send at once took: a failure takes nothing, and the send that
// follows meets it again and handles it.
size_t sentAtOnce(int socket, const iovec* parts, int count)
{
    const ssize_t n = sendWithoutWaiting(socket, parts, count);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Bytes a block takes in the spill: its length and last flag, then its data.
constexpr int kSpillHeader = 2 * static_cast<int>(sizeof(int32_t));

// Appends a block to the spill; false when the spill would pass the bound of
// what a connection may hold unread, or cannot grow. Under the list's lock.
bool spillBlock(TcpBucket* b, const PeerRecord* peer, const iovec* parts, int count, int length, int last)
{
    const long long held = static_cast<long long>(b->spillLength - b->spillRead);
    if (held + kSpillHeader + length > connectionOutputLimit()) return false;
    if (b->spillRead > 0 && b->spillLength + kSpillHeader + length > b->spillCapacity) {
        // What was moved into the ring makes room at the front.
        memmove(b->spill, b->spill + b->spillRead, static_cast<size_t>(b->spillLength - b->spillRead));
        b->spillLength -= b->spillRead;
        b->spillRead = 0;
    }
    if (b->spillLength + kSpillHeader + length > b->spillCapacity) {
        // Doubled: a spill that grows block by block is not copied over and
        // over again (a burst of megabytes would be copied megabytes of times).
        const long long doubled = 2LL * b->spillCapacity;
        const int needed = getStreamCapacity(b->spillLength + kSpillHeader + length);
        const int want = doubled > needed && doubled <= 0x7fffffff ? static_cast<int>(doubled) : needed;
        char* grown = static_cast<char*>(realloc(b->spill, static_cast<size_t>(want)));
        if (grown == nullptr) return false;
        b->spill = grown;
        b->spillCapacity = want;
    }
    const int32_t header[2] = {length, last != 0 ? 1 : 0};
    memcpy(b->spill + b->spillLength, header, sizeof header);
    int at = b->spillLength + kSpillHeader;
    for (int i = 0; i < count; ++i) {
        if (parts[i].iov_len > 0) memcpy(b->spill + at, parts[i].iov_base, parts[i].iov_len);
        at += static_cast<int>(parts[i].iov_len);
    }
    b->spillLength = at;
    b->spillPeer = *peer;
    return true;
}

// Moves spilled blocks into the free slots at the head, in order, each as
// putStreamParams would store it. Under the list's lock.
void refillFromSpill(TcpBucket* b)
{
    while (b->spillRead < b->spillLength && !b->segments[b->queueHead].occupied.load()) {
        int32_t header[2];
        memcpy(header, b->spill + b->spillRead, sizeof header);
        TcpSendSegment& slot = b->segments[b->queueHead];
        if (header[1] != 0) {
            b->queueMark = b->queueHead + 1;
            b->waitingForMark = 0;
        }
        slot.occupied.store(1);
        slot.peer = b->spillPeer;
        slot.length = header[0];
        memcpy(slot.data, b->spill + b->spillRead + kSpillHeader, static_cast<size_t>(header[0]));
        slot.queued.store(1, std::memory_order_release);
        b->queueHead = (b->queueHead + 1) % b->queueSize;
        b->spillRead += kSpillHeader + header[0];
    }
    if (b->spillRead > 0 && b->spillRead == b->spillLength) {
        // Drained: a burst's memory is not kept.
        free(b->spill);
        b->spill = nullptr;
        b->spillLength = b->spillRead = b->spillCapacity = 0;
    }
}

// Releases the slots of the last send (done of them from the tail, a
// transmission mark on one of them going with it), then claims the ready
// slots from the tail for one send (parts receive their data): their number,
// 0 when none is ready. The first slot's peer is the connection's.
int claimReadySlots(int socket, int done, iovec* parts, PeerRecord** peer)
{
    TcpBucket* b = findBucket(socket, 1);
    if (b == nullptr) return 0;
    int n = 0;
    if (b->segments != nullptr && b->queueSize > 0) {
        for (int i = 0; i < done; ++i) {
            if (b->queueTail == b->queueMark - 1) b->queueMark = 0;
            TcpSendSegment& slot = b->segments[b->queueTail];
            slot.queued.store(0);
            slot.occupied.store(0);
            b->queueTail = (b->queueTail + 1) % b->queueSize;
        }
        refillFromSpill(b);
        for (int i = b->queueTail; n < kSlotsPerSend && n < b->queueSize; i = (i + 1) % b->queueSize) {
            TcpSendSegment& slot = b->segments[i];
            if (!slot.queued.load(std::memory_order_acquire)) break;
            if (n == 0) *peer = &slot.peer;
            parts[n++] = {slot.data, static_cast<size_t>(slot.length)};
        }
        b->queueSending = n;
    }
    releaseBucketLock();
    return n;
}

// Bytes of answers waiting in the ring.
long long ringBytesWaiting(int socket)
{
    TcpBucket* b = findBucket(socket, 1);
    if (b == nullptr) return 0;
    long long n = 0;
    for (int i = 0; b->segments != nullptr && i < b->queueSize; ++i)
        if (b->segments[i].queued.load()) n += b->segments[i].length;
    n += b->spillLength - b->spillRead;
    releaseBucketLock();
    return n;
}

// A send that failed leaves the connection to be closed everywhere by the
// intake (closeRequested): its client records lose the socket before the
// socket goes. A peer that stopped taking answers is aborted, not closed in
// order, so that the system holds no buffers for it, and logged once.
void abandonConnection(int socket, int transport, int result, const PeerRecord& peer)
{
    if (result == 110) {
        char address[48] = "";
        const sockaddr* a = reinterpret_cast<const sockaddr*>(&peer.address);
        if (a->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, address, sizeof address);
        else if (a->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, address, sizeof address);
        feclogEx(1, "closing %s connection socket %d to %.40s: %lld bytes of output not read", transportName(transport),
                 socket, address, ringBytesWaiting(socket));
        const linger abort{1, 0};
        setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (TcpBucket* b = findBucket(socket, 1)) {
        b->closeRequested = 1;
        releaseBucketLock();
    }
}

void* sckSendThreadTask(void* raw)
{
    auto* arg = static_cast<SocketThreadArg*>(raw);
    SetThreadName("SndTcp");
    TcpBucket* b = arg->bucket;
    if (b == nullptr) {
        feclogEx(2, "cannot start sckSendThreadTask : socket %d no has no buffer space", arg->socket);
        return endSocketThread(nullptr, arg);
    }
    startOwnedBucket(b);
    bool failed = false;
    // A new connection has nothing to send until its first answer is
    // posted: the thread sleeps until then (most connections of a busy
    // server answer straight from the server, never through the ring).
    WaitForSemaphore(arg->semaphore, -1);
    while (ServerExitCondition.load() == 0 && b->state.load() == kBucketRunning) {
        iovec parts[kSlotsPerSend];
        PeerRecord* peer = nullptr;
        int n = 0;
        // Slots of the last send, released as the next ones are claimed.
        int done = 0;
        while (b->state.load() == kBucketRunning && (n = claimReadySlots(arg->socket, done, parts, &peer)) > 0) {
            // The slot of the newest complete message leaves with its mark;
            // a full ring never takes back a slot being sent. A send to try
            // again (85, 127) keeps its slots.
            done = n;
            if (failed) continue;   // the connection is being closed: what comes is dropped
            const int rc = sendGatheredIpData(peer, parts, n, 2, arg->transport, 0, 0);
            if (rc == 85 || rc == 127) {
                done = 0;
            } else if (rc != 0) {
                failed = true;
                abandonConnection(arg->socket, arg->transport, rc, *peer);
            }
        }
        // The posts so far were for slots sent already or ready now: spent,
        // they would wake the thread again for nothing (and keep it from
        // ever sleeping while answers come one by one).
        while (WaitForSemaphore(arg->semaphore, 0) == 0) {
        }
        if (b->state.load() != kBucketRunning) break;
        if (failed ? tailQueued(b) : nextSlotComesSoon(b))
            continue;
        WaitForSemaphore(arg->semaphore, -1);
    }
    return endSocketThread(b, arg);
}

// The sender's buffer holds few segments (the server's send buffer is small
// by default): an acknowledgement held back for the receiver's delay would
// stop a large value for that delay after every segment or two. Asked only
// while a message is still coming in (its start collected): a whole small
// answer is acknowledged with the next request, and the call would cost
// every small answer its time.
void acknowledgeAtOnce(int sck)
{
    const int one = 1;
    setsockopt(sck, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void* sckRecvThreadTask(void* raw)
{
    auto* arg = static_cast<SocketThreadArg*>(raw);
    const int sck = arg->socket;
    SetThreadName("RcvTcp");
    TcpBucket* b = arg->bucket;
    if (b == nullptr) {
        feclogEx(2, "cannot start sckRecvThreadTask : socket %d no has no buffer space", sck);
        return endSocketThread(nullptr, arg);
    }
    if (kospDebug.load() > 0) dbglog("start %s sck recv thread ", transportName(arg->transport));
    startOwnedBucket(b);
    // The peer of a connection stays: it is asked once.
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    // A read that filled the collector, or the better part of it (the
    // peer's window is a little short of it), is followed by another
    // without a wait: more of a large answer is likely there.
    bool full = false;
    while (b->state.load() == kBucketRunning) {
        pollfd pfd{sck, POLLIN, 0};
        const int n = full ? 1 : poll(&pfd, 1, 1000);
        if (full) pfd.revents = POLLIN;
        if (n == 0 || (n < 0 && errno == EINTR)) continue;
        if (n < 0 || (pfd.revents & POLLIN) == 0) {
            // An error, hang-up or invalid descriptor with nothing to read.
            rprtSckErr("sckRecvThreadTask", "poll", sck, n < 0 ? errno : 0, 0, nullptr);
        } else {
            const ssize_t got = recv(sck, b->collector, static_cast<size_t>(b->collectorLength), MSG_DONTWAIT);
            const bool wasFull = full;
            full = got >= b->collectorLength / 2;
            if (got < 0 && (errno == EINTR || (wasFull && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
            if (got > 0) {
                if (peerLength == 0) {
                    peerLength = sizeof peer;
                    if (getpeername(sck, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) peerLength = 0;
                }
                if (peerLength != 0) {
                    // The connection's own transport (TCP or TCP6): the
                    // answer's server is found by it.
                    kosp::hooks::processTCPDataPacket(sck, b->collector, static_cast<int>(got),
                                                      reinterpret_cast<sockaddr*>(&peer), arg->transport);
                    if (b->collected > 0) acknowledgeAtOnce(sck);
                    TCPcount.fetch_add(1);
                    continue;
                }
                rprtSckErr("sckRecvThreadTask", "getpeername", sck, errno, 0, nullptr);
            } else {
                // 0 bytes: the peer closed the connection.
                rprtSckErr("sckRecvThreadTask", "recv", sck, got < 0 ? errno : 0, 0, nullptr);
            }
        }
        // A failed receive ends the thread and the client's connection.
        kosp::hooks::closeClientSocket(sck);
        feclogEx(2, "recv thread error on socket %d : %.32s", sck, cc2str(110));
        break;
    }
    return endSocketThread(b, arg);
}

void* sendStreamThreadTask(void* raw)
{
    auto* b = static_cast<TcpBucket*>(raw);
    SetThreadName("SndStream");
    // Messages that came while this one was sent follow it in order.
    bool sent;
    do {
        sent = false;
        if (WaitForMutex(b->streamMutex, -1) == 0) {
            sent = kosp::hooks::sendStreamData(&b->streamPeer, b->streamData, b->streamLength) == 0;
            ReleaseSystemMutex(b->streamMutex);
        }
    } while (takePendingStream(b, sent));
    runtimeThreadEnds();
    return nullptr;
}

void* recvStreamThreadTask(void* raw)
{
    auto* arg = static_cast<SocketThreadArg*>(raw);
    const int sck = arg->socket;
    SetThreadName("RcvStream");
    int code = 0;
    bool stopped = false;
    TcpBucket* b = arg->bucket;
    if (b == nullptr) {
        feclogEx(2, "cannot start recvStreamThreadTask : socket %d no has no buffer space", sck);
        code = 8;
    } else {
        startOwnedBucket(b);
        bool failed = false;
        for (;;) {
            pollfd pfd{sck, POLLIN, 0};
            const int n = poll(&pfd, 1, 1000);
            if (n < 0 && errno == EINTR) {
                // Interrupted: look again.
            } else if (n < 0 || (n > 0 && (pfd.revents & POLLIN) == 0)) {
                failed = true;
            } else if (n > 0) {
                const ssize_t got = recv(sck, b->collector, static_cast<size_t>(b->collectorLength), 0);
                if (got > 0) {
                    kosp::hooks::processTCPDataStream(b, static_cast<int>(got));
                    if (b->collected > 0) acknowledgeAtOnce(sck);
                    TCPcount.fetch_add(1);
                } else if (!(got < 0 && errno == EINTR)) {
                    // The peer closed (0) or the connection failed.
                    failed = true;
                }
            }
            if (b->state.load() != kBucketRunning) {
                stopped = true;
                break;
            }
            if (failed) break;
        }
        if (failed && !stopped && ServerExitCondition.load() == 0) {
            kosp::hooks::failLinksOnSocket(sck);
            kosp::hooks::closeClientSocket(sck);
            code = 110;
        }
        // A stream send of this socket may still run: its end posts the gate.
        if (b->semaphore != nullptr && b->streamMutex != nullptr) WaitForSemaphore(b->semaphore, -1);
    }
    if (code != 0 && !stopped && ServerExitCondition.load() == 0)
        feclogEx(1, "recvStreamThreadTask: %.32s", cc2str(code));
    return endSocketThread(b, arg);
}

ThreadHandle socketThreadCreate(const ThreadLaunch& how, void* (*body)(void*), int socket, int transport,
                                SemaphoreHandle semaphore, const char* allocationFailure)
{
    auto* arg = static_cast<SocketThreadArg*>(malloc(sizeof(SocketThreadArg)));
    if (arg == nullptr) {
        feclogEx(2, allocationFailure, socket);
        return 0;
    }
    *arg = {socket, transport, semaphore, nullptr};
    // The socket's bucket becomes the thread's before the thread runs, under
    // the list's lock: a close that comes first then stops the thread
    // instead of freeing the bucket under it. A bucket that has a thread
    // already is not taken from it.
    TcpBucket* b = findBucket(socket, 1);
    int32_t before = 0;
    if (b != nullptr && !bucketHasThread(b)) {
        arg->bucket = b;
        before = b->state.exchange(kBucketStarting);
    }
    int error = 0;
    const ThreadHandle thread = launchRuntimeThread(how, body, arg, nullptr, &error);
    if (thread == 0 && arg->bucket != nullptr) arg->bucket->state.store(before);
    if (b != nullptr) releaseBucketLock();
    if (thread == 0) {
        free(arg);
        if (how.failure == nullptr)
            feclogEx(2, "could not create recv stream thread for socket %d: %s", socket, strerror(error));
    }
    return thread;
}

} // namespace

int sendGatheredIpData(PeerRecord* peer, const iovec* parts, int count, int lockMode, int transport,
                       int closeArgument, int closeNow)
{
    const int rc = kosp::hooks::sendIpDataParts(peer, parts, count, lockMode, transport, closeArgument, closeNow);
    if (rc != -1) return rc;
    // Kept warm: a connection's thread joins message after message.
    thread_local std::vector<char> joined;
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += parts[i].iov_len;
    joined.resize(total);
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        if (parts[i].iov_len > 0) memcpy(joined.data() + at, parts[i].iov_base, parts[i].iov_len);
        at += parts[i].iov_len;
    }
    return kosp::hooks::sendIpData(peer, joined.data(), static_cast<int>(total), lockMode, transport, closeArgument,
                                   closeNow);
}

int SetStreamTransportRetryLimit(int ticks) { gSdtBusyCeiling.store(ticks); return ticks; }
int GetStreamTransportRetryLimit() { return gSdtBusyCeiling.load(); }
int SetStreamQueueOverwriteEager(int value) { streamQueueOverwriteEager.store(value); return value; }
int GetStreamQueueOverwriteEager() { return streamQueueOverwriteEager.load(); }

void resetStreamQueueBusyHeadToTail(TcpBucket* bucket, int index)
{
    if (bucket == nullptr || bucket->segments == nullptr || bucket->queueSize <= 0) return;
    for (int i = index; i != bucket->queueTail; i = (i + 1) % bucket->queueSize) {
        bucket->segments[i].queued.store(0);
        bucket->segments[i].occupied.store(0);
    }
}

int putStreamParams(PeerRecord* peer, const char* data, int length, int last)
{
    const iovec whole{const_cast<char*>(data), static_cast<size_t>(length > 0 ? length : 0)};
    if (length < 0 || (length > 0 && data == nullptr)) return peer == nullptr ? 20 : 103;
    if (length > kSegmentDataSize) return peer == nullptr ? 20 : 103;
    return putStreamParts(peer, &whole, 1, last);
}

namespace {

// Packets joined, longer than a slot: those of a short answer are sent at
// once when nothing waits, under the list's lock so that nothing queues
// before them; what is not sent goes into the ring in segments of a slot, in
// order (only the delivery queues for a connection, and it is here). Joined
// short packets that a long answer's first block followed are queued whole.
// The first segment carries the mark: a full ring that takes back the room of
// the newest message then drops the segments together, never the tail alone.
int putLongParts(PeerRecord* peer, const iovec* parts, int count, int last, size_t length, bool atOnce)
{
    TcpBucket* b = findBucket(peer->socket, 1);
    if (b == nullptr) return 12;
    const size_t sent = atOnce && b->segments != nullptr && b->queueSize > 0 && sendsAtOnce(b)
                            ? sentAtOnce(peer->socket, parts, count)
                            : 0;
    if (sent > 0) b->errorCount = 0;
    releaseBucketLock();
    if (sent == length) return 0;
    std::vector<iovec> rest;
    skipSent(parts, count, sent, &rest);
    std::vector<iovec> segment;
    size_t at = 0;
    bool first = true;
    for (size_t left = length - sent; left > 0;) {
        // The next slot's worth of the rest, from part at on.
        segment.clear();
        size_t take = 0;
        while (take < static_cast<size_t>(kSegmentDataSize) && at < rest.size()) {
            iovec& part = rest[at];
            const size_t n = std::min(part.iov_len, static_cast<size_t>(kSegmentDataSize) - take);
            segment.push_back({part.iov_base, n});
            take += n;
            part.iov_base = static_cast<char*>(part.iov_base) + n;
            part.iov_len -= n;
            if (part.iov_len == 0) ++at;
        }
        left -= take;
        const int rc = putStreamParts(peer, segment.data(), static_cast<int>(segment.size()), first ? last : 0);
        if (rc != 0) return rc;
        first = false;
    }
    return 0;
}

} // namespace

int putStreamParts(PeerRecord* peer, const iovec* parts, int count, int last, bool shortAnswer)
{
    if (peer == nullptr) return 20;
    long long length = 0;
    for (int i = 0; i < count; ++i) length += static_cast<long long>(parts[i].iov_len);
    if (length > kSegmentDataSize) return putLongParts(peer, parts, count, last, static_cast<size_t>(length), shortAnswer);
    const int sck = peer->socket;
    TcpBucket* b = findBucket(sck, 1);
    if (b == nullptr) return 12;
    if (b->segments == nullptr || b->queueSize <= 0) {
        releaseBucketLock();
        return 12;
    }
    // A ring that is full while its thread sends (or blocks already waiting
    // behind it) leaves the block to wait in order behind it: a burst larger
    // than the ring is not cut while the peer reads.
    const bool spilling = b->spillLength > b->spillRead;
    if ((spilling || b->segments[b->queueHead].occupied.load()) && bucketHasThread(b) && b->closeRequested == 0) {
        if (!last && b->waitingForMark) {
            releaseBucketLock();
            return 92;
        }
        if (spillBlock(b, peer, parts, count, static_cast<int>(length), last)) {
            ReleaseSystemSemaphore(b->semaphore);
            releaseBucketLock();
            return 0;
        }
        if (spilling) {
            releaseBucketLock();
            return 77;
        }
    }
    if (b->segments[b->queueHead].occupied.load()) {
        // Full. Room is taken back from the newest complete message, unless
        // the send thread is sending it.
        if (b->queueMark >= 1 && !slotInFlight(b, b->queueMark - 1) && b->queueFilling.load() == 0) {
            dbglog("stream data queue full (socket %d): reset next transmission mark", sck);
            b->queueHead = b->queueMark - 1;
            resetStreamQueueBusyHeadToTail(b, b->queueHead);
            b->waitingForMark = 1;
        } else {
            dbglog("stream data queue full (socket %d) with no next transmission mark !!", sck);
            int code = 0;
            b = waitForRoom(sck, &code);
            if (b == nullptr) return code;
        }
    }
    if (last) {
        if (b->queueMark >= 1 && streamQueueOverwriteEager.load() && waitingCompleteSlots(b) >= 6 &&
            !slotInFlight(b, b->queueMark - 1) && b->queueFilling.load() == 0) {
            b->queueHead = b->queueMark - 1;
            resetStreamQueueBusyHeadToTail(b, b->queueHead);
        }
        b->queueMark = b->queueHead + 1;
        b->waitingForMark = 0;
    } else if (b->waitingForMark) {
        releaseBucketLock();
        return 92;
    }
    TcpSendSegment& slot = b->segments[b->queueHead];
    // An empty ring with its thread idle: the block is sent at once, and
    // only what the socket does not take waits in its slot. A full block of
    // a long answer is left to the send thread, which sends it with the next
    // ones, that follow closely, in fewer calls than one per block. The slot
    // is taken (not ready) meanwhile, so that later blocks queue behind it.
    const bool direct = (length < kSegmentDataSize || shortAnswer) && sendsAtOnce(b);
    slot.occupied.store(1);
    slot.peer = *peer;
    slot.length = static_cast<int32_t>(length);
    b->queueHead = (b->queueHead + 1) % b->queueSize;
    // The data goes in with the list's lock released when the bucket's
    // thread is there to wait for it: the thread would otherwise find the
    // lock taken through a whole large answer and send none of it until its
    // last block is queued. The slot, in use and not ready, is nobody else's
    // meanwhile.
    const bool unlocked = bucketHasThread(b);
    if (unlocked) {
        b->queueFilling.fetch_add(1);
        releaseBucketLock();
    }
    const size_t sent = direct ? sentAtOnce(sck, parts, count) : 0;
    size_t at = 0;
    size_t skip = sent;
    for (int i = 0; i < count; ++i) {
        const size_t take = parts[i].iov_len > skip ? parts[i].iov_len - skip : 0;
        if (take > 0) memcpy(slot.data + at, static_cast<const char*>(parts[i].iov_base) + parts[i].iov_len - take, take);
        skip = skip > parts[i].iov_len ? skip - parts[i].iov_len : 0;
        at += take;
    }
    slot.length = static_cast<int32_t>(at);
    const bool locked = !unlocked || WaitForMutex(hTcpBucketMutex, -1) == 0;
    if (direct && at == 0 && locked) {
        // All of it left: the slot is given back at the tail, as the send
        // thread would, and the thread woken for what queued behind it.
        if (b->queueTail == b->queueMark - 1) b->queueMark = 0;
        slot.occupied.store(0);
        b->queueTail = (b->queueTail + 1) % b->queueSize;
        b->errorCount = 0;
        if (b->segments[b->queueTail].queued.load()) ReleaseSystemSemaphore(b->semaphore);
        b->queueFilling.fetch_sub(1, std::memory_order_release);
        releaseBucketLock();
        return 0;
    }
    // The send thread empties the ring on each wake: it needs one only when
    // it may have found the ring empty.
    const bool wake = !b->segments[b->queueTail].queued.load();
    slot.queued.store(1, std::memory_order_release);
    // Posted under the list lock: an ending send thread leaves the list
    // before it destroys the semaphore, and waits for the copies into its
    // ring.
    if (wake) ReleaseSystemSemaphore(b->semaphore);
    if (unlocked) b->queueFilling.fetch_sub(1, std::memory_order_release);
    if (locked) releaseBucketLock();
    return 0;
}

int freeStreamParams(int socket)
{
    return releaseTail(socket, false);
}

int getMsgSizeFromStream(const char* pointer)
{
    if (pointer == nullptr) return 0;
    int32_t size = 0;
    memcpy(&size, pointer, sizeof size);
    return size;
}

int getStreamCapacity(int length)
{
    // Whole 64 KiB blocks: a growing stream reallocates seldom.
    constexpr long long block = 65536;
    const long long n = length < 1 ? 1 : length;
    return static_cast<int>(((n + block - 1) / block) * block);
}

bool ringSendsAtOnce(int socket)
{
    TcpBucket* b = findBucket(socket, 1);
    if (b == nullptr) return false;
    const bool atOnce = b->segments != nullptr && b->queueSize > 0 && sendsAtOnce(b);
    releaseBucketLock();
    return atOnce;
}

bool ringTakesSegment(int socket)
{
    TcpBucket* b = findBucket(socket, 1);
    if (b == nullptr) return true;
    bool takes = true;
    if (b->segments != nullptr && b->queueSize > 0) {
        // As putStreamParts decides: a free head slot, or room behind the
        // ring for a whole segment while its thread sends.
        const long long spilled = b->spillLength - b->spillRead;
        const bool full = spilled > 0 || b->segments[b->queueHead].occupied.load();
        takes = !full || (bucketHasThread(b) && b->closeRequested == 0 &&
                          spilled + kSpillHeader + kSegmentDataSize <= connectionOutputLimit());
    }
    releaseBucketLock();
    return takes;
}

namespace {

ThreadLaunch sendThreadLaunch()
{
    return {"tcp send", gPtrSckSendThreadAttr, srvThreadPriority.load(), true, true, 2,
            "could not create tcp send thread : %s"};
}

bool sendThreadSemaphore(SemaphoreHandle* semaphore)
{
    if (semaphore == nullptr) {
        feclogEx(2, "parameter error (NULL semaphore pointer)");
        return false;
    }
    if (*semaphore == nullptr) *semaphore = CreateSystemSemaphore("sckSend");
    return *semaphore != nullptr;
}

// The send threads of accepted connections are started by a thread of
// their own: a thread's start takes the system hundreds of microseconds,
// and more on a busy machine, in which the server cycle, which takes one
// connection per pass from a listen queue of 17, would accept no other.
// A start asked counts as a runtime thread until it is made, so that a
// shut-down waits for it.
struct SendThreadStarts {
    std::mutex lock;
    std::condition_variable asked;
    std::deque<SocketThreadArg*> waiting;
    bool starterRuns = false;
    // The parent process's, in a forked child: kept, never used again.
    SendThreadStarts* parent = nullptr;
};

std::atomic<SendThreadStarts*> currentStarts{nullptr};

// A forked child has none of its parent's threads: the parent's starter,
// which may hold the lock or wait on the condition, is not there to take
// the child's starts, and its wait would swallow their wake-ups. The child
// starts afresh; the starts its parent asked are the parent's.
void forgetParentsStarts()
{
    auto* own = new SendThreadStarts;
    own->parent = currentStarts.load();
    currentStarts.store(own);
}

// Never destroyed: the starter waits on it as the process exits.
SendThreadStarts& sendThreadStarts()
{
    static std::once_flag made;
    std::call_once(made, [] {
        currentStarts.store(new SendThreadStarts);
        pthread_atfork(nullptr, nullptr, forgetParentsStarts);
    });
    return *currentStarts.load();
}

// A bucket whose send thread could not be started is left without one, and
// its connection to the intake to close: nothing would send the answers
// queued in its ring, and its peer would wait for them for ever. One that a
// close gave over to the thread meanwhile (unlisted) is retired here.
void sendThreadNotStarted(SocketThreadArg* arg)
{
    TcpBucket* b = arg->bucket;
    bool retire = false;
    if (WaitForMutex(hTcpBucketMutex, -1) == 0) {
        int32_t starting = kBucketStarting;
        retire = !b->state.compare_exchange_strong(starting, kBucketEnded) || b->unlisted != 0;
        if (!retire) b->closeRequested = 1;
        ReleaseSystemMutex(hTcpBucketMutex);
    }
    if (retire) retireBucket(b);
    free(arg);
}

void startSendThread(SocketThreadArg* arg)
{
    if (launchRuntimeThread(sendThreadLaunch(), sckSendThreadTask, arg) == 0) sendThreadNotStarted(arg);
}

void startAskedSendThreads(SendThreadStarts* starts)
{
    SetThreadName("SndTcpStart");
    SendThreadStarts& s = *starts;
    std::unique_lock<std::mutex> lock(s.lock);
    for (;;) {
        s.asked.wait(lock, [&] { return !s.waiting.empty(); });
        SocketThreadArg* arg = s.waiting.front();
        s.waiting.pop_front();
        lock.unlock();
        startSendThread(arg);
        runtimeThreadEnds();   // the start asked
        lock.lock();
    }
}

} // namespace

ThreadHandle sckSendCreateThread(int socket, int transport, SemaphoreHandle* semaphore)
{
    if (!sendThreadSemaphore(semaphore)) return 0;
    return socketThreadCreate(sendThreadLaunch(), sckSendThreadTask, socket, transport, *semaphore,
                              "cannot allocate memory for SckSend Thread");
}

bool sckSendStartThread(int socket, int transport, SemaphoreHandle* semaphore)
{
    if (!sendThreadSemaphore(semaphore)) return false;
    auto* arg = static_cast<SocketThreadArg*>(malloc(sizeof(SocketThreadArg)));
    if (arg == nullptr) {
        feclogEx(2, "cannot allocate memory for SckSend Thread");
        return false;
    }
    // Claimed for the thread now, as a thread started at once claims it: a
    // close before the thread runs stops it instead of freeing the bucket.
    TcpBucket* b = findBucket(socket, 1);
    if (b == nullptr || bucketHasThread(b)) {
        if (b != nullptr) releaseBucketLock();
        free(arg);
        return false;
    }
    *arg = {socket, transport, *semaphore, b};
    b->state.store(kBucketStarting);
    releaseBucketLock();
    runtimeThreadAnnounced();
    SendThreadStarts& s = sendThreadStarts();
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        if (!s.starterRuns) {
            try {
                std::thread(startAskedSendThreads, &s).detach();
                s.starterRuns = true;
            } catch (const std::system_error&) {
                // No starter: this thread starts it.
            }
        }
        if (s.starterRuns) {
            s.waiting.push_back(arg);
            queued = true;
        }
    }
    if (queued) {
        s.asked.notify_one();
    } else {
        startSendThread(arg);
        runtimeThreadEnds();
    }
    return true;
}

ThreadHandle sckRecvCreateThread(int socket, int transport, bool joinable)
{
    return socketThreadCreate({"tcp recv", gPtrSckRecvThreadAttr, clnThreadPriority.load(), !joinable, true, 2,
                               "could not create tcp recv thread : %s"},
                              sckRecvThreadTask, socket, transport, nullptr,
                              "cannot allocate memory for SckSend Thread");
}

ThreadHandle recvStreamCreateThread(int socket, int transport, bool joinable)
{
    return socketThreadCreate({"recv stream", gPtrRecvStreamThreadAttr, clnThreadPriority.load(), !joinable, true, 2,
                               nullptr},
                              recvStreamThreadTask, socket, transport, nullptr,
                              "could not allocate memory for recv stream thread for socket %d");
}

ThreadHandle sendStreamCreateThread(PeerRecord* peer, const char* data, int length)
{
    const iovec whole{const_cast<char*>(data), static_cast<size_t>(length > 0 ? length : 0)};
    bool queued = false;
    return startStreamSend(peer, data != nullptr ? &whole : nullptr, data != nullptr ? 1 : 0, &queued);
}

namespace {

// Whether a message may wait behind the stream send that runs, under the
// list's lock: within the bound of what a connection may hold unread, and
// the first one whatever its length (a single answer beyond the bound is
// still sent). A small message (an immediate answer) may pass the bound by
// one work area: a caller that reads gets it although large answers fill
// the queue. (Pending bytes exist only while a send holds the gate.)
bool pendingStreamFits(const TcpBucket* b, long long length)
{
    const long long pending = b->streamPendingLength;
    if (pending == 0) return true;
    const long long limit = connectionOutputLimit();
    if (pending + length <= limit) return true;
    return length <= kSegmentDataSize && pending + length <= limit + GetWorkAreaSize();
}

// Copies the parts into a stream buffer of at least their length; false
// when it cannot grow.
bool fillStreamBuffer(char** buffer, int32_t* capacity, int32_t at, const iovec* parts, int count, int length)
{
    if (*buffer == nullptr || *capacity < at + length) {
        // Messages queued one behind the other double it, as the spill.
        const long long doubled = at > 0 ? 2LL * *capacity : 0;
        const int needed = getStreamCapacity(at + length);
        const int want = doubled > needed && doubled <= 0x7fffffff ? static_cast<int>(doubled) : needed;
        char* grown = static_cast<char*>(realloc(*buffer, static_cast<size_t>(want)));
        if (grown == nullptr) return false;
        *buffer = grown;
        *capacity = want;
    }
    for (int i = 0; i < count; ++i) {
        if (parts[i].iov_len > 0) memcpy(*buffer + at, parts[i].iov_base, parts[i].iov_len);
        at += static_cast<int32_t>(parts[i].iov_len);
    }
    return true;
}

} // namespace

bool streamTakesMessage(int socket, long long length)
{
    TcpBucket* b = findBucket(socket, 1);
    if (b == nullptr) return true;
    const bool takes = pendingStreamFits(b, length);
    releaseBucketLock();
    return takes;
}

ThreadHandle startStreamSend(PeerRecord* peer, const iovec* parts, int count, bool* queued, bool atOnce)
{
    *queued = false;
    if (peer == nullptr) return 0;
    long long total = 0;
    for (int i = 0; i < count; ++i) total += static_cast<long long>(parts[i].iov_len);
    int length = total > 0x7fffffff ? -1 : static_cast<int>(total);
    const int sck = peer->socket;
    std::vector<iovec> partsLeft;
    // Kept until this send holds the gate: from then on a close of the
    // connection leaves the bucket to the send.
    TcpBucket* b = findBucket(sck, 1);
    if (b == nullptr) {
        feclogEx(2, "cannot create sendStreamCreateThread : socket %d no has no buffer space", sck);
        feclogEx(2, "cannot send stream : %.32s", cc2str(8));
        return 0;
    }
    if (b->semaphore == nullptr) {
        b->semaphore = CreateSystemSemaphore("sckStrm");
        if (b->semaphore == nullptr) {
            releaseBucketLock();
            return 0;
        }
        ReleaseSystemSemaphore(b->semaphore);   // admits one sender
    }
    if (b->streamMutex == nullptr) {
        // Recursive by its initialiser; lives inside the bucket.
        auto* mutex = new (b->streamMutexStorage) SystemMutex;
        mutex->name = "StreamMutex";
        mutex->open.store(1);
        b->streamMutex = mutex;
    }
    const bool admitted = WaitForSemaphore(b->semaphore, 0) == 0;
    if (!admitted) {
        // Another send of this socket runs: the message waits behind it,
        // up to the bound of what a connection may hold unread.
        bool taken = false;
        if (length > 0 && pendingStreamFits(b, length)) {
            taken = fillStreamBuffer(&b->streamPending, &b->streamPendingCapacity, b->streamPendingLength, parts,
                                     count, length);
            if (taken) b->streamPendingLength += length;
        }
        releaseBucketLock();
        *queued = taken;
        return 0;
    }
    releaseBucketLock();
    // The gate is this send's: no other send of the socket runs. What the
    // socket takes at once leaves now; a thread is made only for the rest.
    if (atOnce && length > 0 && parts != nullptr && kospDebug.load() < 3) {
        const size_t sent = sentAtOnce(sck, parts, count);
        if (sent == static_cast<size_t>(length)) {
            // Messages that queued behind this one meanwhile get the thread.
            if (b->streamData == nullptr) b->streamPeer = *peer;
            if (!takePendingStream(b, true)) {
                *queued = true;
                return 0;
            }
            int error = 0;
            const ThreadHandle thread = launchRuntimeThread(
                {"stream", gPtrSendStreamThreadAttr, srvThreadPriority.load(), true, true, 2,
                 "could not create send stream thread : %s"},
                sendStreamThreadTask, b, nullptr, &error);
            if (thread == 0) releaseStreamGate(b);
            *queued = true;
            return thread;
        }
        skipSent(parts, count, sent, &partsLeft);
        parts = partsLeft.data();
        count = static_cast<int>(partsLeft.size());
        length -= static_cast<int>(sent);
    }
    int code = 0;
    bool locked = false;
    if (WaitForMutex(b->streamMutex, gSystemTick) != 0) {
        code = 85;
    } else {
        locked = true;
        if (length <= 0 || parts == nullptr) {
            code = 103;
        } else {
            const bool first = b->streamData == nullptr;
            if (!fillStreamBuffer(&b->streamData, &b->streamCapacity, 0, parts, count, length)) code = 74;
            else if (first) b->streamPeer = *peer;
        }
    }
    if (code == 0) {
        b->streamLength = length;
        int error = 0;
        const ThreadHandle thread = launchRuntimeThread(
            {"stream", gPtrSendStreamThreadAttr, srvThreadPriority.load(), true, true, 2,
             "could not create send stream thread : %s"},
            sendStreamThreadTask, b, nullptr, &error);
        ReleaseSystemMutex(b->streamMutex);
        if (thread == 0) releaseStreamGate(b);
        return thread;
    }
    if (locked) ReleaseSystemMutex(b->streamMutex);
    releaseStreamGate(b);
    feclogEx(2, "cannot send stream : %.32s", cc2str(code));
    return 0;
}

namespace kosp::detail {

void resetSendRingState()
{
    gSdtBusyCeiling = 0;
    streamQueueOverwriteEager = 0;
}

} // namespace kosp::detail
