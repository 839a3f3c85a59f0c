/*
 * Stores what the client has learned about servers, FECs, device groups and structure layouts in
 * CSV files under a per-machine cache directory, and answers whether an entry is already there.
 * Each file is changed by copying it line by line to a ".tmp" beside it and renaming that over the
 * target, so createTmp must succeed first and each way out must commit or remove the temporary.
 * Address rows come from SrvTbl and FecTbl by index; group members are first queued in memory and
 * written later by flushGroupCacheList. The table, queue and layout work runs mostly under
 * hDbMutex, while the path and the set of known pairs have small locks of their own.
 */
#include "kosp/client/address_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "kosp/client/address_files.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/name_files.h"
#include "kosp/net/csv.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"

namespace {

constexpr int kLineBytes = kosp::client::detail::kNameLineBytes;
// Age in seconds from which another writer's ".tmp" counts as abandoned. A writer that needs
// longer than this would lose its temporary to the next one.
constexpr int kBusySeconds = 300;
// A layout file younger than this is not written again; writeStructCacheFile answers 43 instead.
constexpr int kStructFreshSeconds = 3600;

std::mutex gPathLock;
// Ends in '/', because the file names are appended to it directly. The root is cut at 240 bytes,
// so with the 12 of "/kosp/cache/" and the terminator at most 253 of the 256 bytes are used.
char gAddrCacheFilePath[256];
// Once true, the path stays as it is until resetAddressCache, even if KOSP_CACHE changes
// meanwhile.
bool gPathFixed = false;

// Each field is one byte longer than the longest text stored in it, so the copies made in
// addToGroupCacheList are always terminated.
struct GroupItem {
    char context[33];
    char group[33];
    char member[33];
    char device[65];
};
// Pairs of lines this process found in, or wrote to, the cache files (a
// FEC following the current multicast rules only, as the file test asks).
std::mutex gKnownLock;
std::unordered_set<std::string> gKnownCached;

std::string pairKey(int srvIndex, int fecIndex);

std::vector<GroupItem> gGrpCacheList;   // newest last; under hDbMutex
std::atomic<int> nGrpCacheListItems{0};
std::atomic<time_t> gLastGroupCacheAddTime{0};

using kosp::client::detail::CsvFile;
using kosp::client::detail::HeldMutex;

using kosp::client::detail::headerColumn;
using kosp::client::detail::lineCell;
using kosp::client::detail::nextDataLine;

// A file that cannot be examined, such as a missing one, counts as empty, which makes the writers
// start a new one with a header.
bool fileIsEmpty(const char* path)
{
    struct stat st{};
    return stat(path, &st) != 0 || st.st_size == 0;
}

// Creates path.tmp exclusively. A ".tmp" of another writer younger than
// 300 s: 97; an older one is taken over. 21 when it cannot be created.
int createTmp(const std::string& tmp, CsvFile& out)
{
    // The second round exists for the take-over: the first may find and remove an abandoned
    // temporary, the second then creates a new one. If another process gets in between, the caller
    // is told 97 like for any busy file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_EXCL makes the temporary itself the lock between processes: only one of them can
        // create it, and it is released by the rename or the unlink.
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // The mode given to open is narrowed by the process's umask; fchmod sets it in full.
            fchmod(fd, 0666);   // shared by every process of the machine
            FILE* f = fdopen(fd, "w");
            if (f == nullptr) {
                ::close(fd);
                unlink(tmp.c_str());
                return 21;
            }
            out.reset(f);
            return 0;
        }
        if (errno != EEXIST) return 21;
        struct stat st{};
        // A temporary last written 120 s ago gives 97, one of 400 s is removed and creation is
        // tried again.
        if (stat(tmp.c_str(), &st) == 0 && time(nullptr) - st.st_mtime < kBusySeconds) return 97;
        unlink(tmp.c_str());   // left by a writer that failed
    }
    return 97;
}

// Replaces target by tmp, world-readable and writable.
int commitTmp(CsvFile& file, const std::string& tmp, const std::string& target)
{
    // Checked before the rename, so that a full disk or another write error leaves the old target
    // in place instead of a truncated one.
    const bool ok = std::fflush(file.get()) == 0 && !std::ferror(file.get());
    file.close();
    // The rename swaps the file in one step: a reader opening the target sees either the old or
    // the new content. On failure the temporary is removed, or later writers would be held off for
    // 300 s.
    if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
        unlink(tmp.c_str());
        return 21;
    }
    chmod(target.c_str(), 0666);
    nameFilesWritten();
    return 0;
}

bool isCsvSafeText(const char* text, int width)
{
    // Stops at width as well as at a terminator, so table fields that fill their whole width can
    // be passed. A comma, quote or control character would split a cell or a line; bytes from 0x80
    // up and an empty text pass.
    for (int i = 0; i < width && text[i] != 0; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == ',' || c == '"') return false;
    }
    return true;
}

// The order of the cells must stay that of kSrvHeader. The precisions bound the reads of fields
// that may have no terminator, and the longest line, 106 characters, fits the buffer.
std::string serverLine(const SrvTblEntry& s)
{
    char line[200];
    std::snprintf(line, sizeof line, "%.32s,%.16s,%.6s,%.32s,%.16s", s.exportName, s.fecName, s.eqmName, s.context,
                  s.subSystem);
    return line;
}

