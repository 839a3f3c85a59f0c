/*
 * Keeps the long-term history files and the manifests that describe them in step with the record
 * table. Each module has its hstmf.csv, which is written from the table and searched for a
 * record's index, while historymf.csv in the history home lists the records of several servers and
 * is merged on update. Both are written through ManifestLine, so their cells are quoted alike. The
 * rest removes or resets data files: by day for an outdated name, by record when the channel order
 * has changed, and by age when disk space runs short. The scavenger takes its limits from shared
 * atomics, so these must be set before its task runs.
 */
#include "kosp/services/history/history_maintenance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/net/csv.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/threads.h"
#include "kosp/server/config/manifests.h"
#include "kosp/runtime/modes.h"
#include "kosp/server/model/model.h"
#include "kosp/services/history/history_files.h"
#include "kosp/services/history/history_table.h"

namespace kosp::history {

std::atomic<int> gHstMfDumped{0};
// Cleared when the scavenger task starts and again when a scan ends, so a direct call of
// scavengeOlderLTSFiles clears it too.
std::atomic<int> gScavengePending{0};
// Cut-off handed to the scan: a file modified at or after this time is not removed, however little
// space is left.
std::atomic<time_t> gScavengeBefore{0};

namespace {

// When set, it answers in place of statfs; null restores the real query.
std::atomic<unsigned long (*)(const char*)> gFreeBlocksProbe{nullptr};

// No separator is added, so the history home must end with one. At most 128 plus 32 characters are
// written, which fits the 200-byte buffers of the callers.
void homePath(char* out, size_t size, const char* name)
{
    char home[130];
    copyHistoryHome(home, sizeof home);
    std::snprintf(out, size, "%.128s%.32s", home, name);
}

// Long depth for a manifest: months, ".days" when there are days.
void longDepthText(char* out, int months, int days)
{
    // 3 months and 5 days give "3.5", 3 months alone "3". The callers' buffers must hold the 16
    // bytes assumed here.
    if (days > 0)
        std::snprintf(out, 16, "%d.%d", months, days);
    else
        std::snprintf(out, 16, "%d", months);
}

// Joins the format name and the record's tag with a dot. findRecordIndexInHstManifest cuts the
// cell at that dot again, so a change of separator must be made in both places.
void formatText(char* out, const HstTblEntry* r)
{
    const char* name = GetFormatAsString(r->format + 512);
    if (r->tag[0])
        std::snprintf(out, 64, "%.16s.%.16s", name, r->tag);
    else
        std::snprintf(out, 64, "%.16s", name);
}

// A manifest line: cells joined by ", ", names holding a comma quoted.
class ManifestLine {
public:
    // A null value becomes an empty cell, so the cells after it stay in their columns. Returning
    // the object lets a row be written as one chained expression on a temporary, which lives until
    // write() has finished.
    ManifestLine& text(const char* value, int width)
    {
        separate();
        server::detail::appendCsvCell(line_, sizeof line_, value != nullptr ? value : "", width);
        return *this;
    }
    ManifestLine& number(int value)
    {
        separate();
        // The line is kept terminated, so strlen finds the end and at least one byte is left for
        // snprintf, which cuts the number rather than write past the buffer.
        const size_t used = std::strlen(line_);
        std::snprintf(line_ + used, sizeof line_ - used, "%d", value);
        return *this;
    }
    bool write(FILE* f)
    {
        std::strncat(line_, "\n", sizeof line_ - std::strlen(line_) - 1);
        return std::fputs(line_, f) >= 0;
    }

private:
    void separate()
    {
        // strncat adds a terminator beyond its count, hence the extra 1 taken off the space left.
        if (!first_) std::strncat(line_, ", ", sizeof line_ - std::strlen(line_) - 1);
        first_ = false;
    }
    char line_[512] = {};
    bool first_ = true;
};

// One historymf.csv line.
struct HstMfRecord {
    // The CSV reader fills these fields through the offsets in the column table below, so a change
    // of type or length here needs the matching change there.
    char fecName[17];
    char localName[8];
    int32_t port;
    int32_t index;
    int32_t stdFiles;
    char property[64];
    char device[64];
    int32_t dataLength;
    char format[16];
    char depthLong[16];
    int32_t bigEndian;
};

// The names must match the header line that updateHstHomeManifest writes, or its own output could
// not be read back by column. The third value from the end is the field's place in HstMfRecord.
CsvColumn csvHstMfColumns[] = {
    {"FecName", "", -1, 516, 16, offsetof(HstMfRecord, fecName), nullptr, 0},
    {"LocalName", "", -1, 516, 8, offsetof(HstMfRecord, localName), nullptr, 0},
    {"Port", "0", -1, 515, 1, offsetof(HstMfRecord, port), nullptr, 0},
    {"Index", "0", -1, 515, 1, offsetof(HstMfRecord, index), nullptr, 0},
    {"StdFiles", "0", -1, 515, 1, offsetof(HstMfRecord, stdFiles), nullptr, 0},
    {"Property", "", -1, 516, 64, offsetof(HstMfRecord, property), nullptr, 0},
    {"Device", "", -1, 516, 64, offsetof(HstMfRecord, device), nullptr, 0},
    {"DataLength", "0", -1, 515, 1, offsetof(HstMfRecord, dataLength), nullptr, 0},
    {"Format", "", -1, 516, 16, offsetof(HstMfRecord, format), nullptr, 0},
    {"LongDepth", "", -1, 516, 16, offsetof(HstMfRecord, depthLong), nullptr, 0},
    {"BigEndian", "FALSE", -1, 545, 1, offsetof(HstMfRecord, bigEndian), nullptr, 0},
};

} // namespace

// The 11 is the number of entries in csvHstMfColumns and must grow with it. The descriptor also
// holds the rows read, so it is shared state: whoever reads through it frees storage and sets it
// to null afterwards.
CsvDb csvHstMfDb = {csvHstMfColumns, 11, 0, csvStdInit, csvStdIterator, csvStdExit,
                    0, nullptr, sizeof(HstMfRecord), kCsvInternal};

namespace detail {
void setFreeBlocksProbe(unsigned long (*probe)(const char*)) { gFreeBlocksProbe.store(probe); }
} // namespace detail

// Gives the blocks available to unprivileged users, in the file system's own block size, so the
// minimum it is compared with must use the same unit.
unsigned long getAvailableDiskSpaceInBlocks(const char* path)
{
    if (path == nullptr) return 0;
    if (auto probe = gFreeBlocksProbe.load()) return probe(path);
    struct statfs st{};
    if (statfs(path, &st) != 0) {
        feclog("HIST: cannot get available disk space : %s", SystemGetLastErrorString());
        // An unknown amount is reported as exactly the minimum. The scavenger then finds its goal
        // met and deletes nothing because of a failed query.
        return gMinFreeBlocks.load();
    }
    return static_cast<unsigned long>(st.f_bavail);
}

const char* getStrToleranceForManifest(float absolute, float relative)
{
    // One buffer per thread: the text is valid until the same thread calls again, so use or copy
    // it first.
    static thread_local char text[256];
    text[0] = 0;
    if (absolute > 0) std::snprintf(text, sizeof text, "%g", static_cast<double>(absolute));
    // The relative part is a fraction shown in percent. With 0.5 absolute and 0.1 relative the
    // text is "0.5 + 10%"; with the relative part alone it is "10%", and with neither it is "0".
    if (relative > 0) {
        const size_t n = std::strlen(text);
        std::snprintf(text + n, sizeof text - n, "%s%g%c", n > 0 ? " + " : "", static_cast<double>(relative) * 100.0,
                      '%');
    }
    if (text[0] == 0) std::strcpy(text, "0");
    return text;
}

// A null or empty module writes the records of all modules into one file. Returns 21 when the file
// can't be opened or a row or the final flush fails.
int dumpHistoryManifest(const char* module, int debug)
{
    const bool all = module == nullptr || module[0] == 0;
    // Beside the module's other manifests (prpmf.csv, devmf.csv).
    FILE* f = server::getMfFile(all ? nullptr : module, "w", "hstmf.csv");
    if (f == nullptr) return 21;
    std::fputs("Index, LocalName, Property, Device, DataLength, Format, Heartbeat, PollingRate, ArchiveRate, Tolerance, "
               "ShortDepth, LongDepth\n",
               f);
    bool ok = true;
    // The acquire load comes before the records are read, and the count is taken once, so records
    // added during the dump are left for the next one.
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const HstTblEntry* r = hstRecord(i);
        if (!all && std::strncmp(r->module, module, 6) != 0) continue;
        char format[64], depth[16];
        formatText(format, r);
        longDepthText(depth, r->depthLongMonths, r->depthLongDays);
        // The write stands left of "&& ok", so later rows are still written after one has failed,
        // while the failure is remembered.
        ok = ManifestLine()
                 .number(r->recordIndex)
                 .text(r->module, 6)
                 .text(r->property, 64)
                 .text(r->device, 64)
                 .number(r->dataLength)
                 .text(format, 33)
                 .number(r->heartbeat)
                 .number(r->pollingRate)
                 .number(r->archiveRate)
                 .text(getStrToleranceForManifest(r->toleranceAbs, r->tolerancePct), 64)
                 .number(r->depthShort)
                 .text(depth, 16)
                 .write(f) &&
             ok;
    }
    // fclose is called first so that the file is closed even after an error; it also reports data
    // that could not be flushed.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return 21;
    if (debug) dbglog("local history manifest written");
    return 0;
}

