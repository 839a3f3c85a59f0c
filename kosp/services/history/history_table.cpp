/*
 * Keeps the table of locally recorded properties: it reads their configuration from fec.xml or
 * history.csv, builds a record with its sample ring for each accepted entry, and settles where the
 * history files live. historyInit runs once per module and settles the home path before it loads
 * that module's rows, while AppendHistoryInformationEx adds single records at run time. Both ways
 * lead to addHistoryItem, which fills the slot just past the published count; the caller then
 * raises nHistoryRecords, so lock-free readers meet only complete records. Slots live in blocks
 * that do not move, so a record pointer holds until freeHstMemory. Additions are serialised by
 * hHistoryCycleMutex, and the repository paths are written under gHomeLock.
 */
#include "kosp/services/history/history_table.h"

#include <dirent.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "kosp/client/filter_links.h"
#include "kosp/client/config_rows.h"
#include "kosp/client/fec_xml_convert.h"
#include "kosp/net/csv.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/redirection.h"
#include "kosp/services/history/history_files.h"
#include "kosp/services/history/history_maintenance.h"

namespace kosp::history {

// Published count: slots below it are complete. It is raised with release order and read with
// acquire order by the lookups, so a reader that sees the count also sees the record's contents.
std::atomic<int> nHistoryRecords{0};
// Limit on records, not on memory. Loading a configuration stops at it, while a run-time append
// raises it by addHistoryCapacity instead of refusing.
std::atomic<int> maxHistoryRecords{100};
std::atomic<int> addHistoryCapacity{100};
// Fastest polling interval asked for so far, in milliseconds. It starts at 1000 and setRates only
// lowers it, so slower records leave it alone.
std::atomic<int> minHistoryPollingRate{1000};
std::atomic<int> stdWorstCaseSpillOver{1000};
// Seconds after server start in which an added record may still get standard files; -1 means there
// is no end to the window.
std::atomic<int> gLclHstLateAdditionWindow{900};
// Latch: once an addition or a query finds the window over, it stays 1 until resetHistory, and new
// records then use appended files.
std::atomic<int> gIsLclHstLateAddition{0};
std::atomic<int> useStandardFileSet{0};
std::atomic<int> useMinimalStorage{0};
std::atomic<int> useMonthlyHistoryFiles{0};
std::atomic<int> gAllowOverloadedConcurrentLocalHistories{0};
std::atomic<int> gHstDeactivateOnError{0};
std::atomic<int> gHstExcludePoi{0};
std::atomic<int> gAutoRemoveUnsynchronized{0};
std::atomic<int> gHstExtraLogging{0};
std::atomic<int> history_home_done{0};
std::atomic<unsigned long> gMinFreeBlocks{0};
std::atomic<unsigned long> fsBlocksFree{0};
float gPoiRangeFactor = 0.1f;
float gPoiToleranceFactor = 10.0f;

namespace {

// Records are kept in blocks of kBlockRecords that are never moved; the
// block pointers are published with release stores.
constexpr int kBlockRecords = 64;
// Together with the block size this caps the table at 1024 * 64 = 65536 slots; ensureCapacity
// answers 60 beyond that.
constexpr int kMaxBlocks = 1024;
std::atomic<HstTblEntry*> gBlocks[kMaxBlocks];
// Raised only after the new block's pointer is stored, so a slot below this number has its block
// in place.
std::atomic<int> gCapacity{0};   // slots allocated

// Held by each function that writes the two paths or the two flags below. It is not recursive, so
// code holding it must not call copyHistoryHome or the setters.
std::mutex gHomeLock;
char arcDbPath[130];
char arcDbPathSaved[130];
// Set once the home is settled, by lookup or by the API. While it is set, fixHistoryRepository
// leaves the path as it is.
bool gHomeFixed = false;
bool gStaticFixed = false;

std::mutex gModulesLock;
// Keyed by the first six characters of the local name. freeHstMemory empties it, which lets
// historyInit load a module again.
std::set<std::string> gInitializedModules;   // modules whose history state is set

// Highest record index used or handed out, kept so that FindAvailableHistoryIndex does not give a
// number twice in a row.
std::atomic<int> gLargestIndexSeen{0};
std::atomic<time_t (*)()> gClock{nullptr};

// Clears the whole field first and copies at most n - 1 characters, so the result is terminated
// and has no stale bytes behind the text. A null input leaves the field empty.
void copyText(char* out, const char* in, size_t n)
{
    std::memset(out, 0, n);
    if (in != nullptr) std::strncpy(out, in, n - 1);
}

// Grows the table to at least `slots` slots. 0, or 60 when out of memory.
std::mutex gGrowLock;

// Adds one block at a time under the lock. Asking for 65 slots of an empty table allocates two
// blocks and leaves a capacity of 128. Blocks gained before a failure stay in use.
int ensureCapacity(int slots)
{
    std::lock_guard<std::mutex> lock(gGrowLock);
    while (gCapacity.load(std::memory_order_acquire) < slots) {
        const int block = gCapacity.load() / kBlockRecords;
        if (block >= kMaxBlocks) return 60;
        auto* b = static_cast<HstTblEntry*>(std::calloc(kBlockRecords, sizeof(HstTblEntry)));
        if (b == nullptr) return 60;
        // The pointer goes in before the capacity grows. In the other order hstRecord could accept
        // a slot whose block is still null.
        gBlocks[block].store(b, std::memory_order_release);
        gCapacity.fetch_add(kBlockRecords, std::memory_order_acq_rel);
    }
    return 0;
}

// Whether a directory holds a file of the form "*.*".
bool holdsFiles(const char* directory)
{
    DIR* d = opendir(directory);
    // A directory that cannot be opened counts as holding no files.
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        // Names that begin with a dot are passed over, which also drops "." and "..". Of the rest
        // only those with a dot inside count: "a.dat" does, "README" does not.
        if (e->d_name[0] != '.' && std::strchr(e->d_name, '.') != nullptr) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// Settles the home once: the environment first, otherwise HISTORY under the FEC home. A path
// already set through the API has raised gHomeFixed and is kept.
void fixHistoryRepository()
{
    std::lock_guard<std::mutex> lock(gHomeLock);
    if (gHomeFixed) return;
    const char* env = nullptr;
    for (const char* name : {"KOSP_HISTORY_HOME", "HISTORY_HOME", "HISTORYDB"}) {
        env = std::getenv(name);
        // The first variable with a value wins; one that is set but empty is treated as unset and
        // the next name is tried.
        if (env != nullptr && env[0] != 0) break;
        env = nullptr;
    }
    char path[160] = {};
    if (env != nullptr) {
        // A quoted value loses its opening quote here and is cut at the next quote below, so
        // "/data/hist" in quotes becomes the bare path.
        if (*env == '"') ++env;
        std::snprintf(path, sizeof path, "%.120s", env);
        if (char* q = std::strchr(path, '"')) *q = 0;
    } else {
        char home[256];
        kosp::detail::copyFecHome(home, sizeof home);
        std::snprintf(path, sizeof path, "%.128sHISTORY", home[0] ? home : "./");
        // Files of the older location beside the database directory move
        // into the new one, unless it holds files of its own already.
        char old[160];
        std::snprintf(old, sizeof old, "%.128s../HISTORY", home[0] ? home : "./");
        if (holdsFiles(old) && !holdsFiles(path)) moveFiles(old, path);
    }
    // File names are appended straight to this path, so it must end in a slash; the length test
    // keeps the result within the 128 characters copied below.
    if (std::strlen(path) < 128) {
        if (path[0] == 0) std::strcpy(path, ".");
        if (path[std::strlen(path) - 1] != '/') std::strcat(path, "/");
    }
    std::snprintf(arcDbPath, sizeof arcDbPath, "%.128s", path);
    gHomeFixed = true;
}

// Derives the static repository from the home, so the home must be settled first: "/data/" gives
// "/data/SAVED/". A repository set through the API is left alone, and a later change of the home
// does not move this path.
void fixHistoryStaticRepository()
{
    std::lock_guard<std::mutex> lock(gHomeLock);
    if (gStaticFixed) return;
    std::snprintf(arcDbPathSaved, sizeof arcDbPathSaved, "%.120sSAVED%c", arcDbPath, '/');
    gStaticFixed = true;
    feclog("HISTORY static repository : %s", arcDbPathSaved);
}

// A path cut to 127 characters, "." when empty, "/" appended.
void normalizeRepository(char* out, const char* path)
{
    char p[130];
    std::snprintf(p, 128, "%s", path);
    if (p[0] == 0) std::strcpy(p, ".");
    if (p[std::strlen(p) - 1] != '/' && std::strlen(p) < 127) std::strcat(p, "/");
    std::snprintf(out, 130, "%s", p);
}

// The second name is consulted only when the first is not set at all. A first variable holding a
// false value therefore decides the matter.
int envBool(const char* a, const char* b = nullptr)
{
    const char* v = std::getenv(a);
    if (v == nullptr && b != nullptr) v = std::getenv(b);
    return v != nullptr && strtobool(v);
}

// "/context/server/device[property]" into a target area.
bool parseRedirection(const char* text, HstRedirection* r)
{
    // "/CTX/SRV/DEV[PROP]" gives context CTX, server SRV, device DEV and property PROP. "/SRV/DEV"
    // gives an empty context. The property in brackets is optional, but an opening bracket without
    // a closing one is refused.
    std::memset(r, 0, sizeof *r);
    std::string s(text);
    std::string prop;
    const size_t lb = s.find('[');
    if (lb != std::string::npos) {
        const size_t rb = s.find(']', lb);
        if (rb == std::string::npos) return false;
        prop = s.substr(lb + 1, rb - lb - 1);
        s.resize(lb);
    }
    if (!s.empty() && s[0] == '/') s.erase(0, 1);
    std::string parts[3];
    int n = 0;
    size_t start = 0;
    for (;;) {
        const size_t slash = s.find('/', start);
        // After two parts the rest is taken whole, so a device name may itself contain slashes:
        // "/A/B/C/D" has the device "C/D".
        if (n == 2 || slash == std::string::npos) {
            parts[n] = s.substr(start);
            ++n;
            break;
        }
        parts[n] = s.substr(start, slash - start);
        ++n;
        start = slash + 1;
    }
    if (n < 2) return false;
    // Without a context the text is server/device.
    if (n == 2) {
        parts[2] = parts[1];
        parts[1] = parts[0];
        parts[0].clear();
    }
    // A redirection area holds the wire's fixed-width fields: a name that
    // fills one keeps all its characters.
    kosp::detail::copy_fixed(r->context, sizeof r->context, parts[0].c_str());
    kosp::detail::copy_fixed(r->server, sizeof r->server, parts[1].c_str());
    kosp::detail::copy_fixed(r->device, sizeof r->device, parts[2].c_str());
    kosp::detail::copy_fixed(r->property, sizeof r->property, prop.c_str());
    // An empty server name makes the text invalid, as in "/CTX//DEV".
    return r->server[0] != 0;
}

// Rates come in mixed units: 1 to 19 are taken as seconds, 20 and above as milliseconds, and
// anything below 1 as the default of 1000. So 5 becomes 5000, while 20 stays 20 milliseconds.
void setRates(HstTblEntry* rec, const HistorySpecStruct* spec)
{
    auto conv = [](int v) { return v < 1 ? 1000 : v < 20 ? v * 1000 : v; };
    rec->pollingRate = conv(spec->pollingRate);
    rec->archiveRate = conv(spec->archiveRate);
    // This only ever lowers the shared minimum. Slowing an existing record down later does not
    // raise it again.
    if (rec->pollingRate < minHistoryPollingRate.load()) minHistoryPollingRate.store(rec->pollingRate);
}

// Unpacks the long-term depth: months in the low 16 bits, days in the five bits above. Two months
// and five days arrive as 2 + 5 * 65536 = 327682. A negative value sets both fields to -1, which
// is distinct from 0 and 0, the case that can make a summary record.
void setLongDepth(HstTblEntry* rec, int depthLong, bool warn)
{
    if (depthLong < 0) {
        rec->depthLongMonths = -1;
        rec->depthLongDays = -1;
        return;
    }
    int months = depthLong & 0xffff;
    if (months > 240) {
        // The flag affects only the message; the cut to 240 months happens either way.
        if (warn)
            feclog("HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] long term storage truncated from %d to %d months",
                   rec->recordIndex, rec->recordIndex, rec->module, rec->device, rec->property, months, 240);
        months = 240;
    }
    rec->depthLongMonths = months;
    rec->depthLongDays = (depthLong >> 16) & 0x1f;
}

// One history.csv row: the row record fec.xml's history entries convert to.
using HistoryInfoRecord = ::HistoryInfoRecord;

// Tolerance and long depth are read as text because they allow forms such as "10%+0.5" or "10
// days"; loadRowsLocked parses them per row. A row added here also needs the column count in
// csvHistoryInfoDb raised.
CsvColumn gHistoryInfoColumns[] = {
    {"INDEX", "", -1, 515, 1, offsetof(HistoryInfoRecord, index), nullptr, 0},
    {"LOCAL_NAME", "", -1, 516, 8, offsetof(HistoryInfoRecord, localName), nullptr, 0},
    {"PROPERTY", "", -1, 516, 64, offsetof(HistoryInfoRecord, property), nullptr, 0},
    {"DEVICE", "", -1, 516, 64, offsetof(HistoryInfoRecord, device), nullptr, 0},
    {"DATA_LENGTH", "1", -1, 515, 1, offsetof(HistoryInfoRecord, dataLength), nullptr, 0},
    {"DATA_CAPACITY", "0", -1, 515, 1, offsetof(HistoryInfoRecord, dataCapacity), nullptr, 0},
    {"FORMAT", "", -1, 516, 64, offsetof(HistoryInfoRecord, format), nullptr, 0},
    {"HEARTBEAT", "900", -1, 515, 1, offsetof(HistoryInfoRecord, heartbeat), nullptr, 0},
    {"POLLING_RATE", "1000", -1, 515, 1, offsetof(HistoryInfoRecord, pollingRate), nullptr, 0},
    {"ARCHIVE_RATE", "1000", -1, 515, 1, offsetof(HistoryInfoRecord, archiveRate), nullptr, 0},
    {"TOLERANCE", "", -1, 516, 64, offsetof(HistoryInfoRecord, tolerance), nullptr, 0},
    {"SHORT_DEPTH", "0", -1, 515, 1, offsetof(HistoryInfoRecord, shortDepth), nullptr, 0},
    {"LONG_DEPTH", "0", -1, 516, 64, offsetof(HistoryInfoRecord, longDepth), nullptr, 0},
    {"EXPORT_NAME", "", -1, 516, 32, offsetof(HistoryInfoRecord, exportName), nullptr, 0},
    {"REMOTE_SERVER", "", -1, 516, 96, offsetof(HistoryInfoRecord, remoteServer), nullptr, 0},
    {"FILTER", "", -1, 516, 256, offsetof(HistoryInfoRecord, filter), nullptr, 0},
};

} // namespace

// The 16 is the number of columns above and must follow it. The rows read are held in its storage,
// which LoadHistoryInformation frees once they are loaded, so only one reading may use this object
// at a time.
CsvDb csvHistoryInfoDb = {gHistoryInfoColumns, 16, 0, csvStdInit, csvStdIterator, csvStdExit,
                          0, nullptr, sizeof(HistoryInfoRecord), 0};

// Finds a slot without a lock: slot 130 is entry 2 of block 2. It answers for any allocated slot,
// published or not, because addHistoryItem needs the one it is filling; other callers must bound
// the slot by nHistoryRecords.
HstTblEntry* hstRecord(int slot)
{
    if (slot < 0 || slot >= gCapacity.load(std::memory_order_acquire)) return nullptr;
    HstTblEntry* b = gBlocks[slot / kBlockRecords].load(std::memory_order_acquire);
    return b == nullptr ? nullptr : b + slot % kBlockRecords;
}

// Gives a copy taken under the lock, so a change of the home by another thread cannot mix old and
// new text.
void copyHistoryHome(char* out, int size)
{
    std::lock_guard<std::mutex> lock(gHomeLock);
    std::snprintf(out, static_cast<size_t>(size), "%s", arcDbPath);
}

void copyHistoryStaticRepository(char* out, int size)
{
    std::lock_guard<std::mutex> lock(gHomeLock);
    std::snprintf(out, static_cast<size_t>(size), "%s", arcDbPathSaved);
}

namespace detail {
void setHistoryClock(time_t (*clock)()) { gClock.store(clock); }
time_t historyNow()
{
    // Read once into a local, so a clock removed between the test and the call cannot lead to a
    // null call.
    time_t (*c)() = gClock.load();
    return c != nullptr ? c() : std::time(nullptr);
}
} // namespace detail

int isAllowedHistoryFormat(int format)
{
    // Folds a format into 512 to 767, so the stored low byte and the full code give the same
    // answer: 56 and 568 both become 568 and are refused.
    switch (format % 256 + 512) {
    case 568: case 570: case 571: case 766: case 767: return 0;
    default: return 1;
    }
}

// A plain number is months, a number followed by "day" is days, and "months.days" gives both. Null
// or empty text gives 0 and 0. "2.45" becomes 3 months and 14 days, since 45 days are one month of
// 31 and 14 more.
int parseLongDepth(const char* text, int* months, int* days)
{
    int m = 0, d = 0;
    if (text != nullptr && text[0] != 0) {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        const char* p = end;
        while (*p == ' ' || *p == '\t') ++p;
        if (strnicmp(p, "day", 3) == 0) {
            d = static_cast<int>(n);
        } else if (*p == '.' || *end == '.') {
            // The dot may follow the number directly or after blanks, hence the two starting
            // points. The part behind it is a count of days, not a decimal fraction: "2.5" is 2
            // months and 5 days.
            const char* q = *end == '.' ? end + 1 : p + 1;
            const long extra = std::strtol(q, nullptr, 10);
            m = static_cast<int>(n + extra / 31);
            d = static_cast<int>(extra % 31);
        } else {
            m = static_cast<int>(n);
        }
        // Any negative number of months becomes the single marker -1, which loadRowsLocked passes
        // on to setLongDepth.
        if (m < 0) m = -1;
    }
    if (months != nullptr) *months = m;
    if (days != nullptr) *days = d;
    return 0;
}

// Accepts a percentage and an absolute value in either order, joined by a plus sign. "10%+0.5" and
// "0.5+10%" both give 0.1 relative and 0.5 absolute; "0.5" alone is absolute. The relative part is
// returned as a fraction. The result is a flag word for addHistoryItem, not an error code.
int parseTolerance(const char* text, float* relative, float* absolute)
{
    *relative = 0;
    *absolute = 0;
    if (text == nullptr) return 0;
    char t[64];
    std::snprintf(t, sizeof t, "%s", text);
    int flags = 0;
    // The text is cut at the word, so what stands before it still counts: "5% NOPOI" gives 0.05
    // and flag 4, while anything behind it is ignored.
    if (char* nopoi = std::strstr(t, "NOPOI")) {
        *nopoi = 0;
        flags = 4;
    }
    char* plus = std::strchr(t, '+');
    const char* second = nullptr;
    if (plus != nullptr) {
        *plus = 0;
        second = plus + 1;
    }
    if (std::strchr(t, '%') != nullptr) {
        *relative = std::strtof(t, nullptr) / 100.0f;
        if (second != nullptr) *absolute = std::strtof(second, nullptr);
    } else {
        *absolute = std::strtof(t, nullptr);
        if (second != nullptr && std::strchr(second, '%') != nullptr) *relative = std::strtof(second, nullptr) / 100.0f;
    }
    return flags;
}

// The record's own flag goes first, since standard and appended files can exist side by side in
// one table. It also works for a slot that is not yet published, provided useStdFiles has been
// decided.
const char* GetFilePrefix(int slot)
{
    const HstTblEntry* r = hstRecord(slot);
    if (r != nullptr && r->useStdFiles) return "ts";
    return useMinimalStorage.load() ? "ar" : "ta";
}

// Matches the module by six characters with case, and property and device without case. Length and
// format must agree too, so one property may be recorded in several shapes. An entry with both at
// zero takes the first match and has the two fields filled in from it.
int getHistoryTableIndex(HstTblEntry* entry, int count)
{
    if (entry == nullptr || count <= 0) return -1;
    const bool any = entry->dataLength == 0 && entry->format == 0;
    for (int i = 0; i < count; ++i) {
        const HstTblEntry* r = hstRecord(i);
        if (r == nullptr) break;
        if (std::strncmp(r->module, entry->module, 6) != 0) continue;
        if (strnicmp(r->property, entry->property, 64) != 0 || strnicmp(r->device, entry->device, 64) != 0) continue;
        if (any) {
            entry->dataLength = r->dataLength;
            entry->format = r->format;
            return i;
        }
        if (r->dataLength == entry->dataLength && r->format == entry->format) return i;
    }
    return -1;
}

int isInHistoryTable(HstTblEntry* entry, int count)
{
    if (getHistoryTableIndex(entry, count) < 0) return 0;
    feclog("HIST: ignoring double entry (%.6s)/%.64s[%.64s]", entry->module, entry->device, entry->property);
    return 1;
}

// Turns the configured record number into a table slot. The two differ in general, and the other
// functions here work on slots.
int getHstTblEntryFromRecordIndex(int recordIndex)
{
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (hstRecord(i)->recordIndex == recordIndex) return i;
    return -1;
}

// Asks for the property alone: one record of any module or device is enough.
int isPrpInHistoryTable(const char* property)
{
    if (property == nullptr) return 0;
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (strnicmp(hstRecord(i)->property, property, 64) == 0) return 1;
    return 0;
}

// Unlike getHistoryTableIndex this disregards length and format, and a null name simply gives 0.
int IsLiteralDevice(const char* module, const char* property, const char* device)
{
    if (module == nullptr || property == nullptr || device == nullptr) return 0;
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const HstTblEntry* r = hstRecord(i);
        if (std::strncmp(r->module, module, 6) == 0 && strnicmp(r->property, property, 64) == 0 &&
            strnicmp(r->device, device, 64) == 0)
            return 1;
    }
    return 0;
}

int hasHstFileAlarm()
{
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (isFileAlarmCode(hstRecord(i)->fileError)) return 1;
    return 0;
}

// The buffer belongs to the calling thread and is overwritten by its next call. It reads errno, so
// call it right after the failure, before another library call changes the value.
const char* SystemGetLastErrorString()
{
    static thread_local char text[256];
    std::snprintf(text, sizeof text, "%s", std::strerror(errno));
    return strtrm(text);
}

void replaceRecordFilter(HstTblEntry* rec, void* filter)
{
    // The record takes the new filter before the former one goes (it may be
    // the same filter, counted twice): the record never points at a freed one.
    WaitForMutex(hHistoryTableMutex, -1);
    auto* former = static_cast<FilterLink*>(rec->filter);
    rec->filter = filter;
    ReleaseSystemMutex(hHistoryTableMutex);
    // The former link is given back only after the mutex is released, so the table is not held
    // during that work.
    if (former != nullptr) rmvFilterLink(former);
}

// Null or empty text removes the filter. The new text is parsed before the record is touched, so a
// text that cannot be parsed returns 70 and leaves the former filter working.
int ApplyHistoryFilter(int recordIndex, const char* filterText)
{
    if (ServerExitCondition.load() != 0) return 90;
    const int slot = getHstTblEntryFromRecordIndex(recordIndex);
    if (slot < 0) return 63;
    HstTblEntry* rec = hstRecord(slot);
    char text[400] = "remove any applied filters";
    FilterLink* link = nullptr;
    if (filterText != nullptr && filterText[0] != 0) {
        link = getFilterLinkFromParsableString(filterText);
        if (link == nullptr) return 70;
        // The first term is the oldest of the list.
        const FilterComparison* first = link->comparisons;
        while (first != nullptr && first->next != nullptr) first = first->next;
        std::snprintf(text, sizeof text, "apply filter %.256s %.2s %.64s", link->devName,
                      first != nullptr ? getComparatorString(first->comparator) : "",
                      first != nullptr ? first->text : "");
        feclog("%s", text);
    }
    replaceRecordFilter(rec, link);
    feclog("HIST: rec %d (0x%x) (%.6s)/%.64s[%.64s] -> %s", rec->recordIndex, rec->recordIndex, rec->module,
           rec->device, rec->property, text);
    return 0;
}

// Fills one slot and does not publish it: on 0 the caller must raise nHistoryRecords. The slot
// must be the current count, and both callers hold hHistoryCycleMutex so that no one else fills
// it. 135 means no record was added, either because an existing one was updated or because the
// index is taken.
int addHistoryItem(int slot, const char* module, const char* property, const char* device, const char* tag,
                   int dataLength, int format, int recordIndex, const HistorySpecStruct* spec, int flags)
{
    if (spec == nullptr || module == nullptr || property == nullptr) return 20;
    const time_t now = detail::historyNow();
    struct tm local{};
    if (localtime_r(&now, &local) == nullptr) return 66;
    if (ensureCapacity(slot + 1) != 0) return 60;
    HstTblEntry* rec = hstRecord(slot);
    // The slot is beyond the published count: nobody reads it yet.
    std::memset(rec, 0, sizeof *rec);
    std::snprintf(rec->module, sizeof rec->module, "%.6s", module);
    copyText(rec->property, property, sizeof rec->property);
    // A record without a device name stands for "#0", so a later lookup must use that name as
    // well.
    copyText(rec->device, device != nullptr && device[0] ? device : "#0", sizeof rec->device);
    rec->dataLength = dataLength;
    // Only the low byte is kept; adding 512 brings the full code back, for example 568 is stored
    // as 56.
    rec->format = static_cast<uint8_t>(format % 256);
    if (tag != nullptr) copyText(rec->tag, tag, sizeof rec->tag);

    // The search stops below this slot, otherwise the record being filled would match itself.
    const int existing = getHistoryTableIndex(rec, slot);
    if (existing >= 0) {
        HstTblEntry* old = hstRecord(existing);
        // A repeated entry changes only heartbeat, rates, tolerances and long depth. The ring, the
        // record index and the file name stay, so readers of the live record keep valid buffers.
        old->heartbeat = spec->heartbeat;
        setRates(old, spec);
        // Values above 1 are percentages and become fractions: 5 turns into 0.05, while 0.05 and 1
        // are kept as they are.
        old->tolerancePct = spec->tolerancePct > 1 ? spec->tolerancePct / 100.0f : spec->tolerancePct;
        old->toleranceAbs = spec->toleranceAbs;
        setLongDepth(old, spec->depthLong, true);
        feclog("HIST: modifying history parameters for rec %d (0x%x) -> (%.6s)/%.64s[%.64s]", old->recordIndex,
               old->recordIndex, old->module, old->device, old->property);
        std::memset(rec, 0, sizeof *rec);
        return 135;
    }
    rec->recordIndex = recordIndex;
    // The index goes into the file name and serves as the lookup key, so two records must not
    // share one.
    for (int i = 0; i < slot; ++i) {
        const HstTblEntry* other = hstRecord(i);
        if (other->recordIndex != recordIndex) continue;
        feclogEx(kLogError, "HIST: cannot add %.64s %.64s to history table, rec %d (0x%x) already assigned to %.64s %.64s",
               rec->property, rec->device, recordIndex, recordIndex, other->property, other->device);
        std::memset(rec, 0, sizeof *rec);
        return 135;
    }
    // Leaves the slot zeroed for the next attempt and frees the redirection if one was made. The
    // rings are not its business: the paths that allocate them release them before calling it.
    auto refuse = [rec](int code) {
        std::free(rec->redirection);
        std::memset(rec, 0, sizeof *rec);
        return code;
    };
    rec->heartbeat = spec->heartbeat;
    setRates(rec, spec);
    rec->tolerancePct = spec->tolerancePct;
    rec->toleranceAbs = spec->toleranceAbs;
    // A negative tolerance is a way to ask for poiMode 4; the value itself then counts as 0.
    if (rec->tolerancePct < 0 || rec->toleranceAbs < 0) {
        if (rec->tolerancePct < 0) rec->tolerancePct = 0;
        if (rec->toleranceAbs < 0) rec->toleranceAbs = 0;
        rec->poiMode = 4;
    }
    // Flags given by the caller override the mode derived from a negative tolerance. This is how
    // NOPOI in the tolerance text reaches the record.
    if (flags & 7) rec->poiMode = flags & 7;
    if (rec->tolerancePct > 1) rec->tolerancePct /= 100.0f;
    rec->depthShort = spec->depthShort;
    setLongDepth(rec, spec->depthLong, false);

    const int fmt = rec->format + 512;
    const int element = fmt == FMT_STRUCT ? GetStructSize(rec->tag) : GetFormatSize(fmt);
    // One sample is all its elements plus the format's header. An unknown structure tag adds
    // nothing for the elements, and a total of 0 is refused below.
    rec->recordSize = (element > 0 ? element : 0) * dataLength + GetFormatHeaderSize(fmt);
    if (rec->recordSize <= 0) {
        feclog("HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] record has no record size", recordIndex, recordIndex,
               rec->module, rec->device, rec->property);
        return refuse(111);
    }
    // Variable-length samples lie in pool buffers of their own. The size computed so far becomes
    // the buffer capacity, and the record proper shrinks to a fixed 16 bytes.
    if (isVariableLengthFormat(fmt)) {
        rec->hasDataPool = 1;
        int capacity = rec->recordSize;
        if (fmt == 569 || fmt == 572) capacity *= 128;
        // Limits the memory per ring entry, since each gets a full buffer: a capacity of 2000000
        // bytes comes down to 200000.
        if (capacity > 1048576) capacity /= 10;
        rec->poolCapacity = capacity;
        rec->poiMode = 0;
        rec->recordSize = 16;
    }
    // With no long-term depth and polling faster than archiving, for example 1000 against 60000,
    // the record archives summaries. That needs a single number; other types are logged and stay
    // ordinary records. A long depth of -1 does not qualify, as only zero counts.
    if (rec->depthLongMonths == 0 && rec->depthLongDays == 0 && rec->pollingRate < rec->archiveRate) {
        if (dataLength == 1 && isNumberFormat(fmt)) {
            rec->isSummary = 1;
            rec->poiMode = 4;
        } else {
            feclogEx(kLogWarn, "HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] cannot store summary or array type or non-number type!",
                   recordIndex, recordIndex, rec->module, rec->device, rec->property);
        }
    }
    // Late records stay on appended files even when standard files are in use, so the latch must
    // be set before this call.
    rec->useStdFiles = useStandardFileSet.load() && !gIsLclHstLateAddition.load() ? 1 : 0;
    if (rec->useStdFiles &&
        (getStandardFileCapacity(rec) > 0xffffffffLL || getStandardPoolCapacity(rec) > 0xffffffffLL)) {
        // The header's write position is 32 bits: such a record stays on
        // appended files.
        rec->useStdFiles = 0;
        feclog("HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] standard file would exceed 4 GiB: using appended files",
               recordIndex, recordIndex, rec->module, rec->device, rec->property);
    }
    if (rec->useStdFiles) rec->fileCapacity = getStandardFileCapacity(rec);
    // The prefix depends on useStdFiles, so the name can be made only after the size check above
    // has settled that flag.
    makeHistoryFileName(rec->fileName, GetFilePrefix(slot), local, recordIndex);

    if (spec->redirection != nullptr && spec->redirection[0] != 0) {
        auto* r = static_cast<HstRedirection*>(std::calloc(1, sizeof(HstRedirection)));
        if (r == nullptr) return refuse(74);
        // A redirection that fails to parse or check is logged and dropped, not fatal. The record
        // then goes on with its local ring, or is refused below if it has none.
        if (parseRedirection(spec->redirection, r) &&
            server::checkRedirectionArea("addHistoryItem", rec->module, reinterpret_cast<char*>(r)) == 1) {
            // A remote property given on its own replaces the one in brackets.
            if (spec->remoteProperty != nullptr && spec->remoteProperty[0] != 0)
                kosp::detail::copy_fixed(r->property, sizeof r->property, spec->remoteProperty);
            rec->redirection = r;
        } else {
            feclogEx(kLogError, "HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] redirection string %.192s is invalid!", recordIndex,
                     recordIndex, rec->module, rec->device, rec->property, spec->redirection);
            std::free(r);
        }
    }
    // No local ring is acceptable only when the data is read elsewhere. The depth is then set to
    // -1 and no buffers exist, so code that uses the ring must check for that first.
    if (rec->depthShort < 1) {
        if (rec->redirection == nullptr) {
            feclog("HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] record has no depth and is not redirected !", recordIndex,
                   recordIndex, rec->module, rec->device, rec->property);
            return refuse(111);
        }
        rec->depthShort = -1;
    } else {
        const size_t depth = static_cast<size_t>(rec->depthShort);
        rec->timeStamps = static_cast<double*>(std::calloc(depth, sizeof(double)));
        rec->sysStamps = static_cast<int32_t*>(std::calloc(depth, sizeof(int32_t)));
        rec->usrStamps = static_cast<int32_t*>(std::calloc(depth, sizeof(int32_t)));
        if (rec->hasDataPool) {
            // The samples have one entry more than the stamps, so loops over the pool run to the
            // depth inclusive; freeHstMemory relies on the same count.
            auto* pool = static_cast<HstPoolEntry*>(std::calloc(depth + 1, sizeof(HstPoolEntry)));
            rec->samples = pool;
            for (size_t i = 0; pool != nullptr && i <= depth; ++i) {
                pool[i].capacity = rec->poolCapacity;
                pool[i].buffer = static_cast<char*>(std::calloc(1, static_cast<size_t>(rec->poolCapacity)));
                // A failed buffer only marks the pool as failed. The loop goes on, and the block
                // below then frees all buffers and the pool together, null ones included.
                if (pool[i].buffer == nullptr) rec->samples = nullptr;
            }
            if (rec->samples == nullptr && pool != nullptr) {
                for (size_t i = 0; i <= depth; ++i) std::free(pool[i].buffer);
                std::free(pool);
            }
        } else {
            rec->samples = std::calloc(depth + 1, static_cast<size_t>(rec->recordSize));
        }
        if (rec->timeStamps == nullptr || rec->sysStamps == nullptr || rec->usrStamps == nullptr ||
            rec->samples == nullptr) {
            std::free(rec->timeStamps);
            std::free(rec->sysStamps);
            std::free(rec->usrStamps);
            std::free(rec->samples);
            return refuse(60);
        }
    }
    feclog("HIST: rec %d (0x%x) (%d of %d) -> (%.6s)/%.64s[%.64s] (%d s %d mon %d days, summary: %s)", recordIndex,
           recordIndex, slot, maxHistoryRecords.load(), rec->module, rec->device, rec->property, rec->depthShort,
           rec->depthLongMonths, rec->depthLongDays, rec->isSummary ? "TRUE" : "FALSE");
    // Keeps configured numbers in view of the automatic numbering, so FindAvailableHistoryIndex
    // starts above them.
    if (recordIndex > gLargestIndexSeen.load()) gLargestIndexSeen.store(recordIndex);
    checkFileIntegrity(rec);
    return 0;
}

namespace {

// The server cycle polls at least as often as the fastest record.
void adjustCycleForHistory()
{
    const int fastest = minHistoryPollingRate.load();
    // History can shorten the server cycle but not lengthen it. With a fastest record of 200, a
    // polling rate of 1000 and a deadband of 500, both settings become 200.
    if (fastest >= MaxPollingRate.load()) return;
    const int deadband = gSystemCycleDeadband.load();
    if (fastest < deadband) {
        feclog("adjust cycle deadband (due to local history subsystem) from %d to %d msec", deadband, fastest);
        gSystemCycleDeadband.store(fastest);
    }
    MaxPollingRate.store(static_cast<int16_t>(fastest));
}

// Publishes the record in the next slot (complete by now).
void publishRecord() { nHistoryRecords.fetch_add(1, std::memory_order_release); }

bool makeHistoryHomeDirectory()
{
    char home[130];
    copyHistoryHome(home, sizeof home);
    return makeDirectoryPath(home, 0) != 0;
}

int loadRowsLocked(HistoryInfoRecord* rows, int n, const char* exportName, const char* localName);

// Rows enter the table under the mutex of run-time appends: a module
// registering a history mark on another thread adds records meanwhile.
int loadRows(HistoryInfoRecord* rows, int n, const char* exportName, const char* localName)
{
    if (WaitForMutex(hHistoryCycleMutex, -1) != 0) return 132;
    const int code = loadRowsLocked(rows, n, exportName, localName);
    ReleaseSystemMutex(hHistoryCycleMutex);
    return code;
}

// Adds the rows meant for this module and export name. A row that is illegal or refused is skipped
// and the next one tried; only lack of memory ends the loading. With the limit at 100 and an empty
// table, 80 rows raise it to 180, while 50 leave it unchanged.
int loadRowsLocked(HistoryInfoRecord* rows, int n, const char* exportName, const char* localName)
{
    // A large configuration sizes a table that holds no record yet (it may
    // exist already, made by an empty file read before).
    if (nHistoryRecords.load() == 0 && n > maxHistoryRecords.load() / 2)
        maxHistoryRecords.store(n + addHistoryCapacity.load());
    if (ensureCapacity(1) != 0) return 60;
    int result = 0;
    for (int i = 0; i < n && nHistoryRecords.load() < maxHistoryRecords.load(); ++i) {
        HistoryInfoRecord& row = rows[i];
        // The local name is compared with case over six characters. The export name is compared
        // without case, and only when the row gives one, so a row without it fits any server.
        if (localName != nullptr && localName[0] && std::strncmp(row.localName, localName, 6) != 0) continue;
        if (row.exportName[0] && exportName != nullptr && strnicmp(row.exportName, exportName, 32) != 0) continue;
        HistorySpecStruct spec{};
        const int flags = parseTolerance(row.tolerance, &spec.tolerancePct, &spec.toleranceAbs);
        int format = 0;
        char tag[16] = {};
        if (row.format[0]) {
            char ftext[64];
            std::snprintf(ftext, sizeof ftext, "%s", row.format);
            // A structure format carries its tag behind a dot, as in "NAME.TAG": the tag is copied
            // first, then the text is cut so that only the format name is looked up.
            if (char* dot = std::strchr(ftext, '.')) {
                std::snprintf(tag, sizeof tag, "%s", dot + 1);
                *dot = 0;
            }
            format = GetFormatFromString(ftext);
        }
        if (row.format[0] == 0 || format <= 0 || !isAllowedHistoryFormat(format)) {
            feclogEx(kLogError, "HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] : illegal format", row.index, row.index,
                     row.localName, row.device, row.property);
            continue;
        }
        if (format == FMT_STRUCT && tag[0] == 0) {
            feclog("HIST: structure format given without tag!");
            continue;
        }
        if (format != FMT_STRUCT) tag[0] = 0;
        spec.redirection = row.remoteServer[0] ? row.remoteServer : nullptr;
        spec.pollingRate = row.pollingRate;
        spec.archiveRate = row.archiveRate;
        spec.depthShort = row.shortDepth;
        spec.heartbeat = row.heartbeat;
        int months = 0, days = 0;
        parseLongDepth(row.longDepth, &months, &days);
        // Packs months and days the way setLongDepth takes them apart, keeping -1 whole as the
        // marker for a negative depth.
        spec.depthLong = months < 0 ? -1 : (months & 0xffff) | ((days & 0x1f) << 16);
        // Read again for each row, because the count has moved only if the previous row was
        // published.
        const int slot = nHistoryRecords.load();
        const int code = addHistoryItem(slot, row.localName, row.property, row.device, tag[0] ? tag : nullptr,
                                        row.dataLength, format, row.index, &spec, flags);
        if (code == 0) {
            publishRecord();
            // The record archives only while its filter holds; one that
            // cannot be applied leaves the record recording without it.
            if (row.filter[0] != 0) {
                const int fc = ApplyHistoryFilter(row.index, row.filter);
                if (fc != 0)
                    feclogEx(kLogError, "HIST: could not apply filter %.256s to record %d : %.32s", row.filter,
                             row.index, cc2str(fc));
            }
        } else if (code == 60) {
            result = 60;
            break;
        }
    }
    return result;
}

} // namespace

// Takes the entries from fec.xml when its list is present, and from history.csv otherwise. With a
// local name the module's own subdirectory is tried first, then the common directory. Returns 38
// when the configuration is set in code, and 42 when no usable file was found.
int LoadHistoryInformation(const char* fileName, const char* exportName, const char* localName)
{
    if (fileName == nullptr) return 20;
    if (server::gKospConfigurationCoded.load() != 0 || hooks::configurationCoded() != 0) return 38;
    // Remembers where the new records begin, so files are made only for them and the cycle is
    // adjusted only when something was added.
    const int before = nHistoryRecords.load();
    int code = 42;
    auto* list = hooks::usesXmlConfiguration() ? static_cast<XMLList*>(hooks::fecInfoList()) : nullptr;
    if (list != nullptr) {
        feclog("HIST: looking in fec.xml for local history configurations ...");
        HistoryInfoRecord* rows = nullptr;
        const int n = populateHRS(gFecName, list, &rows);
        // A negative count carries an error code, so -60 is returned as 60.
        code = n < 0 ? -n : loadRows(rows, n, exportName, localName);
        std::free(rows);
    } else {
        char home[256];
        kosp::detail::copyFecHome(home, sizeof home);
        if (localName != nullptr && localName[0]) {
            char dir[300];
            std::snprintf(dir, sizeof dir, "%.128s%.6s%c", home, localName, '/');
            feclog("HIST: looking in %.128s%.32s for local history configurations ...", dir, fileName);
            code = csvReadFile(dir, fileName, &csvHistoryInfoDb, nullptr);
            // Without a file of its own the module takes the common one,
            // unless common files are ignored.
            if (code != 0 && ignoreCommonDbFiles.load() != 0) {
                // The storage is a shared static object: it is freed and cleared on each way out
                // and before a second reading, so that no rows are left over or freed twice.
                std::free(csvHistoryInfoDb.storage);
                csvHistoryInfoDb.storage = nullptr;
                return 42;
            }
        }
        // Reached both when there is no local name, as the code still holds 42, and when the
        // module's own file could not be read.
        if (code != 0) {
            std::free(csvHistoryInfoDb.storage);
            csvHistoryInfoDb.storage = nullptr;
            feclog("HIST: looking in %.128s%.32s for local history configurations ...", home, fileName);
            code = csvReadFile(home[0] ? home : nullptr, fileName, &csvHistoryInfoDb, nullptr);
        }
        if (code == 0)
            code = loadRows(static_cast<HistoryInfoRecord*>(csvHistoryInfoDb.storage), csvHistoryInfoDb.recordsRead,
                            exportName, localName);
        std::free(csvHistoryInfoDb.storage);
        csvHistoryInfoDb.storage = nullptr;
    }
    if (nHistoryRecords.load() > before) {
        if (useStandardFileSet.load()) {
            feclog("HIST: using standard non-fragmented history files at initialization");
            for (int i = before; i < nHistoryRecords.load(); ++i)
                if (hstRecord(i)->useStdFiles) makeFilesForRecord(i);
        }
        adjustCycleForHistory();
    }
    // 42 is returned without a message, since a server may well have no history configuration.
    if (code != 0 && code != 42) feclog("HIST: %s : %.32s", fileName, cc2str(code));
    return code;
}

// Does its work once per module and returns 0 on later calls, so AppendHistoryInformationEx can
// call it each time. The order matters: home path, then the choice of file kind, then the records,
// then the static repository that is derived from the home.
int historyInit(const char* exportName, const char* localName)
{
    if (ServerExitCondition.load() != 0) return 0;
    if ((exportName == nullptr || !exportName[0]) && (localName == nullptr || !localName[0])) return 0;
    {
        std::lock_guard<std::mutex> lock(gModulesLock);
        const std::string key = localName != nullptr ? std::string(localName, strnlen(localName, 6)) : "";
        // The module is marked before loading starts, so a load that fails is not repeated until
        // freeHstMemory clears the set.
        if (!gInitializedModules.insert(key).second) return 0;
    }
    gServerCycleState.store(12);
    feclog("HIST: initializing local history subsystem for module %s", localName != nullptr ? localName : "(null)");
    // Shared by all modules: the first one settles the home, later ones find it done.
    if (history_home_done.load() == 0) {
        fixHistoryRepository();
        history_home_done.store(1);
        feclog("HISTORY HOME : %s", arcDbPath);
    }
    char home[130];
    copyHistoryHome(home, sizeof home);
    fsBlocksFree.store(getAvailableDiskSpaceInBlocks(home));
    feclog("HIST: file system has %lu free blocks", fsBlocksFree.load());
    const char* v = std::getenv("KOSP_HISTORY_FREE_BLOCKS");
    if (v == nullptr) v = std::getenv("HISTORY_FREE_BLOCKS");
    if (v != nullptr) {
        gMinFreeBlocks.store(std::strtoul(v, nullptr, 10));
        feclog("HIST: set minimum free disk free space to %lu from environment", gMinFreeBlocks.load());
    }
    // A choice already made is kept. Otherwise standard files found on disk decide, and only then
    // the environment. This must come before the records are loaded, as each one copies the choice
    // into useStdFiles.
    if (useStandardFileSet.load() == 0) {
        if (checkForStandardFiles()) {
            useStandardFileSet.store(1);
        } else if (checkForStandardFilesEnvironment()) {
            useStandardFileSet.store(1);
        } else {
            feclog("HIST: not using standard non-fragmented history files");
        }
    }
    if (const char* x = std::getenv("KOSP_HISTORY_EXTRA_LOGGING")) gHstExtraLogging.store(std::atoi(x));
    if (envBool("KOSP_HISTORY_NOPOI")) {
        gHstExcludePoi.store(1);
        feclog("HIST: Points of interest file will not be kept according to environment");
    }
    if (envBool("KOSP_HISTORY_DEACTIVATE_ON_ERROR")) {
        gHstDeactivateOnError.store(1);
        feclog("HIST: access error will deactivate record according to environment");
    }
    if (const char* w = std::getenv("KOSP_HISTORY_LATE_ADDITION_WINDOW")) {
        // Any text beginning with "INFINIT", in either case, removes the limit; other text is read
        // as seconds.
        gLclHstLateAdditionWindow.store(strnicmp(w, "INFINIT", 7) == 0 ? -1 : std::atoi(w));
        feclog("HIST: set late addition window to %d seconds from environment", gLclHstLateAdditionWindow.load());
    }
    if (const char* a = std::getenv("KOSP_HISTORY_AUTOREMOVE_UNSYNCHRONIZED")) {
        gAutoRemoveUnsynchronized.store(strtobool(a) ? 1 : 0);
        feclog("HIST: set AutoRemoveUnsynchronizedHistories to %s from environment",
               gAutoRemoveUnsynchronized.load() ? "TRUE" : "FALSE");
    }
    int code = LoadHistoryInformation("history.csv", exportName, localName);
    // The directory is made only when there is something to record. A failure here replaces the
    // code of the loading with 21.
    if (nHistoryRecords.load() > 0 && !makeHistoryHomeDirectory()) code = 21;
    fixHistoryStaticRepository();
    char saved[130];
    copyHistoryStaticRepository(saved, sizeof saved);
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    // Goes over the whole table, not just this module's records; those already marked are not
    // looked up again.
    for (int i = 0; i < n; ++i) {
        HstTblEntry* r = hstRecord(i);
        if (!r->hasSavedFiles && checkForSavedFiles(r->recordIndex)) {
            r->hasSavedFiles = 1;
            feclog("HIST: found long-term history files in saved area %.128s", saved);
        }
    }
    return code;
}

int checkForStandardFilesEnvironment()
{
    if (!envBool("KOSP_HISTORY_ALLOC_FILESET", "HISTORY_ALLOC_FILESET")) return 0;
    feclog("HIST: environment variable set to allocate standard non-fragmented history files in history home");
    return 1;
}

// Empties the table and makes the subsystem ready for a fresh historyInit. All record pointers
// obtained earlier become invalid, so nothing may still be using one.
void freeHstMemory()
{
    WaitForMutex(hHistoryTableMutex, -1);
    const int n = nHistoryRecords.load();
    feclog("freeing local history table (%d records)", n);
    // The count drops to 0 before any memory goes, so loops that start from now on find no
    // records.
    nHistoryRecords.store(0, std::memory_order_release);
    // A table filled again writes its manifests anew.
    gHstMfDumped.store(0);
    // Capacity goes to 0 ahead of the blocks, which makes hstRecord answer null for slots whose
    // memory is about to be freed.
    const int capacity = gCapacity.exchange(0);
    for (int b = 0; b * kBlockRecords < capacity; ++b) {
        HstTblEntry* block = gBlocks[b].exchange(nullptr);
        if (block == nullptr) continue;
        for (int i = 0; i < kBlockRecords; ++i) {
            HstTblEntry* r = block + i;
            if (r->hasDataPool && r->samples != nullptr) {
                auto* pool = static_cast<HstPoolEntry*>(r->samples);
                // Inclusive because of the extra pool entry. The buffers must go before the array
                // that points to them, which is freed next.
                for (int k = 0; k <= r->depthShort; ++k) std::free(pool[k].buffer);
            }
            std::free(r->samples);
            std::free(r->timeStamps);
            std::free(r->sysStamps);
            std::free(r->usrStamps);
            std::free(r->members);
            std::free(r->redirection);
        }
        std::free(block);
    }
    freeOutdatedFileList();
    // The next historyInit looks the home up again, so a path set through the API before this call
    // has to be set anew to stay in force.
    history_home_done.store(0);
    {
        std::lock_guard<std::mutex> lock(gHomeLock);
        gHomeFixed = false;
        gStaticFixed = false;
    }
    {
        std::lock_guard<std::mutex> lock(gModulesLock);
        gInitializedModules.clear();
    }
    ReleaseSystemMutex(hHistoryTableMutex);
}

// The manifest goes first, so a property recorded before gets its old number back and with it its
// old files. Otherwise the answer is one above the highest number known.
int FindAvailableHistoryIndex(const char* module, const char* property, const char* device, int format,
                              int dataLength)
{
    const int fromManifest = findRecordIndexInHstManifest(module, property, device, format, dataLength);
    if (fromManifest > 0) return fromManifest;
    int largest = gLargestIndexSeen.load();
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) largest = std::max(largest, hstRecord(i)->recordIndex);
    // Automatic numbers start above 100, leaving the low ones to configured records: with no
    // records the answer is 101, with a highest of 5 it is 106.
    if (largest < 100) largest += 100;
    // Stored right away, so the next call gives another number even if this record is never added.
    gLargestIndexSeen.store(largest + 1);
    return largest + 1;
}

