// Value conversion between EqData and the kosp data formats.
#include "varim/kospbridge/kosp_convert.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "kosp/net/query_records.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/runtime/value_detail.h"
#include "varim/kospbridge/kosp_bridge.h"
#include "varim/naming/ens_info.h"
#include "varim/naming/monitor.h"
#include "varim/transport/server_connection.h"
#include "varim/transport/sync_client.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

namespace varim {

namespace {

using namespace kosp;
using kosp::stock::PrpQueryRecord;
using kosp::value::load;
using kosp::value::store;
using kosp::stock::XPropertyQueryRecord;

// Element caps of the EqData types that replies become.
constexpr int cap_double = 131072;
constexpr int cap_plain = 262144;  // INT16, BYTE, INT32, float, INT64
constexpr int cap_text = 8388608;
constexpr int cap_names = 8000;
constexpr int cap_tds = 2000;
constexpr int cap_spectrum = 6291456;
// Bounds BOOLEAN arrays as well as points, both in kosp_get_type and in kosp2varim, so a change
// here moves the two types together.
constexpr int cap_points = 8192;
constexpr int cap_xyzs = 1000;
constexpr int cap_xml = 16777216;
constexpr int cap_image = 33554432;
constexpr int cap_keyval = 1000;
constexpr int cap_mda = 524288;
constexpr int cap_history = 8192;
constexpr int cap_history_ustr = 1000;

constexpr std::size_t keyvalue_text = 1000;  // one KEYVALUE text with its zero

// A fixed-width text field: its characters up to the first zero, never
// past the width.
std::string fixed_text(const void* p, std::size_t width)
{
    // The bounded length matters because a field filled to its full width carries no zero; a plain
    // strlen would run on into the next field of the record.
    const char* s = static_cast<const char*>(p);
    return std::string(s, ::strnlen(s, width));
}

// Copies a text into a fixed-width field: at most `width` characters,
// zero-padded, not terminated when full.
void put_fixed(void* field, std::size_t width, const char* text, std::size_t length) noexcept
{
    // Clearing first gives the zero padding. With width 16, a text of 5 characters is followed by
    // 11 zeros, and one of 20 is cut to 16 with no zero behind it, so readers must bound their
    // search as fixed_text does.
    std::memset(field, 0, width);
    std::memcpy(field, text, std::min(length, width));
}

// Bytes one element takes in a kosp buffer. The 0 of the default stands for formats without a
// fixed element, such as SPECTRUM, IMAGE, HISTORY and MDA, whose sizes are worked out where they
// are handled. For KEYVALUE the 8 is just the pointer to a text, not the text, which is why the
// writing varim2kosp exempts that format from its general size check.
int element_size(int format) noexcept
{
    switch (format) {
    case FMT_BYTE: case FMT_CHAR: case FMT_XML: return 1;
    case FMT_INT16: return 2;
    case FMT_INT32: case FMT_FLOAT: case FMT_BOOLEAN: return 4;
    case FMT_DOUBLE: case FMT_INT64: case FMT_NAME8: case FMT_FLTINT: case FMT_INTINT: case FMT_POINT:
    case FMT_KEYVALUE:
        return 8;
    case FMT_INTFLTINT: return 12;
    case FMT_NAME16: case FMT_FILTER: case FMT_ADDRESS: case FMT_WINDOW: return 16;
    case FMT_NAME16FLTINT: return 24;
    case FMT_NAME32: case FMT_UNAME: return 32;
    case FMT_NAME48: return 48;
    case FMT_NAME64: return 64;
    case FMT_USTRING: return 96;
    default: return 0;
    }
}

// Whole seconds of a time stamp as an unsigned second count and its
// milliseconds; times outside the count's range are clamped.
void split_unsigned(double t, unsigned int* seconds, unsigned short* msec) noexcept
{
    // Written as a negated comparison so that a NaN stamp also ends up as 0; `t <= 0` would let it
    // through to the casts below.
    if (!(t > 0)) {
        *seconds = 0;
        *msec = 0;
        return;
    }
    if (t >= 4294967295.0) {
        *seconds = UINT_MAX;
        *msec = 0;
        return;
    }
    // For example 12.5 becomes 12 seconds and 500 milliseconds. The bound of 999 keeps a fraction
    // just below one second from reaching 1000.
    const double whole = std::floor(t);
    *seconds = static_cast<unsigned int>(whole);
    *msec = static_cast<unsigned short>(std::min(999.0, (t - whole) * 1000.0));
}

// The time of a reply: the descriptor's own stamp, or the stamp of the
// link data delivered last when the descriptor carries none.
void stamp_value(EqData* out, const DTYPE* d)
{
    // Delivered link data may have its stamp outside the descriptor, hence the second source. The
    // next line turns a zero, negative, NaN or very large stamp (above 9.2e15) into time 0 before
    // it is cast to whole seconds.
    double t = d->timeStamp > 0 ? d->timeStamp : getDataTimeStamp();
    if (!(t > 0) || t > 9.2e15) t = 0;
    const double whole = std::floor(t);
    // The fraction is passed on as microseconds: a stamp of 100.25 gives 100 seconds and 250000.
    out->time(static_cast<long>(whole), static_cast<int>((t - whole) * 1000000.0));
    out->mpnum(static_cast<long long>(d->systemDataStamp));
    // Clears the error left by an earlier reply. The stamp therefore has to come before the
    // conversion: called afterwards it would wipe out an error 3 that the conversion had reported.
    out->error(0);
}

// For replies that cannot be converted in their format: the code comes with its text, and the
// callers return 1. A reply that is merely too short goes through short_reply and returns 0.
void illegal_type(EqData* out) { out->error(ERR_ILLEGAL_TYPE, get_error_string(ERR_ILLEGAL_TYPE)); }

// Marks a reply whose counts claim more than its buffer holds: what was
// there is converted, the rest is reported as error 3.
void short_reply(EqData* out) { out->error(ERR_ILLEGAL_TYPE); }

// Elements of `size` bytes that a reply of `count` elements in `bytes`
// bytes may be read for, cut to `cap`; sets `short_by` when the buffer
// holds fewer than `count` (and the cap allows more).
int readable(int count, int cap, std::size_t size, std::size_t bytes, bool* short_by) noexcept
{
    // A count of zero or less is an empty reply, not a short one, so the flag stays as it is. The
    // flag is set here but not cleared, so callers start it at false.
    if (count <= 0) return 0;
    const int wanted = std::min(count, cap);
    const std::size_t there = size == 0 ? 0 : bytes / size;
    // The comparison is with the capped count, so a cut made by the cap is not reported. With
    // 4-byte elements, a count of 10 in 24 bytes gives 6 and sets the flag; a count of 300000 with
    // a cap of 262144 and enough bytes gives 262144 without it.
    if (there < static_cast<std::size_t>(wanted)) {
        *short_by = true;
        return static_cast<int>(there);
    }
    return wanted;
}

// Fills a plain numeric array of EqData type `code` from `n` elements of
// type S.
template <typename T, typename S>
void set_plain_array(EqData* out, int code, const std::uint8_t* src, int n)
{
    // The type has to be set before the length, and both before the array is fetched, because the
    // pointer asked for below belongs to the storage of that type and length.
    out->set_type(code);
    out->length(n);
    T* dst;
    if constexpr (std::is_same_v<T, double>) dst = out->get_double_array();
    else if constexpr (std::is_same_v<T, float>) dst = out->get_float_array();
    else if constexpr (std::is_same_v<T, std::int16_t>) dst = out->get_short_array();
    else if constexpr (std::is_same_v<T, std::int64_t>) dst = out->get_long_array();
    else dst = out->get_int_array();
    // With no elements the source is not touched, so a reply without data may pass a null `src`
    // together with n = 0; the output is then an empty array of the type.
    if (dst == nullptr || n == 0) return;
    if constexpr (std::is_same_v<T, S>) {
        std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(T));
    } else {
        // The path for elements that change width, used for BYTE: the bytes 1, 2, 255 become the
        // three ints 1, 2, 255, since the source type is unsigned.
        for (int i = 0; i < n; ++i) dst[i] = static_cast<T>(load<S>(src + static_cast<std::size_t>(i) * sizeof(S)));
    }
}

// The SPECTRUM view of a float array from a stored property description.
struct RangeView {
    std::string units;
    float start = 0;
    float increment = 0;
};

// Works out the axis of a spectrum from the property's stored query record. Two record layouts
// carry a range, and the kind stored beside the bytes tells which one to read them as; a
// description of another kind, or none, gives false and leaves `view` untouched. Both reply_float
// and kosp_conv rely on this, so a float array gets the same axis either way.
bool description_range(const Channel& ch, RangeView* view)
{
    if (!ch.description || (ch.description_kind != kosp_form_prpqs && ch.description_kind != kosp_form_xpqs))
        return false;
    float lo, hi;
    std::int32_t size;
    if (ch.description_kind == kosp_form_xpqs) {
        const auto* r = reinterpret_cast<const XPropertyQueryRecord*>(ch.description.get());
        view->units = fixed_text(r->rangeUnits, sizeof r->rangeUnits);
        lo = load<float>(&r->rangeMin);
        hi = load<float>(&r->rangeMax);
        size = load<std::int32_t>(&r->sizeOut);
    } else {
        const auto* r = reinterpret_cast<const PrpQueryRecord*>(ch.description.get());
        view->units = fixed_text(r->rangeUnits, sizeof r->rangeUnits);
        lo = load<float>(&r->rangeMin);
        hi = load<float>(&r->rangeMax);
        size = load<std::int32_t>(&r->sizeOut);
    }
    view->start = lo;
    // The increment divides by the size as an unsigned number; a size of 0
    // gives no increment rather than an infinite one.
    const auto divisor = static_cast<std::uint32_t>(size);
    // A range of 0 to 100 with a size of 50 gives start 0 and increment 2. The size is that of the
    // description, not the number of elements the reply brought.
    view->increment = divisor == 0 ? 0.0f : (hi - lo) / static_cast<float>(divisor);
    return true;
}

// --- replies ---------------------------------------------------------

int reply_names(EqData* out, const std::uint8_t* p, int format, int n, std::size_t bytes)
{
    const std::size_t width = static_cast<std::size_t>(element_size(format));
    bool short_by = false;
    // One name becomes a plain string; other counts, zero included, become a USTR array. If the
    // buffer cannot hold even the one name, the output keeps its value and gets error 3.
    if (n == 1) {
        if (bytes < width) {
            short_reply(out);
            return 0;
        }
        out->set(fixed_text(p, width).c_str());
        return 0;
    }
    const int m = readable(n, cap_names, width, bytes, &short_by);
    out->set_type(DATA_A_USTR);
    // Only the text of each USTR is filled; its numbers and time are 0. Three NAME16 names in a
    // buffer of 40 bytes give two elements, from offsets 0 and 16, and then error 3 for the third.
    for (int i = 0; i < m; ++i) out->set(0, 0.0f, 0.0f, 0L, fixed_text(p + i * width, width), i);
    if (short_by) short_reply(out);
    return 0;
}

int reply_image(EqData* out, const DTYPE* d, int n, std::size_t bytes)
{
    if (n == 0) return 0;
    if (d->data == nullptr) {
        short_reply(out);
        return 0;
    }
    const auto* rec = static_cast<const ImageRecord*>(d->data);
    const ImageHeader h = load<ImageHeader>(&rec->hdr);
    const std::int32_t room = load<std::int32_t>(&rec->bufferSize);
    const auto* pixels = load<const std::uint8_t*>(&rec->data);
    // The header's total length counts the header itself, so the pixel count is what remains. It
    // is computed in 64 bits so that a very small or negative total cannot wrap around.
    const std::int64_t claimed = std::int64_t{h.totalLength} - static_cast<std::int64_t>(sizeof(ImageHeader));
    // The pixels may be no more than the record's own buffer size and no more than `bytes`; a
    // negative buffer size counts as 0 and a null pixel pointer leaves nothing to read.
    std::int64_t there = std::min<std::int64_t>(std::max(room, 0), static_cast<std::int64_t>(bytes));
    if (pixels == nullptr) there = 0;
    // If the header claims 5000 pixel bytes and the buffer size is 4096, 4096 are passed on. The
    // difference, which also arises from a negative claim, is reported as error 3 at the end,
    // after the image has been stored.
    const std::int64_t length = std::clamp<std::int64_t>(claimed, 0, there);
    IMH imh;
    // IMH is filled by copying the tail of the header, from sourceWidth to its end, in one piece.
    // The assertion checks that the sizes agree; the order of the fields has to be kept equal by
    // hand when either struct changes.
    static_assert(sizeof(IMH) == sizeof(ImageHeader) - offsetof(ImageHeader, sourceWidth));
    std::memcpy(&imh, reinterpret_cast<const char*>(&h) + offsetof(ImageHeader, sourceWidth), sizeof imh);
    out->set_image(pixels, static_cast<int>(length), &imh, PreserveTimestampAndEventId::no);
    out->set_image_comm(fixed_text(h.cameraPort, sizeof h.cameraPort).c_str());
    out->set_image_timestamp_and_status(
        Timestamp::from_microseconds(std::int64_t{h.timestampSec} * 1000000 + h.timestampUSec), 0);
    if (claimed != length) short_reply(out);
    return 0;
}

int reply_keyvalue(EqData* out, const DTYPE* d, int n, std::size_t bytes)
{
    // Set before the data is looked at, so that a reply without a buffer still ends as a KEYVAL
    // value.
    out->set_type(DATA_KEYVAL);
    const auto* base = kosp::value::bytes(d->data);
    if (base == nullptr) return 0;
    bool short_by = false;
    const int m = readable(n, cap_keyval, sizeof(char*), bytes, &short_by);
    // The buffer starts with a table of pointers, and the texts they point to must lie in the same
    // buffer. The range check is made on integers, because comparing pointers that may belong to
    // different objects has no defined result.
    const auto lo = reinterpret_cast<std::uintptr_t>(base);
    const std::uintptr_t hi = lo + bytes;
    // An entry that fails a check is skipped and the others are still taken, so the output may
    // hold fewer pairs than the reply counted, without an error for the skipped ones.
    for (int i = 0; i < m; ++i) {
        const auto at = reinterpret_cast<std::uintptr_t>(load<const char*>(base + i * sizeof(char*)));
        // The text must start and end, with its zero, inside the buffer.
        if (at < lo || at >= hi) continue;
        const std::uint8_t* text = base + (at - lo);
        const void* zero = std::memchr(text, 0, hi - at);
        if (zero == nullptr) continue;
        const std::size_t length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - text);
        const char* s = reinterpret_cast<const char*>(text);
        const char* colon = static_cast<const char*>(std::memchr(s, ':', length));
        // A text is split at its first colon: "gain:3" gives the key "gain" and the value "3", and
        // "a:b:c" gives "a" and "b:c". A text without a colon, or with nothing behind it as in
        // "gain:", is skipped.
        if (colon == nullptr || colon == s + length - 1) continue;
        out->set_val(std::string(s, colon).c_str(), colon + 1);
    }
    if (short_by) short_reply(out);
    return 0;
}

