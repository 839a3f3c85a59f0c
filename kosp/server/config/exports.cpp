/*
 * Builds the server's modules, properties and device tables from CSV files in the home, or from
 * the fec.xml tree when that is in use. getRegisteredExports drives the path: rowsOfFile fetches
 * the rows, unfit rows are skipped, moduleOfRow finds or makes the module, and addRowProperty
 * registers the property. Device files are read after the last row, when the device counts are
 * final. Registration calls back into this code through the configureNewProperty hook, and the
 * thread-local tRegisteringRow tells that hook which work the row does itself. The modules live in
 * the shared ExportList, and installExportsConfiguration ties the functions here to the hooks.
 */
#include "kosp/server/config/exports.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kosp/client/fec_xml.h"
#include "kosp/client/fec_xml_convert.h"
#include "kosp/net/csv.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/threads.h"
#include "kosp/server/access/access.h"
#include "kosp/server/config/manifests.h"
#include "kosp/server/config/regions.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/device_attributes.h"
#include "kosp/server/model/redirection.h"
#include "kosp/server/model/registration.h"

namespace kosp::server {

namespace {

constexpr int kLogWarn = 1;
constexpr int kLogError = 2;
// Stands for plain absence, also where a lookup was declined before touching the disk, such as a
// property name holding a slash. GetDeviceAclInfo relies on this and does not log it as a failure.
constexpr int kNoSuchFile = 42;
constexpr int kHeaderSize = 40;   // the response header a property's output travels with

// While this is zero, GetEqpDeviceNames finds no device table in CSV files and returns null with
// code 0. The fec.xml branch does not consult it.
std::atomic<int> gScanForDeviceLists{1};
// Consulted twice: the configureNewProperty hook skips a new property's names while this is zero,
// and GetEqpDeviceNames then refuses to look for a names file.
std::atomic<int> gScanForNameLists{1};
// Noted when the exports could not be read: an alternate exports file is to
// be looked for.
std::atomic<int> seekAlternateExportsFile{0};

// Modules whose rows were read already: a later reading of every module
// (the start-up's) leaves them, so their properties are not made twice.
std::mutex gReadModulesLock;
// Filled after the last row of a reading, not row by row, so that several rows of one module in
// the same file all get through. A reading for one named module does not consult it.
std::set<std::string> gReadModules;

// The length is bounded at 6 because a local name may fill its bytes without a terminator. Keys
// must be cut the same way on insert and on lookup, or a module read earlier would not be
// recognised.
std::string moduleKey(const char* module) { return std::string(module, strnlen(module, 6)); }

// Set while a row of the exports registers its property: the row reads the
// property's files itself.
thread_local bool tRegisteringRow = false;

// --- Column tables ---

CsvColumn gExportsColumns[] = {
    {"CONTEXT", "", -1, FMT_CHAR, 32, offsetof(ExportsInfoRecord, context), nullptr, 0},
    {"SUBSYSTEM", "", -1, FMT_CHAR, 16, offsetof(ExportsInfoRecord, subsystem), nullptr, 0},
    {"EXPORT_NAME", "", -1, FMT_CHAR, 32, offsetof(ExportsInfoRecord, exportName), nullptr, 0},
    {"LOCAL_NAME", "", -1, FMT_CHAR, 8, offsetof(ExportsInfoRecord, localName), nullptr, 0},
    {"NUM_DEVICES", "0", -1, FMT_INT32, 1, offsetof(ExportsInfoRecord, numDevices), nullptr, 0},
    {"NUM_MODULES", "0", -1, FMT_INT32, 1, offsetof(ExportsInfoRecord, numModules), nullptr, 0},
    {"REGION", "", -1, FMT_CHAR, 16, offsetof(ExportsInfoRecord, region), nullptr, 0},
    {"PROPERTY", "", -1, FMT_CHAR, 64, offsetof(ExportsInfoRecord, property), nullptr, 0},
    {"PROPERTY_SIZE", "0", -1, FMT_INT32, 1, offsetof(ExportsInfoRecord, propertySize), nullptr, 0},
    {"PROPERTY_INSIZE", "0", -1, FMT_INT32, 1, offsetof(ExportsInfoRecord, propertyInSize), nullptr, 0},
    {"PROPERTY_ID", "-1", -1, FMT_INT32, 1, offsetof(ExportsInfoRecord, propertyId), nullptr, 0},
    {"FORMAT", "float", -1, FMT_CHAR, 64, offsetof(ExportsInfoRecord, format), nullptr, 0},
    {"INFORMAT", "", -1, FMT_CHAR, 64, offsetof(ExportsInfoRecord, inFormat), nullptr, 0},
    {"ACCESS", "READ", -1, FMT_CHAR, 64, offsetof(ExportsInfoRecord, access), nullptr, 0},
    {"DESCRIPTION", "", -1, FMT_CHAR, 128, offsetof(ExportsInfoRecord, description), nullptr, 0},
    {"REDIRECTION", "", -1, FMT_CHAR, 192, offsetof(ExportsInfoRecord, redirection), nullptr, 0},
    {"ACCESS_DEADBAND", "0", -1, FMT_INT32, 1, offsetof(ExportsInfoRecord, accessDeadband), nullptr, 0},
    {"UNITS", "", -1, FMT_CHAR, 16, offsetof(ExportsInfoRecord, units), nullptr, 0},
    {"XUNITS", "", -1, FMT_CHAR, 16, offsetof(ExportsInfoRecord, xUnits), nullptr, 0},
    {"MAX_VALUE", "0", -1, FMT_FLOAT, 1, offsetof(ExportsInfoRecord, maxValue), nullptr, 0},
    {"MIN_VALUE", "0", -1, FMT_FLOAT, 1, offsetof(ExportsInfoRecord, minValue), nullptr, 0},
    {"XMAX_VALUE", "0", -1, FMT_FLOAT, 1, offsetof(ExportsInfoRecord, xMaxValue), nullptr, 0},
    {"XMIN_VALUE", "0", -1, FMT_FLOAT, 1, offsetof(ExportsInfoRecord, xMinValue), nullptr, 0},
    {"GROUP", "", -1, FMT_CHAR, 32, offsetof(ExportsInfoRecord, group), nullptr, 0},
    {"GROUP_DEVICE_PREFIX", "", -1, FMT_CHAR, 8, offsetof(ExportsInfoRecord, groupDevicePrefix), nullptr, 0},
    {"GROUP_DEVICE_POSTFIX", "", -1, FMT_CHAR, 8, offsetof(ExportsInfoRecord, groupDevicePostfix), nullptr, 0},
    {"GROUP_INDEX", "", -1, FMT_INT32, 1, offsetof(ExportsInfoRecord, groupIndex), nullptr, 0},
    {"MASTER", "", -1, FMT_CHAR, 32, offsetof(ExportsInfoRecord, master), nullptr, 0},
    {"SLAVE_MASTER", "", -1, FMT_CHAR, 32, offsetof(ExportsInfoRecord, slaveMaster), nullptr, 0},
};
// Its numbers size the server's buffers and number its properties: a cell
// that is not wholly a number refuses its row rather than export a guess.
CsvDb gExportsDb = {gExportsColumns, sizeof gExportsColumns / sizeof gExportsColumns[0], 0, csvStdInit,
                    csvStdIterator, csvStdExit, 0, nullptr, sizeof(ExportsInfoRecord), kCsvStrictNumbers};

CsvColumn gDeviceColumns[] = {
    {"DEVICE_NUMBER", "0", -1, FMT_INT32, 1, offsetof(DeviceInfoRecord, deviceNumber), nullptr, 0},
    {"DEVICE_MASK", "0", -1, FMT_INT32, 1, offsetof(DeviceInfoRecord, deviceMask), nullptr, 0},
    {"DEVICE_OFFLINE", "0", -1, FMT_INT32, 1, offsetof(DeviceInfoRecord, deviceOffline), nullptr, 0},
    {"DEVICE_REGION", "", -1, FMT_CHAR, 16, offsetof(DeviceInfoRecord, deviceRegion), nullptr, 0},
    {"DEVICE_ZPOS", "0", -1, FMT_FLOAT, 1, offsetof(DeviceInfoRecord, deviceZPos), nullptr, 0},
    {"DEVICE_NAME", "", -1, FMT_CHAR, 64, offsetof(DeviceInfoRecord, deviceName), nullptr, 0},
    {"DEVICE_DESCRIPTION", "", -1, FMT_CHAR, 64, offsetof(DeviceInfoRecord, deviceDescription), nullptr, 0},
    {"DEVICE_LOCATION", "", -1, FMT_CHAR, 64, offsetof(DeviceInfoRecord, deviceLocation), nullptr, 0},
    {"REDIRECTION", "", -1, FMT_CHAR, 192, offsetof(DeviceInfoRecord, redirection), nullptr, 0},
    {"PROPERTY_LIST", "", -1, FMT_CHAR, 32, offsetof(DeviceInfoRecord, propertyList), nullptr, 0},
};
// Also reads the names files of properties, of which GetEqpDeviceNames uses just the device number
// and the name. It does not carry the strict-number flag of the exports table.
CsvDb gDeviceDb = {gDeviceColumns, sizeof gDeviceColumns / sizeof gDeviceColumns[0], 0, csvStdInit, csvStdIterator,
                   csvStdExit, 0, nullptr, sizeof(DeviceInfoRecord), 0};

// Must stay a single name field: getEqpPropertyList hands an array of these records out as one
// flat block of 64-byte names, and a further field would shift every name after the first.
struct PropertyNameRecord {
    char name[64];
};
CsvColumn gPropertyListColumns[] = {
    {"PROPERTY_NAME", "", -1, FMT_CHAR, 64, offsetof(PropertyNameRecord, name), nullptr, 0},
};
CsvDb gPropertyListDb = {gPropertyListColumns, 1, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr,
                         sizeof(PropertyNameRecord), 0};

// --- Helpers ---

bool configurationCoded() { return gKospConfigurationCoded.load() != 0 || hooks::configurationCoded() != 0; }
// A null result doubles as the choice of source: callers go to the CSV files when they get null,
// which also happens when XML is configured but no list is there.
XMLList* xmlList()
{
    return hooks::usesXmlConfiguration() ? static_cast<XMLList*>(hooks::fecInfoList()) : nullptr;
}

// Callers append file names directly, so a non-empty home has to end in a separator. An empty home
// makes the names relative to the current directory.
std::string home()
{
    char h[256];
    kosp::detail::copyFecHome(h, sizeof h);
    return h;
}

// Directories do not count, so a folder that happens to bear a file's name is passed over. Since
// stat follows links, a link to a regular file does count.
bool exists(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A fixed text field as a terminated string.
template <size_t N>
std::string text(const char (&field)[N])
{
    // A field filled to its last byte has no terminator. An 8-byte field holding ABCDEFGH gives
    // those 8 characters instead of running on into the next field of the record.
    return std::string(field, strnlen(field, N));
}

// Reads a CSV file of the home into rows the caller frees; code of the
// reader.
template <typename Row>
int readRows(CsvDb* db, const std::string& relative, Row** rows, int* count)
{
    // The reader fills raw storage by the offsets and the record size in db, so Row has to be the
    // very structure that db was built for.
    void* storage = nullptr;
    const std::string h = home();
    const int code = detail::readCsvRows(h.empty() ? nullptr : h.c_str(), relative.c_str(), db, &storage, count);
    *rows = static_cast<Row*>(storage);
    return code;
}

// Refuses bytes above 127 and the characters [ ^ " * & ]. The loop stops at a zero byte first,
// which matters because strchr finds the terminator when asked for 0. A slash passes, so code that
// builds a file name from a property checks for it separately.
bool plainName(const char* name, int width)
{
    for (int i = 0; i < width && name[i] != 0; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c > 127 || std::strchr("[^\"*&]", c) != nullptr) return false;
    }
    return true;
}

// A module name that may become a directory of the home.
bool safeModuleName(const char* module)
{
    if (module == nullptr || module[0] == 0) return false;
    // Six bytes are enough to look at, because file names take the module through %.6s. Refusing
    // the dot and both slashes keeps the name a single directory below the home, so ".." cannot be
    // formed.
    for (int i = 0; i < 6 && module[i] != 0; ++i)
        if (module[i] == '/' || module[i] == '\\' || module[i] == '.' || static_cast<unsigned char>(module[i]) < 32)
            return false;
    return true;
}

// Bytes of one element of a format (a structure's size for STRUCT).
int elementBytes(int format, const char* tag)
{
    // An unknown structure or format counts as 1 byte per element. This keeps the division in
    // largestCount away from zero, and gives such a row the widest limit, 2147483607 elements.
    if (format == FMT_STRUCT) {
        const int size = GetStructSize(tag);
        return size > 0 ? size : 1;
    }
    const int size = GetFormatSize(format);
    return size > 0 ? size : 1;
}

// The output format of a FORMAT text with its tag: "STRUCT.tag",
// "BITFIELD.tag", else a name optionally followed by array words.
int parseFormat(const char* formatText, char* tag)
{
    // A private copy, because the text is cut at its dot below. It holds the 64 characters of the
    // column and a terminator.
    char t[65] = {};
    std::snprintf(t, sizeof t, "%s", formatText);
    const bool structure = strnicmp(t, "STRUCT.", 7) == 0;
    const bool bitfield = strnicmp(t, "BITFIELD", 8) == 0;
    char* dot = std::strchr(t, '.');
    // For example, "STRUCT.ABC" leaves ABC in tag and looks up the format STRUCT. The tag buffer
    // needs at least 16 bytes, and longer tags are cut to 15 characters. Other formats leave tag
    // untouched, so callers pass it zeroed.
    if ((structure || bitfield) && dot != nullptr) std::snprintf(tag, 16, "%.15s", dot + 1);
    if (dot != nullptr) *dot = 0;
    return GetFormatFromString(t);
}

// The most elements of a FORMAT text whose bytes, with the header they
// travel with, an int32 still counts.
int largestCount(const char* formatText)
{
    char t[65] = {};
    char tag[17] = {};
    std::snprintf(t, sizeof t, "%s", formatText);
    const int format = parseFormat(t, tag);
    // With 4-byte elements this gives (2147483647 - 40) / 4 = 536870901, and 536870901 * 4 + 40 =
    // 2147483644 still fits. One element more would make 2147483648 and overflow an int32.
    return (INT32_MAX - kHeaderSize) / elementBytes(format, tag);
}

// A row's numbers that its cells hold as numbers but the export cannot
// take: the row is refused with the column named.
bool rowNumbersInRange(const ExportsInfoRecord& r, const char* source, int row)
{
    // Returns false itself so that a check can log and leave in one statement. The limits are
    // printed as the user should write them, which is why the -1 for PROPERTY_ID is named in the
    // extra text and not in the range.
    auto refuse = [&](const char* column, int value, int low, int high, const char* also) {
        feclogEx(kLogError, "%.128s : entry %d (property %.64s) column %s: %d is out of range (%d to %d%s); row refused",
                 source, row, text(r.property).c_str(), column, value, low, high, also);
        return false;
    };
    // A property number is 16 bits of the property's id: a larger one
    // would come back as another number; -1 (the default) asks for the
    // next free one.
    if (r.propertyId > kMaxPropertyNumber || r.propertyId < -1)
        return refuse("PROPERTY_ID", r.propertyId, 0, kMaxPropertyNumber, ", or -1 for the next free number");
    // A module's device count is 16 bits of its record: more would be cut.
    if (r.numDevices > INT16_MAX) return refuse("NUM_DEVICES", r.numDevices, 0, INT16_MAX, "");
    // Held to the same limit as NUM_DEVICES, because deviceCount falls back to this column when
    // NUM_DEVICES is not positive.
    if (r.numModules > INT16_MAX) return refuse("NUM_MODULES", r.numModules, 0, INT16_MAX, "");
    // An empty FORMAT is measured as float, which is also the column's default.
    const std::string out = text(r.format).empty() ? "float" : text(r.format);
    const int outMost = largestCount(out.c_str());
    if (r.propertySize < 0 || r.propertySize > outMost) return refuse("PROPERTY_SIZE", r.propertySize, 0, outMost, "");
    // Without an INFORMAT the input is measured in the output format, matching what addRowProperty
    // gives a writable property. The temporary string lives until the end of the full expression,
    // so its c_str stays valid during the call.
    const int inMost = largestCount(r.inFormat[0] != 0 ? text(r.inFormat).c_str() : out.c_str());
    if (r.propertyInSize < 0 || r.propertyInSize > inMost)
        return refuse("PROPERTY_INSIZE", r.propertyInSize, 0, inMost, "");
    return true;
}

// NUM_DEVICES wins over NUM_MODULES, and a value of zero or less counts as not given. A row with 0
// and 8 yields 8, and a row with neither yields 1, so a module has room for at least one device.
int deviceCount(const ExportsInfoRecord& r)
{
    const int n = r.numDevices > 0 ? r.numDevices : r.numModules;
    return n > 0 ? n : 1;
}

// The module a row names, found or made (step b of the reading).
ExportListEntry* moduleOfRow(const ExportsInfoRecord& r, const char* context)
{
    // The local name is tried first and decides alone, compared with case over 6 bytes. Export
    // name and context, compared without case, are the second choice further down.
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (std::strncmp(e->localName, r.localName, 6) == 0) {
            // An entry with an empty export name is still waiting for its first row, so there is
            // nothing to conflict with. In a real conflict the existing entry keeps its names and
            // the row's property is still added to it.
            if (e->exportName[0] != 0 &&
                (strnicmp(e->exportName, r.exportName, 32) != 0 || strnicmp(e->context, context, 32) != 0))
                feclogEx(kLogError,
                         "configuration error: module %.6s exported as /%.32s/%.32s is attempting to export as "
                         "/%.32s/%.32s",
                         e->localName, e->context, e->exportName, context, r.exportName);
            return e;
        }
    }
    // The same context and export name under a different local name means one exported module
    // claimed twice. The first local name stays, and the row joins that module instead of making a
    // second one that clients could not tell apart.
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (strnicmp(e->exportName, r.exportName, 32) == 0 && strnicmp(e->context, context, 32) == 0) {
            feclogEx(kLogError,
                     "configuration error: module %.6s exported as /%.32s/%.32s is attempting to assign module name "
                     "/%.6s",
                     e->localName, e->context, e->exportName, r.localName);
            return e;
        }
    }
    // The buffers are zeroed and larger than what is copied, so both texts are terminated even
    // when the record's fields are full.
    char local[8] = {};
    std::memcpy(local, r.localName, 6);
    char subsystem[17] = {};
    std::memcpy(subsystem, r.subsystem, 16);
    // The entry is made without export name: the row fills it (step d).
    return detail::addExportEntry(context, subsystem, "", local, deviceCount(r));
}

