#pragma once
// The one road by which every link comes into being: checks and normalises
// the request, finds or creates its entry in the link table and completes
// it (callback, mode, interval, buffers, dependent links); links that wait
// get their first result here.
#include <atomic>
#include <cstddef>

#include "kosp/client/link_table.h"

struct DTYPE;

// The link id, or a negated completion code. cbId kNoCallbackId: the link id
// is the callback id; userData non-null selects the reference form of the
// callback; redirectedFrom: the id of the link replaced, -1 for none. A link
// attached in place of another passes that link's input as sent (din null).
int _attachLink(const char* name, const char* property, DTYPE* dout, DTYPE* din, int access, int interval,
                LinkCallback callback, int mode, int cbId, void* userData, int redirectedFrom,
                const SentInput* sent = nullptr);

// Enters the message of this thread's last synchronous call's link into
// the message table, when it is still due: it waits until the call's
// request is out (the client cycle's send, or the call's end).
void enterDeferredLinkMessage();

// Data-change links attached while this is set (the default) keep their
// last data and call back only when it changed; the client library's
// bridge turns it off to see every delivery.
extern std::atomic<int> SystemSuppressHeartbeatNotification;
void SetSuppressHeartbeatNotification(int flag);

// Splits a link name into context, server and device (the device keeps
// further separators); 0, or 20 for a null name.
int splitLinkName(const char* name, char* context, char* server, char* device, int deviceSize);
// The interval a link of mode gets for the asked one (milliseconds).
int normaliseInterval(int interval, int mode);
bool isENSCall(const char* name);

// Where a server redirects a link: the names of the new request, each
// terminated.
struct RedirTarget {
    char context[33];
    char server[33];
    char device[65];
    char property[65];
};
// Fills target from a redirection response of dataSize bytes (bytes
// beyond it count as empty names) and from the link's own names for those
// the response leaves empty; 0, or 94 for a protocol level other than 5 to 7.
int prepRedirString(const ConTblEntry* link, RedirTarget* target, const char* data, size_t dataSize);
