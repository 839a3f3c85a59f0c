/*
 * Gives programs a flat set of calls over the link table: attach, run, modify and close links,
 * read their data, stamps, status and error texts, and set process-wide switches. Calls that take
 * a callback id first turn it into a link id through one search of the table, then act as the
 * link-id form does. Closing a link and describing its buffer meet at the data lock, so a buffer
 * is not swapped while it is being described. A device-interface layer gets its own path: a flag
 * bit in the link id for closes, and a cross-reference table for callbacks.
 */
#include "kosp/client/link_interface.h"
#include "kosp/client/wildcard_links.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kosp/client/address_tables.h"
#include "kosp/client/attach.h"
#include "kosp/client/callback_groups.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/connection_supervision.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_formats.h"
#include "kosp/client/link_watchdog.h"
#include "kosp/client/notification.h"
#include "kosp/client/relink.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"

// The three switches from here on are put back to these same starting values by
// resetLinkInterfaceState.
std::atomic<int> gAutoLinkErrorAlarms{1};
std::atomic<int> gUseSynchronousNotification{0};
std::atomic<int> useMultiThreadedCycler{0};
std::atomic<DeviceLayerNameHook> getZuqLinkNameHook{nullptr};
std::atomic<DeviceLayerAttachHook> zuqAttachLinkHook{nullptr};
// While this is null, CloseLink treats every id as one of the link table, even one with the
// device-layer bit set.
std::atomic<DeviceLayerCloseHook> zuqCloseLinkHook{nullptr};
std::atomic<DeviceLayerExecHook> zuqExecLinkHook{nullptr};

namespace {

// Indexed by the completion source, 0 or 1; lastErrorText brings other values to 0 before it
// indexes.
const char* const gStatusSourceString[] = {"LCL", "RMT"};

// The record of a link id in the table's range, or null.
ConTblEntry* entryInRange(int lid)
{
    // The range test comes before the lookup. An id within the range may still have no record, so
    // callers must check for null in both cases.
    return lid >= 0 && lid < nConnectionTableEntries.load() ? linkEntry(lid) : nullptr;
}

// A link counts for callback-id resolution while it is live: a channel of
// an array counts before its array link has an id, a wildcard link parked
// while its members answer for it as long as its entry is active.
bool isLive(const ConTblEntry* e)
{
    return isActiveTransferMode(e->mode.load()) || e->parentLink > 0 || e->mcaEntry != nullptr ||
           (e->wcEntry != nullptr && e->wcEntry->active);
}

// The text of a completion code as the link-error functions give it.
void lastErrorText(int code, char* out, size_t room)
{
    // A source above 1 is also reset in the shared variable, so later readers see 0; a negative
    // one is replaced for this text alone.
    int source = lastLnkErrSrc.load();
    if (source > 1) {
        source = 0;
        lastLnkErrSrc.store(0);
    }
    if (source < 0) source = 0;
    // The code -1 asks for the most recent link error instead of a given one.
    if (code == -1) code = lastLnkErr.load();
    // The number is cut to 16 bits, loses its sign and keeps its low 12 bits, so 58, -58 and
    // 0x203a all name error 58.
    int c = static_cast<int16_t>(code);
    if (c < 0) c = -c;
    c &= 0xfff;
    // Made whole, then cut to the caller's room (64 bytes for
    // GetLastLinkError).
    char text[3 + 2 + 64 + 1];
    // A code past the end of the error list has no text of its own there, so the last status text
    // stands in when there is one. The longest result is 3 + 2 + 64 characters and the terminator,
    // 70 bytes, which is the size of the local buffer.
    const char* last = lastStatusText();
    if (c >= GetErrorListSize() && last[0] != 0)
        std::snprintf(text, sizeof text, "%.3s: %.64s", gStatusSourceString[source], last);
    else
        std::snprintf(text, sizeof text, "%.3s: %.32s", gStatusSourceString[source], cc2str(c));
    kosp::detail::copy_terminated(out, room, text);
}

// The callback cross-reference of a device-interface layer.
std::mutex gCbXRefLock;   // guards the table's allocation and count
// An array of pointers, filled from the front. A released record keeps its slot with linkId -1 and
// is handed out again, so records stay at their address until resetLinkInterfaceState deletes
// them.
CbXRefEntry** gCbXRefTbl = nullptr;
int gCbXRefCapacity = 0;
// Counts the slots that have ever been filled, not those in use. It is atomic because CloseLink
// and the debug messages read it without the lock.
std::atomic<int> nCbXRefTblEntries{0};

void installHooksOnce();

} // namespace

// --------------------------------------------------------------- attach

