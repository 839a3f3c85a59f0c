// The demo server keeps the values written to its save-and-restore
// properties in FEC_HOME and writes them back when it starts again.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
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

using DemoSaveRestore = test::DemoServerTest;

// Writes of the kill test in every run: 2000 take a few seconds under the
// sanitizers on a busy machine, 10,000 about half a minute, so the run of
// 10,000 is a test of its own outside the default run (ctest -C long);
// KOSP_TEST_SAVED_WRITES sets the count.
constexpr int kSavedWrites = 2000;

template <typename T>
std::vector<char> bytesOf(const std::vector<T>& values)
{
    std::vector<char> v(values.size() * sizeof(T));
    std::memcpy(v.data(), values.data(), v.size());
    return v;
}

std::vector<char> name64(const std::string& text)
{
    std::vector<char> v(64, 0);
    std::memcpy(v.data(), text.data(), text.size());
    return v;
}

Call call(const char* eqm, const char* device, const char* property, int format, int size)
{
    Call c;
    c.eqm = eqm;
    c.device = device;
    c.property = property;
    c.sizeOut = size;
    c.formatOut = format;
    return c;
}

class Demo {
public:
    explicit Demo(int port) : port_(port) {}
    int write(const char* eqm, const char* device, const char* property, int format, int size,
              const std::vector<char>& input)
    {
        Call c = call(eqm, device, property, 767, 0);
        c.access = ACC_READ | ACC_WRITE;
        c.sizeIn = size;
        c.formatIn = format;
        c.input = input;
        auto b = exchange(c);
        return b.empty() ? -1 : b[0].h.compCode;
    }
    std::vector<char> read(const char* eqm, const char* device, const char* property, int format, int size)
    {
        auto b = exchange(call(eqm, device, property, format, size));
        return b.empty() || b[0].h.compCode != 0 ? std::vector<char>{} : b[0].data;
    }

private:
    std::vector<test::Block> exchange(const Call& c)
    {
        auto answer = test::udpExchange(port_, test::requestPacket(7, {c}), 1);
        return answer.empty() ? std::vector<test::Block>{} : test::parseResponse7(answer[0]);
    }
    int port_;
};

