/*
 * Prints the server's clients, contracts, modules, statistics, address and settings as console
 * text. The output functions read the shared server tables and write through ttyoutput; listings
 * with aligned columns first build each line in a Columns object. The dump functions are thin
 * wrappers around them, and installServerListings ties those wrappers to console rows and the
 * settings and statistics parts to hooks. The client and contract lists show table slots, and a
 * slot number is the index that the matching single-entry listing expects. Console rows drop the
 * result codes, so a bad index or unknown module name gives no error text from here.
 */
#include "kosp/server/config/listings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "kosp/client/address_tables.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_table.h"
#include "kosp/client/connection_supervision.h"
#include "kosp/client/link_watchdog.h"
#include "kosp/client/machine_triggers.h"
#include "kosp/client/name_server.h"
#include "kosp/client/process_listings.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/send_path.h"
#include "kosp/net/server_transport.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/tcp_buckets.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/device_attributes.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/registration.h"

namespace kosp::server {

namespace {

// Size of the name buffer in outputEqmProperties. The heading there says "1st 100" as fixed text,
// so the two must change together.
constexpr int kMaxListedProperties = 100;
// Sizes the group name buffer in outputMcaDeviceMembers and is also the capacity handed to
// GetDeviceGroups.
constexpr int kMaxListedGroups = 16;

// A line of fields at fixed columns over blanks, cut after the last field.
class Columns {
public:
    // The buffer starts as blanks rather than zeros, so gaps between fields come out as spaces.
    Columns() { std::memset(text_, ' ', sizeof text_); }
    void put(int column, const char* format, ...) __attribute__((format(printf, 3, 4)))
    {
        // A field is cut to 255 characters before it is placed. Up to column 144 this is the
        // tighter limit; further right the end of the line cuts first.
        char field[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(field, sizeof field, format, args);
        va_end(args);
        // One byte stays free for the terminator that print writes: at column 60 the room is 400 -
        // 1 - 60 = 339 characters.
        const int room = static_cast<int>(sizeof text_) - 1 - column;
        const int n = std::min(static_cast<int>(std::strlen(field)), room);
        // An empty field, or a column at or past 399, leaves the line and its end unchanged.
        if (n <= 0) return;
        std::memcpy(text_ + column, field, static_cast<size_t>(n));
        // The end only grows, so fields may be put in any order. A later field overwrites an
        // earlier one where they overlap, but what the earlier one has beyond it stays visible.
        end_ = std::max(end_, column + n);
    }
    // Writes the collected line and makes the object ready for the next one. A newline put as part
    // of a field is ordinary text here and counts as a column.
    void print()
    {
        text_[end_] = 0;
        // Passing the text through "%s" keeps a percent sign in a name from being taken as a
        // format.
        ttyoutput("%s", text_);
        // The refill also removes the terminator just written; left in place, it would cut a
        // longer line that follows.
        std::memset(text_, ' ', sizeof text_);
        end_ = 0;
    }

private:
    // Not terminated while fields are being put; only print ends it, at end_.
    char text_[400];
    // One past the last column written; 0 means that nothing has been put since the last print.
    int end_ = 0;
};

const char* yesNo(int flag) { return flag ? "yes" : "no"; }

bool isIPv6Transport(int kind) { return kind == TK_TCP6 || kind == TK_UDP6 || kind == TK_STREAM6; }

// The host of a client's address and its port.
void hostAndPort(const sockaddr_storage& a, char* host, int size, int* port)
{
    // Any family other than AF_INET6 is read as an IPv4 address, whatever the client's transport
    // is. inet_ntop writes nothing useful on failure, which is why the callers set host to an
    // empty string first.
    if (a.ss_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &x->sin6_addr, host, static_cast<socklen_t>(size));
        *port = ntohs(x->sin6_port);
    } else {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &x->sin_addr, host, static_cast<socklen_t>(size));
        *port = ntohs(x->sin_port);
    }
}

// Integer elements of a contract's output or input.
int elementsOf(int size, int wireFormat, const char* tag)
{
    // The tag field may use all 16 bytes without a terminator; the 17th byte, zeroed here,
    // supplies it. The copy takes 16 bytes regardless of the tag's length, so the argument must be
    // a full field and not a short string.
    char t[17] = {};
    std::memcpy(t, tag, 16);
    return getSizeInElements(size, wireFormat, t);
}

// The buffer must hold 17 bytes. The result points either into it or to a constant text, so it is
// valid only as long as the buffer is and until the buffer is filled again.
const char* tagOrNone(const char* tag, char* buffer)
{
    std::snprintf(buffer, 17, "%.16s", tag);
    return buffer[0] != 0 ? buffer : "no tag";
}

} // namespace

