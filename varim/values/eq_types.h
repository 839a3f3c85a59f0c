#pragma once

// Data-type codes and the plain records that carry compound values. The
// records are shared by the value container, the XDR encoding, the
// structure conversion and the Python builders, so they stay plain
// aggregates without behaviour; "time" members are seconds since 1970.

#include <cstdint>
#include <vector>

// Every value has one of these codes. Codes not listed here name no type.
enum VarimDataTypeId : std::int32_t {
    DATA_NULL = 0,
    DATA_INT = 1,
    DATA_FLOAT = 2,
    DATA_STRING = 3,
    DATA_BOOL = 4,
    DATA_DOUBLE = 6,
    DATA_TEXT = 7,
    DATA_TDS = 12,
    DATA_XY = 13,
    DATA_IIII = 14,
    DATA_IFFF = 15,
    DATA_USTR = 16,
    DATA_TTII = 18,
    DATA_SPECTRUM = 19,
    DATA_XML = 20,
    DATA_XYZS = 21,
    DATA_IMAGE = 22,
    DATA_GSPECTRUM = 24,
    DATA_SHORT = 25,
    DATA_LONG = 26,
    DATA_USHORT = 27,
    DATA_UINT = 28,
    DATA_ULONG = 29,
    DATA_STRUCTURE = 99,
    DATA_A_FLOAT = 100,
    DATA_A_TDS = 101,
    DATA_A_XY = 102,
    DATA_A_USTR = 103,
    DATA_A_INT = 105,
    DATA_A_BYTE = 106,
    DATA_A_XYZS = 108,
    DATA_MDA_FLOAT = 109,
    DATA_A_DOUBLE = 110,
    DATA_A_BOOL = 111,
    DATA_A_SHORT = 113,
    DATA_A_LONG = 114,
    DATA_MDA_DOUBLE = 115,
    DATA_A_USHORT = 116,
    DATA_A_UINT = 117,
    DATA_A_ULONG = 118,
    DATA_A_THUMBNAIL = 120,
    DATA_A_TS_BOOL = 1000,
    DATA_A_TS_INT = 1001,
    DATA_A_TS_FLOAT = 1002,
    DATA_A_TS_DOUBLE = 1003,
    DATA_A_TS_LONG = 1004,
    DATA_A_TS_STRING = 1005,
    DATA_A_TS_USTR = 1006,
    DATA_A_TS_XML = 1007,
    DATA_A_TS_XY = 1008,
    DATA_A_TS_IIII = 1009,
    DATA_A_TS_IFFF = 1010,
    DATA_A_TS_SPECTRUM = 1013,
    DATA_A_TS_XYZS = 1014,
    DATA_A_TS_GSPECTRUM = 1015,
    DATA_KEYVAL = 1016,
    DATA_A_TS_SHORT = 1017,
    DATA_A_TS_USHORT = 1018,
    DATA_A_TS_UINT = 1019,
    DATA_A_TS_ULONG = 1020,
};

namespace varim {

using ::VarimDataTypeId;

// A counted array: the element count, then the elements. For a text the
// count includes the terminating zero (an empty text has count 1); a
// missing text or array has a null pointer.
template <typename T>
struct BoundedArray {
    std::uint32_t len;
    T* val;
};

// Text areas inside a value's payload buffer: 79 characters and a zero.
inline constexpr std::uint32_t string_area_length = 80;
// Location texts of A_XYZS elements: 63 characters and a zero.
inline constexpr std::uint32_t location_area_length = 64;
// A KEYVAL entry including its terminating zero.
inline constexpr std::uint32_t keyval_length = 1000;
inline constexpr std::uint32_t text_max_length = 0x800000;    // TEXT
inline constexpr std::uint32_t xml_max_length = 0x1000000;    // XML, TS_XML
inline constexpr std::uint32_t spectrum_max_length = 0x600000; // SPECTRUM, GSPECTRUM data
inline constexpr std::uint32_t mda_max_length = 0x80000;      // MDA_FLOAT, MDA_DOUBLE data
inline constexpr std::uint32_t bytes_max_length = 0x2000000;  // IMAGE, A_BYTE, STRUCTURE
inline constexpr int mda_max_dimensions = 6;

// The name of a data-type code, "illegal type" for a code without one.
// The text has static lifetime.
const char* type_string(int type) noexcept;

// The codes a value can be set to, in their fixed listing order.
std::vector<VarimDataTypeId> list_types();

// The most elements (or bytes, for texts and byte blocks) that the
// variable part of a value of this type may hold; 0 for types without one.
std::uint32_t max_elements(int type) noexcept;

// True for the time-stamped array types (1000 up, KEYVAL excepted).
constexpr bool is_time_stamped_type(int type) noexcept
{
    return type >= DATA_A_TS_BOOL && type <= DATA_A_TS_ULONG && type != DATA_KEYVAL &&
           type != 1011 && type != 1012;
}

}  // namespace varim

