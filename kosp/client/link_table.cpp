// getConTblEntry decides the identity of a link: context, server, device,
// property, the output asked for, the input carried and the write bit. An
// equal request shares an active link (as a dependent link of it) or reuses
// a canceled slot in place; anything else gets a free or new slot.
// Results: the link id, or -113 blacklisted, -55 address unknown, -8 no
// server row, -85 table mutex busy, -77 table full, -51 out of memory, -2
// format of unknown size, -114 link exists (dependent links not allowed),
// or the negated code of a failing initClient.
#include "kosp/client/link_table.h"
#include "kosp/client/access_locks.h"
#include "kosp/client/filter_links.h"
#include "kosp/client/wildcard_links.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "kosp/client/address_tables.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_formats.h"
#include "kosp/client/link_trace.h"
#include "kosp/client/link_watchdog.h"
#include "kosp/client/mca_links.h"
#include "kosp/client/redirection.h"
#include "kosp/client/relink.h"
#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"

std::atomic<ConTblEntry**> conTbl{nullptr};
std::atomic<int> gConTblCapacity{1024};
std::atomic<int> gAllowAutoGrowConnectionTable{1};
std::atomic<int> nConnectionTableEntries{0};
std::atomic<int> gClnRecvQueueDepth{10};
std::atomic<int> allowCommonLinks{1};
std::atomic<int> gBlackLnkTblSize{0};
std::atomic<int> useConnectedSockets{0};
std::atomic<ReLnkEntry*> gReLnkTbl[kReLnkBuckets];
std::atomic<int> gReLnkTblSize{0};
std::atomic<int> gConTblSlots{0};

namespace {

constexpr int kBlackBuckets = 211;

struct BlackLnkEntry {
    char key[1160];
    int32_t code;
    BlackLnkEntry* next;
};

BlackLnkEntry* gBlackLnkTbl[kBlackBuckets];

// Threads holding the table in use, the changes of the whole table (a reset
// or its freeing) under way, and whether this thread makes one (its own uses
// during it must not wait for it).
std::atomic<int> gLinkTableUsers{0};
std::atomic<int> gLinkTableResetting{0};
thread_local bool tResettingLinkTable = false;
// This thread's own uses: a change it makes (from a callback of a cycle
// pass) does not wait for them.
thread_local int tLinkTableUses = 0;
// A user that does not let go (a call waiting out its time-out in a reset
// that is no stop) holds a reset up no longer.
constexpr int kResetWaitMs = 2000;

// Whole-table changes one at a time: a close that frees the table while a
// reset on another thread walks it would leave the reset freed entries.
std::recursive_mutex gWholeTableChangeLock;
char gUserType[9] = "R5CLIENT";
std::mutex gUserTypeLock;
std::mutex gBlackLnkLock;

template <size_t N>
void copyText(char (&dst)[N], const char* src)
{
    const size_t n = src != nullptr ? strnlen(src, N - 1) : 0;
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = 0;
}

// Names of a request are mostly given as the table holds them: the exact
// comparison decides most of them without folding case.
bool fieldEquals(const char* field, size_t width, const char* text)
{
    if (text == nullptr) text = "";
    return std::strncmp(field, text, width) == 0 || strnicmp(field, text, static_cast<int>(width)) == 0;
}

int payloadOfTransport(int transport)
{
    switch (transport) {
    case 1: return 1378;
    case 32: return 64912;
    case 4: return 16296;
    default: return 1384;
    }
}

// Three marks per response block that an output of outBytes needs.
uint32_t blockMarks(int64_t outBytes, int transport)
{
    const int payload = payloadOfTransport(transport);
    return static_cast<uint32_t>(3 * ((outBytes + 192 + payload - 1) / payload));
}

int linkTransportOf(int fecIndex)
{
    FecTblEntry row;
    if (fecRowCopy(fecIndex, &row) && (row.TransProt & 1)) return 1;
    return gAfInet.load() == AF_INET6 ? 512 : 8;
}

void freeOwned(ConTblEntry* e)
{
    dropHeldArrival(e);
    if (e->ownsBuffer != 0) free(e->dataOut);
    e->dataOut = nullptr;
    e->ownsBuffer = 0;
    free(e->dataIn);
    releaseAssemblyBuffer(e);
    free(e->blockMap);
    free(e->lastData);
    free(e->varBuffer);
    e->varBuffer = nullptr;
    e->varBufferSize = 0;
    free(e->tolerance);
    e->tolerance = nullptr;
    e->boolBuffer = nullptr;
    e->boolBufferSize = 0;
    free(e->devNameExt);
    e->dataIn = e->lastData = e->devNameExt = nullptr;
    e->blockMap = nullptr;
    // Taken off under the queue's lock, which nothing holds while it waits
    // for another: an intake queueing an arrival meanwhile appends to a
    // queue it finds whole.
    const bool queueLocked = WaitForMutex(hLinkQueueMutex, -1) == 0;
    LinkQueueEntry* q = e->queue.exchange(nullptr);
    if (queueLocked) ReleaseSystemMutex(hLinkQueueMutex);
    while (q != nullptr) {
        LinkQueueEntry* next = q->next;
        free(q->data);
        free(q);
        q = next;
    }
    for (DpdLinkNode* d = e->dependents; d != nullptr;) {
        DpdLinkNode* next = d->next;
        free(d);
        d = next;
    }
    e->dependents = nullptr;
}

void zeroEntry(ConTblEntry* e)
{
    // The atomics are plain words: a zero fill is their zero value. The
    // intake's hold and the refill mark stay (they are the entry's last).
    const auto kept = reinterpret_cast<char*>(&e->intakeReads) - reinterpret_cast<char*>(e);
    std::memset(static_cast<void*>(e), 0, static_cast<size_t>(kept));
}

// What other attaches read of a slot they find in the table (its key, its
// access, the room of its output), set while the table is locked: the
// caller's address as asked (a redirection or relinked request may have
// cut the entry's names).
void enterCaller(ConTblEntry* e, const char* context, const char* server, const char* device, const char* property,
                 int access, int outBytes)
{
    makeLinkKey(e->linkName, context, server, device, property);
    e->access = static_cast<uint16_t>(access);
    // A relinked link receives into its own buffer, in the shape its
    // record gives.
    if (e->relinkEntry == nullptr) e->outBufferSize = static_cast<uint32_t>(outBytes);
}

// Marks a slot that is to be refilled with another request, unless the
// intake reads it now; endRefill lets the intake read it again.
bool beginRefill(ConTblEntry* e)
{
    e->refilling.store(1);
    if (e->intakeReads.load() == 0) return true;
    e->refilling.store(0);
    return false;
}

void endRefill(ConTblEntry* e) { e->refilling.store(0); }

// The tag of a link watchdog: it keeps the watchdog's link apart from
// other links of the same request.
bool isWatchdogTag(const char* tag) { return std::strncmp(tag, "WDOG", 16) == 0; }

bool longDevice(const char* device) { return device != nullptr && std::strlen(device) >= 65; }

bool addressMatches(const ConTblEntry* e, const char* context, const char* device, int fecIndex, int srvIndex,
                    const char* property)
{
    if (longDevice(device) || e->devNameExt != nullptr) {
        if (e->devNameExt == nullptr || !longDevice(device)) return false;
        if (strnicmp(e->devName, device, 63) != 0) return false;
        // The rest must end where the link's does: a longer name that only
        // begins with it is another device.
        const auto size = static_cast<size_t>(e->devNameExtSize);
        if (strnicmp(e->devNameExt, device + 63, size) != 0 || strnlen(device + 63, size + 1) > size) return false;
    } else if (!fieldEquals(e->devName, 64, device)) {
        return false;
    }
    if (context != nullptr && context[0] != 0 && !fieldEquals(e->context, 32, context)) return false;
    if (!feccmp(e->fecIndex, fecIndex) || !eqmcmp(e->srvIndex, srvIndex)) return false;
    return fieldEquals(e->prpName, 64, property);
}

// outSize: the sizes of the request's output.
bool outputMatches(ConTblEntry* e, DTYPE* out, const LinkDataSize& outSize, const char* key)
{
    if (out == nullptr || out->elementCount <= 0 || out->format == kosp::FMT_NULL) return e->sizeOut == 0;
    int format = out->format;
    int64_t wireCount = outSize.wireCount;
    if (format == kosp::FMT_DEFAULT) {
        // An array link gives its values to its channels, not to callers.
        if (e->callback == asLinkCallback(_cbMcaXRef)) return false;
        format = e->formatOut;
        int64_t size = out->elementCount;
        const int element = GetFormatSize(format);
        if (element > 0 && !isAdjustableLengthFormat(format)) size /= element;
        const StructListEntry* s = format == kosp::FMT_STRUCT ? linkStruct(e->strTagOut, key) : nullptr;
        if (s != nullptr) size = size / s->wireSize * s->wireSize;
        // A channel of an array delivers one value.
        wireCount = std::min<int64_t>(size, e->mcaChannel > 0 ? 1 : e->sizeOut);
        if (isAdjustableLengthFormat(format)) return true;
        return e->sizeOut == wireCount;
    }
    if (format != e->formatOut) return false;
    if ((isTaggableFormat(format) || isWatchdogTag(out->tag)) && strncmp(out->tag, e->strTagOut, 16) != 0)
        return false;
    if (isAdjustableLengthFormat(format)) return true;
    return e->sizeOut == wireCount;
}

// wire: the request's input in wire form, of inSize.bytes bytes.
bool inputMatches(const ConTblEntry* e, const DTYPE* in, const LinkDataSize& inSize, const char* wire)
{
    if (in == nullptr || inSize.bytes <= 0) return e->sizeIn == 0;
    if (e->formatIn != in->format || e->sizeIn != inSize.wireCount) return false;
    if (isTaggableFormat(in->format) && strncmp(in->tag, e->strTagIn, 16) != 0) return false;
    if (e->dataIn == nullptr || wire == nullptr || e->inputBytes != inSize.bytes) return false;
    return std::memcmp(e->dataIn, wire, static_cast<size_t>(inSize.bytes)) == 0;
}

// Clears what a refilled or reused entry must not carry over.
void clearRequestState(ConTblEntry* e)
{
    e->dtimestamp = 0;
    e->dtimestampUsec = 0;
    e->stampFlags = 0;
    e->pending = 0;
    e->callbackDue = 0;
    e->notified = 0;
    e->noQueue = 0;
    e->wcEntry = nullptr;
    e->syncWait.store(0);
    e->arrivalNotice.store(nullptr);
    e->subId = 0;
    e->blocksReceived = 0;
    e->bytesReceived = 0;
    e->blocksSinceAttach = 0;
    e->queueCount = 0;
    e->queueHeldByGroup.store(0);
    e->numValues = 0;
    e->connSocket = 0;
    e->xferReason = 0;
    e->parentLink = 0;
    e->redirectedFrom = 0;
    e->cbId = 0;
    e->hasCbId = 0;
    e->refForm = 0;
    e->userData = nullptr;
    e->suspended = 0;
    e->dataStatus = 91;
    e->linkStatus = 147;
    e->deliveredAtMs.store(0);
    e->counterStep = 1;
    e->renewalThreshold = 0;
    e->counter = 0;
    e->ackSent = 0;
    e->addrErrCount = 0;
    e->lastNotifiedStatus = 0;
    e->unchanged = 0;
    e->statusText[0] = 0;
    std::memset(e->mcastAddr, 0, sizeof e->mcastAddr);
    e->linkName[0] = 0;
    e->relinkEntry = nullptr;
    e->callerOut = nullptr;
    e->redirEntry = nullptr;
    e->mcaChannel = 0;
    e->mcaEntry = nullptr;
    e->mcaRelease = nullptr;
}

// A slot's request stamps only move forward: an answer to an earlier
// request of the slot, arriving late, never matches its current one, even
// when the slot was used many times within a second.
uint32_t nextStartTime(uint32_t old)
{
    const auto now = static_cast<uint32_t>(time(nullptr));
    return static_cast<int32_t>(now - old) > 0 ? now : old + 1;
}

// Blocks of the link's output and its block map.
int makeBlocks(ConTblEntry* e, int outBytes)
{
    FecTblEntry row;
    const int transport = fecRowCopy(e->fecIndex, &row) ? row.TransProt : 8;
    e->numBlocks = outBytes > 0 ? blockMarks(outBytes, transport) : 1;
    const size_t mapBytes = (e->numBlocks / 8) * 8 + 8;
    e->blockMap = static_cast<unsigned char*>(calloc(1, mapBytes));
    return e->blockMap == nullptr ? 51 : 0;
}


} // namespace

