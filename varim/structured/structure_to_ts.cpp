// Time-stamped arrays read back from their columns (see ts_layout.h). The
// preallocated element array is filled in one pass; only texts and spectrum
// data get allocations of their own, which the value owns.

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "tovik/string_utils.h"
#include "varim/structured/ts_layout.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_data_bounds.h"
#include "varim/values/eq_errors.h"

namespace varim::detail {

namespace {

// The element room of each type's array (EqData::alloc_array).
template <typename E>
inline constexpr std::uint32_t ts_cap = max_ts;
// These caps and the limits passed in add_ts_columns belong together: an array written out at its
// limit has to pass the check here. A type with less room than max_ts needs its own
// specialisation, since without one it falls back to max_ts.
template <>
inline constexpr std::uint32_t ts_cap<TS_USTR> = max_ts_ustr;
template <>
inline constexpr std::uint32_t ts_cap<TS_XML> = max_ts_large;
template <>
inline constexpr std::uint32_t ts_cap<TS_SPECTRUM> = max_ts_large;
template <>
inline constexpr std::uint32_t ts_cap<TS_GSPECTRUM> = max_ts_gspectrum;

// Checks field count, element count and column lengths; returns the
// element count. Nothing is changed yet.
std::uint32_t check_columns(const Structure& s, int type, unsigned k, std::uint32_t cap)
{
    // Comes first because the lines below index the fields without asking whether they exist. k is
    // at least 4: three header columns and one value column.
    verify_num_fields(s, k);
    // The first column sets the count that the others are measured against. If it is empty, n is
    // 0, which is accepted as long as the other columns are empty too.
    const std::uint32_t n = s[0].size();
    // The elements are written into preallocated room, so a larger n would run past its end.
    // Exactly cap elements still fit.
    if (n > cap)
        throw Error(tovik::cat({"Deserialization: ", EqData::type_string(type), " array too large (", n, " > ",
                                cap, ")"}));
    // The filling loops index each column up to n - 1 without a check of their own. For a nested
    // column size() is the number of entries, so the lengths of the inner arrays are not covered
    // here. The message counts fields from 1: index 3 is reported as field 4.
    for (unsigned f = 1; f < k; ++f) {
        const Field& field = s[f];
        if (field.size() != n)
            throw Error(tovik::cat({"Deserialization: array length mismatch for ", EqData::type_string(type),
                                    "; field ", f + 1, " (\"", field.get_name(), "\") has ", field.size(),
                                    " elements, expected ", n}));
    }
    return n;
}

// A heap copy of a text: its characters and a zero, in at least `min_room`
// bytes; the stored length counts the zero.
void store_text(BoundedArray<char>& to, tovik::string_view text, std::size_t min_room = 1)
{
    // A text of 3 characters with min_room 1 gets 4 bytes. A text too long for min_room gets its
    // size plus 1, so nothing is cut off.
    const std::size_t room = std::max(text.size() + 1, min_room);
    // Allocated before the old buffer is released: if new throws, `to` still owns its previous
    // text.
    char* copy = new char[room];
    if (!text.empty())
        std::memcpy(copy, text.data(), text.size());
    // Clears the whole rest of the buffer, not just the closing byte: 3 characters in a room of 40
    // are followed by 37 zeros. As room is at least the size plus 1, there is a closing zero even
    // for an empty text.
    std::memset(copy + text.size(), 0, room - text.size());
    // The old buffer must come from new char[] or be null. In the reader below it is null, because
    // the elements have just been zeroed.
    delete[] to.val;
    // The length is 4 for "abc" even when min_room made the buffer larger, so spare room cannot be
    // told from it.
    to = {static_cast<std::uint32_t>(text.size() + 1), copy};
}

// A heap copy of a float array; an empty one stays missing, as the value's
// own copies keep it.
void store_floats(BoundedArray<float>& to, tovik::span<const float> data)
{
    float* copy = nullptr;
    // Empty data gives a null pointer with length 0 rather than a zero-sized allocation;
    // spectrum_arrays turns that back into an empty vector.
    if (!data.empty()) {
        copy = new float[data.size()];
        std::memcpy(copy, data.data(), data.size() * sizeof(float));
    }
    // Released after the new copy exists, in the same order as in store_text.
    delete[] to.val;
    to = {static_cast<std::uint32_t>(data.size()), copy};
}

// The comment (entry name) and the data of spectrum element i.
template <typename S>
void store_spectrum_entry(S& spectrum, const Field& arrays, std::uint32_t i)
{
    // Entries belong to elements by position. The field name is payload here, not a key, so
    // elements with equal comments are still told apart.
    const Field& entry = arrays[i];
    // Taken before either member is replaced: if it throws, the element's comment and data are
    // both as they were.
    const tovik::span<const float> data = entry.span<float>();
    store_text(spectrum.comment, entry.get_name());
    store_floats(spectrum.data, data);
}

// T: the element type of the single value column of the numeric types,
// void for the others.
template <typename T, int Code, typename Element>
void set_eq_data_ts_array_from_structure(EqData& value, const Structure& s, Element*& elements,
                                         std::uint32_t& count)
{
    // Three header columns plus the value columns: 3 + 1 = 4 for the numeric types, 3 + 12 = 15
    // for TS_GSPECTRUM. The highest field index used in a branch below must be k - 1.
    constexpr unsigned k = 3 + ts_value_columns<Element>;
    // Runs before set_type, so a structure of the wrong shape is turned down while the value still
    // has its former type.
    const std::uint32_t n = check_columns(s, Code, k, ts_cap<Element>);
    const tovik::span<const unsigned int> sec = s[0].span<unsigned int>();
    const tovik::span<const unsigned short> msec = s[1].span<unsigned short>();
    const tovik::span<const unsigned short> status = s[2].span<unsigned short>();

    // `elements` refers to a pointer inside the value's union, so it is read only after this call,
    // when the union holds the array of the new type. An exception thrown further down leaves the
    // value with the new type.
    value.set_type(Code);
    Element* e = elements;
    // Values that a failing column leaves unset read as zeros, not as
    // whatever the buffer held.
    std::memset(static_cast<void*>(e), 0, std::size_t{n} * sizeof(Element));
    // Set before any value is stored. If a later column or allocation throws, the value already
    // has n elements, and those not reached hold zeros and null pointers, which can be released
    // like the filled ones.
    count = n;
    for (std::uint32_t i = 0; i < n; ++i)
        e[i].header = TSH{sec[i], msec[i], status[i]};

    // One branch is compiled per element type. The assignments below would not compile for the
    // record types, so these pass void as T and are chosen by Element instead.
    if constexpr (!std::is_void_v<T>) {
        const tovik::span<const T> values = s[3].span<T>();
        // Flags are stored as 1 or 0; the other numeric types are copied unchanged.
        for (std::uint32_t i = 0; i < n; ++i) {
            if constexpr (std::is_same_v<T, bool>)
                e[i].value = values[i] ? 1 : 0;
            else
                e[i].value = values[i];
        }
    } else if constexpr (std::is_same_v<Element, TS_STRING>) {
        // Every element text of the value has room for a text area, so that
        // element setters can reuse it.
        for (std::uint32_t i = 0; i < n; ++i)
            store_text(e[i].value, s[3].as<tovik::string_view>(i), string_area_length);
    } else if constexpr (std::is_same_v<Element, TS_XML>) {
        // Without a minimum room the buffer is exactly the text and its closing zero.
        for (std::uint32_t i = 0; i < n; ++i)
            store_text(e[i].value.text, s[3].as<tovik::string_view>(i));
    } else if constexpr (std::is_same_v<Element, TS_XY>) {
        // The field numbers from here on repeat the order in which the matching add_value_columns
        // appends its columns. Changing one side means changing the other.
        const auto x = s[3].span<float>();
        const auto y = s[4].span<float>();
        for (std::uint32_t i = 0; i < n; ++i)
            e[i].value = XY{x[i], y[i]};
    } else if constexpr (std::is_same_v<Element, TS_IIII>) {
        const auto i1 = s[3].span<int>();
        const auto i2 = s[4].span<int>();
        const auto i3 = s[5].span<int>();
        const auto i4 = s[6].span<int>();
        for (std::uint32_t i = 0; i < n; ++i)
            e[i].value = IIII{i1[i], i2[i], i3[i], i4[i]};
    } else if constexpr (std::is_same_v<Element, TS_IFFF>) {
        // The columns differ in type: field 3 holds integers, fields 4 to 6 floats.
        const auto i1 = s[3].span<int>();
        const auto f1 = s[4].span<float>();
        const auto f2 = s[5].span<float>();
        const auto f3 = s[6].span<float>();
        for (std::uint32_t i = 0; i < n; ++i)
            e[i].value = IFFF{i1[i], f1[i], f2[i], f3[i]};
    } else if constexpr (std::is_same_v<Element, TS_USTR>) {
        // The numeric and time columns are taken once before the loop, so a failure there comes
        // before any value is written. The texts in field 7 are fetched element by element.
        const auto i1 = s[3].span<int>();
        const auto f1 = s[4].span<float>();
        const auto f2 = s[5].span<float>();
        const auto times = s[6].span<Timestamp>();
        for (std::uint32_t i = 0; i < n; ++i) {
            USTR& u = e[i].value;
            u.int1 = i1[i];
            u.float1 = f1[i];
            u.float2 = f2[i];
            u.time = seconds_of(times[i]);
            // Stored last, so if copying the text fails, the element's plain members are already
            // complete.
            store_text(u.string, s[7].as<tovik::string_view>(i));
        }
    } else if constexpr (std::is_same_v<Element, TS_XYZS>) {
        const auto x = s[3].span<float>();
        const auto y = s[4].span<float>();
        const auto z = s[5].span<float>();
        const auto st = s[6].span<int>();
        for (std::uint32_t i = 0; i < n; ++i) {
            XYZS& r = e[i].value;
            r.x = x[i];
            r.y = y[i];
            r.z = z[i];
            r.status = st[i];
            store_text(r.location, s[7].as<tovik::string_view>(i));
        }
    } else if constexpr (std::is_same_v<Element, TS_SPECTRUM>) {
        const auto times = s[3].span<Timestamp>();
        const auto x_start = s[4].span<float>();
        const auto x_step = s[5].span<float>();
        const auto st = s[6].span<unsigned int>();
        for (std::uint32_t i = 0; i < n; ++i) {
            SPECTRUM& r = e[i].value;
            r.time = seconds_of(times[i]);
            r.x_start = x_start[i];
            r.x_step = x_step[i];
            r.status = st[i];
            // Field 7 is a nested structure with one float array per element. These arrays may
            // differ in length, even be empty, so no length is compared here.
            store_spectrum_entry(r, s[7], i);
        }
    } else if constexpr (std::is_same_v<Element, TS_GSPECTRUM>) {
        const auto id = s[3].span<unsigned int>();
        const auto times = s[4].span<Timestamp>();
        const auto x_start = s[5].span<float>();
        const auto x_step = s[6].span<float>();
        const auto st = s[7].span<unsigned int>();
        const auto groups = s[8].span<int>();
        const auto group_size = s[9].span<int>();
        const auto group_inc = s[10].span<float>();
        const auto stat_mask = s[11].span<unsigned int>();
        for (std::uint32_t i = 0; i < n; ++i) {
            GSPECTRUM& r = e[i].value;
            r.id = id[i];
            r.time = seconds_of(times[i]);
            r.x_start = x_start[i];
            r.x_step = x_step[i];
            r.status = st[i];
            r.groups = groups[i];
            r.group_size = group_size[i];
            r.group_inc = group_inc[i];
            r.stat_mask = stat_mask[i];

            // Field 12 holds one entry per element. check_columns has compared the number of
            // entries with n, but not how many floats each one has.
            const Field& statistics = s[12][i];
            // The check has to come before the copy, which reads a fixed number of values whatever
            // the entry holds. If it throws for element i, the elements before it are complete.
            if (statistics.size() != statistics_count)
                throw Error(tovik::cat({"Deserialization: Expected ", statistics_count,
                                        " entries in GSPECTRUM statistics field ", i + 1, "/", n, ", but found ",
                                        statistics.size()}));
            std::copy_n(statistics.span<float>().data(), statistics_count, r.statistics);

            // Same pattern as the statistics, with integers: the inner length must match the fixed
            // array exactly, neither shorter nor longer.
            const Field& timing = s[13][i];
            if (timing.size() != timing_count)
                throw Error(tovik::cat({"Deserialization: Expected ", timing_count,
                                        " entries in GSPECTRUM timing_param field ", i + 1, "/", n, ", but found ",
                                        timing.size()}));
            std::copy_n(timing.span<int>().data(), timing_count, r.timing_param);

            store_spectrum_entry(r, s[14], i);
        }
    } else {
        // The condition depends on Element, so it fails only when this branch is really chosen. A
        // new element type without a reader stops the build here.
        static_assert(sizeof(Element) == 0, "no reader for this element type");
    }
}

}  // namespace

// An exact match is asked for, so surplus fields are an error as well: 9 fields for a TS_USTR
// array, which has 3 + 5 = 8, are refused.
void verify_num_fields(const Structure& structure, std::size_t n)
{
    if (structure.size() != n)
        throw Error(tovik::cat({"Deserialization: Unexpected number of fields (", n, " expected, but found ",
                                structure.size(), ")"}));
}

bool set_ts_array_from_structure(EqData& value, const Structure& s, int type)
{
    // The union stays where it is while the value changes type, so its
    // members can be handed over by reference.
    DataValue& u = value.data_block()->data.u;
    // Each case ties a type code to its union member, and T must be the type add_value_columns
    // used for the "values" column. Record types pass void.
    switch (type) {
    case DATA_A_TS_BOOL:
        set_eq_data_ts_array_from_structure<bool, DATA_A_TS_BOOL>(value, s, u.a_ts_bool.val, u.a_ts_bool.len);
        return true;
    case DATA_A_TS_INT:
        set_eq_data_ts_array_from_structure<int, DATA_A_TS_INT>(value, s, u.a_ts_int.val, u.a_ts_int.len);
        return true;
    case DATA_A_TS_FLOAT:
        set_eq_data_ts_array_from_structure<float, DATA_A_TS_FLOAT>(value, s, u.a_ts_float.val, u.a_ts_float.len);
        return true;
    case DATA_A_TS_DOUBLE:
        set_eq_data_ts_array_from_structure<double, DATA_A_TS_DOUBLE>(value, s, u.a_ts_double.val,
                                                                     u.a_ts_double.len);
        return true;
    case DATA_A_TS_LONG:
        set_eq_data_ts_array_from_structure<long long, DATA_A_TS_LONG>(value, s, u.a_ts_long.val, u.a_ts_long.len);
        return true;
    case DATA_A_TS_STRING:
        set_eq_data_ts_array_from_structure<void, DATA_A_TS_STRING>(value, s, u.a_ts_string.val,
                                                                   u.a_ts_string.len);
        return true;
    case DATA_A_TS_USTR:
        set_eq_data_ts_array_from_structure<void, DATA_A_TS_USTR>(value, s, u.a_ts_ustr.val, u.a_ts_ustr.len);
        return true;
    case DATA_A_TS_XML:
        set_eq_data_ts_array_from_structure<void, DATA_A_TS_XML>(value, s, u.a_ts_xml.val, u.a_ts_xml.len);
        return true;
    case DATA_A_TS_XY:
        set_eq_data_ts_array_from_structure<void, DATA_A_TS_XY>(value, s, u.a_ts_xy.val, u.a_ts_xy.len);
        return true;
    case DATA_A_TS_IIII:
        set_eq_data_ts_array_from_structure<void, DATA_A_TS_IIII>(value, s, u.a_ts_iiii.val, u.a_ts_iiii.len);
        return true;
    case DATA_A_TS_IFFF:
        set_eq_data_ts_array_from_structure<void, DATA_A_TS_IFFF>(value, s, u.a_ts_ifff.val, u.a_ts_ifff.len);
        return true;
    case DATA_A_TS_SPECTRUM:
        set_eq_data_ts_array_from_structure<void, DATA_A_TS_SPECTRUM>(value, s, u.a_ts_spectrum.val,
                                                                     u.a_ts_spectrum.len);
        return true;
    case DATA_A_TS_XYZS:
        set_eq_data_ts_array_from_structure<void, DATA_A_TS_XYZS>(value, s, u.a_ts_xyzs.val, u.a_ts_xyzs.len);
        return true;
    case DATA_A_TS_GSPECTRUM:
        set_eq_data_ts_array_from_structure<void, DATA_A_TS_GSPECTRUM>(value, s, u.a_ts_gspectrum.val,
                                                                      u.a_ts_gspectrum.len);
        return true;
    case DATA_A_TS_SHORT:
        set_eq_data_ts_array_from_structure<short, DATA_A_TS_SHORT>(value, s, u.a_ts_short.val, u.a_ts_short.len);
        return true;
    case DATA_A_TS_USHORT:
        set_eq_data_ts_array_from_structure<unsigned short, DATA_A_TS_USHORT>(value, s, u.a_ts_ushort.val,
                                                                             u.a_ts_ushort.len);
        return true;
    case DATA_A_TS_UINT:
        set_eq_data_ts_array_from_structure<unsigned int, DATA_A_TS_UINT>(value, s, u.a_ts_uint.val,
                                                                         u.a_ts_uint.len);
        return true;
    case DATA_A_TS_ULONG:
        set_eq_data_ts_array_from_structure<unsigned long long, DATA_A_TS_ULONG>(value, s, u.a_ts_ulong.val,
                                                                                u.a_ts_ulong.len);
        return true;
    // No reader has run, so set_type was not called and no field was looked at. The caller can try
    // other kinds of type.
    default:
        return false;
    }
}

}  // namespace varim::detail
