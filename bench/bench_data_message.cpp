// The receiving side of the multi-channel interface, from the received
// frame to the value filed in the event buffer (one new buffer, one copy,
// the in-place decoding, the filing), against a new buffer and memcpy of
// the same message:
//  - a version-2 A_FLOAT of 262144 elements (target at most 1.5x);
//  - a version-2 INT, where the fixed costs show (reported; its bound here
//    only guards against a regression).

#include <benchmark/benchmark.h>
#include <zmq.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench_ratio.h"
#include "pyvarim/dmsg/data_message.h"
#include "pyvarim/dmsg/event_buffer.h"
#include "tests/pyvarim/data_messages.h"

namespace {

using pyvarim::test::header_fields;
using pyvarim::test::packed;

constexpr int float_count = 262144;

std::vector<char> float_message()
{
    header_fields h;
    h.type = DATA_A_FLOAT;
    h.count = float_count;
    packed m = pyvarim::test::v2_header(h);
    std::vector<float> floats(float_count);
    for (int i = 0; i < float_count; ++i)
        floats[static_cast<std::size_t>(i)] = static_cast<float>(i);
    m.raw(floats.data(), floats.size() * sizeof(float));
    return m.bytes;
}

std::vector<char> int_message()
{
    packed m = pyvarim::test::v2_header(header_fields{});
    m.put(42);
    return m.bytes;
}

// A received frame holding the message.
class frame {
public:
    explicit frame(const std::vector<char>& bytes)
    {
        zmq_msg_init_size(&message_, bytes.size());
        std::memcpy(zmq_msg_data(&message_), bytes.data(), bytes.size());
    }
    ~frame() { zmq_msg_close(&message_); }
    zmq_msg_t* get() { return &message_; }

private:
    zmq_msg_t message_;
};

void memcpy_message(benchmark::State& state, const std::vector<char>& bytes)
{
    frame f(bytes);
    for (auto _ : state) {
        const std::size_t n = zmq_msg_size(f.get());
        std::unique_ptr<char[]> copy(new char[n]);
        std::memcpy(copy.get(), zmq_msg_data(f.get()), n);
        benchmark::DoNotOptimize(copy.get());
        benchmark::ClobberMemory();
    }
}

void receive_and_file(benchmark::State& state, const std::vector<char>& bytes)
{
    frame f(bytes);
    pyvarim::dmsg::event_buffer events;
    events.reset(1, false);  // every value drops its predecessor, as the copy above is freed
    const std::string channel = "BENCH/DEV/LOC/PROP";
    std::uint64_t event = 0;
    for (auto _ : state) {
        const std::size_t n = zmq_msg_size(f.get());
        pyvarim::dmsg::message_buffer buffer(n);
        std::memcpy(buffer.data(), zmq_msg_data(f.get()), n);
        std::memcpy(buffer.data() + 80, &++event, sizeof event);
        pyvarim::dmsg::dmsg_info info;
        auto value = pyvarim::dmsg::decode(std::move(buffer), &info);
        if (value == nullptr) {
            state.SkipWithError("not decoded");
            return;
        }
        events.call_back(channel, std::move(value), info);
    }
}

void BM_memcpy_float_message(benchmark::State& state) { memcpy_message(state, float_message()); }
void BM_receive_float_message(benchmark::State& state) { receive_and_file(state, float_message()); }
void BM_memcpy_int_message(benchmark::State& state) { memcpy_message(state, int_message()); }
void BM_receive_int_message(benchmark::State& state) { receive_and_file(state, int_message()); }

}  // namespace

BENCHMARK(BM_memcpy_float_message);
BENCHMARK(BM_receive_float_message);
BENCHMARK(BM_memcpy_int_message);
BENCHMARK(BM_receive_int_message);

VARIM_BENCH_RATIO("BM_receive_float_message", "BM_memcpy_float_message", 1.5);
VARIM_BENCH_RATIO("BM_receive_int_message", "BM_memcpy_int_message", 10.0);
VARIM_BENCH_MAIN();
