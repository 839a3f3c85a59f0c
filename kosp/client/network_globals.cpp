/*
 * Subscribes to values that servers send out as globals and delivers each arriving one to the
 * callers that asked for it. A subscription names a context, server and keyword, checks the
 * keyword against the list its server publishes, and takes a slot of the shared table whose index
 * is the caller's handle. The receive hook splits a packet into blocks, keeps the last value per
 * sender and keyword, and writes each block into the buffers of the matching open entries before
 * notifying them. A new subscriber can thus be served at once from a kept value. Entries are
 * written under the recursive update mutex, while a second mutex guards additions to the keyword
 * lists.
 */
#include "kosp/client/network_globals.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kosp/client/address_tables.h"
#include "kosp/client/callback_groups.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/connection_supervision.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_formats.h"
#include "kosp/client/machine_triggers.h"
#include "kosp/net/context_names.h"
#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/runtime/value_utils.h"

using namespace kosp;

// Slot array made by the first subscription. A slot outlives its close and is filled again by a
// later subscription to the same names, so an index handed out does not move.
GlbTblEntry** glbTbl = nullptr;
// Slots in use counted from the start, closed ones included. Closing does not lower it; only
// emptying the table sets it back to 0.
std::atomic<int> nglobals{0};
// Slots the present table was allocated with, 0 while there is none.
std::atomic<int> GlbTblCapacity{0};
// Capacity for the next allocation of the table; a table that exists already keeps its size.
std::atomic<int> MaxNumGlobals{100};
// Copied into an entry when it is created, so a change reaches later subscriptions only.
std::atomic<int> GlobalHeartbeat{1};
// Element count, not bytes, of the latest value delivered to any entry; asked for with index -1.
std::atomic<int> gLastGlobalDataSize{0};
// Keyword lists, one record per context asked so far. New records go in at the head under
// hLinkLstMutex, but the receiver walks the list without that lock.
std::atomic<GlbPrmEntry*> glbPrmLst{nullptr};

namespace {

// Bytes one block header takes in a packet. The packet loop steps by it for both protocol levels
// and derives the largest plausible block count from it.
constexpr int kBlockHeaderSize = 88;
// Upper limit for a subscriber's element count; a larger request is clamped to it, which also
// keeps it inside the 16-bit count field.
constexpr int kMaxEntryCount = 1472;
// Longer names are cut here before parsing; local copies of a name have one byte more for the
// terminator.
constexpr int kMaxNameLength = 132;

struct Now {
    int64_t seconds;
    int32_t micros;
};

Now wallClock()
{
    timeval t;
    gettimeofday(&t, nullptr);
    return {t.tv_sec, static_cast<int32_t>(t.tv_usec)};
}

// The test for "no address": an all-zero source or group field means that none is known or joined.
bool isAllZero(const unsigned char* a, int n)
{
    for (int i = 0; i < n; ++i)
        if (a[i] != 0) return false;
    return true;
}

// The sender's address in the 16-byte form of the address tables.
void senderAddress(const sockaddr* from, unsigned char* out)
{
    // The unused bytes must be zero because addresses are compared over all 16: an IPv4 sender
    // fills the first 4 and leaves 12 zero. A null sender or another family gives the all-zero
    // address, which finds no keyword list.
    std::memset(out, 0, 16);
    if (from == nullptr) return;
    if (from->sa_family == AF_INET) {
        std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(from)->sin_addr, 4);
    } else if (from->sa_family == AF_INET6) {
        std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(from)->sin6_addr, 16);
    }
}

// Takes the format as it stands in a header or in a kept value; subscriber formats go to
// GetFormatSize directly.
int elementSize(int format)
{
    return GetFormatSize(formatFromWire(format));
}

// The bytes of a subscriber's buffer: DEFAULT counts bytes.
int bufferBytesOf(int count, int format)
{
    // Ten elements of a 4-byte format give 40, while ten of DEFAULT give 10. An empty count or a
    // format without a positive size gives 0, and no buffer is then allocated.
    if (count <= 0) return 0;
    if (format == FMT_DEFAULT) return count;
    const int size = GetFormatSize(format);
    return size > 0 ? count * size : 0;
}

// Null for an index out of range, but also for an empty slot. A closed entry is still returned, so
// callers that need an open one test closed themselves.
GlbTblEntry* entryAt(int i)
{
    return glbTbl != nullptr && i >= 0 && i < nglobals.load() ? glbTbl[i] : nullptr;
}

// Compares without regard to case and only up to the field widths, so a name cut to its field
// still matches itself.
bool sameNames(const GlbTblEntry* e, const char* context, const char* server, const char* keyword)
{
    return strnicmp(e->context, context, 32) == 0 && strnicmp(e->server, server, 32) == 0 &&
           strnicmp(e->keyword, keyword, 64) == 0;
}

void copyName(char* field, size_t width, const char* text) { fillField(field, width, text); }

// A fixed field as a terminated text.
template <size_t N>
std::string text(const char (&field)[N])
{
    // The scan ends at the field's width, so a name that fills the field without a terminator is
    // not read past its end.
    return std::string(field, strnlen(field, N));
}

