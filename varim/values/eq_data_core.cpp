// Construction, storage, copying, comparing and counting of EqData.

#include "varim/values/eq_data.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "varim/values/eq_data_bounds.h"
#include "varim/values/eq_data_destination.h"
#include "varim/values/utils.h"

namespace varim {

namespace {

constexpr std::uint32_t max_text_chars = text_max_length - 1;  // TEXT, without its zero

// Copies a text up to its first zero, at most `limit` characters, and
// returns the characters copied. Works in cache-sized pieces, so that a long
// text is read about once instead of once to measure and once to copy.
std::size_t copy_text(char* dst, const char* src, std::size_t limit) noexcept
{
    // With a limit of 10000 and no zero in the text, the pieces are 4096, 4096 and 1808 bytes.
    constexpr std::size_t piece = 4096;
    std::size_t done = 0;
    while (done < limit) {
        const std::size_t n = std::min(piece, limit - done);
        const void* zero = std::memchr(src + done, 0, n);
        const std::size_t take = zero == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(zero) - (src + done));
        std::memcpy(dst + done, src + done, take);
        done += take;
        if (zero != nullptr)
            break;
    }
    // The zero is neither copied nor counted. The caller has to write one at this position and so
    // needs room for limit + 1 bytes.
    return done;
}

// Fills a text area of `area_size` bytes with at most area_size - 1
// characters of a stored text and zeros; returns the characters kept.
std::size_t fill_area(char* area, std::size_t area_size, const char* text, std::uint64_t count) noexcept
{
    // At most area_size - 1 characters are taken, so at least one zero follows the text. The area
    // must have at least one byte, or the subtraction would wrap.
    const std::size_t n = text_length(text, count, area_size - 1);
    if (n != 0)
        std::memcpy(area, text, n);
    // Zeros go to the end of the area, not just behind the text, because alloc_space reuses
    // buffers and the rest could hold characters of an earlier value.
    std::memset(area + n, 0, area_size - n);
    return n;
}

// A comment of a spectrum, image or multi-dimensional array into its area:
// the count is kept (cut to the area), the area always ends with a zero.
// A missing comment leaves the empty area with count 0.
void copy_comment(BoundedArray<char>& dst, const BoundedArray<char>& src, char* area) noexcept
{
    if (src.val == nullptr || src.len == 0) {
        std::memset(area, 0, string_area_length);
        dst = {0, area};
        return;
    }
    fill_area(area, string_area_length, src.val, src.len);
    // The count is not measured again: one within the area stays as it was even when the first
    // zero comes earlier. The area must have string_area_length bytes, whatever the count is.
    dst = {std::min(src.len, string_area_length), area};
}

// Records that each carry a text, copied into one buffer: room for `max`
// records, then a text area of `area_size` bytes per record. A missing text
// is stored as a single blank so that every record has one.
template <typename Record>
Record* copy_records_with_text(char* buffer, const Record* from, std::uint32_t n, std::uint32_t max,
                               std::size_t area_size, BoundedArray<char> Record::*text) noexcept
{
    // The text areas begin behind the room for the maximum number of records, not behind the n
    // copied ones. Record i thus finds its text at the same place however many records there are.
    char* areas = buffer + std::size_t{max} * sizeof(Record);
    auto* to = reinterpret_cast<Record*>(buffer);
    for (std::uint32_t i = 0; i < n; ++i) {
        const BoundedArray<char>& from_text = from[i].*text;
        char* area = areas + std::size_t{i} * area_size;
        // Takes the numbers of the record along with the pointer to the source's text; that
        // pointer is replaced at the end of each pass. The buffer must not overlap the source
        // records.
        to[i] = from[i];
        std::size_t len;
        if (from_text.val == nullptr) {
            // Count 2 stands for the blank and its zero, so the stored count below becomes 2 as
            // well.
            fill_area(area, area_size, " ", 2);
            len = 1;
        } else {
            len = fill_area(area, area_size, from_text.val, from_text.len);
        }
        // The count is taken from the characters kept plus the zero: "abc" gives 4, whatever count
        // the source had.
        to[i].*text = {static_cast<std::uint32_t>(len + 1), area};
    }
    return to;
}

// A new[] copy of an element text: room for the stored count (at least
// `min_room` bytes), zero-filled, holding at most count - 1 characters. A
// missing text stays missing. `dst` is only written once the copy exists.
void copy_element_text(BoundedArray<char>& dst, const BoundedArray<char>& src, std::size_t min_room = 1)
{
    if (src.val == nullptr) {
        dst = {0, nullptr};
        return;
    }
    // The final 1 covers a text that has a pointer but count 0: it still gets one zero byte and so
    // stays present and terminated.
    const std::size_t room = std::max<std::size_t>({src.len, min_room, 1});
    char* text = new char[room]();
    // Count 0 is taken out first, because len - 1 would wrap to 4294967295 and the text would be
    // read without a real bound.
    const std::size_t n = src.len == 0 ? 0 : text_length(src.val, src.len - 1, src.len - 1);
    if (n != 0)
        std::memcpy(text, src.val, n);
    // The stored count is kept even when the text ends earlier. The allocation is at least that
    // long, so reading len bytes stays inside it.
    dst = {src.len, text};
}

// A new[] copy of an element's float array; an empty one stays missing.
void copy_element_floats(BoundedArray<float>& dst, const BoundedArray<float>& src)
{
    // Here the count follows what is copied: a longer array is cut to spectrum_max_length and a
    // null pointer counts as empty.
    const std::uint32_t n = src.val == nullptr ? 0 : std::min(src.len, spectrum_max_length);
    if (n == 0) {
        dst = {0, nullptr};
        return;
    }
    float* data = new float[n];
    std::memcpy(data, src.val, std::size_t{n} * sizeof(float));
    dst = {n, data};
}

// For texts made by new[], as copy_element_text makes them, not for texts lying in the payload
// buffer. The pointer ends up null, so releasing the same text twice does no harm.
void release_text(BoundedArray<char>& text) noexcept
{
    delete[] text.val;
    text = {0, nullptr};
}

void release_floats(BoundedArray<float>& data) noexcept
{
    delete[] data.val;
    data = {0, nullptr};
}

// Calls f(array, maximum count) with the element array of a code of 1000
// and up; false for other codes.
template <typename U, typename F>
bool visit_element_array(int code, U& u, F&& f)
{
    // The function is called with a different array type in each case, so it has to be generic.
    // Sizing, copying, comparing and counting all go through this table. A code whose elements own
    // texts also needs a release case in free_eqdatablock_aux_allocations, the zeroing in
    // alloc_array and an entry in owns_allocations.
    switch (code) {
    case DATA_A_TS_BOOL: f(u.a_ts_bool, max_ts); return true;
    case DATA_A_TS_INT: f(u.a_ts_int, max_ts); return true;
    case DATA_A_TS_FLOAT: f(u.a_ts_float, max_ts); return true;
    case DATA_A_TS_DOUBLE: f(u.a_ts_double, max_ts); return true;
    case DATA_A_TS_LONG: f(u.a_ts_long, max_ts); return true;
    case DATA_A_TS_STRING: f(u.a_ts_string, max_ts); return true;
    case DATA_A_TS_USTR: f(u.a_ts_ustr, max_ts_ustr); return true;
    case DATA_A_TS_XML: f(u.a_ts_xml, max_ts_large); return true;
    case DATA_A_TS_XY: f(u.a_ts_xy, max_ts); return true;
    case DATA_A_TS_IIII: f(u.a_ts_iiii, max_ts); return true;
    case DATA_A_TS_IFFF: f(u.a_ts_ifff, max_ts); return true;
    case DATA_A_TS_SPECTRUM: f(u.a_ts_spectrum, max_ts_large); return true;
    case DATA_A_TS_XYZS: f(u.a_ts_xyzs, max_ts); return true;
    case DATA_A_TS_GSPECTRUM: f(u.a_ts_gspectrum, max_ts_gspectrum); return true;
    case DATA_KEYVAL: f(u.keyval, max_ts_ustr); return true;
    case DATA_A_TS_SHORT: f(u.a_ts_short, max_ts); return true;
    case DATA_A_TS_USHORT: f(u.a_ts_ushort, max_ts); return true;
    case DATA_A_TS_UINT: f(u.a_ts_uint, max_ts); return true;
    case DATA_A_TS_ULONG: f(u.a_ts_ulong, max_ts); return true;
    default: return false;
    }
}

// Calls f(array, maximum count) with the arrays whose elements are copied
// as plain bytes into room for the maximum count; false for other codes.
template <typename U, typename F>
bool visit_plain_array(int code, U& u, F&& f)
{
    // The maximum serves both as the room to allocate and as the bound on the stored count. An
    // A_FLOAT gets 0x40000 times 4 bytes, 1 MiB, and an A_LONG twice that.
    switch (code) {
    case DATA_A_FLOAT: f(u.a_float, max_a_32); return true;
    case DATA_A_INT: f(u.a_int, max_a_32); return true;
    case DATA_A_UINT: f(u.a_uint, max_a_32); return true;
    case DATA_A_SHORT: f(u.a_short, max_a_32); return true;
    case DATA_A_USHORT: f(u.a_ushort, max_a_32); return true;
    case DATA_A_LONG: f(u.a_long, max_a_32); return true;
    case DATA_A_ULONG: f(u.a_ulong, max_a_32); return true;
    case DATA_A_DOUBLE: f(u.a_double, max_a_double); return true;
    case DATA_A_BOOL: f(u.a_bool, max_a_bool); return true;
    case DATA_A_XY: f(u.a_xy, max_a_bool); return true;
    case DATA_A_TDS: f(u.a_tds, max_a_tds); return true;
    default: return false;
    }
}

// The array arm of `u` of the same element type as `arm` (an arm of
// another value of the same type code). Array arms start the union.
template <typename T>
const BoundedArray<T>& same_arm(const DataValue& u, const BoundedArray<T>&) noexcept
{
    // The second parameter only supplies the element type and its value is not read. Both values
    // must have the same type code, or the bytes would be taken for an array of the wrong
    // elements.
    return *reinterpret_cast<const BoundedArray<T>*>(&u);
}

template <typename T>
BoundedArray<T>& same_arm(DataValue& u, const BoundedArray<T>&) noexcept
{
    return *reinterpret_cast<BoundedArray<T>*>(&u);
}

template <typename T>
std::uint32_t bounded_count(const BoundedArray<T>& a, std::uint32_t max) noexcept
{
    // Limits what is copied to the room that was allocated: a count of 5000 with a maximum of 2000
    // gives 2000, and a null pointer gives 0 whatever the count says.
    return a.val == nullptr ? 0 : std::min(a.len, max);
}

// Equal counts and pairwise equal elements (at most `max` of them); with
// elements to compare, a null pointer equals only a null pointer.
template <typename T, typename Eq>
bool arrays_equal(const BoundedArray<T>& a, const BoundedArray<T>& b, std::uint32_t max, Eq eq)
{
    // The full counts are compared before they are cut to the maximum, so 9000 and 9500 elements
    // differ even if the first 8192 agree.
    if (a.len != b.len)
        return false;
    const std::uint32_t n = std::min(a.len, max);
    if (n == 0)
        return true;
    if (a.val == nullptr || b.val == nullptr)
        return a.val == b.val;
    for (std::uint32_t i = 0; i < n; ++i)
        if (!eq(a.val[i], b.val[i]))
            return false;
    return true;
}

// For types where equal values have equal bytes, such as integers. Floating-point arrays go
// through arrays_equal, because 0.0 and -0.0 are equal with different bytes and a NaN differs from
// itself.
template <typename T>
bool bytes_equal(const BoundedArray<T>& a, const BoundedArray<T>& b, std::uint32_t max)
{
    if (a.len != b.len)
        return false;
    const std::uint32_t n = std::min(a.len, max);
    if (n == 0)
        return true;
    if (a.val == nullptr || b.val == nullptr)
        return a.val == b.val;
    return std::memcmp(a.val, b.val, std::size_t{n} * sizeof(T)) == 0;
}

// Generic, so that one object compares plain numbers as well as records through their own equality
// operator.
const auto records_equal = [](const auto& x, const auto& y) { return x == y; };

bool texts_equal(const BoundedArray<char>& a, const BoundedArray<char>& b) noexcept
{
    return are_c_strings_equal(a.val, a.len, b.val, b.len);
}

// Whether any pointer of the value lies inside [buffer, buffer + size).
bool value_uses_buffer(const DataUnion& d, const char* buffer, std::uint64_t size) noexcept
{
    const auto inside = [&](const void* p) {
        // Compared as integers, since ordering pointers into different allocations has no defined
        // result. The subtraction can't wrap after a >= b: with a buffer at 1000 of size 100,
        // address 1099 is inside and 1100 is not.
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        const auto b = reinterpret_cast<std::uintptr_t>(buffer);
        return p != nullptr && a >= b && a - b < size;
    };
    const DataValue& u = d.u;
    switch (d.type) {
    case DATA_STRING: case DATA_TEXT: return inside(u.d_string.val);
    case DATA_XML: return inside(u.d_xml.text.val);
    case DATA_USTR: return inside(u.d_ustr.string.val);
    case DATA_STRUCTURE: return inside(u.d_structure.val);
    // Data and comment are tested separately, because they are separate pointers and one of them
    // may lie in the buffer while the other does not.
    case DATA_SPECTRUM: return inside(u.d_spectrum.data.val) || inside(u.d_spectrum.comment.val);
    case DATA_GSPECTRUM: return inside(u.d_gspectrum.data.val) || inside(u.d_gspectrum.comment.val);
    case DATA_IMAGE: return inside(u.d_image.data.val) || inside(u.d_image.comment.val);
    case DATA_MDA_FLOAT: return inside(u.mda_float.data.val) || inside(u.mda_float.comment.val);
    case DATA_MDA_DOUBLE: return inside(u.mda_double.data.val) || inside(u.mda_double.comment.val);
    case DATA_A_BYTE: return inside(u.a_byte.data.val);
    // Only the record array is tested, not the texts of the records; copy_from puts both into one
    // buffer.
    case DATA_A_USTR: return inside(u.a_ustr.val);
    case DATA_A_XYZS: return inside(u.a_xyzs.val);
    case DATA_A_THUMBNAIL: return inside(u.a_thumbnail.val);
    default: break;
    }
    bool used = false;
    const auto check = [&](const auto& a, std::uint32_t) { used = inside(a.val); };
    if (visit_plain_array(d.type, u, check) || visit_element_array(d.type, u, check))
        return used;
    return false;
}

}  // namespace

