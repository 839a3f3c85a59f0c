#pragma once
// Network-globals tests: packets as a globals server writes them, a sender
// on a loopback address, and the intake fed with a packet from an address.
#include <cstdint>
#include <string>
#include <vector>

#include "kosp/client/client_support.h"

namespace kosp::test {

// One keyword block: count values of format at data, time stamped.
struct GlobalsBlock {
    std::string keyword;
    int format;
    std::vector<char> data;
    int count;
    int status;
    int32_t seconds;
    int32_t micros;
};
GlobalsBlock block(const std::string& keyword, int format, const void* data, int count, int32_t seconds,
                   int32_t micros, int status = 0);
// A packet of protocol level 7, or the 22-byte header of an older level
// (level 4 with its own block form).
std::vector<char> globalsPacket(int level, const std::vector<GlobalsBlock>& blocks);

// A UDP socket bound to a loopback address (127.0.0.x); sends to one.
int senderSocket(const char* address);
void sendTo(int socket, const char* address, int port, const std::vector<char>& packet);
// The intake's code for a packet from address.
int feed(const char* address, const std::vector<char>& packet);

// The client fixture with multicast on loopback; name files are the test's.
class GlobalsTest : public ClientTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace kosp::test