// Returns the index from the first row that agrees in module, property, device, format and data
// length, or -1 when none does.
int findRecordIndexInHstManifest(const char* module, const char* property, const char* device, int format,
                                 int dataLength)
{
    if (module == nullptr || property == nullptr || device == nullptr) return 20;
    FILE* f = server::getMfFile(module, "r", "hstmf.csv");
    // Holds the reason for the warning at the end: 42 without a file or header line, 50 when a
    // column is absent. It is 0 once the header is complete, so a record that is merely not listed
    // gives -1 without a warning.
    int missing = 42;
    int result = -1;
    if (f != nullptr) {
        char line[256];
        int cols[6] = {-1, -1, -1, -1, -1, -1};
        bool header = false;
        missing = 0;
        while (std::fgets(line, sizeof line, f) != nullptr) {
            line[std::strcspn(line, "\r\n")] = 0;
            const char* t = line;
            while (*t == ' ' || *t == '\t') ++t;
            // Blank and comment lines are skipped before the header test, so the first line with
            // content is taken as the header.
            if (*t == 0 || *t == '#' || *t == '%' || *t == ';') continue;
            if (!header) {
                header = true;
                const char* names[6] = {"LOCALNAME", "PROPERTY", "DEVICE", "FORMAT", "DATALENGTH", "INDEX"};
                for (int c = 0; c < 6; ++c) {
                    char copy[256];
                    // Each search gets a fresh copy, so the header stays whole for the next name
                    // whatever findcol does to its argument.
                    std::snprintf(copy, sizeof copy, "%s", line);
                    cols[c] = findcol(copy, names[c]);
                    if (cols[c] < 0) missing = 50;
                }
                if (missing) break;
                continue;
            }
            char cell[6][72];
            bool ok = true;
            for (int c = 0; c < 6 && ok; ++c) ok = getColumnStr(cols[c], line, cell[c], sizeof cell[c]) == 0;
            if (!ok) continue;
            for (auto& c : cell) strtrm(c);
            if (std::strncmp(cell[0], module, 6) != 0 || std::strncmp(cell[1], property, 64) != 0 ||
                std::strncmp(cell[2], device, 64) != 0)
                continue;
            char fmt[72];
            std::snprintf(fmt, sizeof fmt, "%s", cell[3]);
            // Drops the tag that formatText put after the dot; the tag takes no part in the match.
            if (char* dot = std::strchr(fmt, '.')) *dot = 0;
            // Formats are compared without multiples of 256, so 5 and 517 count as the same. The
            // manifest is written with 512 added to the format, which this cancels.
            if (GetFormatFromString(fmt) % 256 != format % 256) continue;
            if (std::atoi(cell[4]) != dataLength) continue;
            result = std::atoi(cell[5]);
            break;
        }
        std::fclose(f);
        if (!header) missing = 42;
    }
    if (missing && result < 0)
        feclogEx(kLogWarn, "HIST: cannot find record index for %.6s/%.64s[%.64s] %d %.32s value(s) in manifest: %.32s", module,
               device, property, dataLength, GetFormatAsString(format), cc2str(missing));
    return result;
}

