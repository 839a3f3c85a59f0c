// Registration of the exports with the equipment name server and of their
// device groups with the group name server, run by the server pass until
// every export is registered or there is nothing more to try.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kosp/client/address_cache.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/name_server.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/server_transport.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/settings.h"
#include "kosp/server/config/failover.h"
#include "kosp/server/config/identity.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/registration.h"

namespace kosp::server {

namespace {

constexpr int kLogError = 2;
// Bits of registrationState. An export needs both before sndRegisteredExports goes on to its
// group; kNeverRegistered is the closing mark that takes it out of later passes.
constexpr int kExportDone = 1;
constexpr int kFailoverDone = 4;
constexpr int kGiveUpCount = 30;

// Steps down when the name server refuses a record, and the smaller size is kept for later exports
// until resetEnsRegistration.
std::atomic<int> gExportRecordSize{kExportRecordSize};
// This counter and the next are shared by all exports. sndRegExp gives up on the name server once
// either is above kGiveUpCount, and an accepted registration clears both.
std::atomic<int> gRegTimeouts{0};
std::atomic<int> gRegFailures{0};
// Counts failed cache entries in stand-alone mode and failed group joins otherwise. Only the reset
// clears it, so the failures of one export use up tries of the next.
std::atomic<int> gCacheGroupFailures{0};
std::atomic<long> gLastAttempt{0};
std::atomic<int> gAddressBuilt{0};
FecTblEntry gFecAddress;
// gFecInfo as it stood when the address was built. sndRegExp changes a copy for a failover entry,
// so the normal description is kept here.
FecInfo gSentInfo;


// Reads the caller's clock again after name server calls, which take time; a null time is allowed.
void refresh(timeval* time)
{
    if (time != nullptr) gettimeofday(time, nullptr);
}

// This host's address record, made once before the first registration.
int buildFecAddress()
{
    if (gAddressBuilt.load()) return 0;
    // An offset of 55500 still passes, 55501 does not. gAddressBuilt stays 0 on this path, so a
    // later call tests the offset again.
    if (gPortOffset.load() > 55500) {
        char message[80];
        std::snprintf(message, sizeof message, "assigned port offset %d is invalid: aborting process",
                      gPortOffset.load());
        abortForInvalidPortOffset(message);
        return 83;
    }
    FecTblEntry a{};
    LocalInterfaceAddresses ifs{};
    if (GetThisFecAddresses(&ifs) == 0) {
        std::memcpy(a.netAdr, ifs.ipv4, 4);
        std::memcpy(a.lclAdr, ifs.hardware, 6);
        copyFixedText(a.strAdr, sizeof a.strAdr, ifs.text, sizeof ifs.text);
    } else if (const char* configured = std::getenv("FEC_ADDRESS"); configured != nullptr) {
        // A host without a usable interface (loopback only) is reached at
        // the configured address; its hardware address stays zero.
        inet_pton(AF_INET, configured, a.netAdr);
        copyFixedText(a.strAdr, sizeof a.strAdr, configured, 39);
    }
    copyFixedText(a.Name, sizeof a.Name, gFecName, 16);
    a.portOffset = gPortOffset.load();
    if (!gMultiCastUseLegacyRules.load()) a.addrFlags |= 1;
    gFecAddress = a;
    kosp::detail::copy_fixed(gFecInfo.version, sizeof gFecInfo.version, GetSystemVersionString());
    if (const char* location = std::getenv("FEC_LOCATION"); location != nullptr)
        copyFixedText(gFecInfo.location, sizeof gFecInfo.location, location, 48);
    gSentInfo = gFecInfo;
    // Set last, once address, version and location are filled in, because later calls return at
    // once when it is set.
    gAddressBuilt.store(1);
    return 0;
}

// The first export with a context gives it to the process, and exports without one then take it
// from there. With "PLANT" on the first export and nothing on the second, both end up with
// "PLANT"; when neither side has one, both stay empty.
void defaultContext(ExportListEntry* e)
{
    if (gDeviceContext[0] == 0) copyFixedText(gDeviceContext, 32, e->context, 32);
    if (e->context[0] == 0) copyFixedText(e->context, 32, gDeviceContext, 32);
}

const char* shown(const char* context) { return context[0] != 0 ? context : "not given"; }

// Enters each open export in the local address cache instead of asking a name server.
// ExportsRegistered is set only when the whole list has been walked, so an early return leaves the
// rest for another pass.
int registerStandAlone()
{
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (strncasecmp(e->exportName, "LOCAL", 32) == 0) {
            e->registrationState = kNeverRegistered;
            continue;
        }
        if (e->registrationState != 0) continue;
        defaultContext(e);
        char context[33] = {}, name[33] = {}, module[7] = {};
        copyFixedText(context, 32, e->context, 32);
        copyFixedText(name, 32, e->exportName, 32);
        copyFixedText(module, 6, e->localName, 6);
        int fec = -1, srv = -1;
        int rc = addStandAloneEntryToAddressCache(context, name, module, &fec, &srv);
        if (rc == 0) {
            establishAddrCacheFilePath();
            rc = addAddressToCacheFile(getAddrCacheFilePath(), srv, fec);
        }
        if (rc != 0) {
            feclogEx(kLogError, "FEC %.16s could not be added as stand-alone to local address cache : %32s", gFecName,
                     cc2str(rc));
            // fetch_add gives the count before this failure: the first four failures return and
            // leave the export open for a retry, the fifth falls through and marks it as done.
            if (gCacheGroupFailures.fetch_add(1) < 4) return rc;
        } else {
            feclog("FEC %.16s, Server %.32s (%.6s) registered stand alone", gFecName, name, module);
            feclog("Context is %.32s", shown(context));
        }
        e->registrationState = kExportDone;
    }
    ExportsRegistered.store(1);
    return 0;
}

// Ends registration for the whole list, including exports that were never accepted, so that the
// server pass stops trying.
void markAll()
{
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        e->registrationState = kNeverRegistered;
    ExportsRegistered.store(1);
}

} // namespace

