/*
 * Finds the name servers and holds them in a table, trying the environment list, cshosts.csv,
 * default host names and a network probe in that order until one yields a row.
 * GetNameServerAddress runs this search and finally sets gotNameServerAddress, which lets later
 * searches stop early. gLock guards the rows, their room and the home path, while the count and
 * the flag are atomics that can be read without it. The csv callbacks fill a record while
 * cshosts.csv is read, and the address helpers convert between text, binary and record forms.
 */
#include "kosp/client/name_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kosp/client/client_cycle.h"
#include "kosp/client/client_reset.h"
#include "kosp/client/network_probe.h"
#include "kosp/net/csv.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/strings.h"

// Rows in use. Code that adds rows stores the count after filling them, so a new index never names
// a row still being written.
std::atomic<int> numNameServers{0};
// Nonzero ends the search early and makes SetNameServerAddress ignore a further list, until
// forgetNameServers or resetNameServer clears it.
std::atomic<int> gotNameServerAddress{0};

namespace {

// Room of the table: four rows, or the rows of cshosts.csv when more.
constexpr int kNameServerCapacity = 64;
constexpr int kDefaultRoom = 4;

// Not recursive: GetKospHome, stageLog, passStage and csvNameServerFromHost take it themselves and
// must be called with it free.
std::mutex gLock;   // the table, its room and the home directory
FecTblEntry gNameServer[kNameServerCapacity];
// Limit for csvNameServerFromHost and appendNameServer. Six rows from a list or cshosts.csv make
// it 6, so a seventh is refused with 77; two rows leave it at 4, with room for two more.
int gRoom = kDefaultRoom;
// Highest stage of GetNameServerAddress's messages passed so far.
int gMessageLevel = 0;
char kospHomePath[130];
// Set by the first fixKospHome even when neither variable exists, so a later change of the
// environment has no effect before resetNameServer.
bool gHomeFixed = false;
char gDefaultHosts[4][64];
// While cshosts.csv is read, its callbacks fill the record being read.
bool gReadingCsHosts = false;
// The "IPV4_ADDR" cell of the row being read.
char gIpv4Cell[17];

constexpr int kFamilyIPv4 = AF_INET;
constexpr int kFamilyIPv6 = AF_INET6;

bool processUsesIPv6() { return gAfInet.load() == AF_INET6; }

// A message of a stage of the search appears at most once per process.
void stageLog(int stage, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Whether the messages of a stage are still due; the level passes the stage.
bool takeStage(int stage)
{
    // Test and raise happen under one lock, so two threads cannot both get the message. Raising
    // the level also silences lower stages: after stage 3, a stage 2 message no longer appears.
    std::lock_guard<std::mutex> lock(gLock);
    if (gMessageLevel >= stage) return false;
    gMessageLevel = stage;
    return true;
}

// Text beyond 255 characters is cut. takeStage has released gLock before the log is written.
void stageLog(int stage, int level, const char* format, ...)
{
    if (!takeStage(stage)) return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    feclogEx(level, "%s", text);
}

// Closes a stage without a message, so that a repeated search does not report it later; the level
// never goes down here.
void passStage(int stage)
{
    std::lock_guard<std::mutex> lock(gLock);
    if (gMessageLevel < stage) gMessageLevel = stage;
}

// FEC_NAME must stay first, because recordBeingRead works from entry 0. IPV4_ADDR stands before
// IP_ADDR, whose callback uses the cell kept by the other. The number of entries is repeated in
// csvNameServerDb.
CsvColumn gNameServerColumns[] = {
    {"FEC_NAME", "", -1, 516, 16, offsetof(FecTblEntry, Name), nullptr, 0},
    {"IPV4_ADDR", "", -1, 767, 0, 0, csvNameServerFillIpv4Adr, 0},
    {"IP_ADDR", "", -1, 516, 40, offsetof(FecTblEntry, strAdr), csvNameServerFillNetAdr, 0},
    {"PORT_OFFSET", "0", -1, 515, 1, offsetof(FecTblEntry, portOffset), nullptr, 0},
    {"FEC_HOST", "", -1, 767, 0, 0, csvNameServerFromHost, 0},
};

// The record that cshosts.csv's reader fills now.
FecTblEntry* recordBeingRead()
{
    // Column 0's target points at Name inside the current record, so taking off Name's offset
    // gives the record's start. This holds only during a read; callers test gReadingCsHosts first.
    return reinterpret_cast<FecTblEntry*>(gNameServerColumns[0].target - offsetof(FecTblEntry, Name));
}

// Parses text as an address of family into out (16 bytes, zeroed first).
bool parseAddress(int family, const char* text, unsigned char* out)
{
    // An IPv4 address fills just 4 of the 16 bytes. The zeros behind it matter because
    // appendNameServer compares all of netAdr.
    std::memset(out, 0, 16);
    char copy[41];
    std::snprintf(copy, sizeof copy, "%.40s", text != nullptr ? text : "");
    return inet_pton(family, copy, out) == 1;
}

} // namespace

// A successful read leaves the records in storage, which GetNameServerAddress frees once
// takeCsHostsRows has copied them.
CsvDb csvNameServerDb = {gNameServerColumns, 5, 0, csvStdInit, csvStdIterator, csvStdExit,
                         0, nullptr, sizeof(FecTblEntry), 0};

// Points into the live table and takes no lock: a new search or forgetNameServers changes the row
// under the caller, so copy what must last.
FecTblEntry* nameServerRow(int index)
{
    if (index < 0 || index >= numNameServers.load() || index >= kNameServerCapacity) return nullptr;
    return &gNameServer[index];
}

int getInetFamilyFromAddressString(const char* text)
{
    if (text == nullptr) return 0;
    if (std::strchr(text, ':') != nullptr) return kFamilyIPv6;
    if (std::strchr(text, '.') != nullptr) return kFamilyIPv4;
    return 0;
}

// Empty text gets the transport of the process's family; text with neither colon nor dot gets 0,
// no transport.
int getProtocolFromAddressString(const char* text)
{
    if (text == nullptr || text[0] == 0) return processUsesIPv6() ? kTransUDP6 : kTransUDP;
    const int family = getInetFamilyFromAddressString(text);
    return family == kFamilyIPv6 ? kTransUDP6 : family == kFamilyIPv4 ? kTransUDP : 0;
}

char* toIpv6Addr(const char* text, char* out)
{
    if (text == nullptr || out == nullptr) return out;
    const int family = getInetFamilyFromAddressString(text);
    if (family == kFamilyIPv4) {
        // The copy lets out be the same buffer as text, which snprintf could not read and write at
        // once.
        char v4[17];
        std::snprintf(v4, sizeof v4, "%.16s", text);
        std::snprintf(out, 41, "::ffff:%s", v4);
    } else if (family == kFamilyIPv6 && out != text) {
        std::snprintf(out, 41, "%.40s", text);
    }
    return out;
}

char* toIpv4Addr(const char* text, char* out)
{
    if (text == nullptr || out == nullptr) return out;
    const int family = getInetFamilyFromAddressString(text);
    if (family == kFamilyIPv6) {
        if (strnicmp(text, "::ffff:", 7) == 0) {
            char v4[17];
            std::snprintf(v4, sizeof v4, "%.16s", text + 7);
            std::memcpy(out, v4, std::strlen(v4) + 1);
        }
    } else if (family == kFamilyIPv4 && out != text) {
        std::snprintf(out, 17, "%.16s", text);
    }
    return out;
}

int isIpv4on6(const char* text)
{
    if (text == nullptr || strnicmp(text, "::ffff:", 7) != 0) return 0;
    int dots = 0;
    const char* p = text + 7;
    for (; *p != 0; ++p) {
        if (*p == '.' && ++dots == 3) return p[1] != 0;
    }
    return 0;
}

uint32_t toFecAddr(FecTblEntry* entry, const FecDataRecord* record)
{
    if (entry == nullptr || record == nullptr) return 0;
    std::memset(entry, 0, sizeof *entry);
    std::memcpy(entry->Name, record->Name, sizeof entry->Name);
    std::memcpy(entry->strAdr, record->IP, sizeof record->IP);
    entry->portOffset = record->portOffset;
    entry->TransProt = record->TransProt;
    entry->kospProtocol = record->kospProtocol;
    uint32_t address = record->IPh_addr;
    // The binary address wins; the text is parsed only when that is zero. The text goes through a
    // 17-byte copy because a full 16-character field has no terminator. If both fail, the result
    // is 0.
    if (address == 0) {
        unsigned char parsed[16];
        char ip[17] = {};
        std::memcpy(ip, record->IP, 16);
        if (parseAddress(kFamilyIPv4, ip, parsed)) std::memcpy(&address, parsed, 4);
    }
    std::memcpy(entry->netAdr, &address, 4);
    return address;
}

uint32_t toFecData(FecDataRecord* record, const FecTblEntry* entry)
{
    if (record == nullptr || entry == nullptr) return 0;
    std::memset(record, 0, sizeof *record);
    std::memcpy(record->Name, entry->Name, sizeof record->Name);
    record->portOffset = entry->portOffset;
    record->TransProt = entry->TransProt;
    record->kospProtocol = entry->kospProtocol;
    // An IPX row has no IPv4 address to return: its binary address goes over whole and the text
    // stays empty.
    if (entry->TransProt == kTransIPX) {
        std::memcpy(record->IPXNetwork, entry->netAdr, 16);
        return 0;
    }
    char text[41] = {};
    std::memcpy(text, entry->strAdr, 40);
    // Zeroed so that an address with no IPv4 form leaves the record's text empty.
    char v4[41] = {};
    if (getInetFamilyFromAddressString(text) == kFamilyIPv4) {
        std::snprintf(v4, sizeof v4, "%.16s", text);
    } else if (isIpv4on6(text)) {
        toIpv4Addr(text, v4);
    }
    std::memcpy(record->IP, v4, sizeof record->IP);
    std::memcpy(&record->IPh_addr, entry->netAdr, 4);
    // A mapped address starts with zero bytes in netAdr, so its IPv4 part has to come from the
    // text.
    if (record->IPh_addr == 0) {
        unsigned char parsed[16];
        if (parseAddress(kFamilyIPv4, v4, parsed)) std::memcpy(&record->IPh_addr, parsed, 4);
    }
    return record->IPh_addr;
}

void fixKospHome()
{
    // The equipment name server keeps an empty path, which means its working directory.
    if (gIsEquipmentNameServer.load()) return;
    std::lock_guard<std::mutex> lock(gLock);
    if (gHomeFixed) return;
    gHomeFixed = true;
    const char* value = std::getenv("KOSP_HOME");
    // Asked only when KOSP_HOME is absent; a KOSP_HOME set to empty text still counts as set.
    if (value == nullptr) value = std::getenv("CONTROLDB");
    std::snprintf(kospHomePath, 129, "%.128s", value != nullptr ? value : "");
    const size_t n = std::strlen(kospHomePath);
    // File names are put straight behind this path, so "/db" becomes "/db/". An empty path stays
    // empty and keeps those names relative to the working directory.
    if (n > 0 && kospHomePath[n - 1] != '/') {
        if (n == 128) kospHomePath[127] = '/';   // the 128th character yields to the delimiter
        else kospHomePath[n] = '/', kospHomePath[n + 1] = 0;
    }
}

// Gives out the buffer itself, empty until fixKospHome has run. The text changes only there, once,
// and in resetNameServer.
const char* GetKospHome()
{
    std::lock_guard<std::mutex> lock(gLock);
    return kospHomePath;
}

int SetDefaultNameServerHosts(const char* const hosts[4])
{
    std::lock_guard<std::mutex> lock(gLock);
    for (int i = 0; i < 4; ++i) fillField(gDefaultHosts[i], sizeof gDefaultHosts[i] - 1, hosts != nullptr ? hosts[i] : nullptr);
    return 0;
}

int csvNameServerFillIpv4Adr(const char* text)
{
    // Each row keeps its own cell: a row without one does not inherit the
    // address of the row before it.
    std::snprintf(gIpv4Cell, sizeof gIpv4Cell, "%.16s", text != nullptr ? text : "");
    return 0;
}

int csvNameServerFillNetAdr(const char* text)
{
    // Without a read in progress there is no current record to fill.
    if (!gReadingCsHosts) return 0;
    FecTblEntry* row = recordBeingRead();
    (void)text;
    char address[41] = {};
    std::memcpy(address, row->strAdr, 40);
    const int family = getInetFamilyFromAddressString(address);
    const bool v6 = processUsesIPv6();
    std::memset(row->netAdr, 0, sizeof row->netAdr);
    // An IPv4 process cannot use IPv6 text: the row's IPV4_ADDR cell replaces it, else the IPv4
    // part of a mapped address. With neither, both the text and the binary address end up empty.
    if (family == kFamilyIPv6 && !v6) {
        char v4[41] = {};
        if (getInetFamilyFromAddressString(gIpv4Cell) == kFamilyIPv4) {
            std::snprintf(v4, sizeof v4, "%.16s", gIpv4Cell);
        } else if (isIpv4on6(address)) {
            toIpv4Addr(address, v4);
        }
        std::memset(row->strAdr, 0, sizeof row->strAdr);
        std::memcpy(row->strAdr, v4, 16);
        if (!parseAddress(kFamilyIPv4, v4, row->netAdr)) std::memset(row->netAdr, 0, 16);
    } else if (family == kFamilyIPv6) {
        if (!parseAddress(kFamilyIPv6, address, row->netAdr)) std::memset(row->netAdr, 0, 16);
    } else if (family == kFamilyIPv4 && v6) {
        // Only the binary address takes the mapped form; strAdr keeps the IPv4 text as read.
        char mapped[41] = {};
        toIpv6Addr(address, mapped);
        if (!parseAddress(kFamilyIPv6, mapped, row->netAdr)) std::memset(row->netAdr, 0, 16);
    } else if (family == kFamilyIPv4) {
        if (!parseAddress(kFamilyIPv4, address, row->netAdr)) std::memset(row->netAdr, 0, 16);
    }
    if (kospDebug.load() > 0) dbglog("Using Name Server %.16s [%.40s]", row->Name, row->strAdr);
    return 0;
}

// Serves two callers: as the FEC_HOST callback it overwrites the address of the record being read,
// and called by GetNameServerAddress it appends a row to the table.
int csvNameServerFromHost(const char* host)
{
    if (host == nullptr || host[0] == 0) return 20;
    int code = 0;
    addrinfo hints{};
    // Either family is accepted, and the first address returned decides both the row's binary form
    // and its transport.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) {
        code = 108;
    } else {
        FecTblEntry* row = nullptr;
        int index = 0;
        // Taken after getaddrinfo, so a slow resolution does not block other users of the table.
        // The csv read must therefore run without gLock, or this callback would wait for its own
        // thread.
        std::lock_guard<std::mutex> lock(gLock);
        if (gReadingCsHosts) {
            row = recordBeingRead();
            index = static_cast<int>(row - static_cast<FecTblEntry*>(csvNameServerDb.storage));
        } else if (numNameServers.load() >= gRoom) {
            code = 77;
        } else {
            index = numNameServers.load();
            row = &gNameServer[index];
            std::memset(row, 0, sizeof *row);
        }
        if (row != nullptr) {
            const sockaddr* a = result->ai_addr;
            std::memset(row->netAdr, 0, sizeof row->netAdr);
            char text[INET6_ADDRSTRLEN] = {};
            if (a->sa_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(a);
                std::memcpy(row->netAdr, &in->sin_addr, 4);
                inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
                row->TransProt = kTransUDP;
            } else {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
                std::memcpy(row->netAdr, &in6->sin6_addr, 16);
                inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
                row->TransProt = kTransUDP6;
            }
            fillField(row->strAdr, sizeof row->strAdr, text);
            // A name already read from FEC_NAME is kept; otherwise the third row, index 2, is
            // called "ENS#2".
            if (row->Name[0] == 0) std::snprintf(row->Name, sizeof row->Name, "ENS#%d", index);
            // During a read the count is left alone, because takeCsHostsRows sets it for all
            // records together.
            if (!gReadingCsHosts) numNameServers.store(index + 1);
        }
    }
    if (result != nullptr) freeaddrinfo(result);
    if (code != 0) feclog("csvNameServerFromHost: host %s : %.32s", host, cc2str(code));
    return code;
}

