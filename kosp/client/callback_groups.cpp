/*
 * Collects links that share one callback into a group and holds that callback back until each
 * counted member of the group has reported. Joining a group finds or makes its entry in a global
 * chain keyed by the callback and raises two counters: the members, and those still outstanding in
 * the current round. Each arrival then passes through groupCanNotify, which counts the round down,
 * measures members against a leader link and moves the group through numbered states towards being
 * synchronized. The member list handed to callers is built from the link and keyword tables on
 * first request, and later calls refresh it in place.
 */
#include "kosp/client/callback_groups.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/network_globals.h"

#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "kosp/runtime/errors.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"

// Head of the group chain. New groups go in at the front and stay linked until
// resetCallbackGroupState, so readers may walk the chain without the lock.
std::atomic<CallbackGroup*> grpTbl{nullptr};

namespace {

std::mutex gGroupHeadLock;   // makes look-up-or-make of a group one step
// Shared by all groups. Zero means a finished round may be reopened for members whose stamp lies
// behind the leader; otherwise it holds the second of the last reopening, and groupCanNotify
// clears it once more than 1200 seconds have passed.
int64_t gShuffleSecond = 0;

int32_t msBetween(int64_t fromSec, int32_t fromUsec, int64_t toSec, int32_t toUsec)
{
    // From 10 s 900000 us to 12 s 100000 us gives 2000 - 800 = 1200 ms. Differences of 65536 s or
    // more in either direction yield a positive 65535, which keeps the product within 32 bits and
    // covers an arrival time that is still zero.
    const int64_t seconds = toSec - fromSec;
    if (seconds >= 65536 || seconds <= -65536) return 65535;
    return static_cast<int32_t>(seconds * 1000 + (toUsec - fromUsec) / 1000);
}

GroupMember* makeMember(int lid, const ConTblEntry* e)
{
    auto* m = new (std::nothrow) GroupMember{};
    if (m == nullptr) return nullptr;
    m->linkId = lid;
    // An index of -1 marks the node as a link; GetGroupMemberList uses the sign to choose the
    // table it refreshes from.
    m->keywordIndex = -1;
    m->size = static_cast<int32_t>(e->sizeOut);
    m->format = e->formatOut;
    std::memcpy(m->tag, e->strTagOut, sizeof m->tag);
    std::snprintf(m->name, sizeof m->name, "%s", getLinkKey(e));
    m->data = e->dataOut;
    m->userStamp = e->userStamp;
    m->timeStamp = e->dtimestamp + e->dtimestampUsec / 1e6;
    m->xferReason = e->xferReason;
    return m;
}

// Gives null for a missing table or an index out of range, so callers need only the one test.
const GlbTblEntry* keywordEntry(int index)
{
    return glbTbl != nullptr && index >= 0 && index < nglobals.load() ? glbTbl[index] : nullptr;
}

} // namespace

CallbackGroup* GetCallbackGroup(LinkCallback callback)
{
    if (callback == nullptr) return nullptr;
    for (CallbackGroup* g = grpTbl.load(); g != nullptr; g = g->next)
        if (g->callback == callback) return g;
    return nullptr;
}

// Finds the group of a callback or makes it. Null comes back for a null callback or when memory
// runs out. The search is repeated under the lock, so two threads asking for the same new callback
// end up with one group.
CallbackGroup* getGrpTblEntry(LinkCallback callback)
{
    if (callback == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(gGroupHeadLock);
    if (CallbackGroup* g = GetCallbackGroup(callback)) return g;
    auto* g = new (std::nothrow) CallbackGroup{};
    if (g == nullptr) return nullptr;
    g->callback = callback;
    g->next = grpTbl.load();
    // Stored last, when callback and next are already set, because GetCallbackGroup walks the
    // chain without the lock.
    grpTbl.store(g);
    return g;
}

// Returns 0, 63 for an id outside the table, 12 for an entry that is missing or has mode 0, 135
// for a link already grouped, and 66 when no group could be had.
int addLinkToGroup(int lid)
{
    if (lid < 0 || lid >= nConnectionTableEntries.load()) return 63;
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr || e->mode.load() == 0) return 12;
    if (e->grouped) return 135;
    CallbackGroup* g = getGrpTblEntry(e->callback);
    if (g == nullptr) return 66;
    // Both counters rise together, so a link that joins in the middle of a round must also report
    // before that round can end.
    ++g->outstanding;
    ++g->members;
    msglog(0, "%.192s : add link [%d] to grouped callback", getLinkKey(e), lid);
    e->callbackGroup = g;
    e->grouped = 1;
    // Only a list that already exists is extended; otherwise GetGroupMemberList picks the link up
    // from the table when it first builds the list.
    if (g->memberList != nullptr) {
        if (GroupMember* m = makeMember(lid, e)) {
            m->next = g->memberList;
            g->memberList = m;
        }
    }
    return 0;
}