// The property's own device names from its names file (or fec.xml).
void readPropertyNames(ExportListEntry* e, const char* property)
{
    int count = 0;
    char* block = static_cast<char*>(GetEqpDeviceNames(e->localName, property, &count));
    if (block == nullptr || count <= 0) {
        std::free(block);
        return;
    }
    // The block belongs to this function and is freed right after the call whatever the outcome,
    // so setPropertyDeviceNames must not keep a pointer into it.
    const int set = detail::setPropertyDeviceNames(e, property, block, count);
    std::free(block);
    if (set < 0) return;
    e->hasDeviceListsFromProperties = 1;
    // Earlier lookups may have been resolved with the names the property had before, so they are
    // forgotten once the new names are in place.
    clearPropertyLookupCache();
}

// Users and networks files of a property: its own, else "property-default".
void readPropertyAccessFiles(ExportListEntry* e, PropertyListStruct* p)
{
    // setAclFileInfo reports 0 when the files lie in the home, 1 when they lie in the module's
    // directory and a negative number when there are none. The value is passed on to
    // makeListFileName to choose the place.
    int users = -1, nets = -1;
    // With fec.xml (164) the states are set all the same: its lists first.
    const int code = setAclFileInfo(e->localName, &users, &nets);
    if (code != 0 && code != cc::not_applicable) return;
    if (users >= 0) {
        uint32_t found = 0;
        int code = getRegUsrsFromFile(e->localName, nullptr, p->name, &p->acl,
                                      makeListFileName(e->localName, users, p->name, "users.csv"), "WRITE", &found);
        // An own file that cannot be read closes the property: no default
        // stands in for it.
        if (code != 0 && !p->acl.closed)
            code = getRegUsrsFromFile(e->localName, nullptr, p->name, &p->acl,
                                      makeListFileName(e->localName, users, "property-default", "users.csv"), "WRITE",
                                      &found);
        // The found bits share one flags word with those of the devices: properties shift them by
        // 4 and devices by 8, so a found value of 1 becomes 0x10 here and 0x100 in
        // GetDeviceAclInfo. A closed list is flagged as well, although its file could not be read.
        if (code == 0 || p->acl.closed) e->access.flags |= found << 4;
    }
    if (nets >= 0) {
        int code = getRegNetsFromFile(e->localName, nullptr, p->name,
                                      makeListFileName(e->localName, nets, p->name, "ipnets.csv"), 0, &p->acl.numNets,
                                      &p->acl.nets);
        if (code != 0)
            code = getRegNetsFromFile(e->localName, nullptr, p->name,
                                      makeListFileName(e->localName, nets, "property-default", "ipnets.csv"), 0,
                                      &p->acl.numNets, &p->acl.nets);
        if (code == 0) e->access.flags |= ACL_PROPERTY_NETS;
    }
}