int SetNameServerAddress(const char* list)
{
    if (list == nullptr) return 20;
    std::lock_guard<std::mutex> lock(gLock);
    if (gotNameServerAddress.load()) return 0;
    // strtok_r writes into its text, so it works on a copy; whatever lies beyond 255 characters of
    // the list is dropped.
    char copy[256];
    std::snprintf(copy, sizeof copy, "%.255s", list);
    int count = 0;
    char* save = nullptr;
    for (char* item = strtok_r(copy, ",", &save); item != nullptr && count < kNameServerCapacity;
         item = strtok_r(nullptr, ",", &save)) {
        strtrm(item);
        if (item[0] == 0) continue;
        // "a.b.c.d:offset", "[v6]:offset", or a bare IPv6 text.
        int offset = 0;
        char* colon = std::strrchr(item, ':');
        if (item[0] == '[') {
            char* close = std::strchr(item, ']');
            if (close != nullptr) {
                *close = 0;
                if (close[1] == ':') offset = static_cast<int>(std::strtol(close + 2, nullptr, 10));
            }
            ++item;
        } else if (colon != nullptr && std::strchr(item, ':') == colon) {
            *colon = 0;
            offset = static_cast<int>(std::strtol(colon + 1, nullptr, 10));
        }
        FecTblEntry& row = gNameServer[count];
        std::memset(&row, 0, sizeof row);
        std::snprintf(row.Name, sizeof row.Name, "ENS#%d", count);
        fillField(row.strAdr, sizeof row.strAdr, item);
        row.portOffset = offset;
        row.TransProt = getProtocolFromAddressString(row.strAdr);
        // An address that does not convert still takes its place in the table, marked by transport
        // 0.
        if (fixInetProtocol(&row, row.TransProt) != 0) row.TransProt = 0;
        ++count;
    }
    gRoom = count > kDefaultRoom ? count : kDefaultRoom;
    numNameServers.store(count);
    // Stored last, so that whoever sees the flag also finds the rows and their count.
    gotNameServerAddress.store(1);
    return 0;
}

