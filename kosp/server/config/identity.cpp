/*
 * Gives the server its identity and keeps the records that go with it. getFecName takes candidate
 * rows from fec.xml, or from fecid.csv if that cannot be loaded, compares them with the modules in
 * ExportList and hands the first fitting row to acceptIdentity, which spreads it over the
 * process-wide settings. The modules must therefore be in ExportList first, or rows that name an
 * export or a module cannot match. getSrvAddress reports the resulting identity, and GetPortOffset
 * and writeFecEntryToManifest read and write the manifest of known servers. The parsed fec.xml is
 * shared under a lock until forgetFecInfoList drops it.
 */
#include "kosp/server/config/identity.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kosp/client/address_cache.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/fec_xml.h"
#include "kosp/client/fec_xml_convert.h"
#include "kosp/client/link_table.h"
#include "kosp/net/csv.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/value_text.h"
#include "kosp/server/config/failover.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/registration.h"

namespace kosp::server {

std::atomic<int> gEnsAccepted{0};
// Failover sets this back to 0 when a name has to be registered again.
std::atomic<int> ExportsRegistered{0};
std::atomic<int> isUsingXMLFecDatabase{0};

namespace {

constexpr int kLogError = 2;
// Characters no server, export or context name may hold.
constexpr char kInvalidNameChars[] = "[^\\/\n\t ]+";

std::mutex gXmlLock;
XMLList* gFecInfoList = nullptr;
// Set once fec.xml has been tried, whether or not it could be read, so a missing file is not
// looked for on each call.
bool fecXmlDone = false;

// fecid.csv: one candidate identity per row.
CsvColumn gFecIdColumns[] = {
    {"FEC_NAME", "", -1, 516, 16, offsetof(FecNameRecord, fecName), nullptr, 0},
    {"OS", "MACOS", -1, 516, 16, offsetof(FecNameRecord, os), nullptr, 0},
    {"PORT_OFFSET", "0", -1, 515, 1, offsetof(FecNameRecord, portOffset), nullptr, 0},
    {"CONTEXT", "TEST", -1, 516, 32, offsetof(FecNameRecord, context), nullptr, 0},
    {"EXPORT_NAME", "", -1, 516, 32, offsetof(FecNameRecord, exportName), nullptr, 0},
    {"LOCAL_NAME", "", -1, 516, 8, offsetof(FecNameRecord, localName), nullptr, 0},
    {"DESCRIPTION", "", -1, 516, 64, offsetof(FecNameRecord, description), nullptr, 0},
    {"LOCATION", "", -1, 516, 48, offsetof(FecNameRecord, location), nullptr, 0},
    {"HARDWARE", "none", -1, 516, 32, offsetof(FecNameRecord, hardware), nullptr, 0},
    {"SUBSYSTEM", "", -1, 516, 16, offsetof(FecNameRecord, subsystem), nullptr, 0},
    {"RESPONSIBLE", "", -1, 516, 32, offsetof(FecNameRecord, responsible), nullptr, 0},
    {"HISTORY_HOME", "", -1, 516, 128, offsetof(FecNameRecord, historyHome), nullptr, 0},
    {"MASTER", "", -1, 516, 32, offsetof(FecNameRecord, master), nullptr, 0},
    {"SLAVE_MASTER", "", -1, 516, 32, offsetof(FecNameRecord, slaveMaster), nullptr, 0},
    {"MTU", "0", -1, 515, 1, offsetof(FecNameRecord, mtu), nullptr, 0},
    {"BURST_LIMIT", "0", -1, 515, 1, offsetof(FecNameRecord, burstLimit), nullptr, 0},
    {"CYCLE_DELAY", "0", -1, 515, 1, offsetof(FecNameRecord, cycleDelay), nullptr, 0},
    {"WORKAREA_SIZE", "0", -1, 515, 1, offsetof(FecNameRecord, workAreaSize), nullptr, 0},
};
// The count 18 must equal the number of rows in gFecIdColumns. After a read, storage holds the
// record block, which getFecName frees and then clears here.
CsvDb csvFecIdDb = {gFecIdColumns, 18, 0, csvStdInit, csvStdIterator, csvStdExit,
                    0, nullptr, sizeof(FecNameRecord), 0};

// fecmf.csv of the address cache.
CsvColumn gFecMfColumns[] = {
    {"EXPORT", "", -1, 516, 32, offsetof(FecManifestRow, exportName), nullptr, 0},
    {"CONTEXT", "0", -1, 516, 32, offsetof(FecManifestRow, context), nullptr, 0},
    {"EQM", "", -1, 516, 8, offsetof(FecManifestRow, eqm), nullptr, 0},
    {"FEC", "", -1, 516, 16, offsetof(FecManifestRow, fec), nullptr, 0},
    {"PORT", "0", -1, 515, 1, offsetof(FecManifestRow, port), nullptr, 0},
    {"VERSION", "", -1, 516, 16, offsetof(FecManifestRow, version), nullptr, 0},
    {"FEC_HOME", "", -1, 516, 128, offsetof(FecManifestRow, fecHome), nullptr, 0},
    {"LAST_STARTED", "", -1, 516, 32, offsetof(FecManifestRow, lastStarted), nullptr, 0},
    {"COMMAND_LINE", "", -1, 516, 128, offsetof(FecManifestRow, commandLine), nullptr, 0},
    {"WORKING_DIRECTORY", "", -1, 516, 128, offsetof(FecManifestRow, workingDirectory), nullptr, 0},
};
// Here too the count must follow the column table. GetPortOffset reads through this description
// and frees its storage.
CsvDb csvFecMfDb = {gFecMfColumns, 10, 0, csvStdInit, csvStdIterator, csvStdExit,
                    0, nullptr, sizeof(FecManifestRow), 0};

// A fixed field as a terminated text.
template <size_t N>
struct Text {
    // The extra zeroed character ends the text even when the field is full: a 16-character name in
    // Text<16> keeps all its characters.
    char s[N + 1] = {};
    explicit Text(const char* field)
    {
        if (field != nullptr) std::memcpy(s, field, strnlen(field, N));
    }
};

void copyField(char* to, size_t width, const char* from, size_t fromWidth)
{
    // Clearing first means a null source yields an empty field. At most width - 1 characters are
    // copied, so a 16-character name fits whole into a width of 17 and the last byte stays zero.
    std::memset(to, 0, width);
    if (from == nullptr) return;
    const size_t n = strnlen(from, fromWidth);
    std::memcpy(to, from, n < width - 1 ? n : width - 1);
}

bool exportNamed(const FecNameRecord& r)
{
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (strncasecmp(e->exportName, r.exportName, 32) != 0) continue;
        // An empty context on either side counts as a match, so a row without CONTEXT fits an
        // export of that name in whatever context it runs.
        if (r.context[0] == 0 || e->context[0] == 0 || strncasecmp(r.context, e->context, 32) == 0) return true;
    }
    return false;
}

bool moduleNamed(const FecNameRecord& r)
{
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        if (strncasecmp(e->localName, r.localName, 8) == 0) return true;
    return false;
}

void acceptIdentity(const FecNameRecord& r)
{
    const Text<16> name(r.fecName);
    SetFecName(name.s);
    copyField(gDeviceContext, sizeof gDeviceContext, r.context, 32);
    copyField(gDeviceSubSystem, sizeof gDeviceSubSystem, r.subsystem, 16);
    // Starts from a blank record so that nothing of an earlier identity remains in fields not
    // filled below.
    gFecInfo = FecInfo{};
    std::memcpy(gFecInfo.os, "MACOS", 5);
    std::memcpy(gFecInfo.description, r.description, 64);
    std::memcpy(gFecInfo.location, r.location, 48);
    kosp::detail::copy_fixed(gFecInfo.version, 16, GetSystemVersionString());
    std::memcpy(gFecInfo.hardware, r.hardware, 32);
    std::memcpy(gFecInfo.responsible, r.responsible, 32);
    gPortOffset.store(validatePortOffset(r.portOffset));
    char owner[32] = {};
    SetVarimUserName(whoami(owner));
    copyField(gUserName, sizeof gUserName, name.s, 16);
    SetUserType("FEC");
    if (r.historyHome[0] != 0) {
        const Text<128> home(r.historyHome);
        if (hooks::setHistoryHome(home.s) == 0)
            feclog("HISTORY HOME repository %s set from FEC configuration file", home.s);
    }
    // Zero, the column default, means not configured and leaves the present setting alone;
    // negative values do the same.
    if (r.mtu > 0) SetPacketMTU(r.mtu);
    if (r.burstLimit > 0) SetBurstLimit(r.burstLimit);
    if (r.cycleDelay > 0) SetCycleDelay(r.cycleDelay);
    if (r.workAreaSize > 0) SetServerTransportCeiling(r.workAreaSize);
    if (r.master[0] != 0) {
        const Text<32> master(r.master);
        const Text<32> slaveMaster(r.slaveMaster);
        // No module is passed, so this only stores the names, and names stored earlier win.
        // Modules get their role when the function is later called with their entry.
        setFailoverConfigInExportList(nullptr, master.s, slaveMaster.s);
    }
    // From here on getFecName returns 0 at once and scans no more rows.
    gFecNameRegistered.store(1);
    feclog("accepting %.16s as FEC name", gFecName);
    // Without a SUBSYSTEM the text in square brackets in the description is used: "Pump control
    // [VAC] hall 2" gives VAC. Both brackets are needed, otherwise the subsystem stays empty.
    if (gDeviceSubSystem[0] == 0) {
        const Text<64> description(gFecInfo.description);
        const char* open = std::strchr(description.s, '[');
        if (open != nullptr) {
            // The description has at most 64 characters, so at most 63 can follow the bracket.
            Text<63> rest(open + 1);
            char* close = std::strchr(rest.s, ']');
            if (close != nullptr) {
                *close = 0;
                copyField(gDeviceSubSystem, sizeof gDeviceSubSystem, rest.s, 16);
                feclog("assigning FEC subsystem %.16s from description", gDeviceSubSystem);
            }
        }
    }
}

} // namespace

