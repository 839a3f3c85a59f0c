/*
 * Acts on completion codes that ask for a change of the link, by editing the link's table entry in
 * place or by attaching another link in its stead. Control enters at requestIsCoerced: codes 119
 * and 94 are settled through the sender's address, and the other codes go on only with a slot that
 * exists and is not canceled. Simple changes store kHeartbeatSend, which marks the request to be
 * sent again in its new form. The larger ones call _attachLink and tie the old slot to the result
 * through parentLink, redirEntry or mcaEntry. A return of 0 hands the blocks on to normal
 * processing, so a failed change mostly ends that way.
 */
#include "kosp/client/coercions.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kosp/client/address_cache.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/connection_supervision.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_formats.h"
#include "kosp/client/link_table.h"
#include "kosp/client/link_trace.h"
#include "kosp/client/mca_links.h"
#include "kosp/client/notification.h"
#include "kosp/client/redirection.h"
#include "kosp/client/relink.h"
#include "kosp/client/wildcard_links.h"
#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/property_kinds.h"
#include "kosp/runtime/strings.h"

namespace {

// An answer with this start time is left alone: requestIsCoerced returns 0 before it looks at the
// code.
constexpr uint32_t kMcastStarttime = 255;

// The link's names as terminated texts.
struct LinkNames {
    // One byte longer than the copied fields and zero-filled, because a name that fills its 32 or
    // 64 characters has no terminator in the entry. The copies also stay readable when an attach
    // rewrites the slot.
    char context[33] = {}, server[33] = {}, device[65] = {}, property[65] = {};
    explicit LinkNames(const ConTblEntry* e)
    {
        std::memcpy(context, e->context, 32);
        std::memcpy(server, e->expName, 32);
        std::memcpy(device, e->devName, 64);
        std::memcpy(property, e->prpName, 64);
    }
};

// The first block's data: what lies after the block header of the link's
// level, within the block and within the response.
struct BlockData {
    // Points into the caller's response and owns nothing. It stays null, with length 0, when there
    // is no data, so users test the length or the pointer first.
    const char* bytes = nullptr;
    int length = 0;
};

// With a header of 40 bytes, a response of 100 bytes and a block size of 60, the data is the 20
// bytes from offset 40. The link's protocol level must still be the one the block was written in,
// as it decides the header size.
BlockData firstBlockData(const ConTblEntry* e, const char* blocks, int length)
{
    BlockData d;
    const int header = responseBlockSize(e->protocol);
    // A level without a known header size, or a response that ends within the header, gives the
    // empty result.
    if (header <= 0 || length <= header) return d;
    int end = length;
    SubRspHdr h{};
    // The block's own size can shorten the range but not extend it past the response. A header
    // that cannot be read, or one with size 0, leaves the response length as the limit.
    if (prepIncomingSubResponseHdr(e->protocol, &h, blocks, length) == 0 && h.msgSize > 0)
        end = std::min(end, static_cast<int>(h.msgSize));
    if (end <= header) return d;
    d.bytes = blocks + header;
    d.length = end - header;
    return d;
}

// A text at the start of the data, at most width characters.
void textFromData(const BlockData& d, char* out, int width)
{
    // The scan stops at the smaller of width and data length, so a text without a terminator is
    // not read past its end. out needs width + 1 bytes: for a width of 16 that is 17.
    const int n = static_cast<int>(strnlen(d.bytes != nullptr ? d.bytes : "", static_cast<size_t>(
                                                                               std::min(width, d.length))));
    if (n > 0) std::memcpy(out, d.bytes, static_cast<size_t>(n));
    out[n] = 0;
}

struct Arrival {
    int32_t sec;
    int32_t msec;
};

Arrival arrivalNow()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return {static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec / 1000)};
}

// The connection supervision measures a link's silence from these two fields, so a stamp starts
// its time window anew.
void stamp(ConTblEntry* e, const Arrival& a)
{
    e->lastArrival = a.sec;
    e->lastArrivalMsec = a.msec;
}

