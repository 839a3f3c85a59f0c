#include "kosp/client/exec_link.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kosp/client/address_tables.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_formats.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_table.h"
#include "kosp/client/link_trace.h"
#include "kosp/client/name_server.h"
#include "kosp/client/network_globals.h"
#include "kosp/client/notification.h"
#include "kosp/client/relink.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/strings.h"

std::atomic<int> gAlwaysRetry{1};
std::atomic<int> gNoMsgLog{0};

namespace {

long long nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool terminating() { return ServerExitCondition.load() > 2 || gClientIsClosing.load(); }

void stampOutput(DTYPE* output, const ConTblEntry* e)
{
    output->timeStamp = e->dtimestamp + e->dtimestampUsec / 1000000.0;
    output->dataStamp = e->userStamp;
    output->systemDataStamp = e->sysStamp;
}

// A server's demand for network (52) or asynchronous (84) access makes the
// call open a listening link, but for a globals parameter of "GLOBALS" and
// the cycle number of "CYCLER", where the demand ends the call.
bool listensForDemand(const char* name, const char* property)
{
    if (kosp::stock::IsStockProperty(property) == 3) return true;
    char context[33], server[33], device[1025];
    splitLinkName(name, context, server, device, sizeof device);
    if (stricmp(server, "GLOBALS") == 0 && isGlobalsParameter(context, server, property)) return false;
    return !(stricmp(server, "CYCLER") == 0 && std::strstr(property, "CycleNumber") != nullptr);
}

// A listening link for the call: TIMER at 1000 ms, with NETWORK for 52, into
// a buffer of its own that later calls of the same request bind to.
void attachListeningLink(const char* name, const char* property, const DTYPE* output, DTYPE* input, int access,
                         int code)
{
    DTYPE listen{};
    if (output != nullptr && output->elementCount > 0) {
        listen.elementCount = output->elementCount;
        listen.format = output->format;
        std::memcpy(listen.tag, output->tag, sizeof listen.tag);
    } else {
        listen.format = kosp::FMT_NULL;
    }
    const int mode = code == 52 ? kModeTimer | kModeNetwork : kModeTimer;
    const int lid = _attachLink(name, property, &listen, input, access, 1000, _cbLnkLsn, mode, kNoCallbackId, nullptr,
                                -1);
    if (ConTblEntry* e = linkEntry(lid)) e->listenIdleCount = 0;
}

// Whether a shared link's data may answer a call as they are: the link has
// delivered without error since it last timed out, and recently enough for
// its mode (data-change and event links are told every change).
bool answersFresh(const ConTblEntry* p)
{
    if (!p->notified || p->nonexistCount > 0 || (p->linkStatus != 0 && !(p->linkStatus & 0x4000))) return false;
    const long long at = p->deliveredAtMs.load();
    if (at == 0) return false;
    if ((p->mode.load() & 3) == 2) return true;
    const long long period = p->pollRate;
    return nowMs() - at <= period + std::max(100LL, period / 2);
}

// Runs the client cycle (or lets the thread that runs it work) until done()
// holds; false when waitMs passed first (negative: no limit) or the client
// stops.
template <typename F>
bool awaitUntil(F done, int waitMs)
{
    const long long start = nowMs();
    while (!done()) {
        if (terminating() || (waitMs >= 0 && nowMs() - start >= waitMs)) return false;
        if (!gWaitingOnSelect.load()) {
            const CallerRunsClientCycle caller;
            clientCycle();
        }
        // Another thread may be running the cycle: no wake-up is owed to
        // this caller, it looks again shortly.
        if (!done()) usleep(500);
    }
    return true;
}

// Until link p is told its next completion, or holds fresh data of the
// shared link.
bool awaitNextCompletion(const ConTblEntry* p, int waitMs, const ConTblEntry* shared = nullptr)
{
    const uint32_t seen = p->completions.load();
    return awaitUntil(
        [&] { return p->completions.load() != seen || (shared != nullptr && p->notified && answersFresh(shared)); },
        waitMs);
}

// Ends the dependent link of a call: the caller's buffer is its own again
// once the call returns.
void releaseDependent(int lid)
{
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr) return;
    e->syncWait.store(0);
    e->heartbeat.store(0);
    const bool locked = LockLinkData() == 0;
    e->mode.store(0);
    if (e->ownsBuffer == 0) e->dataOut = nullptr;
    forgetClosedCallersBuffer(e);
    if (locked) UnlockLinkData();
    removeDependentLink(lid);
    e->callerHolds.store(0);
}

