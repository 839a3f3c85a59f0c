#include "kosp/net/csv.h"
#include <fcntl.h>

#include <unistd.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kosp/net/net_reset.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/text_utils.h"

int csvColumnCorrection = 0;

namespace {

constexpr int kFmtDouble = 512, kFmtInt16 = 513, kFmtByte = 514, kFmtInt32 = 515, kFmtChar = 516, kFmtFloat = 517,
              kFmtBoolean = 545, kFmtUInt16 = 576, kFmtUInt32 = 577, kFmtNull = 767;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool isComment(const char* line) { return line[0] == 0 || line[0] == '#' || line[0] == '%' || line[0] == ';'; }

// One cell of a line: [begin, end) after the cell rules, the start of the
// next cell (null at the end of the line), and whether a quote was left
// open (the cell and every later one are then unreadable).
struct Cell {
    const char* begin;
    const char* end;
    const char* next;
    bool unclosed;
};

Cell scanCell(const char* p)
{
    while (*p != 0 && *p != '\n' && *p != ',' && isSpace(*p)) ++p;
    Cell c{p, p, nullptr, false};
    const bool quotedCell = *p == '"';
    const char* q = p;
    const char* closing = nullptr;
    while (*q != 0 && *q != '\n' && *q != ',') {
        if (*q == '"') {
            const char* close = std::strchr(q + 1, '"');
            const char* newline = std::strchr(q + 1, '\n');
            if (close == nullptr || (newline != nullptr && newline < close)) {
                c.unclosed = true;
                return c;
            }
            if (closing == nullptr && q == p) closing = close;
            q = close + 1;
            continue;
        }
        ++q;
    }
    c.next = *q == ',' ? q + 1 : nullptr;
    if (quotedCell) {
        c.begin = p + 1;
        c.end = closing;
    } else {
        c.end = q;
    }
    while (c.end > c.begin && isSpace(c.end[-1])) --c.end;
    return c;
}

// The cell at position column; false (code set) when the line has fewer
// cells or an unclosed quote comes first.
bool findCell(const char* line, int column, Cell* cell, int* code)
{
    const char* p = line;
    for (int i = 0;; ++i) {
        const Cell c = scanCell(p);
        if (c.unclosed) {
            *code = 59;
            return false;
        }
        if (i == column) {
            *cell = c;
            return true;
        }
        if (c.next == nullptr) {
            *code = 50;
            return false;
        }
        p = c.next;
    }
}

// The forms of a column name that a header cell may take: as written, with
// its blanks written as "_" (or its "_" as blanks), and without them.
bool nameMatches(const std::string& cell, const char* name)
{
    std::string n(name, strnlen(name, 95));
    std::string forms[3] = {n, n, ""};
    const bool blanks = n.find(' ') != std::string::npos;
    const char from = blanks ? ' ' : '_';
    const char to = blanks ? '_' : ' ';
    for (char& ch : forms[1])
        if (ch == from) ch = to;
    for (char ch : n)
        if (ch != from) forms[2] += ch;
    for (const std::string& f : forms)
        if (f.size() == cell.size() && strnicmp(f.c_str(), cell.c_str(), static_cast<int>(f.size()) + 1) == 0)
            return true;
    return false;
}

char* fieldAt(uintptr_t target) { return reinterpret_cast<char*>(target); }

void pointTargetsAt(CsvDb* db, char* record)
{
    for (int i = 0; i < db->numColumns; ++i)
        db->columns[i].target = reinterpret_cast<uintptr_t>(record) + db->columns[i].savedOffset;
}

void recordOffsets(CsvDb* db)
{
    if (db->flags & kCsvReadOnce) return;
    for (int i = 0; i < db->numColumns; ++i) db->columns[i].savedOffset = db->columns[i].target;
}

// Elements of an array cell are separated by one or more blanks.
const char* nextElement(const char* p)
{
    const char* blank = std::strchr(p, ' ');
    if (blank == nullptr) return nullptr;
    while (*blank == ' ') ++blank;
    return *blank != 0 ? blank : nullptr;
}

// A number cell's first element that does not fit its field, or, in a
// table of strict numbers, that is not wholly a number. An integer field
// takes its signed range and, for a text in hexadecimal or octal or for an
// unsigned field, also the bit patterns of its width; an unsigned field
// takes the negative forms (-1) users write for all bits. Other tables
// store a number's leading part ("12abc" is 12, "abc" is 0), as the reader
// always did; its range is checked all the same. In a strict table an
// element of an array ends at the blank before the next one, a single
// number at the end of its cell: "12abc" and "1 x" are no numbers.
struct BadNumber {
    const char* element = nullptr;
    const char* why = nullptr;
};

BadNumber badNumber(int format, int size, const char* text, bool strict)
{
    const bool wide = format == kFmtInt32 || format == kFmtUInt32;
    const bool integer = wide || format == kFmtInt16 || format == kFmtUInt16;
    // An empty cell is 0, as its field is given.
    if ((!integer && format != kFmtDouble && format != kFmtFloat) || text[0] == 0) return {};
    const long long low = wide ? INT32_MIN : INT16_MIN;
    const long long high = wide ? INT32_MAX : INT16_MAX;
    const long long bits = wide ? UINT32_MAX : UINT16_MAX;
    const int count = size > 0 ? size : 1;
    auto endsElement = [count](const char* end) { return *end == 0 || (count > 1 && *end == ' '); };
    const char* p = text;
    for (int i = 0; i < count && p != nullptr; ++i, p = nextElement(p)) {
        char* end = nullptr;
        errno = 0;
        if (integer) {
            const long long v = std::strtoll(p, &end, 0);
            if (strict && (end == p || !endsElement(end))) return {p, "is not a number"};
            const char* digits = p;
            while (*digits == ' ' || *digits == '+' || *digits == '-') ++digits;
            const bool pattern = format == kFmtUInt32 || format == kFmtUInt16 || digits[0] == '0';
            if (errno == ERANGE || v < low || v > (pattern ? bits : high)) return {p, "is out of range"};
        } else {
            const double v = std::strtod(p, &end);
            if (strict && (end == p || !endsElement(end))) return {p, "is not a number"};
            const bool overflow = errno == ERANGE && std::fabs(v) > 1.0;
            if (overflow || (format == kFmtFloat && std::isfinite(v) && std::fabs(v) > FLT_MAX))
                return {p, "is out of range"};
        }
    }
    return {};
}

bool isTrueText(const char* p)
{
    size_t n = 0;
    while (p[n] != 0 && p[n] != ' ') ++n;
    return (n == 4 && strnicmp(p, "TRUE", 4) == 0) || (n == 3 && strnicmp(p, "YES", 3) == 0);
}

std::string pathOf(const char* directory, const char* fileName)
{
    char path[256];
    if (directory != nullptr)
        std::snprintf(path, sizeof path, "%.128s%.96s", directory, fileName);
    else
        std::snprintf(path, sizeof path, "%.255s", fileName);
    return path;
}

// Holds hCsvMutex once the system mutex set exists.
class CsvLock {
public:
    CsvLock() : taken_(gSystemMutexSetInitialized.load() != 0)
    {
        if (taken_ && WaitForMutex(hCsvMutex, -1) != 0) {
            taken_ = false;
            failed_ = true;
        }
    }
    ~CsvLock()
    {
        if (taken_) ReleaseSystemMutex(hCsvMutex);
    }
    bool failed() const { return failed_; }

private:
    bool taken_;
    bool failed_ = false;
};

} // namespace

