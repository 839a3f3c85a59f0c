// A text file of the server read remotely: SRVLOGFILE of a 32,000-byte file
// of the log directory as char, over TCP on loopback from a kospdemo
// process, against a raw TCP exchange of the same request and answer sizes
// with a responder thread of this process.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "kosp_bench_demo.h"
#include "kosp_bench_net.h"
#include "kosp/net/headers.h"
#include "kosp/runtime/formats.h"

namespace {

constexpr int kFileBytes = 32000;
constexpr const char* kFileName = "bench32k.txt";   // an even length, as a request block wants

std::vector<char> logFileRequest()
{
    return kosp::bench::readRequest("SRVLOGFILE", kFileBytes, kosp::FMT_CHAR, "", "DEMEQM", "DEV0", kFileName);
}

// The demo's home (also its log directory) holds the file; the access rule
// lets base names be read.
kosp::bench::DemoProcess& demo()
{
    static kosp::bench::DemoProcess d("BENCHFEC", 23000, {{"FEC_FILES_ALLOW_SCAN", "TRUE"}}, [](const std::string& home) {
        std::string text;
        for (int i = 0; text.size() < kFileBytes; ++i) text += "line " + std::to_string(i) + " of the benchmark file\n";
        text.resize(kFileBytes);
        std::ofstream(home + "/" + kFileName) << text;
    });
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

// The packets of a kosp stream, received as a client receives them: as
// many bytes as the socket holds at a time (as the raw case does), framed
// in the buffer.
class PacketStream {
public:
    explicit PacketStream(int s) : s_(s), buffer_(1 << 17) {}

    // The next packet (its header, then the rest of its size), valid until
    // the next call; null when it did not come.
    const char* next(size_t* bytes)
    {
        RspHdrStruct h{};
        if (!hold(sizeof h)) return nullptr;
        std::memcpy(&h, buffer_.data() + at_, sizeof h);
        if (h.totalSizeBytes < sizeof h + 12 || h.totalSizeBytes > buffer_.size()) return nullptr;
        if (!hold(h.totalSizeBytes)) return nullptr;
        const char* packet = buffer_.data() + at_;
        at_ += h.totalSizeBytes;
        *bytes = h.totalSizeBytes;
        return packet;
    }

private:
    // At least n unread bytes in the buffer.
    bool hold(size_t n)
    {
        if (end_ - at_ >= n) return true;
        std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
        end_ -= at_;
        at_ = 0;
        while (end_ < n) {
            pollfd p{s_, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) return false;
            const ssize_t got = recv(s_, buffer_.data() + end_, buffer_.size() - end_, 0);
            if (got <= 0) return false;
            end_ += static_cast<size_t>(got);
        }
        return true;
    }

    int s_;
    std::vector<char> buffer_;
    size_t at_ = 0;
    size_t end_ = 0;
};

// A whole answer: its packets (at most 16384 bytes each on TCP) until the
// last block; the bytes of all of them, 0 when one did not come. The code
// of the last block goes to code.
size_t readAnswer(PacketStream& stream, int16_t* code)
{
    size_t total = 0;
    for (;;) {
        size_t n = 0;
        const char* packet = stream.next(&n);
        if (packet == nullptr) return 0;
        total += n;
        int16_t numBlks = 0, blkNum = 0;
        std::memcpy(code, packet + sizeof(RspHdrStruct) + 6, 2);
        std::memcpy(&numBlks, packet + sizeof(RspHdrStruct) + 8, 2);
        std::memcpy(&blkNum, packet + sizeof(RspHdrStruct) + 10, 2);
        if (blkNum >= numBlks) return total;
    }
}

// One exchange with the demo: the answer's bytes, or 0 with the reason.
size_t exchange(int s, PacketStream& stream, const std::vector<char>& request, std::string* why)
{
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    int16_t code = -1;
    const size_t n = readAnswer(stream, &code);
    if (n >= static_cast<size_t>(kFileBytes) && code == 0) return n;
    *why = "the file did not come back: " + std::to_string(n) + " bytes, code " + std::to_string(code);
    return 0;
}

// The size of the demo's answer, asked once by whichever case runs first:
// the baseline needs it, in any order of the cases. 0 when it did not come
// (the reason in answerError()).
std::string gAnswerError;
size_t answerBytes()
{
    static const size_t bytes = [] {
        if (!demo().error.empty()) {
            gAnswerError = demo().error;
            return size_t{0};
        }
        const int s = connectTo(8503 + demo().offset);
        if (s < 0) {
            gAnswerError = "no connection";
            return size_t{0};
        }
        PacketStream stream(s);
        const size_t n = exchange(s, stream, logFileRequest(), &gAnswerError);
        close(s);
        return n;
    }();
    return bytes;
}

void BM_kosp_srvlogfile_32k_tcp(benchmark::State& state)
{
    if (answerBytes() == 0) return state.SkipWithError(gAnswerError.c_str());
    const std::vector<char> request = logFileRequest();
    const int s = connectTo(8503 + demo().offset);
    if (s < 0) return state.SkipWithError("no connection");
    PacketStream stream(s);
    std::string why;
    for (auto _ : state) {
        if (exchange(s, stream, request, &why) == 0) {
            state.SkipWithError(why.c_str());
            break;
        }
    }
    close(s);
}

// The same request and answer sizes through a responder thread.
void BM_raw_tcp_exchange_32k(benchmark::State& state)
{
    if (answerBytes() == 0) return state.SkipWithError(gAnswerError.c_str());
    kosp::bench::RawTcpExchange raw(logFileRequest().size(), answerBytes());
    for (auto _ : state) {
        if (!raw.exchange()) {
            state.SkipWithError("short answer");
            break;
        }
        benchmark::DoNotOptimize(raw.answer());
    }
}

} // namespace

BENCHMARK(BM_kosp_srvlogfile_32k_tcp)->UseRealTime();
BENCHMARK(BM_raw_tcp_exchange_32k)->UseRealTime();

VARIM_BENCH_RATIO("BM_kosp_srvlogfile_32k_tcp/real_time", "BM_raw_tcp_exchange_32k/real_time", 1.5);
VARIM_BENCH_MAIN();
