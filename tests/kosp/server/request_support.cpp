/*
 * Builds request datagrams out of Call descriptions and takes level-7 responses apart again for
 * the server tests. A block header, the extension bytes and the input are appended to a body
 * first; the request header is made last, because it states the total size and the number of
 * blocks. Several calls can share one datagram, or one call's input can be spread over several.
 */
#include "request_support.h"

#include <arpa/inet.h>

#include <algorithm>
#include "kosp/runtime/fixed_text.h"

namespace kosp::test {

namespace {
LinkRequestFields linkFields(const Call& c, int inputBytes, int numBlks, int blkNum)
{
    LinkRequestFields l{};
    l.maxChunk = c.mtu;
    l.blkId = c.blkId;
    l.numBlks = numBlks;
    l.blkNum = blkNum;
    l.mode = c.mode;
    l.pollRate = c.interval;
    l.starttime = c.startTime;
    l.sizeIn = c.sizeIn;
    l.sizeOut = c.sizeOut;
    l.access = c.access;
    l.formatIn = c.formatIn;
    l.formatOut = c.formatOut;
    kosp::detail::copy_fixed(l.prpName, sizeof l.prpName, c.property.c_str());
    kosp::detail::copy_fixed(l.devName, sizeof l.devName, c.device.c_str());
    kosp::detail::copy_fixed(l.strTagIn, sizeof l.strTagIn, c.tagIn.c_str());
    kosp::detail::copy_fixed(l.strTagOut, sizeof l.strTagOut, c.tagOut.c_str());
    l.devNameExtSize = static_cast<int32_t>(c.ext.size());
    (void)inputBytes;
    return l;
}

void appendBlock(int level, std::vector<char>& out, const Call& c, const char* data, int bytes, int numBlks,
                 int blkNum)
{
    LinkRequestFields l = linkFields(c, bytes, numBlks, blkNum);
    char header[256];
    // The returned length decides how much of the 256-byte buffer goes out; the rest of it is not
    // initialised.
    const int n = prepOutgoingSubRequestHdr(level, &l, c.eqm.c_str(), bytes, c.id, header);
    out.insert(out.end(), header, header + n);
    // Every block counts the device-name extension; the first carries it.
    if (blkNum == 1) out.insert(out.end(), c.ext.begin(), c.ext.end());
    out.insert(out.end(), data, data + bytes);
}

std::vector<char> finish(int level, std::vector<char> body, int blocks, const char* user)
{
    char header[64];
    const int hs = requestHeaderSize(level);
    prepOutgoingRequestHdr(level, hs + static_cast<int>(body.size()), blocks, user, "TEST", header);
    std::vector<char> packet(header, header + hs);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}
} // namespace

std::vector<char> requestPacket(int level, const std::vector<Call>& calls, const char* user)
{
    std::vector<char> body;
    for (const Call& c : calls)
        appendBlock(level, body, c, c.input.data(), static_cast<int>(c.input.size()), 1, 1);
    return finish(level, body, static_cast<int>(calls.size()), user);
}

std::vector<std::vector<char>> splitRequest(int level, const Call& call, const char* user)
{
    // The first part shares its room (mtu) with the device-name extension.
    const int total = static_cast<int>(call.input.size());
    const int ext = static_cast<int>(call.ext.size());
    // Rounds up over input and extension together: 3000 bytes of input, 100 of extension and an
    // mtu of 1400 give 4499 / 1400 = 3 parts. With neither input nor extension there are no parts
    // and no datagram.
    const int parts = (total + ext + call.mtu - 1) / call.mtu;
    std::vector<std::vector<char>> out;
    for (int i = 0; i < parts; ++i) {
        // Later parts start ext bytes before a multiple of mtu, as the first one held that much
        // less input. In the same example the offsets are 0, 1300 and 2700 and the lengths 1300,
        // 1400 and 300. The extension has to fit into one mtu.
        const int at = i == 0 ? 0 : i * call.mtu - ext;
        const int n = std::min(i == 0 ? call.mtu - ext : call.mtu, total - at);
        std::vector<char> body;
        appendBlock(level, body, call, call.input.data() + at, n, parts, i + 1);
        out.push_back(finish(level, body, 1, user));
    }
    return out;
}

sockaddr_in loopbackPeer(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::vector<Block> parseResponse7(const std::vector<char>& packet)
{
    std::vector<Block> blocks;
    if (packet.size() < sizeof(RspHdrStruct)) return blocks;
    RspHdrStruct r;
    std::memcpy(&r, packet.data(), sizeof r);
    size_t at = sizeof r;
    while (at + sizeof(SubRspHdr) <= packet.size() && at < r.totalSizeBytes) {
        Block b;
        std::memcpy(&b.h, packet.data() + at, sizeof b.h);
        // msgSize counts the block's own header. A smaller value would turn the data range around,
        // and zero would keep the loop in place; the blocks read so far are still returned.
        if (b.h.msgSize < static_cast<int>(sizeof(SubRspHdr)) || at + static_cast<size_t>(b.h.msgSize) > packet.size())
            break;
        b.data.assign(packet.data() + at + sizeof(SubRspHdr), packet.data() + at + static_cast<size_t>(b.h.msgSize));
        blocks.push_back(b);
        at += static_cast<size_t>(b.h.msgSize);
    }
    return blocks;
}

} // namespace kosp::test