// Stores one value of a block into an entry: the time and stamps, then the
// data into the subscriber's buffer (converted when the formats differ).
// Returns the delivery's code: 0, the block's status, a conversion code, or
// 25 when a DEFAULT buffer cannot hold the value (the caller then ends the
// packet).
int deliverValue(int index, GlbTblEntry* e, const char* data, int format, int count, int status, int64_t seconds,
                 int32_t micros, int32_t dataStamp, int32_t sysStamp, Now arrival, bool* overflow = nullptr,
                 bool notify = true)
{
    const int size = elementSize(format);
    const int bytes = count * size;
    // The stamps and counters are written before the size and format tests, so a delivery that
    // fails below still counts as a sign of life and shows the new time.
    e->timeoutCount = 0;
    e->dataStamp = dataStamp;
    e->sysStamp = sysStamp;
    e->tsSeconds = seconds;
    e->tsMicros = micros;
    e->arrivalSeconds = arrival.seconds;
    e->arrivalMicros = arrival.micros;
    e->status = static_cast<int16_t>(status);
    e->lastDataSize = static_cast<int16_t>(count);
    gLastGlobalDataSize.store(count);
    // A DEFAULT entry takes on the sender's format with its first value. Until then its count is
    // in bytes, afterwards in elements: a 40-byte buffer that gets 10 elements of 4 bytes becomes
    // a 10-element entry, while 11 elements (44 bytes) are refused and the entry stays DEFAULT.
    if (e->format == FMT_DEFAULT) {
        if (bytes > e->count) {
            e->status = cc::buffer_too_small;
            if (overflow != nullptr) *overflow = true;
            if (notify) NotifyGlobalClient(index, cc::buffer_too_small);
            return cc::buffer_too_small;
        }
        e->format = static_cast<int16_t>(format);
        e->count = static_cast<int16_t>(count);
    }
    // The block's own status is the result unless a conversion fails, so a value sent with an
    // error status is still copied and its status passed on.
    int result = status;
    if (e->format == format) {
        if (e->data != nullptr && e->bufferBytes > 0) prepIncomingData(e->data, data, e->bufferBytes, bytes, format, 0, nullptr);
    } else {
        // Made by the first value that needs conversion, at that value's size. It stays with the
        // entry over a close and is freed when the slot is reused or the table emptied.
        if (e->convBuffer == nullptr && bytes > 0) {
            e->convBuffer = static_cast<char*>(std::calloc(static_cast<size_t>(bytes), 1));
            if (e->convBuffer == nullptr) {
                // Told directly and not through NotifyGlobalClient. The -1 keeps this apart from
                // completion codes; serveFromLastUpdate turns it into the memory code.
                if (e->callback != nullptr) {
                    callLinkCallback(e->callback, e->hasRef != 0, e->cbId, cc::out_of_client_memory, e->reference);
                }
                return -1;
            }
            e->convBufferBytes = bytes;
        }
        // The conversion buffer keeps the size it was made with: a larger
        // value is cut to it, and to the subscriber's buffer.
        const int inConv = std::min(bytes, e->convBufferBytes);
        if (inConv > 0) std::memcpy(e->convBuffer, data, static_cast<size_t>(inConv));
        const int target = GetFormatSize(e->format);
        // The smallest limit wins. Say 100 elements of 8 bytes arrive but the conversion buffer
        // holds 400 bytes: that leaves 50; a subscriber's count of 20 cuts it to 20, and an
        // 80-byte target buffer of 4-byte elements also allows 20.
        int n = size > 0 ? inConv / size : 0;
        n = std::min(n, static_cast<int>(e->count));
        if (target > 0) n = std::min(n, e->bufferBytes / target);
        int code = 0;
        // Only plain elements convert: a record format's wire bytes hold no
        // body pointers for the conversion to follow.
        if (!hasPlainElements(format) || !hasPlainElements(e->format)) code = cc::illegal_format;
        else if (n > 0 && e->data != nullptr) code = reformat(e->data, e->format, e->convBuffer, format, n);
        result = code != 0 ? code : status;
    }
    // linkIndex counts from one, so 0 means that no link belongs to the entry and link 5 is found
    // at position 4.
    if (e->linkIndex > 0) {
        if (ConTblEntry* link = linkEntry(e->linkIndex - 1)) link->completionSource = 1;
    }
    // A failing result goes out with bit 0x1000 set, for example 8 as 0x1008; success goes out as
    // plain 0. With notify off, telling the subscriber is left to the caller.
    if (notify) NotifyGlobalClient(index, result == 0 ? 0 : (result | 0x1000));
    return result;
}

// Bounded by the array size as well as by the stored number of keywords; -1 when the keyword is
// not listed.
int keywordIndexIn(const GlbPrmEntry* r, const char* keyword)
{
    for (int k = 0; k < r->numKeywords && k < kGlbPrmKeywords; ++k)
        if (strnicmp(r->keywords[k], keyword, 64) == 0) return k;
    return -1;
}

// Updates the sender's keyword list with a block.
void recordLastValue(GlbPrmEntry* r, const char* blockContext, const char* keyword, const char* data, int format,
                     int count, const GlbDataHdr& h)
{
    // No record exists for a sender whose keyword list was not asked for, and its blocks are then
    // simply not kept.
    if (r == nullptr) return;
    if (blockContext != nullptr && !ctxok(blockContext, r->context)) return;
    const int k = keywordIndexIn(r, keyword);
    if (k < 0) return;
    // The time and stamps belong to the whole record, so its keywords share those of the last
    // listed block, even one whose value is not kept below.
    r->lastSeconds = h.timeStamp;
    r->lastMicros = h.timeStampUSec;
    r->dataStamp = h.dataStamp;
    r->sysStamp = h.sysStamp;
    const int size = elementSize(format);
    // The first value decides the room for this keyword. The count must fit its 8-bit field, so
    // values of more than 255 elements are not kept, nor are empty ones.
    if (r->lastData[k] == nullptr && count <= 255 && size > 0 && count > 0) {
        r->lastFormat[k] = static_cast<uint8_t>(format & 0xff);
        r->lastCount[k] = static_cast<uint8_t>(count);
        r->lastData[k] = static_cast<char*>(std::calloc(static_cast<size_t>(count), static_cast<size_t>(size)));
    }
    if (r->lastData[k] == nullptr) return;
    // Later values are cut to the room of the first: after 10 elements of 4 bytes, one of 15
    // elements stores 40 of its 60 bytes.
    const int room = r->lastCount[k] * elementSize(r->lastFormat[k]);
    const int bytes = std::min(count * size, room);
    if (bytes > 0) std::memcpy(r->lastData[k], data, static_cast<size_t>(bytes));
}

// Frees the data buffer only if the entry allocated it; otherwise it belongs to the subscriber.
// The entry must have left its multicast group before, since its group address is lost here.
void freeEntry(GlbTblEntry* e)
{
    if (e == nullptr) return;
    if (e->ownsBuffer) std::free(e->data);
    std::free(e->convBuffer);
    std::free(e);
}

void joinGroup(GlbTblEntry* e, const unsigned char* group, const char* caption)
{
    const int socket = glbClnSck.load();
    if (socket <= 0) return;
    // The group is noted only when the join worked, so leaveGroup detaches nothing that was not
    // joined.
    if (attachPortToMulticastGroup(socket, gtGCastPort.load(), group, caption) == 0)
        std::memcpy(e->mcastAddr, group, sizeof e->mcastAddr);
}

void leaveGroup(GlbTblEntry* e)
{
    // A zero group means no membership, which makes a second call do nothing.
    if (isAllZero(e->mcastAddr, 16)) return;
    const int socket = glbClnSck.load();
    if (socket > 0) detachPortFromMulticastGroup(socket, gtGCastPort.load(), e->mcastAddr, "globals specific");
    // Cleared after the detach, so during that call globalsGroupUsers still counts this entry as a
    // user of the group.
    std::memset(e->mcastAddr, 0, sizeof e->mcastAddr);
}

// The sender's address and group of a new entry; 0, or 8 when the
// context's globals server is not known (any sender is then accepted).
int locateGlobalsSource(GlbTblEntry* e)
{
    const std::string context = text(e->context);
    const std::string server = text(e->server);
    const FecTblEntry* fec = GetFecAddrFromCache(context.c_str(), server.c_str());
    // The source address stays all zero in the entry, and the receiver reads that as "any sender".
    if (fec == nullptr) return 8;
    std::memcpy(e->srcAddr, fec->netAdr, sizeof e->srcAddr);
    // Servers of protocol 6 and up, or of protocol 0, have a group derived from their own address.
    // With protocols 1 to 5 the common group is joined, and only when the client runs on IPv4. A
    // join that fails does not change the result 0.
    if (fec->kospProtocol > 5 || fec->kospProtocol == 0) {
        const InAddr16 group = fixMcastHaddr(fec->netAdr, (fec->addrFlags & 1) == 0);
        joinGroup(e, group.bytes, "context globals");
        feclog("join multicast group for global %.32s keyword %.64s : %.40s", e->context, e->keyword, fec->strAdr);
    } else if (gAfInet.load() == AF_INET) {
        unsigned char legacy[16] = {};
        inet_pton(AF_INET, "238.1.1.0", legacy);
        joinGroup(e, legacy, "common globals");
    }
    return 0;
}

int serveFromLastUpdate(int i, GlbTblEntry* e, const GlbPrmEntry* r, int64_t seconds, int32_t micros);