// Does its work on one call in a hundred and returns -1 on the others; otherwise it returns the
// number of files removed, not counting the "pi" files.
int removeOutdatedLTSFile(const char* oldName, int days, int dayDepth)
{
    static std::atomic<int> stagger{-1};
    int s = stagger.load();
    // The first call takes its starting count from the clock. If that gives 41, the call makes it
    // 42 and returns, and the 59th call is the first to reach 0 and remove files.
    if (s < 0) s = static_cast<int>(detail::historyNow() % 100);
    s = (s + 1) % 100;
    stagger.store(s);
    if (s != 0) return -1;
    // The day digits are characters 6 and 7 and the rest is copied from 8 on, so a shorter name
    // can't be used as a pattern.
    if (oldName == nullptr || std::strlen(oldName) < 9) return 0;
    int removed = 0;
    // With a depth in days, the days before the given one go: 10 removes 1 to 9, and 1 removes
    // none. Otherwise the whole month goes, and days without a file simply fail to unlink.
    const int lastDay = dayDepth >= 1 ? days - 1 : 31;
    for (int d = 1; d <= lastDay; ++d) {
        char name[6 + 11 + 24 + 1];
        // For "ar240115.1a" and day 3 this gives "ar240103.1a"; the file beside it is then
        // "pi240103.1a".
        std::snprintf(name, sizeof name, "%.6s%02d%.24s", oldName, d, oldName + 8);
        char path[200];
        homePath(path, sizeof path, name);
        if (unlink(path) == 0) ++removed;
        name[0] = 'p';
        name[1] = 'i';
        homePath(path, sizeof path, name);
        unlink(path);
    }
    if (removed > 0) feclog("HIST: removed %d files from long term storage", removed);
    return removed;
}

