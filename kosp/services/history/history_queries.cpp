/*
 * Answers history reads, record listings, record additions, filter changes and time-keyed
 * comments, and registers the handlers for them. Each contract handler wraps its contract in a
 * Call and works on the StockCall fields, which the Call's destructor passes on at every return. A
 * range read takes points from the history files first and then from the in-memory ring, using the
 * shared gHist stamps to learn where the files ended and which times the reply carries. Listings
 * walk the record table up to nHistoryRecords. installHistoryServices connects the handlers to
 * requests, while GetLocalHistoryData runs the same range read in-process on a contract built on
 * its stack.
 */
#include "kosp/services/history/history_queries.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kosp/client/filter_links.h"
#include "kosp/net/meta_properties.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/convert.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/marshalling.h"
#include "kosp/server/model/model.h"
#include "kosp/services/history/history_maintenance.h"
#include "kosp/services/history/history_read.h"
#include "kosp/services/history/history_recording.h"
#include "kosp/services/stock/call_fields.h"
#include "kosp/services/stock/stock_handlers.h"

namespace kosp::history {

// Upper limit, 67108864 bytes by default, for the ring of a record that a caller describes with a
// full structure in historyRecordsAppend. installHistoryServices replaces it when
// KOSP_HISTORY_MAX_RING_BYTES holds a positive number.
std::atomic<int64_t> gMaxRemoteHistoryRingBytes{64LL << 20};

namespace {

// The parameters of a record that ADDHISTORY is given by property name
// alone: a reading a second, 600 of them in the ring, a month of files, a
// heartbeat every 15 minutes and a relative tolerance of 10 %.
constexpr HistorySpecStruct defaultHSpec{1000, 1000, 600, 1, 900, 10, 0, nullptr, nullptr};

using stock::StockCall;
using stock::assignKeyValue;

// Ties the closing step of a call to scope exit, so an early return with an error code needs no
// cleanup of its own. Handlers must set returnedSize in s, not in the contract, before they
// return.
struct Call {
    StockCall s;
    ContractListEntry* c;
    ~Call() { stock::finishStockCall(c, s); }
};

// The module field may fill all its 6 characters without a terminator, hence the bounded length.
std::string moduleOf(const ContractListEntry* c) { return std::string(c->c.eqm, strnlen(c->c.eqm, 6)); }

// One second behind the offset clock. It serves as the default end of a range and as the cap on a
// stop time given as a number.
double nowStamp() { return static_cast<double>(detail::historyNow()) + GetDataTimeStampOffset() - 1; }

// An input number as int: NaN gives 0, the rest is held within int.
int toInt(double v)
{
    // Converting NaN or an out-of-range double to int is undefined in C++, so both cases are
    // settled before the cast; 1e12 becomes 2147483647.
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::max(-2147483648.0, std::min(2147483647.0, v)));
}

// The eight read parameters of .HIST.
struct ReadParams {
    double start = 0, stop = 0;
    int element = 0, raster = 0, startStamp = 0, stopStamp = 0, stampKind = 0, field = 0;
    float lower = 0, upper = 0;
    // Stays false when the call brought no input; HISTQueryFunction then derives the range from
    // the output count instead of from these fields.
    bool given = false;
};

// The strings of a STRING or KEYVALUE input: no more than the input holds.
int countHeldStrings(const char* input, int bytes)
{
    // Counts terminators, so a trailing piece without one is not a string: the five bytes of "a",
    // zero, "b", zero, "c" give 2.
    int n = 0;
    for (int i = 0; i < bytes; ++i)
        if (input[i] == 0) ++n;
    return n;
}

// Fills the parameters from key texts, which may come in any order. The values are taken as given:
// unlike the numeric input, stop is not capped at the present and a negative sample is kept.
void fromKeys(ReadParams* p, const char* const* items, int n)
{
    p->start = assignKeyValue("starttime", items, n);
    p->stop = assignKeyValue("stoptime", items, n);
    p->element = toInt(assignKeyValue("index", items, n));
    p->raster = toInt(assignKeyValue("sample", items, n));
    p->startStamp = toInt(assignKeyValue("startstamp", items, n));
    p->stopStamp = toInt(assignKeyValue("stopstamp", items, n));
    p->field = toInt(assignKeyValue("fieldindex", items, n));
    p->stampKind = toInt(assignKeyValue("userstamp", items, n));
    p->given = true;
}

// Decodes the input by its format into p. The result is 0 on success and also when there is no
// input, with given left false; 2 refuses a format, and 103 refuses a string table that cannot be
// built.
int readParams(ContractListEntry* c, const StockCall& s, const char* input, ReadParams* p)
{
    const int f = s.formatIn;
    if (f == FMT_NULL || s.sizeIn < 1 || input == nullptr) return 0;
    const double now = nowStamp();
    switch (f) {
    case FMT_DOUBLE: case FMT_INT32: {
        double v[8] = {};
        // More than eight numbers are ignored as a whole, not cut to eight: n becomes 0, which
        // gives start 0 and stop now.
        const bool all = s.sizeIn <= 8;
        const int n = all ? s.sizeIn : 0;
        for (int k = 0; k < n; ++k) {
            if (f == FMT_DOUBLE) {
                std::memcpy(&v[k], input + 8 * k, 8);
            } else {
                int32_t x;
                std::memcpy(&x, input + 4 * k, 4);
                v[k] = x;
            }
        }
        p->given = true;
        p->start = n > 0 ? v[0] : 0;
        // A missing stop means now and a later one is pulled back to now. A stop of 0 is kept, so
        // with a positive start it turns the read into a snapshot in HISTQueryFunction.
        p->stop = n > 1 ? std::min(v[1], now) : now;
        p->element = n > 2 ? toInt(v[2]) : 0;
        p->raster = n > 3 && v[3] > 0 ? toInt(v[3]) : 0;
        // The stamp limits are read just when the system has a data stamp; otherwise both stay 0.
        // The stop stamp is capped at the current one.
        const int cycle = MakeSystemDataStamp();
        if (cycle != 0) {
            p->startStamp = n > 4 ? toInt(v[4]) : 0;
            p->stopStamp = n > 5 ? std::min(toInt(v[5]), cycle) : 0;
        }
        p->stampKind = n > 6 && v[6] != 0 ? 1 : 0;
        p->field = n > 7 && v[7] > 0 ? toInt(v[7]) : 0;
        if (!all) p->start = 0;
        return 0;
    }
    case FMT_WINDOW: {
        if (s.sizeIn < 1) return 0;
        int32_t w[4];
        // The input is copied out instead of cast, as it need not be aligned for int32. The third
        // of the four integers is not used.
        std::memcpy(w, input, 16);
        p->given = true;
        p->start = w[0];
        p->stop = w[1];
        p->raster = w[3];
        return 0;
    }
    case FMT_IIFF: {
        int32_t t[2];
        std::memcpy(t, input, 8);
        std::memcpy(&p->lower, input + 8, 4);
        std::memcpy(&p->upper, input + 12, 4);
        p->given = true;
        p->start = t[0];
        p->stop = t[1];
        // The bounds count as a value window when they enclose something: 2.0 and 5.0 set the
        // raster to -1, while equal or reversed bounds leave it 0.
        p->raster = p->lower < p->upper ? -1 : 0;
        return 0;
    }
    case FMT_CHAR: {
        std::string text(input, strnlen(input, static_cast<size_t>(s.sizeIn)));
        std::vector<std::string> tokens;
        size_t start = 0;
        // Splits at commas and newlines, drops empty pieces and stops after ten tokens: "a,,b\nc"
        // gives three.
        while (start <= text.size() && tokens.size() < 10) {
            const size_t end = text.find_first_of(",\n", start);
            std::string t = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!t.empty()) tokens.push_back(t);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        // The pointers are collected after the token list is complete, because a growing vector
        // moves its strings and would leave earlier pointers dangling.
        std::vector<const char*> items;
        for (const std::string& t : tokens) items.push_back(t.c_str());
        fromKeys(p, items.data(), static_cast<int>(items.size()));
        return 0;
    }
    case FMT_STRING: case FMT_KEYVALUE: {
        const int declared = server::adjustableCountFromTag(c->c.tagIn);
        const int bytes = c->inputBytes > 0 ? c->inputBytes : s.sizeIn;
        const int held = countHeldStrings(input, bytes);
        // The count declared in the tag is held to the strings really present in the bytes, so a
        // tag claiming 8 over data holding 3 yields 3.
        const int n = std::min(declared, held);
        if (n < 1) return 103;
        void* table = nullptr;
        // The table is built over a private copy because the input is const. The copy must outlive
        // fromKeys, which reads through the table's pointers.
        std::vector<char> copy(input, input + bytes);
        if (server::buildAdjustableInputTable(f, copy.data(), bytes, n, &table) != 0 || table == nullptr) return 103;
        fromKeys(p, static_cast<const char* const*>(table), std::min(n, 10));
        // The table itself is heap memory owned by this function from the successful build on, so
        // it is released here, after its last use.
        std::free(table);
        return 0;
    }
    default:
        return 2;
    }
}

// Returns the first match at any position, ignoring case. The pointer leads into hay, which lets
// callers cut the text there by writing a terminator.
char* findNoCase(char* hay, const char* needle)
{
    const size_t n = std::strlen(needle);
    for (char* p = hay; *p; ++p)
        if (strnicmp(p, needle, n) == 0) return p;
    return nullptr;
}

} // namespace

