#include "kosp/client/incoming_data.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <type_traits>

#include "kosp/client/address_tables.h"
#include "kosp/client/attach.h"
#include "kosp/client/coercions.h"
#include "kosp/client/connection_supervision.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_trace.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_formats.h"
#include "kosp/client/link_table.h"
#include "kosp/client/mca_links.h"
#include "kosp/client/network_probe.h"
#include "kosp/client/notification.h"
#include "kosp/client/relink.h"
#include "kosp/client/wildcard_links.h"
#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/tcp_buckets.h"
#include "kosp/runtime/timestamps.h"

namespace {

// A closed link's assembly buffer, kept for the next transfer of many
// blocks: a megabyte made anew for each call costs more in page faults
// than its copy.
constexpr uint32_t kMostSpareAssembly = 16u << 20;
std::mutex gSpareAssemblyLock;
char* gSpareAssembly = nullptr;
uint32_t gSpareAssemblySize = 0;

// A zeroed buffer of at least need bytes (its size in *size), or null.
char* takeSpareAssembly(uint32_t need, uint32_t* size)
{
    char* b = nullptr;
    {
        std::lock_guard<std::mutex> lock(gSpareAssemblyLock);
        if (gSpareAssembly != nullptr && gSpareAssemblySize >= need) {
            b = gSpareAssembly;
            *size = gSpareAssemblySize;
            gSpareAssembly = nullptr;
            gSpareAssemblySize = 0;
        }
    }
    if (b != nullptr) {
        std::memset(b, 0, *size);
        return b;
    }
    b = static_cast<char*>(calloc(1, need));
    *size = b != nullptr ? need : 0;
    return b;
}

} // namespace

void releaseAssemblyBuffer(ConTblEntry* e)
{
    char* b = e->assemblyBuffer;
    const uint32_t size = e->assemblySize;
    e->assemblyBuffer = nullptr;
    e->assemblySize = 0;
    if (b != nullptr && size <= kMostSpareAssembly) {
        std::lock_guard<std::mutex> lock(gSpareAssemblyLock);
        // The larger of the two is kept.
        if (size > gSpareAssemblySize) {
            std::swap(b, gSpareAssembly);
            gSpareAssemblySize = size;
        }
    }
    free(b);
}

std::atomic<unsigned> nArrivals{0};
std::atomic<unsigned> gBadPacketCnts{0};
std::atomic<unsigned> nPartialTransfers{0};
std::atomic<int> SystemLocalDataTimeSynchronization{0};
std::atomic<int> gClnCommunicationLockout{0};

namespace {

std::atomic<int> gSuspendCallbacks{0};
std::atomic<int> gSuspendDepth{0};

// Tells a discarded block in the debug output.
void dbgbowout(const char* reason, int lid, const ConTblEntry* e, int tvSec)
{
    if (!kospDebug.load() && !errorDebug.load()) return;
    char dbgbuf[256];
    int n = std::snprintf(dbgbuf, sizeof dbgbuf, "discard subscription %d %d", lid, tvSec);
    if (e != nullptr && n >= 0 && n < static_cast<int>(sizeof dbgbuf))
        n += std::snprintf(dbgbuf + n, sizeof dbgbuf - static_cast<size_t>(n), " (%.32s %.64s %.64s %d)", e->expName,
                           e->devName, e->prpName, static_cast<int>(e->dtimestamp));
    if (n >= 0 && n < static_cast<int>(sizeof dbgbuf))
        std::snprintf(dbgbuf + n, sizeof dbgbuf - static_cast<size_t>(n), ": %s", reason);
    dbglog("%s", dbgbuf);
}

// The address of the server row of the block in hand, for the lines that
// name it.
thread_local char gFecAddrBuffer[48];

const char* fecAddrText(int fecIndex)
{
    gFecAddrBuffer[0] = 0;
    if (FecTbl != nullptr && fecIndex >= 0 && fecIndex < numFecTblEntries.load())
        std::snprintf(gFecAddrBuffer, sizeof gFecAddrBuffer, "%.40s", FecTbl[fecIndex].strAdr);
    return gFecAddrBuffer;
}

bool isUdpKind(int kind) { return kind == 8 || kind == 512; }
bool isConnectionKind(int kind) { return (kind & 0x554) != 0; }

// The datagram came from the server of the row: from its address, and from
// its UDP port plus its port offset.
bool datagramFromRow(int fecIndex, const sockaddr* sender)
{
    FecTblEntry row;
    if (!fecRowCopy(fecIndex, &row)) return false;
    const auto* from = reinterpret_cast<const sockaddr_storage*>(sender);
    if (inetPort(from) != gtUDPPort.load() + row.portOffset) return false;
    const int bytes = sender->sa_family == AF_INET6 ? 16 : 4;
    return std::memcmp(getInAddr(from), row.netAdr, static_cast<size_t>(bytes)) == 0;
}

// A response is taken only from the link's server: over datagrams (also
// multicast ones) from the address and port of its server row, over
// connections from its own connection. A request to the network services
// went to their group: whichever server answers it (the link id and start
// time match) is the one looked for.
bool fromLinkServer(const ConTblEntry* e, const sockaddr* sender, int kind)
{
    if (isConnectionKind(kind)) return currentReceiveSocket() == 0 || currentReceiveSocket() == e->connSocket;
    if (!isUdpKind(kind) || sender == nullptr) return true;
    return datagramFromRow(e->fecIndex, sender) || isNetworkServicesRow(e->fecIndex);
}

// The live link of the server row that holds the server's subscription id.
int findMulticastLink(int fecIndex, int subId)
{
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        const IntakeRead reading(e);
        if (reading && (e->mode.load() & 7) != 0 && !e->suspended && e->fecIndex == fecIndex && e->subId == subId)
            return i;
    }
    return -1;
}

int renewalCutoffFor(ConTblEntry* e) { return getSubsRenewalCutoff(e); }

struct BlockContext {
    SubRspHdr h;
    int level;
    int lid;
    ConTblEntry* e;
    timeval arrival;
    bool isStatic;
    int endianness;   // of the response header
};

// The link's names as terminated texts.
struct LinkNames {
    explicit LinkNames(const ConTblEntry* e)
    {
        std::memcpy(context, e->context, 32);
        std::memcpy(server, e->expName, 32);
        std::memcpy(device, e->devName, 64);
        std::memcpy(property, e->prpName, 64);
    }
    char context[33] = {}, server[33] = {}, device[65] = {}, property[65] = {};
};

