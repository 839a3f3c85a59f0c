#include "kosp/client/client_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kosp/client/client_cycle.h"
#include "kosp/client/client_reset.h"
#include "kosp/client/net_settings.h"
#include "kosp/runtime/mutexes.h"

namespace kosp::test {

namespace {

// A UDP port of loopback that is free now.
int freeUdpPort()
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    close(s);
    return ntohs(a.sin_port);
}

} // namespace

void ClientTest::SetUp()
{
    RuntimeTest::SetUp();
    ASSERT_EQ(kosp_client_reset(), 0);
    ASSERT_EQ(InitSystemMutexSet(), 0);
    // The client's globals and multicast sockets listen on ports of the test.
    ASSERT_EQ(SetGCastPort(freeUdpPort()), 0);
    ASSERT_EQ(SetMCastPort(freeUdpPort()), 0);
}

void ClientTest::TearDown()
{
    // A test that started the client ends its receive threads here.
    CloseClients(1);
    kosp_client_reset();
    RuntimeTest::TearDown();
}

} // namespace kosp::test