int AttachLink(const char* name, const char* property, DTYPE* output, DTYPE* input, int access, int interval,
               LinkCallback callback, int mode)
{
    return _attachLink(name, property, output, input, access, interval, callback, mode, kNoCallbackId, nullptr, -1);
}

int AttachLinkEx(const char* name, const char* property, DTYPE* output, DTYPE* input, int access, int interval,
                 LinkCallback callback, int mode, int cbId)
{
    return _attachLink(name, property, output, input, access, interval, callback, mode, cbId, nullptr, -1);
}

int AttachLinkEx2(const char* name, const char* property, DTYPE* output, DTYPE* input, int access, int interval,
                  LinkCallbackRef callback, int mode, int cbId, void* reference)
{
    // A callback with a reference travels under the plain callback type, so that one attach
    // routine serves both kinds. It has to be turned back with asRefCallback, as _cbXRef does,
    // before it is called with three arguments.
    return _attachLink(name, property, output, input, access, interval, asLinkCallback(callback), mode, cbId,
                       reference, -1);
}

int ExecLink(const char* name, const char* property, DTYPE* output, DTYPE* input, int access)
{
    // A name whose first part begins with LOCAL, in either letter case, is offered to the local
    // hook first. For "/LOCAL/ABC/dev1" the module is "ABC" and the rest passed on is "dev1";
    // without a second slash the call ends with 86.
    if (name != nullptr && name[0] != 0 && strnicmp(name + 1, "LOCAL", 5) == 0) {
        char copy[133] = {};
        std::snprintf(copy, sizeof copy, "%.132s", name);
        const char* slash = std::strchr(copy + 1, '/');
        if (slash == nullptr) return 86;
        char module[7] = {};
        std::snprintf(module, sizeof module, "%.6s", slash + 1);
        // The six characters copied may run past a short module name: "ABC/de" is cut back to
        // "ABC" here.
        if (char* cut = std::strchr(module, '/')) *cut = 0;
        const char* rest = std::strchr(slash + 1, '/');
        const int rc = kosp::hooks::execLocalLink(module, rest != nullptr ? rest + 1 : "", property, output, input,
                                                  access);
        // The value -1 means that the hook did not take the call, which then goes on as an
        // ordinary link. Any other result, 0 included, is final.
        if (rc != -1) return rc;
    }
    return ExecLinkEx(name, property, output, input, access, 1000);
}

int ResubmitDataLink(int lid)
{
    ConTblEntry* e = entryInRange(lid);
    if (e == nullptr) return 58;
    // The record is only marked here and nothing is sent by this call, so a result of 0 says that
    // the link was found, not that a request went out.
    e->heartbeat.store(kHeartbeatSend);
    e->pending = 1;
    return 0;
}

int ModifyLinkAttributes(int lid, int access, int interval, LinkCallback callback, int mode, int cbId)
{
    ConTblEntry* e = entryInRange(lid);
    if (e == nullptr) return 63;
    // Mode 0 marks a closed link, which cannot be brought back by changing its attributes.
    if (e->mode.load() == 0) return 12;
    bool wantGroup = e->grouped != 0;
    bool syncStart = false;
    int newMode = e->mode.load();
    // Zero or null arguments leave their setting as it is, and kNoCallbackId does so for the
    // callback id. The mode is checked before the record is touched, so a listener that fails or a
    // refused mode leaves the link unchanged.
    if (mode != 0) {
        if ((mode & kModeNetwork) && !gListenForMCasts.load()) {
            if (const int rc = ListenForIPMulticasts(); rc != 0) return rc;
        }
        // RECEIVE, and INVALID with it, cannot be asked for here: nothing
        // changes, grouping included.
        if ((mode & 1) && (mode & 4)) return 99;
        // A mode whose two low bits are exactly 2 is never grouped, even when it carries the
        // grouping bit.
        wantGroup = (mode & kModeGrouped) && (mode & 3) != 2;
        syncStart = (mode & kModeSyncGroup) != 0;
        // The two grouping bits are taken out, since grouping is kept in the record's grouped
        // field and in the group's state. The rest is limited to the 16 bits that the mode field
        // holds.
        newMode = mode & ~(kModeGrouped | kModeSyncGroup) & 0xffff;
    }
    if (e->grouped) getGrpTblEntry(e->callback);
    if (interval != 0) e->pollRate = static_cast<uint32_t>(interval);
    // A wildcard link's owner is its entry's: the link's own callback joins
    // its members' answers for it.
    const bool wildcard = setWildcardOwner(e, callback, cbId);
    if (callback != nullptr && !wildcard) e->callback = callback;
    e->mode.store(static_cast<uint16_t>(newMode));
    if (cbId != kNoCallbackId) {
        // With a wildcard link the id has already gone to setWildcardOwner, so the link's own cbId
        // stays, but hasCbId is set in both cases.
        if (!wildcard) e->cbId = cbId;
        e->hasCbId = 1;
    }
    if (access != 0) e->access = static_cast<uint16_t>(access);
    // A link in register mode gets heartbeat 0 where the others get kHeartbeatSend.
    e->heartbeat.store((newMode & 7) == kModeRegister ? 0 : kHeartbeatSend);
    e->pending = 1;
    // This must follow the assignment of the callback above, because the group is looked up by the
    // callback the link has now. When no group can be had, the link keeps its other changes and
    // stays ungrouped.
    if (wantGroup && !e->grouped) {
        CallbackGroup* g = getGrpTblEntry(e->callback);
        if (g == nullptr) return 0;
        ++g->outstanding;
        ++g->members;
        e->callbackGroup = g;
        e->grouped = 1;
        if (syncStart) g->state = 1;
    } else if (!wantGroup && e->grouped) {
        // The group left is the one stored on joining, not one looked up again: the callback may
        // have changed since, and the counts of another group would be lowered.
        if (CallbackGroup* g = e->callbackGroup) {
            --g->outstanding;
            --g->members;
        }
        e->callbackGroup = nullptr;
        e->grouped = 0;
    }
    return 0;
}

