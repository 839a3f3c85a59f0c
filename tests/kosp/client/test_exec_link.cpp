// Synchronous calls against the demo server process on loopback.
#include "kosp/client/exec_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "../fixtures/name_server_responder.h"
#include "../server/demo_support.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/link_interface.h"
#include "kosp/net/send_path.h"
#include "link_support.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/thread_test_support.h"
#include "kosp/client/notification.h"
#include "kosp/net/query_records.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/struct_registry.h"

using namespace kosp;
using kosp::test::descriptor;
using kosp::test::kAnswerBoundMs;

namespace {

// Threads of this process that receive from client connections.
int connectionThreads() { return test::threadsNamed("RcvTcp") + test::threadsNamed("RcvStream"); }

// A demo server of its own for each test, in a home of its own: the next
// test's starts while this one runs.
class ExecLink : public test::ClientTest {
protected:
    static void SetUpTestSuite() { nameServer_ = std::make_unique<test::NameServerResponder>(); }
    static void TearDownTestSuite()
    {
        next_.reset();
        nameServer_.reset();
    }
    void SetUp() override
    {
        ClientTest::SetUp();
        if (next_ == nullptr) next_ = std::make_unique<StartingServer>();
        server_ = std::move(next_);
        next_ = std::make_unique<StartingServer>();
        ASSERT_TRUE(server_->demo.awaitStart());
        writeNames(server_->demo.udpPort() - 9003);
    }
    void TearDown() override
    {
        CloseClients(1);
        if (silent_ >= 0) close(silent_);
        EXPECT_EQ(server_->demo.stop(), 0);
        server_.reset();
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
    int demoPort() const { return server_->demo.udpPort(); }

    // A demo server that has begun to start, beside the suite's name server
    // (which spares it the wait for the network probe), in a home that goes
    // with it.
    struct StartingServer {
        StartingServer()
        {
            char home[] = "/tmp/kosp_demo_XXXXXX";
            if (mkdtemp(home) != nullptr) this->home = home;
            demo.workingDirectory = this->home;
            demo.useNameServer(nameServer_->port());
            demo.beginStart(this->home);
        }
        ~StartingServer()
        {
            if (demo.pid() > 0) demo.stop();
            std::error_code ec;
            if (!home.empty()) std::filesystem::remove_all(home, ec);
        }
        std::string home;
        test::DemoServer demo;
    };
    static std::unique_ptr<test::NameServerResponder> nameServer_;
    static std::unique_ptr<StartingServer> next_;
    std::unique_ptr<StartingServer> server_;
    int silent_ = -1;
    int silentPort_ = 0;
};

std::unique_ptr<test::NameServerResponder> ExecLink::nameServer_;
std::unique_ptr<ExecLink::StartingServer> ExecLink::next_;

TEST_F(ExecLink, ReadsEveryKindOfValue)
{
    int32_t counter = 0;
    DTYPE out = descriptor(&counter, 1, FMT_INT32);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, kAnswerBoundMs), 0);
    EXPECT_GE(counter, 1);
    const int32_t first = counter;
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, kAnswerBoundMs), 0);
    EXPECT_EQ(counter, first + 1);
    EXPECT_GT(out.timeStamp, 0.0);

    float temperature = 0;
    DTYPE t = descriptor(&temperature, 1, FMT_FLOAT);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV2", "TEMPERATURE", &t, nullptr, 1, kAnswerBoundMs), 0);
    EXPECT_NEAR(temperature, 22.0, 1.01);

    char name[64] = {};
    DTYPE n = descriptor(name, 1, FMT_NAME64);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV3", "DEVNAME", &n, nullptr, 1, kAnswerBoundMs), 0);
    EXPECT_STREQ(name, "demo device 3");

    // 4096 bytes come in three response blocks and are assembled.
    std::vector<float> wave(1024, -1.0f);
    DTYPE w = descriptor(wave.data(), 1024, FMT_FLOAT);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "WAVEFORM", &w, nullptr, 1, kAnswerBoundMs), 0);
    for (int i : {0, 256, 700, 1023})
        EXPECT_NEAR(wave[static_cast<size_t>(i)], 2 * std::sin(2 * M_PI * i / 1024), 1e-4) << i;
}

// Each call's link is told in the message table by the time the call
// returns, and calls made again and again are counted on one entry.
// A device-interface layer serves the names it claims; the others still go
// to their servers.
TEST_F(ExecLink, ADeviceLayerServesTheNamesItClaims)
{
    static std::string called;
    getZuqLinkNameHook.store([](const char* name) -> const char* {
        return std::strncmp(name, "/ZUQ/", 5) == 0 ? "zuq-handle" : nullptr;
    });
    float value = 0;
    DTYPE out = descriptor(&value, 1, FMT_FLOAT);
    // Claimed, but the layer cannot call.
    EXPECT_EQ(ExecLinkEx("/ZUQ/SRV/DEV", "VALUE", &out, nullptr, 1, kAnswerBoundMs), 38);
    zuqExecLinkHook.store([](const char* handle, const char* property, DTYPE* output, DTYPE*, int, int) {
        called = std::string(handle) + " " + property;
        *static_cast<float*>(output->data) = 2.5f;
        return 0;
    });
    EXPECT_EQ(ExecLinkEx("/ZUQ/SRV/DEV", "VALUE", &out, nullptr, 1, kAnswerBoundMs), 0);
    EXPECT_EQ(called, "zuq-handle VALUE");
    EXPECT_EQ(value, 2.5f);
    int32_t counter = 0;
    DTYPE c = descriptor(&counter, 1, FMT_INT32);
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &c, nullptr, 1, kAnswerBoundMs), 0);
    zuqExecLinkHook.store(nullptr);
    getZuqLinkNameHook.store(nullptr);
}

