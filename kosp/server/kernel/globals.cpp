/*
 * Keeps a table of named global variables and sends their values over the network, several to a
 * packet. The first sendNetGlobal call for a name registers an entry, which holds a pointer to the
 * caller's data and a private copy of the last value sent; a later accepted call for that name
 * starts a send pass at once. doGCast is that pass: it walks the table, picks the entries that are
 * due, packs them and runs their callbacks. Sending, stamping and listing hold the kernel mutex,
 * while setup and teardown take no lock. initGlobalsTable must have run before a global can be
 * registered.
 */
#include "kosp/server/kernel/globals.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "kosp/net/headers.h"
#include "kosp/net/server_transport.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/runtime/value_utils.h"
#include "kosp/server/kernel/kernel_detail.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/model.h"

namespace kosp::server {

GCastTblEntry** gcastTbl = nullptr;
std::atomic<int> ngcasts{0};
std::atomic<int> gIsGlobalsServer{0};
std::atomic<int> GCastTblCapacity{100};
std::atomic<int> MaxNumGCasts{100};
std::atomic<int> gGlobalsProtocol{kGlobalsProtocol};

namespace {

constexpr int kBlockHeaderSize = 88;
// Both header layouts have the same size, so the block arithmetic in doGCast holds for either
// protocol level.
static_assert(sizeof(GlbDataHdr) == kBlockHeaderSize && sizeof(GlbDataHdr4) == kBlockHeaderSize);

// Registration and update of an entry hold the kernel mutex, which every
// send pass holds too; it is recursive, so a callback or a module call may
// send a global from the same thread. An application thread waits at most
// this long for a pass to end.
constexpr int kTableWaitMs = 1000;

int headerSize(int level) { return level == kGlobalsProtocol ? sizeof(ReqHdrStruct) : sizeof(PktHdrStruct); }

// Only the first 64 characters count, so two names that agree that far are the same global. The
// caller holds the kernel mutex.
GCastTblEntry* findGlobal(const char* keyword)
{
    for (int i = 0; i < ngcasts.load(); ++i)
        if (gcastTbl[i] != nullptr && std::strncmp(gcastTbl[i]->keyword, keyword, 64) == 0) return gcastTbl[i];
    return nullptr;
}

// An interval or heartbeat of up to 20 is given in seconds.
int toMilliseconds(int value) { return value <= 20 ? value * 1000 : value; }

int elapsedSinceSend(const timeval& last, const timeval& now)
{
    // A zero time marks an entry that has not been sent yet, or one that sendNetGlobal wants sent
    // again.
    if (last.tv_sec == 0 && last.tv_usec == 0) return 65535;
    const long long seconds = static_cast<long long>(now.tv_sec) - last.tv_sec;
    // The range check on whole seconds comes before the multiplication, so a clock jump in either
    // direction counts as a long wait.
    if (seconds > 65535 || seconds < -65535) return 65535;
    // The microsecond part may be negative: from 10.9 s to 12.1 s gives 2000 - 800 = 1200 ms.
    const long long ms = seconds * 1000 + (now.tv_usec - last.tv_usec) / 1000;
    return ms > 65535 ? 65535 : static_cast<int>(ms);
}

void freeEntry(GCastTblEntry* e)
{
    if (e == nullptr) return;
    // The copy comes from calloc and the entry from new, so each goes back its own way. The data
    // pointer belongs to the caller and is left alone.
    std::free(e->copy);
    delete e;
}

int registerGlobal(const char* keyword, const DTYPE* value, GCastCallback callback, int interval, int heartbeat,
                   double tolerance, GCastTblEntry** out)
{
    // Slots are handed out in order and not reused until the table is freed, so the index returned
    // to the caller stays valid.
    const int slot = ngcasts.load();
    if (slot >= GCastTblCapacity.load()) return -cc::resources_exhausted;
    auto* e = new (std::nothrow) GCastTblEntry();
    if (e == nullptr) return -cc::out_of_server_memory;
    fillField(e->keyword, sizeof e->keyword, keyword);
    e->count = static_cast<uint16_t>(value->elementCount);
    // The capacity is fixed here and sizes the copy. Later sends may carry fewer elements but not
    // more.
    e->capacity = e->count;
    e->format = value->format;
    e->callback = callback;
    e->index = slot;
    // An interval of 5 becomes 5000 ms, while 50 stays 50 ms. Zero stays zero, which doGCast takes
    // as no periodic sending.
    e->interval = toMilliseconds(interval);
    e->heartbeat = toMilliseconds(heartbeat);
    e->tolerance = tolerance;
    const size_t bytes = static_cast<size_t>(e->capacity) * static_cast<size_t>(GetFormatSize(e->format));
    // An empty global still gets one byte, so a null result can only mean that the allocation
    // failed.
    e->copy = static_cast<char*>(std::calloc(1, bytes > 0 ? bytes : 1));
    if (e->copy == nullptr) {
        delete e;
        return -cc::out_of_client_memory;
    }
    e->registrationTime = std::time(nullptr);
    feclog("GLOBAL %.64s (%d bytes) : %.32s", e->keyword, static_cast<int>(bytes), "registered");
    // Polling has to be at least as fast as the quickest global. With a deadband of 100 and a
    // polling limit of 1000, an interval of 50 lowers both to 50; with a deadband of 20 only the
    // limit changes. Nothing here raises them again.
    if (e->interval > 0 && e->interval < MaxPollingRate.load()) {
        if (e->interval < gSystemCycleDeadband.load()) {
            feclog("adjust cycle deadband (due to net global send) from %d to %d msec", gSystemCycleDeadband.load(),
                   e->interval);
            gSystemCycleDeadband.store(e->interval);
        }
        MaxPollingRate.store(static_cast<int16_t>(e->interval));
        feclog("adjust maximum polling interval to %d msec", e->interval);
    }
    // The slot is filled before the count goes up, so a loop bounded by ngcasts does not reach an
    // empty slot.
    gcastTbl[slot] = e;
    ngcasts.store(slot + 1);
    gIsGlobalsServer.store(1);
    *out = e;
    return slot;
}

// The request header and the packet's blocks go out; the send's result.
int sendPacket(int level, char* packet, int length, int blocks)
{
    // The extra zero byte ends the string even when gGlbType fills its whole array.
    char type[sizeof gGlbType + 1] = {};
    std::memcpy(type, gGlbType, sizeof gGlbType);
    // The client's first start may be writing the caller name meanwhile.
    char user[sizeof gUserName] = {};
    copyUserName(user);
    prepOutgoingRequestHdr(level, length, blocks, user, type, packet);
    return sendIPgcast(packet, length);
}

} // namespace

int prepOutgoingGCastHeader(int level, const char* header, char* out)
{
    GlbDataHdr h;
    // Working from a local copy lets header and out overlap and puts no alignment demand on either
    // buffer.
    std::memcpy(&h, header, sizeof h);
    if (level != kLegacyGlobalsProtocol) {
        std::memmove(out, header, sizeof h);
        return kBlockHeaderSize;
    }
    GlbDataHdr4 legacy{};
    std::memcpy(legacy.keyword, h.keyword, sizeof legacy.keyword);
    legacy.size = h.size;
    legacy.format = h.format;
    legacy.status = h.status;
    // The legacy layout splits the fraction in two: 123456 microseconds become 456 here and 123 in
    // timeStampMSec.
    legacy.timeStampUSEC = static_cast<int16_t>(h.timeStampUSec % 1000);
    legacy.dataStamp = h.dataStamp;
    legacy.sysStamp = h.sysStamp;
    legacy.timeStamp = h.timeStamp;
    legacy.timeStampMSec = h.timeStampUSec / 1000;
    std::memcpy(out, &legacy, sizeof legacy);
    return kBlockHeaderSize;
}

// Returns the slot index, or a negated completion code. Callback, interval, heartbeat and
// tolerance count only at registration and are ignored for a known name. A new global is not sent
// here but waits for the next doGCast pass.
int sendNetGlobal(const char* keyword, const DTYPE* value, GCastCallback callback, int interval, int heartbeat,
                  double tolerance)
{
    // Negative, as every refusal here: the caller must not mistake it for a slot.
    if (!ServerInitialized.load()) return -cc::call_not_ready;
    if (const int rc = WaitForMutex(hSystemKernelMutex, kTableWaitMs); rc != 0) return -cc::semaphore_blocked;
    if (gcastTbl == nullptr) {
        ReleaseSystemMutex(hSystemKernelMutex);
        feclogEx(kLogError, "sending globals not enabled !");
        return -cc::not_allocated;
    }
    if (keyword == nullptr || value == nullptr || value->data == nullptr || value->elementCount < 0) {
        ReleaseSystemMutex(hSystemKernelMutex);
        return -cc::parameter_error;
    }
    GCastTblEntry* e = findGlobal(keyword);
    const bool known = e != nullptr;
    int result = 0;
    if (!known) {
        result = registerGlobal(keyword, value, callback, interval, heartbeat, tolerance, &e);
    } else if (value->elementCount > e->capacity) {
        result = -cc::array_dimension_error;
    } else if (value->format != e->format) {
        result = -cc::illegal_format;
    } else if (e->sending.load()) {
        // The mutex is recursive, so it does not stop a callback from updating the very entry
        // being sent. This flag does.
        result = -cc::semaphore_blocked;
    } else {
        e->count = static_cast<uint16_t>(value->elementCount);
        result = e->index;
    }
    if (result >= 0) {
        // Only the pointer is kept, and later passes read through it, so the caller's buffer must
        // outlive the entry.
        e->data = value->data;
        e->userStamp = value->dataStamp;
        e->sysStamp = value->systemDataStamp != 0 ? value->systemDataStamp : MakeSystemDataStamp();
        if (known) {
            // Clearing the time makes the entry look unsent, so the pass below takes it even if
            // its value is unchanged or it has no interval.
            e->lastSend = timeval{};
            timeval now;
            gettimeofday(&now, nullptr);
            doGCast(&now);
        }
    }
    ReleaseSystemMutex(hSystemKernelMutex);
    return result;
}

int sendNetGlobalEx(const char* context, const char* keyword, const DTYPE* value, GCastCallback callback,
                    int interval, int heartbeat, double tolerance)
{
    if (keyword == nullptr) return -cc::parameter_error;
    char name[128];
    // Context "PUMP" and keyword "SPEED" give "/PUMP/SPEED". The whole name is then cut to 64
    // characters, so a full 32-character context leaves room for 30 of the keyword.
    std::snprintf(name, sizeof name, "/%.32s/%.64s", context != nullptr && context[0] != 0 ? context : gDeviceContext,
                  keyword);
    name[64] = 0;
    return sendNetGlobal(name, value, callback, interval, heartbeat, tolerance);
}

// Changes the stamps without starting a send; they go out with the next one unless sendNetGlobal
// replaces them first. Codes are positive here, unlike those of sendNetGlobal.
int AssignDataStampsToGlobal(const char* keyword, int userStamp, int systemStamp)
{
    if (keyword == nullptr) return cc::parameter_error;
    if (WaitForMutex(hSystemKernelMutex, kTableWaitMs) != 0) return cc::semaphore_blocked;
    GCastTblEntry* e = gcastTbl != nullptr ? findGlobal(keyword) : nullptr;
    if (e != nullptr) {
        e->userStamp = userStamp;
        e->sysStamp = systemStamp;
    }
    ReleaseSystemMutex(hSystemKernelMutex);
    return e != nullptr ? 0 : cc::invalid_keyword;
}

void SetSendLegacyGlobals(int on) { gGlobalsProtocol.store(on ? kLegacyGlobalsProtocol : kGlobalsProtocol); }
int GetGlobalsProtocol() { return gGlobalsProtocol.load(); }

// The return value reports on the mutex, not on the sends.
int doGCast(const timeval* time)
{
    const double stamp = makeDataTimeStamp();
    const int32_t seconds = static_cast<int32_t>(std::floor(stamp));
    // Rounding can reach a full 1000000, for instance from 0.9999996, so the result is held below
    // one second.
    const int32_t micros = std::min(static_cast<int32_t>(std::lround((stamp - seconds) * 1e6)), 999999);
    if (const int rc = WaitForMutex(hSystemKernelMutex, gSystemTick); rc != 0) return rc;
    // Read once, so that a protocol switch during the pass cannot mix header sizes or layouts
    // within a packet.
    const int level = gGlobalsProtocol.load();
    const int start = headerSize(level);
    // On the stack: a callback may send a global, which runs a pass of its
    // own on this thread.
    char packet[kGCastMaxPayload];
    int used = start;
    int blocks = 0;
    // Holds the result of the last packet flushed in this pass, and 0 until there has been one.
    int code = 0;
    const int n = gcastTbl != nullptr ? ngcasts.load() : 0;
    for (int i = 0; i < n; ++i) {
        GCastTblEntry* e = gcastTbl[i];
        if (e == nullptr || e->data == nullptr) continue;
        const bool sentBefore = e->lastSend.tv_sec != 0 || e->lastSend.tv_usec != 0;
        // Without both an interval and a heartbeat, an entry goes out once per sendNetGlobal call.
        if (sentBefore && (e->interval <= 0 || e->heartbeat <= 0)) continue;
        const int elementSize = GetFormatSize(e->format);
        const int bytes = e->count * elementSize;
        const int ms = elapsedSinceSend(e->lastSend, *time);
        if (sentBefore && ms < e->interval) continue;
        // With interval 1000 and heartbeat 10000, nothing goes out at 500 ms, only a changed value
        // at 3000 ms, and any value from 10000 ms on. The comparison is with the last value sent,
        // so slow drift adds up until it exceeds the tolerance.
        if (sentBefore && ms < e->heartbeat && datacmp(e->copy, e->data, e->count, e->format, e->tolerance) == 0)
            continue;
        const int block = kBlockHeaderSize + bytes;
        // A global is not split across packets, so one that would not fit even an empty packet is
        // skipped.
        if (block > kGCastMaxPayload - start) {
            if (kospDebug.load() > 0) dbglog("global %.64s data set too large", e->keyword);
            continue;
        }
        e->sending.store(1);
        // Flush the blocks gathered so far when this one no longer fits; the packet then restarts
        // just behind the space for its header.
        if (used + block > kGCastMaxPayload) {
            code = sendPacket(level, packet, used, blocks);
            used = start;
            blocks = 0;
        }
        GlbDataHdr h{};
        std::memcpy(h.keyword, e->keyword, sizeof h.keyword);
        h.size = static_cast<int16_t>(e->count);
        h.format = e->format;
        h.status = e->status;
        h.interval = static_cast<int16_t>(e->heartbeat);
        h.dataStamp = e->userStamp;
        h.sysStamp = e->sysStamp;
        h.timeStamp = seconds;
        h.timeStampUSec = micros;
        prepOutgoingGCastHeader(level, reinterpret_cast<const char*>(&h), packet + used);
        // Set before the callback runs, so that a nested pass started there sees this entry as
        // already sent.
        e->lastSend = *time;
        // The packet is filled from the copy, not from the caller's memory, so the next comparison
        // uses exactly what was sent even if the application writes in between.
        if (bytes > 0) std::memcpy(e->copy, e->data, static_cast<size_t>(bytes));
        prepOutgoingData(packet + used + kBlockHeaderSize, e->copy, bytes);
        used += block;
        ++blocks;
        if (kospDebug.load() >= 2 || (code != 0 && errorDebug.load() != 0)) {
            if (code != 0) dbglog("GCAST: %.64s (ERR: %.32s)", e->keyword, cc2str(code));
            else dbglog("GCAST: %.64s ", e->keyword);
        }
        if (kospDebug.load() >= 3 && code == 0) {
            std::string values(kDataDumpSize, '\0');
            const int n = prepDataDump(values.data(), e->copy, e->count, e->format, 0);
            values.resize(static_cast<size_t>(std::max(n, 0)));
            // A debug entry is one line: the dump goes out line by line.
            for (size_t from = 0; from < values.size();) {
                // Without a further newline, find returns npos and min turns it into the end of
                // the text, which finishes the loop.
                const size_t end = std::min(values.find('\n', from), values.size());
                dbglog("GCAST: %.*s", static_cast<int>(end - from), values.c_str() + from);
                from = end + 1;
            }
        }
        if (e->callback != nullptr) {
            e->inCallback.store(1);
            // The callback runs with the kernel mutex held, so a slow one delays other threads
            // that want to send or update globals.
            e->callback(e->index, code);
            e->inCallback.store(0);
        }
        e->sending.store(0);
    }
    // Send the last, partly filled packet; a pass with nothing due sends none.
    if (blocks > 0) sendPacket(level, packet, used, blocks);
    return ReleaseSystemMutex(hSystemKernelMutex);
}

int listSentGlobals()
{
    if (WaitForMutex(hSystemKernelMutex, -1) != 0) return 0;
    const int n = gcastTbl != nullptr ? ngcasts.load() : 0;
    if (n > 0) {
        if (gSndIpBroadcastsOnly.load()) {
            ttyoutput("Globals sent (broadcasting only):");
        } else {
            char group[48] = "";
            const sockaddr_storage& a = tGCastSckAddr;
            const void* bytes = a.ss_family == AF_INET6
                                    ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr)
                                    : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&a)->sin_addr);
            if (inet_ntop(a.ss_family == AF_INET6 ? AF_INET6 : AF_INET, bytes, group, sizeof group) == nullptr)
                group[0] = 0;
            ttyoutput("Globals sent (multicast group %.40s):", group);
        }
        std::string values(kDataDumpSize, '\0');
        for (int i = 0; i < n; ++i) {
            const GCastTblEntry* e = gcastTbl[i];
            if (e == nullptr) continue;
            // Clears the previous entry's text, so that one without data is listed with an empty
            // value.
            values[0] = 0;
            // Shows the caller's current data, at most ten elements, rather than the copy last
            // sent.
            if (e->data != nullptr) prepDataDump(values.data(), e->data, std::min<int>(e->count, 10), e->format, 0);
            ttyoutput("%.64s (%d) : %.256s", e->keyword, e->status, values.c_str());
        }
    }
    ReleaseSystemMutex(hSystemKernelMutex);
    return n;
}