int resizeOutputBlocks(ConTblEntry* e, uint32_t outBytes)
{
    unsigned char* oldMap = e->blockMap;
    const uint32_t oldBlocks = e->numBlocks;
    if (makeBlocks(e, static_cast<int>(outBytes)) != 0) {
        e->blockMap = oldMap;
        e->numBlocks = oldBlocks;
        return 51;
    }
    free(oldMap);
    releaseAssemblyBuffer(e);
    return 0;
}

int feccmp(int a, int b)
{
    if (FecTbl == nullptr) return 0;
    if (a == b) return 1;
    const int rows = numFecTblEntries.load();
    if (a < 0 || b < 0 || a >= rows || b >= rows) return 0;
    FecTblEntry x, y;
    if (!fecRowCopy(a, &x) || !fecRowCopy(b, &y)) return 0;
    if (x.Name[0] != 0 && strnicmp(x.Name, y.Name, 16) == 0) return 1;
    static constexpr unsigned char kNoAddress[sizeof x.netAdr] = {};
    return std::memcmp(x.netAdr, kNoAddress, sizeof x.netAdr) != 0 &&
                   std::memcmp(x.netAdr, y.netAdr, sizeof x.netAdr) == 0 && x.portOffset == y.portOffset
               ? 1
               : 0;
}

int dtypecmp(const DTYPE* a, const DTYPE* b, int withData)
{
    if (a == nullptr || b == nullptr) return 0;
    if (a->elementCount != b->elementCount || a->format != b->format || std::strncmp(a->tag, b->tag, 16) != 0)
        return 0;
    if (!withData || a->data == b->data) return 1;
    const int element = GetFormatSize(a->format);
    if (element < 0 || a->elementCount < 0 || a->data == nullptr || b->data == nullptr) return 0;
    const int64_t bytes = static_cast<int64_t>(a->elementCount) * element + GetFormatHeaderSize(a->format);
    return std::memcmp(a->data, b->data, static_cast<size_t>(bytes)) == 0 ? 1 : 0;
}