// The server asks the client to look its address up anew.
void reacquireOnDemand(ConTblEntry* e)
{
    const LinkNames n(e);
    if (kospDebug.load()) dbglog("received reacquire address for /%.32s/%.32s", n.context, n.server);
    char context[33] = {}, server[33] = {};
    if (WaitForMutex(hSrvTblMutex, -1) == 0) {
        if (SrvTbl != nullptr && e->srvIndex >= 0) {
            std::memcpy(context, SrvTbl[e->srvIndex].context, 32);
            std::memcpy(server, SrvTbl[e->srvIndex].exportName, 32);
        }
        FecTbl[e->fecIndex].TransProt = 0;
        ReleaseSystemMutex(hSrvTblMutex);
    }
    int srvIndex = -1;
    locateExport(server[0] != 0 ? server : n.server, server[0] != 0 ? context : n.context, n.device, &srvIndex);
}

// "Nonexistent element": counted; the first of a run is logged and, when
// the server row answers for another export name, the link's own server is
// looked up; a long run may make the server's address acquired anew.
void countNonexistent(int lid, ConTblEntry* e)
{
    if (strncmp(e->expName, "ENSEQM", 32) == 0) return;
    ++e->nonexistCount;
    if (e->nonexistCount > 30 && kosp::hooks::reacquireNonexistent(lid)) e->nonexistCount = 0;
    if (e->nonexistCount != 1 || SrvTbl == nullptr || e->srvIndex < 0) return;
    const LinkNames n(e);
    char exportName[33] = {}, eqm[7] = {}, fecName[17] = {};
    if (WaitForMutex(hSrvTblMutex, -1) != 0) return;
    std::memcpy(exportName, SrvTbl[e->srvIndex].exportName, 32);
    std::memcpy(eqm, SrvTbl[e->srvIndex].eqmName, 6);
    std::memcpy(fecName, FecTbl[e->fecIndex].Name, 16);
    fecAddrText(e->fecIndex);
    ReleaseSystemMutex(hSrvTblMutex);
    feclog("%.32s/%.64s %.64s -> %.32s [%.6s] %.16s [%s]: %.32s", n.server, n.device, n.property, exportName, eqm,
           fecName, gFecAddrBuffer, cc2str(86));
    if (strnicmp(n.server, exportName, 32) == 0) return;
    int srvIndex = -1;
    const int row = locateExport(n.server, n.context, n.device, &srvIndex);
    if (row < 0 || srvIndex < 0) return;
    char newEqm[7] = {}, newFec[17] = {};
    if (WaitForMutex(hSrvTblMutex, -1) != 0) return;
    std::memcpy(newEqm, SrvTbl[srvIndex].eqmName, 6);
    std::memcpy(newFec, FecTbl[row].Name, 16);
    ReleaseSystemMutex(hSrvTblMutex);
    feclog("correct /%.32s/%.32s entry %.6s @ %.16s -> %.6s @ %.16s", n.context, n.server, eqm, fecName, newEqm,
           newFec);
    e->fecIndex = row;
    e->srvIndex = srvIndex;
}

void finishBlock(BlockContext& c, int code, bool unchangedMark)
{
    ConTblEntry* e = c.e;
    lastLnkErr.store(code);
    lastLnkErrSrc.store(1);
    e->completionSource = 1;
    const int keptMode = e->mode.load();
    const bool traced = isTraceLink(c.lid) != 0;
    switch (keptMode & 7) {
    case kModeDataChange:
        e->heartbeat.store(62);
        if (traced) traceLinkOutput(e, "processData", "mode DATACHANGE");
        break;
    case kModeEvent:
        if ((c.h.xferReason & (0x08 | 0x20 | 0x40)) == 0) unchangedMark = true;
        e->heartbeat.store(62);
        if (traced) traceLinkOutput(e, "processData", "mode EVENT");
        break;
    case kModeTimer:
        e->heartbeat.store(std::max<uint32_t>(1, e->pollRate / 1000));
        if (traced) traceLinkOutput(e, "processData", "mode TIMER");
        break;
    default:
        if (e->wcEntry == nullptr) e->mode.store(0);
        if (traced) {
            traceLinkOutput(e, "processData", "mode SINGLE");
            traceLinkOutput(e, "processData", "cancel a SINGLE link following incoming data");
        }
        // A server that answers is no longer timing out.
        if (e->callback != _cbExecLink) kosp::hooks::checkAddressAcquisition(e->fecIndex, 0);
        break;
    }
    if (e->linkStatus == 147) unchangedMark = false;
    if (code == 86) {
        if ((keptMode & 7) >= kModeDataChange && e->lastArrival != c.arrival.tv_sec) e->heartbeat.store(kHeartbeatSend);
    } else {
        // A synchronous caller that waits on a link of another callback is
        // released here; a link of a call is told by its own notification,
        // once its dependents have taken the data from that call's buffer,
        // and so is a relinked link, once it has mapped them into its
        // caller's.
        if (e->nonexistCount == -1 && e->callback != _cbExecLink && e->callback != _relinkXrefCb)
            _cbExecLink(c.lid, code);
        e->nonexistCount = 0;
    }
    e->xferReason = c.h.xferReason;
    e->linkStatus = static_cast<int16_t>(code);
    e->counter = c.h.counter;
    e->lastArrival = static_cast<int32_t>(c.arrival.tv_sec);
    e->lastArrivalMsec = static_cast<int32_t>(c.arrival.tv_usec / 1000);
    e->dtimestamp = static_cast<uint32_t>(c.h.tv_sec);
    e->dtimestampUsec = c.h.tv_usec;
    e->userStamp = c.h.userStamp;
    e->sysStamp = c.h.sysStamp;
    if (SystemLocalDataTimeSynchronization.load()) {
        const double local = makeDataTimeStamp();
        gDataTimeStamp.store(local);
        if (static_cast<double>(e->dtimestamp) > local + 1.0) {
            const auto adjusted = static_cast<uint32_t>(local);
            if (kospDebug.load() > 0)
                dbglog("adjusting incoming data timestamp for %.32s/%.64s[%.64s] from %d to %d", e->expName,
                       e->devName, e->prpName, static_cast<int>(e->dtimestamp), static_cast<int>(adjusted));
            e->dtimestamp = adjusted;
            e->dtimestampUsec = 0;
        }
    }
    e->blocksReceived = 0;
    e->bytesReceived = 0;
    if (code == 0 || (code & 0x4000)) {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        e->deliveredAtMs.store(static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
    }
    if (e->blockMap != nullptr) std::memset(e->blockMap, 0, (e->numBlocks / 8) * 8 + 8);
    e->unchanged = code == 0 && e->lastNotifiedStatus == 0 ? unchangedMark : 0;
    // Marked due and told while this thread holds the link's notification:
    // else another thread's cycle may tell the caller first, the caller
    // reuse the slot for its next call, and this telling, come late, end
    // that call with this answer's code and none of its data.
    const Claim claim = (keptMode & kModeSyncNotify) ? claimNotification(e) : Claim::Refused;
    e->callbackDue = 1;
    e->pending = 1;
    if (claim != Claim::Refused) NotifyClient(c.lid, code);
    releaseNotification(e, claim);
    // A connection's receive thread finished it: the thread that waits in
    // the client cycle's receive step looks at once. A link told here needs
    // that only when a caller waits for it in that step.
    if (claim == Claim::Refused || callerRunsClientCycle()) wakeClientCycle();
}

void renewSubscription(BlockContext& c)
{
    ConTblEntry* e = c.e;
    if ((e->mode.load() & 7) < kModeDataChange || c.h.counter == 0 || e->linkStatus == 113 || c.isStatic) return;
    const int cutoff = renewalCutoffFor(e);
    if (c.h.counter < cutoff / 2) {
        e->heartbeat.store(kHeartbeatSend);
        needToAcknowledge.store(1);
    } else if (c.h.counter > cutoff) {
        e->ackSent = 0;
    } else if (!e->ackSent) {
        e->heartbeat.store(0x7fff);
        needToAcknowledge.store(1);
        e->ackSent = 1;
    }
}

// Queues an arrival while an earlier notification of the link is pending.
void queueArrival(BlockContext& c, const char* data, int length, int code)
{
    ConTblEntry* e = c.e;
    if (WaitForMutex(hLinkQueueMutex, 3 * gSystemTick) != 0) {
        --e->queueCount;
        dbgbowout("can't queue entry", c.lid, e, c.h.tv_sec);
        return;
    }
    e->callbackDue = 1;
    const char* refused = nullptr;
    if (e->queueCount > e->queueDepth) refused = "queue full";
    // A wildcard group's members share one callback that tells the group
    // at once: a queued arrival would fire it once more.
    else if (e->formatOut == 569 || e->noQueue || e->callback == asLinkCallback(wcGroupCallback))
        refused = "queue not allowed";
    LinkQueueEntry* q = nullptr;
    if (refused == nullptr) {
        q = static_cast<LinkQueueEntry*>(calloc(1, sizeof(LinkQueueEntry)));
        if (q == nullptr) refused = "no memory for queue";
        else if ((q->data = static_cast<char*>(malloc(static_cast<size_t>(std::max(length, 1))))) == nullptr) {
            free(q);
            q = nullptr;
            refused = "no memory for queue data";
        }
    }
    if (refused != nullptr) {
        --e->queueCount;
        dbgbowout(refused, c.lid, e, c.h.tv_sec);
    } else {
        // The arrival is kept as it came; its delivery converts it.
        std::memcpy(q->data, data, static_cast<size_t>(length));
        q->length = length;
        q->statusCode = c.h.statusCode;
        q->code = static_cast<int16_t>(code);
        q->tv_sec = c.h.tv_sec;
        q->tv_usec = c.h.tv_usec;
        q->userStamp = c.h.userStamp;
        q->sysStamp = c.h.sysStamp;
        q->xferReason = c.h.xferReason;
        LinkQueueEntry* last = e->queue.load();
        if (last == nullptr) {
            e->queue.store(q);
        } else {
            while (last->next != nullptr) last = last->next;
            last->next = q;
        }
    }
    ReleaseSystemMutex(hLinkQueueMutex);
    e->blocksReceived = 0;
    e->bytesReceived = 0;
}

// Guards each link's held block together with the end of its notification
// claim and its count of running callbacks: an arriving block is either
// written into the link at once or held for the thread that ends the
// notification, never both, never neither.
std::mutex gHoldLock;

} // namespace

