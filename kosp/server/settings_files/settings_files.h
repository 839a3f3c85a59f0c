#pragma once
// Property settings files: the values written to a property, and a few
// device attributes of a module, kept in PROPERTY-settings.csv in the
// module's directory below the database home, so that they survive a
// restart. Values are value texts, one row per device ("DEVICES, VALUES")
// or per element of one block ("VALUES"); arrays, structures and values
// with a header go to a side file per device (the settings path without
// ".csv", a '.' and the device index), named in the row as "<$FILE". Files
// are written aside and renamed over the old ones, so a crash never leaves
// half a file. Every save and restore holds hDbMutex.
#include <atomic>
#include <cstdint>

struct DTYPE;

namespace kosp::server {

struct ExportListEntry;
struct PropertyListStruct;

// Modification time of the last settings file read successfully.
extern std::atomic<int64_t> lastSaveRestoreFileTime;

// The settings file of a property (path: 256 characters): in the module's
// directory, or in the database home without a module. 0; 20 for a module
// or property name that could leave its directory ('/', '\', "..", a
// control character) or is empty; 42 for a file without module while the
// common database files are ignored.
int settingsFilePath(const char* module, const char* property, char* path);

// Writes length bytes to a new file, aside and renamed: 0, or 21.
int dataValuesToFile(const char* path, const void* data, int length);

// The device name at an index of a property (its own device list, else the
// module's devices, else "#index"), in a buffer of the calling thread.
const char* getDevNameAtIndex(ExportListEntry* module, PropertyListStruct* property, int index);
// The address of one device's element block in a save-and-restore buffer
// (null: the registration's own, n its elements), or null.
void* getDataPtrAtIndex(PropertyListStruct* property, void* buffer, int n, int index);

// Saves count elements of format for the device (null: the whole block)
// of a registered save-and-restore property. flag 1: booleans are 32-bit
// already. 0; 81 mutex; 73 a property that is no save-and-restore
// registration, 20 an unknown one or bad arguments; 21 file error; 2 a
// value without text; 103 a device name or value text that a CSV cell
// cannot hold (the old file stays).
int SavePropertyValues(const char* module, const char* property, void* data, int format, int count);
int SavePropertyValuesEx(const char* module, const char* device, const char* property, void* data, int format,
                         int count);
int _SavePropertyValuesEx(const char* module, const char* device, const char* property, void* data, int format,
                          int count, int flag);

// Reads the settings file back into buffer (count elements of format). 0;
// 86 unknown module; 81; 20; 42 no file; 36 no registered property; 35 a
// device beyond the buffer; 59 no values; or the code of the last row that
// could be neither parsed nor read from the module.
int RestorePropertyValues(const char* module, const char* property, void* buffer, int format, int count);
int _RestorePropertyValues(const char* module, const char* property, void* buffer, int format, int count, int flag);

// The device attributes written through the stock properties "ZPOSITION",
// "DEVMASK", "DEVREGION", "DEVLOCATION" and "DEVDESCRIPTION", kept in the
// settings file of that name in the module's directory. 0; 20; 54 not a
// stock property; 38 another stock property; 81; 42; 2; restore also 152
// without devices, 50 without the DEVICES and VALUES columns, 35, 74.
int SaveStockPropertyValues(ExportListEntry* module, const char* property);
int RestoreStockPropertyValues(ExportListEntry* module, const char* property);

// 1 when a one-element value of a registered property lies within its
// range (or is not checked); 0 when outside and not clamped (with clamp
// set it is replaced by the bound, and 1).
int AssertRangeValid(const char* module, const char* property, DTYPE* value, int clamp);

// Installs the saving of the stock attributes and their restore at
// start-up.
void installSettingsFiles();

} // namespace kosp::server
