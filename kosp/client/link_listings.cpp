/*
 * Turns the client's tables of links, redirections and callback groups into rows, text or console
 * lines. GetConnectionTable and GetConnectionList fill a buffer of the caller while holding
 * hLinkTblMutex, and the output functions print line by line through ttyoutput. Text for one link
 * comes from getLinkOutputStatus in both the list and the console listing, with a name column that
 * getMaxLinkKeyStrLen measures first. The dump functions wrap the output functions with a return
 * value of 0. registerLinkListings ties four console rows to them, so those rows exist only after
 * it has run.
 */
#include "kosp/client/link_listings.h"
#include "kosp/client/network_globals.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kosp/client/address_tables.h"
#include "kosp/client/callback_groups.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_table.h"
#include "kosp/client/mca_links.h"
#include "kosp/client/redirection.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/link_console.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/tcp_buckets.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/runtime/value_text.h"

namespace {

// Only the low three bits decide: a mode with none of them set counts as canceled whatever higher
// bits it carries. For example 0x100 is canceled and 0x101 is not.
bool isCanceled(const ConTblEntry* e) { return (e->mode.load() & 7) == 0; }

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

// Writes the 6 name bytes of the link's server entry, or leaves eqm untouched when the index is
// outside the server table or the mutex is not obtained. The caller must therefore clear eqm
// beforehand. It takes hSrvTblMutex while GetConnectionTable already holds hLinkTblMutex, so code
// that needs both has to take them in that order to avoid a deadlock.
void copyModule(const ConTblEntry* e, char* eqm)
{
    if (SrvTbl == nullptr || e->srvIndex < 0 || e->srvIndex >= numSrvTblEntries.load()) return;
    if (WaitForMutex(hSrvTblMutex, -1) != 0) return;
    std::memcpy(eqm, SrvTbl[e->srvIndex].eqmName, 6);
    ReleaseSystemMutex(hSrvTblMutex);
}

} // namespace

// On entry *count is the room in items, on success the number of rows filled; on 20 or 132 it
// keeps its old value. Skipped slots leave no gap, so a row's position is not its link id: with
// links 0 to 3 and link 1 canceled, link 2 lands in items[1] and *count becomes 3. A table larger
// than the room is cut off and still returns 0.
int GetConnectionTable(ConTblInfoStruct* items, int* count)
{
    if (items == nullptr || count == nullptr) return 20;
    if (WaitForMutex(hLinkTblMutex, -1) != 0) return 132;
    int n = 0;
    for (int i = 0; i < nConnectionTableEntries.load() && n < *count; ++i) {
        ConTblEntry* e = linkEntry(i);
        if (e == nullptr) continue;
        const int mode = e->mode.load();
        // The mode is compared whole here, not by its low three bits as in isCanceled, so the two
        // tests can differ for a mode that carries further bits.
        if (mode == kModeCancel || mode == kModeSingle || mode == kModeRegister) continue;
        ConTblInfoStruct& t = items[n++];
        // Clearing the whole row first keeps eqm empty when copyModule writes nothing, and leaves
        // no old bytes of the caller's memory in fields that are not set below.
        std::memset(&t, 0, sizeof t);
        std::memcpy(t.expName, e->expName, 32);
        std::memcpy(t.prpName, e->prpName, 64);
        std::memcpy(t.devName, e->devName, 64);
        std::memcpy(t.context, e->context, 32);
        copyModule(e, t.eqm);
        t.mode = static_cast<int16_t>(mode);
        t.access = static_cast<int16_t>(e->access);
        t.formatIn = e->formatIn;
        t.formatOut = e->formatOut;
        t.sizeIn = static_cast<int32_t>(e->sizeIn);
        t.sizeOut = static_cast<int32_t>(e->sizeOut);
        std::memcpy(t.strTagIn, e->strTagIn, 16);
        std::memcpy(t.strTagOut, e->strTagOut, 16);
        t.pollRate = static_cast<int32_t>(e->pollRate);
        t.heartbeat = static_cast<int32_t>(e->heartbeat.load());
        t.starttime = static_cast<int32_t>(e->starttime);
        t.dtimestamp = static_cast<int32_t>(e->dtimestamp);
        // Microseconds are cut to whole milliseconds, not rounded: 250999 gives 250.
        t.dtimestampMSEC = e->dtimestampUsec / 1000;
        t.counter = e->counter;
        t.linkStatus = e->linkStatus;
    }
    ReleaseSystemMutex(hLinkTblMutex);
    *count = n;
    return 0;
}