// The block as it arrived, its bytes behind the record.
struct HeldArrival {
    BlockContext c;
    int code;
    int kind;
    uint32_t starttime;
    bool errorBlock;  // the bytes are the block's status text
    int length;
    int capacity;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// Holds the block while the link is being notified (the latest block
// wins); otherwise claims the link's notification, so that none begins
// while the block is written into the link. Whether it was held.
bool holdArrival(const BlockContext& c, const char* data, int length, int code, int kind, bool errorBlock = false)
{
    ConTblEntry* e = c.e;
    std::lock_guard<std::mutex> lock(gHoldLock);
    if (e->inCallback.load() == 0 && claimNotification(e) == Claim::Taken) return false;
    HeldArrival* h = e->heldArrival;
    if (h == nullptr || h->capacity < length) {
        auto* room = static_cast<HeldArrival*>(malloc(sizeof(HeldArrival) + static_cast<size_t>(length)));
        if (room == nullptr) {
            dbgbowout("no memory for held data", c.lid, e, c.h.tv_sec);
            return true;
        }
        free(h);
        h = room;
        h->capacity = length;
        e->heldArrival = h;
    }
    h->c = c;
    h->code = code;
    h->kind = kind;
    h->starttime = e->starttime;
    h->errorBlock = errorBlock;
    h->length = length;
    if (length > 0) std::memcpy(h->bytes(), data, static_cast<size_t>(length));
    if (kospDebug.load() >= 2)
        dbglog("%.192s [%s] (+%d) data set held: %s", getLinkKey(e), transportName(kind), c.h.counter,
               e->inCallback.load() != 0 ? "is inside callback" : "being notified");
    return true;
}

// The tag of a link that asked for the server's format and gets an MDA:
// the name of the format its header says it carries. That format's size,
// or 0 when the header is missing or names none.
int adoptCarriedFormat(ConTblEntry* e, const char* payload, int length)
{
    if (length < static_cast<int>(offsetof(kosp::MdaRecord, elementFormat) + 4)) return 0;
    int32_t carried;
    std::memcpy(&carried, payload + offsetof(kosp::MdaRecord, elementFormat), sizeof carried);
    char name[17] = {};
    std::snprintf(name, sizeof name, "%.16s", itof(carried));
    std::memcpy(e->strTagOut, name, sizeof e->strTagOut);
    return std::max(0, getCarriedFormatSize(name));
}

// The block's data go into the link's buffer and the block is finished.
void deliverBlock(BlockContext& c, const char* payload, int length, int code, int kind)
{
    ConTblEntry* e = c.e;
    const int previousStatus = e->linkStatus;
    // Under the data lock (it nests): a call that ended meanwhile has its
    // buffer back, and its link, canceled or given another buffer, takes
    // nothing.
    const bool placed = e->placedInto != nullptr && payload == e->placedInto;
    bool live = false;
    int changed = 0;
    if (LockLinkData() == 0) {
        live = (e->mode.load() & 7) != 0 && (!placed || e->dataOut == payload);
        if (live && placed)
            finishPlacedBytes(e, length);
        else if (live)
            prepIncomingData(e->dataOut, payload, static_cast<int>(e->outBufferSize), length, e->formatOut, 0, e);
        // Compared while the buffer is still the caller's.
        if (live) {
            e->dataStatus = c.h.statusCode;
            changed = isOOT(e, std::min(length, static_cast<int>(e->outBufferSize)));
        }
        UnlockLinkData();
    }
    if (!live) {
        e->blocksReceived = 0;
        e->bytesReceived = 0;
        dbgbowout("canceled", c.lid, e, c.h.tv_sec);
        return;
    }
    // An array link hands every arrival to its channels, which each
    // decide for themselves whether it changed.
    const bool unchangedMark =
        previousStatus == 0 && e->notified && e->callback != asLinkCallback(_cbMcaXRef) && changed == 0;
    if (kospDebug.load() >= 2)
        dbglog("%.192s [%s] (+%d) data set received (%u values)", getLinkKey(e), transportName(kind), c.h.counter,
               static_cast<unsigned>(e->numValues));
    finishBlock(c, code, unchangedMark);
}

void copyStatus(ConTblEntry* e, const char* from, int bytes)
{
    const int n = std::min(bytes, static_cast<int>(sizeof e->statusText) - 1);
    std::memset(e->statusText, 0, sizeof e->statusText);
    if (n > 0) std::memcpy(e->statusText, from, static_cast<size_t>(n));
}

// An error block: its status text is all it carries.
void deliverError(BlockContext& c, const char* status, int bytes, int code)
{
    ConTblEntry* e = c.e;
    e->numValues = 0;
    if (e->linkStatus == 113) code = 113;
    copyStatus(e, status, bytes);
    setLastStatus(e->statusText);
    finishBlock(c, code, false);
}

// The status text behind the data of a block whose code carries one: it
// begins at the expected size of the transfer and fills statusSize bytes,
// which may reach into the next block. On the transfer's last block the
// text is taken from the block's end even when the data came short of the
// expected size (a partial status). The status bytes leave dataBytes; false
// skips the block.
bool takeStatusText(BlockContext& c, const char* data, int& dataBytes, int statusSize, int expected, int& code,
                    bool isVolatile)
{
    ConTblEntry* e = c.e;
    const int64_t blockStart = c.h.numBlks > 1 ? static_cast<int64_t>(std::max(0, c.h.blkNum - 1)) * c.h.mtu : 0;
    const int64_t transferEnd = blockStart + dataBytes;
    const int64_t beyond = transferEnd - expected;   // status bytes up to this block's end
    const bool last = c.h.blkNum >= c.h.numBlks;
    if (!last && beyond <= 0) return true;
    if (e->linkStatus == 113) code = 113;
    if (beyond > statusSize) {
        msglog(18, "incoming response claims %d extended bytes beginning at %d", static_cast<int>(beyond), expected);
        dbgbowout("corrupt status message", c.lid, e, c.h.tv_sec);
        return false;
    }
    int take = 0, at = 0;
    if (last && beyond < statusSize) {
        if (dataBytes < statusSize && c.h.numBlks == 1) {
            dbgbowout("short data block", c.lid, e, c.h.tv_sec);
            return false;
        }
        take = std::min(statusSize, dataBytes);
        // A link sized only by its answers expects no fixed size.
        if (!isVolatile)
            msglog(178, "partial status message : %d extended bytes beginning at %d", take,
               static_cast<int>(transferEnd - take));
    } else {
        take = static_cast<int>(std::min<int64_t>(beyond, dataBytes));
        at = static_cast<int>(beyond) - take;
    }
    if (at == 0) std::memset(e->statusText, 0, sizeof e->statusText);
    const int room = static_cast<int>(sizeof e->statusText) - 1 - at;
    if (room > 0 && take > 0)
        std::memcpy(e->statusText + at, data + dataBytes - take, static_cast<size_t>(std::min(take, room)));
    setLastStatus(e->statusText);
    dataBytes -= take;
    return true;
}

// One block; false ends the walk.
void processBlock(BlockContext& c, const char* block, int size, int blockHeader, const sockaddr* sender, int kind,
                  bool& countBad)
{
    ConTblEntry* e = c.e;
    const int lid = c.lid;
    if (!fromLinkServer(e, sender, kind)) {
        gBadPacketCnts.fetch_add(1);
        countBad = true;
        dbgbowout("foreign sender", lid, e, c.h.tv_sec);
        return;
    }
    if ((e->mode.load() & 7) == 0) {
        if (e->counter >= 6 && c.h.starttime != 255 && e->connSocket == 0) e->heartbeat.store(kHeartbeatSend);
        dbgbowout("canceled", lid, e, c.h.tv_sec);
        return;
    }
    if (isUdpKind(kind) && sender != nullptr && isNetworkServicesRow(e->fecIndex)) noteNetworkServicesSender(sender);
    if (e->stampFlags & 2) {
        c.h.tv_sec = static_cast<int32_t>(c.arrival.tv_sec);
        c.h.tv_usec = static_cast<int32_t>(c.arrival.tv_usec);
    }
    if (static_cast<uint32_t>(c.h.tv_sec) < e->dtimestamp) {
        dbgbowout("stale", lid, e, c.h.tv_sec);
        return;
    }
    if (FecTbl == nullptr || e->fecIndex < 0 || e->fecIndex >= numFecTblEntries.load()) {
        dbgbowout("invalid fec cross-reference", lid, e, c.h.tv_sec);
        return;
    }
    if (c.endianness == 1) FecTbl[e->fecIndex].addrFlags |= 0x100;
    // A link whose answers are sized only when they come takes any number
    // of blocks; a name-server link takes more blocks of its fixed size.
    const int isVolatile = hasVolatileDataSize(e);
    const bool grows = isVolatile || (c.h.numBlks > 0 && static_cast<uint32_t>(c.h.numBlks) > e->numBlocks &&
                                      isENSCall(e->linkName));
    if (grows && assertBufferCapacity(e, c.h.numBlks, c.h.mtu, isVolatile) != 0) {
        dbgbowout("no data buffer capacity", lid, e, c.h.tv_sec);
        return;
    }
    if (c.h.numBlks < 1 || static_cast<uint32_t>(c.h.numBlks) > e->numBlocks) {
        dbgbowout("unexpectedly large incoming data set", lid, e, c.h.tv_sec);
        return;
    }
    int element = GetFormatSize(e->formatOut);
    int expected = static_cast<int>(std::min<int64_t>(linkWireBytes(e), INT32_MAX - 256));
    const int lowMode = e->mode.load() & 7;
    if (kospDebug.load() > 2 || (kospDebug.load() && lowMode <= kModeSingle && c.h.numBlks <= 4))
        dbglog("%s (p%d %d of %d)-> %.32s %.64s [%s] (+%d) %u vals (%d)<%d>", transportName(kind), c.level,
               c.h.blkNum, c.h.numBlks, e->expName, e->prpName, fecAddrText(e->fecIndex), c.h.counter, e->sizeOut,
               e->formatOut, c.h.compCode & 0xfff);
    setLastStatus("");
    if (e->numValues == 0) e->numValues = static_cast<int32_t>(e->sizeOut);
    // The server answers: the link has no error to show, whatever becomes
    // of the block.
    if (gIsRunningAsServer.load() && gAutoLinkErrorAlarms.load()) clearFecLinkErrorAlarm(lid);

    int code = c.h.compCode;
    bool withStatusFlag = (code & 0x4000) != 0;
    bool redirected = false;
    code &= 0x4fff;
    switch (code & 0xfff) {
    case 22:
        dbgbowout("use stream transport", lid, e, c.h.tv_sec);
        return;
    case 80:
        e->heartbeat.store(kHeartbeatSend);
        reacquireOnDemand(e);
        dbgbowout("reacquire address", lid, e, c.h.tv_sec);
        return;
    case 86:
        countNonexistent(lid, e);
        break;
    case 121:
    case 130:
    case 140:
    case 180:
        // A redirection or channel array not taken over: what the block
        // carries is its status, which tells it. The code stays, so that a
        // caller who got no data is not told of success.
        code &= 0xfff;
        withStatusFlag = false;
        redirected = true;
        break;
    default: break;
    }
    if ((code & 0xfff) == 170) c.isStatic = true;

    int dataBytes = size - blockHeader;
    const char* data = block + blockHeader;
    const int statusSize = std::max<int>(0, c.h.statusSize);
    const bool errorBlock = code != 0 && !withStatusFlag;
    if (dataBytes < statusSize && e->blocksReceived == 0 && errorBlock) {
        e->bytesReceived = 0;
        dbgbowout("partial error block", lid, e, c.h.tv_sec);
        return;
    }
    if (errorBlock) {
        // The status text is all the block carries.
        if (dataBytes > statusSize) {
            msglog(18, "incoming response claims %d extended bytes beginning at %d", dataBytes, 0);
            dbgbowout("corrupt status message", lid, e, c.h.tv_sec);
            return;
        }
        const char* status = data;
        char redirection[192];
        if (redirected) {
            const int bytes = std::min(dataBytes, static_cast<int>(sizeof redirection));
            std::memcpy(redirection, data, static_cast<size_t>(bytes));
            static constexpr char kText[] = "redirection error";
            std::memcpy(redirection, kText, static_cast<size_t>(std::min<int>(bytes, sizeof kText)));
            status = redirection;
            dataBytes = bytes;
        }
        // Held like data while the link is being notified: the callback
        // reads a status that does not change under it.
        if (!holdArrival(c, status, dataBytes, code, kind, true)) {
            deliverError(c, status, dataBytes, code);
            releaseNotification(e, Claim::Taken);
        }
        renewSubscription(c);
        return;
    }
    if (withStatusFlag && statusSize > 0) {
        if (!takeStatusText(c, data, dataBytes, statusSize, expected, code, isVolatile != 0)) return;
        if ((code & 0x4000) == 0) {
            e->numValues = 0;
            finishBlock(c, code, false);
            renewSubscription(c);
            return;
        }
    }
    if (element == 0) {
        finishBlock(c, code, false);
        renewSubscription(c);
        return;
    }
    if (e->formatOut != kosp::FMT_DEFAULT) {
        if (expected & 1) ++expected;
        if (code == 0) {
            setLastStatus("success");
            std::strcpy(e->statusText, "success");
        }
        if (static_cast<int64_t>(e->bytesReceived) + dataBytes > expected) {
            std::strcpy(e->statusText, "data size mismatch");
            if (kospDebug.load()) dbglog("%.192s data size mismatch: %lu vs %lu", getLinkKey(e),
                                         static_cast<unsigned long>(e->bytesReceived + dataBytes),
                                         static_cast<unsigned long>(expected));
            finishBlock(c, 10, false);
            return;
        }
    } else if (code == 0) {
        setLastStatus("success");
        std::strcpy(e->statusText, "success");
    }

    bool xferHeld = false;
    if (e->heartbeat.load() == kHeartbeatSend) {
        if (WaitForMutex(hXferMutex, gSystemTick) != 0) {
            dbgbowout("can't get xfer mutex", lid, e, c.h.tv_sec);
            return;
        }
        xferHeld = true;
    }
    bool skip = false;
    if (c.h.numBlks == 1 && c.h.counter == e->counter && c.h.counter != 0 && (e->mode.load() & 7) != kModeSingle) {
        skip = true;
        dbgbowout("phantom block", lid, e, c.h.tv_sec);
    } else {
        if (e->blocksReceived == 0) {
            if (c.h.counter == 60 && e->counter < 60 && e->counterStep > 1) e->counterStep = 1;
            else if (c.h.counter >= 61 && e->counterStep <= 1) e->counterStep = c.h.counter / 60;
            e->counter = c.h.counter;
            if (e->blockMap != nullptr) std::memset(e->blockMap, 0, (e->numBlocks / 8) * 8 + 8);
        }
        if (c.h.counter != e->counter) {
            if (kospDebug.load())
                dbglog("%.192s transfer block out of sequence: %d vs %d", getLinkKey(e), c.h.counter, e->counter.load());
            nPartialTransfers.fetch_add(1);
            if (c.h.counter < e->counter || c.h.counter > e->counter + 30 || c.h.counter == e->counterStep * 60) {
                if (kospDebug.load()) dbglog("%.192s : reset sequence counter", getLinkKey(e));
                e->blocksReceived = 0;
                e->bytesReceived = 0;
                e->counter = c.h.counter;
                if (e->blockMap != nullptr) std::memset(e->blockMap, 0, (e->numBlocks / 8) * 8 + 8);
            } else {
                skip = true;
                dbgbowout("old data block", lid, e, c.h.tv_sec);
            }
        }
    }
    if (xferHeld) ReleaseSystemMutex(hXferMutex);
    if (skip) return;

    const char* payload = data;
    uint32_t room = static_cast<uint32_t>(dataBytes);
    if (c.h.numBlks >= 2) {
        // Room for what the transfer's blocks can carry, within the link's
        // size; a transfer is one message, and no more room than one message
        // takes is made for it, whatever size the link was given.
        const int64_t carried = std::min<int64_t>(std::max(expected, 0),
                                                  std::max<int64_t>(0, static_cast<int64_t>(c.h.numBlks) * c.h.mtu));
        if (carried > gMaxStreamMessageSize.load()) {
            dbgbowout("unexpectedly large incoming data set", lid, e, c.h.tv_sec);
            return;
        }
        const uint32_t need = static_cast<uint32_t>(carried) + 192;
        // A caller waiting for a single value of plain bytes gets each block
        // in its own buffer: no assembly to clear and copy from after.
        if (e->blocksReceived == 0)
            e->placedInto = (e->mode.load() & (7 | kModeSyncNotify)) == (kModeSingle | kModeSyncNotify) &&
                                    e->queueDepth == 0 && e->dataOut != nullptr && placesPlainBytes(e)
                                ? e->dataOut
                                : nullptr;
        if (e->placedInto == nullptr && (e->assemblyBuffer == nullptr || e->assemblySize < need)) {
            free(e->assemblyBuffer);
            e->assemblyBuffer = takeSpareAssembly(need, &e->assemblySize);
            if (e->assemblyBuffer == nullptr) {
                dbgbowout("no local memory", lid, e, c.h.tv_sec);
                return;
            }
        }
        room = e->placedInto != nullptr ? need : e->assemblySize;
        const int64_t at = static_cast<int64_t>(c.h.blkNum - 1) * c.h.mtu;
        if (c.h.blkNum < 1 || static_cast<uint32_t>(c.h.blkNum) > e->numBlocks || c.h.mtu <= 0 || at + dataBytes > room ||
            static_cast<int64_t>(c.h.numBlks) * c.h.mtu > static_cast<int64_t>(room) + c.h.mtu) {
            dbgbowout("unexpected block", lid, e, c.h.tv_sec);
            return;
        }
        if (e->blockMap[c.h.blkNum - 1]) {
            dbgbowout("phantom block", lid, e, c.h.tv_sec);
            return;
        }
        if (e->placedInto != nullptr) {
            if (!placeIncomingBytes(e, e->placedInto, at, data, dataBytes)) {
                dbgbowout("canceled", lid, e, c.h.tv_sec);
                return;
            }
            payload = static_cast<const char*>(e->placedInto);
        } else {
            std::memcpy(e->assemblyBuffer + at, data, static_cast<size_t>(dataBytes));
            payload = e->assemblyBuffer;
        }
        e->blockMap[c.h.blkNum - 1] = 1;
        // The cycle reads the next datagrams at once; the blocks of a
        // connection come on its own receive thread, and a cycle that did
        // not wait would only spin beside it.
        if (isUdpKind(kind)) ReturnToClientCycle.store(c.h.numBlks - static_cast<int>(e->blocksReceived));
    }
    e->bytesReceived += static_cast<uint32_t>(dataBytes);
    ++e->blocksReceived;
    ++e->blocksSinceAttach;
    e->lastBlockMs = c.arrival.tv_sec * 1000LL + c.arrival.tv_usec / 1000;
    if (e->blocksReceived < static_cast<uint32_t>(c.h.numBlks)) return;
    if (isUdpKind(kind)) ReturnToClientCycle.store(0);
    // The bytes counted over the transfer's blocks never reach beyond what
    // holds them: the block in hand, or the transfer's room (blocks of a
    // broken transfer may have overlapped or been left from before).
    const int length = static_cast<int>(std::min(e->bytesReceived.load(), room));
    if (length == 0) {
        e->numValues = 0;
        finishBlock(c, code, false);
        renewSubscription(c);
        return;
    }
    if (e->formatOut == kosp::FMT_DEFAULT) {
        const int format = 512 + (c.h.dataFormat & 0xff);
        element = GetFormatSize(format);
        if (element == 0) {
            dbgbowout("illegal format", lid, e, c.h.tv_sec);
            return;
        }
        // An MDA names the format it carries in its header: that name is
        // the link's tag, and the carried format's size its element size.
        if (format == kosp::FMT_MDA) element = adoptCarriedFormat(e, payload, length);
        if (element <= 0) {
            dbgbowout("illegal format", lid, e, c.h.tv_sec);
            return;
        }
        const int header = GetFormatHeaderSize(format);
        // The size the server names, never beyond the data that came.
        const int64_t received = std::max(0, length - header) / element;
        int64_t size = c.level == 7 ? std::min<int64_t>(c.h.dataSize, received) : received;
        if (size < 0) size = 0;
        const int64_t bytes = header + size * element;
        // A size the server names only grows a buffer the link owns (and
        // its copy of the last data); a caller's buffer keeps what the
        // caller gave.
        if (e->ownsBuffer != 0 && bytes > e->ownsBuffer) {
            void* grown = realloc(e->dataOut, static_cast<size_t>(bytes) + 12);
            if (grown == nullptr) {
                dbgbowout("no local memory", lid, e, c.h.tv_sec);
                return;
            }
            e->dataOut = grown;
            e->ownsBuffer = e->outBufferSize = static_cast<uint32_t>(bytes);
            if (e->lastData != nullptr) {
                free(e->lastData);
                e->lastData = static_cast<char*>(calloc(1, static_cast<size_t>(bytes)));
            }
        } else if (bytes > e->outBufferSize && !fillsMdaRecord(e, format, e->outBufferSize)) {
            size = (static_cast<int64_t>(e->outBufferSize) - header) / element;
            if (size < 0) size = 0;
        }
        e->formatOut = static_cast<int16_t>(format);
        e->sizeOut = static_cast<uint32_t>(size);
    }
    // Under the data lock: a close that keeps the link for its dependents
    // gives it a buffer of its own there.
    bool noBuffer;
    if (LockLinkData() == 0) {
        noBuffer = e->dataOut == nullptr;
        UnlockLinkData();
    } else {
        noBuffer = e->dataOut == nullptr;
    }
    if (noBuffer) {
        finishBlock(c, 66, false);
        return;
    }
    if (e->queueDepth >= 1) {
        const int before = e->queueCount++;
        if (before >= 1) {
            queueArrival(c, payload, length, code);
            renewSubscription(c);
            return;
        }
    }
    if (!holdArrival(c, payload, length, code, kind)) {
        deliverBlock(c, payload, length, code, kind);
        releaseNotification(e, Claim::Taken);
    }
    renewSubscription(c);
}

} // namespace

