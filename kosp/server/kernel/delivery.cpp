#include <sys/time.h>
#include <sys/uio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kosp/net/meta_properties.h"
#include "kosp/net/server_transport.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/send_ring.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/redirection.h"
#include "kosp/server/kernel/kernel_detail.h"
#include "kosp/server/kernel/server_settings.h"

namespace kosp::server {

std::atomic<int> gUseMmfJumbos{0};
std::atomic<int> gRetardSingleContractRemoval{1};
char* srvWorkArea = nullptr;
int srvWorkAreaSize = 65536;

namespace {

int blockHeaderBytes(int level) { return level >= 7 ? 56 : level == 6 ? 44 : 24; }
int statusBytes(int level) { return level == 5 ? kLevel5StatusLength : kStatusLength; }

bool isJumboDelivery(const ClnTblEntry* c)
{
    return isStreamTransport(c->peer.transport) || (c->peer.transport == TK_SHM && gUseMmfJumbos.load());
}

// Levels 5 and 6 start with the total: 16 bits, or 32 bits on a jumbo
// delivery, so that the first block begins behind all of it.
int startAreaBytes(int level, const ClnTblEntry* c)
{
    if (level >= 7) return 32;
    return isJumboDelivery(c) ? 4 : 2;
}

bool codeNeedsSingleDelivery(int code)
{
    const int low = code & 0xfff;
    return low == cc::server_redirection || low == 130 || low == 157 || low == 167;
}

// The debug line of an answer made at once.
void messageDebugLine(const SubReqHdr* request, int code, int32_t userStamp, int32_t sysStamp, const char* data,
                      int length)
{
    const char* text = cc2str(code);
    switch (code) {
    case cc::illegal_property: case 60: case cc::nonexistent_element: case cc::access_denied:
    case cc::server_redirection: case 130:
        dbglog("MSG: (%.6s)/%.64s[%.64s] -> %.32s", request->eqm, request->deviceName, request->property, text);
        break;
    case 119: {
        uint16_t id = 0;
        if (length >= 2) std::memcpy(&id, data, sizeof id);
        dbglog("MSG: (id = %d) -> %.32s", id, text);
        break;
    }
    case 140: case 180: dbglog("MSG: index %d of %d -> %.32s", userStamp, sysStamp, text); break;
    case cc::invalid_interval: dbglog("MSG: poll interval set to %d -> %.32s", sysStamp, text); break;
    case 179: dbglog("MSG: output data length and type set to %d and %d -> %.32s", sysStamp, userStamp, text); break;
    default: dbglog("MSG: -> %.32s", text); break;
    }
}

void writeStartArea(const ClnTblEntry* client, char* packet, int length, int segments)
{
    prepOutgoingResponseHdr(client->protocol >= 7 ? 7 : client->protocol, length, segments, gFecName,
                            isJumboDelivery(client) ? 1 : 0, packet);
}

// Status bytes of a block: the module's completion text, a redirection
// target, or the code's text.
void statusText(ContractListEntry* c, ContractConsumer* k, int level, char* out, int length)
{
    std::memset(out, 0, static_cast<size_t>(length));
    const int low = k->lastCode & 0xfff;
    ExportListEntry* e = c->module;
    if (low == 157 || low == 167) {
        std::memcpy(out, c->redirection, 16);
    } else if (low == cc::server_redirection || low == 130) {
        if (level > 5) {
            std::memcpy(out, c->redirection, static_cast<size_t>(length < 192 ? length : 192));
        } else {
            std::memcpy(out, c->redirection + 32, 16);
            std::memcpy(out + 16, c->redirection + 128, 16);
        }
        k->renewal = 1;
    } else if (e != nullptr && e->callArea[0] != 0 && low == cc::access_denied) {
        std::memcpy(out, e->callArea, static_cast<size_t>(length < 192 ? length : 192));
    } else {
        if (low == 133 || low == cc::access_denied) k->renewal = 1;
        const char* text = (e != nullptr && e->callArea[0] != 0) ? e->callArea : cc2str(low);
        fillText(out, static_cast<size_t>(length), text);
    }
}

// The debug line of a block: every block from level 3, the last block of a
// result from level 2, and from level 1 each block to a CANCEL or SINGLE
// consumer.
void blockDebugLine(const ContractListEntry* c, const ContractConsumer* k, const ClnTblEntry* cl, int code,
                    int msgSize, int dataBytes, bool lastBlock)
{
    const int level = kospDebug.load();
    const int base = k->mode & XF_BASE_MASK;
    const bool oneShot = base == XF_CANCEL || base == XF_SINGLE;
    if (level < 1 || (level == 1 && !oneShot) || (level == 2 && !oneShot && !lastBlock)) return;
    const int format = 512 + c->c.formatOut;
    int elements = 0;
    if (isAdjustableLengthFormat(format)) {
        char count[sizeof c->c.tagOut + 1] = {};
        std::memcpy(count, c->c.tagOut, sizeof c->c.tagOut);
        elements = std::atoi(count);
    } else if (const int size = detail::elementSize(c->c.formatOut, c->c.tagOut); size > 0) {
        elements = dataBytes / size;
    }
    char key[256], address[64];
    dbglog("[%d] %.256s <%d> %d bytes %d elems (blk %d of %d) to %.16s @ %.32s (+%d)", c->index,
           getContractKey(key, c->index), code, msgSize, elements, k->currentDatagram, k->datagrams, cl->peer.name,
           detail::addressText(cl->peer.address, address, sizeof address, true), k->renewal);
}

// Block data of the packets being built stay in their contracts' data
// buffers until the send, which gathers them with the packet bytes around
// their places; small blocks are copied at once.
struct DeferredData {
    int offset; // of its place in the work area
    const char* source;
    int length;
};
constexpr int kMaxDeferred = 64;
constexpr int kMinDeferredBytes = 1024;
DeferredData gDeferred[kMaxDeferred];
int gDeferredCount = 0;

void putBlockData(char* body, const char* source, int length)
{
    if (gDeferredCount < kMaxDeferred && length >= kMinDeferredBytes) {
        gDeferred[gDeferredCount++] = {static_cast<int>(body - srvWorkArea), source, length};
        return;
    }
    prepOutgoingData(body, source, length);
}

// The deferred data copied into their places: for a sender of one buffer,
// or before a data buffer goes.
void fillDeferred()
{
    for (int i = 0; i < gDeferredCount; ++i)
        prepOutgoingData(srvWorkArea + gDeferred[i].offset, gDeferred[i].source, gDeferred[i].length);
    gDeferredCount = 0;
}

// Whether the client's answers are queued for its connection's send thread.
bool repliesQueued(const ClnTblEntry* client)
{
    const int t = client->peer.transport;
    return (t == TK_TCP || t == TK_TCP6) && gRunTransportInSeparateThread.load();
}

// Results of at most this many blocks leave at once through a connection
// with nothing waiting (a 32 kB file read, say); longer ones through its send
// thread, which sends a block while the next is built.
constexpr int kShortAnswerBlocks = 4;

// Sends the first length bytes of the work area with the deferred data.
int sendWorkArea(ClnTblEntry* client, int length, int firstOfMany, bool shortAnswer)
{
    if (gDeferredCount > 0) {
        iovec parts[2 * kMaxDeferred + 1];
        int n = 0;
        int at = 0;
        for (int i = 0; i < gDeferredCount; ++i) {
            const DeferredData& d = gDeferred[i];
            if (d.offset > at) parts[n++] = {srvWorkArea + at, static_cast<size_t>(d.offset - at)};
            parts[n++] = {const_cast<char*>(d.source), static_cast<size_t>(d.length)};
            at = d.offset + d.length;
        }
        if (length > at) parts[n++] = {srvWorkArea + at, static_cast<size_t>(length - at)};
        const int rc = detail::sendPartsToPeer(client, parts, n, firstOfMany, shortAnswer);
        if (rc >= 0) {
            gDeferredCount = 0;
            return rc;
        }
        fillDeferred();
    }
    const iovec whole{srvWorkArea, static_cast<size_t>(length > 0 ? length : 0)};
    return detail::sendPartsToPeer(client, &whole, 1, firstOfMany, shortAnswer);
}

// A single write's answered request, for a repeat of it while the
// contract keeps the result.
void noteAnswered(ContractListEntry* c, const ContractConsumer* k)
{
    if (!(c->c.access & ACC_WRITE) || k->client == nullptr) return;
    if (c->answered.size() >= kMaxAnsweredRequests) c->answered.erase(c->answered.begin());
    c->answered.push_back({k->client->peer.address, k->requestId, k->startTime});
}

// True when the consumer has left the contract.
bool leaveContract(ContractListEntry* c, ContractConsumer* k)
{
    const bool single = (k->mode & XF_BASE_MASK) == XF_SINGLE;
    if (single) noteAnswered(c, k);
    const bool left = removeClientFromContract(k, c->index) == 0;
    if (c->nconsumers != 0) return left;
    if (c->signalPending && signalsWanted()) {
        fillDeferred(); // the application's signal function may replace the buffers
        sendSignals(c, SIG_DELIVERED, c->lastCode.load());
    }
    c->signalPending = 0;
    if (gRetardSingleContractRemoval.load() && single) {
        if (c->state != CS_EXPIRED) ++nExpiredContracts;
        c->state = CS_EXPIRED;
        c->c.access &= static_cast<uint8_t>(~(kAccSingleDelivery | kAccFirstCall));
        c->interval = 1000;
    } else {
        fillDeferred();
        if (removeContractTableEntry(c->index) == 0) ++nExpiredContracts;
    }
    return left;
}

// Every tenth run without a client argument compares each client's
// contract count with the contracts that list it.
constexpr int kCheckingRun = 9;
int gDeliveryRun = 0; // under the kernel mutex, as every run

void checkContractCount(ClnTblEntry* cl, int found)
{
    if (found != cl->contracts) {
        if (kospDebug.load()) {
            char address[64];
            dbglog("adjust number of contracts for client %.16s @ %.40s from %d to %d", cl->peer.name,
                   detail::addressText(cl->peer.address, address, sizeof address, false), cl->contracts, found);
        }
        cl->contracts = static_cast<uint16_t>(found);
    }
    if (found == 0) removePhantomClientFromContracts(cl, "not found in contract tables", 1);
}

} // namespace

namespace detail {
void resetDelivery()
{
    gUseMmfJumbos = 0;
    gRetardSingleContractRemoval = 1;
}
} // namespace detail

namespace {
// sendToPeer for a packet gathered from parts.
int sendPartsBy(ClnTblEntry* client, const iovec* parts, int count, int kind, int firstOfMany, bool shortAnswer)
{
    if (client == nullptr) return cc::parameter_error;
    PeerRecord* peer = &client->peer;
    const int t = peer->transport;
    const bool connection = isConnectionTransport(t);
    const bool closing = hooks::clientIsClosing() != 0;
    if (connection && peer->socket <= 0) return closing ? 0 : 109; // 0: the transport closed it
    // A stream answer leaves at once when the socket takes it, else by a send
    // thread of its own (or waits behind the one that runs); a TCP answer
    // the same way through the connection's ring and send thread.
    if (isStreamTransport(t) && kind == 2) {
        bool queued = false;
        return startStreamSend(peer, parts, count, &queued, true) != 0 || queued ? 0 : 17;
    }
    if (connection && kind == 2 && gRunTransportInSeparateThread.load()) {
        // A connection made while the setting was off has no ring: it is
        // answered directly.
        const int rc = putStreamParts(peer, parts, count, firstOfMany, shortAnswer);
        if (rc != 12) return rc;
    }
    if (!connection && t != TK_UDP && t != TK_UDP6 && t != TK_LCL) return cc::illegal_protocol;
    if (peer->socket <= 0) return closing ? 0 : 131;
    int rc = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        rc = count == 1 ? hooks::sendIpData(peer, static_cast<const char*>(parts[0].iov_base),
                                            static_cast<int>(parts[0].iov_len), kind, t, 1, 1)
                        : sendGatheredIpData(peer, parts, count, kind, t, 1, 1);
        if (rc != 127) break;
    }
    return rc;
}
} // namespace

