/*
 * Builds one-block response messages for client tests and sets the client's process-wide state
 * before and after each test. SetUp starts from the runtime fixture, resets the client, then picks
 * free ports and loopback for its network services. TearDown goes the other way, with the runtime
 * fixture last.
 */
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
#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/runtime/mutexes.h"

namespace kosp::test {

std::vector<char> oneBlockResponse(int subId, uint32_t starttime, int format, const void* data, int bytes, int count,
                                   int counter, int code, const char* fecName, int32_t userStamp, int32_t sysStamp,
                                   int statusSize)
{
    // The block header starts at byte 32 and the data at byte 88 (32 + 56), so 4 data bytes make a
    // 92-byte message whose block msgSize is 60.
    std::vector<char> r(32 + 56 + static_cast<size_t>(bytes));
    prepOutgoingResponseHdr(7, static_cast<int>(r.size()), 1, fecName, 0, r.data());
    SubRspHdr b{};
    b.msgSize = 56 + bytes;
    b.subId = static_cast<int16_t>(subId);
    b.compCode = static_cast<int16_t>(code);
    b.numBlks = 1;
    b.blkNum = 1;
    b.mtu = bytes;
    // The header carries the format less 512: 515 is stored as 3.
    b.dataFormat = static_cast<int16_t>(format - 512);
    b.counter = static_cast<int16_t>(counter);
    b.kospProtocol = 7;
    b.starttime = static_cast<int32_t>(starttime);
    b.tv_sec = static_cast<int32_t>(time(nullptr));
    // Counts elements, while msgSize and mtu count bytes.
    b.dataSize = count;
    b.userStamp = userStamp;
    b.sysStamp = sysStamp;
    b.statusSize = static_cast<int16_t>(statusSize);
    prepOutgoingSubResponseHdr(7, &b, r.data() + 32);
    // With no bytes to copy, data may be null.
    if (bytes > 0) std::memcpy(r.data() + 88, data, static_cast<size_t>(bytes));
    return r;
}

void ClientTest::SetUp()
{
    RuntimeTest::SetUp();
    ASSERT_EQ(kosp_client_reset(), 0);
    ASSERT_EQ(InitSystemMutexSet(), 0);
    // The client's globals and multicast sockets listen on ports of the test.
    ASSERT_EQ(SetGCastPort(freeUdpPort()), 0);
    ASSERT_EQ(SetMCastPort(freeUdpPort()), 0);
    useLoopbackServices();
}

// Returns void because ASSERT_EQ needs it; a failed check leaves only this function.
void useLoopbackServices()
{
    ASSERT_EQ(SetNetSrvPort(freeUdpPort()), 0);
    ASSERT_EQ(SetMulticastInterface("127.0.0.1"), 0);
}

void ClientTest::TearDown()
{
    // A test that started the client ends its receive threads here.
    CloseClients(1);
    kosp_client_reset();
    RuntimeTest::TearDown();
}

} // namespace kosp::test