TEST_F(ExecLink, CallsAreEnteredInTheMessageTable)
{
    int32_t counter = 0;
    DTYPE out = descriptor(&counter, 1, FMT_INT32);
    const std::string told = "AttachLink /DEMO/DEMO/DEV1 COUNTER (4 bytes out 0 bytes in) READ ";
    auto newest = [] {
        MsgTblEntry entries[kMsgTblSize];
        std::memset(entries, 0, sizeof entries);
        int count = kMsgTblSize;
        EXPECT_EQ(GetMsgTable(entries, &count), 0);
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i) texts.emplace_back(entries[i].text);
        return texts;
    };
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, kAnswerBoundMs), 0);
    const auto first = newest();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].rfind(told, 0), 0u) << first[0];
    for (int i = 0; i < 20; ++i) ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, kAnswerBoundMs), 0);
    const auto later = newest();
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(later[0].rfind(told, 0), 0u) << later[0];
    EXPECT_NE(later[0].find(" times since "), std::string::npos) << later[0];
    // Each repeat is counted, not entered anew.
    EXPECT_LE(later.size(), first.size() + 2);
}

TEST_F(ExecLink, WritesAndReadsBack)
{
    double value = 17.25;
    double echoed = 0;
    DTYPE in = descriptor(&value, 1, FMT_DOUBLE);
    DTYPE out = descriptor(&echoed, 1, FMT_DOUBLE);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV2", "SETPOINT", &out, &in, 3, kAnswerBoundMs), 0);
    EXPECT_EQ(echoed, 17.25);
    double back = 0;
    DTYPE read = descriptor(&back, 1, FMT_DOUBLE);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV2", "SETPOINT", &read, nullptr, 1, kAnswerBoundMs), 0);
    EXPECT_EQ(back, 17.25);
    // The server's own answers arrive as codes.
    int32_t c = 0;
    DTYPE bad = descriptor(&c, 1, FMT_INT32);
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "NOSUCH", &bad, nullptr, 1, kAnswerBoundMs), 36);
    // A property registered for reading only refuses a write.
    float temperature = 1.5f;
    DTYPE t = descriptor(&temperature, 1, FMT_FLOAT);
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "TEMPERATURE", &t, &t, 3, kAnswerBoundMs), 73);
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", nullptr, &bad, 2, kAnswerBoundMs), 73);
}

// A write to a device name of 65 characters or more reaches the server
// whole, in one block or several, also when made again: it answers as it
// does for a short name it does not know.
TEST_F(ExecLink, LongDeviceNamesReachTheServerWhole)
{
    std::vector<int32_t> values(302, 7);
    const std::string longName = "/DEMO/DEMO/" + std::string(69, 'L') + "E";
    for (int count : {1, 302}) {
        SCOPED_TRACE(count);
        DTYPE in = descriptor(values.data(), count, FMT_INT32);
        const int known = ExecLinkEx("/DEMO/DEMO/NODEV", "SETPOINT", nullptr, &in, 2, kAnswerBoundMs);
        EXPECT_NE(known, 0);
        for (int call = 0; call < 2; ++call)
            EXPECT_EQ(ExecLinkEx(longName.c_str(), "SETPOINT", nullptr, &in, 2, kAnswerBoundMs), known) << call;
    }
}

