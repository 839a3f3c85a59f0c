// Reading numbers, plain arrays and stored texts out of an EqData.
//
// Every getter is constant time and allocation-free. Indexed getters clamp
// the index into the array (past the end: the last element, below zero:
// the first) and read nothing from an empty array.

#include "varim/values/eq_data.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace varim {

namespace {

using detail::convert;
using detail::float_to_int;
using detail::to_float;

// The rounding of get_int: x + 0.5 truncated toward zero, at the 32-bit
// bounds the nearest bound; from 2.15e9 up (and NaN) 2147483647.
int rounded(double x) noexcept
{
    // Written as a negated less-than because a comparison with NaN is false: NaN takes this
    // branch, where a plain greater-or-equal test would let it through to the conversion.
    if (!(x < 2150000000.0))
        return std::numeric_limits<int>::max();
    // Truncation toward zero treats the signs differently: 2.5 becomes 3.0 and gives 3, while -2.7
    // becomes -2.2 and gives -2.
    return float_to_int<int>(x + 0.5);
}

// Turns a stored boolean word into exactly 0 or 1. The test is made at the full width of the word,
// so 65536 gives 1 even for a 16-bit result, although its low 16 bits are all zero.
template <typename R, typename S>
R flag(S v) noexcept
{
    return v != S{} ? R{1} : R{0};
}

// The element an indexed getter reads, or null for an empty array.
template <typename E>
const E* at(const BoundedArray<E>& a, int i) noexcept
{
    // Both tests count: a count can stand beside a null pointer, and with count 0 the subtraction
    // in the last line would wrap around to 4294967295.
    if (a.val == nullptr || a.len == 0)
        return nullptr;
    // Negative indexes must leave here, because the unsigned cast below would turn -1 into
    // 4294967295 and so select the last element instead of the first.
    if (i <= 0)
        return a.val;
    // With 5 elements, index 3 gives element 3 and index 9 gives min(9, 4), the last one.
    return a.val + std::min(static_cast<std::uint32_t>(i), a.len - 1);
}

// Element 0 of a record array, whose members get_int, get_float and
// get_double select by index; null when there is none.
template <typename E>
const E* first(const BoundedArray<E>& a) noexcept
{
    return a.val == nullptr || a.len == 0 ? nullptr : a.val;
}

// Member index of a four-member record by the clamped index.
int member(int i) noexcept
{
    // The callers index a four-entry table with this result without testing it again, so it has to
    // stay within 0 to 3: -2 gives 0 and 7 gives 3.
    return i <= 0 ? 0 : std::min(i, 3);
}

// The base of the indexed reads. The function f is called only when there is an element, so the
// lambdas passed in by the getters need no null test; an empty array gives a zero of the result
// type.
template <typename R, typename E, typename F>
R read(const BoundedArray<E>& a, int i, F f) noexcept
{
    const E* e = at(a, i);
    return e == nullptr ? R{} : f(*e);
}

// For elements that convert directly to the result type. Records and booleans use the overload
// above, with a lambda that picks the member or normalizes the word first.
template <typename R, typename E>
R read(const BoundedArray<E>& a, int i) noexcept
{
    return read<R>(a, i, [](const E& e) { return convert<R>(e); });
}

// Used by get_value, which takes no index. An empty array gives zero, which a caller can't tell
// from a stored zero without asking for the length.
template <typename R, typename E>
R first_value(const BoundedArray<E>& a) noexcept
{
    return a.val == nullptr || a.len == 0 ? R{} : convert<R>(a.val[0]);
}

// The 16-bit getters get_short and get_ushort.
template <typename R>
R get16(const DataUnion& d, int i) noexcept
{
    const DataValue& u = d.u;
    // The code decides which arm of the union is valid, so an arm is read only under its own code.
    // Scalars are not in this table: a SHORT gives 0 here and is read through get_value.
    switch (d.type) {
    case DATA_A_BYTE: return read<R>(u.a_byte.data, i);
    case DATA_A_BOOL: return read<R>(u.a_bool, i, [](std::int32_t e) { return flag<R>(e); });
    case DATA_A_SHORT: return read<R>(u.a_short, i);
    case DATA_A_USHORT: return read<R>(u.a_ushort, i);
    case DATA_A_TS_BOOL: return read<R>(u.a_ts_bool, i, [](const TS_BOOL& e) { return flag<R>(e.value); });
    case DATA_A_TS_SHORT: return read<R>(u.a_ts_short, i, [](const TS_SHORT& e) { return convert<R>(e.value); });
    case DATA_A_TS_USHORT: return read<R>(u.a_ts_ushort, i, [](const TS_USHORT& e) { return convert<R>(e.value); });
    default: return R{};
    }
}

}  // namespace

