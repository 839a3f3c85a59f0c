#pragma once

// The typed value of every request and reply: one EqDataBlock (data-type
// code, value union, time stamp, error word, event number) and one payload
// buffer on the heap that holds the arrays and texts the block points to.
//
// Storage rules every member follows:
//  - The pointers of the current block's union point into the payload
//    buffer. Exceptions: the element texts and float arrays of A_TS_STRING,
//    A_TS_USTR, A_TS_XML, A_TS_SPECTRUM, A_TS_XYZS, A_TS_GSPECTRUM and
//    KEYVAL are separate new[] allocations owned by their element, and a
//    lent block may point into memory of whoever filled it (the XDR
//    decoder), which this object never frees, and the elements of IMAGE,
//    A_BYTE and plain number arrays may lie in memory the value keeps
//    alive (keep).
//  - Changing the type or the whole value first releases the per-element
//    allocations and zeroes the union; the payload buffer stays for reuse
//    and is only ever replaced by a larger one.
//  - Codes of 1000 and up keep their element array at the type's maximum
//    count (alloc_array), with the element pointers zeroed past the count.
//    A present A_TS_STRING element text always has room for 80 bytes, so
//    an element setter may reuse it.
//  - An element count never exceeds its type's maximum.
//  - Texts are read within their stored count, never up to a zero past it:
//    a lent block may hold a text without a terminating zero.
//
// The class is split by topic; each topic is implemented in its own
// eq_data_<topic>.cpp.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "tovik/span.h"
#include "tovik/string_view.h"
#include "varim/values/eq_types.h"
#include "varim/values/timestamp.h"

namespace varim {

// Releases the per-element allocations (texts, float arrays) of the value
// held in `block` and zeroes those elements' value parts; a null block is
// ignored. Only the types whose elements own allocations are affected.
void free_eqdatablock_aux_allocations(EqDataBlock* block) noexcept;

// ----------------------------------------------------------------------
// Conversion to and from Structure (varim/structured/): the types the
// conversion members below name, defined in varim/structured/.
// ----------------------------------------------------------------------

class Structure;
enum class Owning;  // Owning::no views the value's memory, Owning::yes copies

// ----------------------------------------------------------------------
// Compound records (eq_data_records.cpp)
// ----------------------------------------------------------------------

// One USTR record as a self-contained value: the text is owned, the time
// is a whole second.
struct UniversalString {
    int int1 = 0;
    float float1 = 0.0f;
    float float2 = 0.0f;
    Timestamp time;
    std::string string;

    friend bool operator==(const UniversalString&, const UniversalString&) = default;
};

// ----------------------------------------------------------------------
// Numeric conversions of the accessors (eq_data_access.cpp,
// eq_data_set.cpp, eq_data_records.cpp)
// ----------------------------------------------------------------------

namespace detail {

// A floating value as integer T: truncated toward zero; outside T's range
// the nearest bound, NaN 0 (never the undefined conversion).
template <typename T, typename S>
T float_to_int(S v) noexcept
{
    if (std::isnan(v))
        return 0;
    const double x = static_cast<double>(v);
    const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (x >= hi)
        return std::numeric_limits<T>::max();
    if constexpr (std::is_signed_v<T>) {
        if (x <= -hi)
            return std::numeric_limits<T>::min();
    } else {
        if (x <= 0.0)
            return 0;
    }
    return static_cast<T>(x);
}

// A double as float; beyond the float range the infinity of its sign.
inline float to_float(double v) noexcept
{
    constexpr double max = std::numeric_limits<float>::max();
    if (v > max)
        return std::numeric_limits<float>::infinity();
    if (v < -max)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// The ordinary numeric conversion: integers keep their low bits, floating
// values into integers are truncated toward zero; bool means "non-zero".
template <typename T, typename S>
T convert(S v) noexcept
{
    if constexpr (std::is_same_v<T, bool>)
        return v != S{};
    else if constexpr (std::is_integral_v<T> && std::is_floating_point_v<S>)
        return float_to_int<T>(v);
    else if constexpr (std::is_same_v<T, float> && std::is_same_v<S, double>)
        return to_float(v);
    else
        return static_cast<T>(v);
}

}  // namespace detail

// ----------------------------------------------------------------------
// Images (eq_data_image.cpp)
// ----------------------------------------------------------------------

// Whether set_image carries the stored image time stamp and status over
// into a rebuilt image (and copies that time into the value's own time).
// The event number is never touched.
enum class PreserveTimestampAndEventId { yes = 0, no = 1 };

class EqData {
public:
    // ------------------------------------------------------------------
    // Construction, lifetime and the current block (eq_data_core.cpp)
    // ------------------------------------------------------------------

    // A NULL value with its own zeroed block and no payload buffer.
    EqData();

    // Wraps a lent block without touching its contents. The block is never
    // released by this object; with `buffer_not_owned` set, neither the
    // payload buffer nor the block's per-element allocations are released
    // either (they may belong to whoever filled the block).
    EqData(EqDataBlock* block, bool buffer_not_owned);

    // Deep copy.
    EqData(const EqData& other);

    ~EqData();

    // Deep copy. An object that wraps a lent block keeps writing into it.
    EqData& operator=(const EqData& other);

    // Releases the payload buffer (unless not owned) and the owned block.
    // The object needs create_block() or data_block() before further use.
    void destroy_block();

    // Forgets the buffer, releases the owned block and makes a fresh zeroed
    // block owned and current; used after the storage was released.
    EqDataBlock* create_block();

    // Makes `block` the current block; ownership does not change.
    void data_block(EqDataBlock* block) noexcept { block_ = block; }

    // The current block (for the transports' encoders and decoders).
    EqDataBlock* data_block() noexcept { return block_; }
    const EqDataBlock* data_block() const noexcept { return block_; }