int doProcessData(int streamLength, const char* data, int length, const sockaddr* sender, int kind,
                  const char* transportText)
{
    (void)transportText;
    if (gClnCommunicationLockout.load() || data == nullptr || length <= 0) return 0;
    BlockContext c{};
    gettimeofday(&c.arrival, nullptr);
    nArrivals.fetch_add(1);
    RspHdrStruct header{};
    ResponseSummary summary{};
    c.level = prepIncomingResponseHdr(&header, &summary, data, length, streamLength);
    if (c.level < 5) {
        if (kospDebug.load()) dbglog("doProcessData <%d> : %.32s", 94, cc2str(94));
        return 0;
    }
    const int blockHeader = responseBlockSize(c.level);
    const int start = static_cast<int>(header.headerSizeBytes);
    const int64_t announced = streamLength > 0 ? streamLength : static_cast<int64_t>(header.totalSizeBytes);
    const int end = static_cast<int>(std::min<int64_t>(announced, length));
    if (start <= 0 || start >= end) return 0;
    if (requestIsCoerced(&summary, data + start, end - start, sender, kind)) return 0;
    c.endianness = header.endianness;
    setLastStatus("");
    if (summary.starttime != 255) {
        if (summary.subId < 0 || summary.subId >= nConnectionTableEntries.load()) {
            if (kospDebug.load() || errorDebug.load()) dbglog("link id %d not in connection table!", summary.subId);
            return 0;
        }
        if (linkEntry(summary.subId) == nullptr) return 0;
    }
    bool countBad = false;
    int senderRow = -2;   // the sender's server row, looked up at its first use
    int offset = 0;
    const int total = end - start;
    while (offset < total) {
        const char* block = data + start + offset;
        const int remaining = total - offset;
        if (prepIncomingSubResponseHdr(c.level, &c.h, block, remaining) != 0) break;
        const int size = streamLength > 0 ? remaining : c.h.msgSize;
        if (size <= 0 || size < blockHeader || size > remaining) {
            if (kospDebug.load()) dbglog("corrupt contract entry discarded");
            break;
        }
        offset += size;
        if (countBad) gBadPacketCnts.fetch_add(1);
        int lid = c.h.subId;
        if (c.h.starttime == 255) {
            // A block of a multicast contract names the server's
            // subscription: it belongs to the sender's server row.
            if (senderRow == -2) senderRow = getIncomingFecIndex(sender, kind);
            if (senderRow < 0) break;
            lid = findMulticastLink(senderRow, c.h.subId);
            if (lid < 0) continue;
            const IntakeRead reading(linkEntry(lid));
            if (!reading) continue;
            c.h.starttime = static_cast<int32_t>(linkEntry(lid)->starttime);
        }
        if (lid < 0 || lid >= nConnectionTableEntries.load()) {
            dbgbowout("invalid id", lid, nullptr, c.h.tv_sec);
            gBadPacketCnts.fetch_add(1);
            countBad = true;
            continue;
        }
        c.e = linkEntry(lid);
        c.lid = lid;
        if (c.e == nullptr) {
            dbgbowout("link id not valid", lid, nullptr, c.h.tv_sec);
            continue;
        }
        // An attach refilling the slot has a request of its own there.
        const IntakeRead reading(c.e);
        if (!reading) {
            dbgbowout("slot being refilled", lid, nullptr, c.h.tv_sec);
            continue;
        }
        if (static_cast<uint32_t>(c.h.starttime) != c.e->starttime) {
            dbgbowout("invalid starttime", lid, c.e, c.h.tv_sec);
            gBadPacketCnts.fetch_add(1);
            countBad = true;
            continue;
        }
        processBlock(c, block, size, blockHeader, sender, kind, countBad);
    }
    return offset;
}

