#pragma once
#include <atomic>
// The synchronous link call: one read or write of a property of one device,
// returning when the server has answered or the wait has passed.
struct DTYPE;

extern "C++" {
// Set while failed calls are not to be written to the message table.
extern std::atomic<int> gNoMsgLog;
int ExecLinkEx(const char* name, const char* property, DTYPE* output, DTYPE* input, int access, int timeoutMs);
// The synchronous calls this thread makes from now on tell notice(arg) as
// their answer comes in: on the client's receiving thread, just before the
// caller is released, so that whoever waits for the caller can start to
// wake. Null stops it. The notice must be quick and take no client lock.
void SetSyncArrivalNotice(void (*notice)(void*), void* arg);
// 0 when the link completed, -1 after the time-out, 149 when the process
// is terminating.
int WaitForSyncLink(int lid, int timeoutMs);
// The same for a link whose wait mark was set when it was attached, before
// its request could leave: an answer that comes before the caller starts
// waiting is not missed.
int awaitSyncLink(int lid, int timeoutMs);
void _cbExecLink(int lid, int code);
// The callback of a listening link, which a server's demand for network or
// asynchronous access opens: the link closes itself after 300 callbacks
// without dependents.
void _cbLnkLsn(int lid, int code);
}

// Every call and attach may retry a timed-out request once (the access bit
// 0x100) unless it asks for asynchronous access; default 1.
extern std::atomic<int> gAlwaysRetry;
