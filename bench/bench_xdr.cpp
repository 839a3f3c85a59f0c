// Encoding and decoding of the two largest everyday values, a full A_FLOAT
// (0x40000 floats) and a 32 MB IMAGE of 16-bit pixels, against a plain
// byte-swapping copy of the same data and against libtirpc's item-by-item
// array filter.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include "bench_ratio.h"
#include "varim/values/xdr.h"

namespace {

// 262144 floats of 4 bytes each, 1 MiB of data.
constexpr std::uint32_t float_count = 0x40000;
// 33554432 bytes, which must stay equal to width * height * bpp in ImageData.
constexpr std::uint32_t image_bytes = 0x2000000;

// The block borrows the storage of values, so the two must live together: a copy of this struct
// would have a block that still points into the original's vector.
struct FloatData {
    std::vector<float> values;
    EqDataBlock block{};
    std::vector<char> wire;
    FloatData() : values(float_count)
    {
        for (std::uint32_t i = 0; i < float_count; ++i)
            values[i] = static_cast<float>(i) * 0.37f - 1000.0f;
        block.data.type = DATA_A_FLOAT;
        block.data.u.a_float = {float_count, values.data()};
        // xdr_sizeof runs the filter just to count bytes, so the buffer fits the encoded block
        // exactly. It is sized here but not filled; the decode benchmarks encode into it first.
        wire.resize(xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_EqDataBlock), &block));
    }
};

// Works as FloatData does, with the block pointing into pixels. Together the two buffers take more
// than 64 MB.
struct ImageData {
    std::vector<unsigned char> pixels;
    EqDataBlock block{};
    std::vector<char> wire;
    ImageData() : pixels(image_bytes)
    {
        for (std::uint32_t i = 0; i < image_bytes; ++i)
            pixels[i] = static_cast<unsigned char>(i * 13);
        block.data.type = DATA_IMAGE;
        IMAGE& img = block.data.u.d_image;
        // 4096 * 4096 pixels of 2 bytes give 33554432, the length passed in img.data.
        img.header.width = 4096;
        img.header.height = 4096;
        img.header.bpp = 2;
        img.data = {image_bytes, pixels.data()};
        wire.resize(xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_EqDataBlock), &block));
    }
};

// Built on the first call and then shared, wire buffer included, so what one benchmark leaves in
// wire is what the next one finds there.
FloatData& floats()
{
    static FloatData d;
    return d;
}

ImageData& image()
{
    static ImageData d;
    return d;
}