int getIncomingFecIndex(const sockaddr* sender, int kind)
{
    if (sender == nullptr || FecTbl == nullptr) return -1;
    const auto* from = reinterpret_cast<const sockaddr_storage*>(sender);
    const int bytes = sender->sa_family == AF_INET6 ? 16 : 4;
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        const IntakeRead reading(e);
        if (!reading || e->transport != kind || e->fecIndex < 0 || e->fecIndex >= numFecTblEntries.load()) continue;
        FecTblEntry row;
        if (isUdpKind(kind) ? datagramFromRow(e->fecIndex, sender)
                            : (kind == 4 || kind == 256) && fecRowCopy(e->fecIndex, &row) &&
                                  std::memcmp(getInAddr(from), row.netAdr, static_cast<size_t>(bytes)) == 0)
            return e->fecIndex;
    }
    return -1;
}

namespace {

// The first element in [first, end) that moved beyond the tolerance.
template <typename T>
bool beyondTolerance(const char* before, const char* now, int first, int end, const LinkTolerance& t)
{
    for (int i = first; i < end; ++i) {
        T old, fresh;
        std::memcpy(&old, before + static_cast<size_t>(i) * sizeof(T), sizeof(T));
        std::memcpy(&fresh, now + static_cast<size_t>(i) * sizeof(T), sizeof(T));
        double relative = static_cast<double>(t.relative) * static_cast<double>(old);
        if constexpr (std::is_integral_v<T>) relative = std::trunc(relative);
        const double limit = static_cast<double>(t.absolute) + std::fabs(relative);
        if (std::fabs(static_cast<double>(fresh) - static_cast<double>(old)) > limit) return true;
    }
    return false;
}

} // namespace

