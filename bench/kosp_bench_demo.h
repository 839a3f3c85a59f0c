#pragma once
// kospdemo as a process of a benchmark: on a free port offset of loopback,
// its homes, cache and log directory one temporary directory, stopped at
// the end. Needs KOSPDEMO_PATH.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kosp_bench_net.h"

extern char** environ;

namespace kosp::bench {

inline bool portFree(int type, int port)
{
    const int s = socket(AF_INET, type, 0);
    const sockaddr_in a = loopback(static_cast<uint16_t>(port));
    const bool ok = bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

struct DemoProcess {
    std::string home;
    pid_t pid = -1;
    int offset = 0;
    std::string error;   // empty once the demo said it is ready

    // prepare puts what the demo should find into its home before it starts;
    // environment adds variables (the process's own are kept).
    template <typename Prepare>
    DemoProcess(const char* fecName, int firstOffset, std::vector<std::pair<std::string, std::string>> environment,
                Prepare prepare)
    {
        char dir[] = "/tmp/kosp-bench-demo-XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        home = dir;
        offset = firstOffset + getpid() % 997;
        while (!portFree(SOCK_DGRAM, 9003 + offset) || !portFree(SOCK_STREAM, 8503 + offset) ||
               !portFree(SOCK_STREAM, 10003 + offset))
            offset += 97;
        for (const char* name : {"KOSP_HOME", "KOSP_CACHE", "FEC_HOME", "FEC_LOG"}) setenv(name, dir, 1);
        setenv("KOSP_STANDALONE", "TRUE", 1);
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        prepare(home);
        const std::string out = home + "/server.out";
        std::string offsetText = std::to_string(offset);
        std::string name = fecName;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char* argv[] = {const_cast<char*>("kospdemo"), name.data(), const_cast<char*>("DEMO"), offsetText.data(),
                        nullptr};
        if (posix_spawn(&pid, KOSPDEMO_PATH, &actions, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        bool ready = false;
        for (int i = 0; i < 600 && !ready && pid > 0; ++i) {
            std::ifstream said(out);
            ready = std::string(std::istreambuf_iterator<char>(said), {}).find("ready") != std::string::npos;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ready) error = "kospdemo did not start";
    }
    ~DemoProcess()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(home);
    }
};

} // namespace kosp::bench