    // Clears the value for reuse: header words 0, per-element allocations
    // released, union zeroed, type NULL. The payload buffer stays.
    void init();

    // ------------------------------------------------------------------
    // Payload storage (eq_data_core.cpp)
    // ------------------------------------------------------------------

    // Makes the buffer hold at least n bytes. A new buffer does not keep
    // the old contents and zeroes the union (the type code stays).
    char* alloc_space(std::uint64_t n);

    // Grows the buffer to at least n bytes, keeping the value intact.
    void extend_space(std::uint64_t n);

    // For codes of 1000 and up: the element array at the type's maximum
    // count, count 0, element texts and arrays empty.
    void alloc_array();

    // Releases per-element allocations, zeroes the union and stores the
    // code; codes of 1000 and up get their element array.
    void assign_type(int code);

    // Size of the payload buffer in bytes.
    std::uint64_t capacity() const noexcept { return capacity_; }

    // ------------------------------------------------------------------
    // Copying and comparing (eq_data_core.cpp)
    // ------------------------------------------------------------------

    // Deep copy of `other` into this value, cut at the type's bounds. A
    // null pointer or this object itself is ignored.
    void copy_from(const EqData* other);

    // Trades the whole value and its storage with `other` without copying
    // either: each object afterwards holds what the other held, payload
    // buffer and per-element allocations included. Only objects that own
    // their block and buffer can trade; false (nothing changed) when either
    // wraps a lent block or a buffer it does not own.
    bool swap_storage(EqData& other) noexcept;

    // Hands the payload buffer over to the caller (who releases it with
    // delete[]) when this object owns it and it holds the `bytes` bytes
    // from `p`; else null, and nothing changes. The value still points into
    // the buffer: until the value is cleared (init) it may only be read,
    // and only while the caller keeps the buffer.
    char* hand_over_buffer(const void* p, std::uint64_t bytes) noexcept;

    // Lets the value keep memory it did not allocate (a received message):
    // an IMAGE or A_BYTE then set from bytes inside `bytes`, or a number
    // array viewed there (view_kept_elements), points at them instead of
    // copying them, and the value holds `owner`, which keeps them alive,
    // until it is cleared (init) or destroyed. Elements kept so may be
    // written in place like those of the buffer. Ignored by a value over a
    // lent block or buffer, whose block may outlive the value.
    void keep(std::shared_ptr<void> owner, tovik::span<const char> bytes) noexcept;

    // Points the value's number array (set_type done, elements not yet
    // written) at `count` elements of `element_size` bytes that lie in kept
    // memory instead of copying them: the array then reads the received
    // bytes and moves into the buffer when it grows. False, and nothing
    // changed, when the type is no plain number array of that element size,
    // or the elements are misaligned, beyond the type's room or not kept.
    bool view_kept_elements(const void* elements, std::uint64_t count, std::size_t element_size) noexcept;

    // Room in the buffer for a receiver that writes the value's number
    // array (set_type done, elements not yet written) in place: `count`
    // elements of `element_size` bytes at the start of the buffer, grown
    // to the type's full room when smaller (without keeping what it held).
    // The count stays 0 until received_in_place. Null, and nothing
    // changed, when the type is no plain number array of that element
    // size, `count` is beyond the type's room, or the buffer is not ours.
    void* room_in_place(std::uint64_t count, std::size_t element_size);

    // The first n elements that a receiver wrote into room_in_place's room
    // become the array's elements (n cut to the type's room).
    void received_in_place(std::uint64_t n) noexcept;

    // Lets go of the kept memory unless the value points into it.
    void release_unused_kept() noexcept;

    // The owner of the kept memory when it holds the `bytes` bytes from
    // `p`, for a caller that keeps those bytes beyond the value; else null.
    // Until the value is cleared (init) it may then only be read.
    std::shared_ptr<void> kept_owner(const void* p, std::uint64_t bytes) const noexcept;

    // Equal time, microseconds, whole error word and event number, then
    // data_equal(). The reserved words are not compared.
    bool operator==(const EqData& other) const;
    bool operator!=(const EqData& other) const { return !(*this == other); }

    // Equal type codes and equal values by the rules of each type.
    bool data_equal(const EqData& other) const;

    // ------------------------------------------------------------------
    // Header words, reading (eq_data_core.cpp)
    // ------------------------------------------------------------------

    std::time_t time() const noexcept { return static_cast<std::time_t>(block_->time); }
    // Both pointers must be valid.
    void time(long* seconds, int* microseconds) const noexcept;
    Timestamp get_timestamp() const;

    // Error code: bits 0-15 of the error word.
    int error() const noexcept { return block_->error & 0xFFFF; }
    // Extended error: bits 16-29 of the error word.
    int xerror() const noexcept { return (block_->error >> 16) & 0x3FFF; }

    // The event (macropulse) number.
    std::int64_t mpnum() const noexcept { return static_cast<std::int64_t>(block_->event_id); }
    EventId get_event_id() const noexcept { return EventId(mpnum()); }

    int type() const noexcept { return block_->data.type; }

    // ------------------------------------------------------------------
    // Counts and lengths (eq_data_core.cpp)
    // ------------------------------------------------------------------

    // The stored count word of an array-like value (texts: with their
    // terminating zero); 0 for other types.
    int array_length() const noexcept;

    // 0 for NULL, 4 for IIII, IFFF, TTII, the text count of USTR, the
    // array count for texts and arrays, 1 for everything else.
    int length() const noexcept;

    // The stored count of the value's text or of element i's text; 0 where
    // there is none or i is out of range.
    int string_length(int i) const noexcept;

    // ------------------------------------------------------------------
    // Type names and small utilities (eq_data_core.cpp)
    // ------------------------------------------------------------------