// Decides whether a new entry gets a heartbeat, and with it whether the subscribing call waits for
// a first value.
bool watchedKeyword(const char* context, const char* server, const char* keyword)
{
    return isGlobalsLink(context, server, keyword) != 0;
}

// A subscription's entry of the same names: by callback, the caller's open
// one (same callback and buffer) or else a closed one of the same form, noting
// whether another caller's entry is open; otherwise the first one.
struct Match {
    // Index of the chosen entry, -1 when a new slot is needed.
    int index = -1;
    bool open = false;
    // Another subscriber already shows this keyword, so a new entry is created unlisted and
    // dumpGlobals prints the keyword once.
    bool otherOpen = false;
};

Match findSubscription(const char* context, const char* server, const char* keyword, const DTYPE* output,
                       LinkCallback callback, int cbId, bool hasRef)
{
    Match m;
    // Only a null callback together with an explicit id takes the first entry of the names, open
    // or closed. A null callback without an id is matched by form like any other.
    const bool byCallback = callback != nullptr || cbId == kNoCallbackId;
    for (int i = 0; i < nglobals.load(); ++i) {
        GlbTblEntry* e = glbTbl[i];
        if (e == nullptr || !sameNames(e, context, server, keyword)) continue;
        if (!byCallback) {
            m.index = i;
            m.open = e->closed == 0;
            return m;
        }
        // Form means the callback and whether a reference was given; neither the reference's value
        // nor the id is compared.
        const bool sameForm = e->callback == callback && (e->hasRef != 0) == hasRef;
        if (e->closed == 0) {
            // The buffer is part of the identity: the same callback with a different buffer is a
            // separate subscription and gets its own entry.
            if (sameForm && e->data == output->data) {
                m.index = i;
                m.open = true;
                return m;
            }
            // The search goes on after a closed candidate, because the caller's own open entry may
            // stand in a later slot.
            m.otherOpen = true;
        } else if (sameForm && m.index < 0) {
            m.index = i;
        }
    }
    return m;
}

// The entry at index while it is still e; none once a close of the client
// emptied the table (and freed e). Called under the update lock.
const GlbTblEntry* stillListed(int index, const GlbTblEntry* e)
{
    // Only the pointer value is compared; e may be freed already and must not be read before this
    // test has passed.
    return glbTbl != nullptr && index >= 0 && index < nglobals.load() && glbTbl[index] == e ? e : nullptr;
}

// Whether the entry's subscriber has been told once, read under the lock the
// receiver and the supervision write it under; an entry a close took away
// waits for nothing more.
bool notifiedOnce(int index, const GlbTblEntry* e)
{
    // Without the lock the answer is "not yet", so the waiting caller tries again until its own
    // time limit.
    if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) != 0) return false;
    const GlbTblEntry* listed = stillListed(index, e);
    const bool told = listed == nullptr || listed->notifiedOnce != 0;
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    return told;
}

void stampOutput(DTYPE* output, const GlbTblEntry* e)
{
    // Joins the two parts into seconds with a fraction: 100 s and 250000 us become 100.25.
    output->timeStamp = static_cast<double>(e->tsSeconds) + e->tsMicros / 1e6;
    output->dataStamp = e->dataStamp;
    output->systemDataStamp = e->sysStamp;
}

} // namespace

// Decides whether a block sent for one context concerns a record of another. A block without
// context fits any record, and equal names fit. Otherwise the record's last suffix is dropped, so
// block "PLANT" fits record "PLANT.X" unless "X" is a system decoration. The reverse, block
// "PLANT.X" with record "PLANT", does not fit.
int ctxok(const char* blockContext, const char* recordContext)
{
    if (blockContext == nullptr || blockContext[0] == 0) return 1;
    if (recordContext == nullptr) return 0;
    if (strnicmp(blockContext, recordContext, 32) == 0) return 1;
    // A copy, since the suffix is cut off in place and the caller's field must stay whole.
    char record[33] = {};
    std::memcpy(record, recordContext, strnlen(recordContext, 32));
    char* dot = std::strrchr(record, '.');
    if (dot == nullptr) return 0;
    *dot = 0;
    if (isSystemContextDecoration(dot + 1)) return 0;
    return strnicmp(blockContext, record, 32) == 0 ? 1 : 0;
}

// Splits a name into its three parts and returns 54 when it has no valid form. "KEY" gives SITE,
// GLOBALS, KEY; "/A/KEY" gives A, GLOBALS, KEY; "/A/S/KEY" gives A, S, KEY. The name itself is cut
// and trimmed, so callers pass a copy; the outputs need 33, 33 and 65 bytes.
int parseGlobalsKeyword(char* name, char* context, char* server, char* keyword)
{
    if (name == nullptr || context == nullptr || server == nullptr || keyword == nullptr) return 54;
    if (std::strlen(name) > kMaxNameLength) name[kMaxNameLength] = 0;
    strtrm(name);
    // Cuts a part that is too long for its field instead of refusing the name, and terminates it.
    auto put = [](char* out, size_t size, const char* from, size_t n) {
        n = std::min(n, size - 1);
        std::memcpy(out, from, n);
        out[n] = 0;
    };
    if (name[0] != '/') {
        // A name without a leading slash must be a bare keyword; "A/KEY" is refused and not taken
        // for a context and keyword.
        if (std::strchr(name, '/') != nullptr || name[0] == 0) return 54;
        put(context, 33, "SITE", 4);
        put(server, 33, "GLOBALS", 7);
        put(keyword, 65, name, std::strlen(name));
        return 0;
    }
    const char* c = name + 1;
    const char* slash = std::strchr(c, '/');
    if (slash == nullptr || slash == c) return 54;
    put(context, 33, c, static_cast<size_t>(slash - c));
    const char* rest = slash + 1;
    if (const char* second = std::strchr(rest, '/')) {
        // Refuses an empty server as in "/A//KEY" and an empty keyword as in "/A/S/". Further
        // slashes stay in the keyword: "/A/S/K/L" has the keyword "K/L".
        if (second == rest || second[1] == 0) return 54;
        put(server, 33, rest, static_cast<size_t>(second - rest));
        put(keyword, 65, second + 1, std::strlen(second + 1));
    } else {
        if (rest[0] == 0) return 54;
        put(server, 33, "GLOBALS", 7);
        put(keyword, 65, rest, std::strlen(rest));
    }
    return 0;
}

