// CPU time that a client spends on its calls: the calling thread's and that
// of the connection threads ("clnt_dev") of this process, which spin or
// sleep while they wait. Servers running in the same process are not
// counted.
#pragma once

#include <dirent.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

// Seconds on a processor of the threads of this process with that name.
inline double named_threads_cpu_seconds(const char* name)
{
    double total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        char comm[64] = {};
        if (FILE* f = std::fopen((dir + "/comm").c_str(), "r")) {
            if (std::fgets(comm, sizeof comm, f) == nullptr) comm[0] = 0;
            std::fclose(f);
        }
        comm[std::strcspn(comm, "\n")] = 0;
        if (std::strcmp(comm, name) != 0) continue;
        // The first field: nanoseconds on a processor.
        if (FILE* f = std::fopen((dir + "/schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1) total += static_cast<double>(ns) / 1e9;
            std::fclose(f);
        }
    }
    closedir(tasks);
    return total;
}

inline double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Seconds on a processor of every thread of this process.
inline double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Client CPU so far: the calling thread and the connection threads.
inline double client_cpu_seconds() { return thread_cpu_seconds() + named_threads_cpu_seconds("clnt_dev"); }

// Measures the client CPU of a benchmark's loop: construct before the loop,
// report(state) after it sets the counter "client_cpu_us" per iteration.
class ClientCpu {
public:
    ClientCpu() : start_(client_cpu_seconds()) {}
    template <typename State>
    void report(State& state) const
    {
        if (state.iterations() == 0) return;
        state.counters["client_cpu_us"] =
            (client_cpu_seconds() - start_) * 1e6 / static_cast<double>(state.iterations());
    }

private:
    double start_;
};

}  // namespace bench
