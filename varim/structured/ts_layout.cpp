// Time-stamped arrays as columns of a Structure.

#include "varim/structured/ts_layout.h"

#include <algorithm>
#include <string>

#include "tovik/string_utils.h"
#include "varim/values/eq_data_bounds.h"
#include "varim/values/timestamp.h"

namespace varim::detail {

namespace {

// The length handed over is the stored one, which counts the closing zero in texts made by
// store_text: "abc" is passed with 4.
std::string text_of(const BoundedArray<char>& text)
{
    return tovik::safe_string(text.val, text.len);
}

// One column: element i is get(element i).
template <typename T, typename E, typename Get>
void add_column(Structure& s, tovik::string_view name, const E* first, std::uint32_t n, Get get)
{
    // The reference is used only within this function, and `get` must not append to s, since
    // growth could invalidate it. With n = 0 `first` is never read and may be null.
    Field::Vector<T>& column = append_vector<T>(s, name, n);
    for (std::uint32_t i = 0; i < n; ++i)
        column[i] = get(first[i]);
}

// The float arrays of spectrum elements, one field per element named after
// its comment.
template <typename E>
Structure spectrum_arrays(const E* first, std::uint32_t n)
{
    // Built as a structure of its own, so that its entries do not count as columns of the array.
    // It has n entries, which is what check_columns compares.
    Structure arrays;
    arrays.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto& data = first[i].value.data;
        const float* begin = data.val;
        // A null pointer gives an empty range whatever data.len says, so the length is not trusted
        // without a buffer and no offset is added to null.
        const float* end = data.val == nullptr ? data.val : data.val + data.len;
        // An entry is added even for an element without data. Leaving it out would shift the later
        // entries against their elements.
        arrays.emplace_back(text_of(first[i].value.comment), Field::Vector<float>(begin, end));
    }
    return arrays;
}

// The value columns, by element type.

template <typename T, typename E>
void add_values(Structure& s, const E* first, std::uint32_t n)
{
    // The cast pins the result to T, the type the reader asks for in span<T>.
    add_column<T>(s, "values", first, n, [](const E& e) { return static_cast<T>(e.value); });
}

// Any value other than 0 becomes true. A stored 5 is therefore read back as 1, since the reader
// writes 1 or 0.
void add_value_columns(Structure& s, const TS_BOOL* first, std::uint32_t n)
{
    add_column<bool>(s, "values", first, n, [](const TS_BOOL& e) { return e.value != 0; });
}
// Overload resolution on the element pointer picks the function for each type. The type argument
// here must agree with the T given for the same code in set_ts_array_from_structure.
void add_value_columns(Structure& s, const TS_INT* first, std::uint32_t n) { add_values<int>(s, first, n); }
void add_value_columns(Structure& s, const TS_FLOAT* first, std::uint32_t n) { add_values<float>(s, first, n); }
void add_value_columns(Structure& s, const TS_DOUBLE* first, std::uint32_t n) { add_values<double>(s, first, n); }
// The column type is long long, as in the reader, whatever width a plain long has on the platform.
void add_value_columns(Structure& s, const TS_LONG* first, std::uint32_t n) { add_values<long long>(s, first, n); }
void add_value_columns(Structure& s, const TS_SHORT* first, std::uint32_t n) { add_values<short>(s, first, n); }
void add_value_columns(Structure& s, const TS_USHORT* first, std::uint32_t n)
{
    add_values<unsigned short>(s, first, n);
}
void add_value_columns(Structure& s, const TS_UINT* first, std::uint32_t n) { add_values<unsigned int>(s, first, n); }
void add_value_columns(Structure& s, const TS_ULONG* first, std::uint32_t n)
{
    add_values<unsigned long long>(s, first, n);
}

// The column owns copies of the texts, so it does not depend on the element buffers once it is
// built.
void add_value_columns(Structure& s, const TS_STRING* first, std::uint32_t n)
{
    add_column<std::string>(s, "values", first, n, [](const TS_STRING& e) { return text_of(e.value); });
}

// Here the text sits one level deeper, in the member `text` of the value.
void add_value_columns(Structure& s, const TS_XML* first, std::uint32_t n)
{
    add_column<std::string>(s, "values", first, n, [](const TS_XML& e) { return text_of(e.value.text); });
}

// With a structure that was empty before, these become fields 3 to 7. The reader finds them by
// position, not by name, so swapping two calls would swap the members: floats1 and floats2 have
// the same type and no check would notice.
void add_value_columns(Structure& s, const TS_USTR* first, std::uint32_t n)
{
    add_column<int>(s, "integers", first, n, [](const TS_USTR& e) { return e.value.int1; });
    add_column<float>(s, "floats1", first, n, [](const TS_USTR& e) { return e.value.float1; });
    add_column<float>(s, "floats2", first, n, [](const TS_USTR& e) { return e.value.float2; });
    // The record keeps whole seconds; seconds_of turns the time stamp back when reading.
    add_column<Timestamp>(s, "timestamps", first, n, [](const TS_USTR& e) { return from_seconds(e.value.time); });
    add_column<std::string>(s, "strings", first, n, [](const TS_USTR& e) { return text_of(e.value.string); });
}

void add_value_columns(Structure& s, const TS_XY* first, std::uint32_t n)
{
    add_column<float>(s, "x", first, n, [](const TS_XY& e) { return e.value.x; });
    add_column<float>(s, "y", first, n, [](const TS_XY& e) { return e.value.y; });
}

void add_value_columns(Structure& s, const TS_IIII* first, std::uint32_t n)
{
    add_column<int>(s, "int1", first, n, [](const TS_IIII& e) { return e.value.int1; });
    add_column<int>(s, "int2", first, n, [](const TS_IIII& e) { return e.value.int2; });
    add_column<int>(s, "int3", first, n, [](const TS_IIII& e) { return e.value.int3; });
    add_column<int>(s, "int4", first, n, [](const TS_IIII& e) { return e.value.int4; });
}

// The names count the floats from 1, while their positions are fields 4 to 6 after the integer.
void add_value_columns(Structure& s, const TS_IFFF* first, std::uint32_t n)
{
    add_column<int>(s, "int", first, n, [](const TS_IFFF& e) { return e.value.int1; });
    add_column<float>(s, "float1", first, n, [](const TS_IFFF& e) { return e.value.float1; });
    add_column<float>(s, "float2", first, n, [](const TS_IFFF& e) { return e.value.float2; });
    add_column<float>(s, "float3", first, n, [](const TS_IFFF& e) { return e.value.float3; });
}

void add_value_columns(Structure& s, const TS_SPECTRUM* first, std::uint32_t n)
{
    add_column<Timestamp>(s, "timestamps", first, n,
                          [](const TS_SPECTRUM& e) { return from_seconds(e.value.time); });
    add_column<float>(s, "x_start", first, n, [](const TS_SPECTRUM& e) { return e.value.x_start; });
    add_column<float>(s, "x_step", first, n, [](const TS_SPECTRUM& e) { return e.value.x_step; });
    // Named apart from the header column "status", which is already in the structure. The xyzs and
    // gspectrum columns follow the same scheme.
    add_column<unsigned int>(s, "spectrum_status", first, n, [](const TS_SPECTRUM& e) { return e.value.status; });
    // A single field holding all n arrays, so it counts as one of the five value columns.
    s.emplace_back("arrays", spectrum_arrays(first, n));
}

void add_value_columns(Structure& s, const TS_XYZS* first, std::uint32_t n)
{
    add_column<float>(s, "x", first, n, [](const TS_XYZS& e) { return e.value.x; });
    add_column<float>(s, "y", first, n, [](const TS_XYZS& e) { return e.value.y; });
    add_column<float>(s, "z", first, n, [](const TS_XYZS& e) { return e.value.z; });
    add_column<int>(s, "xyzs_status", first, n, [](const TS_XYZS& e) { return e.value.status; });
    add_column<std::string>(s, "location", first, n, [](const TS_XYZS& e) { return text_of(e.value.location); });
}

// Appends twelve columns, fields 3 to 14 in the reader: nine plain ones, then three nested ones.
void add_value_columns(Structure& s, const TS_GSPECTRUM* first, std::uint32_t n)
{
    using E = TS_GSPECTRUM;
    add_column<unsigned int>(s, "id", first, n, [](const E& e) { return e.value.id; });
    add_column<Timestamp>(s, "timestamps", first, n, [](const E& e) { return from_seconds(e.value.time); });
    add_column<float>(s, "x_start", first, n, [](const E& e) { return e.value.x_start; });
    add_column<float>(s, "x_step", first, n, [](const E& e) { return e.value.x_step; });
    add_column<unsigned int>(s, "gspectrum_status", first, n, [](const E& e) { return e.value.status; });
    add_column<int>(s, "groups", first, n, [](const E& e) { return e.value.groups; });
    add_column<int>(s, "group_size", first, n, [](const E& e) { return e.value.group_size; });
    add_column<float>(s, "group_inc", first, n, [](const E& e) { return e.value.group_inc; });
    add_column<unsigned int>(s, "stat_mask", first, n, [](const E& e) { return e.value.stat_mask; });

    Structure statistics;
    Structure timing;
    statistics.reserve(n);
    timing.reserve(n);
    // Each element contributes one inner field per structure, holding its whole fixed array. For n
    // = 3 there are 3 entries of statistics_count floats and 3 of timing_count integers, the inner
    // lengths the reader insists on.
    for (std::uint32_t i = 0; i < n; ++i) {
        const GSPECTRUM& g = first[i].value;
        statistics.emplace_back("", Field::Vector<float>(std::begin(g.statistics), std::end(g.statistics)));
        timing.emplace_back("", Field::Vector<int>(std::begin(g.timing_param), std::end(g.timing_param)));
    }
    Structure arrays = spectrum_arrays(first, n);
    // Moved rather than copied, as the inner structures are not used again here. The order gives
    // fields 12, 13 and 14.
    s.emplace_back("statistics", std::move(statistics));
    s.emplace_back("timing_param", std::move(timing));
    s.emplace_back("arrays", std::move(arrays));
}

template <typename E>
void add_bounded(Structure& s, const BoundedArray<E>& array, std::uint32_t max)
{
    // A missing buffer counts as empty whatever its length says, and a length above the type's
    // room is cut to max, so no element beyond the room is read. With len 7 and max 5 the first 5
    // elements are written and the rest are left out.
    const std::uint32_t n = array.val == nullptr ? 0 : std::min(array.len, max);
    // Defined further down; the declaration in the header is enough for this call.
    add_ts_array_to_structure(s, array.val, n);
}

}  // namespace

