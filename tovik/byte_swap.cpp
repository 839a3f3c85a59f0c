/*
 * Reverses the bytes inside each 4- or 8-byte word with AVX2 and returns how many words, counted
 * from the front, were written to dst. That count may be below the request, even 0, and words past
 * it are left untouched. The CPU check has to pass before the vector loop runs.
 */
#include "tovik/byte_swap.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tovik {

namespace {

#if defined(__x86_64__)
// One byte shuffle per 16-byte lane, two vectors a step.
template <std::size_t Width>
__attribute__((target("avx2"))) std::size_t reverse_avx2(const unsigned char* src, unsigned char* dst,
                                                         std::size_t words)
{
    // Shuffle indices are relative to their own 16-byte lane, so the pattern appears twice.
    const __m256i order = Width == 8 ? _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6,
                                                         5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8)
                                     : _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                                         1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    constexpr std::size_t per_step = 64 / Width;
    std::size_t i = 0;
    // Only full 64-byte steps run: 100 words of width 8 stop at 96, leaving 4.
    for (; i + per_step <= words; i += per_step) {
        const auto* in = reinterpret_cast<const __m256i*>(src + i * Width);
        auto* out = reinterpret_cast<__m256i*>(dst + i * Width);
        // Loads and stores are unaligned, and both loads precede the stores, so src may equal dst.
        const __m256i x = _mm256_loadu_si256(in);
        const __m256i y = _mm256_loadu_si256(in + 1);
        _mm256_storeu_si256(out, _mm256_shuffle_epi8(x, order));
        _mm256_storeu_si256(out + 1, _mm256_shuffle_epi8(y, order));
    }
    return i;
}

bool has_avx2()
{
    // The static runs the CPU query once.
    static const bool present = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return present;
}
#endif

}  // namespace

std::size_t reverse_words_wide([[maybe_unused]] const void* src, [[maybe_unused]] void* dst,
                               [[maybe_unused]] std::size_t words, [[maybe_unused]] std::size_t width) noexcept
{
#if defined(__x86_64__)
    if (words < 64 || !has_avx2())
        return 0;
    const auto* in = static_cast<const unsigned char*>(src);
    auto* out = static_cast<unsigned char*>(dst);
    if (width == 4)
        return reverse_avx2<4>(in, out, words);
    if (width == 8)
        return reverse_avx2<8>(in, out, words);
#endif
    // Other widths and other architectures end here with nothing written.
    return 0;
}

}  // namespace tovik