// The result is never null, so callers can pass it straight to a "%s" format; kinds without a case
// give "---". Local and shared memory transports share one text.
const char* transportKindText(int kind)
{
    switch (kind) {
    case TK_IPX: return "IPX";
    case TK_SPX: return "SPX";
    case TK_TCP: return "TCP";
    case TK_UDP: return "UDP";
    case TK_LCL:
    case TK_SHM: return "LCL";
    case TK_STREAM: return "STREAM";
    case TK_DBGPIPE: return "DBGPIPE";
    case TK_TCP6: return "TCP6";
    case TK_UDP6: return "UDP6";
    case TK_STREAM6: return "STREAM6";
    case 2048: return "DBGPIPE6";
    default: return "---";
    }
}

// The mask strips the flag bits above the base mode before the lookup. The table has eight names,
// so XF_BASE_MASK must not let through a value above 7, and the order of the names must follow the
// mode values.
const char* transferModeText(int mode)
{
    static const char* const kNames[8] = {"CANCEL", "SINGLE", "DATACHANGE", "TIMER",
                                          "REGISTER", "RECEIVE", "EVENT", "INVALID"};
    return kNames[mode & XF_BASE_MASK];
}

// --- clients ---

int outputConsumerList()
{
    // The process-wide address family picks the column widths for the whole table, while the
    // separator in an address follows each client's own transport.
    const bool v6 = gAfInet.load() == AF_INET6;
    ttyoutput(v6 ? "      CLIENT %55s     TYPE    PID PROTOCOL CONTRACTS" : "      CLIENT %30s     TYPE    PID PROTOCOL CONTRACTS",
              "ADDRESS");
    // Both limits are tested because the count is a separate variable from the table's capacity.
    // Empty slots are skipped without renumbering, so the number shown stays valid for
    // outputConsumerStats.
    for (int i = 0; ClnTbl != nullptr && i < nconsumers.load() && i < ClientListCapacity; ++i) {
        const ClnTblEntry* c = ClnTbl[i];
        if (c == nullptr) continue;
        char host[INET6_ADDRSTRLEN] = "";
        int port = 0;
        hostAndPort(c->peer.address, host, sizeof host, &port);
        char address[80];
        std::snprintf(address, sizeof address, isIPv6Transport(c->peer.transport) ? "%s|%d" : "%s:%d", host, port);
        // Keeps the names aligned for slot numbers of up to three digits: 7 gives "  (7)", 12
        // gives " (12)" and 123 gives "(123)".
        const char* pad = i < 10 ? "  " : (i < 100 ? " " : "");
        // The ninth byte ends an application type that fills all eight bytes of its field.
        char appType[9] = {};
        std::memcpy(appType, c->appType, 8);
        if (v6)
            ttyoutput("%s(%d) %-16.16s %45.45s %8.8s %6d %8.7s %9d", pad, i, c->peer.name, address, appType, c->pid,
                      transportKindText(c->peer.transport), c->contracts);
        else
            ttyoutput("%s(%d) %-16.16s %20.20s %8.8s %6d %8.6s %9d", pad, i, c->peer.name, address, appType, c->pid,
                      transportKindText(c->peer.transport), c->contracts);
    }
    return 0;
}