// One row's property (steps g to i). Returns the bytes its output needs,
// or -1 when it was dropped.
long addRowProperty(ExportListEntry* e, const ExportsInfoRecord& r)
{
    const std::string property = text(r.property);
    // A row without a property is valid and serves to declare its module. It needs no output
    // bytes, hence 0 and not the -1 of a dropped property.
    if (property.empty()) return 0;
    if (!plainName(property.c_str(), kNameSize)) {
        feclogEx(kLogWarn, "Property %s contains illegal characters", property.c_str());
        return -1;
    }
    DTYPE out{};
    DTYPE in{};
    char formatText[65] = {};
    std::snprintf(formatText, sizeof formatText, "%s", text(r.format).c_str());
    out.format = static_cast<int16_t>(parseFormat(formatText, out.tag));
    out.elementCount = r.propertySize > 0 ? r.propertySize : 0;
    const int arrayType = getArrayType(formatText);
    const int rowLength = getArrayRowLength(formatText);
    char accessText[65] = {};
    std::snprintf(accessText, sizeof accessText, "%s", text(r.access).c_str());
    int access = static_cast<uint16_t>(mtoi(accessText));
    std::string upper = accessText;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The marks are found by substring in the upper-cased text, so case and separators do not
    // matter: "read|history" sets the history mark. A new access word must not contain HIST,
    // SAVERESTORE or MT by accident.
    if (upper.find("HIST") != std::string::npos) access |= kMarkHistory;
    if (upper.find("SAVERESTORE") != std::string::npos) access |= kMarkSaveRestore;
    const bool separate = upper.find("MT") != std::string::npos;
    // Stays null for a property that is neither writable nor given an INFORMAT, which tells the
    // registration that no input is described.
    const DTYPE* input = nullptr;
    if (r.inFormat[0] != 0) {
        char inText[65] = {};
        std::snprintf(inText, sizeof inText, "%s", text(r.inFormat).c_str());
        in.format = static_cast<int16_t>(parseFormat(inText, in.tag));
        // An INFORMAT without PROPERTY_INSIZE means 0 input elements. The size of the output is
        // borrowed only in the branch below, where the format is borrowed too.
        in.elementCount = r.propertyInSize > 0 ? r.propertyInSize : 0;
        input = &in;
    } else if (access & ACC_WRITE) {
        in.format = out.format;
        std::memcpy(in.tag, out.tag, sizeof in.tag);
        // A writable row with FORMAT float, PROPERTY_SIZE 10 and no PROPERTY_INSIZE accepts 10
        // floats. If the output has the null format there is no size to borrow, and the input has
        // 0 elements.
        in.elementCount = r.propertyInSize > 0 ? r.propertyInSize
                          : out.format != kNullFormat ? out.elementCount
                                                      : 0;
        input = &in;
    }
    const std::string description = text(r.description);
    const std::string redirection = text(r.redirection);
    // Compared after the registration to tell a new record from an existing one that was updated.
    // The array corrections below apply to new records and leave the shape of existing ones alone.
    const int before = e->numProperties;
    // Raised just around the registration, which reaches the configureNewProperty hook on this
    // same thread. While it is set the hook leaves work area sizing and access files to the row;
    // left raised, it would make later registrations on this thread skip both.
    tRegisteringRow = true;
    const int n = RegisterPropertyInformationEx(e->localName, property.c_str(), &out, input, access, arrayType,
                                                rowLength, description.c_str(), nullptr, nullptr, r.propertyId,
                                                redirection.empty() ? nullptr : redirection.c_str());
    tRegisteringRow = false;
    // A negative result is a negated completion code, so its sign is turned for the message. Zero
    // and above are property numbers.
    if (n < 0) {
        feclogEx(kLogError, "%.6s: property %.64s : %.32s", e->localName, property.c_str(), cc2str(-n));
        return -1;
    }
    PropertyListStruct* p = nullptr;
    // The registration returns a number and not the record, so the record is looked up again. Both
    // name and number must match, so that another record of the same name in the bucket is not
    // changed instead.
    const int bucket = propertyBucket(property.c_str());
    for (PropertyListStruct* x = e->properties[bucket]; x != nullptr && p == nullptr; x = x->next)
        if (strnicmp(x->name, property.c_str(), kNameSize) == 0 && propertyNumberOfId(x->id) == n) p = x;
    if (p == nullptr) return -1;
    if (e->numProperties != before) {
        // A record made by a row: without a row length its rows stay 0, and
        // an output below 2 elements is a scalar, as a file has always said.
        if (!(arrayType & AT_DOUBLE) && out.elementCount < 2) p->arrayType = AT_SCALAR;
        if (rowLength == 0) p->rows = 0;
    }
    // Units are set after the registration, which was given null for both. An empty cell leaves
    // what the record already holds.
    if (r.units[0] != 0) fillText(p->units.units, sizeof p->units.units, text(r.units).c_str());
    if (r.xUnits[0] != 0) fillText(p->xUnits.units, sizeof p->xUnits.units, text(r.xUnits).c_str());
    // Two zeros mean that no range was given, and the record keeps its own. A single nonzero value
    // is enough to set both ends, so a range of 0 to 100 is taken as written.
    if (r.maxValue != 0 || r.minValue != 0) {
        p->units.maximum = r.maxValue;
        p->units.minimum = r.minValue;
    }
    if (r.xMaxValue != 0 || r.xMinValue != 0) {
        p->xUnits.maximum = r.xMaxValue;
        p->xUnits.minimum = r.xMinValue;
    }
    if (separate) {
        // One row with this mark switches the multi-threaded functions on for the server, and a
        // later row without it does not switch them off again.
        p->separateThread = 1;
        SetUseMultiThreadedEquipmentFunctions(1);
    }
    if (r.accessDeadband > 0) {
        // The record's field has 16 bits. A deadband of 40000 is stored as 32767; a plain cast
        // would turn it into -25536.
        p->accessDeadband = static_cast<int16_t>(r.accessDeadband > 32767 ? 32767 : r.accessDeadband);
        addPrpDbaItem(e->localName, p->name, access & 0xffff & ~(kMarkHistory | kMarkSaveRestore), r.accessDeadband);
    }
    readPropertyAccessFiles(e, p);
    // For 100 elements of 4 bytes this is 40 + 400 = 440. The caller keeps the largest value of
    // the file and sizes the work area once from it.
    return kHeaderSize + static_cast<long>(out.elementCount) * elementBytes(out.format, out.tag);
}

