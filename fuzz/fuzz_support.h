// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace varim::fuzz
