#include "kosp/client/notification.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kosp/client/address_tables.h"
#include "kosp/client/callback_groups.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/connection_supervision.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/filter_links.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_formats.h"
#include "kosp/client/link_table.h"
#include "kosp/client/link_trace.h"
#include "kosp/client/link_watchdog.h"
#include "kosp/client/mca_links.h"
#include "kosp/client/redirection.h"
#include "kosp/client/relink.h"
#include "kosp/client/wildcard_links.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"

std::atomic<int> gIsInsideNotifyClient{0};
std::atomic<int> LastCompletionDataType{0};
std::atomic<int> LastCompletionDataSize{0};
std::atomic<int> LastIncomingLinkId{0};

namespace {

void fire(ConTblEntry* e, int code)
{
    // Counted as running before the callback is read: a close clears the
    // callback, then waits for those that read it before it returns.
    enterLinkCallback(e);
    const LinkCallback callback = e->callback.load();
    const bool refForm = e->refForm.load() != 0;
    void* const userData = e->userData.load();
    // A close clears the callback before the reference: still set after
    // both were read, the reference read is the link's own, not the
    // cleared one of a close under way.
    if (callback != nullptr && e->callback.load() == callback) {
        // GetDataTimeStamp in a callback reads the stamp of the data it is told.
        gDataTimeStamp.store(e->dtimestamp + e->dtimestampUsec / 1000000.0, std::memory_order_relaxed);
        callLinkCallback(callback, refForm, e->cbId, code, userData);
    }
    leaveLinkCallback(e);
}

int deliveredCode(int code, int dataStatus) { return code == 0 && dataStatus == 182 ? 0x4000 + 182 : code; }

// After the link's callback: one that closed the link (the caller may have
// freed its buffer then) leaves nothing to keep.
void keepLastData(ConTblEntry* e)
{
    if (e->lastData == nullptr || LockLinkData() != 0) return;
    if (e->callback != nullptr && e->dataOut != nullptr)
        std::memcpy(e->lastData, e->dataOut, static_cast<size_t>(std::min<int64_t>(linkOutputRoom(e), e->outBufferSize)));
    UnlockLinkData();
}

// After repeated address errors the link's server is looked up anew: its
// row is marked to be acquired again, and a lookup that names another row
// moves the link there.
bool knownFecRow(int row) { return FecTbl != nullptr && row >= 0 && row < numFecTblEntries.load(); }

void reacquireServer(int lid, ConTblEntry* e, const char* context, const char* server, const char* device)
{
    const int row = e->fecIndex;
    if (FecTbl == nullptr || row < 0 || row >= numFecTblEntries.load()) return;
    feclog("Re-acquire (%d) %.16s", lid, FecTbl[row].Name);
    if (row > 0) FecTbl[row].TransProt = 0;
    int srvIndex = -1;
    const int found = locateExport(server, context, device, &srvIndex);
    if (found < 0) return;
    if (found != row) {
        feclog("correct target FEC for /%.32s/%.32s : %.16s -> %.16s", context, server, FecTbl[row].Name,
               FecTbl[found].Name);
        e->fecIndex = found;
    }
    if (srvIndex >= 0 && srvIndex != e->srvIndex && SrvTbl != nullptr) {
        // A lookup may be rewriting the rows: their names are read under the
        // tables' lock.
        char before[7] = {}, after[7] = {};
        if (WaitForMutex(hSrvTblMutex, -1) == 0) {
            if (e->srvIndex >= 0) std::memcpy(before, SrvTbl[e->srvIndex].eqmName, 6);
            std::memcpy(after, SrvTbl[srvIndex].eqmName, 6);
            ReleaseSystemMutex(hSrvTblMutex);
        }
        feclog("correct target EQM for /%.32s/%.32s : %.6s -> %.6s", context, server, before, after);
        e->srvIndex = srvIndex;
    }
}

bool internalCallback(LinkCallback cb)
{
    return cb == nullptr || cb == _cbExecLink || cb == _cbLnkLsn || isWildcardCallback(cb);
}

// false when a grouped dependent's group holds the parent's queue back.
bool notifyDependents(ConTblEntry* parent, int code, bool told)
{
    int ids[100];
    int n = 0;
    bool drain = true;
    if (WaitForMutex(hDpdLinkMutex, 3 * gSystemTick) != 0) return drain;
    for (DpdLinkNode* d = parent->dependents; d != nullptr && n < 100; d = d->next) ids[n++] = d->linkId;
    ReleaseSystemMutex(hDpdLinkMutex);
    for (int i = 0; i < n; ++i) {
        ConTblEntry* d = linkEntry(ids[i]);
        if (d == nullptr) continue;
        // Told under its own claim: a call released by its callback lets go
        // of the slot, which another caller may take only once the claim is
        // given back (nothing here touches the next call's wait). A
        // dependent another thread tells now is told by that thread.
        const Claim claim = claimNotification(d);
        if (claim == Claim::Refused) continue;
        struct Release {
            ConTblEntry* d;
            Claim claim;
            ~Release() { releaseNotification(d, claim); }
        } release{d, claim};
        // A node whose link left this parent (its slot since reused) is not
        // this parent's dependent.
        if (d->parentLink != parent->linkId) continue;
        if ((d->mode.load() & 7) == 0) {
            removeDependentLink(ids[i]);
            continue;
        }
        // A dependent that asked for the server's format takes its parent's.
        if (d->formatOut == kosp::FMT_DEFAULT) {
            d->formatOut = parent->formatOut;
            d->sizeOut = parent->sizeOut;
        }
        if (code == 0 || (code & 0x4000)) copyDpdData(d, parent);
        const int previousStatus = d->linkStatus;
        takeParentCompletion(d, parent);
        // Before it counts as told: its first value is a change.
        d->unchanged = takenUnchanged(d, code, previousStatus) ? 1 : 0;
        d->nonexistCount = parent->nonexistCount.load();
        int dependentCode = deliveredCode(code, parent->dataStatus);
        bool allowed = true;
        if (d->grouped) {
            allowed = groupCanNotify(d, &dependentCode) != 0;
            if (!allowed) drain = false;
        }
        if (!d->unchanged && d->callback != nullptr && allowed) {
            if (kospDebug.load() > 1) dbglog("%.192s : fire dependent link callback", getLinkKey(d));
            fire(d, dependentCode);
            keepLastData(d);
        }
        // Counted as told once its callback is done: a relinked dependent
        // maps into its caller's buffer there, and a synchronous caller
        // that sees the completion ends its call and takes the buffer back.
        d->notified = parent->notified || told;
        d->completions.fetch_add(1);
        // An attach that waits for the dependent's first answer has it now.
        if (d->syncWait.exchange(0)) ReleaseSystemSemaphore(hNotificationSemaphore.load());
        if ((d->mode.load() & 6) == 0 || (parent->mode.load() & 6) == 0) d->mode.store(0);
    }
    return drain;
}

// Takes the link's oldest queued arrival off its queue.
LinkQueueEntry* popQueued(ConTblEntry* e)
{
    if (e->queue.load() == nullptr || WaitForMutex(hLinkQueueMutex, gSystemTick) != 0) return nullptr;
    LinkQueueEntry* q = e->queue.load();
    if (q != nullptr) e->queue.store(q->next);
    ReleaseSystemMutex(hLinkQueueMutex);
    return q;
}

// The link's latest queued arrival.
const LinkQueueEntry* queueTail(ConTblEntry* e)
{
    if (e->queue.load() == nullptr || WaitForMutex(hLinkQueueMutex, gSystemTick) != 0) return nullptr;
    const LinkQueueEntry* q = e->queue.load();
    while (q != nullptr && q->next != nullptr) q = q->next;
    ReleaseSystemMutex(hLinkQueueMutex);
    return q;
}

// Delivers the link's queued arrivals, oldest first (under its notification
// claim). The queue's lock is held only to take one off: an arrival queued
// while a callback runs is not refused for want of the lock, and a callback
// that attaches or closes links takes their locks without this one held.
// Only what was queued when the drain began: a callback slower than its
// arrivals does not keep this thread (and every other link it tells) here;
// the later ones are told by the link's next notification.
void drainQueue(ConTblEntry* e)
{
    e->queueHeldByGroup.store(0);
    const LinkQueueEntry* last = queueTail(e);
    if (last == nullptr) return;
    while (LinkQueueEntry* q = popQueued(e)) {
        const bool lastOne = q == last;
        // A link closed meanwhile (its callback may close it) takes nothing:
        // its caller may have freed the buffer.
        bool live = false;
        bool changed = false;
        if (e->dataOut != nullptr && q->data != nullptr && LockLinkData() == 0) {
            live = (e->mode.load() & 7) != 0;
            if (live) {
                prepIncomingData(e->dataOut, q->data, static_cast<int>(e->outBufferSize), q->length, e->formatOut, 0,
                                 e);
                // Compared while the buffer is surely the caller's.
                changed = isOOT(e, std::min<int>(q->length, static_cast<int>(e->outBufferSize))) != 0;
            }
            UnlockLinkData();
        }
        if (live) {
            e->dataStatus = q->statusCode;
            e->linkStatus = q->code;
            e->dtimestamp = static_cast<uint32_t>(q->tv_sec);
            e->dtimestampUsec = q->tv_usec;
            e->userStamp = q->userStamp;
            e->sysStamp = q->sysStamp;
            e->xferReason = q->xferReason;
            if (changed && e->callback != nullptr) {
                if (kospDebug.load() > 1) dbglog("%.192s : fire queued callback", getLinkKey(e));
                fire(e, deliveredCode(q->code, q->statusCode));
                keepLastData(e);
            }
        }
        if (e->queueCount > 0) --e->queueCount;
        free(q->data);
        free(q);
        if (lastOne) break;
    }
}

// The group's cycle is told: the links grouped like e may be told again,
// and their queued arrivals are delivered now.
void drainGroup(const ConTblEntry* e)
{
    const int mark = nConnectionTableEntries.load();
    for (int i = 0; i < mark; ++i) {
        ConTblEntry* m = linkEntry(i);
        if (m == nullptr || m == e || !m->grouped || m->callback != e->callback) continue;
        m->pending = 1;
        if (m->queue.load() == nullptr) continue;
        // Not while another thread tells it.
        const Claim claim = claimNotification(m);
        if (claim == Claim::Refused) continue;
        drainQueue(m);
        releaseNotification(m, claim);
    }
}

void notifyLink(int lid, ConTblEntry* e, int code);

} // namespace

