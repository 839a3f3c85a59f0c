#include "demo_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kosp/net/headers.h"
#include "kosp/net/server_transport.h"
#include "kosp/server/kernel/kernel.h"
#include "request_support.h"

namespace kosp::test {

namespace {

bool portFree(int type, int port)
{
    const int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A port is free only until some process binds it: two tests that look at
// the same moment may both find it free. A port handed to a server of this
// process stays claimed until the process ends (a name bound in the
// abstract local socket space, which leaves no file behind), so that tests
// running beside it that claim theirs take others.
bool claimPort(int port, std::vector<int>& claims)
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;   // without claims, as free as bind says
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const int n = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "kosp-test-port-%d-%d", getuid(), port);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0) {
        close(fd);
        return false;
    }
    claims.push_back(fd);
    return true;
}

} // namespace

int freePortOffset()
{
    std::mt19937 random(static_cast<unsigned>(getpid()) ^
                        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Every port of the server lies below the range the system hands out to
    // outgoing connections: a port found free there can be taken by another
    // test's connection before the server binds it.
    int ephemeralLow = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &ephemeralLow) != 1) ephemeralLow = 32768;
        std::fclose(f);
    }
    const int span = std::max(1000, ephemeralLow - 10504 - 2000);
    int offset = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        offset = 2000 + static_cast<int>(random() % static_cast<unsigned>(span));
        // UDP, TCP, stream and debug ports of the server at that offset.
        std::vector<int> claims;
        const bool free = claimPort(9003 + offset, claims) && claimPort(8503 + offset, claims) &&
                          claimPort(10003 + offset, claims) && claimPort(10503 + offset, claims) &&
                          portFree(SOCK_DGRAM, 9003 + offset) && portFree(SOCK_STREAM, 8503 + offset) &&
                          portFree(SOCK_STREAM, 10003 + offset) && portFree(SOCK_STREAM, 10503 + offset);
        if (free) break;
        for (int fd : claims) close(fd);
    }
    return offset;
}

bool DemoServer::start(const std::string& home)
{
    beginStart(home);
    return awaitStart();
}

void DemoServer::beginStart(const std::string& home)
{
    offset_ = freePortOffset();
    if (servicesPort == 0) servicesPort = freeUdpPort();
    home_ = home;
    spawn();
}

bool DemoServer::awaitStart()
{
    // A port found free may be taken by another test's connection before
    // the server binds it, which stops the server at start (exit 1): a few
    // more offsets before that counts as the server's own failure.
    for (int attempt = 0;; ++attempt) {
        if (awaitReady()) return true;
        if (failedExit_ != 1 || attempt == 4) return false;
        offset_ = freePortOffset();
        spawn();
    }
}

bool DemoServer::startAt(const std::string& home, int offset)
{
    offset_ = offset;
    if (servicesPort == 0) servicesPort = freeUdpPort();
    home_ = home;
    return launch();
}

