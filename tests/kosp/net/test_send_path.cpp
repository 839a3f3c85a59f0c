#include "kosp/net/send_path.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kosp/net/datagram_batch.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/net_support.h"
#include "kosp/net/server_transport.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/send_ring.h"
#include "kosp/runtime/thread_test_support.h"
#include "kosp/runtime/threads.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

class SendPath : public kosp::test::NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        ipLoaded = 1;
    }
    void TearDown() override
    {
        // Connection threads end with their buckets.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (kosp::detail::runtimeThreadsAlive() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        NetTest::TearDown();
    }
};

int udpSocket(sockaddr_storage* address)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof *address;
    getsockname(s, reinterpret_cast<sockaddr*>(address), &n);
    return s;
}

// A connected loopback TCP pair: [0] the peer that is sent to, [1] ours.
void tcpPair(int fds[2])
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    socklen_t n = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    fds[1] = socket(AF_INET, SOCK_STREAM, 0);
    connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds[0] = accept(listener, nullptr, nullptr);
    close(listener);
}

// True unless LeakSanitizer finds memory that nothing refers to any more.
bool noLeaks()
{
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() == 0;
#else
    return true;
#endif
}

PeerRecord peerOn(int socket, int transport, const sockaddr_storage* address)
{
    PeerRecord p{};
    std::strcpy(p.name, "PEER");
    p.socket = socket;
    p.transport = transport;
    if (address != nullptr) p.address = *address;
    else p.address.ss_family = AF_INET;
    return p;
}

TEST_F(SendPath, UdpDatagramsAndTheirLimits)
{
    sockaddr_storage to{};
    const int receiver = udpSocket(&to);
    sockaddr_storage from{};
    const int sender = udpSocket(&from);
    PeerRecord peer = peerOn(sender, 8, &to);
    const std::string m(300, 'd');
    ASSERT_EQ(sendIpData(&peer, m.data(), 300, 0, 8, 0, 0), 0);
    char got[2000];
    EXPECT_EQ(recv(receiver, got, sizeof got, 0), 300);
    const std::string big(1473, 'b');
    EXPECT_EQ(sendIpData(&peer, big.data(), 1473, 0, 8, 0, 0), 22);
    EXPECT_EQ(sendIpData(&peer, big.data(), 1473, 0, 512, 0, 0), 0);   // the MTU test is for UDP alone
    EXPECT_EQ(recv(receiver, got, sizeof got, 0), 1473);
    PeerRecord none = peerOn(0, 8, &to);
    EXPECT_EQ(sendIpData(&none, m.data(), 300, 0, 8, 0, 0), 110);
    ipLoaded = 0;
    EXPECT_EQ(sendIpData(&peer, m.data(), 300, 0, 8, 0, 0), 106);
    EXPECT_EQ(sendStreamData(&peer, m.data(), 300), 106);
    close(receiver);
    close(sender);
}

// A message gathered from parts arrives as the parts joined: one datagram on
// UDP; on TCP also when the system takes it in pieces, each send going on
// from the byte where the last one stopped, inside a part.
TEST_F(SendPath, GatheredPartsArriveJoined)
{
    sockaddr_storage to{};
    const int receiver = udpSocket(&to);
    sockaddr_storage from{};
    const int sender = udpSocket(&from);
    PeerRecord udp = peerOn(sender, 8, &to);
    char a[] = "ab", b[] = "cde";
    const iovec small[] = {{a, 2}, {b, 3}};
    ASSERT_EQ(sendIpDataParts(&udp, small, 2, 0, 8, 0, 0), 0);
    char got[16] = {};
    EXPECT_EQ(recv(receiver, got, sizeof got, 0), 5);
    EXPECT_STREQ(got, "abcde");
    close(receiver);
    close(sender);

    int fds[2];
    tcpPair(fds);
    const int small_buffer = 4096;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer);
    std::string head = "head", body(256 << 10, 0), tail = "tail";
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    const iovec parts[] = {{head.data(), head.size()}, {body.data(), body.size()}, {tail.data(), tail.size()}};
    const std::string whole = head + body + tail;
    std::string received;
    std::thread reader([&] {
        std::string chunk(65536, 0);
        while (received.size() < whole.size()) {
            const ssize_t n = recv(fds[0], chunk.data(), chunk.size(), 0);
            if (n <= 0) return;
            received.append(chunk.data(), static_cast<size_t>(n));
        }
    });
    PeerRecord tcp = peerOn(fds[1], 64, nullptr);
    EXPECT_EQ(sendIpDataParts(&tcp, parts, 3, 0, 64, 0, 0), 0);
    reader.join();
    EXPECT_TRUE(received == whole);
    close(fds[0]);
    close(fds[1]);
}