// Resolves the suffixes of the property name, sizes the output in points, settles the time range,
// then fills the output from the files and appends what the ring holds after them. The stores
// report failures as negative codes, which are returned here as positive ones.
int HISTQueryFunction(ContractListEntry* c, const char* input, char* output)
{
    Call call{stock::stockCallOf(c, input, output), c};
    StockCall& s = call.s;
    stock::touchStkMetaData(c);
    // The contract needs a consumer, and the first one must ask for a single transfer; otherwise
    // 72. This is why GetLocalHistoryData supplies a consumer of its own.
    const server::ContractConsumer* first = server::servedConsumers(c);
    if (first == nullptr || (first->mode & 7) != XF_SINGLE) return 72;
    const std::string module = moduleOf(c);
    server::ExportListEntry* e = server::getExportListItem(module.c_str());
    if (e != nullptr) {
        void* none = nullptr;
        // Either query function of the module may veto the read by returning -121; other results
        // are ignored here.
        if ((e->legacyQueryFunction != nullptr && e->legacyQueryFunction(s.device, &none) == -121) ||
            (e->queryFunction != nullptr && e->queryFunction(s.device, &none) == -121))
            return 121;
    }
    char name[65];
    // Worked on as a copy, because the suffixes below are cut off in place while s.property must
    // stay whole.
    std::snprintf(name, sizeof name, "%.64s", s.property);
    if (char* ar = findNoCase(name, ".AR")) {
        *ar = 0;
        return getRemoteHistoryServer(module.c_str(), name);
    }
    // Has to be tested before the cut, which removes the text with the @ from the name.
    bool snapshot = findNoCase(name, ".HIST@") != nullptr || findNoCase(name, ".HST@") != nullptr;
    char* h1 = findNoCase(name, ".HIST");
    char* h2 = findNoCase(name, ".HST");
    // With both suffixes present the earlier one counts, so all that follows it is dropped as
    // well.
    char* cut = h1 == nullptr ? h2 : h2 == nullptr ? h1 : std::min(h1, h2);
    if (cut == nullptr) return 36;
    *cut = 0;
    if (s.returnedSize == 0) return 73;
    bool shortTermAllowed = true;
    int rbElement = -1;
    if (char* rb = findNoCase(name, ".RB")) {
        // Comparing 7 characters includes the terminator, so the suffix must end the name.
        // "TEMP.RBMAX.HIST" has become "TEMP.RBMAX" by now and ends as "TEMP" with element 2.
        if (strnicmp(rb, ".RBAVE", 7) == 0 && rb[6] == 0) rbElement = 0;
        else if (strnicmp(rb, ".RBMAX", 7) == 0 && rb[6] == 0) rbElement = 2;
        else if (strnicmp(rb, ".RBMIN", 7) == 0 && rb[6] == 0) rbElement = 3;
        if (rbElement >= 0) {
            *rb = 0;
            // These values are taken from the files alone; the ring is left out of the read
            // further down.
            shortTermAllowed = false;
        }
    }
    // Output.
    const int format = s.formatOut;
    // HISTORY carries its element format in the tag, STRUCT its layout.
    const char* carried = format == FMT_HISTORY || format == FMT_STRUCT ? s.tagOut : nullptr;
    // count is the room in points and elementSize the bytes of one point. For variable-length data
    // count is the room in bytes and elementSize is 0, which is why later steps branch on
    // variable.
    int elementSize;
    int count;
    bool variable = false;
    if (format == FMT_STRUCT) {
        elementSize = GetStructSize(s.tagOut);
        if (elementSize <= 0) return 62;
        // returnedSize counts bytes for a structure, so it is divided down to whole structures.
        count = s.returnedSize / elementSize;
    } else if (format == FMT_HISTORY) {
        const int cf = GetFormatFromString(s.tagOut);
        if (cf > 0 && isVariableLengthFormat(cf)) {
            variable = true;
            elementSize = 0;
            count = s.returnedSize;
        } else {
            const int carriedSize = getCarriedFormatSize(s.tagOut);
            // A negative size is an error code with its sign turned; zero means the carried format
            // has no usable size.
            if (carriedSize < 1) return carriedSize < 0 ? -carriedSize : 2;
            // Each fixed-length point takes 16 bytes besides its value. A carried size of 4 makes
            // 20, so 2000 bytes of output hold 100 points.
            elementSize = carriedSize + 16;
            count = s.returnedSize / elementSize;
        }
    } else {
        elementSize = GetFormatSize(format);
        count = s.returnedSize;
    }
    // Also catches an output too small for one whole point, where the division gave 0.
    if (count < 1) return 73;
    // Range and request.
    ReadParams p;
    const int inCode = readParams(c, s, input, &p);
    if (inCode != 0) return inCode;
    // NaN would make each comparison below false and slip through the range checks, so non-finite
    // times are replaced first.
    if (!std::isfinite(p.start)) p.start = 0;
    if (!std::isfinite(p.stop)) p.stop = nowStamp();
    const double now = nowStamp();
    HistoryRequest q{module.c_str(), name, s.device, rbElement >= 0 ? rbElement : 0, 0, 0};
    HistoryRange g{};
    bool latestOnly = false;
    // Without input a single value means the newest one, and a larger count means a start time
    // looked up from that depth, up to now. A negative start from the lookup is an error code.
    if (!p.given) {
        if (count == 1) {
            latestOnly = true;
            g.startTime = now;
        } else {
            const double start = getStartTimeFromDepth(module.c_str(), name, s.device, count);
            if (start < 0) return static_cast<int>(-start);
            g.startTime = start;
        }
        g.endTime = now;
    } else {
        // A .RB suffix has already fixed the element and overrides the index of the input.
        if (rbElement < 0) q.element = p.element;
        else q.element = rbElement;
        q.field = p.field;
        q.raster = p.raster;
        g.startTime = p.start;
        g.endTime = p.stop;
        g.lowerBound = p.lower;
        g.upperBound = p.upper;
        g.startStamp = p.startStamp;
        g.endStamp = p.stopStamp;
        g.stampKind = p.stampKind;
        // A negative start is a depth rather than a time: -100 is passed to the depth lookup, and
        // the range then runs to now whatever stop was given.
        if (p.start < 0) {
            g.startTime = getStartTimeFromDepth(module.c_str(), name, s.device, toInt(p.start));
            g.endTime = now;
        } else if (g.endTime < g.startTime + 0.01) {
            snapshot = true;
        }
    }
    if (g.startTime < 0) g.startTime = 0;
    if (g.endTime < g.startTime && !snapshot) g.endTime = now;
    // A count of one over a range answers a number, which no structure holds.
    if (format == FMT_STRUCT && count == 1 && !latestOnly && !snapshot) return 2;
    // A snapshot needs a real start time, otherwise 20. Element, raster and bounds are cleared,
    // and the range shrinks to one stamp when a start stamp is given, else to one time.
    if (snapshot) {
        if (g.startTime < 1) return 20;
        q.element = 0;
        q.raster = 0;
        g.lowerBound = g.upperBound = 0;
        if (g.startStamp > 0)
            g.endStamp = g.startStamp;
        else
            g.endTime = g.startTime;
    }
    // These stamps are shared state that is read again after the stores have run, to place the
    // ring read and to stamp the reply. Without the reset a former read's values could appear in
    // this answer.
    gHistTimeStamp = gServerDataTimeStamp.load();
    gHistSysStamp = 0;
    gHistUsrStamp = 0;
    // With write access the range goes through SaveShortTermData before anything is read; a
    // failure ends the call with the output untouched.
    if (s.access & ACC_WRITE) {
        const int saved = SaveShortTermData(module.c_str(), name, s.device, &g);
        if (saved != 0) return saved;
    }
    // Long-term store, then the ring behind it.
    int total = 0;
    bool atLimit = false;
    HistoryRange lg = g;
    if (latestOnly) {
        // One point without input: the newest sample.
        lg.startTime = now - 1;
    }
    // The newest value is looked for in the ring alone, so the files are skipped and the read goes
    // on as if they had given no points.
    int lts = latestOnly ? 0 : getLTSData(&q, &lg, output, format, carried, count);
    // On -12 the read is tried once more without a .SCH suffix, provided at most two characters
    // follow those four.
    if (lts == -12) {
        char* sch = findNoCase(name, ".SCH");
        if (sch != nullptr && std::strlen(sch) <= 6) {
            *sch = 0;
            lts = getLTSData(&q, &lg, output, format, carried, count);
        }
    }
    // -118 does not end the call: the files count as having given nothing, the ring may still
    // answer, and atLimit remembers the case for the return code.
    if (lts == -118) {
        atLimit = true;
        lts = 0;
    } else if (latestOnly) {
        // A record keeping no long-term files still answers its newest value.
        int el = 0, code = 0;
        const int slot = getHstRecIdx(module.c_str(), name, s.device, &el, &code);
        const HstTblEntry* r = hstRecord(slot);
        // Holds for a record with neither months nor days of files, that is no summary and has no
        // saved files.
        if (slot >= 0 && r != nullptr && r->depthLongMonths <= 0 && r->depthLongDays <= 0 && !r->isSummary &&
            !r->hasSavedFiles)
            atLimit = true;
    }
    if (lts < 0) {
        msglog(-lts, "HISTQueryFunction: LTSData for %.64s (dev = %.64s, index = %d) -> %.32s", name, s.device, q.element,
               cc2str(-lts));
        return -lts;
    }
    total = lts;
    int remaining = count;
    bool complete = false;
    if (lts > 0) {
        // The files settle the read for a snapshot, for variable-length data, or when at most one
        // place is left: 99 points of 100 are enough, while 98 send the read on to the ring.
        if (snapshot || variable || lts >= count - 1) {
            complete = true;
        } else {
            remaining = count - lts;
            // The ring continues one second after the last time reported by the file read, so that
            // the same sample is not returned twice.
            g.startTime = gHistTimeStamp + 1;
            if (remaining < 2) complete = true;
        }
    }
    // After files have answered, the range may have shrunk to nothing. Less than 10 ms is not
    // worth a ring read, except for a snapshot or the newest value, whose ranges are that short by
    // design.
    if (!complete && shortTermAllowed && (g.endTime - g.startTime >= 0.01 || snapshot || latestOnly)) {
        HistoryRange sg = g;
        if (latestOnly) {
            int el = q.element, code = 0;
            const int slot = getHstRecIdx(module.c_str(), name, s.device, &el, &code);
            const HstTblEntry* r = hstRecord(slot);
            if (slot >= 0 && r != nullptr && r->depthShort > 0 && r->timeStamps != nullptr) {
                // Released only when taken: after a time-out another thread
                // holds it.
                const bool held = WaitForMutex(hHistoryTableMutex, gSystemTick) == 0;
                // Both ends become the time in the current slot, narrowing the range to the newest
                // sample. For a record without a ring the range stays at now.
                sg.startTime = sg.endTime = r->timeStamps[r->currentSlot];
                if (held) ReleaseSystemMutex(hHistoryTableMutex);
            }
        }
        // Ring points go directly behind those from the files. With 30 points of 20 bytes already
        // written they start at byte 600; variable-length data counts total in bytes already.
        char* at = output + (variable ? total : static_cast<int64_t>(total) * elementSize);
        int sts = 0;
        // -85 is worth up to three attempts. If it persists it counts as no ring points, so what
        // the files delivered is still returned.
        for (int attempt = 0; attempt < 3; ++attempt) {
            sts = getSTSData(&q, &sg, at, format, carried, remaining);
            if (sts != -85) break;
        }
        if (sts == -85) sts = 0;
        if (sts < 0) {
            msglog(-sts, "HISTQueryFunction: STSData for %.64s (dev = %.64s, index = %d) -> %.32s", name, s.device,
                   q.element, cc2str(-sts));
            return -sts;
        }
        // Several samples can share the newest time, yet one point was asked for.
        if (latestOnly && sts > 0) sts = 1;
        total += sts;
    }
    // Points never written are not returned, whichever store ended the read.
    if (!variable && total < count) s.returnedSize = total;
    // Structure sizes count bytes.
    if (format == FMT_STRUCT) s.returnedSize = std::min(total, count) * elementSize;
    // HISTORY output is reported in bytes, as a structure is; for variable-length data total is
    // that number already.
    if (format == FMT_HISTORY) {
        if (variable) s.returnedSize = total;
        else s.returnedSize = std::min(total, count) * elementSize;
        if (total == 0) s.returnedSize = 0;
    }
    const double t = gHistTimeStamp > 1 ? gHistTimeStamp : 0;
    if (t > 1) {
        // Splits the stamp into seconds and microseconds: 1000.25 becomes 1000 and 250000. A stamp
        // of 1 or less leaves the contract's time as it was.
        c->dataTime.tv_sec = static_cast<time_t>(t);
        c->dataTime.tv_usec = static_cast<suseconds_t>((t - std::floor(t)) * 1e6);
    }
    if (gHistSysStamp > 0) c->sysStamp = gHistSysStamp;
    if (gHistUsrStamp > 0) c->userStamp = gHistUsrStamp;
    // 118 combined with 0x4000 is 16502. By this point the output, its size and the stamps have
    // been set, so the code comes along with the result and does not replace it.
    if (count == 1 && !snapshot && atLimit) return 118 | 0x4000;
    return 0;
}