int AddLinkToGroup(int lid) { return addLinkToGroup(lid); }

int removeLinkFromGroup(int lid)
{
    if (lid < 0 || lid >= nConnectionTableEntries.load()) return 63;
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr || e->mode.load() == 0) return 12;
    // Removing a link that is in no group counts as success, so the call can be repeated.
    if (!e->grouped) return 0;
    // The group the link joined: a closing link may have lost its callback.
    CallbackGroup* joined = e->callbackGroup != nullptr ? e->callbackGroup : GetCallbackGroup(e->callback);
    {
        if (CallbackGroup* g = joined) {
            --g->outstanding;
            --g->members;
            char context[33], server[33];
            std::snprintf(context, sizeof context, "%.32s", e->context);
            std::snprintf(server, sizeof server, "%.32s", e->expName);
            srvRowNames(e->srvIndex, context, server);
            msglog(0, "/%.32s/%.32s/%.64s[%.64s] : removing link [%d] from grouped callback", context, server,
                   e->devName, e->prpName, lid);
            // Walking the address of each next pointer lets the head be unlinked in the same way
            // as any later node.
            for (GroupMember** p = &g->memberList; *p != nullptr; p = &(*p)->next) {
                if ((*p)->linkId == lid) {
                    GroupMember* gone = *p;
                    *p = gone->next;
                    delete gone;
                    break;
                }
            }
        }
    }
    e->grouped = 0;
    e->callbackGroup = nullptr;
    return 0;
}

int RemoveLinkFromGroup(int lid) { return removeLinkFromGroup(lid); }

