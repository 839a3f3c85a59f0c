/*
 * Builds the packets, sockets and addresses with which the network-globals tests play a globals
 * server. block packs values into a keyword block, and globalsPacket strings such blocks together
 * behind a packet header. The result goes out through sendTo from a socket made by senderSocket,
 * or straight into getGlobalUpdate through feed, which needs no socket.
 */
#include "globals_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "kosp/client/network_globals.h"
#include "kosp/net/headers.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/net/net_settings.h"
#include "link_support.h"

namespace kosp::test {

GlobalsBlock block(const std::string& keyword, int format, const void* data, int count, int32_t seconds,
                   int32_t micros, int status)
{
    const int size = GetFormatSize(format);
    const char* bytes = static_cast<const char*>(data);
    // The bytes are copied, so data need not outlive the call; three values of a 4-byte format
    // give 12 bytes.
    return GlobalsBlock{keyword, format, std::vector<char>(bytes, bytes + count * size), count, status, seconds, micros};
}

std::vector<char> globalsPacket(int level, const std::vector<GlobalsBlock>& blocks)
{
    const size_t header = level == 7 ? sizeof(ReqHdrStruct) : sizeof(PktHdrStruct);
    std::vector<char> p(header);
    for (const GlobalsBlock& b : blocks) {
        // Each block header takes 88 bytes in the packet, whichever form is used; what the struct
        // copied in does not cover stays zero.
        char h[88] = {};
        if (level == 4) {
            GlbDataHdr4 old{};
            kosp::detail::copy_fixed(old.keyword, sizeof old.keyword, b.keyword.c_str());
            old.size = static_cast<int16_t>(b.count);
            old.format = static_cast<int16_t>(b.format);
            old.status = static_cast<int16_t>(b.status);
            old.timeStamp = b.seconds;
            // Level 4 splits the microseconds over two fields: 123456 becomes 123 here and 456 in
            // the next.
            old.timeStampMSec = b.micros / 1000;
            old.timeStampUSEC = static_cast<int16_t>(b.micros % 1000);
            std::memcpy(h, &old, sizeof old);
        } else {
            GlbDataHdr now{};
            kosp::detail::copy_fixed(now.keyword, sizeof now.keyword, b.keyword.c_str());
            now.size = static_cast<int16_t>(b.count);
            now.format = static_cast<int16_t>(b.format);
            now.status = static_cast<int16_t>(b.status);
            now.interval = 1000;
            now.timeStamp = b.seconds;
            now.timeStampUSec = b.micros;
            std::memcpy(h, &now, sizeof now);
        }
        p.insert(p.end(), h, h + sizeof h);
        p.insert(p.end(), b.data.begin(), b.data.end());
    }
    // Filled last because the total size and the block count go into it, and because the inserts
    // above may have moved the buffer.
    prepOutgoingRequestHdr(level, static_cast<int>(p.size()), static_cast<int>(blocks.size()), "TESTER", "GLOBALS",
                           p.data());
    return p;
}

int senderSocket(const char* address)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    // The port is still 0, so the system picks a free one.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

void sendTo(int socket, const char* address, int port, const std::vector<char>& packet)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    sendto(socket, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

int feed(const char* address, const std::vector<char>& packet)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    // Only the sender's address is filled in; its port stays 0.
    return getGlobalUpdate(reinterpret_cast<sockaddr*>(&a), packet.data(), static_cast<int>(packet.size()));
}

void GlobalsTest::SetUp()
{
    ClientTest::SetUp();
    ASSERT_EQ(SetMulticastInterface("127.0.0.1"), 0);
}

void GlobalsTest::TearDown()
{
    ClientTest::TearDown();
    dropNameFiles();
}

} // namespace kosp::test
