/*
 * Keeps the linked list of connection buckets and settles which thread frees a bucket that has
 * left it. A stream sender holding the bucket's semaphore, or an intake holding its flag, may
 * still be using it; the closing side then sets a flag under hTcpBucketMutex, and the busy party
 * frees the bucket when it finishes. A sender's turn ends in takePendingStream, which passes
 * through disposeBucket so that an intake hold is respected too. The rest maps send rings, names
 * transports and reports socket errors, holding back repeats within one second.
 */
#include "kosp/runtime/tcp_buckets.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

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

std::atomic<TcpBucket*> bcktList{nullptr};
std::atomic<unsigned> TCPcount{0};

namespace {

// The last report of rprtSckErr, for the one-per-second rule.
std::mutex reportLock;
// Holds 32 characters and the terminator, matching the 32 compared in rprtSckErr, so a longer
// operation name still matches its stored, cut form.
char lastOperation[33] = {};
int lastError = 0;
time_t lastReportTime = 0;

} // namespace

// Returns with hTcpBucketMutex still held only when keepLocked is set and a bucket was found; the
// caller must then release it. A null result never leaves the mutex held.
TcpBucket* findBucket(int socket, int keepLocked)
{
    if (socket == 0) return nullptr;
    if (WaitForMutex(hTcpBucketMutex, -1) != 0) return nullptr;
    TcpBucket* bucket = bcktList.load(std::memory_order_acquire);
    while (bucket != nullptr && bucket->socket != socket) bucket = bucket->next;
    if (bucket == nullptr || !keepLocked) ReleaseSystemMutex(hTcpBucketMutex);
    return bucket;
}

int addBucketToList(TcpBucket* bucket)
{
    if (bucket == nullptr) return 20;
    if (WaitForMutex(hTcpBucketMutex, -1) != 0) return 132;
    bucket->next = bcktList.load(std::memory_order_relaxed);
    // The release store comes after next is set, so a reader that loads the head with acquire sees
    // a complete link.
    bcktList.store(bucket, std::memory_order_release);
    ReleaseSystemMutex(hTcpBucketMutex);
    return 0;
}

// Takes no lock itself, so the caller must hold hTcpBucketMutex. The bucket is neither freed nor
// closed, and false means it was not in the list.
bool unlinkBucket(TcpBucket* bucket)
{
    TcpBucket* previous = nullptr;
    for (TcpBucket* b = bcktList.load(); b != nullptr; previous = b, b = b->next) {
        if (b != bucket) continue;
        if (previous == nullptr) bcktList.store(b->next, std::memory_order_release);
        else previous->next = b->next;
        b->unlisted = 1;
        return true;
    }
    return false;
}

bool bucketHasThread(const TcpBucket* bucket)
{
    const int32_t state = bucket->state.load();
    return state == kBucketStarting || state == kBucketRunning || state == kBucketStopRequested;
}

// True means the caller may dispose of the bucket, either because it has no stream gate or because
// the gate was free and is now taken for good. False leaves that to the sender holding the gate.
// Call it under hTcpBucketMutex: takePendingStream reads the flag and releases the gate under the
// same mutex, so the two cannot miss each other.
bool takeUnlistedBucket(TcpBucket* bucket)
{
    if (bucket->streamMutex == nullptr || bucket->semaphore == nullptr) return true;
    if (WaitForSemaphore(bucket->semaphore, 0) == 0) return true;
    bucket->streamSenderFrees = 1;
    return false;
}

void releaseStreamGate(TcpBucket* bucket) { takePendingStream(bucket, false); }

