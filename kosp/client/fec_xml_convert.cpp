/*
 * Flattens the tree of XMLLists read from fec.xml into zeroed arrays of fixed records and hands
 * the array and its row count to the caller. A typical converter clears its out pointer, finds the
 * FEC and module by name, sizes the array from a list's count, allocates once and fills in list
 * order. Walks move the cursor kept in the tree's own lists, so even a lookup changes the tree,
 * and two threads must not convert the same tree at once. The arrays come from calloc and are not
 * freed here; the alarm settings record is instead moved out of the tree.
 */
#include "kosp/client/fec_xml_convert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/strings.h"

namespace {

// Shared by the device, alias, alarm and history converters as well, so their failures are also
// logged under the exports database.
constexpr const char* kExportsLog = "populate Export Info Database from XML : %.32s";

// Copies a fixed text field into a narrower or wider one.
template <size_t D, size_t S>
void copyText(char (&to)[D], const char (&from)[S])
{
    // The bound is the narrower of the two fields, so a source that fills its field without a
    // terminator is not read past its end. An 8-character module name copied into 16 characters
    // gets 8 zeros behind it; a 64-character text copied into 32 is cut and ends without a
    // terminator.
    const size_t n = strnlen(from, D < S ? D : S);
    std::memcpy(to, from, n);
    std::memset(to + n, 0, D - n);
}

// A terminated text into a fixed field.
template <size_t D>
void copyTerminated(char (&to)[D], const char* from)
{
    // A null text gives a field of zeros; a text of D or more characters fills the field and
    // leaves no terminator.
    const size_t n = from != nullptr ? strnlen(from, D) : 0;
    std::memcpy(to, from, n);
    std::memset(to + n, 0, D - n);
}

// A fixed field as a terminated text.
template <size_t N>
struct Terminated {
    // The extra byte keeps a text that fills its whole field intact, for callees such as strchr,
    // ftoi and %s that need a terminator.
    char s[N + 1];
    explicit Terminated(const char (&field)[N])
    {
        std::memcpy(s, field, N);
        s[N] = 0;
    }
};

// One pass over a list from its first entry until next() yields null; a missing list gives an
// empty pass. The position is the list's own cursor, so two walks over the same list disturb each
// other, while nested walks over different lists do not.
template <typename T>
struct Walk {
    XMLList* list;
    explicit Walk(XMLList* l) : list(l) { XMLListGoToFirst(list); }
    T* next() { return static_cast<T*>(XMLListGetNext(list)); }
};

// Ignores case and compares at most 16 characters; the first match in list order wins. Null for a
// missing or unknown name.
XmlFecEntry* findFec(XMLList* list, const char* fecName)
{
    if (fecName == nullptr) return nullptr;
    Walk<XmlFecEntry> w(list);
    while (XmlFecEntry* fec = w.next())
        if (strnicmp(fec->name, fecName, 16) == 0) return fec;
    return nullptr;
}

// Accepts a null FEC so that findFec's result can be passed straight in. Unlike FEC names, module
// names are case-sensitive. The comparison stops at the field's 8 characters, so "MAGNETS12" finds
// a module stored as "MAGNETS1".
XmlEqmEntry* findModule(XmlFecEntry* fec, const char* module)
{
    if (fec == nullptr || module == nullptr) return nullptr;
    Walk<XmlEqmEntry> w(fec->modules);
    while (XmlEqmEntry* eqm = w.next())
        if (std::strncmp(eqm->name, module, sizeof eqm->name) == 0) return eqm;
    return nullptr;
}

// T::name must be a character array, because its sizeof sets how many characters are compared.
// Case matters here.
template <typename T>
T* findNamed(XMLList* list, const char* name)
{
    if (name == nullptr) return nullptr;
    Walk<T> w(list);
    while (T* entry = w.next())
        if (std::strncmp(entry->name, name, sizeof entry->name) == 0) return entry;
    return nullptr;
}

// Zeroed rows, or null after the log line (the caller returns -74).
template <typename Row>
Row* allocateRows(int count, const char* logFormat)
{
    // Zeroing matters: fields that a converter does not fill read as 0 or as empty text. Callers
    // pass a count above zero, so null means that memory ran out.
    auto* rows = static_cast<Row*>(std::calloc(static_cast<size_t>(count), sizeof(Row)));
    if (rows == nullptr) feclog(logFormat, cc2str(kosp::cc::out_of_server_memory));
    return rows;
}

// Members of a name list as consecutive 64-character texts; -74 (not
// logged) without memory.
int membersOf(XmlNameList* names, char** out)
{
    *out = nullptr;
    // A list without members gives 0 and leaves *out null, so the caller has nothing to free.
    const int count = names->members != nullptr ? names->members->count : 0;
    if (count <= 0) return 0;
    auto* texts = static_cast<char*>(std::calloc(static_cast<size_t>(count), 64));
    if (texts == nullptr) return -kosp::cc::out_of_server_memory;
    int n = 0;
    Walk<char> w(names->members);
    while (char* member = w.next()) {
        if (n == count) break;
        // Member i starts at byte 64 * i, the third one at 128. All 64 bytes are copied, so a
        // member that fills them has no terminator and must be read by width.
        std::memcpy(texts + 64 * n++, member, 64);
    }
    *out = texts;
    return n;
}

// The range text "[min:max units]" of a property (at most 31 characters).
void rangeText(char (&text)[32], float minimum, float maximum, const char* units)
{
    // %.2g keeps two significant digits: 0 to 1234.5 in mA becomes "[0:1.2e+03 mA]". A number
    // takes at most 8 characters and the units are cut to 8, so the text fits the buffer.
    std::snprintf(text, sizeof text, "[%.2g:%.2g %.8s]", static_cast<double>(minimum), static_cast<double>(maximum),
                  units);
}

// Walks every property of every module of the FEC.
template <typename Visit>
void forEachProperty(XmlFecEntry* fec, Visit visit)
{
    // The visitor may walk the lists below a property, but not fec->modules or the module's
    // properties, since their cursors drive these two loops.
    Walk<XmlEqmEntry> modules(fec->modules);
    while (XmlEqmEntry* eqm = modules.next()) {
        Walk<XmlPropertyEntry> properties(eqm->properties);
        while (XmlPropertyEntry* p = properties.next()) visit(eqm, p);
    }
}

// One zeroed row per entry of a list, filled by fill(row, entry): their
// number, 0 for no list, -74 without memory (logged with log).
template <typename Row, typename Entry, typename Fill>
int rowsOf(XMLList* entries, Row** out, const char* log, Fill fill)
{
    // *out is written only when rows were made, so callers must clear it beforehand.
    const int count = entries != nullptr ? entries->count : 0;
    if (count <= 0) return 0;
    Row* rows = allocateRows<Row>(count, log);
    if (rows == nullptr) return -kosp::cc::out_of_server_memory;
    int n = 0;
    Walk<Entry> w(entries);
    while (Entry* e = w.next()) {
        if (n == count) break;
        // The third argument is the row's index from 0, which populatePRPDEVIS uses as the device
        // number.
        fill(rows[n], e, n);
        ++n;
    }
    *out = rows;
    return n;
}

// One zeroed row per entry of the list entries of every property of every
// module of the FEC, filled by fill(row, module, property, entry).
template <typename Row, typename Entry, typename Fill>
int rowsOfProperties(const char* fecName, XMLList* list, Row** out, XMLList* XmlPropertyEntry::*entries, Fill fill)
{
    if (list == nullptr || out == nullptr) {
        feclog(kExportsLog, cc2str(kosp::cc::parameter_error));
        return -kosp::cc::parameter_error;
    }
    *out = nullptr;
    XmlFecEntry* fec = findFec(list, fecName);
    if (fec == nullptr) return 0;
    int count = 0;
    // The first pass only counts, so that one allocation holds the rows of all properties:
    // properties with 2, 0 and 1 entries give 3 rows. A property without the list counts as 0.
    forEachProperty(fec, [&](XmlEqmEntry*, XmlPropertyEntry* p) {
        count += p->*entries != nullptr ? (p->*entries)->count : 0;
    });
    if (count <= 0) return 0;
    Row* rows = allocateRows<Row>(count, kExportsLog);
    if (rows == nullptr) return -kosp::cc::out_of_server_memory;
    int n = 0;
    // The second pass fills in the same order, so rows are grouped by module, then by property,
    // then follow the entry list.
    forEachProperty(fec, [&](XmlEqmEntry* eqm, XmlPropertyEntry* p) {
        Walk<Entry> w(p->*entries);
        while (Entry* e = w.next()) {
            // This return leaves the visitor for one property, not the whole traversal; the bound
            // holds again at the next entry visited.
            if (n == count) return;
            fill(rows[n++], eqm, p, e);
        }
    });
    *out = rows;
    return n;
}

// The converters' checks of their arguments: false (after the log line)
// for a missing list or out pointer.
bool argumentsGiven(XMLList* list, void* out, const char* log)
{
    // Takes out as void*, so it can test the pointer but not clear *out; the callers do that right
    // after it succeeds.
    if (list != nullptr && out != nullptr) return true;
    feclog(log, cc2str(kosp::cc::parameter_error));
    return false;
}

} // namespace

