/*
 * Writes and reads back the CSV descriptions of a server's modules, and keeps the host's list of
 * exports current. Written rows go from the export list through Line, which guards and joins the
 * cells, into a file opened by getMfFile or createShared. Reading goes through readCsvRows, which
 * fills rows by a column table and hands them to the caller. The tables are shared and hold the
 * rows while a read runs, so a table serves one read at a time. A property's row names its members
 * file, and GetDevicesFromManifest follows that name to choose the device list.
 */
#include "kosp/server/config/manifests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kosp/client/address_cache.h"
#include "kosp/net/csv.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/value_text.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/kernel.h"

namespace kosp::server {

namespace {

constexpr int kLogError = 2;
// Must hold the longest row, that of fecmf.csv: its nine text widths add up to 518, which leaves
// about 500 bytes for the port, the separators and the quotes.
constexpr int kLineSize = 1024;
constexpr mode_t kManifestMode = 0644;

// Read-back tables of the module manifests.
CsvColumn gPrpMfColumns[] = {
    {"NAME", "", -1, FMT_CHAR, 64, offsetof(PrpMfRecord, name), nullptr, 0},
    {"ID", "0", -1, FMT_INT32, 1, offsetof(PrpMfRecord, id), nullptr, 0},
    {"DESCRIPTION", "", -1, FMT_CHAR, 64, offsetof(PrpMfRecord, description), nullptr, 0},
    {"ALIAS", "", -1, FMT_CHAR, 64, offsetof(PrpMfRecord, alias), nullptr, 0},
    {"DEVICE_LIST", "", -1, FMT_CHAR, 64, offsetof(PrpMfRecord, deviceList), nullptr, 0},
};
// The column count and the record size must follow the column table and the row struct, because
// the reader stores cells at the offsetof positions. Adding a column means changing the struct,
// the table, this count and the header line that the writer puts out.
CsvDb gPrpMfDb = {gPrpMfColumns, 5, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, sizeof(PrpMfRecord), 0};

CsvColumn gDevMfColumns[] = {
    {"NAME", "", -1, FMT_CHAR, 64, offsetof(DevMfRecord, name), nullptr, 0},
    {"NUMBER", "", -1, FMT_INT32, 1, offsetof(DevMfRecord, number), nullptr, 0},
    {"MASK", "", -1, FMT_INT32, 1, offsetof(DevMfRecord, mask), nullptr, 0},
    {"REGION", "", -1, FMT_INT32, 1, offsetof(DevMfRecord, region), nullptr, 0},
    {"ZPOS", "", -1, FMT_FLOAT, 1, offsetof(DevMfRecord, zpos), nullptr, 0},
    {"DESCRIPTION", "", -1, FMT_CHAR, 64, offsetof(DevMfRecord, description), nullptr, 0},
    {"LOCATION", "", -1, FMT_CHAR, 64, offsetof(DevMfRecord, location), nullptr, 0},
};
CsvDb gDevMfDb = {gDevMfColumns, 7, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, sizeof(DevMfRecord), 0};

// fecmf.csv, read and written whole.
struct FecMfRecord {
    // The size of a char field is repeated as the width of its column in gFecMfColumns, so the two
    // must change together.
    char exportName[32];
    char context[32];
    char eqm[8];
    char fec[16];
    int32_t port;
    char version[16];
    char home[128];
    char lastStarted[32];
    char commandLine[128];
    char workingDirectory[128];
};
CsvColumn gFecMfColumns[] = {
    {"EXPORT", "", -1, FMT_CHAR, 32, offsetof(FecMfRecord, exportName), nullptr, 0},
    {"CONTEXT", "", -1, FMT_CHAR, 32, offsetof(FecMfRecord, context), nullptr, 0},
    {"EQM", "", -1, FMT_CHAR, 8, offsetof(FecMfRecord, eqm), nullptr, 0},
    {"FEC", "", -1, FMT_CHAR, 16, offsetof(FecMfRecord, fec), nullptr, 0},
    {"PORT", "0", -1, FMT_INT32, 1, offsetof(FecMfRecord, port), nullptr, 0},
    {"VERSION", "", -1, FMT_CHAR, 16, offsetof(FecMfRecord, version), nullptr, 0},
    {"FEC_HOME", "", -1, FMT_CHAR, 128, offsetof(FecMfRecord, home), nullptr, 0},
    {"LAST_STARTED", "", -1, FMT_CHAR, 32, offsetof(FecMfRecord, lastStarted), nullptr, 0},
    {"COMMAND_LINE", "", -1, FMT_CHAR, 128, offsetof(FecMfRecord, commandLine), nullptr, 0},
    {"WORKING_DIRECTORY", "", -1, FMT_CHAR, 128, offsetof(FecMfRecord, workingDirectory), nullptr, 0},
};
CsvDb gFecMfDb = {gFecMfColumns, 10, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, sizeof(FecMfRecord), 0};

// The names stand in the order in which writeFecLine emits its cells; a column moved in one place
// must be moved in the other.
const char kFecMfHeader[] =
    "EXPORT, CONTEXT, EQM, FEC, PORT, VERSION, FEC_HOME, LAST_STARTED, COMMAND_LINE, WORKING_DIRECTORY\n";

std::atomic<int> gExportManifestsDone{0};

// A manifest file for writing (mode 0644 for a new file, whatever the
// process's mask), in the cache directory, else with a module in the home.
FILE* openForWriting(const char* module, const char* fileName)
{
    return getMfFile(module, "w", fileName);
}

// The cells of one line, joined by ", ".
class Line {
public:
    // A null value becomes an empty cell, so the columns after it keep their places. Returning the
    // object lets a row be written as one chain of calls.
    Line& text(const char* value, int width)
    {
        separate();
        detail::appendCsvCell(buffer_, sizeof buffer_, value != nullptr ? value : "", width);
        return *this;
    }
    // Puts the formatted text in as it is, without the quoting and replacing of text(). It suits
    // numbers and cells that are already quoted; any other text with a comma in it would split
    // into two cells.
    Line& raw(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        separate();
        const size_t used = std::strlen(buffer_);
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer_ + used, sizeof buffer_ - used, format, args);
        va_end(args);
        return *this;
    }
    // Call it last and once per object: the line end goes into the same buffer as the cells. False
    // means that the stream refused the text, though buffered output may still fail later, at
    // fclose.
    bool write(FILE* f)
    {
        std::strncat(buffer_, "\n", sizeof buffer_ - std::strlen(buffer_) - 1);
        return std::fputs(buffer_, f) >= 0;
    }

private:
    // Runs before a cell is added, so the first cell gets no separator and the last one leaves
    // none behind.
    void separate()
    {
        if (first_) {
            first_ = false;
            return;
        }
        std::strncat(buffer_, ", ", sizeof buffer_ - std::strlen(buffer_) - 1);
    }
    char buffer_[kLineSize] = {};
    bool first_ = true;
};

// Reads from the module's cache directory below the home, without the fallback to the home that
// getMfFile has. No slash is added between home and module name, so the home must end with one.
int readManifest(const char* module, const char* fileName, CsvDb* db, void** rows, int* count)
{
    char home[256];
    kosp::detail::copyFecHome(home, sizeof home);
    char directory[320];
    std::snprintf(directory, sizeof directory, "%.200s%.6s/cache/", home, module);
    return detail::readCsvRows(directory, fileName, db, rows, count);
}

const char* workingDirectory()
{
    return SystemGetStartupDirectory();
}

// Prepares a text that may hold blanks as a finished cell. The text is cut to width before its
// double quotes become apostrophes, so the quotes found in the result come from getValidCsvString
// alone. A null text is treated as an empty one.
std::string guarded(const char* text, int width)
{
    char source[260] = {};
    std::snprintf(source, sizeof source, "%.*s", width, text != nullptr ? text : "");
    // A double quote inside would break the cell for every reader.
    for (char* p = source; *p != 0; ++p)
        if (*p == '"') *p = '\'';
    char out[300] = {};
    getValidCsvString(out, source, sizeof out, width);
    return out;
}

// Builds this module's row from the entry and the process's state. The caller passes a zeroed
// record, and r.context falls back to the server's context when the module has none, which matters
// because export name and context together identify a row.
void fillNewLine(const ExportListEntry* e, FecMfRecord& r)
{
    fillField(r.exportName, sizeof r.exportName, e->exportName);
    fillField(r.context, sizeof r.context, e->context[0] != 0 ? e->context : gDeviceContext);
    std::snprintf(r.eqm, sizeof r.eqm, "%.6s", e->localName);
    fillField(r.fec, sizeof r.fec, gFecName);
    r.port = gPortOffset.load();
    const SystemVersionRecord* v = SystemVersion();
    // The revision is two bytes, high byte first: major 4, minor 5 and revision bytes 1 and 2 give
    // 1 * 256 + 2 = 258 and so "4.05.0258".
    std::snprintf(r.version, sizeof r.version, "%d.%02d.%04d", v->major, v->minor,
                  (v->revision[0] << 8) | v->revision[1]);
    char home[256];
    kosp::detail::copyFecHome(home, sizeof home);
    fillText(r.home, sizeof r.home, home);
    // The process's start: the server's, else this process's first manifest.
    static const time_t firstCall = std::time(nullptr);
    // The static above is set on the first call and kept, so all rows written by a process without
    // a recorded startup time show the same start.
    const time_t started = gSystemStartupTime.load() != 0 ? gSystemStartupTime.load() : firstCall;
    tm t{};
    localtime_r(&started, &t);
    // Room for any numbers; the field's 32 bytes hold every real date.
    char started_text[96];
    std::snprintf(started_text, sizeof started_text, "%02d:%02d:%02d %02d.%02d.%04d (%d)", t.tm_hour, t.tm_min,
                  t.tm_sec, t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, static_cast<int>(getpid()));
    // Time and date take 20 characters including the blank after them. The 31 usable bytes then
    // leave 11 for the process id with its parentheses, that is up to nine digits.
    kosp::detail::copy_terminated(r.lastStarted, sizeof r.lastStarted, started_text);
    const char* command = SystemGetStartupCommand();
    char line[256] = {};
    std::snprintf(line, sizeof line, "%s", command != nullptr ? command : "");
    // Cuts the command at its first line end, since a line end inside the cell would split the row
    // in two.
    line[std::strcspn(line, "\r\n")] = 0;
    fillText(r.commandLine, sizeof r.commandLine, line);
    fillText(r.workingDirectory, sizeof r.workingDirectory, workingDirectory());
}

// Emits the cells in the order of kFecMfHeader. The result tells whether the stream took the line,
// and the callers combine it with the result of fclose.
bool writeFecLine(FILE* f, const FecMfRecord& r)
{
    Line line;
    line.text(r.exportName, 32).text(r.context, 32).text(r.eqm, 6).text(r.fec, 16).raw("%d", r.port);
    line.text(r.version, 16);
    // Home, command line and directory may hold blanks: the text guard
    // quotes them as the readers of other programs expect.
    line.raw("%s", guarded(r.home, 128).c_str()).text(r.lastStarted, 32);
    // These cells go through raw() because text() would turn the quotes that guarded() has just
    // set into apostrophes.
    line.raw("%s", guarded(r.commandLine, 128).c_str()).raw("%s", guarded(r.workingDirectory, 128).c_str());
    return line.write(f);
}

// A new file of the cache directory, created 0644 without touching the
// process's mask.
FILE* createShared(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kManifestMode);
    if (fd < 0) return nullptr;
    // The mask has already been applied by open: with a mask of 077 a new file would come out as
    // 0600 and be closed to other users' programs. Setting the mode on the descriptor restores
    // 0644.
    fchmod(fd, kManifestMode);
    FILE* f = fdopen(fd, "w");
    // Without a stream nobody owns the descriptor, so it has to be closed here; otherwise fclose
    // does it.
    if (f == nullptr) close(fd);
    return f;
}

} // namespace

