// Time-stamped arrays of EqData: writing and reading one element with its
// time, milliseconds and status.

#include "varim/values/eq_data.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "varim/values/eq_data_bounds.h"

namespace varim {

namespace {

// Calls f(element array, maximum count) for a time-stamped code and returns
// its result; 0 for every other code.
template <typename U, typename F>
int visit_ts(int code, U& u, F&& f)
{
    // Each case hands f an array of a different element type, so f must be a generic callable that
    // returns int for each of them. A time-stamped code without a case here falls to the default,
    // and set_tsd and get_tsd then return 0 for it.
    switch (code) {
    case DATA_A_TS_BOOL: return f(u.a_ts_bool, max_ts);
    case DATA_A_TS_INT: return f(u.a_ts_int, max_ts);
    case DATA_A_TS_FLOAT: return f(u.a_ts_float, max_ts);
    case DATA_A_TS_DOUBLE: return f(u.a_ts_double, max_ts);
    case DATA_A_TS_LONG: return f(u.a_ts_long, max_ts);
    case DATA_A_TS_STRING: return f(u.a_ts_string, max_ts);
    case DATA_A_TS_USTR: return f(u.a_ts_ustr, max_ts_ustr);
    case DATA_A_TS_XML: return f(u.a_ts_xml, max_ts_large);
    case DATA_A_TS_XY: return f(u.a_ts_xy, max_ts);
    case DATA_A_TS_IIII: return f(u.a_ts_iiii, max_ts);
    case DATA_A_TS_IFFF: return f(u.a_ts_ifff, max_ts);
    case DATA_A_TS_SPECTRUM: return f(u.a_ts_spectrum, max_ts_large);
    case DATA_A_TS_XYZS: return f(u.a_ts_xyzs, max_ts);
    case DATA_A_TS_GSPECTRUM: return f(u.a_ts_gspectrum, max_ts_gspectrum);
    case DATA_A_TS_SHORT: return f(u.a_ts_short, max_ts);
    case DATA_A_TS_USHORT: return f(u.a_ts_ushort, max_ts);
    case DATA_A_TS_UINT: return f(u.a_ts_uint, max_ts);
    case DATA_A_TS_ULONG: return f(u.a_ts_ulong, max_ts);
    default: return 0;
    }
}

// Strips the reference and const that dereferencing val adds, so the lambdas get the bare element
// type that Incoming is specialised on.
template <typename A>
using element_of = std::remove_cv_t<std::remove_reference_t<decltype(*std::declval<A&>().val)>>;

// A heap copy of a caller's zero-terminated text, made before the element
// is touched (the text may be the element's own). A null text stays none.
struct TextCopy {
    // Owns the copy until store() hands it over, so an exception in between releases it.
    std::unique_ptr<char[]> text;
    std::uint32_t length = 0;

    explicit TextCopy(const char* source)
    {
        // None and empty stay distinct: null leaves length 0 and no buffer, while "" gives a
        // one-byte buffer and length 1.
        if (source == nullptr)
            return;
        const std::size_t n = std::strlen(source);
        // The length counts the terminator: "abc" has n = 3, takes 4 bytes and is stored with
        // length 4.
        text.reset(new char[n + 1]);
        std::memcpy(text.get(), source, n + 1);
        length = static_cast<std::uint32_t>(n + 1);
    }

    // Replaces an element's text, releasing the old one.
    void store(BoundedArray<char>& to) noexcept
    {
        // The old text must be null or come from new char[]. Ownership passes to the element here,
        // so store() is meant to run once per copy: a second run would delete the text just stored
        // and leave a length with a null pointer.
        delete[] to.val;
        to = {length, text.release()};
    }
};

// A heap copy of a spectrum's floats (at most the spectrum bound); a
// missing or empty array stays none.
struct FloatsCopy {
    // Same ownership scheme as TextCopy: held here until store() passes the array to the element.
    std::unique_ptr<float[]> data;
    std::uint32_t length = 0;

    explicit FloatsCopy(const BoundedArray<float>& source)
    {
        // A null array counts as 0 floats whatever length it states, and a longer one is cut to
        // the bound without an error.
        const std::uint32_t n = source.val == nullptr ? 0 : std::min(source.len, spectrum_max_length);
        if (n == 0)
            return;
        data.reset(new float[n]);
        std::memcpy(data.get(), source.val, std::size_t{n} * sizeof(float));
        length = n;
    }

