// Speed of a get over the remote-procedure-call transport against a raw
// libtirpc call with the same XDR blocks, to the same ONC RPC test server
// (run on a thread of this program, registered with the local rpcbind).
// The transport adds the parameter block from the address, the copy of the
// result into the caller's value and the release of the decoded result.

#include <benchmark/benchmark.h>

#include <sys/time.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "tests/fixtures/rpc/rpc_fixture.h"
#include "tests/fixtures/rpc/rpc_test_server_core.h"
#include "varim/transport/rpc_credentials.h"
#include "varim/transport/rpc_transport.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"

namespace {

constexpr const char* int_address = "BENCH.RPC/DEVICE/LOCATION/INT";
constexpr const char* float_address = "BENCH.RPC/DEVICE/LOCATION/WAVE";
constexpr std::uint32_t float_count = 0x40000;  // 1 MiB of floats

// Built once and shared by the four cases: the server on its own thread, the transport's client in
// record, a separate libtirpc client in raw, and two values stored on the server for the gets to
// read. A failed connection step ends the constructor with the reason in error, leaving the later
// members in their initial state, which the destructor must cope with.
struct Environment {
    std::string error;
    std::thread server;
    std::mutex state_mutex;
    std::string host = "127.0.0.1";
    varim::RpcClientRecord record;
    CLIENT* raw = nullptr;

    Environment()
    {
        error = varim::test::ensure_rpcbind();
        if (!error.empty()) return;
        namespace server_core = varim::test::rpc_server;
        server_core::options.program = varim::test::next_rpc_program();
        if (server_core::start() == 0) {
            error = "the test server did not start";
            return;
        }
        server = std::thread(server_core::serve);

        record.rpc_program = server_core::options.program;
        if (!varim::rpc_connect(record, state_mutex, host, false)) {
            error = "rpc_connect failed";
            return;
        }
        raw = clnt_create(host.c_str(), server_core::options.program, varim::rpc_program_version_current, "tcp");
        if (raw == nullptr) {
            error = "clnt_create failed";
            return;
        }
        // clnt_create has already installed an auth handle; it is released before the pointer is
        // replaced, and the destructor releases the replacement.
        auth_destroy(raw->cl_auth);
        raw->cl_auth = authvarim_create_default();

        // The values that the gets read.
        EqDataBlock value{};
        // input is built before value is filled in and serves both sets, so this relies on input
        // referring to value and not to a copy of it.
        varim::EqData input(&value, true);
        varim::EqData output;
        value.data.type = DATA_INT;
        value.data.u.d_int = 42;
        varim::EqAdr a(int_address);
        if (varim::rpc_request(record, state_mutex, host, a, &input, output, varim::rpc_procedure_set, 3500, 1) != 0)
            error = "set of the INT value failed";
        std::vector<float> floats(float_count);
        for (std::uint32_t i = 0; i < float_count; ++i) floats[i] = static_cast<float>(i);
        value.data.type = DATA_A_FLOAT;
        // The block points at the vector's storage, so floats has to live until the second request
        // returns.
        value.data.u.a_float = {float_count, floats.data()};
        varim::EqAdr b(float_address);
        if (varim::rpc_request(record, state_mutex, host, b, &input, output, varim::rpc_procedure_set, 3500, 1) != 0)
            error = "set of the A_FLOAT value failed";
    }

    // Both clients are closed before the server is told to stop. The thread is joinable only when
    // set-up got as far as launching it; joining one that never started would throw.
    ~Environment()
    {
        if (raw != nullptr) {
            auth_destroy(raw->cl_auth);
            raw->cl_auth = nullptr;
            clnt_destroy(raw);
        }
        varim::rpc_destroy(record);
        varim::test::rpc_server::stop_requested = true;
        if (server.joinable()) server.join();
    }
};

// Built on the first call, from inside a benchmark, so a run whose filter leaves these cases out
// starts no server. Later calls get the same object, which is destroyed after main returns.
Environment& environment()
{
    static Environment env;
    return env;
}

// The address as the raw call sends it: facility, location, device,
// property, each with its terminating zero.
struct RawName {
    // name holds pointers into these strings, so a RawName must stay where it was built: a copy's
    // fields would still point at the strings of the original.
    std::string parts[4];
    EqNameString name{};

