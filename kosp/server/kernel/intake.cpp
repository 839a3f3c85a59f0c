#include <netinet/in.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "kosp/net/net_settings.h"
#include "kosp/net/server_transport.h"
#include "kosp/net/sockets.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/array_text.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/channel_arrays.h"
#include "kosp/server/kernel/globals.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/kernel_detail.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/aliases.h"

namespace kosp::server {

std::atomic<int> nBusyContractProgress{0};
std::atomic<int> gServerCycleNeedsScheduler{0};
timeval thisCycleTime{};
std::atomic<long> rejectEarlierThan{0};
std::atomic<int> gSingleLinkCount{0};
std::atomic<int> gClientRetries{0};
std::atomic<int> gClientReconnects{0};
std::atomic<int> gOneTimeSyncPass{0};

namespace {

constexpr int kAssemblySlots = 5;
constexpr int kGetSubscriptionId = 119;
// The start time that marks the network client's consumer.
constexpr int kNetworkStartTime = 255;
constexpr int kMaxExtSize = 1024;
constexpr int kResetMcaProperty = 171;

// One split input in assembly: the parts that arrived are kept, so that a
// datagram counted twice never completes the slot.
struct ConPrgEntry {
    sockaddr_storage address;
    uint16_t id;
    uint16_t count;
    int32_t blkId;
    uint8_t state;      // 0 free, 1 assembling, 2 complete
    char* buffer;
    int32_t bufferSize;
    uint8_t* arrived;   // one byte per part
    int32_t numBlks;
    int32_t mtu;
    long firstTime;
    int32_t startTime;
    // The first part's device-name extension: the part that completes the
    // input names the device with it.
    char ext[kMaxExtSize + 2];
    int32_t extLen;
};
ConPrgEntry conprg[kAssemblySlots];

void freeSlot(ConPrgEntry& s)
{
    std::free(s.buffer);
    std::free(s.arrived);
    s = ConPrgEntry{};
}

int blockHeaderSize(int level) { return level >= 7 ? 212 : level == 6 ? 204 : 104; }

int64_t parseCount(const char* tag)
{
    char text[17] = {};
    std::memcpy(text, tag, 16);
    char* end = nullptr;
    const long long n = std::strtoll(text, &end, 10);
    return end == text ? 0 : n;
}

bool sameSlotCaller(const ConPrgEntry& s, const ClnTblEntry* client, const SubReqHdr& b)
{
    return s.state != 0 && detail::sameAddress(s.address, reinterpret_cast<const sockaddr*>(&client->peer.address)) &&
           s.id == static_cast<uint16_t>(b.id) && s.startTime == b.startTime;
}

// What the intake learned of one block.
struct BlockContext {
    ClnTblEntry* client;     // the caller: refusals and answers go here
    ClnTblEntry* consumer;   // who receives the data: the caller, or the network client
    int level;
    bool silent;
    SubReqHdr b;
    const char* ext;         // extended data in the packet, extLen bytes
    int extLen;
    const char* input;       // input data (packet or assembly buffer)
    int inputBytes;          // n
    int inputBufferSize;
    int outBytes;
    char message[192];
    bool messageSet;
    int contractIndex;
    bool created;
    bool recordMissing;
    ContractListEntry* express;
    ClnTblEntry* expressClient;
    char transport[64];      // " prot: ..., blk id ...;" for commands.log, when verbose
    char debugUser[24];      // "<user> -> ": begins the packet's first block line of the debug output
};

// The caller's transport for the commands log: its kind and the block id.
void prepareTransportText(BlockContext& k)
{
    k.transport[0] = 0;
    if (!gVerboseCommands.load()) return;
    const char* name;
    switch (k.client->peer.transport) {
    case TK_IPX: name = "IPX"; break;
    case TK_SPX: name = "SPX"; break;
    case TK_TCP: name = "TCP"; break;
    case TK_UDP: name = "UDP"; break;
    case TK_LCL:
    case TK_SHM: name = "LCL"; break;
    case TK_STREAM: name = "STREAM"; break;
    case TK_DBGPIPE: name = "DBGPIPE"; break;
    case TK_TCP6: name = "TCP6"; break;
    case TK_UDP6: name = "UDP6"; break;
    case TK_STREAM6: name = "STREAM6"; break;
    case 2048: name = "DBGPIPE6"; break;
    default: name = "---"; break;
    }
    std::snprintf(k.transport, sizeof k.transport, " prot: %s, blk id %d;", name, k.b.blkId);
}

// A channel array reset after the caller's link began: the caller is told
// to start over (171) instead of joining values of before the reset.
bool channelArrayWasReset(const BlockContext& k, const ContractListEntry* c, const PropertyListStruct* p)
{
    if ((k.b.mode & XF_BASE_MASK) <= XF_SINGLE || p == nullptr || !(p->arrayType & 0x10) || c->c.sizeOut < 2)
        return false;
    return p->mcaValidFloor > static_cast<double>(static_cast<uint32_t>(k.b.startTime));
}

// One channel of a channel array asked persistently: the caller is told to
// read the array (140 or 180) with the channel's index, the array's size and
// name. 0 when the request may stand.
int channelArrayRefusal(BlockContext& k, const ContractListEntry* c, const PropertyListStruct* p)
{
    if ((k.b.mode & XF_BASE_MASK) <= XF_SINGLE || p == nullptr || hooks::isMetaProperty(c->c.property)) return 0;
    int index = 0, count = 0;
    char name[64] = {};
    if (!IsMcaElement(c, p, &index, &count, name)) return 0;
    if (kospDebug.load()) dbglog("mca element %d from %d is being accessed", index, count);
    if (!chkMcaHandshake(k.level)) return 0;
    if (kospDebug.load()) dbglog("renegotiate contract with caller");
    std::memset(k.message, 0, sizeof k.message);
    std::memcpy(k.message, &index, sizeof index);
    std::memcpy(k.message + 4, &count, sizeof count);
    std::memcpy(k.message + 8, name, sizeof name);
    k.messageSet = true;
    return getMcaPrpCc(c);
}

char gExtCopy[kMaxExtSize + 2];

// The server's transport ceiling (0 for none). Outputs never grow past the
// configured work area, whatever the ceiling says: a larger request is cut
// as any other too large for one transport unit.
int transportCeiling()
{
    const int ceiling = gTransportCeiling.load();
    if (ceiling <= kMaxSystemTransportSize) return ceiling > 0 ? ceiling : 0;
    return std::max(kMaxSystemTransportSize, std::min(ceiling, GetWorkAreaSize()));
}

// Sizes of the output: the bytes the caller's buffer holds. 0 or a refusal
// code.
int sizeOutput(BlockContext& k)
{
    SubReqHdr& b = k.b;
    if (b.sizeOut == 0) b.formatOut = 255;
    const int format = 512 + b.formatOut;
    int64_t s = GetFormatSize(format);
    if (s <= 0) {
        if (b.formatOut != 255) return cc::illegal_format;
        k.outBytes = 0;
        return 0;
    }
    // An MDA's elements are of the format its tag names.
    if (format == FMT_MDA) s = getCarriedFormatSize(b.tagOut);
    int64_t sizeOut = b.sizeOut;
    int64_t bytes = sizeOut * s;
    if (bytes <= 0) return cc::illegal_data_size;
    int64_t header = GetFormatHeaderSize(format);
    if (isAdjustableLengthFormat(format)) {
        // The tag counts the records (0 of them: no output).
        const int64_t n = parseCount(b.tagOut);
        if (n < 0 || n > GetWorkAreaSize()) return cc::invalid_transport_size;
        sizeOut = n * GetFormatStandardCapacity(format);
        bytes = sizeOut * s;
        header = (format == FMT_STRING || format == FMT_KEYVALUE) ? 0 : n * GetFormatTypeSize(format);
    }
    // One transport unit: the work area, which registration has fitted to
    // the largest registered output.
    const int streamReserve = isStreamTransport(k.client->peer.transport) ? 280 : 0;
    int64_t limit = GetWorkAreaSize() - streamReserve;
    if (k.client->peer.transport == TK_SHM && gUseMmfJumbos.load()) return cc::buffer_too_small;
    // A module's property may be larger than one transport unit when the
    // server was given a higher ceiling.
    if (header + bytes > limit && !hooks::isStockProperty(b.property) && !hooks::isMetaProperty(b.property)) {
        const int ceiling = transportCeiling();
        if (ceiling > 0 && ceiling != limit) limit = ceiling - streamReserve;
    }
    if (header + bytes > limit) {
        // Shrink the output to what one transport unit carries.
        int64_t n = (limit - header) / s;
        if (format == FMT_HISTORY) {
            const int64_t r = getCarriedFormatSize(b.tagOut) + 16;
            if (r > 16) n -= n % r;
        } else if (format == FMT_STRUCT) {
            const int64_t r = GetStructSize(b.tagOut);
            if (r >= 1) n -= n % r;
        }
        if (n <= 0) return cc::invalid_transport_size;
        sizeOut = n;
        bytes = n * s;
    }
    b.sizeOut = static_cast<int32_t>(sizeOut);
    k.outBytes = static_cast<int>(header + bytes);
    return 0;
}

// A DEFAULT read: the output in the property's own format, which
// GetDefaultFormatAndSize entered. An adjustable format counts its records in
// the tag, as a caller naming the format would. 0 or a refusal code.
int sizeDefaultOutput(BlockContext& k)
{
    SubReqHdr& b = k.b;
    const int format = 512 + b.formatOut;
    const int e = detail::elementSize(b.formatOut, b.tagOut);
    int64_t sizeOut = b.sizeOut;
    int64_t bytes = 0;
    const bool adjustable = isAdjustableLengthFormat(format) != 0;
    if (e > 0) {
        int64_t header = GetFormatHeaderSize(format);
        if (adjustable) {
            header = (format == FMT_STRING || format == FMT_KEYVALUE) ? 0 : sizeOut * GetFormatTypeSize(format);
            sizeOut *= GetFormatStandardCapacity(format);
        }
        bytes = sizeOut * e + header;
    }
    if (bytes == 0) return cc::illegal_data_size;
    // The caller's buffer: its size counted in bytes.
    if (bytes > k.outBytes) return cc::buffer_too_small;
    if (adjustable) {
        char count[sizeof b.tagOut + 1];
        std::snprintf(count, sizeof count, "%d", b.sizeOut);
        std::memset(b.tagOut, 0, sizeof b.tagOut);
        std::memcpy(b.tagOut, count, std::strlen(count));
    }
    b.sizeOut = static_cast<int32_t>(sizeOut);
    k.outBytes = static_cast<int>(bytes);
    return 0;
}

// Sizes of the input. 0 or a refusal code; k.inputBytes 0 without input.
int sizeInput(BlockContext& k)
{
    SubReqHdr& b = k.b;
    if (b.sizeIn == 0) b.formatIn = 255;
    const int format = 512 + b.formatIn;
    int64_t s = GetFormatSize(format);
    if (s == 0 || b.formatIn == 255) {
        if (b.formatIn != 255) return cc::illegal_format;
        b.sizeIn = 0;
        std::memset(b.tagIn, 0, sizeof b.tagIn);
        k.inputBytes = 0;
        return 0;
    }
    if (b.blkNum > b.numBlks) return cc::link_error;
    if (format == FMT_MDA) {
        s = getCarriedFormatSize(b.tagIn);
        if (s < 1) return cc::illegal_data_size;
    }
    int64_t n = static_cast<int64_t>(b.sizeIn) * s;
    if (isAdjustableLengthFormat(format)) {
        const int64_t count = parseCount(b.tagIn);
        if (count < 1) return cc::illegal_format;
        n += (format == FMT_STRING || format == FMT_KEYVALUE) ? 0 : count * GetFormatTypeSize(format);
    } else {
        n += GetFormatHeaderSize(format);
    }
    const int64_t bufferSize = (n & ~int64_t{7}) + 8;
    if (n <= 0 || bufferSize > GetWorkAreaSize()) return cc::invalid_transport_size;
    k.inputBytes = static_cast<int>(n);
    k.inputBufferSize = static_cast<int>(bufferSize);
    return 0;
}

enum class Step { Go, Next, EndPacket };

// One part of a split input. Go with k.input at the assembled buffer
// once every part arrived; Next while parts are missing.
Step assemble(BlockContext& k, const char* part, int partAvail, int& code)
{
    const SubReqHdr& b = k.b;
    if (b.mtu <= 0 || b.numBlks < 2 || b.blkNum < 1) {
        code = cc::invalid_transport_size;
        return Step::Go;
    }
    int slot = -1;
    for (int i = 0; i < kAssemblySlots && slot < 0; ++i)
        if (sameSlotCaller(conprg[i], k.client, b)) slot = i;
    for (int i = 0; i < kAssemblySlots && slot < 0; ++i)
        if (conprg[i].state == 0) slot = i;
    if (slot < 0) {
        feclogEx(2, "(%.6s)/%.64s[%.64s] incoming data assembly table has reached capacity (%d)", b.eqm,
                 b.deviceName, b.property, kAssemblySlots);
        code = cc::resources_exhausted;
        return Step::Go;
    }
    ConPrgEntry& s = conprg[slot];
    if (s.state != 0 && (s.blkId != b.blkId || s.numBlks != b.numBlks || s.mtu != b.mtu ||
                         s.bufferSize != k.inputBufferSize)) {
        if (kospDebug.load() >= 2) dbglog("re-sync long datagram %d: id %d to %d", slot, s.blkId, b.blkId);
        freeSlot(s);
    }
    if (s.state == 0) {
        s.buffer = static_cast<char*>(std::calloc(1, static_cast<size_t>(k.inputBufferSize)));
        s.arrived = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(b.numBlks), 1));
        if (s.buffer == nullptr || s.arrived == nullptr) {
            freeSlot(s);
            code = cc::out_of_server_memory;
            return Step::Go;
        }
        std::memcpy(&s.address, &k.client->peer.address, sizeof s.address);
        s.id = static_cast<uint16_t>(b.id);
        s.blkId = b.blkId;
        s.numBlks = b.numBlks;
        s.mtu = b.mtu;
        s.bufferSize = k.inputBufferSize;
        s.firstTime = static_cast<long>(thisCycleTime.tv_sec);
        s.startTime = b.startTime;
        s.state = 1;
        ++nBusyContractProgress;
        if (kospDebug.load() >= 2)
            dbglog("new long datagram %d: (%d) sub id %d %d bytes", slot, b.id, b.blkId, k.inputBufferSize);
    }
    // The first part shares its room (mtu) with the device-name extension;
    // every part announces the extension's size.
    const int64_t firstRoom = static_cast<int64_t>(b.mtu) - b.extSize;
    const int64_t position = b.blkNum == 1 ? 0 : firstRoom + static_cast<int64_t>(b.blkNum - 2) * b.mtu;
    const int64_t room = b.blkNum == 1 ? firstRoom : b.mtu;
    if (firstRoom <= 0 || position >= k.inputBytes) {
        code = cc::invalid_transport_size;
        return Step::EndPacket;
    }
    const int64_t length = k.inputBytes - position < room ? k.inputBytes - position : room;
    if (length > partAvail || position + length > s.bufferSize) {
        code = cc::invalid_transport_size;
        return Step::EndPacket;
    }
    // A part that arrived already, or one part too many, is dropped.
    if (s.arrived[b.blkNum - 1] || s.count >= s.numBlks) return Step::Next;
    if (kospDebug.load() >= 3)
        dbglog("copy long datagram %d: blk %d to location %d", slot, b.blkNum, static_cast<int>(position));
    std::memcpy(s.buffer + position, part, static_cast<size_t>(length));
    if (b.blkNum == 1 && k.extLen > 0) {
        std::memcpy(s.ext, k.ext, static_cast<size_t>(k.extLen));
        s.extLen = k.extLen;
    }
    s.arrived[b.blkNum - 1] = 1;
    ++s.count;
    ReturnToServerCycle.store(s.numBlks - s.count);
    if (s.count < s.numBlks) return Step::Next;
    s.state = 2;
    if (kospDebug.load() >= 2) dbglog("in-coming long datagram %d: (%d blocks) complete", slot, s.numBlks);
    k.input = s.buffer;
    if (s.extLen > 0) {
        k.ext = s.ext;
        k.extLen = s.extLen;
    }
    return Step::Go;
}

