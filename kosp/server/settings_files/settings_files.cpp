#include "kosp/server/settings_files/settings_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kosp/client/address_files.h"   // HeldMutex
#include "kosp/net/csv.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/tcp_buckets.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/value_text.h"
#include "kosp/runtime/value_utils.h"
#include "kosp/server/model/model.h"

namespace kosp::server {

using kosp::client::detail::HeldMutex;
using kosp::stock::findStockProperty;
using kosp::stock::StockPropertyRow;

std::atomic<int64_t> lastSaveRestoreFileTime{0};

namespace {

constexpr const char* kSaveLog = "cannot save property settings for %.6s %.64s : %.32s";
constexpr const char* kRestoreLog = "cannot restore property settings for %.6s %.64s : %.32s";
constexpr const char* kSideFileMark = "<$FILE";
constexpr int kSemaphoreError = 81;

// A format code as its base code (512 to 767).
int base(int format) { return 512 + (format % 256 + 256) % 256; }

// A 16-character tag field as a terminated text.
struct Text16 {
    char s[17];
    explicit Text16(const char* field)
    {
        std::memcpy(s, field, 16);
        s[16] = 0;
    }
};

// One row of a settings file as the CSV reader and writer see it.
struct SettingsRow {
    char device[64];
    char value[256];
};

CsvColumn deviceColumn() { return {"DEVICES", "", -1, FMT_CHAR, 64, offsetof(SettingsRow, device), nullptr, 0}; }
CsvColumn valueColumn() { return {"VALUES", nullptr, -1, FMT_CHAR, 256, offsetof(SettingsRow, value), nullptr, 0}; }

// A module or property name becomes part of a file name: nothing in it may
// lead out of its directory.
bool safeFileName(const char* name, size_t width)
{
    const size_t n = strnlen(name, width);
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
        if (c == '.' && i + 1 < n && name[i + 1] == '.') return false;
    }
    return true;
}

// The side file of a device: the settings path less ".csv", '.' and index.
void sideFilePath(const char* path, int index, char* out, size_t size)
{
    const size_t n = std::strlen(path);
    const int stem = static_cast<int>(n >= 4 ? n - 4 : n);
    std::snprintf(out, size, "%.*s.%d", std::min(stem, 240), path, index);
}

// What this process last wrote to a settings or side file, and how the file
// looked after: saving the same bytes again to a file nobody touched since
// writes nothing, as the file already holds them. Large side files are not
// remembered (always written).
struct Written {
    std::string content;
    // What the rows were made of (see rowSources), when the content is a
    // settings file's rows: a save of the same again needs no formatting.
    std::string sources;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
};
constexpr size_t kRememberedBytes = 64 * 1024;
std::mutex gWrittenLock;
std::unordered_map<std::string, Written>& written()
{
    static auto* files = new std::unordered_map<std::string, Written>;
    return *files;
}

bool sameFile(const Written& w, const struct stat& st)
{
    return st.st_dev == w.device && st.st_ino == w.inode && st.st_size == w.size &&
           st.st_mtim.tv_sec == w.modified.tv_sec && st.st_mtim.tv_nsec == w.modified.tv_nsec;
}

// Overwrites the one changed stretch of a file in place when the new
// content has the old length and the bytes that differ all lie in one
// 512-byte sector: a single small write is never torn, by a killed process
// nor (one sector) by a power cut, and it spares the file system a new
// file and a rename on every changed value. False when that does not apply
// or the file is no longer the one written last; the caller then replaces
// the whole file.
constexpr size_t kSectorBytes = 512;
bool overwriteInPlace(const char* path, const std::string& content, Written& last)
{
    if (last.content.size() != content.size()) return false;
    const auto differ = std::mismatch(content.begin(), content.end(), last.content.begin());
    if (differ.first == content.end()) return false;
    const size_t first = static_cast<size_t>(differ.first - content.begin());
    size_t end = content.size();
    while (content[end - 1] == last.content[end - 1]) --end;
    if (first / kSectorBytes != (end - 1) / kSectorBytes) return false;

    const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool done = ::fstat(fd, &st) == 0 && sameFile(last, st) && kosp::hooks::beforeFileChange(path) == 0;
    if (done) {
        ssize_t n;
        do n = ::pwrite(fd, content.data() + first, end - first, static_cast<off_t>(first));
        while (n < 0 && errno == EINTR);
        // A short write cannot happen within one sector of a file this
        // long; should it, the whole file is written again by the caller.
        done = n == static_cast<ssize_t>(end - first) && ::fstat(fd, &st) == 0;
    }
    ::close(fd);
    if (!done) return false;
    last = Written{content, {}, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    return true;
}

// Puts content in place of the file at path, never leaving it torn: a
// small change of a file this process wrote last is overwritten in place,
// anything else is written aside and renamed over it; nothing is written
// when the file holds exactly that already. 0, or 21. Writers of one file
// are serialised by hDbMutex.
int replaceFile(const char* path, const std::string& content)
{
    struct stat st {};
    {
        std::lock_guard<std::mutex> lock(gWrittenLock);
        const auto found = written().find(path);
        if (found != written().end()) {
            if (found->second.content == content && ::stat(path, &st) == 0 && sameFile(found->second, st)) return 0;
            if (overwriteInPlace(path, content, found->second)) return 0;
        }
    }
    const int code = csvReplaceFile(path, content);
    std::lock_guard<std::mutex> lock(gWrittenLock);
    if (code != 0 || content.size() > kRememberedBytes || ::stat(path, &st) != 0) {
        written().erase(path);
        return code;
    }
    written()[path] = Written{content, {}, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    return 0;
}

// A text as a settings cell: rendered as the value texts put a text into a
// CSV cell, in double quotes where a blank, a tab or a comma would split it
// (a comma always is, whatever the literal setting says), so that any CSV
// reader takes it back whole. False for a text no cell holds unchanged: a
// double quote or a line end in it, or too long to be quoted.
bool appendCell(std::string& out, const char* text, size_t width)
{
    const size_t n = strnlen(text, width);
    const std::string plain(text, n);
    if (plain.find_first_of("\"\r\n") != std::string::npos) return false;
    char cell[260];
    getValidCsvString(cell, plain.c_str(), 256, 256);
    size_t length = std::strlen(cell);
    if (cell[0] != '"' && std::strchr(cell, ',') != nullptr) {
        if (length > 253) return false;
        std::memmove(cell + 1, cell, length);
        cell[0] = cell[length + 1] = '"';
        cell[length += 2] = 0;
    }
    // The rendering trims the text; a text it had to cut is refused.
    const std::string inner = cell[0] == '"' ? std::string(cell + 1, length - 2) : std::string(cell);
    char trimmed[260];
    std::snprintf(trimmed, sizeof trimmed, "%s", plain.c_str());
    strtrm(trimmed);
    if (inner != trimmed) return false;
    out += cell;
    return true;
}

// Writes the rows (aside, then moved over the old file); 103 for a cell no
// row holds, 21 when the file cannot be written.
int writeSettings(const char* path, std::vector<SettingsRow>& rows, bool withDevices)
{
    // A row is the device, a comma and a blank, then its value: the form
    // operators and their tools know these files by.
    std::string out = withDevices ? "DEVICES, VALUES\n" : "VALUES\n";
    for (const SettingsRow& row : rows) {
        if (withDevices) {
            if (!appendCell(out, row.device, sizeof row.device)) return 103;
            out += ", ";
        }
        if (!appendCell(out, row.value, sizeof row.value)) return 103;
        out += '\n';
    }
    return replaceFile(path, out);
}

// The rows of a settings file; code 42 without a file, 59 when it holds
// no rows. Which of the two columns the header has.
struct ReadSettings {
    std::vector<SettingsRow> rows;
    bool hasDevices = false;
    bool hasValues = false;
    int code = 0;
    int64_t modified = 0;

    explicit ReadSettings(const char* path)
    {
        CsvColumn columns[2] = {deviceColumn(), valueColumn()};
        CsvDb db{columns, 2, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, sizeof(SettingsRow), 0};
        code = csvReadFile(nullptr, path, &db, nullptr);
        if (code == 78) code = 59;   // no column of ours in the header
        auto* read = static_cast<SettingsRow*>(db.storage);
        if (code == 0 && read != nullptr) rows.assign(read, read + db.recordsRead);
        std::free(db.storage);
        hasDevices = columns[0].index >= 0;
        hasValues = columns[1].index >= 0;
        if (code == 0 && rows.empty()) code = 59;
        struct stat st{};
        if (code == 0 && stat(path, &st) == 0) modified = st.st_mtime;
    }
};

// The value text of a row: "0" without a VALUES column, a side file's
// reference for "<$FILE".
void rowValue(const ReadSettings& file, const SettingsRow& row, const char* path, int device, char* text)
{
    if (!file.hasValues) {
        std::strcpy(text, "0");
    } else if (strnicmp(row.value, kSideFileMark, 7) == 0) {
        char side[256];
        sideFilePath(path, device, side, sizeof side);
        std::snprintf(text, 256, "<%.254s", side);
    } else {
        std::snprintf(text, 256, "%.255s", row.value);
    }
}

// The text of one element for a settings cell: the value text without
// the quotes it may come in, which the CSV writer puts back where a cell
// needs them. False for a value without a text.
bool cellText(char* text, const void* data, int index, int format, const char* tag, int flag)
{
    if (dataValueToString(text, data, index, format, tag, 256, flag) == nullptr) return false;
    const size_t n = std::strlen(text);
    if (n >= 2 && text[0] == '"' && text[n - 1] == '"') {
        std::memmove(text, text + 1, n - 2);
        text[n - 2] = 0;
    }
    return true;
}

// Makes the directory of a settings file when it is not there yet.
void makeSettingsDirectory(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return;
    char directory[256];
    std::snprintf(directory, sizeof directory, "%.*s", static_cast<int>(slash - path + 1), path);
    makeDirectoryPath(directory, 0);
}

// Bytes of one device's value in a side file.
int sideFileElements(const PropertyListStruct* p, int format)
{
    const int element = GetFormatSize(format);
    if (format == FMT_STRUCT) return GetStructSize(Text16(p->tagIn).s);
    const int header = GetFormatHeaderSize(format);
    if (header > 0 && element > 0) return static_cast<int>(p->sizeIn) + header / element;
    return static_cast<int>(p->sizeIn);
}

// Whether a registration keeps its values in side files, one per device
// (trace arrays, structures, formats with a header); the others are cells.
// A channel array holds one element per channel: cells.
bool keptInSideFiles(const PropertyListStruct* p)
{
    const bool trace = p->sizeIn >= 2 && detail::ownDeviceNameCount(p) == 0 && !(p->arrayType & AT_CHANNEL) &&
                       isAllowedSaveRestoreTraceArray(p->formatIn);
    return trace || p->formatOut == FMT_STRUCT || GetFormatHeaderSize(p->formatOut) > 0;
}

// The text of one element of a text or name format as it stands (width:
// its characters at most); null for other formats.
const char* textOf(const char* element, int format, size_t elementBytes, size_t* width)
{
    switch (base(format)) {
    case FMT_CHAR: *width = elementBytes; return element;
    case FMT_NAME8: case FMT_NAME16: case FMT_NAME32: case FMT_NAME48: case FMT_NAME64:
        *width = static_cast<size_t>(GetFormatSize(format));
        return element;
    case FMT_STRING: case FMT_KEYVALUE: {
        const char* text = nullptr;
        std::memcpy(&text, element, sizeof text);
        *width = 4096;
        return text != nullptr ? text : "";
    }
    default: return nullptr;
    }
}

// A text that a cell would not give back unchanged: a line end, a double
// quote or another control character (the writer refuses them or turns
// them into blanks), blanks at either end (trimmed), more than a cell
// holds, or a leading '<' (taken for a file reference or the side-file
// marker).
bool unfitForCell(const char* text, size_t width)
{
    const size_t n = strnlen(text, width);
    if (n == 0) return false;
    // A text with a blank or a comma takes its two quotes in the cell.
    const bool quoted = std::find_if(text, text + n, [](char c) { return c == ' ' || c == ','; }) != text + n;
    if (n > (quoted ? 253u : 255u) || text[0] == '<' || text[0] == ' ' || text[n - 1] == ' ') return true;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '"') return true;
    }
    return false;
}

// Reads the side file of one cell value back into its element (bytes of
// it; a STRING element's text into the storage it points to). 0, 42, or
// 103 for a file of another length.
int readCellSideFile(const char* sidePath, char* element, size_t bytes, int format)
{
    FILE* f = std::fopen(sidePath, "rb");
    if (f == nullptr) return 42;
    const bool text = base(format) == FMT_STRING || base(format) == FMT_KEYVALUE;
    std::vector<char> content(text ? 256 : bytes + 1);
    const size_t n = std::fread(content.data(), 1, content.size(), f);
    std::fclose(f);
    if (text) {
        char* target = nullptr;
        std::memcpy(&target, element, sizeof target);
        if (target == nullptr) return cc::not_allocated;
        if (n > 255) return 103;
        std::memcpy(target, content.data(), n);
        target[n] = 0;
        return 0;
    }
    if (n != bytes) return 103;
    std::memcpy(element, content.data(), bytes);
    return 0;
}

} // namespace