namespace {

// The row as GetNameServerAddress leaves every row: protocol level 7 and a
// datagram transport of the process's family.
FecTblEntry usableNameServerRow(const FecTblEntry& row)
{
    FecTblEntry r = row;
    r.kospProtocol = 7;
    if (r.TransProt == 0) r.TransProt = processUsesIPv6() ? kTransUDP6 : kTransUDP;
    return r;
}

} // namespace

// Replaces whatever the table held by this single row. With the room back at 4, appendNameServer
// can add three more.
int takeProbedNameServer(const FecTblEntry& row)
{
    std::lock_guard<std::mutex> lock(gLock);
    gRoom = kDefaultRoom;
    gNameServer[0] = usableNameServerRow(row);
    numNameServers.store(1);
    gotNameServerAddress.store(1);
    return 0;
}

// Returns 0 when added, 1 when the address is already listed and 77 when the table is full. Only
// the binary address is compared, so a second port offset at one address is a duplicate. That test
// comes first: a listed server gives 1 even in a full table.
int appendNameServer(const FecTblEntry& row)
{
    std::lock_guard<std::mutex> lock(gLock);
    const int n = numNameServers.load();
    for (int i = 0; i < n; ++i)
        if (std::memcmp(gNameServer[i].netAdr, row.netAdr, sizeof row.netAdr) == 0) return 1;
    if (n >= gRoom) return 77;
    gNameServer[n] = usableNameServerRow(row);
    numNameServers.store(n + 1);
    return 0;
}