    static const char* type_string(VarimDataTypeId type) noexcept { return varim::type_string(type); }
    static const char* type_string(int type) noexcept { return varim::type_string(type); }
    static std::vector<VarimDataTypeId> list_types() { return varim::list_types(); }

    // Copies at most dst_size - 1 characters (fewer when the source is
    // shorter or has a zero earlier), zero-fills and terminates.
    static char* str_copy(char* dst, std::size_t dst_size, const char* src, std::size_t src_len) noexcept;

    static int conv2int(int n, int flag) noexcept { return flag == 0 ? n : 4 * n; }

    // Throws std::out_of_range "Index out of range (<type name>): <i>".
    [[noreturn]] void throw_index_out_of_range(int i) const;

    // ------------------------------------------------------------------
    // Joining, sizing and indexing (eq_data_join.cpp)
    // ------------------------------------------------------------------

    // Appends the other's array elements (replies of several servers), or
    // takes over the other's value; error 111 for incompatible types.
    void add_from(const EqData* other);

    // Byte count of the value for transfer estimates.
    int size(int flag, int count) const noexcept;

    // Address of the element of a multi-dimensional record at `index`
    // (row-major, first index most significant); null when the dimension
    // count differs from the record's or the position is not inside data.
    float* get_pos(const int* index, int dimensions, const MDA_FLOAT* mda) const noexcept;
    double* get_posd(const int* index, int dimensions, const MDA_DOUBLE* mda) const noexcept;

    // ------------------------------------------------------------------
    // Text forms (eq_data_text.cpp)
    // ------------------------------------------------------------------
    //
    // A destination is a buffer and its size in bytes: at most size - 1
    // characters are written, always followed by a zero; nothing is written
    // to a null buffer or with size 0. Every destination form but
    // time_string first calls check_error and, when the value carries an
    // error, leaves the error text instead. Formatted texts are cut to 239
    // characters; stored texts (STRING, TEXT, KEYVAL entries) are copied
    // whole. Time texts are the local time as "%H:%M.%S %e. %h. %Y", empty
    // for a time that has no local time.

    // 1 when the value carries an error (its text is written: the stored
    // text of STRING and TEXT, the text of A_USTR element 0, else the text
    // of the whole error word), for a null destination, or without a
    // current block ("unavailable server"); else 0 and nothing written.
    int check_error(char* destination, std::size_t size) const;

    // The time text of the value's time stamp (seconds).
    char* time_string(char* destination, std::size_t size) const;
    // Keeps the previous contents when the time has no local time.
    std::string& time_string(std::string& text) const;

    // The time text of the value's own time member: the record's time for
    // TDS, USTR, SPECTRUM and GSPECTRUM, both times for TTII, element 0's
    // (or, with an index, element i's) for A_USTR and A_TDS; the value's
    // time stamp for other types. The string form is empty for an index
    // outside 0 <= i < length().
    char* get_time_string(char* destination, std::size_t size) const;
    char* get_time_string(int i, char* destination, std::size_t size) const;
    std::string& get_time_string(int i, std::string& text) const;

    // The whole value as text.
    char* get_string(char* destination, std::size_t size) const;
    // Element or member i as text.
    char* get_string(int i, char* destination, std::size_t size) const;
    // STRING, TEXT and XML: the stored text (the error word is not
    // consulted); everything else: the whole-value text, at most 511
    // characters.
    std::string get_string() const;

    // The value's text argument: comment, element text or location (of
    // element 0, or of element i). "data corrupted" for a stored count
    // beyond the text's bound.
    char* get_string_arg(char* destination, std::size_t size) const;
    char* get_string_arg(int i, char* destination, std::size_t size) const;

    // A_TDS, 1 <= i < length(): the step point just before element i (one
    // second before its time, with the data and status of element i - 1).
    // "ill_format" for other types.
    char* get_string_extra(int i, char* destination, std::size_t size) const;

    // ------------------------------------------------------------------
    // Scalar and array access (eq_data_access.cpp)
    // ------------------------------------------------------------------

    // Raw element storage of an array value, for copying large arrays out
    // without touching each element; null for other types. The element
    // count is length(). Valid until the value is changed.
    short* get_short_array() const noexcept;            // A_SHORT, A_USHORT
    unsigned short* get_ushort_array() const noexcept;  // A_SHORT, A_USHORT
    // A_INT, A_BOOL, A_UINT; also A_SHORT and A_LONG, whose elements the
    // caller reads by their own width (2 or 8 bytes).
    int* get_int_array() const noexcept;
    unsigned int* get_uint_array() const noexcept;      // A_INT, A_BOOL, A_UINT
    std::int64_t* get_long_array() const noexcept;      // A_LONG, A_ULONG
    std::uint64_t* get_ulong_array() const noexcept;    // A_LONG, A_ULONG
    // A_FLOAT; the data of SPECTRUM, GSPECTRUM and MDA_FLOAT.
    float* get_float_array() const noexcept;
    // A_DOUBLE; the data of MDA_DOUBLE.
    double* get_double_array() const noexcept;
    // The text of STRING, TEXT, XML and USTR; the bytes of A_BYTE and IMAGE.
    char* get_char_array() const noexcept;
    // The USTR record, or the A_USTR elements (null when there are none).
    USTR* get_ustr() const noexcept;
    SPECTRUM* get_spectrum() const noexcept;
    GSPECTRUM* get_gspectrum() const noexcept;
    MDA_FLOAT* get_mda() const noexcept;
    MDA_DOUBLE* get_mdad() const noexcept;

    // The stored text of STRING, TEXT, XML and USTR without its terminating
    // zero; empty for other types. Valid until the value is changed.
    tovik::string_view get_string_view() const noexcept;