// ------------------------------------------------------------------------
// Per-element allocations

void free_eqdatablock_aux_allocations(EqDataBlock* block) noexcept
{
    // Releases what the elements own, not the element array itself, which lies in the payload
    // buffer. The type code and counts stay as they are.
    if (block == nullptr)
        return;
    DataValue& u = block->data.u;
    const auto each = [](auto& array, std::uint32_t max, auto&& release) {
        if (array.val == nullptr)
            return;
        // The buffer has room for no more than the maximum, so a larger count must not lead the
        // loop past its end.
        const std::uint32_t n = std::min(array.len, max);
        for (std::uint32_t i = 0; i < n; ++i) {
            release(array.val[i].value);
            // Clears the numbers of the value along with the pointers, so the element reads as
            // empty and a second call finds nothing left to delete.
            std::memset(&array.val[i].value, 0, sizeof(array.val[i].value));
        }
    };
    switch (block->data.type) {
    case DATA_A_TS_STRING:
        each(u.a_ts_string, max_ts, [](BoundedArray<char>& v) { release_text(v); });
        break;
    case DATA_A_TS_USTR:
        each(u.a_ts_ustr, max_ts_ustr, [](USTR& v) { release_text(v.string); });
        break;
    case DATA_A_TS_XML:
        each(u.a_ts_xml, max_ts_large, [](XML& v) { release_text(v.text); });
        break;
    case DATA_A_TS_XYZS:
        each(u.a_ts_xyzs, max_ts, [](XYZS& v) { release_text(v.location); });
        break;
    case DATA_A_TS_SPECTRUM:
        each(u.a_ts_spectrum, max_ts_large, [](SPECTRUM& v) {
            release_text(v.comment);
            release_floats(v.data);
        });
        break;
    case DATA_A_TS_GSPECTRUM:
        each(u.a_ts_gspectrum, max_ts_gspectrum, [](GSPECTRUM& v) {
            release_text(v.comment);
            release_floats(v.data);
        });
        break;
    case DATA_KEYVAL:
        // The text of a KEYVAL is a member of the element itself and not of a value inside it, so
        // the shared lambda above does not fit.
        if (u.keyval.val != nullptr) {
            const std::uint32_t n = std::min(u.keyval.len, max_ts_ustr);
            for (std::uint32_t i = 0; i < n; ++i)
                release_text(u.keyval.val[i].text);
        }
        break;
    default:
        break;
    }
}