void attachConsumer(BlockContext& k, ContractListEntry* c, ContractConsumer*& consumer, bool& isNew, int& code)
{
    consumer = nullptr;
    isNew = false;
    if (WaitForMutex(hClientTableMutex, -1) != 0) return;
    for (ContractConsumer* x = c->consumers; x != nullptr; x = x->next)
        if (x->client == k.consumer) consumer = x;
    if (consumer != nullptr) {
        if (c->deliveriesInProgress == 0 && c->nconsumers == 0) {
            c->nconsumers = 1;
            c->c.access &= static_cast<uint8_t>(~kAccSingleDelivery);
            if (kospDebug.load()) dbglog("re-activate contract (%.6s)/%.64s[%.64s]", c->c.eqm, c->c.device, c->c.property);
        }
    } else {
        if (!hooks::isStockProperty(c->c.property)) hooks::addFollower(c->c.eqm, k.consumer->peer.name, 16);
        consumer = new (std::nothrow) ContractConsumer{};
        if (consumer == nullptr) {
            ReleaseSystemMutex(hClientTableMutex);
            code = cc::out_of_server_memory;
            return;
        }
        consumer->client = k.consumer;
        consumer->next = c->consumers;
        c->consumers = consumer;
        ++c->nconsumers;
        ++k.consumer->contracts;
        k.consumer->protocol = static_cast<int16_t>(k.level);
        consumer->lastCode = static_cast<uint16_t>(c->lastCode.load());
        consumer->renewal = 1;
        isNew = true;
        if (kospDebug.load() >= 2) dbglog("append client %.16s to contract %d", k.consumer->peer.name, c->index);
    }
    ReleaseSystemMutex(hClientTableMutex);
}