// The order of the cells must stay that of kFecHeader; unused address cells are written as "0",
// not left empty.
std::string fecLine(const FecTblEntry& f)
{
    char network[16];
    char node[16];
    char address[41];
    if (f.TransProt == kTransIPX) {
        // For IPX the first four bytes of netAdr are the network and the next six the node, in
        // hex: 0, 0, 0, 1 becomes "00000001".
        std::snprintf(network, sizeof network, "%02x%02x%02x%02x", f.netAdr[0], f.netAdr[1], f.netAdr[2], f.netAdr[3]);
        std::snprintf(node, sizeof node, "%02x%02x%02x%02x%02x%02x", f.netAdr[4], f.netAdr[5], f.netAdr[6],
                      f.netAdr[7], f.netAdr[8], f.netAdr[9]);
        std::snprintf(address, sizeof address, "0");
    } else {
        std::snprintf(network, sizeof network, "0");
        bool zero = true;
        for (int i = 0; i < 6; ++i) zero = zero && f.lclAdr[i] == 0;
        if (zero)
            std::snprintf(node, sizeof node, "%02X%02X%02X%02X%02X%02X", f.lclAdr[0], f.lclAdr[1], f.lclAdr[2],
                          f.lclAdr[3], f.lclAdr[4], f.lclAdr[5]);
        else
            std::snprintf(node, sizeof node, "0");
        std::snprintf(address, sizeof address, "%.40s", f.strAdr);
    }
    char line[200];
    // Only bit 0 of addrFlags goes into the file, as the multicast rules cell; pairKey keeps the
    // same single bit.
    std::snprintf(line, sizeof line, "%.16s,%s,%s,%.40s,%d,%d,%d", f.Name, network, node, address, f.portOffset,
                  f.kospProtocol, f.addrFlags & 1);
    return line;
}

// Appends a text field up to its terminator, then a separator no field
// holds.
void appendField(std::string& key, const char* field, size_t width)
{
    // Bytes behind the terminator are left out, so leftovers in a table field do not make equal
    // entries look different. Without the separator "AB" followed by "C" and "A" followed by "BC"
    // would give one key.
    key.append(field, strnlen(field, width));
    key.push_back('\0');
}

template <class T>
void appendBytes(std::string& key, const T& value)
{
    // Raw bytes of a fixed size need no separator. A type with padding must not be passed, since
    // its padding bytes could differ between equal values.
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Everything the pair's two cache lines are made of, unformatted: equal
// keys give equal lines. Asked at every address a name server answers, so
// it is built without formatting.
std::string pairKey(int srvIndex, int fecIndex)
{
    // The indices are not checked here; callers have to do it first. A cell added to serverLine or
    // fecLine must be added to this key too, or a change in it would go unnoticed.
    const SrvTblEntry& s = SrvTbl[srvIndex];
    const FecTblEntry& f = FecTbl[fecIndex];
    std::string key;
    key.reserve(256);
    appendField(key, s.exportName, 32);
    appendField(key, s.fecName, 16);
    appendField(key, s.eqmName, 6);
    appendField(key, s.context, 32);
    appendField(key, s.subSystem, 16);
    appendField(key, f.Name, 16);
    appendField(key, f.strAdr, 40);
    appendBytes(key, f.netAdr);
    appendBytes(key, f.lclAdr);
    const int32_t numbers[] = {f.TransProt, f.portOffset, f.kospProtocol, f.addrFlags & 1};
    appendBytes(key, numbers);
    return key;
}

bool knownCached(const std::string& key)
{
    std::lock_guard<std::mutex> lock(gKnownLock);
    return gKnownCached.count(key) != 0;
}

void rememberCached(const std::string& key)
{
    std::lock_guard<std::mutex> lock(gKnownLock);
    // Keys leave the set only in resetAddressCache, so a pair stays known for this process even if
    // the files are changed afterwards.
    gKnownCached.insert(key);
}

const char* const kFecHeader = "FecName,IpxAddr,MacAddr,IPaddr,PortOffset,KospProtocol,McastRules";
const char* const kSrvHeader = "Name,FecName,EqpModule,Context,SubSystem";

// Keeps one line per pair of export name and context: an existing line is replaced where it
// stands, a new one goes to the end. Returns createTmp's code, 50 for a header without the needed
// columns, or commitTmp's code.
int writeServerFile(const char* directory, const SrvTblEntry& srv)
{
    const std::string target = std::string(directory) + "eqpdbase.csv";
    const std::string tmp = std::string(directory) + "eqpdbase.tmp";
    CsvFile out;
    int rc = createTmp(tmp, out);
    if (rc != 0) return rc;
    const std::string mine = serverLine(srv);
    CsvFile in(std::fopen(target.c_str(), "r"));
    char line[kLineBytes];
    // The order of the tests matters: the stream is checked for null before it is read. The line
    // read here is the header, and a file without one is started afresh.
    if (in.get() == nullptr || fileIsEmpty(target.c_str()) || !nextDataLine(in.get(), line)) {
        std::fprintf(out.get(), "%s\n%s\n", kSrvHeader, mine.c_str());
    } else {
        const int nameCol = headerColumn(line, "NAME");
        const int ctxCol = headerColumn(line, "CONTEXT");
        if (nameCol < 0 || headerColumn(line, "FEC_NAME") < 0 || headerColumn(line, "EQP_MODULE") < 0 || ctxCol < 0) {
            // The temporary has to go on this path too, or it would block every writer until it is
            // 300 s old.
            out.close();
            unlink(tmp.c_str());
            return 50;
        }
        std::fprintf(out.get(), "%s\n", line);
        // The table fields may fill all 32 bytes; the extra zero byte terminates the copies for
        // the comparison.
        char server[33] = {};
        char context[33] = {};
        std::memcpy(server, srv.exportName, 32);
        std::memcpy(context, srv.context, 32);
        bool replaced = false;
        while (nextDataLine(in.get(), line)) {
            if (csvnamcmp(server, line, nameCol, 32) == 0 && csvnamcmp(context, line, ctxCol, 32) == 0) {
                // Only the first match is replaced by the new line; further lines for the same
                // server are dropped, so duplicates disappear at the next write.
                if (!replaced) std::fprintf(out.get(), "%s\n", mine.c_str());
                replaced = true;
                continue;
            }
            std::fprintf(out.get(), "%s\n", line);
        }
        if (!replaced) std::fprintf(out.get(), "%s\n", mine.c_str());
    }
    in.close();
    return commitTmp(out, tmp, target);
}

// Differs from writeServerFile in that the header is always written new and the kept lines are
// rearranged to it, which brings files with other columns to the standard layout. The key is the
// FEC name alone, so a FEC that moved to another address replaces its old line.
int writeFecFile(const char* directory, const FecTblEntry& fec)
{
    const std::string target = std::string(directory) + "fecaddr.csv";
    const std::string tmp = std::string(directory) + "fecaddr.tmp";
    CsvFile out;
    int rc = createTmp(tmp, out);
    if (rc != 0) return rc;
    const std::string mine = fecLine(fec);
    CsvFile in(std::fopen(target.c_str(), "r"));
    char line[kLineBytes];
    std::fprintf(out.get(), "%s\n", kFecHeader);
    if (in.get() == nullptr || fileIsEmpty(target.c_str()) || !nextDataLine(in.get(), line)) {
        std::fprintf(out.get(), "%s\n", mine.c_str());
    } else {
        const int nameCol = headerColumn(line, "FEC_NAME");
        const int addrCol = headerColumn(line, "IP_ADDR");
        const int portCol = headerColumn(line, "PORT_OFFSET");
        // Without these three columns the lines cannot be carried over, so the file is left
        // untouched. The remaining columns are optional and have defaults below.
        if (nameCol < 0 || addrCol < 0 || portCol < 0) {
            out.close();
            unlink(tmp.c_str());
            return 50;
        }
        // The network and node columns are looked up under a second name when the first is absent;
        // a file with neither gets "0" in those cells.
        int ipxCol = headerColumn(line, "IPX_ADDR");
        if (ipxCol < 0) ipxCol = headerColumn(line, "FEC_NETWORK");
        int nodeCol = headerColumn(line, "MAC_ADDR");
        if (nodeCol < 0) nodeCol = headerColumn(line, "FEC_NODE");
        const int protocolCol = headerColumn(line, "KOSP_PROTOCOL");
        const int rulesCol = headerColumn(line, "MCAST_RULES");
        char name[17] = {};
        std::memcpy(name, fec.Name, 16);
        bool replaced = false;
        while (nextDataLine(in.get(), line)) {
            char text[kLineBytes];
            const int got = getColumnStr(nameCol, line, text, 17);
            if (got == 0 && (csvColumnCorrection == 26 || csvnamcmp(name, line, nameCol, 16) == 0)) {
                if (!replaced) std::fprintf(out.get(), "%s\n", mine.c_str());
                replaced = true;
                continue;
            }
            // Every line is written in the standard column layout; an older
            // file's missing protocol level is 5 and its rules 0.
            char cells[7][64];
            lineCell(line, nameCol, cells[0], 16);
            lineCell(line, ipxCol, cells[1], 16);
            lineCell(line, nodeCol, cells[2], 16);
            lineCell(line, addrCol, cells[3], 40);
            lineCell(line, portCol, cells[4], 16);
            lineCell(line, protocolCol, cells[5], 16);
            lineCell(line, rulesCol, cells[6], 16);
            // A missing column and an empty cell are treated alike here, while the protocol and
            // rules defaults apply only if the whole column is missing.
            if (ipxCol < 0 || cells[1][0] == 0) std::snprintf(cells[1], 64, "0");
            if (nodeCol < 0 || cells[2][0] == 0) std::snprintf(cells[2], 64, "0");
            if (protocolCol < 0) std::snprintf(cells[5], 64, "5");
            if (rulesCol < 0) std::snprintf(cells[6], 64, "0");
            std::fprintf(out.get(), "%s,%s,%s,%s,%s,%s,%s\n", cells[0], cells[1], cells[2], cells[3], cells[4],
                         cells[5], cells[6]);
        }
        if (!replaced) std::fprintf(out.get(), "%s\n", mine.c_str());
    }
    in.close();
    return commitTmp(out, tmp, target);
}

// The directory must end in '/'. One path serves two purposes: with ".csv" added it is a group's
// member list, with "/devices.csv" a member's device list. Callers check both names with
// isSafePathComponent beforehand.
std::string groupPath(const char* directory, const char* context, const char* name)
{
    char path[400];
    std::snprintf(path, sizeof path, "%.250sGROUPS/%.32s/%.32s", directory, context, name);
    return path;
}

} // namespace

