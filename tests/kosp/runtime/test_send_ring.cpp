#include "kosp/runtime/send_ring.h"

#include <dirent.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/thread_test_support.h"

namespace {

using kosp::test::ScopedHook;
using kosp::test::TcpPair;
using kosp::test::waitFor;

class SendRingTest : public kosp::test::ThreadsFixture {
protected:

    // A bucket as the transport makes it, with a ring of the given slots.
    static TcpBucket* makeBucket(int socket, int slots, int transport = 4)
    {
        auto* b = static_cast<TcpBucket*>(calloc(1, sizeof(TcpBucket)));
        b->socket = socket;
        b->transport = transport;
        b->state = kBucketEnded;
        b->collectorLength = 65536;
        b->collector = static_cast<char*>(calloc(1, 65536));
        if (slots > 0) {
            b->segments = mapSendRing(slots);
            b->queueSize = slots;
        }
        EXPECT_EQ(addBucketToList(b), 0);
        return b;
    }

    static PeerRecord peerOf(int socket)
    {
        PeerRecord p{};
        p.socket = socket;
        p.transport = 4;
        strcpy(p.name, "CLIENT");
        return p;
    }

    static int put(PeerRecord& peer, const std::string& text, int last)
    {
        return putStreamParams(&peer, text.data(), static_cast<int>(text.size()), last);
    }

