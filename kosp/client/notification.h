#pragma once
// Delivery of a link's completion to its callback, its dependent links and
// its queued arrivals; the error value and local time stamps of a link.
#include <atomic>

extern std::atomic<int> gIsInsideNotifyClient;
extern std::atomic<int> LastCompletionDataType;
extern std::atomic<int> LastCompletionDataSize;
extern std::atomic<int> LastIncomingLinkId;

int NotifyClient(int lid, int code);
// Notifies every link whose callback is due (the cycle's notification step).
void checkClientNotification();
int PutLnkTimeStamp(int lid);
int PutLnkErrorValue(int lid, const void* value);