// Answers summaries of the ring. The text after the last dot selects the value and the rest names
// the property, so "TEMP.RBAVE" reads the average of "TEMP". An optional single number gives the
// seconds to cover, 1 by default.
int HRBQueryFunction(ContractListEntry* c, const char* input, char* output)
{
    Call call{stock::stockCallOf(c, input, output), c};
    StockCall& s = call.s;
    char name[65];
    std::snprintf(name, sizeof name, "%.64s", s.property);
    char* dot = std::strrchr(name, '.');
    if (dot == nullptr) return 66;
    stock::touchStkMetaData(c);
    *dot = 0;
    const char* suffix = dot + 1;
    int seconds = 1;
    if (s.formatIn != FMT_NULL && s.sizeIn > 0 && input != nullptr) {
        switch (s.formatIn) {
        case FMT_DOUBLE: { double v; std::memcpy(&v, input, 8); seconds = static_cast<int>(v); break; }
        case FMT_INT32: { int32_t v; std::memcpy(&v, input, 4); seconds = v; break; }
        case FMT_FLOAT: { float v; std::memcpy(&v, input, 4); seconds = static_cast<int>(v); break; }
        // Large unsigned values are held at 2147483647, since they would otherwise turn negative
        // as int. In the floating formats the fraction is dropped, so 2.7 gives 2.
        case FMT_UINT32: { uint32_t v; std::memcpy(&v, input, 4); seconds = static_cast<int>(std::min<uint32_t>(v, 0x7fffffff)); break; }
        default: return 2;
        }
    }
    if (s.sizeOut == 0) return 23;
    SummaryStruct sum{};
    // The code is not acted on at once: for structure output a wrong suffix (36) or tag (62) is
    // reported ahead of a failed summary.
    const int code = getSTSDataSummary(s.eqm, name, s.device, &sum, seconds);
    if (s.formatOut == FMT_STRUCT) {
        if (strnicmp(suffix, "RBSUMMARY", 10) != 0) return 36;
        // Nine characters include the terminator, so the tag must match in full apart from case;
        // the suffix tests in this function work the same way.
        if (strnicmp(s.tagOut, "DSUMMARY", 9) != 0) return 62;
        if (code == 0) {
            // For structure output the sizes are bytes and the summary is written whole or not at
            // all.
            if (s.sizeOut < static_cast<int>(sizeof sum)) return 23;
            std::memcpy(output, &sum, sizeof sum);
            s.returnedSize = static_cast<int>(sizeof sum);
        }
        return code;
    }
    if (code != 0) return code;
    // Describes the caller's buffer without copying it, so the conversion below writes the
    // requested number format directly into output.
    DTYPE d{};
    d.format = static_cast<int16_t>(s.formatOut);
    d.elementCount = s.sizeOut;
    d.data = output;
    if (strnicmp(suffix, "RBSUMMARY", 10) == 0) {
        // The order is fixed, and a shorter output gets the leading values: room for two returns
        // average and deviation.
        const double v[4] = {sum.average, sum.deviation, sum.maximum, sum.minimum};
        const int n = std::min(s.sizeOut, 4);
        s.returnedSize = n;
        return PutValuesFromDoubleEx(&d, v, n, 0);
    }
    double v;
    if (strnicmp(suffix, "RBAVE", 6) == 0) v = sum.average;
    else if (strnicmp(suffix, "RBMAX", 6) == 0) v = sum.maximum;
    else if (strnicmp(suffix, "RBMIN", 6) == 0) v = sum.minimum;
    else return 36;
    s.returnedSize = 1;
    return PutValuesFromDoubleEx(&d, &v, 1, 0);
}

