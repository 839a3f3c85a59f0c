/*
 * Lets many links that each want one element share a single link that receives the whole array.
 * Each table entry names one array and lists its channels, while a channel link points back
 * through mcaEntry and a 1-based mcaChannel. When the array link delivers, its callback copies
 * each channel's element into that channel's buffer and notifies it. When the last channel closes,
 * the array is only suspended, and releaseMcaArray closes it later; when the array goes down, its
 * channels become ordinary links again. hMcaLinkMutex is held while delivering, closing and
 * releasing, and hDpdLinkMutex may be taken inside it.
 */
#include "kosp/client/mca_links.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "kosp/client/client_cycle.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_table.h"
#include "kosp/client/notification.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/convert.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/strings.h"

namespace {

// Head of a doubly linked list, newest entry first. The table owns its entries and their channel
// items.
McaLinkEntry* mcaLnkLst = nullptr;

// Copies a fixed-width name without relying on a null within the field. With N = 33 and width 32,
// a name that fills the field gives 32 characters and the null goes to dst[32].
template <size_t N>
void terminated(char (&dst)[N], const char* field, size_t width)
{
    const size_t n = strnlen(field, width < N - 1 ? width : N - 1);
    std::memcpy(dst, field, n);
    dst[n] = 0;
}

// The comparison ignores case and stops at the field widths, so a longer argument matches on its
// first 32 or 64 characters.
bool sameNames(const McaLinkEntry* m, const char* context, const char* server, const char* property,
               const char* device)
{
    return strnicmp(m->context, context, 32) == 0 && strnicmp(m->server, server, 32) == 0 &&
           strnicmp(m->property, property, 64) == 0 && strnicmp(m->device, device, 64) == 0;
}

const char* arrayKey(const McaLinkEntry* m, char* buffer)
{
    char context[33], server[33], device[65], property[65];
    terminated(context, m->context, 32);
    terminated(server, m->server, 32);
    terminated(device, m->device, 64);
    terminated(property, m->property, 64);
    return makeLinkKey(buffer, context, server, device, property);
}

// Neither unlinks the entry nor clears the links that point at it; callers do both first.
void freeEntry(McaLinkEntry* m)
{
    for (McaChannelItem* c = m->list; c != nullptr;) {
        McaChannelItem* next = c->next;
        delete c;
        c = next;
    }
    delete m;
}

// The array has gone down: its channels return to the links they were.
void revertChannels(McaLinkEntry* m, ConTblEntry* array, int code)
{
    msglog(code, "Mapped MCA Link /%.32s/%.32s [%.64s] has gone down : revert to original conditions", m->context,
           m->server, m->property);
    // Read before the array is closed, since the channels take this mode over.
    const int arrayMode = array->mode.load();
    for (McaChannelItem* c = m->list; c != nullptr; c = c->next) {
        ConTblEntry* ch = c->linkId > 0 ? linkEntry(c->linkId) : nullptr;
        // The slot may since have been closed or given to another link, so only a link that still
        // points at this entry is restored.
        if (ch == nullptr || ch->mcaEntry != m) continue;
        ch->mcaChannel = 0;
        ch->mcaEntry = nullptr;
        ch->parentLink = c->boundParent;
        // A canceled channel is detached but not started again.
        if (c->canceled) continue;
        ch->mode.store(static_cast<uint16_t>(arrayMode));
        // A link that once shared a parent joins it again. The others are held one below
        // kHeartbeatSend until the array link is closed; the last loop then lifts them to the full
        // value.
        if (c->boundParent > 0) addDependentLink(c->linkId);
        else ch->heartbeat.store(kHeartbeatSend - 1);
    }
    // Kept aside because removeMcaLinkEntry frees the entry before the array link is closed. The
    // caller must not use the entry afterwards either.
    const int arrayId = m->arrayLinkId;
    array->mcaRelease = nullptr;
    array->userData = nullptr;
    removeMcaLinkEntry(m);
    _closeLink(arrayId);
    for (int i = 1; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e != nullptr && e->heartbeat.load() == kHeartbeatSend - 1) e->heartbeat.store(kHeartbeatSend);
    }
}

} // namespace

McaLinkEntry* getMcaLinkEntry(const char* context, const char* server, const char* property, const char* device)
{
    // Entries with a negative array link id are passed over. The result stays owned by the table.
    for (McaLinkEntry* m = mcaLnkLst; m != nullptr; m = m->next)
        if (m->arrayLinkId >= 0 && sameNames(m, context, server, property, device)) return m;
    return nullptr;
}

