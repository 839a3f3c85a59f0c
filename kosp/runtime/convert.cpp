/*
 * Converts arrays of values between the formats a DTYPE descriptor can name and plain typed
 * buffers. The Get functions read a descriptor into a buffer and the Put functions store a buffer
 * into a descriptor; both switch on the format once and then run a template loop for that pair of
 * types. The "Any" functions choose the typed worker from a format code and fall back to one
 * element at a time when the buffer has a wider stride. PropertyDataExchange uses the same workers
 * to serve a property read or write. The only shared state used directly is the boolean width
 * switch.
 */
#include "kosp/runtime/convert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kosp/runtime/array_text.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/string_convert.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/value_detail.h"

namespace kosp::value {

// A non-zero override turns the global switch off for this call, so booleans then have their
// 32-bit width. Reading and storing code must ask with the same override, or their element sizes
// disagree.
bool booleanIsByte(int override)
{
    return override == 0 && gMarshallBooleanAsByte != 0;
}

// Bytes from one element to the next in an array of this format. Strings and key-value elements
// are held as pointers, so they count the size of a pointer and not of their text.
int elementSize(int format, int override)
{
    const int f = base(format);
    if (f == FMT_STRING || f == FMT_KEYVALUE) return static_cast<int>(sizeof(char*));
    if (f == FMT_BOOLEAN && booleanIsByte(override)) return 1;
    return GetFormatSize(format);
}

} // namespace kosp::value

namespace {

using namespace kosp::value;
namespace cc = kosp::cc;

// Floating point to an integer type: truncation toward zero, saturating at
// the type's bounds, NaN 0.
template <class I>
inline I saturate(double v)
{
    using L = std::numeric_limits<I>;
    // For INT32, 3e9 gives 2147483647, -3e9 gives -2147483648 and -2.7 gives -2.
    if constexpr (sizeof(I) < 8) {
        // Both bounds are exact doubles: clamp, then truncate.
        constexpr double lo = static_cast<double>(L::min());
        constexpr double hi = static_cast<double>(L::max());
        // Written as three selects so that loops of it vectorise.
        double c = v < lo ? lo : v;
        c = c > hi ? hi : c;
        // A NaN fails both comparisons above and arrives here unchanged; v == v is false only for
        // NaN, so this select replaces it before the cast, which would be undefined.
        c = v == v ? c : 0.0;
        return static_cast<I>(c);
    } else {
        // The upper bound is 2^63 or 2^64, one above the largest value.
        constexpr double lo = static_cast<double>(L::min());
        constexpr double top = static_cast<double>(L::max());
        // NaN has to be caught first, since it would pass both bound checks and reach the cast.
        if (!(v == v)) return 0;
        if (v <= lo) return L::min();
        // The test must include equality: for int64_t, top is 2^63 itself, which no longer fits
        // the type, while any smaller double does.
        if (v >= top) return L::max();
        return static_cast<I>(v);
    }
}

// One number converted to a target type: integers keep their low bits,
// floating point truncates and saturates (bytes and 16-bit targets through
// a saturated 32-bit integer).
template <class To, class From>
inline To convertTo(From v)
{
    if constexpr (std::is_floating_point_v<To> || std::is_integral_v<From>) {
        return static_cast<To>(v);
    } else if constexpr (sizeof(To) < 4) {
        // Saturation happens at 32 bits and the low bits are kept after that: 70000.0 into int16_t
        // becomes 70000 - 65536 = 4464, and 300.0 into uint8_t becomes 44.
        return static_cast<To>(saturate<int32_t>(static_cast<double>(v)));
    } else {
        return saturate<To>(static_cast<double>(v));
    }
}

// Doubles into saturated 32-bit integers, n of them, packed: the hot path
// of doubles stored into INT32, branch-free. Lanes above the largest
// integer are clamped to it first; the hardware's answer for the others out
// of range, 0x80000000, is already the saturated lower bound; NaN lanes are
// zeroed. Each kernel returns how many it converted; the caller converts
// the rest. The loops run forward and read each source element before its
// target bytes are written, so a target over its own source works.
#if defined(__x86_64__)
constexpr double kInt32Top = 2147483647.0;

// Eight doubles into eight integers at t, 32-byte aligned.
__attribute__((target("avx512f"))) inline void int32x8(uint8_t* t, __m512d v)
{
    // Bit i is set when lane i is not NaN. The zeroing forms below then write 0 into the lanes
    // whose bit is clear.
    const __mmask8 ordered = _mm512_cmp_pd_mask(v, v, _CMP_ORD_Q);
    const __m256i r = _mm512_maskz_cvttpd_epi32(ordered, _mm512_maskz_min_pd(ordered, v, _mm512_set1_pd(kInt32Top)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(t), r);
}

// Stores of 32 bytes that straddle two cache lines cost the most, so the
// stores are aligned; a source that is then misaligned is read by aligned
// loads, each group of eight put together from the two lines it straddles.
__attribute__((target("avx512f"))) size_t doublesToInt32Avx512(uint8_t* t, const uint8_t* s, size_t n)
{
    size_t i = 0;
    // Converts single values until the target is aligned as int32x8 requires: an address with
    // remainder 20 takes three steps of four bytes. A target that is not a multiple of four never
    // gets there, so the loop then converts the whole run by itself.
    for (; i < n && reinterpret_cast<uintptr_t>(t + i * 4) % 32 != 0; ++i)
        store(t + i * 4, saturate<int32_t>(load<double>(s + i * 8)));
    const uintptr_t at = reinterpret_cast<uintptr_t>(s + i * 8);
    // Position of the next source double within its 64-byte line, 0 to 7. It stays the same for
    // later groups, because each group advances the source by exactly one line.
    const auto shift = static_cast<long long>(at % 64 / 8);
    if (at % 8 == 0 && shift != 0 && i + 8 <= n) {
        // The first group by an unaligned load: the line below it may lie
        // before the source.
        int32x8(t + i * 4, _mm512_loadu_pd(s + i * 8));
        i += 8;
        // Both lines of a group lie inside the source.
        const uint8_t* line = s + i * 8 - shift * 8;
        // The loop needs two complete lines, the current one and the next, so it stops while the
        // following line would reach past the source; the plain loop further down takes what
        // remains.
        const uint8_t* end = s + n * 8;
        if (line + 128 <= end) {
            // An index of 0 to 7 picks from low and 8 to 15 from high. With shift 3 the indices
            // are 3 to 10: lanes 3 to 7 of low followed by lanes 0 to 2 of high.
            const __m512i pick = _mm512_add_epi64(_mm512_set1_epi64(shift), _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7));
            __m512d low = _mm512_load_pd(line);
            for (; line + 128 <= end; i += 8, line += 64) {
                const __m512d high = _mm512_load_pd(line + 64);
                int32x8(t + i * 4, _mm512_permutex2var_pd(low, pick, high));
                // Keeps the line just read for the next group, so each line is loaded once. It was
                // also read before the store of this group, which matters when target and source
                // share memory.
                low = high;
            }
        }
    }
    // Takes the groups of an aligned source, of one that is not a multiple of eight, and those
    // left over by the aligned loop. Up to seven values remain for the caller.
    for (; i + 8 <= n; i += 8) int32x8(t + i * 4, _mm512_loadu_pd(s + i * 8));
    return i;
}

__attribute__((target("avx"))) inline __m128i int32x4(__m256d v)
{
    // The comparison gives all ones in ordered lanes and all zeros in NaN lanes, so the bitwise
    // and turns a NaN lane into 0.0 whatever the minimum returned for it.
    const __m256d ordered = _mm256_cmp_pd(v, v, _CMP_ORD_Q);
    return _mm256_cvttpd_epi32(_mm256_and_pd(ordered, _mm256_min_pd(v, _mm256_set1_pd(kInt32Top))));
}

__attribute__((target("avx"))) size_t doublesToInt32Avx(uint8_t* t, const uint8_t* s, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Both halves are loaded before either is stored; storing a first could overwrite source
        // values of b when the buffers overlap.
        const __m128i a = int32x4(_mm256_loadu_pd(reinterpret_cast<const double*>(s + i * 8)));
        const __m128i b = int32x4(_mm256_loadu_pd(reinterpret_cast<const double*>(s + i * 8 + 32)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + i * 4), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + i * 4 + 16), b);
    }
    return i;
}

