// Synchronous calls against the demo server process on loopback.
#include "kosp/client/exec_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../server/demo_support.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/send_path.h"
#include "kosp/client/client_support.h"
#include "link_support.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/services/stock/query_records.h"

using namespace kosp;
using kosp::test::descriptor;

namespace {

// Threads of this process that receive from client connections.
int connectionThreads() { return test::threadsNamed("RcvTcp") + test::threadsNamed("RcvStream"); }

class ExecLink : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        ASSERT_TRUE(server_.start(dir()));
        writeNames(server_.udpPort() - 9003);
    }
    void TearDown() override
    {
        CloseClients(1);
        if (silent_ >= 0) close(silent_);
        EXPECT_EQ(server_.stop(), 0);
        test::dropNameFiles();
        ClientTest::TearDown();
    }
    void writeNames(int offset)
    {
        test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\nSILENT,SILENTFEC,SILEQM,DEMO\n",
                           "DEMOFEC,127.0.0.1," + std::to_string(offset) + "\nSILENTFEC,127.0.0.1," +
                               std::to_string(silentOffset()) + "\n");
    }
    // A port offset whose UDP port nobody answers on: a socket of this test
    // holds it.
    int silentOffset()
    {
        if (silent_ < 0) silent_ = test::loopbackUdpSocket(&silentPort_);
        return silentPort_ - 9003;
    }
    test::DemoServer server_;
    int silent_ = -1;
    int silentPort_ = 0;
};

TEST_F(ExecLink, ReadsEveryKindOfValue)
{
    int32_t counter = 0;
    DTYPE out = descriptor(&counter, 1, FMT_INT32);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 1000), 0);
    EXPECT_GE(counter, 1);
    const int32_t first = counter;
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 1000), 0);
    EXPECT_EQ(counter, first + 1);
    EXPECT_GT(out.timeStamp, 0.0);

    float temperature = 0;
    DTYPE t = descriptor(&temperature, 1, FMT_FLOAT);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV2", "TEMPERATURE", &t, nullptr, 1, 1000), 0);
    EXPECT_NEAR(temperature, 22.0, 1.01);

    char name[64] = {};
    DTYPE n = descriptor(name, 1, FMT_NAME64);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV3", "DEVNAME", &n, nullptr, 1, 1000), 0);
    EXPECT_STREQ(name, "demo device 3");

    // 4096 bytes come in three response blocks and are assembled.
    std::vector<float> wave(1024, -1.0f);
    DTYPE w = descriptor(wave.data(), 1024, FMT_FLOAT);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "WAVEFORM", &w, nullptr, 1, 1000), 0);
    for (int i : {0, 256, 700, 1023})
        EXPECT_NEAR(wave[static_cast<size_t>(i)], 2 * std::sin(2 * M_PI * i / 1024), 1e-4) << i;
}

TEST_F(ExecLink, WritesAndReadsBack)
{
    double value = 17.25;
    double echoed = 0;
    DTYPE in = descriptor(&value, 1, FMT_DOUBLE);
    DTYPE out = descriptor(&echoed, 1, FMT_DOUBLE);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV2", "SETPOINT", &out, &in, 3, 1000), 0);
    EXPECT_EQ(echoed, 17.25);
    double back = 0;
    DTYPE read = descriptor(&back, 1, FMT_DOUBLE);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV2", "SETPOINT", &read, nullptr, 1, 1000), 0);
    EXPECT_EQ(back, 17.25);
    // The server's own answers arrive as codes.
    int32_t c = 0;
    DTYPE bad = descriptor(&c, 1, FMT_INT32);
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "NOSUCH", &bad, nullptr, 1, 1000), 36);
}

TEST_F(ExecLink, OlderProtocolLevels)
{
    const int offset = server_.udpPort() - 9003;
    test::useNameFiles(dir(), "DEMO5,FEC5,DEMEQM,DEMO\nDEMO6,FEC6,DEMEQM,DEMO\n", "");
    test::writeFile(path("fecaddr.csv"), "FEC_NAME,IP_ADDR,PORT_OFFSET,KOSP_PROTOCOL\nFEC5,127.0.0.1," +
                                             std::to_string(offset) + ",5\nFEC6,127.0.0.1," +
                                             std::to_string(offset) + ",6\n");
    for (const char* server : {"/DEMO/DEMO5/DEV2", "/DEMO/DEMO6/DEV2"}) {
        SCOPED_TRACE(server);
        char name[64] = {};
        DTYPE n = descriptor(name, 1, FMT_NAME64);
        ASSERT_EQ(ExecLinkEx(server, "DEVNAME", &n, nullptr, 1, 1000), 0);
        EXPECT_STREQ(name, "demo device 2");
        std::vector<float> wave(1024, -1.0f);
        DTYPE w = descriptor(wave.data(), 1024, FMT_FLOAT);
        ASSERT_EQ(ExecLinkEx(server, "WAVEFORM", &w, nullptr, 1, 1000), 0);
        EXPECT_NEAR(wave[256], 3.0f, 1e-4);
        double value = 5.5;
        double echoed = 0;
        DTYPE in = descriptor(&value, 1, FMT_DOUBLE);
        DTYPE out = descriptor(&echoed, 1, FMT_DOUBLE);
        ASSERT_EQ(ExecLinkEx(server, "SETPOINT", &out, &in, 3, 1000), 0);
        EXPECT_EQ(echoed, 5.5);
    }
}

