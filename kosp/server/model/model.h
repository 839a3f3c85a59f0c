#pragma once
// The server's data model: one record per equipment module (ExportListEntry)
// in the list ExportList, its registered properties (PropertyListStruct, in
// a hash of 211 buckets) and its device slots (DeviceListEntry), with the
// finders every part of the server uses.
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kosp/runtime/dtype.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/threads.h"
#include "kosp/server/model/access_data.h"

namespace kosp::server {

inline constexpr int kPropertyBuckets = 211;
inline constexpr int kDeviceBuckets = 211;
// Modules of more devices than this find device names through a hash.
inline constexpr int kDeviceHashThreshold = 20;
inline constexpr int kNameSize = 64;
// Buckets of a property or device name: its first 64 characters count, as
// in every comparison of names.
inline int propertyBucket(const char* name) { return static_cast<int>(ElfHash(name, kNameSize) % kPropertyBuckets); }
inline int deviceBucket(const char* name) { return static_cast<int>(ElfHash(name, kNameSize) % kDeviceBuckets); }
inline constexpr int kNullFormat = 767;
// Registration marks of a property's access word, kept apart from it.
inline constexpr int kMarkHistory = 0x20;
inline constexpr int kMarkSaveRestore = 0x4000;
// An export's registration state that the name-server registration passes
// over.
inline constexpr int kNeverRegistered = 7;

// A module's equipment function: (device, property, output, input, access,
// user data when the module was registered with it) -> completion code.
using EqmFunction = int (*)(const char*, const char*, DTYPE*, DTYPE*, short, void*);
// A property handler, called in place of the module's equipment function.
using PropertyHandler = int (*)(const char*, const char*, DTYPE*, DTYPE*, short, void*);
// Init, exit and background functions, given the user data when there is one.
using EqmTaskFunction = void (*)(void*);
// A property query function: (device, records in/out) -> number of records.
using PropertyQueryFunction = int (*)(const char*, void**);

// Kept by the alarm server (under hAlmTblMutex); opaque here.
struct AlmTblEntry;
struct AlarmDefinition;

// The alarm fields of a module.
struct ModuleAlarmFields {
    AlarmDefinition* definitions;   // newest first
    int32_t numDefinitions;
    int32_t hasAlarmSystem;         // some definition has an alarm system
    int16_t numAlarms;
    uint32_t mrt;                   // most recent alarm time (s) and the alarms with it
    int32_t mrtCount;
    uint32_t settledMrt;            // the values of the last whole second, as reported
    int32_t settledMrtCount;
    int32_t highestSeverity;
    int32_t hsvCount;
    int32_t casCleared;             // the central alarm server dropped this module's alarms
    uint32_t collapseTime, collapseTimeUSec;
    uint32_t collapseStart, collapseStartUSec;
    int32_t collapseDescriptor;     // 1 new, 2 heartbeat, 0x40 terminated
    int32_t collapseSeverity;
    int32_t collapseCount;
};

struct RedirectionEntry {
    char context[32];
    char server[32];
    char device[64];
    char property[64];
    int32_t anyDevice;
    RedirectionEntry* next;
};

struct DevicePropertyList {
    char* names;   // count x 64 characters
    uint32_t count;
    char name[64];
};

struct UnitsRecord {
    char units[16];
    float minimum;
    float maximum;
    uint8_t graphType;
};

// Names hold up to 64 characters and a zero after them in every case, so
// that a name of the full width is still a terminated text.
struct PropertyListStruct {
    char name[kNameSize + 1];
    char alias[kNameSize + 1];
    int32_t removed;
    int32_t id;
    uint32_t sizeOut;
    uint32_t sizeIn;
    int16_t formatOut;
    int16_t formatIn;
    uint16_t access;
    uint16_t marks;             // registration marks (HIST 0x20, SAVERESTORE 0x4000), not in the access
    int16_t arrayType;
    PropertyHandler handler;
    void* handlerData;
    int16_t rows;
    uint16_t rowLength;
    char tagOut[16];
    char tagIn[16];
    RedirectionEntry* redirections;
    char* deviceNames;          // shared by every record of the name
    int32_t numDeviceNames;
    int32_t renewalLength;
    int16_t xread;
    int16_t accessDeadband;
    uint16_t separateThread;
    int16_t forceOutput;
    char description[64];
    char* url;
    UnitsRecord units;
    UnitsRecord xUnits;
    void* propertyBuffer;
    uint32_t propertyBufferSize;   // bytes; 0 when unknown
    void* saveRestoreBuffer;
    uint32_t saveRestoreCount;
    // Told of each call: (signal, contract index, property id, code, reference).
    void (*signalFunction)(int, int, int, int, void*);
    int32_t signalMask;
    void* signalReference;
    int32_t calls;              // calls made, counted by the contract execution
    AccessList acl;             // users and networks that may write it
    double mcaValidFloor;       // a multi-channel value is valid from this time on (s)
    PropertyListStruct* next;
};

// A device's membership in a multi-channel group.
struct DeviceGroupInfo {
    char name[64];
    int32_t size;     // channels of the group
    int32_t index;    // the device's channel
};

// A device-region rule: devices whose names match the pattern belong to the
// region and carry its code. Also the wire structure "RgnRule".
struct RgnRule {
    char pattern[64];
    char region[16];
    int32_t code;
};
static_assert(sizeof(RgnRule) == 84);

inline constexpr int kNoRegion = 255;

struct DeviceListEntry {
    char* name;                 // 64 characters in the module's name block
    char* description;
    char* redirection;          // context 32, server 32, device 64
    char* location;
    DevicePropertyList* propertyList;
    float zPosition;
    uint32_t mask;
    uint32_t region;
    int32_t number;
    int32_t reserved;
    AccessList* acl;            // made when the device gets its own lists
    DeviceGroupInfo* group;     // made when the device joins a multi-channel group
    AlmTblEntry* alarms;        // the device's active alarms, newest first
};

struct DeviceHashNode {
    int32_t index;
    DeviceHashNode* next;
};

// Context and export name hold up to 32 characters, the subsystem 16, each
// with a zero after them.
struct ExportListEntry {
    char context[33];
    char exportName[33];
    char subsystem[17];
    char localName[8];
    char localAlias[8];
    int32_t moduleIndex;
    PropertyListStruct* properties[kPropertyBuckets + 1];
    PropertyQueryFunction queryFunction;
    PropertyQueryFunction legacyQueryFunction;
    // Set when a property gets names of its own, on the thread that assigns
    // them, while the server cycle looks for lists to fetch.
    std::atomic<int16_t> hasDeviceListsFromProperties;
    int16_t hasDeviceNames;
    DeviceListEntry* devices;
    char* deviceNameBlock;
    DeviceHashNode** deviceHash;
    int16_t numProperties;
    int16_t numDevices;
    int16_t deviceCapacity;
    int16_t hasDevicePropertyLists;
    int16_t defaultRegionCode;
    // Where users and networks files are looked for: 0 not yet scanned, 1
    // common files only, 2 the module's directory, -1 none.
    int32_t usersScan;
    int32_t netsScan;
    uint32_t hasEqmFunction;
    EqmFunction eqmFunction;
    // The cycle reads them while a module registers onto its listed entry:
    // the function is stored last, with its interval and user data before.
    std::atomic<EqmTaskFunction> backgroundFunction;
    std::atomic<int32_t> backgroundInterval;
    timeval lastBackground;
    EqmTaskFunction initFunction;
    EqmTaskFunction exitFunction;
    int32_t passUserData;
    void* userData;
    char callArea[192];             // completion text or redirection target of the current call
    std::atomic<int32_t> callCounter;
    EqmMutexSet mutexes;
    EqmThreadState thread;          // what the runtime's threads see of the module
    BkgTask* bkgTask;
    std::atomic<int16_t> inEqmFunction;
    // A write call holds the busy mutex, and the failed takes of it in a row.
    // Apart from the background task's mark (thread.busy): a running task
    // neither refuses writes nor loses its mark when a write ends.
    std::atomic<int16_t> eqmBusy;
    std::atomic<int16_t> busyMisses;       // failed takes of the busy mutex in a row
    int64_t startTime;
    int64_t baselineTime;
    int32_t registrationState;      // with the name server; kNeverRegistered for local services
    // Regions: the region named by the configuration and the module's rules.
    char region[16];
    RgnRule* regionRules;
    int32_t numRegionRules;
    // The equipment group the module joined, and its devices' names in it.
    char groupName[32];
    int32_t groupIndex;
    char groupDevicePrefix[8];
    char groupDevicePostfix[8];
    // Failover: role 0 none, 1 master, 2 slave; state as the role, or 3 for
    // a slave acting as master; the shared failover name and, for a slave,
    // the export name of the master it watches.
    int32_t failoverRole;
    int32_t failoverState;
    char failoverMaster[32];
    char failoverSlaveMaster[32];
    ModuleAccess access;            // write-access lists, lock and followers
    // Called when the declared state of the module's context changes (old
    // state, new state, its user data).
    void (*stateChangeCallback)(const char* oldState, const char* newState, void* userData);
    void* stateChangeUserData;
    ModuleAlarmFields alarms;
    ExportListEntry* next;
};

// The module list, newest registration first; published with release stores.
extern std::atomic<ExportListEntry*> ExportList;
// Entries ever created; the next module index.
extern std::atomic<int> gEqmListSize;

// The server identity.
extern char gDeviceContext[33];
extern char gDeviceSubSystem[17];
extern std::atomic<int> gFecNameRegistered;

// The property id word: ELF hash of the name modulo 211 plus 256 x number,
// of which the id keeps 16 bits.
inline constexpr int kMaxPropertyNumber = 0xffff;
int makePropertyId(const char* name, int number);
inline int propertyNumberOfId(int id) { return id < 0 ? -1 : (id / 256) & 0xffff; }

// Finders of a module (null name: "INTEQM", 6 characters compared exactly).
ExportListEntry* getExportListItem(const char* module);
ExportListEntry* GetExportListItem(const char* module);
ExportListEntry* getExportListItemFromId(int index);
int GetNumberEquipmentModules();
int GetEquipmentModuleList(char* buffer, int* count);
const char* GetLocalName(const char* exportName);

// Finders of a property.
PropertyListStruct* GetPropertyListStructEx(const char* module, const char* property, const char* device, int flags);
PropertyListStruct* GetPropertyListStruct(const char* module, const char* property, const char* device);
int GetRegisteredPropertyListStruct(const char* module, const char* property, PropertyListStruct* destination);
int RegisteredPropertyIsWritable(const char* module, const char* property);
int GetPrpId(const char* module, const char* property);
int GetPropertyId(const char* module, const char* property);
PropertyListStruct* lookupPropertyId(ExportListEntry* entry, int id);
int isOverloadedWriteProperty(ExportListEntry* entry, const PropertyListStruct* record);
int isSpectrumArray(const char* module, const char* property);
int isChannelArray(const char* module, const char* property);
int hasPropertyDeviceList(const char* module, const char* property);
int callEqmInSeparateThread(const char* module, const char* property, int access);
// The first record of the name in the module's table (removed or not): the
// one that holds the property's buffer. Null without module or name.
PropertyListStruct* firstPropertyRecord(ExportListEntry* entry, const char* property);
void* GetPropertyBuffer(const char* module, const char* property);

// The device list a property takes from its ".NAM" property, fetched when
// it is missing: the record with its list, or null. The kernel installs the
// fetch; until then no list is fetched.
using DeviceListAcquirer = PropertyListStruct* (*)(const char* module, const char* property);
void installDeviceListAcquirer(DeviceListAcquirer acquire);

// Finders of a device; negative results are negated completion codes.
int GetValidDeviceNumber(const char* module, const char* device, const char* property, int bound);
int GetDeviceNumber(const char* module, const char* device);
int GetDeviceNumberEx(const char* module, const char* device, const char* property);
// A device of a module's property, sought among the entries of a table under
// the table's lock. It is resolved when made, before the lock: fetching the
// property's device list calls the module, whose handler may wait for a lock
// that a thread waiting for the table holds. matches() calls no module.
class DeviceMatch {
public:
    // A null or empty device matches every device.
    DeviceMatch(const char* module, const char* property, const char* device);
    // Whether a name (of up to 64 characters) stands for the same device:
    // equal texts, or one device number ("#1" and the name of device 1).
    bool matches(const char* device) const;

private:
    std::string module_, property_;
    char name_[kNameSize + 1] = {};
    int number_ = -1;
};
DeviceListEntry* getDeviceRef(const char* module, const char* device, int* code);
const char* getFirstDevice(const char* module, const char* property);
int GetNumberRegisteredDevices(const char* module);
int GetSizeDeviceCapacity(const char* module);
int getDeviceName(ExportListEntry* entry, int number, char* out64);
int hasDevicePropertyList(const char* module, const char* device);
// Row of a table whose 64-character name (at nameOffset of rows of stride
// bytes) matches, through a hash of {row, next} nodes when one is given.
struct TableHashNode {
    int32_t row;
    TableHashNode* next;
};
int getTableIndex(const char* name, TableHashNode* const* hash, int buckets, const void* table, int rows,
                  int nameOffset, int stride);

// The property names the module's query function gives for a device (the
// current form when the module has one, else the older one; legacyFirst
// turns the order round), asked with a record that carries property (may be
// null) and the access byte 255. The number of names, or the function's
// negative answer; 0 without a query function.
int queryFunctionPropertyNames(ExportListEntry* entry, const char* device, const char* property, bool legacyFirst,
                               std::vector<std::string>& names);

// Name lookups of a call. lookupPropertyName's record is the property found,
// or for a member ("P.FIELD") that is redirected or tagged the record of P.
int lookupPropertyName(ExportListEntry* entry, const char* property, const char* device, PropertyListStruct** record);
int isPropertyRedirected(ExportListEntry* entry, const PropertyListStruct* record, const char* device);
// Where a call of a device is redirected, from the records themselves: the
// device's own redirection (context 32, server 32, device 64) or null; the
// first redirection of a property record that applies to the device, or null.
const char* deviceRedirection(ExportListEntry* entry, const char* device);
const RedirectionEntry* propertyRedirection(const PropertyListStruct* record, const char* device);
// A redirection's target for a call of device: context, server, device (the
// caller's when the entry names none) and property, 192 bytes.
void writeRedirectionTarget(const RedirectionEntry* redirection, const char* device, char* target);

// Device hash of a module with more than 20 devices (built or topped up).
void makeEqpDevicesHashTable(ExportListEntry* entry);
void freeDeviceHash(ExportListEntry* entry);

// The one-entry lookup cache forgets its record (after a removal).
void clearPropertyLookupCache();

namespace detail {
void resetModel();
// Module name comparison over 6 characters, exact.
bool sameModule(const char* a, const char* b);
const char* moduleOrDefault(const char* module);
bool validItemName(const char* name);     // property and device names
bool validExportName(const char* name, int width);
int deviceIndexByName(ExportListEntry* entry, const char* device);
// Adds a hash node for a named device slot unless one is there; false when
// no node can be allocated.
bool hashDevice(ExportListEntry* entry, int index);
// The later records of property's name forget the device-name block they
// share with it (their access lists are each record's own copies).
void freePropertyOverloadReferences(PropertyListStruct* property);
void freeModule(ExportListEntry* entry);
// Makes the module's device array at its capacity (names empty, numbers by
// index) unless it has one: 0 or 74.
int ensureDeviceArray(ExportListEntry* entry);
// Held while a property's own device names are given, reset or read: the
// server cycle and a module's thread may fetch or drop the same list at once.
std::recursive_mutex& deviceListsMutex();
// Gives every record of the module named `property` the list `names` (count
// names of 64 characters; none when count is 0), under deviceListsMutex. A
// block a record held is kept unchanged until the module is freed, as a name
// handed out (getFirstDevice) must stay readable; a list equal to one held
// before takes that block again, so a list reset and fetched again costs
// nothing. Returns the number of records named so, or -1 out of memory.
int setPropertyDeviceNames(ExportListEntry* entry, const char* property, const char* names, int count);
// The number of the property's own device names (0: none), and a copy of
// them (count x 64), read under deviceListsMutex.
int ownDeviceNameCount(const PropertyListStruct* p);
std::vector<char> ownDeviceNames(const PropertyListStruct* p);
} // namespace detail

} // namespace kosp::server
