#include "kosp/client/client_cycle.h"
#include "kosp/client/access_locks.h"
#include "kosp/client/filter_links.h"
#include "kosp/client/machine_triggers.h"
#include "kosp/client/network_globals.h"
#include "kosp/client/wildcard_links.h"

#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "kosp/client/address_tables.h"
#include "kosp/client/attach.h"
#include "kosp/client/callback_groups.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/connection_supervision.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_formats.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_listings.h"
#include "kosp/client/link_table.h"
#include "kosp/client/link_trace.h"
#include "kosp/client/link_watchdog.h"
#include "kosp/client/mca_links.h"
#include "kosp/client/network_probe.h"
#include "kosp/client/process_listings.h"
#include "kosp/client/notification.h"
#include "kosp/client/redirection.h"
#include "kosp/client/relink.h"
#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/send_path.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/send_ring.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/system_structs.h"
#include "kosp/runtime/tcp_buckets.h"
#include "kosp/runtime/threads.h"

std::atomic<int> needToAcknowledge{0};
std::atomic<int> gClientCycleIdle{0};
std::atomic<int> gClientIsClosing{0};
std::atomic<int> gHasSystemClientMutex{0};
std::atomic<int> gInitClientDone{0};
std::atomic<int> lastLnkErr{0};
std::atomic<int> lastLnkErrSrc{0};

namespace {
std::mutex gLastStatusLock;
char gLastStatusString[192];
} // namespace

void setLastStatus(const char* text, size_t most)
{
    const size_t n = strnlen(text, std::min(most, sizeof gLastStatusString - 1));
    std::lock_guard<std::mutex> hold(gLastStatusLock);
    std::memcpy(gLastStatusString, text, n);
    gLastStatusString[n] = 0;
}

const char* lastStatusText()
{
    thread_local char copy[sizeof gLastStatusString];
    std::lock_guard<std::mutex> hold(gLastStatusLock);
    std::memcpy(copy, gLastStatusString, sizeof copy);
    return copy;
}

namespace {

constexpr int kDatagramKinds = 0x209;
constexpr int kConnectionKinds = 0x554;

char gVarimUserName[17];
std::atomic<int> gVarimUserNameRead{0};
std::mutex gUserNameLock;
uint16_t gPackCursor = 0;
uint16_t gRequestCounter = 0;
char gDatagram[1472];
PeerRecord gPeer;

// The module name of a server row, read under the address tables' lock:
// a lookup may be rewriting the row.
void copyModuleName(int srvIndex, char* out)
{
    if (WaitForMutex(hSrvTblMutex, -1) != 0) return;
    std::memcpy(out, SrvTbl[srvIndex].eqmName, 8);
    ReleaseSystemMutex(hSrvTblMutex);
}

int blockHeaderSize(int level) { return level == 7 ? 212 : level == 6 ? 204 : 104; }

void fillRequestFields(ConTblEntry* e, LinkRequestFields* f)
{
    // Every block of the request announces the extension in its sizes; only
    // the first carries its bytes (prepSubRequest), so a reader knows how
    // much input the first block left for the later ones.
    f->devNameExtSize = e->devNameExt != nullptr ? e->devNameExtSize : 0;
    f->maxChunk = static_cast<int32_t>(e->maxChunk);
    f->blkId = static_cast<int32_t>(e->blkId);
    f->numBlks = static_cast<int32_t>(e->numBlks);
    f->blkNum = static_cast<int32_t>(e->blkNum);
    f->mode = e->mode.load();
    f->pollRate = static_cast<int32_t>(e->pollRate);
    f->starttime = static_cast<int32_t>(e->starttime);
    f->sizeIn = static_cast<int32_t>(e->sizeIn);
    f->sizeOut = static_cast<int32_t>(e->sizeOut);
    f->access = e->access;
    f->formatIn = e->formatIn;
    f->formatOut = e->formatOut;
    std::memcpy(f->prpName, e->prpName, 64);
    std::memcpy(f->devName, e->devName, 64);
    std::memcpy(f->strTagIn, e->strTagIn, 16);
    std::memcpy(f->strTagOut, e->strTagOut, 16);
}

uint32_t timeoutWindow(const ConTblEntry* e)
{
    const int low = e->mode.load() & 7;
    uint32_t window;
    if (low == kModeCancel) window = 0;
    else if ((low & 3) == 2) window = 62;
    else window = e->pollRate < 1000 ? 1 : std::min<uint32_t>(600, e->pollRate / 1000);
    if (e->linkStatus == 147 || e->linkStatus == 45) window = 1;
    return window;
}

void advanceSendingState(ConTblEntry* e, const timeval& now)
{
    ReturnToClientCycle.store(0);
    if (e->blkNum >= e->numBlks) {
        e->blkNum = 1;
        e->chunkOffset = 0;
        ++gRequestCounter;
        e->blkId = gRequestCounter % 1000;
        e->bytesLeft = e->inputBytes;
        uint32_t window = timeoutWindow(e);
        if ((e->linkStatus & 0xfff) == 170) {
            window = 0;
            e->mode.store(kModeRegister);
            e->linkStatus = 0;
        }
        e->heartbeat.store(window);
        const int cutoff = getSubsRenewalCutoff(e);
        if (e->counter < cutoff / 2 || e->counter == cutoff || (e->mode.load() & 3) == 2) e->counter = -1;
        e->lastArrival = static_cast<int32_t>(now.tv_sec);
        e->lastArrivalMsec = static_cast<int32_t>(now.tv_usec / 1000);
        e->ackSent = 0;
    } else if (e->dataIn != nullptr) {
        ReturnToClientCycle.store(static_cast<int>(e->numBlks - e->blkNum));
        ++e->blkNum;
        e->chunkOffset += e->chunkLen;
        e->bytesLeft = e->inputBytes - e->chunkOffset;
    }
    e->chunkLen = nextChunkLen(e);
}

// A link that failed is told so at the next notification pass.
void markLinkFailed(ConTblEntry* e, int error)
{
    e->unchanged = 0;
    e->callbackDue = 1;
    e->pending = 1;
    e->heartbeat.store(1);
    e->linkStatus = static_cast<int16_t>(error);
    std::strncpy(e->statusText, cc2str(error), 32);
}

// After a send failed: the links of the row and kind are sent again, or
// marked failed when no connection could be had at all.
void resubmit(int row, int kind, int error, int socket)
{
    const bool connection = (kind & kConnectionKinds) != 0;
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr || e->fecIndex != row || e->transport != kind) continue;
        if (kospDebug.load()) dbglog("resubmit %.192s due to error <%d>", getLinkKey(e), error);
        if ((e->mode.load() & 6) && error != 38 && kind != 16 && kind != 32) e->heartbeat.store(kHeartbeatSend);
        if ((e->mode.load() & 7) == 0) e->mode.store(0);
        if (connection) {
            if (getTcpClnSck(e->connSocket, -1, -1) == nullptr) e->connSocket = 0;
            if (socket == 0 && (e->mode.load() & 7) != 0) {
                markLinkFailed(e, error);
                lastLnkErr.store(error);
                setLastStatus(cc2str(error), 32);
            }
        }
    }
}