int sendToPeer(ClnTblEntry* client, const char* buffer, int length, int kind, int firstOfMany)
{
    const iovec whole{const_cast<char*>(buffer), static_cast<size_t>(length > 0 ? length : 0)};
    return sendPartsBy(client, &whole, 1, kind, firstOfMany, false);
}

int detail::sendPartsToPeer(ClnTblEntry* client, const iovec* parts, int count, int firstOfMany, bool shortAnswer)
{
    return sendPartsBy(client, parts, count, 2, firstOfMany, shortAnswer);
}

int doDelivery(timeval* time, ClnTblEntry* onlyClient, ContractListEntry* onlyContract, int streamsOnly)
{
    int limit = GetBurstLimit();
    bool sent = false;
    bool lastJumbo = false;
    bool checking = false;
    // An error of the service module silences the rest of the run.
    bool suppress = false;
    if (onlyClient == nullptr) {
        gDeliveryRun = (gDeliveryRun + 1) % (kCheckingRun + 1);
        // A run for one contract sees no client's whole list.
        checking = gDeliveryRun == kCheckingRun && onlyContract == nullptr;
    }
    if (ClnTbl == nullptr || nconsumers.load() == 0 || srvWorkArea == nullptr) {
        if (time != nullptr) gettimeofday(time, nullptr);
        if (!streamsOnly) StaleData.store(0);
        return limit;
    }
    for (int ci = 0; ci < nconsumers.load();) {
        ClnTblEntry* cl = ClnTbl[ci];
        if (onlyClient != nullptr && cl != onlyClient) {
            ++ci;
            continue;
        }
        if (cl->contracts == 0 && nBusyContractProgress.load() == 0) {
            removeClientTableEntry(ci);
            if (onlyClient != nullptr) break;
            continue;
        }
        if (streamsOnly && !isConnectionTransport(cl->peer.transport)) {
            ++ci;
            continue;
        }
        const int level = cl->protocol >= 7 ? 7 : cl->protocol;
        if (level < 5) {
            ++ci;
            continue;
        }
        const int start = startAreaBytes(level, cl);
        const int header = blockHeaderBytes(level);
        const int statusLen = statusBytes(level);
        bool gotPacket = false;
        // A connection client takes the packets of one run in one send: the
        // packets after the first are built behind it while they fit the
        // work area.
        const bool connection = isConnectionTransport(cl->peer.transport);
        int queued = 0;
        int queuedFirstOfMany = 0;
        bool queuedShort = true;
        // Of the last walk: whether it went through, the contracts that list
        // the client, and a multi-block result under way.
        bool walkDone = false;
        int found = 0;
        bool walkMoreBlocks = false;
        for (int walk = 0; walk < 64; ++walk) {
            const int deferredBefore = gDeferredCount;
            bool jumbo = isJumboDelivery(cl);
            char* packet = srvWorkArea + queued;
            const int room = srvWorkAreaSize - queued;
            bool moreBlocks = false;
            bool roomShort = false;
            int pos = start;
            int blocks = 0;
            int segments = 0;
            int firstOfMany = 0;
            bool shortAnswer = true;
            bool again = false;
            // A block that must travel alone waits for the next packet; the
            // next contract's block still joins this one.
            bool closeAfterNext = false;
            bool clientGone = false;
            // The client's ring is full: its blocks wait for a later run.
            bool held = false;
            found = 0;
            const int n = ContractList != nullptr ? ncontracts.load() : 0;
            for (int i = onlyContract != nullptr ? onlyContract->index : 0; i < n && !again; ++i) {
                ContractListEntry* c = ContractList[i];
                if (onlyContract != nullptr && c != onlyContract) break;
                if (c == nullptr || c->state == CS_AVAILABLE) {
                    if (c != nullptr) c->deliveriesInProgress = 0;
                    continue;
                }
                ContractConsumer* k = nullptr;
                for (ContractConsumer* x = c->consumers; x != nullptr; x = x->next)
                    if (x->client == cl) k = x;
                if (k == nullptr) continue;
                const bool lastOfPacket = closeAfterNext;
                ++segments;
                ++found;
                if (isConnectionTransport(cl->peer.transport) && cl->peer.socket <= 0) {
                    jumbo = false;
                    k->renewal = 0;
                }
                if (std::strncmp(c->c.eqm, "_SRV__", 6) == 0 && k->lastCode != 0) suppress = true;
                const bool callOpen = detail::OpenCall::isOpen(c);
                if (callOpen) {
                    // A run inside a handler's call (the handler scheduled a
                    // property) leaves that contract's clients to the run
                    // after the call: none is served or leaves while it runs.
                } else if (k->status == 0) {
                    c->deliveriesInProgress = 0;
                } else if (codeNeedsSingleDelivery(k->lastCode) && blocks > 0) {
                    // Leads the next packet.
                    if (lastOfPacket) {
                        again = true;
                        break;
                    }
                    closeAfterNext = true;
                    continue;
                } else {
                    const int code = k->lastCode;
                    const bool isData = code == 0 || (code & 0x4000);
                    const ContractConsumer saved = *k;
                    if (!isData) {
                        k->datagrams = 1;
                        k->currentDatagram = 1;
                        k->bytesSent = 0;
                        k->datagramBytes = k->bytesLeft = k->outputBytes = static_cast<uint32_t>(statusLen);
                    }
                    const int blockSize = static_cast<int>(k->datagramBytes);
                    if (!jumbo && blockSize > k->payload + start) {
                        if (!isData) *k = saved;
                        k->renewal = 0;
                    } else if (!jumbo && pos + header + blockSize > header + start + k->payload && blocks > 0) {
                        if (!isData) *k = saved;
                        again = true;
                        break;
                    } else if (pos + header + blockSize > room) {
                        if (!isData) *k = saved;
                        if (queued > 0 || blocks > 0) {
                            // What is built so far leaves first; this block
                            // leads the next packet (on a stream, where each
                            // result is a packet of its own, the next result
                            // of several read together).
                            roomShort = again = true;
                            break;
                        }
                        // Not even an empty work area holds it.
                        k->renewal = 0;
                    } else if (blocks == 0 && repliesQueued(cl) && !ringTakesSegment(cl->peer.socket)) {
                        // A packet takes one slot. Put into a full ring it
                        // would take back the room of the answer under way,
                        // which then never comes whole: the delivery stays
                        // pending and the scheduler brings the block again.
                        // Not waited for: a peer that stopped reading must
                        // not hold the cycle.
                        if (!isData) *k = saved;
                        held = true;
                        break;
                    } else if (isStreamTransport(cl->peer.transport) &&
                               !streamTakesMessage(cl->peer.socket, pos + header + blockSize)) {
                        // The same for a stream whose send runs with as much
                        // waiting behind it as a connection may hold: what is
                        // built leaves first, then the blocks wait.
                        if (!isData) *k = saved;
                        if (blocks > 0) again = true;
                        else held = true;
                        break;
                    } else {
                        SubRspHdr h{};
                        h.msgSize = header + blockSize;
                        h.subId = k->requestId;
                        h.compCode = static_cast<int16_t>(k->lastCode);
                        h.numBlks = static_cast<int16_t>(jumbo ? 1 : k->datagrams);
                        h.blkNum = static_cast<int16_t>(jumbo ? 1 : k->currentDatagram);
                        h.mtu = k->payload;
                        h.dataFormat = c->c.formatOut;
                        h.counter = static_cast<int16_t>(k->renewal);
                        h.kospProtocol = static_cast<int16_t>(level);
                        h.xferReason = k->status;
                        h.starttime = static_cast<int32_t>(k->startTime);
                        h.statusSize = static_cast<int16_t>((code & 0xfff) != 0 ? statusLen : 0);
                        h.statusCode = static_cast<int16_t>(c->lastCode.load());
                        h.tv_sec = static_cast<int32_t>(c->dataTime.tv_sec);
                        h.tv_usec = static_cast<int32_t>(c->dataTime.tv_usec);
                        h.userStamp = c->userStamp;
                        h.sysStamp = c->sysStamp;
                        h.dataSize = c->c.sizeOut;
                        h.sizeElements = c->returnedSize;
                        if (k->datagrams > 1 && k->currentDatagram == 1) firstOfMany = 1;
                        if (!jumbo && k->datagrams > kShortAnswerBlocks) shortAnswer = false;
                        prepOutgoingSubResponseHdr(level, &h, packet + pos);
                        char* body = packet + pos + header;
                        // Data bytes of the whole result; what follows them is status text.
                        const int dataLength =
                            isData ? static_cast<int>(k->outputBytes) - ((code & 0xfff) != 0 ? statusLen : 0) : 0;
                        int dataPart = 0;
                        if (isData && k->bytesSent < dataLength) {
                            dataPart = dataLength - k->bytesSent;
                            if (dataPart > blockSize) dataPart = blockSize;
                            if (c->dataBuffer != nullptr) putBlockData(body, c->dataBuffer + k->bytesSent, dataPart);
                            else std::memset(body, 0, static_cast<size_t>(dataPart));
                        }
                        if (blockSize > dataPart) {
                            char text[kStatusLength];
                            statusText(c, k, level, text, statusLen);
                            const int offset = isData ? k->bytesSent + dataPart - dataLength : 0;
                            const int share = blockSize - dataPart;
                            for (int b = 0; b < share; ++b) {
                                const int at = offset + b;
                                body[dataPart + b] = at >= 0 && at < statusLen ? text[at] : 0;
                            }
                        }
                        pos += header + blockSize;
                        ++blocks;
                        blockDebugLine(c, k, cl, code, header + blockSize, dataPart,
                                       jumbo || !isData || k->currentDatagram >= k->datagrams);
                        if (isData && k->currentDatagram < k->datagrams && !jumbo) {
                            moreBlocks = true;
                            ReturnToServerCycle.store(k->datagrams - k->currentDatagram);
                            ++k->currentDatagram;
                            k->bytesSent += static_cast<int32_t>(k->datagramBytes);
                            k->bytesLeft = k->outputBytes - static_cast<uint32_t>(k->bytesSent);
                            ++StaleData;
                            k->datagramBytes = k->bytesLeft < k->payload ? k->bytesLeft : k->payload;
                        } else {
                            if (!isData) {
                                const uint16_t renewal = k->renewal;
                                *k = saved;
                                k->renewal = renewal;
                            }
                            k->status = 0;
                            if (k->renewal != 0) --k->renewal;
                            if ((k->mode & XF_BASE_MASK) == XF_CANCEL) k->renewal = 0;
                            ++k->records;
                            k->currentDatagram = 1;
                            k->bytesSent = 0;
                            k->bytesLeft = k->outputBytes;
                            k->datagramBytes =
                                jumbo || k->outputBytes < k->payload ? k->outputBytes : k->payload;
                            ReturnToServerCycle.store(0);
                            c->deliveriesInProgress = 0;
                            timeval now;
                            gettimeofday(&now, nullptr);
                            const int base = k->mode & XF_BASE_MASK;
                            const int since = detail::elapsedMs(k->lastDelivery, now);
                            const int late = (base == XF_DATACHANGE || base == XF_EVENT) ? k->interval + 60
                                                                                        : 2 * k->interval;
                            if (k->lastDelivery.tv_sec != 0 && since > late) {
                                if (kospDebug.load() >= 2) {
                                    char key[256];
                                    dbglog("[%d] %.256s -> returning late data (%d > %d ms)", c->index,
                                           getContractKey(key, c->index), since, late);
                                }
                                ++k->deliveries;
                                ++gClientMisses;
                            }
                        }
                        if (codeNeedsSingleDelivery(code)) again = true;
                    }
                }
                if (k->renewal == 0 && !callOpen) {
                    const bool lastContract = cl->contracts <= 1;
                    if (leaveContract(c, k)) --found;
                    clientGone = lastContract && cl->contracts == 0;
                }
                if (again) break;
                if (lastOfPacket) {
                    again = true;
                    break;
                }
                // The checking run ends the walk once the client's own count is found.
                if (checking && cl->contracts > 0 && found >= cl->contracts) break;
            }
            if (closeAfterNext) again = true;
            if (held) again = false;
            walkDone = !again && !held;
            walkMoreBlocks = moreBlocks;
            if (pos > start && !suppress) {
                writeStartArea(cl, packet, pos, segments);
                if (queued == 0) {
                    queuedFirstOfMany = firstOfMany;
                    queuedShort = true;
                }
                queuedShort = queuedShort && shortAnswer;
                queued += pos;
                sent = true;
                gotPacket = true;
                lastJumbo = jumbo;
            } else {
                gDeferredCount = deferredBefore; // the packet is dropped
            }
            (void)clientGone;
            // (Answers that a send thread takes go one by one: its ring holds
            // a packet per slot, and it sends each while the next is built.
            // Short answers to a connection with nothing waiting are joined
            // and sent at once, as without the thread.)
            const bool join = connection && !jumbo && (again || moreBlocks) && queued > 0 && !roomShort &&
                              (!repliesQueued(cl) || (queuedShort && ringSendsAtOnce(cl->peer.socket)));
            if (queued > 0 && !join) {
                sendWorkArea(cl, queued, queuedFirstOfMany, queuedShort);
                queued = 0;
            }
            if (!again && !join) break;
        }
        if (queued > 0) sendWorkArea(cl, queued, queuedFirstOfMany, queuedShort);
        if (checking && walkDone && !walkMoreBlocks && ReturnToServerCycle.load() == 0) checkContractCount(cl, found);
        // A stream client's bursts are counted in blocks of its own limit.
        if (gotPacket && connection && gTcpBurstLimit.load() > 0) limit = gTcpBurstLimit.load();
        if (gotPacket && connection) break;
        if (onlyClient != nullptr) break;
        ++ci;
    }
    if (time != nullptr) gettimeofday(time, nullptr);
    if (sent) {
        if (streamsOnly || lastJumbo) return -1;
        if (StaleData.load() > 0) --StaleData;
        return limit;
    }
    if (!streamsOnly) StaleData.store(0);
    return limit;
}