// Whether a keyword can be subscribed to. Keywords of a server other than GLOBALS and SYSTIME pass
// without a question. For the rest the context's keyword list decides; it is fetched on first need
// and kept, so the first call for a context can block on the network.
int isGlobalsParameter(const char* context, const char* server, const char* keyword)
{
    if (context == nullptr || server == nullptr || keyword == nullptr) return 0;
    if (stricmp(server, "GLOBALS") != 0 || stricmp(keyword, "SYSTIME") == 0) return 1;
    // These two names are not subscribable globals; the keyword list itself is read through the
    // property GLOBALS.
    if (stricmp(keyword, "GLOBALS") == 0 || stricmp(keyword, "SRVGLOBALS") == 0) return 0;
    // Looks the context up in the list; it is run only while hLinkLstMutex is held.
    const auto known = [context] {
        GlbPrmEntry* r = glbPrmLst.load();
        while (r != nullptr && strnicmp(r->context, context, 32) != 0) r = r->next;
        return r;
    };
    if (WaitForMutex(hLinkLstMutex, -1) != 0) return 0;
    GlbPrmEntry* r = known();
    if (r == nullptr) {
        // The keywords are asked for without the list's lock: the call runs
        // the client cycle, which takes that lock after the client's.
        ReleaseSystemMutex(hLinkLstMutex);
        auto* fresh = static_cast<GlbPrmEntry*>(std::calloc(1, sizeof(GlbPrmEntry)));
        if (fresh == nullptr) return 0;
        copyName(fresh->context, sizeof fresh->context, context);
        char device[80];
        std::snprintf(device, sizeof device, "/%.32s/%.32s", context, "GLOBALS");
        DTYPE out{};
        out.elementCount = kGlbPrmKeywords;
        out.format = FMT_NAME64;
        out.data = fresh->keywords;
        int code = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Set again for each attempt, because the call hands back the received number of
            // keywords in this same field.
            out.elementCount = kGlbPrmKeywords;
            code = ExecLinkEx(device, "GLOBALS", &out, nullptr, 0x4081, 200);
            // Only code 98 is tried again, with three calls at most; any other code ends the loop
            // at once.
            if (code != 98) break;
        }
        // A failure is not remembered: the record is dropped and the next question for this
        // context asks the server again.
        if (code != 0) {
            std::free(fresh);
            if (kospDebug.load())
                dbglog("isGlobalsParameter /%.32s/%.32s[%.64s] : %.32s", context, server, keyword, cc2str(code));
            return 0;
        }
        // The address ties the list to its sender's packets. While the server is not in the cache
        // it stays zero, and getGlbPrmByIP then never finds this record.
        if (const FecTblEntry* fec = GetFecAddrFromCache(context, "GLOBALS"))
            std::memcpy(fresh->address, fec->netAdr, sizeof fresh->address);
        // Later code uses this number as a loop limit over the fixed keyword array, so what comes
        // back is forced into its range.
        fresh->numKeywords = std::clamp(out.elementCount, 0, kGlbPrmKeywords);
        if (WaitForMutex(hLinkLstMutex, -1) != 0) {
            std::free(fresh);
            return 0;
        }
        // Another caller may have added the context meanwhile: its list stays.
        r = known();
        if (r == nullptr) {
            // The link to the old head is set before the record is published, as readers may walk
            // the list at the same moment without the lock.
            fresh->next = glbPrmLst.load();
            glbPrmLst.store(fresh);
            r = fresh;
        } else {
            std::free(fresh);
        }
    }
    const bool found = keywordIndexIn(r, keyword) >= 0;
    ReleaseSystemMutex(hLinkLstMutex);
    if (!found) return 0;
    msglog(0, "isGlobalsParameter /%.32s/%.32s[%.64s] : TRUE", context, server, keyword);
    return 1;
}

// Tells whether a link's target is really a multicast global. The cheap name tests come first,
// since isGlobalsParameter may have to ask the server.
int isGlobalsLink(const char* context, const char* server, const char* property)
{
    if (server == nullptr || property == nullptr) return 0;
    // The server's name first: every link is asked, few are of these two.
    const bool globals = stricmp(server, "GLOBALS") == 0;
    if (!globals && stricmp(server, "CYCLER") != 0) return 0;
    // Stock properties of kind 3 and names with a wildcard stand for no single global.
    if (kosp::stock::IsStockProperty(property) == 3 || std::strchr(property, '*') != nullptr) return 0;
    if (globals) return isGlobalsParameter(context, server, property);
    // For CYCLER a part of the name is enough, but with exact case: "MyCycleNumber" counts,
    // "cyclenumber" does not.
    return std::strstr(property, "CycleNumber") != nullptr ? 1 : 0;
}