bool takenUnchanged(ConTblEntry* e, int code, int previousStatus)
{
    if (code != 0 || previousStatus != 0 || !e->notified) return false;
    // The link's buffers and their size change together under the data lock
    // (a relink gives the link others): they are compared under it.
    if (LockLinkData() != 0) return false;
    const bool same = isOOT(e, static_cast<int>(e->outBufferSize)) == 0;
    UnlockLinkData();
    return same;
}

int isOOT(ConTblEntry* e, int length)
{
    if (e == nullptr || e->lastData == nullptr || e->dataOut == nullptr) return 1;
    // Texts, bodies and array values lie outside the caller's records,
    // whose pointers stay the same when the data change: every arrival
    // counts.
    if (e->formatOut == kosp::FMT_MDA || hasVolatileDataSize(e)) return 1;
    const char* before = e->lastData;
    const char* now = static_cast<const char*>(e->dataOut);
    length = static_cast<int>(std::clamp<int64_t>(length, 0, linkOutputRoom(e)));
    if (!isQueueableFormat(e->formatOut)) {
        const int header = std::min(std::max(0, GetFormatHeaderSize(e->formatOut)), length);
        if (std::memcmp(before, now, static_cast<size_t>(header)) != 0) return 1;
        before += header;
        now += header;
        length -= header;
    }
    const LinkTolerance* t = e->tolerance;
    if (t == nullptr) return std::memcmp(before, now, static_cast<size_t>(length)) != 0 ? 1 : 0;
    const int element = GetFormatSize(e->formatOut);
    if (element <= 0) return 0;
    if (t->flags == 0) return 1;
    const int elements = length / element;
    const int first = std::clamp(t->first, 0, elements);
    const int end = std::clamp(static_cast<int>(std::min<int64_t>(int64_t{first} + std::max(0, t->count), elements)),
                               first, elements);
    bool changed = false;
    switch (e->formatOut) {
    case kosp::FMT_DOUBLE: changed = beyondTolerance<double>(before, now, first, end, *t); break;
    case kosp::FMT_INT16: changed = beyondTolerance<int16_t>(before, now, first, end, *t); break;
    case kosp::FMT_INT32: changed = beyondTolerance<int32_t>(before, now, first, end, *t); break;
    case kosp::FMT_FLOAT: changed = beyondTolerance<float>(before, now, first, end, *t); break;
    case kosp::FMT_UINT16: changed = beyondTolerance<uint16_t>(before, now, first, end, *t); break;
    case kosp::FMT_UINT32: changed = beyondTolerance<uint32_t>(before, now, first, end, *t); break;
    default: {
        const size_t from = static_cast<size_t>(first) * static_cast<size_t>(element);
        changed = std::memcmp(before + from, now + from, static_cast<size_t>(length) - from) != 0;
    }
    }
    if (t->flags & 2) {
        // Out of tolerance is only reported: every arrival counts.
        if (changed) e->dataStatus = 182;
        return 1;
    }
    return changed ? 1 : 0;
}

