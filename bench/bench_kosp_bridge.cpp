// The bridge to kosp: an INT32 read through EqCall (name service, bridge,
// kosp link) against the kosp client's own ExecLinkEx of the same property
// of the same kospdemo process, and a raw UDP exchange of the same request
// and answer sizes with a loopback echo for scale.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "bench_ratio.h"
#include "kosp_bench_net.h"
#include "kosp/client/exec_link.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "tests/fixtures/slapd/slapd_fixture.h"
#include "varim/transport/eq_call.h"

extern char** environ;

namespace {

// Sizes of a one-INT32 read on the wire: request header and link block,
// answer header and value.
constexpr int request_bytes = 48 + 212;
constexpr int answer_bytes = 92;

bool port_free(int type, int port)
{
    const int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// kospdemo on a free port offset, named in the directory's kosp facility
// TST.KOSP through name files of a temporary home.
struct Environment {
    std::string home;
    pid_t server = -1;
    std::unique_ptr<varim::test::SlapdFixture> slapd;
    std::string error;

    Environment()
    {
        char dir[] = "/tmp/varim-bench-kosp-XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        home = dir;
        int offset = 21000 + getpid() % 997;
        while (!port_free(SOCK_DGRAM, 9003 + offset) || !port_free(SOCK_STREAM, 8503 + offset) ||
               !port_free(SOCK_STREAM, 10003 + offset))
            offset += 97;
        for (const char* name : {"KOSP_HOME", "KOSP_CACHE", "FEC_HOME", "FEC_LOG"}) setenv(name, dir, 1);
        setenv("KOSP_STANDALONE", "TRUE", 1);
        const std::string out = home + "/server.out";
        std::string offset_text = std::to_string(offset);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char* argv[] = {const_cast<char*>("kospdemo"), const_cast<char*>("DEMOFEC"), const_cast<char*>("DEMO"),
                        offset_text.data(), nullptr};
        if (posix_spawn(&server, KOSPDEMO_PATH, &actions, nullptr, argv, environ) != 0) server = -1;
        posix_spawn_file_actions_destroy(&actions);
        bool ready = false;
        for (int i = 0; i < 200 && !ready && server > 0; ++i) {
            std::ifstream said(out);
            ready = std::string(std::istreambuf_iterator<char>(said), {}).find("ready") != std::string::npos;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ready) {
            error = "kospdemo did not start";
            return;
        }
        std::ofstream(home + "/eqpdbase.csv") << "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nDEMO,DEMOFEC,DEMEQM,TST.KOSP\n";
        std::ofstream(home + "/fecaddr.csv") << "FEC_NAME,IP_ADDR,PORT_OFFSET\nDEMOFEC,127.0.0.1," << offset << "\n";
        slapd = std::make_unique<varim::test::SlapdFixture>();
        setenv("ENSHOST", slapd->enshost().c_str(), 1);
        // Builds the client state, which starts the kosp library.
        varim::EqAdr a("TST.KOSP/DEMO/DEV1/COUNTER");
        varim::EqData in, out_value;
        if (varim::EqCall().get(&a, &in, &out_value) != 0) error = "EqCall: " + out_value.get_string();
    }
    ~Environment()
    {
        slapd.reset();
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        std::filesystem::remove_all(home);
    }
};

Environment& environment()
{
    static Environment e;
    return e;
}

void BM_eq_call_kosp_int32(benchmark::State& state)
{
    if (!environment().error.empty()) return state.SkipWithError(environment().error.c_str());
    varim::EqCall call;
    varim::EqAdr a("TST.KOSP/DEMO/DEV1/COUNTER");
    varim::EqData in, out;
    for (auto _ : state) {
        if (call.get(&a, &in, &out) != 0) state.SkipWithError("get failed");
        benchmark::DoNotOptimize(out.get_int(0));
    }
}
BENCHMARK(BM_eq_call_kosp_int32)->UseRealTime();

void BM_exec_link_int32(benchmark::State& state)
{
    if (!environment().error.empty()) return state.SkipWithError(environment().error.c_str());
    int32_t value = 0;
    DTYPE out{};
    out.data = &value;
    out.elementCount = 1;
    out.format = kosp::FMT_INT32;
    for (auto _ : state) {
        if (ExecLinkEx("/TST.KOSP/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 1000) != 0)
            state.SkipWithError("call failed");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_exec_link_int32)->UseRealTime();

// Answers each datagram with answer_bytes. For scale only, without a
// target: the echo is a thread of this process, the demo server a process
// that decodes and runs each call.
void BM_raw_udp_echo(benchmark::State& state)
{
    uint16_t port = 0;
    const int echo = kosp::bench::boundSocket(SOCK_DGRAM, &port);
    const sockaddr_in a = kosp::bench::loopback(port);
    std::atomic<bool> stop{false};
    std::thread responder([&] {
        char buffer[2048];
        while (!stop) {
            pollfd p{echo, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            if (recvfrom(echo, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length) > 0)
                sendto(echo, buffer, answer_bytes, 0, reinterpret_cast<sockaddr*>(&from), from_length);
        }
    });
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    char request[request_bytes] = {}, answer[2048];
    for (auto _ : state) {
        sendto(s, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0 || recv(s, answer, sizeof answer, 0) != answer_bytes)
            state.SkipWithError("no answer");
        benchmark::DoNotOptimize(answer[0]);
    }
    stop = true;
    responder.join();
    close(s);
    close(echo);
}
BENCHMARK(BM_raw_udp_echo)->UseRealTime();

}  // namespace

VARIM_BENCH_RATIO("BM_eq_call_kosp_int32/real_time", "BM_exec_link_int32/real_time", 1.3);
VARIM_BENCH_MAIN();