    // The scalar, or element 0 of a plain numeric array, converted to T;
    // 0 for every other type. Floating values are truncated toward zero
    // (outside T's range: its nearest bound, NaN: 0).
    // T: bool, short, unsigned short, int, unsigned int, long, unsigned
    // long, long long, unsigned long long, float, double.
    template <typename T>
    T get_value() const noexcept;

    // Element i of an array, member i of a record, or the scalar, converted
    // to the result type. An index past the end reads the last element, a
    // negative one the first; an empty array reads 0. get_int rounds
    // floating elements (x + 0.5 toward zero, 2147483647 from 2.15e9 up).
    short get_short(int i) const noexcept;
    unsigned short get_ushort(int i) const noexcept;
    int get_int(int i) const noexcept;
    unsigned int get_uint(int i) const noexcept;
    std::int64_t get_long(int i) const noexcept;
    std::uint64_t get_ulong(int i) const noexcept;
    float get_float(int i) const noexcept;
    double get_double(int i) const noexcept;

    // ------------------------------------------------------------------
    // Setting type, header words, texts and elements (eq_data_set.cpp)
    // ------------------------------------------------------------------

    // Clears the value and stores the code (not validated); codes of 1000
    // and up get their element array.
    void set_type(int code);

    // Header words; the value itself stays.
    void mpnum(long long number) noexcept { block_->event_id = static_cast<std::uint64_t>(number); }
    void set_event_id(EventId id) noexcept { mpnum(id.value()); }
    void set_timestamp(Timestamp t) noexcept;
    // Seconds with microseconds 0; 0 stands for the current second.
    void time(long seconds) noexcept;
    // Both as given; seconds 0 stands for the current time (the
    // microseconds given are then ignored).
    void time(long seconds, int microseconds) noexcept;
    // Error code in bits 0-15; clears the extended error.
    void error(int code) noexcept { block_->error = code & 0xFFFF; }
    // Error code, and the text becomes the value (STRING or TEXT).
    void error(int code, const std::string& text);
    // Error code and extended error (bits 16-29; higher bits of `extended`
    // are dropped), and the text becomes the value.
    void xerror(int code, int extended, const std::string& text);

    // The text as STRING (up to 79 characters) or TEXT (80 and more, at
    // most 0x7FFFFF kept); a TEXT value stays TEXT for short texts too.
    void set(tovik::string_view text);
    // The characters up to the first zero; null is the empty text.
    void set(const char* text);

    // Scalars: the value is cleared and takes the type of the argument.
    void set(bool value);
    int set_bool(int value);  // BOOL 1 for non-zero; returns 1
    void set(short value);
    void set(unsigned short value);
    void set(int value);
    void set(unsigned int value);
    void set(long long value);
    void set(unsigned long long value);
    void set(float value);
    void set(double value);

    // Element i of the current array (a NULL value becomes the array type
    // of the argument), member i of a USTR record or of element 0 of
    // A_USTR / A_XYZS. Throws std::out_of_range for an index outside the
    // array's room and varim::Error for a type without elements to set.
    void set(bool value, int i) { set_element_in_array(value, i); }
    void set(short value, int i) { set_element_in_array(value, i); }
    void set(unsigned short value, int i) { set_element_in_array(value, i); }
    void set(int value, int i) { set_element_in_array(value, i); }
    void set(unsigned int value, int i) { set_element_in_array(value, i); }
    void set(long long value, int i) { set_element_in_array(value, i); }
    void set(unsigned long long value, int i) { set_element_in_array(value, i); }
    void set(float value, int i) { set_element_in_array(value, i); }
    void set(double value, int i) { set_element_in_array(value, i); }

    // T: bool, short, unsigned short, int, unsigned int, long long,
    // unsigned long long, float, double.
    template <typename T>
    void set_element_in_array(T value, int i);

    // Sets the element count (byte count, text length) of an array-like
    // value, cut to the type's bound. Returns 1, or 0 when the type has no
    // resizable count or the request cannot be met (a negative count, an
    // IMAGE that would grow, thumbnails beyond their buffer). Storage that
    // cannot hold the new count is grown first, keeping the elements.
    int length(int n);

    // ------------------------------------------------------------------
    // Compound records and key lists (eq_data_records.cpp)
    // ------------------------------------------------------------------

    // Single records: the value is cleared and takes the record's type.
    void set(const TDS& record);
    void set(long time, float data, unsigned char status);
    void set(const XY& record);
    void set(float x, float y);
    void set(const IIII& record);
    void set(int int1, int int2, int int3, int int4);
    void set(const IFFF& record);
    void set(int int1, float float1, float float2, float float3);
    void set(const TTII& record);
    void set(long time1, long time2, int int1, int int2);
    // The text is read up to its first zero, at most 79 characters.
    void set(const USTR& record);
    void set(const UniversalString& ustr);
    // At most 0xFFFFFF characters and a terminating zero.
    void set_xml(const std::string& text);

    // Single records, reading. Pointers are null and the int forms return
    // 0 (out-parameters untouched) for another type; null out-pointers are
    // skipped.
    TDS* get_tds() const noexcept;
    int get_tds(long* time, float* data, unsigned char* status) const noexcept;
    XY* get_xy() const noexcept;
    int get_xy(float* x, float* y) const noexcept;
    IIII* get_iiii() const noexcept;
    // Also the first four elements of A_INT, A_FLOAT and A_DOUBLE
    // (truncated toward zero); 0 when there are fewer.
    int get_iiii(int* int1, int* int2, int* int3, int* int4) const noexcept;
    IFFF* get_ifff() const noexcept;
    // Also the first four elements of A_FLOAT, A_INT and A_DOUBLE.
    int get_ifff(int* int1, float* float1, float* float2, float* float3) const noexcept;
    TTII* get_ttii() const noexcept;
    // Also the first four elements of A_INT.
    int get_ttii(long* time1, long* time2, int* int1, int* int2) const noexcept;
    char* get_xml() const noexcept;
    // USTR, or element 0 of a non-empty A_USTR; throws varim::Error else.
    UniversalString get_universal_string() const;