int copyDpdData(ConTblEntry* dependent, ConTblEntry* parent)
{
    if (dependent == nullptr || parent == nullptr) return 0;
    if (WaitForMutex(hLinkDataMutex, -1) != 0) return 132;
    // Both buffers are looked at under this lock only: a synchronous caller
    // gives its buffer back under it when its call ends, a closed dependent
    // leaves its parent under it, and a closed parent that keeps its
    // dependents takes a buffer of its own under it. Nothing is copied into
    // a buffer whose link has let go of it, nor out of one.
    if (dependent->dataOut != nullptr && parent->dataOut != nullptr && dependent->dataOut != parent->dataOut &&
        dependent->parentLink > 0) {
        copyLinkOutput(dependent->dataOut, linkCopyBytes(dependent), parent->dataOut, linkCopyBytes(parent),
                       parent->formatOut);
        dependent->numValues = parent->numValues.load();
    }
    return ReleaseSystemMutex(hLinkDataMutex);
}

int LinkDataMemcpy(void* dst, const void* src, int length)
{
    if (WaitForMutex(hLinkDataMutex, -1) != 0) return 132;
    if (length > 0) std::memcpy(dst, src, static_cast<size_t>(length));
    ReleaseSystemMutex(hLinkDataMutex);
    return 0;
}

