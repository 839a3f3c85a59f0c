/*
 * Describes the data types by code and compares the values they hold. A constant table, ordered by
 * code and checked at compile time, supplies type names and element limits through a binary
 * search. The equality operators after it sit at global scope and compare member by member,
 * handing text and arrays to a few small helpers and using == for nested values. A member added to
 * a type takes no part in equality until its operator here names it.
 */
#include "varim/values/eq_types.h"

#include <cstring>

#include "varim/values/utils.h"

namespace varim {

namespace {

struct TypeInfo {
    std::int32_t code;
    const char* name;
    std::uint32_t max_elements;
};

// Sorted by code.
constexpr TypeInfo type_table[] = {
    {DATA_NULL, "NULL", 0},
    {DATA_INT, "INT", 0},
    {DATA_FLOAT, "FLOAT", 0},
    {DATA_STRING, "STRING", string_area_length},
    {DATA_BOOL, "BOOL", 0},
    {DATA_DOUBLE, "DOUBLE", 0},
    {DATA_TEXT, "TEXT", text_max_length},
    {DATA_TDS, "TDS", 0},
    {DATA_XY, "XY", 0},
    {DATA_IIII, "IIII", 0},
    {DATA_IFFF, "IFFF", 0},
    {DATA_USTR, "USTR", 0},
    {DATA_TTII, "TTII", 0},
    {DATA_SPECTRUM, "SPECTRUM", spectrum_max_length},
    {DATA_XML, "XML", xml_max_length},
    {DATA_XYZS, "XYZS", 0},
    {DATA_IMAGE, "IMAGE", bytes_max_length},
    {DATA_GSPECTRUM, "GSPECTRUM", spectrum_max_length},
    {DATA_SHORT, "SHORT", 0},
    {DATA_LONG, "LONG", 0},
    {DATA_USHORT, "USHORT", 0},
    {DATA_UINT, "UINT", 0},
    {DATA_ULONG, "ULONG", 0},
    {DATA_STRUCTURE, "STRUCTURE", bytes_max_length},
    {DATA_A_FLOAT, "A_FLOAT", 0x40000},
    {DATA_A_TDS, "A_TDS", 2000},
    {DATA_A_XY, "A_XY", 8192},
    {DATA_A_USTR, "A_USTR", 8000},
    {DATA_A_INT, "A_INT", 0x40000},
    {DATA_A_BYTE, "A_BYTE", bytes_max_length},
    {DATA_A_XYZS, "A_XYZS", 1000},
    {DATA_MDA_FLOAT, "MDA_FLOAT", mda_max_length},
    {DATA_A_DOUBLE, "A_DOUBLE", 0x20000},
    {DATA_A_BOOL, "A_BOOL", 8192},
    {DATA_A_SHORT, "A_SHORT", 0x40000},
    {DATA_A_LONG, "A_LONG", 0x40000},
    {DATA_MDA_DOUBLE, "MDA_DOUBLE", mda_max_length},
    {DATA_A_USHORT, "A_USHORT", 0x40000},
    {DATA_A_UINT, "A_UINT", 0x40000},
    {DATA_A_ULONG, "A_ULONG", 0x40000},
    {DATA_A_THUMBNAIL, "A_THUMBNAIL", 10000},
    {DATA_A_TS_BOOL, "A_TS_BOOL", 8192},
    {DATA_A_TS_INT, "A_TS_INT", 8192},
    {DATA_A_TS_FLOAT, "A_TS_FLOAT", 8192},
    {DATA_A_TS_DOUBLE, "A_TS_DOUBLE", 8192},
    {DATA_A_TS_LONG, "A_TS_LONG", 8192},
    {DATA_A_TS_STRING, "A_TS_STRING", 8192},
    {DATA_A_TS_USTR, "A_TS_USTR", 1000},
    {DATA_A_TS_XML, "A_TS_XML", 128},
    {DATA_A_TS_XY, "A_TS_XY", 8192},
    {DATA_A_TS_IIII, "A_TS_IIII", 8192},
    {DATA_A_TS_IFFF, "A_TS_IFFF", 8192},
    {DATA_A_TS_SPECTRUM, "A_TS_SPECTRUM", 128},
    {DATA_A_TS_XYZS, "A_TS_XYZS", 8192},
    {DATA_A_TS_GSPECTRUM, "A_TS_GSPECTRUM", 64},
    {DATA_KEYVAL, "KEYVAL", 1000},
    {DATA_A_TS_SHORT, "A_TS_SHORT", 8192},
    {DATA_A_TS_USHORT, "A_TS_USHORT", 8192},
    {DATA_A_TS_UINT, "A_TS_UINT", 8192},
    {DATA_A_TS_ULONG, "A_TS_ULONG", 8192},
};

constexpr std::size_t type_count = sizeof(type_table) / sizeof(type_table[0]);
// Pins the number of rows, so a row cannot be added or dropped without touching this line.
static_assert(type_count == 60);

constexpr bool strictly_ascending()
{
    for (std::size_t i = 1; i < type_count; ++i)
        if (type_table[i - 1].code >= type_table[i].code)
            return false;
    return true;
}
// Two rows with the same code, or one out of order, stop the build here; find_type() could
// otherwise miss rows that exist.
static_assert(strictly_ascending());

// Finds the first row whose code is not below the given one, then tests for an exact match. The
// result points into the constant table and must not be freed; an unknown code gives null, which
// both callers check.
const TypeInfo* find_type(int code) noexcept
{
    std::size_t lo = 0;
    std::size_t hi = type_count;
    // The range is lo up to but not including hi, at first 0 to 60. For the first row the probes
    // are 30, 15, 7, 3, 1 and 0, after which lo and hi are both 0.
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (type_table[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < type_count && type_table[lo].code == code)
        return &type_table[lo];
    return nullptr;
}

}  // namespace

const char* type_string(int type) noexcept
{
    const TypeInfo* info = find_type(type);
    return info ? info->name : "illegal type";
}

// Builds a new vector on each call, in an order of its own rather than by code. It holds 59 of the
// table's 60 types, and nothing checks it against the table, so a new type has to be entered in
// both.
std::vector<VarimDataTypeId> list_types()
{
    // XYZS is named but not listed: a value cannot be set to it.
    return {DATA_NULL,        DATA_BOOL,          DATA_SHORT,         DATA_USHORT,
            DATA_INT,         DATA_UINT,          DATA_LONG,          DATA_ULONG,
            DATA_FLOAT,       DATA_DOUBLE,        DATA_STRING,        DATA_TEXT,
            DATA_IIII,        DATA_IFFF,          DATA_TTII,          DATA_USTR,
            DATA_A_BYTE,      DATA_A_SHORT,       DATA_A_USHORT,      DATA_A_INT,
            DATA_A_UINT,      DATA_A_LONG,        DATA_A_ULONG,       DATA_A_FLOAT,
            DATA_A_DOUBLE,    DATA_STRUCTURE,     DATA_TDS,           DATA_XY,
            DATA_SPECTRUM,    DATA_XML,           DATA_IMAGE,         DATA_GSPECTRUM,
            DATA_A_TDS,       DATA_A_XY,          DATA_A_USTR,        DATA_A_XYZS,
            DATA_MDA_FLOAT,   DATA_A_BOOL,        DATA_MDA_DOUBLE,    DATA_A_THUMBNAIL,
            DATA_A_TS_BOOL,   DATA_A_TS_INT,      DATA_A_TS_FLOAT,    DATA_A_TS_DOUBLE,
            DATA_A_TS_LONG,   DATA_A_TS_STRING,   DATA_A_TS_USTR,     DATA_A_TS_XML,
            DATA_A_TS_XY,     DATA_A_TS_IIII,     DATA_A_TS_IFFF,     DATA_A_TS_SPECTRUM,
            DATA_A_TS_XYZS,   DATA_A_TS_GSPECTRUM, DATA_KEYVAL,       DATA_A_TS_SHORT,
            DATA_A_TS_USHORT, DATA_A_TS_UINT,     DATA_A_TS_ULONG};
}

// Zero has two meanings: a known type whose row says 0, such as INT, or a code with no row.
// type_string() tells the two apart. A_XY gives 8192.
std::uint32_t max_elements(int type) noexcept
{
    const TypeInfo* info = find_type(type);
    return info ? info->max_elements : 0;
}

}  // namespace varim

namespace {

// Passes each pointer with its own length. The operators below send their character arrays through
// here, so what counts as equal text is decided in one place.
bool text_equal(const varim::BoundedArray<char>& a, const varim::BoundedArray<char>& b)
{
    return varim::are_c_strings_equal(a.val, a.len, b.val, b.len);
}

template <typename T>
bool numbers_equal(const varim::BoundedArray<T>& a, const varim::BoundedArray<T>& b)
{
    return varim::are_c_spans_equal(a.val, a.len, b.val, b.len);
}

// A missing buffer differs from an empty one: null against non-null with length 0 is unequal,
// while two nulls are equal whatever their lengths say.
bool bytes_equal(const varim::BoundedArray<unsigned char>& a,
                 const varim::BoundedArray<unsigned char>& b)
{
    if (a.val == nullptr || b.val == nullptr)
        return a.val == nullptr && b.val == nullptr;
    return a.len == b.len && (a.len == 0 || std::memcmp(a.val, b.val, a.len) == 0);
}

// N is deduced from both arguments, so arrays of different sizes do not compile. With
// floating-point elements, a NaN makes even an array compared with itself unequal.
template <typename T, std::size_t N>
bool fixed_equal(const T (&a)[N], const T (&b)[N])
{
    for (std::size_t i = 0; i < N; ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

}  // namespace

// Scalar members are compared exactly, with no tolerance, here and in the operators that follow. A
// NaN in a floating-point member makes a value unequal to itself.
bool operator==(const TDS& a, const TDS& b)
{
    return a.time == b.time && a.data == b.data && a.status == b.status;
}

bool operator==(const XY& a, const XY& b)
{
    return a.x == b.x && a.y == b.y;
}

bool operator==(const IIII& a, const IIII& b)
{
    return a.int1 == b.int1 && a.int2 == b.int2 && a.int3 == b.int3 && a.int4 == b.int4;
}

bool operator==(const IFFF& a, const IFFF& b)
{
    return a.int1 == b.int1 && a.float1 == b.float1 && a.float2 == b.float2 &&
           a.float3 == b.float3;
}

bool operator==(const TTII& a, const TTII& b)
{
    return a.time1 == b.time1 && a.time2 == b.time2 && a.int1 == b.int1 && a.int2 == b.int2;
}

bool operator==(const XML& a, const XML& b)
{
    return text_equal(a.text, b.text);
}

// Evaluation stops at the first difference, so the text is read only when the four members before
// it match.
bool operator==(const USTR& a, const USTR& b)
{
    return a.int1 == b.int1 && a.float1 == b.float1 && a.float2 == b.float2 &&
           a.time == b.time && text_equal(a.string, b.string);
}

bool operator==(const XYZS& a, const XYZS& b)
{
    return a.status == b.status && a.x == b.x && a.y == b.y && a.z == b.z &&
           text_equal(a.location, b.location);
}

// Both x_start and x_step count as well as the data: identical data with steps of 1 and 2 gives
// unequal values.
bool operator==(const SPECTRUM& a, const SPECTRUM& b)
{
    return text_equal(a.comment, b.comment) && a.time == b.time && a.x_start == b.x_start &&
           a.x_step == b.x_step && a.status == b.status && numbers_equal(a.data, b.data);
}

// The group members are compared as stored and do not select which elements are looked at; the
// data is compared under its own length.
bool operator==(const GSPECTRUM& a, const GSPECTRUM& b)
{
    return text_equal(a.comment, b.comment) && a.id == b.id && a.time == b.time &&
           a.x_start == b.x_start && a.x_step == b.x_step && a.status == b.status &&
           a.groups == b.groups && a.group_size == b.group_size &&
           a.group_inc == b.group_inc && a.stat_mask == b.stat_mask &&
           fixed_equal(a.statistics, b.statistics) &&
           fixed_equal(a.timing_param, b.timing_param) && numbers_equal(a.data, b.data);
}

// The whole dimensions array is compared, whatever dimension_count says. With a count of 2 on both
// sides, a difference in a later entry still makes the values unequal.
bool operator==(const MDA_FLOAT& a, const MDA_FLOAT& b)
{
    return text_equal(a.comment, b.comment) && a.dimension_count == b.dimension_count &&
           fixed_equal(a.dimensions, b.dimensions) && numbers_equal(a.data, b.data);
}

bool operator==(const MDA_DOUBLE& a, const MDA_DOUBLE& b)
{
    return text_equal(a.comment, b.comment) && a.dimension_count == b.dimension_count &&
           fixed_equal(a.dimensions, b.dimensions) && numbers_equal(a.data, b.data);
}

// The same eight bytes with width 4 and height 2 differ from those with width 2 and height 4. The
// bytes come last, so such a mismatch is found without reading them.
bool operator==(const A_BYTE& a, const A_BYTE& b)
{
    return a.width == b.width && a.height == b.height && a.x_offset == b.x_offset &&
           a.y_offset == b.y_offset && a.options == b.options && bytes_equal(a.data, b.data);
}

// Comparing members rather than raw memory keeps padding bytes out of the result. The spare
// members do count: two headers that differ only in ispare4 are unequal.
bool operator==(const IMH& a, const IMH& b)
{
    return a.width == b.width && a.height == b.height && a.aoi_width == b.aoi_width &&
           a.aoi_height == b.aoi_height && a.x_start == b.x_start && a.y_start == b.y_start &&
           a.bpp == b.bpp && a.ebitpp == b.ebitpp && a.hbin == b.hbin && a.vbin == b.vbin &&
           a.source_format == b.source_format && a.image_format == b.image_format &&
           a.frame == b.frame && a.event == b.event && a.scale_x == b.scale_x &&
           a.scale_y == b.scale_y && a.image_rotation == b.image_rotation &&
           a.fspare2 == b.fspare2 && a.fspare3 == b.fspare3 && a.fspare4 == b.fspare4 &&
           a.image_flags == b.image_flags && a.ispare2 == b.ispare2 &&
           a.ispare3 == b.ispare3 && a.ispare4 == b.ispare4 && a.length == b.length;
}

// The data bytes are compared last, so images whose header, time, status or comment differ are
// told apart without reading them.
bool operator==(const IMAGE& a, const IMAGE& b)
{
    return a.header == b.header && a.time == b.time && a.microseconds == b.microseconds &&
           a.status == b.status && text_equal(a.comment, b.comment) &&
           bytes_equal(a.data, b.data);
}

bool operator==(const THUMBNAIL& a, const THUMBNAIL& b)
{
    return a.average == b.average && a.deviation == b.deviation && a.count == b.count &&
           a.time_sec_0 == b.time_sec_0 && a.time_sec_min == b.time_sec_min &&
           a.time_sec_max == b.time_sec_max && a.data_min == b.data_min &&
           a.data_max == b.data_max;
}

// The status counts along with the time: equal sec and msec with another status is unequal.
bool operator==(const TSH& a, const TSH& b)
{
    return a.sec == b.sec && a.msec == b.msec && a.status == b.status;
}

bool operator==(const KEYVAL& a, const KEYVAL& b)
{
    return text_equal(a.text, b.text);
}

// The TS_ operators share one pattern, header first and then value. Equal values under different
// headers are unequal, and the value is not looked at once the headers differ.
bool operator==(const TS_BOOL& a, const TS_BOOL& b) { return a.header == b.header && a.value == b.value; }
bool operator==(const TS_SHORT& a, const TS_SHORT& b) { return a.header == b.header && a.value == b.value; }
bool operator==(const TS_USHORT& a, const TS_USHORT& b) { return a.header == b.header && a.value == b.value; }
bool operator==(const TS_INT& a, const TS_INT& b) { return a.header == b.header && a.value == b.value; }
bool operator==(const TS_UINT& a, const TS_UINT& b) { return a.header == b.header && a.value == b.value; }
bool operator==(const TS_LONG& a, const TS_LONG& b) { return a.header == b.header && a.value == b.value; }
bool operator==(const TS_ULONG& a, const TS_ULONG& b) { return a.header == b.header && a.value == b.value; }
bool operator==(const TS_FLOAT& a, const TS_FLOAT& b) { return a.header == b.header && a.value == b.value; }
bool operator==(const TS_DOUBLE& a, const TS_DOUBLE& b) { return a.header == b.header && a.value == b.value; }
// The value is a bounded character array here, so it goes to text_equal() instead of ==.
bool operator==(const TS_STRING& a, const TS_STRING& b) { return a.header == b.header && text_equal(a.value, b.value); }
bool operator==(const TS_XML& a, const TS_XML& b) { return a.header == b.header && a.value == b.value; }
bool operator==(const TS_XY& a, const TS_XY& b) { return a.header == b.header && a.value == b.value; }
bool operator==(const TS_IIII& a, const TS_IIII& b) { return a.header == b.header && a.value == b.value; }
bool operator==(const TS_IFFF& a, const TS_IFFF& b) { return a.header == b.header && a.value == b.value; }
bool operator==(const TS_USTR& a, const TS_USTR& b) { return a.header == b.header && a.value == b.value; }
bool operator==(const TS_XYZS& a, const TS_XYZS& b) { return a.header == b.header && a.value == b.value; }
// The == on value is the one of the value's own type, so a change to that comparison carries over
// to this operator.
bool operator==(const TS_SPECTRUM& a, const TS_SPECTRUM& b) { return a.header == b.header && a.value == b.value; }
bool operator==(const TS_GSPECTRUM& a, const TS_GSPECTRUM& b) { return a.header == b.header && a.value == b.value; }