    // Record arrays: element i is set, the count grows to i + 1 when
    // needed. Throws std::out_of_range for i outside 0..1999 (A_TDS),
    // 0..8191 (A_XY), 0..7999 (A_USTR), 0..999 (A_XYZS). A value of
    // another type becomes the array type.
    void set(const TDS& record, int i);
    void set(long time, float data, unsigned char status, int i);
    void set(const XY& record, int i);
    void set(float x, float y, int i);
    // The text is cut to 79 characters.
    void set(const USTR& record, int i);
    void set(const UniversalString& ustr, int i);
    void set(int int1, float float1, float float2, long time, const std::string& text, int i);
    // The location is cut to 63 characters.
    void set(const XYZS& record, int i);
    void set_xyzs(int status, float x, float y, float z, const char* location, int i);

    // Record arrays, reading element i (0 <= i < count); null or 0 else.
    TDS* get_tds(int i) const noexcept;
    int get_tds(long* time, float* data, unsigned char* status, int i) const noexcept;
    XY* get_xy(int i) const noexcept;
    int get_xy(float* x, float* y, int i) const noexcept;
    USTR* get_ustr(int i) const noexcept;
    // Hands out the pointer to the stored text.
    int get_ustr(int* int1, float* float1, float* float2, long* time, char** text, int i) const noexcept;
    XYZS* get_xyzs(int i) const noexcept;
    // Hands out the pointer to the stored location.
    int get_xyzs(int* status, float* x, float* y, float* z, char** location, int i) const noexcept;
    // Element i of an A_USTR; throws varim::Error for another type and
    // std::out_of_range for i outside the elements.
    UniversalString get_universal_string(int i) const;

    // KEYVAL key list: up to 1000 entries "key:value" of at most 1000
    // bytes with the terminating zero. A stored key matches every given
    // key that begins with it; the first matching entry wins.
    //
    // Adds or replaces (value given) or removes (value null; the last entry
    // moves into the freed slot) the entry of `key`. Returns 0 for a null
    // key, a removal without match, a full list, or a key of more than 998
    // characters (no room for the colon). A long value is cut to fit.
    int set_val(const char* key, const char* value);
    // The slot of the entry matching `key`, or -1.
    int find_key(const char* key) const noexcept;
    // Removes all entries; 0 for another type.
    int clear_keys() noexcept;
    // A new[] array of new[] key texts (the caller releases them) and its
    // size; null and 0 for an empty list.
    int get_keys(char*** keys, int* count) const;
    // Copies the value part of the matching entry (at most size - 1
    // characters, zero-terminated); without match the destination becomes
    // empty and 0 is returned.
    int get_val(const char* key, char* destination, int size) const noexcept;

    // ------------------------------------------------------------------
    // Spectra and multi-dimensional arrays (eq_data_spectrum.cpp)
    // ------------------------------------------------------------------

    // Makes the value a SPECTRUM: `count` floats (cut to 0x600000; a
    // negative count is 0) copied from `data`, zeros when `data` is null;
    // the comment cut to 79 characters (null is empty); time 0 stands for
    // the current second.
    void set(const char* comment, long time, float x_start, float x_step, unsigned int status,
             const float* data, int count);
    // The same with the record's members; its comment is read up to its
    // first zero, its comment length is not consulted.
    void set(const SPECTRUM& spectrum);
    // Makes the value a GSPECTRUM as the SPECTRUM setter does; the
    // statistics mask, the statistics and the timing parameters become 0.
    void set(unsigned int id, int groups, int group_size, float group_inc, const char* comment, long time,
             float x_start, float x_step, unsigned int status, const float* data, int count);
    // The GSPECTRUM setter with the record's members, then its statistics
    // mask, statistics and timing parameters.
    void set(const GSPECTRUM& spectrum);

    // Hands out the members of a SPECTRUM or GSPECTRUM (pointers into the
    // value; null out-pointers are skipped). Returns 1 for SPECTRUM, 2 for
    // GSPECTRUM, 0 for other types.
    int get_spectrum(char** comment, int* comment_length, long* time, float* x_start, float* x_step,
                     unsigned int* status, float** data, int* count) const noexcept;
    // Without a destination (null or size 0): the stored comment pointer.
    // Otherwise the destination is cleared and receives at most size - 1
    // characters of the comment; returns it. Null for other types.
    char* get_spec_comm(char* destination, unsigned long size) const noexcept;
    // The identifier: a SPECTRUM keeps it in its status word.
    int get_spec_id(unsigned int* id) const noexcept;
    int set_spec_id(unsigned int id) noexcept;
    // GSPECTRUM: the statistics mask, and 32 floats: the 24 statistics
    // followed by 8 zeros, the size of the statistics block callers keep
    // (null pointers skipped).
    int get_spec_statistics(unsigned int* mask, float* statistics) const noexcept;
    int set_spec_statistics(unsigned int mask, const float* statistics) noexcept;
    // GSPECTRUM: selector 0 reads/writes the statistics mask and the 24
    // statistics floats, any other selector the 8 timing-parameter ints.
    int get_spec_extras(int selector, void* destination, unsigned int* mask) const noexcept;
    int set_spec_extras(int selector, const void* source, unsigned int mask) noexcept;
    // GSPECTRUM: groups, group size and group increment.
    int get_spec_groups(int* groups, int* group_size, float* group_inc) const noexcept;
    int set_spec_groups(int groups, int group_size, float group_inc) noexcept;

