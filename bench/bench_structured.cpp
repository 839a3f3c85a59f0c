// Writing and reading a structure with a large float array: the writer and
// the owning reader should run close to a plain memcpy of the same bytes, and
// the viewing reader in constant time, whatever the array's size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_ratio.h"
#include "varim/structured/deserializer.h"
#include "varim/structured/serializer.h"

namespace {

constexpr std::size_t mib = 1 << 20;

// A message serialized once up front: the structure to write again and the finished bytes to read
// again. The field spans the storage of values, so values must not be resized while structure is
// in use.
struct Message {
    explicit Message(std::size_t bytes) : values(bytes / sizeof(float)) {
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
        structure.emplace_back("data", varim::Field::Span<float>(values.data(), values.size()));
        const std::size_t size = varim::get_serialized_size(structure, 0);
        // The division drops the remainder and the extra cell makes up for it: 17 bytes take 3
        // cells (24 bytes), and 16 bytes also take 3. serialized_size keeps the exact length, so
        // bytes() leaves the padding out.
        cells.resize(size / 8 + 1);  // 64-bit cells: the buffer starts aligned
        varim::Serializer<varim::SpanStorage> writer(tovik::span<char>(buffer(), size));
        writer.write(structure);
        serialized_size = size;
    }
    char* buffer() { return reinterpret_cast<char*>(cells.data()); }
    tovik::span<char> bytes() { return tovik::span<char>(buffer(), serialized_size); }

    std::vector<float> values;
    varim::Structure structure;
    std::vector<std::uint64_t> cells;
    std::size_t serialized_size = 0;
};

void BM_memcpy_1MiB(benchmark::State& state) {
    Message m(mib);
    std::vector<char> target(mib);
    for (auto _ : state) {
        std::memcpy(target.data(), m.values.data(), mib);
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler assume that the written bytes are read, so it cannot drop the copy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib));
}

void BM_serialize_1MiB(benchmark::State& state) {
    Message m(mib);
    std::vector<std::uint64_t> target(m.serialized_size / 8 + 1);
    for (auto _ : state) {
        // A new writer for each iteration starts again at the front of target, which is allocated
        // once so that the allocation is not timed.
        varim::Serializer<varim::SpanStorage> writer(
            tovik::span<char>(reinterpret_cast<char*>(target.data()), m.serialized_size));
        writer.write(m.structure);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib));
}

void BM_read_owning_1MiB(benchmark::State& state) {
    Message m(mib);
    for (auto _ : state) {
        varim::Deserializer reader(m.bytes());
        // s is created and destroyed inside the loop, so the time set against memcpy includes its
        // construction and release.
        varim::Structure s = reader.read(varim::Owning::yes, varim::Type<varim::Structure>{});
        benchmark::DoNotOptimize(s.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib));
}

void read_viewing(benchmark::State& state, std::size_t bytes) {
    Message m(bytes);
    for (auto _ : state) {
        varim::Deserializer reader(m.bytes());
        // s refers to the bytes held by m, so m is declared outside the loop and outlives it.
        varim::Structure s = reader.read(varim::Owning::no, varim::Type<varim::Structure>{});
        benchmark::DoNotOptimize(s.data());
        benchmark::ClobberMemory();
    }
}

void BM_read_viewing_1MiB(benchmark::State& state) { read_viewing(state, mib); }
void BM_read_viewing_4KiB(benchmark::State& state) { read_viewing(state, 4096); }

}  // namespace

// No setting here adds a suffix to the case names, so the ratios below use the bare function
// names.
BENCHMARK(BM_memcpy_1MiB);
BENCHMARK(BM_serialize_1MiB);
BENCHMARK(BM_read_owning_1MiB);
BENCHMARK(BM_read_viewing_1MiB);
BENCHMARK(BM_read_viewing_4KiB);

// With memcpy at 100 us, a write of 150 us still passes and one of 151 us is over target.
VARIM_BENCH_RATIO("BM_serialize_1MiB", "BM_memcpy_1MiB", 1.5);
VARIM_BENCH_RATIO("BM_read_owning_1MiB", "BM_memcpy_1MiB", 1.5);
// Viewing does not touch the elements: 1 MiB costs what 4 KiB costs.
VARIM_BENCH_RATIO("BM_read_viewing_1MiB", "BM_read_viewing_4KiB", 1.5);
VARIM_BENCH_MAIN();