int reply_mda(EqData* out, const DTYPE* d, int n, std::size_t bytes)
{
    if (d->data == nullptr) {
        out->error(ERR_ILLEGAL_TYPE);
        return 0;
    }
    // The record describes the array and points to its elements, which lie apart from it. The
    // description is checked in full before the output is given any dimensions, so a refused reply
    // changes nothing but the output's error and stamp.
    const MdaRecord rec = load<MdaRecord>(d->data);
    const int ndim = rec.numberOfDimensions;
    bool fits = ndim <= kMdaMaxDimensions && (rec.elementFormat == FMT_DOUBLE || rec.elementFormat == FMT_FLOAT);
    std::int64_t product = 1;
    int dims[kMdaMaxDimensions] = {};
    // The product is compared with the cap after every factor, so it is at most 524288 when the
    // next one is multiplied in and cannot overflow 64 bits. Dimensions of 1024 and 512 just fit;
    // 1024 and 513 do not.
    for (int k = 0; fits && k < ndim; ++k) {
        dims[k] = rec.dimensions[k].length;
        if (dims[k] < 0) fits = false;
        else product *= dims[k];
        if (product > cap_mda) fits = false;
    }
    if (!fits) {
        out->error(ERR_ILLEGAL_TYPE);
        return 0;
    }
    const bool is_double = rec.elementFormat == FMT_DOUBLE;
    const std::size_t esize = is_double ? sizeof(double) : sizeof(float);
    const std::string comment = fixed_text(rec.name, sizeof rec.name);
    const int used = std::max(ndim, 0);
    if (is_double) out->set_dimsd(dims, used, comment.c_str(), DBL_MAX);
    else out->set_dims(dims, used, comment.c_str(), FLT_MAX);
    // The output's own length, as the dimensions just set have made it, is the limit for writing,
    // whatever the reply's count says.
    const std::int64_t room = is_double ? out->get_mdad()->data.len : out->get_mda()->data.len;
    std::int64_t there = rec.data == nullptr ? 0 : static_cast<std::int64_t>(bytes / esize);
    // The count can lower the number of elements read; a negative one is ignored and leaves the
    // bytes as the only limit. With room for 20 elements and a count of 12, 12 are copied, 8 are
    // set to 0, and error 3 is reported.
    if (n >= 0) there = std::min<std::int64_t>(there, n);
    const std::int64_t copied = std::min(room, there);
    void* dst = is_double ? static_cast<void*>(out->get_double_array()) : static_cast<void*>(out->get_float_array());
    if (copied > 0) std::memcpy(dst, rec.data, static_cast<std::size_t>(copied) * esize);
    if (copied < room) {
        // The elements the reply lacks are 0, not those of an earlier value.
        std::memset(static_cast<char*>(dst) + copied * esize, 0, static_cast<std::size_t>(room - copied) * esize);
        short_reply(out);
    }
    return 0;
}