// Adds one record at run time, after checking that the module exists and has the property for this
// device. 135 is also returned when an existing record was merely updated, so callers should not
// take it as a plain failure.
int AppendHistoryInformationEx(const char* module, const char* property, const char* device, int dataLength,
                               int format, int recordIndex, const HistorySpecStruct* spec, int flags)
{
    if (module == nullptr || property == nullptr || device == nullptr || spec == nullptr) return 20;
    if (ServerExitCondition.load() != 0) return 90;
    if (!isAllowedHistoryFormat(format)) return 2;
    server::ExportListEntry* e = server::getExportListItem(module);
    if (e == nullptr) return 36;
    // The module must have the property for this device.
    const server::PropertyListStruct* prp = server::GetPropertyListStruct(module, property, device);
    if (prp == nullptr) return 36;
    char tag[16];
    std::memcpy(tag, prp->tagOut, sizeof tag);
    if (dataLength < 1) return 14;
    // A negative index asks for an automatic one.
    if (recordIndex < 0) recordIndex = FindAvailableHistoryIndex(module, property, device, format, dataLength);
    // Comes before the mutex is taken, because loading the module's configured rows takes that
    // same mutex itself. Configured records thus get their slots ahead of this one.
    historyInit(e->exportName, e->localName);
    makeHistoryHomeDirectory();
    if (ensureCapacity(1) != 0) return 60;
    if (WaitForMutex(hHistoryCycleMutex, -1) != 0) return 132;
    int code = 0;
    // Read under the mutex, otherwise two appends could fill the same slot.
    const int slot = nHistoryRecords.load();
    if (slot >= maxHistoryRecords.load()) maxHistoryRecords.fetch_add(addHistoryCapacity.load());
    if (ensureCapacity(slot + 1) != 0) code = 74;
    if (code == 0) {
        const int window = gLclHstLateAdditionWindow.load();
        // Decided before the record is built, since addHistoryItem reads the latch. With the
        // default window of 900, an append 901 seconds after the start marks this record and all
        // later ones as late.
        if (!gIsLclHstLateAddition.load() && window >= 1 &&
            detail::historyNow() - gSystemStartupTime.load() > window) {
            gIsLclHstLateAddition.store(1);
            feclog("HIST: now marking appended history records as LATE");
        }
        code = addHistoryItem(slot, module, property, device, tag[0] ? tag : nullptr, dataLength,
                              format, recordIndex, spec, flags);
        if (code == 0) {
            // Published before its files are made, in the same order as at start-up.
            publishRecord();
            if (hstRecord(slot)->useStdFiles) makeFilesForRecord(slot);
            adjustCycleForHistory();
            // The manifest is rewritten only if one was written already; before that, the first
            // dump will include this record anyway.
            if (gHstMfDumped.load()) dumpHistoryManifest(module, 0);
        }
    }
    ReleaseSystemMutex(hHistoryCycleMutex);
    // 135 has been logged in detail by addHistoryItem, so it is not reported again.
    if (code != 0 && code != 135)
        feclog("HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] : %.32s", recordIndex, recordIndex, module, device, property,
               cc2str(code));
    return code;
}