int csvStdInit(CsvDb* db)
{
    if (db == nullptr || db->recordSize <= 0) return 0;
    db->recordsRead = 0;
    if (!((db->flags & kCsvCallerStorage) && db->storage != nullptr)) {
        free(db->storage);
        const size_t records = db->numRecords > 0 ? static_cast<size_t>(db->numRecords) : 1;
        db->storage = calloc(records, static_cast<size_t>(db->recordSize));
    }
    recordOffsets(db);
    pointTargetsAt(db, static_cast<char*>(db->storage));
    return 0;
}

int csvStdIterator(CsvDb* db)
{
    if (db == nullptr || db->recordSize <= 0) return -1;
    for (int i = 0; i < db->numColumns; ++i)
        if (db->columns[i].format != kFmtNull) db->columns[i].target += static_cast<uintptr_t>(db->recordSize);
    db->recordsRead++;
    return 0;
}

int csvStdExit(CsvDb* db)
{
    if (db == nullptr || db->recordSize <= 0) return 0;
    for (int i = 0; i < db->numColumns; ++i) db->columns[i].target = db->columns[i].savedOffset;
    return 0;
}

int isInternalCsvDb(const CsvDb* db) { return db != nullptr && (db->flags & kCsvInternal) != 0; }

int _csvAssignValue(void* field, int format, int size, const char* text, int internal)
{
    if (field == nullptr) return 0;
    if (text == nullptr) return 20;
    auto* out = static_cast<char*>(field);
    const bool numeric = format != kFmtChar && format != kFmtNull;
    if (numeric && text[0] == 0) text = "0";
    const int count = size > 0 ? size : 1;
    switch (format) {
    case kFmtDouble:
    case kFmtFloat:
    case kFmtInt16:
    case kFmtUInt16:
    case kFmtInt32:
    case kFmtUInt32: {
        const char* p = text;
        for (int i = 0; i < count && p != nullptr; ++i, p = nextElement(p)) {
            if (format == kFmtDouble) {
                const double v = std::strtod(p, nullptr);
                std::memcpy(out + i * 8, &v, 8);
            } else if (format == kFmtFloat) {
                const float v = std::strtof(p, nullptr);
                std::memcpy(out + i * 4, &v, 4);
            } else if (format == kFmtInt16 || format == kFmtUInt16) {
                const auto v = static_cast<uint16_t>(std::strtoll(p, nullptr, 0));
                std::memcpy(out + i * 2, &v, 2);
            } else {
                const auto v = static_cast<uint32_t>(std::strtoll(p, nullptr, 0));
                std::memcpy(out + i * 4, &v, 4);
            }
        }
        return 0;
    }
    case kFmtByte:
        if (size < 2 || static_cast<int>(std::strlen(text)) < size)
            out[0] = static_cast<char>(std::strtol(text, nullptr, 10));
        else
            HexToBytes(text, reinterpret_cast<unsigned char*>(out), 2 * size);
        return 0;
    case kFmtChar: {
        if (size <= 0) return 0;
        const size_t n = strnlen(text, static_cast<size_t>(size));
        std::memcpy(out, text, n);
        if (n < static_cast<size_t>(size)) out[n] = 0;
        return 0;
    }
    case kFmtBoolean: {
        const bool bytes = gMarshallBooleanAsByte.load() != 0 && !internal;
        const char* p = text;
        for (int i = 0; i < count && p != nullptr; ++i, p = nextElement(p)) {
            const int32_t v = isTrueText(p) ? 1 : 0;
            if (bytes)
                out[i] = static_cast<char>(v);
            else
                std::memcpy(out + i * 4, &v, 4);
        }
        return 0;
    }
    case kFmtNull: return 0;
    default: return 2;
    }
}