// Lists the records of the module, as full structures or as property names. A filter must equal
// the whole property name apart from case; it is not a pattern.
int historyRecordsQuery(ContractListEntry* c, const char* input, char* output)
{
    Call call{stock::stockCallOf(c, input, output), c};
    StockCall& s = call.s;
    if (output == nullptr) return 20;
    stock::touchStkMetaData(c);
    char filter[65] = {};
    // An input is a filter: a text of 1 to 64 characters or one name.
    if (s.formatIn != FMT_NULL) {
        if (s.formatIn != FMT_CHAR && !stock::isNameFormat(s.formatIn)) return 2;
        const int code = stock::readStockInputText(s, filter);
        if (code != 0) return code == 20 ? 23 : code;
    }
    const std::string module = moduleOf(c);
    std::vector<int> slots;
    // Read once, so the loop keeps one bound even when records are added while it runs.
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const HstTblEntry* r = hstRecord(i);
        // Module names are compared with case over at most 6 characters, unlike the property
        // filter.
        if (std::strncmp(r->module, module.c_str(), 6) != 0) continue;
        if (filter[0] && strnicmp(r->property, filter, 64) != 0) continue;
        slots.push_back(i);
    }
    if (s.formatOut == FMT_STRUCT) {
        if (strnicmp(s.tagOut, "HRSr4", 6) != 0) return 62;
        // One row is 164 bytes and the room must be a whole number of rows: 492 gives 3, while 500
        // leaves a rest of 8 and returns 153.
        if (s.returnedSize % 164 != 0) return 153;
        const int room = s.returnedSize / 164;
        const int k = std::min(room, static_cast<int>(slots.size()));
        // The work area bounds what is built there.
        const int fit = server::srvWorkArea != nullptr ? std::min(k, server::srvWorkAreaSize / 164) : k;
        std::vector<HRSStruct> rows(static_cast<size_t>(fit));
        for (int j = 0; j < fit; ++j) {
            const HstTblEntry* r = hstRecord(slots[static_cast<size_t>(j)]);
            HRSStruct& h = rows[static_cast<size_t>(j)];
            std::memcpy(h.property, r->property, 64);
            std::memcpy(h.device, r->device, 64);
            h.dataSize = r->dataLength;
            // The table keeps the format without its base of 512, which is added for the reply;
            // historyRecordsAppend accepts the value in this form.
            h.dataFormat = r->format + 512;
            h.pollingRate = r->pollingRate;
            h.archiveRate = r->archiveRate;
            h.depthShort = r->depthShort;
            h.depthLong = r->depthLongMonths;
            h.heartbeat = r->heartbeat;
            h.tolerancePct = r->tolerancePct;
            h.toleranceAbs = r->toleranceAbs;
        }
        // An empty vector may hand out a null pointer, which memcpy must not get even for zero
        // bytes.
        if (fit > 0) std::memcpy(output, rows.data(), static_cast<size_t>(fit) * 164);
        s.returnedSize = fit * 164;
        return 0;
    }
    if (s.formatOut == FMT_NAME16 || s.formatOut == FMT_NAME32 || s.formatOut == FMT_NAME64) {
        const int width = GetFormatSize(s.formatOut);
        const int k = std::min(s.returnedSize, static_cast<int>(slots.size()));
        for (int j = 0; j < k; ++j) {
            char* dst = output + static_cast<size_t>(j) * static_cast<size_t>(width);
            // The slot is cleared first and a longer name is cut to the width. A name that fills
            // the width has no terminator, so readers must go by the width.
            std::memset(dst, 0, static_cast<size_t>(width));
            const HstTblEntry* r = hstRecord(slots[static_cast<size_t>(j)]);
            std::memcpy(dst, r->property, std::min<size_t>(strnlen(r->property, 64), static_cast<size_t>(width)));
        }
        s.returnedSize = k;
        return 0;
    }
    return 2;
}

