#include "kosp/client/link_watchdog.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "kosp/client/address_tables.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/link_table.h"
#include "kosp/client/mca_links.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/strings.h"

LwdEntry* wdLinks = nullptr;
std::atomic<int> gAutoLinkWatchdogs{1};
std::atomic<int> lwdPollingInterval{1000};

namespace {

constexpr int kNotApplicable = 164;
constexpr char kWatchdogProperty[] = "SRVSTARTTIME";
constexpr char kWatchdogTag[16] = "WDOG";

// The listed watchdog of a server whose link still runs.
LwdEntry* findWatchdog(const char* context, const char* server)
{
    for (LwdEntry* w = wdLinks; w != nullptr; w = w->next) {
        const ConTblEntry* l = linkEntry(w->linkId);
        if (l == nullptr || (l->mode.load() & 7) == 0 || l->userData != w) continue;
        if (strnicmp(l->context, context, 32) == 0 && strnicmp(l->expName, server, 32) == 0 &&
            std::strncmp(l->strTagOut, kWatchdogTag, 16) == 0 && strnicmp(l->prpName, kWatchdogProperty, 64) == 0)
            return w;
    }
    return nullptr;
}

// Watchdog records taken out of the list: a watchdog link closed in the
// same pass may still deliver to its record.
std::mutex gRetiredLock;
LwdEntry* gRetired = nullptr;

void retireWatchdog(LwdEntry* w)
{
    std::lock_guard<std::mutex> lock(gRetiredLock);
    w->next = gRetired;
    gRetired = w;
}

} // namespace

void lwdCallback(int, int code, void* record)
{
    auto* w = static_cast<LwdEntry*>(record);
    if (w == nullptr) {
        feclogEx(2, "watchdog link without list reference (code error!)");
        return;
    }
    if (w->refCount < 1) {
        lwdCloseLink(w);
        return;
    }
    if (w->lastCode.exchange(code) == code) return;
    if (code != 98 && code != 45) return;
    // The server went silent: its watched links count as timing out.
    for (int i = 1; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr || e->lwdEntry != w) continue;
        e->heartbeat.store(1);
        e->nonexistCount = 1;
        e->unchanged = 0;
    }
}

int lwdCloseLink(LwdEntry* record)
{
    // A record is retired once: a second retirement would loop its list.
    if (record == nullptr || record->closed.exchange(true)) return 0;
    ConTblEntry* l = linkEntry(record->linkId);
    if (l != nullptr && l->userData == record) {
        if (kospDebug.load())
            dbglog("close link watchdog for server /%.32s/%.32s", l->context, l->expName);
        _closeLink(record->linkId);
        l->userData = nullptr;
    }
    if (WaitForMutex(hLwdLinkMutex, gSystemTick) != 0) return 132;
    for (LwdEntry** p = &wdLinks; *p != nullptr; p = &(*p)->next) {
        if (*p != record) continue;
        *p = record->next;
        break;
    }
    ReleaseSystemMutex(hLwdLinkMutex);
    // The record may still be the reference of a callback on its way; it
    // is freed with the client.
    retireWatchdog(record);
    return 0;
}

int SetLinkWatchdogPollingInterval(int milliseconds)
{
    if (milliseconds < 50 || milliseconds > 10000) return 37;
    lwdPollingInterval.store(milliseconds);
    feclog("set link watchdog polling interval to %d", milliseconds);
    return 0;
}

bool isLinkToLocalProcess(int fecIndex)
{
    return FecTbl != nullptr && fecIndex >= 0 && fecIndex < numFecTblEntries.load() &&
           (FecTbl[fecIndex].addrFlags & 0x20) != 0;
}

int attachLwdLink(int linkId)
{
    ConTblEntry* e = linkEntry(linkId);
    if (e == nullptr) return -58;
    // A channel is watched through its array link; an array link is
    // watched once.
    if (e->mcaChannel > 0 || e->dependents != nullptr) return -kNotApplicable;
    if (e->lwdEntry != nullptr && e->callback == asLinkCallback(_cbMcaXRef)) return -kNotApplicable;
    // Only data-change and event links wait silently for a change.
    if ((e->mode.load() & 3) != kModeDataChange) return -kNotApplicable;
    if (e->lwdEntry != nullptr) return e->lwdEntry->linkId;
    char property[65] = {};
    std::memcpy(property, e->prpName, sizeof e->prpName);
    if (kosp::stock::IsStockProperty(property)) return -kNotApplicable;   // also a wildcard
    char context[33] = {}, server[33] = {};
    std::memcpy(context, e->context, sizeof e->context);
    std::memcpy(server, e->expName, sizeof e->expName);

    if (WaitForMutex(hLwdLinkMutex, 3 * gSystemTick) != 0) return -132;
    struct Unlock {
        ~Unlock() { ReleaseSystemMutex(hLwdLinkMutex); }
    } unlock;
    if (LwdEntry* w = findWatchdog(context, server)) {
        ++w->refCount;
        e->lwdEntry = w;
        return w->linkId;
    }
    auto* w = new (std::nothrow) LwdEntry{};
    if (w == nullptr) return -51;
    char name[2 * 33 + 2];
    std::snprintf(name, sizeof name, "/%s/%s", context, server);
    DTYPE out{};
    out.elementCount = 1;
    out.format = kosp::FMT_INT32;
    std::memcpy(out.tag, kWatchdogTag, sizeof out.tag);
    out.data = &w->value;
    // Counted before the attach: a link that joins a running request is
    // told at once, and a record without watched links would close.
    w->refCount = 1;
    const int id = _attachLink(name, kWatchdogProperty, &out, nullptr, 1, lwdPollingInterval.load(),
                               asLinkCallback(lwdCallback), kModeTimer,
                               kNoCallbackId, w, -1);
    if (id < 0) {
        delete w;
        return id;
    }
    w->linkId = id;
    w->next = wdLinks;
    wdLinks = w;
    e->lwdEntry = w;
    if (kospDebug.load()) dbglog("add link watchdog for server %.128s", name);
    return id;
}

void releaseLinkWatchdog(ConTblEntry* link)
{
    LwdEntry* w = link->lwdEntry;
    if (w == nullptr) return;
    link->lwdEntry = nullptr;
    if (WaitForMutex(hLwdLinkMutex, -1) != 0) return;
    const bool last = --w->refCount < 1;
    ReleaseSystemMutex(hLwdLinkMutex);
    if (last) lwdCloseLink(w);
}

namespace kosp::client::detail {

void freeLinkWatchdogs()
{
    while (LwdEntry* w = wdLinks) {
        wdLinks = w->next;
        delete w;
    }
    std::lock_guard<std::mutex> lock(gRetiredLock);
    while (LwdEntry* w = gRetired) {
        gRetired = w->next;
        delete w;
    }
}

} // namespace kosp::client::detail