int csvAssignValue(void* field, int format, int size, const char* text)
{
    return _csvAssignValue(field, format, size, text, 0);
}

int _csvGetValue(const void* field, int format, int size, char* cell, int internal)
{
    if (field == nullptr) return 0;
    if (cell == nullptr) return 20;
    cell[0] = 0;
    const auto* in = static_cast<const char*>(field);
    const int count = size > 0 ? size : 1;
    std::string text;
    auto add = [&](const char* element) {
        if (!text.empty()) text += ' ';
        text += element;
    };
    char element[64];
    switch (format) {
    case kFmtDouble:
    case kFmtFloat:
    case kFmtInt16:
    case kFmtUInt16:
    case kFmtInt32:
    case kFmtUInt32:
    case kFmtBoolean: {
        const bool bytes = format == kFmtBoolean && gMarshallBooleanAsByte.load() != 0 && !internal;
        for (int i = 0; i < count && text.size() <= 240; ++i) {
            if (format == kFmtDouble) {
                double v;
                std::memcpy(&v, in + i * 8, 8);
                std::snprintf(element, sizeof element, "%g", v);
            } else if (format == kFmtFloat) {
                float v;
                std::memcpy(&v, in + i * 4, 4);
                std::snprintf(element, sizeof element, "%g", static_cast<double>(v));
            } else if (format == kFmtInt16) {
                int16_t v;
                std::memcpy(&v, in + i * 2, 2);
                std::snprintf(element, sizeof element, "%d", v);
            } else if (format == kFmtUInt16) {
                uint16_t v;
                std::memcpy(&v, in + i * 2, 2);
                std::snprintf(element, sizeof element, "%d", v);
            } else if (format == kFmtBoolean) {
                int32_t v = 0;
                if (bytes)
                    v = in[i];
                else
                    std::memcpy(&v, in + i * 4, 4);
                std::snprintf(element, sizeof element, "%s", v ? "TRUE" : "FALSE");
            } else {
                int32_t v;
                std::memcpy(&v, in + i * 4, 4);
                std::snprintf(element, sizeof element, "%d", v);
            }
            add(element);
        }
        break;
    }
    case kFmtByte:
        for (int i = 0; i < count && i < 127; ++i) {
            std::snprintf(element, sizeof element, "%02X", static_cast<unsigned char>(in[i]));
            text += element;
        }
        break;
    case kFmtChar: text.assign(in, strnlen(in, static_cast<size_t>(size > 0 ? size : 0))); break;
    case kFmtNull: break;
    default: return 2;
    }
    std::snprintf(cell, 256, "%s", text.c_str());
    return 0;
}