int assertNameIsValid(const char* name, const char* forbidden, int length)
{
    if (name == nullptr) return 0;
    char copy[128] = {};
    // Only the first length characters, at most 127, are examined; whatever follows them does not
    // affect the result.
    const int n = length < 127 ? length : 127;
    if (n > 0) std::strncpy(copy, name, static_cast<size_t>(n));
    if (length > 0)
        for (const char* p = copy; *p != 0; ++p)
            if (static_cast<unsigned char>(*p) > 127) return 0;
    // strpbrk treats forbidden as a plain set of characters, not as a pattern. With
    // kInvalidNameChars this refuses slashes, backslashes, blanks, tabs and newlines, and also
    // brackets, '^' and '+'. An empty name passes, so getFecName tests for that separately.
    if (forbidden != nullptr && std::strpbrk(copy, forbidden) != nullptr) return 0;
    return 1;
}

namespace {

// The server's database home (empty: the working directory), ending in "/".
// The configuration of a server lies there, not in the client's home.
std::string serverHome()
{
    char home[260] = {};
    kosp::detail::copyFecHome(home, sizeof home);
    return home;
}

} // namespace

XMLList* getFecInfoList()
{
    std::lock_guard<std::mutex> lock(gXmlLock);
    // The list stays owned by this module: callers must not free it, and their pointer is good
    // only until forgetFecInfoList runs.
    if (gFecInfoList != nullptr || fecXmlDone) return gFecInfoList;
    fecXmlDone = true;
    XMLList* list = XMLListCreate();
    if (list == nullptr) return nullptr;
    // On a failed read the partly built list is released and isUsingXMLFecDatabase stays 0, which
    // sends getFecName to fecid.csv.
    if (XMLReadFile(serverHome().c_str(), "fec.xml", list) != 0) {
        freeFecListMemory(list);
        return nullptr;
    }
    gFecInfoList = list;
    isUsingXMLFecDatabase.store(1);
    return gFecInfoList;
}