namespace {

// How long a close waits for a callback of its link that runs on another
// thread (one that waits for the closing thread would never end).
constexpr int kCallbackEndWaitMs = 5000;

// A closed link lets go of the caller's booleans; one that still receives
// or is still read (a single request still out, a static link kept with its
// data) lets go of the caller's buffer too: the request is dropped, the
// static data are kept in a buffer of the link's own. Under the data lock.
void giveBackCallersBuffer(ConTblEntry* e)
{
    e->boolBuffer = nullptr;
    e->boolBufferSize = 0;
    const int low = e->mode.load() & 7;
    // Nothing is left to give back when the link is cancelled, already has a buffer of its own or
    // has no output at all.
    if (low == kModeCancel || e->ownsBuffer != 0 || e->dataOut == nullptr) return;
    uint32_t owned = 0;
    // A single request gets no buffer on purpose. It then takes the same way as a failed
    // allocation: mode 0, which drops the request.
    void* own = low == kModeSingle ? nullptr : allocLinkOutput(e->outBufferSize, e->formatOut, &owned);
    if (own == nullptr) {
        e->mode.store(0);
        return;
    }
    // The copy must come before dataOut is changed, as both the source address and linkCopyBytes
    // are taken from the record in its old state.
    copyLinkOutput(own, owned, e->dataOut, linkCopyBytes(e), e->formatOut);
    e->dataOut = own;
    // Holds the size of the link's own buffer; being non-zero, it also makes a second close return
    // early above.
    e->ownsBuffer = owned;
}

} // namespace

int CloseLink(int lid)
{
    // The bit tells the layer's ids from those of the link table, and the layer gets its id
    // without it. Such a close touches neither the table's lock nor its records.
    if (DeviceLayerCloseHook close = zuqCloseLinkHook.load(); close != nullptr && (lid & kDeviceLayerLinkBit)) {
        const int layerId = lid & ~kDeviceLayerLinkBit;
        if (layerId != 0 && layerId < nCbXRefTblEntries.load()) {
            // Done before the layer closes its link: from here _cbXRef ignores late callbacks for
            // this index, and getCbXRefTblId may hand the slot out again.
            if (CbXRefEntry* x = cbXRefEntry(layerId)) x->linkId = -1;
        }
        return close(layerId);
    }
    if (lid < 0 || lid >= nConnectionTableEntries.load()) return 58;
    // The entry is looked up under the table's lock: a kernel reset on
    // another thread frees entries under that lock.
    const bool locked = WaitForMutex(hLinkTblMutex, 3 * gSystemTick) == 0;
    ConTblEntry* e = linkEntry(lid);
    int rc = 0;
    if (e == nullptr) {
        rc = 63;
    } else {
        // Cleared before the close itself, so that a delivery which has not yet read the callback
        // finds none.
        e->callback = nullptr;
        if (e->mode.load() != 0 && !locked) {
            msglog(0, "unable to close link [%d] /%.32s/%.32s/%.64s[%.64s] : cannot get link table mutex", lid,
                   e->context, e->expName, e->devName, e->prpName);
            // Without the table's lock _closeLink may not run, so the link is only switched off
            // through its mode, and 132 tells the caller that the close was incomplete.
            e->mode.store(0);
            rc = 132;
        } else if (e->mode.load() != 0) {
            _closeLink(lid);
        }
    }
    // The caller may free its buffer once this returns: a delivery that
    // began before the close holds the data lock until it has written, and
    // one after it finds the link closed. (Nothing under the data lock waits
    // for the table's lock.)
    if (e != nullptr && LockLinkData() == 0) {
        // Again under the data lock: a relink entered since the first clear
        // may have set it.
        e->callback = nullptr;
        giveBackCallersBuffer(e);
        forgetClosedCallersBuffer(e);
        UnlockLinkData();
    }
    if (locked) ReleaseSystemMutex(hLinkTblMutex);
    // Nor is the link's callback called once this returns: one that read
    // the callback before the close is waited for (outside every lock, as
    // it may take them), unless it runs on this thread.
    if (e != nullptr) awaitLinkCallbacks(e, kCallbackEndWaitMs);
    return rc;
}