void notifyDependentLinks(ConTblEntry* parent, int code)
{
    if (parent != nullptr && parent->dependents != nullptr) notifyDependents(parent, code, code == 0 || (code & 0x4000));
}

int NotifyClient(int lid, int code)
{
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr) return 0;
    // Another thread telling the link of the same answer tells it once; a
    // later answer is left due for the cycle.
    const Claim claim = claimNotification(e);
    if (claim == Claim::Refused) {
        if (kospDebug.load() > 2) dbglog("%.192s <%d>: being notified already", getLinkKey(e), code);
        return 0;
    }
    notifyLink(lid, e, code);
    releaseNotification(e, claim);
    return 0;
}

namespace {

void notifyLink(int lid, ConTblEntry* e, int code)
{
    gIsInsideNotifyClient.store(1);
    if (code == 171 && e->callback != asLinkCallback(_cbMcaXRef)) {
        // The server's channel array was reset: the link subscribes anew
        // (an array link's callback gives its channels back instead).
        msglog(171, "received reset mca property signal for %.192s", getLinkKey(e));
        e->starttime = static_cast<uint32_t>(time(nullptr));
        e->heartbeat.store(kHeartbeatSend);
    }
    if (kospDebug.load() > 2)
        dbglog("%.192s <%d>: %s", getLinkKey(e), code, e->pending || e->queueCount > 0 ? "notification" : "not pending");
    if (!e->pending && e->queueCount == 0) {
        e->callbackDue = 0;
        gIsInsideNotifyClient.store(0);
        return;
    }
    if (GetSuspendCallbacks() && !internalCallback(e->callback)) {
        traceLink(lid, "fireCallback", "callback deferred");
        if (kospDebug.load() > 1) dbglog("%.192s <%d>: deferred as callbacks are suspended", getLinkKey(e), code);
        e->callbackDue = 1;
        gIsInsideNotifyClient.store(0);
        return;
    }
    // Arrivals queued while its last drain ran are told now, oldest first;
    // the buffer holds what was told last, which is not told again. Those
    // its group holds back wait for the group's cycle.
    if (!e->pending && e->queue.load() != nullptr) {
        e->callbackDue = 0;
        if (!(e->grouped && e->queueHeldByGroup.load())) {
            e->pending = 1;
            drainQueue(e);
            e->pending = 0;
        }
        gIsInsideNotifyClient.store(0);
        return;
    }
    if (GetSuspendCallbacks() && kospDebug.load() > 1)
        dbglog("%.192s <%d>: call updating with callbacks suspended", getLinkKey(e), code);
    e->linkStatus = static_cast<int16_t>(code);
    e->pending = 0;
    e->callbackDue = 0;
    bool blacklisted = false;
    const int base = code & 0xfff;
    if (code == 0) {
        e->addrErrCount = 0;
    } else if ((base == 8 || base == 36 || base == 86 || base == 87) && e->redirEntry != nullptr &&
               e->redirEntry->isGroup) {
        // The group's member no longer serves the address: back to the
        // group, whose member is looked up again.
        rmvRdrInfo(e->redirEntry, base);
        reAcqAddr(lid);
        if (kospDebug.load() > 1) dbglog("%.192s <%d>: revert from group member to original conditions", getLinkKey(e), code);
        gIsInsideNotifyClient.store(0);
        return;
    } else if (base == 8 || base == 36 || base == 86 || base == 87) {
        // A filter link to a known server counts only the group name
        // server's answers: its condition names members that come and go.
        const bool counts = e->callback != asLinkCallback(_cbFltrLnk) || !knownFecRow(e->fecIndex) ||
                            strnicmp(FecTbl[e->fecIndex].Name, "GENS", 16) == 0;
        if (counts && !e->noQueue && !(base == 86 && e->nonexistCount >= 1) && ++e->addrErrCount >= 3) {
            char context[33] = {}, server[33] = {}, device[65] = {}, property[65] = {};
            std::memcpy(context, e->context, 32);
            std::memcpy(server, e->expName, 32);
            std::memcpy(device, e->devName, 64);
            std::memcpy(property, e->prpName, 64);
            appendBlackLnkLst(context, server, device, property, base);
            blacklisted = true;
            if (e->grouped) removeLinkFromGroup(lid);
            reacquireServer(lid, e, context, server, device);
        }
    } else {
        e->addrErrCount = 0;
    }
    if (!(code & 0x4000) && (e->stampFlags & 1)) applyErrorValue(e, e->errorValue);
    // The caller's booleans are looked for again under the lock: a close
    // meanwhile gave them back.
    if (e->boolBuffer.load() != nullptr && WaitForMutex(hLinkDataMutex, -1) == 0) {
        const auto* wide = static_cast<const unsigned char*>(e->dataOut);
        unsigned char* bytes = e->boolBuffer.load();
        const uint32_t count =
            bytes == nullptr || wide == nullptr
                ? 0
                : std::min({e->sizeOut, e->outBufferSize / 4, static_cast<uint32_t>(e->boolBufferSize)});
        for (uint32_t i = 0; i < count; ++i) {
            int32_t value;
            std::memcpy(&value, wide + 4 * i, 4);
            bytes[i] = value != 0 ? 1 : 0;
        }
        ReleaseSystemMutex(hLinkDataMutex);
    }
    e->completions.fetch_add(1);
    // Dependents take the data before the link counts as told and before
    // its own callback runs: a synchronous caller released by either may
    // reuse its buffer at once.
    const bool firstTold = !e->notified;
    const bool told = code == 0 || (code & 0x4000);
    const bool drain = e->dependents == nullptr || notifyDependents(e, code, told);
    if (told) e->notified = 1;
    const bool callable = e->callback != nullptr && !e->suspended && !e->unchanged;
    // A group that holds the link back holds its queued arrivals back too.
    const bool groupHeld = callable && e->grouped && !groupCanNotify(e, &code);
    if (groupHeld) e->queueHeldByGroup.store(1);
    if (callable && !groupHeld) {
        if (isTraceLink(lid)) {
            char text[64];
            std::snprintf(text, sizeof text, "needs to notify with status %d%s", code,
                          e->mcaChannel > 0 ? " (via MCA parent)" : "");
            traceLinkOutput(e, "fireCallback", text);
        }
        LastCompletionDataType.store(e->formatOut);
        LastCompletionDataSize.store(e->numValues);
        LastIncomingLinkId.store(lid);
        if ((e->mode.load() & 6) == 0) e->mode.store(0);
        if (kospDebug.load() > 2) dbglog("%.192s : fire callback", getLinkKey(e));
        e->lastNotifiedStatus = static_cast<int16_t>(code);
        if (e->callback == _cbExecLink && e->queue.load() == nullptr) {
            // _cbExecLink releases its caller, who may reuse the slot for its
            // next call at once: everything is settled before it runs.
            if (e->queueCount > 0) --e->queueCount;
            if (blacklisted) e->linkStatus = 113;
            gIsInsideNotifyClient.store(0);
            e->arrivalTelling.store(1);
            if (auto* notice = e->arrivalNotice.exchange(nullptr)) notice(e->arrivalArg.load(std::memory_order_relaxed));
            e->arrivalTelling.store(0);
            fire(e, deliveredCode(code, e->dataStatus));
            return;
        }
        fire(e, deliveredCode(code, e->dataStatus));
        e->syncWait.store(0);
        keepLastData(e);
        if (e->mode.load() & kModeWait) ReleaseSystemSemaphore(hNotificationSemaphore.load());
    }
    if (e->queueCount > 0) --e->queueCount;
    if (firstTold && gAutoLinkWatchdogs.load()) attachLwdLink(lid);
    if (drain && !groupHeld) {
        e->pending = 1;
        drainQueue(e);
        e->pending = 0;
        if (e->grouped) drainGroup(e);
    }
    if (blacklisted) e->linkStatus = 113;
    // The name is taken before a close can empty the entry.
    char name[193] = "";
    if (kospDebug.load() > 2) std::snprintf(name, sizeof name, "%.192s", getLinkKey(e));
    if ((e->linkStatus & 0xfff) == 170) {
        if (kospDebug.load()) dbglog("%.192s : closing link to static property", getLinkKey(e));
        _closeLink(lid);
    }
    if (kospDebug.load() > 2) dbglog("%.192s : return from notification", name);
    gIsInsideNotifyClient.store(0);
}

// Whether a link other than lid waits for its completion.
bool otherSyncWaiter(int lid)
{
    const int mark = nConnectionTableEntries.load();
    for (int i = 0; i < mark; ++i) {
        const ConTblEntry* e = i != lid ? linkEntry(i) : nullptr;
        if (e != nullptr && e->syncWait.load()) return true;
    }
    return false;
}

} // namespace