// Opens a subscription, or joins an open one, and returns its index or a negated completion code.
// A buffer given in output is used directly: the receiver writes into it until the entry is
// closed, so it must live that long. With a heartbeat the call waits for the first notification,
// but returns the index even when none came.
int _recvGlobal(const char* name, DTYPE* output, LinkCallback callback, int cbId, void* reference)
{
    if (name == nullptr || output == nullptr) return -cc::parameter_error;
    if (glbClnSck.load() <= 0) hooks::initClient();
    // Waits for one system tick at most, unlike the receiver, so a busy table makes the
    // subscription fail instead of hanging the caller.
    if (WaitForMutex(hSystemGlobalsUpdateMutex, gSystemTick) != 0) return -cc::semaphore_blocked;
    // Gives the lock back on each early return. An explicit release before the wait or before
    // logging makes the destructor's call do nothing.
    struct Unlock {
        bool held = true;
        void release()
        {
            if (held) ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
            held = false;
        }
        ~Unlock() { release(); }
    } unlock;
    if (!gListenForGlobals.load() || glbClnSck.load() <= 0) {
        if (const int rc = ListenForIPNetGlobals(); rc != 0) return -rc;
    }
    if (glbTbl == nullptr) {
        // At least one slot, so a configured capacity of 0 still yields a usable table.
        const int capacity = std::max(1, MaxNumGlobals.load());
        glbTbl = static_cast<GlbTblEntry**>(std::calloc(static_cast<size_t>(capacity), sizeof(GlbTblEntry*)));
        if (glbTbl == nullptr) return -cc::out_of_client_memory;
        GlbTblCapacity.store(capacity);
    }
    char copy[kMaxNameLength + 1];
    std::snprintf(copy, sizeof copy, "%s", name);
    char context[33], server[33], keyword[65];
    if (parseGlobalsKeyword(copy, context, server, keyword) != 0) return -54;
    if (!isGlobalsParameter(context, server, keyword)) return -54;
    const bool watched = watchedKeyword(context, server, keyword);
    const bool hasRef = reference != nullptr;
    bool grouped = false, syncStart = false;
    // Only a subscription with a callback can belong to a group. Id 0x1000 joins the callback's
    // group; 0x100 and 0x1100 join it and also set the group's state.
    if (callback != nullptr) {
        syncStart = cbId == 0x100 || cbId == 0x1100;
        grouped = cbId == 0x1000 || syncStart;
    }
    const Now now = wallClock();
    Match m = findSubscription(context, server, keyword, output, callback, cbId, hasRef);
    int index = m.index;
    int status = 0;
    bool created = false;
    GlbTblEntry* e = nullptr;
    if (index >= 0 && m.open) {
        e = glbTbl[index];
        // The joining caller gets the present value at once, in its own format and buffer.
        if (const int rc = glbcpy(output, e); rc != 0) {
            NotifyGlobalClient(index, rc);
            return -rc;
        }
        output->timeStamp = static_cast<double>(e->tsSeconds);
        // The same callback subscribing again does not add a reference, so one close ends it. A
        // different callback shares the entry and has to close it separately.
        if (e->callback != callback) {
            e->arrivalSeconds = now.seconds;
            e->arrivalMicros = now.micros;
            ++e->refCount;
        }
        status = e->status;
    } else {
        if (index < 0) {
            // Capacity matters only when the table must grow; a closed slot of the same names was
            // already chosen by findSubscription.
            if (nglobals.load() >= GlbTblCapacity.load()) {
                unlock.release();
                msglog(cc::resources_exhausted, "addition globals parameter would exceed globals table capacity (%d)",
                       GlbTblCapacity.load());
                return -cc::resources_exhausted;
            }
            index = nglobals.load();
        }
        created = true;
        e = glbTbl[index];
        // The slot is empty unless an earlier attempt ran out of memory for the data buffer, or a
        // closed entry is taken up again.
        if (e == nullptr) {
            e = static_cast<GlbTblEntry*>(std::calloc(1, sizeof(GlbTblEntry)));
            if (e == nullptr) return -cc::out_of_client_memory;
            glbTbl[index] = e;
        } else {
            // A closed slot keeps nothing of its last subscriber.
            std::free(e->convBuffer);
            if (e->ownsBuffer) std::free(e->data);
            std::memset(e, 0, sizeof *e);
        }
        // Stays closed while it is being filled, so an early return below leaves a slot that the
        // receiver and the lookups for open entries skip.
        e->closed = 1;
        e->refCount = 1;
        // Without an id of the caller's, the table index serves as callback id.
        if (cbId == kNoCallbackId) {
            e->cbId = index;
        } else {
            e->cbId = cbId;
            e->hasCbId = 1;
        }
        copyName(e->context, sizeof e->context, context);
        copyName(e->server, sizeof e->server, server);
        copyName(e->keyword, sizeof e->keyword, keyword);
        e->count = static_cast<int16_t>(std::clamp(output->elementCount, 0, kMaxEntryCount));
        e->format = output->format;
        e->callback = callback;
        e->hasRef = hasRef ? 1 : 0;
        e->reference = reference;
        // The value -1 switches off the wait for a first value at the end of this function.
        e->heartbeat = watched ? GlobalHeartbeat.load() : -1;
        e->listed = m.otherOpen ? 0 : 1;
        e->notifyReady = 1;
        e->bufferBytes = bufferBytesOf(e->count, e->format);
        // A caller without a buffer gets one that belongs to the entry. The pointer put into
        // output is valid only until the entry is closed.
        if (output->data != nullptr) {
            e->data = output->data;
        } else if (e->bufferBytes > 0) {
            e->data = std::calloc(static_cast<size_t>(e->bufferBytes), 1);
            if (e->data == nullptr) return -cc::out_of_client_memory;
            e->ownsBuffer = 1;
            output->data = e->data;
        }
        e->arrivalSeconds = now.seconds;
        e->arrivalMicros = now.micros;
        // Code 8 means that the server's address is unknown. The call then returns -8, yet the
        // entry is opened and takes values from any sender.
        status = locateGlobalsSource(e);
        e->status = static_cast<int16_t>(status);
        // Both counters of the group go up here and come down in CloseGlobalLink.
        if (grouped) {
            e->group = getGrpTblEntry(callback);
            if (e->group != nullptr) {
                e->grouped = 1;
                ++e->group->members;
                ++e->group->outstanding;
                if (syncStart) e->group->state = 1;
            }
        }
        feclog("Listening for global parameter : %.64s", e->keyword);
        e->closed = 0;
        // Raised last, when the entry is complete and open, because lookups such as
        // getGlobalTableIndex read the table without the lock.
        if (index == nglobals.load()) nglobals.store(index + 1);
    }
    // The subscriber is told, and the entry read, under the update lock, as
    // the receiver tells and writes (the lock is recursive: a callback may
    // subscribe again).
    if (status != 0) {
        NotifyGlobalClient(index, status);
        unlock.release();
        if (created) msglog(status, "recvGlobal [%d] %.192s (cbId: %d)", index, name, cbId);
        return -status;
    }
    if (!e->notifiedOnce) {
        // Served from the sender's last values, as the intake would serve it:
        // the new entry itself, not the first subscriber to the keyword.
        if (const GlbPrmEntry* r = getGlbPrmByIP(e->srcAddr); r != nullptr && r->updated) {
            if (serveFromLastUpdate(index, e, r, now.seconds, now.micros) == 0) NotifyGlobalClient(index, 0);
        }
    }
    // Read while the lock is held; once it is released, a close of the client may free the entry.
    const int heartbeat = e->heartbeat;
    unlock.release();
    if (heartbeat > 0) {
        // Bounded as well by the heartbeat window, in case no client cycle
        // supervises the entry.
        const int64_t end = wallClock().seconds + 3LL * heartbeat + 2;
        while (!notifiedOnce(index, e) && ServerExitCondition.load() == 0 && !gClientIsClosing.load() &&
               wallClock().seconds <= end) {
            // Runs with the update lock released, so that a receiver in another thread can write
            // the entry meanwhile.
            clientCycle();
            if (!notifiedOnce(index, e)) usleep(1000);
        }
        // The receiver writes the stamps under the update lock.
        if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) == 0) {
            if (const GlbTblEntry* listed = stillListed(index, e)) stampOutput(output, listed);
            ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
        }
    }
    if (created) msglog(0, "recvGlobal [%d] %.192s (cbId: %d)", index, name, cbId);
    return index;
}

int recvNetGlobal(const char* name, DTYPE* output, LinkCallback callback)
{
    return _recvGlobal(name, output, callback, kNoCallbackId, nullptr);
}

// The id is kept as given and can be looked up again with GetGlobalLinkIdFromCallbackId.
int recvNetGlobalEx(const char* name, DTYPE* output, LinkCallback callback, int cbId)
{
    return _recvGlobal(name, output, callback, cbId, nullptr);
}

int recvNetGlobalEx2(const char* name, DTYPE* output, LinkCallbackRef callback, int cbId, void* reference)
{
    return _recvGlobal(name, output, asLinkCallback(callback), cbId, reference);
}

namespace {
int copyGlobal(DTYPE* output, const GlbTblEntry* e)
{
    // With no buffer on either side there is nothing to copy, and that is no error.
    if (output == nullptr || e == nullptr || output->data == nullptr || e->data == nullptr) return 0;
    const int size = GetFormatSize(e->format);
    // A DEFAULT output counts bytes: 10 elements of 4 bytes need an elementCount of 40, and 32 is
    // refused with nothing copied. An entry still DEFAULT itself has had no value yet.
    if (output->format == FMT_DEFAULT) {
        const int bytes = e->format == FMT_DEFAULT ? 0 : e->count * size;
        if (output->elementCount < bytes) return cc::buffer_too_small;
        if (bytes > 0 && output->data != e->data)
            std::memmove(output->data, e->data, static_cast<size_t>(std::min(bytes, e->bufferBytes)));
        return 0;
    }
    if (e->format == FMT_DEFAULT) return 0;
    // Lowered before the test for a shared buffer, so a caller whose buffer the entry writes
    // directly also learns the real count.
    if (e->count < output->elementCount) output->elementCount = e->count;
    const int n = std::min<int>(output->elementCount, e->count);
    if (n <= 0 || output->data == e->data) return 0;
    if (output->format == e->format) {
        const int bytes = std::min(n * size, e->bufferBytes);
        if (bytes > 0) std::memmove(output->data, e->data, static_cast<size_t>(bytes));
        return 0;
    }
    // Counts only whole elements that lie inside the entry's buffer, so the conversion does not
    // read past its end.
    const int fit = size > 0 ? std::min(n, e->bufferBytes / size) : 0;
    return fit > 0 ? reformat(output->data, output->format, e->data, e->format, fit) : 0;
}
} // namespace