// The device files of a module into its array (which is made when
// missing); slots no row names keep what they had.
void readModuleDevices(ExportListEntry* e)
{
    if (detail::ensureDeviceArray(e) != 0) return;
    // Without a property, GetEqpDeviceNames takes the count as the number of slots it may fill, so
    // the module's whole capacity is offered.
    int count = e->deviceCapacity;
    int code = 0;
    GetEqpDeviceNames(e->localName, nullptr, &count, &code);
    // GetEqpDeviceNames returns early when there is no device file and then leaves the index
    // alone. Making it anew here covers that case too, so the index matches the array either way.
    freeDeviceHash(e);
    makeEqpDevicesHashTable(e);
    // A name in slot 0 is taken as the sign that the module has device names. Access lists belong
    // to named devices, so they are read after the names, for the whole module at once.
    if (e->devices != nullptr && e->devices[0].name[0] != 0) {
        e->hasDeviceNames = 1;
        GetDeviceAclInfo(e->localName, -1);
    }
}

// The work area grows to what the largest output needs (with automatic
// sizing on).
void fitWorkArea(long largest)
{
    // The request carries 65536 bytes of headroom, so a need of 1000000 asks for 1065536. The
    // current size is compared without the headroom, which avoids a new allocation for each
    // slightly larger output. A sum beyond the int32 range is not attempted.
    if (!gAutoAdjustWorkAreaSize.load() || largest <= 0 || largest + 65536 > 0x7fffffffL) return;
    if (srvWorkAreaSize < largest) adjustWorkAreaSize(static_cast<unsigned>(largest + 65536));
}

// A registered property's output and the description queries of all the
// module's properties fit the work area (with automatic sizing on).
void fitRegisteredProperty(const ExportListEntry* e, const PropertyListStruct* p)
{
    if (!gAutoAdjustWorkAreaSize.load()) return;
    if (p->formatOut != kNullFormat && p->sizeOut > 0) {
        char tag[17] = {};
        std::memcpy(tag, p->tagOut, 16);
        fitWorkArea(kHeaderSize + static_cast<long>(p->sizeOut) * elementBytes(p->formatOut, tag));
    }
    // Grows with the number of properties: 1000 of them need 432000 bytes, and fitWorkArea then
    // asks for 497536. It is checked apart from the output above, because many small properties
    // can need more than one large one.
    const long queries = 432L * e->numProperties;
    if (srvWorkAreaSize < queries) {
        feclog("adjust work area size to accommodate property information queries");
        fitWorkArea(queries);
    }
}