int eqmcmp(int a, int b)
{
    if (SrvTbl == nullptr) return 0;
    if (a == b) return 1;
    const int rows = numSrvTblEntries.load();
    if (a < 0 || b < 0 || a >= rows || b >= rows) return 0;
    return std::strncmp(SrvTbl[a].eqmName, SrvTbl[b].eqmName, 6) == 0 ? 1 : 0;
}

void makeOutputDTYPEFromConTblEntry(const ConTblEntry* e, DTYPE* out)
{
    *out = DTYPE{};
    out->elementCount = e->numValues;
    const ReLnkEntry* r = e->relinkEntry;
    if (r != nullptr) {
        // The caller's buffer, described in the caller's shape.
        out->format = static_cast<int16_t>(callersFormat(e));
        if (r->kind == 179) out->elementCount = callersSize(e);
        out->data = e->callerOut;
    } else {
        out->format = e->formatOut;
        std::memcpy(out->tag, e->strTagOut, sizeof out->tag);
        out->data = e->dataOut;
    }
    if (e->boolBuffer != nullptr) out->data = e->boolBuffer;
    out->dataStamp = e->userStamp;
    out->systemDataStamp = e->sysStamp;
    out->timeStamp = e->dtimestamp + e->dtimestampUsec / 1000000.0;
    out->transferFlag = static_cast<uint16_t>(e->xferReason);
}

void resetOutputBlocks(int fecIndex)
{
    FecTblEntry row;
    if (!fecRowCopy(fecIndex, &row)) return;
    const int transport = row.TransProt;
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr || e->fecIndex != fecIndex) continue;
        const uint32_t blocks = blockMarks(e->outBufferSize, transport);
        if (blocks == 0 || blocks == e->numBlocks) continue;
        auto* map = static_cast<unsigned char*>(calloc(1, (blocks / 8) * 8 + 8));
        if (map == nullptr) continue;
        free(e->blockMap);
        e->blockMap = map;
        e->numBlocks = blocks;
    }
}

int conTblSlots() { return gConTblSlots.load(); }

int ConTblRdrCmp(const ConTblEntry* e, const char* context, const char* server, const char* device,
                 const char* property)
{
    const RdrLnkEntry* r = e != nullptr ? e->redirEntry : nullptr;
    if (r == nullptr) return -1;
    const auto same = [](const char* field, size_t width, const char* text) {
        return strnicmp(field, text != nullptr ? text : "", static_cast<int>(width)) == 0;
    };
    return same(r->context, 32, context) && same(r->server, 32, server) && same(r->property, 64, property) &&
                   same(r->device, 64, device)
               ? 0
               : -1;
}

int getAssignedDataLength(const ConTblEntry* link, int output)
{
    if (link == nullptr) return 0;
    const auto size = static_cast<int>(output ? link->sizeOut : link->sizeIn);
    const int format = output ? link->formatOut : link->formatIn;
    if (format != kosp::FMT_STRUCT || size <= 0) return size;
    char key[68];
    linkStructKey(key, sizeof key, link->context, link->expName);
    char tag[17] = {};
    std::memcpy(tag, output ? link->strTagOut : link->strTagIn, 16);
    const StructListEntry* s = findstructEx(tag, key);
    return s != nullptr && s->wireSize > 0 ? size / s->wireSize : size;
}

char* makeLinkKey(char* buffer, const char* context, const char* server, const char* device, const char* property)
{
    static thread_local char local[200];
    char* out = buffer != nullptr ? buffer : local;
    // "/%.32s/%.32s/%.64s[%.64s]" (at most 197 characters), built by hand:
    // every link makes its key.
    size_t at = 0;
    const auto put = [&](char lead, const char* text, size_t width) {
        out[at++] = lead;
        if (text == nullptr) return;
        const size_t n = strnlen(text, width);
        std::memcpy(out + at, text, n);
        at += n;
    };
    put('/', context, 32);
    put('/', server, 32);
    put('/', device, 64);
    put('[', property, 64);
    out[at++] = ']';
    out[at] = 0;
    return out;
}

namespace {
char* keyOfNames(char* out, const ConTblEntry* e)
{
    char context[33] = {}, server[33] = {}, device[65] = {}, property[65] = {};
    std::memcpy(context, e->context, 32);
    std::memcpy(server, e->expName, 32);
    std::memcpy(device, e->devName, 64);
    std::memcpy(property, e->prpName, 64);
    return makeLinkKey(out, context, server, device, property);
}
} // namespace

const char* getLinkKey(const ConTblEntry* e)
{
    if (e == nullptr) return "--non existent--";
    if (e->linkName[0] != 0) return e->linkName;
    // Not written into the entry: other threads read its name while this
    // one asks. The attach sets it (setLinkKey).
    return keyOfNames(nullptr, e);
}

void setLinkKey(ConTblEntry* e) { keyOfNames(e->linkName, e); }

int appendBlackLnkLst(const char* context, const char* server, const char* device, const char* property, int code)
{
    char key[200];
    makeLinkKey(key, context, server, device, property);
    {
        std::lock_guard<std::mutex> lock(gBlackLnkLock);
        const uint32_t bucket = ElfHash(key) % kBlackBuckets;
        for (BlackLnkEntry* b = gBlackLnkTbl[bucket]; b != nullptr; b = b->next)
            if (stricmp(b->key, key) == 0) return 0;
        auto* b = static_cast<BlackLnkEntry*>(calloc(1, sizeof(BlackLnkEntry)));
        if (b == nullptr) {
            msglog(60, "appendBlackLnkLst: out of memory");
            return 60;
        }
        std::strncpy(b->key, key, sizeof b->key - 1);
        b->code = code;
        b->next = gBlackLnkTbl[bucket];
        gBlackLnkTbl[bucket] = b;
        gBlackLnkTblSize.fetch_add(1);
    }
    msglog(0, "append %.192s to the link black list", key);
    feclog("append %.192s to the link black list", key);
    return 0;
}

int getBlackLnkLstCode(const char* context, const char* server, const char* device, const char* property)
{
    if (gBlackLnkTblSize.load() == 0) return 0;
    char key[200];
    makeLinkKey(key, context, server, device, property);
    std::lock_guard<std::mutex> lock(gBlackLnkLock);
    for (BlackLnkEntry* b = gBlackLnkTbl[ElfHash(key) % kBlackBuckets]; b != nullptr; b = b->next)
        if (stricmp(b->key, key) == 0) return b->code != 0 ? b->code : 113;
    return 0;
}

void flushBlackLnkLst()
{
    if (gBlackLnkTblSize.load() == 0) return;
    {
        std::lock_guard<std::mutex> lock(gBlackLnkLock);
        if (kospDebug.load()) dbglog("flush the link black list (%d entries)", gBlackLnkTblSize.load());
        for (BlackLnkEntry*& head : gBlackLnkTbl) {
            while (head != nullptr) {
                BlackLnkEntry* next = head->next;
                free(head);
                head = next;
            }
        }
        gBlackLnkTblSize.store(0);
    }
    // Black-listed links are tried again; until they are answered they
    // count as timing out.
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr) continue;
        e->addrErrCount = 0;
        if (e->linkStatus == 113) e->linkStatus = 45;
    }
}