TEST_F(ExecLink, OlderProtocolLevels)
{
    const int offset = demoPort() - 9003;
    test::useNameFiles(dir(), "DEMO5,FEC5,DEMEQM,DEMO\nDEMO6,FEC6,DEMEQM,DEMO\n", "");
    test::writeFile(path("fecaddr.csv"), "FEC_NAME,IP_ADDR,PORT_OFFSET,KOSP_PROTOCOL\nFEC5,127.0.0.1," +
                                             std::to_string(offset) + ",5\nFEC6,127.0.0.1," +
                                             std::to_string(offset) + ",6\n");
    for (const char* server : {"/DEMO/DEMO5/DEV2", "/DEMO/DEMO6/DEV2"}) {
        SCOPED_TRACE(server);
        char name[64] = {};
        DTYPE n = descriptor(name, 1, FMT_NAME64);
        ASSERT_EQ(ExecLinkEx(server, "DEVNAME", &n, nullptr, 1, kAnswerBoundMs), 0);
        EXPECT_STREQ(name, "demo device 2");
        std::vector<float> wave(1024, -1.0f);
        DTYPE w = descriptor(wave.data(), 1024, FMT_FLOAT);
        ASSERT_EQ(ExecLinkEx(server, "WAVEFORM", &w, nullptr, 1, kAnswerBoundMs), 0);
        EXPECT_NEAR(wave[256], 3.0f, 1e-4);
        double value = 5.5;
        double echoed = 0;
        DTYPE in = descriptor(&value, 1, FMT_DOUBLE);
        DTYPE out = descriptor(&echoed, 1, FMT_DOUBLE);
        ASSERT_EQ(ExecLinkEx(server, "SETPOINT", &out, &in, 3, kAnswerBoundMs), 0);
        EXPECT_EQ(echoed, 5.5);
        // XREAD: the answer on a stream connection, its total 32 bits wide.
        std::vector<float> streamed(1024, -1.0f);
        DTYPE s = descriptor(streamed.data(), 1024, FMT_FLOAT);
        ASSERT_EQ(ExecLinkEx(server, "WAVEFORM", &s, nullptr, 0x801, kAnswerBoundMs), 0);
        EXPECT_NEAR(streamed[256], 3.0f, 1e-4);
        EXPECT_NEAR(streamed[1023], 3 * std::sin(2 * M_PI * 1023 / 1024), 1e-4);
    }
}

TEST_F(ExecLink, CallsFromSeveralThreadsAtOnce)
{
    std::mutex lock;
    std::map<std::string, int> wrong;   // what came back instead, and how often
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &lock, &wrong] {
            const std::string device = "/DEMO/DEMO/DEV" + std::to_string(t);
            const std::string expected = "demo device " + std::to_string(t);
            for (int i = 0; i < 40; ++i) {
                char name[64] = {};
                DTYPE out = descriptor(name, 1, FMT_NAME64);
                const int rc = ExecLinkEx(device.c_str(), "DEVNAME", &out, nullptr, 1, kAnswerBoundMs);
                const std::string got(name, strnlen(name, sizeof name));
                if (rc != 0 || got != expected) {
                    std::lock_guard<std::mutex> held(lock);
                    ++wrong["DEV" + std::to_string(t) + ": " + std::to_string(rc) + " '" + got + "'"];
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    std::string seen;
    for (const auto& [what, n] : wrong) seen += what + " x" + std::to_string(n) + "; ";
    EXPECT_TRUE(wrong.empty()) << seen;
}

TEST_F(ExecLink, ThreadsMakingTheSameCallShareItsAnswer)
{
    // Eight threads asking the same thing at once: each waits for the one
    // answer within its own time-out and gets the value, never 126 "wait
    // for completion" nor a success with its buffer untouched.
    std::mutex lock;
    std::map<std::string, int> wrong;   // what came back instead, and how often
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                char name[64] = {};
                DTYPE out = descriptor(name, 1, FMT_NAME64);
                const int rc = ExecLinkEx("/DEMO/DEMO/DEV1", "DEVNAME", &out, nullptr, 1, kAnswerBoundMs);
                if (rc != 0 || std::string(name) != "demo device 1") {
                    std::lock_guard<std::mutex> held(lock);
                    ++wrong[std::to_string(rc) + " '" + name + "'"];
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    std::string seen;
    for (const auto& [what, n] : wrong) seen += what + " x" + std::to_string(n) + "; ";
    EXPECT_TRUE(wrong.empty()) << seen;
}

TEST_F(ExecLink, CallsOverTcpAndStreamConnections)
{
    // CONNECT access: the request and its answer travel on a connection,
    // which later calls to the server share.
    int32_t counter = 0;
    DTYPE out = descriptor(&counter, 1, FMT_INT32);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 0x2001, kAnswerBoundMs), 0);
    EXPECT_GE(counter, 1);
    std::vector<float> wave(1024, -1.0f);
    DTYPE w = descriptor(wave.data(), 1024, FMT_FLOAT);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV3", "WAVEFORM", &w, nullptr, 0x2001, kAnswerBoundMs), 0);
    EXPECT_NEAR(wave[256], 4.0f, 1e-4);
    // XREAD: a large read over a stream connection.
    std::vector<float> streamed(1024, -1.0f);
    DTYPE s = descriptor(streamed.data(), 1024, FMT_FLOAT);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "WAVEFORM", &s, nullptr, 0x801, kAnswerBoundMs), 0);
    EXPECT_NEAR(streamed[256], 1.0f, 1e-4);
    // The connection threads end with the client, not after it.
    for (int i = 0; i < 500 && connectionThreads() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(connectionThreads(), 2);
    CloseClients(1);
    EXPECT_EQ(connectionThreads(), 0);
}

