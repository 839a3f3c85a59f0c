/*
 * Watches the links for silence, tells their owners of time-outs and looks up a server's address
 * again when its links stay unanswered. checkConnections is the periodic pass: under hLinkTblMutex
 * it compares the time since a link's last arrival with the link's window, lets handleTimeout
 * report or retry, and lets testReacquisition start reAcqAddr. Failures are counted twice, per
 * link in nonexistCount and per server row in FecToTbl, and a row whose TransProt is 0 counts as
 * having no usable address. The globals keywords are watched afterwards under a mutex of their
 * own. The remaining functions move, blacklist or name links and raise or clear their alarms.
 */
#include "kosp/client/connection_supervision.h"
#include "kosp/client/wildcard_links.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <mutex>

#include "kosp/client/address_cache.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/attach.h"
#include "kosp/client/callback_groups.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_table.h"
#include "kosp/client/mca_links.h"
#include "kosp/client/link_trace.h"
#include "kosp/client/network_globals.h"
#include "kosp/net/net_settings.h"
#include "kosp/client/notification.h"
#include "kosp/net/send_path.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"

// Grows with each time-out that handleTimeout treats, including those that are retried without
// telling the owner.
std::atomic<int> nConnectionTimeouts{0};

namespace {

struct FecTimeouts {
    int fecRow;   // 0: free
    int count;
};
// Guards FecToTbl. gFecToRows changes under it but is also read without it, as a shortcut.
std::mutex gFecToLock;
// Ten servers can be counted at the same time; failures of a further one are ignored until an
// entry is free.
FecTimeouts FecToTbl[10];
// Rows of FecToTbl in use: a success with none counted has nothing to clear
// (every call ends with one).
std::atomic<int> gFecToRows{0};

std::atomic<int64_t> gLastSecond{0};        // of the once-a-second work
std::atomic<int64_t> gLastReacqSecond{0};   // of the last forced re-acquisition
// Null stands for the system clock.
std::atomic<void (*)(timeval*)> gClock{nullptr};

void readClock(timeval* now)
{
    // The pointer is loaded once, so a clock taken away between test and call cannot lead to a
    // call through null.
    if (auto clock = gClock.load()) clock(now);
    else gettimeofday(now, nullptr);
}

bool validFecRow(int row) { return FecTbl != nullptr && row >= 0 && row < numFecTblEntries.load(); }

// From a copy of the row: a name file read on another thread rewrites it.
int fecTransport(int row)
{
    FecTblEntry copy;
    // A row that cannot be copied looks like one without a transport, so callers that need the
    // difference test the row first.
    return fecRowCopy(row, &copy) ? copy.TransProt : 0;
}

bool isFecSink(int row)
{
    FecTblEntry copy;
    return fecRowCopy(row, &copy) && strnicmp(copy.Name, "FECSINK", 16) == 0;
}

// The time a link may stay silent, ms.
int64_t silenceLimit(const ConTblEntry* e, uint32_t window)
{
    // A SINGLE link has its interval as the limit. The others get their window in seconds plus 100
    // ms, so a window of 3 gives 3100 ms.
    if ((e->mode.load() & 7) == kModeSingle) return e->pollRate;
    int64_t limit = int64_t{window} * 1000 + 100;
    if (e->grouped) {
        // A link that does not point to its group is looked up by callback. The group's interval
        // replaces the limit only in state 5 and when it is above 0.
        const CallbackGroup* g = e->callbackGroup != nullptr ? e->callbackGroup : getGrpTblEntry(e->callback);
        if (g != nullptr && g->state == 5 && g->interval > 0) limit = g->interval;
    }
    return limit;
}

bool timedOut(const ConTblEntry* e, const timeval& now, uint32_t window)
{
    const int64_t seconds = now.tv_sec - e->lastArrival;
    int64_t elapsed = seconds >= 65536 ? 65000 : seconds * 1000;
    // The millisecond part may be negative: from 10 s 900 ms to 12 s 100 ms it is 2000 + 100 - 900
    // = 1200 ms. A clock that was set back gives 0 and so no time-out.
    elapsed = std::max<int64_t>(0, elapsed + now.tv_usec / 1000 - e->lastArrivalMsec);
    const int64_t limit = silenceLimit(e, window);
    // A SINGLE link has to exceed its limit, the others need only reach it: 1000 ms is still in
    // time for a SINGLE link with that interval.
    return (e->mode.load() & 7) == kModeSingle ? elapsed > limit : elapsed >= limit;
}

// The server's module name of a link for the log lines: its context and
// export name as the server row holds them.
void serverNames(const ConTblEntry* e, char* context, char* server)
{
    // Both buffers need 33 bytes. The entry's names go in first, and srvRowNames is then given the
    // same buffers.
    std::snprintf(context, 33, "%.32s", e->context);
    std::snprintf(server, 33, "%.32s", e->expName);
    srvRowNames(e->srvIndex, context, server);
}

// The re-acquisition test of a link that stayed silent (mutex held).
void testReacquisition(int lid, ConTblEntry* e, const timeval& now)
{
    const int low = e->mode.load() & 7;
    int limit;
    if (fecTransport(e->fecIndex) == 32) {
        limit = 10;
    } else {
        int n = low == kModeSingle ? 1 : 3;
        // Slow links need fewer time-outs. At 1000 ms or less n stays 3 and the limit is 30; at
        // 2000 ms 3 / 2 gives 1 and a limit of 10; at 5000 ms it is 0, so the first time-out
        // counted is already past it. The test for more than 1000 keeps the divisor at 1 or above.
        if (e->pollRate > 1000) n /= static_cast<int>(e->pollRate / 1000);
        limit = 10 * n;
    }
    // One link that still gets answers shows that the address is good and stops the search. The
    // last test allows one search per second at most.
    if (e->nonexistCount <= limit || !allLinksAboveThreshold(e->fecIndex) || gLastReacqSecond.load() == now.tv_sec)
        return;
    // -1 means that no acquisition is under way. One that still holds the id more than 3 seconds
    // after the last start is given up, so that a later pass can begin a new one.
    if (fecAddrAcqId.load() == -1) {
        reAcqAddr(lid);
        gLastReacqSecond.store(now.tv_sec);
    } else if (now.tv_sec - gLastReacqSecond.load() > 3) {
        msglog(0, "reset address reacquisition semaphore");
        fecAddrAcqId.store(-1);
        std::memset(fecAddrMcGrp, 0, sizeof fecAddrMcGrp);
    }
}

// A link that got no answer within its window (mutex held; released
// around the notification). false when the mutex could not be had back.
bool handleTimeout(int lid, ConTblEntry* e, const timeval& now, bool* closedTcp)
{
    // 46 tells that part of the answer had arrived, 45 that nothing had.
    int code = e->blocksReceived > 0 ? 46 : 45;
    // 113 is the status blacklistServerLinks sets. It has to survive, because checkConnections
    // spares such links the address search.
    if (e->linkStatus == 113) code = 113;
    // Noted before the counters are cleared; it decides below whether a partial transfer is
    // counted.
    const bool partial = e->bytesReceived > 0;
    e->blocksReceived = 0;
    e->bytesReceived = 0;
    // The count of bad packets is cleared by checkConnections after the whole pass, so further
    // links that time out in this pass close their connections too.
    if ((e->transport == 4 || e->transport == 64) && gBadPacketCnts.load() > 1000 && e->connSocket != 0) {
        msglog(45, "%.96s timeout with %d bad packets: close TCP connection!", getLinkKey(e),
               static_cast<int>(gBadPacketCnts.load()));
        CloseConnectionSocket(e->connSocket, e->transport, 1);
        e->connSocket = 0;
        e->heartbeat.store(kHeartbeatSend);
        *closedTcp = true;
    }
    // The owner's callback may change the mode, so the value before it is kept for a SINGLE link
    // that is to be sent again.
    const int modeBefore = e->mode.load();
    const int low = modeBefore & 7;
    // The count is tested before it is raised: counting from 0, a repeating link gets its alarm at
    // the fourth time-out in a row, a SINGLE link at the first.
    if (gIsRunningAsServer.load() && gAutoLinkErrorAlarms.load() && (low == kModeSingle || e->nonexistCount > 2))
        setFecLinkErrorAlarm(lid, low);
    if (kospDebug.load() >= 2)
        dbglog("%.192s : %d >= %d + %u", getLinkKey(e), static_cast<int>(now.tv_sec), e->lastArrival.load(),
               e->heartbeat.load());
    lastLnkErrSrc.store(0);
    e->completionSource = 0;
    lastLnkErr.store(code);
    setLastStatus(cc2str(code), 32);
    std::snprintf(e->statusText, 33, "%.32s", cc2str(code));
    nConnectionTimeouts.fetch_add(1);
    ++e->nonexistCount;
    e->dataStatus = 91;
    e->linkStatus = static_cast<int16_t>(code);
    // With this access bit, odd time-outs are retried silently and even ones reach the owner: the
    // first is retried, the second told, the third retried.
    const bool retry = (e->access & 0x100) && (e->nonexistCount & 1);
    // A synchronous caller still waiting ends its call with its own
    // time-out ("connection timeout", 98), which also reaches the address
    // supervision: the callers of a synchronous call take 98 for a server
    // that does not answer (the bridge counts it as a lost connection, a
    // call to the name server moves on to the next one, a globals keyword
    // list is asked again). The link is only retried here.
    const bool syncCall = e->callback == _cbExecLink || (e->wcEntry != nullptr && e->wcEntry->callback == _cbExecLink);
    const bool callerWaits = syncCall && e->syncWait.load() != 0;
    if (retry) {
        e->heartbeat.store(kHeartbeatSend);
        e->mode.fetch_or(0x800);
        if (kospDebug.load()) dbglog("retry %.192s : %d timeouts so far", getLinkKey(e), e->nonexistCount.load());
    } else if (!callerWaits) {
        e->xferReason = 0;
        e->unchanged = 0;
        // Read before the mutex is released, as the slot may have another owner afterwards.
        const LinkCallback callback = e->callback;
        const int told = isFecSink(e->fecIndex) ? 55 : code;
        // The owner's callback runs without the table's mutex, so the entry may be changed by the
        // time the mutex is had back. The code after it looks at the mode and heartbeat anew.
        ReleaseSystemMutex(hLinkTblMutex);
        e->pending = 1;
        NotifyClient(lid, told);
        if (WaitForMutex(hLinkTblMutex, gSystemTick) != 0) return false;
        if (partial) nPartialTransfers.fetch_add(1);
        e->dtimestamp = 0;
        e->dtimestampUsec = 0;
        // Starts a new window; without it the next pass would find the same silence and report it
        // again.
        e->lastArrival = static_cast<int32_t>(now.tv_sec);
        e->lastArrivalMsec = static_cast<int32_t>(now.tv_usec / 1000);
        // A link that hangs under a parent keeps its mode and heartbeat, as it is served through
        // that parent.
        if (e->parentLink > 0) return true;
        const bool localPipe = fecTransport(e->fecIndex) == 32;
        if (low == kModeSingle) {
            const char* what;
            // A heartbeat of kHeartbeatSend at this point asks for another try, and the mode from
            // before the callback is put back. Otherwise a SINGLE link ends with its time-out and
            // the slot is canceled.
            if (e->heartbeat.load() == kHeartbeatSend) {
                e->mode.store(static_cast<uint16_t>(modeBefore));
                what = "resubmitting SINGLE link";
            } else {
                e->heartbeat.store(0);
                e->mode.store(0);
                what = "link cancel (due to timeout)";
            }
            if (isTraceLink(lid)) traceLinkOutput(e, "check connections", what);
            char context[33], server[33];
            serverNames(e, context, server);
            msglog(told, "/%.32s/%.32s/%.64s[%.64s] : timed out", context, server, e->devName, e->prpName);
            // 11 lies above the limit of 10 that testReacquisition uses for this transport, so the
            // search for the address can start in the same pass.
            if (localPipe) e->nonexistCount = 11;
            // Synchronous calls report to the address supervision through their own time-out and
            // would be counted twice here.
            if (callback != _cbExecLink) checkAddressAcquisition(e->fecIndex, 45);
        } else if ((e->mode.load() & 7) > kModeSingle) {
            // The mode as the callback left it: a link it closed, or whose
            // slot a new request took, is not sent again.
            e->heartbeat.store(kHeartbeatSend);
            // From 7, four more time-outs take the count past the limit of 10.
            if (localPipe) e->nonexistCount = std::max<int16_t>(e->nonexistCount, 7);
        }
        return true;
    }
    // Reached by a retry and by a link whose synchronous caller still waits: the window starts
    // again and nobody is told.
    if (partial) nPartialTransfers.fetch_add(1);
    e->lastArrival = static_cast<int32_t>(now.tv_sec);
    e->lastArrivalMsec = static_cast<int32_t>(now.tv_usec / 1000);
    return true;
}

} // namespace

