// 1,400-byte replies through the kosp send ring (putStreamParams, the post
// and the "SndTcp" thread) to a loopback TCP peer, against raw sends of the
// same bytes to a loopback UDP socket. The ring's time per message includes
// its delivery to the peer.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "kosp_bench_net.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/send_ring.h"

namespace {

using kosp::bench::loopback;

constexpr int kMessage = 1400;

// Reads and counts everything that arrives on a socket until it closes.
struct Drain {
    // Atomic because the drain thread adds to it while the benchmark thread polls it. It is
    // declared before the thread so that it exists when the thread starts.
    std::atomic<long long> bytes{0};
    std::thread thread;
    // The thread keeps a pointer to this object, so the owner must end the recv and join the
    // thread before the object goes.
    explicit Drain(int socket)
        : thread([this, socket] {
              std::vector<char> buffer(1 << 16);
              ssize_t n;
              while ((n = recv(socket, buffer.data(), buffer.size(), 0)) > 0) bytes += n;
          })
    {
    }
};

void BM_kosp_send_ring_tcp(benchmark::State& state)
{
    kosp_runtime_reset();
    InitSystemMutexSet();
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t n = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    // Connecting before accept on the same thread works because the kernel completes the handshake
    // into the listen queue.
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int server = accept(listener, nullptr, nullptr);
    close(listener);

    // Stands in for the send with a plain one on the peer's socket: 0 when the whole length went
    // out, otherwise 102. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    kosp::hooks::sendIpData.install([](PeerRecord* p, const char* d, int len, int, int, int, int) {
        return ::send(p->socket, d, static_cast<size_t>(len), MSG_NOSIGNAL) == len ? 0 : 102;
    });
    auto* b = static_cast<TcpBucket*>(calloc(1, sizeof(TcpBucket)));
    b->socket = server;
    b->transport = 4;
    // 131072 / 1472 gives 89 slots after integer division. The ring is mapped with the same count,
    // so the two must stay equal.
    b->queueSize = 2 * 65536 / 1472;
    b->segments = mapSendRing(b->queueSize);
    addBucketToList(b);
    // The wait that follows keeps the first message back until the thread has reported itself
    // running.
    sckSendCreateThread(server, 4, &b->semaphore);
    while (b->state.load() != kBucketRunning) std::this_thread::yield();

    Drain drain(client);
    PeerRecord peer{};
    peer.socket = server;
    peer.transport = 4;
    std::vector<char> message(kMessage, 'k');
    long long sent = 0;
    for (auto _ : state) {
        // A full ring would drop the newest message: wait for room.
        while (b->segments[b->queueHead].occupied.load()) std::this_thread::yield();
        putStreamParams(&peer, message.data(), kMessage, 1);
        sent += kMessage;
    }
    while (drain.bytes.load() < sent) std::this_thread::yield();
    // The drain has counted every sent byte by now, so the figure covers delivered messages.
    state.SetBytesProcessed(sent);

    // The stop request is stored before the semaphore is released, so that a thread woken by it
    // finds the request. The sockets are closed only once no runtime thread is left to use them.
    b->state.store(kBucketStopRequested);
    ReleaseSystemSemaphore(b->semaphore);
    while (kosp::detail::runtimeThreadsAlive() != 0) std::this_thread::yield();
    // Ends the drain's blocked recv, so the join can return; the descriptor is closed after that.
    shutdown(client, SHUT_RDWR);
    drain.thread.join();
    close(client);
    close(server);
    kosp::hooks::sendIpData.install(nullptr);
}
// Real time, because much of the work happens on the sending thread, which the CPU time of this
// one would miss.
BENCHMARK(BM_kosp_send_ring_tcp)->UseRealTime();

void BM_raw_udp_send(benchmark::State& state)
{
    const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t n = sizeof a;
    bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(receiver, reinterpret_cast<sockaddr*>(&a), &n);
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    Drain drain(receiver);
    std::vector<char> message(kMessage, 'u');
    long long sent = 0;
    for (auto _ : state) {
        // UDP has no back-pressure: a datagram that finds the receive buffer full is dropped, so
        // there is no wait for the drain to catch up.
        sendto(sender, message.data(), kMessage, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        sent += kMessage;
    }
    // Counts the bytes handed to sendto, not those that arrived.
    state.SetBytesProcessed(sent);
    shutdown(receiver, SHUT_RDWR);
    drain.thread.join();
    close(receiver);
    close(sender);
}
BENCHMARK(BM_raw_udp_send)->UseRealTime();

} // namespace

VARIM_BENCH_RATIO("BM_kosp_send_ring_tcp/real_time", "BM_raw_udp_send/real_time", 2.0);
VARIM_BENCH_MAIN();