// A caller that runs the client cycle itself waits in its receive step: the
// connection's receive thread that tells its call wakes it, however long
// that step may wait.
TEST_F(ExecLink, ACallOverAConnectionEndsTheCallersReceiveWait)
{
    // The receive step may wait twice the bound: a call still running when
    // the bound ends sat it out.
    SetClientTimeout(2 * kAnswerBoundMs);
    int32_t counter = 0;
    DTYPE out = descriptor(&counter, 1, FMT_INT32);
    std::future<int> call = std::async(std::launch::async, [&] {
        return ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 0x2001, kAnswerBoundMs);
    });
    const bool ended = call.wait_for(std::chrono::milliseconds(kAnswerBoundMs)) == std::future_status::ready;
    const int rc = call.get();
    SetClientTimeout(10);
    EXPECT_TRUE(ended) << "the call sat out the receive wait";
    EXPECT_EQ(rc, 0);
}

// Each call takes the wake-up its telling leaves, whether it waited awake or
// asleep: one left behind would cut a later call's wait short.
TEST_F(ExecLink, CallsLeaveNoWakeUpBehind)
{
    int32_t counter = 0;
    DTYPE out = descriptor(&counter, 1, FMT_INT32);
    for (const int access : {0x0001, 0x2001})
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, access, kAnswerBoundMs), 0) << access;
    EXPECT_NE(WaitForSemaphore(hNotificationSemaphore.load(), 0), 0);
}

TEST_F(ExecLink, ClosedConnectionLeavesItsLinksAndRecord)
{
    int32_t counter = 0;
    DTYPE out = descriptor(&counter, 1, FMT_INT32);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 0x2001, kAnswerBoundMs), 0);
    // The call's link, canceled, has left the connection to the supervision:
    // the connection is the server's.
    ConTblEntry* link = nullptr;
    for (int i = 0; i < nConnectionTableEntries.load(); ++i)
        if (ConTblEntry* e = linkEntry(i); e != nullptr && (e->transport == 4 || e->transport == 256)) link = e;
    ASSERT_NE(link, nullptr);
    const int socket = findTcpClnSck(link->fecIndex, link->transport);
    ASSERT_NE(socket, 0);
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
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 0x2001, kAnswerBoundMs), 0);
    EXPECT_GT(counter, before);
    EXPECT_NE(findTcpClnSck(link->fecIndex, link->transport), 0);
}

// A server that goes closes the client's TCP and STREAM connections: the
// library writes nothing to the application's standard output. Its next
// connection is refused: the call is told at once that the server is not
// there, not that it timed out.
TEST_F(ExecLink, AServerThatGoesLeavesStdoutAloneAndRefusesAtOnce)
{
    int32_t counter = 0;
    DTYPE out = descriptor(&counter, 1, FMT_INT32);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 0x2001, kAnswerBoundMs), 0);
    std::vector<float> streamed(1024, -1.0f);
    DTYPE s = descriptor(streamed.data(), 1024, FMT_FLOAT);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "WAVEFORM", &s, nullptr, 0x801, kAnswerBoundMs), 0);
    ASSERT_TRUE(test::waitFor([] { return connectionThreads() == 2; }));
    testing::internal::CaptureStdout();
    EXPECT_EQ(server_->demo.stop(), 0);
    const bool ended = test::waitFor([] { return connectionThreads() == 0; });
    const std::string written = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended);
    EXPECT_EQ(written, "");
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 0x2001, kAnswerBoundMs), 98);
    // The fixture stops it again: a start on the same ports answers that.
    ASSERT_TRUE(server_->demo.restart());
}

TEST_F(ExecLink, BooleansAsBytes)
{
    // The caller's buffer holds one byte per value: the 32-bit values of the
    // wire never reach past it.
    SetMarshallBooleanAsByte(1);
    auto flag = std::make_unique<unsigned char[]>(1);
    flag[0] = 7;
    DTYPE out = descriptor(flag.get(), 1, FMT_BOOLEAN);
    const int rc = ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, kAnswerBoundMs);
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
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, kAnswerBoundMs), 0);
    bool connected = false;
    for (int i = 0; i < nConnectionTableEntries.load(); ++i)
        if (ConTblEntry* e = linkEntry(i); e != nullptr && findTcpClnSck(e->fecIndex, 4) != 0) connected = true;
    EXPECT_TRUE(connected);
    SetDefaultTransportMode(8);
    EXPECT_EQ(GetDefaultTransportMode(), 8);
}

// A synchronous link to a server that never answers: what ends its wait is
// up to the test.
int silentSyncLink(DTYPE* out)
{
    return _attachLink("/DEMO/SILENT/DEV1", "COUNTER", out, nullptr, 1, 1000, _cbExecLink,
                       kModeSingle | kModeSyncNotify, kNoCallbackId, nullptr, -1);
}

TEST_F(ExecLink, AnAnswerBeforeTheCallerWaitsIsNotMissed)
{
    // Another thread's cycle may complete the link between the attach and
    // the wait: the caller is marked waiting when the link is attached.
    int32_t c = 0;
    DTYPE out = descriptor(&c, 1, FMT_INT32);
    const int lid = silentSyncLink(&out);
    ASSERT_GE(lid, 0);
    EXPECT_EQ(linkEntry(lid)->syncWait.load(), 1);
    _cbExecLink(lid, 0);
    // A missed answer would end the wait with the time-out's code.
    EXPECT_EQ(awaitSyncLink(lid, 500), 0);
    _closeLink(lid);
}