// A link whose server has no usable address asks for it again before it is
// sent. On failure the link is black-listed and told, outside the table
// mutex; false when the mutex could not be had back.
// While this thread asks the network services for an address (a call,
// whose cycle comes back here), links without an address wait for a later
// pass rather than being black-listed.
bool reacquireAtLastMinute(int lid, ConTblEntry* e)
{
    if (networkProbeRunning()) return true;
    char context[33] = {}, server[33] = {}, device[65] = {}, property[65] = {};
    std::memcpy(context, e->context, 32);
    std::memcpy(server, e->expName, 32);
    std::memcpy(device, e->devName, 64);
    std::memcpy(property, e->prpName, 64);
    if (kospDebug.load() >= 1) dbglog("last minute address re-acquisition for %.16s", FecTbl[e->fecIndex].Name);
    int srvIndex = -1;
    const int row = locateExport(server, context, device, &srvIndex);
    if (row >= 0) {
        e->fecIndex = row;
        if (srvIndex >= 0) e->srvIndex = srvIndex;
        return true;
    }
    appendBlackLnkLst(context, server, device, property, 55);
    ReleaseSystemMutex(hLinkTblMutex);
    e->pending = 1;
    NotifyClient(lid, row < -1 ? -row : 55);
    return WaitForMutex(hLinkTblMutex, gSystemTick) == 0;
}

} // namespace

int getSubsRenewalCutoff(const ConTblEntry* e)
{
    if (e->renewalThreshold > 0) return e->renewalThreshold;
    int k = 1;
    if (e->counterStep > 1) k = e->counterStep;
    else if (e->pollRate >= 1 && e->pollRate <= 999) k = static_cast<int>(1000 / e->pollRate);
    return e->protocol < 6 && k >= 5 ? 40 : k * 10;
}

int SetSubscriptionRenewalThreshold(int lid, int percent)
{
    if (lid < 0 || lid >= conTblSlots()) return 63;
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr) return 58;
    if (percent < 10 || percent > 90) return 37;
    int k = 1;
    if (e->counterStep > 1) k = e->counterStep;
    else if (e->pollRate >= 1 && e->pollRate <= 999) k = static_cast<int>(1000 / e->pollRate);
    const int base = e->protocol < 6 && k >= 5 ? 240 : k * 60;
    e->renewalThreshold = std::max(10, base * percent / 100);
    feclog("renewal threshold for %.192s set to %d percent (%d remaining transfers)", getLinkKey(e), percent,
           e->renewalThreshold);
    return 0;
}

int GetSubscriptionRenewalThreshold(int lid, int* out)
{
    if (lid < 0 || lid >= conTblSlots()) return 63;
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr) return 58;
    if (out == nullptr) return 20;
    *out = e->renewalThreshold > 0 ? e->renewalThreshold : 16;
    return 0;
}

int SetVarimUserName(const char* name)
{
    std::lock_guard<std::mutex> lock(gUserNameLock);
    std::memset(gVarimUserName, 0, sizeof gVarimUserName);
    if (name != nullptr) std::strncpy(gVarimUserName, name, 16);
    gVarimUserNameRead.store(1);
    msglog(0, "VARIM username set to %.16s", gVarimUserName);
    return 0;
}

const char* GetVarimUserName() { return gVarimUserName; }

const char* checkUserName(const char* userName, const char* eqm)
{
    if (eqm == nullptr || strnicmp(eqm, "VIREVA", 6) != 0) return userName;
    if (!gVarimUserNameRead.exchange(1)) {
        const char* env = getenv("VARIM_USER");
        if (env != nullptr && gVarimUserName[0] == 0) {
            std::lock_guard<std::mutex> lock(gUserNameLock);
            std::strncpy(gVarimUserName, env, 16);
            msglog(0, "VARIM username set to %.16s", gVarimUserName);
        }
    }
    return gVarimUserName[0] != 0 ? gVarimUserName : userName;
}

