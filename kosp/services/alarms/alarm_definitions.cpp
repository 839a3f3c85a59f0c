/*
 * Alarm definitions and alarm settings: getAlmSettings and getAlarmInfoTable take them from the
 * server's fec.xml when that is loaded, otherwise from CSV files, and both return 38 when the
 * configuration is coded. Definitions hang as a linked list on each module's export entry; every
 * row read is checked, turned into an ADSStruct and pushed at the head of that list. A look-up by
 * code tries the module's list first, then the built-in table, the completion code texts and
 * finally the codes of the alarm watch. The list owns its nodes and their filters until
 * freeAlarmDefinitions releases them. Look-ups hand out pointers into these shared structures,
 * while GetAlarmDefinition hands out a copy.
 */
#include "kosp/services/alarms/alarm_definitions.h"

#include <strings.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kosp/client/config_rows.h"
#include "kosp/client/filter_links.h"
#include "kosp/client/fec_xml.h"
#include "kosp/client/fec_xml_convert.h"
#include "kosp/net/csv.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/value_text.h"
#include "kosp/server/config/manifests.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/model.h"
#include "kosp/services/alarms/alarm_watch.h"

namespace kosp::alarms {

namespace {

// One row of the compiled-in table. The format is the full format code and size the number of
// elements; builtInRow turns both into the one-byte fields of an ADSStruct.
struct BuiltIn {
    const char* tag;
    int code;
    int system;
    int severity;
    int format;
    int size;
    const char* text;
    const char* dataText;
};

// The first five rows have fixed places: builtInIndex names them by number, and getAlarmDefinition
// uses them as templates for watch alarms (0 too high, 1 high warning, 2 too low, 3 low warning, 4
// not valid). New rows belong after them, and kBuiltInDefinitions must grow along, since a smaller
// table leaves no room and a larger one leaves rows with null texts.
constexpr BuiltIn kBuiltIn[kBuiltInDefinitions] = {
    {"too high", 122, 0, 12, FMT_FLOAT, 1, "measured value is above threshold", "last measured value"},
    {"near limit", 124, 0, 8, FMT_FLOAT, 1, "measured value is above warn threshold", "last measured value"},
    {"too low", 123, 0, 12, FMT_FLOAT, 1, "measured value is below threshold", "last measured value"},
    {"near limit", 125, 0, 8, FMT_FLOAT, 1, "measured value is below warn threshold", "last measured value"},
    {"not valid", 103, 0, 8, FMT_INT32, 1, "measured value not at set point", "last measured value"},
    {"I/O error", 15, 5001, 8, FMT_NULL, 0, "hardware input/output error", ""},
    {"File error", 21, 5000, 8, FMT_CHAR, 64, "file input/output error", "file/path name which caused the alarm"},
    {"Hardware error", 34, 5001, 8, FMT_CHAR, 64, "general hardware error", "hardware device description"},
    {"Network read error", 28, 5000, 8, FMT_CHAR, 0, "network read error", ""},
    {"Network write error", 102, 5000, 8, FMT_CHAR, 0, "network write error", ""},
    {"Link error", 65, 5000, 8, FMT_CHAR, 64, "link to dependent server is not open", "link which has the problem"},
    {"Driver not installed", 82, 5001, 8, FMT_CHAR, 64, "hardware driver not installed or not initialized",
     "name of hardware driver"},
    {"Port not available", 83, 5001, 8, FMT_CHAR, 64, "hardware port not available", "Port Id"},
    {"Not running", 90, 5001, 8, FMT_NULL, 0, "hardware device is not running", ""},
    {"Rukal error", 79, 5001, 8, FMT_INT16, 3, "rukal module has an error", "line/crate/subaddress of defective module"},
    {"GPIB error", 95, 5001, 8, FMT_CHAR, 64, "GPIB bus error", "hardware module description"},
    {"RS232 error", 96, 5001, 8, FMT_CHAR, 64, "RS232 bus communication error", "hardware module description"},
    {"Device error", 143, 5001, 8, FMT_CHAR, 64, "general device error/device defective", "module description"},
    {"CAN bus error", 154, 5001, 8, FMT_INT32, 4, "CAN module has an error", "address of CAN module"},
    {"PROFIBUS error", 155, 5001, 8, FMT_INT32, 4, "PROFIBUS module has an error", "address of PROFIBUS module"},
    {"disk space is low", 168, 5000, 8, FMT_CHAR, 64, "disk space is getting low", "disk + available space (blocks)"},
    {"disk space is very low", 169, 5000, 8, FMT_CHAR, 64, "disk space is extremely low",
     "disk + available space (blocks)"},
    {"low main memory", 184, 5000, 8, FMT_CHAR, 64, "low available main memory detected",
     "available vs. threshold (blocks)"},
    {"number of alarms too large", 115, 0, 8, FMT_INT16, 32, "number of alarms too large for individual reporting",
     "total number alarms + representative alarm codes"},
};

void copyText(char* field, size_t size, const char* text)
{
    kosp::detail::copy_fixed(field, size, text);
}


// Starts from a zeroed struct, so mask, URL, device text and the pinned flag stay zero for a
// built-in definition.
ADSStruct builtInRow(const BuiltIn& b)
{
    ADSStruct a{};
    copyText(a.almTag, sizeof a.almTag, b.tag);
    a.almCode = b.code;
    a.almSystem = static_cast<int16_t>(b.system);
    a.almSeverity = static_cast<int16_t>(b.severity);
    // The format is stored as its distance from 512 to fit one byte: 515 becomes 3, and readers
    // add 512 again to get 515 back.
    a.almDataFormat = static_cast<uint8_t>(b.format - 512);
    a.almDataLen = static_cast<uint8_t>(b.size);
    a.almOscWindow = 8;
    copyText(a.almText, sizeof a.almText, b.text);
    copyText(a.dataText, sizeof a.dataText, b.dataText);
    return a;
}

// Index of a built-in code in kBuiltIn and almErrTblADS, or -1. The two tables share their order,
// so one index serves both.
int builtInIndex(int code)
{
    switch (code) {
    case 122: return 0;
    case 124: return 1;
    case 123: return 2;
    case 125: return 3;
    case 103: return 4;
    default: break;
    }
    // The search starts behind the five rows handled by the switch above; code 15, for instance,
    // is found at once at index 5.
    for (int i = 5; i < kBuiltInDefinitions; ++i)
        if (kBuiltIn[i].code == code) return i;
    return -1;
}

// The record made for a code without a definition: one per thread, so that
// a look-up never sees another thread's code.
thread_local AlarmDefinition gErrorCodeDefinition{};

// A null module name gives null, just like a name that is not found, so callers need only one
// test.
ExportListEntry* moduleOf(const char* module) { return module != nullptr ? server::getExportListItem(module) : nullptr; }

// Columns of almsettings.csv.
XmlAlarmSettings gSettingsRow;
CsvColumn gSettingsColumns[] = {
    {"MINIMUM_WINDOW", "", -1, 515, 1, offsetof(XmlAlarmSettings, minimumWindow), nullptr, 0},
    {"TRANSIENT_WINDOW", "", -1, 515, 1, offsetof(XmlAlarmSettings, transientWindow), nullptr, 0},
    {"DATACHANGE_WINDOW", "", -1, 515, 1, offsetof(XmlAlarmSettings, datachangeWindow), nullptr, 0},
    {"TERMINATE_WINDOW", "", -1, 515, 1, offsetof(XmlAlarmSettings, terminateWindow), nullptr, 0},
    {"OSCILLATION_WINDOW", "", -1, 515, 1, offsetof(XmlAlarmSettings, oscillationWindow), nullptr, 0},
    {"COLLAPSE_WINDOW", "", -1, 515, 1, offsetof(XmlAlarmSettings, collapseWindow), nullptr, 0},
    {"HEARTBEAT", "", -1, 515, 1, offsetof(XmlAlarmSettings, heartbeat), nullptr, 0},
    {"TABLE_SIZE", "", -1, 515, 1, offsetof(XmlAlarmSettings, tableSize), nullptr, 0},
};
// The 8 is the number of rows in gSettingsColumns and has to change with them. The storage pointer
// starts null and is set back to null after each read, when the rows have been freed.
CsvDb gSettingsDb = {gSettingsColumns, 8, 0, csvStdInit, csvStdIterator, csvStdExit,
                     0, nullptr, sizeof(XmlAlarmSettings), 0};

// Columns of the definition files.
CsvColumn gDefinitionColumns[] = {
    {"ALARM_TAG", "", -1, 516, 32, offsetof(AlarmInfoRecord, alarmTag), nullptr, 0},
    {"ALARM_CODE", "0", -1, 515, 1, offsetof(AlarmInfoRecord, alarmCode), nullptr, 0},
    {"ALARM_MASK", "0", -1, 515, 1, offsetof(AlarmInfoRecord, alarmMask), nullptr, 0},
    {"SEVERITY", "1", -1, 513, 1, offsetof(AlarmInfoRecord, severity), nullptr, 0},
    {"DATA_FORMAT", "", -1, 516, 64, offsetof(AlarmInfoRecord, dataFormat), nullptr, 0},
    {"DATA_ARRAYSIZE", "0", -1, 514, 1, offsetof(AlarmInfoRecord, dataArraySize), nullptr, 0},
    {"ALARM_TEXT", "not supplied", -1, 516, 128, offsetof(AlarmInfoRecord, alarmText), nullptr, 0},
    {"DEVICE_TEXT", "not supplied", -1, 516, 64, offsetof(AlarmInfoRecord, deviceText), nullptr, 0},
    {"DATA_TEXT", "not supplied", -1, 516, 64, offsetof(AlarmInfoRecord, dataText), nullptr, 0},
    {"URL", "not supplied", -1, 516, 128, offsetof(AlarmInfoRecord, url), nullptr, 0},
    {"ALARM_SYSTEM", "0", -1, 513, 1, offsetof(AlarmInfoRecord, alarmSystem), nullptr, 0},
    {"FILTER", "", -1, 516, 256, offsetof(AlarmInfoRecord, filter), nullptr, 0},
};
// The 12 is the number of rows in gDefinitionColumns and has to change with them.
CsvDb gDefinitionDb = {gDefinitionColumns, 12, 0, csvStdInit, csvStdIterator, csvStdExit,
                       0, nullptr, sizeof(AlarmInfoRecord), 0};

// Zero and negative values mean "not given" and leave the present setting as it is, so a file may
// set just some of the values. The line is used as a format and must hold exactly one %d.
void takeSetting(int value, std::atomic<int>& setting, const char* line)
{
    if (value <= 0) return;
    setting.store(value);
    feclog(line, value);
}

} // namespace

// Writable copy of the built-in rows. Look-ups return pointers into it, so its entries stay at the
// same address while their contents can change at a reset.
AlarmDefinition almErrTblADS[kBuiltInDefinitions];
const int almErrTblADSsize = kBuiltInDefinitions;

namespace {
// The built-in rows, filled at start and again at each reset (the watch
// survey rewrites the templates).
struct BuiltInInit {
    // Within this source file objects are initialised in the order of their definition, so
    // gBuiltInInit has to stay below almErrTblADS.
    BuiltInInit()
    {
        for (int i = 0; i < kBuiltInDefinitions; ++i) almErrTblADS[i] = AlarmDefinition{builtInRow(kBuiltIn[i]), nullptr, nullptr};
    }
} gBuiltInInit;
} // namespace

// Overwrites whole entries, filter and next pointers included, and takes no lock itself. Pointers
// obtained earlier from getAlarmDefinition stay valid and then show the fresh row.
void resetBuiltInDefinitions()
{
    for (int i = 0; i < kBuiltInDefinitions; ++i) almErrTblADS[i] = AlarmDefinition{builtInRow(kBuiltIn[i]), nullptr, nullptr};
}

// Bytes per data element. The result is at least 1, also for 255 (no data) and for a format
// without a size, so it can be used as a divisor or factor.
int definitionElementSize(const ADSStruct& ads)
{
    if (ads.almDataFormat == 255) return 1;
    const int n = GetFormatSize(ads.almDataFormat + 512);
    return n > 0 ? n : 1;
}

// --- Settings ---

int getAlmSettings()
{
    // A configuration set by code wins over files: nothing is read and 38 is returned.
    if (server::gKospConfigurationCoded.load()) return 38;
    // Cleared first, so that values of an earlier read cannot pass for values of this one; a zero
    // field is later skipped by takeSetting.
    gSettingsRow = XmlAlarmSettings{};
    if (void* list = hooks::fecInfoList()) {
        // The server's fec.xml gives the FEC's alarm settings.
        XmlAlarmSettings* row = nullptr;
        // The row is allocated by the reader and belongs to this function, which copies and frees
        // it. No row together with code 0 means no settings were given and ends the call with 0.
        const int code = populateAlmSettings(gFecName, static_cast<XMLList*>(list), &row);
        if (code != 0 || row == nullptr) return code;
        gSettingsRow = *row;
        std::free(row);
    } else {
        char home[256];
        kosp::detail::copyFecHome(home, sizeof home);
        // The reader sizes its rows by the file; only the first is used.
        void* storage = nullptr;
        const int code = csvReadFile(home[0] ? home : nullptr, "almsettings.csv", &gSettingsDb, &storage);
        // The first row is copied out before the storage is freed below.
        if (code == 0 && gSettingsDb.recordsRead > 0 && gSettingsDb.storage != nullptr)
            gSettingsRow = *static_cast<const XmlAlarmSettings*>(gSettingsDb.storage);
        const int rows = code == 0 ? gSettingsDb.recordsRead : 0;
        std::free(gSettingsDb.storage);
        // The descriptor is global and used again by the next read, so it must not keep a pointer
        // to freed rows.
        gSettingsDb.storage = nullptr;
        // 42 means there is no file. Settings are optional, so this counts as success and is not
        // logged; other errors are logged and returned.
        if (code == 42) return 0;
        feclog("alarm settings file %s: %.32s", "almsettings.csv", code == 0 ? "found" : cc2str(code));
        // A file without data rows ends here with code 0 and changes nothing.
        if (code != 0 || rows < 1) return code;
    }
    // Each value is taken on its own: a row with HEARTBEAT 60 and zeros elsewhere changes the
    // heartbeat alone.
    const XmlAlarmSettings& r = gSettingsRow;
    takeSetting(r.minimumWindow, AlarmWindow, "ALM: minimum window set to %d from file");
    takeSetting(r.transientWindow, AlarmInstantWindow, "ALM: transient alarm window set to %d sec from file");
    takeSetting(r.datachangeWindow, AlarmDataChangeWindow, "ALM: data-change window set to %d sec from file");
    takeSetting(r.terminateWindow, TerminationWindow, "ALM: termination window set to %d sec from file");
    takeSetting(r.oscillationWindow, gAlmOscillationWindow, "ALM: oscillation window set to %d clear counts from file");
    takeSetting(r.collapseWindow, gAlmCollapseWindow, "ALM: collapse window set to %d alarms from file");
    takeSetting(r.heartbeat, AlarmHeartbeat, "ALM: heartbeat set to %d sec from file");
    takeSetting(r.tableSize, MaxNumberAlarms, "ALM: max. table size set to %d from file");
    return 0;
}

// Each setting is loaded separately, so a change made during the output can show in some lines and
// not in others.
void dumpAlmSettings()
{
    ttyoutput("Alarm readout from CAS required : %s\n", gRequireReadFromCAS.load() ? "TRUE" : "FALSE");
    ttyoutput("Alarm collapse window : %d alarms\n", gAlmCollapseWindow.load());
    ttyoutput("Alarm osc. window : %d counts\n", gAlmOscillationWindow.load());
    ttyoutput("Alarm osc. window pinned : %s\n", gAlmOscillationWindowPinned.load() ? "TRUE" : "FALSE");
    ttyoutput("Alarm survey interval : %d msec\n", gAlarmSurveyInterval.load());
    ttyoutput("Alarm new-alarm window : %d sec\n", AlarmWindow.load());
    ttyoutput("Alarm transient-alarm window : %d sec\n", AlarmInstantWindow.load());
    ttyoutput("Alarm data-change window : %d sec\n", AlarmDataChangeWindow.load());
    ttyoutput("Alarm termination window : %d sec\n", TerminationWindow.load());
    ttyoutput("Alarm heartbeat : %d sec\n", AlarmHeartbeat.load());
    ttyoutput("Alarm table max. size : %d alarms\n", MaxNumberAlarms.load());
    ttyoutput("Alarm watch : %d items\n", nAlmWatchList.load());
}

// --- Formats ---

int isAllowedAlarmValueFormat(int format)
{
    // The remainder accepts both the stored byte and the full code: 3 gives 3 + 512 = 515, and 515
    // gives 515 % 256 = 3 and so 515 again.
    switch (format % 256 + 512) {
    case FMT_DOUBLE:
    case FMT_INT16:
    case FMT_BYTE:
    case FMT_INT32:
    case FMT_FLOAT:
    case FMT_INT64: return 1;
    default: return 0;
    }
}

// Expects the full format code, so callers add 512 to a stored byte first. It works by exclusion:
// a format not listed here is accepted.
int isAllowedAlarmDataFormat(int format)
{
    switch (format) {
    case FMT_USTRING:
    case FMT_SPECTRUM:
    case FMT_AIMAGE:
    case FMT_KEYVALUE:
    case FMT_DBLTIME:
    case FMT_NAME64TIME:
    case FMT_MDA:
    case FMT_GSPECTRUM:
    case FMT_DEFAULT: return 0;
    default: return 1;
    }
}

// Text of a normal value, with a leading '!' for the inverted check. "5" gives value 5 and check
// 1, "!0x10" gives 16 and check -1, and null or empty text gives 0 and check 1. Base 0 also reads
// a leading 0 as octal, so "010" is 8.
void parseNormalValue(int32_t* value, int32_t* check, const char* text)
{
    if (text == nullptr) text = "";
    *check = 1;
    if (text[0] == '!') {
        *check = -1;
        ++text;
    }
    *value = static_cast<int32_t>(std::strtol(text, nullptr, 0));
}

// --- Definitions ---

int validateAlarmDefinition(AlarmInfoRecord* r)
{
    // Severity is forced into 0 to 15 and does not cause a refusal: -3 becomes 0 and 20 becomes
    // 15. The one reason for returning 0 is a data format that alarms cannot carry.
    if (r->severity < 0) r->severity = 0;
    if (r->severity > 15) r->severity = 15;
    // An empty tag is left empty here: the definition made of the row takes
    // its tag from the text, in the definition's wider field.
    int accepted = 1;
    if (r->dataArraySize > 0) {
        // One byte longer than the field, because a format name that fills all 64 bytes has no
        // terminating zero.
        char name[65] = {};
        std::memcpy(name, r->dataFormat, 64);
        const int format = ftoi(name);
        if (!isAllowedAlarmDataFormat(format)) {
            feclogEx(1, "LAS: alarm data format %.64s not allowed", name);
            // A refused row is also turned into one without data, so its format and size agree
            // whatever the caller does with it.
            copyText(r->dataFormat, sizeof r->dataFormat, "NULL");
            r->dataArraySize = 0;
            accepted = 0;
        } else {
            const int size = format == FMT_NULL ? 1 : GetFormatSize(format);
            // The data of an alarm must fit into kAlmDataSize bytes, so the array size is cut to
            // what fits: an element of 4 bytes allows kAlmDataSize / 4 of them. A format without a
            // size counts as one byte, which also avoids a division by zero.
            const int most = kAlmDataSize / (size > 0 ? size : 1);
            if (r->dataArraySize > most) r->dataArraySize = static_cast<uint8_t>(most);
        }
    } else {
        // An array size of zero means no data, whatever format the row names.
        copyText(r->dataFormat, sizeof r->dataFormat, "NULL");
        r->dataArraySize = 0;
    }
    ensureAsciiCharacters(r->alarmTag, sizeof r->alarmTag);
    ensureAsciiCharacters(r->alarmText, sizeof r->alarmText);
    ensureAsciiCharacters(r->deviceText, sizeof r->deviceText);
    ensureAsciiCharacters(r->dataText, sizeof r->dataText);
    return accepted;
}

namespace {

// Expects a row that has passed validateAlarmDefinition. The copies use the widths of the row's
// fields, so the ADSStruct fields must be at least as wide; zeroing it first pads the rest.
ADSStruct definitionOfRow(const AlarmInfoRecord& r)
{
    ADSStruct a{};
    std::memcpy(a.almTag, r.alarmTag, sizeof r.alarmTag);
    a.almCode = r.alarmCode;
    a.almMask = r.alarmMask;
    a.almSystem = r.alarmSystem;
    a.almSeverity = r.severity;
    char name[65] = {};
    std::memcpy(name, r.dataFormat, 64);
    // The byte 255 marks an alarm without data. With data the name becomes a code and then a byte,
    // for instance 515 - 512 = 3.
    a.almDataFormat = r.dataArraySize > 0 ? static_cast<uint8_t>((ftoi(name) - 512) & 0xff) : 255;
    a.almDataLen = r.dataArraySize;
    a.almOscWindow = 8;
    std::memcpy(a.almText, r.alarmText, sizeof r.alarmText);
    std::memcpy(a.devText, r.deviceText, sizeof r.deviceText);
    std::memcpy(a.dataText, r.dataText, sizeof r.dataText);
    std::memcpy(a.url, r.url, sizeof r.url);
    // An alarm without a tag shows the start of its text instead. A long text fills the tag to the
    // last byte without a terminating zero, so readers have to limit the length.
    if (a.almTag[0] == 0) std::memcpy(a.almTag, a.almText, sizeof a.almTag);
    return a;
}

// Needs seven bytes: at most six characters and the zero that memset leaves behind them. "VACUUM1"
// gives "vacuum". The cast to unsigned char keeps tolower defined for characters above 127.
void lowerSix(const char* module, char* out7)
{
    std::memset(out7, 0, 7);
    for (int i = 0; i < 6 && module[i]; ++i) out7[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(module[i])));
}

} // namespace

