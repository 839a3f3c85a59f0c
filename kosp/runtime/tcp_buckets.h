#pragma once
// The record of one TCP or stream connection (client or server side), the
// list of them, and the report of socket errors that the whole transport
// uses.
//
// Ownership, decided under hTcpBucketMutex: a bucket whose state is
// starting, running or stop-requested belongs to its connection thread,
// which frees it when it ends, listed or not; any other bucket belongs to
// the list, and whoever takes it off the list frees it. A thread's creator
// claims the bucket for it (state starting) before the thread runs, and an
// ending thread unlinks its bucket before it marks it ended, so a listed
// bucket marked ended never has a thread.
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "kosp/runtime/mutexes.h"

// What the send functions read of a peer: the server's client record starts
// with these fields, so either serves as the peer.
struct PeerRecord {
    char name[16];
    sockaddr_storage address;
    int32_t socket;
    int32_t transport;
    char reserved[72];
};
static_assert(sizeof(PeerRecord) == 224, "a peer record is 224 bytes in every ring slot");

inline constexpr int kSegmentDataSize = 16384;

// One slot of a connection's send ring.
struct TcpSendSegment {
    PeerRecord peer;
    char data[kSegmentDataSize];
    int32_t length;
    std::atomic<int32_t> queued;     // waits to be sent
    std::atomic<int32_t> occupied;   // the slot is taken
    int32_t reserved;
};
static_assert(sizeof(TcpSendSegment) == 16624, "ring slots are 16,624 bytes");

// Bucket thread states.
enum BucketState : int32_t {
    kBucketStarting = 1,
    kBucketRunning = 2,
    kBucketStopRequested = 3,
    kBucketEnded = 4,
};

// Buckets and their buffers are allocated with calloc/malloc and freed by
// freeBucketThreadMemory.
struct TcpBucket {
    int32_t fecIndex;
    int32_t socket;
    int32_t transport;
    int32_t protocolLevel;
    int32_t collected;
    int32_t messageLength;
    int32_t bufferLength;
    int32_t collectorLength;
    int32_t errorCount;
    int32_t closeRequested;
    char* buffer;       // message assembly
    char* collector;    // raw receive buffer of the receive thread
    pthread_t receiveThread;
    pthread_t sendThread;
    SemaphoreHandle semaphore;   // wakes "SndTcp", or gates "SndStream"
    // Stream sender: a recursive mutex kept inside the bucket, the peer, the
    // message of the transfer in progress.
    alignas(SystemMutex) unsigned char streamMutexStorage[sizeof(SystemMutex)];
    MutexHandle streamMutex;     // null until made
    PeerRecord streamPeer;
    char* streamData;
    int32_t streamLength;
    int32_t streamCapacity;
    // Set when the bucket left the list while a stream send held its gate:
    // that send frees it as it ends.
    int32_t streamSenderFrees;
    // Stream messages that came while a send held the gate, sent by that
    // send's thread after its own (under hTcpBucketMutex).
    char* streamPending;
    int32_t streamPendingLength;
    int32_t streamPendingCapacity;
    // Set by a close while the connection's send thread may be in a send:
    // the thread closes the socket as it ends, so that its number is not
    // reused under it.
    int32_t closeSocketAtEnd;
    // Send ring of a server connection.
    int32_t queueHead;       // next slot to fill
    int32_t queueTail;       // next slot to send
    int32_t queueMark;       // one past the last slot of the newest complete message; 0 none
    int32_t queueSize;       // slots
    int32_t waitingForMark;  // set when a full ring took back room: the cut message is refused
    int32_t queueSending;    // slots from the tail that the send thread is sending now
    // Slots whose data is being copied in with the list's lock released:
    // the bucket's thread frees the bucket only once they are done, and a
    // full ring takes back no room meanwhile.
    std::atomic<int32_t> queueFilling;
    // Blocks of answers that found the ring full while its thread sends,
    // in order behind it (each a length, a last flag and the data), up to
    // connectionOutputLimit(): the thread moves them into the ring as slots
    // come free, so that a peer that reads loses nothing of a burst larger
    // than the ring.
    char* spill;
    int32_t spillLength;
    int32_t spillRead;
    int32_t spillCapacity;
    PeerRecord spillPeer;
    std::atomic<int32_t> state;
    // Set while the intake frames requests in the bucket's buffer (under
    // hTcpBucketMutex): whoever would free it meanwhile leaves that to the
    // intake (intakeFrees), which frames no more once it is unlisted.
    int32_t intakeHolds;
    int32_t intakeFrees;
    int32_t unlisted;
    TcpSendSegment* segments;
    TcpBucket* next;
};