namespace detail {

// Appends to what line already holds, so line must be terminated. At most width bytes of text are
// read, which also suits fixed fields without a terminator. For example a,"b" becomes "a,'b'" with
// the outer quotes added because of the comma.
void appendCsvCell(char* line, int size, const char* text, int width)
{
    std::string cell(text, strnlen(text, static_cast<size_t>(width)));
    for (char& c : cell) {
        if (c == '"') c = '\'';
        else if (c == '\n' || c == '\r') c = ' ';
    }
    // Quoting comes after the replacement above; the other way round the enclosing quotes would
    // become apostrophes too.
    if (cell.find(',') != std::string::npos) cell = "\"" + cell + "\"";
    const size_t used = std::strlen(line);
    // A line with no room left stays as it is, and a cell that fits in part is cut by snprintf, so
    // line is never overrun and stays terminated.
    if (used + 1 >= static_cast<size_t>(size)) return;
    std::snprintf(line + used, static_cast<size_t>(size) - used, "%s", cell.c_str());
}

void resetManifests() { gExportManifestsDone = 0; }

int readCsvRows(const char* directory, const char* file, CsvDb* db, void** rows, int* count)
{
    *rows = nullptr;
    *count = 0;
    void* storage = nullptr;
    const int code = csvReadFile(directory, file, db, &storage);
    // A failed read may have left rows in the table. They are freed and the pointer is cleared, so
    // nothing of them is left for the next read.
    if (code != 0) {
        std::free(db->storage);
        db->storage = nullptr;
        return code;
    }
    *rows = db->storage;
    *count = db->recordsRead;
    // Ownership has passed to the caller. If the table kept the pointer, a later failed read would
    // free rows that the caller still uses or has freed.
    db->storage = nullptr;
    return 0;
}

} // namespace detail

