// Feeds any bytes to the local history's readers: as a long-term file
// through the header, count and integrity readers (and the writer, which
// must not trust the header), as the data-pool file of a record on the
// standard set (written to and made again), and as both manifests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/services/history/history_files.h"
#include "kosp/services/history/history_maintenance.h"
#include "kosp/services/history/history_table.h"

using namespace kosp::history;
using kosp::FMT_FLOAT;
using kosp::FMT_STRING;

namespace {

std::string gDir;

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/tmp/kosp_history_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    gDir = std::string(tmpl) + "/";
    setenv("FEC_HOME", gDir.c_str(), 1);
    setenv("FEC_LOG", gDir.c_str(), 1);
    InitSystemMutexSet();
    mkdir((gDir + "FUZZ").c_str(), 0755);
    SetHistoryFilesRepository(gDir.c_str());
    HistorySpecStruct spec{};
    spec.depthShort = 2;
    spec.depthLong = 1;
    addHistoryItem(0, "FUZZ", "P", "D", nullptr, 1, FMT_FLOAT, 31, &spec, 0);
    // Two texts in a pool; its files are never sized to their capacity.
    addHistoryItem(1, "FUZZ", "T", "D", nullptr, 2, FMT_STRING, 32, &spec, 0);
    nHistoryRecords.store(2);
    stdFileSetProbe.store(1);
    HstTblEntry* t = hstRecord(1);
    t->useStdFiles = 1;
    t->currentSlot = 1;
    t->timeStamps[1] = 1000;
    auto* pool = static_cast<HstPoolEntry*>(t->samples);
    std::memcpy(pool[1].buffer, "body of a sample", 17);
    pool[1].used = 17;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HstTblEntry* r = hstRecord(0);
    const std::string file = gDir + "ts240305.1f";
    for (int standard = 0; standard < 2; ++standard) {
        writeFile(file, data, size);
        const int fd = open(file.c_str(), O_RDONLY);
        if (fd >= 0) {
            getFilePosition(fd, standard);
            const int64_t n = getNumberOfRecords(fd, 20, standard);
            // Never more whole records than the file holds.
            if (n > static_cast<int64_t>(size / 20)) std::abort();
            close(fd);
        }
        std::snprintf(r->fileName, sizeof r->fileName, "ts240305.1f");
        r->useStdFiles = standard;
        checkFileIntegrity(r);
        writeFile(file, data, size);
        const size_t before = size;
        WriteRecordToLTS(r, 1, 0);
        if (standard && r->fileError == 0) {
            // The writer stays inside a file of at least the header.
            FILE* f = std::fopen(file.c_str(), "rb");
            std::fseek(f, 0, SEEK_END);
            const long after = std::ftell(f);
            std::fclose(f);
            if (after > static_cast<long>(before < 16 ? 16 : before) + 40) std::abort();
        }
        unlink(file.c_str());
        unlink((file + ".defunct").c_str());
    }
    // The pool file of a standard record under a sound main file.
    HstTblEntry* t = hstRecord(1);
    const std::string main = gDir + "ts240305.20";
    const std::string pool = gDir + "td240305.20";
    const HstFileHeader fresh{0, 0, getFileRecordSize(t), 0};
    writeFile(main, reinterpret_cast<const uint8_t*>(&fresh), sizeof fresh);
    writeFile(pool, data, size);
    std::snprintf(t->fileName, sizeof t->fileName, "ts240305.20");
    t->lastArchivedTime = 0;
    WriteRecordToLTS(t, 0, 0);
    if (t->fileError == 0) {
        // The body goes behind what the header counts, never past the end.
        struct stat st{};
        if (stat(pool.c_str(), &st) != 0 || st.st_size > static_cast<off_t>((size < 16 ? 16 : size) + 17)) std::abort();
    }
    unlink(main.c_str());
    unlink(pool.c_str());
    // Made again as the current day's pair: the pool file's size and header
    // are read and mended.
    const time_t now = time(nullptr);
    struct tm today{};
    localtime_r(&now, &today);
    char name[32];
    makeHistoryFileName(name, "ts", today, 32);
    writeFile(gDir + name, reinterpret_cast<const uint8_t*>(&fresh), sizeof fresh);
    name[1] = 'd';
    writeFile(gDir + name, data, size);
    makeStandardFiles(1, 0, today.tm_mday);
    unlink((gDir + name).c_str());
    unlink((gDir + t->fileName).c_str());

    writeFile(gDir + "FUZZ/hstmf.csv", data, size);
    findRecordIndexInHstManifest("FUZZ", "P", "D", FMT_FLOAT, 1);
    writeFile(gDir + "historymf.csv", data, size);
    unlink((gDir + "historymf.csv.tmp").c_str());
    updateHstHomeManifest();
    return 0;
}
