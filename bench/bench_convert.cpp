// A value through the value part of a message and back: writing it (viewing
// structure, straight from the value's memory into the message buffer) and
// reading it (viewing structure over the message, one copy into the
// receiving value, whose buffer is reused as the transports reuse theirs). The round trip of a large array should stay within twice the two
// plain copies it needs at the least; a small array should cost about as
// much as a scalar, however large its type's room.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_ratio.h"
#include "varim/structured/deserializer.h"
#include "varim/structured/serializer.h"
#include "varim/structured/value_message.h"
#include "varim/values/eq_data.h"

namespace {

constexpr std::size_t mib = 1 << 20;
constexpr std::size_t bytes_32mb = 0x2000000;

// Like the transports: one message buffer whose capacity is kept.
void write_into(std::vector<char>& buffer, const varim::EqData& v) {
    buffer.clear();
    varim::Serializer<varim::VectorStorage> writer(std::move(buffer));
    writer.write(v);
    buffer = std::move(writer.get_storage().get_vector());
}

void read_from(std::vector<char>& buffer, varim::EqData& received) {
    varim::Deserializer reader(tovik::span<char>(buffer.data(), buffer.size()));
    read(reader, received);
}

varim::EqData read_new_from(std::vector<char>& buffer) {
    varim::Deserializer reader(tovik::span<char>(buffer.data(), buffer.size()));
    return reader.read(varim::Type<varim::EqData>{});
}

varim::EqData float_array(std::size_t n) {
    varim::EqData v;
    v.set_type(DATA_A_FLOAT);
    v.length(static_cast<int>(n));
    for (std::size_t i = 0; i < n; ++i) v.get_float_array()[i] = static_cast<float>(i);
    return v;
}

varim::EqData byte_array() {
    std::vector<unsigned char> bytes(bytes_32mb);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    varim::EqData v;
    v.set_byte(8192, 4096, 0, 0, 0, bytes.data());
    return v;
}

varim::EqData image() {
    std::vector<unsigned char> pixels(bytes_32mb, 3);
    IMH header{};
    header.width = 8192;
    header.height = 4096;
    header.bpp = 1;
    varim::EqData v;
    v.set_image(pixels.data(), static_cast<int>(pixels.size()), &header, varim::PreserveTimestampAndEventId::no);
    v.set_image_comm("bench");
    return v;
}

// The two copies a round trip needs at the least: value to message, message
// to value, into buffers that exist already.
void memcpy_round_trip(benchmark::State& state, std::size_t bytes) {
    std::vector<char> value(bytes, 1), message(bytes), received(bytes);
    for (auto _ : state) {
        std::memcpy(message.data(), value.data(), bytes);
        std::memcpy(received.data(), message.data(), bytes);
        benchmark::DoNotOptimize(received.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The same, with the received copy in fresh memory, as every new value gets
// it: for 32 MB the allocator maps new pages each time, and touching them
// dominates.
void memcpy_round_trip_fresh(benchmark::State& state, std::size_t bytes) {
    std::vector<char> value(bytes, 1), message(bytes);
    for (auto _ : state) {
        std::memcpy(message.data(), value.data(), bytes);
        std::unique_ptr<char[]> received(new char[bytes]);
        std::memcpy(received.get(), message.data(), bytes);
        benchmark::DoNotOptimize(received.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void memcpy_once(benchmark::State& state, std::size_t bytes) {
    std::vector<char> value(bytes, 1), message(bytes);
    for (auto _ : state) {
        std::memcpy(message.data(), value.data(), bytes);
        benchmark::DoNotOptimize(message.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Every case starts with its buffers mapped, as the plain copies' vectors
// are from their construction: a first touch of fresh pages in the timed
// loop would be measured once per repetition, not per round trip.
void round_trip(benchmark::State& state, const varim::EqData& v) {
    std::vector<char> buffer;
    varim::EqData received;
    write_into(buffer, v);
    read_from(buffer, received);
    for (auto _ : state) {
        write_into(buffer, v);
        read_from(buffer, received);
        benchmark::DoNotOptimize(received.data_block());
    }
}

// Each message read into a new value, whose buffer is fresh memory.
void round_trip_new_value(benchmark::State& state, const varim::EqData& v) {
    std::vector<char> buffer;
    write_into(buffer, v);
    for (auto _ : state) {
        write_into(buffer, v);
        varim::EqData received = read_new_from(buffer);
        benchmark::DoNotOptimize(received.data_block());
    }
}

void write_only(benchmark::State& state, const varim::EqData& v) {
    std::vector<char> buffer;
    write_into(buffer, v);
    for (auto _ : state) {
        write_into(buffer, v);
        benchmark::DoNotOptimize(buffer.data());
    }
}

void read_only(benchmark::State& state, const varim::EqData& v) {
    std::vector<char> buffer;
    write_into(buffer, v);
    varim::EqData received;
    read_from(buffer, received);
    for (auto _ : state) {
        read_from(buffer, received);
        benchmark::DoNotOptimize(received.data_block());
    }
}

// ---- 1 MiB A_FLOAT ------------------------------------------------------

void BM_memcpy_round_trip_1MiB(benchmark::State& state) { memcpy_round_trip(state, mib); }
void BM_memcpy_1MiB(benchmark::State& state) { memcpy_once(state, mib); }
void BM_round_trip_A_FLOAT_1MiB(benchmark::State& state) { round_trip(state, float_array(mib / 4)); }
void BM_write_A_FLOAT_1MiB(benchmark::State& state) { write_only(state, float_array(mib / 4)); }
void BM_read_A_FLOAT_1MiB(benchmark::State& state) { read_only(state, float_array(mib / 4)); }

BENCHMARK(BM_memcpy_round_trip_1MiB);
BENCHMARK(BM_memcpy_1MiB);
BENCHMARK(BM_round_trip_A_FLOAT_1MiB);
BENCHMARK(BM_write_A_FLOAT_1MiB);
BENCHMARK(BM_read_A_FLOAT_1MiB);
VARIM_BENCH_RATIO("BM_round_trip_A_FLOAT_1MiB", "BM_memcpy_round_trip_1MiB", 2.0);
VARIM_BENCH_RATIO("BM_write_A_FLOAT_1MiB", "BM_memcpy_1MiB", 2.0);
VARIM_BENCH_RATIO("BM_read_A_FLOAT_1MiB", "BM_memcpy_1MiB", 2.0);

// ---- 32 MB A_BYTE and IMAGE ---------------------------------------------

void BM_memcpy_round_trip_32MB(benchmark::State& state) { memcpy_round_trip(state, bytes_32mb); }
void BM_memcpy_round_trip_fresh_32MB(benchmark::State& state) { memcpy_round_trip_fresh(state, bytes_32mb); }
void BM_memcpy_32MB(benchmark::State& state) { memcpy_once(state, bytes_32mb); }
void BM_round_trip_A_BYTE_32MB(benchmark::State& state) { round_trip(state, byte_array()); }
void BM_write_A_BYTE_32MB(benchmark::State& state) { write_only(state, byte_array()); }
void BM_read_A_BYTE_32MB(benchmark::State& state) { read_only(state, byte_array()); }
void BM_round_trip_IMAGE_32MB(benchmark::State& state) { round_trip(state, image()); }
void BM_round_trip_new_value_A_BYTE_32MB(benchmark::State& state) { round_trip_new_value(state, byte_array()); }

BENCHMARK(BM_memcpy_round_trip_32MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memcpy_round_trip_fresh_32MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memcpy_32MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_round_trip_A_BYTE_32MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_A_BYTE_32MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_A_BYTE_32MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_round_trip_IMAGE_32MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_round_trip_new_value_A_BYTE_32MB)->Unit(benchmark::kMillisecond);
VARIM_BENCH_RATIO("BM_round_trip_A_BYTE_32MB", "BM_memcpy_round_trip_32MB", 2.0);
VARIM_BENCH_RATIO("BM_round_trip_IMAGE_32MB", "BM_memcpy_round_trip_32MB", 2.0);
VARIM_BENCH_RATIO("BM_round_trip_new_value_A_BYTE_32MB", "BM_memcpy_round_trip_fresh_32MB", 2.0);
VARIM_BENCH_RATIO("BM_write_A_BYTE_32MB", "BM_memcpy_32MB", 2.0);

// ---- small arrays ---------------------------------------------------------

void BM_round_trip_INT(benchmark::State& state) {
    varim::EqData v;
    v.set(42);
    round_trip(state, v);
}
void BM_round_trip_A_FLOAT_10(benchmark::State& state) { round_trip(state, float_array(10)); }
// A_BOOL has a room of 32 KiB, A_FLOAT of 1 MiB: equal costs show that the
// room is not touched.
void BM_round_trip_A_BOOL_10(benchmark::State& state) {
    varim::EqData v;
    v.set_type(DATA_A_BOOL);
    for (int i = 0; i < 10; ++i) v.set(i % 2 == 0, i);
    round_trip(state, v);
}

BENCHMARK(BM_round_trip_INT);
BENCHMARK(BM_round_trip_A_FLOAT_10);
BENCHMARK(BM_round_trip_A_BOOL_10);
VARIM_BENCH_RATIO("BM_round_trip_A_FLOAT_10", "BM_round_trip_INT", 2.0);
VARIM_BENCH_RATIO("BM_round_trip_A_FLOAT_10", "BM_round_trip_A_BOOL_10", 1.5);

}  // namespace

VARIM_BENCH_MAIN();