FILE* getMfFile(const char* module, const char* mode, const char* fileName)
{
    if (mode == nullptr || fileName == nullptr) return nullptr;
    char path[256];
    fixDbFileName(path, module, fileName, 1);
    // Writing modes go through the system call, because fopen cannot be given the permissions of a
    // new file. The leading :: in the lambda is needed since the lambda itself is named open.
    const bool writing = mode[0] == 'w' || mode[0] == 'a';
    auto open = [&](const char* p) -> FILE* {
        if (!writing) return std::fopen(p, mode);
        const int flags = O_WRONLY | O_CREAT | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
        const int fd = ::open(p, flags, kManifestMode);
        if (fd < 0) return nullptr;
        FILE* f = fdopen(fd, mode);
        if (f == nullptr) close(fd);
        return f;
    };
    FILE* f = open(path);
    // The second try needs a module; without one the first failure is final. The same order
    // applies to reading and writing, so a file written to the home is found again there when the
    // cache directory has none.
    if (f == nullptr && module != nullptr) {
        fixDbFileName(path, nullptr, fileName, 0);
        f = open(path);
    }
    return f;
}

// Walks the chains of the entry's property table and writes a row for each property, so rows come
// grouped by chain. Files are named by the entry's localName and not by the argument.
int dumpPropertiesManifest(const char* module, int verbose)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    FILE* f = openForWriting(e->localName, "prpmf.csv");
    if (f == nullptr) return 21;
    // A module that answers property queries by a function gets this one sentence in place of the
    // header and rows.
    if (e->queryFunction != nullptr || e->legacyQueryFunction != nullptr) {
        std::fputs("Uses a property query function\n", f);
    } else {
        std::fputs("NAME, ID, DESCRIPTION, ALIAS, DEVICE_LIST\n", f);
        for (const auto* head : e->properties) {
            for (const PropertyListStruct* p = head; p != nullptr; p = p->next) {
                char members[kNameSize + 20] = {};
                // A copy: the list may be given or dropped meanwhile, and
                // no file is written under its lock.
                const std::vector<char> names = detail::ownDeviceNames(p);
                if (!names.empty()) {
                    std::snprintf(members, sizeof members, "%.64s-members.csv", p->name);
                    if (FILE* m = openForWriting(e->localName, members)) {
                        std::fputs("NAME, NUMBER\n", m);
                        // The names lie back to back in fields of kNameSize bytes, so the size of
                        // the block gives their number. NUMBER is the position in this property's
                        // own list, not the device number in the module.
                        const int count = static_cast<int>(names.size() / kNameSize);
                        for (int i = 0; i < count; ++i)
                            Line().text(names.data() + static_cast<size_t>(i) * kNameSize, kNameSize).raw("%d", i).write(m);
                        std::fclose(m);
                    }
                }
                Line()
                    .text(p->name, kNameSize)
                    .raw("%d", p->id)
                    .text(p->description, kNameSize)
                    .text(p->alias, kNameSize)
                    .text(members, 128)
                    .write(f);
            }
        }
    }
    std::fclose(f);
    if (verbose) dbglog("local property info written");
    return 0;
}

