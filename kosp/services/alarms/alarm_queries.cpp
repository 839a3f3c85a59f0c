/*
 * Turns a module's alarms, alarm definitions, filters and watch entries into the records a peer
 * asks for, and applies the changes a peer writes. Handlers open a stock call, refuse unfit
 * formats, tags and sizes with a completion code, carry out a write before they build the reply,
 * and finish the call once the reply is in place. The prep functions between them and the lists
 * convert the in-memory structs to or from the record layout named by a tag. Alarm reads share the
 * collapse state: above the collapse window one summary record replaces the list, until a later
 * read clears the pending mark.
 */
#include "kosp/services/alarms/alarm_queries.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/client/filter_links.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/convert.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/string_convert.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/model.h"
#include "kosp/services/alarms/alarm_definitions.h"
#include "kosp/services/alarms/alarm_watch.h"
#include "kosp/services/stock/stock_detail.h"

namespace kosp::alarms {

using server::DeviceListEntry;
using stock::StockCall;

namespace {

// Zeroes the whole field first, so a short text leaves no old bytes behind it in a record that
// goes out. The read is bounded by both most and the field size, so text may itself be a fixed
// field without a terminator. A text that fills the field leaves it without one too: 32 characters
// in a 32-byte field are followed by no zero.
template <size_t N>
void putText(char (&field)[N], const char* text, size_t most = N)
{
    std::memset(field, 0, N);
    const size_t n = strnlen(text, most < N ? most : N);
    std::memcpy(field, text, n);
}


// A text read from a peer's field: within the field, and refused (false)
// when it holds a control character.
bool cleanField(const char* field, size_t n)
{
    // Stops at the first zero byte, so what follows the text is not examined. The cast matters:
    // where char is signed, a byte such as 0xC4 would compare as negative and be refused as a
    // control character.
    for (size_t i = 0; i < n && field[i]; ++i)
        if (static_cast<unsigned char>(field[i]) < 0x20 || field[i] == 0x7f) return false;
    return true;
}


// Tests the bit of value 2 alone, so an access of 3 (read and write) counts as a write and an
// access of 1 does not.
bool isWrite(const StockCall& call) { return (call.access & 2) != 0; }

// The served contract, for the checks of its callers.
struct Serving {
    // Sets tAlarmContract for the lifetime of the object. The destructor resets it on every return
    // path, so a handler that leaves early with an error code leaves no stale contract pointer for
    // the next call.
    explicit Serving(ContractListEntry* c) { tAlarmContract = c; }
    ~Serving() { tAlarmContract = nullptr; }
};

} // namespace

// --- Conversions ---

void prepOutgoingAMS(void* out, const ALMSStruct* in, const char* tag, int count)
{
    // The tag picks the layout, and any tag other than AMSr5 and AMSr4 gets the oldest one, so the
    // caller must have refused unknown tags and sized out for count records of that layout.
    for (int i = 0; i < count; ++i) {
        const ALMSStruct& r = in[i];
        if (std::strcmp(tag, "AMSr5") == 0) {
            std::memcpy(static_cast<ALMSStruct*>(out) + i, &r, sizeof r);
        } else if (std::strcmp(tag, "AMSr4") == 0) {
            // The record is built in a zeroed local and then copied, so the output buffer needs no
            // particular alignment and fields not set here go out as zero.
            AMS4Struct o{};
            std::memcpy(o.server, r.server, 32);
            std::memcpy(o.device, r.device, 64);
            // This layout has a tag field of 32 bytes, so a longer tag is cut there and then has
            // no terminator; a reader must bound it by the field size.
            std::memcpy(o.almTag, r.almTag, 32);
            o.almCode = r.almCode;
            o.almTime = r.almTime;
            o.almTimeUSec = r.almTimeUSec;
            o.almStart = r.almStart;
            o.almStartUSec = r.almStartUSec;
            o.almMask = r.almMask;
            std::memcpy(o.almData, r.almData, 64);
            o.almDataFormat = r.almDataFormat;
            o.almDataLen = r.almDataLen;
            o.almSeverity = r.almSeverity;
            o.almDescriptor = r.almDescriptor;
            o.almSystem = r.almSystem;
            o.almOscWindow = r.almOscWindow;
            o.almOscPinned = r.almOscPinned;
            std::memcpy(static_cast<AMS4Struct*>(out) + i, &o, sizeof o);
        } else {
            // The oldest layout has no start time, microseconds or oscillation fields. Names and
            // tag are cut to 16 bytes and the data to its first 6 bytes, while almDataFormat and
            // almDataLen are copied unchanged.
            AMS3Struct o{};
            std::memcpy(o.server, r.server, 16);
            std::memcpy(o.device, r.device, 16);
            std::memcpy(o.almTag, r.almTag, 16);
            o.almCode = r.almCode;
            o.almTime = r.almTime;
            o.almMask = r.almMask;
            std::memcpy(o.almData, r.almData, 6);
            o.almDataFormat = r.almDataFormat;
            o.almDataLen = r.almDataLen;
            o.almSeverity = r.almSeverity;
            o.almDescriptor = r.almDescriptor;
            o.almSystem = r.almSystem;
            std::memcpy(static_cast<AMS3Struct*>(out) + i, &o, sizeof o);
        }
    }
}

void prepIncomingAMRB(AlarmRequestBlock* out, const void* in) { std::memcpy(out, in, sizeof *out); }

// Walks the linked list from d and returns how many records were written, which is below count
// when the list ends first. The caller keeps the list from changing meanwhile and has checked the
// tag, since any tag other than ADSr5 and ADSr4 is written in the oldest layout.
int prepOutgoingADS(void* out, const AlarmDefinition* d, const char* tag, int count)
{
    int i = 0;
    for (; d != nullptr && i < count; d = d->next, ++i) {
        const ADSStruct& a = d->ads;
        if (std::strcmp(tag, "ADSr5") == 0) {
            std::memcpy(static_cast<ADSStruct*>(out) + i, &a, sizeof a);
        } else if (std::strcmp(tag, "ADSr4") == 0) {
            ADS4Struct o{};
            std::memcpy(o.almTag, a.almTag, 32);
            o.almCode = a.almCode;
            o.almMask = a.almMask;
            o.almSystem = a.almSystem;
            o.almSeverity = a.almSeverity;
            o.almDataFormat = a.almDataFormat;
            o.almDataLen = a.almDataLen;
            o.almOscWindow = a.almOscWindow;
            o.almOscPinned = a.almOscPinned;
            std::memcpy(o.almText, a.almText, 64);
            std::memcpy(o.devText, a.devText, 64);
            std::memcpy(o.dataText, a.dataText, 64);
            std::memcpy(o.url, a.url, 128);
            std::memcpy(static_cast<ADS4Struct*>(out) + i, &o, sizeof o);
        } else {
            // Here the texts shrink to 40, 38, 40 and 40 bytes and the tag to 16. The oscillation
            // settings have no field in this layout and are dropped.
            ADS3Struct o{};
            std::memcpy(o.almTag, a.almTag, 16);
            o.almCode = a.almCode;
            o.almMask = a.almMask;
            o.almSeverity = a.almSeverity;
            o.almDataFormat = a.almDataFormat;
            o.almDataLen = a.almDataLen;
            std::memcpy(o.almText, a.almText, 40);
            std::memcpy(o.devText, a.devText, 38);
            o.almSystem = a.almSystem;
            std::memcpy(o.dataText, a.dataText, 40);
            std::memcpy(o.url, a.url, 40);
            std::memcpy(static_cast<ADS3Struct*>(out) + i, &o, sizeof o);
        }
    }
    return i;
}

// Returns 0, or 62 for a tag it can't read, in which case out is untouched. Only the two newer
// layouts can be written by a peer; the oldest one is for output alone.
int prepIncomingADS(const void* in, const char* tag, ADSStruct* out)
{
    if (std::strcmp(tag, "ADSr5") == 0) {
        std::memcpy(out, in, sizeof *out);
        return 0;
    }
    if (std::strcmp(tag, "ADSr4") != 0) return 62;
    ADS4Struct r;
    std::memcpy(&r, in, sizeof r);
    *out = ADSStruct{};
    // The texts of this layout are shorter than the fields of ADSStruct for the tag and almText.
    // As out was cleared just before, a tag that fills all 32 bytes is still followed by zeros.
    std::memcpy(out->almTag, r.almTag, 32);
    out->almCode = r.almCode;
    out->almMask = r.almMask;
    out->almSystem = r.almSystem;
    out->almSeverity = r.almSeverity;
    out->almDataFormat = r.almDataFormat;
    out->almDataLen = r.almDataLen;
    out->almOscWindow = r.almOscWindow;
    out->almOscPinned = r.almOscPinned;
    std::memcpy(out->almText, r.almText, 64);
    std::memcpy(out->devText, r.devText, 64);
    std::memcpy(out->dataText, r.dataText, 64);
    std::memcpy(out->url, r.url, 128);
    return 0;
}

// Returns the number of entries written, or -62 for an unknown tag: the sign keeps an error apart
// from a count. The caller holds the alarm lock while the list is walked.
int prepOutgoingAWS(void* out, const AlmWatchEntry* w, const char* tag, int count)
{
    const bool r5 = std::strcmp(tag, "AWSr5") == 0;
    if (!r5 && std::strcmp(tag, "AWSr4") != 0) return -62;
    int i = 0;
    for (; w != nullptr && i < count; w = w->next, ++i) {
        if (!r5) {
            std::memcpy(static_cast<AWSStruct*>(out) + i, &w->aws, sizeof(AWSStruct));
            continue;
        }
        // The longer layout adds the codes and the filter to the plain watch record. The filter is
        // kept as a link structure in the entry, so it has to be turned back into text for each
        // record.
        AWLQSStruct o{};
        o.aws = w->aws;
        o.codes = w->codes;
        getAlarmFilterString(w->filter, o.filter);
        std::memcpy(static_cast<AWLQSStruct*>(out) + i, &o, sizeof o);
    }
    return i;
}

// Returns a positive code, unlike its outgoing counterpart, as it has no count to report. An AWSr4
// record fills only the aws part, so the codes and the filter stay at the cleared values set for
// each element.
int prepIncomingAWS(const void* in, AWLQSStruct* out, const char* tag, int count)
{
    const bool r5 = std::strcmp(tag, "AWSr5") == 0;
    if (!r5 && std::strcmp(tag, "AWSr4") != 0) return 62;
    for (int i = 0; i < count; ++i) {
        out[i] = AWLQSStruct{};
        if (r5) std::memcpy(out + i, static_cast<const AWLQSStruct*>(in) + i, sizeof(AWLQSStruct));
        else std::memcpy(&out[i].aws, static_cast<const AWSStruct*>(in) + i, sizeof(AWSStruct));
    }
    return 0;
}

// Writes one record per definition, also for those without a filter, so a reader can pair the
// records with the definitions by alarm code.
int prepOutgoingAlmFilter(void* out, const AlarmDefinition* d, int count)
{
    int i = 0;
    for (; d != nullptr && i < count; d = d->next, ++i) {
        FilterStruct o{};
        o.FilterIdx = d->ads.almCode;
        getAlarmFilterString(d->filter, o.FilterLink);
        std::memcpy(static_cast<FilterStruct*>(out) + i, &o, sizeof o);
    }
    return i;
}

void prepIncomingAlmFilter(const void* in, FilterStruct* out) { std::memcpy(out, in, sizeof *out); }

// --- The alarm list ---

void fillAlarmRecord(ALMSStruct* r, ExportListEntry* e, int device, const AlmTblEntry* a, int severity)
{
    *r = ALMSStruct{};
    // The code word carries flag bits beside the alarm code. The flags decide how device, system
    // and code are reported, so the whole word is kept next to the bare code.
    const uint32_t cw = a->codeWord;
    const int code = alarmCodeOf(cw);
    const std::string srv = fieldText(e->exportName, 32);
    putText(r->server, srv.c_str());
    const DeviceListEntry& d = e->devices[device];
    // Large enough for the longest form: 31 characters of context, a slash and 32 of the server
    // name make 64. The record field also holds 64, so such a name fills it without a terminator.
    char device64[80];
    // The order of the cases matters: a server alarm wins over a link or indexed one, and the
    // device's own name is used only when none of these apply. An unnamed device 3 is reported as
    // "DEVICE 3".
    if (cw & kCwServer) std::snprintf(device64, sizeof device64, "%.31s/%.32s", e->context, srv.c_str());
    else if ((cw & (kCwLink | kCwIndexed)) || cw == 21) std::snprintf(device64, sizeof device64, "%s", srv.c_str());
    else if (d.name == nullptr || d.name[0] == 0) std::snprintf(device64, sizeof device64, "DEVICE %d", device);
    else std::snprintf(device64, sizeof device64, "%.64s", d.name);
    putText(r->device, device64);
    int dataLength = a->dataLength;
    const AlarmDefinition* def = getAlarmDefinition(e, cw);
    if (def != nullptr) {
        const ADSStruct& ads = def->ads;
        // A tag stored with the alarm itself takes precedence over the definition's tag.
        std::string tag = a->tag != nullptr ? fieldText(a->tag, 64) : fieldText(ads.almTag, 64);
        // Watch alarms with a completion code share their tag with other properties, so the
        // property name is put in front. At most 21 characters of it, a space and 30 of the tag
        // make 52, which fits the 64-byte field; a longer tag goes to the other branch and stays
        // as it is.
        if (a->watch != nullptr && code < kNumCompletionCodes && tag.size() <= 30) {
            char text[80];
            std::snprintf(text, sizeof text, "%.21s %.30s", fieldText(a->watch->aws.prp, 64).c_str(), tag.c_str());
            tag = text;
            dataLength = 64;
        } else {
            // The expected size comes from the definition, for example 4 bytes times 10 elements
            // is 40. It's only a wish at this point: the bounds further down cut it to what the
            // alarm really holds.
            dataLength = definitionElementSize(ads) * ads.almDataLen;
            std::string extra;
            if ((cw & kCwLink) && a->data != nullptr) {
                // For link alarms, and for text data whose definition has the mask bit of value 1,
                // the data is readable text and is shown behind the tag. Definitions keep their
                // format less 512 so that it fits a small field, hence the addition before the
                // comparison.
                extra = ": " + fieldText(reinterpret_cast<const char*>(a->data), 32);
            } else if ((ads.almDataFormat + 512 == FMT_CHAR || ads.almDataFormat + 512 == FMT_STRING) &&
                       (ads.almMask & 1) && a->data != nullptr) {
                extra = ": " + fieldText(reinterpret_cast<const char*>(a->data), 60);
            }
            if (!extra.empty()) {
                tag += extra;
                // A longer text is cut to 60 characters plus three dots, 63 in all, which leaves
                // room for a terminator in the 64-byte field.
                if (tag.size() > 64) tag = tag.substr(0, 60) + "...";
            }
        }
        putText(r->almTag, tag.c_str());
        r->almDataFormat = ads.almDataFormat;
        r->almDataLen = ads.almDataLen;
        // This step has to come before the 0x4000 bit is added below. With both flags set the
        // result is 0x4000 alone; with only the second, a system of 12 becomes 0x400C.
        r->almSystem = (cw & kCwSystemZero) ? 0 : ads.almSystem;
        r->almOscWindow = ads.almOscWindow;
        r->almOscPinned = ads.almOscPinned;
    } else {
        // Without a definition the format is reported as 255, the element count stays 0 and the
        // oscillation settings are the current global ones. The data bytes are still copied below,
        // up to the alarm's own length.
        if (a->tag != nullptr) putText(r->almTag, a->tag, 64);
        r->almDataFormat = 255;
        r->almOscWindow = static_cast<uint8_t>(gAlmOscillationWindow.load());
        r->almOscPinned = static_cast<uint8_t>(gAlmOscillationWindowPinned.load());
    }
    r->almMask = static_cast<int32_t>(d.region);
    if (cw & kCwSystem4000) r->almSystem = static_cast<int16_t>(r->almSystem | 0x4000);
    r->almTime = static_cast<int32_t>(a->time);
    r->almTimeUSec = static_cast<int32_t>(a->timeUSec);
    r->almStart = static_cast<int32_t>(a->start);
    r->almStartUSec = a->startUSec;
    // Link and indexed alarms report the whole code word, flags included; for others the flags are
    // stripped and the bare code is sent.
    r->almCode = (cw & (kCwLink | kCwIndexed)) ? static_cast<int32_t>(cw) : code;
    // Never more than the alarm's own bytes, within the 192 of the record.
    if (dataLength > a->dataLength) dataLength = a->dataLength;
    if (dataLength > kAlmDataSize) dataLength = kAlmDataSize;
    if (a->data != nullptr && dataLength > 0) std::memcpy(r->almData, a->data, static_cast<size_t>(dataLength));
    r->almSeverity = static_cast<uint8_t>(severity);
    r->almDescriptor = a->descriptor;
    // Last resort for an alarm with neither its own tag nor a definition: the text of the
    // completion code. Codes at or above kNumCompletionCodes have no such text and keep an empty
    // tag.
    if (r->almTag[0] == 0 && code < kNumCompletionCodes) putText(r->almTag, cc2str(code), 32);
}

void prepCollapsedAlarmMessage(ALMSStruct* r, ExportListEntry* e)
{
    *r = ALMSStruct{};
    // A summary concerns the whole module, so the server name also stands in the device field.
    const std::string srv = fieldText(e->exportName, 32);
    putText(r->server, srv.c_str());
    putText(r->device, srv.c_str());
    auto& m = e->alarms;
    // Becomes the data of the summary: the number of alarms first, then alarm codes. Its 32 values
    // of 2 bytes are exactly the 64 bytes copied into the record later, so values must not pass
    // 32.
    int16_t table[32] = {};
    int values = 1;
    table[0] = m.numAlarms;
    int counted = 0;
    int commonCode = -1;
    int64_t region = -1;
    bool mixed = false;
    for (int i = 0; i < e->numDevices; ++i) {
        const DeviceListEntry& d = e->devices[i];
        if (d.reserved || d.alarms == nullptr) continue;
        // Only the first alarm in a device's list is looked at, so counted is a number of devices,
        // not of alarms. The first device with an alarm sets the common code, and the walk ends at
        // the first device whose code differs.
        const int code = alarmCodeOf(d.alarms->codeWord);
        if (commonCode < 0) commonCode = code;
        if (values < 32) table[values++] = static_cast<int16_t>(commonCode);
        if (region < 0) region = d.region;
        else if (region != d.region) mixed = true;
        if (code != commonCode) break;
        ++counted;
    }
    // The region of the devices is used only when those visited agree; with different regions, or
    // no device with an alarm, the module's default takes its place.
    const int32_t mask = mixed || region < 0 ? e->defaultRegionCode : static_cast<int32_t>(region);
    char tag[96];
    const int w = gAlmCollapseWindow.load();
    // With a window of 5 and 7 devices in a row under the same code, the tag reads "7 alarms: "
    // and the definition's tag. If the codes differ after 3 devices, the general text with the
    // collapse count is used instead.
    if (counted > w) {
        const AlarmDefinition* def = getAlarmDefinition(e, static_cast<uint32_t>(commonCode));
        if (def != nullptr) std::snprintf(tag, sizeof tag, "%d alarms: %.32s", counted, def->ads.almTag);
        else std::snprintf(tag, sizeof tag, "%d alarms: alarm code %d", counted, commonCode);
    } else {
        std::snprintf(tag, sizeof tag, "%d total alarms ( > %d)", m.collapseCount, w);
    }
    putText(r->almTag, tag);
    r->almCode = 115;
    r->almTime = static_cast<int32_t>(m.collapseTime);
    r->almTimeUSec = static_cast<int32_t>(m.collapseTimeUSec);
    r->almStart = static_cast<int32_t>(m.collapseStart);
    r->almStartUSec = static_cast<int32_t>(m.collapseStartUSec);
    r->almMask = mask;
    std::memcpy(r->almData, table, 64);
    // Stored less 512, in the same way as the format in a definition, so a client decodes summary
    // and ordinary records alike.
    r->almDataFormat = FMT_INT16 - 512;
    r->almDataLen = static_cast<uint8_t>(values);
    r->almSeverity = static_cast<uint8_t>(m.collapseSeverity);
    r->almDescriptor = static_cast<uint8_t>(m.collapseDescriptor);
    // While the collapse is pending, count and severity are kept for the next summary. Once it has
    // been cleared they have just been reported for the last time, so the next collapse starts
    // from zero.
    if (!gCollapsePending.load()) {
        m.collapseCount = 0;
        m.collapseSeverity = 0;
    }
}

// Returns the number of records filled, 0 for an unknown module, or -85 when the lock isn't
// obtained. A device of 0 or more selects that device, -1 selects them all, and a value below -1
// also selects them all but skips that many matching alarms: -5 leaves out the first 5. Both time
// limits are inclusive.
int getAlarmsEx(const char* module, ALMSStruct* records, int capacity, int minSeverity, int start, int stop,
                int device)
{
    ExportListEntry* e = module != nullptr ? server::getExportListItem(module) : nullptr;
    if (e == nullptr || capacity <= 0 || e->devices == nullptr || e->numDevices <= 0) return 0;
    AlmLock lock(3);
    if (lock.code != 0) return -85;
    const bool cas = isCASInUserList(e) != 0;
    const int w = gAlmCollapseWindow.load();
    // Only the full listing can collapse; a single device or a listing with a skip count always
    // gets separate records. A window of 0 or less turns collapsing off.
    if (device == -1 && w > 0) {
        if (e->alarms.numAlarms > w) {
            // All marks are cleared here because the summary stands for every alarm of the module.
            // Capacity was checked to be at least 1, so the one record fits.
            for (int i = 0; i < e->numDevices; ++i)
                for (AlmTblEntry* a = e->devices[i].alarms; a != nullptr; a = a->next) a->casMark = 0;
            gCollapsePending.store(1);
            updateCollapsedAlarmMessage(e, alarmNow());
            prepCollapsedAlarmMessage(records, e);
            return 1;
        }
        // The number of alarms has dropped back to the window or below, but one more summary is
        // due. With a window of 10, 11 alarms give a summary, 10 give a last one, and the read
        // after that lists them singly.
        if (gCollapsePending.load()) {
            // Once reading by the alarm server is required, other readers get the summary again
            // without ending the collapse, so they can't take the last summary away from it.
            if (cas || !gRequireReadFromCAS.load()) {
                msglog(0, "collapsed alarms: clear collapsed pending");
                // Must be cleared before the summary is built, as that function resets the
                // collapse count and severity only when nothing is pending.
                gCollapsePending.store(0);
                updateCollapsedAlarmMessage(e, alarmNow());
                touchActiveAlarms(e);
            }
            prepCollapsedAlarmMessage(records, e);
            return 1;
        }
    }
    int skip = device < -1 ? -device : 0;
    const int first = device >= 0 ? device : 0;
    const int last = device >= 0 ? device + 1 : e->numDevices;
    if (first >= e->numDevices) return 0;
    int n = 0;
    for (int i = first; i < last && n < capacity; ++i) {
        const DeviceListEntry& d = e->devices[i];
        if (d.reserved) continue;
        for (AlmTblEntry* a = d.alarms; a != nullptr && n < capacity; a = a->next) {
            // The mark is cleared before the filters, so alarms outside the requested times or
            // severity lose it as well. Alarms not reached because capacity ran out keep theirs.
            if (cas) a->casMark = 0;
            if (static_cast<int64_t>(a->time) < start || static_cast<int64_t>(a->time) > stop) continue;
            if (a->severity < minSeverity) continue;
            // Counted after the filters, so the skip refers to alarms that would have been listed.
            // This lets a client fetch a long list in pieces with the same limits.
            if (skip > 0) {
                --skip;
                continue;
            }
            fillAlarmRecord(records + n, e, i, a, a->severity);
            ++n;
        }
    }
    return n;
}

int getAlarms(const char* module, ALMSStruct* records, int capacity, int minSeverity)
{
    return getAlarmsEx(module, records, capacity, minSeverity, 0, 0x7FFFFFFF, 0);
}

// --- Handlers ---

namespace {

// Copies the 6 bytes of localName into 8 zeroed ones, so the result is terminated even when the
// name uses all 6. The caller supplies at least 8 bytes.
char* moduleName(ExportListEntry* e, char* out8)
{
    std::memset(out8, 0, 8);
    std::memcpy(out8, e->localName, 6);
    return out8;
}

int numberOut(StockCall& call, int value) { return stock::writeStockNumber(call, value); }

} // namespace

// Input is optional: two integers give start and stop, a third the least severity, and a 16-byte
// request block gives the same three. Without input every alarm time and severity of 0 or more
// qualifies. The reply is listed in the widest layout first and then converted to the one asked
// for.
int alarmsQuery(ContractListEntry* c, const char* input, char* output)
{
    Serving serving(c);
    StockCall call = stock::openStockCall(c, input, output);
    ExportListEntry* e = stock::moduleOf(c);
    if (e == nullptr) return 86;
    if (call.formatOut != FMT_STRUCT) return 2;
    int start = 0, stop = 0x7FFFFFFF, minSeverity = 0;
    if (call.sizeIn > 0) {
        if (call.formatIn == FMT_INT32 || call.formatIn == FMT_UINT32) {
            // For integer formats the size counts values, not bytes. A single value is refused as
            // it would leave the time range open, and values beyond the third are ignored.
            if (call.sizeIn < 2) return 23;
            int32_t v[3] = {};
            std::memcpy(v, input, static_cast<size_t>(call.sizeIn >= 3 ? 3 : 2) * 4);
            start = v[0];
            stop = v[1];
            if (call.sizeIn >= 3) minSeverity = v[2];
        } else if (call.formatIn == FMT_STRUCT) {
            if (call.sizeIn != 16) return 23;
            AlarmRequestBlock b;
            prepIncomingAMRB(&b, input);
            start = b.start;
            stop = b.stop;
            minSeverity = b.minSeverity;
        } else if (call.formatIn != FMT_NULL) {
            return 2;
        }
    }
    int size;
    // These are the bytes per record of each layout and have to agree with the structs written by
    // prepOutgoingAMS, as the capacity of the output is worked out from them. Unknown tags must
    // end here because that function doesn't refuse them.
    if (std::strcmp(call.tagOut, "AMS") == 0) size = 72;
    else if (std::strcmp(call.tagOut, "AMSr4") == 0) size = 224;
    else if (std::strcmp(call.tagOut, "AMSr5") == 0) size = 384;
    else return 62;
    int device;
    const char* name = call.device;
    if (name[0] == '#') {
        // The number becomes a negative device value, so "#5" gives -5 and skips 5 alarms. "#0",
        // "#1" and a '#' without digits all give -1, the plain full listing, which may be
        // collapsed.
        const int n = std::atoi(name + 1);
        device = n >= 2 ? -n : -1;
    } else if (std::strcmp(name, "*") == 0) {
        device = -1;
    } else {
        char module[8];
        device = server::GetDeviceNumber(moduleName(e, module), name);
        if (device < 0) return -device;
    }
    // The listing holds no more than the output takes in the asked form, nor
    // more than the work area takes in whole records.
    int capacity = call.sizeOut / size;
    const int listing = tmpWorkAreaSize.load() / static_cast<int>(sizeof(ALMSStruct));
    if (capacity > listing) capacity = listing;
    // Holds at least one element even when the output has no room for a record; the capacity
    // passed on stays 0 then, and the listing returns nothing.
    std::vector<ALMSStruct> records(static_cast<size_t>(capacity > 0 ? capacity : 1));
    char module[8];
    const int n = getAlarmsEx(moduleName(e, module), records.data(), capacity, minSeverity, start, stop, device);
    if (n < 0) return -n;
    prepOutgoingAMS(call.output, records.data(), call.tagOut, n);
    // With room for 5 records of 224 bytes and 2 alarms, 448 bytes are returned. When the records
    // fill the capacity, the size set on opening the call is left alone.
    if (n < call.sizeOut / size) call.returnedSize = n * size;
    stock::finishStockCall(c, call);
    return 0;
}

// Answers with one to six integers: the number of alarms, the latest alarm time, the highest
// severity, the counts that belong to those two, and the number of definitions. The caller's
// output size decides how many of them it gets, so new values can only be added at the end.
int nalarmsQuery(ContractListEntry* c, const char* input, char* output)
{
    Serving serving(c);
    StockCall call = stock::openStockCall(c, input, output);
    ExportListEntry* e = stock::moduleOf(c);
    if (e == nullptr) return 86;
    if (call.formatOut != FMT_INT32 && call.formatOut != FMT_UINT32) return 2;
    char module[8];
    moduleName(e, module);
    int device = -1;
    const char* name = call.device;
    // An empty name, a star or a name starting with '#' means the whole module; the digits after
    // '#' play no role for a count.
    if (!(name[0] == '#' || name[0] == 0 || std::strcmp(name, "*") == 0)) {
        device = server::GetDeviceNumber(module, name);
        if (device < 0) return -device;
    }
    uint32_t latest = 0;
    int severity = 0, numLatest = 0, numSeverity = 0;
    const int n = numAlarmsEx(module, device, &latest, &severity, &numLatest, &numSeverity);
    if (call.sizeOut < 1 || call.sizeOut > 6) return 73;
    const int32_t values[6] = {n, static_cast<int32_t>(latest), severity, numLatest, numSeverity, numAlarmDefs(module)};
    std::memcpy(call.output, values, static_cast<size_t>(call.sizeOut) * 4);
    // Set the first time the alarm server is found among the users and not taken back here. From
    // then on a pending collapse ends only when that server reads the alarms, as getAlarmsEx()
    // checks this flag.
    if (!gRequireReadFromCAS.load() && isCASInUserList(e)) {
        gRequireReadFromCAS.store(1);
        feclog("ALM: Central Alarm Server attached");
    }
    stock::finishStockCall(c, call);
    return 0;
}

// A write replaces one existing definition, found by alarm code, and can't add one: an unknown
// code gives 12. The reply is built after the write, so a call that does both returns the new
// values.
int alarmDefsQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stock::openStockCall(c, input, output);
    ExportListEntry* e = stock::moduleOf(c);
    if (e == nullptr) return 86;
    char module[8];
    moduleName(e, module);
    AlarmDefinition* first = nullptr;
    const int count = getAlarmDefs(module, &first);
    if (count < 0) return -count;
    if (first == nullptr) return 12;
    if (isWrite(call) && call.sizeIn > 0) {
        if (call.formatIn != FMT_STRUCT) return 2;
        int size;
        if (std::strcmp(call.tagIn, "ADSr5") == 0) size = 464;
        else if (std::strcmp(call.tagIn, "ADSr4") == 0) size = 368;
        else return 62;
        if (call.sizeIn != size) return 23;
        ADSStruct ads;
        prepIncomingADS(input, call.tagIn, &ads);
        // A peer's definition passes the checks of a file's row; its texts
        // go line by line into the manifest.
        if (!cleanField(ads.almTag, 64) || !cleanField(ads.almText, 128) || !cleanField(ads.devText, 64) ||
            !cleanField(ads.dataText, 64) || !cleanField(ads.url, 128) || !validateWrittenDefinition(&ads))
            return 103;
        // Taken only after the checks, and released at the end of this block. The reply below
        // takes the lock again for itself.
        AlmLock lock(1);
        if (lock.code != 0) return 85;
        AlarmDefinition* d = first;
        while (d != nullptr && d->ads.almCode != ads.almCode) d = d->next;
        if (d == nullptr) return 12;
        // Replaces only the definition's values; its filter and its place in the list remain.
        d->ads = ads;
    }
    if (call.sizeOut == 0) {
        stock::finishStockCall(c, call);
        return 0;
    }
    if (call.formatOut != FMT_STRUCT) return 2;
    int size;
    if (std::strcmp(call.tagOut, "ADSr5") == 0) size = 464;
    else if (std::strcmp(call.tagOut, "ADSr4") == 0) size = 368;
    else {
        // Any other tag is answered in the oldest layout, so the check for whole 200-byte records
        // takes the place of a tag check.
        size = 200;
        if (call.sizeOut % 200 != 0) return 73;
    }
    const int capacity = call.sizeOut / size;
    AlmLock lock(3);
    if (lock.code != 0) return 85;
    const int n = prepOutgoingADS(call.output, first, call.tagOut, capacity);
    if (n < capacity) call.returnedSize = n * size;
    stock::finishStockCall(c, call);
    return 0;
}

