// Feeds time texts to the time-text reader and log files (a rolled .bak and
// a current .log) to the reader of entries between two times.
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/timestamps.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const std::string& workDir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kosp_log_fuzz_XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        foregroundTTY = 0; // keep the debug output off the terminal
        setenv("TZ", "UTC", 1);
        return std::string(made);
    }();
    return dir;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)GetTimeStampFromString(text.c_str());
    (void)getTimeStampFromLogEntry(text.c_str());

    if (size < 3) return 0;
    // First byte: where the input splits into .bak and .log; second and
    // third: the start and stop minutes of the query on 05.03.24.
    const size_t split = 3 + (data[0] * (size - 3)) / 256;
    const std::string& dir = workDir();
    writeFile(dir + "/fuzz.bak", data + 3, split - 3);
    writeFile(dir + "/fuzz.log", data + split, size - split);
    const double day = 1709596800.0; // 05.03.24 00:00 UTC
    const double start = day + 36000 + data[1] * 30.0;
    const double stop = day + 36000 + data[2] * 30.0;
    char buffer[512];
    (void)readFecLogFileEx((dir + "/fuzz.log").c_str(), buffer, start, stop, sizeof buffer);
    return 0;
}