// ------------------------------------------------------------------------
// Construction and lifetime

EqData::EqData() : owned_block_(std::make_unique<EqDataBlock>())
{
    // Clears each byte of the block, so that the header words and whichever arm of the union is
    // looked at start out zero.
    std::memset(owned_block_.get(), 0, sizeof(EqDataBlock));
    block_ = owned_block_.get();
}

// Works on a block that belongs to someone else: owned_block_ stays empty, so the destructor does
// not delete the block. With buffer_not_owned set, the texts of its elements are left to their
// owner too.
EqData::EqData(EqDataBlock* block, bool buffer_not_owned)
    : block_(block), buffer_not_owned_(buffer_not_owned)
{
}

// After the delegated constructor has finished, the object counts as constructed. If copy_from
// throws, the destructor still runs and releases the block and whatever was copied so far.
EqData::EqData(const EqData& other) : EqData()
{
    copy_from(&other);
}

EqData::~EqData()
{
    destroy_block();
}

EqData& EqData::operator=(const EqData& other)
{
    // Assigning to itself would otherwise destroy the value before it could be read.
    if (this == &other)
        return *this;
    // Noted before destroy_block, which resets owned_block_. An object that wraps a foreign block
    // gets no new one and keeps writing into that block.
    const bool owned = owned_block_ != nullptr;
    destroy_block();
    if (owned)
        create_block();
    copy_from(&other);
    return *this;
}

void EqData::destroy_block()
{
    if (buffer_ != nullptr && !buffer_not_owned_) {
        if (block_ != nullptr) {
            // Has to come before the buffer is deleted, because the pointers to the element texts
            // are stored in that buffer.
            free_eqdatablock_aux_allocations(block_);
            // A block that outlives this object must not keep pointing into
            // the buffer released here.
            if (block_ != owned_block_.get() && value_uses_buffer(block_->data, buffer_, capacity_))
                std::memset(&block_->data, 0, sizeof(DataUnion));
        }
        delete[] buffer_;
        // Pointer and sizes are reset together, so that alloc_space does not take the released
        // buffer for one with enough room.
        buffer_ = nullptr;
        capacity_ = 0;
        written_ = 0;
    }
    keep(nullptr, {});
    // An owned block is deleted and block_ becomes null, so create_block must follow before the
    // object is used again. A foreign block stays in place and block_ still points to it.
    if (owned_block_ != nullptr) {
        if (block_ == owned_block_.get())
            block_ = nullptr;
        owned_block_.reset();
    }
}

EqDataBlock* EqData::create_block()
{
    // The buffer is forgotten here, not deleted. The caller must have released it before, as
    // operator= does through destroy_block.
    buffer_ = nullptr;
    capacity_ = 0;
    written_ = 0;
    auto fresh = std::make_unique<EqDataBlock>();
    std::memset(fresh.get(), 0, sizeof(EqDataBlock));
    owned_block_ = std::move(fresh);
    block_ = owned_block_.get();
    buffer_not_owned_ = false;
    return block_;
}

bool EqData::swap_storage(EqData& other) noexcept
{
    // Both objects must own block and buffer. A foreign block belongs to its own holder, who would
    // not notice that another object now works on it.
    const auto owns_all = [](const EqData& d) {
        return !d.buffer_not_owned_ && d.owned_block_ != nullptr && d.block_ == d.owned_block_.get();
    };
    if (this == &other)
        return true;
    // Nothing has been changed when false is returned, so the caller can still copy the value
    // instead.
    if (!owns_all(*this) || !owns_all(other))
        return false;
    // The blocks move with the buffers, so every pointer a block holds
    // stays inside the buffer that now belongs to the same object.
    std::swap(buffer_, other.buffer_);
    std::swap(owned_block_, other.owned_block_);
    std::swap(block_, other.block_);
    std::swap(capacity_, other.capacity_);
    std::swap(written_, other.written_);
    std::swap(kept_, other.kept_);
    std::swap(kept_begin_, other.kept_begin_);
    std::swap(kept_size_, other.kept_size_);
    return true;
}

