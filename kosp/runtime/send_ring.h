#pragma once
// The threads of a TCP or stream connection and the ring of reply segments
// that a server connection's send thread works off.
#include <sys/uio.h>

#include "kosp/runtime/tcp_buckets.h"
#include "kosp/runtime/threads.h"

// Ticks that putStreamParams waits for room in a full ring without a
// transmission mark (0 at start).
extern std::atomic<int> gSdtBusyCeiling;
// 1: a new complete message replaces the newest waiting one once 6 or more
// slots of complete messages wait (0 at start).
extern std::atomic<int> streamQueueOverwriteEager;

int SetStreamTransportRetryLimit(int ticks);
int GetStreamTransportRetryLimit();
int SetStreamQueueOverwriteEager(int value);
int GetStreamQueueOverwriteEager();

// Queues one segment (at most 16,384 bytes) for the peer's socket and wakes
// its send thread; last is non-zero for a message's final segment. 0, 12 (no
// bucket or ring), 77 (ring full), 92 (segment of a cut message), 103 (a
// segment longer than a slot).
int putStreamParams(PeerRecord* peer, const char* data, int length, int last);
// The same for a segment gathered from parts. A segment that finds the ring
// empty and its thread idle is sent at once, as far as the socket takes it,
// when it is shorter than a slot or shortAnswer says that the blocks of its
// answer are few; the blocks of a long answer leave by the send thread, which
// sends them together while the next are built. The parts may be longer
// than a slot (packets joined): what is not sent at once (with shortAnswer
// only) is queued in segments of a slot, the first marked with last.
int putStreamParts(PeerRecord* peer, const iovec* parts, int count, int last, bool shortAnswer = false);
// Sends one message gathered from parts through the sendIpDataParts hook;
// where no gathered send is installed (its default -1), the parts are joined
// and sent with sendIpData. The hooks' result.
int sendGatheredIpData(PeerRecord* peer, const iovec* parts, int count, int lockMode, int transport,
                       int closeArgument, int closeNow);
// Whether a segment queued now is stored, in the ring or behind it, without
// taking back room from the answers waiting (true too for a socket without a
// bucket or ring, which the put answers for).
bool ringTakesSegment(int socket);
// Whether a segment queued now is sent at once: the socket's ring is empty,
// its send thread idle and its connection running.
bool ringSendsAtOnce(int socket);
// Whether a stream message of that length sent now is taken: at once, or
// behind the send that runs, within the bound of what a connection may hold
// unread (true too for a socket without a bucket, which the send answers for).
bool streamTakesMessage(int socket, long long length);
// One send of what the socket takes now, never waiting: the bytes sent (0
// when it has no room), or -1 for a failed connection (errno tells why).
ssize_t sendWithoutWaiting(int socket, const iovec* parts, int count);
// Releases the slot at the tail; 0, or 12 without a bucket.
int freeStreamParams(int socket);
// Clears the slots from index up to, not including, the tail.
void resetStreamQueueBusyHeadToTail(TcpBucket* bucket, int index);
// The first 32-bit word of a stream message; 0 for null.
int getMsgSizeFromStream(const char* pointer);
// The capacity of a stream buffer for a message of that length.
int getStreamCapacity(int length);

ThreadHandle sckSendCreateThread(int socket, int transport, SemaphoreHandle* semaphore);
// The same thread, started by a thread that starts them in turn: the
// caller does not wait for the system to create it. The bucket is the
// thread's from now on, as with sckSendCreateThread; false when it cannot
// be (no bucket, one that has a thread, no semaphore or memory). A start
// that fails later leaves the bucket without a thread and its connection
// flagged for the intake to close (closeRequested).
bool sckSendStartThread(int socket, int transport, SemaphoreHandle* semaphore);
// joinable: the creator keeps the handle and joins the thread; else it
// ends detached.
ThreadHandle sckRecvCreateThread(int socket, int transport, bool joinable = false);
// Starts a "SndStream" thread for one message; null when another one of the
// socket still runs or the message cannot be taken.
ThreadHandle sendStreamCreateThread(PeerRecord* peer, const char* data, int length);
// The same for a message gathered from parts; a message that comes while
// another send of the socket runs is queued behind it (queued set, null
// returned) while the connection holds less than connectionOutputLimit().
// With atOnce, a message of a socket with no send running is sent at once
// by the caller as far as the socket takes it, and a thread is made only for
// the rest (a message sent whole: queued set, null returned).
ThreadHandle startStreamSend(PeerRecord* peer, const iovec* parts, int count, bool* queued, bool atOnce = false);
ThreadHandle recvStreamCreateThread(int socket, int transport, bool joinable = false);