bool isSafePathComponent(const char* name, int width)
{
    // Null and empty names are refused, since an empty component would make the path mean its
    // parent directory.
    if (name == nullptr || name[0] == 0) return false;
    int n = 0;
    // Only the first width bytes are examined, which suffices because the path builders print no
    // more than that width.
    for (; n < width && name[n] != 0; ++n) {
        const unsigned char c = static_cast<unsigned char>(name[n]);
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    }
    // "." and ".." would lead out of the intended directory; longer names that merely start with
    // dots, such as "..a", are accepted.
    if (n == 1 && name[0] == '.') return false;
    if (n == 2 && name[0] == '.' && name[1] == '.') return false;
    return true;
}

const char* getKospCacheRoot()
{
    // The environment variable wins over both built-in places. /var/lib is chosen only if its kosp
    // directory exists already; otherwise /var/tmp is used.
    if (const char* v = std::getenv("KOSP_CACHE")) return v;
    struct stat st{};
    if (stat("/var/lib/kosp", &st) == 0 && S_ISDIR(st.st_mode)) return "/var/lib";
    return "/var/tmp";
}

void establishAddrCacheFilePath()
{
    std::lock_guard<std::mutex> lock(gPathLock);
    if (gPathFixed) return;
    // Set before the work, so the choice is made once whatever its result; a directory that could
    // not be made is not tried again.
    gPathFixed = true;
    const char* root = getKospCacheRoot();
    std::snprintf(gAddrCacheFilePath, sizeof gAddrCacheFilePath, "%.240s/kosp/cache/", root);
    char dir[256];
    std::snprintf(dir, sizeof dir, "%s", gAddrCacheFilePath);
    const size_t n = std::strlen(dir);
    // makeDirectoryPath gets the path without its final slash, while the stored path keeps it.
    if (n > 0 && dir[n - 1] == '/') dir[n - 1] = 0;
    // Falls back to the root itself when the directory cannot be made: with root /var/lib the
    // files then go to "/var/lib/" instead of "/var/lib/kosp/cache/".
    if (!makeDirectoryPath(dir, 1)) std::snprintf(gAddrCacheFilePath, sizeof gAddrCacheFilePath, "%.240s/", root);
}