int currentExportRecordSize() { return gExportRecordSize.load(); }

// Makes one registration per call: first under the export's own name, then, on a later call, under
// the failover master's name if the export has such a role. Without a role the second call only
// sets the failover bit. The code is returned even when the export is marked as done.
int sndRegExp(ExportListEntry* e)
{
    if (e == nullptr) return 20;
    if (gRegTimeouts.load() > kGiveUpCount || gRegFailures.load() > kGiveUpCount) {
        feclogEx(kLogError, "ENS not available: mark servers as registered");
        markAll();
        return 45;
    }
    if (const int rc = buildFecAddress(); rc != 0) return rc;
    bool failover = false;
    FecInfo info = gSentInfo;
    char serverName[33] = {};
    if ((e->registrationState & kExportDone) == 0) {
        copyFixedText(serverName, 32, e->exportName, 32);
    } else {
        if (e->failoverRole != 1 && e->failoverRole != 2) {
            e->registrationState |= kFailoverDone;
            return 0;
        }
        if ((e->registrationState & kFailoverDone) != 0) return 0;
        failover = true;
        copyFixedText(serverName, 32, e->failoverMaster, 32);
        // Clears the whole field first, so nothing of the normal description remains behind the
        // shorter text.
        std::memset(info.description, 0, sizeof info.description);
        std::strcpy(info.description, e->failoverRole == 1 ? "failover MASTER" : "failover SLAVE");
    }
    char module[7] = {};
    copyFixedText(module, 6, e->localName, 6);
    char variable[32];
    std::snprintf(variable, sizeof variable, "%.6s_SUBSYSTEM", module);
    // The environment comes first: for a module "ABC" the variable ABC_SUBSYSTEM replaces the
    // export's own value. After that, export and process fill each other's empty field as
    // defaultContext does.
    if (const char* sub = std::getenv(variable); sub != nullptr) copyFixedText(e->subsystem, 16, sub, 16);
    if (gDeviceSubSystem[0] == 0) copyFixedText(gDeviceSubSystem, 16, e->subsystem, 16);
    if (e->subsystem[0] == 0) copyFixedText(e->subsystem, 16, gDeviceSubSystem, 16);
    defaultContext(e);
    validateContextAndSubsystem(e);

    SrvTblEntry part{};
    copyFixedText(part.fecName, 16, gFecName, 16);
    copyFixedText(part.subSystem, 16, e->subsystem, 16);
    copyFixedText(part.exportName, 32, serverName, 32);
    copyFixedText(part.eqmName, 6, e->localName, 6);
    copyFixedText(part.context, 32, e->context, 32);
    char context[33] = {};
    // Copied only after defaultContext and the validation have run, so the call and the log lines
    // use the context that is sent.
    copyFixedText(context, 32, e->context, 32);

    int rc;
    // Repeats at once with an older record layout: code 14 to the current size leads to the old
    // one, code 37 to the old size leads to the oldest. Each step needs a different current size,
    // so the loop makes at most three calls.
    for (;;) {
        const int size = gExportRecordSize.load();
        char record[kExportRecordSize];
        prepOutgoingAddr(size, record, &gFecAddress, &part, &info);
        DTYPE d{};
        d.elementCount = static_cast<uint32_t>(size);
        d.format = FMT_STRUCT;
        d.data = record;
        rc = tExecLink("ENS", "ENSEQM", context, "EXPORT", &d, &d, 2, 500);
        if (rc == 14 && size == kExportRecordSize) {
            gExportRecordSize.store(kExportRecordSizeOld);
            continue;
        }
        if (rc == 37 && size == kExportRecordSizeOld) {
            gExportRecordSize.store(kExportRecordSizeOldest);
            continue;
        }
        break;
    }
    if (rc == 0) {
        feclog("FEC %.16s, Server %.32s (%.6s) registered with equipment name server", gFecName, serverName, module);
        feclog("Context is %.32s", shown(context));
        if (failover) feclog("Server %.32s is a failover master server", serverName);
        gRegTimeouts.store(0);
        gRegFailures.store(0);
        gEnsAccepted.store(1);
    } else if (rc == 37) {
        // The oldest record refused: nothing more to try for this export.
    } else if (rc == 49) {
        gRegTimeouts.store(0);
        // The name belongs to another server, so the empty group name keeps sndRegisteredExports
        // from joining a group with it.
        e->groupName[0] = 0;
        feclogEx(kLogError, "FEC name %.16s or Server name /%.32s/%.32s is in use", gFecName, context, serverName);
    } else if (rc == 97) {
        gRegTimeouts.store(0);
        // Returns before the state is changed and without counting a failure, so the export is
        // tried again.
        return rc;
    } else if (rc == 105) {
        ToggleNameServer();
        // The first five failures return and the next pass goes to the toggled server; from the
        // sixth on the export is marked as done below.
        if (gRegFailures.fetch_add(1) < 5) return rc;
    } else {
        if (isTimeout(rc)) gRegTimeouts.fetch_add(1);
        // Failures 1 to 29 leave the export open. The 30th is logged and marks it as done.
        if (gRegFailures.fetch_add(1) < kGiveUpCount - 1) return rc;
        feclogEx(kLogError, "register FEC %.16s, Server %.32s : %.32s", gFecName, serverName, cc2str(rc));
    }
    // A normal registration sets only its own bit, which is what sends the next call for this
    // export into the failover branch.
    e->registrationState |= failover ? (kExportDone | kFailoverDone) : kExportDone;
    return rc;
}