int getFecName()
{
    if (gFecNameRegistered.load()) return 0;
    hooks::clearLastMinuteInit();
    FecNameRecord* rows = nullptr;
    int count = 0;
    bool fromCsv = false;
    if (XMLList* list = getFecInfoList(); list != nullptr) {
        feclog("scanning fec.xml for FEC name");
        count = populateFIDS(list, &rows);
        if (count < 0) count = 0;
    } else {
        feclog("scanning %s for FEC name", "fecid.csv");
        void* storage = nullptr;
        const std::string home = serverHome();
        const int rc = csvReadFile(home.empty() ? nullptr : home.c_str(), "fecid.csv", &csvFecIdDb, &storage);
        // A read error is returned as it is, before the name is set to *unknown*; 56 is kept for
        // rows that were read but did not fit.
        if (rc != 0) return rc;
        rows = static_cast<FecNameRecord*>(csvFecIdDb.storage);
        count = csvFecIdDb.recordsRead;
        fromCsv = true;
    }
    // The reason logged when no row fits; it becomes 141 if a matching row had an unusable name.
    int lastReason = 181;
    bool accepted = false;
    // File order matters, since the first fitting row wins. A row with neither EXPORT_NAME nor
    // LOCAL_NAME fits every server and hides the rows after it.
    for (int i = 0; i < count && !accepted; ++i) {
        const FecNameRecord& r = rows[i];
        if (r.exportName[0] != 0) {
            if (!exportNamed(r)) continue;
            feclog("export entry %.32s found!", r.exportName);
        }
        // A row naming both applies only where both are found.
        if (r.localName[0] != 0) {
            if (!moduleNamed(r)) continue;
            feclog("local name entry %.6s found!", r.localName);
        }
        const Text<16> name(r.fecName);
        if (name.s[0] == 0 || !assertNameIsValid(name.s, kInvalidNameChars, 16)) {
            feclogEx(kLogError, "FEC name %.16s contains invalid characters!", name.s);
            lastReason = 141;
            continue;
        }
        acceptIdentity(r);
        accepted = true;
    }
    // Both sources leave the block to this function. For the CSV it is the same block as
    // csvFecIdDb.storage, so that pointer is cleared to keep it from dangling.
    std::free(rows);
    if (fromCsv) csvFecIdDb.storage = nullptr;
    if (accepted) return 0;
    // gFecNameRegistered stays 0 here, so a later call scans the rows again.
    SetFecName("*unknown*");
    gDeviceContext[0] = 0;
    feclog("%.128s%s : %.32s", serverHome().c_str(), "fecid.csv", cc2str(lastReason));
    feclog("currently unable to register as fec name is unknown!");
    return 56;
}

