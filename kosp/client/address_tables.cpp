/*
 * Turns a server name into a network address through two in-memory tables: a server row names its
 * FEC, and the FEC row of that name holds the address. locateExport tries the tables, the name
 * server, the address files and, when allowed, a search of the network. Rows 0 and 1 of both
 * tables are kept for the name servers. initFecTable has to make the tables first; where the link
 * table's lock is needed too, it is taken before hSrvTblMutex. The synchronous exchange behind the
 * queries and the asynchronous re-acquisition of a moved server are here as well.
 */
#include "kosp/client/address_tables.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "kosp/client/address_cache.h"
#include "kosp/client/address_files.h"
#include "kosp/client/link_table.h"
#include "kosp/client/name_files.h"
#include "kosp/client/name_server.h"
#include "kosp/client/network_probe.h"
#include "kosp/client/redirection.h"
#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/send_path.h"
#include "kosp/net/server_transport.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"

// Both arrays are allocated by reserveFecAddressSpace with a fixed number of rows and do not grow;
// a full table refuses new rows. They stay null until then and again after freeNameServerTables,
// so entry points test them before use.
FecTblEntry* FecTbl = nullptr;
SrvTblEntry* SrvTbl = nullptr;
std::atomic<int> FecTblSize{0};
std::atomic<int> SrvTblSize{0};
std::atomic<int> numFecTblEntries{0};
std::atomic<int> numSrvTblEntries{0};
// Zero or less means no limit was set and the capacity of the link table decides. It is read only
// while the tables are allocated, so a later change does not resize them.
std::atomic<int> MaxTblAllocationSize{-1};
// The answer size the name server is asked for. It steps down when the server refuses a size and
// the lower value is kept for later queries; here only resetAddressTables raises it again.
std::atomic<int> gEnsAddrPktSize{kEnsAnswerLarge};
std::atomic<int> curNameServer{0};
// Failed queries since the last success. A failure switches the name server only while the count
// before it was 3 or less, so at most four failures in a row switch; a count of 5 stops the
// switching until a success sets it back to 0.
std::atomic<int> ens_errcnt{0};
std::atomic<int> NameServerLoaded{0};
// Set once the tables are made and zeroed; while it is set, initFecTable has nothing to do.
// freeNameServerTables clears it so that the tables can be made again.
std::atomic<int> dbaseloaded{0};

std::atomic<int> gUseLoopback{0};
std::atomic<int> gNoLoopback{0};
std::atomic<int> gAllowNetworkAddressResolution{0};
std::atomic<int> gIgnoreVolatileAddressCache{0};
std::atomic<int> gIgnoreAddressCacheOnUnknownAddress{0};
std::atomic<int> gIsEquipmentNameServer{0};
std::atomic<int> gIsGroupNameServer{0};

namespace {

constexpr int kSyncPacketBytes = 1472;

std::atomic<int> gSyncId{0};
std::once_flag gHooksOnce;

bool processUsesIPv6() { return gAfInet.load() == AF_INET6; }
int processTransport() { return processUsesIPv6() ? kTransUDP6 : kTransUDP; }

bool isTimeoutCode(int code) { return code == 45 || code == 46 || code == 93 || code == 97 || code == 98; }

bool namesEqual(const char* a, const char* b, int width)
{
    // Null counts as the empty name, so a null and an empty context compare equal.
    a = a != nullptr ? a : "";
    b = b != nullptr ? b : "";
    // Most rows a look-up passes differ in the first character already.
    // The same answer as strnicmp(a, b, width) == 0, without its call and
    // with the case folded only where the bytes differ: the look-ups compare
    // names on every call.
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    // Even a width of 0 compares the first character.
    if (width <= 0) return upper(a[0]) == upper(b[0]);
    for (int i = 0; i < width; ++i) {
        const char x = a[i];
        const char y = b[i];
        if (x != y && upper(x) != upper(y)) return false;
        // The bytes matched, so a terminator here ends both names. Names that fill all width
        // characters need no terminator, which is how full table fields are stored: with width 16
        // nothing after the 16th character is read.
        if (y == 0) return true;
    }
    return true;
}

using Held = kosp::client::detail::HeldMutex;

// A hash index of the rows from 2 up, by name (server name or FEC name,
// without regard to case). Nodes are appended under hSrvTblMutex and
// published with release stores, so lookups take no lock; a row renamed by
// an answer gets a second node (lookups compare the row's name anyway).
class NameIndex {
public:
    static constexpr int kBuckets = 509;