int settingsFilePath(const char* module, const char* property, char* path)
{
    if (property == nullptr || path == nullptr || !safeFileName(property, 64)) return cc::parameter_error;
    char home[160];
    kosp::detail::copyFecHome(home, sizeof home);
    if (module != nullptr && module[0] != 0) {
        if (!safeFileName(module, 6)) return cc::parameter_error;
        char directory[160];
        std::snprintf(directory, sizeof directory, "%.128s%.6s%c", home, module, '/');
        std::snprintf(path, 256, "%.192s%.64s-settings.csv", directory, property);
        return 0;
    }
    if (ignoreCommonDbFiles.load()) return 42;
    std::snprintf(path, 256, "%.128s%.64s-settings.csv", home, property);
    return 0;
}

int dataValuesToFile(const char* path, const void* data, int length)
{
    if (path == nullptr || (data == nullptr && length > 0) || length < 0) return 21;
    const std::string content(static_cast<const char*>(data), static_cast<size_t>(length));
    return replaceFile(path, content);
}

const char* getDevNameAtIndex(ExportListEntry* module, PropertyListStruct* property, int index)
{
    thread_local char name[65];
    name[0] = 0;
    bool own = false;
    if (property != nullptr) {
        const std::lock_guard<std::recursive_mutex> lists(detail::deviceListsMutex());
        own = property->deviceNames != nullptr && index >= 0 && index < property->numDeviceNames;
        if (own) std::snprintf(name, sizeof name, "%.64s", property->deviceNames + 64 * index);
    }
    if (!own && module != nullptr && module->devices != nullptr && index >= 0 && index < module->numDevices &&
               module->devices[index].name != nullptr && module->devices[index].name[0] != 0) {
        std::snprintf(name, sizeof name, "%.64s", module->devices[index].name);
    }
    if (name[0] == 0) std::snprintf(name, sizeof name, "#%d", index);
    return name;
}