int glbcpy(DTYPE* output, const GlbTblEntry* e)
{
    // The receiver writes the entry's buffer under the update lock (held
    // already by a subscription that copies; the lock is recursive).
    if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) != 0) return cc::mutex_error;
    const int code = copyGlobal(output, e);
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    return code;
}

// Brings a block header into the current layout and returns the step to the data. Level 4 headers
// are rebuilt field by field; they carry no interval, so it becomes 0. Source may be unaligned
// inside the packet, hence the copy into a local first.
int prepIncomingGCastHeader(char* destination, const char* source, int level)
{
    if (level != 4) {
        std::memmove(destination, source, sizeof(GlbDataHdr));
        return kBlockHeaderSize;
    }
    GlbDataHdr4 old;
    std::memcpy(&old, source, sizeof old);
    GlbDataHdr h{};
    std::memcpy(h.keyword, old.keyword, sizeof h.keyword);
    h.size = old.size;
    h.format = old.format;
    h.status = old.status;
    h.interval = 0;
    h.dataStamp = old.dataStamp;
    h.sysStamp = old.sysStamp;
    h.timeStamp = old.timeStamp;
    // Stamps come from the wire: computed wide, so a wild one cannot overflow.
    h.timeStampUSec = static_cast<int32_t>(static_cast<int64_t>(old.timeStampMSec) * 1000 + old.timeStampUSEC);
    std::memcpy(destination, &h, sizeof h);
    return kBlockHeaderSize;
}

// Answers 0 for an entry that takes values from any sender, and for an index without an entry.
int globalsSourceKnown(int index)
{
    const GlbTblEntry* e = entryAt(index);
    return e != nullptr && !isAllZero(e->srcAddr, 16) ? 1 : 0;
}

GlbPrmEntry* getGlbPrmByIP(const unsigned char* address)
{
    // A zero address is refused, or it would match records whose server address is still unknown.
    if (address == nullptr || isAllZero(address, 16)) return nullptr;
    for (GlbPrmEntry* r = glbPrmLst.load(); r != nullptr; r = r->next)
        if (std::memcmp(r->address, address, 16) == 0) return r;
    return nullptr;
}

// Takes one globals packet apart and delivers its blocks to the matching entries. Each block is
// checked against the received length before its data is touched. The first bad one ends the
// packet with a code, but the blocks before it are already delivered.
int getGlobalUpdate(const sockaddr* from, const char* packet, int length)
{
    if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) != 0) return cc::mutex_error;
    int code = 0;
    int level = 0;
    if (gClientIsClosing.load()) {
        code = cc::not_initialized;
    } else {
        unsigned char sender[16];
        senderAddress(from, sender);
        GlbPrmEntry* record = getGlbPrmByIP(sender);
        ReqHdrStruct hdr{};
        code = packet == nullptr ? cc::invalid_data : prepIncomingRequestHdr(&hdr, packet, length);
        if (code == 0) {
            level = hdr.kospProtocol;
            if (level != 7 && level != 4) code = cc::illegal_protocol;
        }
        const int start = static_cast<int>(hdr.headerSizeBytes);
        // The announced number of blocks must fit the packet by headers alone: with 1000 bytes and
        // a 40-byte request header, 960 / 88 allows 10 blocks.
        if (code == 0 && (hdr.numberSegments < 0 || hdr.numberSegments > (length - start) / kBlockHeaderSize))
            code = cc::invalid_data;
        const Now arrival = wallClock();
        int offset = start;
        for (int b = 0; code == 0 && b < hdr.numberSegments; ++b) {
            if (length - offset < kBlockHeaderSize) {
                code = cc::invalid_data;
                break;
            }
            GlbDataHdr h;
            prepIncomingGCastHeader(reinterpret_cast<char*>(&h), packet + offset, level);
            const int format = formatFromWire(h.format);
            const int size = GetFormatSize(format);
            if (size < 0) {
                code = cc::illegal_format;
                break;
            }
            if (h.size < 0) {
                code = cc::invalid_data;
                break;
            }
            const int bytes = h.size * size;
            // The data must lie wholly in the packet: with 120 bytes left, 32 remain after the
            // header, enough for 8 elements of 4 bytes but not for 9.
            if (bytes > length - offset - kBlockHeaderSize) {
                code = cc::invalid_data;
                break;
            }
            const char* data = packet + offset + kBlockHeaderSize;
            // Advanced before anything can skip the block, so that a continue goes on with the
            // next header.
            offset += kBlockHeaderSize + bytes;
            // One byte longer than the longest keyword, so a keyword that fills its field still
            // ends in a zero.
            char name[65] = {};
            std::memcpy(name, h.keyword, sizeof h.keyword);
            const char* keyword = name;
            char blockContext[65] = {};
            const char* context = nullptr;
            // "/PLANT/KEY" names its context, and "KEY" alone fits any. A leading slash without a
            // second one is malformed, and only that block is skipped.
            if (name[0] == '/') {
                const char* slash = std::strchr(name + 1, '/');
                if (slash == nullptr) continue;
                std::memcpy(blockContext, name + 1, static_cast<size_t>(slash - name - 1));
                context = blockContext;
                keyword = slash + 1;
            }
            // Kept even when nobody listens to the keyword now, so that a later subscriber can be
            // served from it.
            recordLastValue(record, context, keyword, data, format, h.size, h);
            // The count is read anew each round, since a callback may add a subscription. All
            // matching entries are served, not just the first.
            for (int i = 0; i < nglobals.load() && code == 0; ++i) {
                GlbTblEntry* e = glbTbl[i];
                if (e == nullptr || e->closed) continue;
                if (!ctxok(context, e->context) || strnicmp(e->keyword, keyword, 64) != 0) continue;
                // An entry with a known server takes blocks from that address only; one without
                // accepts the block from any sender.
                if (!isAllZero(e->srcAddr, 16) && std::memcmp(e->srcAddr, sender, 16) != 0) continue;
                // A block older than the entry's value is dropped; one with an equal time is still
                // delivered.
                if (e->tsSeconds > h.timeStamp) continue;
                e->endianness = static_cast<int16_t>(hdr.endianness);
                bool overflow = false;
                deliverValue(i, e, data, format, h.size, h.status, h.timeStamp, h.timeStampUSec, h.dataStamp,
                             h.sysStamp, arrival, &overflow);
                // The rest of the packet is not read.
                if (overflow) code = cc::buffer_too_small;
            }
        }
        // Set also after a packet that ended early; whether a keyword really has a value is
        // checked again when it is served.
        if (record != nullptr) record->updated = 1;
    }
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    if (kospDebug.load() >= 3 || (errorDebug.load() && code != 0)) {
        dbglog("Received globals packet (header protocol %d)", level);
        if (code != 0) dbglog("ERR: %.32s", cc2str(code));
    }
    return code;
}

namespace {

// Serves entry i from the last value its sender's keyword list keeps: 0, 8
// when the list has none, or the delivery's code. The subscriber is told by
// the caller.
int serveFromLastUpdate(int i, GlbTblEntry* e, const GlbPrmEntry* r, int64_t seconds, int32_t micros)
{
    const int k = r != nullptr ? keywordIndexIn(r, e->keyword) : -1;
    // The keyword is not listed, or no value of it was small enough to be kept or has arrived yet.
    if (k < 0 || r->lastData[k] == nullptr) return 8;
    const int format = formatFromWire(r->lastFormat[k]);
    // The value is delivered with status 0 and the sender's kept stamps, while the arrival time is
    // the one the caller passed.
    const int result = deliverValue(i, e, r->lastData[k], format, r->lastCount[k], 0, r->lastSeconds, r->lastMicros,
                                    r->dataStamp, r->sysStamp, Now{seconds, micros}, nullptr, false);
    return result < 0 ? cc::out_of_client_memory : result;
}

} // namespace