int reply_gspectrum(EqData* out, const DTYPE* d, int n, std::size_t bytes)
{
    if (d->data == nullptr) {
        illegal_type(out);
        return 1;
    }
    const GSpectrumRecord rec = load<GSpectrumRecord>(d->data);
    const GSpectrumHeader& h = rec.hdr;
    bool short_by = false;
    std::size_t there = rec.data == nullptr ? 0 : bytes;
    // bufferSize counts floats, not bytes, hence the factor; a negative one sets no limit of its
    // own. The smaller of it and `bytes` bounds the elements, and a null data pointer has already
    // reduced that to 0.
    if (rec.bufferSize >= 0) there = std::min(there, static_cast<std::size_t>(rec.bufferSize) * sizeof(float));
    const int m = readable(n, cap_spectrum, sizeof(float), there, &short_by);
    out->set(static_cast<unsigned>(h.id), h.groups, h.group_size, h.group_inc,
             fixed_text(h.comment, sizeof h.comment).c_str(), h.tm, h.start, h.inc,
             static_cast<unsigned>(load<std::uint8_t>(&h.status)), rec.data, m);
    // The two calls fill different sets of extras, told apart by their first argument: the
    // statistics with their mask, then the timing parameters, which have no mask. They follow the
    // set() that makes the output a GSPECTRUM.
    out->set_spec_extras(0, h.statistics, static_cast<unsigned>(h.stat_mask));
    out->set_spec_extras(1, h.timing_param, 0);
    if (short_by) short_reply(out);
    return 0;
}

int reply_float(EqData* out, const DTYPE* d, const std::uint8_t* p, int n, Monitor* monitor, std::size_t bytes)
{
    bool short_by = false;
    // A single float becomes a scalar before the spectrum question is asked, even when the output
    // wanted a SPECTRUM.
    if (n == 1) {
        if (bytes < sizeof(float)) {
            short_reply(out);
            return 0;
        }
        out->set(load<float>(p));
        return 0;
    }
    // A float array turns into a SPECTRUM when the output asks for one and the monitor's first
    // channel has a description with a range. The tests are ordered so that front() is reached
    // with at least one channel. If one of them fails, the reply becomes a plain float array.
    RangeView view;
    if (monitor != nullptr && out->type() == DATA_SPECTRUM && !monitor->channels.empty() &&
        description_range(monitor->channels.front(), &view)) {
        // The spectrum cap is the larger one: 300000 floats are kept whole here but cut to 262144
        // as a plain array.
        const int m = readable(n, cap_spectrum, sizeof(float), bytes, &short_by);
        // Uses the descriptor's stamp alone. The fallback to the link data's stamp, which
        // stamp_value applies to the output's own time, is not repeated for the spectrum's time.
        const double t = d->timeStamp > 0 ? d->timeStamp : 0;
        out->set(view.units.c_str(), static_cast<long>(t), view.start, view.increment, 0u,
                 reinterpret_cast<const float*>(p), m);
    } else {
        const int m = readable(n, cap_plain, sizeof(float), bytes, &short_by);
        set_plain_array<float, float>(out, DATA_A_FLOAT, p, m);
    }
    if (short_by) short_reply(out);
    return 0;
}

// The single-record formats; false when the buffer holds no record.
bool reply_record(EqData* out, int format, const std::uint8_t* p, std::size_t bytes)
{
    // Checks for one whole record up front, so the fixed offsets read below stay inside the
    // buffer: 8 bytes for the two pairs, 16 for the others.
    if (bytes < static_cast<std::size_t>(element_size(format)) || p == nullptr) return false;
    switch (format) {
    // The buffer has the float first and the int behind it, the reverse of the order in which the
    // output takes them. The two floats that FLTINT lacks are set to 0.
    case FMT_FLTINT: out->set(load<std::int32_t>(p + 4), load<float>(p), 0.0f, 0.0f); break;
    case FMT_INTINT: out->set(load<std::int32_t>(p), load<std::int32_t>(p + 4), 0, 0); break;
    case FMT_FILTER:
        out->set(load<std::int32_t>(p), load<float>(p + 4), load<float>(p + 8), load<float>(p + 12));
        break;
    case FMT_ADDRESS:
        out->set(load<std::int32_t>(p), load<std::int32_t>(p + 4), load<std::int32_t>(p + 8),
                 load<std::int32_t>(p + 12));
        break;
    case FMT_WINDOW:
        // The casts to long select the overload of set() that takes two times and two ints.
        // Without them these four values would match the call used for ADDRESS and lose their
        // type.
        out->set(static_cast<long>(load<std::int32_t>(p)), static_cast<long>(load<std::int32_t>(p + 4)),
                 load<std::int32_t>(p + 8), load<std::int32_t>(p + 12));
        break;
    default: return false;
    }
    return true;
}

// --- values to write -------------------------------------------------

// The text a value gives for char and name formats.
std::string value_text(const EqData* in)
{
    // A TEXT value is taken at its full length. Other types are formatted into the fixed buffer
    // below and so give at most 80 characters.
    if (in->type() == DATA_TEXT) {
        const auto view = in->get_string_view();
        return std::string(view.data(), view.size());
    }
    char text[81] = {};
    in->get_string(text, sizeof text);
    return text;
}

void put_ustr(std::uint8_t* q, const USTR* r)
{
    // Clearing all 96 bytes first makes a null element a record of zeros and pads the text. The
    // layout is an int at 0, floats at 4 and 8, the time cut to 32 bits at 12, and up to 80
    // characters from 16 on.
    std::memset(q, 0, 96);
    if (r == nullptr) return;
    store<std::int32_t>(q, r->int1);
    store<float>(q + 4, r->float1);
    store<float>(q + 8, r->float2);
    store<std::int32_t>(q + 12, static_cast<std::int32_t>(r->time));
    if (r->string.val != nullptr) put_fixed(q + 16, 80, r->string.val, ::strnlen(r->string.val, r->string.len));
}

// Writes a 32-byte record: status, three floats, and a name from offset 16. The caller picks the
// width of the name: 16 lets it fill the field, while 15 leaves the last byte at the zero set
// here, so the name is terminated.
void put_xyzs(std::uint8_t* q, const XYZS* r, std::size_t name_width)
{
    std::memset(q, 0, 32);
    if (r == nullptr) return;
    store<std::int32_t>(q, r->status);
    store<float>(q + 4, r->x);
    store<float>(q + 8, r->y);
    store<float>(q + 12, r->z);
    if (r->location.val != nullptr)
        put_fixed(q + 16, name_width, r->location.val, ::strnlen(r->location.val, r->location.len));
}

const USTR* ustr_element(const EqData* in, int i)
{
    // A single USTR counts as element 0 of an array of one. Beyond it, and for values of other
    // types, the result is null, which put_ustr turns into a record of zeros.
    if (in->type() == DATA_USTR) return i == 0 ? in->get_ustr() : nullptr;
    return in->type() == DATA_A_USTR ? in->get_ustr(i) : nullptr;
}

// Header and floats of SPECTRUM and GSPECTRUM writes: the value's own
// spectrum when it is one, else its elements as floats.
void put_floats(const EqData* in, float* dst, int c)
{
    float* data = nullptr;
    int count = 0;
    if (in->get_spectrum(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &data, &count) != 0) {
        // With 10 floats asked for and a spectrum of 6, 6 are copied and 4 set to 0, so nothing of
        // the buffer's earlier content is sent. The max() calls keep a negative count from turning
        // into a huge size.
        const int k = std::min(c, count);
        if (k > 0) std::memcpy(dst, data, static_cast<std::size_t>(k) * sizeof(float));
        if (k < c) std::memset(dst + std::max(k, 0), 0, static_cast<std::size_t>(c - std::max(k, 0)) * sizeof(float));
        return;
    }
    for (int i = 0; i < c; ++i) dst[i] = in->get_float(i);
}

void write_numbers(EqData* in, std::uint8_t* q, int format, int c)
{
    for (int i = 0; i < c; ++i) {
        std::uint8_t* e = q + static_cast<std::size_t>(i) * static_cast<std::size_t>(element_size(format));
        // With one element the value is read as a whole, so scalars can be written; with more it
        // is read by index. For a scalar the index form is avoided altogether.
        const bool scalar = c == 1;
        switch (format) {
        case FMT_DOUBLE: store<double>(e, scalar ? in->get_value<double>() : in->get_double(i)); break;
        case FMT_FLOAT: store<float>(e, scalar ? in->get_value<float>() : in->get_float(i)); break;
        case FMT_INT64: store<std::int64_t>(e, scalar ? in->get_value<long long>() : in->get_long(i)); break;
        case FMT_INT16:
            // Values are fetched as int and cut to the narrower type without a range check: 70000
            // is stored as the INT16 4464, and 300 as the BYTE 44.
            store<std::int16_t>(e, static_cast<std::int16_t>(scalar ? in->get_value<int>() : in->get_int(i)));
            break;
        case FMT_BYTE:
            store<std::uint8_t>(e, static_cast<std::uint8_t>(scalar ? in->get_value<int>() : in->get_int(i)));
            break;
        // Serves INT32 and BOOLEAN; both take 4 bytes, and the int is stored as it is.
        default: store<std::int32_t>(e, scalar ? in->get_value<int>() : in->get_int(i)); break;
        }
    }
}

}  // namespace