int sendSubRequest(int row, int socket, int kind, const char* datagram, int size)
{
    // A copy: a re-acquired address rewrites the row meanwhile.
    FecTblEntry fec;
    if (!fecRowCopy(row, &fec)) return 63;
    std::memset(&gPeer, 0, sizeof gPeer);
    std::memcpy(gPeer.name, fec.Name, 16);
    gPeer.transport = kind;
    int port;
    int family = AF_INET;
    switch (kind) {
    case 4:
    case 256:
        port = gtTCPPort.load();
        gPeer.socket = socket;
        family = kind == 256 ? AF_INET6 : AF_INET;
        break;
    case 8:
    case 512:
        port = gtUDPPort.load();
        gPeer.socket = udpClnSck.load();
        family = kind == 512 ? AF_INET6 : AF_INET;
        break;
    case 64:
    case 1024:
        port = gtStrmPort.load();
        gPeer.socket = socket;
        family = kind == 1024 ? AF_INET6 : AF_INET;
        msglog(0, "Sending STREAM Subscription to %.16s", fec.Name);
        break;
    case 1: return 107;
    default:
        if (kospDebug.load() > 1) dbglog("FEC %.16s: acquire protocol", fec.Name);
        return 9;
    }
    if (!ipLoaded.load()) return 106;
    // A request to the network services goes to their group and port.
    if ((kind == 8 || kind == 512) && isNetworkServicesRow(row)) port = gtNetSrvPort.load();
    else port += fec.portOffset;
    if (sckadr_in(&gPeer.address, fec.netAdr, port, family) != 0) return 55;
    const int rc = sendIpData(&gPeer, datagram, size, 1, kind, 0, 0);
    if (rc != 0) {
        char address[48];
        msglog(rc, "Send Subscription to %s (%s) : %.32s", getPeerAddrStr(address, &gPeer), transportName(kind),
               cc2str(rc));
        return rc;
    }
    if (kospDebug.load() > 1) dbglog("FEC %.16s: sent subscription request", fec.Name);
    return 0;
}

const char* getPeerAddrStr(char* out, const PeerRecord* peer)
{
    switch (peer->transport) {
    case 1: return std::strcpy(out, "ipx addr illegal");
    case 16: return std::strcpy(out, "pipe addr illegal");
    case 32: return std::strcpy(out, "mmf addr illegal");
    case 4:
    case 8:
    case 64:
    case 256:
    case 512:
    case 1024:
        if (inetStrAdr(&peer->address, out, 1) == 0) return out;
        break;
    default: break;
    }
    return std::strcpy(out, "address unknown");
}

int getTcpConTblSocket(ConTblEntry* e, int kind, int* failure)
{
    if (gClientIsClosing.load() || e->connSocket != 0) return e->connSocket;
    const int shared = findTcpClnSck(e->fecIndex, kind);
    if (shared != 0) {
        e->connSocket = shared;
        e->transport = kind;
        msglog(0, "joining %s connection to %.256s", transportName(kind), getLinkKey(e));
    }
    // A connection taken up again is no longer idle.
    RemoveIdleConnection(GetIdleConnection(e->fecIndex, kind));
    if (e->connSocket != 0) return e->connSocket;
    const bool stream = (kind & 0x440) != 0;
    if (const int rc = connectTCP(e, stream ? gtStrmPort.load() : gtTCPPort.load(), kind); rc != 0) {
        if (failure != nullptr) *failure = rc;
        return 0;
    }
    msglog(0, "new %s connection to %.256s", transportName(kind), getLinkKey(e));
    const int element = std::max(1, GetFormatSize(e->formatOut));
    // One read takes what the socket holds (its receive buffer counts
    // twice the configured room): a large answer comes in few reads.
    const int readBytes = std::max(16384, 2 * max_clnrcvbuf.load());
    // The bucket is its receive thread's once listed: nothing is written
    // into it here.
    if (getBucket(e->connSocket, static_cast<int>(e->sizeOut) * element + 16384, readBytes, kind, e->protocol,
                  kClientSide, e->fecIndex) == nullptr) {
        msglog(0, "could not get TCP bucket for %.256s", getLinkKey(e));
        CloseConnectionSocket(e->connSocket, kind, 1);
        e->connSocket = 0;
        return 0;
    }
    e->transport = kind;
    return e->connSocket;
}