    void allocate(int rows)
    {
        // A renamed row takes a second node and its old node stays, so there is room for about two
        // nodes a row: 100 rows give 264 nodes. Running out is no error, as the look-ups then scan
        // the table.
        capacity_ = 2 * rows + 64;
        nodes_ = static_cast<Node*>(std::calloc(static_cast<size_t>(capacity_), sizeof(Node)));
        clear();
    }
    void release()
    {
        std::free(nodes_);
        nodes_ = nullptr;
        capacity_ = 0;
        // With the flag down the look-ups no longer touch the nodes and fall back to scanning the
        // rows.
        complete_.store(false, std::memory_order_release);
    }
    void clear()
    {
        for (auto& h : head_) h.store(-1, std::memory_order_relaxed);
        used_.store(0, std::memory_order_release);
        // When the nodes could not be allocated the index stays incomplete, and every look-up
        // scans the table instead.
        complete_.store(nodes_ != nullptr, std::memory_order_release);
    }
    void add(int row, const char* name, int width)
    {
        const int n = used_.load(std::memory_order_relaxed);
        // A row that cannot be entered would be missed by find, so the whole index is given up
        // until the next clear. The rows themselves are not affected.
        if (n >= capacity_) {
            complete_.store(false, std::memory_order_release);
            return;
        }
        const int b = bucket(name, width);
        // The node is filled before the head is published with a release store. A reader that
        // loads the head with acquire therefore sees the row and the next link complete; storing
        // the head first would expose a half-written node.
        nodes_[n].row.store(row, std::memory_order_relaxed);
        nodes_[n].next.store(head_[b].load(std::memory_order_relaxed), std::memory_order_relaxed);
        used_.store(n + 1, std::memory_order_release);
        head_[b].store(n, std::memory_order_release);
    }
    bool complete() const { return complete_.load(std::memory_order_acquire); }
    // The lowest row for which match(row) holds among the name's bucket.
    template <typename Match>
    int find(const char* name, int width, Match match) const
    {
        // A chain runs from the newest node to the oldest, so the first match need not be the
        // lowest row. The smallest is kept to give the answer a scan from row 2 upwards would
        // give. The step limit bounds the walk by the number of nodes.
        int best = -1;
        int steps = 0;
        for (int n = head_[bucket(name, width)].load(std::memory_order_acquire); n >= 0 && steps < capacity_;
             n = nodes_[n].next.load(std::memory_order_relaxed), ++steps) {
            const int row = nodes_[n].row.load(std::memory_order_relaxed);
            if ((best < 0 || row < best) && match(row)) best = row;
        }
        return best;
    }

private:
    struct Node {
        std::atomic<int> row;
        std::atomic<int> next;
    };
    // The ELF hash of the name's first width characters taken in capitals.
    static int bucket(const char* name, int width)
    {
        // Both "AB" and "ab" give 65 * 16 + 66 = 1106, and 1106 % 509 is bucket 88. Folding the
        // case here has to agree with namesEqual, or a name that compares equal would be looked
        // for in another bucket.
        uint32_t h = 0;
        for (int i = 0; i < width && name[i] != 0; ++i) {
            char c = name[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            // The cast makes bytes above 127 count as negative on every platform, whether plain
            // char is signed there or not.
            h = (h << 4) + static_cast<uint32_t>(static_cast<signed char>(c));
            // The top four bits are folded back into the lower ones and cleared, so the next shift
            // by four pushes no bits out.
            const uint32_t g = h & 0xf0000000u;
            if (g != 0) h ^= g >> 24;
            h &= ~g;
        }
        return static_cast<int>(h % kBuckets);
    }
    std::atomic<int> head_[kBuckets];
    Node* nodes_ = nullptr;
    int capacity_ = 0;
    std::atomic<int> used_{0};
    std::atomic<bool> complete_{false};
};

NameIndex gSrvIndex;
NameIndex gFecIndex;

// The FEC row each server row was last found with (-1: none yet), so that a
// known server costs one search, not two. A link is only a hint: it is
// taken when that FEC row still carries the server row's FEC name, else
// the FEC table is searched and the link renewed.
class FecLinks {
public:
    void allocate(int rows)
    {
        // Running out of memory is tolerated: rows_ stays 0 and fecRow searches the FEC table on
        // each call.
        links_.reset(new (std::nothrow) std::atomic<int>[static_cast<size_t>(rows)]);
        rows_ = links_ != nullptr ? rows : 0;
        for (int i = 0; i < rows_; ++i) links_[i].store(-1, std::memory_order_relaxed);
    }
    void release()
    {
        links_.reset();
        rows_ = 0;
    }
    // The FEC row of server row `srv` (a row of the table), or -1 when the
    // FEC table has none of its name.
    int fecRow(int srv)
    {
        const char* name = SrvTbl[srv].fecName;
        if (srv >= rows_) return findFecRow(name);
        const int linked = links_[srv].load(std::memory_order_relaxed);
        // A flush does not clear the links. A stale one is refused here because its row lies past
        // the count or carries another name; the empty-name test keeps a blank server row from
        // matching a blank FEC row.
        if (linked >= 0 && linked < numFecTblEntries.load() && name[0] != 0 &&
            namesEqual(FecTbl[linked].Name, name, 16))
            return linked;
        const int found = findFecRow(name);
        // A failed search stores -1, which counts as no link, so the next call searches again and
        // finds a FEC row added meanwhile.
        links_[srv].store(found, std::memory_order_relaxed);
        return found;
    }

private:
    std::unique_ptr<std::atomic<int>[]> links_;
    int rows_ = 0;
};

FecLinks gFecLinks;

bool isNameServerName(const char* server, const char* context)
{
    // A missing or empty context is enough for the name server's own names, but another context is
    // not: "ENS" in "SITE" is the name server, while "ENS" in "LAB" is looked up as an ordinary
    // server.
    if (server == nullptr) return false;
    if (stricmp(server, "ENS") != 0 && stricmp(server, "ENSEQM") != 0) return false;
    return context == nullptr || context[0] == 0 || stricmp(context, "SITE") == 0 || stricmp(context, "SERVICE") == 0;
}

void fillNameServerRows(int index)
{
    // Both name server rows come from the same configured entry. The GENS row differs only in its
    // name and in a port offset 101 higher: an entry with offset 0 gives 0 in row 0 and 101 in row
    // 1. The callers hold hSrvTblMutex, since rows are overwritten in place.
    const FecTblEntry* ns = nameServerRow(index);
    if (ns == nullptr || FecTbl == nullptr) return;
    FecTbl[0] = *ns;
    FecTbl[1] = *ns;
    fillField(FecTbl[1].Name, sizeof FecTbl[1].Name, "GENS");
    FecTbl[1].portOffset = ns->portOffset + 101;
    std::memcpy(SrvTbl[0].fecName, ns->Name, sizeof SrvTbl[0].fecName);
}

int serverAddressHook(int index, unsigned char* address, int* portOffset)
{
    FecTblEntry row{};
    // Index 0 is read from the list of name servers and not from the table, so it can be answered
    // before the tables exist. The result is 1 when an address was filled in and 0 when there is
    // none.
    if (index == 0) {
        const FecTblEntry* ns = nameServerRow(curNameServer.load());
        if (ns == nullptr) return 0;
        row = *ns;
    } else {
        if (FecTbl == nullptr || index < 0 || index >= numFecTblEntries.load()) return 0;
        row = FecTbl[index];
    }
    std::memcpy(address, row.netAdr, 16);
    *portOffset = row.portOffset;
    return 1;
}

const char* kospHomeHook()
{
    fixKospHome();
    return GetKospHome();
}

// The console's "which": the address the tables hold for a name server,
// a "/CONTEXT/SERVER" or a process name.
int consoleWhichHook(const char* target)
{
    if (strcasecmp(target, "ENS") == 0 || strcasecmp(target, "GENS") == 0) {
        // Rows 0 and 1 have meaning only after addNameServerToTables has filled them.
        if (!NameServerLoaded.load() || FecTbl == nullptr || numFecTblEntries.load() < 2) return 150;
        for (int i = 0; i < 2; ++i)
            ttyoutput("%.16s -> %.40s @ port offset %d", FecTbl[i].Name, FecTbl[i].strAdr, FecTbl[i].portOffset);
        return 0;
    }
    if (target[0] == '/') {
        const char* server = std::strchr(target + 1, '/');
        if (server == nullptr) return 20;
        // "/SITE/PUMPS/X" gives the context "SITE" and the server "PUMPS"; what follows the next
        // slash is ignored. At most 32 characters go into each zeroed 33-byte buffer, so both stay
        // terminated.
        char context[33] = {}, name[33] = {};
        std::memcpy(context, target + 1, std::min<size_t>(server - target - 1, 32));
        ++server;
        std::memcpy(name, server, std::min<size_t>(strcspn(server, "/"), 32));
        SrvTblEntry srv{};
        FecTblEntry fec{};
        if (GetServerAddr(context, name, &srv, &fec) != 0) return 160;
        ttyoutput("/%.32s/%.32s -> %.6s @ %.16s", srv.context, srv.exportName, srv.eqmName, srv.fecName);
        ttyoutput("%.16s -> %.40s @ port offset: %d", fec.Name, fec.strAdr, fec.portOffset);
        return 0;
    }
    FecTblEntry fec{};
    // A bare process name is looked up in the tables only, whereas the "/CONTEXT/SERVER" form
    // above may ask the name server.
    if (GetFecAddr(target, &fec) != 0) return 160;
    ttyoutput("%.16s -> %.40s port %d", fec.Name, fec.strAdr, fec.portOffset);
    return 0;
}

} // namespace

namespace {
// Linked in, the tables answer the runtime's seams from the start.
const bool gHooksInstalled = (installAddressHooks(), true);
} // namespace

void installAddressHooks()
{
    // Reached both from the static initialiser and from makeFecTables; the once flag makes the
    // second call do nothing.
    std::call_once(gHooksOnce, [] {
        kosp::hooks::serverAddress.install(serverAddressHook);
        kosp::hooks::kospHome.install(kospHomeHook);
        kosp::hooks::setAllowNetworkAddressResolution.install(SetAllowNetworkAddressResolution);
        kosp::hooks::readStructCache.install(readStructCacheFile);
        kosp::hooks::writeStructCache.install(writeStructCacheFile);
        kosp::hooks::consoleWhich.install(consoleWhichHook);
    });
}

void registerAddressConsoleRows()
{
    kosp::console::registerFlushRow({"cache", kosp::console::flush_rank::cache, [](const char*, const char*) {
                                         return FlushFecAddrCache();
                                     }});
}

int SetUseLoopback(int flag)
{
    gUseLoopback.store(flag != 0);
    return 0;
}
int GetUseLoopback() { return gUseLoopback.load(); }
int SetForceSharedMemory(int flag)
{
    gNoLoopback.store(flag != 0);
    return 0;
}
int GetForceSharedMemory() { return gNoLoopback.load(); }

void SetAllowNetworkAddressResolution(int flag)
{
    // Both flags move together: with network resolution allowed, locateExport also passes over the
    // shared address cache and reads only the files of the home directory before it searches the
    // network.
    gAllowNetworkAddressResolution.store(flag != 0);
    gIgnoreVolatileAddressCache.store(flag != 0);
    feclog("set allow network address resolution to %s", flag ? "TRUE" : "FALSE");
}
int GetAllowNetworkAddressResolution() { return gAllowNetworkAddressResolution.load(); }

void isEquipmentNameServer(int flag) { gIsEquipmentNameServer.store(flag != 0); }
void isGroupNameServer(int flag) { gIsGroupNameServer.store(flag != 0); }

int findSrvRow(const char* context, const char* server)
{
    // Returns the row or -1. Without a context the first row with the server's name wins, so a
    // name known in two contexts resolves to the lower row.
    if (SrvTbl == nullptr || server == nullptr) return -1;
    const bool anyContext = context == nullptr || context[0] == 0;
    const int n = numSrvTblEntries.load();
    // The row limit matters for index hits: a node is entered before the count is raised, and such
    // a row must not be returned yet.
    auto match = [&](int i) {
        const SrvTblEntry& r = SrvTbl[i];
        return i < n && namesEqual(r.exportName, server, 32) && (anyContext || namesEqual(r.context, context, 32));
    };
    // The index holds only rows from 2 up, so the name server rows are compared directly.
    for (int i = 0; i < 2 && i < n; ++i)
        if (match(i)) return i;
    // A complete index knows every row from 2 up, so its -1 is final and no scan follows.
    if (gSrvIndex.complete()) return gSrvIndex.find(server, 32, match);
    for (int i = 2; i < n; ++i)
        if (match(i)) return i;
    return -1;
}

int findFecRow(const char* fecName)
{
    // An empty name is refused because it would match any cleared row, such as rows 0 and 1 before
    // the name server is entered.
    if (FecTbl == nullptr || fecName == nullptr || fecName[0] == 0) return -1;
    const int n = numFecTblEntries.load();
    auto match = [&](int i) { return i < n && namesEqual(FecTbl[i].Name, fecName, 16); };
    for (int i = 0; i < 2 && i < n; ++i)
        if (match(i)) return i;
    if (gFecIndex.complete()) return gFecIndex.find(fecName, 16, match);
    for (int i = 2; i < n; ++i)
        if (match(i)) return i;
    return -1;
}

bool isNetworkServicesRow(int fecIndex)
{
    FecTblEntry row;
    return fecRowCopy(fecIndex, &row) && std::strncmp(row.strAdr, GetNetSrvAddr(), 40) == 0;
}

// Overwrites a whole row under hSrvTblMutex, held by the caller. The index hashes the server name
// alone, so only a new name needs a node; a changed context, FEC name or module does not.
void setSrvRow(int index, const SrvTblEntry& row)
{
    // Compared before the row is overwritten, as the old name is gone afterwards. Case does not
    // matter, since it does not change the bucket either.
    const bool renamed = strnicmp(SrvTbl[index].exportName, row.exportName, 32) != 0;
    SrvTbl[index] = row;
    if (renamed && index > 1) gSrvIndex.add(index, row.exportName, 32);
}

// Rows 0 and 1 belong to the name servers even while they are empty.
int appendSrvRow(const SrvTblEntry& row)
{
    if (SrvTbl == nullptr) return -1;
    // The first row added to an empty table goes to index 2 and the count jumps from 0 to 3, with
    // rows 0 and 1 counted but blank. A full table returns -1 and leaves everything as it was.
    const int index = numSrvTblEntries.load() < 2 ? 2 : numSrvTblEntries.load();
    if (index >= SrvTblSize.load()) return -1;
    SrvTbl[index] = row;
    gSrvIndex.add(index, row.exportName, 32);
    // The count is raised last. Readers without the lock look only below it, so they cannot meet a
    // row that is still being copied.
    numSrvTblEntries.store(index + 1);
    return index;
}

int appendFecRow(const FecTblEntry& row)
{
    if (FecTbl == nullptr) return -1;
    // The same numbering and the same order as in appendSrvRow: row, index node, then count.
    const int index = numFecTblEntries.load() < 2 ? 2 : numFecTblEntries.load();
    if (index >= FecTblSize.load()) return -1;
    FecTbl[index] = row;
    gFecIndex.add(index, row.Name, 16);
    numFecTblEntries.store(index + 1);
    return index;
}

int reserveFecAddressSpace()
{
    // A row per link the table can hold: each link may name a server of
    // its own.
    const int limit = MaxTblAllocationSize.load();
    // With no limit and room for 500 links there are 500 rows; a limit of 1 still gives 2, because
    // the name servers need their rows.
    const int rows = std::max(2, limit > 0 ? limit : gConTblCapacity.load());
    // Each table is made only when it is missing. If the second allocation fails with 51, a later
    // call keeps the first table and tries only the other.
    if (SrvTbl == nullptr) {
        SrvTbl = static_cast<SrvTblEntry*>(std::calloc(static_cast<size_t>(rows), sizeof(SrvTblEntry)));
        if (SrvTbl == nullptr) return 51;
        SrvTblSize.store(rows);
        gSrvIndex.allocate(rows);
        gFecLinks.allocate(rows);
        feclog("Reserved %d client connection link entries", rows);
    }
    if (FecTbl == nullptr) {
        FecTbl = static_cast<FecTblEntry*>(std::calloc(static_cast<size_t>(rows), sizeof(FecTblEntry)));
        if (FecTbl == nullptr) return 51;
        FecTblSize.store(rows);
        gFecIndex.allocate(rows);
        feclog("Reserved %d client connection addr entries", rows);
    }
    return 0;
}

namespace {

// initFecTable's work under the address tables' lock; true when it made
// the tables now.
int makeFecTables(bool* made)
{
    Held lock(hSrvTblMutex, -1);
    if (dbaseloaded.load()) return 0;
    installAddressHooks();
    // In the name server processes the settings below are left as they are, whatever the
    // environment holds.
    if (gIsEquipmentNameServer.load() || gIsGroupNameServer.load()) {
        feclog("Server is the ENS or GENS: ignore environment settings");
    } else {
        const char* v = std::getenv("KOSP_USE_LOOPBACK");
        // The name with the "KOSP_" prefix wins; the plain one is looked at only when the prefixed
        // one is absent. A variable set to nothing is still present, so it hides the plain name.
        if (v == nullptr) v = std::getenv("USE_LOOPBACK");
        if (v != nullptr) gUseLoopback.store(strtobool(v));
        v = std::getenv("KOSP_FORCE_SHARED_MEMORY");
        if (v == nullptr) v = std::getenv("FORCE_SHARED_MEMORY");
        if (v != nullptr) gNoLoopback.store(strtobool(v));
        if ((v = std::getenv("KOSP_CATCH_BREAK")) != nullptr) SetCatchConsoleBreak(strtobool(v));
        if ((v = std::getenv("KOSP_LINK_TRACE")) != nullptr) setTraceLinkKey(v);
        fixKospHome();
    }
    const int rc = reserveFecAddressSpace();
    if (rc != 0) {
        // No link may be sent without address tables.
        nConnectionTableEntries.store(0);
        return rc;
    }
    // The arrays may have survived an earlier attempt, so rows, counts and indexes are all cleared
    // together. Nodes left from before would use up room in the index without finding anything.
    std::memset(FecTbl, 0, static_cast<size_t>(FecTblSize.load()) * sizeof(FecTblEntry));
    std::memset(SrvTbl, 0, static_cast<size_t>(SrvTblSize.load()) * sizeof(SrvTblEntry));
    numFecTblEntries.store(0);
    numSrvTblEntries.store(0);
    gSrvIndex.clear();
    gFecIndex.clear();
    // Set only after everything else succeeded. A failed allocation leaves it 0, so the next call
    // tries again.
    dbaseloaded.store(1);
    *made = true;
    return 0;
}

} // namespace

int initFecTable()
{
    bool made = false;
    // Only the call that made the tables goes on to load the name server and fix the cache path;
    // later calls return at once. The result of loading the name server is not passed on, so the
    // tables are usable even when none was found.
    if (const int rc = makeFecTables(&made); rc != 0 || !made) return rc;
    // A search of the network for the name server enters it when found.
    // Entered with the tables' lock let go: it takes the link table's lock
    // first, as every caller does that holds both.
    if (!gEnsAddrResolutionInProgess.load()) addNameServerToTables();
    establishAddrCacheFilePath();
    return 0;
}

int addNameServerToTables()
{
    if (NameServerLoaded.load()) return 0;
    // The address is looked up before the link table's lock is taken: the
    // look-up holds the name server's lock, and a search of the network
    // under it enters the server here.
    const int rc = GetNameServerAddress();
    if (rc != 0) return rc;
    Held linkLock(hLinkTblMutex, -1);
    if (linkLock.failed()) return 81;
    // Tested again under the lock, because another thread, or the search behind
    // GetNameServerAddress, may have entered the name server since the first test. Of the two
    // locks held here the link table's comes first.
    if (NameServerLoaded.load()) return 0;
    Held lock(hSrvTblMutex, -1);
    if (FecTbl == nullptr) return 152;
    kosp::hooks::connNameServer(7, processTransport());
    SrvTbl[0] = SrvTblEntry{};
    SrvTbl[1] = SrvTblEntry{};
    fillField(SrvTbl[0].exportName, 32, "ENSEQM");
    fillField(SrvTbl[0].eqmName, 8, "ENSEQM");
    fillField(SrvTbl[1].fecName, 16, "GENS");
    fillField(SrvTbl[1].exportName, 32, "GENS");
    fillField(SrvTbl[1].eqmName, 8, "GRPEQM");
    // The list may be shorter than when the index was last set; an index past its end goes back to
    // the primary.
    if (curNameServer.load() >= numNameServers.load()) curNameServer.store(0);
    fillNameServerRows(curNameServer.load());
    // The counts go up only after rows 0 and 1 are filled, so a reader without the lock does not
    // find them blank. Counts that are already higher, because servers were added earlier, stay.
    if (numFecTblEntries.load() < 2) numFecTblEntries.store(2);
    if (numSrvTblEntries.load() < 2) numSrvTblEntries.store(2);
    NameServerLoaded.store(1);
    return 0;
}

// Enters a server of this very process under its loopback address and its own port offset. The
// result is 0 with both row indexes filled in, 20 for a null argument, 81 without the lock and 51
// when a table is full.
int addStandAloneEntryToAddressCache(const char* context, const char* server, const char* module, int* fecIndexOut,
                                     int* srvIndexOut)
{
    if (context == nullptr || server == nullptr || module == nullptr || fecIndexOut == nullptr ||
        srvIndexOut == nullptr)
        return 20;
    Held lock(hSrvTblMutex, -1);
    if (lock.failed()) return 81;
    FecTblEntry fec{};
    fillField(fec.Name, 16, gFecName);
    fillField(fec.strAdr, 40, processUsesIPv6() ? "::1" : "127.0.0.1");
    inetAddressFromText(fec.strAdr, fec.netAdr);
    fec.portOffset = gPortOffset.load();
    fec.kospProtocol = 7;
    fec.TransProt = processTransport();
    // The row says which rules this server publishes its multicasts by: a
    // client that reads it from the shared cache listens on that group.
    if (gMultiCastUseLegacyRules.load() == 0) fec.addrFlags |= 1;
    SrvTblEntry srv{};
    fillField(srv.fecName, 16, gFecName);
    std::strncpy(srv.eqmName, module, 6);
    fillField(srv.exportName, 32, server);
    fillField(srv.context, 32, context);
    // Several servers of one process share a FEC row: the second call finds the row by the
    // process's FEC name and renews it.
    int fecIndex = findFecRow(fec.Name);
    if (fecIndex >= 0) FecTbl[fecIndex] = fec;
    else fecIndex = appendFecRow(fec);
    // A re-export enters the same server again: its row is renewed, never
    // added twice (the table would fill with copies of it).
    int srvIndex = fecIndex < 0 ? -1 : findSrvRow(context, server);
    // findSrvRow given an empty context matches any context, so the context is compared once more.
    // Without this a server of the same name in another context would be overwritten. Rows 0 and 1
    // are not renewed here either.
    if (srvIndex >= 2 && namesEqual(SrvTbl[srvIndex].context, srv.context, 32)) setSrvRow(srvIndex, srv);
    else if (fecIndex >= 0) srvIndex = appendSrvRow(srv);
    if (fecIndex < 0 || srvIndex < 0) {
        feclog("addStandAloneEntryToAddressCache: %s", cc2str(51));
        return 51;
    }
    *fecIndexOut = fecIndex;
    *srvIndexOut = srvIndex;
    feclog("addStandAloneEntryToAddressCache: added /%.32s/%.32s (%.6s @ %.16s) to the FEC table", context, server,
           module, fec.Name);
    return 0;
}

// Brings the address text to the address family of the process and derives the binary address from
// it. kind is the family the text has now. The result is 0, 20 for a null entry, 69 for an IPv6
// address an IPv4 process cannot use, or 55 for a text that does not convert.
int fixInetProtocol(FecTblEntry* entry, int kind)
{
    if (entry == nullptr) return 20;
    char text[41] = {};
    // The field may fill all 40 bytes without a terminator, so the string functions get a copy
    // with one.
    std::memcpy(text, entry->strAdr, 40);
    if (kind != processTransport()) {
        if (kind == kTransUDP && processUsesIPv6()) {
            char mapped[41] = {};
            toIpv6Addr(text, mapped);
            fillField(entry->strAdr, 40, mapped);
        } else if (kind == kTransUDP6 && !processUsesIPv6()) {
            // An IPv4 process can use an IPv6 text only when it wraps an IPv4 address; any other
            // has no IPv4 form.
            if (!isIpv4on6(text)) {
                if (kospDebug.load() > 0) dbglog("fixInetProtocol to %.7s : %.32s", "UDP6", cc2str(69));
                return 69;
            }
            char v4[41] = {};
            toIpv4Addr(text, v4);
            fillField(entry->strAdr, 40, v4);
        } else {
            // A kind that is neither of the two conversions leaves text and binary address alone.
            return 0;
        }
    }
    // The binary form is computed anew from the text, so the two agree after a conversion.
    // Clearing it first removes the rest of a longer address: an IPv4 address uses only 4 of the
    // 16 bytes.
    std::memset(entry->netAdr, 0, sizeof entry->netAdr);
    // An address text that does not convert is no address, never address 0.
    if (inetAddressFromText(entry->strAdr, entry->netAdr) != 0) return 55;
    return 0;
}

namespace {

// Each row as fixFecProtocol left it, with the process's transport then:
// a row found unchanged is fixed already (the fix is idempotent), and its
// address text is not parsed again on every link.
struct FixedRow {
    FecTblEntry row;
    int transport = 0;   // 0: none kept
};
std::mutex gFixedRowsLock;
// Never destroyed: a link may still be made while the process ends.
std::vector<FixedRow>& gFixedRows = *new std::vector<FixedRow>;

bool fixedAlready(int fecIndex, int transport)
{
    std::lock_guard<std::mutex> lock(gFixedRowsLock);
    if (static_cast<size_t>(fecIndex) >= gFixedRows.size()) return false;
    const FixedRow& f = gFixedRows[static_cast<size_t>(fecIndex)];
    // The whole row is compared byte for byte, so an answer that changes any field makes the fix
    // run again, and so does a change of the process's transport.
    return f.transport == transport && std::memcmp(&f.row, &FecTbl[fecIndex], sizeof f.row) == 0;
}

void keepFixedRow(int fecIndex, const FecTblEntry& row, int transport)
{
    std::lock_guard<std::mutex> lock(gFixedRowsLock);
    // Growing the vector fills the gap with entries of transport 0, which match no fixed row.
    if (static_cast<size_t>(fecIndex) >= gFixedRows.size()) gFixedRows.resize(static_cast<size_t>(fecIndex) + 1);
    gFixedRows[static_cast<size_t>(fecIndex)] = FixedRow{row, transport};
}

} // namespace

int fixFecProtocol(int fecIndex)
{
    // A row that ends with TransProt 0 counts as having no usable address:
    // GetAddressFromNameServer then asks for a new one in place of returning the row.
    if (FecTbl == nullptr || fecIndex < 0 || fecIndex >= numFecTblEntries.load()) return 63;
    // The row is rewritten under the table's mutex, which most callers
    // hold already (it is recursive): the cycle and the intake read it.
    Held lock(hSrvTblMutex, -1);
    if (lock.failed()) return 132;
    const int processKind = processTransport();
    if (fixedAlready(fecIndex, processKind)) return 0;
    // The work is done on a copy that is written back whole, so a failure on the way leaves no
    // half-converted address in the table.
    FecTblEntry row = FecTbl[fecIndex];
    char text[41] = {};
    std::memcpy(text, row.strAdr, 40);
    const int family = getInetFamilyFromAddressString(text);
    int transport = 0;
    // A text that is no Internet address gives family 0 and keeps transport 0, which marks the row
    // unusable. Only the row named "NETWORK" is allowed to keep the transport it came with.
    if (family != 0) {
        const int rc = fixInetProtocol(&row, family == AF_INET6 ? kTransUDP6 : kTransUDP);
        if (rc != 0) {
            if (kospDebug.load() > 0) dbglog("fixFecProtocol: %.32s", cc2str(rc));
            // Only the transport is cleared; the rest of the row stays as it was. The row is not
            // remembered as fixed, so the next call tries the conversion again.
            FecTbl[fecIndex].TransProt = 0;   // no usable address
            return rc;
        }
        transport = processTransport();
    } else if (std::strncmp(row.Name, "NETWORK", 16) == 0) {
        transport = row.TransProt;
    }
    // A missing or unknown level starts at 7, the highest. tExecLinkEx steps down from there when
    // the server answers 94.
    if (row.kospProtocol <= 0 || row.kospProtocol > 7) row.kospProtocol = 7;
    if (row.TransProt != transport && kospDebug.load() > 0)
        dbglog("Communicating with %.16s via %s", row.Name, transport == kTransUDP6 ? "UDP6" : "UDP");
    row.TransProt = transport;
    FecTbl[fecIndex] = row;
    // Stored with the transport of the process and not that of the row, since that is what
    // fixedAlready compares; for "NETWORK" the two can differ.
    keepFixedRow(fecIndex, row, processKind);
    return 0;
}

// Moves to the next configured name server and copies its address into rows 0 and 1. The callers
// read a result of 0 as having come round to the primary again and stop switching. During
// shutdown, or with no name server configured, the index stays.
int ToggleNameServer()
{
    if (ServerExitCondition.load() > 0) return curNameServer.load();
    const int n = numNameServers.load();
    if (n <= 0) return curNameServer.load();
    // With two servers the index goes 0, 1, 0; with a single one it stays 0, so the first failed
    // query already ends the switching.
    const int next = (curNameServer.load() + 1) % n;
    curNameServer.store(next);
    {
        Held lock(hSrvTblMutex, -1);
        fillNameServerRows(next);
    }
    char text[64];
    if (next > 0) std::snprintf(text, sizeof text, "secondary no. %d", next);
    else std::snprintf(text, sizeof text, "primary");
    feclog("ENS: toggle name server to %s", text);
    msglog(0, "ENS: toggle name server to %s", text);
    return next;
}

// Unpacks a name server answer in one of three layouts into a FEC row and, when srvOut is given,
// the server row in front of it. Too few bytes give 103 and an unknown answerSize gives 20; in
// both cases the output is untouched. Without srvOut the buffer starts with the FEC part.
int prepIncomingAddress(int answerSize, const char* buffer, int received, FecTblEntry* fecOut, SrvTblEntry* srvOut)
{
    if (fecOut == nullptr || buffer == nullptr) return 20;
    const int serverPart = srvOut != nullptr ? 104 : 0;
    if (answerSize == kEnsAnswerRpc) {
        // The smallest layout needs 122 bytes with the server part and 60 without it.
        const int need = srvOut != nullptr ? 122 : 60;
        if (received < need) return 103;
        if (srvOut != nullptr) {
            RPCDataStruct d;
            std::memcpy(&d, buffer, sizeof d);
            *srvOut = SrvTblEntry{};
            std::memcpy(srvOut->fecName, d.fecName, sizeof d.fecName);
            std::memcpy(srvOut->subSystem, d.subSystem, sizeof d.subSystem);
            std::memcpy(srvOut->exportName, d.exportName, sizeof d.exportName);
            std::memcpy(srvOut->eqmName, d.eqmName, sizeof d.eqmName);
            std::memcpy(srvOut->context, d.context, sizeof d.context);
        }
        RPCFecStruct f;
        std::memcpy(&f, buffer + (srvOut != nullptr ? sizeof(RPCDataStruct) : 0), sizeof f);
        *fecOut = FecTblEntry{};
        std::memcpy(fecOut->Name, f.fecName, sizeof f.fecName);
        std::memcpy(fecOut->strAdr, f.ipAddr, sizeof f.ipAddr);
        std::memcpy(fecOut->netAdr, f.ip_haddr, sizeof f.ip_haddr);
        // Two reserved bytes hold a wider port offset, low byte first: 0x10 and 0x27 give 0x2710,
        // which is 10000. When both are zero the ordinary field counts.
        const int wide = f.reserved[3] | f.reserved[4] << 8;
        fecOut->portOffset = wide != 0 ? wide : f.portOffset;
        fecOut->TransProt = static_cast<int16_t>(f.transportType[0] | f.transportType[1] << 8);
        return 0;
    }
    if (answerSize == kEnsAnswerOld) {
        if (received < serverPart + 64) return 103;
        // The first 104 bytes are copied as they arrive, so the layout of SrvTblEntry is also the
        // layout on the wire; moving a field would misread the answers. The full answer is then
        // 104 + 64 = 168 bytes.
        if (srvOut != nullptr) std::memcpy(srvOut, buffer, 104);
        FecDataRecord old;
        std::memcpy(&old, buffer + serverPart, 64);
        toFecAddr(fecOut, &old);
        return 0;
    }
    if (answerSize == kEnsAnswerLarge) {
        if (received < serverPart + 96) return 103;
        if (srvOut != nullptr) std::memcpy(srvOut, buffer, 104);
        // The FEC part of the large layout is copied straight into the table entry, which makes
        // the full answer 104 + 96 = 200 bytes.
        std::memcpy(fecOut, buffer + serverPart, 96);
        return 0;
    }
    return 20;
}

int tExecLink(const char* fecName, const char* module, const char* device, const char* property, DTYPE* output,
              DTYPE* input, int access, int timeoutMs)
{
    return tExecLinkEx(fecName, module, device, property, output, input, access, timeoutMs, nullptr);
}

namespace {

// One request of tExecLinkEx at a protocol level into buffer; its length.
// The answer must fit one datagram of the FEC's transport (ipx: IPX).
int buildSyncRequest(int level, bool ipx, int id, const char* module, const char* device, const char* property,
                     const DTYPE* output, int outCount, const DTYPE* input, int inCount, int inBytes, int access,
                     int timeoutMs, char* buffer)
{
    // Data of odd length is sent with one zero byte more, so 7 bytes take 8.
    const int padded = inBytes + (inBytes & 1);
    const int headerBytes = requestHeaderSize(level);
    const int blockBytes = requestBlockSize(level);
    LinkRequestFields link{};
    // The reply budget: one datagram less the block header of the request.
    link.maxChunk = 1424 - blockBytes + (level < 7 ? 26 : 0) - (ipx ? 6 : 0);
    // Only the last three digits go into this field, 1234 as 234. The full number is handed to
    // prepOutgoingSubRequestHdr below, and readSyncAnswer compares that one with the answer.
    link.blkId = id % 1000;
    link.numBlks = 1;
    link.blkNum = 1;
    link.mode = 1;
    link.pollRate = timeoutMs;
    link.starttime = static_cast<int32_t>(time(nullptr));
    link.sizeIn = inCount;
    link.sizeOut = outCount;
    link.access = access;
    // A side without a DTYPE is sent with format 767 and a count of 0.
    link.formatIn = input != nullptr ? input->format : 767;
    link.formatOut = output != nullptr ? output->format : 767;
    fillField(link.prpName, sizeof link.prpName, property);
    if (device != nullptr) fillField(link.devName, sizeof link.devName, device);
    if (input != nullptr) std::memcpy(link.strTagIn, input->tag, 16);
    if (output != nullptr) std::memcpy(link.strTagOut, output->tag, 16);
    char eqm[8] = {};
    // At most six characters are copied into eight zeroed bytes, so the module name stays
    // terminated.
    if (module != nullptr) std::strncpy(eqm, module, 6);
    const int total = headerBytes + blockBytes + padded;
    // The caller as its links name it: in a server the FEC name and "FEC".
    if (gUserName[0] == 0) whoami(nullptr);
    char user[17] = {};
    fillField(user, 16, gUserName);
    // Cleared over the full length, so that the pad byte and header fields left unset go out as
    // zero and nothing remains of an earlier try in the same buffer.
    std::memset(buffer, 0, static_cast<size_t>(total));
    prepOutgoingRequestHdr(level, total, 1, user, GetUserType(), buffer);
    prepOutgoingSubRequestHdr(level, &link, eqm, padded, id, buffer + headerBytes);
    if (inBytes > 0) prepOutgoingData(buffer + headerBytes + blockBytes, input->data, inBytes);
    return total;
}

// The transaction number of the exchange: 0 to 9999, then 0 again.
int nextTransaction()
{
    // The range up to 9999 fits a signed 16-bit number, which the comparison of transaction
    // numbers in readSyncAnswer depends on. The exchange loop keeps two threads from drawing the
    // same number.
    int id = gSyncId.load();
    while (!gSyncId.compare_exchange_weak(id, id >= 9999 ? 0 : id + 1)) {
    }
    return id;
}

} // namespace

// The text a server sent with its last error. At most 192 of the 197 bytes are filled, so it stays
// terminated. It is shared by the whole process, and the next such error overwrites it.
char tExecLinkReturnedCompletion[197];
std::atomic<int> tExecLinkReturnedDataSize{0};

// One synchronous call in a single datagram each way. The result is 0 or an error code;
// deliveredBytes, when given, is set on every return and is 0 when nothing was copied. FEC names
// come from the tables only, so an unknown name gives 87 and no query.
int tExecLinkEx(const char* fecName, const char* module, const char* device, const char* property, DTYPE* output,
                DTYPE* input, int access, int timeoutMs, int* deliveredBytes)
{
    if (deliveredBytes != nullptr) *deliveredBytes = 0;
    if (kospDebug.load(std::memory_order_relaxed) > 0)
        dbglog("trivial ExecLink: %.16s:%.6s/%.64s[%.64s]", fecName != nullptr ? fecName : "",
               module != nullptr ? module : "", device != nullptr ? device : "", property != nullptr ? property : "");
    if (FecTbl == nullptr) return 152;
    if (fecName == nullptr || property == nullptr) return 20;
    const int index = getFecIndex(fecName);
    if (index < 0) return -index;
    int level = FecTbl[index].kospProtocol != 0 ? FecTbl[index].kospProtocol : gKospProtocol;

    // An output without a buffer asks for no elements, whatever its elementCount says.
    const int outCount = output != nullptr && output->data != nullptr ? static_cast<int>(output->elementCount) : 0;
    const int inCount = input != nullptr ? static_cast<int>(input->elementCount) : 0;
    if (inCount > 0 && (input == nullptr || input->data == nullptr)) return 20;
    if ((module != nullptr && std::strlen(module) > 8) || std::strlen(property) > 64) return 26;
    const int outSize = outCount > 0 ? GetFormatSize(output->format) : 0;
    // Counted in 64 bits, so that a large element count cannot overflow before the limits are
    // tested.
    const long long outBytes = static_cast<long long>(outCount) * outSize;
    const long long inBytesWide = inCount > 0 ? static_cast<long long>(inCount) * GetFormatSize(input->format) : 0;
    // The input length has to fit a signed 16-bit number: 40000 bytes would turn negative there
    // and are refused with 37.
    if (outBytes < 0 || static_cast<int16_t>(inBytesWide) < 0 || inBytesWide > 32767) return 37;
    const int inBytes = static_cast<int>(inBytesWide);
    // One datagram each way; larger calls go over the stream transport.
    const int sizeLevel = level >= 5 && level <= 7 ? level : 7;
    // A level outside 5 to 7 is sized as level 7 here, so a call that is too large gets 22 before
    // the unusable level gets 94.
    if (outBytes > 1378 || requestHeaderSize(sizeLevel) + requestBlockSize(sizeLevel) + inBytes > 1466) return 22;
    if (level < 5 || level > 7) return 94;

    // Held over all tries of this exchange, retries included.
    Held tx(hTxMutex, -1);
    if (tx.failed()) return 85;
    const int id = nextTransaction();
    char buffer[kSyncPacketBytes + 64];
    int rc = 0;
    int timeouts = 0;
    for (;;) {
        // The request is built anew for each try: the same buffer takes the answer, and a lower
        // level has other header sizes. The transaction number stays, so an answer to an earlier
        // try is accepted too.
        const int total = buildSyncRequest(level, FecTbl[index].TransProt == kTransIPX, id, module, device, property,
                                           output, outCount, input, inCount, inBytes, access, timeoutMs, buffer);
        rc = tUDPCall(index, buffer, total, timeoutMs <= 1 ? 1 : timeoutMs);
        // A server that refuses level 7 is asked at 6 and then at 5; a refusal at 5 is returned.
        if (rc == 94 && level > 5) {
            // The server speaks an older level: kept for later calls.
            --level;
            FecTbl[index].kospProtocol = level;
            continue;
        }
        // Only the first timeout is repeated, so an unreachable server costs at most about two
        // timeouts at one level.
        if (isTimeout(rc) && timeouts++ == 0) continue;
        break;
    }
    int delivered = 0;
    if (rc == 0) rc = readSyncAnswer(buffer, kSyncPacketBytes, id, output, static_cast<int>(outBytes), &delivered);
    if (deliveredBytes != nullptr) *deliveredBytes = delivered;
    // Counted in elements and not in bytes: 40 bytes delivered in a 4-byte format give 10.
    tExecLinkReturnedDataSize.store(rc == 0 && outSize > 0 ? delivered / outSize : 0);
    if (rc != 0 && (kospDebug.load(std::memory_order_relaxed) > 0 || errorDebug.load(std::memory_order_relaxed) != 0))
        dbglog("trivial ExecLink error: <%d> %s", rc, rc >= 0 && rc < numErr ? cc2str(rc) : "unknown");
    return rc;
}

// Checks an answer from the outside in, first the header, then the block, then the data, and
// copies the data only when it fits. Stamps and data go to output, and a code that came along with
// data is still returned.
int readSyncAnswer(const char* buffer, int received, int id, DTYPE* output, int outBytes, int* deliveredBytes)
{
    if (deliveredBytes != nullptr) *deliveredBytes = 0;
    if (buffer == nullptr || received < 2) return 103;
    RspHdrStruct header{};
    const int level = prepIncomingResponseHdr(&header, nullptr, buffer, received, 0);
    if (level <= 4) return 94;
    // The datagram holds what its header says, never more than received.
    const int total = static_cast<int>(header.totalSizeBytes);
    if (total <= 0 || total > received) return 103;
    // Level 7 carries its header length in the header; the older levels have two bytes in front of
    // the block.
    const int offset = level == 7 ? static_cast<int>(header.headerSizeBytes) : 2;
    if (offset < 0 || offset > total) return 103;
    SubRspHdr block{};
    const int blockRc = prepIncomingSubResponseHdr(level, &block, buffer + offset, total - offset);
    if (blockRc != 0) return blockRc;
    // An answer to another exchange.
    if (block.subId != static_cast<int16_t>(id)) return 98;
    // The low 12 bits are the code and 0x4000 says that data follows in spite of it. 0x4005 copies
    // the data and returns 5, while plain 0x0005 takes what follows as error text.
    const int code = block.compCode & 0xfff;
    const int blockHeader = responseBlockSize(level);
    const int dataStart = offset + blockHeader;
    // msgSize counts the block header as well. A smaller value makes this negative, which is
    // treated as no data further down.
    const int dataBytes = block.msgSize - blockHeader;
    // A block that claims more than the datagram holds.
    if (dataBytes > total - dataStart) return 30;
    if (code != 0 && (block.compCode & 0x4000) == 0) {
        // Level 5 sends up to 32 characters of error text, the later levels up to 192; a shorter
        // block gives a shorter text.
        const int width = level == 5 ? 32 : 192;
        const int n = dataBytes < 0 ? 0 : dataBytes < width ? dataBytes : width;
        std::memset(tExecLinkReturnedCompletion, 0, sizeof tExecLinkReturnedCompletion);
        std::memcpy(tExecLinkReturnedCompletion, buffer + dataStart, static_cast<size_t>(n));
        return code;
    }
    // Without an output buffer the data is dropped and the call still succeeds. Data larger than
    // the buffer is an error (2) and not cut, so a caller does not take a partial answer for a
    // full one.
    int copied = dataBytes > 0 ? dataBytes : 0;
    if (output == nullptr || output->data == nullptr) copied = 0;
    else if (copied > outBytes) return 2;
    if (copied > 0) std::memcpy(output->data, buffer + dataStart, static_cast<size_t>(copied));
    if (output != nullptr) {
        output->dataStamp = block.userStamp;
        output->systemDataStamp = block.sysStamp;
        // Seconds and microseconds become one number: 10 s and 500000 us give 10.5.
        output->timeStamp = block.tv_sec + block.tv_usec / 1e6;
    }
    if (deliveredBytes != nullptr) *deliveredBytes = copied;
    return code;
}

namespace {

// One address query with the answer size in force; lowers the size when
// the name server answers 14 (at 200 bytes) or 73 (at 168 bytes).
int askNameServer(const char* device, const char* property, FecTblEntry* fecOut, SrvTblEntry* srvOut)
{
    for (;;) {
        const int size = gEnsAddrPktSize.load();
        // A query for a FEC alone asks only for the FEC part: 96 bytes in place of 200, 64 in
        // place of 168, and 60 in the smallest layout.
        const int asked = srvOut != nullptr ? size : (size == kEnsAnswerLarge ? 96 : size == kEnsAnswerOld ? 64 : 60);
        char answer[kEnsAnswerLarge] = {};
        DTYPE out{};
        out.elementCount = asked;
        out.format = 519;
        out.data = answer;
        int delivered = 0;
        // The context travels as the device name and the wanted server as the property. "ENS"
        // resolves to row 0, which follows ToggleNameServer, so the query goes to the current name
        // server.
        const int rc = tExecLinkEx("ENS", "ENSEQM", device, property, &out, nullptr, 1, 500, &delivered);
        // The smaller size is stored for the whole process, so later queries start with it and do
        // not run into the same refusal. At the smallest size neither test applies and the code is
        // returned.
        if (rc == 14 && size == kEnsAnswerLarge) {
            gEnsAddrPktSize.store(kEnsAnswerOld);
            continue;
        }
        if (rc == 73 && size == kEnsAnswerOld) {
            gEnsAddrPktSize.store(kEnsAnswerRpc);
            continue;
        }
        if (rc != 0) return rc;
        // An answer shorter than asked is refused, never read past.
        if (delivered < asked) return 103;
        const int rc2 = prepIncomingAddress(size, answer, delivered, fecOut, srvOut);
        // An answer that names no FEC or no server is no address.
        if (rc2 == 0 && (fecOut->Name[0] == 0 || (srvOut != nullptr && srvOut->exportName[0] == 0))) return 103;
        return rc2;
    }
}

std::atomic<int> isNameServerRequest{0};

} // namespace

// Asks the current name server for a server's address without touching the tables; mergeAnswer or
// the caller enters the result. A stand-alone system gets 92 unless network resolution is allowed,
// and 85 means another query held the lock too long.
int queryNameServerForAddress(const char* context, const char* server, FecTblEntry* fecOut, SrvTblEntry* srvOut)
{
    if (context == nullptr || server == nullptr || fecOut == nullptr || srvOut == nullptr) return 20;
    if (gSystemRunningStandAlone.load() && !gAllowNetworkAddressResolution.load()) return 92;
    Held lock(hEnsMutex, gSystemTick);
    if (lock.failed()) return 85;
    // For the name server itself the outputs are first filled from row 0, so they hold its known
    // address even when the query below fails.
    if (stricmp(server, "ENS") == 0 &&
        (context[0] == 0 || stricmp(context, "SITE") == 0 || stricmp(context, "SERVICE") == 0) && FecTbl != nullptr) {
        *fecOut = FecTbl[0];
        *srvOut = SrvTbl[0];
    }
    isNameServerRequest.store(1);
    const int rc = askNameServer(context, server, fecOut, srvOut);
    isNameServerRequest.store(0);
    return rc;
}

// The same query for a FEC by name, sent under the context "FEC". No server record is asked for,
// which makes the answer shorter.
int queryNameServerForFec(const char* fecName, FecTblEntry* fecOut)
{
    if (fecName == nullptr || fecOut == nullptr) return 20;
    kosp::hooks::initClient();
    if (gSystemRunningStandAlone.load() && !gAllowNetworkAddressResolution.load()) return 92;
    Held lock(hEnsMutex, gSystemTick);
    if (lock.failed()) return 85;
    isNameServerRequest.store(1);
    const int rc = askNameServer("FEC", fecName, fecOut, nullptr);
    isNameServerRequest.store(0);
    return rc;
}

namespace {

// Merges an answer into the tables (under hSrvTblMutex); the FEC row index
// or a negated code.
int mergeAnswer(const char* context, const char* server, int srvIndex, const FecTblEntry& fec,
                const SrvTblEntry& srv, char* fecNameOut, int* srvIndexOut)
{
    bool added = false;
    // The limit of the table shows here: when no row is left the answer is dropped with -77, and
    // GetAddressFromNameServer counts that like a refusal.
    if (srvIndex < 0) {
        SrvTblEntry row = srv;
        srvIndex = appendSrvRow(row);
        if (srvIndex < 0) {
            feclogEx(kLogWarn, "cannot expand server entry table: capacity reached (%d)", SrvTblSize.load());
            msglog(77, "cannot expand server entry table: capacity reached (%d)", SrvTblSize.load());
            return -77;
        }
        added = true;
    }
    char fecName[17] = {};
    std::memcpy(fecName, fec.Name, 16);
    int fecIndex = findFecRow(fecName);
    if (fecIndex < 0) {
        fecIndex = appendFecRow(fec);
        if (fecIndex < 0) {
            feclogEx(kLogWarn, "cannot expand FEC entry table : capacity reached (% d)", FecTblSize.load());
            msglog(77, "cannot expand FEC entry table: capacity reached (%d)", FecTblSize.load());
            return -77;
        }
        added = true;
    }
    // Taken inside hSrvTblMutex and held while the rows are rewritten and the cache file is
    // updated.
    Held mf(hMfMutex, -1);
    setSrvRow(srvIndex, srv);
    // The name server may answer with another context than the one asked for. The row is filed
    // under the context asked, or the next findSrvRow would miss it and the server would be
    // queried on every call.
    if (context != nullptr && context[0] != 0 && !namesEqual(srv.context, context, 32))
        fillField(SrvTbl[srvIndex].context, 32, context);
    // A server that runs on the name server's own FEC leads to row 0 or 1, which only the name
    // server code may fill.
    if (fecIndex > 1) FecTbl[fecIndex] = fec;
    fixFecProtocol(fecIndex);
    if (fecNameOut != nullptr) std::memcpy(fecNameOut, fecName, 16);
    if (srvIndexOut != nullptr) *srvIndexOut = srvIndex;
    if (added) {
        feclog("ENS: %.32s [FEC %.16s, EQM %.6s] added", server, fecName, srv.eqmName);
        msglog(0, "ENS: %.32s [FEC %.16s, EQM %.6s] added", server, fecName, srv.eqmName);
        const char* cache = getAddrCacheFilePath();
        // Only new entries reach the shared file, and only when no line for them is there yet, so
        // the processes sharing the cache do not repeat each other's lines.
        if (!isAddressInCacheFile(cache, srvIndex, fecIndex)) addAddressToCacheFile(cache, srvIndex, fecIndex);
    }
    return fecIndex;
}

} // namespace

// Returns the FEC row of a server, or a negated error code. Known servers are answered from the
// tables, others by the name servers in turn. fecNameOut is filled only from a fresh answer, so
// callers should rely on the returned row and srvIndexOut.
int GetAddressFromNameServer(const char* context, const char* server, char* fecNameOut, int* srvIndexOut)
{
    if (ServerExitCondition.load() > 2) return -90;
    if (srvIndexOut != nullptr) *srvIndexOut = -1;
    const bool standAlone = gSystemRunningStandAlone.load() != 0;
    if (standAlone && !gAllowNetworkAddressResolution.load()) return -92;
    // Before the name server is loaded only "NETWORK" may go on in a connected system; its address
    // does not come from the name server.
    if (!NameServerLoaded.load() && !standAlone && (server == nullptr || stricmp(server, "NETWORK") != 0)) return -29;
    if (server == nullptr || server[0] == 0) return -20;
    if (isNameServerName(server, context)) {
        // Row 0 of both tables is the name server's.
        if (standAlone) return -92;
        if (srvIndexOut != nullptr) *srvIndexOut = 0;
        return 0;
    }

    // A known server with a usable FEC row needs no lock: rows are only
    // appended or overwritten whole, and the counts grow after a row is in.
    if (FecTbl != nullptr) {
        const int known = findSrvRow(context, server);
        const int fec = known >= 0 ? gFecLinks.fecRow(known) : -1;
        // A transport of 0 marks an address that could not be used, so such a server takes the
        // slow path and is asked for again.
        if (fec >= 0 && FecTbl[fec].TransProt != 0) {
            if (srvIndexOut != nullptr) *srvIndexOut = known;
            return fec;
        }
    }
    Held lock(hSrvTblMutex, -1);
    if (lock.failed()) return -81;
    if (FecTbl == nullptr) return -152;
    // Searched again under the lock, since another thread may have entered the server after the
    // first look.
    const int srvIndex = findSrvRow(context, server);
    int fecIndex = -1;
    if (srvIndex >= 0) {
        if (srvIndexOut != nullptr) *srvIndexOut = srvIndex;
        char fecName[17] = {};
        std::memcpy(fecName, SrvTbl[srvIndex].fecName, 16);
        fecIndex = findFecRow(fecName);
        if (fecIndex >= 0 && FecTbl[fecIndex].TransProt != 0) return fecIndex;
    }
    if (stricmp(server, "NETWORK") == 0) {
        if (kospDebug.load() > 0) dbglog("using network services as FEC address");
        int netFec = -1;
        int netSrv = -1;
        const int rc = addNetworkEntryToAddressCache(&netFec, &netSrv);
        if (rc != 0) return -rc;
        if (srvIndexOut != nullptr) *srvIndexOut = netSrv;
        return netFec;
    }
    if (!NameServerLoaded.load()) return -92;
    if (numNameServers.load() == 0) return fecIndex >= 0 ? fecIndex : 0;

    int code = 0;
    bool retried = false;
    // One round per configured name server, each failure possibly switching to the next. The
    // number is fixed before the loop.
    const int attempts = numNameServers.load();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (fecNameOut != nullptr) fecNameOut[0] = 0;
        FecTblEntry fec{};
        SrvTblEntry srv{};
        if (standAlone) {
            code = 92;
        } else {
            const char* queryContext = context != nullptr && context[0] != 0 ? context : "#2";
            code = queryNameServerForAddress(queryContext, server, &fec, &srv);
            // The first timeout is followed by a second question to the same name server, so that
            // a single lost exchange does not cause a switch.
            if (isTimeoutCode(code) && attempt == 0 && !retried) {
                retried = true;
                code = queryNameServerForAddress(queryContext, server, &fec, &srv);
            }
        }
        if (code == 0) {
            // An answer the full tables cannot take fails the attempt as a
            // name server's refusal does.
            const int merged = mergeAnswer(context, server, srvIndex, fec, srv, fecNameOut, srvIndexOut);
            if (merged >= 0) {
                ens_errcnt.store(0);
                return merged;
            }
            code = -merged;
        }
        // 92 says that queries are not possible in this system. It is not the fault of a name
        // server, so the error count goes back to 0 and no other one is tried.
        if (code == 92) {
            ens_errcnt.store(0);
            break;
        }
        // For these two servers a failed query is logged as information and not as an error.
        const bool quiet = stricmp(server, "CAS") == 0 || stricmp(server, "CYCLER") == 0;
        feclogEx(quiet ? kLogInfo : kLogError, "ENS: /%.32s/%.32s [%.16s] : %.32s", context != nullptr ? context : "",
                 server, fecNameOut != nullptr ? fecNameOut : "", cc2str(code));
        // With a primary and one secondary the first failure switches to 1. The second switches
        // back to 0 and sets the count to 5, after which failures no longer switch until a query
        // succeeds.
        if (ens_errcnt.fetch_add(1) <= 3) {
            if (ToggleNameServer() == 0) ens_errcnt.store(5);
        }
    }
    return -code;
}