// A link done before its wait returns done even while the process ends;
// an array's channel that has its data ends its wait as a parent does.
TEST_F(ExecLink, WaitEndsForLinksAlreadyDone)
{
    int32_t c = 0;
    DTYPE out = descriptor(&c, 1, FMT_INT32);
    const int lid = silentSyncLink(&out);
    ASSERT_GE(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    _cbExecLink(lid, 0);
    gClientIsClosing.store(1);
    const int closing = awaitSyncLink(lid, 500);
    gClientIsClosing.store(0);
    EXPECT_EQ(closing, 0);
    WaitForSemaphore(hNotificationSemaphore.load(), 0);

    e->mcaChannel = 1;
    e->notified = 1;
    EXPECT_EQ(WaitForSyncLink(lid, 3000), 0);
    e->mcaChannel = 0;
    _closeLink(lid);
}

// An attach with WAIT that joins a link still waiting for its first answer
// returns once that answer has told it: with its data and status 0, never
// with the "not yet answered" status of the pending link.
TEST_F(ExecLink, WaitingAttachJoiningAPendingLinkWaitsForItsAnswer)
{
    static std::vector<int> codes;
    for (const int parentMode : {kModeTimer, kModeSingle}) {
        SCOPED_TRACE(parentMode);
        codes.clear();
        int32_t first = 0, joined = 0;
        DTYPE a = descriptor(&first, 1, FMT_INT32), b = descriptor(&joined, 1, FMT_INT32);
        const int parent = _attachLink("/DEMO/DEMO/DEV1", "COUNTER", &a, nullptr, 1, 1000, [](int, int) {},
                                       parentMode, kNoCallbackId, nullptr, -1);
        ASSERT_GE(parent, 1);
        ASSERT_FALSE(linkEntry(parent)->notified);   // no cycle has run
        // Twice the interval bounds the wait.
        const int lid = _attachLink("/DEMO/DEMO/DEV1", "COUNTER", &b, nullptr, 1, kAnswerBoundMs / 2,
                                    [](int, int code) { codes.push_back(code); }, parentMode | kModeWait,
                                    kNoCallbackId, nullptr, -1);
        ASSERT_GE(lid, 1);
        const ConTblEntry* e = linkEntry(lid);
        EXPECT_EQ(e->parentLink, parent);
        EXPECT_EQ(e->notified, 1);
        EXPECT_EQ(e->linkStatus, 0);
        EXPECT_EQ(e->syncWait.load(), 0);
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.front(), 0);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 147), 0);
        EXPECT_GE(joined, 1);
        _closeLink(lid);
        _closeLink(parent);
    }
}

// A thread's synchronous calls tell their notice as each answer comes in:
// once per answered call, before the call returns. A call that gets no
// answer tells nothing, nor does any call once the notice is taken back.
TEST_F(ExecLink, AnsweredCallsTellTheirArrivalBeforeTheyReturn)
{
    struct Seen {
        std::atomic<int> told{0};
        std::atomic<bool> returned{false};
        std::atomic<int> toldAfterReturn{0};
    } seen;
    SetSyncArrivalNotice(
        [](void* arg) {
            auto* s = static_cast<Seen*>(arg);
            if (s->returned) ++s->toldAfterReturn;
            ++s->told;
        },
        &seen);
    int32_t c = 0;
    DTYPE out = descriptor(&c, 1, FMT_INT32);
    double value = 4.5;
    DTYPE in = descriptor(&value, 1, FMT_DOUBLE);
    for (int i = 0; i < 6; ++i) {
        seen.returned = false;
        const int rc = i % 2 == 0 ? ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, kAnswerBoundMs)
                                  : ExecLinkEx("/DEMO/DEMO/DEV2", "SETPOINT", nullptr, &in, 2, kAnswerBoundMs);
        seen.returned = true;
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(seen.told.load(), i + 1);
    }
    EXPECT_EQ(ExecLinkEx("/DEMO/SILENT/DEV1", "COUNTER", &out, nullptr, 1, 200), 98);
    SetSyncArrivalNotice(nullptr, nullptr);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, kAnswerBoundMs), 0);
    EXPECT_EQ(seen.told.load(), 6);
    EXPECT_EQ(seen.toldAfterReturn.load(), 0);
}

TEST_F(ExecLink, SilentServerTimesOutAndUnknownServerIsBlacklisted)
{
    int32_t c = 0;
    DTYPE out = descriptor(&c, 1, FMT_INT32);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ExecLinkEx("/DEMO/SILENT/DEV1", "COUNTER", &out, nullptr, 1, 200), 98);
    const auto waited = std::chrono::steady_clock::now() - start;
    // 2 x 200 + 100 with the retry bit; the call counts whole milliseconds.
    EXPECT_GE(waited, std::chrono::milliseconds(495));
    EXPECT_STREQ(GetCompletionStatus(-1), "connection timeout");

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
    const int answered = ExecLinkEx("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, kAnswerBoundMs);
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
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "COUNTER", &out, nullptr, 1, kAnswerBoundMs), 0);
    // No request of its own: the value is the subscription's.
    EXPECT_EQ(read, subscribed);
    _closeLink(lid);
}

