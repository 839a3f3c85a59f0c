// Synchronous INT32 reads from the kosp server kernel over loopback UDP
// (request intake, contract, module call, delivery), against a raw UDP echo
// that receives and answers the same byte counts. The server side of both
// is one receiving thread; the Threads variants are concurrent clients.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstdlib>
#include <cstring>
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

namespace {

using kosp::bench::boundSocket;
using kosp::bench::loopback;
using kosp::bench::readRequest;

// Response header, sub-header and one INT32: 92 bytes.
constexpr int kReplyBytes = 32 + 56 + 4;

std::atomic<int32_t> gCounter{0};
// Ignores the names and input and writes one int32, so the output must have room for 4 bytes. The
// increment comes first: the first read gives 1.
int counterEqm(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    static_cast<int32_t*>(out->data)[0] = ++gCounter;
    return 0;
}

// One receiving thread, either echoing or handing packets to the kernel.
struct Server {
    int socket = -1;
    uint16_t port = 0;
    std::atomic<bool> run{true};
    std::thread thread;
    // The socket is bound and the port known before the thread starts. The thread keeps a pointer
    // to this object, so the object must stay where it is.
    explicit Server(bool kernel)
    {
        socket = boundSocket(SOCK_DGRAM, &port);
        thread = std::thread([this, kernel] {
            std::vector<char> buffer(65536);
            // The echo sends these fixed 92 bytes whatever it received, the size that roundTrips
            // expects of the kernel too.
            std::vector<char> reply(kReplyBytes, 1);
            while (run.load()) {
                pollfd p{socket, POLLIN, 0};
                // The 50 ms limit lets an idle thread look at run again; without it the
                // destructor's join could wait for a packet that does not come.
                if (poll(&p, 1, 50) <= 0) continue;
                sockaddr_storage from{};
                socklen_t n = sizeof from;
                const ssize_t got = recvfrom(socket, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &n);
                if (got <= 0) continue;
                if (kernel)
                    kosp::server::serverReceivePacket(reinterpret_cast<sockaddr*>(&from), socket, kosp::server::TK_UDP,
                                                      buffer.data(), static_cast<int>(got));
                else
                    sendto(socket, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
            }
        });
    }
    // Clears the flag, waits for the thread and only then closes the socket the thread polls.
    ~Server()
    {
        run = false;
        thread.join();
        close(socket);
    }
};

// Both servers are made once and kept until the process ends, shared by all cases and client
// threads.
Server* gKernel = nullptr;
Server* gEcho = nullptr;

// The module, device and property are tied together by the name "DEMEQM", so it must be the same
// in each call. The servers come last, because from then on a packet can reach the kernel.
void makeServers()
{
    nofeclog = 1;
    kosp_server_reset();
    InitSystemMutexSet();
    using namespace kosp::server;
    RegisterEquipmentModule("BENCH", "DEMEQM", 4, counterEqm, nullptr, nullptr, 0, nullptr);
    RegisterDeviceName("DEMEQM", "DEV0", 0);
    RegisterProperty("DEMEQM", "COUNTER", 1, kosp::FMT_INT32, kosp::ACC_READ, "");
    installServerKernel();
    initKospResources();
    initEquipmentModule(getExportListItem("DEMEQM"));
    // Sends the kernel's replies straight to the peer's address as IPv4; 0 when the whole datagram
    // went out, otherwise 110.
    kosp::hooks::sendIpData.install([](PeerRecord* peer, const char* d, int length, int, int, int, int) {
        return sendto(peer->socket, d, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&peer->address),
                      sizeof(sockaddr_in)) == length
                   ? 0
                   : 110;
    });
    gKernel = new Server(true);
    gEcho = new Server(false);
}

void setUpKernel()
{
    static std::once_flag once;
    // The Threads variants enter a case concurrently: the first caller does the setup and the
    // others wait until it is complete.
    std::call_once(once, makeServers);
}

// Each client has its own socket, so concurrent clients cannot take each other's replies, and it
// has one request under way at a time.
void roundTrips(benchmark::State& state, Server* server)
{
    const int client = boundSocket(SOCK_DGRAM, nullptr);
    // Built once outside the timed loop; the echo gets the same bytes as the kernel.
    const std::vector<char> request = readRequest("COUNTER", 1, kosp::FMT_INT32, "");
    sockaddr_in to = loopback(server->port);
    std::vector<char> reply(65536);
    for (auto _ : state) {
        sendto(client, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        const ssize_t n = recv(client, reply.data(), reply.size(), 0);
        if (n != kReplyBytes) state.SkipWithError("unexpected reply");
    }
    state.SetItemsProcessed(state.iterations());
    close(client);
}

void BM_kosp_server_int32_read(benchmark::State& state)
{
    setUpKernel();
    roundTrips(state, gKernel);
}

void BM_raw_udp_echo(benchmark::State& state)
{
    // makeServers creates the echo server too, so either case may run first.
    setUpKernel();
    roundTrips(state, gEcho);
}

} // namespace

BENCHMARK(BM_raw_udp_echo)->UseRealTime();
BENCHMARK(BM_raw_udp_echo)->Threads(2)->UseRealTime();
BENCHMARK(BM_raw_udp_echo)->Threads(4)->UseRealTime();
BENCHMARK(BM_raw_udp_echo)->Threads(8)->UseRealTime();
BENCHMARK(BM_kosp_server_int32_read)->UseRealTime();
BENCHMARK(BM_kosp_server_int32_read)->Threads(2)->UseRealTime();
BENCHMARK(BM_kosp_server_int32_read)->Threads(4)->UseRealTime();
BENCHMARK(BM_kosp_server_int32_read)->Threads(8)->UseRealTime();

// These are the names of the single-client runs; the Threads variants carry a further suffix such
// as "/threads:2".
VARIM_BENCH_RATIO("BM_kosp_server_int32_read/real_time", "BM_raw_udp_echo/real_time", 1.5);
VARIM_BENCH_MAIN();
