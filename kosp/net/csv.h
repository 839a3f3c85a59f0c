#pragma once
// Column-table-driven reader and writer of the kosp CSV configuration files,
// and the line functions that other readers use to scan such files by hand.
//
// A table is a static CsvDb with an array of CsvColumn. Each column names
// its header cell, its default text, its format and its field; while a file
// is read or written, the column's target is the address of its field in
// the current record. Reading and writing run under hCsvMutex.
#include <cstdint>
#include <cstdio>
#include <string>

#include "kosp/runtime/paths.h"   // makeDirectoryPath, csvGetLine

struct CsvDb;

// Longest line looked at (the rest of a longer line is skipped).
inline constexpr int kCsvLineLength = 349;

struct CsvColumn {
    const char* name;
    const char* defaultText;
    int32_t index;         // position in the header, -1 when missing
    int32_t format;        // 512 double ... 767 NULL (callback only)
    int32_t size;          // elements; for char the field width
    // In the static table the field's offset in the record (record size 0:
    // the address of a fixed variable); during a read or write the address
    // of the field in the current record.
    uintptr_t target;
    int (*callback)(const char* text);   // non-zero skips the record's remaining columns
    uintptr_t savedOffset;
};

// CsvDb flags.
inline constexpr int32_t kCsvCallerStorage = 1;   // the reader never allocates or frees storage
inline constexpr int32_t kCsvReadOnce = 2;        // the table has been read (offsets recorded)
inline constexpr int32_t kCsvInternal = 4;        // BOOLEAN fields are always 32-bit (history manifest)
// A number cell must be wholly a number, or its row is refused with file,
// row and column logged. Other tables store a number's leading part
// ("12abc" as 12, "abc" as 0). In every table a number that does not fit
// its field refuses its row.
inline constexpr int32_t kCsvStrictNumbers = 8;

struct CsvDb {
    CsvColumn* columns;
    int32_t numColumns;
    int32_t numRecords;    // data lines at the last read; records the writer writes
    int (*init)(CsvDb* db);
    int (*iterator)(CsvDb* db);   // non-zero ends the reading or writing
    int (*exit)(CsvDb* db);
    int32_t recordsRead;
    void* storage;
    int32_t recordSize;    // 0: the columns write fixed variables; one record only
    int32_t flags;
};

// The standard callbacks.
int csvStdInit(CsvDb* db);
int csvStdIterator(CsvDb* db);
int csvStdExit(CsvDb* db);

// Reads directory + fileName (no directory: fileName alone) into db.
// storageRef, when given: on entry its pointer becomes the storage, which
// is then the caller's and never freed by the reader (numRecords, set
// before a first read, tells how many records it holds; without it one
// record is read, a warning logged, and numRecords is 1 from then on);
// after init it receives the storage (a pointer to the reader's own
// storage handed back on the next read is taken as the reader's and
// replaced). 0; 20 without a name or table or for an empty path; 81 when
// hCsvMutex cannot be taken; 42 no such file; 78 when no column is found
// in the header. Records beyond the storage (a file grown since its
// records were counted, or beyond a caller's storage) are not read.
int csvReadFile(const char* directory, const char* fileName, CsvDb* db, void** storageRef);

// Writes the header and numRecords records to directory + fileName. A cell
// holding a comma is quoted; one holding a newline or a double quote cannot
// be written: 103, and an existing file stays as it was. 0; 20; 81; 21 when
// the file cannot be created.
int csvWriteFile(const char* directory, const char* fileName, CsvDb* db);

// csvWriteFile in two steps: the text of the file (codes as above; the
// name only names the file in a log line), and putting a text in place of
// the file at path (written aside as path + ".tmp", then renamed over it,
// so a reader finds the old file or the new one whole). 0, or 21. Callers
// that write one file from several threads serialise the second step.
int csvFormatFile(const char* fileName, CsvDb* db, std::string* out);
int csvReplaceFile(const char* path, const std::string& content);

// One cell into one field and back (cell: at least 256 characters).
// 0 (also for a null field); 20 without text or cell; 2 for an unknown format.
int csvAssignValue(void* field, int format, int size, const char* text);
int _csvAssignValue(void* field, int format, int size, const char* text, int internal);
int csvGetValue(const void* field, int format, int size, char* cell);
int _csvGetValue(const void* field, int format, int size, char* cell, int internal);

int isInternalCsvDb(const CsvDb* db);

// Data lines of a CSV file (non-comment lines less the header). -20 for no
// path, -42 when it cannot be opened.
int GetDataBaseSize(const char* path);
int GetCsvDataBaseSize(const char* path);

// 0-based position of a column in a header line, by the CSV matching rules;
// -1 when absent. Upper-cases the header's cells in place.
int findcol(char* header, const char* name);
int GetCsvColumnIndex(char* header, const char* name);

// Copies cell `column` of a line into cell (a buffer of length bytes), always
// terminated. A longer cell is cut, logged, and the cut indicator set to 26
// (result still 0). 20 without line or buffer; 50 when the line has fewer
// cells; 59 for an unclosed quote (buffer then empty).
int getColumnStr(int column, const char* line, char* cell, int length);
// The cut indicator of the last getColumnStr: 0 or 26.
extern int csvColumnCorrection;

// The cell in a shared static buffer of 128 bytes (overwritten by the next
// call); "" when there is none.
char* colptr(int column, const char* line);
char* GetCsvColumnString(int column, const char* line);
