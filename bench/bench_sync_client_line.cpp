// Many callers in a loop on one healthy but slow server through one
// connection: 128 callers make 4 calls each to a server that takes 4 ms a
// call. Callers take turns in the order they came, so the slowest waits
// stay near the others: the 99th percentile of the waits against their
// mean, both from the same runs (so machine speed cancels out). A line
// that let some callers pass others would leave a few waiting far longer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "tests/fixtures/zmq/zmq_test_server.h"
#include "varim/naming/eq_ens.h"
#include "varim/naming/monitor.h"
#include "varim/transport/sync_client.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"

namespace {

constexpr int callers = 128;
constexpr int calls_each = 4;

std::shared_ptr<varim::Monitor> monitor_of(const varim::EqAdr& address,
                                           const std::shared_ptr<varim::SyncClient>& client)
{
    auto monitor = varim::make_monitor();
    monitor->address = address;
    monitor->request = std::make_unique<varim::EqData>();
    varim::Channel channel;
    channel.client = client;
    channel.value = std::make_unique<varim::EqData>();
    monitor->channels.push_back(std::move(channel));
    return monitor;
}

// The time of every call of one round, in seconds, sorted; empty when a
// call failed.
std::vector<double> line_waits()
{
    varim::test::ZmqTestServer server(varim::test::ZmqServerMode::delay);
    server.set_delay(std::chrono::milliseconds(4));
    ENSinfo info;
    info.server = "LINE._SVR";
    info.host = "127.0.0.1";
    info.server_level = varim::ServerLevel::location;
    info.protocol = varim::VARIMZMQ;
    info.zmq_port = server.port();
    info.zmq_port_async = server.port();
    varim::SyncClient::Timing timing;
    timing.call_timeout = std::chrono::seconds(30);
    timing.ready_wait = std::chrono::seconds(30);
    auto client = std::make_shared<varim::SyncClient>(std::make_shared<varim::KospTimeouts>(), nullptr, info, timing);

    std::mutex mutex;
    std::vector<double> waits;
    bool failed = false;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t)
        threads.emplace_back([&, t] {
            varim::EqAdr address("LINE/DEV/T" + std::to_string(t) + "/VALUE");
            auto monitor = monitor_of(address, client);
            ++ready;
            while (ready.load() < callers) std::this_thread::yield();
            for (int i = 0; i < calls_each; ++i) {
                varim::EqData in, out;
                in.set(i);
                const auto start = std::chrono::steady_clock::now();
                const int result = client->set(address, in, out, monitor, 0);
                const double took =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::lock_guard<std::mutex> lock(mutex);
                waits.push_back(took);
                if (result != 1 || out.error() != 0) failed = true;
            }
        });
    for (auto& thread : threads) thread.join();
    if (failed) return {};
    std::sort(waits.begin(), waits.end());
    return waits;
}

// Each iteration is one round; its time is the statistic of that round's
// waits.
template <typename Statistic>
void line_wait(benchmark::State& state, Statistic statistic)
{
    for (auto _ : state) {
        const std::vector<double> waits = line_waits();
        if (waits.empty()) return state.SkipWithError("a call failed");
        state.SetIterationTime(statistic(waits));
    }
}

void BM_sync_client_line_wait_mean(benchmark::State& state)
{
    line_wait(state, [](const std::vector<double>& waits) {
        double sum = 0;
        for (double w : waits) sum += w;
        return sum / static_cast<double>(waits.size());
    });
}

void BM_sync_client_line_wait_p99(benchmark::State& state)
{
    line_wait(state, [](const std::vector<double>& waits) { return waits[waits.size() * 99 / 100]; });
}

}  // namespace

BENCHMARK(BM_sync_client_line_wait_mean)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sync_client_line_wait_p99)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The slowest waits in line against the mean wait: at most three times.
VARIM_BENCH_RATIO("BM_sync_client_line_wait_p99/iterations:5/manual_time",
                  "BM_sync_client_line_wait_mean/iterations:5/manual_time", 3.0);
VARIM_BENCH_MAIN();