inline __m128i int32x2(__m128d v)
{
    // Delivers its two integers in the low 64 bits and zeros above, which is why the caller joins
    // two results with an unpack.
    return _mm_cvttpd_epi32(_mm_and_pd(_mm_cmpord_pd(v, v), _mm_min_pd(v, _mm_set1_pd(kInt32Top))));
}

size_t doublesToInt32Sse2(uint8_t* t, const uint8_t* s, size_t n)
{
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i a = int32x2(_mm_loadu_pd(reinterpret_cast<const double*>(s + i * 8)));
        const __m128i b = int32x2(_mm_loadu_pd(reinterpret_cast<const double*>(s + i * 8 + 16)));
        // Joins the low halves: a holds values i and i + 1, b holds i + 2 and i + 3, and the store
        // writes them in that order.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + i * 4), _mm_unpacklo_epi64(a, b));
    }
    return i;
}

enum class Simd { sse2, avx, avx512 };

// The processor is asked once, on the first call, and the answer is kept; initialising a local
// static is thread-safe. The widest set is tested first, since a processor with AVX-512 also
// reports AVX.
Simd simd()
{
    static const Simd level = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return Simd::avx512;
        if (__builtin_cpu_supports("avx")) return Simd::avx;
        return Simd::sse2;
    }();
    return level;
}
#endif

inline void doublesToInt32(uint8_t* t, const uint8_t* s, size_t n)
{
    // Number of values already converted. The kernel sets it to where it stopped, and the scalar
    // loop below finishes from there with the same rounding, saturation and NaN rule, so results
    // do not depend on the processor.
    size_t i = 0;
#if defined(__x86_64__)
    switch (simd()) {
    case Simd::avx512: i = doublesToInt32Avx512(t, s, n); break;
    case Simd::avx: i = doublesToInt32Avx(t, s, n); break;
    case Simd::sse2: i = doublesToInt32Sse2(t, s, n); break;
    }
#endif
    for (; i < n; ++i) store(t + i * 4, saturate<int32_t>(load<double>(s + i * 8)));
}

// Treats both ranges as half-open, so ranges that merely touch do not overlap: 8 bytes at 100 and
// 8 bytes at 108 give false.
inline bool overlaps(const void* a, size_t an, const void* b, size_t bn)
{
    const auto pa = reinterpret_cast<uintptr_t>(a);
    const auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + bn && pb < pa + an;
}

// target[i] = convert(value of type V at src + i * stride), for n elements.
// S is the stride when known at compile time (0: use stride). A wider
// target over its own source is filled from the last element to the first.
template <class To, class V, size_t S>
inline void convertRun(To* target, const uint8_t* src, size_t stride, size_t n)
{
    // With S given, the step is a compile-time constant and the loops below can be vectorised for
    // it.
    const size_t step = S != 0 ? S : stride;
    auto* t = bytes(target);
    if constexpr (std::is_same_v<To, int32_t> && std::is_same_v<V, double> && S == 8) {
        // Overlapping buffers skip the packed kernels and go through the element loops below.
        if (!overlaps(t, n * sizeof(To), src, n * step)) return doublesToInt32(t, src, n);
    }
    // Widening three int16_t values to double in place: element 0 would cover bytes 0 to 7 and
    // destroy the sources at 2 and 4. Going backwards, element 2 is read from byte 4 and written
    // at byte 16, so no unread source is lost. When the target is not wider than the step, the
    // forward order is the one that keeps unread sources intact.
    if (sizeof(To) > step && overlaps(t, n * sizeof(To), src, n * step)) {
        for (size_t i = n; i-- > 0;) store(t + i * sizeof(To), convertTo<To>(load<V>(src + i * step)));
    } else {
        for (size_t i = 0; i < n; ++i) store(t + i * sizeof(To), convertTo<To>(load<V>(src + i * step)));
    }
}