// A call bound to an active link waits twice the link's interval for its
// data (here longer than the call's own wait): a link that delivers nothing
// so long, or whose data are stale, has timed out, for the call too.
TEST_F(ExecLink, ABoundCallOfASilentLinkTimesOutWithIt)
{
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale data" : "nothing delivered");
        int32_t subscribed = 0;
        DTYPE sub = descriptor(&subscribed, 1, FMT_INT32);
        const int lid = _attachLink("/DEMO/SILENT/DEV1", "COUNTER", &sub, nullptr, 1, 300, nullptr, kModeDataChange,
                                    kNoCallbackId, nullptr, -1);
        ASSERT_GT(lid, 0);
        ConTblEntry* parent = linkEntry(lid);
        if (stale) {
            // Delivered once, then timed out.
            parent->notified = 1;
            parent->linkStatus = 0;
            parent->deliveredAtMs.store(1);
            parent->nonexistCount = 1;
        }
        int32_t read = 0;
        DTYPE out = descriptor(&read, 1, FMT_INT32);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ExecLinkEx("/DEMO/SILENT/DEV1", "COUNTER", &out, nullptr, 1, 100), 45);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(595));
        EXPECT_EQ(parent->linkStatus, 45);
        if (!stale) {
            EXPECT_EQ(parent->nonexistCount, -1);
        }
        _closeLink(lid);
    }
}

// The link of another caller whose attach is still under way has no
// interval yet: a call bound to it waits for its data as for an answer of
// its own, and neither the call nor that link is told a time-out.
TEST_F(ExecLink, ACallBoundToALinkStillBeingAttachedWaitsForItsData)
{
    // A link between its entry and its interval: no request sent yet.
    char subscribed[64] = {};
    DTYPE sub = descriptor(subscribed, 1, FMT_NAME64);
    const int lid = _attachLink("/DEMO/DEMO/DEV1", "DEVNAME", &sub, nullptr, 1, 0, nullptr, kModeRegister,
                                kNoCallbackId, nullptr, -1);
    ASSERT_GT(lid, 0);
    ConTblEntry* parent = linkEntry(lid);
    parent->pollRate = 0;
    std::atomic<int> rc{-1};
    char name[64] = {};
    std::thread call([&] {
        DTYPE out = descriptor(name, 1, FMT_NAME64);
        rc.store(ExecLinkEx("/DEMO/DEMO/DEV1", "DEVNAME", &out, nullptr, 1, kAnswerBoundMs));
    });
    // The call has bound to the link; then its attach completes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (parent->dependents == nullptr && rc.load() < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rc.load(), -1) << "the call ended before the link was attached";
    EXPECT_EQ(ModifyLinkAttributes(lid, 0, 1000, nullptr, kModeTimer, kNoCallbackId), 0);
    call.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_STREQ(name, "demo device 1");
    EXPECT_NE(parent->linkStatus, 45);
    _closeLink(lid);
}