template <typename Element>
void add_ts_array_to_structure(Structure& structure, const Element* first, std::uint32_t n)
{
    // A null array still gets its full set of columns, each of length 0, so the result can be read
    // back as an empty array.
    if (first == nullptr)
        n = 0;
    // All at once: the column references below stay valid while filling.
    structure.reserve(structure.size() + 3 + ts_value_columns<Element>);
    // Three references into the structure are held at once while the loop runs. Without the
    // reservation, appending "msec" or "status" could move the fields and leave `sec` dangling.
    Field::Vector<unsigned int>& sec = append_vector<unsigned int>(structure, "sec", n);
    Field::Vector<unsigned short>& msec = append_vector<unsigned short>(structure, "msec", n);
    Field::Vector<unsigned short>& status = append_vector<unsigned short>(structure, "status", n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const TSH& h = first[i].header;
        sec[i] = h.sec;
        msec[i] = h.msec;
        status[i] = h.status;
    }
    // Must append exactly ts_value_columns<Element> fields. With more, the reservation no longer
    // covers them; with any other number, verify_num_fields refuses the structure when it is read
    // back.
    add_value_columns(structure, first, n);
}

// The template body is visible only in this source file, so other files can link just the element
// types listed here. A new type needs its own line, besides an add_value_columns overload.
template void add_ts_array_to_structure(Structure&, const TS_BOOL*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_INT*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_FLOAT*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_DOUBLE*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_LONG*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_STRING*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_USTR*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_XML*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_XY*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_IIII*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_IFFF*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_SPECTRUM*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_XYZS*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_GSPECTRUM*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_SHORT*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_USHORT*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_UINT*, std::uint32_t);
template void add_ts_array_to_structure(Structure&, const TS_ULONG*, std::uint32_t);

