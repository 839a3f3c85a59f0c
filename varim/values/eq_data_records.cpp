// Small compound records, the record arrays A_TDS, A_XY, A_USTR and
// A_XYZS, and the KEYVAL key list of an EqData.

#include "varim/values/eq_data.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "tovik/string_utils.h"
#include "varim/values/eq_data_bounds.h"
#include "varim/values/eq_errors.h"

namespace varim {

namespace {

// Moves small structs, arrays of them and "key:value" texts into and out of a typed value held in
// block_. The type code says which union member is live, so setters write type and member together
// and getters check the type before they read. Record setters copy their input first, because it
// may lie in the storage they are about to replace. Indexed setters get room from
// prepare_record_array and then write one element; set_val gets it from ensure_keyval_storage and
// then replaces, removes or appends one entry.
constexpr std::uint32_t max_keys = 1000;

constexpr std::uint64_t tds_room = std::uint64_t{max_a_tds} * sizeof(TDS);
constexpr std::uint64_t xy_room = std::uint64_t{max_a_xy} * sizeof(XY);
// Text areas start behind the room for all records, not behind the records in use, so adding a
// record never moves a text. set_from_string in eq_data_parse.cpp works out the same offset from
// its own constants; both must change together.
constexpr std::size_t ustr_records = std::size_t{max_a_ustr} * sizeof(USTR);
// With areas of 80 bytes, the text of record 2 starts 160 bytes after ustr_records.
constexpr std::uint64_t ustr_room = ustr_records + std::uint64_t{max_a_ustr} * string_area_length;
constexpr std::size_t xyzs_records = std::size_t{max_a_xyzs} * sizeof(XYZS);
constexpr std::uint64_t xyzs_room = xyzs_records + std::uint64_t{max_a_xyzs} * location_area_length;

// The sign is tested before the cast, so a negative index never takes part in the unsigned
// comparison.
bool index_below(int i, std::uint32_t n) noexcept
{
    return i >= 0 && static_cast<std::uint32_t>(i) < n;
}

// Bounds an index by the count in use, not by the room of the array, so unused slots are reported
// as null.
template <typename E>
E* element(const BoundedArray<E>& a, int i) noexcept
{
    return a.val != nullptr && index_below(i, a.len) ? a.val + i : nullptr;
}

// Makes output parameters optional: a null pointer skips the store. T is deduced from both
// arguments, which must agree exactly; that is why callers cast members such as time to long
// first.
template <typename T>
void put(T* out, T value) noexcept
{
    if (out != nullptr)
        *out = value;
}

// The result owns its text as a string, so it stays valid after the record changes.
UniversalString universal_string(const USTR& r)
{
    return UniversalString{r.int1, r.float1, r.float2, Timestamp(static_cast<std::time_t>(r.time)),
                           tovik::safe_string(r.string.val, r.string.len)};
}

// The record only borrows the characters of text, so it must not outlive that string. The setters
// that receive it copy the text before they return and do not write through the pointer.
USTR ustr_record(int int1, float float1, float float2, std::int64_t time, const std::string& text)
{
    return USTR{int1, float1, float2, time,
                {static_cast<std::uint32_t>(text.size() + 1), const_cast<char*>(text.c_str())}};
}

// ---------------------------------------------------------------- KEYVAL

// Characters of an entry text: never past its count, its first zero or
// the entry bound (a received entry need not be terminated).
std::size_t entry_length(const KEYVAL& e) noexcept
{
    if (e.text.val == nullptr)
        return 0;
    // The smaller of the count and the bound limits the scan, so strnlen stops there even if no
    // zero is found.
    return ::strnlen(e.text.val, std::min(e.text.len, keyval_length));
}

// Length of the key part (the characters before the first ':'); the whole
// text when there is no ':'.
std::size_t key_part(const KEYVAL& e) noexcept
{
    // For "ab:1" the result is 2, for "ab" without a colon it is also 2, and for ":1" it is 0.
    const std::size_t n = entry_length(e);
    const void* colon = n == 0 ? nullptr : std::memchr(e.text.val, ':', n);
    return colon == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(colon) - e.text.val);
}

// An entry matches a key that begins with its key part; entries without a
// ':' or with an empty key part match nothing.
bool matches(const KEYVAL& e, const char* key) noexcept
{
    const std::size_t n = entry_length(e);
    if (n == 0)
        return false;
    const void* colon = std::memchr(e.text.val, ':', n);
    if (colon == nullptr || colon == e.text.val)
        return false;
    const auto k = static_cast<std::size_t>(static_cast<const char*>(colon) - e.text.val);
    // Only the entry's key part is compared, so the entry "ab:1" matches the keys "ab" and "abc"
    // but not "a", where the terminating zero meets 'b'.
    return std::strncmp(key, e.text.val, k) == 0;
}

// The first match in storage order wins. The count is capped at max_keys, so a larger count in the
// value does not extend the search.
int find_entry(const BoundedArray<KEYVAL>& kv, const char* key) noexcept
{
    if (kv.val == nullptr)
        return -1;
    const std::uint32_t n = std::min(kv.len, max_keys);
    for (std::uint32_t i = 0; i < n; ++i)
        if (matches(kv.val[i], key))
            return static_cast<int>(i);
    return -1;
}

// A new entry text "key:value", the value cut so that the text with its
// terminating zero fits the entry bound. The key must leave room for ':'.
BoundedArray<char> make_entry(const char* key, std::size_t key_length, const char* value)
{
    // The 2 stands for the colon and the terminating zero. The subtraction is unsigned and would
    // wrap for a longer key, which is why set_val refuses a key above keyval_length - 2 before it
    // comes here.
    const std::size_t value_room = keyval_length - 2 - key_length;
    const std::size_t value_length = ::strnlen(value, value_room);
    // Key "ab" with value "xyz" gives 2 + 1 + 3 + 1 = 7 characters, terminating zero included; the
    // same number becomes the count of the entry.
    const std::size_t length = key_length + 1 + value_length + 1;
    // The text comes from new[] and passes to the caller; set_val puts it into an entry and later
    // releases it with delete[].
    char* text = new char[length];
    std::memcpy(text, key, key_length);
    text[key_length] = ':';
    if (value_length != 0)
        std::memcpy(text + key_length + 1, value, value_length);
    text[length - 1] = '\0';
    return {static_cast<std::uint32_t>(length), text};
}

}  // namespace

