/*
 * Calls the modules behind the due contracts and gets their answers to the consumers. A pass of
 * doScheduler first walks the contract table: it ends abandoned contracts, calls the due ones
 * through doContract, compares each answer with the previous one and sets status bits on the
 * consumers that are owed something. It then runs doDelivery until StaleData, the count that links
 * the two halves, is zero, and last signals what was delivered. A full pass holds
 * hSystemKernelMutex throughout; a pass for a single contract does not take it here. Separately, a
 * list of access deadbands limits how soon and by whom a property may be accessed again.
 */
#include <sched.h>
#include <unistd.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "kosp/net/datagram_batch.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/kernel_detail.h"
#include "kosp/server/model/redirection.h"

namespace kosp::server {

std::atomic<int> gClientMisses{0};
std::atomic<int> gSynchronizeContracts{1};
std::atomic<int> gContractMisses{0};
std::atomic<int> gContractDelays{0};
std::atomic<int> gBurstLimitReachedCount{0};

namespace {

timeval gLastSchedulerTime{};

// Access deadbands, filled by the exports configuration.
struct DeadbandEntry {
    // Only the first six characters are stored and compared, so the field stays zero-terminated.
    char module[8];
    char property[64];
    int deadband;
    int mask;
    // A name of 16 characters leaves no terminator, so reads of this field must be bounded to 16,
    // as the compare and the dump do.
    char user[16];
    sockaddr_storage address;
    // Zero seconds mean that no access has been accepted yet; the user and the address have no
    // meaning until then.
    timeval last;
};
std::vector<DeadbandEntry>& prpDbaLst()
{
    // Allocated once and not destroyed, so the list stays usable while other static objects are
    // torn down at exit.
    static auto* list = new std::vector<DeadbandEntry>();
    return *list;
}

bool hasOutput(const ContractListEntry* c) { return c->outputSize > 0; }

constexpr int kAckRenewals = 10;

// Consumers whose client the client table no longer holds are dropped from
// every contract: nothing could be delivered to them. Their client records
// are gone, so only the contracts are named. known is the client table of
// this pass, sorted; it is taken at the first need.
void dropVanishedClients(const ContractListEntry* c, std::vector<const ClnTblEntry*>& known)
{
    // The client table must not change between taking the snapshot and comparing with it. If the
    // mutex cannot be had, nothing is dropped.
    if (WaitForMutex(hClientTableMutex, -1) != 0) return;
    if (known.empty()) {
        for (int i = 0; ClnTbl != nullptr && i < nconsumers.load() && i < ClientListCapacity; ++i)
            known.push_back(ClnTbl[i]);
        std::sort(known.begin(), known.end());
    }
    // The vanished clients are collected first because the sweep below deletes consumers from this
    // contract's list too, which would pull the list from under this walk. The pointers are only
    // compared, not followed, since their records are gone. A client listed twice is harmless: its
    // second sweep finds nothing.
    std::vector<const ClnTblEntry*> gone;
    for (const ContractConsumer* k = c->consumers; k != nullptr; k = k->next)
        if (k->client != nullptr && !std::binary_search(known.begin(), known.end(), k->client))
            gone.push_back(k->client);
    for (const ClnTblEntry* client : gone)
        for (int i = 0; i < ncontracts.load(); ++i) {
            ContractListEntry* x = ContractList[i];
            if (x == nullptr) continue;
            // Walks by the address of the link, so the head and inner nodes are unlinked alike.
            // After a removal the link already points to the next node and must not be advanced.
            for (ContractConsumer** link = &x->consumers; *link != nullptr;) {
                if ((*link)->client != client) {
                    link = &(*link)->next;
                    continue;
                }
                ContractConsumer* dropped = *link;
                *link = dropped->next;
                delete dropped;
                --x->nconsumers;
                // A delivery counted for the dropped consumer will not take place; the count stops
                // at zero.
                if (x->deliveriesInProgress > 0) --x->deliveriesInProgress;
                char key[256];
                feclog("remove phantom client from contract %.256s : not found in client table", getContractKey(key, i));
            }
        }
    ReleaseSystemMutex(hClientTableMutex);
}

} // namespace

namespace detail {
void resetScheduler()
{
    gClientMisses = 0;
    gSynchronizeContracts = 1;
    gContractMisses = gContractDelays = gBurstLimitReachedCount = 0;
    gLastSchedulerTime = timeval{};
    prpDbaLst().clear();
}
const timeval& lastSchedulerTime() { return gLastSchedulerTime; }
void freeAccessDeadbands()
{
    // The swap gives the memory back, whereas clear() in resetScheduler keeps the capacity.
    std::vector<DeadbandEntry>().swap(prpDbaLst());
}
} // namespace detail

namespace {
// The access-deadband entry of a module's property, or null.
DeadbandEntry* getPrpDbaItem(const char* module, const char* property)
{
    // The module name is matched by case over six characters, the property without regard to case
    // over 64.
    for (DeadbandEntry& e : prpDbaLst())
        if (std::strncmp(e.module, module, 6) == 0 && strnicmp(e.property, property, 64) == 0) return &e;
    return nullptr;
}
} // namespace

int addPrpDbaItem(const char* module, const char* property, int access, int deadband)
{
    if (module == nullptr || property == nullptr) return cc::parameter_error;
    if (access == 0) access = ACC_WRITE;
    // A known property is updated in place and keeps its last user and time. A deadband of 0 given
    // here changes the entry but does not remove it.
    if (DeadbandEntry* e = getPrpDbaItem(module, property)) {
        e->deadband = deadband;
        e->mask = access;
        return 0;
    }
    // Without a positive deadband there is nothing to limit, so no new entry is made.
    if (deadband <= 0) return 0;
    DeadbandEntry e{};
    std::strncpy(e.module, module, 6);
    fillField(e.property, sizeof e.property, property);
    e.deadband = deadband;
    e.mask = access;
    try {
        prpDbaLst().push_back(e);
    } catch (const std::bad_alloc&) {
        return cc::out_of_server_memory;
    }
    return 0;
}

void dumpPrpDbaList()
{
    const std::vector<DeadbandEntry>& list = prpDbaLst();
    if (list.empty()) {
        ttyoutput("there are no registered deadband access properties!\n");
        return;
    }
    ttyoutput("current deadband access:\n");
    ttyoutput("    (-EQM--)         Property : deadband, applies to, last access\n");
    for (const DeadbandEntry& e : list) {
        char when[32] = "none";
        if (e.last.tv_sec != 0) {
            const time_t t = e.last.tv_sec;
            tm local{};
            localtime_r(&t, &local);
            std::strftime(when, sizeof when, "%d.%m.%Y %H:%M:%S", &local);
        }
        char address[64] = "";
        if (e.last.tv_sec != 0) detail::addressText(e.address, address, sizeof address, true);
        ttyoutput("    (%.6s) %16.64s : %5d ms, %11s, %.26s %.16s %.40s\n", e.module, e.property, e.deadband,
                  GetAccessAsString(e.mask), when, e.user, address);
    }
}

// Decides whether an access may go ahead and, if so, records it as the last one; a refused access
// leaves the record as it was. With a deadband of 500 ms, a call 200 ms after the last gets
// operation_busy whoever makes it. After 30 s the same user from the same address passes, while
// another caller gets 165 until 60 s have gone by. Properties without an entry, and access kinds
// outside the mask, pass unrecorded.
int isPastDeadband(const char* module, const char* property, int access, const ClnTblEntry* caller)
{
    if (DeadbandEntry* found = getPrpDbaItem(module, property)) {
        DeadbandEntry& e = *found;
        if (!(access & e.mask)) return 0;
        if (e.last.tv_sec != 0) {
            if (detail::elapsedMs(e.last, thisCycleTime) < e.deadband) return cc::operation_busy;
            const bool same = caller != nullptr && std::strncmp(e.user, caller->peer.name, 16) == 0 &&
                              detail::sameAddress(e.address, reinterpret_cast<const sockaddr*>(&caller->peer.address));
            if (!same && thisCycleTime.tv_sec - e.last.tv_sec < 60) return 165;
        }
        if (caller != nullptr) {
            std::memcpy(e.user, caller->peer.name, 16);
            e.address = caller->peer.address;
        }
        // The time is that of the current cycle, not of the call, so two accesses within one cycle
        // are 0 ms apart.
        e.last = thisCycleTime;
        return 0;
    }
    return 0;
}

// Runs one pass over all contracts, or over the single contract given as only. Caller 0 is the
// server cycle and is the one that updates the cycle state; caller 2 comes from a property
// schedule and leaves out contracts on a separate thread. A full pass returns call_not_ready if
// the kernel mutex is not free within waitMs.
int doScheduler(timeval* time, int waitMs, int caller, ClnTblEntry* client, ContractListEntry* only)
{
    if (caller == 0) gServerCycleState.store(6);
    if (only == nullptr) {
        if (WaitForMutex(hSystemKernelMutex, waitMs) != 0) return cc::call_not_ready;
        gettimeofday(&gLastSchedulerTime, nullptr);
    }
    int active = 0;
    bool offsetCorrected = false;
    std::vector<const ClnTblEntry*> knownClients;
    // The count is read once, so contracts appended by a handler during the walk wait for the next
    // pass.
    const int n = ContractList != nullptr ? ncontracts.load() : 0;
    for (int i = only != nullptr ? only->index : 0; i < n; ++i) {
        ContractListEntry* c = ContractList[i];
        if (c == nullptr || c->state == CS_AVAILABLE) {
            if (only != nullptr) break;
            continue;
        }
        if (c->state == CS_ACTIVE) ++active;
        if (caller == 2 && c->separateThread) continue;
        // A pass that a handler asked for runs inside the handler's call:
        // that contract is neither called again nor removed under it. Its
        // result and its clients are the outer pass's.
        if (detail::OpenCall::isOpen(c)) {
            if (only != nullptr) break;
            continue;
        }
        timeval now;
        gettimeofday(&now, nullptr);
        if (c->state == CS_ACTIVE && c->nconsumers == 0) {
            // Ending: a last call for a contract that was to be delivered
            // once; a not-ready answer is retried on the next pass.
            if ((c->c.access & kAccSingleDelivery) && doContract(c, 1) == cc::call_not_ready) {
                if (only != nullptr) break;
                continue;
            }
            if (kospDebug.load() >= 2) {
                char key[256];
                dbglog("[%d] %.256s going out of scope with no clients", i, getContractKey(key, i));
            }
            if (removeContractTableEntry(i) == 0) ++nExpiredContracts;
            if (only != nullptr) break;
            continue;
        }
        // The mark set by markContracts is taken only after the checks above, so a contract
        // skipped there keeps its mark for a later pass.
        detail::takeDueMark(c);
        int elapsed = detail::elapsedMs(c->lastCall, now);
        bool setBack = false;
        if (elapsed < 0) {
            // The system clock was set back: data time stamps keep running
            // on when the server applies an offset of whole seconds.
            c->lastCall = now;
            // Corrected once per pass, since all contracts see the same clock step. With an offset
            // of 3 s and an elapsed time of -1500 ms the new offset is 4.5 s.
            if (!offsetCorrected && static_cast<long long>(gDataTimeStampOffset.load()) != 0) {
                offsetCorrected = true;
                const double offset = gDataTimeStampOffset.load() - elapsed / 1000.0;
                gDataTimeStampOffset.store(offset);
                feclog("synchronization correction (applied): system clock set back %d msec -> adjust data timestamp "
                       "offset to %g",
                       -elapsed, offset);
            }
            // Exactly one interval makes the contract due now without counting as a missed
            // schedule, which takes two.
            elapsed = c->interval;
            setBack = true;
        }
        if (elapsed < c->interval) {
            if (only != nullptr && (c->lastCode.load() & 0x4000)) renegotiateContract(c, c->lastCode.load());
            if (only != nullptr) break;
            continue;
        }
        // An expired contract without consumers lingers for more than three intervals, for example
        // 3000 ms at an interval of 1000, before its entry is removed.
        if (c->state == CS_EXPIRED && c->nconsumers == 0) {
            if (elapsed > 3 * c->interval && removeContractTableEntry(i) == 0) ++nExpiredContracts;
            if (only != nullptr) break;
            continue;
        }
        // At an interval of 1000 ms, a call 2100 ms after the last is counted as missed. A last
        // call time near zero belongs to a contract with no real earlier call, and gaps above
        // 65534 ms are not counted.
        if (elapsed <= 65534 && c->interval > 0 && elapsed >= 2 * c->interval && c->lastCall.tv_sec > 2) {
            char key[256];
            msglog(0, "[%d] %.256s missed last schedule (%d vs %d)", i, getContractKey(key, i), elapsed,
                   2 * c->interval);
            ++c->misses;
            ++gContractMisses;
            sendSignals(c, SIG_MISSED, c->pendingStatus);
        }
        // The module is not called again while a consumer still has a status to be delivered from
        // the previous answer. Vanished clients are dropped first, as their status would otherwise
        // hold the contract up for good.
        if (c->deliveriesInProgress > 0) {
            dropVanishedClients(c, knownClients);
            bool pending = false;
            for (ContractConsumer* k = c->consumers; k != nullptr; k = k->next) pending = pending || k->status != 0;
            if (pending) {
                if (kospDebug.load() >= 2) {
                    char key[256];
                    dbglog("[%d] %.256s still pending", i, getContractKey(key, i));
                }
                sendSignals(c, SIG_PENDING, c->lastCode.load());
                ++StaleData;
                ++c->delays;
                ++gContractDelays;
                if (only != nullptr) break;
                continue;
            }
            c->deliveriesInProgress = 0;
        }
        // A contract thread that still runs writes the call's results and
        // reads its access bits and flags: they stay as they were handed to
        // it until its result is in.
        const bool handedOff = c->threadRuns.load() > 0;
        // Kept across not-ready answers and cleared once a result is in, so it measures the whole
        // time the call has been open.
        if (c->callStart.tv_sec == 0) c->callStart = now;
        timeval stampTime = now;
        // Intervals of whole seconds are stamped on the second. The stamp also becomes lastCall,
        // which keeps the schedule aligned: a call at 12.345 s counts as 12.000, so the next is
        // due at 13.000 and not at 13.345.
        if (!handedOff && c->interval > 0 && c->interval % 1000 == 0 && c->returnedSize < gPacketMtu.load() - 56 &&
            gSynchronizeContracts.load() && now.tv_usec / 1000 < 2000 - 2 * gSystemTick)
            stampTime.tv_usec = 0;
        SetDataTimeStamp(PutDataTimeStampU(stampTime.tv_sec, static_cast<int>(stampTime.tv_usec),
                                           gDataTimeStampOffset.load()));
        // The sole consumer is on its last renewal, so this call is marked as the single delivery.
        // Flag 4, set below after a not-ready answer, keeps a retry from being marked again.
        if (!handedOff && c->nconsumers == 1 && c->consumers != nullptr && c->consumers->renewal == 1 &&
            !(c->flags & 4)) {
            c->c.access |= kAccSingleDelivery;
            if ((c->consumers->mode & XF_BASE_MASK) != XF_SINGLE) {
                c->consumers->status = 16;
                ++StaleData;
            }
        }
        if (caller == 0) gServerCycleState.store(7);
        // Read before the call, so that changes the call makes to the access bits cannot alter how
        // its answer is treated.
        const bool firstCall = (c->c.access & kAccFirstCall) != 0;
        int result = doContract(c, 1);
        if (result == cc::call_not_ready) {
            if (kospDebug.load() >= 3) {
                const int open = detail::elapsedMs(c->callStart, now);
                char key[256];
                if (open > c->interval + 500) dbglog("%.256s not ready for %d msecs", getContractKey(key, i), open);
            }
            if (!c->threadRuns.load()) {
                c->c.access &= static_cast<uint8_t>(~kAccSingleDelivery);
                c->flags |= 4;
            }
            // Nothing is there to deliver yet, so the consumers' marks are cleared; left set, they
            // would make the next pass treat the contract as pending. lastCall is not advanced
            // here.
            for (ContractConsumer* k = c->consumers; k != nullptr; k = k->next) k->status = 0;
            c->deliveriesInProgress = 0;
            if (only != nullptr) break;
            continue;
        }
        // The low 12 bits are the completion code; the bits 0x2000 and 0x4000 above them are flags
        // handled further down.
        int low = result & 0xfff;
        // For these codes the module's call area is kept with the contract as its redirection.
        // Without a module there is no such area, and the answer becomes nonexistent_element,
        // except that access_denied stays as it is.
        if (low == cc::access_denied || low == 157 || low == 167) {
            if (c->module == nullptr && low != cc::access_denied) result = low = cc::nonexistent_element;
            else if (c->module != nullptr) std::memcpy(c->redirection, c->module->callArea, 192);
        } else if (low == cc::server_redirection || low == 130) {
            if (c->module == nullptr) {
                result = low = cc::nonexistent_element;
            } else if (!checkRedirectionArea(c->c.property, c->module->localName, c->module->callArea)) {
                result = low = kConfigurationError;
                // Wiped so that the rejected text is not found there by a later call.
                std::memset(c->module->callArea, 0, sizeof c->module->callArea);
            } else {
                std::memcpy(c->redirection, c->module->callArea, 192);
            }
        }
        int outputLength = c->outputSize;
        if (hasOutput(c) && (c->dataBuffer == nullptr || c->workBuffer == nullptr)) {
            result = low;
        } else if (result & 0x6000) {
            const int bytes = renegotiateContract(c, low);
            // With result 0x6005, a renegotiation that yields 100 bytes leaves 0x4005, a warning
            // whose data are delivered below; one that yields 0 bytes leaves the bare code 5.
            result &= bytes == 0 ? ~0x6000 : ~0x2000;
            outputLength = bytes;
        }
        bool unchanged = false;
        bool heartbeat = false;   // unchanged, but due again after 59 s
        if (result == 0) {
            if (caller == 0) gServerCycleState.store(6);
            if (c->c.access & ACC_WRITE) appendWriteAccessTable(c);
            if (c->state == CS_ACTIVE && hasOutput(c) && outputLength > 0) {
                // A first call has nothing to compare with.
                if (c->externalBuffer) {
                    // With an external buffer no comparison is made, so every good answer counts
                    // as new.
                    unchanged = false;
                } else if (firstCall ||
                           std::memcmp(c->workBuffer, c->dataBuffer, static_cast<size_t>(outputLength)) != 0) {
                    detail::deliverWorkBuffer(c, outputLength);
                } else {
                    // Equal data are held back for up to 59 s since the last delivery. After that
                    // they go out as a heartbeat, which restarts the 59 s because lastDelivered is
                    // then set.
                    unchanged = detail::elapsedMs(c->lastDelivered, stampTime) <= 59000 && !firstCall;
                    heartbeat = !unchanged;
                }
            }
        } else if ((result & 0x4000) && c->state == CS_ACTIVE && hasOutput(c) && outputLength > 0 &&
                   !c->externalBuffer) {
            // A warning's data are valid: they are delivered too.
            detail::deliverWorkBuffer(c, outputLength);
        }
        if (unchanged) {
            c->lastCall = stampTime;
            c->pendingStatus = kPendingNeutral;
        } else {
            c->lastDelivered = stampTime;
            // Reached when the not-ready code came with flag bits: the earlier test compares the
            // whole result and lets it through, and the flags have been stripped since.
            if (result == cc::call_not_ready) {
                result = 93;
                if (kospDebug.load()) dbglog("return code not_ready changed to operation_timeout");
            }
            c->lastCall = stampTime;
            c->pendingStatus = kPendingNeutral;
        }
        // The true time replaces the rounded stamp, so the second call comes a full interval
        // later: a first call at 12.900 s with an interval of 1 s is followed at 13.900, not at
        // 13.000.
        if (firstCall) c->lastCall = now;
        c->callStart = timeval{};
        c->lastCode.store(result);
        for (ContractConsumer* k = c->consumers; k != nullptr; k = k->next) {
            if (k->renewal == 0) {
                // No status is set for a consumer without renewals, but the raised count makes
                // sure that the delivery loop runs.
                ++StaleData;
                continue;
            }
            k->lastCode = static_cast<uint16_t>(result);
            if (firstCall) {
                k->lastDelivery = timeval{};
                k->status |= 8;
            }
            if (setBack) k->lastDelivery = c->lastCall;
            if (result != 0) k->status |= 0x40;
            const int base = k->mode & XF_BASE_MASK;
            // Consumers that want changes are marked only for new data (2), an error without data
            // (4) or a heartbeat (16). With a good, unchanged answer after the first call their
            // status is left as it was.
            if (k->mode != kModeAwaitingAck && (base == XF_DATACHANGE || base == XF_EVENT)) {
                // An event's first answer goes out as a first delivery only:
                // no change mark, no acknowledgement awaited.
                const bool eventOpening = base == XF_EVENT && firstCall;
                if (heartbeat) {
                    k->status |= 16;
                } else if (!eventOpening && !(result == 0 && unchanged)) {
                    const bool fresh = result == 0 || (result & 0x4000);
                    k->status |= fresh ? 2 : 4;
                    // A datagram client must acknowledge new data within
                    // ten deliveries.
                    const int transport = k->client != nullptr ? k->client->peer.transport : 0;
                    if (fresh && GetSystemRequireAcknowledgments() && (transport == TK_UDP || transport == TK_UDP6))
                        k->renewal = kAckRenewals;
                }
            } else {
                // Timed consumers are served at their own interval, which may be longer than the
                // contract's. One tick of tolerance keeps a slightly early pass from costing a
                // whole contract interval: at 1000 ms and a tick of 10, 991 ms is enough. Bit 8
                // forces the first delivery.
                if (detail::elapsedMs(k->lastDelivery, stampTime) > k->interval - gSystemTick || (k->status & 8))
                    k->status |= unchanged || heartbeat ? 16 : 2;
            }
            if (k->status != 0) {
                c->signalPending = 1;
                // This count is what the next pass looks at before it calls the module again.
                ++c->deliveriesInProgress;
                ++StaleData;
                k->lastDelivery = stampTime;
            }
            // Until it acknowledges, the consumer is served at the
            // contract's pace and runs down its renewals.
            if (k->renewal == kAckRenewals) {
                k->mode = kModeAwaitingAck;
                k->interval = c->interval;
            }
        }
        if (only != nullptr) break;
    }
    // The running count is checked against the table after each full pass, since entries also
    // change state outside this walk.
    if (only == nullptr && ContractList != nullptr) {
        int notActive = 0;
        for (int i = 0; i < ncontracts.load(); ++i)
            if (ContractList[i] != nullptr && ContractList[i]->state != CS_ACTIVE) ++notActive;
        if (nExpiredContracts.load() != notActive) {
            if (kospDebug.load())
                dbglog("adjust number expired contracts from %d to %d", nExpiredContracts.load(), notActive);
            nExpiredContracts.store(notActive);
        }
    }
    (void)active;
    // Delivery under the burst limit.
    gettimeofday(time != nullptr ? time : &thisCycleTime, nullptr);
    int counter = 0;
    // The datagrams of the runs leave together, a large answer's in few
    // system calls.
    net::openDatagramBatch();
    // The guard bounds the loop, so the pass ends even if StaleData does not come down to zero.
    for (long guard = 0; StaleData.load() != 0 && guard < 1000000; ++guard) {
        const int before = StaleData.load();
        const int r = doDelivery(&thisCycleTime, client, only, 0);
        if (r <= 0) {
            StaleData.store(before);
            counter = 1;
        } else if (r >= counter) {
            // The counter follows the results upward, and a result below it is taken as the burst
            // limit. Results 1, 2, 3 raise it to 3; a following 1 leads to the pause below.
            ++counter;
        } else {
            while (doDelivery(&thisCycleTime, nullptr, nullptr, 1) < 0) {
            }
            // Sent before the pause, or the gathered datagrams would wait through the sleep. A
            // delay in microseconds takes precedence over one in milliseconds.
            net::flushDatagramBatch();
            if (GetCycleMicroDelay() >= 1) usleep(static_cast<useconds_t>(GetCycleMicroDelay()));
            else if (GetCycleDelay() != 0) millisleep(GetCycleDelay());
            ++gBurstLimitReachedCount;
            if (kospDebug.load()) dbglog("server burst limit %d reached", GetBurstLimit());
            counter = 1;
        }
    }
    net::closeDatagramBatch();
    // Signals follow once the delivery loop is over. The sweep covers the whole table even in a
    // single-contract pass; a contract whose handler is still open keeps its mark for the outer
    // pass.
    for (int i = 0; ContractList != nullptr && i < ncontracts.load(); ++i)
        if (ContractListEntry* c = ContractList[i]; c != nullptr && c->signalPending && !detail::OpenCall::isOpen(c)) {
            if (c->state != CS_AVAILABLE) sendSignals(c, SIG_DELIVERED, c->lastCode.load());
            c->signalPending = 0;
        }
    detail::returnFreedMemory();
    // Matches the lock at the top, which a single-contract pass did not take.
    if (only == nullptr) ReleaseSystemMutex(hSystemKernelMutex);
    return 0;
}

} // namespace kosp::server