// Whether a client may join a write contract. One call answers every
// consumer with one result, so a write is shared only until its call
// begins: the handler judges the consumers it finds then (administrator,
// lock owner). A newcomer after that (call running, or its result still
// waiting for its callers) would be answered with a result made for
// others; its write runs as a contract of its own instead.
bool joinableWrite(const ContractListEntry* c, const ClnTblEntry* client)
{
    if (!(c->c.access & ACC_WRITE) || c->lastCode.load() == cc::result_not_posted) return true;
    for (const ContractConsumer* x = c->consumers; x != nullptr; x = x->next)
        if (x->client == client) return true;
    return c->nconsumers == 0 && c->thread.load() == 0;
}

// Whether an expired contract's kept result answers a repeated request. A
// read's result does for anyone. A write's was made for the requests it
// answered: a repeat of one of them (its answer was lost) gets it again
// instead of a second write; anyone else's write never reached the module
// and is called.
bool keptResultAnswers(const ContractListEntry* c, const BlockContext& k)
{
    if (!(c->c.access & ACC_WRITE)) return true;
    const auto* from = reinterpret_cast<const sockaddr*>(&k.client->peer.address);
    for (const AnsweredRequest& a : c->answered)
        if (a.requestId == k.b.id && a.startTime == static_cast<uint32_t>(k.b.startTime) &&
            detail::sameAddress(a.address, from))
            return true;
    return false;
}

// The contract search: index of a matching contract, else -1 with the
// first free slot in freeSlotOut. A write begun for other clients does not
// match (joinableWrite).
int findContract(const BlockContext& k, const ContractDescription* d, int& freeSlotOut)
{
    freeSlotOut = -1;
    for (int i = 0; i < ncontracts.load(); ++i) {
        ContractListEntry* c = ContractList[i];
        if (c == nullptr) continue;
        if (c->state == CS_AVAILABLE) {
            if (freeSlotOut < 0) freeSlotOut = i;
            continue;
        }
        if (concmp(&c->c, d) != 0) continue;
        if (c->extLength != k.extLen) continue;
        if (k.extLen > 0 && (c->extData == nullptr || std::memcmp(c->extData, k.ext, static_cast<size_t>(k.extLen)) != 0))
            continue;
        const bool hasInput = k.inputBytes > 0;
        if (hasInput != (c->inputBuffer != nullptr)) continue;
        if (hasInput && cmpArrayInput(c, k.input, k.inputBytes) != 0) continue;
        // A NETWORK request is served to the group, not to its caller.
        if (!(k.b.mode & XF_NETWORK) && !joinableWrite(c, k.client)) continue;
        return i;
    }
    return -1;
}

// What results not yet taken may hold: a caller that asks for new results
// faster than it takes them (or never takes them) is refused more, so that
// it cannot pin the server's memory. Counted are the output buffers (a
// contract holds two of its output size) of the contracts with an answer
// still to go out, and, in all, of the answered single calls kept for a
// repeat, which give their room back first.
constexpr int64_t kCallerPendingBytes = int64_t{48} << 20;
constexpr int64_t kAllPendingBytes = int64_t{192} << 20;
// The refusals of a burst are logged once: the first, then the count of the
// burst once it is over (10 s without one).
constexpr int kPendingBurstMs = 10000;
timeval gLastPendingRefusal{};
int gPendingRefusedInBurst = 0;

struct PendingBytes {
    int64_t caller = 0;
    int64_t all = 0;
};

PendingBytes pendingAnswerBytes(const ClnTblEntry* caller)
{
    PendingBytes p;
    for (int i = 0; ContractList != nullptr && i < ncontracts.load(); ++i) {
        const ContractListEntry* c = ContractList[i];
        if (c == nullptr || c->state == CS_AVAILABLE || c->externalBuffer || c->dataBuffer == nullptr) continue;
        const int64_t bytes = 2 * static_cast<int64_t>(c->outputSize);
        bool waits = c->state == CS_EXPIRED && c->consumers == nullptr;
        bool callers = false;
        for (const ContractConsumer* k = c->consumers; k != nullptr; k = k->next) {
            if (k->status == 0 && (k->mode & XF_BASE_MASK) != XF_SINGLE) continue;
            waits = true;
            callers = callers || k->client == caller;
        }
        if (waits) p.all += bytes;
        if (callers) p.caller += bytes;
    }
    return p;
}

void notePendingRefusal(const ClnTblEntry* caller, int64_t bytes, int64_t bound)
{
    timeval now;
    gettimeofday(&now, nullptr);
    const bool first = gLastPendingRefusal.tv_sec == 0 || detail::elapsedMs(gLastPendingRefusal, now) >= kPendingBurstMs;
    if (first && gPendingRefusedInBurst > 1)
        feclogEx(1, "%d requests refused in the last burst of results not taken", gPendingRefusedInBurst);
    if (first) {
        gPendingRefusedInBurst = 0;
        char address[64];
        feclogEx(2, "results not taken by %.40s hold %lld of %lld bytes: new requests refused (%.32s)",
                 detail::addressText(caller->peer.address, address, sizeof address, true),
                 static_cast<long long>(bytes), static_cast<long long>(bound), cc2str(cc::resources_exhausted));
    }
    ++gPendingRefusedInBurst;
    gLastPendingRefusal = now;
}

// 0 when a new contract of the caller's may hold its output; else 77.
int pendingAnswerRefusal(const BlockContext& k)
{
    const int64_t wanted = 2 * static_cast<int64_t>(k.outBytes > 0 ? k.outBytes : 0);
    if (wanted == 0) return 0;
    PendingBytes p = pendingAnswerBytes(k.consumer);
    // Kept answers of single calls give their room first.
    while (p.all + wanted > kAllPendingBytes && reclaimAnsweredContract() >= 0) p = pendingAnswerBytes(k.consumer);
    // A caller with nothing waiting is served whatever the size of its result.
    const bool callerOver = p.caller > 0 && p.caller + wanted > kCallerPendingBytes;
    const bool allOver = p.all > 0 && p.all + wanted > kAllPendingBytes;
    if (!callerOver && !allOver) return 0;
    notePendingRefusal(k.consumer, callerOver ? p.caller : p.all, callerOver ? kCallerPendingBytes : kAllPendingBytes);
    return cc::resources_exhausted;
}