void connNameServer(int protocol, int transport)
{
    if (conTbl.load() == nullptr || assignConTblMemory(0) != 0) return;
    ConTblEntry* e = linkEntry(0);
    if (e == nullptr) return;
    freeOwned(e);
    zeroEntry(e);
    std::memcpy(e->expName, "ENSEQM", 7);
    std::memcpy(e->prpName, "SIZES", 6);
    std::memcpy(e->devName, "#0", 3);
    std::memcpy(e->linkName, "ENS", 4);
    e->formatIn = static_cast<int16_t>(kosp::FMT_NULL);
    e->formatOut = static_cast<int16_t>(kosp::FMT_INT16);
    e->sizeOut = 2;
    e->dataOut = allocLinkOutput(4, kosp::FMT_INT16, &e->ownsBuffer);
    e->outBufferSize = 4;
    e->mode.store(kModeRegister);
    e->protocol = protocol;
    e->transport = transport;
    e->numBlocks = 1;
    e->maxChunk = 1212;
    if (nConnectionTableEntries.load() < 1) nConnectionTableEntries.store(1);
}

namespace {

// Slot 0 takes a name-server query while no other query of the process
// is under way in it.
bool nameServerSlotFree(const ConTblEntry* e)
{
    const int low = e->mode.load() & 7;
    // Prepared for a query and not yet attached: pending without callback.
    const bool idle = low == kModeCancel || (low == kModeRegister && e->callback == nullptr && !e->pending);
    return idle && !e->syncWait.load() && !e->callerHolds.load() &&
           e->notifier.load() == 0 && !e->inCallback.load() && e->callbackDue == 0;
}

} // namespace

int prepNameServerEntry(DTYPE* output, DTYPE* input, const char* device, const char* property)
{
    ConTblEntry* e = linkEntry(0);
    if (e == nullptr) return 58;
    int inBytes = 0;
    if (input != nullptr && input->elementCount > 0 && input->format != kosp::FMT_NULL) {
        const int element = GetFormatSize(input->format);
        if (element <= 0 || input->data == nullptr) return element <= 0 ? 2 : 20;
        inBytes = input->elementCount * element;
    }
    const bool hasOutput = output != nullptr && output->elementCount > 0 && output->format != kosp::FMT_NULL;
    char key[68];
    linkStructKey(key, sizeof key, "", "ENSEQM");
    const LinkDataSize outSize = linkOutputSize(hasOutput ? output : nullptr, key);
    if (outSize.code != 0) return outSize.code;
    if (outSize.bytes > INT32_MAX || outSize.wireCount > UINT32_MAX) return 25;
    const int64_t outBytes = outSize.bytes;
    // The query's input is copied: a resend may come after the caller's
    // buffer is gone, and slot 0's buffers are its own.
    char* inCopy = nullptr;
    if (inBytes > 0 && inBytes < 1212) {
        inCopy = static_cast<char*>(malloc(static_cast<size_t>(inBytes)));
        if (inCopy == nullptr) return 51;
        std::memcpy(inCopy, input->data, static_cast<size_t>(inBytes));
    }
    const uint32_t oldStart = e->starttime;
    freeOwned(e);
    clearRequestState(e);
    std::memset(e->devName, 0, sizeof e->devName);
    std::memset(e->prpName, 0, sizeof e->prpName);
    std::memset(e->strTagIn, 0, sizeof e->strTagIn);
    std::memset(e->strTagOut, 0, sizeof e->strTagOut);
    fillField(e->devName, 64, device != nullptr ? device : "");
    fillField(e->prpName, 64, property);
    std::memcpy(e->linkName, "ENS", 4);
    e->protocol = gKospProtocol;
    e->transport = gAfInet.load() == AF_INET6 ? 512 : 8;
    e->srvIndex = 0;
    e->fecIndex = 0;
    e->parentLink = 0;
    e->linkId = 0;
    // A late answer to the slot's earlier query is not this one's.
    e->starttime = nextStartTime(oldStart);
    e->nonexistCount = 0;
    e->formatOut = static_cast<int16_t>(hasOutput ? output->format : static_cast<int>(kosp::FMT_NULL));
    e->sizeOut = hasOutput ? static_cast<uint32_t>(outSize.wireCount) : 0;
    e->reqFormatOut = e->formatOut;
    e->reqSizeOut = static_cast<int32_t>(e->sizeOut);
    if (hasOutput) {
        std::memcpy(e->strTagOut, output->tag, sizeof e->strTagOut);
        if (output->data == nullptr) {
            // A caller without a buffer reads the link's own, as from any link.
            output->data = allocLinkOutput(outBytes, output->format, &e->ownsBuffer);
            if (output->data == nullptr) {
                free(inCopy);
                return 51;
            }
        }
        e->dataOut = output->data;
    }
    e->outBufferSize = static_cast<uint32_t>(outBytes);
    e->formatIn = static_cast<int16_t>(inBytes > 0 ? input->format : static_cast<int>(kosp::FMT_NULL));
    e->sizeIn = inBytes > 0 ? static_cast<uint32_t>(input->elementCount) : 0;
    if (inBytes > 0) std::memcpy(e->strTagIn, input->tag, sizeof e->strTagIn);
    e->dataIn = inCopy;
    e->maxChunk = 1212;
    e->blkId = 0;
    e->blkNum = 1;
    e->chunkOffset = 0;
    e->numBlks = 1;
    if (inCopy != nullptr) {
        e->inputBytes = e->bytesLeft = e->chunkLen = static_cast<uint32_t>(inBytes);
    } else {
        e->inputBytes = e->bytesLeft = e->chunkLen = 0;
    }
    e->queueDepth = gClnRecvQueueDepth.load();
    e->mode.store(kModeRegister);
    // The receive path keeps its block marks in the map of the answer's size.
    if (makeBlocks(e, static_cast<int>(std::min<int64_t>(outBytes, INT32_MAX))) != 0) return 51;
    e->pending = 1;
    return 0;
}

LinkTableUse::LinkTableUse()
{
    for (;;) {
        gLinkTableUsers.fetch_add(1);
        if (tResettingLinkTable || gLinkTableResetting.load() == 0) {
            ++tLinkTableUses;
            return;
        }
        gLinkTableUsers.fetch_sub(1);
        while (gLinkTableResetting.load() != 0) usleep(1000);
    }
}

LinkTableUse::~LinkTableUse()
{
    --tLinkTableUses;
    gLinkTableUsers.fetch_sub(1);
}

WholeTableChange::WholeTableChange() : nested_(tResettingLinkTable)
{
    gWholeTableChangeLock.lock();
    // The mark goes up before the count is read: a use that starts after
    // sees it and waits.
    gLinkTableResetting.fetch_add(1);
    tResettingLinkTable = true;
    for (int waited = 0; gLinkTableUsers.load() > tLinkTableUses && waited < kResetWaitMs; ++waited) usleep(1000);
}

WholeTableChange::~WholeTableChange()
{
    tResettingLinkTable = nested_;
    gLinkTableResetting.fetch_sub(1);
    gWholeTableChangeLock.unlock();
}