int prepSubRequest(int onlyFirst)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    const int mark = nConnectionTableEntries.load();
    if (gPackCursor >= mark) {
        gPackCursor = 0;
        return -1;
    }
    int row = -1;
    int level = 7;
    int budget = 1472;
    int blockHeader = 212;
    int end = 0;
    int blocks = 0;
    int kind = 0;
    int socket = 0;
    bool xferHeld = false;
    bool local = false;
    const char* userName = gUserName;
    for (int i = gPackCursor; i < mark; ++i) {
        if (onlyFirst && i > 0) break;
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr || e->protocol <= 4 || e->parentLink >= 1 || e->heartbeat.load() < kHeartbeatSend ||
            e->linkStatus == 113)
            continue;
        if (row < 0) {
            FecTblEntry fec{};
            fecRowCopy(e->fecIndex, &fec);
            char module[9] = {};
            copyModuleName(e->srvIndex, module);
            if (fec.TransProt == 0 || module[0] == 0) {
                if (e->nonexistCount >= 1 && !reacquireAtLastMinute(i, e)) return kPackMutexLost;
                continue;
            }
            gPackCursor = static_cast<uint16_t>(i + 1);
            row = e->fecIndex;
            level = e->protocol;
            blockHeader = blockHeaderSize(level);
            budget = (fec.TransProt & 1) ? 1466 : 1472;
            end = requestHeaderSize(level);
            std::memset(gDatagram, 0, static_cast<size_t>(budget));
            local = fec.TransProt == 16 || fec.TransProt == 32;
        } else if (e->fecIndex != row) {
            continue;
        }
        int linkKind;
        int linkSocket = 0;
        const int mode = e->mode.load();
        if ((mode & kModeConnect) && !local) {
            if (kind & kDatagramKinds) continue;
            if (e->connSocket == 0 && e->lastArrival == now.tv_sec) continue;
            linkKind = gAfInet.load() == AF_INET6 ? 256 : 4;
            int failure = 98;
            linkSocket = getTcpConTblSocket(e, linkKind, &failure);
            if (linkSocket == 0) {
                // No connection this second: the link is told the code of
                // the connect and tried again.
                e->lastArrival = static_cast<int32_t>(now.tv_sec);
                e->linkStatus = static_cast<int16_t>(failure);
                e->heartbeat.store(1);
                e->pending = 1;
                e->callbackDue = 1;
                if (e->mode.load() & kModeSyncNotify) NotifyClient(i, failure);
                continue;
            }
        } else if ((mode & kModeStream) && !local) {
            if (kind & kDatagramKinds) continue;
            linkKind = gAfInet.load() == AF_INET6 ? 1024 : 64;
            linkSocket = getTcpConTblSocket(e, linkKind);
            if (linkSocket == 0) continue;
        } else {
            if (kind & kConnectionKinds) continue;
            FecTblEntry fec{};
            fecRowCopy(row, &fec);
            linkKind = fec.TransProt;
        }
        if (kind != 0 && (linkKind != kind || linkSocket != socket)) continue;
        const int ext = (e->devNameExt != nullptr && e->chunkOffset == 0 && level >= 6) ? e->devNameExtSize : 0;
        // A later block of such a request announces more than it carries: a
        // block behind it would be read from the wrong place, so it ends the
        // datagram.
        const bool announcesMore = e->devNameExt != nullptr && e->chunkOffset != 0 && level >= 6;
        const int input = e->dataIn != nullptr ? static_cast<int>(e->chunkLen) : 0;
        const int pad = input & 1;
        // The extension and the pad byte count: a datagram never exceeds its
        // budget.
        if (end + blockHeader + ext + input + pad > budget) break;
        if (!xferHeld) {
            if (WaitForMutex(hXferMutex, gSystemTick) != 0) return -1;
            xferHeld = true;
        }
        kind = linkKind;
        socket = linkSocket;
        LinkRequestFields fields{};
        fillRequestFields(e, &fields);
        char eqm[9] = {};
        copyModuleName(e->srvIndex, eqm);
        prepOutgoingSubRequestHdr(level, &fields, eqm, input + pad, i, gDatagram + end);
        if ((fields.mode & 0x800) == 0) e->mode.fetch_and(static_cast<uint16_t>(~0x800));
        int at = end + blockHeader;
        if (ext > 0) {
            std::memcpy(gDatagram + at, e->devNameExt, static_cast<size_t>(ext));
            at += ext;
        }
        if (input > 0) {
            std::memcpy(gDatagram + at, e->dataIn + e->chunkOffset, static_cast<size_t>(input));
            at += input;
        }
        if (pad) gDatagram[at++] = 0;
        userName = checkUserName(userName, eqm);
        if (kospDebug.load() > 1)
            dbglog("prepare to request %.192s (hbt %u, mode %s)", getLinkKey(e), e->heartbeat.load(),
                   GetModeAsString(mode));
        if (isTraceLink(i)) {
            char text[48];
            std::snprintf(text, sizeof text, "send %.16s subscription request", GetModeAsString(mode));
            traceLinkOutput(e, "prepSubRequest", text);
        }
        if (kospDebug.load() >= 1)
            dbglog("subs %.192s (%u %d %.16s %u %d %.16s %u of %u) [%.16s] (%u ms): %s", getLinkKey(e), e->sizeOut,
                   e->formatOut, e->strTagOut, e->sizeIn, e->formatIn, e->strTagIn, e->blkNum, e->numBlks,
                   FecTbl[row].Name, e->pollRate.load(), GetModeAsString(mode));
        advanceSendingState(e, now);
        ++blocks;
        end = at;
        if (announcesMore || budget - end < blockHeader) break;
    }
    if (row < 0) {
        gPackCursor = 0;
        return -1;
    }
    int result = -1;
    if (blocks > 0 && kind != 0) {
        prepOutgoingRequestHdr(level, end, blocks, userName, GetUserType(), gDatagram);
        const int rc = sendSubRequest(row, socket, kind, gDatagram, end);
        if (rc == 0) {
            if (kind & kConnectionKinds) {
                for (int i = 0; i < mark; ++i) {
                    ConTblEntry* e = linkEntry(i);
                    if (e != nullptr && e->fecIndex == row && (e->mode.load() & 7) == 0) e->heartbeat.store(0);
                }
            }
            result = row;
        } else {
            resubmit(row, kind, rc, socket);
        }
    }
    if (xferHeld) ReleaseSystemMutex(hXferMutex);
    return result;
}

int checkSubscriptions(int onlyFirst)
{
    if (WaitForMutex(hLinkTblMutex, gSystemTick) != 0) {
        if (kospDebug.load() > 1) dbglog("checkSubscriptions: couldn't get link table mutex within %d msec", gSystemTick);
        if (!gClientIsClosing.load()) ReturnToClientCycle.fetch_add(1);
        return 132;
    }
    int rc;
    while ((rc = prepSubRequest(onlyFirst)) >= 0) {
    }
    // A failed re-acquisition may have left the mutex with another thread.
    if (rc == kPackMutexLost) return 132;
    ReleaseSystemMutex(hLinkTblMutex);
    return 0;
}

