// The Python module's overhead, in an interpreter embedded here with the
// module built in, so that the module and the direct calls share one client
// state and one message-queue server:
//  - an INT read and write through pyvarim against the same EqCall calls
//    (a write is a get for the type and a set);
//  - a read and a write of kospdemo's saved set point through pyvarim over
//    the second protocol: what a write costs against a read, judged on the
//    two made in turn;
//  - the read builder of a 262144-element A_FLOAT against a new NumPy
//    array and one memcpy of the same bytes;
//  - the read builder of a 1920 x 1080 colour IMAGE against a new NumPy
//    array of its 6,220,800 bytes and one memcpy of the pixels;
//  - a paged history read of 100 pages of 8192 A_TS_DOUBLE points against
//    100 plain reads of one such page, from a generated history;
//  - whole reads of 1 MiB of A_FLOAT, 1 MiB of A_DOUBLE and a 1920 x 1080
//    colour IMAGE over the message queue and over RPC: pyvarim.read against
//    the same EqCall read plus one memcpy of the bytes, and against the raw
//    transport receiving the same bytes (a bare REQ/REP exchange of the
//    same frames, a bare clnt_call decoding the same XDR blocks), each with
//    the page faults per read.

#include "pyvarim/numpy_api.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "kosp/client/exec_link.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp_bench_demo.h"
#include "pyvarim/builder.h"
#include "pyvarim/module.h"
#include "tests/fixtures/rpc/rpc_fixture.h"
#include "tests/fixtures/rpc/rpc_test_server_core.h"
#include "tests/fixtures/slapd/slapd_fixture.h"
#include "tests/fixtures/zmq/history_series.h"
#include "tests/fixtures/zmq/zmq_test_server.h"
#include "varim/transport/eq_call.h"
#include "varim/transport/rpc_credentials.h"
#include "varim/transport/rpc_transport.h"

namespace {

constexpr int float_count = 262144;
constexpr int image_width = 1920;
constexpr int image_height = 1080;
constexpr int image_bytes = image_width * image_height * 3;
constexpr int history_pages = 100;
constexpr int history_page = 8192;

// kospdemo, named in the directory's facility TST.KOSP, with the directory.
struct KospSide {
    std::unique_ptr<kosp::bench::DemoProcess> demo;
    std::unique_ptr<varim::test::SlapdFixture> slapd;
    std::string error;

    KospSide()
    {
        demo = std::make_unique<kosp::bench::DemoProcess>("DEMOFEC", 21500,
                                                          std::vector<std::pair<std::string, std::string>>{},
                                                          [](const std::string&) {});
        if (!demo->error.empty()) {
            error = demo->error;
            return;
        }
        std::ofstream(demo->home + "/eqpdbase.csv")
            << "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nDEMO,DEMOFEC,DEMEQM,TST.KOSP\n";
        std::ofstream(demo->home + "/fecaddr.csv") << "FEC_NAME,IP_ADDR,PORT_OFFSET\nDEMOFEC,127.0.0.1,"
                                                   << demo->offset << "\n";
        slapd = std::make_unique<varim::test::SlapdFixture>();
        setenv("ENSHOST", slapd->enshost().c_str(), 1);
        setenv("VARIM_LDAP_ROOT_DN", slapd->root_dn().c_str(), 1);
    }
};

// Set in the process that runs the benchmarks: empty when kospdemo and the
// directory run, else why they do not.
constexpr const char* kosp_side_variable = "VARIM_BENCH_KOSP_SIDE";
std::string kosp_side_error()
{
    const char* text = std::getenv(kosp_side_variable);
    return text == nullptr ? "kospdemo not started" : text;
}

struct Environment {
    varim::test::ZmqTestServer server;
    std::string address;
    PyObject* read = nullptr;
    PyObject* write = nullptr;
    PyObject* read_args = nullptr;
    PyObject* write_args = nullptr;
    PyObject* history_args = nullptr;
    PyObject* paged_args = nullptr;
    PyObject* kosp_read_args = nullptr;
    PyObject* kosp_write_args = nullptr;
    PyObject* kosp_big_args = nullptr;
    varim::EqData floats;
    varim::EqData image;

