/*
 * Answers reads of recorded property values from two stores: the in-memory ring of a record and
 * its day files on disk. A request is first resolved to a record slot and an element, then a
 * Reader is prepared that says where the wanted value lies in each stored sample and how one
 * output point is written. Samples chosen by time or by stamp go through that Reader one at a
 * time, plain numbers from files go through a faster block loop, and a range that shrinks to one
 * moment returns the array of a single sample. Ring reads hold hHistoryTableMutex and file reads
 * hold hDbMutex, while the time and stamps last read stay in thread-local variables for the
 * caller. The reads return counts, with failures as negated codes.
 */
#include "kosp/services/history/history_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "kosp/runtime/convert.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/field_in_format.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/model/model.h"
#include "kosp/services/history/history_files.h"

namespace kosp::history {

// Left behind by a read for the caller on the same thread, who can go on from the last time
// delivered. Each thread has its own copy, so parallel reads do not mix. A read that finds nothing
// leaves the former values standing, and a read that just counts file records stores a range time
// here instead of a sample time.
thread_local double gHistTimeStamp = 0;
thread_local int32_t gHistSysStamp = 0;
thread_local int32_t gHistUsrStamp = 0;
// Set in loadLTSData when a count finds records in a file: it takes the start of that range if it
// is still unset or if the new start is earlier.
thread_local double dtEarliestPossible = 0;

namespace {

constexpr int nDaysInMonthTable[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Bounds the walk over day files. getLTSData lets a start lie at most 240 months of 30 days back,
// which is 7200 days, so 21 * 366 = 7686 files reach from there past today.
constexpr int kMaxDayFiles = 21 * 366;

// Summary records count as long term whatever their depths say, because their summaries are kept
// in files.
bool hasLongTerm(const HstTblEntry* r) { return r->isSummary || r->depthLongMonths > 0 || r->depthLongDays > 0; }

// Now on the clock of the data time stamps, less one second. It is the reference for where the
// ring begins and for how far back the files are read.
double nowStamp() { return static_cast<double>(detail::historyNow()) + GetDataTimeStampOffset() - 1; }

// Seconds the ring covers: 600 readings at a polling rate of 1000 ms give 600. A record without a
// ring gives 0, so that now minus the span is simply now.
double ringSpan(const HstTblEntry* r) { return r->depthShort > 0 ? r->depthShort * (r->pollingRate / 1000.0) : 0; }

// A range is a snapshot when its end lies less than 10 ms after its start, which includes an end
// before the start, or when both stamps are the same positive number. From 100 to 100.005 is a
// snapshot, from 100 to 100.02 is a range.
bool isSnapshot(const HistoryRange* g)
{
    return g->endTime < g->startTime + 0.01 || (g->startStamp > 0 && g->startStamp == g->endStamp);
}

// A time read from a file, kept only when it is a calendar time.
bool calendarTime(double t) { return t > 0 && t < 1e11; }

// A number as int32: NaN gives 0, the rest is held within the type.
int32_t sat32(double v)
{
    // NaN is sorted out first, since it fails the comparisons inside min and max and would come
    // out as the upper bound. A value such as 5e9 is held at 2147483647, because a cast of a
    // double outside the type is undefined.
    if (std::isnan(v)) return 0;
    return static_cast<int32_t>(std::max(-2147483648.0, std::min(2147483647.0, v)));
}

// Each of the three is replaced on its own and only by a usable value, so a sample without stamps
// renews the time and leaves the older stamps, and a read without a hit changes nothing.
void keepLast(double t, int32_t sys, int32_t usr)
{
    if (calendarTime(t)) gHistTimeStamp = t;
    if (sys > 0) gHistSysStamp = sys;
    if (usr > 0) gHistUsrStamp = usr;
}

// A stored value, as number or as text, with its own time when the format
// carries one.
struct Value {
    // Tells which of str and num holds the value; numberOf and textOf convert from either one.
    bool text = false;
    // Set for the integer formats. writeValue needs it for INTFLTINT, where the last member
    // carries bits of an integer value and 0 for any other.
    bool integer = false;
    double num = 0;
    // Room for 64 characters and the closing zero, the longest text readValue keeps.
    char str[65];   // set when text is true
    // When set, time replaces the sample's time in the output, since the stored value brought its
    // own.
    bool ownTime = false;
    double time = 0;
};

// Decodes the first value at p into v, looking at no more than avail bytes; false for a sample
// that is too short or a format without a rule here. It only ever raises the flags of v, so v must
// be fresh for each call. The copies through memcpy are needed because a payload need not be
// aligned for its type.
bool readValue(int f, const char* p, int avail, Value* v)
{
    auto need = [&](int n) { return avail >= n; };
    switch (f) {
    case FMT_DOUBLE: case FMT_DBLDBL: case FMT_DBLDBLDBL: {
        if (!need(8)) return false;
        std::memcpy(&v->num, p, 8);
        return true;
    }
    case FMT_DBLTIME: {
        if (!need(16)) return false;
        std::memcpy(&v->num, p, 8);
        std::memcpy(&v->time, p + 8, 8);
        v->ownTime = true;
        return true;
    }
    // For the compound formats the value is the leading float; the members behind it are not read,
    // so four bytes are enough even for a longer element.
    case FMT_FLOAT: case FMT_FLTINT: case FMT_FLTINTINT: case FMT_POINT: case FMT_FLTFLTINT: case FMT_FIFI: {
        if (!need(4)) return false;
        float x;
        std::memcpy(&x, p, 4);
        v->num = x;
        return true;
    }
    case FMT_INT32: case FMT_INTINT: case FMT_INTINTINT: case FMT_BOOLEAN: {
        if (!need(4)) return false;
        int32_t x;
        std::memcpy(&x, p, 4);
        v->num = x;
        v->integer = true;
        return true;
    }
    // The value of this format is the float behind a leading int32, hence the offset of 4 and the
    // need for 8 bytes.
    case FMT_INTFLTINT: {
        if (!need(8)) return false;
        float x;
        std::memcpy(&x, p + 4, 4);
        v->num = x;
        return true;
    }
    case FMT_INT16: { if (!need(2)) return false; int16_t x; std::memcpy(&x, p, 2); v->num = x; v->integer = true; return true; }
    case FMT_UINT16: { if (!need(2)) return false; uint16_t x; std::memcpy(&x, p, 2); v->num = x; v->integer = true; return true; }
    case FMT_UINT32: { if (!need(4)) return false; uint32_t x; std::memcpy(&x, p, 4); v->num = x; v->integer = true; return true; }
    // The 64-bit integers pass through a double, so above 2^53 neighbouring numbers can come out
    // the same.
    case FMT_INT64: { if (!need(8)) return false; int64_t x; std::memcpy(&x, p, 8); v->num = static_cast<double>(x); v->integer = true; return true; }
    case FMT_UINT64: { if (!need(8)) return false; uint64_t x; std::memcpy(&x, p, 8); v->num = static_cast<double>(x); v->integer = true; return true; }
    case FMT_BYTE: { if (!need(1)) return false; v->num = static_cast<uint8_t>(*p); v->integer = true; return true; }
    // An image stands for one number, the int32 at byte 136 of its header. The 140 bytes asked for
    // are just those up to the end of that number, so the frame itself need not be present.
    case FMT_IMAGE: {
        if (!need(140)) return false;
        int32_t x;
        std::memcpy(&x, p + 136, 4);
        v->num = x;
        v->integer = true;
        return true;
    }
    // A name of 64 bytes followed by a double time. strnlen bounds the copy because a name that
    // fills its 64 bytes has no closing zero.
    case FMT_NAME64TIME: {
        if (!need(72)) return false;
        v->text = true;
        std::snprintf(v->str, sizeof v->str, "%.*s", static_cast<int>(strnlen(p, 64)), p);
        std::memcpy(&v->time, p + 64, 8);
        v->ownTime = true;
        return true;
    }
    default:
        break;
    }
    if (isStringFormat(f) || f == FMT_CHAR || f == FMT_STRING || f == FMT_KEYVALUE) {
        // The fixed name formats bring their width, but never more than the bytes at hand; CHAR,
        // STRING and KEYVALUE take all that is there. Everything is then cut to 64 characters to
        // fit Value::str. A 32-byte name with just 20 bytes available is read as 20.
        int width = GetFormatSize(f);
        if (f == FMT_CHAR || f == FMT_STRING || f == FMT_KEYVALUE || width <= 0 || width > avail) width = avail;
        if (width > 64) width = 64;
        if (width < 0) return false;
        v->text = true;
        std::snprintf(v->str, sizeof v->str, "%.*s", static_cast<int>(strnlen(p, static_cast<size_t>(width))), p);
        return true;
    }
    return false;
}

// Text is read up to the first character that is no part of a number: "12.5 A" gives 12.5, and a
// text without a leading number gives 0.
double numberOf(const Value& v) { return v.text ? std::strtod(v.str, nullptr) : v.num; }

// Fills the whole field with zeros first and copies at most width - 1 characters, so the field
// ends in a zero and carries no leftovers. Numbers are written with %g and so keep six significant
// digits: 1234567 becomes 1.23457e+06.
void textOf(const Value& v, char* out, int width)
{
    char t[65];
    if (v.text)
        std::snprintf(t, sizeof t, "%s", v.str);
    else
        std::snprintf(t, sizeof t, "%g", v.num);
    std::memset(out, 0, static_cast<size_t>(width));
    std::memcpy(out, t, std::min<size_t>(std::strlen(t), static_cast<size_t>(width - 1 > 0 ? width - 1 : 0)));
}

// Writes one number in a simple number format.
bool putNumber(char* dst, int f, double value)
{
    // Wraps the destination in a one-element descriptor so that the runtime's own conversion
    // decides how a double becomes the target type.
    DTYPE d{};
    d.elementCount = 1;
    d.format = static_cast<int16_t>(f);
    d.data = dst;
    return PutValuesFromDoubleEx(&d, &value, 1, 0) == 0;
}

// Stores through memcpy because destinations in a packed output, such as the point that follows a
// text of odd length, need not be aligned for T.
template <typename T>
void put(char* dst, T v)
{
    std::memcpy(dst, &v, sizeof v);
}

// One output element of format f from a value.
int writeValue(char* dst, int f, const Value& v, double time, int32_t sys)
{
    // Taken once for the numeric branches; for a text value this is the number at its start. The
    // result is 0, or 2 for a format that no branch can write, and the callers negate it.
    const double x = numberOf(v);
    switch (f) {
    case FMT_DOUBLE: case FMT_FLOAT: case FMT_INT32: case FMT_BOOLEAN: case FMT_UINT32: case FMT_INT64:
    case FMT_UINT64: case FMT_INT16: case FMT_UINT16: case FMT_BYTE:
        return putNumber(dst, f, x) ? 0 : 2;
    case FMT_NAME8: case FMT_NAME16: case FMT_NAME32: case FMT_NAME48: case FMT_NAME64:
        textOf(v, dst, GetFormatSize(f));
        return 0;
    // Time travels as int32 whole seconds in the formats with an integer member, and sat32 drops
    // the fraction: 1700000000.9 is written as 1700000000.
    case FMT_FLTINT: put(dst, static_cast<float>(x)); put(dst + 4, sat32(time)); return 0;
    case FMT_INTINT: put(dst, sat32(x)); put(dst + 4, sat32(time)); return 0;
    // The time comes first here and the value second. The third member holds the low 12 bits of an
    // integer value, so 4097 gives 1, and 0 when the value was no integer.
    case FMT_INTFLTINT:
        put(dst, sat32(time));
        put(dst + 4, static_cast<float>(x));
        put(dst + 8, v.integer ? static_cast<int32_t>(sat32(x) & 0xfff) : 0);
        return 0;
    // The text gets the element less its last four bytes, which hold the time. Taking the size
    // from the format lets one branch serve all four widths.
    case FMT_NAME16I: case FMT_NAME32I: case FMT_NAME48I: case FMT_NAME64I: {
        const int size = GetFormatSize(f);
        textOf(v, dst, size - 4);
        put(dst + size - 4, sat32(time));
        return 0;
    }
    case FMT_FLTINTINT:
        put(dst, static_cast<float>(x));
        put(dst + 4, sat32(time));
        put(dst + 8, sys);
        return 0;
    case FMT_DBLDBL: case FMT_DBLTIME: put(dst, x); put(dst + 8, time); return 0;
    case FMT_NAME64DBLDBL: textOf(v, dst, 64); put(dst + 64, time); put(dst + 72, static_cast<double>(sys)); return 0;
    case FMT_DBLDBLDBL: put(dst, x); put(dst + 8, time); put(dst + 16, static_cast<double>(sys)); return 0;
    case FMT_NAME64DBL: case FMT_NAME64TIME: {
        const int size = GetFormatSize(f);
        textOf(v, dst, size - 8);
        put(dst + size - 8, time);
        return 0;
    }
    default:
        return 2;
    }
}

// A DOUBLE, FLOAT or INT32 element as double, and one point of it in a
// DOUBLE, FLOAT, DBLDBL or DBLTIME output.
inline double plainValue(int format, const char* p)
{
    // Any format other than DOUBLE and FLOAT is read as INT32. The caller must have checked for
    // these three, as loadLTSData does before it takes this way.
    if (format == FMT_DOUBLE) {
        double v;
        std::memcpy(&v, p, 8);
        return v;
    }
    if (format == FMT_FLOAT) {
        float x;
        std::memcpy(&x, p, 4);
        return x;
    }
    int32_t x;
    std::memcpy(&x, p, 4);
    return x;
}

// The bytes written must agree with the elementSize of the Reader: 4 for FLOAT, 8 for DOUBLE, and
// 16 for the two formats that pair the value with its time.
inline void putPlain(char* o, int format, double v, double t)
{
    if (format == FMT_FLOAT) {
        put(o, static_cast<float>(v));
        return;
    }
    put(o, v);
    if (format != FMT_DOUBLE) put(o + 8, t);
}

// The element of a stored sample a read returns: its address and format
// after the field selection, and the bytes left behind it.
struct Pick {
    int offset = 0;     // bytes into the payload
    int format = 0;
    // An upper bound only. For a pool body it is set to the largest int, and sampleValue then
    // limits it by the payload's real length.
    int available = 0;
};

// What a read takes of each stored sample.
struct Reader {
    HstTblEntry* rec = nullptr;
    int slot = -1;
    int outFormat = 0;
    // This and carriedSize have a meaning for HISTORY output alone, where each point wraps a value
    // of another format.
    int carriedFormat = 0;
    int carriedSize = 0;
    // It is 0 when the carried format has a variable length. Room and results are then counted in
    // bytes rather than in points, a rule that both the ring read and the file read follow.
    int elementSize = 0;      // output bytes of one point
    bool copyCarried = false; // HISTORY output of the record's own format
    // The samples are a summary record's stored summaries (its files); its
    // ring holds the plain readings.
    bool summaries = false;
    int element = 0;
    Pick pick;
};

// The text of element el in a packed STRING or KEYVALUE body: an element
// table of 8 bytes a element (offsets from the table's end), then the
// texts. Null when the body does not hold it.
const char* packedText(const char* body, int bytes, int count, int el, int* length)
{
    // Computed in 64 bits so that a large count cannot wrap before it is compared with the body's
    // size. With two elements the table takes 16 bytes, and offsets 0 and 5 point to bytes 16 and
    // 21 of the body.
    const int64_t table = 8LL * count;
    if (el < 0 || el >= count || table > bytes) return nullptr;
    int64_t offset;
    std::memcpy(&offset, body + 8LL * el, 8);
    // The offset comes from stored data, so it must fall within the text part before it is used.
    // Comparing it with bytes - table avoids a sum that could overflow. strnlen below stops at the
    // body's end when the closing zero is absent.
    if (offset < 0 || offset >= bytes - table) return nullptr;
    const char* text = body + table + offset;
    *length = static_cast<int>(strnlen(text, static_cast<size_t>(bytes - table - offset)));
    return text;
}

// fromRing: the samples are read from the record's ring.
int prepareReader(Reader* rd, HstTblEntry* r, int slot, const HistoryRequest* q, int outFormat, const char* carried,
                  bool fromRing)
{
    // Works out once per read what holds for every sample, so that the loops only add an offset.
    // Returns 0 or a negated code, and writePoint and writeSnapshot rely on it having succeeded.
    // The element must have been checked by the caller, since the offset is computed from it
    // directly.
    rd->rec = r;
    rd->slot = slot;
    rd->element = q->element;
    rd->outFormat = outFormat;
    rd->summaries = r->isSummary && !fromRing;
    // The record keeps its format code lowered by 512; adding it back gives the FMT_ value that
    // the rest of the code compares with.
    const int rf = r->format + 512;
    // A stored summary is a row of doubles in 48 bytes, so element 2 starts at byte 16 and has 32
    // bytes behind it. The record's own format does not matter here.
    if (rd->summaries) {
        rd->pick.offset = 8 * q->element;
        rd->pick.format = FMT_DOUBLE;
        rd->pick.available = 48 - rd->pick.offset;
    } else {
        const int header = GetFormatHeaderSize(rf);
        // Bytes of one element, derived from the record size less its header: 80 bytes for 10
        // elements give 8, so element 3 lies at byte 24. A record with no elements gives 0 rather
        // than a division by zero.
        const int elem = r->dataLength > 0 ? (r->recordSize - header) / r->dataLength : 0;
        rd->pick.offset = header + elem * q->element;
        rd->pick.format = rf;
        rd->pick.available = elem;
        if (isVariableLengthFormat(rf) || rf == FMT_SPECTRUM || rf == FMT_GSPECTRUM) {
            // The whole body: a pool body's own length bounds it.
            rd->pick.offset = 0;
            rd->pick.available = r->hasDataPool ? 0x7fffffff : r->recordSize;
        }
        if (outFormat == FMT_STRUCT) {
            // Whole structures as stored: only of a structure record, and
            // only in the layout its tag names.
            if (rf != FMT_STRUCT || elem <= 0) return -2;
            // An empty tag means the caller accepts whatever layout is stored. A given one must
            // match in its 16 characters, or the caller would read the bytes by the wrong layout.
            if (carried != nullptr && carried[0] != 0 && strncmp(carried, r->tag, 16) != 0) return -62;
            rd->elementSize = elem;
            return 0;
        }
        // A compound element is narrowed to the member that the request's field names. Offset,
        // format and remaining bytes move together, so that readValue sees just that member.
        // HISTORY output is left out because it may copy the element whole.
        if (outFormat != FMT_HISTORY && !isSimpleFormat(rf) && !isNonCompoundDataType(rf) && !r->hasDataPool) {
            int offset = 0, fieldFormat = 0;
            const int code = getFieldInFormat(rf, q->device, r->tag, q->field, &offset, &fieldFormat);
            if (code != 0) return -code;
            rd->pick.offset += offset;
            rd->pick.format = fieldFormat;
            rd->pick.available -= offset;
        }
    }
    if (outFormat == FMT_HISTORY) {
        // HISTORY output needs to know the format it carries; without one, or with an unknown one,
        // the read ends here with -2.
        rd->carriedFormat = carried != nullptr ? GetFormatFromString(carried) : 0;
        rd->carriedSize = carried != nullptr ? getCarriedFormatSize(carried) : -2;
        if (rd->carriedFormat <= 0) return -2;
        // The same format on both sides lets writePoint copy the bytes as stored, which keeps
        // every member of a compound value. A different one goes through Value and keeps one
        // number or text.
        rd->copyCarried = rd->carriedFormat == rf;
        if (isVariableLengthFormat(rd->carriedFormat)) {
            rd->elementSize = 0;
        } else {
            if (rd->carriedSize < 1) return rd->carriedSize < 0 ? rd->carriedSize : -2;
            // The 16 bytes are the double time and two int32 stamps in front of each value, so a
            // carried FLOAT of 4 bytes makes points of 20.
            rd->elementSize = rd->carriedSize + 16;
        }
    } else {
        rd->elementSize = GetFormatSize(outFormat);
        if (rd->elementSize <= 0) return -2;
    }
    return 0;
}

// The value a point converts: of a pool's STRING or KEYVALUE body the
// text of the element read, else the picked member. False when the sample
// does not hold it.
bool sampleValue(const Reader& rd, const char* payload, int payloadBytes, Value* v)
{
    const int rf = rd.rec->format + 512;
    if (rd.rec->hasDataPool && (rf == FMT_STRING || rf == FMT_KEYVALUE)) {
        int length = 0;
        const char* text = packedText(payload, payloadBytes, rd.rec->dataLength, rd.element, &length);
        if (text == nullptr) return false;
        v->text = true;
        std::snprintf(v->str, sizeof v->str, "%.*s", std::min(length, 64), text);
        return true;
    }
    // The payload can be shorter than the layout promises, as with a short pool body, so the
    // smaller of the two limits goes to readValue, which then refuses the sample instead of
    // reading past it.
    return readValue(rd.pick.format, payload + rd.pick.offset, std::min(rd.pick.available, payloadBytes - rd.pick.offset), v);
}

// Writes one point from a stored payload; the bytes written, or a negated
// code. room: bytes of output left.
int writePoint(const Reader& rd, char* dst, int64_t room, const char* payload, int payloadBytes, double time,
               int32_t sys, int32_t usr)
{
    (void)usr;
    // The code -25 means that the output is full, and both range walks take it as a normal end
    // that keeps the points so far. The other codes, for a sample that is too short or cannot be
    // converted, make the walk give up its points.
    if (rd.outFormat == FMT_STRUCT) {
        if (room < rd.elementSize) return -25;
        if (payloadBytes - rd.pick.offset < rd.elementSize) return -21;
        std::memcpy(dst, payload + rd.pick.offset, static_cast<size_t>(rd.elementSize));
        return rd.elementSize;
    }
    if (rd.outFormat != FMT_HISTORY) {
        if (room < rd.elementSize) return -25;
        Value v;
        if (!sampleValue(rd, payload, payloadBytes, &v)) return -2;
        const int code = writeValue(dst, rd.outFormat, v, v.ownTime ? v.time : time, sys);
        return code != 0 ? -code : rd.elementSize;
    }
    // HISTORY: time, stamps, then the value in the carried format.
    int body;
    const char* text = nullptr;
    if (rd.copyCarried) {
        // A variable-length body is copied with the length it has. A fixed one is cut to what the
        // payload still holds behind the offset, which turns negative for a payload that ends
        // before it, and is caught below.
        body = isVariableLengthFormat(rd.carriedFormat) ? payloadBytes : std::min(rd.carriedSize, payloadBytes - rd.pick.offset);
        if (rd.carriedFormat == FMT_STRING || rd.carriedFormat == FMT_KEYVALUE) {
            int length = 0;
            text = packedText(payload, payloadBytes, rd.rec->dataLength, rd.element, &length);
            if (text == nullptr) return -21;
            // The closing zero is sent too and counts in the room, because texts lie directly
            // behind one another and the zero marks where each ends.
            body = length + 1;
        }
        if (body < 0) return -21;
    } else {
        body = rd.carriedSize;
        if (body < 1) return -2;
    }
    // Checked before the first byte is written, so a point that does not fit leaves no
    // half-written header behind.
    if (room < 16 + body) return -25;
    put(dst, time);
    put(dst + 8, sys);
    put(dst + 12, sys);
    if (rd.copyCarried) {
        const char* from = isVariableLengthFormat(rd.carriedFormat) ? payload : payload + rd.pick.offset;
        if (text != nullptr) {
            std::memcpy(dst + 16, text, static_cast<size_t>(body - 1));
            dst[16 + body - 1] = 0;
        } else {
            std::memcpy(dst + 16, from, static_cast<size_t>(body));
        }
        return 16 + body;
    }
    Value v;
    if (!sampleValue(rd, payload, payloadBytes, &v)) return -2;
    const int code = writeValue(dst + 16, rd.carriedFormat, v, v.ownTime ? v.time : time, sys);
    return code != 0 ? -code : 16 + body;
}

// A snapshot of a pool body: an IMAGE or GSPECTRUM sample with its header
// and the lesser of its body and the count (bytes of the frame, floats of
// the spectrum), laid out as the output of a call, header and body; the
// texts of a STRING or KEYVALUE sample from element 0, packed one after
// another with their zeros while the next one fits into the count of
// bytes. The body's count (the text bytes) written, or a negated code.
int writePoolSnapshot(const Reader& rd, char* out, int count, const char* payload, int payloadBytes)
{
    const HstTblEntry* r = rd.rec;
    const int rf = r->format + 512;
    if (rf != rd.outFormat) return -2;
    if (rf == FMT_IMAGE || rf == FMT_GSPECTRUM) {
        const int header = GetFormatHeaderSize(rf), element = GetFormatSize(rf);
        if (payloadBytes < header) return -21;
        // The count is of body elements and leaves out the header, so the output must have room
        // for the header besides. A spectrum body of 4096 bytes holds 1024 floats; with a count of
        // 500 just 500 are copied and returned.
        const int n = std::min(count, (payloadBytes - header) / element);
        std::memcpy(out, payload, static_cast<size_t>(header) + static_cast<size_t>(n) * element);
        return n;
    }
    if (rf != FMT_STRING && rf != FMT_KEYVALUE) return -2;
    int used = 0;
    for (int k = 0; k < r->dataLength; ++k) {
        int length = 0;
        const char* text = packedText(payload, payloadBytes, r->dataLength, k, &length);
        if (text == nullptr) return -21;
        // Stops at the first text that does not fit, even if a later one would, so the texts
        // delivered are the leading elements without gaps. For "abc" and "de" with a count of 6,
        // the first takes 4 bytes, the second needs 3 of the 2 left, and 4 is returned.
        if (length + 1 > count - used) break;
        std::memcpy(out + used, text, static_cast<size_t>(length));
        out[used + length] = 0;
        used += length + 1;
    }
    return used;
}

// A snapshot: the whole array of one sample (from element 0) into out.
int writeSnapshot(const Reader& rd, char* out, int count, const char* payload, int payloadBytes)
{
    const HstTblEntry* r = rd.rec;
    if (r->hasDataPool) return writePoolSnapshot(rd, out, count, payload, payloadBytes);
    DTYPE o{};
    o.format = static_cast<int16_t>(rd.outFormat);
    o.elementCount = count;
    o.data = out;
    DTYPE s{};
    s.format = static_cast<int16_t>(rd.summaries ? FMT_DOUBLE : r->format + 512);
    // A summary sample offers four elements to clients although its stored form takes 48 bytes.
    // The full length is required before anything is converted.
    s.elementCount = rd.summaries ? 4 : r->dataLength;
    s.data = const_cast<char*>(payload);
    const int need = rd.summaries ? 48 : r->recordSize;
    if (payloadBytes < need) return -21;
    const int code = getFormattedHistoryDataSet(&o, &s, rd.elementSize);
    if (code != 0) return -code;
    // The elements really delivered: a count of 100 on an array of 32 returns 32.
    return std::min(count, s.elementCount);
}

// Picks the stamp a range is measured by: the user stamp when stampKind is set, else the system
// stamp.
bool stampOf(const HistoryRange* g, int32_t sys, int32_t usr, int32_t* out)
{
    *out = g->stampKind ? usr : sys;
    return true;
}

// --- Files ---

struct LtsFile {
    // The two descriptors are owned and closed by the destructor, so an LtsFile must not be
    // copied; openMostRecentLTS swaps them to hand them on. Returning early after a failed check
    // is therefore harmless.
    int fd = -1;
    int poolFd = -1;
    // Byte position of the first record. Record k lies at base + k * rs, and n counts the complete
    // records.
    int64_t base = 0;
    int64_t n = 0;
    int rs = 0;
    // In minimal files a record begins with a uint32 of whole seconds instead of the 16 bytes of a
    // double time and two stamps.
    bool minimal = false;
    ~LtsFile()
    {
        if (fd >= 0) close(fd);
        if (poolFd >= 0) close(poolFd);
    }
};

int64_t fileLength(int fd)
{
    // A failing fstat gives 0, which the callers treat like an empty file.
    struct stat st{};
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Opens a day file of the record from the home or the static repository
// (a standard name falls back to the appended file of the same day).
int openLts(const HstTblEntry* r, const char* fileName, LtsFile* f, char* path, int pathSize)
{
    char name[32];
    std::snprintf(name, sizeof name, "%.31s", fileName);
    char dir[130];
    // Both directories are searched for the standard name before the "ta" name is tried in either,
    // so a standard file in the static repository wins over an appended one in the home.
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (int where = 0; where < 2; ++where) {
            if (where == 0)
                copyHistoryHome(dir, sizeof dir);
            else
                copyHistoryStaticRepository(dir, sizeof dir);
            std::snprintf(path, static_cast<size_t>(pathSize), "%.128s%.31s", dir, name);
            f->fd = open(path, O_RDONLY);
            if (f->fd >= 0) break;
        }
        if (f->fd >= 0 || std::strncmp(name, "ts", 2) != 0) break;
        name[0] = 't';
        name[1] = 'a';
    }
    if (f->fd < 0) return -42;
    f->rs = getFileRecordSize(r);
    f->minimal = useMinimalStorage.load() != 0;
    // Only "ts" files have a header. The name is tested again here since the fallback may have
    // changed it, and reading an appended file with a header offset would shift all its records.
    if (std::strncmp(name, "ts", 2) == 0) {
        const int64_t n = getNumberOfRecords(f->fd, f->rs, 1);
        if (n < 0) return -21;
        f->base = kHstHeaderSize;
        f->n = n;
    } else {
        f->base = 0;
        // The division drops an incomplete record at the end, such as one that is just being
        // written: 1000 bytes at 24 each are 41 records.
        f->n = fileLength(f->fd) / f->rs;
    }
    // Bodies of a pool record lie in a second file whose name has "d" in place of the first two
    // letters, so the standard and the appended file lead to the same one. A pool file that cannot
    // be opened is no error at this point; loadLTSData meets it when it follows a reference.
    if (r->hasDataPool) {
        char poolPath[200];
        const size_t dirLen = std::strlen(path) - std::strlen(name);
        std::snprintf(poolPath, sizeof poolPath, "%.*std%.29s", static_cast<int>(dirLen), path, name + 2);
        f->poolFd = open(poolPath, O_RDONLY);
    }
    return 0;
}

// Time of record k; false for a read error or a time that is no number.
bool recordTime(const LtsFile& f, int64_t k, double* t)
{
    // pread takes its own position, so the reads here do not depend on or disturb a file offset.
    const int64_t at = f.base + k * f.rs;
    if (f.minimal) {
        uint32_t s;
        if (pread(f.fd, &s, 4, at) != 4) return false;
        *t = s;
        return true;
    }
    if (pread(f.fd, t, 8, at) != 8) return false;
    return !std::isnan(*t);
}

// Record times read a window of near records at a time, so that a search
// costs a few reads rather than one a probe.
class TimeWindow {
public:
    // Holds a reference to the LtsFile, which must outlive the window. With records of 24 bytes a
    // window of 16384 bytes takes 682 of them; records above 1024 bytes give a window of one, and
    // each time is then read on its own.
    explicit TimeWindow(const LtsFile& f)
        : f_(f), per_(f.rs > 0 && f.rs <= 1024 ? kBytes / f.rs : 1)
    {
    }

    // Time of record k, the window taken within [lo, hi); false for a read
    // error or a time that is no number.
    bool time(int64_t k, int64_t lo, int64_t hi, double* t)
    {
        if (per_ <= 1) return recordTime(f_, k, t);
        if (k < first_ || k >= first_ + count_) {
            if (!buffer_) buffer_.reset(new char[kBytes]);
            // A span that fits is loaded whole, after which the search needs no more reads.
            // Otherwise the window is centred on k and pushed back inside the span: with 682
            // records a window, a span of 0 to 10000 and k = 5000, it covers 4659 to 5340.
            int64_t start = hi - lo <= per_ ? lo : std::max(lo, std::min(k - per_ / 2, hi - per_));
            const ssize_t got = pread(f_.fd, buffer_.get(), static_cast<size_t>(per_ * f_.rs), f_.base + start * f_.rs);
            first_ = start;
            // A short read leaves fewer records in the window, and a failed one none, so the check
            // that follows refuses k instead of serving old bytes.
            count_ = got > 0 ? got / f_.rs : 0;
            if (k < first_ || k >= first_ + count_) return false;
        }
        return at(k, t);
    }

    // Narrows [lo, hi) by the first and last record of the window, read
    // already: an interpolation probe that lands near the time leaves the
    // rest of the search inside the window.
    template <typename Before>
    void narrow(int64_t* lo, int64_t* hi, Before before)
    {
        // Only records that lie both in the window and in the open span may move a bound. The
        // first one being before the target puts the answer behind it, and the last one not being
        // before it makes that record the upper limit, so neither step can skip the answer.
        const int64_t a = std::max(*lo, first_), b = std::min(*hi, first_ + count_) - 1;
        double ta, tb;
        if (per_ <= 1 || a >= b || !at(a, &ta) || !at(b, &tb)) return;
        if (before(ta)) *lo = a + 1;
        if (!before(tb)) *hi = b;
    }

private:
    // The caller must make sure that k lies in the window; no bounds are checked here.
    bool at(int64_t k, double* t) const
    {
        const char* rec = buffer_.get() + (k - first_) * f_.rs;
        if (f_.minimal) {
            uint32_t s;
            std::memcpy(&s, rec, 4);
            *t = s;
            return true;
        }
        std::memcpy(t, rec, 8);
        return !std::isnan(*t);
    }

    static constexpr int kBytes = 16384;
    const LtsFile& f_;
    const int64_t per_;
    std::unique_ptr<char[]> buffer_;
    int64_t first_ = 0;
    int64_t count_ = 0;
};

// First record whose time is not below t (upper: above t), in [0, n].
// Interpolation steps alternate with halving, so that unordered, equal or
// skewed times still end after O(log n) reads. -1 for a bad file.
int64_t searchRecords(const LtsFile& f, double t, bool upper)
{
    // The answer stays within [lo, hi] throughout. For times 1, 2, 2, 3 and t = 2 the lower search
    // gives 1 and the upper one 3, so the half-open range between the two holds exactly the
    // records at that time.
    int64_t lo = 0, hi = f.n;
    bool interpolate = true;
    TimeWindow w(f);
    auto before = [&](double x) { return upper ? x <= t : x < t; };
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (interpolate && hi - lo > 2) {
            double tl, th;
            if (!w.time(lo, lo, hi, &tl) || !w.time(hi - 1, lo, hi, &th)) return -1;
            // A time outside the span ends the search at its edge.
            if (!before(tl)) {
                hi = lo;
                break;
            }
            if (before(th)) {
                lo = hi;
                break;
            }
            // Strict comparisons keep the divisor above zero and the fraction between 0 and 1.
            // With times 0 and 100 at the ends of 101 records, t = 25 probes the record 25 after
            // lo. If the test fails, the middle stands.
            if (tl < th && t > tl && t < th) {
                const double frac = (t - tl) / (th - tl);
                const int64_t m = lo + static_cast<int64_t>(frac * static_cast<double>(hi - 1 - lo));
                if (m >= lo && m < hi) mid = m;
            }
        }
        // Every second step is a plain halving. Badly spread times could otherwise make each guess
        // cut off just a record or two.
        interpolate = !interpolate;
        double tm;
        if (!w.time(mid, lo, hi, &tm)) return -1;
        if (before(tm))
            lo = mid + 1;
        else
            hi = mid;
        // The probe above has loaded a window around mid, so its edges can tighten the span at no
        // further cost in reads.
        w.narrow(&lo, &hi, before);
    }
    return lo;
}

// Reads record k into buffer (rs bytes).
bool readRecord(const LtsFile& f, int64_t k, char* buffer)
{
    // A short read counts as a failure, since the caller decodes all rs bytes.
    return pread(f.fd, buffer, static_cast<size_t>(f.rs), f.base + k * f.rs) == f.rs;
}

// Records read ahead in blocks while the walk takes near records; far
// apart records are read one by one. A block small enough to stay in the
// processor's cache while it is converted.
constexpr int64_t kReadAhead = 512 << 10;

// Serves one file at a time, as it knows records just by index. The pointer from get stays good
// until the next call, which may overwrite or replace the buffer, so anything needed later must be
// copied out first.
struct RecordCache {
    std::unique_ptr<char[]> buffer;   // not cleared: pread fills what is used
    size_t capacity = 0;
    int64_t first = 0;
    int64_t count = 0;