// The contract table's lock, held while a record is made again or given its
// names: scheduling reads the names under it, on threads of its own.
struct ContractTableHeld {
    const bool held = WaitForMutex(hContractTableMutex, -1) == 0;
    ContractTableHeld() = default;
    ContractTableHeld(const ContractTableHeld&) = delete;
    ContractTableHeld& operator=(const ContractTableHeld&) = delete;
    ~ContractTableHeld()
    {
        if (held) ReleaseSystemMutex(hContractTableMutex);
    }
};

// Clears a free record for its next contract.
void remakeContract(ContractListEntry* c, int index)
{
    detail::freeContract(c);
    const ContractTableHeld table;
    c->~ContractListEntry();
    new (c) ContractListEntry{};
    c->index = index;
    c->state = CS_AVAILABLE; // active once made
}

int newContractSlot(int freeSlot, const SubReqHdr& b, int& code)
{
    if (freeSlot >= 0) {
        remakeContract(ContractList[freeSlot], freeSlot);
        if (nExpiredContracts.load() > 0) --nExpiredContracts;
        return freeSlot;
    }
    const int n = ncontracts.load();
    // A full table first gives up the single calls answered longest ago,
    // kept only for a repeat of their requests.
    if (n >= ContractListCapacity) {
        const int reclaimed = reclaimAnsweredContract();
        if (reclaimed >= 0) return newContractSlot(reclaimed, b, code);
    }
    if (n >= ContractListCapacity) {
        feclogEx(2, "(%.6s)/%.64s[%.64s]contract table has reached capacity (%d)", b.eqm, b.deviceName, b.property,
                 ContractListCapacity);
        code = cc::resources_exhausted;
        return -1;
    }
    // A flush empties the table but keeps its records: one that is free
    // again is cleared and used, not replaced (which would lose it).
    ContractListEntry* c = ContractList[n];
    if (c != nullptr && c->state == CS_AVAILABLE && c->threadRuns.load() == 0) {
        remakeContract(c, n);
    } else {
        c = new (std::nothrow) ContractListEntry{};
        if (c == nullptr) {
            code = cc::out_of_server_memory;
            return -1;
        }
        c->index = n;
        c->state = CS_AVAILABLE;
    }
    ContractList[n] = c;
    ncontracts.store(n + 1);
    return n;
}

// Input text of a write for commands.log: the values of a format of fixed
// element length, the first 32 texts of a text list, else the count.
void inputText(const ContractListEntry* c, const char* input, int inputBytes, char* out, int size)
{
    out[0] = 0;
    if (input == nullptr || inputBytes <= 0 || c->c.sizeIn <= 0) {
        std::snprintf(out, static_cast<size_t>(size), "none");
        return;
    }
    const int format = 512 + c->c.formatIn;
    int used = 0;
    if (format == FMT_STRING) {
        int at = 0;
        for (int i = 0; i < 32 && at < inputBytes && used < size - 1; ++i) {
            const int length = static_cast<int>(strnlen(input + at, static_cast<size_t>(inputBytes - at)));
            used += std::snprintf(out + used, static_cast<size_t>(size - used), i ? " %.*s" : "%.*s", length, input + at);
            at += length + 1;
        }
    } else if (GetFormatSize(format) > 0 && GetFormatHeaderSize(format) == 0 && !IsVariableLengthFormat(format) &&
               !isAdjustableLengthFormat(format) && format != FMT_STRUCT && format != FMT_MDA &&
               format != FMT_HISTORY && int64_t{c->c.sizeIn} * GetFormatSize(format) <= inputBytes) {
        DTYPE values{};
        values.elementCount = c->c.sizeIn;
        values.format = static_cast<int16_t>(format);
        values.data = const_cast<char*>(input);
        DTYPE room{};
        room.elementCount = size;
        if (GetValuesArrayAsString(&values, out, &room, " ") != 0) out[0] = 0;
        // The list ends with a separator and a newline.
        used = static_cast<int>(std::strlen(out));
        while (used > 0 && (out[used - 1] == ' ' || out[used - 1] == '\n')) out[--used] = 0;
    }
    if (out[0] == 0) std::snprintf(out, static_cast<size_t>(size), "%d %.16s value(s)", c->c.sizeIn, GetFormatAsString(format));
}

// A write goes to the commands log as it was asked for, whether or not it is
// then served.
void logCommand(const BlockContext& k, const ContractListEntry* c)
{
    if (!(c->c.access & ACC_WRITE) || !putCommandsInCmdlog.load() || stricmp(c->c.property, "ACCESSLOCK") == 0 ||
        stricmp(c->c.property, "MESSAGE") == 0)
        return;
    char address[64], input[520];
    inputText(c, k.input, k.inputBytes, input, 513);
    detail::sanitizeText(input, sizeof input);
    srvlog("commands.log", "COMMAND", "(%.6s)/%.64s[%.64s] called by %.16s from %.64s;%.32s input: %.512s", c->c.eqm,
           c->c.device, c->c.property, k.client->peer.name,
           detail::addressText(k.client->peer.address, address, sizeof address, true), k.transport, input);
    const int base = k.b.mode & XF_BASE_MASK;
    if (base > XF_SINGLE)
        srvlog("commands.log", "COMMAND", "(%.6s)/%.64s[%.64s] called as a persistent link! mode = %s, interval %d msec",
               c->c.eqm, c->c.device, c->c.property, GetModeAsString(base), k.b.interval);
}

// Bytes of each output buffer of a new contract: what the caller asked
// for, or more when the caller's count, up to the property's own size, in
// the property's own format needs more. A handler that writes its own data
// in its own format then stays inside the buffer whatever format the caller
// named; only the caller's bytes are delivered. A caller's count above the
// property's size costs no more than the bytes the caller asked for.
int64_t outputRoom(const ContractListEntry* c, const PropertyListStruct* record, int callerBytes)
{
    int format = 0;
    const char* tag = "";
    int64_t ownCount = 0;
    if (record != nullptr) {
        format = record->formatOut;
        tag = record->tagOut;
        ownCount = record->sizeOut;
    } else if (const stock::StockPropertyRow* row = stock::findStockProperty(c->c.property)) {
        format = row->formatOut;
        tag = row->tag;
        ownCount = row->sizeOut;
    }
    if (format == 0) return callerBytes;
    const int size = detail::elementSize(format, tag);
    const int64_t count = std::min<int64_t>(c->c.sizeOut, ownCount);
    const int64_t own = size > 0 && count > 0 ? GetFormatHeaderSize(512 + (format & 0xff)) + count * size : 0;
    return own > callerBytes ? own : callerBytes;
}