// ------------------------------------------------------------------------
// Raw pointer getters

short* EqData::get_short_array() const noexcept
{
    // The pointer getters hand out the pointer the block holds and copy nothing. The result goes
    // stale when the payload buffer is replaced or released, for example when alloc_space needs a
    // larger one.
    const DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_A_SHORT: return u.a_short.val;
    // The signed and unsigned forms of one integer type may alias each other in C++, so elements
    // can be read and written through the cast pointer.
    case DATA_A_USHORT: return reinterpret_cast<short*>(u.a_ushort.val);
    default: return nullptr;
    }
}

// Recasts the result of get_short_array, so both accept the same two codes, and a code added there
// is accepted here as well. Null passes through unchanged.
unsigned short* EqData::get_ushort_array() const noexcept
{
    return reinterpret_cast<unsigned short*>(get_short_array());
}

int* EqData::get_int_array() const noexcept
{
    // The arms of the arrays all start with count and pointer, so the
    // pointer of A_SHORT and A_LONG is handed out as it is.
    const DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_A_INT: return u.a_int.val;
    case DATA_A_BOOL: return u.a_bool.val;
    case DATA_A_UINT: return reinterpret_cast<int*>(u.a_uint.val);
    // The element count of the value does not count ints for these two: an A_SHORT of 6 elements
    // covers 3 ints, and an A_LONG of 6 elements covers 12.
    case DATA_A_SHORT: return reinterpret_cast<int*>(u.a_short.val);
    case DATA_A_LONG: return reinterpret_cast<int*>(u.a_long.val);
    default: return nullptr;
    }
}

unsigned int* EqData::get_uint_array() const noexcept
{
    // Accepts fewer codes than get_int_array: A_SHORT and A_LONG give null here. A null result can
    // therefore mean another type as well as a missing array.
    const DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_A_INT: return reinterpret_cast<unsigned int*>(u.a_int.val);
    case DATA_A_BOOL: return reinterpret_cast<unsigned int*>(u.a_bool.val);
    case DATA_A_UINT: return u.a_uint.val;
    default: return nullptr;
    }
}

std::int64_t* EqData::get_long_array() const noexcept
{
    const DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_A_LONG: return u.a_long.val;
    case DATA_A_ULONG: return reinterpret_cast<std::int64_t*>(u.a_ulong.val);
    default: return nullptr;
    }
}

std::uint64_t* EqData::get_ulong_array() const noexcept
{
    // Shares the table of get_long_array, so A_LONG is handed out too and its negative elements
    // show up as large unsigned numbers.
    return reinterpret_cast<std::uint64_t*>(get_long_array());
}

float* EqData::get_float_array() const noexcept
{
    // Nothing is converted, so A_DOUBLE gives null here. For the four codes in the table length()
    // is the number of floats behind the pointer; the comment of a spectrum or multi-dimensional
    // array is not part of it.
    const DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_A_FLOAT: return u.a_float.val;
    case DATA_SPECTRUM: return u.d_spectrum.data.val;
    case DATA_GSPECTRUM: return u.d_gspectrum.data.val;
    case DATA_MDA_FLOAT: return u.mda_float.data.val;
    default: return nullptr;
    }
}

double* EqData::get_double_array() const noexcept
{
    const DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_A_DOUBLE: return u.a_double.val;
    case DATA_MDA_DOUBLE: return u.mda_double.data.val;
    default: return nullptr;
    }
}

char* EqData::get_char_array() const noexcept
{
    const DataValue& u = block_->data.u;
    switch (type()) {
    // TEXT is read through d_string although copy_from fills d_text: both are counted texts at the
    // start of the union.
    case DATA_STRING: case DATA_TEXT: return u.d_string.val;
    case DATA_XML: return u.d_xml.text.val;
    case DATA_USTR: return u.d_ustr.string.val;
    // Bytes and pixels are raw data that may contain zeros and need not end with one, so a reader
    // has to go by length() and not look for a terminator.
    case DATA_A_BYTE: return reinterpret_cast<char*>(u.a_byte.data.val);
    case DATA_IMAGE: return reinterpret_cast<char*>(u.d_image.data.val);
    default: return nullptr;
    }
}