// A missing module isn't returned at once: -86 goes through the same number output as a real
// count.
int nalarmDefsQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stock::openStockCall(c, input, output);
    ExportListEntry* e = stock::moduleOf(c);
    if (call.sizeOut != 1) return 73;
    char module[8] = {};
    if (e != nullptr) moduleName(e, module);
    const int rc = numberOut(call, e != nullptr ? numAlarmDefs(module) : -86);
    stock::finishStockCall(c, call);
    return rc;
}

// Serves two properties, told apart by name without regard to case. An optional value sets the
// window first, and the reply then reads it back through the getter, so it shows what is in force
// after the write.
int alarmWindowQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stock::openStockCall(c, input, output);
    const bool collapse = strcasecmp(call.property, "ALMCOLLAPSE") == 0;
    const bool oscillation = strcasecmp(call.property, "ALMOSCILLATION") == 0;
    if (call.sizeIn > 0 && call.formatIn != FMT_NULL) {
        if (!isWrite(call)) return 73;
        // The value is wrapped in a DTYPE so that the general conversion accepts any numeric input
        // format. The const_cast is needed only because its data pointer is not const; one value
        // is taken.
        DTYPE in{};
        in.elementCount = call.sizeIn;
        in.format = static_cast<int16_t>(call.formatIn);
        std::memcpy(in.tag, call.tagIn, 16);
        in.data = const_cast<char*>(input);
        // Request bytes hold no body pointer for a record format to follow.
        if (stock::pointsToBody(in.format)) return 2;
        int32_t value = 0;
        const int rc = GetValuesAsLong(&in, &value, 1);
        // Conversion errors come back negative, while a handler returns them as positive codes.
        if (rc < 0) return -rc;
        int code;
        if (collapse) code = SetAlarmCollapseWindow(value);
        else if (oscillation) code = SetAlarmOscillationWindow(value);
        else return 36;
        if (code != 0) return code;
    }
    if (!collapse && !oscillation) return 36;
    if (call.sizeOut == 0) {
        stock::finishStockCall(c, call);
        return 0;
    }
    const int rc = numberOut(call, collapse ? GetAlarmCollapseWindow() : GetAlarmOscillationWindow());
    stock::finishStockCall(c, call);
    return rc;
}

