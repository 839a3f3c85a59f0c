/*
 * Keeps a hash table of redirected addresses and rewrites attach requests from it.
 * appendRedirectedLinkList enters a record, redirectLink searches it for a request, and rmvRdrInfo
 * gives the links of a record their first address back before the record is freed. Links point to
 * their record through redirEntry, so removing a single record clears those pointers first. One
 * lock guards the table; it is recursive because the flush holds it while rmvRdrInfo takes it
 * again. gRdrCount follows the number of records and lets requests skip the lock while there are
 * none.
 */
#include "kosp/client/redirection.h"
#include "kosp/client/wildcard_links.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "kosp/client/address_tables.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/link_table.h"
#include "kosp/client/relink.h"
#include "kosp/net/meta_properties.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/strings.h"

namespace {

// Heads of the buckets. The first record of a bucket has a null prev, which is how unlinkRecord
// knows that the head must move.
RdrLnkEntry* rdrLnkTbl[kRdrLnkBuckets];
// Records in the table: a link is attached without building the keys of
// its buckets, or taking the lock, while there are none.
std::atomic<size_t> gRdrCount{0};
// Attaching threads, the intake and the supervision all reach the list.
std::recursive_mutex gRdrLock;

// Copies a fixed-width field that may fill its whole width without an ending zero. A field of 32
// full characters becomes 32 characters and a zero in a buffer of 33; a smaller buffer cuts the
// text.
template <size_t N>
void terminated(char (&dst)[N], const char* field, size_t width)
{
    const size_t n = strnlen(field, width < N - 1 ? width : N - 1);
    std::memcpy(dst, field, n);
    dst[n] = 0;
}

// The record's names as terminated texts.
struct Names {
    // Each buffer is one byte larger than its field, for the zero. The texts are copies and stay
    // readable after the record is freed.
    char context[33], server[33], device[65], property[65];
    char toContext[33], toServer[33], toDevice[65], toProperty[65];
    explicit Names(const RdrLnkEntry* r)
    {
        terminated(context, r->context, 32);
        terminated(server, r->server, 32);
        terminated(device, r->device, 64);
        terminated(property, r->property, 64);
        terminated(toContext, r->toContext, 32);
        terminated(toServer, r->toServer, 32);
        terminated(toDevice, r->toDevice, 64);
        terminated(toProperty, r->toProperty, 64);
    }
};

// Device comes before property here, while appendRedirectedLinkList and redirectLink take property
// before device. All four are plain texts, so a swap compiles, but the record would then be looked
// for under another key.
int bucketOf(const char* context, const char* server, const char* device, const char* property)
{
    char key[200];
    return static_cast<int>(ElfHash(makeLinkKey(key, context, server, device, property)) % kRdrLnkBuckets);
}

// Only the single character "*" matches any; a name such as "*A" is compared as it stands.
bool isAny(const char* field) { return field[0] == '*' && field[1] == 0; }

// Takes the record out of its bucket and frees it. The caller holds gRdrLock and has already
// cleared the redirEntry of the links that point to it.
void unlinkRecord(RdrLnkEntry* r)
{
    if (r->prev != nullptr) {
        r->prev->next = r->next;
    } else {
        // No predecessor means the record heads its bucket, which is found again from its names.
        // These must therefore not change while the record is in the table, or the head would keep
        // pointing to freed memory.
        const Names n(r);
        RdrLnkEntry*& head = rdrLnkTbl[bucketOf(n.context, n.server, n.device, n.property)];
        if (head == r) head = r->next;
    }
    if (r->next != nullptr) r->next->prev = r->prev;
    delete r;
    --gRdrCount;
}

// Reads the record, so it has to run before unlinkRecord.
void logRemoval(const RdrLnkEntry* r)
{
    const Names n(r);
    msglog(0, "removing /%.32s/%.32s/%.64s/%.64s from redirection table", n.toContext, n.toServer, n.toProperty,
           n.toDevice);
}

} // namespace

// The property is compared with regard to case, the server without: "T.HIST" at "history" gives 1,
// "T.hist" gives 0. A null name gives 0.
int IsMetaToHistory(const char* property, const char* server)
{
    if (property == nullptr || server == nullptr) return 0;
    return std::strstr(property, ".HIST") != nullptr && stricmp(server, "HISTORY") == 0 ? 1 : 0;
}

