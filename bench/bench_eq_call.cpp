// A cached INT read through EqCall (address cache, Resolver, connection
// thread, transport) against the bare round trip of the same request:
// over the message queue a libzmq REQ socket sending the same two frames
// to the same reply server, over RPC a libtirpc call with the same XDR
// blocks to the same ONC RPC server. Then 1 to 16 threads reading at once,
// each from its own message-queue server, which must scale with the cores
// rather than queue on a lock of the Resolver; and 8 threads reading one
// server through one connection, which must keep the calls/s of one.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "bench_cpu.h"
#include "bench_ratio.h"
#include "tests/fixtures/rpc/rpc_fixture.h"
#include "tests/fixtures/rpc/rpc_test_server_core.h"
#include "tests/fixtures/zmq/zmq_test_server.h"
#include "varim/transport/eq_call.h"
#include "varim/transport/rpc_credentials.h"
#include "varim/transport/rpc_transport.h"

namespace {

constexpr int server_count = 16;

std::string zmq_address(std::uint16_t port, int i)
{
    return "varimzmq://127.0.0.1:" + std::to_string(port) + "/BENCH/DEV/LOC/INT" + std::to_string(i);
}

struct Environment {
    std::string error;
    std::string rpc_error;
    std::vector<std::unique_ptr<varim::test::ZmqTestServer>> zmq_servers;
    std::shared_ptr<zmq::context_t> context;
    std::unique_ptr<zmq::socket_t> req;
    std::vector<char> header_frame;
    std::vector<char> value_frame;
    std::thread rpc_thread;
    CLIENT* raw_rpc = nullptr;
    std::string rpc_text;
    std::string rpc_parts[4];
    EqNameString rpc_name{};

    Environment()
    {
        varim::EqCall call;
        for (int i = 0; i < server_count; ++i) {
            zmq_servers.push_back(std::make_unique<varim::test::ZmqTestServer>());
            varim::EqAdr a(zmq_address(zmq_servers.back()->port(), i));
            varim::EqData in, out;
            in.set(42);
            if (call.set(&a, &in, &out) != 0) {
                error = "set over the message queue failed";
                return;
            }
        }
        // The frames of the same get as EqCall sends them.
        const auto requests = zmq_servers[0]->requests();
        header_frame = varim::test::detail::header_bytes(varim::ZmqTransactionType::get,
                                                         requests.back().header.address);
        value_frame = *varim::test::detail::value_bytes(varim::EqData());
        context = varim::get_zmq_context();
        req = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::req);
        req->set(zmq::sockopt::linger, 0);
        req->connect("tcp://127.0.0.1:" + std::to_string(zmq_servers[0]->port()));

        rpc_error = varim::test::ensure_rpcbind();
        if (!rpc_error.empty()) return;
        namespace server_core = varim::test::rpc_server;
        server_core::options.program = varim::test::next_rpc_program();
        if (server_core::start() == 0) {
            rpc_error = "the RPC test server did not start";
            return;
        }
        rpc_thread = std::thread(server_core::serve);
        rpc_text = "varim://127.0.0.1:" + std::to_string(server_core::options.program) + "/BENCH/DEV/LOC/INT";
        varim::EqAdr a(rpc_text);
        varim::EqData in, out;
        in.set(42);
        if (call.set(&a, &in, &out) != 0) {
            rpc_error = "set over RPC failed";
            return;
        }
        raw_rpc = clnt_create("127.0.0.1", server_core::options.program, varim::rpc_program_version_current, "tcp");
        if (!raw_rpc) {
            rpc_error = "clnt_create failed";
            return;
        }
        auth_destroy(raw_rpc->cl_auth);
        raw_rpc->cl_auth = authvarim_create_default();
        rpc_parts[0] = a.facility();
        rpc_parts[1] = a.location();
        rpc_parts[2] = a.device();
        rpc_parts[3] = a.property();
        varim::BoundedArray<char>* fields[4] = {&rpc_name.facility, &rpc_name.location, &rpc_name.device,
                                                &rpc_name.property};
        for (int i = 0; i < 4; ++i)
            *fields[i] = {static_cast<std::uint32_t>(rpc_parts[i].size() + 1), rpc_parts[i].data()};
    }