USTR* EqData::get_ustr() const noexcept
{
    DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_USTR: return &u.d_ustr;
    // The count is tested because an empty array may still have room behind its pointer, which
    // holds no record to read.
    case DATA_A_USTR: return u.a_ustr.len == 0 ? nullptr : u.a_ustr.val;
    default: return nullptr;
    }
}

SPECTRUM* EqData::get_spectrum() const noexcept
{
    // Points at the record inside the block itself, so changes made through it change this value.
    // The floats and the comment it refers to lie elsewhere.
    return type() == DATA_SPECTRUM ? &block_->data.u.d_spectrum : nullptr;
}

GSPECTRUM* EqData::get_gspectrum() const noexcept
{
    return type() == DATA_GSPECTRUM ? &block_->data.u.d_gspectrum : nullptr;
}

MDA_FLOAT* EqData::get_mda() const noexcept
{
    return type() == DATA_MDA_FLOAT ? &block_->data.u.mda_float : nullptr;
}

MDA_DOUBLE* EqData::get_mdad() const noexcept
{
    return type() == DATA_MDA_DOUBLE ? &block_->data.u.mda_double : nullptr;
}

tovik::string_view EqData::get_string_view() const noexcept
{
    // Gives a view into the stored text without a copy, so it lasts no longer than that storage.
    const DataValue& u = block_->data.u;
    const BoundedArray<char>* text = nullptr;
    switch (type()) {
    case DATA_STRING: case DATA_TEXT: text = &u.d_string; break;
    case DATA_XML: text = &u.d_xml.text; break;
    case DATA_USTR: text = &u.d_ustr.string; break;
    default: return {};
    }
    if (text->val == nullptr || text->len == 0)
        return {};
    // The last counted character is left out, which for a STRING is its terminating zero:
    // copy_from stores "abc" with count 4 and the view has 3 characters. The text is not scanned,
    // so a zero before the counted end stays in the view. The test above keeps the subtraction
    // from wrapping at count 0.
    return {text->val, text->len - 1};
}

// ------------------------------------------------------------------------
// get_value

template <typename T>
T EqData::get_value() const noexcept
{
    // Reads scalars and the first element of plain number arrays. The fallbacks of get_int,
    // get_float and get_double end here, so a scalar code added to this table becomes readable
    // through them too.
    const DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_INT: return convert<T>(u.d_int);
    case DATA_BOOL: return convert<T>(u.d_bool);
    case DATA_FLOAT: return convert<T>(u.d_float);
    case DATA_DOUBLE: return convert<T>(u.d_double);
    case DATA_SHORT: return convert<T>(u.d_short);
    case DATA_USHORT: return convert<T>(u.d_ushort);
    case DATA_LONG: return convert<T>(u.d_long);
    case DATA_UINT: return convert<T>(u.d_uint);
    case DATA_ULONG: return convert<T>(u.d_ulong);
    // From here on element 0 stands for the whole array. A_BYTE and the record and time-stamped
    // arrays are not in the table and give zero even when they hold elements.
    case DATA_A_FLOAT: return first_value<T>(u.a_float);
    case DATA_A_INT: return first_value<T>(u.a_int);
    case DATA_A_DOUBLE: return first_value<T>(u.a_double);
    case DATA_A_BOOL: return first_value<T>(u.a_bool);
    case DATA_A_SHORT: return first_value<T>(u.a_short);
    case DATA_A_LONG: return first_value<T>(u.a_long);
    case DATA_A_USHORT: return first_value<T>(u.a_ushort);
    case DATA_A_UINT: return first_value<T>(u.a_uint);
    case DATA_A_ULONG: return first_value<T>(u.a_ulong);
    default: return T{};
    }
}

// The template body is defined in this source, so other sources link against this list, and a type
// missing from it fails to link. Both long and long long are listed because they are distinct
// types even where they have the same size.
template bool EqData::get_value<bool>() const noexcept;
template short EqData::get_value<short>() const noexcept;
template unsigned short EqData::get_value<unsigned short>() const noexcept;
template int EqData::get_value<int>() const noexcept;
template unsigned int EqData::get_value<unsigned int>() const noexcept;
template long EqData::get_value<long>() const noexcept;
template unsigned long EqData::get_value<unsigned long>() const noexcept;
template long long EqData::get_value<long long>() const noexcept;
template unsigned long long EqData::get_value<unsigned long long>() const noexcept;
template float EqData::get_value<float>() const noexcept;
template double EqData::get_value<double>() const noexcept;