TEST_F(ExecLink, StockStructureQueries)
{
    // The request names count x wire size; the records arrive in the
    // caller's layout, over UDP and over a TCP connection alike.
    const struct {
        int access;
        const char* property;
        int format;
        int32_t size;
    } asked[] = {{1, "WAVEFORM", FMT_FLOAT, 1024}, {0x2001, "COUNTER", FMT_INT32, 1}};
    for (const auto& a : asked) {
        SCOPED_TRACE(a.property);
        stock::PrpQueryRecord prp{};
        DTYPE out = descriptor(&prp, 1, FMT_STRUCT);
        std::strcpy(out.tag, "PRPQSr4");
        std::string name = a.property;
        DTYPE in = descriptor(name.data(), static_cast<int>(name.size()), FMT_CHAR);
        ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "PROPERTIES", &out, &in, a.access, kAnswerBoundMs), 0);
        EXPECT_EQ(name, prp.property);
        EXPECT_EQ(prp.sizeOut, a.size);
        EXPECT_EQ(prp.formatOut, a.format - 512);
        EXPECT_EQ(out.elementCount, 1);
    }

    stock::XPropertyQueryRecord xpqs{};
    DTYPE x = descriptor(&xpqs, 1, FMT_STRUCT);
    std::strcpy(x.tag, "XPQS");
    char setpoint[64] = "SETPOINT";
    DTYPE byName = descriptor(setpoint, 1, FMT_NAME64);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV2", "PROPERTIES", &x, &byName, 1, kAnswerBoundMs), 0);
    EXPECT_STREQ(xpqs.property, "SETPOINT");
    EXPECT_STREQ(xpqs.description, "set point");
    EXPECT_EQ(xpqs.formatOut, FMT_DOUBLE - 512);
    EXPECT_EQ(xpqs.access & 3, 3);

    // All property records: two response blocks or more, assembled and
    // converted record by record.
    int32_t count = 0;
    DTYPE n = descriptor(&count, 1, FMT_INT32);
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "NPROPERTIES", &n, nullptr, 1, kAnswerBoundMs), 0);
    ASSERT_GE(count, 5);
    std::vector<stock::PrpQueryRecord> all(static_cast<size_t>(count));
    DTYPE list = descriptor(all.data(), count, FMT_STRUCT);
    std::strcpy(list.tag, "PRPQSr4");
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "PROPERTIES", &list, nullptr, 0x4001, kAnswerBoundMs), 0);
    EXPECT_EQ(list.elementCount, count);
    std::vector<std::string> names;
    for (const auto& r : all) names.emplace_back(r.property);
    for (const char* p : {"TEMPERATURE", "WAVEFORM", "COUNTER", "DEVNAME", "SETPOINT", "BIGWAVE"})
        EXPECT_NE(std::find(names.begin(), names.end(), p), names.end()) << p;

    // Room for two records, one delivered: the count comes back with
    // access 0x4000 and the second record stays as it was.
    stock::DeviceQueryRecord devices[2]{};
    DTYPE d = descriptor(devices, 2, FMT_STRUCT);
    std::strcpy(d.tag, "DEVQSr5");
    ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV2", "DEVICES", &d, nullptr, 0x4001, kAnswerBoundMs), 0);
    EXPECT_EQ(d.elementCount, 1);
    EXPECT_STREQ(devices[0].context, "DEMO");
    EXPECT_STREQ(devices[0].server, "DEMO");
    EXPECT_STREQ(devices[0].name, "DEV2");
    EXPECT_EQ(devices[0].number, 2);
    EXPECT_EQ(devices[1].name[0], 0);
    // Asked to, the call tells that fewer values came than were asked for,
    // before it hands back the count.
    for (const auto& [access, count] : {std::pair{0x401, 2}, std::pair{0x4401, 1}}) {
        d = descriptor(devices, 2, FMT_STRUCT);
        std::strcpy(d.tag, "DEVQSr5");
        EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV2", "DEVICES", &d, nullptr, access, kAnswerBoundMs), 0x2000) << access;
        EXPECT_EQ(d.elementCount, count) << access;
    }
}

TEST_F(ExecLink, SecondSingleCallSharesThePendingBuffer)
{
    // Without dependent links a second call of a pending SINGLE request is
    // refused as "link exists", and the two share one output buffer: the
    // second caller's replaces the first's, or is taken when none is given.
    SetAllowDependentLinks(0);
    static std::atomic<int> done;
    done.store(0);
    int32_t first = -1, second = -1;
    DTYPE a = descriptor(&first, 1, FMT_INT32);
    const int lid = _attachLink("/DEMO/DEMO/DEV1", "COUNTER", &a, nullptr, 1, 1000,
                                [](int, int) { done.fetch_add(1); }, kModeSingle, kNoCallbackId, nullptr, -1);
    ASSERT_GE(lid, 0);
    DTYPE b = descriptor(&second, 1, FMT_INT32);
    EXPECT_EQ(_attachLink("/DEMO/DEMO/DEV1", "COUNTER", &b, nullptr, 1, 1000, nullptr, kModeSingle, kNoCallbackId,
                          nullptr, -1),
              -114);
    EXPECT_EQ(b.transferFlag, lid);
    DTYPE none = descriptor(nullptr, 1, FMT_INT32);
    EXPECT_EQ(_attachLink("/DEMO/DEMO/DEV1", "COUNTER", &none, nullptr, 1, 1000, nullptr, kModeSingle, kNoCallbackId,
                          nullptr, -1),
              -114);
    EXPECT_EQ(none.data, &second);
    for (int i = 0; i < 300 && done.load() == 0; ++i) clientCycle();
    ASSERT_EQ(done.load(), 1);
    EXPECT_GE(second, 1);
    EXPECT_EQ(first, -1);
    SetAllowDependentLinks(1);
}

TEST_F(ExecLink, StructureInputsAreComparedInWireForm)
{
    // Two requests with the same records share one link even when the
    // padding of the callers' records differs; other values make a link of
    // their own.
    struct Padded {
        int16_t a;
        double b;
    };
    ASSERT_EQ(AddFieldToStruct("InPad", offsetof(Padded, a), 1, FMT_INT16, "a"), 0);
    ASSERT_EQ(AddFieldToStruct("InPad", offsetof(Padded, b), 1, FMT_DOUBLE, "b"), 0);
    ASSERT_EQ(SealTaggedStruct("InPad", sizeof(Padded), 1), 0);
    Padded one, two, other;
    std::memset(&one, 0x11, sizeof one);
    std::memset(&two, 0x77, sizeof two);
    one.a = two.a = 5;
    one.b = two.b = 2.5;
    other = one;
    other.b = 3.5;
    auto attach = [](Padded* record, int32_t* out) {
        DTYPE in = descriptor(record, 1, FMT_STRUCT);
        std::strcpy(in.tag, "InPad");
        DTYPE o = descriptor(out, 1, FMT_INT32);
        return _attachLink("/DEMO/DEMO/DEV1", "COUNTER", &o, &in, 1, 1000, nullptr, kModeTimer, kNoCallbackId,
                           nullptr, -1);
    };
    int32_t r1 = 0, r2 = 0, r3 = 0;
    const int first = attach(&one, &r1);
    const int same = attach(&two, &r2);
    const int differs = attach(&other, &r3);
    ASSERT_GE(first, 0);
    ASSERT_GE(same, 0);
    ASSERT_GE(differs, 0);
    EXPECT_EQ(linkEntry(same)->parentLink, first);
    EXPECT_EQ(linkEntry(differs)->parentLink, 0);
    EXPECT_EQ(linkEntry(first)->sizeIn, 10u);
    EXPECT_EQ(linkEntry(first)->inputBytes, 10u);
    for (int lid : {differs, same, first}) _closeLink(lid);
}