// ------------------------------------------------------------------------
// Single records

void EqData::set(const TDS& record)
{
    const TDS copy = record;  // the record may be this value's own
    clear_value();
    // Type and union member change as a pair after the clear. The getters rely on the type alone
    // to choose the member they read.
    block_->data.type = DATA_TDS;
    block_->data.u.d_tds = copy;
}

void EqData::set(long time, float data, unsigned char status)
{
    set(TDS{time, data, status});
}

void EqData::set(const XY& record)
{
    const XY copy = record;
    clear_value();
    block_->data.type = DATA_XY;
    block_->data.u.d_xy = copy;
}

void EqData::set(float x, float y)
{
    set(XY{x, y});
}

void EqData::set(const IIII& record)
{
    const IIII copy = record;
    clear_value();
    block_->data.type = DATA_IIII;
    block_->data.u.d_iiii = copy;
}

void EqData::set(int int1, int int2, int int3, int int4)
{
    set(IIII{int1, int2, int3, int4});
}

void EqData::set(const IFFF& record)
{
    const IFFF copy = record;
    clear_value();
    block_->data.type = DATA_IFFF;
    block_->data.u.d_ifff = copy;
}

void EqData::set(int int1, float float1, float float2, float float3)
{
    set(IFFF{int1, float1, float2, float3});
}