// One row per FEC in the list. Failures return 0 rather than a negative code, so only the log
// tells them from an empty list.
int populateFIDS(XMLList* list, FecNameRecord** out)
{
    constexpr const char* log = "populate Fec Info Database from XML : %.32s";
    if (list == nullptr || out == nullptr) {
        feclog(log, cc2str(kosp::cc::parameter_error));
        return 0;
    }
    *out = nullptr;
    const int count = list->count;
    if (count <= 0) return 0;
    auto* rows = allocateRows<FecNameRecord>(count, log);
    if (rows == nullptr) return 0;
    int n = 0;
    Walk<XmlFecEntry> w(list);
    while (XmlFecEntry* fec = w.next()) {
        if (n == count) break;
        FecNameRecord& r = rows[n++];
        copyText(r.fecName, fec->name);
        copyText(r.context, fec->context);
        copyText(r.subsystem, fec->subsystem);
        copyText(r.historyHome, fec->historyHome);
        r.portOffset = fec->portOffset;
        r.mtu = fec->mtu;
        r.burstLimit = fec->burstLimit;
        r.cycleDelay = fec->cycleDelay;
        r.workAreaSize = fec->workAreaSize;
    }
    *out = rows;
    return n;
}

// Merges a module and one of its properties into a row, repeating the module's fields in the row
// of each property. With a null argument the row stays untouched.
void xmltoxis(ExportsInfoRecord* row, const XmlEqmEntry* module, const XmlPropertyEntry* property)
{
    if (row == nullptr || module == nullptr || property == nullptr) return;
    copyText(row->context, module->context);
    copyText(row->subsystem, module->subsystem);
    copyText(row->region, module->region);
    copyText(row->group, module->group);
    copyText(row->groupDevicePrefix, module->groupDevicePrefix);
    copyText(row->groupDevicePostfix, module->groupDevicePostfix);
    row->groupIndex = module->groupIndex;
    copyText(row->master, module->master);
    copyText(row->slaveMaster, module->slaveMaster);
    // The element's server text becomes the exported name, while the module's own name is the
    // local one.
    copyText(row->exportName, module->server);
    copyText(row->localName, module->name);
    row->numDevices = module->deviceSpace;
    copyText(row->property, property->name);
    // The output side supplies the plain size and format fields, the input side those marked In.
    row->propertySize = property->sizeOut;
    row->propertyInSize = property->sizeIn;
    row->propertyId = property->id;
    copyText(row->format, property->dtypeOut);
    copyText(row->inFormat, property->dtypeIn);
    copyText(row->access, property->access);
    row->accessDeadband = property->accessDeadband;
    copyText(row->redirection, property->redirection);
    copyText(row->units, property->egu);
    copyText(row->xUnits, property->xegu);
    row->maxValue = property->max;
    row->minValue = property->min;
    row->xMaxValue = property->xmax;
    row->xMinValue = property->xmin;
    // The description carries the ranges in front, unless it has them.
    const Terminated<sizeof property->description> description(property->description);
    // Both brackets anywhere in the text count as ranges already present, whatever stands between
    // them.
    if (std::strchr(description.s, '[') != nullptr && std::strchr(description.s, ']') != nullptr) {
        copyText(row->description, property->description);
        return;
    }
    char range[32];
    rangeText(range, property->min, property->max, Terminated<sizeof property->egu>(property->egu).s);
    char xRange[32] = "";
    // The x range is left out when both its limits are 0. The main range has no such test, so a
    // property without limits or units gets "[0:0 ]".
    if (property->xmin != 0 || property->xmax != 0)
        rangeText(xRange, property->xmin, property->xmax, Terminated<sizeof property->xegu>(property->xegu).s);
    // One character more than the field, so that the terminator snprintf writes does not cost the
    // description its last character.
    char joined[sizeof row->description + 1];
    // The parts are joined without separators: limits 0 and 10, units V and description Voltage
    // give "[0:10 V]Voltage". At most 64 characters of the description are used.
    std::snprintf(joined, sizeof joined, "%.32s%.32s%.64s", range, xRange, description.s);
    copyTerminated(row->description, joined);
}