int LockLinkData() { return WaitForMutex(hLinkDataMutex, -1); }
int UnlockLinkData() { return ReleaseSystemMutex(hLinkDataMutex); }

int ReassignLinkData(int linkId, void* buffer, int size)
{
    if (linkId < 1 || linkId >= nConnectionTableEntries.load()) return 63;
    ConTblEntry* e = linkEntry(linkId);
    if (e == nullptr) return 65;
    if (WaitForMutex(hLinkDataMutex, -1) != 0) return 132;
    int rc = 0;
    if (e->ownsBuffer != 0) rc = 135;
    else if ((buffer == nullptr) != (e->dataOut == nullptr)) rc = 10;
    else if (size < static_cast<int>(e->outBufferSize)) rc = 25;
    else e->dataOut = buffer;
    ReleaseSystemMutex(hLinkDataMutex);
    if (rc == 0) feclog("reassigned link data buffer for link %d : %.196s", linkId, getLinkKey(e));
    return rc;
}

namespace {
// The links whose callbacks this thread runs, innermost last (a callback
// may run the client cycle, which tells other links).
constexpr int kNestedCallbacks = 16;
thread_local const ConTblEntry* tCallbacksRun[kNestedCallbacks];
thread_local int tCallbacksDepth = 0;
} // namespace

void enterLinkCallback(ConTblEntry* e)
{
    {
        std::lock_guard<std::mutex> lock(gHoldLock);
        e->inCallback.fetch_add(1);
    }
    if (tCallbacksDepth < kNestedCallbacks) tCallbacksRun[tCallbacksDepth] = e;
    ++tCallbacksDepth;
}

void leaveLinkCallback(ConTblEntry* e)
{
    if (tCallbacksDepth > 0) --tCallbacksDepth;
    {
        std::lock_guard<std::mutex> lock(gHoldLock);
        if (e->inCallback.fetch_sub(1) != 1 || e->heldArrival == nullptr || e->notifier.load() != 0) return;
    }
    // A callback run outside a notification claim: the block held during
    // it is delivered under one (or by the thread that holds one now).
    releaseNotification(e, claimNotification(e));
}

bool awaitLinkCallbacks(const ConTblEntry* e, int waitMs)
{
    // A callback that closes its own link (or one whose callback runs
    // further out on this thread) is not waited for: it would wait for
    // itself.
    for (int i = 0; i < std::min(tCallbacksDepth, kNestedCallbacks); ++i)
        if (tCallbacksRun[i] == e) return e->inCallback.load() == 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (e->inCallback.load() != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void releaseHeldArrivals(ConTblEntry* e)
{
    for (;;) {
        HeldArrival* h;
        {
            std::lock_guard<std::mutex> lock(gHoldLock);
            h = e->inCallback.load() == 0 ? e->heldArrival : nullptr;
            if (h == nullptr) {
                e->notifier.store(0);
                return;
            }
            e->heldArrival = nullptr;
        }
        const int lid = h->c.lid;
        if (linkEntry(lid) != e || (e->mode.load() & 7) == 0 || e->starttime != h->starttime ||
            (!h->errorBlock && e->dataOut == nullptr)) {
            dbgbowout("canceled", lid, e, h->c.h.tv_sec);
        } else {
            h->c.e = e;
            if (h->errorBlock) deliverError(h->c, h->bytes(), h->length, h->code);
            else deliverBlock(h->c, h->bytes(), h->length, h->code, h->kind);
            // Told now, under this claim, as the cycle would tell it; a
            // SYNCNOTIFY link was told by finishing the block, and a link
            // that spaces its callbacks is left to the cycle.
            if (!(e->mode.load() & kModeSyncNotify) && e->callbackDue && e->pending && e->callbackDelay < 1)
                NotifyClient(lid, e->linkStatus);
        }
        free(h);
    }
}

void dropHeldArrival(ConTblEntry* e)
{
    std::lock_guard<std::mutex> lock(gHoldLock);
    free(e->heldArrival);
    e->heldArrival = nullptr;
}

int SetSuspendCallbacks(int n)
{
    if (WaitForMutex(hAttrMutex, -1) != 0) return 132;
    if (n != 0) {
        gSuspendCallbacks.store(n);
        gSuspendDepth.fetch_add(1);
    } else {
        const int depth = gSuspendDepth.load();
        if (depth <= 1) gSuspendCallbacks.store(0);
        gSuspendDepth.store(depth > 0 ? depth - 1 : 0);
    }
    ReleaseSystemMutex(hAttrMutex);
    return 0;
}

int GetSuspendCallbacks() { return gSuspendCallbacks.load(); }

void ResetSuspendCallbacks()
{
    gSuspendCallbacks.store(0);
    gSuspendDepth.store(0);
}

namespace kosp::client::detail {
void resetIncomingState()
{
    nArrivals.store(0);
    gBadPacketCnts.store(0);
    nPartialTransfers.store(0);
    gClnCommunicationLockout.store(0);
    ResetSuspendCallbacks();
}
} // namespace kosp::client::detail