// Datagrams a delivery sends while its batch is open leave at the flush, in
// fewer system calls than datagrams, and each peer receives the same
// datagrams in the order they were sent: runs of equal ones, a shorter one
// that ends a run, one longer than the run before, and another peer's in
// between. A client request (sent with the send lock) leaves at once; a
// batch that grows large sends what it holds by itself.
TEST_F(SendPath, BatchedDatagramsArriveAsSentOneByOne)
{
    sockaddr_storage toA{}, toB{}, from{};
    const int a = udpSocket(&toA);
    const int b = udpSocket(&toB);
    const int room = 4 << 20;
    for (int s : {a, b}) {
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    }
    const int sender = udpSocket(&from);
    const int sendRoom = 32768;
    setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &sendRoom, sizeof sendRoom);
    PeerRecord peerA = peerOn(sender, 8, &toA);
    PeerRecord peerB = peerOn(sender, 8, &toB);
    const auto datagram = [](int n, int length) {
        std::string d(static_cast<size_t>(length), 0);
        for (int i = 0; i < length; ++i) d[static_cast<size_t>(i)] = static_cast<char>(n * 31 + i * 7 + i / 253);
        return d;
    };
    std::vector<std::string> sentA, sentB;
    const auto send = [&](PeerRecord* peer, std::vector<std::string>& sent, int length) {
        sent.push_back(datagram(static_cast<int>(sentA.size() + sentB.size()), length));
        const iovec part{sent.back().data(), sent.back().size()};
        ASSERT_EQ(sendIpDataParts(peer, &part, 1, 2, 8, 1, 1), 0);
    };
    const auto receive = [](int s, bool wait) {
        std::string d(65536, 0);
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, wait ? 30000 : 0) != 1) return std::string();
        const ssize_t n = recv(s, d.data(), d.size(), 0);
        d.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return d;
    };
    const kosp::net::DatagramBatchCounts before = kosp::net::datagramBatchCounts();
    kosp::net::openDatagramBatch();
    for (int i = 0; i < 70; ++i) send(&peerA, sentA, 1472);
    send(&peerB, sentB, 100);
    send(&peerA, sentA, 900);
    send(&peerA, sentA, 1000);
    for (int i = 0; i < 3; ++i) send(&peerA, sentA, 1472);
    send(&peerB, sentB, 1472);
    send(&peerB, sentB, 1);
    const char request[] = "request";
    ASSERT_EQ(sendIpData(&peerB, request, sizeof request, 1, 8, 0, 0), 0);
    EXPECT_EQ(receive(b, true), std::string(request, sizeof request));
    EXPECT_TRUE(receive(a, false).empty());
    kosp::net::closeDatagramBatch();
    for (const std::string& d : sentA) EXPECT_TRUE(receive(a, true) == d);
    for (const std::string& d : sentB) EXPECT_TRUE(receive(b, true) == d);
    const kosp::net::DatagramBatchCounts after = kosp::net::datagramBatchCounts();
    EXPECT_EQ(after.datagrams - before.datagrams, sentA.size() + sentB.size());
    EXPECT_LT(after.calls - before.calls, 10u);

    // More than a batch holds: the first part leaves before the close.
    sentA.clear();
    kosp::net::openDatagramBatch();
    for (int i = 0; i < 400; ++i) send(&peerA, sentA, 1472);
    EXPECT_TRUE(receive(a, true) == sentA[0]);
    kosp::net::closeDatagramBatch();
    for (size_t i = 1; i < sentA.size(); ++i) EXPECT_TRUE(receive(a, true) == sentA[i]);
    for (int s : {a, b, sender}) close(s);
}