// Ends one send by the gate's holder. True means more data waits and the gate stays held; after
// false the caller must not touch the bucket, which may already be freed.
bool takePendingStream(TcpBucket* bucket, bool sent)
{
    if (WaitForMutex(hTcpBucketMutex, -1) != 0) return false;
    const bool handedOver = bucket->streamSenderFrees != 0;
    if (sent && !handedOver && bucket->streamPendingLength > 0) {
        // Swapping the buffers with their capacities avoids a copy and keeps both allocations in
        // use. With 300 bytes pending, streamLength becomes 300 and the buffer just sent collects
        // the next data.
        std::swap(bucket->streamData, bucket->streamPending);
        std::swap(bucket->streamCapacity, bucket->streamPendingCapacity);
        bucket->streamLength = bucket->streamPendingLength;
        bucket->streamPendingLength = 0;
        ReleaseSystemMutex(hTcpBucketMutex);
        return true;
    }
    bucket->streamPendingLength = 0;
    if (!handedOver) ReleaseSystemSemaphore(bucket->semaphore);
    ReleaseSystemMutex(hTcpBucketMutex);
    if (handedOver) {
        // A close while this send ran left the socket to it: its number is
        // free for reuse only now that nothing more is sent on it.
        if (bucket->closeSocketAtEnd) close(bucket->socket);
        disposeBucket(bucket);
    }
    return false;
}

// Marks the bucket within the same locked section as the lookup, so disposeBucket cannot free it
// in between. The mark is a flag and not a count, so it supports one holder at a time, who ends it
// with letGoOfBucket.
TcpBucket* holdBucketForIntake(int socket)
{
    TcpBucket* bucket = findBucket(socket, 1);
    if (bucket == nullptr) return nullptr;
    if (bucket->buffer == nullptr) bucket = nullptr;
    else bucket->intakeHolds = 1;
    ReleaseSystemMutex(hTcpBucketMutex);
    return bucket;
}

bool heldBucketListed(TcpBucket* bucket)
{
    if (WaitForMutex(hTcpBucketMutex, -1) != 0) return false;
    const bool listed = bucket->unlisted == 0;
    ReleaseSystemMutex(hTcpBucketMutex);
    return listed;
}

void letGoOfBucket(TcpBucket* bucket)
{
    if (bucket == nullptr || WaitForMutex(hTcpBucketMutex, -1) != 0) return;
    bucket->intakeHolds = 0;
    // Read before the unlock: once the hold is cleared and the mutex released, another thread may
    // free the bucket.
    const bool frees = bucket->intakeFrees != 0;
    ReleaseSystemMutex(hTcpBucketMutex);
    if (frees) freeBucketThreadMemory(bucket);
}

void disposeBucket(TcpBucket* bucket)
{
    if (bucket == nullptr || WaitForMutex(hTcpBucketMutex, -1) != 0) return;
    const bool held = bucket->intakeHolds != 0;
    if (held) bucket->intakeFrees = 1;
    ReleaseSystemMutex(hTcpBucketMutex);
    if (!held) freeBucketThreadMemory(bucket);
}

// Four work areas, but at least 8 MiB: a work area of 1,000,000 gives 8,388,608, one of 3,000,000
// gives 12,000,000.
long long connectionOutputLimit()
{
    const long long areas = 4LL * GetWorkAreaSize();
    return areas > (8LL << 20) ? areas : (8LL << 20);
}

void removeBucketFromList(TcpBucket* bucket)
{
    if (bucket == nullptr) return;
    if (WaitForMutex(hTcpBucketMutex, -1) != 0) return;
    const bool found = unlinkBucket(bucket);
    ReleaseSystemMutex(hTcpBucketMutex);
    // The hook runs outside the mutex and only for the call that really unlinked the bucket, so a
    // second removal does not notify again.
    if (found && kosp::hooks::closeDaughterSocket(bucket->socket))
        msglog(0, "closing connection to daughter socket %d", bucket->socket);
}