const char* getAddrCacheFilePath()
{
    establishAddrCacheFilePath();
    // Points to the static buffer, so the caller must not free it; its text changes only through
    // resetAddressCache.
    return gAddrCacheFilePath;
}

// Writes the server line first, then the FEC line. If the second step fails the first stays
// written, which does no harm to a repeated call, as both writers replace their own line. Returns
// 132 without the mutex, 20 for no directory, 63 for a bad index, 103 for text that cannot go into
// a CSV cell, or a writer's code.
int addAddressToCacheFile(const char* directory, int srvIndex, int fecIndex)
{
    HeldMutex db(hDbMutex, -1);
    if (db.rc() != 0) return 132;
    if (directory == nullptr) return 20;
    if (SrvTbl == nullptr || FecTbl == nullptr || srvIndex < 0 || srvIndex >= numSrvTblEntries.load() ||
        fecIndex < 0 || fecIndex >= numFecTblEntries.load())
        return 63;
    // Works on copies of the rows, so the checks and both writes see the same values.
    const SrvTblEntry srv = SrvTbl[srvIndex];
    const FecTblEntry fec = FecTbl[fecIndex];
    // Servers on the FEC named FECSINK are not stored, and that counts as success.
    if (std::strncmp(srv.fecName, "FECSINK", 16) == 0) return 0;
    // Names from the network never break a line of the shared files.
    if (!isCsvSafeText(srv.exportName, 32) || !isCsvSafeText(srv.fecName, 16) || !isCsvSafeText(srv.eqmName, 8) ||
        !isCsvSafeText(srv.context, 32) || !isCsvSafeText(srv.subSystem, 16) || !isCsvSafeText(fec.Name, 16) ||
        !isCsvSafeText(fec.strAdr, 40))
        return 103;
    const int rc = writeServerFile(directory, srv);
    if (rc != 0) return rc;
    const int fecRc = writeFecFile(directory, fec);
    // The same conditions under which isAddressInCacheFile would find the pair: the cache
    // directory itself and bit 0 of addrFlags set. A pair without that bit is not remembered,
    // since the file test would answer 0 for it.
    if (fecRc == 0 && (fec.addrFlags & 1) && std::strcmp(directory, getAddrCacheFilePath()) == 0)
        rememberCached(pairKey(srvIndex, fecIndex));
    return fecRc;
}

// Answers 1 only if one line agrees in name, context, equipment module and FEC name; the subsystem
// is not compared. Each failure, from a bad index to a missing column, is logged when debugging is
// on and answers 0, like an absent line.
int isInSrvFile(const char* directory, int srvIndex)
{
    int rc = 0;
    if (directory == nullptr) rc = 20;
    else if (SrvTbl == nullptr || srvIndex < 0 || srvIndex >= numSrvTblEntries.load()) rc = 37;
    // The file is opened only if the arguments passed; otherwise the reader holds null and the
    // first error code is kept.
    CsvFile in(rc == 0 ? std::fopen((std::string(directory) + "eqpdbase.csv").c_str(), "r") : nullptr);
    if (rc == 0 && in.get() == nullptr) rc = 42;
    char line[kLineBytes];
    int nameCol = -1, ctxCol = -1, eqmCol = -1, fecCol = -1;
    if (rc == 0) {
        if (nextDataLine(in.get(), line)) {
            nameCol = headerColumn(line, "NAME");
            ctxCol = headerColumn(line, "CONTEXT");
            eqmCol = headerColumn(line, "EQP_MODULE");
            fecCol = headerColumn(line, "FEC_NAME");
        }
        if (nameCol < 0 || ctxCol < 0 || eqmCol < 0 || fecCol < 0) rc = 50;
    }
    if (rc != 0) {
        if (kospDebug.load() > 0) dbglog("check address in file : %.32s", cc2str(rc));
        return 0;
    }
    const SrvTblEntry s = SrvTbl[srvIndex];
    char name[33] = {}, context[33] = {}, eqm[9] = {}, fec[17] = {};
    std::memcpy(name, s.exportName, 32);
    std::memcpy(context, s.context, 32);
    std::memcpy(eqm, s.eqmName, 6);
    std::memcpy(fec, s.fecName, 16);
    while (nextDataLine(in.get(), line)) {
        if (csvnamcmp(name, line, nameCol, 32) == 0 && csvnamcmp(context, line, ctxCol, 32) == 0 &&
            csvnamcmp(eqm, line, eqmCol, 6) == 0 && csvnamcmp(fec, line, fecCol, 16) == 0)
            return 1;
    }
    return 0;
}

int isInFecFile(const char* directory, int fecIndex)
{
    if (directory == nullptr || FecTbl == nullptr || fecIndex < 0 || fecIndex >= numFecTblEntries.load()) return 0;
    CsvFile in(std::fopen((std::string(directory) + "fecaddr.csv").c_str(), "r"));
    char line[kLineBytes];
    if (in.get() == nullptr || !nextDataLine(in.get(), line)) return 0;
    const int nameCol = headerColumn(line, "FEC_NAME");
    const int addrCol = headerColumn(line, "IP_ADDR");
    const int portCol = headerColumn(line, "PORT_OFFSET");
    const int protocolCol = headerColumn(line, "KOSP_PROTOCOL");
    const int rulesCol = headerColumn(line, "MCAST_RULES");
    // A file lacking the protocol or rules column counts as not holding the address. The rewrite
    // that follows in writeFecFile adds those columns.
    if (nameCol < 0 || addrCol < 0 || portCol < 0 || protocolCol < 0 || rulesCol < 0) return 0;
    const FecTblEntry f = FecTbl[fecIndex];
    char name[17] = {}, address[41] = {};
    std::memcpy(name, f.Name, 16);
    std::memcpy(address, f.strAdr, 40);
    while (nextDataLine(in.get(), line)) {
        if (csvnamcmp(name, line, nameCol, 16) != 0 || csvnamcmp(address, line, addrCol, 40) != 0) continue;
        char text[64];
        lineCell(line, portCol, text, 32);
        // Another port means another entry, so the search goes on. Base 0 lets the cell be
        // decimal, or hex with 0x: "0x10" equals a port offset of 16.
        if (std::strtol(text, nullptr, 0) != f.portOffset) continue;
        lineCell(line, protocolCol, text, 32);
        // Once name, address and port agree, this line decides: a different protocol level answers
        // 0 without looking further.
        if (std::strtol(text, nullptr, 0) != f.kospProtocol) return 0;
        lineCell(line, rulesCol, text, 32);
        // The rules cell may be the word MODERN, in any case, or a number whose bit 0 counts. Both
        // the file and the table row must have the bit, so a line with rules 0 answers 0.
        const int rules = stricmp(text, "MODERN") == 0 ? 1 : static_cast<int>(std::strtol(text, nullptr, 0));
        return (rules & 1) && (f.addrFlags & 1) ? 1 : 0;
    }
    return 0;
}

