#pragma once
// Reading the fields of a stock call: its format codes and its fixed-width
// names.
#include <cstddef>
#include <cstring>

#include "kosp/runtime/formats.h"

namespace kosp::stock {

// A format as the call carries it (its low byte) as a FMT_ code; negative
// codes stay as they are.
inline int formatCode(int code) { return code >= 0 ? code % 256 + 512 : code; }

inline bool isNameFormat(int format)
{
    return format == FMT_NAME8 || format == FMT_NAME16 || format == FMT_NAME32 || format == FMT_NAME48 ||
           format == FMT_NAME64;
}

// A fixed-width field as a terminated text.
template <size_t N>
struct Text {
    char s[N + 1];
    explicit Text(const char* field)
    {
        std::memcpy(s, field, N);
        s[N] = 0;
    }
};

} // namespace kosp::stock