    ~Environment()
    {
        if (raw_rpc) {
            auth_destroy(raw_rpc->cl_auth);
            raw_rpc->cl_auth = nullptr;
            clnt_destroy(raw_rpc);
        }
        varim::EqCall().disconnect();
        varim::test::rpc_server::stop_requested = true;
        if (rpc_thread.joinable()) rpc_thread.join();
        req.reset();
    }
};

Environment& environment()
{
    static Environment env;
    return env;
}

void BM_raw_zmq_get_int(benchmark::State& state)
{
    Environment& env = environment();
    if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
    for (auto _ : state) {
        env.req->send(zmq::buffer(env.header_frame), zmq::send_flags::sndmore);
        env.req->send(zmq::buffer(env.value_frame), zmq::send_flags::none);
        std::vector<zmq::message_t> reply;
        if (!zmq::recv_multipart(*env.req, std::back_inserter(reply)) || reply.size() != 2) {
            state.SkipWithError("raw request failed");
            break;
        }
        benchmark::DoNotOptimize(reply[1].data());
    }
}

void eq_call_get(benchmark::State& state, const std::string& text)
{
    varim::EqCall call;
    varim::EqAdr address(text);
    varim::EqData input, output;
    // With one thread: the CPU the client spends per call, its waits
    // included.
    const bench::ClientCpu cpu;
    for (auto _ : state) {
        if (call.get(&address, &input, &output) != 0 || output.get_int(0) != 42) {
            state.SkipWithError("EqCall::get failed");
            break;
        }
    }
    if (state.threads() == 1) cpu.report(state);
    state.SetItemsProcessed(state.iterations());
}

void BM_eq_call_zmq_get_int(benchmark::State& state)
{
    Environment& env = environment();
    if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
    eq_call_get(state, zmq_address(env.zmq_servers[0]->port(), 0));
}

void BM_raw_tirpc_get_int(benchmark::State& state)
{
    Environment& env = environment();
    if (!env.rpc_error.empty()) return state.SkipWithError(env.rpc_error.c_str());
    EqDataBlock input{};
    param_block parameters{&env.rpc_name, &input};
    const timeval timeout{3, 500000};
    for (auto _ : state) {
        res_block result{};
        const clnt_stat status =
            clnt_call(env.raw_rpc, varim::rpc_procedure_get, reinterpret_cast<xdrproc_t>(xdr_param_block),
                      reinterpret_cast<char*>(&parameters), reinterpret_cast<xdrproc_t>(xdr_res_block),
                      reinterpret_cast<char*>(&result), timeout);
        if (status != RPC_SUCCESS || result.data.data.type != DATA_INT) {
            state.SkipWithError("raw call failed");
            break;
        }
        benchmark::DoNotOptimize(result.data.data.u.d_int);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_res_block), reinterpret_cast<char*>(&result));
    }
}

void BM_eq_call_rpc_get_int(benchmark::State& state)
{
    Environment& env = environment();
    if (!env.rpc_error.empty()) return state.SkipWithError(env.rpc_error.c_str());
    eq_call_get(state, env.rpc_text);
}

// Each thread reads from its own server through the one shared Resolver.
void BM_eq_call_zmq_get_int_parallel(benchmark::State& state)
{
    Environment& env = environment();
    if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
    const int i = state.thread_index() % server_count;
    eq_call_get(state, zmq_address(env.zmq_servers[static_cast<std::size_t>(i)]->port(), i));
}