int GetHostNameFromAddress(const char* address, char* name, int size)
{
    if (address == nullptr || address[0] == 0 || name == nullptr || size <= 0) return 20;
    // The process's own address needs no resolver.
    if (std::strcmp(address, GetMyIpAddress()) == 0) {
        std::snprintf(name, static_cast<size_t>(size), "localhost");
        return 0;
    }
    sockaddr_storage s{};
    socklen_t length = 0;
    // The family is found by trial: text that inet_pton takes neither as IPv4 nor as IPv6 gives
    // 108.
    if (inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr) == 1) {
        s.ss_family = AF_INET;
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr) == 1) {
        s.ss_family = AF_INET6;
        length = sizeof(sockaddr_in6);
    } else {
        return 108;
    }
    char host[NI_MAXHOST];
    // With no flags set, an address without a name comes back as its numeric text and not as an
    // error.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&s), length, host, sizeof host, nullptr, 0, 0) != 0) return 108;
    std::snprintf(name, static_cast<size_t>(size), "%s", host);
    return 0;
}

namespace {

// Copies the records of a successful cshosts.csv read into the table.
int takeCsHostsRows()
{
    std::lock_guard<std::mutex> lock(gLock);
    const int records = csvNameServerDb.recordsRead;
    // 70 records give 64 rows and a room of 64; the rest are dropped. No records give 0, which
    // sends the search on to the default hosts.
    const int rows = records < kNameServerCapacity ? records : kNameServerCapacity;
    const auto* storage = static_cast<const FecTblEntry*>(csvNameServerDb.storage);
    for (int i = 0; i < rows; ++i) gNameServer[i] = storage[i];
    gRoom = rows > kDefaultRoom ? rows : kDefaultRoom;
    numNameServers.store(rows);
    return rows;
}

// The client's set-up searches under the client's lock, and a search's probe
// makes links that set the client up: while the client is not set up, a
// search takes that lock first (it is recursive: the set-up's search passes).
class ClientSetUpOrder {
public:
    // Without this order, a set-up holding the client's lock could wait for the search while the
    // search's probe waits for the client's lock. If the lock cannot be had, the search goes on
    // without it and held_ keeps the destructor from releasing it.
    ClientSetUpOrder()
        : held_(!gInitClientDone.load() && InitSystemMutexSet() == 0 && WaitForMutex(hSystemClientMutex, -1) == 0)
    {
    }
    ~ClientSetUpOrder()
    {
        if (held_) ReleaseSystemMutex(hSystemClientMutex);
    }
    // A copy would release the mutex a second time.
    ClientSetUpOrder(const ClientSetUpOrder&) = delete;
    ClientSetUpOrder& operator=(const ClientSetUpOrder&) = delete;

private:
    bool held_;
};

} // namespace

