// Connection churn: 20 threads that each connect to the demo server process
// and close again at once, over its TCP port, over its STREAM port and over
// a bare accept loop of this process in turn (two seconds of each, round by
// round, so that all meet the machine alike). A TCP connection gets a send
// thread and a send ring with its bucket; a STREAM connection neither. The
// bare loop listens with the server's backlog of 16 and takes one
// connection per poll, as the server's cycle does, and does nothing else:
// what it reaches is what that backlog allows on this machine.
// Twenty connectors that do not wait for the server outrun any accepting
// thread; once 17 wait in the kernel's queue a SYN is dropped, and its
// connector waits out a second before it tries again. A round ends on time:
// a connect still waiting then is given up, not waited for, so that the
// rates are those of a steady churn and not of a burst followed by the
// second its last dropped SYN waits.
//
// Reported: the connects per second of each, the connects that took a
// second or more (a dropped SYN waited out), the kernel's listen overflows
// in each one's rounds (counted over every process of the machine), the
// STREAM rate over the TCP rate (judged) and the bare loop's rate over the
// STREAM rate (judged: what the server's cycle costs beyond its backlog).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "kosp_bench_demo.h"
#include "kosp_bench_net.h"

namespace {

constexpr int kConnectors = 20;
constexpr auto kRound = std::chrono::seconds(2);

kosp::bench::DemoProcess& demo()
{
    static kosp::bench::DemoProcess d("CHURNFEC", 25000, {}, [](const std::string&) {});
    return d;
}

// A bare accept loop on a free loopback port: backlog 16, one accept per
// poll, every connection closed when its peer has.
class BareAcceptLoop {
public:
    BareAcceptLoop()
    {
        listening_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = kosp::bench::loopback(0);
        bind(listening_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(listening_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        listen(listening_, 16);
        thread_ = std::thread([this] { run(); });
    }
    ~BareAcceptLoop()
    {
        stop_.store(true);
        thread_.join();
        close(listening_);
    }
    int port() const { return port_; }

private:
    void run()
    {
        std::vector<int> open;
        std::vector<pollfd> set;
        while (!stop_.load()) {
            set.assign(1, pollfd{listening_, POLLIN, 0});
            for (int s : open) set.push_back(pollfd{s, POLLIN, 0});
            if (poll(set.data(), set.size(), 10) <= 0) continue;
            open.clear();
            for (size_t i = 1; i < set.size(); ++i) {
                char bytes[64];
                if (set[i].revents != 0 && read(set[i].fd, bytes, sizeof bytes) <= 0)
                    close(set[i].fd);
                else
                    open.push_back(set[i].fd);
            }
            if (set[0].revents & POLLIN) {
                const int s = accept(listening_, nullptr, nullptr);
                if (s >= 0) open.push_back(s);
            }
        }
        for (int s : open) close(s);
    }

    int listening_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The kernel's count of connections dropped at a full listen queue.
long long listenOverflows()
{
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenOverflows") return std::stoll(value);
    }
    return 0;
}

struct Churn {
    long long connects = 0;
    long long slow = 0;        // took a second or more
    long long overflows = 0;   // the kernel's, in the rounds
    double seconds = 0;
};

// Connects to the port without waiting past the end: true once made, false
// when refused, failed or still waiting at the end (then given up).
bool connectBy(int s, const sockaddr_in& to, std::chrono::steady_clock::time_point end)
{
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
    if (errno != EINPROGRESS) return false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{s, POLLOUT, 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        int error = 0;
        socklen_t length = sizeof error;
        return getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
}

// kConnectors threads connecting to the port and closing until the round
// ends.
Churn churn(int port)
{
    std::atomic<long long> connects{0}, slow{0};
    const long long overflowsBefore = listenOverflows();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + kRound;
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnectors; ++i) {
        threads.emplace_back([&] {
            const sockaddr_in to = kosp::bench::loopback(static_cast<uint16_t>(port));
            while (std::chrono::steady_clock::now() < end) {
                const int s = socket(AF_INET, SOCK_STREAM, 0);
                const auto before = std::chrono::steady_clock::now();
                const bool made = connectBy(s, to, end);
                if (made) {
                    connects.fetch_add(1);
                    if (std::chrono::steady_clock::now() - before >= std::chrono::seconds(1)) slow.fetch_add(1);
                }
                close(s);
                if (!made && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    Churn c;
    c.connects = connects.load();
    c.slow = slow.load();
    c.overflows = listenOverflows() - overflowsBefore;
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return c;
}

void BM_connect_churn_tcp_and_stream(benchmark::State& state)
{
    if (!demo().error.empty()) return state.SkipWithError(demo().error.c_str());
    const int tcpPort = 8503 + demo().offset;
    const int streamPort = 10003 + demo().offset;
    BareAcceptLoop bare;
    Churn tcp, stream, reference;
    auto add = [](Churn& sum, const Churn& c) {
        sum.connects += c.connects;
        sum.slow += c.slow;
        sum.overflows += c.overflows;
        sum.seconds += c.seconds;
    };
    for (auto _ : state) {
        add(tcp, churn(tcpPort));
        add(stream, churn(streamPort));
        add(reference, churn(bare.port()));
    }
    if (tcp.seconds <= 0 || stream.seconds <= 0 || reference.seconds <= 0 || tcp.connects == 0 ||
        stream.connects == 0) {
        state.SkipWithError("no connects");
        return;
    }
    const double tcpRate = static_cast<double>(tcp.connects) / tcp.seconds;
    const double streamRate = static_cast<double>(stream.connects) / stream.seconds;
    const double referenceRate = static_cast<double>(reference.connects) / reference.seconds;
    state.counters["tcp_per_s"] = tcpRate;
    state.counters["stream_per_s"] = streamRate;
    state.counters["bare_per_s"] = referenceRate;
    state.counters["tcp_syn_retries"] = static_cast<double>(tcp.slow);
    state.counters["stream_syn_retries"] = static_cast<double>(stream.slow);
    state.counters["bare_syn_retries"] = static_cast<double>(reference.slow);
    state.counters["tcp_overflows"] = static_cast<double>(tcp.overflows);
    state.counters["stream_overflows"] = static_cast<double>(stream.overflows);
    state.counters["bare_overflows"] = static_cast<double>(reference.overflows);
    state.counters["stream_per_tcp"] = streamRate / tcpRate;
    state.counters["bare_per_stream"] = referenceRate / streamRate;
}
BENCHMARK(BM_connect_churn_tcp_and_stream)->Iterations(3)->UseRealTime();

} // namespace

// A TCP connection, though it comes with a send thread and its ring, is
// made at a rate near that of a STREAM connection.
VARIM_BENCH_PAIRED("BM_connect_churn_tcp_and_stream/iterations:3/real_time", "stream_per_tcp", 2.0);
// The server's cycle takes a waiting connection nearly as fast as a loop
// that does nothing else.
VARIM_BENCH_PAIRED("BM_connect_churn_tcp_and_stream/iterations:3/real_time", "bare_per_stream", 2.0);
VARIM_BENCH_MAIN();