void EqData::keep(std::shared_ptr<void> owner, tovik::span<const char> bytes) noexcept
{
    // Only an object with its own block may keep received bytes. A foreign block can outlive this
    // object and would then point into released memory, so in that case the owner is dropped and
    // nothing is kept.
    if (owner != nullptr && (buffer_not_owned_ || block_ != owned_block_.get() || block_ == nullptr))
        owner.reset();
    kept_ = std::move(owner);
    // The range is set to empty whenever there is no owner, so no later pointer test can match
    // bytes that are already released.
    kept_begin_ = kept_ != nullptr ? bytes.data() : nullptr;
    kept_size_ = kept_ != nullptr ? bytes.size() : 0;
}

bool EqData::view_kept_elements(const void* elements, std::uint64_t count, std::size_t element_size) noexcept
{
    // Points the array at received bytes instead of copying them. It stays false, and the array
    // untouched, when a condition fails or when the elements are records, as in A_TDS and A_XY.
    bool viewed = false;
    visit_plain_array(type(), block_->data.u, [&](auto& array, std::uint32_t max) {
        using E = std::remove_reference_t<decltype(*array.val)>;
        if constexpr (std::is_arithmetic_v<E>) {
            // Booleans travel as bytes but are held as 32-bit words: the
            // sizes differ.
            if (sizeof(E) != element_size || count == 0 || count > max)
                return;
            // The bytes may begin at any address, but elements are read through typed pointers.
            // Where a double needs 8-byte alignment, an address divisible by 4 but not by 8 is
            // refused.
            if (reinterpret_cast<std::uintptr_t>(elements) % alignof(E) != 0 ||
                !in_kept(elements, count * sizeof(E)))
                return;
            array.val = static_cast<E*>(const_cast<void*>(elements));
            array.len = static_cast<std::uint32_t>(count);
            viewed = true;
        }
    });
    return viewed;
}

void* EqData::room_in_place(std::uint64_t count, std::size_t element_size)
{
    // Gives an address to write elements to directly, to be followed by received_in_place with the
    // number written. Null means that the elements have to go elsewhere and be copied.
    void* room = nullptr;
    visit_plain_array(type(), block_->data.u, [&](auto& array, std::uint32_t max) {
        using E = std::remove_reference_t<decltype(*array.val)>;
        if constexpr (std::is_arithmetic_v<E>) {
            if (sizeof(E) != element_size || count > max || buffer_not_owned_ || block_ != owned_block_.get())
                return;
            // The room length() would take, so that a later growth stays
            // in place.
            array.val = reinterpret_cast<E*>(alloc_space(std::uint64_t{max} * sizeof(E)));
            // The count stays 0 until received_in_place sets it, so a transfer that breaks off
            // leaves an empty array instead of unwritten elements.
            array.len = 0;
            room = array.val;
        }
    });
    return room;
}

void EqData::received_in_place(std::uint64_t n) noexcept
{
    visit_plain_array(type(), block_->data.u, [&](auto& array, std::uint32_t max) {
        using E = std::remove_reference_t<decltype(*array.val)>;
        // Room given out by room_in_place starts exactly at the buffer, so an array viewing kept
        // bytes or lent memory is left alone.
        if (array.val == nullptr || reinterpret_cast<char*>(array.val) != buffer_)
            return;
        // Cut to the capacity as well as to the type's maximum: a buffer of 4096 bytes holds 1024
        // floats, so n = 2000 gives 1024.
        const std::uint64_t room = std::min<std::uint64_t>(max, capacity_ / sizeof(E));
        array.len = static_cast<std::uint32_t>(std::min(n, room));
        // Takes the larger value, so a shorter array received later does not lower the mark of
        // bytes already used.
        written_ = std::max(written_, std::uint64_t{array.len} * sizeof(E));
    });
}

void EqData::release_unused_kept() noexcept
{
    // Kept bytes may go only when no pointer of the value leads into them. The value itself is not
    // changed here, so it can be called after each step that may have moved the value.
    if (kept_ != nullptr && !value_uses_buffer(block_->data, kept_begin_, kept_size_))
        keep(nullptr, {});
}

std::shared_ptr<void> EqData::kept_owner(const void* p, std::uint64_t bytes) const noexcept
{
    // The result shares ownership, so the bytes live on as long as the caller holds it, even after
    // this object has dropped them.
    return in_kept(p, bytes) ? kept_ : nullptr;
}

char* EqData::hand_over_buffer(const void* p, std::uint64_t bytes) noexcept
{
    // The caller becomes the owner of the result and has to release it with delete[]. The block is
    // not changed, so its pointers still lead into the buffer and the value must be cleared or
    // replaced before the buffer goes.
    if (buffer_not_owned_ || !in_buffer(p, bytes))
        return nullptr;
    char* buffer = buffer_;
    // Forgotten rather than deleted, or destroy_block would release memory that now belongs to the
    // caller.
    buffer_ = nullptr;
    capacity_ = 0;
    written_ = 0;
    return buffer;
}

std::uint64_t copied_element_room(int code, std::uint32_t count) noexcept
{
    // Matches what copy_from asks alloc_space for. An A_INT gives 0x40000 times 4 bytes, 1048576,
    // for each count up to the maximum. 0 stands for a count that is too large or a code without
    // such room.
    std::uint64_t room = 0;
    if (code == DATA_IMAGE) {
        if (count <= bytes_max_length)
            room = std::uint64_t{count} + string_area_length;  // pixels, then the comment
    } else {
        // The empty value only supplies the element type: sizeof does not evaluate its operand, so
        // the null pointer is not followed.
        DataValue probe{};
        visit_plain_array(code, probe, [&](const auto& array, std::uint32_t max) {
            if (count <= max)
                room = std::uint64_t{max} * sizeof(*array.val);
        });
    }
    return room;
}

void EqData::init()
{
    block_->time = 0;
    block_->error = 0;
    block_->usec = 0;
    block_->event_id = 0;
    std::memset(block_->reserved, 0, sizeof(block_->reserved));
    // Must come before the payload is cleared, since it needs the type code and the array pointer
    // to find the element texts. The buffer and its capacity stay for the next value.
    release_element_allocations();
    std::memset(&block_->data, 0, sizeof(DataUnion));
    // Comes last, when no pointer of the block can lead into the kept bytes any more.
    keep(nullptr, {});
}

void EqData::release_element_allocations() noexcept
{
    // Texts of a borrowed value belong to its lender and would be deleted twice if they were
    // released here.
    if (!buffer_not_owned_)
        free_eqdatablock_aux_allocations(block_);
}

void EqData::clear_value() noexcept
{
    // Released before the union is cleared, because the array pointer is the way to the element
    // texts. The type code, header words and buffer stay.
    release_element_allocations();
    std::memset(&block_->data.u, 0, sizeof(DataValue));
}

// ------------------------------------------------------------------------
// Payload storage

char* EqData::alloc_space(std::uint64_t n)
{
    // A buffer that is large enough is reused with its old bytes, and the union is left alone.
    // With n = 0 and no buffer yet the result is null.
    if (capacity_ >= n)
        return buffer_;
    // Allocated before the old buffer is deleted, so that a failing allocation leaves the object
    // as it was. The old contents are not carried over; extend_space does that.
    char* fresh = new char[n];
    delete[] buffer_;
    buffer_ = fresh;
    capacity_ = n;
    written_ = 0;
    // The pointers in the union may lead into the buffer just deleted. Callers therefore set
    // pointers and counts after this call, not before it.
    std::memset(&block_->data.u, 0, sizeof(DataValue));
    return buffer_;
}

