#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "demo_support.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "request_support.h"
#include "server_support.h"

using namespace kosp;
using kosp::test::Call;

namespace {

using DemoTest = test::DemoServerTest;

Call read(const char* property, int size, int format, const char* device = "DEV1")
{
    Call c;
    c.property = property;
    c.device = device;
    c.sizeOut = size;
    c.formatOut = format;
    return c;
}

std::vector<char> payload(const std::vector<char>& packet)
{
    auto blocks = test::parseResponse7(packet);
    return blocks.empty() ? std::vector<char>{} : blocks[0].data;
}

TEST_F(DemoTest, SingleReadsOfEveryFormatOverUdp)
{
    auto answer = test::udpExchange(server.udpPort(), test::requestPacket(7, {read("COUNTER", 1, FMT_INT32)}), 1);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].size(), 92u);
    int32_t counter;
    std::memcpy(&counter, payload(answer[0]).data(), 4);
    EXPECT_GE(counter, 1);

    answer = test::udpExchange(server.udpPort(), test::requestPacket(7, {read("TEMPERATURE", 1, FMT_FLOAT)}), 1);
    ASSERT_EQ(answer.size(), 1u);
    float t;
    std::memcpy(&t, payload(answer[0]).data(), 4);
    EXPECT_NEAR(t, 21.0, 1.01);

    answer = test::udpExchange(server.udpPort(), test::requestPacket(7, {read("DEVNAME", 1, FMT_NAME64, "DEV3")}), 1);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_STREQ(payload(answer[0]).data(), "demo device 3");

    // 4096 bytes in three datagrams of 1384 bytes at most.
    answer = test::udpExchange(server.udpPort(), test::requestPacket(7, {read("WAVEFORM", 1024, FMT_FLOAT)}), 3);
    ASSERT_EQ(answer.size(), 3u);
    std::vector<char> wave;
    for (int i = 0; i < 3; ++i) {
        auto blocks = test::parseResponse7(answer[static_cast<size_t>(i)]);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].h.blkNum, i + 1);
        EXPECT_EQ(blocks[0].h.numBlks, 3);
        wave.insert(wave.end(), blocks[0].data.begin(), blocks[0].data.end());
    }
    ASSERT_EQ(wave.size(), 4096u);
    float quarter;
    std::memcpy(&quarter, wave.data() + 256 * 4, 4);
    EXPECT_NEAR(quarter, 2.0, 1e-4); // device 1: amplitude 2 at a quarter period

    // Levels 5 and 6 get their own block headers.
    answer = test::udpExchange(server.udpPort(), test::requestPacket(5, {read("COUNTER", 1, FMT_INT32)}), 1);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].size(), 2u + 24u + 4u);
    answer = test::udpExchange(server.udpPort(), test::requestPacket(6, {read("COUNTER", 1, FMT_INT32)}), 1);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].size(), 2u + 44u + 4u);
}

// A read in the default format of a stock property or of a meta-property
// takes the format and size that they give; the caller gives the room of
// its buffer in bytes.
TEST_F(DemoTest, DefaultFormatReadsOfStockAndMetaProperties)
{
    constexpr int kDemoDevices = 4;
    struct Case {
        const char* property;
        const char* device;
        int format;
        int size;
    } cases[] = {{"SRVOS", "DEV0", FMT_CHAR, 16},
                 {"TEMPERATURE.EGU", "DEV0", FMT_NAME64, 1},
                 {"TEMPERATURE.MAX", "DEV0", FMT_FLOAT, 1},
                 // A number of every device: one USTRING each.
                 {"TEMPERATURE", "*", FMT_USTRING, kDemoDevices}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.property);
        const auto answer = test::udpExchange(server.udpPort(),
                                              test::requestPacket(7, {read(k.property, 4096, FMT_DEFAULT, k.device)}), 1);
        ASSERT_EQ(answer.size(), 1u);
        const auto blocks = test::parseResponse7(answer[0]);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].h.compCode & 0xfff, 0);
        EXPECT_EQ(blocks[0].h.dataFormat, k.format - 512);
        EXPECT_EQ(blocks[0].h.dataSize, k.size);
    }
}

// The server's own properties answer whatever module a call names; any
// other property of a module the server lacks is refused with 86.
TEST_F(DemoTest, ServerPropertiesAnswerForAModuleTheServerLacks)
{
    const struct {
        const char* property;
        int size;
        int format;
        int code;
    } cases[] = {{"NSTOCKPROPS", 1, FMT_INT16, 0},
                 {"SRVDESC", 64, FMT_CHAR, 0},
                 {"PROPERTIES", 10, FMT_NAME32, 86},   // a stock property, but of a module
                 {"TEMPERATURE", 1, FMT_FLOAT, 86}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.property);
        Call c = read(k.property, k.size, k.format, "DEV0");
        c.eqm = "NOSUCH";
        const auto answer = test::udpExchange(server.udpPort(), test::requestPacket(7, {c}), 1);
        ASSERT_EQ(answer.size(), 1u);
        const auto blocks = test::parseResponse7(answer[0]);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].h.compCode & 0xfff, k.code);
        if (k.code == 0 && k.format == FMT_INT16) {
            int16_t count = 0;
            ASSERT_GE(blocks[0].data.size(), 2u);
            std::memcpy(&count, blocks[0].data.data(), 2);
            EXPECT_GT(count, 10);
        }
    }
}

