#pragma once
// Reversing the bytes of every word of a long run (4- or 8-byte words) with
// wide vector instructions where the processor has them: the swap of a
// long array between byte orders costs little more than a copy.

#include <cstddef>

namespace tovik {

// Byte-reverses the first words of `src` (each `width` bytes, 4 or 8) into
// `dst`, 32 bytes at a time on a processor with AVX2; `src` may be `dst`,
// for a swap in place. Returns how many words it did from the start: 0 for
// short runs or without AVX2. The caller reverses the rest.
std::size_t reverse_words_wide(const void* src, void* dst, std::size_t words, std::size_t width) noexcept;

}  // namespace tovik
