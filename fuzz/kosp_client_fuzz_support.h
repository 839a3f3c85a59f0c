// The client fuzz targets' one server: name files in a fresh directory
// that put server "FUZZ" (context "TEST") at 127.0.0.1 with port offset 1,
// the client in stand-alone mode with its home and cache there.
#pragma once

#include <stdlib.h>

#include <cstring>

#include "fuzz/fuzz_support.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/mutexes.h"

namespace kosp::fuzz {

inline void useFuzzServer(const char* name)
{
    varim::fuzz::kosp_name_files(name, "FUZZ,FUZZFEC,FUZEQM,TEST\n", "FUZZFEC,127.0.0.1,1\n");
    InitSystemMutexSet();
}

// An output descriptor of a fixture link.
inline DTYPE descriptor(void* data, int count, int format, const char* tag = "")
{
    DTYPE d{};
    d.data = data;
    d.elementCount = count;
    d.format = static_cast<int16_t>(format);
    std::strncpy(d.tag, tag, sizeof d.tag);
    return d;
}

} // namespace kosp::fuzz