int rowsOfFile(const char* fileName, const char* localName, ExportsInfoRecord** rows, int* count)
{
    // The fec.xml tree replaces the CSV files entirely, so fileName plays no part in this branch.
    // Rows are handed back in the same form as from a file, which lets the caller treat both
    // sources alike.
    if (XMLList* list = xmlList()) {
        *count = 0;
        *rows = nullptr;
        std::vector<std::string> modules;
        if (localName != nullptr && localName[0] != 0) {
            modules.emplace_back(localName);
        } else {
            // Every module of this server's FEC element (its name first).
            if (!gFecNameRegistered.load()) hooks::getFecName();
            // The list carries its own read position, so it is rewound before the walk; otherwise
            // the walk would start wherever the last reader stopped.
            XMLListGoToFirst(list);
            while (auto* fec = static_cast<XmlFecEntry*>(XMLListGetNext(list))) {
                if (strnicmp(fec->name, gFecName, 16) != 0) continue;
                XMLListGoToFirst(fec->modules);
                while (auto* eqm = static_cast<XmlEqmEntry*>(XMLListGetNext(fec->modules)))
                    modules.emplace_back(eqm->name, strnlen(eqm->name, sizeof eqm->name));
                // The first element bearing this server's name is the one used; a second of the
                // same name would not be read.
                break;
            }
        }
        // No rows is no error: the code is the reader's, when it had one.
        std::vector<ExportsInfoRecord> all;
        int code = 0;
        for (const std::string& m : modules) {
            ExportsInfoRecord* part = nullptr;
            const int n = populateXIS(gFecName, m.c_str(), list, &part);
            // A failing module does not end the loop. Its code is kept but counts only if no
            // module gave rows, so one bad module cannot hide the properties of the others.
            if (n < 0) code = -n;
            if (n > 0) all.insert(all.end(), part, part + n);
            std::free(part);
        }
        if (all.empty()) return code;
        *rows = static_cast<ExportsInfoRecord*>(std::malloc(all.size() * sizeof(ExportsInfoRecord)));
        if (*rows == nullptr) return cc::out_of_server_memory;
        // The caller releases rows with std::free, as it does those of the CSV reader, so the
        // gathered rows move from the vector into a malloc block. The plain byte copy requires the
        // record to stay free of members with constructors.
        std::memcpy(*rows, all.data(), all.size() * sizeof(ExportsInfoRecord));
        *count = static_cast<int>(all.size());
        return 0;
    }
    // Starts as a failure so that, without a module name, the common file of the home is read
    // straight away. With a name the module's own directory comes first and the common file is the
    // fallback.
    int code = kNoSuchFile;
    if (localName != nullptr && localName[0] != 0) {
        if (!safeModuleName(localName)) return cc::parameter_error;
        code = readRows(&gExportsDb, makeDbFileName(localName, fileName, 1), rows, count);
        // With common files ignored the search ends here, and whatever went wrong with the
        // module's own file is reported as no such file.
        if (code != 0 && ignoreCommonDbFiles.load()) return kNoSuchFile;
    }
    if (code != 0) code = readRows(&gExportsDb, fileName, rows, count);
    return code;
}

} // namespace

namespace detail {
// Puts the switches back to their starting values and forgets which modules were read, so the next
// full reading takes their rows again. Modules already in ExportList are not removed here.
void resetExports()
{
    ignoreCommonDbFiles = 0;
    gScanForDeviceLists = 1;
    gScanForNameLists = 1;
    seekAlternateExportsFile = 0;
    std::lock_guard<std::mutex> lock(gReadModulesLock);
    gReadModules.clear();
}
} // namespace detail

// The process's one setting: every reader of module-less database files
// (aliases, settings, histories, alarm watches) heeds it too.
void SetIgnoreCommonFiles(int flag) { ignoreCommonDbFiles.store(flag != 0); }
int GetIgnoreCommonFiles() { return ignoreCommonDbFiles.load(); }

// Returns a buffer of the calling thread that the next call overwrites, so keep a copy before
// calling again. Module MAGNET and exports.csv give "MAGNET/exports.csv"; with flag 0 or no module
// the file name stands alone. An empty file name yields the bare prefix "MAGNET/", which
// GetEqpDeviceNames makes use of.
const char* makeDbFileName(const char* module, const char* file, int flag)
{
    static thread_local char name[160];
    if (module != nullptr && module[0] != 0 && flag)
        std::snprintf(name, sizeof name, "%.6s%c%.120s", module, '/', file != nullptr ? file : "");
    else
        std::snprintf(name, sizeof name, "%.120s", file != nullptr ? file : "");
    return name;
}

// For module MAGNET the two switches give "MAGNET/devices.csv", "MAGNET/magnet-devices.csv",
// "devices.csv" or "magnet-devices.csv". The directory keeps the module's case and only the file
// name is lowered. The result lies in a per-thread buffer that the next call overwrites.
const char* makeDeviceFileName(const char* module, int withDirectory, int lowerCase)
{
    static thread_local char name[64];
    char prefix[8] = {};
    if (withDirectory && module != nullptr) std::snprintf(prefix, sizeof prefix, "%.6s/", module);
    if (lowerCase && module != nullptr) {
        char lower[7] = {};
        for (int i = 0; i < 6 && module[i] != 0; ++i)
            lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(module[i])));
        std::snprintf(name, sizeof name, "%s%s-devices.csv", prefix, lower);
    } else {
        std::snprintf(name, sizeof name, "%sdevices.csv", prefix);
    }
    return name;
}

// On success the caller owns the rows and releases them with std::free. The file name is relative
// to the home.
int getDevicesFromFile(const char* fileName, DeviceInfoRecord** rows, int* count)
{
    if (fileName == nullptr || rows == nullptr || count == nullptr) return cc::parameter_error;
    const int code = readRows(&gDeviceDb, fileName, rows, count);
    if (code == 0) feclog("file %s found", fileName);
    return code;
}

// On success names is one block of 64-byte names that the caller frees. A file without entries is
// also a success, with a count of 0, so callers must look at the count before using the block.
int getEqpPropertyList(const char* module, const char* listName, char** names, int* count)
{
    if (listName == nullptr || names == nullptr || count == nullptr) return cc::parameter_error;
    *names = nullptr;
    *count = 0;
    if (XMLList* list = xmlList()) {
        // The result is a count when positive and a negated code when negative. Zero entries are
        // reported as no such file, unlike an empty CSV list, which counts as found.
        const int n = populateDEVPRPIS(gFecName, module, listName, list, names);
        if (n <= 0) return n < 0 ? -n : kNoSuchFile;
        *count = n;
        return 0;
    }
    // A list name is a file name in the module's directory or the home,
    // never a path: "/" or ".." (a subdirectory list as well) is refused.
    if (std::strchr(listName, '/') != nullptr || std::strstr(listName, "..") != nullptr) return cc::parameter_error;
    std::string file = listName;
    if (file.find(".csv") == std::string::npos) file += ".csv";
    std::vector<std::string> candidates;
    if (safeModuleName(module)) candidates.push_back(makeDbFileName(module, file.c_str(), 1));
    // The home's common file is a fallback to the module's own. It is tried even with common files
    // ignored when the module gave no usable directory name, since there would be no candidate
    // otherwise.
    if (!ignoreCommonDbFiles.load() || candidates.empty()) candidates.push_back(file);
    int code = kNoSuchFile;
    for (const std::string& c : candidates) {
        // The first file that exists decides. If it cannot be read the search ends with its code,
        // so a broken list of the module is not covered up by the common one.
        if (!exists(home() + c)) continue;
        PropertyNameRecord* rows = nullptr;
        int n = 0;
        code = readRows(&gPropertyListDb, c, &rows, &n);
        if (code == 78) code = 50;
        if (code == 0 && n == 0) feclog("file %s found, but has no contents", c.c_str());
        if (code == 0) {
            *names = reinterpret_cast<char*>(rows);
            *count = n;
            feclog("property list %s : found with %d entries", listName, n);
            return 0;
        }
        std::free(rows);
        break;
    }
    feclog("property list %s : %.32s", listName, cc2str(code));
    return code;
}