    Environment()
    {
        address = "varimzmq://127.0.0.1:" + std::to_string(server.port()) + "/BENCH/DEV/LOC/INT";
        varim::EqData value;
        value.set(42);
        server.store(address, value);
        for (int i = float_count - 1; i >= 0; --i)
            floats.set(static_cast<float>(i), i);
        std::vector<unsigned char> pixels(image_bytes);
        for (int i = 0; i < image_bytes; ++i)
            pixels[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
        IMH header{};
        header.width = header.aoi_width = image_width;
        header.height = header.aoi_height = image_height;
        header.bpp = 3;
        header.image_format = 1;
        header.length = image_bytes;
        image.set_image(pixels.data(), image_bytes, &header, varim::PreserveTimestampAndEventId::no);

        PyImport_AppendInittab("pyvarim", PyInit_pyvarim);
        Py_Initialize();
        PyObject* module = PyImport_ImportModule("pyvarim");
        if (module == nullptr) {
            PyErr_Print();
            std::exit(1);
        }
        read = PyObject_GetAttrString(module, "read");
        write = PyObject_GetAttrString(module, "write");
        Py_DECREF(module);
        read_args = Py_BuildValue("(s)", address.c_str());

        // One point a second: the pages meet at whole seconds, and the
        // paged read reaches its start with the hundredth page.
        auto series = std::make_shared<varim::test::HistorySeries>();
        series->points = history_pages * history_page;
        series->first_ms = 1000 * 1000;
        series->page = history_page;
        const std::string history =
            "varimzmq://127.0.0.1:" + std::to_string(server.port()) + "/BENCH/DEV/LOC/HISTORY";
        server.respond(history, [series](const varim::EqData& request) { return series->answer(request); });
        history_args = Py_BuildValue("(s)", history.c_str());
        paged_args = Py_BuildValue("(s(iiii))", history.c_str(), 1000, 0x7FFFFFFF, 0, 0);
        write_args = Py_BuildValue("(si)", address.c_str(), 42);
        kosp_read_args = Py_BuildValue("(s)", "TST.KOSP/DEMO/DEV0/SETPOINT");
        kosp_write_args = Py_BuildValue("(sd)", "TST.KOSP/DEMO/DEV0/SETPOINT", 5000.0);
        kosp_big_args = Py_BuildValue("(s)", "TST.KOSP/DEMO/DEV1/BIGWAVE");
    }
};

Environment& environment()
{
    static Environment* e = new Environment;  // the interpreter lives until exit
    return *e;
}

// Repeats `call`, which returns a new reference or null with an error.
template <typename Call>
void repeat(benchmark::State& state, Call call)
{
    for (auto _ : state) {
        PyObject* result = call();
        if (result == nullptr) {
            PyErr_Print();
            state.SkipWithError("pyvarim call failed");
            return;
        }
        Py_DECREF(result);
    }
}

void call_python(benchmark::State& state, PyObject* function, PyObject* args)
{
    repeat(state, [&] { return PyObject_Call(function, args, nullptr); });
}

// The calls the module makes: a get, and for a write a set after it. As in
// the module, the address is parsed for every call.
void eq_call_int(benchmark::State& state, bool write)
{
    Environment& e = environment();
    varim::EqCall call;
    for (auto _ : state) {
        varim::EqAdr address(e.address);
        varim::EqData input, reply;
        if (call.get(&address, &input, &reply) != 0) state.SkipWithError("get failed");
        benchmark::DoNotOptimize(reply.get_value<int>());
        if (!write) continue;
        input.set(42);
        if (call.set(&address, &input, &reply) != 0) state.SkipWithError("set failed");
    }
}

void BM_eq_call_get_int(benchmark::State& state)
{
    eq_call_int(state, false);
}

void BM_pyvarim_read_int(benchmark::State& state)
{
    call_python(state, environment().read, environment().read_args);
}

void BM_eq_call_get_set_int(benchmark::State& state)
{
    eq_call_int(state, true);
}

void BM_pyvarim_write_int(benchmark::State& state)
{
    call_python(state, environment().write, environment().write_args);
}

// The saved set point, as the bridge's benchmark reads and writes it
// through EqCall (the same value each time).
void BM_pyvarim_kosp_read(benchmark::State& state)
{
    Environment& e = environment();
    if (const std::string error = kosp_side_error(); !error.empty()) return state.SkipWithError(error.c_str());
    call_python(state, e.read, e.kosp_read_args);
}

void BM_pyvarim_kosp_write(benchmark::State& state)
{
    Environment& e = environment();
    if (const std::string error = kosp_side_error(); !error.empty()) return state.SkipWithError(error.c_str());
    call_python(state, e.write, e.kosp_write_args);
}

// A read and a write in turn, each timed: the write against the read, both
// met by the machine alike.
void BM_pyvarim_kosp_write_and_read(benchmark::State& state)
{
    Environment& e = environment();
    if (const std::string error = kosp_side_error(); !error.empty()) return state.SkipWithError(error.c_str());
    bench::InTurn turns;
    const auto made = [](PyObject* result) {
        Py_XDECREF(result);
        return result != nullptr;
    };
    for (auto _ : state) {
        if (!turns.run([&] { return made(PyObject_Call(e.write, e.kosp_write_args, nullptr)); },
                       [&] { return made(PyObject_Call(e.read, e.kosp_read_args, nullptr)); })) {
            PyErr_Print();
            state.SkipWithError("pyvarim call failed");
            return;
        }
    }
    turns.report(state, "write_per_read");
}

// A megabyte of floats (the demo's BIGWAVE, over UDP with the default
// settings) read through the module and through ExecLinkEx in turn, each
// timed: the module against the kosp client's own call.
void BM_pyvarim_kosp_1MiB_and_exec_link(benchmark::State& state)
{
    Environment& e = environment();
    if (const std::string error = kosp_side_error(); !error.empty()) return state.SkipWithError(error.c_str());
    constexpr int floats = 262144;
    std::vector<float> wave(floats);
    const auto link = [&] {
        DTYPE out{};
        out.data = wave.data();
        out.elementCount = floats;
        out.format = kosp::FMT_FLOAT;
        const bool ok = ExecLinkEx("/TST.KOSP/DEMO/DEV1", "BIGWAVE", &out, nullptr, 1, 3000) == 0;
        benchmark::DoNotOptimize(wave.data());
        return ok && out.elementCount == floats;
    };
    const auto module = [&] {
        PyObject* result = PyObject_Call(e.read, e.kosp_big_args, nullptr);
        Py_XDECREF(result);
        return result != nullptr;
    };
    // The first reads map the memory that later ones reuse.
    for (int i = 0; i < 5; ++i) {
        link();
        module();
    }
    bench::InTurn turns;
    for (auto _ : state) {
        if (!turns.run(module, link)) {
            PyErr_Print();
            state.SkipWithError("read failed");
            return;
        }
    }
    turns.report(state, "module_per_link");
}

void BM_numpy_new_and_memcpy_floats(benchmark::State& state)
{
    Environment& e = environment();
    const float* source = e.floats.get_float_array();
    for (auto _ : state) {
        npy_intp n = float_count;
        PyObject* array = PyArray_New(&PyArray_Type, 1, &n, NPY_FLOAT32, nullptr, nullptr, 0, 0, nullptr);
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), source, sizeof(float) * float_count);
        Py_DECREF(array);
    }
}