int dumpDevicesManifest(const char* module, int verbose)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    FILE* f = openForWriting(e->localName, "devmf.csv");
    if (f == nullptr) return 21;
    std::fputs("NAME, NUMBER, MASK, REGION, ZPOS, DESCRIPTION, LOCATION\n", f);
    // The array and its size are read again for each device: a module may
    // grow it meanwhile.
    for (int i = 0; i < e->numDevices; ++i) {
        DeviceListEntry* devices = e->devices;
        if (devices == nullptr || i >= e->deviceCapacity) break;
        const DeviceListEntry& d = devices[i];
        // Unnamed slots are left out but still counted: with names in slots 0 and 2 the file has
        // the numbers 0 and 2. NUMBER therefore stays the device number, and readers must not use
        // the row position instead.
        if (d.name == nullptr || d.name[0] == 0) continue;
        Line()
            .text(d.name, kNameSize)
            .raw("%d", i)
            .raw("0x%x", d.mask)
            .raw("%d", static_cast<int>(d.region))
            .raw("%g", static_cast<double>(d.zPosition))
            .text(d.description != nullptr ? d.description : "", kNameSize)
            .text(d.location != nullptr ? d.location : "", kNameSize)
            .write(f);
    }
    std::fclose(f);
    if (verbose) dbglog("local device info written");
    return 0;
}