// ------------------------------------------------------------------------
// Indexed getters

short EqData::get_short(int i) const noexcept
{
    return get16<short>(block_->data, i);
}

unsigned short EqData::get_ushort(int i) const noexcept
{
    return get16<unsigned short>(block_->data, i);
}

unsigned int EqData::get_uint(int i) const noexcept
{
    using R = unsigned int;
    // Codes missing from the table give 0 even where another getter reads them: an A_SHORT or a
    // scalar UINT gives 0 here, while get_int reads both.
    const DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_A_BYTE: return read<R>(u.a_byte.data, i);
    case DATA_A_BOOL: return read<R>(u.a_bool, i, [](std::int32_t e) { return flag<R>(e); });
    case DATA_A_USHORT: return read<R>(u.a_ushort, i);
    case DATA_A_INT: return read<R>(u.a_int, i);
    case DATA_A_UINT: return read<R>(u.a_uint, i);
    case DATA_A_TS_BOOL: return read<R>(u.a_ts_bool, i, [](const TS_BOOL& e) { return flag<R>(e.value); });
    case DATA_A_TS_INT: return read<R>(u.a_ts_int, i, [](const TS_INT& e) { return convert<R>(e.value); });
    case DATA_A_TS_UINT: return read<R>(u.a_ts_uint, i, [](const TS_UINT& e) { return e.value; });
    default: return 0;
    }
}

std::int64_t EqData::get_long(int i) const noexcept
{
    using R = std::int64_t;
    // Float and double elements are accepted and go through convert, not through rounded() as in
    // get_int. A_BYTE and scalars give 0 here; a scalar LONG is read through get_value.
    const DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_A_BOOL: return read<R>(u.a_bool, i, [](std::int32_t e) { return flag<R>(e); });
    case DATA_A_SHORT: return read<R>(u.a_short, i);
    case DATA_A_USHORT: return read<R>(u.a_ushort, i);
    case DATA_A_INT: return read<R>(u.a_int, i);
    case DATA_A_UINT: return read<R>(u.a_uint, i);
    case DATA_A_LONG: return read<R>(u.a_long, i);
    case DATA_A_ULONG: return read<R>(u.a_ulong, i);
    case DATA_A_FLOAT: return read<R>(u.a_float, i);
    case DATA_A_DOUBLE: return read<R>(u.a_double, i);
    case DATA_A_TS_BOOL: return read<R>(u.a_ts_bool, i, [](const TS_BOOL& e) { return flag<R>(e.value); });
    case DATA_A_TS_LONG: return read<R>(u.a_ts_long, i, [](const TS_LONG& e) { return e.value; });
    case DATA_A_TS_ULONG: return read<R>(u.a_ts_ulong, i, [](const TS_ULONG& e) { return convert<R>(e.value); });
    default: return 0;
    }
}

std::uint64_t EqData::get_ulong(int i) const noexcept
{
    using R = std::uint64_t;
    // Of the plain arrays it reads bytes, booleans and the 64-bit integers. A_INT and A_UINT give
    // 0 here but are read by get_long.
    const DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_A_BYTE: return read<R>(u.a_byte.data, i);
    case DATA_A_BOOL: return read<R>(u.a_bool, i, [](std::int32_t e) { return flag<R>(e); });
    case DATA_A_LONG: return read<R>(u.a_long, i);
    case DATA_A_ULONG: return read<R>(u.a_ulong, i);
    case DATA_A_TS_BOOL: return read<R>(u.a_ts_bool, i, [](const TS_BOOL& e) { return flag<R>(e.value); });
    case DATA_A_TS_LONG: return read<R>(u.a_ts_long, i, [](const TS_LONG& e) { return convert<R>(e.value); });
    case DATA_A_TS_ULONG: return read<R>(u.a_ts_ulong, i, [](const TS_ULONG& e) { return e.value; });
    default: return 0;
    }
}