    const char* get(const LtsFile& f, int64_t k, int64_t end, int64_t spacing)
    {
        if (k >= first && k < first + count) return buffer.get() + (k - first) * f.rs;
        int64_t n = 1;
        // Reading ahead pays while the walk uses at least one record in eight. Records of 24 bytes
        // come in blocks of up to 21845, never past end; wider steps read the one record.
        if (spacing <= 8) n = std::max<int64_t>(1, std::min<int64_t>(end - k, kReadAhead / f.rs));
        const size_t bytes = static_cast<size_t>(n * f.rs);
        if (bytes > capacity) {
            buffer.reset(new char[bytes]);
            capacity = bytes;
        }
        const ssize_t got = pread(f.fd, buffer.get(), bytes, f.base + k * f.rs);
        first = k;
        // The file may give less than asked for. Only complete records are counted, and with none
        // the caller gets null and reports a read error.
        count = got > 0 ? got / f.rs : 0;
        return count > 0 ? buffer.get() : nullptr;
    }
};

// A read of every record of a time range in plain numbers, carried from
// block to block.
struct PlainRun {
    // The time below which records are passed over. It moves up with each record taken, so the
    // output stays in time order even if the file does not.
    double runStart;
    double lastT;
    int64_t used;
    // Where the last point began, so that a record in the same time bin can overwrite it.
    int64_t lastUsed;
    int points;
    int status;   // 0 going on, 1 done, -21 a time that is no number
};

template <int In>
inline double plainIn(const char* p)
{
    if constexpr (In == FMT_DOUBLE) {
        double v;
        std::memcpy(&v, p, 8);
        return v;
    } else if constexpr (In == FMT_FLOAT) {
        float x;
        std::memcpy(&x, p, 4);
        return x;
    } else {
        int32_t x;
        std::memcpy(&x, p, 4);
        return x;
    }
}

// One block of records: the same selection as the general walk (a time
// beyond the end ends it, one within the time bin of the last point
// replaces that point), specialised by the stored and the output format so
// that the loop keeps its state in registers. The last record taken, or
// null.
template <int In, int Out>
const char* plainBlock(const char* recs, int64_t n, int rs, int offset, double end, double bin, int count, char* dst,
                       PlainRun* run)
{
    constexpr int64_t size = Out == FMT_FLOAT ? 4 : Out == FMT_DOUBLE ? 8 : 16;
    // The value lies behind 16 bytes of time and stamps. Files in the minimal layout have a
    // shorter head and must not come here, which loadLTSData ensures.
    auto write = [](char* o, const char* rec, int offset, double t) {
        const double v = plainIn<In>(rec + 16 + offset);
        if constexpr (Out == FMT_FLOAT) {
            put(o, static_cast<float>(v));
        } else {
            put(o, v);
            if constexpr (Out != FMT_DOUBLE) put(o + 8, t);
        }
    };
    double runStart = run->runStart, lastT = run->lastT;
    int64_t used = run->used, lastUsed = run->lastUsed;
    int points = run->points;
    const char* taken = nullptr;
    int64_t j = 0;
    while (j < n) {
        // The usual case first: a run of records that each make a new point
        // (in time order, a time bin apart, within the end) is found, then
        // converted in a loop without decisions.
        if (points > 0) {
            // Limited by the points still wanted as well as by the block, so the conversion loop
            // can write without looking at the room.
            const int64_t most = std::min<int64_t>(n - j, count - points);
            double prev = lastT;
            int64_t k = 0;
            for (; k < most; ++k) {
                double t;
                std::memcpy(&t, recs + (j + k) * rs, 8);
                // Written as a negated condition so that a NaN time fails it too and falls through
                // to the general step, which reports it. As the bin is positive, a gap of at least
                // one bin also proves time order.
                if (!(t <= end && t - prev >= bin)) break;
                prev = t;
            }
            if (k > 0) {
                for (int64_t i = 0; i < k; ++i) {
                    const char* rec = recs + (j + i) * rs;
                    double t;
                    std::memcpy(&t, rec, 8);
                    write(dst + used + i * size, rec, offset, t);
                }
                used += k * size;
                lastUsed = used - size;
                points += static_cast<int>(k);
                // The run leaves the same state as if its records had been taken singly, so the
                // general step can follow at any point.
                lastT = runStart = prev;
                j += k;
                taken = recs + (j - 1) * rs;
                if (points >= count) {
                    run->status = 1;
                    break;
                }
                if (j >= n) break;
            }
        }
        // One record the general way.
        const char* rec = recs + j * rs;
        ++j;
        double t;
        std::memcpy(&t, rec, 8);
        // NaN is the one value that is neither within nor beyond the end; it marks a damaged file
        // with -21, while a later time simply finishes the read.
        if (!(t <= end)) {
            run->status = std::isnan(t) ? -21 : 1;
            break;
        }
        if (t < runStart) continue;
        runStart = t;
        // With a bin of 0.001, a record at 10.0004 after one at 10.0000 overwrites it: the later
        // value stands and the number of points does not grow.
        const bool replace = points > 0 && t - lastT < bin;
        write(dst + (replace ? lastUsed : used), rec, offset, t);
        if (!replace) {
            lastUsed = used;
            used += size;
            ++points;
        }
        lastT = t;
        taken = rec;
        if (points >= count) {
            run->status = 1;
            break;
        }
    }
    // Written back on every way out of the loop, because the caller carries the state into the
    // next block and reads the totals from it.
    run->runStart = runStart;
    run->lastT = lastT;
    run->used = used;
    run->lastUsed = lastUsed;
    run->points = points;
    return taken;
}

using PlainBlockFn = const char* (*)(const char*, int64_t, int, int, double, double, int, char*, PlainRun*);

// Binds the output format at compile time. Anything but DOUBLE and FLOAT gets the 16-byte pair, so
// the caller must have limited the formats.
template <int In>
PlainBlockFn plainBlockOut(int out)
{
    if (out == FMT_DOUBLE) return plainBlock<In, FMT_DOUBLE>;
    if (out == FMT_FLOAT) return plainBlock<In, FMT_FLOAT>;
    return plainBlock<In, FMT_DBLDBL>;   // DBLDBL and DBLTIME: value, time
}

// Stored DOUBLE, FLOAT or INT32 into DOUBLE, FLOAT, DBLDBL or DBLTIME.
PlainBlockFn plainBlockFor(int in, int out)
{
    if (in == FMT_DOUBLE) return plainBlockOut<FMT_DOUBLE>(out);
    if (in == FMT_FLOAT) return plainBlockOut<FMT_FLOAT>(out);
    return plainBlockOut<FMT_INT32>(out);
}

// Minimal files keep no stamps and give 0 for both. A range by stamp starts above 0, so it finds
// nothing in such a file.
void decodeStamps(const LtsFile& f, const char* rec, double* t, int32_t* sys, int32_t* usr)
{
    if (f.minimal) {
        uint32_t s;
        std::memcpy(&s, rec, 4);
        *t = s;
        *sys = *usr = 0;
        return;
    }
    std::memcpy(t, rec, 8);
    std::memcpy(sys, rec + 8, 4);
    std::memcpy(usr, rec + 12, 4);
}

// Files are named by the local calendar day, so the same moment must go through localtime here as
// when the name was made. The callers pass 32 bytes for the name.
void dayFileName(const HstTblEntry* r, int slot, time_t day, char* out)
{
    struct tm t{};
    localtime_r(&day, &t);
    makeHistoryFileName(out, GetFilePrefix(slot), t, r->recordIndex);
}

time_t midnight(time_t t)
{
    struct tm d{};
    localtime_r(&t, &d);
    d.tm_hour = d.tm_min = d.tm_sec = 0;
    // Lets mktime decide about summer time for that midnight. The flag taken over from t would be
    // wrong on a day when the clocks change, and the result would be an hour off.
    d.tm_isdst = -1;
    return mktime(&d);
}

// Steps by the calendar and not by 86400 seconds, since a day can have 23 or 25 hours. mktime puts
// overflowing fields right: the 32nd of January becomes the 1st of February, and month 12 the next
// January. Monthly files step to the first of the next month, wherever in the month the walk
// began.
time_t nextFileDay(time_t day)
{
    struct tm d{};
    localtime_r(&day, &d);
    if (useMonthlyHistoryFiles.load()) {
        d.tm_mday = 1;
        d.tm_mon += 1;
    } else {
        d.tm_mday += 1;
    }
    d.tm_hour = d.tm_min = d.tm_sec = 0;
    d.tm_isdst = -1;
    return mktime(&d);
}

} // namespace

// Bytes of one output point, worked out without a record. The result 0 stands for HISTORY with a
// carried format of variable length, and a negative one is a code, so a caller must tell the three
// cases apart.
int historyElementSize(int format, const char* carried)
{
    if (format == FMT_STRUCT) {
        const int size = carried != nullptr ? GetStructSize(carried) : 0;
        return size > 0 ? size : -62;
    }
    if (format != FMT_HISTORY) return GetFormatSize(format);
    const int cf = carried != nullptr ? GetFormatFromString(carried) : 0;
    if (cf > 0 && isVariableLengthFormat(cf)) return 0;
    const int size = carried != nullptr ? getCarriedFormatSize(carried) : -2;
    return size < 1 ? (size < 0 ? size : -2) : size + 16;
}

// Formats that readValue takes as they are. prepareReader asks this to leave out the member
// look-up, which they do not need.
int isNonCompoundDataType(int format) { return format == FMT_IMAGE || format == FMT_DBLTIME || format == FMT_NAME64TIME; }

// Both bounds belong to the range, and the comparison is made in float, so large integers are
// rounded first: 16777217 passes an upper bound of 16777216. NaN, a null sample and a format
// without a case give 0, which leaves the sample out. The data must hold a full element, as no
// length is checked.
int isInRange(const DTYPE* s, float lower, float upper)
{
    if (s == nullptr || s->data == nullptr) return 0;
    float v = 0;
    const char* p = static_cast<const char*>(s->data);
    switch (s->format) {
    case FMT_DOUBLE: { double d; std::memcpy(&d, p, 8); v = static_cast<float>(d); break; }
    case FMT_INT16: { int16_t d; std::memcpy(&d, p, 2); v = d; break; }
    case FMT_BYTE: v = static_cast<uint8_t>(*p); break;
    case FMT_INT32: case FMT_INTINT: { int32_t d; std::memcpy(&d, p, 4); v = static_cast<float>(d); break; }
    case FMT_FLOAT: case FMT_FLTINT: case FMT_FLTINTINT: std::memcpy(&v, p, 4); break;
    case FMT_INT64: { int64_t d; std::memcpy(&d, p, 8); v = static_cast<float>(d); break; }
    case FMT_UINT64: { uint64_t d; std::memcpy(&d, p, 8); v = static_cast<float>(d); break; }
    case FMT_INTFLTINT: std::memcpy(&v, p + 4, 4); break;
    case FMT_UINT16: { uint16_t d; std::memcpy(&d, p, 2); v = d; break; }
    case FMT_UINT32: { uint32_t d; std::memcpy(&d, p, 4); v = static_cast<float>(d); break; }
    default: return 0;
    }
    return v >= lower && v <= upper ? 1 : 0;
}

// Counts calendar days with both ends included and ignores the time of day: the same day gives 1,
// and the 30th of January to the 2nd of February gives 4. A null argument gives 0.
int nDaysInTimeSpan(const struct tm* from, const struct tm* to)
{
    if (from == nullptr || to == nullptr) return 0;
    auto dayNumber = [](const struct tm* t) {
        long days = 0;
        const int y = t->tm_year + 1900;
        for (int yy = 1970; yy < y; ++yy) days += yy % 4 == 0 ? 366 : 365;
        for (int m = 0; m < t->tm_mon && m < 12; ++m) days += nDaysInMonthTable[m] + (m == 1 && y % 4 == 0 ? 1 : 0);
        return days + t->tm_mday;
    };
    return static_cast<int>(dayNumber(to) - dayNumber(from) + 1);
}

// Converts one sample held in a descriptor, by the same rules as the history walks. For HISTORY
// output the tag of out names the carried format, and the buffer needs 16 bytes more than that
// format's size. Returns 0, 2 for formats that do not convert, or 20 for null arguments.
int getFormattedHistoryDataPoint(DTYPE* out, const DTYPE* sample)
{
    if (out == nullptr || sample == nullptr || out->data == nullptr || sample->data == nullptr) return 20;
    Value v;
    const int avail = GetFormatSize(sample->format) > 0 ? GetFormatSize(sample->format) : 64;
    if (!readValue(sample->format, static_cast<const char*>(sample->data), avail, &v)) return 2;
    if (out->format == FMT_HISTORY) {
        const int cf = GetFormatFromString(out->tag);
        auto* dst = static_cast<char*>(out->data);
        put(dst, sample->timeStamp);
        put(dst + 8, sample->systemDataStamp);
        put(dst + 12, sample->systemDataStamp);
        return cf > 0 ? writeValue(dst + 16, cf, v, v.ownTime ? v.time : sample->timeStamp, sample->systemDataStamp) : 2;
    }
    return writeValue(static_cast<char*>(out->data), out->format, v, v.ownTime ? v.time : sample->timeStamp,
                      sample->systemDataStamp);
}

// Numbers are converted one by one, with elementSize as the distance between output elements. Any
// other format is copied as a block, and only when both sides agree. At most the smaller of the
// two counts is taken. After a failure, elements already converted remain in out.
int getFormattedHistoryDataSet(DTYPE* out, const DTYPE* sample, int elementSize)
{
    if (out == nullptr || sample == nullptr || out->data == nullptr || sample->data == nullptr) return 20;
    const int sf = sample->format;
    const int n = std::min(out->elementCount, sample->elementCount);
    switch (sf) {
    case FMT_DOUBLE: case FMT_INT16: case FMT_INT32: case FMT_FLOAT: case FMT_INT64: case FMT_UINT16:
    case FMT_UINT32: case FMT_UINT64: {
        const int ss = GetFormatSize(sf);
        auto* dst = static_cast<char*>(out->data);
        for (int k = 0; k < n; ++k) {
            Value v;
            readValue(sf, static_cast<const char*>(sample->data) + static_cast<size_t>(k) * static_cast<size_t>(ss), ss, &v);
            if (writeValue(dst + static_cast<size_t>(k) * static_cast<size_t>(elementSize), out->format, v, sample->timeStamp,
                           sample->systemDataStamp) != 0)
                return 2;
        }
        return 0;
    }
    default:
        break;
    }
    if (sf == out->format) {
        const int header = GetFormatHeaderSize(sf);
        // A structure's element is its layout, which the caller sized.
        const int ss = sf == FMT_STRUCT ? elementSize : GetFormatSize(sf);
        // Header and elements are contiguous in both buffers, so one copy moves both; out must
        // have room for the header too.
        std::memcpy(out->data, sample->data, static_cast<size_t>(header + (ss > 0 ? ss : 0) * n));
        return 0;
    }
    return 2;
}

// For a count of 1 a range read answers with how many samples it found, and this puts that number
// where a client of the given format will see it. Compound formats get it in each member, the
// numbered names in their integer alone, and a format without a case leaves the output as it was.
// With any other count nothing is written and points is returned.
int assignNumberOfPoints(void* out, int format, int count, int points, int found)
{
    (void)points;
    if (count != 1 || out == nullptr) return points;
    auto* d = static_cast<char*>(out);
    const double x = found;
    switch (format) {
    case FMT_DOUBLE: put(d, x); break;
    case FMT_INT32: put(d, static_cast<int32_t>(found)); break;
    case FMT_UINT32: put(d, static_cast<uint32_t>(found)); break;
    case FMT_FLOAT: put(d, static_cast<float>(found)); break;
    case FMT_FLTINT: put(d, static_cast<float>(found)); put(d + 4, static_cast<int32_t>(found)); break;
    case FMT_INTINT: put(d, static_cast<int32_t>(found)); put(d + 4, static_cast<int32_t>(found)); break;
    case FMT_DBLDBL: case FMT_DBLTIME: put(d, x); put(d + 8, x); break;
    case FMT_INTFLTINT: put(d, static_cast<int32_t>(found)); put(d + 4, static_cast<float>(found)); put(d + 8, static_cast<int32_t>(found)); break;
    case FMT_FLTINTINT: put(d, static_cast<float>(found)); put(d + 4, static_cast<int32_t>(found)); put(d + 8, static_cast<int32_t>(found)); break;
    case FMT_NAME16I: case FMT_NAME32I: case FMT_NAME48I: case FMT_NAME64I:
        put(d + GetFormatSize(format) - 4, static_cast<int32_t>(found));
        break;
    default: break;
    }
    return found;
}

// Looks for a record in two passes. The first wants module, property and device as stored. The
// second takes the first record of the property and works out which of its elements the device
// stands for, writing that to element. It returns a slot or a negated code, and sets code to 32
// when the second pass was used, so that callers can blame the device rather than the element.
int getHstRecIdx(const char* module, const char* property, const char* device, int* element, int* code)
{
    if (ServerExitCondition.load() != 0) return -90;
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    if (n == 0 || module == nullptr || property == nullptr) return -12;
    const char* dev = device != nullptr ? device : "";
    for (int i = 0; i < n; ++i) {
        const HstTblEntry* r = hstRecord(i);
        if (std::strncmp(r->module, module, 6) == 0 && strnicmp(r->property, property, 64) == 0 &&
            strnicmp(r->device, dev, 64) == 0)
            return i;
    }
    const int el = element != nullptr ? *element : 0;
    // A caller that already asks for an element other than 0 must match the stored device exactly,
    // because this pass would overwrite that element.
    for (int i = 0; i < n && el == 0; ++i) {
        HstTblEntry* r = hstRecord(i);
        if (std::strncmp(r->module, module, 6) != 0 || strnicmp(r->property, property, 64) != 0) continue;
        if (code != nullptr) *code = 32;
        // A device such as "#12" gives the element directly, as 12, and needs no look-up by name.
        // The value is not checked here; the reads compare it with the data length.
        if (dev[0] != '#') {
            if (server::GetPropertyListStruct(r->module, property, dev) == nullptr) return -36;
            if (r->members != nullptr) {
                // The members list gives, for each element, the device number behind it. With
                // members 4, 7 and 9, a device of number 7 is element 1.
                const int num = server::GetDeviceNumber(r->module, dev);
                for (int k = 0; k < r->dataLength; ++k)
                    if (num >= 0 && r->members[k] == num) {
                        if (element != nullptr) *element = k;
                        return i;
                    }
                msglog(32, "did not find %.64s in in members list", dev);
                return -32;
            }
            // A record stored for a named device may answer for other devices only if the property
            // is an array over the channels; otherwise its values belong to that one device.
            if (r->device[0] != '#' && !server::isChannelArray(r->module, property)) {
                msglog(12, "getHstRecIdx: literally stored device not bound to MCA");
                return -12;
            }
            const int num = server::GetDeviceNumber(r->module, dev);
            // An unknown device becomes the index just past the last element, so the range check
            // in the calling read turns it down with its own code.
            if (element != nullptr) *element = num < 0 ? r->dataLength : num;
        } else if (element != nullptr) {
            *element = std::atoi(dev + 1);
        }
        return i;
    }
    msglog(12, "getHstRecIdx: literally stored device not found!");
    return -12;
}

// Prepares the redirection for a property whose history another server keeps: it fills the
// 192-byte target in the module's export entry and returns 121. The record's own redirection goes
// first, otherwise a default is built. All results are positive codes, including 90 and 86 when no
// target could be made, and recordOfRead negates them.
int getRemoteHistoryServer(const char* module, const char* property)
{
    if (ServerExitCondition.load() != 0) return 90;
    server::ExportListEntry* e = server::getExportListItem(module);
    if (e == nullptr) return 86;
    char target[192] = {};
    const HstRedirection* own = nullptr;
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    for (int i = 0; i < n && property != nullptr; ++i) {
        const HstTblEntry* r = hstRecord(i);
        if (std::strncmp(r->module, e->localName, 6) == 0 && strnicmp(r->property, property, 64) == 0 &&
            r->redirection != nullptr) {
            own = r->redirection;
            break;
        }
    }
    if (own != nullptr) {
        std::memcpy(target, own, sizeof target);
    } else {
        // The target has four fields, at bytes 0, 32, 64 and 128. The third joins two names with a
        // dot, cut to 30 and 32 characters, which with the dot and the closing zero fills its 64
        // bytes exactly.
        kosp::detail::copy_fixed(target, 32, e->context);
        std::snprintf(target + 32, 32, "%s", "HISTORY");
        // A module with a failover configuration is known to the central
        // history under its failover name.
        const bool failover = (e->failoverRole == 1 || e->failoverRole == 2) && e->failoverMaster[0] != 0;
        std::snprintf(target + 64, 64, "%.30s.%.32s", failover ? e->failoverMaster : e->exportName,
                      property != nullptr ? property : "");
        kosp::detail::copy_fixed(target + 128, 64, property);
    }
    std::memcpy(e->callArea, target, sizeof target);
    return 121;
}

namespace {
// The record of a read: its slot with the element the look-up gave (the
// member index of a multi-channel record), or a negated code; a record
// kept on another server answers with its redirection.
int recordOfRead(HistoryRequest* q, const HistoryRange* g, const void* out, int* code)
{
    if (q == nullptr || g == nullptr || out == nullptr) return -20;
    // Times beyond any calendar are no range.
    if (!(g->startTime >= -1e11 && g->startTime <= 1e11) || !(g->endTime >= -1e11 && g->endTime <= 1e11)) return -20;
    // The look-up may replace the element, so it works on a copy, and the request is changed only
    // after a slot has been found.
    int el = q->element;
    const int slot = getHstRecIdx(q->module, q->property, q->device, &el, code);
    if (slot < 0) return slot;
    q->element = el;
    // Without a ring the record is not read locally at all; the client receives the negated
    // redirection code.
    if (hstRecord(slot)->depthShort < 1) return -getRemoteHistoryServer(q->module, q->property);
    return slot;
}
} // namespace

// Reads from the ring. A snapshot returns the elements written, a count of 1 the number of samples
// found, a variable-length HISTORY the bytes, and other reads the points; a negative result is a
// code. The request's element and the range are updated: the start is raised to what the ring can
// cover, and a snapshot moves the end up to the sample taken.
int getSTSData(HistoryRequest* q, HistoryRange* g, void* out, int format, const char* carried, int count)
{
    int code = 0;
    const int slot = recordOfRead(q, g, out, &code);
    if (slot < 0) return slot;
    HstTblEntry* r = hstRecord(slot);
    const int el = q->element;
    if (el < 0) return el;
    // A device that the look-up could not place arrives here as an element past the end, and code
    // then holds 32; a plain element out of range gives 37.
    if (el >= r->dataLength) return -(code != 0 ? code : 37);
    if (count <= 0) return -25;
    if (r->samples == nullptr) return -12;
    const bool dbg = hstdbg.load() != 0;
    if (dbg) {
        dbglog("HIST: looking for %.32s data from %10.4f to %10.4f in short term memory", r->property, g->startTime, g->endTime);
        if (r->hasDataPool) dbglog("HIST: record is using a data pool");
    }
    const double covered = ringSpan(r);
    // Raises a start that lies further back than the ring can reach from the end. With a ring of
    // 600 s, a range of 100 to 1000 becomes 400 to 1000, so the sampling raster below is worked
    // out from a span that can hold data.
    if (g->startTime < g->endTime - covered) {
        g->startTime = g->endTime - covered;
        if (dbg) dbglog("HIST: adjust search start time to %10.4f", g->startTime);
    }
    const bool snapshot = isSnapshot(g);
    HistoryRequest sq = *q;
    // An array snapshot starts with the first element. The copy keeps the element the caller sees
    // unchanged.
    if (snapshot && count > 1) sq.element = 0;
    Reader rd;
    const int prep = prepareReader(&rd, r, slot, &sq, format, carried, true);
    if (prep < 0) return prep;
    // Pool bodies over a range: as HISTORY points, or an IMAGE's number
    // (the INT32 of its header) in any format.
    if (r->hasDataPool && !snapshot && format != FMT_HISTORY && r->format + 512 != FMT_IMAGE) return -2;
    int spacing = 1;
    if (count != 1 && !snapshot) {
        if (q->raster > 0) {
            spacing = q->raster;
        } else {
            const double perSecond = r->pollingRate > 0 ? 1000.0 / r->pollingRate : 1;
            // Thins the samples so that they fit into count. At one reading a second, 1000 s and a
            // count of 300 give 3.33 + 0.75, cut to 4, which yields about 250 points. Counts and
            // snapshots keep a spacing of 1, as they must look at every slot.
            spacing = static_cast<int>(perSecond * (g->endTime - g->startTime) / count + 0.75);
            if (spacing < 1) spacing = 1;
        }
    }
    if (dbg) dbglog("HIST: using sampling raster %d", spacing);
    // Taken so that the slots do not change under the walk. From here to the release the code
    // leaves the loop by break and never by return, or the mutex would stay held.
    if (WaitForMutex(hHistoryTableMutex, gSystemTick) != 0) return -85;
    const int depth = r->depthShort;
    // The walk goes up from the slot behind currentSlot and wraps round. With a depth of 8,
    // currentSlot 2 and a spacing of 1, it visits slots 4 to 7 and then 0 to 2, so it ends at
    // currentSlot.
    const int oldest = (r->currentSlot + 1) % depth;
    const bool byStamp = g->startStamp > 0 && g->endStamp >= g->startStamp;
    // Raised to the time of each sample taken, so a sample that steps back in time is passed over
    // and the points come out in order. runStamp does the same for stamps.
    double runStart = g->startTime;
    int32_t runStamp = g->startStamp;
    int points = 0, found = 0;
    int64_t used = 0;   // output bytes
    // For output of variable length, count is already a number of bytes.
    const int64_t room = rd.elementSize > 0 ? static_cast<int64_t>(count) * rd.elementSize : count;
    auto* dst = static_cast<char*>(out);
    double lastT = 0;
    int32_t lastSys = 0, lastUsr = 0;
    int result = 0;
    bool done = false;
    for (int idx = spacing; idx < depth && !done; idx += spacing) {
        const int s = (oldest + idx) % depth;
        const double t = r->timeStamps[s];
        if (t <= 0) continue;
        if (snapshot) {
            // The end follows the walk: the first sample at or after the
            // start is the one taken, by time or by the range's own stamp.
            if (t > g->endTime) g->endTime = t;
            int32_t st;
            stampOf(g, r->sysStamps[s], r->usrStamps[s], &st);
            if (byStamp && st > g->endStamp) g->endStamp = st;
        }
        if (byStamp) {
            int32_t st;
            stampOf(g, r->sysStamps[s], r->usrStamps[s], &st);
            if (st < runStamp || st > g->endStamp) continue;
            runStamp = st;
        } else {
            if (t < runStart || t > g->endTime) continue;
            runStart = t;
        }
        if (dbg) dbglog("HIST: found record at %10.4f", t);
        const char* payload;
        int payloadBytes;
        if (r->hasDataPool) {
            const HstPoolEntry& p = static_cast<const HstPoolEntry*>(r->samples)[s];
            payload = p.buffer;
            // Holds the length within the buffer's capacity and above zero, whatever the entry
            // says.
            payloadBytes = std::max(0, std::min(p.used, p.capacity));
        } else {
            payload = static_cast<const char*>(r->samples) + static_cast<size_t>(s) * static_cast<size_t>(r->recordSize);
            payloadBytes = r->recordSize;
        }
        ++found;
        lastT = t;
        lastSys = r->sysStamps[s];
        lastUsr = r->usrStamps[s];
        if (snapshot) {
            const int n = writeSnapshot(rd, dst, count, payload, payloadBytes);
            result = n;
            done = true;
            break;
        }
        // A count of 1 asks how many samples there are, so nothing is converted and the value
        // bounds are not applied.
        if (count == 1) continue;
        // A negative raster turns on the filter by value. Samples outside the bounds are left out
        // of the points but have been counted in found.
        if (q->raster < 0) {
            DTYPE sd{};
            sd.format = static_cast<int16_t>(rd.pick.format);
            sd.data = const_cast<char*>(payload + rd.pick.offset);
            if (!isInRange(&sd, g->lowerBound, g->upperBound)) continue;
        }
        const int w = writePoint(rd, dst + used, room - used, payload, payloadBytes, t, r->sysStamps[s], r->usrStamps[s]);
        if (w == -25) break;
        if (w < 0) {
            result = w;
            done = true;
            break;
        }
        used += w;
        ++points;
        if (points >= count) break;
    }
    ReleaseSystemMutex(hHistoryTableMutex);
    if (dbg) dbglog("HIST: found %d records in time range (snapshot: %s)", found, snapshot ? "TRUE" : "FALSE");
    keepLast(lastT, lastSys, lastUsr);
    if (snapshot) return result;
    if (result < 0) return result;
    assignNumberOfPoints(out, format, count, points, found);
    if (count < 2) return found;
    if (rd.elementSize == 0) return static_cast<int>(used);
    return points;
}

// Gives the byte position in a day file of the first record not before time. A time after the last
// record gives the last one, so with 100 records the highest is 99; an empty file gives the
// position where its first record would be. Only the name at the end of path is used, since
// openLts picks the directory itself. Negative results are codes.
int64_t locateRecordFromLTS(const char* path, int homeLength, int slot, double time)
{
    HstTblEntry* r = hstRecord(slot);
    if (r == nullptr || path == nullptr) return -20;
    const char* name = path + (homeLength > 0 && homeLength < static_cast<int>(std::strlen(path)) ? homeLength : 0);
    char home[130];
    copyHistoryHome(home, sizeof home);
    (void)home;
    LtsFile f;
    char found[200];
    const char* base = std::strrchr(name, '/');
    const int code = openLts(r, base != nullptr ? base + 1 : name, &f, found, sizeof found);
    if (code != 0) return code;
    if (f.n <= 0) return f.base;
    const int64_t k = searchRecords(f, time, false);
    if (k < 0) {
        feclogEx(1, "HIST: error reading file %.256s", found);
        return -21;
    }
    return f.base + std::min<int64_t>(k, f.n - 1) * f.rs;
}

// Reads one day file. The result is the points, the bytes for variable-length output, or the
// number of records for a count of 1. It is 0 both for a file without matching data and for
// arguments that do not fit, so that a walk over many days goes on, and negative for an unreadable
// file or a request this file cannot serve.
int loadLTSData(int slot, const char* fileName, HistoryRequest* q, HistoryRange* g, void* out, int format,
                const char* carried, int count)
{
    HstTblEntry* r = hstRecord(slot);
    if (r == nullptr || q == nullptr || g == nullptr || out == nullptr || fileName == nullptr) return 0;
    if (g->endTime < g->startTime || count < 1) return 0;
    if (!hasLongTerm(r) && !r->hasSavedFiles) return 0;
    const int fileRs = getFileRecordSize(r);
    if (fileRs > 65536 + 16) return 0;
    const int elements = r->isSummary ? 4 : r->dataLength;
    if (q->element < 0 || q->element >= elements) return 0;
    // Two records closer than this count as one moment. It follows the resolution of the stored
    // times: whole seconds in minimal files, a millisecond otherwise.
    const double bin = useMinimalStorage.load() ? 1.0 : 0.001;
    const bool snapshot = isSnapshot(g);
    Reader rd;
    HistoryRequest sq = *q;
    if (snapshot && count > 1) sq.element = 0;
    if (prepareReader(&rd, r, slot, &sq, format, carried, false) < 0) return 0;
    if (WaitForMutex(hDbMutex, -1) != 0) return 0;
    LtsFile f;
    char path[200];
    int points = 0;
    if (openLts(r, fileName, &f, path, sizeof path) == 0 && f.n > 0) {
        const bool byStamp = g->startStamp > 0 && g->endStamp >= g->startStamp;
        // The two searches bound the walk by time, also for a range by stamp. The upper one passes
        // records equal to the end, so a record exactly at the end is included.
        int64_t lo = searchRecords(f, g->startTime, false);
        int64_t hi = searchRecords(f, g->endTime, true);
        // The first sample at or after the moment asked for may lie well behind it, so a snapshot
        // by time may walk to the end of the file.
        if (snapshot && !byStamp) hi = f.n;
        if (lo < 0 || hi < 0) {
            feclogEx(1, "HIST: error reading file %.256s", path);
            points = -21;
        } else {
            const int64_t samples = hi > lo ? hi - lo : 0;
            const bool isPoi = std::strncmp(fileName, "pi", 2) == 0;
            // The points-of-interest file keeps large steps visible in a
            // thinned read: used when it is small beside the main file.
            int poiShare = 0;
            char poiName[32] = {};
            if (!isPoi && !r->hasDataPool && f.n > 0) {
                std::snprintf(poiName, sizeof poiName, "pi%.29s", fileName + 2);
                LtsFile pf;
                char poiPath[200];
                const int64_t mainBytes = fileLength(f.fd);
                if (openLts(r, poiName, &pf, poiPath, sizeof poiPath) == 0) {
                    const int64_t poiBytes = fileLength(pf.fd);
                    // The share is in percent of the main file and at least 1: 50000 bytes beside
                    // 1000000 give 5. At a tenth of the size or above the file is not used, as its
                    // points would take too much of the count.
                    if (poiBytes > 0 && poiBytes < mainBytes / 10)
                        poiShare = static_cast<int>(std::max<int64_t>(1, poiBytes * 100 / mainBytes));
                }
            }
            if (isPoi && count == 1 && !snapshot) {
                points = -164;
            } else if (count == 1 && !snapshot) {
                // The two searches already give the number, so no record is read or converted.
                points = static_cast<int>(std::min<int64_t>(samples, 0x7fffffff));
                gHistTimeStamp = g->endTime;
                if (samples > 0 && (dtEarliestPossible <= 0 || g->startTime < dtEarliestPossible))
                    dtEarliestPossible = g->startTime;
            } else if (r->hasDataPool && !snapshot && format != FMT_HISTORY && r->format + 512 != FMT_IMAGE) {
                // Pool bodies over a range travel as HISTORY points only
                // (an IMAGE's number in any format).
                points = -164;
            } else {
                // A snapshot walks to its one sample record by record.
                int64_t spacing = samples <= count || snapshot ? 1 : samples / (count + 1) + 1;
                // A thinned points-of-interest file would lose the very steps it is there for, so
                // it answers in full or not at all. The nested call below offers two places; a gap
                // with more steps than that gets -164 and adds none. The mutex is released here
                // because this return passes by the common end.
                if (isPoi && spacing > 1) {
                    ReleaseSystemMutex(hDbMutex);
                    return -164;
                }
                if (q->raster > 0 && !snapshot) spacing = q->raster;
                bool usePoi = false;
                if (spacing > 1 && poiShare > 0 && !snapshot) {
                    // Room is kept for the extra points. With a share of 5, 1000 samples and a
                    // count of 200, 50 are expected; three times that is below 200, so the spacing
                    // becomes 1000 / 150 + 1 = 7, which gives some 143 regular points and leaves
                    // 57 places.
                    const int64_t expected = std::max<int64_t>(1, poiShare * samples / 100);
                    if (expected * 3 < count) {
                        spacing = samples / (count - expected) + 1;
                        usePoi = true;
                    }
                }
                // Trimmed from both sides of a gap before the extra points are looked up, so that
                // the regular points at its ends are not delivered twice. Gaps of at most twice
                // this length are not searched.
                const double half = useMinimalStorage.load() ? 1.0 : 0.5;
                // Plain numbers into plain number pairs skip the general
                // conversion.
                const int pf = rd.pick.format;
                // Tells whether both formats are among those that plainValue and putPlain know,
                // and whether the sample holds a full element, since neither function checks.
                const bool fast = !r->hasDataPool && rd.pick.available >= GetFormatSize(pf) &&
                                  (pf == FMT_DOUBLE || pf == FMT_FLOAT || pf == FMT_INT32) &&
                                  (format == FMT_DBLDBL || format == FMT_DBLTIME || format == FMT_DOUBLE ||
                                   format == FMT_FLOAT);
                RecordCache cache;
                std::vector<char> body;
                auto* dst = static_cast<char*>(out);
                const int64_t room = rd.elementSize > 0 ? static_cast<int64_t>(count) * rd.elementSize : count;
                int64_t used = 0;
                int64_t lastUsed = 0;
                double runStart = g->startTime, lastT = -1;
                int32_t runStamp = g->startStamp, lastSys = 0, lastUsr = 0;
                int64_t k = lo;
                // Every record of a time range in plain numbers: block by
                // block in one tight loop.
                if (fast && spacing == 1 && !byStamp && !snapshot && !usePoi && q->raster >= 0 && !f.minimal) {
                    PlainRun run{runStart, lastT, used, lastUsed, points, 0};
                    const PlainBlockFn block = plainBlockFor(pf, format);
                    while (k < hi && run.status == 0) {
                        const char* recs = cache.get(f, k, hi, 1);
                        if (recs == nullptr) {
                            run.status = -21;
                            break;
                        }
                        // The block may begin before k or reach past hi, so only the records
                        // common to both are handed over.
                        const int64_t n = std::min(cache.first + cache.count, hi) - k;
                        const char* lastTaken = block(recs, n, f.rs, rd.pick.offset, g->endTime, bin, count, dst, &run);
                        // The stamps of the last point, before the block goes.
                        if (lastTaken != nullptr) {
                            std::memcpy(&lastSys, lastTaken + 8, 4);
                            std::memcpy(&lastUsr, lastTaken + 12, 4);
                        }
                        k += n;
                    }
                    points = run.status < 0 ? run.status : run.points;
                    lastT = run.lastT;
                    used = run.used;
                    // Skips the general loop below, which would otherwise deliver the same records
                    // again.
                    k = hi;
                }
                // The general walk, one record per step of spacing. A break ends it with the
                // points so far; setting points to a negative code or 0 first gives them up.
                for (; k < hi; k += spacing) {
                    const char* rec = cache.get(f, k, hi, spacing);
                    if (rec == nullptr) {
                        points = -21;
                        break;
                    }
                    double t;
                    int32_t sys, usr;
                    decodeStamps(f, rec, &t, &sys, &usr);
                    if (std::isnan(t)) {
                        points = -21;
                        break;
                    }
                    if (byStamp) {
                        int32_t st;
                        stampOf(g, sys, usr, &st);
                        // A snapshot takes the first sample at or after
                        // its stamp, as it does by time.
                        if (st > g->endStamp && !snapshot) break;
                        if (st < runStamp) continue;
                        runStamp = st;
                    } else {
                        if (t > g->endTime && !snapshot) break;
                        if (t < runStart) continue;
                        runStart = t;
                    }
                    const char* payload = rec + (f.minimal ? 4 : 16);
                    int payloadBytes = f.rs - (f.minimal ? 4 : 16);
                    if (r->hasDataPool) {
                        // A pool record stores a position and a length that point into the pool
                        // file, in place of the value.
                        int64_t ref[2];
                        std::memcpy(ref, payload, 16);
                        const int64_t poolLen = f.poolFd >= 0 ? fileLength(f.poolFd) : 0;
                        // A snapshot takes what fits of its one body.
                        // Bodies count in bytes only for output carried as
                        // stored; otherwise each point counts one.
                        const bool bodyBytes = !snapshot && rd.elementSize == 0;
                        // Both numbers come from the file and are checked before memory is sized
                        // by them; comparing with poolLen - length avoids an overflowing sum. A
                        // sound body that no longer fits into the room ends the read normally, and
                        // any other failure gives -21.
                        if (ref[0] < 0 || ref[1] < 0 || ref[1] > 0x7fffffff || ref[0] > poolLen - ref[1] ||
                            (bodyBytes && ref[1] + 16 > room - used)) {
                            if (bodyBytes && ref[0] >= 0 && ref[1] >= 0 && ref[0] <= poolLen - ref[1]) break;
                            points = -21;
                            break;
                        }
                        // One byte more than the body, so that it ends in a zero and the buffer is
                        // not empty even for a body of length 0.
                        body.resize(static_cast<size_t>(ref[1]) + 1);
                        if (pread(f.poolFd, body.data(), static_cast<size_t>(ref[1]), ref[0]) != ref[1]) {
                            points = -21;
                            break;
                        }
                        body[static_cast<size_t>(ref[1])] = 0;
                        payload = body.data();
                        payloadBytes = static_cast<int>(ref[1]);
                    }
                    if (snapshot) {
                        // The range's end moves to the sample taken, which tells the caller which
                        // moment the snapshot really shows. A sample that cannot be converted
                        // counts as no points, so getLTSData tries the next day.
                        g->endTime = t;
                        if (byStamp) stampOf(g, sys, usr, &g->endStamp);
                        const int n = writeSnapshot(rd, dst, count, payload, payloadBytes);
                        points = n < 0 ? 0 : n;
                        lastT = t;
                        lastSys = sys;
                        lastUsr = usr;
                        break;
                    }
                    if (q->raster < 0) {
                        DTYPE sd{};
                        sd.format = static_cast<int16_t>(rd.pick.format);
                        sd.data = const_cast<char*>(payload + rd.pick.offset);
                        if (!isInRange(&sd, g->lowerBound, g->upperBound)) continue;
                    }
                    // A sample within the time bin of the one before replaces it.
                    const bool replace = points > 0 && t - lastT < bin;
                    // Before a regular point is written, the gap since the last one is filled with
                    // up to two points of interest. One place stays reserved for the regular point
                    // itself, hence the test for more than one left.
                    if (usePoi && !replace && points > 0 && count - points > 1 && rd.elementSize > 0) {
                        HistoryRange pg = *g;
                        pg.startTime = lastT + half;
                        pg.endTime = t - half;
                        pg.startStamp = pg.endStamp = 0;
                        if (pg.endTime > pg.startTime) {
                            HistoryRequest pq = *q;
                            pq.raster = 0;
                            // This thread already holds hDbMutex and the nested call waits for it
                            // again, so the mutex has to let its owner in a second time. The name
                            // begins with "pi", which keeps the nested call from looking for a
                            // further file.
                            const int n = loadLTSData(slot, poiName, &pq, &pg, dst + used, format, carried,
                                                      std::min(2, count - points - 1));
                            if (n > 0) {
                                points += n;
                                used += static_cast<int64_t>(n) * rd.elementSize;
                                if (points >= count) break;
                            }
                        }
                    }
                    int64_t at = used;
                    if (replace) at = lastUsed;
                    int w;
                    if (fast && room - at >= rd.elementSize) {
                        const char* p = payload + rd.pick.offset;
                        putPlain(dst + at, format, plainValue(pf, p), t);
                        w = rd.elementSize;
                    } else {
                        w = writePoint(rd, dst + at, room - at, payload, payloadBytes, t, sys, usr);
                    }
                    if (w == -25) break;
                    if (w < 0) {
                        points = 0;
                        break;
                    }
                    lastUsed = at;
                    // Computed from at and not added to used, because a replacing point may be
                    // longer or shorter than the one it overwrites.
                    used = at + w;
                    if (!replace) ++points;
                    lastT = t;
                    lastSys = sys;
                    lastUsr = usr;
                    if (points >= count) break;
                }
                if (points > 0) keepLast(lastT, lastSys, lastUsr);
                if (points > 0 && rd.elementSize == 0) points = static_cast<int>(used);
            }
        }
    }
    ReleaseSystemMutex(hDbMutex);
    return points;
}

// Reads a range across day files, oldest first, passing each what is still wanted. Results have
// the same meaning as those of loadLTSData, and the first negative one ends the read. A result of
// 0 can also mean that the start already lies within the ring, where getSTSData has the data.
int getLTSData(HistoryRequest* q, HistoryRange* g, void* out, int format, const char* carried, int count)
{
    int code = 0;
    const int slot = recordOfRead(q, g, out, &code);
    if (slot < 0) return slot;
    HstTblEntry* r = hstRecord(slot);
    const int el = q->element;
    int months = r->isSummary ? 1 : r->depthLongMonths;
    const double now = nowStamp();
    if (g->startTime > now - ringSpan(r)) return 0;
    // A record without a long-term depth can still be read when saved files exist; with neither,
    // the read ends with -118.
    if (!hasLongTerm(r)) {
        if (!r->hasSavedFiles) return -118;
        months = 0;
    }
    if (months < 0) months = 0;
    // Months are taken as 30 days, with one to spare: a depth of 2 reaches back 90 days. Only a
    // start of 999 or less is moved there, so a real calendar start is left as it was given.
    const double earliest = now - (months + 1) * 2592000.0;
    if (g->startTime <= 999 && g->startTime < earliest) g->startTime = earliest;
    const int elements = r->isSummary ? 4 : r->dataLength;
    if (el >= elements || el < 0) return -37;
    if (count < 1) return -25;
    const int elementSize =
        historyElementSize(format, format == FMT_STRUCT && (carried == nullptr || carried[0] == 0) ? r->tag : carried);
    if (elementSize < 0) return elementSize;
    if (format == FMT_STRUCT && r->format + 512 != FMT_STRUCT) return -2;
    const bool snapshot = isSnapshot(g);
    const bool variable = format == FMT_HISTORY && elementSize == 0;
    const bool simpleOut = isSimpleFormat(format) != 0;
    // The day files of the span.
    const double firstTime = std::max(g->startTime, now - 240 * 2592000.0);
    time_t day = midnight(static_cast<time_t>(firstTime));
    // A snapshot takes the first sample at or after its moment, which may lie in a later file, so
    // its walk is allowed to go on to today.
    const time_t lastDay = static_cast<time_t>(snapshot ? std::max(g->endTime, now) : g->endTime);
    int nDays = 0;
    // Counts the files with the same steps as the reading loop below, so that the shares come out
    // right for daily and for monthly files. The limit ends the walk for a range far into the
    // future.
    for (time_t d = day; d <= lastDay && nDays < kMaxDayFiles; d = nextFileDay(d)) ++nDays;
    if (nDays < 1) nDays = 1;
    const bool share = count > 1 && !simpleOut && !snapshot && q->raster <= 0;
    // Splits the points among the files so that early days do not use them all up. With a count of
    // 100 and 4 files the running allowance is 25, 50, 75, 100. If the first day yields 10, the
    // second may deliver up to 40, and the last may use everything that remains.
    const int perFile = std::max(1, count / nDays);
    int allowed = 0;
    int points = 0;
    int64_t usedBytes = 0;
    int counted = 0;
    double earliestFound = 0;
    auto* dst = static_cast<char*>(out);
    const double ringStart = now - ringSpan(r);
    int files = 0;
    for (time_t d = day; d <= lastDay && files < kMaxDayFiles; d = nextFileDay(d), ++files) {
        // Once a later day begins inside the ring's span, the files are left and the ring can
        // answer. The first file is tried in any case.
        if (snapshot && points == 0 && static_cast<double>(d) > ringStart && files > 0) break;
        char name[32];
        dayFileName(r, slot, d, name);
        if (count == 1 && !snapshot) {
            // Works on a copy of the range, so that no day's read can change what the next one is
            // asked.
            HistoryRange part = *g;
            const int n = loadLTSData(slot, name, q, &part, out, format, carried, 1);
            if (n < 0) return n;
            if (n > 0 && (earliestFound <= 0 || std::max(g->startTime, static_cast<double>(d)) < earliestFound))
                earliestFound = std::max(g->startTime, static_cast<double>(d));
            counted += n;
            continue;
        }
        int want = count - points;
        if (share) {
            allowed += perFile;
            if (files == nDays - 1) allowed = count;
            want = std::min(want, allowed - points);
            if (want < 1) continue;
        }
        // For variable-length output the count is in bytes, so both the remaining room and the
        // place to write follow usedBytes.
        if (variable) want = count - static_cast<int>(usedBytes);
        if (want < 1) break;
        char* at = dst + (variable ? usedBytes : static_cast<int64_t>(points) * elementSize);
        const int n = loadLTSData(slot, name, q, g, at, format, carried, want);
        if (n < 0) return n;
        if (n == 0) continue;
        if (variable) {
            usedBytes += n;
            points += 1;
            break;
        }
        points += n;
        // A simple format takes one day file, the first that holds points,
        // and the caller goes on from the last time read: an empty first
        // day (before the record existed, or a day the server was down)
        // must not end a read whose later days hold data.
        if (snapshot || simpleOut) break;
        if (points >= count) break;
    }
    if (count == 1 && !snapshot) {
        assignNumberOfPoints(out, format, 1, counted, counted);
        // The single-file reads have each left the range's end here. Over several days the caller
        // gets the time from which data exist instead, either the start asked for or the midnight
        // of the first day with records.
        if (nDays > 1 && earliestFound > 0) gHistTimeStamp = earliestFound;
        return counted;
    }
    return variable ? static_cast<int>(usedBytes) : points;
}

// Turns a number of samples back into a start time. A negative depth, or a record without
// long-term months, counts ring readings; otherwise the day files are added up backwards from
// today until they hold enough, and the midnight of that day is returned. With 400 records a day,
// a depth of 1000 ends at the day before yesterday. A failed look-up returns its negative code as
// the time.
double getStartTimeFromDepth(const char* module, const char* property, const char* device, int depth)
{
    int code = 0, el = 0;
    const int slot = getHstRecIdx(module, property, device, &el, &code);
    if (slot < 0) return slot;
    HstTblEntry* r = hstRecord(slot);
    const double reference = nowStamp();
    const double poll = r->pollingRate / 1000.0;
    const int depthShort = r->depthShort > 0 ? r->depthShort : 0;
    // Steps back by whole polling intervals, but no further than the ring goes: at 2 s a reading,
    // a depth of -10 gives the reference less 20 s.
    auto ring = [&](int n) { return reference - std::min(std::abs(n), depthShort) * poll; };
    if (depth < 0 || r->depthLongMonths <= 0) return ring(depth);
    if (WaitForMutex(hDbMutex, -1) != 0) return ring(depth);
    int64_t total = 0;
    time_t day = midnight(static_cast<time_t>(reference));
    time_t last = day;
    bool any = false;
    // At most 30 days are tried. If they hold fewer records than asked for, the oldest day that
    // held any is the answer.
    for (int k = 0; k < 30; ++k) {
        char name[32];
        dayFileName(r, slot, day, name);
        LtsFile f;
        char path[200];
        if (openLts(r, name, &f, path, sizeof path) == 0 && f.n > 0) {
            any = true;
            total += f.n;
            last = day;
            if (total >= depth) break;
        }
        struct tm t{};
        localtime_r(&day, &t);
        // Goes back by the calendar; day 0 becomes the last day of the month before in mktime.
        t.tm_mday -= 1;
        t.tm_isdst = -1;
        day = mktime(&t);
    }
    ReleaseSystemMutex(hDbMutex);
    if (!any) return ring(depth);
    return static_cast<double>(last);
}

namespace {
// The newest day file of the record that holds records, from today back
// until more months than the depth lie behind; false when none.
bool openMostRecentLTS(int slot, LtsFile* f)
{
    HstTblEntry* r = hstRecord(slot);
    const time_t now = detail::historyNow();
    time_t day = midnight(now);
    struct tm today{};
    localtime_r(&now, &today);
    const int months = r->isSummary ? 1 : std::max(0, r->depthLongMonths);
    char path[200];
    // The limit only guards against an endless walk, as the month check inside ends it earlier.
    // That check comes after the day's file has been tried.
    for (int k = 0; k < 372 * (months + 1) + 31; ++k) {
        char name[32];
        dayFileName(r, slot, day, name);
        LtsFile probe;
        if (openLts(r, name, &probe, path, sizeof path) == 0 && probe.n > 0) {
            // Swapping hands the open descriptors to the caller, and the destructor of probe then
            // closes what f held before. A plain copy would close the files the caller is about to
            // read.
            std::swap(f->fd, probe.fd);
            std::swap(f->poolFd, probe.poolFd);
            f->base = probe.base;
            f->n = probe.n;
            f->rs = probe.rs;
            f->minimal = probe.minimal;
            return true;
        }
        struct tm t{};
        localtime_r(&day, &t);
        if ((today.tm_year - t.tm_year) * 12 + today.tm_mon - t.tm_mon > months) return false;
        t.tm_mday -= 1;
        t.tm_isdst = -1;
        day = mktime(&t);
    }
    return false;
}
} // namespace

// Delivers the newest record in the files, converting in one of three ways: numbers one by one
// from element on, a single element as text, or the whole record when formats agree and the output
// has room. Returns 0 or a positive code. The element must have been checked by the caller, since
// the position is computed from it unchecked.
int getLastLTSData(int slot, int element, void* out, int format, int count)
{
    if (nHistoryRecords.load() == 0) return 12;
    if (ServerExitCondition.load() != 0) return 90;
    HstTblEntry* r = hstRecord(slot);
    if (r == nullptr || slot >= nHistoryRecords.load()) return 63;
    if (!hasLongTerm(r)) return 103;
    if (WaitForMutex(hDbMutex, -1) != 0) return 21;
    LtsFile f;
    const bool found = openMostRecentLTS(slot, &f);
    int code = found ? 0 : 21;
    if (found) {
        std::vector<char> rec(static_cast<size_t>(f.rs));
        if (!readRecord(f, f.n - 1, rec.data())) {
            code = 21;
        } else {
            double t;
            int32_t sys, usr;
            decodeStamps(f, rec.data(), &t, &sys, &usr);
            const char* payload = rec.data() + (f.minimal ? 4 : 16);
            const int rf = r->isSummary ? FMT_DOUBLE : r->format + 512;
            const int elements = r->isSummary ? 4 : r->dataLength;
            // The elements left from the starting one: element 6 of 10 with a count of 20 gives 4.
            const int n = std::min(elements - element, count);
            const int ss = GetFormatSize(rf);
            const int header = r->isSummary ? 0 : GetFormatHeaderSize(rf);
            auto* dst = static_cast<char*>(out);
            const int os = GetFormatSize(format);
            if (isNumberFormat(format) && isNumberFormat(rf) && ss > 0 && os > 0) {
                for (int k = 0; k < n; ++k) {
                    Value v;
                    readValue(rf, payload + header + static_cast<size_t>(element + k) * static_cast<size_t>(ss), ss, &v);
                    writeValue(dst + static_cast<size_t>(k) * static_cast<size_t>(os), format, v, t, sys);
                }
            } else if ((isStringFormat(format) || format == FMT_CHAR) && ss > 0) {
                Value v;
                readValue(rf, payload + header + static_cast<size_t>(element) * static_cast<size_t>(ss), ss, &v);
                // For CHAR and STRING the count is the width of the output in characters; the name
                // formats bring their own. textOf then cuts at 64 characters and a zero.
                const int width = format == FMT_CHAR || format == FMT_STRING ? count : GetFormatSize(format);
                if (width > 0) textOf(v, dst, std::min(width, 65));
            } else if (header == 0 && format == rf && count * std::max(os, 1) >= r->recordSize) {
                std::memcpy(dst, payload, static_cast<size_t>(r->recordSize));
            } else {
                code = 2;
            }
            if (code == 0 && calendarTime(t)) gHistTimeStamp = t;
        }
    }
    ReleaseSystemMutex(hDbMutex);
    return code;
}

// Resolves the names, checks the element and reads the newest stored record. Codes are turned
// positive on the way out. A record without long-term storage returns 0 with out and time
// untouched, so 0 alone does not prove that data came.
int GetLastStoredDataEx(const char* module, const char* property, const char* device, int element, void* out,
                        int format, int count, double* time)
{
    int code = 0;
    int el = element;
    const int slot = getHstRecIdx(module, property, device, &el, &code);
    if (slot < 0) return -slot;
    HstTblEntry* r = hstRecord(slot);
    if (!hasLongTerm(r)) return 0;
    if (el < 0) return -el;
    if (el >= (r->isSummary ? 4 : r->dataLength)) return 37;
    if (count < 1) return 25;
    if (out == nullptr) return 20;
    const int result = getLastLTSData(slot, el, out, format, count);
    // getLastLTSData left the time in the thread's own variable, so it has to be taken before
    // another read on this thread replaces it.
    if (result == 0 && time != nullptr) *time = gHistTimeStamp;
    return result;
}

int GetLastStoredData(const char* module, const char* property, const char* device, int element, void* out,
                      int format, int count)
{
    return GetLastStoredDataEx(module, property, device, element, out, format, count, nullptr);
}

// Summarises the recent readings of a record from its ring, with getRBSummary doing the arithmetic
// while the table mutex is held. Records without a ring are answered with the redirection code,
// and pool records are refused with 38. All codes are positive here, unlike in getSTSData.
int getSTSDataSummary(const char* module, const char* property, const char* device, SummaryStruct* summary,
                      int seconds)
{
    int code = 0, el = 0;
    const int slot = getHstRecIdx(module, property, device, &el, &code);
    if (slot < 0) return -slot;
    HstTblEntry* r = hstRecord(slot);
    if (r->depthShort < 1) return getRemoteHistoryServer(module, property);
    if (r->hasDataPool) return 38;
    if (el >= r->dataLength) return 37;
    if (WaitForMutex(hHistoryTableMutex, gSystemTick) != 0) return 85;
    const int result = getRBSummary(slot, summary, seconds);
    ReleaseSystemMutex(hHistoryTableMutex);
    return result;
}

} // namespace kosp::history