void resetLinkTable()
{
    if (conTbl.load() == nullptr) return;
    const WholeTableChange change;
    // A close of the client on another thread may have freed it meanwhile.
    if (conTbl.load() == nullptr) return;
    CloseClientLinks();
    // Another thread of the process (a server's export registration) may be
    // making a link or growing the table while the system resets: entries are
    // freed only between its table changes, never under it.
    const bool locked = WaitForMutex(hLinkTblMutex, -1) == 0;
    for (int i = 1; i < gConTblSlots.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr) continue;
        freeConTblEntryMemory(i);
        free(e);
        conTbl.load()[i] = nullptr;
    }
    const ConTblEntry* ens = linkEntry(0);
    nConnectionTableEntries.store(ens != nullptr && ServerExitCondition.load() == 0 ? 1 : 0);
    fecAddrAcqId.store(-1);
    if (locked) ReleaseSystemMutex(hLinkTblMutex);
}

int SetConnectionTableCapacity(int capacity)
{
    if (capacity < 10) return 103;
    if (WaitForMutex(hLinkTblMutex, -1) != 0) return 132;
    ConTblEntry** old = conTbl.load();
    int rc = 0;
    if (old != nullptr && capacity > gConTblSlots.load()) {
        auto** grown = static_cast<ConTblEntry**>(calloc(static_cast<size_t>(capacity), sizeof(ConTblEntry*)));
        if (grown == nullptr) {
            feclogEx(2, "Client Connection Table reallocation to %d entries failed", capacity);
            ReleaseSystemMutex(hLinkTblMutex);
            return 51;
        }
        std::memcpy(grown, old, sizeof(ConTblEntry*) * static_cast<size_t>(gConTblSlots.load()));
        conTbl.store(grown, std::memory_order_release);
        gConTblSlots.store(capacity);
        feclog("Client Connection Table has been reallocated for %d entries", capacity);
        sched_yield();
        // A reader that loaded the old array just before may still index it;
        // the array is small and kept rather than freed under it.
        static std::mutex retiredLock;
        static ConTblEntry** retired = nullptr;
        std::lock_guard<std::mutex> lock(retiredLock);
        free(retired);
        retired = old;
    }
    gConTblCapacity.store(capacity);
    ReleaseSystemMutex(hLinkTblMutex);
    return rc;
}

int assignConTblMemory(int slot)
{
    if (slot < 0) return 63;
    if (slot >= gConTblSlots.load()) {
        if (!gAllowAutoGrowConnectionTable.load()) {
            feclogEx(2, "connection table capacity has been reached (%d)", gConTblCapacity.load());
            msglog(77, "connection table capacity has been reached (%d)", gConTblCapacity.load());
            return 77;
        }
        const int rc = SetConnectionTableCapacity(gConTblSlots.load() + 500);
        if (rc != 0) return rc;
    }
    ConTblEntry** table = conTbl.load();
    if (table[slot] == nullptr) {
        // On cache-line bounds: the fields every client cycle pass reads
        // then share one line.
        constexpr size_t line = 64;
        constexpr size_t bytes = (sizeof(ConTblEntry) + line - 1) / line * line;
        static_assert(offsetof(ConTblEntry, fecIndex) / line ==
                      (offsetof(ConTblEntry, lastArrivalMsec) + sizeof(int32_t) - 1) / line);
        auto* e = static_cast<ConTblEntry*>(aligned_alloc(line, bytes));
        if (e == nullptr) return 51;
        std::memset(static_cast<void*>(e), 0, bytes);
        table[slot] = e;
    }
    return 0;
}

ConTblEntry* safeGetConTblEntryPtr(int lid)
{
    if (lid < 0 || WaitForMutex(hLinkTblMutex, -1) != 0) return nullptr;
    ConTblEntry* e = linkEntry(lid);
    ReleaseSystemMutex(hLinkTblMutex);
    return e;
}

void freeConTblEntryMemory(int lid)
{
    if (lid <= 0) return;
    ConTblEntry* e = linkEntry(lid);
    if (e != nullptr) freeOwned(e);
}

int SetDefaultTransportMode(int mode)
{
    useConnectedSockets.store(mode == 4 || mode == 256 ? 1 : 0);
    return 0;
}

int GetDefaultTransportMode()
{
    const bool six = gAfInet.load() == AF_INET6;
    if (useConnectedSockets.load()) return six ? 256 : 4;
    return six ? 512 : 8;
}

int SetUserType(const char* type)
{
    if (type == nullptr) return 0;
    std::lock_guard<std::mutex> lock(gUserTypeLock);
    std::memset(gUserType, 0, sizeof gUserType);
    std::strncpy(gUserType, type, 8);
    return 0;
}

const char* GetUserType() { return gUserType; }

int SetAllowDependentLinks(int flag)
{
    allowCommonLinks.store(flag != 0);
    return 0;
}

int GetAllowDependentLinks() { return allowCommonLinks.load(); }

void takeParentCompletion(ConTblEntry* d, const ConTblEntry* parent)
{
    d->linkStatus = parent->linkStatus.load();
    d->dataStatus = parent->dataStatus.load();
    d->numValues = parent->numValues.load();
    d->xferReason = parent->xferReason.load();
    d->dtimestamp = parent->dtimestamp.load();
    d->dtimestampUsec = parent->dtimestampUsec.load();
    d->userStamp = parent->userStamp.load();
    d->sysStamp = parent->sysStamp.load();
}

namespace {
std::atomic<uint32_t> gNextNotifierToken{0};
thread_local uint32_t tNotifierToken = 0;
} // namespace

Claim claimNotification(ConTblEntry* e)
{
    if (tNotifierToken == 0) {
        do tNotifierToken = gNextNotifierToken.fetch_add(1) + 1;
        while (tNotifierToken == 0);
    }
    uint32_t expected = 0;
    if (e->notifier.compare_exchange_strong(expected, tNotifierToken)) return Claim::Taken;
    return expected == tNotifierToken ? Claim::Nested : Claim::Refused;
}

void releaseNotification(ConTblEntry* e, Claim claim)
{
    if (claim == Claim::Taken) releaseHeldArrivals(e);
}

int addDependentLink(int lid)
{
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr) return 20;
    ConTblEntry* parent = linkEntry(e->parentLink);
    if (parent == nullptr || e->parentLink <= 0) return 20;
    int rc = 132;
    if (WaitForMutex(hDpdLinkMutex, 3 * gSystemTick) == 0) {
        // Looked at under the list's lock: a dependent either joins before
        // the parent's answer tells its dependents, or is refused.
        if (parent->syncWait.load()) {
            rc = 126;
        } else if (auto* node = static_cast<DpdLinkNode*>(calloc(1, sizeof(DpdLinkNode)))) {
            node->linkId = lid;
            node->next = parent->dependents;
            parent->dependents = node;
            rc = 0;
        } else {
            rc = 51;
        }
        ReleaseSystemMutex(hDpdLinkMutex);
    }
    msglog(rc, "add dependent link %d to parent (%d) %.192s", lid, e->parentLink.load(), getLinkKey(parent));
    return rc;
}