// Counts by the same module rule as historyRecordsQuery but without a filter, so the number
// matches its unfiltered listing as long as no record is added.
int nhistoryRecordsQuery(ContractListEntry* c, const char* input, char* output)
{
    Call call{stock::stockCallOf(c, input, output), c};
    StockCall& s = call.s;
    stock::touchStkMetaData(c);
    const std::string module = moduleOf(c);
    int count = 0;
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (std::strncmp(hstRecord(i)->module, module.c_str(), 6) == 0) ++count;
    return stock::writeStockNumber(s, count);
}

// Adds a record to the module, or changes one that exists. A 164-byte structure carries every
// parameter; a bare property name takes length and format from the property, the device from the
// call and the rest from defaultHSpec.
int historyRecordsAppend(ContractListEntry* c, const char* input, char* output)
{
    Call call{stock::stockCallOf(c, input, output), c};
    StockCall& s = call.s;
    stock::touchStkMetaData(c);
    if (!(s.access & ACC_WRITE)) return 73;
    if (s.formatIn - 512 > 36) return 2;
    const std::string module = moduleOf(c);
    char property[65] = {}, device[65] = {};
    int dataLength = 0, format = 0;
    HistorySpecStruct spec{};
    if (s.formatIn == FMT_STRUCT) {
        // Exactly one structure is accepted: a broken size gives 73, while none or several whole
        // ones give 23.
        if (s.sizeIn % 164 != 0) return 73;
        if (s.sizeIn != 164) return 23;
        HRSStruct h;
        std::memcpy(&h, input, sizeof h);
        // The 64-character fields may arrive without a terminator; the measured length keeps the
        // copy inside them.
        std::snprintf(property, sizeof property, "%.*s", static_cast<int>(strnlen(h.property, 64)), h.property);
        std::snprintf(device, sizeof device, "%.*s", static_cast<int>(strnlen(h.device, 64)), h.device);
        // A device name with control characters or a double quote is refused with 103 before
        // anything is registered.
        for (const char* p = device; *p; ++p)
            if (static_cast<unsigned char>(*p) < 32 || *p == '"') return 103;
        dataLength = h.dataSize;
        format = h.dataFormat;
        // A remote record is bounded by the property and by the ring it makes.
        server::PropertyListStruct* prp = server::GetPropertyListStruct(module.c_str(), property, nullptr);
        if (prp == nullptr) return 36;
        // The test for less than 1 comes first, so the cast to unsigned cannot turn a negative
        // length into a huge one.
        if (dataLength < 1 || static_cast<uint32_t>(dataLength) > prp->sizeOut) return 14;
        const int f = format % 256 + 512;
        // The size of a structure element comes from the property's own tag, not from the caller's
        // input.
        const int element = f == FMT_STRUCT ? GetStructSize(prp->tagOut) : GetFormatSize(f);
        const int64_t recordSize = static_cast<int64_t>(element > 0 ? element : 1) * dataLength + GetFormatHeaderSize(f);
        // Computed in 64 bits, as the factors come from the caller and could overflow an int. The
        // ring is reckoned with one slot more than its depth: depth 600 with 100 values of 4 bytes
        // gives 601 * 400 = 240400 bytes, plus 601 times the format's header.
        const int64_t ring = (static_cast<int64_t>(h.depthShort > 0 ? h.depthShort : 0) + 1) * recordSize;
        if (ring > gMaxRemoteHistoryRingBytes.load()) return 14;
        spec.pollingRate = h.pollingRate;
        spec.archiveRate = h.archiveRate;
        spec.depthShort = h.depthShort;
        spec.depthLong = h.depthLong;
        spec.heartbeat = h.heartbeat;
        spec.tolerancePct = h.tolerancePct;
        spec.toleranceAbs = h.toleranceAbs;
    } else {
        // Besides plain text, the fixed-width name formats of 8, 16, 32, 48 and 64 characters may
        // carry the property name.
        if (s.formatIn != FMT_CHAR && !(s.formatIn >= FMT_NAME8 && GetFormatSize(s.formatIn) > 0 &&
                                         (s.formatIn == FMT_NAME8 || s.formatIn == FMT_NAME16 ||
                                          s.formatIn == FMT_NAME32 || s.formatIn == FMT_NAME48 ||
                                          s.formatIn == FMT_NAME64)))
            return 2;
        const int code = stock::readStockInputText(s, property);
        // Code 20 of the text reader is reported as 23, the same answer an empty name gets below.
        if (code != 0) return code == 20 ? 23 : code;
        if (property[0] == 0) return 23;
        std::snprintf(device, sizeof device, "%.64s", s.device);
        server::PropertyListStruct* prp = server::GetPropertyListStruct(module.c_str(), property, nullptr);
        if (prp == nullptr) return 36;
        dataLength = static_cast<int>(prp->sizeOut);
        format = prp->formatOut;
        spec = defaultHSpec;
    }
    const int index = FindAvailableHistoryIndex(module.c_str(), property, device, format, dataLength);
    // Raised before the append so that it is already visible while the append runs. It is not
    // lowered again here.
    gIsLclHstLateAddition.store(1);
    // 135 tells the caller the record existed: its parameters were changed
    // (or the index was taken).
    return AppendHistoryInformation(module.c_str(), property, device, dataLength, format, index, &spec);
}

