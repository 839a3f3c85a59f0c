// Console sessions of a running server: a debug session over TCP on
// loopback, and a local console session that quits the demo server process.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "demo_support.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/console_socket.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/settings.h"
#include "kosp/server/access/access.h"
#include "kosp/server/model/registration.h"
#include "request_support.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;

namespace {

// Reads what arrives on a socket until the text shows up or the bound passes.
std::string readUntil(int s, const std::string& text)
{
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(s, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

bool sendLine(int s, const std::string& line)
{
    return write(s, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

int noEqm(const char*, const char*, DTYPE*, DTYPE*, short, void*) { return 0; }

class DebugSession : public test::InProcessServerTest {
protected:
    void registerServer() override
    {
        // No module restricts write access: a debug peer is admitted.
        installAccessControl();
        SetAllowRemoteDebugging(1);
        ASSERT_EQ(RegisterFecInformation("DBGFEC", "", "DBGCTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(RegisterEquipmentModule("DBGEXP", "DBGEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    }
    int debugPort() const { return 10503 + offset_; }
};

TEST_F(DebugSession, CommandsAnsweredAndClosedSessionRemoved)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = test::loopbackPeer(debugPort());
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // A line sent before the server accepted the session waits in the socket.
    ASSERT_TRUE(sendLine(s, "set burstlimit = 321"));
    EXPECT_NE(readUntil(s, "Burst Limit set to 321").find("Burst Limit set to 321"), std::string::npos);
    EXPECT_EQ(GetBurstLimit(), 321);
    ASSERT_TRUE(sendLine(s, "get BurstLimit"));
    EXPECT_NE(readUntil(s, "Burst Limit set at 321").find("Burst Limit set at 321"), std::string::npos);

    close(s);
    std::string list;
    for (int i = 0; i < test::kAnswerBoundMs / 10 && list.find("Remote session closed") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        char buffer[8192] = {};
        GetMessageList(buffer, sizeof buffer);
        list = buffer;
    }
    EXPECT_NE(list.find("Remote session closed"), std::string::npos);
}

class DemoConsole : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        // The test's own end of a session is made in its directory.
        SetIpcSocketDirectory(dir().c_str());
    }
    void TearDown() override
    {
        SetIpcSocketDirectory(nullptr);
        ServerTest::TearDown();
    }
    test::DemoServer server;
};

TEST_F(DemoConsole, QuitEndsTheServerProcess)
{
    ASSERT_TRUE(server.start(dir()));
    const int s = pipeConnect(path("DEMOFEC.ipc").c_str());
    ASSERT_GT(s, 0);
    ASSERT_TRUE(sendLine(s, "get BurstLimit\n"));
    EXPECT_NE(readUntil(s, "Burst Limit set at").find("Burst Limit set at"), std::string::npos);
    ASSERT_TRUE(sendLine(s, "quit\n"));
    EXPECT_EQ(server.waitExit(test::kAnswerBoundMs), 0);
    close(s);
    // Every module is freed, as by a stop from the network.
    const std::string log = test::readFile(path("fec.log"));
    for (const char* module : {"ACCEQM", "SREQM", "RECEQM", "DEMEQM", "CAMEQM", "NETEQM"})
        EXPECT_NE(log.find(std::string("freeing equipment module memory for ") + module), std::string::npos) << module;
    EXPECT_NE(log.find("equipment module memory returned to heap"), std::string::npos);
    EXPECT_EQ(log.find("could not free EQM"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped"), std::string::npos);
}

// A second server of the same name finds the first one's console socket
// live: it says so and runs without one, and its stop leaves the first
// one's console in place.
TEST_F(DemoConsole, ASecondServerOfTheNameLeavesTheFirstItsConsole)
{
    // Look-ups answered at once: no start waits for an unanswered probe.
    test::NameServerResponder nameServer;
    server.useNameServer(nameServer.port());
    ASSERT_TRUE(server.start(dir()));
    const std::string secondHome = dir() + "/second/";
    ASSERT_EQ(mkdir(secondHome.c_str(), 0700), 0);
    test::DemoServer second;
    second.useNameServer(nameServer.port());
    second.environment.push_back({"KOSP_IPC_DIR", dir()});
    ASSERT_TRUE(second.start(secondHome));
    EXPECT_EQ(second.stop(), 0);
    std::ifstream in(secondHome + "fec.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("IPC attachfec Service not started: a running server listens on " + dir() + "/DEMOFEC.ipc"),
              std::string::npos)
        << log;

    const int s = pipeConnect(path("DEMOFEC.ipc").c_str());
    ASSERT_GT(s, 0);
    ASSERT_TRUE(sendLine(s, "get BurstLimit\n"));
    EXPECT_NE(readUntil(s, "Burst Limit set at").find("Burst Limit set at"), std::string::npos);
    close(s);

    // A socket file its server left behind is no console: the next server
    // of the name takes the path.
    EXPECT_EQ(server.stop(), 0);
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un left{};
    left.sun_family = AF_UNIX;
    std::snprintf(left.sun_path, sizeof left.sun_path, "%s", path("DEMOFEC.ipc").c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&left), sizeof left), 0);
    close(stale);
    ASSERT_TRUE(server.start(dir()));
    const int again = pipeConnect(path("DEMOFEC.ipc").c_str());
    ASSERT_GT(again, 0);
    ASSERT_TRUE(sendLine(again, "get BurstLimit\n"));
    EXPECT_NE(readUntil(again, "Burst Limit set at").find("Burst Limit set at"), std::string::npos);
    close(again);
}

} // namespace