void EqData::set(const TTII& record)
{
    const TTII copy = record;
    clear_value();
    block_->data.type = DATA_TTII;
    block_->data.u.d_ttii = copy;
}

void EqData::set(long time1, long time2, int int1, int int2)
{
    set(TTII{time1, time2, int1, int2});
}

void EqData::set(const USTR& record)
{
    // Record and text are taken before the value is cleared: both may be
    // this value's own.
    const USTR copy = record;
    // The zeroed local area holds at most one character less than its size, so the text is
    // terminated even when the source is cut. A null text becomes an empty one with a count of 1.
    char text[string_area_length] = {};
    const std::size_t n = copy.string.val == nullptr ? 0 : ::strnlen(copy.string.val, string_area_length - 1);
    if (n != 0)
        std::memcpy(text, copy.string.val, n);
    clear_value();
    block_->data.type = DATA_USTR;
    char* area = alloc_space(string_area_length);
    std::memcpy(area, text, string_area_length);
    USTR& to = block_->data.u.d_ustr;
    // This assignment also brings over the source's text pointer; the next line must replace it
    // with the value's own area.
    to = copy;
    to.string = {static_cast<std::uint32_t>(n + 1), area};
}

void EqData::set(const UniversalString& ustr)
{
    set(ustr_record(ustr.int1, ustr.float1, ustr.float2, ustr.time.to_time_t(), ustr.string));
}

void EqData::set_xml(const std::string& text)
{
    // The count includes the terminating zero, so it is at least 1 even for an empty text and n -
    // 1 below is a valid index.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(text.size() + 1, xml_max_length));
    clear_value();
    block_->data.type = DATA_XML;
    char* to = alloc_space(n);
    const std::size_t copied = std::min<std::size_t>(n, text.size());
    if (copied != 0)
        std::memcpy(to, text.data(), copied);
    // For 5 characters within the limit, n is 6, 5 are copied and the zero goes to index 5. A text
    // that is too long fills all n places, and its last copied character gives way to the zero.
    to[n - 1] = '\0';
    block_->data.u.d_xml.text = {n, to};
}

// The pointer leads into the value itself: writing through it changes the value, and it must not
// be used once the value has been given other content.
TDS* EqData::get_tds() const noexcept
{
    return type() == DATA_TDS ? &block_->data.u.d_tds : nullptr;
}

// The outputs are written only when the type fits; on a result of 0 they keep what they held.
int EqData::get_tds(long* time, float* data, unsigned char* status) const noexcept
{
    if (type() != DATA_TDS)
        return 0;
    const TDS& r = block_->data.u.d_tds;
    put(time, static_cast<long>(r.time));
    put(data, r.data);
    put(status, r.status);
    return 1;
}

XY* EqData::get_xy() const noexcept
{
    return type() == DATA_XY ? &block_->data.u.d_xy : nullptr;
}

int EqData::get_xy(float* x, float* y) const noexcept
{
    if (type() != DATA_XY)
        return 0;
    put(x, block_->data.u.d_xy.x);
    put(y, block_->data.u.d_xy.y);
    return 1;
}

IIII* EqData::get_iiii() const noexcept
{
    return type() == DATA_IIII ? &block_->data.u.d_iiii : nullptr;
}

// Also reads the first four elements of an int, float or double array. A_INT {1, 2, 3, 4, 5} gives
// 1, 2, 3, 4, while {1, 2, 3} gives 0.
int EqData::get_iiii(int* int1, int* int2, int* int3, int* int4) const noexcept
{
    const DataValue& u = block_->data.u;
    int v[4];
    // Generic over the element type, so one check of pointer and count serves the three array
    // types. It fills v, not the outputs, so a failure leaves the caller's variables alone.
    const auto first_four = [&](const auto& a) {
        if (a.val == nullptr || a.len < 4)
            return false;
        for (int k = 0; k < 4; ++k)
            v[k] = detail::convert<int>(a.val[k]);
        return true;
    };
    switch (type()) {
    case DATA_IIII: {
        const IIII& r = u.d_iiii;
        v[0] = r.int1;
        v[1] = r.int2;
        v[2] = r.int3;
        v[3] = r.int4;
        break;
    }
    case DATA_A_INT: if (!first_four(u.a_int)) return 0; break;
    case DATA_A_FLOAT: if (!first_four(u.a_float)) return 0; break;
    case DATA_A_DOUBLE: if (!first_four(u.a_double)) return 0; break;
    default: return 0;
    }
    put(int1, v[0]);
    put(int2, v[1]);
    put(int3, v[2]);
    put(int4, v[3]);
    return 1;
}