// Formats one link into buffer, which must hold 256 bytes whatever the width. Returns 63 for an id
// outside the table and 58 for an empty slot, leaving buffer unwritten in both cases. It takes no
// lock itself. A bound link is reported as BOUND before its mode is looked at; otherwise an active
// link is DOWN once nonexistCount is not 0, and a canceled one shows a dash.
int getLinkOutputStatus(int lid, char* buffer, int width, int split)
{
    if (lid < 0 || lid >= nConnectionTableEntries.load()) return 63;
    ConTblEntry* e = linkEntry(lid);
    if (e == nullptr) return 58;
    char status[64];
    if (e->parentLink > 0) {
        const int n = std::snprintf(status, sizeof status, "BOUND to link [%d]", e->parentLink.load());
        // mcaChannel counts from 1 with 0 for no channel, so channel 3 prints as element 2. The
        // text before it takes at most 26 characters, so n stays inside status and the remaining
        // size cannot wrap.
        if (e->mcaChannel > 0) std::snprintf(status + n, sizeof status - n, " as MCA element %d", e->mcaChannel - 1);
    } else if (!isCanceled(e)) std::snprintf(status, sizeof status, "%s", e->nonexistCount != 0 ? "DOWN" : "UP");
    else std::snprintf(status, sizeof status, "-");
    // getMaxLinkKeyStrLen gives 0 when it finds no name, and this default then keeps a usable
    // column.
    if (width <= 0) width = 40;
    char format[160];
    // The format is built in two steps because the column width is known only at run time: the
    // doubled percent signs survive the first pass, so a width of 24 yields "%-24.196s" for the
    // key. The width is a minimum, and a longer key pushes the rest of the line to the right until
    // it is cut at 196 characters. The arguments below must match this text by hand, as the
    // compiler's check is switched off for the call.
    std::snprintf(format, sizeof format,
                  "[%%4d] %%-%d.196s %%s %%6d value(s) @ %%5d msec (%%8s -%%s-) (cbId: %%10d) - %%s", width);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buffer, 256, format, lid, getLinkKey(e), split ? "\n\t" : " : ", static_cast<int>(e->sizeOut),
                  static_cast<int>(e->pollRate), GetModeAsString(e->mode.load()), transportName(e->transport), e->cbId,
                  status);
#pragma GCC diagnostic pop
    return 0;
}

// Canceled links count towards the width unless ttySkipCanceledLinks is set, the same rule
// outputConnectionList uses to choose its lines.
int getMaxLinkKeyStrLen()
{
    int longest = 0;
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        const ConTblEntry* e = linkEntry(i);
        if (e == nullptr || (ttySkipCanceledLinks.load() && isCanceled(e))) continue;
        // strnlen stops at the end of the field, so a name that fills it without a terminator is
        // still measured within bounds.
        longest = std::max(longest, static_cast<int>(strnlen(e->linkName, sizeof e->linkName)));
    }
    return longest;
}

// Fills text with one line per link that is not canceled, whatever ttySkipCanceledLinks says. At
// least 256 bytes are required, and text is terminated after every line. When the room runs out
// the list ends early at a line boundary and the result is still 0, so a caller cannot tell a cut
// list from a full one by the code.
int GetConnectionList(char* text, int length)
{
    if (text == nullptr || length < 256) return 20;
    if (WaitForMutex(hLinkTblMutex, -1) != 0) return 132;
    const int width = getMaxLinkKeyStrLen();
    int used = 0;
    text[0] = 0;
    // The loop goes on only while 256 bytes are left. That covers a line of up to 254 characters
    // with its two extra bytes; one of 255 needs 257, which the check further down catches when
    // exactly 256 are left.
    for (int i = 0; i < nConnectionTableEntries.load() && used <= length - 256; ++i) {
        const ConTblEntry* e = linkEntry(i);
        if (e == nullptr || isCanceled(e)) continue;
        char line[256];
        if (getLinkOutputStatus(i, line, width, ttySplitLinesInLists.load()) != 0) continue;
        const int n = static_cast<int>(std::strlen(line));
        // A line goes in whole, with its line break and the terminator.
        if (used + n + 2 > length) break;
        std::memcpy(text + used, line, static_cast<size_t>(n));
        used += n;
        text[used++] = '\n';
        text[used] = 0;
    }
    ReleaseSystemMutex(hLinkTblMutex);
    return 0;
}