// A new contract in slot index: its property checked and logged, its
// buffers made. 0 or a refusal code.
int makeContract(BlockContext& k, ContractListEntry* c)
{
    const SubReqHdr& b = k.b;
    {
        const ContractTableHeld table;
        std::memcpy(&c->c, b.property, sizeof c->c);
    }
    if (k.extLen > 0) {
        c->extData = static_cast<char*>(std::calloc(1, kMaxExtSize + 2));
        if (c->extData == nullptr) return cc::out_of_server_memory;
        std::memcpy(c->extData, k.ext, static_cast<size_t>(k.extLen));
        c->extLength = k.extLen;
    }
    const int base = b.mode & XF_BASE_MASK;
    int access = c->c.access | (b.mode & XF_NETWORK);
    if (isConnectionTransport(k.client->peer.transport)) access |= 0x2000;
    if (!(access & ACC_SYNC) && base == XF_SINGLE) access |= 0x400;
    ExportListEntry* module = nullptr;
    PropertyListStruct* record = nullptr;
    int code = IsIllegalProperty(c->c.eqm, c->c.property, c->c.device, k.client, access, &module, &record, k.message);
    if (code == cc::server_redirection || code == 157 || code == 167 || code == 130) k.messageSet = true;
    // A refusal of the access control tells the caller which list refused it.
    if (code == cc::access_denied && k.message[0] != 0) k.messageSet = true;
    c->module = module;
    if (code != 0) return code;
    logCommand(k, c);
    if (const int mca = channelArrayRefusal(k, c, record); mca != 0) return mca;
    if (record != nullptr) {
        if (record->access & ACC_STATIC) c->flags |= 0x80;
        if (channelArrayWasReset(k, c, record)) {
            msglog(0, "send reset mca property (%.6s) %.64s reset signal to caller", c->c.eqm, c->c.property);
            return kResetMcaProperty;
        }
        if (record->id < 0) record = nullptr;
    }
    if (record != nullptr && !(access & ACC_WRITE) && record->forceOutput &&
        (static_cast<uint32_t>(c->c.sizeOut) != record->sizeOut || 512 + c->c.formatOut != record->formatOut)) {
        const int32_t words[2] = {static_cast<int32_t>(record->sizeOut), record->formatOut};
        std::memset(k.message, 0, sizeof k.message);
        std::memcpy(k.message, words, sizeof words);
        k.messageSet = true;
        return 179;
    }
    c->record = record;
    c->pendingStatus = kPendingNeutral;
    c->lastCode.store(cc::result_not_posted);
    c->separateThread = IsPropertyCalledInSeparateThread(c);
    if (k.inputBytes > 0) {
        c->inputBuffer = static_cast<char*>(std::calloc(1, static_cast<size_t>(k.inputBufferSize)));
        if (c->inputBuffer == nullptr) return cc::out_of_server_memory;
    }
    if (k.outBytes > 0) {
        const int64_t room = outputRoom(c, record, k.outBytes);
        // The module's own buffer (the first record of the name holds it)
        // serves only when it assigned one that holds the whole output.
        const PropertyListStruct* owner = record != nullptr ? firstPropertyRecord(c->module, record->name) : nullptr;
        if (owner != nullptr && owner->propertyBuffer != nullptr &&
            static_cast<int64_t>(owner->propertyBufferSize) >= room) {
            c->dataBuffer = c->workBuffer = static_cast<char*>(owner->propertyBuffer);
            c->externalBuffer = 1;
        } else if (!detail::allocateOutputBuffers(c, room)) {
            std::free(c->inputBuffer);
            c->inputBuffer = nullptr;
            return cc::out_of_server_memory;
        }
    }
    c->outputSize = k.outBytes;
    prepArrayInput(c, k.input, k.inputBytes);
    c->c.access = static_cast<uint8_t>((c->c.access | kAccFirstCall));
    c->flags &= ~4;
    c->id = static_cast<uint16_t>(getNextFreeContractID());
    c->state = CS_ACTIVE;
    c->interval = b.interval;
    c->lastCall = timeval{};
    if (kospDebug.load() >= 2)
        dbglog("contract [%d] (%.6s)/%.64s[%.64s] created", c->index, c->c.eqm, c->c.device, c->c.property);
    return 0;
}

// Checks of a caller joining an existing contract.
int checkExisting(BlockContext& k, ContractListEntry* c)
{
    const SubReqHdr& b = k.b;
    PropertyListStruct* p = GetPropertyListStruct(c->c.eqm, c->c.property, c->c.device);
    if (p == nullptr) {
        k.recordMissing = true;
        return 0;
    }
    // An exclusive property (mark 2) checks its readers too.
    if ((c->c.access & ACC_WRITE) || (p->xread & 2)) {
        const int code =
            hooks::checkCredentials(k.client, c->module, p, c->c.property, c->c.device, p->xread != 2, k.message);
        if (code != 0) {
            k.messageSet = k.message[0] != 0;
            return code;
        }
        if (c->state != CS_EXPIRED) {
            char address[64];
            srvlog("commands.log", "COMMAND", "(%.6s)/%.64s[%.64s] called by %.16s from %.64s;%.32s is attaching to on-going COMMAND!",
                   c->c.eqm, c->c.device, c->c.property, k.client->peer.name,
                   detail::addressText(k.client->peer.address, address, sizeof address, true), k.transport);
        }
    }
    const int dba = isPastDeadband(c->c.eqm, c->c.property, c->c.access, k.client);
    if (dba != 0) return dba;
    if ((p->access & ACC_CONNECT) && !isConnectionTransport(k.client->peer.transport) && k.client->peer.transport != TK_SHM)
        return cc::tcp_access_required;
    // A synchronisation pass of the globals server is served whatever the
    // property asks of its callers.
    if (!gOneTimeSyncPass.load()) {
        if ((p->access & ACC_NETWORK) && !(b.mode & XF_NETWORK)) return cc::network_access_required;
        if ((p->access & ACC_ASYNC) && (b.mode & XF_BASE_MASK) == XF_SINGLE && !(c->c.access & ACC_SYNC))
            return cc::async_access_required;
    }
    if (channelArrayWasReset(k, c, p)) {
        msglog(0, "send reset mca property %.6s %.64s reset signal to caller", c->c.eqm, c->c.property);
        return kResetMcaProperty;
    }
    if (kospDebug.load() >= 2) {
        const char* state = c->state == CS_ACTIVE    ? "active"
                            : c->state == CS_EXPIRED ? "expired"
                            : c->state == CS_AVAILABLE ? "available"
                                                       : "unknown";
        dbglog("contract [%d] (%.6s)/%.64s[%.64s] (%s) attached", c->index, c->c.eqm, c->c.device, c->c.property, state);
    }
    return 0;
}