// Serves the first open entry with this keyword and source address, and only that one. The keyword
// is compared with case, and an entry that accepts any sender is not served, because its address
// is zero. Result 8 means that nothing was found; the subscriber is not notified here.
int getGlobalFromLastUpdate(const char* keyword, const unsigned char* address, int64_t seconds, int32_t micros)
{
    GlbPrmEntry* r = getGlbPrmByIP(address);
    if (r == nullptr || keyword == nullptr) return 8;
    // The receiver writes the entries and the last values under this lock.
    if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) != 0) return cc::mutex_error;
    int code = 8;
    for (int i = 0; i < nglobals.load(); ++i) {
        GlbTblEntry* e = glbTbl[i];
        if (e == nullptr || e->closed || strncmp(e->keyword, keyword, 64) != 0) continue;
        if (std::memcmp(e->srcAddr, address, 16) != 0) continue;
        code = serveFromLastUpdate(i, e, r, seconds, micros);
        break;
    }
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    return code;
}

// Drops one reference and closes the entry with the last one. Closing a closed entry again returns
// 0 and changes nothing. The slot keeps its names, by which a later subscription finds it.
int CloseGlobalLink(int index)
{
    if (index < 0 || index >= nglobals.load() || glbTbl == nullptr) return cc::invalid_link_handle;
    if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) != 0) return cc::mutex_error;
    if (GlbTblEntry* e = glbTbl[index]; e != nullptr && !e->closed) {
        if (--e->refCount <= 0) {
            e->refCount = 0;
            // Done before the entry is marked closed, while its group address is still set.
            leaveGroup(e);
            if (e->grouped && e->group != nullptr && e->group->members > 0) {
                --e->group->members;
                if (e->group->outstanding > 0) --e->group->outstanding;
            }
            e->grouped = 0;
            e->group = nullptr;
            e->closed = 1;
            e->linkIndex = 0;
            // Ends the life of a buffer the entry allocated, also for callers that got its pointer
            // in output; a subscriber's own buffer is only let go.
            if (e->ownsBuffer) std::free(e->data);
            e->ownsBuffer = 0;
            e->data = nullptr;
            e->bufferBytes = 0;
        }
    }
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    return 0;
}

// Drops one reference from each open entry of the name, whatever its callback. If no open entry is
// found, the keyword counts as invalid.
int CloseNetGlobal(const char* name)
{
    if (name == nullptr) return 54;
    char copy[kMaxNameLength + 1];
    std::snprintf(copy, sizeof copy, "%s", name);
    char context[33], server[33], keyword[65];
    if (parseGlobalsKeyword(copy, context, server, keyword) != 0) return 54;
    bool found = false;
    for (int i = getGlobalTableIndex(0, context, server, keyword); i >= 0;
         i = getGlobalTableIndex(i + 1, context, server, keyword)) {
        if (glbTbl[i]->closed) continue;
        found = true;
        CloseGlobalLink(i);
    }
    return found ? 0 : cc::invalid_keyword;
}

// Finds closed entries too, so callers check. To walk all entries of the same names, pass the last
// result plus one as first.
int getGlobalTableIndex(int first, const char* context, const char* server, const char* keyword)
{
    if (context == nullptr || server == nullptr || keyword == nullptr) return -1;
    for (int i = std::max(first, 0); i < nglobals.load(); ++i) {
        const GlbTblEntry* e = entryAt(i);
        if (e != nullptr && sameNames(e, context, server, keyword)) return i;
    }
    return -1;
}

// The first open entry of the name; -54 for a name that cannot be parsed, -1 when none is open.
int GetGlobalLinkId(const char* name)
{
    if (name == nullptr) return -54;
    char copy[kMaxNameLength + 1];
    std::snprintf(copy, sizeof copy, "%s", name);
    char context[33], server[33], keyword[65];
    if (parseGlobalsKeyword(copy, context, server, keyword) != 0) return -54;
    for (int i = getGlobalTableIndex(0, context, server, keyword); i >= 0;
         i = getGlobalTableIndex(i + 1, context, server, keyword))
        if (!glbTbl[i]->closed) return i;
    return -1;
}

// Returns the first entry with this id, even a closed one, since a close leaves the id in its
// slot.
int GetGlobalLinkIdFromCallbackId(int cbId)
{
    for (int i = 0; i < nglobals.load(); ++i) {
        const GlbTblEntry* e = entryAt(i);
        if (e != nullptr && e->cbId == cbId) return i;
    }
    return -1;
}

GlbTblEntry* GetGlobalListElement(int index)
{
    // One copy for the whole process: the next call overwrites it, and its data pointer still
    // refers to the live entry's buffer.
    static GlbTblEntry copy;
    const GlbTblEntry* e = entryAt(index);
    if (e == nullptr || e->closed) return nullptr;
    copy = *e;
    return &copy;
}

// Returns the live entry and not a copy. The keyword must match with case, the context without; a
// null context accepts any.
GlbTblEntry* getGlobalFromKeyword(const char* context, const char* keyword)
{
    if (keyword == nullptr) return nullptr;
    for (int i = 0; i < nglobals.load(); ++i) {
        GlbTblEntry* e = entryAt(i);
        if (e == nullptr || e->closed || strncmp(e->keyword, keyword, 64) != 0) continue;
        if (context != nullptr && strnicmp(e->context, context, 32) != 0) continue;
        return e;
    }
    return nullptr;
}

int ListenForNetGlobals() { return ListenForIPNetGlobals(); }

// Values of 0 or less are ignored, still with result 0. Entries that exist keep the heartbeat they
// were created with.
int SetGlobalsHeartbeat(int heartbeat)
{
    if (heartbeat > 0) GlobalHeartbeat.store(heartbeat);
    return 0;
}

int GetGlobalsHeartbeat() { return GlobalHeartbeat.load(); }

// Takes effect when the next table is allocated, that is before the first subscription or after
// the table was freed.
int SetGlobalsTableCapacity(int capacity)
{
    if (capacity >= 0) MaxNumGlobals.store(capacity);
    return 0;
}

// The size of the existing table, so 0 before the first subscription whatever was set.
int GetGlobalsTableCapacity() { return GlbTblCapacity.load(); }

// Time of the sender's stamp, not of arrival; 0.0 without an entry or before a first value.
double GetGlobalsTimeStamp(int index)
{
    const GlbTblEntry* e = entryAt(index);
    return e == nullptr ? 0.0 : static_cast<double>(e->tsSeconds) + e->tsMicros / 1e6;
}

double GetGlobalsTimeStampFromCallbackId(int cbId)
{
    const int i = GetGlobalLinkIdFromCallbackId(cbId);
    return i < 0 ? 0.0 : GetGlobalsTimeStamp(i);
}