IFFF* EqData::get_ifff() const noexcept
{
    return type() == DATA_IFFF ? &block_->data.u.d_ifff : nullptr;
}

// Accepts the same array types as get_iiii, but element 0 becomes the integer and elements 1 to 3
// the floats.
int EqData::get_ifff(int* int1, float* float1, float* float2, float* float3) const noexcept
{
    const DataValue& u = block_->data.u;
    IFFF r{};
    const auto first_four = [&](const auto& a) {
        if (a.val == nullptr || a.len < 4)
            return false;
        r = IFFF{detail::convert<int>(a.val[0]), detail::convert<float>(a.val[1]), detail::convert<float>(a.val[2]),
                 detail::convert<float>(a.val[3])};
        return true;
    };
    switch (type()) {
    case DATA_IFFF: r = u.d_ifff; break;
    case DATA_A_FLOAT: if (!first_four(u.a_float)) return 0; break;
    case DATA_A_INT: if (!first_four(u.a_int)) return 0; break;
    case DATA_A_DOUBLE: if (!first_four(u.a_double)) return 0; break;
    default: return 0;
    }
    put(int1, static_cast<int>(r.int1));
    put(float1, r.float1);
    put(float2, r.float2);
    put(float3, r.float3);
    return 1;
}

TTII* EqData::get_ttii() const noexcept
{
    return type() == DATA_TTII ? &block_->data.u.d_ttii : nullptr;
}

// Of the arrays only A_INT is accepted here, with its first two elements taken as the times.
int EqData::get_ttii(long* time1, long* time2, int* int1, int* int2) const noexcept
{
    const DataValue& u = block_->data.u;
    TTII r{};
    switch (type()) {
    case DATA_TTII:
        r = u.d_ttii;
        break;
    case DATA_A_INT: {
        const BoundedArray<std::int32_t>& a = u.a_int;
        if (a.val == nullptr || a.len < 4)
            return 0;
        r = TTII{a.val[0], a.val[1], a.val[2], a.val[3]};
        break;
    }
    default:
        return 0;
    }
    put(time1, static_cast<long>(r.time1));
    put(time2, static_cast<long>(r.time2));
    put(int1, static_cast<int>(r.int1));
    put(int2, static_cast<int>(r.int2));
    return 1;
}

char* EqData::get_xml() const noexcept
{
    return type() == DATA_XML ? block_->data.u.d_xml.text.val : nullptr;
}

UniversalString EqData::get_universal_string() const
{
    const DataValue& u = block_->data.u;
    if (type() == DATA_USTR)
        return universal_string(u.d_ustr);
    // An array stands for its element 0, which is also the form set_from_string builds from text.
    // An empty array falls through to the error.
    if (type() == DATA_A_USTR && u.a_ustr.val != nullptr && u.a_ustr.len != 0)
        return universal_string(u.a_ustr.val[0]);
    throw Error(tovik::cat("Unable to retrieve universal string from ", type_string(type()), " of length ", length()));
}

// ------------------------------------------------------------------------
// Record arrays

