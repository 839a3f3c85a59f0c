// The Python module's overhead, in an interpreter embedded here with the
// module built in, so that the module and the direct calls share one client
// state and one message-queue server:
//  - an INT read and write through pyvarim against the same EqCall calls
//    (a write is a get for the type and a set);
//  - the read builder of a 262144-element A_FLOAT against a new NumPy
//    array and one memcpy of the same bytes;
//  - the read builder of a 1920 x 1080 colour IMAGE against a new NumPy
//    array of its 6,220,800 bytes and one memcpy of the pixels;
//  - a paged history read of 100 pages of 8192 A_TS_DOUBLE points against
//    100 plain reads of one such page, from a generated history.

#include "pyvarim/numpy_api.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "pyvarim/builder.h"
#include "pyvarim/module.h"
#include "tests/fixtures/zmq/history_series.h"
#include "tests/fixtures/zmq/zmq_test_server.h"
#include "varim/transport/eq_call.h"

namespace {

constexpr int float_count = 262144;
constexpr int image_width = 1920;
constexpr int image_height = 1080;
constexpr int image_bytes = image_width * image_height * 3;
constexpr int history_pages = 100;
constexpr int history_page = 8192;

struct Environment {
    varim::test::ZmqTestServer server;
    std::string address;
    PyObject* read = nullptr;
    PyObject* write = nullptr;
    PyObject* read_args = nullptr;
    PyObject* write_args = nullptr;
    PyObject* history_args = nullptr;
    PyObject* paged_args = nullptr;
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

}  // namespace

BENCHMARK(BM_eq_call_get_int)->UseRealTime();
BENCHMARK(BM_pyvarim_read_int)->UseRealTime();
BENCHMARK(BM_eq_call_get_set_int)->UseRealTime();
BENCHMARK(BM_pyvarim_write_int)->UseRealTime();
BENCHMARK(BM_numpy_new_and_memcpy_floats);
BENCHMARK(BM_read_builder_floats);
BENCHMARK(BM_numpy_new_and_memcpy_image);
BENCHMARK(BM_read_builder_image);
BENCHMARK(BM_pyvarim_read_history_pages)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pyvarim_read_history_paged)->UseRealTime()->Unit(benchmark::kMillisecond);

VARIM_BENCH_RATIO("BM_pyvarim_read_int/real_time", "BM_eq_call_get_int/real_time", 1.3);
VARIM_BENCH_RATIO("BM_pyvarim_write_int/real_time", "BM_eq_call_get_set_int/real_time", 1.3);
VARIM_BENCH_RATIO("BM_read_builder_floats", "BM_numpy_new_and_memcpy_floats", 1.5);
VARIM_BENCH_RATIO("BM_read_builder_image", "BM_numpy_new_and_memcpy_image", 2.0);
VARIM_BENCH_RATIO("BM_pyvarim_read_history_paged/real_time", "BM_pyvarim_read_history_pages/real_time", 1.5);
VARIM_BENCH_MAIN();