int GetPropertiesFromManifest(const char* module, PrpMfRecord** rows, int* count)
{
    if (module == nullptr || rows == nullptr || count == nullptr) return cc::parameter_error;
    *rows = nullptr;
    *count = 0;
    void* storage = nullptr;
    const int code = readManifest(module, "prpmf.csv", &gPrpMfDb, &storage, count);
    if (code == 0) *rows = static_cast<PrpMfRecord*>(storage);
    return code;
}

// Looks the property up in prpmf.csv first and then reads the file chosen there. When that
// manifest cannot be read, or the property is missing from it or has no list, the module's
// devmf.csv is read.
int GetDevicesFromManifest(const char* module, const char* property, DevMfRecord** rows, int* count)
{
    if (module == nullptr || rows == nullptr || count == nullptr) return cc::parameter_error;
    *rows = nullptr;
    *count = 0;
    char file[kNameSize + 1] = "devmf.csv";
    // The property manifest tells whether the property has a device list of
    // its own: the reader need not be the process that serves the module.
    if (property != nullptr) {
        PrpMfRecord* properties = nullptr;
        int n = 0;
        if (GetPropertiesFromManifest(module, &properties, &n) == 0) {
            for (int i = 0; i < n; ++i) {
                if (std::strncmp(properties[i].name, property, kNameSize) != 0) continue;
                // A members file name is a plain name of the cache directory.
                if (properties[i].deviceList[0] != 0 && std::strchr(properties[i].deviceList, '/') == nullptr)
                    std::memcpy(file, properties[i].deviceList, sizeof properties[i].deviceList);
                break;
            }
        }
        std::free(properties);
    }
    void* storage = nullptr;
    const int code = readManifest(module, file, &gDevMfDb, &storage, count);
    if (code == 0) *rows = static_cast<DevMfRecord*>(storage);
    return code;
}

