/*
 * Supplies network tests with loopback UDP sockets, a thread count and a fixture that resets
 * global state before and after each test. Set-up resets the runtime first and the net layer
 * second; tear-down goes the other way round.
 */
#include "kosp/net/net_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kosp/net/net_reset.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/runtime_reset.h"

namespace kosp::test {

int loopbackUdpSocket(int* port)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero, so the kernel picks one, and getsockname reads it
    // back.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    // Multicast from this socket leaves on loopback only.
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    return s;
}

int freeUdpPort()
{
    int port = 0;
    // The port is released again here, so another process can take it before the caller binds it.
    close(loopbackUdpSocket(&port));
    return port;
}

int threadsNamed(const std::string& wanted)
{
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Linux cuts thread names to 15 characters, so a longer wanted name never matches.
        if (name == wanted) ++count;
    }
    return count;
}

void NetTest::SetUp()
{
    RuntimeTest::SetUp();
    ASSERT_EQ(kosp_runtime_reset(), 0);
    kosp_net_reset();
    ASSERT_EQ(InitSystemMutexSet(), 0);
    ASSERT_EQ(SetGCastPort(freeUdpPort()), 0);
    ASSERT_EQ(SetMCastPort(freeUdpPort()), 0);
}

void NetTest::TearDown()
{
    kosp_net_reset();
    kosp_runtime_reset();
    RuntimeTest::TearDown();
}

} // namespace kosp::test