int waitClientNotify(int lid, int timeoutMs)
{
    if (ServerExitCondition.load() > 2 || gClientIsClosing.load()) return lid;
    const int rc = WaitForSemaphore(hNotificationSemaphore.load(), timeoutMs);
    passOnWakeUp(lid, rc);
    return rc;
}

void passOnWakeUp(int lid, int taken)
{
    // A wake-up meant for another waiter goes on to it.
    const ConTblEntry* e = linkEntry(lid);
    if (taken == 0 && e != nullptr && e->syncWait.load() && otherSyncWaiter(lid))
        ReleaseSystemSemaphore(hNotificationSemaphore.load());
}

void checkClientNotification()
{
    if (WaitForMutex(hLinkCbMutex, 3 * gSystemTick) != 0) return;
    const int mark = nConnectionTableEntries.load();
    for (int i = 0; i < mark; ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr) continue;
        if (e->reattached & 2) {
            const int asStruct = (e->reattached & 4) ? 1 : 0;
            e->reattached = 1;
            e->linkStatus = static_cast<int16_t>(reAttachLink(i, asStruct));
            if (e->linkStatus != 136) continue;
        }
        if ((e->mode.load() & 7) == kModeRegister) e->callbackDue = 0;
        if (e->callbackDelay >= 1 && e->callbackDelayCount-- > 0) continue;
        // What is due is read again while no other thread notifies the link
        // and its slot cannot be taken for a new request: an answer told
        // already, or one of the slot's last request, is not told again.
        const Claim claim = e->callbackDue ? claimNotification(e) : Claim::Refused;
        if (claim != Claim::Refused && e->callbackDue && e->linkStatus != 147) {
            const int mode = e->mode.load();
            if (isSckError(e->linkStatus) || !(mode & kModeSyncNotify) || (mode & 6) == 0) {
                NotifyClient(i, e->linkStatus);
            } else if (e->connSocket == 0) {
                // A SYNCNOTIFY link was told by its receiving thread; only
                // a datagram link still owes its caller the callback here.
                if ((e->transport & (4 | 64 | 256 | 1024)) == 0) NotifyClient(i, e->linkStatus);
                e->callbackDue = 0;
            }
        }
        releaseNotification(e, claim);
        if (e->callbackDelay >= 1) e->callbackDelayCount = e->callbackDelay;
    }
    ReleaseSystemMutex(hLinkCbMutex);
}