// --------------------------------------------- asynchronous re-acquisition

std::atomic<int> fecAddrAcqId{-1};
// The multicast group in use before a re-acquisition, compared with the group of the new address;
// all zeros mean there was none. It is cleared whenever a re-acquisition ends.
unsigned char fecAddrMcGrp[16];

namespace {

// What the running re-acquisition asked (under hSrvTblMutex).
struct Acquisition {
    char server[33];
    char context[33];
    char device[65];
    int callbackId;
    int answerSize;
    char answer[kEnsAnswerLarge];
};
// Static because the answer arrives after asyncRelocateExport has returned: the attached link
// writes into its answer buffer, so it must not be reset while a re-acquisition runs.
Acquisition gAcq;

} // namespace

int asyncRelocateExport(const char* context, const char* server, const char* device, int callbackId)
{
    // A cheap test without the lock. It is repeated below under the lock, because two threads can
    // both pass it.
    if (fecAddrAcqId.load() != -1 || !NameServerLoaded.load()) return -29;
    if (server == nullptr || server[0] == 0) return -20;
    char name[100];
    DTYPE out{};
    {
        Held lock(hSrvTblMutex, -1);
        if (lock.failed()) return -81;
        if (fecAddrAcqId.load() != -1) return -29;
        gAcq = Acquisition{};
        std::snprintf(gAcq.server, sizeof gAcq.server, "%.32s", server);
        std::snprintf(gAcq.context, sizeof gAcq.context, "%.32s", context != nullptr ? context : "");
        std::snprintf(gAcq.device, sizeof gAcq.device, "%.64s", device != nullptr ? device : "");
        gAcq.callbackId = callbackId;
        // The size asked for is kept with the request, as another query may lower gEnsAddrPktSize
        // before this answer has to be unpacked.
        gAcq.answerSize = gEnsAddrPktSize.load();
        if (kospDebug.load() > 0) dbglog(" ENS: asynchronous query /%.32s/%.32s", gAcq.context, gAcq.server);
        std::snprintf(name, sizeof name, "%.64s/%.32s", "ENSEQM", gAcq.context[0] != 0 ? gAcq.context : "#2");
        out.elementCount = gAcq.answerSize;
        out.format = 519;
        out.data = gAcq.answer;
        // Reserved while the attach runs, which is made with the tables'
        // lock let go: the attach takes the client's locks, which are
        // taken before this one.
        fecAddrAcqId.store(-2);
    }
    const int id = kosp::hooks::attachLink(name, gAcq.server, &out, nullptr, 1, 500, fecAddrAcqCb, 1, callbackId);
    // A refused attach will not call back, so the reservation is released here; left at -2 it
    // would block every later re-acquisition.
    if (id < 0) {
        std::memset(fecAddrMcGrp, 0, sizeof fecAddrMcGrp);
        fecAddrAcqId.store(-1);
        if (kospDebug.load() > 0) dbglog("ENS: error in asynchronous query : %.32s", cc2str(-id));
        return -id;
    }
    fecAddrAcqId.store(id);
    return id;
}