// Prints one client by its slot in the client table. An empty slot gets the same out_of_range as
// an index beyond the table, and nothing is printed in either case.
int outputConsumerStats(int index)
{
    if (ClnTbl == nullptr || index < 0 || index >= nconsumers.load() || index >= ClientListCapacity ||
        ClnTbl[index] == nullptr)
        return cc::out_of_range;
    const ClnTblEntry* c = ClnTbl[index];
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    hostAndPort(c->peer.address, host, sizeof host, &port);
    char address[96];
    // The form of the address depends on the transport: a pipe client is shown by its socket
    // number, since it has no network address to print, and a shared memory client gets an empty
    // address.
    switch (c->peer.transport) {
    case TK_IPX: std::snprintf(address, sizeof address, "%s", host); break;
    case TK_TCP:
    case TK_UDP:
    case TK_STREAM: std::snprintf(address, sizeof address, "%s:%d", host, port); break;
    case TK_LCL: std::snprintf(address, sizeof address, "PIPE: %d", c->peer.socket); break;
    case TK_SHM: address[0] = 0; break;
    case TK_TCP6:
    case TK_UDP6: std::snprintf(address, sizeof address, "%s|%d", host, port); break;
    default: std::snprintf(address, sizeof address, "unknown"); break;
    }
    char appType[9] = {};
    std::memcpy(appType, c->appType, 8);
    ttyoutput("client: %.16s\n", c->peer.name);
    ttyoutput("inet Protocol: %s, address : %s\n", transportKindText(c->peer.transport), address);
    ttyoutput("kosp Protocol: %d, number contracts : %d\n", c->protocol, c->contracts);
    ttyoutput("application type: %.8s, pid : %d\n", appType, c->pid);
    return 0;
}

// --- contracts ---

int outputContractList()
{
    // One object serves the heading and all rows, so each print must come before the fields of the
    // next row are put.
    Columns line;
    line.put(0, " CONTRACT");
    line.put(50, "POLL");
    line.put(60, "TO\n");
    line.print();
    for (int i = 0; ContractList != nullptr && i < ncontracts.load() && i < ContractListCapacity; ++i) {
        const ContractListEntry* c = ContractList[i];
        // Expired contracts remain in this list, although outputContractStats reports details for
        // active ones only.
        if (c == nullptr || c->state == CS_AVAILABLE) continue;
        // Long property and device names can run past column 50, where the interval then
        // overwrites them. With a 60 character text, "100 msec" covers columns 50 to 57 and the
        // last two characters remain.
        line.put(0, "[%d] %.6s %.64s <%.64s> (%d elements)", i, c->c.eqm, c->c.property, c->c.device,
                 elementsOf(c->c.sizeOut, c->c.formatOut, c->c.tagOut));
        line.put(50, "%d msec", c->interval);
        const bool active = c->state == CS_ACTIVE;
        // True while the contract's own fields still wait in the line. The first client is printed
        // on that same line; with clients A and B, the second row holds only B at column 60,
        // because print has blanked the rest.
        bool pending = active;
        if (!active) {
            line.put(60, " [expired]\n");
            line.print();
        }
        int n = 0;
        for (const ContractConsumer* k = c->consumers; k != nullptr; k = k->next, ++n) {
            // The chain should be no longer than the contract's own count. With a count of 2 and
            // three linked entries, two are printed, the third is logged and the walk stops.
            if (n >= c->nconsumers) {
                dbglog("phantom user assigned to contract!");
                break;
            }
            line.put(60, "%.16s\n", k->client != nullptr ? k->client->peer.name : "");
            line.print();
            pending = false;
        }
        // An active contract whose clients have all gone still shows.
        if (pending) line.print();
    }
    return 0;
}