// Looks in the memory of known pairs first and reads the two files only if that fails. On an
// equipment name server the answer is always 0.
int isAddressInCacheFile(const char* directory, int srvIndex, int fecIndex)
{
    if (gIsEquipmentNameServer.load() || directory == nullptr) return 0;
    if (srvIndex < 0 || srvIndex >= numSrvTblEntries.load() || fecIndex < 0 || fecIndex >= numFecTblEntries.load())
        return 0;
    // The keys do not contain a directory, so the memory may be used for the cache directory only;
    // other directories are read each time.
    const bool cache = std::strcmp(directory, getAddrCacheFilePath()) == 0;
    const std::string key = pairKey(srvIndex, fecIndex);
    if (cache && knownCached(key)) return 1;
    const int found = isInSrvFile(directory, srvIndex) && isInFecFile(directory, fecIndex);
    if (found && cache) rememberCached(key);
    return found;
}

// Writes just the line, with no header. The stream stays the caller's, who also has to flush and
// close it.
int writeLineToCacheFile(FILE* file, int fecIndex)
{
    if (file == nullptr || FecTbl == nullptr || fecIndex < 0 || fecIndex >= numFecTblEntries.load()) return 20;
    std::fprintf(file, "%s\n", fecLine(FecTbl[fecIndex]).c_str());
    return 0;
}

// Makes sure both tables have a NETWORK row and gives back their indices; either pointer may be
// null. A repeated call finds the rows and adds nothing. Returns 81 without the mutex and 51 when
// a row could not be added.
int addNetworkEntryToAddressCache(int* fecIndexOut, int* srvIndexOut)
{
    HeldMutex lock(hSrvTblMutex, -1);
    if (lock.rc() != 0) return 81;
    // The services' address is the services group itself: acquiring it
    // again (after the time-outs of questions nobody answered) gives it back.
    FecTblEntry fec{};
    std::strncpy(fec.Name, "NETWORK", sizeof fec.Name);
    std::snprintf(fec.strAdr, sizeof fec.strAdr, "%.39s", GetNetSrvAddr());
    std::memcpy(fec.netAdr, tNetSrvAddr, 16);
    // If the binary services address is still all zero, it is derived from the text address
    // instead.
    bool zero = true;
    for (unsigned char b : fec.netAdr) zero = zero && b == 0;
    if (zero) inetAddressFromText(fec.strAdr, fec.netAdr);
    fec.TransProt = gAfInet.load() == AF_INET6 ? kTransUDP6 : kTransUDP;
    fec.kospProtocol = 7;
    // A row that already has a transport is kept unchanged; one whose TransProt is 0 is filled
    // again in place, so its index stays valid.
    int fecIndex = findFecRow("NETWORK");
    if (fecIndex < 0) fecIndex = appendFecRow(fec);
    else if (FecTbl[fecIndex].TransProt == 0) FecTbl[fecIndex] = fec;
    int srvIndex = findSrvRow(nullptr, "NETWORK");
    // The server row is added only when there is a FEC row for it to name.
    if (fecIndex >= 0 && srvIndex < 0) {
        SrvTblEntry srv{};
        fillField(srv.fecName, sizeof srv.fecName, "NETWORK");
        fillField(srv.exportName, sizeof srv.exportName, "NETWORK");
        fillField(srv.eqmName, 6, "_SRV__");
        srvIndex = appendSrvRow(srv);
        if (srvIndex >= 0) feclog("NETWORK: added network services to the FEC table");
    }
    if (fecIndex < 0 || srvIndex < 0) {
        feclog("addNetworkEntryToAddressCache: %.32s", cc2str(51));
        return 51;
    }
    if (fecIndexOut != nullptr) *fecIndexOut = fecIndex;
    if (srvIndexOut != nullptr) *srvIndexOut = srvIndex;
    return 0;
}

// ------------------------------------------------------------- device groups

int addToGroupCacheList(const char* context, const char* group, const char* member, const char* device)
{
    // Name servers do not queue group data; the call reports success without doing anything.
    if (gIsEquipmentNameServer.load() || gIsGroupNameServer.load()) return 0;
    HeldMutex db(hDbMutex, gSystemTick);
    if (db.rc() != 0) return db.rc();
    GroupItem item{};
    // Null arguments become empty texts, and longer ones are cut to the field.
    std::snprintf(item.context, sizeof item.context, "%.32s", context != nullptr ? context : "");
    std::snprintf(item.group, sizeof item.group, "%.32s", group != nullptr ? group : "");
    std::snprintf(item.member, sizeof item.member, "%.32s", member != nullptr ? member : "");
    std::snprintf(item.device, sizeof item.device, "%.64s", device != nullptr ? device : "");
    try {
        // push_back may throw when memory runs out. Caught here, it becomes code 60, with the
        // counter and the time of the last addition unchanged.
        gGrpCacheList.push_back(item);
    } catch (...) {
        dbglog("cannot add item to group cache list : %.32s", cc2str(60));
        return 60;
    }
    nGrpCacheListItems.fetch_add(1);
    // Each addition restarts the five-second wait of flushGroupCacheList.
    gLastGroupCacheAddTime.store(time(nullptr));
    return 0;
}