// One row per property of a single module. Returns 0 when the FEC, the module or its properties
// are not found, and a negative code on failure.
int populateXIS(const char* fecName, const char* module, XMLList* list, ExportsInfoRecord** out)
{
    if (!argumentsGiven(list, out, kExportsLog)) return -kosp::cc::parameter_error;
    *out = nullptr;
    XmlFecEntry* fec = findFec(list, fecName);
    if (fec == nullptr) return 0;
    XmlEqmEntry* eqm = nullptr;
    if (module != nullptr && module[0] != 0) {
        eqm = findModule(fec, module);
    } else {
        // Without a module name the choice is clear only when the FEC has a single module; with
        // more, the call fails instead of picking one.
        const int modules = fec->modules != nullptr ? fec->modules->count : 0;
        if (modules > 1) {
            feclog("populate Export Info Database from XML %.16s %.6s: %.32s", fecName, "(null)",
                   cc2str(kosp::cc::not_applicable));
            return -kosp::cc::not_applicable;
        }
        // For a missing or empty module list this yields null, which the check below turns into 0
        // rows.
        XMLListGoToFirst(fec->modules);
        eqm = static_cast<XmlEqmEntry*>(XMLListGetNext(fec->modules));
    }
    if (eqm == nullptr || eqm->properties == nullptr || eqm->properties->count <= 0) return 0;
    const int count = eqm->properties->count;
    // Allocated here and not through allocateRows, because this log line also takes the FEC and
    // module names.
    auto* rows = static_cast<ExportsInfoRecord*>(std::calloc(static_cast<size_t>(count), sizeof(ExportsInfoRecord)));
    if (rows == nullptr) {
        feclog("populate Export Info Database from XML %.16s %.6s: %.32s", fecName, Terminated<8>(eqm->name).s,
               cc2str(kosp::cc::out_of_server_memory));
        return -kosp::cc::out_of_server_memory;
    }
    int n = 0;
    Walk<XmlPropertyEntry> w(eqm->properties);
    while (XmlPropertyEntry* p = w.next()) {
        if (n == count) break;
        xmltoxis(&rows[n++], eqm, p);
    }
    *out = rows;
    return n;
}