// Prints one contract by its slot. Only an index outside the table is an error; an empty or
// inactive slot prints a message and returns 0.
int outputContractStats(int index)
{
    if (ContractList == nullptr || index < 0 || index >= ncontracts.load() || index >= ContractListCapacity)
        return cc::out_of_range;
    const ContractListEntry* c = ContractList[index];
    if (c == nullptr || c->state != CS_ACTIVE) {
        ttyoutput(" contract entry is no longer active\n");
        return 0;
    }
    // Shared by both tags: the input tag replaces the output tag only after the output line has
    // been written.
    char tag[17];
    ttyoutput("\nCONTRACT:\n");
    ttyoutput("eqm: %.6s dev: %.64s prp: %.64s\n", c->c.eqm, c->c.device, c->c.property);
    ttyoutput("output: %d %s elements (%.16s)\n", elementsOf(c->c.sizeOut, c->c.formatOut, c->c.tagOut),
              GetFormatAsString(512 + c->c.formatOut), tagOrNone(c->c.tagOut, tag));
    ttyoutput("output: %d elements sent\n", c->returnedSize);
    ttyoutput("input: %d %s elements (%.16s)\n", elementsOf(c->c.sizeIn, c->c.formatIn, c->c.tagIn),
              GetFormatAsString(512 + c->c.formatIn), tagOrNone(c->c.tagIn, tag));
    ttyoutput("current status: %d last return code: %d separate thread: %s\n\n", c->pendingStatus, c->lastCode.load(),
              c->separateThread ? "YES" : "NO");
    Columns line;
    line.put(0, "POLL");
    line.put(12, "LAST SENT");
    line.put(40, "LAST STALE");
    line.put(63, "MISSES DELAYS\n");
    line.print();
    line.put(0, "%d msec", c->interval);
    // The widths of the timeval members differ between platforms; the casts make them match "%ld".
    line.put(12, "%ld sec %ld usec", static_cast<long>(c->lastDelivered.tv_sec), static_cast<long>(c->lastDelivered.tv_usec));
    line.put(40, "%ld sec %ld usec", static_cast<long>(c->dataTime.tv_sec), static_cast<long>(c->dataTime.tv_usec));
    line.put(63, "%6d %6d\n\n", c->misses, c->delays);
    line.print();
    ttyoutput("CLIENTS\n");
    for (const ContractConsumer* k = c->consumers; k != nullptr; k = k->next) {
        line.put(0, "%.16s", k->client != nullptr ? k->client->peer.name : "");
        // Starting at column 9, this field overwrites a longer client name, so "WORKSTATION12"
        // appears as "WORKSTATI".
        line.put(9, " [%s] %d ms +%d : %s %ld s %ld us %u miss %u rec\n", transferModeText(k->mode), k->interval,
                 k->renewal, k->status != 0 ? "STALE" : "FRESH", static_cast<long>(k->lastDelivery.tv_sec),
                 static_cast<long>(k->lastDelivery.tv_usec), static_cast<unsigned>(k->deliveries),
                 static_cast<unsigned>(k->records));
        line.print();
    }
    return 0;
}

// --- modules ---

int GetRegisteredPropertyList(const char* module, char* names, int* count)
{
    // The module is looked up before the pointers are tested, so an unknown module gives
    // nonexistent_element even when names or count is null. On entry *count is the number of
    // kNameSize slots in names, on success the number filled; on an error it is left alone.
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    if (names == nullptr || count == nullptr) return cc::parameter_error;
    int copied = 0;
    const char* previous = nullptr;
    // Names come out in bucket and chain order, not sorted. Both loops stop once the caller's
    // slots are full, so a result equal to the capacity may mean that more properties exist.
    for (int b = 0; b < kPropertyBuckets && copied < *count; ++b) {
        for (const PropertyListStruct* p = e->properties[b]; p != nullptr && copied < *count; p = p->next) {
            // Overloads of a name follow one another in their chain.
            if (p->removed || (previous != nullptr && strnicmp(previous, p->name, kNameSize) == 0)) continue;
            char* out = names + static_cast<size_t>(copied) * kNameSize;
            // Clearing the slot first leaves no old bytes behind a short name.
            std::memset(out, 0, kNameSize);
            kosp::detail::copy_fixed(out, kNameSize, p->name);
            // Only a copied name becomes the one to compare with, so a removed entry does not hide
            // a live overload that follows it.
            previous = p->name;
            ++copied;
        }
    }
    *count = copied;
    return 0;
}

int outputEqmList()
{
    Columns line;
    line.put(0, " MODULE");
    line.put(10, "EXPORT NAME");
    line.put(30, "CONTEXT");
    line.put(50, "SUBSYSTEM");
    line.print();
    // Acquire ordering keeps the reads of an entry's fields from moving ahead of the load of the
    // list head.
    for (const ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        line.put(0, " %.6s", e->localName);
        line.put(10, "%.32s", e->exportName);
        line.put(30, "%.32s", e->context);
        line.put(50, "%.16s", e->subsystem);
        line.print();
    }
    return 0;
}