char* EqData::prepare_record_array(int code, std::uint64_t room)
{
    DataValue& u = block_->data.u;
    // On a change of type the old content is dropped first; with the same type the existing
    // elements have to survive.
    if (type() != code) {
        clear_value();
        block_->data.type = code;
    } else {
        // Elements that live outside the buffer (a lent block) move in
        // first; pointing the array at the buffer would otherwise expose
        // whatever the buffer holds.
        const void* elements = nullptr;
        std::uint32_t count = 0;
        switch (code) {
        case DATA_A_TDS: elements = u.a_tds.val; count = u.a_tds.len; break;
        case DATA_A_XY: elements = u.a_xy.val; count = u.a_xy.len; break;
        case DATA_A_USTR: elements = u.a_ustr.val; count = u.a_ustr.len; break;
        case DATA_A_XYZS: elements = u.a_xyzs.val; count = u.a_xyzs.len; break;
        default: break;
        }
        if (elements != nullptr && count != 0 && elements != buffer_) {
            if (code == DATA_A_USTR || code == DATA_A_XYZS)
                move_records_to_full_room();
            else
                relocate_value(room);
        }
    }
    // Callers must point their array at the returned address before they touch an element, as the
    // old pointer may no longer be the right one.
    return alloc_space(room);
}

void EqData::set(const TDS& record, int i)
{
    const TDS copy = record;
    // The index is checked before any storage is prepared, so a bad index leaves type and content
    // as they were.
    if (!index_below(i, max_a_tds))
        throw_index_out_of_range(i);
    BoundedArray<TDS>& a = block_->data.u.a_tds;
    a.val = reinterpret_cast<TDS*>(prepare_record_array(DATA_A_TDS, tds_room));
    const auto index = static_cast<std::uint32_t>(i);
    // Only an index beyond the end leaves a gap. With 2 elements and index 5 the call gets the
    // byte offsets of elements 2 and 5, the span of the skipped elements 2 to 4; appending at
    // index 2 needs no call.
    if (index > a.len)
        count_changed(a.val, std::uint64_t{a.len} * sizeof(TDS), std::uint64_t{index} * sizeof(TDS));
    if (index >= a.len)
        a.len = index + 1;
    a.val[i] = copy;
}

void EqData::set(long time, float data, unsigned char status, int i)
{
    set(TDS{time, data, status}, i);
}

void EqData::set(const XY& record, int i)
{
    const XY copy = record;
    if (!index_below(i, max_a_xy))
        throw_index_out_of_range(i);
    BoundedArray<XY>& a = block_->data.u.a_xy;
    a.val = reinterpret_cast<XY*>(prepare_record_array(DATA_A_XY, xy_room));
    const auto index = static_cast<std::uint32_t>(i);
    if (index > a.len)
        count_changed(a.val, std::uint64_t{a.len} * sizeof(XY), std::uint64_t{index} * sizeof(XY));
    if (index >= a.len)
        a.len = index + 1;
    a.val[i] = copy;
}

void EqData::set(float x, float y, int i)
{
    set(XY{x, y}, i);
}

void EqData::set(const USTR& record, int i)
{
    // Record and text are taken first: both may be an element of this value.
    const USTR copy = record;
    char text[string_area_length] = {};
    std::size_t n = 0;
    if (copy.string.val != nullptr) {
        // The count limits the scan as well as the area, so a text without a terminating zero is
        // read no further than its count.
        n = ::strnlen(copy.string.val, std::min(copy.string.len, string_area_length - 1));
        std::memcpy(text, copy.string.val, n);
    }
    if (!index_below(i, max_a_ustr))
        throw_index_out_of_range(i);
    // From here on the caller's record may be gone; only copy and text are used below.
    char* storage = prepare_record_array(DATA_A_USTR, ustr_room);
    BoundedArray<USTR>& a = block_->data.u.a_ustr;
    a.val = reinterpret_cast<USTR*>(storage);
    const auto index = static_cast<std::uint32_t>(i);
    if (index >= a.len) {
        // The gap gets elements without text.
        std::memset(static_cast<void*>(a.val + a.len), 0, std::size_t{index - a.len} * sizeof(USTR));
        a.len = index + 1;
    }
    char* slot = storage + ustr_records + std::size_t{index} * string_area_length;
    // The whole area is copied, padding zeros included, so nothing of a longer earlier text stays
    // behind the new one.
    std::memcpy(slot, text, string_area_length);
    USTR& e = a.val[index];
    e = copy;
    e.string = {static_cast<std::uint32_t>(n + 1), slot};
}

