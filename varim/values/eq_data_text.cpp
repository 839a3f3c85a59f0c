// Text forms of an EqData: the whole value, one element, the time stamp,
// the text argument and the error, written into a caller's buffer.

#include "varim/values/eq_data.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <streambuf>
#include <string>

#include "varim/structured/structure.h"
#include "varim/values/eq_data_bounds.h"
#include "varim/values/eq_errors.h"

namespace varim {

namespace {

// Formatted texts are cut to this many bytes with the terminating zero.
constexpr std::size_t format_room = 240;
// The step point of get_string_extra has a smaller room.
constexpr std::size_t extra_room = 160;
// A time text fits an 80-byte area.
constexpr std::size_t time_room = 80;
// In the C locale this gives, for example, "14:05.09  3. Mar. 2021": a dot before the seconds, and
// a day padded with a blank to two places.
constexpr const char* time_format = "%H:%M.%S %e. %h. %Y";

// Given for type codes that have no text form in get_string.
constexpr const char* illegal_format = "illegal format";

// The local time of `seconds` as a time text; false (and the empty text)
// when the time has no local time or the text does not fit.
bool make_time_text(std::int64_t seconds, char (&out)[time_room]) noexcept
{
    // Set first, so that the early return below leaves a terminated empty text.
    out[0] = '\0';
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local;
    // localtime_r fills the local struct; localtime would use a static one shared between threads.
    if (::localtime_r(&t, &local) == nullptr)
        return false;
    // strftime returns 0 when the text does not fit and then leaves the array contents
    // unspecified, so the empty text has to be set again.
    if (std::strftime(out, sizeof out, time_format, &local) == 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// Holds a time text on the stack for the length of a formatting call. The result of make_time_text
// can be dropped because a failure leaves the empty text, which prints as nothing.
struct TimeText {
    explicit TimeText(std::int64_t seconds) noexcept { make_time_text(seconds, text); }
    // Filled by the constructor; needs no initializer, since make_time_text writes the first byte
    // before anything else.
    char text[time_room];
};

// For "%.*s" of a counted text inside a formatted text.
int shown_length(const BoundedArray<char>& text) noexcept
{
    // The precision of "%.*s" must be an int, and it is what keeps printf from reading on in a
    // text without a terminating zero. More than format_room characters could not be shown anyway.
    return static_cast<int>(text_length(text.val, text.len, format_room));
}

// Replaces a null pointer, which "%s" must not be given, by the empty text.
const char* shown_text(const BoundedArray<char>& text) noexcept
{
    return text.val == nullptr ? "" : text.val;
}

// Copies `length` characters (fewer at a zero) and a terminating zero,
// cut to fit; nothing for a null buffer or size 0.
char* put_text(char* destination, std::size_t size, const char* text, std::size_t length) noexcept
{
    // The destination is returned in every case, so that callers can end with `return
    // put_text(...)`.
    if (destination == nullptr || size == 0)
        return destination;
    std::size_t k = 0;
    if (text != nullptr) {
        // One place is kept for the zero: "abcdef" into a size of 4 gives "abc". memmove lets the
        // text lie inside the destination.
        k = ::strnlen(text, std::min(length, size - 1));
        std::memmove(destination, text, k);
    }
    destination[k] = '\0';
    return destination;
}

// For terminated texts such as literals and error messages. Stored texts carry a count and may
// lack the zero, so they go through put_counted.
char* put_text(char* destination, std::size_t size, const char* text) noexcept
{
    return put_text(destination, size, text, text == nullptr ? 0 : std::strlen(text));
}

// The limit caps the text apart from its own count; callers that want the whole text pass the
// count itself.
char* put_counted(char* destination, std::size_t size, const BoundedArray<char>& text,
                  std::uint64_t limit) noexcept
{
    return put_text(destination, size, text.val, text_length(text.val, text.len, limit));
}

// printf into the destination, cut to `room` - 1 characters and to the
// destination's size.
__attribute__((format(printf, 4, 5))) char* put_formatted_in(std::size_t room, char* destination,
                                                              std::size_t size, const char* format, ...)
{
    // Checked before va_start, so the early return leaves no argument list open.
    if (destination == nullptr || size == 0)
        return destination;
    va_list args;
    va_start(args, format);
    // The smaller of the two sizes is the limit, with the zero included: a destination of 1000
    // bytes still gets at most 239 characters. The result is the length the full text would have
    // had, so a large n just means that the text was cut.
    const int n = std::vsnprintf(destination, std::min(size, room), format, args);
    va_end(args);
    // A failed conversion leaves the buffer contents uncertain, hence the empty text.
    if (n < 0)
        destination[0] = '\0';
    return destination;
}

// Picks up `destination` and `size` by name, so it works only in functions that have both. It is
// undefined again at the end of the file.
#define PUT(...) put_formatted_in(format_room, destination, size, __VA_ARGS__)

// Element i of a counted array, or null when i is outside it.
template <typename E>
const E* element_at(const BoundedArray<E>& array, int i) noexcept
{
    // The index is tested for its sign before it is compared as an unsigned number with the count.
    if (array.val == nullptr || i < 0 || static_cast<std::uint32_t>(i) >= array.len)
        return nullptr;
    return array.val + i;
}

// The one element of an array of exactly one element.
template <typename E>
const E* single(const BoundedArray<E>& array) noexcept
{
    // The pointer can be null even with a count of 1; callers test it and then fall through to
    // their length text.
    return array.len == 1 ? array.val : nullptr;
}

// The default room suits the general forms; get_string_extra passes a smaller one. The status is
// in hexadecimal, padded with a blank to two places, so 5 shows as " 5".
char* put_tds(char* destination, std::size_t size, const TDS& r, std::size_t room = format_room)
{
    const TimeText t(r.time);
    return put_formatted_in(room, destination, size, "\"%s\" \t%ld \t%g \t%2x", t.text, static_cast<long>(r.time),
                            static_cast<double>(r.data), static_cast<unsigned>(r.status));
}

// The whole-value form of a USTR record (also element 0 of A_USTR).
char* put_ustr(char* destination, std::size_t size, const USTR& r)
{
    const TimeText t(r.time);
    // A record without a string still ends in a tab and a blank, which keeps the number of columns
    // the same. The blank before the second %g belongs to this form; the element form in
    // get_string(int) does not have it.
    if (r.string.val == nullptr)
        return PUT("%d \t%g \t %g \t\"%s\" \t%ld \t ", r.int1, static_cast<double>(r.float1),
                   static_cast<double>(r.float2), t.text, static_cast<long>(r.time));
    return PUT("%d \t%g \t %g \t\"%s\" \t%ld \t%.*s", r.int1, static_cast<double>(r.float1),
               static_cast<double>(r.float2), t.text, static_cast<long>(r.time), shown_length(r.string),
               shown_text(r.string));
}

char* put_xyzs(char* destination, std::size_t size, const XYZS& r)
{
    // The missing location is again replaced by one blank behind the last tab.
    if (r.location.val == nullptr)
        return PUT("%d \t%g \t%g \t%g \t ", r.status, static_cast<double>(r.x), static_cast<double>(r.y),
                   static_cast<double>(r.z));
    return PUT("%d \t%g \t%g \t%g \t%.*s", r.status, static_cast<double>(r.x), static_cast<double>(r.y),
               static_cast<double>(r.z), shown_length(r.location), shown_text(r.location));
}

char* put_thumbnail(char* destination, std::size_t size, const THUMBNAIL& r)
{
    // The count and the three times are cast to int to match "%d"; the other four numbers go out
    // with six significant digits.
    return PUT("%g \t%g \t%d \t%d \t%d \t%d \t%g \t%g", r.average, r.deviation, static_cast<int>(r.count),
               static_cast<int>(r.time_sec_0), static_cast<int>(r.time_sec_min), static_cast<int>(r.time_sec_max),
               r.data_min, r.data_max);
}

// A template because SPECTRUM and GSPECTRUM share the fields shown here. The id, groups and
// statistics of a GSPECTRUM do not appear in this text, nor do the floats of either record.
template <typename R>
char* put_spectrum(char* destination, std::size_t size, const R& r)
{
    const TimeText t(r.time);
    return PUT("\"%s\" \t%ld \t%g \t%g \t%2x \t\"%.*s\"", t.text, static_cast<long>(r.time),
               static_cast<double>(r.x_start), static_cast<double>(r.x_step), static_cast<unsigned>(r.status),
               shown_length(r.comment), shown_text(r.comment));
}

template <typename R>
char* put_dims(char* destination, std::size_t size, const R& r)
{
    const int d = r.dimension_count;
    // The count is tested before it is used as a loop limit, so an odd value from the record is
    // printed but does not index the dimensions.
    if (d < 1 || d > 5)
        return PUT("illeg. dim.: %d \t\"%s\"", d, "");
    char text[format_room];
    // For sizes 4 and 3 the finished text is "dims:  2 \t4 \t3" with real tabs.
    int n = std::snprintf(text, sizeof text, "dims:  %d", d);
    // snprintf returns the length it would have needed, so n can pass the room. The loop must then
    // stop, as the remaining size would wrap around to a huge number.
    for (int k = 0; k < d && n > 0 && static_cast<std::size_t>(n) < sizeof text; ++k)
        n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " \t%d", r.dimensions[k]);
    return put_text(destination, size, text);
}

// The header of a time-stamped element as "%d \t%d \t%d : \t".
#define TSH_FORMAT "%d \t%d \t%d : \t"
// The argument is evaluated three times, so it should be a plain expression without side effects,
// as in the `*e` used below.
#define TSH_ARGS(e) static_cast<int>((e).header.sec), static_cast<int>((e).header.msec), \
                    static_cast<int>((e).header.status)

// A stream buffer over a fixed area that drops what does not fit.
class FixedTextBuffer : public std::streambuf {
public:
    // Sets the put area over memory owned by the caller, which has to outlive the buffer.
    FixedTextBuffer(char* area, std::size_t size) { setp(area, area + size); }
    // Nothing terminates the area; this count tells the caller where to put the zero.
    std::size_t written() const { return static_cast<std::size_t>(pptr() - pbase()); }

protected:
    // Called when the area is full. Returning eof makes the stream go into an error state, so
    // later output is dropped while the characters already stored remain.
    int_type overflow(int_type) override { return traits_type::eof(); }
};

// The text form of the structure kept in a STRUCTURE value, read in the
// viewing form (nothing copied), cut to the formatted room.
char* put_structure(char* destination, std::size_t size, const EqData& value)
{
    // The viewing form refers to the data of `value`, so the structure must not be kept beyond
    // this call.
    const Structure structure = value.get_structure(Owning::no);
    char text[format_room];
    // One byte is held back, so that the zero written at written() stays inside text even when the
    // area is full.
    FixedTextBuffer buffer(text, sizeof text - 1);
    std::ostream os(&buffer);
    os << structure;
    text[buffer.written()] = '\0';
    // The text is built locally first and then cut a second time to the caller's size.
    return put_text(destination, size, text);
}

// The count text of the time-stamped arrays and KEYVAL.
const char* count_format(int type) noexcept
{
    // The formats reach printf through a variable, where the compiler cannot check them against
    // the arguments: an entry must have exactly one %d, to match the single array_length(). Null
    // means that the code has no count text.
    switch (type) {
    case DATA_A_TS_BOOL: return "TS BOOL array length = %d";
    case DATA_A_TS_INT: return "TS INT array length = %d";
    case DATA_A_TS_FLOAT: return "TS FLOAT array length = %d";
    case DATA_A_TS_DOUBLE: return "TS DOUBLE array length = %d";
    case DATA_A_TS_LONG: return "TS LONG array length = %d";
    case DATA_A_TS_STRING: return "TS STRING array length = %d";
    case DATA_A_TS_USTR: return "TS USTR array length = %d";
    case DATA_A_TS_XML: return "TS XML array length = %d";
    case DATA_A_TS_XY: return "TS XY array length = %d";
    case DATA_A_TS_IIII: return "TS IIII array length = %d";
    case DATA_A_TS_IFFF: return "TS IFFF array length = %d";
    case DATA_A_TS_SPECTRUM: return "TS SPECTRUM array length = %d";
    case DATA_A_TS_XYZS: return "TS XYZS array length = %d";
    case DATA_A_TS_GSPECTRUM: return "TS GSPECTRUM array length = %d";
    case DATA_KEYVAL: return "KEYVAL array length = %d";
    case DATA_A_TS_SHORT: return "TS SHORT array length = %d";
    case DATA_A_TS_USHORT: return "TS USHORT array length = %d";
    case DATA_A_TS_UINT: return "TS UINT array length = %d";
    case DATA_A_TS_ULONG: return "TS ULONG array length = %d";
    default: return nullptr;
    }
}

// The text argument of a value: the text, its bound, and whether the
// value has one at all.
struct TextArgument {
    // Null when the type, or the element asked for, has no text argument.
    const BoundedArray<char>* text = nullptr;
    // The largest count accepted for the text; a larger one is reported as corrupted, not cut.
    std::uint32_t bound = 0;
};

TextArgument text_argument(const DataValue& u, int type, bool indexed, int i) noexcept
{
    // Without an index the first element stands for the array. This applies to A_USTR and A_XYZS;
    // the time-stamped arrays further down give a text only when an index was passed.
    const int at = indexed ? i : 0;
    switch (type) {
    // For single records the index plays no part: get_string_arg(5, ...) on a SPECTRUM gives its
    // comment just as index 0 does.
    case DATA_STRING: return {&u.d_string, string_area_length};
    case DATA_TEXT: return {&u.d_text, string_area_length};
    case DATA_SPECTRUM: return {&u.d_spectrum.comment, string_area_length};
    case DATA_GSPECTRUM: return {&u.d_gspectrum.comment, string_area_length};
    case DATA_MDA_FLOAT: return {&u.mda_float.comment, string_area_length};
    case DATA_MDA_DOUBLE: return {&u.mda_double.comment, string_area_length};
    case DATA_IMAGE: return {&u.d_image.comment, string_area_length};
    case DATA_A_USTR:
        if (const USTR* e = element_at(u.a_ustr, at))
            return {&e->string, string_area_length};
        return {};
    case DATA_A_XYZS:
        if (const XYZS* e = element_at(u.a_xyzs, at))
            return {&e->location, keyval_length};
        return {};
    case DATA_A_TS_STRING:
        // The outer test matters: without an index, i is 0, and element 0 would otherwise be
        // returned.
        if (indexed)
            if (const TS_STRING* e = element_at(u.a_ts_string, i))
                return {&e->value, string_area_length};
        return {};
    case DATA_A_TS_USTR:
        if (indexed)
            if (const TS_USTR* e = element_at(u.a_ts_ustr, i))
                return {&e->value.string, string_area_length};
        return {};
    case DATA_A_TS_XYZS:
        if (indexed)
            if (const TS_XYZS* e = element_at(u.a_ts_xyzs, i))
                return {&e->value.location, string_area_length};
        return {};
    default: return {};
    }
}

char* put_text_argument(char* destination, std::size_t size, const TextArgument& arg)
{
    // No text argument and a missing text pointer look the same to the caller: both give the empty
    // text.
    if (arg.text == nullptr || arg.text->val == nullptr)
        return put_text(destination, size, "");
    // An 80-byte bound accepts a count of 80 and refuses 81. A longer STRING therefore gives this
    // message here, although get_string returns it in full.
    if (arg.text->len > arg.bound)
        return put_text(destination, size, "data corrupted");
    return put_counted(destination, size, *arg.text, arg.bound);
}

}  // namespace

// ------------------------------------------------------------------------
// Errors and times

int EqData::check_error(char* destination, std::size_t size) const
{
    // Returns 1 when the caller must stop and 0 when the value can be used; on 0 the destination
    // has not been touched. A null destination counts as a reason to stop, since there is nowhere
    // to write.
    if (destination == nullptr)
        return 1;
    // Has to come before the accesses to block_ below. Text functions that call check_error first
    // can use block_ without a test of their own.
    if (block_ == nullptr) {
        put_text(destination, size, get_error_string(ERR_UNAVAILABLE_SERVER));
        return 1;
    }
    if (block_->error == 0)
        return 0;
    const DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_STRING:
    case DATA_TEXT:
        // The error operations keep the message as the value.
        put_counted(destination, size, u.d_string, u.d_string.len);
        break;
    // Here the message is looked for in the string of the first element; an empty array gives the
    // empty text, still with the result 1.
    case DATA_A_USTR:
        if (const USTR* e = element_at(u.a_ustr, 0))
            put_counted(destination, size, e->string, string_area_length);
        else
            put_text(destination, size, "");
        break;
    // Types that cannot hold a message get the general text of the error code.
    default:
        put_text(destination, size, get_error_string(block_->error));
        break;
    }
    return 1;
}

char* EqData::time_string(char* destination, std::size_t size) const
{
    // Unlike get_time_string this ignores an error code and a time inside the value: it shows the
    // time of the block.
    if (block_ == nullptr)
        return put_text(destination, size, get_error_string(ERR_UNAVAILABLE_SERVER));
    const TimeText t(block_->time);
    return put_text(destination, size, t.text);
}

std::string& EqData::time_string(std::string& text) const
{
    if (block_ == nullptr) {
        text = get_error_string(ERR_UNAVAILABLE_SERVER);
        return text;
    }
    char t[time_room];
    // When the time has no text form, the caller's string keeps its former content; it is not
    // cleared.
    if (make_time_text(block_->time, t))
        text = t;
    return text;
}

char* EqData::get_time_string(char* destination, std::size_t size) const
{
    // On an error the buffer already holds the error text, which is then returned in place of a
    // time.
    if (check_error(destination, size) != 0)
        return destination;
    const DataValue& u = block_->data.u;
    // The time of the block is the fallback; records that carry a time of their own replace it in
    // the switch.
    std::int64_t seconds = block_->time;
    switch (type()) {
    case DATA_TDS: seconds = u.d_tds.time; break;
    case DATA_USTR: seconds = u.d_ustr.time; break;
    case DATA_SPECTRUM: seconds = u.d_spectrum.time; break;
    case DATA_GSPECTRUM: seconds = u.d_gspectrum.time; break;
    // Two times do not fit the single `seconds`, so this case formats "first, second" and returns
    // directly.
    case DATA_TTII: {
        const TimeText t1(u.d_ttii.time1);
        const TimeText t2(u.d_ttii.time2);
        return PUT("%s, %s", t1.text, t2.text);
    }
    case DATA_A_USTR: {
        // An empty array has no element time to show.
        const USTR* e = element_at(u.a_ustr, 0);
        if (e == nullptr)
            return put_text(destination, size, "");
        seconds = e->time;
        break;
    }
    default: break;
    }
    const TimeText t(seconds);
    return PUT("%s", t.text);
}

char* EqData::get_time_string(int i, char* destination, std::size_t size) const
{
    // As in the form without an index, an error text takes the place of the time.
    if (check_error(destination, size) != 0)
        return destination;
    const DataValue& u = block_->data.u;
    std::int64_t seconds = block_->time;
    switch (type()) {
    // A spectrum has one time for all its floats, so the index is not looked at.
    case DATA_SPECTRUM: seconds = u.d_spectrum.time; break;
    case DATA_GSPECTRUM: seconds = u.d_gspectrum.time; break;
    case DATA_A_TDS:
        // An index outside the array gives the empty text and not the time of the block, which
        // would look like a valid element time.
        if (const TDS* e = element_at(u.a_tds, i))
            seconds = e->time;
        else
            return put_text(destination, size, "");
        break;
    case DATA_A_USTR:
        if (const USTR* e = element_at(u.a_ustr, i))
            seconds = e->time;
        else
            return put_text(destination, size, "");
        break;
    default: break;
    }
    const TimeText t(seconds);
    return PUT("%s", t.text);
}

std::string& EqData::get_time_string(int i, std::string& text) const
{
    // Cleared first, so that the early returns give the empty text. In contrast to the buffer
    // forms, no error text is delivered here.
    text.clear();
    // A coarse test against length(); the array cases below check the index again through
    // element_at before they read.
    if (block_ == nullptr || i < 0 || i > length())
        return text;
    const DataValue& u = block_->data.u;
    std::int64_t seconds = block_->time;
    switch (type()) {
    case DATA_TDS: seconds = u.d_tds.time; break;
    case DATA_SPECTRUM: seconds = u.d_spectrum.time; break;
    case DATA_GSPECTRUM: seconds = u.d_gspectrum.time; break;
    case DATA_TTII: {
        char t1[time_room];
        char t2[time_room];
        // Both times must have a text form, otherwise the result stays empty and no lone comma is
        // left over.
        if (make_time_text(u.d_ttii.time1, t1) && make_time_text(u.d_ttii.time2, t2)) {
            text = t1;
            text += ", ";
            text += t2;
        }
        return text;
    }
    case DATA_A_TDS:
        if (const TDS* e = element_at(u.a_tds, i))
            seconds = e->time;
        else
            return text;
        break;
    case DATA_A_USTR:
        if (const USTR* e = element_at(u.a_ustr, i))
            seconds = e->time;
        else
            return text;
        break;
    default: break;
    }
    char t[time_room];
    // If the conversion fails, the string remains empty from the clear at the top.
    if (make_time_text(seconds, t))
        text = t;
    return text;
}

// ------------------------------------------------------------------------
// The whole value

char* EqData::get_string(char* destination, std::size_t size) const
{
    // From here on the block exists, carries no error, and the destination is not null.
    if (check_error(destination, size) != 0)
        return destination;
    const DataValue& u = block_->data.u;
    const int code = type();
    switch (code) {
    case DATA_NULL: return put_text(destination, size, "");
    case DATA_INT: return PUT("%d", u.d_int);
    case DATA_UINT: return PUT("%u", u.d_uint);
    case DATA_SHORT: return PUT("%hd", u.d_short);
    case DATA_USHORT: return PUT("%hu", u.d_ushort);
    case DATA_LONG: return PUT("%lld", static_cast<long long>(u.d_long));
    case DATA_ULONG: return PUT("%llu", static_cast<unsigned long long>(u.d_ulong));
    // Six significant digits hide the rounding of a float: 0.1f, which widens to about
    // 0.10000000149, prints as 0.1.
    case DATA_FLOAT: return PUT("%.6g", static_cast<double>(u.d_float));
    // Fifteen digits are what a double holds reliably in decimal; the l has no effect on %g in
    // printf.
    case DATA_DOUBLE: return PUT("%.15lg", u.d_double);
    // A stored number other than 0 counts as true, so 5 also prints as 1.
    case DATA_BOOL: return PUT("%s", u.d_bool != 0 ? "1" : "0");
    // TEXT is read through d_string too, which requires d_text and d_string to have the same
    // layout in the union.
    case DATA_STRING:
    case DATA_TEXT:
        // Stored texts are not cut to the formatted room.
        return put_counted(destination, size, u.d_string, u.d_string.len);
    case DATA_TDS: return put_tds(destination, size, u.d_tds);
    case DATA_XY: return PUT("%g \t%g", static_cast<double>(u.d_xy.x), static_cast<double>(u.d_xy.y));
    case DATA_IIII:
        return PUT("%d \t%d \t%d \t%d", u.d_iiii.int1, u.d_iiii.int2, u.d_iiii.int3, u.d_iiii.int4);
    case DATA_IFFF:
        return PUT("%d \t%g \t%g \t%g", u.d_ifff.int1, static_cast<double>(u.d_ifff.float1),
                   static_cast<double>(u.d_ifff.float2), static_cast<double>(u.d_ifff.float3));
    case DATA_USTR: return put_ustr(destination, size, u.d_ustr);
    // Each time appears twice, as quoted text and as a number of seconds, followed by the two
    // integers.
    case DATA_TTII: {
        const TimeText t1(u.d_ttii.time1);
        const TimeText t2(u.d_ttii.time2);
        return PUT("\"%s\" \t%ld \t\"%s\" \t%ld \t%d \t%d", t1.text, static_cast<long>(u.d_ttii.time1), t2.text,
                   static_cast<long>(u.d_ttii.time2), u.d_ttii.int1, u.d_ttii.int2);
    }
    case DATA_SPECTRUM: return put_spectrum(destination, size, u.d_spectrum);
    case DATA_GSPECTRUM: return put_spectrum(destination, size, u.d_gspectrum);
    // The length is given in place of the text; get_string() returning std::string is the way to
    // the XML itself. A missing text is told apart from an empty one by the empty result.
    case DATA_XML:
        if (u.d_xml.text.val == nullptr)
            return put_text(destination, size, "");
        return PUT("XML array length = %d", static_cast<int>(u.d_xml.text.len));
    case DATA_IMAGE:
        if (u.d_image.data.val == nullptr)
            return put_text(destination, size, "");
        return PUT("IMAGE array length = %d", static_cast<int>(u.d_image.data.len));
    // Passes the whole EqData, since the structure is read through get_structure and not from the
    // union here.
    case DATA_STRUCTURE: return put_structure(destination, size, *this);
    case DATA_MDA_FLOAT: return put_dims(destination, size, u.mda_float);
    case DATA_MDA_DOUBLE: return put_dims(destination, size, u.mda_double);
    // The plain arrays that follow share one pattern: an array of exactly one element shows that
    // element as if it were a scalar, and another count, 0 included, shows the length.
    case DATA_A_FLOAT:
        if (const float* e = single(u.a_float))
            return PUT("%8.8g", static_cast<double>(*e));
        return PUT("float array length = %d", static_cast<int>(u.a_float.len));
    // A single double is shown with six digits here, so 3.14159265 gives 3.14159; asking for
    // element 0 by index gives up to fifteen digits.
    case DATA_A_DOUBLE:
        if (const double* e = single(u.a_double))
            return PUT("%g", *e);
        return PUT("double array length = %d", static_cast<int>(u.a_double.len));
    case DATA_A_INT:
        if (const std::int32_t* e = single(u.a_int))
            return PUT("%d", *e);
        return PUT("integer array length = %d", static_cast<int>(u.a_int.len));
    case DATA_A_UINT:
        if (const std::uint32_t* e = single(u.a_uint))
            return PUT("%u", *e);
        return PUT("unsigned integer array length = %d", static_cast<int>(u.a_uint.len));
    // Reduced to 0 or 1, as for the scalar BOOL, whatever number is stored.
    case DATA_A_BOOL:
        if (const std::int32_t* e = single(u.a_bool))
            return PUT("%i", *e != 0 ? 1 : 0);
        return PUT("boolean array length = %d", static_cast<int>(u.a_bool.len));
    case DATA_A_SHORT:
        if (const std::int16_t* e = single(u.a_short))
            return PUT("%i", static_cast<int>(*e));
        return PUT("short array length = %d", static_cast<int>(u.a_short.len));
    case DATA_A_USHORT:
        if (const std::uint16_t* e = single(u.a_ushort))
            return PUT("%u", static_cast<unsigned>(*e));
        return PUT("unsigned short array length = %d", static_cast<int>(u.a_ushort.len));
    case DATA_A_LONG:
        if (const std::int64_t* e = single(u.a_long))
            return PUT("%lld", static_cast<long long>(*e));
        return PUT("long array length = %d", static_cast<int>(u.a_long.len));
    case DATA_A_ULONG:
        if (const std::uint64_t* e = single(u.a_ulong))
            return PUT("%llu", static_cast<unsigned long long>(*e));
        return PUT("unsigned long array length = %d", static_cast<int>(u.a_ulong.len));
    case DATA_A_TDS:
        if (const TDS* e = single(u.a_tds))
            return put_tds(destination, size, *e);
        return PUT("TDS array length = %d", static_cast<int>(u.a_tds.len));
    case DATA_A_XY:
        if (const XY* e = single(u.a_xy))
            return PUT("%g \t%g", static_cast<double>(e->x), static_cast<double>(e->y));
        return PUT("XY array length = %d", static_cast<int>(u.a_xy.len));
    // A single element takes the same form as a scalar USTR, blank before the second float
    // included.
    case DATA_A_USTR:
        if (const USTR* e = single(u.a_ustr))
            return put_ustr(destination, size, *e);
        return PUT("number of strings = %d", static_cast<int>(u.a_ustr.len));
    case DATA_A_XYZS:
        if (const XYZS* e = single(u.a_xyzs))
            return put_xyzs(destination, size, *e);
        return PUT("number of strings = %d", static_cast<int>(u.a_xyzs.len));
    case DATA_A_BYTE: {
        const A_BYTE& b = u.a_byte;
        // With one byte the five header numbers come first and the byte follows in hexadecimal;
        // the length text below names the same numbers in words.
        if (const unsigned char* e = single(b.data))
            return PUT("%d \t%d \t%d \t%d \t%d \t%2x", b.width, b.height, b.x_offset, b.y_offset, b.options,
                       static_cast<unsigned>(*e));
        return PUT("BYTE array length = %d, X dim. = %d, Y dim. = %d, X off. = %d, Y off. = %d, option = %d",
                   static_cast<int>(b.data.len), b.width, b.height, b.x_offset, b.y_offset, b.options);
    }
    case DATA_A_THUMBNAIL:
        if (const THUMBNAIL* e = single(u.a_thumbnail))
            return put_thumbnail(destination, size, *e);
        return PUT("THUMBNAIL array length = %d", static_cast<int>(u.a_thumbnail.len));
    default:
        break;
    }
    // KEYVAL and the time-stamped arrays have no case above and arrive here through default. They
    // show their length even when they hold a single element.
    if (const char* format = count_format(code)) {
        return put_formatted_in(format_room, destination, size, format, array_length());
    }
    // Reached by codes that neither the switch nor count_format knows.
    return put_text(destination, size, illegal_format);
}

// ------------------------------------------------------------------------
// One element

char* EqData::get_string(int i, char* destination, std::size_t size) const
{
    // Gives element i as text. An index that does not exist leads to an empty or blank text, not
    // to an error, so a caller can loop without knowing the length exactly.
    if (check_error(destination, size) != 0)
        return destination;
    const DataValue& u = block_->data.u;
    const char* const empty = "";
    switch (type()) {
    case DATA_NULL: return put_text(destination, size, empty);
    // A stored text counts as one element, not as an array of characters: index 0 is the whole
    // text.
    case DATA_STRING:
    case DATA_TEXT:
        if (i != 0)
            return put_text(destination, size, empty);
        return put_counted(destination, size, u.d_string, u.d_string.len);
    // These behave like arrays of length 1, so index 0 is handed to the whole-value form and both
    // calls give the same text.
    case DATA_INT:
    case DATA_UINT:
    case DATA_SHORT:
    case DATA_USHORT:
    case DATA_LONG:
    case DATA_ULONG:
    case DATA_FLOAT:
    case DATA_DOUBLE:
    case DATA_BOOL:
    case DATA_TDS:
    case DATA_XY:
        if (i != 0)
            return put_text(destination, size, empty);
        return get_string(destination, size);
    // For the small fixed records the index picks a field, and an index outside 0 to 3 gives a
    // single blank, unlike the empty text used for arrays.
    case DATA_IIII:
        switch (i) {
        case 0: return PUT("%d", u.d_iiii.int1);
        case 1: return PUT("%d", u.d_iiii.int2);
        case 2: return PUT("%d", u.d_iiii.int3);
        case 3: return PUT("%d", u.d_iiii.int4);
        default: return put_text(destination, size, " ");
        }
    case DATA_IFFF:
        switch (i) {
        case 0: return PUT("%d", u.d_ifff.int1);
        case 1: return PUT("%g", static_cast<double>(u.d_ifff.float1));
        case 2: return PUT("%g", static_cast<double>(u.d_ifff.float2));
        case 3: return PUT("%g", static_cast<double>(u.d_ifff.float3));
        default: return put_text(destination, size, " ");
        }
    // The times come out as plain seconds here; the readable form appears in the whole value and
    // in get_time_string.
    case DATA_TTII:
        switch (i) {
        case 0: return PUT("%ld", static_cast<long>(u.d_ttii.time1));
        case 1: return PUT("%ld", static_cast<long>(u.d_ttii.time2));
        case 2: return PUT("%d", u.d_ttii.int1);
        case 3: return PUT("%d", u.d_ttii.int2);
        default: return put_text(destination, size, " ");
        }
    // The elements are the floats; the comment is reached through get_string_arg and the time
    // through get_time_string.
    case DATA_SPECTRUM:
        if (const float* e = element_at(u.d_spectrum.data, i))
            return PUT("%g", static_cast<double>(*e));
        return put_text(destination, size, empty);
    case DATA_GSPECTRUM:
        if (const float* e = element_at(u.d_gspectrum.data, i))
            return PUT("%g", static_cast<double>(*e));
        return put_text(destination, size, empty);
    // Two places, padded with a blank and not with a zero: byte 10 shows as " a".
    case DATA_IMAGE:
        if (const unsigned char* e = element_at(u.d_image.data, i))
            return PUT("%2x", static_cast<unsigned>(*e));
        return put_text(destination, size, empty);
    // The index selects a dimension size and not an array element: for a 4 by 3 array, index 1
    // gives "3". Elements are read with get() and an index list.
    case DATA_MDA_FLOAT:
    case DATA_MDA_DOUBLE: {
        const int d = type() == DATA_MDA_FLOAT ? u.mda_float.dimension_count : u.mda_double.dimension_count;
        const std::int32_t* sizes = type() == DATA_MDA_FLOAT ? u.mda_float.dimensions : u.mda_double.dimensions;
        // The stored count is capped by the record's array, so a count that is too large cannot
        // lead to a read past the sizes.
        if (i < 0 || i >= std::min(d, mda_max_dimensions))
            return put_text(destination, size, empty);
        return PUT("%d", sizes[i]);
    }
    // Five significant digits, fewer than in the single-element form of the whole value: 3.14159
    // gives 3.1416 here.
    case DATA_A_FLOAT:
        if (const float* e = element_at(u.a_float, i))
            return PUT("%.5g", static_cast<double>(*e));
        return put_text(destination, size, empty);
    // Fifteen digits, as for the scalar DOUBLE.
    case DATA_A_DOUBLE:
        if (const double* e = element_at(u.a_double, i))
            return PUT("%.15g", *e);
        return put_text(destination, size, empty);
    case DATA_A_INT:
        if (const std::int32_t* e = element_at(u.a_int, i))
            return PUT("%d", *e);
        return put_text(destination, size, empty);
    case DATA_A_BOOL:
        if (const std::int32_t* e = element_at(u.a_bool, i))
            return PUT("%d", *e != 0 ? 1 : 0);
        return put_text(destination, size, empty);
    case DATA_A_SHORT:
        if (const std::int16_t* e = element_at(u.a_short, i))
            return PUT("%hd", *e);
        return put_text(destination, size, empty);
    case DATA_A_USHORT:
        if (const std::uint16_t* e = element_at(u.a_ushort, i))
            return PUT("%hu", *e);
        return put_text(destination, size, empty);
    case DATA_A_UINT:
        if (const std::uint32_t* e = element_at(u.a_uint, i))
            return PUT("%u", *e);
        return put_text(destination, size, empty);
    case DATA_A_LONG:
        if (const std::int64_t* e = element_at(u.a_long, i))
            return PUT("%lld", static_cast<long long>(*e));
        return put_text(destination, size, empty);
    case DATA_A_ULONG:
        if (const std::uint64_t* e = element_at(u.a_ulong, i))
            return PUT("%llu", static_cast<unsigned long long>(*e));
        return put_text(destination, size, empty);
    case DATA_A_BYTE:
        if (const unsigned char* e = element_at(u.a_byte.data, i))
            return PUT("%2x", static_cast<unsigned>(*e));
        return put_text(destination, size, empty);
    // An element shows both numbers with a tab between them, the same as a scalar XY.
    case DATA_A_XY:
        if (const XY* e = element_at(u.a_xy, i))
            return PUT("%g \t%g", static_cast<double>(e->x), static_cast<double>(e->y));
        return put_text(destination, size, empty);
    case DATA_A_TDS:
        if (const TDS* e = element_at(u.a_tds, i))
            return put_tds(destination, size, *e);
        return put_text(destination, size, empty);
    case DATA_A_USTR:
        // Written out here and not passed to put_ustr, because the two forms differ in a blank
        // before the second float and in how a missing string ends the line.
        if (const USTR* e = element_at(u.a_ustr, i)) {
            const TimeText t(e->time);
            return PUT("%d \t%g \t%g \t\"%s\" \t%ld \t%.*s", e->int1, static_cast<double>(e->float1),
                       static_cast<double>(e->float2), t.text, static_cast<long>(e->time), shown_length(e->string),
                       shown_text(e->string));
        }
        return put_text(destination, size, empty);
    // A missing location leaves nothing behind the last tab, while put_xyzs puts a blank there.
    case DATA_A_XYZS:
        if (const XYZS* e = element_at(u.a_xyzs, i))
            return PUT("%d \t%g \t%g \t%g \t%.*s", e->status, static_cast<double>(e->x),
                       static_cast<double>(e->y), static_cast<double>(e->z), shown_length(e->location),
                       shown_text(e->location));
        return put_text(destination, size, empty);
    case DATA_A_THUMBNAIL:
        if (const THUMBNAIL* e = element_at(u.a_thumbnail, i))
            return put_thumbnail(destination, size, *e);
        return put_text(destination, size, empty);
    case DATA_A_TS_BOOL:
        if (const TS_BOOL* e = element_at(u.a_ts_bool, i))
            return PUT(TSH_FORMAT "%d", TSH_ARGS(*e), e->value);
        return put_text(destination, size, empty);
    // For the time-stamped arrays the header precedes the value: sec 100, msec 250, status 1 and
    // value 7 give "100 \t250 \t1 : \t7" with real tabs.
    case DATA_A_TS_INT:
        if (const TS_INT* e = element_at(u.a_ts_int, i))
            return PUT(TSH_FORMAT "%d", TSH_ARGS(*e), e->value);
        return put_text(destination, size, empty);
    case DATA_A_TS_SHORT:
        if (const TS_SHORT* e = element_at(u.a_ts_short, i))
            return PUT(TSH_FORMAT "%d", TSH_ARGS(*e), static_cast<int>(e->value));
        return put_text(destination, size, empty);
    case DATA_A_TS_USHORT:
        if (const TS_USHORT* e = element_at(u.a_ts_ushort, i))
            return PUT(TSH_FORMAT "%u", TSH_ARGS(*e), static_cast<unsigned>(e->value));
        return put_text(destination, size, empty);
    case DATA_A_TS_UINT:
        if (const TS_UINT* e = element_at(u.a_ts_uint, i))
            return PUT(TSH_FORMAT "%u", TSH_ARGS(*e), e->value);
        return put_text(destination, size, empty);
    case DATA_A_TS_LONG:
        if (const TS_LONG* e = element_at(u.a_ts_long, i))
            return PUT(TSH_FORMAT "%lld", TSH_ARGS(*e), static_cast<long long>(e->value));
        return put_text(destination, size, empty);
    case DATA_A_TS_ULONG:
        if (const TS_ULONG* e = element_at(u.a_ts_ulong, i))
            return PUT(TSH_FORMAT "%llu", TSH_ARGS(*e), static_cast<unsigned long long>(e->value));
        return put_text(destination, size, empty);
    // The width of 8 applies to the value alone, so short numbers are padded between the header
    // and their first digit.
    case DATA_A_TS_FLOAT:
        if (const TS_FLOAT* e = element_at(u.a_ts_float, i))
            return PUT(TSH_FORMAT "%8.8g", TSH_ARGS(*e), static_cast<double>(e->value));
        return put_text(destination, size, empty);
    // Six significant digits, which is coarser than the fifteen used for elements of a plain
    // double array.
    case DATA_A_TS_DOUBLE:
        if (const TS_DOUBLE* e = element_at(u.a_ts_double, i))
            return PUT(TSH_FORMAT "%lg", TSH_ARGS(*e), e->value);
        return put_text(destination, size, empty);
    // Header and string share the 240-byte room, so a long string is cut a little earlier than the
    // room alone suggests.
    case DATA_A_TS_STRING:
        if (const TS_STRING* e = element_at(u.a_ts_string, i))
            return PUT(TSH_FORMAT "%.*s", TSH_ARGS(*e), shown_length(e->value), shown_text(e->value));
        return put_text(destination, size, empty);
    // The XML text itself is shown, up to the room, in contrast to the scalar XML, which shows a
    // length.
    case DATA_A_TS_XML:
        if (const TS_XML* e = element_at(u.a_ts_xml, i))
            return PUT(TSH_FORMAT "%.*s", TSH_ARGS(*e), shown_length(e->value.text), shown_text(e->value.text));
        return put_text(destination, size, empty);
    // The time of the record is printed as a number without the readable text that elements of a
    // plain USTR array have.
    case DATA_A_TS_USTR:
        if (const TS_USTR* e = element_at(u.a_ts_ustr, i)) {
            const USTR& v = e->value;
            return PUT(TSH_FORMAT "%d \t%g \t%g \t%ld \t%.*s", TSH_ARGS(*e), v.int1, static_cast<double>(v.float1),
                       static_cast<double>(v.float2), static_cast<long>(v.time), shown_length(v.string),
                       shown_text(v.string));
        }
        return put_text(destination, size, empty);
    case DATA_A_TS_XY:
        if (const TS_XY* e = element_at(u.a_ts_xy, i))
            return PUT(TSH_FORMAT "%g \t%g", TSH_ARGS(*e), static_cast<double>(e->value.x),
                       static_cast<double>(e->value.y));
        return put_text(destination, size, empty);
    // The four integers follow the header in one text; there is no index for a single field as
    // with the scalar IIII.
    case DATA_A_TS_IIII:
        if (const TS_IIII* e = element_at(u.a_ts_iiii, i))
            return PUT(TSH_FORMAT "%d \t%d \t%d \t%d", TSH_ARGS(*e), e->value.int1, e->value.int2, e->value.int3,
                       e->value.int4);
        return put_text(destination, size, empty);
    case DATA_A_TS_IFFF:
        if (const TS_IFFF* e = element_at(u.a_ts_ifff, i))
            return PUT(TSH_FORMAT "%d \t%g \t%g \t%g", TSH_ARGS(*e), e->value.int1,
                       static_cast<double>(e->value.float1), static_cast<double>(e->value.float2),
                       static_cast<double>(e->value.float3));
        return put_text(destination, size, empty);
    case DATA_A_TS_XYZS:
        if (const TS_XYZS* e = element_at(u.a_ts_xyzs, i)) {
            const XYZS& v = e->value;
            return PUT(TSH_FORMAT "%d \t%g \t%g \t%g \t%.*s", TSH_ARGS(*e), v.status, static_cast<double>(v.x),
                       static_cast<double>(v.y), static_cast<double>(v.z), shown_length(v.location),
                       shown_text(v.location));
        }
        return put_text(destination, size, empty);
    // Describes the spectrum by its fields, the number of floats and the comment; the floats
    // themselves are left out.
    case DATA_A_TS_SPECTRUM:
        if (const TS_SPECTRUM* e = element_at(u.a_ts_spectrum, i)) {
            const SPECTRUM& v = e->value;
            return PUT(TSH_FORMAT "%ld \t%g \t%g \t%d \t%d \t%.*s", TSH_ARGS(*e), static_cast<long>(v.time),
                       static_cast<double>(v.x_start), static_cast<double>(v.x_step), static_cast<int>(v.status),
                       static_cast<int>(v.data.len), shown_length(v.comment), shown_text(v.comment));
        }
        return put_text(destination, size, empty);
    // As above, with the three group fields after the time. The increment uses %f, so 0.5 shows as
    // 0.500000.
    case DATA_A_TS_GSPECTRUM:
        if (const TS_GSPECTRUM* e = element_at(u.a_ts_gspectrum, i)) {
            const GSPECTRUM& v = e->value;
            return PUT(TSH_FORMAT "%ld \t%d \t%d \t%f \t%g \t%g \t%d \t%d \t%.*s", TSH_ARGS(*e),
                       static_cast<long>(v.time), v.groups, v.group_size, static_cast<double>(v.group_inc),
                       static_cast<double>(v.x_start), static_cast<double>(v.x_step), static_cast<int>(v.status),
                       static_cast<int>(v.data.len), shown_length(v.comment), shown_text(v.comment));
        }
        return put_text(destination, size, empty);
    case DATA_KEYVAL:
        // Entries are copied whole, not cut to the formatted room; a
        // missing entry text gives the empty text.
        if (const KEYVAL* e = element_at(u.keyval, i))
            return put_counted(destination, size, e->text, keyval_length);
        return put_text(destination, size, empty);
    default:
        // USTR, XML, XYZS, STRUCTURE and codes without a value form.
        if (i == 0)
            return get_string(destination, size);
        // Another index on a value that is not an array is treated as a wrong request and is named
        // as such.
        return put_text(destination, size, illegal_format);
    }
}

std::string EqData::get_string() const
{
    // Texts held in the value are returned at full length, without check_error. A STRING or TEXT
    // that carries an error is still right, as its value is the message.
    if (block_ != nullptr) {
        const DataValue& u = block_->data.u;
        switch (type()) {
        case DATA_STRING:
        case DATA_TEXT:
        case DATA_XML: {
            // Picks the member that matches the code; TEXT shares d_string with STRING, as in the
            // buffer forms.
            const BoundedArray<char>& t = type() == DATA_XML ? u.d_xml.text : u.d_string;
            if (t.val != nullptr)
                return std::string(t.val, ::strnlen(t.val, t.len));
            break;
        }
        default: break;
        }
    }
    // Larger than the 240-byte room of the formatted texts, so those are not cut again. A value
    // without a block also comes here and gets the text that check_error writes.
    char text[512];
    get_string(text, sizeof text);
    return text;
}

// ------------------------------------------------------------------------
// Text arguments and the step point

char* EqData::get_string_arg(char* destination, std::size_t size) const
{
    if (check_error(destination, size) != 0)
        return destination;
    // Passes false for `indexed`, so the 0 is just a filler; text_argument itself decides which
    // arrays fall back to element 0.
    return put_text_argument(destination, size, text_argument(block_->data.u, type(), false, 0));
}

char* EqData::get_string_arg(int i, char* destination, std::size_t size) const
{
    if (check_error(destination, size) != 0)
        return destination;
    // With `indexed` true the time-stamped arrays can deliver their texts too; an index outside
    // the array gives the empty text.
    return put_text_argument(destination, size, text_argument(block_->data.u, type(), true, i));
}

// With element 0 at time 100 and data 1.0, and element 1 at 160 and 2.0, index 1 gives a point at
// time 159 with data 1.0. Its status also comes from element 0.
char* EqData::get_string_extra(int i, char* destination, std::size_t size) const
{
    if (check_error(destination, size) != 0)
        return destination;
    // Uses its own wording, not the illegal_format text of get_string.
    if (type() != DATA_A_TDS)
        return put_text(destination, size, "ill_format");
    const BoundedArray<TDS>& a = block_->data.u.a_tds;
    const TDS* e = element_at(a, i);
    // Index 0 has no predecessor. With i at least 1 and inside the array, e[-1] below is a valid
    // element.
    if (i < 1 || e == nullptr)
        return put_text(destination, size, "");
    // One second before element i, still at the level of element i - 1.
    TDS step = e[-1];
    // Subtracts as unsigned because a signed subtraction from the smallest time would overflow,
    // which is undefined; 160 simply gives 159.
    step.time = static_cast<std::int64_t>(static_cast<std::uint64_t>(e->time) - 1);
    return put_tds(destination, size, step, extra_room);
}

#undef PUT
#undef TSH_FORMAT
#undef TSH_ARGS

}  // namespace varim