TEST_F(DemoTest, WritesAndReadsOverTcp)
{
    test::TcpClient tcp(server.tcpPort());
    ASSERT_TRUE(tcp.connected());
    Call w = read("SETPOINT", 1, FMT_DOUBLE, "DEV2");
    w.access = ACC_READ | ACC_WRITE;
    w.sizeIn = 1;
    w.formatIn = FMT_DOUBLE;
    const double value = 17.5;
    w.input.assign(reinterpret_cast<const char*>(&value), reinterpret_cast<const char*>(&value) + 8);
    tcp.send(test::requestPacket(7, {w}));
    auto answer = tcp.receive(test::kAnswerBoundMs);
    ASSERT_FALSE(answer.empty());
    double echoed;
    std::memcpy(&echoed, payload(answer).data(), 8);
    EXPECT_EQ(echoed, 17.5);
    // Read back over UDP from another client.
    auto udp = test::udpExchange(server.udpPort(), test::requestPacket(7, {read("SETPOINT", 1, FMT_DOUBLE, "DEV2")}), 1);
    ASSERT_EQ(udp.size(), 1u);
    double back;
    std::memcpy(&back, payload(udp[0]).data(), 8);
    EXPECT_EQ(back, 17.5);
    // A wrong device is answered with its code.
    tcp.send(test::requestPacket(7, {read("COUNTER", 1, FMT_INT32, "DEV9")}));
    answer = tcp.receive(test::kAnswerBoundMs);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(test::parseResponse7(answer)[0].h.compCode, 32);
    // The server stops while the connection is open.
    EXPECT_EQ(server.stop(), 0);
    ASSERT_TRUE(server.start(dir())); // TearDown stops it again
}

// Callers that connect and say nothing cannot lock the others out: a full
// table makes room by closing the one idle longest.
TEST_F(DemoTest, IdleConnectionsMakeRoomForANewCaller)
{
    std::vector<std::unique_ptr<test::TcpClient>> idle;
    for (int i = 0; i < 32; ++i) {
        idle.push_back(std::make_unique<test::TcpClient>(server.tcpPort()));
        ASSERT_TRUE(idle.back()->connected());
    }
    test::TcpClient caller(server.tcpPort());
    ASSERT_TRUE(caller.connected());
    caller.send(test::requestPacket(7, {read("COUNTER", 1, FMT_INT32)}));
    const auto answer = caller.receive(test::kAnswerBoundMs);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(test::parseResponse7(answer)[0].h.compCode, 0);
}

TEST_F(DemoTest, TimerSubscriptionDeliversAndIsRenewed)
{
    test::UdpClient client;
    Call t = read("COUNTER", 1, FMT_INT32);
    t.mode = XF_TIMER;
    t.interval = 100;
    client.send(server.udpPort(), test::requestPacket(7, {t}));
    std::vector<int> counters;
    std::vector<int32_t> values;
    for (int i = 0; i < 5; ++i) {
        auto d = client.receive(test::kAnswerBoundMs);
        ASSERT_FALSE(d.empty()) << i;
        auto blocks = test::parseResponse7(d);
        ASSERT_EQ(blocks.size(), 1u);
        counters.push_back(blocks[0].h.counter);
        int32_t v;
        std::memcpy(&v, blocks[0].data.data(), 4);
        values.push_back(v);
    }
    // Each delivery counts the renewal down; values are fresh calls.
    EXPECT_EQ(counters[0], 600);
    EXPECT_LT(counters[4], counters[0]);
    EXPECT_GT(values[4], values[0]);
    // Renewal puts the counter back.
    client.send(server.udpPort(), test::requestPacket(7, {t}));
    bool renewed = false;
    for (int i = 0; i < 10 && !renewed; ++i) {
        auto d = client.receive(test::kAnswerBoundMs);
        ASSERT_FALSE(d.empty());
        renewed = test::parseResponse7(d)[0].h.counter >= 599;
    }
    EXPECT_TRUE(renewed);
    // A cancel ends the deliveries.
    Call cancel = t;
    cancel.mode = XF_CANCEL;
    client.send(server.udpPort(), test::requestPacket(7, {cancel}));
    while (!client.receive(400).empty()) {
    }
    EXPECT_TRUE(client.receive(500).empty());
}

TEST_F(DemoTest, StopsWithCallsInFlight)
{
    std::atomic<bool> run{true};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c)
        clients.emplace_back([&, c] {
            test::UdpClient client;
            Call s = read("WAVEFORM", 1024, FMT_FLOAT, c == 0 ? "DEV0" : "DEV3");
            Call t = read("COUNTER", 1, FMT_INT32);
            t.mode = XF_TIMER;
            t.interval = 20 * (c + 1);
            client.send(server.udpPort(), test::requestPacket(7, {t}));
            while (run.load()) {
                client.send(server.udpPort(), test::requestPacket(7, {s}));
                if (!client.receive(200).empty()) ++answered;
            }
        });
    while (answered.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // stop() gives up after 30 s and reports -1: 0 is a server that ended
    // by itself, every thread of it.
    EXPECT_EQ(server.stop(), 0);
    run = false;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(server.start(dir())); // TearDown stops it again
}

} // namespace