// Needs a module name: a null one finds nothing and gives 0, without populateXIS's fallback to a
// single module.
int populateDEVIS(const char* fecName, const char* module, XMLList* list, DeviceInfoRecord** out)
{
    if (!argumentsGiven(list, out, kExportsLog)) return -kosp::cc::parameter_error;
    *out = nullptr;
    XmlEqmEntry* eqm = findModule(findFec(list, fecName), module);
    if (eqm == nullptr) return 0;
    return rowsOf<DeviceInfoRecord, XmlDeviceEntry>(eqm->devices, out, kExportsLog,
                                                    [](DeviceInfoRecord& r, XmlDeviceEntry* d, int) {
        r.deviceNumber = d->number;
        r.deviceMask = d->mask;
        r.deviceOffline = d->offline;
        r.deviceZPos = d->zpos;
        copyText(r.deviceName, d->name);
        copyText(r.deviceDescription, d->description);
        copyText(r.deviceLocation, d->location);
        copyText(r.deviceRegion, d->region);
        copyText(r.redirection, d->redirection);
        copyText(r.propertyList, d->propertySet);
    });
}

// Resolves a property's device set in two steps: the property's deviceSet text names one of the
// module's name lists, and that list's members become the devices. Returns 0 when a step finds
// nothing.
int populatePRPDEVIS(const char* fecName, const char* module, const char* property, XMLList* list,
                     DeviceInfoRecord** out)
{
    constexpr const char* log = "populate Property-specific Device List from XML : %.32s";
    if (!argumentsGiven(list, out, log)) return -kosp::cc::parameter_error;
    *out = nullptr;
    XmlEqmEntry* eqm = findModule(findFec(list, fecName), module);
    if (eqm == nullptr) return 0;
    XmlPropertyEntry* p = findNamed<XmlPropertyEntry>(eqm->properties, property);
    if (p == nullptr || p->deviceSet[0] == 0) return 0;
    XmlNameList* names = nullptr;
    {
        Walk<XmlNameList> w(eqm->nameLists);
        while (XmlNameList* n = w.next())
            if (std::strncmp(n->name, p->deviceSet, sizeof n->name) == 0) {
                names = n;
                break;
            }
    }
    if (names == nullptr) return 0;
    return rowsOf<DeviceInfoRecord, char>(names->members, out, log, [](DeviceInfoRecord& r, char* member, int n) {
        // Devices are numbered by position from 0, so reordering the members in fec.xml renumbers
        // them. Fields not set here stay zero.
        r.deviceNumber = n;
        // A member is a 64-byte text, so deviceName must not be wider than that.
        std::memcpy(r.deviceName, member, sizeof r.deviceName);
    });
}

