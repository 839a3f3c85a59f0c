#include "kosp/client/link_watchdog.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "kosp/client/attach.h"
#include "kosp/client/link_table.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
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

} // namespace

void lwdCallback(int lid, int code, void* record) { kosp::hooks::linkWatchdogCallback(lid, code, record); }

void kosp::hooks::defaultLinkWatchdogCallback(int, int code, void* record)
{
    if (record != nullptr) static_cast<LwdEntry*>(record)->lastCode.store(code);
}

int attachLwdLink(int linkId)
{
    ConTblEntry* e = linkEntry(linkId);
    if (e == nullptr) return -58;
    // Only data-change and event links wait silently for a change.
    if ((e->mode.load() & 3) != kModeDataChange) return -kNotApplicable;
    if (e->lwdEntry != nullptr) return e->lwdEntry->linkId;
    if (e->dependents != nullptr) return -kNotApplicable;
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
    const int id = _attachLink(name, kWatchdogProperty, &out, nullptr, 1, lwdPollingInterval.load(),
                               asLinkCallback(lwdCallback), kModeTimer,
                               kNoCallbackId, w, -1);
    if (id < 0) {
        delete w;
        return id;
    }
    w->linkId = id;
    w->refCount = 1;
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
    if (last) kosp::hooks::closeLinkWatchdog(w);
}

namespace kosp::client::detail {

void freeLinkWatchdogs()
{
    while (LwdEntry* w = wdLinks) {
        wdLinks = w->next;
        delete w;
    }
}

} // namespace kosp::client::detail
