// Helpers shared by the fuzz targets.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tovik/span.h"

namespace varim::fuzz {

// Calls read(span) on a copy of the input that starts at a multiple of 8,
// then on one that starts a byte later: the readers view aligned input in
// place and must also cope with input that is not.
template <typename Read>
void read_aligned_and_misaligned(const std::uint8_t* data, std::size_t size, Read read)
{
    // Room for one extra byte in front, to read the same input misaligned.
    std::vector<std::uint64_t> cells(size / 8 + 2);
    char* aligned = reinterpret_cast<char*>(cells.data());
    for (std::size_t i = 0; i < size; ++i) aligned[i] = static_cast<char>(data[i]);
    read(tovik::span<char>(aligned, size));

    char* odd = aligned + 1;
    for (std::size_t i = size; i-- > 0;) odd[i] = aligned[i];
    read(tovik::span<char>(odd, size));
}

// A stand-alone kosp client whose name files in a new temporary directory
// hold the server rows ("NAME,FEC_NAME,EQP_MODULE,CONTEXT" lines) and the
// address rows ("FEC_NAME,IP_ADDR,PORT_OFFSET" lines); the directory.
inline std::string kosp_name_files(const char* prefix, const char* servers, const char* fecs)
{
    std::string dir = std::string("/tmp/") + prefix + "_XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) abort();
    const std::pair<const char*, std::string> files[] = {
        {"/eqpdbase.csv", std::string("NAME,FEC_NAME,EQP_MODULE,CONTEXT\n") + servers},
        {"/fecaddr.csv", std::string("FEC_NAME,IP_ADDR,PORT_OFFSET\n") + fecs}};
    for (const auto& [name, text] : files) {
        FILE* f = fopen((dir + name).c_str(), "w");
        if (f == nullptr) abort();
        fputs(text.c_str(), f);
        fclose(f);
    }
    setenv("KOSP_STANDALONE", "TRUE", 1);
    setenv("KOSP_HOME", dir.c_str(), 1);
    setenv("KOSP_CACHE", dir.c_str(), 1);
    return dir;
}

}  // namespace varim::fuzz