// A socket that refuses segmented sends (here: one without UDP checksums)
// still gets every datagram of a batch across, one by one.
TEST_F(SendPath, BatchedDatagramsLeaveOneByOneWhereSegmentsAreRefused)
{
    sockaddr_storage to{}, from{};
    const int receiver = udpSocket(&to);
    const int room = 1 << 20;
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    const int sender = udpSocket(&from);
    const int one = 1;
    ASSERT_EQ(setsockopt(sender, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    PeerRecord peer = peerOn(sender, 8, &to);
    std::vector<std::string> sent;
    const kosp::net::DatagramBatchCounts before = kosp::net::datagramBatchCounts();
    kosp::net::openDatagramBatch();
    for (int i = 0; i < 20; ++i) {
        sent.emplace_back(1000, static_cast<char>('a' + i));
        const iovec part{sent.back().data(), sent.back().size()};
        ASSERT_EQ(sendIpDataParts(&peer, &part, 1, 2, 8, 1, 1), 0);
    }
    kosp::net::closeDatagramBatch();
    const kosp::net::DatagramBatchCounts after = kosp::net::datagramBatchCounts();
    EXPECT_EQ(after.datagrams - before.datagrams, sent.size());
    EXPECT_EQ(after.segmented, before.segmented);
    for (const std::string& d : sent) {
        std::string got(2000, 0);
        pollfd p{receiver, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1);
        got.resize(static_cast<size_t>(std::max<ssize_t>(0, recv(receiver, got.data(), got.size(), 0))));
        EXPECT_TRUE(got == d);
    }
    close(receiver);
    close(sender);
}

TEST_F(SendPath, TcpMessageOfAnySizeAndAClosedPeer)
{
    int fds[2];
    tcpPair(fds);
    SetRunTransportInSeparateThread(0);
    // A stream-kind bucket gets no thread.
    ASSERT_NE(getBucket(fds[1], 16384, 0, 64, 0, kServerSide), nullptr);
    PeerRecord peer = peerOn(fds[1], 64, nullptr);
    const std::string m(1473, 't');
    ASSERT_EQ(sendIpData(&peer, m.data(), 1473, 0, 64, 0, 0), 0);
    std::string got(2000, 0);
    size_t have = 0;
    while (have < 1473) {
        const ssize_t n = recv(fds[0], got.data() + have, got.size() - have, 0);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    EXPECT_EQ(got.substr(0, 1473), m);

    // The peer goes: the send fails hard and the connection is marked.
    close(fds[0]);
    int rc = 0;
    for (int i = 0; i < 5 && rc == 0; ++i) rc = sendIpData(&peer, m.data(), 1473, 0, 64, 0, 0);
    EXPECT_EQ(rc, 102);
    TcpBucket* b = findBucket(fds[1], 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->closeRequested, 1);
    removeFlaggedBuckets();
    EXPECT_EQ(findBucket(fds[1], 0), nullptr);
    close(fds[1]);
}

// After a broken pipe one more send is tried, then the send fails hard.
TEST_F(SendPath, ABrokenPipeIsTriedOnceMore)
{
    int fds[2];
    tcpPair(fds);
    SetRunTransportInSeparateThread(0);
    ASSERT_NE(getBucket(fds[1], 16384, 0, 64, 0, kServerSide), nullptr);
    PeerRecord peer = peerOn(fds[1], 64, nullptr);
    ASSERT_EQ(shutdown(fds[1], SHUT_WR), 0);   // every send now fails with EPIPE
    const unsigned before = sendtoErrcnt.load();
    EXPECT_EQ(sendIpData(&peer, "x", 1, 0, 64, 0, 0), 102);
    EXPECT_EQ(sendtoErrcnt.load() - before, 2u);
    removeFlaggedBuckets();
    close(fds[0]);
    close(fds[1]);
}

// A change of result is told with the length of the run it ends, a run
// of successes as well as one of failures.
TEST_F(SendPath, ResultRunsAreCountedSuccessesToo)
{
    sockaddr_storage to{};
    const int receiver = udpSocket(&to);
    sockaddr_storage from{};
    const int sender = udpSocket(&from);
    PeerRecord udp = peerOn(sender, 8, &to);
    int fds[2];
    tcpPair(fds);
    SetRunTransportInSeparateThread(0);
    ASSERT_NE(getBucket(fds[1], 16384, 0, 64, 0, kServerSide), nullptr);
    PeerRecord broken = peerOn(fds[1], 64, nullptr);
    ASSERT_EQ(shutdown(fds[1], SHUT_WR), 0);   // every send fails: 102
    // A known start: a failure, then a success.
    EXPECT_EQ(sendIpData(&broken, "x", 1, 0, 64, 0, 0), 102);
    ASSERT_EQ(sendIpData(&udp, "u", 1, 0, 8, 0, 0), 0);
    ClearMsgTable();
    for (const int expected : {0, 0, 102, 102, 0}) {
        if (expected == 0) EXPECT_EQ(sendIpData(&udp, "u", 1, 0, 8, 0, 0), 0);
        else EXPECT_EQ(sendIpData(&broken, "x", 1, 0, 64, 0, 0), 102);
    }
    char list[8192];
    GetMessageList(list, sizeof list);
    const std::string messages(list);
    EXPECT_NE(messages.find("last error success changed to net write error after 2 successive failures"),
              std::string::npos) << messages;
    EXPECT_NE(messages.find("last error net write error changed to success after 1 successive failures"),
              std::string::npos) << messages;
    removeFlaggedBuckets();
    close(fds[0]);
    close(fds[1]);
    close(receiver);
    close(sender);
}

// A connection's send thread (closeNow 0) that fails and finds no bucket
// meets a close already under way: it leaves the socket to that close, as
// closing it again could close a new connection that took its number.
TEST_F(SendPath, ASendThreadThatFindsNoBucketLeavesTheSocketToItsClose)
{
    int fds[2];
    tcpPair(fds);
    PeerRecord peer = peerOn(fds[1], 4, nullptr);
    ASSERT_EQ(shutdown(fds[1], SHUT_WR), 0);   // every send now fails
    EXPECT_EQ(sendIpData(&peer, "x", 1, 2, 4, 1, 0), 110);
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
    close(fds[0]);
    close(fds[1]);
}

// Sends that overlap (a send thread does not take the send lock) each
// quiet only their own entries: the process's echo switch is as before.
TEST_F(SendPath, OverlappingSendsLeaveTheDebugEchoAsItWas)
{
    int a[2];
    int b[2];
    tcpPair(a);
    tcpPair(b);
    // Fixed small buffers (no growth) that not one more byte fits into.
    const int room = 4096;
    for (const int s : {a[0], a[1], b[0], b[1]}) {
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    const std::string block(65536, 'f');
    for (const int s : {a[1], b[1]})
        for (const size_t size : {block.size(), size_t{1024}, size_t{1}})
            while (send(s, block.data(), size, MSG_DONTWAIT) > 0) {
            }
    sendToDbg.store(0);
    PeerRecord first = peerOn(a[1], 4, nullptr);
    PeerRecord second = peerOn(b[1], 4, nullptr);
    std::thread earlier([&] { EXPECT_NE(sendIpData(&first, "x", 1, 2, 4, 0, 0), 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    std::thread later([&] { EXPECT_NE(sendIpData(&second, "x", 1, 2, 4, 0, 0), 0); });
    earlier.join();
    later.join();
    EXPECT_EQ(sendToDbg.load(), 0);
    for (const int s : {a[0], a[1], b[0], b[1]}) close(s);
}

TEST_F(SendPath, OneFlaggedBucketClosedPerCall)
{
    SetRunTransportInSeparateThread(0);
    int a[2];
    int c[2];
    tcpPair(a);
    tcpPair(c);
    getBucket(a[1], 64, 0, 64, 0, kServerSide)->closeRequested = 1;
    getBucket(c[1], 64, 0, 64, 0, kServerSide)->closeRequested = 1;
    removeFlaggedBuckets();
    const int left = (findBucket(a[1], 0) != nullptr) + (findBucket(c[1], 0) != nullptr);
    EXPECT_EQ(left, 1);
    removeFlaggedBuckets();
    EXPECT_EQ(findBucket(a[1], 0), nullptr);
    EXPECT_EQ(findBucket(c[1], 0), nullptr);
    for (int fd : {a[0], a[1], c[0], c[1]}) close(fd);
}

TEST_F(SendPath, ServerRepliesGoThroughTheSendThread)
{
    int fds[2];
    tcpPair(fds);
    // A server TCP connection with its own send thread and ring.
    TcpBucket* b = getBucket(fds[1], 16384, 0, 4, 0, kServerSide);
    ASSERT_NE(b, nullptr);
    ASSERT_GT(b->queueSize, 0);
    PeerRecord peer = peerOn(fds[1], 4, nullptr);
    const std::string m1(100, '1');
    const std::string m2(200, '2');
    ASSERT_EQ(putStreamParams(&peer, m1.data(), 100, 1), 0);
    ASSERT_EQ(putStreamParams(&peer, m2.data(), 200, 1), 0);
    std::string got;
    char buffer[512];
    while (got.size() < 300) {
        pollfd p{fds[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        const ssize_t n = recv(fds[0], buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, m1 + m2);
    // Closing the connection ends the thread, which frees the bucket.
    CloseConnectionSocket(fds[1], 4, 1);
    EXPECT_EQ(findBucket(fds[1], 0), nullptr);
    close(fds[0]);
    close(fds[1]);
}

// A server connection's reply, through its send thread, arrives whole at
// the peer within the bound.
bool replyArrives(int fds[2], const std::string& reply)
{
    PeerRecord peer = peerOn(fds[1], 4, nullptr);
    if (getBucket(fds[1], 16384, 0, 4, 0, kServerSide) == nullptr) return false;
    if (putStreamParams(&peer, reply.data(), static_cast<int>(reply.size()), 1) != 0) return false;
    std::string got;
    char buffer[512];
    while (got.size() < reply.size()) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return false;
        const ssize_t n = recv(fds[0], buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got == reply;
}

// A forked child has none of its parent's threads, among them the one that
// starts the connections' send threads and waits for work: the child's
// connections get send threads of their own, one after another.
TEST_F(SendPath, AForkedChildsConnectionsGetTheirSendThreads)
{
    SetRunTransportInSeparateThread(1);
    int fds[2];
    tcpPair(fds);
    ASSERT_TRUE(replyArrives(fds, "parent"));
    // The parent's threads wait for the next work.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 8; ++i) {
            int pair[2];
            tcpPair(pair);
            if (!replyArrives(pair, "child " + std::to_string(i))) _exit(1);
            CloseConnectionSocket(pair[1], 4, 1);
            close(pair[0]);
            close(pair[1]);
        }
        _exit(0);
    }
    int wstatus = 0;
    pid_t ended = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((ended = waitpid(child, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &wstatus, 0);
    }
    EXPECT_EQ(ended, child) << "the child hung";
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    CloseConnectionSocket(fds[1], 4, 1);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(SendPath, StreamDataInChunks)
{
    int fds[2];
    tcpPair(fds);
    PeerRecord peer = peerOn(fds[1], 64, nullptr);
    const std::string m(100000, 's');
    std::string got;
    std::thread reader([&] {
        char buffer[8192];
        while (got.size() < m.size()) {
            const ssize_t n = recv(fds[0], buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(sendStreamData(&peer, m.data(), static_cast<int>(m.size())), 0);
    reader.join();
    EXPECT_EQ(got, m);
    EXPECT_EQ(sendStreamData(&peer, m.data(), 0), 0);
    SetMaxTcpMessageSize(1000);
    EXPECT_EQ(GetMaxTcpMessageSize(), 100000000);
    SetMaxTcpMessageSize(20000);
    EXPECT_EQ(GetMaxTcpMessageSize(), 20000);
    close(fds[0]);
    close(fds[1]);
}

// Every way a TCP connection ends frees its bucket exactly once: closed by
// us right after it was made (before its thread may have run), closed by
// the peer, closed from both sides, and still open when the transport
// stops. LeakSanitizer reports a bucket nobody freed; AddressSanitizer one
// freed twice or used after it was freed.
TEST_F(SendPath, EveryConnectionEndFreesItsBucketOnce)
{
    SetRunTransportInSeparateThread(1);
    const auto threadsEnded = [] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (kosp::detail::runtimeThreadsAlive() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return kosp::detail::runtimeThreadsAlive() == 0;
    };
    for (int round = 0; round < 40; ++round) {
        // [0] the peer, [1] ours; a server connection ("SndTcp") and a
        // client one ("RcvTcp") for each way to end.
        int pairs[8][2];
        for (auto& p : pairs) tcpPair(p);
        for (int i = 0; i < 8; ++i) {
            const int side = i % 2 == 0 ? kServerSide : kClientSide;
            ASSERT_NE(getBucket(pairs[i][1], 16384, 1024, 4, 0, side), nullptr);
        }
        // Closed by us at once.
        for (int i : {0, 1}) {
            CloseConnectionSocket(pairs[i][1], 4, 1);
            shutdown(pairs[i][1], SHUT_RDWR);
        }
        // Closed by the peer, and by both sides at once.
        for (int i : {2, 3, 4, 5}) {
            close(pairs[i][0]);
            pairs[i][0] = -1;
        }
        for (int i : {4, 5}) {
            CloseConnectionSocket(pairs[i][1], 4, 1);
            shutdown(pairs[i][1], SHUT_RDWR);
        }
        // A reply on its way out when the transport stops.
        PeerRecord peer = peerOn(pairs[6][1], 4, nullptr);
        ASSERT_EQ(putStreamParams(&peer, "reply", 5, 1), 0);
        freeBucketList();
        ASSERT_TRUE(threadsEnded()) << "round " << round;
        EXPECT_EQ(bcktList.load(), nullptr);
        for (auto& p : pairs) {
            if (p[0] >= 0) close(p[0]);
            close(p[1]);
        }
    }
    EXPECT_TRUE(noLeaks());
}

// The intake frames a connection's requests in its bucket while a close of
// the connection, begun on another thread, ends its send thread (or, for a
// stream, takes the threadless bucket): the bucket stays whole until the
// intake lets go of it, and is freed then, once.
TEST_F(SendPath, ABucketTheIntakeFramesInOutlivesTheCloseOfItsConnection)
{
    SetRunTransportInSeparateThread(1);
    for (const int transport : {4, 64}) {
        SCOPED_TRACE(transport);
        int fds[2];
        tcpPair(fds);
        ASSERT_NE(getBucket(fds[1], 16384, 0, transport, 0, kServerSide), nullptr);
        TcpBucket* held = holdBucketForIntake(fds[1]);
        ASSERT_NE(held, nullptr);
        std::thread closer([&] { CloseConnectionSocket(fds[1], transport, 1); });
        closer.join();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (kosp::detail::runtimeThreadsAlive() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(kosp::detail::runtimeThreadsAlive(), 0);
        // Still the intake's to frame in (a sanitizer stops a freed one).
        std::memset(held->buffer, 0x5a, static_cast<size_t>(held->bufferLength));
        held->collected = 0;
        EXPECT_FALSE(heldBucketListed(held));
        EXPECT_EQ(findBucket(fds[1], 0), nullptr);
        letGoOfBucket(held);
        close(fds[0]);
        close(fds[1]);
    }
    EXPECT_TRUE(noLeaks());
}

// What the receive thread of a client connection reads goes on with the
// connection's own transport: an answer that names its server by the
// transport (a contract id, a refusal) finds it over IPv6 as well.
std::atomic<int> gHandedKind{0};
TEST_F(SendPath, AClientConnectionHandsItsDataOnWithItsOwnTransport)
{
    const int listener = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t n = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        if (listener >= 0) close(listener);
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    }
    int fds[2];
    fds[1] = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds[0] = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(fds[0], 0);
    gHandedKind = 0;
    kosp::test::ScopedHook handed(kosp::hooks::processTCPDataPacket,
                                  [](int, const char*, int, const sockaddr*, int kind) { gHandedKind = kind; });
    // TCP6 (256).
    ASSERT_NE(getBucket(fds[1], 16384, 1024, 256, 0, kClientSide), nullptr);
    ASSERT_EQ(write(fds[0], "answer", 6), 6);
    EXPECT_TRUE(kosp::test::waitFor([] { return gHandedKind.load() != 0; }));
    EXPECT_EQ(gHandedKind.load(), 256);
    // The thread ends before the hook goes.
    close(fds[0]);
    freeBucketList();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kosp::detail::runtimeThreadsAlive() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    close(fds[1]);
}

// A stream connection closed while a stream send holds its gate is freed by
// that send as it ends, not under it: closed by another thread, or by the
// failing send itself.
TEST_F(SendPath, StreamSendOutlivesTheCloseOfItsConnection)
{
    static std::atomic<int> release{0};
    static std::atomic<int> closeFromSend{0};
    for (const int fromSend : {0, 1}) {
        int fds[2];
        tcpPair(fds);
        ASSERT_NE(getBucket(fds[1], 16384, 0, 64, 0, kServerSide), nullptr);
        release = 0;
        closeFromSend = fromSend;
        kosp::test::ScopedHook stream(kosp::hooks::sendStreamData, [](PeerRecord* p, const char*, int) {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (closeFromSend.load()) CloseConnectionSocket(p->socket, 64, 1);
            return 102;
        });
        PeerRecord peer = peerOn(fds[1], 64, nullptr);
        ASSERT_NE(sendStreamCreateThread(&peer, "message", 7), 0u);
        if (!fromSend) CloseConnectionSocket(fds[1], 64, 1);
        release = 1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (kosp::detail::runtimeThreadsAlive() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(kosp::detail::runtimeThreadsAlive(), 0) << fromSend;
        EXPECT_EQ(findBucket(fds[1], 0), nullptr) << fromSend;
        close(fds[0]);
        close(fds[1]);
    }
    EXPECT_TRUE(noLeaks());
}

} // namespace