void EqData::set(const UniversalString& ustr, int i)
{
    set(ustr_record(ustr.int1, ustr.float1, ustr.float2, ustr.time.to_time_t(), ustr.string), i);
}

void EqData::set(int int1, float float1, float float2, long time, const std::string& text, int i)
{
    set(ustr_record(int1, float1, float2, time, text), i);
}

void EqData::set(const XYZS& record, int i)
{
    // Copies the members only; the location pointer still leads to the original characters, which
    // set_xyzs takes before it changes storage.
    const XYZS copy = record;
    set_xyzs(copy.status, copy.x, copy.y, copy.z, copy.location.val, i);
}

void EqData::set_xyzs(int status, float x, float y, float z, const char* location, int i)
{
    char text[location_area_length] = {};
    // A null location is stored as an empty text with a count of 1, and a long one is cut to leave
    // room for the terminating zero.
    const std::size_t n = location == nullptr ? 0 : ::strnlen(location, location_area_length - 1);
    if (n != 0)
        std::memcpy(text, location, n);
    if (!index_below(i, max_a_xyzs))
        throw_index_out_of_range(i);
    char* storage = prepare_record_array(DATA_A_XYZS, xyzs_room);
    BoundedArray<XYZS>& a = block_->data.u.a_xyzs;
    a.val = reinterpret_cast<XYZS*>(storage);
    const auto index = static_cast<std::uint32_t>(i);
    if (index >= a.len) {
        std::memset(static_cast<void*>(a.val + a.len), 0, std::size_t{index - a.len} * sizeof(XYZS));
        a.len = index + 1;
    }
    // The area depends on the index alone, so overwriting an element reuses its own area and
    // leaves its neighbours untouched.
    char* slot = storage + xyzs_records + std::size_t{index} * location_area_length;
    std::memcpy(slot, text, location_area_length);
    a.val[index] = XYZS{status, x, y, z, {static_cast<std::uint32_t>(n + 1), slot}};
}

TDS* EqData::get_tds(int i) const noexcept
{
    return type() == DATA_A_TDS ? element(block_->data.u.a_tds, i) : nullptr;
}

int EqData::get_tds(long* time, float* data, unsigned char* status, int i) const noexcept
{
    const TDS* e = get_tds(i);
    if (e == nullptr)
        return 0;
    put(time, static_cast<long>(e->time));
    put(data, e->data);
    put(status, e->status);
    return 1;
}

XY* EqData::get_xy(int i) const noexcept
{
    return type() == DATA_A_XY ? element(block_->data.u.a_xy, i) : nullptr;
}

int EqData::get_xy(float* x, float* y, int i) const noexcept
{
    const XY* e = get_xy(i);
    if (e == nullptr)
        return 0;
    put(x, e->x);
    put(y, e->y);
    return 1;
}

USTR* EqData::get_ustr(int i) const noexcept
{
    return type() == DATA_A_USTR ? element(block_->data.u.a_ustr, i) : nullptr;
}

// The text output is a pointer into the value, not a copy, so it is good only until the value
// changes.
int EqData::get_ustr(int* int1, float* float1, float* float2, long* time, char** text, int i) const noexcept
{
    const USTR* e = get_ustr(i);
    if (e == nullptr)
        return 0;
    put(int1, static_cast<int>(e->int1));
    put(float1, e->float1);
    put(float2, e->float2);
    put(time, static_cast<long>(e->time));
    put(text, e->string.val);
    return 1;
}