// Reads the present list, puts this module's row in and writes the whole file again. Rows of other
// servers pass through the record, so columns unknown to FecMfRecord do not survive an update.
int updateFecManifest(const ExportListEntry* entry)
{
    if (!gFecNameRegistered.load()) return 56;
    if (entry == nullptr) return cc::parameter_error;
    establishAddrCacheFilePath();
    const std::string dir = getAddrCacheFilePath();
    FecMfRecord mine{};
    fillNewLine(entry, mine);

    void* storage = nullptr;
    int n = 0;
    int code = detail::readCsvRows(dir.c_str(), "fecmf.csv", &gFecMfDb, &storage, &n);
    // The second name is tried when the first cannot be read. Whichever file supplied the rows,
    // the result is written to fecmf.csv.
    if (code != 0) code = detail::readCsvRows(dir.c_str(), "fec.mf", &gFecMfDb, &storage, &n);
    std::vector<FecMfRecord> old;
    if (code == 0 && storage != nullptr) {
        const auto* rows = static_cast<const FecMfRecord*>(storage);
        old.assign(rows, rows + n);
    }
    std::free(storage);

    int result = 0;
    if (code != 0) {
        FILE* f = createShared(dir + "fecmf.csv");
        if (f == nullptr) {
            result = 21;
        } else {
            const bool ok = std::fputs(kFecMfHeader, f) >= 0 && writeFecLine(f, mine);
            // fclose is called first, so the stream is closed even after a failed write. Its
            // result counts because buffered text may reach the disk only then.
            if (std::fclose(f) != 0 || !ok) result = 21;
        }
    } else {
        // The new list is built beside the old one in the same directory, so that rename can
        // replace it in one step and a reader finds either the old list or the complete new one.
        const std::string tmp = dir + "fecmf.tmp";
        FILE* f = createShared(tmp);
        if (f == nullptr) {
            result = 21;
        } else {
            bool ok = std::fputs(kFecMfHeader, f) >= 0;
            bool replaced = false;
            for (FecMfRecord& r : old) {
                // Export name and context are compared without regard to case. The same export
                // name under another context is a different row and stays.
                if (strnicmp(r.exportName, mine.exportName, 32) == 0 && strnicmp(r.context, mine.context, 32) == 0) {
                    r = mine;
                    replaced = true;
                }
                if (r.fec[0] == 0 || r.eqm[0] == 0 || std::strncmp(r.fec, "*unknown*", 16) == 0) continue;
                ok = ok && writeFecLine(f, r);
            }
            if (!replaced) ok = ok && writeFecLine(f, mine);
            // The tests stand in this order on purpose: the stream is closed in any case, and
            // rename is reached only if closing and writing succeeded. On failure the temporary
            // file is removed and the old list stays in place.
            if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), (dir + "fecmf.csv").c_str()) != 0) {
                unlink(tmp.c_str());
                result = 21;
            }
        }
    }
    if (result != 0) feclogEx(kLogError, "could not update fec manifest : %.32s", cc2str(result));
    return result;
}

// Results are not looked at, so a module whose files cannot be written does not keep the following
// ones from being dumped.
void dumpExportManifests()
{
    if (strnicmp(gFecName, "ENS", 17) == 0 || strnicmp(gFecName, "GENS", 17) == 0) return;
    const int verbose = gStartupDebug.load();
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        dumpDevicesManifest(e->localName, verbose);
        dumpPropertiesManifest(e->localName, verbose);
    }
}

} // namespace kosp::server