void removeDependentLink(int lid)
{
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr || e->parentLink <= 0) return;
    const int parentId = e->parentLink;
    ConTblEntry* parent = linkEntry(parentId);
    // Under the data lock, which a copy from the parent holds while it
    // writes: once this returns, nothing is copied into the link's buffer
    // and its caller may free it.
    const bool locked = LockLinkData() == 0;
    e->mode.store(0);
    e->parentLink = 0;
    if (locked) UnlockLinkData();
    if (parent == nullptr || WaitForMutex(hDpdLinkMutex, 3 * gSystemTick) != 0) return;
    DpdLinkNode* previous = nullptr;
    for (DpdLinkNode* d = parent->dependents; d != nullptr; previous = d, d = d->next) {
        if (d->linkId != lid) continue;
        if (previous == nullptr) parent->dependents = d->next;
        else previous->next = d->next;
        free(d);
        break;
    }
    ReleaseSystemMutex(hDpdLinkMutex);
    // The key of the request, from the link itself: its caller holds it,
    // while the parent's slot may be refilled by another attach.
    msglog(0, "remove dependent link %d from parent (%d) %.192s", lid, parentId, getLinkKey(e));
}

void clearDependentLinks(int lid)
{
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr) return;
    for (DpdLinkNode* d = e->dependents; d != nullptr;) {
        DpdLinkNode* next = d->next;
        free(d);
        d = next;
    }
    e->dependents = nullptr;
}

uint32_t nextChunkLen(const ConTblEntry* e)
{
    const uint32_t ext = e->devNameExt != nullptr && e->chunkOffset == 0 ? static_cast<uint32_t>(e->devNameExtSize) : 0;
    const uint32_t room = e->maxChunk > ext ? e->maxChunk - ext : 0;
    return std::min(room, e->bytesLeft);
}

uint32_t requestBlocks(const ConTblEntry* e, uint32_t inputBytes)
{
    if (inputBytes == 0 || e->maxChunk == 0) return 1;
    const uint32_t ext = e->devNameExt != nullptr ? static_cast<uint32_t>(e->devNameExtSize) : 0;
    return (inputBytes + ext + e->maxChunk - 1) / e->maxChunk;
}

SentInput sentInputOf(const ConTblEntry* e)
{
    SentInput sent;
    if (e == nullptr || e->dataIn == nullptr || e->inputBytes == 0 || e->sizeIn == 0) return sent;
    sent.bytes = e->dataIn;
    sent.length = static_cast<int>(std::min<uint32_t>(e->inputBytes, INT32_MAX));
    sent.wireCount = e->sizeIn;
    sent.format = e->formatIn;
    std::memcpy(sent.tag, e->strTagIn, sizeof sent.tag);
    return sent;
}