std::atomic<int> gLinksToSend{0};

int ensureSendRequest() { return gWaitingOnSelect.load() ? checkSubscriptions(0) : 0; }

int clientCycle()
{
    // Time probe marks; only a running probe pays for them.
    const auto probe = [](const char* mark) {
        if (ttimeprobe.load()) SystemTimeProbe(mark);
    };
    probe("client cycle entered");
    if (gClientCycleIdle.load()) {
        usleep(gSystemTick * 1000);
        return 0;
    }
    if (!gInitClientDone.load()) return 0;
    // The pass walks the link table: the client's close frees it only once
    // the pass is over, and a pass that begins during the freeing waits for
    // its end and finds the client closed.
    const LinkTableUse use;
    if (!gInitClientDone.load() || conTbl.load() == nullptr) return 0;
    if (WaitForMutex(hSystemClientMutex, 0) != 0) {
        sched_yield();
    } else {
        gHasSystemClientMutex.store(1);
        // New requests go out first, and the look for input after the send
        // waits for their answers: a look before it would only cost a call
        // to the system. Input that came meanwhile is read there as well.
        bool received = false;
        probe("client cycle check local pipes");
        if (gLinksToSend.exchange(0) != 0) ReturnToClientCycle.store(0);
        else received = doIPConsumer() != 0;
        checkSubscriptions(0);
        enterDeferredLinkMessage();
        // What the first receive brought has its callbacks due now: the
        // second does not wait, or a send in between (an acknowledgement
        // clears the flag) would hold them back for a whole time-out.
        if (received) ReturnToClientCycle.fetch_add(1);
        doIPConsumer();
        if (needToAcknowledge.exchange(0)) checkSubscriptions(0);
        probe("client cycle check activity");
        checkConnections();
        gHasSystemClientMutex.store(0);
        ReleaseSystemMutex(hSystemClientMutex);
    }
    probe("client cycle check notifications");
    checkClientNotification();
    callDeferredWildcardOwners();
    checkAccessLockItems();
    probe("client cycle returning");
    return 0;
}

int initClient()
{
    if (gInitClientDone.load()) return 0;
    InitSystemMutexSet();
    if (WaitForMutex(hSystemClientMutex, -1) != 0) {
        feclogEx(2, "cannot initialize client resources : wait for client mutex failed!");
        return 81;
    }
    gHasSystemClientMutex.store(1);
    int rc = 0;
    if (!gInitClientDone.load()) {
        installClientHooks();
        gClientIsClosing.store(0);
        feclog("initializing client resources");
        if (const char* c = getenv("KOSP_CONSOLE")) foregroundTTY.store(strtobool(c) ? 1 : 0);
        if (const char* t = getenv("KOSP_TRANSPORT"); t != nullptr && strnicmp(t, "TCP", 3) == 0)
            useConnectedSockets.store(1);
        if (const char* d = getenv("KOSP_DEBUG")) {
            kospDebug.store(std::max(0, atoi(d)));
            if (kospDebug.load() > 0) foregroundTTY.store(1);
        }
        if (const char* q = getenv("KOSP_QUEUEDEPTH")) SetClnRecvQueueDepth(atoi(q));
        getSrvIPAddr();
        time_t unset = 0;
        gSystemStartupTime.compare_exchange_strong(unset, time(nullptr));
        whoami(gUserName);
        rc = kosp::client::detail::allocateLinkTable();
        if (rc == 0) rc = initFecTable();
        if (rc == 0) rc = initClientTransport();
        if (rc == 0 && !clnWorkAreaReady()) {
            feclogEx(2, "Client Work Space not allocated !!");
            rc = 12;
        }
        // A console program asked to close down cleanly on Ctrl-C and SIGTERM.
        if (rc == 0 && gCatchConsoleBreak.load()) catchBreakSignals();
        if (rc != 0) feclogEx(2, "initializing client resources failed : %.32s", cc2str(rc));
        else gInitClientDone.store(1);
    }
    gHasSystemClientMutex.store(0);
    ReleaseSystemMutex(hSystemClientMutex);
    return rc;
}

int initClientTransport()
{
    if (const char* s = getenv("KOSP_STANDALONE")) gSystemRunningStandAlone.store(stricmp(s, "TRUE") == 0);
    // Links carry no structures of the protocol's own without the layouts,
    // but plain links work: the client starts all the same.
    if (const int rc = initControlStructs(); rc != 0)
        feclogEx(2, "cannot initialize control structs : %.32s", cc2str(rc));
    if (const int rc = initClnWorkArea(clnWorkAreaSize.load()); rc != 0) return rc;
    return initIPClient(0);
}

int SetClnRecvQueueDepth(int depth)
{
    gClnRecvQueueDepth.store(depth < 0 ? 0 : depth);
    return depth;
}

std::atomic<double> gSyncTolerance{0.1};

void SetSynchronizationTolerance(double seconds)
{
    if (seconds >= 0.1) gSyncTolerance.store(seconds);
}
double GetSynchronizationTolerance() { return gSyncTolerance.load(); }