// --- types -------------------------------------------------------------

int kosp_hist_type(const char* tag, int* size)
{
    int type = 0;
    int cap = cap_history;
    if (tag != nullptr) {
        // One byte longer than a tag, because a tag of 16 characters has no zero of its own and
        // the format lookup needs a terminated name.
        char name[17] = {};
        std::memcpy(name, tag, ::strnlen(tag, 16));
        switch (GetFormatFromString(name)) {
        case FMT_DOUBLE: type = DATA_A_TS_DOUBLE; break;
        case FMT_INT32: type = DATA_A_TS_INT; break;
        case FMT_FLOAT: type = DATA_A_TS_FLOAT; break;
        case FMT_BOOLEAN: type = DATA_A_TS_BOOL; break;
        case FMT_NAME64: type = DATA_A_TS_STRING; break;
        case FMT_POINT: type = DATA_A_TS_XY; break;
        case FMT_ADDRESS: type = DATA_A_TS_IIII; break;
        case FMT_FILTER: type = DATA_A_TS_IFFF; break;
        case FMT_UNAME: type = DATA_A_TS_XYZS; break;
        // Histories of USTR have a lower element cap than the others, so the cap must be set along
        // with the type.
        case FMT_USTRING: type = DATA_A_TS_USTR; cap = cap_history_ustr; break;
        default: break;
        }
    }
    // An unknown or null tag gives type 0 with size 0. kosp_get_type turns that type into its own
    // -1.
    if (size != nullptr) *size = type == 0 ? 0 : cap;
    return type;
}

int kosp_get_type(const void* record, int form, int* format, int* size, char* tag)
{
    // The tag is cleared before the record is checked, so a null record returns -1 with an empty
    // tag, while `format` and `size` keep what the caller had in them.
    if (tag != nullptr) std::memset(tag, 0, 16);
    if (record == nullptr) return -1;
    int f = FMT_NULL;
    int count = 0;
    char out_tag[17] = {};
    int mda = 0;
    if (form == kosp_form_descriptor) {
        const auto* d = static_cast<const DTYPE*>(record);
        // Keeps the low byte and adds the base 512 back, so a descriptor may hold the code with or
        // without the base: 5 and 517 both give 517. The query records below hold the bare offset,
        // to which 512 is simply added.
        f = (d->format & 0xff) + 512;
        count = d->elementCount;
        std::memcpy(out_tag, d->tag, 16);
    } else if (form == kosp_form_xpqs) {
        const auto* r = static_cast<const XPropertyQueryRecord*>(record);
        f = r->formatOut + 512;
        count = load<std::int32_t>(&r->sizeOut);
        std::memcpy(out_tag, r->tagOut, sizeof r->tagOut);
    } else {
        // A form that is neither of the two above is read as a PrpQueryRecord, so callers must not
        // pass other kinds of record.
        const auto* r = static_cast<const PrpQueryRecord*>(record);
        f = r->formatOut + 512;
        count = load<std::int32_t>(&r->sizeOut);
        std::memcpy(out_tag, r->tagOut, sizeof r->tagOut);
        // The format says that the property is an MDA but not what its elements are; the tag does,
        // as "FLOAT" or "DOUBLE". With another tag the type stays 0. varim2kosp writes the same
        // two words into the tag when it sends an MDA.
        if (f == FMT_MDA) {
            if (std::strcmp(out_tag, "FLOAT") == 0) mda = DATA_MDA_FLOAT;
            else if (std::strcmp(out_tag, "DOUBLE") == 0) mda = DATA_MDA_DOUBLE;
        }
    }
    if (tag != nullptr) std::memcpy(tag, out_tag, 16);
    if (format != nullptr) *format = f;

    // Whether a property counts as a scalar is decided by the count it reports, before the cap is
    // applied.
    const bool one = count == 1;
    int type = -1;
    int cap = 0;
    switch (f) {
    case FMT_DOUBLE: type = one ? DATA_DOUBLE : DATA_A_DOUBLE; cap = cap_double; break;
    case FMT_INT16: type = one ? DATA_SHORT : DATA_A_SHORT; cap = cap_plain; break;
    // There is no separate byte type on this side: BYTE is reported as INT, matching kosp2varim,
    // which widens the bytes.
    case FMT_BYTE: case FMT_INT32: type = one ? DATA_INT : DATA_A_INT; cap = cap_plain; break;
    case FMT_CHAR: type = DATA_TEXT; cap = cap_text; break;
    case FMT_FLOAT: type = one ? DATA_FLOAT : DATA_A_FLOAT; cap = cap_plain; break;
    case FMT_INT64: type = one ? DATA_LONG : DATA_A_LONG; cap = cap_plain; break;
    case FMT_NAME8: case FMT_NAME16: case FMT_NAME32: case FMT_NAME48: case FMT_NAME64:
        type = one ? DATA_STRING : DATA_A_USTR;
        cap = cap_names;
        break;
    case FMT_NAME16FLTINT: type = DATA_A_USTR; cap = cap_names; break;
    case FMT_USTRING: type = one ? DATA_USTR : DATA_A_USTR; cap = cap_names; break;
    case FMT_FLTINT: case FMT_FILTER: type = DATA_IFFF; cap = 1; break;
    case FMT_INTINT: case FMT_ADDRESS: type = DATA_IIII; cap = 1; break;
    case FMT_WINDOW: type = DATA_TTII; cap = 1; break;
    case FMT_INTFLTINT: type = one ? DATA_TDS : DATA_A_TDS; cap = cap_tds; break;
    case FMT_SPECTRUM: type = DATA_SPECTRUM; cap = cap_spectrum; break;
    case FMT_POINT: type = one ? DATA_XY : DATA_A_XY; cap = cap_points; break;
    case FMT_BOOLEAN: type = one ? DATA_BOOL : DATA_A_BOOL; cap = cap_points; break;
    case FMT_UNAME: type = DATA_A_XYZS; cap = cap_xyzs; break;
    case FMT_XML: type = DATA_XML; cap = cap_xml; break;
    case FMT_IMAGE: type = DATA_IMAGE; cap = cap_image; break;
    case FMT_HISTORY: {
        // The lookup sets both type and cap from the carried format's tag. For an unknown tag the
        // cap is 0, so the count below is reported uncut beside the type -1.
        type = kosp_hist_type(out_tag, &cap);
        if (type == 0) type = -1;
        break;
    }
    case FMT_KEYVALUE: type = DATA_KEYVAL; cap = cap_keyval; break;
    case FMT_MDA: type = mda; cap = cap_mda; break;
    case FMT_GSPECTRUM: type = DATA_GSPECTRUM; cap = cap_spectrum; break;
    case FMT_NULL: type = 0; break;
    default: break;
    }
    // A cap of 0 means that none is known, and the count is passed on as it came. With a cap,
    // 10000 names are reported as 8000.
    if (size != nullptr) *size = cap > 0 && count > cap ? cap : count;
    return type;
}

// --- buffers -----------------------------------------------------------

std::size_t kosp_buf_len(const ServerConnection* c)
{
    // The size follows from the format, count, type and tag learned when connecting, so these have
    // to be in the record first. 0 means that no buffer can be sized, and kosp_buf_alloc then
    // returns null.
    if (c == nullptr) return 0;
    const int f = c->kosp_format;
    if (f < FMT_DOUBLE || f > FMT_GSPECTRUM) return 0;
    const std::size_t n = c->kosp_size > 0 ? static_cast<std::size_t>(c->kosp_size) : 0;
    switch (f) {
    case FMT_SPECTRUM: return 4 * n + sizeof(SpectrumHeader);
    case FMT_GSPECTRUM: return 4 * n + sizeof(GSpectrumRecord);
    case FMT_IMAGE: return n + sizeof(ImageRecord);
    // Room for the worst case: each pair takes a pointer and a text of 1000 bytes with its zero,
    // so 3 pairs need 3024 bytes with 8-byte pointers. The writing varim2kosp packs the texts
    // closer but keeps to the same limit per text.
    case FMT_KEYVALUE: return (sizeof(char*) + keyvalue_text) * n;
    case FMT_MDA:
        if (c->kosp_data_type == DATA_MDA_FLOAT) return 4 * n + sizeof(MdaRecord);
        if (c->kosp_data_type == DATA_MDA_DOUBLE) return 8 * n + sizeof(MdaRecord);
        return 0;
    case FMT_HISTORY: {
        char tag[17] = {};
        std::memcpy(tag, c->kosp_tag, sizeof c->kosp_tag);
        // A history element is the carried value behind 16 bytes that begin with its time. A
        // carried POINT of 8 bytes thus takes 24, the same size that kosp2varim_hist steps by. A
        // tag that names no known format gives no buffer.
        const int carried = getCarriedFormatSize(tag);
        return carried > 0 ? n * (static_cast<std::size_t>(carried) + 16) : 0;
    }
    default: return n * static_cast<std::size_t>(element_size(f));
    }
}