// Decides whether the arrival of link e lets the group's callback run. A result of 1 means run it,
// with the status of the round in *status; 0 means hold it back, either because members are
// outstanding or because e has been marked pending to report again.
int groupCanNotify(ConTblEntry* e, int* status)
{
    CallbackGroup* g = e->callbackGroup;
    if (g == nullptr) {
        e->grouped = 0;
        return 1;
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    const auto nowUsec = static_cast<int32_t>(now.tv_usec);
    // Equal counters mean nobody has been counted in this round yet, so this arrival opens it. Up
    // to state 1 the opener also becomes leader and lends the group its poll rate as interval.
    // Later arrivals can only replace a status of zero, so the first error of the round is kept.
    if (g->outstanding == g->members) {
        g->stampSpread = 0;
        g->status = static_cast<int16_t>(*status);
        if (g->state <= 1) {
            g->leader = e->linkId;
            g->interval = static_cast<int32_t>(e->pollRate);
        }
    } else if (g->status == 0) {
        g->status = static_cast<int16_t>(*status);
    }
    int32_t latency = 0;
    // A second pass happens only after leadership has been handed to e. It then takes the leader
    // branch, which records its arrival and stamp, and cannot reach the handover again.
    for (bool again = true; again;) {
        again = false;
        const bool isLeader = g->leader == e->linkId;
        if (isLeader) {
            g->prevLeaderArrival = g->leaderArrival;
            g->prevLeaderArrivalUsec = g->leaderArrivalUsec;
            g->prevLeaderStamp = g->leaderStamp;
            g->leaderArrival = now.tv_sec;
            g->leaderArrivalUsec = nowUsec;
            g->leaderStamp = e->sysStamp;
        }
        latency = msBetween(g->leaderArrival, g->leaderArrivalUsec, now.tv_sec, nowUsec);
        e->syncOffset = e->sysStamp - g->leaderStamp;
        if (g->state >= 4) {
            const ConTblEntry* leader = isLeader ? nullptr : linkEntry(g->leader);
            if (leader != nullptr) {
                if (leader->pending) {
                    if (g->consecutive) {
                        // With stamps that rise by one per round, a stamp not beyond the leader's
                        // belongs to a round already seen: e waits without being counted. A newer
                        // stamp shows that e is ahead of the pending leader, so e takes the lead.
                        if (e->sysStamp <= g->leaderStamp) {
                            e->pending = 1;
                            return 0;
                        }
                        g->leader = e->linkId;
                        again = true;
                        continue;
                    }
                    // Without consecutive stamps, time decides. At an interval of 1000 ms, an
                    // arrival less than 950 ms after the leader's waits; a later one is counted
                    // with a latency of 0.
                    if (latency < g->interval - 50) {
                        e->pending = 1;
                        return 0;
                    }
                    latency = 0;
                } else if (leader->sysStamp > g->leaderStamp) {
                    g->leaderStamp = leader->sysStamp;
                    g->leaderArrival = leader->lastArrival;
                    g->leaderArrivalUsec = leader->lastArrivalMsec * 1000;
                }
                e->groupLatency = latency;
            }
        } else {
            e->groupLatency = latency;
            // A newer stamp arriving more than half a poll period after the leader suggests that e
            // really comes first. At a poll rate of 1000, a latency of 600 makes e the leader,
            // while 500 does not. The round then restarts with the other members pending, and e is
            // counted just below.
            if (g->state == 2 && e->sysStamp > g->leaderStamp && latency > static_cast<int32_t>(e->pollRate / 2)) {
                msglog(0, "group synchronization: redefine group order");
                g->leader = e->linkId;
                g->leaderArrival = now.tv_sec;
                g->leaderArrivalUsec = nowUsec;
                g->leaderStamp = e->sysStamp;
                g->interval = static_cast<int32_t>(e->pollRate);
                e->groupLatency = 0;
                g->outstanding = g->members;
                g->state = 3;
                for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
                    ConTblEntry* m = linkEntry(i);
                    if (m != nullptr && m != e && m->callbackGroup == g) m->pending = 1;
                }
            }
        }
    }
    if (--g->outstanding > 0) return 0;

    // Every member has reported: where each lies against the leader.
    if (const ConTblEntry* leader = linkEntry(g->leader)) {
        g->leaderStamp = leader->sysStamp;
        g->leaderArrival = leader->lastArrival;
        g->leaderArrivalUsec = leader->lastArrivalMsec * 1000;
    }
    int32_t minOffset = INT32_MAX, maxOffset = INT32_MIN, minLatency = INT32_MAX, maxLatency = INT32_MIN;
    int64_t lastSecond = now.tv_sec;
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* m = linkEntry(i);
        if (m == nullptr || m->callbackGroup != g) continue;
        if (i != g->leader) {
            m->syncOffset = m->sysStamp - g->leaderStamp;
            m->groupLatency = msBetween(g->leaderArrival, g->leaderArrivalUsec, m->lastArrival, m->lastArrivalMsec * 1000);
            lastSecond = m->lastArrival;
            // A member behind the leader in a consecutive group is asked to report again, which
            // reopens the round. The check on gShuffleSecond prevents this from repeating on every
            // round.
            if (g->consecutive && m->syncOffset < 0 && gShuffleSecond == 0) {
                m->pending = 1;
                ++g->outstanding;
            }
        }
        minOffset = std::min(minOffset, m->syncOffset);
        maxOffset = std::max(maxOffset, m->syncOffset);
        minLatency = std::min(minLatency, m->groupLatency);
        maxLatency = std::max(maxLatency, m->groupLatency);
    }
    if (gShuffleSecond != 0 && lastSecond - gShuffleSecond > 1200) gShuffleSecond = 0;
    if (g->outstanding > 0) {
        gShuffleSecond = lastSecond;
        return 0;
    }
    // The test fails only if the table held no member of this group, in which case the limits
    // still have their starting values.
    if (minOffset <= maxOffset) {
        g->latencySpread = maxLatency - minLatency;
        g->stampSpread = maxOffset - minOffset;
    }
    switch (g->state) {
    case 1:
        msglog(0, "group synchronization: find most effective group order");
        g->state = 2;
        break;
    case 2: g->state = 3; break;
    case 3: g->state = 4; break;
    case 4:
        g->state = 5;
        msglog(0, "group synchronization: mark as synchronized");
        break;
    default: break;
    }
    if (g->state == 5) {
        const int32_t gap = msBetween(g->prevLeaderArrival, g->prevLeaderArrivalUsec, g->leaderArrival,
                                      g->leaderArrivalUsec);
        // Rounds the time between the leader's last two arrivals up to a multiple of 50 ms: 101
        // becomes 150, and 100 stays 100. The interval is only ever lowered here, so a long gap
        // leaves it alone.
        const int32_t effective = gap >= 65535 ? 65550 : (gap + 49) / 50 * 50;
        if (effective < g->interval) {
            g->interval = effective;
            msglog(0, "group synchronization: fix effective interval to %d msec", g->interval);
        }
    }
    // Set when the leader's stamp rose by exactly one since its previous arrival; the next round
    // then compares stamps instead of times.
    g->consecutive = g->leaderStamp - g->prevLeaderStamp == 1 ? 1 : 0;
    // With either of these mode bits set the group is armed for another round; otherwise both
    // counters drop to zero.
    if (e->mode.load() & 6) {
        g->outstanding = g->members;
    } else {
        g->members = 0;
        g->outstanding = 0;
    }
    *status = static_cast<int16_t>(g->status);
    g->status = 0;
    return 1;
}

