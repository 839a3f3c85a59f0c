// Internal to the EqData sources: the largest element counts of the arrays
// (their room in the payload buffer) and reading a stored text, kept in one
// place so that every part of EqData agrees on them.

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace varim {

inline constexpr std::uint32_t max_a_32 = 0x40000;      // A_FLOAT, A_INT, A_UINT, A_SHORT, ...
inline constexpr std::uint32_t max_a_double = 0x20000;  // A_DOUBLE
inline constexpr std::uint32_t max_a_bool = 8192;       // A_BOOL
inline constexpr std::uint32_t max_a_xy = 8192;
inline constexpr std::uint32_t max_a_tds = 2000;
inline constexpr std::uint32_t max_a_ustr = 8000;
inline constexpr std::uint32_t max_a_xyzs = 1000;
inline constexpr std::uint32_t max_a_thumbnail = 10000;
inline constexpr std::uint32_t max_ts = 8192;           // most time-stamped arrays
inline constexpr std::uint32_t max_ts_ustr = 1000;      // A_TS_USTR, KEYVAL
inline constexpr std::uint32_t max_ts_large = 128;      // A_TS_XML, A_TS_SPECTRUM
inline constexpr std::uint32_t max_ts_gspectrum = 64;

// Characters of a counted text before its first zero, looking at no more
// than `limit` bytes; 0 for a missing text. A lent block may hold a text
// without a terminating zero.
inline std::size_t text_length(const char* text, std::uint64_t count, std::uint64_t limit) noexcept
{
    if (text == nullptr)
        return 0;
    return ::strnlen(text, static_cast<std::size_t>(std::min(count, limit)));
}

}  // namespace varim
