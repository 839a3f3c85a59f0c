// Server address look-ups: a cached locateExport against a hash look-up of
// the same key set, and a cold look-up through a scripted name server on
// loopback against a raw UDP echo of the same request and answer sizes.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_ratio.h"
#include "kosp_bench_net.h"
#include "kosp/client/address_tables.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/send_path.h"
#include "kosp/runtime/mutexes.h"
#include "tests/kosp/fixtures/name_server_responder.h"

namespace {

constexpr int kServers = 256;

// Every step in the constructor sets up process-wide state that the look-ups depend on, so the
// order matters: environment first, then the mutexes, then the responder and its port, and only
// then the tables and the first look-ups.
struct World {
    std::vector<std::string> names;
    kosp::test::NameServerResponder* ns = nullptr;
    World()
    {
        // mkdtemp writes the generated name over the X's, so the template has to be a writable
        // array rather than a string literal.
        char tmpl[] = "/tmp/kosp_bench_addr_XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        setenv("KOSP_HOME", dir.c_str(), 1);
        setenv("KOSP_CACHE", dir.c_str(), 1);
        setenv("FEC_HOME", dir.c_str(), 1);
        setenv("KOSP_ENS", "127.0.0.1", 1);
        InitSystemMutexSet();
        ipLoaded = 1;
        ns = new kosp::test::NameServerResponder();
        SetSrvUDPPort(ns->port());
        for (int i = 0; i < kServers; ++i) {
            names.push_back("SERVER_" + std::to_string(i));
            // The 256 servers share 64 FECs, four to each: SERVER_1, SERVER_65, SERVER_129 and
            // SERVER_193 all map to FEC_1 with last field 1.
            ns->add({"CTX", names.back(), "FEC_" + std::to_string(i % 64), "MODEQM", "127.0.0.70", i % 64});
        }
        initFecTable();
        // Looks each name up once before any timing, so that BM_locate_cached does not measure
        // first look-ups.
        for (const std::string& n : names) locateExport(n.c_str(), "CTX", nullptr, nullptr);
    }
};

World& world()
{
    // Built on first use and shared by the benchmarks that call it; held by pointer and not
    // deleted, so no destructor runs for it at exit.
    static World* w = new World();
    return *w;
}

void BM_locate_cached(benchmark::State& state)
{
    World& w = world();
    size_t i = 0;
    for (auto _ : state) {
        int srv = -1;
        benchmark::DoNotOptimize(locateExport(w.names[i++ % kServers].c_str(), "CTX", nullptr, &srv));
    }
}
BENCHMARK(BM_locate_cached);

void BM_hash_lookup_baseline(benchmark::State& state)
{
    World& w = world();
    std::unordered_map<std::string, int> map;
    for (int i = 0; i < kServers; ++i) map.emplace(w.names[static_cast<size_t>(i)], i);
    size_t i = 0;
    for (auto _ : state) {
        // The key is passed as a C string, so each find also builds a std::string, and that cost
        // is part of the baseline.
        const char* key = w.names[i++ % kServers].c_str();
        benchmark::DoNotOptimize(map.find(key)->second);
    }
}
BENCHMARK(BM_hash_lookup_baseline);

void BM_locate_cold(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        // Flushed before each pass and outside the timed part; otherwise only the first pass would
        // be cold.
        FlushFecAddrCache();
        state.ResumeTiming();
        benchmark::DoNotOptimize(locateExport(w.names[7].c_str(), "CTX", nullptr, nullptr));
    }
}
// Wall time, because the calling thread's CPU time would leave out the wait for the answer.
BENCHMARK(BM_locate_cold)->UseRealTime();

// The same sizes as a query (48 + 212 bytes) and its answer (32 + 56 + 200).
void BM_udp_echo_baseline(benchmark::State& state)
{
    uint16_t port = 0;
    const int server = kosp::bench::boundSocket(SOCK_DGRAM, &port);
    const sockaddr_in a = kosp::bench::loopback(port);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        char in[1500];
        char out[288] = {};
        while (!stop) {
            pollfd p{server, POLLIN, 0};
            // The 20 ms limit lets the thread notice stop even when no datagram arrives.
            if (poll(&p, 1, 20) != 1) continue;
            sockaddr_storage from{};
            socklen_t fl = sizeof from;
            if (recvfrom(server, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fl) > 0)
                sendto(server, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    });
    const int client = socket(AF_INET, SOCK_DGRAM, 0);
    char request[260] = {};
    char answer[1500];
    for (auto _ : state) {
        sendto(client, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        pollfd p{client, POLLIN, 0};
        poll(&p, 1, 500);
        benchmark::DoNotOptimize(recv(client, answer, sizeof answer, 0));
    }
    // The thread uses the server socket until it ends, so it is joined before the sockets are
    // closed.
    stop = true;
    echo.join();
    close(client);
    close(server);
}
BENCHMARK(BM_udp_echo_baseline)->UseRealTime();

} // namespace

VARIM_BENCH_RATIO("BM_locate_cached", "BM_hash_lookup_baseline", 2.0);
// UseRealTime appends "/real_time" to a benchmark's reported name, so these two names carry the
// suffix and the pair above does not.
VARIM_BENCH_RATIO("BM_locate_cold/real_time", "BM_udp_echo_baseline/real_time", 1.5);
VARIM_BENCH_MAIN();