int flushGroupCacheList(int count)
{
    // Waits for a pause in the additions, so that a burst is written together: after an addition
    // at second 100 a call at 103 returns at once, one at 105 goes on.
    if (time(nullptr) - gLastGroupCacheAddTime.load() < 5) return 0;
    // Held during the whole flush, while addToGroupCacheFile takes hDbMutex again for each file;
    // the mutex must therefore allow its holder to enter twice.
    HeldMutex db(hDbMutex, gSystemTick);
    if (db.rc() != 0) return db.rc();
    if (kospDebug.load() >= 3) dbglog("need to remove %d items from the group cache list", nGrpCacheListItems.load());
    // A count below 1 takes the whole list. A positive one takes up to count + 1 items: 3 with ten
    // queued takes four and leaves six.
    const size_t take = count < 1 ? gGrpCacheList.size()
                                  : std::min(gGrpCacheList.size(), static_cast<size_t>(count) + 1);
    const char* cache = getAddrCacheFilePath();
    for (size_t i = 0; i < take; ++i) {
        // Copied before pop_back, which destroys the element that back() refers to.
        const GroupItem item = gGrpCacheList.back();   // newest first
        gGrpCacheList.pop_back();
        // One item feeds two files: the group's list gets the member, the member's list gets the
        // device. An item with an empty device writes only the first, as the second call answers
        // 20.
        addServerToGroupCacheFile(cache, item.context, item.group, item.member);
        addDeviceToMemberCacheFile(cache, item.context, item.member, item.device);
    }
    if (!gGrpCacheList.empty()) {
        // The counter is set from the list itself, which also corrects any difference between the
        // two.
        nGrpCacheListItems.store(static_cast<int>(gGrpCacheList.size()));
        msglog(1, "flushed %d items to group cache list", static_cast<int>(take));
        return 0;
    }
    if (nGrpCacheListItems.load() != static_cast<int>(take) && nGrpCacheListItems.load() != 0)
        msglog(0, "correct group cache list size from %d to 0", nGrpCacheListItems.load());
    nGrpCacheListItems.store(0);
    if (take > 0) msglog(1, "flushed %d items to group cache list", static_cast<int>(take));
    return 0;
}

int addServerToGroupCacheFile(const char* directory, const char* context, const char* group, const char* member)
{
    // Context and group become parts of a path and are checked as such. The member is only a cell
    // value here; addToGroupCacheFile checks its text.
    if (directory == nullptr || !isSafePathComponent(context, 32) || !isSafePathComponent(group, 32) ||
        member == nullptr)
        return 20;
    return addToGroupCacheFile(groupPath(directory, context, group).c_str(), "Members", member, 32);
}

int addDeviceToMemberCacheFile(const char* directory, const char* context, const char* member, const char* device)
{
    if (directory == nullptr || !isSafePathComponent(context, 32) || !isSafePathComponent(member, 32) ||
        device == nullptr)
        return 20;
    // For context CTX and member SRV the file is GROUPS/CTX/SRV/devices.csv under the directory.
    return addToGroupCacheFile((groupPath(directory, context, member) + "/devices").c_str(), "Devices", device, 64);
}

// Adds one value to a list file unless it is there already, so repeated calls leave one line.
// Existing lines keep their order and the new one goes last. Returns 20 for missing, empty or
// unsuitable input, 132 without the mutex, 50 for a header without the column, or a code of
// createTmp or commitTmp.
int addToGroupCacheFile(const char* pathBase, const char* columnName, const char* value, int width)
{
    if (pathBase == nullptr || columnName == nullptr || value == nullptr || !isCsvSafeText(value, width) ||
        value[0] == 0)
        return 20;
    HeldMutex db(hDbMutex, gSystemTick);
    if (db.rc() != 0) return 132;
    char target[300];
    char tmp[300];
    std::snprintf(target, sizeof target, "%.250s.csv", pathBase);
    std::snprintf(tmp, sizeof tmp, "%.250s.tmp", pathBase);
    struct stat st{};
    // The directories are made only when the file is missing, since an existing file proves that
    // they are there.
    if (stat(target, &st) != 0) {
        char dir[300];
        std::snprintf(dir, sizeof dir, "%s", target);
        if (char* slash = std::strrchr(dir, '/')) {
            *slash = 0;
            makeDirectoryPath(dir, 1);
        }
    }
    CsvFile out;
    const int rc = createTmp(tmp, out);
    if (rc != 0) return rc;
    CsvFile in(std::fopen(target, "r"));
    char line[kLineBytes];
    bool present = false;
    if (in.get() == nullptr || fileIsEmpty(target) || !nextDataLine(in.get(), line)) {
        std::fprintf(out.get(), "%s\n", columnName);
    } else {
        const int col = headerColumn(line, columnName);
        if (col < 0) {
            out.close();
            unlink(tmp);
            return 50;
        }
        std::fprintf(out.get(), "%s\n", line);
        while (nextDataLine(in.get(), line)) {
            if (csvnamcmp(value, line, col, width) == 0) present = true;
            std::fprintf(out.get(), "%s\n", line);
        }
    }
    in.close();
    // Nothing to add: the temporary is discarded and the target keeps its content and modification
    // time.
    if (present) {
        out.close();
        unlink(tmp);
        return 0;
    }
    std::fprintf(out.get(), "%.*s\n", width, value);
    return commitTmp(out, tmp, target);
}