// Applies the rules for file rows to a definition in ADSStruct form by passing it through a
// temporary row. When it is refused, *a is left as it was.
bool validateWrittenDefinition(ADSStruct* a)
{
    AlarmInfoRecord r{};
    // Only the part of the tag that fits the row's narrower field is copied. That is enough here,
    // since the tag is not copied back.
    std::memcpy(r.alarmTag, a->almTag, sizeof r.alarmTag);
    r.alarmCode = a->almCode;
    r.alarmMask = a->almMask;
    r.severity = a->almSeverity;
    copyText(r.dataFormat, sizeof r.dataFormat, a->almDataFormat == 255 ? "NULL" : itof(a->almDataFormat + 512));
    r.dataArraySize = a->almDataFormat == 255 ? 0 : a->almDataLen;
    std::memcpy(r.alarmText, a->almText, sizeof r.alarmText);
    std::memcpy(r.deviceText, a->devText, sizeof r.deviceText);
    std::memcpy(r.dataText, a->dataText, sizeof r.dataText);
    r.alarmSystem = a->almSystem;
    if (!validateAlarmDefinition(&r)) return false;
    // Only what the check may have changed goes back: the clamped severity and the reduced array
    // size. A size of zero also sets the format byte to 255, which keeps the two consistent.
    a->almSeverity = r.severity;
    a->almDataLen = r.dataArraySize;
    if (r.dataArraySize == 0) a->almDataFormat = 255;
    if (a->almTag[0] == 0) std::memcpy(a->almTag, a->almText, sizeof a->almTag);
    // The check cleaned the texts of the temporary row, so the definition's own fields are treated
    // here over their full width.
    ensureAsciiCharacters(a->almTag, sizeof a->almTag);
    ensureAsciiCharacters(a->almText, sizeof a->almText);
    ensureAsciiCharacters(a->devText, sizeof a->devText);
    ensureAsciiCharacters(a->dataText, sizeof a->dataText);
    return true;
}