int checkConnections()
{
    timeval now{};
    readClock(&now);
    if (WaitForMutex(hLinkTblMutex, gSystemTick) != 0) return 132;
    bool closedTcp = false;
    bool held = true;
    for (int i = 0; i < nConnectionTableEntries.load() && held; ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr || e->protocol < 5) continue;
        const int mode = e->mode.load();
        if ((mode & 7) == 0) {
            // A canceled slot must not hold on to a connection that its next user would take for
            // its own.
            e->connSocket = 0;
            continue;
        }
        if (e->suspended && e->mcaRelease != nullptr && releaseMcaArray(i, e, now.tv_sec)) continue;
        const uint32_t heartbeat = e->heartbeat.load();
        // A heartbeat of 0 takes a link out of the supervision, as for a channel that gets its
        // values from an array.
        if (heartbeat == 0) continue;
        // For a link still waiting to be sent the window comes from its interval in whole seconds:
        // 500 ms gives 0, which leaves the margin of 100 ms. Otherwise the heartbeat itself is the
        // window in seconds.
        const uint32_t window = heartbeat >= kHeartbeatSend ? e->pollRate / 1000 : heartbeat;
        // Not judged by silence: SINGLE streams, links whose callback is still due, and links
        // without a first arrival time.
        if (((mode & 7) == kModeSingle && (mode & kModeStream)) || e->callbackDue || e->lastArrival == 0) continue;
        // Without a transport the request cannot go out, so each pass counts as a failure,
        // whatever the time, until the limit for an address search is reached.
        if (heartbeat == kHeartbeatSend && validFecRow(e->fecIndex) && fecTransport(e->fecIndex) == 0) {
            ++e->nonexistCount;
        } else {
            if (!timedOut(e, now, window)) continue;
            // A transfer whose blocks are still coming is not asked for
            // again: that would start it anew, and a slow one never ends.
            const int64_t sinceBlock = now.tv_sec * 1000LL + now.tv_usec / 1000 - e->lastBlockMs;
            // A negative age, after the clock was set back, does not hold the time-out up.
            if (e->blocksReceived > 0 && sinceBlock >= 0 && sinceBlock < silenceLimit(e, window)) continue;
            // The request has not gone out yet, so there is no time-out to report. The leftovers
            // of an earlier transfer are cleared, and the link may still lead to an address
            // search.
            if (heartbeat >= kHeartbeatSend) {
                e->blocksReceived = 0;
                e->bytesReceived = 0;
            } else {
                held = handleTimeout(i, e, now, &closedTcp);
                if (!held) break;
            }
            if (e->linkStatus == 113) continue;
        }
        if (e->linkStatus == 113) continue;
        // This server is exempt from the address search, and its count is set back once it passes
        // 1.
        if (strnicmp(e->expName, "ENSEQM", 32) == 0) {
            if (kospDebug.load()) dbglog("%s : timed out!", getLinkKey(e));
            if (e->nonexistCount > 1) e->nonexistCount = 0;
            continue;
        }
        testReacquisition(i, e, now);
    }
    // The table's lock not had back after a notification ends the pass.
    if (!held) return 132;
    const int64_t last = gLastSecond.load();
    // The first pass has no earlier second to count from. Later the whole seconds gone by are
    // taken off in ms, 3 seconds as 3000, with 65 seconds as the most and 0 for a clock set back.
    if (last != 0 && last != now.tv_sec)
        countDownIdleConnections(static_cast<int>(std::clamp<int64_t>(now.tv_sec - last, 0, 65)) * 1000);
    // Released before the keyword pass, which takes its own mutex and calls the keywords' owners.
    ReleaseSystemMutex(hLinkTblMutex);
    checkGlobalsKeywords(now);
    if (closedTcp) gBadPacketCnts.store(0);
    // Passes may come several times a second; the first one in a new second does this work.
    if (last != now.tv_sec) {
        if (now.tv_sec % 300 == 0) flushBlackLnkLst();
        flushGroupCacheList(50);
        if (now.tv_sec % 60 == 0) checkTcpIdleConnections();
        gLastSecond.store(now.tv_sec);
    }
    return 0;
}