McaLinkEntry* addMcaLinkEntry(const char* context, const char* server, const char* property, const char* device,
                              int channels, int elevated)
{
    // An entry already in the table comes back as it is; the given channels and elevated values
    // are then not applied.
    if (McaLinkEntry* m = getMcaLinkEntry(context, server, property, device)) return m;
    auto* m = new (std::nothrow) McaLinkEntry{};
    if (m == nullptr) return nullptr;
    fillField(m->context, sizeof m->context, context);
    fillField(m->server, sizeof m->server, server);
    fillField(m->property, sizeof m->property, property);
    fillField(m->device, sizeof m->device, device);
    m->channels = channels;
    m->elevated = elevated;
    m->next = mcaLnkLst;
    if (mcaLnkLst != nullptr) mcaLnkLst->prev = m;
    mcaLnkLst = m;
    msglog(0, "add /%.32s/%.32s/%.64s[%.64s] to the mca link table", m->context, m->server, m->device, m->property);
    return m;
}

// Returns 60 only when memory runs out. A null entry or a link already listed gives 0.
int addDependentLinkToMca(McaLinkEntry* entry, int linkId)
{
    if (entry == nullptr) return 0;
    for (McaChannelItem* c = entry->list; c != nullptr; c = c->next) {
        if (c->linkId == linkId) {
            // Adding a canceled link again revives its item, so a link is never listed or counted
            // twice.
            c->canceled = 0;
            return 0;
        }
    }
    auto* c = new (std::nothrow) McaChannelItem{};
    if (c == nullptr) {
        feclogEx(2, "no memory to allocate next mca link item !");
        return 60;
    }
    c->linkId = linkId;
    const ConTblEntry* ch = linkEntry(linkId);
    // Remembers the parent the link had before the array, so that revertChannels can bind it there
    // again. The array itself is not recorded as such a parent, so callers must add the link
    // before they change parentLink.
    if (ch != nullptr && ch->parentLink > 0 && ch->parentLink != entry->arrayLinkId) c->boundParent = ch->parentLink;
    c->next = entry->list;
    entry->list = c;
    ++entry->attached;
    char channelKey[200], key[200];
    std::snprintf(channelKey, sizeof channelKey, "%s", getLinkKey(linkEntry(linkId)));
    msglog(0, "add %s dependent %s [%d] to MCA %s [%d]", c->boundParent > 0 ? "bound" : "unbound", channelKey, linkId,
           arrayKey(entry, key), entry->arrayLinkId);
    return 0;
}

// Only marks the item, which keeps its memory and its place in the list. The sweep at the end of
// _cbMcaXRef deletes it and lowers the attached count.
void cancelDependentLinkInMca(McaLinkEntry* entry, int linkId)
{
    if (entry == nullptr) return;
    for (McaChannelItem* c = entry->list; c != nullptr; c = c->next)
        if (c->linkId == linkId) c->canceled = 1;
}

void rmvDependentLinkFromMca(McaLinkEntry* entry, int linkId)
{
    if (entry == nullptr) return;
    // Walking by the address of the next pointer makes removing the first item the same as
    // removing a later one.
    for (McaChannelItem** p = &entry->list; *p != nullptr; p = &(*p)->next) {
        if ((*p)->linkId != linkId) continue;
        McaChannelItem* gone = *p;
        *p = gone->next;
        delete gone;
        --entry->attached;
        char channelKey[200], key[200];
        std::snprintf(channelKey, sizeof channelKey, "%s", getLinkKey(linkEntry(linkId)));
        msglog(0, "remove dependent %s [%d] from MCA %s [%d]", channelKey, linkId, arrayKey(entry, key),
               entry->arrayLinkId);
        return;
    }
}

void removeMcaLinkEntry(McaLinkEntry* entry)
{
    if (entry == nullptr) return;
    msglog(0, "removing /%.32s/%.32s/%.64s[%.64s] from the mca link table", entry->context, entry->server,
           entry->device, entry->property);
    if (entry->prev != nullptr) entry->prev->next = entry->next;
    else if (mcaLnkLst == entry) mcaLnkLst = entry->next;
    if (entry->next != nullptr) entry->next->prev = entry->prev;
    // Drops the pointers that links still hold to the entry before it is freed. Channels are
    // normally detached by then, so one found here is logged with its zero-based element.
    for (int i = 1; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr) continue;
        if (e->mcaRelease == entry) e->mcaRelease = nullptr;
        if (e->mcaEntry != entry) continue;
        msglog(66, "late removal of mca link %d (element %d)", i, e->mcaChannel - 1);
        e->mcaEntry = nullptr;
        e->mcaChannel = 0;
    }
    freeEntry(entry);
}

