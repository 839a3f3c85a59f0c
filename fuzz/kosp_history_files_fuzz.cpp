// Feeds any bytes to the local history's readers: as a long-term file
// through the header, count and integrity readers (and the writer, which
// must not trust the header), and as both manifests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/services/history/history_files.h"
#include "kosp/services/history/history_maintenance.h"
#include "kosp/services/history/history_table.h"

using namespace kosp::history;
using kosp::FMT_FLOAT;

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
    nHistoryRecords.store(1);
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
    writeFile(gDir + "FUZZ/hstmf.csv", data, size);
    findRecordIndexInHstManifest("FUZZ", "P", "D", FMT_FLOAT, 1);
    writeFile(gDir + "historymf.csv", data, size);
    unlink((gDir + "historymf.csv.tmp").c_str());
    updateHstHomeManifest();
    return 0;
}