void read_builder(benchmark::State& state, const varim::EqData& value)
{
    repeat(state, [&] { return py_object_builder::read(value); });
}

void BM_read_builder_floats(benchmark::State& state)
{
    read_builder(state, environment().floats);
}

void BM_numpy_new_and_memcpy_image(benchmark::State& state)
{
    Environment& e = environment();
    unsigned char* pixels = nullptr;
    e.image.get_image(&pixels, nullptr, nullptr);
    for (auto _ : state) {
        npy_intp shape[3] = {image_height, image_width, 3};
        PyObject* array = PyArray_New(&PyArray_Type, 3, shape, NPY_UINT8, nullptr, nullptr, 0, 0, nullptr);
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), pixels, image_bytes);
        Py_DECREF(array);
    }
}

void BM_read_builder_image(benchmark::State& state)
{
    read_builder(state, environment().image);
}

// The pages are kept until all are read, as the paged read keeps them: the
// comparison is about paging, not about reusing the memory of a page
// released before the next one is made.
void BM_pyvarim_read_history_pages(benchmark::State& state)
{
    Environment& e = environment();
    std::vector<PyObject*> pages;
    for (auto _ : state) {
        for (int i = 0; i < history_pages; ++i) {
            pages.push_back(PyObject_Call(e.read, e.history_args, nullptr));
            if (pages.back() == nullptr) {
                PyErr_Print();
                state.SkipWithError("pyvarim call failed");
                break;
            }
        }
        for (PyObject* page : pages)
            Py_XDECREF(page);
        pages.clear();
    }
}

