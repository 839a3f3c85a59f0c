// The kosp wire layer: writing and reading a 6-block level-7 request and its
// response against a memcpy of the same bytes; and sendIpData of a 300-byte
// datagram on loopback against a raw sendto of it.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bench_ratio.h"
#include "kosp/net/headers.h"
#include "kosp/net/send_path.h"
#include "kosp/runtime/mutexes.h"

namespace {

constexpr int kBlocks = 6;
constexpr int kInput = 8;
// One 48-byte header, then per block a 212-byte sub-header and its input: 48 + 6 * (212 + 8) =
// 1368 bytes.
constexpr int kRequestBytes = 48 + kBlocks * (212 + kInput);
// 32 + 6 * (56 + 8) = 416 bytes. The 56 + kInput must agree with the msgSize that encodeAndDecode
// puts in each block, since the client's loop steps by it.
constexpr int kResponseBytes = 32 + kBlocks * (56 + kInput);

// Value initialisation zeroes the fields that are not set here.
LinkRequestFields linkFields()
{
    LinkRequestFields link{};
    link.maxChunk = 1400;
    link.numBlks = 1;
    link.blkNum = 1;
    link.mode = 0x2002;
    link.pollRate = 1000;
    link.sizeIn = 2;
    link.sizeOut = 2;
    link.access = 1;
    link.formatIn = 515;
    link.formatOut = 515;
    std::strcpy(link.prpName, "SINEWAVE");
    std::strcpy(link.devName, "SINEDEV_0");
    return link;
}

// Returns the sum of what the readers return, so that the caller can pass one value to
// DoNotOptimize and the decoding counts as used. Both buffers must hold the full kRequestBytes and
// kResponseBytes.
int encodeAndDecode(char* request, char* response, LinkRequestFields& link)
{
    // The client writes the request; the server reads it and writes the
    // response; the client reads that.
    int offset = prepOutgoingRequestHdr(7, kRequestBytes, kBlocks, "OPERATOR", "R5CLIENT", request);
    for (int i = 0; i < kBlocks; ++i) {
        // The returned size moves offset to the block's input, directly behind its sub-header.
        // With the sizes in kRequestBytes the blocks start at 48, 268, 488 and so on, and the last
        // one ends at 1368.
        offset += prepOutgoingSubRequestHdr(7, &link, "SINEQM", kInput, i, request + offset);
        // The block index takes 4 of the 8 input bytes; offset still advances by the whole kInput,
        // as the announced message size requires.
        prepOutgoingData(request + offset, &i, 4);
        offset += kInput;
    }
    ReqHdrStruct rh{};
    int sum = prepIncomingRequestHdr(&rh, request, kRequestBytes);
    int out = prepOutgoingResponseHdr(7, kResponseBytes, kBlocks, "SINEFEC", 0, response);
    // The walk starts at the header size read from the message and steps by each block's own
    // msgSize, as a server must that knows no block size beforehand.
    for (int i = 0, in = static_cast<int>(rh.headerSizeBytes); i < kBlocks; ++i) {
        SubReqHdr q;   // the reader fills every field
        // The length passed is what remains of the request, 1320 bytes for the first block after a
        // 48-byte header.
        sum += prepIncomingSubRequestHdr(7, &q, request + in, kRequestBytes - in);
        in += q.msgSize;
        SubRspHdr r{};
        r.msgSize = 56 + kInput;
        // The id comes from the decoded request, so every answer block carries the id of the block
        // it answers.
        r.subId = q.id;
        r.numBlks = 1;
        r.blkNum = 1;
        r.starttime = q.startTime;
        r.dataSize = 2;
        out += prepOutgoingSubResponseHdr(7, &r, response + out);
        // No reply data is written: the step only leaves room for 8 bytes, so the case measures
        // headers and not the filling of a payload.
        out += kInput;
    }
    RspHdrStruct h{};
    ResponseSummary s{};
    sum += prepIncomingResponseHdr(&h, &s, response, kResponseBytes, 0);
    for (int i = 0, in = 32; i < kBlocks; ++i) {
        SubRspHdr r{};
        sum += prepIncomingSubResponseHdr(7, &r, response + in, kResponseBytes - in);
        in += r.msgSize;
    }
    return sum;
}

void BM_wire_request_response(benchmark::State& state)
{
    std::vector<char> request(kRequestBytes), response(kResponseBytes);
    LinkRequestFields link = linkFields();
    for (auto _ : state) {
        benchmark::DoNotOptimize(encodeAndDecode(request.data(), response.data(), link));
        // Makes the compiler treat the buffers as read and changed, so that no write is dropped or
        // carried over between iterations.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_wire_request_response);

void BM_memcpy_request_response(benchmark::State& state)
{
    std::vector<char> request(kRequestBytes), response(kResponseBytes), a(kRequestBytes, 1), b(kResponseBytes, 2);
    for (auto _ : state) {
        // Each side writes and reads both messages once.
        std::memcpy(request.data(), a.data(), kRequestBytes);
        // With the copies around it this moves 2 * 1368 + 2 * 416 = 3568 bytes per iteration.
        std::memcpy(a.data(), request.data(), kRequestBytes);
        std::memcpy(response.data(), b.data(), kResponseBytes);
        std::memcpy(b.data(), response.data(), kResponseBytes);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_memcpy_request_response);

// Two loopback UDP sockets. The member initialisers open them before the constructor body binds
// the receiver; both are closed with the object.
struct UdpPair {
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage to{};
    UdpPair()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof to;
        // The bind asked for port 0, so the kernel chose one; only after this call does the
        // address in to name the real port.
        getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &n);
        const int big = 8 << 20;
        // Asks for 8 MiB; the system may grant less, which is why the cases also drain regularly.
        setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    void drain()
    {
        char buffer[2048];
        // MSG_DONTWAIT makes recv fail on an empty queue, which ends the loop instead of blocking
        // it.
        while (recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
    ~UdpPair()
    {
        close(sender);
        close(receiver);
    }
};

void BM_sendIpData_300(benchmark::State& state)
{
    InitSystemMutexSet();
    ipLoaded = 1;
    UdpPair pair;
    PeerRecord peer{};
    peer.socket = pair.sender;
    peer.transport = 8;
    peer.address = pair.to;
    const std::vector<char> data(300, 'x');
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sendIpData(&peer, data.data(), 300, 0, 8, 0, 0));
        // Runs after messages 256, 512 and so on, thus after 76,800 payload bytes. It lies within
        // the timed loop here and in the raw case alike, so both bear the same cost.
        if (++n % 256 == 0) pair.drain();
    }
}
BENCHMARK(BM_sendIpData_300);

void BM_raw_sendto_300(benchmark::State& state)
{
    UdpPair pair;
    const std::vector<char> data(300, 'x');
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sendto(pair.sender, data.data(), 300, 0, reinterpret_cast<sockaddr*>(&pair.to),
                                        sizeof(sockaddr_in)));
        if (++n % 256 == 0) pair.drain();
    }
}
BENCHMARK(BM_raw_sendto_300);

} // namespace

VARIM_BENCH_RATIO("BM_wire_request_response", "BM_memcpy_request_response", 3.0);
VARIM_BENCH_RATIO("BM_sendIpData_300", "BM_raw_sendto_300", 1.2);
VARIM_BENCH_MAIN();