// Checks the module before allocating the name buffer, then lets GetRegisteredPropertyList fill
// it. Names beyond the first kMaxListedProperties are left out without a notice.
int outputEqmProperties(const char* module)
{
    if (getExportListItem(module) == nullptr) return cc::nonexistent_element;
    auto names = std::make_unique<char[]>(static_cast<size_t>(kMaxListedProperties) * kNameSize);
    int count = kMaxListedProperties;
    if (const int rc = GetRegisteredPropertyList(module, names.get(), &count); rc != 0) return rc;
    ttyoutput(" Registered Properties for %.6s (1st 100):", module != nullptr ? module : "INTEQM");
    for (int i = 0; i < count; ++i) ttyoutput(" %.32s", names.get() + static_cast<size_t>(i) * kNameSize);
    return 0;
}

// Lists the named devices of a module. A module without a device table still gets its heading and
// returns 0; reserved or unnamed entries are skipped.
int outputEqmDevices(const char* module)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    ttyoutput(" Registered Devices for %.6s :", e->localName);
    for (int i = 0; e->devices != nullptr && i < e->numDevices; ++i)
        if (!e->devices[i].reserved && e->devices[i].name != nullptr) ttyoutput(" %.64s", e->devices[i].name);
    return 0;
}

// Lists each device group of a module with its members. Unlike outputEqmDevices, it reports
// not_initialized when the module has no device table.
int outputMcaDeviceMembers(const char* module)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    if (e->devices == nullptr) return cc::not_initialized;
    char groups[kMaxListedGroups * kNameSize] = {};
    // Goes into GetDeviceGroups as the capacity and is used afterwards as the number of groups.
    // With no devices, or on an error, it becomes 0 and only the heading is printed.
    int n = kMaxListedGroups;
    if (e->numDevices <= 0 || GetDeviceGroups(e->localName, groups, &n) != 0) n = 0;
    ttyoutput(" Equipment module %.6s has %d registered device groups", e->localName, n);
    // Bounded by the capacity as well as the count, so the loops stay inside the device table.
    const int devices = std::min(e->numDevices, e->deviceCapacity);
    // Membership is decided by the group's name, ignoring case, because the groups were fetched as
    // names and not as pointers. A device without a group matches none.
    const auto inGroup = [e](int i, const char* group) {
        const DeviceGroupInfo* g = e->devices[i].group;
        return g != nullptr && strnicmp(g->name, group, kNameSize) == 0;
    };
    for (int k = 0; k < n; ++k) {
        const char* group = groups + static_cast<size_t>(k) * kNameSize;
        int members = 0;
        // Members are counted in a pass of their own because the heading shows their number before
        // the rows are printed.
        for (int i = 0; i < devices; ++i) members += inGroup(i, group) ? 1 : 0;
        ttyoutput("\n %d registered members for device group %.64s :", members, group);
        ttyoutput("   Index : Device Name");
        // In device order, each with its index in the group.
        for (int i = 0; i < devices; ++i)
            if (inGroup(i, group))
                ttyoutput("   %5d : %.64s", e->devices[i].group->index, e->devices[i].name != nullptr ? e->devices[i].name : "");
    }
    return 0;
}

// --- statistics, time, version, address, messages ---