XYZS* EqData::get_xyzs(int i) const noexcept
{
    return type() == DATA_A_XYZS ? element(block_->data.u.a_xyzs, i) : nullptr;
}

// As with get_ustr, location points into the value and nothing is to be freed by the caller.
int EqData::get_xyzs(int* status, float* x, float* y, float* z, char** location, int i) const noexcept
{
    const XYZS* e = get_xyzs(i);
    if (e == nullptr)
        return 0;
    put(status, static_cast<int>(e->status));
    put(x, e->x);
    put(y, e->y);
    put(z, e->z);
    put(location, e->location.val);
    return 1;
}

// Reports a wrong type and a bad index by exception, unlike the pointer getters, which return null
// for both.
UniversalString EqData::get_universal_string(int i) const
{
    if (type() != DATA_A_USTR)
        throw Error(tovik::cat("Data type is not A_USTR: ", type_string(type())));
    const USTR* e = element(block_->data.u.a_ustr, i);
    if (e == nullptr)
        throw_index_out_of_range(i);
    return universal_string(*e);
}

// ------------------------------------------------------------------------
// KEYVAL

void EqData::ensure_keyval_storage()
{
    if (type() != DATA_KEYVAL) {
        assign_type(DATA_KEYVAL);
        return;
    }
    // Nothing needs doing when the entries already sit at the start of the buffer with the full
    // room. set_val relies on this state, because it writes one past the entries in use.
    const BoundedArray<KEYVAL>& kv = block_->data.u.keyval;
    const std::uint64_t room = element_array_room(DATA_KEYVAL);
    if (kv.val != nullptr && reinterpret_cast<const char*>(kv.val) == buffer_ && capacity_ >= room)
        return;
    // Entries received into a lent block have exactly their count of room.
    if (kv.val == nullptr || kv.len == 0)
        alloc_array();
    else
        relocate_value(room);
}

int EqData::set_val(const char* key_in, const char* value_in)
{
    if (key_in == nullptr)
        return 0;
    // A key must leave room for the colon and the terminating zero.
    const std::size_t key_length = ::strnlen(key_in, keyval_length);
    // Only storing is refused. For a removal an overlong key is cut to keyval_length characters
    // and still searched for.
    if (value_in != nullptr && key_length > keyval_length - 2)
        return 0;
    // Key and value may be this value's own texts, which the storage
    // change below may free: both are copied first.
    char key[keyval_length + 1];
    std::memcpy(key, key_in, key_length);
    key[key_length] = '\0';
    char value_copy[keyval_length + 1];
    const char* value = nullptr;
    if (value_in != nullptr) {
        const std::size_t value_length = ::strnlen(value_in, keyval_length);
        std::memcpy(value_copy, value_in, value_length);
        value_copy[value_length] = '\0';
        value = value_copy;
    }
    // Must come before the search: it may move the entries, so a slot found earlier could point
    // into old storage.
    ensure_keyval_storage();
    BoundedArray<KEYVAL>& kv = block_->data.u.keyval;
    if (key_length != 0) {
        const int slot = find_entry(kv, key);
        if (slot >= 0) {
            KEYVAL& e = kv.val[slot];
            if (value != nullptr) {
                // The new text is built before the old one is deleted, so a failed allocation
                // leaves the entry intact.
                const BoundedArray<char> text = make_entry(key, key_length, value);
                delete[] e.text.val;
                e.text = text;
                return 1;
            }
            // Removal: the last entry moves into the freed slot.
            delete[] e.text.val;
            e.text = {0, nullptr};
            const std::uint32_t last = kv.len - 1;
            // Removing slot 1 of 5 moves entry 4 into slot 1 and leaves 4 entries. The order is
            // not kept, and an index from find_key may name another entry afterwards.
            if (static_cast<std::uint32_t>(slot) != last) {
                e = kv.val[last];
                // The text now belongs to the filled slot; a pointer left here would give it two
                // owners and lead to a double delete.
                kv.val[last].text = {0, nullptr};
            }
            kv.len = last;
            return 1;
        }
    }
    // Reached when no entry matched: there is nothing to remove, or the list is full. Replacing in
    // a full list still works, as it returned above.
    if (value == nullptr || kv.len >= max_keys)
        return 0;
    // The count grows only after the text exists, so a failed allocation adds no half-made entry.
    kv.val[kv.len].text = make_entry(key, key_length, value);
    ++kv.len;
    return 1;
}