bool IsParentLink(int lid)
{
    const ConTblEntry* e = entryInRange(lid);
    return e != nullptr && e->dependents != nullptr;
}

int AssignImageFrameBuffer(void* image, void* buffer, int size)
{
    if (image == nullptr || buffer == nullptr) return 20;
    // An AIMAGE element: a 188-byte header, the frame size, the frame pointer.
    auto* bytes = static_cast<char*>(image);
    // The size takes bytes 188 to 191 and the pointer starts at 192. Only the address of the
    // buffer is stored, not its contents, so the buffer must outlive the use of the image.
    const int32_t length = size;
    std::memcpy(bytes + 188, &length, 4);
    std::memcpy(bytes + 192, &buffer, sizeof buffer);
    return 0;
}

// ------------------------------------------------------- error texts

char* GetLastLinkError(int code, char* text)
{
    static char nullText[] = "[null error string]";
    if (text == nullptr) return nullText;
    // The caller's text must have room for 64 bytes.
    lastErrorText(code, text, 64);
    return text;
}

const char* GetRPCLastError(int code)
{
    // One buffer serves all callers and threads, so the text holds until the next call; a caller
    // that wants to keep it has to copy it.
    static char buffer[128];
    lastErrorText(code, buffer, sizeof buffer);
    return buffer;
}

const char* GetCompletionStatus(int lid)
{
    if (lid < 0) return lastStatusText();
    ConTblEntry* e = entryInRange(lid);
    // The text belongs to the link's record and changes with the link's status;
    // FillCompletionStatusString gives a copy instead.
    return e != nullptr ? e->statusText : "invalid link id";
}

const char* GetCompletionStatusFromCallbackId(int cbId)
{
    ConTblEntry* e = linkEntry(getLinkIdFromCallbackId(cbId));
    return e != nullptr ? e->statusText : nullptr;
}

int FillCompletionStatusString(int lid, char* buffer)
{
    if (buffer == nullptr) return 20;
    const char* text;
    // Only -1 asks for the last status here; other negative ids give 58, whereas
    // GetCompletionStatus takes every negative id that way.
    if (lid == -1) {
        text = lastStatusText();
    } else {
        const ConTblEntry* e = entryInRange(lid);
        if (e == nullptr) return 58;
        text = e->statusText;
    }
    // At most 191 characters and a terminator are written, so the caller's buffer needs up to 192
    // bytes.
    std::memcpy(buffer, text, strnlen(text, 191));
    buffer[strnlen(text, 191)] = 0;
    return 0;
}

int FillCompletionStatusStringFromCallbackId(int cbId, char* buffer)
{
    const int lid = getLinkIdFromCallbackId(cbId);
    return lid < 0 ? 58 : FillCompletionStatusString(lid, buffer);
}

int GetCompletionSource(int lid)
{
    // A negative id asks for the source of the last error. Beyond the table the result is -1, and
    // for an id within it that has no record -12.
    if (lid < 0) return lastLnkErrSrc.load() > 1 ? 0 : lastLnkErrSrc.load();
    if (lid >= nConnectionTableEntries.load()) return -1;
    const ConTblEntry* e = linkEntry(lid);
    return e != nullptr ? e->completionSource.load() : -12;
}

int GetCompletionSourceFromCallbackId(int cbId)
{
    const int lid = getLinkIdFromCallbackId(cbId);
    return lid < 0 ? -58 : GetCompletionSource(lid);
}

const char* GetLinkNameFromCallbackId(int cbId) { return GetLinkName(getLinkIdFromCallbackId(cbId)); }

// ------------------------------------------------------ data of a link

int getLinkIdFromCallbackId(int cbId)
{
    // The table is searched from the front and the first live match wins, so when two links share
    // a callback id the one with the lower link id answers.
    const int mark = nConnectionTableEntries.load();
    for (int i = 0; i < mark; ++i) {
        const ConTblEntry* e = linkEntry(i);
        if (e == nullptr || !isLive(e)) continue;
        // A group's member is a wildcard link of the library's: its callback
        // id is its place in the group.
        if (e->wcEntry != nullptr && e->wcEntry->linkId == i && e->wcEntry->cbId == cbId &&
            !isWildcardCallback(e->wcEntry->callback))
            return i;
        if (!e->noQueue && e->hasCbId && e->cbId == cbId) return i;
    }
    // With no match the number is tried as a link id, which holds only for a link that was given
    // no callback id. If link 7 has none, 7 gives 7; if it has one, 7 gives -1. This link need not
    // be live.
    const ConTblEntry* e = entryInRange(cbId);
    return e != nullptr && !e->hasCbId ? cbId : -1;
}