bool add_ts_columns(Structure& s, int type, const DataValue& u)
{
    // The limit in each case must not exceed ts_cap for the same element type, or a full array
    // written here would be refused on reading. USTR, XML, SPECTRUM and GSPECTRUM have limits of
    // their own.
    switch (type) {
    case DATA_A_TS_BOOL: add_bounded(s, u.a_ts_bool, max_ts); return true;
    case DATA_A_TS_INT: add_bounded(s, u.a_ts_int, max_ts); return true;
    case DATA_A_TS_FLOAT: add_bounded(s, u.a_ts_float, max_ts); return true;
    case DATA_A_TS_DOUBLE: add_bounded(s, u.a_ts_double, max_ts); return true;
    case DATA_A_TS_LONG: add_bounded(s, u.a_ts_long, max_ts); return true;
    case DATA_A_TS_STRING: add_bounded(s, u.a_ts_string, max_ts); return true;
    case DATA_A_TS_USTR: add_bounded(s, u.a_ts_ustr, max_ts_ustr); return true;
    case DATA_A_TS_XML: add_bounded(s, u.a_ts_xml, max_ts_large); return true;
    case DATA_A_TS_XY: add_bounded(s, u.a_ts_xy, max_ts); return true;
    case DATA_A_TS_IIII: add_bounded(s, u.a_ts_iiii, max_ts); return true;
    case DATA_A_TS_IFFF: add_bounded(s, u.a_ts_ifff, max_ts); return true;
    case DATA_A_TS_SPECTRUM: add_bounded(s, u.a_ts_spectrum, max_ts_large); return true;
    case DATA_A_TS_XYZS: add_bounded(s, u.a_ts_xyzs, max_ts); return true;
    case DATA_A_TS_GSPECTRUM: add_bounded(s, u.a_ts_gspectrum, max_ts_gspectrum); return true;
    case DATA_A_TS_SHORT: add_bounded(s, u.a_ts_short, max_ts); return true;
    case DATA_A_TS_USHORT: add_bounded(s, u.a_ts_ushort, max_ts); return true;
    case DATA_A_TS_UINT: add_bounded(s, u.a_ts_uint, max_ts); return true;
    case DATA_A_TS_ULONG: add_bounded(s, u.a_ts_ulong, max_ts); return true;
    // No column has been appended yet, so the caller can go on with the same structure for other
    // kinds of type.
    default: return false;
    }
}

}  // namespace varim::detail