// Path of one candidate definition file. The module name must not be null, and a path longer than
// size is cut.
void makeAlarmsFileName(const char* module, int inModuleDirectory, int perModule, char* out, int size)
{
    char home[256];
    kosp::detail::copyFecHome(home, sizeof home);
    char mod[7];
    lowerSix(module, mod);
    char file[32];
    if (perModule) std::snprintf(file, sizeof file, "%s-alarms.csv", mod);
    else std::snprintf(file, sizeof file, "alarms.csv");
    // No separator is put behind the home directory, so home has to bring its own. The directory
    // keeps the case of the module name while the file name is lower case: module "VAC" gives
    // "VAC/vac-alarms.csv" below home.
    if (inModuleDirectory) std::snprintf(out, static_cast<size_t>(size), "%s%.32s/%s", home, module, file);
    else std::snprintf(out, static_cast<size_t>(size), "%s%s", home, file);
}

namespace {

// Definition rows of a file or of fec.xml into the module's list; the
// number taken.
int takeDefinitionRows(ExportListEntry* e, AlarmInfoRecord* rows, int n)
{
    AlmLock lock(100);
    int taken = 0;
    for (int i = 0; i < n; ++i) {
        AlarmInfoRecord& r = rows[i];
        // Code 0 stands for no alarm definition, so such rows, often blank ones, are skipped, as
        // are rows with a refused data format. The rest of the table is still taken.
        if (r.alarmCode == 0 || !validateAlarmDefinition(&r)) continue;
        // Allocated with calloc because freeAlarmDefinitions releases the nodes with free.
        auto* d = static_cast<AlarmDefinition*>(std::calloc(1, sizeof(AlarmDefinition)));
        if (d == nullptr) break;
        d->ads = definitionOfRow(r);
        // The filter field may be filled to its last byte, so the copy has one more for the
        // terminating zero.
        char filter[257] = {};
        std::memcpy(filter, r.filter, 256);
        d->filter = filter[0] ? ::getFilterLinkFromParsableString(filter) : nullptr;
        // Pushing at the head reverses the file order. When a code occurs twice, the later row is
        // the one a look-up finds.
        d->next = e->alarms.definitions;
        e->alarms.definitions = d;
        if (d->ads.almSystem != 0) e->alarms.hasAlarmSystem = 1;
        ++taken;
    }
    // The count is set, not added to, and so matches the list only if that was empty before;
    // getAlarmInfoOnce makes sure of this.
    e->alarms.numDefinitions = taken;
    return taken;
}

} // namespace