// Takes the answer of the re-acquisition. The ways out set fecAddrAcqId back to -1, or no further
// re-acquisition could start. A good answer renews the rows and moves the server's links to them;
// other failures go on to the cache file.
void fecAddrAcqCb(int linkId, int code)
{
    (void)linkId;
    {
        Held lock(hSrvTblMutex, -1);
        if (lock.failed()) {
            fecAddrAcqId.store(-1);
            return;
        }
        const char* context = gAcq.context[0] != 0 ? gAcq.context : nullptr;
        int srvIndex = findSrvRow(context, gAcq.server);
        // A flush during the query may have removed the row, so one is made again with the names
        // that were asked for.
        if (srvIndex < 0) {
            SrvTblEntry row{};
            fillField(row.exportName, 32, gAcq.server);
            fillField(row.context, 32, gAcq.context);
            srvIndex = appendSrvRow(row);
        }
        // 14 and 73 refuse the size of the answer and say nothing about the server. The size is
        // lowered for the next attempt, and neither the name server nor the cache file is tried.
        if (srvIndex < 0 || code == 14 || code == 73) {
            if (code == 73) gEnsAddrPktSize.store(kEnsAnswerRpc);
            if (code == 14 && gEnsAddrPktSize.load() > kEnsAnswerOld) gEnsAddrPktSize.store(kEnsAnswerOld);
            std::memset(fecAddrMcGrp, 0, sizeof fecAddrMcGrp);
            fecAddrAcqId.store(-1);
            return;
        }
        if (code == 0) {
            FecTblEntry fec{};
            SrvTblEntry srv{};
            if (prepIncomingAddress(gAcq.answerSize, gAcq.answer, gAcq.answerSize, &fec, &srv) == 0) {
                ens_errcnt.store(0);
                const SrvTblEntry before = SrvTbl[srvIndex];
                // As in mergeAnswer, the row keeps the context that was asked for.
                if (gAcq.context[0] != 0) fillField(srv.context, 32, gAcq.context);
                setSrvRow(srvIndex, srv);
                const bool renamed = strnicmp(before.exportName, srv.exportName, 32) != 0 ||
                                     strnicmp(before.eqmName, srv.eqmName, 6) != 0;
                if (renamed)
                    feclog("ENS: name change in assignment %.32s %.6s vs %.32s %.6s\n", before.exportName,
                           before.eqmName, srv.exportName, srv.eqmName);
                char name[17] = {};
                std::memcpy(name, fec.Name, 16);
                int fecIndex = findFecRow(name);
                if (fecIndex < 0) fecIndex = appendFecRow(fec);
                if (fecIndex >= 0) {
                    // The old row is copied before it is overwritten, as the comparison decides
                    // whether the server really moved.
                    const FecTblEntry old = FecTbl[fecIndex];
                    const bool moved = strncmp(old.strAdr, fec.strAdr, 40) != 0 || old.portOffset != fec.portOffset;
                    if (fecIndex > 1) FecTbl[fecIndex] = fec;
                    fixFecProtocol(fecIndex);
                    const int family = gAfInet.load();
                    // Only the bytes the address family uses are compared, 4 for IPv4 and 16 for
                    // IPv6.
                    const int length = family == AF_INET6 ? 16 : 4;
                    bool zero = true;
                    for (int i = 0; i < length; ++i) zero = zero && fecAddrMcGrp[i] == 0;
                    // Bit 0 of addrFlags says that the server publishes by the current rules; when
                    // it is clear the group is derived by the legacy rules.
                    const InAddr16 group = fixMcastHaddr(FecTbl[fecIndex].netAdr, (FecTbl[fecIndex].addrFlags & 1) == 0);
                    // Both groups are passed only when there was one before and the new one
                    // differs. Otherwise the links move to the new rows with no change of group.
                    if (!zero && std::memcmp(group.bytes, fecAddrMcGrp, static_cast<size_t>(length)) != 0)
                        kosp::hooks::moveServerLinks(srvIndex, fecIndex, fecAddrMcGrp, group.bytes);
                    else
                        kosp::hooks::moveServerLinks(srvIndex, fecIndex, nullptr, nullptr);
                    if (moved)
                        feclog("ENS: /%.32s/%.32s [FEC %.16s] added", gAcq.context, gAcq.server, name);
                    else if (!renamed)
                        removeLinkRedirection(gAcq.callbackId);
                }
            }
            std::memset(fecAddrMcGrp, 0, sizeof fecAddrMcGrp);
            fecAddrAcqId.store(-1);
            return;
        }
    }
    // Any other failure: switch name servers, then the cache files.
    if (ens_errcnt.fetch_add(1) <= 3) {
        if (ToggleNameServer() == 0) ens_errcnt.store(5);
    }
    char fecName[17] = {};
    int srvIndex = -1;
    const int fecIndex = GetAddressFromNameFile(getAddrCacheFilePath(), gAcq.context, gAcq.server, fecName,
                                                nullptr, &srvIndex);
    if (fecIndex >= 0) {
        Held lock(hSrvTblMutex, -1);
        // Even a row taken from the cache file has to be brought to the address family of this
        // process before links use it.
        fixFecProtocol(fecIndex);
    } else if (code == 8) {
        // Only code 8 together with no cached address puts the server's links on the blacklist;
        // after other failures they stay as they are.
        const int row = findSrvRow(gAcq.context[0] != 0 ? gAcq.context : nullptr, gAcq.server);
        if (row >= 0) addServerLinksToBlackList(row);
    }
    std::memset(fecAddrMcGrp, 0, sizeof fecAddrMcGrp);
    fecAddrAcqId.store(-1);
}