// Hands out the members of one of the module's name lists as a block of 64-character texts; the
// result is the number of texts, not of bytes.
int populateDEVPRPIS(const char* fecName, const char* module, const char* listName, XMLList* list, char** out)
{
    if (!argumentsGiven(list, out, kExportsLog)) return -kosp::cc::parameter_error;
    *out = nullptr;
    XmlEqmEntry* eqm = findModule(findFec(list, fecName), module);
    if (eqm == nullptr || listName == nullptr) return 0;
    XmlNameList* names = findNamed<XmlNameList>(eqm->nameLists, listName);
    if (names == nullptr) return 0;
    const int n = membersOf(names, out);
    // membersOf does not log, and cc2str is given the positive code, hence the sign change.
    if (n < 0) feclog(kExportsLog, cc2str(-n));
    return n;
}

int populateAIS(const char* fecName, XMLList* list, AliasFileRecord** out)
{
    if (!argumentsGiven(list, out, kExportsLog)) return -kosp::cc::parameter_error;
    *out = nullptr;
    XmlFecEntry* fec = findFec(list, fecName);
    if (fec == nullptr) return 0;
    return rowsOf<AliasFileRecord, XmlAliasEntry>(fec->aliases, out, kExportsLog,
                                                  [](AliasFileRecord& r, XmlAliasEntry* a, int) {
        // The names cross over: the record's name is the device, the element's target, and its
        // alias is the element's own name.
        copyText(r.name, a->target);
        copyText(r.alias, a->name);
    });
}