template <class To, class V>
inline void run(To* target, const uint8_t* src, size_t stride, size_t n)
{
    // Turns the common packed stride into a compile-time constant; compound formats, whose stride
    // exceeds the value read, take the general loop.
    if (stride == sizeof(V))
        convertRun<To, V, sizeof(V)>(target, src, stride, n);
    else
        convertRun<To, V, 0>(target, src, stride, n);
}

// The GetValuesAs algorithm for one target type; own is the format copied
// unchanged.
template <class To>
int getValuesAs(const DTYPE* d, To* target, int capacity, int own, int override)
{
    if (d == nullptr || target == nullptr) return cc::parameter_error;
    // An empty source is an error here, whereas a negative element count passes this test and ends
    // as success without touching the target.
    if (capacity < 1 || d->elementCount == 0) return cc::array_dimension_error;
    const int count = std::min(d->elementCount, capacity);
    const int f = base(d->format);
    const auto* s = bytes(static_cast<const void*>(d->data));
    if (count < 1) return cc::success;
    if (s == nullptr) return cc::parameter_error;
    const auto n = static_cast<size_t>(count);
    // With equal formats the bytes are copied as they are, so no value passes through a
    // conversion. memmove allows the two buffers to overlap, and the copy is skipped when they are
    // the same.
    if (f == own) {
        if (static_cast<const void*>(target) != static_cast<const void*>(s)) std::memmove(target, s, n * sizeof(To));
        return cc::success;
    }
    switch (f) {
    // Signed reading extends the sign: a 16-bit field of 0xFFFF arrives in a double target as -1,
    // while FMT_UINT16 gives 65535.
    case FMT_INT16: case FMT_BITFIELD16: run<To, int16_t>(target, s, 2, n); break;
    case FMT_UINT16: run<To, uint16_t>(target, s, 2, n); break;
    case FMT_INT32: case FMT_BITFIELD32: run<To, int32_t>(target, s, 4, n); break;
    case FMT_UINT32: run<To, uint32_t>(target, s, 4, n); break;
    case FMT_BYTE: case FMT_BITFIELD8: run<To, uint8_t>(target, s, 1, n); break;
    case FMT_INT64: run<To, int64_t>(target, s, 8, n); break;
    case FMT_UINT64: run<To, uint64_t>(target, s, 8, n); break;
    case FMT_DOUBLE: run<To, double>(target, s, 8, n); break;
    case FMT_FLOAT: run<To, float>(target, s, 4, n); break;
    // From here on the compound formats deliver a single number per element: the stride is the
    // size of the whole element, and the rest of it is skipped.
    case FMT_DBLDBL: case FMT_DBLTIME: run<To, double>(target, s, 16, n); break;
    case FMT_FLTINT: case FMT_POINT: run<To, float>(target, s, 8, n); break;
    case FMT_INTINT: run<To, int32_t>(target, s, 8, n); break;
    // The value wanted is the float behind the leading integer, hence the start at byte 4 with
    // steps of 12: bytes 4, 16, 28 and so on.
    case FMT_INTFLTINT: run<To, float>(target, s + 4, 12, n); break;
    case FMT_FLTFLTINT: case FMT_FLTINTINT: run<To, float>(target, s, 12, n); break;
    case FMT_INTINTINT: run<To, int32_t>(target, s, 12, n); break;
    case FMT_ADDRESS: run<To, int32_t>(target, s, 16, n); break;
    // The name formats begin with their name field, so the start is moved past its 16, 32 or 64
    // bytes and the first number after it is read.
    case FMT_NAME16FLTINT: run<To, float>(target, s + 16, 24, n); break;
    case FMT_NAME16INTINT: run<To, int32_t>(target, s + 16, 24, n); break;
    case FMT_NAME16DBLDBL: run<To, double>(target, s + 16, 32, n); break;
    case FMT_NAME32DBLDBL: run<To, double>(target, s + 32, 48, n); break;
    case FMT_NAME64DBLDBL: run<To, double>(target, s + 64, 80, n); break;
    // The header comes once in front of the whole array, not per element, so it is skipped once
    // and the floats behind it are packed.
    case FMT_SPECTRUM: run<To, float>(target, s + GetFormatHeaderSize(FMT_SPECTRUM), 4, n); break;
    case FMT_GSPECTRUM: {
        const auto* body = bytes(static_cast<const void*>(GetFormatBodyPtr(const_cast<uint8_t*>(s), FMT_GSPECTRUM)));
        if (body == nullptr) return cc::parameter_error;
        run<To, float>(target, body, 4, n);
        break;
    }
    case FMT_BOOLEAN:
        // The width decides the stride as well as the type; reading byte booleans with the 32-bit
        // stride would merge four of them into one value.
        if (booleanIsByte(override))
            run<To, uint8_t>(target, s, 1, n);
        else
            run<To, int32_t>(target, s, 4, n);
        break;
    default: return cc::illegal_format;
    }
    return cc::success;
}

// Stores n source values as type T into elements Stride bytes apart.
template <class T, size_t Stride = sizeof(T), class From>
inline void storeRun(uint8_t* t, const From* s, size_t n)
{
    const auto* src = bytes(static_cast<const void*>(s));
    if constexpr (std::is_same_v<T, int32_t> && std::is_same_v<From, double> && Stride == 4) {
        // There is no overlap test on this path. It relies on the kernels reading ahead of what
        // they write, which holds for separate buffers and for a target that starts where its
        // source does.
        doublesToInt32(t, src, n);
    } else {
        for (size_t i = 0; i < n; ++i) store(t + i * Stride, convertTo<T>(load<From>(src + i * sizeof(From))));
    }
}

