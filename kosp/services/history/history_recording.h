#pragma once
// The recording pass of the local history: each server cycle reads the
// recorded properties through their modules, keeps the samples in the
// records' rings, archives what is worth keeping and rolls the files over
// at a change of day. Modules may push samples themselves and have their
// ring saved to the static repository.
#include <cstdint>

#include "kosp/runtime/dtype.h"
#include "kosp/services/history/history_table.h"

namespace kosp::history {

// The summary a summary record archives (tag "DSUMMARY", 48 bytes).
struct SummaryStruct {
    double average;
    double deviation;
    double maximum;
    double minimum;
    int32_t timeAve;
    int32_t timeMax;
    int32_t timeMin;
    int32_t counts;
};
static_assert(sizeof(SummaryStruct) == 48);

// What a history read or save covers (times are data time stamps).
struct HistoryRange {
    double startTime;
    double endTime;
    float lowerBound;
    float upperBound;
    int32_t startStamp;
    int32_t endStamp;
    int32_t stampKind;   // 0 system data stamps, else user data stamps
};

// One pass; forced passes wait longer for the mutex and skip the interval
// test. 0, or the mutex wait's code.
int historyCycle(int forced);
int historyRecordInit(HstTblEntry* rec);
// 0 do not archive, 1 archive, 2 archive a changed value and the sample
// before it.
int needToArchiveRecord(int slot);
int isPointOfInterest(HstTblEntry* rec);
int getRBSummary(int slot, SummaryStruct* summary, int seconds);
// Packs a variable-length reading, as the module filled it, into the
// slot's pool buffer and sets the body's length; 0 or 74.
int rewireDataPool(DTYPE* out, HstTblEntry* rec, int slot);
int AppendHistoryData(const char* module, const char* property, const char* device, const DTYPE* data);
// Writes the ring's samples of the range to the record's files in the
// static repository; 0, 20, 12, 132, or the file error (21, 44) of a
// sample that could not be saved.
int SaveShortTermData(const char* module, const char* property, const char* device, const HistoryRange* range);
int setSTSData(const char* module, const char* property, const char* device, int element, const void* data,
               int format, int count);

// Installs the pass into the server cycle, the scheduling hook and the
// summary seam of the file writer.
void installHistoryRecording();

namespace detail {
// The data time of the history (tests inject one); null restores the
// data time stamp of the clock.
void setHistoryDataClock(double (*clock)());
double historyDataStamp();
// Forgets the pass state (last pass, change of day, first-pass marks).
void resetRecording();
} // namespace detail

} // namespace kosp::history