void* getDataPtrAtIndex(PropertyListStruct* property, void* buffer, int n, int index)
{
    if (property == nullptr) return nullptr;
    if (buffer == nullptr) {
        buffer = property->saveRestoreBuffer;
        n = static_cast<int>(property->saveRestoreCount);
    }
    if (buffer == nullptr || n <= 0 || index < 0) return nullptr;
    const int format = property->formatIn;
    const int element = GetFormatSize(format);
    if (element <= 0) return nullptr;
    int64_t bytes;   // of one device
    int64_t total = static_cast<int64_t>(n) * element;
    if (format == FMT_STRUCT) {
        bytes = GetStructSize(Text16(property->tagIn).s);
        total = n;
    } else if (format == FMT_SPECTRUM || format == FMT_IMAGE || format == FMT_GSPECTRUM) {
        bytes = static_cast<int64_t>(property->sizeIn) * element + GetFormatHeaderSize(format);
    } else if (format == FMT_HISTORY || format == FMT_MDA) {
        return nullptr;
    } else if (format == FMT_STRING || format == FMT_KEYVALUE) {
        bytes = 8;
        total = static_cast<int64_t>(n) * 8;
    } else if (property->sizeIn < 2 || (property->arrayType & AT_CHANNEL) || !isAllowedSaveRestoreTraceArray(format)) {
        bytes = element;
    } else {
        bytes = static_cast<int64_t>(property->sizeIn) * element;
    }
    if (bytes <= 0 || (static_cast<int64_t>(index) + 1) * bytes > total) return nullptr;
    return static_cast<char*>(buffer) + index * bytes;
}