namespace detail {

// Does nothing if the table exists, so a changed MaxNumGCasts takes effect only after freeGlobals.
// With a capacity of 0 one slot is allocated, but registerGlobal still refuses every entry.
int initGlobalsTable()
{
    if (gcastTbl != nullptr) return 0;
    const int capacity = MaxNumGCasts.load();
    gcastTbl = new (std::nothrow) GCastTblEntry*[capacity > 0 ? capacity : 1]();
    if (gcastTbl == nullptr) {
        feclogEx(kLogError, "Globals List: insufficient memory");
        return cc::out_of_server_memory;
    }
    GCastTblCapacity.store(capacity);
    return 0;
}

void freeGlobals()
{
    if (gcastTbl != nullptr) {
        for (int i = 0; i < ngcasts.load(); ++i) freeEntry(gcastTbl[i]);
        delete[] gcastTbl;
    }
    // The null pointer and zero count allow a repeated call and let initGlobalsTable build a new
    // table.
    gcastTbl = nullptr;
    ngcasts = 0;
    gIsGlobalsServer = 0;
}

void resetGlobals()
{
    freeGlobals();
    GCastTblCapacity = 100;
    MaxNumGCasts = 100;
    gGlobalsProtocol = kGlobalsProtocol;
}

} // namespace detail

} // namespace kosp::server