int GetDataFromLinkId(int lid, DTYPE* data, int16_t* status)
{
    // An id outside the table gives 63, one within it that has no record 58, and a missing
    // descriptor 20.
    if (lid < 0 || lid >= nConnectionTableEntries.load()) return 63;
    const ConTblEntry* e = linkEntry(lid);
    if (e == nullptr) return 58;
    if (data == nullptr) return 20;
    // The buffer a close or a relink changes is read with its shape, as
    // they change them: under the data lock.
    const bool locked = LockLinkData() == 0;
    makeOutputDTYPEFromConTblEntry(e, data);
    if (locked) UnlockLinkData();
    if (status != nullptr) *status = e->linkStatus;
    return 0;
}

int GetDataFromCallbackId(int cbId, DTYPE* data, int16_t* status)
{
    const int lid = getLinkIdFromCallbackId(cbId);
    return lid < 0 ? 63 : GetDataFromLinkId(lid, data, status);
}

int UpdateDataStampsFromLinkId(int lid, DTYPE* data)
{
    if (data == nullptr) return 20;
    if (lid < 0 || lid >= nConnectionTableEntries.load()) return 63;
    const ConTblEntry* e = linkEntry(lid);
    if (e == nullptr) return 58;
    // Only the stamps and the transfer flag are refreshed; the descriptor's format, count and data
    // pointer stay as the caller has them.
    data->dataStamp = e->userStamp;
    data->systemDataStamp = e->sysStamp;
    // Whole seconds and microseconds are joined into one number: 100 and 250000 give 100.25.
    data->timeStamp = e->dtimestamp + e->dtimestampUsec / 1e6;
    data->transferFlag = static_cast<uint16_t>(e->xferReason);
    return 0;
}

int UpdateDataStampsFromCallbackId(int cbId, DTYPE* data)
{
    const int lid = getLinkIdFromCallbackId(cbId);
    return lid < 0 ? 63 : UpdateDataStampsFromLinkId(lid, data);
}

int GetCompletionDataSize(int lid)
{
    // A negative id asks for the size of the last completion in the process, whichever link it
    // belonged to.
    if (lid < 0) return LastCompletionDataSize.load();
    const ConTblEntry* e = entryInRange(lid);
    if (e == nullptr) return -58;
    // A relinked link's data stand in the caller's buffer in the caller's
    // shape, whatever the link receives.
    return e->relinkEntry != nullptr ? callersSize(e) : e->numValues.load();
}

int GetCompletionDataSizeFromCallbackId(int cbId)
{
    const int lid = getLinkIdFromCallbackId(cbId);
    return lid < 0 ? -58 : GetCompletionDataSize(lid);
}

int GetCompletionDataType(int lid)
{
    if (lid < 0) {
        // A negative id means the link that last received data; the separately stored type is used
        // only when that id is -1.
        const int last = LastIncomingLinkId.load();
        if (last == -1) return LastCompletionDataType.load();
        lid = last;
    }
    const ConTblEntry* e = entryInRange(lid);
    if (e == nullptr) return -58;
    return e->relinkEntry != nullptr ? callersFormat(e) : e->formatOut;
}

int GetCompletionDataTypeFromCallbackId(int cbId) { return GetCompletionDataType(getLinkIdFromCallbackId(cbId)); }

double GetCurrentDataTimeStamp(int lid)
{
    const ConTblEntry* e = entryInRange(lid);
    // The result 0.0 stands for an unknown link.
    return e != nullptr ? e->dtimestamp + e->dtimestampUsec / 1e6 : 0.0;
}

double GetCurrentDataTimeStampFromCallbackId(int cbId)
{
    return GetCurrentDataTimeStamp(getLinkIdFromCallbackId(cbId));
}

int GetCurrentLinkStatus(int lid)
{
    const ConTblEntry* e = entryInRange(lid);
    // An unknown link id gives 58 here, while an unknown callback id gives -58 in the function
    // below. The data status pair does the same.
    return e != nullptr ? e->linkStatus.load() : 58;
}

int GetCurrentLinkStatusFromCallbackId(int cbId)
{
    const int lid = getLinkIdFromCallbackId(cbId);
    return lid < 0 ? -58 : GetCurrentLinkStatus(lid);
}