int getConTblEntry(DTYPE* output, DTYPE* input, const char* context, const char* server, const char* device,
                   const char* property, int access, int slot, const SentInput* sent)
{
    if (kospDebug.load() > 0)
        dbglog("connect to /%.32s/%.32s/%.64s[%.64s]", context != nullptr ? context : "(null)", server, device,
               property);
    const int init = initClient();
    if (init != 0) return -init;
    if (server == nullptr || property == nullptr) return -20;
    if (NameServerLoaded.load() && strnicmp(server, "ENSEQM", 32) == 0) {
        // A query of the name server goes to its slot 0. While another
        // query is under way there it takes an ordinary slot: two queries
        // in one slot would answer each other's callers.
        if (WaitForMutex(hLinkTblMutex, 3 * gSystemTick) != 0) return -85;
        ConTblEntry* ns = linkEntry(0);
        int rc = 1;
        if (ns != nullptr && nameServerSlotFree(ns)) rc = prepNameServerEntry(output, input, device, property);
        ReleaseSystemMutex(hLinkTblMutex);
        if (rc != 1) return -rc;
    }
    // The request's names, which a redirection or relinking may rewrite.
    char contextName[33], serverName[33], propertyName[65], deviceName[1025];
    copyText(contextName, context);
    copyText(serverName, server);
    copyText(propertyName, property);
    copyText(deviceName, device);
    context = contextName;
    server = serverName;
    property = propertyName;
    device = deviceName;

    const int black = getBlackLnkLstCode(context, server, device, property);
    if (black != 0) {
        char key[200];
        msglog(black, "link %.192s has been blacklisted due to return code %d",
               makeLinkKey(key, context, server, device, property), black);
        return -113;
    }
    // The request as asked, before a redirection rewrites it: a link that
    // was redirected from it is the same link.
    char askedContext[33], askedServer[33], askedProperty[65], askedDevice[1025];
    copyText(askedContext, contextName);
    copyText(askedServer, serverName);
    copyText(askedProperty, propertyName);
    copyText(askedDevice, deviceName);
    redirectLink(contextName, serverName, propertyName, deviceName);
    // A relinked request asks for the shape its link receives in; the
    // caller's descriptor keeps the caller's shape.
    DTYPE relinkedOutput{};
    DTYPE* const callerOutput = output;
    ReLnkEntry* relinked = nullptr;
    if (output != nullptr && gReLnkTblSize.load() > 0) {
        relinkedOutput = *output;
        if (relinkLink(context, server, propertyName, deviceName, &relinked, &relinkedOutput) != nullptr)
            output = &relinkedOutput;
    }
    struct ShareId {
        DTYPE* caller;
        const DTYPE* used;
        ~ShareId()
        {
            if (caller != nullptr && used != caller) caller->transferFlag = used->transferFlag;
        }
    } shareId{callerOutput, output};
    int srvIndex = -1;
    const int fecIndex = locateExport(server, context, device, &srvIndex);
    if (fecIndex < 0) {
        appendBlackLnkLst(context, server, device, property, 55);
        return -55;
    }
    if (srvIndex < 0) return -8;

    // Sizes of the request's data, and its input in wire form.
    char key[68];
    linkStructKey(key, sizeof key, context, server);
    const LinkDataSize inSize = sent != nullptr && input != nullptr
                                    ? LinkDataSize{sent->length, static_cast<int64_t>(sent->wireCount), 0}
                                    : linkInputSize(input, key);
    const LinkDataSize outSize = linkOutputSize(output, key);
    if (inSize.code != 0) return -inSize.code;
    if (outSize.code != 0) return -outSize.code;
    if (inSize.bytes > INT32_MAX || outSize.bytes > INT32_MAX || inSize.wireCount > UINT32_MAX ||
        outSize.wireCount > UINT32_MAX)
        return -25;
    const int inputBytes = static_cast<int>(inSize.bytes);
    const int outBytes = static_cast<int>(outSize.bytes);
    struct Wire {
        char* bytes = nullptr;
        ~Wire() { free(bytes); }
    } wireInput;
    if (inputBytes > 0) {
        int code = 0;
        if (sent != nullptr) {
            wireInput.bytes = static_cast<char*>(malloc(static_cast<size_t>(inputBytes)));
            if (wireInput.bytes == nullptr) return -51;
            std::memcpy(wireInput.bytes, sent->bytes, static_cast<size_t>(inputBytes));
        } else {
            wireInput.bytes = cpyInputDataBytes(input, inputBytes, key, &code);
            if (wireInput.bytes == nullptr) return -code;
        }
    }

    if (WaitForMutex(hLinkTblMutex, 3 * gSystemTick) != 0) return -85;
    struct Unlock {
        ~Unlock() { ReleaseSystemMutex(hLinkTblMutex); }
    } unlock;

    // Slot 0 belongs to the name-server link: an ordinary link never takes
    // it, so a parent id of 0 always means "none".
    if (nConnectionTableEntries.load() == 0) nConnectionTableEntries.store(1);
    const int mark = nConnectionTableEntries.load();
    const auto now = static_cast<uint32_t>(time(nullptr));
    int reusable = -1;
    int shared = -1;
    int twin = -1;
    int takeOverSlot = -1;
    const bool noOutput = output == nullptr || output->format == kosp::FMT_NULL;
    for (int i = 0; i < mark; ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr) continue;
        const bool canceled = (e->mode.load() & 7) == 0;
        // Signed ages: a link called many times a second runs its start
        // time ahead of the clock, and is not old then.
        if (canceled && reusable < 0 && i > 0 && e->heartbeat.load() <= 16382 && e->callbackDue == 0 &&
            !e->inCallback.load() && e->notifier.load() == 0 && !e->callerHolds.load() && !e->syncWait.load() &&
            static_cast<int32_t>(now - e->starttime) > 2 &&
            static_cast<int32_t>(now - static_cast<uint32_t>(e->lastArrival)) > 2) {
            reusable = i;
            traceLink(i, "checkLink", "canceled link is being reused");
        }
        if (shared >= 0) {
            if (reusable >= 0) break;
            continue;
        }
        // The name server's slot is its queries' alone: nothing depends on
        // it (a parent id of 0 means none).
        if (i == 0) continue;
        if (!addressMatches(e, context, device, fecIndex, srvIndex, property) &&
            (canceled || e->redirEntry == nullptr || e->redirectedFrom == 0 ||
             ConTblRdrCmp(e, askedContext, askedServer, askedDevice, askedProperty) != 0))
            continue;
        // A dependent link is reached through its parent; a channel of an
        // array is a link of its own that others may share.
        if (e->parentLink >= 1 && e->mcaChannel <= 0) continue;
        if (!outputMatches(e, output, outSize, key)) continue;
        if (!inputMatches(e, input, inSize, wireInput.bytes)) continue;
        if ((e->access & 2) != (access & 2)) continue;
        // A request without output (a write) that equals a link takes over
        // its slot, active or not: the server holds one such request of the
        // client. A slot a caller still waits on or reads is left to it.
        if (noOutput && takeOverSlot < 0 && !e->syncWait.load() && !e->callerHolds.load() && !e->inCallback.load() &&
            e->parentLink <= 0 && e->dependents == nullptr && e->mcaChannel <= 0 && !e->grouped &&
            e->wcEntry == nullptr && e->glbIndex == 0) {
            takeOverSlot = i;
            break;
        }
        // A call that has been answered is over even before its caller marks
        // it canceled: its data sit in that caller's buffer, which the caller
        // may already be using again. It is neither shared nor reused.
        if (!canceled && (e->mode.load() & 7) == kModeSingle && e->notified) continue;
        if (!canceled) {
            if (output != nullptr) output->transferFlag = static_cast<uint16_t>(i);
            // A re-attached link of another key may be shared all the same.
            const bool sharedRelink = (e->reattached & 4) && e->relinkEntry != nullptr &&
                                      strnicmp(e->relinkEntry->key, makeLinkKey(nullptr, context, server, device, property),
                                               sizeof e->relinkEntry->key) != 0;
            traceLink(i, "getConTblEntry", "bind link to existing entry");
            if (kospDebug.load() > 0) dbglog("latch onto active %s link", GetModeAsString(e->mode.load()));
            e->listenIdleCount = 0;
            if (!allowCommonLinks.load() && !sharedRelink) return -114;
            shared = i;
            continue;
        }
        // A canceled twin that holds the same buffers (and runs no
        // notification of its last call) is reused in place, unless an
        // active link of the same request comes later in the table: two
        // identical requests of one client would share one consumer at the
        // server, and one of them would never be answered.
        // A byte buffer of booleans left from the slot's last caller would
        // be written on the next delivery: only that caller reuses it.
        if (twin < 0 && !e->inCallback.load() && !e->callerHolds.load() &&
            (output == nullptr ||
             ((e->boolBuffer == nullptr || e->boolBuffer == output->data) &&
              (output->data == e->dataOut || (output->data == nullptr && e->ownsBuffer != 0)))))
            twin = i;
    }
    if (takeOverSlot >= 0) twin = takeOverSlot;
    // A twin still being notified of its last answer is left alone: the
    // notification would tell the new request that answer.
    Claim twinClaim = shared < 0 && twin >= 0 ? claimNotification(linkEntry(twin)) : Claim::Refused;
    // Nor is one the intake reads now.
    if (twinClaim == Claim::Taken && !beginRefill(linkEntry(twin))) {
        releaseNotification(linkEntry(twin), twinClaim);
        twinClaim = Claim::Refused;
    }
    if (twinClaim == Claim::Taken) {
        ConTblEntry* e = linkEntry(twin);
        if (output != nullptr && output->data == nullptr) output->data = e->dataOut;
        // A new stamp first: an answer to the last request is not taken for
        // this one.
        e->starttime = nextStartTime(e->starttime);
        clearRequestState(e);
        e->reqSizeOut = output != nullptr ? output->elementCount : 0;
        e->reqFormatOut = static_cast<int16_t>(output != nullptr ? output->format : static_cast<int>(kosp::FMT_NULL));
        e->transport = linkTransportOf(fecIndex);
        if (e->blockMap != nullptr) std::memset(e->blockMap, 0, (e->numBlocks / 8) * 8 + 8);
        e->blkNum = 1;
        e->chunkOffset = 0;
        e->bytesLeft = e->inputBytes;
        e->chunkLen = nextChunkLen(e);
        e->relinkEntry = relinked;
        enterCaller(e, askedContext, askedServer, askedDevice, askedProperty, access, outBytes);
        lendCallersBuffer(e, relinked, callerOutput);
        // Taken while the table is locked: no other caller may reuse it
        // before the attach sets its mode.
        e->mode.store(kModeRegister);
        endRefill(e);
        releaseNotification(e, twinClaim);
        if (kospDebug.load() > 0) dbglog("re-use inactive link");
        return twin;
    }
    // A call under way is not joined: its caller's buffer is not for other
    // callers (looked at again as the dependent joins).
    if (shared >= 0 && linkEntry(shared)->syncWait.load()) return -126;

    int lid;
    if (slot >= 1 && slot < mark) {
        // The replaced link keeps its id; what depended on it does not
        // carry over.
        lid = slot;
        clearDependentLinks(lid);
    } else if (reusable >= 0 && beginRefill(linkEntry(reusable))) {
        lid = reusable;
        freeOwned(linkEntry(lid));
        zeroEntry(linkEntry(lid));
    } else {
        lid = mark;
        const int rc = assignConTblMemory(lid);
        if (rc != 0) return -rc;
        freeOwned(linkEntry(lid));
        zeroEntry(linkEntry(lid));
    }
    ConTblEntry* e = linkEntry(lid);
    // The intake reads the slot again once the attach lets go of the table.
    struct Refilled {
        ConTblEntry* e;
        ~Refilled() { endRefill(e); }
    } refilled{e};
    // A slot left half filled is canceled again, so that it is reused and
    // never sent; the high-water mark counts it only once it is filled.
    const auto abandon = [e](int code) {
        e->heartbeat.store(0);
        e->mode.store(kModeCancel);
        return -code;
    };
    const uint32_t oldStart = e->starttime;
    clearRequestState(e);
    fillField(e->context, 32, context);
    fillField(e->expName, 32, server);
    fillField(e->prpName, 64, property);
    // A replaced link's earlier long device name goes with it.
    free(e->devNameExt);
    e->devNameExt = nullptr;
    e->devNameExtSize = 0;
    if (longDevice(device)) {
        std::memcpy(e->devName, device, 63);
        e->devName[63] = '&';
        const size_t rest = std::strlen(device) - 63;
        e->devNameExtSize = static_cast<int16_t>((rest + 1) & ~size_t{1});
        e->devNameExt = static_cast<char*>(calloc(1, static_cast<size_t>(e->devNameExtSize) + 1));
        if (e->devNameExt == nullptr) return abandon(51);
        std::memcpy(e->devNameExt, device + 63, rest);
    } else {
        fillField(e->devName, 64, device);
    }
    e->formatIn = static_cast<int16_t>(inputBytes > 0 ? input->format : static_cast<int>(kosp::FMT_NULL));
    e->formatOut = static_cast<int16_t>(outBytes > 0 ? output->format : static_cast<int>(kosp::FMT_NULL));
    std::memset(e->strTagIn, 0, 16);
    std::memset(e->strTagOut, 0, 16);
    if (inputBytes > 0 && isTaggableFormat(input->format)) std::memcpy(e->strTagIn, input->tag, 16);
    if (outBytes > 0 && (isTaggableFormat(output->format) || isWatchdogTag(output->tag)))
        std::memcpy(e->strTagOut, output->tag, 16);
    e->srvIndex = srvIndex;
    e->fecIndex = fecIndex;
    e->sizeIn = inputBytes > 0 ? static_cast<uint32_t>(inSize.wireCount) : 0;
    e->sizeOut = outBytes > 0 ? static_cast<uint32_t>(outSize.wireCount) : 0;
    e->reqSizeOut = static_cast<int32_t>(e->sizeOut);
    e->reqFormatOut = e->formatOut;
    FecTblEntry row{};
    fecRowCopy(fecIndex, &row);
    e->protocol = row.kospProtocol > 0 ? row.kospProtocol : 7;
    e->mode.store(kModeRegister);
    e->numBlks = 1;
    e->blkNum = 1;
    e->chunkOffset = 0;
    e->blkId = 0;
    e->maxChunk = (row.TransProt & 1) ? 1206 : 1212;
    e->transport = linkTransportOf(fecIndex);
    e->starttime = nextStartTime(oldStart);
    e->nonexistCount = 0;
    e->queueDepth = gClnRecvQueueDepth.load();
    e->linkId = lid;
    e->relinkEntry = relinked;
    // The caller's buffer is lent only to a link that was made: one that
    // fails leaves the caller free to drop it.
    e->callerOut = nullptr;
    if (lid == slot) {
        if (lid == mark) nConnectionTableEntries.store(mark + 1);
        enterCaller(e, askedContext, askedServer, askedDevice, askedProperty, access, outBytes);
        lendCallersBuffer(e, relinked, callerOutput);
        return lid;
    }
    if (inputBytes > 0) {
        e->dataIn = wireInput.bytes;
        wireInput.bytes = nullptr;
        const int element = GetFormatSize(input->format);
        // An element larger than a block is split; never a block of nothing.
        if (element > 1 && static_cast<uint32_t>(element) <= e->maxChunk)
            e->maxChunk -= e->maxChunk % static_cast<uint32_t>(element);
        e->inputBytes = e->bytesLeft = static_cast<uint32_t>(inputBytes);
        e->numBlks = requestBlocks(e, static_cast<uint32_t>(inputBytes));
        e->chunkLen = nextChunkLen(e);
    }
    if (outBytes > 0) {
        if (output->data != nullptr) {
            e->dataOut = output->data;
        } else {
            e->dataOut = allocLinkOutput(outBytes, output->format, &e->ownsBuffer);
            if (e->dataOut == nullptr) return abandon(51);
            output->data = e->dataOut;
        }
    }
    e->outBufferSize = static_cast<uint32_t>(outBytes);
    if (makeBlocks(e, outBytes) != 0) return abandon(51);
    // Before the link joins a parent, whose notifier reads it from then on.
    enterCaller(e, askedContext, askedServer, askedDevice, askedProperty, access, outBytes);
    if (shared >= 0 && shared != lid) {
        e->parentLink = shared;
        const int rc = addDependentLink(lid);
        if (rc != 0) {
            // The slot is free again.
            e->parentLink = 0;
            if (lid == mark) nConnectionTableEntries.store(mark + 1);
            return abandon(rc);
        }
    }
    if (lid == mark) nConnectionTableEntries.store(mark + 1);
    lendCallersBuffer(e, relinked, callerOutput);
    return lid;
}