int addServerLinksToBlackList(int srvIndex)
{
    if (srvIndex < 0 || srvIndex >= numSrvTblEntries.load()) return 63;
    kosp::hooks::blacklistServerLinks(srvIndex);
    return 0;
}

// Resolves a server to its FEC row, or to a negated code. The order is the tables and the name
// server, then the address files, then a search of the network when that is allowed. The files
// come late because they can be older than the name server's answer.
int locateExport(const char* server, const char* context, const char* deviceName, int* srvIndexOut)
{
    int srvIndex = -1;
    char fecName[17] = {};
    int code = GetAddressFromNameServer(context, server, fecName, &srvIndex);
    if (code >= 0) {
        if (srvIndexOut != nullptr) *srvIndexOut = srvIndex;
        return code;
    }
    const int positive = -code;
    // A timeout says nothing about the server, so the files are tried even when
    // gIgnoreAddressCacheOnUnknownAddress is set. That flag acts only when the name server did
    // answer with a refusal.
    if (isTimeoutCode(positive)) {
        if (kospDebug.load() > 0) dbglog("timeout contacting ENS for address");
    } else if ((context == nullptr || context[0] == 0) && positive == 4) {
        if (kospDebug.load() > 0) dbglog("no context given and address is ambiguous");
        // Several contexts hold a server of this name and the files cannot tell which is meant, so
        // the caller gets the code and has to name a context.
        return -4;
    } else if (gIgnoreAddressCacheOnUnknownAddress.load()) {
        return code;
    }
    // Skipping the address cache leaves the database home's own files.
    int fecIndex = gIgnoreVolatileAddressCache.load()
                       ? GetAddressFromNameFile(GetKospHome(), context, server, fecName, deviceName, &srvIndex)
                       : GetAddressFromNameFiles(context, server, fecName, deviceName, &srvIndex);
    if (fecIndex < 0) {
        // The network services themselves are not looked for on the network.
        if (!gAllowNetworkAddressResolution.load() || stricmp(server, "NETWORK") == 0) return -55;
        FecTblEntry fec{};
        SrvTblEntry srv{};
        if (FindServerOnNetwork(context, nullptr, server, &fec, &srv) != 0) return -55;
        Held lock(hSrvTblMutex, -1);
        if (lock.failed()) return -81;
        // Filed under the context asked for, so that the next look-up finds the row without
        // another search.
        if (context != nullptr && context[0] != 0 && !namesEqual(srv.context, context, 32))
            fillField(srv.context, 32, context);
        srvIndex = findSrvRow(srv.context, srv.exportName);
        if (srvIndex >= 0) setSrvRow(srvIndex, srv);
        else srvIndex = appendSrvRow(srv);
        if (srvIndex < 0) {
            feclogEx(kLogWarn, "cannot expand server entry table: capacity reached (%d)", SrvTblSize.load());
            msglog(77, "cannot expand server entry table: capacity reached (%d)", SrvTblSize.load());
            return -77;
        }
        char name[17] = {};
        std::memcpy(name, fec.Name, 16);
        fecIndex = findFecRow(name);
        // An existing row from 2 up is overwritten with the address just found, a missing one is
        // added, and rows 0 and 1 keep the name server's address.
        if (fecIndex > 1) FecTbl[fecIndex] = fec;
        else if (fecIndex < 0) fecIndex = appendFecRow(fec);
        if (fecIndex < 0) {
            feclogEx(kLogWarn, "cannot expand fec entry table: capacity reached (%d)", FecTblSize.load());
            msglog(77, "cannot expand fec entry table: capacity reached (%d)", FecTblSize.load());
            return -77;
        }
        feclog("ENS: %.32s [FEC %.16s, EQM %.6s] added", server, name, srv.eqmName);
        msglog(0, "ENS: %.32s [FEC %.16s, EQM %.6s] added", server, name, srv.eqmName);
    }
    {
        // The lock of the search branch ended with its block, and the file branch took none here,
        // so it is taken for the fix in both cases.
        Held lock(hSrvTblMutex, -1);
        fixFecProtocol(fecIndex);
    }
    if (srvIndexOut != nullptr) *srvIndexOut = srvIndex;
    return fecIndex;
}

