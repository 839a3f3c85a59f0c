// kosp links: a synchronous INT32 read through ExecLinkEx against a raw UDP
// exchange of the same request and response bytes with the same loopback
// responder; and the resident memory of 10,000 attached links against
// 10,000 x (record + buffers), with a second attach and close round.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "kosp_bench_net.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/exec_link.h"
#include "kosp/net/headers.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/mutexes.h"

namespace {

// Answers every level-7 request block with one INT32 (the responder of both
// cases, so only the client sides differ).
class Responder {
public:
    Responder()
    {
        uint16_t port = 0;
        socket_ = kosp::bench::boundSocket(SOCK_DGRAM, &port);
        port_ = port;
        thread_ = std::thread([this] { run(); });
    }
    ~Responder()
    {
        stop_ = true;
        thread_.join();
        close(socket_);
    }
    int port() const { return port_; }

private:
    void run()
    {
        char in[2048];
        char out[256];
        while (!stop_) {
            pollfd p{socket_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(socket_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &length);
            SubReqHdr request{};
            if (n < 48 + 212 || prepIncomingSubRequestHdr(7, &request, in + 48, static_cast<int>(n) - 48) != 0) continue;
            SubRspHdr block{};
            block.msgSize = 56 + 4;
            block.subId = request.id;
            block.numBlks = 1;
            block.blkNum = 1;
            block.mtu = 4;
            block.dataFormat = 3;
            block.counter = 1;
            block.kospProtocol = 7;
            block.starttime = request.startTime;
            block.tv_sec = static_cast<int32_t>(time(nullptr));
            block.dataSize = 1;
            prepOutgoingResponseHdr(7, 32 + 60, 1, "BENCHFEC", 0, out);
            prepOutgoingSubResponseHdr(7, &block, out + 32);
            const int32_t value = ++counter_;
            std::memcpy(out + 88, &value, 4);
            sendto(socket_, out, 92, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
    int socket_ = -1;
    int port_ = 0;
    int32_t counter_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Responder& responder()
{
    static Responder* r = [] {
        auto* made = new Responder;
        char dir[] = "/tmp/kosp_bench_links_XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        const std::string home = dir;
        FILE* f = fopen((home + "/eqpdbase.csv").c_str(), "w");
        fputs("NAME,FEC_NAME,EQP_MODULE,CONTEXT\nBENCH,BENCHFEC,BNCEQM,TEST\n", f);
        fclose(f);
        f = fopen((home + "/fecaddr.csv").c_str(), "w");
        fprintf(f, "FEC_NAME,IP_ADDR,PORT_OFFSET\nBENCHFEC,127.0.0.1,%d\n", made->port() - 9003);
        fclose(f);
        setenv("KOSP_STANDALONE", "TRUE", 1);
        setenv("KOSP_HOME", dir, 1);
        setenv("KOSP_CACHE", dir, 1);
        InitSystemMutexSet();
        return made;
    }();
    return *r;
}

void BM_exec_link_int32(benchmark::State& state)
{
    responder();
    int32_t value = 0;
    DTYPE out{};
    out.data = &value;
    out.elementCount = 1;
    out.format = kosp::FMT_INT32;
    for (auto _ : state) {
        if (ExecLinkEx("/TEST/BENCH/DEV", "VALUE", &out, nullptr, 1, 1000) != 0) state.SkipWithError("call failed");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_exec_link_int32)->UseRealTime();

void BM_raw_udp_exchange(benchmark::State& state)
{
    Responder& r = responder();
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = kosp::bench::loopback(static_cast<uint16_t>(r.port()));
    char request[48 + 212] = {};
    LinkRequestFields link{};
    link.maxChunk = 1212;
    link.numBlks = 1;
    link.blkNum = 1;
    link.mode = 1;
    link.pollRate = 1000;
    link.sizeOut = 1;
    link.formatOut = kosp::FMT_INT32;
    link.formatIn = kosp::FMT_NULL;
    link.access = 1;
    std::strcpy(link.prpName, "VALUE");
    std::strcpy(link.devName, "DEV");
    prepOutgoingRequestHdr(7, sizeof request, 1, "BENCH", "R5CLIENT", request);
    prepOutgoingSubRequestHdr(7, &link, "BNCEQM", 0, 1, request + 48);
    char answer[2048];
    for (auto _ : state) {
        sendto(s, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0 || recv(s, answer, sizeof answer, 0) != 92) state.SkipWithError("no answer");
        benchmark::DoNotOptimize(answer[88]);
    }
    close(s);
}
BENCHMARK(BM_raw_udp_exchange)->UseRealTime();

long residentKiB()
{
    FILE* f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Reported as counters: the growth over the links' own bytes, and the growth
// of a second round of attaching and closing (slots reused: about none).
void BM_memory_of_10k_links(benchmark::State& state)
{
    responder();
    constexpr int kLinks = 10000;
    std::vector<int32_t> values(kLinks);
    auto round = [&] {
        for (int i = 0; i < kLinks; ++i) {
            DTYPE out{};
            out.data = &values[static_cast<size_t>(i)];
            out.elementCount = 1;
            out.format = kosp::FMT_INT32;
            _attachLink(("/TEST/BENCH/D" + std::to_string(i)).c_str(), "VALUE", &out, nullptr, 1, 60000, nullptr,
                        kModeRegister, kNoCallbackId, nullptr, -1);
        }
        CloseClients(0);
    };
    for (auto _ : state) {
        const long before = residentKiB();
        round();
        const long first = residentKiB();
        round();
        const long second = residentKiB();
        const double own = kLinks * (sizeof(ConTblEntry) + sizeof(void*) + 4 + 16) / 1024.0;
        state.counters["ratio_to_records"] = (first - before) / own;
        state.counters["second_round_KiB"] = static_cast<double>(second - first);
    }
}
BENCHMARK(BM_memory_of_10k_links)->Iterations(1)->UseRealTime();

} // namespace

VARIM_BENCH_RATIO("BM_exec_link_int32/real_time", "BM_raw_udp_exchange/real_time", 1.5);
VARIM_BENCH_MAIN();