TEST_F(ExecLink, CallsFromSeveralThreadsAtOnce)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            const std::string device = "/DEMO/DEMO/DEV" + std::to_string(t);
            for (int i = 0; i < 40; ++i) {
                char name[64] = {};
                DTYPE out = descriptor(name, 1, FMT_NAME64);
                const int rc = ExecLinkEx(device.c_str(), "DEVNAME", &out, nullptr, 1, 1000);
                if (rc != 0 || std::string(name) != "demo device " + std::to_string(t)) failures.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(ExecLink, CallsOverTcpAndStreamConnections)
{
    // CONNECT access: the request and its answer travel on a connection,
    // which later calls to the server share.
    int32_t counter = 0;
    DTYPE out = descriptor(&counter, 1, FMT_INT32);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 0x2001, 1000), 0);
    EXPECT_GE(counter, 1);
    std::vector<float> wave(1024, -1.0f);
    DTYPE w = descriptor(wave.data(), 1024, FMT_FLOAT);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV3", "WAVEFORM", &w, nullptr, 0x2001, 1000), 0);
    EXPECT_NEAR(wave[256], 4.0f, 1e-4);
    // XREAD: a large read over a stream connection.
    std::vector<float> streamed(1024, -1.0f);
    DTYPE s = descriptor(streamed.data(), 1024, FMT_FLOAT);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "WAVEFORM", &s, nullptr, 0x801, 1000), 0);
    EXPECT_NEAR(streamed[256], 1.0f, 1e-4);
    // The connection threads end with the client, not after it.
    for (int i = 0; i < 500 && connectionThreads() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(connectionThreads(), 2);
    CloseClients(1);
    EXPECT_EQ(connectionThreads(), 0);
}

TEST_F(ExecLink, ClosedConnectionLeavesItsLinksAndRecord)
{
    int32_t counter = 0;
    DTYPE out = descriptor(&counter, 1, FMT_INT32);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 0x2001, 1000), 0);
    ConTblEntry* link = nullptr;
    for (int i = 0; i < nConnectionTableEntries.load(); ++i)
        if (ConTblEntry* e = linkEntry(i); e != nullptr && e->connSocket != 0) link = e;
    ASSERT_NE(link, nullptr);
    const int socket = link->connSocket;
    ASSERT_NE(getTcpClnSck(socket, -1, -1), nullptr);
    ASSERT_NE(AddIdleConnection(socket, link->fecIndex, link->transport), nullptr);

    CloseConnectionSocket(socket, link->transport, 1);
    EXPECT_EQ(link->connSocket, 0);
    EXPECT_EQ(getTcpClnSck(socket, -1, -1), nullptr);
    EXPECT_EQ(GetIdleConnectionBySocket(socket, link->transport), nullptr);
    for (int i = 0; i < 500 && connectionThreads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(connectionThreads(), 0);

    // The next call connects anew.
    const int32_t before = counter;
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 0x2001, 1000), 0);
    EXPECT_GT(counter, before);
    EXPECT_NE(findTcpClnSck(link->fecIndex, link->transport), 0);
}

TEST_F(ExecLink, BooleansAsBytes)
{
    // The caller's buffer holds one byte per value: the 32-bit values of the
    // wire never reach past it.
    SetMarshallBooleanAsByte(1);
    auto flag = std::make_unique<unsigned char[]>(1);
    flag[0] = 7;
    DTYPE out = descriptor(flag.get(), 1, FMT_BOOLEAN);
    const int rc = ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 1000);
    SetMarshallBooleanAsByte(0);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(flag[0], 1);
}

TEST_F(ExecLink, TcpAsTheDefaultTransport)
{
    ASSERT_EQ(SetDefaultTransportMode(4), 0);
    EXPECT_EQ(GetDefaultTransportMode(), 4);
    int32_t counter = 0;
    DTYPE out = descriptor(&counter, 1, FMT_INT32);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 1000), 0);
    bool connected = false;
    for (int i = 0; i < nConnectionTableEntries.load(); ++i)
        if (ConTblEntry* e = linkEntry(i); e != nullptr && e->connSocket != 0) connected = true;
    EXPECT_TRUE(connected);
    SetDefaultTransportMode(8);
    EXPECT_EQ(GetDefaultTransportMode(), 8);
}