// --- Save-and-restore values ---

namespace {

// Everything a settings file's rows of numbers are made of, as bytes: the
// shape, the device names and the values. False for texts (which may be
// behind pointers, or go to side files of their own) and for more values
// than are remembered.
bool rowSources(ExportListEntry* m, PropertyListStruct* p, int format, int flag, bool perDevice, int devices,
                const char* source, int64_t sourceBytes, std::string& out)
{
    const char* none = nullptr;
    size_t width = 0;
    if (textOf(reinterpret_cast<const char*>(&none), format, 0, &width) != nullptr || sourceBytes < 0 ||
        sourceBytes > static_cast<int64_t>(kRememberedBytes))
        return false;
    const int shape[] = {format, flag, perDevice ? 1 : 0, devices, static_cast<int>(p->sizeIn),
                         static_cast<int>(p->arrayType)};
    out.assign(reinterpret_cast<const char*>(shape), sizeof shape);
    out.append(p->tagOut, sizeof p->tagOut);
    if (perDevice) {
        for (int i = 0; i < devices; ++i) {
            const char* name = getDevNameAtIndex(m, p, i);
            out.append(name != nullptr ? name : "").push_back(0);
        }
    }
    out.append(source, static_cast<size_t>(sourceBytes));
    return true;
}

bool holdsRowsOf(const char* path, const std::string& sources)
{
    struct stat st {};
    std::lock_guard<std::mutex> lock(gWrittenLock);
    const auto found = written().find(path);
    return found != written().end() && found->second.sources == sources && ::stat(path, &st) == 0 &&
           sameFile(found->second, st);
}

void rememberRowsOf(const char* path, std::string sources)
{
    std::lock_guard<std::mutex> lock(gWrittenLock);
    const auto found = written().find(path);
    if (found != written().end()) found->second.sources = std::move(sources);
}

// Fills the rows of one save; 0 or a completion code.
int saveRows(ExportListEntry* m, PropertyListStruct* p, const char* device, const char* property, void* data,
             int format, int count, int flag, const char* path)
{
    const bool side = keptInSideFiles(p);
    const int element = GetFormatSize(format);
    if (element <= 0) return cc::illegal_format;
    int devIndex = GetDeviceNumberEx(m->localName, device, property);
    if (devIndex < 0) devIndex = 0;
    const int own = detail::ownDeviceNameCount(p);
    const int devices = own > 0 ? own : m->numDevices;

    // The values to write and how many bytes of them there are.
    const char* source = static_cast<const char*>(data);
    int64_t sourceBytes = static_cast<int64_t>(count) * element;
    bool perDevice;
    if (p->saveRestoreBuffer != nullptr) {
        const int64_t bufferBytes = static_cast<int64_t>(p->saveRestoreCount) * GetFormatSize(p->formatIn);
        if (!side && data != p->saveRestoreBuffer) {
            auto* slot = static_cast<char*>(getDataPtrAtIndex(p, nullptr, 0, devIndex));
            if (slot != nullptr) {
                const int64_t room = static_cast<char*>(p->saveRestoreBuffer) + bufferBytes - slot;
                std::memcpy(slot, data, static_cast<size_t>(std::min(sourceBytes, room)));
            }
        }
        source = static_cast<const char*>(p->saveRestoreBuffer);
        sourceBytes = bufferBytes;
        perDevice = true;
    } else {
        perDevice = device != nullptr && static_cast<int>(p->sizeOut) == count &&
                    (side || stricmp(device, "_SR_ADD_DEVICES_") == 0);
    }

    const int sideElements = side ? sideFileElements(p, format) : 0;
    const int64_t sideBytes = static_cast<int64_t>(sideElements) * element;
    const bool allDevices = side && kosp::hooks::saveRestoreAllDevices(m->localName, property) != 0;
    auto writeSide = [&](int index) {
        const int64_t at = static_cast<int64_t>(index) * sideBytes;
        if (sideBytes <= 0 || at + sideBytes > sourceBytes) return 0;
        char sidePath[256];
        sideFilePath(path, index, sidePath, sizeof sidePath);
        if (base(format) == FMT_BOOLEAN && flag == 0 && gMarshallBooleanAsByte.load()) {
            std::vector<char> wide(static_cast<size_t>(sideElements) * 4);
            std::memcpy(wide.data(), source + at, static_cast<size_t>(sideBytes));
            marshallBoolean(wide.data(), sideElements, 1);
            return dataValuesToFile(sidePath, wide.data(), static_cast<int>(wide.size()));
        }
        return dataValuesToFile(sidePath, source + at, static_cast<int>(sideBytes));
    };
    auto valueText = [&](int index, char* text) {
        if (static_cast<int64_t>(index + 1) * element > sourceBytes) return false;
        return cellText(text, source, index, format, Text16(p->tagOut).s, flag);
    };

    // A text that a cell cannot hold as it stands goes to the device's side
    // file whole (a STRING element: its text), named by the marker.
    auto textToSide = [&](int index, const char* text, size_t width, const char* element, size_t bytes) {
        char sidePath[256];
        sideFilePath(path, index, sidePath, sizeof sidePath);
        const bool isString = base(format) == FMT_STRING || base(format) == FMT_KEYVALUE;
        return isString ? dataValuesToFile(sidePath, text, static_cast<int>(strnlen(text, 255)))
                        : dataValuesToFile(sidePath, element, static_cast<int>(std::min<size_t>(bytes, width)));
    };

    // The same values, names and shape as the last save of this file, which
    // nobody changed since: the file holds them already.
    std::string sources;
    if (!side && rowSources(m, p, format, flag, perDevice, devices, source, sourceBytes, sources) &&
        holdsRowsOf(path, sources))
        return 0;

    std::vector<SettingsRow> rows;
    if (perDevice) {
        // A channel array has one element per channel, fewer than the
        // devices perhaps.
        const int cells = (p->arrayType & AT_CHANNEL) && !side
                              ? std::min<int64_t>(devices, sourceBytes / std::max(element, 1))
                              : devices;
        for (int i = 0; i < cells; ++i) {
            SettingsRow row{};
            kosp::detail::copy_fixed(row.device, sizeof row.device, getDevNameAtIndex(m, p, i));
            // A STRING element is a pointer, counted as one.
            const bool isString = base(format) == FMT_STRING || base(format) == FMT_KEYVALUE;
            const size_t cellBytes = base(format) == FMT_CHAR ? p->sizeIn : isString ? 8 : element;
            const int64_t at = static_cast<int64_t>(i) * static_cast<int64_t>(cellBytes);
            const int64_t counted = isString ? i + 1 : at + static_cast<int64_t>(cellBytes);
            size_t width = 0;
            // Texts are cells, one per device, whatever their length.
            const bool cell = !side || base(format) == FMT_CHAR;
            const char* text = cell && counted <= sourceBytes ? textOf(source + at, format, cellBytes, &width) : nullptr;
            if (text != nullptr && unfitForCell(text, width)) {
                const int rc = textToSide(i, text, width, source + at, cellBytes);
                if (rc != 0) return rc;
                std::strcpy(row.value, kSideFileMark);
            } else if (base(format) == FMT_CHAR) {
                if (at >= sourceBytes) break;
                const size_t chars = static_cast<size_t>(std::min<int64_t>({p->sizeIn, 255, sourceBytes - at}));
                std::memcpy(row.value, source + at, strnlen(source + at, chars));
            } else if (side) {
                if (i == devIndex || allDevices) {
                    const int rc = writeSide(i);
                    if (rc != 0) return rc;
                }
                std::strcpy(row.value, kSideFileMark);
            } else if (!valueText(i, row.value)) {
                return cc::illegal_format;
            }
            rows.push_back(row);
        }
    } else if (side) {
        const int n = std::min(devices > 0 ? devices : 1, count);
        for (int i = 0; i < n; ++i) {
            if (i == devIndex || allDevices) {
                const int rc = writeSide(i);
                if (rc != 0) return rc;
            }
            SettingsRow row{};
            std::strcpy(row.value, kSideFileMark);
            rows.push_back(row);
        }
    } else {
        for (int i = 0; i < count; ++i) {
            SettingsRow row{};
            if (!valueText(i, row.value)) return cc::illegal_format;
            rows.push_back(row);
        }
    }
    const int code = writeSettings(path, rows, perDevice);
    if (code == 0 && !sources.empty()) rememberRowsOf(path, std::move(sources));
    return code;
}

} // namespace