TEST_F(ExecLink, ErrorValuesFillOnlyPlainElements)
{
    // After repeated time-outs an error value fills each element of a plain
    // array; a text list (pointers in the caller's array) is left alone.
    int32_t values[3] = {1, 2, 3};
    DTYPE plain = descriptor(values, 3, FMT_INT32);
    char* texts[2] = {nullptr, nullptr};
    DTYPE list = descriptor(texts, 2, FMT_STRING);
    const int plainLid = _attachLink("/DEMO/DEMO/DEV1", "COUNTER", &plain, nullptr, 1, 1000, nullptr, kModeTimer,
                                     kNoCallbackId, nullptr, -1);
    const int listLid = _attachLink("/DEMO/DEMO/DEV0", "DEVICES", &list, nullptr, 1, 1000, nullptr, kModeTimer,
                                    kNoCallbackId, nullptr, -1);
    ASSERT_GE(plainLid, 0);
    ASSERT_GE(listLid, 0);
    unsigned char error[64];
    std::memset(error, 0xff, sizeof error);
    for (int lid : {plainLid, listLid}) {
        ASSERT_EQ(PutLnkErrorValue(lid, error), 0);
        linkEntry(lid)->nonexistCount = 2;
        linkEntry(lid)->pending = 1;
        NotifyClient(lid, 45);
    }
    EXPECT_EQ(values[2], -1);
    EXPECT_EQ(texts[0], nullptr);
    EXPECT_EQ(texts[1], nullptr);
    for (int lid : {listLid, plainLid}) _closeLink(lid);
}

TEST_F(ExecLink, ImagesAreNeitherQueuedNorCompared)
{
    uint8_t pixels[64];
    ImageRecord image{};
    image.bufferSize = sizeof pixels;
    image.data = pixels;
    DTYPE out = descriptor(&image, sizeof pixels, FMT_IMAGE);
    const int lid = _attachLink("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 1000, nullptr,
                                kModeDataChange | 0x10 | 0x1000, kNoCallbackId, nullptr, -1);
    ASSERT_GE(lid, 0);
    const ConTblEntry* e = linkEntry(lid);
    EXPECT_EQ(e->mode.load() & 0x5570, 0);
    EXPECT_EQ(e->lastData, nullptr);
    EXPECT_EQ(e->queueDepth, 0);
    EXPECT_EQ(e->outBufferSize, 188u + sizeof pixels);
    _closeLink(lid);
}

TEST_F(ExecLink, HeartbeatSuppressionDecidesWhetherDataChangeLinksCompare)
{
    int32_t value = 0;
    for (int suppress : {1, 0}) {
        SetSuppressHeartbeatNotification(suppress);
        DTYPE out = descriptor(&value, 1, FMT_INT32);
        // A link of its own each time: a closed one may be taken up again.
        const int lid = _attachLink(suppress ? "/DEMO/DEMO/DEV1" : "/DEMO/DEMO/DEV2", "COUNTER", &out, nullptr, 1,
                                    1000, nullptr, kModeDataChange, kNoCallbackId, nullptr, -1);
        ASSERT_GE(lid, 0);
        EXPECT_EQ(linkEntry(lid)->lastData != nullptr, suppress != 0) << suppress;
        _closeLink(lid);
    }
    SetSuppressHeartbeatNotification(1);
}

TEST_F(ExecLink, TextListsArriveAsPointers)
{
    // STRING: one pointer per text, the texts kept by the link until its
    // next delivery; never more pointers than the caller has room for.
    for (int room : {4, 2}) {
        SCOPED_TRACE(room);
        std::vector<char*> names(static_cast<size_t>(room) + 1, nullptr);
        const char sentinel[] = "untouched";
        names[static_cast<size_t>(room)] = const_cast<char*>(sentinel);
        DTYPE out = descriptor(names.data(), room, FMT_STRING);
        ASSERT_EQ(ExecLinkEx("/DEMO/DEMO/DEV0", "DEVICES", &out, nullptr, 0x4001, kAnswerBoundMs), 0);
        ASSERT_EQ(out.elementCount, room);
        for (int i = 0; i < room; ++i)
            EXPECT_STREQ(names[static_cast<size_t>(i)], ("DEV" + std::to_string(i)).c_str());
        EXPECT_EQ(names[static_cast<size_t>(room)], sentinel);
    }
}

} // namespace
