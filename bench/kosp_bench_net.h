#pragma once
// Loopback sockets and requests for the kosp benchmarks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kosp/net/headers.h"

namespace kosp::bench {

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A socket of the given type bound to a free loopback port, listening when
// it is a stream socket; its port goes to *port when asked.
inline int boundSocket(int type, uint16_t* port)
{
    const int s = socket(AF_INET, type, 0);
    sockaddr_in a = loopback(0);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    if (port != nullptr) *port = ntohs(a.sin_port);
    if (type == SOCK_STREAM) listen(s, 4);
    return s;
}

// A level-7 request of one block: a read of a property of DEMEQM's DEV0 (or
// of the module and device given) in the given size, format and structure
// tag; a text input (char) when given, of an even length.
inline std::vector<char> readRequest(const char* property, int size, int format, const char* tag,
                                     const char* module = "DEMEQM", const char* device = "DEV0",
                                     const char* text = nullptr)
{
    const int inputBytes = text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
    LinkRequestFields l{};
    l.maxChunk = 1400;
    l.numBlks = 1;
    l.blkNum = 1;
    l.mode = 1;
    l.pollRate = 1000;
    l.starttime = 1;
    l.sizeOut = size;
    l.sizeIn = inputBytes;
    l.access = 1;
    l.formatIn = text != nullptr ? 516 : 767;   // char, or none
    l.formatOut = format;
    std::strcpy(l.prpName, property);
    std::strncpy(l.devName, device, sizeof l.devName - 1);
    std::strncpy(l.strTagOut, tag, sizeof l.strTagOut);
    std::vector<char> p(48 + 212 + static_cast<size_t>(inputBytes));
    prepOutgoingRequestHdr(7, static_cast<int>(p.size()), 1, "BENCH", "BENCH", p.data());
    prepOutgoingSubRequestHdr(7, &l, module, inputBytes, 1, p.data() + 48);
    if (inputBytes > 0) std::memcpy(p.data() + 48 + 212, text, static_cast<size_t>(inputBytes));
    return p;
}

} // namespace kosp::bench