int _SavePropertyValuesEx(const char* module, const char* device, const char* property, void* data, int format,
                          int count, int flag)
{
    ExportListEntry* m = getExportListItem(module);
    PropertyListStruct* p = m != nullptr ? GetPropertyListStructEx(module, property, device, 0x4000) : nullptr;
    HeldMutex db(hDbMutex, -1);
    if (db.failed()) return kSemaphoreError;
    int code;
    char path[256];
    if (p == nullptr) {
        code = m != nullptr && property != nullptr && GetPropertyId(module, property) >= 0 ? 73 : cc::parameter_error;
    } else if (count < 1 || data == nullptr) {
        code = cc::parameter_error;
    } else if ((code = settingsFilePath(m->localName, property, path)) == 0) {
        code = saveRows(m, p, device, property, data, format, count, flag, path);
        // The module's directory is made by the first save that needs it.
        if (code == 21) {
            makeSettingsDirectory(path);
            code = saveRows(m, p, device, property, data, format, count, flag, path);
            // The file that cannot be written, with the system's reason.
            if (code == 21 && findStockProperty(property) == nullptr)
                rprtSckErr("openSettingsFile", path, 0, -1, 0, nullptr);
        }
    }
    if (code != 0) feclogEx(kLogError, kSaveLog, module != nullptr ? module : "", property != nullptr ? property : "", cc2str(code));
    return code;
}