void EqData::extend_space(std::uint64_t n)
{
    // With enough capacity nothing moves and pointers handed out earlier stay valid; otherwise the
    // value is copied into the new buffer and they go stale.
    if (capacity_ >= n)
        return;
    relocate_value(n);
}

void EqData::relocate_value(std::uint64_t n)
{
    // The snapshot's pointers still point into the old buffer (or into lent
    // memory) until the value has been copied back.
    EqDataBlock snapshot = *block_;
    char* old_buffer = buffer_;
    // The old buffer is still in place if this allocation throws, and the value is then unchanged.
    buffer_ = new char[n];
    capacity_ = n;
    written_ = 0;
    // The element texts now belong to the snapshot. Without this, copy_from would release them
    // through the block before it could copy them.
    std::memset(&block_->data.u, 0, sizeof(DataValue));
    const auto release_old = [&] {
        // Comes before the old buffer goes, because the elements that point to the texts are
        // stored in it.
        if (!buffer_not_owned_)
            free_eqdatablock_aux_allocations(&snapshot);
        delete[] old_buffer;
    };
    try {
        // The wrapper is marked as not owning its buffer, so its destructor frees nothing. It also
        // has a block of its own, which gets it past the same-block test in copy_from.
        EqData view(&snapshot, true);
        copy_from(&view);
    } catch (...) {
        // The object no longer knows the old buffer at this point, so it would leak if the
        // exception left without this call.
        release_old();
        throw;
    }
    release_old();
    release_unused_kept();  // received bytes the value has moved out of
}

std::uint64_t EqData::element_array_room(int code) noexcept
{
    std::uint64_t room = 0;
    DataValue probe{};
    visit_element_array(code, probe, [&](auto& array, std::uint32_t max) {
        room = std::uint64_t{max} * sizeof(*array.val);
    });
    // 0 also means that the code has no element array, which is how alloc_array knows to do
    // nothing.
    return room;
}

void EqData::alloc_array()
{
    const int code = type();
    const std::uint64_t room = element_array_room(code);
    if (room == 0)
        return;
    // May clear the union, so the pointer and count are set afterwards.
    alloc_space(room);
    visit_element_array(code, block_->data.u, [&](auto& array, std::uint32_t) {
        using Element = std::remove_reference_t<decltype(*array.val)>;
        array.val = reinterpret_cast<Element*>(buffer_);
        array.len = 0;
    });
    switch (code) {
    case DATA_A_TS_STRING:
    case DATA_A_TS_USTR:
    case DATA_A_TS_XML:
    case DATA_A_TS_SPECTRUM:
    case DATA_A_TS_XYZS:
    case DATA_A_TS_GSPECTRUM:
    case DATA_KEYVAL:
        // Every element's text and array start out missing, so that any
        // element can later be filled and released.
        std::memset(buffer_, 0, room);
        break;
    default:
        break;
    }
}

void EqData::assign_type(int code)
{
    // Must come before the new code is stored: the release looks at the old code to find the
    // element texts.
    clear_value();
    block_->data.type = code;
    // Element arrays get room for their maximum at once and start with count 0. For lower codes
    // the code that stores the value asks for room.
    if (code >= 1000)
        alloc_array();
}

// ------------------------------------------------------------------------
// Copying

