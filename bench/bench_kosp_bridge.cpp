// The bridge to kosp: an INT32 read through EqCall (name service, bridge,
// kosp link) against the kosp client's own ExecLinkEx of the same property
// of the same kospdemo process, and a raw UDP exchange of the same request
// and answer sizes with a loopback echo for scale; the same read over a kept
// TCP connection against a raw TCP exchange of its sizes. Then 1 MiB of floats
// (the demo's BIGWAVE) through ExecLinkEx over TCP and over UDP blocks,
// with the default settings, against a raw TCP transfer of the same bytes,
// and against one made as the kosp transport makes it. Last, a
// monitor of a value written 100 times per second on the server: every
// change delivered, from the server's write to the monitor's callback,
// against the raw UDP exchange. And DEV0's saved set point, read and
// written, through ExecLinkEx and through EqCall.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_cpu.h"
#include "bench_ratio.h"
#include "kosp_bench_demo.h"
#include "kosp_bench_net.h"
#include "kosp/client/exec_link.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "tests/fixtures/slapd/slapd_fixture.h"
#include "varim/transport/eq_call.h"
#include "varim/values/eq_errors.h"

namespace {

// Sizes of a one-INT32 read on the wire: request header and link block,
// answer header and value.
constexpr int request_bytes = 48 + 212;
constexpr int answer_bytes = 92;

// kospdemo on a free port offset, named in the directory's kosp facility
// TST.KOSP through name files of a temporary home.
struct Environment {
    kosp::bench::DemoProcess demo{"DEMOFEC", 21000, {}, [](const std::string&) {}};
    std::unique_ptr<varim::test::SlapdFixture> slapd;
    std::string error;