void BM_pyvarim_read_history_paged(benchmark::State& state)
{
    call_python(state, environment().read, environment().paged_args);
}

// ------------------------------------------------------------ large reads

constexpr int double_count = 131072;  // 1 MiB

enum class Transport { zmq, rpc };
enum class Large { floats, doubles, image };

// The large values on both test servers: the message-queue server of the
// environment and an ONC RPC test server on a thread of this program.
struct LargeReads {
    struct Target {
        std::string address;
        PyObject* args = nullptr;
        std::size_t bytes = 0;
        std::vector<char> header;  // the raw get's header frame (message queue)
        std::string parts[4];      // the raw call's name (RPC)
        EqNameString name{};
    };
    Target targets[2][3];
    std::string rpc_error;
    std::thread rpc_thread;
    CLIENT* raw_rpc = nullptr;
    // The raw socket lives until exit, so it keeps the library's context:
    // terminating a context waits for its sockets.
    std::shared_ptr<zmq::context_t> context = varim::get_zmq_context();
    std::unique_ptr<zmq::socket_t> req;
    std::vector<char> empty_value = *varim::test::detail::value_bytes(varim::EqData());

    LargeReads()
    {
        Environment& e = environment();
        varim::EqData doubles;
        for (int i = double_count - 1; i >= 0; --i)
            doubles.set(static_cast<double>(i), i);
        const varim::EqData* values[3] = {&e.floats, &doubles, &e.image};
        const char* names[3] = {"WAVE_F", "WAVE_D", "IMAGE"};
        const std::size_t bytes[3] = {sizeof(float) * float_count, sizeof(double) * double_count, image_bytes};

        rpc_error = varim::test::ensure_rpcbind();
        if (rpc_error.empty()) {
            namespace core = varim::test::rpc_server;
            core::options.program = varim::test::next_rpc_program();
            if (core::start() == 0)
                rpc_error = "the RPC test server did not start";
            else
                rpc_thread = std::thread(core::serve);
        }
        const std::string zmq_prefix = "varimzmq://127.0.0.1:" + std::to_string(e.server.port()) + "/BENCH/DEV/LOC/";
        const std::string rpc_prefix =
            "varim://127.0.0.1:" + std::to_string(varim::test::rpc_server::options.program) + "/BENCH/DEV/LOC/";
        varim::EqCall call;
        for (int v = 0; v < 3; ++v) {
            for (int t = 0; t < 2; ++t) {
                Target& target = targets[t][v];
                target.address = (t == 0 ? zmq_prefix : rpc_prefix) + names[v];
                target.args = Py_BuildValue("(s)", target.address.c_str());
                target.bytes = bytes[v];
            }
            e.server.store(targets[0][v].address, *values[v]);
            // The header frame of the same get as EqCall sends it.
            varim::EqAdr a(targets[0][v].address);
            varim::EqData in, out;
            if (call.get(&a, &in, &out) != 0) {
                std::fprintf(stderr, "get over the message queue failed\n");
                std::exit(1);
            }
            targets[0][v].header = varim::test::detail::header_bytes(varim::ZmqTransactionType::get,
                                                                      e.server.requests().back().header.address);
            if (!rpc_error.empty()) continue;
            Target& target = targets[1][v];
            varim::EqAdr r(target.address);
            varim::EqData value(*values[v]);
            if (call.set(&r, &value, &out) != 0) rpc_error = "set over RPC failed";
            target.parts[0] = r.facility();
            target.parts[1] = r.location();
            target.parts[2] = r.device();
            target.parts[3] = r.property();
            varim::BoundedArray<char>* fields[4] = {&target.name.facility, &target.name.location,
                                                    &target.name.device, &target.name.property};
            for (int i = 0; i < 4; ++i)
                *fields[i] = {static_cast<std::uint32_t>(target.parts[i].size() + 1), target.parts[i].data()};
        }
        req = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::req);
        req->set(zmq::sockopt::linger, 0);
        req->connect("tcp://127.0.0.1:" + std::to_string(e.server.port()));
        if (rpc_error.empty()) {
            raw_rpc = clnt_create("127.0.0.1", varim::test::rpc_server::options.program,
                                  varim::rpc_program_version_current, "tcp");
            if (raw_rpc == nullptr) {
                rpc_error = "clnt_create failed";
            } else {
                auth_destroy(raw_rpc->cl_auth);
                raw_rpc->cl_auth = authvarim_create_default();
            }
        }
    }

    const Target* target(benchmark::State& state, Transport t, Large v) const
    {
        if (t == Transport::rpc && !rpc_error.empty()) {
            state.SkipWithError(rpc_error.c_str());
            return nullptr;
        }
        return &targets[t == Transport::zmq ? 0 : 1][static_cast<int>(v)];
    }
};