int EqData::find_key(const char* key) const noexcept
{
    if (key == nullptr || *key == '\0' || type() != DATA_KEYVAL)
        return -1;
    return find_entry(block_->data.u.keyval, key);
}

// Empties the list but keeps the type and the entry array, so keys can be added again.
int EqData::clear_keys() noexcept
{
    if (type() != DATA_KEYVAL)
        return 0;
    BoundedArray<KEYVAL>& kv = block_->data.u.keyval;
    if (kv.val != nullptr) {
        // Texts that the value does not own are only detached, not deleted.
        const bool owned = owns_entry_texts();
        const std::uint32_t n = std::min(kv.len, max_keys);
        for (std::uint32_t i = 0; i < n; ++i) {
            if (owned)
                delete[] kv.val[i].text.val;
            kv.val[i].text = {0, nullptr};
        }
    }
    kv.len = 0;
    return 1;
}

// On success the caller owns the list and each key in it: every key, then the list, is to be
// released with delete[]. An empty list is a success with a null pointer and a count of 0.
int EqData::get_keys(char*** keys, int* count) const
{
    if (keys == nullptr || count == nullptr || type() != DATA_KEYVAL) {
        put(keys, static_cast<char**>(nullptr));
        put(count, 0);
        return 0;
    }
    const BoundedArray<KEYVAL>& kv = block_->data.u.keyval;
    const std::uint32_t n = kv.val == nullptr ? 0 : std::min(kv.len, max_keys);
    if (n == 0) {
        *keys = nullptr;
        *count = 0;
        return 1;
    }
    // make_unique sets the pointers to null, so the cleanup below can delete all n of them even if
    // an allocation failed halfway.
    auto list = std::make_unique<char*[]>(n);
    try {
        for (std::uint32_t i = 0; i < n; ++i) {
            // An entry without ':' (possible only in a received value)
            // reports its whole text as the key.
            const std::size_t k = key_part(kv.val[i]);
            list[i] = new char[k + 1];
            if (k != 0)
                std::memcpy(list[i], kv.val[i].text.val, k);
            list[i][k] = '\0';
        }
    } catch (...) {
        for (std::uint32_t i = 0; i < n; ++i)
            delete[] list[i];
        throw;
    }
    *keys = list.release();
    *count = static_cast<int>(n);
    return 1;
}

int EqData::get_val(const char* key, char* destination, int size) const noexcept
{
    if (key == nullptr || destination == nullptr || size <= 0 || type() != DATA_KEYVAL)
        return 0;
    if (*key != '\0') {
        const int slot = find_entry(block_->data.u.keyval, key);
        if (slot >= 0) {
            const KEYVAL& e = block_->data.u.keyval.val[slot];
            const std::size_t n = entry_length(e);
            const std::size_t value_start = key_part(e) + 1;
            // A match guarantees a colon, so value_start is at most n and the difference cannot
            // wrap. For "ab:xyz" and size 3, n is 6 and value_start 3, so min(3, 2) copies "xy"
            // and the zero takes the last place.
            const std::size_t copied = std::min(n - value_start, static_cast<std::size_t>(size) - 1);
            if (copied != 0)
                std::memcpy(destination, e.text.val + value_start, copied);
            destination[copied] = '\0';
            return 1;
        }
    }
    // An unknown or empty key yields an empty text along with the 0, whereas a wrong type or bad
    // argument returns earlier and leaves the destination untouched.
    destination[0] = '\0';
    return 0;
}

}  // namespace varim