// Turns the links that shared a channel into direct channels of the array. They take the same
// mcaChannel and so receive the same element as before.
void movDpdToMca(ConTblEntry* channel, McaLinkEntry* entry)
{
    if (channel == nullptr || entry == nullptr) return;
    if (WaitForMutex(hDpdLinkMutex, -1) != 0) return;
    for (DpdLinkNode* d = channel->dependents; d != nullptr;) {
        DpdLinkNode* next = d->next;
        ConTblEntry* dependent = linkEntry(d->linkId);
        if (dependent != nullptr) {
            // Entered first: the entry records the parent it was bound to.
            addDependentLinkToMca(entry, d->linkId);
            dependent->parentLink = entry->arrayLinkId;
            dependent->mcaChannel = channel->mcaChannel;
            dependent->mcaEntry = entry;
        }
        // These nodes are released with free, unlike the channel items, which are created with new
        // and need delete. A node goes even when its link no longer exists.
        free(d);
        d = next;
    }
    channel->dependents = nullptr;
    ReleaseSystemMutex(hDpdLinkMutex);
}

// Copies one array element into the channel's buffer. A result of 1 tells _cbMcaXRef to give the
// channel the array's status; 0 means the element brought its own status, which is already set.
int putMcaValues(McaLinkEntry* entry, ConTblEntry* array, ConTblEntry* channel)
{
    // The array's stamps and data status; the channel's own status stays.
    const int16_t ownStatus = channel->linkStatus;
    takeParentCompletion(channel, array);
    channel->linkStatus = ownStatus;
    channel->numValues = 1;
    const int element = GetFormatSize(array->formatOut);
    // mcaChannel counts from 1, so 0 gives -1 and is refused. With sizeOut 10, channel 10 gives
    // index 9, the last one allowed.
    const int index = channel->mcaChannel - 1;
    if (element <= 0 || index < 0 || static_cast<uint32_t>(index) >= array->sizeOut) return 1;
    // Both buffers are looked at under the data lock: a close gives the
    // array's caller's buffer back and lets go of the channel's.
    LockLinkData();
    struct Unlock {
        ~Unlock() { UnlockLinkData(); }
    } unlock;
    // A channel closed meanwhile: its caller may have freed the buffer.
    if (channel->mcaChannel != index + 1 || array->dataOut == nullptr || channel->dataOut == nullptr) return 1;
    // For example, channel 3 of an array with 8-byte elements reads from byte 16.
    const char* source = static_cast<const char*>(array->dataOut) + static_cast<size_t>(index) * element;
    // A plain array has no status words: the single element is converted from the array's format
    // to the channel's.
    if (entry == nullptr || !entry->elevated) {
        DTYPE target{};
        target.elementCount = 1;
        target.format = channel->formatOut;
        std::memcpy(target.tag, channel->strTagOut, sizeof target.tag);
        target.data = channel->dataOut;
        PutValuesFromAny(&target, source, array->formatOut, 1, element, 1, 0);
        return 1;
    }
    // The element holds the value, then a status word: a double for doubles,
    // a 32-bit integer otherwise.
    const bool isDouble = channel->formatOut % 256 == kosp::FMT_DOUBLE % 256;
    // A 16-byte element for a double leaves 8 bytes of value, and an 8-byte element for another
    // format leaves 4. An element with no room for a value is refused.
    const int valueSize = element - (isDouble ? 8 : 4);
    if (valueSize <= 0) return 1;
    int status;
    if (isDouble) {
        double word;
        // Copied bytewise, as the status word need not be aligned within the buffer.
        std::memcpy(&word, source + valueSize, sizeof word);
        status = static_cast<int>(word);
    } else {
        int32_t word;
        std::memcpy(&word, source + valueSize, sizeof word);
        status = word;
    }
    // A 16-bit channel finds its value stored as a 32-bit integer, so it is read whole and then
    // narrowed.
    if (channel->formatOut % 256 == kosp::FMT_INT16 % 256) {
        int32_t value;
        std::memcpy(&value, source, sizeof value);
        const auto narrow = static_cast<int16_t>(value);
        std::memcpy(channel->dataOut, &narrow, sizeof narrow);
    } else {
        // Where the channel's format has a known size, no more than that is written to its buffer.
        const int room = GetFormatSize(channel->formatOut);
        std::memcpy(channel->dataOut, source, static_cast<size_t>(room > 0 && room < valueSize ? room : valueSize));
    }
    // An error of the whole array outranks the element's status, and so does bit 0x4000 in the
    // status word. The value has been copied by then in either case.
    if (array->linkStatus != 0 || (status & 0x4000) != 0) return 1;
    std::snprintf(channel->statusText, sizeof channel->statusText, "%s", cc2str(status));
    // Must come before the next assignment: it keeps the status the channel had on entry, which
    // the element's status then replaces.
    channel->completionSource = channel->linkStatus.load();
    channel->linkStatus = static_cast<int16_t>(status);
    return 0;
}