// Finds the record's files by the hex index after the last dot, for example ".1a" for record 26.
// Returns how many names matched, whether or not each could be removed; -90 during shutdown, -63
// without a record.
int resetLTSFiles(HstTblEntry* rec)
{
    if (ServerExitCondition.load() != 0) return -90;
    if (rec == nullptr) return -63;
    char home[130];
    copyHistoryHome(home, sizeof home);
    DIR* d = opendir(home);
    if (d == nullptr) return 0;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(rec->recordIndex));
    int n = 0;
    // The names are collected before anything is changed, since deleting entries while readdir is
    // running can affect what it returns.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        const char* dot = std::strrchr(e->d_name, '.');
        if (dot != nullptr && std::strcmp(dot + 1, hex) == 0) names.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string& name : names) {
        // Files starting with "ts" are kept and handed to resetStats with the record's size; the
        // others are deleted.
        if (name.compare(0, 2, "ts") == 0) {
            resetStats(name.c_str(), getFileRecordSize(rec));
        } else {
            char path[200];
            homePath(path, sizeof path, name.c_str());
            unlink(path);
        }
        ++n;
    }
    return n;
}

// Returns 1 with the name in out, which must hold 65 bytes, or 0 with out untouched. The directory
// must end with a separator, as the entry name is appended directly.
int getOldestFile(const char* directory, const char* pattern, char* out, time_t before)
{
    if (directory == nullptr || out == nullptr) return 0;
    DIR* d = opendir(directory);
    if (d == nullptr) return 0;
    std::string prefix = pattern != nullptr ? pattern : "";
    // What stands before the star is compared as a plain prefix and the rest is ignored; a null or
    // empty pattern fits each name.
    const size_t star = prefix.find('*');
    if (star != std::string::npos) prefix.resize(star);
    time_t oldest = 0;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        std::string path = std::string(directory) + e->d_name;
        struct stat st{};
        // An entry that vanished since readdir fails stat and is passed over. The cut-off is
        // strict: a file modified exactly at that time stays.
        if (stat(path.c_str(), &st) != 0 || st.st_mtime >= before) continue;
        if (!found || st.st_mtime < oldest) {
            found = true;
            oldest = st.st_mtime;
            std::snprintf(out, 65, "%.64s", e->d_name);
        }
    }
    closedir(d);
    return found ? 1 : 0;
}

// Deletes one file at a time, oldest first, and measures again after each, so it stops as soon as
// the minimum is reached. Returns the number removed, without the "pi" files.
int scavengeOlderLTSFiles(unsigned long minimumBlocks, time_t before)
{
    char home[130];
    copyHistoryHome(home, sizeof home);
    int removed = 0;
    for (;;) {
        const unsigned long blocks = getAvailableDiskSpaceInBlocks(home);
        if (blocks >= minimumBlocks) break;
        char name[72];
        // The "ta" files are touched once no "ar" file older than the cut-off is left, even if
        // some of them are older than the "ar" files.
        if (!getOldestFile(home, "ar*", name, before) && !getOldestFile(home, "ta*", name, before)) break;
        char path[200];
        homePath(path, sizeof path, name);
        // A file that can't be removed ends the scan; otherwise the same name would be found as
        // the oldest again and the loop would not end.
        if (unlink(path) != 0) break;
        feclog("HIST: remove file %.256s to increase free disk space", path);
        name[0] = 'p';
        name[1] = 'i';
        homePath(path, sizeof path, name);
        unlink(path);
        ++removed;
    }
    gScavengePending.store(0);
    return removed;
}