int checkRemotePipe(int argument) { return argument; }

void checkAddressAcquisition(int fecRow, int code)
{
    // Avoids the lock for a success while no failures are counted.
    if (code == 0 && gFecToRows.load() == 0) return;
    std::unique_lock<std::mutex> lock(gFecToLock);
    FecTimeouts* entry = nullptr;
    for (FecTimeouts& t : FecToTbl)
        if (t.fecRow == fecRow && fecRow != 0) entry = &t;
    if (code == 0) {
        // One success wipes out the failures counted so far, so only an unbroken run leads to a
        // search.
        if (entry != nullptr) {
            *entry = FecTimeouts{};
            gFecToRows.fetch_sub(1);
        }
        return;
    }
    if (entry == nullptr) {
        for (FecTimeouts& t : FecToTbl) {
            if (t.fecRow == 0) {
                entry = &t;
                entry->fecRow = fecRow;
                if (fecRow != 0) gFecToRows.fetch_add(1);
                break;
            }
        }
        if (entry == nullptr) return;
    }
    const int before = entry->count++;
    // The eleventh failure in a row acts, as before is then 10. While an acquisition is under way
    // the entry keeps its count, and a later failure acts instead.
    if (before < 10 || fecAddrAcqId.load() != -1) return;
    const int count = entry->count;
    // The entry is freed before the lock is released, so the next run of failures starts from 0.
    if (entry->fecRow != 0) gFecToRows.fetch_sub(1);
    *entry = FecTimeouts{};
    lock.unlock();
    if (!validFecRow(fecRow)) return;
    feclog("FEC %.16s : force address resolution due to %d timeouts (%s)", FecTbl[fecRow].Name, count,
           code == 98 ? "synchronous" : "asynchronous");
    // This only marks the row. checkConnections then raises the counts of the links waiting to be
    // sent to it, until testReacquisition looks the address up.
    FecTbl[fecRow].TransProt = 0;
}

