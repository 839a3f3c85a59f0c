// Connection churn: 20 threads that each connect to the demo server process
// and close again at once, over its TCP port and over its STREAM port in
// turn (a quarter second of one, then of the other, round by round, so that
// both meet the machine alike). A TCP connection gets a send thread and a
// send ring with its bucket; a STREAM connection neither. Reported: the
// connects per second of each, the STREAM rate over the TCP rate (judged),
// and the connects that took a second or more (a dropped SYN waited out).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "kosp_bench_demo.h"
#include "kosp_bench_net.h"

namespace {

constexpr int kConnectors = 20;
constexpr auto kRound = std::chrono::milliseconds(250);

kosp::bench::DemoProcess& demo()
{
    static kosp::bench::DemoProcess d("CHURNFEC", 25000, {}, [](const std::string&) {});
    return d;
}

struct Churn {
    long long connects = 0;
    long long slow = 0;   // took a second or more
    double seconds = 0;
};

// kConnectors threads connecting to the port and closing until the round
// ends; a connect under way when it ends is finished and counted.
Churn churn(int port)
{
    std::atomic<long long> connects{0}, slow{0};
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + kRound;
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnectors; ++i) {
        threads.emplace_back([&] {
            const sockaddr_in to = kosp::bench::loopback(static_cast<uint16_t>(port));
            while (std::chrono::steady_clock::now() < end) {
                const int s = socket(AF_INET, SOCK_STREAM, 0);
                const auto before = std::chrono::steady_clock::now();
                const bool made = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
                if (made) {
                    connects.fetch_add(1);
                    if (std::chrono::steady_clock::now() - before >= std::chrono::seconds(1)) slow.fetch_add(1);
                }
                close(s);
                if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    Churn c;
    c.connects = connects.load();
    c.slow = slow.load();
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return c;
}

void BM_connect_churn_tcp_and_stream(benchmark::State& state)
{
    if (!demo().error.empty()) return state.SkipWithError(demo().error.c_str());
    const int tcpPort = 8503 + demo().offset;
    const int streamPort = 10003 + demo().offset;
    Churn tcp, stream;
    for (auto _ : state) {
        const Churn t = churn(tcpPort);
        const Churn s = churn(streamPort);
        tcp.connects += t.connects;
        tcp.slow += t.slow;
        tcp.seconds += t.seconds;
        stream.connects += s.connects;
        stream.slow += s.slow;
        stream.seconds += s.seconds;
    }
    if (tcp.seconds <= 0 || stream.seconds <= 0 || tcp.connects == 0) {
        state.SkipWithError("no connects");
        return;
    }
    const double tcpRate = static_cast<double>(tcp.connects) / tcp.seconds;
    const double streamRate = static_cast<double>(stream.connects) / stream.seconds;
    state.counters["tcp_per_s"] = tcpRate;
    state.counters["stream_per_s"] = streamRate;
    state.counters["tcp_syn_retries"] = static_cast<double>(tcp.slow);
    state.counters["stream_syn_retries"] = static_cast<double>(stream.slow);
    state.counters["stream_per_tcp"] = streamRate / tcpRate;
}
BENCHMARK(BM_connect_churn_tcp_and_stream)->Iterations(8)->UseRealTime();

} // namespace

// A TCP connection, though it comes with a send thread and its ring, is
// made at a rate near that of a STREAM connection.
VARIM_BENCH_PAIRED("BM_connect_churn_tcp_and_stream/iterations:8/real_time", "stream_per_tcp", 2.0);
VARIM_BENCH_MAIN();