int GetCurrentDataStatus(int lid)
{
    const ConTblEntry* e = entryInRange(lid);
    return e != nullptr ? e->dataStatus.load() : 58;
}

int GetCurrentDataStatusFromCallbackId(int cbId)
{
    const int lid = getLinkIdFromCallbackId(cbId);
    return lid < 0 ? -58 : GetCurrentDataStatus(lid);
}

int GetDataStamp(int lid)
{
    const ConTblEntry* e = entryInRange(lid);
    return e != nullptr ? e->userStamp.load() : -58;
}

int GetDataStampFromCallbackId(int cbId)
{
    const int lid = getLinkIdFromCallbackId(cbId);
    return lid < 0 ? -58 : GetDataStamp(lid);
}

int GetSystemDataStamp(int lid)
{
    // A negative id does not read a link: it returns what MakeSystemDataStamp gives at this
    // moment.
    if (lid < 0) return MakeSystemDataStamp();
    const ConTblEntry* e = entryInRange(lid);
    return e != nullptr ? e->sysStamp.load() : -58;
}

int GetSystemDataStampFromCallbackId(int cbId)
{
    const int lid = getLinkIdFromCallbackId(cbId);
    return lid < 0 ? -58 : GetSystemDataStamp(lid);
}

int GetTransferFlag(int lid)
{
    const ConTblEntry* e = entryInRange(lid);
    // The cast keeps the flag between 0 and 65535; an unknown link gives 0.
    return e != nullptr ? static_cast<uint16_t>(e->xferReason) : 0;
}

int GetTransferFlagFromCallbackId(int cbId)
{
    const int lid = getLinkIdFromCallbackId(cbId);
    return lid < 0 ? 0 : GetTransferFlag(lid);
}

int GetLinkQueueDepth(int lid)
{
    const ConTblEntry* e = entryInRange(lid);
    return e != nullptr ? e->queueDepth : -58;
}

int GetLinkCallbackDelay(int lid)
{
    const ConTblEntry* e = entryInRange(lid);
    return e != nullptr ? e->callbackDelay : 0;
}

void* GetLinkCallbackReference(int lid)
{
    const ConTblEntry* e = entryInRange(lid);
    return e != nullptr ? e->userData.load() : nullptr;
}

// ------------------------------------------------------ link settings

void SetLinkQueueDepth(int lid, int depth)
{
    ConTblEntry* e = entryInRange(lid);
    // A link whose depth is 0 is left alone, so a depth once set to 0 cannot be raised again
    // through this call. Negative depths count as 0.
    if (e != nullptr && e->queueDepth != 0) e->queueDepth = std::max(0, depth);
}

void SetLinkCallbackDelay(int lid, int delay)
{
    // The field has 16 bits with a sign, so the delay is held between 0 and 32767: 40000 becomes
    // 32767.
    if (ConTblEntry* e = entryInRange(lid)) e->callbackDelay = static_cast<int16_t>(std::clamp(delay, 0, 0x7fff));
}

int SetNotificationToleranceEx(int lid, int first, int count, int flags, float absolute, float relative)
{
    // Two negative tolerances mean no request at all, which is why this comes before the id is
    // even looked up.
    if (absolute < 0 && relative < 0) return 0;
    ConTblEntry* e = entryInRange(lid);
    if (e == nullptr) return 58;
    // Duplicates are turned off even when neither tolerance is above zero; in that case no
    // tolerance record is needed.
    e->mode.fetch_or(kModeNoDuplicates);
    if (absolute <= 0 && relative <= 0) return 0;
    if (e->tolerance == nullptr) {
        e->tolerance = static_cast<LinkTolerance*>(calloc(1, sizeof(LinkTolerance)));
        if (e->tolerance == nullptr) return 60;
    }
    LinkTolerance* t = e->tolerance;
    t->absolute = absolute;
    t->relative = relative;
    const int size = static_cast<int>(e->sizeOut);
    // A count of 0 means the whole output.
    if (count == 0) count = size;
    // A start that is zero, negative or beyond the output leaves the earlier one in place, which
    // is 0 in a new record.
    if (first > 0 && first < size) t->first = first;
    // The range is cut at the end of the output: with 100 elements, a start of 90 and a count of
    // 50, 10 are kept.
    t->count = std::min(count, size - t->first);
    t->flags = flags < 0 ? 1 : flags;
    // The buffer is made at the first call that needs it, zeroed and as large as the output, and
    // later calls keep it.
    if (e->lastData == nullptr && e->outBufferSize > 0) {
        e->lastData = static_cast<char*>(calloc(1, e->outBufferSize));
        if (e->lastData == nullptr) return 60;
    }
    return 0;
}