// The server's part of the statistics.
int outputServerStatsPart()
{
    // A process without any registered module prints no server part; the result is 0 then and 1
    // when the part was printed.
    if (ExportList.load() == nullptr) return 0;
    ttyoutput("Server Work Area    : %u bytes\n", static_cast<unsigned>(srvWorkAreaSize));
    ttyoutput("Registered clients  : %d\n", nconsumers.load());
    // Expired contracts still occupy table slots, so they are subtracted: 12 slots with 3 expired
    // give 9.
    ttyoutput("Registered contracts: %d\n", ncontracts.load() - nExpiredContracts.load());
    ttyoutput("Contract misses     : %u\n", static_cast<unsigned>(gContractMisses.load()));
    ttyoutput("Contract delays     : %u\n", static_cast<unsigned>(gContractDelays.load()));
    ttyoutput("Client misses       : %u\n", static_cast<unsigned>(gClientMisses.load()));
    ttyoutput("Client reconnects   : %u\n", static_cast<unsigned>(gClientReconnects.load()));
    ttyoutput("Client retries      : %u\n", static_cast<unsigned>(gClientRetries.load()));
    ttyoutput("Synchronous calls   : %u\n", static_cast<unsigned>(gSingleLinkCount.load()));
    ttyoutput("Bursts              : %u\n", static_cast<unsigned>(gBurstLimitReachedCount.load()));
    ttyoutput("Server Cycle Idle   : %s\n", gServerCycleIdle.load() ? "TRUE" : "FALSE");
    return 1;
}

// Determines the local address anew before printing it, and also writes it to the log.
int dumpFecAddr()
{
    ttyoutput("FEC Name: %.16s", gFecName);
    getmyipaddr();
    feclog("determined local host ip address to be : %.40s", getmyipaddrstr());
    ttyoutput("FEC IP: %.40s", getmyipaddrstr());
    ttyoutput("FEC Port: %d", gPortOffset.load());
    // The answer comes through a hook that installServerIdentity fills with gEnsAccepted, so it
    // tells whether a name server has accepted a registration.
    ttyoutput("FEC registered: %s", hooks::fecRegistered() ? "TRUE" : "FALSE");
    return 0;
}

// --- settings and environment ---

// The server's section of the settings.
int outputServerSettings()
{
    // Each value is read at the moment its line is printed, so the listing shows the settings in
    // force now rather than those at start-up. The result is always 1, unlike that of
    // outputServerStatsPart.
    ttyoutput("Server Settings      :");
    ttyoutput("FEC name             : %.16s\n", gFecName);
    ttyoutput("Port offset          : %d\n", gPortOffset.load());
    ttyoutput("Server Work Area     : %u bytes\n", static_cast<unsigned>(srvWorkAreaSize));
    ttyoutput("System Cycle interval: %d msec\n", gSystemCycleDeadband.load());
    ttyoutput("Min Polling interval : %d msec\n", GetMinimumAllowedPollingInterval());
    ttyoutput("Contract tbl capacity: %d items\n", GetContractListCapacity());
    ttyoutput("Contract renewal len : %d items\n", gSubRenewalLength.load());
    ttyoutput("Client tbl capacity  : %d items\n", GetClientListCapacity());
    ttyoutput("Req ack. on change   : %s\n", yesNo(GetSystemRequireAcknowledgments()));
    ttyoutput("Retard cont. removal : %s\n", yesNo(gRetardSingleContractRemoval.load()));
    ttyoutput("INET family          : %s\n", gAfInet.load() == AF_INET6 ? "IPv6" : "IPv4");
    ttyoutput("Server Burst Limit   : %d packets\n", GetBurstLimit());
    ttyoutput("Burst Cycle Delay    : %d msec %d usec\n", GetCycleDelay(), GetCycleMicroDelay());
    ttyoutput("Server Packet MTU    : %d bytes\n", GetPacketMTU());
    ttyoutput("TCP maximum msg size : %d bytes (STREAM mode)\n", gMaxTcpMsgSize.load());
    ttyoutput("TCP tbl capacity     : %d items\n", tcpConTblSize.load());
    ttyoutput("TCP Burst Limit      : %d blocks (16-KB blocks; 0 => no burst limit)\n", gTcpBurstLimit.load());
    ttyoutput("Server Send Buffers  : %d bytes\n", max_srvsndbuf.load());
    ttyoutput("Server Recv Buffers  : %d bytes\n", max_srvrcvbuf.load());
    ttyoutput("udp Send Buffers     : %d bytes\n", max_udpsndbuf.load());
    ttyoutput("Server Scheduling    : %s\n", GetSystemSchedulePropertyLazy() ? "lazy" : "eager");
    ttyoutput("Scheduler interval   : %d msec\n", gSchedulerInterval.load());
    ttyoutput("Server tasks         : %s\n", gAllowBkgTaskReentrancy.load() ? "re-entrant" : "not re-entrant");
    ttyoutput("Server cycle thread  : %s\n", gRunServerCycleInSeparateThread.load() ? "separate" : "common");
    ttyoutput("Transport thread     : %s\n", gRunTransportInSeparateThread.load() ? "separate" : "common");
    ttyoutput("Transport Ceiling    : %u bytes\n", static_cast<unsigned>(gTransportCeiling.load()));
    ttyoutput("Allow remote exit    : %s\n", yesNo(gAllowRemoteExit.load()));
    ttyoutput("Allow remote init    : %s\n", yesNo(gAllowRemoteInit.load()));
    ttyoutput("Allow remote reset   : %s\n", yesNo(gAllowRemoteReset.load()));
    return 1;
}

