// Values of a megabyte and more read whole through synchronous calls
// against the demo server process, with the default settings: over UDP
// blocks and over TCP, with every access form the bridge and applications
// use; a read that lost blocks on the way, after which the next one comes
// whole; and a read that timed out, whose buffer its late blocks leave
// alone.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "demo_client_fixture.h"
#include "kosp/client/exec_link.h"
#include "kosp/runtime/formats.h"

using namespace kosp;
using kosp::test::descriptor;
using kosp::test::kAnswerBoundMs;

namespace {

// The default settings: the client makes room for a megabyte's burst of
// some 760 datagrams itself.
using LargeValues = test::DemoClientTest;

constexpr int kBigWave = 262144;   // 1 MiB of floats
constexpr int kBigRamp = 250001;   // 1 MB of INT32, filling no block evenly

float bigWaveAt(int i) { return static_cast<float>(std::sin(i * 1e-3)); }

struct Access {
    int word;
    const char* name;
};
// Reads as applications and the bridge make them: plain, with the count
// delivered (the bridge's read), over TCP, and both.
const Access kAccesses[] = {
    {0x0001, "READ"},
    {0x4001, "READ, count delivered"},
    {0x2001, "READ over TCP"},
    {0x6001, "READ over TCP, count delivered"},
};

TEST_F(LargeValues, LargeValuesComeWholeForEveryAccess)
{
    for (const Access& a : kAccesses) {
        SCOPED_TRACE(a.name);
        // One element more than asked for: nothing is written beyond the count.
        std::vector<float> wave(kBigWave + 1, std::numeric_limits<float>::quiet_NaN());
        DTYPE out = descriptor(wave.data(), kBigWave, FMT_FLOAT);
        ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "BIGWAVE", &out, nullptr, a.word, kAnswerBoundMs), 0);
        EXPECT_EQ(out.elementCount, kBigWave);
        for (int i : {0, 1, kBigWave / 2, kBigWave - 16384, kBigWave - 1})
            EXPECT_EQ(wave[static_cast<size_t>(i)], bigWaveAt(i)) << i;
        EXPECT_TRUE(std::isnan(wave[kBigWave]));

        std::vector<int32_t> ramp(kBigRamp + 1, -1);
        DTYPE r = descriptor(ramp.data(), kBigRamp, FMT_INT32);
        ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV2", "BIGRAMP", &r, nullptr, a.word, kAnswerBoundMs), 0);
        EXPECT_EQ(r.elementCount, kBigRamp);
        for (int i : {0, kBigRamp / 2, kBigRamp - 1}) EXPECT_EQ(ramp[static_cast<size_t>(i)], 7 * i - 1000) << i;
        EXPECT_EQ(ramp[kBigRamp], -1);
    }
}