int csvGetValue(const void* field, int format, int size, char* cell) { return _csvGetValue(field, format, size, cell, 0); }

int GetDataBaseSize(const char* path)
{
    if (path == nullptr || path[0] == 0) return -20;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return -42;
    char line[kCsvLineLength + 2];
    int lines = 0;
    int nonComment = 0;
    int longLine = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const size_t n = std::strlen(line);
        if (n > 0 && line[n - 1] != '\n' && !std::feof(f)) {
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
            if (c != EOF) longLine = lines + 1;
        }
        ++lines;
        if (longLine == lines) feclogEx(kLogWarn, "file %s line %d is too long", path, lines - 1);
        if (!isComment(strtrm(line))) ++nonComment;
    }
    std::fclose(f);
    if (nonComment == 0) {
        feclogEx(kLogWarn, "file %s found, but has no contents", path);
        return 0;
    }
    return nonComment - 1;
}

int GetCsvDataBaseSize(const char* path) { return GetDataBaseSize(path); }

int findcol(char* header, const char* name)
{
    if (header == nullptr || name == nullptr) return -1;
    char* p = header;
    for (int i = 0;; ++i) {
        const Cell c = scanCell(p);
        if (c.unclosed) return -1;
        char* begin = p + (c.begin - p);
        strupr(begin);   // the header is upper-cased from this cell onward
        const bool quoted = *begin == '"' || (c.begin > p && c.begin[-1] == '"');
        if (!quoted && nameMatches(std::string(c.begin, c.end), name)) return i;
        if (c.next == nullptr) return -1;
        p = header + (c.next - header);
    }
}

int GetCsvColumnIndex(char* header, const char* name) { return findcol(header, name); }

int getColumnStr(int column, const char* line, char* cell, int length)
{
    csvColumnCorrection = 0;
    int code = 0;
    Cell c{};
    if (line == nullptr || cell == nullptr || length <= 0) {
        code = 20;
    } else if (findCell(line, column, &c, &code)) {
        const size_t n = static_cast<size_t>(c.end - c.begin);
        if (n >= static_cast<size_t>(length)) {
            feclogEx(kLogError, "sub string \"%s\" too long (%d vs %d)", c.begin, static_cast<int>(n), length - 1);
            std::memcpy(cell, c.begin, static_cast<size_t>(length) - 1);
            cell[length - 1] = 0;
            csvColumnCorrection = 26;
            return 0;
        }
        std::memcpy(cell, c.begin, n);
        cell[n] = 0;
        return 0;
    }
    if (cell != nullptr && length > 0) cell[0] = 0;
    feclogEx(kLogError, "csv: column %d in %s -> %.32s", column, line != nullptr ? line : "<null string>",
             cc2str(code));
    return code;
}

char* colptr(int column, const char* line)
{
    static char cell[128];
    if (getColumnStr(column, line, cell, sizeof cell) != 0) cell[0] = 0;
    return cell;
}

char* GetCsvColumnString(int column, const char* line) { return colptr(column, line); }

