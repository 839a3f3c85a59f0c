// Setting the type, the header words, texts, scalars and array elements of
// an EqData, and resizing array values.

#include "varim/values/eq_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "tovik/string_utils.h"
#include "varim/values/eq_data_bounds.h"
#include "varim/values/eq_errors.h"

namespace varim {

namespace {

// Room of A_USTR and A_XYZS: all records, then one text slot per record.
constexpr std::uint64_t ustr_room = std::uint64_t{max_a_ustr} * (sizeof(USTR) + string_area_length);
constexpr std::uint64_t xyzs_room = std::uint64_t{max_a_xyzs} * (sizeof(XYZS) + location_area_length);
// The two sums fix the record sizes, the slot sizes and the element maxima together. A change to
// any of them that shifts a total stops the build here instead of moving the text slots silently.
static_assert(ustr_room == 960000 && xyzs_room == 96000);

// Element storage that the element setter of A_USTR and A_XYZS takes for
// the record of element 0 (and two more).
constexpr std::uint64_t single_record_room_ustr = 120;
constexpr std::uint64_t single_record_room_xyzs = 96;

// The element conversion: integers keep their low bits, floating values
// are truncated toward zero, doubles beyond the float range become
// infinities.
template <typename E, typename T>
E to_element(T v) noexcept
{
    return detail::convert<E>(v);
}

// Picks the array code that a value of type DATA_NULL takes on its first element write. The match
// is on the exact type, and the last branch takes whatever is left, which among the instantiations
// below is double.
template <typename T>
constexpr int array_type_of() noexcept
{
    if constexpr (std::is_same_v<T, bool>) return DATA_A_BOOL;
    else if constexpr (std::is_same_v<T, short>) return DATA_A_SHORT;
    else if constexpr (std::is_same_v<T, unsigned short>) return DATA_A_USHORT;
    else if constexpr (std::is_same_v<T, int>) return DATA_A_INT;
    else if constexpr (std::is_same_v<T, unsigned int>) return DATA_A_UINT;
    else if constexpr (std::is_same_v<T, long long>) return DATA_A_LONG;
    else if constexpr (std::is_same_v<T, unsigned long long>) return DATA_A_ULONG;
    else if constexpr (std::is_same_v<T, float>) return DATA_A_FLOAT;
    else return DATA_A_DOUBLE;
}

bool index_below(int i, std::uint32_t n) noexcept
{
    // The sign is tested before the cast, so a negative index is refused whatever n is; the cast
    // alone would turn it into a large positive number.
    return i >= 0 && static_cast<std::uint32_t>(i) < n;
}

// The A_USTR or A_XYZS records of `from` in a new zeroed buffer with the
// array's full room; each text is copied into the slot of its record (a
// missing text stays missing).
template <typename R>
std::unique_ptr<char[]> records_in_full_room(const BoundedArray<R>& from, std::uint32_t max, std::uint32_t area,
                                             BoundedArray<char> R::*text)
{
    const std::size_t records = std::size_t{max} * sizeof(R);
    // make_unique zeroes the whole block. The terminators of the copied texts and the unused
    // records and slots rely on that, as nothing below writes them.
    auto fresh = std::make_unique<char[]>(records + std::size_t{max} * area);
    R* to = reinterpret_cast<R*>(fresh.get());
    // A missing array counts as empty and a count above max is cut, so the loop stays inside both
    // the records and their slots.
    const std::uint32_t n = from.val == nullptr ? 0 : std::min(from.len, max);
    for (std::uint32_t i = 0; i < n; ++i) {
        // The record is copied whole, including its pointer into the old storage. The lines below
        // then replace that pointer, so the source must stay alive until this function returns.
        to[i] = from.val[i];
        const BoundedArray<char>& t = from.val[i].*text;
        if (t.val == nullptr) {
            to[i].*text = {0, nullptr};
            continue;
        }
        char* slot = fresh.get() + records + std::size_t{i} * area;
        // The scan stops at the stated length or one byte before the slot ends, whichever comes
        // first. With an area of 80, an unterminated text of length 200 gives 79 characters and
        // the last byte stays zero.
        const std::size_t k = ::strnlen(t.val, std::min<std::uint32_t>(t.len, area - 1));
        if (k != 0)
            std::memcpy(slot, t.val, k);
        // The length counts the terminator, so an empty text becomes length 1 with a slot of its
        // own and remains distinct from a missing one.
        to[i].*text = {static_cast<std::uint32_t>(k + 1), slot};
    }
    // The text pointers already point into the block. Handing over the unique_ptr does not move
    // the memory, so they remain valid once the caller takes it as the new buffer.
    return fresh;
}

// Clears the records first..last-1 whose text is neither missing nor in
// its own slot of a full-room buffer: they hold stale bytes.
template <typename R>
void clear_stale_records(BoundedArray<R>& a, std::uint32_t first, std::uint32_t last, std::uint32_t max,
                         std::uint32_t area, BoundedArray<char> R::*text, const char* buffer,
                         std::uint64_t capacity) noexcept
{
    const std::size_t records = std::size_t{max} * sizeof(R);
    // Slots exist only when the records start the buffer and the capacity covers every record plus
    // every slot. In a smaller or foreign block no position counts as a slot, so only records with
    // a missing text are kept.
    const bool full = reinterpret_cast<const char*>(a.val) == buffer && capacity >= records + std::size_t{max} * area;
    for (std::uint32_t i = first; i < last; ++i) {
        R& r = a.val[i];
        const BoundedArray<char>& t = r.*text;
        const bool missing = t.val == nullptr && t.len == 0;
        // The pointer must equal the start of slot i exactly. A record that was filled earlier,
        // dropped by a shrink and is now gained again passes this test and keeps its numbers and
        // text.
        const bool in_slot = full && t.val == buffer + records + std::size_t{i} * area && t.len <= area;
        if (!missing && !in_slot)
            std::memset(static_cast<void*>(&r), 0, sizeof r);
    }
}

// Whether a text of records 0..old-1 lies in the bytes of records
// old..count-1.
template <typename R>
bool texts_within(const BoundedArray<R>& a, std::uint32_t old, std::uint32_t count,
                  BoundedArray<char> R::*text) noexcept
{
    // The addresses are compared as integers because a text may belong to another allocation,
    // where ordering raw pointers is not defined.
    const auto begin = reinterpret_cast<std::uintptr_t>(a.val + old);
    const auto end = reinterpret_cast<std::uintptr_t>(a.val + count);
    for (std::uint32_t i = 0; i < old; ++i) {
        const BoundedArray<char>& t = a.val[i].*text;
        const auto at = reinterpret_cast<std::uintptr_t>(t.val);
        // Both ranges exclude their end. If the gained records begin at 100, a text at 90 of
        // length 10 ends at 100 and does not touch them, while length 11 does. A present text of
        // length 0 counts as one byte.
        if (t.val != nullptr && at < end && at + std::max<std::uint32_t>(t.len, 1) > begin)
            return true;
    }
    return false;
}

}  // namespace

// ------------------------------------------------------------------------
// Type and header words

void EqData::set_type(int code)
{
    assign_type(code);
}

void EqData::set_timestamp(Timestamp t) noexcept
{
    auto [seconds, microseconds] = t.get_seconds_and_microseconds_since_epoch();
    // Before 1970 the remainder is negative; the block keeps 0..999999.
    if (microseconds < 0) {
        // One second is borrowed so that the sum stays the same: -1 s and -250000 us become -2 s
        // and 750000 us, which is still -1.25 s.
        seconds -= 1;
        microseconds += 1000000;
    }
    block_->time = seconds;
    block_->usec = static_cast<std::uint32_t>(microseconds);
}

void EqData::time(long seconds) noexcept
{
    // Zero stands for the current time, so the epoch itself cannot be set through this call. The
    // microseconds are cleared in both cases.
    block_->time = seconds != 0 ? seconds : Timestamp::now().to_time_t();
    block_->usec = 0;
}

void EqData::time(long seconds, int microseconds) noexcept
{
    // With zero seconds the given microseconds are ignored and the full current time is stored,
    // including its own fraction.
    if (seconds == 0) {
        set_timestamp(Timestamp::now());
        return;
    }
    block_->time = seconds;
    block_->usec = static_cast<std::uint32_t>(microseconds);
}

// The message becomes the value itself: whatever the value held before is replaced by a string, or
// by a text when the message is too long for a string.
void EqData::error(int code, const std::string& text)
{
    error(code);
    set(tovik::string_view(text));
}

void EqData::xerror(int code, int extended, const std::string& text)
{
    // The extended error has bits 16 to 29; bits 30 and 31 stay clear so
    // that the word reads back as written and never turns negative.
    const std::uint32_t word = (static_cast<std::uint32_t>(code) & 0xFFFFu) |
                               ((static_cast<std::uint32_t>(extended) & 0x3FFFu) << 16);
    // Code 5 with extended 3 is stored as 5 + 3 * 65536 = 196613. Bits of either argument outside
    // its field are dropped, so an extended value of 0x4001 is stored as 1.
    block_->error = static_cast<std::int32_t>(word);
    set(tovik::string_view(text));
}

// ------------------------------------------------------------------------
// Texts

void EqData::set(tovik::string_view text)
{
    const std::size_t length = text.size();
    int code = type();
    // A string or text value keeps its type for now and is overwritten in place. Any other type is
    // cleared first and becomes a string.
    if (code != DATA_STRING && code != DATA_TEXT) {
        clear_value();
        block_->data.type = code = DATA_STRING;
    }
    std::uint32_t n;
    std::uint64_t room;
    // The string area must also hold the terminator, so a text as long as the area no longer fits
    // and the value turns into DATA_TEXT, even if it was a string before.
    if (length >= string_area_length) {
        clear_value();
        block_->data.type = DATA_TEXT;
        // The limit includes the terminator. A longer text is cut to text_max_length - 1
        // characters without an error.
        n = static_cast<std::uint32_t>(std::min<std::size_t>(length + 1, text_max_length));
        room = n;
    } else {
        n = static_cast<std::uint32_t>(length + 1);
        // A string takes its full area however short it is, so later short strings fit the same
        // room. A value that is already DATA_TEXT stays so and asks only for the bytes it needs.
        room = code == DATA_STRING ? string_area_length : n;
    }
    const std::size_t copied = n - 1;
    const char* from = text.data();
    // A text taken from this very value must survive a new buffer.
    std::string kept;
    // The copy is made only when the source lies in the buffer and the buffer is too small for the
    // new room, since that is when alloc_space has to replace it. In the other cases the source is
    // read directly.
    if (copied != 0 && capacity_ < room && in_buffer(from, 1)) {
        kept.assign(from, copied);
        from = kept.data();
    }
    char* to = alloc_space(room);
    // The source may overlap the target when it is a part of this value's own text, hence memmove.
    // The test also avoids passing the null pointer of an empty view.
    if (copied != 0)
        std::memmove(to, from, copied);
    // The terminator is written after the move because it may land on source bytes. Setting
    // \"abcdef\" to its own tail \"cdef\" puts it at offset 4, where the \"e\" stood before.
    to[n - 1] = '\0';
    // The same member serves DATA_STRING and DATA_TEXT, and its length includes the terminator, so
    // an empty text has length 1.
    block_->data.u.d_string = {n, to};
}

// A null pointer is taken as an empty text, so the value still becomes a string instead of
// DATA_NULL.
void EqData::set(const char* text)
{
    set(text == nullptr ? tovik::string_view() : tovik::string_view(text));
}

// ------------------------------------------------------------------------
// Scalars

void EqData::set(bool value)
{
    // The value is cleared while the block still carries the old type, which tells what the union
    // holds. The new type and member are written afterwards, and the other scalar setters keep the
    // same order.
    clear_value();
    block_->data.type = DATA_BOOL;
    block_->data.u.d_bool = value ? 1 : 0;
}

// The comparison selects the bool overload; passing the int on directly would store a DATA_INT.
// The result is 1 for every argument.
int EqData::set_bool(int value)
{
    set(value != 0);
    return 1;
}

void EqData::set(short value)
{
    clear_value();
    block_->data.type = DATA_SHORT;
    block_->data.u.d_short = value;
}

void EqData::set(unsigned short value)
{
    clear_value();
    block_->data.type = DATA_USHORT;
    block_->data.u.d_ushort = value;
}

void EqData::set(int value)
{
    clear_value();
    block_->data.type = DATA_INT;
    block_->data.u.d_int = value;
}

void EqData::set(unsigned int value)
{
    clear_value();
    block_->data.type = DATA_UINT;
    block_->data.u.d_uint = value;
}

void EqData::set(long long value)
{
    clear_value();
    block_->data.type = DATA_LONG;
    block_->data.u.d_long = value;
}

void EqData::set(unsigned long long value)
{
    clear_value();
    block_->data.type = DATA_ULONG;
    block_->data.u.d_ulong = value;
}

void EqData::set(float value)
{
    clear_value();
    block_->data.type = DATA_FLOAT;
    block_->data.u.d_float = value;
}

void EqData::set(double value)
{
    clear_value();
    block_->data.type = DATA_DOUBLE;
    block_->data.u.d_double = value;
}

// ------------------------------------------------------------------------
// Array elements

template <typename T>
void EqData::set_element_in_array(T value, int i)
{
    // Only an empty value takes its type from T. An existing array keeps its own type and the
    // argument is converted, so writing 2.9 into an A_INT stores 2.
    if (type() == DATA_NULL) {
        clear_value();
        block_->data.type = array_type_of<T>();
    }
    DataValue& u = block_->data.u;

    // Plain arrays take their full room on the first write, so that filling
    // element by element never reallocates.
    const auto plain = [&](auto& array, std::uint32_t max, auto store) {
        using E = std::remove_reference_t<decltype(*array.val)>;
        // The index is checked before storage is taken or moved, so a refused index leaves the
        // elements and the count as they were.
        if (!index_below(i, max))
            throw_index_out_of_range(i);
        const std::uint64_t room = std::uint64_t{max} * sizeof(E);
        if (array.val != nullptr && array.len != 0 && reinterpret_cast<char*>(array.val) != buffer_)
            relocate_value(room);  // elements held elsewhere move in first
        array.val = reinterpret_cast<E*>(alloc_space(room));
        const auto index = static_cast<std::uint32_t>(i);
        // A write past the end leaves a gap that must not show unwritten bytes. With 2 elements
        // and index 5, the range of elements 2 to 4 is passed on for zeroing, element 5 is stored
        // below and the count becomes 6.
        if (index > array.len)
            count_changed(array.val, std::uint64_t{array.len} * sizeof(E), std::uint64_t{index} * sizeof(E));
        if (index >= array.len)
            array.len = index + 1;
        array.val[i] = store(value);
    };
    // Builds the store function for one element type. The argument serves only to carry that type;
    // its value is not used.
    const auto as = [](auto tag) {
        using E = decltype(tag);
        return [](T v) { return to_element<E>(v); };
    };
    // Fixed-size data of spectra, images and multi-dimensional arrays.
    const auto fixed = [&](auto& data, auto store) {
        // These arrays do not grow by writing: the data must exist and the index must lie within
        // its present length.
        if (data.val == nullptr || !index_below(i, data.len))
            throw_index_out_of_range(i);
        data.val[i] = store(value);
    };
    // Maps the index to one of four members, each converted to its own type. The callers have
    // limited i to 0..3, so the default branch means 3.
    const auto set_member = [&](auto& m0, float& m1, float& m2, auto& m3) {
        switch (i) {
        case 0: m0 = to_element<std::remove_reference_t<decltype(m0)>>(value); break;
        case 1: m1 = to_element<float>(value); break;
        case 2: m2 = to_element<float>(value); break;
        default: m3 = to_element<std::remove_reference_t<decltype(m3)>>(value); break;
        }
    };

    switch (type()) {
    case DATA_A_FLOAT: plain(u.a_float, max_a_32, as(float{})); return;
    case DATA_A_INT: plain(u.a_int, max_a_32, as(std::int32_t{})); return;
    case DATA_A_UINT: plain(u.a_uint, max_a_32, as(std::uint32_t{})); return;
    case DATA_A_SHORT: plain(u.a_short, max_a_32, as(std::int16_t{})); return;
    case DATA_A_USHORT: plain(u.a_ushort, max_a_32, as(std::uint16_t{})); return;
    case DATA_A_LONG: plain(u.a_long, max_a_32, as(std::int64_t{})); return;
    case DATA_A_ULONG: plain(u.a_ulong, max_a_32, as(std::uint64_t{})); return;
    case DATA_A_DOUBLE: plain(u.a_double, max_a_double, as(double{})); return;
    case DATA_A_BOOL:
        // The argument is compared with zero rather than converted, so 0.5 counts as true;
        // truncation to an integer would have made it false.
        plain(u.a_bool, max_a_bool, [](T v) { return v != T{} ? 1 : 0; });
        return;
    case DATA_SPECTRUM: fixed(u.d_spectrum.data, as(float{})); return;
    case DATA_GSPECTRUM: fixed(u.d_gspectrum.data, as(float{})); return;
    case DATA_MDA_FLOAT: fixed(u.mda_float.data, as(float{})); return;
    case DATA_MDA_DOUBLE: fixed(u.mda_double.data, as(double{})); return;
    case DATA_IMAGE:
        // A pixel keeps the low eight bits of the truncated value: 300 is stored as 44 and -1 as
        // 255, with no clamping to the byte range.
        fixed(u.d_image.data, [](T v) { return static_cast<unsigned char>(to_element<int>(v) & 0xFF); });
        return;
    case DATA_USTR: {
        if (!index_below(i, 4))
            throw_index_out_of_range(i);
        USTR& r = u.d_ustr;
        set_member(r.int1, r.float1, r.float2, r.time);
        return;
    }
    case DATA_A_USTR:
    case DATA_A_XYZS: {
        // The member of element 0 chosen by the index; an empty array gets
        // a cleared element 0 first.
        if (!index_below(i, 4))
            throw_index_out_of_range(i);
        const bool ustr = type() == DATA_A_USTR;
        auto& array_len = ustr ? u.a_ustr.len : u.a_xyzs.len;
        const void* array_val = ustr ? static_cast<const void*>(u.a_ustr.val) : static_cast<const void*>(u.a_xyzs.val);
        // Elements held outside the buffer are moved in before alloc_space is called, because the
        // array pointer is then set to the buffer and the old records would be lost.
        if (array_val != nullptr && array_len != 0 && array_val != buffer_) {
            if (ustr)
                relocate_value(ustr_room);
            else
                relocate_value(xyzs_room);
        }
        char* storage = alloc_space(ustr ? single_record_room_ustr : single_record_room_xyzs);
        if (ustr) {
            u.a_ustr.val = reinterpret_cast<USTR*>(storage);
            // The cleared record gives the members not chosen by the index a value of zero and
            // leaves its text missing. An existing element 0 keeps its other members.
            if (u.a_ustr.len == 0) {
                u.a_ustr.len = 1;
                std::memset(static_cast<void*>(u.a_ustr.val), 0, sizeof(USTR));
            }
            USTR& r = u.a_ustr.val[0];
            set_member(r.int1, r.float1, r.float2, r.time);
        } else {
            u.a_xyzs.val = reinterpret_cast<XYZS*>(storage);
            if (u.a_xyzs.len == 0) {
                u.a_xyzs.len = 1;
                std::memset(static_cast<void*>(u.a_xyzs.val), 0, sizeof(XYZS));
            }
            XYZS& r = u.a_xyzs.val[0];
            switch (i) {
            case 0: r.status = to_element<std::int32_t>(value); break;
            case 1: r.x = to_element<float>(value); break;
            case 2: r.y = to_element<float>(value); break;
            default: r.z = to_element<float>(value); break;
            }
        }
        return;
    }
    default:
        // A scalar or a string is not turned into an array. Since only DATA_NULL takes a new type
        // above, the value is unchanged when this is thrown.
        throw Error(tovik::cat("Invalid type for array set operation: ", type_string(type())));
    }
}

// The template body is visible only in this source file, so other sources can link only against
// the nine instantiations listed here.
template void EqData::set_element_in_array<bool>(bool, int);
template void EqData::set_element_in_array<short>(short, int);
template void EqData::set_element_in_array<unsigned short>(unsigned short, int);
template void EqData::set_element_in_array<int>(int, int);
template void EqData::set_element_in_array<unsigned int>(unsigned int, int);
template void EqData::set_element_in_array<long long>(long long, int);
template void EqData::set_element_in_array<unsigned long long>(unsigned long long, int);
template void EqData::set_element_in_array<float>(float, int);
template void EqData::set_element_in_array<double>(double, int);

// ------------------------------------------------------------------------
// Resizing

namespace {

bool lies_within(const void* p, std::uint64_t bytes, const char* area, std::uint64_t size) noexcept
{
    if (p == nullptr || area == nullptr)
        return false;
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const auto b = reinterpret_cast<std::uintptr_t>(area);
    // The tests subtract instead of adding, so a huge byte count cannot wrap around. In an area of
    // 100 bytes, offset 90 admits 10 bytes but not 11, and offset 100 admits only an empty range.
    return a >= b && a - b <= size && bytes <= size - (a - b);
}

}  // namespace

bool EqData::in_buffer(const void* p, std::uint64_t bytes) const noexcept
{
    return lies_within(p, bytes, buffer_, capacity_);
}

bool EqData::in_kept(const void* p, std::uint64_t bytes) const noexcept
{
    return kept_ != nullptr && lies_within(p, bytes, kept_begin_, kept_size_);
}

void EqData::count_changed(const void* array, std::uint64_t old_bytes, std::uint64_t new_bytes) noexcept
{
    // Storage outside the buffer is left alone, as written_ describes only the buffer. The larger
    // of both counts must fit, otherwise nothing is zeroed or recorded.
    if (!in_buffer(array, std::max(old_bytes, new_bytes)))
        return;
    const auto start = static_cast<std::uint64_t>(static_cast<const char*>(array) - buffer_);
    // Bytes within the old count were written (or zeroed when gained).
    const std::uint64_t from = std::max(written_, start + old_bytes);
    // Going from 8 to 20 bytes at the buffer start with written_ at 0 zeroes bytes 8 to 19. After
    // a shrink to 4 bytes, growing to 20 again zeroes nothing, because written_ is already 20.
    const std::uint64_t end = start + new_bytes;
    if (end > from)
        std::memset(buffer_ + from, 0, end - from);
    // The mark never moves back here, so a shrink still records how far the old elements reached.
    written_ = std::max({written_, start + old_bytes, end});
}

// Returns 1 when the count was applied, also when it was cut to the type's maximum. It returns 0
// and changes nothing for a negative count, for a type without a length, and for thumbnails or
// images that cannot grow as asked.
int EqData::length(int n)
{
    if (n < 0)
        return 0;
    const auto wanted = static_cast<std::uint32_t>(n);
    const int code = type();
    DataValue& u = block_->data.u;

    // Arrays with a fixed room: storage is taken when there is none, and
    // storage that cannot hold the new count is replaced by the full room,
    // keeping the elements. Elements gained in fresh storage are zero;
    // elements gained inside storage that holds them keep what the value
    // wrote there before (a shrink, then a grow), else they are zero.
    const auto resize = [&](auto& array, std::uint32_t max, std::uint64_t room) {
        using E = std::remove_reference_t<decltype(*array.val)>;
        const std::uint32_t count = std::min(wanted, max);
        if (array.val == nullptr) {
            array.val = reinterpret_cast<E*>(alloc_space(room));
            std::memset(static_cast<void*>(array.val), 0, std::size_t{count} * sizeof(E));
        } else if (count > array.len && !in_buffer(array.val, std::uint64_t{count} * sizeof(E))) {
            // The old count is kept in the array until the elements have moved, and then marks
            // where the zeroed part begins.
            const std::uint32_t old = array.len;
            relocate_value(room);
            std::memset(static_cast<void*>(array.val + old), 0, std::size_t{count - old} * sizeof(E));
        } else {
            // Covers a shrink and growth within the buffer. A shrink of elements held elsewhere
            // also comes here and changes only the count.
            count_changed(array.val, std::uint64_t{array.len} * sizeof(E), std::uint64_t{count} * sizeof(E));
        }
        array.len = count;
    };

    // Record arrays whose elements keep their texts in slots of the buffer.
    const auto resize_records = [&](auto& array, std::uint32_t max, std::uint32_t area, auto text) {
        using R = std::remove_reference_t<decltype(*array.val)>;
        const std::uint32_t count = std::min(wanted, max);
        const std::uint32_t old = array.val == nullptr ? 0 : array.len;
        // Shrinking leaves records and texts in place, so a later growth can bring back the
        // records whose texts lie in their own slots.
        if (count <= old) {
            count_changed(array.val, std::uint64_t{old} * sizeof(R), std::uint64_t{count} * sizeof(R));
            array.len = count;
            return;
        }
        if (array.val == nullptr) {
            array.val = reinterpret_cast<R*>(alloc_space(std::uint64_t{max} * (sizeof(R) + area)));
            std::memset(static_cast<void*>(array.val), 0, std::size_t{count} * sizeof(R));
        } else if (!in_buffer(array.val, std::uint64_t{count} * sizeof(R)) ||
                   texts_within(array, old, count, text)) {
            // A text may sit right behind the records (a parsed element 0,
            // records received packed): the gained records would lie on it.
            // Each text moves to its own slot, the gained records come zeroed.
            move_records_to_full_room();
        } else {
            count_changed(array.val, std::uint64_t{old} * sizeof(R), std::uint64_t{count} * sizeof(R));
            // This follows count_changed because never-written records are zero by then and pass
            // as missing. What remains to be judged are bytes written earlier, which may be old
            // texts and not records.
            clear_stale_records(array, old, count, max, area, text, buffer_, capacity_);
        }
        array.len = count;
    };

    // Time-stamped arrays and KEYVAL: preallocated at their maximum.
    const auto resize_elements = [&](auto& array, std::uint32_t max) {
        using E = std::remove_reference_t<decltype(*array.val)>;
        const std::uint32_t count = std::min(wanted, max);
        if (array.val == nullptr)
            alloc_array();
        // Read after alloc_array, which may have just set up the array, so the comparison uses its
        // present count.
        const std::uint32_t old = array.len;
        if (count <= old) {
            // The texts are released before the count is lowered, because release_elements_from
            // reads the old count to find the dropped elements.
            release_elements_from(count);
            count_changed(array.val, std::uint64_t{old} * sizeof(E), std::uint64_t{count} * sizeof(E));
            array.len = count;
            return;
        }
        if (!in_buffer(array.val, std::uint64_t{count} * sizeof(E))) {
            relocate_value(element_array_room(code));
            // Owned texts of the gained elements are already missing.
            std::memset(static_cast<void*>(array.val + old), 0, std::size_t{count - old} * sizeof(E));
        } else {
            count_changed(array.val, std::uint64_t{old} * sizeof(E), std::uint64_t{count} * sizeof(E));
        }
        array.len = count;
    };

    switch (code) {
    // The room must hold the largest count the clamp allows. 0x100000 bytes are 262144 elements of
    // four bytes; the shorts get 0x80000 and the longs 0x200000 bytes for the same number.
    case DATA_A_FLOAT: resize(u.a_float, max_a_32, 0x100000); return 1;
    case DATA_A_INT: resize(u.a_int, max_a_32, 0x100000); return 1;
    case DATA_A_UINT: resize(u.a_uint, max_a_32, 0x100000); return 1;
    case DATA_A_SHORT: resize(u.a_short, max_a_32, 0x80000); return 1;
    case DATA_A_USHORT: resize(u.a_ushort, max_a_32, 0x80000); return 1;
    case DATA_A_LONG: resize(u.a_long, max_a_32, 0x200000); return 1;
    case DATA_A_ULONG: resize(u.a_ulong, max_a_32, 0x200000); return 1;
    case DATA_A_DOUBLE: resize(u.a_double, max_a_double, 0x100000); return 1;
    case DATA_A_BOOL: resize(u.a_bool, max_a_bool, 0x8000); return 1;
    case DATA_A_BYTE: resize(u.a_byte.data, bytes_max_length, bytes_max_length); return 1;
    case DATA_A_TDS: resize(u.a_tds, max_a_tds, 32000); return 1;
    case DATA_A_XY: resize(u.a_xy, max_a_bool, 0x10000); return 1;
    case DATA_A_USTR: resize_records(u.a_ustr, max_a_ustr, string_area_length, &USTR::string); return 1;
    case DATA_A_XYZS: resize_records(u.a_xyzs, max_a_xyzs, location_area_length, &XYZS::location); return 1;
    case DATA_A_THUMBNAIL: {
        BoundedArray<THUMBNAIL>& a = u.a_thumbnail;
        const std::uint32_t count = std::min(wanted, max_a_thumbnail);
        // An empty thumbnail array asks for exactly the records wanted, not for a maximum. Growing
        // from 3 to 5 later works only if the buffer happens to be large enough, but going through
        // length 0 starts afresh.
        if (a.len == 0) {
            char* storage = alloc_space(std::uint64_t{count} * sizeof(THUMBNAIL));
            a.val = reinterpret_cast<THUMBNAIL*>(storage);
            if (count != 0)
                std::memset(storage, 0, std::size_t{count} * sizeof(THUMBNAIL));
            a.len = count;
            return 1;
        }
        if (count <= a.len || in_buffer(a.val, std::uint64_t{count} * sizeof(THUMBNAIL))) {
            count_changed(a.val, std::uint64_t{a.len} * sizeof(THUMBNAIL), std::uint64_t{count} * sizeof(THUMBNAIL));
            a.len = count;
            return 1;
        }
        return 0;
    }
    case DATA_A_TS_BOOL: resize_elements(u.a_ts_bool, max_ts); return 1;
    case DATA_A_TS_INT: resize_elements(u.a_ts_int, max_ts); return 1;
    case DATA_A_TS_FLOAT: resize_elements(u.a_ts_float, max_ts); return 1;
    case DATA_A_TS_DOUBLE: resize_elements(u.a_ts_double, max_ts); return 1;
    case DATA_A_TS_LONG: resize_elements(u.a_ts_long, max_ts); return 1;
    case DATA_A_TS_STRING: resize_elements(u.a_ts_string, max_ts); return 1;
    case DATA_A_TS_XY: resize_elements(u.a_ts_xy, max_ts); return 1;
    case DATA_A_TS_IIII: resize_elements(u.a_ts_iiii, max_ts); return 1;
    case DATA_A_TS_IFFF: resize_elements(u.a_ts_ifff, max_ts); return 1;
    case DATA_A_TS_XYZS: resize_elements(u.a_ts_xyzs, max_ts); return 1;
    case DATA_A_TS_XML: resize_elements(u.a_ts_xml, max_ts_large); return 1;
    case DATA_A_TS_SPECTRUM: resize_elements(u.a_ts_spectrum, max_ts_large); return 1;
    case DATA_A_TS_USTR: resize_elements(u.a_ts_ustr, max_ts_ustr); return 1;
    case DATA_KEYVAL: resize_elements(u.keyval, max_ts_ustr); return 1;
    case DATA_A_TS_GSPECTRUM: resize_elements(u.a_ts_gspectrum, max_ts_gspectrum); return 1;
    case DATA_XML: {
        BoundedArray<char>& t = u.d_xml.text;
        const std::uint32_t count = std::min(wanted, xml_max_length);
        const std::uint32_t old = t.val == nullptr ? 0 : t.len;
        if (count <= old) {
            t.len = count;
            return 1;
        }
        // Gained bytes read as zeros, so the text stays terminated.
        if (t.val == nullptr) {
            char* text = alloc_space(std::uint64_t{count} + 1);
            std::memset(text, 0, std::size_t{count} + 1);
            t = {count, text};
            return 1;
        }
        // One byte more than the count is requested when the text has to move. If the buffer
        // already holds the count, the text stays where it is.
        if (!in_buffer(t.val, count))
            relocate_value(std::uint64_t{count} + 1);
        // All gained bytes are zeroed, including those that held text before a shrink, unlike the
        // plain arrays, which show their earlier contents again.
        std::memset(t.val + old, 0, count - old);
        t.len = count;
        return 1;
    }
    case DATA_IMAGE: {
        BoundedArray<unsigned char>& data = u.d_image.data;
        // The pixel data can only be shortened here, and a shortened image cannot be lengthened
        // again through this call.
        if (wanted > data.len)
            return 0;
        data.len = wanted;
        return 1;
    }
    case DATA_SPECTRUM:
    case DATA_GSPECTRUM:
        resize_spectrum(std::min(wanted, spectrum_max_length));
        return 1;
    default:
        return 0;
    }
}

void EqData::resize_spectrum(std::uint32_t n)
{
    const bool g = type() == DATA_GSPECTRUM;
    DataValue& u = block_->data.u;
    BoundedArray<float>& data = g ? u.d_gspectrum.data : u.d_spectrum.data;
    BoundedArray<char>& comment = g ? u.d_gspectrum.comment : u.d_spectrum.comment;
    const std::uint32_t e = data.val == nullptr ? 0 : data.len;
    // A shrink changes only the number of floats. The comment keeps its place, so it no longer
    // follows directly behind the last float.
    if (n <= e) {
        data.len = n;
        return;
    }

    // The comment text (at most 79 characters) is saved first: the old
    // area may overlap the floats gained.
    char saved[string_area_length] = {};
    if (comment.val != nullptr && comment.len != 0) {
        // The scan ends at 79 characters at most, and the zeroed array supplies the terminator
        // even if the comment had none.
        const std::size_t k = ::strnlen(comment.val, std::min(comment.len, string_area_length - 1));
        std::memcpy(saved, comment.val, k);
    }
    const std::uint32_t comment_len = std::min(comment.len, string_area_length);
    // The layout is the floats followed by a full comment area: 1000 floats take 4000 + 80 = 4080
    // bytes.
    const std::uint64_t needed = std::uint64_t{n} * sizeof(float) + string_area_length;

    float* floats;
    // Growing in place needs floats that already start the buffer, or none at all. From 1000 to
    // 1010 floats, the new ones cover bytes 4000 to 4039, where the comment stood, so only the
    // saved copy is used from here on.
    if ((data.val == nullptr || reinterpret_cast<char*>(data.val) == buffer_) && buffer_ != nullptr &&
        needed <= capacity_) {
        floats = reinterpret_cast<float*>(buffer_);
    } else {
        // The new block is filled before the old buffer is deleted, since the floats may lie in
        // it. If the allocation throws, the spectrum is still unchanged.
        auto fresh = std::make_unique<char[]>(needed);
        floats = reinterpret_cast<float*>(fresh.get());
        if (e != 0)
            std::memcpy(floats, data.val, std::size_t{e} * sizeof(float));
        delete[] buffer_;
        buffer_ = fresh.release();
        capacity_ = needed;
        written_ = needed;  // taken zeroed
    }
    // The gained floats are always set to zero, which also wipes the old comment bytes and any
    // floats left from before a shrink.
    std::fill(floats + e, floats + n, 0.0f);
    char* area = reinterpret_cast<char*>(floats + n);
    // The whole area is copied, not just the text, so no old bytes remain behind the terminator.
    std::memcpy(area, saved, string_area_length);
    data = {n, floats};
    comment = {comment_len, area};
}

void EqData::move_records_to_full_room()
{
    DataValue& u = block_->data.u;
    if (type() == DATA_A_USTR) {
        // The copy is completed while the old buffer still exists, because records and texts may
        // both lie in it. Deleting the buffer first would leave the copy reading freed memory.
        auto fresh = records_in_full_room(u.a_ustr, max_a_ustr, string_area_length, &USTR::string);
        // The count is cut in the same way as inside the copy, so it never names a record that was
        // not copied.
        const std::uint32_t n = u.a_ustr.val == nullptr ? 0 : std::min(u.a_ustr.len, max_a_ustr);
        delete[] buffer_;
        buffer_ = fresh.release();
        capacity_ = ustr_room;
        written_ = ustr_room;  // taken zeroed
        u.a_ustr = {n, reinterpret_cast<USTR*>(buffer_)};
    } else if (type() == DATA_A_XYZS) {
        auto fresh = records_in_full_room(u.a_xyzs, max_a_xyzs, location_area_length, &XYZS::location);
        const std::uint32_t n = u.a_xyzs.val == nullptr ? 0 : std::min(u.a_xyzs.len, max_a_xyzs);
        delete[] buffer_;
        buffer_ = fresh.release();
        capacity_ = xyzs_room;
        written_ = xyzs_room;  // taken zeroed
        u.a_xyzs = {n, reinterpret_cast<XYZS*>(buffer_)};
    }
}

void EqData::release_elements_from(std::uint32_t first) noexcept
{
    // Texts that belong to someone else are left untouched; the caller then merely lowers the
    // count.
    if (!owns_entry_texts())
        return;
    // A block that views the elements from `first` on lets the common
    // release do the work.
    EqDataBlock tail;
    // With everything zeroed, the tail shows a missing array unless the cut below fills it in, so
    // there is nothing to release when no element is dropped.
    std::memset(&tail, 0, sizeof tail);
    tail.data.type = type();
    const DataValue& u = block_->data.u;
    DataValue& t = tail.data.u;
    const auto cut = [&](const auto& from, auto& to) {
        // With 5 elements and first = 3, the tail starts at element 3 and has length 2. If first
        // is at or beyond the count, the tail stays empty.
        if (from.val != nullptr && from.len > first) {
            to.val = from.val + first;
            to.len = from.len - first;
        }
    };
    // The cases must match those in owns_entry_texts. A type named in only one of the two switches
    // would not have its dropped texts released when the buffer flag says not owned.
    switch (type()) {
    case DATA_A_TS_STRING: cut(u.a_ts_string, t.a_ts_string); break;
    case DATA_A_TS_USTR: cut(u.a_ts_ustr, t.a_ts_ustr); break;
    case DATA_A_TS_XML: cut(u.a_ts_xml, t.a_ts_xml); break;
    case DATA_A_TS_SPECTRUM: cut(u.a_ts_spectrum, t.a_ts_spectrum); break;
    case DATA_A_TS_XYZS: cut(u.a_ts_xyzs, t.a_ts_xyzs); break;
    case DATA_A_TS_GSPECTRUM: cut(u.a_ts_gspectrum, t.a_ts_gspectrum); break;
    case DATA_KEYVAL: cut(u.keyval, t.keyval); break;
    default: return;
    }
    free_eqdatablock_aux_allocations(&tail);
}

bool EqData::owns_entry_texts() const noexcept
{
    if (!buffer_not_owned_)
        return true;
    // Elements in this object's own buffer were filled by this object.
    const DataValue& u = block_->data.u;
    const void* elements = nullptr;
    switch (type()) {
    case DATA_A_TS_STRING: elements = u.a_ts_string.val; break;
    case DATA_A_TS_USTR: elements = u.a_ts_ustr.val; break;
    case DATA_A_TS_XML: elements = u.a_ts_xml.val; break;
    case DATA_A_TS_SPECTRUM: elements = u.a_ts_spectrum.val; break;
    case DATA_A_TS_XYZS: elements = u.a_ts_xyzs.val; break;
    case DATA_A_TS_GSPECTRUM: elements = u.a_ts_gspectrum.val; break;
    case DATA_KEYVAL: elements = u.keyval.val; break;
    default: break;
    }
    // The elements must begin exactly at the buffer start. Elements elsewhere, a missing array and
    // types without a case above all give false, so their texts are not released.
    return elements != nullptr && elements == buffer_;
}

}  // namespace varim