namespace {

// Closes the link; callersData tells whether its caller's buffer may still
// be read (a close of every link at once may find it gone: a program may
// drop its buffers before it closes the client).
void closeLink(int lid, bool callersData)
{
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr) return;
    if (!isENSCall(e->expName))
        msglog(0, "/%.32s/%.32s/%.64s[%.64s] : closing link [%d] (cbId: %d)", e->context, e->expName, e->devName,
               e->prpName, lid, e->cbId);
    // A server shows the link errors of its links: a closed link has none.
    if (gIsRunningAsServer.load() && gAutoLinkErrorAlarms.load()) clearFecLinkErrorAlarm(lid);
    // A link told that its data is static keeps them: closed, it stays as
    // a local link that sends nothing (also a channel of an array).
    const auto staticOnClose = [](ConTblEntry* link) {
        if ((link->linkStatus & 0xfff) != 170) return false;
        if (!link->inCallback.load()) return true;
        link->linkStatus = 0;
        return false;
    };
    const auto keepStatic = [](ConTblEntry* link, bool wasStatic) {
        if (!wasStatic || link->heartbeat.load() == kHeartbeatSend) return;
        link->mode.store(kModeRegister);
        link->heartbeat.store(0);
        link->linkStatus = 0;
    };
    bool wasStatic = staticOnClose(e);
    if (e->grouped) removeLinkFromGroup(lid);
    releaseLinkWatchdog(e);
    if (e->mcaChannel > 0 && e->mcaEntry != nullptr) {
        closeMcaChannel(lid, e);
        keepStatic(e, wasStatic);
        return;
    }
    if (e->parentLink <= 0 && e->dependents != nullptr) {
        // Its dependents keep receiving: the parent stays, suspended, with a
        // buffer of its own that takes over what the caller's holds: an
        // answer delivered there may not be told yet, or its telling may run
        // on another thread now; that telling reads the new buffer for the
        // dependents, and for the links that join once it is done, and must
        // find the answer there, not zeros. Else a link that joins waits for
        // the parent's next answer.
        e->suspended = 1;
        e->callbackDue = 0;
        if (e->ownsBuffer == 0 && e->outBufferSize > 0) {
            uint32_t owned = 0;
            void* own = allocLinkOutput(e->outBufferSize, e->formatOut, &owned);
            if (own != nullptr) {
                LockLinkData();
                // A link closed before no longer holds its caller's buffer.
                if (callersData && (e->mode.load() & 7) != 0)
                    copyLinkOutput(own, owned, e->dataOut, linkCopyBytes(e), e->formatOut);
                e->notified = 0;
                e->dataOut = own;
                e->ownsBuffer = owned;
                UnlockLinkData();
            }
        }
        return;
    }
    if (e->parentLink > 0) {
        const int parentId = e->parentLink;
        removeDependentLink(lid);
        ConTblEntry* parent = linkEntry(parentId);
        // The callback first: a notifier that still finds it read the
        // reference before it was cleared.
        e->callback = nullptr;
        e->userData = nullptr;
        e->callbackDue = 0;
        e->notified = 0;
        e->refForm = 0;
        if (parent == nullptr || parent->dependents != nullptr || !parent->suspended) return;
        // The parent was closed (and logged) when it was suspended: the
        // rest of its close is done here, in the link's place.
        parent->suspended = 0;
        lid = parentId;
        e = parent;
        wasStatic = staticOnClose(e);
    }
    closeWildcardMembers(e);
    const int low = e->mode.load() & 7;
    if (low != kModeCancel && low != kModeSingle) {
        leaveServerMulticastGroup(e);
        int mode = e->mode.load() & kModeNetwork;
        if (e->connSocket != 0) mode |= (e->transport == 4 || e->transport == 256) ? kModeConnect : kModeStream;
        e->mode.store(static_cast<uint16_t>(mode));
        if (low == kModeDataChange || low == kModeTimer) e->heartbeat.store(kHeartbeatSend);
        e->blocksReceived = 0;
        e->bytesReceived = 0;
        e->nonexistCount = 0;
    }
    if (e->linkStatus == 55) {
        e->heartbeat.store(0);
        e->mode.store(0);
    }
    e->callback = nullptr;
    e->userData = nullptr;
    e->mcaEntry = nullptr;
    e->callbackDue = 0;
    e->notified = 0;
    e->refForm = 0;
    if (e->glbIndex > 0) {
        const int index = e->glbIndex - 1;
        e->glbIndex = 0;
        if (GlbTblEntry* g = glbTbl != nullptr && index < nglobals.load() ? glbTbl[index] : nullptr;
            g != nullptr && g->linkIndex == lid + 1)
            g->linkIndex = 0;
        CloseGlobalLink(index);
    }
    keepStatic(e, wasStatic);
}

} // namespace

void _closeLink(int lid) { closeLink(lid, true); }

namespace {

// Whether a link waits to be packed (as the packing picks them).
bool requestDue()
{
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        const ConTblEntry* e = linkEntry(i);
        if (e != nullptr && e->protocol > 4 && e->parentLink < 1 && e->heartbeat.load() >= kHeartbeatSend &&
            e->linkStatus != 113)
            return true;
    }
    return false;
}

// Packing rounds until the cancels are out. A round that leaves nothing
// to come counts, also one that found the table or the send path busy (the
// closing client does not ask for another pass): so the rounds go on, up to
// one per link, and a busy moment does not keep the cancels back.
void sendCancels()
{
    int counted = 0;
    const int limit = std::max(1, nConnectionTableEntries.load());
    for (int round = 0; round < 4 * limit && counted < limit; ++round) {
        checkSubscriptions(0);
        const int rest = ReturnToClientCycle.load();
        if (rest == 0) {
            ++counted;
            // Further rounds would find nothing to send.
            if (!requestDue()) break;
            continue;
        }
        if (rest & 1) usleep(20000);
        ReturnToClientCycle.store(0);
        if (counted == 0) break;
    }
}