int sendMessageToCaller(int protocol, ClnTblEntry* client, const SubReqHdr* request, int code, const char* data,
                        int length)
{
    if (client == nullptr || request == nullptr || data == nullptr) return cc::code_failure;
    if (code == 119 && protocol < 5) return cc::illegal_protocol;
    int level = protocol > 7 ? 7 : protocol;
    if (level < 5) return cc::illegal_protocol;
    const int statusLen = statusBytes(level);
    const int start = startAreaBytes(level, client);
    const int header = blockHeaderBytes(level);
    static thread_local char packet[32 + 56 + kStatusLength];
    std::memset(packet, 0, sizeof packet);
    char* payload = packet + start + header;
    int32_t userStamp = 0, sysStamp = 0;
    char target[kStatusLength];
    if (code == cc::server_redirection || code == 130) {
        std::memset(target, 0, sizeof target);
        std::memcpy(target, data, static_cast<size_t>(length < kStatusLength ? length : kStatusLength));
        if (checkRedirectionArea("sendMessageToCaller", request->eqm, target)) {
            data = target;
        } else {
            code = kConfigurationError;
            data = cc2str(code);
            length = static_cast<int>(std::strlen(data)) + 1;
        }
    }
    switch (code) {
    case 119:
        std::memcpy(payload, data, static_cast<size_t>(length < statusLen ? length : statusLen));
        break;
    case cc::server_redirection:
    case 130:
        if (level <= 5) {
            std::memcpy(payload, data + 32, 16);
            std::memcpy(payload + 16, data + 128, 16);
        } else {
            std::memcpy(payload, data, static_cast<size_t>(statusLen));
        }
        break;
    case 140:
    case 180:
        std::memcpy(&userStamp, data, 4);
        std::memcpy(&sysStamp, data + 4, 4);
        std::memcpy(payload, data, 72);
        std::memcpy(payload, "mcaDev=>", 8);
        break;
    case cc::invalid_interval: sysStamp = MinPollingRate.load(); break;
    case 179:
        std::memcpy(&sysStamp, data, 4);
        std::memcpy(&userStamp, data + 4, 4);
        break;
    default: {
        const int n = length < statusLen ? length : statusLen;
        std::memcpy(payload, data, static_cast<size_t>(n > 0 ? n : 0));
        break;
    }
    }
    if (kospDebug.load()) messageDebugLine(request, code, userStamp, sysStamp, data, length);
    client->protocol = static_cast<int16_t>(level);
    SubRspHdr h{};
    h.msgSize = header + statusLen;
    h.subId = request->id;
    h.compCode = static_cast<int16_t>(code);
    h.numBlks = 1;
    h.blkNum = 1;
    h.mtu = 0;
    h.dataFormat = request->formatOut;
    h.counter = 0;
    h.kospProtocol = static_cast<int16_t>(level);
    h.starttime = request->startTime;
    h.statusSize = static_cast<int16_t>(statusLen);
    h.statusCode = cc::result_not_posted;
    h.tv_sec = static_cast<int32_t>(thisCycleTime.tv_sec + static_cast<long>(gDataTimeStampOffset.load()));
    h.tv_usec = static_cast<int32_t>(thisCycleTime.tv_usec);
    h.userStamp = userStamp;
    h.sysStamp = sysStamp;
    h.dataSize = request->sizeOut;
    prepOutgoingSubResponseHdr(level, &h, packet + start);
    const int total = start + header + statusLen;
    writeStartArea(client, packet, total, 1);
    sendToPeer(client, packet, total, 2, 0);
    return 0;
}