// ---------------------------------------------------------------- accessors

bool srvRowNames(int srvIndex, char* context, char* server)
{
    // Both buffers need 33 bytes. A blank row, as row 0 is before the name server is entered,
    // gives false and leaves them untouched.
    if (SrvTbl == nullptr || srvIndex < 0 || srvIndex >= numSrvTblEntries.load()) return false;
    Held lock(hSrvTblMutex, -1);
    if (lock.failed() || SrvTbl[srvIndex].exportName[0] == 0) return false;
    std::snprintf(context, 33, "%.32s", SrvTbl[srvIndex].context);
    std::snprintf(server, 33, "%.32s", SrvTbl[srvIndex].exportName);
    return true;
}

// Copies the row under the lock, so a caller does not see an address half replaced by a new
// answer.
bool fecRowCopy(int fecIndex, FecTblEntry* out)
{
    if (FecTbl == nullptr || fecIndex < 0 || fecIndex >= numFecTblEntries.load()) return false;
    Held lock(hSrvTblMutex, -1);
    if (lock.failed()) return false;
    *out = FecTbl[fecIndex];
    return true;
}

int getFecIndex(const char* fecName)
{
    if (fecName == nullptr) return -87;
    // Row 0 carries the real FEC name of the name server, so a search for "ENS" would miss it;
    // these two names, in capitals, lead to their fixed rows. Anything else is searched without
    // regard to case, and -87 means unknown.
    if (std::strcmp(fecName, "ENS") == 0) return 0;
    if (std::strcmp(fecName, "GENS") == 0) return 1;
    const int index = findFecRow(fecName);
    return index >= 0 ? index : -87;
}