int SavePropertyValuesEx(const char* module, const char* device, const char* property, void* data, int format,
                         int count)
{
    return _SavePropertyValuesEx(module, device, property, data, format, count, 0);
}

int SavePropertyValues(const char* module, const char* property, void* data, int format, int count)
{
    return SavePropertyValuesEx(module, nullptr, property, data, format, count);
}

int _RestorePropertyValues(const char* module, const char* property, void* buffer, int format, int count, int flag)
{
    const int element = GetFormatSize(format);
    ExportListEntry* m = getExportListItem(module);
    if (m == nullptr) return cc::nonexistent_element;
    HeldMutex db(hDbMutex, -1);
    if (db.failed()) return kSemaphoreError;
    auto fail = [&](int code) {
        feclogEx(kLogError, kRestoreLog, module != nullptr ? module : "", property != nullptr ? property : "",
                 cc2str(code));
        return code;
    };
    if (property == nullptr || buffer == nullptr || count < 1 || element <= 0) return fail(cc::parameter_error);
    char path[256];
    const int pathCode = settingsFilePath(m->localName, property, path);
    if (pathCode == 42) return 42;
    if (pathCode != 0) return fail(pathCode);
    if (!file_exists(path)) return 42;
    PropertyListStruct* p = GetPropertyListStructEx(module, property, nullptr, 0x4000);
    if (p == nullptr) p = GetPropertyListStruct(module, property, nullptr);
    if (p == nullptr) return fail(cc::illegal_property);
    const bool side = keptInSideFiles(p);

    // Elements of one device, and how many devices the buffer holds.
    const int f = base(format);
    int perDevice;
    if (f == FMT_CHAR) {
        perDevice = std::max<int>(static_cast<int>(p->sizeIn), 1);
    } else if (f == FMT_STRUCT) {
        perDevice = std::max(GetStructSize(Text16(p->tagIn).s) / element, 1);
    } else if (f == FMT_SPECTRUM || f == FMT_IMAGE || f == FMT_GSPECTRUM) {
        perDevice = static_cast<int>(p->sizeIn) + GetFormatHeaderSize(format) / element;
    } else {
        perDevice = isAllowedSaveRestoreTraceArray(format) && !(p->arrayType & AT_CHANNEL)
                        ? std::max<int>(static_cast<int>(p->sizeIn), 1)
                        : 1;
    }
    int limit = count / perDevice;
    if (f == FMT_CHAR) limit = std::min(limit, static_cast<int>(m->numDevices));
    // Text lists keep their pointers: the texts are read into them.
    if (f != FMT_STRING && f != FMT_KEYVALUE)
        std::memset(buffer, 0, static_cast<size_t>(count) * static_cast<size_t>(element));

    const ReadSettings file(path);
    if (file.code == 42) return 42;
    if (file.code != 0) return fail(file.code);
    int result = 0;
    int index = 0;
    for (const SettingsRow& row : file.rows) {
        if (file.hasDevices) {
            char name[65];
            std::snprintf(name, sizeof name, "%.64s", row.device);
            const int n = GetDeviceNumberEx(module, name, property);
            if (n >= 0) index = n;
        }
        if (index >= limit) return fail(cc::illegal_device);
        char text[256];
        rowValue(file, row, path, index, text);
        const bool fromFile = file.hasValues && strnicmp(row.value, kSideFileMark, 7) == 0;
        int rc;
        if (fromFile && (!side || f == FMT_CHAR)) {
            // A cell's value kept in its side file as it stands.
            const size_t bytes = f == FMT_STRING || f == FMT_KEYVALUE ? 8 : static_cast<size_t>(perDevice) * element;
            rc = readCellSideFile(text + 1, static_cast<char*>(buffer) + static_cast<size_t>(index) * bytes, bytes,
                                  format);
        } else if (fromFile) {
            rc = stringToDataValueFromFile(buffer, text, index * perDevice, format, nullptr, perDevice, flag);
        } else {
            rc = stringToDataValue(buffer, text, index * perDevice, format, nullptr, perDevice, flag);
        }
        if (rc != 0) rc = kosp::hooks::acqDefPrpValsFromEqm(m->localName, property, buffer, count, index);
        result = rc;
        if (++index >= limit) break;
    }
    lastSaveRestoreFileTime.store(file.modified);
    if (result != 0 && result != 42) fail(result);
    return result;
}

