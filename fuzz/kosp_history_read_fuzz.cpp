// Feeds any bytes to the local history's reads: as appended (ta), standard
// (ts), minimal (ar), points-of-interest (pi) and data-pool (td) day files,
// of number, structure, text, spectrum and image records, through the
// range, count, snapshot and last-value reads and the time search, and as
// the input of a .HIST call in every input format.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/services/history/history_files.h"
#include "kosp/services/history/history_queries.h"
#include "kosp/services/history/history_read.h"
#include "kosp/services/history/history_table.h"

using namespace kosp::history;
using namespace kosp;

namespace {

std::string gDir;
constexpr double kNoon = 1709640000.0;   // 2024-03-05 12:00:00 UTC
time_t fixedDay() { return static_cast<time_t>(kNoon) + 3600; }

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

void readAll(int slot, const char* property, const char* fileName)
{
    std::vector<char> out(64 * 40);
    const int formats[] = {FMT_DBLDBL, FMT_FLOAT, FMT_NAME64DBL, FMT_HISTORY};
    for (int f : formats) {
        const char* carried = f == FMT_HISTORY ? "FLOAT" : nullptr;
        HistoryRequest q{"FUZZ", property, "D", 0, 0, 0};
        HistoryRange g{kNoon - 7200, kNoon + 1800, 0, 0, 0, 0, 0};
        const int n = getLTSData(&q, &g, out.data(), f, carried, 16);
        if (n > 16 && f != FMT_HISTORY) std::abort();
        q = {"FUZZ", property, "D", 0, 0, 0};
        g = {kNoon - 7200, kNoon + 1800, 0, 0, 0, 0, 0};
        if (getLTSData(&q, &g, out.data(), f, carried, 1) < -200) std::abort();
        q = {"FUZZ", property, "D", 0, 0, 3};
        g = {kNoon - 100, kNoon - 100, 0, 0, 0, 0, 0};
        getLTSData(&q, &g, out.data(), f, carried, 16);
        q = {"FUZZ", property, "D", 0, 0, -1};
        g = {kNoon - 7200, kNoon + 1800, -1, 1, 5, 500, 1};
        getLTSData(&q, &g, out.data(), f, carried, 16);
    }
    HistoryRequest q{"FUZZ", property, "D", 0, 0, 0};
    HistoryRange g{kNoon - 7200, kNoon + 1800, 0, 0, 0, 0, 0};
    const int n = loadLTSData(slot, fileName, &q, &g, out.data(), FMT_HISTORY, "STRING", static_cast<int>(out.size()));
    if (n > static_cast<int>(out.size())) std::abort();
    // A snapshot of a sample's texts stays within its count of bytes.
    q = {"FUZZ", property, "D", 0, 0, 0};
    g = {kNoon - 100, kNoon - 100, 0, 0, 0, 0, 0};
    if (loadLTSData(slot, fileName, &q, &g, out.data(), FMT_STRING, nullptr, 40) > 40) std::abort();
    locateRecordFromLTS((gDir + fileName).c_str(), static_cast<int>(gDir.size()), slot, kNoon);
    getLastLTSData(slot, 0, out.data(), FMT_DOUBLE, 4);
}

// Reads of a structure record: whole structures over the range, one in a
// snapshot, and a member as numbers; never past the count.
void readStructures(int slot, const char* fileName)
{
    constexpr int kWire = 12;   // FzPair: int32 a, double b
    std::vector<char> out(kWire * 16 + 8, '#');
    HistoryRequest q{"FUZZ", "T", "D", 1, 0, 0};
    HistoryRange g{kNoon - 7200, kNoon + 1800, 0, 0, 0, 0, 0};
    int n = getLTSData(&q, &g, out.data(), FMT_STRUCT, "FzPair", 16);
    if (n > 16 || out[kWire * 16] != '#') std::abort();
    q = {"FUZZ", "T", "D", 0, 0, 0};
    g = {kNoon - 100, kNoon - 100, 0, 0, 0, 0, 0};
    n = getLTSData(&q, &g, out.data(), FMT_STRUCT, "FzPair", 2);
    if (n > 2 || out[kWire * 16] != '#') std::abort();
    q = {"FUZZ", "T", "D", 1, 1, 0};
    g = {kNoon - 7200, kNoon + 1800, 0, 0, 0, 0, 0};
    n = getLTSData(&q, &g, out.data(), FMT_DOUBLE, nullptr, 16);
    if (n > 16 || out[kWire * 16] != '#') std::abort();
    readAll(slot, "T", fileName);
}

// A snapshot of a pool record with a header (IMAGE, GSPECTRUM) stays
// within its header and count of body elements.
void snapshotPool(int slot, const char* property, const char* fileName, int format)
{
    const int header = GetFormatHeaderSize(format), element = GetFormatSize(format);
    constexpr int kCount = 20;
    std::vector<char> out(static_cast<size_t>(header + element * kCount + 8), '#');
    for (double at : {kNoon - 100, kNoon - 7200}) {
        HistoryRequest q{"FUZZ", property, "D", 0, 0, 0};
        HistoryRange g{at, at, 0, 0, 0, 0, 0};
        const int n = loadLTSData(slot, fileName, &q, &g, out.data(), format, nullptr, kCount);
        if (n > kCount || out[static_cast<size_t>(header + element * kCount)] != '#') std::abort();
    }
    readAll(slot, property, fileName);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/tmp/kosp_history_read_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    gDir = std::string(tmpl) + "/";
    setenv("FEC_HOME", gDir.c_str(), 1);
    setenv("FEC_LOG", gDir.c_str(), 1);
    setenv("TZ", "UTC", 1);
    InitSystemMutexSet();
    SetHistoryFilesRepository(gDir.c_str());
    kosp::history::detail::setHistoryClock(fixedDay);
    HistorySpecStruct spec{};
    spec.pollingRate = 1000;
    spec.archiveRate = 1000;
    spec.depthShort = 2;
    spec.depthLong = 1;
    addHistoryItem(0, "FUZZ", "P", "D", nullptr, 1, FMT_FLOAT, 31, &spec, 0);
    addHistoryItem(1, "FUZZ", "S", "D", nullptr, 4, FMT_STRING, 32, &spec, 0);
    // A structure whose host record is padded beyond its wire size.
    if (AddFieldToStruct("FzPair", 0, 1, FMT_INT32, "a") != 0 || AddFieldToStruct("FzPair", 8, 1, FMT_DOUBLE, "b") != 0 ||
        SealTaggedStruct("FzPair", 16, 1) != 0)
        std::abort();
    addHistoryItem(2, "FUZZ", "T", "D", "FzPair", 2, FMT_STRUCT, 33, &spec, 0);
    addHistoryItem(3, "FUZZ", "G", "D", nullptr, 8, FMT_GSPECTRUM, 34, &spec, 0);
    addHistoryItem(4, "FUZZ", "I", "D", nullptr, 64, FMT_IMAGE, 35, &spec, 0);
    nHistoryRecords.store(5);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HstTblEntry* r = hstRecord(0);
    // Appended, standard (falling back to appended), points of interest.
    r->useStdFiles = 0;
    writeFile(gDir + "ta240305.1f", data, size);
    readAll(0, "P", "ta240305.1f");
    writeFile(gDir + "pi240305.1f", data, size);
    readAll(0, "P", "pi240305.1f");
    unlink((gDir + "ta240305.1f").c_str());
    unlink((gDir + "pi240305.1f").c_str());
    r->useStdFiles = 1;
    writeFile(gDir + "ts240305.1f", data, size);
    readAll(0, "P", "ts240305.1f");
    unlink((gDir + "ts240305.1f").c_str());
    r->useStdFiles = 0;
    // Minimal storage: 4-byte times.
    useMinimalStorage.store(1);
    writeFile(gDir + "ar240305.1f", data, size);
    readAll(0, "P", "ar240305.1f");
    unlink((gDir + "ar240305.1f").c_str());
    useMinimalStorage.store(0);
    // A data-pool record: references in the main file, bodies in td.
    const size_t half = size / 2;
    writeFile(gDir + "ta240305.20", data, half);
    writeFile(gDir + "td240305.20", data + half, size - half);
    readAll(1, "S", "ta240305.20");
    unlink((gDir + "ta240305.20").c_str());
    unlink((gDir + "td240305.20").c_str());
    // A structure record.
    writeFile(gDir + "ta240305.21", data, size);
    readStructures(2, "ta240305.21");
    unlink((gDir + "ta240305.21").c_str());
    // Pool records with a header: a spectrum and an image.
    for (int k : {3, 4}) {
        char name[16], pool[16];
        std::snprintf(name, sizeof name, "ta240305.%x", 31 + k);
        std::snprintf(pool, sizeof pool, "td240305.%x", 31 + k);
        writeFile(gDir + name, data, half);
        writeFile(gDir + pool, data + half, size - half);
        snapshotPool(k, k == 3 ? "G" : "I", name, k == 3 ? FMT_GSPECTRUM : FMT_IMAGE);
        unlink((gDir + name).c_str());
        unlink((gDir + pool).c_str());
    }

    // The bytes as .HIST input.
    if (size >= 2) {
        const int formats[] = {FMT_DOUBLE, FMT_INT32, FMT_WINDOW, FMT_IIFF, FMT_CHAR, FMT_STRING, FMT_KEYVALUE};
        const int format = formats[data[0] % 7];
        std::vector<char> input(data + 2, data + size);
        input.resize(input.size() + 16, 0);
        const int bytes = static_cast<int>(size - 2);
        const int unit = GetFormatSize(format) > 0 ? GetFormatSize(format) : 1;
        server::ClnTblEntry client{};
        server::ContractConsumer consumer{};
        consumer.client = &client;
        consumer.mode = 1;
        server::ContractListEntry c{};
        c.consumers = &consumer;
        c.nconsumers = 1;
        std::memcpy(c.c.eqm, "FUZZ", 4);
        std::memcpy(c.c.property, "P.HIST", 6);
        std::memcpy(c.c.device, "D", 1);
        c.c.formatIn = static_cast<uint8_t>(format % 256);
        c.c.sizeIn = format == FMT_STRING || format == FMT_KEYVALUE || format == FMT_CHAR ? bytes : bytes / unit;
        c.inputBytes = bytes;
        std::snprintf(c.c.tagIn, sizeof c.c.tagIn, "%d", data[1]);
        c.c.formatOut = static_cast<uint8_t>(FMT_DBLDBL % 256);
        c.c.sizeOut = 8;
        c.returnedSize = 8;
        std::vector<char> out(16 * 8);
        HISTQueryFunction(&c, input.data(), out.data());
        if (c.returnedSize > 8) std::abort();
    }
    return 0;
}
