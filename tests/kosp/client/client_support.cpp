#include "kosp/client/client_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "kosp/client/client_cycle.h"
#include "kosp/client/client_reset.h"
#include "kosp/client/headers.h"
#include "kosp/client/net_settings.h"
#include "kosp/runtime/mutexes.h"

namespace kosp::test {

int loopbackUdpSocket(int* port)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    close(loopbackUdpSocket(&port));
    return port;
}

std::vector<char> oneBlockResponse(int subId, uint32_t starttime, int format, const void* data, int bytes, int count,
                                   int counter, int code, const char* fecName)
{
    std::vector<char> r(32 + 56 + static_cast<size_t>(bytes));
    prepOutgoingResponseHdr(7, static_cast<int>(r.size()), 1, fecName, 0, r.data());
    SubRspHdr b{};
    b.msgSize = 56 + bytes;
    b.subId = static_cast<int16_t>(subId);
    b.compCode = static_cast<int16_t>(code);
    b.numBlks = 1;
    b.blkNum = 1;
    b.mtu = bytes;
    b.dataFormat = static_cast<int16_t>(format - 512);
    b.counter = static_cast<int16_t>(counter);
    b.kospProtocol = 7;
    b.starttime = static_cast<int32_t>(starttime);
    b.tv_sec = static_cast<int32_t>(time(nullptr));
    b.dataSize = count;
    prepOutgoingSubResponseHdr(7, &b, r.data() + 32);
    if (bytes > 0) std::memcpy(r.data() + 88, data, static_cast<size_t>(bytes));
    return r;
}

int threadsNamed(const std::string& wanted)
{
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == wanted) ++count;
    }
    return count;
}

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