// Joins the export to its device group as seven texts of equal width. A slave (role 2) does not
// join, and a master joins under the shared master name, so the group gets one entry for the pair.
int joinEnsGroup(ExportListEntry* e)
{
    if (e == nullptr) return 86;
    if (e->failoverRole == 2) return 0;
    char items[7][33] = {};
    copyFixedText(items[0], 32, e->failoverRole == 1 ? e->failoverMaster : e->exportName, 32);
    copyFixedText(items[1], 32, e->groupName, 32);
    copyFixedText(items[2], 32, e->context, 32);
    std::snprintf(items[3], 33, "%d", e->groupIndex);
    copyFixedText(items[4], 16, e->subsystem, 16);
    copyFixedText(items[5], 8, e->groupDevicePrefix, 8);
    copyFixedText(items[6], 8, e->groupDevicePostfix, 8);
    int rc = 0;
    // A second try with 16-character fields is made only when the wide form is answered with code
    // 2; longer names are cut to fit.
    for (const int width : {32, 16}) {
        char record[7 * 32] = {};
        for (int i = 0; i < 7; ++i) copyFixedText(record + i * width, static_cast<size_t>(width), items[i], 32);
        DTYPE d{};
        d.elementCount = 7;
        d.format = width == 32 ? FMT_NAME32 : FMT_NAME16;
        d.data = record;
        rc = tExecLink("GENS", "GRPEQM", "#0", "JOIN", &d, &d, 2, 500);
        if (rc != 2) break;
    }
    if (rc != 0) feclogEx(kLogError, "%.32s joining group %.32s failed : %.32s", items[0], items[1], cc2str(rc));
    return rc;
}