// The waiting time of a call of timeoutMs (negative: no limit), which may
// be retried once.
int callWait(int timeoutMs) { return timeoutMs < 0 ? -1 : 2 * timeoutMs + 100; }

} // namespace

void _cbLnkLsn(int lid, int)
{
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr) return;
    // Counted since a request last bound to the listener (getConTblEntry
    // resets it): one left without dependents that long is closed.
    if (++e->listenIdleCount >= 300 && e->dependents == nullptr) _closeLink(lid);
}

void _cbExecLink(int lid, int code)
{
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr) return;
    e->linkStatus = static_cast<int16_t>(code);
    e->syncWait.store(0);
    ReleaseSystemSemaphore(hNotificationSemaphore.load());
}

int WaitForSyncLink(int lid, int timeoutMs)
{
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr) return -1;
    e->syncWait.store(1);
    return awaitSyncLink(lid, timeoutMs);
}

int awaitSyncLink(int lid, int timeoutMs)
{
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr) return -1;
    const long long start = nowMs();
    if (gWaitingOnSelect.load()) {
        ensureSendRequest();
        enterDeferredLinkMessage();
    }
    bool waited = false;
    // The caller sleeps from the start: waited for awake, a small answer
    // came no sooner on a busy machine and cost the caller's processor the
    // whole wait (the receiving thread may need that very processor).
    while (e->syncWait.load()) {
        waited = true;
        if (!gWaitingOnSelect.load()) {
            const CallerRunsClientCycle caller;
            clientCycle();
        } else if (!terminating()) {
            waitClientNotify(lid, gSystemTick);
        }
        if (terminating()) return 149;
        if (timeoutMs >= 0 && nowMs() - start >= timeoutMs) break;
        // A parent or an array's channel that has its data is done, once
        // its notification is over: a relinked link maps into its caller's
        // buffer in its callback.
        if ((e->dependents != nullptr || e->mcaChannel > 0) && e->notified && e->notifier.load() == 0)
            e->syncWait.store(0);
    }
    // A link done before the wait keeps its result while the process ends;
    // the semaphore may be going, so nothing is taken from it then.
    if (waited || !terminating()) {
        // A wake-up left on the semaphore is taken; one that another waiter
        // needs goes on to it.
        passOnWakeUp(lid, WaitForSemaphore(hNotificationSemaphore.load(), 0));
    }
    if (kospDebug.load() > 3) dbglog("synchronous link : %lld msec", nowMs() - start);
    if (e->syncWait.load()) {
        e->syncWait.store(0);
        return -1;
    }
    return 0;
}

namespace {

// A read of a network global ("/context/GLOBALS" and one of its keywords)
// is served by a globals subscription, without a server call. The call's
// code, or -1 when the name is no network global.
int execGlobalsLink(const char* name, const char* property, DTYPE* output, int access)
{
    if (output == nullptr || output->elementCount == 0 || name[0] != '/') return -1;
    const char* second = std::strchr(name + 1, '/');
    if (second == nullptr || strnicmp(second + 1, "GLOBALS", 7) != 0 || (second[8] != '/' && second[8] != 0))
        return -1;
    char context[33] = {};
    std::memcpy(context, name + 1, std::min<size_t>(32, static_cast<size_t>(second - name - 1)));
    if (!isGlobalsParameter(context, "GLOBALS", property)) return -1;
    if (access & 2) return 73;
    if (kospDebug.load() > 2) dbglog("%s[%.64s] re-assigned to globals link", name, property);
    void* data = output->data;
    output->data = nullptr;
    char key[160];
    std::snprintf(key, sizeof key, "/%.32s/%.32s/%.64s", context, "GLOBALS", property);
    const int index = _recvGlobal(key, output, nullptr, 0, nullptr);
    if (index < 0) {
        output->data = data;
        return -index;
    }
    // A close of the client on another thread may have emptied the table
    // while the call waited for the first value.
    if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) != 0) {
        output->data = data;
        return 132;
    }
    const GlbTblEntry* e = glbTbl != nullptr && index < nglobals.load() ? glbTbl[index] : nullptr;
    if (data != nullptr) {
        output->data = data;
        if (e != nullptr) glbcpy(output, e);
    }
    const int status = e != nullptr ? e->status : 58;   // the link was closed
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    return status;
}