int getSrvAddress(DTYPE* data, const char* module, const char* exportName)
{
    if (data == nullptr) return 20;
    int width = 0;
    switch (data->format) {
    case FMT_NAME16: width = 16; break;
    case FMT_NAME32: width = 32; break;
    case FMT_NAME64: width = 64; break;
    default: return 2;
    }
    const int count = static_cast<int>(data->elementCount);
    // The upper limit is the size of items below. The caller's buffer must hold count elements of
    // the chosen width, for example 7 x 32 = 224 bytes for a full answer in NAME32.
    if (count < 1 || count > 7) return 23;
    const ExportListEntry* found = nullptr;
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr && found == nullptr;
         e = e->next) {
        // A module name takes precedence and exportName is then ignored. Modules are compared with
        // case over 6 characters, exports without case over 32.
        if (module != nullptr && module[0] != 0) {
            if (std::strncmp(e->localName, module, 6) == 0) found = e;
        } else if (exportName != nullptr && exportName[0] != 0) {
            if (strncasecmp(e->exportName, exportName, 32) == 0) found = e;
        }
    }
    // The order is the answer's layout: port offset, FEC name, context, module, export name,
    // subsystem, multicast rules. If no module was found, items 2 to 5 stay empty and the call
    // still succeeds.
    char items[7][33] = {};
    std::snprintf(items[0], 33, "%d", gPortOffset.load());
    copyField(items[1], 17, gFecName, 16);
    if (found != nullptr) {
        copyField(items[2], 33, found->context, 32);
        copyField(items[3], 7, found->localName, 6);
        copyField(items[4], 33, found->exportName, 32);
        copyField(items[5], 17, found->subsystem, 16);
    }
    std::strcpy(items[6], gMultiCastUseLegacyRules.load() ? "LEGACY" : "MODERN");
    auto* out = static_cast<char*>(data->data);
    if (out == nullptr) return 20;
    // Each item fills its element: a 16-character FEC name in NAME16 keeps
    // all 16, without a terminating zero.
    for (int i = 0; i < count; ++i) kosp::detail::copy_fixed(out + i * width, static_cast<size_t>(width), items[i]);
    return 0;
}

