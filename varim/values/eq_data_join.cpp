// Joining array values, transfer size estimates and multi-dimensional
// indexing of EqData.

#include "varim/values/eq_data.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>

#include "varim/values/eq_data_bounds.h"
#include "varim/values/eq_errors.h"

namespace varim {

namespace {

// Appends n records that each carry a text to the b records of `to`, whose
// text areas of `area_size` bytes start at `areas`, one per element index.
// A missing text becomes an empty one.
template <typename Record>
void append_records_with_text(BoundedArray<Record>& to, std::uint32_t b, const Record* from, std::uint32_t n,
                              char* areas, std::size_t area_size, BoundedArray<char> Record::*text) noexcept
{
    for (std::uint32_t i = 0; i < n; ++i) {
        const BoundedArray<char>& from_text = from[i].*text;
        char* area = areas + std::size_t{b + i} * area_size;
        const std::size_t len = text_length(from_text.val, from_text.len, area_size - 1);
        std::memcpy(area, from_text.val == nullptr ? "" : from_text.val, len);
        std::memset(area + len, 0, area_size - len);
        to.val[b + i] = from[i];
        to.val[b + i].*text = {static_cast<std::uint32_t>(len + 1), area};
    }
    to.len = b + n;
}

// Element address of a row-major index into a multi-dimensional record.
// The position is formed in 64 bits with checked arithmetic: a product of
// dimensions beyond any data count addresses nothing. A record of no
// dimensions or of more than six (the XDR decoder takes any count) has no
// sizes to check an index against: it addresses its element 0.
template <typename T, typename Record>
T* element_at(const int* index, int dimensions, const Record* record) noexcept
{
    if (record == nullptr || dimensions != record->dimension_count)
        return nullptr;
    std::uint64_t position = 0;
    if (dimensions >= 1 && dimensions <= mda_max_dimensions) {
        if (index == nullptr)
            return nullptr;
        for (int k = 0; k < dimensions; ++k) {
            const int size = record->dimensions[k];
            if (index[k] < 0 || index[k] >= size)
                return nullptr;
            if (__builtin_mul_overflow(position, static_cast<std::uint64_t>(size), &position) ||
                __builtin_add_overflow(position, static_cast<std::uint64_t>(index[k]), &position))
                return nullptr;
        }
    }
    if (record->data.val == nullptr || position >= record->data.len)
        return nullptr;
    return record->data.val + position;
}

}  // namespace

// ------------------------------------------------------------------------
// Joining

void EqData::add_from(const EqData* other)
{
    if (other == nullptr || other == this || other->block_ == block_ || other->array_length() < 1)
        return;
    const EqDataBlock& src = *other->block_;
    const int code = src.data.type;

    if (type() == DATA_NULL) {
        block_->time = src.time;
        block_->error = src.error;
        block_->usec = src.usec;
        block_->event_id = src.event_id;
        std::memcpy(block_->reserved, src.reserved, sizeof(block_->reserved));
        assign_type(code);
    } else if (src.error != 0) {
        return;
    } else if (block_->error != 0) {
        // A value that only carried an error gives way to the first answer.
        block_->error = 0;
        assign_type(code);
    } else if (type() != code) {
        if (array_length() == 0)
            block_->error = ERR_NOT_COMPATIBLE;
        return;
    }

    const DataValue& s = src.data.u;
    DataValue& d = block_->data.u;

    // Makes the array live at the start of a buffer of this object with at
    // least `room` bytes, keeping its elements; returns the elements kept.
    // A value that still points into lent memory is moved over first, so
    // that appending never writes past memory this object does not own.
    const auto own_storage = [&](auto& array, std::uint64_t room, std::uint32_t max) -> std::uint32_t {
        const bool foreign = array.val != nullptr && static_cast<const void*>(array.val) != buffer_;
        if (capacity_ < room || foreign)
            relocate_value(std::max(room, capacity_));
        if (array.val == nullptr)
            array.len = 0;
        array.val = reinterpret_cast<std::remove_reference_t<decltype(*array.val)>*>(buffer_);
        return std::min(array.len, max);
    };

    // Plain arrays: room for the maximum, elements appended as they are.
    const auto append = [&](auto& to, const auto& from, std::uint32_t max) {
        using Element = std::remove_reference_t<decltype(*to.val)>;
        const std::uint32_t b = own_storage(to, std::uint64_t{max} * sizeof(Element), max);
        const std::uint32_t n = from.val == nullptr ? 0 : std::min(from.len, max - b);
        if (n != 0)
            std::memcpy(to.val + b, from.val, std::size_t{n} * sizeof(Element));
        to.len = b + n;
    };

    switch (type()) {
    case DATA_A_FLOAT: append(d.a_float, s.a_float, max_a_32); return;
    case DATA_A_INT: append(d.a_int, s.a_int, max_a_32); return;
    case DATA_A_UINT: append(d.a_uint, s.a_uint, max_a_32); return;
    case DATA_A_SHORT: append(d.a_short, s.a_short, max_a_32); return;
    case DATA_A_USHORT: append(d.a_ushort, s.a_ushort, max_a_32); return;
    case DATA_A_LONG: append(d.a_long, s.a_long, max_a_32); return;
    case DATA_A_ULONG: append(d.a_ulong, s.a_ulong, max_a_32); return;
    case DATA_A_DOUBLE: append(d.a_double, s.a_double, max_a_double); return;
    case DATA_A_BOOL: append(d.a_bool, s.a_bool, max_a_bool); return;
    case DATA_A_XY: append(d.a_xy, s.a_xy, max_a_bool); return;
    case DATA_A_TDS: append(d.a_tds, s.a_tds, max_a_tds); return;
    case DATA_A_BYTE: {
        const A_BYTE& from = s.a_byte;
        append(d.a_byte.data, from.data, bytes_max_length);
        d.a_byte.width = from.width;
        d.a_byte.height = from.height;
        d.a_byte.x_offset = from.x_offset;
        d.a_byte.y_offset = from.y_offset;
        d.a_byte.options = from.options;
        return;
    }
    case DATA_A_THUMBNAIL: {
        // Exactly the joined records, as a copy keeps them.
        const std::uint32_t existing = std::min(d.a_thumbnail.len, max_a_thumbnail);
        const std::uint32_t wanted =
            s.a_thumbnail.val == nullptr ? 0 : std::min(s.a_thumbnail.len, max_a_thumbnail - existing);
        const std::uint32_t b =
            own_storage(d.a_thumbnail, std::uint64_t{existing + wanted} * sizeof(THUMBNAIL), max_a_thumbnail);
        const std::uint32_t n = std::min(wanted, max_a_thumbnail - b);
        if (n != 0)
            std::memcpy(d.a_thumbnail.val + b, s.a_thumbnail.val, std::size_t{n} * sizeof(THUMBNAIL));
        d.a_thumbnail.len = b + n;
        return;
    }
    case DATA_A_USTR: {
        const std::size_t records = std::size_t{max_a_ustr} * sizeof(USTR);
        const std::uint32_t b =
            own_storage(d.a_ustr, records + std::size_t{max_a_ustr} * string_area_length, max_a_ustr);
        const std::uint32_t n = s.a_ustr.val == nullptr ? 0 : std::min(s.a_ustr.len, max_a_ustr - b);
        append_records_with_text(d.a_ustr, b, s.a_ustr.val, n, buffer_ + records, string_area_length, &USTR::string);
        return;
    }
    case DATA_A_XYZS: {
        const std::size_t records = std::size_t{max_a_xyzs} * sizeof(XYZS);
        const std::uint32_t b =
            own_storage(d.a_xyzs, records + std::size_t{max_a_xyzs} * location_area_length, max_a_xyzs);
        const std::uint32_t n = s.a_xyzs.val == nullptr ? 0 : std::min(s.a_xyzs.len, max_a_xyzs - b);
        append_records_with_text(d.a_xyzs, b, s.a_xyzs.val, n, buffer_ + records, location_area_length,
                                 &XYZS::location);
        return;
    }
    default:
        // Texts, records, spectra, images, time-stamped arrays and KEYVAL
        // are not joined: the other value replaces this one.
        copy_from(other);
        return;
    }
}

// ------------------------------------------------------------------------
// Transfer size

int EqData::size(int flag, int count) const noexcept
{
    const int n = array_length();
    const std::int64_t c = (n != 0 && count >= 0 && count < n) ? count : static_cast<std::uint32_t>(n);
    const std::int64_t words = flag != 0 ? 4 : 1;
    const auto t = [&](const BoundedArray<char>& text) { return std::int64_t{text.len} * words; };
    // Sums over the first c elements, never past the stored elements.
    const auto sum = [&](const auto& array, std::uint32_t max, auto&& per_element) {
        std::int64_t total = 0;
        if (array.val == nullptr)
            return total;
        const std::int64_t k = std::min<std::int64_t>({c, array.len, max});
        for (std::int64_t i = 0; i < k; ++i)
            total += per_element(array.val[i]);
        return total;
    };
    const DataValue& u = block_->data.u;

    std::int64_t s = 0;
    int header = 44;
    switch (type()) {
    case DATA_INT: case DATA_FLOAT: case DATA_BOOL: case DATA_UINT: s = 4; break;
    case DATA_DOUBLE: case DATA_XY: case DATA_LONG: case DATA_ULONG: s = 8; break;
    case DATA_TDS: case DATA_IIII: case DATA_IFFF: s = 16; break;
    case DATA_SHORT: case DATA_USHORT: s = flag != 0 ? 4 : 2; break;
    case DATA_TTII: s = 24; break;
    case DATA_XYZS: s = 32; break;
    case DATA_USTR: s = 40; break;
    case DATA_SPECTRUM: s = 4 * c + t(u.d_spectrum.comment) + 56; break;
    case DATA_GSPECTRUM: s = 4 * c + t(u.d_gspectrum.comment) + 208; break;
    case DATA_IMAGE: s = c + t(u.d_image.comment) + 160; break;
    case DATA_MDA_FLOAT: s = 4 * c + t(u.mda_float.comment) + 64; break;
    case DATA_MDA_DOUBLE: s = 8 * c + t(u.mda_double.comment) + 64; break;
    case DATA_A_BYTE: s = 4 * c + 40; break;
    default:
        header = 60;
        switch (type()) {
        case DATA_STRING: case DATA_TEXT: case DATA_XML: s = words * c; break;
        case DATA_STRUCTURE: s = u.d_structure.len; break;
        case DATA_A_FLOAT: case DATA_A_INT: case DATA_A_BOOL: case DATA_A_UINT: s = 4 * c; break;
        case DATA_A_SHORT: case DATA_A_USHORT: s = (flag != 0 ? 4 : 2) * c; break;
        case DATA_A_XY: case DATA_A_DOUBLE: case DATA_A_LONG: case DATA_A_ULONG: s = 8 * c; break;
        case DATA_A_TDS: s = 16 * c; break;
        case DATA_A_THUMBNAIL: s = 48 * c; break;
        case DATA_A_USTR:
            s = 40 * c + sum(u.a_ustr, max_a_ustr, [&](const USTR& e) { return t(e.string); });
            break;
        case DATA_A_XYZS:
            s = 32 * c + sum(u.a_xyzs, max_a_xyzs, [&](const XYZS& e) { return t(e.location); });
            break;
        case DATA_A_TS_BOOL: case DATA_A_TS_INT: case DATA_A_TS_FLOAT:
        case DATA_A_TS_SHORT: case DATA_A_TS_USHORT: case DATA_A_TS_UINT:
            s = 12 * c;
            break;
        case DATA_A_TS_DOUBLE: case DATA_A_TS_LONG: case DATA_A_TS_XY: case DATA_A_TS_ULONG: s = 16 * c; break;
        case DATA_A_TS_IIII: case DATA_A_TS_IFFF: s = 24 * c; break;
        case DATA_A_TS_STRING:
            s = 24 * c + sum(u.a_ts_string, 8192, [&](const TS_STRING& e) { return t(e.value); });
            break;
        case DATA_A_TS_XML:
            s = 24 * c + sum(u.a_ts_xml, 128, [&](const TS_XML& e) { return t(e.value.text); });
            break;
        case DATA_A_TS_USTR:
            s = 48 * c + sum(u.a_ts_ustr, 1000, [&](const TS_USTR& e) { return t(e.value.string); });
            break;
        case DATA_A_TS_XYZS:
            s = 40 * c + sum(u.a_ts_xyzs, 8192, [&](const TS_XYZS& e) { return t(e.value.location); });
            break;
        case DATA_KEYVAL:
            s = 16 * c + sum(u.keyval, 1000, [&](const KEYVAL& e) { return t(e.text); });
            break;
        case DATA_A_TS_SPECTRUM:
            s = 64 * c + sum(u.a_ts_spectrum, 128, [&](const TS_SPECTRUM& e) {
                    return t(e.value.comment) + 4 * std::int64_t{e.value.data.len};
                });
            break;
        case DATA_A_TS_GSPECTRUM:
            s = 216 * c + sum(u.a_ts_gspectrum, 64, [&](const TS_GSPECTRUM& e) {
                    return t(e.value.comment) + 4 * std::int64_t{e.value.data.len};
                });
            break;
        default:
            return 0;  // NULL and codes without a value form
        }
    }
    if (flag != 0)
        s = (s + 3) / 4 * 4;
    return static_cast<int>(std::min<std::int64_t>(s + header, INT_MAX));
}

// ------------------------------------------------------------------------
// Multi-dimensional indexing

float* EqData::get_pos(const int* index, int dimensions, const MDA_FLOAT* mda) const noexcept
{
    return element_at<float>(index, dimensions, mda);
}

double* EqData::get_posd(const int* index, int dimensions, const MDA_DOUBLE* mda) const noexcept
{
    return element_at<double>(index, dimensions, mda);
}

}  // namespace varim