    Environment()
    {
        if (!demo.error.empty()) {
            error = demo.error;
            return;
        }
        const std::string& home = demo.home;
        std::ofstream(home + "/eqpdbase.csv") << "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nDEMO,DEMOFEC,DEMEQM,TST.KOSP\n";
        std::ofstream(home + "/fecaddr.csv") << "FEC_NAME,IP_ADDR,PORT_OFFSET\nDEMOFEC,127.0.0.1," << demo.offset << "\n";
        slapd = std::make_unique<varim::test::SlapdFixture>();
        setenv("ENSHOST", slapd->enshost().c_str(), 1);
        // Builds the client state, which starts the kosp library.
        varim::EqAdr a("TST.KOSP/DEMO/DEV1/COUNTER");
        varim::EqData in, out_value;
        if (varim::EqCall().get(&a, &in, &out_value) != 0) error = "EqCall: " + out_value.get_string();
    }
    // The directory fixture stops before the demo.
    ~Environment() { slapd.reset(); }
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

// The same read, with the CPU the whole client process spends on it (the
// caller, its connection thread, the kosp library's threads; the demo
// server and the directory are processes of their own) against the call's
// wall time: a client that waits awake for its answer burns more than the
// call takes.
void BM_eq_call_kosp_int32_cpu(benchmark::State& state)
{
    if (!environment().error.empty()) return state.SkipWithError(environment().error.c_str());
    varim::EqCall call;
    varim::EqAdr a("TST.KOSP/DEMO/DEV1/COUNTER");
    varim::EqData in, out;
    const double cpu = bench::process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (call.get(&a, &in, &out) != 0) state.SkipWithError("get failed");
        benchmark::DoNotOptimize(out.get_int(0));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = bench::process_cpu_seconds() - cpu;
    if (state.iterations() == 0 || wall <= 0) return;
    const double calls = static_cast<double>(state.iterations());
    state.counters["client_cpu_us"] = used * 1e6 / calls;
    state.counters["wall_us"] = wall * 1e6 / calls;
    state.counters["cpu_per_wall"] = used / wall;
}
BENCHMARK(BM_eq_call_kosp_int32_cpu)->UseRealTime();

void exec_link_int32(benchmark::State& state, int access)
{
    if (!environment().error.empty()) return state.SkipWithError(environment().error.c_str());
    int32_t value = 0;
    DTYPE out{};
    out.data = &value;
    out.elementCount = 1;
    out.format = kosp::FMT_INT32;
    for (auto _ : state) {
        if (ExecLinkEx("/TST.KOSP/DEMO/DEV1", "COUNTER", &out, nullptr, access, 1000) != 0)
            state.SkipWithError("call failed");
        benchmark::DoNotOptimize(value);
    }
}
void BM_exec_link_int32(benchmark::State& state) { exec_link_int32(state, kosp::ACC_READ); }
BENCHMARK(BM_exec_link_int32)->UseRealTime();
// The same read over TCP: the link's connection stays open between calls.
void BM_exec_link_int32_tcp(benchmark::State& state) { exec_link_int32(state, kosp::ACC_READ | kosp::ACC_CONNECT); }
BENCHMARK(BM_exec_link_int32_tcp)->UseRealTime();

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

// The same sizes over a TCP connection.
void BM_raw_tcp_echo(benchmark::State& state)
{
    kosp::bench::RawTcpExchange raw(request_bytes, answer_bytes);
    for (auto _ : state) {
        if (!raw.exchange()) {
            state.SkipWithError("no answer");
            break;
        }
        benchmark::DoNotOptimize(raw.answer()[0]);
    }
}
BENCHMARK(BM_raw_tcp_echo)->UseRealTime();

constexpr int big_wave_floats = 262144;  // 1 MiB

void exec_link_big_wave(benchmark::State& state, int access)
{
    if (!environment().error.empty()) return state.SkipWithError(environment().error.c_str());
    std::vector<float> wave(big_wave_floats);
    DTYPE out{};
    out.data = wave.data();
    out.elementCount = big_wave_floats;
    out.format = kosp::FMT_FLOAT;
    for (auto _ : state) {
        if (ExecLinkEx("/TST.KOSP/DEMO/DEV1", "BIGWAVE", &out, nullptr, access, 3000) != 0 ||
            out.elementCount != big_wave_floats) {
            state.SkipWithError("call failed");
            break;
        }
        benchmark::DoNotOptimize(wave.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * big_wave_floats * 4);
}

void BM_exec_link_1MiB_tcp(benchmark::State& state) { exec_link_big_wave(state, kosp::ACC_READ | kosp::ACC_CONNECT); }
void BM_exec_link_1MiB_udp(benchmark::State& state) { exec_link_big_wave(state, kosp::ACC_READ); }

// A thread of this process answers each one-byte request on a TCP
// connection with the same 1 MiB; the client reads it whole.
void BM_raw_tcp_1MiB(benchmark::State& state)
{
    constexpr std::size_t bytes = big_wave_floats * 4;
    uint16_t port = 0;
    const int listener = kosp::bench::boundSocket(SOCK_STREAM, &port);
    std::thread responder([&] {
        const int c = accept(listener, nullptr, nullptr);
        std::vector<char> wave(bytes, 1);
        char request = 0;
        while (recv(c, &request, 1, 0) == 1) {
            for (std::size_t sent = 0; sent < bytes;) {
                const ssize_t n = send(c, wave.data() + sent, bytes - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        }
        close(c);
    });
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = kosp::bench::loopback(port);
    connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    std::vector<char> in(bytes);
    for (auto _ : state) {
        const char request = 1;
        send(s, &request, 1, MSG_NOSIGNAL);
        std::size_t got = 0;
        while (got < bytes) {
            const ssize_t n = recv(s, in.data() + got, bytes - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got != bytes) {
            state.SkipWithError("short transfer");
            break;
        }
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    close(s);
    responder.join();
    close(listener);
}

// The same transfer made as the kosp transport must make it, without any
// of the protocol: sockets that never block, each side waiting in poll,
// buffers the system sizes (as a kosp connection's with the default
// settings) and the client reading into a receive area of 128 KiB, copied
// on into the value. What the transport cannot do better than; for scale.
void BM_raw_tcp_1MiB_polled(benchmark::State& state)
{
    constexpr std::size_t bytes = big_wave_floats * 4;
    uint16_t port = 0;
    const int listener = kosp::bench::boundSocket(SOCK_STREAM, &port);
    std::thread responder([&] {
        const int c = accept(listener, nullptr, nullptr);
        fcntl(c, F_SETFL, O_NONBLOCK);
        std::vector<char> wave(bytes, 1);
        for (;;) {
            pollfd in{c, POLLIN, 0};
            char request = 0;
            if (poll(&in, 1, 5000) <= 0 || recv(c, &request, 1, 0) != 1) break;
            for (std::size_t sent = 0; sent < bytes;) {
                const ssize_t n = send(c, wave.data() + sent, bytes - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                    continue;
                }
                pollfd out{c, POLLOUT, 0};
                if ((n < 0 && errno != EAGAIN) || poll(&out, 1, 5000) <= 0) break;
            }
        }
        close(c);
    });
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = kosp::bench::loopback(port);
    connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    fcntl(s, F_SETFL, O_NONBLOCK);
    std::vector<char> area(131072), value(bytes);
    for (auto _ : state) {
        const char request = 1;
        send(s, &request, 1, MSG_NOSIGNAL);
        std::size_t got = 0;
        while (got < bytes) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = recv(s, area.data(), std::min(area.size(), bytes - got), MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;
            std::memcpy(value.data() + got, area.data(), static_cast<std::size_t>(n));
            got += static_cast<std::size_t>(n);
        }
        if (got != bytes) {
            state.SkipWithError("short transfer");
            break;
        }
        benchmark::DoNotOptimize(value.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    close(s);
    responder.join();
    close(listener);
}

// Large transfers run long enough for a steady state.
#define VARIM_LARGE(b) BENCHMARK(b)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0)->MinWarmUpTime(0.2)
#define VARIM_LARGE_TIMES "/min_time:1.000/min_warmup_time:0.200/real_time"
VARIM_LARGE(BM_raw_tcp_1MiB);
VARIM_LARGE(BM_raw_tcp_1MiB_polled);
VARIM_LARGE(BM_exec_link_1MiB_tcp);
VARIM_LARGE(BM_exec_link_1MiB_udp);

// DEV0's set point, a saved property: the server keeps every written value
// in its settings file before it answers. Read and written through
// ExecLinkEx, and through EqCall as pyvarim reads and writes it (a write
// is a get for the type, then the set). A set point written again with the
// value it holds (the common case: an application setting what it set
// before) leaves the file as it is; one written with another value each
// time (two values in turn, so that the server serves each from one
// contract) replaces the file each time, written aside and renamed over
// it, which on ext4 starts the new file's write-back at once (about 1 ms
// on a busy disk): for scale, without a target. Client CPU per call as a
// counter.
enum class SetPoint { read, same, other };

void exec_link_setpoint(benchmark::State& state, SetPoint kind)
{
    if (!environment().error.empty()) return state.SkipWithError(environment().error.c_str());
    double value = 1000;
    DTYPE data{};
    data.data = &value;
    data.elementCount = 1;
    data.format = kosp::FMT_DOUBLE;
    const bench::ClientCpu cpu;
    for (auto _ : state) {
        if (kind == SetPoint::other) value = value == 1000 ? 1001 : 1000;
        const int rc = kind != SetPoint::read
                           ? ExecLinkEx("/TST.KOSP/DEMO/DEV0", "SETPOINT", nullptr, &data, kosp::ACC_WRITE, 1000)
                           : ExecLinkEx("/TST.KOSP/DEMO/DEV0", "SETPOINT", &data, nullptr, kosp::ACC_READ, 1000);
        if (rc != 0) {
            state.SkipWithError("call failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    cpu.report(state);
}
void BM_exec_link_setpoint_read(benchmark::State& state) { exec_link_setpoint(state, SetPoint::read); }
void BM_exec_link_setpoint_write(benchmark::State& state) { exec_link_setpoint(state, SetPoint::same); }
void BM_exec_link_setpoint_write_changed(benchmark::State& state) { exec_link_setpoint(state, SetPoint::other); }
BENCHMARK(BM_exec_link_setpoint_read)->UseRealTime();
BENCHMARK(BM_exec_link_setpoint_write)->UseRealTime();
BENCHMARK(BM_exec_link_setpoint_write_changed)->UseRealTime();

void eq_call_setpoint(benchmark::State& state, SetPoint kind)
{
    if (!environment().error.empty()) return state.SkipWithError(environment().error.c_str());
    varim::EqCall call;
    varim::EqAdr a("TST.KOSP/DEMO/DEV0/SETPOINT");
    varim::EqData none, in, out;
    double value = 5000;
    const bench::ClientCpu cpu;
    for (auto _ : state) {
        if (call.get(&a, &none, &out) != 0) {
            state.SkipWithError("get failed");
            break;
        }
        if (kind != SetPoint::read) {
            if (kind == SetPoint::other) value = value == 5000 ? 5001 : 5000;
            in.set(value);
            if (call.set(&a, &in, &out) != 0) {
                state.SkipWithError("set failed");
                break;
            }
        }
        benchmark::DoNotOptimize(out.get_double(0));
    }
    cpu.report(state);
}
// A read and a write (get + set) in turn, each timed: the write against
// the read, both met by the machine alike.
void BM_eq_call_kosp_setpoint_write_and_read(benchmark::State& state)
{
    if (!environment().error.empty()) return state.SkipWithError(environment().error.c_str());
    varim::EqCall call;
    varim::EqAdr a("TST.KOSP/DEMO/DEV0/SETPOINT");
    varim::EqData none, in, out;
    bench::InTurn turns;
    for (auto _ : state) {
        const auto write = [&] {
            in.set(5000.0);
            return call.get(&a, &none, &out) == 0 && call.set(&a, &in, &out) == 0;
        };
        if (!turns.run(write, [&] { return call.get(&a, &none, &out) == 0; })) {
            state.SkipWithError("call failed");
            break;
        }
    }
    turns.report(state, "write_per_read");
}
BENCHMARK(BM_eq_call_kosp_setpoint_write_and_read)->UseRealTime();

void BM_eq_call_kosp_setpoint_read(benchmark::State& state) { eq_call_setpoint(state, SetPoint::read); }
void BM_eq_call_kosp_setpoint_write(benchmark::State& state) { eq_call_setpoint(state, SetPoint::same); }
void BM_eq_call_kosp_setpoint_write_changed(benchmark::State& state) { eq_call_setpoint(state, SetPoint::other); }
BENCHMARK(BM_eq_call_kosp_setpoint_read)->UseRealTime();
BENCHMARK(BM_eq_call_kosp_setpoint_write)->UseRealTime();
BENCHMARK(BM_eq_call_kosp_setpoint_write_changed)->UseRealTime();

// The values a monitor saw, for the writer waiting on them.
struct Changes {
    std::mutex lock;
    std::condition_variable seen;
    std::vector<double> values;
    double last = -1;
    // Of the last value: from the server's time stamp of it (taken when the
    // write scheduled the property) to the callback, and the callback's time.
    double stamp_to_callback = 0;
    std::chrono::steady_clock::time_point arrival;
};

void on_change(varim::EqData* value, void* user_data)
{
    const auto arrival = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto* changes = static_cast<Changes*>(user_data);
    std::lock_guard<std::mutex> lock(changes->lock);
    if (value->error() == 0) {
        long seconds = 0;
        int microseconds = 0;
        value->time(&seconds, &microseconds);
        changes->last = value->get_double(0);
        changes->values.push_back(changes->last);
        changes->stamp_to_callback = wall - (static_cast<double>(seconds) + microseconds * 1e-6);
        changes->arrival = arrival;
    }
    changes->seen.notify_all();
}

// A monitor on data change of DEV2's set point, written 100 times per
// second through the kosp client: the server schedules the property on each
// write, so every value is delivered. The time of an iteration is from the
// server's stamp of the new value to the monitor's callback; the label
// tells whether every change came, in order, and the time from the write
// request to the callback.
void BM_monitor_kosp_data_change(benchmark::State& state)
{
    if (!environment().error.empty()) return state.SkipWithError(environment().error.c_str());
    static Changes changes;
    varim::EqCall call;
    varim::EqAdr address("TST.KOSP/DEMO/DEV2/SETPOINT");
    varim::EqData in, out;
    {
        std::lock_guard<std::mutex> lock(changes.lock);
        changes.last = -1;
        changes.values.clear();
    }
    constexpr int fast_on_data_change = 0x2 | 0x20000;
    // The first call answers "no data": the link attaches at the monitor's
    // first refresh, here on this thread (the update threads are stopped).
    if (call.get_monitor(&address, &in, &out, fast_on_data_change, 0.1f, on_change, &changes) < 0 &&
        out.error() != ERR_NO_DATA)
        return state.SkipWithError(("monitor refused: " + out.get_string()).c_str());
    call.update(0x2);
    double value = 0;
    {
        std::unique_lock<std::mutex> lock(changes.lock);
        if (!changes.seen.wait_for(lock, std::chrono::seconds(30), [&] { return changes.last != -1; }))
            return state.SkipWithError("no first delivery");
        value = changes.last;
        changes.values.clear();
    }
    constexpr auto period = std::chrono::milliseconds(10);
    auto next = std::chrono::steady_clock::now();
    std::vector<double> written;
    int64_t late = 0;
    double request_to_callback = 0;
    for (auto _ : state) {
        next += period;
        std::this_thread::sleep_until(next);
        value += 1;
        written.push_back(value);
        DTYPE write{};
        write.data = &value;
        write.elementCount = 1;
        write.format = kosp::FMT_DOUBLE;
        const auto start = std::chrono::steady_clock::now();
        if (ExecLinkEx("/TST.KOSP/DEMO/DEV2", "SETPOINT", nullptr, &write, kosp::ACC_WRITE, 1000) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        std::unique_lock<std::mutex> lock(changes.lock);
        if (!changes.seen.wait_for(lock, std::chrono::seconds(1), [&] { return changes.last == value; })) {
            // Counted, and its time is the wait's bound.
            ++late;
            state.SetIterationTime(1.0);
            continue;
        }
        state.SetIterationTime(std::max(changes.stamp_to_callback, 1e-9));
        request_to_callback += std::chrono::duration<double>(changes.arrival - start).count();
    }
    std::vector<double> seen;
    {
        std::lock_guard<std::mutex> lock(changes.lock);
        seen = changes.values;
    }
    // A value sent again (a renewal's answer) is no change, nor is the
    // value before the writes.
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    if (!written.empty())
        seen.erase(std::remove_if(seen.begin(), seen.end(), [&](double v) { return v < written.front(); }), seen.end());
    int64_t missed = 0;
    for (double w : written) missed += std::find(seen.begin(), seen.end(), w) == seen.end() ? 1 : 0;
    const bool in_order = seen == written;
    state.counters["changes"] = static_cast<double>(written.size());
    state.counters["missed"] = static_cast<double>(missed);
    state.counters["late"] = static_cast<double>(late);
    const int64_t timely = static_cast<int64_t>(written.size()) - late;
    char label[128];
    std::snprintf(label, sizeof label, "100/s: %s; write request to callback %.0f us",
                  missed == 0 && in_order ? "every change, in order" : "CHANGES LOST OR OUT OF ORDER",
                  timely > 0 ? request_to_callback / static_cast<double>(timely) * 1e6 : 0.0);
    state.SetLabel(label);
    call.clear_monitor(&address, &out, 0);
}
// 100 changes per second: a fixed count of them, three seconds.
BENCHMARK(BM_monitor_kosp_data_change)->Iterations(300)->UseManualTime();

}  // namespace

VARIM_BENCH_RATIO("BM_eq_call_kosp_int32/real_time", "BM_exec_link_int32/real_time", 1.3);
// A small read burns less client CPU than it takes.
VARIM_BENCH_PAIRED("BM_eq_call_kosp_int32_cpu/real_time", "cpu_per_wall", 1.0);
VARIM_BENCH_RATIO("BM_exec_link_1MiB_tcp" VARIM_LARGE_TIMES, "BM_raw_tcp_1MiB" VARIM_LARGE_TIMES, 1.5);
// A small read over a kept TCP connection against the raw exchange of its
// sizes.
VARIM_BENCH_RATIO("BM_exec_link_int32_tcp/real_time", "BM_raw_tcp_echo/real_time", 1.5);
// Against the transfer made as the transport must make it: the protocol's
// steps and the server's module (which clears and fills the megabyte) on
// top of it. The polled transfer against the raw one, for scale (it varies
// more from run to run than either).
VARIM_BENCH_RATIO("BM_exec_link_1MiB_tcp" VARIM_LARGE_TIMES, "BM_raw_tcp_1MiB_polled" VARIM_LARGE_TIMES, 1.5);
VARIM_BENCH_RATIO("BM_raw_tcp_1MiB_polled" VARIM_LARGE_TIMES, "BM_raw_tcp_1MiB" VARIM_LARGE_TIMES, 10.0);
// Over UDP, with the default settings: some 760 datagrams against one
// stream.
VARIM_BENCH_RATIO("BM_exec_link_1MiB_udp" VARIM_LARGE_TIMES, "BM_raw_tcp_1MiB" VARIM_LARGE_TIMES, 3.0);
VARIM_BENCH_RATIO("BM_monitor_kosp_data_change/iterations:300/manual_time", "BM_raw_udp_echo/real_time", 10.0);
// A write that the server saves costs at most twice a read, through the kosp
// client; through EqCall a write as pyvarim makes it (get and set) at most
// 2.5 reads.
VARIM_BENCH_RATIO("BM_exec_link_setpoint_write/real_time", "BM_exec_link_setpoint_read/real_time", 2.0);
VARIM_BENCH_PAIRED("BM_eq_call_kosp_setpoint_write_and_read/real_time", "write_per_read", 2.5);
VARIM_BENCH_MAIN();
