// A text file of the server read remotely: SRVLOGFILE of a 32,000-byte file
// of the log directory as char, over TCP on loopback from a kospdemo
// process, against a raw TCP exchange of the same request and answer sizes
// with a responder thread of this process.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "kosp_bench_net.h"
#include "kosp/net/headers.h"
#include "kosp/runtime/formats.h"

extern char** environ;

namespace {

constexpr int kFileBytes = 32000;
constexpr const char* kFileName = "bench32k.txt";   // an even length keeps the block even

bool portFree(int type, int port)
{
    const int s = socket(AF_INET, type, 0);
    const sockaddr_in a = kosp::bench::loopback(static_cast<uint16_t>(port));
    const bool ok = bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A level-7 read of SRVLOGFILE in char, the file named by a char input.
std::vector<char> logFileRequest()
{
    const int inputBytes = static_cast<int>(std::strlen(kFileName));
    LinkRequestFields l{};
    l.maxChunk = 1400;
    l.numBlks = 1;
    l.blkNum = 1;
    l.mode = 1;
    l.pollRate = 1000;
    l.starttime = 1;
    l.sizeIn = inputBytes;
    l.sizeOut = kFileBytes;
    l.access = 1;
    l.formatIn = kosp::FMT_CHAR;
    l.formatOut = kosp::FMT_CHAR;
    std::strcpy(l.prpName, "SRVLOGFILE");
    std::strcpy(l.devName, "DEV0");
    std::vector<char> p(48 + 212 + static_cast<size_t>(inputBytes));
    prepOutgoingRequestHdr(7, static_cast<int>(p.size()), 1, "BENCH", "BENCH", p.data());
    prepOutgoingSubRequestHdr(7, &l, "DEMEQM", inputBytes, 1, p.data() + 48);
    std::memcpy(p.data() + 48 + 212, kFileName, static_cast<size_t>(inputBytes));
    return p;
}

// kospdemo on a free port offset, its home (also its log directory) a
// temporary directory holding the file; the access rule lets base names be
// read.
struct Demo {
    std::string home;
    pid_t pid = -1;
    int offset = 0;
    std::string error;

    Demo()
    {
        char dir[] = "/tmp/kosp-bench-logfile-XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        home = dir;
        offset = 23000 + getpid() % 991;
        while (!portFree(SOCK_DGRAM, 9003 + offset) || !portFree(SOCK_STREAM, 8503 + offset) ||
               !portFree(SOCK_STREAM, 10003 + offset))
            offset += 89;
        std::string text;
        for (int i = 0; text.size() < kFileBytes; ++i) text += "line " + std::to_string(i) + " of the benchmark file\n";
        text.resize(kFileBytes);
        std::ofstream(home + "/" + kFileName) << text;
        for (const char* name : {"KOSP_HOME", "KOSP_CACHE", "FEC_HOME", "FEC_LOG"}) setenv(name, dir, 1);
        setenv("KOSP_STANDALONE", "TRUE", 1);
        setenv("FEC_FILES_ALLOW_SCAN", "TRUE", 1);
        const std::string out = home + "/server.out";
        std::string offsetText = std::to_string(offset);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char* argv[] = {const_cast<char*>("kospdemo"), const_cast<char*>("BENCHFEC"), const_cast<char*>("DEMO"),
                        offsetText.data(), nullptr};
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
    ~Demo()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(home);
    }
};

Demo& demo()
{
    static Demo d;
    return d;
}

int connectTo(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = kosp::bench::loopback(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(s);
        return -1;
    }
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

bool readAll(int s, char* to, size_t bytes)
{
    for (size_t got = 0; got < bytes;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return false;
        const ssize_t n = recv(s, to + got, bytes - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// One kosp answer of the stream: its header, then the rest of its size.
size_t readAnswer(int s, std::vector<char>& buffer)
{
    RspHdrStruct h{};
    if (!readAll(s, buffer.data(), sizeof h)) return 0;
    std::memcpy(&h, buffer.data(), sizeof h);
    if (h.totalSizeBytes < sizeof h || h.totalSizeBytes > buffer.size()) return 0;
    if (!readAll(s, buffer.data() + sizeof h, h.totalSizeBytes - sizeof h)) return 0;
    return h.totalSizeBytes;
}

// The size of the demo's answer, measured once; 0 when it did not come.
size_t gAnswerBytes = 0;

void BM_kosp_srvlogfile_32k_tcp(benchmark::State& state)
{
    if (!demo().error.empty()) return state.SkipWithError(demo().error.c_str());
    const std::vector<char> request = logFileRequest();
    const int s = connectTo(8503 + demo().offset);
    if (s < 0) return state.SkipWithError("no connection");
    std::vector<char> buffer(1 << 17);
    for (auto _ : state) {
        send(s, request.data(), request.size(), MSG_NOSIGNAL);
        const size_t n = readAnswer(s, buffer);
        if (n < static_cast<size_t>(kFileBytes)) {
            state.SkipWithError("the file did not come back");
            break;
        }
        gAnswerBytes = n;
    }
    close(s);
}

// The same request and answer sizes through a responder thread.
void BM_raw_tcp_exchange_32k(benchmark::State& state)
{
    if (gAnswerBytes == 0) return state.SkipWithError("the kosp case measured no answer");
    const size_t requestBytes = logFileRequest().size();
    const size_t answerBytes = gAnswerBytes;
    uint16_t port = 0;
    const int listener = kosp::bench::boundSocket(SOCK_STREAM, &port);
    std::thread responder([&] {
        const int c = accept(listener, nullptr, nullptr);
        const int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> in(requestBytes), answer(answerBytes, 'x');
        while (readAll(c, in.data(), requestBytes))
            if (send(c, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) break;
        close(c);
    });
    const int s = connectTo(port);
    std::vector<char> request(requestBytes, 1), in(answerBytes);
    for (auto _ : state) {
        send(s, request.data(), request.size(), MSG_NOSIGNAL);
        if (!readAll(s, in.data(), answerBytes)) {
            state.SkipWithError("short answer");
            break;
        }
        benchmark::DoNotOptimize(in.data());
    }
    close(s);
    responder.join();
    close(listener);
}

} // namespace

// The kosp case first: it measures the answer's size for the baseline.
BENCHMARK(BM_kosp_srvlogfile_32k_tcp)->UseRealTime();
BENCHMARK(BM_raw_tcp_exchange_32k)->UseRealTime();

VARIM_BENCH_RATIO("BM_kosp_srvlogfile_32k_tcp/real_time", "BM_raw_tcp_exchange_32k/real_time", 1.5);
VARIM_BENCH_MAIN();