bool DemoServer::restart()
{
    if (pid_ > 0) stop();
    // The ports were the server's a moment ago: another try, when one is
    // still held.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (launch()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void DemoServer::kill(int signal)
{
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    if (signal == SIGKILL) {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

bool DemoServer::spawn()
{
    const std::string& home = home_;
    int out[2];
    // Not inherited by the servers started after this one.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (pid_ == 0) {
        // A test that dies must not leave its server behind holding the
        // test runner's output open.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() == 1) _exit(127);
        dup2(out[1], 1);
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(127);
        setenv("FEC_HOME", home.c_str(), 1);
        setenv("FEC_LOG", home.c_str(), 1);
        setenv("KOSP_IPC_DIR", home.c_str(), 1);
        // The host manifest and address cache stay in a test's directory (the
        // test's own when it has set one).
        setenv("KOSP_CACHE", home.c_str(), 0);
        setenv("RDATE", "NONE", 1);
        setenv("TZ", "UTC", 1);
        // A probe of the network services stays on loopback.
        setenv("KOSPDEMO_SERVICES_PORT", std::to_string(servicesPort).c_str(), 1);
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        const std::string offset = std::to_string(offset_);
        execl(KOSPDEMO_PATH, "kospdemo", fecName.c_str(), "DEMO", offset.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    said_ = out[0];
    return true;
}

bool DemoServer::awaitReady()
{
    if (said_ < 0 || pid_ <= 0) return false;
    std::string said;
    pollfd p{said_, POLLIN, 0};
    while (said.find("ready") == std::string::npos && poll(&p, 1, kAnswerBoundMs) > 0) {
        char buffer[256];
        const ssize_t n = read(said_, buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, static_cast<size_t>(n));
    }
    close(said_);
    said_ = -1;
    if (said.find("ready") != std::string::npos) return true;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    failedExit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
}

int DemoServer::stop()
{
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}

int DemoServer::waitExit(int timeoutMs)
{
    if (pid_ <= 0) return -1;
    int status = 0;
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

DemoServer::~DemoServer()
{
    if (said_ >= 0) close(said_);
    if (pid_ > 0) stop();
}

UdpClient::UdpClient()
{
    socket_ = socket(AF_INET, SOCK_DGRAM, 0);
    // Answers of a megabyte and more come as one burst of datagrams: the
    // socket holds them, so that the answer to the next request is not
    // dropped behind them.
    const int room = 4 << 20;
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in a = loopbackPeer(0);
    bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

UdpClient::~UdpClient() { close(socket_); }

void UdpClient::send(int port, const std::vector<char>& packet)
{
    sockaddr_in to = loopbackPeer(port);
    sendto(socket_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::vector<char> receiveDatagram(int socket, int timeoutMs)
{
    pollfd p{socket, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return {};
    // Sized to the datagram: a caller may read thousands of them, most of
    // them small.
    const ssize_t size = recv(socket, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    std::vector<char> buffer(static_cast<size_t>(std::max<ssize_t>(size, 1)));
    const ssize_t n = recv(socket, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
}

std::vector<char> UdpClient::receive(int timeoutMs) { return receiveDatagram(socket_, timeoutMs); }

std::vector<std::vector<char>> udpExchange(int port, const std::vector<char>& request, int expected, int timeoutMs)
{
    UdpClient client;
    client.send(port, request);
    std::vector<std::vector<char>> answers;
    while (static_cast<int>(answers.size()) < expected) {
        auto d = client.receive(timeoutMs);
        if (d.empty()) break;
        answers.push_back(std::move(d));
    }
    return answers;
}

TcpClient::TcpClient(int port)
{
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopbackPeer(port);
    if (connect(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(socket_);
        socket_ = -1;
    }
}

TcpClient::~TcpClient()
{
    if (socket_ >= 0) close(socket_);
}

void TcpClient::send(const std::vector<char>& packet)
{
    (void)::send(socket_, packet.data(), packet.size(), MSG_NOSIGNAL);
}

std::vector<char> TcpClient::receive(int timeoutMs)
{
    std::vector<char> data;
    auto readSome = [&](size_t want) {
        while (data.size() < want) {
            pollfd p{socket_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return false;
            char buffer[4096];
            const ssize_t n = recv(socket_, buffer, std::min(sizeof buffer, want - data.size()), 0);
            if (n <= 0) return false;
            data.insert(data.end(), buffer, buffer + n);
        }
        return true;
    };
    if (!readSome(sizeof(RspHdrStruct))) return {};
    RspHdrStruct h;
    std::memcpy(&h, data.data(), sizeof h);
    if (!readSome(h.totalSizeBytes)) return {};
    return data;
}

void InProcessServerTest::SetUp()
{
    ServerTest::SetUp();
    offset_ = freePortOffset();
    registerServer();
    if (HasFatalFailure()) return;
    ASSERT_EQ(initIPServer(), 0);
    ASSERT_EQ(server::SystemInit(), 0);
    started_ = true;
}

void InProcessServerTest::TearDown()
{
    if (started_) {
        EXPECT_EQ(server::SystemStop(), 0);
    }
    ServerTest::TearDown();
}

size_t systemSendLimit()
{
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    size_t least = 0, initial = 0, most = 0;
    return in >> least >> initial >> most ? most : size_t{4} << 20;
}

std::vector<char> demoSettingsWire(int32_t mode, float gain, double low, double high, int32_t enabled)
{
    std::vector<char> v(kDemoSettingsWireSize);
    std::memcpy(v.data(), &mode, 4);
    std::memcpy(v.data() + 4, &gain, 4);
    std::memcpy(v.data() + 8, &low, 8);
    std::memcpy(v.data() + 16, &high, 8);
    std::memcpy(v.data() + 24, &enabled, 4);
    return v;
}

} // namespace kosp::test
