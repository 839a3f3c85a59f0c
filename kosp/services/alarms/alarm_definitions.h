#pragma once
// Alarm definitions: what a code means (tag, severity, alarm system, data
// format and size, texts, oscillation window, filter). Each module has a
// list, read from its definition file, added by the application or made by
// the watch table; codes without one fall back on the built-in table of
// the system's completion codes. Also the alarm settings file.

#include "kosp/services/alarms/alarm_server.h"

struct AlarmInfoRecord;

namespace kosp::alarms {

inline constexpr int kBuiltInDefinitions = 24;
// The built-in definitions; the first five are the watch-table templates
// (rows 0 "too high", 1 "near limit" above, 2 "too low", 3 "near limit"
// below, 4 "not valid"), rewritten by the watch survey before it raises.
extern AlarmDefinition almErrTblADS[kBuiltInDefinitions];
extern const int almErrTblADSsize;

int getAlmSettings();
void dumpAlmSettings();
int getAlarmInfoTable(const char* module);
// Reads the module's definition file unless it has definitions already (a
// second reading would list each definition twice); getAlarmInfo() does it
// for every module.
void getAlarmInfoOnce(ExportListEntry* e);
void getAlarmInfo();
// Checks and mends a definition row: 1 accepted, 0 refused.
int validateAlarmDefinition(AlarmInfoRecord* row);
// A definition written by a peer through the checks of a file's row: false
// when they refuse it, else true with the mended values (severity and data
// size bounded, texts made ASCII).
bool validateWrittenDefinition(ADSStruct* definition);
int AppendAlarmInfoTable(const char* module, const ADSStruct* definition);
int AppendAlarmInfoTableEx(const char* module, const ADSStruct* definition, const char* filter);
// The same for a caller that holds hAlmTblMutex.
int appendAlarmDefinition(const char* module, const ADSStruct* definition, const char* filter);

// Look-ups (the caller holds hAlmTblMutex where the lists may change).
AlarmDefinition* getAlarmDefinition(const ExportListEntry* module, uint32_t codeWord);
int GetAlarmDefinition(const char* module, uint32_t codeWord, ADSStruct* out);
int findSeverity(const ExportListEntry* module, uint32_t codeWord);
int getAlarmDefs(const char* module, AlarmDefinition** first);
int numAlarmDefs(const char* module);
FilterLink* getAlarmFilter(const ExportListEntry* module, uint32_t codeWord);
int SetAlarmCodeOscillationWindow(const char* module, uint32_t codeWord, int window);
int GetAlarmCodeOscillationWindow(const char* module, uint32_t codeWord);
// A definition made for a completion code (false for none) into out.
bool makeADSFromErrorCode(int code, ADSStruct* out);
void makeAlarmsFileName(const char* module, int inModuleDirectory, int perModule, char* out, int size);
int isAllowedAlarmValueFormat(int format);
int isAllowedAlarmDataFormat(int format);
void parseNormalValue(int32_t* value, int32_t* check, const char* text);
int dumpAlarmManifest(const char* module, int debug);
// The filter text of a definition or watch entry ("NONE" without filter).
void getAlarmFilterString(const FilterLink* filter, char* out256);
// Whether a filter holds, and its alternate severity (below 0: skip).
bool filterHolds(const FilterLink* filter);
int filterAlternateSeverity(const FilterLink* filter);
// Bytes of one element of a definition's data format (1 when unknown).
int definitionElementSize(const ADSStruct& ads);
// The built-in rows back to their first values.
void resetBuiltInDefinitions();
// Frees a module's definitions.
void freeAlarmDefinitions(ExportListEntry* module);

} // namespace kosp::alarms