// Reads both limits when it runs, so they can still change until then. A minimum of 0 turns the
// scan off.
void scvThreadTask(void*)
{
    gScavengePending.store(0);
    feclog("scavenger thread now active");
    const unsigned long minimum = gMinFreeBlocks.load();
    if (minimum != 0) scavengeOlderLTSFiles(minimum, gScavengeBefore.load());
    // Comes last, so the busy mark covers the whole scan.
    gScavangerThreadBusy.store(0);
}

std::atomic<ThreadHandle> hScvrThrd{0};

void doLtsScavenger() { hScvrThrd.store(scavengerCreateThread(nullptr)); }

// Writes a manifest for each exported module; a failure for one does not keep the others from
// being written.
void dumpHstManifests(int debug)
{
    feclog("dump history manifests");
    for (server::ExportListEntry* e = server::ExportList.load(); e != nullptr; e = e->next)
        dumpHistoryManifest(e->localName, debug);
}

// Rewrites historymf.csv with the rows of other servers kept and this server's rows made anew from
// the table. Returns 97 when another writer seems active and 21 on a file error; otherwise the
// code of reading the old manifest, so a non-zero value can come with a manifest that was written.
int updateHstHomeManifest()
{
    if (ServerExitCondition.load() != 0) return 0;
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    if (n == 0) return 0;
    char home[130];
    copyHistoryHome(home, sizeof home);
    char tmp[200];
    std::snprintf(tmp, sizeof tmp, "%.128s%s.tmp", home, "historymf.csv");
    struct stat st{};
    // The temporary file doubles as a lock between servers. One younger than 300 seconds means an
    // update is under way; an older one is taken as left behind and is overwritten.
    if (stat(tmp, &st) == 0 && detail::historyNow() - st.st_mtime < 300) return 97;
    // Claim the temporary file (the writer below replaces it). Servers of
    // other users share the manifest, so it gets its mode here, whatever
    // the file-creation mask: clearing the process's mask instead would
    // also leave world-writable whatever another thread creates meanwhile.
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0664);
    if (fd < 0) return 21;
    fchmod(fd, 0664);
    FILE* out = fdopen(fd, "w");
    if (out == nullptr) {
        // Until fdopen succeeds the descriptor is still ours to close; afterwards fclose closes
        // it. Removing the file frees the lock for the next attempt.
        close(fd);
        unlink(tmp);
        return 21;
    }
    bool ok = std::fputs("FecName, LocalName, Port, Index, StdFiles, Property, Device, DataLength, Format, LongDepth, "
                         "BigEndian\n",
                         out) >= 0;
    // Used for kept and new rows alike, so both get the same columns in the order of the header.
    // It updates ok by reference, and one failed row keeps the old manifest in place.
    auto line = [&ok, out](const char* fec, const char* local, int port, int index, int stdFiles, const char* property,
                           const char* device, int dataLength, const char* format, const char* depth, bool big) {
        ok = ManifestLine()
                 .text(fec, 16)
                 .text(local, 6)
                 .number(port)
                 .number(index)
                 .number(stdFiles)
                 .text(property, 64)
                 .text(device, 64)
                 .number(dataLength)
                 .text(format, 16)
                 .text(depth, 16)
                 .text(big ? "TRUE" : "FALSE", 5)
                 .write(out) &&
             ok;
    };

    feclog("update history home manifest");
    void* storage = nullptr;
    const int readCode = csvReadFile(home, "historymf.csv", &csvHstMfDb, &storage);
    const int port = gPortOffset.load();
    // If the old manifest can't be read, the new one holds this server's records alone.
    if (readCode == 0) {
        const auto* old = static_cast<const HstMfRecord*>(csvHstMfDb.storage);
        for (int i = 0; i < csvHstMfDb.recordsRead; ++i) {
            const HstMfRecord& r = old[i];
            // A row is ours when the port offset agrees and the name is among our exported
            // modules, ignoring case. It is dropped here because the loop over the table writes it
            // again; keeping it would list the record twice.
            bool mine = false;
            if (r.port == port)
                for (server::ExportListEntry* e = server::ExportList.load(); e != nullptr && !mine; e = e->next)
                    mine = strnicmp(e->localName, r.localName, 6) == 0;
            if (mine) continue;
            for (int k = 0; k < n; ++k) {
                const HstTblEntry* l = hstRecord(k);
                // File names carry the index, so two servers using the same index in one home
                // would meet in the same files. This is reported, and the other server's row is
                // still kept.
                if (l->recordIndex == r.index)
                    feclogEx(kLogWarn, "HIST: WARNING -> record %d (%.6s/%.64s[%.64s]) appears to conflict with local history of "
                           "%.6s/%.64s[%.64s] on FEC %.16s",
                           r.index, r.localName, r.device, r.property, l->module, l->device, l->property, r.fecName);
            }
            line(r.fecName, r.localName, r.port, r.index, r.stdFiles, r.property, r.device, r.dataLength, r.format,
                 r.depthLong, r.bigEndian != 0);
        }
    }
    // Freed and cleared after the rows were copied out, so the shared descriptor does not keep a
    // pointer to released memory for the next read.
    std::free(csvHstMfDb.storage);
    csvHstMfDb.storage = nullptr;
    const uint16_t probe = 1;
    // The first byte of a 16-bit 1 is 0 when the high byte is stored first.
    const bool bigEndian = *reinterpret_cast<const uint8_t*>(&probe) == 0;
    for (int k = 0; k < n; ++k) {
        const HstTblEntry* l = hstRecord(k);
        // Records without a long depth are not listed. Summaries are listed whatever their depth,
        // and are entered with 1 month.
        if (l->depthLongMonths <= 0 && l->depthLongDays <= 0 && !l->isSummary) continue;
        char depth[16];
        longDepthText(depth, l->isSummary ? 1 : l->depthLongMonths, l->isSummary ? 0 : l->depthLongDays);
        line(gFecName, l->module, port, l->recordIndex, l->useStdFiles, l->property, l->device, l->dataLength,
             GetFormatAsString(l->format + 512), depth, bigEndian);
    }
    // Must come before the rename: closing flushes the buffer, and an error seen only then must
    // still stop the exchange.
    ok = std::fclose(out) == 0 && ok;
    // The claimed file, written whole, takes the manifest's place.
    char path[200];
    std::snprintf(path, sizeof path, "%.128s%s", home, "historymf.csv");
    // Both names lie in the same directory, so the rename replaces the manifest in one step and
    // readers see either the old or the new one.
    if (!ok || std::rename(tmp, path) != 0) {
        unlink(tmp);
        return 21;
    }
    return readCode;
}