// Passes datagrams between the client and the demo server; while lossy,
// only the first three datagrams of what answers each request. While
// holding, every datagram of such an answer is also kept, and sent again
// when released: the whole answer, come late.
class LossyRelay {
public:
    LossyRelay(int serverPort, int relayPort) : server_(serverPort)
    {
        front_ = boundSocket(relayPort);
        back_ = boundSocket(0);
        // The server's burst waits here for the relay's thread.
        const int room = 8 << 20;
        setsockopt(back_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        setsockopt(back_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        thread_ = std::thread([this] { run(); });
    }
    ~LossyRelay()
    {
        stop_ = true;
        thread_.join();
        close(front_);
        close(back_);
    }
    bool bound() const { return front_ >= 0 && back_ >= 0; }
    std::atomic<bool> lossy{true};
    std::atomic<bool> holding{false};
    // Sends what was held; true once it is all sent.
    void release() { release_ = true; }
    bool released() const { return !release_; }

private:
    static int boundSocket(int port)
    {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(port);
        if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
        return s;
    }
    static sockaddr_in loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void run()
    {
        std::vector<char> datagram(65536);
        sockaddr_in client{};
        const sockaddr_in server = loopback(server_);
        int answered = 0;
        while (!stop_) {
            if (release_) {
                for (const std::vector<char>& d : held_)
                    sendto(front_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
                held_.clear();
                release_ = false;
            }
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                socklen_t length = sizeof client;
                const ssize_t n = recvfrom(front_, datagram.data(), datagram.size(), 0,
                                           reinterpret_cast<sockaddr*>(&client), &length);
                if (n > 0) sendto(back_, datagram.data(), static_cast<size_t>(n), 0,
                                  reinterpret_cast<const sockaddr*>(&server), sizeof server);
                answered = 0;
            }
            if (p[1].revents & POLLIN) {
                const ssize_t n = recv(back_, datagram.data(), datagram.size(), 0);
                if (n > 0 && lossy && holding) held_.emplace_back(datagram.begin(), datagram.begin() + n);
                if (n > 0 && (!lossy || ++answered <= 3))
                    sendto(front_, datagram.data(), static_cast<size_t>(n), 0,
                           reinterpret_cast<const sockaddr*>(&client), sizeof client);
            }
        }
    }
    int server_;
    int front_ = -1;
    int back_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> release_{false};
    std::vector<std::vector<char>> held_;   // the relay thread's own
    std::thread thread_;
};

class LossyLargeValues : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        ASSERT_TRUE(server_.start(dir()));
        const int offset = test::freePortOffset();
        relay_ = std::make_unique<LossyRelay>(server_.udpPort(), 9003 + offset);
        ASSERT_TRUE(relay_->bound());
        test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\n", "DEMOFEC,127.0.0.1," + std::to_string(offset) + "\n");
    }
    void TearDown() override
    {
        CloseClients(1);
        relay_.reset();
        EXPECT_EQ(server_.stop(), 0);
        test::dropNameFiles();
        ClientTest::TearDown();
    }
    test::DemoServer server_;
    std::unique_ptr<LossyRelay> relay_;
};

TEST_F(LossyLargeValues, ReadThatLostBlocksLeavesTheNextWhole)
{
    std::vector<float> wave(kBigWave);
    DTYPE out = descriptor(wave.data(), kBigWave, FMT_FLOAT);
    // The server answered, part of the answer was lost: "remitted data
    // lost", not a server out of reach.
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "BIGWAVE", &out, nullptr, 0x0001, 300), 46);
    relay_->lossy = false;
    std::fill(wave.begin(), wave.end(), -1.0f);
    out = descriptor(wave.data(), kBigWave, FMT_FLOAT);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "BIGWAVE", &out, nullptr, 0x0001, kAnswerBoundMs), 0);
    for (int i : {0, kBigWave / 2, kBigWave - 1}) EXPECT_EQ(wave[static_cast<size_t>(i)], bigWaveAt(i)) << i;
}

// The blocks of a large value may go straight into the caller's buffer:
// once the call has returned, the buffer is the caller's again, and that
// answer, come whole but late, writes nothing into it.
TEST_F(LossyLargeValues, ReadThatTimedOutLeavesItsBufferToTheCaller)
{
    relay_->holding = true;
    std::vector<float> wave(kBigWave, -1.0f);
    DTYPE out = descriptor(wave.data(), kBigWave, FMT_FLOAT);
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "BIGWAVE", &out, nullptr, 0x0001, 300), 46);
    const std::vector<float> returned = wave;
    relay_->lossy = false;
    relay_->release();
    for (int waited = 0; !relay_->released() && waited < kAnswerBoundMs; waited += 10) usleep(10000);
    ASSERT_TRUE(relay_->released());
    // The held blocks lie ahead of this answer on the client's socket: once
    // it is read, they were.
    int32_t counter = 0;
    DTYPE c = descriptor(&counter, 1, FMT_INT32);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &c, nullptr, 0x0001, kAnswerBoundMs), 0);
    EXPECT_TRUE(wave == returned);
}

} // namespace
