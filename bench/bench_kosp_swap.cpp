// Structured kosp data between host records and the packed wire form, and
// byte reversal, each against a memcpy of the same bytes. A layout whose
// host record equals its wire record should cost about one copy; a padded
// layout (INT32 then double: 16 bytes in memory, 12 on the wire) moves
// field by field.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_ratio.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/swap.h"

namespace {

constexpr std::size_t mib = 1 << 20;

bool register_layouts()
{
    using namespace kosp;
    // 16 bytes, no padding.
    AddFieldToStruct("BenchFlat", 0, 2, FMT_INT32, "ab");
    AddFieldToStruct("BenchFlat", 8, 1, FMT_DOUBLE, "c");
    SealTaggedStruct("BenchFlat", 16, 1);
    AddFieldToStruct("BenchPadded", 0, 1, FMT_INT32, "i");
    AddFieldToStruct("BenchPadded", 8, 1, FMT_DOUBLE, "d");
    SealTaggedStruct("BenchPadded", 16, 1);
    return true;
}
const bool registered = register_layouts();

void BM_memcpy_1MiB(benchmark::State& state)
{
    std::vector<uint8_t> a(mib, 1), b(mib);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), mib);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mib));
}
BENCHMARK(BM_memcpy_1MiB);

void BM_swapBytes_doubles_1MiB(benchmark::State& state)
{
    std::vector<double> a(mib / 8, 1.5);
    for (auto _ : state) {
        _swapBytes(a.data(), static_cast<int>(a.size()), kosp::FMT_DOUBLE, 1);
        benchmark::DoNotOptimize(a.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mib));
}
BENCHMARK(BM_swapBytes_doubles_1MiB);

void tagged(benchmark::State& state, const char* tag, int wire_size, int direction)
{
    const int count = static_cast<int>(mib) / wire_size;
    std::vector<uint8_t> host(static_cast<std::size_t>(count) * 16, 3);
    std::vector<uint8_t> wire(static_cast<std::size_t>(count) * wire_size, 4);
    for (auto _ : state) {
        const int r = _taggedStructSwap(tag, nullptr, wire.data(), static_cast<int>(wire.size()), host.data(),
                                        direction, count, 16);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void BM_pack_flat_1MiB(benchmark::State& state) { tagged(state, "BenchFlat", 16, 1); }
void BM_unpack_flat_1MiB(benchmark::State& state) { tagged(state, "BenchFlat", 16, 0); }
void BM_pack_padded_1MiB(benchmark::State& state) { tagged(state, "BenchPadded", 12, 1); }
void BM_unpack_padded_1MiB(benchmark::State& state) { tagged(state, "BenchPadded", 12, 0); }
BENCHMARK(BM_pack_flat_1MiB);
BENCHMARK(BM_unpack_flat_1MiB);
BENCHMARK(BM_pack_padded_1MiB);
BENCHMARK(BM_unpack_padded_1MiB);

} // namespace

VARIM_BENCH_RATIO("BM_swapBytes_doubles_1MiB", "BM_memcpy_1MiB", 1.5);
VARIM_BENCH_RATIO("BM_pack_flat_1MiB", "BM_memcpy_1MiB", 1.5);
VARIM_BENCH_RATIO("BM_unpack_flat_1MiB", "BM_memcpy_1MiB", 1.5);
// No target: the padded layout is noted, not bound.
VARIM_BENCH_RATIO("BM_pack_padded_1MiB", "BM_memcpy_1MiB", 100.0);
VARIM_BENCH_RATIO("BM_unpack_padded_1MiB", "BM_memcpy_1MiB", 100.0);
VARIM_BENCH_MAIN();