struct ArrivalNotice {
    void (*notice)(void*) = nullptr;
    void* arg = nullptr;
};
thread_local ArrivalNotice tArrivalNotice;

} // namespace

void SetSyncArrivalNotice(void (*notice)(void*), void* arg) { tArrivalNotice = {notice, arg}; }

int ExecLinkEx(const char* name, const char* property, DTYPE* output, DTYPE* input, int access, int timeoutMs)
{
    if (name == nullptr || property == nullptr) return 20;
    if (kospDebug.load() > 2) dbglog("%s[%.64s] synchronous link entered", name, property);
    if (const int code = execGlobalsLink(name, property, output, access); code >= 0) return code;
    const int callerAccess = access;
    access &= ~(0x80 | 0x400 | 0x4000);
    if (!(access & 0x1000) && (gAlwaysRetry.load() || timeoutMs >= 1000 || timeoutMs < 0)) access |= 0x100;
    if (DeviceLayerNameHook claims = getZuqLinkNameHook.load()) {
        // A device-interface layer may serve the name; 121 hands it back.
        if (const char* handle = claims(name)) {
            const DeviceLayerExecHook exec = zuqExecLinkHook.load();
            const int rc = exec != nullptr ? exec(handle, property, output, input, access, timeoutMs) : 38;
            if (kospDebug.load() > 2) dbglog("%s[%.64s] re-assigned to ZUQ : %.32s", name, property, cc2str(rc));
            if (rc != 121) return rc;
        }
    }
    lastLnkErrSrc.store(0);
    int mode = kModeSingle | kModeSyncNotify;
    if (access & 0x800) mode |= kModeStream;
    if (access & 0x2000) mode |= kModeConnect;
    const int linkAccess = access & ~(0x800 | 0x2000);
    if (callerAccess & 0x80) SetSuspendCallbacks(1);
    int result = 0;
    int budget = 5;
    const long long callStart = nowMs();
    while (budget > 0) {
        --budget;
        if (output != nullptr) output->transferFlag = 0;
        const int lid = _attachLink(name, property, output, input, linkAccess, timeoutMs < 0 ? 0 : timeoutMs,
                                    _cbExecLink, mode, kNoCallbackId, nullptr, -1);
        int parentId = 0;
        bool ownDependent = false;
        if (lid < 0) {
            if (lid == -114 && output != nullptr && output->transferFlag > 0) {
                parentId = output->transferFlag;
            } else if (lid == -85 && budget > 0) {
                continue;
            } else if (lid == -126 && (timeoutMs < 0 || nowMs() - callStart < callWait(timeoutMs))) {
                // The same request of another caller is under way: once it
                // is answered this call is made again within its own wait.
                const ConTblEntry* busy = output != nullptr ? linkEntry(output->transferFlag) : nullptr;
                if (busy != nullptr) awaitUntil([busy] { return busy->syncWait.load() == 0; }, gSystemTick);
                else usleep(1000);
                ++budget;
                continue;
            } else {
                result = -lid;
                break;
            }
        } else if (linkEntry(lid)->parentLink > 0) {
            parentId = linkEntry(lid)->parentLink;
            ownDependent = true;
        }
        const uint32_t dependentWrites = ownDependent ? linkEntry(lid)->callerWrites.load() : 0;
        if (parentId > 0) {
            ConTblEntry* parent = linkEntry(parentId);
            if (parent == nullptr) {
                result = 58;
                break;
            }
            // The call answers from the link's data only while they are
            // fresh, else from its next completion within twice the link's
            // interval; a link that stays silent so long has timed out
            // (45), for itself and for the call. A link without an interval
            // yet is still being attached by another caller: the call waits
            // for it as long as for an answer of its own. A dependent link
            // of the call's own receives the data with each completion of
            // the link; otherwise they are copied here.
            const ConTblEntry* told = ownDependent ? linkEntry(lid) : parent;
            bool ready = told->notified && answersFresh(parent);
            if (!ready) {
                if (!parent->notified) parent->nonexistCount = -1;
                const uint32_t interval = parent->pollRate;
                const long long wait =
                    interval > 0 ? std::min<long long>(2LL * interval, INT32_MAX) : callWait(timeoutMs);
                ready = awaitNextCompletion(told, static_cast<int>(wait), parent);
                if (!ready) parent->linkStatus = 45;
            }
            const int status = ready ? told->linkStatus.load() : 45;
            const bool answered = status == 0 || (status & 0x4000);
            if (output != nullptr && answered) {
                if (kospDebug.load() > 0) dbglog("redirecting output for %s[%.64s] to link %d", name, property, parentId);
                if (output->data == nullptr) output->data = parent->dataOut;
                else if (!ownDependent && output->data != parent->dataOut && LockLinkData() == 0) {
                    char key[68];
                    linkStructKey(key, sizeof key, parent->context, parent->expName);
                    copyLinkOutput(output->data, descriptorRoom(output, key), parent->dataOut, linkCopyBytes(parent),
                                   parent->formatOut);
                    UnlockLinkData();
                }
                if (callerAccess & 0x4000) output->elementCount = told->numValues;
                stampOutput(output, told);
            }
            // A relinked dependent answered from data it holds, not through
            // a callback that maps them: they are mapped before it ends.
            if (ownDependent && answered && told->relinkEntry != nullptr && told->callerWrites == dependentWrites)
                mapIntoCallersBuffer(linkEntry(lid));
            if (ownDependent) releaseDependent(lid);
            result = status;
            break;
        }
        ConTblEntry* e = linkEntry(lid);
        // The slot is let go once this pass of the call is done with it.
        struct Hold {
            ConTblEntry* e;
            ~Hold() { e->callerHolds.store(0); }
        } hold{e};
        if (output != nullptr) e->numValues = output->elementCount;
        const uint32_t writesBefore = e->callerWrites;
        // Before the request goes out (awaitSyncLink sends it); an answer
        // that comes first goes untold, which only costs the early wake.
        // When the call is over the notice is taken back, and a notice
        // being told is waited for: its receiver may end after the call.
        struct Notice {
            ConTblEntry* e;
            ~Notice()
            {
                if (e->arrivalNotice.exchange(nullptr) != nullptr) return;
                while (e->arrivalTelling.load() != 0) sched_yield();
            }
        } notice{e};
        e->arrivalArg.store(tArrivalNotice.arg, std::memory_order_relaxed);
        e->arrivalNotice.store(tArrivalNotice.notice);
        long long wait = e->pollRate;
        if (access & 0x100) wait = 2 * wait + 100;
        if (access & 0x800) wait *= 10;
        if (timeoutMs < 0) wait = -1;
        if (awaitSyncLink(lid, static_cast<int>(wait)) == -1) {
            // A server that sent part of the answer is there: the blocks
            // were lost on the way, and the next call is made as any other.
            const int code = e->blocksSinceAttach > 0 ? 46 : 98;
            // The cycle times a link out under the table's lock, writing the
            // same fields: so are they written here.
            const bool locked = WaitForMutex(hLinkTblMutex, -1) == 0;
            e->completionSource = 0;
            e->dataStatus = 91;
            e->linkStatus = static_cast<int16_t>(code);
            e->blocksReceived = 0;
            e->bytesReceived = 0;
            std::strncpy(e->statusText, cc2str(code), 32);
            if (locked) ReleaseSystemMutex(hLinkTblMutex);
            setLastStatus(cc2str(code), 32);
            kosp::hooks::checkAddressAcquisition(e->fecIndex, code == 46 ? 0 : 98);
        } else if (e->linkStatus == 0) {
            kosp::hooks::checkAddressAcquisition(e->fecIndex, 0);
        }
        e->heartbeat.store(0);
        traceLink(lid, "ExecLink", "link canceled");
        // A relinked call that ends with 0 while no delivery mapped into its
        // caller's buffer during the call has its answer in the link only:
        // it is mapped now, never returned as 0 with the buffer untouched.
        // Mapping again what a delivery mapped writes the same values.
        if (e->linkStatus == 0 && e->relinkEntry != nullptr && e->callerWrites == writesBefore)
            mapIntoCallersBuffer(e);
        // Under the data lock: a transfer that writes into the caller's
        // buffer block by block has stopped before the call returns.
        const bool locked = LockLinkData() == 0;
        e->mode.store(0);
        forgetClosedCallersBuffer(e);
        if (locked) UnlockLinkData();
        lastLnkErr.store(e->linkStatus);
        if (e->linkStatus != 0) {
            result = e->linkStatus | (e->redirectedFrom ? 0x8000 : 0);
        } else {
            std::strcpy(e->statusText, "success");
            result = (callerAccess & 0x400) && e->redirectedFrom ? 0x8000 : 0;
        }
        if (output != nullptr) {
            stampOutput(output, e);
            if (output->format == kosp::FMT_DEFAULT) {
                // A relinked link tells the shape its record gives.
                const ReLnkEntry* r = e->relinkEntry;
                output->format = static_cast<int16_t>(r != nullptr ? r->newFormat.load() : e->formatOut);
                output->elementCount = r != nullptr ? r->newSize.load() : static_cast<int32_t>(e->sizeOut);
                std::memcpy(output->tag, e->strTagOut, 16);
            }
            if ((callerAccess & 0x400) && result == 0 && output->elementCount != e->numValues) result = 0x2000;
            if (callerAccess & 0x4000) output->elementCount = e->numValues;
            output->transferFlag = static_cast<uint16_t>(e->xferReason);
        }
        if (result != 0 && (kospDebug.load() || errorDebug.load()))
            dbglog("ExecLink: <%d> %.192s", result, lastStatusText());
        const int code = result & 0xfff;
        if ((code == 52 || code == 84) && listensForDemand(name, property)) {
            if (kospDebug.load() > 2) dbglog("synchronous link /%.192s[%.64s] : %.32s", name, property, cc2str(code));
            if (budget > 0 && e->parentLink <= 0) {
                e->starttime = 0;
                e->lastArrival = 0;
                attachListeningLink(name, property, output, input, linkAccess, code);
                continue;
            }
        }
        if (code == 98 && isENSCall(name) && budget > 0) {
            // Each name server is tried at most once more.
            budget = std::min(budget, numNameServers.load());
            if (budget > 0) {
                ToggleNameServer();
                continue;
            }
        }
        break;
    }
    enterDeferredLinkMessage();
    if (callerAccess & 0x80) SetSuspendCallbacks(0);
    if ((result & 0xfff) != 0 && !gNoMsgLog.load())
        msglog(result, "ExecLink to %s[%.64s]: %.32s", name, property, cc2str(result & 0xfff));
    if (kospDebug.load() > 2) dbglog("%s[%.64s] sync link terminated: %.32s", name, property, cc2str(result & 0xfff));
    return result;
}

namespace {
// A program that links the synchronous call gets the client's hooks at
// start, so the runtime's execLink hook reaches ExecLinkEx before any link
// exists.
[[maybe_unused]] const bool gClientHooksInstalled = (installClientHooks(), true);
} // namespace