template <class From>
int storeByFormat(int f, uint8_t* t, const From* s, size_t n, int override)
{
    switch (f) {
    case FMT_DOUBLE: storeRun<double>(t, s, n); break;
    case FMT_FLOAT: storeRun<float>(t, s, n); break;
    case FMT_INT16: case FMT_BITFIELD16: storeRun<int16_t>(t, s, n); break;
    case FMT_UINT16: storeRun<uint16_t>(t, s, n); break;
    case FMT_INT32: storeRun<int32_t>(t, s, n); break;
    // Stored as unsigned so that all 32 bits survive: 4294967295.0 becomes 0xFFFFFFFF, where a
    // signed conversion would saturate at 0x7FFFFFFF.
    case FMT_BITFIELD32: case FMT_UINT32: storeRun<uint32_t>(t, s, n); break;
    case FMT_BYTE: case FMT_BITFIELD8: storeRun<uint8_t>(t, s, n); break;
    case FMT_INT64: storeRun<int64_t>(t, s, n); break;
    case FMT_UINT64: storeRun<uint64_t>(t, s, n); break;
    // Only the first double of each 16-byte element is written; the second keeps what it held.
    case FMT_DBLDBL: case FMT_DBLTIME: storeRun<double, 16>(t, s, n); break;
    case FMT_BOOLEAN:
        if (booleanIsByte(override)) {
            const auto* src = bytes(static_cast<const void*>(s));
            // Any non-zero source becomes exactly 1. A conversion to a byte would keep the low
            // bits only and turn 256 into 0.
            for (size_t i = 0; i < n; ++i) t[i] = load<From>(src + i * sizeof(From)) != 0 ? 1 : 0;
        } else {
            storeRun<uint32_t>(t, s, n);
        }
        break;
    default: return cc::illegal_format;
    }
    return cc::success;
}

// Element size of the stores above (FMT_BOOLEAN by its width).
int storeSize(int f, int override)
{
    // Must agree with the strides used in storeByFormat, because putValuesFrom computes from it
    // where the second run of the ring begins in the target.
    return f == FMT_DBLDBL || f == FMT_DBLTIME ? 16 : elementSize(f, override);
}

template <class From>
int putValuesFrom(DTYPE* d, const From* source, int count, int start, int own, int override)
{
    if (d == nullptr || source == nullptr) return cc::parameter_error;
    const int f = base(d->format);
    if (f != FMT_CHAR && (count < 1 || d->elementCount == 0)) return cc::array_dimension_error;
    // start is an index into the source and has to be a real one; a count below 1 fails here for
    // character targets as well, since no start can satisfy it.
    if (start < 0 || start >= count) return cc::array_dimension_error;
    if (f == FMT_CHAR) {
        // The whole source as one text, in the source's own format.
        DTYPE values{};
        values.elementCount = count;
        values.format = static_cast<int16_t>(own);
        values.data = const_cast<From*>(source);
        DTYPE text{};
        text.elementCount = d->elementCount;
        text.format = FMT_CHAR;
        text.data = d->data;
        // The target descriptor is rebuilt without its other fields, so only its length and buffer
        // take part in the text conversion.
        return _GetValuesArrayAsString(&values, static_cast<char*>(d->data), &text, nullptr, 0);
    }
    const int n = std::min(d->elementCount, count);
    if (n < 1) return cc::success;
    auto* t = bytes(d->data);
    if (t == nullptr) return cc::parameter_error;
    // The source is a ring that begins at start: two straight runs.
    const int first = std::min(n, count - start);
    // Example: five source values, start 3 and a target of four. first is min(4, 5 - 3) = 2, so
    // values 3 and 4 fill targets 0 and 1, and the second run puts values 0 and 1 into targets 2
    // and 3.
    int rc = storeByFormat(f, t, source + start, static_cast<size_t>(first), override);
    if (rc == cc::success && n > first)
        rc = storeByFormat(f, t + static_cast<size_t>(first) * static_cast<size_t>(storeSize(f, override)), source,
                           static_cast<size_t>(n - first), override);
    return rc;
}

bool isTextFormat(int f)
{
    switch (f) {
    case FMT_STRING: case FMT_CHAR: case FMT_NAME8: case FMT_NAME16: case FMT_NAME32: case FMT_NAME48: case FMT_NAME64: return true;
    default: return false;
    }
}

// A one-element descriptor over element i of a buffer.
DTYPE oneElement(int format, const char* tag, const void* data)
{
    DTYPE e{};
    e.elementCount = 1;
    e.format = static_cast<int16_t>(format);
    // Copies the complete tag field, so tag must point at a buffer of that full size, as a
    // descriptor's own tag does.
    if (tag != nullptr) std::memcpy(e.tag, tag, sizeof e.tag);
    e.data = const_cast<void*>(data);
    return e;
}

// Converts one source element into one numeric target slot of any
// alignment; 2 when the target format is not numeric.
template <class T>
int oneNumber(const DTYPE* one, uint8_t* slot, int override,
              int (*worker)(const DTYPE*, T*, int, int))
{
    // The worker writes into an aligned local and store moves the result to the slot. When the
    // conversion fails, the slot keeps its old content.
    T v{};
    const int rc = worker(one, &v, 1, override);
    if (rc == cc::success) store(slot, v);
    return rc;
}

