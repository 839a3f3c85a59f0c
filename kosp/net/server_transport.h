#pragma once
// The server side of the kosp transport: the UDP, TCP, STREAM, services and
// debug sockets, the tables of accepted connections, and the intake pass
// that polls them, accepts connections, frames each request and hands it,
// with the sender's client record, to the server's request reader (the
// getConsumerRequest hook). Also the network-globals sender.
#include <poll.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>

#include "kosp/runtime/tcp_buckets.h"

extern std::atomic<int> gRespondToServiceRequests;
// 1 once initIPServer opened the server's sockets; cleared when the servers
// close, so that a new start opens them again.
extern std::atomic<int> gInitIPServicesDone;
// Off by default: the debug port is opened, and peers admitted by the
// network-list rule, only when the application allows it.
extern std::atomic<int> gAllowRemoteDebugging;
extern std::atomic<int> tcpConTblSize;
extern std::atomic<int> dbgConTblSize;
extern std::atomic<int> gRunTransportInSeparateThread;
extern std::atomic<int> gSndIpBroadcastsOnly;
// The server's port offset, added to its UDP, TCP, STREAM and debug ports.
extern std::atomic<int> gPortOffset;
// Set while more bytes of the same read follow the request being handed
// over.
extern std::atomic<int> disallowSingleDelivery;
// The cycle dead-band (ms, default 10) and the time-out of the last pass.
extern std::atomic<int> gSystemCycleDeadband;
extern std::atomic<int> gSystemCycleIdleTime;
extern std::atomic<int> gTimeFdIdle;
// Set when the intake polls instead of waiting on its sockets (0: it waits):
// then a pass's wait says nothing of how busy the server is, and the cycle
// measures its load by how many passes fit in a second.
extern std::atomic<int> gIsCyclePollingMode;
extern std::atomic<unsigned> UDPcount;

extern std::atomic<int> tcpSrvSck;
extern std::atomic<int> tcpStrmSck;
extern std::atomic<int> dbgSrvSck;
extern std::atomic<int> udpSrvSck;

void SetRespondToServiceRequests(int flag);
int GetRespondToServiceRequests();
void SetAllowRemoteDebugging(int flag);
int GetAllowRemoteDebugging();
void SetTcpConnectionTableSize(int size);
int GetTcpConnectionTableSize();
// Seconds after which a TCP connection that holds no contract and sent
// nothing is closed (default 60; 0 keeps such connections). When the table
// is full, the connection idle longest without a contract is closed to
// make room for a new one.
void SetTcpIdleConnectionTimeout(int seconds);
int GetTcpIdleConnectionTimeout();
void SetRunTransportInSeparateThread(int flag);
int GetRunTransportInSeparateThread();
// The application's accept hook: called by the intake after each of its
// polls, one that timed out too. Null (the default) calls nothing.
using SocketAcceptEntryFunction = void (*)();
extern std::atomic<SocketAcceptEntryFunction> socketAcceptEntryFcn;
void SetSocketAcceptEntryFunction(SocketAcceptEntryFunction function);
void SetSendGlobalsAsBroadcastOnly(int flag);
// Takes the broadcast networks of the globals again (the server's list of
// them changed); a network without a port hears them on the globals port.
void refreshBroadcastNetworks();

// One accepted connection.
struct SckTblEntry {
    int32_t socket;
    int32_t transport;
    int32_t reserved[2];
};

// Opens the server sockets and tables once. 0; 132 when the kernel mutex
// cannot be taken; 83 after a fatal socket error that the application asked
// to survive (otherwise such an error ends the process).
int initIPServer();
int setupTcpServerSocket(int family, int port);
void closeIPServer();
// After closeIPServer: closes the accepted connections and frees the TCP and
// debug connection tables, the broadcast list and the intake's receive
// area; initIPServer makes them anew.
void freeServerTransportTables();
int addServerSocketsToSet(pollfd* set, int start, int capacity);
// One intake pass; cycleTime becomes the time after the pass.
void AcceptIP(timeval* cycleTime);
// Sends a message on an accepted TCP or STREAM connection without ever
// waiting for the peer: what the socket does not take at once waits in the
// connection's output queue, sent as the socket drains, behind which later
// messages queue. A connection whose queue is not read for 3 s, or grows
// past its bound (4 work areas, at least 8 MiB), is closed as a lost
// client, logged once. -1 when the socket is no accepted connection; 0
// sent or queued; 102 the connection failed, 110 its output stayed unread
// (either way it is closed).
int sendOnConnection(PeerRecord* peer, const iovec* parts, int count);
// Sends the queued output of every connection as far as its socket takes
// it, and closes the connections whose output stays unread. Each intake
// pass runs it; the pass also polls such connections for room.
void drainConnectionOutput();
// Bytes waiting in a connection's output queue; -1 for no accepted
// connection.
int connectionOutputWaiting(int socket);
timeval getNextCycleTimeout(const timeval* cycleTime);
// Accepts a connection into the TCP or debug table; count, when given,
// receives the table's number of entries (a negative one is refused).
// The entry's index, or -1.
int AssignConnectionSocket(int listeningSocket, int transport, int* count, SckTblEntry* table, int capacity);
// Reads what waits on a socket and hands each request over; the client
// record used, or null.
PeerRecord* getConsumerIPAddress(int socket, int transport);
// Frames the bytes just read on a TCP-like connection by the request
// header, in the socket's bucket, and hands over every complete request
// (a partial one stays collected). 0, or the code that closes the
// connection: 14 for a length below the header or above the bucket, 110
// without a bucket, 74 without a client record.
int frameRequests(int socket, int transport, const char* data, int length, const sockaddr_storage& peer);
// True when the socket is the connection being framed now: its close is
// then made once the framing ends (CloseConnectionSocket asks first).
bool deferConnectionClose(int socket, int transport, int stopThread);
PeerRecord* LocateConsumerInList(const sockaddr_storage* address, int reserved, int clearSocket);
int isServerSocket(int socket);
int IsInForeground();
int PollExternalDescriptor(int descriptor, int events);
void CleanupIP(timeval* cycleTime);
int sendIPgcast(const char* packet, int length);
// Console listing of every socket of the transport with its buffer space,
// and the send error counters.
int dumpSocketSettings();

// The accepted connections (copies, for listings and tests).
int getTcpConnections(SckTblEntry* out, int capacity);
int getDebugConnections(SckTblEntry* out, int capacity);
// Removes the socket from the TCP connection table, closing it; 1 when it
// was there.
int closeTcpConnectionEntry(int socket);
// The same; the socket is left open unless closeSocket is set (its send
// thread closes it).
int dropTcpConnectionEntry(int socket, bool closeSocket);
// Whether the socket is in the TCP connection table.
bool isTcpConnection(int socket);
// Removes a debug session, closing it; 1 when it was there.
int closeDebugConnection(int socket);

