// Archiving one sample of the local history (open, write, close per sample)
// against a raw loop of open, pwrite and close of the same bytes; a read of
// 100,000 (value, time) points from a day file against one raw read of its
// bytes; and the recording pass of 1,000 records polled every 100 ms for 30
// s (its share of the 100 ms, and whether every reading reached the ring and
// the day file).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/services/history/history_files.h"
#include "kosp/services/history/history_queries.h"
#include "kosp/services/history/history_recording.h"
#include "kosp/services/history/history_table.h"
#include "kosp/server/model/registration.h"

using namespace kosp::history;

namespace {

// Empty until setUp has run, which is how setUp knows its work is done. It ends in a slash, so
// file names are appended directly.
std::string gDir;

// Each benchmark reaches this first, directly or through setUpDayFile, so any one can run alone
// under a filter. Only the first call creates the directory and fills record 0; running it again
// would reset the record count to 1.
void setUp()
{
    if (!gDir.empty()) return;
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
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
    // The size of one DOUBLE sample on disk, as setUpDayFile lays it out.
    char bytes[24] = {};
    off_t at = 0;
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
        benchmark::DoNotOptimize(pwrite(fd, bytes, sizeof bytes, at));
        // The offset tracks the file size, because the file is removed first and grows by 24 bytes
        // a turn. The write therefore lands at the end whether O_APPEND or the offset decides.
        at += sizeof bytes;
        close(fd);
    }
    unlink(path.c_str());
}
// The count is fixed, and equal to that of BM_WriteRecordToLTS, so both append the same number of
// samples. It also becomes part of the name used in the ratio below.
BENCHMARK(BM_raw_open_pwrite_close)->Iterations(100000);

void BM_WriteRecordToLTS(benchmark::State& state)
{
    setUp();
    HstTblEntry* r = hstRecord(0);
    const std::string path = gDir + r->fileName;
    unlink(path.c_str());
    double t = 1.0e9;
    for (auto _ : state) {
        // Steps the ring as a recording would, wrapping from slot 15 to 0, and stamps the slot
        // before the write. Each time is one second later than the last, so samples stay in order.
        r->currentSlot = (r->currentSlot + 1) % r->depthShort;
        r->timeStamps[r->currentSlot] = t;
        t += 1;
        WriteRecordToLTS(r, 0, 0);
    }
    if (r->fileError != 0) state.SkipWithError("write failed");
    unlink(path.c_str());
}
BENCHMARK(BM_WriteRecordToLTS)->Iterations(100000);

// A day file of yesterday: 100,000 DOUBLE samples, two a second.
constexpr int kPoints = 100000;
double gYesterday = 0;
std::string gDayFile;