// Covers a table that is not there yet as well as a row number that is negative or past the rows
// in use.
bool validFecRow(int row) { return FecTbl != nullptr && row >= 0 && row < numFecTblEntries.load(); }

// Code 94: every link of the sender's server steps down one protocol level.
int stepDownProtocol(const sockaddr* sender, int kind, const Arrival& arrival)
{
    // The change concerns the server as a whole, so the sender's address picks the row and the
    // link number in the answer is not used.
    const int row = getIncomingFecIndex(sender, kind);
    if (!validFecRow(row)) {
        msglog(63, "illegal protocol : invalid fec index %d !", row);
        return 1;
    }
    // Slot 0 too: a query of a name server of the older level goes again.
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr || e->fecIndex != row) continue;
        // A link already marked for sending is skipped. Otherwise a second code 94, arriving
        // before the request went out again, would take it from 7 past 6 to 5.
        if (e->heartbeat.load() == kHeartbeatSend || (e->mode.load() & 7) == 0) continue;
        stamp(e, arrival);
        const int old = e->protocol;
        int level;
        if (old == 7) {
            level = 6;
        } else if (old == 6) {
            msglog(94, "server %.32s appears to be Release 3 vintage", FecTbl[row].Name);
            level = 5;
        } else {
            char key[200];
            std::snprintf(key, sizeof key, "%s", getLinkKey(e));
            // Level 5 is the lowest step. On transports 4 and 64 such a link keeps its level, its
            // connection is closed and the request is marked for sending; in the remaining cases
            // the link is canceled by mode 0.
            if (old == 5 && (e->transport == 64 || e->transport == 4)) {
                msglog(94, "%.96s : protocol %d is not valid (closing connection: corrupt?)", key, old);
                closeIPConnectionToFec(e->fecIndex, e->connSocket);
                e->heartbeat.store(kHeartbeatSend);
            } else {
                msglog(94, "%.96s : illegal protocol %d cannot be decremented (closing link!)", key, old);
                e->mode.store(0);
                e->heartbeat.store(0);
            }
            continue;
        }
        e->protocol = level;
        // The server row follows downwards and is not raised. With the row at 7, the first link
        // going from 7 to 6 sets it to 6, and the next such link leaves it there; a row already at
        // 5 stays at 5. A row at 0 has no level yet and takes this one.
        if (FecTbl[row].kospProtocol >= old || FecTbl[row].kospProtocol == 0) FecTbl[row].kospProtocol = level;
        e->heartbeat.store(kHeartbeatSend);
        const LinkNames n(e);
        msglog(94, "%.32s %.64s %.64s : switch to protocol %d", n.server, n.device, n.property, level);
        feclog("%.32s %.64s %.64s : switch to protocol %d", n.server, n.device, n.property, level);
        if ((e->mode.load() & kModeNetwork) && mcastClnSck.load() > 0) {
            const InAddr16 group = fixMcastHaddr(FecTbl[row].netAdr, 1);
            attachPortToMulticastGroup(mcastClnSck.load(), gtMCastPort.load(), group.bytes, "server common");
        }
    }
    return 1;
}

// 52 or 84 on a SINGLE link: one listening link of the address serves it.
int commonLinkFallback(int lid, ConTblEntry* e)
{
    // Synchronous calls keep their own link, and so do all links while common links are switched
    // off; the blocks are then processed as usual.
    if (e->callback == _cbExecLink || !allowCommonLinks.load()) return 0;
    const LinkNames n(e);
    const uint16_t mode = e->mode.load();
    // Kept together with the mode so that a failed attach can put the link back as it was.
    const Arrival before{e->lastArrival, e->lastArrivalMsec};
    stamp(e, arrivalNow());
    // The link counts as canceled while the listener is attached; the saved mode returns if that
    // fails.
    e->mode.store(0);
    // The longest name, with two 32-character parts, one of 64 and three slashes, takes 131
    // characters and a terminator.
    char name[3 * 65 + 4];
    std::snprintf(name, sizeof name, "/%s/%s/%s", n.context, n.server, n.device);
    DTYPE out{};
    out.elementCount = static_cast<int32_t>(e->sizeOut);
    out.format = e->formatOut;
    std::memcpy(out.tag, e->strTagOut, sizeof out.tag);
    // The listener gets the link's format, tag and size but no output buffer, since out.data is
    // not set. It runs as a timer link over the network with an interval of 1000 ms.
    const int listener = _attachLink(name, n.property, &out, nullptr, e->access, 1000, _cbLnkLsn,
                                     kModeTimer | kModeNetwork, kNoCallbackId, nullptr, -1);
    // The attach may hand back this very slot, and a link cannot depend on itself.
    if (listener == lid) return 0;
    if (listener < 0) {
        // The link stays as it was; its blocks are processed.
        e->mode.store(mode);
        stamp(e, before);
        return 0;
    }
    // The parent is entered before addDependentLink, which is given nothing but the link number.
    // If that call fails, the parent is taken out again and the old mode returns.
    e->mode.store(kModeSingle);
    e->parentLink = listener;
    if (addDependentLink(lid) != 0) {
        e->parentLink = 0;
        e->mode.store(mode);
        return 0;
    }
    return 1;
}