// An attached consumer: its request, renewal and first delivery. 0, or 58
// for a cancel (register, receive) of a call that had no contract: refused
// without an answer.
int settle(BlockContext& k, ContractListEntry* c, ContractConsumer* consumer, bool isNew, bool created)
{
    const SubReqHdr& b = k.b;
    const uint32_t previousStart = consumer->startTime;
    consumer->requestId = b.id;
    consumer->interval = b.interval;
    consumer->startTime = static_cast<uint32_t>(b.startTime);
    const int e = detail::elementSize(c->c.formatOut, c->c.tagOut);
    consumer->payload = static_cast<uint16_t>(detail::consumerPayload(k.consumer, e));
    detail::setConsumerTransfer(consumer, c->outputSize);

    const int m = getThisSubscriptionRenewalMultiplier(c, consumer);
    const int base = b.mode & XF_BASE_MASK;
    bool deliveredNow = false;
    if (consumer->mode != kModeAwaitingAck && consumer->startTime == kNetworkStartTime) {
        if (base != XF_CANCEL) {
            gServerCycleNeedsScheduler = 1;
            if (kospDebug.load() >= 4) dbglog("incoming request -> call scheduler");
        }
        if (c->c.access & kAccFirstCall) {
            if (kospDebug.load() >= 2) dbglog("initial network client for contract");
        } else {
            if (kospDebug.load() >= 2) dbglog("additional network client to contract");
            // The group gets the running contract's data at its next call.
            if (c->interval > 1000) consumer->lastDelivery.tv_sec -= c->interval;
        }
    } else if (consumer->mode != kModeAwaitingAck) {
        if (base != XF_CANCEL) {
            gServerCycleNeedsScheduler = 1;
            if (kospDebug.load() >= 4) dbglog("incoming request -> call scheduler");
        }
        bool want = b.mode == kModeRepeated || consumer->renewal == 0 || base == XF_DATACHANGE || base == XF_EVENT;
        if (c->nconsumers >= 2) {
            timeval now;
            gettimeofday(&now, nullptr);
            // A contract marked due was last called long ago.
            const int since = c->dueNow.load() ? 65535 : detail::elapsedMs(c->lastCall, now);
            if ((base == XF_SINGLE && b.interval >= since) || (base == XF_TIMER && since < b.interval - 50))
                want = true;
        }
        if (want && c->lastCode.load() != cc::result_not_posted) {
            bool now = isNew || b.mode == (kModeRepeated | XF_SINGLE);
            if (!now && consumer->renewal == 60 * m) now = previousStart != consumer->startTime;
            else if (!now && (base == XF_DATACHANGE || base == XF_EVENT))
                now = (k.consumer->peer.transport == TK_UDP || k.consumer->peer.transport == TK_UDP6) &&
                      previousStart != consumer->startTime && consumer->renewal < 60 * m - 1;
            if (now) {
                // Sized to the kept result before it counts as in delivery:
                // a delivery under way keeps every consumer's size.
                if (c->returnedSize < c->c.sizeOut) renegotiateContract(c, c->lastCode.load());
                consumer->status = 0x80;
                gettimeofday(&consumer->lastDelivery, nullptr);
                ++c->deliveriesInProgress;
                ++StaleData;
                deliveredNow = true;
            }
        }
        if (base != XF_CANCEL && base != XF_DATACHANGE && base != XF_EVENT && consumer->renewal > 10 * m &&
            consumer->renewal < 60 * m) {
            msglog(0, "reconnecting to (%.6s)/%.64s[%.64s] from %.16s (+%d)", c->c.eqm, c->c.device, c->c.property,
                   k.consumer->peer.name, consumer->renewal);
            ++consumer->reconnects;
            ++gClientReconnects;
            ++StaleData;
        }
    }
    if (b.mode & kModeRepeated) {
        msglog(0, "retrying (%.6s)/%.64s[%.64s] by %.16s", c->c.eqm, c->c.device, c->c.property, k.consumer->peer.name);
        renegotiateContract(c, c->lastCode.load());
        consumer->status = 0x100;
        consumer->retryMark = 1;
        ++StaleData;
        ++gClientRetries;
        sendPrpSignal(c->record, SIG_RETRY, -1, 0);
        sendContractSignal(c->c.eqm, c->c.device, c->c.property, SIG_RETRY, 0);
    }
    consumer->mode = static_cast<uint16_t>(b.mode & XF_BASE_MASK);
    switch (base) {
    case XF_DATACHANGE:
    case XF_TIMER:
    case XF_EVENT:
        if (consumer->renewal < 60 * m - 1) consumer->renewal = static_cast<uint16_t>(60 * m);
        c->interval = findpoll(b.interval, c->interval);
        break;
    case XF_SINGLE:
        ++gSingleLinkCount;
        consumer->renewal = 1;
        if (c->state == CS_EXPIRED && consumer->retryMark) {
            gettimeofday(&c->lastCall, nullptr);
            c->c.access |= kAccFirstCall | kAccSingleDelivery;
            if (c->returnedSize < c->c.sizeOut) renegotiateContract(c, c->lastCode.load());
        } else if (c->state == CS_ACTIVE && c->separateThread && !isNew) {
            return 0;
        } else if (!deliveredNow) {
            c->lastCall.tv_sec = 1;
            c->lastCall.tv_usec = 0;
        }
        if (c->interval == 0) c->interval = b.interval;
        k.express = c;
        k.expressClient = k.consumer;
        if (c->nconsumers == 1) c->c.access |= kAccSingleDelivery;
        break;
    default:
        if (consumer->startTime != kNetworkStartTime) {
            if (c->nconsumers == 1 && created) return cc::invalid_link_handle;
            if (consumer->renewal != 0) c->c.access |= kAccSingleDelivery;
            c->lastCall.tv_sec = 2;
            c->deliveriesInProgress = 0;
        }
        consumer->renewal = 0;
        break;
    }
    if (kospDebug.load() >= 3)
        dbglog("link counter set to %d for %.16s (mode %d)", consumer->renewal, k.consumer->peer.name, consumer->mode);
    return 0;
}

// A write from a denied user or network: the refusal text goes to the
// caller.
bool deniedCaller(BlockContext& k)
{
    char user[17] = {};
    std::memcpy(user, k.client->peer.name, 16);
    detail::sanitizeText(user, 16);
    if (hooks::isDeniedUser(k.client->peer.name)) {
        std::snprintf(k.message, sizeof k.message, "user %.32s is denied WRITE access", user);
        feclog("DENIED USER: %s", k.message);
    } else if (hooks::isDeniedNet(reinterpret_cast<const sockaddr*>(&k.client->peer.address))) {
        char address[64];
        std::snprintf(k.message, sizeof k.message, "address %s is denied WRITE access",
                      detail::addressText(k.client->peer.address, address, sizeof address, false));
        feclog("DENIED IP ADDRESS: %s", k.message);
    } else {
        return false;
    }
    k.messageSet = true;
    return true;
}

// A NETWORK request makes the network client the contract's consumer;
// its deliveries go to the multicast group. The caller learns the contract
// id (119). 0, or a refusal code.
int attachNetworkClient(BlockContext& k, ContractListEntry* c)
{
    SubReqHdr& b = k.b;
    b.mode &= 0xf;
    if (k.level != gKospProtocol) return cc::command_not_accepted;
    ClnTblEntry* net = getNetworkClientFromList();
    if (net != nullptr && net->protocol != k.level)
        return net->protocol > k.level ? cc::command_not_accepted : cc::illegal_protocol;
    if (net == nullptr) {
        // Whatever the caller's transport, the group is served from the
        // server's UDP socket.
        const int family = gAfInet.load();
        sockaddr_storage group{};
        sckadr_in(&group, tMCastAddr, gtMCastPort.load(), family);
        if (WaitForMutex(hClientTableMutex, -1) != 0) return cc::mutex_error;
        net = locateClient(&group, 0, false);
        ReleaseSystemMutex(hClientTableMutex);
        if (net == nullptr) return cc::resources_exhausted;
        net->peer.socket = udpSrvSck.load();
        net->peer.transport = family == AF_INET6 ? TK_UDP6 : TK_UDP;
        net->protocol = static_cast<int16_t>(k.level);
        std::memset(net->peer.name, 0, sizeof net->peer.name);
        std::strncpy(net->peer.name, "NETWORK", sizeof net->peer.name);
        std::memcpy(net->appType, "NETWORK", sizeof net->appType);
        net->pid = -1;
        if (kospDebug.load() >= 2) dbglog("add NETWORK to client list");
    } else if (kospDebug.load() >= 2) {
        dbglog("additional NETWORK client attaching");
    }
    const uint16_t id = c->id;
    char answer[2];
    std::memcpy(answer, &id, sizeof answer);
    if (!k.silent) sendMessageToCaller(k.level, k.client, &b, kGetSubscriptionId, answer, sizeof answer);
    b.id = static_cast<int16_t>(c->id);
    b.startTime = kNetworkStartTime;
    k.consumer = net;
    return 0;
}

// The contract a block made (or found without its property) goes again
// when the block ends without a consumer for it.
void dropCreatedContract(BlockContext& k)
{
    if (k.contractIndex < 0 || !(k.created || k.recordMissing)) return;
    ContractListEntry* c = ContractList[k.contractIndex];
    if (c->state == CS_ACTIVE && removeContractTableEntry(k.contractIndex) == 0) {
        ++nExpiredContracts;
    } else if (k.created && c->state != CS_ACTIVE) {
        // Refused before it became active: its buffers go with it.
        detail::freeContract(c);
        c->state = CS_AVAILABLE;
    }
}