// Callback of the array link, with the table entry as its reference. It either reverts the
// channels or hands each one its element, then sweeps out canceled items.
void _cbMcaXRef(int lid, int code, void* reference)
{
    auto* m = static_cast<McaLinkEntry*>(reference);
    ConTblEntry* array = linkEntry(lid);
    if (m == nullptr || array == nullptr) {
        if (kospDebug.load() || errorDebug.load()) dbglog("callback cross reference to MCA table not valid");
        return;
    }
    // Mode bits 0 to 2 all clear mean that the link is canceled, so late data is dropped.
    if ((array->mode.load() & 7) == 0) {
        if (kospDebug.load()) dbglog("callback to canceled MCA link ignored");
        return;
    }
    if (WaitForMutex(hMcaLinkMutex, -1) != 0) return;
    struct Unlock {
        ~Unlock() { ReleaseSystemMutex(hMcaLinkMutex); }
    } unlock;
    // Code 45 reverts the channels only once nonexistCount has reached 11. At a count of 10 it is
    // still passed on to the channels as their status.
    if (code == 171 || (code == 45 && array->nonexistCount >= 11)) {
        if (code == 171)
            msglog(171, "received reset mca property signal for /%.32s/%.32s [%.64s]", m->context, m->server,
                   m->property);
        revertChannels(m, array, code);
        return;
    }
    for (McaChannelItem* c = m->list; c != nullptr; c = c->next) {
        ConTblEntry* ch = c->linkId > 0 && !c->canceled ? linkEntry(c->linkId) : nullptr;
        if (ch == nullptr) continue;
        // closeMcaChannel sets -1 on the last channel it detaches, and the walk ends there.
        if (ch->mcaChannel == -1) break;
        // A channel opened without a format adopts the array's, for one element.
        if (ch->formatOut == kosp::FMT_DEFAULT) {
            ch->formatOut = array->formatOut;
            ch->sizeOut = 1;
        }
        // Saved before the new code overwrites it, because takenUnchanged compares the old status
        // with the new one.
        const int previousStatus = ch->linkStatus;
        ch->linkStatus = static_cast<int16_t>(code);
        // A channel number beyond the array's size gets no value and keeps the callback's code as
        // its status.
        if (ch->mcaChannel >= 1 && static_cast<uint32_t>(ch->mcaChannel) <= array->sizeOut &&
            putMcaValues(m, array, ch)) {
            std::memcpy(ch->statusText, array->statusText, sizeof ch->statusText);
            ch->linkStatus = array->linkStatus.load();
            ch->completionSource = array->completionSource.load();
        }
        // A count of -1 marks a link still waiting for its first delivery. _cbExecLink is then
        // called for it directly, unless it is the link's own callback.
        const bool waiting = ch->nonexistCount == -1;
        ch->nonexistCount = 0;
        // Each channel is told when its own value leaves its tolerance, and
        // of its first value and every error.
        ch->unchanged = takenUnchanged(ch, ch->linkStatus, previousStatus) ? 1 : 0;
        ch->pending = 1;
        if (waiting && ch->callback != _cbExecLink) _cbExecLink(c->linkId, ch->linkStatus);
        NotifyClient(c->linkId, ch->linkStatus);
        ch->notified = 1;
    }
    // Canceled items are deleted only after the walk, so that it also catches those canceled while
    // the clients were being notified.
    for (McaChannelItem** p = &m->list; *p != nullptr;) {
        if ((*p)->canceled) {
            McaChannelItem* gone = *p;
            *p = gone->next;
            delete gone;
            --m->attached;
        } else {
            p = &(*p)->next;
        }
    }
    // An array with no channels left is suspended for releaseMcaArray to close. The check on
    // starttime spares a link that has only just started and may have no channels yet.
    if (m->list == nullptr && static_cast<uint32_t>(time(nullptr)) > array->starttime + 1) {
        array->suspended = 1;
        array->suspendedSince = static_cast<int32_t>(time(nullptr));
        array->mcaRelease = m;
    }
}