std::unique_ptr<std::uint8_t[]> kosp_buf_alloc(const ServerConnection* c)
{
    const std::size_t n = kosp_buf_len(c);
    // make_unique zeroes the array, so a new buffer holds no stray pointers or counts. The caller
    // owns it.
    return n == 0 ? nullptr : std::make_unique<std::uint8_t[]>(n);
}

int kosp_secmsec(double t, int* msec)
{
    double whole = 0;
    double ms = 0;
    if (std::isfinite(t)) {
        // Cuts toward zero, so seconds and milliseconds share the sign: -1.5 gives -1 and -500.
        // Infinite and NaN times skip this and give 0 and 0.
        whole = std::trunc(std::clamp(t, double{INT_MIN}, double{INT_MAX}));
        ms = std::trunc((t - whole) * 1000.0);
        // Matters when the seconds were clamped: for 3e9 they stop at 2147483647, the remainder is
        // far more than a second, and the milliseconds are held at 999.
        ms = std::clamp(ms, -999.0, 999.0);
    }
    if (msec != nullptr) *msec = static_cast<int>(ms);
    return static_cast<int>(whole);
}

// --- replies -----------------------------------------------------------

int kosp2varim_hist(EqData* out, const DTYPE* d, int count, std::size_t bytes)
{
    char tag[17] = {};
    std::memcpy(tag, d->tag, 16);
    const int format = GetFormatFromString(tag);
    int cap = 0;
    const int type = kosp_hist_type(tag, &cap);
    std::size_t size = 0;
    // Bytes per element: 16 in front plus the carried value, so 8 more for a double, 4 for an int
    // and 96 for a USTRING. The formats listed must be the ones kosp_hist_type knows. Another tag
    // returns 1 before the output's type is changed, and kosp2varim reports the error.
    switch (format) {
    case FMT_DOUBLE: case FMT_POINT: size = 24; break;
    case FMT_INT32: case FMT_FLOAT: case FMT_BOOLEAN: size = 20; break;
    case FMT_FILTER: case FMT_ADDRESS: size = 32; break;
    case FMT_NAME64: size = 80; break;
    case FMT_USTRING: size = 112; break;
    case FMT_UNAME: size = 48; break;
    default: return 1;
    }
    const auto* base = kosp::value::bytes(d->data);
    bool short_by = false;
    // Without a data pointer the bytes count as 0, so nothing is read and a positive count is
    // reported as short.
    const int m = readable(count, cap, size, base == nullptr ? 0 : bytes, &short_by);
    out->set_type(type);
    for (int i = 0; i < m; ++i) {
        const std::uint8_t* e = base + static_cast<std::size_t>(i) * size;
        unsigned int s;
        unsigned short ms;
        // The element starts with its time as a double, and the value begins at offset 16. The
        // bytes between the two are not used.
        split_unsigned(load<double>(e), &s, &ms);
        const std::uint8_t* v = e + 16;
        switch (format) {
        case FMT_DOUBLE: out->set_ts_double(s, ms, 0, load<double>(v), i); break;
        case FMT_INT32: out->set_ts_int(s, ms, 0, load<std::int32_t>(v), i); break;
        case FMT_FLOAT: out->set_ts_float(s, ms, 0, load<float>(v), i); break;
        case FMT_BOOLEAN: out->set_ts_bool(s, ms, 0, load<std::int32_t>(v) != 0, i); break;
        case FMT_NAME64: out->set_ts_str(s, ms, 0, fixed_text(v, 64).c_str(), i); break;
        case FMT_POINT: {
            XY xy{load<float>(v), load<float>(v + 4)};
            out->set_ts_xy(s, ms, 0, &xy, i);
            break;
        }
        case FMT_ADDRESS: {
            IIII r{load<std::int32_t>(v), load<std::int32_t>(v + 4), load<std::int32_t>(v + 8),
                   load<std::int32_t>(v + 12)};
            out->set_ts_iiii(s, ms, 0, &r, i);
            break;
        }
        case FMT_FILTER: {
            IFFF r{load<std::int32_t>(v), load<float>(v + 4), load<float>(v + 8), load<float>(v + 12)};
            out->set_ts_ifff(s, ms, 0, &r, i);
            break;
        }
        case FMT_USTRING: {
            std::string text = fixed_text(v + 16, 80);
            // The string member points into the local `text`, which therefore has to live until
            // set_ts_ustr returns. Its length counts the zero, so "abc" is passed with 4.
            USTR r{load<std::int32_t>(v), load<float>(v + 4), load<float>(v + 8), load<std::int32_t>(v + 12),
                   {static_cast<std::uint32_t>(text.size() + 1), text.data()}};
            out->set_ts_ustr(s, ms, 0, &r, i);
            break;
        }
        // The size switch above has already turned away unknown formats, so the only one left for
        // this branch is UNAME.
        default: {  // UNAME
            std::string name = fixed_text(v + 16, 16);
            XYZS r{load<std::int32_t>(v), load<float>(v + 4), load<float>(v + 8), load<float>(v + 12),
                   {static_cast<std::uint32_t>(name.size() + 1), name.data()}};
            out->set_ts_xyzs(s, ms, 0, &r, i);
            break;
        }
        }
    }
    if (short_by) short_reply(out);
    return 0;
}