int PutLnkTimeStamp(int lid)
{
    ConTblEntry* e = lid >= 0 && lid < conTblSlots() ? linkEntry(lid) : nullptr;
    if (lid < 0 || lid >= conTblSlots()) return 20;
    if (e == nullptr || (e->mode.load() & 7) == 0) return 58;
    e->stampFlags |= 2;
    return 0;
}

void applyErrorValue(ConTblEntry* e, const void* value)
{
    if (e == nullptr || value == nullptr || e->dataOut == nullptr || e->nonexistCount <= 1) return;
    const int element = GetFormatSize(e->formatOut);
    // Only plain element arrays: text pointers and record bodies must not be
    // overwritten by copies of one element.
    if (element < 1 || element > 64 || !hasPlainElements(e->formatOut)) return;
    // Under the data lock, and only while the link is open: its caller may
    // free the buffer once it closed the link.
    if (LockLinkData() != 0) return;
    if ((e->mode.load() & 7) != 0 && e->dataOut != nullptr) {
        const auto room = static_cast<uint64_t>(std::max<int64_t>(0, linkOutputRoom(e)));
        const auto copies =
            static_cast<uint32_t>(std::min<uint64_t>(e->sizeOut, room / static_cast<uint32_t>(element)));
        for (uint32_t i = 0; i < copies; ++i)
            std::memcpy(static_cast<char*>(e->dataOut) + i * static_cast<uint32_t>(element), value,
                        static_cast<size_t>(element));
    }
    UnlockLinkData();
}

int PutLnkErrorValue(int lid, const void* value)
{
    if (lid < 0 || lid >= conTblSlots()) return 20;
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr || (e->mode.load() & 7) == 0) return 58;
    if (value == nullptr) return 20;
    std::memcpy(e->errorValue, value, sizeof e->errorValue);
    e->stampFlags |= 1;
    return 0;
}