int RestorePropertyValues(const char* module, const char* property, void* buffer, int format, int count)
{
    return _RestorePropertyValues(module, property, buffer, format, count, 0);
}

// --- Device attributes of the stock properties ---

namespace {

enum class Attribute { ZPosition, Mask, Region, Location, Description, None };

Attribute attributeOf(const char* property)
{
    if (stricmp(property, "ZPOSITION") == 0) return Attribute::ZPosition;
    if (stricmp(property, "DEVMASK") == 0) return Attribute::Mask;
    if (stricmp(property, "DEVREGION") == 0) return Attribute::Region;
    if (stricmp(property, "DEVLOCATION") == 0) return Attribute::Location;
    if (stricmp(property, "DEVDESCRIPTION") == 0) return Attribute::Description;
    return Attribute::None;
}

// The format an attribute is kept in: the stock property's output format,
// but INT32 for the region (whose first row is its name form).
int attributeFormat(Attribute a, const StockPropertyRow* row)
{
    return a == Attribute::Region ? static_cast<int>(FMT_INT32) : row->formatOut;
}

// What saving and restoring a stock attribute check first: 0 with its
// kind, format and settings file; 20 or 54, or 38 or the path's code
// (logged with the log line given).
int stockAttributeFile(ExportListEntry* module, const char* property, const char* log, Attribute* a, int* format,
                       char* path)
{
    if (module == nullptr || property == nullptr) return cc::parameter_error;
    const StockPropertyRow* stock = findStockProperty(property);
    if (stock == nullptr) return 54;
    *a = attributeOf(property);
    const int code = *a == Attribute::None ? cc::not_implemented : settingsFilePath(module->localName, property, path);
    if (code != 0) {
        feclogEx(kLogError, log, module->localName, property, cc2str(code));
        return code;
    }
    *format = attributeFormat(*a, stock);
    return 0;
}

// A text attribute, allocated on first use as the stock handlers do.
char** textAttribute(DeviceListEntry& d, Attribute a) { return a == Attribute::Location ? &d.location : &d.description; }

} // namespace

int SaveStockPropertyValues(ExportListEntry* module, const char* property)
{
    Attribute a = Attribute::None;
    int format = 0;
    char path[256];
    int code = stockAttributeFile(module, property, kSaveLog, &a, &format, path);
    if (code != 0) return code;
    HeldMutex db(hDbMutex, -1);
    if (db.failed()) return kSemaphoreError;
    auto fail = [&](int failure) {
        feclogEx(kLogError, kSaveLog, module->localName, property, cc2str(failure));
        return failure;
    };
    makeSettingsDirectory(path);
    std::vector<SettingsRow> rows;
    for (int i = 0; module->devices != nullptr && i < module->numDevices; ++i) {
        DeviceListEntry& d = module->devices[i];
        if (d.name == nullptr || d.name[0] == 0) continue;
        SettingsRow row{};
        kosp::detail::copy_fixed(row.device, sizeof row.device, d.name);
        char value[64] = {};
        switch (a) {
        case Attribute::ZPosition: std::memcpy(value, &d.zPosition, sizeof d.zPosition); break;
        case Attribute::Mask: std::memcpy(value, &d.mask, sizeof d.mask); break;
        case Attribute::Region: std::memcpy(value, &d.region, sizeof d.region); break;
        default: {
            const char* text = *textAttribute(d, a);
            if (text != nullptr) std::memcpy(value, text, strnlen(text, sizeof value));
        }
        }
        // A float kept as another number format is converted first.
        if (a == Attribute::ZPosition && format != FMT_FLOAT) {
            const double z = d.zPosition;
            if (format == FMT_DOUBLE) std::memcpy(value, &z, sizeof z);
        }
        if (!cellText(row.value, value, 0, format, nullptr, 0)) return fail(cc::illegal_format);
        rows.push_back(row);
    }
    code = writeSettings(path, rows, true);
    return code != 0 ? fail(code) : 0;
}