    void store(BoundedArray<float>& to) noexcept
    {
        delete[] to.val;
        to = {length, data.release()};
    }
};

// Characters of a stored element text, never past its count.
std::size_t stored_chars(const BoundedArray<char>& t) noexcept
{
    // A text that fills its count without a terminator is still measured correctly: count 3
    // holding "abc" gives 3, as does count 4 holding "abc" and its zero.
    return t.val == nullptr ? 0 : ::strnlen(t.val, t.len);
}

// At most room - 1 characters of a stored text and a zero into a caller's
// buffer of `room` bytes; nothing for room 0.
void copy_out(char* to, std::size_t room, const BoundedArray<char>& from) noexcept
{
    // Must come first, since room - 1 would wrap to a huge value for room 0.
    if (room == 0)
        return;
    // With room 4 and a stored "hello", n is min(5, 3) = 3 and the buffer receives "hel" plus the
    // zero.
    const std::size_t n = std::min(stored_chars(from), room - 1);
    // A missing stored text has a null pointer and n = 0; memcpy must not be given that pointer
    // even for zero bytes.
    if (n != 0)
        std::memcpy(to, from.val, n);
    to[n] = '\0';
}

// A comment or location into a caller's fixed area of `area` bytes,
// cleared first; the caller's length becomes the stored length plus one
// (0 without a caller area).
void copy_to_area(BoundedArray<char>& to, std::size_t area, const BoundedArray<char>& from) noexcept
{
    if (to.val == nullptr) {
        to.len = 0;
        return;
    }
    // The incoming length is not consulted: a caller that supplies a pointer must provide the full
    // area behind it, because all of it is written.
    std::memset(to.val, 0, area);
    copy_out(to.val, area, from);
    // Reports the full stored size even if the copy was cut. With an area of 80 and 100 stored
    // characters, 79 are copied and the length becomes 101; a missing text gives 1.
    to.len = static_cast<std::uint32_t>(stored_chars(from) + 1);
}

// The floats of a stored spectrum: copied into the caller's array (at most
// its stated count) or handed out as a pointer to the stored ones.
void copy_floats_out(BoundedArray<float>& to, const BoundedArray<float>& from) noexcept
{
    const std::uint32_t stored = from.val == nullptr ? 0 : from.len;
    // Without a caller array the result borrows the element's own memory. The caller must not free
    // it, and it becomes invalid once the element is given new data, because FloatsCopy::store
    // deletes the old array.
    if (to.val == nullptr) {
        to = {stored, from.val};
        return;
    }
    // The length is room on the way in and stored count on the way out. With room for 10 and 25
    // stored, 10 floats are copied and the length becomes 25, so a caller that reuses the record
    // must set the length back to its real room before the next read.
    const std::uint32_t n = std::min(stored, to.len);
    if (n != 0)
        std::memcpy(to.val, from.val, std::size_t{n} * sizeof(float));
    to.len = stored;
}

// Serves both directions, writing and reading. The comment and data members are left out on
// purpose: they are pointers, and assigning them here would make two records share one allocation.
template <typename S>
void copy_spectrum_members(S& to, const S& from) noexcept
{
    to.time = from.time;
    to.x_start = from.x_start;
    to.x_step = from.x_step;
    to.status = from.status;
    // Discarded for the plain spectrum, so its type does not need these members.
    if constexpr (std::is_same_v<S, GSPECTRUM>) {
        to.id = from.id;
        to.groups = from.groups;
        to.group_size = from.group_size;
        to.group_inc = from.group_inc;
        to.stat_mask = from.stat_mask;
        std::copy(std::begin(from.statistics), std::end(from.statistics), to.statistics);
        std::copy(std::begin(from.timing_param), std::end(from.timing_param), to.timing_param);
    }
}

// The value of element type E taken from a caller's value: everything that
// needs an allocation is prepared here, before the element changes.
template <typename E>
struct Incoming;

template <typename E>
struct Incoming {
    // Plain values and the small records are copied as they are.
    decltype(E::value) value;
    // Reads exactly sizeof value bytes, so the caller's value must have the width of the stored
    // one; the pointer needs no particular alignment.
    explicit Incoming(const void* p) { std::memcpy(&value, p, sizeof value); }
    void store(E& e) noexcept { e.value = value; }
};

template <>
struct Incoming<TS_BOOL> {
    bool value;
    // The caller passes a bool, which is read as such and turned into 1 or 0 in the element's own
    // type instead of being copied by the element's size.
    explicit Incoming(const void* p) : value(*static_cast<const bool*>(p)) {}
    void store(TS_BOOL& e) noexcept { e.value = value ? 1 : 0; }
};

template <>
struct Incoming<TS_STRING> {
    // Zero-filled, so the text is terminated whatever its length, and the bytes after it are
    // defined when the whole area is copied.
    char text[string_area_length] = {};
    std::size_t length;

