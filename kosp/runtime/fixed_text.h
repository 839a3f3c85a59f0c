#pragma once

#include <cstddef>
#include <cstring>

namespace kosp::detail {

// Copies text into a fixed-width field of width bytes: cut to fit,
// zero-padded, not terminated when the text fills the field. Names on the
// wire and in the registry are such fields.
inline void copy_fixed(char* out, size_t width, const char* text)
{
    const size_t n = text != nullptr ? strnlen(text, width) : 0;
    if (n > 0) std::memcpy(out, text, n);
    std::memset(out + n, 0, width - n);
}

// Copies text into a buffer of size bytes as a terminated string, cut to
// size - 1 bytes when it is longer: for names shown or passed on as text.
inline void copy_terminated(char* out, size_t size, const char* text)
{
    if (size == 0) return;
    const size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
    if (n > 0) std::memcpy(out, text, n);
    out[n] = 0;
}

} // namespace kosp::detail