// Returns 38 for a coded configuration and 86 for an unknown module, otherwise 0: definitions are
// optional, and a file that cannot be read is only logged.
int getAlarmInfoTable(const char* module)
{
    if (server::gKospConfigurationCoded.load()) return 38;
    ExportListEntry* e = moduleOf(module);
    if (e == nullptr) return 86;
    // With fec.xml loaded the CSV files are not looked at, even if it holds no alarms for this
    // module.
    if (void* list = hooks::fecInfoList()) {
        AlarmInfoRecord* rows = nullptr;
        const int n = populateADS(gFecName, module, static_cast<XMLList*>(list), &rows);
        if (n > 0) takeDefinitionRows(e, rows, n);
        std::free(rows);
        feclog("read ALM file for %.6s", e->localName);
        return 0;
    }
    char path[512] = {};
    int code = 42;
    // Tries four places in turn: alarms.csv and then the file with the module's name in the
    // module's directory, then the same two in the home directory. The first one read with a code
    // other than 42 ends the search, so files are not merged.
    for (int i = 0; i < 4 && code == 42; ++i) {
        makeAlarmsFileName(module, i < 2, i % 2, path, sizeof path);
        if (!file_exists(path)) continue;
        void* storage = nullptr;
        code = csvReadFile(nullptr, path, &gDefinitionDb, &storage);
    }
    if (code == 42) return 0;
    if (code != 0) {
        feclog("getAlarmInfoTable : %.32s", cc2str(code));
    } else {
        feclogEx(0, "alarm definition file %s found!", path);
        takeDefinitionRows(e, static_cast<AlarmInfoRecord*>(gDefinitionDb.storage), gDefinitionDb.recordsRead);
        feclog("read ALM file for %.6s", e->localName);
    }
    // The rows were copied into list nodes, so the reader's storage can go. The pointer is cleared
    // because the descriptor is shared by later reads.
    std::free(gDefinitionDb.storage);
    gDefinitionDb.storage = nullptr;
    return 0;
}