int reAcqAddr(int lid)
{
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr) return 58;
    const int row = e->fecIndex;
    // Cleared for all links of the server, so that the others do not ask for the same address
    // straight away and the new one gets a full run of tries.
    resetLinkTOcounters(row);
    e->blocksReceived = 0;
    e->bytesReceived = 0;
    if (validFecRow(row)) {
        feclog("Re-acquire address for connection %d: FEC %.16s", lid, FecTbl[row].Name);
        FecTbl[row].TransProt = 0;
    }
    char context[33], server[33], device[65] = {};
    serverNames(e, context, server);
    std::memcpy(device, e->devName, 64);
    // With a name server the new address arrives later, and the result here is that of sending the
    // query. Without one the tables are searched at once.
    if (NameServerLoaded.load()) {
        // The link's present group goes along with the query; zeros stand for a link without one.
        if (e->mode.load() & kModeNetwork) std::memcpy(fecAddrMcGrp, e->mcastAddr, sizeof fecAddrMcGrp);
        else std::memset(fecAddrMcGrp, 0, sizeof fecAddrMcGrp);
        return asyncRelocateExport(context, server, device, lid);
    }
    int srvIndex = -1;
    const int found = locateExport(server, context, device, &srvIndex);
    // Negative values are errors; zero or more is the row that now serves the link.
    if (found < 0) return found;
    e->fecIndex = found;
    // A multicast link follows its server to the group of the new address.
    return (e->mode.load() & kModeNetwork) ? joinServerMulticastGroup(e) : 0;
}