int dumpConsumerList()
{
    outputConsumerList();
    return 0;
}

// The single-entry and module wrappers pass on the result code, while the wrappers for whole
// tables return 0.
int dumpConsumerStats(int index) { return outputConsumerStats(index); }
int dumpContractList()
{
    outputContractList();
    return 0;
}

int dumpContractStats(int index) { return outputContractStats(index); }
int dumpEqmList()
{
    outputEqmList();
    return 0;
}

int dumpEqmProperties(const char* module) { return outputEqmProperties(module); }
int dumpEqmDevices(const char* module) { return outputEqmDevices(module); }
int dumpMcaDeviceMembers(const char* module) { return outputMcaDeviceMembers(module); }
namespace {
// A module listing's name: none stands for "INTEQM".
const char* moduleOf(const console::GetRequest& r) { return r.name != nullptr && r.name[0] != 0 ? r.name : nullptr; }
} // namespace

// Connects the listings to the console and to the hooks. Until it has run, the console rows
// registered here are not available.
void installServerListings()
{
    using namespace kosp::console;
    using C = RowCondition;
    // Each row ties a console word to a dump function, with its rank and the condition under which
    // it applies. The lambdas capture nothing and take what they need from the request: an index
    // for a single client or contract, a module name by way of moduleOf.
    const GetRow rows[] = {
        {"clients", get_rank::clients, C::Modules, [](const GetRequest&) { dumpConsumerList(); }},
        {"client", get_rank::client, C::Modules, [](const GetRequest& r) { dumpConsumerStats(r.index); }},
        {"contracts", get_rank::contracts, C::Modules, [](const GetRequest&) { dumpContractList(); }},
        {"contract", get_rank::contract, C::Modules, [](const GetRequest& r) { dumpContractStats(r.index); }},
        {"address", get_rank::address, C::Modules, [](const GetRequest&) { dumpFecAddr(); }},
        {"modules", get_rank::modules, C::Modules, [](const GetRequest&) { dumpEqmList(); }},
        {"properties", get_rank::properties, C::Modules, [](const GetRequest& r) { dumpEqmProperties(moduleOf(r)); }},
        {"devices", get_rank::devices, C::Modules, [](const GetRequest& r) { dumpEqmDevices(moduleOf(r)); }},
        {"devicegroups", get_rank::devicegroups, C::Modules,
         [](const GetRequest& r) { dumpMcaDeviceMembers(moduleOf(r)); }},
    };
    for (const GetRow& r : rows) registerGetRow(r);
    // The server's parts of the listings every process answers.
    hooks::applicationVersion.install(GetAppVersion);
    hooks::applicationDate.install([] { return static_cast<long long>(GetAppDate()); });
    hooks::serverSettingsListing.install(outputServerSettings);
    hooks::serverStatsListing.install(outputServerStatsPart);
    // All four pointers are written without a test, so the caller must supply each of them. The
    // figures are loaded one after another and may therefore belong to slightly different moments.
    hooks::serverCycleFigures.install([](int* busy, int* cycles, int* most, int* stale) {
        *busy = AveBusyTime.load();
        *cycles = gCycleCounts.load();
        *most = gMaxCycleCounts.load();
        *stale = StaleData.load();
    });
    hooks::startupDirectory.install(SystemGetStartupDirectory);
}

} // namespace kosp::server
