// Stock queries from the kosp server kernel over loopback: NPROPERTIES over
// UDP against a raw UDP echo of the same sizes, and PROPERTIES of a module
// of 250 properties as "XPQS" records (56,000 bytes) over TCP against a raw
// TCP exchange of the same bytes; ALARMS of 150 alarms, collapsing off, as
// "AMSr5" records (57,600 bytes) over TCP against a raw TCP exchange of the
// same bytes. One serving thread for each.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "kosp_bench_net.h"
#include "kosp/net/headers.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/model/server_reset.h"
#include "kosp/services/alarms/alarm_server.h"
#include "kosp/services/stock/stock_handlers.h"

namespace {

using kosp::bench::boundSocket;
using kosp::bench::loopback;
using kosp::bench::readRequest;

// Both answers stay under the 65,536-byte receive buffers: 250 records of 224 bytes make 56,000
// and 150 of 384 make 57,600, before any packet headers.
constexpr int kProperties = 250;
constexpr int kXpqsBytes = kProperties * 224;
constexpr int kAlarms = 150;
constexpr int kAmsBytes = kAlarms * 384;

// Serves both modules registered below and leaves its buffers untouched, because the benches ask
// only for what the kernel itself holds.
int noEqm(const char*, const char*, DTYPE*, DTYPE*, short, void*) { return 0; }

// A serving thread: the kernel answers what it receives, or a raw peer
// answers every request with replyBytes bytes.
struct Server {
    // Stays -1 for a datagram server, which has nothing to accept; the destructor closes only
    // descriptors that are not negative.
    int listening = -1;
    // Set by the constructor for datagrams, but by the serving thread after accept for streams, so
    // other threads must not use it.
    int socket = -1;
    int type;
    uint16_t port = 0;
    std::atomic<bool> run{true};
    // Atomic because the benchmark thread sets it while the serving thread runs. It must be set
    // before the first request to a raw peer and must not exceed the reply buffer in serve.
    std::atomic<int> replyBytes{0};
    std::thread thread;
    // The socket is bound before the thread starts, so port can be read as soon as the constructor
    // returns. The thread keeps this pointer, so the object has to stay where it was made.
    Server(int socketType, bool kernel) : type(socketType)
    {
        if (type == SOCK_DGRAM) socket = boundSocket(type, &port);
        else listening = boundSocket(type, &port);
        thread = std::thread([this, kernel] { serve(kernel); });
    }
    void serve(bool kernel)
    {
        std::vector<char> buffer(65536);
        // Shared by all raw peers: 56,000 + 4,096 = 60,096 bytes, which leaves 2,496 bytes for
        // headers beside the 57,600 bytes of alarm records.
        std::vector<char> reply(kXpqsBytes + 4096, 1);
        if (type == SOCK_STREAM) {
            pollfd p{listening, POLLIN, 0};
            // Waits in steps of 50 ms rather than in accept, so that a stop is noticed even if no
            // client ever connects.
            while (run.load() && poll(&p, 1, 50) <= 0) {}
            if (!run.load()) return;
            // A stream server accepts this one connection and no other, which is why each TCP case
            // has its own pair of servers and keeps its sockets open.
            socket = accept(listening, nullptr, nullptr);
            const int one = 1;
            // Without this, small writes could be held back to be merged, and the bench would time
            // that delay.
            setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        while (run.load()) {
            pollfd p{socket, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_storage from{};
            socklen_t n = sizeof from;
            // One receive is taken as one whole request. This holds because the client sends a
            // small request and waits for the full answer before the next one.
            const ssize_t got =
                recvfrom(socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got <= 0) {
                // On a stream, zero or an error means the connection is over, so the thread ends;
                // a datagram socket can still receive from others and carries on.
                if (type == SOCK_STREAM) return;
                continue;
            }
            if (type == SOCK_STREAM) getpeername(socket, reinterpret_cast<sockaddr*>(&from), &n);
            // The kernel gets the socket along with the packet, and its answers go out through the
            // two send hooks installed in makeServers. A raw peer answers right here, without
            // looking at the request.
            if (kernel)
                kosp::server::serverReceivePacket(reinterpret_cast<sockaddr*>(&from), socket,
                                                  type == SOCK_STREAM ? kosp::server::TK_TCP : kosp::server::TK_UDP,
                                                  buffer.data(), static_cast<int>(got));
            else if (type == SOCK_STREAM)
                send(socket, reply.data(), static_cast<size_t>(replyBytes.load()), MSG_NOSIGNAL);
            else
                sendto(socket, reply.data(), static_cast<size_t>(replyBytes.load()), 0,
                       reinterpret_cast<sockaddr*>(&from), n);
        }
    }
    // The thread is joined before the descriptors are closed, so it never polls a closed or reused
    // number. An idle thread sees the flag within about 50 ms.
    ~Server()
    {
        run = false;
        thread.join();
        if (socket >= 0) close(socket);
        if (listening >= 0) close(listening);
    }
};

// Made once by makeServers and never deleted, so the serving threads run until the process exits.
Server* gUdpKernel = nullptr;
Server* gUdpEcho = nullptr;
Server* gTcpKernel = nullptr;
Server* gTcpEcho = nullptr;
Server* gTcpKernelAlarms = nullptr;
Server* gTcpEchoAlarms = nullptr;

// The order matters: reset first, then registration, then initialisation and alarms, then the send
// hooks. The servers start last, so no request can arrive while the tables are still being filled.
void makeServers()
{
    nofeclog = 1;
    kosp_server_reset();
    InitSystemMutexSet();
    using namespace kosp::server;
    kosp::stock::installStockServices();
    RegisterEquipmentModule("BENCH", "DEMEQM", 4, noEqm, nullptr, nullptr, 0, nullptr);
    RegisterDeviceName("DEMEQM", "DEV0", 0);
    for (int i = 0; i < kProperties; ++i) {
        char name[32];
        // Names run from PROPERTY000 to PROPERTY249 while the numbers passed beside them run from
        // 1 to 250.
        std::snprintf(name, sizeof name, "PROPERTY%03d", i);
        RegisterProperty("DEMEQM", name, 1 + i, kosp::FMT_FLOAT, kosp::ACC_READ, "[0:100 V] a property of the bench");
    }
    // A module of 150 devices with an alarm each.
    kosp::alarms::installAlarmServer();
    RegisterEquipmentModule("ALARMS", "ALMEQM", kAlarms, noEqm, nullptr, nullptr, 0, nullptr);
    for (int i = 0; i < kAlarms; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "DEV%03d", i);
        RegisterDeviceName("ALMEQM", name, i);
    }
    installServerKernel();
    initKospResources();
    initEquipmentModule(getExportListItem("DEMEQM"));
    initEquipmentModule(getExportListItem("ALMEQM"));
    kosp::alarms::isCentralAlarmServer(1);
    kosp::alarms::initAlarmServer();
    // Set before the alarms are raised: they differ only in their device, and merging them would
    // leave fewer than the 150 records that alarmsCase expects.
    SetAlarmCollapseWindow(0);
    for (int i = 0; i < kAlarms; ++i) kosp::alarms::SetAlarm("ALMEQM", i, 34, "hardware description");
    // Sends on the socket the request came in on. A short send counts as a failure just like an
    // error, and MSG_NOSIGNAL turns a closed connection into an error return instead of a signal
    // that ends the process.
    kosp::hooks::sendIpData.install([](PeerRecord* peer, const char* d, int length, int, int transport, int, int) {
        const ssize_t n = kosp::server::isConnectionTransport(transport)
                              ? send(peer->socket, d, static_cast<size_t>(length), MSG_NOSIGNAL)
                              : sendto(peer->socket, d, static_cast<size_t>(length), 0,
                                       reinterpret_cast<sockaddr*>(&peer->address), sizeof(sockaddr_in));
        return n == length ? 0 : 110;
    });
    // The transport sends a packet gathered from parts as one message.
    kosp::hooks::sendIpDataParts.install([](PeerRecord* peer, const iovec* parts, int count, int, int transport, int,
                                            int) {
        msghdr m{};
        // Only a datagram needs a destination; on a connection the name stays null.
        if (!kosp::server::isConnectionTransport(transport)) {
            m.msg_name = &peer->address;
            m.msg_namelen = sizeof(sockaddr_in);
        }
        // The cast is needed because msghdr has a non-const field; sendmsg only reads the parts.
        m.msg_iov = const_cast<iovec*>(parts);
        m.msg_iovlen = static_cast<size_t>(count);
        // sendmsg returns the bytes of all parts together, so success is judged against their sum.
        size_t length = 0;
        for (int i = 0; i < count; ++i) length += parts[i].iov_len;
        return sendmsg(peer->socket, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(length) ? 0 : 110;
    });
    gUdpKernel = new Server(SOCK_DGRAM, true);
    gUdpEcho = new Server(SOCK_DGRAM, false);
    gTcpKernel = new Server(SOCK_STREAM, true);
    gTcpEcho = new Server(SOCK_STREAM, false);
    gTcpKernelAlarms = new Server(SOCK_STREAM, true);
    gTcpEchoAlarms = new Server(SOCK_STREAM, false);
}

void setUp()
{
    // Every case calls setUp, and the library may run a case several times to settle its iteration
    // count; the flag keeps registration and servers to one set.
    static std::once_flag once;
    std::call_once(once, makeServers);
}

// Bytes of one whole answer: everything that arrives until a pause.
size_t answerBytes(int socket, const std::vector<char>& req, const sockaddr_in* to)
{
    if (to != nullptr) sendto(socket, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
    else send(socket, req.data(), req.size(), MSG_NOSIGNAL);
    std::vector<char> buffer(65536);
    size_t total = 0;
    pollfd p{socket, POLLIN, 0};
    // An answer may come in several pieces, so only 300 ms of silence ends it. That wait is why
    // this runs outside the timed loop.
    while (poll(&p, 1, 300) > 0) {
        const ssize_t n = recv(socket, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    return total;
}

// Times one request and its answer at a time; a null address means a connected socket. The
// expected count must be exact: too small leaves bytes for the next iteration, too large waits for
// bytes that never come.
void exchange(benchmark::State& state, int socket, const std::vector<char>& req, const sockaddr_in* to,
              size_t expected)
{
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        if (to != nullptr) sendto(socket, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
        else send(socket, req.data(), req.size(), MSG_NOSIGNAL);
        size_t got = 0;
        // TCP may deliver one answer in several pieces, so the pieces are added up until the whole
        // count is in.
        while (got < expected) {
            const ssize_t n = recv(socket, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                state.SkipWithError("connection lost");
                return;
            }
            got += static_cast<size_t>(n);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Sizes of the kernel's whole answers, headers included; zero means not measured yet. Whichever
// case runs first measures, and later runs reuse the result.
std::atomic<size_t> gNpropsBytes{0};
std::atomic<size_t> gXpqsBytes{0};

void udpCase(benchmark::State& state, bool kernel)
{
    setUp();
    const std::vector<char> req = readRequest("NPROPERTIES", 1, kosp::FMT_INT32, "");
    const int s = boundSocket(SOCK_DGRAM, nullptr);
    const sockaddr_in kernelTo = loopback(gUdpKernel->port);
    // Even the raw case asks the kernel first, since the echo has to send as many bytes as the
    // kernel does.
    if (gNpropsBytes.load() == 0) gNpropsBytes = answerBytes(s, req, &kernelTo);
    gUdpEcho->replyBytes = static_cast<int>(gNpropsBytes.load());
    const sockaddr_in to = loopback(kernel ? gUdpKernel->port : gUdpEcho->port);
    exchange(state, s, req, &to, gNpropsBytes.load());
    close(s);
}

int connectTo(uint16_t port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = loopback(port);
    connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

void tcpCase(benchmark::State& state, bool kernel)
{
    setUp();
    // Static, so that repeated runs share one connection: closing it would end the serving thread,
    // and a second connection would never be accepted.
    static int kernelSocket = connectTo(gTcpKernel->port);
    static int echoSocket = connectTo(gTcpEcho->port);
    const std::vector<char> req = readRequest("PROPERTIES", kXpqsBytes, kosp::FMT_STRUCT, "XPQS");
    if (gXpqsBytes.load() == 0) gXpqsBytes = answerBytes(kernelSocket, req, nullptr);
    // The total includes headers, so anything below 56,000 bytes means that records are missing,
    // and the comparison would be meaningless.
    if (gXpqsBytes.load() < static_cast<size_t>(kXpqsBytes)) {
        state.SkipWithError("the records did not come back");
        return;
    }
    gTcpEcho->replyBytes = static_cast<int>(gXpqsBytes.load());
    exchange(state, kernel ? kernelSocket : echoSocket, req, nullptr, gXpqsBytes.load());
}

std::atomic<size_t> gAmsBytes{0};

// Works as tcpCase does, but over its own two servers, since those of the property case are
// already taken by their single connection.
void alarmsCase(benchmark::State& state, bool kernel)
{
    setUp();
    static int kernelSocket = connectTo(gTcpKernelAlarms->port);
    static int echoSocket = connectTo(gTcpEchoAlarms->port);
    const std::vector<char> req = readRequest("ALARMS", kAmsBytes, kosp::FMT_STRUCT, "AMSr5", "ALMEQM", "*");
    if (gAmsBytes.load() == 0) gAmsBytes = answerBytes(kernelSocket, req, nullptr);
    if (gAmsBytes.load() < static_cast<size_t>(kAmsBytes)) {
        state.SkipWithError("the alarms did not come back");
        return;
    }
    gTcpEchoAlarms->replyBytes = static_cast<int>(gAmsBytes.load());
    exchange(state, kernel ? kernelSocket : echoSocket, req, nullptr, gAmsBytes.load());
}

void BM_kosp_nproperties_udp(benchmark::State& state) { udpCase(state, true); }
void BM_raw_udp_echo_nproperties(benchmark::State& state) { udpCase(state, false); }
void BM_kosp_properties_xpqs_tcp(benchmark::State& state) { tcpCase(state, true); }
void BM_raw_tcp_exchange_xpqs(benchmark::State& state) { tcpCase(state, false); }
void BM_kosp_alarms_amsr5_tcp(benchmark::State& state) { alarmsCase(state, true); }
void BM_raw_tcp_exchange_amsr5(benchmark::State& state) { alarmsCase(state, false); }

} // namespace

// Real time is used because the answering work happens on another thread, whose CPU time the
// benchmark thread does not count. It also adds the "/real_time" suffix that the ratio names below
// must match.
BENCHMARK(BM_raw_udp_echo_nproperties)->UseRealTime();
BENCHMARK(BM_kosp_nproperties_udp)->UseRealTime();
BENCHMARK(BM_raw_tcp_exchange_xpqs)->UseRealTime();
BENCHMARK(BM_kosp_properties_xpqs_tcp)->UseRealTime();
BENCHMARK(BM_raw_tcp_exchange_amsr5)->UseRealTime();
BENCHMARK(BM_kosp_alarms_amsr5_tcp)->UseRealTime();

// The last number is the target for the first time divided by the second: if the raw echo takes 10
// us, 1.5 corresponds to 15 us for the kernel.
VARIM_BENCH_RATIO("BM_kosp_nproperties_udp/real_time", "BM_raw_udp_echo_nproperties/real_time", 1.5);
VARIM_BENCH_RATIO("BM_kosp_properties_xpqs_tcp/real_time", "BM_raw_tcp_exchange_xpqs/real_time", 2.0);
VARIM_BENCH_RATIO("BM_kosp_alarms_amsr5_tcp/real_time", "BM_raw_tcp_exchange_amsr5/real_time", 2.0);
VARIM_BENCH_MAIN();