// Returns 0 with the table ready, 38 when this process is the name server itself, and 150 when no
// source gave an address.
int GetNameServerAddress()
{
    // One search at a time: the cshosts.csv reader's table is shared. The
    // network probe resolves addresses, which asks again on this thread.
    static std::recursive_mutex search;
    // Declared before the search lock, so it is taken first and released last.
    const ClientSetUpOrder order;
    std::lock_guard<std::recursive_mutex> searching(search);
    initIpFromEnv();
    installAddressHooks();
    if (gIsEquipmentNameServer.load()) {
        bool write;
        {
            std::lock_guard<std::mutex> lock(gLock);
            write = gMessageLevel < 1;
            if (write) gMessageLevel = 1;
            numNameServers.store(0);
        }
        if (write) {
            feclog("Server is the ENS: not using a name server!");
            feclog("KOSP HOME : working directory");
        }
        return 38;
    }
    const char* list = std::getenv("KOSP_ENS");
    if (list == nullptr) list = std::getenv("CONTROLENS");
    if (list != nullptr && !gotNameServerAddress.load()) {
        SetNameServerAddress(list);
        stageLog(1, kLogInfo, "ENS: set ENS address from KOSP_ENS environment %s", list);
    }
    passStage(1);
    if (gotNameServerAddress.load()) return 0;
    fixKospHome();
    stageLog(2, kLogInfo, "KOSP HOME : [%.128s]", GetKospHome());

    // Rows left by an earlier search that failed must not count as found in this one.
    numNameServers.store(0);
    bool haveRows = false;
    {
        // Raised only around the read: it makes the callbacks write into the reader's record, and
        // once it is down csvNameServerFromHost appends to the table instead.
        gReadingCsHosts = true;
        const int rc = csvReadFile(GetKospHome(), "cshosts.csv", &csvNameServerDb, nullptr);
        gReadingCsHosts = false;
        if (rc == 0) {
            const int rows = takeCsHostsRows();
            stageLog(3, kLogInfo, "ENS: set ENS address from %s", "cshosts.csv");
            std::free(csvNameServerDb.storage);
            // Cleared after the free so that resetNameServer does not free it again.
            csvNameServerDb.storage = nullptr;
            haveRows = rows > 0;
        } else {
            // Both lines of this point appear once, on the first pass.
            const bool due = takeStage(3);
            if (due) feclogEx(kLogInfo, "read %s : %.32s", "cshosts.csv", cc2str(rc));
            // Stand-alone, neither host names nor the network are tried.
            if (gSystemRunningStandAlone.load()) {
                if (due) feclogEx(kLogWarn, "running stand-alone: name server address unresolved");
                return 150;
            }
        }
    }
    if (!haveRows) {
        char hosts[4][64];
        {
            std::lock_guard<std::mutex> lock(gLock);
            // Copied out because csvNameServerFromHost takes gLock itself.
            std::memcpy(hosts, gDefaultHosts, sizeof hosts);
        }
        // hosts[1] is tried only when hosts[0] fails, and hosts[3] only when hosts[2] fails. At
        // most two rows result, and the second pair is not tried unless the first gave a row.
        if (csvNameServerFromHost(hosts[0]) == 0 || csvNameServerFromHost(hosts[1]) == 0) {
            stageLog(3, kLogInfo, "ENS: set ENS address from DNS resolution of '%s'", hosts[0]);
            if (csvNameServerFromHost(hosts[2]) != 0) csvNameServerFromHost(hosts[3]);
        }
        passStage(3);
    }
    if (!haveRows && numNameServers.load() == 0) {
        if (FindNameServerOnNetwork() == 0 && numNameServers.load() > 0)
            stageLog(4, kLogInfo, "ENS: set ENS address from NETWORK probe (multicast for services)");
        passStage(4);
        if (numNameServers.load() == 0) {
            stageLog(5, kLogError, "ENS: name server address unresolved");
            return 150;
        }
    }
    // Taken only now, because the steps above lock it for themselves.
    std::lock_guard<std::mutex> lock(gLock);
    const int n = numNameServers.load();
    for (int i = 0; i < n; ++i) {
        gNameServer[i].kospProtocol = 7;
        if (gNameServer[i].TransProt == 0) gNameServer[i].TransProt = processUsesIPv6() ? kTransUDP6 : kTransUDP;
    }
    gotNameServerAddress.store(1);
    return 0;
}