void EqData::copy_from(const EqData* other)
{
    // Two objects can wrap the same block. Going on would clear the source in assign_type before
    // it had been read.
    if (other == nullptr || other == this || other->block_ == block_)
        return;
    const EqDataBlock& src = *other->block_;
    block_->time = src.time;
    block_->error = src.error;
    block_->usec = src.usec;
    block_->event_id = src.event_id;
    std::memcpy(block_->reserved, src.reserved, sizeof(block_->reserved));

    const int code = src.data.type;
    assign_type(code);
    const DataValue& s = src.data.u;

    // Plain and record arrays keep room for the type's maximum, so that
    // later element setters and appends need no new buffer.
    const bool plain = visit_plain_array(code, s, [&](const auto& from, std::uint32_t max) {
        using Element = std::remove_const_t<std::remove_reference_t<decltype(*from.val)>>;
        const std::uint32_t n = bounded_count(from, max);
        alloc_space(std::uint64_t{max} * sizeof(Element));
        auto* to = reinterpret_cast<Element*>(buffer_);
        if (n != 0 && to != from.val)  // decoded in place (EqDataDestination)
            std::memcpy(to, from.val, std::size_t{n} * sizeof(Element));
        // Looked up after alloc_space, since a new buffer clears the union and would wipe a
        // pointer set earlier.
        auto& dst = same_arm(block_->data.u, from);
        dst.val = to;
        dst.len = n;
    });
    if (plain)
        return;

    DataValue& d = block_->data.u;
    switch (code) {
    case DATA_NULL:
        return;
    case DATA_INT: case DATA_BOOL: case DATA_UINT: case DATA_FLOAT: case DATA_DOUBLE:
    case DATA_SHORT: case DATA_USHORT: case DATA_LONG: case DATA_ULONG:
    case DATA_XY: case DATA_TTII: case DATA_TDS: case DATA_IIII: case DATA_IFFF:
        // None of these values holds a pointer, so copying the whole union gives an independent
        // value.
        d = s;
        return;
    case DATA_XYZS:
        d.d_xyzs.status = s.d_xyzs.status;
        d.d_xyzs.x = s.d_xyzs.x;
        d.d_xyzs.y = s.d_xyzs.y;
        d.d_xyzs.z = s.d_xyzs.z;
        // Set to missing, so that the copy holds no pointer into the source.
        d.d_xyzs.location = {0, nullptr};
        return;
    case DATA_STRING: {
        char* area = alloc_space(string_area_length);
        const std::size_t n = fill_area(area, string_area_length, s.d_string.val, s.d_string.len);
        // The count is measured anew: "abc" stored with count 6 becomes count 4.
        d.d_string = {static_cast<std::uint32_t>(n + 1), area};
        return;
    }
    case DATA_TEXT: {
        // A missing text gives limit 0. Nothing is then read from the null pointer, and the result
        // is an empty text with count 1.
        const std::size_t limit = s.d_text.val == nullptr ? 0 : std::min(s.d_text.len, max_text_chars);
        char* text = alloc_space(limit + 1);
        const std::size_t n = copy_text(text, s.d_text.val, limit);
        text[n] = '\0';
        d.d_text = {static_cast<std::uint32_t>(n + 1), text};
        return;
    }
    case DATA_XML: {
        // Kept with a zero after the stored bytes, for readers that expect
        // a terminated text.
        if (s.d_xml.text.val == nullptr)
            return;
        const std::uint32_t n = std::min(s.d_xml.text.len, xml_max_length);
        char* text = alloc_space(std::uint64_t{n} + 1);
        if (n != 0)
            std::memcpy(text, s.d_xml.text.val, n);
        text[n] = '\0';
        // The added zero is not counted, unlike in STRING and TEXT, and the bytes are not searched
        // for an earlier zero.
        d.d_xml.text = {n, text};
        return;
    }
    case DATA_USTR: {
        char* area = alloc_space(string_area_length);
        d.d_ustr = s.d_ustr;
        const BoundedArray<char>& from = s.d_ustr.string;
        fill_area(area, string_area_length, from.val, from.len);
        // A missing text gets count 1 for the zero in its empty area. A present one keeps its
        // stored count, cut to the area.
        d.d_ustr.string = {from.val == nullptr ? 1u : std::min(from.len, string_area_length), area};
        return;
    }
    case DATA_SPECTRUM:
    case DATA_GSPECTRUM: {
        const bool g = code == DATA_GSPECTRUM;
        const BoundedArray<float>& from = g ? s.d_gspectrum.data : s.d_spectrum.data;
        const std::uint32_t n = bounded_count(from, spectrum_max_length);
        // One buffer takes the floats and, directly behind them, the comment area: with 100 floats
        // the comment starts at byte 400.
        char* buffer = alloc_space(std::uint64_t{n} * sizeof(float) + string_area_length);
        if (g)
            d.d_gspectrum = s.d_gspectrum;
        else
            d.d_spectrum = s.d_spectrum;
        BoundedArray<float>& data = g ? d.d_gspectrum.data : d.d_spectrum.data;
        // Missing data stays null with count 0 instead of pointing at the start of the buffer,
        // where the comment area then lies.
        if (from.val == nullptr) {
            data = {0, nullptr};
        } else {
            if (n != 0)
                std::memcpy(buffer, from.val, std::size_t{n} * sizeof(float));
            data = {n, reinterpret_cast<float*>(buffer)};
        }
        copy_comment(g ? d.d_gspectrum.comment : d.d_spectrum.comment,
                     g ? s.d_gspectrum.comment : s.d_spectrum.comment, buffer + std::size_t{n} * sizeof(float));
        return;
    }
    case DATA_IMAGE: {
        const BoundedArray<unsigned char>& from = s.d_image.data;
        const std::uint32_t n = bounded_count(from, bytes_max_length);
        char* buffer = alloc_space(std::uint64_t{n} + string_area_length);
        d.d_image = s.d_image;
        if (from.val == nullptr) {
            d.d_image.data = {0, nullptr};
        } else {
            if (n != 0 && buffer != reinterpret_cast<const char*>(from.val))  // decoded in place (EqDataDestination)
                std::memcpy(buffer, from.val, n);
            d.d_image.data = {n, reinterpret_cast<unsigned char*>(buffer)};
        }
        // The comment follows the last pixel, the layout that copied_element_room counts on.
        // Pixels already decoded into this buffer are not overwritten by it.
        copy_comment(d.d_image.comment, s.d_image.comment, buffer + n);
        return;
    }
    case DATA_MDA_FLOAT:
    case DATA_MDA_DOUBLE: {
        const bool dbl = code == DATA_MDA_DOUBLE;
        const std::size_t element = dbl ? sizeof(double) : sizeof(float);
        const std::uint64_t room = std::uint64_t{mda_max_length} * element;
        char* buffer = alloc_space(room + string_area_length);
        const void* from = dbl ? static_cast<const void*>(s.mda_double.data.val)
                               : static_cast<const void*>(s.mda_float.data.val);
        const std::uint32_t count = dbl ? s.mda_double.data.len : s.mda_float.data.len;
        const std::uint32_t n = from == nullptr ? 0 : std::min(count, mda_max_length);
        if (n != 0)
            std::memcpy(buffer, from, n * element);
        if (dbl) {
            d.mda_double = s.mda_double;
            d.mda_double.data = {n, from == nullptr ? nullptr : reinterpret_cast<double*>(buffer)};
            // The comment goes behind the room for mda_max_length elements, not behind the n
            // copied ones, so its place does not depend on the count.
            copy_comment(d.mda_double.comment, s.mda_double.comment, buffer + room);
        } else {
            d.mda_float = s.mda_float;
            d.mda_float.data = {n, from == nullptr ? nullptr : reinterpret_cast<float*>(buffer)};
            copy_comment(d.mda_float.comment, s.mda_float.comment, buffer + room);
        }
        return;
    }
    case DATA_STRUCTURE: {
        // A missing byte block copies as count 0: a count without bytes
        // would send readers past the end.
        const BoundedArray<unsigned char>& from = s.d_structure;
        if (from.val == nullptr)
            return;
        // The count is not cut to a maximum here. With count 0 the returned pointer may be null,
        // and the copy is skipped.
        char* bytes = alloc_space(from.len);
        if (from.len != 0)
            std::memcpy(bytes, from.val, from.len);
        d.d_structure = {from.len, reinterpret_cast<unsigned char*>(bytes)};
        return;
    }
    case DATA_A_BYTE: {
        const BoundedArray<unsigned char>& from = s.a_byte.data;
        const std::uint32_t n = bounded_count(from, bytes_max_length);
        char* bytes = alloc_space(bytes_max_length);
        d.a_byte = s.a_byte;
        if (from.val == nullptr) {
            d.a_byte.data = {0, nullptr};
        } else {
            if (n != 0)
                std::memcpy(bytes, from.val, n);
            d.a_byte.data = {n, reinterpret_cast<unsigned char*>(bytes)};
        }
        return;
    }
    case DATA_A_THUMBNAIL: {
        const std::uint32_t n = bounded_count(s.a_thumbnail, max_a_thumbnail);
        char* records = alloc_space(std::uint64_t{n} * sizeof(THUMBNAIL));
        if (n != 0)
            std::memcpy(records, s.a_thumbnail.val, std::size_t{n} * sizeof(THUMBNAIL));
        // Room is taken for the copied records only, not for the maximum. An empty array gets a
        // null pointer, because the buffer may still hold bytes of an earlier value.
        d.a_thumbnail = {n, n == 0 ? nullptr : reinterpret_cast<THUMBNAIL*>(records)};
        return;
    }
    case DATA_A_USTR: {
        const std::uint32_t n = bounded_count(s.a_ustr, max_a_ustr);
        // Always sized for the maximum, because copy_records_with_text puts the text areas behind
        // room for that many records.
        char* buffer = alloc_space(std::uint64_t{max_a_ustr} * (sizeof(USTR) + string_area_length));
        d.a_ustr = {n, copy_records_with_text(buffer, s.a_ustr.val, n, max_a_ustr, string_area_length, &USTR::string)};
        return;
    }
    case DATA_A_XYZS: {
        const std::uint32_t n = bounded_count(s.a_xyzs, max_a_xyzs);
        char* buffer = alloc_space(std::uint64_t{max_a_xyzs} * (sizeof(XYZS) + location_area_length));
        d.a_xyzs = {n, copy_records_with_text(buffer, s.a_xyzs.val, n, max_a_xyzs, location_area_length,
                                              &XYZS::location)};
        return;
    }
    default:
        break;
    }

    // Time-stamped arrays and KEYVAL: alloc_array() has made room for the
    // maximum count with every element text and array missing. An element
    // that owns allocations is copied, its pointers cleared and then replaced
    // by copies one by one, so that an allocation failure never leaves a
    // pointer of the source in this value.
    visit_element_array(code, d, [&](auto& to, std::uint32_t max) {
        using Element = std::remove_reference_t<decltype(*to.val)>;
        const auto& from = same_arm(s, to);
        const std::uint32_t n = bounded_count(from, max);
        // Set before the elements are filled. If an allocation fails midway, the elements not yet
        // reached still have the null pointers from alloc_array, so releasing all n of them works.
        to.len = n;
        // An element type with texts or arrays of its own has to be listed here. A plain byte copy
        // would leave two values pointing at the same allocation, and both would delete it.
        constexpr bool owns_allocations =
            std::is_same_v<Element, TS_STRING> || std::is_same_v<Element, TS_XML> ||
            std::is_same_v<Element, TS_USTR> || std::is_same_v<Element, TS_XYZS> ||
            std::is_same_v<Element, TS_SPECTRUM> || std::is_same_v<Element, TS_GSPECTRUM> ||
            std::is_same_v<Element, KEYVAL>;
        if constexpr (!owns_allocations) {
            if (n != 0)
                std::memcpy(static_cast<void*>(to.val), from.val, std::size_t{n} * sizeof(Element));
            return;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            Element& e = to.val[i];
            const Element& f = from.val[i];
            e = f;
            if constexpr (std::is_same_v<Element, TS_STRING>) {
                // Room for a whole text area: the element setter reuses it.
                e.value = {0, nullptr};
                copy_element_text(e.value, f.value, string_area_length);
            } else if constexpr (std::is_same_v<Element, TS_XML>) {
                e.value.text = {0, nullptr};
                copy_element_text(e.value.text, f.value.text);
            } else if constexpr (std::is_same_v<Element, TS_USTR>) {
                e.value.string = {0, nullptr};
                copy_element_text(e.value.string, f.value.string);
            } else if constexpr (std::is_same_v<Element, TS_XYZS>) {
                e.value.location = {0, nullptr};
                copy_element_text(e.value.location, f.value.location);
            } else if constexpr (std::is_same_v<Element, TS_SPECTRUM> || std::is_same_v<Element, TS_GSPECTRUM>) {
                // Both pointers are cleared before the first allocation. If copying the comment
                // throws, the data must not still point to the source's floats.
                e.value.comment = {0, nullptr};
                e.value.data = {0, nullptr};
                copy_element_text(e.value.comment, f.value.comment);
                copy_element_floats(e.value.data, f.value.data);
            } else if constexpr (std::is_same_v<Element, KEYVAL>) {
                e.text = {0, nullptr};
                copy_element_text(e.text, f.text);
            }
        }
    });
}

