// The roads of a server's answers, seen from outside the demo server: a TCP
// answer leaves through its connection's send thread and ring ("SndTcp",
// the ring's head and tail in "get buckets"), a stream answer through a
// "SndStream" thread, and with the transport thread off a TCP answer is sent
// by the server cycle itself. A full TCP table refuses a new caller at once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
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
    const std::string key = "queue " + field + " : ";
    for (size_t at = listing.find(key); at != std::string::npos; at = listing.find(key, at + 1)) {
        const char* number = listing.c_str() + at + key.size();
        char* end = nullptr;
        const long n = std::strtol(number, &end, 10);
        if (end != number && (std::isdigit(static_cast<unsigned char>(number[0])) || number[0] == '-'))
            out.push_back(static_cast<int>(n));
    }
    return out;
}

class SendThreads : public test::DemoServerTest {
protected:
    std::string console(const char* command)
    {
        const int s = pipeConnect((dir() + "/" + server.fecName + ".ipc").c_str());
        EXPECT_GT(s, 0);
        const std::string out = test::askConsole(s, command);
        close(s);
        return out;
    }
    std::string buckets() { return console("get buckets\n"); }
    std::string messages() { return console("get messages\n"); }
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
    // Five answers went through the ring: head and tail moved together (the
    // thread frees a sent slot as it looks for the next, which may come just
    // after the peer has the answer).
    std::string listing;
    std::vector<int> heads;
    std::vector<int> tails;
    EXPECT_TRUE(within([&] {
        listing = buckets();
        heads = listed(listing, "head");
        tails = listed(listing, "tail");
        return heads.size() == 1 && heads == tails;
    })) << listing;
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
    std::vector<char> requests;
    for (size_t i = 0; i < n; ++i) {
        Call c = bigWave();
        c.id = static_cast<int>(i) + 1;
        c.sizeOut -= static_cast<int>(i);   // each a contract of its own
        const std::vector<char> request = test::requestPacket(7, {c});
        requests.insert(requests.end(), request.begin(), request.end());
    }
    ASSERT_EQ(send(s, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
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

// Connections closed as soon as they are made, some after a request,
// most before their send thread can have started: each one's thread and
// bucket go, and the server answers the next connection.
TEST_F(SendThreads, ConnectionsClosedAsTheyComeLeaveNoThreadNorBucket)
{
    for (int i = 0; i < 40; ++i) {
        test::TcpClient tcp(server.tcpPort());
        ASSERT_TRUE(tcp.connected());
        if (i % 4 == 0) tcp.send(test::requestPacket(7, {counter()}));
    }
    EXPECT_TRUE(within([&] { return threadsOf(server.pid(), "SndTcp") == 0; }));
    EXPECT_TRUE(within([&] { return buckets().find("no TCP/STREAM connections are active") != std::string::npos; }))
        << buckets();
    test::TcpClient tcp(server.tcpPort());
    ASSERT_TRUE(tcp.connected());
    ASSERT_NO_FATAL_FAILURE(answered(tcp, counter()));
    EXPECT_EQ(threadsOf(server.pid(), "SndTcp"), 1);
}

// Callers that closed while they waited in the listen queue (the server
// stopped meanwhile) are let go as they are accepted, without a bucket or a
// send thread; one that sent its request while it waited there is set up
// and answered as ever.
TEST_F(SendThreads, CallersGoneBeforeTheirAcceptGetNoBucket)
{
    const auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const std::string before = messages();
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{server.pid()};
    for (int i = 0; i < 10; ++i) {
        test::TcpClient gone(server.tcpPort());
        ASSERT_TRUE(gone.connected());
    }
    test::TcpClient asked(server.tcpPort());
    ASSERT_TRUE(asked.connected());
    asked.send(test::requestPacket(7, {counter()}));
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    // Accepted in the order they came: the answer comes after the others
    // were let go.
    const std::vector<char> answer = asked.receive(kBoundMs);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(test::parseResponse7(answer).at(0).h.compCode, 0);
    const std::string after = messages();
    EXPECT_EQ(count(after, "new TCP bucket") - count(before, "new TCP bucket"), 1) << after;
    EXPECT_GT(count(after, "closing daughter socket"), count(before, "closing daughter socket")) << after;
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
    // While as many refused callers as may wait for their requests send
    // nothing, a caller that sent its request with its connect is still
    // answered, at once, not closed unanswered.
    std::vector<std::unique_ptr<test::TcpClient>> silent;
    for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<test::TcpClient>(server.tcpPort()));
    std::vector<std::unique_ptr<test::TcpClient>> callers;
    for (int i = 0; i < 5; ++i) {
        callers.push_back(std::make_unique<test::TcpClient>(server.tcpPort()));
        ASSERT_TRUE(callers.back()->connected());
        callers.back()->send(test::requestPacket(7, {counter()}));
    }
    for (size_t i = 0; i < callers.size(); ++i) {
        const std::vector<char> answer = callers[i]->receive(kBoundMs);
        ASSERT_FALSE(answer.empty()) << "caller " << i << " behind silent ones got no answer";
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

namespace {

// Requests that reach the server several to a read, or one across reads,
// as a TCP or stream peer may send them: each is answered, whole.
struct ReadCase {
    const char* name;
    bool stream;      // the STREAM port, else TCP
    int floats;       // answers of about so many floats (one message each on a stream), 0: one INT32
    bool splitSends;  // requests cut across sends, else all in one send
    int requests;     // each a contract of its own, with ids from 1
    int readAfterMs;  // the peer reads nothing for so long after its sends
};

// Answers of 1 MiB (64 blocks on TCP), and of 32 KiB (3 blocks, the first two
// full), which leave at once through an idle connection.
constexpr int kLarge = 262144;
constexpr int kMedium = 8192;

const ReadCase kReadCases[] = {
    {"tcp small in one send", false, 0, false, 4, 0},
    {"tcp medium in one send", false, kMedium, false, 4, 0},
    {"tcp large in one send", false, kLarge, false, 4, 0},
    {"tcp small across sends", false, 0, true, 4, 0},
    {"stream small in one send", true, 0, false, 4, 0},
    {"stream large in one send", true, kLarge, false, 4, 0},
    {"stream large across sends", true, kLarge, true, 4, 0},
};

// More than the send ring, what may wait behind it and the system's buffers
// hold while the peer does not read: the answers wait, none is cut. (Sent by
// the server cycle itself, so much unread output closes the connection.)
const ReadCase kPausedRead = {"tcp large read after a pause", false, kLarge, false, 16, 1000};
// Short answers that the socket stops taking part-way: the rest of the one
// under way and those after it follow through the ring, in order.
const ReadCase kPausedMediumRead = {"tcp medium read after a pause", false, kMedium, false, 64, 1000};
// The same on a stream: more than may wait behind its running send; the
// blocks beyond that wait in their contracts, none is lost.
const ReadCase kPausedStreamRead = {"stream large read after a pause", true, kLarge, false, 16, 1000};

// Requests with ids 1 to n, each a contract of its own.
std::vector<std::vector<char>> someRequests(int floats, int n)
{
    std::vector<std::vector<char>> out;
    for (int i = 0; i < n; ++i) {
        Call c = floats > 0 ? bigWave() : counter();
        if (floats > 0) c.sizeOut = floats - i;
        else c.device = "DEV" + std::to_string(i);
        c.id = i + 1;
        out.push_back(test::requestPacket(7, {c}));
    }
    return out;
}

// Sends the requests: in one send, or as the first two with the first 20
// bytes of the third (inside its header), then 40 more, then the rest with
// the fourth, with a pause between, so that the server reads them apart.
void sendRequests(int s, const std::vector<std::vector<char>>& requests, bool split)
{
    std::vector<char> all;
    for (const std::vector<char>& r : requests) all.insert(all.end(), r.begin(), r.end());
    std::vector<size_t> cuts{0};
    if (split) {
        const size_t third = requests[0].size() + requests[1].size();
        cuts.push_back(third + 20);
        cuts.push_back(third + 60);
    }
    cuts.push_back(all.size());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const size_t length = cuts[i + 1] - cuts[i];
        ASSERT_EQ(send(s, all.data() + cuts[i], length, MSG_NOSIGNAL), static_cast<ssize_t>(length));
    }
}

// Reads answers until every id has its last block; per id, the data bytes
// and the code of the last block (-1: none came within the bound).
struct Answer {
    size_t bytes = 0;
    int code = -1;
};
std::vector<Answer> collectAnswers(test::TcpClient& peer, int ids)
{
    std::vector<Answer> out(static_cast<size_t>(ids));
    auto open = [&] { return std::any_of(out.begin(), out.end(), [](const Answer& a) { return a.code < 0; }); };
    while (open()) {
        const std::vector<char> packet = peer.receive(kBoundMs);
        if (packet.empty()) break;
        for (const test::Block& b : test::parseResponse7(packet)) {
            if (b.h.subId < 1 || b.h.subId > ids) continue;
            Answer& a = out[static_cast<size_t>(b.h.subId - 1)];
            a.bytes += b.data.size();
            if (b.h.blkNum >= b.h.numBlks) a.code = b.h.compCode;
        }
    }
    return out;
}

void everyRequestAnswered(const test::DemoServer& server, const ReadCase& c)
{
    SCOPED_TRACE(c.name);
    test::TcpClient peer(c.stream ? 10003 + server.portOffset() : server.tcpPort());
    ASSERT_TRUE(peer.connected());
    const std::vector<std::vector<char>> requests = someRequests(c.floats, c.requests);
    ASSERT_NO_FATAL_FAILURE(sendRequests(peer.socket(), requests, c.splitSends));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.readAfterMs));
    const std::vector<Answer> answers = collectAnswers(peer, static_cast<int>(requests.size()));
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].code, 0) << "request " << i + 1;
        EXPECT_EQ(answers[i].bytes, c.floats > 0 ? (static_cast<size_t>(c.floats) - i) * sizeof(float) : sizeof(int32_t)) << "request " << i + 1;
    }
}