// The handled flag is separate from the result because illegal_format has two meanings: the target
// is not numeric, so the caller tries text or a plain copy, or the target is numeric and the
// source cannot be converted, which is final.
int numberInto(int f, const DTYPE* one, uint8_t* slot, int override, bool* handled)
{
    *handled = true;
    switch (f) {
    case FMT_DOUBLE: return oneNumber<double>(one, slot, override, _GetValuesAsDouble);
    case FMT_FLOAT: return oneNumber<float>(one, slot, override, _GetValuesAsFloat);
    case FMT_INT16: return oneNumber<int16_t>(one, slot, override, _GetValuesAsShort);
    case FMT_UINT16: return oneNumber<uint16_t>(one, slot, override, _GetValuesAsUnsignedShort);
    case FMT_INT32: return oneNumber<int32_t>(one, slot, override, _GetValuesAsLong);
    case FMT_UINT32: return oneNumber<uint32_t>(one, slot, override, _GetValuesAsUnsignedLong);
    case FMT_BYTE: return oneNumber<uint8_t>(one, slot, override, _GetValuesAsByte);
    case FMT_INT64: return oneNumber<int64_t>(one, slot, override, _GetValuesAsDLong);
    case FMT_UINT64: return oneNumber<uint64_t>(one, slot, override, _GetValuesAsUnsignedDLong);
    case FMT_BOOLEAN:
        // The override can be passed as 0, since booleanIsByte is true only for that value.
        if (booleanIsByte(override)) return oneNumber<uint8_t>(one, slot, 0, _GetValuesAsByte);
        return oneNumber<int32_t>(one, slot, override, _GetValuesAsLong);
    default: *handled = false; return cc::illegal_format;
    }
}

} // namespace

// ---- GetValuesAs ----------------------------------------------------------

int _GetValuesAsByte(const DTYPE* s, uint8_t* t, int c, int o) { return getValuesAs(s, t, c, FMT_BYTE, o); }
// Each of these workers names its own format as the one copied unchanged. That format has to match
// the pointer type, because getValuesAs sizes the copy by the type and chooses it by the format.
int _GetValuesAsShort(const DTYPE* s, int16_t* t, int c, int o) { return getValuesAs(s, t, c, FMT_INT16, o); }
int _GetValuesAsUnsignedShort(const DTYPE* s, uint16_t* t, int c, int o) { return getValuesAs(s, t, c, FMT_UINT16, o); }
int _GetValuesAsLong(const DTYPE* s, int32_t* t, int c, int o) { return getValuesAs(s, t, c, FMT_INT32, o); }
int _GetValuesAsUnsignedLong(const DTYPE* s, uint32_t* t, int c, int o) { return getValuesAs(s, t, c, FMT_UINT32, o); }
int _GetValuesAsDLong(const DTYPE* s, int64_t* t, int c, int o) { return getValuesAs(s, t, c, FMT_INT64, o); }
int _GetValuesAsUnsignedDLong(const DTYPE* s, uint64_t* t, int c, int o) { return getValuesAs(s, t, c, FMT_UINT64, o); }
int _GetValuesAsFloat(const DTYPE* s, float* t, int c, int o) { return getValuesAs(s, t, c, FMT_FLOAT, o); }
int _GetValuesAsDouble(const DTYPE* s, double* t, int c, int o) { return getValuesAs(s, t, c, FMT_DOUBLE, o); }

// The forms without an override follow the global boolean switch.
int GetValuesAsByte(const DTYPE* s, uint8_t* t, int c) { return _GetValuesAsByte(s, t, c, 0); }
int GetValuesAsShort(const DTYPE* s, int16_t* t, int c) { return _GetValuesAsShort(s, t, c, 0); }
int GetValuesAsUnsignedShort(const DTYPE* s, uint16_t* t, int c) { return _GetValuesAsUnsignedShort(s, t, c, 0); }
int GetValuesAsLong(const DTYPE* s, int32_t* t, int c) { return _GetValuesAsLong(s, t, c, 0); }
int GetValuesAsUnsignedLong(const DTYPE* s, uint32_t* t, int c) { return _GetValuesAsUnsignedLong(s, t, c, 0); }
int GetValuesAsDLong(const DTYPE* s, int64_t* t, int c) { return _GetValuesAsDLong(s, t, c, 0); }
int GetValuesAsUnsignedDLong(const DTYPE* s, uint64_t* t, int c) { return _GetValuesAsUnsignedDLong(s, t, c, 0); }
int GetValuesAsFloat(const DTYPE* s, float* t, int c) { return _GetValuesAsFloat(s, t, c, 0); }
int GetValuesAsDouble(const DTYPE* s, double* t, int c) { return _GetValuesAsDouble(s, t, c, 0); }

// ---- PutValuesFrom --------------------------------------------------------

int _PutValuesFromDoubleEx(DTYPE* t, const double* s, int n, int st, int o) { return putValuesFrom(t, s, n, st, FMT_DOUBLE, o); }
// The format given here describes the source pointer; it is used when the target is text, where
// the source is wrapped in a descriptor of that format.
int _PutValuesFromFloatEx(DTYPE* t, const float* s, int n, int st, int o) { return putValuesFrom(t, s, n, st, FMT_FLOAT, o); }
int _PutValuesFromLongEx(DTYPE* t, const int32_t* s, int n, int st, int o) { return putValuesFrom(t, s, n, st, FMT_INT32, o); }
int _PutValuesFromUnsignedLongEx(DTYPE* t, const uint32_t* s, int n, int st, int o) { return putValuesFrom(t, s, n, st, FMT_UINT32, o); }
int _PutValuesFromDLongEx(DTYPE* t, const int64_t* s, int n, int st, int o) { return putValuesFrom(t, s, n, st, FMT_INT64, o); }
int _PutValuesFromUnsignedDLongEx(DTYPE* t, const uint64_t* s, int n, int st, int o) { return putValuesFrom(t, s, n, st, FMT_UINT64, o); }
int _PutValuesFromShortEx(DTYPE* t, const int16_t* s, int n, int st, int o) { return putValuesFrom(t, s, n, st, FMT_INT16, o); }
int _PutValuesFromUnsignedShortEx(DTYPE* t, const uint16_t* s, int n, int st, int o) { return putValuesFrom(t, s, n, st, FMT_UINT16, o); }
int _PutValuesFromByteEx(DTYPE* t, const uint8_t* s, int n, int st, int o) { return putValuesFrom(t, s, n, st, FMT_BYTE, o); }