// Closes the links of the protocol levels that send requests, with the
// globals links or without them, and sends the cancels.
void closeLinks(bool withGlobals)
{
    // A user of the table: a reset on another thread frees no entry before
    // the closes and their cancels are done.
    const LinkTableUse use;
    // Under the table's lock, as CloseLink closes one: a server's stop may
    // reset the kernel on its cycle thread meanwhile, which frees the
    // entries under that lock.
    const bool tableLocked = WaitForMutex(hLinkTblMutex, -1) == 0;
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e != nullptr && (withGlobals || e->glbIndex < 1) && e->protocol > 4) closeLink(i, false);
    }
    // As after CloseLink, the callers may free their buffers once this
    // returns: a delivery that began before the closes holds the data lock
    // until it has written (the table's lock goes before it, as there).
    if (LockLinkData() == 0) UnlockLinkData();
    if (tableLocked) ReleaseSystemMutex(hLinkTblMutex);
    sendCancels();
}

} // namespace

int CloseClientLinks()
{
    closeLinks(false);
    // A stop closes the links while the cycle thread may still walk the
    // globals table: it is emptied under the table's lock.
    const bool locked = WaitForMutex(hSystemGlobalsUpdateMutex, -1) == 0;
    flushGlobalsTable(0);
    if (locked) ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    return 0;
}

int CloseClientsEx(int freeResources, int keepLinks)
{
    gClientIsClosing.store(1);
    stopGlobalsThread(glbClnSck.load());
    stopGlobalsThread(mcastClnSck.load());
    // A receiver inside an update waits for the globals mutex: the join of
    // the freed transport must not wait for it under that mutex.
    if (freeResources) joinClientReceiveThreads();
    if (nConnectionTableEntries.load() > 0) dumpMsgTableToFile();
    if (!keepLinks) {
        // The globals links too: each leaves its globals entry (and that
        // entry's multicast group) before the table is emptied. A close
        // takes the link table's lock, then the globals lock: so here, as
        // everywhere, before the globals lock is held.
        if (conTbl.load() != nullptr) closeLinks(true);
        else nConnectionTableEntries.store(0);
    }
    // The table is freed below under its lock, which goes before the
    // globals lock (as in a close). Before both, the freeing is made a
    // change of the whole table: a cycle pass under way on another thread
    // (a program's cycle thread) ends first, one that begins meanwhile
    // waits and finds the client closed, and a reset on another thread
    // does not walk the table while it is freed.
    std::optional<WholeTableChange> change;
    if (freeResources && !keepLinks) change.emplace();
    const bool tableLocked = freeResources && !keepLinks && WaitForMutex(hLinkTblMutex, -1) == 0;
    if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) != 0) {
        if (tableLocked) ReleaseSystemMutex(hLinkTblMutex);
        return 132;
    }
    if (!keepLinks) {
        flushGlobalsTable(freeResources);
        // The array links are closed: their entries go with them.
        if (WaitForMutex(hMcaLinkMutex, -1) == 0) {
            kosp::client::detail::rmvMcaLinkList();
            ReleaseSystemMutex(hMcaLinkMutex);
        }
    }
    if (freeResources) {
        closeIPClients();
        if (!keepLinks) kosp::client::detail::freeLinkTable();
    }
    nConnectionTableEntries.store(0);
    if (char pipe[32] = {}; kosp::hooks::getIpcPipeName(pipe) == 0) kosp::hooks::closeIpcPipe(pipe);
    gInitClientDone.store(0);
    if (hNotificationSemaphore.load() != nullptr) ReleaseSystemSemaphore(hNotificationSemaphore.load());
    const int rc = ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    if (tableLocked) ReleaseSystemMutex(hLinkTblMutex);
    return rc;
}

int CloseClients(int freeResources) { return CloseClientsEx(freeResources, 0); }

namespace {

// The console keywords of the client's switches.
void registerClientConsoleRows()
{
    using namespace kosp::console;
    registerSetRow({"lockout", set_rank::lockout, [](const char*, const char* v) {
                        gClnCommunicationLockout.store(getBinaryValueFromString(v));
                        ttyoutput("Communication lockout set to %s", truth(gClnCommunicationLockout.load()));
                        return 0;
                    }});
    registerSetRow({"suspendcallbacks", set_rank::suspendcallbacks, [](const char*, const char* v) {
                        if (getBinaryValueFromString(v)) {
                            SetSuspendCallbacks(1);
                        } else {
                            ResetSuspendCallbacks();
                        }
                        ttyoutput("suspend callbacks set to %s", truth(GetSuspendCallbacks()));
                        return 0;
                    }});
    registerSetRow({"badpackets", set_rank::badpackets, [](const char*, const char* v) {
                        gBadPacketCnts.store(static_cast<unsigned>(rowNumber(v, true)));
                        ttyoutput("bad packet counts set to %d", static_cast<int>(gBadPacketCnts.load()));
                        return 0;
                    }});
    registerSetRow({"clientidle", set_rank::clientidle, [](const char* a, const char* v) {
                        gClientCycleIdle.store(getBinaryValueFromString(v));
                        ttyoutput("Client Cycle Idle : %s", truth(gClientCycleIdle.load()));
                        setInCommandLog(a, v);
                        return 0;
                    }});
    registerGetRow({"lockout", get_rank::lockout, RowCondition::None, [](const GetRequest&) {
                        ttyoutput("Communication lockout %s", truth(gClnCommunicationLockout.load()));
                    }});
    registerGetRow({"suspendcallbacks", get_rank::suspendcallbacks, RowCondition::None, [](const GetRequest&) {
                        ttyoutput("suspend callbacks set to %s", truth(GetSuspendCallbacks()));
                    }});
    registerGetRow({"badpackets", get_rank::badpackets, RowCondition::None, [](const GetRequest&) {
                        ttyoutput("bad packet counts: %d", static_cast<int>(gBadPacketCnts.load()));
                    }});
    registerGetRow({"clientidle", get_rank::clientidle, RowCondition::None, [](const GetRequest&) {
                        ttyoutput("Client Cycle Idle : %s", truth(gClientCycleIdle.load()));
                    }});
}

} // namespace