// Needs write access although it takes no input value, as the call itself changes the alarm list.
// What the peer gets back is the result of RemoveAllAlarms().
int alarmFlush(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stock::openStockCall(c, input, output);
    if (!isWrite(call)) return 73;
    ExportListEntry* e = stock::moduleOf(c);
    if (e == nullptr) return 86;
    char module[8];
    stock::finishStockCall(c, call);
    return RemoveAllAlarms(moduleName(e, module));
}

int almFilterOuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stock::openStockCall(c, input, output);
    ExportListEntry* e = stock::moduleOf(c);
    if (e == nullptr) return 86;
    char module[8];
    moduleName(e, module);
    AlarmDefinition* first = nullptr;
    const int count = getAlarmDefs(module, &first);
    if (first == nullptr) return 12;
    if (isWrite(call) && call.sizeIn > 0) {
        if (call.formatIn != FMT_STRUCT) return 2;
        if (std::strcmp(call.tagIn, "Filt") != 0) return 62;
        // Takes one record of 260 bytes, a 4-byte alarm code and 256 bytes of text. The upper
        // limit of 519 is one byte short of two records, so trailing bytes are tolerated but a
        // second record is not silently ignored.
        if (call.sizeIn < 260 || call.sizeIn > 519) return 23;
        FilterStruct f;
        prepIncomingAlmFilter(input, &f);
        // One byte more than the field, so the text is terminated even when the peer fills all 256
        // bytes.
        char text[257] = {};
        std::memcpy(text, f.FilterLink, 256);
        {
            AlmLock lock(1);
            if (lock.code != 0) return 85;
            AlarmDefinition* d = first;
            while (d != nullptr && d->ads.almCode != f.FilterIdx) d = d->next;
            if (d == nullptr) return 12;
            char current[256];
            getAlarmFilterString(d->filter, current);
            // An unchanged text keeps the existing link. Otherwise the old link is removed before
            // the pointer is replaced, under the lock, so no other holder of the lock meets a
            // removed link. An empty text leaves the definition without a filter.
            if (std::strncmp(current, text, 256) != 0) {
                if (d->filter != nullptr) ::rmvFilterLink(d->filter);
                d->filter = text[0] ? ::getFilterLinkFromParsableString(text) : nullptr;
            }
        }
        // Written after the lock's block has ended, so the file work isn't done while the alarm
        // lock is held here.
        dumpAlmManifest(0, 1);
    }
    if (call.sizeOut == 0) {
        stock::finishStockCall(c, call);
        return 0;
    }
    if (call.formatOut != FMT_STRUCT) return 2;
    if (std::strcmp(call.tagOut, "Filt") != 0) return 62;
    // Limits the reply to one record per definition or to the output size, whichever is smaller.
    // The division by 260 below drops a part record: 600 bytes hold 2 records, and 520 are
    // returned.
    int bytes = 260 * count;
    if (call.sizeOut < bytes) bytes = call.sizeOut;
    AlmLock lock(3);
    if (lock.code != 0) return 85;
    const int n = prepOutgoingAlmFilter(call.output, first, bytes / 260);
    call.returnedSize = n * 260;
    stock::finishStockCall(c, call);
    return 0;
}

int nalarmWatchQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stock::openStockCall(c, input, output);
    if (call.sizeOut != 1) return 73;
    const int rc = numberOut(call, nAlmWatchList.load());
    stock::finishStockCall(c, call);
    return rc;
}

// A write changes the entry with the same module, device and property, or adds one if there is
// none. The watch list is shared by all modules, and the reply lists it whole, not just the
// entries of the called module.
int alarmWatchQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stock::openStockCall(c, input, output);
    if (isWrite(call) && call.sizeIn > 0) {
        if (call.formatIn != FMT_STRUCT) return 2;
        int size;
        if (std::strcmp(call.tagIn, "AWSr4") == 0) size = 208;
        else if (std::strcmp(call.tagIn, "AWSr5") == 0) size = 644;
        else return 62;
        // Exactly one record of its tag.
        if (call.sizeIn != size) return 23;
        AWLQSStruct r;
        prepIncomingAWS(input, &r, call.tagIn, 1);
        // The entry belongs to the called module, whatever module the
        // record names.
        ExportListEntry* e = stock::moduleOf(c);
        if (e == nullptr) return 86;
        char module[9] = {}, dev[65] = {}, prp[65] = {};
        moduleName(e, module);
        // Overwritten before the search, so a peer can neither change nor create an entry of
        // another module through this one.
        std::memcpy(r.aws.eqm, module, sizeof r.aws.eqm);
        if (!cleanField(r.aws.dev, 64) || !cleanField(r.aws.prp, 64) ||
            !cleanField(r.codes.tagNormal, 32) || !cleanField(r.codes.tagHigh, 32) ||
            !cleanField(r.codes.tagHighWarn, 32) || !cleanField(r.codes.tagLow, 32) ||
            !cleanField(r.codes.tagLowWarn, 32))
            return 103;
        // The copies have one byte more than the fields, so names that fill all 64 bytes are
        // terminated for the look-ups that take plain strings.
        std::memcpy(dev, r.aws.dev, 64);
        std::memcpy(prp, r.aws.prp, 64);
        {
            AlmLock lock(1);
            if (lock.code != 0) return 85;
            AlmWatchEntry* w = almWatchList;
            while (w != nullptr && !(std::strncmp(w->aws.eqm, r.aws.eqm, 8) == 0 &&
                                     strncasecmp(w->aws.dev, r.aws.dev, 64) == 0 &&
                                     strncasecmp(w->aws.prp, r.aws.prp, 64) == 0))
                w = w->next;
            if (w != nullptr) {
                // Length, format and array type were fixed from the property's record when the
                // entry was made, and the two codes belong to the entry as well. They are saved
                // and put back, so a peer can change limits and texts but not how the property is
                // read.
                const AWSStruct keep = w->aws;
                const int code = w->codes.code, codeHigh = w->codes.codeHigh;
                w->aws = r.aws;
                w->codes = r.codes;
                w->aws.len = keep.len;
                w->aws.fmt = keep.fmt;
                w->aws.arrayType = keep.arrayType;
                w->codes.code = code;
                w->codes.codeHigh = codeHigh;
                e = nullptr;   // nothing more to add
            }
        }
        if (e != nullptr) {
            // Entries are only made for devices the module has.
            if (server::GetDeviceNumber(module, dev) < 0) return 35;
            server::PropertyListStruct* record = nullptr;
            ExportListEntry* owner = nullptr;
            char message[192] = {};
            // Asks the server whether the property exists for this device and also gets its
            // record, from which the entry takes its format. Its code is returned to the peer
            // unchanged when the property is refused.
            const int rc = server::IsIllegalProperty(module, prp, dev, nullptr, 1, &owner, &record, message);
            if (rc != 0) return rc;
            // Zeroed memory gives the new entry null links and no filter. It isn't in the list
            // until the end, so it can be filled without the lock.
            auto* w = static_cast<AlmWatchEntry*>(std::calloc(1, sizeof(AlmWatchEntry)));
            if (w == nullptr) return 74;
            w->aws = r.aws;
            w->codes = r.codes;
            if (record != nullptr) {
                const int most = static_cast<int>(record->sizeOut);
                // A missing or too large length becomes the property's full size: with 10
                // elements, both 0 and 50 become 10, while 4 stays 4.
                if (w->aws.len <= 0 || w->aws.len > most) w->aws.len = most;
                w->aws.fmt = record->formatOut;
                w->aws.arrayType = record->arrayType;
            }
            // Every reading stays within the work area.
            const int element = GetFormatSize(w->aws.fmt) > 0 ? GetFormatSize(w->aws.fmt) : 1;
            if (w->aws.len > tmpWorkAreaSize.load() / element) w->aws.len = tmpWorkAreaSize.load() / element;
            {
                AlmLock lock(1);
                if (lock.code != 0) {
                    // The entry isn't linked yet, so it still belongs to this function and has to
                    // be freed here. After linking it belongs to the list.
                    std::free(w);
                    return 85;
                }
                // The link to the old head is set before the head changes, so the list is whole at
                // each step. New entries therefore come first in the reply.
                w->next = almWatchList;
                almWatchList = w;
                nAlmWatchList.fetch_add(1);
            }
            dumpAlmManifest(1, 1);
        }
    }
    if (call.sizeOut <= 0) {
        stock::finishStockCall(c, call);
        return 0;
    }
    if (call.formatOut != FMT_STRUCT) return 2;
    int size;
    if (std::strcmp(call.tagOut, "AWSr4") == 0) size = 208;
    else if (std::strcmp(call.tagOut, "AWSr5") == 0) size = 644;
    else return 62;
    const int capacity = call.sizeOut / size;
    AlmLock lock(3);
    if (lock.code != 0) return 85;
    // A negative result can't occur here, as both accepted tags were checked just above; n is then
    // a plain count.
    const int n = prepOutgoingAWS(call.output, almWatchList, call.tagOut, capacity);
    if (n < capacity) call.returnedSize = n * size;
    stock::finishStockCall(c, call);
    return 0;
}

// Ties the handlers to their ids in the stock table. The spelling almFilterOuery is the same in
// the enumeration and in the function, so a rename has to cover both.
void installAlarmHandlers()
{
    using stock::StockHandlerId;
    stock::installStockHandler(StockHandlerId::alarmsQuery, alarmsQuery);
    stock::installStockHandler(StockHandlerId::nalarmsQuery, nalarmsQuery);
    stock::installStockHandler(StockHandlerId::alarmDefsQuery, alarmDefsQuery);
    stock::installStockHandler(StockHandlerId::nalarmDefsQuery, nalarmDefsQuery);
    stock::installStockHandler(StockHandlerId::alarmWindowQuery, alarmWindowQuery);
    stock::installStockHandler(StockHandlerId::alarmFlush, alarmFlush);
    stock::installStockHandler(StockHandlerId::almFilterOuery, almFilterOuery);
    stock::installStockHandler(StockHandlerId::nalarmWatchQuery, nalarmWatchQuery);
    stock::installStockHandler(StockHandlerId::alarmWatchQuery, alarmWatchQuery);
}

} // namespace kosp::alarms