int reAcqAddrOfLink(const char* name)
{
    if (name == nullptr) return 58;
    std::string prefix = name;
    while (!prefix.empty() && (prefix.back() == '\n' || prefix.back() == '\r')) prefix.pop_back();
    // An empty prefix would match the first link in the table.
    if (prefix.empty()) return 58;
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        // The first link whose key begins with the text is taken, regardless of upper and lower
        // case.
        if (e == nullptr || strnicmp(getLinkKey(e), prefix.c_str(), prefix.size()) != 0) continue;
        // One acquisition at a time: 85 tells the caller that another one is under way.
        if (fecAddrAcqId.load() != -1) return 85;
        return reAcqAddr(i);
    }
    return 58;
}

void registerSupervisionConsoleRows()
{
    // "flush /CONTEXT/SERVER/..." acquires the address of that link's server
    // anew.
    kosp::console::registerFlushRow({"/", kosp::console::flush_rank::link,
                                     [](const char* argument, const char*) { return reAcqAddrOfLink(argument); }});
}

void moveServerLinks(int srvIndex, int fecIndex, const unsigned char* oldGroup, const unsigned char* newGroup)
{
    // Groups change only when both the old and the new one are given; otherwise just the server
    // row is moved.
    const bool regroup = oldGroup != nullptr && newGroup != nullptr;
    if (regroup && mcastClnSck.load() > 0) {
        detachPortFromMulticastGroup(mcastClnSck.load(), gtMCastPort.load(), oldGroup, "server specific");
        attachPortToMulticastGroup(mcastClnSck.load(), gtMCastPort.load(), newGroup, "server specific");
    }
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr) continue;
        // Set before the group test below, so that a link moved here gets the new group as well.
        // That test goes by row and so also reaches links of other servers on it.
        if (e->srvIndex == srvIndex) e->fecIndex = fecIndex;
        if (regroup && e->fecIndex == fecIndex) std::memcpy(e->mcastAddr, newGroup, sizeof e->mcastAddr);
    }
}

