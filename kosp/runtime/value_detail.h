#pragma once

// Shared by the value conversions and value texts of the runtime: the
// reduction of a code, element widths as the
// conversions see them, and small unaligned loads and stores.

#include <cstdint>
#include <cstring>

#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"

namespace kosp::value {

using namespace kosp; // the format codes FMT_...

// A code reduced modulo 256 into 512 .. 767; a negative remainder gives -1.
inline int base(int format)
{
    const int n = format % 256;
    return n < 0 ? -1 : 512 + n;
}

// True while BOOLEAN elements are single bytes for this conversion.
bool booleanIsByte(int override);

// Bytes of one element of a format as it lies in a caller's buffer: text
// pointers for STRING and KEYVALUE, a byte for BOOLEAN while booleans are
// bytes, else the format's element size.
int elementSize(int format, int override);

template <class T>
inline T load(const void* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void store(void* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

inline uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }
inline const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }

} // namespace kosp::value
