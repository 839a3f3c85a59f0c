#pragma once
// The client side of the kosp transport: the UDP consumer socket the
// requests leave from and the answers arrive on, TCP and stream connections
// to servers, the receive step of the client cycle and the framing of
// connection bytes into whole responses for the intake (doProcessData).
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>

struct ConTblEntry;
struct TcpBucket;

extern std::atomic<int> udpClnSck;
extern std::atomic<int> gClientBurstLimit;
extern std::atomic<int> defaultClientTimeout;
// Largest stream message a connection may announce (default 64 MiB); a
// longer one closes the connection.
extern std::atomic<int> gMaxStreamMessageSize;

int initIPClient(int clientPort);
void closeIPClients();
int doIPConsumer();
// Frames bytes of a TCP connection; the bytes consumed, or 8 without a
// bucket for the socket.
int processTCPDataPacket(int socket, const char* data, int length, const sockaddr* sender, int transport);
// Frames the bytes new in the bucket's collector; the bytes consumed, 0 on a
// refused header (the bucket is then flagged for closing).
int processTCPDataStream(TcpBucket* bucket, int length);
int connectTCP(ConTblEntry* link, int port, int transport);
// The socket of a connection the client opened to the server row and kind,
// or 0.
int findTcpClnSck(int fecIndex, int transport);
int SetMaxStreamMessageSize(int bytes);

// The connection the response in hand came from (0 for datagrams), read by
// the intake's sender check.
int currentReceiveSocket();

namespace kosp::client::detail {
void resetClientTransportState();
// Keeps the handle of a connection thread the client started joinable, for
// closeIPClients to join; 0 does nothing.
void keepConnectionThread(pthread_t thread);
// Forgets the client's connection record of a socket.
void closeClientConnection(int socket);
}