int GetLastGlobalDataSize(int index)
{
    // Index -1 asks for the latest delivery to any entry.
    if (index == -1) return gLastGlobalDataSize.load();
    const GlbTblEntry* e = entryAt(index);
    return e == nullptr ? -cc::invalid_link_handle : e->lastDataSize;
}

// An unknown id falls back to the latest delivery to any entry instead of an error.
int GetLastGlobalDataSizeFromCallbackId(int cbId)
{
    const int i = GetGlobalLinkIdFromCallbackId(cbId);
    return i < 0 ? gLastGlobalDataSize.load() : GetLastGlobalDataSize(i);
}

// For a subscription opened with DEFAULT this becomes the sender's format once a value has
// arrived.
int GetGlobalDataType(int index)
{
    const GlbTblEntry* e = entryAt(index);
    return e == nullptr ? -cc::invalid_link_handle : e->format;
}

int GetGlobalDataTypeFromCallbackId(int cbId)
{
    const int i = GetGlobalLinkIdFromCallbackId(cbId);
    return i < 0 ? -cc::invalid_index : GetGlobalDataType(i);
}

int GetGlobalsSystemStamp(int index)
{
    // A negative index asks for a newly made system stamp instead of an entry's;
    // GetGlobalsDataStamp answers 0 there.
    if (index < 0) return MakeSystemDataStamp();
    const GlbTblEntry* e = entryAt(index);
    return e == nullptr ? -cc::invalid_link_handle : e->sysStamp;
}

int GetGlobalsDataStamp(int index)
{
    if (index < 0) return 0;
    const GlbTblEntry* e = entryAt(index);
    return e == nullptr ? -cc::invalid_link_handle : e->dataStamp;
}

void dumpGlobals()
{
    const bool receiving = nglobals.load() > 0 && glbTbl != nullptr;
    if (receiving) {
        ttyoutput("Globals received :");
        std::string values(kDataDumpSize, '\0');
        char group[48], source[48], t1[64], t2[64];
        for (int i = 0; i < nglobals.load(); ++i) {
            const GlbTblEntry* e = glbTbl[i];
            // An unlisted entry repeats a keyword that another open entry showed when it was
            // created.
            if (e == nullptr || e->closed || !e->listed) continue;
            values[0] = 0;
            if (e->data != nullptr && e->format != FMT_DEFAULT)
                prepDataDump(values.data(), e->data, std::min<int>(e->count, 10), e->format, 0);
            ttyoutput("%.64s (%d) : %.256s", e->keyword, e->status, values.c_str());
            // Addresses fill their field from the first byte, so the IPv4 form reads just the
            // first 4 of the 16.
            const int family = gAfInet.load() == AF_INET6 ? AF_INET6 : AF_INET;
            if (inet_ntop(family, e->mcastAddr, group, sizeof group) == nullptr) group[0] = 0;
            if (inet_ntop(family, e->srcAddr, source, sizeof source) == nullptr) source[0] = 0;
            ttyoutput("  multicast group: %.40s", group);
            ttyoutput("  multicast source: %.40s", source);
            ttyoutput("  last update: %s",
                      GetDataTimeStringEx(0, t1, static_cast<double>(e->arrivalSeconds) + e->arrivalMicros / 1e6));
            ttyoutput("  last timestamp: %s",
                      GetDataTimeStringEx(0, t2, static_cast<double>(e->tsSeconds) + e->tsMicros / 1e6));
        }
    }
    // Called even when globals were received; its result only decides whether the closing line is
    // printed.
    const bool sending = hooks::listSentGlobals() > 0;
    if (!receiving && !sending) ttyoutput("neither receiving nor sending globals!");
}

// Frees all entries, so pointers to them become invalid; a waiting subscriber notices that through
// stillListed. With freeTable 0 the empty slot array and its capacity stay for new subscriptions.
void flushGlobalsTable(int freeTable)
{
    if (glbTbl != nullptr) {
        // Goes over the whole capacity and not just nglobals, since an attempt that ran out of
        // memory can leave an entry just past the count.
        for (int i = 0; i < GlbTblCapacity.load(); ++i) {
            // A subscription still open leaves its group: the socket
            // would otherwise stay in it.
            if (glbTbl[i] != nullptr) leaveGroup(glbTbl[i]);
            freeEntry(glbTbl[i]);
            glbTbl[i] = nullptr;
        }
        if (freeTable) {
            std::free(glbTbl);
            glbTbl = nullptr;
            GlbTblCapacity.store(0);
        }
    }
    nglobals.store(0);
}

namespace {

void freeKeywordLists(GlbPrmEntry* r)
{
    while (r != nullptr) {
        // Read before the record holding it is freed.
        GlbPrmEntry* next = r->next;
        for (char* d : r->lastData) std::free(d);
        std::free(r);
        r = next;
    }
}

} // namespace

void freeNetGlobals()
{
    // The receiver is told to stop; a packet it still reads holds the
    // update mutex and a keyword list it found, so the lists are detached
    // first (no new reader finds them) and freed once that mutex is had.
    stopGlobalsThread(glbClnSck.load());
    GlbPrmEntry* lists = nullptr;
    // If this lock fails, lists stays null: the keyword lists remain in place and only the table
    // is emptied below.
    if (WaitForMutex(hLinkLstMutex, -1) == 0) {
        lists = glbPrmLst.exchange(nullptr);
        ReleaseSystemMutex(hLinkLstMutex);
    }
    if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) != 0) {
        // Not had: a reader may still be inside; leaving them is safer.
        return;
    }
    freeKeywordLists(lists);
    // Done under the update lock, so neither the receiver nor a waiting subscriber can be looking
    // at an entry as it is freed.
    flushGlobalsTable(1);
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
}

// Compares only as many bytes as an address of the current family has. A closed entry has normally
// left its group, so its zeroed field matches no real group.
int globalsGroupUsers(const unsigned char* group, int onlyOpen)
{
    int users = 0;
    const int n = gInAdrLen.load();
    for (int i = 0; i < nglobals.load(); ++i) {
        const GlbTblEntry* e = entryAt(i);
        if (e == nullptr || (onlyOpen && e->closed)) continue;
        if (std::memcmp(e->mcastAddr, group, static_cast<size_t>(n)) == 0) ++users;
    }
    return users;
}

namespace {

void registerGlobalsConsoleRows()
{
    using namespace kosp::console;
    registerGetRow({"globals", get_rank::globals, RowCondition::None, [](const GetRequest&) { dumpGlobals(); }});
}

} // namespace

void installGlobalsHooks()
{
    // The hook has no result, so the code of a refused packet is dropped here; getGlobalUpdate has
    // logged it if debugging is on.
    hooks::getGlobalUpdate.install(
        [](const sockaddr* from, const char* packet, int length) { getGlobalUpdate(from, packet, length); });
    registerGlobalsConsoleRows();
    installTriggerHooks();
}

namespace kosp::client::detail {

// Empties the table and the keyword lists and sets the tunable values back to their initial ones.
// It takes no lock, unlike freeNetGlobals, so no receiver or subscriber may be active meanwhile.
void resetGlobalsState()
{
    flushGlobalsTable(1);
    freeKeywordLists(glbPrmLst.exchange(nullptr));
    MaxNumGlobals.store(100);
    GlobalHeartbeat.store(1);
    gLastGlobalDataSize.store(0);
}

} // namespace kosp::client::detail
