// kosp links: a synchronous INT32 read through ExecLinkEx against a raw UDP
// exchange of the same request and response bytes with the same loopback
// responder, and the same pair against a kospdemo process (each pair judged
// on the two made in turn); the resident memory of 10,000 attached links against
// 10,000 x (record + buffers), with a second attach and close round; 1000
// DATACHANGE links of one server updating at 10 Hz, their callbacks'
// delivery latency against a raw UDP echo of the same response bytes; and
// the client cycle's CPU time per pass with 0, 100 and 1000 such links.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "kosp_bench_demo.h"
#include "kosp_bench_net.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/exec_link.h"
#include "kosp/net/headers.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/mutexes.h"

namespace {

// A one-block level-7 response of one INT32 (92 bytes) into out.
void int32Response(char* out, const char* fec, int16_t id, int32_t starttime, int32_t counter, int32_t value)
{
    SubRspHdr block{};
    block.msgSize = 56 + 4;
    block.subId = id;
    block.numBlks = 1;
    block.blkNum = 1;
    block.mtu = 4;
    block.dataFormat = 3;
    block.counter = counter;
    block.kospProtocol = 7;
    block.starttime = starttime;
    block.tv_sec = static_cast<int32_t>(time(nullptr));
    block.dataSize = 1;
    prepOutgoingResponseHdr(7, 32 + 60, 1, fec, 0, out);
    prepOutgoingSubResponseHdr(7, &block, out + 32);
    std::memcpy(out + 88, &value, 4);
}

// A datagram socket on a free loopback port and the thread serving it,
// stopped and closed with it.
class LoopbackServer {
public:
    template <typename F>
    explicit LoopbackServer(F serve)
    {
        uint16_t port = 0;
        socket_ = kosp::bench::boundSocket(SOCK_DGRAM, &port);
        port_ = port;
        thread_ = std::thread(serve);
    }
    ~LoopbackServer()
    {
        stop_ = true;
        thread_.join();
        close(socket_);
    }
    int socket() const { return socket_; }
    int port() const { return port_; }
    bool stopping() const { return stop_; }

private:
    int socket_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Answers every level-7 request block with one INT32 (the responder of both
// cases, so only the client sides differ).
class Responder {
public:
    int port() const { return server_.port(); }

private:
    void run()
    {
        char in[2048];
        char out[92];
        const int s = server_.socket();
        while (!server_.stopping()) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(s, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &length);
            SubReqHdr request{};
            if (n < 48 + 212 || prepIncomingSubRequestHdr(7, &request, in + 48, static_cast<int>(n) - 48) != 0) continue;
            int32Response(out, "BENCHFEC", request.id, request.startTime, 1, ++counter_);
            sendto(s, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
    int32_t counter_ = 0;
    LoopbackServer server_{[this] { run(); }};
};

long long nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// A server of DATACHANGE links: it keeps each link a request names and sends
// every link a new INT32 ten times a second, spread evenly over the period.
// The value is a sequence number whose sending time the receiver looks up.
// Pointed at a plain socket instead (raw), it sends the same bytes there.
class Publisher {
public:
    static constexpr int kPeriodMs = 100;
    static constexpr uint32_t kStamps = 1u << 20;

    Publisher() : sent_(kStamps) {}
    int port() const { return server_.port(); }
    long long sentAt(int32_t value) const { return sent_[static_cast<uint32_t>(value) % kStamps].load(); }
    // n pseudo-links whose updates all go to a plain socket.
    void publishRaw(int n, const sockaddr_in& to)
    {
        std::lock_guard<std::mutex> held(lock_);
        links_.clear();
        for (int i = 0; i < n; ++i) links_.push_back({static_cast<int16_t>(i), 0, to, 600});
    }
    void clear()
    {
        std::lock_guard<std::mutex> held(lock_);
        links_.clear();
    }

private:
    struct Link {
        int16_t id;
        int32_t starttime;
        sockaddr_in to;
        int32_t counter = 600;   // the contract's transmissions, counted down
    };
    void takeRequests()
    {
        std::vector<char> in(65536);
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(server_.socket(), in.data(), in.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) return;
            std::lock_guard<std::mutex> held(lock_);
            for (ssize_t at = 48; at + 212 <= n;) {
                SubReqHdr request{};
                if (prepIncomingSubRequestHdr(7, &request, in.data() + at, static_cast<int>(n - at)) != 0) break;
                bool known = false;
                for (Link& l : links_) {
                    if (l.id == request.id) {
                        l.starttime = request.startTime;
                        l.to = from;
                        known = true;
                    }
                }
                if (!known) links_.push_back({request.id, request.startTime, from, 600});
                at += std::max<int32_t>(request.msgSize, 212);
            }
        }
    }
    bool idle()
    {
        std::lock_guard<std::mutex> held(lock_);
        return links_.empty();
    }
    void send(Link& l)
    {
        // Counted down as a server does, and wound up again before the
        // client would renew the subscription.
        l.counter = l.counter <= 200 ? 600 : l.counter - 1;
        char out[92];
        const auto value = static_cast<int32_t>(++sequence_);
        int32Response(out, "PUBFEC", l.id, l.starttime, l.counter, value);
        sent_[static_cast<uint32_t>(value) % kStamps].store(nowNs());
        sendto(server_.socket(), out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&l.to), sizeof l.to);
    }
    void run()
    {
        int slot = 0;
        long long next = nowNs();
        while (!server_.stopping()) {
            pollfd p{server_.socket(), POLLIN, 0};
            // Waits to the nanosecond (a wait in whole milliseconds spins
            // through the last one); without links only for requests, so
            // an idle publisher takes no core from the other cases.
            long long wait = std::max(0LL, next - nowNs());
            if (idle()) wait = 50000000;
            const timespec t{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
            if (ppoll(&p, 1, &t, nullptr) > 0) takeRequests();
            if (idle()) {
                next = nowNs();
                continue;
            }
            if (nowNs() < next) continue;
            // One millisecond's share of the period's updates.
            std::lock_guard<std::mutex> held(lock_);
            for (size_t i = static_cast<size_t>(slot); i < links_.size(); i += kPeriodMs) send(links_[i]);
            slot = (slot + 1) % kPeriodMs;
            next += 1000000;
        }
    }
    uint32_t sequence_ = 0;
    std::vector<std::atomic<long long>> sent_;
    std::mutex lock_;
    std::vector<Link> links_;
    LoopbackServer server_{[this] { run(); }};
};

Publisher* gPublisher = nullptr;
// Stopped at exit with the program.
std::unique_ptr<kosp::bench::DemoProcess> gDemo;

Responder& responder()
{
    static Responder* r = [] {
        auto* made = new Responder;
        gPublisher = new Publisher;
        // Started first: it sets the homes of its own, which this process's
        // client then takes from the directory below.
        gDemo = std::make_unique<kosp::bench::DemoProcess>("DEMOFEC", 29000,
                                                           std::vector<std::pair<std::string, std::string>>{},
                                                           [](const std::string&) {});
        char dir[] = "/tmp/kosp_bench_links_XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        const std::string home = dir;
        FILE* f = fopen((home + "/eqpdbase.csv").c_str(), "w");
        fputs("NAME,FEC_NAME,EQP_MODULE,CONTEXT\nBENCH,BENCHFEC,BNCEQM,TEST\nPUB,PUBFEC,PUBEQM,TEST\n"
              "DEMO,DEMOFEC,DEMEQM,TEST\n",
              f);
        fclose(f);
        f = fopen((home + "/fecaddr.csv").c_str(), "w");
        fprintf(f, "FEC_NAME,IP_ADDR,PORT_OFFSET\nBENCHFEC,127.0.0.1,%d\nPUBFEC,127.0.0.1,%d\nDEMOFEC,127.0.0.1,%d\n",
                made->port() - 9003, gPublisher->port() - 9003, gDemo->offset);
        fclose(f);
        setenv("KOSP_STANDALONE", "TRUE", 1);
        setenv("KOSP_HOME", dir, 1);
        setenv("KOSP_CACHE", dir, 1);
        InitSystemMutexSet();
        return made;
    }();
    return *r;
}

// Synchronous INT32 reads of one property through ExecLinkEx.
class Int32Link {
public:
    // access: 1 a read over UDP, 0x2001 over TCP.
    Int32Link(const char* name, const char* property, int access = 1)
        : name_(name), property_(property), access_(access)
    {
        out_.data = &value_;
        out_.elementCount = 1;
        out_.format = kosp::FMT_INT32;
        // Steady calls are measured: the first ones after another case
        // start the client and look the server up.
        for (int i = 0; i < 20; ++i) call();
    }
    bool call()
    {
        const bool ok = ExecLinkEx(name_, property_, &out_, nullptr, access_, 1000) == 0;
        benchmark::DoNotOptimize(value_);
        return ok;
    }

private:
    const char* name_;
    const char* property_;
    int access_;
    int32_t value_ = 0;
    DTYPE out_{};
};

// The same request bytes sent from a plain socket, each answer (one INT32
// block of 92 bytes, code 0) waited for.
class RawExchange {
public:
    RawExchange(int port, std::vector<char> request)
        : socket_(socket(AF_INET, SOCK_DGRAM, 0)), to_(kosp::bench::loopback(static_cast<uint16_t>(port))),
          request_(std::move(request))
    {
    }
    ~RawExchange() { close(socket_); }
    RawExchange(const RawExchange&) = delete;
    RawExchange& operator=(const RawExchange&) = delete;
    // An empty text, or what went wrong.
    const char* call()
    {
        sendto(socket_, request_.data(), request_.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
        pollfd p{socket_, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0 || recv(socket_, answer_, sizeof answer_, 0) != 92) return "no answer";
        int16_t code = -1;
        std::memcpy(&code, answer_ + sizeof(RspHdrStruct) + 6, 2);
        if (code != 0) return "the request was refused";
        benchmark::DoNotOptimize(answer_[88]);
        return "";
    }

private:
    int socket_;
    sockaddr_in to_;
    std::vector<char> request_;
    char answer_[2048];
};

// The same request bytes over a TCP connection of its own: the server
// answers on the connection, a message framed by its header.
class RawTcpExchange {
public:
    RawTcpExchange(int port, std::vector<char> request)
        : socket_(socket(AF_INET, SOCK_STREAM, 0)), request_(std::move(request))
    {
        const sockaddr_in to = kosp::bench::loopback(static_cast<uint16_t>(port));
        connected_ = connect(socket_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        const int one = 1;
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawTcpExchange() { close(socket_); }
    RawTcpExchange(const RawTcpExchange&) = delete;
    RawTcpExchange& operator=(const RawTcpExchange&) = delete;
    // An empty text, or what went wrong.
    const char* call()
    {
        if (!connected_) return "no connection";
        if (send(socket_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size()))
            return "send failed";
        int got = 0;
        while (got < 92) {
            const ssize_t n = recv(socket_, answer_ + got, sizeof answer_ - static_cast<size_t>(got), 0);
            if (n <= 0) return "no answer";
            got += static_cast<int>(n);
        }
        int16_t code = -1;
        std::memcpy(&code, answer_ + sizeof(RspHdrStruct) + 6, 2);
        if (got != 92 || code != 0) return "the request was refused";
        benchmark::DoNotOptimize(answer_[88]);
        return "";
    }

private:
    int socket_;
    bool connected_ = false;
    std::vector<char> request_;
    char answer_[2048];
};

void execLinkInt32(benchmark::State& state, const char* name, const char* property)
{
    Int32Link link(name, property);
    for (auto _ : state)
        if (!link.call()) state.SkipWithError("call failed");
}

void rawExchange(benchmark::State& state, RawExchange raw)
{
    for (auto _ : state) {
        if (const char* error = raw.call(); error[0] != 0) {
            state.SkipWithError(error);
            break;
        }
    }
}

// The two in turn, each call timed: the link against the raw exchange, both
// met by the machine alike.
template <typename Raw>
void linkAndRaw(benchmark::State& state, Int32Link link, Raw& raw)
{
    bench::InTurn turns;
    const char* error = "call failed";
    for (auto _ : state) {
        if (!turns.run([&] { return link.call(); }, [&] { return (error = raw.call())[0] == 0; })) {
            state.SkipWithError(error);
            break;
        }
    }
    turns.report(state, "link_per_raw");
}

// The in-process responder's request: one INT32 of its VALUE.
std::vector<char> responderRequest()
{
    std::vector<char> request(48 + 212);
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
    prepOutgoingRequestHdr(7, static_cast<int>(request.size()), 1, "BENCH", "R5CLIENT", request.data());
    prepOutgoingSubRequestHdr(7, &link, "BNCEQM", 0, 1, request.data() + 48);
    return request;
}

void BM_exec_link_int32(benchmark::State& state)
{
    responder();
    execLinkInt32(state, "/TEST/BENCH/DEV", "VALUE");
}
BENCHMARK(BM_exec_link_int32)->UseRealTime();

void BM_raw_udp_exchange(benchmark::State& state)
{
    rawExchange(state, RawExchange(responder().port(), responderRequest()));
}
BENCHMARK(BM_raw_udp_exchange)->UseRealTime();

void BM_exec_link_int32_and_raw_udp(benchmark::State& state)
{
    RawExchange raw(responder().port(), responderRequest());
    linkAndRaw(state, Int32Link("/TEST/BENCH/DEV", "VALUE"), raw);
}
BENCHMARK(BM_exec_link_int32_and_raw_udp)->UseRealTime();

// The same pair against the demo server process: its COUNTER, an INT32.
void BM_exec_link_int32_kospdemo(benchmark::State& state)
{
    responder();
    if (!gDemo->error.empty()) return state.SkipWithError(gDemo->error.c_str());
    execLinkInt32(state, "/TEST/DEMO/DEV0", "COUNTER");
}
BENCHMARK(BM_exec_link_int32_kospdemo)->UseRealTime();

RawExchange demoExchange()
{
    return RawExchange(9003 + gDemo->offset, kosp::bench::readRequest("COUNTER", 1, kosp::FMT_INT32, ""));
}

void BM_raw_udp_exchange_kospdemo(benchmark::State& state)
{
    responder();
    if (!gDemo->error.empty()) return state.SkipWithError(gDemo->error.c_str());
    rawExchange(state, demoExchange());
}
BENCHMARK(BM_raw_udp_exchange_kospdemo)->UseRealTime();

void BM_exec_link_int32_and_raw_udp_kospdemo(benchmark::State& state)
{
    responder();
    if (!gDemo->error.empty()) return state.SkipWithError(gDemo->error.c_str());
    RawExchange raw = demoExchange();
    linkAndRaw(state, Int32Link("/TEST/DEMO/DEV0", "COUNTER"), raw);
}
BENCHMARK(BM_exec_link_int32_and_raw_udp_kospdemo)->UseRealTime();

// Over TCP: the link's call (access 0x2001) against the raw exchange on a
// connection, in turn.
void BM_exec_link_int32_tcp_and_raw_tcp_kospdemo(benchmark::State& state)
{
    responder();
    if (!gDemo->error.empty()) return state.SkipWithError(gDemo->error.c_str());
    RawTcpExchange raw(8503 + gDemo->offset, kosp::bench::readRequest("COUNTER", 1, kosp::FMT_INT32, ""));
    linkAndRaw(state, Int32Link("/TEST/DEMO/DEV0", "COUNTER", 0x2001), raw);
}
BENCHMARK(BM_exec_link_int32_tcp_and_raw_tcp_kospdemo)->UseRealTime();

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

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

std::mutex gLatencyLock;
std::vector<double> gLatencies;   // seconds
std::vector<int32_t> gValues;

void recordDelivery(int id, int code)
{
    if (code != 0 || id < 0 || static_cast<size_t>(id) >= gValues.size()) return;
    const long long at = gPublisher->sentAt(gValues[static_cast<size_t>(id)]);
    if (at == 0) return;
    const double latency = static_cast<double>(nowNs() - at) / 1e9;
    std::lock_guard<std::mutex> held(gLatencyLock);
    gLatencies.push_back(latency);
}

struct CycleFigures {
    double cpuPerPass = 0;    // seconds
    double medianLatency = 0; // seconds
    size_t deliveries = 0;
};

// n DATACHANGE links of the publisher at 100 ms, the cycle run for the
// given time on this thread, which the callbacks run on too.
CycleFigures runLinks(int n, double seconds)
{
    responder();
    gValues.assign(static_cast<size_t>(n), 0);
    {
        std::lock_guard<std::mutex> held(gLatencyLock);
        gLatencies.clear();
    }
    for (int i = 0; i < n; ++i) {
        DTYPE out{};
        out.data = &gValues[static_cast<size_t>(i)];
        out.elementCount = 1;
        out.format = kosp::FMT_INT32;
        _attachLink(("/TEST/PUB/D" + std::to_string(i)).c_str(), "VALUE", &out, nullptr, 1, Publisher::kPeriodMs,
                    recordDelivery, kModeDataChange, i, nullptr, -1);
    }
    // The first updates settle the subscriptions; then the measured time.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < settle) clientCycle();
    {
        std::lock_guard<std::mutex> held(gLatencyLock);
        gLatencies.clear();
    }
    long long cpu = 0;
    long passes = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        clientCycle();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        cpu += (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
        ++passes;
    }
    CloseClients(0);
    gPublisher->clear();
    CycleFigures f;
    f.cpuPerPass = passes > 0 ? static_cast<double>(cpu) / 1e9 / static_cast<double>(passes) : 0;
    std::lock_guard<std::mutex> held(gLatencyLock);
    f.medianLatency = median(gLatencies);
    f.deliveries = gLatencies.size();
    return f;
}

// Manual time: the median delivery latency of a callback.
void BM_datachange_1000_latency(benchmark::State& state)
{
    for (auto _ : state) {
        const CycleFigures f = runLinks(1000, 3.0);
        if (f.deliveries == 0) state.SkipWithError("no deliveries");
        state.SetIterationTime(f.medianLatency);
        state.counters["median_us"] = f.medianLatency * 1e6;
        state.counters["deliveries_per_s"] = static_cast<double>(f.deliveries) / 3.0;
    }
}
BENCHMARK(BM_datachange_1000_latency)->Iterations(1)->UseManualTime();

// The same response bytes at the same pace to a plain socket, received by a
// thread waiting in recv: the median latency of the transport alone.
void BM_raw_udp_echo_latency(benchmark::State& state)
{
    responder();
    uint16_t port = 0;
    const int s = kosp::bench::boundSocket(SOCK_DGRAM, &port);
    for (auto _ : state) {
        std::vector<double> latencies;
        std::atomic<bool> stop{false};
        std::thread receiver([&] {
            char in[2048];
            while (!stop) {
                pollfd p{s, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0 || recv(s, in, sizeof in, 0) != 92) continue;
                int32_t value;
                std::memcpy(&value, in + 88, 4);
                latencies.push_back(static_cast<double>(nowNs() - gPublisher->sentAt(value)) / 1e9);
            }
        });
        gPublisher->publishRaw(1000, kosp::bench::loopback(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        gPublisher->clear();
        stop = true;
        receiver.join();
        if (latencies.empty()) state.SkipWithError("nothing received");
        const double m = median(latencies);
        state.SetIterationTime(m);
        state.counters["median_us"] = m * 1e6;
    }
    close(s);
}
BENCHMARK(BM_raw_udp_echo_latency)->Iterations(1)->UseManualTime();

// Manual time: the cycle's CPU time per pass with n live links.
void BM_cycle_pass_cpu(benchmark::State& state)
{
    for (auto _ : state) {
        const CycleFigures f = runLinks(static_cast<int>(state.range(0)), 2.0);
        state.SetIterationTime(f.cpuPerPass);
        state.counters["cpu_us_per_pass"] = f.cpuPerPass * 1e6;
    }
}
BENCHMARK(BM_cycle_pass_cpu)->Arg(0)->Arg(100)->Arg(1000)->Iterations(1)->UseManualTime();

} // namespace

VARIM_BENCH_PAIRED("BM_exec_link_int32_and_raw_udp/real_time", "link_per_raw", 1.3);
VARIM_BENCH_PAIRED("BM_exec_link_int32_and_raw_udp_kospdemo/real_time", "link_per_raw", 1.3);
VARIM_BENCH_PAIRED("BM_exec_link_int32_tcp_and_raw_tcp_kospdemo/real_time", "link_per_raw", 1.5);
VARIM_BENCH_RATIO("BM_datachange_1000_latency/iterations:1/manual_time", "BM_raw_udp_echo_latency/iterations:1/manual_time",
                  2.0);
// Linear growth: ten times the links, at most ten times the pass.
VARIM_BENCH_RATIO("BM_cycle_pass_cpu/1000/iterations:1/manual_time", "BM_cycle_pass_cpu/100/iterations:1/manual_time",
                  10.0);
// Against the empty pass: a live link costs at most what an empty pass does.
VARIM_BENCH_RATIO("BM_cycle_pass_cpu/1000/iterations:1/manual_time", "BM_cycle_pass_cpu/0/iterations:1/manual_time",
                  1001.0);
VARIM_BENCH_MAIN();