// Waits (at most the bound) until the log file holds the text.
bool logHas(const std::string& log, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    while (test::readFile(log).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(DemoSaveRestore, WrittenValuesSurviveARestart)
{
    Demo demo(server.udpPort());
    // Without settings files the module's values are the restore point.
    ASSERT_TRUE(logHas(path("fec.log"), "acquire restore point (SREQM)/SR3[TRACE]"));
    EXPECT_TRUE(logHas(path("fec.log"), "acquire restore point (DEMEQM)/DEV3[SETPOINT]"));
    EXPECT_EQ(test::readFile(path("fec.log")).find("restore (SREQM)"), std::string::npos);

    const std::vector<float> trace{1.5f, -2, 3, 4, 5, 6, 7, 8.25f};
    const struct {
        const char* eqm;
        const char* device;
        const char* property;
        int format;
        int size;
        std::vector<char> value;
    } written[] = {
        {"DEMEQM", "DEV1", "SETPOINT", FMT_DOUBLE, 1, bytesOf(std::vector<double>{2.5})},
        {"DEMEQM", "DEV3", "SETPOINT", FMT_DOUBLE, 1, bytesOf(std::vector<double>{-7})},
        {"SREQM", "SR1", "LEVELS", FMT_INT32, 1, bytesOf(std::vector<int32_t>{11})},
        {"SREQM", "SR2", "LEVELS", FMT_INT32, 1, bytesOf(std::vector<int32_t>{22})},
        {"SREQM", "SR0", "LABEL", FMT_NAME64, 1, name64("a, b")},
        {"SREQM", "SR1", "LABEL", FMT_NAME64, 1, name64("first line\nsecond line")},
        {"SREQM", "SR2", "LABEL", FMT_NAME64, 1, name64("<$FILE")},
        {"SREQM", "SR2", "TRACE", FMT_FLOAT, 8, bytesOf(trace)},
    };
    for (const auto& w : written)
        ASSERT_EQ(demo.write(w.eqm, w.device, w.property, w.format, w.size, w.value), 0) << w.device << w.property;
    // Each write is on record, written once its reply had gone out.
    EXPECT_TRUE(logHas(path("fec.log"), "COMMAND (DEMEQM)/DEV1[SETPOINT] called by "));
    EXPECT_TRUE(logHas(path("fec.log"), "COMMAND (SREQM)/SR2[TRACE] called by "));

    // The settings file names the devices; texts a cell cannot hold and the
    // trace array are in the devices' side files.
    const std::string labels = test::readFile(path("SREQM/LABEL-settings.csv"));
    for (const char* row : {"SR0, \"a, b\"", "SR1, <$FILE", "SR2, <$FILE", "SR3, "})
        EXPECT_NE(labels.find(row), std::string::npos) << row << "\n" << labels;
    EXPECT_EQ(test::readFile(path("SREQM/TRACE-settings.2")), std::string(bytesOf(trace).data(), 32));

    ASSERT_TRUE(server.restart());
    // The restore runs in the server's first cycle, after it said it was ready.
    ASSERT_TRUE(logHas(path("fec.log"), "restore (SREQM)/SR3[TRACE]"));
    ASSERT_TRUE(logHas(path("fec.log"), "restore (DEMEQM)/DEV3[SETPOINT]"));
    for (const auto& w : written)
        EXPECT_EQ(demo.read(w.eqm, w.device, w.property, w.format, w.size), w.value) << w.device << w.property;
    // Devices never written keep what they had.
    EXPECT_EQ(demo.read("SREQM", "SR3", "LEVELS", FMT_INT32, 1), bytesOf(std::vector<int32_t>{0}));
    EXPECT_EQ(demo.read("DEMEQM", "DEV0", "SETPOINT", FMT_DOUBLE, 1), bytesOf(std::vector<double>{0}));
}

// An answered write is in the settings file: a server killed right after
// the last answer gives the last value back when it starts again.
// Each write of another value is a contract of its own, which the server
// keeps three seconds for a repeat: room for all of them.
class DemoManyWrites : public test::DemoServerTest {
protected:
    void prepareHome() override { server.environment.push_back({"FEC_MAXIMUM_NUM_CONTRACTS", "20000"}); }
};

TEST_F(DemoManyWrites, TheLastAnsweredWriteSurvivesAKill)
{
    const char* wanted = std::getenv("KOSP_TEST_SAVED_WRITES");
    const int writes = wanted != nullptr ? std::atoi(wanted) : kSavedWrites;
    ASSERT_GT(writes, 0);
    // One client for all the writes, as an application writes them.
    test::UdpClient client;
    double value = 0;
    for (int i = 0; i < writes; ++i) {
        value = 0.25 + i;
        Call c = call("DEMEQM", "DEV1", "SETPOINT", 767, 0);
        c.access = ACC_READ | ACC_WRITE;
        c.sizeIn = 1;
        c.formatIn = FMT_DOUBLE;
        c.input = bytesOf(std::vector<double>{value});
        client.send(server.udpPort(), test::requestPacket(7, {c}));
        const std::vector<char> answer = client.receive(test::kAnswerBoundMs);
        ASSERT_FALSE(answer.empty()) << "write " << i;
        const auto blocks = test::parseResponse7(answer);
        ASSERT_FALSE(blocks.empty()) << "write " << i;
        ASSERT_EQ(blocks[0].h.compCode, 0) << "write " << i;
    }
    server.kill(SIGKILL);
    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(logHas(path("fec.log"), "restore (DEMEQM)/DEV1[SETPOINT]"));
    Demo demo(server.udpPort());
    EXPECT_EQ(demo.read("DEMEQM", "DEV1", "SETPOINT", FMT_DOUBLE, 1), bytesOf(std::vector<double>{value}));
}

} // namespace