int kosp2varim(EqData* out, const DTYPE* d, int format, int count, Monitor* monitor, std::size_t bytes)
{
    if (d == nullptr) return 0;
    // Comes before the conversion because it also clears the error; the branches below may then
    // report their own.
    stamp_value(out, d);
    const int n = count;
    const auto* p = kosp::value::bytes(d->data);
    // A null data pointer is handled as an empty buffer, which makes the size checks below fail or
    // yield 0 elements before `p` is read.
    if (p == nullptr) bytes = 0;
    bool short_by = false;
    switch (format) {
    case FMT_DOUBLE:
        // One element becomes a scalar only if its bytes are there. A count of 1 with 4 bytes goes
        // to the array branch instead, which gives an empty A_DOUBLE and error 3.
        if (n == 1 && bytes >= 8) {
            out->set(load<double>(p));
        } else {
            const int m = readable(n, cap_double, 8, bytes, &short_by);
            set_plain_array<double, double>(out, DATA_A_DOUBLE, p, m);
        }
        break;
    case FMT_INT16:
        // A single INT16 stays an array of one, as does a single INT64 below. The in-place table
        // says the same with scalar_when_one set to false.
        set_plain_array<std::int16_t, std::int16_t>(out, DATA_A_SHORT, p, readable(n, cap_plain, 2, bytes, &short_by));
        break;
    case FMT_BYTE:
        if (n == 1 && bytes >= 1) out->set(static_cast<int>(p[0]));
        else set_plain_array<std::int32_t, std::uint8_t>(out, DATA_A_INT, p, readable(n, cap_plain, 1, bytes, &short_by));
        break;
    case FMT_INT32:
        if (n == 1 && bytes >= 4) out->set(load<std::int32_t>(p));
        else set_plain_array<std::int32_t, std::int32_t>(out, DATA_A_INT, p, readable(n, cap_plain, 4, bytes, &short_by));
        break;
    case FMT_CHAR: {
        const int m = readable(n, cap_text, 1, bytes, &short_by);
        const char* s = reinterpret_cast<const char*>(p);
        // The text ends at the first zero or after the counted bytes, whichever comes first, so a
        // text without a zero is not read past the buffer.
        out->set(tovik::string_view(s, m > 0 ? ::strnlen(s, static_cast<std::size_t>(m)) : 0));
        break;
    }
    case FMT_FLOAT:
        return reply_float(out, d, p, n, monitor, bytes);
    case FMT_INT64:
        set_plain_array<std::int64_t, std::int64_t>(out, DATA_A_LONG, p, readable(n, cap_plain, 8, bytes, &short_by));
        break;
    case FMT_NAME8: case FMT_NAME16: case FMT_NAME32: case FMT_NAME48: case FMT_NAME64:
        return reply_names(out, p, format, n, bytes);
    case FMT_NAME16FLTINT: {
        const int m = readable(n, cap_names, 24, bytes, &short_by);
        out->set_type(DATA_A_USTR);
        for (int i = 0; i < m; ++i) {
            const std::uint8_t* e = p + static_cast<std::size_t>(i) * 24;
            // The 24 bytes hold the name, then a float at 16 and an int at 20; the output takes
            // the int before the float.
            out->set(load<std::int32_t>(e + 20), load<float>(e + 16), 0.0f, 0L, fixed_text(e, 16), i);
        }
        break;
    }
    case FMT_FLTINT: case FMT_INTINT:
        // These two formats are accepted as a single record only. FILTER, ADDRESS and WINDOW below
        // take the first record whatever the count says.
        if (n != 1 || !reply_record(out, format, p, bytes)) {
            illegal_type(out);
            return 1;
        }
        break;
    case FMT_FILTER: case FMT_ADDRESS: case FMT_WINDOW:
        if (!reply_record(out, format, p, bytes)) {
            illegal_type(out);
            return 1;
        }
        break;
    case FMT_INTFLTINT: {
        if (n == 1 && bytes >= 12) {
            // The 12 bytes are a 32-bit time, a float and one status byte at offset 8; the last
            // three bytes are not read.
            out->set(static_cast<long>(load<std::int32_t>(p)), load<float>(p + 4), p[8]);
            break;
        }
        const int m = readable(n, cap_tds, 12, bytes, &short_by);
        out->set_type(DATA_A_TDS);
        for (int i = 0; i < m; ++i) {
            const std::uint8_t* e = p + static_cast<std::size_t>(i) * 12;
            out->set(static_cast<long>(load<std::int32_t>(e)), load<float>(e + 4), e[8], i);
        }
        break;
    }
    case FMT_USTRING: {
        const int m = readable(n, cap_names, 96, bytes, &short_by);
        out->set_type(DATA_A_USTR);
        for (int i = 0; i < m; ++i) {
            const std::uint8_t* e = p + static_cast<std::size_t>(i) * 96;
            out->set(load<std::int32_t>(e), load<float>(e + 4), load<float>(e + 8),
                     static_cast<long>(load<std::int32_t>(e + 12)), fixed_text(e + 16, 80), i);
        }
        break;
    }
    case FMT_SPECTRUM: {
        // Must come before the subtraction below: the sizes are unsigned, and a buffer shorter
        // than the header would wrap to a huge number of available bytes.
        if (bytes < sizeof(SpectrumHeader)) {
            illegal_type(out);
            return 1;
        }
        const SpectrumHeader h = load<SpectrumHeader>(p);
        // The count covers the floats alone, so the header's bytes are taken off before the floats
        // are counted.
        const int m = readable(n, cap_spectrum, 4, bytes - sizeof h, &short_by);
        out->set(fixed_text(h.comment, sizeof h.comment).c_str(), h.tm, h.start, h.inc,
                 static_cast<unsigned>(load<std::uint8_t>(&h.status)),
                 reinterpret_cast<const float*>(p + sizeof h), m);
        break;
    }
    case FMT_POINT:
        if (n == 1 && bytes >= 8) {
            out->set(load<float>(p), load<float>(p + 4));
        } else {
            const int m = readable(n, cap_points, 8, bytes, &short_by);
            out->set_type(DATA_A_XY);
            for (int i = 0; i < m; ++i) out->set(load<float>(p + 8 * i), load<float>(p + 8 * i + 4), i);
        }
        break;
    case FMT_BOOLEAN:
        if (n == 1 && bytes >= 4) {
            out->set(load<std::int32_t>(p) != 0);
        } else {
            const int m = readable(n, cap_points, 4, bytes, &short_by);
            set_plain_array<std::int32_t, std::int32_t>(out, DATA_A_BOOL, p, m);
            int* v = out->get_int_array();
            // Brings the stored ints to 0 or 1, so that a 5 from the server reads as 1, the same
            // truth value the scalar branch gets from its comparison with 0.
            for (int i = 0; v != nullptr && i < m; ++i) v[i] = v[i] != 0;
        }
        break;
    case FMT_UNAME: {
        const int m = readable(n, cap_xyzs, 32, bytes, &short_by);
        out->set_type(DATA_A_XYZS);
        for (int i = 0; i < m; ++i) {
            const std::uint8_t* e = p + static_cast<std::size_t>(i) * 32;
            out->set_xyzs(load<std::int32_t>(e), load<float>(e + 4), load<float>(e + 8), load<float>(e + 12),
                          fixed_text(e + 16, 16).c_str(), i);
        }
        break;
    }
    case FMT_XML:
        // With a count below 1 the output keeps its earlier type and value; only the stamp and the
        // cleared error are new.
        if (n >= 1) {
            const int m = readable(n, cap_xml, 1, bytes, &short_by);
            const char* s = reinterpret_cast<const char*>(p);
            out->set_xml(std::string(s, m > 0 ? ::strnlen(s, static_cast<std::size_t>(m)) : 0));
        }
        break;
    case FMT_IMAGE:
        return reply_image(out, d, n, bytes);
    case FMT_HISTORY:
        if (kosp2varim_hist(out, d, n, bytes) != 0) {
            illegal_type(out);
            return 1;
        }
        return 0;
    case FMT_KEYVALUE:
        return reply_keyvalue(out, d, n, bytes);
    case FMT_MDA:
        return reply_mda(out, d, n, bytes);
    case FMT_GSPECTRUM:
        return reply_gspectrum(out, d, n, bytes);
    case FMT_NULL:
        out->set_type(DATA_NULL);
        break;
    default:
        illegal_type(out);
        return 1;
    }
    // Reached by the formats converted in this switch. Those handed to a helper return above,
    // because the helpers report a short reply themselves.
    if (short_by) short_reply(out);
    return 0;
}

namespace {

// The formats whose replies are received in place: the number array a
// reply of more than one element becomes, its element size and bound, and
// whether a single element becomes a scalar.
struct InPlaceArray {
    int format;
    int code;
    std::size_t size;
    int cap;
    bool scalar_when_one;
};

// The codes, caps and scalar rule must match the branches of kosp2varim, or the same property
// would change its type with the way it was received. BYTE cannot be listed: its one-byte elements
// are widened to ints, so the reply does not have the layout of the output array.
constexpr InPlaceArray in_place_arrays[] = {
    {FMT_FLOAT, DATA_A_FLOAT, 4, cap_plain, true},    {FMT_DOUBLE, DATA_A_DOUBLE, 8, cap_double, true},
    {FMT_INT16, DATA_A_SHORT, 2, cap_plain, false},   {FMT_INT32, DATA_A_INT, 4, cap_plain, true},
    {FMT_INT64, DATA_A_LONG, 8, cap_plain, false},
};

const InPlaceArray* in_place_array(int format) noexcept
{
    for (const InPlaceArray& a : in_place_arrays)
        if (a.format == format) return &a;
    return nullptr;
}

}  // namespace

void* kosp_reply_room(EqData* out, const ServerConnection* c)
{
    const InPlaceArray* a = c != nullptr ? in_place_array(c->kosp_format) : nullptr;
    // A float array asked for as SPECTRUM takes its range from the
    // property's description.
    if (a == nullptr || c->kosp_size <= 1 || c->kosp_size > a->cap || out->type() == DATA_SPECTRUM) return nullptr;
    // The type is remembered because it must be changed before room can be asked for. If no room
    // is given it is put back, and a null return thus leaves the output's type as it was for the
    // ordinary conversion.
    const int type = out->type();
    out->set_type(a->code);
    void* room = out->room_in_place(static_cast<std::uint64_t>(c->kosp_size), a->size);
    if (room == nullptr) out->set_type(type);
    return room;
}

void kosp2varim_in_place(EqData* out, const DTYPE* d, int format, int count, int asked)
{
    stamp_value(out, d);
    // The format has to be one from the table, as it is after kosp_reply_room has returned room.
    const InPlaceArray* a = in_place_array(format);
    if (count == 1 && a->scalar_when_one) {
        const auto* p = kosp::value::bytes(d->data);
        // load() takes the value out of the buffer before set() changes the output, which matters
        // when the descriptor's data is the output's own array. INT32 is the remaining format that
        // turns into a scalar here.
        if (format == FMT_FLOAT) out->set(load<float>(p));
        else if (format == FMT_DOUBLE) out->set(load<double>(p));
        else out->set(load<std::int32_t>(p));
        return;
    }
    // The output's length becomes what arrived, held to the room asked for: with 100 asked, a
    // count of 60 gives 60 elements, and 120 gives 100 and error 3.
    out->received_in_place(static_cast<std::uint64_t>(std::clamp(count, 0, asked)));
    if (count > asked) short_reply(out);
}

// --- inputs --------------------------------------------------------------