// The caller passes a block from malloc or calloc, or null, with *countRef slots of 64 bytes, and
// frees the block afterwards. It may be replaced by a larger one, so old copies of the pointer are
// invalid after the call. Code 20 leaves both values alone; later errors free the block.
int GetGroupMembersFromFile(const char* directory, const char* context, const char* group, char** membersRef,
                            int* countRef)
{
    if (directory == nullptr || membersRef == nullptr || countRef == nullptr || !isSafePathComponent(context, 32) ||
        !isSafePathComponent(group, 32))
        return 20;
    const std::string path = groupPath(directory, context, group) + ".csv";
    int rc = 0;
    const int lines = GetDataBaseSize(path.c_str());
    CsvFile in(lines >= 0 ? std::fopen(path.c_str(), "r") : nullptr);
    char line[kLineBytes];
    int col = -1;
    // A negative size is a negated error code: -42 is returned as 42.
    if (lines < 0) rc = -lines;
    else if (in.get() == nullptr) rc = 42;
    else if (!nextDataLine(in.get(), line) || (col = headerColumn(line, "MEMBERS")) < 0) rc = 50;
    // The old block is dropped without copying, because the slots are filled from the file anyway.
    // A block that is large enough is reused.
    if (rc == 0 && lines > *countRef) {
        char* bigger = static_cast<char*>(std::calloc(static_cast<size_t>(lines), 64));
        if (bigger == nullptr) {
            rc = 60;
        } else {
            std::free(*membersRef);
            *membersRef = bigger;
        }
    }
    if (rc != 0) {
        std::free(*membersRef);
        *membersRef = nullptr;
        *countRef = 0;
        feclog("group file %.256s : %.32s", path.c_str(), cc2str(rc));
        return rc;
    }
    int n = 0;
    while (n < lines && nextDataLine(in.get(), line)) {
        // Each slot is cleared first, so a reused block shows no remains of a longer earlier name;
        // a name takes at most 32 of the 64 bytes.
        char* slot = *membersRef + n * 64;
        std::memset(slot, 0, 64);
        lineCell(line, col, slot, 32);
        ++n;
    }
    *countRef = lines;
    return 0;
}

// Bad arguments, a missing file or a missing column all answer 0, the same as a device that is not
// listed.
int grpFileHasDevice(const char* directory, const char* context, const char* member, const char* device)
{
    if (directory == nullptr || device == nullptr || !isSafePathComponent(context, 32) ||
        !isSafePathComponent(member, 32))
        return 0;
    const std::string path = groupPath(directory, context, member) + "/devices.csv";
    CsvFile in(std::fopen(path.c_str(), "r"));
    char line[kLineBytes];
    if (in.get() == nullptr || !nextDataLine(in.get(), line)) return 0;
    const int col = headerColumn(line, "DEVICES");
    if (col < 0) return 0;
    while (nextDataLine(in.get(), line))
        if (csvnamcmp(device, line, col, 64) == 0) return 1;
    return 0;
}

// --------------------------------------------------------- structure layouts

namespace {

// Splits "/context/server" into its two names; false when it is not of
// that form or a name cannot be a path component.
bool splitServerName(const char* name, char* context, char* server)
{
    if (name == nullptr || name[0] != '/') return false;
    const char* second = std::strchr(name + 1, '/');
    if (second == nullptr) return false;
    // Both buffers must have 33 bytes, and longer names are cut at 32. "/CTX/SRV" has its second
    // slash at offset 4, so 4 - 0 - 1 = 3 characters go to context and the rest to server. A
    // further slash stays in server, where the callers' isSafePathComponent refuses it.
    std::snprintf(context, 33, "%.*s", static_cast<int>(std::min<ptrdiff_t>(second - name - 1, 32)), name + 1);
    std::snprintf(server, 33, "%.32s", second + 1);
    return true;
}

// The three names are put in unchecked, so callers test them with isSafePathComponent first.
std::string structPath(const char* context, const char* server, const char* tag)
{
    char path[400];
    std::snprintf(path, sizeof path, "%sSTRUCTS/%.32s/%.32s/%.16s.csv", getAddrCacheFilePath(), context, server, tag);
    return path;
}

// One line of a layout file as the CSV reader stores it. The two texts may fill their arrays
// without a terminator, which is why readStructCacheFile copies them into longer buffers.
struct StructCacheRecord {
    char format[64];
    char field[16];
    int32_t size;
};
// 64 + 16 + 4 bytes without padding; a changed record must be matched by the widths in
// gStructCacheColumns.
static_assert(sizeof(StructCacheRecord) == 84);

CsvColumn gStructCacheColumns[] = {
    {"FORMAT", "", -1, 516, 64, offsetof(StructCacheRecord, format), nullptr, 0},
    {"SIZE", "", -1, 515, 1, offsetof(StructCacheRecord, size), nullptr, 0},
    {"FIELD", "", -1, 516, 16, offsetof(StructCacheRecord, field), nullptr, 0},
};

} // namespace

// A single descriptor for all layout reads: it holds the record count and the storage of the
// current one. Reads must therefore not overlap, which hDbMutex ensures in readStructCacheFile.
CsvDb csvStructCacheFileDb = {gStructCacheColumns, 3, 0, csvStdInit, csvStdIterator, csvStdExit,
                              0, nullptr, sizeof(StructCacheRecord), 0};