    explicit RawName(const char* address)
    {
        varim::EqAdr a(address);
        parts[0] = a.facility();
        parts[1] = a.location();
        parts[2] = a.device();
        parts[3] = a.property();
        varim::BoundedArray<char>* fields[4] = {&name.facility, &name.location, &name.device, &name.property};
        // std::string keeps a zero after its last character, so counting one more than size()
        // sends it as well: "INT" goes out with length 4.
        for (int i = 0; i < 4; ++i) *fields[i] = {static_cast<std::uint32_t>(parts[i].size() + 1), parts[i].data()};
    }
};

void raw_get(benchmark::State& state, const char* address, int expected_type)
{
    Environment& env = environment();
    if (!env.error.empty()) {
        state.SkipWithError(env.error.c_str());
        return;
    }
    RawName name(address);
    EqDataBlock input{};
    param_block parameters{&name.name, &input};
    const timeval timeout{3, 500000};
    for (auto _ : state) {
        // Cleared for each call, because XDR decoders by convention allocate where they find a
        // null pointer and write into the memory a non-null one names.
        res_block result{};
        const clnt_stat status =
            clnt_call(env.raw, varim::rpc_procedure_get, reinterpret_cast<xdrproc_t>(xdr_param_block),
                      reinterpret_cast<char*>(&parameters), reinterpret_cast<xdrproc_t>(xdr_res_block),
                      reinterpret_cast<char*>(&result), timeout);
        if (status != RPC_SUCCESS || result.data.data.type != expected_type) {
            state.SkipWithError("raw call failed");
            break;
        }
        benchmark::DoNotOptimize(result.data.data.u.d_int);
        // Frees what the decoder allocated for this answer. Being inside the timed loop, it makes
        // the baseline pay for the release too.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_res_block), reinterpret_cast<char*>(&result));
    }
}

void varim_get(benchmark::State& state, const char* text, int expected_type)
{
    Environment& env = environment();
    if (!env.error.empty()) {
        state.SkipWithError(env.error.c_str());
        return;
    }
    varim::EqAdr address(text);
    varim::EqData output;
    for (auto _ : state) {
        const int status = varim::rpc_request(env.record, env.state_mutex, env.host, address, nullptr, output,
                                              varim::rpc_procedure_get, 3500, 1);
        if (status != 0 || output.type() != expected_type) {
            state.SkipWithError("rpc_request failed");
            break;
        }
        benchmark::DoNotOptimize(output.data_block()->data.u.d_int);
    }
}

void BM_raw_tirpc_get_int(benchmark::State& state) { raw_get(state, int_address, DATA_INT); }
void BM_varim_rpc_get_int(benchmark::State& state) { varim_get(state, int_address, DATA_INT); }
void BM_raw_tirpc_get_float_1MiB(benchmark::State& state) { raw_get(state, float_address, DATA_A_FLOAT); }
void BM_varim_rpc_get_float_1MiB(benchmark::State& state) { varim_get(state, float_address, DATA_A_FLOAT); }

// Wall time is used because the server works on another thread, and the calling thread's CPU time
// would leave that work out. It also appends /real_time to the case name, which the ratios below
// must spell out.
BENCHMARK(BM_raw_tirpc_get_int)->UseRealTime();
BENCHMARK(BM_varim_rpc_get_int)->UseRealTime();
// Large values run long enough for a steady state: the first transfers map
// the memory that later ones reuse.
BENCHMARK(BM_raw_tirpc_get_float_1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0)->MinWarmUpTime(0.2);
BENCHMARK(BM_varim_rpc_get_float_1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0)->MinWarmUpTime(0.2);

// Both names must match the reported ones, settings included: a name that matches nothing is
// printed as "not run" and does not fail the program. At 100 us for the raw call, the transport
// may take up to 130 us.
VARIM_BENCH_RATIO("BM_varim_rpc_get_int/real_time", "BM_raw_tirpc_get_int/real_time", 1.3);
VARIM_BENCH_RATIO("BM_varim_rpc_get_float_1MiB/min_time:1.000/min_warmup_time:0.200/real_time",
                  "BM_raw_tirpc_get_float_1MiB/min_time:1.000/min_warmup_time:0.200/real_time", 1.3);

}  // namespace

VARIM_BENCH_MAIN();