LargeReads& large_reads()
{
    static LargeReads* l = new LargeReads;  // its server thread lives until exit
    return *l;
}

// The page faults of the process per iteration, as a counter: a read of the
// size of the last one should find its memory mapped.
class FaultCount {
public:
    FaultCount() { getrusage(RUSAGE_SELF, &start_); }
    void report(benchmark::State& state) const
    {
        rusage now{};
        getrusage(RUSAGE_SELF, &now);
        const long faults = now.ru_minflt + now.ru_majflt - start_.ru_minflt - start_.ru_majflt;
        state.counters["faults_per_read"] =
            static_cast<double>(faults) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    }

private:
    rusage start_{};
};

const void* bytes_of(const varim::EqData& value, Large v)
{
    switch (v) {
        case Large::floats:
            return value.get_float_array();
        case Large::doubles:
            return value.get_double_array();
        case Large::image: {
            unsigned char* pixels = nullptr;
            value.get_image(&pixels, nullptr, nullptr);
            return pixels;
        }
    }
    return nullptr;
}

void BM_pyvarim_read(benchmark::State& state, Transport t, Large v)
{
    const LargeReads::Target* target = large_reads().target(state, t, v);
    if (target == nullptr) return;
    const FaultCount faults;
    call_python(state, environment().read, target->args);
    faults.report(state);
}

// The same read without the Python layer, plus one memcpy of the bytes.
void BM_eq_call_read_and_memcpy(benchmark::State& state, Transport t, Large v)
{
    const LargeReads::Target* target = large_reads().target(state, t, v);
    if (target == nullptr) return;
    varim::EqCall call;
    varim::EqData input, output;
    std::vector<char> copy(target->bytes);
    const FaultCount faults;
    for (auto _ : state) {
        varim::EqAdr address(target->address);
        const void* bytes = call.get(&address, &input, &output) == 0 ? bytes_of(output, v) : nullptr;
        if (bytes == nullptr) {
            state.SkipWithError("EqCall::get failed");
            break;
        }
        std::memcpy(copy.data(), bytes, target->bytes);
        benchmark::DoNotOptimize(copy.data());
    }
    faults.report(state);
}

// The raw transport receiving the same bytes.
void BM_raw_transport_read(benchmark::State& state, Transport t, Large v)
{
    LargeReads& l = large_reads();
    const LargeReads::Target* target = l.target(state, t, v);
    if (target == nullptr) return;
    const FaultCount faults;
    if (t == Transport::zmq) {
        for (auto _ : state) {
            l.req->send(zmq::buffer(target->header), zmq::send_flags::sndmore);
            l.req->send(zmq::buffer(l.empty_value), zmq::send_flags::none);
            std::vector<zmq::message_t> frames;
            if (!zmq::recv_multipart(*l.req, std::back_inserter(frames)) || frames.size() != 2 ||
                frames[1].size() < target->bytes) {
                state.SkipWithError("raw request failed");
                break;
            }
            benchmark::DoNotOptimize(frames[1].data());
        }
    } else {
        EqDataBlock input{};
        param_block parameters{const_cast<EqNameString*>(&target->name), &input};
        const timeval timeout{3, 500000};
        for (auto _ : state) {
            res_block result{};
            const clnt_stat status =
                clnt_call(l.raw_rpc, varim::rpc_procedure_get, reinterpret_cast<xdrproc_t>(xdr_param_block),
                          reinterpret_cast<char*>(&parameters), reinterpret_cast<xdrproc_t>(xdr_res_block),
                          reinterpret_cast<char*>(&result), timeout);
            const bool ok = status == RPC_SUCCESS && result.data.error == 0 && result.data.data.type != DATA_NULL;
            xdr_free(reinterpret_cast<xdrproc_t>(xdr_res_block), reinterpret_cast<char*>(&result));
            if (!ok) {
                state.SkipWithError("raw call failed");
                break;
            }
        }
    }
    faults.report(state);
}

}  // namespace

