// A kosp log entry against a raw open, append and close of the same line.
#include "bench_ratio.h"

#include "kosp/runtime/logs.h"
#include "kosp/runtime/settings.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const std::string& workDir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kosp_log_bench_XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        setenv("FEC_HOME", made, 1);
        setenv("FEC_LOG", made, 1);
        return std::string(made);
    }();
    return dir;
}

const std::string kMessage(100, 'm');

void BM_raw_append(benchmark::State& state)
{
    const std::string path = workDir() + "/raw.log";
    // The same length as a log line: time text, process name, level, text.
    const std::string line = "14.12.26 21:00:00.000 CET[BENCHSRV][INFO] " + kMessage + "\n";
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "a");
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_raw_append);

void BM_feclogEx(benchmark::State& state)
{
    workDir();
    SetRunAsServer();
    SetFecName("BENCHSRV");
    SetFeclogDepth(1 << 20); // no roll during the run, as for the baseline
    for (auto _ : state) feclogEx(0, "%s", kMessage.c_str());
    std::remove((workDir() + "/fec.log").c_str());
}
BENCHMARK(BM_feclogEx);

} // namespace

VARIM_BENCH_RATIO("BM_feclogEx", "BM_raw_append", 1.5);
VARIM_BENCH_MAIN();
