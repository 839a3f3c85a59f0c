// Archiving one sample of the local history (open, write, close per sample)
// against a raw loop of open, pwrite and close of the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench_ratio.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/services/history/history_files.h"
#include "kosp/services/history/history_table.h"

using namespace kosp::history;

namespace {

std::string gDir;

void setUp()
{
    if (!gDir.empty()) return;
    char tmpl[] = "/tmp/kosp_history_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    gDir = std::string(tmpl) + "/";
    setenv("FEC_HOME", gDir.c_str(), 1);
    setenv("FEC_LOG", gDir.c_str(), 1);
    InitSystemMutexSet();
    SetHistoryFilesRepository(gDir.c_str());
    HistorySpecStruct spec{};
    spec.depthShort = 16;
    spec.depthLong = 1;
    addHistoryItem(0, "BENCH", "P", "D", nullptr, 1, kosp::FMT_DOUBLE, 1, &spec, 0);
    nHistoryRecords.store(1);
}

void BM_raw_open_pwrite_close(benchmark::State& state)
{
    setUp();
    const std::string path = gDir + "raw.bin";
    unlink(path.c_str());
    char bytes[24] = {};
    off_t at = 0;
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
        benchmark::DoNotOptimize(pwrite(fd, bytes, sizeof bytes, at));
        at += sizeof bytes;
        close(fd);
    }
    unlink(path.c_str());
}
BENCHMARK(BM_raw_open_pwrite_close)->Iterations(100000);

void BM_WriteRecordToLTS(benchmark::State& state)
{
    setUp();
    HstTblEntry* r = hstRecord(0);
    const std::string path = gDir + r->fileName;
    unlink(path.c_str());
    double t = 1.0e9;
    for (auto _ : state) {
        r->currentSlot = (r->currentSlot + 1) % r->depthShort;
        r->timeStamps[r->currentSlot] = t;
        t += 1;
        WriteRecordToLTS(r, 0, 0);
    }
    if (r->fileError != 0) state.SkipWithError("write failed");
    unlink(path.c_str());
}
BENCHMARK(BM_WriteRecordToLTS)->Iterations(100000);

} // namespace

VARIM_BENCH_RATIO("BM_WriteRecordToLTS/iterations:100000", "BM_raw_open_pwrite_close/iterations:100000", 1.3);
VARIM_BENCH_MAIN();
