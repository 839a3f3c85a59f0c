#pragma once
// Connection supervision: once per pass of the client cycle every link is
// checked for a server gone quiet. Links time out, are retried, sent
// again and told; per server the failures are counted and the server's
// address is acquired anew when all its links fail. Idle TCP connections
// are closed, the link black list is flushed every 300 seconds. Also the
// link and file error alarms a server process raises in its alarm system.
#include <sys/time.h>

#include <atomic>

extern std::atomic<int> nConnectionTimeouts;

// One pass; 0, or 132 when the link table mutex could not be had.
int checkConnections();
// The outcome of a call to the server of fecRow: 0 clears its time-out
// count, another code counts one more (ten force a new address resolution).
void checkAddressAcquisition(int fecRow, int code);
// Acquires the address of the link's server anew.
int reAcqAddr(int lid);
// reAcqAddr for the first link whose name begins with name (any case, a
// line end ignored): 58 when there is none, 85 while an address is being
// acquired.
int reAcqAddrOfLink(const char* name);
// Registers "flush /link" with the console (done when the client starts).
void registerSupervisionConsoleRows();
// 1 when every subscription of the server has timed out ten times or more.
int allLinksAboveThreshold(int fecRow);
void resetLinkTOcounters(int fecRow);
// After a server's address was acquired anew: the links of server row
// srvIndex move to FEC row fecIndex; with both groups given the client's
// multicast socket leaves oldGroup for newGroup, which every link of the
// FEC row takes.
void moveServerLinks(int srvIndex, int fecIndex, const unsigned char* oldGroup, const unsigned char* newGroup);
// Every link of server row srvIndex is black-listed (code 55).
void blacklistServerLinks(int srvIndex);

void setFecLinkErrorAlarm(int lid, int modeBits);
void clearFecLinkErrorAlarm(int lid);
void setFileErrorAlarm(const char* text);
void clearFileErrorAlarm();

// Delivers a globals keyword's update or time-out (the entry's table
// index) to its link and callback; 0.
int NotifyGlobalClient(int index, int code);
// Keywords watched for a heartbeat whose value stays away get 45; a keyword
// missing for long has its globals server looked up anew.
void checkGlobalsKeywords(const timeval& now);

// "/context/server/device[property]" of a link in a buffer of 256 the next
// call overwrites, or "link not found".
const char* GetLinkName(int lid);
int isSckError(int code);
void SetClientCycleIdle(int value);
int GetClientCycleIdle();
// The check of a remote command pipe, which has nothing to do: its
// argument back.
int checkRemotePipe(int argument);

namespace kosp::client::detail {
void resetSupervisionState();
// The wall clock supervision reads (tests move it); null: the system's.
void setSupervisionClock(void (*clock)(timeval*));
}