void blacklistServerLinks(int srvIndex)
{
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr || e->srvIndex != srvIndex) continue;
        // With this status checkConnections no longer starts an address search for the link.
        e->linkStatus = 113;
        ++e->addrErrCount;
        char context[33] = {}, server[33] = {}, device[65] = {}, property[65] = {};
        std::memcpy(context, e->context, 32);
        std::memcpy(server, e->expName, 32);
        std::memcpy(device, e->devName, 64);
        std::memcpy(property, e->prpName, 64);
        appendBlackLnkLst(context, server, device, property, 55);
    }
}

int allLinksAboveThreshold(int fecRow)
{
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        const ConTblEntry* e = linkEntry(i);
        if (e == nullptr || e->fecIndex != fecRow) continue;
        const int low = e->mode.load() & 7;
        // Only repeating kinds count. A server with none of them, say with SINGLE links alone,
        // gives 1, and so does one whose repeating links all stand at 10 or more.
        if ((low == kModeDataChange || low == kModeTimer || low == kModeReceive || low == kModeEvent || low == 7) &&
            e->nonexistCount < 10)
            return 0;
    }
    return 1;
}

void resetLinkTOcounters(int fecRow)
{
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e != nullptr && e->fecIndex == fecRow) e->nonexistCount = 0;
    }
}

// ------------------------------------------------------------- alarms

namespace {

// The link number goes in above the low 16 bits, which gives each link an alarm of its own: link 3
// has 0x20030041.
constexpr int linkErrorAlarmCode(int lid) { return 0x20000041 + lid * 0x10000; }

} // namespace

void setFecLinkErrorAlarm(int lid, int modeBits)
{
    ConTblEntry* e = lid >= 0 && lid < nConnectionTableEntries.load() ? linkEntry(lid) : nullptr;
    if (e == nullptr) return;
    int severity;
    // Repeating links raise a mild alarm. A SINGLE link raises one only if bit 2 of its access is
    // set, and then with severity 16.
    if ((modeBits & 7) != kModeSingle) severity = 1;
    else if (e->access & 2) severity = 16;
    else return;
    kosp::hooks::setAlarm(0, linkErrorAlarmCode(lid), nullptr, getLinkKey(e), severity, nullptr, makeDataTimeStamp());
}

// Builds the same code as setFecLinkErrorAlarm, so the link number must be the one the alarm was
// set with.
void clearFecLinkErrorAlarm(int lid) { kosp::hooks::removeAlarm(0, linkErrorAlarmCode(lid)); }

void setFileErrorAlarm(const char* text)
{
    kosp::hooks::setAlarm(0, 21, nullptr, text != nullptr ? text : "", 1, nullptr, makeDataTimeStamp());
}

void clearFileErrorAlarm() { kosp::hooks::lasClearAlarm(0, 21, nullptr); }

// ------------------------------------------------------------- small ones

const char* GetLinkName(int lid)
{
    // Shared by all callers: the text holds until the next call, so it has to be copied if it is
    // kept or if several threads ask.
    static char name[256];
    const ConTblEntry* e = lid >= 0 && lid < nConnectionTableEntries.load() ? linkEntry(lid) : nullptr;
    if (e == nullptr || e->expName[0] == 0) return "link not found";
    std::snprintf(name, sizeof name, "/%.32s/%.32s/%.64s[%.64s]", e->context, e->expName, e->devName, e->prpName);
    return name;
}