void outputConnectionList()
{
    ttyoutput(" Current Connection Table\n");
    const int width = getMaxLinkKeyStrLen();
    for (int i = 0; i < nConnectionTableEntries.load(); ++i) {
        const ConTblEntry* e = linkEntry(i);
        if (e == nullptr || (ttySkipCanceledLinks.load() && isCanceled(e))) continue;
        char line[256];
        if (getLinkOutputStatus(i, line, width, ttySplitLinesInLists.load()) == 0) ttyoutput("%.256s\n", line);
    }
}

int dumpConnectionList()
{
    outputConnectionList();
    return 0;
}

// Prints everything known about one link, or the valid id range when lid names no entry. The id
// comes straight from the console row, so it is checked here before the table is touched.
void outputConnectionStats(int lid)
{
    const int mark = nConnectionTableEntries.load();
    ConTblEntry* e = lid >= 0 && lid < mark ? linkEntry(lid) : nullptr;
    if (e == nullptr) {
        ttyoutput("connection %d is not available", lid);
        ttyoutput("available connections are 0 to %d", mark - 1);
        return;
    }
    // The front-end index is tested once, and the lines below fall back to empty texts and port 0
    // when it does not point into the table.
    const bool validFec = FecTbl != nullptr && e->fecIndex >= 0 && e->fecIndex < numFecTblEntries.load();
    const int mode = e->mode.load();
    ttyoutput(" Link Mode: %.128s", GetModeAsString(mode));
    ttyoutput(" Front End: %.16s", validFec ? FecTbl[e->fecIndex].Name : "");
    ttyoutput(" Front End Addr: %.40s (port %d)", validFec ? FecTbl[e->fecIndex].strAdr : "",
              validFec ? FecTbl[e->fecIndex].portOffset : 0);
    if (mode & kModeNetwork) {
        char group[48] = {};
        // An IPv4 group fills the first 4 of the 16 bytes; an IPv6 group
        // ("ff05::...") may well have zeros right after them.
        bool beyondFour = false;
        // Any non-zero byte after the fourth proves an IPv6 group even when gAfInet is not
        // AF_INET6: ff05::1:3 has zeros in bytes 4 to 11 but is found by bytes 13 and 15. Hence
        // the loop looks at all the remaining bytes.
        for (size_t i = 4; i < sizeof e->mcastAddr; ++i) beyondFour = beyondFour || e->mcastAddr[i] != 0;
        const int family = gAfInet.load() == AF_INET6 || beyondFour ? AF_INET6 : AF_INET;
        inet_ntop(family, e->mcastAddr, group, sizeof group);
        ttyoutput(" Multicast group: %.40s", group);
    }
    ttyoutput(" Protocol: %s", transportName(e->transport));
    ttyoutput(" Protocol Level: %d", e->protocol);
    ttyoutput(" Contract: [%d] %.192s %d msec (%s) - %s", lid, getLinkKey(e), static_cast<int>(e->pollRate),
              GetModeAsString(mode), (e->access & 2) ? "WRITE" : "READ");
    ttyoutput(" Last Link Status: %d (%.32s)", e->linkStatus.load(), cc2str(e->linkStatus.load()));
    ttyoutput(" Output: %d %s element(s) (tag: %.16s)", static_cast<int>(e->sizeOut), GetFormatAsString(e->formatOut),
              e->strTagOut);
    ttyoutput(" Output: client data is %s", e->ownsBuffer ? "unbound" : "bound");
    if (e->ownsBuffer) ttyoutput(" Output: %d bytes allocated for payload", static_cast<int>(e->outBufferSize));
    ttyoutput(" Input : %d %s element(s) (tag: %.16s)", static_cast<int>(e->sizeIn), GetFormatAsString(e->formatIn),
              e->strTagIn);
    char when[64];
    ttyoutput(" Link Starttime: %s (%d)", GetDataTimeStringEx(0, when, e->starttime),
              static_cast<int>(e->starttime));
    ttyoutput(" Last Arrived: %s (%d)", GetDataTimeStringEx(0, when, e->lastArrival.load()), e->lastArrival.load());
    ttyoutput(" Last Timestamp: %s (%d)", GetDataTimeStringEx(0, when, e->dtimestamp),
              static_cast<int>(e->dtimestamp));
    ttyoutput(" Last System stamp: %d", e->sysStamp.load());
    ttyoutput(" Last Datastamp: %d", e->userStamp.load());
    // The two flags are joined with a comma only when both are set, as in "FIXTIMESTAMP,
    // ERRORVALUE: 5". The longest result is 12 + 14 + 255 = 281 characters, which fits the 320
    // bytes; a larger value buffer needs a larger flags buffer too.
    char flags[320] = "";
    if (e->stampFlags & 2) std::snprintf(flags, sizeof flags, "FIXTIMESTAMP");
    if (e->stampFlags & 1) {
        char value[256] = "";
        DataValueToString(value, e->errorValue, 0, e->formatOut, e->strTagOut, sizeof value);
        const size_t n = std::strlen(flags);
        std::snprintf(flags + n, sizeof flags - n, "%s ERRORVALUE: %s", n > 0 ? "," : "", value);
    }
    ttyoutput(" Flags: %s", flags[0] != 0 ? flags : "NONE");
    ttyoutput(" Is Pending: %s", yesNo(e->pending));
    ttyoutput(" Counter: %d", e->counter.load());
    ttyoutput(" Timeouts: %d", e->nonexistCount.load());
    ttyoutput(" Link Heartbeat: %d", static_cast<int>(e->heartbeat.load()));
    ttyoutput(" Num Blocks: %d", static_cast<int>(e->numBlocks));
    ttyoutput(" Is Grouped: %s", yesNo(e->grouped));
    if (e->grouped) {
        ttyoutput(" Latency within Group: %d msec", e->groupLatency);
        ttyoutput(" Synchronization offset: %d", e->syncOffset);
    }
    ttyoutput(" Is Parent: %s", yesNo(e->dependents != nullptr));
    ttyoutput(" Is Dependent: %s (parent = connection %d)", yesNo(e->parentLink.load() > 0), e->parentLink.load());
    // A channel of a multi-channel array, and the array link itself (which
    // keeps the array's entry).
    const bool channel = e->mcaChannel > 0;
    bool elevated = false, parent = false;
    // mcaEntry and mcaRelease are followed only under hMcaLinkMutex. The wait is limited to three
    // system ticks so that a listing cannot hang on it; after a time-out both answers stay NO.
    if (WaitForMutex(hMcaLinkMutex, 3 * gSystemTick) == 0) {
        elevated = channel && e->mcaEntry != nullptr && e->mcaEntry->elevated != 0;
        parent = e->mcaRelease != nullptr && e->mcaRelease->arrayLinkId == lid;
        ReleaseSystemMutex(hMcaLinkMutex);
    }
    ttyoutput(" Is MCA Link: %s", yesNo(channel));
    if (channel) ttyoutput(" Is MCA Parent Format Elevated: %s", yesNo(elevated));
    ttyoutput(" Is MCA Parent: %s", yesNo(parent));
    // A listener just bound again has counted no idle callback yet: it is
    // known by its callback.
    ttyoutput(" Is Listening link: %s", yesNo(e->callback == _cbLnkLsn));
    if (e->listenIdleCount > 0) ttyoutput(" Listening idle count: %d", e->listenIdleCount);
    ttyoutput(" Queue Length: %d", e->queueCount.load());
    ttyoutput(" Callback Id: %d", e->cbId);
    ttyoutput(" Needs Notification: %s", yesNo(e->callbackDue));
    if (GetSuspendCallbacks()) ttyoutput(" callbacks are currently suspended: YES");
    ttyoutput("%s", "");
}

