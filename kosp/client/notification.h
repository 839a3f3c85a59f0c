#pragma once
// Delivery of a link's completion to its callback, its dependent links and
// its queued arrivals; the error value and local time stamps of a link.
#include <atomic>

struct ConTblEntry;

extern std::atomic<int> gIsInsideNotifyClient;
extern std::atomic<int> LastCompletionDataType;
extern std::atomic<int> LastCompletionDataSize;
extern std::atomic<int> LastIncomingLinkId;

int NotifyClient(int lid, int code);
// Tells the link's dependent links of a completion its own callback is told
// apart from NotifyClient (a wildcard link joined from its members): they
// take its data first, as NotifyClient has them do.
void notifyDependentLinks(ConTblEntry* parent, int code);
// Waits on the notification semaphore for a synchronous link's completion
// (timeoutMs, negative: without limit): the semaphore's result, or lid at
// once while the process terminates. A wake-up taken while lid still waits
// and another link waits too is passed on to that waiter.
int waitClientNotify(int lid, int timeoutMs);
// Passes on a wake-up (taken: 0) that lid did not need.
void passOnWakeUp(int lid, int taken);
// Notifies every link whose callback is due (the cycle's notification step).
void checkClientNotification();
int PutLnkTimeStamp(int lid);
int PutLnkErrorValue(int lid, const void* value);
// After repeated time-outs (nonexistCount above 1) every output element of
// the link becomes the one element at value, for formats of 1 to 64 bytes
// per element, as far as the link's buffer reaches.
void applyErrorValue(ConTblEntry* link, const void* value);