// Writes a filter as text, or "NONE" for null. out256 must have room for 256 bytes: all of them
// are written, the text is cut to 255 characters and a terminator remains. Just one comparison of
// the filter appears in it.
int getHistoryFilterString(const void* filter, char* out256)
{
    if (out256 == nullptr) return 20;
    char text[400] = {};
    const auto* f = static_cast<const FilterLink*>(filter);
    if (f == nullptr) {
        std::strcpy(text, "NONE");
    } else {
        // The first term: the oldest of the list.
        const FilterComparison* first = f->comparisons;
        while (first != nullptr && first->next != nullptr) first = first->next;
        // A comparator outside 0 to 3 prints as nothing, leaving device name and value side by
        // side.
        const char* symbol = first != nullptr && first->comparator >= 0 && first->comparator <= 3
                                 ? getComparatorString(first->comparator)
                                 : "";
        std::snprintf(text, sizeof text, "%.256s%s%.64s", f->devName, symbol, first != nullptr ? first->text : "");
    }
    std::memset(out256, 0, 256);
    std::memcpy(out256, text, std::min<size_t>(std::strlen(text), 255));
    return 0;
}

// Copies the bytes rather than casting, because the input need not be aligned. The caller must
// have checked that a whole FilterStruct is present and has to terminate link itself.
int prepIncomingHstFilter(const char* in, FilterStruct* out)
{
    if (in == nullptr || out == nullptr) return 20;
    std::memcpy(out, in, sizeof *out);
    return 0;
}

// Writes one FilterStruct for each record from the start of the table, at most count of them, and
// returns how many. The output must have room for count structures; it is filled by memcpy and
// needs no alignment.
int prepOutgoingHstFilter(char* out, int count)
{
    if (out == nullptr) return 20;
    const int n = std::min(count, nHistoryRecords.load(std::memory_order_acquire));
    for (int i = 0; i < n; ++i) {
        HstTblEntry* r = hstRecord(i);
        FilterStruct f{};
        // The lookup works on a copy, so the table entry cannot be changed by it.
        HstTblEntry key = *r;
        f.index = getHistoryTableIndex(&key, count);
        getHistoryFilterString(r->filter, f.link);
        f.link[255] = 0;
        std::memcpy(out + static_cast<size_t>(i) * sizeof f, &f, sizeof f);
    }
    return n;
}

// Can change one filter and list the filters in a single call. The write comes first, so the
// listing already shows the new state.
int hstFilterQuery(ContractListEntry* c, const char* input, char* output)
{
    Call call{stock::stockCallOf(c, input, output), c};
    StockCall& s = call.s;
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    if (n == 0) return 12;
    stock::touchStkMetaData(c);
    if (s.access & ACC_WRITE) {
        if (s.formatIn != FMT_STRUCT) return 2;
        if (strnicmp(s.tagIn, "Filt", 5) != 0) return 62;
        // Accepts room for one structure but not two: 519 is one byte short of 2 * 260.
        if (s.sizeIn < 260 || s.sizeIn > 519) return 23;
        FilterStruct f;
        prepIncomingHstFilter(input, &f);
        f.link[255] = 0;
        // An index outside the table changes nothing, and the call goes on to the listing without
        // an error.
        HstTblEntry* r = f.index >= 0 && f.index < n ? hstRecord(f.index) : nullptr;
        if (r != nullptr) {
            char current[256];
            getHistoryFilterString(r->filter, current);
            current[255] = 0;
            // A filter whose text already matches is kept, so the record does not lose it for an
            // equal one. "NONE" is replaced in any case, and the manifest is rewritten whether or
            // not the filter changed.
            if (std::strcmp(current, "NONE") == 0 || std::strcmp(current, f.link) != 0)
                replaceRecordFilter(r, getFilterLinkFromParsableString(f.link));
            dumpHistoryManifest(r->module, 1);
        }
    }
    if (s.returnedSize > 0) {
        if (s.formatOut != FMT_STRUCT) return 2;
        if (strnicmp(s.tagOut, "Filt", 5) != 0) return 62;
        const int records = std::min(s.returnedSize / 260, n);
        const int written = prepOutgoingHstFilter(output, records);
        s.returnedSize = written * 260;
    }
    return 0;
}

namespace {
// The result ends in a slash, so callers append the file name directly. The home is also joined
// without a separator and has to bring its own. At most 115 + 11 + 1 = 127 characters result,
// which fits the callers' 130 bytes.
void annotationDirectory(char* out, size_t size)
{
    char home[130];
    copyHistoryHome(home, sizeof home);
    std::snprintf(out, size, "%.115s%.12s%c", home, "ANNOTATIONS", '/');
}
} // namespace