int EqData::get_int(int i) const noexcept
{
    using R = int;
    // The one integer getter that falls back to get_value, so it reads scalars too. Rounding
    // applies to A_FLOAT, A_DOUBLE and IFFF; the members of USTR and XYZS and the
    // multi-dimensional arrays go through convert.
    const DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_A_INT: return read<R>(u.a_int, i);
    case DATA_A_UINT: return read<R>(u.a_uint, i);
    case DATA_A_SHORT: return read<R>(u.a_short, i);
    case DATA_A_BYTE: return read<R>(u.a_byte.data, i);
    case DATA_A_BOOL: return read<R>(u.a_bool, i, [](std::int32_t e) { return flag<R>(e); });
    case DATA_A_FLOAT: return read<R>(u.a_float, i, [](float e) { return rounded(e); });
    // Narrowed to float first, so that a double rounds as the same number in an A_FLOAT would:
    // 16777217.0 becomes the float 16777216 and gives 16777216.
    case DATA_A_DOUBLE: return read<R>(u.a_double, i, [](double e) { return rounded(to_float(e)); });
    // The index selects the element and the time is returned; get_float and get_double return the
    // data of the same element.
    case DATA_A_TDS: return read<R>(u.a_tds, i, [](const TDS& e) { return convert<R>(e.time); });
    case DATA_IIII: {
        const IIII& r = u.d_iiii;
        // Copied into a local table so that the clamped index can select a member without relying
        // on the layout of the record.
        const std::int32_t m[4] = {r.int1, r.int2, r.int3, r.int4};
        return m[member(i)];
    }
    case DATA_IFFF: {
        const IFFF& r = u.d_ifff;
        switch (member(i)) {
        case 0: return r.int1;
        case 1: return rounded(r.float1);
        case 2: return rounded(r.float2);
        default: return rounded(r.float3);
        }
    }
    case DATA_IMAGE: return read<R>(u.d_image.data, i);
    case DATA_MDA_FLOAT: return read<R>(u.mda_float.data, i);
    case DATA_MDA_DOUBLE: return read<R>(u.mda_double.data, i);
    case DATA_A_USTR: {
        const USTR* e = first(u.a_ustr);
        if (e == nullptr)
            return 0;
        // The index picks a member of element 0, not an element. Only the lower side is clamped:
        // -1 reads int1 as 0 does, while 4 and above give 0 instead of repeating the last member.
        switch (std::max(i, 0)) {
        case 0: return e->int1;
        case 1: return convert<R>(e->float1);
        case 2: return convert<R>(e->float2);
        case 3: return convert<R>(e->time);
        default: return 0;
        }
    }
    case DATA_A_XYZS: {
        const XYZS* e = first(u.a_xyzs);
        if (e == nullptr)
            return 0;
        switch (std::max(i, 0)) {
        case 0: return e->status;
        case 1: return convert<R>(e->x);
        case 2: return convert<R>(e->y);
        case 3: return convert<R>(e->z);
        default: return 0;
        }
    }
    case DATA_A_TS_BOOL: return read<R>(u.a_ts_bool, i, [](const TS_BOOL& e) { return flag<R>(e.value); });
    case DATA_A_TS_INT: return read<R>(u.a_ts_int, i, [](const TS_INT& e) { return e.value; });
    case DATA_A_TS_UINT: return read<R>(u.a_ts_uint, i, [](const TS_UINT& e) { return convert<R>(e.value); });
    default: {
        // Scalars give the scalar at every index (their length is 1); the
        // other arrays get_value knows give element 0 at index 0 only.
        const int n = length();
        // With 5 elements, index 2 stays 2 and gives 0. With length 1, index 7 becomes 0 and reads
        // the scalar. With length 0 the result is at most -1 and get_value is asked, which gives
        // zero for an empty value.
        const int clamped = i < n ? i : n - 1;
        return clamped <= 0 ? get_value<R>() : 0;
    }
    }
}