int AppendHistoryInformation(const char* module, const char* property, const char* device, int dataLength,
                             int format, int recordIndex, const HistorySpecStruct* spec)
{
    return AppendHistoryInformationEx(module, property, device, dataLength, format, recordIndex, spec, 0);
}

// --- Settings ---
int SetHistoryLateAddtionWindow(int seconds)
{
    // Every negative value is stored as -1, the mark for a window that never ends.
    gLclHstLateAdditionWindow.store(seconds < 0 ? -1 : seconds);
    feclog("HIST: set local history late addition window to %d %s via API\n", seconds, seconds < 0 ? "(infinite) " : "");
    return 0;
}
int GetHistoryLateAdditionWindow() { return gLclHstLateAdditionWindow.load(); }
int SetExcludePointsOfInterest(int flag)
{
    gHstExcludePoi.store(flag);
    if (flag) feclog("HIST: Points of interest file will not be kept according to API Call");
    return 0;
}
int GetExcludePointsOfInterest() { return gHstExcludePoi.load(); }
int SetHistoryDeactivateOnError(int flag) { gHstDeactivateOnError.store(flag); return 0; }
int GetHistoryDeactivateOnError() { return gHstDeactivateOnError.load(); }
// Overrides the lookup in fixHistoryRepository, so it should run before historyInit. A null path
// changes nothing and still returns 0. A static repository that is already settled does not follow
// the new home.
int SetHistoryFilesRepository(const char* path)
{
    if (path == nullptr) return 0;
    std::lock_guard<std::mutex> lock(gHomeLock);
    normalizeRepository(arcDbPath, path);
    gHomeFixed = true;
    feclog("HISTORY HOME repository %.128s set by API", arcDbPath);
    return 0;
}
// Returns the live buffer, not a copy, so the text changes with a later setting; copyHistoryHome
// gives a stable copy.
const char* GetHistoryFilesRepository() { return arcDbPath; }
// Raises the flag that keeps fixHistoryStaticRepository from replacing this path with SAVED under
// the home.
int SetHistoryStaticFilesRepository(const char* path)
{
    if (path == nullptr) return 0;
    std::lock_guard<std::mutex> lock(gHomeLock);
    normalizeRepository(arcDbPathSaved, path);
    gStaticFixed = true;
    feclog("HISTORY static repository set to %.128s by API", arcDbPathSaved);
    return 0;
}
const char* GetHistoryStaticFilesRepository() { return arcDbPathSaved; }
// Zero and negative values are ignored, yet 0 is returned in any case. Loading an empty table from
// a large configuration may still raise the limit.
int SetMaximumHistoryTableRecords(int n) { if (n > 0) maxHistoryRecords.store(n); return 0; }
int SetStandardSpillOverSize(int n) { if (n >= 0) stdWorstCaseSpillOver.store(n); return 0; }
int GetStandardSpillOverSize() { return stdWorstCaseSpillOver.load(); }
int SetMinimumDiskSpaceInBlocks(unsigned long n)
{
    gMinFreeBlocks.store(n);
    feclog("HIST: set minimum free disk free space to %lu from API", n);
    return 0;
}
// Applies to records added from now on; existing ones keep the file kind fixed in their own
// useStdFiles.
int SetUseStandardHistoryFiles(int flag)
{
    useStandardFileSet.store(flag);
    if (flag) feclog("HIST: API set to allocate standard non-fragmented history files in history home");
    return 0;
}
// For a known record it reports that record's own flag. For an unknown index it tells what a new
// record would get, and in doing so may set the late-addition latch, so this query can change
// state.
int GetUseStandardHistoryFiles(int recordIndex)
{
    const int slot = getHstTblEntryFromRecordIndex(recordIndex);
    if (slot >= 0) return hstRecord(slot)->useStdFiles;
    if (gIsLclHstLateAddition.load()) return 0;
    const int window = gLclHstLateAdditionWindow.load();
    if (window >= 0 && detail::historyNow() - gSystemStartupTime.load() > window) {
        gIsLclHstLateAddition.store(1);
        return 0;
    }
    return useStandardFileSet.load();
}
int SetAllowOverloadedConcurrentLocalHistories(int flag) { gAllowOverloadedConcurrentLocalHistories.store(flag); return 0; }
int GetAllowOverloadedConcurrentLocalHistories() { return gAllowOverloadedConcurrentLocalHistories.load(); }
int SetAutoRemoveUnsynchronizedHistories(int flag) { gAutoRemoveUnsynchronized.store(flag); return 0; }
int GetAutoRemoveUnsynchronizedHistories() { return gAutoRemoveUnsynchronized.load(); }
int SetPointsOfInterestRangeFactor(float f)
{
    // Held within 0.1 and 100; values outside are moved to the nearer limit without an error.
    gPoiRangeFactor = f < 0.1f ? 0.1f : f > 100.0f ? 100.0f : f;
    return 0;
}
int SetPointsOfInterestToleranceFactor(float f)
{
    // Values below 2 are raised to 2; there is no upper limit.
    gPoiToleranceFactor = f < 2.0f ? 2.0f : f;
    return 0;
}