// As with the Get functions, the short forms pass override 0 and so follow the global boolean
// switch.
int PutValuesFromDoubleEx(DTYPE* t, const double* s, int n, int st) { return _PutValuesFromDoubleEx(t, s, n, st, 0); }
int PutValuesFromFloatEx(DTYPE* t, const float* s, int n, int st) { return _PutValuesFromFloatEx(t, s, n, st, 0); }
int PutValuesFromLongEx(DTYPE* t, const int32_t* s, int n, int st) { return _PutValuesFromLongEx(t, s, n, st, 0); }
int PutValuesFromUnsignedLongEx(DTYPE* t, const uint32_t* s, int n, int st) { return _PutValuesFromUnsignedLongEx(t, s, n, st, 0); }
int PutValuesFromDLongEx(DTYPE* t, const int64_t* s, int n, int st) { return _PutValuesFromDLongEx(t, s, n, st, 0); }
int PutValuesFromUnsignedDLongEx(DTYPE* t, const uint64_t* s, int n, int st) { return _PutValuesFromUnsignedDLongEx(t, s, n, st, 0); }
int PutValuesFromShortEx(DTYPE* t, const int16_t* s, int n, int st) { return _PutValuesFromShortEx(t, s, n, st, 0); }
int PutValuesFromUnsignedShortEx(DTYPE* t, const uint16_t* s, int n, int st) { return _PutValuesFromUnsignedShortEx(t, s, n, st, 0); }
int PutValuesFromByteEx(DTYPE* t, const uint8_t* s, int n, int st) { return _PutValuesFromByteEx(t, s, n, st, 0); }

// ---- Any format and stride ------------------------------------------------

int _formatsEqual(int a, int b)
{
    const int x = base(a);
    const int y = base(b);
    if (x == y) return 1;
    // Formats that differ in name but are treated as having the same layout, so their elements may
    // be copied without conversion; the order of the two arguments does not matter.
    auto pair = [&](int p, int q) { return (x == p && y == q) || (x == q && y == p); };
    return pair(FMT_DBLDBL, FMT_DBLTIME) || pair(FMT_NAME64DBL, FMT_NAME64TIME) ? 1 : 0;
}

int GetValuesAsAny(const DTYPE* source, void* buffer, int format, int stride, int count, int start)
{
    return _GetValuesAsAny(source, buffer, format, stride, count, start, 0);
}

int _GetValuesAsAny(const DTYPE* source, void* buffer, int format, int stride, int count, int start, int override)
{
    if (source == nullptr || buffer == nullptr) return cc::parameter_error;
    // count is the size of the target buffer in elements and start the first slot to fill, so
    // start must lie within the buffer.
    if (count < 1 || source->elementCount == 0 || start < 0 || start >= count) return cc::array_dimension_error;
    const int f = base(format);
    // The natural size counts a boolean as 32 bits whatever the switch says:
    // byte booleans are packed into a buffer of that stride.
    const int natural = elementSize(format, 1);
    // A smaller stride would make neighbouring elements overlap in the buffer.
    if (stride < natural) return cc::parameter_error;
    auto* out = bytes(buffer);
    const int sf = base(source->format);

    // A packed buffer goes to a typed worker in one call. room is what remains from start to the
    // end: a count of 10 and a start of 4 leave 6 elements, and a longer source is cut to that.
    if (stride == natural) {
        uint8_t* at = out + static_cast<size_t>(start) * static_cast<size_t>(stride);
        const int room = count - start;
        switch (f) {
        case FMT_DOUBLE: return _GetValuesAsDouble(source, reinterpret_cast<double*>(at), room, override);
        case FMT_INT16: return _GetValuesAsShort(source, reinterpret_cast<int16_t*>(at), room, override);
        case FMT_BYTE: return _GetValuesAsByte(source, at, room, override);
        case FMT_INT32: return _GetValuesAsLong(source, reinterpret_cast<int32_t*>(at), room, override);
        case FMT_FLOAT: return _GetValuesAsFloat(source, reinterpret_cast<float*>(at), room, override);
        case FMT_INT64: return _GetValuesAsDLong(source, reinterpret_cast<int64_t*>(at), room, override);
        case FMT_UINT16: return _GetValuesAsUnsignedShort(source, reinterpret_cast<uint16_t*>(at), room, override);
        case FMT_UINT32: return _GetValuesAsUnsignedLong(source, reinterpret_cast<uint32_t*>(at), room, override);
        case FMT_UINT64: return _GetValuesAsUnsignedDLong(source, reinterpret_cast<uint64_t*>(at), room, override);
        case FMT_BOOLEAN:
            // Byte booleans lie one byte apart although the stride says 32 bits, so the position
            // is start bytes into the buffer and not at, which was computed from the stride.
            if (booleanIsByte(override)) return _GetValuesAsByte(source, out + start, room, 0);
            return _GetValuesAsLong(source, reinterpret_cast<int32_t*>(at), room, override);
        default: break;
        }
        if (isTextFormat(f)) return GetValuesAsStringEx(source, buffer, format, count, start);
        // What is neither numeric nor text can only be copied, and that needs the same layout on
        // both sides.
        if (!_formatsEqual(format, source->format)) return cc::illegal_format;
        if (source->data == nullptr) return cc::parameter_error;
        const int m = std::min(source->elementCount, room);
        if (m > 0) std::memmove(at, source->data, static_cast<size_t>(m) * static_cast<size_t>(stride));
        return cc::success;
    }

    // Each target element occupies stride bytes.
    int sourceSize = elementSize(source->format, override);
    // A structure's size depends on its tag and not on the format, so it comes from the registered
    // layout. The stride has to equal that size exactly, as each element is copied whole.
    if (f == FMT_STRUCT) {
        if (sf != FMT_STRUCT) return cc::illegal_format;
        const auto* layout = findstruct(source->tag);
        if (layout == nullptr) return cc::invalid_structure_tag;
        if (layout->hostSize != stride) return cc::invalid_structure_size;
        sourceSize = stride;
    }
    if (source->data == nullptr) return cc::parameter_error;
    const auto* src = bytes(static_cast<const void*>(source->data));
    int walkFormat = source->format;
    // Header formats keep their values in a body: walk the body's floats.
    if (sf == FMT_SPECTRUM || sf == FMT_GSPECTRUM) {
        // The values follow the header as packed floats, so from here on the source is walked as
        // an ordinary float array with steps of 4 bytes.
        src = sf == FMT_SPECTRUM ? src + GetFormatHeaderSize(FMT_SPECTRUM)
                             : bytes(static_cast<const void*>(GetFormatBodyPtr(const_cast<uint8_t*>(src), FMT_GSPECTRUM)));
        if (src == nullptr) return cc::parameter_error;
        walkFormat = FMT_FLOAT;
        sourceSize = 4;
    }
    const int m = std::min(source->elementCount, count);
    for (int i = 0; i < m; ++i) {
        const DTYPE one = oneElement(walkFormat, source->tag, src + static_cast<size_t>(i) * static_cast<size_t>(sourceSize));
        // The slot wraps around the buffer: with count 4 and start 3, source elements 0 to 3 go to
        // slots 3, 0, 1 and 2. As m never exceeds count, no slot is written twice.
        const int slotIndex = (start + i) % count;
        uint8_t* slot = out + static_cast<size_t>(slotIndex) * static_cast<size_t>(stride);
        bool numeric = false;
        int rc = numberInto(f, &one, slot, override, &numeric);
        if (!numeric) {
            if (isTextFormat(f)) {
                rc = GetValuesAsStringEx(&one, slot, format, 1, 0);
            } else if (_formatsEqual(format, source->format)) {
                // Copies the element's own size and not the stride, so the bytes between elements
                // stay as they were.
                std::memmove(slot, one.data, static_cast<size_t>(sourceSize));
                rc = cc::success;
            } else {
                rc = cc::illegal_format;
            }
        }
        // Stops at the first failure; slots filled before it keep their new values.
        if (rc != cc::success) return rc;
    }
    return cc::success;
}