// Looks only in the tables; an unknown name gives 108 and no question to the name server.
int GetFecAddr(const char* fecName, FecTblEntry* entryOut)
{
    if (fecName == nullptr || entryOut == nullptr) return 20;
    if (FecTbl == nullptr || numFecTblEntries.load() == 0) return 108;
    const int index = getFecIndex(fecName);
    if (index < 0) return 108;
    *entryOut = FecTbl[index];
    return 0;
}

int GetFECAddr(const char* fecName, FecDataRecord* recordOut)
{
    if (recordOut == nullptr) return 20;
    FecTblEntry entry{};
    const int rc = GetFecAddr(fecName, &entry);
    if (rc != 0) return rc;
    toFecData(recordOut, &entry);
    return 0;
}

// Returns copies of both rows, resolving the server first when the tables do not know it. Either
// output may be null.
int GetServerAddr(const char* context, const char* server, SrvTblEntry* srvOut, FecTblEntry* fecOut)
{
    if (server == nullptr || server[0] == 0) return 20;
    int srvIndex = findSrvRow(context, server);
    if (srvIndex < 0) {
        kosp::hooks::initClient();
        const int rc = locateExport(server, context, nullptr, &srvIndex);
        // Only the ambiguous name keeps its own code, 4, since the caller can cure it by giving a
        // context. All other failures become 86.
        if (rc < 0) return rc == -4 ? 4 : 86;
        if (srvIndex < 0) return 86;
    }
    char fecName[17] = {};
    std::memcpy(fecName, SrvTbl[srvIndex].fecName, 16);
    // For the name servers the row numbers of both tables correspond, so no search by name is
    // needed.
    const int fecIndex = srvIndex == 0 ? 0 : srvIndex == 1 ? 1 : findFecRow(fecName);
    if (fecIndex < 0) return 108;
    if (srvOut != nullptr) *srvOut = SrvTbl[srvIndex];
    if (fecOut != nullptr) *fecOut = FecTbl[fecIndex];
    return 0;
}