    // Shapes the value as MDA_FLOAT (MDA_DOUBLE) with room for 0x80000
    // elements. With 1 to 6 sizes their product becomes the data count;
    // a product above 524288 throws varim::Error "Maximum size of
    // multidimensional array exceeded: <product> > 524288", a negative
    // size throws varim::Error as well. A non-null comment replaces the
    // stored one; unless `fill` is the largest finite float (double), every
    // element up to the data count becomes `fill`. A value that already is
    // a fully sized array of the type keeps its shape, data and comment
    // where the call does not change them.
    void set_dims(const int* sizes, int dimension_count, const char* comment, float fill);
    void set_dimsd(const int* sizes, int dimension_count, const char* comment, double fill);
    // One element of an MDA_FLOAT or MDA_DOUBLE value (row-major, first
    // index most significant). Throws varim::Error for a count below 1, a
    // null pointer or another type, std::out_of_range "Invalid indexing in
    // multi-dimensional float array" for indices that address no element.
    void set(const int* indices, int index_count, float value);
    void set(const int* indices, int index_count, double value);
    // One element of an MDA value, or with one index of SPECTRUM,
    // GSPECTRUM, A_FLOAT, A_TDS (data), A_INT, A_DOUBLE, A_SHORT, A_USHORT
    // or A_UINT, converted; 0 when nothing is addressed.
    int get(int* indices, int index_count, float* value) const noexcept;
    int get(int* indices, int index_count, double* value) const noexcept;
    // The shape: number of dimensions and sizes (each written when its
    // pointer is not null), and for spectra and MDA values the comment
    // (at most comment_size - 1 characters, terminated). Returns 1.
    int get_dims(int* sizes, int* dimension_count, char* comment, int comment_size) const noexcept;

    // ------------------------------------------------------------------
    // Byte arrays, images and thumbnails (eq_data_image.cpp)
    // ------------------------------------------------------------------

    // Makes the value A_BYTE with width * height bytes (cut to 0x2000000)
    // copied from `bytes` (zeros when null). Returns 1, or 0 (value
    // unchanged) for a negative width or height or a product beyond int.
    int set_byte(int width, int height, int x_offset, int y_offset, int options, const unsigned char* bytes);
    // A_BYTE of `length` bytes (cut to 0x2000000), width `length`, height
    // 1, offsets and options 0. Returns 1.
    int set_byte(unsigned long length, const unsigned char* bytes);
    // Byte i (0 to 255) of an A_BYTE value; 0 outside the bytes.
    int get_byte(int i) const noexcept;
    // A_BYTE: byte count and pointer (null out-pointers skipped).
    int get_byte(int* count, unsigned char** bytes) const noexcept;
    int get_byte(int* width, int* height, int* x_offset, int* y_offset, int* options,
                 unsigned char** bytes) const noexcept;

    // Stores `length` pixel bytes (cut to 0x2000000) with a header. An
    // image at least as large is overwritten in place (a null header keeps
    // the stored one; comment, time stamp and status stay). Otherwise the
    // image is rebuilt: a header is required, the comment of a previous
    // image is kept, and with PreserveTimestampAndEventId::yes its time
    // stamp and status too (the value's own time becomes the image time).
    // Returns 1, or 0 for a negative length or a missing header.
    int set_image(const unsigned char* pixels, int length, IMH* header, PreserveTimestampAndEventId preserve);
    // IMAGE with pixels: replaces the header.
    int set_image_header(const IMH& header) noexcept;
    // IMAGE with pixels: the comment, cut to 79 characters.
    int set_image_comm(const char* comment);
    // IMAGE: the image time stamp and status; the value's own time becomes
    // the same instant.
    int set_image_timestamp_and_status(Timestamp timestamp, int status) noexcept;
    // IMAGE with pixels: pixel pointer, byte count and a copy of the header
    // (when `header` is not null); returns 1. Otherwise null, 0 and 0.
    int get_image(unsigned char** pixels, int* length, IMH* header) const noexcept;
    int get_image_header(IMH* header) const noexcept;
    // Throw varim::Error for a value that is not IMAGE.
    int get_image_status() const;
    Timestamp get_image_timestamp() const;
    int get_image_timestamp_and_status(long* seconds, long* microseconds, int* status) const noexcept;
    // IMAGE with pixels: at most size - 1 characters of the comment,
    // terminated; 0 without destination or for another type.
    int get_image_comm(char* destination, unsigned long size) const noexcept;

    // Stores element i (0 to 9999) of an A_THUMBNAIL array; the count grows
    // to i + 1 when needed (elements skipped over are zeroed). A value of
    // another type becomes an empty A_THUMBNAIL first.
    int set_thumbnail(const THUMBNAIL& record, int i);
    int set_thumbnail(const THUMBNAIL* record, int i);
    // A_THUMBNAIL, 0 <= i < count: copies element i.
    int get_thumbnail(THUMBNAIL* record, int i) const noexcept;

    // ------------------------------------------------------------------
    // Time-stamped arrays (eq_data_ts.cpp)
    // ------------------------------------------------------------------

