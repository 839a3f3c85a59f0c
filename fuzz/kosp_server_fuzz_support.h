// The server fuzz targets' home: a fresh temporary directory as the
// server's home, log and cache, the library started without a terminal.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "kosp/runtime/console_output.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"

namespace kosp::fuzz {

// The home directory, with a trailing "/".
inline std::string useFuzzHome(const char* name)
{
    std::string dir = std::string("/tmp/") + name + "_XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) abort();
    setenv("FEC_HOME", dir.c_str(), 1);
    setenv("FEC_LOG", dir.c_str(), 1);
    setenv("KOSP_CACHE", dir.c_str(), 1);
    foregroundTTY = 0;
    InitSystemMutexSet();
    SetFecHome(dir.c_str());
    return dir + "/";
}

// Writes the fuzzer's bytes as the file at path.
inline void writeFuzzFile(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

} // namespace kosp::fuzz