// ---------------------------------------------------------------- records

struct TDS {
    std::int64_t time;
    float data;
    std::uint8_t status;
};

struct XY {
    float x;
    float y;
};

struct IIII {
    std::int32_t int1;
    std::int32_t int2;
    std::int32_t int3;
    std::int32_t int4;
};

struct IFFF {
    std::int32_t int1;
    float float1;
    float float2;
    float float3;
};

struct TTII {
    std::int64_t time1;
    std::int64_t time2;
    std::int32_t int1;
    std::int32_t int2;
};

struct USTR {
    std::int32_t int1;
    float float1;
    float float2;
    std::int64_t time;
    varim::BoundedArray<char> string;  // at most 80 with the zero
};

struct XYZS {
    std::int32_t status;
    float x;
    float y;
    float z;
    varim::BoundedArray<char> location;  // at most 64 with the zero
};

struct XML {
    varim::BoundedArray<char> text;  // at most 0x1000000 with the zero
};

struct SPECTRUM {
    varim::BoundedArray<char> comment;  // at most 80 with the zero
    std::int64_t time;
    float x_start;  // abscissa of the first point
    float x_step;   // abscissa increment
    std::uint32_t status;
    varim::BoundedArray<float> data;  // at most 0x600000
};

struct GSPECTRUM {
    varim::BoundedArray<char> comment;  // at most 80 with the zero
    std::uint32_t id;
    std::int64_t time;
    float x_start;
    float x_step;
    std::uint32_t status;
    std::int32_t groups;
    std::int32_t group_size;
    float group_inc;
    std::uint32_t stat_mask;
    float statistics[24];
    std::int32_t timing_param[8];
    varim::BoundedArray<float> data;  // at most 0x600000
};

struct MDA_FLOAT {
    varim::BoundedArray<char> comment;  // at most 80 with the zero
    std::int32_t dimension_count;       // 1 to 6
    std::int32_t dimensions[6];         // outermost first, unused entries 0
    varim::BoundedArray<float> data;    // at most 0x80000
};

struct MDA_DOUBLE {
    varim::BoundedArray<char> comment;
    std::int32_t dimension_count;
    std::int32_t dimensions[6];
    varim::BoundedArray<double> data;  // at most 0x80000
};

struct A_BYTE {
    std::int32_t width;
    std::int32_t height;
    std::int32_t x_offset;
    std::int32_t y_offset;
    std::int32_t options;
    varim::BoundedArray<unsigned char> data;  // at most 0x2000000
};

struct IMH {
    std::int32_t width;
    std::int32_t height;
    std::int32_t aoi_width;
    std::int32_t aoi_height;
    std::int32_t x_start;
    std::int32_t y_start;
    std::int32_t bpp;     // bytes per pixel
    std::int32_t ebitpp;  // effective bits per pixel
    std::int32_t hbin;
    std::int32_t vbin;
    std::int32_t source_format;
    std::int32_t image_format;
    std::uint32_t frame;
    std::uint32_t event;
    float scale_x;
    float scale_y;
    float image_rotation;
    float fspare2;
    float fspare3;
    float fspare4;
    std::int32_t image_flags;
    std::int32_t ispare2;
    std::int32_t ispare3;
    std::int32_t ispare4;
    std::int32_t length;
};

struct IMAGE {
    IMH header;
    std::int64_t time;
    std::int64_t microseconds;
    std::int32_t status;
    varim::BoundedArray<char> comment;        // at most 80 with the zero
    varim::BoundedArray<unsigned char> data;  // at most 0x2000000 pixel bytes
};

struct THUMBNAIL {
    double average;
    double deviation;
    std::uint32_t count;
    std::uint32_t time_sec_0;
    std::uint32_t time_sec_min;
    std::uint32_t time_sec_max;
    double data_min;
    double data_max;
};

struct TSH {
    std::uint32_t sec;     // seconds since 1970
    std::uint16_t msec;    // milliseconds within that second
    std::uint16_t status;
};

