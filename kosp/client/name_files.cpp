#include "kosp/client/name_files.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kosp/client/address_cache.h"
#include "kosp/client/address_files.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/name_server.h"
#include "kosp/client/redirection.h"
#include "kosp/net/csv.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/text_utils.h"

namespace {

constexpr int kLineBytes = kosp::client::detail::kNameLineBytes;

using kosp::client::detail::HeldMutex;
using kosp::client::detail::CsvFile;

using kosp::client::detail::headerColumn;
using kosp::client::detail::lineCell;
using kosp::client::detail::nextDataLine;

std::string pathOf(const char* directory, const char* file)
{
    char path[300];
    std::snprintf(path, sizeof path, "%.240s%s", directory, file);
    return path;
}

bool anyContext(const char* context) { return context == nullptr || context[0] == 0 || stricmp(context, "DEFAULT") == 0; }

// The server row of the lookups: with a context, server and context; with
// none, a row of that server without context.
int findServerRow(const char* context, const char* server)
{
    if (!anyContext(context)) return findSrvRow(context, server);
    const int n = numSrvTblEntries.load();
    for (int i = 0; i < n; ++i) {
        if (strnicmp(SrvTbl[i].exportName, server, 32) != 0) continue;
        if (SrvTbl[i].context[0] == 0) return i;
        if (context == nullptr && stricmp(server, "GLOBALS") == 0) return i;
    }
    return -1;
}

// A whole number, or false when the text is not one. Empty text is 0.
bool parseNumber(const char* text, int* out)
{
    if (text[0] == 0) {
        *out = 0;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (end == text || *end != 0 || errno != 0 || v < -2147483647L || v > 2147483647L) return false;
    *out = static_cast<int>(v);
    return true;
}

// Looks the FEC up in directory's fecaddr.csv and enters its row.
// The next row of a name file; a row holding a control character is no
// name and is refused with its line number in the log, never taken.
bool nextNameRow(FILE* f, char* line, const std::string& path, int& lineNumber)
{
    while (nextDataLine(f, line, &lineNumber)) {
        if (!hasControlCharacter(line, true)) return true;
        feclogEx(kLogWarn, "%.200s line %d: a row with a control character is refused", path.c_str(), lineNumber);
    }
    return false;
}

int lookupFec(const char* directory, const char* fecName, std::string& message)
{
    const std::string path = pathOf(directory, "fecaddr.csv");
    CsvFile file(std::fopen(path.c_str(), "r"));
    if (file.get() == nullptr) return -42;
    char header[kLineBytes];
    int lineNumber = 0;
    if (!nextDataLine(file.get(), header, &lineNumber)) return -50;
    const int nameCol = headerColumn(header, "FEC_NAME");
    if (nameCol < 0) return -50;
    const int addrCol = headerColumn(header, "IP_ADDR");
    int ipxCol = headerColumn(header, "IPX_ADDR");
    if (ipxCol < 0) ipxCol = headerColumn(header, "FEC_NETWORK");
    int nodeCol = headerColumn(header, "MAC_ADDR");
    if (nodeCol < 0) nodeCol = headerColumn(header, "FEC_NODE");
    const int portCol = headerColumn(header, "PORT_OFFSET");
    const int protocolCol = headerColumn(header, "KOSP_PROTOCOL");
    const int versionCol = headerColumn(header, "VERSION");
    const int rulesCol = headerColumn(header, "MCAST_RULES");
    char line[kLineBytes];
    bool found = false;
    while (nextNameRow(file.get(), line, path, lineNumber)) {
        if (csvnamcmp(fecName, line, nameCol, 16) == 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        char text[128];
        std::snprintf(text, sizeof text, "EFL: FEC %.16s not found in local database %.32s", fecName, "fecaddr.csv");
        message = text;
        return -87;
    }
    if (addrCol < 0) return -50;
    FecTblEntry row{};
    fillField(row.Name, sizeof row.Name, fecName);
    char address[41];
    lineCell(line, addrCol, address, 40);
    std::memcpy(row.strAdr, address, std::strlen(address));
    const int family = getInetFamilyFromAddressString(address);
    if (family == 0 && ipxCol >= 0) {
        if (nodeCol < 0) return -50;
        char network[17];
        char node[17];
        lineCell(line, ipxCol, network, 16);
        lineCell(line, nodeCol, node, 16);
        HexToBytes(network, row.netAdr, 8);
        HexToBytes(node, row.netAdr + 4, 12);
        row.TransProt = kTransIPX;
        std::memset(row.strAdr, 0, sizeof row.strAdr);
        std::snprintf(row.strAdr, sizeof row.strAdr, "0x%.12s", node);
    } else {
        // An address that does not convert is no address (never address 0).
        if (family == 0) return -55;
        const int kind = family == AF_INET6 ? kTransUDP6 : kTransUDP;
        const int rc = fixInetProtocol(&row, kind);
        if (rc != 0) return -rc;
        row.TransProt = gAfInet.load() == AF_INET6 ? kTransUDP6 : kTransUDP;
    }
    char text[64];
    lineCell(line, portCol, text, 32);
    if (!parseNumber(text, &row.portOffset)) return -55;
    if (protocolCol >= 0) {
        lineCell(line, protocolCol, text, 32);
        int level = 0;
        row.kospProtocol = parseNumber(text, &level) ? level : 0;
    } else if (versionCol >= 0) {
        lineCell(line, versionCol, text, 32);
        row.kospProtocol = std::strtol(text, nullptr, 10) == 4 ? 6 : 5;
    }
    if (rulesCol >= 0) {
        lineCell(line, rulesCol, text, 32);
        if (text[0] != 0 && (stricmp(text, "MODERN") == 0 || std::strtol(text, nullptr, 0) != 0)) row.addrFlags |= 1;
    }
    int index = findFecRow(fecName);
    if (index < 0) {
        index = appendFecRow(row);
        if (index < 0) return -25;
    } else if (index > 1) {
        // Under the table's mutex: the cycle and the intake copy the row.
        HeldMutex lock(hSrvTblMutex, -1);
        FecTbl[index] = row;
    }
    char added[128];
    std::snprintf(added, sizeof added, "EFL: FEC %.16s [%.40s] added", fecName, row.strAdr);
    message = added;
    return index;
}

struct Match {
    char fec[17];
    char eqm[7];
    char context[33];
    char name[33];
};

} // namespace

int csvnamcmp(const char* name, const char* line, int col, int length)
{
    if (name == nullptr && line == nullptr) return 0;
    if (length < 0 || col < 0 || name == nullptr || line == nullptr) return -1;
    char text[kLineBytes];
    if (getColumnStr(col, line, text, sizeof text) != 0) text[0] = 0;
    const int c = strnicmp(name, text, length > 0 ? length : 1);
    if (length == 0) return 0;
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int GetAddressFromNameFile(const char* directory, const char* context, const char* server, char* fecName,
                           const char* device, int* srvIndexOut)
{
    if (srvIndexOut != nullptr) *srvIndexOut = -1;
    if (ServerExitCondition.load() > 2) return -90;
    const int lockRc = WaitForMutex(hSrvTblMutex, -1);
    if (lockRc != 0) return -81;
    struct Release {
        ~Release() { ReleaseSystemMutex(hSrvTblMutex); }
    } release;
    if (directory == nullptr) return -20;
    if (fecName == nullptr) return -87;
    if (FecTbl == nullptr) return -152;
    const bool isCache = std::strcmp(directory, getAddrCacheFilePath()) == 0;
    std::string message;
    int result = 0;

    if (server != nullptr) {
        if (server[0] == 0) return -86;
        if (gIsEquipmentNameServer.load()) {
            const int s = findServerRow(context, server);
            if (s < 0) return -8;
            if (srvIndexOut != nullptr) *srvIndexOut = s;
            char name[17] = {};
            std::memcpy(name, SrvTbl[s].fecName, 16);
            const int f = findFecRow(name);
            return f >= 0 ? f : -8;
        }
        const std::string path = pathOf(directory, "eqpdbase.csv");
        CsvFile file(std::fopen(path.c_str(), "r"));
        if (file.get() == nullptr) return -42;   // an ordinary miss: not logged
        char header[kLineBytes];
        int lineNumber = 0;
        const bool haveHeader = nextDataLine(file.get(), header, &lineNumber);
        const int nameCol = haveHeader ? headerColumn(header, "NAME") : -1;
        const int fecCol = haveHeader ? headerColumn(header, "FEC_NAME") : -1;
        const int eqmCol = haveHeader ? headerColumn(header, "EQP_MODULE") : -1;
        const int ctxCol = haveHeader ? headerColumn(header, "CONTEXT") : -1;
        const bool any = anyContext(context);
        Match first{};
        bool matched = false;
        if (nameCol < 0 || fecCol < 0 || eqmCol < 0 || ctxCol < 0) {
            result = -50;
        } else {
            char line[kLineBytes];
            while (nextNameRow(file.get(), line, path, lineNumber)) {
                if (csvnamcmp(server, line, nameCol, 32) != 0) continue;
                if (!any && csvnamcmp(context, line, ctxCol, 32) != 0) continue;
                Match m{};
                lineCell(line, fecCol, m.fec, 16);
                lineCell(line, eqmCol, m.eqm, 6);
                lineCell(line, ctxCol, m.context, 32);
                lineCell(line, nameCol, m.name, 32);
                if (!matched) {
                    first = m;
                    matched = true;
                    if (!any) break;
                    continue;
                }
                if (stricmp(m.context, first.context) != 0 && stricmp(m.fec, first.fec) != 0) {
                    result = -4;
                    break;
                }
            }
            if (result == 0 && !matched) result = -8;
        }
        if (result == 0) {
            int s = findServerRow(context, server);
            if (s < 0) {
                SrvTblEntry row{};
                fillField(row.exportName, sizeof row.exportName, first.name);
                if (!any) fillField(row.context, sizeof row.context, first.context);
                s = appendSrvRow(row);
            }
            if (s < 0) {
                result = -25;
            } else {
                SrvTblEntry& row = SrvTbl[s];
                fillField(row.fecName, sizeof row.fecName, first.fec);
                std::memset(row.eqmName, 0, sizeof row.eqmName);
                fillField(row.eqmName, 6, first.eqm);
                if (!any) fillField(row.context, sizeof row.context, first.context);
                if (srvIndexOut != nullptr) *srvIndexOut = s;
                fillField(fecName, 16, first.fec);
                char text[160];
                std::snprintf(text, sizeof text, "EFL: %.32s [FEC %.16s, EQM %.8s] added", server, first.fec,
                              first.eqm);
                message = text;
                if (!gIsGroupNameServer.load() && stricmp(first.fec, "GENS") == 0 && device != nullptr &&
                    device[0] != 0) {
                    // A device group: the member that serves the device.
                    const char* groupContext = any ? first.context : context;
                    char* members = nullptr;
                    int count = 0;
                    result = -55;
                    if (GetGroupMembersFromFile(getAddrCacheFilePath(), groupContext, server, &members, &count) == 0) {
                        for (int i = 0; i < count; ++i) {
                            char member[33] = {};
                            std::memcpy(member, members + i * 64, 32);
                            if (!grpFileHasDevice(getAddrCacheFilePath(), groupContext, member, device)) continue;
                            appendRedirectedLinkList(groupContext, server, "*", device, groupContext, member, device, "*", 1);
                            result = GetAddressFromNameFile(directory, groupContext, member, fecName, nullptr,
                                                            srvIndexOut);
                            break;
                        }
                    }
                    std::free(members);
                    return result;
                }
            }
        }
    } else if (fecName[0] == 0) {
        result = -87;
    }
    if (result == 0) {
        char name[17] = {};
        std::memcpy(name, fecName, 16);
        std::string fecMessage;
        result = lookupFec(directory, name, fecMessage);
        // The FEC's own message (found and added, or not found) is the one
        // told.
        if (!fecMessage.empty()) message = fecMessage;
    }
    if (result < 0 && !isCache) {
        char text[160];
        std::snprintf(text, sizeof text, "EFL: /%.32s/%.32s : %.32s", context != nullptr ? context : "",
                      server != nullptr ? server : "(null)", cc2str(-result));
        message = text;
    }
    // A missing eqpdbase.csv is an ordinary miss and returned above; a
    // fecaddr.csv missing beside the home's eqpdbase.csv that names the
    // server is told. In the cache directory its message would still say
    // "added".
    if (!message.empty() && !gIgnoreVolatileAddressCache.load() && (result != -42 || !isCache))
        feclogEx(result < 0 ? kLogWarn : kLogInfo, "%s", message.c_str());
    return result;
}

namespace {

// How a name file looked: missing, or its file, size and modification time.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long seconds = 0;
    long nanoseconds = 0;

    static FileStamp of(const std::string& path)
    {
        struct stat st {};
        FileStamp s;
        if (stat(path.c_str(), &st) != 0) return s;
        s.exists = true;
        s.device = st.st_dev;
        s.inode = st.st_ino;
        s.size = st.st_size;
        s.seconds = static_cast<long>(st.st_mtim.tv_sec);
        s.nanoseconds = static_cast<long>(st.st_mtim.tv_nsec);
        return s;
    }
    bool operator==(const FileStamp&) const = default;
};

// The four files an answer may come from, in the order they are consulted.
using NameFileStamps = std::array<FileStamp, 4>;

NameFileStamps nameFileStamps()
{
    const char* directories[2] = {getAddrCacheFilePath(), GetKospHome()};
    NameFileStamps stamps;
    for (int d = 0; d < 2; ++d) {
        stamps[static_cast<size_t>(2 * d)] = FileStamp::of(pathOf(directories[d], "eqpdbase.csv"));
        // Without its eqpdbase.csv a directory answers nothing, whatever its
        // fecaddr.csv holds: the file is looked at once the other appears.
        if (stamps[static_cast<size_t>(2 * d)].exists)
            stamps[static_cast<size_t>(2 * d + 1)] = FileStamp::of(pathOf(directories[d], "fecaddr.csv"));
    }
    return stamps;
}

// The stamps are taken again at most once a second (or at once after this
// process wrote one of the files, or when a directory changed), so a call
// costs no system call for them: a file changed by another process is
// noticed within a second.
constexpr auto kRestampInterval = std::chrono::seconds(1);
std::atomic<uint64_t> gNameFilesWritten{0};

struct KnownStamps {
    NameFileStamps stamps;
    std::string cache;
    std::string home;
    uint64_t written = 0;
    std::chrono::steady_clock::time_point taken{};
    bool valid = false;
};
std::mutex stampsMutex;
// Never destroyed: a look-up may still run while the process ends.
KnownStamps& knownStamps = *new KnownStamps;

NameFileStamps currentNameFileStamps()
{
    const auto now = std::chrono::steady_clock::now();
    const char* cache = getAddrCacheFilePath();
    const char* home = GetKospHome();
    const uint64_t writes = gNameFilesWritten.load(std::memory_order_acquire);
    {
        std::lock_guard<std::mutex> lock(stampsMutex);
        if (knownStamps.valid && knownStamps.written == writes && knownStamps.cache == cache &&
            knownStamps.home == home && now - knownStamps.taken < kRestampInterval)
            return knownStamps.stamps;
    }
    const NameFileStamps stamps = nameFileStamps();
    std::lock_guard<std::mutex> lock(stampsMutex);
    knownStamps = KnownStamps{stamps, cache, home, writes, now, true};
    return stamps;
}

struct NameFileAnswer {
    int fec = -1;
    int srv = -1;
    char fecName[17] = {};
    char server[33] = {};
    NameFileStamps stamps;
};

std::mutex answersMutex;
std::unordered_map<std::string, NameFileAnswer>& nameFileAnswers()
{
    static auto* answers = new std::unordered_map<std::string, NameFileAnswer>;
    return *answers;
}

// The answer this thread used last, under the names it was asked by: a
// caller that links to one server again and again finds it without making
// the key or taking the lock.
struct LastAnswer {
    bool valid = false;
    std::string context, server, device;
    NameFileAnswer answer;

    static bool same(const std::string& kept, const char* asked) { return kept == (asked != nullptr ? asked : ""); }
    bool answers(const char* c, const char* s, const char* d, const NameFileStamps& stamps) const
    {
        return valid && answer.stamps == stamps && same(server, s) && same(context, c) && same(device, d);
    }
    void keep(const char* c, const char* s, const char* d, const NameFileAnswer& a)
    {
        context = c != nullptr ? c : "";
        server = s != nullptr ? s : "";
        device = d != nullptr ? d : "";
        answer = a;
        valid = true;
    }
};
thread_local LastAnswer tLastAnswer;

std::string answerKey(const char* context, const char* server, const char* device)
{
    // Looked up on every link: plain ASCII case folding, no locale.
    std::string key;
    for (const char* part : {context, server, device}) {
        for (const char* c = part != nullptr ? part : ""; *c != 0; ++c)
            key += *c >= 'a' && *c <= 'z' ? static_cast<char>(*c - 'a' + 'A') : *c;
        key += '/';
    }
    return key;
}

// Whether the address tables still hold the rows of an answer (they may have
// been flushed or reused since).
bool tablesHold(const NameFileAnswer& a)
{
    if (SrvTbl == nullptr || FecTbl == nullptr) return false;
    if (a.srv < 0 || a.srv >= numSrvTblEntries.load() || a.fec < 0 || a.fec >= numFecTblEntries.load()) return false;
    // Mostly the very names: compared exactly before folding case.
    auto same = [](const char* x, const char* y, int n) {
        return std::strncmp(x, y, static_cast<size_t>(n)) == 0 || strnicmp(x, y, n) == 0;
    };
    FecTblEntry fec;
    return same(SrvTbl[a.srv].exportName, a.server, 32) && same(SrvTbl[a.srv].fecName, a.fecName, 16) &&
           fecRowCopy(a.fec, &fec) && same(fec.Name, a.fecName, 16);
}

}  // namespace

int GetAddressFromNameFiles(const char* context, const char* server, char* fecName, const char* device,
                            int* srvIndexOut)
{
    // Taken before reading: a file that changes during the read is read
    // again next time.
    const NameFileStamps stamps = currentNameFileStamps();
    const bool keyed = server != nullptr && server[0] != 0 && fecName != nullptr;
    const bool repeated = keyed && tLastAnswer.answers(context, server, device, stamps);
    std::string key;   // made when the map is needed
    auto mapKey = [&]() -> const std::string& {
        if (key.empty()) key = answerKey(context, server, device);
        return key;
    };
    if (keyed) {
        NameFileAnswer known;
        if (repeated) {
            known = tLastAnswer.answer;
        } else {
            // Never held together with the table mutex.
            std::lock_guard<std::mutex> lock(answersMutex);
            const auto found = nameFileAnswers().find(mapKey());
            if (found != nameFileAnswers().end() && found->second.stamps == stamps) known = found->second;
        }
        if (known.fec >= 0 && WaitForMutex(hSrvTblMutex, -1) == 0) {
            const bool held = tablesHold(known);
            ReleaseSystemMutex(hSrvTblMutex);
            if (held) {
                if (!repeated) tLastAnswer.keep(context, server, device, known);
                std::memcpy(fecName, known.fecName, 16);
                if (srvIndexOut != nullptr) *srvIndexOut = known.srv;
                return known.fec;
            }
            tLastAnswer.valid = false;
        }
    }
    int srv = -1;
    int fec = GetAddressFromNameFile(getAddrCacheFilePath(), context, server, fecName, device, &srv);
    if (fec < 0) fec = GetAddressFromNameFile(GetKospHome(), context, server, fecName, device, &srv);
    if (srvIndexOut != nullptr) *srvIndexOut = srv;
    if (!keyed || fec < 0 || srv < 0) return fec;
    NameFileAnswer answer;
    answer.fec = fec;
    answer.srv = srv;
    answer.stamps = stamps;
    std::memcpy(answer.fecName, fecName, 16);
    std::strncpy(answer.server, server, 32);
    // A device group answers with the row of its member: that answer depends
    // on the group files too, and is not kept.
    if (WaitForMutex(hSrvTblMutex, -1) != 0) return fec;
    const bool own = tablesHold(answer);
    ReleaseSystemMutex(hSrvTblMutex);
    if (own) {
        std::lock_guard<std::mutex> lock(answersMutex);
        nameFileAnswers()[mapKey()] = answer;
    }
    return fec;
}

void nameFilesWritten() { gNameFilesWritten.fetch_add(1, std::memory_order_acq_rel); }