// Works in two ways with different ownership. With a property it returns a new block of names that
// the caller frees, and count receives their number. With a null property it fills the module's
// own device array and returns that, which must not be freed, and count is read as the limit of
// slots to fill. In that second way a null result with code 0 means no device table was found.
void* GetEqpDeviceNames(const char* module, const char* property, int* count, int* codeOut)
{
    int dummy = 0;
    // Bound to a local when the caller wants no code, so the paths below can set it without
    // testing the pointer.
    int& code = codeOut != nullptr ? *codeOut : dummy;
    code = 0;
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || count == nullptr) {
        code = e == nullptr ? cc::nonexistent_element : cc::parameter_error;
        return nullptr;
    }
    if (configurationCoded()) {
        code = cc::not_implemented;
        return nullptr;
    }
    XMLList* list = xmlList();
    DeviceInfoRecord* rows = nullptr;
    int n = 0;
    std::string source;
    if (property != nullptr) {
        if (list != nullptr) {
            n = populatePRPDEVIS(gFecName, e->localName, property, list, &rows);
            if (n <= 0) {
                std::free(rows);
                code = kNoSuchFile;
                return nullptr;
            }
        } else {
            // A property name is part of a file name, never a path: one
            // holding "/" has no names file.
            if (!gScanForNameLists.load() || !plainName(property, kNameSize) || std::strchr(property, '/') != nullptr) {
                code = kNoSuchFile;
                return nullptr;
            }
            // For module MAGNET and property CURRENT the names are "MAGNET/CURRENT-names.csv" and
            // "CURRENT-names.csv", and the one in the module's directory wins if it exists.
            char prefixed[160], plain[160];
            std::snprintf(prefixed, sizeof prefixed, "%.10s%.64s-%s", makeDbFileName(e->localName, "", 1), property,
                          "names.csv");
            std::snprintf(plain, sizeof plain, "%.64s-%s", property, "names.csv");
            source = exists(home() + prefixed) ? prefixed : plain;
            if (!exists(home() + source)) {
                code = kNoSuchFile;
                return nullptr;
            }
            code = getDevicesFromFile(source.c_str(), &rows, &n);
            feclog("device file for %.64s : %.32s", property, cc2str(code));
            if (code != 0) return nullptr;
        }
        if (n <= 0) {
            std::free(rows);
            code = cc::code_failure;
            return nullptr;
        }
        // Zeroed memory matters here: a number that no row names keeps an empty name instead of
        // stray bytes.
        char* block = static_cast<char*>(std::calloc(static_cast<size_t>(n), kNameSize));
        if (block == nullptr) {
            std::free(rows);
            code = cc::out_of_server_memory;
            return nullptr;
        }
        for (int i = 0; i < n; ++i) {
            // Rows are placed by their number and not by their order, and the number of rows sets
            // the size. Three rows numbered 0, 1 and 5 give three names of which the last is
            // empty, because 5 lies outside.
            const int k = rows[i].deviceNumber;
            if (k < 0 || k >= n) continue;
            std::memcpy(block + static_cast<size_t>(k) * kNameSize, rows[i].deviceName, kNameSize);
        }
        std::free(rows);
        *count = n;
        return block;
    }

    if (list != nullptr) {
        n = populateDEVIS(gFecName, e->localName, list, &rows);
        // No devices in the XML is not an error: null goes back with the code still 0, as when no
        // device file exists.
        if (n <= 0) {
            std::free(rows);
            return nullptr;
        }
    } else {
        if (!gScanForDeviceLists.load()) return nullptr;
        // Ordered from the most specific place to the most general: the module's directory first,
        // then the home unless common files are ignored. The first existing file is used alone;
        // the files are not merged.
        std::vector<std::string> candidates;
        if (safeModuleName(e->localName)) {
            candidates.push_back(makeDeviceFileName(e->localName, 1, 0));
            candidates.push_back(makeDeviceFileName(e->localName, 1, 1));
        }
        if (!ignoreCommonDbFiles.load()) {
            candidates.push_back(makeDeviceFileName(e->localName, 0, 0));
            candidates.push_back(makeDeviceFileName(e->localName, 0, 1));
        }
        for (const std::string& c : candidates)
            if (exists(home() + c)) {
                source = c;
                break;
            }
        if (source.empty()) return nullptr;
        code = getDevicesFromFile(source.c_str(), &rows, &n);
        if (code != 0) {
            feclog("device file for %.64s : %.32s", e->localName, cc2str(code));
            return nullptr;
        }
    }
    if (detail::ensureDeviceArray(e) != 0) {
        std::free(rows);
        code = cc::out_of_server_memory;
        return nullptr;
    }
    // The smaller of the caller's limit and the array's capacity. The row checks against it below
    // keep writes inside the array, whatever number a file holds.
    const int room = *count < e->deviceCapacity ? *count : e->deviceCapacity;
    // The rows below may rename devices: the index of the earlier names is
    // dropped meanwhile (a lookup by name goes one by one) and made again
    // once the new names are in place.
    freeDeviceHash(e);
    std::vector<std::pair<int, std::string>> redirections;
    for (int i = 0; i < n; ++i) {
        const DeviceInfoRecord& r = rows[i];
        const int k = r.deviceNumber;
        if (k < 0 || k >= room) continue;
        DeviceListEntry& d = e->devices[k];
        char name[kNameSize + 1] = {};
        std::memcpy(name, r.deviceName, kNameSize);
        strtrm(name);
        if (!plainName(name, kNameSize)) {
            feclogEx(kLogWarn, "device %s of %.6s contains illegal characters", name, e->localName);
            // Skipping the row leaves its slot as it was, so an earlier name, mask and region of
            // that device stay in force.
            continue;
        }
        fillField(d.name, kNameSize, name);
        d.reserved = 0;
        // The offline state shares the word with the mask as its top bit: a mask of 3 on an
        // offline device becomes 0x80000003. Testing the whole word against a mask value would
        // therefore fail for offline devices.
        d.mask = static_cast<uint32_t>(r.deviceMask) | (r.deviceOffline ? 0x80000000u : 0u);
        d.zPosition = r.deviceZPos;
        char region[17] = {};
        std::memcpy(region, r.deviceRegion, 16);
        d.region = static_cast<uint32_t>(GetRegionForDevice(e->localName, region, name));
        // By number: another device may still carry this name from an
        // earlier reading (a rename in a later row) or share it.
        if (r.deviceDescription[0] != 0) detail::setDeviceText(&d.description, text(r.deviceDescription).c_str());
        if (r.deviceLocation[0] != 0) detail::setDeviceText(&d.location, text(r.deviceLocation).c_str());
        // Kept aside until the loop is done, because a redirection is applied by device name and
        // the index by name is missing at this point.
        if (r.redirection[0] != 0) redirections.emplace_back(k, text(r.redirection));
        if (r.propertyList[0] != 0) {
            char* names = nullptr;
            int listed = 0;
            const std::string listName = text(r.propertyList);
            bool known = false;
            // Looks for a lower-numbered device that already has a list of this name, so that the
            // file is not read again. If devices 0 and 4 both name MAIN and device 0 was filled
            // first, device 4 takes over the list of device 0.
            for (int j = 0; j < k && !known; ++j)
                known = e->devices[j].propertyList != nullptr &&
                        strnicmp(e->devices[j].propertyList->name, listName.c_str(), kNameSize) == 0;
            if (known || getEqpPropertyList(e->localName, listName.c_str(), &names, &listed) == 0) {
                if (known) {
                    for (int j = 0; j < k; ++j)
                        if (e->devices[j].propertyList != nullptr &&
                            strnicmp(e->devices[j].propertyList->name, listName.c_str(), kNameSize) == 0) {
                            detail::setDevicePropertyList(e, k, e->devices[j].propertyList);
                            break;
                        }
                    e->hasDevicePropertyLists = 1;
                } else if (listed > 0) {
                    detail::assignPropertyListAt(e, k, listName.c_str(), listed, names);
                }
            }
            // Still null when the list came from another device, and freeing null does nothing.
            std::free(names);
        }
    }
    std::free(rows);
    if (e->devices[0].name[0] != 0) e->hasDeviceNames = 1;
    // Redirections once every name is in place (the check finds devices by
    // name).
    freeDeviceHash(e);
    makeEqpDevicesHashTable(e);
    for (const auto& [k, target] : redirections) {
        // The device name may fill its field without a terminator, so a bounded copy is made for
        // the calls below.
        char label[80];
        std::snprintf(label, sizeof label, "%.64s", e->devices[k].name);
        const int rc = applyRedirectionInfoToDevice(e->localName, label, target.c_str());
        if (rc != 0) feclogEx(kLogWarn, "device file for %.64s : %.32s", label, cc2str(rc));
    }
    return e->devices;
}

