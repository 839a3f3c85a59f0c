/*
 * Lets a slave server take over a master's export name when the master stops answering, and step
 * back once it answers again. Configuration or the setters mark module entries as master or slave;
 * startFailoverMonitor then attaches a polled link to the watched master, and its results arrive
 * in _cbFailoverMonitor. That callback counts failures and moves the entry between states, while
 * checkFailoverStatus serves the master's side and asks the name server who holds the name. Both
 * request a new registration by clearing kFailoverBit and ExportsRegistered. Roles must be set
 * before the monitor starts, because without a watched name it does nothing.
 */
#include "kosp/server/config/failover.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kosp/client/address_tables.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_interface.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/server/config/identity.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/model.h"

namespace kosp::server {

std::atomic<int> foPollingInterval{1000};
std::atomic<int> foThreshold{5};

namespace {

constexpr int kLogInfo = 0;
// makeSlave sets this bit of registrationState; a takeover or a master's renewed claim clears it
// together with ExportsRegistered.
constexpr int kFailoverBit = 4;
constexpr int kWatchCallbackId = static_cast<int>(0xeeeeeeeeu);
constexpr int kRevertSeconds = 120;
constexpr int kClaimSeconds = 600;

std::mutex gLock;
// The first non-empty MASTER and SLAVE_MASTER of the configuration.
char gFoMaster[33];
char gFoSlaveMaster[33];
std::atomic<int> gWatchStatus{0};
// Failed polls in a row; one successful poll sets it back to 0.
std::atomic<int> gFailedPolls{0};
std::atomic<int> gTakenOver{0};
std::atomic<int> gMonitorStarted{0};
std::atomic<long> foRevertDeadband{0};
int32_t gMasterStartTime = 0;      // the watch link's output
std::atomic<int32_t> gPreviousStartTime{0};
std::atomic<long> gLastClaim{0};

void putName(char* to, const char* from)
{
    // A name of 32 characters fills the field without a terminating zero, so readers must bound
    // it, as %.32s does.
    std::memset(to, 0, 32);
    if (from != nullptr) std::memcpy(to, from, strnlen(from, 32));
}

void makeMaster(ExportListEntry* e, const char* name)
{
    putName(e->failoverMaster, name);
    e->failoverRole = 1;
    e->failoverState = 1;
}

void makeSlave(ExportListEntry* e, const char* name, const char* watched)
{
    putName(e->failoverMaster, name);
    putName(e->failoverSlaveMaster, watched);
    e->failoverRole = 2;
    e->failoverState = 2;
    e->registrationState |= kFailoverBit;
}

void watchCallback(int id, int code, void* reference)
{
    _cbFailoverMonitor(id, code, static_cast<ExportListEntry*>(reference));
}

const char* codeText(int code) { return cc2str(code); }

} // namespace

void setFailoverConfigInExportList(ExportListEntry* entry, const char* master, const char* slaveMaster)
{
    std::lock_guard<std::mutex> lock(gLock);
    if (gFoMaster[0] == 0 && master != nullptr && master[0] != 0) std::snprintf(gFoMaster, 33, "%.32s", master);
    if (gFoSlaveMaster[0] == 0 && slaveMaster != nullptr && slaveMaster[0] != 0)
        std::snprintf(gFoSlaveMaster, 33, "%.32s", slaveMaster);
    // With a null entry the call only stores the names; a later call that passes an entry applies
    // them.
    if (entry == nullptr || gFoMaster[0] == 0) return;
    // A watched name decides the role: with it the module becomes a slave, with MASTER alone it
    // becomes a master.
    if (gFoSlaveMaster[0] != 0) makeSlave(entry, gFoMaster, gFoSlaveMaster);
    else makeMaster(entry, gFoMaster);
}

int SetFailoverMaster(const char* module, const char* failoverName)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return 86;
    makeMaster(e, failoverName);
    return 0;
}

int SetFailoverSlave(const char* module, const char* failoverName, const char* watchedMaster)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return 86;
    makeSlave(e, failoverName, watchedMaster);
    return 0;
}

void SetFailoverPollingInterval(int milliseconds)
{
    // Smaller values leave the current interval in place. startFailoverMonitor reads the interval
    // when it attaches the link.
    if (milliseconds < 50) return;
    foPollingInterval.store(milliseconds);
    feclog("failover polling interval set to %d msec", milliseconds);
}

void SetFailoverThreshold(int count)
{
    if (count < 2) return;
    foThreshold.store(count);
    feclog("failover threshold set to %d error counts", count);
}

int GetCurrentFailoverState()
{
    // The server's own service module takes no part in failover.
    int state = -2;
    // The start value -2 means no module seen yet: states 2 and 2 give 2, states 1 and 2 give -1,
    // and an empty list gives 0.
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (std::strncmp(e->localName, "_SRV__", 6) == 0) continue;
        if (state == -2) state = e->failoverState;
        else if (e->failoverState != state) return -1;
    }
    return state == -2 ? 0 : state;
}