namespace {

// Seconds of a LAST_STARTED text: hour, minute, second, day, month, year,
// each after one separator character (as the manifest writer puts them).
long long startedKey(const char* text)
{
    int v[6] = {};
    const char* p = text;
    for (int i = 0; i < 6 && *p != 0; ++i) {
        char* end = nullptr;
        v[i] = static_cast<int>(std::strtol(p, &end, 10));
        // A field without digits ends the scan and leaves the remaining values at 0.
        if (end == p) break;
        p = *end != 0 ? end + 1 : end;
    }
    // Two-digit years are taken as 20xx, so 24 becomes 2024.
    int year = v[5] < 100 ? v[5] + 2000 : v[5];
    // The key only orders times, as months get 13 places and days 32 so that fields cannot
    // overlap; differences are not real seconds. "10:20:30 05.03.24" gives 2024 * 13 + 3 = 26315,
    // then 842085 with the day, 20210050 with the hour, 1212603020 with the minute and 72756181230
    // with the second, which needs 64 bits.
    return ((((static_cast<long long>(year) * 13 + v[4]) * 32 + v[3]) * 24 + v[0]) * 60 + v[1]) * 60 + v[2];
}

} // namespace

int GetPortOffset(const char* fecName)
{
    if (fecName == nullptr) return -20;
    establishAddrCacheFilePath();
    void* storage = nullptr;
    // Without a readable manifest no offset is known to be taken, so the first one, 1, is given
    // out.
    if (csvReadFile(getAddrCacheFilePath(), "fecmf.csv", &csvFecMfDb, &storage) != 0) return 1;
    auto* rows = static_cast<FecManifestRow*>(csvFecMfDb.storage);
    const int n = csvFecMfDb.recordsRead;
    int highest = 0;
    const FecManifestRow* best = nullptr;
    for (int i = 0; i < n; ++i) {
        const FecManifestRow& r = rows[i];
        // Taken before the name test, because a new server needs an offset above those of all the
        // others.
        if (r.port > highest) highest = r.port;
        if (strncasecmp(r.fec, fecName, 16) != 0) continue;
        if (best == nullptr) {
            best = &r;
            continue;
        }
        // On equal times the earlier row is kept. The order of rows in the file otherwise does not
        // matter.
        const bool newer = startedKey(r.lastStarted) > startedKey(best->lastStarted);
        const FecManifestRow* older = newer ? best : &r;
        const FecManifestRow* newest = newer ? &r : best;
        if (older->port != newest->port)
            feclog("Port Offset: old manifest entry claims fec %.16s has port %d instead of %d", fecName, older->port,
                   newest->port);
        best = newest;
    }
    int result;
    if (best != nullptr) result = best->port;
    else result = ServerInitialized.load() ? -56 : highest + 1;
    // best points into this block, so its port had to be copied to result before the release.
    std::free(rows);
    csvFecMfDb.storage = nullptr;
    return result;
}

int writeFecEntryToManifest(const FecManifestRow* row, FILE* file)
{
    if (row == nullptr || file == nullptr) return 0;
    char home[260], command[260], directory[260];
    // The two paths and the command line may hold characters that would break a CSV row, so they
    // go through getValidCsvString first.
    getValidCsvString(home, Text<128>(row->fecHome).s, sizeof home, 128);
    getValidCsvString(command, Text<128>(row->commandLine).s, sizeof command, 128);
    getValidCsvString(directory, Text<128>(row->workingDirectory).s, sizeof directory, 128);
    // The values follow the order of gFecMfColumns, and a change in one needs the same change in
    // the other. The result 10 is the number of columns written; 0 means a null argument or a
    // failed write.
    return std::fprintf(file, "%.32s, %.32s, %.6s, %.16s, %d, %.16s, %.128s, %.32s, %.128s, %.128s\n",
                        Text<32>(row->exportName).s, Text<32>(row->context).s, Text<8>(row->eqm).s,
                        Text<16>(row->fec).s, row->port, Text<16>(row->version).s, home,
                        Text<32>(row->lastStarted).s, command, directory) > 0
               ? 10
               : 0;
}

void forgetFecInfoList()
{
    std::lock_guard<std::mutex> lock(gXmlLock);
    // Pointers handed out by getFecInfoList become invalid here. Clearing fecXmlDone as well makes
    // the next call read the file anew.
    if (gFecInfoList != nullptr) freeFecListMemory(gFecInfoList);
    gFecInfoList = nullptr;
    fecXmlDone = false;
    isUsingXMLFecDatabase.store(0);
}

namespace detail {
void resetIdentity()
{
    forgetFecInfoList();
    gEnsAccepted.store(0);
    ExportsRegistered.store(0);
}
} // namespace detail

} // namespace kosp::server
