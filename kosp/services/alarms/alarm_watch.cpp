/*
 * Turns watch rows from almwatch.csv or fec.xml, and entries appended by the application, into a
 * linked list of watch entries, and checks module readings against them. On each survey an entry's
 * property is read by a local call to its module. Every element is then tested either against
 * limits or against a masked normal value, and a failing one raises an alarm that points back to
 * its entry. Alarms that no longer apply are not removed here; their clearCount is raised instead.
 * The list and the alarm fields belong to hAlmTblMutex, while a survey round runs under
 * hSystemKernelMutex.
 */
#include "kosp/services/alarms/alarm_watch.h"

#include <strings.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/client/config_rows.h"
#include "kosp/client/fec_xml.h"
#include "kosp/client/fec_xml_convert.h"
#include "kosp/client/filter_links.h"
#include "kosp/net/csv.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/string_convert.h"
#include "kosp/server/config/manifests.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/model.h"
#include "kosp/services/alarms/alarm_definitions.h"

namespace kosp::alarms {

// Head of the list, newest entry first. The list owns its entries, and alarms refer to them
// through their watch pointer, so an entry has to outlive the alarms it raised.
AlmWatchEntry* almWatchList = nullptr;
std::atomic<int> nAlmWatchList{0};

namespace {

// Set once fec.xml has been consulted or a watch file has been read. It keeps the shared sources
// from being taken again for each further module.
std::atomic<int> gWatchTableRead{0};

// The text widths here (8, 64, 32 and 256) are the byte counts that entryOfRow and takeWatchRows
// copy out of AlmWatchRecord. A width changed here must be changed in the record and in those
// copies too.
CsvColumn gWatchColumns[] = {
    {"LOCAL_NAME", "", -1, 516, 8, offsetof(AlmWatchRecord, localName), nullptr, 0},
    {"DEVICE_NAME", "", -1, 516, 64, offsetof(AlmWatchRecord, deviceName), nullptr, 0},
    {"PROPERTY", "", -1, 516, 64, offsetof(AlmWatchRecord, property), nullptr, 0},
    {"SIZE", "", -1, 515, 1, offsetof(AlmWatchRecord, size), nullptr, 0},
    {"FORMAT", "", -1, 516, 64, offsetof(AlmWatchRecord, format), nullptr, 0},
    {"SEVERITY", "", -1, 515, 1, offsetof(AlmWatchRecord, severity), nullptr, 0},
    {"SEVERITY_HIGH", "", -1, 515, 1, offsetof(AlmWatchRecord, severityHigh), nullptr, 0},
    {"SEVERITY_LOW", "", -1, 515, 1, offsetof(AlmWatchRecord, severityLow), nullptr, 0},
    {"SEVERITY_HIGHWARN", "", -1, 515, 1, offsetof(AlmWatchRecord, severityHighWarn), nullptr, 0},
    {"SEVERITY_LOWWARN", "", -1, 515, 1, offsetof(AlmWatchRecord, severityLowWarn), nullptr, 0},
    {"ALARM_SYSTEM", "0", -1, 515, 1, offsetof(AlmWatchRecord, alarmSystem), nullptr, 0},
    {"MASK", "0", -1, 515, 1, offsetof(AlmWatchRecord, mask), nullptr, 0},
    {"NORMAL", "0", -1, 516, 64, offsetof(AlmWatchRecord, normal), nullptr, 0},
    {"COUNT_THRESHOLD", "0", -1, 515, 1, offsetof(AlmWatchRecord, countThreshold), nullptr, 0},
    {"HIGH", "0", -1, 517, 1, offsetof(AlmWatchRecord, high), nullptr, 0},
    {"LOW", "0", -1, 517, 1, offsetof(AlmWatchRecord, low), nullptr, 0},
    {"HIGHWARN", "0", -1, 517, 1, offsetof(AlmWatchRecord, highWarn), nullptr, 0},
    {"LOWWARN", "0", -1, 517, 1, offsetof(AlmWatchRecord, lowWarn), nullptr, 0},
    {"ALARM_CODE", "0", -1, 515, 1, offsetof(AlmWatchRecord, alarmCode), nullptr, 0},
    {"ALARM_CODE_HIGH", "0", -1, 515, 1, offsetof(AlmWatchRecord, alarmCodeHigh), nullptr, 0},
    {"ALARM_CODE_HIGHWARN", "0", -1, 515, 1, offsetof(AlmWatchRecord, alarmCodeHighWarn), nullptr, 0},
    {"ALARM_CODE_LOW", "0", -1, 515, 1, offsetof(AlmWatchRecord, alarmCodeLow), nullptr, 0},
    {"ALARM_CODE_LOWWARN", "0", -1, 515, 1, offsetof(AlmWatchRecord, alarmCodeLowWarn), nullptr, 0},
    {"ALARM_TAG_NORMAL", "", -1, 516, 32, offsetof(AlmWatchRecord, alarmTagNormal), nullptr, 0},
    {"ALARM_TAG_HIGH", "", -1, 516, 32, offsetof(AlmWatchRecord, alarmTagHigh), nullptr, 0},
    {"ALARM_TAG_HIGHWARN", "", -1, 516, 32, offsetof(AlmWatchRecord, alarmTagHighWarn), nullptr, 0},
    {"ALARM_TAG_LOW", "", -1, 516, 32, offsetof(AlmWatchRecord, alarmTagLow), nullptr, 0},
    {"ALARM_TAG_LOWWARN", "", -1, 516, 32, offsetof(AlmWatchRecord, alarmTagLowWarn), nullptr, 0},
    {"FILTER", "", -1, 516, 256, offsetof(AlmWatchRecord, filter), nullptr, 0},
};
// The 29 is the number of rows in gWatchColumns and has to follow when a column is added or
// dropped.
CsvDb gWatchDb = {gWatchColumns, 29, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, sizeof(AlmWatchRecord), 0};


// The module name is compared with regard to case, device and property without. The fields may
// fill their whole width with no terminating zero, hence the bounded compares.
bool sameEntryKey(const AlmWatchEntry* w, const char* eqm, const char* dev, const char* prp)
{
    return std::strncmp(w->aws.eqm, eqm, 8) == 0 && strncasecmp(w->aws.dev, dev, 64) == 0 &&
           strncasecmp(w->aws.prp, prp, 64) == 0;
}

// Severities left open take their defaults: of a file row those of 0, of
// the application's entry those of 0 or less.
void defaultSeverities(AWSStruct& a, bool negativeOpen)
{
    // With negativeOpen a severity of -1 counts as open too; without it -1 is kept as given.
    auto open = [negativeOpen](int severity) { return negativeOpen ? severity <= 0 : severity == 0; };
    if (open(a.hiSeverity)) a.hiSeverity = a.genSeverity;
    if (open(a.loSeverity)) a.loSeverity = a.genSeverity;
    // The warning severities build on the high and low ones, so those must be settled first. With
    // genSeverity 10 and the rest open, high and low become 10 and both warnings 8.
    if (open(a.hiwarnSeverity)) a.hiwarnSeverity = a.hiSeverity - 2;
    if (open(a.lowarnSeverity)) a.lowarnSeverity = a.loSeverity - 2;
}

// Takes ownership of the entry, which must come from calloc because freeAlmMemory releases it with
// free. The caller holds hAlmTblMutex.
void pushEntry(AlmWatchEntry* w)
{
    w->next = almWatchList;
    almWatchList = w;
    nAlmWatchList.fetch_add(1);
}


// A row of the watch file into a new entry, or null when it is refused.
AlmWatchEntry* entryOfRow(const AlmWatchRecord& r)
{
    // The column may fill all 64 characters, so the 65th byte guarantees the terminator that
    // strchr needs. Text after a dot names the array type; without a dot the type is 0.
    char format[65] = {};
    std::memcpy(format, r.format, 64);
    const char* dot = std::strchr(format, '.');
    const int arrayType = dot != nullptr ? getArrayType(dot + 1) : 0;
    const int fmt = ftoi(format);
    if (!isAllowedAlarmValueFormat(fmt) || fmt == FMT_NULL) {
        feclogEx(1, "ALM: watch file : format %.64s not allowed", format);
        return nullptr;
    }
    auto* w = static_cast<AlmWatchEntry*>(std::calloc(1, sizeof(AlmWatchEntry)));
    if (w == nullptr) return nullptr;
    AWSStruct& a = w->aws;
    std::memcpy(a.eqm, r.localName, 8);
    std::memcpy(a.dev, r.deviceName, 64);
    std::memcpy(a.prp, r.property, 64);
    a.len = r.size;
    a.fmt = fmt;
    a.arrayType = arrayType;
    a.almSystem = r.alarmSystem;
    a.genSeverity = r.severity;
    a.hiSeverity = r.severityHigh;
    a.loSeverity = r.severityLow;
    a.hiwarnSeverity = r.severityHighWarn;
    a.lowarnSeverity = r.severityLowWarn;
    a.valueMask = r.mask;
    // With a mask of 0, valueCheck stays 0 from calloc, and that is what sends evaluateElement to
    // the limits instead of the bit test.
    if (r.mask != 0) {
        char normal[65] = {};
        std::memcpy(normal, r.normal, 64);
        parseNormalValue(&a.valueNormal, &a.valueCheck, normal);
    }
    a.cntsThreshold = r.countThreshold;
    a.hiThreshold = r.high;
    a.loThreshold = r.low;
    a.hiwarnThreshold = r.highWarn;
    a.lowarnThreshold = r.lowWarn;
    defaultSeverities(a, false);
    AWSCodes& c = w->codes;
    c.code = r.alarmCode;
    c.codeHigh = r.alarmCodeHigh;
    c.codeHighWarn = r.alarmCodeHighWarn;
    c.codeLow = r.alarmCodeLow;
    c.codeLowWarn = r.alarmCodeLowWarn;
    std::memcpy(c.tagNormal, r.alarmTagNormal, 32);
    std::memcpy(c.tagHigh, r.alarmTagHigh, 32);
    std::memcpy(c.tagHighWarn, r.alarmTagHighWarn, 32);
    std::memcpy(c.tagLow, r.alarmTagLow, 32);
    std::memcpy(c.tagLowWarn, r.alarmTagLowWarn, 32);
    // Has to follow the tag copies, since it fills only the tags the row left empty.
    fillWatchTags(w);
    return w;
}

// Never answers less than 1, because surveyEntry divides the work area by this size.
int elementSize(int format)
{
    const int n = GetFormatSize(format);
    return n > 0 ? n : 1;
}

template <typename T>
T elementAt(const char* data, int i)
{
    T v;
    // Copying the bytes avoids reading a T through a pointer into a char buffer, which need not be
    // aligned for it.
    std::memcpy(&v, data + sizeof(T) * static_cast<size_t>(i), sizeof v);
    return v;
}

// An element of a reading as a number and as an integer for the bit tests.
double elementAsDouble(const char* data, int format, int i)
{
    switch (format) {
    case FMT_DOUBLE: return elementAt<double>(data, i);
    case FMT_FLOAT: return elementAt<float>(data, i);
    case FMT_INT64: return static_cast<double>(elementAt<int64_t>(data, i));
    case FMT_INT16: return elementAt<int16_t>(data, i);
    case FMT_BYTE: return elementAt<uint8_t>(data, i);
    case FMT_INT32: return elementAt<int32_t>(data, i);
    default: return 0;
    }
}

// Integer formats are read directly because a double holds whole numbers exactly only up to 2^53,
// and a 64-bit status word would lose low bits. Floating formats lose their fraction: 3.7 is
// tested as 3.
int64_t elementAsInteger(const char* data, int format, int i)
{
    switch (format) {
    case FMT_INT16: return elementAt<int16_t>(data, i);
    case FMT_BYTE: return elementAt<uint8_t>(data, i);
    case FMT_INT32: return elementAt<int32_t>(data, i);
    case FMT_INT64: return elementAt<int64_t>(data, i);
    default: return static_cast<int64_t>(elementAsDouble(data, format, i));
    }
}

void setTemplateTag(AlarmDefinition& row, const char* tag)
{
    // Clearing first removes the rest of a longer former tag. A tag of 32 characters fills the
    // field without a terminator.
    std::memset(row.ads.almTag, 0, sizeof row.ads.almTag);
    std::memcpy(row.ads.almTag, tag, strnlen(tag, 32));
}

// One element of a reading against the entry; the caller holds hAlmTblMutex.
// Returns whether it was out of bounds.
bool evaluateElement(AlmWatchEntry* w, ExportListEntry* e, int device, const char* data, int i)
{
    AWSStruct& a = w->aws;
    AWSCodes& c = w->codes;
    const double value = elementAsDouble(data, a.fmt, i);
    const int64_t integer = elementAsInteger(data, a.fmt, i);
    int code = 0;
    bool limits = a.valueCheck == 0;
    if (limits) {
        // The warning limit decides whether the value is out of bounds at all, and the high limit
        // only how far. With warning 80 and high 90, a value of 80 passes, 85 is a warning and 95
        // is high. A high limit below the warning limit therefore has no effect of its own.
        if (value > a.hiwarnThreshold) {
            // The template rows are shared by all entries, so this entry's system, severities and
            // tags are written into them before its alarm is raised. Rows 0 and 1 serve high and
            // high warning, 2 and 3 low and low warning, 4 the bit test.
            for (int row : {0, 1}) almErrTblADS[row].ads.almSystem = static_cast<int16_t>(a.almSystem);
            almErrTblADS[0].ads.almSeverity = static_cast<int16_t>(a.hiSeverity);
            almErrTblADS[1].ads.almSeverity = static_cast<int16_t>(a.hiwarnSeverity);
            const bool high = value > a.hiThreshold;
            // A high value without a codeHigh falls through to codeHighWarn, then to the general
            // code, and only then to the built-in 122. For a value in the warning range codeHigh
            // is passed over, and the last resort is 124.
            if (c.codeHigh && high) code = c.codeHigh;
            else if (c.codeHighWarn) code = c.codeHighWarn;
            else if (c.code) code = c.code;
            else code = high ? 122 : 124;
            if (c.tagHigh[0]) {
                setTemplateTag(almErrTblADS[0], c.tagHigh);
                setTemplateTag(almErrTblADS[1], c.tagHighWarn);
            }
        } else if (value < a.lowarnThreshold) {
            // The low side mirrors the high one: the warning limit is tested first, and the
            // built-in codes are 123 for low and 125 for low warning.
            for (int row : {2, 3}) almErrTblADS[row].ads.almSystem = static_cast<int16_t>(a.almSystem);
            almErrTblADS[2].ads.almSeverity = static_cast<int16_t>(a.loSeverity);
            almErrTblADS[3].ads.almSeverity = static_cast<int16_t>(a.lowarnSeverity);
            const bool low = value < a.loThreshold;
            if (c.codeLow && low) code = c.codeLow;
            else if (c.codeLowWarn) code = c.codeLowWarn;
            else if (c.code) code = c.code;
            else code = low ? 123 : 125;
            if (c.tagLow[0]) {
                setTemplateTag(almErrTblADS[2], c.tagLow);
                setTemplateTag(almErrTblADS[3], c.tagLowWarn);
            }
        }
    } else {
        // With mask 15 and normal value 3, a reading of 19 gives 19 & 15 = 3 and so equals the
        // normal value. A valueCheck of 1 accepts that as normal; any other non-zero check makes
        // the equal value the alarm.
        const bool equal = (integer & a.valueMask) == a.valueNormal;
        const bool normal = a.valueCheck == 1 ? equal : !equal;
        if (!normal) {
            almErrTblADS[4].ads.almSystem = static_cast<int16_t>(a.almSystem);
            almErrTblADS[4].ads.almSeverity = static_cast<int16_t>(a.genSeverity);
            code = c.code ? c.code : 103;
            if (c.tagNormal[0]) setTemplateTag(almErrTblADS[4], c.tagNormal);
        }
    }
    // A good element counts towards clearing every alarm this entry has on the device, since no
    // code is kept.
    if (code == 0) {
        clearWatchTableAlarm(w, device, 0);
        return false;
    }
    // The counter belongs to the entry, not to a device or element. With a threshold of 2 the
    // third bad element raises the alarm, be it in three successive readings or within a single
    // one. Until then nothing is raised and nothing is cleared.
    ++a.cnts;
    if (a.cnts > a.cntsThreshold) {
        char name[8] = {};
        std::memcpy(name, e->localName, 6);
        if (limits) {
            // The alarm carries the value as a float for limits and as a 32-bit integer for the
            // bit test, whatever the format of the property.
            const float f = static_cast<float>(value);
            _setAlarm(name, device, static_cast<uint32_t>(code), nullptr, &f, kAlmNew, w, nullptr);
        } else {
            const int32_t n = static_cast<int32_t>(integer);
            _setAlarm(name, device, static_cast<uint32_t>(code), nullptr, &n, kAlmNew, w, nullptr);
        }
        // Counts down the entry's other alarms on this device. When a value climbs from the
        // warning into the high range, 124 starts to clear while 122 is kept.
        clearWatchTableAlarm(w, device, code);
    }
    return true;
}

void surveyEntry(AlmWatchEntry* w)
{
    AWSStruct& a = w->aws;
    char module[8] = {};
    std::memcpy(module, a.eqm, 6);
    ExportListEntry* e = server::getExportListItem(module);
    if (e == nullptr || e->eqmFunction == nullptr || e->thread.idle.load()) return;
    char dev[65] = {}, prp[65] = {};
    std::memcpy(dev, a.dev, 64);
    std::memcpy(prp, a.prp, 64);
    const int device = server::GetDeviceNumber(module, dev);
    if (device < 0) {
        if (almdbg.load()) dbglog("LAS: %.64s is not a registered device", dev);
        return;
    }
    // A negative threshold switches the entry off before its module is called; alarms it already
    // has are left as they are.
    if (a.cntsThreshold < 0) return;
    bool evaluate = true;
    if (w->filter != nullptr) {
        const bool holds = filterHolds(w->filter);
        if (almdbg.load() > 1)
            dbglog("LAS: %.6s/%.64s[%.64s] : filter is %s", module, dev, prp, holds ? "valid" : "not valid");
        // A filter that does not hold stops the evaluation only if its alternate severity is
        // negative. With one of 0 or more the property is still read and tested.
        if (!holds && filterAlternateSeverity(w->filter) < 0) evaluate = false;
    }
    std::vector<char> buffer;
    int count = 0;
    if (evaluate) {
        // Each reading is bounded by the server's work area.
        const int size = elementSize(a.fmt);
        int len = a.len > 0 ? a.len : 1;
        // The reading is cut to what fits the work area: 4096 bytes hold 512 elements of 8 bytes.
        // If not even one element fits, the entry is passed over.
        const int room = tmpWorkAreaSize.load() / size;
        if (len > room) len = room;
        if (len <= 0) return;
        buffer.assign(static_cast<size_t>(len) * static_cast<size_t>(size), 0);
        // A read as the caller "LOCAL_ALARM", whom the module may ask about.
        server::LocalCall local(e, server::GetPropertyListStruct(module, prp, dev), dev, prp, "LOCAL_ALARM", ACC_READ);
        server::ContractListEntry& c = local.contract;
        c.c.sizeOut = len;
        c.c.formatOut = static_cast<uint8_t>(a.fmt % 256);
        c.c.formatIn = static_cast<uint8_t>(FMT_NULL % 256);
        DTYPE out{};
        out.elementCount = len;
        out.format = static_cast<int16_t>(a.fmt);
        out.data = buffer.data();
        DTYPE in{};
        in.format = FMT_NULL;
        const int code = server::callEqm(&c, dev, prp, &out, &in, 1);
        if (code != 0) {
            if (almdbg.load()) dbglog("LAS: %6s/%.64s[%.64s] : <%d> %.32s", module, dev, prp, code, cc2str(code));
            return;
        }
        // The count was preset to len, so a module that leaves it alone is taken to have filled
        // everything. A count of 0 or less, or above len, is also replaced by len, which keeps the
        // loop below inside the buffer.
        count = out.elementCount > 0 && out.elementCount <= len ? out.elementCount : len;
    }
    // Taken only after the module has answered, so that a slow equipment function does not hold up
    // users of the alarm lists. If the lock is not had within one tick, this reading is dropped
    // without touching alarms or counter.
    AlmLock lock(1);
    if (lock.code != 0) return;
    // The elements of a reading of len elements belong one to a device, or
    // all to the entry's device; a module that answers fewer elements
    // leaves the rest unread.
    const int len = a.len > 0 ? a.len : 1;
    // Judged by the length configured, not by the count read. A length of 10 on a module of 10
    // devices gives element 3 to device 3; on a module of 20 devices all ten elements go to the
    // entry's device, unless the type is AT_CHANNEL.
    const bool perDevice = a.arrayType == AT_CHANNEL || (a.arrayType != AT_SPECTRUM && len == e->numDevices);
    if (!evaluate) {
        // Without readings the entry's alarms clear on every device it
        // covers.
        if (!perDevice) clearWatchTableAlarm(w, device, 0);
        for (int d = 0; perDevice && d < len && d < e->numDevices; ++d) clearWatchTableAlarm(w, d, 0);
        return;
    }
    bool any = false;
    for (int i = 0; i < count; ++i) {
        const int d = perDevice ? i : device;
        if (d < 0 || d >= e->numDevices || e->devices[d].reserved) continue;
        // The call stands before any, because the other order would skip the remaining elements
        // after the first bad one.
        any = evaluateElement(w, e, d, buffer.data(), i) || any;
    }
    // Only a reading without a single bad element starts the count anew, so bad readings must
    // follow each other to pass the threshold. One good element among bad ones does not reset it.
    if (!any) a.cnts = 0;
}

} // namespace

// Gives each empty tag a text made from the property name. The precisions leave room for the
// wording: 23 characters plus " invalid" are 31, so a built tag keeps a terminating zero in its 32
// bytes. High and low warnings get the same text.
void fillWatchTags(AlmWatchEntry* w)
{
    const std::string prp = fieldText(w->aws.prp, 64);
    auto fill = [&](char* tag, const char* format) {
        if (tag[0]) return;
        char text[64];
        std::snprintf(text, sizeof text, format, prp.c_str());
        std::memset(tag, 0, 32);
        std::memcpy(tag, text, strnlen(text, 32));
    };
    fill(w->codes.tagNormal, "%.23s invalid");
    fill(w->codes.tagHigh, "%.22s too high");
    fill(w->codes.tagHighWarn, "%.20s near limit");
    fill(w->codes.tagLow, "%.23s too low");
    fill(w->codes.tagLowWarn, "%.20s near limit");
}

// Adds an alarm definition to the entry's module for each code above 0, copied from the built-in
// row of the same kind. The tags must have been filled before. The caller holds hAlmTblMutex.
void addWatchDefinitions(const AlmWatchEntry* w, const char* filter)
{
    char module[8] = {};
    std::memcpy(module, w->aws.eqm, 6);
    const struct {
        int code;
        int row;
        const char* tag;
    } kinds[] = {{w->codes.code, 4, w->codes.tagNormal},       {w->codes.codeHigh, 0, w->codes.tagHigh},
                 {w->codes.codeHighWarn, 1, w->codes.tagHighWarn}, {w->codes.codeLow, 2, w->codes.tagLow},
                 {w->codes.codeLowWarn, 3, w->codes.tagLowWarn}};
    for (const auto& k : kinds) {
        if (k.code <= 0) continue;
        ADSStruct ads = almErrTblADS[k.row].ads;
        // Codes below 512 leave the almCode of the copied row in place; from 512 on the entry's
        // own code replaces it.
        if (k.code >= 512) ads.almCode = k.code;
        std::memset(ads.almTag, 0, sizeof ads.almTag);
        std::memcpy(ads.almTag, k.tag, strnlen(k.tag, 32));
        appendAlarmDefinition(module, &ads, filter);
    }
}

// Tells whether a row is already listed, by its names, general severity, system, general code,
// mask and length. Limits, filter and tags are not compared, so a row that differs only in its
// HIGH value counts as a duplicate and is dropped by takeWatchRows.
int isInWatchTable(const AlmWatchEntry* x)
{
    for (const AlmWatchEntry* w = almWatchList; w != nullptr; w = w->next)
        if (sameEntryKey(w, x->aws.eqm, x->aws.dev, x->aws.prp) && w->aws.genSeverity == x->aws.genSeverity &&
            w->aws.almSystem == x->aws.almSystem && w->codes.code == x->codes.code &&
            w->aws.valueMask == x->aws.valueMask && w->aws.len == x->aws.len)
            return 1;
    return 0;
}

namespace {

// Watch rows of a file or of fec.xml into the list, each row once.
void takeWatchRows(const AlmWatchRecord* rows, int n)
{
    AlmLock lock(100);
    for (int i = 0; i < n; ++i) {
        AlmWatchEntry* w = entryOfRow(rows[i]);
        if (w == nullptr) continue;
        // Tested before the filter is parsed, while the new entry still owns nothing else and a
        // plain free releases all of it.
        if (isInWatchTable(w)) {
            std::free(w);
            continue;
        }
        char filter[257] = {};
        std::memcpy(filter, rows[i].filter, 256);
        w->filter = filter[0] ? ::getFilterLinkFromParsableString(filter) : nullptr;
        addWatchDefinitions(w, filter[0] ? filter : nullptr);
        pushEntry(w);
    }
}

} // namespace

// Loads the watch entries for a module and answers 0 or an error code. With fec.xml present that
// is the only source; otherwise the module's own almwatch.csv is tried first and the common one in
// the home directory second.
int GetAlarmWatchTable(const char* module)
{
    if (server::gKospConfigurationCoded.load()) return 38;
    feclog("ALM: check for watch table for equipment module %.6s", module);
    if (void* list = hooks::fecInfoList()) {
        // fec.xml holds the watch entries of every module: read once.
        if (gWatchTableRead.exchange(1)) {
            feclogEx(0, "ALM: watch file : %.32s", "found");
            return 0;
        }
        AlmWatchRecord* rows = nullptr;
        // A negative answer is an error code with its sign turned: -20 would be returned as 20. An
        // answer of 0 rows is a success.
        const int n = populateAWS(gFecName, static_cast<XMLList*>(list), &rows);
        if (n > 0) takeWatchRows(rows, n);
        std::free(rows);
        feclogEx(0, "ALM: watch file : %.32s", n >= 0 ? "found" : cc2str(-n));
        return n >= 0 ? 0 : -n;
    }
    char home[256];
    kosp::detail::copyFecHome(home, sizeof home);
    char dir[300];
    std::snprintf(dir, sizeof dir, "%s%.6s%c", home, module, '/');
    void* storage = nullptr;
    int code = csvReadFile(dir, "almwatch.csv", &gWatchDb, &storage);
    // The common file is tried only on code 42 from the module's file, and only while no watch
    // file has been read yet. It may hold rows for several modules, so one reading of it does for
    // all.
    if (code == 42 && !gWatchTableRead.load() && !ignoreCommonDbFiles.load()) {
        storage = nullptr;
        code = csvReadFile(home[0] ? home : nullptr, "almwatch.csv", &gWatchDb, &storage);
    }
    if (code == 0) {
        gWatchTableRead.store(1);
        takeWatchRows(static_cast<const AlmWatchRecord*>(gWatchDb.storage), gWatchDb.recordsRead);
    }
    // The entries hold copies of the row data, so the rows can go. The pointer is reset because
    // gWatchDb is static and serves the next module as well.
    std::free(gWatchDb.storage);
    gWatchDb.storage = nullptr;
    feclogEx(0, "ALM: watch file : %.32s", code == 0 ? "found" : cc2str(code));
    return code;
}

// Adds one entry from the application and answers 20 for a null argument, 2 for a format that is
// not allowed and 74 when memory is short. Unlike takeWatchRows it does not look for duplicates,
// so a second call with the same names adds a second entry.
int AppendAlarmWatchTable(const char* module, const char* property, const char* device, int size, int format,
                          int arrayType, int severity, int alarmSystem, const AlarmWatchSettings* s)
{
    int code = 0;
    AlmWatchEntry* w = nullptr;
    if (module == nullptr || property == nullptr || device == nullptr || s == nullptr) code = 20;
    else if (!isAllowedAlarmValueFormat(format) || format == FMT_NULL) code = 2;
    else if ((w = static_cast<AlmWatchEntry*>(std::calloc(1, sizeof(AlmWatchEntry)))) == nullptr) code = 74;
    if (code == 0) {
        AWSStruct& a = w->aws;
        std::strncpy(a.eqm, module, 8);
        kosp::detail::copy_fixed(a.dev, 64, device);
        kosp::detail::copy_fixed(a.prp, 64, property);
        a.len = size;
        // Brings the format into the range from 512 to 767, whether or not the caller included
        // that base: 5 and 517 are both stored as 517.
        a.fmt = format % 256 + 512;
        a.arrayType = arrayType;
        a.genSeverity = severity;
        a.almSystem = alarmSystem;
        a.cntsThreshold = s->cntsThreshold;
        a.hiSeverity = s->hiSeverity;
        a.hiwarnSeverity = s->hiwarnSeverity;
        a.loSeverity = s->loSeverity;
        a.lowarnSeverity = s->lowarnSeverity;
        defaultSeverities(a, true);
        if (s->mask != 0) {
            a.valueMask = s->mask;
            a.valueNormal = s->normal;
            // Either sign selects the bit test in evaluateElement: 1 demands the normal value, -1
            // raises the alarm on it.
            a.valueCheck = s->notEqual ? -1 : 1;
        }
        a.hiThreshold = s->hiThreshold;
        a.hiwarnThreshold = s->hiwarnThreshold;
        a.loThreshold = s->loThreshold;
        a.lowarnThreshold = s->lowarnThreshold;
        w->codes.code = s->code;
        w->codes.codeHigh = s->codeHigh;
        w->codes.codeHighWarn = s->codeHighWarn;
        w->codes.codeLow = s->codeLow;
        w->codes.codeLowWarn = s->codeLowWarn;
        fillWatchTags(w);
        AlmLock lock(100);
        pushEntry(w);
        addWatchDefinitions(w, nullptr);
    }
    feclog("LAS: append %.6s/%.64s[%.64s] to alarm watch table : %.32s", module ? module : "", device ? device : "",
           property ? property : "", cc2str(code));
    return code;
}

// Replaces the filter of an entry, or removes it when the text is null or empty. Only the first
// match is changed, which among entries of the same names is the one added last. Code 70 means the
// text did not parse and 12 that no entry matched; both leave the old filter in force.
int ApplyAlarmWatchFilter(const char* module, const char* property, const char* device, const char* filter)
{
    if (module == nullptr || property == nullptr || device == nullptr) return 20;
    FilterLink* parsed = nullptr;
    if (filter != nullptr && filter[0]) {
        parsed = ::getFilterLinkFromParsableString(filter);
        if (parsed == nullptr) return 70;
    }
    char eqm[8] = {};
    kosp::detail::copy_fixed(eqm, 8, module);
    AlmLock lock(100);
    AlmWatchEntry* w = almWatchList;
    while (w != nullptr && !sameEntryKey(w, eqm, device, property)) w = w->next;
    if (w == nullptr) {
        // No entry took the parsed filter over, so it has to be given back here.
        if (parsed != nullptr) ::rmvFilterLink(parsed);
        return 12;
    }
    char note[300];
    if (parsed != nullptr) {
        // The entry lets its former filter go; the new one was taken for it
        // even when it is the same filter.
        if (w->filter != nullptr) ::rmvFilterLink(w->filter);
        w->filter = parsed;
        const FilterComparison* first = parsed->comparisons;
        while (first != nullptr && first->next != nullptr) first = first->next;
        std::snprintf(note, sizeof note, "apply filter %.192s %.64s", parsed->devName, first != nullptr ? first->text : "");
    } else {
        if (w->filter != nullptr) ::rmvFilterLink(w->filter);
        w->filter = nullptr;
        std::snprintf(note, sizeof note, "remove any applied filters");
    }
    feclog("LAS: %.6s/%.64s[%.64s] -> %s", module, device, property, note);
    return 0;
}

// Runs one survey round. It does nothing while ServerWaiting is set, and gives the wait's code
// when the kernel mutex is not had within a tick, so that round is simply missed.
int checkAlarmsInWatchTable()
{
    if (ServerWaiting.load() != 0) return 0;
    const int rc = WaitForMutex(hSystemKernelMutex, gSystemTick);
    if (rc != 0) return rc;
    for (AlmWatchEntry* w = almWatchList; w != nullptr; w = w->next) surveyEntry(w);
    ReleaseSystemMutex(hSystemKernelMutex);
    return 0;
}

// Moves the entry's alarms on a device towards termination, except those with codeKept; 0 keeps
// none. An alarm qualifies when this entry raised it and its code is a built-in watch code or one
// of the entry's own. The caller holds hAlmTblMutex.
void clearWatchTableAlarm(AlmWatchEntry* w, int device, int codeKept)
{
    if (!AlarmServerInitialized.load() || w == nullptr) return;
    char module[8] = {};
    std::memcpy(module, w->aws.eqm, 6);
    ExportListEntry* e = server::getExportListItem(module);
    if (e == nullptr || e->devices == nullptr || device < 0 || device >= e->numDevices || e->devices[device].reserved)
        return;
    const int own[] = {w->codes.code, w->codes.codeHigh, w->codes.codeHighWarn, w->codes.codeLow, w->codes.codeLowWarn};
    for (int c : own)
        if (c == 21) {
            for (AlmTblEntry* a = e->devices[device].alarms; a != nullptr; a = a->next) a->clearCount = 128;
            return;
        }
    for (AlmTblEntry* a = e->devices[device].alarms; a != nullptr; a = a->next) {
        if (a->watch != w) continue;
        const int low = static_cast<int>(a->codeWord & 0xffff);
        if (low == codeKept) continue;
        bool match = low == 103 || low == 122 || low == 123 || low == 124 || low == 125;
        for (int c : own) match = match || (c > 0 && c == low);
        if (!match) continue;
        // Rises by one a call and stops at 128: 126 becomes 127, 127 becomes 128, and 128 stays,
        // so the 8-bit count cannot wrap to 0.
        a->clearCount = a->clearCount >= 127 ? 128 : static_cast<uint8_t>(a->clearCount + 1);
    }
}

// Counts down the alarms of one code that belong to the given entry; a null entry selects alarms
// without a watch entry. Code 21 instead marks all alarms of the device with 128 at once. The
// caller holds hAlmTblMutex.
void lasClearAlarm(const char* module, int device, int code, AlmWatchEntry* entry)
{
    if (!AlarmServerInitialized.load()) return;
    ExportListEntry* e = server::getExportListItem(module);
    if (e == nullptr || e->devices == nullptr || device < 0 || device >= e->numDevices || e->devices[device].reserved)
        return;
    for (AlmTblEntry* a = e->devices[device].alarms; a != nullptr; a = a->next) {
        if (code == 21) {
            a->clearCount = 128;
            continue;
        }
        if (a->watch != entry || static_cast<int>(a->codeWord & 0xffff) != code) continue;
        a->clearCount = a->clearCount >= 127 ? 128 : static_cast<uint8_t>(a->clearCount + 1);
    }
}

// Writes the entries of one module, or of all when the name is null or empty, as a CSV file with
// the columns of the watch file. Answers 21 when the file cannot be opened.
int dumpAlarmWatchManifest(const char* module, int debug)
{
    const bool any = module == nullptr || module[0] == 0;
    AlmLock lock(3);
    bool has = false;
    for (const AlmWatchEntry* w = almWatchList; w != nullptr && !has; w = w->next)
        has = any || std::strncmp(w->aws.eqm, module, 6) == 0;
    // Looked up before opening, so a module without entries gets no file and an existing one is
    // not overwritten.
    if (!has) return 0;
    std::FILE* f = server::getMfFile(any ? nullptr : module, "w", "almwatchmf.csv");
    if (f == nullptr) return 21;
    std::fprintf(f, "LocalName, DeviceName, Property, Size, Format, Severity, SeverityHigh, SeverityLow, "
                    "SeverityHighWarn, SeverityLowWarn, AlarmSystem, Mask, Normal, CountThreshold, High, Low, "
                    "HighWarn, LowWarn, AlarmCode, AlarmCodeHigh, AlarmCodeHighWarn, AlarmCodeLow, AlarmCodeLowWarn, "
                    "AlarmTagNormal, AlarmTagHigh, AlarmTagHighWarn, AlarmTagLow, AlarmTagLowWarn, Filter\n");
    for (const AlmWatchEntry* w = almWatchList; w != nullptr; w = w->next) {
        if (!any && std::strncmp(w->aws.eqm, module, 6) != 0) continue;
        const AWSStruct& a = w->aws;
        const AWSCodes& c = w->codes;
        char filter[256];
        getAlarmFilterString(w->filter, filter);
        std::fprintf(f,
                     "%s, %s, %s, %d, %s, %d, %d, %d, %d, %d, %d, %d, %d, %d, %f, %f, %f, %f, %d, %d, %d, %d, %d, %s, "
                     "%s, %s, %s, %s, %.256s\n",
                     fieldText(a.eqm, 6).c_str(), fieldText(a.dev, 64).c_str(), fieldText(a.prp, 64).c_str(), a.len,
                     itof(a.fmt), a.genSeverity, a.hiSeverity, a.loSeverity, a.hiwarnSeverity, a.lowarnSeverity,
                     a.almSystem, a.valueMask, a.valueNormal, a.cntsThreshold, static_cast<double>(a.hiThreshold),
                     static_cast<double>(a.loThreshold), static_cast<double>(a.hiwarnThreshold),
                     static_cast<double>(a.lowarnThreshold), c.code, c.codeHigh, c.codeHighWarn, c.codeLow,
                     c.codeLowWarn, fieldText(c.tagNormal, 32).c_str(), fieldText(c.tagHigh, 32).c_str(),
                     fieldText(c.tagHighWarn, 32).c_str(), fieldText(c.tagLow, 32).c_str(),
                     fieldText(c.tagLowWarn, 32).c_str(), filter);
    }
    std::fclose(f);
    if (debug) dbglog("local alarm watch info written");
    return 0;
}

int dumpEqmAlmWatch(const char* module)
{
    outputEqmAlmWatch(module);
    return 0;
}

// Lists the entries on the console. The warning limit is printed before the outer one on both
// sides. Module names match here without regard to case, unlike in the manifest.
void outputEqmAlmWatch(const char* module)
{
    const bool all = module == nullptr || module[0] == 0;
    ttyoutput(" Registered Alarm Watch Records for %.16s", all ? "ALL modules" : module);
    const int lock = WaitForMutex(hAlmTblMutex, 3 * gSystemTick);
    for (const AlmWatchEntry* w = almWatchList; w != nullptr; w = w->next) {
        if (!all && strncasecmp(w->aws.eqm, module, 6) != 0) continue;
        ttyoutput(" %.64s %.64s : %d %.16s values (hi: %g %g; lo: %g %g; norm: %d)", w->aws.prp, w->aws.dev,
                  w->aws.len, itof(w->aws.fmt), static_cast<double>(w->aws.hiwarnThreshold),
                  static_cast<double>(w->aws.hiThreshold), static_cast<double>(w->aws.lowarnThreshold),
                  static_cast<double>(w->aws.loThreshold), w->aws.valueNormal);
        if (w->filter != nullptr) {
            char text[400];
            ttyoutput("    filter: %s", filterListingText(w->filter, text, sizeof text));
        }
    }
    if (lock == 0) ReleaseSystemMutex(hAlmTblMutex);
}

// Releases all entries with their filters. Alarms that still point to an entry must not be used
// with it afterwards.
void freeAlmMemory()
{
    feclog("freeing alarm watch table (%d records)", nAlmWatchList.exchange(0));
    AlmWatchEntry* w = almWatchList;
    almWatchList = nullptr;
    while (w != nullptr) {
        // Read before the entry is freed, since the link lies inside it.
        AlmWatchEntry* next = w->next;
        if (w->filter != nullptr) ::rmvFilterLink(w->filter);
        std::free(w);
        w = next;
    }
    // Lets the next GetAlarmWatchTable call read fec.xml or the common file again.
    gWatchTableRead.store(0);
    resetBuiltInDefinitions();
}

} // namespace kosp::alarms
