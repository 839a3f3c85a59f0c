// The roads of a server's answers, seen from outside the demo server: a TCP
// answer leaves through its connection's send thread and ring ("SndTcp",
// the ring's head and tail in "get buckets"), a stream answer through a
// "SndStream" thread, and with the transport thread off a TCP answer is sent
// by the server cycle itself. A full TCP table refuses a new caller at once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kosp/client/console_session.h"
#include "demo_support.h"
#include "kosp/runtime/console_socket.h"
#include "kosp/runtime/formats.h"
#include "request_support.h"

using namespace kosp;
using kosp::test::Call;

namespace {

constexpr int kBoundMs = 30000;

// Threads of a process with the name.
int threadsOf(pid_t pid, const std::string& name)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(tasks + "/" + e->d_name + "/comm");
        std::string text;
        std::getline(comm, text);
        n += text == name ? 1 : 0;
    }
    closedir(d);
    return n;
}

template <typename F>
bool within(F done, int ms = kBoundMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Call counter()
{
    Call c;
    c.property = "COUNTER";
    c.sizeOut = 1;
    c.formatOut = FMT_INT32;
    return c;
}

Call bigWave() { return test::call("BIGWAVE", 262144, FMT_FLOAT, "DEV1"); }

// The value of "queue <field> : N" of the bucket listing.
std::vector<int> listed(const std::string& listing, const std::string& field)
{
    std::vector<int> out;
    const std::regex line("queue " + field + " : (-?[0-9]+)");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

class SendThreads : public test::DemoServerTest {
protected:
    std::string buckets()
    {
        const int s = pipeConnect((dir() + "/" + server.fecName + ".ipc").c_str());
        EXPECT_GT(s, 0);
        const std::string out = test::askConsole(s, "get buckets\n");
        close(s);
        return out;
    }
    void answered(test::TcpClient& tcp, const Call& c)
    {
        tcp.send(test::requestPacket(7, {c}));
        const std::vector<char> answer = tcp.receive(kBoundMs);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(test::parseResponse7(answer).at(0).h.compCode, 0);
    }
};

class DirectSends : public SendThreads {
protected:
    void prepareHome() override { server.environment.push_back({"KOSPDEMO_TRANSPORT_THREAD", "0"}); }
};

TEST_F(SendThreads, TcpAnswersLeaveThroughTheConnectionsSendThread)
{
    test::TcpClient tcp(server.tcpPort());
    ASSERT_TRUE(tcp.connected());
    for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(answered(tcp, counter()));
    EXPECT_EQ(threadsOf(server.pid(), "SndTcp"), 1);
    // Five answers went through the ring: head and tail moved together.
    const std::string listing = buckets();
    const std::vector<int> heads = listed(listing, "head");
    const std::vector<int> tails = listed(listing, "tail");
    ASSERT_EQ(heads.size(), 1u) << listing;
    EXPECT_EQ(heads, tails) << listing;
    EXPECT_EQ(heads.at(0), 5) << listing;
    EXPECT_GT(listed(listing, "size").at(0), 0) << listing;
}

TEST_F(SendThreads, StreamAnswersLeaveThroughAStreamSendThread)
{
    // More 1 MiB answers than the system's buffers hold: while the peer
    // does not read, a send thread holds them (the later ones queued behind
    // it); once it reads, each comes whole, in order, and the thread ends.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = test::loopbackPeer(10003 + server.portOffset());
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const size_t n = std::min<size_t>(test::systemSendLimit() / (262144 * sizeof(float)) + 2, 8);
    for (size_t i = 0; i < n; ++i) {
        Call c = bigWave();
        c.id = static_cast<int>(i) + 1;
        c.sizeOut -= static_cast<int>(i);   // each a contract of its own
        const std::vector<char> request = test::requestPacket(7, {c});
        ASSERT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        // Each request read on its own (several in one read leave the
        // later ones unanswered on a stream connection, on either road).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(within([&] { return threadsOf(server.pid(), "SndStream") == 1; }));
    std::vector<size_t> sizes;
    for (size_t i = 0; i < n; ++i) {
        std::vector<char> answer;
        RspHdrStruct h{};
        while (answer.size() < sizeof h || answer.size() < h.totalSizeBytes) {
            pollfd p{s, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, kBoundMs), 1) << i << ": " << answer.size();
            char chunk[65536];
            const size_t want = answer.size() < sizeof h ? sizeof h - answer.size() : h.totalSizeBytes - answer.size();
            const ssize_t got = recv(s, chunk, std::min(sizeof chunk, want), 0);
            ASSERT_GT(got, 0);
            answer.insert(answer.end(), chunk, chunk + got);
            if (answer.size() == sizeof h) std::memcpy(&h, answer.data(), sizeof h);
        }
        const auto blocks = test::parseResponse7(answer);
        ASSERT_EQ(blocks.size(), 1u);
        sizes.push_back(blocks[0].data.size() / sizeof(float));
        float v;
        std::memcpy(&v, blocks[0].data.data() + 131072 * sizeof v, sizeof v);
        EXPECT_EQ(v, static_cast<float>(std::sin(131072 * 1e-3)));
    }
    std::sort(sizes.begin(), sizes.end());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(sizes[i], 262144 - (n - 1) + i);
    EXPECT_TRUE(within([&] { return threadsOf(server.pid(), "SndStream") == 0; }));
    close(s);
}

TEST_F(DirectSends, WithTheTransportThreadOffTcpAnswersAreSentDirectly)
{
    test::TcpClient tcp(server.tcpPort());
    ASSERT_TRUE(tcp.connected());
    for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(answered(tcp, counter()));
    EXPECT_EQ(threadsOf(server.pid(), "SndTcp"), 0);
    const std::string listing = buckets();
    EXPECT_EQ(listed(listing, "size"), std::vector<int>{0}) << listing;
    EXPECT_EQ(listed(listing, "head"), std::vector<int>{0}) << listing;
}

// Holders of every TCP slot, each with a TIMER contract that it reads.
class FullTcpTable : public SendThreads {};

TEST_F(FullTcpTable, ANewCallerIsRefusedAtOnceAndTheBurstLoggedOnce)
{
    std::vector<std::unique_ptr<test::TcpClient>> holders;
    Call timer = counter();
    timer.mode = 3;   // TIMER
    timer.interval = 1000;
    // One after the other, each holding its contract before the next one
    // comes: the 32 fill the table, the 8 beyond it are refused.
    int codes77 = 0;
    for (int i = 0; i < 40; ++i) {
        holders.push_back(std::make_unique<test::TcpClient>(server.tcpPort()));
        ASSERT_TRUE(holders.back()->connected());
        holders.back()->send(test::requestPacket(7, {timer}));
        const std::vector<char> first = holders.back()->receive(kBoundMs);
        ASSERT_FALSE(first.empty()) << "holder " << i << " got no answer";
        codes77 += (test::parseResponse7(first).at(0).h.compCode & 0xfff) == 77 ? 1 : 0;
    }
    EXPECT_EQ(codes77, 8);
    for (int i = 0; i < 5; ++i) {
        test::TcpClient caller(server.tcpPort());
        ASSERT_TRUE(caller.connected());
        caller.send(test::requestPacket(7, {counter()}));
        const std::vector<char> answer = caller.receive(kBoundMs);
        ASSERT_FALSE(answer.empty()) << "caller " << i << " got no answer";
        EXPECT_EQ(test::parseResponse7(answer).at(0).h.compCode & 0xfff, 77);
    }
    std::ifstream in(dir() + "/fec.log");
    int lines = 0;
    for (std::string line; std::getline(in, line);) lines += line.find("tcp bucket table capacity 32 exhausted") != std::string::npos;
    EXPECT_EQ(lines, 1);
    // UDP callers are served all along.
    test::UdpClient udp;
    udp.send(server.udpPort(), test::requestPacket(7, {counter()}));
    EXPECT_FALSE(udp.receive(kBoundMs).empty());
}

} // namespace