// Keeps one comment per second in a file named after its time, such as 1700000000.cmt. The device
// field carries that time, as a number or as a time text recognized by its colon. A write can be
// followed by a read of the same comment within one call.
int localAnnotatedCMTQuery(ContractListEntry* c, const char* input, char* output)
{
    Call call{stock::stockCallOf(c, input, output), c};
    StockCall& s = call.s;
    int t;
    if (std::strchr(s.device, ':') != nullptr)
        t = static_cast<int>(GetTimeStampFromString(s.device));
    else
        t = static_cast<int>(std::strtol(s.device, nullptr, 10));
    if (t <= 0) return 35;
    stock::touchStkMetaData(c);
    char dir[130];
    annotationDirectory(dir, sizeof dir);
    char name[32];
    std::snprintf(name, sizeof name, "%d.cmt", t);
    char path[160];
    std::snprintf(path, sizeof path, "%.112s%.16s", dir, name);
    if (s.access & ACC_WRITE) {
        if (s.formatIn != FMT_CHAR) return 2;
        makeDirectoryPath(dir, 0);
        struct stat st{};
        // A comment already stored is not overwritten: 43. Opening with "wx" covers a file created
        // between this test and the open, which then gives 21.
        if (stat(path, &st) == 0) return 43;
        FILE* f = std::fopen(path, "wx");
        if (f == nullptr) return 21;
        const size_t n = input != nullptr ? strnlen(input, static_cast<size_t>(s.sizeIn > 0 ? s.sizeIn : 0)) : 0;
        std::fwrite(input, 1, n, f);
        std::fclose(f);
    }
    if (s.returnedSize > 0) {
        if (s.formatOut != FMT_CHAR) return 2;
        FILE* f = std::fopen(path, "r");
        if (f == nullptr) return 35;
        char line[512] = {};
        // Just the first line of the file is returned, and an empty file gives an empty text.
        if (csvGetLine(line, sizeof line, f) == nullptr) line[0] = 0;
        std::fclose(f);
        const int len = static_cast<int>(strnlen(line, sizeof line));
        const int n = std::min(len, s.returnedSize);
        // The rest of the output is cleared, so no old bytes follow the text. A comment that fills
        // the output has no terminator; a shorter one lowers returnedSize to its length.
        std::memset(output, 0, static_cast<size_t>(s.returnedSize));
        std::memcpy(output, line, static_cast<size_t>(n));
        if (len < s.returnedSize) s.returnedSize = len;
    }
    return 0;
}

// Finds the comments between two times, both included, and returns them in ascending order as
// numbers, time texts or comment texts. Without input the range is the last 86400 seconds, one
// day.
int localAnnotatedCMTSQuery(ContractListEntry* c, const char* input, char* output)
{
    Call call{stock::stockCallOf(c, input, output), c};
    StockCall& s = call.s;
    double a = 0, b = 0;
    if (s.formatIn == FMT_NULL) {
        b = static_cast<double>(detail::historyNow());
        a = b - 86400;
    } else if (s.formatIn == FMT_DOUBLE || s.formatIn == FMT_INT32) {
        if (s.sizeIn < 2) return 14;
        if (s.formatIn == FMT_DOUBLE) {
            std::memcpy(&a, input, 8);
            std::memcpy(&b, input + 8, 8);
        } else {
            int32_t v[2];
            std::memcpy(v, input, 8);
            a = v[0];
            b = v[1];
        }
    } else {
        return 2;
    }
    // The two times may come in either order.
    if (a > b) std::swap(a, b);
    stock::touchStkMetaData(c);
    char dir[130];
    annotationDirectory(dir, sizeof dir);
    // Room for 100 names of 64 bytes. The reported number is capped as well, so the loop cannot
    // run past this buffer.
    std::vector<char> names(100 * 64, 0);
    const int found = std::min(server::getFilesOfType(dir, ".cmt", names.data(), 100), 100);
    std::vector<int> times;
    for (int k = 0; k < found; ++k) {
        const char* n = names.data() + 64 * k;
        // The conversion stops at the dot, so "1700000000.cmt" gives the time stored in the name.
        const long t = std::strtol(n, nullptr, 10);
        if (t >= a && t <= b) times.push_back(static_cast<int>(t));
    }
    // The names come in directory order, which need not follow time.
    std::sort(times.begin(), times.end());
    const int room = s.sizeOut;
    const int n = std::min(room, static_cast<int>(times.size()));
    switch (s.formatOut) {
    case FMT_DOUBLE:
        for (int k = 0; k < n; ++k) {
            const double v = times[static_cast<size_t>(k)];
            std::memcpy(output + 8 * k, &v, 8);
        }
        s.returnedSize = n;
        return 0;
    case FMT_INT32:
        for (int k = 0; k < n; ++k) std::memcpy(output + 4 * k, &times[static_cast<size_t>(k)], 4);
        s.returnedSize = n;
        return 0;
    case FMT_NAME64:
        for (int k = 0; k < n; ++k) {
            char text[64] = {};
            GetDataTimeStringEx(0, text, times[static_cast<size_t>(k)]);
            text[63] = 0;
            std::memcpy(output + 64 * k, text, 64);
        }
        s.returnedSize = n;
        return 0;
    // Packs zero-terminated texts one behind another. returnedSize is in bytes here, so the loop
    // is bounded by them and not by n.
    case FMT_STRING: {
        if (server::adjustableCountFromTag(s.tagOut) <= 0) return 2;
        int used = 0;
        for (int k = 0; k < static_cast<int>(times.size()); ++k) {
            char path[160];
            std::snprintf(path, sizeof path, "%.112s%d.cmt", dir, times[static_cast<size_t>(k)]);
            FILE* f = std::fopen(path, "r");
            // A file that cannot be opened ends the whole answer with 21 instead of being skipped.
            if (f == nullptr) return 21;
            char line[512] = {};
            if (csvGetLine(line, sizeof line, f) == nullptr) line[0] = 0;
            std::fclose(f);
            char text[160];
            std::snprintf(text, sizeof text, "%d : %.128s", times[static_cast<size_t>(k)], line);
            const int len = static_cast<int>(std::strlen(text)) + 1;
            // A text goes in whole or not at all, and the first that does not fit ends the list.
            // "1700000000 : ok" takes 16 bytes with its terminator.
            if (used + len > s.returnedSize) break;
            std::memcpy(output + used, text, static_cast<size_t>(len));
            used += len;
        }
        s.returnedSize = used;
        return 0;
    }
    default:
        return 2;
    }
}

// Runs HISTQueryFunction without a network call. The property must carry its history suffix, or
// the read returns 36. The contract, consumer and client live on this stack and are valid just for
// the duration of the call.
int GetLocalHistoryData(const char* module, const char* property, const char* device, DTYPE* out, DTYPE* in)
{
    if (module == nullptr || property == nullptr || out == nullptr || out->data == nullptr) return 20;
    server::ClnTblEntry client{};
    std::snprintf(client.peer.name, sizeof client.peer.name, "%s", "LOCALHOST");
    server::ContractConsumer consumer{};
    consumer.client = &client;
    // The consumer asks for a single transfer, the one mode the read accepts.
    consumer.mode = XF_SINGLE;
    server::ContractListEntry c{};
    c.consumers = &consumer;
    c.nconsumers = 1;
    std::snprintf(c.c.eqm, sizeof c.c.eqm, "%.6s", module);
    kosp::detail::copy_fixed(c.c.property, sizeof c.c.property, property);
    std::strncpy(c.c.device, device != nullptr ? device : "", sizeof c.c.device);
    c.c.sizeOut = out->elementCount;
    // The contract keeps formats in one byte, without the base of 512.
    c.c.formatOut = static_cast<uint8_t>(out->format % 256);
    c.returnedSize = out->elementCount;
    const void* input = nullptr;
    if (in != nullptr && in->data != nullptr && in->format != FMT_NULL) {
        c.c.sizeIn = in->elementCount;
        c.c.formatIn = static_cast<uint8_t>(in->format % 256);
        input = in->data;
    } else {
        c.c.formatIn = static_cast<uint8_t>(FMT_NULL % 256);
    }
    // No tags here: HISTORY output and STRING or KEYVALUE input are not available.
    if (out->format == FMT_HISTORY || c.c.formatIn + 512 == FMT_STRING || c.c.formatIn + 512 == FMT_KEYVALUE) return 2;
    const int code = HISTQueryFunction(&c, static_cast<const char*>(input), static_cast<char*>(out->data));
    // Size and stamps are handed over on code 0 alone. With 118 | 0x4000 the caller's buffer may
    // be filled while these fields of out keep their former values.
    if (code == 0) {
        out->elementCount = c.returnedSize;
        out->timeStamp = static_cast<double>(c.dataTime.tv_sec) + c.dataTime.tv_usec / 1e6;
        out->dataStamp = c.userStamp;
        out->systemDataStamp = c.sysStamp;
    }
    return code;
}

