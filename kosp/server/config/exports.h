#pragma once
// A server described by files: exports.csv (or fec.xml) names its modules
// and their properties, devices.csv and its variants name devices with their
// attributes, property names files give a property its own devices, device
// property lists, and the per-property and per-device users and networks
// files. Relative names are taken in the database home; a module's own
// directory <home><module>/ is looked in first unless common files are
// ignored.
#include "kosp/client/config_rows.h"
#include "kosp/server/model/model.h"

namespace kosp::server {

// Reads the exports configuration (all modules, or only localName's rows).
// 0; 38 configuration given in code; 42 no such file; 74; or the reader's
// code (with fec.xml: the negated row count when there are no rows).
int getRegisteredExports(const char* fileName, const char* localName);

// Without a property: fills the module's device array (count entries, the
// module's capacity) from its device files; the array is made anew.
// With a property: the property's own device names block (rows x 64) from
// its names file, *count the number of rows; null when there is none.
// Returns the array (device entries, or the names block), or null.
void* GetEqpDeviceNames(const char* module, const char* property, int* count, int* code = nullptr);
// A device property list: names of 64 characters into *names (the caller
// frees), *count their number. 0; 42; 50 no PROPERTY_NAME column; 74.
int getEqpPropertyList(const char* module, const char* listName, char** names, int* count);
// Where the module's users (and networks) files are looked for: out the
// scan state - 1 (1: in the module's directory, 0: in the home, negative:
// none). 0; 20 module not registered; 164 with fec.xml.
int setAclFileInfo(const char* module, int* users, int* nets);
// The users and networks files of one device (or every device, -1).
// 0; 35 no such device; 74; 86; 152.
int GetDeviceAclInfo(const char* module, int device);
// Resizes the server's work area (capped at half the installed memory).
// 0; 74; 132.
int adjustWorkAreaSize(unsigned size);
// When set the readers never fall back to the files of the home.
void SetIgnoreCommonFiles(int flag);
int GetIgnoreCommonFiles();
// "MODULE/file" when a module is given and flag set, else file (a buffer of
// the calling thread).
const char* makeDbFileName(const char* module, const char* file, int flag);
// "devices.csv", or the lower-case module name + "-devices.csv"; with the
// directory flag "MODULE/" in front (a buffer of the calling thread).
const char* makeDeviceFileName(const char* module, int withDirectory, int lowerCase);
// Rows of a device file (the caller frees); 0, 42, or the reader's code.
int getDevicesFromFile(const char* fileName, DeviceInfoRecord** rows, int* count);

// Installs the readers into the registration and start-up hooks.
void installExportsConfiguration();

namespace detail {
void resetExports();
}

} // namespace kosp::server