TcpSendSegment* mapSendRing(int32_t slots)
{
    if (slots <= 0) return nullptr;
    void* ring = mmap(nullptr, static_cast<size_t>(slots) * sizeof(TcpSendSegment), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return ring == MAP_FAILED ? nullptr : static_cast<TcpSendSegment*>(ring);
}

// The slot count must equal the one given to mapSendRing; freeBucketThreadMemory passes queueSize,
// which therefore must not change while the ring is mapped.
void unmapSendRing(TcpSendSegment* ring, int32_t slots)
{
    if (ring != nullptr && slots > 0) munmap(ring, static_cast<size_t>(slots) * sizeof(TcpSendSegment));
}

void freeBucketThreadMemory(TcpBucket* bucket)
{
    if (bucket == nullptr) return;
    msglog(0, "freeing bucket thread memory for socket %d", bucket->socket);
    FreeSystemSemaphore(bucket->semaphore);
    if (bucket->streamMutex != nullptr) {
        pthread_mutex_destroy(&bucket->streamMutex->mutex);
        bucket->streamMutex->~SystemMutex();
    }
    free(bucket->buffer);
    free(bucket->collector);
    unmapSendRing(bucket->segments, bucket->queueSize);
    free(bucket->streamData);
    free(bucket->streamPending);
    free(bucket->spill);
    free(bucket);
}

// Returns 0 in every case. A negative error means errno, and text, if given, must hold 256 bytes;
// it is filled for repeats too, but left untouched during server exit.
int rprtSckErr(const char* caller, const char* operation, int socket, int error, int debugLevel, char* text)
{
    if (ServerExitCondition.load() != 0) return 0;
    if (error < 0) error = errno;
    if (caller == nullptr) caller = "";
    if (operation == nullptr) operation = "";
    char message[256];
    if (error == 0 && strcmp(operation, "select") == 0) {
        snprintf(message, sizeof message, "%s : timeout or hangup", operation);
    } else if (error == 0) {
        // No system error: a receive of nothing is the peer's close, and a
        // send or wait that did not get through timed out or met a hang-up.
        const bool receive = strcmp(operation, "recv") == 0 || strcmp(operation, "read") == 0;
        snprintf(message, sizeof message, "%s : %s", operation,
                 receive ? "connection closed by peer" : "not done (timeout or hangup)");
    } else {
        char reason[128];
        snprintf(message, sizeof message, "%s : %s", operation, strerror_r(error, reason, sizeof reason));
    }
    char socketText[32] = "";
    if (socket != 0) snprintf(socketText, sizeof socketText, "(socket: %d)", socket);
    char line[320];
    snprintf(line, sizeof line, "in %.16s %.32s: %.192s", caller, socketText, message);
    if (text != nullptr) snprintf(text, 256, "%.255s", line);

    const time_t now = time(nullptr);
    bool repeated;
    {
        std::lock_guard<std::mutex> lock(reportLock);
        // The caller and socket are not compared: two sockets failing the same operation with the
        // same error in one second count as a repeat.
        repeated = error == lastError && strncmp(operation, lastOperation, 32) == 0 && now == lastReportTime;
        if (!repeated) {
            snprintf(lastOperation, sizeof lastOperation, "%s", operation);
            lastError = error;
            lastReportTime = now;
        }
    }
    if (repeated) {
        if (!gSufferInSilence.load() && text == nullptr && (kospDebug.load() >= debugLevel || errorDebug.load())) {
            char when[64];
            GetDataTimeStringEx(0, when, makeDataTimeStamp());
            dbglog("%s : %s\n", when, line);
        }
        return 0;
    }
    // The entry is echoed by the debug level; not at all when the caller
    // takes the line itself.
    LogEchoOnThread echo(text != nullptr ? -1 : 0);
    feclogEx(2, "%s", line);
    return 0;
}

// Matches single values only, so a combination such as 4 + 8 = 12 gives "---".
const char* transportName(int transport)
{
    switch (transport) {
    case 1: return "IPX";
    case 2: return "SPX";
    case 4: return "TCP";
    case 8: return "UDP";
    case 16:
    case 32: return "LCL";
    case 64: return "STREAM";
    case 128: return "DBGPIPE";
    case 256: return "TCP6";
    case 512: return "UDP6";
    case 1024: return "STREAM6";
    case 2048: return "DBGPIPE6";
    default: return "---";
    }
}

namespace kosp::detail {

void resetBucketsState()
{
    // Buckets left by a test belong to no thread: free them with the list.
    TcpBucket* b = bcktList.exchange(nullptr);
    while (b != nullptr) {
        // Read before the free, since the link lies inside the bucket.
        TcpBucket* next = b->next;
        freeBucketThreadMemory(b);
        b = next;
    }
    TCPcount = 0;
    std::lock_guard<std::mutex> lock(reportLock);
    lastOperation[0] = 0;
    lastError = 0;
    lastReportTime = 0;
}

} // namespace kosp::detail