// ------------------------------------------------------------------------
// Comparing

bool EqData::operator==(const EqData& other) const
{
    // An object equals itself even when it holds a NaN, which the comparison of the values would
    // call different.
    if (this == &other)
        return true;
    const EqDataBlock& a = *block_;
    const EqDataBlock& b = *other.block_;
    // The reserved bytes are copied by copy_from but take no part in the comparison.
    return a.time == b.time && a.usec == b.usec && a.error == b.error && a.event_id == b.event_id &&
           data_equal(other);
}

bool EqData::data_equal(const EqData& other) const
{
    const DataUnion& da = block_->data;
    const DataUnion& db = other.block_->data;
    // Values of different types are never equal, even for the same number: INT 5 and FLOAT 5
    // differ.
    if (da.type != db.type)
        return false;
    const DataValue& a = da.u;
    const DataValue& b = db.u;
    switch (da.type) {
    case DATA_NULL: return true;
    // Signed, unsigned and boolean words have the same width, so comparing the bits through one
    // arm is enough. Booleans are not normalized: 1 and 2 differ.
    case DATA_INT: case DATA_BOOL: case DATA_UINT: return a.d_uint == b.d_uint;
    case DATA_SHORT: case DATA_USHORT: return a.d_ushort == b.d_ushort;
    case DATA_LONG: case DATA_ULONG: return a.d_ulong == b.d_ulong;
    // Compared as numbers, not as bytes: 0.0 equals -0.0, and a NaN is unequal to any value.
    case DATA_FLOAT: return a.d_float == b.d_float;
    case DATA_DOUBLE: return a.d_double == b.d_double;
    case DATA_STRING: case DATA_TEXT: return texts_equal(a.d_string, b.d_string);
    case DATA_XML: return texts_equal(a.d_xml.text, b.d_xml.text);
    case DATA_TDS: return a.d_tds == b.d_tds;
    case DATA_XY: return a.d_xy == b.d_xy;
    case DATA_IIII: return a.d_iiii == b.d_iiii;
    case DATA_IFFF: return a.d_ifff == b.d_ifff;
    case DATA_USTR: return a.d_ustr == b.d_ustr;
    case DATA_TTII: return a.d_ttii == b.d_ttii;
    case DATA_SPECTRUM: return a.d_spectrum == b.d_spectrum;
    case DATA_IMAGE: return a.d_image == b.d_image;
    case DATA_GSPECTRUM: return a.d_gspectrum == b.d_gspectrum;
    case DATA_A_BYTE: return a.a_byte == b.a_byte;
    case DATA_MDA_FLOAT: return a.mda_float == b.mda_float;
    case DATA_MDA_DOUBLE: return a.mda_double == b.mda_double;
    // A structure has no maximum count, so its full length is compared.
    case DATA_STRUCTURE: return bytes_equal(a.d_structure, b.d_structure, UINT32_MAX);
    case DATA_A_INT: return bytes_equal(a.a_int, b.a_int, max_a_32);
    case DATA_A_BOOL: return bytes_equal(a.a_bool, b.a_bool, max_a_bool);
    case DATA_A_UINT: return bytes_equal(a.a_uint, b.a_uint, max_a_32);
    case DATA_A_SHORT: return bytes_equal(a.a_short, b.a_short, max_a_32);
    case DATA_A_USHORT: return bytes_equal(a.a_ushort, b.a_ushort, max_a_32);
    case DATA_A_LONG: return bytes_equal(a.a_long, b.a_long, max_a_32);
    case DATA_A_ULONG: return bytes_equal(a.a_ulong, b.a_ulong, max_a_32);
    case DATA_A_FLOAT: return arrays_equal(a.a_float, b.a_float, max_a_32, records_equal);
    case DATA_A_DOUBLE: return arrays_equal(a.a_double, b.a_double, max_a_double, records_equal);
    case DATA_A_TDS: return arrays_equal(a.a_tds, b.a_tds, max_a_tds, records_equal);
    case DATA_A_XY: return arrays_equal(a.a_xy, b.a_xy, max_a_bool, records_equal);
    case DATA_A_USTR: return arrays_equal(a.a_ustr, b.a_ustr, max_a_ustr, records_equal);
    case DATA_A_XYZS: return arrays_equal(a.a_xyzs, b.a_xyzs, max_a_xyzs, records_equal);
    case DATA_A_THUMBNAIL: return arrays_equal(a.a_thumbnail, b.a_thumbnail, max_a_thumbnail, records_equal);
    case DATA_A_TS_STRING:
        // Only the texts count, not the element headers.
        return arrays_equal(a.a_ts_string, b.a_ts_string, max_ts,
                            [](const TS_STRING& x, const TS_STRING& y) { return texts_equal(x.value, y.value); });
    default:
        break;
    }
    bool equal = false;
    // Reading the other value through the same kind of arm is valid because the type codes were
    // found equal above.
    if (visit_element_array(da.type, a, [&](const auto& x, std::uint32_t max) {
            equal = arrays_equal(x, same_arm(b, x), max, records_equal);
        }))
        return equal;
    // XYZS and codes without a value form never compare equal.
    return false;
}

