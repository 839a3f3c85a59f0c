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

} // namespace kosp::detail
