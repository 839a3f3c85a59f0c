// kosp value conversion against a memcpy of the output bytes: 1 MiB of
// floats read as doubles (2 MiB written), and 1 MiB of doubles stored into
// INT32 (512 KiB written, truncated and saturated).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_ratio.h"
#include "kosp/runtime/convert.h"
#include "kosp/runtime/formats.h"

namespace {

// Element counts below are fractions of this byte count: mib / 4 floats of 4 bytes and mib / 8
// doubles of 8 bytes each make 1 MiB.
constexpr std::size_t mib = 1 << 20;

// Baseline shared by both memcpy sizes. Both vectors are filled before the loop, so first-touch
// page faults stay out of the timing; DoNotOptimize and ClobberMemory stop the compiler from
// dropping copies whose result is never read.
void copy(benchmark::State& state, std::size_t bytes)
{
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_memcpy_2MiB(benchmark::State& state) { copy(state, 2 * mib); }
BENCHMARK(BM_memcpy_2MiB);

void BM_memcpy_512KiB(benchmark::State& state) { copy(state, mib / 2); }
BENCHMARK(BM_memcpy_512KiB);

void BM_GetValuesAsDouble_floats_1MiB(benchmark::State& state)
{
    std::vector<float> in(mib / 4, 1.25f);
    std::vector<double> out(in.size());
    DTYPE d{};
    d.elementCount = static_cast<int32_t>(in.size());
    d.format = kosp::FMT_FLOAT;
    d.data = in.data();
    for (auto _ : state) {
        GetValuesAsDouble(&d, out.data(), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Throughput counts bytes written, not read: 262,144 doubles are 2 MiB per iteration, the same
    // as BM_memcpy_2MiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size() * sizeof(double)));
}
BENCHMARK(BM_GetValuesAsDouble_floats_1MiB);

void BM_PutValuesFromDoubleEx_int32_1MiB(benchmark::State& state)
{
    std::vector<double> in(mib / 8);
    // Values run from -100000 to 96606.5 (i = 131071), so both signs occur, and each odd i leaves
    // a fraction of .5 to be cut off.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<double>(i) * 1.5 - 1e5;
    std::vector<int32_t> out(in.size());
    DTYPE d{};
    d.elementCount = static_cast<int32_t>(out.size());
    d.format = kosp::FMT_INT32;
    d.data = out.data();
    for (auto _ : state) {
        PutValuesFromDoubleEx(&d, in.data(), static_cast<int>(in.size()), 0);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size() * sizeof(int32_t)));
}
BENCHMARK(BM_PutValuesFromDoubleEx_int32_1MiB);

} // namespace

// The strings must match the registered benchmark names. Each conversion is paired with the memcpy
// that writes as many bytes.
VARIM_BENCH_RATIO("BM_GetValuesAsDouble_floats_1MiB", "BM_memcpy_2MiB", 1.5);
VARIM_BENCH_RATIO("BM_PutValuesFromDoubleEx_int32_1MiB", "BM_memcpy_512KiB", 1.5);
VARIM_BENCH_MAIN();
