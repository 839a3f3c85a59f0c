#pragma once
// The local history of a kosp server: the table of history records, the
// history configuration (history.csv, run-time appends, the registration
// mark), the history home and its settings.
//
// Records live in blocks that are never moved or freed while the table
// exists: a .HIST read on another thread may hold a record while the table
// grows. nHistoryRecords is published only once a record is complete.
#include <atomic>
#include <cstdint>
#include <ctime>

#include "kosp/runtime/console_rows.h"

namespace kosp::history {

// One pool entry of a record with a data pool.
struct HstPoolEntry {
    int32_t capacity;
    int32_t used;
    char* buffer;
};

// The redirection target of a record served by another server.
struct HstRedirection {
    char context[32];
    char server[32];
    char device[64];
    char property[64];
};
static_assert(sizeof(HstRedirection) == 192);

// Property and device hold up to 64 characters and a zero after them, so a
// name of the full width is still a terminated text.
struct HstTblEntry {
    char property[65];
    char device[65];
    char module[8];
    int32_t dataLength;
    uint8_t format;          // the code modulo 256
    char tag[16];
    int32_t pollingRate;
    int32_t archiveRate;
    int32_t depthShort;
    int32_t depthLongMonths;
    int32_t depthLongDays;
    int32_t currentSlot;
    int32_t heartbeat;
    float tolerancePct;
    float toleranceAbs;
    float range;
    int32_t recordIndex;
    int32_t recordSize;
    int32_t initialized;
    int32_t appended;
    int32_t poiMode;
    int32_t useStdFiles;
    int32_t hasSavedFiles;
    int32_t isSummary;
    int32_t hasDataPool;
    int32_t poolCapacity;
    int64_t fileCapacity;    // bytes of one standard file
    int32_t lastCallCode;
    int32_t fileError;
    int32_t loggedFileError; // the code of the last failed write logged
    double lastCallTime;
    double lastArchivedTime;
    char fileName[32];
    char pendingRotation[32];
    double* timeStamps;
    int32_t* sysStamps;
    int32_t* usrStamps;
    int16_t* members;
    HstRedirection* redirection;
    void* samples;           // (depthShort + 1) x recordSize, or HstPoolEntry[depthShort + 1]
    void* filter;
};

// The caller's description of a record.
struct HistorySpecStruct {
    int32_t pollingRate;
    int32_t archiveRate;
    int32_t depthShort;
    int32_t depthLong;       // months in the low 16 bits, days in bits 16 to 20; negative: none
    int32_t heartbeat;
    float tolerancePct;
    float toleranceAbs;
    const char* redirection;
    const char* remoteProperty;
};

// The list and append record of the history stock properties ("HRSr4").
struct HRSStruct {
    char property[64];
    char device[64];
    int32_t dataSize;
    int32_t dataFormat;
    int32_t pollingRate;
    int32_t archiveRate;
    int32_t depthShort;
    int32_t depthLong;
    int32_t heartbeat;
    float tolerancePct;
    float toleranceAbs;
};
static_assert(sizeof(HRSStruct) == 164);

// --- The table ---
extern std::atomic<int> nHistoryRecords;
extern std::atomic<int> maxHistoryRecords;
extern std::atomic<int> addHistoryCapacity;
extern std::atomic<int> minHistoryPollingRate;
extern std::atomic<int> stdWorstCaseSpillOver;
extern std::atomic<int> gLclHstLateAdditionWindow;
extern std::atomic<int> gIsLclHstLateAddition;
extern std::atomic<int> useStandardFileSet;
extern std::atomic<int> useMinimalStorage;
extern std::atomic<int> useMonthlyHistoryFiles;
extern std::atomic<int> gAllowOverloadedConcurrentLocalHistories;
extern std::atomic<int> gHstDeactivateOnError;
extern std::atomic<int> gHstExcludePoi;
extern std::atomic<int> gAutoRemoveUnsynchronized;
extern std::atomic<int> gHstExtraLogging;
// The history debug level is the console's (set hstdbg).
using ::hstdbg;
extern std::atomic<int> history_home_done;
extern std::atomic<unsigned long> gMinFreeBlocks;
extern std::atomic<unsigned long> fsBlocksFree;
extern float gPoiRangeFactor;
extern float gPoiToleranceFactor;

// The record in a slot, or null for a slot not (yet) in use. The pointer
// stays valid until freeHstMemory.
HstTblEntry* hstRecord(int slot);

// The history home and the static repository (each ends in "/").
void copyHistoryHome(char* out, int size);
void copyHistoryStaticRepository(char* out, int size);

// The result of loading the module's configuration (0, 38, 42, 60, ...),
// or 21 when the home cannot be made; 0 when there was nothing to do.
int historyInit(const char* exportName, const char* localName);
// 1 when KOSP_HISTORY_ALLOC_FILESET (else HISTORY_ALLOC_FILESET) asks for
// the standard file set (logged); else 0.
int checkForStandardFilesEnvironment();
void freeHstMemory();
int LoadHistoryInformation(const char* fileName, const char* exportName, const char* localName);
int addHistoryItem(int slot, const char* module, const char* property, const char* device, const char* tag,
                   int dataLength, int format, int recordIndex, const HistorySpecStruct* spec, int flags);
int AppendHistoryInformationEx(const char* module, const char* property, const char* device, int dataLength,
                               int format, int recordIndex, const HistorySpecStruct* spec, int flags);
int AppendHistoryInformation(const char* module, const char* property, const char* device, int dataLength,
                             int format, int recordIndex, const HistorySpecStruct* spec);
int FindAvailableHistoryIndex(const char* module, const char* property, const char* device, int format,
                              int dataLength);

// Look-ups.
int getHistoryTableIndex(HstTblEntry* entry, int count);
int isInHistoryTable(HstTblEntry* entry, int count);
int getHstTblEntryFromRecordIndex(int recordIndex);
int isPrpInHistoryTable(const char* property);
int IsLiteralDevice(const char* module, const char* property, const char* device);
const char* GetFilePrefix(int slot);
int isAllowedHistoryFormat(int format);
int parseLongDepth(const char* text, int* months, int* days);
// Tolerance text ("5%+0.1", "NOPOI", ...) into relative and absolute
// tolerances; the point-of-interest flags (4 for NOPOI, else 0).
int parseTolerance(const char* text, float* relative, float* absolute);
int hasHstFileAlarm();
const char* SystemGetLastErrorString();

// Attaches the filter of a text to the record with that index; no text
// removes its filter. 0; 63 no such record; 70 a text that does not parse
// (or whose link cannot be made); 90 exiting.
int ApplyHistoryFilter(int recordIndex, const char* filterText);
// Gives a record a new filter (or none) under the table's lock, which the
// recording pass holds while it reads the filter, and lets the former one go
// after that lock is released: the pass never reads a filter freed meanwhile.
void replaceRecordFilter(HstTblEntry* rec, void* filter);

// Settings.
int SetHistoryLateAddtionWindow(int seconds);
int GetHistoryLateAdditionWindow();
int SetExcludePointsOfInterest(int flag);
int GetExcludePointsOfInterest();
int SetHistoryDeactivateOnError(int flag);
int GetHistoryDeactivateOnError();
int SetHistoryFilesRepository(const char* path);
const char* GetHistoryFilesRepository();
int SetHistoryStaticFilesRepository(const char* path);
const char* GetHistoryStaticFilesRepository();
int SetMaximumHistoryTableRecords(int n);
int SetStandardSpillOverSize(int n);
int GetStandardSpillOverSize();
int SetMinimumDiskSpaceInBlocks(unsigned long n);
int SetUseStandardHistoryFiles(int flag);
int GetUseStandardHistoryFiles(int recordIndex);
int SetAllowOverloadedConcurrentLocalHistories(int flag);
int GetAllowOverloadedConcurrentLocalHistories();
int SetAutoRemoveUnsynchronizedHistories(int flag);
int GetAutoRemoveUnsynchronizedHistories();
int SetPointsOfInterestRangeFactor(float f);
int SetPointsOfInterestToleranceFactor(float f);

// Installs historyInit on the start-up step and the HIST registration mark.
void installLocalHistory();

namespace detail {
// The clock of the history (tests inject a date); null restores time().
void setHistoryClock(time_t (*clock)());
time_t historyNow();
// Forgets everything (tables, settings, home) for a test.
void resetHistory();
} // namespace detail

} // namespace kosp::history