namespace {
// The target of a redirected call, taken from the device's or the property's
// record (for "P.FIELD" P's): the module's call area may meanwhile hold the
// completion text of a call on another thread.
void redirectionTarget(ExportListEntry* e, const char* device, const PropertyListStruct* p, char* target)
{
    std::memset(target, 0, 192);
    if (const char* r = deviceRedirection(e, device)) std::memcpy(target, r, 128);
    else if (const RedirectionEntry* r = propertyRedirection(p, device)) writeRedirectionTarget(r, device, target);
}

// The first further registration of a property's name with a simple format.
const PropertyListStruct* simpleOverload(const PropertyListStruct* p)
{
    for (const PropertyListStruct* q = p->next; q != nullptr; q = q->next)
        if (!q->removed && strnicmp(q->name, p->name, 64) == 0 && isSimpleFormat(q->formatOut)) return q;
    return nullptr;
}

// The defaults a registered property gives: 0 or its code, or -1 when the
// module's records give nothing for the name.
int defaultOfProperty(ExportListEntry* e, SubReqHdr* request, const char* property, char* redirection)
{
    PropertyListStruct* p = nullptr;
    const int code = lookupPropertyName(e, property, request->deviceName, &p);
    if (code == cc::server_redirection) {
        if (redirection != nullptr) redirectionTarget(e, request->deviceName, p, redirection);
        return code;
    }
    if (code == 0 && p != nullptr) {
        if (std::memchr(request->deviceName, '*', sizeof request->deviceName) != nullptr &&
            isNumberFormat(p->formatOut)) {
            // A number of each device: one USTRING per device.
            request->formatOut = static_cast<uint8_t>(FMT_USTRING & 0xff);
            request->sizeOut = GetNumberRegisteredDevices(e->localName);
            std::memset(request->tagOut, 0, sizeof request->tagOut);
            return 0;
        }
        const PropertyListStruct* simple = isSimpleFormat(p->formatOut) ? nullptr : simpleOverload(p);
        request->formatOut = static_cast<uint8_t>((simple != nullptr ? simple->formatOut : p->formatOut) & 0xff);
        request->sizeOut = (p->arrayType & AT_CHANNEL) ? 1 : static_cast<int32_t>(p->sizeOut);
        std::memcpy(request->tagOut, p->tagOut, 16);
        return 0;
    }
    if ((code == 157 || code == 167) && p != nullptr) {
        if (redirection != nullptr) std::memcpy(redirection, p->tagOut, 16);
        return code;
    }
    return -1;
}
} // namespace