    explicit Incoming(const void* p)
    {
        const char* s = static_cast<const char*>(p);
        // Longer texts are cut to leave room for the terminator: 100 characters become 79.
        length = ::strnlen(s, string_area_length - 1);
        std::memcpy(text, s, length);
    }

    // Each element keeps one text area of 80 bytes and reuses it. Every
    // present element text of this object has that room (copies make it).
    void store(TS_STRING& e)
    {
        // The area is allocated at the first write to an element, which is why this store is not
        // noexcept. Elements newly added by set_tsd are zeroed and so arrive here with a null
        // pointer.
        if (e.value.val == nullptr)
            e.value.val = new char[string_area_length];
        // Copies the whole area, not just the text, so nothing of a longer earlier text remains
        // behind a shorter one.
        std::memcpy(e.value.val, text, string_area_length);
        // Counts the terminator: "hello" is stored with length 6.
        e.value.len = static_cast<std::uint32_t>(length + 1);
    }
};

template <>
struct Incoming<TS_USTR> {
    // A shallow copy: its string still points to the caller's text and must never be put into the
    // element. It has to be declared before text, which is initialised from it.
    USTR record;
    TextCopy text;
    explicit Incoming(const void* p) : record(*static_cast<const USTR*>(p)), text(record.string.val) {}
    void store(TS_USTR& e) noexcept
    {
        // Members are assigned one by one because assigning the whole record would overwrite the
        // element's string pointer, losing the old text and adopting the caller's.
        e.value.int1 = record.int1;
        e.value.float1 = record.float1;
        e.value.float2 = record.float2;
        e.value.time = record.time;
        text.store(e.value.string);
    }
};

template <>
struct Incoming<TS_XML> {
    TextCopy text;
    // Only the pointer is used; the caller's stated length is ignored, so the text must be
    // zero-terminated.
    explicit Incoming(const void* p) : text(static_cast<const XML*>(p)->text.val) {}
    void store(TS_XML& e) noexcept { text.store(e.value.text); }
};

template <>
struct Incoming<TS_XYZS> {
    // Shallow like the USTR record, and declared before location for the same reason.
    XYZS record;
    TextCopy location;
    explicit Incoming(const void* p) : record(*static_cast<const XYZS*>(p)), location(record.location.val) {}
    void store(TS_XYZS& e) noexcept
    {
        e.value.status = record.status;
        e.value.x = record.x;
        e.value.y = record.y;
        e.value.z = record.z;
        location.store(e.value.location);
    }
};

template <typename S>
struct IncomingSpectrum {
    // Declared first because comment and data are built from its pointers. The comment is read up
    // to its terminator, the data by its count.
    S record;
    TextCopy comment;
    FloatsCopy data;
    explicit IncomingSpectrum(const void* p)
        : record(*static_cast<const S*>(p)), comment(record.comment.val), data(record.data)
    {
    }
    // Cannot fail: both allocations were made in the constructor, so only assignments and releases
    // of the old arrays remain.
    void store(S& to) noexcept
    {
        copy_spectrum_members(to, record);
        comment.store(to.comment);
        data.store(to.data);
    }
};

template <>
struct Incoming<TS_SPECTRUM> : IncomingSpectrum<SPECTRUM> {
    using IncomingSpectrum::IncomingSpectrum;
    // Hides the base version to unwrap the element; the time stamp header is not touched here,
    // set_tsd writes it.
    void store(TS_SPECTRUM& e) noexcept { IncomingSpectrum::store(e.value); }
};

template <>
struct Incoming<TS_GSPECTRUM> : IncomingSpectrum<GSPECTRUM> {
    using IncomingSpectrum::IncomingSpectrum;
    void store(TS_GSPECTRUM& e) noexcept { IncomingSpectrum::store(e.value); }
};

// Element e's value into the caller's value `p`.
template <typename E>
void read_value(const E& e, void* p) noexcept
{
    // Undoes the conversion made in Incoming: the caller's type is bool, not the element's stored
    // type.
    if constexpr (std::is_same_v<E, TS_BOOL>) {
        *static_cast<bool*>(p) = e.value != 0;
    } else if constexpr (std::is_same_v<E, TS_STRING>) {
        // The caller's buffer holds a text area of 80 bytes.
        copy_out(static_cast<char*>(p), string_area_length, e.value);
    } else if constexpr (std::is_same_v<E, TS_USTR>) {
        USTR& r = *static_cast<USTR*>(p);
        r.int1 = e.value.int1;
        r.float1 = e.value.float1;
        r.float2 = e.value.float2;
        r.time = e.value.time;
        // No pointer to the stored text is handed out here, unlike for XML below; a caller without
        // a buffer gets length 0.
        if (r.string.val == nullptr) {
            r.string.len = 0;
        } else {
            // The caller's stated length bounds the copy; a text pointer
            // without one (length 0) still receives the terminator, and the
            // length returned tells the room the whole text needs.
            copy_out(r.string.val, std::max<std::size_t>(r.string.len, 1), e.value.string);
            r.string.len = static_cast<std::uint32_t>(stored_chars(e.value.string) + 1);
        }
    } else if constexpr (std::is_same_v<E, TS_XML>) {
        XML& r = *static_cast<XML*>(p);
        // Without a buffer the caller borrows the stored text together with its count, which
        // includes the terminator. It must not free it, and the next write to this element deletes
        // it.
        if (r.text.val == nullptr) {
            r.text = e.value.text;
        } else {
            // Room 0 writes nothing, not even a terminator, but the length is still reported. With
            // room 4 and "hello" stored, the caller gets "hel" and length 6.
            copy_out(r.text.val, r.text.len, e.value.text);
            r.text.len = static_cast<std::uint32_t>(stored_chars(e.value.text) + 1);
        }
    } else if constexpr (std::is_same_v<E, TS_XYZS>) {
        XYZS& r = *static_cast<XYZS*>(p);
        r.status = e.value.status;
        r.x = e.value.x;
        r.y = e.value.y;
        r.z = e.value.z;
        // The caller's location must be null or point to location_area_length bytes; its stated
        // length does not limit the write.
        copy_to_area(r.location, location_area_length, e.value.location);
    } else if constexpr (std::is_same_v<E, TS_SPECTRUM> || std::is_same_v<E, TS_GSPECTRUM>) {
        // Both spectrum kinds share this branch; the caller's record type is derived from the
        // element.
        auto& r = *static_cast<std::remove_cv_t<decltype(e.value)>*>(p);
        copy_spectrum_members(r, e.value);
        // The comment and the data follow different rules: a comment buffer must have the full
        // text area, while the data array is limited by its stated count and may be null to borrow
        // the stored floats.
        copy_to_area(r.comment, string_area_length, e.value.comment);
        copy_floats_out(r.data, e.value.data);
    } else {
        // Counterpart of the general Incoming: writes sizeof e.value bytes, so the caller's
        // variable must have that width.
        std::memcpy(p, &e.value, sizeof e.value);
    }
}

// The typed setters: the value takes the type first.
int typed_set(EqData& v, int code, unsigned int seconds, unsigned short milliseconds, unsigned short status,
              const void* value, int index)
{
    // Skipped when the type already matches, so successive calls fill the same array. The type is
    // changed before the index and value are checked, so a call that returns 0 may still have
    // changed it.
    if (v.type() != code)
        v.assign_type(code);
    // The cast only satisfies the signature; set_tsd reads through the pointer and never writes to
    // it.
    return v.set_tsd(seconds, milliseconds, status, const_cast<void*>(value), index);
}

// Never converts: on another type it returns 0 and leaves the caller's variables as they were.
int typed_get(const EqData& v, int code, unsigned int* seconds, unsigned short* milliseconds,
              unsigned short* status, void* value, int index)
{
    if (v.type() != code)
        return 0;
    return v.get_tsd(seconds, milliseconds, status, value, index);
}

}  // namespace

// Called by set_tsd before it writes. Storage is asked for at the type's maximum count, not the
// current length, so growing the array afterwards only moves its length.
void EqData::ensure_ts_storage()
{
    visit_ts(type(), block_->data.u, [&](auto& array, std::uint32_t max) {
        using E = element_of<decltype(array)>;
        // Widened to 64 bits before multiplying, so the maximum count times a large element cannot
        // wrap.
        const std::uint64_t room = std::uint64_t{max} * sizeof(E);
        if (array.val == nullptr)
            alloc_array();
        else if (!in_buffer(array.val, room))
            relocate_value(std::max(room, capacity_));
        // Present only because visit_ts needs an int; the result is not used.
        return 0;
    });
}

// Writes one element and returns 1, or returns 0 without changing anything for a null value, a
// negative index, an index at or above the type's maximum, or a type that is not time-stamped.
// Texts and float arrays are deep-copied, so the caller keeps ownership of its own.
int EqData::set_tsd(unsigned int seconds, unsigned short milliseconds, unsigned short status, void* value, int index)
{
    // The negative test has to precede the conversion to unsigned.
    if (value == nullptr || index < 0 || !is_time_stamped_type(type()))
        return 0;
    const auto i = static_cast<std::uint32_t>(index);
    return visit_ts(type(), block_->data.u, [&](auto& array, std::uint32_t max) {
        using E = element_of<decltype(array)>;
        // Checked before any copy or allocation; max - 1 is the last index accepted.
        if (i >= max)
            return 0;
        // Must stay ahead of ensure_ts_storage and the header write: the value may point into this
        // object, whose storage can move, and a failed allocation here leaves the array untouched.
        Incoming<E> incoming(value);
        // May move the array, so array.val is read only after it.
        ensure_ts_storage();
        if (i >= array.len) {
            // Elements skipped over read as zeros (texts and arrays none).
            std::memset(static_cast<void*>(array.val + array.len), 0, std::size_t{i + 1 - array.len} * sizeof(E));
            // Only ever raised: writing a lower index keeps the elements behind it.
            array.len = i + 1;
        }
        E& e = array.val[i];
        e.header = {seconds, milliseconds, status};
        incoming.store(e);
        return 1;
    });
}

// Reads one element and returns 1, or returns 0 with all outputs untouched. Any output pointer may
// be null. For records holding text or floats, value is also an input: its pointers and lengths
// must be set before the call, since they tell where and how much to copy.
int EqData::get_tsd(unsigned int* seconds, unsigned short* milliseconds, unsigned short* status, void* value,
                    int index) const
{
    if (index < 0)
        return 0;
    const auto i = static_cast<std::uint32_t>(index);
    return visit_ts(type(), block_->data.u, [&](const auto& array, std::uint32_t max) {
        // The smaller of length and maximum is the limit, so a length above the type's bound is
        // not followed.
        if (array.val == nullptr || i >= std::min(array.len, max))
            return 0;
        const auto& e = array.val[i];
        if (seconds != nullptr)
            *seconds = e.header.sec;
        if (milliseconds != nullptr)
            *milliseconds = e.header.msec;
        if (status != nullptr)
            *status = e.header.status;
        // A null value lets a caller fetch just the time and status.
        if (value != nullptr)
            read_value(e, value);
        return 1;
    });
}

// ------------------------------------------------------------------------
// Typed setters and getters

int EqData::set_ts_bool(unsigned int s, unsigned short ms, unsigned short st, bool value, int index)
{
    // Passing the parameter's address is enough, as set_tsd copies the value before returning.
    return typed_set(*this, DATA_A_TS_BOOL, s, ms, st, &value, index);
}

int EqData::set_ts_short(unsigned int s, unsigned short ms, unsigned short st, short value, int index)
{
    return typed_set(*this, DATA_A_TS_SHORT, s, ms, st, &value, index);
}

int EqData::set_ts_ushort(unsigned int s, unsigned short ms, unsigned short st, unsigned short value, int index)
{
    return typed_set(*this, DATA_A_TS_USHORT, s, ms, st, &value, index);
}

int EqData::set_ts_int(unsigned int s, unsigned short ms, unsigned short st, int value, int index)
{
    return typed_set(*this, DATA_A_TS_INT, s, ms, st, &value, index);
}

int EqData::set_ts_uint(unsigned int s, unsigned short ms, unsigned short st, unsigned int value, int index)
{
    return typed_set(*this, DATA_A_TS_UINT, s, ms, st, &value, index);
}

int EqData::set_ts_long(unsigned int s, unsigned short ms, unsigned short st, long long value, int index)
{
    // Converted to the exact stored type first, because the general Incoming copies raw bytes by
    // the size of the element's value.
    const std::int64_t v = value;
    return typed_set(*this, DATA_A_TS_LONG, s, ms, st, &v, index);
}

int EqData::set_ts_ulong(unsigned int s, unsigned short ms, unsigned short st, unsigned long long value, int index)
{
    const std::uint64_t v = value;
    return typed_set(*this, DATA_A_TS_ULONG, s, ms, st, &v, index);
}

int EqData::set_ts_float(unsigned int s, unsigned short ms, unsigned short st, float value, int index)
{
    return typed_set(*this, DATA_A_TS_FLOAT, s, ms, st, &value, index);
}

int EqData::set_ts_double(unsigned int s, unsigned short ms, unsigned short st, double value, int index)
{
    return typed_set(*this, DATA_A_TS_DOUBLE, s, ms, st, &value, index);
}

// Passes the text pointer itself, not its address. At most 79 characters are kept, and a null text
// returns 0 instead of clearing the element.
int EqData::set_ts_str(unsigned int s, unsigned short ms, unsigned short st, const char* value, int index)
{
    return typed_set(*this, DATA_A_TS_STRING, s, ms, st, value, index);
}

// The string member must be zero-terminated or null; null removes the element's text.
int EqData::set_ts_ustr(unsigned int s, unsigned short ms, unsigned short st, USTR* value, int index)
{
    return typed_set(*this, DATA_A_TS_USTR, s, ms, st, value, index);
}

int EqData::set_ts_xml(unsigned int s, unsigned short ms, unsigned short st, XML* value, int index)
{
    return typed_set(*this, DATA_A_TS_XML, s, ms, st, value, index);
}

int EqData::set_ts_xy(unsigned int s, unsigned short ms, unsigned short st, XY* value, int index)
{
    return typed_set(*this, DATA_A_TS_XY, s, ms, st, value, index);
}

int EqData::set_ts_iiii(unsigned int s, unsigned short ms, unsigned short st, IIII* value, int index)
{
    return typed_set(*this, DATA_A_TS_IIII, s, ms, st, value, index);
}

int EqData::set_ts_ifff(unsigned int s, unsigned short ms, unsigned short st, IFFF* value, int index)
{
    return typed_set(*this, DATA_A_TS_IFFF, s, ms, st, value, index);
}

int EqData::set_ts_xyzs(unsigned int s, unsigned short ms, unsigned short st, XYZS* value, int index)
{
    return typed_set(*this, DATA_A_TS_XYZS, s, ms, st, value, index);
}

// The comment must be zero-terminated or null. Data is taken by its count up to the spectrum
// bound, and null data clears the stored floats.
int EqData::set_ts_spect(unsigned int s, unsigned short ms, unsigned short st, SPECTRUM* value, int index)
{
    return typed_set(*this, DATA_A_TS_SPECTRUM, s, ms, st, value, index);
}

int EqData::set_ts_gspect(unsigned int s, unsigned short ms, unsigned short st, GSPECTRUM* value, int index)
{
    return typed_set(*this, DATA_A_TS_GSPECTRUM, s, ms, st, value, index);
}

int EqData::get_ts_bool(unsigned int* s, unsigned short* ms, unsigned short* st, bool* value, int index) const
{
    return typed_get(*this, DATA_A_TS_BOOL, s, ms, st, value, index);
}

int EqData::get_ts_short(unsigned int* s, unsigned short* ms, unsigned short* st, short* value, int index) const
{
    return typed_get(*this, DATA_A_TS_SHORT, s, ms, st, value, index);
}

int EqData::get_ts_ushort(unsigned int* s, unsigned short* ms, unsigned short* st, unsigned short* value,
                          int index) const
{
    return typed_get(*this, DATA_A_TS_USHORT, s, ms, st, value, index);
}

int EqData::get_ts_int(unsigned int* s, unsigned short* ms, unsigned short* st, int* value, int index) const
{
    return typed_get(*this, DATA_A_TS_INT, s, ms, st, value, index);
}

int EqData::get_ts_uint(unsigned int* s, unsigned short* ms, unsigned short* st, unsigned int* value,
                        int index) const
{
    return typed_get(*this, DATA_A_TS_UINT, s, ms, st, value, index);
}

int EqData::get_ts_long(unsigned int* s, unsigned short* ms, unsigned short* st, long long* value, int index) const
{
    // The stored 64-bit value is copied bytewise into the caller's variable, so the two sizes must
    // agree.
    static_assert(sizeof(long long) == sizeof(std::int64_t));
    return typed_get(*this, DATA_A_TS_LONG, s, ms, st, value, index);
}

int EqData::get_ts_ulong(unsigned int* s, unsigned short* ms, unsigned short* st, unsigned long long* value,
                         int index) const
{
    return typed_get(*this, DATA_A_TS_ULONG, s, ms, st, value, index);
}

int EqData::get_ts_float(unsigned int* s, unsigned short* ms, unsigned short* st, float* value, int index) const
{
    return typed_get(*this, DATA_A_TS_FLOAT, s, ms, st, value, index);
}

int EqData::get_ts_double(unsigned int* s, unsigned short* ms, unsigned short* st, double* value, int index) const
{
    return typed_get(*this, DATA_A_TS_DOUBLE, s, ms, st, value, index);
}

// The buffer must offer the full 80-byte text area, as no size is passed; an element without text
// yields an empty string.
int EqData::get_ts_str(unsigned int* s, unsigned short* ms, unsigned short* st, char* value, int index) const
{
    return typed_get(*this, DATA_A_TS_STRING, s, ms, st, value, index);
}

// Set string.val and string.len before the call; on return the length is the room the whole text
// needs, so a larger value than was passed in means it was cut.
int EqData::get_ts_ustr(unsigned int* s, unsigned short* ms, unsigned short* st, USTR* value, int index) const
{
    return typed_get(*this, DATA_A_TS_USTR, s, ms, st, value, index);
}

int EqData::get_ts_xml(unsigned int* s, unsigned short* ms, unsigned short* st, XML* value, int index) const
{
    return typed_get(*this, DATA_A_TS_XML, s, ms, st, value, index);
}

int EqData::get_ts_xy(unsigned int* s, unsigned short* ms, unsigned short* st, XY* value, int index) const
{
    return typed_get(*this, DATA_A_TS_XY, s, ms, st, value, index);
}

int EqData::get_ts_iiii(unsigned int* s, unsigned short* ms, unsigned short* st, IIII* value, int index) const
{
    return typed_get(*this, DATA_A_TS_IIII, s, ms, st, value, index);
}

int EqData::get_ts_ifff(unsigned int* s, unsigned short* ms, unsigned short* st, IFFF* value, int index) const
{
    return typed_get(*this, DATA_A_TS_IFFF, s, ms, st, value, index);
}

int EqData::get_ts_xyzs(unsigned int* s, unsigned short* ms, unsigned short* st, XYZS* value, int index) const
{
    return typed_get(*this, DATA_A_TS_XYZS, s, ms, st, value, index);
}

// Initialise the comment and data pointers first: null or a real buffer, as both are examined.
int EqData::get_ts_spect(unsigned int* s, unsigned short* ms, unsigned short* st, SPECTRUM* value,
                         int index) const
{
    return typed_get(*this, DATA_A_TS_SPECTRUM, s, ms, st, value, index);
}

int EqData::get_ts_gspect(unsigned int* s, unsigned short* ms, unsigned short* st, GSPECTRUM* value,
                          int index) const
{
    return typed_get(*this, DATA_A_TS_GSPECTRUM, s, ms, st, value, index);
}

}  // namespace varim