int isSckError(int code)
{
    switch (code) {
    case 106:
    case 109:
    case 110:
    case 131:
    case 175: return 1;
    default: return 0;
    }
}

void SetClientCycleIdle(int value) { gClientCycleIdle.store(value); }
int GetClientCycleIdle() { return gClientCycleIdle.load(); }

namespace kosp::client::detail {

void resetSupervisionState()
{
    {
        std::lock_guard<std::mutex> lock(gFecToLock);
        for (FecTimeouts& t : FecToTbl) t = FecTimeouts{};
        gFecToRows.store(0);
    }
    gLastSecond.store(0);
    gLastReacqSecond.store(0);
    nConnectionTimeouts.store(0);
    // The clock goes back to the system's as well, so a test clock has to be set after this call.
    gClock.store(nullptr);
}

void setSupervisionClock(void (*clock)(timeval*)) { gClock.store(clock); }

} // namespace kosp::client::detail

int NotifyGlobalClient(int index, int code)
{
    GlbTblEntry* e = glbTbl != nullptr && index >= 0 && index < nglobals.load() ? glbTbl[index] : nullptr;
    if (e == nullptr || !e->notifyReady) return 0;
    // Closes the keyword to further notifications until this one is through, so a call from within
    // the callback returns at once.
    e->notifyReady = 0;
    gDataTimeStamp.store(makeDataTimeStamp());
    if (e->linkIndex > 0) {
        // linkIndex is the link number plus 1, and 0 means no link.
        const int lid = e->linkIndex - 1;
        if (ConTblEntry* link = linkEntry(lid)) {
            // A link attached without a format takes the format and length of the keyword; a
            // negative count becomes 0.
            if (link->formatOut == kosp::FMT_DEFAULT) {
                link->formatOut = e->format;
                link->sizeOut = static_cast<uint32_t>(std::max<int>(e->count, 0));
            }
            link->pending = 1;
            link->linkStatus = static_cast<int16_t>(code);
            std::strncpy(link->statusText, cc2str(code & 0xfff), sizeof link->statusText - 1);
            link->numValues = static_cast<int32_t>(link->sizeOut);
            link->dtimestamp = static_cast<uint32_t>(e->tsSeconds);
            link->dtimestampUsec = e->tsMicros;
            link->userStamp = e->dataStamp;
            link->sysStamp = e->sysStamp;
            NotifyClient(lid, code);
            // Read after the notification, because the callback may have canceled the link. A
            // SINGLE link is finished with its first value. In both cases link and keyword let go
            // of each other.
            const int mode = link->mode.load() & 7;
            if (mode == kModeCancel || mode == kModeSingle) {
                link->mode.store(0);
                link->glbIndex = 0;
                e->linkIndex = 0;
            }
        }
    }
    e->notifiedOnce = 1;
    if (e->grouped) {
        CallbackGroup* g = e->group;
        if (g == nullptr) {
            e->grouped = 0;
        } else {
            // The members' codes are merged bit by bit, and the callback waits for the last
            // member. In a group of three, the first two calls return here with notifyReady still
            // 0, and the third reports the merged status.
            g->status = static_cast<int16_t>(g->status | code);
            if (--g->outstanding > 0) return 0;
            g->outstanding = g->members;
            code = g->status;
            g->status = 0;
        }
    }
    if (e->callback != nullptr) {
        e->inCallback = 1;
        callLinkCallback(e->callback, e->hasRef != 0, e->cbId, code, e->reference);
        e->inCallback = 0;
    }
    e->notifyReady = 1;
    if (e->grouped) {
        // Opens the members that returned early above; without this they would not be notified
        // again.
        for (int i = 0; i < nglobals.load(); ++i)
            if (GlbTblEntry* other = glbTbl[i]; other != nullptr && other->callback == e->callback) other->notifyReady = 1;
    }
    return 0;
}