namespace {

// The PutValuesFrom worker for a source format, by the signed flag; 2 when
// the format is not numeric. Reads count elements of the source at start.
int putNumbers(DTYPE* target, const void* source, int f, int isSigned, int count, int start, bool* handled)
{
    *handled = true;
    switch (f) {
    case FMT_DOUBLE: return _PutValuesFromDoubleEx(target, static_cast<const double*>(source), count, start, 0);
    case FMT_FLOAT: return _PutValuesFromFloatEx(target, static_cast<const float*>(source), count, start, 0);
    case FMT_BYTE: return _PutValuesFromByteEx(target, static_cast<const uint8_t*>(source), count, start, 0);
    case FMT_INT16: case FMT_UINT16:
        // For the 16, 32 and 64-bit formats the flag alone decides the sign, whichever of the two
        // format codes was given: the bits 0xFFFF store -1 with it set and 65535 without.
        if (isSigned) return _PutValuesFromShortEx(target, static_cast<const int16_t*>(source), count, start, 0);
        return _PutValuesFromUnsignedShortEx(target, static_cast<const uint16_t*>(source), count, start, 0);
    case FMT_INT32: case FMT_UINT32:
        if (isSigned) return _PutValuesFromLongEx(target, static_cast<const int32_t*>(source), count, start, 0);
        return _PutValuesFromUnsignedLongEx(target, static_cast<const uint32_t*>(source), count, start, 0);
    case FMT_INT64: case FMT_UINT64:
        if (isSigned) return _PutValuesFromDLongEx(target, static_cast<const int64_t*>(source), count, start, 0);
        return _PutValuesFromUnsignedDLongEx(target, static_cast<const uint64_t*>(source), count, start, 0);
    case FMT_BOOLEAN:
        // The global switch describes the source's booleans here as well, and with it their width
        // in the buffer.
        if (booleanIsByte(0)) return _PutValuesFromByteEx(target, static_cast<const uint8_t*>(source), count, start, 0);
        return _PutValuesFromLongEx(target, static_cast<const int32_t*>(source), count, start, 0);
    default: *handled = false; return cc::illegal_format;
    }
}

} // namespace