int varim2kosp(const EqData* in, DTYPE* d, char* buf, std::size_t bufsize, std::unique_ptr<char[]>& heap)
{
    // Describes the input of a call and fills its data, in `buf` when it fits and else in `heap`.
    // Returns 0 when done, 1 for a USTR or XYZS array of more than one element, and -1 for a type
    // that has no form as an input. With 1 or -1 no format or data has been written, so the
    // descriptor must not be used.
    d->elementCount = 1;
    std::memset(d->tag, 0, sizeof d->tag);
    d->timeStamp = 0;
    d->dataStamp = 0;
    d->systemDataStamp = 0;
    d->data = buf;
    const int length = in->length();
    // Bytes the input needs, then room for them.
    std::size_t need = 0;
    int format = -1;
    switch (in->type()) {
    case DATA_NULL: format = FMT_NULL; break;
    case DATA_INT: format = FMT_INT32; need = 4; break;
    case DATA_BOOL: format = FMT_BOOLEAN; need = 4; break;
    case DATA_FLOAT: format = FMT_FLOAT; need = 4; break;
    case DATA_DOUBLE: format = FMT_DOUBLE; need = 8; break;
    case DATA_SHORT: format = FMT_INT16; need = 2; break;
    case DATA_LONG: format = FMT_INT64; need = 8; break;
    case DATA_STRING: format = FMT_NAME64; need = 64; break;
    // One byte more than the text, so that it ends in a zero; the element count set further down
    // leaves that zero out.
    case DATA_TEXT: format = FMT_CHAR; need = static_cast<std::size_t>(std::max(length, 0)) + 1; break;
    case DATA_XML: format = FMT_XML; need = static_cast<std::size_t>(std::max(length, 0)) + 1; break;
    case DATA_XY: format = FMT_POINT; need = 8; break;
    case DATA_IIII: format = FMT_ADDRESS; need = 16; break;
    case DATA_IFFF: format = FMT_FILTER; need = 16; break;
    case DATA_TTII: format = FMT_WINDOW; need = 16; break;
    case DATA_A_FLOAT: format = FMT_FLOAT; break;
    case DATA_A_INT: format = FMT_INT32; break;
    case DATA_A_DOUBLE: format = FMT_DOUBLE; break;
    case DATA_A_BOOL: format = FMT_BOOLEAN; break;
    case DATA_A_SHORT: format = FMT_INT16; break;
    case DATA_A_LONG: format = FMT_INT64; break;
    case DATA_A_USTR: case DATA_A_XYZS:
        if (length > 1) return 1;
        format = in->type() == DATA_A_USTR ? FMT_USTRING : FMT_UNAME;
        need = static_cast<std::size_t>(element_size(format));
        break;
    default: return -1;
    }
    // Relies on the codes of the six plain arrays lying between DATA_A_FLOAT and DATA_A_LONG. A
    // new array type needs a code in that range as well as its own case above.
    const bool array = in->type() >= DATA_A_FLOAT && in->type() <= DATA_A_LONG;
    // An empty array is sent as one element of 0: the copy loop below runs zero times and leaves
    // the cleared bytes.
    const int count = array ? std::max(length, 1) : 1;
    if (array) need = static_cast<std::size_t>(count) * static_cast<std::size_t>(element_size(format));
    d->format = static_cast<std::int16_t>(format);
    // The descriptor then points into `heap`, which the caller owns and must keep until the call
    // that uses the descriptor is over. With a buffer of 256 bytes, 100 floats need 400 and go
    // there.
    if (need > bufsize) {
        heap = std::make_unique<char[]>(need);
        d->data = heap.get();
    }
    auto* q = static_cast<std::uint8_t*>(d->data);
    if (need > 0) std::memset(q, 0, need);
    switch (in->type()) {
    case DATA_NULL: d->elementCount = 0; break;
    case DATA_INT: case DATA_BOOL: store<std::int32_t>(q, in->get_value<int>()); break;
    case DATA_FLOAT: store<float>(q, in->get_value<float>()); break;
    case DATA_DOUBLE: store<double>(q, in->get_value<double>()); break;
    case DATA_SHORT: store<std::int16_t>(q, in->get_value<short>()); break;
    case DATA_LONG: store<std::int64_t>(q, in->get_value<long long>()); break;
    case DATA_STRING: {
        const auto view = in->get_string_view();
        // At most 63 of the 64 bytes are filled, so the last one stays zero and the name is
        // terminated.
        std::memcpy(q, view.data(), std::min<std::size_t>(view.size(), 63));
        break;
    }
    case DATA_TEXT: case DATA_XML: {
        const auto view = in->get_string_view();
        std::memcpy(q, view.data(), std::min(view.size(), need - 1));
        d->elementCount = length;
        break;
    }
    case DATA_XY: {
        float x = 0, y = 0;
        in->get_xy(&x, &y);
        store<float>(q, x);
        store<float>(q + 4, y);
        break;
    }
    case DATA_IIII: {
        int a = 0, b = 0, c = 0, e = 0;
        in->get_iiii(&a, &b, &c, &e);
        const std::int32_t v[4] = {a, b, c, e};
        std::memcpy(q, v, sizeof v);
        break;
    }
    case DATA_IFFF: {
        int a = 0;
        float b = 0, c = 0, e = 0;
        in->get_ifff(&a, &b, &c, &e);
        store<std::int32_t>(q, a);
        store<float>(q + 4, b);
        store<float>(q + 8, c);
        store<float>(q + 12, e);
        break;
    }
    case DATA_TTII: {
        long t1 = 0, t2 = 0;
        int a = 0, b = 0;
        in->get_ttii(&t1, &t2, &a, &b);
        // Both times are cut to 32 bits, since a WINDOW record has four 32-bit fields.
        const std::int32_t v[4] = {static_cast<std::int32_t>(t1), static_cast<std::int32_t>(t2), a, b};
        std::memcpy(q, v, sizeof v);
        break;
    }
    case DATA_A_USTR: put_ustr(q, ustr_element(in, 0)); break;
    case DATA_A_XYZS: put_xyzs(q, in->get_xyzs(0), 16); break;
    default: {  // plain arrays
        d->elementCount = count;
        const int w = element_size(format);
        for (int i = 0; i < std::min(count, length); ++i) {
            std::uint8_t* e = q + static_cast<std::size_t>(i) * static_cast<std::size_t>(w);
            switch (format) {
            case FMT_FLOAT: store<float>(e, in->get_float(i)); break;
            case FMT_DOUBLE: store<double>(e, in->get_double(i)); break;
            case FMT_INT16: store<std::int16_t>(e, in->get_short(i)); break;
            case FMT_INT64: store<std::int64_t>(e, in->get_long(i)); break;
            default: store<std::int32_t>(e, in->get_int(i)); break;
            }
        }
        break;
    }
    }
    return 0;
}

