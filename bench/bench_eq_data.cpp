// Copying values: large arrays against memcpy of the same bytes, and a
// small array, which must not pay for the full room its type reserves.

#include <cstring>
#include <memory>
#include <vector>

#include "bench_ratio.h"
#include "varim/values/eq_data.h"

using varim::EqData;

namespace {

constexpr std::size_t image_bytes = 0x2000000;      // 32 MB, the largest IMAGE / A_BYTE
constexpr std::size_t spectrum_floats = 0x600000;   // 24 MB of floats
constexpr std::size_t text_chars = 0x7FFFFF;        // the longest TEXT

// A source value in a block of its own, as the XDR decoder lends it.
struct Source {
    EqDataBlock block;
    std::vector<char> bytes;

    Source(int type, std::size_t n) : bytes(n + 1, 'x')
    {
        std::memset(&block, 0, sizeof block);
        block.data.type = type;
        bytes[n] = '\0';
    }
};

std::unique_ptr<Source> make_image()
{
    auto s = std::make_unique<Source>(DATA_IMAGE, image_bytes);
    s->block.data.u.d_image.data = {static_cast<std::uint32_t>(image_bytes),
                                    reinterpret_cast<unsigned char*>(s->bytes.data())};
    return s;
}

std::unique_ptr<Source> make_a_byte()
{
    auto s = std::make_unique<Source>(DATA_A_BYTE, image_bytes);
    s->block.data.u.a_byte.data = {static_cast<std::uint32_t>(image_bytes),
                                   reinterpret_cast<unsigned char*>(s->bytes.data())};
    return s;
}

std::unique_ptr<Source> make_spectrum()
{
    auto s = std::make_unique<Source>(DATA_SPECTRUM, spectrum_floats * sizeof(float));
    s->block.data.u.d_spectrum.data = {static_cast<std::uint32_t>(spectrum_floats),
                                       reinterpret_cast<float*>(s->bytes.data())};
    return s;
}

std::unique_ptr<Source> make_text()
{
    auto s = std::make_unique<Source>(DATA_TEXT, text_chars);
    s->block.data.u.d_text = {static_cast<std::uint32_t>(text_chars + 1), s->bytes.data()};
    return s;
}

std::unique_ptr<Source> make_small_floats()
{
    auto s = std::make_unique<Source>(DATA_A_FLOAT, 10 * sizeof(float));
    s->block.data.u.a_float = {10, reinterpret_cast<float*>(s->bytes.data())};
    return s;
}

// Copies into one destination value that is reused, as an output value is
// reused from call to call; the first copy sizes its buffer.
void copy_loop(benchmark::State& state, Source& source, std::size_t bytes)
{
    EqData view(&source.block, true);
    EqData destination;
    destination.copy_from(&view);
    for (auto _ : state) {
        destination.copy_from(&view);
        benchmark::DoNotOptimize(destination.data_block());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void memcpy_loop(benchmark::State& state, std::size_t bytes)
{
    std::vector<char> from(bytes, 'x');
    std::vector<char> to(bytes, 'y');
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void BM_memcpy_32MB(benchmark::State& state) { memcpy_loop(state, image_bytes); }
void BM_memcpy_spectrum(benchmark::State& state) { memcpy_loop(state, spectrum_floats * sizeof(float)); }
void BM_memcpy_text(benchmark::State& state) { memcpy_loop(state, text_chars + 1); }
// The room a copied A_FLOAT reserves (0x40000 floats), as if it were copied.
void BM_memcpy_a_float_room(benchmark::State& state) { memcpy_loop(state, 0x40000 * sizeof(float)); }

void BM_copy_image(benchmark::State& state)
{
    auto s = make_image();
    copy_loop(state, *s, image_bytes);
}

void BM_copy_a_byte(benchmark::State& state)
{
    auto s = make_a_byte();
    copy_loop(state, *s, image_bytes);
}

void BM_copy_spectrum(benchmark::State& state)
{
    auto s = make_spectrum();
    copy_loop(state, *s, spectrum_floats * sizeof(float));
}

void BM_copy_text(benchmark::State& state)
{
    auto s = make_text();
    copy_loop(state, *s, text_chars + 1);
}

void BM_copy_small_a_float(benchmark::State& state)
{
    auto s = make_small_floats();
    copy_loop(state, *s, 10 * sizeof(float));
}

// A new value each time: the room is allocated but never touched.
void BM_copy_construct_small_a_float(benchmark::State& state)
{
    auto s = make_small_floats();
    EqData view(&s->block, true);
    for (auto _ : state) {
        EqData copy;
        copy.copy_from(&view);
        benchmark::DoNotOptimize(copy.data_block());
    }
}

}  // namespace

BENCHMARK(BM_memcpy_32MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_copy_image)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_copy_a_byte)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_memcpy_spectrum)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_copy_spectrum)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_memcpy_text)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_copy_text)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_memcpy_a_float_room)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_copy_small_a_float)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_copy_construct_small_a_float)->Unit(benchmark::kMicrosecond);

VARIM_BENCH_RATIO("BM_copy_image", "BM_memcpy_32MB", 1.5);
VARIM_BENCH_RATIO("BM_copy_a_byte", "BM_memcpy_32MB", 1.5);
VARIM_BENCH_RATIO("BM_copy_spectrum", "BM_memcpy_spectrum", 1.5);
VARIM_BENCH_RATIO("BM_copy_text", "BM_memcpy_text", 1.5);
// Far below the cost of its room: the 10 elements are copied, not 0x40000.
VARIM_BENCH_RATIO("BM_copy_small_a_float", "BM_memcpy_a_float_room", 0.05);
VARIM_BENCH_RATIO("BM_copy_construct_small_a_float", "BM_memcpy_a_float_room", 0.5);

VARIM_BENCH_MAIN();