int csvReadFile(const char* directory, const char* fileName, CsvDb* db, void** storageRef)
{
    if (fileName == nullptr || db == nullptr) return 20;
    CsvLock lock;
    if (lock.failed()) return 81;
    const std::string path = pathOf(directory, fileName);
    const char* name = path.c_str();
    const int oldRecords = db->numRecords;
    // Storage of the reader's own goes before the new read (dropping the
    // pointer alone would leak it on every re-read). The reference that
    // was handed it after the last read holds it still: that pointer is
    // gone too, and init must not free it a second time.
    // Handed back, it still counts as storage present for the message that
    // the file has grown beyond it.
    bool handedBack = false;
    if (!(db->flags & kCsvCallerStorage)) {
        if (storageRef != nullptr && db->storage != nullptr && *storageRef == db->storage) {
            *storageRef = nullptr;
            handedBack = true;
        }
        free(db->storage);
    }
    db->storage = nullptr;
    // Whose the storage is, is decided afresh by each read: storage a
    // caller lent once does not make the reader's own allocations the
    // caller's (they would never be freed).
    db->flags &= ~kCsvCallerStorage;
    int code = 0;
    const int count = path.empty() ? -20 : GetDataBaseSize(name);
    if (count < 0) {
        db->numRecords = 0;
        return -count;
    }
    db->numRecords = count;
    // Storage the caller gives is the caller's: the reader never frees it,
    // on a first read (as always) or on a later one (which init would
    // otherwise free as if it were the reader's).
    if (storageRef != nullptr && *storageRef != nullptr) db->storage = *storageRef;
    if (db->storage != nullptr) db->flags |= kCsvCallerStorage;
    // Records the storage holds: caller's storage keeps the size it was
    // given; storage the reader allocates holds the count.
    int capacity = count;
    if (handedBack && oldRecords > 0 && count > oldRecords)
        feclog("re-load database file %.32s requires more storage space", fileName);
    if ((db->flags & kCsvCallerStorage) && db->storage != nullptr && oldRecords > 0 && count > oldRecords) {
        feclog("re-load database file %.32s requires more storage space", fileName);
        feclogEx(kLogWarn, "database storage container was pre-allocated: memory overwrite ?");
        capacity = oldRecords;
        db->numRecords = oldRecords;
    } else if ((db->flags & kCsvCallerStorage) && db->storage != nullptr && oldRecords <= 0) {
        // Storage given without a record count (numRecords 0 before the
        // read) has told no size: it is taken for one record, never for as
        // many as the file happens to hold, and the log says so.
        capacity = count < 1 ? count : 1;
        // The count is the storage's size from now on: a later read into
        // the same storage must not take the file's count for it.
        db->numRecords = capacity;
        if (count > 1)
            feclogEx(kLogWarn, "database storage container for %.32s has no record count: 1 of %d records read",
                     fileName, count);
    }
    const int savedDbg = sendToDbg.load();
    if (savedDbg == 0) sendToDbg.store(1);
    if (db->init != nullptr) db->init(db);
    db->flags |= kCsvReadOnce;
    if (storageRef != nullptr) *storageRef = db->storage;

    FILE* f = std::fopen(name, "r");
    if (f == nullptr) {
        code = 42;
    } else {
        char line[kCsvLineLength + 2];
        char cellText[kCsvLineLength + 1];
        bool haveHeader = false;
        int records = 0;
        int lineNumber = 0;
        int dataRow = 0;
        std::vector<std::string> cells(static_cast<size_t>(std::max(db->numColumns, 0)));
        std::vector<char> unread(cells.size());   // a cell that could not be taken is not stored
        while (csvGetLine(line, sizeof line, f) != nullptr) {
            ++lineNumber;
            strtrm(line);
            if (isComment(line)) continue;
            if (!haveHeader) {
                if (line[0] == ',') continue;
                int found = 0;
                for (int i = 0; i < db->numColumns; ++i) {
                    char header[kCsvLineLength + 2];
                    std::memcpy(header, line, sizeof header);
                    db->columns[i].index = findcol(header, db->columns[i].name);
                    if (db->columns[i].index >= 0) ++found;
                }
                if (found == 0) {
                    code = 78;
                    break;
                }
                haveHeader = true;
                continue;
            }
            // The record count was taken before; a file that grew since
            // has more records than the storage holds.
            if (db->recordSize > 0 && records >= capacity) break;
            ++dataRow;
            // The row's cells first: a number that does not fit its field
            // (or, in a strict table, is not wholly a number) refuses the
            // whole row before any of it is stored.
            BadNumber refused;
            int refusedColumn = 0;
            for (int i = 0; i < db->numColumns && refused.element == nullptr; ++i) {
                CsvColumn& col = db->columns[i];
                std::string& cell = cells[static_cast<size_t>(i)];
                cell = col.defaultText != nullptr ? col.defaultText : "";
                unread[static_cast<size_t>(i)] = 0;
                if (col.index >= 0) {
                    const int rc = getColumnStr(col.index, line, cellText, sizeof cellText);
                    if (rc != 0) {
                        feclog("file %s (column %.32s entry %d) : %.32s", fileName, col.name, i, cc2str(rc));
                        unread[static_cast<size_t>(i)] = 1;
                        continue;
                    }
                    if (cellText[0] != 0) cell = cellText;
                }
                refused = badNumber(col.format, col.size, cell.c_str(), (db->flags & kCsvStrictNumbers) != 0);
                refusedColumn = i;
            }
            if (refused.element != nullptr) {
                feclogEx(kLogError, "file %s row %d (line %d) column %.32s: %.32s %s; row refused", name, dataRow,
                         lineNumber, db->columns[refusedColumn].name, refused.element, refused.why);
                continue;
            }
            ++records;
            for (int i = 0; i < db->numColumns; ++i) {
                CsvColumn& col = db->columns[i];
                if (unread[static_cast<size_t>(i)]) continue;
                const char* text = cells[static_cast<size_t>(i)].c_str();
                const int rc = _csvAssignValue(fieldAt(col.target), col.format, col.size, text, isInternalCsvDb(db));
                if (rc != 0) {
                    feclog("csvAssignValue %s (column %.32s entry %d) : %.32s", fileName, col.name, i, cc2str(rc));
                    continue;
                }
                if (col.callback != nullptr && col.callback(text) != 0) break;
            }
            if (db->iterator != nullptr && db->iterator(db) != 0) break;
        }
        std::fclose(f);
        if (code == 0 && db->exit != nullptr) db->exit(db);
    }
    if (savedDbg == 0) sendToDbg.store(0);
    if (code != 0) {
        if (!(db->flags & kCsvCallerStorage)) {
            free(db->storage);
            if (storageRef != nullptr) *storageRef = nullptr;
        }
        db->storage = (db->flags & kCsvCallerStorage) ? db->storage : nullptr;
        db->numRecords = 0;
        if (code != 42) feclog("csvReadFile %s : %.32s", fileName, cc2str(code));
    }
    return code;
}