int startFailoverMonitor(const char* module)
{
    ExportListEntry* e = getExportListItem(module);
    // These cases return 0 just as a successful start does, so the result does not tell whether a
    // link was attached.
    if (e == nullptr || gMonitorStarted.load() || e->failoverSlaveMaster[0] == 0) return 0;
    char address[80];
    // Two names of 32 characters, two slashes and the zero need 67 of the 80 bytes.
    std::snprintf(address, sizeof address, "/%.32s/%.32s", e->context, e->failoverSlaveMaster);
    if (const char* delay = std::getenv("KOSP_FAILOVER_DELAY"); delay != nullptr) {
        const int n = std::atoi(delay);
        if (n > 1) {
            foThreshold.store(n);
            feclog("failover threshold set to %d error counts", n);
        }
        if (n != 0) feclogEx(kLogInfo, "SetFailoverThreshold(%d) by environment KOSP_FAILOVER_DELAY\n", n);
    }
    DTYPE out{};
    out.elementCount = 1;
    out.format = FMT_INT32;
    // The target is static because the link goes on delivering values after this function has
    // returned.
    out.data = &gMasterStartTime;
    // The entry travels as the callback's reference, so it has to outlive the link.
    const int id = AttachLinkEx2(address, "SRVSTARTTIME", &out, nullptr, 1, foPollingInterval.load(), watchCallback, 3,
                                 kWatchCallbackId, e);
    feclogEx(kLogInfo, "failover slave link to %.192s : %.32s", address, id < 0 ? codeText(-id) : "success");
    // Set even when the attach failed, so a later call makes no second attempt.
    gMonitorStarted.store(1);
    return id < 0 ? -id : 0;
}

void _cbFailoverMonitor(int, int code, ExportListEntry* e)
{
    const int previous = gWatchStatus.exchange(code);
    if (previous != code)
        feclogEx(kLogInfo, "failover slave link status changed from %.32s to %.32s", codeText(previous),
                 codeText(code));
    if (code != 0) {
        gServerCycleIdle.store(0);
        const int before = gFailedPolls.fetch_add(1);
        // fetch_add gives the count before this failure: with a threshold of 5, five failures are
        // tolerated and the sixth (before = 5) takes over. gTakenOver keeps further failures from
        // repeating the takeover.
        if (before >= foThreshold.load() && e != nullptr && !gTakenOver.load()) {
            e->failoverState = 3;
            e->registrationState &= ~kFailoverBit;
            ExportsRegistered.store(0);
            gTakenOver.store(1);
            char text[100];
            std::snprintf(text, sizeof text, "%.32s is taking over as %.32s master", e->exportName,
                          e->failoverMaster);
            // The central logger's message also writes the log's line.
            clslog(gDeviceContext, "FAILOVER", gFecName, 0, 0, "%s", text);
        }
        return;
    }
    const long now = thisCycleTime.tv_sec != 0 ? thisCycleTime.tv_sec : static_cast<long>(time(nullptr));
    const int32_t started = gMasterStartTime;
    if (gTakenOver.load()) {
        if (e != nullptr) e->failoverState = 2;
        gServerCycleIdle.store(1);
        // The idle period after the master's return lasts at least 120 seconds, as it is ended
        // below by a successful poll, unless a failed poll ends it sooner.
        foRevertDeadband.store(now + kRevertSeconds);
        flushContractTable();
        feclogEx(kLogInfo, "failover master is now available again: disconnect all clients");
        // A start time close to the previous one means the master kept running and was only out of
        // reach, so it is told to export again. With 1000 stored, an answer of 1000 is below 1030
        // and sends the request; 1500 means a restart and sends nothing.
        if (e != nullptr && started < gPreviousStartTime.load() + 30 && e->failoverSlaveMaster[0] != 0) {
            char address[80];
            std::snprintf(address, sizeof address, "/%.32s/%.32s", e->context, e->failoverSlaveMaster);
            const int rc = ExecLinkEx(address, "SRVREEXPORT", nullptr, nullptr, 130, 100);
            feclog("sent SRVREEXPORT to %.64s : %.32s", address, codeText(rc));
        }
    }
    if (gServerCycleIdle.load() && foRevertDeadband.load() != 0 && now > foRevertDeadband.load()) {
        gServerCycleIdle.store(0);
        foRevertDeadband.store(0);
        feclogEx(kLogInfo, "revert to original failover slave conditions");
    }
    gFailedPolls.store(0);
    gTakenOver.store(0);
    // Stored last, because the comparison above needs the start time from before the outage.
    gPreviousStartTime.store(started);
}

void checkFailoverStatus(time_t now)
{
    const long last = gLastClaim.load();
    // The first call only starts the clock, so the first query comes at least 600 seconds later.
    if (last == 0) {
        gLastClaim.store(now);
        return;
    }
    if (now - last < kClaimSeconds) return;
    gLastClaim.store(now);
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (e->failoverRole != 1) continue;
        char context[33] = {}, name[33] = {};
        std::memcpy(context, e->context, 32);
        std::memcpy(name, e->failoverMaster, 32);
        FecTblEntry fec{};
        SrvTblEntry srv{};
        // Without an answer the entry stays as it is; if the name already belongs to this server
        // there is nothing to claim.
        if (queryNameServerForAddress(context, name, &fec, &srv) != 0) continue;
        if (strncasecmp(srv.fecName, gFecName, 16) == 0) continue;
        e->registrationState &= ~kFailoverBit;
        ExportsRegistered.store(0);
        feclogEx(kLogInfo, "re-register as failover master /%.32s/%.32s", context, name);
    }
}

namespace detail {
void resetFailover()
{
    std::lock_guard<std::mutex> lock(gLock);
    gFoMaster[0] = 0;
    gFoSlaveMaster[0] = 0;
    gWatchStatus.store(0);
    gFailedPolls.store(0);
    gTakenOver.store(0);
    gMonitorStarted.store(0);
    foRevertDeadband.store(0);
    gPreviousStartTime.store(0);
    gLastClaim.store(0);
    // These defaults must stay equal to the initial values at the top.
    foPollingInterval.store(1000);
    foThreshold.store(5);
}
} // namespace detail

} // namespace kosp::server