// The record is completed first and enters the table under the lock, so no search meets it half
// filled. Null names become empty ones and long names are cut to their fields. Existing records of
// the same address are not looked for: the new one goes to the head of the bucket and is found
// before them. The result stays valid until the record is removed.
RdrLnkEntry* appendRedirectedLinkList(const char* context, const char* server, const char* property,
                                      const char* device, const char* toContext, const char* toServer,
                                      const char* toDevice, const char* toProperty, int isGroup)
{
    auto text = [](const char* s) { return s != nullptr ? s : ""; };
    auto* r = new (std::nothrow) RdrLnkEntry{};
    if (r == nullptr) return nullptr;
    fillField(r->context, sizeof r->context, text(context));
    fillField(r->server, sizeof r->server, text(server));
    fillField(r->property, sizeof r->property, text(property));
    fillField(r->device, sizeof r->device, text(device));
    fillField(r->toContext, sizeof r->toContext, text(toContext));
    fillField(r->toServer, sizeof r->toServer, text(toServer));
    fillField(r->toDevice, sizeof r->toDevice, text(toDevice));
    const char* target = text(toProperty);
    char property64[65];
    terminated(property64, text(property), 64);
    char newProperty[65];
    std::snprintf(newProperty, sizeof newProperty, "%s", target[0] != 0 ? target : property64);
    // A meta-property asked of a server that redirects to a plain property
    // asks the same meta-property of the target.
    char suffix[kosp::stock::kMetaNameSize] = {};
    // Applies when a target is named that is no meta-property itself, while the own property is
    // one. With a target of "T2" and a reported suffix "X" the target becomes "T2.X". A ".HIST"
    // property sent to the HISTORY server keeps its target unchanged. At most 32 characters, a dot
    // and 15 of the suffix make 48, which fits the field of 64.
    if (target[0] != 0 && std::strlen(target) <= 32 && kosp::stock::IsMetaProperty(target, nullptr, nullptr, 0) == 0 &&
        kosp::stock::IsMetaProperty(property64, nullptr, suffix, 0) != 0 && suffix[0] != 0 &&
        !(std::strstr(property64, ".HIST") != nullptr && stricmp(text(toServer), "HISTORY") == 0)) {
        const size_t used = std::strlen(newProperty);
        std::snprintf(newProperty + used, sizeof newProperty - used, ".%.15s", suffix);
    }
    fillField(r->toProperty, sizeof r->toProperty, newProperty);
    r->isGroup = isGroup;
    // The bucket is computed from the names as stored, already cut to their fields, because
    // unlinkRecord will compute it from the same texts.
    const Names n(r);
    {
        std::lock_guard<std::recursive_mutex> lock(gRdrLock);
        RdrLnkEntry*& head = rdrLnkTbl[bucketOf(n.context, n.server, n.device, n.property)];
        r->next = head;
        if (head != nullptr) head->prev = r;
        head = r;
        ++gRdrCount;
    }
    msglog(0, "append /%.32s/%.32s/%.64s[%.64s] -> /%.32s/%.32s/%.64s[%.64s] to redirection table", n.context,
           n.server, n.device, n.property, n.toContext, n.toServer, n.toDevice, n.toProperty);
    return r;
}

int redirectLink(char* context, char* server, char* property, char* device)
{
    if (context == nullptr || server == nullptr || property == nullptr || device == nullptr) return 0;
    if (gRdrCount.load() == 0) return 0;
    std::lock_guard<std::recursive_mutex> lock(gRdrLock);
    // Asked again under the lock: the last record may have been removed since the first look.
    if (gRdrCount.load() == 0) return 0;
    // A record of "*" lies in the bucket of its own key: look in the
    // request's bucket and in those of the wildcard keys.
    const char* const devices[] = {device, "*"};
    const char* const properties[] = {property, "*"};
    // Searches up to four buckets: device and property as given, then the property as "*", then
    // the device as "*", then both. Context and server have no wildcard.
    for (const char* d : devices) {
        for (const char* p : properties) {
            for (RdrLnkEntry* r = rdrLnkTbl[bucketOf(context, server, d, p)]; r != nullptr; r = r->next) {
                // A bucket also holds records of other keys that share its hash, so the names are
                // compared in full before a record counts as a match.
                const Names n(r);
                if (strnicmp(n.context, context, 32) != 0 || strnicmp(n.server, server, 32) != 0) continue;
                if (!isAny(n.property) && strnicmp(n.property, property, 64) != 0) continue;
                if (!isAny(n.device) && strnicmp(n.device, device, 64) != 0) continue;
                // The request's names are kept for the message, since the lines below overwrite
                // them in the caller's buffers.
                char from[4][65];
                std::snprintf(from[0], 33, "%s", context);
                std::snprintf(from[1], 33, "%s", server);
                std::snprintf(from[2], 65, "%s", device);
                std::snprintf(from[3], 65, "%s", property);
                std::snprintf(context, 33, "%s", n.toContext);
                std::snprintf(server, 33, "%s", n.toServer);
                if (!isAny(n.toDevice)) std::snprintf(device, 65, "%s", n.toDevice);
                if (!isAny(n.toProperty)) std::snprintf(property, 65, "%s", n.toProperty);
                msglog(0, "redirecting /%.32s/%.32s/%.64s[%.64s] -> /%.32s/%.32s/%.64s[%.64s] from redirection table",
                       from[0], from[1], from[2], from[3], context, server, device, property);
                // The first match ends the search; the new address is not looked up again, so
                // redirections are not chained within one call.
                return 1;
            }
        }
    }
    return 0;
}