int PutValuesFromAny(DTYPE* target, const void* source, int format, int isSigned, int stride, int count, int start)
{
    if (target == nullptr || source == nullptr) return cc::parameter_error;
    const int f = base(format);
    // Booleans count 32 bits here too (see _GetValuesAsAny).
    const int natural = elementSize(format, 1);
    if (stride < natural) return cc::parameter_error;
    const auto* src = bytes(source);
    // Source element of target element i: the source read as a ring from
    // start (any start, also one outside 0..count-1).
    const auto ring = [count, start](int i) {
        // The sum is formed in 64 bits so that a large start cannot overflow. The remainder of a
        // negative number is negative in C++, hence the correction: start -1 with count 4 gives -1
        // and then slot 3. count must not be 0 when this runs.
        const long long k = (static_cast<long long>(start) + i) % count;
        return static_cast<size_t>(k < 0 ? k + count : k);
    };

    if (stride == natural) {
        bool numeric = false;
        const int rc = putNumbers(target, source, f, isSigned, count, start, &numeric);
        // A numeric format is finished here even when the worker failed, since its error is the
        // answer and not a reason to try text.
        if (numeric) return rc;
        if (isTextFormat(f)) return PutValuesFromString(target, source, format, count, start);
        if (!_formatsEqual(format, target->format)) return cc::illegal_format;
        // No ring to read, as the numeric workers find too.
        if (count < 1) return cc::array_dimension_error;
        if (target->data == nullptr) return cc::parameter_error;
        // Fills the whole target, so a shorter source repeats: five target elements from a ring of
        // three starting at 1 receive 1, 2, 0, 1, 2.
        for (int i = 0; i < target->elementCount; ++i)
            std::memmove(bytes(target->data) + static_cast<size_t>(i) * static_cast<size_t>(stride),
                         src + ring(i) * static_cast<size_t>(stride), static_cast<size_t>(stride));
        return cc::success;
    }

    const int m = std::min(target->elementCount, count);
    // An empty target or source ends here as success, and this also keeps a count of 0 away from
    // the division in ring.
    if (m < 1) return cc::success;
    if (target->data == nullptr) return cc::parameter_error;
    const int targetSize = elementSize(target->format, 0);
    for (int i = 0; i < m; ++i) {
        const uint8_t* element = src + ring(i) * static_cast<size_t>(stride);
        // The element descriptor points straight into the target's memory, so what a worker stores
        // in it lands in the target.
        DTYPE one = oneElement(target->format, target->tag,
                               bytes(target->data) + static_cast<size_t>(i) * static_cast<size_t>(targetSize));
        // The element may lie at any alignment: hand the worker a copy.
        alignas(8) uint8_t value[8] = {};
        // Copies at most the eight bytes the buffer holds, which is enough for the widest numeric
        // format. Text and compound elements may be longer, so the branches below read them from
        // element and not from this copy.
        std::memcpy(value, element, static_cast<size_t>(std::min(natural, 8)));
        bool numeric = false;
        int rc = putNumbers(&one, value, f, isSigned, 1, 0, &numeric);
        if (!numeric) {
            if (f == FMT_CHAR) {
                // The whole target at once, from the first selected element,
                // never past the end of the source. (Text pointers spaced by
                // a stride are not an array of pointers: they go one by one.)
                const int first = static_cast<int>(ring(0));
                // A copy of the descriptor with its length limited to m, so the caller's own
                // element count is not changed.
                DTYPE whole = *target;
                whole.elementCount = m;
                return PutValuesFromString(&whole, src + static_cast<size_t>(first) * static_cast<size_t>(stride), format,
                                           std::min(m, count - first), 0);
            }
            if (isTextFormat(f)) {
                rc = PutValuesFromString(&one, element, format, 1, 0);
            } else if (_formatsEqual(format, target->format)) {
                // The layouts are equal, so natural is also the size of the target element; the
                // padding that the stride adds in the source is left out.
                std::memmove(one.data, element, static_cast<size_t>(natural));
                rc = cc::success;
            } else {
                rc = cc::illegal_format;
            }
        }
        if (rc != cc::success) return rc;
    }
    return cc::success;
}

// ---- Property exchange ----------------------------------------------------

namespace {

// Copies elements without conversion, limited by both the descriptor's length and count. The
// format of d gives the element size for both sides, so the caller must have checked that the
// formats match.
int copyElements(void* to, const void* from, const DTYPE* d, int count)
{
    const int n = std::min(d->elementCount, count);
    if (n < 1) return cc::success;
    if (to == nullptr || from == nullptr) return cc::parameter_error;
    int size = elementSize(d->format, 0);
    // A structure known to the registry uses its registered size; otherwise the size of the format
    // is kept.
    if (base(d->format) == FMT_STRUCT) {
        const int s = GetStructSize(d->tag);
        if (s > 0) size = s;
    }
    std::memmove(to, from, static_cast<size_t>(n) * static_cast<size_t>(size));
    return cc::success;
}

} // namespace

int PropertyDataExchange(void* buffer, int format, int count, DTYPE* output, const DTYPE* input, int access)
{
    const int f = base(format);
    // Input data makes the call a write and is handled first; every path in this block returns, so
    // a call that carries input never fills output. An input descriptor with no elements counts as
    // absent and leaves the call to be a read.
    if (buffer != nullptr && input != nullptr && input->elementCount != 0) {
        // Bit value 2 of access permits writing. It is tested before anything is converted, so a
        // refused write leaves the buffer as it was.
        if ((access & 2) == 0) return 73; // illegal read/write attempted
        switch (f) {
        case FMT_DOUBLE: return _GetValuesAsDouble(input, static_cast<double*>(buffer), count, 0);
        case FMT_INT16: return _GetValuesAsShort(input, static_cast<int16_t*>(buffer), count, 0);
        case FMT_INT32: return _GetValuesAsLong(input, static_cast<int32_t*>(buffer), count, 0);
        case FMT_FLOAT: return _GetValuesAsFloat(input, static_cast<float*>(buffer), count, 0);
        case FMT_UINT16: return _GetValuesAsUnsignedShort(input, static_cast<uint16_t*>(buffer), count, 0);
        case FMT_UINT32: return _GetValuesAsUnsignedLong(input, static_cast<uint32_t*>(buffer), count, 0);
        default:
            // Formats without a worker above are exchanged only with their own kind, because the
            // copy that follows does not convert.
            if (base(input->format) != f) return cc::illegal_format;
            return copyElements(buffer, input->data, input, count);
        }
    }
    // Nothing to deliver is not an error: a call without a buffer, without an output descriptor or
    // with an empty one succeeds and changes nothing.
    if (buffer == nullptr || output == nullptr || output->elementCount == 0) return cc::success;
    switch (f) {
    // Start 0 reads the property from its first element, and the worker converts it to whatever
    // numeric or character format the output asks for.
    case FMT_DOUBLE: return _PutValuesFromDoubleEx(output, static_cast<const double*>(buffer), count, 0, 0);
    case FMT_INT16: return _PutValuesFromShortEx(output, static_cast<const int16_t*>(buffer), count, 0, 0);
    case FMT_INT32: return _PutValuesFromLongEx(output, static_cast<const int32_t*>(buffer), count, 0, 0);
    case FMT_FLOAT: return _PutValuesFromFloatEx(output, static_cast<const float*>(buffer), count, 0, 0);
    case FMT_UINT16: return _PutValuesFromUnsignedShortEx(output, static_cast<const uint16_t*>(buffer), count, 0, 0);
    case FMT_UINT32: return _PutValuesFromUnsignedLongEx(output, static_cast<const uint32_t*>(buffer), count, 0, 0);
    default:
        // Mirrors the write side: here the output supplies the element size and length, and count
        // limits how much of the buffer is read.
        if (base(output->format) != f) return cc::illegal_format;
        return copyElements(output->data, buffer, output, count);
    }
}