namespace {

// get_float and get_double: one table, R the result type.
template <typename R>
bool get_floating(const DataUnion& d, int i, R& result) noexcept
{
    // The returned bool tells whether the code is in this table, not whether an element was found.
    // An empty A_FLOAT returns true with result 0, and only false sends the caller on to
    // get_value.
    const DataValue& u = d.u;
    switch (d.type) {
    case DATA_A_FLOAT: result = read<R>(u.a_float, i); return true;
    case DATA_A_DOUBLE: result = read<R>(u.a_double, i); return true;
    case DATA_A_INT: result = read<R>(u.a_int, i); return true;
    case DATA_A_UINT: result = read<R>(u.a_uint, i); return true;
    case DATA_A_SHORT: result = read<R>(u.a_short, i); return true;
    case DATA_A_USHORT: result = read<R>(u.a_ushort, i); return true;
    case DATA_A_LONG: result = read<R>(u.a_long, i); return true;
    case DATA_A_ULONG: result = read<R>(u.a_ulong, i); return true;
    case DATA_A_BYTE: result = read<R>(u.a_byte.data, i); return true;
    case DATA_A_BOOL: result = read<R>(u.a_bool, i, [](std::int32_t e) { return flag<R>(e); }); return true;
    case DATA_SPECTRUM: result = read<R>(u.d_spectrum.data, i); return true;
    case DATA_GSPECTRUM: result = read<R>(u.d_gspectrum.data, i); return true;
    case DATA_A_TDS: result = read<R>(u.a_tds, i, [](const TDS& e) { return convert<R>(e.data); }); return true;
    case DATA_MDA_FLOAT: result = read<R>(u.mda_float.data, i); return true;
    case DATA_MDA_DOUBLE: result = read<R>(u.mda_double.data, i); return true;
    case DATA_IIII: {
        const IIII& r = u.d_iiii;
        const std::int32_t m[4] = {r.int1, r.int2, r.int3, r.int4};
        result = convert<R>(m[member(i)]);
        return true;
    }
    case DATA_IFFF: {
        const IFFF& r = u.d_ifff;
        const int m = member(i);
        // The integer is converted on its own. In one conditional with the floats it would become
        // a float first, and 16777217 would reach get_double as 16777216.
        result = m == 0 ? convert<R>(r.int1) : convert<R>(m == 1 ? r.float1 : m == 2 ? r.float2 : r.float3);
        return true;
    }
    case DATA_TTII: {
        const TTII& r = u.d_ttii;
        // One signed 64-bit table takes the times and the integers alike, so a single conversion
        // serves all four members.
        const std::int64_t m[4] = {r.time1, r.time2, r.int1, r.int2};
        result = convert<R>(m[member(i)]);
        return true;
    }
    case DATA_A_USTR: {
        const USTR* e = first(u.a_ustr);
        // Set before the lookup, so that a missing element or an index above 3 leaves zero. The
        // code still counts as handled, which keeps the caller from its fallback.
        result = R{};
        if (e != nullptr) {
            switch (std::max(i, 0)) {
            case 0: result = convert<R>(e->int1); break;
            case 1: result = convert<R>(e->float1); break;
            case 2: result = convert<R>(e->float2); break;
            case 3: result = convert<R>(e->time); break;
            default: break;
            }
        }
        return true;
    }
    case DATA_A_XYZS: {
        const XYZS* e = first(u.a_xyzs);
        result = R{};
        if (e != nullptr) {
            switch (std::max(i, 0)) {
            case 0: result = convert<R>(e->status); break;
            case 1: result = convert<R>(e->x); break;
            case 2: result = convert<R>(e->y); break;
            case 3: result = convert<R>(e->z); break;
            default: break;
            }
        }
        return true;
    }
    case DATA_A_TS_FLOAT:
        // Only get_float reads these elements.
        if constexpr (std::is_same_v<R, float>) {
            result = read<R>(u.a_ts_float, i, [](const TS_FLOAT& e) { return e.value; });
            return true;
        } else {
            // Sends get_double to its fallback, where get_value does not know this code either, so
            // the result is 0.
            return false;
        }
    case DATA_A_TS_DOUBLE:
        // Only get_double reads these elements.
        if constexpr (std::is_same_v<R, double>) {
            result = read<R>(u.a_ts_double, i, [](const TS_DOUBLE& e) { return e.value; });
            return true;
        } else {
            return false;
        }
    default:
        return false;
    }
}

}  // namespace

float EqData::get_float(int i) const noexcept
{
    float result = 0.0f;
    // The number arrays get_value knows are all handled by the table, so past this point only
    // scalars can give anything but zero. Their length is 1, and each index reads the scalar.
    if (get_floating(block_->data, i, result))
        return result;
    const int n = length();
    const int clamped = i < n ? i : n - 1;
    return clamped <= 0 ? get_value<float>() : 0.0f;
}

double EqData::get_double(int i) const noexcept
{
    double result = 0.0;
    if (get_floating(block_->data, i, result))
        return result;
    const int n = length();
    const int clamped = i < n ? i : n - 1;
    return clamped <= 0 ? get_value<double>() : 0.0;
}

}  // namespace varim