namespace {

// A keyword missing for long: its globals server is looked up anew and the
// keywords that heard nothing from the same old address follow it.
void resolveMissingKeyword(GlbTblEntry* e)
{
    if (kosp::hooks::systemRunning())
        feclogEx(2, "missing global keyword %.64s (%d consecutive timeouts)", e->keyword, e->timeoutCount);
    e->timeoutCount = 0;
    // Kept for three uses: leaving the old group, joining it again if the lookup fails, and
    // finding the other keywords of the same server.
    unsigned char oldGroup[16], oldAddress[16];
    std::memcpy(oldGroup, e->mcastAddr, 16);
    std::memcpy(oldAddress, e->srcAddr, 16);
    const int socket = glbClnSck.load();
    const int port = gtGCastPort.load();
    static const unsigned char none[16] = {};
    // A group of zeros means that none was joined.
    if (std::memcmp(oldGroup, none, 16) != 0 && socket > 0)
        detachPortFromMulticastGroup(socket, port, oldGroup, "globals specific");
    std::memset(e->mcastAddr, 0, 16);
    std::memset(e->srcAddr, 0, 16);
    char context[33] = {}, server[33] = {};
    std::memcpy(context, e->context, 32);
    std::memcpy(server, e->server, 32);
    FecTblEntry fec{};
    SrvTblEntry srv{};
    // If the name server gives no answer, the old group is joined again, and it is entered only
    // when that worked.
    if (queryNameServerForAddress(context, server, &fec, &srv) != 0) {
        if (std::memcmp(oldGroup, none, 16) != 0 && socket > 0 &&
            attachPortToMulticastGroup(socket, port, oldGroup, "globals specific") == 0)
            std::memcpy(e->mcastAddr, oldGroup, 16);
        // The old server is not taken back: until an answer names one the
        // keyword takes its values from any sender.
        return;
    }
    const InAddr16 group = fixMcastHaddr(fec.netAdr, (fec.addrFlags & 1) == 0);
    if (socket > 0) attachPortToMulticastGroup(socket, port, group.bytes, "globals specific");
    std::memcpy(e->mcastAddr, group.bytes, 16);
    std::memcpy(e->srcAddr, fec.netAdr, 16);
    // The server has not moved, so the other keywords have nothing to follow.
    if (std::memcmp(fec.netAdr, oldAddress, 16) == 0) return;
    for (int i = 0; i < nglobals.load(); ++i) {
        GlbTblEntry* other = glbTbl[i];
        if (other == nullptr || other->closed) continue;
        // Others follow only if they are timed out as well and had the same old address; a keyword
        // that still gets values keeps its sender. The keyword itself passes for the sake of the
        // log line.
        if (other != e && (other->status != 45 || std::memcmp(other->srcAddr, oldAddress, 16) != 0)) continue;
        if (other != e) {
            std::memcpy(other->mcastAddr, group.bytes, 16);
            std::memcpy(other->srcAddr, fec.netAdr, 16);
            other->timeoutCount = 0;
        }
        feclog("multicast group for global %.32s keyword %.64s changed to %.40s", other->context, other->keyword,
               fec.strAdr);
    }
}

} // namespace

void checkGlobalsKeywords(const timeval& now)
{
    // Spares the mutex while no keyword is in use.
    if (nglobals.load() == 0) return;
    // The globals intake holds the mutex while it calls back; a busy pass
    // looks again next time. The table is made under it.
    if (WaitForMutex(hSystemGlobalsUpdateMutex, gSystemTick) != 0) return;
    for (int i = 0; glbTbl != nullptr && i < nglobals.load(); ++i) {
        GlbTblEntry* e = glbTbl[i];
        // A negative heartbeat takes a keyword out of this supervision.
        if (e == nullptr || e->closed || e->heartbeat < 0) continue;
        // Three periods may pass in silence: with a heartbeat of 10, 30 seconds are still in time
        // and 31 are not.
        if (now.tv_sec - e->arrivalSeconds <= 3LL * e->heartbeat) continue;
        if (e->callback != nullptr || e->linkIndex > 0) NotifyGlobalClient(i, 45);
        e->notifiedOnce = 1;
        // The next time-out comes only after three more periods.
        e->arrivalSeconds = now.tv_sec;
        e->arrivalMicros = static_cast<int32_t>(now.tv_usec);
        e->status = 45;
        // The count is compared before it is raised, so the thirty-second time-out in a row starts
        // the lookup.
        if (e->timeoutCount++ > 30) {
            resolveMissingKeyword(e);
            // One lookup per pass, as the mutex is held meanwhile; the remaining keywords are
            // looked at in the next pass.
            break;
        }
    }
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
}