// ------------------------------------------------------------------------
// Header words

void EqData::time(long* seconds, int* microseconds) const noexcept
{
    *seconds = static_cast<long>(block_->time);
    *microseconds = static_cast<int>(block_->usec);
}

Timestamp EqData::get_timestamp() const
{
    // The block holds whole seconds and, separately, the microseconds within them: time 10 with
    // usec 250000 is 10.25 seconds.
    return Timestamp(static_cast<std::time_t>(block_->time)) + std::chrono::microseconds(block_->usec);
}

// ------------------------------------------------------------------------
// Counts and lengths

int EqData::array_length() const noexcept
{
    // Gives the count as stored, not cut to the maximum. Values that are not arrays give 0, where
    // length() gives 1 for a scalar and 4 for an IIII.
    const DataValue& u = block_->data.u;
    std::uint32_t count = 0;
    switch (type()) {
    case DATA_STRING: case DATA_TEXT: count = u.d_string.len; break;
    case DATA_XML: count = u.d_xml.text.len; break;
    case DATA_SPECTRUM: count = u.d_spectrum.data.len; break;
    case DATA_GSPECTRUM: count = u.d_gspectrum.data.len; break;
    case DATA_IMAGE: count = u.d_image.data.len; break;
    case DATA_A_BYTE: count = u.a_byte.data.len; break;
    case DATA_MDA_FLOAT: count = u.mda_float.data.len; break;
    case DATA_MDA_DOUBLE: count = u.mda_double.data.len; break;
    case DATA_A_USTR: count = u.a_ustr.len; break;
    case DATA_A_XYZS: count = u.a_xyzs.len; break;
    case DATA_A_THUMBNAIL: count = u.a_thumbnail.len; break;
    default: {
        const auto take = [&](const auto& a, std::uint32_t) { count = a.len; };
        if (!visit_plain_array(type(), u, take))
            visit_element_array(type(), u, take);
        break;
    }
    }
    return static_cast<int>(count);
}

int EqData::length() const noexcept
{
    switch (type()) {
    case DATA_NULL:
        return 0;
    case DATA_IIII: case DATA_IFFF: case DATA_TTII:
        // Matches the member indexes 0 to 3 by which these records are read.
        return 4;
    case DATA_USTR:
        return static_cast<int>(block_->data.u.d_ustr.string.len);
    case DATA_STRING: case DATA_TEXT: case DATA_XML: case DATA_SPECTRUM: case DATA_GSPECTRUM:
    case DATA_IMAGE: case DATA_MDA_FLOAT: case DATA_MDA_DOUBLE: case DATA_A_BYTE:
    case DATA_A_USTR: case DATA_A_XYZS: case DATA_A_THUMBNAIL:
        return array_length();
    default:
        break;
    }
    // The visits only tell whether the code belongs to an array, since array_length gives 0 for an
    // empty array and for a scalar alike.
    bool array = false;
    const auto mark = [&](const auto&, std::uint32_t) { array = true; };
    if (visit_plain_array(type(), block_->data.u, mark) || visit_element_array(type(), block_->data.u, mark))
        return array_length();
    // Scalars and single records such as XY and TDS count as one element. The fallbacks of
    // get_int, get_float and get_double rely on this to read a scalar at each index.
    return 1;
}

int EqData::string_length(int i) const noexcept
{
    // Values with a single text or comment ignore the index. The count is given as stored, so for
    // a STRING it includes the zero: "abc" gives 4.
    const DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_STRING: case DATA_TEXT: return static_cast<int>(u.d_string.len);
    case DATA_SPECTRUM: return static_cast<int>(u.d_spectrum.comment.len);
    case DATA_GSPECTRUM: return static_cast<int>(u.d_gspectrum.comment.len);
    case DATA_MDA_FLOAT: return static_cast<int>(u.mda_float.comment.len);
    case DATA_MDA_DOUBLE: return static_cast<int>(u.mda_double.comment.len);
    case DATA_IMAGE: return static_cast<int>(u.d_image.comment.len);
    case DATA_USTR: return static_cast<int>(u.d_ustr.string.len);
    default: break;
    }
    // The elements below are indexed without a further test. Unlike the number getters, an index
    // outside the array gives 0 and is not clamped to the nearest element.
    if (i < 0 || i >= length())
        return 0;
    const auto element_text = [&](const auto& array, auto member) -> int {
        if (array.val == nullptr)
            return 0;
        // The member function returns only the count and pointer by value, so no text is copied.
        return static_cast<int>(member(array.val[i]).len);
    };
    switch (type()) {
    case DATA_A_USTR: return element_text(u.a_ustr, [](const USTR& e) { return e.string; });
    case DATA_A_XYZS: return element_text(u.a_xyzs, [](const XYZS& e) { return e.location; });
    case DATA_A_TS_XYZS: return element_text(u.a_ts_xyzs, [](const TS_XYZS& e) { return e.value.location; });
    case DATA_A_TS_STRING: return element_text(u.a_ts_string, [](const TS_STRING& e) { return e.value; });
    case DATA_A_TS_XML: return element_text(u.a_ts_xml, [](const TS_XML& e) { return e.value.text; });
    case DATA_A_TS_USTR: return element_text(u.a_ts_ustr, [](const TS_USTR& e) { return e.value.string; });
    case DATA_A_TS_SPECTRUM:
        return element_text(u.a_ts_spectrum, [](const TS_SPECTRUM& e) { return e.value.comment; });
    case DATA_A_TS_GSPECTRUM:
        return element_text(u.a_ts_gspectrum, [](const TS_GSPECTRUM& e) { return e.value.comment; });
    default:
        return 0;
    }
}

// ------------------------------------------------------------------------
// Small utilities

char* EqData::str_copy(char* dst, std::size_t dst_size, const char* src, std::size_t src_len) noexcept
{
    // A size of 0 has to be taken out here, because dst_size - 1 would wrap around and the copy
    // would run past the destination.
    if (dst_size == 0 || dst == nullptr || src == nullptr)
        return dst;
    // One byte stays free for the zero: with a destination of 8 bytes, a source length of 8 gives
    // 7 characters and a length of 5 gives 5.
    const std::size_t k = src_len < dst_size ? src_len : dst_size - 1;
    // Reads at most k characters, so the source needs no terminator. If it ends earlier, the rest
    // up to k is filled with zeros.
    std::strncpy(dst, src, k);
    dst[k] = '\0';
    return dst;
}

void EqData::throw_index_out_of_range(int i) const
{
    // The first part is made a std::string so that the plus signs join texts; two plain character
    // pointers can't be added. An index of 7 puts the type name in the parentheses and 7 at the
    // end.
    throw std::out_of_range(std::string("Index out of range (") +
                            type_string(type()) + "): " + std::to_string(i));
}

}  // namespace varim
