#pragma once
// The long-term files of the local history: names, the 16-byte header of a
// standard file, writing one archived sample, integrity checks.
//
// Header positions come from disk and are not trusted: a position that is
// not a whole number of records or lies past the end of the file is treated
// like a misaligned file, and counts cover whole records inside the file.
// Sizes and offsets are 64-bit.
#include <atomic>
#include <cstdint>
#include <ctime>

#include "kosp/services/history/history_table.h"

namespace kosp::history {

inline constexpr int kHstHeaderSize = 16;

// Set: the standard files are not cut or extended to their capacity.
extern std::atomic<int> stdFileSetProbe;

struct HstFileHeader {
    uint32_t position;   // bytes of records after the header
    int32_t time;
    int32_t recordSize;
    int32_t reserved;
};
static_assert(sizeof(HstFileHeader) == 16);

// prefix, yymmdd (day 01 with monthly files), ".", index in hex.
void makeHistoryFileName(char* out32, const char* prefix, const struct tm& date, int recordIndex);
// Bytes of one record in the record's files (payload plus the stamps).
int getFileRecordSize(const HstTblEntry* rec);

int WriteRecordToLTS(HstTblEntry* rec, int writePrevious, int toStaticRepository);
// A file error that is trouble with the file itself (open, write, full
// disk): it raises the file-error alarm and holds it. A summary with
// nothing to summarise is kept as the record's file error too, but is no
// trouble with the file.
inline bool isFileAlarmCode(int code) { return code == 21 || code == 44; }
int WriteRecordToPIF(HstTblEntry* rec);
int64_t getFilePosition(int fd, int standard);
int setFilePosition(int fd, int64_t position);
int64_t getNumberOfRecords(int fd, int recordSize, int standard);
int checkFileIntegrity(HstTblEntry* rec);
int resetStats(const char* fileName, int recordSize);
int checkForStandardFiles();
// The standard file set: outdated files of the record (kept for recycling)
// and the pre-allocated files of its depth.
int scanForOutdatedFiles(int slot, int months, int days);
int makeStandardFiles(int slot, int monthsBack, int day);
int makeFilesForRecord(int slot);
// Records of one standard file (-20 without record) and the blocks (of 1000
// bytes) the record's standard files take; both 64-bit.
int64_t getWorstCaseNumRecordsInFile(const HstTblEntry* rec);
int64_t getWorstCaseFileSpaceSizeBlocks(const HstTblEntry* rec);
// Bytes of one standard file of the record: header plus records.
int64_t getStandardFileCapacity(const HstTblEntry* rec);
// Bytes of the data-pool file beside it: header plus one pool buffer a
// record; 0 for a record without a data pool.
int64_t getStandardPoolCapacity(const HstTblEntry* rec);
// Renames the file that fell out of the depth to the new current name (its
// data-pool file with it) and resets the new header. 0, 20, 21.
int rotateHistoryFile(const char* oldName, const char* newName, HstTblEntry* rec);
int checkForSavedFiles(int recordIndex);
// Frees the list of outdated files (with the table, freeHstMemory).
void freeOutdatedFileList();
// Renames every entry of directory from into directory to (made when
// missing), then removes from. Nothing happens when the paths are equal or
// one is empty. 0; 21 when an entry could not be moved (from is then kept).
int moveFiles(const char* from, const char* to);

namespace detail {
// Forgets the outdated-file list and the recovery times (tests).
void resetHistoryFiles();
} // namespace detail

} // namespace kosp::history