// Resets the files of a multi-channel record when the channel names no longer stand in the order
// of the device manifest, since old samples would then be read under the wrong names. Returns 1
// after a reset, otherwise 0, also when there is nothing to compare.
int chkMcaIntegrity(HstTblEntry* rec)
{
    if (rec == nullptr || !gAutoRemoveUnsynchronized.load() || rec->dataLength <= 1) return 0;
    server::ExportListEntry* e = server::getExportListItem(rec->module);
    const server::PropertyListStruct* p =
        e != nullptr ? server::GetPropertyListStruct(rec->module, rec->property, nullptr) : nullptr;
    if (p == nullptr || !(p->arrayType & AT_CHANNEL)) return 0;
    server::DevMfRecord* rows = nullptr;
    int n = 0;
    if (server::GetDevicesFromManifest(rec->module, rec->property, &rows, &n) != 0) return 0;
    // The channels now against those the files were written for, in order.
    const std::vector<char> ownNames = server::detail::ownDeviceNames(p);
    const bool own = !ownNames.empty();
    // The property's own names lie in one block of slots of kNameSize bytes, so the block's length
    // gives their number. Without own names the module's device list is used.
    const int current = own ? static_cast<int>(ownNames.size() / server::kNameSize)
                            : (e->devices != nullptr ? e->numDevices : 0);
    char why[300] = {};
    // Compares up to the shorter list and stops at the first difference. Going from 10 to 12
    // channels with the first 10 unchanged causes no reset; a swap of the first two does.
    for (int i = 0; i < n && i < current && why[0] == 0; ++i) {
        const char* name = own ? ownNames.data() + static_cast<size_t>(i) * server::kNameSize : e->devices[i].name;
        if (strnicmp(name, rows[i].name, server::kNameSize) != 0)
            std::snprintf(why, sizeof why, "current channel %.64s != manifest channel %.64s", name, rows[i].name);
    }
    // The text in why holds copies of the names, so the rows can be released before it is logged.
    std::free(rows);
    if (why[0] == 0) return 0;
    resetLTSFiles(rec);
    feclogEx(1, "HIST: reset local history files for %.6s/%.64s[%.64s] : %.256s", rec->module, rec->device,
             rec->property, why);
    return 1;
}

} // namespace kosp::history
