// Peers that never read what the server sends them: TCP connections that
// hold contracts with a small receive buffer, and console sessions that send
// commands. No send of the server waits on one peer: everyone else is still
// answered, and such a peer is closed (a TCP one logged once).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_support.h"
#include "kosp/runtime/formats.h"
#include "request_support.h"

using namespace kosp;
using kosp::test::Call;

namespace {

// The server fixes its connections' send buffers (a setting changed from its
// default): a peer that does not read fills them within seconds.
class UnreadOutput : public test::DemoServerTest {
protected:
    void prepareHome() override { server.environment.push_back({"KOSP_SEND_BUFFER_SIZE", "65536"}); }
    void neverReadersAreClosedAndOthersServed();
};
// The same with TCP answers sent by the server cycle (no send threads).
class UnreadOutputDirect : public UnreadOutput {
protected:
    void prepareHome() override
    {
        UnreadOutput::prepareHome();
        server.environment.push_back({"KOSPDEMO_TRANSPORT_THREAD", "0"});
    }
};
// With the default settings the system sizes them, up to its own limit.
using UnreadOutputDefaultBuffers = test::DemoServerTest;

constexpr int kBoundMs = 30000;
// The thread sanitizer keeps shadow memory beside each byte the server
// writes, and the server's resident size counts it (twice the data, and its
// own bookkeeping): a bound on what the server holds is scaled by it.
#if defined(VARIM_TSAN)
constexpr long kResidentScale = 3;
#else
constexpr long kResidentScale = 1;
#endif

// A TCP connection with a receive buffer of 4 KB that takes a TIMER
// contract on the demo's 4 KB waveform every 50 ms and never reads.
int contractHolder(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = test::loopbackPeer(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    Call c;
    c.property = "WAVEFORM";
    c.mode = 3;   // TIMER
    c.interval = 50;
    c.sizeOut = 1024;
    c.formatOut = FMT_FLOAT;
    const std::vector<char> packet = test::requestPacket(7, {c});
    (void)send(s, packet.data(), packet.size(), MSG_NOSIGNAL);
    return s;
}

// Whether the server closed the connection within the bound, seen without
// reading from it (a peer that reads is no longer one that does not).
bool closedByServer(int s, std::chrono::steady_clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{s, POLLRDHUP, 0};
    return poll(&p, 1, std::max<int>(0, static_cast<int>(left.count()))) == 1 &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::chrono::steady_clock::time_point bound()
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
}

Call counter() { return test::call("COUNTER", 1, FMT_INT32); }

// A read of the demo's counter over UDP and over TCP, answered.
void expectAnswered(const test::DemoServer& server)
{
    const Call c = counter();
    test::UdpClient udp;
    udp.send(server.udpPort(), test::requestPacket(7, {c}));
    const std::vector<char> byUdp = udp.receive(kBoundMs);
    ASSERT_FALSE(byUdp.empty()) << "UDP caller not answered";
    EXPECT_EQ(test::parseResponse7(byUdp).at(0).h.compCode, 0);
    test::TcpClient tcp(server.tcpPort());
    ASSERT_TRUE(tcp.connected());
    tcp.send(test::requestPacket(7, {c}));
    const std::vector<char> byTcp = tcp.receive(kBoundMs);
    ASSERT_FALSE(byTcp.empty()) << "TCP caller not answered";
    EXPECT_EQ(test::parseResponse7(byTcp).at(0).h.compCode, 0);
}

int linesWith(const std::string& path, const std::string& text)
{
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST_F(UnreadOutput, ConnectionsThatNeverReadAreClosedAndOthersServed) { neverReadersAreClosedAndOthersServed(); }
TEST_F(UnreadOutputDirect, ConnectionsThatNeverReadAreClosedAndOthersServed) { neverReadersAreClosedAndOthersServed(); }

void UnreadOutput::neverReadersAreClosedAndOthersServed()
{
    // As many holders as the connection table takes (32 by default): each
    // gets its contract and fills its buffers.
    std::vector<int> holders;
    for (int i = 0; i < 24; ++i) {
        const int s = contractHolder(server.tcpPort());
        if (s >= 0) holders.push_back(s);
    }
    ASSERT_FALSE(holders.empty());
    // Long enough for 4 KB every 50 ms to fill every buffer on the way.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int round = 0; round < 3; ++round) ASSERT_NO_FATAL_FAILURE(expectAnswered(server));
    int closed = 0;
    const auto until = bound();
    for (const int s : holders) closed += closedByServer(s, until) ? 1 : 0;
    EXPECT_EQ(closed, static_cast<int>(holders.size()));
    for (const int s : holders) close(s);
    ASSERT_NO_FATAL_FAILURE(expectAnswered(server));
    // Each connection closed for its unread output is logged once.
    const int logged = linesWith(dir() + "/fec.log", "bytes of output not read");
    EXPECT_GE(logged, 1);
    EXPECT_LE(logged, static_cast<int>(holders.size()));
    // (The server's sockets of the holders are all open until it closes
    // them: a socket named twice was logged twice.)
    std::ifstream in(dir() + "/fec.log");
    std::vector<int> sockets;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("connection socket ");
        if (line.find("bytes of output not read") == std::string::npos || at == std::string::npos) continue;
        sockets.push_back(std::atoi(line.c_str() + at + std::strlen("connection socket ")));
    }
    std::sort(sockets.begin(), sockets.end());
    EXPECT_EQ(std::adjacent_find(sockets.begin(), sockets.end()), sockets.end()) << "a connection was logged twice";
}

// The demo's 1 MiB waveform read single over TCP.
Call bigWave() { return test::call("BIGWAVE", 262144, FMT_FLOAT, "DEV1"); }

TEST_F(UnreadOutputDefaultBuffers, AConnectionThatStopsReadingMidAnswerLeavesOthersServed)
{
    // It asks for more megabytes than the system's buffers hold, takes the
    // first bytes and then no more.
    const int stalled = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = test::loopbackPeer(server.tcpPort());
    ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::vector<char> requests;
    for (size_t i = 0; i < test::systemSendLimit() / (262144 * sizeof(float)) + 3; ++i) {
        Call c = bigWave();
        c.sizeOut -= static_cast<int>(i);   // each a contract of its own, not one shared
        const std::vector<char> one = test::requestPacket(7, {c});
        requests.insert(requests.end(), one.begin(), one.end());
    }
    ASSERT_EQ(send(stalled, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    pollfd p{stalled, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kBoundMs), 1);
    char first[8192];
    ASSERT_GT(recv(stalled, first, sizeof first, 0), 0);

    for (int round = 0; round < 3; ++round) ASSERT_NO_FATAL_FAILURE(expectAnswered(server));
    // A caller that reads gets the same answer whole, in order.
    test::TcpClient reader(server.tcpPort());
    ASSERT_TRUE(reader.connected());
    const std::vector<char> request = test::requestPacket(7, {bigWave()});
    reader.send(request);
    std::vector<char> wave;
    while (wave.size() < 262144 * sizeof(float)) {
        const auto blocks = test::parseResponse7(reader.receive(kBoundMs));
        ASSERT_FALSE(blocks.empty()) << wave.size() << " bytes came";
        for (const test::Block& b : blocks) {
            ASSERT_EQ(b.h.compCode & 0xfff, 0);
            wave.insert(wave.end(), b.data.begin(), b.data.end());
        }
    }
    ASSERT_EQ(wave.size(), 262144 * sizeof(float));
    for (int i : {0, 1, 8191, 131072, 262143}) {
        float v;
        std::memcpy(&v, wave.data() + static_cast<size_t>(i) * sizeof v, sizeof v);
        EXPECT_EQ(v, static_cast<float>(std::sin(i * 1e-3))) << i;
    }
    // The rest of its answers stays unread: the server closes it.
    EXPECT_TRUE(closedByServer(stalled, bound()));
    close(stalled);
}

TEST_F(UnreadOutput, ConnectionsClosedRightAfterTheirRequestsLeaveTheServerServing)
{
    // Each connection sends eight requests for a property that does not
    // exist in one go and closes at once: the first refusal resets the
    // connection, and the next ones, sent while the server still frames
    // the rest, fail on it.
    Call c;
    c.property = "NOSUCHPROPERTY";
    c.sizeOut = 1;
    c.formatOut = FMT_INT32;
    std::vector<char> burst;
    for (int i = 0; i < 8; ++i) {
        c.id = i + 1;
        const std::vector<char> one = test::requestPacket(7, {c});
        burst.insert(burst.end(), one.begin(), one.end());
    }
    int sent = 0;
    for (int i = 0; i < 300; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = test::loopbackPeer(server.tcpPort());
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            send(s, burst.data(), burst.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(burst.size()))
            ++sent;
        close(s);
    }
    EXPECT_GT(sent, 0);
    ASSERT_NO_FATAL_FAILURE(expectAnswered(server));
}

// Many peers at once, each sending a burst of requests (large single reads
// and TIMER contracts among them) and resetting its connection straight
// away or after a first read. Answers fail on connections whose requests
// the server is still framing, so the server closes them from its send
// paths while its intake reads them: the intake must never frame into the
// record of a connection whose close freed it.
TEST_F(UnreadOutput, PeersFloodingRequestsAndResettingLeaveTheServerWhole)
{
    std::vector<char> burst;
    for (int i = 0; i < 24; ++i) {
        Call c = i % 3 == 0 ? counter() : bigWave();
        if (i % 3 != 0) c.sizeOut -= i;   // distinct contracts
        if (i % 4 == 1) {
            c.mode = 3;   // TIMER
            c.interval = 20;
        }
        c.id = i + 1;
        const std::vector<char> one = test::requestPacket(7, {c});
        burst.insert(burst.end(), one.begin(), one.end());
    }
    std::atomic<int> sent{0};
    auto flood = [&](int peer) {
        for (int round = 0; round < 40; ++round) {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            const int small = 4096;
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in a = test::loopbackPeer(server.tcpPort());
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                // Sent in pieces: the intake frames while answers fail.
                for (size_t at = 0; at < burst.size(); at += 700) {
                    const size_t n = std::min<size_t>(700, burst.size() - at);
                    if (send(s, burst.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
                    if (at == 0) sent.fetch_add(1);
                }
                if ((peer + round) % 2 == 0) {
                    pollfd p{s, POLLIN, 0};
                    char first[1024];
                    if (poll(&p, 1, 200) == 1) (void)recv(s, first, sizeof first, MSG_DONTWAIT);
                }
            }
            const linger abort{1, 0};
            setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            close(s);
        }
    };
    std::vector<std::thread> peers;
    for (int p = 0; p < 12; ++p) peers.emplace_back(flood, p);
    for (std::thread& t : peers) t.join();
    EXPECT_GT(sent.load(), 0);
    ASSERT_NO_FATAL_FAILURE(expectAnswered(server));
    // The server ends cleanly (a sanitizer report ends it with an error).
}

// A contract whose only consumer's connection is gone while a delivery to
// it is due: a new subscriber of the same contract gets its first value.
// The gone consumer has stopped reading (its answers fill what the server
// queues for it) or reads, and goes with a reset or an orderly close.
TEST_F(UnreadOutput, ASubscriberJoiningAContractOfAGoneConnectionIsAnswered)
{
    struct Case {
        bool stream;
        bool reads;
        bool reset;
    };
    int own = 0;
    for (const Case k : {Case{false, false, true}, Case{false, false, false}, Case{false, true, true},
                         Case{false, true, false}, Case{true, false, true}, Case{true, false, false},
                         Case{true, true, true}, Case{true, true, false}}) {
        SCOPED_TRACE(testing::Message() << "stream " << k.stream << ", reads " << k.reads << ", reset " << k.reset);
        Call c = bigWave();
        c.mode = 3;   // TIMER
        c.interval = 100;
        c.sizeOut -= 7 + own++;   // a contract of each case's own
        const std::vector<char> request = test::requestPacket(7, {c});
        const int gone = socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        if (!k.reads) setsockopt(gone, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a = test::loopbackPeer(k.stream ? 10003 + server.portOffset() : server.tcpPort());
        ASSERT_EQ(connect(gone, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(send(gone, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        pollfd p{gone, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, kBoundMs), 1);
        if (k.reads) {
            char chunk[65536];
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (std::chrono::steady_clock::now() < until)
                if (poll(&p, 1, 20) == 1) (void)recv(gone, chunk, sizeof chunk, MSG_DONTWAIT);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (k.reset) {
            const linger abort{1, 0};
            setsockopt(gone, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close(gone);
        test::TcpClient joiner(server.tcpPort());
        ASSERT_TRUE(joiner.connected());
        joiner.send(request);
        const auto blocks = test::parseResponse7(joiner.receive(kBoundMs));
        ASSERT_FALSE(blocks.empty()) << "no first answer";
        EXPECT_EQ(blocks.at(0).h.compCode & 0xfff, 0);
    }
    // The same with a datagram subscriber whose socket is gone: the server
    // learns it from its undeliverable answers.
    for (const bool joinByTcp : {false, true}) {
        SCOPED_TRACE(testing::Message() << "datagram subscriber gone, joiner by TCP " << joinByTcp);
        Call c = test::call("WAVEFORM", 1024 - (joinByTcp ? 1 : 0), FMT_FLOAT);
        c.mode = 3;   // TIMER
        c.interval = 100;
        const std::vector<char> request = test::requestPacket(7, {c});
        {
            test::UdpClient gone;
            gone.send(server.udpPort(), request);
            ASSERT_FALSE(gone.receive(kBoundMs).empty());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::vector<test::Block> blocks;
        if (joinByTcp) {
            test::TcpClient joiner(server.tcpPort());
            ASSERT_TRUE(joiner.connected());
            joiner.send(request);
            blocks = test::parseResponse7(joiner.receive(kBoundMs));
        } else {
            test::UdpClient joiner;
            joiner.send(server.udpPort(), request);
            blocks = test::parseResponse7(joiner.receive(kBoundMs));
        }
        ASSERT_FALSE(blocks.empty()) << "no first answer";
        EXPECT_EQ(blocks.at(0).h.compCode & 0xfff, 0);
    }
}

// A console session on the server's command socket that sends "help" again
// and again and reads nothing.
int silentSession(const std::string& path)
{
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    const std::string own = path + "." + std::to_string(getpid()) + "." + std::to_string(s);
    std::snprintf(self.sun_path, sizeof self.sun_path, "%s", own.c_str());
    unlink(own.c_str());
    sockaddr_un server{};
    server.sun_family = AF_UNIX;
    std::snprintf(server.sun_path, sizeof server.sun_path, "%s", path.c_str());
    if (bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 || chmod(own.c_str(), 0700) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(s);
        return -1;
    }
    const int small = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return s;
}

TEST_F(UnreadOutput, ConsoleSessionsThatNeverReadAreDropped)
{
    const std::string path = dir() + "/" + server.fecName + ".ipc";
    std::vector<int> sessions;
    for (int i = 0; i < 5; ++i) {
        const int s = silentSession(path);
        ASSERT_GE(s, 0) << path;
        sessions.push_back(s);
    }
    // Far more output than a socket holds.
    for (int i = 0; i < 200; ++i)
        for (const int s : sessions) (void)send(s, "help\n", 5, MSG_NOSIGNAL | MSG_DONTWAIT);
    for (int round = 0; round < 3; ++round) ASSERT_NO_FATAL_FAILURE(expectAnswered(server));
    const auto until = bound();
    for (const int s : sessions) EXPECT_TRUE(closedByServer(s, until));
    for (const int s : sessions) close(s);
    ASSERT_NO_FATAL_FAILURE(expectAnswered(server));
}

// A stream peer with eight 1 MiB subscriptions every 50 ms that stops
// reading for 5 s is closed by the server. The close is made in one place,
// in an order where its socket number is free only when nothing more is
// sent on it: the intake polls no closed socket, no answer goes to a
// connection that has none, and new connections that get the number (here
// ones that each read the counter) receive only their own answers.
TEST_F(UnreadOutputDefaultBuffers, AStreamPeerThatPausesIsClosedWithoutRaces)
{
    for (int round = 0; round < 2; ++round) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = test::loopbackPeer(10003 + server.portOffset());
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::vector<char> requests;
        for (int i = 0; i < 8; ++i) {
            Call c = bigWave();
            c.mode = 3;   // TIMER
            c.interval = 50;
            c.sizeOut -= i;
            c.id = 100 + i;
            const std::vector<char> one = test::requestPacket(7, {c});
            requests.insert(requests.end(), one.begin(), one.end());
        }
        ASSERT_EQ(send(s, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
        // Reads for a while, then pauses.
        const auto readUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        char chunk[65536];
        while (std::chrono::steady_clock::now() < readUntil) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) (void)recv(s, chunk, sizeof chunk, MSG_DONTWAIT);
        }
        const auto pauseEnds = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int foreign = 0;
        int asked = 0;
        while (std::chrono::steady_clock::now() < pauseEnds) {
            // Callers that come and go meanwhile, each asking once.
            test::TcpClient caller(server.tcpPort());
            if (!caller.connected()) continue;
            Call c = counter();
            c.id = 7;
            caller.send(test::requestPacket(7, {c}));
            ++asked;
            const std::vector<char> answer = caller.receive(kBoundMs);
            for (const test::Block& b : test::parseResponse7(answer)) foreign += b.h.subId != 7 ? 1 : 0;
        }
        EXPECT_GT(asked, 0);
        EXPECT_EQ(foreign, 0) << "answers of the paused peer reached another connection";
        EXPECT_TRUE(closedByServer(s, bound()));
        close(s);
    }
    ASSERT_NO_FATAL_FAILURE(expectAnswered(server));
    const std::string log = dir() + "/fec.log";
    EXPECT_GE(linesWith(log, "bytes of output not read"), 1);
    EXPECT_EQ(linesWith(log, "Bad file descriptor"), 0);
    EXPECT_EQ(linesWith(log, "no has no buffer space"), 0);
    EXPECT_EQ(linesWith(log, "cannot send stream"), 0);
}

// Callers that ask for large results faster than they take them: a UDP
// socket that never reads and TCP connections that never read. Freed
// buffers go back to the system soon (a small sanitizer quarantine), so
// that the server's resident size shows what it holds.
class RequestFlood : public test::DemoServerTest {
protected:
    void prepareHome() override
    {
        const char* given = std::getenv("ASAN_OPTIONS");
        server.environment.push_back({"ASAN_OPTIONS", std::string(given != nullptr ? given : "") + ":quarantine_size_mb=64"});
    }
};

long residentKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Whether a UDP read of the counter is answered within the bound, asked
// again every 2 s.
bool answeredOverUdp(const test::DemoServer& server, int boundMs = kBoundMs)
{
    const Call c = counter();
    test::UdpClient udp;
    for (int waited = 0; waited < boundMs; waited += 2000) {
        udp.send(server.udpPort(), test::requestPacket(7, {c}));
        const std::vector<char> answer = udp.receive(2000);
        if (!answer.empty()) return test::parseResponse7(answer).at(0).h.compCode == 0;
    }
    return false;
}

// 1000 distinct 1 MiB results asked for by one UDP socket, 100 every 50 ms,
// and 100 each by ten TCP connections, none of them read: without a bound
// the server held hundreds of megabytes for them.
TEST_F(RequestFlood, ResultsNotTakenHoldBoundedMemoryThatComesBack)
{
    EXPECT_TRUE(answeredOverUdp(server));
    const long before = residentKb(server.pid());
    ASSERT_GT(before, 0);
    long peak = before;
    auto sample = [&] { peak = std::max(peak, residentKb(server.pid())); };
    test::UdpClient flooder;
    for (int i = 0; i < 1000; ++i) {
        Call c = bigWave();
        c.sizeOut -= i;
        c.id = i + 1;
        flooder.send(server.udpPort(), test::requestPacket(7, {c}));
        if (i % 100 == 99) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sample();
        }
    }
    std::vector<int> silent;
    for (int p = 0; p < 10; ++p) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = test::loopbackPeer(server.tcpPort());
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::vector<char> requests;
        for (int i = 0; i < 100; ++i) {
            Call c = bigWave();
            c.sizeOut -= 1000 + 100 * p + i;
            c.id = i + 1;
            const std::vector<char> one = test::requestPacket(7, {c});
            requests.insert(requests.end(), one.begin(), one.end());
        }
        (void)send(s, requests.data(), requests.size(), MSG_NOSIGNAL);
        silent.push_back(s);
        sample();
    }
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sample();
    }
    // UDP callers stay served (a datagram may be lost while the server's
    // socket is full: the caller asks again, as a client does). The server
    // still works through the results it took on: with every core busy,
    // under the sanitizers, that outlasts one bound.
    constexpr int kFloodBoundMs = 3 * kBoundMs;
    EXPECT_TRUE(answeredOverUdp(server, kFloodBoundMs));
    EXPECT_LT(peak - before, kResidentScale * 320L * 1024) << "from " << before << " kB";
    // Logged once for the burst, not once per refusal.
    EXPECT_EQ(linesWith(dir() + "/fec.log", "new requests refused"), 1);
    for (const int s : silent) close(s);
    // Once the burst is over its memory is given back.
    long now = 0;
    const auto until = bound();
    while ((now = residentKb(server.pid())) - before > 64L * 1024 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(now - before, 80L * 1024) << "from " << before << " kB, peak " << peak << " kB";
    EXPECT_TRUE(answeredOverUdp(server, kFloodBoundMs));
    ASSERT_NO_FATAL_FAILURE(expectAnswered(server));
}

} // namespace
