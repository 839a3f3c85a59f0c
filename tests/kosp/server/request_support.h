#pragma once
// Request packets as a kosp client writes them, and a capture of what the
// server sends back.
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/net/headers.h"

namespace kosp::test {

struct Call {
    std::string eqm = "DEMEQM";
    std::string device = "DEV0";
    std::string property;
    int mode = 1;            // SINGLE
    int interval = 1000;
    int access = 1;          // READ
    int sizeOut = 0;
    int formatOut = 767;
    int sizeIn = 0;
    int formatIn = 767;
    std::string tagOut;
    std::string tagIn;
    std::vector<char> input;
    int id = 1;
    int startTime = 1000;
    // Split input: every part carries at most mtu bytes.
    int mtu = 1400;
    int blkId = 7;
    // Extended data behind the block header (a long device name's rest),
    // in every datagram of a split input.
    std::string ext;
};

// A read of the demo module's property in the given size and format.
inline Call call(const char* property, int size, int format, const char* device = "DEV0", const char* tag = "")
{
    Call c;
    c.property = property;
    c.device = device;
    c.sizeOut = size;
    c.formatOut = format;
    c.tagOut = tag;
    return c;
}

// One request packet of level holding the given calls (no split input).
std::vector<char> requestPacket(int level, const std::vector<Call>& calls, const char* user = "TESTER");
// The datagrams of one call whose input is split into parts of call.mtu.
std::vector<std::vector<char>> splitRequest(int level, const Call& call, const char* user = "TESTER");

sockaddr_in loopbackPeer(int port);

// A parsed level-7 response block.
struct Block {
    SubRspHdr h;
    std::vector<char> data;
};
std::vector<Block> parseResponse7(const std::vector<char>& packet);

} // namespace kosp::test
