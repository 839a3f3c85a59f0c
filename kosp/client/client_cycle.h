#pragma once
// The client cycle (receive, pack and send the due requests one datagram per
// server, supervise, notify), the client's start and shut-down, and the
// closing of a single link.
#include <atomic>
#include <cstddef>

#include "kosp/runtime/kernel.h"     // ReturnToClientCycle
#include "kosp/runtime/settings.h"   // gUserName

struct ConTblEntry;

extern std::atomic<int> needToAcknowledge;
extern std::atomic<int> gClientCycleIdle;
extern std::atomic<int> gClientIsClosing;
// Set while a thread holds the client mutex for a cycle pass or the start-up.
extern std::atomic<int> gHasSystemClientMutex;
// Links attached since the cycle last sent: the next pass sends their
// requests before it looks for input.
extern std::atomic<int> gLinksToSend;
extern std::atomic<int> gInitClientDone;
extern std::atomic<int> lastLnkErr;
extern std::atomic<int> lastLnkErrSrc;
// The status text of the last completion of any link, shared by every
// thread and kept under a lock of its own. setLastStatus keeps at most
// `most` bytes of text; lastStatusText gives the calling thread a copy that
// stays until that thread asks again.
void setLastStatus(const char* text, size_t most = 191);
const char* lastStatusText();

struct PeerRecord;

int initClient();
// Registers the protocol's layouts and opens the client transport.
int initClientTransport();
int clientCycle();
// Packs and sends the requests of one server (the caller holds
// hLinkTblMutex); the server's row, or -1 when nothing more is due, or
// kPackMutexLost when the mutex, released to notify a link, could not be
// had back (the caller then holds it no longer).
inline constexpr int kPackMutexLost = -2;
int prepSubRequest(int onlyFirst);
int checkSubscriptions(int onlyFirst);
int ensureSendRequest();
int sendSubRequest(int fecIndex, int socket, int kind, const char* datagram, int size);
// failure, when given, receives the code of a connection that could not be
// made (connectTCP's).
int getTcpConTblSocket(ConTblEntry* link, int kind, int* failure = nullptr);
// The printable address of a peer into out (room for 48 characters): the
// address text for the IP kinds, "ipx addr illegal", "pipe addr illegal" or
// "mmf addr illegal" for IPX, pipe and shared-memory peers, else "address
// unknown". Returns out.
const char* getPeerAddrStr(char* out, const PeerRecord* peer);

int getSubsRenewalCutoff(const ConTblEntry* link);
int SetSubscriptionRenewalThreshold(int lid, int percent);
int GetSubscriptionRenewalThreshold(int lid, int* out);

int SetVarimUserName(const char* name);
const char* GetVarimUserName();
const char* checkUserName(const char* userName, const char* eqm);

void _closeLink(int lid);
int CloseClientLinks();
int CloseClientsEx(int freeResources, int keepLinks);
int CloseClients(int freeResources);
int SetClnRecvQueueDepth(int depth);

// Client settings that the server's system attributes reach by name (the
// link-error alarms and synchronous notification are the link interface's).
// Seconds the data time may be off the site time before it is corrected;
// at least 0.1.
extern std::atomic<double> gSyncTolerance;
void SetSynchronizationTolerance(double seconds);
double GetSynchronizationTolerance();

// Installs the client into the runtime's hooks; idempotent.
void installClientHooks();

namespace kosp::client::detail {
void resetClientCycleState();
int allocateLinkTable();
void freeLinkTable();
}
