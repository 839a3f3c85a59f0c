// Internals of the conversion between EqData and Structure, shared by its
// source files: the column layout of the time-stamped arrays (one field per
// element member, element i of every column from element i) and the
// helpers both directions use. Not part of the library's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "tovik/string_view.h"
#include "varim/structured/field.h"
#include "varim/structured/structure.h"
#include "varim/values/eq_types.h"
#include "varim/values/timestamp.h"

namespace varim {

class EqData;

namespace detail {

// Appends a field of n value-initialised elements of T and returns its
// vector for filling. The reference is valid until the structure's field
// array grows: reserve room for every field first.
template <typename T>
Field::Vector<T>& append_vector(Structure& structure, tovik::string_view name,
                                typename Field::Vector<T>::SizeType n)
{
    Field& field = structure.emplace_back(name, Field::Vector<T>(n, T{}));
    return field.vector<T>();
}

// Time members of the records are whole seconds; the structure holds them
// as time stamps.
inline Timestamp from_seconds(std::int64_t seconds) noexcept
{
    return Timestamp(static_cast<std::time_t>(seconds));
}

inline std::int64_t seconds_of(Timestamp t)
{
    return static_cast<std::int64_t>(t.to_time_t());
}

// The fixed-length statistics and timing arrays of a GSPECTRUM.
inline constexpr std::uint32_t statistics_count = sizeof(GSPECTRUM::statistics) / sizeof(float);
inline constexpr std::uint32_t timing_count = sizeof(GSPECTRUM::timing_param) / sizeof(std::int32_t);

// The value columns that each element type has after the three header
// columns "sec", "msec" and "status".
template <typename E>
inline constexpr unsigned ts_value_columns = 1;
template <>
inline constexpr unsigned ts_value_columns<TS_USTR> = 5;
template <>
inline constexpr unsigned ts_value_columns<TS_XY> = 2;
template <>
inline constexpr unsigned ts_value_columns<TS_IIII> = 4;
template <>
inline constexpr unsigned ts_value_columns<TS_IFFF> = 4;
template <>
inline constexpr unsigned ts_value_columns<TS_SPECTRUM> = 5;
template <>
inline constexpr unsigned ts_value_columns<TS_XYZS> = 5;
template <>
inline constexpr unsigned ts_value_columns<TS_GSPECTRUM> = 12;

// Appends the columns of a time-stamped array of n elements: "sec", "msec",
// "status", then the value columns of the element type. All columns are
// copies, whatever form the caller builds.
template <typename Element>
void add_ts_array_to_structure(Structure& structure, const Element* first, std::uint32_t n);

// The columns of the time-stamped array held in `value` (code `type`);
// false, with nothing appended, for a code that is not time-stamped.
bool add_ts_columns(Structure& structure, int type, const DataValue& value);

// Throws "Deserialization: Unexpected number of fields (...)" unless the
// structure has exactly n fields.
void verify_num_fields(const Structure& structure, std::size_t n);

// Makes `value` the time-stamped array `type` from its columns; false for
// a code that is not time-stamped.
bool set_ts_array_from_structure(EqData& value, const Structure& structure, int type);

}  // namespace detail
}  // namespace varim
