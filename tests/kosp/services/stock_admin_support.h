#pragma once
// What the administrative stock property tests share: requests to a running
// kospdemo and reading their answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../server/demo_support.h"
#include "../server/request_support.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"

namespace kosp::test {

// Input of count elements of a fixed width, texts cut to the width.
inline Call withNames(Call c, int format, std::vector<std::string> names)
{
    const size_t width = static_cast<size_t>(GetFormatSize(format));
    c.sizeIn = static_cast<int>(names.size());
    c.formatIn = format;
    c.input.assign(width * names.size(), 0);
    for (size_t i = 0; i < names.size(); ++i)
        std::memcpy(c.input.data() + i * width, names[i].data(), std::min(width, names[i].size()));
    return c;
}

inline Call withText(Call c, const std::string& text)
{
    c.sizeIn = static_cast<int>(text.size());
    c.formatIn = FMT_CHAR;
    c.input.assign(text.begin(), text.end());
    return c;
}

inline Call withInt32(Call c, int32_t value)
{
    c.sizeIn = 1;
    c.formatIn = FMT_INT32;
    c.input.resize(4);
    std::memcpy(c.input.data(), &value, 4);
    return c;
}

inline Call writing(Call c)
{
    c.access = ACC_READ | ACC_WRITE;
    return c;
}

inline int32_t int32At(const std::vector<char>& data, size_t offset)
{
    int32_t v = 0;
    if (data.size() >= offset + 4) std::memcpy(&v, data.data() + offset, 4);
    return v;
}

inline std::string textAt(const std::vector<char>& data, size_t offset, size_t size)
{
    if (data.size() < offset + size) return "<short>";
    return std::string(data.data() + offset, strnlen(data.data() + offset, size));
}

inline std::string readAll(const std::string& path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline Call fileCall(const char* property, const char* name, int size, int format)
{
    Call c = call(property, size, format);
    return withText(c, name);
}

// The demo server of each test in its own home, in a site with a name
// server.
class StockAdminTest : public SiteDemoServerTest {
protected:
    // A test that saw the server end, as it asked, has nothing left to stop.
    void TearDown() override
    {
        if (server.pid() > 0) DemoServerTest::TearDown();
        else ServerTest::TearDown();
    }
    Block ask(const Call& call, const char* user = "TESTER")
    {
        auto answer = udpExchange(server.udpPort(), requestPacket(7, {call}, user), 1);
        if (answer.empty()) return {};
        auto blocks = parseResponse7(answer[0]);
        return blocks.empty() ? Block{} : blocks[0];
    }
    int code(const Call& c, const char* user = "TESTER") { return ask(c, user).h.compCode & 0xfff; }
    // Answers larger than one datagram, over TCP.
    Block askTcp(const Call& call)
    {
        TcpClient tcp(server.tcpPort());
        tcp.send(requestPacket(7, {call}));
        std::vector<char> answer = tcp.receive(kAnswerBoundMs);
        auto blocks = parseResponse7(answer);
        return blocks.empty() ? Block{} : blocks[0];
    }
    // One request sent from a socket bound to the given loopback address;
    // its answer's code, or -1 when none came or none was awaited.
    int askFrom(const char* address, const Call& c, const char* user, bool awaitAnswer = true)
    {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address, &local.sin_addr);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        const auto packet = requestPacket(7, {c}, user);
        const sockaddr_in peer = loopbackPeer(server.udpPort());
        sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        const auto answer = awaitAnswer ? receiveDatagram(s, kAnswerBoundMs) : std::vector<char>{};
        close(s);
        auto blocks = parseResponse7(answer);
        return blocks.empty() ? -1 : blocks[0].h.compCode & 0xfff;
    }
};

} // namespace kosp::test