void setUpDayFile()
{
    setUp();
    if (!gDayFile.empty()) return;
    HistorySpecStruct spec{};
    spec.pollingRate = 1000;
    spec.depthShort = 16;
    spec.depthLong = 2;
    addHistoryItem(1, "BENCH", "Q", "D", nullptr, 1, kosp::FMT_DOUBLE, 2, &spec, 0);
    nHistoryRecords.store(2);
    // Going back 86400 seconds gives a moment in the previous day; clearing the clock fields and
    // calling mktime turns it into local midnight, the base for all sample times.
    time_t now = std::time(nullptr) - 86400;
    struct tm day{};
    localtime_r(&now, &day);
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    gYesterday = static_cast<double>(mktime(&day));
    char name[32];
    makeHistoryFileName(name, "ta", day, 2);
    gDayFile = gDir + name;
    std::vector<char> bytes(static_cast<size_t>(kPoints) * 24);
    for (int i = 0; i < kPoints; ++i) {
        // Sample i starts at byte 24 * i, with its time at offset 0 and its value at 16; the 8
        // bytes between stay zero. For i = 3 the time is midnight + 1.5 s at byte 72 and the value
        // 3.0 is at byte 88. The last sample falls 49,999.5 s after midnight, still within the
        // day.
        const double t = gYesterday + i * 0.5, v = i;
        std::memcpy(&bytes[static_cast<size_t>(i) * 24], &t, 8);
        std::memcpy(&bytes[static_cast<size_t>(i) * 24 + 16], &v, 8);
    }
    const int fd = open(gDayFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    close(fd);
}

void BM_raw_read_day_file(benchmark::State& state)
{
    setUpDayFile();
    std::vector<char> bytes(static_cast<size_t>(kPoints) * 24);
    for (auto _ : state) {
        const int fd = open(gDayFile.c_str(), O_RDONLY);
        benchmark::DoNotOptimize(pread(fd, bytes.data(), bytes.size(), 0));
        close(fd);
    }
}
BENCHMARK(BM_raw_read_day_file);

void BM_GetLocalHistoryData(benchmark::State& state)
{
    setUpDayFile();
    // One FMT_DBLDBL element is a (time, value) pair, so kPoints elements need twice as many
    // doubles.
    std::vector<double> out(2 * static_cast<size_t>(kPoints));
    const double range[2] = {gYesterday, gYesterday + 86399};
    for (auto _ : state) {
        // Rebuilt each turn because elementCount goes in as the capacity and is read back as the
        // number of points returned. A short read fails the benchmark, as it would otherwise look
        // fast.
        DTYPE o{};
        o.elementCount = kPoints;
        o.format = kosp::FMT_DBLDBL;
        o.data = out.data();
        DTYPE in{};
        in.elementCount = 2;
        in.format = kosp::FMT_DOUBLE;
        in.data = const_cast<double*>(range);
        if (GetLocalHistoryData("BENCH", "Q.HIST", "D", &o, &in) != 0 || o.elementCount != kPoints)
            state.SkipWithError("read failed");
    }
}
BENCHMARK(BM_GetLocalHistoryData);

// --- The pass over 1,000 records ---
std::atomic<int> gReadings{0};
std::atomic<int> gReadingsOf[1000];

// Skips the leading P of the property name to find the record number and counts the reading for
// it. The value comes from one counter shared by all records, so no two readings are equal and
// none can pass for unchanged.
int changingEqm(const char*, const char* property, DTYPE* out, DTYPE*, short, void*)
{
    const int i = std::atoi(property + 1);
    if (i >= 0 && i < 1000) gReadingsOf[i].fetch_add(1);
    const double v = gReadings.fetch_add(1);
    if (out != nullptr && out->data != nullptr) std::memcpy(out->data, &v, 8);
    return 0;
}

void BM_pass_1000_records_100ms(benchmark::State& state)
{
    setUp();
    constexpr int kRecords = 1000;
    kosp::server::RegisterEquipmentModule("PASSX", "PASSEQ", 1, changingEqm, nullptr, nullptr, 0, nullptr);
    for (int i = 0; i < kRecords; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "P%d", i);
        kosp::server::RegisterProperty("PASSEQ", name, 1, kosp::FMT_DOUBLE, 1, "changing");
    }
    // Raised before the appends, with 10 to spare for the records the other set-up functions add.
    SetMaximumHistoryTableRecords(kRecords + 10);
    for (int i = 0; i < kRecords; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "P%d", i);
        HistorySpecStruct spec{};
        spec.pollingRate = 100;
        spec.archiveRate = 100;
        // At one sample per 100 ms, 600 slots hold 60 s, twice the length of the run.
        spec.depthShort = 600;
        spec.depthLong = 1;
        spec.heartbeat = 0;
        AppendHistoryInformation("PASSEQ", name, "#0", 1, kosp::FMT_DOUBLE, 1000 + i, &spec);
    }
    // The new records are the last kRecords in the table, so the first index depends on what ran
    // before: 1 after setUp alone, 2 after setUpDayFile.
    const int first = nHistoryRecords.load() - kRecords;
    double passSeconds = 0;
    int passes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
            const auto t0 = std::chrono::steady_clock::now();
            historyCycle(0);
            passSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            ++passes;
            // The deadline advances from the previous deadline, not from the end of the pass, so
            // pass time does not stretch the period. After a pass longer than 100 ms, sleep_until
            // returns at once and the loop catches up.
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
    }
    // Every reading is in the ring (newest time) and in the day file.
    int64_t lost = 0;
    for (int i = first; i < first + kRecords; ++i) {
        HstTblEntry* r = hstRecord(i);
        const int fd = open((gDir + r->fileName).c_str(), O_RDONLY);
        const off_t bytes = fd >= 0 ? lseek(fd, 0, SEEK_END) : 0;
        if (fd >= 0) close(fd);
        const int64_t inFile = bytes / 24;
        const int64_t readings = gReadingsOf[i - first].load();
        // One reading missing from the file is tolerated. With 300 readings, 299 samples count as
        // no loss, but 298 add 2. A file that cannot be opened counts as holding none.
        if (inFile + 1 < readings) lost += readings - inFile;
    }
    state.counters["passes"] = passes;
    // Mean pass time over the period: passes averaging 5 ms give 0.05.
    state.counters["pass_share_of_100ms"] = passes > 0 ? passSeconds / passes / 0.1 : 0;
    state.counters["samples_lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_pass_1000_records_100ms)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

VARIM_BENCH_RATIO("BM_GetLocalHistoryData", "BM_raw_read_day_file", 5.0);
// The library appends the fixed iteration count to the name, so the suffix must change along with
// the Iterations calls above.
VARIM_BENCH_RATIO("BM_WriteRecordToLTS/iterations:100000", "BM_raw_open_pwrite_close/iterations:100000", 1.3);
VARIM_BENCH_MAIN();