int csvFormatFile(const char* fileName, CsvDb* db, std::string* out)
{
    if (fileName == nullptr || db == nullptr || out == nullptr) return 20;
    CsvLock lock;
    if (lock.failed()) return 81;
    if (db->recordSize > 0 && db->storage == nullptr && db->numRecords > 0) return 20;
    if (db->recordSize > 0) {
        recordOffsets(db);
        db->flags |= kCsvReadOnce;
        pointTargetsAt(db, static_cast<char*>(db->storage));
    }
    out->clear();
    for (int i = 0; i < db->numColumns; ++i) {
        if (i > 0) *out += ',';
        *out += db->columns[i].name;
    }
    *out += '\n';
    int code = 0;
    const int records = db->recordSize > 0 ? db->numRecords : 1;
    char cell[256];
    for (int r = 0; r < records && code == 0; ++r) {
        for (int i = 0; i < db->numColumns; ++i) {
            const CsvColumn& col = db->columns[i];
            _csvGetValue(fieldAt(col.target), col.format, col.size, cell, isInternalCsvDb(db));
            if (std::strpbrk(cell, "\"\n\r") != nullptr) {
                code = 103;
                break;
            }
            if (i > 0) *out += ',';
            if (std::strchr(cell, ',') != nullptr) {
                *out += '"';
                *out += cell;
                *out += '"';
            } else {
                *out += cell;
            }
        }
        *out += '\n';
        if (code == 0 && db->iterator != nullptr && db->iterator(db) != 0) break;
    }
    if (code == 0 && db->exit != nullptr) db->exit(db);
    if (code != 0) {
        csvStdExit(db);
        feclog("csvWriteFile %s : %.32s", fileName, cc2str(code));
    }
    return code;
}

int csvReplaceFile(const char* path, const std::string& content)
{
    if (path == nullptr) return 20;
    // Written aside and moved over the old file, so a failed write leaves it.
    const std::string temporary = std::string(path) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return 21;
    bool ok = true;
    for (size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 || !ok || kosp::hooks::beforeFileChange(path) != 0 ||
        std::rename(temporary.c_str(), path) != 0) {
        unlink(temporary.c_str());
        return 21;
    }
    return 0;
}

int csvWriteFile(const char* directory, const char* fileName, CsvDb* db)
{
    if (fileName == nullptr || db == nullptr) return 20;
    // Held over the write too: two writers of one file share its ".tmp".
    CsvLock lock;
    if (lock.failed()) return 81;
    char path[256];
    std::snprintf(path, sizeof path, "%.255s", pathOf(directory, fileName).c_str());
    std::string out;
    const int code = csvFormatFile(fileName, db, &out);
    return code != 0 ? code : csvReplaceFile(path, out);
}

namespace kosp::net::detail {

void resetCsvState() { csvColumnCorrection = 0; }

} // namespace kosp::net::detail
