#pragma once
// Process-wide settings of the kosp transport (client and server): address
// family, ports, multicast groups, packet size and socket buffers, with their
// one-time initialisation from the environment and the database files, the
// mapping of a server's host address to its multicast group, and joining and
// leaving groups. Settings are written at start-up or by configuration calls
// and read by the socket set-up; a change applies to sockets made later.
#include <netinet/in.h>
#include <sys/select.h>

#include <atomic>
#include <cstdint>

#include "kosp/runtime/logs.h"   // gSufferInSilence

extern std::atomic<int> gAfInet;
extern std::atomic<int> gInAdrLen;
extern std::atomic<const char*> gLoopbackAddr;
extern std::atomic<int> gtUDPPort;
extern std::atomic<int> gtStrmPort;
extern std::atomic<int> gtTCPPort;
extern std::atomic<int> gtPipePort;
extern std::atomic<int> gtNetSrvPort;
extern std::atomic<int> gtGCastPort;
extern std::atomic<int> gtMCastPort;
extern std::atomic<int> gtUDPClnPort;
extern std::atomic<int> gMultiCastUseLegacyRules;
extern std::atomic<int> gtMCastTTL;
extern std::atomic<int> gPacketMtu;
// Socket buffer defaults, sized for datagram sockets.
constexpr int kDefaultRecvBufferSpace = 65536;
constexpr int kDefaultSendBufferSpace = 32768;
extern std::atomic<int> max_udpsndbuf;
extern std::atomic<int> max_clnrcvbuf;
extern std::atomic<int> max_srvrcvbuf;
extern std::atomic<int> max_clnsndbuf;
extern std::atomic<int> max_srvsndbuf;
// The buffer space a connection asks for: a receive (max_clnrcvbuf,
// max_srvrcvbuf) or send (max_clnsndbuf, max_srvsndbuf) setting once it was
// changed from its default, else 0: the system sizes the buffer. Linux grows
// a connection's buffers with the transfer unless a size is fixed, and the
// defaults hold a single loopback segment, so a large answer would wait a
// round trip for every segment.
int connectionBufferSpace(const std::atomic<int>& setting);
extern std::atomic<int> inhibitReattachToServiceGroup;
// Stand-alone mode (KOSP_STANDALONE): no name resolution, loopback address.
extern std::atomic<int> gSystemRunningStandAlone;
// Set by the client transport's start; SetPacketMTU widens the client UDP
// send buffer only before it.
extern std::atomic<int> gInitIPClientDone;

// Texts of the groups (at most 40 characters kept) and of the local
// interface address to use ("" for none) with its numeric form.
const char* GetNetSrvAddr();
const char* GetMCastAddr();
const char* GetGCastAddr();
const char* GetMCastAddrLegacy();
extern char gtEthrAddr[40];
extern unsigned char tEthrAddr[16];
// This host's own address text, filled once on first need.
const char* getMyIpAddrText();

// Interface of multicast on this host (IPv4 text; "" leaves the choice to
// the system): joins use it and sockets that send multicast set it as their
// outgoing interface. Loopback multicast needs "127.0.0.1". 0, 72 for an
// invalid text.
int SetMulticastInterface(const char* address);
const char* GetMulticastInterface();
// Makes the configured interface the outgoing one of socket's multicast
// (IPv4; nothing when none is configured).
void setMulticastSendInterface(int socket);

int SetAfInet(int family);
int GetAfInet();
int SetPacketMTU(int bytes);
int GetPacketMTU();
int _SystemAssignUdpSendBufferSpace(int bytes);
int _SystemAssignBufferSpace(int receiveBytes, int sendBytes);
int _SystemAssignBufferSpaceEx(int clientReceive, int serverReceive, int clientSend, int serverSend);
int SetSrvUDPPort(int port);
int GetSrvUDPPort();
int SetSrvTCPPort(int port);
int GetSrvTCPPort();
int SetGCastPort(int port);
int GetGCastPort();
int SetMCastPort(int port);
int GetMCastPort();
int SetClnUDPPort(int port);
int GetClnUDPPort();
// The port of the network services (no port offset applies to it).
int SetNetSrvPort(int port);
int GetNetSrvPort();
int SetNetSrvAddr(const char* address);
int SetMCastAddr(const char* address);
int SetGCastAddr(const char* address);
int SetMCastAddrLegacy(const char* address);
int SetMCastMask(const char* rule);
int SetGCastMask(const char* rule);
const char* GetMCastMask(const char* address);
const char* GetGCastMask(const char* address);
int SetMCastTTL(int hops);
int GetMCastTTL();
void SetUseMCastLegacyRules(int flag);
int GetUseMCastLegacyRules();
void SetSufferInSilence(int flag);

int _setMcstAdr(const char* text, char* buffer, int legacy);
// 0 valid, 72 not of the form, 20 null or empty.
int isInvalidIpV4Addr(const char* text);
int isInvalidIpV6Addr(const char* text);
// The numeric address of a text in the family in force (gInAdrLen bytes of
// out); 0, or 72 when it does not convert.
int inetAddressFromText(const char* text, unsigned char* out);

// The group (first gInAdrLen bytes) on which a server at hostAddress
// publishes.
struct InAddr16 {
    unsigned char bytes[16];
};
InAddr16 fixMcastHaddr(const unsigned char* hostAddress, int legacy);
int applyMcstAddr(int family, unsigned char* group, const unsigned char* hostAddress);
int applyBcstAddr(int family, const unsigned char* address, unsigned char* broadcast);
int isMCastPort(int port);

// 0 joined, left or nothing to do; 138 for an all-zero group; 137 refused.
int attachPortToMulticastGroup(int socket, int port, const unsigned char* group, const char* caption);
int detachPortFromMulticastGroup(int socket, int port, const unsigned char* group, const char* caption);
// The server's network-services socket (0 when not open), for the re-join.
extern std::atomic<int> netSrvSck;
extern unsigned char tNetSrvAddr[16];
void reAttachToServiceGroup();

void initIpFromEnv();
void initSockBufferSizeFromEnv();
void initAddrPortsFromCsv();
void initAddrPortsFromEnv();

void FD_MERGE(const fd_set* source, fd_set* target);

// One mapping of the multicast mask list.
struct MCastAddrLstEntry {
    unsigned char address[16];
    unsigned char pattern[16];
    char addressText[40];
    char patternText[40];
};
int getMCastAddrList(MCastAddrLstEntry* out, int capacity);
// Frees the mask list; the next transport start reads the multicast address
// files and the environment again.
void freeMCastAddrList();

int dumpMCastAddrList();
int dumpSckSettings(int socket);
const char* getSckStr(int socket);

