#pragma once
// The UDP sockets of the kosp transport, this host's own address and
// interface addresses, socket-address helpers, the single synchronous UDP
// exchange used where no link exists, and an RFC 868 time client.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

// Creates a UDP socket of family into *socketVariable and binds it to port
// (0: the next client port from gtUDPClnPort, trying further ports). With
// determineAddresses the own and group addresses are derived once. 0; 131
// on failure (variable 0); 20 without a variable.
int setupUdpSocket(int* socketVariable, int family, int port, int determineAddresses, int receiveBytes,
                   int sendBytes);

// The numeric address of this host (gInAdrLen bytes; stable for the
// process) and its text.
const unsigned char* getmyipaddr();
const char* getmyipaddrstr();
const char* GetMyIpAddress();
// Remote IPv4 address whose route tells the local address when nothing else
// does (no datagram is sent). Default "192.0.2.1".
int SetRouteProbeAddress(const char* address);

// Applies FEC_GCAST_ADDR, FEC_PACKETMTU, myaddr.csv and FEC_ADDRESS; 0 when
// a local address is configured, else 12.
int getSrvIPAddr();

// This host's interface addresses.
struct LocalInterfaceAddresses {
    unsigned char ipv4[4];
    unsigned char hardware[6];
    char text[40];
};
// 0 when an address was found, 69 when none, 66 when the list is unreadable.
int GetThisFecAddresses(LocalInterfaceAddresses* entry);

// Derived once by the first socket opened with address determination.
extern unsigned char tMCastAddr[16];
extern unsigned char tMCastAddrLegacy[16];
extern unsigned char tGCastAddrLegacy[16];
extern sockaddr_storage tGCastSckAddr;

// The synchronous socket and the exchange on it. The target of tUDPCall is
// the address table's row serverIndex (through the serverAddress hook); the
// request goes to its UDP port plus its port offset.
extern std::atomic<int> udpSyncSck;
int tUDPCall(int serverIndex, char* buffer, int length, int timeoutMs);
int tUDPCallTo(const unsigned char* address, int portOffset, char* buffer, int length, int timeoutMs);

// Seconds since 1970 from the RFC 868 server host (null: the local clock);
// 0 on failure. The service port is a setting (default 37).
uint32_t getUnixTime(const char* host);
int SetTimeServicePort(int port);

// Socket addresses.
int sckadr_in(sockaddr_storage* socketAddress, const unsigned char* address, int port, int family);
int ip4adr(sockaddr_storage* socketAddress, const unsigned char* address, int port);
int ip6adr(sockaddr_storage* socketAddress, const unsigned char* address, int port);
unsigned char* getInAddr(sockaddr_storage* socketAddress);
const unsigned char* getInAddr(const sockaddr_storage* socketAddress);
int inetPort(const sockaddr_storage* socketAddress);
int getInAddrLen(int family);
int sckadrcmp(const sockaddr_storage* a, const sockaddr_storage* b);
int GetInetAddress(const sockaddr_storage* socketAddress, char* text);
// Address text (at most 40 characters), ":%d" with the port when withPort.
// 0, or 8 when it cannot be converted.
int inetStrAdr(const sockaddr_storage* socketAddress, char* text, int withPort);
void setInAddrAny(sockaddr_storage* socketAddress);
int isInAddrAny(const sockaddr_storage* socketAddress);
void setInAddrLoopback(sockaddr_storage* socketAddress);
int isInAddrLoopback(const sockaddr_storage* socketAddress);

// The server's UDP sockets hear of the datagrams they could not deliver
// (IP_RECVERR): such a report (an ICMP error about some peer) also fails
// the next send or receive on the socket, whoever it was about. Whether a
// call's error may be such a report, and the call worth making once more.
bool isDatagramReport(int error);
// Any host can send such reports, so a burst of them must not cost a
// delivery: a call they fail is made again, this many times in all.
constexpr int kDatagramReportTries = 4;
template <class Call> auto pastDatagramReports(Call call)
{
    auto n = call();
    for (int i = 1; i < kDatagramReportTries && n < 0 && isDatagramReport(errno); ++i) n = call();
    return n;
}

// The receive and send buffer space the system gave a socket.
void socketBufferSpace(int socket, int* receive, int* send);
// Logs, once per distinct text, when the system granted a socket less
// buffer space than asked.
void checkSckBufferSpace(int socket, const char* caption, int receiveBytes, int sendBytes);
// Asks for the buffer space of a connection socket (failures reported for
// caller through rprtSckErr) and checks what was granted; 0 leaves that
// buffer to the system.
void setSckBufferSpace(int socket, const char* caller, const char* caption, int receiveBytes, int sendBytes);