int dumpConnectionStats(int lid)
{
    outputConnectionStats(lid);
    return 0;
}

// text needs room for 32 bytes. A known code gives its text cut to 31 characters, any other gives
// its number, as in "error 1234"; a null text returns null.
char* GetErrorString(int code, char* text)
{
    if (text == nullptr) return nullptr;
    if (const char* known = GetErrorText(code, nullptr, 32)) std::snprintf(text, 32, "%.31s", known);
    else std::snprintf(text, 32, "error %d", code);
    return text;
}

int outputRedirectionList()
{
    ttyoutput(" Current Redirection Table\n");
    outputRedirections();
    return 0;
}

int dumpRedirectionList() { return outputRedirectionList(); }

// Walks the group list and, within each group, its member list. The group numbers are positions in
// that list, counted from 0 on each call, so they can change as groups come and go.
int outputConnectionGroups()
{
    static const char* const grpSyncLevelStr[] = {"not synchronized",
                                                  "sychronization startup",
                                                  "synchronize event notification",
                                                  "synchronize cycle offset",
                                                  "synchronize effective update interval",
                                                  "is synchronized"};
    ttyoutput(" Current Group Table\n");
    int number = 0;
    for (CallbackGroup* g = grpTbl.load(); g != nullptr; g = g->next, ++number) {
        ttyoutput(" Group %d Members :\n", number);
        for (const GroupMember* m = GetGroupMemberList(g); m != nullptr; m = m->next) {
            // A member is either a link or a keyword. The link entry is preferred, and the keyword
            // is used when there is none; both the offset and the number compared with the leader
            // come from the one that was found.
            const ConTblEntry* e = m->linkId >= 0 ? linkEntry(m->linkId) : nullptr;
            const GlbTblEntry* k = m->keywordIndex >= 0 && m->keywordIndex < nglobals.load() && glbTbl != nullptr
                                       ? glbTbl[m->keywordIndex]
                                       : nullptr;
            const int offset = e != nullptr ? e->syncOffset : k != nullptr ? k->syncOffset : 0;
            const int member = e != nullptr ? m->linkId : k != nullptr ? m->keywordIndex : -1;
            // A member with neither entry has the number -1, and the test for 0 or more keeps it
            // from being marked as head when leader is -1 as well.
            const char* mark = member >= 0 && member == g->leader ? " (*head*)" : "";
            ttyoutput("   %.192s + %d cnts %s\n", m->name, offset, mark);
        }
        ttyoutput(" number in group : %d\n", g->members);
        ttyoutput(" number pending : %d\n", g->outstanding);
        ttyoutput(" current group cycle stamp : %d\n", g->leaderStamp);
        ttyoutput(" last group cycle stamp : %d\n", g->prevLeaderStamp);
        ttyoutput(" current group cycle dispersion : %d counts\n", g->stampSpread);
        ttyoutput(" current group time dispersion : %d msec\n", g->latencySpread);
        // The names are indexed by the state, so their order must follow the state values 0 to 5;
        // a state outside that range prints as an empty text.
        ttyoutput(" current group synchronization : %s\n",
                  g->state >= 0 && g->state <= 5 ? grpSyncLevelStr[g->state] : "");
        ttyoutput(" effective group update interval : %d msec\n", g->interval);
        ttyoutput(" group updating monotonically : %s\n", g->consecutive ? "TRUE" : "FALSE");
        ttyoutput(" most recent update : %s\n",
                  GetDataTimeString(0, static_cast<double>(g->leaderArrival) + g->leaderArrivalUsec / 1e6));
        ttyoutput(" current group status code : %d\n", g->status);
    }
    return 0;
}

int dumpConnectionGroups() { return outputConnectionGroups(); }

// Adds the rows to the console's get command table. The row for a single connection adds no empty
// line because outputConnectionStats prints its own, though only when the link exists.
void registerLinkListings()
{
    using namespace kosp::console;
    // The table listings end with an empty line.
    registerGetRow({"connections", get_rank::connections, RowCondition::Links, [](const GetRequest&) {
                        dumpConnectionList();
                        ttyoutput("%s", "");
                    }});
    registerGetRow({"connection", get_rank::connection, RowCondition::Links,
                    [](const GetRequest& r) { dumpConnectionStats(r.index); }});
    registerGetRow({"groups", get_rank::groups, RowCondition::Links, [](const GetRequest&) {
                        dumpConnectionGroups();
                        ttyoutput("%s", "");
                    }});
    registerGetRow({"redirections", get_rank::redirections, RowCondition::Links, [](const GetRequest&) {
                        dumpRedirectionList();
                        ttyoutput("%s", "");
                    }});
}