    // Fills the socket's send room (its peer reads nothing): a block put now
    // is not sent at once but left to the send thread.
    static void fillSendRoom(int socket)
    {
        const int small = 4096;
        setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        const std::string junk(4096, 'j');
        while (send(socket, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
    }

    static std::string readExactly(int socket, size_t length)
    {
        std::string got(length, 0);
        size_t at = 0;
        while (at < length) {
            pollfd p{socket, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) break;
            const ssize_t n = recv(socket, got.data() + at, length - at, 0);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        got.resize(at);
        return got;
    }

    // A stream send thread's send, held until released: counts its calls
    // and the bytes it sends, all of them, on the blocking socket.
    struct HeldStreamSend {
        static inline std::atomic<int> release{1};
        static inline std::atomic<int> calls{0};
        static inline std::atomic<int> sent{0};
        static int sendHeld(PeerRecord* p, const char* d, int n)
        {
            ++calls;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (int at = 0; at < n;) {
                const ssize_t k = send(p->socket, d + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
                if (k <= 0) return 102;
                at += static_cast<int>(k);
                sent += static_cast<int>(k);
            }
            return 0;
        }
        ScopedHook<decltype(kosp::hooks::sendStreamData), decltype(&sendHeld)> hook{kosp::hooks::sendStreamData,
                                                                                    &sendHeld};
        explicit HeldStreamSend(int held)
        {
            release = held ? 0 : 1;
            calls = 0;
            sent = 0;
        }
    };

    // A stream peer on a socket with a bucket, its thread's sends held
    // until released if asked.
    struct StreamPeer {
        TcpPair pair;
        HeldStreamSend held;
        PeerRecord peer;
        explicit StreamPeer(int holdSends) : held(holdSends)
        {
            makeBucket(pair.server, 0, 64);
            peer = peerOf(pair.server);
        }
    };

    static std::string slotText(const TcpBucket* b, int i)
    {
        return std::string(b->segments[i].data, static_cast<size_t>(b->segments[i].length));
    }
};

TEST_F(SendRingTest, FullRingGivesTheNewestMessagesSlotToTheNextOne)
{
    TcpBucket* b = makeBucket(7, 4);
    PeerRecord peer = peerOf(7);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(put(peer, std::string("m").append(std::to_string(i)), 1), 0);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(b->segments[i].occupied.load());

    ASSERT_EQ(put(peer, "m4", 1), 0);
    EXPECT_EQ(slotText(b, 0), "m0");
    EXPECT_EQ(slotText(b, 1), "m1");
    EXPECT_EQ(slotText(b, 2), "m2");
    EXPECT_EQ(slotText(b, 3), "m4");
    EXPECT_EQ(b->queueHead, 0);
    EXPECT_EQ(b->queueMark, 4);
    EXPECT_EQ(b->segments[0].peer.socket, 7);
}

TEST_F(SendRingTest, EagerOverwriteReplacesTheNewestOnceSixWait)
{
    for (const int waiting : {5, 6}) {
        TcpBucket* b = makeBucket(10 + waiting, 16);
        PeerRecord peer = peerOf(10 + waiting);
        SetStreamQueueOverwriteEager(1);
        for (int i = 0; i < waiting; ++i) ASSERT_EQ(put(peer, std::string("m").append(std::to_string(i)), 1), 0);
        ASSERT_EQ(put(peer, "new", 1), 0);
        if (waiting == 6) {
            EXPECT_EQ(slotText(b, 5), "new");
            EXPECT_EQ(b->queueHead, 6);
        } else {
            EXPECT_EQ(slotText(b, 4), "m4");
            EXPECT_EQ(slotText(b, 5), "new");
            EXPECT_EQ(b->queueHead, 6);
        }
    }
}

TEST_F(SendRingTest, CutMessageRefusesItsSegmentsUntilItsLast)
{
    TcpBucket* b = makeBucket(7, 4);
    PeerRecord peer = peerOf(7);
    ASSERT_EQ(put(peer, "a", 1), 0);
    ASSERT_EQ(put(peer, "b", 1), 0);
    ASSERT_EQ(put(peer, "c1", 0), 0);
    ASSERT_EQ(put(peer, "c2", 0), 0);
    // Full: room is taken back from "b", the newest complete message.
    EXPECT_EQ(put(peer, "c3", 0), 92);
    EXPECT_EQ(b->waitingForMark, 1);
    EXPECT_FALSE(b->segments[2].occupied.load());
    EXPECT_EQ(put(peer, "c4", 0), 92);
    ASSERT_EQ(put(peer, "c5", 1), 0);
    EXPECT_EQ(slotText(b, 0), "a");
    EXPECT_EQ(slotText(b, 1), "c5");
    EXPECT_EQ(b->waitingForMark, 0);
    EXPECT_EQ(b->queueMark, 2);
}

TEST_F(SendRingTest, RefusalsWithoutBucketRingOrRoom)
{
    PeerRecord nobody = peerOf(99);
    EXPECT_EQ(put(nobody, "x", 1), 12);
    EXPECT_EQ(freeStreamParams(99), 12);
    makeBucket(8, 0);
    PeerRecord ringless = peerOf(8);
    EXPECT_EQ(put(ringless, "x", 1), 12);

    TcpBucket* b = makeBucket(9, 2);
    PeerRecord peer = peerOf(9);
    ASSERT_EQ(put(peer, "p1", 0), 0);
    ASSERT_EQ(put(peer, "p2", 0), 0);
    // Full without a transmission mark, no retries by default.
    EXPECT_EQ(put(peer, "p3", 0), 77);
    EXPECT_EQ(slotText(b, 0), "p1");
    const std::string tooLong(kSegmentDataSize + 1, 'x');
    EXPECT_EQ(put(peer, tooLong, 1), 103);
    EXPECT_EQ(sckSendCreateThread(9, 4, nullptr), 0u);
}

TEST_F(SendRingTest, FullRingWaitLetsTheSenderFreeASlot)
{
    TcpBucket* b = makeBucket(9, 2);
    PeerRecord peer = peerOf(9);
    ASSERT_EQ(put(peer, "p1", 0), 0);
    ASSERT_EQ(put(peer, "p2", 0), 0);
    SetStreamTransportRetryLimit(500);
    // The sender frees the tail while the producer waits: the wait must not
    // hold the bucket list.
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(freeStreamParams(9), 0);
    });
    EXPECT_EQ(put(peer, "p3", 0), 0);
    sender.join();
    EXPECT_EQ(slotText(b, 0), "p3");
    EXPECT_EQ(b->queueTail, 1);
}

TEST_F(SendRingTest, HelpersOfTheStreamTransport)
{
    const char message[8] = {16, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(getMsgSizeFromStream(message), 16);
    EXPECT_EQ(getMsgSizeFromStream(nullptr), 0);
    for (const int n : {1, 65536, 65537, 1000000}) EXPECT_GE(getStreamCapacity(n), n);
    EXPECT_STREQ(transportName(1024), "STREAM6");
    EXPECT_STREQ(transportName(3), "---");
}

// "SndTcp" sends the ring's messages in order to a loopback TCP peer.
TEST_F(SendRingTest, TcpSendThreadDeliversInOrder)
{
    TcpPair pair;
    ASSERT_GE(pair.server, 0);
    TcpBucket* b = makeBucket(pair.server, 128);
    // Ready slots leave together, in ring order.
    static std::atomic<int> calls{0};
    calls = 0;
    ScopedHook sender(kosp::hooks::sendIpDataParts,
                      [](PeerRecord* p, const iovec* parts, int count, int mode, int, int, int closeNow) {
                          EXPECT_EQ(mode, 2);
                          EXPECT_EQ(closeNow, 0);
                          ++calls;
                          ssize_t want = 0;
                          for (int i = 0; i < count; ++i) want += static_cast<ssize_t>(parts[i].iov_len);
                          ssize_t sent = 0;
                          while (sent < want) {
                              std::vector<char> flat;
                              for (int i = 0; i < count; ++i)
                                  flat.insert(flat.end(), static_cast<const char*>(parts[i].iov_base),
                                              static_cast<const char*>(parts[i].iov_base) + parts[i].iov_len);
                              const ssize_t n = ::send(p->socket, flat.data() + sent, flat.size() - static_cast<size_t>(sent),
                                                       MSG_NOSIGNAL);
                              if (n <= 0) return 102;
                              sent += n;
                          }
                          return 0;
                      });
    ASSERT_NE(sckSendCreateThread(pair.server, 4, &b->semaphore), 0u);
    ASSERT_TRUE(waitFor([&] { return b->state.load() == kBucketRunning; }));

    constexpr int kMessages = 100;
    constexpr int kSize = 1400;
    PeerRecord peer = peerOf(pair.server);
    for (int i = 0; i < kMessages; ++i) {
        std::string m(kSize, static_cast<char>('A' + i % 26));
        memcpy(m.data(), &i, sizeof i);
        ASSERT_EQ(put(peer, m, 1), 0);
    }
    std::string got;
    char buf[8192];
    while (got.size() < static_cast<size_t>(kMessages * kSize)) {
        const ssize_t n = recv(pair.client, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    for (int i = 0; i < kMessages; ++i) {
        int seq = -1;
        memcpy(&seq, got.data() + static_cast<size_t>(i) * kSize, sizeof seq);
        ASSERT_EQ(seq, i);
    }
    EXPECT_LE(calls.load(), kMessages);
    ASSERT_TRUE(waitFor([&] {
        TcpBucket* locked = findBucket(pair.server, 1);
        const bool empty = locked->queueTail == locked->queueHead && !locked->segments[locked->queueTail].queued.load();
        ReleaseSystemMutex(hTcpBucketMutex);
        return empty;
    }));

    // Stop as the transport does: mark, post; the thread frees the bucket.
    b->state.store(kBucketStopRequested);
    ReleaseSystemSemaphore(b->semaphore);
    EXPECT_TRUE(kosp::test::runtimeThreadsEnded());
    EXPECT_EQ(findBucket(pair.server, 0), nullptr);
}

// Without a gathered send installed (a runtime without the network layer),
// the send thread joins a send's slots and hands them to sendIpData whole.
TEST_F(SendRingTest, TcpSendThreadJoinsItsSlotsWithoutAGatheredSend)
{
    TcpPair pair;
    ASSERT_GE(pair.server, 0);
    TcpBucket* b = makeBucket(pair.server, 16);
    ScopedHook whole(kosp::hooks::sendIpData, [](PeerRecord* p, const char* data, int length, int, int, int, int) {
        return ::send(p->socket, data, static_cast<size_t>(length), MSG_NOSIGNAL) == length ? 0 : 102;
    });
    ASSERT_NE(sckSendCreateThread(pair.server, 4, &b->semaphore), 0u);
    ASSERT_TRUE(waitFor([&] { return b->state.load() == kBucketRunning; }));
    PeerRecord peer = peerOf(pair.server);
    std::string sent;
    for (int i = 0; i < 40; ++i) {
        // A full ring waits for the thread, as a server's delivery does.
        ASSERT_TRUE(waitFor([&] { return !b->segments[b->queueHead].occupied.load(); }));
        const std::string m(100 + i, static_cast<char>('a' + i % 26));
        ASSERT_EQ(put(peer, m, 1), 0);
        sent += m;
    }
    std::string got;
    char buf[8192];
    for (pollfd p{pair.client, POLLIN, 0}; got.size() < sent.size() && poll(&p, 1, 30000) == 1;) {
        const ssize_t n = recv(pair.client, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, sent);
    b->state.store(kBucketStopRequested);
    ReleaseSystemSemaphore(b->semaphore);
    EXPECT_TRUE(kosp::test::runtimeThreadsEnded());
}

namespace {

// The CPU time (clock ticks) that this process's thread of that name has
// used; -1 when there is no such thread.
long threadCpuTicks(const char* name)
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    long ticks = -1;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        if (kosp::test::readFile(dir + "/comm") != std::string(name) + "\n") continue;
        const std::string stat = kosp::test::readFile(dir + "/stat");
        const size_t end = stat.rfind(')');
        if (end == std::string::npos) continue;
        // After the name: state, then fields 4 to 13, then user and system time.
        unsigned long user = 0, system = 0;
        if (std::sscanf(stat.c_str() + end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                        &system) == 2)
            ticks = static_cast<long>(user + system);
    }
    closedir(tasks);
    return ticks;
}

int sendAll(PeerRecord* p, const iovec* parts, int count, int, int, int, int)
{
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(parts);
    m.msg_iovlen = static_cast<size_t>(count);
    return sendmsg(p->socket, &m, MSG_NOSIGNAL) > 0 ? 0 : 102;
}

} // namespace

// Answers that come one by one while "SndTcp" is awake leave it no wake-ups
// to spend afterwards: once they are sent it sleeps, rather than waking again
// and looking for more once for each of them.
TEST_F(SendRingTest, TcpSendThreadSleepsOnceItsAnswersAreSent)
{
    TcpPair pair;
    TcpBucket* b = makeBucket(pair.server, 8);
    ScopedHook sender(kosp::hooks::sendIpDataParts, sendAll);
    ASSERT_NE(sckSendCreateThread(pair.server, 4, &b->semaphore), 0u);
    ASSERT_TRUE(waitFor([&] { return b->state.load() == kBucketRunning; }));
    PeerRecord peer = peerOf(pair.server);
    // Each answer comes once the one before has left the ring, as a server's
    // answers to a caller that waits for each.
    auto ringEmpty = [&] {
        TcpBucket* locked = findBucket(pair.server, 1);
        const bool empty = !locked->segments[locked->queueTail].occupied.load();
        ReleaseSystemMutex(hTcpBucketMutex);
        return empty;
    };
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(put(peer, "x", 1), 0);
        char c = 0;
        ASSERT_EQ(recv(pair.client, &c, 1, 0), 1);
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ringEmpty()) ASSERT_LT(std::chrono::steady_clock::now(), bound);
    }
    // Asleep, it uses no processor time in the next half second (a tick or
    // two of slack); awake for each answer sent, it would for much of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long before = threadCpuTicks("SndTcp");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    EXPECT_LE(threadCpuTicks("SndTcp") - before, ticksPerSecond / 20);

    b->state.store(kBucketStopRequested);
    ReleaseSystemSemaphore(b->semaphore);
    EXPECT_TRUE(kosp::test::runtimeThreadsEnded());
}

namespace {
std::atomic<bool> gSendGate{false};
}

// A burst larger than the ring while its thread sends waits in order behind
// it: the peer that reads gets every block, none is taken back.
TEST_F(SendRingTest, ABurstLargerThanTheRingWaitsBehindIt)
{
    TcpPair pair;
    TcpBucket* b = makeBucket(pair.server, 4);
    gSendGate = false;
    ScopedHook sender(kosp::hooks::sendIpDataParts, [](PeerRecord* p, const iovec* parts, int count, int a, int t, int c, int d) {
        while (!gSendGate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return sendAll(p, parts, count, a, t, c, d);
    });
    ASSERT_NE(sckSendCreateThread(pair.server, 4, &b->semaphore), 0u);
    ASSERT_TRUE(waitFor([&] { return b->state.load() == kBucketRunning; }));
    PeerRecord peer = peerOf(pair.server);
    // Complete messages and one of two blocks (the second not last).
    constexpr int kMessages = 40;
    std::string expected;
    for (int i = 0; i < kMessages; ++i) {
        const std::string m = "message " + std::to_string(i) + ";";
        ASSERT_EQ(put(peer, m, i % 5 != 3), 0) << i;
        expected += m;
    }
    gSendGate = true;
    std::string got;
    char buf[4096];
    while (got.size() < expected.size()) {
        pollfd p{pair.client, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1);
        const ssize_t n = recv(pair.client, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(waitFor([&] {
        TcpBucket* locked = findBucket(pair.server, 1);
        const bool drained = locked->spill == nullptr && !locked->segments[locked->queueTail].occupied.load();
        ReleaseSystemMutex(hTcpBucketMutex);
        return drained;
    }));
    b->state.store(kBucketStopRequested);
    ReleaseSystemSemaphore(b->semaphore);
    EXPECT_TRUE(kosp::test::runtimeThreadsEnded());
}

// A connection closed while answers are copied into its ring: the send thread
// frees the bucket only once the copy under way is done.
TEST_F(SendRingTest, TcpSendThreadOutlivesTheCopiesIntoItsRing)
{
    ScopedHook sender(kosp::hooks::sendIpDataParts, [](PeerRecord*, const iovec*, int, int, int, int, int) { return 0; });
    for (int round = 0; round < 20; ++round) {
        TcpPair pair;
        TcpBucket* b = makeBucket(pair.server, 8);
        ASSERT_NE(sckSendCreateThread(pair.server, 4, &b->semaphore), 0u);
        ASSERT_TRUE(waitFor([&] { return b->state.load() == kBucketRunning; }));
        std::atomic<int> queued{0};
        std::thread putter([&] {
            PeerRecord peer = peerOf(pair.server);
            const std::string block(kSegmentDataSize, 'b');
            // Until the bucket is gone: 12.
            while (put(peer, block, 1) != 12) ++queued;
        });
        ASSERT_TRUE(waitFor([&] { return queued.load() >= 10 * (round % 4 + 1); }));
        // Stopped as a close stops it.
        ASSERT_EQ(WaitForMutex(hTcpBucketMutex, -1), 0);
        unlinkBucket(b);
        b->state.store(kBucketStopRequested);
        ReleaseSystemSemaphore(b->semaphore);
        ReleaseSystemMutex(hTcpBucketMutex);
        putter.join();
        EXPECT_TRUE(kosp::test::runtimeThreadsEnded());
    }
}

// An answer to a connection whose ring is empty and whose send thread is
// idle leaves at once, from the caller; what the socket does not take waits
// in the ring for the thread, and nothing overtakes it: a burst far larger
// than the ring and the socket arrives whole and in order.
TEST_F(SendRingTest, TcpAnswerLeavesAtOnceAndTheRestFollowsInOrder)
{
    SetRunAsServer();
    TcpPair pair;
    TcpBucket* b = makeBucket(pair.server, 4);
    static std::atomic<int> threadSends{0};
    threadSends = 0;
    ScopedHook sender(kosp::hooks::sendIpDataParts, [](PeerRecord* p, const iovec* parts, int count, int, int, int, int) {
        ++threadSends;
        for (int i = 0; i < count; ++i) {
            size_t at = 0;
            while (at < parts[i].iov_len) {
                const ssize_t n = send(p->socket, static_cast<char*>(parts[i].iov_base) + at, parts[i].iov_len - at,
                                       MSG_NOSIGNAL);
                if (n <= 0) return 102;
                at += static_cast<size_t>(n);
            }
        }
        return 0;
    });
    ASSERT_NE(sckSendCreateThread(pair.server, 4, &b->semaphore), 0u);
    PeerRecord peer = peerOf(pair.server);
    ASSERT_TRUE(waitFor([&] { return b->state.load() == kBucketRunning; }));
    ASSERT_EQ(put(peer, "first", 1), 0);
    EXPECT_EQ(readExactly(pair.client, 5), "first");
    EXPECT_EQ(threadSends.load(), 0);
    EXPECT_FALSE(b->segments[b->queueTail].occupied.load());

    // A full block leaves at once too when its answer is short; one of a
    // long answer is left to the send thread.
    const std::string full(kSegmentDataSize, 'f');
    const iovec whole{const_cast<char*>(full.data()), full.size()};
    ASSERT_EQ(putStreamParts(&peer, &whole, 1, 1, true), 0);
    EXPECT_EQ(readExactly(pair.client, full.size()), full);
    EXPECT_EQ(threadSends.load(), 0);
    ASSERT_EQ(putStreamParts(&peer, &whole, 1, 1, false), 0);
    EXPECT_EQ(readExactly(pair.client, full.size()), full);
    ASSERT_TRUE(waitFor([&] { return !b->segments[b->queueTail].occupied.load(); }));
    EXPECT_EQ(threadSends.load(), 1);

    // The packets of a short answer joined, longer than a slot, into a
    // socket that takes none of them now: they follow through the ring in
    // order, in segments of a slot; so do those that a long answer's block
    // joined, without a send at once.
    const int room = 4096;
    setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    size_t held = 0;
    const std::string junk(4096, 'j');
    for (ssize_t n; (n = send(pair.server, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;)
        held += static_cast<size_t>(n);
    std::string joined;
    for (int i = 0; joined.size() < 3 * kSegmentDataSize + 100; ++i) joined += std::to_string(i) + ",";
    const iovec halves[2] = {{joined.data(), 1000}, {joined.data() + 1000, joined.size() - 1000}};
    ASSERT_EQ(putStreamParts(&peer, halves, 2, 1, true), 0);
    ASSERT_EQ(putStreamParts(&peer, halves, 2, 1, false), 0);
    EXPECT_EQ(readExactly(pair.client, held), std::string(held, 'j'));
    EXPECT_EQ(readExactly(pair.client, joined.size()) == joined, true);
    EXPECT_EQ(readExactly(pair.client, joined.size()) == joined, true);
    ASSERT_TRUE(waitFor([&] { return !b->segments[b->queueTail].occupied.load(); }));
    EXPECT_GT(threadSends.load(), 1);
    threadSends = 0;

    // Numbered blocks of nearly a slot each, read only once all are put.
    const int blocks = 200;
    std::string expected;
    for (int i = 0; i < blocks; ++i) {
        std::string block(kSegmentDataSize - 1, static_cast<char>('a' + i % 26));
        memcpy(block.data(), &i, sizeof i);
        expected += block;
        ASSERT_EQ(put(peer, block, 1), 0) << i;
    }
    EXPECT_EQ(readExactly(pair.client, expected.size()) == expected, true);
    EXPECT_GT(threadSends.load(), 0);
    ASSERT_TRUE(waitFor([&] { return !b->segments[b->queueTail].occupied.load(); }));
    ASSERT_EQ(WaitForMutex(hTcpBucketMutex, -1), 0);
    unlinkBucket(b);
    b->state.store(kBucketStopRequested);
    ReleaseSystemSemaphore(b->semaphore);
    ReleaseSystemMutex(hTcpBucketMutex);
    EXPECT_TRUE(kosp::test::runtimeThreadsEnded());
}

// A failed send leaves the connection to the transport to close (its client
// records lose the socket first); the thread drops what comes meanwhile and
// ends once it is stopped. A peer that stopped reading (110) is logged.
TEST_F(SendRingTest, TcpSendThreadLeavesAFailedConnectionToBeClosed)
{
    SetRunAsServer();
    for (const int failure : {102, 110}) {
        SCOPED_TRACE(failure);
        TcpPair pair;
        TcpBucket* b = makeBucket(pair.server, 4);
        static std::atomic<int> result{0};
        static std::atomic<int> calls{0};
        result = failure;
        calls = 0;
        ScopedHook sender(kosp::hooks::sendIpDataParts, [](PeerRecord*, const iovec*, int, int, int, int, int) {
            ++calls;
            return result.load();
        });
        ASSERT_NE(sckSendCreateThread(pair.server, 4, &b->semaphore), 0u);
        PeerRecord peer = peerOf(pair.server);
        ASSERT_TRUE(waitFor([&] { return b->state.load() == kBucketRunning; }));
        fillSendRoom(pair.server);
        ASSERT_EQ(put(peer, "x", 1), 0);
        ASSERT_TRUE(waitFor([&] { return b->closeRequested != 0; }));
        ASSERT_EQ(put(peer, "y", 1), 0);
        ASSERT_TRUE(waitFor([&] { return !b->segments[b->queueTail].queued.load(); }));
        EXPECT_EQ(calls.load(), 1);
        const std::string log = kosp::test::readFile(path("fec.log"));
        EXPECT_EQ(log.find("bytes of output not read") != std::string::npos, failure == 110) << log;
        // Stopped as a close stops it: the thread frees the bucket.
        ASSERT_EQ(WaitForMutex(hTcpBucketMutex, -1), 0);
        unlinkBucket(b);
        b->state.store(kBucketStopRequested);
        ReleaseSystemSemaphore(b->semaphore);
        ReleaseSystemMutex(hTcpBucketMutex);
        EXPECT_TRUE(kosp::test::runtimeThreadsEnded());
        EXPECT_EQ(bcktList.load(), nullptr);
    }
}

// "RcvTcp" hands received bytes to the framing; a peer that closes ends the
// thread, closes the client's connection and frees the bucket.
TEST_F(SendRingTest, TcpReceiveThreadEndsWhenThePeerCloses)
{
    TcpPair pair;
    makeBucket(pair.client, 0);
    static std::atomic<int> received{0};
    static std::atomic<int> closedSocket{0};
    received = 0;
    closedSocket = 0;
    ScopedHook framing(kosp::hooks::processTCPDataPacket,
                       [](int, const char* d, int n, const sockaddr* peer, int transport) {
                           EXPECT_EQ(transport, 4);
                           EXPECT_EQ(peer->sa_family, AF_INET);
                           EXPECT_EQ(std::string(d, static_cast<size_t>(n)), "hello");
                           received += n;
                       });
    ScopedHook closer(kosp::hooks::closeClientSocket, [](int s) { closedSocket = s; });
    SetRunAsServer();
    ASSERT_NE(sckRecvCreateThread(pair.client, 4), 0u);
    ASSERT_EQ(send(pair.server, "hello", 5, 0), 5);
    ASSERT_TRUE(waitFor([] { return received.load() == 5; }));
    EXPECT_EQ(TCPcount.load(), 1u);
    close(pair.server);
    pair.server = -1;
    EXPECT_TRUE(kosp::test::runtimeThreadsEnded());
    EXPECT_EQ(closedSocket.load(), pair.client);
    EXPECT_EQ(bcktList.load(), nullptr);
    const std::string entry = "recv thread error on socket " + std::to_string(pair.client) + " : " + cc2str(110);
    const std::string log = kosp::test::readFile(path("fec.log"));
    EXPECT_NE(log.find(entry), std::string::npos);
    // The end is told in one line that says what happened, not "Success"
    // (the line gives the caller's first 16 characters).
    const std::string told =
        "in sckRecvThreadTas (socket: " + std::to_string(pair.client) + "): recv : connection closed by peer";
    EXPECT_NE(log.find(told), std::string::npos) << log;
    EXPECT_EQ(log.find("Success"), std::string::npos) << log;
    EXPECT_EQ(log.find("recvIncomingIPDa"), std::string::npos) << log;
}

// One "SndStream" per socket at a time: a second message while the first is
// sent waits behind it and follows it, in order.
TEST_F(SendRingTest, SecondStreamSendWhileOneRunsFollowsIt)
{
    StreamPeer stream(1);
    auto& [pair, held, peer] = stream;
    auto& release = HeldStreamSend::release;
    auto& sent = HeldStreamSend::sent;
    const std::string first(100000, 'f');
    ASSERT_NE(sendStreamCreateThread(&peer, first.data(), static_cast<int>(first.size())), 0u);
    const iovec second{const_cast<char*>("second"), 6};
    bool queued = false;
    EXPECT_EQ(startStreamSend(&peer, &second, 1, &queued), 0u);
    EXPECT_TRUE(queued);
    release = 1;
    ASSERT_TRUE(kosp::test::runtimeThreadsEnded());
    EXPECT_EQ(sent.load(), 100006);
    const std::string got = readExactly(pair.client, 100006);
    ASSERT_EQ(got.size(), 100006u);
    EXPECT_EQ(got.substr(99999), "fsecond");
    EXPECT_NE(sendStreamCreateThread(&peer, "third", 5), 0u);
    EXPECT_EQ(sendStreamCreateThread(&peer, "", 0), 0u);
    ASSERT_TRUE(kosp::test::runtimeThreadsEnded());
    EXPECT_EQ(sent.load(), 100011);
}

// A stream answer of a socket with no send running leaves at once, without
// a thread; one the socket cannot take whole gets a thread for its rest, and
// a message that comes meanwhile follows it in order.
TEST_F(SendRingTest, StreamAnswerLeavesAtOnceAndAThreadOnlyForTheRest)
{
    StreamPeer stream(0);
    auto& [pair, held, peer] = stream;
    auto& release = HeldStreamSend::release;
    auto& threadSends = HeldStreamSend::calls;
    peer.transport = 64;
    const iovec small{const_cast<char*>("small"), 5};
    bool queued = false;
    EXPECT_EQ(startStreamSend(&peer, &small, 1, &queued, true), 0u);
    EXPECT_TRUE(queued);
    EXPECT_EQ(readExactly(pair.client, 5), "small");
    EXPECT_EQ(threadSends.load(), 0);

    release = 0;
    const int room = 4096;
    setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    std::string large(8 << 20, 'L');
    large.back() = 'E';
    const iovec big{large.data(), large.size()};
    EXPECT_NE(startStreamSend(&peer, &big, 1, &queued, true), 0u);
    const iovec after{const_cast<char*>("after"), 5};
    EXPECT_EQ(startStreamSend(&peer, &after, 1, &queued, true), 0u);
    EXPECT_TRUE(queued);
    release = 1;
    EXPECT_EQ(readExactly(pair.client, large.size() + 5) == large + "after", true);
    ASSERT_TRUE(kosp::test::runtimeThreadsEnded());
    EXPECT_EQ(threadSends.load(), 2);
}

// "RcvStream" frames a stream connection's bytes; the peer's close fails the
// links on the socket and frees the bucket.
TEST_F(SendRingTest, StreamReceiveThreadFailsLinksWhenThePeerCloses)
{
    TcpPair pair;
    makeBucket(pair.client, 0, 64);
    static std::atomic<int> received{0};
    static std::atomic<int> failedSocket{0};
    received = 0;
    failedSocket = 0;
    ScopedHook framing(kosp::hooks::processTCPDataStream, [](TcpBucket* b, int n) {
        EXPECT_EQ(std::string(b->collector, static_cast<size_t>(n)), "data");
        received += n;
    });
    ScopedHook links(kosp::hooks::failLinksOnSocket, [](int s) { failedSocket = s; });
    SetRunAsServer();
    ASSERT_NE(recvStreamCreateThread(pair.client, 64), 0u);
    ASSERT_EQ(send(pair.server, "data", 4, 0), 4);
    ASSERT_TRUE(waitFor([] { return received.load() == 4; }));
    close(pair.server);
    pair.server = -1;
    EXPECT_TRUE(kosp::test::runtimeThreadsEnded());
    EXPECT_EQ(failedSocket.load(), pair.client);
    EXPECT_EQ(bcktList.load(), nullptr);
    EXPECT_NE(kosp::test::readFile(path("fec.log")).find(std::string("recvStreamThreadTask: ") + cc2str(110)),
              std::string::npos);
}

} // namespace
