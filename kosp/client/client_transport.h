#pragma once
// The client side of the kosp transport: the UDP consumer socket the
// requests leave from and the answers arrive on, TCP and stream connections
// to servers, the receive step of the client cycle and the framing of
// connection bytes into whole responses for the intake (doProcessData).
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

struct ConTblEntry;
struct TcpBucket;

extern std::atomic<int> udpClnSck;
// The multicast data and network-globals receive sockets (0 when closed),
// each served by its own receive thread ("RcvMcast", "RcvGlb").
extern std::atomic<int> mcastClnSck;
extern std::atomic<int> glbClnSck;
// Multicast reception is open; the globals socket is wanted (default 1,
// cleared when it cannot be opened).
extern std::atomic<int> gListenForMCasts;
extern std::atomic<int> gListenForGlobals;
// Allowed idle time of a TCP client connection in milliseconds (default
// 300000).
extern std::atomic<int> gTcpAllowedIdleTime;
extern std::atomic<int> gClientBurstLimit;
// Bytes of the client's receive buffer: by default, and at least.
inline constexpr int kClientWorkAreaSize = 65536;
extern std::atomic<int> clnWorkAreaSize;
// The multicast receiver's area, of clnWorkAreaSize bytes (null before the
// client starts); the receive areas of the consumer socket are the
// transport's own.
extern std::atomic<char*> mcstWorkArea;
// Makes the client's receive areas and mcstWorkArea of size bytes (at
// least kClientWorkAreaSize) unless areas of that size exist; 0, or 51 when
// out of memory.
int initClnWorkArea(int size);
bool clnWorkAreaReady();
// Frees the receive areas and mcstWorkArea (the client closed: no receive
// runs); the next client start makes them again.
void freeClnWorkArea();
extern std::atomic<int> defaultClientTimeout;
// The wait of one receive step, split into whole seconds and milliseconds
// (a time-out below 1 ms waits the clock tick). A server whose pass shares
// the cycle thread sets both to 0: its intake paces the thread, and a
// receive must never hold the pass.
extern std::atomic<int> clientTimeout;
extern std::atomic<int> clientTimeoutMsec;
// Largest stream message a connection may announce (default 64 MiB); a
// longer one closes the connection.
extern std::atomic<int> gMaxStreamMessageSize;

int initIPClient(int clientPort);
// Closes the consumer, multicast and globals sockets and every client
// connection. The receive threads end with gClientIsClosing, which the
// caller has set; they are joined here.
void closeIPClients();
// Opens a UDP socket on port into *socketRecord and starts its receive
// thread (globals: "RcvGlb", else "RcvMcast"). 0, or 110 with the record 0.
int setupGlobalsSocket(std::atomic<int>* socketRecord, int port, int globals);
// Multicast and globals reception on demand: 0 open, 106 before the
// client transport is loaded, 110 when the socket cannot be opened.
int ListenForIPMulticasts();
int ListenForIPNetGlobals();
// The public form of ListenForIPMulticasts.
int ListenForMulticasts();
// The link joins the multicast group of its server on the multicast socket
// and keeps it in mcastAddr; leaving clears it. 0 or the join's code.
int joinServerMulticastGroup(ConTblEntry* link);
void leaveServerMulticastGroup(ConTblEntry* link);
// Whether the consumer socket can hold an answer of `bytes` that arrives
// as one burst of datagrams; its receive buffer is raised for it as far
// as the system allows (the reason is logged when it cannot).
bool consumerHoldsAnswer(int bytes);
// Ends the wait of the client cycle's receive step on another thread, which
// then looks at what changed: a link that a connection's receive thread
// finished. Nothing on the thread inside the receive step.
void wakeClientCycle();
// While it lives, a caller runs the client cycle itself to wait for a link:
// a link that a connection's receive thread tells wakes that cycle too.
struct CallerRunsClientCycle {
    CallerRunsClientCycle();
    ~CallerRunsClientCycle();
    CallerRunsClientCycle(const CallerRunsClientCycle&) = delete;
    CallerRunsClientCycle& operator=(const CallerRunsClientCycle&) = delete;
};
bool callerRunsClientCycle();
// The receive step's poll set from entry first (up to end): the consumer
// socket, and in a process that is not a server its local command socket
// and console connections. The index after the last entry added.
int addClientSocketsToSet(pollfd* set, int first, int end);
// The receive step of the client cycle: waits up to the client time-out
// (not at all while ReturnToClientCycle is set), then reads what came. 1
// when something was read, else 0.
int doIPConsumer();
// Frames bytes of a TCP connection; the bytes consumed, or 8 without a
// bucket for the socket.
int processTCPDataPacket(int socket, const char* data, int length, const sockaddr* sender, int transport);
// Frames the bytes new in the bucket's collector; the bytes consumed, 0 on a
// refused header (the bucket is then flagged for closing).
int processTCPDataStream(TcpBucket* bucket, int length);
int connectTCP(ConTblEntry* link, int port, int transport);

// The record of a TCP or stream connection the client opened to a server.
struct TcpClnSck {
    int32_t socket;
    int32_t transport;
    int32_t fecIndex;
    TcpClnSck* next;
};
// The socket's record; without one, a new record when fecIndex and
// transport are both 0 or more, else null. A record stays valid until it
// is removed: callers that read it hold hLinkLstMutex.
TcpClnSck* getTcpClnSck(int socket, int fecIndex, int transport);
void rmvTcpClnSck(int socket);
void rmvTcpClnSckList();
// The socket of the newest connection to the server row and kind, or 0.
int findTcpClnSck(int fecIndex, int transport);
// The links of the server row lose their connection socket; the socket is
// shut down, its record removed, and it is closed once no receive thread
// reads it (socket 0: the first record without a socket goes). 0, or the
// mutex's error.
int closeIPConnectionToFec(int fecIndex, int socket);
// Every connection that no link uses is marked idle.
void checkTcpIdleConnections();
int SetMaxStreamMessageSize(int bytes);

// A TCP client connection that no link used for a while; connection
// supervision counts idleTime down and closes it.
struct IdleConnection {
    int32_t fecIndex;
    int32_t socket;
    int32_t transport;
    int32_t idleTime;   // milliseconds left
    IdleConnection* prev;
    IdleConnection* next;
};
// The record of the server row and transport, made when there is none.
IdleConnection* AddIdleConnection(int socket, int fecIndex, int transport);
IdleConnection* GetIdleConnection(int fecIndex, int transport);
// Counts every idle connection's time down by elapsedMs; the first whose
// time ran out is closed (one per call).
void countDownIdleConnections(int elapsedMs);
IdleConnection* GetIdleConnectionBySocket(int socket, int transport);
// Unlinks and frees the record; the record that followed it.
IdleConnection* RemoveIdleConnection(IdleConnection* record);
void rmvIdleConnections();
// Seconds, 1 to 86400; 0.
int SetIdleConnectionDuration(int seconds);

// The connection the response in hand came from (0 for datagrams), read by
// the intake's sender check.
int currentReceiveSocket();

namespace kosp::client::detail {
void resetClientTransportState();
// Keeps the handle of a connection thread the client started joinable, for
// closeIPClients to join, with the socket it reads; 0 does nothing.
void keepConnectionThread(pthread_t thread, int socket);
// Closes the client's connection on a socket when it is one: its links
// lose the socket, its record and idle record go, the socket is closed.
void closeClientConnection(int socket);
}