int SetNotificationTolerance(int lid, float absolute, float relative)
{
    const ConTblEntry* e = entryInRange(lid);
    if (e == nullptr) return absolute < 0 && relative < 0 ? 0 : 58;
    // A start set earlier through the Ex form is kept, and the count runs from there to the end:
    // start 10 of 100 elements gives 90.
    const int first = e->tolerance != nullptr ? e->tolerance->first : 0;
    return SetNotificationToleranceEx(lid, first, static_cast<int>(e->sizeOut) - first, 1, absolute, relative);
}

// ------------------------------------------------- process-wide settings

void SetAlwaysRetry(int flag) { gAlwaysRetry.store(flag != 0 ? 1 : 0); }
int GetAlwaysRetry() { return gAlwaysRetry.load(); }
void SetAutoLinkWatchdogs(int flag) { gAutoLinkWatchdogs.store(flag != 0 ? 1 : 0); }
void SetAutoLinkErrorAlarms(int flag) { gAutoLinkErrorAlarms.store(flag != 0 ? 1 : 0); }
int GetAutoLinkErrorAlarms() { return gAutoLinkErrorAlarms.load(); }
void UseSynchronousNotification(int flag) { gUseSynchronousNotification.store(flag != 0 ? 1 : 0); }
// The value is stored as given, not reduced to 0 or 1 as in the setters around it.
void UseMultiThreadedCycler(int flag) { useMultiThreadedCycler.store(flag); }
void SetInterpretConsoleCommands(int flag) { foregroundTTY.store(flag != 0 ? 1 : 0); }
int GetInterpretConsoleCommands() { return foregroundTTY.load(); }

void SetClientBurstLimit(int limit)
{
    // Zero and negative limits are ignored and the earlier limit stays.
    if (limit > 0) gClientBurstLimit.store(limit);
}

void SetClientTimeout(int milliseconds)
{
    defaultClientTimeout.store(std::max(0, milliseconds));
    // With a timeout of 0 the wait falls back to the system tick, while defaultClientTimeout
    // itself stays 0. The wait is then stored in two parts: 2500 gives 2 seconds and 500
    // milliseconds.
    const int wait = defaultClientTimeout.load() < 1 ? gSystemTick : defaultClientTimeout.load();
    clientTimeout.store(wait / 1000);
    clientTimeoutMsec.store(wait % 1000);
}
int GetClnRecvQueueDepth() { return gClnRecvQueueDepth.load(); }
int GetConnectionTableCapacity() { return gConTblCapacity.load(); }

void SetAllowAutoGrowConnectionTable(int flag)
{
    gAllowAutoGrowConnectionTable.store(flag != 0 ? 1 : 0);
    feclog("Auto-grow connection table set to %s", flag != 0 ? "TRUE" : "FALSE");
}

// ------------------------------------------------ callback cross-reference

int getCbXRefTblId()
{
    // The table's lock is taken first and gCbXRefLock inside it. A result of 0 or more is the
    // index of the slot; -85 means that the first lock could not be had, -51 no memory and -77 no
    // free slot.
    if (WaitForMutex(hLinkTblMutex, gSystemTick) != 0) return -85;
    int result;
    {
        std::lock_guard<std::mutex> lock(gCbXRefLock);
        if (gCbXRefTbl == nullptr) {
            // The capacity is taken once, when the table is made. If the connection table grows
            // later, this one keeps its size until it is reset.
            gCbXRefCapacity = std::max(1, gConTblCapacity.load());
            gCbXRefTbl = static_cast<CbXRefEntry**>(calloc(static_cast<size_t>(gCbXRefCapacity), sizeof(CbXRefEntry*)));
        }
        if (gCbXRefTbl == nullptr) {
            result = -51;
        } else {
            // Stands unless the loop below finds a slot, and so reports a full table.
            result = -77;
            for (int i = 0; i < gCbXRefCapacity; ++i) {
                if (gCbXRefTbl[i] != nullptr && gCbXRefTbl[i]->linkId == -1) {
                    // Taken here, under the lock, so a second attach never gets it too.
                    gCbXRefTbl[i]->linkId = 0;
                    result = i;
                    break;
                }
                if (gCbXRefTbl[i] == nullptr) {
                    // The nothrow form turns a lack of memory into a null pointer and the code
                    // -51, instead of an exception that would leave the table's lock held.
                    gCbXRefTbl[i] = new (std::nothrow) CbXRefEntry{};
                    if (gCbXRefTbl[i] == nullptr) {
                        result = -51;
                        break;
                    }
                    // Slots are filled without gaps, so the first empty one is also the end of the
                    // filled part, and i + 1 is the new count.
                    nCbXRefTblEntries.store(i + 1);
                    result = i;
                    break;
                }
            }
        }
    }
    ReleaseSystemMutex(hLinkTblMutex);
    return result;
}

