// The client fuzz targets' one server: name files in a fresh directory
// that put server "FUZZ" (context "TEST") at 127.0.0.1 with port offset 1,
// the client in stand-alone mode with its home and cache there.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kosp/runtime/dtype.h"
#include "kosp/runtime/mutexes.h"

namespace kosp::fuzz {

inline void useFuzzServer(const char* name)
{
    std::string pattern = std::string("/tmp/") + name + "_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    const std::string& home = pattern;
    FILE* f = fopen((home + "/eqpdbase.csv").c_str(), "w");
    fputs("NAME,FEC_NAME,EQP_MODULE,CONTEXT\nFUZZ,FUZZFEC,FUZEQM,TEST\n", f);
    fclose(f);
    f = fopen((home + "/fecaddr.csv").c_str(), "w");
    fputs("FEC_NAME,IP_ADDR,PORT_OFFSET\nFUZZFEC,127.0.0.1,1\n", f);
    fclose(f);
    setenv("KOSP_STANDALONE", "TRUE", 1);
    setenv("KOSP_HOME", home.c_str(), 1);
    setenv("KOSP_CACHE", home.c_str(), 1);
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