// Answers of several sizes read together (floats per request, 0: one
// INT32): short ones joined and sent at once, long ones through the ring,
// each whole and none overtaking another on the connection.
struct MixedRead {
    const char* name;
    std::vector<int> floats;
    int readAfterMs;
};

const MixedRead kMixedReads[] = {
    {"small then large", {0, kLarge}, 0},
    {"small and medium then large", {0, kMedium, 0, kLarge}, 0},
    {"large then small", {kLarge, 0, kMedium}, 0},
    {"short and long by turns, read after a pause", {0, kMedium, kLarge, 0, kMedium, kLarge, kMedium, 0}, 1000},
};

void mixedRequestsAnswered(const test::DemoServer& server, const MixedRead& m)
{
    SCOPED_TRACE(m.name);
    test::TcpClient peer(server.tcpPort());
    ASSERT_TRUE(peer.connected());
    std::vector<std::vector<char>> requests;
    int counters = 0; // each of its own device: a contract of its own
    for (size_t i = 0; i < m.floats.size(); ++i) {
        Call c = m.floats[i] > 0 ? bigWave() : counter();
        if (m.floats[i] > 0) c.sizeOut = m.floats[i] - static_cast<int>(i);
        else c.device = "DEV" + std::to_string(counters++);
        c.id = static_cast<int>(i) + 1;
        requests.push_back(test::requestPacket(7, {c}));
    }
    ASSERT_NO_FATAL_FAILURE(sendRequests(peer.socket(), requests, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(m.readAfterMs));
    const std::vector<Answer> answers = collectAnswers(peer, static_cast<int>(requests.size()));
    for (size_t i = 0; i < answers.size(); ++i) {
        const size_t bytes = m.floats[i] > 0 ? (static_cast<size_t>(m.floats[i]) - i) * sizeof(float) : sizeof(int32_t);
        EXPECT_EQ(answers[i].code, 0) << "request " << i + 1;
        EXPECT_EQ(answers[i].bytes, bytes) << "request " << i + 1;
    }
}

TEST_F(SendThreads, AnswersOfMixedSizesOfARead)
{
    for (const MixedRead& m : kMixedReads) mixedRequestsAnswered(server, m);
}

TEST_F(SendThreads, EveryRequestOfARead)
{
    for (const ReadCase& c : kReadCases) everyRequestAnswered(server, c);
    everyRequestAnswered(server, kPausedRead);
    everyRequestAnswered(server, kPausedMediumRead);
    everyRequestAnswered(server, kPausedStreamRead);
}

TEST_F(DirectSends, EveryRequestOfARead)
{
    for (const ReadCase& c : kReadCases) everyRequestAnswered(server, c);
    everyRequestAnswered(server, kPausedStreamRead);
}

} // namespace