// Finds a list by name and returns its member count. Running out of memory is logged and returned
// as 0, so the result is never negative.
int _popNameLst(XMLList* nameLists, const char* listName, char** out)
{
    if (out == nullptr) return 0;
    *out = nullptr;
    if (listName == nullptr) return 0;
    Walk<XmlNameList> w(nameLists);
    while (XmlNameList* names = w.next()) {
        // Case is ignored here, unlike in findNamed. The first matching list decides, even when it
        // is empty.
        if (strnicmp(names->name, listName, sizeof names->name) != 0) continue;
        const int n = membersOf(names, out);
        if (n >= 0) return n;
        feclog("populate %.32s List from XML : %.32s", listName, cc2str(-n));
        return 0;
    }
    return 0;
}

// Picks the level whose name lists are searched: the FEC without a module name, otherwise the
// device, the property or the module itself. A name given but not found returns 0 and does not
// fall back to a higher level.
int populateNameList(XMLList* list, const char* fecName, const char* module, const char* device,
                     const char* property, const char* listName, char** out)
{
    if (list == nullptr || out == nullptr) {
        feclog("populate name list from XML : %.32s", cc2str(kosp::cc::parameter_error));
        return 0;
    }
    *out = nullptr;
    XmlFecEntry* fec = findFec(list, fecName);
    if (fec == nullptr) return 0;
    XMLList* lists = nullptr;
    if (module == nullptr || module[0] == 0) {
        lists = fec->nameLists;
    } else {
        XmlEqmEntry* eqm = findModule(fec, module);
        if (eqm == nullptr) return 0;
        // The device is tested first, so when both a device and a property are given, the property
        // is ignored.
        if (device != nullptr && device[0] != 0) {
            XmlDeviceEntry* d = findNamed<XmlDeviceEntry>(eqm->devices, device);
            if (d == nullptr) return 0;
            lists = d->nameLists;
        } else if (property != nullptr && property[0] != 0) {
            XmlPropertyEntry* p = findNamed<XmlPropertyEntry>(eqm->properties, property);
            if (p == nullptr) return 0;
            lists = p->nameLists;
        } else {
            lists = eqm->nameLists;
        }
    }
    return _popNameLst(lists, listName, out);
}

// Moves the settings record to the caller instead of copying it. The result is 0 whether or not
// the FEC exists, and *out is not written when it does not, so the caller should set it to null
// first. The parameter error is returned as a positive code.
int populateAlmSettings(const char* fecName, XMLList* list, XmlAlarmSettings** out)
{
    if (list == nullptr || out == nullptr) return kosp::cc::parameter_error;
    XmlFecEntry* fec = findFec(list, fecName);
    if (fec == nullptr) return 0;
    *out = fec->alarmSettings;
    // Clearing the tree's pointer passes ownership on: freeFecListMemory then no longer frees the
    // record, and a second call for this FEC yields null.
    fec->alarmSettings = nullptr;
    return 0;
}

// One row per alarm definition of the named module; 0 when the FEC or module is not found.
int populateADS(const char* fecName, const char* module, XMLList* list, AlarmInfoRecord** out)
{
    if (!argumentsGiven(list, out, kExportsLog)) return -kosp::cc::parameter_error;
    *out = nullptr;
    XmlEqmEntry* eqm = findModule(findFec(list, fecName), module);
    if (eqm == nullptr) return 0;
    return rowsOf<AlarmInfoRecord, XmlAlarmDefEntry>(eqm->alarmDefinitions, out, kExportsLog,
                                                     [](AlarmInfoRecord& r, XmlAlarmDefEntry* a, int) {
        copyText(r.alarmTag, a->tag);
        r.alarmCode = a->alarmCode;
        r.alarmMask = a->alarmMask;
        // The tree holds 32-bit numbers and the record narrower ones: severity and system must fit
        // 16 bits, and the data size must be 0 to 255 to arrive unchanged.
        r.severity = static_cast<int16_t>(a->severity);
        r.alarmSystem = static_cast<int16_t>(a->alarmSystem);
        r.dataArraySize = static_cast<uint8_t>(a->dataSize);
        copyText(r.dataFormat, a->dataFormat);
        copyText(r.alarmText, a->alarmText);
        copyText(r.deviceText, a->deviceText);
        copyText(r.dataText, a->dataText);
        copyText(r.url, a->url);
    });
}