    // Writes element `index` (0 to the type's maximum count - 1: 8191, or
    // 999 for A_TS_USTR, 127 for A_TS_XML and A_TS_SPECTRUM, 63 for
    // A_TS_GSPECTRUM) of a value that has a time-stamped type; `value`
    // points to a value of the element type (a zero-terminated text for
    // A_TS_STRING, cut to 79 characters; a record for the record types,
    // whose texts and float arrays are copied). The count grows to
    // index + 1 when needed; elements skipped over are zeroed. Returns 1,
    // or 0 (nothing changed) for a null value, another type or an index
    // outside the room.
    int set_tsd(unsigned int seconds, unsigned short milliseconds, unsigned short status, void* value, int index);
    // Reads element `index` (0 <= index < count); null out-pointers are
    // skipped. Texts go into the caller's buffers: A_TS_STRING needs 80
    // bytes; USTR and XML texts take at most the record's stated length
    // (terminated; a USTR text pointer with a stated length of 0 receives
    // the terminator alone), XYZS locations 64 bytes, spectrum comments 80
    // bytes; a spectrum's floats at most the record's stated data count
    // (none for 0). The length or count returned is the stored one, so a
    // caller learns the room the whole element needs. A record
    // without a text or data pointer receives the pointer to the stored one
    // (XML texts and spectrum data). Returns 1, or 0 for another type or an
    // index outside the elements.
    int get_tsd(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status, void* value,
                int index) const;

    // Typed pairs: a setter first makes the value its type (elements of
    // another type are dropped), then calls set_tsd; a getter returns 0
    // for another type, else get_tsd's result.
    int set_ts_bool(unsigned int seconds, unsigned short milliseconds, unsigned short status, bool value, int index);
    int set_ts_short(unsigned int seconds, unsigned short milliseconds, unsigned short status, short value,
                     int index);
    int set_ts_ushort(unsigned int seconds, unsigned short milliseconds, unsigned short status,
                      unsigned short value, int index);
    int set_ts_int(unsigned int seconds, unsigned short milliseconds, unsigned short status, int value, int index);
    int set_ts_uint(unsigned int seconds, unsigned short milliseconds, unsigned short status, unsigned int value,
                    int index);
    int set_ts_long(unsigned int seconds, unsigned short milliseconds, unsigned short status, long long value,
                    int index);
    int set_ts_ulong(unsigned int seconds, unsigned short milliseconds, unsigned short status,
                     unsigned long long value, int index);
    int set_ts_float(unsigned int seconds, unsigned short milliseconds, unsigned short status, float value,
                     int index);
    int set_ts_double(unsigned int seconds, unsigned short milliseconds, unsigned short status, double value,
                      int index);
    int set_ts_str(unsigned int seconds, unsigned short milliseconds, unsigned short status, const char* value,
                   int index);
    int set_ts_ustr(unsigned int seconds, unsigned short milliseconds, unsigned short status, USTR* value,
                    int index);
    int set_ts_xml(unsigned int seconds, unsigned short milliseconds, unsigned short status, XML* value, int index);
    int set_ts_xy(unsigned int seconds, unsigned short milliseconds, unsigned short status, XY* value, int index);
    int set_ts_iiii(unsigned int seconds, unsigned short milliseconds, unsigned short status, IIII* value,
                    int index);
    int set_ts_ifff(unsigned int seconds, unsigned short milliseconds, unsigned short status, IFFF* value,
                    int index);
    int set_ts_xyzs(unsigned int seconds, unsigned short milliseconds, unsigned short status, XYZS* value,
                    int index);
    int set_ts_spect(unsigned int seconds, unsigned short milliseconds, unsigned short status, SPECTRUM* value,
                     int index);
    int set_ts_gspect(unsigned int seconds, unsigned short milliseconds, unsigned short status, GSPECTRUM* value,
                      int index);

    int get_ts_bool(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status, bool* value,
                    int index) const;
    int get_ts_short(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status, short* value,
                     int index) const;
    int get_ts_ushort(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status,
                      unsigned short* value, int index) const;
    int get_ts_int(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status, int* value,
                   int index) const;
    int get_ts_uint(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status,
                    unsigned int* value, int index) const;
    int get_ts_long(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status,
                    long long* value, int index) const;
    int get_ts_ulong(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status,
                     unsigned long long* value, int index) const;
    int get_ts_float(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status, float* value,
                     int index) const;
    int get_ts_double(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status, double* value,
                      int index) const;
    int get_ts_str(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status, char* value,
                   int index) const;
    int get_ts_ustr(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status, USTR* value,
                    int index) const;
    int get_ts_xml(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status, XML* value,
                   int index) const;
    int get_ts_xy(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status, XY* value,
                  int index) const;
    int get_ts_iiii(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status, IIII* value,
                    int index) const;
    int get_ts_ifff(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status, IFFF* value,
                    int index) const;
    int get_ts_xyzs(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status, XYZS* value,
                    int index) const;
    int get_ts_spect(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status,
                     SPECTRUM* value, int index) const;
    int get_ts_gspect(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status,
                      GSPECTRUM* value, int index) const;

    // ------------------------------------------------------------------
    // Parsing text into the value (eq_data_parse.cpp)
    // ------------------------------------------------------------------

    // Fills the value from text according to its current type, which stays:
    // a number for scalars (signed integers also in 0x-hex and 0-octal), the
    // members of XY, IIII, IFFF and TTII, the text of STRING (79
    // characters) and TEXT (leading blanks and tabs dropped), numbers
    // separated by white space into elements 0, 1, ... of a plain numeric
    // array (the count never shrinks; reading stops at the first token
    // that is no number), and element 0 of A_USTR and A_XYZS from their
    // text forms. Returns 1 on success. Other types are emptied where
    // length(0) can, and give 0. A null text counts as empty. Throws
    // std::out_of_range for more numbers than the array holds (the
    // elements before stay).
    int set_from_string(const char* text);

    // ------------------------------------------------------------------
    // Conversion to and from Structure (varim/structured/)
    // ------------------------------------------------------------------

    // The value as a structure of named, typed fields (time stamp, error
    // and event number are not part of it). With Owning::no large arrays
    // and texts are viewed, not copied: the result is valid only while
    // this value lives unchanged. Throws varim::Error for a data type
    // without a layout and for inconsistent byte-array or MDA shapes.
    Structure get_structure(Owning owning) const;

