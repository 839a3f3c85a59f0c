#pragma once
// Reads of the local history: ranges, stamps, depths and snapshots from
// the ring (short-term) and the day files (long-term), converted into the
// caller's format, thinned to the caller's count or counted; the newest
// stored value, ring summaries and the redirection of records kept
// elsewhere.
//
// File bytes are not trusted: record sizes, positions, pool references and
// time stamps are checked against the file and the output; a search over
// unordered or equal times falls back to bisection and ends inside the
// file; a file with a time that is no number reads as a file error.
#include <cstdint>

#include "kosp/runtime/dtype.h"
#include "kosp/services/history/history_recording.h"

namespace kosp::history {

struct HistoryRequest {
    const char* module;
    const char* property;
    const char* device;
    int32_t element;   // in and out: a multi-channel record gives the member index
    int32_t field;
    int32_t raster;    // > 0 spacing in samples, < 0 only values within the bounds
};

// The time, stamps and earliest long-term time of the last sample the
// calling thread's last read returned: each read keeps its own.
extern thread_local double gHistTimeStamp;
extern thread_local int32_t gHistSysStamp;
extern thread_local int32_t gHistUsrStamp;
extern thread_local double dtEarliestPossible;

int getHstRecIdx(const char* module, const char* property, const char* device, int* element, int* code);
// Points (count of 1: samples found) or a negated code.
int getSTSData(HistoryRequest* request, HistoryRange* range, void* out, int format, const char* carried, int count);
int getLTSData(HistoryRequest* request, HistoryRange* range, void* out, int format, const char* carried, int count);
int loadLTSData(int slot, const char* fileName, HistoryRequest* request, HistoryRange* range, void* out, int format,
                const char* carried, int count);
// Byte offset of the first record not before time; -42 missing file, -21
// read error or a bad file.
int64_t locateRecordFromLTS(const char* path, int homeLength, int slot, double time);
double getStartTimeFromDepth(const char* module, const char* property, const char* device, int depth);
int assignNumberOfPoints(void* out, int format, int count, int points, int found);
int GetLastStoredData(const char* module, const char* property, const char* device, int element, void* out,
                      int format, int count);
int GetLastStoredDataEx(const char* module, const char* property, const char* device, int element, void* out,
                        int format, int count, double* time);
int getLastLTSData(int slot, int element, void* out, int format, int count);
int getSTSDataSummary(const char* module, const char* property, const char* device, SummaryStruct* summary,
                      int seconds);
int getRemoteHistoryServer(const char* module, const char* property);
int getFormattedHistoryDataPoint(DTYPE* out, const DTYPE* sample);
int getFormattedHistoryDataSet(DTYPE* out, const DTYPE* sample, int elementSize);
int isNonCompoundDataType(int format);
int isInRange(const DTYPE* sample, float lower, float upper);
int nDaysInTimeSpan(const struct tm* from, const struct tm* to);

// Output element size of a history read: the format's size, the size of
// the structure the carried text names for STRUCT, or the carried size
// plus 16 for HISTORY (a negated code for a bad carried format or tag; 0
// for a variable-length carried format).
int historyElementSize(int format, const char* carried);

} // namespace kosp::history
