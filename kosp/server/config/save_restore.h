#pragma once
// Save and restore of property values: a property registered with the
// save-and-restore mark (0x4000) keeps the last value written to each
// device in a buffer of its registration and in its settings file, and the
// server writes those values back into the module when it starts (or,
// without stored values, reads the module's own as the restore point).
#include <cstdint>

struct DTYPE;

namespace kosp::server {

struct ExportListEntry;
struct PropertyListStruct;

// One qualifying registration, in gSrLst (newest first).
struct SrListEntry {
    ExportListEntry* module;
    PropertyListStruct* property;
    int32_t applied;        // restored (or acquired) since start or the last request
    int32_t code;           // completion code of the last restore call
    int64_t fileTime;       // modification time of the settings file when it was read (s)
    int32_t acquire;        // no stored values: read the module's as the restore point
    SrListEntry* next;
};
extern SrListEntry* gSrLst;

// 1 when values of the format may be saved and restored.
int isAllowedSaveRestoreFormat(int format);

// 1 when the registration qualifies (its buffer is allocated when it had
// none), else 0 with the reason logged.
int isAllowedSaveRestoreProperty(ExportListEntry* module, PropertyListStruct* property);

// Qualifies the registration, restores its stored values into its buffer
// and puts it on the list (settings file read, missing or empty). 1 when it
// is a save-and-restore registration now. What registration does for the
// 0x4000 mark, and the exports reader for "SAVERESTORE".
int addSrPrp(ExportListEntry* module, PropertyListStruct* property);

// The list entry of a registration, or null.
SrListEntry* getSaveRestoreItem(ExportListEntry* module, PropertyListStruct* property);
// Empties the save-and-restore list (the server's memory is freed).
void freeSrPrpList();

// Reads one device's current value from its module into the buffer (n
// elements): the call's code; 86, 36 (no save-and-restore registration),
// 152 (module without handler), 54 (no element at that index).
int acqDefPrpValsFromEqm(const char* module, const char* property, void* buffer, int n, int index);

// Restores (or acquires) every pending registration of the module.
void applyStoredPrpValues(ExportListEntry* module);

// Applies a property's stored values again: 0; 36, 54, 86, 135 (applied
// without error already), 152.
int ApplyStoredPropertyValues(const char* module, const char* property);

// Keeps a successfully written value in the buffer and saves the file;
// failures are logged.
void writeSrValues(ExportListEntry* module, const char* device, const char* property, const DTYPE* data);

// Logs why a registration is no save-and-restore property.
void logSaveRestoreProblem(const char* reason, const char* property);

// Installs the registration, start-up and write hooks.
void installSaveRestore();

} // namespace kosp::server