TEST_F(ExecLink, SilentServerTimesOutAndUnknownServerIsBlacklisted)
{
    int32_t c = 0;
    DTYPE out = descriptor(&c, 1, FMT_INT32);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ExecLinkEx("/DEMO/SILENT/DEV1", "COUNTER", &out, nullptr, 1, 200), 98);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(500));   // 2 x 200 + 100 with the retry bit
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    EXPECT_STREQ(gLastStatusString, "connection timeout");

    EXPECT_EQ(ExecLinkEx("/DEMO/NOWHERE/DEV1", "COUNTER", &out, nullptr, 1, 200), 55);
    EXPECT_EQ(ExecLinkEx("/DEMO/NOWHERE/DEV1", "COUNTER", &out, nullptr, 1, 200), 113);
}

TEST_F(ExecLink, OutcomesReachTheAddressSupervision)
{
    static std::vector<std::pair<int, int>> told;
    told.clear();
    hooks::checkAddressAcquisition.install([](int fecIndex, int code) { told.emplace_back(fecIndex, code); });
    int32_t c = 0;
    DTYPE out = descriptor(&c, 1, FMT_INT32);
    const int silent = ExecLinkEx("/DEMO/SILENT/DEV1", "COUNTER", &out, nullptr, 0x1001, 100);
    const int answered = ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 1000);
    hooks::checkAddressAcquisition.install(nullptr);
    EXPECT_EQ(silent, 98);
    EXPECT_EQ(answered, 0);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].second, 98);
    EXPECT_EQ(told[1].second, 0);
    EXPECT_NE(told[0].first, told[1].first);   // the two servers' rows
}

TEST_F(ExecLink, CallBindsToAnActiveLinkOfTheSameRequest)
{
    static std::atomic<int> calls{0};
    int32_t subscribed = 0;
    DTYPE sub = descriptor(&subscribed, 1, FMT_INT32);
    const int lid = _attachLink("/DEMO/DEMO/DEV0", "COUNTER", &sub, nullptr, 1, 1000,
                                [](int, int) { calls.fetch_add(1); }, kModeTimer, kNoCallbackId, nullptr, -1);
    ASSERT_GE(lid, 0);
    for (int i = 0; i < 300 && calls.load() == 0; ++i) clientCycle();
    ASSERT_GE(calls.load(), 1);
    int32_t read = 0;
    DTYPE out = descriptor(&read, 1, FMT_INT32);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "COUNTER", &out, nullptr, 1, 1000), 0);
    // No request of its own: the value is the subscription's.
    EXPECT_EQ(read, subscribed);
    _closeLink(lid);
}

} // namespace

namespace {

TEST_F(ExecLink, StockStructureQueries)
{
    // The request names count x wire size; the records arrive in the
    // caller's layout.
    stock::PrpQueryRecord prp{};
    DTYPE out = descriptor(&prp, 1, FMT_STRUCT);
    std::strcpy(out.tag, "PRPQSr4");
    char name[] = "WAVEFORM";
    DTYPE in = descriptor(name, 8, FMT_CHAR);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "PROPERTIES", &out, &in, 1, 1000), 0);
    EXPECT_STREQ(prp.property, "WAVEFORM");
    EXPECT_STREQ(prp.description, "waveform");
    EXPECT_EQ(prp.sizeOut, 1024);
    EXPECT_EQ(prp.formatOut, FMT_FLOAT - 512);
    EXPECT_EQ(out.elementCount, 1);

    stock::XPropertyQueryRecord xpqs{};
    DTYPE x = descriptor(&xpqs, 1, FMT_STRUCT);
    std::strcpy(x.tag, "XPQS");
    char setpoint[64] = "SETPOINT";
    DTYPE byName = descriptor(setpoint, 1, FMT_NAME64);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV2", "PROPERTIES", &x, &byName, 1, 1000), 0);
    EXPECT_STREQ(xpqs.property, "SETPOINT");
    EXPECT_STREQ(xpqs.description, "set point");
    EXPECT_EQ(xpqs.formatOut, FMT_DOUBLE - 512);
    EXPECT_EQ(xpqs.access & 3, 3);

    // Room for two records, one delivered: the count comes back with
    // access 0x4000 and the second record stays as it was.
    stock::DeviceQueryRecord devices[2]{};
    DTYPE d = descriptor(devices, 2, FMT_STRUCT);
    std::strcpy(d.tag, "DEVQSr5");
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV2", "DEVICES", &d, nullptr, 0x4001, 1000), 0);
    EXPECT_EQ(d.elementCount, 1);
    EXPECT_STREQ(devices[0].context, "DEMO");
    EXPECT_STREQ(devices[0].server, "DEMO");
    EXPECT_STREQ(devices[0].name, "DEV2");
    EXPECT_EQ(devices[0].number, 2);
    EXPECT_EQ(devices[1].name[0], 0);
}

} // namespace
