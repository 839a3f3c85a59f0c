#pragma once
// The send path of the kosp transport and the lifecycle of TCP connection
// buckets: creating and closing them, closing a connection everywhere it is
// referenced, sending one message (sendIpData) and a stream buffer in
// chunks (sendStreamData).
#include <pthread.h>
#include <sys/uio.h>

#include <atomic>

#include "kosp/runtime/tcp_buckets.h"

// Send counters (process-wide).
extern std::atomic<unsigned> selectErrcnt;
extern std::atomic<unsigned> selectFailcnt;
extern std::atomic<unsigned> sendtoErrcnt;
// Bound of one send call of sendStreamData (default 100000000).
extern std::atomic<int> gMaxTcpMsgSize;
// Set once the IP transport is loaded; the send functions need it.
extern std::atomic<int> ipLoaded;

inline constexpr int kClientSide = 1;
inline constexpr int kServerSide = 2;

// The socket's bucket, made when there is none (side 1 client, 2 server).
// Null while the client is closing, when the mutex cannot be taken or
// memory runs out. A bucket that got a thread is the thread's and may be
// freed with it at any time: callers only test the result. A client's
// bucket is listed with its server's row (fecIndex) and its receive thread
// already started.
TcpBucket* getBucket(int socket, int bufferBytes, int collectorBytes, int transport, int protocolLevel, int side,
                     int fecIndex = 0);
void freeBucket(int socket, int stopThread);
void freeBucketList();
// Closes the first flagged connection of the side (kClientSide: the
// process's connections to servers, kServerSide: those it accepted; 0:
// either). Each side closes its own on its own thread: an accepted
// connection only from the server's intake, between its polls.
void removeFlaggedBuckets(int side = 0);
void CloseConnectionSocket(int socket, int transport, int stopThread);
int dumpBucketList();
int threadExists(pthread_t thread);

// Sends one message to the peer; 0 or 22, 85, 102, 106, 110, 127.
int sendIpData(PeerRecord* peer, const char* data, int length, int lockMode, int transport, int closeArgument,
               int closeNow);
// The same for one message gathered from parts (sent without joining them).
int sendIpDataParts(PeerRecord* peer, const iovec* parts, int count, int lockMode, int transport, int closeArgument,
                    int closeNow);
// Sends a buffer on a stream socket in chunks; 0 or 85, 102, 106, 110, 127.
int sendStreamData(PeerRecord* peer, const char* data, int length);
int SetMaxTcpMessageSize(int bytes);
int GetMaxTcpMessageSize();

// Stream-like kinds carry their own framing; TCP-like kinds have buckets.
bool isStreamLikeTransport(int transport);
bool isTcpLikeTransport(int transport);

namespace kosp::net::detail {
// Waits until the socket can be written: one tick, then up to six polls of
// 20 ms. 0 writable; 1 soft failure; 2 hard failure.
int waitWritable(int socket);
} // namespace kosp::net::detail

// Installs the send path into the runtime's hooks (the connection threads
// send through them). Called by the transport's starts; idempotent.
void installSendPathHooks();