// One block of a request packet, from its header to its consumer. Returns
// the refusal code (0 when accepted) or -1 when the packet ends without an
// answer.
int handleBlock(BlockContext& k, const char* blockStart, int blockSize)
{
    SubReqHdr& b = k.b;
    std::memset(k.message, 0, sizeof k.message);
    k.messageSet = false;
    k.contractIndex = -1;
    k.created = false;
    k.recordMissing = false;
    k.input = nullptr;
    k.inputBytes = 0;
    k.consumer = k.client;
    if (kospDebug.load() && b.numBlks <= 3) {
        dbglog("%s(%.6s)/%.64s[%.64s] %d msec (%d of %d)[%s]", k.debugUser, b.eqm, b.deviceName, b.property,
               b.interval, b.blkNum, b.numBlks, GetModeAsString(b.mode & XF_BASE_MASK));
        dbglog("\t\t ->");
        k.debugUser[0] = 0;
    }
    if (b.sizeIn < 0 || b.sizeOut < 0 || b.mtu < 0 || b.numBlks < 0 || b.interval < 0) return cc::invalid_transport_size;
    if ((b.access & ACC_WRITE) && deniedCaller(k)) return cc::access_denied;
    int code = sizeOutput(k);
    if (code != 0) return code;
    code = sizeInput(k);
    if (code != 0) return code;
    const int dataOffset = blockHeaderSize(k.level) + k.extLen;
    if (dataOffset > blockSize) return -1;
    if (k.inputBytes > 0) {
        const char* part = blockStart + dataOffset;
        const int partAvail = blockSize - dataOffset;
        // The first block leaves room for the device-name extension: an
        // input that fills the mtu without it comes in parts as well.
        if (k.inputBytes > b.mtu - b.extSize) {
            if (b.numBlks == 1) return cc::data_size_mismatch;
            const Step step = assemble(k, part, partAvail, code);
            if (step == Step::EndPacket) return -1;
            if (code != 0) return code;
            if (step == Step::Next) return 0;
        } else {
            if (k.inputBytes > partAvail) return -1;
            k.input = part;
        }
    }
    if (ServerWaiting.load()) return cc::not_initialized;
    const int base = b.mode & XF_BASE_MASK;
    if (b.interval < MinPollingRate.load() && base > XF_SINGLE) return cc::invalid_interval;
    // A single call at 100 ms to a server that sends network globals is its
    // synchronisation pass, until the end of the packet.
    if (b.interval == 100 && base == XF_SINGLE && gIsGlobalsServer.load()) gOneTimeSyncPass = 1;
    b.interval = makeValidPollingInterval(b.interval, b.mode);
    prepareTransportText(k);
    if (b.formatOut == 254) {
        code = GetDefaultFormatAndSize(&b, k.message);
        if (code != 0) {
            // A redirection's target, or the tag a field's caller relinks to.
            k.messageSet = code == cc::server_redirection || code == 157 || code == 167;
            return code;
        }
        code = sizeDefaultOutput(k);
        if (code != 0) return code;
    }
    // A NETWORK cancel (base mode 0) attaches no one, but is answered by
    // the checks of the contract it names as any request is.
    const bool networkCancel = (b.mode & XF_NETWORK) && base == 0;
    auto* d = reinterpret_cast<const ContractDescription*>(b.property);
    int freeSlot = -1;
    int index = findContract(k, d, freeSlot);
    ContractListEntry* c;
    if (index >= 0) {
        c = ContractList[index];
        k.contractIndex = index;
        code = checkExisting(k, c);
        if (code != 0) return code;
        // An expired contract stays so: it would have no client to call for.
        if (networkCancel) return 0;
        if (c->state == CS_EXPIRED && !((b.mode & kModeRepeated) && keptResultAnswers(c, k))) {
            if (const int mca = channelArrayRefusal(k, c, c->record); mca != 0) return mca;
            c->state = CS_ACTIVE;
            c->c.access |= kAccFirstCall;
            c->lastCall = timeval{};
            c->answered.clear();
            if (nExpiredContracts.load() > 0) --nExpiredContracts;
            if (kospDebug.load() >= 2) dbglog("re-activating contract");
        }
    } else {
        code = pendingAnswerRefusal(k);
        if (code != 0) return code;
        index = newContractSlot(freeSlot, b, code);
        if (index < 0) return code;
        c = ContractList[index];
        k.contractIndex = index;
        k.created = true;
        code = makeContract(k, c);
        if (code != 0) return code;
        // Made only for its checks: nobody would receive its data.
        if (networkCancel) {
            dropCreatedContract(k);
            return 0;
        }
    }
    if (b.mode & XF_NETWORK) {
        code = attachNetworkClient(k, c);
        if (code != 0) return code;
    }
    ContractConsumer* consumer = nullptr;
    bool isNew = false;
    attachConsumer(k, c, consumer, isNew, code);
    if (code != 0) return code;
    if (consumer == nullptr) return cc::mutex_error;
    code = settle(k, c, consumer, isNew, k.created);
    if (code != 0) return code;
    k.created = false; // accepted: never removed as a refusal
    return 0;
}

void refuse(BlockContext& k, int code)
{
    if (!k.messageSet) {
        std::memset(k.message, 0, sizeof k.message);
        std::strncpy(k.message, cc2str(code), 32);
    }
    const bool silentCode = code == cc::invalid_link_handle;
    if (!k.silent && !silentCode) sendMessageToCaller(k.level, k.client, &k.b, code, k.message, kStatusLength);
    dropCreatedContract(k);
}

void discardComplete()
{
    for (int i = 0; i < kAssemblySlots; ++i)
        if (conprg[i].state == 2) {
            if (kospDebug.load() >= 2) dbglog("discarding long datagram %d", i);
            freeSlot(conprg[i]);
            if (nBusyContractProgress.load() > 0) --nBusyContractProgress;
        }
}

// Reads a block header at offset: 0, or the code that ends the packet.
int readBlock(BlockContext& k, const char* packet, int offset, int end)
{
    const int rc = prepIncomingSubRequestHdr(k.level, &k.b, packet + offset, end - offset);
    if (rc != 0) return rc == 103 ? cc::invalid_transport_size : rc;
    strntrm(k.b.property, 64);
    strntrm(k.b.deviceName, 64);
    substituteAlias(k.b.property);
    substituteAlias(k.b.deviceName);
    if (k.b.interval > 65535) k.b.interval = 65535;
    if (k.b.extSize < 0 || k.b.extSize > kMaxExtSize || k.b.msgSize < k.b.numBlks || k.b.msgSize == 0) {
        if (k.b.msgSize == 0 && (kospDebug.load() || errorDebug.load()))
            dbglog("corrupt message size : %d", k.b.msgSize);
        if (kospDebug.load()) dbglog("incoming subscription header appears to be corrupt!");
        return cc::invalid_transport_size;
    }
    k.extLen = 0;
    k.ext = nullptr;
    // Only a request's first block carries the extension's bytes.
    if (k.b.extSize > 0 && k.b.blkNum == 1) {
        const int start = blockHeaderSize(k.level);
        if (start + k.b.extSize > k.b.msgSize) return cc::invalid_transport_size;
        std::memcpy(gExtCopy, packet + offset + start, static_cast<size_t>(k.b.extSize));
        k.extLen = k.b.extSize;
        if (k.extLen & 1) gExtCopy[k.extLen++] = 0;
        k.ext = gExtCopy;
    }
    return 0;
}

// A packet refused for its header is still answered. The first block, when
// it can be read, names the link the answer is for.
void answerUnreadHeader(ClnTblEntry* client, const ReqHdrStruct& h, const char* packet, int length, int code)
{
    const int level = h.kospProtocol > 7 ? 7 : h.kospProtocol;
    if (level < 5) return;
    SubReqHdr b{};
    const int offset = level <= 6 ? 22 : static_cast<int>(std::max<uint32_t>(h.headerSizeBytes, 48));
    if (offset < length && prepIncomingSubRequestHdr(level, &b, packet + offset, length - offset) != 0) b = SubReqHdr{};
    if (std::strncmp(b.eqm, "_SRV__", 6) == 0) return;
    char message[kStatusLength] = {};
    std::strncpy(message, cc2str(code), 32);
    sendMessageToCaller(level, client, &b, code, message, kStatusLength);
}

} // namespace

namespace detail {
int64_t contractOutputRoom(const ContractListEntry* c) { return outputRoom(c, c->record, c->outputSize); }

void resetIntake()
{
    for (auto& s : conprg) freeSlot(s);
    nBusyContractProgress = 0;
    gServerCycleNeedsScheduler = 0;
    thisCycleTime = timeval{};
    rejectEarlierThan = 0;
    gSingleLinkCount = gClientRetries = gClientReconnects = 0;
}
} // namespace detail

void dumpContractToScreen(const ReqHdrStruct* header, const SubReqHdr* b)
{
    if (header == nullptr || b == nullptr) return;
    dbglog("contract header from %.16s (protocol %d)", header->userName, header->kospProtocol);
    dbglog("msgsize: %d", b->msgSize);
    dbglog("extsize: %d", b->extSize);
    dbglog("mtu: %d", b->mtu);
    dbglog("blkid: %d", b->blkId);
    dbglog("numblks: %d", b->numBlks);
    dbglog("blknum: %d", b->blkNum);
    dbglog("id: %d", b->id);
    dbglog("mode: %d", b->mode);
    dbglog("pollingInterval: %d", b->interval);
    dbglog("starttime: %d", b->startTime);
    dbglog("contract :");
    dbglog("EqmProperty: %.64s", b->property);
    dbglog("EqmDeviceName: %.64s", b->deviceName);
    dbglog("EqmName: %.6s", b->eqm);
    dbglog("EqmSizeIn: %d", b->sizeIn);
    dbglog("EqmSizeOut: %d", b->sizeOut);
    dbglog("EqmAccess: %d", b->access);
    dbglog("EqmFormatIn: %d", b->formatIn);
    dbglog("EqmFormatOut: %d", b->formatOut);
    dbglog("strTagIn: %.16s", b->tagIn);
    dbglog("strTagOut: %.16s", b->tagOut);
}

