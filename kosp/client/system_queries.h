#pragma once
// Ready-made questions about the kosp system itself, asked of its servers,
// the name server and the group name server: contexts, servers, devices,
// properties and their descriptions. Every query returns a completion code
// and passes the number of elements in (the caller's capacity) and out
// through its count pointer; a server's answer never fills more than the
// capacity.
#include <cstdint>

namespace kosp::stock {
struct PrpQueryRecord;
struct PropertyQueryRecord;
struct XPropertyQueryRecord;
struct PropertyQueryExRecord;
} // namespace kosp::stock

// Splits a full property name (at most 256 characters) into device and
// property: at '[' ("/CTX/SRV/DEV[PRP]": device at most 132 characters,
// property the text up to ']', at most 64) or else at the last '/'
// (property at most 64, device at most 192). device needs 193 bytes,
// property 65; both come back terminated. With historySuffix set, a
// property that carries no ".HIST" or ".HST" and is shorter than 60
// characters, of a device that does not name "HISTORY", gets ".HST" (the
// local history) appended. 0, 20 for a null argument, 5 without '[' or '/'.
int parseFullDeviceName(const char* fullName, char* device, char* property, int historySuffix);

// --- Name-server lists (names in slots of the format's width) ---
// list ("CONTEXTS", "SERVERS", "FECS", ...) of ENSEQM, in *format (NAME16,
// NAME32 or NAME64; the format answered is reported back). A context with
// '/' sends the text after it as input. With names null only the number
// available (capped by *count) is reported.
int GetTagList(const char* context, const char* list, int* format, char* names, int* count);
int GetDeviceContexts(char* names, int* count);          // NAME16
int GetSystemContexts(char* names, int* count);          // NAME32
int GetDeviceServers(char* names, int* count);           // NAME16
int GetDeviceServersEx(const char* context, char* names, int* count);
int GetSystemServers(const char* context, char* names, int* count);   // NAME32
int GetServers(char* names, int* count);                 // server processes, NAME16
int GetServersEx(const char* context, char* names, int* count);
int GetSystemFecs(const char* context, char* names, int* count);
// What the name server knows this process by: name (32 bytes), address text
// (32), short text (16), number; any may be null. 0, 85, or the call's code.
int GetMyServerAddress(const char* context, char* name, char* text, char* shortText, int* number);

// --- The local name file eqpdbase.csv (NAME16 slots) ---
int GetDeviceContextsFromFile(char* names, int* count);
int GetDeviceServersFromFile(const char* context, char* names, int* count);

// --- Servers' own lists ---
// The members of a device group at the group name server (NAME32 slots).
int GetSystemGroupMembers(const char* group, const char* device, char* names, int* count);
// The server's number of a stock list ("DEVICES" and "NDEVICES" alike), or
// the negated code: -20 missing argument, -36 not a stock property.
int GetNumberOf(const char* server, const char* property);
// Device names in 64-character slots (of the property's own list when a
// property is given).
int GetSystemDevices(const char* server, const char* property, char* names, int* count);
// Devices whose mask shares a bit with mask (0: all), 64-character slots.
int GetWildcardDevices(const char* server, int mask, char* names, int* count);
// Device names in 16-character slots.
int GetDeviceNamesEx(const char* server, const char* property, char* names, int* count);
int GetDeviceNames(const char* server, char* names, int* count);
// which: 1 "PROPERTIES", 2 "STOCKPROPS", 4 "METAPROPS"; 64-character slots.
int GetSystemPropertiesEx(const char* server, char* names, int* count, int which);
int GetSystemProperties(const char* server, char* names, int* count);
// The distinct names among the first *count rows of the stock table.
int GetStockProperties(char* names, int* count);
// "PROPS" in 32-character slots.
int GetDeviceProperties(const char* server, char* names, int* count);

// --- Property information ---
// "PRPQSr4" records; *records null: an array is allocated (caller frees).
int GetSystemPropertyInformation(const char* server, const char* property, kosp::stock::PrpQueryRecord** records,
                                 int* count);
// formatOut + 512, sizeOut and the description (65 bytes) of one property;
// outputs may be null.
int GetTargetPropertyInformation(const char* server, const char* property, int* format, int* size,
                                 char* description);
int GetDevicePropertyInformation(const char* server, kosp::stock::PropertyQueryRecord* buffer, int* count);
int GetDevicePropertyInformationX(const char* server, const char* device, kosp::stock::XPropertyQueryRecord* buffer,
                                  int* count);
// "PQSX" records in the process's work area (tmpWorkArea, made by a
// server's start or by the first use, of tmpWorkAreaBytes bytes).
int GetDevicePropertyInformationEx(const char* server, const char* device, void* ignored, int* count);
extern char* tmpWorkArea;
extern int tmpWorkAreaBytes;
// Makes the work area of bytes when there is none; null when it cannot.
char* reserveTmpWorkArea(int bytes);
void freeTmpWorkArea();
// The range and units of a property (".EGU"); units: 80 bytes. Outputs may
// be null.
int GetDevicePropertyEGU(const char* server, const char* property, float* max, float* min, char* units);

// The field-th number of element index of an array of format; NaN when the
// element has no such number.
double GetNumberFromFormattedData(const void* data, int index, int format, int field);
// Widens count NAME32 names into 64-character slots, or NAME16 names into
// slots of 32 × factor characters, in place.
void augmentNameSize(int format, char* names, int count, int factor);

namespace kosp::client::detail {
// An older server's "XPQS" record as a "PRPQSr4" record: texts widened, the
// redirection's server and property halves at 32 and 128.
void prpqsFromXpqs(kosp::stock::PrpQueryRecord& out, const kosp::stock::XPropertyQueryRecord& in);
}