int varim2kosp(EqData* in, DTYPE* d, int format, std::size_t bytes)
{
    // Fills a buffer that the caller has laid out for a property: the descriptor already holds the
    // element count and the data pointer, and `bytes` tells how much may be written. Returns 1
    // when the value cannot be written in this format or does not fit.
    if (format < FMT_DOUBLE || format > FMT_NULL) return 1;
    const int c = d->elementCount;
    if (c < 0) return 1;
    const auto cz = static_cast<std::size_t>(c);
    auto* q = static_cast<std::uint8_t*>(d->data);
    const std::size_t width = static_cast<std::size_t>(element_size(format));
    // Fixed-element formats must fit the buffer.
    if (width != 0 && format != FMT_KEYVALUE && (q == nullptr ? cz != 0 : cz * width > bytes)) return 1;
    switch (format) {
    case FMT_DOUBLE: case FMT_INT16: case FMT_BYTE: case FMT_INT32: case FMT_BOOLEAN: case FMT_FLOAT: case FMT_INT64:
        write_numbers(in, q, format, c);
        return 0;
    case FMT_CHAR: case FMT_NAME8: case FMT_NAME16: case FMT_NAME32: case FMT_NAME48: case FMT_NAME64: {
        const std::string text = value_text(in);
        // The whole area is treated as one text field, not as separate names: three NAME16
        // elements take one text of up to 48 characters. A text that fills it has no zero behind
        // it.
        if (q != nullptr) put_fixed(q, cz * width, text.data(), text.size());
        return 0;
    }
    case FMT_FLTINT: case FMT_INTINT: case FMT_FILTER: case FMT_ADDRESS: case FMT_WINDOW: {
        if (c != 1) return 1;
        int i1 = 0, i2 = 0, i3 = 0, i4 = 0;
        float f1 = 0, f2 = 0, f3 = 0;
        long t1 = 0, t2 = 0;
        switch (format) {
        case FMT_FLTINT:
            in->get_ifff(&i1, &f1, &f2, &f3);
            // The float goes first and the int second, mirroring what reply_record reads; the
            // other two floats of the value have no place in this format.
            store<float>(q, f1);
            store<std::int32_t>(q + 4, i1);
            break;
        case FMT_FILTER:
            in->get_ifff(&i1, &f1, &f2, &f3);
            store<std::int32_t>(q, i1);
            store<float>(q + 4, f1);
            store<float>(q + 8, f2);
            store<float>(q + 12, f3);
            break;
        case FMT_WINDOW:
            in->get_ttii(&t1, &t2, &i3, &i4);
            store<std::int32_t>(q, static_cast<std::int32_t>(t1));
            store<std::int32_t>(q + 4, static_cast<std::int32_t>(t2));
            store<std::int32_t>(q + 8, i3);
            store<std::int32_t>(q + 12, i4);
            break;
        default:
            in->get_iiii(&i1, &i2, &i3, &i4);
            store<std::int32_t>(q, i1);
            store<std::int32_t>(q + 4, i2);
            // INTINT shares this branch but has just 8 bytes, and the size check above covered no
            // more than those, so the last two ints are written for ADDRESS alone.
            if (format == FMT_ADDRESS) {
                store<std::int32_t>(q + 8, i3);
                store<std::int32_t>(q + 12, i4);
            }
            break;
        }
        return 0;
    }
    case FMT_INTFLTINT:
        for (int i = 0; i < c; ++i) {
            long t = 0;
            float v = 0;
            unsigned char s = 0;
            if (c == 1) in->get_tds(&t, &v, &s);
            else in->get_tds(&t, &v, &s, i);
            std::uint8_t* e = q + static_cast<std::size_t>(i) * 12;
            // The record ends in three bytes that carry no field; clearing it keeps old buffer
            // content from being sent in them.
            std::memset(e, 0, 12);
            store<std::int32_t>(e, static_cast<std::int32_t>(t));
            store<float>(e + 4, v);
            e[8] = s;
        }
        return 0;
    case FMT_USTRING:
        for (int i = 0; i < c; ++i) put_ustr(q + static_cast<std::size_t>(i) * 96, ustr_element(in, i));
        return 0;
    case FMT_UNAME:
        // A name width of 15, not the 16 used for a single input, so that names written to a
        // property end in a zero.
        for (int i = 0; i < c; ++i) put_xyzs(q + static_cast<std::size_t>(i) * 32, in->get_xyzs(i), 15);
        return 0;
    case FMT_POINT:
        for (int i = 0; i < c; ++i) {
            float x = 0, y = 0;
            if (c == 1) in->get_xy(&x, &y);
            else in->get_xy(&x, &y, i);
            store<float>(q + 8 * static_cast<std::size_t>(i), x);
            store<float>(q + 8 * static_cast<std::size_t>(i) + 4, y);
        }
        return 0;
    case FMT_SPECTRUM: {
        // SPECTRUM has no fixed element size, so the general check above let it pass, and the
        // header and floats are measured here.
        if (q == nullptr || sizeof(SpectrumHeader) + 4 * cz > bytes) return 1;
        SpectrumHeader h{};
        char* comment = nullptr;
        int comment_length = 0;
        long time = 0;
        unsigned status = 0;
        // Fills the header when the value is a spectrum. For other types it stays zero, and
        // put_floats then takes the elements one by one.
        if (in->get_spectrum(&comment, &comment_length, &time, &h.start, &h.inc, &status, nullptr, nullptr) != 0) {
            if (comment != nullptr && comment_length > 0)
                put_fixed(h.comment, sizeof h.comment, comment, ::strnlen(comment, static_cast<std::size_t>(comment_length)));
            h.tm = static_cast<std::int32_t>(time);
            h.status = static_cast<std::int32_t>(status);
        }
        std::memcpy(q, &h, sizeof h);
        // The bridge's buffers are aligned: so are the floats behind the header.
        put_floats(in, reinterpret_cast<float*>(q + sizeof h), c);
        return 0;
    }
    case FMT_XML:
        // The text is not copied: the descriptor is pointed at the value's own XML, so the value
        // must stay alive and unchanged until the write is over. Other types give a count of 0.
        if (in->type() == DATA_XML && in->get_xml() != nullptr) {
            d->elementCount = in->length();
            d->data = in->get_xml();
        } else {
            d->elementCount = 0;
        }
        return 0;
    case FMT_KEYVALUE: {
        const int length = in->length();
        if (length == 0) {
            d->elementCount = 0;
            d->data = nullptr;
            return 0;
        }
        const int k = std::min(c, length);
        if (q == nullptr || static_cast<std::size_t>(k) * sizeof(char*) > bytes) return 1;
        // The texts are packed behind the pointer table. With two pairs and 8-byte pointers the
        // first text starts at 16, and if it takes 7 bytes with its zero, the second starts at 23.
        std::size_t at = static_cast<std::size_t>(k) * sizeof(char*);
        for (int i = 0; i < k; ++i) {
            char text[keyvalue_text] = {};
            in->get_string(i, text, sizeof text);
            const std::size_t size = std::strlen(text) + 1;
            // Checked before the copy, so nothing is written past the buffer. On failure the
            // element count is still the caller's, as it is set after the last text.
            if (at + size > bytes) return 1;
            std::memcpy(q + at, text, size);
            // The table holds absolute addresses into this buffer, so it must not be moved or
            // copied elsewhere before it is sent.
            store<char*>(q + static_cast<std::size_t>(i) * sizeof(char*), reinterpret_cast<char*>(q + at));
            at += size;
        }
        d->elementCount = k;
        return 0;
    }
    case FMT_MDA: {
        if (q == nullptr) return 1;
        // The buffer holds the record, and the record's data pointer must already lead to the room
        // for the elements; it is used here, not set. `bytes` is compared with the elements.
        auto* rec = reinterpret_cast<MdaRecord*>(q);
        const bool is_float = in->type() == DATA_MDA_FLOAT;
        if (!is_float && in->type() != DATA_MDA_DOUBLE) return 1;
        const char* comment = nullptr;
        std::uint32_t comment_length = 0;
        std::int32_t ndim = 0;
        const std::int32_t* dims = nullptr;
        const void* data = nullptr;
        std::uint32_t len = 0;
        if (is_float) {
            const MDA_FLOAT* m = in->get_mda();
            comment = m->comment.val, comment_length = m->comment.len, ndim = m->dimension_count;
            dims = m->dimensions, data = m->data.val, len = m->data.len;
        } else {
            const MDA_DOUBLE* m = in->get_mdad();
            comment = m->comment.val, comment_length = m->comment.len, ndim = m->dimension_count;
            dims = m->dimensions, data = m->data.val, len = m->data.len;
        }
        const std::size_t esize = is_float ? sizeof(float) : sizeof(double);
        // Refuses a value with more elements than the property takes instead of cutting it, since
        // a cut array would no longer match its dimensions.
        if (len > cz || rec->data == nullptr || len * esize > bytes) return 1;
        std::memset(d->tag, 0, sizeof d->tag);
        std::strcpy(d->tag, is_float ? "FLOAT" : "DOUBLE");
        d->elementCount = static_cast<std::int32_t>(len);
        std::memset(rec->name, 0, sizeof rec->name);
        // The name is cut to 79 characters, and the bytes behind it are zero from the memset.
        if (comment != nullptr) std::memcpy(rec->name, comment, ::strnlen(comment, std::min<std::uint32_t>(comment_length, 79)));
        rec->elementFormat = is_float ? FMT_FLOAT : FMT_DOUBLE;
        rec->numberOfDimensions = std::clamp(ndim, 0, kMdaMaxDimensions);
        // Unused dimensions get length 0, so that none is left over from an earlier write through
        // the same buffer.
        for (int k = 0; k < kMdaMaxDimensions; ++k) rec->dimensions[k].length = k < rec->numberOfDimensions ? dims[k] : 0;
        if (len > 0 && data != nullptr) std::memcpy(rec->data, data, len * esize);
        return 0;
    }
    case FMT_GSPECTRUM: {
        if (q == nullptr) return 1;
        auto* rec = reinterpret_cast<GSpectrumRecord*>(q);
        // As with an MDA, the record's data pointer must already be set. It may be null when no
        // elements are to be written.
        if (rec->data == nullptr ? cz != 0 : cz * sizeof(float) > bytes) return 1;
        GSpectrumHeader& h = rec->hdr;
        // The header is replaced when the value is itself a GSPECTRUM. Otherwise it keeps what the
        // buffer holds, and only the floats are written.
        if (const GSPECTRUM* g = in->get_gspectrum(); g != nullptr && in->type() == DATA_GSPECTRUM) {
            h.id = static_cast<std::int32_t>(g->id);
            h.tm = static_cast<std::int32_t>(g->time);
            h.start = g->x_start;
            h.inc = g->x_step;
            h.status = static_cast<std::int32_t>(g->status);
            h.groups = g->groups;
            h.group_size = g->group_size;
            h.group_inc = g->group_inc;
            h.stat_mask = static_cast<std::int32_t>(g->stat_mask);
            std::memcpy(h.statistics, g->statistics, sizeof h.statistics);
            std::memcpy(h.timing_param, g->timing_param, sizeof h.timing_param);
            std::memset(h.comment, 0, sizeof h.comment);
            if (g->comment.val != nullptr)
                std::memcpy(h.comment, g->comment.val, ::strnlen(g->comment.val, std::min<std::uint32_t>(g->comment.len, 80)));
        }
        // Serves both kinds of value: put_floats copies from a spectrum and otherwise converts
        // element by element, filling what a shorter spectrum lacks with zeros.
        if (c > 0) put_floats(in, rec->data, c);
        return 0;
    }
    case FMT_NULL:
        return 0;
    default:
        return 1;
    }
}

// --- the SPECTRUM view of a monitor --------------------------------------

int kosp_conv(Monitor* monitor, EqData* out)
{
    // Applies the view to a value that has already been stored as a float array, where reply_float
    // applies it while converting a reply. The channel must belong to a kosp client and have a
    // value and a usable description. A return of 0 leaves the output untouched, so the caller can
    // go on with another conversion.
    if (monitor == nullptr || out == nullptr || monitor->channels.empty()) return 0;
    const Channel& ch = monitor->channels.front();
    if (!ch.client || ch.client->get_protocol() != KOSP || !ch.value) return 0;
    if (ch.value->type() != DATA_A_FLOAT || out->type() != DATA_SPECTRUM) return 0;
    RangeView view;
    if (!description_range(ch, &view)) return 0;
    // The time is that of the stored value in whole seconds, and the status is set to 0, as a
    // float array has none.
    out->set(view.units.c_str(), static_cast<long>(ch.value->time()), view.start, view.increment, 0u,
             ch.value->get_float_array(), ch.value->length());
    return 1;
}

}  // namespace varim
