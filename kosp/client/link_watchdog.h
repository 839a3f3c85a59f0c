#pragma once
// Link watchdogs. A data-change subscription sends nothing while its value
// stays, so a server that goes silent would go unnoticed: each such link
// is watched by a TIMER link to its server's "SRVSTARTTIME", one per
// server, shared by all the watched links of that server.
#include <atomic>
#include <cstdint>

struct ConTblEntry;

// One watchdog (list wdLinks, guarded by hLwdLinkMutex). Records stay
// allocated until the client is freed: the watchdog link receives into
// value.
struct LwdEntry {
    int32_t linkId;                 // the watchdog link
    std::atomic<int32_t> lastCode;  // its last completion code
    std::atomic<int32_t> refCount;  // the links it watches (read by its callback without the lock)
    int32_t value;                  // its output: the server's start time
    LwdEntry* next;
    std::atomic<bool> closed;       // closed once: its link's late callbacks close nothing more
};

extern LwdEntry* wdLinks;
// Links get a watchdog at their first notification (default 1).
extern std::atomic<int> gAutoLinkWatchdogs;
// Polling interval of new watchdog links in milliseconds (default 1000).
extern std::atomic<int> lwdPollingInterval;

// Gives a data-change or event link the watchdog of its server, attaching
// one when the server has none yet: the watchdog link's id, or -58 no such
// link, -164 a link that is not watched (another mode, a link with
// dependents, a stock or wildcard property), -132 the watchdog list is
// busy, -51 out of memory, or the negated code of the watchdog's attach. A
// link that has its watchdog already keeps it (and is counted once).
int attachLwdLink(int linkId);

// The callback of every watchdog link, in the reference form with its
// record: when the watchdog times out (45, 98) the watched links count as
// timing out, once per change of its code. A record without watched links
// is closed.
void lwdCallback(int lid, int code, void* record);
// Closes the watchdog link and takes the record out of the list; 0, or 132
// when the list is busy.
int lwdCloseLink(LwdEntry* record);
// The interval of watchdog links attached from now on: 0, or 37 outside 50
// to 10000 ms.
int SetLinkWatchdogPollingInterval(int milliseconds);
// Whether the server of FEC row fecIndex runs in a process of this host.
bool isLinkToLocalProcess(int fecIndex);

// A link that closes leaves its watchdog; the last one closes it.
void releaseLinkWatchdog(ConTblEntry* link);

namespace kosp::client::detail {
// Frees every watchdog record (after the link table is gone).
void freeLinkWatchdogs();
}