// Takes the first record with this property name in any module and device. Without a match it
// returns 0 and leaves both outputs unchanged, so callers have to preset them.
int historyRecordDepth(const char* property, short* shortDepth, short* longMonths)
{
    if (property == nullptr) return 0;
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const HstTblEntry* r = hstRecord(i);
        if (strnicmp(r->property, property, 64) != 0) continue;
        if (shortDepth != nullptr) *shortDepth = static_cast<short>(r->depthShort);
        if (longMonths != nullptr) *longMonths = static_cast<short>(r->depthLongMonths);
        return r->depthShort;
    }
    return 0;
}

int dumpEqmHistories(const char* module)
{
    outputEqmHistories(module);
    return 0;
}

// Prints the records of one module, or of all when the name is null or empty.
int outputEqmHistories(const char* module)
{
    const bool all = module == nullptr || module[0] == 0;
    ttyoutput(" Registered History Records for %s", all ? "ALL modules" : module);
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const HstTblEntry* r = hstRecord(i);
        if (!all && strnicmp(r->module, module, 6) != 0) continue;
        char days[32] = "";
        if (r->depthLongDays > 0) std::snprintf(days, sizeof days, ", %d days", r->depthLongDays);
        ttyoutput(" [%3d] %.64s %.64s : %d %.16s values (%d deep, %d months%s)", r->recordIndex, r->property, r->device,
                  r->dataLength, itof(r->format + 512), r->depthShort, r->depthLongMonths, days);
        ttyoutput("\tinitialized             : %s", console::truth(r->initialized));
        ttyoutput("\tscheduled               : %s", console::truth(r->appended));
        ttyoutput("\tkeeps points of interest: %s", console::truth(r->poiMode != 0));
        ttyoutput("\tpolling interval        : %d msec", r->pollingRate);
        ttyoutput("\tarchive intervals       : minimum %d msec, maximum %d sec", r->archiveRate, r->heartbeat);
        // The relative tolerance is multiplied by 100 for display, so a stored 0.1 shows as 10
        // percent.
        ttyoutput("\tarchive tolerance       : absolute %g, relative %g percent", r->toleranceAbs, r->tolerancePct * 100);
        ttyoutput("\trecord length           : %d bytes", r->recordSize);
        if (r->depthShort > 0) {
            char when[64];
            ttyoutput("\tcurrent file name       : %.32s", r->fileName);
            ttyoutput("\tlast access time        : %s", GetDataTimeStringEx(0, when, r->lastCallTime));
            ttyoutput("\tlast access status      : %.32s", cc2str(r->lastCallCode));
        }
        if (r->redirection != nullptr)
            ttyoutput("\tredirected to           : /%.32s/%.32s/%.64s[%.64s]", r->redirection->context,
                      r->redirection->server, r->redirection->device, r->redirection->property);
        char newest[64] = "(unavailable)";
        // The newest time is known when the record keeps a ring, its stamps are allocated and the
        // current slot has been written; otherwise the text stays "(unavailable)".
        if (r->depthShort > 0 && r->timeStamps != nullptr && r->timeStamps[r->currentSlot] > 0)
            GetDataTimeStringEx(0, newest, r->timeStamps[r->currentSlot]);
        ttyoutput("\tcurrent data timestamp  : %s", newest);
        char archived[64] = "(unavailable)";
        if (r->lastArchivedTime > 0) GetDataTimeStringEx(0, archived, r->lastArchivedTime);
        ttyoutput("\tlast archived           : %s", archived);
        if (r->filter != nullptr) {
            char text[400];
            ttyoutput("\tfilter: %s", filterListingText(static_cast<const FilterLink*>(r->filter), text, sizeof text));
        }
    }
    return 0;
}

// Reads the ring limit and then connects the handlers, hooks and console rows.
void installHistoryServices()
{
    if (const char* v = std::getenv("KOSP_HISTORY_MAX_RING_BYTES")) {
        const long long bytes = std::atoll(v);
        // Text that is no number converts to 0, so it leaves the default limit in place, as zero
        // and negative values do.
        if (bytes > 0) gMaxRemoteHistoryRingBytes.store(bytes);
    }
    installLocalHistory();
    installHistoryRecording();
    using stock::StockHandlerId;
    stock::installStockHandler(StockHandlerId::historyRecordsQuery, historyRecordsQuery);
    stock::installStockHandler(StockHandlerId::nhistoryRecordsQuery, nhistoryRecordsQuery);
    stock::installStockHandler(StockHandlerId::historyRecordsAppend, historyRecordsAppend);
    stock::installStockHandler(StockHandlerId::hstFilterQuery, hstFilterQuery);
    stock::installStockHandler(StockHandlerId::localAnnotatedCMTQuery, localAnnotatedCMTQuery);
    stock::installStockHandler(StockHandlerId::localAnnotatedCMTSQuery, localAnnotatedCMTSQuery);
    stock::installMetaHandler(stock::MetaHandlerId::hist, HISTQueryFunction);
    stock::installMetaHandler(stock::MetaHandlerId::hrb, HRBQueryFunction);
    // The property records carry the depths of a property's history.
    hooks::historyRecordDepth.install(historyRecordDepth);
    // A flush of the filters leaves no record pointing at one.
    hooks::clearHistoryFilters.install([] {
        const int n = nHistoryRecords.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) hstRecord(i)->filter = nullptr;
    });
    console::registerGetRow({"histories", console::get_rank::histories, console::RowCondition::Modules,
                             [](const console::GetRequest& r) { dumpEqmHistories(r.name); }});
    // "dump histories" writes the history manifests too.
    console::registerDumpRow({"histories", 0, [](const char*, const char* name) {
                                  dumpEqmHistories(name);
                                  return dumpHistoryManifest(name, 1);
                              }});
}

} // namespace kosp::history