// One step of registration, to be called again until ExportsRegistered is set. The first loop
// registers names, the second joins groups and closes the exports. A first pass in which all goes
// well still ends with 29, as the failover bit is set only by a second sndRegExp call.
int sndRegisteredExports(timeval* time)
{
    if (!gFecNameRegistered.load()) {
        ExportsRegistered.store(1);
        return 75;
    }
    if (IsStandAlone()) return registerStandAlone();
    if (const int rc = GetNameServerAddress(); rc != 0) {
        ExportsRegistered.store(1);
        return rc;
    }
    const long seconds = time != nullptr ? time->tv_sec : static_cast<long>(std::time(nullptr));
    // At most one attempt per second, however often the server pass calls; 0 here means only that
    // nothing was tried.
    if (seconds <= gLastAttempt.load()) return 0;
    gLastAttempt.store(seconds);
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (strncasecmp(e->context, "LOCALHOST", 32) == 0 || strncasecmp(e->exportName, "LOCAL", 32) == 0)
            e->registrationState = kNeverRegistered;
        if (std::strncmp(e->localName, "VIREVA", 6) == 0) gDieOnAddrInUse.store(0);
        if (e->registrationState == kNeverRegistered) continue;
        const int rc = sndRegExp(e);
        // Stops at the first failure. If sndRegExp marked that export as done, as with a name in
        // use, the next pass gets beyond it.
        if (rc != 0) {
            refresh(time);
            return rc;
        }
        if (ExportsRegistered.load()) return 0;   // given up on the name server
    }
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (e->registrationState == kNeverRegistered) continue;
        if ((e->registrationState & kExportDone) == 0 || (e->registrationState & kFailoverDone) == 0) {
            refresh(time);
            return 29;
        }
        if (e->groupName[0] != 0) {
            const int rc = joinEnsGroup(e);
            // The first 30 failed joins return for a retry; after that a failure is passed over
            // and the export is closed without its group.
            if (rc != 0 && gCacheGroupFailures.fetch_add(1) < kGiveUpCount) {
                refresh(time);
                return rc;
            }
        }
        // Closes the export, so that a retry for a later one does not join this group again.
        e->registrationState = kNeverRegistered;
    }
    ExportsRegistered.store(1);
    refresh(time);
    return 0;
}

namespace detail {
// Returns to the state before the first attempt. With gAddressBuilt cleared, the next registration
// builds the address again from the current settings.
void resetEnsRegistration()
{
    gExportRecordSize.store(kExportRecordSize);
    gRegTimeouts.store(0);
    gRegFailures.store(0);
    gCacheGroupFailures.store(0);
    gLastAttempt.store(0);
    gAddressBuilt.store(0);
}
} // namespace detail

} // namespace kosp::server