// Large reads run long enough for a steady state: the first reads map the
// memory that later ones reuse.
#define VARIM_LARGE_TIMES "/min_time:1.000/min_warmup_time:0.200/real_time"
#define VARIM_LARGE_READS(kind, transport, value)                                                          \
    BENCHMARK_CAPTURE(BM_raw_transport_read, kind, Transport::transport, Large::value)                     \
        ->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0)->MinWarmUpTime(0.2);                  \
    BENCHMARK_CAPTURE(BM_eq_call_read_and_memcpy, kind, Transport::transport, Large::value)                \
        ->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0)->MinWarmUpTime(0.2);                  \
    BENCHMARK_CAPTURE(BM_pyvarim_read, kind, Transport::transport, Large::value)                           \
        ->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0)->MinWarmUpTime(0.2);                  \
    VARIM_BENCH_RATIO("BM_pyvarim_read/" #kind VARIM_LARGE_TIMES, "BM_eq_call_read_and_memcpy/" #kind VARIM_LARGE_TIMES, \
                      1.0);                                                                                 \
    VARIM_BENCH_RATIO("BM_pyvarim_read/" #kind VARIM_LARGE_TIMES, "BM_raw_transport_read/" #kind VARIM_LARGE_TIMES, 1.3)

VARIM_LARGE_READS(floats_zmq, zmq, floats);
VARIM_LARGE_READS(doubles_zmq, zmq, doubles);
VARIM_LARGE_READS(image_zmq, zmq, image);
VARIM_LARGE_READS(floats_rpc, rpc, floats);
VARIM_LARGE_READS(doubles_rpc, rpc, doubles);
VARIM_LARGE_READS(image_rpc, rpc, image);

BENCHMARK(BM_eq_call_get_int)->UseRealTime();
BENCHMARK(BM_pyvarim_read_int)->UseRealTime();
BENCHMARK(BM_eq_call_get_set_int)->UseRealTime();
BENCHMARK(BM_pyvarim_write_int)->UseRealTime();
BENCHMARK(BM_pyvarim_kosp_read)->UseRealTime();
BENCHMARK(BM_pyvarim_kosp_write)->UseRealTime();
BENCHMARK(BM_pyvarim_kosp_write_and_read)->UseRealTime();
BENCHMARK(BM_pyvarim_kosp_1MiB_and_exec_link)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_numpy_new_and_memcpy_floats);
BENCHMARK(BM_read_builder_floats);
BENCHMARK(BM_numpy_new_and_memcpy_image);
BENCHMARK(BM_read_builder_image);
BENCHMARK(BM_pyvarim_read_history_pages)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pyvarim_read_history_paged)->UseRealTime()->Unit(benchmark::kMillisecond);

VARIM_BENCH_RATIO("BM_pyvarim_read_int/real_time", "BM_eq_call_get_int/real_time", 1.3);
VARIM_BENCH_RATIO("BM_pyvarim_write_int/real_time", "BM_eq_call_get_set_int/real_time", 1.3);
VARIM_BENCH_PAIRED("BM_pyvarim_kosp_write_and_read/real_time", "write_per_read", 2.5);
VARIM_BENCH_PAIRED("BM_pyvarim_kosp_1MiB_and_exec_link/min_time:1.000/real_time", "module_per_link", 1.3);
VARIM_BENCH_RATIO("BM_read_builder_floats", "BM_numpy_new_and_memcpy_floats", 1.5);
VARIM_BENCH_RATIO("BM_read_builder_image", "BM_numpy_new_and_memcpy_image", 2.0);
VARIM_BENCH_RATIO("BM_pyvarim_read_history_paged/real_time", "BM_pyvarim_read_history_pages/real_time", 1.5);
// The module builds the client state as the program loads, and that reads
// the directory's address: kospdemo and the directory start here, and the
// benchmarks run in a child that finds them in its environment.
int main(int argc, char** argv)
{
    if (std::getenv(kosp_side_variable) != nullptr) return ::bench::run_main(argc, argv);
    int status = 1;
    {
        KospSide side;
        setenv(kosp_side_variable, side.error.c_str(), 1);
        const pid_t child = fork();
        if (child == 0) {
            execv("/proc/self/exe", argv);
            _exit(127);
        }
        if (child < 0 || waitpid(child, &status, 0) != child) status = 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