// Codes 121 and 130: the link goes to the server the response names.
int followRedirection(int lid, ConTblEntry* e, const ResponseSummary* s, const BlockData& d, const Arrival& arrival)
{
    // The answer must belong to the present use of the slot. One meant for an earlier start time
    // is dropped, or it would redirect the wrong request.
    if (static_cast<uint32_t>(s->starttime) != e->starttime) {
        msglog(58, "%.192s server redirection : invalid start time !", getLinkKey(e));
        return 1;
    }
    RedirTarget target{};
    prepRedirString(e, &target, d.bytes != nullptr ? d.bytes : "", static_cast<size_t>(d.length));
    char name[3 * 65 + 4];
    // A target without a context gives a name without the leading slash, "SERVER/DEVICE" instead
    // of "/CONTEXT/SERVER/DEVICE".
    if (target.context[0] != 0)
        std::snprintf(name, sizeof name, "/%.32s/%.32s/%.64s", target.context, target.server, target.device);
    else
        std::snprintf(name, sizeof name, "%.32s/%.64s", target.server, target.device);
    // Copied before the attach, which is given this slot's number and may rewrite the entry.
    const LinkNames n(e);
    DTYPE out{};
    out.elementCount = assignedOutputCount(e);
    out.format = e->formatOut;
    std::memcpy(out.tag, e->strTagOut, sizeof out.tag);
    // The new link writes into the buffer of the old one, so the values arrive where the owner
    // looks for them.
    out.data = e->dataOut;
    const SentInput sent = sentInputOf(e);
    msglog(0, "redirect %.32s/%.64s %.64s to %.128s %.64s", n.server, n.device, n.property, name, target.property);
    bool group = false;
    if (validFecRow(e->fecIndex) && strnicmp(FecTbl[e->fecIndex].Name, "GENS", 16) == 0) {
        addToGroupCacheList(n.context, n.server, target.server, n.device);
        group = true;
    }
    // The slot lets go of the old server: the connection is forgotten here, not closed.
    e->redirectedFrom = lid;
    e->pending = 0;
    e->connSocket = 0;
    RdrLnkEntry* record =
        appendRedirectedLinkList(n.context, n.server, n.property, n.device, target.context[0] != 0 ? target.context
                                                                                                   : n.context,
                                 target.server, target.device, target.property, group ? 1 : 0);
    // What the owner relies on is read out before the attach, because the same slot may come back
    // as the new link.
    const int16_t syncWait = e->syncWait.load();
    const int16_t nonexist = e->nonexistCount;
    const uint16_t mode = e->mode.load();
    LinkCallback callback = e->callback;
    int cbId = e->hasCbId ? e->cbId : kNoCallbackId;
    void* userData = e->refForm ? e->userData.load() : nullptr;
    // A relinked link is told through its record, which maps each answer
    // into its caller's buffer in the caller's shape and keeps its owner's
    // callback: the slot keeps record, buffer and shape (the target's name
    // has no record of its own).
    ReLnkEntry* const relinked = e->callback == _relinkXrefCb ? e->relinkEntry : nullptr;
    void* const callerOut = e->callerOut;
    const int32_t callerFormat = e->callerFormat, callerSize = e->callerSize, callerCount = e->callerCount;
    if (const WcLstEntry* w = e->wcEntry) {
        // A wildcard link carries the library's callback and its entry: it
        // goes on for the owner its entry keeps, and lets that entry go (the
        // target is another wildcard, or none, and the slot another link).
        callback = w->callback;
        cbId = e->hasCbId ? w->cbId : kNoCallbackId;
        userData = w->refForm ? w->userData : nullptr;
        closeWildcardMembers(e);
    }
    // lid is passed along so that the slot can be used again. Both outcomes are handled below, the
    // same slot and a different one.
    const int id = _attachLink(name, target.property, out.elementCount > 0 ? &out : nullptr, nullptr, e->access,
                               static_cast<int>(e->pollRate), callback, mode, cbId, userData, lid, &sent);
    // A negative id is an error code with its sign changed, so -66 stands for code 66. The code
    // becomes the link's status, and the link loses its callback.
    if (id < 0) {
        msglog(-id, "cannot attach to redirection link %.132s[%.64s] : %.32s", name, target.property, cc2str(-id));
        e->linkStatus = static_cast<int16_t>(-id);
        e->callback = nullptr;
        return 0;
    }
    // Put back only if the same slot came back without a record of its own. Record, buffer and
    // shape change together under the data lock; if the lock is not had, none of them is touched.
    if (id == lid && relinked != nullptr && e->relinkEntry == nullptr && LockLinkData() == 0) {
        e->relinkEntry = relinked;
        e->callerOut = callerOut;
        e->callerFormat = callerFormat;
        e->callerSize = callerSize;
        e->callerCount = callerCount;
        UnlockLinkData();
        // A wildcard link's callback, its entry's, is told through the
        // record again.
        enterRelinkedLink(e, nullptr);
    }
    ConTblEntry* moved = linkEntry(id);
    if (moved != nullptr) {
        // A synchronous caller may still be waiting on the old request. Its wait state moves to
        // the new link, where the answer will arrive.
        moved->syncWait.store(syncWait);
        // -1 is a mark and not a count: joinChannelArray reads it as a caller that is waiting.
        if (nonexist == -1) moved->nonexistCount = -1;
        moved->redirectedFrom = lid;
    }
    ReturnToClientCycle.fetch_add(1);
    // Both slots refer to the record when the link moved to another one.
    e->redirEntry = record;
    if (moved != nullptr && moved != e) moved->redirEntry = record;
    stamp(e, arrival);
    return 1;
}