// Connects the table to the rest of the server through hooks, so the server code calls it without
// depending on this module. Installing only stores the functions; nothing is read or allocated
// until a hook is called.
void installLocalHistory()
{
    hooks::scavengerTask.install(scvThreadTask);
    hooks::historyKeepsHistReads.install([](const char* property) {
        // When overloaded concurrent histories are allowed the answer is always 0; otherwise it
        // tells whether the property is recorded here.
        return gAllowOverloadedConcurrentLocalHistories.load() ? 0 : isPrpInHistoryTable(property);
    });
    hooks::historyHome.install([]() -> const char* {
        // One buffer per thread, so the returned pointer stays good after the lambda ends and
        // until the same thread asks again.
        static thread_local char home[256];
        copyHistoryHome(home, sizeof home);
        return home;
    });
    hooks::historyInit.install(
        [](server::ExportListEntry* e) { historyInit(e->exportName, e->localName); });
    hooks::freeHstMemory.install(freeHstMemory);
    // The history home named by the server's configuration (fecid.csv, fec.xml).
    hooks::setHistoryHome.install([](const char* path) { return SetHistoryFilesRepository(path); });
    hooks::registerHistoryMark.install([](server::ExportListEntry* e, server::PropertyListStruct* p) {
        HistorySpecStruct spec{};
        spec.depthShort = 0;
        // Default settings: polling and archiving once a second, a
        // ring of 600 samples, one month of long-term files.
        spec.pollingRate = 1000;
        spec.archiveRate = 1000;
        spec.depthShort = 600;
        spec.depthLong = 1;
        spec.heartbeat = 900;
        // The index -1 requests an automatic number. The result is not passed on, so a failure
        // shows only in the log.
        AppendHistoryInformation(e->localName, p->name, "#0", static_cast<int>(p->sizeOut), p->formatOut, -1, &spec);
    });
}

namespace detail {
// Puts the table and the settings listed here back to their starting values. The
// points-of-interest factors and an injected clock are not restored here.
void resetHistory()
{
    freeHstMemory();
    resetHistoryFiles();
    maxHistoryRecords.store(100);
    addHistoryCapacity.store(100);
    minHistoryPollingRate.store(1000);
    stdWorstCaseSpillOver.store(1000);
    gLclHstLateAdditionWindow.store(900);
    gIsLclHstLateAddition.store(0);
    useStandardFileSet.store(0);
    useMinimalStorage.store(0);
    useMonthlyHistoryFiles.store(0);
    gLargestIndexSeen.store(0);
    gMinFreeBlocks.store(0);
    gHstMfDumped.store(0);
    // Taken only now, because freeHstMemory locks the same non-recursive mutex and would block if
    // it were already held.
    std::lock_guard<std::mutex> lock(gHomeLock);
    arcDbPath[0] = 0;
    arcDbPathSaved[0] = 0;
}
} // namespace detail

} // namespace kosp::history