    // Makes the value the data type `type` built from a structure of the
    // layout get_structure() gives; fields are taken by position and exact
    // element type. Keeps time stamp, error and event number (NULL clears
    // them, IMAGE takes the image's time). Throws varim::Error for a
    // structure that does not fit; checks come before the value changes.
    void set(const Structure& structure, VarimDataTypeId type);

private:
    // ------------------------------------------------------------------
    // Shared internals for all topics (eq_data_core.cpp)
    // ------------------------------------------------------------------

    // Releases the per-element allocations of the current value, unless
    // they are not ours (buffer_not_owned_).
    void release_element_allocations() noexcept;

    // "The value is cleared": per-element allocations released and the
    // value union zeroed; the type code and the payload buffer stay.
    void clear_value() noexcept;

    // Room in bytes that alloc_array() reserves for a code of 1000 and up.
    static std::uint64_t element_array_room(int code) noexcept;

    // Moves the current value into a buffer of this object that holds at
    // least n bytes, keeping the value (extend_space; add_from when the
    // value lives in lent memory).
    void relocate_value(std::uint64_t n);

    // ------------------------------------------------------------------
    // Internals of resizing, record arrays and key lists
    // (eq_data_set.cpp, eq_data_records.cpp)
    // ------------------------------------------------------------------

    // Whether `bytes` bytes from `p` lie inside the payload buffer.
    bool in_buffer(const void* p, std::uint64_t bytes) const noexcept;

    // Whether `bytes` bytes from `p` lie inside the kept memory.
    bool in_kept(const void* p, std::uint64_t bytes) const noexcept;

    // An array at `array` in the payload buffer changes from `old_bytes` to
    // `new_bytes` without writing the gained part: gained bytes the value
    // never wrote become zero, the others keep what they hold.
    void count_changed(const void* array, std::uint64_t old_bytes, std::uint64_t new_bytes) noexcept;

    // length(n) of a SPECTRUM or GSPECTRUM, n already cut to the bound.
    void resize_spectrum(std::uint32_t n);

    // Moves the A_USTR or A_XYZS elements into a buffer with the array's
    // full room and text slots, keeping their texts.
    void move_records_to_full_room();

    // Releases the element allocations of elements first..count-1 of a
    // type whose elements own them (time-stamped texts, KEYVAL).
    void release_elements_from(std::uint32_t first) noexcept;

    // Makes the value the record array `code` (A_TDS, A_XY, A_USTR, A_XYZS)
    // whose elements live at the start of a buffer of at least `room`
    // bytes; returns that buffer. A smaller buffer is replaced and the
    // array restarts empty.
    char* prepare_record_array(int code, std::uint64_t room);

    // Whether the KEYVAL entry texts belong to this object.
    bool owns_entry_texts() const noexcept;

    // ------------------------------------------------------------------
    // Internals of spectra, MDA values, images and time-stamped arrays
    // (eq_data_spectrum.cpp, eq_data_image.cpp, eq_data_ts.cpp)
    // ------------------------------------------------------------------

    // Makes the buffer hold at least n bytes and puts `bytes` bytes from
    // `source` at its start (zeros for a null source). The source may lie
    // in the current buffer: a replaced buffer is released only after the
    // copy. A replaced buffer leaves the union to the caller.
    char* take_space(std::uint64_t n, const void* source, std::size_t bytes);

    // The SPECTRUM and GSPECTRUM setter for `code`.
    void store_spectrum(int code, const char* comment, long time, float x_start, float x_step,
                        unsigned int status, const float* data, int count);

    // set_dims / set_dimsd for element type T (float or double).
    template <typename T>
    void shape_mda(const int* sizes, int dimension_count, const char* comment, T fill);

    // The element setter of MDA values with a value of type T.
    template <typename T>
    void set_mda_element(const int* indices, int index_count, T value);

    // Makes the element array of a time-stamped value live at the start of
    // this object's buffer with room for the type's maximum count, keeping
    // the elements (a lent array is copied over).
    void ensure_ts_storage();

    // Makes the value a KEYVAL whose 1000 entries live in this object's
    // buffer, keeping the entries it has.
    void ensure_keyval_storage();

    char* buffer_ = nullptr;              // payload buffer (new[]), or null
    EqDataBlock* block_ = nullptr;        // current block
    std::unique_ptr<EqDataBlock> owned_block_;  // the block this object allocated
    bool buffer_not_owned_ = false;
    std::uint64_t capacity_ = 0;          // size of buffer_ in bytes
    // Bytes from the start of buffer_ that may hold what the value wrote;
    // past them (and past every count) the buffer holds what the allocator
    // left, which must never become an element (count_changed).
    std::uint64_t written_ = 0;
    // Memory of someone else's that the value may point into (keep).
    std::shared_ptr<void> kept_;
    const char* kept_begin_ = nullptr;
    std::uint64_t kept_size_ = 0;
};

// ----------------------------------------------------------------------
// Conversion to and from Structure (varim/structured/)
// ----------------------------------------------------------------------

// The element array of the value viewed as T (length() elements), for the
// types whose elements have T's width: 8 bits STRING, TEXT, XML (with the
// terminating zero), USTR, A_BYTE, IMAGE; 16 bits A_SHORT, A_USHORT;
// 32 bits A_INT, A_BOOL, A_UINT; 64 bits A_LONG, A_ULONG; float SPECTRUM,
// GSPECTRUM, A_FLOAT, MDA_FLOAT; double A_DOUBLE, MDA_DOUBLE. Empty for
// other types or a missing array.
template <typename T>
tovik::span<T> get_span_from_eqdata(EqData& data);

}  // namespace varim