// Codes 140 and 180: the link becomes one channel of an array link.
int joinChannelArray(int lid, ConTblEntry* e, const ResponseSummary* s, const BlockData& d, const Arrival& arrival)
{
    // The two stamps carry the array length and the channel's index, counted from 0: with a count
    // of 8, the indexes 0 to 7 are accepted.
    const int count = s->sysStamp;
    const int index = s->userStamp;
    // A link without a format of its own takes the one of the answer, with one element. The answer
    // holds the code less 512, so 5 becomes 517.
    if (e->formatOut == kosp::FMT_DEFAULT) {
        e->formatOut = static_cast<int16_t>(512 + s->dataFormat);
        e->sizeOut = 1;
    }
    // The channel's element must lie inside the array, and the array inside
    // one message.
    if (count <= 0 || index < 0 || index >= count) return 0;
    const int arrayFormat = (s->compCode & 0xfff) == 180 ? getElevatedMcaFormat(e->formatOut) : e->formatOut;
    // Measured as the array link would receive it: records whose size its
    // tag gives (history, arrays, structures) count whole, and an
    // adjustable-length array gets room for its largest records.
    DTYPE probe{};
    probe.elementCount = count;
    probe.format = static_cast<int16_t>(arrayFormat);
    std::memcpy(probe.tag, e->strTagOut, sizeof probe.tag);
    if (isAdjustableLengthFormat(arrayFormat)) probe = adjustableOutputDescriptor(probe);
    char key[68];
    linkStructKey(key, sizeof key, e->context, e->expName);
    const LinkDataSize arraySize = linkOutputSize(&probe, key);
    // An array that cannot be measured, or that is larger than one message, is not used; the
    // channel goes on as a link of its own.
    if (arraySize.code != 0 || arraySize.bytes > gMaxStreamMessageSize.load()) return 0;
    const LinkNames n(e);
    // The array's device name when the answer does not give one.
    char device[65] = "#0";
    static constexpr char kArrayDevice[] = "mcaDev=>";
    constexpr int prefix = sizeof kArrayDevice - 1;
    // At least one character must follow the prefix: "mcaDev=>ADC" gives the device "ADC", while
    // the bare prefix leaves "#0".
    if (d.length > prefix && std::memcmp(d.bytes, kArrayDevice, prefix) == 0) {
        BlockData rest{d.bytes + prefix, d.length - prefix};
        textFromData(rest, device, 64);
        if (device[0] == 0) std::strcpy(device, "#0");
    }
    // Counted from 1, so that 0 can stand for no channel; the failure paths below set it back to
    // 0.
    e->mcaChannel = index + 1;
    msglog(0, "reassign /%.32s/%.32s/%.64s %.64s to multi-channel array", n.context, n.server, n.device, n.property);
    e->pending = 0;
    e->queueDepth = 0;
    traceLink(lid, "requestIsCoerced", "reassign to multi-channel array");
    e->connSocket = 0;

    // Held from the lookup until the function returns. Without it, two channels answered at the
    // same time could both find no array and attach it twice.
    if (WaitForMutex(hMcaLinkMutex, -1) != 0) return 0;
    struct Unlock {
        ~Unlock() { ReleaseSystemMutex(hMcaLinkMutex); }
    } unlock;
    McaLinkEntry* m = getMcaLinkEntry(n.context, n.server, n.property, device);
    ConTblEntry* array = m != nullptr ? linkEntry(m->arrayLinkId) : nullptr;
    if (array != nullptr) {
        // The array runs at the pace of its fastest channel: one that wants 500 ms brings an array
        // at 1000 ms down to 500, and the request is sent anew.
        if (e->pollRate < array->pollRate) {
            array->pollRate = e->pollRate.load();
            array->heartbeat.store(kHeartbeatSend);
        }
        // The supervision may release an array marked as suspended, so a new channel takes the
        // mark off.
        array->suspended = 0;
    } else {
        const bool elevated = (s->compCode & 0xfff) == 180;
        // The entry is made before the attach because the attach passes it on as the callback's
        // reference. If the attach fails, the entry is removed again.
        m = addMcaLinkEntry(n.context, n.server, n.property, device, count, elevated ? 1 : 0);
        if (m == nullptr) {
            msglog(66, "cannot add mca link for /%.32s/%.32s %.64s (out of memory?)", n.context, n.server,
                   n.property);
            e->mcaChannel = 0;
            return 0;
        }
        char name[3 * 65 + 4];
        std::snprintf(name, sizeof name, "/%s/%s/%s", n.context, n.server, device);
        DTYPE out{};
        out.elementCount = count;
        out.format = elevated ? getElevatedMcaFormat(e->formatOut) : e->formatOut;
        std::memcpy(out.tag, e->strTagOut, sizeof out.tag);
        const SentInput sent = sentInputOf(e);
        const int id = _attachLink(name, n.property, &out, nullptr, e->access, static_cast<int>(e->pollRate),
                                   asLinkCallback(_cbMcaXRef), e->mode.load() & ~kModeSyncNotify, kNoCallbackId, m,
                                   -1, &sent);
        // Slot 0 is not accepted as an array link, and an id of 0 is reported as code 66.
        array = id > 0 ? linkEntry(id) : nullptr;
        if (array == nullptr) {
            msglog(id < 0 ? -id : 66, "cannot attach mca link for /%.32s/%.32s/%.64s %.64s (%.32s)", n.context,
                   n.server, device, n.property, cc2str(id < 0 ? -id : 66));
            removeMcaLinkEntry(m);
            e->mcaChannel = 0;
            return 0;
        }
        // Entry and array link now refer to each other; mcaRelease is what the supervision tests
        // before it releases a suspended array.
        m->arrayLinkId = id;
        array->mcaRelease = m;
    }
    // An array that already has values serves the new channel at once instead of at its next
    // answer.
    if (array->notified) {
        if (e->mcaChannel <= static_cast<int>(array->sizeOut) && putMcaValues(m, array, e)) {
            e->linkStatus = array->linkStatus.load();
            e->completionSource = array->completionSource.load();
            std::memcpy(e->statusText, array->statusText, sizeof e->statusText);
        }
        array->callbackDue = 1;
        array->unchanged = 0;
        e->pending = 1;
        // Read before the notification, since the owner's callback may change the entry and the
        // count is set to 0 below.
        const bool waiting = e->nonexistCount == -1;
        NotifyClient(lid, e->linkStatus);
        e->notified = 1;
        // A waiting caller is released through _cbExecLink. A link with another callback needs
        // this extra call, as NotifyClient reaches that other one.
        if (waiting && e->callback != _cbExecLink) _cbExecLink(lid, e->linkStatus);
    }
    e->nonexistCount = 0;
    if (e->renewalThreshold != 0) array->renewalThreshold = e->renewalThreshold;
    e->mcaEntry = m;
    e->parentLink = m->arrayLinkId;
    // The slot stays in the table but sends nothing itself. With a heartbeat of 0 the supervision
    // passes over it, and its values come from the array.
    e->mode.store(kModeRegister);
    e->heartbeat.store(0);
    stamp(e, arrival);
    e->pending = 1;
    array->pending = 0;
    if (gAutoLinkErrorAlarms.load() && kosp::hooks::serverHasModules()) clearFecLinkErrorAlarm(lid);
    addDependentLinkToMca(m, lid);
    movDpdToMca(e, m);
    return 1;
}

} // namespace