// The bucket list, guarded by hTcpBucketMutex.
extern std::atomic<TcpBucket*> bcktList;
// Requests read from TCP-like connections.
extern std::atomic<unsigned> TCPcount;

// The socket's bucket, or null (also for socket 0 or a failed lock). With
// keepLocked set and a bucket found, returns with hTcpBucketMutex held.
TcpBucket* findBucket(int socket, int keepLocked);
// Puts a bucket at the head of the list.
int addBucketToList(TcpBucket* bucket);
// Unlinks the bucket; when the server's TCP connection table holds its
// socket, closes the socket and removes the entry. Null or unlisted: nothing.
void removeBucketFromList(TcpBucket* bucket);
// The listed bucket of the socket with a buffer, held for the intake to frame
// requests in: no one frees it until letGoOfBucket. Null when there is none.
TcpBucket* holdBucketForIntake(int socket);
// Whether a held bucket is still listed, i.e. its connection not closed.
bool heldBucketListed(TcpBucket* bucket);
// The intake is done with the bucket: freed now when its owner let go of it
// meanwhile.
void letGoOfBucket(TcpBucket* bucket);
// Frees a bucket that left the list, or leaves it to the intake that holds
// it. Under no lock.
void disposeBucket(TcpBucket* bucket);
// Takes the bucket off the list; the caller holds hTcpBucketMutex. False
// when it was not listed.
bool unlinkBucket(TcpBucket* bucket);
// True when a connection thread owns the bucket (read under hTcpBucketMutex).
bool bucketHasThread(const TcpBucket* bucket);
// For whoever took a bucket without thread off the list, under
// hTcpBucketMutex: true when it is to be freed now, false when a stream send
// still runs on it and frees it as it ends.
bool takeUnlistedBucket(TcpBucket* bucket);
// The end of a stream send (under no lock): opens the gate again, or frees
// the bucket handed to it meanwhile.
void releaseStreamGate(TcpBucket* bucket);
// The end of one stream send of the gate's holder: true when messages
// queued behind it are now its to send (moved into the stream buffer);
// else the gate is opened (or the bucket freed) as releaseStreamGate does.
// After a failed send (sent false) the queued messages are dropped.
bool takePendingStream(TcpBucket* bucket, bool sent);
// The most a connection may hold of answers that its peer did not take
// yet: 4 work areas, at least 8 MiB.
long long connectionOutputLimit();
// A connection's send ring of that many zeroed slots, mapped: its pages
// cost nothing until a slot is used, so an idle connection's ring is free
// to make. Null when it cannot be had (or for no slots).
TcpSendSegment* mapSendRing(int32_t slots);
// Gives a ring of mapSendRing back; null does nothing.
void unmapSendRing(TcpSendSegment* ring, int32_t slots);
// Frees a bucket and everything it owns (its ring as one of queueSize
// slots); null does nothing.
void freeBucketThreadMemory(TcpBucket* bucket);

// Reports a socket error as the ERROR entry "in %.16s %.32s: %.192s"; the
// same error again within a second only reaches the debug output. error
// below 0 means errno. text, when given, receives the line (255 characters).
int rprtSckErr(const char* caller, const char* operation, int socket, int error, int debugLevel, char* text);

// The text of a transport code: "TCP", "STREAM6", ... or "---".
const char* transportName(int transport);