// Returns the group's own list, which the caller must not free. An existing list gets new stamps,
// and links also a new transfer reason; names, sizes, formats and data stay as they were when each
// node was made.
GroupMember* GetGroupMemberList(CallbackGroup* g)
{
    if (g == nullptr) return nullptr;
    if (g->memberList != nullptr) {
        for (GroupMember* m = g->memberList; m != nullptr; m = m->next) {
            if (m->keywordIndex >= 0) {
                if (const GlbTblEntry* k = keywordEntry(m->keywordIndex)) {
                    m->timeStamp = static_cast<double>(k->tsSeconds) + k->tsMicros / 1e6;
                    m->userStamp = k->dataStamp;
                }
                continue;
            }
            const ConTblEntry* e = linkEntry(m->linkId);
            if (e == nullptr) continue;
            m->timeStamp = e->dtimestamp + e->dtimestampUsec / 1e6;
            m->userStamp = e->userStamp;
            m->xferReason = e->xferReason;
        }
        return g->memberList;
    }
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr || e->callbackGroup != g) continue;
        GroupMember* m = makeMember(i, e);
        if (m == nullptr) {
            feclog("GetGroupMemberList: %.32s", cc2str(60));
            return nullptr;
        }
        m->next = g->memberList;
        g->memberList = m;
    }
    // Keywords follow the links and nodes are pushed at the front, so a fresh list starts with the
    // keyword of the highest index.
    for (int i = 0; i < nglobals.load(); ++i) {
        const GlbTblEntry* k = keywordEntry(i);
        if (k == nullptr || k->closed || !k->grouped || k->group != g) continue;
        auto* m = new (std::nothrow) GroupMember{};
        if (m == nullptr) {
            feclog("GetGroupMemberList: %.32s", cc2str(60));
            return nullptr;
        }
        m->linkId = -1;
        m->keywordIndex = i;
        std::snprintf(m->name, sizeof m->name, "/%.32s/%.32s/keyword[%.64s]", k->context, k->server, k->keyword);
        m->format = k->format;
        m->size = k->count;
        m->userStamp = k->dataStamp;
        m->timeStamp = static_cast<double>(k->tsSeconds) + k->tsMicros / 1e6;
        m->xferReason = 8;
        m->data = k->data;
        m->next = g->memberList;
        g->memberList = m;
    }
    return g->memberList;
}

namespace kosp::client::detail {

// Detaches the chain before freeing it, so a new search finds no group. The callbackGroup pointers
// in link entries are not cleared here and must not be followed afterwards.
void resetCallbackGroupState()
{
    std::lock_guard<std::mutex> lock(gGroupHeadLock);
    CallbackGroup* g = grpTbl.exchange(nullptr);
    while (g != nullptr) {
        CallbackGroup* next = g->next;
        while (GroupMember* m = g->memberList) {
            g->memberList = m->next;
            delete m;
        }
        delete g;
        g = next;
    }
    gShuffleSecond = 0;
}

} // namespace kosp::client::detail