struct KEYVAL {
    varim::BoundedArray<char> text;  // "key:value", at most 1000 with the zero
};

// Time-stamped elements: a header, then the value.
struct TS_BOOL { TSH header; std::int32_t value; };
struct TS_SHORT { TSH header; std::int16_t value; };
struct TS_USHORT { TSH header; std::uint16_t value; };
struct TS_INT { TSH header; std::int32_t value; };
struct TS_UINT { TSH header; std::uint32_t value; };
struct TS_LONG { TSH header; std::int64_t value; };
struct TS_ULONG { TSH header; std::uint64_t value; };
struct TS_FLOAT { TSH header; float value; };
struct TS_DOUBLE { TSH header; double value; };
struct TS_STRING { TSH header; varim::BoundedArray<char> value; };  // at most 80
struct TS_XML { TSH header; XML value; };
struct TS_XY { TSH header; XY value; };
struct TS_IIII { TSH header; IIII value; };
struct TS_IFFF { TSH header; IFFF value; };
struct TS_USTR { TSH header; USTR value; };
struct TS_XYZS { TSH header; XYZS value; };
struct TS_SPECTRUM { TSH header; SPECTRUM value; };
struct TS_GSPECTRUM { TSH header; GSPECTRUM value; };

// ------------------------------------------------------ value and block

// The value arm selected by DataUnion::type. A code without a value form
// uses none of them.
union DataValue {
    std::int32_t d_int;       // INT
    std::int32_t d_bool;      // BOOL, 0 or 1
    float d_float;            // FLOAT
    double d_double;          // DOUBLE
    std::int16_t d_short;     // SHORT
    std::int64_t d_long;      // LONG
    std::uint16_t d_ushort;   // USHORT
    std::uint32_t d_uint;     // UINT
    std::uint64_t d_ulong;    // ULONG
    varim::BoundedArray<char> d_string;  // STRING, at most 80
    varim::BoundedArray<char> d_text;    // TEXT, at most 0x800000
    XML d_xml;                // XML
    TDS d_tds;
    XY d_xy;
    IIII d_iiii;
    IFFF d_ifff;
    USTR d_ustr;
    TTII d_ttii;
    SPECTRUM d_spectrum;
    XYZS d_xyzs;
    IMAGE d_image;
    GSPECTRUM d_gspectrum;
    varim::BoundedArray<unsigned char> d_structure;  // STRUCTURE, serialised
    varim::BoundedArray<float> a_float;
    varim::BoundedArray<TDS> a_tds;
    varim::BoundedArray<XY> a_xy;
    varim::BoundedArray<USTR> a_ustr;
    varim::BoundedArray<std::int32_t> a_int;
    A_BYTE a_byte;
    varim::BoundedArray<XYZS> a_xyzs;
    MDA_FLOAT mda_float;
    varim::BoundedArray<double> a_double;
    varim::BoundedArray<std::int32_t> a_bool;
    varim::BoundedArray<std::int16_t> a_short;
    varim::BoundedArray<std::int64_t> a_long;
    MDA_DOUBLE mda_double;
    varim::BoundedArray<std::uint16_t> a_ushort;
    varim::BoundedArray<std::uint32_t> a_uint;
    varim::BoundedArray<std::uint64_t> a_ulong;
    varim::BoundedArray<THUMBNAIL> a_thumbnail;
    varim::BoundedArray<TS_BOOL> a_ts_bool;
    varim::BoundedArray<TS_INT> a_ts_int;
    varim::BoundedArray<TS_FLOAT> a_ts_float;
    varim::BoundedArray<TS_DOUBLE> a_ts_double;
    varim::BoundedArray<TS_LONG> a_ts_long;
    varim::BoundedArray<TS_STRING> a_ts_string;
    varim::BoundedArray<TS_USTR> a_ts_ustr;
    varim::BoundedArray<TS_XML> a_ts_xml;
    varim::BoundedArray<TS_XY> a_ts_xy;
    varim::BoundedArray<TS_IIII> a_ts_iiii;
    varim::BoundedArray<TS_IFFF> a_ts_ifff;
    varim::BoundedArray<TS_SPECTRUM> a_ts_spectrum;
    varim::BoundedArray<TS_XYZS> a_ts_xyzs;
    varim::BoundedArray<TS_GSPECTRUM> a_ts_gspectrum;
    varim::BoundedArray<KEYVAL> keyval;
    varim::BoundedArray<TS_SHORT> a_ts_short;
    varim::BoundedArray<TS_USHORT> a_ts_ushort;
    varim::BoundedArray<TS_UINT> a_ts_uint;
    varim::BoundedArray<TS_ULONG> a_ts_ulong;
};

