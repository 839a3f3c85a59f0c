#pragma once
// Alarm watch tables: properties of the server's modules watched against
// limits, warning limits or a bit mask, read on every alarm survey, raising
// and clearing "too high", "near limit", "too low" and "not valid" alarms.

#include "kosp/services/alarms/alarm_server.h"

namespace kosp::alarms {

// The settings record of AppendAlarmWatchTable.
struct AlarmWatchSettings {
    int32_t cntsThreshold;
    int32_t hiSeverity, hiwarnSeverity, loSeverity, lowarnSeverity;
    float hiThreshold, hiwarnThreshold, loThreshold, lowarnThreshold;
    int32_t mask;
    int32_t normal;
    int32_t notEqual;
    int32_t code, codeHigh, codeHighWarn, codeLow, codeLowWarn;
};

extern AlmWatchEntry* almWatchList;   // newest first, under hAlmTblMutex
extern std::atomic<int> nAlmWatchList;

int GetAlarmWatchTable(const char* module);
int AppendAlarmWatchTable(const char* module, const char* property, const char* device, int size, int format,
                          int arrayType, int severity, int alarmSystem, const AlarmWatchSettings* settings);
int ApplyAlarmWatchFilter(const char* module, const char* property, const char* device, const char* filter);
int isInWatchTable(const AlmWatchEntry* entry);
int checkAlarmsInWatchTable();
void clearWatchTableAlarm(AlmWatchEntry* entry, int device, int codeKept);
void lasClearAlarm(const char* module, int device, int code, AlmWatchEntry* entry);
int dumpAlarmWatchManifest(const char* module, int debug);
void freeAlmMemory();
// Default tags of an entry from its property name, for every empty tag.
void fillWatchTags(AlmWatchEntry* entry);
// Adds the definitions of an entry's codes above 0 to its module (the
// caller holds hAlmTblMutex).
void addWatchDefinitions(const AlmWatchEntry* entry, const char* filter);
// Prints the watch entries of a module (all modules for null or "").
void outputEqmAlmWatch(const char* module);
// The console's "alarmwatch" row: the listing; 0.
int dumpEqmAlmWatch(const char* module);

} // namespace kosp::alarms
