#pragma once
// Loopback sockets and requests for the kosp benchmarks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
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

// Waits for and reads exactly bytes, as a kosp peer reads: poll, then what
// the socket holds. False when they did not come within 30 s.
inline bool readAll(int s, char* to, size_t bytes)
{
    for (size_t got = 0; got < bytes;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return false;
        const ssize_t n = recv(s, to + got, bytes - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The raw baseline of a request and its answer over TCP: a responder thread
// of this process answers each request of requestBytes with answerBytes,
// both ends with TCP_NODELAY.
class RawTcpExchange {
public:
    RawTcpExchange(size_t requestBytes, size_t answerBytes)
        : request_(requestBytes, 1), answer_(answerBytes)
    {
        uint16_t port = 0;
        listener_ = boundSocket(SOCK_STREAM, &port);
        responder_ = std::thread([this] {
            const int c = accept(listener_, nullptr, nullptr);
            const int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::vector<char> in(request_.size()), out(answer_.size(), 'x');
            while (readAll(c, in.data(), in.size()))
                if (send(c, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
            close(c);
        });
        socket_ = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = loopback(port);
        connect(socket_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        const int one = 1;
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawTcpExchange()
    {
        close(socket_);
        responder_.join();
        close(listener_);
    }
    // One request and its whole answer; false when it did not come.
    bool exchange()
    {
        send(socket_, request_.data(), request_.size(), MSG_NOSIGNAL);
        return readAll(socket_, answer_.data(), answer_.size());
    }
    const char* answer() const { return answer_.data(); }

private:
    std::vector<char> request_, answer_;
    int listener_ = -1;
    int socket_ = -1;
    std::thread responder_;
};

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