// The next search runs in full and accepts an environment list again. Home path, default hosts and
// message level stay, so messages already given are not repeated.
void forgetNameServers()
{
    std::lock_guard<std::mutex> lock(gLock);
    std::memset(gNameServer, 0, sizeof gNameServer);
    numNameServers.store(0);
    gotNameServerAddress.store(0);
}

namespace kosp::client::detail {
// Back to the state at program start: unlike forgetNameServers, it also lets the home path be read
// again and the stage messages appear again.
void resetNameServer()
{
    std::lock_guard<std::mutex> lock(gLock);
    std::memset(gNameServer, 0, sizeof gNameServer);
    gRoom = kDefaultRoom;
    gMessageLevel = 0;
    std::memset(kospHomePath, 0, sizeof kospHomePath);
    gHomeFixed = false;
    std::memset(gDefaultHosts, 0, sizeof gDefaultHosts);
    gIpv4Cell[0] = 0;
    numNameServers.store(0);
    gotNameServerAddress.store(0);
    gEnsAddrResolutionInProgess.store(0);
    std::free(csvNameServerDb.storage);
    csvNameServerDb.storage = nullptr;
    // A read that failed left the columns pointing into its storage.
    if (csvNameServerDb.flags & kCsvReadOnce)
        for (int i = 0; i < csvNameServerDb.numColumns; ++i) csvNameServerDb.columns[i].target = csvNameServerDb.columns[i].savedOffset;
    // Cleared only after the targets are restored, since the flag tells whether the saved offsets
    // hold anything.
    csvNameServerDb.flags = 0;
    csvNameServerDb.numRecords = 0;
}
} // namespace kosp::client::detail