int GetDefaultFormatAndSize(SubReqHdr* request, char* redirection)
{
    if (request == nullptr) return cc::code_failure;
    ExportListEntry* e = getExportListItem(request->eqm);
    if (e == nullptr) return cc::nonexistent_element;
    // What a name nothing else knows gives: the redirection function's 0.
    int fallback = cc::illegal_property;
    if (RedirectionNameStub stub = lookupRedirectionNameStub()) {
        const int asked = stub(e->localName, request->property, request->deviceName);
        if (asked < 0) return 104;
        if (asked == cc::server_redirection && redirection != nullptr) std::memcpy(redirection, e->callArea, 192);
        if (asked != 0) return asked;
        fallback = 0;
    }
    int code = defaultOfProperty(e, request, request->property, redirection);
    if (code < 0) {
        char base[stock::kMetaNameSize] = {}, suffix[stock::kMetaNameSize] = {};
        if (const stock::StockPropertyRow* row = stock::findStockProperty(request->property)) {
            request->formatOut = static_cast<uint8_t>(row->formatOut & 0xff);
            request->sizeOut = row->sizeOut;
            if (isTaggableFormat(row->formatOut)) std::memcpy(request->tagOut, row->tag, 16);
            code = 0;
        } else if (stock::IsMetaProperty(request->property, base, suffix, 0) == 0) {
            code = fallback;
        } else if (std::strchr(suffix, '@') == nullptr) {
            int16_t format = FMT_INT32;
            int32_t size = 1;
            if (stock::getMetaFormatAndSize(suffix, &format, &size) == 4) {
                format = FMT_INT32;
                size = 1;
            }
            request->formatOut = static_cast<uint8_t>(format & 0xff);
            request->sizeOut = size;
            code = 0;
        } else {
            code = defaultOfProperty(e, request, base, redirection);
            if (code < 0) code = fallback;
        }
    }
    return code == 0 && 512 + request->formatOut == FMT_STRUCT ? cc::invalid_structure_tag : code;
}

} // namespace kosp::server