// Finds the host name of a FEC by a reverse look-up and falls back to the address text. The buffer
// needs 64 bytes, because a resolved name may take 63 characters and the terminator.
int GetHostFromFecName(const char* fecName, char* host)
{
    if (fecName == nullptr || host == nullptr) return 20;
    FecTblEntry row{};
    const int index = getFecIndex(fecName);
    if (index >= 0 && FecTbl != nullptr) {
        row = FecTbl[index];
    } else {
        // A FEC the tables do not hold is asked for, and the answer is used here without being
        // entered.
        const int rc = queryNameServerForFec(fecName, &row);
        if (rc != 0) return rc;
    }
    char text[41] = {};
    std::memcpy(text, row.strAdr, 40);
    sockaddr_storage s{};
    socklen_t length = 0;
    const int family = getInetFamilyFromAddressString(text);
    if (family == AF_INET) {
        s.ss_family = AF_INET;
        std::memcpy(&reinterpret_cast<sockaddr_in*>(&s)->sin_addr, row.netAdr, 4);
        length = sizeof(sockaddr_in);
    } else if (family == AF_INET6) {
        s.ss_family = AF_INET6;
        std::memcpy(&reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr, row.netAdr, 16);
        length = sizeof(sockaddr_in6);
    }
    char name[1025] = {};
    // NI_NAMEREQD makes getnameinfo fail when the address has no name, so the fallback supplies
    // the text. A text of neither family leaves length at 0 and goes there directly.
    if (length != 0 &&
        getnameinfo(reinterpret_cast<sockaddr*>(&s), length, name, sizeof name, nullptr, 0, NI_NAMEREQD) == 0) {
        std::snprintf(host, 64, "%.63s", name);
    } else {
        std::snprintf(host, 41, "%.40s", text);
    }
    return 0;
}

// Any output may be null. addrPort needs 48 bytes and reads "address:offset"; fecName receives 16
// bytes with no terminator added, so a caller that wants a string has to provide one.
int GetServerHostAddress(const char* context, const char* server, char* host, char* addrPort, char* fecName)
{
    SrvTblEntry srv{};
    FecTblEntry fec{};
    if (GetServerAddr(context, server, &srv, &fec) != 0) return 160;
    if (addrPort != nullptr) std::snprintf(addrPort, 48, "%.40s:%d", fec.strAdr, fec.portOffset);
    if (fecName != nullptr) std::memcpy(fecName, fec.Name, 16);
    if (host == nullptr) return 0;
    char name[17] = {};
    std::memcpy(name, fec.Name, 16);
    return GetHostFromFecName(name, host);
}

FecTblEntry* GetFecAddrFromCache(const char* context, const char* server)
{
    // The pointer returned leads to a copy owned by the thread. It stays valid until the same
    // thread calls again and must not be freed; later changes to the table do not show in it.
    static thread_local FecTblEntry copy;
    kosp::hooks::initClient();
    const int index = locateExport(server, context, nullptr, nullptr);
    if (index < 0 || FecTbl == nullptr) return nullptr;
    copy = FecTbl[index];
    return &copy;
}

FecDataRecord* GetFecDataFromCache(const char* context, const char* server)
{
    // A copy of its own, separate from the one in GetFecAddrFromCache, so its lifetime is not tied
    // to calls of that function.
    static thread_local FecDataRecord copy;
    const FecTblEntry* entry = GetFecAddrFromCache(context, server);
    if (entry == nullptr) return nullptr;
    toFecData(&copy, entry);
    return &copy;
}

// Without a loaded name server the name reads "LOCAL FILE" and the address is the home directory,
// cut to 39 characters. The buffers need 16 and 40 bytes, and a full name or address arrives
// without a terminator. The result is the number of configured name servers.
int GetENSAddr(char* name, char* address)
{
    if (NameServerLoaded.load()) {
        const FecTblEntry* ns = nameServerRow(curNameServer.load());
        if (name != nullptr) std::memcpy(name, ns != nullptr ? ns->Name : "", ns != nullptr ? 16 : 1);
        if (address != nullptr) std::memcpy(address, ns != nullptr ? ns->strAdr : "", ns != nullptr ? 40 : 1);
    } else {
        fixKospHome();
        if (name != nullptr) std::snprintf(name, 16, "LOCAL FILE");
        if (address != nullptr) std::snprintf(address, 40, "%.39s", GetKospHome());
    }
    return numNameServers.load();
}

int GetConnectionAddr(char* context, char* server, char* device, char* property)
{
    if (context == nullptr || server == nullptr || device == nullptr || property == nullptr) return 0;
    // The four strings are not const because a redirection may rewrite them. redirectLink takes
    // the property before the device, the reverse of the order here. A null argument gives 0, the
    // same as no redirection.
    return redirectLink(context, server, property, device) != 0 ? 0x8000 : 0;
}

int appendAddressToCache(const char* fecName, const char* addressText, int portOffset)
{
    if (fecName == nullptr || addressText == nullptr) return 20;
    kosp::hooks::initClient();
    Held lock(hSrvTblMutex, -1);
    if (lock.failed()) return 81;
    if (FecTbl == nullptr) return 152;
    int index = findFecRow(fecName);
    // A usable row is left alone and the call succeeds, so an address given by hand does not
    // replace one from the name server.
    if (index >= 0 && FecTbl[index].TransProt != 0) return 0;
    // A known row keeps what the address does not say: its protocol level,
    // its multicast rules and its local address.
    FecTblEntry row = index >= 0 ? FecTbl[index] : FecTblEntry{};
    fillField(row.Name, 16, fecName);
    fillField(row.strAdr, 40, addressText);
    // Cleared first, so that a text that does not convert leaves zeros and not the previous
    // address.
    std::memset(row.netAdr, 0, sizeof row.netAdr);
    inetAddressFromText(row.strAdr, row.netAdr);
    row.portOffset = portOffset;
    row.TransProt = processTransport();
    if (index >= 0) FecTbl[index] = row;
    else index = appendFecRow(row);
    if (index < 0) return 77;
    fixFecProtocol(index);
    return 0;
}

int appendServerToCache(const char* fecName, const char* context, const char* server, const char* module)
{
    if (fecName == nullptr || fecName[0] == 0 || server == nullptr || server[0] == 0 || module == nullptr ||
        module[0] == 0)
        return 20;
    kosp::hooks::initClient();
    Held lock(hSrvTblMutex, -1);
    if (lock.failed()) return 81;
    if (SrvTbl == nullptr) return 152;
    // A known server keeps its row and counts as success. The FEC named here need not be in its
    // table yet, as the two are joined by name at look-up.
    if (findSrvRow(context, server) >= 0) return 0;
    SrvTblEntry row{};
    fillField(row.fecName, 16, fecName);
    if (context != nullptr) fillField(row.context, 32, context);
    fillField(row.exportName, 32, server);
    std::strncpy(row.eqmName, module, 6);
    return appendSrvRow(row) < 0 ? 77 : 0;
}

// Forgets all learnt addresses but keeps the name server rows, so the next look-up can ask again
// at once. The cache files are not touched.
int FlushFecAddrCache()
{
    {
        Held lock(hSrvTblMutex, -1);
        if (lock.failed()) return 81;
        if (FecTbl != nullptr && SrvTbl != nullptr) {
            const int fecs = numFecTblEntries.load();
            const int srvs = numSrvTblEntries.load();
            // The counts drop before the rows are cleared, so readers without the lock stop
            // looking at a row before it goes blank.
            numFecTblEntries.store(fecs < 2 ? fecs : 2);
            numSrvTblEntries.store(srvs < 2 ? srvs : 2);
            for (int i = 2; i < fecs; ++i) FecTbl[i] = FecTblEntry{};
            for (int i = 2; i < srvs; ++i) SrvTbl[i] = SrvTblEntry{};
            // The nodes refer to rows that are gone; starting the indexes anew also gives back
            // their room.
            gSrvIndex.clear();
            gFecIndex.clear();
        }
    }
    // Called after the tables' lock is released, to keep to the order in which the link table's
    // lock comes first.
    kosp::hooks::flushLinkAddressLists();
    return 0;
}

int flushFecAddrCache() { return FlushFecAddrCache(); }

void freeNameServerTables()
{
    {
        // Pointers, indexes, sizes and flags are reset under one lock, so that they agree for the
        // next holder. With dbaseloaded at 0 the next initFecTable makes the tables again; callers
        // must not keep pointers to rows across this call.
        Held lock(hSrvTblMutex, -1);
        std::free(FecTbl);
        std::free(SrvTbl);
        FecTbl = nullptr;
        SrvTbl = nullptr;
        gSrvIndex.release();
        gFecIndex.release();
        gFecLinks.release();
        FecTblSize = 0;
        SrvTblSize = 0;
        numFecTblEntries = 0;
        numSrvTblEntries = 0;
        NameServerLoaded = 0;
        dbaseloaded = 0;
    }
    forgetNameServers();
}

namespace kosp::client::detail {
void resetAddressTables()
{
    // The tables go first, then the settings return to their initial values. The hooks stay
    // installed.
    freeNameServerTables();
    MaxTblAllocationSize = -1;
    gEnsAddrPktSize = kEnsAnswerLarge;
    curNameServer = 0;
    ens_errcnt = 0;
    gUseLoopback = 0;
    gNoLoopback = 0;
    gAllowNetworkAddressResolution = 0;
    gIgnoreVolatileAddressCache = 0;
    gIgnoreAddressCacheOnUnknownAddress = 0;
    gIsEquipmentNameServer = 0;
    gIsGroupNameServer = 0;
    isNameServerRequest = 0;
    fecAddrAcqId = -1;
    std::memset(fecAddrMcGrp, 0, sizeof fecAddrMcGrp);
    gAcq = Acquisition{};
    std::lock_guard<std::mutex> lock(gFixedRowsLock);
    // The remembered rows belong to row numbers of the freed table.
    gFixedRows.clear();
}
} // namespace kosp::client::detail
