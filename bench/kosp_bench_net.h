#pragma once
// Loopback sockets for the kosp benchmarks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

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

} // namespace kosp::bench