int getConsumerRequest(ClnTblEntry* client, const char* packet, int length)
{
    if (client == nullptr || packet == nullptr || length <= 0) return cc::parameter_error;
    gettimeofday(&thisCycleTime, nullptr);
    if (thisCycleTime.tv_sec < rejectEarlierThan.load()) return cc::call_not_ready;
    // What the request's calls log for the record is written after their
    // replies went out.
    LogAfterReply logAfterReply;

    BlockContext k{};
    k.client = client;
    ReqHdrStruct h{};
    int result = 0;
    bool expressRan = false;
    const int hrc = prepIncomingRequestHdr(&h, packet, length);
    if (hrc == 103) {
        result = cc::invalid_transport_size;
    } else if (hrc != 0 || h.totalSizeBytes == 0) {
        // A header claiming too few bytes (94) or no packet at all (37).
        result = hrc != 0 ? cc::illegal_protocol : cc::out_of_range;
        answerUnreadHeader(client, h, packet, length, result);
    } else {
        k.level = h.kospProtocol;
        client->protocol = static_cast<int16_t>(k.level);
        std::memcpy(client->peer.name, h.userName, 16);
        detail::sanitizeText(client->peer.name, 16);
        std::memcpy(client->appType, h.userType, 8);
        detail::sanitizeText(client->appType, 8);
        client->pid = static_cast<int32_t>(h.pid);
        if (kospDebug.load()) std::snprintf(k.debugUser, sizeof k.debugUser, "%.16s -> ", client->peer.name);
        const int end = static_cast<int>(h.totalSizeBytes) < length ? static_cast<int>(h.totalSizeBytes) : length;
        int offset = k.level <= 6 ? 22 : 48;
        int rc = readBlock(k, packet, offset, end);
        if (rc != 0) {
            if (rc == cc::illegal_protocol && k.level >= 5 && k.level <= 8)
                sendMessageToCaller(k.level, client, &k.b, rc, cc2str(rc), 32);
            result = rc;
        } else {
            k.silent = std::strncmp(k.b.eqm, "_SRV__", 6) == 0;
            int blocks = 0;
            while (offset < end) {
                ++blocks;
                k.express = nullptr;
                if (kospDebug.load() >= 4) dumpContractToScreen(&h, &k.b);
                // A later block of a split request does not carry the
                // extension its sizes count.
                const int carried = k.b.blkNum > 1 ? k.b.msgSize - k.b.extSize : k.b.msgSize;
                const int code = handleBlock(k, packet + offset, carried);
                if (code == -1) {
                    result = cc::invalid_transport_size;
                    discardComplete();
                    break;
                }
                if (code != 0) refuse(k, code);
                discardComplete();
                offset += k.b.msgSize;
                if (offset >= end) break;
                ContractListEntry* express = k.express;
                rc = readBlock(k, packet, offset, end);
                if (rc != 0) {
                    if (rc == cc::illegal_protocol && !k.silent) sendMessageToCaller(k.level, client, &k.b, rc, cc2str(rc), 32);
                    result = rc;
                    k.express = express;
                    break;
                }
                if (k.extLen == 0 && (k.b.msgSize & 1)) break;
                k.express = nullptr;
            }
            if (result == 0 && blocks == 1 && k.express != nullptr && gServerCycleNeedsScheduler.load() &&
                !disallowSingleDelivery.load()) {
                if (kospDebug.load() >= 2) dbglog("send synchronous express contract (%.6s)/%.64s[%.64s] to %.16s (call contract dispatch : %s)",
                       k.express->c.eqm, k.express->c.device, k.express->c.property, client->peer.name,
                       k.express->lastCall.tv_sec == 1 ? "YES" : "NO");
                doScheduler(&thisCycleTime, gSystemTick, 1, k.expressClient, k.express);
                gServerCycleNeedsScheduler = 0;
                expressRan = true;
            }
        }
    }
    gOneTimeSyncPass = 0;
    if (!expressRan && client->contracts == 0) removeClient(client);
    return result;
}

void CleanupStrandedDatagrams()
{
    int busy = 0;
    for (int i = 0; i < kAssemblySlots; ++i) {
        if (conprg[i].state == 0) continue;
        if (thisCycleTime.tv_sec - conprg[i].firstTime > 5) {
            if (kospDebug.load() >= 2) dbglog("stale long datagram %d", i);
            freeSlot(conprg[i]);
            continue;
        }
        ++busy;
    }
    nBusyContractProgress = busy;
}

void answerRefusedClient(const PeerRecord* peer, const char* packet, int length)
{
    if (ClnTbl == nullptr) return;
    const bool full = nconsumers.load() >= ClientListCapacity;
    const int code = full ? cc::resources_exhausted : cc::out_of_server_memory;
    char message[kStatusLength] = {};
    if (full) std::snprintf(message, sizeof message, "client table full (capacity %d)", ClientListCapacity);
    else std::strncpy(message, cc2str(code), 32);
    answerRefusedCaller(peer, packet, length, code, message);
}

void answerRefusedCaller(const PeerRecord* peer, const char* packet, int length, int code, const char* text)
{
    if (peer == nullptr || packet == nullptr || length <= 0) return;
    ReqHdrStruct h{};
    if (prepIncomingRequestHdr(&h, packet, length) != 0 || h.totalSizeBytes == 0) return;
    const int level = h.kospProtocol > 7 ? 7 : h.kospProtocol;
    if (level < 5) return;
    // Answered as a client of the table would be, by a record nobody keeps.
    ClnTblEntry caller{};
    caller.peer = *peer;
    std::memcpy(caller.peer.name, h.userName, sizeof caller.peer.name);
    detail::sanitizeText(caller.peer.name, 16);
    char message[kStatusLength] = {};
    std::snprintf(message, sizeof message, "%s", text != nullptr ? text : cc2str(code));
    const int end = static_cast<int>(h.totalSizeBytes) < length ? static_cast<int>(h.totalSizeBytes) : length;
    for (int offset = level <= 6 ? 22 : 48, block = 0; offset < end; ++block) {
        SubReqHdr b{};
        if (prepIncomingSubRequestHdr(level, &b, packet + offset, end - offset) != 0) break;
        // A packet of the server's own service stays silent; a cancel asks
        // for nothing to answer.
        if (block == 0 && std::strncmp(b.eqm, "_SRV__", 6) == 0) break;
        if ((b.mode & XF_BASE_MASK) != XF_CANCEL) sendMessageToCaller(level, &caller, &b, code, message, kStatusLength);
        if (b.msgSize <= 0 || b.msgSize >= end - offset) break;
        offset += static_cast<int>(b.msgSize);
    }
}

int serverReceivePacket(const sockaddr* from, int socket, int transport, const char* packet, int length)
{
    if (ClnTbl == nullptr) return cc::not_initialized;
    if (WaitForMutex(hSystemKernelMutex, -1) != 0) return cc::mutex_error;
    sockaddr_storage address{};
    std::memcpy(&address, from, from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    int code = cc::resources_exhausted;
    if (PeerRecord* peer = ::LocateConsumerInList(&address, 0, 0)) {
        peer->socket = socket;
        peer->transport = transport;
        code = getConsumerRequest(reinterpret_cast<ClnTblEntry*>(peer), packet, length);
    } else {
        PeerRecord caller{};
        caller.address = address;
        caller.socket = socket;
        caller.transport = transport;
        answerRefusedClient(&caller, packet, length);
    }
    ReleaseSystemMutex(hSystemKernelMutex);
    return code;
}

} // namespace kosp::server