void encode(benchmark::State& state, EqDataBlock& block, std::vector<char>& wire)
{
    for (auto _ : state) {
        XDR x;
        // A new stream each round starts again at the front of the buffer; a stream carried over
        // would have no room left after the first round.
        xdrmem_create(&x, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
        if (!xdr_EqDataBlock(&x, &block))
            state.SkipWithError("encode failed");
        // Makes the compiler treat the bytes written to wire as observed, so the encoding cannot
        // be dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}

// Into freshly allocated memory, released again each time, as the transport
// does with every reply.
void decode_fresh(benchmark::State& state, std::vector<char>& wire)
{
    for (auto _ : state) {
        // Zeroed each round, so its pointers are null and the decoder allocates the memory itself.
        res_block r{};
        XDR x;
        xdrmem_create(&x, wire.data(), static_cast<u_int>(wire.size()), XDR_DECODE);
        // The bytes were written by xdr_EqDataBlock but are read as a res_block, so this works
        // only while both filters share one wire layout.
        if (!xdr_res_block(&x, &r))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(r);
        // Runs the same filter in its freeing mode. It is inside the loop, so the release is part
        // of the measured time.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_res_block), &r);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}

// Into memory the caller provides (a non-null pointer is filled, not
// replaced).
template <typename T>
void decode_into(benchmark::State& state, std::vector<char>& wire, std::int32_t type, std::uint32_t count,
                 varim::BoundedArray<T> DataValue::*array)
{
    // Allocated and zeroed before the loop, so the rounds write to memory that is already mapped.
    std::vector<T> target(count);
    for (auto _ : state) {
        res_block r{};
        (r.data.data.u.*array).val = target.data();
        XDR x;
        xdrmem_create(&x, wire.data(), static_cast<u_int>(wire.size()), XDR_DECODE);
        // The union member was chosen before decoding, so the type that arrives must be the one
        // belonging to it. It is looked at only after a successful decode.
        if (!xdr_res_block(&x, &r) || r.data.data.type != type)
            state.SkipWithError("decode failed");
        // There is no xdr_free here, because the array belongs to target and the vector releases
        // it.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}

// The baselines: one pass converting each element between host and network
// order, source to destination.
void swap_copy_32(benchmark::State& state, const void* src, std::size_t bytes)
{
    std::vector<unsigned char> dst(bytes);
    const auto* s = static_cast<const unsigned char*>(src);
    for (auto _ : state) {
        // Steps by whole elements, so bytes must be a multiple of 4; otherwise the last copy would
        // run past both buffers.
        for (std::size_t i = 0; i < bytes; i += 4) {
            std::uint32_t v;
            // Going through memcpy allows any alignment and avoids reading the bytes through a
            // pointer of another type.
            std::memcpy(&v, s + i, 4);
            // For example 1.0f, 0x3F800000, becomes 0x0000803F.
            v = __builtin_bswap32(v);
            std::memcpy(dst.data() + i, &v, 4);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// The counterpart for 16-bit pixels, where 0x1234 becomes 0x3412; bytes must be even.
void swap_copy_16(benchmark::State& state, const void* src, std::size_t bytes)
{
    std::vector<unsigned char> dst(bytes);
    const auto* s = static_cast<const unsigned char*>(src);
    for (auto _ : state) {
        for (std::size_t i = 0; i < bytes; i += 2) {
            std::uint16_t v;
            std::memcpy(&v, s + i, 2);
            v = __builtin_bswap16(v);
            std::memcpy(dst.data() + i, &v, 2);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_swap_copy_a_float(benchmark::State& state)
{
    swap_copy_32(state, floats().values.data(), float_count * sizeof(float));
}

// Copies without swapping, which shows what moving the memory alone costs.
void BM_memcpy_a_float(benchmark::State& state)
{
    std::vector<float> dst(float_count);
    for (auto _ : state) {
        std::memcpy(dst.data(), floats().values.data(), float_count * sizeof(float));
        benchmark::ClobberMemory();
    }
}

void BM_xdr_encode_a_float(benchmark::State& state)
{
    encode(state, floats().block, floats().wire);
}

void BM_xdr_decode_fresh_a_float(benchmark::State& state)
{
    // The wire buffer is encoded anew before decoding, since it may still be unfilled when this
    // benchmark runs alone, or hold the bare array that BM_items_encode_a_float writes into it.
    FloatData& d = floats();
    {
        XDR x;
        xdrmem_create(&x, d.wire.data(), static_cast<u_int>(d.wire.size()), XDR_ENCODE);
        xdr_EqDataBlock(&x, &d.block);
    }
    decode_fresh(state, d.wire);
}

void BM_xdr_decode_into_a_float(benchmark::State& state)
{
    FloatData& d = floats();
    {
        XDR x;
        xdrmem_create(&x, d.wire.data(), static_cast<u_int>(d.wire.size()), XDR_ENCODE);
        xdr_EqDataBlock(&x, &d.block);
    }
    // The type constant and the member pointer must name the same union member.
    decode_into(state, d.wire, DATA_A_FLOAT, float_count, &DataValue::a_float);
}

// libtirpc's array filter, one xdr_float call per element.
void BM_items_encode_a_float(benchmark::State& state)
{
    FloatData& d = floats();
    for (auto _ : state) {
        XDR x;
        xdrmem_create(&x, d.wire.data(), static_cast<u_int>(d.wire.size()), XDR_ENCODE);
        // xdr_array takes the addresses of the pointer and the count, so both need variables of
        // their own. The count equals the maximum passed, which is still accepted.
        char* p = reinterpret_cast<char*>(d.values.data());
        u_int n = float_count;
        if (!xdr_array(&x, &p, &n, float_count, sizeof(float), reinterpret_cast<xdrproc_t>(xdr_float)))
            state.SkipWithError("encode failed");
        benchmark::ClobberMemory();
    }
}

void BM_swap_copy_image(benchmark::State& state)
{
    swap_copy_16(state, image().pixels.data(), image_bytes);
}

// The same loop into fresh memory on every round, allocated as the decoder
// allocates large blocks: what the kernel's fresh pages cost by themselves.
void BM_swap_copy_fresh_image(benchmark::State& state)
{
    const unsigned char* s = image().pixels.data();
    // 2 MiB, so the block of 32 MiB starts on a huge page boundary and spans 16 such pages.
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    for (auto _ : state) {
        void* p = nullptr;
        if (posix_memalign(&p, huge_page, image_bytes) != 0)
            state.SkipWithError("no memory");
        // Has to come before the first write, since that is when the pages are mapped. It is just
        // advice: if the kernel declines, the loop still works on ordinary pages.
        madvise(p, image_bytes, MADV_HUGEPAGE);
        auto* dst = static_cast<unsigned char*>(p);
        for (std::size_t i = 0; i < image_bytes; i += 2) {
            std::uint16_t v;
            std::memcpy(&v, s + i, 2);
            v = __builtin_bswap16(v);
            std::memcpy(dst + i, &v, 2);
        }
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
        // Released in every round, so allocating and freeing count towards the time, as they do in
        // decode_fresh.
        std::free(p);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image_bytes));
}

void BM_xdr_encode_image(benchmark::State& state)
{
    encode(state, image().block, image().wire);
}

void BM_xdr_decode_fresh_image(benchmark::State& state)
{
    ImageData& d = image();
    {
        XDR x;
        xdrmem_create(&x, d.wire.data(), static_cast<u_int>(d.wire.size()), XDR_ENCODE);
        xdr_EqDataBlock(&x, &d.block);
    }
    decode_fresh(state, d.wire);
}

// Has its own loop because the pixel array sits inside IMAGE, where the pointer to a DataValue
// member that decode_into takes cannot reach.
void BM_xdr_decode_into_image(benchmark::State& state)
{
    ImageData& d = image();
    {
        XDR x;
        xdrmem_create(&x, d.wire.data(), static_cast<u_int>(d.wire.size()), XDR_ENCODE);
        xdr_EqDataBlock(&x, &d.block);
    }
    std::vector<unsigned char> target(image_bytes);
    for (auto _ : state) {
        res_block r{};
        r.data.data.u.d_image.data.val = target.data();
        XDR x;
        xdrmem_create(&x, d.wire.data(), static_cast<u_int>(d.wire.size()), XDR_DECODE);
        if (!xdr_res_block(&x, &r))
            state.SkipWithError("decode failed");
        benchmark::ClobberMemory();
        // Detaches the vector's memory first; otherwise xdr_free would release storage that target
        // owns.
        r.data.data.u.d_image.data.val = nullptr;
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_res_block), &r);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.wire.size()));
}

}  // namespace

BENCHMARK(BM_memcpy_a_float);
BENCHMARK(BM_swap_copy_a_float);
BENCHMARK(BM_items_encode_a_float);
BENCHMARK(BM_xdr_encode_a_float);
BENCHMARK(BM_xdr_decode_fresh_a_float);
BENCHMARK(BM_xdr_decode_into_a_float);
// The unit changes how the time is shown, not the benchmark's name, so the ratios below use the
// plain function name.
BENCHMARK(BM_swap_copy_image)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_swap_copy_fresh_image)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xdr_encode_image)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xdr_decode_fresh_image)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xdr_decode_into_image)->Unit(benchmark::kMillisecond);

VARIM_BENCH_RATIO("BM_xdr_encode_a_float", "BM_swap_copy_a_float", 3.0);
VARIM_BENCH_RATIO("BM_xdr_decode_fresh_a_float", "BM_swap_copy_a_float", 3.0);
VARIM_BENCH_RATIO("BM_xdr_decode_into_a_float", "BM_swap_copy_a_float", 3.0);
VARIM_BENCH_RATIO("BM_items_encode_a_float", "BM_swap_copy_a_float", 100.0);
VARIM_BENCH_RATIO("BM_xdr_encode_image", "BM_swap_copy_image", 3.0);
VARIM_BENCH_RATIO("BM_xdr_decode_fresh_image", "BM_swap_copy_image", 3.0);
VARIM_BENCH_RATIO("BM_xdr_decode_into_image", "BM_swap_copy_image", 3.0);
// The same decode as two lines above, now paired with a baseline that also pays for fresh pages,
// which separates the decoder's own cost from the kernel's.
VARIM_BENCH_RATIO("BM_xdr_decode_fresh_image", "BM_swap_copy_fresh_image", 3.0);
VARIM_BENCH_MAIN();
