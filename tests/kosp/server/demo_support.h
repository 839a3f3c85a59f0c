#pragma once
// The demo server as a process: started on a free port offset of loopback
// with its database home in a temporary directory, stopped by SIGTERM.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fixtures/name_server_responder.h"
#include "server_support.h"

namespace kosp::test {

// A port offset whose server ports (UDP 9003, TCP 8503 and 10003 plus the
// offset) are free now.
int freePortOffset();

class DemoServer {
public:
    // Starts kospdemo and waits until it says it is ready.
    bool start(const std::string& home);
    // The same on a given port offset.
    bool startAt(const std::string& home, int offset);
    // start in two halves, for servers that start side by side: the process
    // is launched, and later awaited (on other offsets, as start tries them,
    // when a port was taken).
    void beginStart(const std::string& home);
    bool awaitStart();
    // The exit status of the last start that did not get ready (a kill by
    // the test: 128 + SIGKILL).
    int failedExit() const { return failedExit_; }
    // SIGTERM; the exit status (-1 when it did not end within the bound).
    int stop();
    // Sends a signal (SIGKILL: the process is also reaped; SIGSTOP and
    // SIGCONT freeze and release it).
    void kill(int signal);
    // Starts it again in the same home on the same ports.
    bool restart();
    // Waits for the process to end by itself; its exit status (-1 when it
    // did not end within timeoutMs).
    int waitExit(int timeoutMs);
    ~DemoServer();

    pid_t pid() const { return pid_; }
    int udpPort() const { return 9003 + offset_; }
    int tcpPort() const { return 8503 + offset_; }
    int portOffset() const { return offset_; }

    // Set before start: the server name and variables of the environment.
    std::string fecName = "DEMOFEC";
    // The port of the network services, over loopback (KOSPDEMO_SERVICES_PORT);
    // a free one when 0.
    int servicesPort = 0;
    std::vector<std::pair<std::string, std::string>> environment;
    // Set before start: the process's working directory, where it looks for
    // the files it reads from the current one (the test's when empty).
    std::string workingDirectory;
    // Set before start: the site's name server is the one on this UDP port
    // of loopback (a NameServerResponder's). Its look-ups and registration
    // are answered at once; without one, each start waits for the network
    // probe to go unanswered.
    void useNameServer(int udpPort) { environment.push_back({"KOSP_ENS", "127.0.0.1:" + std::to_string(udpPort - 9003)}); }

private:
    bool launch() { return spawn() && awaitReady(); }
    bool spawn();
    bool awaitReady();
    pid_t pid_ = -1;
    int said_ = -1;   // the process's output, until it is ready
    int offset_ = 0;
    int failedExit_ = -1;
    std::string home_;
};

// One request over UDP and every datagram of its answer (until a pause).
std::vector<std::vector<char>> udpExchange(int port, const std::vector<char>& request, int expected,
                                           int timeoutMs = kAnswerBoundMs);

// The next datagram waiting on a socket, or empty after timeoutMs.
std::vector<char> receiveDatagram(int socket, int timeoutMs);

// A UDP socket bound to an ephemeral loopback port.
class UdpClient {
public:
    UdpClient();
    ~UdpClient();
    void send(int port, const std::vector<char>& packet);
    // The next datagram, or empty after timeoutMs.
    std::vector<char> receive(int timeoutMs);

private:
    int socket_;
};

// A TCP connection to the server: sends requests, reads whole answers.
class TcpClient {
public:
    explicit TcpClient(int port);
    ~TcpClient();
    bool connected() const { return socket_ >= 0; }
    int socket() const { return socket_; }
    void send(const std::vector<char>& packet);
    std::vector<char> receive(int timeoutMs);

private:
    int socket_ = -1;
};

// The most the system lets a TCP connection's send buffer grow to.
size_t systemSendLimit();

// The demo's DemoSettings in wire layout: mode, gain, range {low, high},
// enabled.
constexpr int kDemoSettingsWireSize = 4 + 4 + 8 + 8 + 4;
std::vector<char> demoSettingsWire(int32_t mode, float gain, double low, double high, int32_t enabled);

// The server fixture with the demo server running in its home for each test;
// prepareHome puts the files the server should find there before it starts.
class DemoServerTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        prepareHome();
        ASSERT_TRUE(server.start(dir()));
    }
    void TearDown() override
    {
        EXPECT_EQ(server.stop(), 0);
        ServerTest::TearDown();
    }
    virtual void prepareHome() {}

    DemoServer server;
};

// The same in a site with a name server: the test's, on loopback, which
// answers the demo's look-ups and registration at once.
class SiteDemoServerTest : public DemoServerTest {
protected:
    void SetUp() override
    {
        server.useNameServer(nameServer.port());
        DemoServerTest::SetUp();
    }

    NameServerResponder nameServer;
};

// A server of the test process on a free port offset of loopback: the test
// registers its server name (at offset_) and modules in registerServer; the
// fixture opens the ports, starts the server and stops it after the test.
class InProcessServerTest : public ServerTest {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual void registerServer() = 0;

    int offset_ = 0;
    bool started_ = false;
};

} // namespace kosp::test