// One row per alarm watch across all modules of the FEC. Module name, property name, size and
// format are repeated in each row, so a row can be used without the tree.
int populateAWS(const char* fecName, XMLList* list, AlmWatchRecord** out)
{
    return rowsOfProperties<AlmWatchRecord, XmlAlarmWatchEntry>(
        fecName, list, out, &XmlPropertyEntry::alarmWatches,
        [](AlmWatchRecord& r, XmlEqmEntry* eqm, XmlPropertyEntry* p, XmlAlarmWatchEntry* a) {
            copyText(r.localName, eqm->name);
            copyText(r.property, p->name);
            r.size = p->sizeOut;
            copyText(r.format, p->dtypeOut);
            copyText(r.deviceName, a->deviceName);
            r.severityHigh = a->severityHigh;
            r.severityHighWarn = a->severityHighWarn;
            r.severityLow = a->severityLow;
            r.severityLowWarn = a->severityLowWarn;
            r.alarmSystem = a->system;
            r.mask = a->valueMask;
            copyText(r.normal, a->valueNormal);
            r.countThreshold = a->countThreshold;
            r.high = a->valueHigh;
            r.low = a->valueLow;
            r.highWarn = a->valueHighWarn;
            r.lowWarn = a->valueLowWarn;
            r.alarmCode = a->alarmCode;
            r.alarmCodeHigh = a->alarmCodeHigh;
            r.alarmCodeHighWarn = a->alarmCodeHighWarn;
            r.alarmCodeLow = a->alarmCodeLow;
            r.alarmCodeLowWarn = a->alarmCodeLowWarn;
            copyText(r.alarmTagNormal, a->alarmTagNormal);
            copyText(r.alarmTagHigh, a->alarmTagHigh);
            copyText(r.alarmTagHighWarn, a->alarmTagHighWarn);
            copyText(r.alarmTagLow, a->alarmTagLow);
            copyText(r.alarmTagLowWarn, a->alarmTagLowWarn);
            copyText(r.filter, a->filter);
        });
}

// One row per history element across all modules of the FEC, with size and format taken from the
// property's output side.
int populateHRS(const char* fecName, XMLList* list, HistoryInfoRecord** out)
{
    return rowsOfProperties<HistoryInfoRecord, XmlHistoryEntry>(
        fecName, list, out, &XmlPropertyEntry::histories,
        [](HistoryInfoRecord& r, XmlEqmEntry* eqm, XmlPropertyEntry* p, XmlHistoryEntry* h) {
            copyText(r.property, p->name);
            copyText(r.device, h->deviceName);
            copyText(r.localName, eqm->name);
            r.dataLength = p->sizeOut;
            copyText(r.format, p->dtypeOut);
            // The format's code, and a structure's tag after "STRUCT.".
            const Terminated<sizeof p->dtypeOut> format(p->dtypeOut);
            const int code = ftoi(format.s);
            // Only the low byte is stored, so a code of 517 is kept as 5; the structure test below
            // therefore uses the full code.
            r.formatCode = static_cast<uint8_t>(code & 0xff);
            if (code == kosp::FMT_STRUCT) {
                // "STRUCT.MYTAG" gives the tag "MYTAG". Without a dot the tag keeps the zeros from
                // the allocation.
                if (const char* dot = std::strchr(format.s, '.')) copyTerminated(r.tag, dot + 1);
            }
            copyText(r.remoteServer, h->redirection);
            copyText(r.tolerance, h->tolerance);
            r.heartbeat = h->heartbeat;
            r.archiveRate = h->archiveRate;
            r.index = h->index;
            copyText(r.filter, h->filter);
            r.pollingRate = h->pollRate;
            r.shortDepth = h->depthShort;
            copyText(r.longDepth, h->depthLong);
        });
}