namespace kosp::client::detail {

void resetLinkTableState()
{
    ConTblEntry** table = conTbl.exchange(nullptr);
    if (table != nullptr) {
        for (int i = 0; i < gConTblSlots.load(); ++i) {
            if (table[i] != nullptr) {
                freeOwned(table[i]);
                free(table[i]);
            }
        }
        free(table);
    }
    gConTblSlots.store(0);
    gConTblCapacity.store(1024);
    gAllowAutoGrowConnectionTable.store(1);
    nConnectionTableEntries.store(0);
    gClnRecvQueueDepth.store(10);
    allowCommonLinks.store(1);
    useConnectedSockets.store(0);
    std::strcpy(gUserType, "R5CLIENT");
    flushBlackLnkLst();
    freeReLnkTbl();
    freeLinkWatchdogs();
    forgetFilterLinks();
    forgetAccessLocks();
    forgetWildcardLinks();
    rmvMcaLinkList();
    freeRedirections();
    gAutoLinkWatchdogs.store(1);
    lwdPollingInterval.store(1000);
}

// Makes the pointer array (initClient).
int allocateLinkTable()
{
    if (conTbl.load() != nullptr) return 0;
    const int slots = gConTblCapacity.load();
    auto** table = static_cast<ConTblEntry**>(calloc(static_cast<size_t>(slots), sizeof(ConTblEntry*)));
    if (table == nullptr) return 51;
    gConTblSlots.store(slots);
    conTbl.store(table, std::memory_order_release);
    feclog("Client Connection Table has allocated space for %d entries", slots);
    return 0;
}

// Frees every entry but slot 0 and the array (CloseClients(1)).
void freeLinkTable()
{
    if (conTbl.load() == nullptr) return;
    // As a reset frees the entries: a reset on another thread (a stopping
    // server's cycle thread) walks them under the table's lock, and an
    // attach holds the table in use.
    const WholeTableChange change;
    const bool locked = WaitForMutex(hLinkTblMutex, -1) == 0;
    ConTblEntry** table = conTbl.exchange(nullptr);
    if (table == nullptr) {
        if (locked) ReleaseSystemMutex(hLinkTblMutex);
        return;
    }
    for (int i = 1; i < gConTblSlots.load(); ++i) {
        if (table[i] != nullptr) {
            freeOwned(table[i]);
            free(table[i]);
        }
    }
    if (table[0] != nullptr) {
        freeOwned(table[0]);
        free(table[0]);
    }
    free(table);
    gConTblSlots.store(0);
    if (locked) ReleaseSystemMutex(hLinkTblMutex);
    // The links that pointed at them are gone.
    freeReLnkTbl();
    freeLinkWatchdogs();
    forgetFilterLinks();
    forgetAccessLocks();
    forgetWildcardLinks();
    rmvMcaLinkList();
    freeRedirections();
}

} // namespace kosp::client::detail