// The entry remembers per kind of file where it lies: 0 not looked yet, -1 nowhere, 1 in the home,
// 2 in the module's directory. Callers get that value less one, so 0 and 1 are places and -2 means
// none. With fec.xml the states are set to 1 and not_applicable is returned, which callers must
// not take for a failure.
int setAclFileInfo(const char* module, int* users, int* nets)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::parameter_error;
    const bool xml = hooks::usesXmlConfiguration() != 0;
    if (configurationCoded()) {
        if (users != nullptr) *users = -2;
        if (nets != nullptr) *nets = -2;
        return 0;
    }
    const auto scan = [&](int32_t& state, int flag, const char* pattern) {
        // A state once set is kept, so the directories are searched once per module. Files added
        // later go unnoticed for as long as the state stays nonzero.
        if (state != 0) return;
        if (xml) {
            state = 1;
            return;
        }
        if (flag != 0) {
            // A nonzero scan flag becomes the state as it is, without looking at the disk, so it
            // has to use the same values as the state.
            state = flag;
            return;
        }
        const std::string h = home();
        // The module's own directory is asked before the home. If both hold matching files, the
        // state becomes 2 and the home's files are not looked for.
        const std::string own = h + std::string(e->localName, strnlen(e->localName, 6)) + "/";
        if (safeModuleName(e->localName) && hasFilesOfType(own.c_str(), pattern) > 0) state = 2;
        else if (hasFilesOfType(h.empty() ? "." : h.c_str(), pattern) > 0) state = 1;
        else state = -1;
    };
    scan(e->usersScan, gUsersScanFlag.load(), "*-users.csv");
    scan(e->netsScan, gNetsScanFlag.load(), "*-ipnets.csv");
    if (users != nullptr) *users = e->usersScan - 1;
    if (nets != nullptr) *nets = e->netsScan - 1;
    return xml ? cc::not_applicable : 0;
}

// A negative device number means the whole module. The device array must exist already, so this
// has to come after the device files were read.
int GetDeviceAclInfo(const char* module, int device)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    if (e->devices == nullptr) return cc::not_initialized;
    if (device >= e->numDevices || device >= e->deviceCapacity) return cc::illegal_device;
    int users = -1, nets = -1;
    setAclFileInfo(e->localName, &users, &nets);
    const int first = device < 0 ? 0 : device;
    const int last = device < 0 ? e->numDevices - 1 : device;
    int result = 0;
    for (int i = first; i <= last && i < e->deviceCapacity; ++i) {
        DeviceListEntry& d = e->devices[i];
        if (d.name[0] == 0 || d.reserved) continue;
        char name[kNameSize + 1] = {};
        std::memcpy(name, d.name, kNameSize);
        // Built apart from the device's present list, which stays in use until the new one is
        // complete.
        AccessList list{};
        bool any = false;
        if (users >= 0) {
            uint32_t found = 0;
            int code = getRegUsrsFromFile(e->localName, name, nullptr, &list,
                                          makeListFileName(e->localName, users, name, "users.csv"), "WRITE", &found);
            // A list marked closed is left as it is, since falling back to the default file would
            // open a device whose own file could not be read.
            if (code != 0 && !list.closed)
                code = getRegUsrsFromFile(e->localName, name, nullptr, &list,
                                          makeListFileName(e->localName, users, "device-default", "users.csv"), "WRITE",
                                          &found);
            if (code == 0 || list.closed) {
                e->access.flags |= found << 8;
                any = true;
            }
            // A missing file is the usual case and stays silent. Another failure is logged and the
            // loop goes on with the next device, so the code returned is that of the last failure.
            if (code != 0 && code != kNoSuchFile) {
                feclog("GetDeviceAclInfo for module %.6s failed: %.32s", e->localName, cc2str(code));
                result = code;
            }
        }
        if (nets >= 0) {
            int code = getRegNetsFromFile(e->localName, name, nullptr,
                                          makeListFileName(e->localName, nets, name, "ipnets.csv"), 0, &list.numNets,
                                          &list.nets);
            if (code != 0)
                code = getRegNetsFromFile(e->localName, name, nullptr,
                                          makeListFileName(e->localName, nets, "device-default", "ipnets.csv"), 0,
                                          &list.numNets, &list.nets);
            if (code == 0) {
                e->access.flags |= ACL_DEVICE_NETS;
                any = true;
            }
            if (code != 0 && code != kNoSuchFile) {
                feclog("GetDeviceAclInfo for module %.6s failed: %.32s", e->localName, cc2str(code));
                result = code;
            }
        }
        // Neither kind of file gave a list for this device, so the one it may already have is
        // kept, and whatever was gathered is released.
        if (!any) {
            freeAccessList(list);
            continue;
        }
        if (d.acl == nullptr) d.acl = static_cast<AccessList*>(std::calloc(1, sizeof(AccessList)));
        if (d.acl == nullptr) {
            freeAccessList(list);
            return cc::out_of_server_memory;
        }
        // The old contents are released first, then the assignment hands the new list's pointers
        // to the device. The local list must not be freed after that, or the device would be left
        // with dangling pointers.
        freeAccessList(*d.acl);
        *d.acl = list;
    }
    return result;
}

// Sets the work area size within two limits, half the available memory and the int32 range, and
// reduces a larger request instead of refusing it. The size reached may thus be smaller than asked
// although the code is 0, so callers that depend on it must look at srvWorkAreaSize.
int adjustWorkAreaSize(unsigned size)
{
    int64_t half = getAvailableMemoryBytes() / 2;
    if (half > 0xffffffffLL) half = 0xffffffffLL;
    // If the available memory comes back as 0 there is nothing to compare with, and the request is
    // not reduced here.
    if (half > 0 && size > half) {
        feclogEx(kLogError, "requested work area size %u bytes exceeds half the available memory %u !", size,
                 static_cast<unsigned>(half));
        size = static_cast<unsigned>(half);
    }
    if (size > 0x7fffffffu) size = 0x7fffffffu;
    int code = 0;
    // Before the start (no work area yet, and perhaps no system mutexes)
    // the sizes are what the start allocates.
    const bool started = srvWorkArea != nullptr;
    // Held while the area is replaced, because the block may move. Code that uses srvWorkArea
    // without this mutex could be left with the old address.
    if (started && WaitForMutex(hSystemServerMutex, 3 * gSystemTick) != 0) return cc::mutex_error;
    if (started) {
        // The result goes into a separate pointer: on failure realloc leaves the old block valid,
        // and then neither srvWorkArea nor its size changes.
        char* grown = static_cast<char*>(std::realloc(srvWorkArea, size));
        if (grown == nullptr) code = cc::out_of_server_memory;
        else srvWorkArea = grown;
    }
    if (code == 0) {
        srvWorkAreaSize = static_cast<int>(size);
        adoptWorkAreaSize(static_cast<int>(size));
    }
    if (started) ReleaseSystemMutex(hSystemServerMutex);
    feclog("Work Space re-allocation to %u bytes: %.32s", size, cc2str(code));
    return code;
}