int requestIsCoerced(const ResponseSummary* s, const char* blocks, int length, const sockaddr* sender, int kind)
{
    if (s == nullptr || static_cast<uint32_t>(s->starttime) == kMcastStarttime) return 0;
    // Bits above the low twelve are no part of the code: 0x1092 gives 0x92, which is 146.
    const int code = s->compCode & 0xfff;
    // Taken once, so that the links changed by one answer carry the same time.
    const Arrival arrival = arrivalNow();
    if (code == 119) {
        const int row = getIncomingFecIndex(sender, kind);
        if (!validFecRow(row)) return 1;
        ConTblEntry* e = s->subId > 0 ? linkEntry(s->subId) : nullptr;
        if (e == nullptr) return 1;
        const BlockData d = firstBlockData(e, blocks, length);
        // The new id takes two bytes; a shorter answer is dropped without changing the link.
        if (d.length < 2) return 1;
        uint16_t id;
        std::memcpy(&id, d.bytes, sizeof id);
        e->subId = id;
        if (kospDebug.load()) dbglog("BCAST sub id %d from %.16s", id, FecTbl[row].Name);
        stamp(e, arrival);
        return 1;
    }
    if (code == 94) return stepDownProtocol(sender, kind, arrival);

    // Every other answer is checked against its first block's link: one to
    // a link that is gone or canceled is dropped whole.
    const int lid = s->subId;
    int refusal = 0;
    ConTblEntry* e = nullptr;
    if (lid < 0 || lid >= nConnectionTableEntries.load()) {
        refusal = 8;
    } else if ((e = linkEntry(lid)) == nullptr) {
        refusal = 58;
    } else if (e->mode.load() == 0) {
        // A canceled slot may be refilled meanwhile: its key is read only
        // while no attach does.
        const IntakeRead reading(e);
        msglog(58, "incoming link %.192s has been canceled !", reading ? getLinkKey(e) : "--refilled--");
        refusal = 58;
    }
    if (refusal != 0) {
        if (kospDebug.load()) dbglog("doProcessData <%d> : %.32s", refusal, cc2str(refusal));
        return 1;
    }
    const BlockData d = firstBlockData(e, blocks, length);
    // The low three bits of the mode hold the kind of link, the higher ones are flags.
    const bool single = (e->mode.load() & 7) == kModeSingle;
    switch (code) {
    case 52: {
        // If multicasts cannot be received, the link keeps its transport and the blocks are
        // processed as usual.
        if (ListenForIPMulticasts() != 0) return 0;
        if (single) return commonLinkFallback(lid, e);
        joinServerMulticastGroup(e);
        const uint16_t mode = e->mode.load();
        // The network flag replaces the connected ones, while the kind in the low bits stays.
        e->mode.store(static_cast<uint16_t>((mode & ~(kModeConnect | kModeStream)) | kModeNetwork));
        e->heartbeat.store(kHeartbeatSend);
        stamp(e, arrival);
        return 1;
    }
    case 84:
        // Unlike code 52, this one leaves a repeating link unchanged.
        return single ? commonLinkFallback(lid, e) : 0;
    case 121:
    case 130:
        return followRedirection(lid, e, s, d, arrival);
    case 140:
    case 180:
        return joinChannelArray(lid, e, s, d, arrival);
    case 146: {
        int interval = s->sysStamp;
        // An interval below 10 is not raised to 10 but replaced by 1000: 9 gives 1000, 10 stays
        // 10, and 40000 gives 30000.
        if (interval < 10) interval = 1000;
        if (interval > 30000) interval = 30000;
        const LinkNames n(e);
        msglog(0, "%.32s %.64s %.64s : adjust polling interval from %d to %d msec", n.server, n.device, n.property,
               static_cast<int>(e->pollRate), interval);
        e->pollRate = static_cast<uint32_t>(interval);
        e->heartbeat.store(kHeartbeatSend);
        return 1;
    }
    case 157:
    case 167: {
        char tag[17] = {};
        textFromData(d, tag, 16);
        // Code 167 asks for the whole structure, code 157 for a bitfield format derived from the
        // one the link has.
        const int format = code == 167 ? static_cast<int>(kosp::FMT_STRUCT) : GetBitfieldFormat(e->formatOut);
        // Listed before reAttachLink, which is given just the link number and a flag value.
        appendReLnkLst(e, tag, format, static_cast<int>(e->sizeOut), code);
        stamp(e, arrival);
        e->linkStatus = static_cast<int16_t>(reAttachLink(lid, code == 167 ? 4 : 0));
        // Links to other fields of the structure may share the whole one.
        e->reattached = code == 167 ? 5 : 1;
        return 1;
    }
    case 179: {
        const int size = s->sysStamp;
        int format = s->userStamp;
        // Short format codes are brought to the range that formatOut uses: 5 becomes 517.
        if (format >= 0 && format < 256) format += 512;
        // A shorter answer in the same format needs no new link: with sizeOut 100, a size of 40
        // just cuts it to 40 and sends the request again. A size of 100 or more, or another
        // format, attaches the link anew.
        if (format != e->formatOut || size >= static_cast<int>(e->sizeOut)) {
            char tag[17] = {};
            std::memcpy(tag, e->strTagOut, 16);
            appendReLnkLst(e, tag, format, size, 179);
            stamp(e, arrival);
            e->linkStatus = static_cast<int16_t>(reAttachLink(lid, 0));
            e->reattached = 1;
        } else {
            const LinkNames n(e);
            msglog(0, "%.32s %.64s %.64s : adjust output data length from %d to %d", n.server, n.device, n.property,
                   static_cast<int>(e->sizeOut), size);
            e->sizeOut = static_cast<uint32_t>(std::max(size, 0));
            e->heartbeat.store(kHeartbeatSend);
        }
        return 1;
    }
    case 185: {
        const uint16_t mode = e->mode.load();
        // The reverse of code 52: the link leaves the network transport for a connected one.
        e->mode.store(static_cast<uint16_t>((mode & ~kModeNetwork) | kModeConnect));
        e->heartbeat.store(kHeartbeatSend);
        stamp(e, arrival);
        return 1;
    }
    default:
        return 0;
    }
}