void installClientHooks()
{
    using namespace kosp;
    registerClientConsoleRows();
    registerFilterLinkRows();
    registerWildcardRows();
    registerLinkListings();
    registerSupervisionConsoleRows();
    registerAddressConsoleRows();
    registerProcessListings();
    hooks::execLink.install([](const char* name, const char* property, DTYPE* out, DTYPE* in, int access, int timeout) {
        return ExecLinkEx(name, property, out, in, access, timeout);
    });
    hooks::initClient.install(initClient);
    hooks::clientCycle.install(clientCycle);
    hooks::closeClientLinks.install(CloseClientLinks);
    hooks::closeClients.install(CloseClients);
    hooks::clientHasWork.install([] { return nConnectionTableEntries.load() > 0 || glbClnSck.load() > 0 ? 1 : 0; });
    hooks::clientHasLinks.install([] { return nConnectionTableEntries.load() > 0 ? 1 : 0; });
    hooks::clientIsClosing.install([] { return gClientIsClosing.load(); });
    hooks::clientUsesIPv6.install([] { return gAfInet.load() == AF_INET6 ? 1 : 0; });
    hooks::mcastWorkArea.install([](int* size) {
        // The size before the area: an area is never smaller than a size
        // read before it.
        *size = clnWorkAreaSize.load();
        return mcstWorkArea.load();
    });
    hooks::doProcessData.install([](int stream, const char* data, int length, const sockaddr* from, int kind,
                                    const char* name) { doProcessData(stream, data, length, from, kind, name); });
    hooks::processTCPDataPacket.install([](int socket, const char* data, int length, const sockaddr* from, int kind) {
        processTCPDataPacket(socket, data, length, from, kind);
    });
    hooks::processTCPDataStream.install([](TcpBucket* b, int length) { processTCPDataStream(b, length); });
    hooks::keepConnectionThread.install(kosp::client::detail::keepConnectionThread);
    hooks::closeClientSocket.install([](int socket) { kosp::client::detail::closeClientConnection(socket); });
    hooks::failLinksOnSocket.install([](int socket) {
        // The connection broke: its links lose it and read "net read
        // error". A single call is over: it is told so at once (a waiting
        // caller instead of at its time-out) and its link canceled; a
        // subscription is sent again when its window has passed.
        for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
            ConTblEntry* e = linkEntry(i);
            if (e == nullptr || e->connSocket != socket) continue;
            e->connSocket = 0;
            e->linkStatus = 28;
            std::strncpy(e->statusText, cc2str(28), 32);
            if ((e->mode.load() & 7) != kModeSingle) continue;
            markLinkFailed(e, 28);
            e->mode.store(0);
            if (e->syncWait.load() && e->callback == _cbExecLink) {
                // Told here, not again by the cycle: the released caller
                // may already wait on the slot for its next call.
                e->pending = 0;
                e->callbackDue = 0;
                _cbExecLink(i, 28);
            }
        }
    });
    hooks::clearLinkSockets.install([](int socket) {
        for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
            ConTblEntry* e = linkEntry(i);
            if (e != nullptr && e->connSocket == socket) e->connSocket = 0;
        }
    });
    installLinkInterfaceHooks();
    installGlobalsHooks();
    hooks::flushLinkAddressLists.install(flushLinkAddressLists);
    for (const char* keyword : {"relinks", "coercions"}) {
        console::registerGetRow({keyword, keyword[0] == 'r' ? console::get_rank::relinks : console::get_rank::coercions,
                                 console::RowCondition::Links, [](const console::GetRequest&) {
                            dumpRelinkTable();
                            ttyoutput("%s", "");
                        }});
    }
    hooks::linkServerName.install([](int lid, char* out) {
        ConTblEntry* e = lid >= 0 && lid < nConnectionTableEntries.load() ? linkEntry(lid) : nullptr;
        if (e == nullptr || e->fecIndex < 0 || FecTbl == nullptr || e->fecIndex >= numFecTblEntries.load()) return 0;
        std::memcpy(out, FecTbl[e->fecIndex].Name, 16);
        return 1;
    });
}

namespace kosp::client::detail {

void resetClientCycleState()
{
    resetLinkTableState();
    resetLinkInterfaceState();
    resetCallbackGroupState();
    resetSupervisionState();
    resetClientTransportState();
    resetIncomingState();
    resetGlobalsState();
    resetTriggerState();
    needToAcknowledge.store(0);
    gClientCycleIdle.store(0);
    gClientIsClosing.store(0);
    gWaitingOnSelect.store(0);
    gLinksToSend.store(0);
    gInitClientDone.store(0);
    lastLnkErr.store(0);
    lastLnkErrSrc.store(0);
    setLastStatus("");
    std::memset(gVarimUserName, 0, sizeof gVarimUserName);
    gVarimUserNameRead.store(0);
    gPackCursor = 0;
    gRequestCounter = 0;
    gSyncTolerance.store(0.1);
}

} // namespace kosp::client::detail