int RestoreStockPropertyValues(ExportListEntry* module, const char* property)
{
    Attribute a = Attribute::None;
    int format = 0;
    char path[256];
    const int code = stockAttributeFile(module, property, kRestoreLog, &a, &format, path);
    if (code != 0) return code;
    HeldMutex db(hDbMutex, -1);
    if (db.failed()) return kSemaphoreError;
    const char* name = module->localName;
    auto fail = [&](int failure) {
        feclogEx(kLogError, kRestoreLog, name, property, cc2str(failure));
        return failure;
    };
    // A module whose attributes were never saved has no file: nothing to
    // restore, and nothing worth a log line at every start.
    if (!file_exists(path)) return 42;
    if (module->devices == nullptr) return fail(cc::not_initialized);
    const ReadSettings file(path);
    if (file.code != 0 && file.code != 59) return fail(file.code);
    if (!file.hasDevices || !file.hasValues) return fail(50);
    for (const SettingsRow& row : file.rows) {
        char device[65];
        std::snprintf(device, sizeof device, "%.64s", row.device);
        const int n = GetDeviceNumber(name, device);
        if (n < 0) continue;
        if (n >= module->numDevices) return fail(cc::illegal_device);
        DeviceListEntry& d = module->devices[n];
        char text[256];
        std::snprintf(text, sizeof text, "%.255s", row.value);
        char value[72] = {};
        if (stringToDataValue(value, text, 0, format, nullptr, 1, 0) != 0) continue;
        switch (a) {
        case Attribute::ZPosition:
            if (format == FMT_DOUBLE) {
                double z;
                std::memcpy(&z, value, sizeof z);
                d.zPosition = static_cast<float>(z);
            } else {
                std::memcpy(&d.zPosition, value, sizeof d.zPosition);
            }
            break;
        case Attribute::Mask: std::memcpy(&d.mask, value, sizeof d.mask); break;
        case Attribute::Region: std::memcpy(&d.region, value, sizeof d.region); break;
        default: {
            char** field = textAttribute(d, a);
            if (*field == nullptr) *field = static_cast<char*>(std::calloc(65, 1));
            if (*field == nullptr) return fail(cc::out_of_server_memory);
            std::memcpy(*field, value, 64);
            (*field)[64] = 0;
        }
        }
    }
    return 0;
}

// --- Range of a written value ---

namespace {

// A range bound in the value's type (held within the type's range).
template <typename T>
T boundOf(float bound)
{
    const double b = bound;
    if (!(b > static_cast<double>(std::numeric_limits<T>::lowest()))) return std::numeric_limits<T>::lowest();
    if (b >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(b);
}

template <typename T>
int checkRange(void* data, float minimum, float maximum, int clamp)
{
    T v;
    std::memcpy(&v, data, sizeof v);
    const T low = boundOf<T>(minimum);
    const T high = boundOf<T>(maximum);
    if (v >= low && v <= high) return 1;
    if (!clamp) return 0;
    const T bound = v < low ? low : high;
    std::memcpy(data, &bound, sizeof bound);
    return 1;
}

} // namespace

int AssertRangeValid(const char* module, const char* property, DTYPE* value, int clamp)
{
    if (module == nullptr || property == nullptr || value == nullptr || value->data == nullptr ||
        value->elementCount != 1)
        return 1;
    const PropertyListStruct* p = GetPropertyListStruct(module, property, nullptr);
    if (p == nullptr) return 1;
    const float low = p->units.minimum, high = p->units.maximum;
    switch (base(value->format)) {
    case FMT_DOUBLE: return checkRange<double>(value->data, low, high, clamp);
    case FMT_FLOAT: return checkRange<float>(value->data, low, high, clamp);
    case FMT_INT16: return checkRange<int16_t>(value->data, low, high, clamp);
    case FMT_BYTE: return checkRange<uint8_t>(value->data, low, high, clamp);
    case FMT_INT32: return checkRange<int32_t>(value->data, low, high, clamp);
    case FMT_INT64: return checkRange<int64_t>(value->data, low, high, clamp);
    case FMT_UINT16: return checkRange<uint16_t>(value->data, low, high, clamp);
    case FMT_UINT32: return checkRange<uint32_t>(value->data, low, high, clamp);
    case FMT_UINT64: return checkRange<uint64_t>(value->data, low, high, clamp);
    default: return 1;
    }
}

void installSettingsFiles()
{
    kosp::hooks::saveStockPropertyValues.install(
        [](const char* module, const char* property) { SaveStockPropertyValues(getExportListItem(module), property); });
    kosp::hooks::restoreStockPropertyValues.install([](const char* module, const char* property) {
        return RestoreStockPropertyValues(getExportListItem(module), property);
    });
}

} // namespace kosp::server