// Reverts every link that points to the record, then frees it; the caller's pointer is no longer
// valid afterwards. The code goes only into the message.
void rmvRdrInfo(RdrLnkEntry* record, int code)
{
    if (record == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(gRdrLock);
    const Names n(record);
    msglog(code,
           "Redirected Link /%.32s/%.32s/%.64s[%.64s] to /%.32s/%.32s/%.64s[%.64s] has gone down : revert to "
           "original conditions",
           n.context, n.server, n.device, n.property, n.toContext, n.toServer, n.toDevice, n.toProperty);
    // Entry 0 is skipped, in line with removeLinkRedirection, which accepts only ids above 0.
    for (int i = 1; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr || e->redirEntry != record) continue;
        e->redirEntry = nullptr;
        e->redirectedFrom = 0;
        fillField(e->context, sizeof e->context, n.context);
        fillField(e->expName, sizeof e->expName, n.server);
        // A "*" of the record matched the link's own name, which it keeps.
        if (!isAny(n.device)) fillField(e->devName, sizeof e->devName, n.device);
        if (!isAny(n.property)) fillField(e->prpName, sizeof e->prpName, n.property);
        // The key is built from the names, so it is set only after all of them are back.
        setLinkKey(e);
        char device[65];
        // Taken from the link and not from the record, whose device may be "*" and would name no
        // real device for the lookup.
        terminated(device, e->devName, 64);
        int srvIndex = -1;
        const int fecIndex = locateExport(n.server, n.context, device, &srvIndex);
        e->srvIndex = srvIndex;
        // A failed lookup keeps the former fecIndex, while srvIndex is stored as the lookup left
        // it, -1 if it was not set.
        if (fecIndex >= 0) e->fecIndex = fecIndex;
        // The first server knows nothing of the link yet.
        e->connSocket = 0;
        e->heartbeat.store(kHeartbeatSend);
    }
    logRemoval(record);
    unlinkRecord(record);
}

// The links lose only their pointer to the record; their names and key keep the target's address.
int removeRedirectedLink(RdrLnkEntry* record)
{
    if (record == nullptr) return 20;
    std::lock_guard<std::recursive_mutex> lock(gRdrLock);
    logRemoval(record);
    for (int i = 1; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e != nullptr && e->redirEntry == record) e->redirEntry = nullptr;
    }
    unlinkRecord(record);
    return 0;
}

void flushRedirectedLinkList()
{
    std::lock_guard<std::recursive_mutex> lock(gRdrLock);
    const bool exiting = kosp::hooks::serverHasModules() && gClientIsClosing.load();
    // head is a reference into the table, so the loop sees each change that unlinkRecord makes to
    // the bucket and ends when it is empty.
    for (RdrLnkEntry*& head : rdrLnkTbl) {
        while (head != nullptr) {
            if (exiting) {
                RdrLnkEntry* next = head->next;
                delete head;
                --gRdrCount;
                head = next;
            } else {
                rmvRdrInfo(head, 0);
            }
        }
    }
    // The records are already freed here; clearing the pointers keeps a later
    // removeLinkRedirection from reaching them.
    if (exiting) {
        for (int i = 1; i < nConnectionTableEntries.load(); ++i)
            if (ConTblEntry* e = linkEntry(i)) e->redirEntry = nullptr;
    }
}

// Acts on the whole record: other links redirected by it return to their first address as well,
// not only this one. An id of 0 or less, or a link without a redirection, changes nothing.
void removeLinkRedirection(int lid)
{
    ConTblEntry* e = lid > 0 ? linkEntry(lid) : nullptr;
    if (e != nullptr && e->redirEntry != nullptr) rmvRdrInfo(e->redirEntry, 0);
}

void outputRedirections()
{
    std::lock_guard<std::recursive_mutex> lock(gRdrLock);
    for (const RdrLnkEntry* head : rdrLnkTbl) {
        for (const RdrLnkEntry* r = head; r != nullptr; r = r->next) {
            const Names n(r);
            ttyoutput("/%.32s/%.32s/%.64s[%.64s] -> /%.32s/%.32s/%.64s[%.64s]", n.context, n.server, n.device,
                      n.property, n.toContext, n.toServer, n.toDevice, n.toProperty);
        }
    }
}

// The redirection lock is given back before the next list is flushed, so it is not held while the
// other flushes run.
void flushLinkAddressLists()
{
    flushRedirectedLinkList();
    flushReLnkLst();
    flushBlackLnkLst();
    flushWcLst();
}

namespace kosp::client::detail {

// Leaves redirEntry of the links untouched, so it may run only when no link will be used any more.
void freeRedirections()
{
    std::lock_guard<std::recursive_mutex> lock(gRdrLock);
    for (RdrLnkEntry*& head : rdrLnkTbl) {
        while (head != nullptr) {
            RdrLnkEntry* next = head->next;
            delete head;
            head = next;
        }
    }
    gRdrCount = 0;
}

} // namespace kosp::client::detail