// An empty or null localName reads every module not read before; a name reads that module again
// even if it was. Bad rows are logged and skipped without changing the result, so a code of 0 says
// that the rows could be fetched, not that each became a property.
int getRegisteredExports(const char* fileName, const char* localName)
{
    if (fileName == nullptr) fileName = "exports.csv";
    if (configurationCoded()) return cc::not_implemented;
    const bool one = localName != nullptr && localName[0] != 0;
    ExportsInfoRecord* rows = nullptr;
    int n = 0;
    int code = rowsOfFile(fileName, localName, &rows, &n);
    if (code == 0) feclog("get registered exports from file (%d entries)", n);
    std::set<ExportListEntry*> touched;
    long largest = 0;
    const std::string source = fileName;
    for (int i = 0; code == 0 && i < n; ++i) {
        ExportsInfoRecord& r = rows[i];
        const std::string exportName = text(r.exportName);
        const std::string local = text(r.localName).substr(0, 6);
        if (exportName.empty() || local.empty()) {
            feclogEx(kLogError, "%.128s : entry %d (property %.64s) was not assigned an export or local equipment name",
                     source.c_str(), i, text(r.property).c_str());
            continue;
        }
        // The common file may hold rows of several modules, and a reading for one module passes
        // over the others silently.
        if (one && std::strncmp(local.c_str(), localName, 6) != 0) continue;
        if (!plainName(r.exportName, 32)) {
            feclogEx(kLogError, "%.128s : entry %d export name has illegal characters", source.c_str(), i);
            continue;
        }
        if (!plainName(r.localName, 6) || !safeModuleName(local.c_str())) {
            feclogEx(kLogError, "%.128s : entry %d local name has illegal characters", source.c_str(), i);
            continue;
        }
        if (r.context[0] != 0 && !plainName(r.context, 32)) {
            feclogEx(kLogError, "%.128s : entry %d context has illegal characters", source.c_str(), i);
            continue;
        }
        if (!rowNumbersInRange(r, source.c_str(), i)) continue;
        if (!one) {
            std::lock_guard<std::mutex> lock(gReadModulesLock);
            // Modules enter this set after the loop, so what is skipped here comes from an earlier
            // reading and not from an earlier row of this one.
            if (gReadModules.count(local) != 0) continue;
        }
        const std::string context = r.context[0] != 0 ? text(r.context) : std::string(gDeviceContext);
        ExportListEntry* e = moduleOfRow(r, context.c_str());
        if (e == nullptr) {
            code = cc::out_of_server_memory;
            // Ends the loop but not the function: the rows are still freed, and modules touched so
            // far still get their devices read.
            break;
        }
        // Inserting succeeds once per module and reading, so the hook gets MASTER and SLAVE_MASTER
        // from the module's first accepted row; later rows cannot change them.
        if (touched.insert(e).second) hooks::failoverConfigOfExports(e, text(r.master).c_str(), text(r.slaveMaster).c_str());
        // True for an entry that moduleOfRow has just made. The first row gives it name, region
        // and default region, and later rows find the export name filled and leave these alone.
        if (e->exportName[0] == 0) {
            fillField(e->exportName, 32, exportName.c_str());
            std::memcpy(e->localName, local.c_str(), local.size());
            fillField(e->region, sizeof e->region, text(r.region).c_str());
            // An array made before the counts were known may have the wrong size. It is dropped so
            // that the capacity can be set freely below, and readModuleDevices makes it again
            // after the last row.
            if (e->devices != nullptr) {
                std::free(e->devices);
                std::free(e->deviceNameBlock);
                freeDeviceHash(e);
                e->devices = nullptr;
                e->deviceNameBlock = nullptr;
            }
            // The module's region rules are loaded before its region text is checked, as the check
            // is made for this module.
            getRegionRules(e->localName);
            e->defaultRegionCode = static_cast<int16_t>(r.region[0] != 0 ? GetValidDeviceRegion(e->localName, e->region)
                                                                          : kNoRegion);
            e->numProperties = 0;
        }
        const int devices = deviceCount(r);
        // Counts only grow. Rows saying 4, 10 and 6 leave a module that started with 4 at 10
        // devices. Without an array it is enough to set the capacity; an existing one has to be
        // resized. Rows that conflict on the export name do not affect the size.
        if (strnicmp(e->exportName, r.exportName, 32) == 0 && devices > e->deviceCapacity && devices <= 32767) {
            if (e->devices == nullptr) e->deviceCapacity = static_cast<int16_t>(devices);
            else SetSizeDeviceCapacity(e->localName, devices);
            e->numDevices = static_cast<int16_t>(devices);
        } else if (strnicmp(e->exportName, r.exportName, 32) == 0 && devices > e->numDevices &&
                   devices <= e->deviceCapacity) {
            e->numDevices = static_cast<int16_t>(devices);
        }
        int users = 0, nets = 0;
        setAclFileInfo(e->localName, &users, &nets);
        if (r.group[0] != 0) {
            fillField(e->groupName, sizeof e->groupName, text(r.group).c_str());
            e->groupIndex = r.groupIndex;
            fillField(e->groupDevicePrefix, sizeof e->groupDevicePrefix, text(r.groupDevicePrefix).c_str());
            fillField(e->groupDevicePostfix, sizeof e->groupDevicePostfix, text(r.groupDevicePostfix).c_str());
        }
        const long need = addRowProperty(e, r);
        if (need > largest) largest = need;
    }
    std::free(rows);
    // Runs after the last row, when the device counts have stopped growing, so the files fill an
    // array of final size. The lock is taken after the device files were read and is not held
    // during file access.
    for (ExportListEntry* e : touched) {
        readModuleDevices(e);
        std::lock_guard<std::mutex> lock(gReadModulesLock);
        gReadModules.insert(moduleKey(e->localName));
    }
    // Goes through the whole list and not just the touched modules, so modules registered from
    // code get their alarm tables as well.
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        hooks::getAlarmInfoTable(e);
    fitWorkArea(largest);
    feclog("exports file %s (%.6s): %.32s", fileName, one ? localName : "FEC", code == 0 ? "found" : cc2str(code));
    // Reached after a failed reading or a lack of memory. A server with coded configuration has
    // returned long before and does not ask for an alternate file.
    if (code != 0) seekAlternateExportsFile.store(1);
    return code;
}

void installExportsConfiguration()
{
    hooks::readModuleExports.install([](const char* local) {
        // Aliases are loaded before the exports, so they are there when the module's properties
        // are registered.
        GetAliasTable(local);
        const int code = getRegisteredExports("exports.csv", local);
        // What counts is whether the module exists now, not how the file reading went: a module
        // registered from code succeeds even without an exports file. If the file was read but did
        // not name the module, the answer is nonexistent_element.
        return getExportListItem(local) != nullptr ? 0 : code != 0 ? code : cc::nonexistent_element;
    });
    hooks::configureNewModule.install([](ExportListEntry* e) {
        // The rules have to be loaded before the devices, because reading the device file asks for
        // a region for each device it accepts.
        getRegionRules(e->localName);
        readModuleDevices(e);
    });
    // The code is dropped here; a failed reading leaves its trace in seekAlternateExportsFile.
    hooks::getRegisteredExports.install([] { getRegisteredExports("exports.csv", nullptr); });
    hooks::updateFecManifest.install([](ExportListEntry* e) { updateFecManifest(e); });
    hooks::configureNewProperty.install([](ExportListEntry* e, PropertyListStruct* p) {
        // A row of the exports file is fitted with the whole file.
        if (!tRegisteringRow) fitRegisteredProperty(e, p);
        // Comes after the sizing on purpose: a server with coded configuration reads no files but
        // still needs a work area that fits its properties.
        if (configurationCoded()) return;
        // The property's own device names first: its saved values, which
        // the registration restores next, are kept per name.
        if (gScanForNameLists.load()) readPropertyNames(e, p->name);
        // A row reads its access files itself, after its deadband.
        if (!tRegisteringRow) readPropertyAccessFiles(e, p);
    });
    hooks::configureNewDevice.install([](ExportListEntry* e, int device) {
        if (!configurationCoded()) GetDeviceAclInfo(e->localName, device);
    });
    hooks::applyRegionRules.install([](ExportListEntry* e) { applyRegionRules(e); });
    hooks::freeCentralRegionRules.install(freeCentralRegionRules);
    hooks::serverManifests.install([] {
        static std::atomic<time_t> done{0};
        // Remembers the start for which the manifests were written and not just that they were, so
        // a new start time in the same process brings a new dump. A start time of 0 means the
        // server is not running yet.
        if (done.load() == gSystemStartupTime.load() || gSystemStartupTime.load() == 0) return;
        // Waits until more than 20 seconds have passed since the start, which gives later
        // registrations time to appear in the manifests. The dump happens at the first call of the
        // hook after that.
        if (std::time(nullptr) - gSystemStartupTime.load() <= 20) return;
        // Marked before the dump, so a call arriving while it is being written finds it done and
        // leaves.
        done.store(gSystemStartupTime.load());
        dumpExportManifests();
    });
    installDeviceAttributeHooks();
    hooks::deadbandsListing.install([] {
        dumpPrpDbaList();
        return 1;
    });
}

} // namespace kosp::server