// Detaches one channel from its array. If other links share the channel, one of them takes its
// place, so the array keeps serving them.
void closeMcaChannel(int lid, ConTblEntry* e)
{
    if (WaitForMutex(hMcaLinkMutex, -1) != 0) return;
    McaLinkEntry* m = e->mcaEntry;
    ConTblEntry* array = m != nullptr ? linkEntry(m->arrayLinkId) : nullptr;
    if (array != nullptr && (array->mode.load() & 7) != 0 && e->dependents != nullptr &&
        WaitForMutex(hDpdLinkMutex, 3 * gSystemTick) == 0) {
        // The first link that shares the channel becomes the channel; the
        // others now share it. It keeps its own callback and reference.
        DpdLinkNode* first = e->dependents;
        ConTblEntry* heir = linkEntry(first->linkId);
        if (heir != nullptr && heir->parentLink == lid) {
            heir->mcaChannel = e->mcaChannel;
            heir->mcaEntry = m;
            heir->parentLink = e->parentLink.load();
            // The successor takes over the node list without its own node, which is freed below.
            // Clearing e->dependents leaves the list with a single owner.
            heir->dependents = first->next;
            for (DpdLinkNode* d = heir->dependents; d != nullptr; d = d->next)
                if (ConTblEntry* other = linkEntry(d->linkId)) other->parentLink = first->linkId;
            e->dependents = nullptr;
            // Listing the successor here lets the check for remaining channels further down find
            // it, which keeps the array from being suspended.
            addDependentLinkToMca(m, first->linkId);
            free(first);
        }
        ReleaseSystemMutex(hDpdLinkMutex);
    }
    e->mcaChannel = 0;
    e->nonexistCount = 0;
    e->mode.store(0);
    if (array != nullptr) {
        // The item is normally only marked and left to the sweep in _cbMcaXRef. It is removed at
        // once only when no active channel remains.
        cancelDependentLinkInMca(m, lid);
        e->parentLink = 0;
        bool remaining = false;
        for (const McaChannelItem* c = m->list; c != nullptr; c = c->next) remaining = remaining || !c->canceled;
        if (!remaining) {
            rmvDependentLinkFromMca(m, lid);
            e->mcaChannel = -1;
            // The array link is not closed here; the time noted starts the delay that
            // releaseMcaArray checks.
            array->suspended = 1;
            array->suspendedSince = static_cast<int32_t>(time(nullptr));
            array->mcaRelease = m;
        }
    }
    // The callback before its reference, as every close clears them.
    e->callback = nullptr;
    e->userData = nullptr;
    e->callbackDue = 0;
    e->notified = 0;
    e->mcaEntry = nullptr;
    e->refForm = 0;
    ReleaseSystemMutex(hMcaLinkMutex);
}

// Closes a suspended array once its delay has passed, and returns true only if it did. The short
// wait returns false when the mutex is busy, so a later call can try again.
bool releaseMcaArray(int lid, ConTblEntry* array, long now)
{
    if (WaitForMutex(hMcaLinkMutex, gSystemTick) != 0) return false;
    McaLinkEntry* m = array->mcaRelease;
    // More than five whole seconds must pass: an array suspended at 100 is not yet due at 105 but
    // is at 106. Clearing the suspended flag or mcaRelease beforehand calls the release off.
    const bool due = m != nullptr && array->suspended && array->suspendedSince + 5 < now;
    if (due) {
        array->mcaRelease = nullptr;
        array->suspended = 0;
        // The reference is cleared before the close, and the entry is freed only after it, so the
        // link is never left pointing at freed memory.
        array->userData = nullptr;
        _closeLink(lid);
        removeMcaLinkEntry(m);
    }
    ReleaseSystemMutex(hMcaLinkMutex);
    return due;
}

namespace kosp::client::detail {

// Empties the whole table without closing any link or taking hMcaLinkMutex.
void rmvMcaLinkList()
{
    // No link keeps an entry that is freed here.
    for (int i = 0; mcaLnkLst != nullptr && i < conTblSlots(); ++i) {
        if (ConTblEntry* e = linkEntry(i)) {
            e->mcaEntry = nullptr;
            e->mcaRelease = nullptr;
            // Only real channel numbers are reset; the -1 mark stays.
            if (e->mcaChannel > 0) e->mcaChannel = 0;
        }
    }
    while (McaLinkEntry* m = mcaLnkLst) {
        // The head moves on before the entry is freed, so it never points at a deleted one.
        mcaLnkLst = m->next;
        freeEntry(m);
    }
}

} // namespace kosp::client::detail