struct DataUnion {
    std::int32_t type;  // a VarimDataTypeId code
    DataValue u;
};

// The value record of a request or reply.
struct EqDataBlock {
    std::int64_t time;       // seconds since 1970
    std::int32_t error;      // bits 0-15 error code, bits 16-29 extended error
    DataUnion data;
    std::uint32_t usec;      // microseconds of the time stamp
    std::uint64_t event_id;  // event (macropulse) number
    std::int32_t reserved[4];  // carried along, never interpreted
};

// The value record of servers of the older interface.
struct EqDataBlockOld {
    std::int64_t time;
    std::int32_t error;
    DataUnion data;
};

// The wire and the element arrays rely on these sizes.
static_assert(sizeof(TDS) == 16, "A_TDS holds 2000 elements of 16 bytes");
static_assert(sizeof(USTR) == 40);
static_assert(sizeof(THUMBNAIL) == 48);
static_assert(sizeof(IMH) == 100);
static_assert(sizeof(TSH) == 8);
static_assert(sizeof(DataValue) == sizeof(GSPECTRUM), "GSPECTRUM is the largest arm");

// ---------------------------------------------------------------- equality
//
// Floating members compare by value (0.0 equals -0.0, a NaN equals
// nothing), texts over their stored count, arrays element by element; a
// null pointer equals only a null pointer.

bool operator==(const TDS& a, const TDS& b);
bool operator==(const XY& a, const XY& b);
bool operator==(const IIII& a, const IIII& b);
bool operator==(const IFFF& a, const IFFF& b);
bool operator==(const TTII& a, const TTII& b);
bool operator==(const XML& a, const XML& b);
bool operator==(const USTR& a, const USTR& b);
bool operator==(const XYZS& a, const XYZS& b);
bool operator==(const SPECTRUM& a, const SPECTRUM& b);
bool operator==(const GSPECTRUM& a, const GSPECTRUM& b);
bool operator==(const MDA_FLOAT& a, const MDA_FLOAT& b);
bool operator==(const MDA_DOUBLE& a, const MDA_DOUBLE& b);
bool operator==(const A_BYTE& a, const A_BYTE& b);
bool operator==(const IMH& a, const IMH& b);
bool operator==(const IMAGE& a, const IMAGE& b);
bool operator==(const THUMBNAIL& a, const THUMBNAIL& b);
bool operator==(const TSH& a, const TSH& b);
bool operator==(const KEYVAL& a, const KEYVAL& b);
bool operator==(const TS_BOOL& a, const TS_BOOL& b);
bool operator==(const TS_SHORT& a, const TS_SHORT& b);
bool operator==(const TS_USHORT& a, const TS_USHORT& b);
bool operator==(const TS_INT& a, const TS_INT& b);
bool operator==(const TS_UINT& a, const TS_UINT& b);
bool operator==(const TS_LONG& a, const TS_LONG& b);
bool operator==(const TS_ULONG& a, const TS_ULONG& b);
bool operator==(const TS_FLOAT& a, const TS_FLOAT& b);
bool operator==(const TS_DOUBLE& a, const TS_DOUBLE& b);
bool operator==(const TS_STRING& a, const TS_STRING& b);
bool operator==(const TS_XML& a, const TS_XML& b);
bool operator==(const TS_XY& a, const TS_XY& b);
bool operator==(const TS_IIII& a, const TS_IIII& b);
bool operator==(const TS_IFFF& a, const TS_IFFF& b);
bool operator==(const TS_USTR& a, const TS_USTR& b);
bool operator==(const TS_XYZS& a, const TS_XYZS& b);
bool operator==(const TS_SPECTRUM& a, const TS_SPECTRUM& b);
bool operator==(const TS_GSPECTRUM& a, const TS_GSPECTRUM& b);

namespace varim {

// Two counted arrays of numbers: a null pointer equals only a null
// pointer (whatever the counts); otherwise equal counts and pairwise equal
// elements, floating elements by value.
template <typename T>
bool are_c_spans_equal(const T* a, unsigned long a_count, const T* b, unsigned long b_count)
{
    if (a == nullptr || b == nullptr)
        return a == nullptr && b == nullptr;
    if (a_count != b_count)
        return false;
    for (unsigned long i = 0; i < a_count; ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

}  // namespace varim