CbXRefEntry* cbXRefEntry(int index)
{
    std::lock_guard<std::mutex> lock(gCbXRefLock);
    // The count is 0 as long as there is no table, so the array is not read then. The record is
    // used after the lock is released, which works because records are deleted only by a reset.
    return index >= 0 && index < nCbXRefTblEntries.load() ? gCbXRefTbl[index] : nullptr;
}

int cbXRefTblEntries() { return nCbXRefTblEntries.load(); }

void _cbXRef(int index, int code, void* argument)
{
    CbXRefEntry* x = cbXRefEntry(index);
    if (x == nullptr) {
        if (kospDebug.load() || errorDebug.load())
            dbglog("bad callback identifier (%d) in cross-reference table (%d entries)", index,
                   nCbXRefTblEntries.load());
        return;
    }
    // CloseLink sets linkId to -1, so a callback that the layer delivers after the close ends
    // here.
    if (x->linkId < 0) {
        if (kospDebug.load() || errorDebug.load()) dbglog("callback identifier (%d) called but is no longer active", index);
        return;
    }
    if (x->callback == nullptr) return;
    // Marks the record as busy for just the time the callback runs; a callback that throws would
    // leave the mark set.
    x->inCallback.store(1);
    // The caller sees its own callback id, not the index in this table. A reference given at
    // attach time wins over the argument that the layer passes.
    asRefCallback(x->callback)(x->cbId, code, x->hasReference ? x->reference : argument);
    x->inCallback.store(0);
}

void installLinkInterfaceHooks()
{
    // Once: a hook a program (or a test) installs later stays.
    static std::once_flag once;
    std::call_once(once, [] { installHooksOnce(); });
}

namespace {

void installHooksOnce()
{
    using namespace kosp;
    hooks::attachLink.install([](const char* name, const char* property, DTYPE* out, DTYPE* in, int access,
                                 int interval, void (*callback)(int, int), int mode, int cbId) {
        return AttachLinkEx(name, property, out, in, access, interval, callback, mode, cbId);
    });
    hooks::closeLink.install(CloseLink);
    hooks::checkAddressAcquisition.install(checkAddressAcquisition);
    hooks::reacquireNonexistent.install([](int lid) {
        const ConTblEntry* e = linkEntry(lid);
        // Acts only while no address acquisition is under way (fecAddrAcqId is -1) and
        // allLinksAboveThreshold holds for the link's fecIndex. The result 1 tells the caller that
        // reAcqAddr was called, 0 that nothing was done.
        if (e == nullptr || fecAddrAcqId.load() != -1 || !allLinksAboveThreshold(e->fecIndex)) return 0;
        reAcqAddr(lid);
        return 1;
    });
    hooks::clsLogSend.install([](const ClsLogRecord* record) {
        // The record travels as the input of one SINGLE call; the link
        // keeps its own copy.
        DTYPE in{};
        in.elementCount = 1;
        in.format = static_cast<int16_t>(FMT_STRUCT);
        // Five bytes take the terminator along. The tag is what names the structure of an
        // FMT_STRUCT input.
        std::memcpy(in.tag, "CLOG", 5);
        in.data = const_cast<ClsLogRecord*>(record);
        return AttachLink("/SITE/CLOG/Logger", "NewEntry", nullptr, &in, 258, 500, cbClsLog, kModeSingle);
    });
    hooks::moveServerLinks.install(moveServerLinks);
    hooks::blacklistServerLinks.install(blacklistServerLinks);
    hooks::connNameServer.install(connNameServer);
    hooks::resetLinkTable.install(resetLinkTable);
    hooks::setFileErrorAlarm.install([](const char* path) {
        // Tested at each call rather than at installation, so a process that becomes a server
        // later still gets its alarms.
        if (gIsRunningAsServer.load()) setFileErrorAlarm(path);
    });
}

} // namespace

namespace kosp::client::detail {

void resetLinkInterfaceState()
{
    std::lock_guard<std::mutex> lock(gCbXRefLock);
    // The records go before the array that points to them. _cbXRef uses its record outside the
    // lock, so no callback of the layer may be running when this is called.
    for (int i = 0; i < nCbXRefTblEntries.load(); ++i) delete gCbXRefTbl[i];
    free(gCbXRefTbl);
    gCbXRefTbl = nullptr;
    gCbXRefCapacity = 0;
    // With the count back at 0 an old index finds no record, and with the null table the next
    // getCbXRefTblId allocates afresh at the capacity of that time.
    nCbXRefTblEntries.store(0);
    gAutoLinkErrorAlarms.store(1);
    gUseSynchronousNotification.store(0);
    useMultiThreadedCycler.store(0);
}

} // namespace kosp::client::detail