// Writes the layout registered for this tag and server. Returns 57 for a bad server name, 62 for a
// bad or unknown tag, 43 when the file is younger than an hour, 132 without the mutex, or a code
// of createTmp or commitTmp.
int writeStructCacheFile(const char* name, const char* tag)
{
    char context[33];
    char server[33];
    if (!splitServerName(name, context, server)) return 57;
    if (tag == nullptr || !isSafePathComponent(tag, 16)) return 62;
    if (!isSafePathComponent(context, 32) || !isSafePathComponent(server, 32)) return 57;
    StructListEntry* entry = findstructEx(tag, name);
    if (entry == nullptr) return 62;
    HeldMutex db(hDbMutex, gSystemTick);
    if (db.rc() != 0) return 132;
    const std::string path = structPath(context, server, tag);
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) {
        // A file 1200 s old is left alone, one of 4000 s is replaced.
        if (time(nullptr) - st.st_mtime < kStructFreshSeconds) return 43;
    } else {
        const std::string dir = path.substr(0, path.rfind('/'));
        makeDirectoryPath(dir.c_str(), 1);
    }
    // The linked list can be walked in one direction only, so the fields are collected first and
    // then written from last to first: a list C, B, A gives the lines A, B, C.
    std::vector<const StructField*> fields;
    for (const StructField* f = entry->fields; f != nullptr; f = f->next) fields.push_back(f);
    // Cuts the four characters of ".csv" before adding ".tmp".
    const std::string tmp = path.substr(0, path.size() - 4) + ".tmp";
    CsvFile out;
    const int rc = createTmp(tmp, out);
    if (rc != 0) return rc;
    std::fprintf(out.get(), "Format, Size, Field\n");
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
        const StructField* f = *it;
        char nested[17] = {};
        std::memcpy(nested, f->nestedTag, 16);
        // A field that is itself a structure has its tag written behind the format and a dot;
        // readStructCacheFile splits it at that dot.
        if (isTaggableFormat(f->format) && nested[0] != 0)
            std::fprintf(out.get(), "%s.%s, %d, %.16s\n", itof(f->format), nested, f->count, f->name);
        else
            std::fprintf(out.get(), "%s, %d, %.16s\n", itof(f->format), f->count, f->name);
    }
    return commitTmp(out, tmp, path);
}

// Fills the caller's array with one element per field plus a closing one for the whole structure.
// Returns 20 for missing arguments, 2 for a format other than 557, 57 or 62 for bad names, 132
// without the mutex, the reader's code, or 25 when the array is too small.
int readStructCacheFile(const char* name, const char* tag, DTYPE* dtype)
{
    if (name == nullptr || tag == nullptr || dtype == nullptr || dtype->data == nullptr) return 20;
    if (dtype->format != 557) return 2;
    char context[33];
    char server[33];
    if (!splitServerName(name, context, server) || !isSafePathComponent(context, 32) ||
        !isSafePathComponent(server, 32))
        return 57;
    if (!isSafePathComponent(tag, 16)) return 62;
    const std::string path = structPath(context, server, tag);
    HeldMutex db(hDbMutex, gSystemTick);
    if (db.rc() != 0) return 132;
    void* storage = nullptr;
    const int rc = csvReadFile(nullptr, path.c_str(), &csvStructCacheFileDb, &storage);
    if (rc != 0) return rc;
    const int fields = csvStructCacheFileDb.recordsRead;
    const auto* records = static_cast<const StructCacheRecord*>(csvStructCacheFileDb.storage);
    int result = 0;
    // The closing element needs a place as well: three fields require an elementCount of at least
    // 4. With 25 nothing is written to the array and its count stays.
    if (dtype->elementCount < fields + 1) {
        result = 25;
    } else {
        // The layout in which the caller's data is written, 64 + 8 + 8 = 80 bytes per element; the
        // assertion guards it against padding.
        struct Element {
            char name[64];
            double a;
            double b;
        };
        static_assert(sizeof(Element) == 80);
        auto* out = static_cast<Element*>(dtype->data);
        double total = 0;
        for (int i = 0; i < fields; ++i) {
            const StructCacheRecord& r = records[i];
            char format[65] = {};
            std::memcpy(format, r.format, 64);
            char field[17] = {};
            std::memcpy(field, r.field, 16);
            const int code = ftoi(format);
            std::memset(out[i].name, 0, sizeof out[i].name);
            const char* dot = std::strchr(format, '.');
            // A nested structure shows its tag in front of the field name, as "<TAG>FIELD"; with
            // both at 16 characters that is 34, well within the 64.
            if (code == 519 && dot != nullptr)
                std::snprintf(out[i].name, sizeof out[i].name, "<%.16s>%.16s", dot + 1, field);
            else
                std::snprintf(out[i].name, sizeof out[i].name, "%.16s", field);
            out[i].a = r.size;
            out[i].b = code;
            // Sums count times element size: 4 elements of 4 bytes and 10 of 2 bytes give 16 + 20
            // = 36.
            total += static_cast<double>(r.size) * GetFormatSize(code);
        }
        // The closing element carries the structure's own tag, the total size in a and 767 in b,
        // so a reader can tell it from the fields.
        std::memset(out[fields].name, 0, sizeof out[fields].name);
        std::snprintf(out[fields].name, sizeof out[fields].name, "%.16s", tag);
        out[fields].a = total;
        out[fields].b = 767;
        // On return the count says how many elements were filled, the closing one included.
        dtype->elementCount = fields + 1;
    }
    // Reached with result 25 as well, so the storage is freed on both paths; the null keeps
    // resetAddressCache from freeing it twice.
    std::free(csvStructCacheFileDb.storage);
    csvStructCacheFileDb.storage = nullptr;
    return result;
}

namespace kosp::client::detail {
// Brings the module back to its starting state; queued group items are dropped unwritten. The
// queue and the CSV descriptor are cleared without hDbMutex, so no other thread may be using them
// at that time.
void resetAddressCache()
{
    {
        std::lock_guard<std::mutex> lock(gPathLock);
        // The next request for the path reads the environment and makes the directory anew.
        gPathFixed = false;
        gAddrCacheFilePath[0] = 0;
    }
    {
        std::lock_guard<std::mutex> lock(gKnownLock);
        gKnownCached.clear();
    }
    gGrpCacheList.clear();
    nGrpCacheListItems = 0;
    gLastGroupCacheAddTime = 0;
    std::free(csvStructCacheFileDb.storage);
    csvStructCacheFileDb.storage = nullptr;
    // A read that failed left the columns pointing into its storage.
    if (csvStructCacheFileDb.flags & kCsvReadOnce)
        for (int i = 0; i < csvStructCacheFileDb.numColumns; ++i) csvStructCacheFileDb.columns[i].target = csvStructCacheFileDb.columns[i].savedOffset;
    // Cleared last, because the restoring of the columns above depends on these flags.
    csvStructCacheFileDb.flags = 0;
}
} // namespace kosp::client::detail