// Loads definitions only into an empty list, which keeps rows from being added twice. A module
// that ended up without definitions is tried again at the next call.
void getAlarmInfoOnce(ExportListEntry* e)
{
    if (e == nullptr || e->alarms.definitions != nullptr) return;
    // The local name may use all six characters without a terminating zero, so it is copied into a
    // zeroed buffer.
    char name[8] = {};
    std::memcpy(name, e->localName, 6);
    getAlarmInfoTable(name);
}

// Can be called again after modules were added: those that already have definitions are passed
// over.
void getAlarmInfo()
{
    for (ExportListEntry* e = server::ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        getAlarmInfoOnce(e);
}

// Adds a copy of one definition and takes no lock itself, so the caller has to hold the alarm
// table's. Returns 20 for null arguments, 86 for an unknown module, 135 for a code already
// defined, 2 for a data format not allowed and 74 without memory.
int appendAlarmDefinition(const char* module, const ADSStruct* definition, const char* filter)
{
    // The parsed filter belongs to this function until it is attached to the new node; the error
    // path below has to release it.
    FilterLink* parsed = filter != nullptr && filter[0] ? ::getFilterLinkFromParsableString(filter) : nullptr;
    int code = 0;
    ExportListEntry* e = nullptr;
    // The order of the tests matters: the search for duplicates uses the entry e that the test
    // before it has found.
    if (module == nullptr || definition == nullptr) code = 20;
    else if ((e = moduleOf(module)) == nullptr) code = 86;
    else if (definition->almCode >= 512 && [&] {
                 // Only codes from 512 on must be unique in a module. A second 600 is refused with
                 // 135, while a second 122 is accepted and, being at the head, hides the first.
                 for (const AlarmDefinition* d = e->alarms.definitions; d != nullptr; d = d->next)
                     if (d->ads.almCode == definition->almCode) return true;
                 return false;
             }())
        code = 135;
    else if (definition->almDataLen > 0 && definition->almDataFormat != 255 &&
             !isAllowedAlarmDataFormat(definition->almDataFormat + 512))
        code = 2;
    AlarmDefinition* d = nullptr;
    if (code == 0) {
        d = static_cast<AlarmDefinition*>(std::calloc(1, sizeof(AlarmDefinition)));
        if (d == nullptr) code = 74;
    }
    if (code != 0) {
        if (parsed != nullptr) ::rmvFilterLink(parsed);
        feclog("LAS: alarm info for %.32s (%d) : %.32s", definition != nullptr ? definition->almTag : "",
               definition != nullptr ? definition->almCode : 0, cc2str(code));
        return code;
    }
    d->ads = *definition;
    // A window of zero means not given and takes the general oscillation window.
    if (d->ads.almOscWindow == 0) d->ads.almOscWindow = static_cast<uint8_t>(gAlmOscillationWindow.load());
    if (d->ads.almTag[0] == 0) std::memcpy(d->ads.almTag, d->ads.almText, sizeof d->ads.almTag);
    // A pinned flag in the caller's struct is not taken over; SetAlarmCodeOscillationWindow sets
    // it.
    d->ads.almOscPinned = 0;
    d->filter = parsed;
    d->next = e->alarms.definitions;
    e->alarms.definitions = d;
    ++e->alarms.numDefinitions;
    if (d->ads.almSystem != 0) e->alarms.hasAlarmSystem = 1;
    return 0;
}

// Holds the table lock, which appendAlarmDefinition leaves to its caller, until the return.
// Without the lock nothing is added and 85 is returned.
int AppendAlarmInfoTableEx(const char* module, const ADSStruct* definition, const char* filter)
{
    AlmLock lock(100);
    if (lock.code != 0) return 85;
    return appendAlarmDefinition(module, definition, filter);
}

int AppendAlarmInfoTable(const char* module, const ADSStruct* definition)
{
    return AppendAlarmInfoTableEx(module, definition, nullptr);
}

// Builds a definition from the text of a completion code, for codes from 1 to kNumCompletionCodes
// - 1. It has severity 8 and no data. On false, *out is not touched.
bool makeADSFromErrorCode(int code, ADSStruct* out)
{
    if (code <= 0 || code >= kNumCompletionCodes || out == nullptr) return false;
    *out = ADSStruct{};
    copyText(out->almTag, 32, cc2str(code));
    copyText(out->almText, 32, cc2str(code));
    out->almCode = code;
    out->almSeverity = 8;
    out->almDataFormat = 255;
    out->almOscWindow = 8;
    copyText(out->devText, sizeof out->devText, "registered device");
    return true;
}

// The result may point into the module's list, into the shared built-in table or to a record of
// the calling thread. The last is overwritten by the next look-up of that kind on the same thread,
// so copy what is needed longer.
AlarmDefinition* getAlarmDefinition(const ExportListEntry* e, uint32_t codeWord)
{
    const int code = alarmCodeOf(codeWord);
    if (e != nullptr)
        for (AlarmDefinition* d = e->alarms.definitions; d != nullptr; d = d->next)
            if (d->ads.almCode == code) return d;
    // Codes in this range are settled here and do not reach the watch list. Code 0 gives null,
    // since makeADSFromErrorCode refuses it.
    if (code < kNumCompletionCodes) {
        const int i = builtInIndex(code);
        if (i >= 0) return &almErrTblADS[i];
        if (!makeADSFromErrorCode(code, &gErrorCodeDefinition.ads)) return nullptr;
        return &gErrorCodeDefinition;
    }
    // A watch entry can use its own codes, which borrow the built-in templates: if codeHigh is
    // 5000, looking up 5000 gives row 0, "too high". The template's almCode need not be the code
    // asked for. If an entry uses one code twice, the first test that matches decides.
    for (const AlmWatchEntry* w = almWatchList; w != nullptr; w = w->next) {
        if (w->codes.code == code) return &almErrTblADS[4];
        if (w->codes.codeHigh == code) return &almErrTblADS[0];
        if (w->codes.codeHighWarn == code) return &almErrTblADS[1];
        if (w->codes.codeLow == code) return &almErrTblADS[2];
        if (w->codes.codeLowWarn == code) return &almErrTblADS[3];
    }
    return nullptr;
}

// Copies the definition while still inside the look-up, so the caller keeps no pointer into the
// list. Returns 20 without an output struct and 8 when there is no definition; *out is then
// unchanged.
int GetAlarmDefinition(const char* module, uint32_t codeWord, ADSStruct* out)
{
    if (out == nullptr) return 20;
    const int lock = WaitForMutex(hAlmTblMutex, gSystemTick);
    const AlarmDefinition* d = getAlarmDefinition(moduleOf(module), codeWord);
    if (d != nullptr) *out = d->ads;
    // Released only if the wait succeeded, as otherwise this thread does not hold the mutex.
    if (lock == 0) ReleaseSystemMutex(hAlmTblMutex);
    return d == nullptr ? 8 : 0;
}

// With a module only its own definitions are searched. Without one all modules are searched in
// list order, and the first that defines the code decides.
int findSeverity(const ExportListEntry* module, uint32_t codeWord)
{
    const int code = alarmCodeOf(codeWord);
    if (module != nullptr) {
        for (const AlarmDefinition* d = module->alarms.definitions; d != nullptr; d = d->next)
            if (d->ads.almCode == code) return d->ads.almSeverity;
    } else {
        for (ExportListEntry* e = server::ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
            for (const AlarmDefinition* d = e->alarms.definitions; d != nullptr; d = d->next)
                if (d->ads.almCode == code) return d->ads.almSeverity;
    }
    if (code == 0) return 0;
    if (code < kNumCompletionCodes) {
        const int i = builtInIndex(code);
        // 8 is also the severity makeADSFromErrorCode gives, so both ways of asking about a plain
        // completion code agree.
        return i >= 0 ? almErrTblADS[i].ads.almSeverity : 8;
    }
    return 0;
}

// Hands out the head of the module's own list, not a copy, so the caller must not free it. An
// unknown module gives null and 0, the same as a module without definitions.
int getAlarmDefs(const char* module, AlarmDefinition** first)
{
    ExportListEntry* e = moduleOf(module);
    if (first != nullptr) *first = e != nullptr ? e->alarms.definitions : nullptr;
    return e != nullptr ? e->alarms.numDefinitions : 0;
}

// Unlike getAlarmDefs this tells an unknown module (-86) from one without definitions (0).
int numAlarmDefs(const char* module)
{
    ExportListEntry* e = moduleOf(module);
    return e != nullptr ? e->alarms.numDefinitions : -86;
}

// Null means either no definition or one without a filter; filterHolds treats both as passing. The
// filter stays the property of its definition.
FilterLink* getAlarmFilter(const ExportListEntry* module, uint32_t codeWord)
{
    const AlarmDefinition* d = getAlarmDefinition(module, codeWord);
    return d != nullptr ? d->filter : nullptr;
}

// Works on the module's own definitions only, not on built-in ones. An unknown module or code
// gives 8, and a window below 8 gives 37.
int SetAlarmCodeOscillationWindow(const char* module, uint32_t codeWord, int window)
{
    ExportListEntry* e = moduleOf(module);
    AlarmDefinition* d = nullptr;
    if (e != nullptr)
        for (AlarmDefinition* x = e->alarms.definitions; x != nullptr && d == nullptr; x = x->next)
            if (x->ads.almCode == alarmCodeOf(codeWord)) d = x;
    if (d == nullptr) return 8;
    if (window < 8) return 37;
    // The field is one byte, so larger windows are limited: 300 is stored as 255, while the log
    // line shows the 300 asked for.
    d->ads.almOscWindow = static_cast<uint8_t>(window > 255 ? 255 : window);
    d->ads.almOscPinned = 255;
    feclog("ALM: %.6s 0x<%x> alarm oscillation window pinned at %d clear counts", e->localName, codeWord, window);
    return 0;
}

// Errors are negative, so -8 for an unknown module or code cannot be mistaken for a window of 8.
int GetAlarmCodeOscillationWindow(const char* module, uint32_t codeWord)
{
    ExportListEntry* e = moduleOf(module);
    if (e != nullptr)
        for (const AlarmDefinition* d = e->alarms.definitions; d != nullptr; d = d->next)
            if (d->ads.almCode == alarmCodeOf(codeWord)) return d->ads.almOscWindow;
    return -8;
}

// An alarm without a filter is not held back.
bool filterHolds(const FilterLink* filter) { return filter == nullptr || filter->valid != 0; }

// -1 means that no other severity is given; 0 is a severity of its own, as the test for >= 0 in
// getAlarmFilterString shows.
int filterAlternateSeverity(const FilterLink* filter) { return filter != nullptr ? filter->parameter : -1; }

// Text form of a filter; out must have room for 256 bytes. Only the oldest comparison is written.
// Device "PUMP", comparator 1, value "3" and parameter 12 give "PUMP!=3&sev=12".
void getAlarmFilterString(const FilterLink* filter, char* out)
{
    std::memset(out, 0, 256);
    if (filter == nullptr) {
        std::strcpy(out, "NONE");
        return;
    }
    // The first term is the oldest of the list.
    const FilterComparison* first = filter->comparisons;
    while (first != nullptr && first->next != nullptr) first = first->next;
    // The order follows the comparator numbers 0 to 3. Another number leaves the comparator empty,
    // but the value is still written.
    static const char* const kComparators[] = {"=", "!=", "<", ">"};
    const char* comparator = "";
    std::string value;
    if (first != nullptr) {
        if (first->comparator >= 0 && first->comparator < 4) comparator = kComparators[first->comparator];
        value = fieldText(first->text, 64);
    }
    char severity[24] = "";
    if (filter->parameter >= 0) std::snprintf(severity, sizeof severity, "&sev=%d", filter->parameter);
    std::snprintf(out, 256, "%s%s%s%s", fieldText(filter->devName, 192).c_str(), comparator, value.c_str(), severity);
}

// Writes the module's definitions to its manifest file. Returns 86 for an unknown module and 21 if
// the file cannot be opened. Without definitions it returns 0 and does not open the file, so an
// existing one stays as it is.
int dumpAlarmManifest(const char* module, int debug)
{
    ExportListEntry* e = moduleOf(module);
    if (e == nullptr) return 86;
    if (e->alarms.definitions == nullptr) return 0;
    char name[8] = {};
    std::memcpy(name, e->localName, 6);
    std::FILE* f = server::getMfFile(name, "w", "almmf.csv");
    if (f == nullptr) return 21;
    // The columns must stay in step with the row format below, which writes eleven values in this
    // order.
    std::fprintf(f, "AlarmTag, AlarmCode, AlarmMask, Severity, DataFormat, DataArraysize, AlarmText, DeviceText, Url, "
                    "AlarmSystem, Filter\n");
    const int lock = WaitForMutex(hAlmTblMutex, 3 * gSystemTick);
    for (const AlarmDefinition* d = e->alarms.definitions; d != nullptr; d = d->next) {
        char filter[256];
        getAlarmFilterString(d->filter, filter);
        // Texts go through fieldText with the width of their field, because a full field has no
        // terminating zero and could not be given to %s directly.
        std::fprintf(f, "%s, %d, %d, %d, %s, %d, %s, %s, %s, %d, %.256s\n", fieldText(d->ads.almTag, 64).c_str(),
                     d->ads.almCode, d->ads.almMask, d->ads.almSeverity, itof(d->ads.almDataFormat + 512),
                     d->ads.almDataLen, fieldText(d->ads.almText, 128).c_str(), fieldText(d->ads.devText, 64).c_str(),
                     fieldText(d->ads.url, 128).c_str(), d->ads.almSystem, filter);
    }
    if (lock == 0) ReleaseSystemMutex(hAlmTblMutex);
    std::fclose(f);
    if (debug) dbglog("local alarm info written");
    return 0;
}

// Releases the nodes and their filters. The entry must not be null, and no lock is taken here. The
// list is detached and its count cleared before the first node is freed, so the entry does not
// point to freed memory.
void freeAlarmDefinitions(ExportListEntry* e)
{
    AlarmDefinition* d = e->alarms.definitions;
    e->alarms.definitions = nullptr;
    e->alarms.numDefinitions = 0;
    while (d != nullptr) {
        // The link has to be read before the node is freed.
        AlarmDefinition* next = d->next;
        if (d->filter != nullptr) ::rmvFilterLink(d->filter);
        std::free(d);
        d = next;
    }
}

} // namespace kosp::alarms