// Threads sharing one connection: range(0) threads make 512 reads of one
// server between them. Calls stay one at a time per connection, so more
// threads cannot be faster than one, but the turn passing between them
// must not make them slower. The threads live across iterations, so that
// what is measured is the steady state of busy threads, not their start.
void shared_connection_reads(benchmark::State& state, const std::string& text)
{
    constexpr int reads = 512;
    const int threads = static_cast<int>(state.range(0));
    std::atomic<bool> failed{false};
    bool stop = false;  // written before the start barrier
    std::barrier start(threads + 1);
    std::barrier finish(threads + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            varim::EqCall call;
            varim::EqAdr address(text);
            varim::EqData input, output;
            for (;;) {
                start.arrive_and_wait();
                if (stop) return;
                for (int i = t; i < reads; i += threads)
                    if (call.get(&address, &input, &output) != 0 || output.get_int(0) != 42) failed = true;
                finish.arrive_and_wait();
            }
        });
    const auto round = [&] {
        start.arrive_and_wait();
        finish.arrive_and_wait();
    };
    round();  // each thread's first call finds the connection
    // Voluntary context switches of the process: each is a thread going to
    // sleep, and most are answered by a wake-up. A count that the machine's
    // load hardly moves, unlike the time.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (auto _ : state) round();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    stop = true;
    start.arrive_and_wait();
    for (auto& thread : pool) thread.join();
    if (failed) state.SkipWithError("EqCall::get failed");
    state.SetItemsProcessed(state.iterations() * reads);
    state.counters["sleeps_per_call"] =
        static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / static_cast<double>(state.iterations() * reads);
}

void BM_eq_call_zmq_shared_connection(benchmark::State& state)
{
    Environment& env = environment();
    if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
    shared_connection_reads(state, zmq_address(env.zmq_servers[0]->port(), 0));
}

void BM_eq_call_rpc_shared_connection(benchmark::State& state)
{
    Environment& env = environment();
    if (!env.rpc_error.empty()) return state.SkipWithError(env.rpc_error.c_str());
    shared_connection_reads(state, env.rpc_text);
}

// The Resolver's own share of a cached read: the cache check that finds
// the monitor without a walk of the tree.
void BM_resolver_cached_resolve(benchmark::State& state)
{
    Environment& env = environment();
    if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
    varim::Resolver* resolver = varim::client_get();
    varim::EqAdr address(zmq_address(env.zmq_servers[0]->port(), 0));
    varim::EqData value;
    for (auto _ : state) {
        varim::MonitorPtr monitor;
        varim::SyncClientList clients;
        if (resolver->resolve_name(address, value, varim::Resolver::READ, monitor, clients) != 1) {
            state.SkipWithError("resolve_name failed");
            break;
        }
        benchmark::DoNotOptimize(monitor.get());
    }
}

}  // namespace

BENCHMARK(BM_resolver_cached_resolve)->ThreadRange(1, 8);
BENCHMARK(BM_raw_zmq_get_int)->UseRealTime();
BENCHMARK(BM_eq_call_zmq_get_int)->UseRealTime();
BENCHMARK(BM_raw_tirpc_get_int)->UseRealTime();
BENCHMARK(BM_eq_call_rpc_get_int)->UseRealTime();
BENCHMARK(BM_eq_call_zmq_get_int_parallel)->UseRealTime()->ThreadRange(1, 16);
BENCHMARK(BM_eq_call_zmq_shared_connection)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_eq_call_rpc_shared_connection)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

VARIM_BENCH_RATIO("BM_eq_call_zmq_get_int/real_time", "BM_raw_zmq_get_int/real_time", 1.5);
VARIM_BENCH_RATIO("BM_eq_call_rpc_get_int/real_time", "BM_raw_tirpc_get_int/real_time", 1.5);
// Calls/s of 8 threads against 1 thread, each on its own server: at least
// half of the eightfold that 8 cores give; one global lock shows about 1.
// (The time Google Benchmark reports for threads is the wall time per
// iteration of all threads together, so its inverse is the calls/s.)
VARIM_BENCH_SPEEDUP("BM_eq_call_zmq_get_int_parallel/real_time/threads:8",
                    "BM_eq_call_zmq_get_int_parallel/real_time/threads:1", 4.0);
// 512 reads of 8 threads through one connection against those of 1 thread:
// at most the same time, that is at least the calls/s of one thread.
VARIM_BENCH_RATIO("BM_eq_call_zmq_shared_connection/8/real_time", "BM_eq_call_zmq_shared_connection/1/real_time",
                  1.0);
VARIM_BENCH_RATIO("BM_eq_call_rpc_shared_connection/8/real_time", "BM_eq_call_rpc_shared_connection/1/real_time",
                  1.0);
VARIM_BENCH_MAIN();
